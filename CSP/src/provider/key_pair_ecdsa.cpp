// ECDSA private keys under a foreign session key: the pair's private key as an RFC 5915 ECPrivateKey
// (version 1, the key on the coordinate length, the named curve, no public key) encrypted in one final run
// with the export key, and the reverse into the context's key pair. Plain DER and key bytes are wiped
// before they are released.
#include <cstring>

#include <capi/algorithms.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <math/curve.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/block_encrypt.h"
#include "provider/container.h"
#include "provider/key_convert.h"
#include "provider/key_pairs.h"
#include "provider/kvtrace.h"
#include "provider/pool_secret.h"
#include "provider/frame.h"

namespace {

constexpr DWORD kHead = 8;
constexpr BYTE kPrivateBlobType = 7;
constexpr BYTE kTagSequence = 0x30;
constexpr BYTE kTagInteger = 0x02;
constexpr BYTE kTagOctets = 0x04;
constexpr BYTE kTagOid = 0x06;
constexpr BYTE kTagParameters = 0xA0;
constexpr DWORD kMaxDer = 127;
constexpr BYTE kLongLength1 = 0x81;
// The longest ECPrivateKey read: a long-form length of one byte.
constexpr DWORD kMaxImportDer = 3 + 255;
// Room for the encryption's padding block.
constexpr DWORD kCipherSlack = 32;

// The ECPrivateKey of d (big-endian, L bytes) on the curve of the OID, the curve in [0] when withCurve: its
// length, 0 when it does not fit.
DWORD EncodeEcPrivateKey(const BYTE *d, DWORD L, const KV_OID *curve, bool withCurve, BYTE *out) {
    BYTE oid[kMaxDer];
    const DWORD oidBytes = b2e_CERT_GR3410_PARAMETERS(CALG_ECDSA, curve, nullptr, nullptr, oid);
    const DWORD content = 3 + 2 + L + (withCurve ? 2 + oidBytes : 0);
    if (oidBytes == 0 || L > 66 || content > kMaxDer) return 0;
    BYTE *p = out;
    *p++ = kTagSequence;
    *p++ = static_cast<BYTE>(content);
    *p++ = kTagInteger;
    *p++ = 1;
    *p++ = 1;
    *p++ = kTagOctets;
    *p++ = static_cast<BYTE>(L);
    std::memcpy(p, d, L);
    p += L;
    if (!withCurve) return content + 2;
    *p++ = kTagParameters;
    *p++ = static_cast<BYTE>(oidBytes);
    std::memcpy(p, oid, oidBytes);
    return content + 2;
}

// Reads an ECPrivateKey: version 1, the key octets and the named-curve parameters (none when they are absent);
// an optional public key after them is not read. Other writers add that public key, which takes a P-384 key
// past 127 bytes into the long length form.
bool DecodeEcPrivateKey(const BYTE *der, DWORD length, const BYTE **d, DWORD *dLength, const BYTE **curve,
                        DWORD *curveLength) {
    if (length < 2 || der[0] != kTagSequence) return false;
    DWORD at = 2, content = der[1];
    if (der[1] == kLongLength1) {
        // The long form, as DER writes it only for contents past 127 bytes.
        if (length < 3 || der[2] <= kMaxDer) return false;
        content = der[2];
        at = 3;
    } else if (der[1] > kMaxDer) {
        return false;
    }
    if (at + content > length) return false;
    const DWORD end = at + content;
    if (end - at < 3 || der[at] != kTagInteger || der[at + 1] != 1 || der[at + 2] != 1) return false;
    at += 3;
    if (end - at < 2 || der[at] != kTagOctets || der[at + 1] == 0 || der[at + 1] > end - at - 2) return false;
    *d = der + at + 2;
    *dLength = der[at + 1];
    at += 2 + *dLength;
    *curve = nullptr;
    *curveLength = 0;
    if (at == end || der[at] != kTagParameters) return true;
    if (end - at < 2 || der[at + 1] > end - at - 2) return false;
    *curve = der + at + 2;
    *curveLength = der[at + 1];
    return true;
}

}  // namespace

extern "C" {

DWORD ExportEcdsaPrivateKey_base(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, BOOL withCurve, BYTE *der, BYTE *curveDer,
                                 DWORD *curveLength) {
    const auto *record = static_cast<const CRYPT_KEY_PAIR *>(key->payload);
    if (record == nullptr || record->privateKey == nullptr || record->curveParams == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE), 0;
    const EllipticCurve *curve = record->curveParams->curve;
    const DWORD L = key->keyLength / 2;
    zt::SecretBytes plain = zt::provider::PoolSecret(ctx, 2 * CURVE_MAX_LEN, KV_POOL_KEY_SHARE);
    if (plain.data() == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY), 0;
    if (!DemaskKeyMaterial(ctx, getQ32ByCRYPT_PARAMS(record->curveParams), record->privateKey, plain.data()))
        return KVC_REFUSE(ctx, NTE_FAIL), 0;
    // Big-endian on the coordinate length.
    BYTE *bigEndian = plain.data() + CURVE_MAX_LEN;
    for (DWORD i = 0; i < L && i < curve->len; ++i) bigEndian[L - 1 - i] = plain.data()[i];
    const DWORD derBytes = EncodeEcPrivateKey(bigEndian, L, record->curveParams->oid, withCurve != FALSE, der);
    if (derBytes == 0) return KVC_REFUSE(ctx, NTE_FAIL), 0;
    if (curveDer != nullptr && curveLength != nullptr) {
        *curveLength = b2e_CERT_GR3410_PARAMETERS(CALG_ECDSA, record->curveParams->oid, nullptr, nullptr, curveDer);
        if (*curveLength == 0) return KVC_REFUSE(ctx, NTE_FAIL), 0;
    }
    return derBytes;
}

CRYPT_KEY_OBJECT *ImportEcdsaPrivateKey_base(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *der,
                                             DWORD length, const BYTE *curveDer, DWORD curveLength, ALG_ID algId,
                                             DWORD flags) {
    const BYTE *d = nullptr, *named = nullptr;
    DWORD dLength = 0, namedLength = 0;
    if (!DecodeEcPrivateKey(der, length, &d, &dLength, &named, &namedLength)) return nullptr;
    // The curve the key names itself wins over the one given beside it.
    if (named == nullptr) {
        named = curveDer;
        namedLength = curveLength;
    }
    if (named == nullptr) return nullptr;
    CERT_GR3410_PARAMETERS sets{};
    if (e2b_CERT_GR3410_PARAMETERS(ctx, named, namedLength, CALG_ECDSA, &sets) != namedLength) return nullptr;
    const EllipticCurve *curve = sets.curve->curve;
    if (dLength > curve->len) return nullptr;
    zt::SecretBytes little = zt::provider::PoolSecret(ctx, CURVE_MAX_LEN, KV_POOL_KEY_SHARE);
    if (little.data() == nullptr) return nullptr;
    std::memset(little.data(), 0, CURVE_MAX_LEN);
    for (DWORD i = 0; i < dLength; ++i) little.data()[i] = d[dLength - 1 - i];
    KeyMaterial *material = CreateUserKeyMaterial(ctx, PRSGForCall(ctx, container->generator), little.data(),
                                                  curve->len, KEY_OPTION_MASK, KEY_MASK_MULGFQ, sets.curve->oid, 0);
    if (material == nullptr) return nullptr;
    return CreateCommonKeyFromImportedEllipticPrivateKeyMaterial(ctx, container, material, algId, flags,
                                                                 sets.curve->oid, nullptr, 0);
}

BOOL ExportEcdsaPrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                           CRYPT_KEY_OBJECT *exportKey, BYTE *buffer, DWORD *length) {
    if (length == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    if (key == nullptr || !zt::alg::IsEcdsa(key->header.algId) || exportKey == nullptr ||
        !zt::alg::IsForeignCipher(exportKey->header.algId))
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    zt::SecretBytes der = zt::provider::PoolSecret(ctx, kMaxDer + 2 + kCipherSlack, KV_POOL_KEY_SHARE);
    if (der.data() == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    const DWORD derBytes = ExportEcdsaPrivateKey_base(ctx, key, TRUE, der.data(), nullptr, nullptr);
    if (derBytes == 0) return FALSE;
    DWORD encrypted = derBytes;
    if (!EncryptForeign(ctx, container, exportKey, nullptr, TRUE, 0, der.data(), &encrypted,
                        kMaxDer + 2 + kCipherSlack))
        return FALSE;
    const DWORD needed = kHead + encrypted;
    if (buffer == nullptr) {
        *length = needed;
        return TRUE;
    }
    if (*length < needed) {
        *length = needed;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    BYTE head[CRYPT_PUBLIC_BLOB_HEAD];
    FillEllipticKeyBlobHeader(key, 0, head, kPrivateBlobType);
    std::memcpy(buffer, head, kHead);
    std::memcpy(buffer + kHead, der.data(), encrypted);
    *length = needed;
    return TRUE;
}

CRYPT_KEY_OBJECT *ImportEcdsaPrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob,
                                        DWORD blobLength, CRYPT_KEY_OBJECT *importKey, DWORD flags) {
    if (blob == nullptr) {
        return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    }
    DWORD algId = 0;
    if (blobLength > kHead) std::memcpy(&algId, blob + 4, 4);
    if (blobLength <= kHead || blob[1] != CRYPT_KEY_PAIR_VERSION || !zt::alg::IsEcdsa(algId) ||
        blobLength - kHead > kMaxImportDer + kCipherSlack) {
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    if (importKey == nullptr || !zt::alg::IsForeignCipher(importKey->header.algId)) {
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    }
    zt::SecretBytes der = zt::provider::PoolSecret(ctx, kMaxImportDer + kCipherSlack, KV_POOL_KEY_SHARE);
    if (der.data() == nullptr) {
        return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    }
    DWORD length = blobLength - kHead;
    std::memcpy(der.data(), blob + kHead, length);
    if (!DecryptForeign(ctx, container, importKey, nullptr, TRUE, 0, der.data(), &length)) return nullptr;
    return ImportEcdsaPrivateKey_base(ctx, container, der.data(), length, nullptr, 0, algId, flags);
}

}  // extern "C"
