// libFuzzer target over the decoder of the CryptoAPI's predefined structures, which sees outside input
// (certificates, CRLs and requests from files and peers). The first input octet picks the structure
// type, the rest is the encoding. Whatever the size query accepts must decode into a buffer of exactly
// the reported size, in both the ordinary and the single-pass form, and never write past it. The decoded
// structure is then encoded again: what the encoder measures it must write into exactly that size.
#include <stdint.h>

#include <cstdlib>
#include <vector>

#include "predefined_codec.h"

namespace {

const uintptr_t kTypes[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  12, 14,     15,     17,    25,
                            26, 27, 28, 29, 30, 31, 32, 34, 36, 57, 0x1000, 0x1001, 0x1010};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const auto type = reinterpret_cast<LPCSTR>(kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])]);
    const BYTE *encoded = data + 1;
    const auto length = static_cast<DWORD>(size - 1);
    for (DWORD flags : {0u, 2u}) {
        DWORD needed = 0;
        if (!zt::capi::KvDecodeObject(FALSE, type, encoded, length, flags, nullptr, &needed)) continue;
        // Heap blocks of exactly the size, so that the sanitizer sees any write past it.
        std::vector<BYTE> block(needed), single(needed);
        DWORD given = needed;
        if (!zt::capi::KvDecodeObject(FALSE, type, encoded, length, flags, block.data(), &given)) abort();
        given = needed;
        if (!zt::capi::KvDecodeObject(TRUE, type, encoded, length, flags, single.data(), &given)) abort();
        DWORD measured = 0;
        if (!zt::capi::KvEncodeObject(type, block.data(), nullptr, &measured)) continue;
        std::vector<BYTE> again(measured);
        DWORD written = measured;
        if (!zt::capi::KvEncodeObject(type, block.data(), again.data(), &written) || written != measured) abort();
    }
    return 0;
}
