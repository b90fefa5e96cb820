// The signed-message model: signers, certificates and CRLs of one SignedData, its two cached encodings,
// the final hashes that signatures cover, and the verification hashes of a decoded message.
#include "CMSSignedMessage.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include <asn1rt/asn1rt.h>
#include <asn1rt/scoped_context.h>
#include <support/lasterror.h>
#include <winapi/errors.h>
#include <zovivira/ASN1Traits.h>
#include <zovivira/ASN1Util.h>
#include <zovivira/capi.h>
#include <zovivira/exceptions.h>

#include "default_providers.h"
#include "signed_internal.h"

namespace zt::cms {

using asn1data::ASN1T_AlgorithmIdentifier;
using asn1data::ASN1T_SignerInfo;

// ---- verification hashes ----

CVerifyHashSet::~CVerifyHashSet() {
    try {
        Destroy();
    } catch (...) {}
}

void CVerifyHashSet::AddAlgorithm(ALG_ID algorithm) {
    if (hashes_.count(algorithm) != 0) return;
    HCRYPTPROV provider = 0;
    if (shared_ != 0) {
        if (!CryptContextAddRef(shared_, nullptr, 0)) ThrowLastError();
        provider = shared_;
    } else {
        try {
            provider = Korvel::KvGetDefaultCSPThrow(algorithm, 0);
        } catch (...) {
            provider = 0;
        }
        if (provider == 0) ZT_THROW_CRYPT(static_cast<DWORD>(NTE_BAD_ALGID));
    }
    providers_[algorithm] = provider;
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(provider, algorithm, 0, 0, &hash)) ThrowLastError();
    hashes_[algorithm] = hash;
}

void CVerifyHashSet::setCryptProv(HCRYPTPROV provider) {
    if (provider == 0) return;
    if (!CryptContextAddRef(provider, nullptr, 0)) ThrowLastError();
    if (shared_ != 0) CryptReleaseContext(shared_, 0);
    shared_ = provider;
}

void CVerifyHashSet::opAddData(HCRYPTHASH hash, const unsigned char *data, unsigned long length) {
    if (!CryptHashData(hash, data, static_cast<DWORD>(length), 0)) ThrowLastError();
}

void CVerifyHashSet::addData(const unsigned char *data, unsigned long length) {
    for (const auto &[algorithm, hash] : hashes_) opAddData(hash, data, length);
}

void CVerifyHashSet::Destroy() {
    bool failed = false;
    DWORD code = 0;
    auto note = [&](BOOL ok) {
        if (!ok && !failed) {
            failed = true;
            code = GetLastError();
        }
    };
    if (shared_ != 0) note(CryptReleaseContext(shared_, 0));
    shared_ = 0;
    for (const auto &[algorithm, hash] : hashes_) note(CryptDestroyHash(hash));
    for (const auto &[algorithm, provider] : providers_) note(CryptReleaseContext(provider, 0));
    hashes_.clear();
    providers_.clear();
    if (failed) ZT_THROW_CRYPT(code);
}

HCRYPTHASH CVerifyHashSet::find(ALG_ID algorithm) const {
    const auto found = hashes_.find(algorithm);
    return found == hashes_.end() ? 0 : found->second;
}

HCRYPTPROV CVerifyHashSet::providerFor(ALG_ID algorithm) const {
    if (shared_ != 0) return shared_;
    const auto found = providers_.find(algorithm);
    return found == providers_.end() ? 0 : found->second;
}

// ---- shared helpers ----

void ThrowLastError() {
    const DWORD code = GetLastError();
    ZT_THROW_CRYPT(code);
}

std::string OidText(const ASN1OBJID &oid) {
    std::string text;
    if (!oid2str(text, &oid) || text.size() >= 256)
        throw CAException("Can't convert ASN1OBJID to char*.", __FILE__, __LINE__);
    return text;
}

bool OidsEqual(const ASN1OBJID &a, const ASN1OBJID &b) {
    return a.numids == b.numids && std::equal(a.subid, a.subid + a.numids, b.subid);
}

void *NodeAt(const Asn1RTDList &list, unsigned index) {
    const Asn1RTDListNode *node = list.head;
    for (unsigned i = 0; node != nullptr && i < index; ++i) node = node->next;
    return node == nullptr ? nullptr : node->data;
}

void Unlink(Asn1RTDList &list, unsigned index) {
    Asn1RTDListNode *node = list.head;
    for (unsigned i = 0; node != nullptr && i < index; ++i) node = node->next;
    if (node == nullptr) return;
    (node->prev ? node->prev->next : list.head) = node->next;
    (node->next ? node->next->prev : list.tail) = node->prev;
    --list.count;
}

CACMPT_BLOB HashValue(HCRYPTHASH hash) {
    DWORD size = 0;
    if (!CryptGetHashParam(hash, HP_HASHVAL, nullptr, &size, 0)) ThrowLastError();
    std::vector<BYTE> bytes(size);
    if (!CryptGetHashParam(hash, HP_HASHVAL, bytes.data(), &size, 0)) ThrowLastError();
    return CACMPT_BLOB(bytes.data(), size);
}

namespace {

// The hash parameter that starts the carrier's twin of a hash, and the carrier flag of a carrier that hashes.
constexpr DWORD kHpCarrierHash = 20;
constexpr BYTE kCarrierHashes = 0x40;

bool CarrierHashes(HCRYPTPROV provider) {
    BYTE flags = 0;
    DWORD length = sizeof flags;
    return provider != 0 && CryptGetProvParam(provider, PP_CARRIER_FLAGS, &flags, &length, 0) &&
           (flags & kCarrierHashes) != 0;
}

}  // namespace

// ---- the message ----

// One heap for every value of the message; the two encoded forms have buffers of their own on it.
struct SignedMessage::Codec {
    Codec() {
        if (!ctxt.ready() || !content.ready() || !bare.ready()) throw CAException("out of memory", __FILE__, __LINE__);
    }
    ASN1ScopedContext ctxt;
    ASN1ScopedContext content{ctxt.get()};
    ASN1ScopedContext bare{ctxt.get()};
};

SignedMessage::SignedMessage() : codec_(std::make_unique<Codec>()) {}

SignedMessage::~SignedMessage() {
    for (const auto &[signer, record] : signers_)
        if (record.hash != 0) CryptDestroyHash(record.hash);
}

ASN1CTXT *SignedMessage::ctxt() const { return codec_->ctxt.get(); }

void *SignedMessage::allocate(size_t size) {
    void *block = rtMemHeapAllocZ(ctxt(), size);
    if (block == nullptr) throw CAException("out of memory", __FILE__, __LINE__);
    return block;
}

void SignedMessage::clearCaches() {
    content_ = {};
    bare_ = {};
}

HCRYPTHASH SignedMessage::hashOf(const ASN1T_SignerInfo &signer) const {
    const auto found = signers_.find(&signer);
    return found == signers_.end() ? 0 : found->second.hash;
}

HCRYPTPROV SignedMessage::providerOf(const ASN1T_SignerInfo &signer) const {
    const auto found = signers_.find(&signer);
    return found == signers_.end() ? 0 : found->second.provider;
}

CACMPT_BLOB SignedMessage::runningHashValue(HCRYPTHASH hash) const {
    HCRYPTHASH duplicate = 0;
    if (!CryptDuplicateHash(hash, nullptr, 0, &duplicate)) ThrowLastError();
    OwnedHash holder(duplicate);
    return HashValue(duplicate);
}

void SignedMessage::addSigner(const CMSG_SIGNER_ENCODE_INFO &info, const CVerifyHashSet *verifySet) {
    clearCaches();
    auto *signer = new (allocate(sizeof(ASN1T_SignerInfo))) ASN1T_SignerInfo();
    fillSignerInfo(*signer, info);
    OwnedHash hash(createHash(*signer, info.hCryptProv, verifySet));
    // A carrier that signs only what it hashed itself (a PIN-pad showing the document) is given the content as it
    // comes; one that declines the twin leaves the hashing to the provider alone.
    const bool carrierTwin = verifySet == nullptr && CarrierHashes(info.hCryptProv) &&
                             CryptSetHashParam(hash.get(), kHpCarrierHash, nullptr, 0);
    // Both steps that can still fail come before anything is recorded, so a refused signer leaves nothing.
    ASN1T_AlgorithmIdentifier *algorithm = copyAlgorithm(signer->digestAlgorithm);
    Asn1RTDListNode *node = rtDListNewNode(ctxt(), 0);
    if (node == nullptr) throw CAException("out of memory", __FILE__, __LINE__);
    bool known = false;
    for (const Asn1RTDListNode *n = data_.digestAlgorithms.head; n != nullptr && !known; n = n->next)
        known = digestAlgorithmsEqual(static_cast<const ASN1T_AlgorithmIdentifier *>(n->data), algorithm);
    if (!known && rtDListAppend(ctxt(), &data_.digestAlgorithms, algorithm) == nullptr)
        throw CAException("out of memory", __FILE__, __LINE__);
    node->data = signer;
    rtDListAppendNode(&data_.signerInfos, node);
    signers_[signer] = SignerRecord{info.dwKeySpec, hash.release(), info.hCryptProv, carrierTwin};
}

void SignedMessage::accumulateDigestAlgorithm(const ASN1T_AlgorithmIdentifier &algorithm) {
    clearCaches();
    for (const Asn1RTDListNode *n = data_.digestAlgorithms.head; n != nullptr; n = n->next)
        if (digestAlgorithmsEqual(static_cast<const ASN1T_AlgorithmIdentifier *>(n->data), &algorithm)) return;
    ASN1T_AlgorithmIdentifier *copy = copyAlgorithm(algorithm);
    if (rtDListAppend(ctxt(), &data_.digestAlgorithms, copy) == nullptr)
        throw CAException("out of memory", __FILE__, __LINE__);
}

ASN1T_AlgorithmIdentifier *SignedMessage::copyAlgorithm(const ASN1T_AlgorithmIdentifier &source) {
    // The parameter octets are copied as they stand and resolved again: they are what the list compares.
    auto *copy = new (allocate(sizeof(ASN1T_AlgorithmIdentifier))) ASN1T_AlgorithmIdentifier();
    copy->algorithm = source.algorithm;
    if (source.m.parametersPresent) {
        auto *bytes = static_cast<ASN1OCTET *>(allocate(std::max<ASN1UINT>(source.parameters.numocts, 1)));
        if (source.parameters.numocts != 0) memcpy(bytes, source.parameters.data, source.parameters.numocts);
        copy->parameters.data = bytes;
        copy->parameters.numocts = source.parameters.numocts;
        copy->m.parametersPresent = 1;
        if (asn1data::asn1DTC_AlgorithmIdentifier(ctxt(), copy) != 0)
            throw Asn1Exception(Asn1RuntimeErrorText(*ctxt()), __FILE__, __LINE__);
    }
    return copy;
}

bool SignedMessage::digestAlgorithmsEqual(const ASN1T_AlgorithmIdentifier *a, const ASN1T_AlgorithmIdentifier *b) {
    if (a == nullptr || b == nullptr || !OidsEqual(a->algorithm, b->algorithm)) return false;
    const ASN1UINT lengthA = a->m.parametersPresent ? a->parameters.numocts : 0;
    const ASN1UINT lengthB = b->m.parametersPresent ? b->parameters.numocts : 0;
    return lengthA == lengthB && (lengthA == 0 || memcmp(a->parameters.data, b->parameters.data, lengthA) == 0);
}

unsigned SignedMessage::determineVersion() const {
    return OidsEqual(data_.encapContentInfo.eContentType, asn1data::id_data) ? 1 : 3;
}

void SignedMessage::addData(const unsigned char *data, size_t length) {
    clearCaches();
    data_.encapContentInfo.m.eContentPresent = 1;
    data_.encapContentInfo.eContent.numocts = static_cast<ASN1UINT>(length);
    data_.encapContentInfo.eContent.data = data;
}

CACMPT_BLOB SignedMessage::encodeWith(const std::function<int(ASN1CTXT *)> &encoder) const {
    const auto [bytes, length] = EncodeInto(ctxt(), encoder);
    return CACMPT_BLOB(bytes, static_cast<unsigned>(length));
}

std::pair<const unsigned char *, size_t> EncodeInto(ASN1CTXT *ctxt, const std::function<int(ASN1CTXT *)> &encoder) {
    rtErrReset(&ctxt->errInfo);
    // One dynamic buffer serves every encoding of the message: it is written from its end again each time.
    if (ctxt->buffer.dynamic && ctxt->buffer.data != nullptr)
        ctxt->buffer.byteIndex = ctxt->buffer.size;
    else if (xe_setp(ctxt, nullptr, 0) != 0)
        throw Asn1Exception(Asn1RuntimeErrorText(*ctxt), __FILE__, __LINE__);
    const int length = encoder(ctxt);
    if (length < 1) throw Asn1Exception(Asn1RuntimeErrorText(*ctxt), __FILE__, __LINE__);
    return {xe_getp(ctxt), static_cast<size_t>(length)};
}

int EncodeSignedData(ASN1CTXT *ctxt, asn1data::ASN1T_SignedData &data, bool bare) {
    int ll = asn1data::asn1E_SignedData(ctxt, &data, ASN1EXPL);
    if (bare || ll < 0) return ll;
    ll = xe_tag_len(ctxt, 0xA0000000u, ll);
    if (ll < 0) return ll;
    const int type = xe_objid(ctxt, &asn1data::id_signedData, ASN1EXPL);
    return type < 0 ? type : xe_tag_len(ctxt, 0x20000010u, ll + type);
}

void SignedMessage::encode(bool bare) {
    if (decoded_) {
        // A received version stands unless the content type asks for a higher one.
        data_.version = std::max(receivedVersion_, determineVersion());
        ASN1CTXT *form = bare ? codec_->bare.get() : codec_->content.get();
        const auto [bytes, length] = EncodeInto(form, [&](ASN1CTXT *c) { return encodeDecoded(c, bare); });
        (bare ? bare_ : content_) = {bytes, length};
        return;
    }
    data_.version = determineVersion();
    // Each form is written into a buffer of its own and kept there: a message as large as its content is
    // not copied once more into a cache.
    ASN1CTXT *form = bare ? codec_->bare.get() : codec_->content.get();
    const auto [bytes, length] = EncodeInto(form, [&](ASN1CTXT *c) { return EncodeSignedData(c, data_, bare); });
    (bare ? bare_ : content_) = {bytes, length};
}

void SignedMessage::addCertificateEncoded(const CRYPT_DATA_BLOB &blob) {
    clearCaches();
    Codec decoder;
    xd_setp(decoder.ctxt.get(), blob.pbData, blob.pbData ? blob.cbData : 0);
    asn1data::ASN1T_SignedOpenType decoded;
    if (asn1data::asn1D_SignedOpenType(decoder.ctxt.get(), &decoded, ASN1EXPL, 0) != 0)
        throw Asn1Exception(Asn1RuntimeErrorText(*decoder.ctxt.get()), __FILE__, __LINE__);
    auto *copy = new (allocate(sizeof(asn1data::ASN1T_SignedOpenType))) asn1data::ASN1T_SignedOpenType();
    asn1data::asn1Copy_SignedOpenType(ctxt(), &decoded, copy);
    auto *choice =
        new (allocate(sizeof(asn1data::ASN1T_CertificateChoicesRaw))) asn1data::ASN1T_CertificateChoicesRaw();
    choice->t = T_CertificateChoicesRaw_certRaw;
    choice->u.certRaw = copy;
    if (rtDListAppend(ctxt(), &data_.certificates, choice) == nullptr)
        throw CAException("out of memory", __FILE__, __LINE__);
    data_.m.certificatesPresent = 1;
}

void SignedMessage::addCRLEncoded(const CRYPT_DATA_BLOB &blob) {
    clearCaches();
    Codec decoder;
    xd_setp(decoder.ctxt.get(), blob.pbData, blob.pbData ? blob.cbData : 0);
    asn1data::ASN1T_CertificateList decoded;
    if (asn1data::asn1D_CertificateList(decoder.ctxt.get(), &decoded, ASN1EXPL, 0) != 0)
        throw Asn1Exception(Asn1RuntimeErrorText(*decoder.ctxt.get()), __FILE__, __LINE__);
    auto *copy = new (allocate(sizeof(asn1data::ASN1T_CertificateList))) asn1data::ASN1T_CertificateList();
    asn1data::asn1Copy_CertificateList(ctxt(), &decoded, copy);
    if (rtDListAppend(ctxt(), &data_.crls, copy) == nullptr) throw CAException("out of memory", __FILE__, __LINE__);
    data_.m.crlsPresent = 1;
}

void SignedMessage::setEncoded(const unsigned char *data, size_t length, bool tolerant) {
    clearCaches();
    // Decoded on the message's heap, so that what the value refers to lives as long as the message.
    ASN1ScopedContext decoder(ctxt());
    if (!decoder.ready()) throw CAException("out of memory", __FILE__, __LINE__);
    xd_setp(decoder.get(), data, data ? length : 0);
    const int status = asn1data::asn1D_SignedData(decoder.get(), &data_, ASN1EXPL, 0);
    // A prefix runs out inside an element, where the decoder stops without moving past its header.
    const ASN1Buffer &buffer = decoder.get()->buffer;
    const bool atEnd = buffer.byteIndex >= buffer.size || status == ASN1_ERR_END_OF_DATA;
    const std::string text = status != 0 ? Asn1RuntimeErrorText(*decoder.get()) : std::string();
    decoder.Release();
    if (status != 0 && !(tolerant && atEnd)) throw Asn1Exception(text, __FILE__, __LINE__);
    decoded_ = true;
    receivedVersion_ = data_.version;
    recordReceived(data, data ? length : 0);
}

CACMPT_BLOB SignedMessage::getCertificate(unsigned index) const {
    const auto *choice = data_.m.certificatesPresent
                             ? static_cast<asn1data::ASN1T_CertificateChoicesRaw *>(NodeAt(data_.certificates, index))
                             : nullptr;
    if (choice == nullptr) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
    if (choice->t != T_CertificateChoicesRaw_certRaw)
        throw CAException("Only T_CertificateChoicesRaw_certRaw is supported.", __FILE__, __LINE__);
    return encodeWith([&](ASN1CTXT *c) { return asn1data::asn1E_SignedOpenType(c, choice->u.certRaw, ASN1EXPL); });
}

CACMPT_BLOB SignedMessage::getCrl(unsigned index) const {
    if (!data_.m.crlsPresent) return {};
    auto *crl = static_cast<asn1data::ASN1T_CertificateList *>(NodeAt(data_.crls, index));
    if (crl == nullptr) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
    return encodeWith([&](ASN1CTXT *c) { return asn1data::asn1E_CertificateList(c, crl, ASN1EXPL); });
}

CACMPT_Attributes SignedMessage::getSignedAttributes(unsigned index) const {
    CACMPT_Attributes attributes;
    const ASN1T_SignerInfo &signer = getSigner(index);
    if (signer.m.signedAttrsPresent) ASN1T_Attributes_traits::get(signer.signedAttrs, attributes);
    return attributes;
}

CACMPT_Attributes SignedMessage::getUnsignedAttributes(unsigned index) const {
    CACMPT_Attributes attributes;
    const ASN1T_SignerInfo &signer = getSigner(index);
    if (signer.m.unsignedAttrsPresent) ASN1T_Attributes_traits::get(signer.unsignedAttrs, attributes);
    return attributes;
}

void SignedMessage::storeAttributes(asn1data::ASN1T_SignedAttributes &list, const CACMPT_Attributes &attributes) {
    // Each element is set in place: the list traits' deep copy loses the octets of values that the attribute
    // set decoded, which the signature must cover as they stand.
    Asn1RTDList fresh;
    rtDListInit(&fresh);
    for (const CACMPT_Attribute &attribute : attributes) {
        auto *element = new (allocate(sizeof(asn1data::ASN1T_Attribute))) asn1data::ASN1T_Attribute();
        ASN1T_Attribute_traits::set(ctxt(), *element, attribute);
        if (rtDListAppend(ctxt(), &fresh, element) == nullptr) throw CAException("out of memory", __FILE__, __LINE__);
    }
    static_cast<Asn1RTDList &>(list) = fresh;
}

void SignedMessage::deleteSigner(unsigned index) {
    clearCaches();
    auto *signer = static_cast<ASN1T_SignerInfo *>(NodeAt(data_.signerInfos, index));
    if (signer == nullptr) throw CAException("No signer with such index.", __FILE__, __LINE__);
    const auto found = signers_.find(signer);
    if (found != signers_.end()) {
        if (found->second.hash != 0 && !CryptDestroyHash(found->second.hash)) ThrowLastError();
        signers_.erase(found);
    }
    received_.erase(signer);
    Unlink(data_.signerInfos, index);
    if (data_.signerInfos.count == 0) rtDListInit(&data_.digestAlgorithms);
}

void SignedMessage::updateHashes(const unsigned char *data, unsigned long length) {
    for (const auto &[signer, record] : signers_)
        if (!CryptHashData(record.hash, data, static_cast<DWORD>(length), 0)) ThrowLastError();
}

ASN1T_SignerInfo &SignedMessage::getSigner(unsigned index) {
    return const_cast<ASN1T_SignerInfo &>(static_cast<const SignedMessage *>(this)->getSigner(index));
}

const ASN1T_SignerInfo &SignedMessage::getSigner(unsigned index) const {
    auto *signer = static_cast<const ASN1T_SignerInfo *>(NodeAt(data_.signerInfos, index));
    if (signer == nullptr) {
        rtErrSetData(&ctxt()->errInfo, ASN1_ERR_BAD_VALUE);
        throw Asn1Exception(Asn1RuntimeErrorText(*ctxt()), __FILE__, __LINE__);
    }
    return *signer;
}

void SignedMessage::removeCertificateByIndex(unsigned index) {
    if (data_.m.certificatesPresent && NodeAt(data_.certificates, index) != nullptr) {
        Unlink(data_.certificates, index);
        if (data_.certificates.count == 0) data_.m.certificatesPresent = 0;
    }
    clearCaches();
}

void SignedMessage::removeCrlByIndex(unsigned index) {
    if (data_.m.crlsPresent && NodeAt(data_.crls, index) != nullptr) {
        Unlink(data_.crls, index);
        if (data_.crls.count == 0) data_.m.crlsPresent = 0;
    }
    clearCaches();
}

namespace {

// Whether the signed attributes hold what RFC 5652 section 11 requires of them beside the messageDigest
// value: at most one messageDigest and one contentType attribute, the latter with the single value
// eContentType. The messageDigest attribute is returned; null when there is none.
const asn1data::ASN1T_Attribute *CheckedDigestAttribute(const ASN1T_SignerInfo &signer,
                                                        const CACMPT_BLOB &contentType, bool &sound) {
    const asn1data::ASN1T_Attribute *digest = nullptr;
    unsigned digests = 0, types = 0;
    sound = true;
    for (const Asn1RTDListNode *n = signer.signedAttrs.head; n != nullptr; n = n->next) {
        const auto *attribute = static_cast<const asn1data::ASN1T_Attribute *>(n->data);
        const std::string oid = OidText(attribute->type);
        if (oid == kMessageDigestOid) {
            if (digests++ == 0) digest = attribute;
        } else if (oid == kContentTypeOid) {
            ++types;
            const auto *value = attribute->values.count == 1
                                    ? static_cast<const Asn1TObject *>(attribute->values.head->data)
                                    : nullptr;
            if (value == nullptr || value->numocts != contentType.length ||
                memcmp(value->data, contentType.data, contentType.length) != 0)
                sound = false;
        }
    }
    if (digests > 1 || types > 1) sound = false;
    return digest;
}

}  // namespace

HCRYPTHASH SignedMessage::makeFinalHash(const ASN1T_SignerInfo &signer, HCRYPTHASH hash, HCRYPTPROV provider,
                                        bool sorted, bool check, bool carrierTwin) {
    if (!signer.m.signedAttrsPresent || signer.signedAttrs.count == 0) {
        HCRYPTHASH duplicate = 0;
        if (!CryptDuplicateHash(hash, nullptr, 0, &duplicate)) ThrowLastError();
        return duplicate;
    }
    if (check) {
        const CACMPT_BLOB contentType = encodeWith(
            [&](ASN1CTXT *c) { return xe_objid(c, &data_.encapContentInfo.eContentType, ASN1EXPL); });
        bool sound = true;
        const asn1data::ASN1T_Attribute *digest = CheckedDigestAttribute(signer, contentType, sound);
        if (digest == nullptr) throw CAException("No messageDigest in signed attributes", __FILE__, __LINE__);
        if (digest->values.count != 1)
            throw CAException("messageDigest attribute has multiple values", __FILE__, __LINE__);
        const CACMPT_BLOB actual = runningHashValue(hash);
        const auto *value = static_cast<const Asn1TObject *>(digest->values.head->data);
        const CACMPT_BLOB expected = fromOctetString(value->data, value->numocts);
        if (!sound || expected != actual) {
            SetLastError(static_cast<DWORD>(NTE_BAD_SIGNATURE));
            return 0;
        }
    }
    // A decoded signer's attributes are hashed as they arrived, under the SET tag that a signature always
    // covers; a signer added here as it is written: a DER SET.
    const auto received = sorted ? received_.end() : received_.find(&signer);
    CACMPT_BLOB encoded;
    if (received != received_.end() && !received->second.signedAttrs.empty()) {
        encoded.assign(received->second.signedAttrs.data(), static_cast<unsigned>(received->second.signedAttrs.size()));
        encoded.data[0] = 0x31;
    } else {
        encoded = encodeWith([&](ASN1CTXT *c) {
            return asn1data::asn1E_SignedAttributes(c, const_cast<asn1data::ASN1T_SignedAttributes *>(&signer.signedAttrs),
                                                    ASN1EXPL);
        });
    }
    OwnedHash final(createHash(signer, provider != 0 ? provider : providerOf(signer), nullptr));
    if (carrierTwin && !CryptSetHashParam(final.get(), kHpCarrierHash, nullptr, 0)) ThrowLastError();
    if (!CryptHashData(final.get(), encoded.data, encoded.length, 0)) ThrowLastError();
    return final.release();
}

void SignedMessage::createSignatures() {
    clearCaches();
    for (const auto &[key, record] : signers_) {
        auto &signer = const_cast<ASN1T_SignerInfo &>(*key);
        if (record.carrierTwin) HashValue(record.hash);
        processSignedAttrs(signer, record.hash);
        const HCRYPTHASH made = makeFinalHash(signer, record.hash, 0, true, true, record.carrierTwin);
        if (made == 0) throw CAException("Cannot create hash", __FILE__, __LINE__);
        OwnedHash final(made);
        makeSignature(signer, final.get(), record.keySpec);
    }
}

// ---- the encoder ----

SignedMessageEncodeContext::~SignedMessageEncodeContext() = default;

void SignedMessageEncodeContext::readInfo(const void *info) {
    readCMSG_SIGNED_ENCODE_INFO(*static_cast<const CMSG_SIGNED_ENCODE_INFO *>(info));
}

namespace {

// The fields a caller's structure holds are those its cbSize reaches; lists that it counts must be there.
constexpr DWORD kSignersEnd = offsetof(CMSG_SIGNED_ENCODE_INFO, rgSigners) + sizeof(void *);
constexpr DWORD kCertificatesEnd = offsetof(CMSG_SIGNED_ENCODE_INFO, rgCertEncoded) + sizeof(void *);
constexpr DWORD kCrlsEnd = offsetof(CMSG_SIGNED_ENCODE_INFO, rgCrlEncoded) + sizeof(void *);
constexpr DWORD kPkcs7SignerSize = offsetof(CMSG_SIGNER_ENCODE_INFO, SignerId);

[[noreturn]] void InvalidArgument() { ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG)); }

}  // namespace

void SignedMessageEncodeContext::readCMSG_SIGNED_ENCODE_INFO(const CMSG_SIGNED_ENCODE_INFO &info) {
    message_.value().encapContentInfo.eContentType = asn1data::id_data;
    if (info.cbSize < kSignersEnd || (info.cSigners != 0 && info.rgSigners == nullptr)) InvalidArgument();
    const auto *signer = info.rgSigners;
    for (DWORD i = 0; i < info.cSigners; ++i) {
        if (signer->cbSize < kPkcs7SignerSize) InvalidArgument();
        message_.addSigner(*signer, nullptr);
        signer = NextSigner(signer);
    }
    if (info.cbSize >= kCertificatesEnd) {
        if (info.cCertEncoded != 0 && info.rgCertEncoded == nullptr) InvalidArgument();
        for (DWORD i = 0; i < info.cCertEncoded; ++i) message_.addCertificateEncoded(info.rgCertEncoded[i]);
    }
    if (info.cbSize >= kCrlsEnd) {
        if (info.cCrlEncoded != 0 && info.rgCrlEncoded == nullptr) InvalidArgument();
        for (DWORD i = 0; i < info.cCrlEncoded; ++i) message_.addCRLEncoded(info.rgCrlEncoded[i]);
    }
}

void SignedMessageEncodeContext::setInnerContentType(const char *oid) {
    ASN1OBJID parsed{};
    if (str2oid(oid, &parsed) != 0) throw CAException("Can't convert str to oid.", __FILE__, __LINE__);
    message_.value().encapContentInfo.eContentType = parsed;
    message_.clearCaches();
}

void SignedMessageEncodeContext::addData(const unsigned char *data, unsigned long length, int) {
    if (finished_) throw CAException("No more data: input is finished.", __FILE__, __LINE__);
    if (!detached_) collected_.append(data, length);
    if (message_.value().digestAlgorithms.count != 0) message_.updateHashes(data, length);
}

void SignedMessageEncodeContext::dataFinished() {
    finished_ = true;
    // An encoding asked for before the end signed part of the content, detached or not.
    message_.clearCaches();
    if (detached_) return;
    // eContent refers to the collected bytes, which no longer move: the message is finished.
    message_.addData(collected_.data(), collected_.size());
}

std::span<const unsigned char> SignedMessageEncodeContext::encoding(bool bare) const {
    if (message_.encoding(bare).empty()) {
        // Every change empties both encodings, so the other one, when present, carries current signatures.
        if (message_.encoding(!bare).empty()) message_.createSignatures();
        message_.encode(bare);
    }
    return message_.encoding(bare);
}

unsigned long SignedMessageEncodeContext::getMaxEncodedLength(unsigned long cbData, bool bare, const void *info) const {
    const auto cached = message_.encoding(bare);
    if (!cached.empty()) return cached.size();
    return message_.getMaxEncodedLength(detached_ ? 0 : cbData, bare,
                                        static_cast<const CMSG_SIGNED_ENCODE_INFO *>(info));
}

const unsigned char *SignedMessageEncodeContext::getEncoded(bool bare) const {
    const auto bytes = encoding(bare);
    return bytes.empty() ? nullptr : bytes.data();
}

CACMPT_BLOB SignedMessageEncodeContext::computedHash(unsigned index) const {
    if (message_.value().digestAlgorithms.count == 0) ThrowLastError();
    const auto &signer = message_.getSigner(index);
    const HCRYPTHASH hash = message_.hashOf(signer);
    const HCRYPTPROV provider = message_.providerOf(signer);
    if (hash == 0 || provider == 0) ThrowLastError();
    // The sorted SET is what createSignatures signs, so the answer is the hash the signature covers.
    const HCRYPTHASH made = message_.makeFinalHash(signer, hash, provider, true, true);
    if (made == 0) ThrowLastError();
    OwnedHash final(made);
    return HashValue(final.get());
}

void SignedMessageEncodeContext::getParam(MessageParameter &parameter) const {
    switch (parameter.dwParamType) {
    case CMSG_TYPE_PARAM:
        return parameter.answerDword(CMSG_SIGNED);
    case CMSG_CONTENT_PARAM:
    case CMSG_BARE_CONTENT_PARAM: {
        const auto bytes = encoding(parameter.dwParamType == CMSG_BARE_CONTENT_PARAM);
        return parameter.answer(bytes.data(), bytes.size());
    }
    case CMSG_SIGNER_INFO_PARAM:
        return AnswerBlob(parameter, [&](unsigned char *b) { return message_.getSignerInfoBlob(parameter.dwIndex, b); });
    case CMSG_CMS_SIGNER_INFO_PARAM:
        return AnswerBlob(parameter,
                          [&](unsigned char *b) { return message_.getCMSSignerInfoBlob(parameter.dwIndex, b); });
    case CMSG_COMPUTED_HASH_PARAM: {
        const CACMPT_BLOB value = computedHash(parameter.dwIndex);
        return parameter.answer(value.data, value.length);
    }
    case CMSG_ENCRYPTED_DIGEST: {
        const auto &signature = message_.getSigner(parameter.dwIndex).signature;
        return parameter.answer(signature.data, signature.numocts);
    }
    case CMSG_ENCODED_SIGNER: {
        const CACMPT_BLOB signer = message_.getEncodedSigner(parameter.dwIndex);
        return parameter.answer(signer.data, signer.length);
    }
    default:
        ZT_THROW_CRYPT(CRYPT_E_INVALID_MSG_TYPE);
    }
}

void SignedMessageEncodeContext::performControl(MessageControl &control) {
    const bool known = control.dwCtrlType == CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR ||
                       control.dwCtrlType == CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR ||
                       control.dwCtrlType == CMSG_CTRL_ADD_CERT || control.dwCtrlType == CMSG_CTRL_ADD_CRL;
    if (known && control.pvCtrlPara == nullptr) InvalidArgument();
    switch (control.dwCtrlType) {
    case CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR:
        return message_.addUnsignedAttribute(
            *static_cast<const CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA *>(control.pvCtrlPara));
    case CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR:
        return message_.deleteUnsignedAttribute(
            *static_cast<const CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA *>(control.pvCtrlPara));
    case CMSG_CTRL_ADD_CERT:
        return message_.addCertificateEncoded(*static_cast<const CRYPT_DATA_BLOB *>(control.pvCtrlPara));
    case CMSG_CTRL_ADD_CRL:
        return message_.addCRLEncoded(*static_cast<const CRYPT_DATA_BLOB *>(control.pvCtrlPara));
    default:
        ZT_THROW_CRYPT(CRYPT_E_INVALID_MSG_TYPE);
    }
}

}  // namespace zt::cms
