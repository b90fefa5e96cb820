// The bridge's keyed digests: one digest by bridge identifier, PBKDF2 over them, the request HMAC and its
// folding into a number of decimal digits.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <secmem/secmem.h>

#include "bridge/key_interface.h"
#include "bridge_internal.h"
#include "handles.h"

using namespace zt::bridge;

namespace {

struct Pbkdf2Variant {
    uint32_t identifier;
    uint32_t prf;  // the identifier of calc_hash_internal that serves as PRF
    ALG_ID keyAlgorithm;  // of the PRF key
    uint32_t blockLength;  // hLen
    uint32_t passwordDigest;
};

constexpr Pbkdf2Variant kPbkdf2Variants[] = {
    {BRIDGE_DERIVE_STREEBOG_HMAC, BRIDGE_DERIVE_STREEBOG_HMAC, CALG_G28147, 32, CALG_GR3411_2012_256},
    {BRIDGE_DERIVE_AES_CMAC, BRIDGE_DERIVE_AES_CMAC, CALG_AES_128, 16, 0},
    {BRIDGE_DERIVE_SHA1_HMAC, BRIDGE_DERIVE_SHA1_HMAC, CALG_GENERIC_SECRET, 20, CALG_SHA1},
};

constexpr uint32_t kHmacKeyBuffer = 64;
constexpr uint32_t kAesKeyLength = 16;

// The PRF key of a PBKDF2 variant from the password; 0 on failure.
HCRYPTKEY PrfKey(const Pbkdf2Variant &variant, const uint8_t *password, uint32_t passwordLength) {
    HCRYPTKEY key = 0;
    if (variant.identifier == BRIDGE_DERIVE_AES_CMAC) {
        // RFC 4615: any key but one of exactly 16 bytes is first reduced by the CMAC under the zero key.
        zt::SecretBytes value(kAesKeyLength);
        if (passwordLength == kAesKeyLength) {
            std::memcpy(value.data(), password, kAesKeyLength);
        } else {
            const uint8_t zero[kAesKeyLength] = {};
            KeyObject zeroKey;
            uint8_t digest[kDigestCapacity] = {};
            if (SetSymKey(CALG_AES_128, zero, sizeof zero, zeroKey.out()) != 0 ||
                calc_hash_internal(zeroKey.get(), BRIDGE_DERIVE_AES_CMAC, password, passwordLength, digest) != 0)
                return 0;
            std::memcpy(value.data(), digest, kAesKeyLength);
            zt::SecureWipe(digest, sizeof digest);
        }
        return SetSymKey(CALG_AES_128, value.data(), kAesKeyLength, &key) == 0 ? key : 0;
    }
    zt::SecretBytes value(kHmacKeyBuffer);
    if (passwordLength <= kHmacKeyBuffer) {
        if (passwordLength != 0) std::memcpy(value.data(), password, passwordLength);
    } else {
        uint8_t digest[kDigestCapacity] = {};
        const uint32_t result = calc_hash_internal(0, variant.passwordDigest, password, passwordLength, digest);
        std::memcpy(value.data(), digest, sizeof digest);
        zt::SecureWipe(digest, sizeof digest);
        if (result != 0) return 0;
    }
    return SetSymKey(variant.keyAlgorithm, value.data(), kHmacKeyBuffer, &key) == 0 ? key : 0;
}

}  // namespace

uint32_t calc_hash_internal(HCRYPTKEY key, uint32_t identifier, const uint8_t *data, uint32_t length, uint8_t *out) {
    ALG_ID algorithm = 0;
    switch (identifier) {
    case BRIDGE_DERIVE_STREEBOG_HMAC:
        algorithm = CALG_GR3411_2012_256_HMAC;
        break;
    case BRIDGE_DERIVE_AES_CMAC:
        algorithm = CALG_CMAC;
        break;
    case BRIDGE_DERIVE_SHA1_HMAC:
        algorithm = CALG_HMAC;
        break;
    case CALG_G28147_IMIT:
        algorithm = CALG_G28147_IMIT;
        break;
    case CALG_SHA1:
        algorithm = CALG_SHA1;
        break;
    case CALG_GR3411_2012_256:
        algorithm = CALG_GR3411_2012_256;
        break;
    default:
        return BRIDGE_FAILED;
    }
    HashObject hash;
    if (!CryptCreateHash(SharedContext(), algorithm, key, 0, hash.out())) return BRIDGE_FAILED;
    if (identifier == BRIDGE_DERIVE_SHA1_HMAC) {
        HMAC_INFO info{};
        info.HashAlgid = CALG_SHA1;
        if (!CryptSetHashParam(hash.get(), HP_HMAC_INFO, reinterpret_cast<const BYTE *>(&info), 0))
            return BRIDGE_FAILED;
    }
    static const uint8_t kNothing = 0;
    DWORD capacity = kDigestCapacity;
    if (!CryptHashData(hash.get(), data != nullptr ? data : &kNothing, length, 0) ||
        !CryptGetHashParam(hash.get(), HP_HASHVAL, out, &capacity, 0))
        return BRIDGE_FAILED;
    return BRIDGE_OK;
}

uint32_t calc_pbkdf2_internal(uint32_t identifier, const uint8_t *salt, uint32_t saltLength, const uint8_t *password,
                              uint32_t passwordLength, uint32_t iterations, uint8_t *out, uint32_t outLength) {
    const Pbkdf2Variant *variant = nullptr;
    for (const Pbkdf2Variant &candidate : kPbkdf2Variants)
        if (candidate.identifier == identifier) variant = &candidate;
    if (variant == nullptr) return BRIDGE_FAILED;
    KeyObject prfKey(PrfKey(*variant, password, passwordLength));
    if (prfKey.get() == 0) return BRIDGE_FAILED;

    const uint32_t hLen = variant->blockLength;
    std::vector<uint8_t> block;
    zt::SecretBytes t, u;
    try {
        block.resize(static_cast<size_t>(saltLength) + 4);
        t.resize(kDigestCapacity);
        u.resize(kDigestCapacity);
    } catch (const std::bad_alloc &) {
        return BRIDGE_NO_MEMORY;
    }
    if (saltLength != 0) std::memcpy(block.data(), salt, saltLength);
    for (uint32_t counter = 1, done = 0; done < outLength; ++counter) {
        uint8_t *number = block.data() + saltLength;
        number[0] = static_cast<uint8_t>(counter >> 24);
        number[1] = static_cast<uint8_t>(counter >> 16);
        number[2] = static_cast<uint8_t>(counter >> 8);
        number[3] = static_cast<uint8_t>(counter);
        if (calc_hash_internal(prfKey.get(), variant->prf, block.data(), saltLength + 4, u.data()) != 0)
            return BRIDGE_FAILED;
        std::memcpy(t.data(), u.data(), hLen);
        for (uint32_t round = 2; round <= iterations; ++round) {
            if (calc_hash_internal(prfKey.get(), variant->prf, u.data(), hLen, u.data()) != 0) return BRIDGE_FAILED;
            for (uint32_t i = 0; i < hLen; ++i) t.data()[i] ^= u.data()[i];
        }
        const uint32_t take = std::min(hLen, outLength - done);
        std::memcpy(out + done, t.data(), take);
        done += take;
    }
    return BRIDGE_OK;
}

uint32_t generateHMAC(uint64_t key, const uint8_t *data, int32_t dataLength, int32_t digits, uint8_t *out) {
    if (key == 0 || out == nullptr || dataLength < 0 || (dataLength != 0 && data == nullptr))
        return BRIDGE_BAD_ARGUMENT;
    uint8_t digest[kDigestCapacity] = {};
    if (calc_hash_internal(static_cast<HCRYPTKEY>(key), BRIDGE_DERIVE_STREEBOG_HMAC, data,
                           static_cast<uint32_t>(dataLength), digest) != 0)
        return BRIDGE_FAILED;
    uint32_t result = BRIDGE_OK;
    if (digits == 0)
        std::memcpy(out, digest, sizeof digest);
    else
        result = TruncateHmacValue(out, digest, digits);
    zt::SecureWipe(digest, sizeof digest);
    return result;
}

uint32_t TruncateHmacValue(uint8_t *out, const uint8_t *hmac, int32_t digits) {
    if (digits < 1) return BRIDGE_BAD_ARGUMENT;
    if (out == nullptr || hmac == nullptr) return BRIDGE_BAD_ARGUMENT;
    constexpr uint32_t kHmacLength = 32;
    const size_t j = std::max<size_t>(1, 2 * static_cast<size_t>(digits) / 3);
    const size_t chunk = (kHmacLength + j - 1) / j;
    std::vector<uint8_t> folded;
    try {
        folded.assign(j, 0);
    } catch (const std::bad_alloc &) {
        return BRIDGE_NO_MEMORY;
    }
    for (size_t k = 0; k < j; ++k)
        for (size_t at = k * chunk; at < std::min<size_t>(k * chunk + chunk, kHmacLength); ++at) folded[k] ^= hmac[at];
    folded[0] &= 0x7F;

    // X mod 10^n in limbs of nine decimal digits, least significant first; only the limbs below 10^n are kept,
    // so the reduction is the dropping of what overflows the top limb's share of digits.
    constexpr uint32_t kLimbBase = 1000000000;
    const size_t limbs = (static_cast<size_t>(digits) + 8) / 9;
    uint32_t topModulus = 1;
    for (int32_t i = 0; i < digits - static_cast<int32_t>((limbs - 1) * 9); ++i) topModulus *= 10;
    std::vector<uint32_t> remainder;
    try {
        // X has j bytes, so it never needs more limbs than 256^j does.
        remainder.assign(std::min(limbs, j * 27 / 100 + 2), 0);
    } catch (const std::bad_alloc &) {
        return BRIDGE_FAILED;
    }
    const bool truncated = remainder.size() == limbs;
    size_t used = 1;
    for (size_t k = 0; k < j; ++k) {
        uint64_t carry = folded[k];
        for (size_t i = 0; i < used; ++i) {
            const uint64_t value = static_cast<uint64_t>(remainder[i]) * 256 + carry;
            remainder[i] = static_cast<uint32_t>(value % kLimbBase);
            carry = value / kLimbBase;
        }
        while (carry != 0 && used < remainder.size()) {
            remainder[used++] = static_cast<uint32_t>(carry % kLimbBase);
            carry /= kLimbBase;
        }
        if (truncated) remainder[limbs - 1] %= topModulus;
    }
    // R < 256^j (it is at most X), so j little-endian bytes hold it.
    for (size_t k = 0; k < j; ++k) {
        uint64_t rest = 0;
        for (size_t i = used; i-- > 0;) {
            const uint64_t value = rest * kLimbBase + remainder[i];
            remainder[i] = static_cast<uint32_t>(value / 256);
            rest = value % 256;
        }
        out[k] = static_cast<uint8_t>(rest);
    }
    return BRIDGE_OK;
}
