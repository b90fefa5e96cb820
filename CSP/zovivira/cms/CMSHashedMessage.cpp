// Hashed messages: the DigestedData model with its running digest, and its whole-buffer encoder and decoder.
#include "CMSHashedMessage.h"

#include <cstring>
#include <new>

#include <asn1rt/asn1rt.h>
#include <support/lasterror.h>
#include <winapi/errors.h>
#include <zovivira/ASN1Traits.h>
#include <zovivira/capi.h>
#include <zovivira/exceptions.h>

#include "signed_internal.h"

namespace zt::cms {

constexpr char kDataOid[] = "1.2.840.113549.1.7.1";
// The encode information's OID goes through a 256-byte field that keeps at most this many characters.
constexpr size_t kMaxAlgorithmOid = 254;

HashedMessage::~HashedMessage() {
    if (hash != 0) CryptDestroyHash(hash);
    if (provider != 0) {
        CryptReleaseContext(provider, 0);
        if (release) CryptReleaseContext(provider, 0);
    }
}

void HashedMessage::createDigest() const {
    if (hash != 0) {
        CryptDestroyHash(hash);
        hash = 0;
    }
    PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char *>(digestAlgorithm.algorithm),
                                             CRYPT_HASH_ALG_OID_GROUP_ID);
    if (info == nullptr) throw CAException("CryptFindOIDInfo() failed.", __FILE__, __LINE__);
    if (provider == 0) {
        provider = KvCAPI_I_CryptGetDefaultCryptProv(info->Algid);
        if (provider == 0) ThrowLastError();
    }
    HCRYPTHASH made = 0;
    if (!CryptCreateHash(provider, info->Algid, 0, 0, &made)) ThrowLastError();
    hash = made;
}

void HashedMessage::updateDigest(const unsigned char *data, size_t length) const {
    if (hash == 0) createDigest();
    static const BYTE none = 0;
    if (!CryptHashData(hash, length == 0 ? &none : data, static_cast<DWORD>(length), 0)) ThrowLastError();
}

void HashedMessage::readDigest() const {
    if (hash == 0) {
        digest = CACMPT_BLOB();
        return;
    }
    const CACMPT_BLOB value = HashValue(hash);
    CryptDestroyHash(hash);
    hash = 0;
    digest = value;
}

void HashedMessage::recomputeAttachedDigest() const {
    if (detached) return;
    updateDigest(content.data(), content.size());
    readDigest();
}

void HashedMessage::addData(const unsigned char *data, size_t length) {
    if (detached)
        updateDigest(data, length);
    else
        content.append(data, length);
}

void HashedMessage::setCryptProv(HCRYPTPROV handle) {
    if (handle == 0) return;
    if (!CryptContextAddRef(handle, nullptr, 0)) ThrowLastError();
    if (provider != 0) CryptReleaseContext(provider, 0);
    provider = handle;
}

size_t HashedMessage::getHashAlgorithmBlob(unsigned char *buffer) const {
    const size_t oid = strlen(digestAlgorithm.algorithm) + 1;
    const size_t parameters = digestAlgorithm.parameters.length;
    const size_t size = sizeof(CRYPT_ALGORITHM_IDENTIFIER) + oid + parameters;
    if (buffer == nullptr) return size;
    auto *identifier = reinterpret_cast<CRYPT_ALGORITHM_IDENTIFIER *>(buffer);
    char *text = reinterpret_cast<char *>(buffer + sizeof(CRYPT_ALGORITHM_IDENTIFIER));
    memcpy(text, digestAlgorithm.algorithm, oid);
    identifier->pszObjId = text;
    identifier->Parameters.cbData = static_cast<DWORD>(parameters);
    identifier->Parameters.pbData = parameters == 0 ? nullptr : reinterpret_cast<BYTE *>(text + oid);
    if (parameters != 0) memcpy(text + oid, digestAlgorithm.parameters.data, parameters);
    return size;
}

int HashedMessage::determineVersion() const { return innerContentType == kDataOid ? 0 : 2; }

CACMPT_BLOB HashedMessage::encode() const {
    version = determineVersion();
    return asn1Encode<asn1data::ASN1T_DigestedData, ASN1T_DigestedData_traits, HashedMessage>(*this);
}

CACMPT_BLOB HashedMessage::encodeContentInfo() const {
    version = determineVersion();
    ASN1BEREncodeBuffer buffer;
    asn1data::ASN1T_DigestedData value;
    ASN1T_DigestedData_traits::set(buffer.getCtxtPtr(), value, *this);
    asn1data::ASN1C_DigestedData control(buffer, value);
    ASN1CTXT *ctxt = buffer.getCtxtPtr();
    // The ContentInfo is written around the DigestedData in the same buffer, backwards from its end.
    int length = control.Encode();
    if (length >= 0) length = xe_tag_len(ctxt, 0xA0000000u, length);
    const int type = length < 0 ? length : xe_objid(ctxt, &asn1data::id_digestedData, ASN1EXPL);
    if (type >= 0) length = xe_tag_len(ctxt, 0x20000010u, length + type);
    if (length < 0 || type < 0) throw Asn1Exception(Asn1RuntimeErrorText(*ctxt), __FILE__, __LINE__);
    return CACMPT_BLOB(buffer.getMsgPtr(), static_cast<unsigned>(length));
}

void HashedMessage::decode(const CACMPT_BLOB &der) {
    asn1Decode<asn1data::ASN1T_DigestedData, ASN1T_DigestedData_traits, HashedMessage>(der, *this);
    expectedDigest = digest;
}

void HashedMessage::decodeContentInfo(const CACMPT_BLOB &der) {
    ASN1BERDecodeBuffer buffer(der.data, der.length);
    asn1data::ASN1T_ContentInfo value;
    asn1data::ASN1C_ContentInfo control(buffer, value);
    if (der.data == nullptr || control.Decode() != 0)
        throw Asn1Exception(Asn1RuntimeErrorText(*buffer.getCtxtPtr()), __FILE__, __LINE__);
    if (!OidsEqual(value.contentType, asn1data::id_digestedData)) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_ERROR));
        ZT_THROW_CRYPT(static_cast<DWORD>(CRYPT_E_ASN1_ERROR));
    }
    decode(CACMPT_BLOB(value.content.data, value.content.numocts));
}

}  // namespace zt::cms

void ASN1T_DigestedData_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_DigestedData &value,
                                    const zt::cms::HashedMessage &message) {
    value.version = static_cast<ASN1UINT>(message.version = message.determineVersion());
    ASN1T_AlgorithmIdentifier_traits::set(ctxt, value.digestAlgorithm, message.digestAlgorithm);
    void *block = rtMemHeapAllocZ(ctxt, sizeof(asn1data::ASN1T_EncapsulatedContentInfo));
    if (block == nullptr) throw CAException("out of memory", __FILE__, __LINE__);
    auto *encapsulated = new (block) asn1data::ASN1T_EncapsulatedContentInfo();
    value.encapContentInfo = encapsulated;
    ASN1TObjId_traits::set(ctxt, encapsulated->eContentType, message.innerContentType);
    if (!message.content.empty()) {
        encapsulated->m.eContentPresent = 1;
        encapsulated->eContent.numocts = static_cast<ASN1UINT>(message.content.size());
        encapsulated->eContent.data = message.content.data();
    }
    // An attached message always carries the digest of the content it carries now.
    message.recomputeAttachedDigest();
    ASN1TDynOctStr_traits::set(ctxt, value.digest, message.digest);
}

void ASN1T_DigestedData_traits::get(const asn1data::ASN1T_DigestedData &value, zt::cms::HashedMessage &message) {
    message.version = static_cast<int>(value.version);
    ASN1T_AlgorithmIdentifier_traits::get(value.digestAlgorithm, message.digestAlgorithm);
    const asn1data::ASN1T_EncapsulatedContentInfo &encapsulated = *value.encapContentInfo;
    ASN1TObjId_traits::get(encapsulated.eContentType, message.innerContentType);
    if (encapsulated.m.eContentPresent)
        message.content.assign(encapsulated.eContent.data, encapsulated.eContent.numocts);
    else
        message.content.clear();
    ASN1TDynOctStr_traits::get(value.digest, message.digest);
}

namespace zt::cms {

bool AnswerHashedParameter(const HashedMessage &message, MessageParameter &parameter) {
    switch (parameter.dwParamType) {
    case CMSG_TYPE_PARAM:
        parameter.answerDword(CMSG_HASHED);
        return true;
    case CMSG_INNER_CONTENT_TYPE_PARAM:
        parameter.answer(message.innerContentType.c_str(), message.innerContentType.size() + 1);
        return true;
    case CMSG_HASH_ALGORITHM_PARAM: {
        const size_t size = message.getHashAlgorithmBlob(nullptr);
        GrowMessageSize(0, size);
        if (parameter.pcbData != nullptr) *parameter.pcbData = static_cast<DWORD>(size);
        unsigned char *place = parameter.allocChunk(size);
        if (place != nullptr) message.getHashAlgorithmBlob(place);
        return true;
    }
    case CMSG_HASH_DATA_PARAM:
    case CMSG_COMPUTED_HASH_PARAM:
        message.recomputeAttachedDigest();
        parameter.answer(message.digest.data, message.digest.length);
        return true;
    case CMSG_VERSION_PARAM:
        parameter.answerDword(static_cast<DWORD>(message.version));
        return true;
    default:
        return false;
    }
}

// ---- encoding ----

void HashedMessageEncodeContext::getParam(MessageParameter &parameter) const {
    message_.version = message_.determineVersion();
    if (AnswerHashedParameter(message_, parameter)) return;
    switch (parameter.dwParamType) {
    case CMSG_CONTENT_PARAM:
    case CMSG_BARE_CONTENT_PARAM: {
        const bool bare = parameter.dwParamType == CMSG_BARE_CONTENT_PARAM;
        const CACMPT_BLOB encoding = bare ? message_.encode() : message_.encodeContentInfo();
        return parameter.answer(encoding.data, encoding.length);
    }
    default:
        ZT_THROW_CRYPT(CRYPT_E_INVALID_MSG_TYPE);
    }
}

void HashedMessageEncodeContext::performControl(MessageControl &) { ZT_THROW_CRYPT(CRYPT_E_INVALID_MSG_TYPE); }

void HashedMessageEncodeContext::addData(const unsigned char *data, unsigned long length, int) {
    message_.addData(data, length);
}

void HashedMessageEncodeContext::dataFinished() {
    if (!message_.detached) message_.updateDigest(message_.content.data(), message_.content.size());
    message_.readDigest();
}

void HashedMessageEncodeContext::readInfo(const void *info) {
    if (info == nullptr) throw CAException("invalid CMSG_HASHED_ENCODE_INFO* is NULL", __FILE__, __LINE__);
    const auto &hashed = *static_cast<const CMSG_HASHED_ENCODE_INFO *>(info);
    if (hashed.cbSize != sizeof(CMSG_HASHED_ENCODE_INFO))
        throw CAException("invalid CMSG_HASHED_ENCODE_INFO cbSize", __FILE__, __LINE__);
    const char *oid = hashed.HashAlgorithm.pszObjId;
    // A longer OID cut to the field would name another algorithm.
    if (oid == nullptr || strlen(oid) > kMaxAlgorithmOid) ZT_THROW_CRYPT(ERROR_INVALID_PARAMETER);
    if (hashed.hCryptProv != 0) message_.setCryptProv(hashed.hCryptProv);
    memcpy(message_.digestAlgorithm.algorithm, oid, strlen(oid) + 1);
    const CRYPT_OBJID_BLOB &parameters = hashed.HashAlgorithm.Parameters;
    message_.digestAlgorithm.parameters.assign(parameters.pbData, parameters.pbData ? parameters.cbData : 0);
}

void HashedMessageEncodeContext::setInnerContentType(const char *oid) {
    if (oid != nullptr) message_.innerContentType = oid;
}

unsigned long HashedMessageEncodeContext::getEncodedLength(bool bare) const {
    return (bare ? message_.encode() : message_.encodeContentInfo()).length;
}

unsigned long HashedMessageEncodeContext::getMaxEncodedLength(unsigned long, bool bare, const void *) const {
    return getEncodedLength(bare);
}

const unsigned char *HashedMessageEncodeContext::getEncoded(bool bare) const {
    encoded_ = bare ? message_.encode() : message_.encodeContentInfo();
    return encoded_.data;
}

// ---- decoding ----

void HashedMessageDecodeContext::getParam(MessageParameter &parameter) const {
    if (!decoded_ && parameter.dwParamType != CMSG_TYPE_PARAM) ZT_THROW_CRYPT(static_cast<DWORD>(CRYPT_E_STREAM_MSG_NOT_READY));
    if (AnswerHashedParameter(message_, parameter)) return;
    switch (parameter.dwParamType) {
    case CMSG_CONTENT_PARAM:
        return parameter.answer(message_.content.data(), message_.content.size());
    case CMSG_BARE_CONTENT_PARAM:
    case CMSG_ENCODED_MESSAGE: {
        const bool bare = parameter.dwParamType == CMSG_BARE_CONTENT_PARAM;
        const CACMPT_BLOB encoding = bare ? message_.encode() : message_.encodeContentInfo();
        return parameter.answer(encoding.data, encoding.length);
    }
    default:
        ZT_THROW_CRYPT(CRYPT_E_INVALID_MSG_TYPE);
    }
}

void HashedMessageDecodeContext::performControl(MessageControl &control) {
    if (control.dwCtrlType != CMSG_CTRL_VERIFY_HASH) ZT_THROW_CRYPT(CRYPT_E_INVALID_MSG_TYPE);
    // Before its final update a detached message has no digest of its own to compare yet.
    if (!decoded_ || (message_.detached && !finished_)) {
        SetLastError(static_cast<DWORD>(CRYPT_E_STREAM_MSG_NOT_READY));
        ZT_THROW_CRYPT(static_cast<DWORD>(CRYPT_E_STREAM_MSG_NOT_READY));
    }
    message_.recomputeAttachedDigest();
    if (!(message_.digest == message_.expectedDigest)) {
        SetLastError(static_cast<DWORD>(CRYPT_E_HASH_VALUE));
        ZT_THROW_CRYPT(static_cast<DWORD>(CRYPT_E_HASH_VALUE));
    }
}

void HashedMessageDecodeContext::addData(const unsigned char *data, unsigned long length, int) {
    if (!message_.detached)
        throw CAException("Message is not detached. Data must be in the message.", __FILE__, __LINE__);
    if (finished_) throw CAException("No more data: input is finished.", __FILE__, __LINE__);
    if (!decoded_) throw CAException("Message should be added first.", __FILE__, __LINE__);
    message_.addData(data, length);
}

void HashedMessageDecodeContext::dataFinished() {
    finished_ = true;
    if (!message_.detached) message_.updateDigest(message_.content.data(), message_.content.size());
    message_.readDigest();
}

void HashedMessageDecodeContext::setEncoded(const unsigned char *data, unsigned long length) {
    message_.decode(CACMPT_BLOB(data, static_cast<unsigned>(length)));
    decoded_ = true;
}

void HashedMessageDecodeContext::addCertificatesToStore(HCERTSTORE) const {
    throw CAException("HashedMessageDecodeContext::addCertificatesToStore() unsupported.", __FILE__, __LINE__);
}

void HashedMessageDecodeContext::addCRLsToStore(HCERTSTORE) const {
    throw CAException("HashedMessageDecodeContext::addCRLsToStore() unsupported.", __FILE__, __LINE__);
}

}  // namespace zt::cms
