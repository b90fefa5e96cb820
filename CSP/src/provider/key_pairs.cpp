// Elliptic-curve key pairs: the key object and its CRYPT_KEY_PAIR record made from parameters, from
// private material or from a public-key blob, their duplication and destruction, the public blob's head and
// body, the public point check, and imported private material turned into a verify context's cached pair.
#include "provider/key_pairs.h"

#include <cstring>
#include <memory>

#include <algid_convert.h>
#include <capi/algorithms.h>
#include <gost/keymaterial.h>
#include <gost/owned_key_material.h>
#include <gost/masking.h>
#include <gost/pubkey_material.h>
#include <math/curve_scalar.h>
#include <math/curve_sign.h>
#include <random/prsg.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/arena.h"
#include "provider/container.h"
#include "provider/key_convert.h"
#include "provider/kvtrace.h"
#include "provider/user_keys.h"

namespace {

constexpr DWORD kHeadBytes = CRYPT_PUBLIC_BLOB_HEAD;
constexpr DWORD kStrippedPermissions = CRYPT_KEY_PERM_EXPORT | CRYPT_KEY_PERM_IMPORT_KEY;
constexpr DWORD kBlobExportPermission = 0x200;
constexpr DWORD kFlagExportable = 0x1;
constexpr DWORD kFlagPublicDeferred = 0x1000;
constexpr DWORD kFlagArchivable = 0x4000;
constexpr DWORD kFlagTrusted = 0x10000;
constexpr DWORD kFlagMayAgree = 0x2000;
constexpr DWORD kFlag8000 = 0x8000;
constexpr DWORD kPublicBlobType = 6;
constexpr DWORD kPrivateBlobType = 7;
constexpr DWORD kFlagDifference = 0x400;
constexpr DWORD kCombineArenaBytes = 1776;

DWORD Word32(const BYTE *p) {
    DWORD v;
    std::memcpy(&v, p, 4);
    return v;
}

void PutWord32(BYTE *p, DWORD v) { std::memcpy(p, &v, 4); }

CRYPT_KEY_PAIR *RecordOf(const CRYPT_KEY_OBJECT *key) {
    return key != nullptr ? static_cast<CRYPT_KEY_PAIR *>(key->payload) : nullptr;
}

PRSGenerator *GeneratorOf(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
    return PRSGForCall(ctx, container != nullptr ? container->generator
                                                 : (ctx->provider != nullptr ? ctx->provider->generator : nullptr));
}

struct PointDeleter {
    _KV_CALL_CTX_ *ctx;
    void operator()(EllipticPoint *p) const { DestroyEllipticPoint(ctx, p); }
};
using OwnedPoint = std::unique_ptr<EllipticPoint, PointDeleter>;

// A point in affine Weierstrass form, whatever the form of the curve or of the given point.
OwnedPoint AffineWeierstrass(_KV_CALL_CTX_ *ctx, const EllipticPoint *source, const EllipticCurve *curve) {
    OwnedPoint point(CreateEllipticPoint(ctx, nullptr, nullptr, nullptr, curve->len), PointDeleter{ctx});
    if (point == nullptr) return point;
    CopyEllipticPoint(point.get(), source, curve);
    if (!NormalizeElPointToWeierstrass(ctx, curve, point.get())) point.reset();
    return point;
}

// The public material of a point given as X and Y, least significant byte first, each len bytes: it must
// lie on the curve; it is brought to the curve's form and gets a random Z.
KeyMaterial *PublicMaterialOfXY(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const BYTE *xy,
                                const CRYPT_PARAMS *params) {
    const EllipticCurve *curve = params->curve;
    const DWORD len = curve->len;
    bool zero = true;
    for (DWORD i = 0; i < 2 * len; ++i) zero = zero && xy[i] == 0;
    if (zero) {
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    KeyMaterial *point =
        CreateUserKeyMaterial(ctx, generator, xy, 2 * len, KEY_OPTION_POINT_Z, KEY_MASK_MULGFQ, nullptr, 1);
    if (point == nullptr) return nullptr;
    // A Weierstrass point: checked there first, then again in the curve's own form.
    const bool onCurve = IsEllipticPKM(ctx, point, curve) == 1 || curve->form != EC_FORM_WEIERSTRASS;
    if (!onCurve || ChangeKeyMaterialPointType(ctx, point, curve) != 1 || IsEllipticPKM(ctx, point, curve) != 1 ||
        RemaskPubliclow(ctx, generator, curve, point, 0) != 1) {
        DestroyKeyMaterial(ctx, point);
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    return point;
}

// Reads the point of a public blob: X and Y (or X and a parity byte) of coordinate bytes each; a point
// written with shorter halves (the remaining bytes split in two) is zero-extended.
KeyMaterial *ReadBlobPoint(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const BYTE *data, DWORD available,
                           DWORD coordinate, bool compressed, const CRYPT_PARAMS *params) {
    const EllipticCurve *curve = params->curve;
    const DWORD len = curve->len;
    if (coordinate == 0 || coordinate > len) {
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    BYTE xy[2 * CURVE_MAX_LEN] = {};
    if (compressed) {
        if (available < coordinate + 1) {
            return KVC_REFUSE(ctx, NTE_FAIL);
        }
        BYTE packed[CURVE_MAX_LEN + 1] = {};
        std::memcpy(packed, data, coordinate);
        packed[len] = data[coordinate];
        if (RestoreY(ctx, generator, params, packed, 8 * (len + 1), xy) != 1) {
            return KVC_REFUSE(ctx, NTE_BAD_KEY);
        }
    } else {
        DWORD half = coordinate;
        if (available < 2 * coordinate) {
            if (available == 0 || available % 2 != 0) {
                return KVC_REFUSE(ctx, NTE_BAD_DATA);
            }
            half = available / 2;
        }
        std::memcpy(xy, data, half);
        std::memcpy(xy + len, data + half, half);
    }
    if (2 * coordinate != 64 && 2 * coordinate != 128)
        KVC_TRACE_ERROR(ctx, "length mismatch! %d vs declared %ld.", static_cast<int>(2 * len),
                        static_cast<long>(2 * coordinate));
    KeyMaterial *point = PublicMaterialOfXY(ctx, generator, xy, params);
    zt::SecureWipe(xy, sizeof xy);
    return point;
}

DWORD PairPermissions(DWORD permissions, DWORD flags, bool fromBlob, WORD reserved, ALG_ID algId) {
    DWORD f = permissions & ~kStrippedPermissions;
    if ((flags & kFlagExportable) != 0 && (!fromBlob || (permissions & kBlobExportPermission) != 0))
        f |= CRYPT_KEY_PERM_EXPORT;
    f |= flags & (kFlagPublicDeferred | CRYPT_KEY_CREATE_DEFER_LOAD);
    if ((flags & kFlagArchivable) != 0) f |= CRYPT_KEY_PERM_ARCHIVE;
    f |= CRYPT_KEY_PERM_IMPORT_KEY;
    // A pre-generated pair has no value until KP_X gives it one.
    if ((flags & CRYPT_KEY_CREATE_PREGEN) != 0) f |= CRYPT_KEY_PAIR_NO_VALUE;
    if (reserved == CRYPT_KEY_PAIR_TRUSTED_BLOB || (flags & kFlagTrusted) != 0) f |= CRYPT_KEY_PAIR_TRUSTED;
    if ((algId & CRYPT_OBJECT_CLASS_MASK) == CRYPT_OBJECT_CLASS_EXCHANGE || (flags & kFlagMayAgree) != 0)
        f |= CRYPT_KEY_PAIR_MAY_AGREE;
    if ((flags & kFlag8000) != 0) f |= CRYPT_KEY_PAIR_FLAG_8000;
    return f | CRYPT_KEY_PAIR_MAY_SIGN;
}

// The key object and its record, or null; materials stay the caller's.
CRYPT_KEY_OBJECT *NewPairObject(_KV_CALL_CTX_ *ctx) {
    auto *key = static_cast<CRYPT_KEY_OBJECT *>(rAllocMemory(ctx, sizeof(CRYPT_KEY_OBJECT), KV_POOL_DATA));
    auto *record = static_cast<CRYPT_KEY_PAIR *>(rAllocMemory(ctx, sizeof(CRYPT_KEY_PAIR), KV_POOL_DATA));
    if (key == nullptr || record == nullptr) {
        rFreeMemory(ctx, key, KV_POOL_DATA);
        rFreeMemory(ctx, record, KV_POOL_DATA);
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    std::memset(key, 0, sizeof *key);
    std::memset(record, 0, sizeof *record);
    key->payload = record;
    return key;
}

bool SameWords(const uint64_t *a, const uint64_t *b, DWORD len) { return std::memcmp(a, b, len) == 0; }

// p - y on len bytes (y < p).
void Negate(const uint64_t *p, const uint64_t *y, uint64_t *out, DWORD len) {
    unsigned __int128 borrow = 0;
    for (DWORD i = 0; i < len / 8; ++i) {
        const unsigned __int128 d = static_cast<unsigned __int128>(p[i]) - y[i] - borrow;
        out[i] = static_cast<uint64_t>(d);
        borrow = (d >> 64) != 0 ? 1 : 0;
    }
}

// The sum of a blob's point and an import key's public point, or their difference: both taken to affine
// Weierstrass form and added on the set's curve in that form; the result must be a finite point.
KeyMaterial *CombinePoints(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const CRYPT_PARAMS *params,
                           const KeyMaterial *blobPoint, const KeyMaterial *importPoint, bool difference) {
    // The additions take their temporaries from the call's arena.
    {
        zt::provider::ScratchBlock room(ctx, kCombineArenaBytes);
        if (!room) {
            return KVC_REFUSE(ctx, NTE_FAIL);
        }
    }
    const EllipticCurve *curve = params->curve;
    const DWORD len = curve->len;
    EllipticCurve *w = CreateEllipticCurveByOID(ctx, zt::provider::OidToText(params->oid).c_str(), EC_FORM_WEIERSTRASS);
    KeyMaterial *a = DuplicateKeyMaterial_(ctx, nullptr, blobPoint, 0);
    KeyMaterial *b = DuplicateKeyMaterial_(ctx, nullptr, importPoint, 0);
    KeyMaterial *result = nullptr;
    bool ok = w != nullptr && a != nullptr && b != nullptr && RemaskPubliclow(ctx, nullptr, curve, a, 1) == 1 &&
              RemaskPubliclow(ctx, nullptr, curve, b, 1) == 1;
    if (ok) {
        uint64_t one[CURVE_MAX_LEN / 8] = {1};
        uint64_t by[CURVE_MAX_LEN / 8] = {};
        std::memcpy(by, b->keyShare->data + len, len);
        if (difference) {
            uint64_t negated[CURVE_MAX_LEN / 8] = {};
            Negate(w->p, by, negated, len);
            std::memcpy(by, negated, len);
        }
        OwnedPoint pa(CreateEllipticPoint(ctx, a->keyShare->data, a->keyShare->data + len, one, len),
                      PointDeleter{ctx});
        OwnedPoint pb(CreateEllipticPoint(ctx, b->keyShare->data, by, one, len), PointDeleter{ctx});
        OwnedPoint sum(CreateEllipticPoint(ctx, nullptr, nullptr, nullptr, len), PointDeleter{ctx});
        EllipticWorkArea work;
        ok = pa != nullptr && pb != nullptr && sum != nullptr && IsEllipticPoint_Common(ctx, pa.get(), w) == 1 &&
             IsEllipticPoint_Common(ctx, pb.get(), w) == 1 &&
             AddElPoints_Common(ctx, sum.get(), pa.get(), pb.get(), w, &work) == 1 && sum->infinity == 0 &&
             NormalizeElPoint(ctx, w, sum.get()) == 1;
        if (ok) {
            BYTE xy[2 * CURVE_MAX_LEN] = {};
            std::memcpy(xy, sum->x, len);
            std::memcpy(xy + len, sum->y, len);
            result = PublicMaterialOfXY(ctx, generator, xy, params);
        }
    }
    DestroyKeyMaterial(ctx, a);
    DestroyKeyMaterial(ctx, b);
    if (w != nullptr) DestroyEllipticCurve(ctx, w);
    if (result == nullptr) KVC_REFUSE(ctx, NTE_FAIL);
    return result;
}

}  // namespace

extern "C" {

ALG_ID KeyPairSignatureAlgorithm(ALG_ID algId) { return zt::alg::IsCurvePair(algId) ? zt::alg::SignatureOf(algId) : 0; }

// ECDSA and ECDH pairs take their length from the request or the blob.
DWORD KeyPairPublicBits(ALG_ID algId) { return zt::alg::IsGostPair(algId) ? zt::alg::BitsOf(algId) : 0; }

CRYPT_KEY_OBJECT *CreateKeyPair(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                DWORD keySpec, ALG_ID algId, void *importKey, DWORD permissions, DWORD flags,
                                KeyMaterial *privateMaterial, KeyMaterial *publicMaterial, CRYPT_PARAMS *curve,
                                CRYPT_PARAMS *digestParams, const KV_OID *cipherOid, DWORD writeDigestParams) {
    PRSGenerator *generator = GeneratorOf(ctx, container);
    // What the pair does not take over is destroyed on the way out, refused or not.
    OwnedKeyMaterial ownedPrivate(ctx, privateMaterial);
    OwnedKeyMaterial ownedPublic(ctx, publicMaterial);
    BYTE version = CRYPT_KEY_PAIR_VERSION;
    WORD reserved = 0;
    DWORD bits = 0;
    bool compressed = false;
    if (blob != nullptr) {
        if (blobLength <= kHeadBytes) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        algId = Word32(blob + 4);
        if (!zt::alg::IsCurvePair(algId)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
        version = blob[1];
        std::memcpy(&reserved, blob + 2, 2);
        bits = Word32(blob + 12);
        if ((bits & 0xF) == 8) {
            compressed = true;
            bits = 2 * bits - 16;
        }
    } else {
        if (!zt::alg::IsCurvePair(algId)) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        bits = KeyPairPublicBits(algId);
        if (bits == 0) bits = 2 * (flags >> CRYPT_KEY_LENGTH_SHIFT);
    }
    if (bits == 0 || bits % 16 != 0) return KVC_REFUSE(ctx, NTE_BAD_DATA);

    // Parameters: from the blob, else as given, else the container's.
    CERT_GR3410_PARAMETERS sets{curve, digestParams, cipherOid, writeDigestParams};
    DWORD cursor = 0;
    if (blob != nullptr) {
        const DWORD taken = e2b_CERT_GR3410_PARAMETERS(ctx, blob + kHeadBytes, blobLength - kHeadBytes, algId, &sets);
        if (taken == 0) return KVC_REFUSE(ctx, KVC_KEPT_CODE);
        cursor = kHeadBytes + taken;
    } else if (container != nullptr) {
        if (sets.curve == nullptr && zt::alg::IsEphemeral(algId))
            sets.curve = get_ec_params_by_algid(ctx, container, algId, bits);
        if (sets.curve == nullptr) sets.curve = KvCKeyParams(container, 2);
    }
    if (sets.curve == nullptr || sets.curve->curve == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (container != nullptr && !zt::alg::IsEcdsa(algId)) {
        if (sets.cipherOid == nullptr) {
            CRYPT_PARAMS *cipher = get_def_cipher_params_by_algid(container, algId);
            if (cipher != nullptr) sets.cipherOid = cipher->oid;
        }
        if (sets.digest == nullptr) sets.digest = get_def_hash_params_by_algid(container, algId);
    }
    const EllipticCurve *ec = sets.curve->curve;
    if (bits / 16 != ec->pLen) return KVC_REFUSE(ctx, NTE_BAD_DATA);

    CRYPT_KEY_OBJECT *key = NewPairObject(ctx);
    if (key == nullptr) return KVC_REFUSE(ctx, KVC_KEPT_CODE);
    CRYPT_KEY_PAIR *record = RecordOf(key);
    key->header.algId = algId;
    key->flags = PairPermissions(permissions, flags, blob != nullptr, reserved, algId);
    key->firstLength = bits;
    key->keyLength = bits / 8;
    key->keySpec = keySpec;
    record->version = version;
    record->algId = algId;
    record->magic = CRYPT_KEY_PAIR_MAGIC;
    record->bitLength = bits;
    record->curveParams = sets.curve;
    record->digestParams = sets.digest;
    record->cipherParamsOid = sets.cipherOid;
    record->flags = sets.writeDigest != 0 ? CRYPT_KEY_PAIR_WRITE_DIGEST_PARAMS : 0;

    bool ok = true;
    if (blob != nullptr) {
        record->blobType = kPublicBlobType;
        record->publicKey =
            ReadBlobPoint(ctx, generator, blob + cursor, blobLength - cursor, bits / 16, compressed, sets.curve);
        ok = record->publicKey != nullptr;
        // An import key that holds only a public point moves the blob's point by it.
        const CRYPT_KEY_OBJECT *lender = static_cast<const CRYPT_KEY_OBJECT *>(importKey);
        const CRYPT_KEY_PAIR *lent =
            lender != nullptr && lender->header.algId != CALG_AGREED_KEY ? RecordOf(lender) : nullptr;
        if (ok && lent != nullptr && lent->privateKey == nullptr && lent->publicKey != nullptr) {
            KeyMaterial *moved = CombinePoints(ctx, generator, sets.curve, record->publicKey, lent->publicKey,
                                               (flags & kFlagDifference) != 0);
            DestroyKeyMaterial(ctx, record->publicKey);
            record->publicKey = moved;
            ok = moved != nullptr;
        }
    } else {
        record->blobType = kPrivateBlobType;
        if ((flags & CRYPT_KEY_CREATE_DEFER_LOAD) == 0) {
            if (privateMaterial != nullptr) {
                ok = RemaskKeyMaterialAnyEx(ctx, generator, privateMaterial, sets.curve, KEY_MASK_MULGFQ) == 1 ||
                     KVC_REFUSE(ctx, NTE_FAIL);
                record->privateKey = ownedPrivate.release();
                record->publicKey = ownedPublic.release();
            } else {
                if (getQ32ByCRYPT_PARAMS(sets.curve) == nullptr) ok = KVC_REFUSE(ctx, NTE_FAIL);
                if (ok) {
                    record->privateKey = CreateUserKeyMaterial(ctx, generator, nullptr, ec->len, KEY_OPTION_MASK,
                                                               KEY_MASK_MULGFQ, sets.curve->oid, 0);
                    ok = record->privateKey != nullptr || KVC_REFUSE(ctx, NTE_FAIL);
                }
            }
            if (ok && record->publicKey == nullptr && (key->flags & CRYPT_KEY_PAIR_NO_VALUE) == 0 &&
                (flags & kFlagPublicDeferred) == 0) {
                record->publicKey = CreatePublicKeyMaterial(ctx, generator, record);
                ok = record->publicKey != nullptr || KVC_REFUSE(ctx, NTE_FAIL);
            }
        }
    }
    if (!ok) {
        const DWORD code = rGetLastError(ctx);
        DestroyKeyPairObject(ctx, key);
        return KVC_REFUSE(ctx, code != 0 ? code : NTE_FAIL);
    }
    return key;
}

CRYPT_KEY_OBJECT *DuplicateKeyPair(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair) {
    const CRYPT_KEY_PAIR *source = RecordOf(pair);
    if (source == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return nullptr;
    }
    CRYPT_KEY_OBJECT *copy = NewPairObject(ctx);
    if (copy == nullptr) return nullptr;
    CRYPT_KEY_PAIR *record = RecordOf(copy);
    std::memcpy(copy, pair, sizeof *copy);
    copy->payload = record;
    std::memcpy(record, source, sizeof *record);
    record->privateKey = nullptr;
    record->publicKey = nullptr;
    record->publicTable = nullptr;
    record->reservedWord = 0;
    record->kdfTree = nullptr;
    PRSGenerator *generator = GeneratorOf(ctx, container);
    bool ok = true;
    if (source->privateKey != nullptr) {
        record->privateKey = DuplicateUserKeyMaterial(ctx, generator, source->privateKey, source->curveParams,
                                                      source->privateKey->maskType);
        ok = record->privateKey != nullptr;
    }
    if (ok && source->publicKey != nullptr) {
        record->publicKey = DuplicateKeyMaterial_(ctx, generator, source->publicKey, 0);
        ok = record->publicKey != nullptr;
    }
    if (ok && source->publicTable != nullptr) {
        record->publicTable = DuplicateDataBlob(ctx, source->publicTable);
        ok = record->publicTable != nullptr;
    }
    if (!ok) {
        DestroyKeyPairObject(ctx, copy);
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    return copy;
}

void DestroyKeyPairObject(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *pair) {
    if (pair == nullptr) return;
    DestroyKeyPair(ctx, RecordOf(pair));
    pair->payload = nullptr;
    rFreeMemory(ctx, pair, KV_POOL_DATA);
}

void FillEllipticKeyBlobHeader(const CRYPT_KEY_OBJECT *pair, DWORD flags, BYTE *out, DWORD blobType) {
    const CRYPT_KEY_PAIR *record = RecordOf(pair);
    ALG_ID algId = record->algId;
    if (blobType == CRYPT_PUBLICKEYBLOB || blobType == CRYPT_PUBLICKEYBLOBEX) algId = KeyPairSignatureAlgorithm(algId);
    out[0] = static_cast<BYTE>(blobType);
    out[1] = record->version;
    std::memcpy(out + 2, &record->reserved, 2);
    PutWord32(out + 4, algId);
    PutWord32(out + 8, CRYPT_KEY_PAIR_MAGIC);
    const DWORD bits = record->bitLength;
    PutWord32(out + 12, (flags & CRYPT_EXPORT_COMPRESSED) != 0 ? bits / 2 + 8 : bits);
}

BOOL ExportKeyPair(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair, void *exportKey,
                   DWORD blobType, DWORD flags, BYTE *buffer, DWORD *length) {
    (void)exportKey;
    CRYPT_KEY_PAIR *record = RecordOf(pair);
    if (record == nullptr || record->publicKey == nullptr || record->curveParams == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    DWORD size = 0;
    if (!b2e_CRYPT_COMMON_KEY(ctx, nullptr, &size, pair, container, nullptr, blobType, flags)) return FALSE;
    if (buffer == nullptr) {
        *length = size;
        return TRUE;
    }
    if (*length < size) {
        *length = size;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    std::memset(buffer, 0, size);
    BYTE *cursor = buffer;
    DWORD written = 0;
    if (!b2e_CRYPT_COMMON_KEY(ctx, &cursor, &written, pair, container, nullptr, blobType, flags)) return FALSE;
    *length = written;
    return TRUE;
}

BOOL MakePublicBlobForOpenKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KV_OID *cipherOid, ALG_ID algId,
                              const BYTE *point, DWORD pointBytes, const KV_OID *paramOid, BYTE *buffer,
                              DWORD *length) {
    const ALG_ID normalised = KeyPairSignatureAlgorithm(algId);
    if (zt::alg::IsEphemeral(algId) || normalised == 0) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    CRYPT_PARAMS *params = connect_container_lpcrypt_params(ctx, KeyPairParamsKind(algId), paramOid);
    if (params == nullptr || point == nullptr || pointBytes == 0 || pointBytes % 2 != 0)
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const KV_OID *digest = nullptr;
    if (!zt::alg::IsEcdsa(algId)) {
        const CRYPT_PARAMS *set = get_def_hash_params_by_algid(container, algId);
        if (set != nullptr && KvCWriteDigestParams(ctx, params) != 0) digest = set->oid;
        // The cipher set travels with GOST R 34.10-2012 keys only.
        if (cipherOid == nullptr && !zt::alg::IsGost2001(algId)) {
            const CRYPT_PARAMS *cipher = get_def_cipher_params_by_algid(container, algId);
            if (cipher != nullptr) cipherOid = cipher->oid;
        }
    }
    const DWORD paramBytes = b2e_CERT_GR3410_PARAMETERS(algId, params->oid, digest, cipherOid, nullptr);
    if (paramBytes == 0) return KVC_REFUSE(ctx, NTE_FAIL);
    // Both coordinates at their full length, as the pairs' own blobs are written.
    const DWORD size = kHeadBytes + paramBytes + pointBytes;
    if (buffer == nullptr) {
        *length = size;
        return TRUE;
    }
    if (*length < size) {
        *length = size;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    buffer[0] = kPublicBlobType;
    buffer[1] = CRYPT_KEY_PAIR_VERSION;
    buffer[2] = buffer[3] = 0;
    PutWord32(buffer + 4, normalised);
    PutWord32(buffer + 8, CRYPT_KEY_PAIR_MAGIC);
    PutWord32(buffer + 12, 8 * pointBytes);
    b2e_CERT_GR3410_PARAMETERS(algId, params->oid, digest, cipherOid, buffer + kHeadBytes);
    std::memcpy(buffer + kHeadBytes + paramBytes, point, pointBytes);
    *length = size;
    return TRUE;
}

BOOL CheckECCPubKey(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *pair) {
    const CRYPT_KEY_PAIR *record = RecordOf(pair);
    if (record == nullptr || record->publicKey == nullptr || record->curveParams == nullptr ||
        record->curveParams->curve == nullptr)
        return FALSE;
    const EllipticCurve *curve = record->curveParams->curve;
    if (ChangeKeyMaterialPointType(ctx, record->publicKey, curve) != 1) return FALSE;
    OwnedPoint q(CreateEllipticPointFromKeyMaterial(ctx, record->publicKey, curve), PointDeleter{ctx});
    if (q == nullptr || q->infinity != 0 || IsEllipticPoint_Common(ctx, q.get(), curve) != 1) return FALSE;
    OwnedPoint qa = AffineWeierstrass(ctx, q.get(), curve);
    OwnedPoint pa = AffineWeierstrass(ctx, curve->basePoint, curve);
    if (qa == nullptr || pa == nullptr) return FALSE;
    const DWORD len = curve->len;
    if (SameWords(qa->x, pa->x, len) && SameWords(qa->y, pa->y, len)) return FALSE;
    if ((record->algId & 0x1E00) == 0xA00 && SameWords(qa->x, pa->x, len)) {
        uint64_t minusY[CURVE_MAX_LEN / 8] = {};
        Negate(curve->p, pa->y, minusY, len);
        if (SameWords(qa->y, minusY, len)) return FALSE;
    }
    return TRUE;
}

BOOL BuildKeyPairPublicTable(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair) {
    CRYPT_KEY_PAIR *record = RecordOf(pair);
    if (record == nullptr || record->publicKey == nullptr) return KVC_REFUSE(ctx, NTE_FAIL);
    const EllipticCurve *curve = record->curveParams->curve;
    if (record->publicTable != nullptr || curve->montBasePoint != nullptr) return TRUE;
    if (ChangeKeyMaterialPointType(ctx, record->publicKey, curve) != 1) return KVC_REFUSE(ctx, NTE_FAIL);
    record->publicTable =
        CreateEllipticTabPublic(ctx, GeneratorOf(ctx, container), curve, record->publicKey, EC_TAB_ODD);
    return record->publicTable != nullptr || KVC_REFUSE(ctx, rGetLastError(ctx) != 0 ? rGetLastError(ctx) : NTE_FAIL);
}

CRYPT_KEY_OBJECT *CreateCommonKeyFromImportedEllipticPrivateKeyMaterial(
    _KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, KeyMaterial *material, ALG_ID algId, DWORD attributeFlags,
    const KV_OID *paramOid, const KV_OID *cipherOid, DWORD writeDigestParams) {
    OwnedKeyMaterial owned(ctx, material);
    const bool ephemeral = zt::alg::IsEphemeral(algId);
    const DWORD keySpec = ephemeral ? 0 : AlgID_2_KeySpec(algId);
    CRYPT_PARAMS *params = connect_container_lpcrypt_params(ctx, KeyPairParamsKind(algId), paramOid);
    if (params == nullptr || params->curve == nullptr) return KVC_REFUSE(ctx, NTE_FAIL);
    const DWORD flags = (8 * params->curve->pLen) << CRYPT_KEY_LENGTH_SHIFT | (attributeFlags & 0xFFFF);
    if (!zt::provider::IsVerifyContext(container) && !ephemeral)
        return StoreImportedUserKey(ctx, container, owned.release(), algId, keySpec, flags, params, cipherOid,
                                    writeDigestParams);
    PRSGenerator *generator = GeneratorOf(ctx, container);
    if (!ephemeral && RemaskKeyMaterialAnyEx(ctx, generator, material, params, KEY_MASK_MULGFQ) != 1)
        return KVC_REFUSE(ctx, NTE_FAIL);
    CRYPT_KEY_OBJECT *pair =
        CreateKeyPair(ctx, container, nullptr, 0, keySpec, algId, nullptr, CRYPT_KEY_PAIR_PERMISSIONS, flags,
                      owned.release(), nullptr, params, nullptr, cipherOid, writeDigestParams);
    if (pair == nullptr) return nullptr;
    AddCryptObjToContainer(ctx, nullptr, algId, CRYPT_OBJECT_KIND_KEY, &pair->header);
    if (keySpec == AT_KEYEXCHANGE || keySpec == AT_SIGNATURE) {
        void *&slot = container->verifyKeys[keySpec == AT_SIGNATURE ? 0 : 1];
        if (slot != nullptr) {
            DestroyKeyPairObject(ctx, pair);
            return KVC_REFUSE(ctx, NTE_PERM, "%s", keySpec == AT_SIGNATURE ? "signature" : "exchange");
        }
        if (keySpec == AT_KEYEXCHANGE) KvCSetKeyParams(container, 2, params);
        slot = pair;
        return static_cast<CRYPT_KEY_OBJECT *>(DuplicateCryptObject(ctx, container, pair));
    }
    AddCryptObjToContainer(ctx, container, algId, CRYPT_OBJECT_KIND_KEY, &pair->header);
    return pair;
}

void log_public_key_in_sign(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair) {
    (void)container;
    const CRYPT_KEY_PAIR *record = RecordOf(pair);
    TSupportDbContext_ *trace = KvCTraceContext(ctx);
    if (record == nullptr || record->publicKey == nullptr || !support_print_is(trace, KVC_TRACE_CALL_MASK)) return;
    // A copy is taken to plain form, so that the pair's own point keeps its form.
    KeyMaterial *plain = DuplicateKeyMaterial_(ctx, nullptr, record->publicKey, 0);
    if (plain == nullptr) return;
    if (RemaskPubliclow(ctx, nullptr, record->curveParams->curve, plain, 1) == 1)
        support_cprint_hex(trace, __FILE__, __LINE__, "log_public_key_in_sign",
                           "Signing with public key:", plain->keyShare->data, 2 * record->curveParams->curve->len);
    DestroyKeyMaterial(ctx, plain);
}

void FillKeyPairFamily(KvCKeyFamilies *families) {
    families->CreateKeyPair = CreateKeyPair;
    families->DuplicateKeyPair = DuplicateKeyPair;
    families->DestroyKeyPair = DestroyKeyPairObject;
    families->GetKeyPairParam = GetKeyPairParam;
    families->SetKeyPairParam = SetKeyPairParam;
}

void InstallKeyPairs(void) { FillKeyPairFamily(KvCBuiltKeyFamilies()); }

}  // extern "C"
