// Enveloped messages read back: parameters, recipient descriptions in the PKCS#7 and CMS layouts, and the
// decrypt controls, which have a recipient's key unwrap the content key and decrypt the content with it.
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include <asn1rt/asn1rt.h>
#include <cms/gost_keys.h>
#include <support/lasterror.h>
#include <winapi/errors.h>
#include <zovivira/ASN1Util.h>
#include <zovivira/capi.h>
#include <zovivira/exceptions.h>

#include "CMSEnvelopedMessage.h"
#include "blob_layout.h"
#include "gost_key_steps.h"
#include "signed_internal.h"

namespace zt::cms {

using asn1data::ASN1T_IssuerAndSerialNumber;
using asn1data::ASN1T_KeyAgreeRecipientInfo;
using asn1data::ASN1T_KeyTransRecipientInfo;
using asn1data::ASN1T_RecipientInfo;

namespace {

constexpr size_t kOidSlot = 32;
constexpr const char kKeyIdTransport[] =
    "KeyIdentifier field as KeyTransRecipientInfo->RecipientIdentifier is not supported.";
constexpr const char kOnlyOriginatorKey[] =
    "Only OriginatorPublicKey is supported as KeyAgreeRecipientInfo->originator.";
// The GOST R 34.12-2015 KExp15 key exports with Magma and with Kuznyechik, matched exactly.
constexpr const char *kGr3412Wraps[] = {"1.2.643.7.1.1.7.1.1", "1.2.643.7.1.1.7.2.1"};

[[noreturn]] void Throw(const char *text) { throw CAException(text, __FILE__, __LINE__); }

[[noreturn]] void InvalidIndex() {
    SetLastError(CRYPT_E_INVALID_INDEX);
    ZT_THROW_CRYPT(CRYPT_E_INVALID_INDEX);
}

bool IsGr3412Wrap(const char *oid) {
    if (oid == nullptr) return false;
    for (const char *wrap : kGr3412Wraps)
        if (strcmp(oid, wrap) == 0) return true;
    return false;
}

// The issuer's DER and the serial number in the CryptoAPI's order.
void IssuerAndSerial(ASN1CTXT *ctxt, const ASN1T_IssuerAndSerialNumber &id, std::vector<BYTE> &issuer,
                     std::vector<BYTE> &serial) {
    auto name = EncodeInto(ctxt, [&](ASN1CTXT *c) {
        return asn1data::asn1E_Name(c, const_cast<asn1data::ASN1T_Name *>(&id.issuer), ASN1EXPL);
    });
    issuer.assign(name.first, name.first + name.second);
    auto number = EncodeInto(ctxt, [&](ASN1CTXT *c) {
        return asn1data::asn1E_CertificateSerialNumber(c, const_cast<const char **>(&id.serialNumber), ASN1EXPL);
    });
    serial = SerialBlob(CACMPT_BLOB(number.first, static_cast<unsigned>(number.second)));
}

// An object identifier in a 32-byte text slot of a key-agreement description.
void PlaceOidSlot(BlobLayout &layout, const ASN1OBJID &oid, LPSTR *target) {
    std::string text;
    if (!oid2str(text, &oid) || text.size() >= kOidSlot) Throw("Can't convert ASN1OBJID to char*.");
    char slot[kOidSlot] = {};
    memcpy(slot, text.c_str(), text.size());
    char *at = reinterpret_cast<char *>(layout.place(slot, kOidSlot));
    if (target != nullptr) *target = at;
}

// Algorithm parameters (when present) placed and rounded up to eight bytes.
void PlaceRoundedParameters(BlobLayout &layout, const asn1data::ASN1T_AlgorithmIdentifier &algorithm,
                            CRYPT_OBJID_BLOB *target) {
    const size_t n = algorithm.m.parametersPresent ? algorithm.parameters.numocts : 0;
    layout.blob(target, algorithm.parameters.data, n);
    layout.alignTo8();
}

class KeyHolder {
public:
    explicit KeyHolder(HCRYPTKEY key) : key_(key) {}
    ~KeyHolder() {
        if (key_ != 0) {
            const DWORD saved = GetLastError();
            CryptDestroyKey(key_);
            SetLastError(saved);
        }
    }
    KeyHolder(const KeyHolder &) = delete;
    KeyHolder &operator=(const KeyHolder &) = delete;

private:
    HCRYPTKEY key_;
};

// The content-encryption algorithm of the message as the import functions take it.
struct ContentAlgorithm {
    explicit ContentAlgorithm(const asn1data::ASN1T_AlgorithmIdentifier &algorithm)
        : oid(OidText(algorithm.algorithm)) {
        value.pszObjId = oid.data();
        if (algorithm.m.parametersPresent)
            value.Parameters = {algorithm.parameters.numocts, const_cast<BYTE *>(algorithm.parameters.data)};
    }
    std::string oid;
    CRYPT_ALGORITHM_IDENTIFIER value{};
};

template <class Para>
using ImportFunction = BOOL (*)(PCRYPT_ALGORITHM_IDENTIFIER, Para *, DWORD, void *, HCRYPTKEY *);

// Runs the import chosen by the key-encryption OID; an exception inside it is a failure like FALSE.
template <class Para>
HCRYPTKEY Import(const EnvelopedMessage &message, Para para, const char *keyEncryptionOid, ImportFunction<Para> plain,
                 ImportFunction<Para> gr3412) {
    ContentAlgorithm content(message.data.encryptedContentInfo.contentEncryptionAlgorithm);
    const ImportFunction<Para> import = IsGr3412Wrap(keyEncryptionOid) ? gr3412 : plain;
    HCRYPTKEY key = 0;
    BOOL done = FALSE;
    try {
        done = import(&content.value, &para, 0, nullptr, &key);
    } catch (...) {
        done = FALSE;
        if (GetLastError() == 0) SetLastError(static_cast<DWORD>(NTE_FAIL));
    }
    if (!done) {
        if (key != 0) CryptDestroyKey(key);
        const DWORD code = GetLastError() != 0 ? GetLastError() : static_cast<DWORD>(NTE_FAIL);
        SetLastError(code);
        ZT_THROW_CRYPT(code);
    }
    return key;
}

}  // namespace

EnvelopedMessageDecodeContext::~EnvelopedMessageDecodeContext() {
    if (release_ && provider_ != 0) CryptReleaseContext(provider_, 0);
}

void EnvelopedMessageDecodeContext::setEncoded(const unsigned char *data, unsigned long length) {
    if (finished_) throw CAException("No more data: input is finished.", __FILE__, __LINE__);
    // A new message replaces the old one only once it has decoded, so a bad update loses nothing.
    auto fresh = std::make_unique<EnvelopedMessage>();
    fresh->encoded.assign(data, data ? length : 0);
    fresh->decode(false);
    message_ = std::move(fresh);
    content_.clear();
    blob_.clear();
    blob_.shrink_to_fit();
    blobForm_ = BlobForm::None;
}

void EnvelopedMessageDecodeContext::dataFinished() {
    finished_ = true;
    decoded_ = true;
}

void EnvelopedMessageDecodeContext::addData(const unsigned char *, unsigned long, int) {
    throw CAException("Detached enveloped messages are unsupported yet.", __FILE__, __LINE__);
}

void EnvelopedMessageDecodeContext::setDetached(bool detached) {
    if (detached) throw CAException("Detached enveloped messages are unsupported yet.", __FILE__, __LINE__);
}

void EnvelopedMessageDecodeContext::addCertificatesToStore(HCERTSTORE) const {
    throw CAException("EnvelopedMessageDecodeContext::addCertificatesToStore() unsupported.", __FILE__, __LINE__);
}

void EnvelopedMessageDecodeContext::addCRLsToStore(HCERTSTORE) const {
    throw CAException("EnvelopedMessageDecodeContext::addCRLsToStore() unsupported.", __FILE__, __LINE__);
}

std::string EnvelopedMessageDecodeContext::getInnerContentTypeStringOID() const {
    return OidText(message_->data.encryptedContentInfo.contentType);
}

size_t EnvelopedMessageDecodeContext::getInnerContentTypeStringOIDLength() const {
    return getInnerContentTypeStringOID().size() + 1;
}

const ASN1T_RecipientInfo &EnvelopedMessageDecodeContext::recipient(unsigned index) const {
    const auto *found = static_cast<const ASN1T_RecipientInfo *>(NodeAt(message_->data.recipientInfos, index));
    if (found == nullptr) InvalidIndex();
    return *found;
}

void EnvelopedMessageDecodeContext::makeBlob(BlobForm form, unsigned index) const {
    if (blobForm_ == form && blobIndex_ == index) return;
    blobForm_ = BlobForm::None;
    if (form == BlobForm::Pkcs7)
        makeRecipientBlob(index);
    else
        makeCMSRecipientBlob(index);
    blobForm_ = form;
    blobIndex_ = index;
}

size_t EnvelopedMessageDecodeContext::getRecipientDataSize(unsigned index) const {
    makeBlob(BlobForm::Pkcs7, index);
    return blob_.size();
}

const unsigned char *EnvelopedMessageDecodeContext::getRecipientData(unsigned index) const {
    makeBlob(BlobForm::Pkcs7, index);
    return blob_.data();
}

size_t EnvelopedMessageDecodeContext::getCMSRecipientDataSize(unsigned index) const {
    makeBlob(BlobForm::Cms, index);
    return blob_.size();
}

const unsigned char *EnvelopedMessageDecodeContext::getCMSRecipientData(unsigned index) const {
    makeBlob(BlobForm::Cms, index);
    return blob_.data();
}

void EnvelopedMessageDecodeContext::makeRecipientBlob(unsigned index) const {
    const ASN1T_RecipientInfo &info = recipient(index);
    if (info.t != T_RecipientInfo_ktri || info.u.ktri == nullptr) Throw("Only KeyTransRecipientInfo is supported.");
    const ASN1T_KeyTransRecipientInfo &ktri = *info.u.ktri;
    if (ktri.rid.t != T_RecipientIdentifier_issuerAndSerialNumber || ktri.rid.u.issuerAndSerialNumber == nullptr)
        Throw(kKeyIdTransport);
    std::vector<BYTE> issuer, serial;
    IssuerAndSerial(message_->ctxt(), *ktri.rid.u.issuerAndSerialNumber, issuer, serial);
    auto fill = [issuer, serial](unsigned char *buffer) {
        auto *cert = reinterpret_cast<CERT_INFO *>(buffer);
        BlobLayout layout(buffer, sizeof(CERT_INFO));
        layout.blob(cert ? &cert->SerialNumber : nullptr, serial.data(), serial.size());
        layout.blob(cert ? &cert->Issuer : nullptr, issuer.data(), issuer.size());
        return layout.offset();
    };
    layOut(fill);
}

void EnvelopedMessageDecodeContext::makeCMSRecipientBlob(unsigned index) const {
    const ASN1T_RecipientInfo &info = recipient(index);
    std::vector<BYTE> issuer, serial;
    std::function<size_t(unsigned char *)> fill;
    if (info.t == T_RecipientInfo_ktri && info.u.ktri != nullptr) {
        const ASN1T_KeyTransRecipientInfo &ktri = *info.u.ktri;
        if (ktri.rid.t != T_RecipientIdentifier_issuerAndSerialNumber || ktri.rid.u.issuerAndSerialNumber == nullptr)
            Throw(kKeyIdTransport);
        IssuerAndSerial(message_->ctxt(), *ktri.rid.u.issuerAndSerialNumber, issuer, serial);
        fill = [issuer, serial, transport = info.u.ktri](unsigned char *buffer) {
            const ASN1T_KeyTransRecipientInfo &ktri = *transport;
            auto *head = reinterpret_cast<CMSG_CMS_RECIPIENT_INFO *>(buffer);
            auto *record = buffer ? reinterpret_cast<CMSG_KEY_TRANS_RECIPIENT_INFO *>(buffer + sizeof *head) : nullptr;
            BlobLayout layout(buffer, sizeof(CMSG_CMS_RECIPIENT_INFO) + sizeof(CMSG_KEY_TRANS_RECIPIENT_INFO));
            if (head != nullptr) {
                head->dwRecipientChoice = CMSG_KEY_TRANS_RECIPIENT;
                head->pKeyTrans = record;
                record->dwVersion = 0;
                record->RecipientId.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
            }
            CERT_ISSUER_SERIAL_NUMBER *id = record ? &record->RecipientId.IssuerSerialNumber : nullptr;
            layout.blob(id ? &id->SerialNumber : nullptr, serial.data(), serial.size());
            layout.blob(id ? &id->Issuer : nullptr, issuer.data(), issuer.size());
            layout.algorithm(record ? &record->KeyEncryptionAlgorithm : nullptr, ktri.keyEncryptionAlgorithm);
            layout.blob(record ? &record->EncryptedKey : nullptr, ktri.encryptedKey.data, ktri.encryptedKey.numocts);
            return layout.offset();
        };
    } else if (info.t == T_RecipientInfo_kari && info.u.kari != nullptr) {
        const ASN1T_KeyAgreeRecipientInfo &kari = *info.u.kari;
        if (kari.originator.t != T_OriginatorIdentifierOrKey_originatorKey ||
            kari.originator.u.originatorKey == nullptr)
            Throw(kOnlyOriginatorKey);
        const auto *first =
            static_cast<const asn1data::ASN1T_RecipientEncryptedKey *>(NodeAt(kari.recipientEncryptedKeys, 0));
        if (first == nullptr) throw Asn1Exception("RecipientEncryptedKeys is empty.", __FILE__, __LINE__);
        if (first->rid.t != T_KeyAgreeRecipientIdentifier_issuerAndSerialNumber ||
            first->rid.u.issuerAndSerialNumber == nullptr)
            Throw("KeyIdentifier field as KeyAgreeRecipientInfo->RecipientIdentifier is not supported.");
        IssuerAndSerial(message_->ctxt(), *first->rid.u.issuerAndSerialNumber, issuer, serial);
        fill = [issuer, serial, agreement = info.u.kari, first](unsigned char *buffer) {
            const ASN1T_KeyAgreeRecipientInfo &kari = *agreement;
            const asn1data::ASN1T_OriginatorPublicKey &originator = *kari.originator.u.originatorKey;
            auto *head = reinterpret_cast<CMSG_CMS_RECIPIENT_INFO *>(buffer);
            auto *record = buffer ? reinterpret_cast<CMSG_KEY_AGREE_RECIPIENT_INFO *>(buffer + sizeof *head) : nullptr;
            BlobLayout layout(buffer, sizeof(CMSG_CMS_RECIPIENT_INFO) + sizeof(CMSG_KEY_AGREE_RECIPIENT_INFO));
            if (head != nullptr) {
                head->dwRecipientChoice = CMSG_KEY_AGREE_RECIPIENT;
                head->pKeyAgree = record;
                record->dwVersion = 3;
                record->dwOriginatorChoice = CMSG_KEY_AGREE_ORIGINATOR_PUBLIC_KEY;
                record->cRecipientEncryptedKeys = 1;
            }
            CERT_PUBLIC_KEY_INFO *key = record ? &record->OriginatorPublicKeyInfo : nullptr;
            PlaceOidSlot(layout, originator.algorithm.algorithm, key ? &key->Algorithm.pszObjId : nullptr);
            PlaceRoundedParameters(layout, originator.algorithm, key ? &key->Algorithm.Parameters : nullptr);
            CRYPT_DATA_BLOB bits{};
            layout.blob(&bits, originator.publicKey.data, originator.publicKey.numbits / 8);
            if (key != nullptr) key->PublicKey = {bits.cbData, bits.pbData, 0};
            layout.alignTo8();
            layout.blob(record ? &record->UserKeyingMaterial : nullptr, kari.ukm.data,
                        kari.m.ukmPresent ? kari.ukm.numocts : 0);
            PlaceOidSlot(layout, kari.keyEncryptionAlgorithm.algorithm,
                         record ? &record->KeyEncryptionAlgorithm.pszObjId : nullptr);
            PlaceRoundedParameters(layout, kari.keyEncryptionAlgorithm,
                                   record ? &record->KeyEncryptionAlgorithm.Parameters : nullptr);
            // The keying material has any length; the pointer that follows is kept aligned.
            layout.alignTo8();
            CMSG_RECIPIENT_ENCRYPTED_KEY_INFO *element = nullptr;
            const size_t elementAt = layout.offset() + sizeof(void *);
            if (buffer != nullptr) element = reinterpret_cast<CMSG_RECIPIENT_ENCRYPTED_KEY_INFO *>(buffer + elementAt);
            auto **array =
                reinterpret_cast<CMSG_RECIPIENT_ENCRYPTED_KEY_INFO **>(layout.place(&element, sizeof element));
            if (record != nullptr) record->rgpRecipientEncryptedKeys = array;
            CMSG_RECIPIENT_ENCRYPTED_KEY_INFO blank{};
            layout.place(&blank, sizeof blank);
            if (element != nullptr) element->RecipientId.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
            CERT_ISSUER_SERIAL_NUMBER *id = element ? &element->RecipientId.IssuerSerialNumber : nullptr;
            layout.blob(id ? &id->SerialNumber : nullptr, serial.data(), serial.size());
            layout.blob(id ? &id->Issuer : nullptr, issuer.data(), issuer.size());
            layout.blob(element ? &element->EncryptedKey : nullptr, first->encryptedKey.data,
                        first->encryptedKey.numocts);
            return layout.offset();
        };
    } else {
        Throw("Only KeyTransRecipientInfo and KeyAgreeRecipientInfo are supported.");
    }
    layOut(fill);
}

void EnvelopedMessageDecodeContext::layOut(std::function<size_t(unsigned char *)> fill) const {
    // The kept blob points into itself; an answer is laid out again in the caller's buffer, so that its
    // pointers point there.
    std::vector<unsigned char> bytes(fill(nullptr));
    fill(bytes.data());
    blob_.swap(bytes);
    blobFill_ = std::move(fill);
}

void EnvelopedMessageDecodeContext::getParam(MessageParameter &parameter) const {
    if (!message_ && parameter.dwParamType != CMSG_TYPE_PARAM) ZT_THROW_CRYPT(CRYPT_E_STREAM_MSG_NOT_READY);
    switch (parameter.dwParamType) {
    case CMSG_TYPE_PARAM:
        return parameter.answerDword(CMSG_ENVELOPED);
    case CMSG_CONTENT_PARAM:
        return parameter.answer(content_.data(), content_.size());
    case CMSG_BARE_CONTENT_PARAM:
        if (message_->bare.empty()) message_->encode(true);
        return parameter.answer(message_->bare.data(), message_->bare.size());
    case CMSG_INNER_CONTENT_TYPE_PARAM: {
        const std::string oid = getInnerContentTypeStringOID();
        return parameter.answer(oid.c_str(), oid.size() + 1);
    }
    case CMSG_RECIPIENT_COUNT_PARAM:
    case CMSG_CMS_RECIPIENT_COUNT_PARAM:
        return parameter.answerDword(static_cast<DWORD>(message_->data.recipientInfos.count));
    case CMSG_RECIPIENT_INFO_PARAM:
    case CMSG_CMS_RECIPIENT_INFO_PARAM: {
        recipient(parameter.dwIndex);
        const BlobForm form = parameter.dwParamType == CMSG_RECIPIENT_INFO_PARAM ? BlobForm::Pkcs7 : BlobForm::Cms;
        makeBlob(form, parameter.dwIndex);
        return AnswerBlob(parameter, blobFill_);
    }
    case CMSG_ENCODED_MESSAGE:
        if (message_->encoded.empty()) message_->encode(false);
        return parameter.answer(message_->encoded.data(), message_->encoded.size());
    case CMSG_VERSION_PARAM:
        return parameter.answerDword(static_cast<DWORD>(message_->data.version));
    default:
        MessageContext::getParam(parameter);
    }
}

void EnvelopedMessageDecodeContext::performControl(MessageControl &control) {
    const DWORD type = control.dwCtrlType;
    if (type != CMSG_CTRL_DECRYPT && type != CMSG_CTRL_KEY_TRANS_DECRYPT && type != CMSG_CTRL_KEY_AGREE_DECRYPT)
        return MessageContext::performControl(control);
    if (!message_) ZT_THROW_CRYPT(CRYPT_E_STREAM_MSG_NOT_READY);
    if (control.pvCtrlPara == nullptr) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
    if (type == CMSG_CTRL_DECRYPT) return decrypt(*static_cast<const CMSG_CTRL_DECRYPT_PARA *>(control.pvCtrlPara));
    if (type == CMSG_CTRL_KEY_TRANS_DECRYPT)
        return decrypt(*static_cast<const CMSG_CTRL_KEY_TRANS_DECRYPT_PARA *>(control.pvCtrlPara));
    decrypt(*static_cast<const CMSG_CTRL_KEY_AGREE_DECRYPT_PARA *>(control.pvCtrlPara));
}

namespace {

// Content whose MAC nobody checks is not handed out.
bool IsUncheckedMacContent(const EnvelopedMessage &message) {
    const ContentAlgorithm content(message.data.encryptedContentInfo.contentEncryptionAlgorithm);
    return IsMacContentCipher(content.oid.c_str());
}

}  // namespace

void EnvelopedMessageDecodeContext::decrypt(const CMSG_CTRL_DECRYPT_PARA &para) {
    content_.clear();
    if (IsUncheckedMacContent(*message_)) ZT_THROW_CRYPT_AND_SET(NTE_BAD_ALGID);
    decryptWith(acquireContentEncryptKey(para));
}

void EnvelopedMessageDecodeContext::decrypt(const CMSG_CTRL_KEY_TRANS_DECRYPT_PARA &para) {
    content_.clear();
    if (IsUncheckedMacContent(*message_)) ZT_THROW_CRYPT_AND_SET(NTE_BAD_ALGID);
    decryptWith(acquireContentEncryptKey(para));
}

void EnvelopedMessageDecodeContext::decrypt(const CMSG_CTRL_KEY_AGREE_DECRYPT_PARA &para) {
    content_.clear();
    if (IsUncheckedMacContent(*message_)) ZT_THROW_CRYPT_AND_SET(NTE_BAD_ALGID);
    decryptWith(acquireContentEncryptKey(para));
}

void EnvelopedMessageDecodeContext::decryptWith(HCRYPTKEY key) {
    KeyHolder holder(key);
    const asn1data::ASN1T_EncryptedContentInfo &info = message_->data.encryptedContentInfo;
    if (!info.m.encryptedContentPresent) throw CAException("EncryptedContent is absent.", __FILE__, __LINE__);
    content_.assign(info.encryptedContent.data, info.encryptedContent.numocts);
    if (content_.empty()) return;
    DWORD length = static_cast<DWORD>(content_.size());
    if (!CryptDecrypt(key, 0, TRUE, 0, content_.data(), &length)) {
        // A failed decryption leaves no content: the copied ciphertext could be taken for it.
        const DWORD code = GetLastError();
        content_.clear();
        SetLastError(code);
        ZT_THROW_CRYPT(code);
    }
}

HCRYPTKEY EnvelopedMessageDecodeContext::acquireContentEncryptKey(const CMSG_CTRL_DECRYPT_PARA &para) const {
    const ASN1T_RecipientInfo &info = recipient(para.dwRecipientIndex);
    if (info.t != T_RecipientInfo_ktri || info.u.ktri == nullptr) Throw("Only KeyTransRecipientInfo is expected.");
    const ASN1T_KeyTransRecipientInfo &ktri = *info.u.ktri;
    const ContentAlgorithm keyEncryption(ktri.keyEncryptionAlgorithm);
    CMSG_KEY_TRANS_RECIPIENT_INFO recipientInfo{};
    recipientInfo.dwVersion = ktri.version;
    recipientInfo.KeyEncryptionAlgorithm = keyEncryption.value;
    recipientInfo.EncryptedKey = {ktri.encryptedKey.numocts, const_cast<BYTE *>(ktri.encryptedKey.data)};
    CMSG_CTRL_KEY_TRANS_DECRYPT_PARA transport{};
    transport.cbSize = sizeof transport;
    transport.hCryptProv = para.hCryptProv;
    transport.dwKeySpec = para.dwKeySpec;
    transport.pKeyTrans = &recipientInfo;
    transport.dwRecipientIndex = para.dwRecipientIndex;
    return Import<CMSG_CTRL_KEY_TRANS_DECRYPT_PARA>(*message_, transport, keyEncryption.oid.c_str(),
                                                    DIzeMsgDllImportKeyTrans, DIzeMsgDllImportKeyTrans_GR3412);
}

HCRYPTKEY EnvelopedMessageDecodeContext::acquireContentEncryptKey(const CMSG_CTRL_KEY_TRANS_DECRYPT_PARA &para) const {
    const ASN1T_RecipientInfo &info = recipient(para.dwRecipientIndex);
    if (info.t != T_RecipientInfo_ktri || info.u.ktri == nullptr) Throw("Only KeyTransRecipientInfo is expected.");
    if (para.pKeyTrans == nullptr) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
    return Import<CMSG_CTRL_KEY_TRANS_DECRYPT_PARA>(*message_, para, para.pKeyTrans->KeyEncryptionAlgorithm.pszObjId,
                                                    DIzeMsgDllImportKeyTrans, DIzeMsgDllImportKeyTrans_GR3412);
}

HCRYPTKEY EnvelopedMessageDecodeContext::acquireContentEncryptKey(const CMSG_CTRL_KEY_AGREE_DECRYPT_PARA &para) const {
    const ASN1T_RecipientInfo &info = recipient(para.dwRecipientIndex);
    if (info.t != T_RecipientInfo_kari || info.u.kari == nullptr) Throw("Only KeyAgreeRecipientInfo is expected.");
    if (info.u.kari->originator.t != T_OriginatorIdentifierOrKey_originatorKey) Throw(kOnlyOriginatorKey);
    if (para.pKeyAgree == nullptr) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
    return Import<CMSG_CTRL_KEY_AGREE_DECRYPT_PARA>(*message_, para, para.pKeyAgree->KeyEncryptionAlgorithm.pszObjId,
                                                    DIzeMsgDllImportKeyAgree, DIzeMsgDllImportKeyAgree_GR3412);
}

}  // namespace zt::cms
