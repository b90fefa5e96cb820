// The enrollment objects: their properties and defaults, PKCS#10 requests made in fresh containers of the three
// GOST provider types (checked by OpenSSL's GOST engine and by decoding the extensions), the placeholder in
// "Request", a reused key set, and requests wrapped once or twice in SignedData by a signer certificate.
#include <enroll/kv_enroll.h>
#include <enroll/kvca15_request.h>
#include <enroll/kvca20_addresses.h>
#include <enroll/kvca20_request.h>
#include <enroll/unix_request.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <cms/messages.h>
#include <cms/simple_messages.h>
#include <random/prsg.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>
#include <zovivira/container_certificates.h>

#include "ca_service.h"
#include "carrier_standin.h"
#include "engine_tls.h"
#include "fresh_process.h"
#include "enroll_testing.h"
#include "hex.h"
#include "owned_bstr.h"
#include "provider/provider.h"
#include "test_tree.h"
#include "trace_recorder.h"
#include "trusted_root.h"

namespace {

using Bytes = std::vector<BYTE>;
using enroll_testing::Command;
using enroll_testing::FindBySubject;
using enroll_testing::Holds;
using enroll_testing::Peer;
using enroll_testing::Pem;
using enroll_testing::PropertyOf;
using enroll_testing::StartProvider;
using enroll_testing::Thumbprint;
using zt::provider::testing::CarrierStandIn;
using zt::provider::testing::RunInFreshProcess;
using zt::provider::testing::RunStepsInFreshProcesses;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

[[maybe_unused]] const bool kEnrollOwnTree = test_tree::use_own_tree();

struct NoCallbacks : KvEnroll::UserCallbacks {
    explicit NoCallbacks(int *clones = nullptr) : clones(clones) {}
    bool askPermissionToAddToRootStore(const unsigned char *, unsigned int, bool) override { return false; }
    UserCallbacks *clone() const override {
        if (clones) ++*clones;
        return new NoCallbacks(clones);
    }
    int *clones;
};

// The object with its state open to the tests.
struct OpenEnroll : UnixEnroll {
    OpenEnroll() : UnixEnroll(&Callbacks(), false) {}
    static const NoCallbacks &Callbacks() {
        static const NoCallbacks callbacks;
        return callbacks;
    }
    using UnixEnroll::pin_;
    using UnixEnroll::provider_;
    using UnixEnroll::providerFlags_;
};

Bstr W(const std::string &text) { return Bstr(ConvertStringToBSTR(text.c_str())); }

Bytes FromBase64(BSTR text) {
    std::vector<unsigned char> bytes;
    EXPECT_EQ(ConvertBSTRToBin(text, bytes), 0);
    return bytes;
}

Bytes Decoded(LPCSTR type, const BYTE *der, DWORD size) {
    DWORD length = 0;
    if (!CryptDecodeObject(kEncoding, type, der, size, 0, nullptr, &length)) return {};
    Bytes out(length);
    EXPECT_TRUE(CryptDecodeObject(kEncoding, type, der, size, 0, out.data(), &length));
    return out;
}

// What a request holds: its signature algorithm, subject, public key and the extensions of its one attribute.
struct Request {
    std::string signatureOid;
    Bytes subject, publicKey, keyAlgorithm;
    struct Extension {
        std::string oid;
        bool critical;
        Bytes value;
    };
    std::vector<Extension> extensions;
    std::string attributeOid;
    DWORD attributes = 0;
};

Request Parse(const Bytes &der) {
    Request r;
    const Bytes signedBytes = Decoded(X509_CERT, der.data(), static_cast<DWORD>(der.size()));
    if (signedBytes.empty()) return r;
    const auto *signedContent = reinterpret_cast<const CERT_SIGNED_CONTENT_INFO *>(signedBytes.data());
    r.signatureOid = signedContent->SignatureAlgorithm.pszObjId;
    const Bytes infoBytes =
        Decoded(X509_CERT_REQUEST_TO_BE_SIGNED, signedContent->ToBeSigned.pbData, signedContent->ToBeSigned.cbData);
    const auto *info = reinterpret_cast<const CERT_REQUEST_INFO *>(infoBytes.data());
    r.subject.assign(info->Subject.pbData, info->Subject.pbData + info->Subject.cbData);
    const CRYPT_BIT_BLOB &key = info->SubjectPublicKeyInfo.PublicKey;
    r.publicKey.assign(key.pbData, key.pbData + key.cbData);
    r.attributes = info->cAttribute;
    if (info->cAttribute != 1 || info->rgAttribute[0].cValue != 1) return r;
    r.attributeOid = info->rgAttribute[0].pszObjId;
    const CRYPT_ATTR_BLOB &value = info->rgAttribute[0].rgValue[0];
    const Bytes extensionBytes = Decoded(X509_EXTENSIONS, value.pbData, value.cbData);
    const auto *extensions = reinterpret_cast<const CERT_EXTENSIONS *>(extensionBytes.data());
    for (DWORD i = 0; i < extensions->cExtension; ++i) {
        const CERT_EXTENSION &e = extensions->rgExtension[i];
        r.extensions.push_back(
            {e.pszObjId, e.fCritical != FALSE, Bytes(e.Value.pbData, e.Value.pbData + e.Value.cbData)});
    }
    return r;
}

// The placeholder certificate of the public key in the user's "Request" store, or null.
PCCERT_CONTEXT Placeholder(HCRYPTPROV provider, DWORD keySpec) {
    DWORD size = 0;
    EXPECT_TRUE(CryptExportPublicKeyInfo(provider, keySpec, kEncoding, nullptr, &size));
    Bytes info(size);
    auto *publicKey = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(info.data());
    EXPECT_TRUE(CryptExportPublicKeyInfo(provider, keySpec, kEncoding, publicKey, &size));
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Request");
    if (!store) return nullptr;
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_PUBLIC_KEY, publicKey, nullptr);
    CertCloseStore(store, 0);
    return found;
}

DWORD PlaceholderCount() {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Request");
    DWORD count = 0;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) ++count;
    CertCloseStore(store, 0);
    return count;
}

void Configure(OpenEnroll &enroll, const std::string &container, DWORD type, DWORD keySpec) {
    enroll.put_ContainerName(W("\\\\.\\HDIMAGE\\" + container).get());
    enroll.put_ProviderType(type);
    enroll.put_KeySpec(keySpec);
    enroll.put_ProviderFlags(CRYPT_SILENT);
}

TEST(KvEnroll, PropertiesAndRefusals) {
    int clones = 0;
    const NoCallbacks callbacks(&clones);
    EXPECT_EQ(KvEnroll::KvEFactory(nullptr, true), nullptr);
    std::unique_ptr<KvEnroll> made(KvEnroll::KvEFactory(&callbacks, true));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(clones, 1);
    BSTR name = nullptr;
    EXPECT_EQ(made->get_ContainerName(&name), E_NOTIMPL);
    EXPECT_EQ(made->get_InstallToContainerStatus(nullptr), E_INVALIDARG);
    unsigned int status = 7;
    EXPECT_EQ(made->get_InstallToContainerStatus(&status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(made->addExtensionToRequest(0, W("1.2.3").get(), nullptr), E_INVALIDARG);

    OpenEnroll enroll;
    enroll.put_ProviderFlags(0x40);
    enroll.put_ProviderFlags(0x20);
    EXPECT_EQ(enroll.providerFlags_, 0x60u);
    const char good[] = "1234";
    ASSERT_EQ(enroll.put_PIN(CSecureBufferT<char>(good, sizeof good)), 0);
    const CSecureBufferT<char> unterminated("5678", 4), empty;
    EXPECT_EQ(enroll.put_PIN(unterminated), static_cast<HRESULT>(NTE_BAD_DATA));
    EXPECT_EQ(enroll.put_PIN(empty), static_cast<HRESULT>(NTE_BAD_DATA));
    EXPECT_EQ(std::string(enroll.pin_.data()), "1234") << "a refused PIN keeps the one held";

    // Any other kind is refused before the container is opened or a flag is changed.
    BSTR request = nullptr;
    EXPECT_EQ(enroll.createRequest(3, W("CN=x").get(), nullptr, &request), E_NOTIMPL);
    EXPECT_EQ(enroll.provider_, 0u);
    EXPECT_EQ(enroll.providerFlags_, 0x60u);
    EXPECT_EQ(request, nullptr);

    std::vector<std::string> pieces;
    KvEnrollImpl::prepareKeyUsage(",a,,b,", pieces);
    EXPECT_EQ(pieces, (std::vector<std::string>{"", "a", "", "b", ""}));
    EXPECT_EQ(UnixEnroll::prepareKeyUsageString("1.2,3.4"),
              "<SEQUENCE_OF><KeyPurposeId>1.2</KeyPurposeId><KeyPurposeId>3.4</KeyPurposeId></SEQUENCE_OF>");
}

// Requests of each provider type and key pair (signature or exchange), checked by OpenSSL and decoded.
TEST(KvEnroll, RequestsInFreshContainers) {
    RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProvider());
        Peer peer;
        const char kUsages[] = "1.3.6.1.5.5.7.3.2,1.3.6.1.5.5.7.3.4";
        // An added extension: subject alternative name as DER (a DNS name), given as Base64.
        const Bytes added = {0x30, 0x09, 0x82, 0x07, 'e', 'x', '.', 't', 'e', 's', 't'};
        const char kAddedBase64[] = "MAmCB2V4LnRlc3Q=";
        struct Case {
            const char *container;
            DWORD type, keySpec;
            bool limit;
            const char *usages;  // null: no usage text
            const char *hash;  // null: the key's default
            bool createRequest;
            const char *signatureOid;
            Bytes keyUsageDer;
        };
        const Case cases[] = {
            {"enr-256",
             PROV_GOST_2012_256,
             AT_KEYEXCHANGE,
             false,
             kUsages,
             nullptr,
             false,
             "1.2.643.7.1.1.3.2",
             {0x03, 0x02, 0x04, 0xF0}},
            {"enr-512",
             PROV_GOST_2012_512,
             AT_SIGNATURE,
             false,
             nullptr,
             nullptr,
             true,
             "1.2.643.7.1.1.3.3",
             {0x03, 0x02, 0x06, 0xC0}},
            {"enr-2001",
             PROV_GOST_2001_DH,
             AT_KEYEXCHANGE,
             true,
             "",
             nullptr,
             true,
             "1.2.643.2.2.3",
             {0x03, 0x02, 0x04, 0x30}},
            {"enr-hash",
             PROV_GOST_2012_256,
             AT_SIGNATURE,
             false,
             kUsages,
             "1.2.643.7.1.1.2.2",
             false,
             "1.2.643.7.1.1.3.2",
             {0x03, 0x02, 0x06, 0xC0}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.container);
            OpenEnroll enroll;
            Configure(enroll, c.container, c.type, c.keySpec);
            enroll.put_LimitExchangeKeyToEncipherment(c.limit ? 5 : 0);
            if (c.hash) enroll.put_HashAlgorithm(W(c.hash).get());
            ASSERT_EQ(enroll.addExtensionToRequest(0, W("2.5.29.17").get(), W(kAddedBase64).get()), 0);
            Bstr usages = c.usages ? W(c.usages) : nullptr;
            const Bstr subject = W(std::string("CN=") + c.container + ", O=Enroll");
            BSTR text = nullptr;
            const HRESULT made = c.createRequest ? enroll.createRequest(1, subject.get(), usages.get(), &text)
                                                 : enroll.createPKCS10(subject.get(), usages.get(), &text);
            ASSERT_EQ(made, 0) << std::hex << made;
            Bstr owned(text);
            EXPECT_TRUE(enroll.providerFlags_ & CRYPT_NEWKEYSET);
            const Bytes der = FromBase64(text);
            ASSERT_TRUE(peer.Run("req -verify -noout -inform DER -in " + peer.Write("req.der", der)));

            const Request r = Parse(der);
            EXPECT_EQ(r.signatureOid, c.signatureOid);
            ASSERT_EQ(r.attributes, 1u);
            EXPECT_EQ(r.attributeOid, "1.3.6.1.4.1.311.2.1.14");
            std::vector<Request::Extension> expected;
            if (c.usages && c.usages[0] != '\0') {
                // The enhanced key usage of the pieces, not critical, before the key usage.
                const Bytes eku = {0x30, 0x14, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03,
                                   0x02, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x04};
                expected.push_back({"2.5.29.37", false, eku});
            }
            expected.push_back({"2.5.29.15", true, c.keyUsageDer});
            if (c.createRequest) expected.push_back({"2.5.29.17", false, added});
            ASSERT_EQ(r.extensions.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(r.extensions[i].oid, expected[i].oid);
                EXPECT_EQ(r.extensions[i].critical, expected[i].critical) << expected[i].oid;
                EXPECT_EQ(r.extensions[i].value, expected[i].value) << expected[i].oid;
            }

            // The placeholder names the request's subject and carries the container's public key.
            PCCERT_CONTEXT placeholder = Placeholder(enroll.provider_, c.keySpec);
            ASSERT_NE(placeholder, nullptr);
            const CERT_NAME_BLOB &name = placeholder->pCertInfo->Subject;
            EXPECT_EQ(Bytes(name.pbData, name.pbData + name.cbData), r.subject);
            const CRYPT_BIT_BLOB &key = placeholder->pCertInfo->SubjectPublicKeyInfo.PublicKey;
            EXPECT_EQ(Bytes(key.pbData, key.pbData + key.cbData), r.publicKey);
            CertFreeCertificateContext(placeholder);

            // The same object, told to reuse the key set, opens the container without 0x8 and keeps its key.
            enroll.put_UseExistingKeySet(true);
            ASSERT_EQ(enroll.createPKCS10(subject.get(), nullptr, &text), 0);
            Bstr again(text);
            EXPECT_FALSE(enroll.providerFlags_ & CRYPT_NEWKEYSET);
            EXPECT_EQ(Parse(FromBase64(again.get())).publicKey, r.publicKey);
            enroll.put_UseExistingKeySet(false);
            EXPECT_NE(enroll.createPKCS10(subject.get(), nullptr, &text), 0) << "the container exists already";
            EXPECT_TRUE(enroll.providerFlags_ & CRYPT_NEWKEYSET);
        }

        // A PIN held by the object opens the key of an existing container that asks for one; a wrong PIN and
        // none (silently) make no request.
        for (DWORD keySpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
            const std::string container = "enr-pin-" + std::to_string(keySpec);
            BSTR made = nullptr;
            {
                OpenEnroll first;
                Configure(first, container, PROV_GOST_2012_256, keySpec);
                ASSERT_EQ(first.createPKCS10(W("CN=pin").get(), nullptr, &made), 0);
                SysFreeString(made);
                made = nullptr;
            }
            CarrierStandIn::Instance().SetPin("\\\\.\\HDIMAGE\\" + container, "4711");
            for (const char *pin : {"4711", "0000", static_cast<const char *>(nullptr)}) {
                SCOPED_TRACE(pin ? pin : "no PIN");
                OpenEnroll reuse;
                Configure(reuse, container, PROV_GOST_2012_256, keySpec);
                reuse.put_UseExistingKeySet(true);
                if (pin) {
                    ASSERT_EQ(reuse.put_PIN(CSecureBufferT<char>(pin, std::strlen(pin) + 1)), 0);
                }
                const HRESULT result = reuse.createPKCS10(W("CN=pin").get(), nullptr, &made);
                SysFreeString(made);
                made = nullptr;
                EXPECT_EQ(result == 0, pin && std::string(pin) == "4711") << std::hex << result;
            }
        }

        // A hash that does not go with the key makes no request.
        OpenEnroll wrongHash;
        Configure(wrongHash, "enr-wrong-hash", PROV_GOST_2012_256, AT_SIGNATURE);
        wrongHash.put_HashAlgorithm(W("1.2.643.7.1.1.2.3").get());
        BSTR text = nullptr;
        EXPECT_NE(wrongHash.createPKCS10(W("CN=w").get(), nullptr, &text), 0);
        EXPECT_EQ(text, nullptr);
    });
}

// The signer's digest, the content and the signer of a SignedData.
struct Signed {
    std::string digestOid;
    Bytes content;
    Bytes issuer;
};

Signed Open(const Bytes &der) {
    Signed s;
    HCRYPTMSG message = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    EXPECT_TRUE(CryptMsgUpdate(message, der.data(), static_cast<DWORD>(der.size()), TRUE));
    DWORD size = 0;
    EXPECT_TRUE(CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size));
    Bytes signer(size);
    EXPECT_TRUE(CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, signer.data(), &size));
    const auto *info = reinterpret_cast<const CMSG_SIGNER_INFO *>(signer.data());
    s.digestOid = info->HashAlgorithm.pszObjId;
    s.issuer.assign(info->Issuer.pbData, info->Issuer.pbData + info->Issuer.cbData);
    size = 0;
    EXPECT_TRUE(CryptMsgGetParam(message, CMSG_CONTENT_PARAM, 0, nullptr, &size));
    s.content.resize(size);
    EXPECT_TRUE(CryptMsgGetParam(message, CMSG_CONTENT_PARAM, 0, s.content.data(), &size));
    s.content.resize(size);
    CryptMsgClose(message);
    return s;
}

// Requests wrapped once and twice by a signer of each key kind, whose certificate is the placeholder of an
// earlier request (bound to its container).
TEST(KvEnroll, WrappedRequests) {
    RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProvider());
        Peer peer;
        struct Case {
            const char *container;
            DWORD type;
            const char *digestOid;
        };
        const Case cases[] = {
            {"signer-256", PROV_GOST_2012_256, "1.2.643.7.1.1.2.2"},
            {"signer-512", PROV_GOST_2012_512, "1.2.643.7.1.1.2.3"},
            {"signer-2001", PROV_GOST_2001_DH, "1.2.643.2.2.9"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.container);
            OpenEnroll signerEnroll;
            Configure(signerEnroll, c.container, c.type, AT_SIGNATURE);
            BSTR text = nullptr;
            ASSERT_EQ(signerEnroll.createPKCS10(W("CN=Signer").get(), nullptr, &text), 0);
            SysFreeString(text);
            PCCERT_CONTEXT signer = Placeholder(signerEnroll.provider_, AT_SIGNATURE);
            ASSERT_NE(signer, nullptr);
            const std::string signerPem = Pem(peer, signer, c.container);

            for (int kind : {2, 5}) {
                SCOPED_TRACE(kind);
                OpenEnroll enroll;
                Configure(enroll, std::string(c.container) + "-req" + std::to_string(kind), PROV_GOST_2012_256,
                          AT_KEYEXCHANGE);
                enroll.SetSignerCertificate(signer);
                ASSERT_EQ(enroll.createRequest(kind, W("CN=Wrapped").get(), nullptr, &text), 0);
                const Bytes outer = FromBase64(text);
                SysFreeString(text);
                Bytes inner = outer;
                for (int layer = 0; layer < (kind == 5 ? 2 : 1); ++layer) {
                    const std::string in = peer.Write("layer.der", inner);
                    ASSERT_TRUE(peer.Run("cms -verify -binary -inform DER -in " + in + " -CAfile " + signerPem +
                                         " -certfile " + signerPem + " -purpose any -out " + peer.dir + "/inner.der"));
                    const Signed s = Open(inner);
                    EXPECT_EQ(s.digestOid, c.digestOid);
                    const CERT_NAME_BLOB &issuer = signer->pCertInfo->Issuer;
                    EXPECT_EQ(s.issuer, Bytes(issuer.pbData, issuer.pbData + issuer.cbData));
                    inner = peer.Read("inner.der");
                    EXPECT_EQ(inner, s.content);
                }
                // The innermost content is the PKCS#10 of the new key.
                ASSERT_TRUE(peer.Run("req -verify -noout -inform DER -in " + peer.Write("req.der", inner)));
                PCCERT_CONTEXT placeholder = Placeholder(enroll.provider_, AT_KEYEXCHANGE);
                ASSERT_NE(placeholder, nullptr);
                const CRYPT_BIT_BLOB &key = placeholder->pCertInfo->SubjectPublicKeyInfo.PublicKey;
                EXPECT_EQ(Parse(inner).publicKey, Bytes(key.pbData, key.pbData + key.cbData));
                CertFreeCertificateContext(placeholder);
            }
            CertFreeCertificateContext(signer);
        }

        // Without a signer the request and its placeholder are made, then the wrapping fails.
        const DWORD before = PlaceholderCount();
        OpenEnroll unsigned_;
        Configure(unsigned_, "no-signer", PROV_GOST_2012_256, AT_KEYEXCHANGE);
        BSTR text = nullptr;
        EXPECT_EQ(unsigned_.createRequest(2, W("CN=No signer").get(), nullptr, &text),
                  static_cast<HRESULT>(CRYPT_E_NO_KEY_PROPERTY));
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(PlaceholderCount(), before + 1);
        EXPECT_EQ(CarrierStandIn::Instance().Containers().count("\\\\.\\HDIMAGE\\no-signer"), 1u);

        // Kind 3 leaves the carrier alone.
        CarrierStandIn::Instance().ForgetCalls();
        OpenEnroll kind3;
        Configure(kind3, "kind-3", PROV_GOST_2012_256, AT_KEYEXCHANGE);
        EXPECT_EQ(kind3.createRequest(3, W("CN=k").get(), nullptr, &text), E_NOTIMPL);
        EXPECT_TRUE(CarrierStandIn::Instance().Calls().empty());
    });
}

// Answers: callbacks that count the root questions and answer as told.
struct RootAnswers : KvEnroll::UserCallbacks {
    RootAnswers(int *asked, bool yes) : asked(asked), yes(yes) {}
    bool askPermissionToAddToRootStore(const unsigned char *, unsigned int, bool) override {
        ++*asked;
        return yes;
    }
    UserCallbacks *clone() const override { return new RootAnswers(asked, yes); }
    int *asked;
    bool yes;
};

struct AnswerEnroll : UnixEnroll {
    explicit AnswerEnroll(const RootAnswers &answers) : UnixEnroll(&answers, false) {
        // The user's "Root" asks the user itself; the machine's does not.
        put_RootStoreFlags(CERT_SYSTEM_STORE_LOCAL_MACHINE);
        put_ProviderFlags(CRYPT_SILENT);
    }
    using UnixEnroll::containerName_;
    using UnixEnroll::pin_;
};

// A certificate over the subject and key, signed by the issuer's container key (self-signed without an issuer).
Bytes Issue(HCRYPTPROV signer, const Bytes &issuerName, const Bytes &subjectName, const CERT_PUBLIC_KEY_INFO &key,
            BYTE serialByte) {
    BYTE serial[] = {serialByte};
    CERT_INFO cert{};
    cert.dwVersion = CERT_V3;
    cert.SerialNumber = {sizeof serial, serial};
    cert.SignatureAlgorithm = {const_cast<char *>("1.2.643.7.1.1.3.2"), {0, nullptr}};
    cert.Issuer = {static_cast<DWORD>(issuerName.size()), const_cast<BYTE *>(issuerName.data())};
    cert.Subject = {static_cast<DWORD>(subjectName.size()), const_cast<BYTE *>(subjectName.data())};
    cert.NotBefore = {0xD5B28000u, 0x01DAD1CAu};
    cert.NotAfter = {0xD5B28000u, 0x01E4D1CAu};
    cert.SubjectPublicKeyInfo = key;
    CRYPT_ALGORITHM_IDENTIFIER signature{const_cast<char *>("1.2.643.7.1.1.3.2"), {0, nullptr}};
    DWORD size = 0;
    EXPECT_TRUE(CryptSignAndEncodeCertificate(signer, AT_SIGNATURE, kEncoding, X509_CERT_TO_BE_SIGNED, &cert,
                                              &signature, nullptr, nullptr, &size));
    Bytes der(size);
    EXPECT_TRUE(CryptSignAndEncodeCertificate(signer, AT_SIGNATURE, kEncoding, X509_CERT_TO_BE_SIGNED, &cert,
                                              &signature, nullptr, der.data(), &size));
    der.resize(size);
    return der;
}

Bytes Name(const std::string &text) {
    DWORD size = 0;
    const Bstr wide = W(text);
    EXPECT_TRUE(CertStrToNameW(kEncoding, wide.get(), CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr));
    Bytes name(size);
    EXPECT_TRUE(CertStrToNameW(kEncoding, wide.get(), CERT_X500_NAME_STR, nullptr, name.data(), &size, nullptr));
    return name;
}

// A key of its own in a new container, with its public key information.
struct Key {
    HCRYPTPROV provider = 0;
    Bytes info;
    const CERT_PUBLIC_KEY_INFO &Info() const { return *reinterpret_cast<const CERT_PUBLIC_KEY_INFO *>(info.data()); }
};
Key NewKey(const std::string &container) {
    Key k;
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptAcquireContextA(&k.provider, ("\\\\.\\HDIMAGE\\" + container).c_str(), nullptr, PROV_GOST_2012_256,
                                     CRYPT_NEWKEYSET | CRYPT_SILENT));
    EXPECT_TRUE(CryptGenKey(k.provider, AT_SIGNATURE, 0, &key));
    CryptDestroyKey(key);
    DWORD size = 0;
    EXPECT_TRUE(CryptExportPublicKeyInfo(k.provider, AT_SIGNATURE, kEncoding, nullptr, &size));
    k.info.resize(size);
    EXPECT_TRUE(CryptExportPublicKeyInfo(k.provider, AT_SIGNATURE, kEncoding,
                                         reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(k.info.data()), &size));
    return k;
}

// A request made by the enrollment object, issued by the intermediate with the request's key information.
struct Issued {
    Bytes certificate;
    std::string container;
};
Issued RequestAndIssue(const std::string &container, const Key &intermediate, const Bytes &intermediateName,
                       BYTE serial) {
    OpenEnroll enroll;
    Configure(enroll, container, PROV_GOST_2012_256, AT_KEYEXCHANGE);
    BSTR text = nullptr;
    EXPECT_EQ(enroll.createPKCS10(W("CN=" + container).get(), nullptr, &text), 0);
    const Bytes der = FromBase64(text);
    SysFreeString(text);
    const Bytes signedBytes = Decoded(X509_CERT, der.data(), static_cast<DWORD>(der.size()));
    const auto *content = reinterpret_cast<const CERT_SIGNED_CONTENT_INFO *>(signedBytes.data());
    const Bytes infoBytes =
        Decoded(X509_CERT_REQUEST_TO_BE_SIGNED, content->ToBeSigned.pbData, content->ToBeSigned.cbData);
    const auto *info = reinterpret_cast<const CERT_REQUEST_INFO *>(infoBytes.data());
    const Bytes subject(info->Subject.pbData, info->Subject.pbData + info->Subject.cbData);
    return {Issue(intermediate.provider, intermediateName, subject, info->SubjectPublicKeyInfo, serial), container};
}

std::string Base64(const Bytes &der) {
    BSTR text = nullptr;
    EXPECT_EQ(ConvertBinToBSTR(der, &text), 0);
    Bstr owned(text);
    std::unique_ptr<char[]> narrow(ConvertBSTRToString(text));
    return narrow.get();
}

// A chain root -> intermediate -> issued certificate of a request, installed as a PKCS#7 and as a bare certificate.
TEST(KvEnroll, InstallsTheAnswer) {
    RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProvider());
        Peer peer;
        const Key root = NewKey("ans-root"), intermediate = NewKey("ans-ca");
        const Bytes rootName = Name("CN=Answer Root"), caName = Name("CN=Answer CA");
        const Bytes rootDer = Issue(root.provider, rootName, rootName, root.Info(), 1);
        const Bytes caDer = Issue(root.provider, rootName, caName, intermediate.Info(), 2);
        const Issued first = RequestAndIssue("ans-user", intermediate, caName, 3);

        auto pemOf = [&](const Bytes &der, const std::string &name) {
            PCCERT_CONTEXT c = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
            const std::string path = Pem(peer, c, name);
            CertFreeCertificateContext(c);
            return path;
        };
        const std::string chain = peer.dir + "/chain.p7b";
        ASSERT_TRUE(peer.Run("crl2pkcs7 -nocrl -certfile " + pemOf(first.certificate, "user") + " -certfile " +
                             pemOf(caDer, "ca") + " -certfile " + pemOf(rootDer, "root") + " -outform DER -out " +
                             chain));
        const Bstr answer = W(Base64(peer.Read("chain.p7b")));

        // Refused root: the rest goes into "CA", the answer still succeeds and counts what it added.
        int asked = 0;
        {
            AnswerEnroll refusing(RootAnswers(&asked, false));
            int count = -1;
            EXPECT_EQ(refusing.installPKCS7Ex(answer.get(), &count), 0);
            EXPECT_EQ(count, 2);
            EXPECT_EQ(asked, 1);
            EXPECT_FALSE(Holds(L"Root", CERT_SYSTEM_STORE_LOCAL_MACHINE, rootDer));
            EXPECT_TRUE(Holds(L"CA", CERT_SYSTEM_STORE_CURRENT_USER, caDer));
        }

        // Accepted: the issued certificate is bound to its container and the placeholder is gone.
        asked = 0;
        {
            AnswerEnroll accepting(RootAnswers(&asked, true));
            ASSERT_EQ(accepting.acceptPKCS7(answer.get()), 0);
        }
        EXPECT_EQ(asked, 1);
        EXPECT_TRUE(Holds(L"Root", CERT_SYSTEM_STORE_LOCAL_MACHINE, rootDer));
        EXPECT_TRUE(Holds(L"My", CERT_SYSTEM_STORE_CURRENT_USER, first.certificate));
        EXPECT_FALSE(Holds(L"Root", CERT_SYSTEM_STORE_CURRENT_USER, first.certificate));
        HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"My");
        PCCERT_CONTEXT wanted = CertCreateCertificateContext(kEncoding, first.certificate.data(),
                                                             static_cast<DWORD>(first.certificate.size()));
        PCCERT_CONTEXT installed = CertFindCertificateInStore(my, kEncoding, 0, CERT_FIND_EXISTING, wanted, nullptr);
        ASSERT_NE(installed, nullptr);
        HCRYPTPROV key = 0;
        DWORD keySpec = 0;
        BOOL callerFrees = FALSE;
        ASSERT_TRUE(CryptAcquireCertificatePrivateKey(installed, 0, nullptr, &key, &keySpec, &callerFrees))
            << std::hex << GetLastError();
        EXPECT_EQ(keySpec, AT_KEYEXCHANGE);
        EXPECT_EQ(Placeholder(key, AT_KEYEXCHANGE), nullptr) << "the placeholder is deleted";
        if (callerFrees) CryptReleaseContext(key, 0);
        CertFreeCertificateContext(installed);

        // A root already present is not asked about again.
        asked = 0;
        {
            AnswerEnroll again(RootAnswers(&asked, true));
            int count = -1;
            EXPECT_EQ(again.installPKCS7Ex(answer.get(), &count), 0);
            EXPECT_EQ(count, 3);
            EXPECT_EQ(asked, 0);
        }

        // A bare certificate installs through a memory store and adds nothing to "CA"; the placeholder can be kept.
        const Issued bare = RequestAndIssue("ans-bare", intermediate, caName, 4);
        {
            AnswerEnroll enroll(RootAnswers(&asked, true));
            enroll.put_DeleteRequestCert(false);
            ASSERT_EQ(enroll.acceptPKCS7(W(Base64(bare.certificate)).get()), 0);
        }
        EXPECT_TRUE(Holds(L"My", CERT_SYSTEM_STORE_CURRENT_USER, bare.certificate));
        EXPECT_FALSE(Holds(L"CA", CERT_SYSTEM_STORE_CURRENT_USER, bare.certificate));

        // A certificate for a key without a placeholder fails and leaves "My" as it was.
        const Key stranger = NewKey("ans-stranger");
        const Bytes strangerDer = Issue(intermediate.provider, caName, Name("CN=Stranger"), stranger.Info(), 5);
        {
            AnswerEnroll enroll(RootAnswers(&asked, true));
            EXPECT_NE(enroll.acceptPKCS7(W(Base64(strangerDer)).get()), 0);
        }
        EXPECT_FALSE(Holds(L"My", CERT_SYSTEM_STORE_CURRENT_USER, strangerDer));

        for (HCRYPTPROV p : {root.provider, intermediate.provider, stranger.provider}) CryptReleaseContext(p, 0);
        CertFreeCertificateContext(wanted);
        CertCloseStore(my, 0);
    });
}

// A wrong PIN at installation fails with the carrier's code and leaves "My" and the placeholder as they were; the
// PIN is gone after the attempt, so trying again needs it again, and with the right one the answer installs.
TEST(KvEnroll, AWrongPinInstallsNothingAndIsNotKept) {
    RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProvider());
        const Key issuer = NewKey("pin-ca");
        const Bytes issuerName = Name("CN=Pin CA");
        const Issued issued = RequestAndIssue("pin-user", issuer, issuerName, 6);
        CarrierStandIn::Instance().SetPin("\\\\.\\HDIMAGE\\pin-user", "4711");
        const Bstr answer = W(Base64(issued.certificate));
        const auto pin = [](const char *text) { return CSecureBufferT<char>(text, std::strlen(text) + 1); };
        const DWORD placeholders = PlaceholderCount();
        int asked = 0;
        AnswerEnroll enroll(RootAnswers(&asked, true));
        enroll.put_ProviderType(PROV_GOST_2012_256);
        enroll.put_WriteCertToCSP(true);
        ASSERT_EQ(enroll.put_PIN(pin("0000")), 0);
        EXPECT_EQ(enroll.acceptPKCS7(answer.get()), static_cast<HRESULT>(SCARD_W_WRONG_CHV));
        EXPECT_TRUE(enroll.pin_.empty()) << "the PIN is wiped after its one use";
        EXPECT_FALSE(Holds(L"My", CERT_SYSTEM_STORE_CURRENT_USER, issued.certificate));
        EXPECT_EQ(PlaceholderCount(), placeholders);
        ASSERT_EQ(enroll.put_PIN(pin("4711")), 0);
        EXPECT_EQ(enroll.acceptPKCS7(answer.get()), 0);
        EXPECT_TRUE(Holds(L"My", CERT_SYSTEM_STORE_CURRENT_USER, issued.certificate));
        EXPECT_EQ(PlaceholderCount(), placeholders - 1);
        CryptReleaseContext(issuer.provider, 0);
    });
}

// The issued answer installed into the current user's store as a CA client's caller does it; the installed
// certificate found there by subject, null when it is missing.
PCCERT_CONTEXT InstallAnswer(BSTR answer, const char *subject) {
    int asked = 0;
    AnswerEnroll installer(RootAnswers(&asked, true));
    installer.put_ProviderType(PROV_GOST_2012_256);
    installer.put_WriteCertToCSP(true);
    EXPECT_EQ(installer.acceptPKCS7(answer), 0);
    return FindBySubject(L"My", CERT_SYSTEM_STORE_CURRENT_USER, subject);
}

// The whole road with the standard CA's personality of the test service: a request made here, submitted and fetched
// by the standard-CA client, installed by a fresh object, checked by OpenSSL and used to sign; then a fresh process
// finds the certificate bound to its container. The service issues once with OpenSSL's own form of the key's
// parameters and once with the request's key information copied unchanged: both find their placeholder.
TEST(KvEnroll, EnrolsWithTheStandardCa) {
    RunStepsInFreshProcesses(2, [](int step) {
        struct Row {
            const char *container, *subject;
            bool copyKey;
        };
        const Row rows[] = {{"ca-openssl-form", "CN=Enrolled in OpenSSL form", false},
                            {"ca-copied-form", "CN=Enrolled in copied form", true}};
        ASSERT_NO_FATAL_FAILURE(StartProvider());
        if (step == 1) {
            for (const Row &row : rows) {
                SCOPED_TRACE(row.container);
                PCCERT_CONTEXT found = FindBySubject(L"My", CERT_SYSTEM_STORE_CURRENT_USER, row.subject + 3);
                ASSERT_NE(found, nullptr);
                const Bytes info = PropertyOf(found, CERT_KEY_PROV_INFO_PROP_ID);
                ASSERT_FALSE(info.empty());
                const std::wstring named =
                    reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(info.data())->pwszContainerName;
                EXPECT_TRUE(named.ends_with(std::wstring(row.container, row.container + std::strlen(row.container))))
                    << named;
                CertFreeCertificateContext(found);
            }
            return;
        }
        CarrierStandIn::Instance().KeepCertificates(true);
        Peer peer;
        ca_testing::CaService service;
        const Json::Value ca = service.ca();
        const auto der = [](const Json::Value &base64) {
            const std::string bytes = ca_testing::CaService::Unbase64(base64.asString());
            return Bytes(bytes.begin(), bytes.end());
        };
        const Bytes rootDer = der(ca["root"]), caDer = der(ca["issuer"]);
        const std::string rootPem = peer.Write("root.der", rootDer), caPem = peer.Write("ca.der", caDer);
        ASSERT_TRUE(peer.Run("x509 -inform DER -in " + rootPem + " -out " + peer.dir + "/root.pem"));
        ASSERT_TRUE(peer.Run("x509 -inform DER -in " + caPem + " -out " + peer.dir + "/ca.pem"));
        EXPECT_EQ(UnixEnroll::isSelfSigned(rootDer.data(), static_cast<unsigned int>(rootDer.size())), 1);
        EXPECT_EQ(UnixEnroll::isSelfSigned(caDer.data(), static_cast<unsigned int>(caDer.size())), 0);

        int asked = 0;
        for (const Row &row : rows) {
            SCOPED_TRACE(row.container);
            Json::Value outcomes;
            outcomes["command"] = "outcomes";
            outcomes["outcomes"].append("issue");
            outcomes["copyKey"] = row.copyKey;
            ASSERT_TRUE(service.command(outcomes)["ok"].asBool());

            OpenEnroll requester;
            Configure(requester, row.container, PROV_GOST_2012_256, AT_SIGNATURE);
            BSTR text = nullptr;
            ASSERT_EQ(requester.createPKCS10(W(row.subject).get(), nullptr, &text), 0);
            const Bstr request(text);
            std::unique_ptr<UnixRequest> client(UnixRequest::URFactory("MSCAstd"));
            int disposition = 0;
            ASSERT_EQ(client->Submit(0, request.get(), nullptr, W(service.url("/certsrv")).get(), &disposition), S_OK);
            ASSERT_EQ(disposition, CR_DISP_ISSUED);
            ASSERT_EQ(client->GetCertificate(CR_OUT_BASE64, &text), S_OK);
            const Bstr answer(text);
            const Bytes issued = der(service.issued()[service.issued().size() - 1]["certificate"]);
            PCCERT_CONTEXT issuedContext =
                CertCreateCertificateContext(kEncoding, issued.data(), static_cast<DWORD>(issued.size()));
            ASSERT_NE(issuedContext, nullptr);
            PCCERT_CONTEXT placeholder = Placeholder(requester.provider_, AT_SIGNATURE);
            ASSERT_NE(placeholder, nullptr);
            // The row shows the key matched by what it is only when the CA wrote it differently.
            EXPECT_EQ(CertComparePublicKeyInfo(kEncoding, &placeholder->pCertInfo->SubjectPublicKeyInfo,
                                               &issuedContext->pCertInfo->SubjectPublicKeyInfo) != FALSE,
                      row.copyKey);
            CertFreeCertificateContext(placeholder);

            AnswerEnroll installer(RootAnswers(&asked, true));
            installer.put_ProviderType(PROV_GOST_2012_256);
            installer.put_WriteCertToCSP(true);
            ASSERT_EQ(installer.acceptPKCS7(answer.get()), 0);
            // The container as the placeholder names it (its unique name ends with the name it was made under).
            const std::wstring container =
                L"\\\\.\\HDIMAGE\\" + std::wstring(row.container, row.container + std::strlen(row.container));
            const std::wstring named = installer.containerName_ ? installer.containerName_ : L"";
            EXPECT_TRUE(named.ends_with(container)) << named;
            unsigned int status = 1;
            EXPECT_EQ(installer.get_InstallToContainerStatus(&status), 0);
            EXPECT_EQ(status, 0u) << std::hex << status;
            EXPECT_TRUE(Holds(L"My", CERT_SYSTEM_STORE_CURRENT_USER, issued));
            EXPECT_TRUE(Holds(L"CA", CERT_SYSTEM_STORE_CURRENT_USER, caDer));
            EXPECT_TRUE(Holds(L"Root", CERT_SYSTEM_STORE_LOCAL_MACHINE, rootDer));
            EXPECT_EQ(Placeholder(requester.provider_, AT_SIGNATURE), nullptr) << "the placeholder is deleted";

            // The installed certificate opens its key, which holds the certificate too.
            PCCERT_CONTEXT installed = FindBySubject(L"My", CERT_SYSTEM_STORE_CURRENT_USER, row.subject + 3);
            ASSERT_NE(installed, nullptr);
            HCRYPTPROV key = 0;
            DWORD keySpec = 0;
            BOOL callerFrees = FALSE;
            ASSERT_TRUE(CryptAcquireCertificatePrivateKey(installed, 0, nullptr, &key, &keySpec, &callerFrees))
                << std::hex << GetLastError();
            EXPECT_EQ(keySpec, AT_SIGNATURE);
            HCRYPTKEY pair = 0;
            ASSERT_TRUE(CryptGetUserKey(key, AT_SIGNATURE, &pair));
            DWORD size = 0;
            ASSERT_TRUE(CryptGetKeyParam(pair, KP_CERTIFICATE, nullptr, &size, 0)) << std::hex << GetLastError();
            Bytes held(size);
            ASSERT_TRUE(CryptGetKeyParam(pair, KP_CERTIFICATE, held.data(), &size, 0));
            held.resize(size);
            EXPECT_EQ(held, issued);
            CryptDestroyKey(pair);
            if (callerFrees) CryptReleaseContext(key, 0);

            // OpenSSL takes the chain and a message signed by the new key.
            const std::string user = Pem(peer, installed, "user");
            EXPECT_TRUE(
                peer.Run("verify -CAfile " + peer.dir + "/root.pem -untrusted " + peer.dir + "/ca.pem " + user));
            const Bytes content = {'e', 'n', 'r', 'o', 'l', 'l', 'e', 'd'};
            CRYPT_SIGN_MESSAGE_PARA para{};
            para.cbSize = sizeof para;
            para.dwMsgEncodingType = kEncoding;
            para.pSigningCert = installed;
            para.HashAlgorithm.pszObjId = const_cast<char *>("1.2.643.7.1.1.2.2");
            // The message carries the intermediate, as OpenSSL's verification takes only the root from outside.
            PCCERT_CONTEXT carried[] = {
                installed, CertCreateCertificateContext(kEncoding, caDer.data(), static_cast<DWORD>(caDer.size()))};
            para.cMsgCert = 2;
            para.rgpMsgCert = carried;
            const BYTE *parts[] = {content.data()};
            DWORD lengths[] = {static_cast<DWORD>(content.size())};
            size = 0;
            ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, parts, lengths, nullptr, &size))
                << std::hex << GetLastError();
            Bytes signature(size);
            ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, parts, lengths, signature.data(), &size));
            signature.resize(size);
            const std::string signed_ = peer.Write("signed.der", signature);
            CertFreeCertificateContext(carried[1]);
            EXPECT_TRUE(peer.Run("cms -verify -inform DER -in " + signed_ + " -CAfile " + peer.dir + "/root.pem -out " +
                                 peer.dir + "/content"));
            EXPECT_EQ(peer.Read("content"), content);
            CertFreeCertificateContext(installed);
            CertFreeCertificateContext(issuedContext);
        }
        EXPECT_EQ(asked, 1) << "the root is asked about once, then found in \"Root\"";

        // The CA's own two certificates: both added, the root without a question.
        AnswerEnroll chain(RootAnswers(&asked, true));
        int count = -1;
        EXPECT_EQ(chain.installPKCS7Ex(W(Base64(der(ca["chain"]))).get(), &count), 0);
        EXPECT_EQ(count, 2);
        EXPECT_EQ(asked, 1);
        const Bytes chainDer = der(ca["chain"]);
        HCERTSTORE messageStore = nullptr;
        ASSERT_EQ(UnixEnroll::getCertificatesFromPKCS7(chainDer.data(), static_cast<unsigned int>(chainDer.size()),
                                                       &messageStore),
                  0);
        DWORD members = 0;
        for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(messageStore, c)) != nullptr;) ++members;
        EXPECT_EQ(members, 2u);
        CertCloseStore(messageStore, 0);
        // A bare certificate is no PKCS#7; installed alone it goes through a memory store.
        EXPECT_EQ(UnixEnroll::getCertificatesFromPKCS7(rootDer.data(), static_cast<unsigned int>(rootDer.size()),
                                                       &messageStore),
                  static_cast<HRESULT>(CRYPT_E_INVALID_MSG_TYPE));
        count = -1;
        EXPECT_EQ(chain.installPKCS7Ex(W(Base64(rootDer)).get(), &count), 0);
        EXPECT_EQ(count, 1);

        // Both forms of the store holder: the machine's "Root" holds the root, the user's "CA" the intermediate.
        const auto holds = [](const kvcrypt_store_handle &holder, const Bytes &wanted) {
            PCCERT_CONTEXT candidate =
                CertCreateCertificateContext(kEncoding, wanted.data(), static_cast<DWORD>(wanted.size()));
            PCCERT_CONTEXT found =
                CertFindCertificateInStore(holder.store, kEncoding, 0, CERT_FIND_EXISTING, candidate, nullptr);
            CertFreeCertificateContext(candidate);
            CertFreeCertificateContext(found);
            return found != nullptr;
        };
        kvcrypt_store_handle holder;
        ASSERT_TRUE(holder.open(L"Root", true, 0));
        EXPECT_TRUE(holder.isRoot);
        EXPECT_TRUE(holds(holder, rootDer));
        ASSERT_TRUE(holder.open(L"CA", false, 0));
        EXPECT_FALSE(holder.isRoot);
        EXPECT_TRUE(holds(holder, caDer));
        EXPECT_FALSE(holds(holder, rootDer));
    });
}

// The CA 1.5's certificate user: a token user's first request is issued and installed by the enrollment objects;
// its certificate then authenticates TLS and signs three requests of fresh keys once more (the service verifies
// both signatures, OpenSSL too). The right one of three pending requests is found by its key, issued with a serial
// whose top bit is set, and its serial is OpenSSL's; a request sent again after a denial finds its new entry. An
// error page is a denial, a redirect to it a failure.
TEST(KvEnroll, Ca15CertificateUserSignsTwiceAndIsMatchedByKey) {
    RunInFreshProcess([] {
        ASSERT_TRUE(engine_tls::Use());
        ASSERT_NO_FATAL_FAILURE(StartProvider());
        CarrierStandIn::Instance().KeepCertificates(true);
        Peer peer;
        ca_testing::CaService service;
        Json::Value personality;
        personality["name"] = "KvCA15";
        Command(service, "personality", personality);
        const std::string rootDer = ca_testing::CaService::Unbase64(service.ca()["root"].asString());
        const std::string caPem = peer.dir + "/ca.pem";
        ASSERT_TRUE(peer.Run("x509 -inform DER -in " + peer.Write("root.der", Bytes(rootDer.begin(), rootDer.end())) +
                             " -out " + caPem));
        ASSERT_TRUE(TrustRoot(rootDer));
        const std::string issuerDer = ca_testing::CaService::Unbase64(service.ca()["issuer"].asString());
        const std::string issuerPem = peer.dir + "/issuer.pem";
        ASSERT_TRUE(peer.Run("x509 -inform DER -in " +
                             peer.Write("issuer.der", Bytes(issuerDer.begin(), issuerDer.end())) + " -out " +
                             issuerPem));
        // The service's CA for OpenSSL's verification: the intermediate beside the root.
        const std::string bundle = peer.dir + "/bundle.pem";
        ASSERT_EQ(std::system(("cat " + caPem + " " + issuerPem + " > " + bundle).c_str()), 0);
        const Bstr tokenAddress = W("https://127.0.0.1:" + std::to_string(service.listenTls("127.0.0.1")));
        Json::Value tls;
        tls["name"] = "127.0.0.1";
        tls["clientCertificate"] = true;
        const Bstr userAddress =
            W("https://127.0.0.1:" + std::to_string(Command(service, "tls", tls)["port"].asUInt()));

        // The token user's enrollment, installed; the provider traces at its fullest meanwhile.
        std::unique_ptr<zt::provider::testing::TraceRecorder> recorder(
            new zt::provider::testing::TraceRecorder(KvGetDefaultCSP(), true));
        std::unique_ptr<UnixRequest> token(UnixRequest::URFactory("KvCA15"));
        KvCA15UserInfo form;
        ASSERT_EQ(token->GetUserRegisterInfo(tokenAddress.get(), &form), S_OK);
        for (KvCA15UserField &field : form.fields) {
            if (field.mandatory) field.value = "Test";
        }
        ASSERT_EQ(token->RegisterUser(tokenAddress.get(), &form), S_OK);
        ASSERT_EQ(token->SetCredential(nullptr, X509AuthUsername, X509CheckChainRequired, W(form.tokenId).get(),
                                       form.tokenPassword, 0),
                  S_OK);
        OpenEnroll first;
        Configure(first, "ca15-user", PROV_GOST_2012_256, AT_KEYEXCHANGE);
        BSTR text = nullptr;
        ASSERT_EQ(first.createPKCS10(W("CN=Ca15 certificate user").get(), nullptr, &text), 0);
        Bstr request(text);
        int disposition = 0;
        ASSERT_EQ(token->Submit(0, request.get(), nullptr, tokenAddress.get(), &disposition), S_OK);
        ASSERT_EQ(disposition, CR_DISP_ISSUED);
        ASSERT_EQ(token->GetCertificate(CR_OUT_BASE64, &text), S_OK);
        const Bstr answer(text);
        const std::string tokenPassword = form.tokenPassword->data();
        for (const std::string &line : recorder->Lines()) {
            EXPECT_EQ(line.find(tokenPassword), std::string::npos) << line;
            EXPECT_EQ(line.find(kvca15::Str2HTTP(tokenPassword)), std::string::npos) << line;
        }
        EXPECT_FALSE(recorder->Lines().empty());
        recorder.reset();
        PCCERT_CONTEXT installed = InstallAnswer(answer.get(), "Ca15 certificate user");
        ASSERT_NE(installed, nullptr);
        const std::string thumbprint = Thumbprint(installed);

        std::unique_ptr<KvCA15Request> user(static_cast<KvCA15Request *>(UnixRequest::URFactory("KvCA15")));
        EXPECT_EQ(user->SetCredential(nullptr, X509AuthCertificate, X509CheckChainRequired,
                                      W("G" + thumbprint.substr(1)).get(), nullptr, 0),
                  static_cast<HRESULT>(NTE_FAIL));
        ASSERT_EQ(
            user->SetCredential(nullptr, X509AuthCertificate, X509CheckChainRequired, W(thumbprint).get(), nullptr, 0),
            S_OK);

        // Three requests of fresh keys, each signed by the certificate, held by the CA.
        Json::Value outcomes;
        for (int i = 0; i < 3; ++i) outcomes["outcomes"].append("pending");
        // Numbers of one and two digits: the lists are searched in the order of the numbers, not of their texts.
        outcomes["nextId"] = 9;
        Command(service, "outcomes", outcomes);
        std::vector<Bstr> signedRequests;
        for (const char *container : {"ca15-a", "ca15-b", "ca15-c"}) {
            OpenEnroll enroll;
            Configure(enroll, container, PROV_GOST_2012_256, AT_SIGNATURE);
            enroll.SetSignerCertificate(installed);
            ASSERT_EQ(enroll.createRequest(2, W(std::string("CN=") + container).get(), nullptr, &text), 0);
            signedRequests.emplace_back(text);
            ASSERT_EQ(user->Submit(0, text, nullptr, userAddress.get(), &disposition), S_OK) << container;
            EXPECT_EQ(disposition, CR_DISP_UNDER_SUBMISSION);
        }
        int id = 0;
        ASSERT_EQ(user->GetRequestId(&id), S_OK);
        EXPECT_EQ(id, 11);
        const Json::Value journal = service.journal();
        int submissions = 0;
        Json::Value lastSubmission;
        for (const Json::Value &entry : journal) {
            if (entry["path"].asString() != "/User/UserSubmitCertReq.asp") continue;
            ++submissions;
            lastSubmission = entry;
            EXPECT_EQ(entry["verdict"].asString(), "accepted");
            EXPECT_EQ(entry["clientSha1"].asString(), thumbprint);
        }
        EXPECT_EQ(submissions, 3);

        // OpenSSL takes both signatures of the last submission.
        const std::string body = ca_testing::CaService::Unbase64(lastSubmission["body"].asString());
        for (const char *field : {"PKCS7=", "&PKCS7x2="}) {
            const size_t at = body.find(field) + std::strlen(field);
            const std::string encoded = body.substr(at, body.find('&', at) - at);
            std::string decoded;
            for (size_t i = 0; i < encoded.size(); ++i) {
                if (encoded[i] == '%') {
                    decoded.push_back(static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16)));
                    i += 2;
                } else {
                    decoded.push_back(encoded[i] == '+' ? ' ' : encoded[i]);
                }
            }
            const std::string der = ca_testing::CaService::Unbase64(decoded);
            const std::string file = peer.Write("signed.der", Bytes(der.begin(), der.end()));
            EXPECT_TRUE(peer.Run("cms -verify -binary -inform DER -in " + file + " -CAfile " + bundle +
                                 " -purpose any -out " + peer.dir + "/content"))
                << field;
        }

        // The middle one issued with a high serial: found by its key among the three, its serial OpenSSL's.
        Json::Value high;
        high["highSerial"] = true;
        Command(service, "outcomes", high);
        Json::Value which;
        which["id"] = 10;
        Command(service, "approve", which);
        ASSERT_EQ(user->GetRequestIdFromPKCS7(userAddress.get(), signedRequests[1].get()), S_OK);
        ASSERT_EQ(user->GetRequestId(&id), S_OK);
        EXPECT_EQ(id, 10);
        ASSERT_EQ(user->GetCertificate(CR_OUT_BASE64, &text), S_OK);
        const Bstr chain(text);
        std::unique_ptr<char[]> chainText(ConvertBSTRToString(chain.get()));
        std::unique_ptr<char[]> requestText(ConvertBSTRToString(signedRequests[1].get()));
        CERT_REQUEST_INFO *info = nullptr;
        ASSERT_EQ(user->GetPubKeyFromPKCS7(requestText.get(), &info, -2), S_OK);
        std::unique_ptr<BYTE[]> ownedInfo(reinterpret_cast<BYTE *>(info));
        std::string serial;
        ASSERT_EQ(kvca15::GetSerial(chainText.get(), info, serial), S_OK);
        const Json::Value held = Command(service, "state")["requests"]["10"];
        const std::string issuedDer = ca_testing::CaService::Unbase64(held["certificate"].asString());
        peer.Write("issued.der", Bytes(issuedDer.begin(), issuedDer.end()));
        ASSERT_TRUE(peer.Run("x509 -inform DER -in " + peer.dir + "/issued.der -noout -serial -out " + peer.dir +
                             "/serial.txt"));
        const Bytes printed = peer.Read("serial.txt");
        std::string openssl(printed.begin(), printed.end());
        openssl = openssl.substr(openssl.find('=') + 1);
        openssl.erase(openssl.find_last_not_of("\r\n") + 1);
        // The serial as the certificate stores it keeps the zero that keeps a number with its top bit set
        // positive, as the CA's list shows it; OpenSSL prints the number without it.
        EXPECT_EQ(serial, "00" + openssl);
        EXPECT_GE(std::stoi(openssl.substr(0, 2), nullptr, 16), 0x80) << openssl;
        EXPECT_EQ(held["serial"].asString(), serial);
        // The certificate's view names its number in the CA's list.
        ASSERT_EQ(user->GetCertificate(0xC3, &text), S_OK);
        const Bstr view(text);
        const std::string viewBytes(reinterpret_cast<const char *>(view.get()),
                                    SysStringLen(view.get()) * sizeof(OLECHAR));
        EXPECT_NE(viewBytes.find("ID=10"), std::string::npos);
        // Asked for by its number, the same request with the same certificate.
        ASSERT_EQ(user->RetrievePending(10, userAddress.get(), &disposition), S_OK);
        EXPECT_EQ(disposition, CR_DISP_ISSUED);
        ASSERT_EQ(user->GetCertificate(CR_OUT_BASE64, &text), S_OK);
        const Bstr again(text);
        std::unique_ptr<char[]> againText(ConvertBSTRToString(again.get()));
        EXPECT_STREQ(againText.get(), chainText.get());

        // The first request denied and sent again: the new entry is the one found, not the denied one.
        which["id"] = 9;
        Command(service, "deny", which);
        Json::Value pendingAgain;
        pendingAgain["outcomes"].append("pending");
        Command(service, "outcomes", pendingAgain);
        ASSERT_EQ(user->Submit(0, signedRequests[0].get(), nullptr, userAddress.get(), &disposition), S_OK);
        EXPECT_EQ(disposition, CR_DISP_UNDER_SUBMISSION);
        ASSERT_EQ(user->GetRequestId(&id), S_OK);
        EXPECT_EQ(id, 12);

        // The CA's error page is a denial; a redirect to it, the exchange's failure.
        Json::Value error;
        error["outcomes"].append("error");
        Command(service, "outcomes", error);
        ASSERT_EQ(user->Submit(0, signedRequests[0].get(), nullptr, userAddress.get(), &disposition), S_OK);
        EXPECT_EQ(disposition, CR_DISP_DENIED);
        Json::Value redirect;
        redirect["reply"]["status"] = 302;
        redirect["reply"]["headers"].append("Location: Error.asp");
        Command(service, "script", redirect);
        disposition = -7;
        EXPECT_NE(user->Submit(0, signedRequests[0].get(), nullptr, userAddress.get(), &disposition), S_OK);
        EXPECT_EQ(disposition, -7);
        CertFreeCertificateContext(installed);
    });
}

// The CA 2.0's certificate user: a token user's request, naming its template, is issued and installed by the
// enrollment objects; its certificate then authenticates TLS to "/2/api/" (the service sees its SHA-1 and no
// Authorization line) for a submission and its retrieval. The provider, tracing at its fullest meanwhile, writes
// neither the token password nor its Basic line.
TEST(KvEnroll, Ca20CertificateUserAuthenticatesByItsCertificate) {
    RunInFreshProcess([] {
        ASSERT_TRUE(engine_tls::Use());
        ASSERT_NO_FATAL_FAILURE(StartProvider());
        CarrierStandIn::Instance().KeepCertificates(true);
        ca_testing::CaService service;
        Json::Value personality;
        personality["name"] = "KvCA20";
        personality["base"] = "/ui";
        Command(service, "personality", personality);
        const std::string rootDer = ca_testing::CaService::Unbase64(service.ca()["root"].asString());
        ASSERT_TRUE(TrustRoot(rootDer));
        const Bstr tokenAddress = W("https://127.0.0.1:" + std::to_string(service.listenTls("127.0.0.1")) + "/ui");
        Json::Value tls;
        tls["name"] = "127.0.0.1";
        tls["clientCertificate"] = true;
        const std::string userBase =
            "https://127.0.0.1:" + std::to_string(Command(service, "tls", tls)["port"].asUInt()) + "/ui";
        // The template-name extension: BMPString "User".
        const Bstr templateOid = W("1.3.6.1.4.1.311.20.2");
        const Bstr templateName = W("HggAVQBzAGUAcg==");

        KvCA20UserFields form;
        form.fields.resize(1);
        form.fields[0].oid = "2.5.4.3";
        form.fields[0].value = "Ca20 certificate user";
        // The token user's enrollment; the provider traces at its fullest meanwhile.
        std::unique_ptr<zt::provider::testing::TraceRecorder> recorder(
            new zt::provider::testing::TraceRecorder(KvGetDefaultCSP(), true));
        std::unique_ptr<UnixRequest> token(UnixRequest::URFactory("KvCA20"));
        ASSERT_EQ(token->RegisterUser(tokenAddress.get(), &form), S_OK);
        ASSERT_NE(form.regPassword, nullptr);
        ASSERT_EQ(token->SetCredential(nullptr, X509AuthUsername, X509CheckChainRequired, W(form.token).get(),
                                       form.regPassword, 0),
                  S_OK);
        OpenEnroll first;
        Configure(first, "ca20-user", PROV_GOST_2012_256, AT_KEYEXCHANGE);
        ASSERT_EQ(first.addExtensionToRequest(0, templateOid.get(), templateName.get()), 0);
        BSTR text = nullptr;
        ASSERT_EQ(first.createRequest(1, W("CN=Ca20 certificate user").get(), nullptr, &text), 0);
        Bstr request(text);
        int disposition = 0;
        ASSERT_EQ(token->Submit(0, request.get(), nullptr, tokenAddress.get(), &disposition), S_OK)
            << service.journal();
        ASSERT_EQ(disposition, CR_DISP_ISSUED);
        ASSERT_EQ(token->GetCertificate(CR_OUT_BASE64, &text), S_OK);
        const Bstr answer(text);
        const std::string tokenPassword = form.regPassword->data();
        std::string basicLine = kvca20::makeBasicAuth(form.token, *form.regPassword);
        const std::string basic = basicLine.substr(basicLine.rfind(' ') + 1);
        for (const std::string &line : recorder->Lines()) {
            EXPECT_EQ(line.find(tokenPassword), std::string::npos) << line;
            EXPECT_EQ(line.find(basic), std::string::npos) << line;
        }
        EXPECT_FALSE(recorder->Lines().empty());
        recorder.reset();
        PCCERT_CONTEXT installed = InstallAnswer(answer.get(), "Ca20 certificate user");
        ASSERT_NE(installed, nullptr);
        const std::string thumbprint = Thumbprint(installed);
        CertFreeCertificateContext(installed);

        std::unique_ptr<UnixRequest> user(UnixRequest::URFactory("KvCA20"));
        ASSERT_EQ(
            user->SetCredential(nullptr, X509AuthCertificate, X509CheckChainRequired, W(thumbprint).get(), nullptr, 0),
            S_OK);
        const size_t before = service.journal().size();
        Json::Value statuses;
        statuses["statuses"].append("K");
        Command(service, "ca20", statuses);
        OpenEnroll second;
        Configure(second, "ca20-second", PROV_GOST_2012_256, AT_SIGNATURE);
        ASSERT_EQ(second.addExtensionToRequest(0, templateOid.get(), templateName.get()), 0);
        ASSERT_EQ(second.createRequest(1, W("CN=Ca20 second").get(), nullptr, &text), 0);
        request = Bstr(text);
        const Bstr userAddress = W(userBase);
        ASSERT_EQ(user->Submit(0, request.get(), nullptr, userAddress.get(), &disposition), S_OK);
        EXPECT_EQ(disposition, CR_DISP_ISSUED);
        disposition = -1;
        ASSERT_EQ(user->RetrievePending(0, W(userBase + "/1235").get(), &disposition), S_OK);
        EXPECT_EQ(disposition, CR_DISP_ISSUED);

        const Json::Value journal = service.journal();
        ASSERT_EQ(journal.size(), before + 6);  // the submission, then the retrieval's five exchanges
        for (Json::ArrayIndex i = static_cast<Json::ArrayIndex>(before); i < journal.size(); ++i) {
            const Json::Value &entry = journal[i];
            EXPECT_EQ(entry["path"].asString().rfind("/ui/2/api/", 0), 0u) << entry["path"];
            EXPECT_EQ(entry["verdict"].asString(), "accepted") << entry["path"];
            EXPECT_EQ(entry["clientSha1"].asString(), thumbprint);
            for (const Json::Value &line : entry["headers"])
                EXPECT_NE(line.asString().rfind("Authorization:", 0), 0u) << line;
        }
        // The same pages without a client certificate are refused.
        std::unique_ptr<UnixRequest> anonymous(UnixRequest::URFactory("KvCA20"));
        ASSERT_EQ(anonymous->SetCredential(nullptr, X509AuthAnonymous, X509CheckChainRequired, nullptr, nullptr, 0),
                  S_OK);
        EXPECT_NE(anonymous->RetrievePending(0, W(userBase + "/1235").get(), &disposition), S_OK);
    });
}

}  // namespace
