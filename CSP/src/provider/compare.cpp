// The fault-resistant comparison: two comparisons of every byte and a self-check that a disturbed
// execution cannot pass unnoticed.
#include "provider/compare.h"

#include <openssl/crypto.h>

extern "C" DWORD CmpMemory(const void *a, const void *b, DWORD n) {
    // Two constants that differ in every byte: if any position compares equal, execution was disturbed.
    static const volatile BYTE kFirst[8] = {0x5A, 0xC3, 0x96, 0x0F, 0xE1, 0x3C, 0x78, 0xA5};
    static const volatile BYTE kSecond[8] = {0xA5, 0x3C, 0x69, 0xF0, 0x1E, 0xC3, 0x87, 0x5A};
    DWORD disturbed = 0;
    for (int i = 0; i < 8; ++i) disturbed |= kFirst[i] == kSecond[i] ? 1u : 0u;
    // Both comparisons run over every byte whatever the contents, so the time says nothing of where a
    // difference lies.
    const auto *x = static_cast<const BYTE *>(a);
    const auto *y = static_cast<const BYTE *>(b);
    DWORD byteDiff = 0;
    for (DWORD i = 0; i < n; ++i) byteDiff |= static_cast<DWORD>(x[i] ^ y[i]);
    const DWORD blockDiff = n == 0 ? 0u : (CRYPTO_memcmp(a, b, n) != 0 ? 1u : 0u);
    const DWORD any = disturbed | byteDiff | blockDiff;
    const DWORD equal = ((any | (0u - any)) >> 31) ^ 1u;
    return CMP_MEMORY_EQUAL & (0u - equal);
}
