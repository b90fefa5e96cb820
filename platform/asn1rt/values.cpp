// Value helpers: object identifiers, named bits, UTF-8 text and big-integer text.
#include "asn1rt/asn1rt.h"

#include <stdio.h>
#include <string.h>

#include <limits>
#include <vector>

void rtSetOID(ASN1OBJID *dst, const ASN1OBJID *src) {
    if (dst == src) return;
    ASN1UINT n = src->numids > ASN_K_MAXSUBIDS ? ASN_K_MAXSUBIDS : src->numids;
    dst->numids = n;
    memcpy(dst->subid, src->subid, n * sizeof(ASN1UINT));
}

int rtStrToOid(const char *text, ASN1OBJID *oid) {
    oid->numids = 0;
    if (!text || !*text) return ASN1_ERR_BAD_OBJID;
    const char *p = text;
    while (*p) {
        if (*p < '0' || *p > '9' || oid->numids >= ASN_K_MAXSUBIDS) return ASN1_ERR_BAD_OBJID;
        uint64_t arc = 0;
        while (*p >= '0' && *p <= '9') {
            arc = arc * 10 + static_cast<unsigned>(*p++ - '0');
            if (arc > 0xFFFFFFFFu) return ASN1_ERR_BAD_OBJID;
        }
        oid->subid[oid->numids++] = static_cast<ASN1UINT>(arc);
        if (*p == '.') {
            if (!*++p) return ASN1_ERR_BAD_OBJID;
        } else if (*p) {
            return ASN1_ERR_BAD_OBJID;
        }
    }
    return oid->numids >= 2 ? ASN1_OK : ASN1_ERR_BAD_OBJID;
}

const char *rtOidToStr(ASN1UINT numids, const ASN1UINT *subids, char *buffer, size_t bufsiz) {
    if (buffer == nullptr || bufsiz == 0) return nullptr;
    size_t used = 0;
    buffer[0] = '\0';
    for (ASN1UINT i = 0; i < numids; ++i) {
        const int n = snprintf(buffer + used, bufsiz - used, i == 0 ? "%u" : ".%u", subids[i]);
        if (n < 0 || static_cast<size_t>(n) >= bufsiz - used) return nullptr;
        used += static_cast<size_t>(n);
    }
    return buffer;
}

int rtOidEqual(const ASN1OBJID *a, const ASN1OBJID *b) {
    return a->numids == b->numids && a->numids <= ASN_K_MAXSUBIDS &&
           memcmp(a->subid, b->subid, a->numids * sizeof(ASN1UINT)) == 0;
}

int rtSetBit(ASN1OCTET *bits, ASN1UINT numbits, ASN1UINT index) {
    if (index >= numbits) return -1;
    ASN1OCTET mask = static_cast<ASN1OCTET>(0x80u >> (index % 8));
    int old = (bits[index / 8] & mask) != 0;
    bits[index / 8] |= mask;
    return old;
}

int rtClearBit(ASN1OCTET *bits, ASN1UINT numbits, ASN1UINT index) {
    if (index >= numbits) return -1;
    ASN1OCTET mask = static_cast<ASN1OCTET>(0x80u >> (index % 8));
    int old = (bits[index / 8] & mask) != 0;
    bits[index / 8] &= static_cast<ASN1OCTET>(~mask);
    return old;
}

int rtTestBit(const ASN1OCTET *bits, ASN1UINT numbits, ASN1UINT index) {
    if (index >= numbits) return -1;
    return (bits[index / 8] & (0x80u >> (index % 8))) != 0;
}

namespace {

bool IsScalar(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Decodes the character at p and moves p past it; false for a malformed, overlong, surrogate or out-of-range
// sequence. A continuation octet is read only after the previous one proved not to be the NUL.
bool NextUTF8Scalar(const unsigned char *&p, uint32_t *out) {
    const unsigned char lead = *p++;
    unsigned extra;
    uint32_t cp;
    if (lead < 0x80) {
        extra = 0;
        cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
    } else {
        return false;
    }
    for (unsigned i = 0; i < extra; ++i, ++p) {
        if ((*p & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (*p & 0x3F);
    }
    static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    *out = cp;
    return cp >= minimum[extra] && IsScalar(cp);
}

}  // namespace

int rtUTF8Len(const char *text) {
    if (!text) return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    int count = 0;
    while (*p) {
        uint32_t cp;
        if (!NextUTF8Scalar(p, &cp)) return ASN1_ERR_BAD_UTF8;
        if (count == std::numeric_limits<int>::max()) return ASN1_ERR_BAD_UTF8;
        ++count;
    }
    return count;
}

const char *rtBigIntToText(ASN1CTXT *ctxt, const ASN1OCTET *octets, size_t numocts) {
    size_t skip = 0;
    while (skip < numocts && octets[skip] == 0) ++skip;
    bool signDigit = skip > 0 && skip < numocts && (octets[skip] & 0x80);
    size_t digits = skip == numocts ? 1 : (numocts - skip) * 2 + (signDigit ? 1 : 0);
    char *text = static_cast<char *>(rtMemHeapAlloc(ctxt, digits + 3));
    if (!text) return nullptr;
    static const char hex[] = "0123456789abcdef";
    char *w = text;
    *w++ = '0';
    *w++ = 'x';
    if (skip == numocts) *w++ = '0';
    if (signDigit) *w++ = '0';
    for (size_t i = skip; i < numocts; ++i) {
        *w++ = hex[octets[i] >> 4];
        *w++ = hex[octets[i] & 0xF];
    }
    *w = '\0';
    return text;
}

namespace {

// A big-integer text as sign and magnitude (big-endian, no leading zero octets): the two's-complement
// hexadecimal the decoder writes ("0x..."), or decimal digits with an optional minus sign, the form in
// which defaults are given. False for anything else.
bool bigIntValue(const char *text, bool &negative, std::vector<ASN1OCTET> &magnitude) {
    negative = false;
    magnitude.clear();
    if (!text || !*text) return false;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const char *digits = text + 2;
        size_t n = strlen(digits);
        if (n == 0) return true;  // "0x" is 0, as the encoder writes it
        std::vector<ASN1OCTET> octets((n + 1) / 2, 0);
        for (size_t i = 0, pos = octets.size() * 2 - n; i < n; ++i, ++pos) {
            char c = digits[i];
            int v = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (v < 0) return false;
            octets[pos / 2] |= static_cast<ASN1OCTET>(pos % 2 ? v : v << 4);
        }
        negative = octets[0] & 0x80;
        if (negative) {  // the magnitude of a two's-complement value: invert and add one
            unsigned carry = 1;
            for (size_t i = octets.size(); i-- > 0;) {
                unsigned v = static_cast<ASN1OCTET>(~octets[i]) + carry;
                octets[i] = static_cast<ASN1OCTET>(v);
                carry = v >> 8;
            }
        }
        magnitude = std::move(octets);
    } else {
        const char *p = text;
        if (*p == '-') {
            negative = true;
            ++p;
        }
        if (!*p) return false;
        for (; *p; ++p) {
            if (*p < '0' || *p > '9') return false;
            unsigned carry = static_cast<unsigned>(*p - '0');
            for (size_t i = magnitude.size(); i-- > 0;) {
                unsigned v = magnitude[i] * 10u + carry;
                magnitude[i] = static_cast<ASN1OCTET>(v);
                carry = v >> 8;
            }
            for (; carry; carry >>= 8) magnitude.insert(magnitude.begin(), static_cast<ASN1OCTET>(carry));
        }
    }
    size_t first = 0;
    while (first < magnitude.size() && magnitude[first] == 0) ++first;
    magnitude.erase(magnitude.begin(), magnitude.begin() + static_cast<std::ptrdiff_t>(first));
    if (magnitude.empty()) negative = false;  // -0 is 0
    return true;
}

}  // namespace

int rtBigIntStrCompare(const char *a, const char *b) {
    bool na, nb;
    std::vector<ASN1OCTET> ma, mb;
    bool va = bigIntValue(a, na, ma), vb = bigIntValue(b, nb, mb);
    if (!va || !vb) {  // a text that is no number is equal to none but an identical text
        if (va != vb) return va ? 1 : -1;
        int c = strcmp(a ? a : "", b ? b : "");
        return c < 0 ? -1 : c > 0;
    }
    if (na != nb) return na ? -1 : 1;
    int c = ma.size() != mb.size() ? (ma.size() < mb.size() ? -1 : 1)
            : ma.empty()           ? 0
                                   : memcmp(ma.data(), mb.data(), ma.size());
    c = c < 0 ? -1 : c > 0;
    return na ? -c : c;
}

int rtUTF8CharSize(wchar_t wc) {
    const uint32_t cp = static_cast<uint32_t>(wc);
    if (!IsScalar(cp)) return 0;
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

int rtWCSToUTF8(ASN1CTXT *ctxt, const wchar_t *text, ASN1OCTET *buf, size_t bufSize) {
    size_t used = 0;
    for (const wchar_t *p = text; *p; ++p) {
        const uint32_t cp = static_cast<uint32_t>(*p);
        const int size = rtUTF8CharSize(*p);
        if (size == 0) return ctxt ? rtErrFail(ctxt, ASN1_ERR_BAD_UTF8) : ASN1_ERR_BAD_UTF8;
        // the NUL keeps its octet too
        if (bufSize - used < static_cast<size_t>(size) + 1 || bufSize < used)
            return ctxt ? rtErrFail(ctxt, ASN1_ERR_BUFFER_FULL) : ASN1_ERR_BUFFER_FULL;
        if (used > static_cast<size_t>(std::numeric_limits<int>::max() - 4))
            return ctxt ? rtErrFail(ctxt, ASN1_ERR_BUFFER_FULL) : ASN1_ERR_BUFFER_FULL;
        static const ASN1OCTET lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
        for (int i = size - 1; i > 0; --i)
            buf[used + i] = static_cast<ASN1OCTET>(0x80 | ((cp >> (6 * (size - 1 - i))) & 0x3F));
        buf[used] = static_cast<ASN1OCTET>(size == 1 ? cp : (lead[size] | (cp >> (6 * (size - 1)))));
        used += static_cast<size_t>(size);
    }
    if (bufSize == 0) return ctxt ? rtErrFail(ctxt, ASN1_ERR_BUFFER_FULL) : ASN1_ERR_BUFFER_FULL;
    buf[used] = 0;
    return static_cast<int>(used);
}

int rtUTF8ToWCS(ASN1CTXT *ctxt, const ASN1OCTET *utf8, wchar_t *buf, size_t bufSize) {
    const ASN1OCTET *p = utf8;
    size_t count = 0;
    while (*p) {
        uint32_t cp;
        if (!NextUTF8Scalar(p, &cp)) return ctxt ? rtErrFail(ctxt, ASN1_ERR_BAD_UTF8) : ASN1_ERR_BAD_UTF8;
        if (count == static_cast<size_t>(std::numeric_limits<int>::max()))
            return ctxt ? rtErrFail(ctxt, ASN1_ERR_BAD_UTF8) : ASN1_ERR_BAD_UTF8;
        if (buf) {
            if (count + 1 >= bufSize) return ctxt ? rtErrFail(ctxt, ASN1_ERR_BUFFER_FULL) : ASN1_ERR_BUFFER_FULL;
            buf[count] = static_cast<wchar_t>(cp);
        }
        ++count;
    }
    if (buf) {
        if (bufSize == 0) return ctxt ? rtErrFail(ctxt, ASN1_ERR_BUFFER_FULL) : ASN1_ERR_BUFFER_FULL;
        buf[count] = L'\0';
    }
    return static_cast<int>(count);
}

Asn132BitCharString *rtWCSToUCSString(ASN1CTXT *ctxt, const wchar_t *text, Asn132BitCharString *out) {
    size_t n = 0;
    while (text[n]) ++n;
    if (n > std::numeric_limits<ASN1UINT>::max() / sizeof(ASN132BITCHAR)) return nullptr;
    auto *chars = static_cast<ASN132BITCHAR *>(rtMemHeapAlloc(ctxt, (n > 0 ? n : 1) * sizeof(ASN132BITCHAR)));
    if (chars == nullptr) return nullptr;
    for (size_t i = 0; i < n; ++i) chars[i] = static_cast<ASN132BITCHAR>(text[i]);
    out->nchars = static_cast<ASN1UINT>(n);
    out->data = chars;
    return out;
}

Asn132BitCharString *rtCToUCSString(ASN1CTXT *ctxt, const char *text, Asn132BitCharString *out) {
    const size_t n = strlen(text);
    if (n > std::numeric_limits<ASN1UINT>::max() / sizeof(ASN132BITCHAR)) return nullptr;
    auto *chars = static_cast<ASN132BITCHAR *>(rtMemHeapAlloc(ctxt, (n > 0 ? n : 1) * sizeof(ASN132BITCHAR)));
    if (chars == nullptr) return nullptr;
    for (size_t i = 0; i < n; ++i) chars[i] = static_cast<unsigned char>(text[i]);
    out->nchars = static_cast<ASN1UINT>(n);
    out->data = chars;
    return out;
}

wchar_t *rtUCSToWCSString(const Asn132BitCharString *str, wchar_t *buf, size_t bufSize) {
    if (bufSize == 0 || str->nchars > bufSize - 1) return nullptr;
    for (ASN1UINT i = 0; i < str->nchars; ++i) buf[i] = static_cast<wchar_t>(str->data[i]);
    buf[str->nchars] = L'\0';
    return buf;
}
