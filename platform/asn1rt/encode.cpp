// Element encoders: everything is written in front of what the buffer already holds.
#include "asn1rt/asn1rt.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "secmem/secmem.h"

namespace {

constexpr size_t kFirstDynamicSize = 16 * 1024;
constexpr size_t kMaxEncoding = static_cast<size_t>(std::numeric_limits<int>::max());

// Makes room for n more octets in front of the written ones, growing a dynamic buffer.
int reserve(ASN1CTXT *ctxt, size_t n) {
    ASN1Buffer &b = ctxt->buffer;
    if (b.byteIndex >= n) return ASN1_OK;
    if (!b.dynamic) return rtErrFail(ctxt, ASN1_ERR_BUFFER_FULL);
    size_t written = b.size - b.byteIndex;
    if (n > kMaxEncoding - written) return rtErrFail(ctxt, ASN1_ERR_BUFFER_FULL);
    size_t size = b.size ? b.size : kFirstDynamicSize;
    while (size - written < n) size *= 2;
    auto *fresh = static_cast<ASN1OCTET *>(rtMemHeapAlloc(ctxt, size));
    if (!fresh) return rtErrFail(ctxt, ASN1_ERR_NO_MEMORY);
    if (written) memcpy(fresh + size - written, b.data + b.byteIndex, written);
    // What was written may be key material: the outgrown storage, which the heap keeps until it is released (the
    // fresh block is its last one now, so nothing earlier can be given back), keeps none of it.
    zt::SecureWipe(b.data + b.byteIndex, written);
    b.data = fresh;
    b.byteIndex = size - written;
    b.size = size;
    return ASN1_OK;
}

int putOctet(ASN1CTXT *ctxt, ASN1OCTET o) {
    int stat = reserve(ctxt, 1);
    if (stat) return stat;
    ctxt->buffer.data[--ctxt->buffer.byteIndex] = o;
    return 1;
}

int putLength(ASN1CTXT *ctxt, int length) {
    if (length < 0) return rtErrFail(ctxt, ASN1_ERR_BAD_LENGTH);
    if (length < 0x80) return putOctet(ctxt, static_cast<ASN1OCTET>(length));
    ASN1OCTET tmp[5];
    int n = 0;
    for (unsigned v = static_cast<unsigned>(length); v; v >>= 8) tmp[4 - n++] = static_cast<ASN1OCTET>(v);
    tmp[4 - n] = static_cast<ASN1OCTET>(0x80 | n);
    return xe_memcpy(ctxt, tmp + 4 - n, static_cast<size_t>(n) + 1);
}

int putTag(ASN1CTXT *ctxt, ASN1TagType tag) {
    ASN1OCTET first = static_cast<ASN1OCTET>((tag >> 24) & 0xE0);
    ASN1UINT number = tag & ASN1TAG_NUMBER_MASK;
    if (number < 31) return putOctet(ctxt, static_cast<ASN1OCTET>(first | number));
    ASN1OCTET tmp[6];
    int n = 0;
    tmp[5 - n++] = static_cast<ASN1OCTET>(number & 0x7F);
    for (number >>= 7; number; number >>= 7) tmp[5 - n++] = static_cast<ASN1OCTET>(0x80 | (number & 0x7F));
    tmp[5 - n] = static_cast<ASN1OCTET>(first | 0x1F);
    return xe_memcpy(ctxt, tmp + 5 - n, static_cast<size_t>(n) + 1);
}

// Wraps contents of length len in the universal tag when tagging asks for it.
int wrap(ASN1CTXT *ctxt, int len, ASN1TagType tagging, ASN1TagType tag) {
    if (len < 0 || !tagging) return len;
    return xe_tag_len(ctxt, tag, len);
}

// Minimal two's-complement contents of a signed 64-bit value.
int putSigned(ASN1CTXT *ctxt, int64_t value, ASN1TagType tagging, ASN1TagType tag) {
    ASN1OCTET tmp[9];
    int n = 0;
    for (;;) {
        tmp[8 - n++] = static_cast<ASN1OCTET>(value & 0xFF);
        int64_t rest = value >> 8;  // arithmetic shift keeps the sign
        bool top = tmp[8 - n + 1] & 0x80;
        if ((rest == 0 && !top) || (rest == -1 && top)) break;
        value = rest;
    }
    return wrap(ctxt, xe_memcpy(ctxt, tmp + 9 - n, static_cast<size_t>(n)), tagging, tag);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int xe_setp(ASN1CTXT *ctxt, ASN1OCTET *buf, size_t size) {
    ASN1Buffer &b = ctxt->buffer;
    if (buf) {
        b.data = buf;
        b.size = size;
        b.byteIndex = size;
        b.dynamic = 0;
        return ASN1_OK;
    }
    // a buffer started before stays as it is (its state may have been saved to be restored); the heap
    // wipes it when it is released
    const size_t first = size ? size : kFirstDynamicSize;
    b.data = static_cast<ASN1OCTET *>(rtMemHeapAlloc(ctxt, first));
    if (!b.data) {
        b.size = b.byteIndex = 0;
        return rtErrFail(ctxt, ASN1_ERR_NO_MEMORY);
    }
    b.size = b.byteIndex = first;
    b.dynamic = 1;
    return ASN1_OK;
}

ASN1OCTET *xe_getp(ASN1CTXT *ctxt) { return ctxt->buffer.data ? ctxt->buffer.data + ctxt->buffer.byteIndex : nullptr; }

int xe_memcpy(ASN1CTXT *ctxt, const ASN1OCTET *data, size_t numocts) {
    if (numocts > kMaxEncoding) return rtErrFail(ctxt, ASN1_ERR_BUFFER_FULL);
    if (numocts && !data) return rtErrFail(ctxt, ASN1_ERR_BAD_VALUE);  // a count over a missing array
    int stat = reserve(ctxt, numocts);
    if (stat) return stat;
    ctxt->buffer.byteIndex -= numocts;
    if (numocts) memcpy(ctxt->buffer.data + ctxt->buffer.byteIndex, data, numocts);
    return static_cast<int>(numocts);
}

int xe_tag_len(ASN1CTXT *ctxt, ASN1TagType tag, int length) {
    if (length < 0) return length;
    int ll = putLength(ctxt, length);
    if (ll < 0) return ll;
    int tl = putTag(ctxt, tag);
    if (tl < 0) return tl;
    if (length > std::numeric_limits<int>::max() - ll - tl) return rtErrFail(ctxt, ASN1_ERR_BUFFER_FULL);
    return length + ll + tl;
}

int xe_integer(ASN1CTXT *ctxt, const ASN1INT *value, ASN1TagType tagging) {
    return putSigned(ctxt, *value, tagging, ASN1UNIV_INTEGER);
}

int xe_unsigned(ASN1CTXT *ctxt, const ASN1UINT *value, ASN1TagType tagging) {
    return putSigned(ctxt, *value, tagging, ASN1UNIV_INTEGER);
}

int xe_uint16(ASN1CTXT *ctxt, const ASN1USINT *value, ASN1TagType tagging) {
    return putSigned(ctxt, *value, tagging, ASN1UNIV_INTEGER);
}

int xe_enum(ASN1CTXT *ctxt, const ASN1ENUM *value, ASN1TagType tagging) {
    return putSigned(ctxt, *value, tagging, ASN1UNIV_ENUM);
}

// Big-integer text: "0x" and the hexadecimal digits of the two's-complement contents (an odd count
// gets a leading zero nibble). Redundant leading octets are dropped so that the encoding is DER.
int xe_bigint(ASN1CTXT *ctxt, const char *text, ASN1TagType tagging) {
    // a value never assigned is told apart from malformed text
    if (!text || !*text) return rtErrFail(ctxt, ASN1_ERR_BAD_ELEMENT);
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return rtErrFail(ctxt, ASN1_ERR_BAD_VALUE);
    const char *digits = text + 2;
    size_t ndigits = strlen(digits);
    if (ndigits > 2 * kMaxEncoding - 2) return rtErrFail(ctxt, ASN1_ERR_BAD_VALUE);
    std::vector<ASN1OCTET> octets((ndigits + 1) / 2 ? (ndigits + 1) / 2 : 1, 0);
    const zt::WipeOnExit wipeOctets(octets.data(), octets.size());  // private-key components pass through here
    size_t pos = octets.size() * 2 - ndigits;  // nibble index of the first digit
    for (size_t i = 0; i < ndigits; ++i, ++pos) {
        int v = hexValue(digits[i]);
        if (v < 0) return rtErrFail(ctxt, ASN1_ERR_BAD_VALUE);
        octets[pos / 2] |= static_cast<ASN1OCTET>(pos % 2 ? v : v << 4);
    }
    size_t first = 0;
    while (first + 1 < octets.size() && ((octets[first] == 0x00 && !(octets[first + 1] & 0x80)) ||
                                         (octets[first] == 0xFF && (octets[first + 1] & 0x80))))
        ++first;
    int len = xe_memcpy(ctxt, octets.data() + first, octets.size() - first);
    return wrap(ctxt, len, tagging, ASN1UNIV_INTEGER);
}

int xe_boolean(ASN1CTXT *ctxt, const ASN1BOOL *value, ASN1TagType tagging) {
    return wrap(ctxt, putOctet(ctxt, *value ? 0xFF : 0x00), tagging, ASN1UNIV_BOOLEAN);
}

int xe_null(ASN1CTXT *ctxt, ASN1TagType tagging) { return wrap(ctxt, 0, tagging, ASN1UNIV_NULL); }

int xe_objid(ASN1CTXT *ctxt, const ASN1OBJID *oid, ASN1TagType tagging) {
    if (oid->numids < 2 || oid->numids > ASN_K_MAXSUBIDS || oid->subid[0] > 2 ||
        (oid->subid[0] < 2 && oid->subid[1] > 39) || (oid->subid[0] == 2 && oid->subid[1] > 0xFFFFFFFFu - 80))
        return rtErrFail(ctxt, ASN1_ERR_BAD_OBJID);
    int total = 0;
    for (ASN1UINT i = oid->numids; i-- > 1;) {
        uint64_t arc = i == 1 ? uint64_t{oid->subid[0]} * 40 + oid->subid[1] : oid->subid[i];
        ASN1OCTET tmp[5];
        int n = 0;
        tmp[4 - n++] = static_cast<ASN1OCTET>(arc & 0x7F);
        for (arc >>= 7; arc; arc >>= 7) tmp[4 - n++] = static_cast<ASN1OCTET>(0x80 | (arc & 0x7F));
        int stat = xe_memcpy(ctxt, tmp + 5 - n, static_cast<size_t>(n));
        if (stat < 0) return stat;
        total += stat;
    }
    return wrap(ctxt, total, tagging, ASN1UNIV_OBJID);
}

int xe_octstr(ASN1CTXT *ctxt, const ASN1OCTET *data, ASN1UINT numocts, ASN1TagType tagging) {
    return wrap(ctxt, xe_memcpy(ctxt, data, numocts), tagging, ASN1UNIV_OCTSTR);
}

int xe_bitstr(ASN1CTXT *ctxt, const ASN1OCTET *data, ASN1UINT numbits, ASN1TagType tagging) {
    if (!data && numbits) return rtErrFail(ctxt, ASN1_ERR_BAD_VALUE);  // a count over a missing array
    size_t octets = (static_cast<size_t>(numbits) + 7) / 8;
    unsigned unused = static_cast<unsigned>(octets * 8 - numbits);
    int len = 0;
    if (octets) {
        // DER: the unused bits of the last octet are zero.
        int stat = putOctet(ctxt, static_cast<ASN1OCTET>(data[octets - 1] & (0xFF << unused)));
        if (stat < 0) return stat;
        stat = xe_memcpy(ctxt, data, octets - 1);
        if (stat < 0) return stat;
        len = static_cast<int>(octets);
    }
    int stat = putOctet(ctxt, static_cast<ASN1OCTET>(unused));
    if (stat < 0) return stat;
    return wrap(ctxt, len + 1, tagging, ASN1UNIV_BITSTR);
}

int xe_charstr(ASN1CTXT *ctxt, const char *text, ASN1TagType tagging, ASN1TagType univTag) {
    if (!text) return rtErrFail(ctxt, ASN1_ERR_BAD_VALUE);  // a member in use without its text
    size_t n = strlen(text);
    return wrap(ctxt, xe_memcpy(ctxt, reinterpret_cast<const ASN1OCTET *>(text), n), tagging, univTag);
}

template <class Str>
static int putWide(ASN1CTXT *ctxt, const Str *str, ASN1TagType tagging, ASN1TagType univTag) {
    constexpr size_t unit = sizeof(*str->data);
    if (str->nchars && !str->data) return rtErrFail(ctxt, ASN1_ERR_BAD_VALUE);
    size_t n = str->nchars;
    if (n > kMaxEncoding / unit) return rtErrFail(ctxt, ASN1_ERR_BUFFER_FULL);
    int stat = reserve(ctxt, n * unit);
    if (stat) return stat;
    ctxt->buffer.byteIndex -= n * unit;
    ASN1OCTET *w = ctxt->buffer.data + ctxt->buffer.byteIndex;
    for (size_t i = 0; i < n; ++i)
        for (size_t k = 0; k < unit; ++k) *w++ = static_cast<ASN1OCTET>(str->data[i] >> (8 * (unit - 1 - k)));
    return wrap(ctxt, static_cast<int>(n * unit), tagging, univTag);
}

int xe_16BitCharStr(ASN1CTXT *ctxt, const Asn116BitCharString *str, ASN1TagType tagging, ASN1TagType univTag) {
    return putWide(ctxt, str, tagging, univTag);
}

int xe_32BitCharStr(ASN1CTXT *ctxt, const Asn132BitCharString *str, ASN1TagType tagging, ASN1TagType univTag) {
    return putWide(ctxt, str, tagging, univTag);
}

int xe_OpenType(ASN1CTXT *ctxt, const ASN1OCTET *data, ASN1UINT numocts) { return xe_memcpy(ctxt, data, numocts); }

int xe_OpenTypeExt(ASN1CTXT *ctxt, const Asn1RTDList *ext) {
    if (!ext) return 0;
    int total = 0;
    for (const Asn1RTDListNode *n = ext->tail; n; n = n->prev) {
        const auto *ot = static_cast<const ASN1OpenType *>(n->data);
        int stat = xe_OpenType(ctxt, ot->data, ot->numocts);
        if (stat < 0) return stat;
        total += stat;
    }
    return total;
}

void xe_getBufLocDescr(ASN1CTXT *ctxt, size_t length, Asn1BufLocDescr *descr) {
    descr->numocts = length;
    descr->endOffset = ctxt->buffer.size - ctxt->buffer.byteIndex;
}

int xe_recordElement(ASN1CTXT *ctxt, Asn1RTSList *list, int length) {
    if (length < 0) return length;
    auto *d = static_cast<Asn1BufLocDescr *>(rtMemHeapAlloc(ctxt, sizeof(Asn1BufLocDescr)));
    if (!d) return rtErrFail(ctxt, ASN1_ERR_NO_MEMORY);
    xe_getBufLocDescr(ctxt, static_cast<size_t>(length), d);
    if (!rtSListAppend(list, d)) return rtErrFail(ctxt, ASN1_ERR_NO_MEMORY);
    return length;
}

// X.690 11.6: the encodings compared as octet strings, a shorter one first when it is a prefix.
int xe_derCanonicalSort(ASN1CTXT *ctxt, Asn1RTSList *list) {
    ASN1Buffer &b = ctxt->buffer;
    struct Item {
        const ASN1OCTET *p;
        size_t n;
    };
    std::vector<Item> items;
    items.reserve(list->count);
    size_t total = 0;
    for (Asn1RTSListNode *n = list->head; n; n = n->next) {
        auto *d = static_cast<const Asn1BufLocDescr *>(n->data);
        if (d->endOffset > b.size || d->numocts > d->endOffset) return rtErrFail(ctxt, ASN1_ERR_BAD_VALUE);
        items.push_back({b.data + b.size - d->endOffset, d->numocts});
        total += d->numocts;
    }
    if (total > b.size - b.byteIndex || total > kMaxEncoding) return rtErrFail(ctxt, ASN1_ERR_BAD_VALUE);
    std::vector<ASN1OCTET> region(b.data + b.byteIndex, b.data + b.byteIndex + total);
    for (Item &it : items) it.p = region.data() + (it.p - (b.data + b.byteIndex));
    std::stable_sort(items.begin(), items.end(), [](const Item &x, const Item &y) {
        int c = memcmp(x.p, y.p, std::min(x.n, y.n));
        return c != 0 ? c < 0 : x.n < y.n;
    });
    ASN1OCTET *w = b.data + b.byteIndex;
    for (const Item &it : items) {
        memcpy(w, it.p, it.n);
        w += it.n;
    }
    zt::SecureWipe(region.data(), region.size());  // the sorted elements may hold key material
    return static_cast<int>(total);
}
