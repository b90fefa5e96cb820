// A codec context for the provider's own encodings and decodings, readied when made and freed with its heap
// when it goes, so every exit of a codec routine releases what the codec allocated.
#pragma once

#include <asn1rt/asn1rt.h>

namespace zt::provider {

struct CodecContext {
    ASN1CTXT c{};
    bool ready = rtInitContext(&c) == 0;
    ~CodecContext() {
        if (ready) rtFreeContext(&c);
    }
    CodecContext() = default;
    CodecContext(const CodecContext &) = delete;
    CodecContext &operator=(const CodecContext &) = delete;
};

}  // namespace zt::provider
