// The signed-message model and encoder on their own: digest algorithms, signers, certificates and CRLs,
// signed and unsigned attributes, signer descriptions in the CryptoAPI layouts, and length estimates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <asn1rt/asn1rt.h>
#include <zovivira/ASN1Util.h>
#include <zovivira/capi.h>
#include <zovivira/exceptions.h>

#include "CMSSignedMessage.h"
#include "fresh_process.h"
#include "gost_engine.h"
#include "provider/provider.h"
#include "signed_keys.h"

namespace zt::cms::testing::signed_message_test {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

bool Contains(const Bytes &haystack, const Bytes &needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

template <class E, class Body>
std::string Thrown(Body &&body) {
    try {
        body();
    } catch (const E &e) {
        return e.what();
    }
    return "";
}

DWORD CryptCode(const std::function<void()> &body) {
    try {
        body();
    } catch (const CryptException &e) {
        return e.code();
    }
    return 0;
}

// An Attribute { 1.2.3.4, SET { OCTET STRING } } with one octet of its own.
Bytes UnsignedAttribute(BYTE mark) {
    return {0x30, 0x0C, 0x06, 0x03, 0x2A, 0x03, 0x04, 0x31, 0x05, 0x04, 0x03, 0x01, 0x02, mark};
}

TEST(SignedMessageModel, SignersCertificatesCrlsAndAttributesFollowTheirEdgeCases) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        TestSigner gost = MakeSigner(KeyKind::Gost256);
        ASSERT_FALSE(gost.certificate.empty());
        const CMSG_SIGNER_ENCODE_INFO plain = SignerInfoFor(gost);

        {
            SCOPED_TRACE("digest algorithms and deleted signers");
            SignedMessage message;
            message.value().encapContentInfo.eContentType = asn1data::id_data;
            CMSG_SIGNER_ENCODE_INFO withParameters = plain;
            BYTE junk[] = {0x04, 0x01, 0x07};
            withParameters.HashAlgorithm.Parameters = {sizeof junk, junk};  // always replaced by NULL
            message.addSigner(plain, nullptr);
            message.addSigner(withParameters, nullptr);
            EXPECT_EQ(message.value().digestAlgorithms.count, 1u);
            // One OID with two parameter encodings is two entries, each once.
            static const ASN1OCTET nullParameters[] = {0x05, 0x00}, octetParameters[] = {0x04, 0x00};
            for (const ASN1OCTET *parameters : {nullParameters, octetParameters, nullParameters}) {
                asn1data::ASN1T_AlgorithmIdentifier other;
                other.algorithm = str2oid("1.2.3.4.5");
                other.m.parametersPresent = 1;
                other.parameters.numocts = 2;
                other.parameters.data = parameters;
                message.accumulateDigestAlgorithm(other);
            }
            EXPECT_EQ(message.value().digestAlgorithms.count, 3u);
            message.deleteSigner(0);
            EXPECT_EQ(message.signerCount(), 1u);
            EXPECT_EQ(message.value().digestAlgorithms.count, 3u);
            EXPECT_NE(Thrown<CAException>([&] { message.deleteSigner(1); }).find("No signer with such index."),
                      std::string::npos);
            message.deleteSigner(0);
            EXPECT_EQ(message.value().digestAlgorithms.count, 0u);
            EXPECT_NE(Thrown<Asn1Exception>([&] { message.getSigner(0); }), "");
        }
        {
            SCOPED_TRACE("certificates and CRLs");
            SignedMessage message;
            message.value().encapContentInfo.eContentType = asn1data::id_data;
            EXPECT_EQ(message.getCrl(0).length, 0u);
            EXPECT_EQ(CryptCode([&] { message.getCertificate(0); }), static_cast<DWORD>(E_INVALIDARG));
            // The same certificate under an indefinite outer header: only its to-be-signed part is kept as is.
            Bytes ber = {0x30, 0x80};
            for (const Bytes &child : Children(gost.certificate)) ber.insert(ber.end(), child.begin(), child.end());
            ber.insert(ber.end(), {0x00, 0x00});
            message.addCertificateEncoded(BlobOf(gost.certificate));
            message.addCertificateEncoded(BlobOf(ber));
            message.addCRLEncoded(BlobOf(gost.crl));
            const CACMPT_BLOB first = message.getCertificate(0), second = message.getCertificate(1);
            EXPECT_EQ(Bytes(first.data, first.data + first.length), gost.certificate);
            EXPECT_EQ(Children(Bytes(second.data, second.data + second.length)).at(0),
                      Children(gost.certificate).at(0));
            const CACMPT_BLOB crl = message.getCrl(0);
            EXPECT_EQ(Bytes(crl.data, crl.data + crl.length), gost.crl);
            EXPECT_EQ(CryptCode([&] { message.getCertificate(2); }), static_cast<DWORD>(E_INVALIDARG));
            EXPECT_EQ(CryptCode([&] { message.getCrl(1); }), static_cast<DWORD>(E_INVALIDARG));
            const Bytes notACertificate = {0x30, 0x03, 0x02, 0x01, 0x01};
            EXPECT_NE(Thrown<Asn1Exception>([&] { message.addCertificateEncoded(BlobOf(notACertificate)); }), "");
            message.removeCertificateByIndex(0);
            message.removeCertificateByIndex(0);
            EXPECT_FALSE(message.value().m.certificatesPresent);
            message.removeCrlByIndex(0);
            EXPECT_FALSE(message.value().m.crlsPresent);
        }
        {
            SCOPED_TRACE("a prefix of a SignedData");
            SignedMessage message;
            message.value().encapContentInfo.eContentType = asn1data::id_data;
            message.addSigner(plain, nullptr);
            message.addCertificateEncoded(BlobOf(gost.certificate));
            message.createSignatures();
            message.encode(true);
            const auto bare = message.encoding(true);
            SignedMessage tolerant, strict;
            EXPECT_NO_THROW(tolerant.setEncoded(bare.data(), bare.size() / 2, true));
            EXPECT_NE(Thrown<Asn1Exception>([&] { strict.setEncoded(bare.data(), bare.size() / 2, false); }), "");
            SignedMessage whole;
            whole.setEncoded(bare.data(), bare.size(), false);
            whole.encode(true);
            EXPECT_TRUE(std::equal(bare.data(), bare.data() + bare.size(), whole.encoding(true).data()));
        }
        {
            SCOPED_TRACE("signer identifiers");
            CMSG_SIGNER_ENCODE_INFO signer = plain;
            signer.SignerId.dwIdChoice = CERT_ID_SHA1_HASH;
            CMSG_SIGNED_ENCODE_INFO info = EncodeInfo(&signer, 1);
            SetLastError(0);
            EXPECT_EQ(CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &info, nullptr, nullptr), nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
            CMSG_SIGNER_ENCODE_INFO tooShort = plain;
            tooShort.cbSize = offsetof(CMSG_SIGNER_ENCODE_INFO, SignerId) - 8;
            CMSG_SIGNED_ENCODE_INFO shortInfo = EncodeInfo(&tooShort, 1);
            EXPECT_EQ(CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &shortInfo, nullptr, nullptr), nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
            // A structure of the PKCS#7 size has no SignerId: whatever lies there is not read.
            signer.cbSize = offsetof(CMSG_SIGNER_ENCODE_INFO, SignerId);
            SignedMessage message;
            message.addSigner(signer, nullptr);
            EXPECT_EQ(message.getSigner(0).sid.t, unsigned{T_SignerIdentifier_issuerAndSerialNumber});
            signer.cbSize = sizeof signer;
            signer.SignerId.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
            signer.SignerId.KeyId = {static_cast<DWORD>(gost.keyId.size()), gost.keyId.data()};
            message.addSigner(signer, nullptr);
            EXPECT_EQ(message.getSigner(1).sid.t, unsigned{T_SignerIdentifier_subjectKeyIdentifier});
            EXPECT_EQ(message.getSigner(1).version, 1u);
            CMSG_SIGNER_ENCODE_INFO noCertificate = plain;
            noCertificate.pCertInfo = nullptr;
            EXPECT_NE(Thrown<CAException>([&] {
                          message.addSigner(noCertificate, nullptr);
                      }).find("Invalid argument: pSignerEncodeInfo"),
                      std::string::npos);
            EXPECT_EQ(message.signerCount(), 2u);
        }
        {
            SCOPED_TRACE("contentType and messageDigest given twice");
            const Bytes otherType = {0x06, 0x03, 0x2A, 0x03, 0x04};
            const Bytes wrongDigest = {0x04, 0x02, 0x00, 0x00};
            CRYPT_ATTR_BLOB values[] = {BlobOf(otherType), BlobOf(wrongDigest)};
            CRYPT_ATTRIBUTE attributes[] = {{const_cast<char *>("1.2.840.113549.1.9.3"), 1, &values[0]},
                                            {const_cast<char *>("1.2.840.113549.1.9.4"), 1, &values[1]},
                                            {const_cast<char *>("1.2.840.113549.1.9.4"), 1, &values[1]},
                                            {const_cast<char *>("1.2.840.113549.1.9.3"), 1, &values[0]}};
            CMSG_SIGNER_ENCODE_INFO signer = SignerInfoFor(gost, 4, attributes);
            CMSG_SIGNED_ENCODE_INFO info = EncodeInfo(&signer, 1);
            Message message(CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &info, nullptr, nullptr));
            ASSERT_TRUE(message);
            // Before signing the caller's messageDigest is not the content's hash.
            EXPECT_NE(ParamFailure(message.get(), CMSG_COMPUTED_HASH_PARAM, false), 0u);
            const Bytes content(100, 0x5A);
            ASSERT_TRUE(CryptMsgUpdate(message.get(), content.data(), static_cast<DWORD>(content.size()), TRUE));
            const Bytes encoded = Param(message.get(), CMSG_CONTENT_PARAM);
            SignedMessage decoded;
            const Bytes inner = Children(Children(encoded).at(1)).at(0);
            decoded.setEncoded(inner.data(), inner.size(), false);
            const CACMPT_Attributes found = decoded.getSignedAttributes(0);
            ASSERT_EQ(found.size(), 2u);
            zt::gost::testing::PeerDigest digest("md_gost12_256");
            digest.Update(content.data(), content.size());
            Bytes expected = {0x04, 0x20};
            for (BYTE b : digest.Value()) expected.push_back(b);
            std::vector<std::string> types;
            for (const CACMPT_Attribute &a : found) types.push_back(a.type);
            EXPECT_EQ(types, (std::vector<std::string>{"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4"}));
            const CACMPT_BLOB &typeValue = found.front().values.front().value;
            EXPECT_EQ(Bytes(typeValue.data, typeValue.data + typeValue.length),
                      Bytes({0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01}));
            const CACMPT_BLOB &digestValue = found.back().values.front().value;
            EXPECT_EQ(Bytes(digestValue.data, digestValue.data + digestValue.length), expected);
        }
        {
            SCOPED_TRACE("the estimate of one GOST signer without attributes");
            SignedMessage message;
            message.value().encapContentInfo.eContentType = asn1data::id_data;
            CMSG_SIGNER_ENCODE_INFO signer = plain;
            CMSG_SIGNED_ENCODE_INFO info = EncodeInfo(&signer, 1);
            message.addSigner(signer, nullptr);
            message.encode(false);
            const size_t current = message.encoding(false).size();
            EXPECT_EQ(message.getMaxEncodedLength(1000, false, &info), current + 84 + 1062);
            EXPECT_NE(Thrown<CAException>([&] {
                          message.getMaxEncodedLength(1000, false, nullptr);
                      }).find("Invalid argument: pEncodeInfo must be not NULL"),
                      std::string::npos);
        }
        {
            SCOPED_TRACE("content asked twice, and unsigned attributes after signing");
            CMSG_SIGNER_ENCODE_INFO signer = plain;
            CMSG_SIGNED_ENCODE_INFO info = EncodeInfo(&signer, 1);
            Message message(CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &info, nullptr, nullptr));
            ASSERT_TRUE(message);
            const Bytes content(300, 0x33);
            ASSERT_TRUE(CryptMsgUpdate(message.get(), content.data(), static_cast<DWORD>(content.size()), TRUE));
            EXPECT_TRUE(Param(message.get(), CMSG_ENCRYPTED_DIGEST).empty());
            const Bytes first = Param(message.get(), CMSG_CONTENT_PARAM);
            const Bytes signature = Param(message.get(), CMSG_ENCRYPTED_DIGEST);
            EXPECT_EQ(signature.size(), 64u);
            // GOST signatures are randomised: equal bytes mean one signing, also for the bare form.
            EXPECT_EQ(Param(message.get(), CMSG_CONTENT_PARAM), first);
            EXPECT_TRUE(Contains(first, Param(message.get(), CMSG_BARE_CONTENT_PARAM)));
            EXPECT_EQ(FailureOf([&] { return CryptMsgControl(message.get(), 0, CMSG_CTRL_ADD_CERT, nullptr); }),
                      static_cast<DWORD>(E_INVALIDARG));
            const Bytes attribute = UnsignedAttribute(0x77), another = UnsignedAttribute(0x78);
            for (const Bytes *added : {&attribute, &another}) {
                CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA add{sizeof add, 0, BlobOf(*added)};
                ASSERT_TRUE(CryptMsgControl(message.get(), 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &add))
                    << std::hex << GetLastError();
            }
            const Bytes second = Param(message.get(), CMSG_CONTENT_PARAM);
            EXPECT_TRUE(Contains(second, attribute));
            EXPECT_TRUE(Contains(second, another));
            EXPECT_EQ(Param(message.get(), CMSG_ENCRYPTED_DIGEST), signature);
            CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA remove{sizeof remove, 0, 5};
            ASSERT_TRUE(CryptMsgControl(message.get(), 0, CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR, &remove));
            const Bytes third = Param(message.get(), CMSG_CONTENT_PARAM);
            EXPECT_TRUE(Contains(third, attribute));
            EXPECT_TRUE(Contains(third, another));
            remove.dwUnauthAttrIndex = 0;
            ASSERT_TRUE(CryptMsgControl(message.get(), 0, CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR, &remove));
            const Bytes fourth = Param(message.get(), CMSG_CONTENT_PARAM);
            EXPECT_FALSE(Contains(fourth, attribute));
            EXPECT_TRUE(Contains(fourth, another));
            // A certificate and a CRL added now appear in both forms.
            CERT_BLOB cert = BlobOf(gost.certificate);
            CRL_BLOB crl = BlobOf(gost.crl);
            ASSERT_TRUE(CryptMsgControl(message.get(), 0, CMSG_CTRL_ADD_CERT, &cert));
            ASSERT_TRUE(CryptMsgControl(message.get(), 0, CMSG_CTRL_ADD_CRL, &crl));
            for (DWORD form : {CMSG_CONTENT_PARAM, CMSG_BARE_CONTENT_PARAM}) {
                const Bytes bytes = Param(message.get(), form);
                EXPECT_TRUE(Contains(bytes, gost.certificate));
                EXPECT_TRUE(Contains(bytes, gost.crl));
            }
            EXPECT_EQ(FailureOf([&] { return CryptMsgControl(message.get(), 0, CMSG_CTRL_DEL_CERT, &cert); }),
                      CRYPT_E_INVALID_MSG_TYPE);
            EXPECT_EQ(ParamFailure(message.get(), CMSG_SIGNER_COUNT_PARAM, false), CRYPT_E_INVALID_MSG_TYPE);
            EXPECT_EQ(FailureOf([&] { return CryptMsgUpdate(message.get(), content.data(), 1, TRUE); }),
                      static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
        ReleaseSigner(gost);
    });
}

// The offset of a pointer into the blob, or -1 when it points outside the blob.
long OffsetIn(const void *pointer, const BYTE *base, size_t size) {
    const auto *p = static_cast<const BYTE *>(pointer);
    return p >= base && p <= base + size ? p - base : -1;
}

// Checks a signer description against its layout: data in the order of the structure's fields, attribute
// arrays at multiples of 8 followed by their value blobs, everything inside the blob, which ends where the
// last unsigned value ends.
template <class Info>
void ExpectLayout(const Info &info, const BYTE *base, size_t size, const std::vector<const void *> &inOrder) {
    long last = static_cast<long>(sizeof(Info)) - 1;
    for (const void *pointer : inOrder) {
        if (pointer == nullptr) continue;
        const long offset = OffsetIn(pointer, base, size);
        ASSERT_GE(offset, 0);
        EXPECT_GT(offset, last);
        last = offset;
    }
    for (const CRYPT_ATTRIBUTES *attrs : {&info.AuthAttrs, &info.UnauthAttrs}) {
        if (attrs->cAttr == 0) {
            EXPECT_EQ(attrs->rgAttr, nullptr);
            continue;
        }
        EXPECT_EQ(OffsetIn(attrs->rgAttr, base, size) % 8, 0);
        EXPECT_EQ(static_cast<const void *>(attrs->rgAttr[0].rgValue),
                  static_cast<const void *>(attrs->rgAttr + attrs->cAttr));
        for (DWORD i = 0; i < attrs->cAttr; ++i)
            for (DWORD v = 0; v < attrs->rgAttr[i].cValue; ++v)
                EXPECT_LE(OffsetIn(attrs->rgAttr[i].rgValue[v].pbData, base, size) +
                              static_cast<long>(attrs->rgAttr[i].rgValue[v].cbData),
                          static_cast<long>(size));
    }
    // The blob ends with the last unsigned value, or where the unsigned area would start.
    const CRYPT_ATTRIBUTES &tail = info.UnauthAttrs.cAttr ? info.UnauthAttrs : info.AuthAttrs;
    if (tail.cAttr != 0) {
        const CRYPT_ATTRIBUTE &lastAttr = tail.rgAttr[tail.cAttr - 1];
        const CRYPT_ATTR_BLOB &lastValue = lastAttr.rgValue[lastAttr.cValue - 1];
        const size_t end = static_cast<size_t>(lastValue.pbData + lastValue.cbData - base);
        EXPECT_EQ(info.UnauthAttrs.cAttr ? end : (end + 7) / 8 * 8, size);
    }
}

TEST(SignedMessageBlobs, SignerDescriptionsAreLaidOutInTheCallersBuffer) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        TestSigner gost = MakeSigner(KeyKind::Gost256);
        ASSERT_FALSE(gost.certificate.empty());
        BYTE time[15] = {0x17, 0x0D, '2', '5', '0', '1', '0', '2', '0', '3', '0', '4', '0', '5', 'Z'};
        CRYPT_ATTR_BLOB timeValue{sizeof time, time};
        CRYPT_ATTRIBUTE signedTime{const_cast<char *>("1.2.840.113549.1.9.5"), 1, &timeValue};
        const Bytes unsignedA = UnsignedAttribute(1), unsignedB = UnsignedAttribute(2);
        struct Case {
            const char *name;
            bool keyId, authAttrs, unauthAttrs;
        } const cases[] = {
            {"plain", false, false, false},
            {"signed attributes", false, true, false},
            {"unsigned attributes by key identifier", true, false, true},
            {"both by key identifier", true, true, true},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            CMSG_SIGNER_ENCODE_INFO signer =
                SignerInfoFor(gost, c.authAttrs ? 1 : 0, c.authAttrs ? &signedTime : nullptr);
            if (c.keyId) {
                signer.SignerId.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
                signer.SignerId.KeyId = {static_cast<DWORD>(gost.keyId.size()), gost.keyId.data()};
            }
            CMSG_SIGNED_ENCODE_INFO info = EncodeInfo(&signer, 1);
            Message message(CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &info, nullptr, nullptr));
            ASSERT_TRUE(message);
            ASSERT_TRUE(CryptMsgUpdate(message.get(), time, sizeof time, TRUE));
            Param(message.get(), CMSG_CONTENT_PARAM);
            if (c.unauthAttrs) {
                for (const Bytes *added : {&unsignedA, &unsignedB}) {
                    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA add{sizeof add, 0, BlobOf(*added)};
                    ASSERT_TRUE(CryptMsgControl(message.get(), 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &add));
                }
            }
            const Bytes signature = Param(message.get(), CMSG_ENCRYPTED_DIGEST);
            for (DWORD type : {CMSG_SIGNER_INFO_PARAM, CMSG_CMS_SIGNER_INFO_PARAM}) {
                SCOPED_TRACE(type);
                DWORD size = 0;
                ASSERT_TRUE(CryptMsgGetParam(message.get(), type, 0, nullptr, &size));
                std::vector<uint64_t> storage(size / 8 + 1);
                auto *base = reinterpret_cast<BYTE *>(storage.data());
                DWORD shorter = size - 1;
                EXPECT_FALSE(CryptMsgGetParam(message.get(), type, 0, base, &shorter));
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
                EXPECT_EQ(shorter, size);
                DWORD filled = size;
                ASSERT_TRUE(CryptMsgGetParam(message.get(), type, 0, base, &filled));
                EXPECT_EQ(filled, size);
                const auto expectCommon = [&](const auto &blob) {
                    EXPECT_EQ(blob.dwVersion, 1u);
                    EXPECT_STREQ(blob.HashAlgorithm.pszObjId, gost.hashOid);
                    EXPECT_EQ(Bytes(blob.HashAlgorithm.Parameters.pbData,
                                    blob.HashAlgorithm.Parameters.pbData + blob.HashAlgorithm.Parameters.cbData),
                              Bytes({0x05, 0x00}));
                    EXPECT_STREQ(blob.HashEncryptionAlgorithm.pszObjId, gost.keyOid);
                    EXPECT_EQ(Bytes(blob.EncryptedHash.pbData, blob.EncryptedHash.pbData + blob.EncryptedHash.cbData),
                              signature);
                    EXPECT_EQ(blob.AuthAttrs.cAttr, c.authAttrs ? 3u : 0u);
                    EXPECT_EQ(blob.UnauthAttrs.cAttr, c.unauthAttrs ? 2u : 0u);
                };
                if (type == CMSG_SIGNER_INFO_PARAM) {
                    const auto &blob = *reinterpret_cast<const CMSG_SIGNER_INFO *>(base);
                    expectCommon(blob);
                    if (c.keyId) {
                        EXPECT_EQ(blob.Issuer.cbData, 0u);
                        EXPECT_EQ(blob.SerialNumber.cbData, 0u);
                    } else {
                        const CERT_INFO &cert = *gost.context->pCertInfo;
                        EXPECT_EQ(Bytes(blob.Issuer.pbData, blob.Issuer.pbData + blob.Issuer.cbData),
                                  Bytes(cert.Issuer.pbData, cert.Issuer.pbData + cert.Issuer.cbData));
                        EXPECT_EQ(Bytes(blob.SerialNumber.pbData, blob.SerialNumber.pbData + blob.SerialNumber.cbData),
                                  Bytes(cert.SerialNumber.pbData, cert.SerialNumber.pbData + cert.SerialNumber.cbData));
                    }
                    ExpectLayout(blob, base, size,
                                 {blob.Issuer.pbData, blob.SerialNumber.pbData, blob.HashAlgorithm.pszObjId,
                                  blob.HashAlgorithm.Parameters.pbData, blob.HashEncryptionAlgorithm.pszObjId,
                                  blob.HashEncryptionAlgorithm.Parameters.pbData, blob.EncryptedHash.pbData,
                                  blob.AuthAttrs.rgAttr, blob.UnauthAttrs.rgAttr});
                } else {
                    const auto &blob = *reinterpret_cast<const CMSG_CMS_SIGNER_INFO *>(base);
                    expectCommon(blob);
                    const void *first = nullptr, *second = nullptr;
                    if (c.keyId) {
                        EXPECT_EQ(blob.SignerId.dwIdChoice, unsigned{CERT_ID_KEY_IDENTIFIER});
                        EXPECT_EQ(
                            Bytes(blob.SignerId.KeyId.pbData, blob.SignerId.KeyId.pbData + blob.SignerId.KeyId.cbData),
                            gost.keyId);
                        first = blob.SignerId.KeyId.pbData;
                    } else {
                        EXPECT_EQ(blob.SignerId.dwIdChoice, unsigned{CERT_ID_ISSUER_SERIAL_NUMBER});
                        first = blob.SignerId.IssuerSerialNumber.Issuer.pbData;
                        second = blob.SignerId.IssuerSerialNumber.SerialNumber.pbData;
                    }
                    ExpectLayout(blob, base, size,
                                 {first, second, blob.HashAlgorithm.pszObjId, blob.HashAlgorithm.Parameters.pbData,
                                  blob.HashEncryptionAlgorithm.pszObjId, blob.HashEncryptionAlgorithm.Parameters.pbData,
                                  blob.EncryptedHash.pbData, blob.AuthAttrs.rgAttr, blob.UnauthAttrs.rgAttr});
                }
            }
        }
        ReleaseSigner(gost);
    });
}

TEST(SignedMessageLengths, TheEstimateIsNeverBelowTheRealLength) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        std::vector<TestSigner> signers;
        for (KeyKind kind : {KeyKind::Gost256, KeyKind::Gost512, KeyKind::Rsa2048, KeyKind::EcP256}) {
            signers.push_back(MakeSigner(kind));
            ASSERT_FALSE(signers.back().certificate.empty());
        }
        BYTE time[15] = {0x17, 0x0D, '2', '5', '0', '1', '0', '2', '0', '3', '0', '4', '0', '5', 'Z'};
        CRYPT_ATTR_BLOB timeValue{sizeof time, time};
        CRYPT_ATTRIBUTE signedTime{const_cast<char *>("1.2.840.113549.1.9.5"), 1, &timeValue};
        const size_t lengths[] = {0, 127, 128, 65535, 65536, size_t{1} << 20};
        for (size_t k = 0; k < signers.size(); ++k) {
            for (size_t l = 0; l < std::size(lengths); ++l) {
                Bytes content(lengths[l]);
                for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<BYTE>(i);
                for (unsigned shape = 0; shape < 4; ++shape) {
                    const bool two = shape & 1, extras = shape & 2;
                    const bool detached = (shape + l) & 1, bare = (shape + l + k) & 2;
                    SCOPED_TRACE(std::to_string(k) + "/" + std::to_string(lengths[l]) + "/" + std::to_string(shape));
                    CMSG_SIGNER_ENCODE_INFO list[] = {
                        SignerInfoFor(signers[k], extras ? 1 : 0, extras ? &signedTime : nullptr),
                        SignerInfoFor(signers[(k + 1) % signers.size()], extras ? 1 : 0,
                                      extras ? &signedTime : nullptr)};
                    CERT_BLOB certs[] = {BlobOf(signers[k].certificate), BlobOf(signers[(k + 1) % 4].certificate)};
                    CRL_BLOB crls[] = {BlobOf(signers[k].crl)};
                    CMSG_SIGNED_ENCODE_INFO info =
                        EncodeInfo(list, two ? 2 : 1, certs, extras ? 2 : 0, crls, extras ? 1 : 0);
                    const DWORD flags = (detached ? CMSG_DETACHED_FLAG : 0) | (bare ? CMSG_BARE_CONTENT_FLAG : 0);
                    const DWORD estimate = CryptMsgCalculateEncodedLength(kEncoding, flags, CMSG_SIGNED, &info, nullptr,
                                                                          static_cast<DWORD>(content.size()));
                    ASSERT_NE(estimate, 0u) << std::hex << GetLastError();
                    const Bytes made = SignWhole(info, content, flags);
                    ASSERT_FALSE(made.empty());
                    EXPECT_GE(estimate, made.size());
                }
            }
        }
        for (TestSigner &signer : signers) ReleaseSigner(signer);
    });
}

}  // namespace
}  // namespace zt::cms::testing::signed_message_test
