// AES-GCM on a state of our own: OpenSSL's AES block cipher for the counter blocks and a GHASH written here.
// OpenSSL 3 keeps every field of its GCM context hidden, yet an opaque blob must carry the counter block, the
// keystream block, the GHASH accumulator, the lengths and the fill counts of a message in progress; this state
// holds exactly those, so a key can leave in the middle of a message and go on elsewhere.
// OpenSSL first: its names collide with the CryptoAPI header's.
#include <openssl/evp.h>

#include <openssl/crypto.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "gf_multiply.h"
#include "gost/foreign.h"

namespace {

constexpr size_t kBlock = FOREIGN_GCM_BLOCK;
// The cipher context's GCM IV: 96 bits, the only length the keys set.
constexpr DWORD kIvBytes = 12;
// At most 2^32 - 2 blocks of message under one IV.
constexpr uint64_t kMaxMessageBytes = (uint64_t{1} << 36) - 32;

uint64_t LoadBig(const BYTE *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

void StoreBig(BYTE *p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<BYTE>(v);
        v >>= 8;
    }
}

// GHASH over whole blocks, on the carry-less product where the processor has it (see gf_multiply.h): both
// forms take the same time whatever the hash key and the data.
void Absorb(BYTE x[kBlock], const BYTE h[kBlock], const BYTE *blocks, size_t count) {
    static const zt::gost::GhashBlocks ghash = zt::gost::ChosenGhashBlocks();
    ghash(x, h, blocks, count);
}

void Multiply(BYTE x[kBlock], const BYTE h[kBlock]) {
    const BYTE zero[kBlock] = {};
    Absorb(x, h, zero, 1);
}

void Xor(BYTE *to, const BYTE *from, size_t length) {
    size_t i = 0;
    for (; length - i >= 8; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, to + i, 8);
        std::memcpy(&b, from + i, 8);
        a ^= b;
        std::memcpy(to + i, &a, 8);
    }
    for (; i < length; ++i) to[i] ^= from[i];
}

bool EncryptBlock(ForeignGcm *g, const BYTE in[kBlock], BYTE out[kBlock]) {
    int written = 0;
    return EVP_EncryptUpdate(g->aes, out, &written, in, static_cast<int>(kBlock)) == 1 &&
           written == static_cast<int>(kBlock);
}

// The 32-bit counter in the last four octets of the counter block, big-endian, wrapping.
void Increment(BYTE y[kBlock]) {
    for (size_t i = kBlock; i-- > kBlock - 4;)
        if (++y[i] != 0) break;
}

const EVP_CIPHER *Ecb(DWORD keyLength) {
    switch (keyLength) {
    case 16:
        return EVP_aes_128_ecb();
    case 24:
        return EVP_aes_192_ecb();
    case 32:
        return EVP_aes_256_ecb();
    default:
        return nullptr;
    }
}

void Release(ForeignGcm *g) {
    EVP_CIPHER_CTX_free(g->aes);  // clears the key schedule
    // The hash key and the keystream blocks go wiped: the guard, made after the owner, ends first.
    const std::unique_ptr<ForeignGcm> record(g);
    const zt::WipeOnExit wipe(*g);
}

}  // namespace

extern "C" {

ForeignGcm *ForeignGcmStart(_KV_CALL_CTX_ *ctx, const KeyMaterial *key, const BYTE *iv, DWORD ivLength) {
    if (key == nullptr || key->maskType != KEY_MASK_ADD2 || !VerifyKeyMaterial(key)) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return nullptr;
    }
    const DWORD keyLength = key->keyShare->length;
    const EVP_CIPHER *type = Ecb(keyLength);
    if (type == nullptr || iv == nullptr || ivLength != kIvBytes) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return nullptr;
    }
    auto *g = new (std::nothrow) ForeignGcm{};
    if (g == nullptr || (g->aes = EVP_CIPHER_CTX_new()) == nullptr) {
        if (g != nullptr) Release(g);
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    BYTE joined[FOREIGN_MAX_KEY];
    for (DWORD i = 0; i < keyLength; ++i) joined[i] = key->keyShare->data[i] ^ key->maskShare->data[i];
    bool ok = EVP_EncryptInit_ex(g->aes, type, nullptr, joined, nullptr) == 1;
    zt::SecureWipe(joined, sizeof joined);
    if (ok) {
        EVP_CIPHER_CTX_set_padding(g->aes, 0);
        const BYTE zero[kBlock] = {};
        ok = EncryptBlock(g, zero, g->h);
    }
    // The first counter block: the 96-bit IV followed by the counter 1.
    if (ok) {
        std::memcpy(g->yi, iv, kIvBytes);
        g->yi[kBlock - 1] = 1;
    }
    ok = ok && EncryptBlock(g, g->yi, g->ek0);
    if (!ok) {
        Release(g);
        rSetLastError(ctx, NTE_FAIL);
        return nullptr;
    }
    return g;
}

int ForeignGcmCrypt(ForeignGcm *g, int encrypt, BYTE *data, size_t length) {
    if (g == nullptr || g->finished || (length != 0 && data == nullptr) || length > kMaxMessageBytes - g->messageBytes)
        return 0;
    if (length != 0 && g->ares != 0) {
        // The last additional-data block ends here, zero-padded.
        Multiply(g->xi, g->h);
        g->ares = 0;
    }
    size_t i = 0;
    // Whole blocks from a block boundary, a batch at a time: the counter blocks go through the AES in one
    // call and the GHASH runs over the ciphertext of the batch. The last keystream block stays in eki as
    // the octet loop would leave it, since a saved state carries it.
    if (g->mres == 0 && length >= kBlock) {
        constexpr size_t kBatch = 32;
        BYTE stream[kBatch * kBlock];
        while (length - i >= kBlock) {
            const size_t blocks = std::min(kBatch, (length - i) / kBlock), bytes = blocks * kBlock;
            // The 32-bit counter of the last four octets, big-endian and wrapping, block after block.
            uint32_t counter;
            std::memcpy(&counter, g->yi + kBlock - 4, 4);
            counter = __builtin_bswap32(counter);
            for (size_t b = 0; b < blocks; ++b) {
                const uint32_t next = __builtin_bswap32(++counter);
                std::memcpy(stream + b * kBlock, g->yi, kBlock - 4);
                std::memcpy(stream + b * kBlock + kBlock - 4, &next, 4);
            }
            std::memcpy(g->yi + kBlock - 4, stream + bytes - 4, 4);
            int written = 0;
            if (EVP_EncryptUpdate(g->aes, stream, &written, stream, static_cast<int>(bytes)) != 1 ||
                written != static_cast<int>(bytes)) {
                zt::SecureWipe(stream, sizeof stream);
                return 0;
            }
            if (!encrypt) Absorb(g->xi, g->h, data + i, blocks);
            Xor(data + i, stream, bytes);
            if (encrypt) Absorb(g->xi, g->h, data + i, blocks);
            std::memcpy(g->eki, stream + bytes - kBlock, kBlock);
            i += bytes;
        }
        zt::SecureWipe(stream, sizeof stream);
    }
    for (; i < length; ++i) {
        if (g->mres == 0) {
            Increment(g->yi);
            if (!EncryptBlock(g, g->yi, g->eki)) return 0;
        }
        const BYTE in = data[i];
        data[i] = static_cast<BYTE>(in ^ g->eki[g->mres]);
        g->xi[g->mres] ^= encrypt ? data[i] : in;
        if (++g->mres == kBlock) {
            Multiply(g->xi, g->h);
            g->mres = 0;
        }
    }
    g->messageBytes += length;
    return 1;
}

int ForeignGcmFinish(ForeignGcm *g) {
    if (g == nullptr || g->finished) return 0;
    if (g->mres != 0 || g->ares != 0) Multiply(g->xi, g->h);
    BYTE lengths[kBlock];
    StoreBig(lengths, g->aadBytes * 8);
    StoreBig(lengths + 8, g->messageBytes * 8);
    Xor(g->xi, lengths, kBlock);
    Multiply(g->xi, g->h);
    for (size_t i = 0; i < kBlock; ++i) g->tag[i] = g->xi[i] ^ g->ek0[i];
    g->finished = 1;
    return 1;
}

int ForeignGcmTagMatches(const ForeignGcm *g, const BYTE tag[FOREIGN_GCM_BLOCK]) {
    return g != nullptr && g->finished && tag != nullptr && CRYPTO_memcmp(g->tag, tag, kBlock) == 0;
}

void ForeignGcmSave(const ForeignGcm *g, ForeignGcmFields *out) {
    std::memcpy(out->yi, g->yi, kBlock);
    std::memcpy(out->eki, g->eki, kBlock);
    std::memcpy(out->xi, g->xi, kBlock);
    StoreBig(out->len, g->aadBytes * 8);
    StoreBig(out->len + 8, g->messageBytes * 8);
    out->mres = g->mres;
    out->ares = g->ares;
}

// The fields must describe a state this code can reach: whole octets, fill counts that agree with the lengths,
// and additional data closed once message data has begun.
int ForeignGcmRestore(ForeignGcm *g, const ForeignGcmFields *in) {
    if (g == nullptr || in == nullptr) return 0;
    const uint64_t aadBits = LoadBig(in->len), messageBits = LoadBig(in->len + 8);
    if (aadBits % 8 != 0 || messageBits % 8 != 0 || messageBits / 8 > kMaxMessageBytes || in->mres >= kBlock ||
        in->ares >= kBlock || in->mres != messageBits / 8 % kBlock ||
        in->ares != (messageBits == 0 ? aadBits / 8 % kBlock : 0))
        return 0;
    std::memcpy(g->yi, in->yi, kBlock);
    std::memcpy(g->eki, in->eki, kBlock);
    std::memcpy(g->xi, in->xi, kBlock);
    g->aadBytes = aadBits / 8;
    g->messageBytes = messageBits / 8;
    g->mres = in->mres;
    g->ares = in->ares;
    g->finished = 0;
    zt::SecureWipe(g->tag, sizeof g->tag);
    return 1;
}

ForeignGcm *ForeignGcmDuplicate(const ForeignGcm *g) {
    if (g == nullptr) return nullptr;
    auto *copy = new (std::nothrow) ForeignGcm(*g);
    if (copy == nullptr) return nullptr;
    copy->aes = EVP_CIPHER_CTX_new();
    if (copy->aes == nullptr || EVP_CIPHER_CTX_copy(copy->aes, g->aes) != 1) {
        Release(copy);
        return nullptr;
    }
    return copy;
}

void ForeignGcmFree(ForeignGcm *g) {
    if (g != nullptr) Release(g);
}

}  // extern "C"
