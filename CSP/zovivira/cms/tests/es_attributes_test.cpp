// The CAdES signed attributes of GOST signers: what the messages carry and what OpenSSL reads of them, the
// cases of one signer, where the signer certificate is found, the switch that turns them off, and the
// caller's structures left as they were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <support/registry.h>
#include <zovivira/capi.h>

#include "carrier_standin.h"
#include "cms_testing.h"
#include "es_attributes.h"
#include "fresh_process.h"
#include "gost_keys_testing.h"
#include "message_handles.h"
#include "provider/provider.h"
#include "signed_keys.h"

namespace zt::cms::testing {
namespace {

constexpr DWORD kEsEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kEsV1[] = "1.2.840.113549.1.9.16.2.12";
constexpr char kEsV2[] = "1.2.840.113549.1.9.16.2.47";
constexpr char kEsTime[] = "1.2.840.113549.1.9.5";
constexpr char kEsSha256[] = "2.16.840.1.101.3.4.2.1";
constexpr DWORD kEsAnyError = 0xFFFFFFFF;
constexpr DWORD kEsShortSignedSize = 40;  // a signed structure without the attribute certificates

Bytes EsBytesOf(const void *structure, size_t size) {
    const auto *bytes = static_cast<const BYTE *>(structure);
    return Bytes(bytes, bytes + size);
}

// The object IDs of an attribute array, in order.
std::vector<std::string> EsOids(DWORD count, const CRYPT_ATTRIBUTE *attributes) {
    std::vector<std::string> oids;
    for (DWORD i = 0; i < count; ++i) oids.emplace_back(attributes[i].pszObjId);
    return oids;
}

// The authenticated attributes of a signer of a decoded message.
struct EsSignerAttributes {
    Bytes block;
    const CRYPT_ATTRIBUTES *get() const { return reinterpret_cast<const CRYPT_ATTRIBUTES *>(block.data()); }
    const CRYPT_ATTRIBUTE *find(const char *oid) const {
        return CertFindAttribute(oid, get()->cAttr, const_cast<CRYPT_ATTRIBUTE *>(get()->rgAttr));
    }
};

EsSignerAttributes EsAttributesOf(HCRYPTMSG message, DWORD signer) {
    return {Param(message, CMSG_SIGNER_AUTH_ATTR_PARAM, signer)};
}

// OpenSSL's digest of the bytes with the GOST engine.
Bytes EsPeerDigest(const Peer &peer, const char *digest, const Bytes &bytes) {
    WriteFile(peer / "digested", bytes);
    if (!peer.Run(std::string("dgst -") + digest + " -binary -out " + (peer / "digest") + " " + (peer / "digested")))
        return {};
    return ReadFile(peer / "digest");
}

// A CA of OpenSSL's GOST engine (a GOST R 34.10-2012 256-bit key), and the certificates it issues for the
// public keys of our containers.
struct EsPeerCa {
    explicit EsPeerCa(const Peer &peer) : peer(peer) {
        EXPECT_TRUE(peer.Run("genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out " + (peer / "ca.key")) &&
                    peer.Run("req -new -x509 -days 30 -subj /CN=EsCA -addext basicConstraints=critical,CA:TRUE -key " +
                             (peer / "ca.key") + " -out " + (peer / "ca.pem")) &&
                    peer.Run("x509 -in " + (peer / "ca.pem") + " -outform DER -out " + (peer / "ca.der")));
        der = ReadFile(peer / "ca.der");
    }
    Bytes issue(const TestSigner &signer, const std::string &name, const char *serial) const {
        const std::string self = peer / (name + ".self"), pub = peer / (name + ".pub"), out = peer / (name + ".der");
        WriteFile(self, signer.certificate);
        if (!peer.Run("x509 -inform DER -in " + self + " -noout -pubkey -out " + pub) ||
            !peer.Run("x509 -new -force_pubkey " + pub + " -subj /CN=" + name + " -CA " + (peer / "ca.pem") +
                      " -CAkey " + (peer / "ca.key") + " -days 30 -set_serial " + serial + " -outform DER -out " + out))
            return {};
        return ReadFile(out);
    }
    const Peer &peer;
    Bytes der;
};

TEST(EsAttributes, GostSignersCarryTheSigningCertificateAndTimeThatOpensslAccepts) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        const Bytes content(5000, 0x5A);
        struct Case {
            KeyKind kind;
            const char *askedHash;  // null: the key's own hash
            const char *peerDigest;
        } const cases[] = {{KeyKind::Gost256, nullptr, "md_gost12_256"},
                           {KeyKind::Gost512, nullptr, "md_gost12_512"},
                           // repaired to the key's GOST hash before the attributes are added
                           {KeyKind::Gost256, kEsSha256, "md_gost12_256"}};
        Peer peer;
        const EsPeerCa ca(peer);
        ASSERT_FALSE(ca.der.empty());
        TestSigner signers[] = {MakeSigner(KeyKind::Gost256), MakeSigner(KeyKind::Gost512)};
        const Bytes issued[] = {ca.issue(signers[0], "es256", "0x7A01"), ca.issue(signers[1], "es512", "0x7A0200")};
        for (const Case &item : cases) {
            const size_t which = item.kind == KeyKind::Gost256 ? 0 : 1;
            const TestSigner &signer = signers[which];
            const Bytes &certificate = issued[which];
            ASSERT_FALSE(certificate.empty());
            SCOPED_TRACE(std::string(signer.keyOid) + (item.askedHash ? " asked SHA-256" : ""));
            PCCERT_CONTEXT context =
                CertCreateCertificateContext(kEsEncoding, certificate.data(), static_cast<DWORD>(certificate.size()));
            ASSERT_NE(context, nullptr);
            CMSG_SIGNER_ENCODE_INFO signerInfo = SignerInfoFor(signer);
            signerInfo.pCertInfo = context->pCertInfo;
            if (item.askedHash) signerInfo.HashAlgorithm.pszObjId = const_cast<char *>(item.askedHash);
            CERT_BLOB cert = BlobOf(certificate);
            CMSG_SIGNED_ENCODE_INFO info = EncodeInfo(&signerInfo, 1, &cert, 1);
            const Bytes signerBefore = EsBytesOf(&signerInfo, sizeof signerInfo);
            const Bytes infoBefore = EsBytesOf(&info, sizeof info);

            const Bytes encoded = SignWhole(info, content);
            const DWORD estimate =
                CryptMsgCalculateEncodedLength(kEsEncoding, 0, CMSG_SIGNED, &info, nullptr, content.size());
            EXPECT_GE(estimate, encoded.size());
            EXPECT_EQ(EsBytesOf(&signerInfo, sizeof signerInfo), signerBefore);
            EXPECT_EQ(EsBytesOf(&info, sizeof info), infoBefore);

            Bytes recovered;
            EXPECT_TRUE(OpensslVerifies(encoded, {ca.der}, &recovered));
            EXPECT_EQ(recovered, content);

            DWORD error = 0;
            Message decoded(DecodeWhole(0, encoded, error));
            ASSERT_EQ(error, 0u);
            const EsSignerAttributes attributes = EsAttributesOf(decoded.get(), 0);
            EXPECT_NE(attributes.find(kEsTime), nullptr);
            const CRYPT_ATTRIBUTE *v2 = attributes.find(kEsV2);
            ASSERT_TRUE(v2 != nullptr && v2->cValue == 1);
            DWORD size = 0;
            ASSERT_TRUE(CryptDecodeObject(kEsEncoding, "{42AB327A-BE56-4899-9B81-1BF2F3C5E154}", v2->rgValue[0].pbData,
                                          v2->rgValue[0].cbData, 0, nullptr, &size));
            Bytes block(size);
            ASSERT_TRUE(CryptDecodeObject(kEsEncoding, "{42AB327A-BE56-4899-9B81-1BF2F3C5E154}", v2->rgValue[0].pbData,
                                          v2->rgValue[0].cbData, 0, block.data(), &size));
            const auto &decodedV2 = *reinterpret_cast<const KvCMSG_SIGNING_CERTIFICATEV2 *>(block.data());
            ASSERT_EQ(decodedV2.cCert, 1u);
            const KvCMSG_SIGNING_CERT_IDV2 &id = decodedV2.rgCert[0];
            EXPECT_STREQ(id.HashAlgorithm.pszObjId, signer.hashOid);
            EXPECT_EQ(EsBytesOf(id.CertHash.pbData, id.CertHash.cbData),
                      EsPeerDigest(peer, item.peerDigest, certificate));
            const CERT_INFO &certInfo = *context->pCertInfo;
            EXPECT_EQ(EsBytesOf(id.IssuerSerial.Issuer.pbData, id.IssuerSerial.Issuer.cbData),
                      EsBytesOf(certInfo.Issuer.pbData, certInfo.Issuer.cbData));
            EXPECT_EQ(EsBytesOf(id.IssuerSerial.SerialNumber.pbData, id.IssuerSerial.SerialNumber.cbData),
                      EsBytesOf(certInfo.SerialNumber.pbData, certInfo.SerialNumber.cbData));
            CertFreeCertificateContext(context);
        }
        // A signed message ended by a final update of no bytes and no buffer carries its content.
        CMSG_SIGNER_ENCODE_INFO plain = SignerInfoFor(signers[0]);
        CMSG_SIGNED_ENCODE_INFO info = EncodeInfo(&plain, 1);
        Message ended(CryptMsgOpenToEncode(kEsEncoding, 0, CMSG_SIGNED, &info, nullptr, nullptr));
        ASSERT_TRUE(ended);
        ASSERT_TRUE(CryptMsgUpdate(ended.get(), content.data(), static_cast<DWORD>(content.size()), FALSE));
        ASSERT_TRUE(CryptMsgUpdate(ended.get(), nullptr, 0, TRUE));
        DWORD error = 0;
        Message decoded(DecodeWhole(0, Param(ended.get(), CMSG_CONTENT_PARAM), error));
        ASSERT_EQ(error, 0u);
        EXPECT_EQ(Param(decoded.get(), CMSG_CONTENT_PARAM), content);
        // The open fails with the attribute step's code, and leaves no context, when strict attributes cannot
        // be added or the flags conflict.
        const size_t live = LiveMessages();
        for (const auto &[flags, code] : {std::pair<DWORD, DWORD>{KVCMSG_CADES_STRICT | KVCMSG_CADES_NO_CERT_SEARCH,
                                                                  static_cast<DWORD>(CRYPT_E_SIGNER_NOT_FOUND)},
                                          {KVCMSG_CADES_STRICT | KVCMSG_CADES_OFF, ERROR_INVALID_PARAMETER}}) {
            EXPECT_EQ(FailureOf([&, flags = flags] {
                          return CryptMsgOpenToEncode(kEsEncoding, flags, CMSG_SIGNED, &info, nullptr, nullptr) !=
                                 nullptr;
                      }),
                      code);
            EXPECT_EQ(CryptMsgCalculateEncodedLength(kEsEncoding, flags, CMSG_SIGNED, &info, nullptr, 10), 0u);
        }
        EXPECT_EQ(LiveMessages(), live);
        for (TestSigner &signer : signers) ReleaseSigner(signer);
    });
}

// The module's trace lines while the object lives.
class EsTraceCapture {
public:
    EsTraceCapture() {
        lines().clear();
        TSupportDbContext_ *context = KvCmsAttrTraceContext();
        saved_ = *context;
        context->configured = 1;
        context->level = DB_ERROR << 12;
        context->format = SUPPORT_DB_FMT_FUNCTION | SUPPORT_DB_FMT_MESSAGE;
        context->c_emitter = [](void *, const char *text) { lines().push_back(text); };
    }
    ~EsTraceCapture() { *KvCmsAttrTraceContext() = saved_; }
    static std::vector<std::string> &lines() {
        static std::vector<std::string> captured;
        return captured;
    }
    static bool Has(const std::string &part) {
        for (const std::string &line : lines())
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

private:
    TSupportDbContext_ saved_;
};

// Attributes a caller already gave.
struct EsCallerAttributes {
    BYTE time[15] = {0x17, 0x0D, '2', '5', '0', '1', '0', '2', '0', '3', '0', '4', '0', '5', 'Z'};
    BYTE v1[2] = {0x30, 0x00};
    CRYPT_ATTR_BLOB timeValue{sizeof time, time};
    CRYPT_ATTR_BLOB v1Value{sizeof v1, v1};
    CRYPT_ATTRIBUTE timeAttribute{const_cast<char *>(kEsTime), 1, &timeValue};
    CRYPT_ATTRIBUTE v1Attribute{const_cast<char *>(kEsV1), 1, &v1Value};
};

TEST(EsAttributes, OneSignerFollowsItsHashFlagsAttributesAndIdentifier) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        TestSigner signer = MakeSigner(KeyKind::Gost256);
        ASSERT_NE(signer.context, nullptr);
        EsCallerAttributes caller;
        BYTE keyId[] = {1, 2, 3, 4};
        enum class Given { Certificate, IssuerSerial, KeyId };
        struct Case {
            const char *name;
            const char *hash;
            DWORD flags;
            CRYPT_ATTRIBUTE *existing;  // one attribute the caller gave, or null
            Given given;
            BOOL result;
            DWORD lastError;  // kEsAnyError: not looked at
            std::vector<std::string> oids;
            const char *trace = nullptr;
        } const cases[] = {
            {"SHA-256 signer", kEsSha256, 0, nullptr, Given::Certificate, TRUE, 0xFFFF, {}},
            {"strict and off",
             signer.hashOid,
             0x300,
             nullptr,
             Given::Certificate,
             FALSE,
             ERROR_INVALID_PARAMETER,
             {},
             "AddESAttributes!strict and disable flags conflict"},
            {"off", signer.hashOid, 0x200, nullptr, Given::Certificate, TRUE, 0xFFFF, {}},
            {"v1 present", signer.hashOid, 0, &caller.v1Attribute, Given::Certificate, TRUE, 0xFFFF, {kEsV1}},
            {"key id", signer.hashOid, 0, nullptr, Given::KeyId, TRUE, 0, {}},
            {"key id, strict",
             signer.hashOid,
             0x100,
             nullptr,
             Given::KeyId,
             FALSE,
             CRYPT_E_SIGNER_NOT_FOUND,
             {},
             "AddESAttributes!failure due to enabled KVCMSG_CADES_STRICT flag"},
            {"time present",
             signer.hashOid,
             0,
             &caller.timeAttribute,
             Given::Certificate,
             TRUE,
             kEsAnyError,
             {kEsTime, kEsV2}},
            {"given certificate",
             signer.hashOid,
             0x100,
             nullptr,
             Given::Certificate,
             TRUE,
             kEsAnyError,
             {kEsV2, kEsTime}},
        };
        for (const Case &item : cases) {
            SCOPED_TRACE(item.name);
            CMSG_SIGNER_ENCODE_INFO info = SignerInfoFor(signer, item.existing ? 1 : 0, item.existing);
            info.HashAlgorithm.pszObjId = const_cast<char *>(item.hash);
            if (item.given == Given::KeyId) {
                info.pCertInfo = nullptr;
                info.SignerId.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
                info.SignerId.KeyId = {sizeof keyId, keyId};
            }
            const Bytes callerArray = item.existing ? EsBytesOf(item.existing, sizeof *item.existing) : Bytes{};
            EsTraceCapture capture;
            ScopedMemoryChain chain;
            PCRYPT_ATTRIBUTE attributes = info.rgAuthAttr;
            DWORD count = info.cAuthAttr;
            SetLastError(0xFFFF);
            const BOOL result =
                TryAddESAttributes(&attributes, &count, &info.HashAlgorithm, nullptr, nullptr, item.flags, &info,
                                   item.given == Given::Certificate ? signer.context : nullptr, nullptr, chain.get());
            EXPECT_EQ(result, item.result);
            if (item.lastError != kEsAnyError) {
                EXPECT_EQ(GetLastError(), item.lastError);
            }
            EXPECT_EQ(EsOids(count, attributes), item.oids);
            if (item.trace) {
                EXPECT_TRUE(EsTraceCapture::Has(item.trace));
            }
            if (item.existing) {
                EXPECT_EQ(EsBytesOf(item.existing, sizeof *item.existing), callerArray);
                EXPECT_EQ(info.rgAuthAttr, item.existing);
            }
        }
        ReleaseSigner(signer);
    });
}

// Whether the search found the signer's certificate; *v2 takes the encoded signing-certificate-v2 value.
bool EsAddsFromSources(const CMSG_SIGNED_ENCODE_INFO *signedInfo, HCRYPTMSG message, DWORD flags,
                       const CMSG_SIGNER_ENCODE_INFO &signer, Bytes *v2 = nullptr) {
    ScopedMemoryChain chain;
    PCRYPT_ATTRIBUTE attributes = nullptr;
    DWORD count = 0;
    EXPECT_TRUE(AddESAttributes(&attributes, &count, &signer.HashAlgorithm, signedInfo, message, flags, &signer,
                                nullptr, nullptr, chain.get()));
    const CRYPT_ATTRIBUTE *found = CertFindAttribute(kEsV2, count, attributes);
    if (v2 != nullptr && found != nullptr && found->cValue == 1)
        *v2 = EsBytesOf(found->rgValue[0].pbData, found->rgValue[0].cbData);
    return count == 2;
}

TEST(EsAttributes, TheSignerCertificateIsFoundInEachSourceInItsTurn) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        TestSigner signer = MakeSigner(KeyKind::Gost256);
        TestSigner other = MakeSigner(KeyKind::Gost512);
        ASSERT_TRUE(signer.context && other.context);
        CMSG_SIGNER_ENCODE_INFO info = SignerInfoFor(signer);
        CERT_BLOB cert = BlobOf(signer.certificate);
        const CMSG_SIGNED_ENCODE_INFO withCert = EncodeInfo(nullptr, 0, &cert, 1);
        const CMSG_SIGNED_ENCODE_INFO without = EncodeInfo(nullptr, 0);

        Bytes fromEncodeInfo;
        EXPECT_TRUE(EsAddsFromSources(&withCert, nullptr, KVCMSG_CADES_NO_CERT_SEARCH, info, &fromEncodeInfo))
            << "encode information";
        // A decoded message that carries the certificate.
        CMSG_SIGNER_ENCODE_INFO plain = SignerInfoFor(signer);
        CMSG_SIGNED_ENCODE_INFO carrying = EncodeInfo(&plain, 1, &cert, 1);
        DWORD error = 0;
        Message decoded(DecodeWhole(0, SignWhole(carrying, Bytes(10, 1), KVCMSG_CADES_OFF), error));
        ASSERT_EQ(error, 0u);
        EXPECT_TRUE(EsAddsFromSources(&without, decoded.get(), KVCMSG_CADES_NO_CERT_SEARCH, info)) << "message";
        EXPECT_FALSE(EsAddsFromSources(&without, nullptr, 0, info)) << "nowhere yet";

        // The signer's own container holds its key's certificate: a signer naming another serial of that key
        // passes it over; the signer it names gets the same attribute as from the encode information, unless
        // the search stops first.
        zt::provider::testing::CarrierStandIn::Instance().SetCertificate("signed-256", AT_SIGNATURE,
                                                                          signer.certificate);
        CERT_INFO renamed = *signer.context->pCertInfo;
        BYTE renamedSerial[] = {0x7E};
        renamed.SerialNumber = {sizeof renamedSerial, renamedSerial};
        CMSG_SIGNER_ENCODE_INFO renamedInfo = info;
        renamedInfo.pCertInfo = &renamed;
        {
            EsTraceCapture capture;
            EXPECT_FALSE(EsAddsFromSources(&without, nullptr, 0, renamedInfo)) << "another serial";
            EXPECT_TRUE(EsTraceCapture::Has("certificate in container doesn't match cert id"));
        }
        Bytes fromContainer;
        EXPECT_TRUE(EsAddsFromSources(&without, nullptr, 0, info, &fromContainer)) << "container";
        EXPECT_FALSE(fromContainer.empty());
        EXPECT_EQ(fromContainer, fromEncodeInfo);
        EXPECT_FALSE(EsAddsFromSources(&without, nullptr, KVCMSG_CADES_NO_CERT_SEARCH, info));

        // The other key's certificate only in the current user's "My" store.
        HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"My");
        ASSERT_NE(my, nullptr) << std::hex << GetLastError();
        ASSERT_TRUE(CertAddEncodedCertificateToStore(my, kEsEncoding, other.certificate.data(),
                                                     static_cast<DWORD>(other.certificate.size()),
                                                     CERT_STORE_ADD_ALWAYS, nullptr));
        CertCloseStore(my, 0);
        CMSG_SIGNER_ENCODE_INFO otherInfo = SignerInfoFor(other);
        EXPECT_TRUE(EsAddsFromSources(&without, nullptr, 0, otherInfo)) << "My";
        EXPECT_FALSE(EsAddsFromSources(&without, nullptr, KVCMSG_CADES_NO_CERT_SEARCH, otherInfo));

        // A third certificate only in the machine's "My" store; the attributes follow the signer's GOST hash
        // whatever its key.
        TestSigner third = MakeSigner(KeyKind::Rsa2048);
        ASSERT_NE(third.context, nullptr);
        HCERTSTORE machine = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"My");
        ASSERT_NE(machine, nullptr) << std::hex << GetLastError();
        ASSERT_TRUE(CertAddEncodedCertificateToStore(machine, kEsEncoding, third.certificate.data(),
                                                     static_cast<DWORD>(third.certificate.size()),
                                                     CERT_STORE_ADD_ALWAYS, nullptr));
        CertCloseStore(machine, 0);
        CMSG_SIGNER_ENCODE_INFO thirdInfo = SignerInfoFor(third);
        thirdInfo.HashAlgorithm.pszObjId = const_cast<char *>(signer.hashOid);
        EXPECT_TRUE(EsAddsFromSources(&without, nullptr, 0, thirdInfo)) << "the machine's My";
        ReleaseSigner(third);
        ReleaseSigner(other);
        ReleaseSigner(signer);
    });
}

TEST(EsAttributes, AnAddedSignerGetsThemWhileTheCallersSignerStaysAsItWas) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        TestSigner signer = MakeSigner(KeyKind::Gost256);
        ASSERT_NE(signer.context, nullptr);
        CMSG_SIGNER_ENCODE_INFO plain = SignerInfoFor(signer);
        CERT_BLOB cert = BlobOf(signer.certificate);
        CMSG_SIGNED_ENCODE_INFO carrying = EncodeInfo(&plain, 1, &cert, 1);
        DWORD error = 0;
        Message decoded(DecodeWhole(0, SignWhole(carrying, Bytes(10, 1), KVCMSG_CADES_OFF), error));
        ASSERT_EQ(error, 0u);
        EsCallerAttributes caller;
        CMSG_SIGNER_ENCODE_INFO added = SignerInfoFor(signer, 1, &caller.timeAttribute);
        const Bytes before = EsBytesOf(&added, sizeof added);
        ASSERT_TRUE(CryptMsgControl(decoded.get(), 0, CMSG_CTRL_ADD_SIGNER, &added)) << std::hex << GetLastError();
        EXPECT_EQ(EsBytesOf(&added, sizeof added), before);
        const EsSignerAttributes attributes = EsAttributesOf(decoded.get(), 1);
        EXPECT_NE(attributes.find(kEsV2), nullptr);
        const CRYPT_ATTRIBUTE *time = attributes.find(kEsTime);
        ASSERT_NE(time, nullptr);
        EXPECT_EQ(EsBytesOf(time->rgValue[0].pbData, time->rgValue[0].cbData),
                  EsBytesOf(caller.time, sizeof caller.time))
            << "the caller's time is kept";
        // Strict and off together are refused before the context sees the signer.
        DWORD count = 0, size = sizeof count;
        EXPECT_EQ(FailureOf([&] { return CryptMsgControl(decoded.get(), 0x300, CMSG_CTRL_ADD_SIGNER, &added); }),
                  ERROR_INVALID_PARAMETER);
        ASSERT_TRUE(CryptMsgGetParam(decoded.get(), CMSG_SIGNER_COUNT_PARAM, 0, &count, &size));
        EXPECT_EQ(count, 2u);
        // A signer asked to hash with SHA-256 hashes with its key's GOST hash, in the copy only.
        CMSG_SIGNER_ENCODE_INFO asked = SignerInfoFor(signer);
        asked.HashAlgorithm.pszObjId = const_cast<char *>(kEsSha256);
        ASSERT_TRUE(CryptMsgControl(decoded.get(), 0, CMSG_CTRL_ADD_SIGNER, &asked)) << std::hex << GetLastError();
        EXPECT_STREQ(asked.HashAlgorithm.pszObjId, kEsSha256);
        const Bytes description = Param(decoded.get(), CMSG_SIGNER_INFO_PARAM, 2);
        ASSERT_FALSE(description.empty());
        EXPECT_STREQ(reinterpret_cast<const CMSG_SIGNER_INFO *>(description.data())->HashAlgorithm.pszObjId,
                     signer.hashOid);
        EXPECT_NE(EsAttributesOf(decoded.get(), 2).find(kEsV2), nullptr);
        ReleaseSigner(signer);
    });
}

TEST(EsAttributes, WithoutTheRepairAGostSignerKeepsTheForeignHashItCannotSignWith) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_EQ(support_registry_put_long("\\config\\Zovivira\\repair_bad_algs", 0), 0u);
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        TestSigner signer = MakeSigner(KeyKind::Gost256);
        ASSERT_NE(signer.context, nullptr);
        CMSG_SIGNER_ENCODE_INFO info = SignerInfoFor(signer);
        info.HashAlgorithm.pszObjId = const_cast<char *>(kEsSha256);
        CMSG_SIGNED_ENCODE_INFO signedInfo = EncodeInfo(&info, 1);
        // The signer keeps SHA-256, which its GOST key cannot sign with.
        Message message(CryptMsgOpenToEncode(kEsEncoding, 0, CMSG_SIGNED, &signedInfo, nullptr, nullptr));
        ASSERT_TRUE(message) << std::hex << GetLastError();
        const BYTE byte = 1;
        ASSERT_TRUE(CryptMsgUpdate(message.get(), &byte, 1, TRUE));
        EXPECT_EQ(ParamFailure(message.get(), CMSG_CONTENT_PARAM, false), static_cast<DWORD>(NTE_BAD_ALGID));
        ReleaseSigner(signer);
    });
}

// "\config\Parameters\AddEsAttribute" read in a process of its own: absent, 0 and 1.
TEST(EsAttributes, TheSwitchTurnsThemOffOnlyAtZero) {
    for (long setting : {-1L, 0L, 1L}) {
        zt::provider::testing::RunInFreshProcess([setting] {
            if (setting >= 0) {
                ASSERT_EQ(support_registry_put_long("\\config\\Parameters\\AddEsAttribute", setting), 0u);
            }
            ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
            TestSigner signer = MakeSigner(KeyKind::Gost256);
            ASSERT_NE(signer.context, nullptr);
            CMSG_SIGNER_ENCODE_INFO info = SignerInfoFor(signer);
            ScopedMemoryChain chain;
            PCRYPT_ATTRIBUTE attributes = nullptr;
            DWORD count = 0;
            EXPECT_TRUE(TryAddESAttributes(&attributes, &count, &info.HashAlgorithm, nullptr, nullptr, 0, &info,
                                           signer.context, nullptr, chain.get()));
            EXPECT_EQ(count, setting == 0 ? 0u : 2u) << "setting " << setting;
            ReleaseSigner(signer);
        });
    }
}

TEST(EsAttributes, OpensslCadesMessagesSplitInsideTheirTypeVerifyThroughTheControl) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        const Bytes file = ReadFile(std::string(ZT_TEST_VECTORS) + "/cms/signed-cades-gost.der");
        ASSERT_GT(file.size(), 20u);
        const size_t oid = 4;  // 30 82 xx xx, then 06 09 2A 86 48 86 F7 0D 01 07 02
        ASSERT_EQ(file[oid], 0x06);
        Message message(CryptMsgOpenToDecode(kEsEncoding, 0, 0, 0, nullptr, nullptr));
        ASSERT_TRUE(CryptMsgUpdate(message.get(), file.data(), oid + 5, FALSE)) << std::hex << GetLastError();
        ASSERT_TRUE(CryptMsgUpdate(message.get(), file.data() + oid + 5, 4, FALSE)) << std::hex << GetLastError();
        ASSERT_TRUE(
            CryptMsgUpdate(message.get(), file.data() + oid + 9, static_cast<DWORD>(file.size() - oid - 9), TRUE))
            << std::hex << GetLastError();
        EXPECT_NE(EsAttributesOf(message.get(), 0).find(kEsV2), nullptr);
        const Bytes der = Param(message.get(), CMSG_CERT_PARAM, 0);
        PCCERT_CONTEXT certificate =
            CertCreateCertificateContext(kEsEncoding, der.data(), static_cast<DWORD>(der.size()));
        ASSERT_NE(certificate, nullptr);
        EXPECT_TRUE(CryptMsgControl(message.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, certificate->pCertInfo))
            << std::hex << GetLastError();
        CertFreeCertificateContext(certificate);
    });
}

TEST(EsAttributes, CopiesTakeEachStructureByItsOwnSize) {
    ScopedMemoryChain chain;
    CMSG_HASHED_ENCODE_INFO hashed{};
    hashed.cbSize = sizeof hashed;
    hashed.HashAlgorithm.pszObjId = const_cast<char *>(kEsSha256);
    const auto *hashedCopy =
        static_cast<const CMSG_HASHED_ENCODE_INFO *>(CopyEncodeInfo(&hashed, CMSG_HASHED, chain.get()));
    ASSERT_NE(hashedCopy, nullptr);
    EXPECT_EQ(EsBytesOf(hashedCopy, sizeof hashed), EsBytesOf(&hashed, sizeof hashed));

    // An enveloped structure without the CMS fields is widened, the rest zero.
    Bytes enveloped(sizeof(CMSG_ENVELOPED_ENCODE_INFO), 0xEE);
    reinterpret_cast<CMSG_ENVELOPED_ENCODE_INFO *>(enveloped.data())->cbSize = 56;
    const auto *envelopedCopy =
        static_cast<const CMSG_ENVELOPED_ENCODE_INFO *>(CopyEncodeInfo(enveloped.data(), CMSG_ENVELOPED, chain.get()));
    ASSERT_NE(envelopedCopy, nullptr);
    EXPECT_EQ(envelopedCopy->cbSize, 136u);
    const Bytes widened = EsBytesOf(envelopedCopy, 136);
    EXPECT_EQ(Bytes(widened.begin() + 4, widened.begin() + 56), Bytes(enveloped.begin() + 4, enveloped.begin() + 56));
    EXPECT_EQ(Bytes(widened.begin() + 56, widened.end()), Bytes(80, 0));

    // Signers laid end to end, the first without the CMS fields; the copies follow the same layout.
    constexpr DWORD kShort = 96;
    alignas(8) BYTE signers[kShort + sizeof(CMSG_SIGNER_ENCODE_INFO)] = {};
    auto *first = reinterpret_cast<CMSG_SIGNER_ENCODE_INFO *>(signers);
    auto *second = reinterpret_cast<CMSG_SIGNER_ENCODE_INFO *>(signers + kShort);
    first->cbSize = kShort;
    first->HashAlgorithm.pszObjId = const_cast<char *>(kEsSha256);
    second->cbSize = sizeof *second;
    second->dwKeySpec = AT_SIGNATURE;
    CMSG_SIGNED_ENCODE_INFO info = EncodeInfo(first, 2);
    info.cbSize = kEsShortSignedSize;
    const Bytes before = EsBytesOf(signers, sizeof signers);
    auto *copy = static_cast<CMSG_SIGNED_ENCODE_INFO *>(CopyEncodeInfo(&info, CMSG_SIGNED, chain.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->cSigners, 2u);
    ASSERT_NE(copy->rgSigners, first);
    EXPECT_EQ(EsBytesOf(copy->rgSigners, sizeof signers), before);
    EXPECT_EQ(reinterpret_cast<BYTE *>(copy->rgSigners), reinterpret_cast<BYTE *>(copy) + 64);
    EXPECT_EQ(CopyEncodeInfo(&info, CMSG_DATA, chain.get()), nullptr);

    // A signer copy has room for the whole structure whatever its size says.
    CMSG_SIGNER_ENCODE_INFO *signerCopy = CopySignerEncodeInfo(first, chain.get());
    ASSERT_NE(signerCopy, nullptr);
    EXPECT_EQ(EsBytesOf(signerCopy, kShort), EsBytesOf(first, kShort));
    EXPECT_EQ(signerCopy->SignerId.dwIdChoice, 0u);
}

}  // namespace
}  // namespace zt::cms::testing
