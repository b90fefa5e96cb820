// Signed messages against OpenSSL: what the four key kinds sign verifies with `openssl cms -verify`, in
// every shape the encoder makes, and the hash, signature and signer parameters agree with the message.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zovivira/capi.h>

#include "fresh_process.h"
#include "gost_engine.h"
#include "provider/provider.h"
#include "signed_keys.h"

namespace zt::cms::testing::signed_openssl_test {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

Bytes Content(size_t size) {
    Bytes content(size);
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<BYTE>(i * 29 + 5);
    return content;
}

// The digest that libcrypto computes of bytes, by the signer's hash.
Bytes PeerDigestOf(const TestSigner &signer, const Bytes &bytes) {
    if (signer.kind == KeyKind::Rsa2048 || signer.kind == KeyKind::EcP256) {
        Bytes out(SHA256_DIGEST_LENGTH);
        SHA256(bytes.data(), bytes.size(), out.data());
        return out;
    }
    zt::gost::testing::PeerDigest digest(signer.kind == KeyKind::Gost256 ? "md_gost12_256" : "md_gost12_512");
    digest.Update(bytes.data(), bytes.size());
    return digest.Value();
}

// The parts of a SignerInfo: its signed attributes (tag [0]) and its signature (the OCTET STRING after the
// signature algorithm).
struct SignerParts {
    Bytes signedAttrs, signature;
};

SignerParts PartsOf(const Bytes &signerInfo) {
    SignerParts parts;
    const auto children = Children(signerInfo);
    for (size_t i = 0; i < children.size(); ++i) {
        if (children[i][0] == 0xA0) parts.signedAttrs = children[i];
        if (children[i][0] == 0x04) {
            const size_t header = (children[i][1] & 0x80) ? 2 + (children[i][1] & 0x7F) : 2;
            parts.signature.assign(children[i].begin() + static_cast<long>(header), children[i].end());
        }
    }
    return parts;
}

ALG_ID HashAlgId(const TestSigner &signer) {
    switch (signer.kind) {
    case KeyKind::Gost256:
        return CALG_GR3411_2012_256;
    case KeyKind::Gost512:
        return CALG_GR3411_2012_512;
    default:
        return CALG_SHA_256;
    }
}

// The provider's signature of a hash value is the stored signature reversed: equal for deterministic RSA,
// verified for GOST and ECDSA.
void ExpectStoredReversal(const TestSigner &signer, const Bytes &hashValue, const Bytes &stored) {
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(signer.provider, HashAlgId(signer), 0, 0, &hash)) << std::hex << GetLastError();
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, hashValue.data(), 0)) << std::hex << GetLastError();
    const Bytes reversed(stored.rbegin(), stored.rend());
    if (signer.kind == KeyKind::Rsa2048) {
        DWORD size = 0;
        ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &size));
        Bytes fresh(size);
        ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, fresh.data(), &size));
        fresh.resize(size);
        EXPECT_EQ(fresh, reversed);
    } else {
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptImportPublicKeyInfo(signer.provider, kEncoding,
                                             &signer.context->pCertInfo->SubjectPublicKeyInfo, &key))
            << std::hex << GetLastError();
        EXPECT_TRUE(CryptVerifySignatureA(hash, reversed.data(), static_cast<DWORD>(reversed.size()), key, nullptr, 0))
            << std::hex << GetLastError();
        CryptDestroyKey(key);
    }
    CryptDestroyHash(hash);
}

// A signingTime attribute, as a caller puts one in rgAuthAttr.
struct CallerAttributes {
    BYTE time[15] = {0x17, 0x0D, '2', '5', '0', '1', '0', '2', '0', '3', '0', '4', '0', '5', 'Z'};
    CRYPT_ATTR_BLOB value{sizeof time, time};
    CRYPT_ATTRIBUTE attribute{const_cast<char *>("1.2.840.113549.1.9.5"), 1, &value};
};

TEST(SignedOpenssl, EachKeyKindSignsWhatOpensslVerifiesAndTheParametersMatchTheMessage) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        const Bytes content = Content(3000);
        for (KeyKind kind : {KeyKind::Gost256, KeyKind::Gost512, KeyKind::Rsa2048, KeyKind::EcP256}) {
            TestSigner signer = MakeSigner(kind);
            ASSERT_FALSE(signer.certificate.empty());
            SCOPED_TRACE(signer.keyOid);
            CallerAttributes caller;
            for (bool attributes : {false, true}) {
                for (bool detached : {false, true}) {
                    SCOPED_TRACE(std::string(attributes ? "attributes" : "none") + (detached ? " detached" : ""));
                    CMSG_SIGNER_ENCODE_INFO signerInfo =
                        SignerInfoFor(signer, attributes ? 1 : 0, attributes ? &caller.attribute : nullptr);
                    CERT_BLOB cert = BlobOf(signer.certificate);
                    CMSG_SIGNED_ENCODE_INFO info = EncodeInfo(&signerInfo, 1, &cert, 1);
                    // GOST signers get the CAdES attributes unless they are turned off.
                    const DWORD flags = (detached ? CMSG_DETACHED_FLAG : 0) | (attributes ? 0 : KVCMSG_CADES_OFF);
                    Message message(CryptMsgOpenToEncode(kEncoding, flags, CMSG_SIGNED, &info, nullptr, nullptr));
                    ASSERT_TRUE(message) << std::hex << GetLastError();
                    ASSERT_TRUE(
                        CryptMsgUpdate(message.get(), content.data(), static_cast<DWORD>(content.size()), TRUE));
                    const Bytes encoded = Param(message.get(), CMSG_CONTENT_PARAM);
                    Bytes recovered;
                    EXPECT_TRUE(
                        OpensslVerifies(encoded, {signer.certificate}, &recovered, detached ? &content : nullptr));
                    EXPECT_EQ(recovered, content);

                    const auto signerInfos = SignerInfosOf(encoded);
                    ASSERT_EQ(signerInfos.size(), 1u);
                    EXPECT_EQ(Param(message.get(), CMSG_ENCODED_SIGNER), signerInfos[0]);
                    const SignerParts parts = PartsOf(signerInfos[0]);
                    const Bytes signature = Param(message.get(), CMSG_ENCRYPTED_DIGEST);
                    EXPECT_EQ(signature, parts.signature);
                    const Bytes computed = Param(message.get(), CMSG_COMPUTED_HASH_PARAM);
                    if (attributes) {
                        ASSERT_FALSE(parts.signedAttrs.empty());
                        Bytes set = parts.signedAttrs;
                        set[0] = 0x31;
                        EXPECT_EQ(computed, PeerDigestOf(signer, set));
                    } else {
                        EXPECT_TRUE(parts.signedAttrs.empty());
                        EXPECT_EQ(computed, PeerDigestOf(signer, content));
                    }
                    ExpectStoredReversal(signer, computed, signature);
                }
            }
            ReleaseSigner(signer);
        }
    });
}

// ContentInfo { contentType, [0] SignedData { version, ... } }: the version's value.
int VersionOf(const Bytes &contentInfo) {
    const auto signedData = Children(Children(Children(contentInfo).at(1)).at(0));
    return signedData.at(0).at(2);
}

TEST(SignedOpenssl, OpensslVerifiesMessagesOfEveryShape) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        TestSigner gost = MakeSigner(KeyKind::Gost256);
        TestSigner rsa = MakeSigner(KeyKind::Rsa2048);
        ASSERT_FALSE(gost.certificate.empty());
        ASSERT_FALSE(rsa.certificate.empty());
        const Bytes content = Content(70000);
        CallerAttributes caller;
        CERT_BLOB certs[] = {BlobOf(gost.certificate), BlobOf(rsa.certificate)};
        CRL_BLOB crls[] = {BlobOf(gost.crl)};
        Bytes recovered;

        {
            SCOPED_TRACE("an inner type other than data");
            CMSG_SIGNER_ENCODE_INFO signer = SignerInfoFor(gost, 1, &caller.attribute);
            CMSG_SIGNED_ENCODE_INFO info = EncodeInfo(&signer, 1, certs, 1);
            const Bytes encoded = SignWhole(info, content, 0, "1.2.840.113549.1.7.5");
            EXPECT_EQ(VersionOf(encoded), 3);
            const Bytes attrs = PartsOf(SignerInfosOf(encoded).at(0)).signedAttrs;
            const Bytes digestedOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x05};
            EXPECT_NE(std::search(attrs.begin(), attrs.end(), digestedOid.begin(), digestedOid.end()), attrs.end());
            EXPECT_TRUE(OpensslVerifies(encoded, {gost.certificate}, &recovered));
            EXPECT_EQ(recovered, content);
            EXPECT_EQ(VersionOf(SignWhole(info, content)), 1);
        }
        {
            SCOPED_TRACE("a GOST and an RSA signer, two certificates and a CRL");
            CMSG_SIGNER_ENCODE_INFO signers[] = {SignerInfoFor(gost, 1, &caller.attribute), SignerInfoFor(rsa)};
            CMSG_SIGNED_ENCODE_INFO info = EncodeInfo(signers, 2, certs, 2, crls, 1);
            const Bytes encoded = SignWhole(info, content);
            EXPECT_EQ(SignerInfosOf(encoded).size(), 2u);
            std::string certsOut;
            EXPECT_TRUE(OpensslVerifies(encoded, {gost.certificate, rsa.certificate}, &recovered, nullptr, &certsOut));
            EXPECT_EQ(recovered, content);
            // The certificates OpenSSL finds are ours byte for byte.
            std::ifstream pem(certsOut);
            std::string text(std::istreambuf_iterator<char>(pem), {});
            text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
            for (const Bytes &cert : {gost.certificate, rsa.certificate}) {
                std::string base64(4 * ((cert.size() + 2) / 3) + 1, '\0');
                base64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(base64.data()),
                                                                  cert.data(), static_cast<int>(cert.size()))));
                EXPECT_NE(text.find("-----BEGIN CERTIFICATE-----" + base64 + "-----END CERTIFICATE-----"),
                          std::string::npos);
            }
        }
        {
            SCOPED_TRACE("a signer named by its subject key identifier, detached");
            CMSG_SIGNER_ENCODE_INFO signer = SignerInfoFor(gost);
            signer.SignerId.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
            signer.SignerId.KeyId = {static_cast<DWORD>(gost.keyId.size()), gost.keyId.data()};
            CMSG_SIGNED_ENCODE_INFO info = EncodeInfo(&signer, 1, certs, 1);
            const Bytes encoded = SignWhole(info, content, CMSG_DETACHED_FLAG);
            EXPECT_TRUE(OpensslVerifies(encoded, {gost.certificate}, &recovered, &content));
        }
        {
            SCOPED_TRACE("a CAdES-BES signer");
            Bytes time = {0x17, 0x0D, '2', '5', '0', '6', '0', '1', '1', '2', '0', '0', '0', '0', 'Z'};
            Bytes certHash(SHA256_DIGEST_LENGTH);
            SHA256(rsa.certificate.data(), rsa.certificate.size(), certHash.data());
            // SigningCertificateV2 { certs SEQUENCE OF ESSCertIDv2 { certHash } }, SHA-256 by default.
            Bytes essCert = {0x30, 0x26, 0x30, 0x24, 0x30, 0x22, 0x04, 0x20};
            essCert.insert(essCert.end(), certHash.begin(), certHash.end());
            CRYPT_ATTR_BLOB values[] = {{static_cast<DWORD>(time.size()), time.data()},
                                        {static_cast<DWORD>(essCert.size()), essCert.data()}};
            CRYPT_ATTRIBUTE attributes[] = {{const_cast<char *>("1.2.840.113549.1.9.5"), 1, &values[0]},
                                            {const_cast<char *>("1.2.840.113549.1.9.16.2.47"), 1, &values[1]}};
            CMSG_SIGNER_ENCODE_INFO signer = SignerInfoFor(rsa, 2, attributes);
            CMSG_SIGNED_ENCODE_INFO info = EncodeInfo(&signer, 1, certs + 1, 1);
            const Bytes encoded = SignWhole(info, content);
            EXPECT_TRUE(OpensslVerifies(encoded, {rsa.certificate}, &recovered));
            EXPECT_EQ(recovered, content);
        }
        {
            SCOPED_TRACE("content asked for before the final update");
            CMSG_SIGNER_ENCODE_INFO signer = SignerInfoFor(gost, 1, &caller.attribute);
            CMSG_SIGNED_ENCODE_INFO info = EncodeInfo(&signer, 1, certs, 1);
            Message message(CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &info, nullptr, nullptr));
            ASSERT_TRUE(message);
            ASSERT_TRUE(CryptMsgUpdate(message.get(), content.data(), 1000, FALSE));
            const Bytes early = Param(message.get(), CMSG_CONTENT_PARAM);
            ASSERT_FALSE(early.empty());
            ASSERT_TRUE(
                CryptMsgUpdate(message.get(), content.data() + 1000, static_cast<DWORD>(content.size() - 1000), TRUE))
                << std::hex << GetLastError();
            const Bytes whole = Param(message.get(), CMSG_CONTENT_PARAM);
            EXPECT_GT(whole.size(), early.size() + content.size());
            EXPECT_TRUE(OpensslVerifies(whole, {gost.certificate}, &recovered));
            EXPECT_EQ(recovered, content);
        }
        ReleaseSigner(gost);
        ReleaseSigner(rsa);
    });
}

}  // namespace
}  // namespace zt::cms::testing::signed_openssl_test
