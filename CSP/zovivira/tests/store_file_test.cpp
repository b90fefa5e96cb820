// The store file format: a store file written by hand opens as a serialized store and saves back byte
// for byte, sizes and order, every cut of a store or of a serialized element refused with nothing left
// behind, saving to memory, to a stream and to file names (the target untouched when the content cannot
// be made, a short write reported), serialized elements re-added with each context-type flag, and the
// file layer under them.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "capi_testing.h"
#include "cs_file.h"
#include "fresh_process.h"
#include "store_testing.h"
#include "zovivira/capi.h"

namespace store_file_test {

using namespace store_testing;
using zt::provider::testing::RunInFreshProcess;

namespace {

using Names = std::vector<std::string>;

void put_word(Bytes &out, DWORD word) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(word >> (8 * i)));
}

void put_element(Bytes &out, DWORD id, const Bytes &data) {
    put_word(out, id);
    put_word(out, 1);
    put_word(out, static_cast<DWORD>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

const Bytes kHeader = {0, 0, 0, 0, 'C', 'E', 'R', 'T'};

// A store file by hand: the header, a certificate group with one property, a certificate group without,
// a CRL, the end element. The offsets after the header and after each group are kept.
struct HandWritten {
    Bytes bytes = kHeader;
    std::vector<size_t> ends{8};
    Bytes friendly = {'f', 0, 'n', 0};

    HandWritten() {
        put_element(bytes, CERT_FRIENDLY_NAME_PROP_ID, friendly);
        put_element(bytes, 32, fixture("store-rsa-tls-cert.der"));
        ends.push_back(bytes.size());
        put_element(bytes, 32, fixture("store-gost256-ca-cert.der"));
        ends.push_back(bytes.size());
        put_element(bytes, 33, fixture("store-ec-crl-1.der"));
        ends.push_back(bytes.size());
        bytes.insert(bytes.end(), 12, 0);
        ends.push_back(bytes.size());
    }
};

HCERTSTORE open_serialized(const BYTE *bytes, size_t length, DWORD flags = 0) {
    const CRYPT_DATA_BLOB blob{static_cast<DWORD>(length), const_cast<BYTE *>(bytes)};
    return CertOpenStore(CERT_STORE_PROV_SERIALIZED, kEncoding, 0, flags, &blob);
}

Bytes read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

std::string temporary_path(const std::string &name) {
    return (std::filesystem::temp_directory_path() / ("zt-store-" + std::to_string(getpid()) + "-" + name)).string();
}

TEST(StoreFile, AHandWrittenFileOpensAndSavesBackByteForByte) {
    RunInFreshProcess([] {
        HandWritten file;
        HCERTSTORE store = open_serialized(file.bytes.data(), file.bytes.size());
        ASSERT_NE(store, nullptr) << std::hex << GetLastError();
        // Each group went to the head of its list: the last certificate of the file comes first.
        EXPECT_EQ(certificates_in(store), (Names{"store-gost256-ca-cert.der", "store-rsa-tls-cert.der"}));
        EXPECT_EQ(crls_in(store), Names{"store-ec-crl-1.der"});
        PCCERT_CONTEXT second = nullptr;
        second = CertEnumCertificatesInStore(store, CertEnumCertificatesInStore(store, nullptr));
        EXPECT_EQ(capi_testing::certificate_property(second, CERT_FRIENDLY_NAME_PROP_ID), file.friendly);
        EXPECT_EQ(CertEnumCertificateContextProperties(second, CERT_FRIENDLY_NAME_PROP_ID), 0u);
        EXPECT_TRUE(CertFreeCertificateContext(second));
        EXPECT_EQ(saved(store), file.bytes);
        EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));

        // Bytes 0-3 must be zero in a serialized store; nothing but the header is an empty store.
        Bytes marked = file.bytes;
        marked[0] = 1;
        EXPECT_EQ(open_serialized(marked.data(), marked.size()), nullptr);
        EXPECT_EQ(GetLastError(), CRYPT_E_FILE_ERROR);
        store = open_serialized(kHeader.data(), kHeader.size());
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(certificates_in(store), Names{});
        EXPECT_EQ(saved(store).size(), 8u + 12u);
        // One certificate of n bytes and no properties: 8 + 12 + n + 12.
        ASSERT_TRUE(add_certificate(store, "store-ec-plain-cert.der"));
        EXPECT_EQ(saved(store).size(), 8 + 12 + fixture("store-ec-plain-cert.der").size() + 12);
        EXPECT_TRUE(CertCloseStore(store, 0));
    });
}

TEST(StoreFile, EveryCutOfAStoreIsRefusedButBetweenGroups) {
    RunInFreshProcess([] {
        HandWritten file;
        const std::vector<Names> read = {
            {}, {"store-rsa-tls-cert.der"}, {"store-gost256-ca-cert.der", "store-rsa-tls-cert.der"}};
        for (size_t length = 0; length <= file.bytes.size(); ++length) {
            SCOPED_TRACE(length);
            SetLastError(0);
            HCERTSTORE store = open_serialized(file.bytes.data(), length);
            const auto end = std::find(file.ends.begin(), file.ends.end(), length);
            if (end == file.ends.end()) {
                EXPECT_EQ(store, nullptr);
                EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
                continue;
            }
            ASSERT_NE(store, nullptr) << std::hex << GetLastError();
            const size_t groups = static_cast<size_t>(end - file.ends.begin());
            EXPECT_EQ(certificates_in(store), read[std::min<size_t>(groups, 2)]);
            EXPECT_EQ(crls_in(store).size(), groups >= 3 ? 1u : 0u);
            EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
        }
        // A length past the end of what is there.
        Bytes lying = kHeader;
        put_element(lying, 32, fixture("store-ec-ca-cert.der"));
        lying[8 + 8] += 1;
        EXPECT_EQ(open_serialized(lying.data(), lying.size()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    });
}

TEST(StoreFile, SerializedElementsComeBackWithTheirProperties) {
    RunInFreshProcess([] {
        const Bytes der = fixture("store-rsa-code-cert.der");
        PCCERT_CONTEXT source = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
        Bytes twenty(20, 0x5A);
        CRYPT_DATA_BLOB value{20, twenty.data()};
        ASSERT_TRUE(CertSetCertificateContextProperty(source, 1000, 0, &value));
        DWORD size = 0;
        ASSERT_TRUE(CertSerializeCertificateStoreElement(source, 0, nullptr, &size));
        EXPECT_EQ(size, 12 + 32 + der.size());
        Bytes element(size);
        ASSERT_TRUE(CertSerializeCertificateStoreElement(source, 0, element.data(), &size));

        const struct {
            DWORD flags;
            DWORD code;  // 0: added
        } cases[] = {
            {CERT_STORE_CRL_CONTEXT_FLAG, static_cast<DWORD>(E_INVALIDARG)},
            {CERT_STORE_CERTIFICATE_CONTEXT_FLAG | CERT_STORE_CRL_CONTEXT_FLAG, static_cast<DWORD>(E_INVALIDARG)},
            {0, static_cast<DWORD>(E_INVALIDARG)},
            {CERT_STORE_CERTIFICATE_CONTEXT_FLAG, 0},
            {CERT_STORE_ALL_CONTEXT_FLAG, 0},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.flags);
            HCERTSTORE store = open_memory();
            DWORD type = 0;
            const void *added = nullptr;
            SetLastError(0);
            const BOOL done = CertAddSerializedElementToStore(store, element.data(), size, CERT_STORE_ADD_NEW, 0,
                                                              c.flags, &type, &added);
            if (c.code != 0) {
                EXPECT_FALSE(done);
                EXPECT_EQ(GetLastError(), c.code);
                EXPECT_EQ(certificates_in(store), Names{});
            } else {
                ASSERT_TRUE(done) << std::hex << GetLastError();
                EXPECT_EQ(type, CERT_STORE_CERTIFICATE_CONTEXT);
                auto context = static_cast<PCCERT_CONTEXT>(added);
                EXPECT_EQ(context->hCertStore, store);
                EXPECT_EQ(capi_testing::certificate_property(context, 1000), twenty);
                EXPECT_TRUE(CertFreeCertificateContext(context));
                EXPECT_EQ(certificates_in(store), Names{"store-rsa-code-cert.der"});
                // Once more with CERT_STORE_ADD_NEW: the element is the same.
                EXPECT_FALSE(CertAddSerializedElementToStore(store, element.data(), size, CERT_STORE_ADD_NEW, 0,
                                                             c.flags, nullptr, nullptr));
                EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
            }
            EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
        }
        EXPECT_TRUE(CertFreeCertificateContext(source));

        // A CRL element, and one with the CRL flag.
        const Bytes crl_der = fixture("store-gost256-crl-2.der");
        PCCRL_CONTEXT crl = CertCreateCRLContext(X509_ASN_ENCODING, crl_der.data(), static_cast<DWORD>(crl_der.size()));
        size = 0;
        ASSERT_TRUE(CertSerializeCRLStoreElement(crl, 0, nullptr, &size));
        Bytes crl_element(size);
        ASSERT_TRUE(CertSerializeCRLStoreElement(crl, 0, crl_element.data(), &size));
        HCERTSTORE store = open_memory();
        DWORD type = 0;
        EXPECT_FALSE(CertAddSerializedElementToStore(store, crl_element.data(), size, CERT_STORE_ADD_ALWAYS, 0,
                                                     CERT_STORE_CERTIFICATE_CONTEXT_FLAG, &type, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
        EXPECT_TRUE(CertAddSerializedElementToStore(store, crl_element.data(), size, CERT_STORE_ADD_ALWAYS, 0,
                                                    CERT_STORE_CRL_CONTEXT_FLAG, &type, nullptr));
        EXPECT_EQ(type, CERT_STORE_CRL_CONTEXT);
        EXPECT_EQ(crls_in(store), Names{"store-gost256-crl-2.der"});
        EXPECT_TRUE(CertFreeCRLContext(crl));

        // Arguments: no bytes, a length of 0, flags.
        for (const auto &[bytes, length, flags] : {std::tuple<const BYTE *, DWORD, DWORD>{nullptr, size, 0},
                                                   {crl_element.data(), 0, 0},
                                                   {crl_element.data(), size, 1}}) {
            EXPECT_FALSE(CertAddSerializedElementToStore(store, bytes, length, CERT_STORE_ADD_ALWAYS, flags,
                                                         CERT_STORE_ALL_CONTEXT_FLAG, nullptr, nullptr));
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        }
        EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    });
}

TEST(StoreFile, EveryCutOfASerializedElementIsRefused) {
    RunInFreshProcess([] {
        Bytes element;
        put_element(element, 1000, Bytes(20, 0x5A));
        put_element(element, 32, fixture("store-ec-tls-cert.der"));
        HCERTSTORE store = open_memory();
        for (DWORD length = 1; length < element.size(); ++length) {
            SetLastError(0);
            EXPECT_FALSE(CertAddSerializedElementToStore(store, element.data(), length, CERT_STORE_ADD_ALWAYS, 0,
                                                         CERT_STORE_ALL_CONTEXT_FLAG, nullptr, nullptr));
            // Cut right after the property: a whole group without its object.
            EXPECT_EQ(GetLastError(), length == 32 ? ERROR_INTERNAL_ERROR : ERROR_INVALID_DATA) << length;
        }
        EXPECT_EQ(certificates_in(store), Names{});
        // Bytes that are no certificate.
        Bytes garbage;
        put_element(garbage, 32, {0x30, 0x03, 0x02, 0x01, 0x01});
        EXPECT_FALSE(CertAddSerializedElementToStore(store, garbage.data(), static_cast<DWORD>(garbage.size()),
                                                     CERT_STORE_ADD_ALWAYS, 0, CERT_STORE_ALL_CONTEXT_FLAG, nullptr,
                                                     nullptr));
        EXPECT_EQ(GetLastError(), CRYPT_E_OSS_ERROR);
        EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    });
}

TEST(StoreFile, SavingToMemoryStreamsAndFileNames) {
    RunInFreshProcess([] {
        HCERTSTORE store = open_memory();
        ASSERT_TRUE(add_certificate(store, "store-rsa-ca-cert.der"));
        ASSERT_TRUE(add_crl(store, "store-rsa-crl-1.der"));
        const Bytes content = saved(store);

        Bytes buffer(content.size() - 1);
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(buffer.size()), buffer.data()};
        SetLastError(0);
        EXPECT_FALSE(CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(blob.cbData, content.size());

        const std::string narrow = temporary_path("a.sto"), wide_path = temporary_path("w.sto");
        const std::wstring wide(wide_path.begin(), wide_path.end());
        ASSERT_TRUE(CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_FILENAME_A,
                                  const_cast<char *>(narrow.c_str()), 0));
        EXPECT_EQ(read_file(narrow), content);
        ASSERT_TRUE(CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_FILENAME_W,
                                  const_cast<wchar_t *>(wide.c_str()), 0));
        EXPECT_EQ(read_file(wide_path), content);

        // To a stream: from its start, truncated there, and closed by the call.
        {
            std::ofstream longer(narrow, std::ios::binary);
            longer << std::string(content.size() + 100, 'x');
        }
        FILE *stream = zt::capi::CSFile_CreateFile(narrow.c_str(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
        ASSERT_NE(stream, zt::capi::kInvalidFile);
        ASSERT_EQ(fseek(stream, 7, SEEK_SET), 0);
        ASSERT_TRUE(CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_FILE, stream, 0));
        EXPECT_EQ(read_file(narrow), content);

        // The PKCS#7 form waits for the message layer; the file it was to replace stays as it was.
        SetLastError(0);
        EXPECT_FALSE(CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_FILENAME_A,
                                   const_cast<char *>(narrow.c_str()), 0));
        EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
        EXPECT_EQ(read_file(narrow), content);

        for (DWORD to : {0u, 5u}) {
            EXPECT_FALSE(CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_STORE, to, &blob, 0));
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        }
        EXPECT_FALSE(CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, nullptr, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(CertSaveStore(nullptr, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

        // A write the file size limit cuts short fails with a code.
        capi_testing::in_child([&] {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{100, 100};
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
            SetLastError(0);
            EXPECT_FALSE(CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_FILENAME_A,
                                       const_cast<char *>(wide_path.c_str()), 0));
            EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
        });
        std::filesystem::remove(narrow);
        std::filesystem::remove(wide_path);
        EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    });
}

TEST(StoreFile, TheFileLayerOpensReadsAndTruncates) {
    using namespace zt::capi;
    const std::string path = temporary_path("layer");
    std::filesystem::remove(path);
    const struct {
        DWORD access;
        DWORD disposition;
        bool exists;
        DWORD code;  // 0: opens
    } cases[] = {
        {GENERIC_READ, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
        {GENERIC_READ, 7, false, ERROR_OPEN_FAILED},
        {GENERIC_READ, OPEN_ALWAYS, false, 0},  // made empty
        {GENERIC_READ | GENERIC_WRITE, CREATE_NEW, true, ERROR_FILE_EXISTS},
        {GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.disposition);
        EXPECT_EQ(std::filesystem::exists(path), c.exists);
        SetLastError(0);
        FILE *stream = CSFile_CreateFile(path.c_str(), c.access, c.disposition);
        if (c.code != 0) {
            EXPECT_EQ(stream, kInvalidFile);
            EXPECT_EQ(GetLastError(), c.code);
        } else {
            ASSERT_NE(stream, kInvalidFile);
            EXPECT_TRUE(CSFile_CloseHandle(stream));
        }
    }
    EXPECT_EQ(CSFile_CreateFile("/nonexistent-dir/x", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS), kInvalidFile);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    FILE *stream = CSFile_CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(stream, kInvalidFile);
    DWORD count = 0;
    EXPECT_TRUE(CSWriteFile(stream, "12345", 5, &count));
    EXPECT_EQ(count, 5u);
    EXPECT_FALSE(CSWriteFile(stream, nullptr, 5, &count));
    EXPECT_TRUE(CSWriteFile(stream, "", 0, &count));
    EXPECT_EQ(GetLenOfFile(stream), 5);
    EXPECT_EQ(CSSetFilePointer(stream, 0, 0), 1);
    char buffer[8] = {};
    // Eight bytes asked of five: the end of the file, nothing read.
    EXPECT_TRUE(CSReadFile(stream, buffer, 8, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(CSSetFilePointer(stream, 2, 0), 1);
    EXPECT_TRUE(CSReadFile(stream, buffer, 2, &count));
    EXPECT_EQ(std::string(buffer, count), "34");
    EXPECT_EQ(CSSetFilePointer(stream, -1, 2), 1);
    EXPECT_EQ(CSSetFilePointer(stream, -10, 1), -1);
    EXPECT_EQ(CSSetFilePointer(stream, 3, 0), 1);
    EXPECT_TRUE(CSSetEndOfFile(stream));
    EXPECT_EQ(GetLenOfFile(stream), 3);
    EXPECT_TRUE(CSFile_CloseHandle(stream));
    EXPECT_EQ(read_file(path), (Bytes{'1', '2', '3'}));
    std::filesystem::remove(path);
}

}  // namespace

}  // namespace store_file_test
