// The self-tests of key diversification through the provider's own container, key and blob functions.
#include <cstring>

#include <gost/ccontext.h>
#include <gost/keyprep.h>
#include <gost/masking.h>
#include <secmem/secmem.h>
#include <winapi/crypt.h>

#include "provider/block_encrypt.h"
#include "provider/compare.h"
#include "provider/container.h"
#include "provider/csp.h"
#include "provider/handles.h"
#include "provider/hash.h"
#include "provider/key_objects.h"
#include "provider/key_blobs.h"
#include "provider/kvtrace.h"
#include "provider/params.h"
#include "provider/pool_secret.h"
#include "provider/session_key.h"
#include "provider/words.h"
#include "random/selftests.h"

namespace {

using zt::provider::PutWord;

constexpr DWORD kTempContainerFlags = 0xF0000000u;
constexpr DWORD kTestKeyFlags = 0xFBu;
constexpr DWORD kKeystreamBytes = 1000;
constexpr DWORD kCounterMode = 3;
constexpr DWORD kKpDiversify = 0x800000E0;
constexpr DWORD kHpDiversifyKey = 17;
constexpr DWORD kDiversMagic = 0x31564944;  // "DIV1"
constexpr DWORD kDiversData[] = {2, 9, 16, 23, 30};

// The GOST R 34.11-94 test set, whose S-box the test keys use.
const struct {
    DWORD count;
    DWORD arcs[7];
} kHashTestSet = {7, {1, 2, 643, 2, 2, 30, 0}};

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

// A diversification blob over a GOST 28147-89 key: header, algorithm, "DIV1", data length, data.
void WriteBlob(BYTE *blob, DWORD divers, const BYTE *data, DWORD length) {
    const BYTE header[4] = {0x70, 0x20, 0, 0};
    std::memcpy(blob, header, 4);
    PutWord(blob + 4, CALG_G28147);
    PutWord(blob + 8, divers);
    PutWord(blob + 12, kDiversMagic);
    PutWord(blob + 16, length);
    std::memcpy(blob + 20, data, length);
}

// The 0x6626 blob of data d: d as a 32-bit number, then four zero bytes.
void Write6626Blob(BYTE blob[28], DWORD d) {
    BYTE data[8] = {};
    PutWord(data, d);
    WriteBlob(blob, CALG_DIVERS_G28147, data, sizeof data);
}

// What every diversification test starts from: a temporary container with the test key in counter mode from a
// zero IV without key meshing, and (when asked) a duplicate of it; all released with the container.
class DiversBase {
public:
    explicit DiversBase(_KV_CALL_CTX_ *ctx) : ctx_(ctx) {}
    ~DiversBase() {
        if (container_ != nullptr) DestroyContainer(ctx_, container_);
    }
    DiversBase(const DiversBase &) = delete;
    DiversBase &operator=(const DiversBase &) = delete;

    bool Make(bool duplicate) {
        container_ = CreateContainer(ctx_, nullptr, kTempContainerFlags, nullptr);
        if (!Step(ctx_, container_ != nullptr, 1)) return false;
        CRYPT_PARAMS *params = connect_container_lpcrypt_params(ctx_, CRYPT_PARAMS_KIND_HASH,
                                                                reinterpret_cast<const KV_OID *>(&kHashTestSet));
        key_ = params == nullptr
                   ? nullptr
                   : CreateSessionKey(ctx_, container_, CALG_G28147, const_cast<BYTE *>(SelfTestDiversKey),
                                      SESSION_SOURCE_BYTES, params, kTestKeyFlags, CRYPT_EXPORTABLE);
        if (!Step(ctx_, key_ != nullptr, 2)) return false;
        AddCryptObjToContainer(ctx_, container_, key_->header.algId, CRYPT_OBJECT_KIND_KEY, &key_->header);
        const BYTE zeroIv[8] = {};
        const DWORD mode = kCounterMode, meshing = 0;
        if (!Step(ctx_, SetKeyParam(ctx_, container_, key_, KP_IV, zeroIv, 0) != FALSE, 3)) return false;
        if (!Step(ctx_, SetKeyParam(ctx_, container_, key_, KP_MODE, reinterpret_cast<const BYTE *>(&mode), 0), 4))
            return false;
        if (!Step(ctx_,
                  SetKeyParam(ctx_, container_, key_, KP_KEY_MESHING, reinterpret_cast<const BYTE *>(&meshing), 0), 5))
            return false;
        if (!duplicate) return true;
        copy_ = DuplicateSessionKey(ctx_, container_, key_);
        if (!Step(ctx_, copy_ != nullptr, 6)) return false;
        AddCryptObjToContainer(ctx_, container_, copy_->header.algId, CRYPT_OBJECT_KIND_KEY, &copy_->header);
        return true;
    }
    _CRYPT_CONTAINER_ *container() const { return container_; }
    CRYPT_KEY_OBJECT *key() const { return key_; }
    CRYPT_KEY_OBJECT *copy() const { return copy_; }

private:
    _KV_CALL_CTX_ *ctx_;
    _CRYPT_CONTAINER_ *container_ = nullptr;
    CRYPT_KEY_OBJECT *key_ = nullptr;
    CRYPT_KEY_OBJECT *copy_ = nullptr;
};

}  // namespace

extern "C" {

// Counter-mode keys (0x6628): the imported key of data d is the base key's keystream from a zero IV, its first
// eight bytes at offset 32 d + 16.
BOOL TestDiversKey(_KV_CALL_CTX_ *ctx) {
    zt::SecretBytes held = zt::provider::PoolSecret(ctx, kKeystreamBytes, KV_POOL_DATA);
    if (!Step(ctx, static_cast<bool>(held), 0)) return FALSE;
    BYTE *stream = held.data();
    bool ok = false;
    {
        DiversBase base(ctx);
        std::memset(stream, 0, kKeystreamBytes);
        DWORD length = kKeystreamBytes;
        ok = base.Make(false) && Step(ctx,
                                      EncryptBlockData(ctx, base.container(), base.key(), nullptr, TRUE, 0, stream,
                                                       &length, kKeystreamBytes) != FALSE,
                                      6);
        for (DWORD d : kDiversData) {
            if (!ok) break;
            BYTE data[4], blob[24];
            PutWord(data, d);
            SelfTestTamper(TESTER_BIT_DIVERS, data, sizeof data);
            WriteBlob(blob, CALG_DIVERS_COUNTER, data, sizeof data);
            CRYPT_KEY_OBJECT *made = ImportKey(ctx, base.container(), blob, sizeof blob, base.key(), 0);
            if (!Step(ctx, made != nullptr, 8)) {
                ok = false;
                break;
            }
            BYTE joined[32];
            const bool equal =
                JoinedKey(ctx, made, joined) && CmpMemory(joined, stream + 32 * d + 16, 8) == CMP_MEMORY_EQUAL;
            zt::SecureWipe(joined, sizeof joined);
            DestroyCryptObject(ctx, base.container(), &made->header);
            ok = Step(ctx, equal, 7);
        }
    }
    return ok ? TRUE : FALSE;
}

// GOST 28147-89 diversification (0x6626): a key imported from the blob and the duplicate diversified in place by
// KP_DIVERSIFY must agree with each other and with the stored key of each d.
BOOL TestDiversKey_2(_KV_CALL_CTX_ *ctx) {
    DiversBase base(ctx);
    if (!base.Make(true)) return FALSE;
    for (size_t i = 0; i < SELFTEST_DIVERS_COUNT; ++i) {
        BYTE blob[28];
        Write6626Blob(blob, kDiversData[i]);
        SelfTestTamper(TESTER_BIT_DIVERS, blob + 20, 8);
        const CRYPT_DATA_BLOB record{sizeof blob, blob};
        CRYPT_KEY_OBJECT *made = ImportKey(ctx, base.container(), blob, sizeof blob, base.key(), 0);
        if (!Step(ctx, made != nullptr, 7)) return FALSE;
        BYTE imported[32], diversified[32];
        const bool joined = JoinedKey(ctx, made, imported);
        DestroyCryptObject(ctx, base.container(), &made->header);
        bool ok = Step(ctx,
                       joined &&
                           SetKeyParam(ctx, base.container(), base.copy(), kKpDiversify,
                                       reinterpret_cast<const BYTE *>(&record), 0) != FALSE &&
                           JoinedKey(ctx, base.copy(), diversified),
                       8);
        ok = ok && Step(ctx, CmpMemory(imported, diversified, 32) == CMP_MEMORY_EQUAL, 9);
        ok = ok && Step(ctx, CmpMemory(imported, SelfTestDiversKeys6626[i], 32) == CMP_MEMORY_EQUAL, 10);
        zt::SecureWipe(imported, sizeof imported);
        zt::SecureWipe(diversified, sizeof diversified);
        if (!ok) return FALSE;
    }
    return TRUE;
}

// The same diversification reached through a MAC object: HP_DIVERSIFY_KEY on a MAC keyed with the duplicate
// gives the key of a MAC keyed with the imported key.
BOOL TestDiversKeyHash(_KV_CALL_CTX_ *ctx) {
    DiversBase base(ctx);
    if (!base.Make(true)) return FALSE;
    auto *mac =
        static_cast<CRYPT_HASH_OBJECT *>(CreateCryptObject(ctx, base.container(), CALG_G28147_IMIT, 0, base.copy()));
    if (!Step(ctx, mac != nullptr, 7)) return FALSE;
    for (DWORD d : kDiversData) {
        BYTE blob[28];
        Write6626Blob(blob, d);
        const CRYPT_DATA_BLOB record{sizeof blob, blob};
        CRYPT_KEY_OBJECT *made = ImportKey(ctx, base.container(), blob, sizeof blob, base.key(), 0);
        if (!Step(ctx, made != nullptr, 8)) return FALSE;
        auto *second =
            static_cast<CRYPT_HASH_OBJECT *>(CreateCryptObject(ctx, base.container(), CALG_G28147_IMIT, 0, made));
        BYTE viaImport[32], viaParam[32];
        bool ok = Step(ctx, second != nullptr && JoinedKey(ctx, GetHashKey(second), viaImport), 9);
        ok = ok && Step(ctx,
                        SetHashParam(ctx, base.container(), mac, kHpDiversifyKey,
                                     reinterpret_cast<const BYTE *>(&record)) != FALSE &&
                            JoinedKey(ctx, GetHashKey(mac), viaParam),
                        10);
        ok = ok && Step(ctx, CmpMemory(viaImport, viaParam, 32) == CMP_MEMORY_EQUAL, 11);
        zt::SecureWipe(viaImport, sizeof viaImport);
        zt::SecureWipe(viaParam, sizeof viaParam);
        DestroyCryptObject(ctx, base.container(), &made->header);
        if (second != nullptr) DestroyCryptObject(ctx, base.container(), &second->header);
        if (!ok) return FALSE;
    }
    return TRUE;
}

}  // extern "C"

extern "C" {

// A GOST 28147-89 key diversified in place by a stored UKM under the set's S-box: the key share must come out as
// stored (the mask share is kept, so the share is determined by the key).
BOOL TestLowProcessingKey(_KV_CALL_CTX_ *ctx, DWORD algId, const CRYPT_PARAMS *params) {
    if ((algId != GOST_DIVERSIFY_RFC4357 && algId != CALG_DIVERS_G28147) || params == nullptr ||
        params->tables == nullptr)
        return FALSE;
    CContext *context = CContextCreateContext(ctx, nullptr, CALG_G28147, nullptr, CCONTEXT_NO_KEY);
    KeyMaterial *key = context != nullptr ? CreateTesterKeyMaterial(ctx, 32, KEY_MASK_ADD32) : nullptr;
    bool ok = false;
    if (key != nullptr) {
        std::memcpy(key->keyShare->data, SelfTestLowKeyShare, 32);
        std::memcpy(key->maskShare->data, SelfTestLowKeyMask, 32);
        BYTE ukm[sizeof SelfTestLowUkm];
        std::memcpy(ukm, SelfTestLowUkm, sizeof ukm);
        SelfTestTamper(TESTER_BIT_LOW_PROCESSING_KEY, ukm, sizeof ukm);
        context->key = key;
        CLowProcessingKey(context, algId, params->tables, ukm);
        context->key = nullptr;
        const BYTE *expected = SelfTestLowKeyDiversified[algId == GOST_DIVERSIFY_RFC4357 ? 0 : 1];
        ok = CmpMemory(key->keyShare->data, expected, 32) == CMP_MEMORY_EQUAL;
    }
    DestroyTesterKeyMaterial(ctx, key);
    CContextDestroyContext(ctx, context);
    return ok ? TRUE : FALSE;
}

}  // extern "C"
