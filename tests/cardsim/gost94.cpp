// GOST R 34.11-94 over GOST 28147-89 with S-boxes of the vector file.
#include "cardsim/gost94.h"

#include <algorithm>
#include <cstring>

#include "vectors.h"

namespace cardsim {
namespace {

// Key of a step: byte 4i+j of the key is byte 8j+i of w (the transformation P).
void Permute(const uint8_t *w, uint8_t *key) {
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) key[i + 4 * j] = w[8 * i + j];
    }
}

// The transformation A: the four 64-bit words shift down, the new top one is the xor of the two lowest.
void ShiftA(const uint8_t *w, uint8_t *out) {
    uint8_t low[8];
    memcpy(low, w, 8);
    memmove(out, w + 8, 24);
    for (int i = 0; i < 8; ++i) out[24 + i] = low[i] ^ out[i];
}

// The transformation psi on sixteen 16-bit words.
void Psi(uint8_t *data) {
    const uint8_t low = data[0] ^ data[2] ^ data[4] ^ data[6] ^ data[24] ^ data[30];
    const uint8_t high = data[1] ^ data[3] ^ data[5] ^ data[7] ^ data[25] ^ data[31];
    memmove(data, data + 2, 30);
    data[30] = low;
    data[31] = high;
}

void Xor(uint8_t *out, const uint8_t *a, const uint8_t *b) {
    for (int i = 0; i < 32; ++i) out[i] = a[i] ^ b[i];
}

void Add(uint8_t *sum, const uint8_t *value) {
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        carry += static_cast<unsigned>(sum[i]) + value[i];
        sum[i] = static_cast<uint8_t>(carry);
        carry >>= 8;
    }
}

uint32_t Word(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void PutWord(uint8_t *bytes, uint32_t word) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(word >> (8 * i));
}

}  // namespace

std::unique_ptr<Gost94> Gost94::ForParameterSet(const std::string &section) {
    const auto vectors = zt::testing::VectorsOf("gost28147_sboxes.vec", section);
    if (vectors.empty()) return nullptr;
    std::array<std::array<uint8_t, 16>, 8> sbox{};
    for (int row = 0; row < 8; ++row) {
        const std::string &digits = vectors.front().Text("K" + std::to_string(row + 1));
        if (digits.size() != 16) return nullptr;
        for (int j = 0; j < 16; ++j) sbox[row][j] = static_cast<uint8_t>(std::stoi(digits.substr(j, 1), nullptr, 16));
    }
    return std::unique_ptr<Gost94>(new Gost94(sbox));
}

void Gost94::Encrypt(const uint8_t *key, const uint8_t *in, uint8_t *out) const {
    uint32_t k[8];
    for (int i = 0; i < 8; ++i) k[i] = Word(key + 4 * i);
    const auto f = [this](uint32_t x) {
        uint32_t y = 0;
        for (int i = 0; i < 8; ++i) y |= static_cast<uint32_t>(sbox_[i][(x >> (4 * i)) & 0x0F]) << (4 * i);
        return y << 11 | y >> 21;
    };
    uint32_t n1 = Word(in), n2 = Word(in + 4);
    for (int round = 0; round < 32; ++round) {
        const uint32_t subkey = round < 24 ? k[round % 8] : k[7 - round % 8];
        const uint32_t next = n2 ^ f(n1 + subkey);
        n2 = n1;
        n1 = next;
    }
    // The last round does not swap the halves.
    PutWord(out, n2);
    PutWord(out + 4, n1);
}

void Gost94::Step(uint8_t *h, const uint8_t *m) const {
    uint8_t u[32], v[32], w[32], s[32], key[32];
    Xor(w, h, m);
    Permute(w, key);
    Encrypt(key, h, s);
    ShiftA(h, u);
    ShiftA(m, v);
    ShiftA(v, v);
    Xor(w, u, v);
    Permute(w, key);
    Encrypt(key, h + 8, s + 8);
    ShiftA(u, u);
    // The constant C3.
    for (int i : {1, 3, 5, 7, 8, 10, 12, 14, 17, 18, 20, 23, 24, 28, 29, 31}) u[i] = static_cast<uint8_t>(~u[i]);
    ShiftA(v, v);
    ShiftA(v, v);
    Xor(w, u, v);
    Permute(w, key);
    Encrypt(key, h + 16, s + 16);
    ShiftA(u, u);
    ShiftA(v, v);
    ShiftA(v, v);
    Xor(w, u, v);
    Permute(w, key);
    Encrypt(key, h + 24, s + 24);
    for (int i = 0; i < 12; ++i) Psi(s);
    Xor(s, s, m);
    Psi(s);
    Xor(s, s, h);
    for (int i = 0; i < 61; ++i) Psi(s);
    memcpy(h, s, 32);
}

void Gost94::Block(const uint8_t *m) {
    Step(h_.data(), m);
    Add(sum_.data(), m);
}

void Gost94::Update(const uint8_t *data, size_t length) {
    length_ += length;
    while (length > 0) {
        const size_t taken = std::min(length, pending_.size() - pendingLength_);
        memcpy(pending_.data() + pendingLength_, data, taken);
        pendingLength_ += taken;
        data += taken;
        length -= taken;
        if (pendingLength_ == pending_.size()) {
            Block(pending_.data());
            pendingLength_ = 0;
        }
    }
}

std::array<uint8_t, 32> Gost94::Finish() {
    if (pendingLength_ > 0) {
        memset(pending_.data() + pendingLength_, 0, pending_.size() - pendingLength_);
        Block(pending_.data());
    }
    uint8_t bits[32] = {};
    uint64_t count = length_ * 8;
    for (int i = 0; i < 8; ++i) bits[i] = static_cast<uint8_t>(count >> (8 * i));
    Step(h_.data(), bits);
    Step(h_.data(), sum_.data());
    return h_;
}

}  // namespace cardsim
