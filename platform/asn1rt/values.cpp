// Value helpers: object identifiers, named bits, UTF-8 text and big-integer text.
#include "asn1rt/asn1rt.h"

#include <stdio.h>
#include <string.h>

#include <limits>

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

int rtUTF8Len(const char *text) {
    if (!text) return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    int count = 0;
    while (*p) {
        unsigned char lead = *p++;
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
        } else
            return ASN1_ERR_BAD_UTF8;
        // Each continuation octet is looked at only after the previous one proved not to be the NUL.
        for (unsigned i = 0; i < extra; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return ASN1_ERR_BAD_UTF8;
            cp = (cp << 6) | (*p & 0x3F);
        }
        static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return ASN1_ERR_BAD_UTF8;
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
