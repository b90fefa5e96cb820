// A decoded signed message keeps what its sender wrote: each signer's octets and its signed attributes' octets
// as they arrived, and eContent's content octets. Signatures are checked over those octets and the message
// is written from them, since the class codecs would write a sender's BER, unsorted attribute sets or typed
// inner content differently and so break that sender's signatures.
#include <cstring>
#include <vector>

#include <asn1rt/asn1rt.h>
#include <asn1rt/scoped_context.h>
#include <zovivira/exceptions.h>

#include "CMSSignedMessage.h"
#include "signed_internal.h"

namespace zt::cms {

using asn1data::ASN1T_SignerInfo;

namespace {

constexpr ASN1TagType kSetTag = 0x20000011u;
constexpr ASN1TagType kSequenceTag = 0x20000010u;
constexpr ASN1TagType kSignedAttrsTag = 0xA0000000u;
// As deep as the decoders go: a walk never follows nesting they refused.
constexpr unsigned kMaxDepth = 64;

struct Element {
    ASN1TagType tag = 0;
    size_t start = 0, contents = 0, end = 0;
    bool indefinite = false;
};

// Walks BER elements with the runtime's tag-and-length reader; every failure is a plain false.
class Walker {
public:
    Walker(const unsigned char *data, size_t length) : data_(data), length_(length) {
        if (ctxt_.ready()) xd_setp(ctxt_.get(), data, length);
    }
    Walker(const Walker &) = delete;
    Walker &operator=(const Walker &) = delete;

    bool read(size_t at, Element &element, unsigned depth) {
        if (!ctxt_.ready() || depth > kMaxDepth || at >= length_) return false;
        ctxt_.get()->buffer.byteIndex = at;
        int length = 0;
        if (xd_tag_len(ctxt_.get(), &element.tag, &length, XM_ADVANCE) != 0) {
            rtErrReset(&ctxt_.get()->errInfo);
            return false;
        }
        element.start = at;
        element.contents = ctxt_.get()->buffer.byteIndex;
        element.indefinite = length == ASN_K_INDEFLEN;
        if (!element.indefinite) {
            if (length < 0 || static_cast<size_t>(length) > length_ - element.contents) return false;
            element.end = element.contents + static_cast<size_t>(length);
            return true;
        }
        std::vector<Element> inner;
        return children(element, inner, depth);
    }

    // The elements of a constructed element's contents; for an indefinite length also sets its end.
    bool children(Element &element, std::vector<Element> &out, unsigned depth) {
        out.clear();
        size_t at = element.contents;
        for (;;) {
            if (element.indefinite) {
                if (at + 2 <= length_ && data_[at] == 0 && data_[at + 1] == 0) {
                    element.end = at + 2;
                    return true;
                }
            } else if (at >= element.end) {
                return at == element.end;
            }
            Element child;
            if (!read(at, child, depth + 1)) return false;
            out.push_back(child);
            at = child.end;
        }
    }

private:
    ASN1ScopedContext ctxt_;
    const unsigned char *data_;
    size_t length_;
};

std::vector<unsigned char> Octets(const unsigned char *data, const Element &element) {
    return std::vector<unsigned char>(data + element.start, data + element.end);
}

// A DER header of a constructed SEQUENCE over contents of that length.
std::vector<unsigned char> SequenceHeader(size_t length) {
    std::vector<unsigned char> header{0x30};
    if (length < 0x80) {
        header.push_back(static_cast<unsigned char>(length));
        return header;
    }
    unsigned char octets[sizeof(size_t)];
    unsigned count = 0;
    for (size_t rest = length; rest != 0; rest >>= 8) octets[count++] = static_cast<unsigned char>(rest);
    header.push_back(static_cast<unsigned char>(0x80 | count));
    while (count != 0) header.push_back(octets[--count]);
    return header;
}

}  // namespace

void SignedMessage::recordReceived(const unsigned char *data, size_t length) {
    received_.clear();
    if (data == nullptr) return;
    Walker walker(data, length);
    Element top, signerSet;
    std::vector<Element> components, signers;
    // Nothing is recorded unless the walk finds the signers that the decoder found, in the same number: the
    // decoder keeps wire order, so the two lists pair up position by position.
    if (!walker.read(0, top, 0) || !walker.children(top, components, 0) || components.empty()) return;
    signerSet = components.back();
    if (signerSet.tag != kSetTag || !walker.children(signerSet, signers, 1)) return;
    if (signers.size() != data_.signerInfos.count) return;
    std::map<const ASN1T_SignerInfo *, Received> found;
    const Asn1RTDListNode *node = data_.signerInfos.head;
    for (Element &signer : signers) {
        std::vector<Element> parts;
        if (signer.tag != kSequenceTag || !walker.children(signer, parts, 2)) return;
        Received received;
        received.whole = Octets(data, signer);
        if (parts.size() > 3 && parts[3].tag == kSignedAttrsTag) received.signedAttrs = Octets(data, parts[3]);
        found[static_cast<const ASN1T_SignerInfo *>(node->data)] = std::move(received);
        node = node->next;
    }
    received_ = std::move(found);
}

void SignedMessage::markSignerChanged(unsigned index) {
    const auto found = received_.find(&getSigner(index));
    if (found != received_.end()) found->second.changed = true;
    clearCaches();
}

CACMPT_BLOB SignedMessage::signerOctets(const ASN1T_SignerInfo &signer) const {
    auto &value = const_cast<ASN1T_SignerInfo &>(signer);
    const auto found = received_.find(&signer);
    if (found == received_.end())
        return encodeWith([&](ASN1CTXT *c) { return asn1data::asn1E_SignerInfo(c, &value, ASN1EXPL); });
    const Received &received = found->second;
    if (!received.changed) return CACMPT_BLOB(received.whole.data(), static_cast<unsigned>(received.whole.size()));
    // Written again without its signed attributes, which then go back in as received, after the digest
    // algorithm (the third component).
    const unsigned present = value.m.signedAttrsPresent;
    value.m.signedAttrsPresent = 0;
    CACMPT_BLOB plain;
    try {
        plain = encodeWith([&](ASN1CTXT *c) { return asn1data::asn1E_SignerInfo(c, &value, ASN1EXPL); });
    } catch (...) {
        value.m.signedAttrsPresent = present;
        throw;
    }
    value.m.signedAttrsPresent = present;
    if (received.signedAttrs.empty()) return plain;
    Walker walker(plain.data, plain.length);
    Element top;
    std::vector<Element> parts;
    if (!walker.read(0, top, 0) || !walker.children(top, parts, 0) || parts.size() < 3)
        throw CAException("Can't encode signer.", __FILE__, __LINE__);
    const size_t split = parts[2].end;
    const size_t body = (top.end - top.contents) + received.signedAttrs.size();
    std::vector<unsigned char> out = SequenceHeader(body);
    out.insert(out.end(), plain.data + top.contents, plain.data + split);
    out.insert(out.end(), received.signedAttrs.begin(), received.signedAttrs.end());
    out.insert(out.end(), plain.data + split, plain.data + top.end);
    return CACMPT_BLOB(out.data(), static_cast<unsigned>(out.size()));
}

int SignedMessage::encodeDecoded(ASN1CTXT *form, bool bare) {
    // Signers in the order the message holds them: received ones in wire order, added ones after them.
    std::vector<CACMPT_BLOB> signers;
    for (const Asn1RTDListNode *n = data_.signerInfos.head; n != nullptr; n = n->next)
        signers.push_back(signerOctets(*static_cast<const ASN1T_SignerInfo *>(n->data)));
    int ll = 0, cl = 0;
    for (auto it = signers.rbegin(); it != signers.rend(); ++it) {
        if ((cl = xe_memcpy(form, it->data, it->length)) < 0) return cl;
        ll += cl;
    }
    if ((ll = xe_tag_len(form, kSetTag, ll)) < 0) return ll;
    if (data_.m.crlsPresent) {
        cl = xe_tag_len(form, 0xA0000001u, asn1data::asn1E_CertificateRevocationLists(form, &data_.crls, ASN1IMPL));
        if (cl < 0) return cl;
        ll += cl;
    }
    if (data_.m.certificatesPresent) {
        cl = xe_tag_len(form, 0xA0000000u, asn1data::asn1E_CertificateSetRaw(form, &data_.certificates, ASN1IMPL));
        if (cl < 0) return cl;
        ll += cl;
    }
    // eContent from its octets, never from the typed value the decoder made of them.
    const auto &encap = data_.encapContentInfo;
    int inner = 0;
    if (encap.m.eContentPresent) {
        if ((inner = xe_tag_len(form, 0xA0000000u,
                                xe_octstr(form, encap.eContent.data, encap.eContent.numocts, ASN1EXPL))) < 0)
            return inner;
    }
    if ((cl = xe_objid(form, &encap.eContentType, ASN1EXPL)) < 0) return cl;
    if ((cl = xe_tag_len(form, kSequenceTag, inner + cl)) < 0) return cl;
    ll += cl;
    if ((cl = asn1data::asn1E_DigestAlgorithmIdentifiers(form, &data_.digestAlgorithms, ASN1EXPL)) < 0) return cl;
    ll += cl;
    if ((cl = xe_unsigned(form, &data_.version, ASN1EXPL)) < 0) return cl;
    ll += cl;
    if ((ll = xe_tag_len(form, kSequenceTag, ll)) < 0 || bare) return ll;
    if ((ll = xe_tag_len(form, 0xA0000000u, ll)) < 0) return ll;
    if ((cl = xe_objid(form, &asn1data::id_signedData, ASN1EXPL)) < 0) return cl;
    return xe_tag_len(form, kSequenceTag, ll + cl);
}

}  // namespace zt::cms
