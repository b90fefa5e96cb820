// Element decoders over the context's cursor. Input is untrusted: every read is bounded by the
// message size, lengths are checked before contents are touched, and nesting is bounded.
#include "asn1rt/asn1rt.h"

#include <string.h>

#include <limits>
#include <type_traits>

namespace {

size_t remaining(const ASN1CTXT *ctxt) { return ctxt->buffer.size - ctxt->buffer.byteIndex; }

const ASN1OCTET *cursor(const ASN1CTXT *ctxt) { return ctxt->buffer.data + ctxt->buffer.byteIndex; }

// Reads one identifier (any number of octets); no status is recorded.
int readTag(ASN1CTXT *ctxt, ASN1TagType *tag) {
    ASN1Buffer &b = ctxt->buffer;
    if (b.byteIndex >= b.size) return ASN1_ERR_END_OF_DATA;
    ASN1OCTET first = b.data[b.byteIndex++];
    ASN1UINT number = first & 0x1F;
    if (number == 0x1F) {
        number = 0;
        ASN1OCTET o;
        do {
            if (b.byteIndex >= b.size) return ASN1_ERR_END_OF_DATA;
            if (number > (ASN1TAG_NUMBER_MASK >> 7)) return ASN1_ERR_BAD_TAG;
            o = b.data[b.byteIndex++];
            number = (number << 7) | (o & 0x7F);
        } while (o & 0x80);
    }
    *tag = (static_cast<ASN1TagType>(first & 0xE0) << 24) | number;
    return ASN1_OK;
}

// Reads a length; a definite one must fit in what is left of the message.
int readLength(ASN1CTXT *ctxt, int *length) {
    ASN1Buffer &b = ctxt->buffer;
    if (b.byteIndex >= b.size) return ASN1_ERR_END_OF_DATA;
    ASN1OCTET first = b.data[b.byteIndex++];
    if (first < 0x80) {
        *length = first;
    } else if (first == 0x80) {
        *length = ASN_K_INDEFLEN;
        return ASN1_OK;
    } else {
        unsigned n = first & 0x7F;
        if (n == 0x7F) return ASN1_ERR_BAD_LENGTH;
        uint64_t value = 0;
        for (unsigned i = 0; i < n; ++i) {
            if (b.byteIndex >= b.size) return ASN1_ERR_END_OF_DATA;
            value = (value << 8) | b.data[b.byteIndex++];
            if (value > static_cast<uint64_t>(std::numeric_limits<int>::max())) return ASN1_ERR_BAD_LENGTH;
        }
        *length = static_cast<int>(value);
    }
    if (static_cast<size_t>(*length) > remaining(ctxt)) return ASN1_ERR_END_OF_DATA;
    return ASN1_OK;
}

// The header of a primitive element: with tagging 1 the universal tag must be at the cursor
// (the cursor stays put when it is not); the length must be definite.
int primHeader(ASN1CTXT *ctxt, ASN1TagType tagging, ASN1TagType univTag, int *length) {
    if (tagging) {
        size_t saved = ctxt->buffer.byteIndex;
        ASN1TagType tag;
        int stat = readTag(ctxt, &tag);
        if (stat == ASN1_OK && tag != univTag) stat = ASN1_ERR_TAG_MISMATCH;
        if (stat == ASN1_OK) stat = readLength(ctxt, length);
        if (stat) {
            if (stat == ASN1_ERR_TAG_MISMATCH) ctxt->buffer.byteIndex = saved;
            return rtErrFail(ctxt, stat);
        }
    }
    if (*length == ASN_K_INDEFLEN || *length < 0) return rtErrFail(ctxt, ASN1_ERR_BAD_LENGTH);
    if (static_cast<size_t>(*length) > remaining(ctxt)) return rtErrFail(ctxt, ASN1_ERR_END_OF_DATA);
    return ASN1_OK;
}

// Signed contents of at most maxOctets octets (one more when that one only carries a zero sign).
int readSigned(ASN1CTXT *ctxt, int length, unsigned maxOctets, bool unsignedTarget, int64_t *value) {
    if (length == 0) return rtErrFail(ctxt, ASN1_ERR_BAD_LENGTH);
    const ASN1OCTET *p = cursor(ctxt);
    unsigned n = static_cast<unsigned>(length);
    bool negative = p[0] & 0x80;
    if (unsignedTarget) {
        if (negative) return rtErrFail(ctxt, ASN1_ERR_INT_TOO_BIG);
        if (n == maxOctets + 1 && p[0] == 0) {
            ++p;
            --n;
        }
    }
    if (n > maxOctets) return rtErrFail(ctxt, ASN1_ERR_INT_TOO_BIG);
    int64_t v = negative ? -1 : 0;
    for (unsigned i = 0; i < n; ++i) v = static_cast<int64_t>(static_cast<uint64_t>(v) << 8) | p[i];
    ctxt->buffer.byteIndex += static_cast<size_t>(length);
    *value = v;
    return ASN1_OK;
}

int decodeSigned(ASN1CTXT *ctxt, ASN1TagType tagging, int length, ASN1TagType tag, unsigned maxOctets,
                 bool unsignedTarget, int64_t *value) {
    int stat = primHeader(ctxt, tagging, tag, &length);
    return stat ? stat : readSigned(ctxt, length, maxOctets, unsignedTarget, value);
}

// Steps over one complete element (any nesting of indefinite lengths).
int skipElement(ASN1CTXT *ctxt) {
    ASN1DepthGuard guard(ctxt);
    if (!guard.ok) return ASN1_ERR_TOO_DEEP;
    ASN1TagType tag;
    int length;
    int stat = readTag(ctxt, &tag);
    if (stat == ASN1_OK) stat = readLength(ctxt, &length);
    if (stat) return stat;
    if (length != ASN_K_INDEFLEN) {
        ctxt->buffer.byteIndex += static_cast<size_t>(length);
        return ASN1_OK;
    }
    if (!(tag & ASN1TAG_CONSTRUCTED)) return ASN1_ERR_BAD_LENGTH;
    for (;;) {
        if (remaining(ctxt) < 2) return ASN1_ERR_END_OF_DATA;
        if (cursor(ctxt)[0] == 0 && cursor(ctxt)[1] == 0) {
            ctxt->buffer.byteIndex += 2;
            return ASN1_OK;
        }
        stat = skipElement(ctxt);
        if (stat) return stat;
    }
}

int copyContents(ASN1CTXT *ctxt, int length, const ASN1OCTET **data) {
    *data = nullptr;
    if (length == 0) return ASN1_OK;
    auto *p = static_cast<ASN1OCTET *>(rtMemHeapAlloc(ctxt, static_cast<size_t>(length)));
    if (!p) return rtErrFail(ctxt, ASN1_ERR_NO_MEMORY);
    memcpy(p, cursor(ctxt), static_cast<size_t>(length));
    ctxt->buffer.byteIndex += static_cast<size_t>(length);
    *data = p;
    return ASN1_OK;
}

// Walks the segments of a constructed OCTET STRING whose contents begin at the cursor (length as read,
// or indefinite), adding their octets to *total and, with out given, copying them there; the cursor
// ends behind the contents and their end-of-contents octets. Run once to measure and check, then again
// to copy, so nothing is allocated for input that turns out malformed.
int joinSegments(ASN1CTXT *ctxt, int length, ASN1OCTET *out, size_t *total) {
    ASN1DepthGuard guard(ctxt);
    if (!guard.ok) return ASN1_ERR_TOO_DEEP;
    const size_t start = ctxt->buffer.byteIndex;
    for (;;) {
        if (length == ASN_K_INDEFLEN) {
            if (remaining(ctxt) < 2) return ASN1_ERR_END_OF_DATA;
            if (cursor(ctxt)[0] == 0 && cursor(ctxt)[1] == 0) {
                ctxt->buffer.byteIndex += 2;
                return ASN1_OK;
            }
        } else {
            size_t used = ctxt->buffer.byteIndex - start;
            if (used == static_cast<size_t>(length)) return ASN1_OK;
            if (used > static_cast<size_t>(length)) return ASN1_ERR_BAD_LENGTH;
        }
        ASN1TagType tag;
        int segment;
        int stat = readTag(ctxt, &tag);
        if (stat == ASN1_OK) stat = readLength(ctxt, &segment);
        if (stat) return stat;
        if (tag == (ASN1TAG_CONSTRUCTED | ASN1UNIV_OCTSTR)) {
            stat = joinSegments(ctxt, segment, out, total);
            if (stat) return stat;
        } else if (tag == ASN1UNIV_OCTSTR && segment != ASN_K_INDEFLEN) {
            if (out) memcpy(out + *total, cursor(ctxt), static_cast<size_t>(segment));
            *total += static_cast<size_t>(segment);
            ctxt->buffer.byteIndex += static_cast<size_t>(segment);
        } else {
            return tag == ASN1UNIV_OCTSTR ? ASN1_ERR_BAD_LENGTH : ASN1_ERR_TAG_MISMATCH;
        }
    }
}

}  // namespace

int xd_setp(ASN1CTXT *ctxt, const ASN1OCTET *msg, size_t size) {
    ctxt->buffer.data = const_cast<ASN1OCTET *>(msg);
    ctxt->buffer.byteIndex = 0;
    ctxt->buffer.size = msg ? size : 0;
    ctxt->buffer.dynamic = 0;
    return ASN1_OK;
}

int xd_tag_len(ASN1CTXT *ctxt, ASN1TagType *tag, int *length, int flags) {
    size_t saved = ctxt->buffer.byteIndex;
    int stat = readTag(ctxt, tag);
    if (stat == ASN1_OK) stat = readLength(ctxt, length);
    if (stat) return rtErrFail(ctxt, stat);
    if (*length == ASN_K_INDEFLEN && !(*tag & ASN1TAG_CONSTRUCTED)) return rtErrFail(ctxt, ASN1_ERR_BAD_LENGTH);
    if (!(flags & XM_ADVANCE)) ctxt->buffer.byteIndex = saved;
    return ASN1_OK;
}

int xd_match1(ASN1CTXT *ctxt, ASN1OCTET tag, int *length) {
    if (remaining(ctxt) == 0) return rtErrFail(ctxt, ASN1_ERR_END_OF_DATA);
    ASN1OCTET id = *cursor(ctxt);
    if ((id & 0xDF) != (tag & 0xDF)) return rtErrFail(ctxt, ASN1_ERR_TAG_MISMATCH);
    ++ctxt->buffer.byteIndex;
    int stat = readLength(ctxt, length);
    if (stat) return rtErrFail(ctxt, stat);
    if (*length == ASN_K_INDEFLEN && !(id & 0x20)) return rtErrFail(ctxt, ASN1_ERR_BAD_LENGTH);
    return ASN1_OK;
}

int xd_Tag1AndLen(ASN1CTXT *ctxt, int *length) {
    ASN1TagType tag;
    int stat = xd_tag_len(ctxt, &tag, length, XM_ADVANCE);
    return stat;
}

bool xd_peekTagIs(ASN1CTXT *ctxt, ASN1TagType tag) {
    size_t saved = ctxt->buffer.byteIndex;
    ASN1TagType found;
    int stat = readTag(ctxt, &found);
    ctxt->buffer.byteIndex = saved;
    return stat == ASN1_OK && (found & ~ASN1TAG_CONSTRUCTED) == (tag & ~ASN1TAG_CONSTRUCTED);
}

int xd_matchTag(ASN1CTXT *ctxt, ASN1TagType tag, int *length) {
    size_t saved = ctxt->buffer.byteIndex;
    ASN1TagType found;
    int stat = readTag(ctxt, &found);
    if (stat == ASN1_OK && (found & ~ASN1TAG_CONSTRUCTED) != (tag & ~ASN1TAG_CONSTRUCTED)) stat = ASN1_ERR_TAG_MISMATCH;
    if (stat == ASN1_OK) stat = readLength(ctxt, length);
    if (stat == ASN1_OK && *length == ASN_K_INDEFLEN && !(found & ASN1TAG_CONSTRUCTED)) stat = ASN1_ERR_BAD_LENGTH;
    if (stat == ASN1_ERR_TAG_MISMATCH) ctxt->buffer.byteIndex = saved;
    return stat ? rtErrFail(ctxt, stat) : ASN1_OK;
}

int xd_eoc(ASN1CTXT *ctxt) {
    if (remaining(ctxt) < 2) return rtErrFail(ctxt, ASN1_ERR_END_OF_DATA);
    if (cursor(ctxt)[0] != 0 || cursor(ctxt)[1] != 0) return rtErrFail(ctxt, ASN1_ERR_BAD_LENGTH);
    ctxt->buffer.byteIndex += 2;
    return ASN1_OK;
}

int xd_beginContents(ASN1CTXT *ctxt, ASN1CCB *ccb, ASN1OCTET univ, ASN1TagType tagging, int length) {
    if (tagging) {
        int stat = xd_match1(ctxt, univ, &length);
        if (stat) return stat;
    } else if (length != ASN_K_INDEFLEN && (length < 0 || static_cast<size_t>(length) > remaining(ctxt))) {
        return rtErrFail(ctxt, length < 0 ? ASN1_ERR_BAD_LENGTH : ASN1_ERR_END_OF_DATA);
    }
    ccb->start = ctxt->buffer.byteIndex;
    ccb->len = length;
    // Reading stops at the end of the contents until the decoder's depth guard gives the rest back:
    // an element claiming more octets than the structure holds fails here rather than reading on into
    // what follows the structure (where a trial decode could fail otherwise and keep the element whole).
    if (length != ASN_K_INDEFLEN) ctxt->buffer.size = ctxt->buffer.byteIndex + static_cast<size_t>(length);
    return ASN1_OK;
}

int xd_more(ASN1CTXT *ctxt, const ASN1CCB *ccb) {
    if (ccb->len == ASN_K_INDEFLEN) {
        if (remaining(ctxt) < 2) return 0;
        return !(cursor(ctxt)[0] == 0 && cursor(ctxt)[1] == 0);
    }
    size_t consumed = ctxt->buffer.byteIndex - ccb->start;
    if (consumed > static_cast<size_t>(ccb->len)) return rtErrFail(ctxt, ASN1_ERR_BAD_LENGTH);
    return consumed < static_cast<size_t>(ccb->len) && remaining(ctxt) > 0;
}

int xd_endContents(ASN1CTXT *ctxt, const ASN1CCB *ccb) { return ccb->len == ASN_K_INDEFLEN ? xd_eoc(ctxt) : ASN1_OK; }

int xd_integer(ASN1CTXT *ctxt, ASN1INT *value, ASN1TagType tagging, int length) {
    int64_t v;
    int stat = decodeSigned(ctxt, tagging, length, ASN1UNIV_INTEGER, 4, false, &v);
    if (stat == ASN1_OK) *value = static_cast<ASN1INT>(v);
    return stat;
}

// The contents as an unsigned big-endian number of up to four octets, or five whose first is zero.
// There is no sign test: 02 01 FF reads as 255, as the unsigned members of the codecs expect.
int xd_unsigned(ASN1CTXT *ctxt, ASN1UINT *value, ASN1TagType tagging, int length) {
    int stat = primHeader(ctxt, tagging, ASN1UNIV_INTEGER, &length);
    if (stat) return stat;
    if (length == 0) return rtErrFail(ctxt, ASN1_ERR_BAD_LENGTH);
    const ASN1OCTET *p = cursor(ctxt);
    unsigned n = static_cast<unsigned>(length);
    if (n == 5 && p[0] == 0) {
        ++p;
        --n;
    }
    if (n > 4) return rtErrFail(ctxt, ASN1_ERR_INT_TOO_BIG);
    ASN1UINT v = 0;
    for (unsigned i = 0; i < n; ++i) v = v << 8 | p[i];
    ctxt->buffer.byteIndex += static_cast<size_t>(length);
    *value = v;
    return ASN1_OK;
}

int xd_uint16(ASN1CTXT *ctxt, ASN1USINT *value, ASN1TagType tagging, int length) {
    int64_t v;
    int stat = decodeSigned(ctxt, tagging, length, ASN1UNIV_INTEGER, 2, true, &v);
    if (stat == ASN1_OK) *value = static_cast<ASN1USINT>(v);
    return stat;
}

int xd_enum(ASN1CTXT *ctxt, ASN1ENUM *value, ASN1TagType tagging, int length) {
    int64_t v;
    int stat = decodeSigned(ctxt, tagging, length, ASN1UNIV_ENUM, 4, false, &v);
    if (stat == ASN1_OK) *value = static_cast<ASN1ENUM>(v);
    return stat;
}

int xd_bigint(ASN1CTXT *ctxt, const char **text, ASN1TagType tagging, int length) {
    int stat = primHeader(ctxt, tagging, ASN1UNIV_INTEGER, &length);
    if (stat) return stat;
    if (length == 0) return rtErrFail(ctxt, ASN1_ERR_BAD_LENGTH);
    const char *t = rtBigIntToText(ctxt, cursor(ctxt), static_cast<size_t>(length));
    if (!t) return rtErrFail(ctxt, ASN1_ERR_NO_MEMORY);
    ctxt->buffer.byteIndex += static_cast<size_t>(length);
    *text = t;
    return ASN1_OK;
}

static int booleanOctet(ASN1CTXT *ctxt, ASN1OCTET *octet, ASN1TagType tagging, int length) {
    int stat = primHeader(ctxt, tagging, ASN1UNIV_BOOLEAN, &length);
    if (stat) return stat;
    if (length != 1) return rtErrFail(ctxt, ASN1_ERR_BAD_LENGTH);
    *octet = cursor(ctxt)[0];
    ++ctxt->buffer.byteIndex;
    return ASN1_OK;
}

int xd_boolean(ASN1CTXT *ctxt, ASN1BOOL *value, ASN1TagType tagging, int length) {
    ASN1OCTET octet = 0;
    int stat = booleanOctet(ctxt, &octet, tagging, length);
    if (stat == ASN1_OK) *value = octet != 0;
    return stat;
}

int xd_booleanOctet(ASN1CTXT *ctxt, ASN1BOOL *value, ASN1TagType tagging, int length) {
    ASN1OCTET octet = 0;
    int stat = booleanOctet(ctxt, &octet, tagging, length);
    if (stat == ASN1_OK) *value = static_cast<ASN1BOOL>(octet);
    return stat;
}

int xd_null(ASN1CTXT *ctxt, ASN1TagType tagging) {
    if (!tagging) return ASN1_OK;
    int length = 0;
    int stat = primHeader(ctxt, tagging, ASN1UNIV_NULL, &length);
    if (stat) return stat;
    return length == 0 ? ASN1_OK : rtErrFail(ctxt, ASN1_ERR_BAD_LENGTH);
}

int xd_objid(ASN1CTXT *ctxt, ASN1OBJID *oid, ASN1TagType tagging, int length) {
    int stat = primHeader(ctxt, tagging, ASN1UNIV_OBJID, &length);
    if (stat) return stat;
    if (length == 0) return rtErrFail(ctxt, ASN1_ERR_BAD_OBJID);
    const ASN1OCTET *p = cursor(ctxt);
    const ASN1OCTET *end = p + length;
    ASN1UINT count = 0;
    while (p < end) {
        if (*p == 0x80) return rtErrFail(ctxt, ASN1_ERR_BAD_OBJID);  // padded arc
        uint64_t arc = 0;
        ASN1OCTET o;
        do {
            if (p == end) return rtErrFail(ctxt, ASN1_ERR_BAD_OBJID);  // arc cut off
            o = *p++;
            arc = (arc << 7) | (o & 0x7F);
            if (arc > 0xFFFFFFFFull + 80) return rtErrFail(ctxt, ASN1_ERR_BAD_OBJID);  // wider than 32 bits
        } while (o & 0x80);
        if (count == 0) {
            ASN1UINT first = arc < 40 ? 0 : arc < 80 ? 1 : 2;
            uint64_t second = arc - 40ull * first;
            if (second > 0xFFFFFFFFull) return rtErrFail(ctxt, ASN1_ERR_BAD_OBJID);
            oid->subid[0] = first;
            oid->subid[1] = static_cast<ASN1UINT>(second);
            count = 2;
        } else {
            if (arc > 0xFFFFFFFFull || count >= ASN_K_MAXSUBIDS) return rtErrFail(ctxt, ASN1_ERR_BAD_OBJID);
            oid->subid[count++] = static_cast<ASN1UINT>(arc);
        }
    }
    oid->numids = count;
    ctxt->buffer.byteIndex += static_cast<size_t>(length);
    return ASN1_OK;
}

int xd_octstr(ASN1CTXT *ctxt, const ASN1OCTET **data, ASN1UINT *numocts, ASN1TagType tagging, int length) {
    int stat = primHeader(ctxt, tagging, ASN1UNIV_OCTSTR, &length);
    if (stat) return stat;
    stat = copyContents(ctxt, length, data);
    if (stat == ASN1_OK) *numocts = static_cast<ASN1UINT>(length);
    return stat;
}

int xd_octstrJoin(ASN1CTXT *ctxt, const ASN1OCTET **data, ASN1UINT *numocts, ASN1TagType tagging, int length) {
    const size_t saved = ctxt->buffer.byteIndex;
    int stat = ASN1_OK;
    if (tagging == ASN1IMPL_SEGMENTED) {
        if (length != ASN_K_INDEFLEN && (length < 0 || static_cast<size_t>(length) > remaining(ctxt)))
            return rtErrFail(ctxt, length < 0 ? ASN1_ERR_BAD_LENGTH : ASN1_ERR_END_OF_DATA);
    } else {
        if (!tagging) return xd_octstr(ctxt, data, numocts, tagging, length);
        ASN1TagType tag;
        if (readTag(ctxt, &tag) != ASN1_OK || tag != (ASN1TAG_CONSTRUCTED | ASN1UNIV_OCTSTR)) {
            ctxt->buffer.byteIndex = saved;
            return xd_octstr(ctxt, data, numocts, tagging, length);
        }
        stat = readLength(ctxt, &length);
    }
    const size_t contents = ctxt->buffer.byteIndex;
    size_t total = 0;
    if (stat == ASN1_OK) stat = joinSegments(ctxt, length, nullptr, &total);
    if (stat == ASN1_OK && total > 0xFFFFFFFFu) stat = ASN1_ERR_BAD_LENGTH;
    if (stat) {
        ctxt->buffer.byteIndex = saved;
        return rtErrFail(ctxt, stat);
    }
    ASN1OCTET *joined = nullptr;
    if (total > 0 && (joined = static_cast<ASN1OCTET *>(rtMemHeapAlloc(ctxt, total))) == nullptr)
        return rtErrFail(ctxt, ASN1_ERR_NO_MEMORY);
    ctxt->buffer.byteIndex = contents;
    total = 0;
    joinSegments(ctxt, length, joined, &total);  // the walk that just succeeded
    *data = joined;
    *numocts = static_cast<ASN1UINT>(total);
    return ASN1_OK;
}

int xd_octstr_s(ASN1CTXT *ctxt, ASN1OCTET *buf, ASN1UINT *numocts, ASN1TagType tagging, int length) {
    int stat = primHeader(ctxt, tagging, ASN1UNIV_OCTSTR, &length);
    if (stat) return stat;
    if (static_cast<ASN1UINT>(length) > *numocts) return rtErrFail(ctxt, ASN1_ERR_STRING_OVERFLOW);
    memcpy(buf, cursor(ctxt), static_cast<size_t>(length));
    ctxt->buffer.byteIndex += static_cast<size_t>(length);
    *numocts = static_cast<ASN1UINT>(length);
    return ASN1_OK;
}

// The unused-bits octet, checked; the bit count of the contents.
static int bitHeader(ASN1CTXT *ctxt, int length, ASN1UINT *numbits) {
    if (length == 0) return rtErrFail(ctxt, ASN1_ERR_BAD_LENGTH);
    unsigned unused = cursor(ctxt)[0];
    if (unused > 7) return rtErrFail(ctxt, ASN1_ERR_BAD_ELEMENT);
    if (length == 1 && unused != 0) return rtErrFail(ctxt, ASN1_ERR_BAD_LENGTH);
    uint64_t bits = static_cast<uint64_t>(length - 1) * 8 - unused;
    if (bits > 0xFFFFFFFFull) return rtErrFail(ctxt, ASN1_ERR_BAD_LENGTH);
    *numbits = static_cast<ASN1UINT>(bits);
    return ASN1_OK;
}

int xd_bitstr(ASN1CTXT *ctxt, const ASN1OCTET **data, ASN1UINT *numbits, ASN1TagType tagging, int length) {
    int stat = primHeader(ctxt, tagging, ASN1UNIV_BITSTR, &length);
    if (stat) return stat;
    ASN1UINT bits;
    stat = bitHeader(ctxt, length, &bits);
    if (stat) return stat;
    ++ctxt->buffer.byteIndex;
    stat = copyContents(ctxt, length - 1, data);
    if (stat == ASN1_OK) *numbits = bits;
    return stat;
}

int xd_bitstr_s(ASN1CTXT *ctxt, ASN1OCTET *buf, ASN1UINT *numbits, ASN1TagType tagging, int length) {
    int stat = primHeader(ctxt, tagging, ASN1UNIV_BITSTR, &length);
    if (stat) return stat;
    ASN1UINT bits;
    stat = bitHeader(ctxt, length, &bits);
    if (stat) return stat;
    // the capacity counts whole octets: bits past it within its last octet are kept
    if (static_cast<uint64_t>(length) - 1 > (static_cast<uint64_t>(*numbits) + 7) / 8)
        return rtErrFail(ctxt, ASN1_ERR_STRING_OVERFLOW);
    memcpy(buf, cursor(ctxt) + 1, static_cast<size_t>(length) - 1);
    ctxt->buffer.byteIndex += static_cast<size_t>(length);
    *numbits = bits;
    return ASN1_OK;
}

int xd_charstr(ASN1CTXT *ctxt, const char **text, ASN1TagType tagging, ASN1TagType univTag, int length) {
    int stat = primHeader(ctxt, tagging, univTag, &length);
    if (stat) return stat;
    auto *p = static_cast<char *>(rtMemHeapAlloc(ctxt, static_cast<size_t>(length) + 1));
    if (!p) return rtErrFail(ctxt, ASN1_ERR_NO_MEMORY);
    memcpy(p, cursor(ctxt), static_cast<size_t>(length));
    p[length] = '\0';
    ctxt->buffer.byteIndex += static_cast<size_t>(length);
    *text = p;
    return ASN1_OK;
}

int xd_utf8str(ASN1CTXT *ctxt, const char **text, ASN1TagType tagging, int length) {
    int stat = primHeader(ctxt, tagging, ASN1UNIV_UTF8STR, &length);
    if (stat) return stat;
    if ((stat = xd_charstr(ctxt, text, 0, ASN1UNIV_UTF8STR, length)) != 0) return stat;
    // a zero octet is well-formed and ends rtUTF8Len's walk: each run up to one is checked on its own
    const char *end = *text + length;
    for (const char *run = *text; run <= end; run += strlen(run) + 1) {
        if (rtUTF8Len(run) < 0) return rtErrFail(ctxt, ASN1_ERR_BAD_UTF8);
    }
    return ASN1_OK;
}

int xd_charstrNoNul(ASN1CTXT *ctxt, const char **text, ASN1TagType tagging, ASN1TagType univTag, int length,
                    const char *path) {
    int stat = primHeader(ctxt, tagging, univTag, &length);
    if (stat) return stat;
    const void *zero = memchr(cursor(ctxt), 0, static_cast<size_t>(length));
    if (zero) return rtErrConstraint(ctxt, path, length);
    return xd_charstr(ctxt, text, 0, univTag, length);
}

template <class Str>
static int readWide(ASN1CTXT *ctxt, Str *str, ASN1TagType tagging, ASN1TagType univTag, int length) {
    using Unit = typename std::remove_pointer<decltype(str->data)>::type;
    int stat = primHeader(ctxt, tagging, univTag, &length);
    if (stat) return stat;
    if (length % sizeof(Unit)) return rtErrFail(ctxt, ASN1_ERR_BAD_LENGTH);
    size_t n = static_cast<size_t>(length) / sizeof(Unit);
    Unit *units = nullptr;
    if (n) {
        units = static_cast<Unit *>(rtMemHeapAlloc(ctxt, n * sizeof(Unit)));
        if (!units) return rtErrFail(ctxt, ASN1_ERR_NO_MEMORY);
        const ASN1OCTET *p = cursor(ctxt);
        for (size_t i = 0; i < n; ++i) {
            Unit u = 0;
            for (size_t k = 0; k < sizeof(Unit); ++k) u = static_cast<Unit>((u << 8) | *p++);
            units[i] = u;
        }
    }
    ctxt->buffer.byteIndex += static_cast<size_t>(length);
    str->nchars = static_cast<ASN1UINT>(n);
    str->data = units;
    return ASN1_OK;
}

int xd_16BitCharStr(ASN1CTXT *ctxt, Asn116BitCharString *str, ASN1TagType tagging, ASN1TagType univTag, int length) {
    return readWide(ctxt, str, tagging, univTag, length);
}

int xd_32BitCharStr(ASN1CTXT *ctxt, Asn132BitCharString *str, ASN1TagType tagging, ASN1TagType univTag, int length) {
    return readWide(ctxt, str, tagging, univTag, length);
}

int xd_OpenType(ASN1CTXT *ctxt, const ASN1OCTET **data, ASN1UINT *numocts) {
    if (remaining(ctxt) >= 2 && cursor(ctxt)[0] == 0 && cursor(ctxt)[1] == 0)
        return rtErrFail(ctxt, ASN1_ERR_BAD_ELEMENT);
    size_t start = ctxt->buffer.byteIndex;
    int stat = skipElement(ctxt);
    if (stat) {
        ctxt->buffer.byteIndex = start;
        return rtErrFail(ctxt, stat == ASN1_ERR_END_OF_DATA ? ASN1_ERR_BAD_ELEMENT : stat);
    }
    size_t n = ctxt->buffer.byteIndex - start;
    ctxt->buffer.byteIndex = start;
    stat = copyContents(ctxt, static_cast<int>(n), data);
    if (stat == ASN1_OK) *numocts = static_cast<ASN1UINT>(n);
    return stat;
}

int xd_OpenTypeExt(ASN1CTXT *ctxt, const ASN1CCB *ccb, Asn1RTDList *ext) {
    int more;
    while ((more = xd_more(ctxt, ccb)) > 0) {
        Asn1RTDListNode *node = rtDListNewNode(ctxt, sizeof(ASN1OpenType));
        if (!node) return rtErrFail(ctxt, ASN1_ERR_NO_MEMORY);
        auto *ot = static_cast<ASN1OpenType *>(node->data);
        int stat = xd_OpenType(ctxt, &ot->data, &ot->numocts);
        if (stat) return stat;
        rtDListAppendNode(ext, node);
    }
    return more;
}

int xd_count(ASN1CTXT *ctxt, int length, int *count) {
    size_t saved = ctxt->buffer.byteIndex;
    ASN1CCB ccb{saved, length};
    int n = 0, more;
    while ((more = xd_more(ctxt, &ccb)) > 0) {
        int stat = skipElement(ctxt);
        if (stat) {
            ctxt->buffer.byteIndex = saved;
            return rtErrFail(ctxt, stat);
        }
        ++n;
    }
    ctxt->buffer.byteIndex = saved;
    if (more < 0) return more;
    *count = n;
    return ASN1_OK;
}
