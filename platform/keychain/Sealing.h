// How the keychain seals what it stores: AES-256-GCM under a key derived from the installation
// secret, a fresh 12-byte nonce per write, and the row's class and identity as additional data,
// so that a sealed value opens only in the row it was written for.
#pragma once

#include <host/HostEnvironment.h>
#include <secmem/secmem.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keychain {

class Sealer {
public:
    explicit Sealer(const host::SecretKey &key) : key_(key) {}

    // nonce || ciphertext || tag; absent when no nonce could be drawn.
    std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plaintext,
                                                  std::span<const std::uint8_t> identity) const;
    // Absent when the sealed bytes were changed or belong to another identity.
    std::optional<zt::SecretBytes> open(std::span<const std::uint8_t> sealed,
                                        std::span<const std::uint8_t> identity) const;

private:
    host::SecretKey key_;
};

// An item's class and identity as unambiguous bytes: the class name, then each field with its
// length in front.
class IdentityWriter {
public:
    explicit IdentityWriter(std::string_view itemClass) { add(itemClass); }
    IdentityWriter &add(std::span<const std::uint8_t> field);
    IdentityWriter &add(std::string_view field) {
        return add(std::span(reinterpret_cast<const std::uint8_t *>(field.data()), field.size()));
    }
    const std::vector<std::uint8_t> &bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace keychain
