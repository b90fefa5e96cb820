// Sealing and opening keychain values and private keys with AES-256-GCM under the installation's key.
#include "Sealing.h"

#include <secmem/secmem.h>
#include <securekey/internal/KeyMaterial.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace keychain {
namespace {

constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = securekey::detail::gcmTagSize;

}  // namespace

std::optional<std::vector<std::uint8_t>> Sealer::seal(std::span<const std::uint8_t> plaintext,
                                                      std::span<const std::uint8_t> identity) const {
    std::vector<std::uint8_t> sealed(nonceSize + plaintext.size() + tagSize);
    if (RAND_bytes(sealed.data(), nonceSize) != 1 ||
        !securekey::detail::aesGcm(true, EVP_aes_256_gcm(), key_.data(), std::span(sealed.data(), nonceSize), identity,
                                   plaintext, sealed.data() + nonceSize, sealed.data() + nonceSize + plaintext.size()))
        return std::nullopt;
    return sealed;
}

std::optional<zt::SecretBytes> Sealer::open(std::span<const std::uint8_t> sealed,
                                            std::span<const std::uint8_t> identity) const {
    if (sealed.size() < nonceSize + tagSize) return std::nullopt;
    const auto body = sealed.subspan(nonceSize, sealed.size() - nonceSize - tagSize);
    std::uint8_t tag[tagSize];
    std::copy(sealed.end() - tagSize, sealed.end(), tag);
    zt::SecretBytes plaintext(body.size());
    if (!securekey::detail::aesGcm(false, EVP_aes_256_gcm(), key_.data(), sealed.first(nonceSize), identity, body,
                                   plaintext.data(), tag))
        return std::nullopt;
    return plaintext;
}

IdentityWriter &IdentityWriter::add(std::span<const std::uint8_t> field) {
    const std::uint64_t size = field.size();
    for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(size >> shift));
    bytes_.insert(bytes_.end(), field.begin(), field.end());
    return *this;
}

}  // namespace keychain
