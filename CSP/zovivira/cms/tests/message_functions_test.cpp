// The message functions themselves: their argument checks, live handles, the reference count and the
// entries they give the CryptoAPI layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <support/trace.h>

#include <winapi/errors.h>
#include <zovivira/capi.h>
#include <zovivira/upper_layer.h>

#include "CMSMessage.h"
#include "cms_testing.h"
#include "message_handles.h"
#include "trace.h"

namespace zt::cms::testing::message_functions_test {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

TEST(MessageOpen, ChecksTheEncodeArgumentsAllAtOnce) {
    const int info = 0;
    CMSG_STREAM_INFO stream{};
    struct Case {
        DWORD encoding, type;
        const void *info;
        const char *inner;
        CMSG_STREAM_INFO *stream;
        DWORD failure;
    };
    const Case cases[] = {
        {X509_ASN_ENCODING, CMSG_DATA, nullptr, nullptr, nullptr, 0},
        {PKCS_7_ASN_ENCODING, CMSG_DATA, nullptr, nullptr, nullptr, 0},
        {kEncoding, CMSG_DATA, nullptr, nullptr, nullptr, 0},
        {0, CMSG_DATA, nullptr, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {0x2, CMSG_DATA, nullptr, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {kEncoding, 0, nullptr, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {kEncoding, 6, &info, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {kEncoding, CMSG_SIGNED, nullptr, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        // Past the check, refused by the factory as an unsupported type.
        {kEncoding, CMSG_SIGNED_AND_ENVELOPED, &info, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {kEncoding, CMSG_DATA, nullptr, "1.2.840.113549.1.7.2", &stream, ERROR_INVALID_PARAMETER},
        {kEncoding, CMSG_HASHED, &info, nullptr, &stream, ERROR_INVALID_PARAMETER},
    };
    const size_t live = LiveMessages();
    for (const Case &item : cases) {
        SetLastError(0);
        Message message(CryptMsgOpenToEncode(item.encoding, 0, item.type, item.info, item.inner, item.stream));
        EXPECT_EQ(message ? 0 : GetLastError(), item.failure) << item.encoding << " " << item.type;
    }
    EXPECT_EQ(LiveMessages(), live) << "a refused open leaves no context";
}

TEST(MessageOpen, ChecksTheDecodeArguments) {
    CMSG_STREAM_INFO stream{};
    EXPECT_EQ(FailureOf([] {
                  return CryptMsgOpenToDecode(0, CMSG_CRYPT_RELEASE_CONTEXT_FLAG, 0, 0, nullptr, nullptr) != nullptr;
              }),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(FailureOf([&] { return CryptMsgOpenToDecode(0, 0, CMSG_HASHED, 0, nullptr, &stream) != nullptr; }),
              ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(FailureOf([] { return CryptMsgOpenToDecode(0, 0, 7, 0, nullptr, nullptr) != nullptr; }),
              ERROR_INVALID_PARAMETER);
    // Neither the encoding type nor the recipient information is looked at.
    Message message(CryptMsgOpenToDecode(0x2, 0, 0, 0, &stream, &stream));
    EXPECT_TRUE(message);
}

TEST(MessageHandles, ClosedAndForgedHandlesFailInEveryFunction) {
    HCRYPTMSG closed = CryptMsgOpenToEncode(kEncoding, 0, CMSG_DATA, nullptr, nullptr, nullptr);
    ASSERT_TRUE(CryptMsgClose(closed));
    int local = 0;
    const BYTE byte = 0;
    DWORD size = 1;
    BYTE out[1];
    for (HCRYPTMSG handle : {closed, static_cast<HCRYPTMSG>(&local), static_cast<HCRYPTMSG>(nullptr)}) {
        EXPECT_EQ(FailureOf([&] { return CryptMsgUpdate(handle, &byte, 1, TRUE); }), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(FailureOf([&] { return CryptMsgGetParam(handle, CMSG_TYPE_PARAM, 0, out, &size); }),
                  ERROR_INVALID_PARAMETER);
        EXPECT_EQ(FailureOf([&] { return CryptMsgControl(handle, 0, CMSG_CTRL_VERIFY_SIGNATURE, nullptr); }),
                  ERROR_INVALID_PARAMETER);
        EXPECT_EQ(FailureOf([&] { return CryptMsgDuplicate(handle) != nullptr; }), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(FailureOf([&] { return CryptMsgClose(handle); }), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(local, 0);
}

TEST(MessageHandles, UpdateChecksItsBuffer) {
    Message message(CryptMsgOpenToEncode(kEncoding, 0, CMSG_DATA, nullptr, nullptr, nullptr));
    EXPECT_EQ(FailureOf([&] { return CryptMsgUpdate(message.get(), nullptr, 1, TRUE); }), ERROR_INVALID_PARAMETER);
}

TEST(MessageHandles, ADuplicateKeepsTheContextUntilTheLastCloseAndNeitherCloseTouchesTheLastError) {
    const size_t live = LiveMessages();
    HCRYPTMSG message = CryptMsgOpenToEncode(kEncoding, 0, CMSG_DATA, nullptr, nullptr, nullptr);
    ASSERT_EQ(CryptMsgDuplicate(message), message);
    SetLastError(0xC0FFEE);
    EXPECT_TRUE(CryptMsgClose(message));
    EXPECT_EQ(GetLastError(), 0xC0FFEEu);
    const BYTE a = 0x61;
    EXPECT_TRUE(CryptMsgUpdate(message, &a, 1, TRUE)) << "still usable after the first close";
    EXPECT_EQ(Param(message, CMSG_BARE_CONTENT_PARAM), FromHex("04 01 61"));
    SetLastError(0xC0FFEE);
    EXPECT_TRUE(CryptMsgClose(message));
    EXPECT_EQ(GetLastError(), 0xC0FFEEu);
    EXPECT_EQ(LiveMessages(), live);
}

TEST(MessageHandles, DuplicatesAndClosesOnTwoThreadsDestroyTheContextOnce) {
    const size_t live = LiveMessages();
    constexpr int kRounds = 2000;
    HCRYPTMSG message = CryptMsgOpenToDecode(0, 0, 0, 0, nullptr, nullptr);
    for (int i = 0; i < kRounds; ++i) ASSERT_EQ(CryptMsgDuplicate(message), message);
    std::thread duplicating([&] {
        for (int i = 0; i < kRounds; ++i) CryptMsgDuplicate(message);
    });
    std::thread closing([&] {
        for (int i = 0; i < kRounds; ++i) CryptMsgClose(message);
    });
    duplicating.join();
    closing.join();
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(CryptMsgClose(message)) << i;
    EXPECT_EQ(LiveMessages(), live + 1) << "one reference left";
    EXPECT_TRUE(CryptMsgClose(message));
    EXPECT_EQ(LiveMessages(), live);
    EXPECT_FALSE(CryptMsgClose(message));
}

// The layer's trace lines of one level while the object lives.
class TraceCapture {
public:
    explicit TraceCapture(DWORD level) {
        lines().clear();
        TSupportDbContext_ *context = capi::TraceContext();
        saved_ = *context;
        context->configured = 1;
        context->level = level << 12;  // the c sink only
        context->format = SUPPORT_DB_FMT_FUNCTION | SUPPORT_DB_FMT_MESSAGE;
        context->c_emitter = [](void *, const char *text) { lines().push_back(text); };
    }
    ~TraceCapture() { *capi::TraceContext() = saved_; }
    static std::vector<std::string> &lines() {
        static std::vector<std::string> captured;
        return captured;
    }
    static bool Has(const std::string &start) {
        for (const std::string &line : lines())
            if (line.rfind(start, 0) == 0) return true;
        return false;
    }

private:
    TSupportDbContext_ saved_;
};

TEST(MessageFunctions, TraceWhatTheyCatchByItsKind) {
    const int info = 0;
    const BYTE set = 0x31;
    const Bytes broken = FromHex("04 05 61");
    struct Case {
        const char *name;
        std::function<BOOL()> call;
        DWORD code, level;
        std::string start;
    };
    const Case cases[] = {
        {"unsupported type", [&] { return CryptMsgOpenToEncode(kEncoding, 0, 4, &info, nullptr, nullptr) != nullptr; },
         ERROR_INVALID_PARAMETER, DB_ERROR, "CryptMsgOpenToEncode!() Exception :'Unsupported dwMsgType'"},
        {"not ready",
         [] {
             Message message(CryptMsgOpenToDecode(0, 0, 0, 0, nullptr, nullptr));
             DWORD size = 0;
             return CryptMsgGetParam(message.get(), CMSG_TYPE_PARAM, 0, nullptr, &size);
         },
         CRYPT_E_STREAM_MSG_NOT_READY, DB_ERROR, "CryptMsgGetParam!() Exception :'"},
        {"not a message",
         [&] {
             Message message(CryptMsgOpenToDecode(0, 0, 0, 0, nullptr, nullptr));
             return CryptMsgUpdate(message.get(), &set, 1, FALSE);
         },
         CRYPT_E_INVALID_MSG_TYPE, DB_CRUCIAL, "CryptMsgUpdate"},
        {"broken string",
         [&] {
             Message message(CryptMsgOpenToDecode(0, 0, CMSG_DATA, 0, nullptr, nullptr));
             return CryptMsgUpdate(message.get(), broken.data(), 3, TRUE);
         },
         ERROR_INVALID_PARAMETER, DB_ERROR, "CryptMsgUpdate!() Unknown exception catched"},
    };
    for (const Case &item : cases) {
        for (DWORD level : {DB_ERROR, DB_CRUCIAL}) {
            TraceCapture capture(level);
            EXPECT_EQ(FailureOf(item.call), item.code) << item.name;
            EXPECT_EQ(TraceCapture::Has(item.start), level == item.level) << item.name << " at level " << level;
        }
    }
}

// A committed message of the test vectors.
Bytes FunctionsFixture(const char *name) { return ReadFile(std::string(ZT_TEST_VECTORS) + "/cms/" + name + ".der"); }

// Whether a DER element holds a child with the tag.
bool FunctionsHasChild(const Bytes &der, BYTE tag) {
    size_t at = (der[1] & 0x80) ? 2 + (der[1] & 0x7F) : 2;
    while (at < der.size()) {
        if (der[at] == tag) return true;
        const size_t header = (der[at + 1] & 0x80) ? 2 + (der[at + 1] & 0x7F) : 2;
        size_t length = 0;
        if (der[at + 1] & 0x80)
            for (size_t i = 2; i < header; ++i) length = (length << 8) | der[at + i];
        else
            length = der[at + 1];
        at += header + length;
    }
    return false;
}

TEST(MessageFunctions, ContextEdgeCasesReachTheCallerAsCodesAndTraces) {
    const BYTE byte = 0x61;
    const Bytes signedGost = FunctionsFixture("signed-gost");
    const Bytes envelopedStream = FunctionsFixture("enveloped-stream");
    ASSERT_FALSE(signedGost.empty() || envelopedStream.empty());
    // A ContentInfo naming 1.2.840.113549.1.7.4 (signed and enveloped), and one that ends before its [0].
    const Bytes arcFour = FromHex("30 80 06 09 2A 86 48 86 F7 0D 01 07 04 A0 80 30 80 00 00 00 00 00 00");
    const Bytes noContent = FromHex("30 0B 06 09 2A 86 48 86 F7 0D 01 07 02");
    CMSG_ENVELOPED_ENCODE_INFO enveloped{};
    enveloped.cbSize = sizeof enveloped;
    enveloped.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>("1.2.643.2.2.21");
    const int info = 0;
    StreamPieces out;
    CMSG_STREAM_INFO stream = out.info();
    struct Case {
        const char *name;
        std::function<BOOL()> call;
        DWORD code;
        const char *trace;  // a part of the error line, or null
    };
    const Case cases[] = {
        {"detached data",
         [] { return CryptMsgOpenToEncode(kEncoding, CMSG_DETACHED_FLAG, CMSG_DATA, nullptr, nullptr, nullptr) != nullptr; },
         static_cast<DWORD>(E_INVALIDARG), nullptr},
        {"data with encode information",
         [&] { return CryptMsgOpenToEncode(kEncoding, 0, CMSG_DATA, &info, nullptr, nullptr) != nullptr; },
         static_cast<DWORD>(E_INVALIDARG), nullptr},
        {"data encoding before the final update",
         [&] {
             Message message(CryptMsgOpenToEncode(kEncoding, 0, CMSG_DATA, nullptr, nullptr, nullptr));
             CryptMsgUpdate(message.get(), &byte, 1, FALSE);
             BYTE buffer[64];
             DWORD size = sizeof buffer;
             return CryptMsgGetParam(message.get(), CMSG_CONTENT_PARAM, 0, buffer, &size);
         },
         ERROR_MORE_DATA, nullptr},
        {"data after the final update",
         [&] {
             Message message(CryptMsgOpenToEncode(kEncoding, 0, CMSG_DATA, nullptr, nullptr, nullptr));
             CryptMsgUpdate(message.get(), &byte, 1, TRUE);
             return CryptMsgUpdate(message.get(), &byte, 1, TRUE);
         },
         static_cast<DWORD>(E_INVALIDARG), nullptr},
        {"type 0 of arc 4",
         [&] {
             Message message(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
             return CryptMsgUpdate(message.get(), arcFour.data(), static_cast<DWORD>(arcFour.size()), TRUE);
         },
         CRYPT_E_INVALID_MSG_TYPE, nullptr},
        {"type 0 ending before its content",
         [&] {
             Message message(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
             return CryptMsgUpdate(message.get(), noContent.data(), static_cast<DWORD>(noContent.size()), TRUE);
         },
         static_cast<DWORD>(E_INVALIDARG), nullptr},
        {"detached enveloped",
         [&] {
             return CryptMsgOpenToEncode(kEncoding, CMSG_DETACHED_FLAG, CMSG_ENVELOPED, &enveloped, nullptr,
                                         nullptr) != nullptr;
         },
         ERROR_INVALID_PARAMETER, "Enveloped detached messages are unsupported."},
        {"streamed enveloped cut inside its content",
         [&] {
             Message message(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, &stream));
             return CryptMsgUpdate(message.get(), envelopedStream.data(),
                                   static_cast<DWORD>(envelopedStream.size() - 30), FALSE) &&
                    CryptMsgUpdate(message.get(), nullptr, 0, TRUE);
         },
         ERROR_INVALID_PARAMETER, "Can't decode data."},
    };
    for (const Case &item : cases) {
        TraceCapture capture(DB_ERROR);
        EXPECT_EQ(FailureOf(item.call), item.code) << item.name;
        if (item.trace) {
            EXPECT_TRUE(std::any_of(TraceCapture::lines().begin(), TraceCapture::lines().end(),
                                    [&](const std::string &line) { return line.find(item.trace) != std::string::npos; }))
                << item.name << ": " << (TraceCapture::lines().empty() ? "" : TraceCapture::lines().back());
        }
    }

    // Deleting the only certificate leaves no certificate set at all.
    DWORD error = 0;
    Message decoded(DecodeWhole(0, signedGost, error));
    ASSERT_EQ(error, 0u);
    ASSERT_TRUE(FunctionsHasChild(Param(decoded.get(), CMSG_BARE_CONTENT_PARAM), 0xA0));
    DWORD first = 0;
    ASSERT_TRUE(CryptMsgControl(decoded.get(), 0, CMSG_CTRL_DEL_CERT, &first)) << std::hex << GetLastError();
    EXPECT_FALSE(FunctionsHasChild(Param(decoded.get(), CMSG_BARE_CONTENT_PARAM), 0xA0));
}

// The certificates of a store, encoded.
std::vector<Bytes> FunctionsStoreCertificates(HCERTSTORE store) {
    std::vector<Bytes> all;
    for (PCCERT_CONTEXT at = CertEnumCertificatesInStore(store, nullptr); at != nullptr;
         at = CertEnumCertificatesInStore(store, at))
        all.emplace_back(at->pbCertEncoded, at->pbCertEncoded + at->cbCertEncoded);
    return all;
}

TEST(MessageFunctions, TheTableOpensPkcs7StoresAndClassifiesMessages) {
    if (!OpensslPeer()) GTEST_SKIP() << "openssl does not run";
    TempFolder folder;
    const Bytes certificate = FunctionsFixture("cert-gost");
    ASSERT_FALSE(certificate.empty());
    WriteFile(folder / "cert.der", certificate);
    const std::string bundle = folder / "certs.p7b";
    ASSERT_EQ(std::system(("openssl x509 -inform DER -in " + (folder / "cert.der") + " -out " + (folder / "cert.pem") +
                           " && openssl crl2pkcs7 -nocrl -certfile " + (folder / "cert.pem") + " -outform DER -out " +
                           bundle)
                              .c_str()),
              0);
    Bytes p7 = ReadFile(bundle);
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(p7.size()), p7.data()};
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_PKCS7, kEncoding, 0, 0, &blob);
    ASSERT_NE(store, nullptr) << std::hex << GetLastError();
    EXPECT_EQ(FunctionsStoreCertificates(store), std::vector<Bytes>{certificate});
    CertCloseStore(store, 0);
    // A store file that holds a PKCS#7 message is read through the same functions.
    store = CertOpenStore(CERT_STORE_PROV_FILENAME_A, kEncoding, 0, CERT_STORE_READONLY_FLAG, bundle.c_str());
    ASSERT_NE(store, nullptr) << std::hex << GetLastError();
    EXPECT_EQ(FunctionsStoreCertificates(store), std::vector<Bytes>{certificate});
    CertCloseStore(store, 0);

    // OpenSSL's `cms -sign` output.
    Bytes signedMessage = FunctionsFixture("signed-gost");
    CRYPT_DATA_BLOB message{static_cast<DWORD>(signedMessage.size()), signedMessage.data()};
    DWORD encoding = 0, content = 0, format = 0;
    ASSERT_TRUE(CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &message,
                                 CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED | CERT_QUERY_CONTENT_FLAG_PKCS7_UNSIGNED |
                                     CERT_QUERY_CONTENT_FLAG_CERT | CERT_QUERY_CONTENT_FLAG_CRL,
                                 CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, nullptr, nullptr,
                                 nullptr))
        << std::hex << GetLastError();
    EXPECT_EQ(content, CERT_QUERY_CONTENT_PKCS7_SIGNED);
}

TEST(MessageFunctions, FillTheCryptoApiLayersTable) {
    const capi::UpperLayerTable table = capi::UpperLayer();
    EXPECT_EQ(table.CryptMsgOpenToDecode, &CryptMsgOpenToDecode);
    EXPECT_EQ(table.CryptMsgUpdate, &CryptMsgUpdate);
    EXPECT_EQ(table.CryptMsgGetParam, &CryptMsgGetParam);
    EXPECT_EQ(table.CryptMsgClose, &CryptMsgClose);
    EXPECT_EQ(table.CMSAddMessageCertificatesToStore, &CMSAddMessageCertificatesToStore);
    EXPECT_EQ(table.CMSAddMessageCRLsToStore, &CMSAddMessageCRLsToStore);
}

}  // namespace
}  // namespace zt::cms::testing::message_functions_test
