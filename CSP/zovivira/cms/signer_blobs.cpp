// Signer descriptions in the CryptoAPI layouts (a fixed structure and everything it points at in one
// caller's buffer), the DER of one SignerInfo, and the unsigned attributes changed after signing.
#include <cstring>
#include <new>
#include <vector>

#include <asn1rt/asn1rt.h>
#include <asn1rt/scoped_context.h>
#include <winapi/errors.h>
#include <zovivira/ASN1Traits.h>
#include <zovivira/ASN1Util.h>
#include <zovivira/capi.h>
#include <zovivira/exceptions.h>

#include "CMSSignedMessage.h"
#include "blob_layout.h"
#include "signed_internal.h"

namespace zt::cms {

using asn1data::ASN1T_SignerInfo;

// The CryptoAPI form of a DER INTEGER: little-endian, as the object decoder gives it.
std::vector<BYTE> SerialBlob(const CACMPT_BLOB &der) {
    DWORD size = 0;
    if (!CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_MULTI_BYTE_INTEGER, der.data, der.length, 0,
                           nullptr, &size))
        ThrowLastError();
    std::vector<BYTE> block(size);
    if (!CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_MULTI_BYTE_INTEGER, der.data, der.length, 0,
                           block.data(), &size))
        ThrowLastError();
    const auto *integer = reinterpret_cast<const CRYPT_INTEGER_BLOB *>(block.data());
    return std::vector<BYTE>(integer->pbData, integer->pbData + integer->cbData);
}

bool SignedMessage::issuerAndSerial(const ASN1T_SignerInfo &signer, CACMPT_BLOB &issuer,
                                    std::vector<BYTE> &serial) const {
    if (signer.sid.t != T_SignerIdentifier_issuerAndSerialNumber || signer.sid.u.issuerAndSerialNumber == nullptr)
        return false;
    auto *id = signer.sid.u.issuerAndSerialNumber;
    issuer = encodeWith([&](ASN1CTXT *c) { return asn1data::asn1E_Name(c, &id->issuer, ASN1EXPL); });
    const CACMPT_BLOB serialDer = encodeWith(
        [&](ASN1CTXT *c) { return asn1data::asn1E_CertificateSerialNumber(c, &id->serialNumber, ASN1EXPL); });
    serial = SerialBlob(serialDer);
    return true;
}

CACMPT_BLOB SignedMessage::getEncodedSigner(unsigned index) const {
    auto *signer = static_cast<ASN1T_SignerInfo *>(NodeAt(data_.signerInfos, index));
    if (signer == nullptr) throw CAException("No signer with such index.", __FILE__, __LINE__);
    return signerOctets(*signer);
}

size_t SignedMessage::getAttributesBlob(unsigned index, bool signedAttributes, unsigned char *buffer) const {
    const CACMPT_Attributes list = signedAttributes ? getSignedAttributes(index) : getUnsignedAttributes(index);
    if (buffer != nullptr) memset(buffer, 0, sizeof(CRYPT_ATTRIBUTES));
    BlobLayout layout(buffer, sizeof(CRYPT_ATTRIBUTES));
    layout.attributes(buffer ? reinterpret_cast<CRYPT_ATTRIBUTES *>(buffer) : nullptr, list);
    return layout.offset();
}

void AnswerBlob(MessageParameter &parameter, const std::function<size_t(unsigned char *)> &blob) {
    const size_t size = blob(nullptr);
    GrowMessageSize(0, size);
    if (parameter.pcbData != nullptr) *parameter.pcbData = static_cast<DWORD>(size);
    unsigned char *place = parameter.allocChunk(size);
    if (place == nullptr) return;
    memset(place, 0, size);
    blob(place);
}

size_t SignedMessage::getSignerInfoBlob(unsigned index, unsigned char *buffer) const {
    return signerInfoBlob(index, buffer, false);
}

size_t SignedMessage::getCMSSignerInfoBlob(unsigned index, unsigned char *buffer) const {
    return signerInfoBlob(index, buffer, true);
}

size_t SignedMessage::signerInfoBlob(unsigned index, unsigned char *buffer, bool cms) const {
    const ASN1T_SignerInfo &signer = getSigner(index);
    const size_t fixed = cms ? sizeof(CMSG_CMS_SIGNER_INFO) : sizeof(CMSG_SIGNER_INFO);
    if (buffer != nullptr) memset(buffer, 0, fixed);
    auto *plain = buffer && !cms ? reinterpret_cast<CMSG_SIGNER_INFO *>(buffer) : nullptr;
    auto *full = buffer && cms ? reinterpret_cast<CMSG_CMS_SIGNER_INFO *>(buffer) : nullptr;
    BlobLayout layout(buffer, fixed);
    if (plain) plain->dwVersion = signer.version;
    if (full) full->dwVersion = signer.version;

    CACMPT_BLOB issuer;
    std::vector<BYTE> serial;
    if (issuerAndSerial(signer, issuer, serial)) {
        if (full) full->SignerId.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
        layout.blob(plain  ? &plain->Issuer
                    : full ? &full->SignerId.IssuerSerialNumber.Issuer
                           : nullptr,
                    issuer.data, issuer.length);
        layout.blob(plain  ? &plain->SerialNumber
                    : full ? &full->SignerId.IssuerSerialNumber.SerialNumber
                           : nullptr,
                    serial.data(), serial.size());
    } else if (cms && signer.sid.t == T_SignerIdentifier_subjectKeyIdentifier &&
               signer.sid.u.subjectKeyIdentifier != nullptr) {
        // A key identifier is named as such: an empty issuer and serial number would identify nobody.
        const ASN1TDynOctStr &key = *signer.sid.u.subjectKeyIdentifier;
        if (full) full->SignerId.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
        layout.blob(full ? &full->SignerId.KeyId : nullptr, key.data, key.numocts);
    }

    layout.algorithm(plain ? &plain->HashAlgorithm : full ? &full->HashAlgorithm : nullptr, signer.digestAlgorithm);
    layout.algorithm(plain  ? &plain->HashEncryptionAlgorithm
                     : full ? &full->HashEncryptionAlgorithm
                            : nullptr,
                     signer.signatureAlgorithm);
    layout.blob(plain  ? &plain->EncryptedHash
                : full ? &full->EncryptedHash
                       : nullptr,
                signer.signature.data, signer.signature.numocts);
    layout.alignTo8();
    layout.attributes(plain ? &plain->AuthAttrs : full ? &full->AuthAttrs : nullptr, getSignedAttributes(index));
    layout.alignTo8();
    layout.attributes(plain ? &plain->UnauthAttrs : full ? &full->UnauthAttrs : nullptr, getUnsignedAttributes(index));
    return layout.offset();
}

void SignedMessage::addUnsignedAttribute(const CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA &para) {
    const bool rebuild = !content_.empty();
    clearCaches();
    ASN1ScopedContext decoder;
    if (!decoder.ready()) throw CAException("out of memory", __FILE__, __LINE__);
    xd_setp(decoder.get(), para.blob.pbData, para.blob.pbData ? para.blob.cbData : 0);
    asn1data::ASN1T_Attribute decoded;
    const int status = asn1data::asn1D_Attribute(decoder.get(), &decoded, ASN1EXPL, 0);
    auto *copy =
        status == 0 ? static_cast<asn1data::ASN1T_Attribute *>(rtMemHeapAllocZ(ctxt(), sizeof decoded)) : nullptr;
    if (copy != nullptr) {
        new (copy) asn1data::ASN1T_Attribute();
        asn1data::asn1Copy_Attribute(ctxt(), &decoded, copy);
    }
    const std::string text = status != 0 ? Asn1RuntimeErrorText(*decoder.get()) : std::string();
    if (status != 0) throw Asn1Exception(text, __FILE__, __LINE__);
    if (copy == nullptr) throw CAException("out of memory", __FILE__, __LINE__);
    ASN1T_SignerInfo &signer = getSigner(para.dwSignerIndex);
    if (rtDListAppend(ctxt(), &signer.unsignedAttrs, copy) == nullptr)
        throw CAException("out of memory", __FILE__, __LINE__);
    signer.m.unsignedAttrsPresent = signer.unsignedAttrs.count != 0;
    // Unsigned attributes lie outside every signature: the message is encoded again without signing again.
    if (rebuild) encode(false);
}

void SignedMessage::deleteUnsignedAttribute(const CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA &para) {
    clearCaches();
    ASN1T_SignerInfo &signer = getSigner(para.dwSignerIndex);
    if (!signer.m.unsignedAttrsPresent) return;
    Unlink(signer.unsignedAttrs, para.dwUnauthAttrIndex);
    signer.m.unsignedAttrsPresent = signer.unsignedAttrs.count != 0;
}

}  // namespace zt::cms
