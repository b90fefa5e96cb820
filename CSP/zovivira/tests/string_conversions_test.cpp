// Bytes to text and back: the format table of both directions, size rules, the wide forms, PEM exchanged
// with the openssl command and a megabyte through every base64 format.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <support/lasterror.h>
#include <winapi/crypt.h>
#include <winapi/errors.h>

#include "capi_testing.h"
#include "zovivira/capi.h"

namespace string_conversions_test {

namespace {

using Bytes = std::vector<BYTE>;

// The text of bytes in a format by the size query and the call; nothing when either fails.
bool Encode(const Bytes &in, DWORD format, std::string &text) {
    DWORD size = 0;
    if (!CryptBinaryToStringA(in.data(), static_cast<DWORD>(in.size()), format, nullptr, &size)) return false;
    text.assign(size, 'x');
    if (!CryptBinaryToStringA(in.data(), static_cast<DWORD>(in.size()), format, text.data(), &size)) return false;
    EXPECT_EQ(text[size], '\0');
    text.resize(size);
    return true;
}

bool Decode(const std::string &text, DWORD format, Bytes &out, DWORD &reported) {
    DWORD size = 0;
    reported = 0xFFFF;
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), format, nullptr, &size, nullptr, &reported))
        return false;
    out.assign(size, 0xEE);
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), format, out.data(), &size, nullptr,
                              &reported))
        return false;
    out.resize(size);
    return true;
}

Bytes Pattern(size_t n) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<BYTE>(i * 37 + 11);
    return bytes;
}

TEST(StringConversions, EncodingSizesAndLines) {
    std::string text;
    const Bytes b48 = Pattern(48);
    DWORD size = 0;
    ASSERT_TRUE(CryptBinaryToStringA(b48.data(), 48, CRYPT_STRING_BASE64, nullptr, &size));
    EXPECT_EQ(size, 66u);
    ASSERT_TRUE(Encode(b48, CRYPT_STRING_BASE64, text));
    EXPECT_EQ(text.size(), 65u);
    EXPECT_EQ(text.find('\n'), 64u);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    ASSERT_TRUE(Encode(Pattern(49), CRYPT_STRING_BASE64, text));
    EXPECT_EQ(text.size(), 70u);
    EXPECT_EQ(text.substr(64, 1) + text.substr(67), "\n==\n");

    const Bytes foo = {'f', 'o', 'o'};
    const struct {
        DWORD format;
        std::string text;
    } armoured[] = {
        {CRYPT_STRING_BASE64HEADER, "-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n"},
        {CRYPT_STRING_BASE64REQUESTHEADER,
         "-----BEGIN NEW CERTIFICATE REQUEST-----\nZm9v\n-----END NEW CERTIFICATE REQUEST-----\n"},
        {CRYPT_STRING_BASE64X509CRLHEADER, "-----BEGIN X509 CRL-----\nZm9v\n-----END X509 CRL-----\n"},
        {CRYPT_STRING_BINARY, "foo"},
        {CRYPT_STRING_HEX, "666F6F"},
        {CRYPT_STRING_HEX | CRYPT_STRING_NOCRLF, "666F6F"},
    };
    for (const auto &c : armoured) {
        ASSERT_TRUE(Encode(foo, c.format, text)) << c.format;
        EXPECT_EQ(text, c.text) << c.format;
    }
    ASSERT_TRUE(Encode({0x0A, 0xFF}, CRYPT_STRING_HEX, text));
    EXPECT_EQ(text, "0AFF");

    // No room for the NUL: ERROR_MORE_DATA and the size left as it was.
    size = 3;
    char small[4];
    EXPECT_FALSE(CryptBinaryToStringA(foo.data(), 3, CRYPT_STRING_BINARY, small, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 3u);
}

TEST(StringConversions, RefusedFormatsAndArguments) {
    const Bytes foo = {'f', 'o', 'o'};
    DWORD size = 0;
    for (DWORD format :
         {DWORD(5), DWORD(CRYPT_STRING_BASE64_ANY), DWORD(CRYPT_STRING_ANY), DWORD(8), DWORD(10),
          DWORD(CRYPT_STRING_BASE64 | CRYPT_STRING_STRICT), DWORD(CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF)}) {
        SetLastError(0);
        EXPECT_FALSE(CryptBinaryToStringA(foo.data(), 3, format, nullptr, &size)) << format;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << format;
    }
    SetLastError(0);
    EXPECT_FALSE(CryptBinaryToStringW(foo.data(), 3, CRYPT_STRING_HEX | CRYPT_STRING_NOCRLF, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CryptBinaryToStringA(foo.data(), 3, CRYPT_STRING_BASE64, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    for (DWORD format : {DWORD(5), DWORD(8), DWORD(CRYPT_STRING_HEX | CRYPT_STRING_NOCRLF)}) {
        SetLastError(0);
        EXPECT_FALSE(CryptStringToBinaryA("Zm9v", 4, format, nullptr, &size, nullptr, nullptr)) << format;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << format;
    }
    for (DWORD format :
         {DWORD(CRYPT_STRING_BASE64 | CRYPT_STRING_STRICT), DWORD(CRYPT_STRING_BASE64_ANY | CRYPT_STRING_STRICT)}) {
        DWORD reported = 0;
        EXPECT_TRUE(CryptStringToBinaryA("Zm9v", 4, format, nullptr, &size, nullptr, &reported)) << format;
        SetLastError(0);
        EXPECT_FALSE(CryptStringToBinaryW(L"Zm9v", 4, format, nullptr, &size, nullptr, nullptr)) << format;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << format;
    }
    EXPECT_FALSE(CryptStringToBinaryA(nullptr, 4, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr));
    EXPECT_FALSE(CryptStringToBinaryA("Zm9v", 4, CRYPT_STRING_BASE64, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(StringConversions, EmptyInput) {
    const BYTE none = 0;
    DWORD size = 0;
    // The codec refuses an absent buffer; the armour decoder reports that it found no data.
    for (DWORD format : {CRYPT_STRING_BASE64HEADER, CRYPT_STRING_BASE64, CRYPT_STRING_BASE64REQUESTHEADER,
                         CRYPT_STRING_BASE64X509CRLHEADER}) {
        SetLastError(0);
        EXPECT_FALSE(CryptBinaryToStringA(&none, 0, format, nullptr, &size)) << format;
        EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS) << format;
        SetLastError(0);
        EXPECT_FALSE(CryptStringToBinaryA("", 0, format, nullptr, &size, nullptr, nullptr)) << format;
        EXPECT_EQ(GetLastError(), format == CRYPT_STRING_BASE64 ? ERROR_BAD_ARGUMENTS : CRYPT_E_BAD_ENCODE) << format;
    }
    std::string text;
    Bytes out;
    DWORD reported = 0;
    for (DWORD format : {CRYPT_STRING_BINARY, CRYPT_STRING_HEX}) {
        ASSERT_TRUE(Encode({}, format, text)) << format;
        EXPECT_EQ(text, "");
        ASSERT_TRUE(Decode("", format, out, reported)) << format;
        EXPECT_TRUE(out.empty());
    }
    EXPECT_FALSE(CryptStringToBinaryW(L"", 0, CRYPT_STRING_BINARY, nullptr, &size, nullptr, nullptr));
}

TEST(StringConversions, DecodingByFormat) {
    const std::string pem = "-----BEGIN CERTIFICATE-----\r\nZm9v\r\nYmFy\r\n-----END CERTIFICATE-----\r\n";
    const struct {
        const char *name;
        std::string text;
        DWORD format;
        bool ok;
        std::string bytes;
        DWORD reported;  // 0xFFFF: not written
        DWORD error;  // checked on failure
    } cases[] = {
        {"armour as certificate", pem, CRYPT_STRING_BASE64HEADER, true, "foobar", 0, 0},
        {"armour as request", pem, CRYPT_STRING_BASE64REQUESTHEADER, true, "foobar", 3, 0},
        {"armour as CRL", "Zm9v", CRYPT_STRING_BASE64X509CRLHEADER, true, "foo", 9, 0},
        {"bare base64", "Zm9vYmFy\n", CRYPT_STRING_BASE64, true, "foobar", 1, 0},
        {"strict base64", "Zm9vYmFy", CRYPT_STRING_BASE64 | CRYPT_STRING_STRICT, true, "foobar", 1, 0},
        {"base64 any, armoured", pem, CRYPT_STRING_BASE64_ANY, true, "foobar", 0, 0},
        {"base64 any, bare", "Zm9vYmFy", CRYPT_STRING_BASE64_ANY, true, "foobar", 0, 0},
        {"any, bare", "Zm9vYmFy", CRYPT_STRING_ANY, true, "foobar", 0, 0},
        {"any, not base64", "Zm9v!", CRYPT_STRING_ANY, true, "Zm9v!", 2, 0},
        {"base64 any, not base64", "Zm9v!", CRYPT_STRING_BASE64_ANY, false, "", 0, CRYPT_E_BAD_ENCODE},
        {"base64, not base64", "Zm9v!", CRYPT_STRING_BASE64, false, "", 0, CRYPT_E_BAD_ENCODE},
        {"base64, three characters", "Zm9", CRYPT_STRING_BASE64, false, "", 0, CRYPT_E_BAD_ENCODE},
        {"base64, nothing but a footer", "-----END X-----", CRYPT_STRING_BASE64, false, "", 0, CRYPT_E_BAD_ENCODE},
        {"any, hex digits are base64", "0aff", CRYPT_STRING_ANY, true, "\xD1\xA7\xDF", 0, 0},
        {"binary", "\x01\x02 x", CRYPT_STRING_BINARY, true, "\x01\x02 x", 2, 0},
        {"hex with blanks", "0a ff zz", CRYPT_STRING_HEX, true, "\x0A\xFF", 0xFFFF, 0},
        {"hex, leading blanks and both cases", " \t0a 1B zz", CRYPT_STRING_HEX, true, "\x0A\x1B", 0xFFFF, 0},
        {"hex, lone last digit", "abc", CRYPT_STRING_HEX, true, "\xAB", 0xFFFF, 0},
        {"hex, blank inside a pair", "a b", CRYPT_STRING_HEX, true, "", 0xFFFF, 0},
    };
    for (const auto &c : cases) {
        Bytes out;
        DWORD reported = 0;
        SetLastError(0);
        const bool ok = Decode(c.text, c.format, out, reported);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (ok) {
            EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.name;
            EXPECT_EQ(reported, c.reported) << c.name;
        } else {
            EXPECT_EQ(GetLastError(), c.error) << c.name;
        }
    }
    // A buffer one byte short: ERROR_MORE_DATA, the size left as it was.
    BYTE small[5];
    DWORD size = 5;
    EXPECT_FALSE(CryptStringToBinaryA("Zm9vYmFy", 0, CRYPT_STRING_BASE64, small, &size, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 5u);
}

TEST(StringConversions, WideForms) {
    const Bytes foo = {'f', 'o', 'o'};
    DWORD size = 0;
    ASSERT_TRUE(CryptBinaryToStringW(foo.data(), 3, CRYPT_STRING_BASE64HEADER, nullptr, &size));
    std::wstring text(size, L'x');
    ASSERT_TRUE(CryptBinaryToStringW(foo.data(), 3, CRYPT_STRING_BASE64HEADER, text.data(), &size));
    text.resize(size);
    EXPECT_EQ(text, L"-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n");
    size = static_cast<DWORD>(text.size());  // no room for the NUL
    EXPECT_FALSE(CryptBinaryToStringW(foo.data(), 3, CRYPT_STRING_BASE64HEADER, text.data(), &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);

    BYTE out[8];
    DWORD reported = 0;
    size = sizeof out;
    ASSERT_TRUE(CryptStringToBinaryW(text.c_str(), 0, CRYPT_STRING_BASE64_ANY, out, &size, nullptr, &reported));
    EXPECT_EQ(Bytes(out, out + size), foo);
    EXPECT_EQ(reported, 0u);
    // The raw forms take the text converted to the default code page: Cyrillic "Я" is 0xDF there.
    size = sizeof out;
    ASSERT_TRUE(CryptStringToBinaryW(L"\x042F!", 0, CRYPT_STRING_ANY, out, &size, nullptr, &reported));
    EXPECT_EQ(Bytes(out, out + size), (Bytes{0xDF, '!'}));
    EXPECT_EQ(reported, 2u);
}

TEST(StringConversions, MegabyteThroughEveryBase64Format) {
    Bytes data(1 << 20);
    std::mt19937 generator(51);
    for (BYTE &b : data) b = static_cast<BYTE>(generator());
    for (DWORD format : {CRYPT_STRING_BASE64HEADER, CRYPT_STRING_BASE64, CRYPT_STRING_BASE64REQUESTHEADER,
                         CRYPT_STRING_BASE64X509CRLHEADER}) {
        std::string text;
        ASSERT_TRUE(Encode(data, format, text)) << format;
        for (DWORD decodeFormat : {format, DWORD(CRYPT_STRING_BASE64_ANY), DWORD(CRYPT_STRING_ANY)}) {
            Bytes out;
            DWORD reported = 0;
            ASSERT_TRUE(Decode(text, decodeFormat, out, reported)) << format << " " << decodeFormat;
            EXPECT_TRUE(out == data) << format << " " << decodeFormat;
        }
    }
}

// --- PEM exchanged with OpenSSL ---------------------------------------------------------------------

std::string ReadFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One kind of armoured object through OpenSSL's own DER and PEM codecs (the ones its commands use).
struct Kind {
    const char *suffix;
    const char *command;  // the openssl sub-command
    DWORD format;
    void *(*fromDer)(const std::string &);
    void *(*fromPem)(BIO *);
    int (*toPem)(BIO *, void *);
    std::string (*toDer)(void *);
    void (*release)(void *);
};

template <class T, T *(*D2i)(T **, const unsigned char **, long), T *(*ReadPem)(BIO *, T **, pem_password_cb *, void *),
          int (*WritePem)(BIO *, const T *), int (*I2d)(const T *, unsigned char **), void (*Free)(T *)>
Kind MakeKind(const char *suffix, const char *command, DWORD format) {
    return {suffix,
            command,
            format,
            [](const std::string &der) -> void * {
                const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
                return D2i(nullptr, &p, static_cast<long>(der.size()));
            },
            [](BIO *bio) -> void * { return ReadPem(bio, nullptr, nullptr, nullptr); },
            [](BIO *bio, void *object) { return WritePem(bio, static_cast<T *>(object)); },
            [](void *object) {
                unsigned char *out = nullptr;
                const int n = I2d(static_cast<T *>(object), &out);
                std::string der(reinterpret_cast<char *>(out), n > 0 ? static_cast<size_t>(n) : 0);
                OPENSSL_free(out);
                return der;
            },
            [](void *object) { Free(static_cast<T *>(object)); }};
}

const Kind kKinds[] = {
    MakeKind<X509, d2i_X509, PEM_read_bio_X509, PEM_write_bio_X509, i2d_X509, X509_free>("-cert.der", "x509",
                                                                                         CRYPT_STRING_BASE64HEADER),
    MakeKind<X509_REQ, d2i_X509_REQ, PEM_read_bio_X509_REQ, PEM_write_bio_X509_REQ, i2d_X509_REQ, X509_REQ_free>(
        "-request.der", "req", CRYPT_STRING_BASE64REQUESTHEADER),
    MakeKind<X509_CRL, d2i_X509_CRL, PEM_read_bio_X509_CRL, PEM_write_bio_X509_CRL, i2d_X509_CRL, X509_CRL_free>(
        "-crl.der", "crl", CRYPT_STRING_BASE64X509CRLHEADER),
};

const Kind *KindOf(const std::string &name) {
    for (const Kind &kind : kKinds) {
        const std::string suffix = kind.suffix;
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return &kind;
    }
    return nullptr;
}

std::string Armour(const Kind &kind, const std::string &der) {
    std::string pem;
    EXPECT_TRUE(Encode(Bytes(der.begin(), der.end()), kind.format, pem));
    return pem;
}

TEST(StringConversions, PemExchangedWithOpenssl) {
    int exchanged = 0;
    for (const auto &entry : std::filesystem::directory_iterator(std::string(ZT_TEST_VECTORS) + "/x509")) {
        const std::string name = entry.path().filename().string();
        const Kind *kind = KindOf(name);
        if (kind == nullptr) continue;
        const std::string der = ReadFile(entry.path());
        void *original = kind->fromDer(der);
        // Fixtures that OpenSSL itself refuses (deliberately odd encodings) have no PEM of its own.
        if (original == nullptr) continue;
        const std::string expected = kind->toDer(original);

        // Ours, read back by OpenSSL.
        const std::string pem = Armour(*kind, der);
        BIO *in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        void *back = kind->fromPem(in);
        BIO_free(in);
        ASSERT_NE(back, nullptr) << name;
        EXPECT_EQ(kind->toDer(back), expected) << name;
        kind->release(back);

        // OpenSSL's, with LF and with CRLF line ends, decoded by ours.
        BIO *out = BIO_new(BIO_s_mem());
        ASSERT_EQ(kind->toPem(out, original), 1) << name;
        char *data = nullptr;
        const long n = BIO_get_mem_data(out, &data);
        const std::string lf(data, static_cast<size_t>(n));
        BIO_free(out);
        kind->release(original);
        std::string crlf;
        for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        for (const std::string &text : {lf, crlf}) {
            Bytes decoded;
            DWORD reported = 0xFFFF;
            ASSERT_TRUE(Decode(text, CRYPT_STRING_BASE64_ANY, decoded, reported)) << name;
            EXPECT_EQ(std::string(decoded.begin(), decoded.end()), der) << name;
            EXPECT_EQ(reported, 0u) << name;
        }
        ++exchanged;
    }
    EXPECT_GE(exchanged, 40);
    RecordProperty("fixtures", exchanged);
}

TEST(StringConversions, PemReadByTheOpensslCommands) {
    // One fixture of each kind through the command-line tools themselves.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zt-pem-XXXXXX";
    std::string base = dir.string();
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    const std::filesystem::path work(base);
    const std::string vectors = std::string(ZT_TEST_VECTORS) + "/x509/";
    for (const char *name : {"capi-ee-cert.der", "capi-request.der", "capi-v1-crl.der"}) {
        const Kind *kind = KindOf(name);
        ASSERT_NE(kind, nullptr);
        const std::string der = ReadFile(vectors + name);
        ASSERT_FALSE(der.empty()) << name;
        std::ofstream(work / "ours.pem", std::ios::binary) << Armour(*kind, der);
        const std::string command = std::string("openssl ") + kind->command + " -inform PEM -in '" +
                                    (work / "ours.pem").string() + "' -outform DER -out '" +
                                    (work / "back.der").string() + "' 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << name;
        EXPECT_EQ(ReadFile(work / "back.der"), der) << name;
    }
    std::filesystem::remove_all(work);
}

}  // namespace

}  // namespace string_conversions_test
