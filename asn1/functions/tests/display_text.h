// Characters of a display text as its size check counts them, for the display texts of both codec
// families (their alternatives are numbered alike: UTF8String 1, IA5String 2, VisibleString 3,
// BMPString 4).
#pragma once

#include "asn1rt/asn1rt.h"

#include <cstddef>
#include <cstring>

template <class DisplayText>
size_t displayTextCharacters(const DisplayText &text) {
    switch (text.t) {
    case 1:
        return static_cast<size_t>(rtUTF8Len(text.u.utf8String));
    case 2:
        return strlen(text.u.ia5String);
    case 3:
        return strlen(text.u.visibleString);
    default:
        return text.u.bmpString.nchars;
    }
}
