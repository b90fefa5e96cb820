// GF(2^32) in reflected bit order (bit 31 holds the coefficient of x^0, so 1 is 0x80000000), shared by the
// seed function phi and the register generator, which differ only in their field polynomial: the word that
// multiplication by x XORs in when the coefficient of x^31 is shifted out.
#pragma once

#include <array>
#include <cstdint>

namespace zt::random {

template <uint32_t kReduction>
struct Gf32 {
    static constexpr uint32_t One = 0x80000000u;

    static constexpr uint32_t TimesX(uint32_t a) { return (a >> 1) ^ ((a & 1u) != 0 ? kReduction : 0u); }

    static constexpr uint32_t Multiply(uint32_t a, uint32_t b) {
        uint32_t r = 0;
        for (int i = 0; i < 32; ++i) {
            r ^= a & (0u - ((b >> (31 - i)) & 1u));
            a = TimesX(a);
        }
        return r;
    }

    // The squaring tables: the two upper bytes (coefficients x^0..x^15) square without reduction, their bits
    // spread into the odd positions; the two lower bytes take their reduced squares from a table each.
    struct SquareTables {
        std::array<uint16_t, 256> spread{};
        std::array<uint32_t, 256> high{};
        std::array<uint32_t, 256> low{};
        constexpr SquareTables() {
            for (uint32_t b = 0; b < 256; ++b) {
                uint16_t s = 0;
                for (int k = 0; k < 8; ++k)
                    if (((b >> k) & 1u) != 0) s = static_cast<uint16_t>(s | (1u << (2 * k + 1)));
                spread[b] = s;
                high[b] = Multiply(b << 8, b << 8);
                low[b] = Multiply(b, b);
            }
        }
    };
    static constexpr SquareTables kSquares{};

    static uint32_t Square(uint32_t a) {
        return (static_cast<uint32_t>(kSquares.spread[a >> 24]) << 16) ^ kSquares.spread[(a >> 16) & 0xFF] ^
               kSquares.high[(a >> 8) & 0xFF] ^ kSquares.low[a & 0xFF];
    }
};

}  // namespace zt::random
