// Signing hash values with a container's GOST R 34.10 or ECDSA key and verifying signatures with a key
// object: the checks in their order, the preparation of the values, the one-signature step with its
// retries, and the reversed DER form of ECDSA signatures.
// OpenSSL's names come before the CryptoAPI header's macros of the same names.
#include "provider/hash_state.h"
#include "provider/signatures.h"

#include <cstring>
#include <memory>

#include <capi/algorithms.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <gost/pubkey_material.h>
#include <math/curve_scalar.h>
#include <math/curve_sign.h>
#include <random/prsg.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/arena.h"
#include "provider/clock.h"
#include "provider/container.h"
#include "provider/key_pairs.h"
#include "provider/kvtrace.h"
#include "provider/frame.h"
#include "provider/pool_secret.h"
#include "provider/rsa_keys.h"
#include "provider/user_keys.h"

using zt::provider::IsVerifyContext;
using zt::provider::OidEqual;

namespace {

constexpr DWORD kHalf = 64;
constexpr DWORD kSignAttempts = 7;
constexpr DWORD kSignArena = 64;
constexpr DWORD kVerifyArena = 128;
constexpr DWORD kMaxValue = 64;
constexpr DWORD kUseSign = 2;
constexpr uint64_t kGost2001Deadline = 0x01D5C03669050000ull;  // 2020-01-01 00:00 UTC as FILETIME
constexpr BYTE kTagSequence = 0x30;
constexpr BYTE kTagInteger = 0x02;

const DWORD kHash2012_256[] = {8, 1, 2, 643, 7, 1, 1, 2, 2};
const DWORD kHash2012_512[] = {8, 1, 2, 643, 7, 1, 1, 2, 3};
const KV_OID *AsOid(const DWORD *words) { return reinterpret_cast<const KV_OID *>(words); }

CRYPT_KEY_PAIR *RecordOf(const CRYPT_KEY_OBJECT *key) { return static_cast<CRYPT_KEY_PAIR *>(key->payload); }

// The GOST hash algorithms that a key of L-byte coordinates signs.
bool GostHashFits(ALG_ID hashAlg, DWORD L) {
    return ((hashAlg == CALG_GR3411 || hashAlg == CALG_GR3411_2012_256) && L == 32) ||
           (hashAlg == CALG_GR3411_2012_512 && L == 64);
}

struct PointDeleter {
    _KV_CALL_CTX_ *ctx;
    void operator()(EllipticPoint *p) const { DestroyEllipticPoint(ctx, p); }
};

// The number of values of a hash object (1 unless it holds a value array) and their length.
DWORD ValueCount(const CRYPT_HASH_OBJECT *hash) {
    if ((hash->flags & CRYPT_HASH_VALUE_ARRAY) == 0) return 1;
    return static_cast<const zt::provider::ValueArray *>(hash->state)->count;
}

// The key's digest set must be the one the hash algorithm uses.
bool ParametersMatch(CRYPT_HASH_OBJECT *hash, const CRYPT_KEY_PAIR *record) {
    const KV_OID *keyDigest = record->digestParams != nullptr ? record->digestParams->oid : nullptr;
    switch (hash->algId) {
    case CALG_GR3411: {
        if (ValueCount(hash) != 1 || (hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0) return true;
        const zt::provider::Gr3411Hash *state = zt::provider::Gr3411Of(hash);
        return state != nullptr && state->params != nullptr && keyDigest != nullptr &&
               OidEqual(keyDigest, state->params->oid);
    }
    case CALG_GR3411_2012_256:
        return keyDigest != nullptr && OidEqual(keyDigest, AsOid(kHash2012_256));
    case CALG_GR3411_2012_512:
        return keyDigest != nullptr && OidEqual(keyDigest, AsOid(kHash2012_512));
    default:
        return true;
    }
}

// The single value of a GOST hash object (finishing it when needed), L bytes, least significant first, into
// value. A description continues the computation from where the message ended, in a copy of the object, and
// the first L bytes of that second value are XORed in; a value that is already final cannot be continued.
bool PrepareGostHashForSign(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, DWORD L,
                            const wchar_t *description, BYTE *value) {
    if ((hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0) return KVC_REFUSE(ctx, NTE_BAD_HASH_STATE);
    if (hash->algId == CALG_GR3411 && zt::provider::Gr3411Of(hash)->params == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_HASH, "corrupt HASH_GR3411 context");
    const bool described = description != nullptr && description[0] != 0;
    CRYPT_HASH_OBJECT *continued = nullptr;
    if (described) {
        if ((hash->flags & CRYPT_HASH_FINAL) != 0) return KVC_REFUSE(ctx, NTE_BAD_HASH_STATE);
        continued = DuplicateHash(ctx, container, hash);
        if (continued == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    }
    const BYTE *own = HashValueArea(ctx, hash);
    bool ok = own != nullptr && hash->valueLength >= L;
    if (ok) {
        hash->flags |= CRYPT_HASH_FINAL;
        std::memcpy(value, own, L);
    }
    if (ok && described) {
        // Four bytes a character, without the terminator.
        DWORD characters = 0;
        while (description[characters] != 0) ++characters;
        ok = HashData(ctx, continued, reinterpret_cast<const BYTE *>(description), 4 * characters) != FALSE;
        const BYTE *second = ok ? HashValueArea(ctx, continued) : nullptr;
        ok = second != nullptr;
        for (DWORD i = 0; ok && i < L; ++i) value[i] ^= second[i];
    }
    if (continued != nullptr) DestroyHash(ctx, continued);
    return ok || KVC_REFUSE(ctx, NTE_BAD_HASH_STATE);
}

// The values of a hash object for ECDSA: each value's leftmost min(L, length) bytes reversed into its slot of
// slot bytes; the caller frees the buffer (pool 3).
BYTE *PrepareEcdsaHashForSign(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, DWORD slot,
                              DWORD L) {
    const DWORD count = ValueCount(hash);
    auto *out = static_cast<BYTE *>(rAllocMemory(ctx, uint64_t{slot} * count, KV_POOL_DATA));
    if (out == nullptr) {
        return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    }
    std::memset(out, 0, uint64_t{slot} * count);
    BYTE single[kMaxValue];
    const BYTE *values = nullptr;
    DWORD length = hash->valueLength;
    if ((hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0) {
        if ((hash->flags & CRYPT_HASH_FINAL) == 0) {
            rFreeMemory(ctx, out, KV_POOL_DATA);
            return KVC_REFUSE(ctx, NTE_BAD_HASH_STATE);
        }
        const auto *array = static_cast<const zt::provider::ValueArray *>(hash->state);
        values = array->values;
        length = array->size;
    } else if ((hash->flags & CRYPT_HASH_FINAL) != 0) {
        values = HashValueArea(ctx, hash);
    } else {
        length = sizeof single;
        if (GetHashParam_HP_HASHVAL(ctx, container, hash, single, &length)) values = single;
    }
    if (values == nullptr) {
        rFreeMemory(ctx, out, KV_POOL_DATA);
        if (rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_BAD_HASH_STATE);
        return nullptr;
    }
    const DWORD take = length < L ? length : L;
    for (DWORD v = 0; v < count; ++v)
        for (DWORD i = 0; i < take; ++i) out[v * slot + i] = values[v * length + take - 1 - i];
    return out;
}

// The curve tables of a pair's set are intact.
bool CurveIntact(const CRYPT_PARAMS *params) {
    const DataBlob *reduce = params->curve->reduceBlob;
    const DataBlob *table = params->second.pointTable;
    auto intact = [](const DataBlob *b) {
        return b == nullptr || VerifyMem32_DWORD(b->data, b->length / 4, b->checksum) != 0;
    };
    return intact(reduce) && intact(table);
}

const DataBlob *BaseTable(const CRYPT_PARAMS *params, DWORD *method) {
    const DataBlob *table = params->second.pointTable;
    const bool kept = params->entry != nullptr && (params->entry->flags & CRYPT_PARAMS_FLAG_PRECOMPUTED) != 0;
    *method = table != nullptr ? table->tag : EC_TAB_ODD;
    return kept ? table : nullptr;
}

}  // namespace

extern "C" {

// One signature of a prepared value: r in the first 64-byte half, s in the second; seven nonces at most.
BOOL SignOneHashInternal(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, KeyMaterial *key,
                         const CRYPT_PARAMS *params, const BYTE *value, BYTE *out) {
    zt::provider::ScratchBlock claim(ctx, kSignArena);
    if (!claim) return false;
    if (!CurveIntact(params)) return KVC_REFUSE(ctx, NTE_FAIL, "corrupt key pair context");
    const EllipticCurve *curve = params->curve;
    const DWORD len = curve->len;
    PRSGenerator *generator = PRSGForCall(ctx, container->generator);
    uint64_t e[CURVE_MAX_LEN / 8] = {};
    std::memcpy(e, value, len);
    DWORD method;
    const DataBlob *table = BaseTable(params, &method);
    auto *r = reinterpret_cast<uint64_t *>(out);
    auto *s = reinterpret_cast<uint64_t *>(out + kHalf);
    if (key->maskType != KEY_MASK_MULGFQ && RemaskKeyMaterialAnyEx(ctx, generator, key, params, KEY_MASK_MULGFQ) != 1)
        return KVC_REFUSE(ctx, NTE_FAIL);
    for (DWORD attempt = 0; attempt < kSignAttempts; ++attempt) {
        uint64_t k[CURVE_MAX_LEN / 8] = {};
        // The nonce is drawn below q, as both schemes require.
        const bool drawn = CreateUserKeyData(ctx, generator, reinterpret_cast<BYTE *>(k), len,
                                             reinterpret_cast<const DWORD *>(curve->qCopy), 1) != 0;
        int ok = 0;
        if (drawn) {
            std::memset(out, 0, 2 * kHalf);
            ok = zt::alg::IsStaticEcdsa(algId) ? EllipticSignECDSA(ctx, params, s, r, e, k, key, table, method)
                                               : EllipticSignatureEx(ctx, params, s, r, e, k, key, table, method);
        }
        zt::SecureWipe(k, sizeof k);
        bool zeroR = true;
        for (DWORD i = 0; i < len / 8; ++i) zeroR = zeroR && r[i] == 0;
        if (ok == 1 && !zeroR) return true;
    }
    std::memset(out, 0, 2 * kHalf);
    return false;
}

}  // extern "C"

namespace {

// DER of one non-negative integer given little-endian in L bytes; the bytes written.
DWORD PutInteger(const BYTE *le, DWORD L, BYTE *out) {
    DWORD n = L;
    while (n > 1 && le[n - 1] == 0) --n;
    const bool pad = (le[n - 1] & 0x80) != 0;
    const DWORD content = n + (pad ? 1 : 0);
    out[0] = kTagInteger;
    out[1] = static_cast<BYTE>(content);
    BYTE *p = out + 2;
    if (pad) *p++ = 0;
    for (DWORD i = 0; i < n; ++i) p[i] = le[n - 1 - i];
    return content + 2;
}

// Reads one strict DER INTEGER (non-negative, minimal, at most L value bytes) into L little-endian bytes.
DWORD ReadInteger(const BYTE *der, DWORD available, BYTE *le, DWORD L) {
    if (available < 3 || der[0] != kTagInteger || der[1] == 0 || der[1] > 0x7F || der[1] + 2u > available) return 0;
    const DWORD content = der[1];
    const BYTE *v = der + 2;
    if ((v[0] & 0x80) != 0) return 0;
    if (content > 1 && v[0] == 0 && (v[1] & 0x80) == 0) return 0;
    DWORD n = content;
    if (v[0] == 0 && content > 1) {
        ++v;
        --n;
    }
    if (n > L) return 0;
    std::memset(le, 0, L);
    for (DWORD i = 0; i < n; ++i) le[i] = v[n - 1 - i];
    return content + 2;
}

// The signature length of a key for one value.
DWORD SingleLength(ALG_ID algId, DWORD publicBytes, DWORD flags) {
    if (!zt::alg::IsStaticEcdsa(algId) || (flags & CRYPT_SIGN_RAW_ECDSA) != 0) return publicBytes;
    return (publicBytes & ~1u) + 8;
}

bool Gost2001Allowed(_KV_CALL_CTX_ *ctx) {
    const CRYPT_CSP *csp = ctx->provider;
    uint64_t now = 0;
    if (csp->forbidTimeSign2001Set != 0) {
        if (!KvC_GET_TIME_AS_ULL(ctx, &now)) return false;
        return now < csp->forbid_time_sign_2001;
    }
    if (csp->StrengthenedKeyUsageControl == 0) return true;
    if (!KvC_GET_TIME_AS_ULL(ctx, &now)) return false;
    return now < kGost2001Deadline;
}

// The signatures of every value into buffer (each single bytes long).
bool SignValues(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, CRYPT_KEY_OBJECT *key,
                const wchar_t *description, DWORD flags, BYTE *buffer, DWORD *written) {
    CRYPT_KEY_PAIR *record = RecordOf(key);
    const ALG_ID algId = key->header.algId;
    const DWORD publicBytes = key->keyLength;
    const DWORD L = publicBytes / 2;
    const CRYPT_PARAMS *params = record->curveParams;
    const DWORD slot = params->curve->len;
    const DWORD count = ValueCount(hash);
    BYTE rs[2 * kHalf];
    const zt::WipeOnExit wipeRs(rs);
    if (!zt::alg::IsStaticEcdsa(algId)) {
        const BYTE *values;
        BYTE single[CURVE_MAX_LEN] = {};
        if (count > 1 || (hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0) {
            if (KvCKeyAuditOf(container) != 0) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
            if ((hash->flags & CRYPT_HASH_FINAL) == 0) return KVC_REFUSE(ctx, NTE_BAD_HASH_STATE);
            values = static_cast<const zt::provider::ValueArray *>(hash->state)->values;
        } else {
            if (!PrepareGostHashForSign(ctx, container, hash, L, description, single)) return false;
            // An audited signature key signs the value chained to its audit record instead.
            if (KvCKeyAuditOf(container) != 0 && key->keySpec == AT_SIGNATURE &&
                !make_audit_info(ctx, container, hash, algId, L, single))
                return false;
            values = single;
            log_public_key_in_sign(ctx, container, key);
        }
        for (DWORD v = 0; v < count; ++v) {
            BYTE value[CURVE_MAX_LEN] = {};
            std::memcpy(value, values + v * L, L);
            if (!SignOneHashInternal(ctx, container, algId, record->privateKey, params, value, rs)) {
                std::memset(buffer + v * 2 * L, 0, 2 * L);
                return KVC_REFUSE(ctx, NTE_FAIL);
            }
            std::memcpy(buffer + v * 2 * L, rs, L);
            std::memcpy(buffer + v * 2 * L + L, rs + kHalf, L);
        }
        *written = count * 2 * L;
        return true;
    }
    if (description != nullptr && description[0] != 0) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    BYTE *values = PrepareEcdsaHashForSign(ctx, container, hash, slot, L);
    if (values == nullptr) return false;
    bool ok = true;
    DWORD at = 0;
    for (DWORD v = 0; ok && v < count; ++v) {
        ok = SignOneHashInternal(ctx, container, algId, record->privateKey, params, values + v * slot, rs);
        if (!ok) break;
        if ((flags & CRYPT_SIGN_RAW_ECDSA) != 0) {
            std::memcpy(buffer + v * 2 * L, rs, L);
            std::memcpy(buffer + v * 2 * L + L, rs + kHalf, L);
            at = (v + 1) * 2 * L;
        } else {
            DWORD n = 0;
            ok = WriteEncodedEcdsaSignature(ctx, rs, publicBytes, buffer + at, &n) != FALSE;
            at += n;
        }
    }
    rFreeMemory(ctx, values, KV_POOL_DATA);
    if (!ok) return KVC_REFUSE(ctx, NTE_FAIL);
    *written = at;
    return true;
}

// The pair's public point as a point of the curve, with the public table to multiply it by.
bool VerifyValues(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, CRYPT_KEY_OBJECT *key,
                  const BYTE *signature, DWORD signatureLength, const wchar_t *description, DWORD flags) {
    CRYPT_KEY_PAIR *record = RecordOf(key);
    const ALG_ID algId = key->header.algId;
    const bool ecdsa = zt::alg::IsEcdsa(algId);
    const DWORD publicBytes = key->keyLength;
    const DWORD L = publicBytes / 2;
    const DWORD count = ValueCount(hash);
    const CRYPT_PARAMS *params = record->curveParams;
    const EllipticCurve *curve = params->curve;
    const DWORD slot = curve->len;
    // ECDSA DER signatures are decoded to r and s first.
    zt::SecretBytes decoded;
    if (ecdsa && (flags & CRYPT_SIGN_RAW_ECDSA) == 0) {
        if (count != 1) return KVC_REFUSE(ctx, NTE_BAD_SIGNATURE);
        decoded = zt::provider::AdoptPoolSecret(ctx, DecodeEcdsaSignature(ctx, signature, signatureLength, publicBytes),
                                                publicBytes, KV_POOL_DATA);
        if (!decoded) return KVC_REFUSE(ctx, NTE_BAD_SIGNATURE);
        signature = decoded.data();
        signatureLength = publicBytes;
    }
    auto release = [&]() { decoded.reset(); };
    // A signature is exactly 2L bytes per value: shorter forms would let several strings verify as one.
    if (signatureLength != count * 2 * L) {
        release();
        return KVC_REFUSE(ctx, NTE_BAD_SIGNATURE);
    }
    if (!ParametersMatch(hash, record)) {
        release();
        return KVC_REFUSE(ctx, NTE_BAD_SIGNATURE, "parameters mismatch");
    }
    if (record->publicKey == nullptr) {
        release();
        return KVC_REFUSE(ctx, NTE_FAIL, "corrupted key pair");
    }
    if (!CurveIntact(params) || VerifyKeyMaterial(record->publicKey) != 1 ||
        (record->publicTable != nullptr && VerifyMem32_DWORD(record->publicTable->data, record->publicTable->length / 4,
                                                             record->publicTable->checksum) == 0)) {
        release();
        return KVC_REFUSE(ctx, NTE_FAIL, "corrupt key pair context");
    }
    BYTE *prepared = nullptr;
    const BYTE *values = nullptr;
    BYTE single[CURVE_MAX_LEN] = {};
    if (ecdsa) {
        prepared = PrepareEcdsaHashForSign(ctx, container, hash, slot, L);
        values = prepared;
    } else if ((hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0) {
        if ((hash->flags & CRYPT_HASH_FINAL) == 0) {
            release();
            return KVC_REFUSE(ctx, NTE_BAD_HASH_STATE);
        }
        values = static_cast<const zt::provider::ValueArray *>(hash->state)->values;
    } else if (PrepareGostHashForSign(ctx, container, hash, L, description, single)) {
        values = single;
    }
    const DWORD valueStride = ecdsa ? slot : L;
    bool ok = values != nullptr;
    std::unique_ptr<EllipticPoint, PointDeleter> q(nullptr, PointDeleter{ctx});
    DataBlob *ownTable = nullptr;
    if (ok) {
        ok = ChangeKeyMaterialPointType(ctx, record->publicKey, curve) == 1;
        if (ok) q.reset(CreateEllipticPointFromKeyMaterial(ctx, record->publicKey, curve));
        ok = ok && q != nullptr;
        if (!ok) KVC_REFUSE(ctx, NTE_FAIL);
    }
    const DataBlob *tableQ = record->publicTable;
    if (ok && tableQ == nullptr && curve->montBasePoint == nullptr) {
        ownTable = CreateEllipticTab(ctx, PRSGForCall(ctx, container->generator), q.get(), curve, EC_TAB_ODD);
        if (ownTable != nullptr && (flags & CRYPT_VERIFY_NO_KEEP) == 0) {
            record->publicTable = ownTable;
            ownTable = nullptr;
            tableQ = record->publicTable;
        } else {
            tableQ = ownTable;
        }
    }
    DWORD methodG;
    const DataBlob *tableG = BaseTable(params, &methodG);
    const DWORD methodQ = tableQ != nullptr ? tableQ->tag : EC_TAB_ODD;
    for (DWORD v = 0; ok && v < count; ++v) {
        uint64_t rs[2 * kHalf / 8] = {};
        uint64_t e[CURVE_MAX_LEN / 8] = {};
        std::memcpy(rs, signature + v * 2 * L, L);
        std::memcpy(reinterpret_cast<BYTE *>(rs) + kHalf, signature + v * 2 * L + L, L);
        std::memcpy(e, values + v * valueStride, ecdsa ? slot : L);
        const uint64_t *r = rs;
        const uint64_t *s = rs + kHalf / 8;
        const int result = ecdsa ? EllipticVerifyECDSA(ctx, params, s, r, e, q.get(), tableG, tableQ, methodG, methodQ)
                                 : EllipticVerify(ctx, params, s, r, e, q.get(), tableG, tableQ, methodG, methodQ);
        if (result != 0) ok = KVC_REFUSE(ctx, NTE_BAD_SIGNATURE);
    }
    DestroyDataBlob(ctx, ownTable);
    if (prepared != nullptr) rFreeMemory(ctx, prepared, KV_POOL_DATA);
    release();
    return ok;
}

}  // namespace

extern "C" {

BOOL WriteEncodedEcdsaSignature(_KV_CALL_CTX_ *ctx, const BYTE *rs, DWORD publicBytes, BYTE *out, DWORD *length) {
    const DWORD L = publicBytes / 2;
    if (L == 0 || L > kHalf) return KVC_REFUSE(ctx, NTE_FAIL);
    BYTE der[2 * kHalf + 16];
    DWORD n = 2;
    n += PutInteger(rs, L, der + n);
    n += PutInteger(rs + kHalf, L, der + n);
    if (n - 2 > 0x7F) return KVC_REFUSE(ctx, NTE_FAIL);
    der[0] = kTagSequence;
    der[1] = static_cast<BYTE>(n - 2);
    for (DWORD i = 0; i < n; ++i) out[i] = der[n - 1 - i];
    *length = n;
    return TRUE;
}

BYTE *DecodeEcdsaSignature(_KV_CALL_CTX_ *ctx, const BYTE *signature, DWORD length, DWORD publicBytes) {
    const DWORD L = publicBytes / 2;
    if (signature == nullptr || length < 8 || length > 2 * kHalf + 16 || L == 0) return nullptr;
    BYTE der[2 * kHalf + 16];
    for (DWORD i = 0; i < length; ++i) der[i] = signature[length - 1 - i];
    if (der[0] != kTagSequence || der[1] > 0x7F || der[1] + 2u != length) return nullptr;
    auto *out = static_cast<BYTE *>(rAllocMemory(ctx, publicBytes, KV_POOL_DATA));
    if (out == nullptr) return nullptr;
    const DWORD nr = ReadInteger(der + 2, length - 2, out, L);
    const DWORD ns = nr != 0 ? ReadInteger(der + 2 + nr, length - 2 - nr, out + L, L) : 0;
    if (nr == 0 || ns == 0 || 2 + nr + ns != length) {
        rFreeMemory(ctx, out, KV_POOL_DATA);
        return nullptr;
    }
    return out;
}

// A functional key carrier signs the hash value itself. Its ECDSA signatures come as r || s and leave in the
// reversed DER form unless the raw form was asked for.
BOOL SignOnCarrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, DWORD keySpec,
                   const wchar_t *description, DWORD flags, BYTE *buffer, DWORD *length) {
    const KvCCarrierLayer *layer = KvCCarrierFunctions();
    BYTE value[kMaxValue];
    DWORD valueLength = sizeof value;
    if (!GetHashParam_HP_HASHVAL(ctx, container, hash, value, &valueLength)) return FALSE;
    const void *hashParams = hash->algId == CALG_GR3411 ? zt::provider::Gr3411Of(hash)->params : nullptr;
    ALG_ID signatureAlg = 0, exchangeAlg = 0;
    const DWORD before = rGetLastError(ctx);
    const bool ecdsa =
        (layer->kcar_get_key_alg_id(ctx, container, &signatureAlg, AT_SIGNATURE) && signatureAlg == CALG_ECDSA) ||
        (layer->kcar_get_key_alg_id(ctx, container, &exchangeAlg, AT_KEYEXCHANGE) && exchangeAlg == CALG_ECDH);
    rSetLastError(ctx, before);
    const auto sign = [&](BYTE *out, DWORD *outLength) {
        return layer->kcar_create_full_fkc_signature(ctx, container, value, valueLength, hash->algId, hashParams,
                                                     keySpec, reinterpret_cast<LPCWSTR>(description), flags, out,
                                                     outLength);
    };
    if (!ecdsa || (flags & CRYPT_SIGN_RAW_ECDSA) != 0) return sign(buffer, length);
    DWORD rawLength = 2 * kHalf;
    if (buffer == nullptr) {
        if (!sign(nullptr, &rawLength)) return FALSE;
        *length = rawLength + 8;
        return TRUE;
    }
    BYTE raw[2 * kHalf];
    if (!sign(raw, &rawLength)) return FALSE;
    const DWORD L = rawLength / 2;
    BYTE rs[2 * kHalf] = {};
    std::memcpy(rs, raw, L);
    std::memcpy(rs + kHalf, raw + L, L);
    BYTE der[2 * kHalf + 16];
    DWORD derLength = 0;
    const BOOL ok = WriteEncodedEcdsaSignature(ctx, rs, rawLength, der, &derLength);
    zt::SecureWipe(rs, sizeof rs);
    if (!ok) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (*length < derLength) {
        *length = derLength;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    std::memcpy(buffer, der, derLength);
    *length = derLength;
    return TRUE;
}

BOOL SignHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, DWORD keySpec,
              const wchar_t *description, DWORD flags, BYTE *buffer, DWORD *length) {
    if (hash == nullptr) return KVC_REFUSE(ctx, NTE_BAD_HASH);
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return KVC_REFUSE(ctx, NTE_BAD_KEYSET);
    if (IsVerifyContext(container) && !make_sure_PRSG_physically_initialized(ctx, container))
        return KVC_REFUSE(ctx, rGetLastError(ctx) != 0 ? rGetLastError(ctx) : NTE_FAIL,
                          "random generator not initialized");
    if (!IsVerifyContext(container) && container->carrier != nullptr && !is_simple_csp(ctx, container))
        return SignOnCarrier(ctx, container, hash, keySpec, description, flags, buffer, length);
    auto *key = static_cast<CRYPT_KEY_OBJECT *>(CUK_OpenUserKey_interlocked(ctx, container, keySpec, 0x800, 0));
    if (key == nullptr) return FALSE;
    struct Release {
        _KV_CALL_CTX_ *ctx;
        _CRYPT_CONTAINER_ *container;
        CRYPT_KEY_OBJECT *key;
        ~Release() {
            const DWORD code = rGetLastError(ctx);
            DestroyCryptObject(ctx, container, &key->header);
            rSetLastError(ctx, code);
        }
    } release{ctx, container, key};
    const ALG_ID algId = key->header.algId;
    if ((key->flags & CRYPT_KEY_PAIR_MAY_SIGN) == 0 ||
        !KvCContainerPermits(ctx, container, keySpec, kUseSign))
        return KVC_REFUSE(ctx, NTE_PERM, "PermitSign");
    if (zt::alg::IsRsa(algId)) {
        if ((key->flags & CRYPT_KEY_PRIVATE_NOT_LOADED) != 0 && !CompleteUserKey(ctx, container, key)) return FALSE;
        return SignHashRsa(ctx, container, hash, key, description, flags, buffer, length);
    }
    if (!zt::alg::IsCurvePair(algId)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const bool ecdsa = zt::alg::IsStaticEcdsa(algId);
    const DWORD count = ValueCount(hash);
    if (ecdsa ? ((flags & ~CRYPT_SIGN_RAW_ECDSA) != 0 || (count > 1 && (flags & CRYPT_SIGN_RAW_ECDSA) == 0))
              : (flags & ~CRYPT_SIGN_AUDITED) != 0)
        return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    const DWORD publicBytes = key->keyLength;
    if (ecdsa ? !zt::alg::IsForeignDigest(hash->algId) : !GostHashFits(hash->algId, publicBytes / 2))
        return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    if (zt::alg::IsGost2001(algId) && !Gost2001Allowed(ctx))
        return KVC_REFUSE(ctx, NTE_PERM, "GOST 2001 signature is not allowed");
    const DWORD needed = SingleLength(algId, publicBytes, flags) * count;
    if (buffer == nullptr) {
        *length = needed;
        return TRUE;
    }
    if (*length < needed) {
        *length = needed;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    if (zt::alg::IsGost2001(algId)) {
        const KvCKeyFamilies *f = KvCKeyFamilyTable();
        if (f->warning_for_2001_keys != nullptr && !f->warning_for_2001_keys(ctx, container, 0)) return FALSE;
    }
    // A stored key opened from the cache has its material still on the carrier.
    if ((key->flags & CRYPT_KEY_PRIVATE_NOT_LOADED) != 0 && !CompleteUserKey(ctx, container, key)) return FALSE;
    CRYPT_KEY_PAIR *record = RecordOf(key);
    if (!ParametersMatch(hash, record)) return KVC_REFUSE(ctx, NTE_BAD_ALGID, "parameters mismatch");
    if (record->privateKey == nullptr || !CurveIntact(record->curveParams) ||
        VerifyKeyMaterial(record->privateKey) != 1)
        return KVC_REFUSE(ctx, NTE_FAIL, "corrupt key pair context");
    DWORD written = 0;
    if (!SignValues(ctx, container, hash, key, description, flags, buffer, &written)) return FALSE;
    *length = written;
    return TRUE;
}

BOOL VerifySignature(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, const BYTE *signature,
                     DWORD signatureLength, CRYPT_KEY_OBJECT *key, const wchar_t *description, DWORD flags) {
    zt::provider::ScratchBlock claim(ctx, kVerifyArena);
    if (!claim) return FALSE;
    if (hash == nullptr) return KVC_REFUSE(ctx, NTE_BAD_HASH);
    if (key == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const ALG_ID algId = key->header.algId;
    if ((key->flags & CRYPT_KEY_PRIVATE_NOT_LOADED) != 0 && !CompleteUserKey(ctx, container, key)) return FALSE;
    if (zt::alg::IsRsa(algId)) {
        CRYPT_RSA_KEY *part = RsaPartOf(key);
        if (part == nullptr || part->key == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
        if (uint64_t{key->keyLength} * ValueCount(hash) != signatureLength) return KVC_REFUSE(ctx, NTE_BAD_SIGNATURE);
        return VerifyRsaSignature(ctx, container, hash, signature, signatureLength, part->key, description, flags);
    }
    CRYPT_KEY_PAIR *record = zt::alg::IsCurvePair(algId) ? RecordOf(key) : nullptr;
    if (record == nullptr || record->publicKey == nullptr) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    const bool ecdsa = zt::alg::IsStaticEcdsa(algId);
    const DWORD allowed = CRYPT_VERIFY_NO_KEEP | CRYPT_VERIFY_TRUST | (ecdsa ? CRYPT_SIGN_RAW_ECDSA : 0);
    if ((flags & ~allowed) != 0) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    if (ecdsa) {
        if (!zt::alg::IsForeignDigest(hash->algId)) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
        if (description != nullptr && description[0] != 0) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    } else if (zt::alg::IsStaticGostPair(algId)) {
        const bool trusted = (key->flags & CRYPT_KEY_PAIR_TRUSTED) != 0 || record->privateKey != nullptr ||
                             (flags & CRYPT_VERIFY_TRUST) != 0;
        if (ctx->provider->StrengthenedKeyUsageControl != 0 && !trusted) return KVC_REFUSE(ctx, NTE_BAD_PUBLIC_KEY);
        if (!GostHashFits(hash->algId, key->keyLength / 2)) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    } else {
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    }
    return VerifyValues(ctx, container, hash, key, signature, signatureLength, description, flags) ? TRUE : FALSE;
}

}  // extern "C"
