// The cipher context: creation, reset, duplication, verification and destruction, with its key slots.
#include "gost/ccontext.h"

#include <cstddef>
#include <cstring>

#include "gost/masking.h"
#include "gost/gr3413.h"
#include "gost/modes.h"
#include "gost/transforms.h"
#include "keymaterial_internal.h"
#include "wide_paths.h"

#include <winapi/errors.h>
#include <provider/pool_secret.h>

using namespace zt::gost;

namespace {

constexpr size_t kHeader = offsetof(CContext, extension);

DWORD ProviderExtensionSize(_KV_CALL_CTX_ *ctx) {
    (void)ctx;  // The provider appends no area to its contexts.
    return 0;
}

DWORD ProtectionLevel(_KV_CALL_CTX_ *ctx) { return ctx->provider != nullptr ? ctx->provider->protectionLevel : 0; }

KeyMaterial **KeySlots(CContext *c, int i) {
    KeyMaterial **slots[] = {&c->key,        &c->savedKey,        &c->roundKey,  &c->savedRoundKey,
                             &c->decryptKey, &c->savedDecryptKey, &c->secondKey, &c->savedSecondKey};
    return slots[i];
}
constexpr int kKeySlotCount = 8;

void DestroyKeys(_KV_CALL_CTX_ *ctx, CContext *c) {
    for (int i = 0; i < kKeySlotCount; ++i) {
        DestroyKeyMaterial(ctx, *KeySlots(c, i));
        *KeySlots(c, i) = nullptr;
    }
}

bool BlobIntact(const DataBlob *blob) {
    return blob != nullptr && VerifyMem32_DWORD(blob->data, blob->length >> 2, blob->checksum);
}

}  // namespace

extern "C" {

DWORD CContextBlockLength(DWORD algId) { return algId == CALG_GR3412_2015_K ? 16 : 8; }

CContext *CContextCreateContext(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD algId, KeyMaterial *keyMaterial,
                                DWORD flags) {
    const DWORD extension = ProviderExtensionSize(ctx);
    auto *c = static_cast<CContext *>(rAllocMemory(ctx, kHeader + extension, KV_POOL_DATA | KV_POOL_NO_ZERO));
    if (c == nullptr) return nullptr;
    std::memset(c, 0, kHeader);
    c->algId = algId;
    c->ivLength = algId == CALG_GR3412_2015_K ? 16 : 8;
    c->extensionSize = extension;
    if (generator != nullptr && !DrawRandom(ctx, generator, c->iv, c->ivLength, 0)) {
        rFreeMemory(ctx, c, KV_POOL_DATA);
        return nullptr;
    }
    if ((flags & CCONTEXT_NO_KEY) == 0) {
        const DWORD keyLength = algId == CALG_SYMMETRIC_512 ? 64 : 32;
        const DWORD maskType = algId == CALG_GR3412_2015_K ? KEY_MASK_ADD2 : KEY_MASK_ADD32;
        KeyMaterial *key = keyMaterial;
        if (key != nullptr) {
            if (key->keyShare == nullptr || key->keyShare->length != keyLength || key->maskType != maskType) {
                rFreeMemory(ctx, c, KV_POOL_DATA);
                return nullptr;
            }
        } else {
            key = CreateUserKeyMaterial(ctx, generator, nullptr, keyLength, KEY_OPTION_MASK, maskType, nullptr, 0);
        }
        KeyMaterial *saved = key != nullptr ? DuplicateKeyMaterial_(ctx, generator, key, 1) : nullptr;
        if (saved == nullptr) {
            if (key != keyMaterial) DestroyKeyMaterial(ctx, key);
            rFreeMemory(ctx, c, KV_POOL_DATA);
            return nullptr;
        }
        CheckKeyMaterial(saved);
        c->key = key;
        c->savedKey = saved;
    }
    c->segmentLength = CContextBlockLength(algId);
    c->sectionBlocks = algId == CALG_GR3412_2015_K ? 256 : algId == CALG_GR3412_2015_M ? 128 : 0;
    if (ProtectionLevel(ctx) >= 4) c->generator = generator;
    return c;
}

int CContextResetContext(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const GOST_KEY_CIPHER_STATE *keyState) {
    CContext *c = keyState->context;
    if (generator != nullptr) {
        BYTE fresh[CCONTEXT_IV_BYTES];
        if (!DrawRandom(ctx, generator, fresh, c->ivLength, 0)) return 0;
        std::memcpy(c->iv, fresh, c->ivLength);
    } else {
        std::memcpy(c->iv, c->state, c->ivLength);
    }
    zt::SecureWipe(c->state, sizeof c->state);
    zt::SecureWipe(c->gamma, sizeof c->gamma);
    if (!c->derivedKey) c->loadBlocks += (c->processed + c->segmentLength - 1) / c->segmentLength;
    c->finishedBytes += c->processed;
    c->processed = 0;
    c->derivedKey = 0;
    c->position = 0;
    if (keyState->keyMeshing == 0) return 1;
    int result = 1;
    if (c->roundKey != nullptr) result &= CopyKeyMaterial(ctx, generator, c->roundKey, c->savedRoundKey) & 1;
    if (c->decryptKey != nullptr) result &= CopyKeyMaterial(ctx, generator, c->decryptKey, c->savedDecryptKey) & 1;
    if (c->key != nullptr) result &= CopyKeyMaterial(ctx, generator, c->key, c->savedKey) & 1;
    return result;
}

CContext *CContextDuplicateContext(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const CContext *source) {
    const DWORD provided = ProviderExtensionSize(ctx);
    const DWORD extension = provided > source->extensionSize ? provided : source->extensionSize;
    auto *c = static_cast<CContext *>(rAllocMemory(ctx, kHeader + extension, KV_POOL_DATA | KV_POOL_NO_ZERO));
    if (c == nullptr) return nullptr;
    std::memcpy(c, source, kHeader + source->extensionSize);
    if (extension > source->extensionSize)
        std::memset(c->extension + source->extensionSize, 0, extension - source->extensionSize);
    c->position = 0;
    c->ownerData = nullptr;
    c->ownerWord = 0;
    c->extensionSize = extension;
    bool ok = true;
    for (int i = 0; i < kKeySlotCount; ++i) {
        KeyMaterial **slot = KeySlots(c, i);
        if (*slot == nullptr) continue;
        *slot = ok ? DuplicateKeyMaterial_(ctx, generator, *slot, 1) : nullptr;
        ok = ok && *slot != nullptr;
    }
    if (ok && generator != nullptr) ok = DrawRandom(ctx, generator, c->iv, c->ivLength, 0);
    if (!ok) {
        DestroyKeys(ctx, c);
        rFreeMemory(ctx, c, KV_POOL_DATA);
        return nullptr;
    }
    return c;
}

void CContextDestroyContext(_KV_CALL_CTX_ *ctx, CContext *context) {
    if (context == nullptr) return;
    DestroyKeys(ctx, context);
    DestroyKeyPair(ctx, context->keyPair);
    DestroyKeyPair(ctx, context->peerKeyPair);
    zt::provider::ReleasePoolSecret(ctx, context, kHeader, KV_POOL_DATA);
}

int CContextVerifyContext(const CContext *context, const void *cipherTables) {
    if (context->savedKey == nullptr) return 1;
    if (!VerifyKeyMaterial(context->savedKey) || cipherTables == nullptr) return 0;
    if (context->algId == CALG_GR3412_2015_K) {
        const auto *tables = static_cast<const KuznyechikTables *>(cipherTables);
        return BlobIntact(tables->encrypt) && BlobIntact(tables->decrypt) ? 1 : 0;
    }
    return BlobIntact(static_cast<const DataBlob *>(cipherTables)) ? 1 : 0;
}

int CContextG28147Common_NoDivers(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context,
                                  const void *cipherTables, DWORD modeCode) {
    const CipherModeTable &t = ctx->provider->gostFunctions.cipherModes;
    struct Route {
        DWORD code;
        GOST_CIPHER_MODE_FN routine;
        DWORD argument;
    };
    const Route routes[] = {
        {GOST_MODE_CNT, t.CContextG28147GammaCNT_O, 3},
        {GOST_MODE_CTR, t.CContextGR3412GammaCTR_O, 32},
        {GOST_MODE_MGM, t.CContextGR3412MGMCrypt_O, 33},
        {GOST_MODE_ECB_ENCRYPT, t.CContextG28147EncryptECB_O, 1},
        {GOST_MODE_ECB_DECRYPT, t.CContextG28147DecryptECB_O, 1},
        {GOST_MODE_CBC_ENCRYPT, t.CContextG28147EncryptCBC_O, 2},
        {GOST_MODE_CBC_DECRYPT, t.CContextG28147DecryptCBC_O, 3},
        {GOST_MODE_CFB_ENCRYPT, t.CContextG28147EncryptCFB_O, 4},
        {GOST_MODE_CFB_DECRYPT, t.CContextG28147DecryptCFB_O, 5},
        {GOST_MODE_IMIT, t.CContextG28147Imit_OLD, 6},
        {GOST_MODE_CNT_SESSION, t.CContextG28147GammaCNT_O, 7},
        {GOST_MODE_OFB, t.CContextGR3412GammaOFB_O, 8},
        {GOST_MODE_CBC_ENCRYPT_MESHED_IV, t.CContextG28147EncryptCBC_O, 134},
        {GOST_MODE_CBC_DECRYPT_MESHED_IV, t.CContextG28147DecryptCBC_O, 139},
    };
    for (const Route &route : routes) {
        if (route.code != modeCode) continue;
        // A routine that is not installed must not look like a success.
        if (route.routine == nullptr) {
            rSetLastError(ctx, NTE_BAD_ALGID);
            return 0;
        }
        return route.routine(ctx, data, length, context, cipherTables, route.argument) ? 1 : 0;
    }
    return 1;
}

void set_SLOW_CIPHER(GostFunctions *functions) {
    CipherModeTable &t = functions->cipherModes;
    // Slot 2 keeps its own signature; the meshing casts it back before calling it.
    t.CContextG28147DecryptMaskECB_O =
        reinterpret_cast<GOST_CIPHER_MODE_FN>(reinterpret_cast<void (*)()>(&CContextG28147DecryptMaskECB_O));
    t.CContextG28147EncryptECB_O = CContextG28147EncryptECB_O;
    t.CContextG28147DecryptECB_O = CContextG28147DecryptECB_O;
    t.CContextG28147EncryptCBC_O = CContextG28147EncryptCBC_O;
    t.CContextG28147DecryptCBC_O = CContextG28147DecryptCBC_O;
    t.CContextG28147GammaCNT_O = CContextG28147GammaCNT_O;
    t.CContextG28147EncryptCFB_O = CContextG28147EncryptCFB_O;
    t.CContextG28147DecryptCFB_O = CContextG28147DecryptCFB_O;
    t.CContextG28147Imit_OLD = CContextG28147Imit_OLD;
    t.CContextGR3412GammaOFB_O = CContextGR3412GammaOFB_O;
    t.CContextGR3412GammaCTR_O = CContextGR3412GammaCTR_O;
    t.CContextGR3413Imit_O = CContextGR3413Imit_O;
    t.CContextGR3412MGMAuth_O = CContextGR3412MGMAuth_O;
    t.CContextGR3412MGMCrypt_O = CContextGR3412MGMCrypt_O;
    functions->aesSelector = 0;
}

// The portable routines, with those whose bulk runs blocks side by side replaced by their forms on the
// processor's vector transforms where it has them.
void cpuident_cipher(GostFunctions *functions) {
    set_SLOW_CIPHER(functions);
    if (!zt::gost::ChosenPathsAvailable()) return;
    CipherModeTable &t = functions->cipherModes;
    t.CContextG28147EncryptECB_O = zt::gost::EncryptEcbChosen;
    t.CContextG28147DecryptECB_O = zt::gost::DecryptEcbChosen;
    t.CContextG28147DecryptCBC_O = zt::gost::DecryptCbcChosen;
    t.CContextG28147DecryptCFB_O = zt::gost::DecryptCfbChosen;
    t.CContextG28147GammaCNT_O = zt::gost::GammaCntChosen;
    t.CContextGR3412GammaCTR_O = zt::gost::GammaCtrChosen;
    t.CContextGR3412MGMCrypt_O = zt::gost::MgmCryptChosen;
    t.CContextGR3412MGMAuth_O = zt::gost::MgmAuthChosen;
}

}  // extern "C"
