// Key meshing of GOST 28147-89 after every kilobyte of data.
#include "gost/meshing.h"

#include <cstring>

#include <capi/algorithms.h>
#include <winapi/errors.h>

#include "gost/keyprep.h"
#include "gost/masking.h"
#include "gost/modes.h"
#include "keymaterial_internal.h"

namespace {

// RFC 4357 section 2.3.2.
const BYTE kMeshingConstant[32] = {0x69, 0x00, 0x72, 0x22, 0x64, 0xC9, 0x04, 0x23, 0x8D, 0x3A, 0xDB,
                                   0x96, 0x46, 0xE9, 0x2A, 0xC4, 0x18, 0xFE, 0xAC, 0x94, 0x00, 0xED,
                                   0x07, 0x12, 0xC0, 0x86, 0xDC, 0xC2, 0xEF, 0x4C, 0xA9, 0x2B};

DWORD ProtectionLevel(_KV_CALL_CTX_ *ctx) { return ctx->provider != nullptr ? ctx->provider->protectionLevel : 0; }

}  // namespace

extern "C" {

DWORD ComputeKeyMeshingLength(const CContext *context) {
    if (!zt::alg::IsGR3412(context->algId)) return 1024;
    return context->segmentLength * static_cast<DWORD>(context->sectionBlocks);
}

DWORD ComputeLeftoverDataLengthOnKey(const CContext *context, DWORD *offsetOut, DWORD *lengthOut) {
    const DWORD section = ComputeKeyMeshingLength(context);
    const auto processed = static_cast<uint64_t>(context->processed);
    const DWORD offset = section == 0                     ? 0
                         : (section & (section - 1)) == 0 ? static_cast<DWORD>(processed & (section - 1))
                                                          : static_cast<DWORD>(processed % section);
    if (offsetOut != nullptr) *offsetOut = offset;
    if (lengthOut != nullptr) *lengthOut = section;
    return section - offset;
}

int CContextG28147Common1K(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *cipherTables,
                           DWORD modeCode) {
    DWORD offset = 0, section = 0;
    ComputeLeftoverDataLengthOnKey(context, &offset, &section);
    if (length == 0) return 1;
    if (section == 0) {
        rSetLastError(ctx, NTE_BAD_KEY_STATE);
        return 0;
    }
    DWORD done = 0;
    while (done < length) {
        const DWORD chunk = length - done < section - offset ? length - done : section - offset;
        if (!CContextG28147Common_NoDivers(ctx, data + done, chunk, context, cipherTables, modeCode)) return 0;
        done += chunk;
        if (offset + chunk == section) {
            if (!UniversalChangeSeanceKeyAndSynchr(ctx, context, cipherTables, modeCode)) return 0;
            offset = 0;
        } else {
            offset += chunk;
        }
    }
    return 1;
}

int UniversalChangeSeanceKeyAndSynchr(_KV_CALL_CTX_ *ctx, CContext *context, const void *cipherTables, DWORD modeCode) {
    const bool gr3412 = zt::alg::IsGR3412(context->algId);
    if (gr3412 && modeCode != GOST_MODE_CTR) {
        rSetLastError(ctx, NTE_BAD_ALGID);
        return 0;
    }
    if (!gr3412) {
        switch (modeCode) {
        case 3:
        case 107:
        case 134:
        case 139:
        case 4:
        case 104:
        case 105:
        case 32:
        case 100:
        case 101:
        case 102:
        case 103:
        case 106:
            break;
        default:
            rSetLastError(ctx, NTE_BAD_ALGID);
            return 0;
        }
    }
    if (!context->derivedKey)
        context->loadBlocks += (context->processed + context->segmentLength - 1) / context->segmentLength;
    context->derivedKey = 1;

    // The new key is produced already masked with the key's mask share; the old key stays in place
    // until the block transforms are done with it.
    KeyMaterial *key = context->key;
    const BYTE *mask = key->maskShare->data;
    BYTE fresh[32];
    int ok;
    if (gr3412) {
        for (int i = 0; i < 32; ++i) fresh[i] = static_cast<BYTE>(0x80 + i);
        ok = CContextG28147EncryptMaskECB(ctx, fresh, mask, 32, context, cipherTables, GOST_MASK_OUTPUT,
                                          context->algId == CALG_GR3412_2015_K, 0);
    } else {
        std::memcpy(fresh, kMeshingConstant, 32);
        auto decrypt = reinterpret_cast<GOST_DECRYPT_MASK_ECB_FN>(
            reinterpret_cast<void (*)()>(ctx->provider->gostFunctions.cipherModes.CContextG28147DecryptMaskECB_O));
        ok = decrypt != nullptr && decrypt(ctx, fresh, mask, 32, context, cipherTables, 0);
    }
    if (ok) std::memcpy(key->keyShare->data, fresh, 32);
    zt::SecureWipe(fresh, sizeof fresh);
    CheckKeyMaterial(key);
    context->processed -= 32;
    if (!ok) return 0;

    if (gr3412) return PrepareGR3412ExtendedKeyMaterial(ctx, context->generator, context, cipherTables, 1);

    BYTE *reg = nullptr;
    switch (modeCode) {
    case 3:
    case 107:
    case 134:
    case 139:
        reg = context->state;
        break;
    case 4:
    case 104:
    case 105:
        reg = context->gamma;
        break;
    default:
        break;
    }
    if (reg != nullptr) {
        auto encrypt = ctx->provider->gostFunctions.cipherModes.CContextG28147EncryptECB_O;
        if (encrypt == nullptr || !encrypt(ctx, reg, 8, context, cipherTables, 1)) return 0;
        context->processed -= 8;
    }
    if (ProtectionLevel(ctx) >= 4 && !RemaskKeyMaterial(ctx, context->generator, key)) {
        rSetLastError(ctx, NTE_FAIL);
        return 0;
    }
    return 1;
}

}  // extern "C"
