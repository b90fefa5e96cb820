// The elliptic-curve advanced generator: the root two-point generator in the configuration store, the byte
// registers over GF(2^8) and the 28-byte output of a key pair's stream (see random/advanced_random.h: the stream
// is linear and never key material).
#include "random/advanced_random.h"

#include <cstring>
#include <memory>
#include <string>

#include <capi/algorithms.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <math/curve.h>
#include <math/curve_scalar.h>
#include <math/mpint.h>
#include <random/prsg.h>
#include <secmem/secmem.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "provider/container_record.h"
#include "provider/csp.h"
#include "provider/key_objects.h"
#include "provider/keypair.h"
#include "provider/kvtrace.h"
#include "provider/params.h"
#include "provider/pool_secret.h"
#include "provider/user_keys.h"

extern "C" {

const DWORD APRNG_CURVE_OID[10] = {9, 1, 2, 643, 7, 1, 2, 1, 2, 1};

const BYTE AdvancedRandom_A[128] = {
    0xe4, 0x4a, 0xbe, 0x39, 0x0f, 0x49, 0x77, 0x64, 0x83, 0x96, 0xd2, 0x99, 0x7c, 0x7e, 0xbd, 0x48, 0xce, 0xdb, 0x0a,
    0xac, 0xa3, 0x9c, 0x9a, 0x78, 0x99, 0x35, 0x48, 0x5a, 0x91, 0x77, 0x94, 0xf0, 0xcf, 0xb3, 0xf3, 0xaf, 0x3d, 0x2a,
    0x3c, 0x39, 0x34, 0x23, 0x94, 0x9f, 0xd1, 0xe1, 0x2a, 0xcb, 0x77, 0x85, 0x16, 0xad, 0x5a, 0xc8, 0x85, 0x0a, 0x2b,
    0x27, 0x79, 0xb4, 0x9e, 0x10, 0xd1, 0xfd, 0x56, 0x69, 0xef, 0x65, 0x8f, 0xc0, 0x3e, 0x99, 0x83, 0x73, 0x5b, 0x43,
    0x3c, 0x05, 0xec, 0x30, 0x11, 0xf2, 0xc9, 0x1c, 0x7f, 0x72, 0x94, 0x31, 0xfb, 0x23, 0x48, 0xbb, 0x75, 0x99, 0xc9,
    0x92, 0x3b, 0xcc, 0x35, 0x9d, 0xb0, 0xd0, 0x81, 0xf3, 0xb0, 0x88, 0x0e, 0x60, 0x17, 0x98, 0x1c, 0x38, 0x4c, 0xa6,
    0xbf, 0x75, 0xdf, 0x0c, 0x76, 0xff, 0x0f, 0xb8, 0x1f, 0x04, 0x2a, 0x3f, 0x86, 0x78,
};

const BYTE AdvancedRandom_B[128] = {
    0xec, 0x79, 0x27, 0xad, 0x63, 0x7c, 0x87, 0x77, 0x83, 0x91, 0x46, 0xef, 0x4b, 0xff, 0x7c, 0x9d, 0x78, 0x93, 0x2d,
    0xa9, 0xae, 0x09, 0x1a, 0x8c, 0xec, 0x3f, 0x19, 0x5c, 0xc3, 0xa0, 0xa8, 0xe7, 0x67, 0x7c, 0xec, 0x1c, 0xbd, 0x05,
    0xec, 0xac, 0x44, 0xa7, 0x97, 0x4b, 0x64, 0xbb, 0xac, 0x90, 0x25, 0xbc, 0x17, 0xef, 0x3d, 0x60, 0x00, 0x35, 0xdc,
    0x4e, 0xc3, 0xee, 0xee, 0x4d, 0xdd, 0xa9, 0xca, 0xcd, 0x3d, 0xe3, 0xa2, 0x66, 0xb2, 0x39, 0xb3, 0x0a, 0xab, 0xe0,
    0xe0, 0x30, 0xa7, 0x3c, 0xe1, 0x97, 0x28, 0xd6, 0x34, 0x21, 0xa1, 0x31, 0xf6, 0x8d, 0xde, 0x65, 0x26, 0x87, 0x89,
    0xa8, 0x6d, 0x73, 0x56, 0x31, 0x3f, 0x9f, 0x17, 0x84, 0x79, 0xba, 0xb0, 0xc7, 0xdb, 0x75, 0x95, 0x5d, 0x99, 0x5d,
    0xe9, 0x21, 0xed, 0xe8, 0x18, 0x75, 0x03, 0x73, 0x79, 0xd9, 0xf6, 0xb2, 0x37, 0x46,
};

const BYTE ADVANCED_RANDOM_MASK[64] = {
    0x45, 0x48, 0x05, 0x9f, 0x4f, 0xa2, 0x50, 0x11, 0x7b, 0x1c, 0x01, 0x34, 0x27, 0xa8, 0x57, 0xd8,
    0x74, 0xdc, 0x3a, 0xc5, 0xab, 0x0d, 0x68, 0xd7, 0x44, 0xf7, 0xd3, 0x1e, 0xd7, 0xab, 0x37, 0x02,
    0xa6, 0xa5, 0xa9, 0x37, 0x2d, 0x38, 0x5a, 0x3b, 0x93, 0xd9, 0x47, 0x8b, 0xfc, 0x3d, 0xba, 0xfe,
    0x85, 0x81, 0xbc, 0x25, 0x5d, 0x10, 0xcf, 0x42, 0x73, 0xf8, 0xdf, 0xd7, 0xe3, 0x7b, 0x85, 0xb1,
};

const BYTE ADVANCED_RANDOM_FILL[22] = {0x80, 0x21, 0xf7, 0xfc, 0xe5, 0xec, 0xdc, 0x64, 0x22, 0xbb, 0x58,
                                       0x17, 0x20, 0x7b, 0x36, 0xbf, 0x43, 0xf7, 0x37, 0x99, 0x69, 0x3e};

}  // extern "C"

namespace {

constexpr DWORD kRegister = ADVANCED_RANDOM_REGISTER_BYTES;
constexpr DWORD kMaxLength = 64;
constexpr DWORD kRandomTail = 11;
constexpr DWORD kMixSteps = 128;
constexpr DWORD kOutputSteps = 10;
// The protection level from which the provider gives no advanced random output.
constexpr DWORD kProtectionLimit = 4;

struct PointDeleter {
    _KV_CALL_CTX_ *ctx;
    void operator()(EllipticPoint *p) const { DestroyEllipticPoint(ctx, p); }
};
using OwnedPoint = std::unique_ptr<EllipticPoint, PointDeleter>;

struct TableDeleter {
    _KV_CALL_CTX_ *ctx;
    void operator()(DataBlob *b) const { DestroyDataBlob(ctx, b); }
};
using OwnedTable = std::unique_ptr<DataBlob, TableDeleter>;

constexpr BYTE Times2(BYTE a) { return static_cast<BYTE>((a << 1) ^ ((a & 0x80) != 0 ? 0xE7 : 0)); }

std::string ValuePath(const char *path, const char *name) { return std::string(path) + name; }

// A point from x then y (affine Weierstrass, z = 1) in the curve's working form, on the curve.
OwnedPoint PointOfAffine(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const BYTE *xy) {
    const DWORD len = curve->len;
    BYTE one[kMaxLength] = {1};
    OwnedPoint affine(CreateEllipticPoint(ctx, xy, xy + len, one, len), PointDeleter{ctx});
    OwnedPoint point(CreateEllipticPoint_32(ctx, nullptr, nullptr, nullptr, len), PointDeleter{ctx});
    if (affine == nullptr || point == nullptr || !ElPointTransformUniversal(ctx, point.get(), affine.get(), curve) ||
        !IsEllipticPoint_Common(ctx, point.get(), curve))
        return OwnedPoint(nullptr, PointDeleter{ctx});
    return point;
}

// x then y of a copy of the point in affine Weierstrass form.
bool AffineOf(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const EllipticPoint *p, BYTE *xy) {
    const DWORD len = curve->len;
    OwnedPoint copy(CreateEllipticPoint_32(ctx, nullptr, nullptr, nullptr, len), PointDeleter{ctx});
    if (copy == nullptr) return false;
    CopyEllipticPoint(copy.get(), p, curve);
    if (!NormalizeElPointToWeierstrass(ctx, curve, copy.get())) return false;
    std::memcpy(xy, copy->x, len);
    std::memcpy(xy + len, copy->y, len);
    return true;
}

// x of k times a point: by the point's table, else the point itself.
bool XOfMultiple(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const DataBlob *table, const EllipticPoint *p,
                 const DWORD *k, BYTE *x) {
    OwnedPoint r(CreateEllipticPoint_32(ctx, nullptr, nullptr, nullptr, curve->len), PointDeleter{ctx});
    if (r == nullptr) return false;
    if (p != nullptr) CopyEllipticPoint(r.get(), p, curve);
    r->form = curve->basePoint->form;
    const bool ok = EllipticTabMultiple(ctx, curve, r.get(), table != nullptr ? table->data : nullptr, k,
                                        table != nullptr ? table->tag : EC_TAB_ODD) &&
                    r->infinity == 0 && NormalizeElPointToWeierstrassXonly(ctx, curve, r.get());
    if (ok) std::memcpy(x, r->x, curve->len);
    return ok;
}

// The root generator, read or made once: Q1 = A, Q2 = x(r A) B, T1 = x(r B) ^ mask for a random r.
bool RootGenerator(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_PARAMS *params,
                   PRSGenerator *generator, OwnedPoint *q1, OwnedPoint *q2) {
    const EllipticCurve *curve = params->curve;
    const DWORD len = curve->len;
    zt::SecretArray<DWORD, kMaxLength / 4> t1;
    EllipticPoint *read1 = nullptr, *read2 = nullptr;
    if (ReadAPRNGData(ctx, curve, APRNG_ROOT_PATH, &read1, &read2, t1.bytes())) {
        q1->reset(read1);
        q2->reset(read2);
        return true;
    }
    DataBlob *tableA = nullptr, *tableB = nullptr;
    if (!PrepareRootAPRNGTables(ctx, container, params, AdvancedRandom_A, AdvancedRandom_B, &tableA, &tableB))
        return false;
    OwnedTable a(tableA, TableDeleter{ctx}), b(tableB, TableDeleter{ctx});
    zt::SecretArray<DWORD, kMaxLength / 4> r, rA;
    if (!CreateUserKeyData(ctx, generator, r.bytes(), len, reinterpret_cast<const DWORD *>(curve->qCopy), 0) ||
        !XOfMultiple(ctx, curve, b.get(), nullptr, r.data(), t1.bytes()) ||
        !XOfMultiple(ctx, curve, a.get(), nullptr, r.data(), rA.bytes()))
        return false;
    for (DWORD i = 0; i < len; ++i) t1.bytes()[i] ^= ADVANCED_RANDOM_MASK[i % sizeof ADVANCED_RANDOM_MASK];
    OwnedPoint p1 = PointOfAffine(ctx, curve, AdvancedRandom_A);
    OwnedPoint p2(CreateEllipticPoint_32(ctx, nullptr, nullptr, nullptr, len), PointDeleter{ctx});
    if (p1 == nullptr || p2 == nullptr) return false;
    p2->form = curve->basePoint->form;
    if (!EllipticTabMultiple(ctx, curve, p2.get(), b->data, rA.data(), b->tag) || p2->infinity != 0 ||
        !WriteAPRNGData(ctx, curve, APRNG_ROOT_PATH, p1.get(), p2.get(), t1.bytes()))
        return false;
    *q1 = std::move(p1);
    *q2 = std::move(p2);
    return true;
}

// A new register state from the root generator, the private key and fresh random bytes.
bool NewState(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_KEY_PAIR *pair, PRSGenerator *generator,
              KVC_ADVANCED_RANDOM_STATE *state) {
    // Bytes 22-85 of R0 are set by nothing below: a new state keeps them zero rather than an old state's.
    std::memset(state, 0, sizeof *state);
    std::memcpy(state->r0, ADVANCED_RANDOM_FILL, sizeof ADVANCED_RANDOM_FILL);
    const CRYPT_PARAMS *params = connect_container_lpcrypt_params(ctx, CRYPT_PARAMS_KIND_DH_EL512,
                                                                  reinterpret_cast<const KV_OID *>(APRNG_CURVE_OID));
    if (params == nullptr || params->curve == nullptr) return false;
    const EllipticCurve *curve = params->curve;
    const DWORD len = curve->len;
    OwnedPoint q1(nullptr, PointDeleter{ctx}), q2(nullptr, PointDeleter{ctx});
    if (!RootGenerator(ctx, container, params, generator, &q1, &q2)) return false;

    zt::SecretArray<DWORD, 2 * kMaxLength / 4> m;
    zt::SecretArray<DWORD, kMaxLength / 4> u;
    if (!CreateUserKeyData(ctx, generator, u.bytes(), len, reinterpret_cast<const DWORD *>(curve->qCopy), 0) ||
        !XOfMultiple(ctx, curve, nullptr, q1.get(), u.data(), m.bytes()) ||
        !XOfMultiple(ctx, curve, nullptr, q2.get(), u.data(), m.bytes() + len))
        return false;
    for (DWORD i = 0; i < len; ++i) m.bytes()[len + i] ^= ADVANCED_RANDOM_MASK[i % sizeof ADVANCED_RANDOM_MASK];
    // The private key enters as its two XOR shares, one after the other: its value is never formed.
    KeyMaterial *shares = DuplicateKeyMaterial_(ctx, nullptr, pair->privateKey, 0);
    if (shares == nullptr) return false;
    if (!RemaskKeyMaterialAny(ctx, generator, shares, getQ32ByCRYPT_PARAMS(pair->curveParams), KEY_MASK_ADD2)) {
        DestroyKeyMaterial(ctx, shares);
        return false;
    }
    const DWORD keyLength = std::min<DWORD>(shares->keyShare->length, 2 * len);
    for (DWORD i = 0; i < keyLength; ++i) m.bytes()[i] ^= shares->keyShare->data[i];
    for (DWORD i = 0; i < keyLength; ++i) m.bytes()[i] ^= shares->maskShare->data[i];
    DestroyKeyMaterial(ctx, shares);

    std::memcpy(state->r0 + 86, m.bytes(), 23);
    state->r0[110] = 1;
    std::memcpy(state->r1, m.bytes() + 23, 105);
    std::memset(state->r1 + 105, 0xAA, 4);
    state->r1[110] = 2;
    BYTE *tail0 = state->r0 + kRegister - kRandomTail, *tail1 = state->r1 + kRegister - kRandomTail;
    if (!generator->MakeRandom(ctx, generator, tail0, kRandomTail, 0)) return false;
    do {
        if (!generator->MakeRandom(ctx, generator, tail1, kRandomTail, 0)) return false;
    } while (std::memcmp(tail0, tail1, kRandomTail) == 0);
    return AdvancedRandom_IterateRegister(ctx, state->r0, kMixSteps) &&
           AdvancedRandom_IterateRegister(ctx, state->r1, kMixSteps);
}

}  // namespace

extern "C" {

BOOL ReadAPRNGData(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const char *path, EllipticPoint **q1,
                   EllipticPoint **q2, BYTE *t1) {
    if (curve == nullptr || path == nullptr) return FALSE;
    const DWORD len = curve->len;
    BYTE buffer[2 * kMaxLength];
    OwnedPoint points[2] = {OwnedPoint(nullptr, PointDeleter{ctx}), OwnedPoint(nullptr, PointDeleter{ctx})};
    const char *names[2] = {"Q1", "Q2"};
    for (int i = 0; i < 2; ++i) {
        DWORD size = sizeof buffer;
        if (support_registry_get_hex(ValuePath(path, names[i]).c_str(), &size, buffer) != 0 || size != 2 * len)
            return FALSE;
        points[i] = PointOfAffine(ctx, curve, buffer);
        if (points[i] == nullptr) return FALSE;
    }
    DWORD size = sizeof buffer;
    if (support_registry_get_hex(ValuePath(path, "T1").c_str(), &size, buffer) != 0 || size != len) return FALSE;
    if (t1 != nullptr) std::memcpy(t1, buffer, len);
    zt::SecureWipe(buffer, sizeof buffer);
    if (q1 != nullptr) *q1 = points[0].release();
    if (q2 != nullptr) *q2 = points[1].release();
    return TRUE;
}

BOOL WriteAPRNGData(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const char *path, const EllipticPoint *q1,
                    const EllipticPoint *q2, const BYTE *t1) {
    if (curve == nullptr || path == nullptr || q1 == nullptr || q2 == nullptr || t1 == nullptr) return FALSE;
    const DWORD len = curve->len;
    BYTE xy[2 * kMaxLength];
    const EllipticPoint *points[2] = {q1, q2};
    const char *names[2] = {"Q1", "Q2"};
    for (int i = 0; i < 2; ++i) {
        if (!AffineOf(ctx, curve, points[i], xy) ||
            support_registry_put_hex(ValuePath(path, names[i]).c_str(), 2 * len, xy) != 0)
            return FALSE;
    }
    return support_registry_put_hex(ValuePath(path, "T1").c_str(), len, t1) == 0 ? TRUE : FALSE;
}

BOOL PrepareRootAPRNGTables(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_PARAMS *params,
                            const BYTE *point1, const BYTE *point2, DataBlob **table1, DataBlob **table2) {
    if (params == nullptr || params->curve == nullptr || table1 == nullptr || table2 == nullptr) return FALSE;
    PRSGenerator *generator = PRSGForCall(ctx, container != nullptr ? container->generator : nullptr);
    const BYTE *sources[2] = {point1, point2};
    DataBlob **tables[2] = {table1, table2};
    for (int i = 0; i < 2; ++i) {
        OwnedPoint p = PointOfAffine(ctx, params->curve, sources[i]);
        *tables[i] = p != nullptr ? CreateEllipticTab(ctx, generator, p.get(), params->curve, EC_TAB_POWERS) : nullptr;
        if (*tables[i] == nullptr) {
            if (i == 1) DestroyDataBlob(ctx, *table1);
            *table1 = *table2 = nullptr;
            return FALSE;
        }
    }
    return TRUE;
}

BOOL AdvancedRandom_IterateRegister(_KV_CALL_CTX_ *ctx, BYTE *reg, DWORD steps) {
    zt::SecretBytes held = zt::provider::PoolSecret(ctx, static_cast<uint64_t>(steps) + kRegister, KV_POOL_DATA);
    if (!held) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return FALSE;
    }
    BYTE *work = held.data();
    std::memcpy(work, reg, kRegister);
    for (DWORD i = 0; i < steps; ++i) work[kRegister + i] = work[i + 63] ^ work[i + 49] ^ Times2(work[i]);
    std::memcpy(reg, work + steps, kRegister);
    return TRUE;
}

BOOL GetAdvancedRandom(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, BYTE *out) {
    const auto *pair = key != nullptr ? static_cast<const CRYPT_KEY_PAIR *>(key->payload) : nullptr;
    if (container == nullptr || out == nullptr || pair == nullptr || !zt::alg::IsStaticGostPair(key->header.algId) ||
        (key->flags & CRYPT_KEY_PRIVATE_NOT_LOADED) != 0 || pair->privateKey == nullptr ||
        pair->privateKey->keyShare == nullptr || pair->privateKey->maskShare == nullptr || ctx->provider == nullptr ||
        ctx->provider->protectionLevel >= kProtectionLimit) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return FALSE;
    }
    PRSGenerator *generator = PRSGForCall(ctx, container->generator);
    if (generator == nullptr) {
        rSetLastError(ctx, NTE_FAIL);
        return FALSE;
    }
    auto state = std::make_unique<KVC_ADVANCED_RANDOM_STATE>();
    const zt::WipeOnExit wipe(*state);
    const int found = get_private_key_advanced_random_state(ctx, container, state.get());
    if ((found != 1 || state->counter >= ADVANCED_RANDOM_RENEWAL) &&
        !NewState(ctx, container, pair, generator, state.get())) {
        if (rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
        return FALSE;
    }
    std::memcpy(out, state->r0 + kRegister - 14, 14);
    std::memcpy(out + 14, state->r1 + kRegister - 14, 14);
    for (int i = 0; i < 7; ++i) {
        out[i] ^= out[i + 7];
        out[14 + i] ^= out[21 + i];
    }
    if (!AdvancedRandom_IterateRegister(ctx, state->r0, kOutputSteps) ||
        !AdvancedRandom_IterateRegister(ctx, state->r1, kOutputSteps))
        return FALSE;
    ++state->counter;
    return set_private_key_advanced_random_state(ctx, container, state.get());
}

}  // extern "C"
