// Key agreement: the GOST agreed key that holds both pairs until its key-encryption key is needed, the
// shared point of a private key and a peer's public point (cofactor included on twisted Edwards sets), the
// ECDH secret of the foreign family, and the placement of the agreed key-encryption key (the VKO hash of the
// shared point, or a carrier's masked result) into the session key's context.
#include "provider/key_agreement.h"

#include <cstring>
#include <memory>

#include <capi/algorithms.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <gost/pubkey_material.h>
#include <math/curve_scalar.h>
#include <math/montgomery.h>
#include <math/mpint.h>
#include <random/prsg.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/hash.h"
#include "provider/kcar.h"
#include "provider/key_pairs.h"
#include "provider/kvtrace.h"
#include "provider/pool_secret.h"
#include "provider/tls_master.h"
#include "provider/user_keys.h"

namespace {

constexpr DWORD kTlsMasterFlag = 0x4000;
constexpr DWORD kCarrierMaskBytes = 32;
constexpr DWORD kCarrierRandomMask = 2;
constexpr DWORD kCipherKind = 31;
constexpr DWORD kAgreedPermissions = 0xFB;

CRYPT_KEY_PAIR *RecordOf(CRYPT_KEY_OBJECT *key) {
    return key != nullptr ? static_cast<CRYPT_KEY_PAIR *>(key->payload) : nullptr;
}

// The pair record of a key object, the object's shell released: the record goes on living in a context.
CRYPT_KEY_PAIR *TakeRecord(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *pair) {
    CRYPT_KEY_PAIR *record = RecordOf(pair);
    pair->payload = nullptr;
    rFreeMemory(ctx, pair, KV_POOL_DATA);
    return record;
}

struct PointDeleter {
    _KV_CALL_CTX_ *ctx;
    void operator()(EllipticPoint *p) const { DestroyEllipticPoint(ctx, p); }
};
using OwnedPoint = std::unique_ptr<EllipticPoint, PointDeleter>;

// Wipes both coordinates of a point before it is destroyed.
void WipePoint(_KV_CALL_CTX_ *ctx, EllipticPoint *point, DWORD len) {
    if (point == nullptr) return;
    if (point->x != nullptr) zt::SecureWipe(point->x, len);
    if (point->y != nullptr) zt::SecureWipe(point->y, len);
    if (point->z != nullptr) zt::SecureWipe(point->z, len);
    DestroyEllipticPoint(ctx, point);
}

// k = 4k, brought below 2^(64 words) by subtracting q while the carry word is not zero: the cofactor of the
// twisted Edwards sets. The subtractions run in every case and are kept by mask, whatever k is.
void TimesCofactor(uint64_t *k, const uint64_t *q, DWORD words) {
    uint64_t carry = 0;
    for (DWORD i = 0; i < words; ++i) {
        const uint64_t next = k[i] >> 62;
        k[i] = (k[i] << 2) | carry;
        carry = next;
    }
    k[words] = carry;
    for (int round = 0; round < 4; ++round) {
        const uint64_t keep = 0 - static_cast<uint64_t>(k[words] != 0);
        unsigned __int128 borrow = 0;
        for (DWORD i = 0; i <= words; ++i) {
            const unsigned __int128 d = static_cast<unsigned __int128>(k[i]) - (i < words ? q[i] : 0) - borrow;
            borrow = (d >> 64) != 0 ? 1 : 0;
            k[i] = (static_cast<uint64_t>(d) & keep) | (k[i] & ~keep);
        }
    }
}

// The hash of the shared point by the agreement's algorithm; the value (32 or 64 bytes) into out.
bool AgreementHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID hashAlgId, const CRYPT_KEY_PAIR *own,
                   const BYTE *xy, DWORD length, BYTE *out, DWORD *outLength) {
    CRYPT_PARAMS_ENTRY *entry = nullptr;
    if (hashAlgId == CALG_GR3411) {
        if (own->digestParams != nullptr) entry = own->digestParams->entry;
    } else if (hashAlgId != CALG_GR3411_2012_256 && hashAlgId != CALG_GR3411_2012_512) {
        return KVC_REFUSE(ctx, NTE_FAIL);
    }
    CRYPT_HASH_OBJECT *hash = CreateHash(ctx, container, hashAlgId, nullptr, 0, entry);
    if (hash == nullptr) return rGetLastError(ctx) == NTE_NO_MEMORY ? false : KVC_REFUSE(ctx, NTE_FAIL);
    bool ok = HashData(ctx, hash, xy, length) != FALSE;
    DWORD size = 64;
    if (ok) ok = GetHashParam_HP_HASHVAL(ctx, container, hash, out, &size) != FALSE;
    DestroyHash(ctx, hash);
    if (!ok) return rGetLastError(ctx) != 0 ? false : KVC_REFUSE(ctx, NTE_FAIL);
    *outLength = size;
    return true;
}

// A plain value of 32 or 64 bytes as the additively masked material of a GOST 28147-89 context, with its twin.
bool PlaceKey(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const BYTE *value, DWORD length, KeyMaterial **current,
              KeyMaterial **original) {
    KeyMaterial *key =
        CreateUserKeyMaterial(ctx, generator, value, length, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
    KeyMaterial *twin = key != nullptr ? DuplicateKeyMaterial_(ctx, generator, key, 1) : nullptr;
    if (twin == nullptr) {
        DestroyKeyMaterial(ctx, key);
        return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    }
    DestroyKeyMaterial(ctx, *current);
    DestroyKeyMaterial(ctx, *original);
    *current = key;
    *original = twin;
    return true;
}

// The carrier's agreement: its 32-byte result, whose mask share grows by the mask that the carrier used.
bool CarrierAgreement(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, _CRYPT_CONTAINER_ *container,
                      CRYPT_SESSION_KEY *part, const BYTE *ukm) {
    const KvCCarrierLayer *layer = KvCCarrierFunctions();
    CContext *context = part->context;
    CRYPT_KEY_PAIR *own = context->keyPair;
    const DWORD keySpec =
        (own->algId & CRYPT_OBJECT_CLASS_MASK) == CRYPT_OBJECT_CLASS_SIGNATURE ? AT_SIGNATURE : AT_KEYEXCHANGE;
    DWORD mode = 0;
    rSetLastError(ctx, 0);
    if (!layer->kcar_is_able_dh(ctx, container, keySpec, &mode))
        return KVC_REFUSE(ctx, rGetLastError(ctx) != 0 ? rGetLastError(ctx) : NTE_FAIL);
    // The peer's public key travels as its public blob: a pair object around the record for the writer.
    CRYPT_KEY_OBJECT shell{};
    shell.header.algId = context->peerKeyPair->algId;
    shell.payload = context->peerKeyPair;
    shell.keyLength = context->peerKeyPair->bitLength / 8;
    DWORD blobLength = 0;
    if (!ExportKeyPair(ctx, container, &shell, nullptr, CRYPT_PUBLICKEYBLOB, 0, nullptr, &blobLength))
        return KVC_REFUSE(ctx, rGetLastError(ctx) != 0 ? rGetLastError(ctx) : NTE_BAD_KEY);
    auto *blob = static_cast<BYTE *>(rAllocMemory(ctx, blobLength, KV_POOL_DATA));
    if (blob == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    BYTE mask[kCarrierMaskBytes] = {};
    BYTE secret[kCarrierMaskBytes] = {};
    bool ok = ExportKeyPair(ctx, container, &shell, nullptr, CRYPT_PUBLICKEYBLOB, 0, blob, &blobLength) != FALSE;
    if (ok && mode == kCarrierRandomMask) ok = generator->MakeRandom(ctx, generator, mask, sizeof mask, 0) != FALSE;
    rSetLastError(ctx, 0);
    if (ok)
        ok = layer->kcar_perform_dh(ctx, container, keySpec, ukm, 8, blob, blobLength, mask, secret) == ERROR_SUCCESS;
    rFreeMemory(ctx, blob, KV_POOL_DATA);
    KeyMaterial *key = nullptr;
    if (ok) {
        // The carrier's value is secret + mask; the material keeps it split: share = value, mask share += mask.
        key = CreateUserKeyMaterial(ctx, generator, secret, sizeof secret, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
        ok = key != nullptr;
        if (ok) {
            BigAdd(key->maskShare->data, mask, key->maskShare->data, sizeof mask);
            CheckKeyMaterial(key);
        }
    }
    zt::SecureWipe(secret, sizeof secret);
    zt::SecureWipe(mask, sizeof mask);
    KeyMaterial *twin = ok ? DuplicateKeyMaterial_(ctx, generator, key, 1) : nullptr;
    if (twin == nullptr) {
        DestroyKeyMaterial(ctx, key);
        return KVC_REFUSE(ctx, rGetLastError(ctx) != 0 ? rGetLastError(ctx) : NTE_BAD_KEY);
    }
    DestroyKeyMaterial(ctx, context->key);
    DestroyKeyMaterial(ctx, context->savedKey);
    context->key = key;
    context->savedKey = twin;
    part->state |= SESSION_STATE_AGREEMENT_PAIRS | SESSION_STATE_AGREED_COMPUTED;
    return true;
}

}  // namespace

extern "C" {

EllipticPoint *CalculateEccDH(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KeyMaterial *privateKey,
                              CRYPT_KEY_PAIR *peer) {
    if (privateKey == nullptr || peer == nullptr || peer->publicKey == nullptr || peer->curveParams == nullptr ||
        peer->curveParams->curve == nullptr)
        return nullptr;
    const EllipticCurve *curve = peer->curveParams->curve;
    const DWORD len = curve->len;
    const DWORD words = len / 8;
    if (ChangeKeyMaterialPointType(ctx, peer->publicKey, curve) != 1) return nullptr;
    OwnedPoint point(CreateEllipticPointFromKeyMaterial(ctx, peer->publicKey, curve), PointDeleter{ctx});
    if (point == nullptr) return nullptr;
    if (peer->publicTable == nullptr && curve->montBasePoint == nullptr) {
        PRSGenerator *generator = PRSGForCall(ctx, container != nullptr ? container->generator : nullptr);
        peer->publicTable = CreateEllipticTabPublic(ctx, generator, curve, peer->publicKey, EC_TAB_ODD);
        if (peer->publicTable == nullptr) return nullptr;
    }
    zt::SecretBytes held = zt::provider::PoolSecret(ctx, len + 8, KV_POOL_DATA);
    if (!held) return nullptr;
    auto *k = reinterpret_cast<uint64_t *>(held.data());
    bool ok = DemaskKeyMaterial(ctx, reinterpret_cast<const DWORD *>(curve->qCopy), privateKey,
                                reinterpret_cast<BYTE *>(k)) == 1;
    if (ok && curve->form != EC_FORM_WEIERSTRASS)
        TimesCofactor(k, reinterpret_cast<const uint64_t *>(curve->qCopy), words);
    if (ok) {
        const auto *scalar = reinterpret_cast<const DWORD *>(k);
        if (peer->publicTable != nullptr)
            ok = EllipticTabMultiple(ctx, curve, point.get(), peer->publicTable->data, scalar,
                                     peer->publicTable->tag) == 1;
        else
            ok = EllipticMultipleMontgomery(ctx, curve, point.get(), scalar, 0) == 1;
    }
    ok = ok && point->infinity == 0 && NormalizeElPointToWeierstrass(ctx, curve, point.get()) == 1;
    held.reset();
    if (!ok) {
        WipePoint(ctx, point.release(), len);
        return nullptr;
    }
    return point.release();
}

CRYPT_KEY_OBJECT *CreateDHExchangeKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *own,
                                      CRYPT_KEY_OBJECT *peer) {
    CRYPT_KEY_PAIR *mine = RecordOf(own);
    CRYPT_KEY_PAIR *theirs = RecordOf(peer);
    using zt::provider::OidEqual;
    if (mine == nullptr || theirs == nullptr || mine->privateKey == nullptr ||
        VerifyKeyMaterial(mine->privateKey) != 1 || mine->curveParams == nullptr || theirs->curveParams == nullptr ||
        !OidEqual(mine->curveParams->oid, theirs->curveParams->oid) ||
        // A blob may leave its digest set out; when both name one, they must agree.
        (mine->digestParams != nullptr && theirs->digestParams != nullptr &&
         !OidEqual(mine->digestParams->oid, theirs->digestParams->oid))) {
        rSetLastError(ctx, NTE_FAIL);
        return nullptr;
    }
    if (!zt::alg::IsGostPair(own->header.algId) || !zt::alg::IsGostSignatureKey(theirs->algId)) {
        rSetLastError(ctx, NTE_FAIL);
        return nullptr;
    }
    CRYPT_PARAMS *params = nullptr;
    if (theirs->cipherParamsOid != nullptr)
        params = connect_container_lpcrypt_params(ctx, kCipherKind, theirs->cipherParamsOid);
    if (params == nullptr) params = get_def_cipher_params_by_algid(container, own->header.algId);
    const bool exportable = (own->flags & CRYPT_KEY_PAIR_FLAG_8000) == 0 || (own->flags & CRYPT_KEY_PERM_EXPORT) != 0;
    CRYPT_KEY_OBJECT *key = CreateSessionKey(ctx, container, CALG_G28147, nullptr, 0, params, kAgreedPermissions,
                                             exportable ? CRYPT_EXPORTABLE : 0);
    if (key == nullptr) return nullptr;
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    CContext *context = part->context;
    DestroyKeyMaterial(ctx, context->key);
    DestroyKeyMaterial(ctx, context->savedKey);
    context->key = context->savedKey = nullptr;
    CRYPT_KEY_OBJECT *copy = DuplicateKeyPair(ctx, container, own);
    if (copy == nullptr) {
        const DWORD code = rGetLastError(ctx);
        DestroySessionKey(ctx, key);
        rSetLastError(ctx, code != 0 ? code : NTE_NO_MEMORY);
        return nullptr;
    }
    context->keyPair = TakeRecord(ctx, copy);
    context->peerKeyPair = TakeRecord(ctx, peer);
    part->state |= SESSION_STATE_AGREEMENT_PAIRS;
    part->agreementHashAlgId = zt::alg::IsGost2001(own->header.algId) ? CALG_GR3411 : CALG_GR3411_2012_256;
    key->header.algId = CALG_AGREED_KEY;
    return key;
}

CRYPT_KEY_OBJECT *CreateForeignAgreedSecret(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *own,
                                            CRYPT_KEY_OBJECT *peer, DWORD genFlags) {
    CRYPT_KEY_PAIR *mine = RecordOf(own);
    CRYPT_KEY_PAIR *theirs = RecordOf(peer);
    if (mine == nullptr || theirs == nullptr || mine->privateKey == nullptr) {
        rSetLastError(ctx, NTE_FAIL);
        return nullptr;
    }
    EllipticPoint *point = CalculateEccDH(ctx, container, mine->privateKey, theirs);
    if (point == nullptr) {
        if (rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
        return nullptr;
    }
    const DWORD len = theirs->curveParams->curve->len;
    // The coordinate length of the curve (P-384 keeps its 48 bytes in a 64-byte slot).
    const DWORD coordinate = theirs->bitLength != 0 ? theirs->bitLength / 16 : len;
    CRYPT_KEY_OBJECT *key = nullptr;
    PRSGenerator *generator = PRSGForCall(ctx, container != nullptr ? container->generator : nullptr);
    KeyMaterial *material = CreateUserKeyMaterial(ctx, generator, reinterpret_cast<const BYTE *>(point->x), coordinate,
                                                  KEY_OPTION_MASK, KEY_MASK_ADD2, nullptr, 0);
    const DWORD flags = genFlags | (coordinate << 19);
    if (material == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
    } else if ((genFlags & kTlsMasterFlag) != 0) {
        // The master key takes the material over, also when it refuses it.
        key = CreateMasterKey(ctx, container, material, CRYPT_MASTER_KEY_PERMISSIONS, flags);
    } else {
        key = CreateSessionKeyForeign(ctx, container, CALG_GENERIC_SECRET, material, SESSION_SOURCE_MATERIAL,
                                      kAgreedPermissions, flags);
        if (key == nullptr) DestroyKeyMaterial(ctx, material);
    }
    WipePoint(ctx, point, len);
    return key;
}

BOOL AgreementPending(const CRYPT_SESSION_KEY *part) {
    return (part->state & SESSION_STATE_AGREEMENT_PAIRS) != 0 &&
           (part->state & (SESSION_STATE_AGREED_IN_SLOTS | SESSION_STATE_AGREED_COMPUTED)) == 0;
}

void SetImportKeyMaterial(CRYPT_SESSION_KEY *part) {
    CContext *context = part->context;
    std::swap(context->key, context->secondKey);
    std::swap(context->savedKey, context->savedSecondKey);
}

BOOL PrepareExchangeECCDHKey(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, _CRYPT_CONTAINER_ *container,
                             CRYPT_SESSION_KEY *part, DWORD placement, BYTE *out) {
    CContext *context = part->context;
    if (context == nullptr || context->keyPair == nullptr || context->peerKeyPair == nullptr ||
        context->keyPair->curveParams == nullptr || context->keyPair->curveParams->curve == nullptr)
        return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    CRYPT_KEY_PAIR *own = context->keyPair;
    CRYPT_KEY_PAIR *peer = context->peerKeyPair;
    const EllipticCurve *curve = own->curveParams->curve;
    const DWORD len = curve->len;
    const DWORD stateAtEntry = part->state;
    BYTE ukm[CURVE_MAX_LEN] = {};
    // An 8-byte UKM unless parameter 108 gave a longer one (the 16 bytes of a KEG agreement).
    std::memcpy(ukm, context->iv, context->ivLength > 8 && context->ivLength <= len ? context->ivLength : 8);
    // A functional carrier agrees with its own key; the output of X and Y is the software path's alone.
    if (container != nullptr && container->carrier != nullptr && !is_simple_csp(ctx, container) &&
        !zt::alg::IsEphemeral(own->algId) && out == nullptr)
        return CarrierAgreement(ctx, generator, container, part, ukm) ? TRUE : FALSE;

    // The scratch holds X and Y and the hash value; it is wiped on every path.
    const DWORD scratchBytes = 3 * len + peer->bitLength / 8;
    zt::SecretBytes scratchHeld = zt::provider::PoolSecret(ctx, scratchBytes, KV_POOL_MASK_SHARE);
    if (!scratchHeld) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    BYTE *scratch = scratchHeld.data();
    KeyMaterial *scalar = DuplicateKeyMaterial_(ctx, generator, own->privateKey, 1);
    bool ok = scalar != nullptr;
    if (ok && scalar->maskType != KEY_MASK_MULGFQ)
        ok = RemaskKeyMaterialAnyEx(ctx, generator, scalar, own->curveParams, KEY_MASK_MULGFQ) == 1;
    bool zeroUkm = true;
    for (BYTE b : ukm) zeroUkm = zeroUkm && b == 0;
    if (ok && !zeroUkm) {
        // The multiplication's length counts half-words of the curve's coordinate.
        const int halves = static_cast<int>(len / 2);
        BYTE product[CURVE_MAX_LEN];
        ok = mmul(ctx, reinterpret_cast<DWORD *>(product), reinterpret_cast<const DWORD *>(scalar->keyShare->data),
                  reinterpret_cast<const DWORD *>(ukm), reinterpret_cast<const DWORD *>(curve->qCopy), halves) == 1;
        if (ok) {
            std::memcpy(scalar->keyShare->data, product, len);
            CheckKeyMaterial(scalar);
        }
        zt::SecureWipe(product, sizeof product);
    }
    EllipticPoint *point = ok ? CalculateEccDH(ctx, container, scalar, peer) : nullptr;
    DestroyKeyMaterial(ctx, scalar);
    ok = point != nullptr;
    if (ok) {
        std::memcpy(scratch, point->x, len);
        std::memcpy(scratch + len, point->y, len);
    }
    WipePoint(ctx, point, len);
    const DWORD coordinate = peer->bitLength / 16;
    if (ok && out != nullptr) {
        // X and Y at the peer key's length: its coordinates, one after the other.
        std::memcpy(out, scratch, coordinate);
        std::memcpy(out + coordinate, scratch + len, coordinate);
    } else if (ok && (part->state & SESSION_STATE_AGREEMENT_PAIRS) != 0) {
        std::memmove(scratch + coordinate, scratch + len, coordinate);

        BYTE *value = scratch + 2 * len;
        DWORD valueLength = 0;
        ok = AgreementHash(ctx, container, part->agreementHashAlgId, own, scratch, 2 * coordinate, value, &valueLength);
        if (ok && placement == AGREEMENT_PLACE_IMPORT) {
            ok = PlaceKey(ctx, generator, value, valueLength, &context->secondKey, &context->savedSecondKey);
            if (ok) part->state |= SESSION_STATE_AGREED_IMPORT;
        } else if (ok && placement == AGREEMENT_PLACE_CURRENT) {
            ok = PlaceKey(ctx, generator, value, valueLength, &context->key, &context->savedKey);
            if (ok) part->state |= SESSION_STATE_AGREED_IN_SLOTS;
        } else if (ok) {
            ok = KVC_REFUSE(ctx, NTE_BAD_KEY);
        }
        if (ok && (stateAtEntry & (SESSION_STATE_AGREED_IN_SLOTS | SESSION_STATE_AGREED_IMPORT)) != 0) {
            // Both placements are made: the pairs are of no further use.
            DestroyKeyPair(ctx, context->keyPair);
            DestroyKeyPair(ctx, context->peerKeyPair);
            context->keyPair = context->peerKeyPair = nullptr;
            part->state &= ~SESSION_STATE_AGREEMENT_PAIRS;
        }
    } else if (ok) {
        ok = PlaceKey(ctx, generator, scratch, 2 * coordinate, &context->key, &context->savedKey);
        if (ok) part->state |= SESSION_STATE_AGREEMENT_PAIRS | SESSION_STATE_AGREED_COMPUTED;
    }
    scratchHeld.reset();
    zt::SecureWipe(ukm, sizeof ukm);
    if (!ok && rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
    return ok ? TRUE : FALSE;
}

}  // extern "C"
