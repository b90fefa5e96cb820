// The self-tests of key diversification through the provider's own container, key and blob functions.
#include <cstring>

#include <gost/masking.h>
#include <secmem/secmem.h>
#include <winapi/crypt.h>

#include "provider/block_encrypt.h"
#include "provider/compare.h"
#include "provider/container.h"
#include "provider/csp.h"
#include "provider/handles.h"
#include "provider/key_blobs.h"
#include "provider/kvtrace.h"
#include "provider/params.h"
#include "provider/session_key.h"
#include "random/selftests.h"

namespace {

constexpr DWORD kTempContainerFlags = 0xF0000000u;
constexpr DWORD kTestKeyFlags = 0xFBu;
constexpr DWORD kKeystreamBytes = 1000;
constexpr DWORD kCounterMode = 3;
constexpr ALG_ID kGost28147 = 0x661E;
constexpr DWORD kDiversCounter = 0x6628;
constexpr DWORD kDiversMagic = 0x31564944;  // "DIV1"
constexpr DWORD kDiversData[] = {2, 9, 16, 23, 30};

// The GOST R 34.11-94 test set, whose S-box the test keys use.
const struct {
    DWORD count;
    DWORD arcs[7];
} kHashTestSet = {7, {1, 2, 643, 2, 2, 30, 0}};

void PutWord(BYTE *p, DWORD v) { std::memcpy(p, &v, 4); }

bool Step(_KV_CALL_CTX_ *ctx, bool ok, int n) {
    if (!ok) KVC_TRACE_ERROR(ctx, "hCSP=%p INTERNAL ERROR %d\n", static_cast<void *>(ctx->provider), n);
    return ok;
}

// The joined value of a key's material; false when the key has none.
bool JoinedKey(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, BYTE out[32]) {
    const KeyMaterial *material = SessionKeyMaterial(key);
    if (material == nullptr || material->keyShare == nullptr || material->keyShare->length != 32) return false;
    return DemaskKeyMaterial(ctx, nullptr, material, out) != 0;
}

}  // namespace

extern "C" {

// Counter-mode keys (0x6628): the imported key of data d is the base key's keystream from a zero IV, its first
// eight bytes at offset 32 d + 16.
BOOL TestDiversKey(_KV_CALL_CTX_ *ctx) {
    BYTE *stream = static_cast<BYTE *>(rAllocMemory(ctx, kKeystreamBytes, KV_POOL_DATA));
    if (!Step(ctx, stream != nullptr, 0)) return FALSE;
    bool ok = false;
    _CRYPT_CONTAINER_ *container = CreateContainer(ctx, nullptr, kTempContainerFlags, nullptr);
    CRYPT_KEY_OBJECT *key = nullptr;
    do {
        if (!Step(ctx, container != nullptr, 1)) break;
        CRYPT_PARAMS *params = connect_container_lpcrypt_params(ctx, CRYPT_PARAMS_KIND_HASH,
                                                                reinterpret_cast<const KV_OID *>(&kHashTestSet));
        key = params == nullptr ? nullptr
                                : CreateSessionKey(ctx, container, kGost28147, const_cast<BYTE *>(SelfTestDiversKey),
                                                   SESSION_SOURCE_BYTES, params, kTestKeyFlags, CRYPT_EXPORTABLE);
        if (!Step(ctx, key != nullptr, 2)) break;
        AddCryptObjToContainer(ctx, container, key->header.algId, CRYPT_OBJECT_KIND_KEY, &key->header);
        const BYTE zeroIv[8] = {};
        const DWORD mode = kCounterMode, meshing = 0;
        if (!Step(ctx, SetKeyParam(ctx, container, key, KP_IV, zeroIv, 0) != FALSE, 3)) break;
        if (!Step(ctx, SetKeyParam(ctx, container, key, KP_MODE, reinterpret_cast<const BYTE *>(&mode), 0) != FALSE, 4))
            break;
        if (!Step(
                ctx,
                SetKeyParam(ctx, container, key, KP_KEY_MESHING, reinterpret_cast<const BYTE *>(&meshing), 0) != FALSE,
                5))
            break;
        std::memset(stream, 0, kKeystreamBytes);
        DWORD length = kKeystreamBytes;
        if (!Step(ctx,
                  EncryptBlockData(ctx, container, key, nullptr, TRUE, 0, stream, &length, kKeystreamBytes) != FALSE,
                  6))
            break;
        ok = true;
        for (DWORD d : kDiversData) {
            BYTE blob[24] = {0x70, 0x20, 0, 0};
            PutWord(blob + 4, kGost28147);
            PutWord(blob + 8, kDiversCounter);
            PutWord(blob + 12, kDiversMagic);
            PutWord(blob + 16, 4);
            PutWord(blob + 20, d);
            CRYPT_KEY_OBJECT *made = ImportKey(ctx, container, blob, sizeof blob, key, 0);
            if (!Step(ctx, made != nullptr, 8)) {
                ok = false;
                break;
            }
            BYTE joined[32];
            const bool equal =
                JoinedKey(ctx, made, joined) && CmpMemory(joined, stream + 32 * d + 16, 8) == CMP_MEMORY_EQUAL;
            zt::SecureWipe(joined, sizeof joined);
            DestroyCryptObject(ctx, container, &made->header);
            if (!Step(ctx, equal, 7)) {
                ok = false;
                break;
            }
        }
    } while (false);
    if (container != nullptr) DestroyContainer(ctx, container);
    zt::SecureWipe(stream, kKeystreamBytes);
    rFreeMemory(ctx, stream, KV_POOL_DATA);
    return ok ? TRUE : FALSE;
}

}  // extern "C"
