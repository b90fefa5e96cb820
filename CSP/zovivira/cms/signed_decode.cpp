// The whole-buffer decoder of signed messages: the content hashes by digest algorithm, the parameters of a
// decoded message, the controls that change it, and its certificates and CRLs put into stores.
#include <cstring>
#include <new>
#include <vector>

#include <asn1rt/asn1rt.h>
#include <support/lasterror.h>
#include <winapi/errors.h>
#include <zovivira/ASN1Util.h>
#include <zovivira/capi.h>
#include <zovivira/exceptions.h>

#include "CMSSignedMessage.h"
#include "signed_internal.h"

namespace zt::cms {

using asn1data::ASN1T_SignerInfo;

namespace {

[[noreturn]] void InvalidArgument() { ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG)); }

template <class T>
const T &ParameterOf(const MessageControl &control) {
    if (control.pvCtrlPara == nullptr) InvalidArgument();
    return *static_cast<const T *>(control.pvCtrlPara);
}

}  // namespace

ALG_ID rtOidToAlgId(const ASN1OBJID &oid) { return CertOIDToAlgId(OidText(oid).c_str()); }

SignedMessageDecodeContext::~SignedMessageDecodeContext() {
    if (release_ && provider_ != 0) CryptReleaseContext(provider_, 0);
}

void SignedMessageDecodeContext::setCryptProv(HCRYPTPROV provider) {
    provider_ = provider;
    verifySet_.setCryptProv(provider);
}

void SignedMessageDecodeContext::setEncoded(const unsigned char *data, unsigned long length, bool partial) {
    if (decoded_) throw CAException("Message was added already.", __FILE__, __LINE__);
    message_.setEncoded(data, length, partial);
    decoded_ = true;
    const auto &algorithms = message_.value().digestAlgorithms;
    for (const Asn1RTDListNode *n = algorithms.head; n != nullptr; n = n->next) {
        // A digest algorithm without a hash here fails only the signers that use it, not the whole message.
        const ALG_ID algorithm =
            rtOidToAlgId(static_cast<const asn1data::ASN1T_AlgorithmIdentifier *>(n->data)->algorithm);
        if (algorithm == 0) continue;
        try {
            verifySet_.AddAlgorithm(algorithm);
        } catch (const CryptException &error) {
            if (error.code() != static_cast<DWORD>(NTE_BAD_ALGID)) throw;
        }
    }
    if (!detached_) finishVerifyHash();
}

void SignedMessageDecodeContext::finishVerifyHash() const {
    if (detached_) return;
    const auto &encap = message_.value().encapContentInfo;
    if (encap.m.eContentPresent) verifySet_.addData(encap.eContent.data, encap.eContent.numocts);
}

void SignedMessageDecodeContext::addData(const unsigned char *data, unsigned long length, int) {
    if (!detached_) throw CAException("Message is not detached. Data must be in the message.", __FILE__, __LINE__);
    if (finished_) throw CAException("No more data: input is finished.", __FILE__, __LINE__);
    if (!decoded_) throw CAException("Message should be added first.", __FILE__, __LINE__);
    // Signers added here took the content hash when they were added; the content is hashed once, here.
    verifySet_.addData(data, length);
}

void SignedMessageDecodeContext::addSigner(const CMSG_SIGNER_ENCODE_INFO *info) {
    if (!decoded_) throw CAException("Can't add signer. No message was added.", __FILE__, __LINE__);
    if (info == nullptr) InvalidArgument();
    addContentHash(*info);
    appendSigner(*info);
}

void SignedMessageDecodeContext::addContentHash(const CMSG_SIGNER_ENCODE_INFO &info) {
    // The signer's hash starts from the content hash of its algorithm; an attached message gets one for an
    // algorithm it lacked, over the received eContent. A detached message cannot: its content has passed.
    const char *oid = info.HashAlgorithm.pszObjId;
    PCCRYPT_OID_INFO hash =
        oid ? CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char *>(oid), CRYPT_HASH_ALG_OID_GROUP_ID) : nullptr;
    if (hash != nullptr && verifySet_.find(hash->Algid) == 0 && !detached_) {
        verifySet_.AddAlgorithm(hash->Algid);
        const auto &encap = message_.value().encapContentInfo;
        if (encap.m.eContentPresent)
            CVerifyHashSet::opAddData(verifySet_.find(hash->Algid), encap.eContent.data, encap.eContent.numocts);
    }
}

void SignedMessageDecodeContext::appendSigner(const CMSG_SIGNER_ENCODE_INFO &info) {
    cachedIndex_ = 0xFFFFFFFFu;
    message_.addSigner(info, &verifySet_);
    try {
        message_.createSignatures();
    } catch (...) {
        message_.deleteSigner(message_.signerCount() - 1);
        throw;
    }
}

void SignedMessageDecodeContext::deleteSigner(unsigned index) {
    cachedIndex_ = 0xFFFFFFFFu;
    message_.deleteSigner(index);
}

unsigned long SignedMessageDecodeContext::getEncodedLength(bool bare) const {
    if (!decoded_) throw CAException("Can't encode. No message was added.", __FILE__, __LINE__);
    if (message_.encoding(bare).empty()) message_.encode(bare);
    return message_.encoding(bare).size();
}

const unsigned char *SignedMessageDecodeContext::getEncoded(bool bare) const {
    getEncodedLength(bare);
    const auto bytes = message_.encoding(bare);
    return bytes.empty() ? nullptr : bytes.data();
}

void SignedMessageDecodeContext::prepareAndEncode(bool bare) { message_.encode(bare); }

const ASN1T_SignerInfo *SignedMessageDecodeContext::findSignerByIndex(unsigned index) const {
    if (index >= message_.signerCount()) return nullptr;
    return &message_.getSigner(index);
}

namespace {

// The subject key identifier extension's value of a certificate; empty when it has none.
CACMPT_BLOB SubjectKeyIdentifier(const CERT_INFO &info) {
    for (DWORD i = 0; i < info.cExtension && info.rgExtension != nullptr; ++i) {
        const CERT_EXTENSION &extension = info.rgExtension[i];
        if (extension.pszObjId == nullptr || strcmp(extension.pszObjId, "2.5.29.14") != 0) continue;
        try {
            return fromOctetString(extension.Value.pbData, extension.Value.cbData);
        } catch (const CAException &) {
            return {};
        }
    }
    return {};
}

bool SameBytes(const CRYPT_INTEGER_BLOB &blob, const unsigned char *bytes, size_t n) {
    return blob.cbData == n && (n == 0 || (blob.pbData != nullptr && memcmp(blob.pbData, bytes, n) == 0));
}

}  // namespace

const ASN1T_SignerInfo *SignedMessageDecodeContext::findSignerByCertInfo(const CERT_INFO *info) const {
    cachedIndex_ = 0xFFFFFFFFu;
    const CACMPT_BLOB keyId = SubjectKeyIdentifier(*info);
    for (unsigned i = 0; i < message_.signerCount(); ++i) {
        const ASN1T_SignerInfo &signer = message_.getSigner(i);
        CACMPT_BLOB issuer;
        std::vector<BYTE> serial;
        if (message_.issuerAndSerial(signer, issuer, serial)) {
            if (SameBytes(info->SerialNumber, serial.data(), serial.size()) &&
                SameBytes(info->Issuer, issuer.data, issuer.length))
                return &signer;
        } else if (signer.sid.t == T_SignerIdentifier_subjectKeyIdentifier && signer.sid.u.subjectKeyIdentifier) {
            // A key-identifier signer is the holder of the certificate that carries that identifier.
            const ASN1TDynOctStr &id = *signer.sid.u.subjectKeyIdentifier;
            if (keyId.length != 0 && keyId.length == id.numocts && memcmp(keyId.data, id.data, id.numocts) == 0)
                return &signer;
        }
    }
    return nullptr;
}

void SignedMessageDecodeContext::makeSignerBlob(const ASN1T_SignerInfo &signer) const {
    CACMPT_BLOB issuer;
    std::vector<BYTE> serial;
    const bool named = message_.issuerAndSerial(signer, issuer, serial);
    // Offsets from the start stand in for the pointers until the blob is copied out.
    std::vector<unsigned char> blob(sizeof(CERT_INFO) + (named ? serial.size() + issuer.length : 0));
    if (named) {
        auto *info = reinterpret_cast<CERT_INFO *>(blob.data());
        info->SerialNumber.cbData = static_cast<DWORD>(serial.size());
        info->Issuer.cbData = issuer.length;
        if (!serial.empty()) memcpy(blob.data() + sizeof(CERT_INFO), serial.data(), serial.size());
        if (issuer.length != 0) memcpy(blob.data() + sizeof(CERT_INFO) + serial.size(), issuer.data, issuer.length);
    }
    signerCache_.swap(blob);
}

size_t SignedMessageDecodeContext::getSignerDataSize(unsigned index) const {
    if (index != cachedIndex_) {
        makeSignerBlob(message_.getSigner(index));
        cachedIndex_ = index;
    }
    return signerCache_.size();
}

const unsigned char *SignedMessageDecodeContext::getSignerData(unsigned index) const {
    getSignerDataSize(index);
    return signerCache_.data();
}

void SignedMessageDecodeContext::getCertId(MessageParameter &parameter) const {
    const ASN1T_SignerInfo &signer = message_.getSigner(parameter.dwIndex);
    CACMPT_BLOB issuer;
    std::vector<BYTE> serial;
    const bool named = message_.issuerAndSerial(signer, issuer, serial);
    const ASN1TDynOctStr *keyId = named ? nullptr : signer.sid.u.subjectKeyIdentifier;
    AnswerBlob(parameter, [&](unsigned char *buffer) -> size_t {
        size_t size = sizeof(CERT_ID);
        auto *id = reinterpret_cast<CERT_ID *>(buffer);
        auto place = [&](CRYPT_INTEGER_BLOB *target, const void *bytes, size_t n) {
            if (buffer != nullptr) {
                if (n != 0) memcpy(buffer + size, bytes, n);
                *target = CRYPT_INTEGER_BLOB{static_cast<DWORD>(n), n ? buffer + size : nullptr};
            }
            size += n;
        };
        CRYPT_INTEGER_BLOB ignored{};
        if (named) {
            if (id) id->dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
            place(id ? &id->IssuerSerialNumber.SerialNumber : &ignored, serial.data(), serial.size());
            place(id ? &id->IssuerSerialNumber.Issuer : &ignored, issuer.data, issuer.length);
        } else if (keyId != nullptr) {
            if (id) id->dwIdChoice = CERT_ID_KEY_IDENTIFIER;
            place(id ? &id->KeyId : &ignored, keyId->data, keyId->numocts);
        }
        return size;
    });
}

std::pair<HCRYPTHASH, HCRYPTPROV> SignedMessageDecodeContext::contentHashFor(const ASN1T_SignerInfo &signer) const {
    const ALG_ID algorithm = rtOidToAlgId(signer.digestAlgorithm.algorithm);
    const HCRYPTHASH hash = algorithm != 0 ? verifySet_.find(algorithm) : 0;
    const HCRYPTPROV provider = hash != 0 ? verifySet_.providerFor(algorithm) : 0;
    if (hash == 0 || provider == 0) ZT_THROW_CRYPT_AND_SET(CRYPT_E_UNKNOWN_ALGO);
    return {hash, provider};
}

CACMPT_BLOB SignedMessageDecodeContext::computedHash(unsigned index) const {
    if (message_.value().digestAlgorithms.count == 0) ZT_THROW_CRYPT_AND_SET(CRYPT_E_UNKNOWN_ALGO);
    const ASN1T_SignerInfo &signer = message_.getSigner(index);
    const auto [hash, provider] = contentHashFor(signer);
    const HCRYPTHASH made = message_.makeFinalHash(signer, hash, provider, false, false);
    if (made == 0) ThrowLastError();
    OwnedHash final(made);
    return HashValue(final.get());
}

void SignedMessageDecodeContext::answerSignerParameter(MessageParameter &parameter, DWORD code) const {
    // An index past the signers is its own code, set as the last error before anything else happens.
    if (parameter.dwIndex >= message_.signerCount()) ZT_THROW_CRYPT_AND_SET(code);
    if (parameter.dwParamType == CMSG_SIGNER_CERT_ID_PARAM) return getCertId(parameter);
    const size_t size = getSignerDataSize(parameter.dwIndex);
    if (parameter.pcbData != nullptr) *parameter.pcbData = static_cast<DWORD>(size);
    unsigned char *place = parameter.allocChunk(size);
    if (place == nullptr) return;
    memcpy(place, getSignerData(parameter.dwIndex), size);
    auto *info = reinterpret_cast<CERT_INFO *>(place);
    const DWORD serial = info->SerialNumber.cbData;
    info->SerialNumber.pbData = serial ? place + sizeof(CERT_INFO) : nullptr;
    info->Issuer.pbData = info->Issuer.cbData ? place + sizeof(CERT_INFO) + serial : nullptr;
}

void SignedMessageDecodeContext::getParam(MessageParameter &parameter) const {
    const auto &value = message_.value();
    const unsigned index = parameter.dwIndex;
    switch (parameter.dwParamType) {
    case CMSG_TYPE_PARAM:
        return parameter.answerDword(CMSG_SIGNED);
    case CMSG_CONTENT_PARAM: {
        const auto &encap = value.encapContentInfo;
        return encap.m.eContentPresent ? parameter.answer(encap.eContent.data, encap.eContent.numocts)
                                       : parameter.answer(nullptr, 0);
    }
    case CMSG_BARE_CONTENT_PARAM:
    case CMSG_ENCODED_MESSAGE: {
        const bool bare = parameter.dwParamType == CMSG_BARE_CONTENT_PARAM;
        const unsigned char *bytes = getEncoded(bare);
        return parameter.answer(bytes, message_.encoding(bare).size());
    }
    case CMSG_INNER_CONTENT_TYPE_PARAM: {
        const std::string text = OidText(value.encapContentInfo.eContentType);
        return parameter.answer(text.c_str(), text.size() + 1);
    }
    case CMSG_SIGNER_COUNT_PARAM:
        return parameter.answerDword(message_.signerCount());
    case CMSG_SIGNER_INFO_PARAM:
        return AnswerBlob(parameter, [&](unsigned char *b) { return message_.getSignerInfoBlob(index, b); });
    case CMSG_CMS_SIGNER_INFO_PARAM:
        return AnswerBlob(parameter, [&](unsigned char *b) { return message_.getCMSSignerInfoBlob(index, b); });
    case CMSG_SIGNER_CERT_INFO_PARAM:
    case CMSG_SIGNER_CERT_ID_PARAM:
        return answerSignerParameter(parameter, CRYPT_E_NO_SIGNER);
    case CMSG_SIGNER_AUTH_ATTR_PARAM:
    case CMSG_SIGNER_UNAUTH_ATTR_PARAM: {
        const bool signedAttributes = parameter.dwParamType == CMSG_SIGNER_AUTH_ATTR_PARAM;
        return AnswerBlob(parameter,
                          [&](unsigned char *b) { return message_.getAttributesBlob(index, signedAttributes, b); });
    }
    case CMSG_CERT_COUNT_PARAM:
        return parameter.answerDword(value.m.certificatesPresent ? value.certificates.count : 0);
    case CMSG_CERT_PARAM: {
        const CACMPT_BLOB certificate = message_.getCertificate(index);
        return parameter.answer(certificate.data, certificate.length);
    }
    case CMSG_CRL_COUNT_PARAM:
        return parameter.answerDword(value.m.crlsPresent ? value.crls.count : 0);
    case CMSG_CRL_PARAM: {
        const CACMPT_BLOB crl = message_.getCrl(index);
        return parameter.answer(crl.data, crl.length);
    }
    case CMSG_COMPUTED_HASH_PARAM: {
        const CACMPT_BLOB hash = computedHash(index);
        return parameter.answer(hash.data, hash.length);
    }
    case CMSG_ENCRYPTED_DIGEST: {
        const auto &signature = message_.getSigner(index).signature;
        return parameter.answer(signature.data, signature.numocts);
    }
    case CMSG_ENCODED_SIGNER: {
        const CACMPT_BLOB signer = message_.getEncodedSigner(index);
        return parameter.answer(signer.data, signer.length);
    }
    case CMSG_VERSION_PARAM:
        return parameter.answerDword(value.version);
    default:
        MessageContext::getParam(parameter);
    }
}

void SignedMessageDecodeContext::performControl(MessageControl &control) {
    switch (control.dwCtrlType) {
    case CMSG_CTRL_VERIFY_SIGNATURE:
        if (!verifySignature(&ParameterOf<CERT_INFO>(control))) ThrowLastError();
        return;
    case CMSG_CTRL_VERIFY_SIGNATURE_EX:
        if (!verifySignatureEx(&ParameterOf<CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA>(control))) ThrowLastError();
        return;
    case CMSG_CTRL_ADD_SIGNER:
        return addSigner(&ParameterOf<CMSG_SIGNER_ENCODE_INFO>(control));
    case CMSG_CTRL_DEL_SIGNER:
        return deleteSigner(ParameterOf<DWORD>(control));
    case CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR: {
        const auto &para = ParameterOf<CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA>(control);
        message_.markSignerChanged(para.dwSignerIndex);
        return message_.addUnsignedAttribute(para);
    }
    case CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR: {
        const auto &para = ParameterOf<CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA>(control);
        message_.markSignerChanged(para.dwSignerIndex);
        return message_.deleteUnsignedAttribute(para);
    }
    case CMSG_CTRL_ADD_CERT:
        return message_.addCertificateEncoded(ParameterOf<CRYPT_DATA_BLOB>(control));
    case CMSG_CTRL_DEL_CERT:
        return message_.removeCertificateByIndex(ParameterOf<DWORD>(control));
    case CMSG_CTRL_ADD_CRL:
        return message_.addCRLEncoded(ParameterOf<CRYPT_DATA_BLOB>(control));
    case CMSG_CTRL_DEL_CRL:
        return message_.removeCrlByIndex(ParameterOf<DWORD>(control));
    default:
        MessageContext::performControl(control);
    }
}

void SignedMessageDecodeContext::addCertificatesToStore(HCERTSTORE store) const {
    const auto &value = message_.value();
    if (!value.m.certificatesPresent) return;
    for (unsigned i = 0; i < value.certificates.count; ++i) {
        const CACMPT_BLOB certificate = message_.getCertificate(i);
        if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, certificate.data,
                                              certificate.length, CERT_STORE_ADD_ALWAYS, nullptr))
            ThrowLastError();
    }
}

void SignedMessageDecodeContext::addCRLsToStore(HCERTSTORE store) const {
    const auto &value = message_.value();
    if (!value.m.crlsPresent) return;
    for (unsigned i = 0; i < value.crls.count; ++i) {
        const CACMPT_BLOB crl = message_.getCrl(i);
        if (!CertAddEncodedCRLToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, crl.data, crl.length,
                                      CERT_STORE_ADD_ALWAYS, nullptr))
            ThrowLastError();
    }
}

}  // namespace zt::cms
