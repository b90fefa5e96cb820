#include "Sealing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace keychain {
namespace {

constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One AES-256-GCM pass; on decryption `tag` is checked, on encryption it is written.
bool gcm(bool encrypt, const std::uint8_t* key, const std::uint8_t* nonce, std::span<const std::uint8_t> identity,
         std::span<const std::uint8_t> input, std::uint8_t* output, std::uint8_t* tag) {
    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int length = 0;
    if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key, nonce, encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(context.get(), nullptr, &length, identity.data(), static_cast<int>(identity.size())) != 1)
        return false;
    if (!input.empty() &&
        EVP_CipherUpdate(context.get(), output, &length, input.data(), static_cast<int>(input.size())) != 1)
        return false;
    if (!encrypt && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tagSize, tag) != 1)
        return false;
    int final = 0;
    if (EVP_CipherFinal_ex(context.get(), output + length, &final) != 1)
        return false;
    return !encrypt || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tagSize, tag) == 1;
}

}  // namespace

std::vector<std::uint8_t> Sealer::seal(std::span<const std::uint8_t> plaintext,
                                       std::span<const std::uint8_t> identity) const {
    std::vector<std::uint8_t> sealed(nonceSize + plaintext.size() + tagSize);
    if (RAND_bytes(sealed.data(), nonceSize) != 1 ||
        !gcm(true, key_.data(), sealed.data(), identity, plaintext, sealed.data() + nonceSize,
             sealed.data() + nonceSize + plaintext.size()))
        return {};  // an empty value never opens, so nothing readable is stored
    return sealed;
}

std::optional<std::vector<std::uint8_t>> Sealer::open(std::span<const std::uint8_t> sealed,
                                                      std::span<const std::uint8_t> identity) const {
    if (sealed.size() < nonceSize + tagSize)
        return std::nullopt;
    const auto body = sealed.subspan(nonceSize, sealed.size() - nonceSize - tagSize);
    std::uint8_t tag[tagSize];
    std::copy(sealed.end() - tagSize, sealed.end(), tag);
    std::vector<std::uint8_t> plaintext(body.size());
    if (!gcm(false, key_.data(), sealed.data(), identity, body, plaintext.data(), tag)) {
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return std::nullopt;
    }
    return plaintext;
}

IdentityWriter& IdentityWriter::add(std::span<const std::uint8_t> field) {
    const std::uint64_t size = field.size();
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes_.push_back(static_cast<std::uint8_t>(size >> shift));
    bytes_.insert(bytes_.end(), field.begin(), field.end());
    return *this;
}

}  // namespace keychain
