// Key material across the boundary of a key-encryption key: the ECB encryption and the MAC of a key made
// from its key share and mask share, and the reverse with the MAC checked in a time that does not depend
// on the data. The joined key never exists in memory.
#include "provider/key_material_io.h"

#include <cstring>

#include <gost/gr3413.h>
#include <gost/keymaterial.h>
#include <gost/modes.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/compare.h"
#include "provider/kvtrace.h"
#include "provider/pool_secret.h"
#include "provider/session_key.h"

namespace {

constexpr DWORD kMacBytes = 4;
constexpr DWORD kRunningVectorBytes = 8;
constexpr DWORD kModeDecrypt = 0x1;

const void *CipherTablesOf(CRYPT_KEY_OBJECT *kek) {
    CRYPT_SESSION_KEY *part = GostSessionPart(kek);
    return part != nullptr && part->params != nullptr ? part->params->tables : nullptr;
}

// Each MAC starts from the context's initial vector.
void RestartRunningVector(CContext *context) { std::memcpy(context->gamma, context->iv, kRunningVectorBytes); }

}  // namespace

extern "C" {

BOOL ExportKeyMaterial(_KV_CALL_CTX_ *ctx, const KeyMaterial *material, DWORD L, BYTE *out, CRYPT_KEY_OBJECT *kek,
                       CContext *context, DWORD mode) {
    const void *tables = CipherTablesOf(kek);
    if (material == nullptr || material->maskType != KEY_MASK_ADD32 || material->keyShare == nullptr ||
        material->maskShare == nullptr || material->keyShare->length < L || material->maskShare->length < L ||
        tables == nullptr || context == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return FALSE;
    }
    std::memcpy(out, material->keyShare->data, L);
    RestartRunningVector(context);
    const BOOL mac = CContextG28147ImitMaskSinglePass(ctx, out + L, material->keyShare->data, material->maskShare->data,
                                                      L, context, tables, 1);
    BOOL encrypted = TRUE;
    if (mode == 1)
        encrypted = CContextG28147EncryptMaskECB(ctx, out, material->maskShare->data, L, context, tables,
                                                 GOST_MASK_INPUT, 0, 1);
    return mac && encrypted;
}

KeyMaterial *ImportKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD L, CRYPT_KEY_OBJECT *kek,
                               CContext *context, const BYTE *wrapped, DWORD mode, DWORD kind) {
    const void *tables = CipherTablesOf(kek);
    if (tables == nullptr || context == nullptr || wrapped == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return nullptr;
    }
    KeyMaterial *material = CreateUserKeyMaterial(ctx, generator, wrapped, L, kind, KEY_MASK_ADD32, nullptr, 0);
    if (material == nullptr || material->maskShare == nullptr) {
        DestroyKeyMaterial(ctx, material);
        rSetLastError(ctx, NTE_BAD_DATA);
        return nullptr;
    }
    bool ok = true;
    if ((mode & kModeDecrypt) != 0) {
        // The decryption takes the wrapped bytes as they are and leaves the result masked by the mask share:
        // the key share is first brought to the wrapped bytes themselves.
        BYTE *K = material->keyShare->data;
        const BYTE *M = material->maskShare->data;
        for (DWORD i = 0; i + 4 <= L; i += 4) {
            DWORD k, m;
            std::memcpy(&k, K + i, 4);
            std::memcpy(&m, M + i, 4);
            k -= m;
            std::memcpy(K + i, &k, 4);
        }
        ok = CContextG28147DecryptMaskECB_O(ctx, K, M, L, context, tables, 1) != FALSE;
        CheckKeyMaterial(material);
    }
    RestartRunningVector(context);
    const DWORD check = mode >> 16;
    if (ok && check != 0 && check != CALG_G28147_NO_MAC_CHECK) {
        // A mode word of no known meaning refuses without a code of its own.
        DestroyKeyMaterial(ctx, material);
        return nullptr;
    }
    if (ok && check == 0) {
        BYTE mac[kMacBytes] = {};
        ok = CContextG28147ImitMaskSinglePass(ctx, mac, material->keyShare->data, material->maskShare->data, L, context,
                                              tables, 1) != FALSE;
        if (ok && CmpMemory(mac, wrapped + L, kMacBytes) != CMP_MEMORY_EQUAL) {
            KVC_TRACE_ERROR(ctx, "IMIT mismatch");
            DestroyKeyMaterial(ctx, material);
            rSetLastError(ctx, NTE_BAD_DATA);
            return nullptr;
        }
    }
    if (!ok) {
        DestroyKeyMaterial(ctx, material);
        rSetLastError(ctx, NTE_BAD_DATA);
        return nullptr;
    }
    CheckKeyMaterial(material);
    return material;
}

KeyMaterial *ImportUserKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD L, CRYPT_KEY_OBJECT *kek,
                                   const BYTE *blob, const KV_OID *curveOid, DWORD kind) {
    CRYPT_SESSION_KEY *part = GostSessionPart(kek);
    const void *tables = CipherTablesOf(kek);
    if (part == nullptr || part->context == nullptr || tables == nullptr || blob == nullptr || L == 0 || L % 8 != 0) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return nullptr;
    }
    CContext *context = part->context;
    KeyMaterial *material = CreateUserKeyMaterial(ctx, generator, nullptr, L, kind, KEY_MASK_MULGFQ, curveOid, 0);
    if (material == nullptr || material->maskShare == nullptr || material->keyShare->length < L ||
        material->maskShare->length < L) {
        DestroyKeyMaterial(ctx, material);
        rSetLastError(ctx, NTE_BAD_DATA);
        return nullptr;
    }
    BYTE *K = material->keyShare->data;
    BYTE *M = material->maskShare->data;
    std::memcpy(K, blob, L);
    std::memcpy(M, blob + L, L);
    // Both halves decrypted in place; the MAC runs over the key share and then the mask share, from the
    // context's initial vector, through one buffer that is wiped at once.
    bool ok = CContextG28147DecryptECB_O(ctx, K, L, context, tables, 0) != FALSE &&
              CContextG28147DecryptECB_O(ctx, M, L, context, tables, 0) != FALSE;
    BYTE mac[kMacBytes] = {};
    if (ok) {
        RestartRunningVector(context);
        zt::SecretBytes held = zt::provider::PoolSecret(ctx, 4ull * L, KV_POOL_KEY_SHARE);
        BYTE *both = held.data();
        ok = static_cast<bool>(held);
        if (ok) {
            std::memcpy(both, K, L);
            std::memcpy(both + L, M, L);
            std::memset(both + 2 * L, 0, 2 * L);
            ok = CContextG28147ImitMaskSinglePass(ctx, mac, both, both + 2 * L, 2 * L, context, tables, 1) != FALSE;
        }
    }
    if (!ok) {
        KVC_TRACE_ERROR(ctx, "ImportUserKeyMaterial: error calc.IMIT!!!");
        DestroyKeyMaterial(ctx, material);
        rSetLastError(ctx, NTE_FAIL);
        return nullptr;
    }
    if (CmpMemory(mac, blob + 2 * L, kMacBytes) != CMP_MEMORY_EQUAL) {
        KVC_TRACE_ERROR(ctx, "ImportUserKeyMaterial: IMIT mismatch!!!");
        DestroyKeyMaterial(ctx, material);
        rSetLastError(ctx, NTE_BAD_DATA);
        return nullptr;
    }
    CheckKeyMaterial(material);
    return material;
}

}  // extern "C"
