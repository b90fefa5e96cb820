// GOST R 34.11-94 of the card simulator for the parameter sets OpenSSL's GOST engine does not offer (it hashes
// with one S-box only): a plain implementation over the S-boxes of gost28147_sboxes.vec (the project's copy).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <memory>
#include <string>

namespace cardsim {

class Gost94 {
public:
    // The hash with the S-boxes of a section of gost28147_sboxes.vec; null when the section is unknown.
    static std::unique_ptr<Gost94> ForParameterSet(const std::string &section);

    void Update(const uint8_t *data, size_t length);
    // The 32-byte value as the function emits it.
    std::array<uint8_t, 32> Finish();

private:
    explicit Gost94(const std::array<std::array<uint8_t, 16>, 8> &sbox) : sbox_(sbox) {}
    void Step(uint8_t *h, const uint8_t *m) const;
    void Encrypt(const uint8_t *key, const uint8_t *in, uint8_t *out) const;
    void Block(const uint8_t *m);

    std::array<std::array<uint8_t, 16>, 8> sbox_;  // K1 .. K8
    std::array<uint8_t, 32> h_{}, sum_{};
    std::array<uint8_t, 32> pending_{};
    size_t pendingLength_ = 0;
    uint64_t length_ = 0;  // bytes hashed
};

}  // namespace cardsim
