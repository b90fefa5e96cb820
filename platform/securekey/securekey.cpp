// Software P-256 keys with the secure key store's interface, and the platform's ECIES.
#include "securekey/SecKey.h"
#include "securekey/internal/KeyMaterial.h"

#include <secmem/secmem.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>

namespace securekey {

// The one friend of SecKey: makes keys and reaches their private half.
struct KeyAccess {
    static SecKeyRef make(EVP_PKEY *publicHalf, EVP_PKEY *privateKey) {
        return SecKeyRef(new SecKey(publicHalf, privateKey));
    }
    static EVP_PKEY *privateKey(const SecKey &key) { return key.private_; }
};

namespace {

constexpr std::size_t pointSize = 65;
constexpr std::size_t scalarSize = 32;
constexpr std::size_t tagSize = detail::gcmTagSize;
constexpr std::size_t eciesKeySize = 16;
constexpr std::array<std::uint8_t, 16> eciesIv{};  // the platform's format: the key is fresh each time

struct Free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_KDF *p) const { EVP_KDF_free(p); }
    void operator()(EVP_KDF_CTX *p) const { EVP_KDF_CTX_free(p); }
    void operator()(EC_GROUP *p) const { EC_GROUP_free(p); }
    void operator()(EC_POINT *p) const { EC_POINT_free(p); }
    void operator()(BIGNUM *p) const { BN_clear_free(p); }
    void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

void report(std::optional<Error> *error, OSStatus code, std::string description) {
    ERR_clear_error();
    if (error) *error = Error(code, std::move(description));
}

Owned<EC_GROUP> p256() { return Owned<EC_GROUP>(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

// An EVP key from a validated public point and, optionally, the scalar.
EVP_PKEY *keyFromParts(std::span<const std::uint8_t> point, const BIGNUM *scalar) {
    Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
    if (!builder || !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
        (scalar && !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar)))
        return nullptr;
    Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
    Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY *key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
        EVP_PKEY_fromdata(context.get(), &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return key;
}

// The uncompressed point of a P-256 key.
std::optional<Bytes> encodedPoint(const EVP_PKEY *key) {
    unsigned char *encoded = nullptr;
    const std::size_t size = EVP_PKEY_get1_encoded_public_key(const_cast<EVP_PKEY *>(key), &encoded);
    if (size == 0) return std::nullopt;
    Bytes point(encoded, encoded + size);
    OPENSSL_free(encoded);
    if (point.size() != pointSize) return std::nullopt;
    return point;
}

// A public P-256 key of an uncompressed point that lies on the curve and is not infinity.
Owned<EVP_PKEY> publicKeyOfPoint(std::span<const std::uint8_t> point) {
    if (point.size() != pointSize || point[0] != 0x04) return nullptr;
    const Owned<EC_GROUP> group = p256();
    Owned<EC_POINT> decoded(group ? EC_POINT_new(group.get()) : nullptr);
    if (!decoded || EC_POINT_oct2point(group.get(), decoded.get(), point.data(), point.size(), nullptr) != 1 ||
        EC_POINT_is_at_infinity(group.get(), decoded.get()) ||
        EC_POINT_is_on_curve(group.get(), decoded.get(), nullptr) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return Owned<EVP_PKEY>(keyFromParts(point, nullptr));
}

// A key reference for a private EVP key; its public half is made of its point.
SecKeyRef wrapPrivateKey(EVP_PKEY *privateKey) {
    Owned<EVP_PKEY> owned(privateKey);
    const std::optional<Bytes> point = encodedPoint(privateKey);
    EVP_PKEY *publicHalf = point ? keyFromParts(*point, nullptr) : nullptr;
    if (!publicHalf) return nullptr;
    return KeyAccess::make(publicHalf, owned.release());
}

bool isPrivate(const SecKeyRef &key) { return key && key->keyClass() == KeyClass::privateKey; }

// The ECIES key of one message: X9.63 over the shared secret with the ephemeral point.
std::optional<zt::SecretBytes> eciesKey(const SecKey &privateKey, std::span<const std::uint8_t> peerPoint,
                                        std::span<const std::uint8_t> ephemeralPoint) {
    const std::optional<host::SecretKey> shared = detail::ecdhSharedSecret(privateKey, peerPoint);
    if (!shared) return std::nullopt;
    return detail::x963KdfSha256(std::span(shared->data(), shared->size()), ephemeralPoint, eciesKeySize);
}

}  // namespace

SecKey::~SecKey() {
    // EVP_PKEY_free clears the private scalar.
    EVP_PKEY_free(private_);
    EVP_PKEY_free(public_);
}

std::string_view accessibilityName(Accessibility accessibility) {
    switch (accessibility) {
    case Accessibility::whenUnlocked:
        return "whenUnlocked";
    case Accessibility::afterFirstUnlock:
        return "afterFirstUnlock";
    case Accessibility::always:
        return "always";
    case Accessibility::whenPasscodeSetThisDeviceOnly:
        return "whenPasscodeSetThisDeviceOnly";
    case Accessibility::whenUnlockedThisDeviceOnly:
        return "whenUnlockedThisDeviceOnly";
    case Accessibility::afterFirstUnlockThisDeviceOnly:
        return "afterFirstUnlockThisDeviceOnly";
    case Accessibility::alwaysThisDeviceOnly:
        return "alwaysThisDeviceOnly";
    }
    return "";
}

std::optional<Accessibility> accessibilityFromName(std::string_view name) {
    for (int i = 0; i <= static_cast<int>(Accessibility::alwaysThisDeviceOnly); ++i) {
        const auto accessibility = static_cast<Accessibility>(i);
        if (accessibilityName(accessibility) == name) return accessibility;
    }
    return std::nullopt;
}

std::optional<AccessControl> SecAccessControlCreateWithFlags(Accessibility protection, std::uint64_t flags,
                                                             std::optional<Error> *error) {
    using namespace AccessControlFlags;
    constexpr std::uint64_t known = userPresence | biometryAny | biometryCurrentSet | devicePasscode | watch | or_ |
                                    and_ | privateKeyUsage | applicationPassword;
    if ((flags & ~known) != 0) {
        report(error, errSecParam, "Unknown access-control flags.");
        return std::nullopt;
    }
    return AccessControl{protection, flags};
}

SecKeyRef SecKeyGenerateRandomPrivateKey(std::optional<Error> *error) {
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    SecKeyRef result = key ? wrapPrivateKey(key) : nullptr;
    if (!result) report(error, errSecAllocate, "Could not generate a P-256 key.");
    return result;
}

SecKeyRef SecKeyCopyPublicKey(const SecKeyRef &key) {
    if (!key) return nullptr;
    if (!isPrivate(key)) return key;
    const std::optional<Bytes> point = encodedPoint(key->publicHalf());
    EVP_PKEY *publicHalf = point ? keyFromParts(*point, nullptr) : nullptr;
    return publicHalf ? KeyAccess::make(publicHalf, nullptr) : nullptr;
}

std::optional<Bytes> SecKeyCopyExternalRepresentation(const SecKeyRef &key, std::optional<Error> *error) {
    if (!key) {
        report(error, errSecParam, "No key.");
        return std::nullopt;
    }
    if (isPrivate(key)) {
        // The private scalar never leaves the key store.
        report(error, errSecUnimplemented, "The private key cannot be exported.");
        return std::nullopt;
    }
    std::optional<Bytes> point = encodedPoint(key->publicHalf());
    if (!point) report(error, errSecParam, "The key has no external representation.");
    return point;
}

bool SecKeyIsAlgorithmSupported(const SecKeyRef &key, KeyOperationType operation, SecKeyAlgorithm algorithm) {
    if (!key || algorithm != SecKeyAlgorithm::eciesEncryptionCofactorX963SHA256AESGCM) return false;
    return isPrivate(key) == (operation == KeyOperationType::decrypt);
}

std::optional<Bytes> SecKeyCreateEncryptedData(const SecKeyRef &key, SecKeyAlgorithm algorithm,
                                               std::span<const std::uint8_t> plaintext, std::optional<Error> *error) {
    if (!SecKeyIsAlgorithmSupported(key, KeyOperationType::encrypt, algorithm)) {
        report(error, errSecParam, "The algorithm is not supported for encryption with this key.");
        return std::nullopt;
    }
    const std::optional<Bytes> recipient = encodedPoint(key->publicHalf());
    const SecKeyRef ephemeral = SecKeyGenerateRandomPrivateKey(error);
    const std::optional<Bytes> ephemeralPoint = ephemeral ? encodedPoint(ephemeral->publicHalf()) : std::nullopt;
    const std::optional<zt::SecretBytes> messageKey =
        recipient && ephemeralPoint ? eciesKey(*ephemeral, *recipient, *ephemeralPoint) : std::nullopt;
    if (!messageKey) {
        report(error, errSecParam, "ECIES: could not agree on a key.");
        return std::nullopt;
    }
    Bytes output(pointSize + plaintext.size() + tagSize);
    std::copy(ephemeralPoint->begin(), ephemeralPoint->end(), output.begin());
    const bool sealed = detail::aesGcm(true, EVP_aes_128_gcm(), messageKey->data(), eciesIv, {}, plaintext,
                                       output.data() + pointSize, output.data() + pointSize + plaintext.size());
    if (!sealed) {
        report(error, errSecParam, "ECIES: could not encrypt the data.");
        return std::nullopt;
    }
    return output;
}

std::optional<zt::SecretBytes> SecKeyCreateDecryptedData(const SecKeyRef &key, SecKeyAlgorithm algorithm,
                                                         std::span<const std::uint8_t> ciphertext,
                                                         std::optional<Error> *error) {
    if (!SecKeyIsAlgorithmSupported(key, KeyOperationType::decrypt, algorithm)) {
        report(error, errSecParam, "The algorithm is not supported for decryption with this key.");
        return std::nullopt;
    }
    if (ciphertext.size() < pointSize + tagSize) {
        report(error, errSecParam, "ECIES: the ciphertext is too short.");
        return std::nullopt;
    }
    const auto ephemeralPoint = ciphertext.first(pointSize);
    const std::optional<zt::SecretBytes> messageKey = eciesKey(*key, ephemeralPoint, ephemeralPoint);
    if (!messageKey) {
        report(error, errSecParam, "ECIES: the ephemeral public key is not a valid point.");
        return std::nullopt;
    }
    const auto body = ciphertext.subspan(pointSize, ciphertext.size() - pointSize - tagSize);
    std::array<std::uint8_t, tagSize> tag;
    std::copy(ciphertext.end() - tagSize, ciphertext.end(), tag.begin());
    // The plaintext is written into its holder directly, so that no exit leaves a copy behind unwiped.
    zt::SecretBytes plaintext(body.size());
    if (!detail::aesGcm(false, EVP_aes_128_gcm(), messageKey->data(), eciesIv, {}, body, plaintext.data(),
                        tag.data())) {
        report(error, errSecParam, "ECIES: the data could not be authenticated.");
        return std::nullopt;
    }
    return plaintext;
}

namespace detail {

std::optional<host::SecretKey> privateScalar(const SecKey &key) {
    const EVP_PKEY *privateKey = KeyAccess::privateKey(key);
    BIGNUM *raw = nullptr;
    if (!privateKey || EVP_PKEY_get_bn_param(privateKey, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return std::nullopt;
    const Owned<BIGNUM> scalar(raw);
    host::SecretKey bytes;
    if (BN_bn2binpad(scalar.get(), bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
        return std::nullopt;
    return bytes;
}

SecKeyRef privateKeyFromScalar(std::span<const std::uint8_t> scalar) {
    if (scalar.size() != scalarSize) return nullptr;
    const Owned<EC_GROUP> group = p256();
    Owned<BIGNUM> value(BN_secure_new());
    if (!group || !value || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), value.get()) ||
        BN_is_zero(value.get()) || BN_cmp(value.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return nullptr;
    Owned<EC_POINT> point(EC_POINT_new(group.get()));
    std::array<std::uint8_t, pointSize> encoded{};
    if (!point || EC_POINT_mul(group.get(), point.get(), value.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                           nullptr) != encoded.size())
        return nullptr;
    EVP_PKEY *key = keyFromParts(encoded, value.get());
    return key ? wrapPrivateKey(key) : nullptr;
}

std::optional<host::SecretKey> ecdhSharedSecret(const SecKey &privateKey, std::span<const std::uint8_t> peerPoint) {
    const Owned<EVP_PKEY> peer = publicKeyOfPoint(peerPoint);
    EVP_PKEY *own = KeyAccess::privateKey(privateKey);
    if (!peer || !own) return std::nullopt;
    Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    host::SecretKey shared;
    std::size_t length = shared.size();
    if (!context || EVP_PKEY_derive_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_ecdh_cofactor_mode(context.get(), 1) <= 0 ||
        EVP_PKEY_derive_set_peer(context.get(), peer.get()) <= 0 ||
        EVP_PKEY_derive(context.get(), shared.data(), &length) <= 0 || length != shared.size()) {
        ERR_clear_error();
        return std::nullopt;
    }
    return shared;
}

bool aesGcm(bool encrypt, const EVP_CIPHER *cipher, const std::uint8_t *key, std::span<const std::uint8_t> iv,
            std::span<const std::uint8_t> additionalData, std::span<const std::uint8_t> input, std::uint8_t *output,
            std::uint8_t *tag) {
    Owned<EVP_CIPHER_CTX> context(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!context || EVP_CipherInit_ex(context.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(context.get(), nullptr, nullptr, key, iv.data(), encrypt ? 1 : 0) != 1)
        return false;
    if (!additionalData.empty() && EVP_CipherUpdate(context.get(), nullptr, &length, additionalData.data(),
                                                    static_cast<int>(additionalData.size())) != 1)
        return false;
    if (!input.empty() &&
        EVP_CipherUpdate(context.get(), output, &length, input.data(), static_cast<int>(input.size())) != 1)
        return false;
    if (!encrypt && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, gcmTagSize, tag) != 1) return false;
    int final = 0;
    if (EVP_CipherFinal_ex(context.get(), output + (input.empty() ? 0 : length), &final) != 1) return false;
    return !encrypt || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, gcmTagSize, tag) == 1;
}

std::optional<zt::SecretBytes> x963KdfSha256(std::span<const std::uint8_t> sharedSecret,
                                             std::span<const std::uint8_t> sharedInfo, std::size_t length) {
    Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_X963KDF, nullptr));
    Owned<EVP_KDF_CTX> context(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!context) return std::nullopt;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t *>(sharedSecret.data()),
                                          sharedSecret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t *>(sharedInfo.data()),
                                          sharedInfo.size()),
        OSSL_PARAM_construct_end(),
    };
    zt::SecretBytes key(length);
    if (EVP_KDF_derive(context.get(), key.data(), key.size(), params) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return key;
}

}  // namespace detail
}  // namespace securekey
