// Helpers between the generated ASN.1 values and the layer's own types.
#include "zovivira/ASN1Util.h"

#include <cstdio>

#include "zovivira/exceptions.h"

void str1cpy(char *dst, const ASN1OBJID &oid, unsigned long size, const char *message) {
    unsigned long used = 0;
    for (ASN1UINT i = 0; i < oid.numids; ++i) {
        char piece[16];
        const int length = std::snprintf(piece, sizeof piece, i == 0 ? "%u" : ".%u", oid.subid[i]);
        // Each piece must leave room for the terminator.
        if (static_cast<unsigned long>(length) >= size - used) throw Asn1DecodeException(message, __FILE__, __LINE__);
        for (int c = 0; c <= length; ++c) dst[used + c] = piece[c];
        used += static_cast<unsigned long>(length);
    }
    if (oid.numids == 0) {
        if (size == 0) throw Asn1DecodeException(message, __FILE__, __LINE__);
        dst[0] = '\0';
    }
}
