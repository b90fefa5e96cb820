// Key preparation: Magma round keys, GOST R 34.12 extended and CMAC-derived keys, GOST 28147-89 key diversification and
// S-box expansion.
#include "gost/keyprep.h"

#include <cstring>
#include <initializer_list>

#include <provider/pool_secret.h>
#include <winapi/errors.h>

#include "gost/masking.h"
#include "gost/transforms.h"
#include "keymaterial_internal.h"

using namespace zt::gost;

namespace {

inline DWORD RoundFunction(const DWORD *t, DWORD x) {
    return t[x & 0xFF] ^ t[256 + ((x >> 8) & 0xFF)] ^ t[512 + ((x >> 16) & 0xFF)] ^ t[768 + (x >> 24)];
}

int PrepareMagmaRoundKeys(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CContext *context) {
    const KeyMaterial *key = context->key;
    if (key == nullptr || key->maskShare == nullptr || key->keyShare->length != 32 || !VerifyKeyMaterial(key)) return 0;
    zt::SecretBytes shareBytes = zt::provider::PoolSecret(ctx, 32, KV_POOL_KEY_SHARE);
    zt::SecretBytes maskBytes = zt::provider::PoolSecret(ctx, 32, KV_POOL_MASK_SHARE);
    auto *share = reinterpret_cast<DWORD *>(shareBytes.data());
    auto *mask = reinterpret_cast<DWORD *>(maskBytes.data());
    int result = 0;
    if (share != nullptr && mask != nullptr) {
        KeyMaterial *slot = context->roundKey;
        bool ok = slot != nullptr ? (std::memcpy(mask, slot->maskShare->data, 32), true)
                                  : DrawRandom(ctx, generator, reinterpret_cast<BYTE *>(mask), 32, 0);
        if (ok) {
            const DWORD *k = reinterpret_cast<const DWORD *>(key->keyShare->data);
            const DWORD *m = reinterpret_cast<const DWORD *>(key->maskShare->data);
            for (DWORD i = 0; i < key->maskShare->length / 4; ++i) share[i] = __builtin_bswap32(k[i] - m[i]) + mask[i];
            if (slot == nullptr) {
                slot = static_cast<KeyMaterial *>(rAllocMemory(ctx, sizeof(KeyMaterial), KV_POOL_DATA));
                if (slot != nullptr) {
                    slot->maskType = KEY_MASK_ADD32;
                    context->roundKey = slot;
                    slot->maskShare = CreateDataBlob(ctx, mask, 32, KV_POOL_MASK_SHARE, 1, DATA_BLOB_CHECKSUM);
                    slot->keyShare = slot->maskShare != nullptr
                                         ? CreateDataBlob(ctx, share, 32, KV_POOL_KEY_SHARE, 1, DATA_BLOB_CHECKSUM)
                                         : nullptr;
                    result = slot->keyShare != nullptr;
                    // Magma round keys are ordinary key material: its users verify them as such.
                    if (result) CheckKeyMaterial(slot);
                }
            } else {
                std::memcpy(slot->keyShare->data, share, 32);
                std::memcpy(slot->maskShare->data, mask, 32);
                CheckKeyMaterial(slot);
                result = 1;
            }
        }
    }
    return result;
}

bool RefreshSaved(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const KeyMaterial *live, KeyMaterial **saved) {
    if (live == nullptr) return true;
    DestroyKeyMaterial(ctx, *saved);
    *saved = DuplicateUserKeyMaterial(ctx, generator, live, nullptr, live->maskType);
    return *saved != nullptr;
}

// The gamma of one CFB step of the diversification, from the register (n1, n2).
void DiversifyGamma(DWORD variant, const DWORD *k, const DWORD *m, const DWORD *t, DWORD n1, DWORD n2, DWORD *g0,
                    DWORD *g1) {
    if (variant == CALG_DIVERS_G28147) {
        DWORD a = n1, b = n2;
        for (int round = 0; round < 8; round += 2) {
            b ^= RoundFunction(t, a + k[round] - m[round]);
            a ^= RoundFunction(t, b + k[round + 1] - m[round + 1]);
        }
        *g0 = b;
        *g1 = a;
        return;
    }
    ElemEncryptFC(k, m, t, &n1, &n2);
    *g0 = n2;
    *g1 = n1;
}

void ShiftLeft(BYTE *out, const BYTE *in, DWORD length, BYTE rb) {
    const bool top = (in[0] & 0x80) != 0;
    for (DWORD i = 0; i < length; ++i) out[i] = static_cast<BYTE>((in[i] << 1) | (i + 1 < length ? in[i + 1] >> 7 : 0));
    if (top) out[length - 1] ^= rb;
}

}  // namespace

extern "C" {

int PrepareGR3412ExtendedKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CContext *context,
                                     const void *cipherTables, DWORD which) {
    switch (context->algId) {
    case CALG_GR3412_2015_M:
        return PrepareMagmaRoundKeys(ctx, generator, context);
    case CALG_GR3412_2015_K:
        return PrepareKuznyechikKeyMaterial(ctx, generator, context,
                                            static_cast<const KuznyechikTables *>(cipherTables), which);
    default:
        return 0;
    }
}

int PrepareGR3412AllExtendedKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CContext *context,
                                        const void *cipherTables, DWORD which) {
    if (!PrepareGR3412ExtendedKeyMaterial(ctx, generator, context, cipherTables, which)) return 0;
    bool ok = RefreshSaved(ctx, generator, context->roundKey, &context->savedRoundKey);
    ok = RefreshSaved(ctx, generator, context->decryptKey, &context->savedDecryptKey) && ok;
    return ok ? 1 : 0;
}

void CLowProcessingKey(CContext *context, DWORD variant, const void *cipherTables, const BYTE *ukm) {
    KeyMaterial *key = context->key;
    auto *k = reinterpret_cast<DWORD *>(key->keyShare->data);
    const auto *m = reinterpret_cast<const DWORD *>(key->maskShare->data);
    const auto *t = reinterpret_cast<const DWORD *>(static_cast<const DataBlob *>(cipherTables)->data);
    for (int i = 0; i < 8; ++i) {
        const DWORD u = ukm[i];
        DWORD n1, n2;
        if (variant == CALG_DIVERS_G28147) {
            n1 = u << 24;
            n2 = ~(u << 24);
        } else {
            n1 = n2 = 0;
            for (int j = 0; j < 8; ++j) {
                if ((u >> j) & 1)
                    n1 += k[j] - m[j];
                else
                    n2 += k[j] - m[j];
            }
        }
        // The CFB pass reads the key as it stood at the start of this UKM byte.
        DWORD start[8];
        std::memcpy(start, k, sizeof start);
        for (int block = 0; block < 4; ++block) {
            DWORD g0, g1;
            DiversifyGamma(variant, start, m, t, n1, n2, &g0, &g1);
            n1 = (start[2 * block] - m[2 * block]) ^ g0;
            n2 = (start[2 * block + 1] - m[2 * block + 1]) ^ g1;
            k[2 * block] = n1 + m[2 * block];
            k[2 * block + 1] = n2 + m[2 * block + 1];
        }
        zt::SecureWipe(start, sizeof start);
    }
    if (!context->derivedKey) {
        context->derivedKey = 1;
        context->loadBytes += 32;
        context->loadBlocks += (context->segmentLength + 31) / context->segmentLength;
    }
}

int ExtendSBox64bTo4KbAnd128b(const BYTE *packed, DWORD *tables, BYTE *rows) {
    if (packed == nullptr || tables == nullptr) return 0;
    BYTE s[8][16];
    for (int x = 0; x < 16; ++x) {
        for (int k = 0; k < 4; ++k) {
            const BYTE b = packed[4 * x + k];
            s[2 * k][x] = b >> 4;
            s[2 * k + 1][x] = b & 15;
        }
    }
    for (int k = 0; k < 4; ++k) {
        for (int h = 0; h < 16; ++h) {
            for (int l = 0; l < 16; ++l) {
                const DWORD v = static_cast<DWORD>(s[2 * k + 1][h] << 4 | s[2 * k][l]) << (8 * k);
                tables[256 * k + 16 * h + l] = (v << 11) | (v >> 21);
            }
        }
    }
    if (rows != nullptr) std::memcpy(rows, s, sizeof s);
    return 1;
}

int PrepareCmacDerivedKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const BYTE *encryptedZeroBlock,
                                  DWORD length, KeyMaterial **k1Out, KeyMaterial **k2Out) {
    if (k1Out == nullptr || k2Out == nullptr) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return 0;
    }
    *k1Out = *k2Out = nullptr;
    if (length != 8 && length != 16) {
        rSetLastError(ctx, NTE_BAD_LEN);
        return 0;
    }
    const BYTE rb = length == 8 ? 0x1B : 0x87;
    zt::SecretBytes subkeys = zt::provider::PoolSecret(ctx, 2 * length, KV_POOL_DATA);
    BYTE *buffer = subkeys.data();
    if (buffer == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return 0;
    }
    ShiftLeft(buffer, encryptedZeroBlock, length, rb);
    ShiftLeft(buffer + length, buffer, length, rb);
    KeyMaterial *k1 = CreateUserKeyMaterial(ctx, generator, buffer, length, KEY_OPTION_MASK, KEY_MASK_ADD2, nullptr, 0);
    KeyMaterial *k2 =
        CreateUserKeyMaterial(ctx, generator, buffer + length, length, KEY_OPTION_MASK, KEY_MASK_ADD2, nullptr, 0);
    subkeys.reset();
    if (k1 == nullptr || k2 == nullptr) {
        DestroyKeyMaterial(ctx, k1);
        DestroyKeyMaterial(ctx, k2);
        rSetLastError(ctx, NTE_NO_MEMORY);
        return 0;
    }
    *k1Out = k1;
    *k2Out = k2;
    return 1;
}

}  // extern "C"
