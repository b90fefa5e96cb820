// The round trip that every class-codec fuzz target runs: whatever decodes must re-encode, that encoding
// must decode and re-encode to the same octets, and a copy into a fresh context must encode the same after
// the decoded value's heap is gone; a value that failed to decode must still free cleanly. A target lists
// its types with CLASS_CODEC and hands its input to RunClassCodecs, whose first octet picks the type.
#pragma once

#include <stdint.h>

#include <cstdlib>
#include <type_traits>
#include <vector>

#include "asn1rt/asn1rt.h"

namespace class_codec_fuzz {

constexpr size_t kHeapLimit = 64u << 20;

template <class T, auto Encode>
std::vector<uint8_t> encodeWith(T &value) {
    ASN1CTXT ctxt;
    if (rtInitContext(&ctxt) != 0) abort();
    xe_setp(&ctxt, nullptr, 0);
    int len = Encode(&ctxt, &value, ASN1EXPL);
    std::vector<uint8_t> out;
    if (len > 0) out.assign(xe_getp(&ctxt), xe_getp(&ctxt) + len);
    rtFreeContext(&ctxt);
    if (len <= 0) abort();  // a value that decoded must encode
    return out;
}

// Types that own no memory have no free function; the hash state has no copy.
template <auto Free, class T>
void release(ASN1CTXT *ctxt, T *value) {
    if constexpr (!std::is_null_pointer_v<decltype(Free)>) Free(ctxt, value);
}

template <class T, auto Decode, auto Encode, auto Copy, auto Free>
std::vector<uint8_t> decodeAndEncode(const uint8_t *data, size_t size, bool mustDecode) {
    ASN1CTXT ctxt;
    if (rtInitContext(&ctxt) != 0) abort();
    rtMemHeapSetLimit(&ctxt, kHeapLimit);
    T value{};
    xd_setp(&ctxt, data, size);
    std::vector<uint8_t> out;
    if (Decode(&ctxt, &value, ASN1EXPL, 0) != 0) {
        if (mustDecode) abort();
        release<Free>(&ctxt, &value);
        rtFreeContext(&ctxt);
        return out;
    }
    out = encodeWith<T, Encode>(value);
    if constexpr (std::is_null_pointer_v<decltype(Copy)>) {
        release<Free>(&ctxt, &value);
        rtFreeContext(&ctxt);
    } else {
        ASN1CTXT copyCtxt;
        if (rtInitContext(&copyCtxt) != 0) abort();
        T copy{};
        Copy(&copyCtxt, &value, &copy);
        release<Free>(&ctxt, &value);
        rtFreeContext(&ctxt);
        if (encodeWith<T, Encode>(copy) != out) abort();
        release<Free>(&copyCtxt, &copy);
        rtFreeContext(&copyCtxt);
    }
    return out;
}

using RoundTrip = std::vector<uint8_t> (*)(const uint8_t *, size_t, bool);

#define CLASS_CODEC(T) class_codec_fuzz::decodeAndEncode<VALUE_OF(T), asn1D_##T, asn1E_##T, asn1Copy_##T, asn1Free_##T>

// The value type of a generated type: the one its encoder takes.
template <class F>
struct ValueOf;
template <class V>
struct ValueOf<int (*)(ASN1CTXT *, V *, ASN1TagType)> {
    using type = V;
};
#define VALUE_OF(T) class_codec_fuzz::ValueOf<decltype(&asn1E_##T)>::type
// Values released with their heap only, and values without a copy.
#define CLASS_CODEC_NO_FREE(T) class_codec_fuzz::decodeAndEncode<VALUE_OF(T), asn1D_##T, asn1E_##T, asn1Copy_##T, nullptr>
#define CLASS_CODEC_NO_COPY(T) class_codec_fuzz::decodeAndEncode<VALUE_OF(T), asn1D_##T, asn1E_##T, nullptr, asn1Free_##T>

// The first octet picks the type, the rest is the message.
template <size_t N>
int RunClassCodecs(const RoundTrip (&codecs)[N], const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    RoundTrip roundTrip = codecs[data[0] % N];
    std::vector<uint8_t> first = roundTrip(data + 1, size - 1, false);
    if (!first.empty() && roundTrip(first.data(), first.size(), true) != first) abort();
    return 0;
}

}  // namespace class_codec_fuzz
