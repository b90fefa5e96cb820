// Enveloped messages: the EnvelopedData model and the whole-buffer encoder, which has the content key made,
// wraps it for every recipient and encrypts the content in place.
#include "CMSEnvelopedMessage.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <asn1rt/scoped_context.h>
#include <cms/gost_keys.h>
#include <secmem/secmem.h>
#include <support/lasterror.h>
#include <winapi/errors.h>
#include <zovivira/ASN1Traits.h>
#include <zovivira/ASN1Types.h>
#include <zovivira/ASN1Util.h>
#include <zovivira/capi.h>
#include <zovivira/exceptions.h>

#include "signed_internal.h"

namespace zt::cms {

using asn1data::ASN1T_KeyAgreeRecipientInfo;
using asn1data::ASN1T_KeyTransRecipientInfo;

namespace {

std::atomic<WipedBytesObserver> wipedObserver{nullptr};

// Frees a block of wiped bytes, once it is wiped, where an observer can look at it first.
void ReleaseWatched(void *, void *block, unsigned long capacity) {
    if (WipedBytesObserver observer = wipedObserver.load())
        observer(static_cast<const unsigned char *>(block), static_cast<size_t>(capacity));
    std::free(block);
}

// CTR-ACPKM with OMAC: such messages carry a MAC in an unprotected attribute that nothing here makes or
// checks, so they are neither written nor opened.
constexpr const char *kMacCiphers[] = {"1.2.643.7.1.1.5.1.2", "1.2.643.7.1.1.5.2.2"};

[[noreturn]] void OutOfMemory() { throw CAException("out of memory", __FILE__, __LINE__); }
[[noreturn]] void InvalidArgument() { ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG)); }

void *EnvelopedMessageAlloc(size_t size) { return std::malloc(size); }
void EnvelopedMessageFree(void *memory) { std::free(memory); }

// Whether a structure of cbSize bytes reaches past the end of the member at `offset` of `size` bytes.
bool Has(DWORD cbSize, size_t offset, size_t size) { return cbSize >= offset + size; }
#define ZT_HAS(info, member) Has((info).cbSize, offsetof(CMSG_ENVELOPED_ENCODE_INFO, member), sizeof((info).member))

// Frees what a key function handed back when the scope ends, also when a step throws.
class FreeOnExit {
public:
    explicit FreeOnExit(PFN_CMSG_FREE free) : free_(free) {}
    ~FreeOnExit() {
        for (int i = count_ - 1; i >= 0; --i)
            if (blocks_[i] != nullptr) free_(blocks_[i]);
    }
    FreeOnExit(const FreeOnExit &) = delete;
    FreeOnExit &operator=(const FreeOnExit &) = delete;
    void add(void *block) { blocks_[count_++] = block; }

private:
    PFN_CMSG_FREE free_;
    void *blocks_[8] = {};
    int count_ = 0;
};

}  // namespace

bool IsMacContentCipher(const char *oid) {
    if (oid == nullptr) return false;
    for (const char *mac : kMacCiphers)
        if (strcmp(oid, mac) == 0) return true;
    return false;
}

// ---- wiped bytes ----

void SetWipedBytesObserver(WipedBytesObserver observer) { wipedObserver.store(observer); }

void WipedBytes::reserve(size_t capacity) {
    // The capacity rides in the holder's tag, for the observer that sees the block between wipe and free.
    SecretBytes fresh(std::malloc(capacity), capacity, ReleaseWatched, nullptr, capacity);
    if (!fresh) ZT_THROW_CRYPT(static_cast<DWORD>(E_OUTOFMEMORY));
    if (size_ != 0) memcpy(fresh.data(), block_.data(), size_);
    block_ = static_cast<SecretBytes &&>(fresh);
}

void WipedBytes::append(const unsigned char *bytes, size_t n) {
    if (n == 0) return;
    const size_t total = GrowMessageSize(size_, n);
    if (total > block_.size()) {
        size_t grown = block_.size() < 4096 ? 4096 : block_.size();
        while (grown < total) grown = grown > kMaxMessageSize / 2 ? kMaxMessageSize : grown * 2;
        reserve(grown);
    }
    memcpy(block_.data() + size_, bytes, n);
    size_ = total;
}

void WipedBytes::assign(const unsigned char *bytes, size_t n) {
    clear();
    append(bytes, n);
}

void WipedBytes::clear() {
    block_.reset();
    size_ = 0;
}

// ---- the message ----

EnvelopedMessage::EnvelopedMessage() {
    if (encodeBuffer_.getCtxtPtr() == nullptr) OutOfMemory();
    data.encryptedContentInfo.contentType = asn1data::id_data;
}

ASN1CTXT *EnvelopedMessage::ctxt() { return encodeBuffer_.getCtxtPtr(); }

void *EnvelopedMessage::allocate(size_t size) {
    void *block = rtMemHeapAllocZ(ctxt(), size == 0 ? 1 : size);
    if (block == nullptr) OutOfMemory();
    return block;
}

void EnvelopedMessage::addRecipient(ASN1T_KeyTransRecipientInfo &recipient) {
    auto *choice =
        static_cast<asn1data::ASN1T_RecipientInfo *>(rtMemHeapAllocZ(ctxt(), sizeof(asn1data::ASN1T_RecipientInfo)));
    if (choice == nullptr) OutOfMemory();
    new (choice) asn1data::ASN1T_RecipientInfo();
    choice->t = T_RecipientInfo_ktri;
    choice->u.ktri = &recipient;
    if (rtDListAppend(ctxt(), &data.recipientInfos, choice) == nullptr) OutOfMemory();
}

void EnvelopedMessage::addRecipient(ASN1T_KeyAgreeRecipientInfo &recipient) {
    auto *choice =
        static_cast<asn1data::ASN1T_RecipientInfo *>(rtMemHeapAllocZ(ctxt(), sizeof(asn1data::ASN1T_RecipientInfo)));
    if (choice == nullptr) OutOfMemory();
    new (choice) asn1data::ASN1T_RecipientInfo();
    choice->t = T_RecipientInfo_kari;
    choice->u.kari = &recipient;
    if (rtDListAppend(ctxt(), &data.recipientInfos, choice) == nullptr) OutOfMemory();
}

void EnvelopedMessage::encode(bool asBare) {
    const auto [bytes, length] = EncodeInto(ctxt(), [&](ASN1CTXT *c) {
        int ll = asn1data::asn1E_EnvelopedData(c, &data, ASN1EXPL);
        if (asBare || ll < 0) return ll;
        ll = xe_tag_len(c, 0xA0000000u, ll);
        if (ll < 0) return ll;
        const int type = xe_objid(c, &asn1data::id_envelopedData, ASN1EXPL);
        return type < 0 ? type : xe_tag_len(c, 0x20000010u, ll + type);
    });
    (asBare ? bare : encoded).append(bytes, length);
}

void EnvelopedMessage::decode(bool partial) {
    // Decoded on the message's heap; octet strings of the value may point into the encoded vector, which
    // therefore stays as it is while the value lives.
    ASN1ScopedContext decoder(ctxt());
    if (!decoder.ready()) OutOfMemory();
    xd_setp(decoder.get(), encoded.data(), encoded.size());
    const int status = asn1data::asn1D_EnvelopedData(decoder.get(), &data, ASN1EXPL, 0);
    const bool atEnd = decoder.get()->buffer.byteIndex >= decoder.get()->buffer.size || status == ASN1_ERR_END_OF_DATA;
    const std::string text = status < 0 ? Asn1RuntimeErrorText(*decoder.get()) : std::string();
    if (status < 0 && !(partial && atEnd)) throw Asn1Exception(text, __FILE__, __LINE__);
}

size_t EnvelopedMessage::getEnvelopeAlgorithmBlobLength() const {
    const asn1data::ASN1T_AlgorithmIdentifier &algorithm = data.encryptedContentInfo.contentEncryptionAlgorithm;
    const size_t parameters = algorithm.m.parametersPresent ? algorithm.parameters.numocts : 0;
    return sizeof(CRYPT_ALGORITHM_IDENTIFIER) + OidText(algorithm.algorithm).size() + 1 + parameters;
}

void EnvelopedMessage::getEnvelopeAlgorithmBlob(unsigned char *buffer) const {
    const asn1data::ASN1T_AlgorithmIdentifier &algorithm = data.encryptedContentInfo.contentEncryptionAlgorithm;
    const std::string oid = OidText(algorithm.algorithm);
    const size_t parameters = algorithm.m.parametersPresent ? algorithm.parameters.numocts : 0;
    auto *identifier = reinterpret_cast<CRYPT_ALGORITHM_IDENTIFIER *>(buffer);
    char *text = reinterpret_cast<char *>(buffer + sizeof(CRYPT_ALGORITHM_IDENTIFIER));
    memcpy(text, oid.c_str(), oid.size() + 1);
    identifier->pszObjId = text;
    identifier->Parameters.cbData = static_cast<DWORD>(parameters);
    identifier->Parameters.pbData = parameters == 0 ? nullptr : reinterpret_cast<BYTE *>(text + oid.size() + 1);
    if (parameters != 0) memcpy(identifier->Parameters.pbData, algorithm.parameters.data, parameters);
}

// ---- encoding ----

EnvelopedMessageEncodeContext::EnvelopedMessageEncodeContext() {
    contentEncryptInfo_.cbSize = offsetof(CMSG_CONTENT_ENCRYPT_INFO, dwFlags) + sizeof(DWORD);
    contentEncryptInfo_.pfnAlloc = EnvelopedMessageAlloc;
    contentEncryptInfo_.pfnFree = EnvelopedMessageFree;
}

EnvelopedMessageEncodeContext::~EnvelopedMessageEncodeContext() { freeContentEncryptInfo(); }

void EnvelopedMessageEncodeContext::freeContentEncryptInfo() {
    CMSG_CONTENT_ENCRYPT_INFO &info = contentEncryptInfo_;
    if (info.hContentEncryptKey != 0) CryptDestroyKey(info.hContentEncryptKey);
    info.hContentEncryptKey = 0;
    if ((info.dwFlags & CMSG_CONTENT_ENCRYPT_RELEASE_CONTEXT_FLAG) && info.hCryptProv != 0)
        CryptReleaseContext(info.hCryptProv, 0);
    if (info.dwFlags & CMSG_CONTENT_ENCRYPT_RELEASE_CONTEXT_FLAG) info.hCryptProv = 0;
    if ((info.dwFlags & CMSG_CONTENT_ENCRYPT_FREE_PARA_FLAG) && info.ContentEncryptionAlgorithm.Parameters.pbData)
        info.pfnFree(info.ContentEncryptionAlgorithm.Parameters.pbData);
    if (info.dwFlags & CMSG_CONTENT_ENCRYPT_FREE_PARA_FLAG) info.ContentEncryptionAlgorithm.Parameters = {0, nullptr};
    info.dwFlags = 0;
}

void EnvelopedMessageEncodeContext::readInfo(const void *info) {
    readCMSG_ENVELOPED_ENCODE_INFO(static_cast<const CMSG_ENVELOPED_ENCODE_INFO *>(info));
}

void EnvelopedMessageEncodeContext::readCMSG_ENVELOPED_ENCODE_INFO(const CMSG_ENVELOPED_ENCODE_INFO *info) {
    if (info == nullptr)
        throw CAException("EnvelopedMessageEncodeContext::readCMSG_ENVELOPED_ENCODE_INFO(): info in NULL", __FILE__,
                          __LINE__);
    const bool pkcs7 = ZT_HAS(*info, rgpRecipients) && info->rgpRecipients != nullptr;
    const bool cms = ZT_HAS(*info, rgCmsRecipients) && info->rgCmsRecipients != nullptr;
    if (!pkcs7 && !cms)
        throw CAException(
            "EnvelopedMessageEncodeContext::readCMSG_ENVELOPED_ENCODE_INFO(): info->rgpRecipients and "
            "info->rgCmsRecipients are NULL, only PKCS7 is now supported",
            __FILE__, __LINE__);
    const DWORD count = ZT_HAS(*info, cRecipients) ? info->cRecipients : 0;
    asn1data::ASN1T_EnvelopedData &data = message_.data;
    data.version = 0;
    data.m.originatorInfoPresent = 0;
    data.m.unprotectedAttrsPresent = 0;
    data.encryptedContentInfo.contentType = asn1data::id_data;
    if (cms && count != 0 && info->rgCmsRecipients[0].dwRecipientChoice == CMSG_KEY_AGREE_RECIPIENT) data.version = 2;

    fillContentEncryptInfo(*info);
    if (ZT_HAS(*info, rgUnprotectedAttr) && info->cUnprotectedAttr != 0) {
        const CRYPT_ATTRIBUTES attributes{info->cUnprotectedAttr, info->rgUnprotectedAttr};
        const CACMPT_Attributes list = CRYPTToCACMPTAttributes(&attributes);
        Asn1RTDList fresh;
        rtDListInit(&fresh);
        for (const CACMPT_Attribute &attribute : list) {
            auto *element = new (message_.allocate(sizeof(asn1data::ASN1T_Attribute))) asn1data::ASN1T_Attribute();
            ASN1T_Attribute_traits::set(message_.ctxt(), *element, attribute);
            if (rtDListAppend(message_.ctxt(), &fresh, element) == nullptr) OutOfMemory();
        }
        static_cast<Asn1RTDList &>(data.unprotectedAttrs) = fresh;
        data.m.unprotectedAttrsPresent = 1;
    }
    if (!DIzeMsgDllGenContentEncryptKey(&contentEncryptInfo_, 0, nullptr)) ThrowLastError();
    ASN1T_AlgorithmIdentifier_traits::set(message_.ctxt(), data.encryptedContentInfo.contentEncryptionAlgorithm,
                                          contentEncryptInfo_.ContentEncryptionAlgorithm);

    for (DWORD i = 0; i < count; ++i) {
        if (pkcs7) {
            if (info->rgpRecipients[i] == nullptr) InvalidArgument();
            auto *recipient =
                new (message_.allocate(sizeof(ASN1T_KeyTransRecipientInfo))) ASN1T_KeyTransRecipientInfo();
            fillRecipient(*info->rgpRecipients[i], *recipient);
            message_.addRecipient(*recipient);
            continue;
        }
        const CMSG_RECIPIENT_ENCODE_INFO &given = info->rgCmsRecipients[i];
        if (given.dwRecipientChoice == CMSG_KEY_AGREE_RECIPIENT) {
            auto *recipient =
                new (message_.allocate(sizeof(ASN1T_KeyAgreeRecipientInfo))) ASN1T_KeyAgreeRecipientInfo();
            fillRecipient(given, *recipient);
            message_.addRecipient(*recipient);
        } else if (given.dwRecipientChoice == CMSG_KEY_TRANS_RECIPIENT) {
            auto *recipient =
                new (message_.allocate(sizeof(ASN1T_KeyTransRecipientInfo))) ASN1T_KeyTransRecipientInfo();
            fillRecipient(given, *recipient);
            message_.addRecipient(*recipient);
        } else {
            // Mail-list and other recipients cannot be read as key transport: their union member is another.
            InvalidArgument();
        }
    }
}

void EnvelopedMessageEncodeContext::fillContentEncryptInfo(const CMSG_ENVELOPED_ENCODE_INFO &info) {
    CMSG_CONTENT_ENCRYPT_INFO &target = contentEncryptInfo_;
    if (!ZT_HAS(info, ContentEncryptionAlgorithm) || info.ContentEncryptionAlgorithm.pszObjId == nullptr)
        InvalidArgument();
    if (IsMacContentCipher(info.ContentEncryptionAlgorithm.pszObjId)) {
        SetLastError(NTE_BAD_ALGID);
        ZT_THROW_CRYPT(NTE_BAD_ALGID);
    }
    target.hCryptProv = info.hCryptProv;
    target.ContentEncryptionAlgorithm = info.ContentEncryptionAlgorithm;
    target.pvEncryptionAuxInfo = ZT_HAS(info, pvEncryptionAuxInfo) ? info.pvEncryptionAuxInfo : nullptr;
    target.cRecipients = 0;
    target.rgCmsRecipients = nullptr;
    target.dwEncryptFlags = 0;
}

void EnvelopedMessageEncodeContext::exportKeyTrans(CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO &encode,
                                                   ASN1T_KeyTransRecipientInfo &recipient) {
    CMSG_KEY_TRANS_ENCRYPT_INFO encrypt{};
    encrypt.cbSize = sizeof encrypt;
    encrypt.dwRecipientIndex = 0;
    encrypt.KeyEncryptionAlgorithm = encode.KeyEncryptionAlgorithm;
    if (!DIzeMsgDllExportKeyTrans(&contentEncryptInfo_, &encode, &encrypt, 0, nullptr)) ThrowLastError();
    FreeOnExit release(contentEncryptInfo_.pfnFree);
    release.add(encrypt.EncryptedKey.pbData);
    if (encrypt.dwFlags & CMSG_KEY_TRANS_ENCRYPT_FREE_PARA_FLAG)
        release.add(encrypt.KeyEncryptionAlgorithm.Parameters.pbData);
    ASN1T_AlgorithmIdentifier_traits::set(message_.ctxt(), recipient.keyEncryptionAlgorithm,
                                          encrypt.KeyEncryptionAlgorithm);
    auto *key = static_cast<ASN1OCTET *>(message_.allocate(encrypt.EncryptedKey.cbData));
    if (encrypt.EncryptedKey.cbData != 0) memcpy(key, encrypt.EncryptedKey.pbData, encrypt.EncryptedKey.cbData);
    recipient.encryptedKey.data = key;
    recipient.encryptedKey.numocts = encrypt.EncryptedKey.cbData;
}

void EnvelopedMessageEncodeContext::fillRecipient(const CERT_INFO &certificate,
                                                  ASN1T_KeyTransRecipientInfo &recipient) {
    recipient.version = 0;
    fillIssuerAndSerialNumber(message_.ctxt(), &recipient.rid.u.issuerAndSerialNumber, certificate.Issuer,
                              certificate.SerialNumber);
    recipient.rid.t = T_RecipientIdentifier_issuerAndSerialNumber;
    CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO encode{};
    encode.cbSize = sizeof encode;
    encode.KeyEncryptionAlgorithm = certificate.SubjectPublicKeyInfo.Algorithm;
    encode.hCryptProv = contentEncryptInfo_.hCryptProv;
    encode.RecipientPublicKey = certificate.SubjectPublicKeyInfo.PublicKey;
    exportKeyTrans(encode, recipient);
}

void EnvelopedMessageEncodeContext::fillRecipient(const CMSG_RECIPIENT_ENCODE_INFO &info,
                                                  ASN1T_KeyTransRecipientInfo &recipient) {
    const CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO *given = info.pKeyTrans;
    if (given == nullptr) InvalidArgument();
    const CERT_ID &id = given->RecipientId;
    switch (id.dwIdChoice) {
    case CERT_ID_ISSUER_SERIAL_NUMBER:
        recipient.version = 0;
        fillIssuerAndSerialNumber(message_.ctxt(), &recipient.rid.u.issuerAndSerialNumber, id.IssuerSerialNumber.Issuer,
                                  id.IssuerSerialNumber.SerialNumber);
        recipient.rid.t = T_RecipientIdentifier_issuerAndSerialNumber;
        break;
    case CERT_ID_KEY_IDENTIFIER: {
        // A recipient named by its key identifier makes both the recipient and the message version 2.
        if (id.KeyId.cbData != 0 && id.KeyId.pbData == nullptr) InvalidArgument();
        auto *key = new (message_.allocate(sizeof(ASN1TDynOctStr))) ASN1TDynOctStr();
        auto *bytes = static_cast<ASN1OCTET *>(message_.allocate(id.KeyId.cbData));
        if (id.KeyId.cbData != 0) memcpy(bytes, id.KeyId.pbData, id.KeyId.cbData);
        key->data = bytes;
        key->numocts = id.KeyId.cbData;
        recipient.version = 2;
        recipient.rid.u.subjectKeyIdentifier = key;
        recipient.rid.t = T_RecipientIdentifier_subjectKeyIdentifier;
        message_.data.version = 2;
        break;
    }
    default:
        InvalidArgument();
    }
    CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO encode{};
    encode.cbSize = sizeof encode;
    encode.KeyEncryptionAlgorithm = given->KeyEncryptionAlgorithm;
    encode.hCryptProv = contentEncryptInfo_.hCryptProv;
    encode.RecipientPublicKey = given->RecipientPublicKey;
    exportKeyTrans(encode, recipient);
}

void EnvelopedMessageEncodeContext::fillRecipient(const CMSG_RECIPIENT_ENCODE_INFO &info,
                                                  ASN1T_KeyAgreeRecipientInfo &recipient) {
    const CMSG_KEY_AGREE_RECIPIENT_ENCODE_INFO *given = info.pKeyAgree;
    // One encrypted key is wrapped per agreement: a recipient naming more would never open the message.
    if (given == nullptr || given->cRecipientEncryptedKeys != 1 || given->rgpRecipientEncryptedKeys == nullptr ||
        given->rgpRecipientEncryptedKeys[0] == nullptr)
        InvalidArgument();
    const CMSG_RECIPIENT_ENCRYPTED_KEY_ENCODE_INFO &first = *given->rgpRecipientEncryptedKeys[0];
    if (first.RecipientId.dwIdChoice != CERT_ID_ISSUER_SERIAL_NUMBER) InvalidArgument();
    recipient.version = 3;
    CMSG_CONTENT_ENCRYPT_INFO &content = contentEncryptInfo_;
    FreeOnExit release(content.pfnFree);

    CMSG_KEY_AGREE_RECIPIENT_ENCODE_INFO encode{};
    encode.cbSize = sizeof encode;
    encode.KeyEncryptionAlgorithm = given->KeyEncryptionAlgorithm;
    encode.hCryptProv = content.hCryptProv;
    encode.dwKeyChoice = CMSG_KEY_AGREE_EPHEMERAL_KEY_CHOICE;
    encode.pEphemeralAlgorithm = &encode.KeyEncryptionAlgorithm;
    encode.cRecipientEncryptedKeys = 1;
    auto **keys = static_cast<CMSG_RECIPIENT_ENCRYPTED_KEY_ENCODE_INFO **>(content.pfnAlloc(sizeof(void *)));
    release.add(keys);
    auto *key = static_cast<CMSG_RECIPIENT_ENCRYPTED_KEY_ENCODE_INFO *>(
        content.pfnAlloc(sizeof(CMSG_RECIPIENT_ENCRYPTED_KEY_ENCODE_INFO)));
    release.add(key);
    if (keys == nullptr || key == nullptr) OutOfMemory();
    memset(key, 0, sizeof *key);
    key->cbSize = sizeof *key;
    key->RecipientPublicKey = first.RecipientPublicKey;
    keys[0] = key;
    encode.rgpRecipientEncryptedKeys = keys;

    CMSG_KEY_AGREE_ENCRYPT_INFO encrypt{};
    encrypt.cbSize = sizeof encrypt;
    encrypt.KeyEncryptionAlgorithm = given->KeyEncryptionAlgorithm;
    encrypt.cKeyAgreeKeyEncryptInfo = 1;
    auto **wrapped = static_cast<CMSG_KEY_AGREE_KEY_ENCRYPT_INFO **>(content.pfnAlloc(sizeof(void *)));
    release.add(wrapped);
    auto *wrappedKey =
        static_cast<CMSG_KEY_AGREE_KEY_ENCRYPT_INFO *>(content.pfnAlloc(sizeof(CMSG_KEY_AGREE_KEY_ENCRYPT_INFO)));
    release.add(wrappedKey);
    if (wrapped == nullptr || wrappedKey == nullptr) OutOfMemory();
    memset(wrappedKey, 0, sizeof *wrappedKey);
    wrappedKey->cbSize = sizeof *wrappedKey;
    wrapped[0] = wrappedKey;
    encrypt.rgpKeyAgreeKeyEncryptInfo = wrapped;

    if (!DIzeMsgDllExportKeyAgree(&content, &encode, &encrypt, 0, nullptr)) ThrowLastError();
    FreeOnExit exported(content.pfnFree);
    exported.add(wrappedKey->EncryptedKey.pbData);
    exported.add(encrypt.UserKeyingMaterial.pbData);
    if (encrypt.dwFlags & CMSG_KEY_AGREE_ENCRYPT_FREE_PARA_FLAG)
        exported.add(encrypt.KeyEncryptionAlgorithm.Parameters.pbData);
    if (encrypt.dwFlags & CMSG_KEY_AGREE_ENCRYPT_FREE_PUBKEY_PARA_FLAG)
        exported.add(encrypt.OriginatorPublicKeyInfo.Algorithm.Parameters.pbData);
    if (encrypt.dwFlags & CMSG_KEY_AGREE_ENCRYPT_FREE_PUBKEY_BITS_FLAG)
        exported.add(encrypt.OriginatorPublicKeyInfo.PublicKey.pbData);

    ASN1CTXT *ctxt = message_.ctxt();
    auto *originator =
        new (message_.allocate(sizeof(asn1data::ASN1T_OriginatorPublicKey))) asn1data::ASN1T_OriginatorPublicKey();
    ASN1T_AlgorithmIdentifier_traits::set(ctxt, originator->algorithm, encrypt.OriginatorPublicKeyInfo.Algorithm);
    const CRYPT_BIT_BLOB &bits = encrypt.OriginatorPublicKeyInfo.PublicKey;
    auto *publicKey = static_cast<ASN1OCTET *>(message_.allocate(bits.cbData));
    if (bits.cbData != 0) memcpy(publicKey, bits.pbData, bits.cbData);
    originator->publicKey.data = publicKey;
    originator->publicKey.numbits = bits.cbData * 8;
    recipient.originator.t = T_OriginatorIdentifierOrKey_originatorKey;
    recipient.originator.u.originatorKey = originator;

    const CRYPT_DATA_BLOB &ukm = encrypt.UserKeyingMaterial;
    auto *material = static_cast<ASN1OCTET *>(message_.allocate(ukm.cbData));
    if (ukm.cbData != 0) memcpy(material, ukm.pbData, ukm.cbData);
    recipient.ukm.data = material;
    recipient.ukm.numocts = ukm.cbData;
    recipient.m.ukmPresent = 1;
    ASN1T_AlgorithmIdentifier_traits::set(ctxt, recipient.keyEncryptionAlgorithm, encrypt.KeyEncryptionAlgorithm);

    auto *encrypted =
        new (message_.allocate(sizeof(asn1data::ASN1T_RecipientEncryptedKey))) asn1data::ASN1T_RecipientEncryptedKey();
    fillIssuerAndSerialNumber(ctxt, &encrypted->rid.u.issuerAndSerialNumber,
                              first.RecipientId.IssuerSerialNumber.Issuer,
                              first.RecipientId.IssuerSerialNumber.SerialNumber);
    encrypted->rid.t = T_KeyAgreeRecipientIdentifier_issuerAndSerialNumber;
    const CRYPT_DATA_BLOB &wrappedBytes = wrappedKey->EncryptedKey;
    auto *encryptedBytes = static_cast<ASN1OCTET *>(message_.allocate(wrappedBytes.cbData));
    if (wrappedBytes.cbData != 0) memcpy(encryptedBytes, wrappedBytes.pbData, wrappedBytes.cbData);
    encrypted->encryptedKey.data = encryptedBytes;
    encrypted->encryptedKey.numocts = wrappedBytes.cbData;
    if (rtDListAppend(ctxt, &recipient.recipientEncryptedKeys, encrypted) == nullptr) OutOfMemory();
}

void EnvelopedMessageEncodeContext::addData(const unsigned char *data, unsigned long length, int) {
    if (finished_) throw CAException("No more data: input is finished.", __FILE__, __LINE__);
    plaintext_.append(data, length);
}

void EnvelopedMessageEncodeContext::dataFinished() {
    if (finished_) throw CAException("No more data: input is finished.", __FILE__, __LINE__);
    DWORD length = static_cast<DWORD>(plaintext_.size());
    BYTE none = 0;
    // The content ciphers keep the length: the length written back is not used.
    if (!CryptEncrypt(contentEncryptInfo_.hContentEncryptKey, 0, TRUE, 0, length ? plaintext_.data() : &none, &length,
                      static_cast<DWORD>(plaintext_.size())))
        ThrowLastError();
    asn1data::ASN1T_EncryptedContentInfo &info = message_.data.encryptedContentInfo;
    info.encryptedContent.data = plaintext_.data();
    info.encryptedContent.numocts = static_cast<ASN1UINT>(plaintext_.size());
    info.m.encryptedContentPresent = 1;
    finished_ = true;
}

void EnvelopedMessageEncodeContext::setInnerContentType(const char *oid) {
    if (oid == nullptr || str2oid(oid, &message_.data.encryptedContentInfo.contentType) != 0)
        throw CAException("Can't convert str to oid.", __FILE__, __LINE__);
}

void EnvelopedMessageEncodeContext::setDetached(bool) {
    throw CAException("Enveloped detached messages are unsupported.", __FILE__, __LINE__);
}

const ByteBuffer &EnvelopedMessageEncodeContext::encoding(bool bare) const {
    // Nothing is encoded before the content is encrypted: an early encoding would lack encryptedContent.
    if (!finished_) ZT_THROW_CRYPT(ERROR_MORE_DATA);
    ByteBuffer &form = bare ? message_.bare : message_.encoded;
    if (form.empty()) message_.encode(bare);
    return form;
}

void EnvelopedMessageEncodeContext::getParam(MessageParameter &parameter) const {
    switch (parameter.dwParamType) {
    case CMSG_TYPE_PARAM:
        return parameter.answerDword(CMSG_ENVELOPED);
    case CMSG_CONTENT_PARAM:
    case CMSG_BARE_CONTENT_PARAM: {
        const ByteBuffer &form = encoding(parameter.dwParamType == CMSG_BARE_CONTENT_PARAM);
        return parameter.answer(form.data(), form.size());
    }
    default:
        MessageContext::getParam(parameter);
    }
}

unsigned long EnvelopedMessageEncodeContext::getMaxEncodedLength(unsigned long, bool bare, const void *) const {
    return static_cast<unsigned long>(encoding(bare).size());
}

const unsigned char *EnvelopedMessageEncodeContext::getEncoded(bool bare) const { return encoding(bare).data(); }

}  // namespace zt::cms
