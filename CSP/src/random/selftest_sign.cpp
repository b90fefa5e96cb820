// The self-tests of a signature curve: signing with a fixed nonce through a masked key, verification of the
// set's test signature, and d·G through masked scalar multiplication, against the set's two test values.
#include <cstring>

#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <math/curve.h>
#include <math/curve_scalar.h>
#include <math/curve_sign.h>
#include <math/inversion.h>
#include <math/montgomery.h>
#include <secmem/secmem.h>

#include "provider/arena.h"
#include "provider/compare.h"
#include "provider/csp.h"
#include "provider/kvtrace.h"
#include "provider/params.h"
#include "random/prsg.h"
#include "random/selftests.h"

using zt::provider::ScratchBlock;

namespace {

constexpr DWORD kSignArena = 128;
constexpr DWORD kVerifyArena = 64;
constexpr DWORD kElPowModArena = 416;
constexpr DWORD kMaxLen = CURVE_MAX_LEN;

// The fixed inputs and the expected values of one set, checked against the set's curve.
struct SignCase {
    DWORD len = 0;
    const BYTE *d = nullptr;
    const BYTE *k = nullptr;
    const BYTE *e = nullptr;
    const BYTE *signature = nullptr;
    const BYTE *publicKey = nullptr;
    const EllipticCurve *curve = nullptr;
};

// False when the set is not a signature curve of the length its kind says or its row lacks the test values.
bool CaseOf(const CRYPT_PARAMS *params, SignCase *c) {
    if (params == nullptr || params->curve == nullptr || params->entry == nullptr || params->entry->row == nullptr)
        return false;
    const bool wide = params->kind == CRYPT_PARAMS_KIND_SIGN_EL512;
    if (!wide && params->kind != CRYPT_PARAMS_KIND_SIGN_EL_2001 && params->kind != CRYPT_PARAMS_KIND_SIGN_EL_2012)
        return false;
    c->len = wide ? 64 : 32;
    c->d = wide ? SelfTestSignD512 : SelfTestSignD256;
    c->k = wide ? SelfTestSignK512 : SelfTestSignK256;
    c->e = wide ? SelfTestSignE512 : SelfTestSignE256;
    c->curve = params->curve;
    const OID_PARAMS_ROW *row = params->entry->row;
    if (c->curve->len != c->len || row->selfTest[0].length != 2 * c->len || row->selfTest[1].length != 2 * c->len)
        return false;
    c->signature = row->selfTest[0].value;
    c->publicKey = row->selfTest[1].value;
    return c->signature != nullptr && c->publicKey != nullptr;
}

PRSGenerator *GeneratorOf(_KV_CALL_CTX_ *ctx) {
    return PRSGForCall(ctx, ctx->provider != nullptr ? ctx->provider->generator : nullptr);
}

const DWORD *Q32(const EllipticCurve *curve) { return reinterpret_cast<const DWORD *>(curve->qCopy); }

// The kept base-point table of the set, when the store made one, and the method to multiply with.
const DataBlob *BaseTable(const CRYPT_PARAMS *params, DWORD *method) {
    const DataBlob *table = params->second.pointTable;
    *method = table != nullptr ? table->tag : EC_TAB_ODD;
    return (params->entry->flags & CRYPT_PARAMS_FLAG_PRECOMPUTED) != 0 ? table : nullptr;
}

const void *EntriesOf(const DataBlob *table) { return table != nullptr ? table->data : nullptr; }

// Key material of mask type 0 whose value is d: the mask share is the given mask and the key share d plus
// that mask word by word.
KeyMaterial *AdditiveKey(_KV_CALL_CTX_ *ctx, const BYTE *d, const DWORD *mask, DWORD len) {
    KeyMaterial *key = CreateTesterKeyMaterial(ctx, len, KEY_MASK_ADD32);
    if (key == nullptr) return nullptr;
    std::memcpy(key->maskShare->data, mask, len);
    for (DWORD i = 0; i < len / 4; ++i) {
        DWORD word;
        std::memcpy(&word, d + 4 * i, 4);
        word += mask[i];
        std::memcpy(key->keyShare->data + 4 * i, &word, 4);
    }
    CheckKeyMaterial(key);
    return key;
}

// Owns a point, a table and key material of one test.
struct Resources {
    _KV_CALL_CTX_ *ctx;
    KeyMaterial *key = nullptr;
    EllipticPoint *point = nullptr;
    DataBlob *table = nullptr;
    explicit Resources(_KV_CALL_CTX_ *c) : ctx(c) {}
    ~Resources() {
        DestroyDataBlob(ctx, table);
        DestroyEllipticPoint(ctx, point);
        DestroyKeyMaterial(ctx, key);
    }
    Resources(const Resources &) = delete;
    Resources &operator=(const Resources &) = delete;
};

bool Equal(const void *a, const void *b, DWORD length) { return CmpMemory(a, b, length) == CMP_MEMORY_EQUAL; }

// The normalised point's x and y against the expected public key.
bool PointIs(const EllipticPoint *point, const BYTE *publicKey, DWORD len) {
    return Equal(point->x, publicKey, len) && Equal(point->y, publicKey + len, len);
}

// Failures of TestElPowMod: a step number of its trace lines, or one of the two comparisons.
constexpr int kPassed = -1;
constexpr int kFirstCompare = -2;
constexpr int kSecondCompare = -3;

int ElPowModSteps(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, const SignCase &c, BYTE *scratch) {
    const DWORD len = c.len;
    const EllipticCurve *curve = c.curve;
    BYTE *d = scratch;
    auto *mask = reinterpret_cast<DWORD *>(scratch + kMaxLen);
    auto *inverse = reinterpret_cast<DWORD *>(scratch + 2 * kMaxLen);
    for (DWORD i = 0; i < len / 4; ++i) mask[i] = SelfTestElPowModMaskBase + i;
    std::memcpy(d, c.d, len);
    SelfTestTamper(TESTER_BIT_EL_POW_MOD, d, len);
    Resources res(ctx);
    res.key = AdditiveKey(ctx, d, mask, len);
    zt::SecureWipe(d, len);
    if (res.key == nullptr) return 1;
    res.point = CreateEllipticPoint(ctx, nullptr, nullptr, nullptr, len);
    if (res.point == nullptr) return 2;
    res.point->form = curve->basePoint->form;

    DWORD method;
    const void *table = EntriesOf(BaseTable(params, &method));
    if (EllipticTabMultiple_mask(ctx, curve, res.point, table, res.key, method) != 1) return 3;
    if (NormalizeElPoint(ctx, curve, res.point) != 1) return 4;
    if (!PointIs(res.point, c.publicKey, len)) return kFirstCompare;

    // Again with the key masked multiplicatively, K = d·M: d·G = M^-1·(K·G).
    if (RemaskKeyMaterialAny(ctx, GeneratorOf(ctx), res.key, Q32(curve), KEY_MASK_MULGFQ) != 1) return 5;
    CopyEllipticPoint(res.point, curve->basePoint, curve);
    if (EllipticTabMultiple(ctx, curve, res.point, table, reinterpret_cast<const DWORD *>(res.key->keyShare->data),
                            method) != 1)
        return 6;
    const int inverted = EuclidInversModP_ui(ctx, inverse, reinterpret_cast<const DWORD *>(res.key->maskShare->data),
                                             Q32(curve), static_cast<int>(len / 4));
    if (inverted != 1 || EllipticTabMultiple(ctx, curve, res.point, nullptr, inverse, EC_TAB_ODD) != 1) return 7;
    if (NormalizeElPoint(ctx, curve, res.point) != 1) return 8;
    if (!PointIs(res.point, c.publicKey, len)) return kSecondCompare;
    return kPassed;
}

}  // namespace

extern "C" {

BOOL TestSignature(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params) {
    ScratchBlock block(ctx, kSignArena);
    SignCase c;
    if (!block || !CaseOf(params, &c)) return FALSE;
    const DWORD len = c.len;
    auto *e = block.as<uint64_t>();
    auto *kMasked = e + kMaxLen / 8;
    std::memset(block.as<BYTE>(), 0, kSignArena);
    std::memcpy(e, c.e, len);
    SelfTestTamper(TESTER_BIT_SIGNATURE, reinterpret_cast<BYTE *>(e), len);

    // d with a zero mask, re-masked by fresh random values: K = d·M.
    static const DWORD kZeroMask[kMaxLen / 4] = {};
    Resources res(ctx);
    res.key = AdditiveKey(ctx, c.d, kZeroMask, len);
    if (res.key == nullptr || RemaskKeyMaterialAny(ctx, GeneratorOf(ctx), res.key, Q32(c.curve), KEY_MASK_MULGFQ) != 1)
        return FALSE;
    // The nonce goes in as k·M, as the signing formulas take it.
    DWORD k[kMaxLen / 4] = {};
    std::memcpy(k, c.k, len);
    const bool masked =
        mmul(ctx, reinterpret_cast<DWORD *>(kMasked), k, reinterpret_cast<const DWORD *>(res.key->maskShare->data),
             Q32(c.curve), static_cast<int>(len / 2)) == 1;
    zt::SecureWipe(k, sizeof k);
    if (!masked) return FALSE;

    DWORD method;
    const DataBlob *table = BaseTable(params, &method);
    uint64_t r[kMaxLen / 8] = {}, s[kMaxLen / 8] = {};
    const bool signed_ = EllipticSignatureEx(ctx, params, s, r, e, kMasked, res.key, table, method) == 1;
    zt::SecureWipe(kMasked, kMaxLen);
    return signed_ && Equal(r, c.signature, len) && Equal(s, c.signature + len, len) ? TRUE : FALSE;
}

BOOL TestVerify(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params) {
    ScratchBlock block(ctx, kVerifyArena);
    SignCase c;
    if (!block || !CaseOf(params, &c)) return FALSE;
    const DWORD len = c.len;
    auto *e = block.as<uint64_t>();
    std::memset(e, 0, kVerifyArena);
    std::memcpy(e, c.e, len);
    uint64_t r[kMaxLen / 8] = {}, s[kMaxLen / 8] = {};
    BYTE signature[2 * kMaxLen], publicKey[2 * kMaxLen];
    std::memcpy(signature, c.signature, 2 * len);
    std::memcpy(publicKey, c.publicKey, 2 * len);
    SelfTestTamper(TESTER_BIT_VERIFY, signature, 2 * len);
    SelfTestTamper(TESTER_BIT_VERIFY, publicKey, 2 * len);
    std::memcpy(r, signature, len);
    std::memcpy(s, signature + len, len);

    const EllipticCurve *curve = c.curve;
    BYTE one[kMaxLen] = {1};
    Resources res(ctx);
    res.point = CreateEllipticPoint(ctx, publicKey, publicKey + len, one, len);
    if (res.point == nullptr) return FALSE;
    res.point->form = curve->basePoint->form;
    res.table = CreateEllipticTab(ctx, GeneratorOf(ctx), res.point, curve, EC_TAB_ODD);
    if (res.table == nullptr) return FALSE;
    DWORD methodG;
    const DataBlob *tableG = BaseTable(params, &methodG);
    return EllipticVerify(ctx, params, s, r, e, res.point, tableG, res.table, methodG, res.table->tag) == 0 ? TRUE
                                                                                                            : FALSE;
}

BOOL TestElPowMod(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params) {
    ScratchBlock block(ctx, kElPowModArena);
    if (!block) {
        KVC_TRACE_ERROR(ctx, "hCSP=%p INTERNAL ERROR 0\n", static_cast<void *>(ctx->provider));
        return FALSE;
    }
    SignCase c;
    if (!CaseOf(params, &c)) return FALSE;
    const int result = ElPowModSteps(ctx, params, c, block.as<BYTE>());
    zt::SecureWipe(block.as<BYTE>(), kElPowModArena);
    if (result == kFirstCompare) {
        KVC_TRACE_ERROR(ctx, "hCSP=%p INTERNAL ERROR (CMP)\n", static_cast<void *>(ctx->provider));
    } else if (result == kSecondCompare) {
        KVC_TRACE_ERROR(ctx, "hCSP=%p INTERNAL ERROR (CMP, RemaskKeyMaterialAny)\n",
                        static_cast<void *>(ctx->provider));
    } else if (result != kPassed) {
        KVC_TRACE_ERROR(ctx, "hCSP=%p INTERNAL ERROR %d\n", static_cast<void *>(ctx->provider), result);
    }
    return result == kPassed ? TRUE : FALSE;
}

void TestSignatureParams(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, DWORD groups, BOOL signMark, DWORD *flags) {
    if (signMark && (groups & SELFTEST_GROUP_SIGNATURE) != 0)
        SelfTestOwn(flags, TESTER_BIT_SIGNATURE, TestSignature(ctx, params));
    if (signMark && (groups & SELFTEST_GROUP_VERIFY) != 0)
        SelfTestOwn(flags, TESTER_BIT_VERIFY, TestVerify(ctx, params));
    if ((groups & SELFTEST_GROUP_EL_POW_MOD) != 0) SelfTestOwn(flags, TESTER_BIT_EL_POW_MOD, TestElPowMod(ctx, params));
}

}  // extern "C"
