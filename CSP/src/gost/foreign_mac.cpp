// MACs on a foreign cipher context: CBC-MAC, CMAC with masked subkeys, ANSI X9.19. The update always
// holds the last block back, so each final decides its padding on the complete last block.
// OpenSSL first: its names collide with the CryptoAPI header's.
#include <openssl/evp.h>

#include <openssl/crypto.h>
#include <secmem/secmem.h>

#include <algorithm>
#include <cstring>

#include "gost/foreign.h"

namespace {

DWORD BlockSize(const ForeignCipherContext *cipher) {
    return static_cast<DWORD>(EVP_CIPHER_CTX_get_block_size(cipher->evp));
}

// Runs whole blocks through the cipher for their effect on the chaining value only.
bool RunBlocks(ForeignCipherContext *cipher, const BYTE *data, size_t length) {
    const DWORD n = BlockSize(cipher);
    BYTE out[1024];
    bool ok = true;
    while (length > 0 && ok) {
        const size_t chunk = std::min(length, sizeof(out));
        int written = 0;
        ok = EVP_EncryptUpdate(cipher->evp, out, &written, data, static_cast<int>(chunk)) == 1;
        if (ok && static_cast<DWORD>(written) >= n) std::memcpy(cipher->chain, out + written - n, n);
        data += chunk;
        length -= chunk;
    }
    zt::SecureWipe(out, sizeof(out));
    return ok;
}

// Encrypts the held block (already padded to a whole block) into out.
bool EncryptHeldBlock(ForeignCipherContext *cipher, BYTE *out, DWORD n) {
    int written = 0;
    const bool ok = EVP_EncryptUpdate(cipher->evp, out, &written, cipher->block, static_cast<int>(n)) == 1 &&
                    static_cast<DWORD>(written) == n;
    if (ok) std::memcpy(cipher->chain, out, n);
    zt::SecureWipe(cipher->block, sizeof(cipher->block));
    cipher->buffered = 0;
    return ok;
}

// Sends a full held block through the cipher so that a padding block can follow it.
bool FlushFullBlock(ForeignCipherContext *cipher, DWORD n) {
    if (cipher->buffered != n) return true;
    cipher->buffered = 0;
    return RunBlocks(cipher, cipher->block, n);
}

}  // namespace

extern "C" {

int EVP_HashUpdate(ForeignCipherContext *cipher, const BYTE *data, int64_t length) {
    if (length < 0) return 0;
    if (length == 0) return 1;
    const DWORD n = BlockSize(cipher);
    if (n == 0 || n > FOREIGN_MAX_BLOCK) return 0;
    auto rest = static_cast<uint64_t>(length);
    if (cipher->buffered + rest <= n) {
        std::memcpy(cipher->block + cipher->buffered, data, rest);
        cipher->buffered += static_cast<DWORD>(rest);
        return 1;
    }
    if (cipher->buffered > 0) {
        const DWORD take = n - cipher->buffered;
        std::memcpy(cipher->block + cipher->buffered, data, take);
        cipher->buffered = 0;
        if (!RunBlocks(cipher, cipher->block, n)) return 0;
        data += take;
        rest -= take;
    }
    uint64_t keep = rest & (n - 1);
    if (keep == 0) keep = n;
    if (!RunBlocks(cipher, data, rest - keep)) return 0;
    std::memcpy(cipher->block, data + (rest - keep), keep);
    cipher->buffered = static_cast<DWORD>(keep);
    return 1;
}

int EVP_CBC_MAC_HashFinal(ForeignCipherContext *cipher, BYTE *out, DWORD *outLength, DWORD padding, void *) {
    const DWORD n = BlockSize(cipher);
    if (outLength == nullptr || *outLength < n) return 0;
    switch (padding) {
    case FOREIGN_PAD_PKCS5: {
        if (!FlushFullBlock(cipher, n)) return 0;
        const DWORD pad = n - cipher->buffered;
        std::memset(cipher->block + cipher->buffered, static_cast<int>(pad), pad);
        break;
    }
    case FOREIGN_PAD_ZERO:
        std::memset(cipher->block + cipher->buffered, 0, n - cipher->buffered);
        break;
    default:
        return 0;
    }
    if (!EncryptHeldBlock(cipher, out, n)) return 0;
    *outLength = n;
    return 1;
}

int EVP_CmacHashFinal(ForeignCipherContext *cipher, const KeyMaterial *k1, const KeyMaterial *k2, BYTE *out,
                      DWORD *outLength) {
    const DWORD n = BlockSize(cipher);
    if (outLength == nullptr || *outLength < n) return 0;
    const bool full = cipher->buffered == n;
    const KeyMaterial *subkey = full ? k1 : k2;
    if (subkey == nullptr || !VerifyKeyMaterial(subkey) || subkey->keyShare->length < n ||
        subkey->maskShare->length < n)
        return 0;
    if (!full) {
        std::memset(cipher->block + cipher->buffered, 0, n - cipher->buffered);
        cipher->block[cipher->buffered] = 0x80;
    }
    // Share by share, so the subkey itself is never formed.
    for (DWORD i = 0; i < n; ++i) cipher->block[i] ^= subkey->keyShare->data[i];
    for (DWORD i = 0; i < n; ++i) cipher->block[i] ^= subkey->maskShare->data[i];
    if (!EncryptHeldBlock(cipher, out, n)) return 0;
    *outLength = n;
    return 1;
}

int EVP_ANSI_X9_19_HashFinal(_KV_CALL_CTX_ *ctx, DWORD algId, EvpKey *key, BYTE *out, void *) {
    constexpr DWORD n = 8;
    ForeignCipherContext *cipher = &key->cipher;
    if (BlockSize(cipher) != n) return 0;
    switch (key->padding) {
    case FOREIGN_PAD_ISO9797_2:
        if (!FlushFullBlock(cipher, n)) return 0;
        std::memset(cipher->block + cipher->buffered, 0, n - cipher->buffered);
        cipher->block[cipher->buffered] = 0x80;
        break;
    case FOREIGN_PAD_ZERO:
        std::memset(cipher->block + cipher->buffered, 0, n - cipher->buffered);
        break;
    default:
        return 0;
    }
    BYTE last[n], chain[n];
    std::memcpy(last, cipher->block, n);
    std::memcpy(chain, cipher->chain, n);
    // The last block goes through the full key, chained on from the single-DES blocks before it.
    const int ok =
        ForeignCipherInitKeyMaterial(ctx, cipher, Get_EVP_CIPHER(algId, FOREIGN_MODE_CBC, 0), key->key, chain, 1);
    if (ok) std::memcpy(cipher->block, last, n);
    zt::SecureWipe(last, n);
    if (!ok) return 0;
    return EncryptHeldBlock(cipher, out, n) ? 1 : 0;
}
}
