// PKCS#8 private-key blobs (type 25): a PrivateKeyInfo with the keyUsage attribute that names the key spec,
// encrypted as one final piece with a wrapping session key. RSA keys travel under a foreign cipher as
// RSAPrivateKey; GOST keys under a GOST cipher as the masked key value (the key share and the inverse of its
// mask, whose product is the key); ECDSA and ECDH keys as ECPrivateKey with the curve in the identifier. The plain encodings are zeroed before they are freed on every path.
#include "provider/pkcs8_blob.h"

#include <cstring>

#include <algid_convert.h>
#include <capi/algorithms.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <gost/pubkey_material.h>
#include <math/inversion.h>
#include <math/montgomery.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "gostkeymask.h"
#include "pkcs12.h"
#include "provider/block_encrypt.h"
#include <asn1rt/scoped_context.h>
#include "provider/container.h"
#include "provider/key_convert.h"
#include "provider/key_pairs.h"
#include "provider/frame.h"
#include "provider/pool_secret.h"
#include "provider/private_key_blob.h"
#include "provider/rsa_keys.h"

namespace {

constexpr BYTE kBlobType = 25;
constexpr BYTE kVersionForeign = 2;
constexpr BYTE kVersionGost = 0x20;
constexpr DWORD kHead = 8;
constexpr ASN1OBJID kKeyUsage = {4, {2, 5, 29, 15}};
// KeyUsage values: keyAgreement (bit 3, four bits long) and digitalSignature (bit 0, one bit long).
constexpr ASN1OCTET kKeyAgreement[] = {0x03, 0x02, 0x04, 0x10};
constexpr ASN1OCTET kDigitalSignature[] = {0x03, 0x02, 0x07, 0x80};
constexpr ASN1OCTET kNull[] = {0x05, 0x00};

// The pairing of key and wrapping key; false with the code. PKCS#8 carries the static pairs: GOST ones under a
// GOST cipher, ECDSA and RSA ones under a foreign one.
bool Paired(_KV_CALL_CTX_ *ctx, ALG_ID keyAlgId, const CRYPT_KEY_OBJECT *wrapKey) {
    const bool gost = zt::alg::IsStaticGostPair(keyAlgId);
    if (!gost && !zt::alg::IsStaticEcdsa(keyAlgId) && !zt::alg::IsRsa(keyAlgId)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const ALG_ID wrap = wrapKey != nullptr ? wrapKey->header.algId : 0;
    if (gost ? !zt::alg::IsGostCipher(wrap) : !zt::alg::IsForeignSessionKey(wrap)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    return true;
}

// The key spec the first attribute names: keyAgreement or keyEncipherment 1, digitalSignature, keyCertSign or
// cRLSign 2, anything else 1; 0 for a set that is not one keyUsage value.
DWORD SpecOfAttributes(const ASN1T_PrivateKeyInfo &info) {
    if (!info.m.attributesPresent) return AT_KEYEXCHANGE;
    if (info.attributes.count == 0) return 0;
    const auto *attribute = static_cast<const ASN1T_Attribute *>(info.attributes.head->data);
    if (attribute->type.numids != kKeyUsage.numids ||
        std::memcmp(attribute->type.subid, kKeyUsage.subid, kKeyUsage.numids * sizeof(ASN1UINT)) != 0 ||
        attribute->values.count != 1)
        return 0;
    const auto *value = static_cast<const ASN1OpenType *>(attribute->values.head->data);
    if (value->numocts < 3 || value->data[0] != 0x03 || value->data[1] != value->numocts - 2 || value->data[2] > 7)
        return 0;
    const BYTE first = value->numocts > 3 ? value->data[3] : 0;
    if ((first & 0x10) != 0 || (first & 0x20) != 0) return AT_KEYEXCHANGE;
    if ((first & 0x80) != 0 || (first & 0x04) != 0 || (first & 0x02) != 0) return AT_SIGNATURE;
    return AT_KEYEXCHANGE;
}

// The PrivateKeyInfo of an inner key encoding under an algorithm identifier, with the keyUsage attribute of the
// key spec, into the codec's buffer; its length, or -1.
int EncodeInfo(ASN1ScopedContext &codec, const ASN1T_AlgorithmIdentifier &algorithm, DWORD keySpec, const BYTE *inner,
               DWORD innerLength) {
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return -1;
    ASN1T_PrivateKeyInfo info{};
    info.version = 0;
    info.privateKeyAlgorithm = algorithm;
    info.privateKey = {innerLength, inner};
    ASN1OpenType usage = keySpec == AT_KEYEXCHANGE ? ASN1OpenType{sizeof kKeyAgreement, kKeyAgreement}
                                                   : ASN1OpenType{sizeof kDigitalSignature, kDigitalSignature};
    ASN1T_Attribute attribute{};
    attribute.type = kKeyUsage;
    rtDListInit(&attribute.values);
    rtDListInit(&info.attributes);
    if (rtDListAppend(codec.get(), &attribute.values, &usage) == nullptr ||
        rtDListAppend(codec.get(), &info.attributes, &attribute) == nullptr)
        return -1;
    info.m.attributesPresent = 1;
    return xe_setp(codec.get(), nullptr, 0) == 0 ? asn1E_PrivateKeyInfo(codec.get(), &info, ASN1EXPL) : -1;
}

// The identifier of a foreign key: its signature OID with NULL parameters; false for an algorithm without one.
bool ForeignIdentifier(ALG_ID algId, ASN1T_AlgorithmIdentifier *out) {
    const ASN1OBJID *oid = AlgID_2_SIGN_ASN1OBJID(algId);
    if (oid == nullptr) return false;
    *out = {};
    out->algorithm = *oid;
    out->m.parametersPresent = 1;
    out->parameters = {sizeof kNull, kNull};
    return true;
}

// Exchange keys travel under the signature algorithm of their family; the keyUsage attribute keeps the key slot.
ALG_ID GostInfoAlgId(ALG_ID algId) {
    switch (algId) {
    case CALG_DH_EL_SF:
        return CALG_GR3410EL;
    case CALG_DH_GR3410_12_512_SF:
        return CALG_GR3410EL_12_512;
    case CALG_DH_GR3410_12_256_SF:
        return CALG_GR3410EL_12_256;
    default:
        return algId;
    }
}

ASN1OBJID ToAsn1(const KV_OID *oid) {
    ASN1OBJID out{};
    if (oid == nullptr) return out;
    out.numids = oid->count;
    std::memcpy(out.subid, oid->arcs, oid->count * sizeof(DWORD));
    return out;
}

zt::provider::KvOidBuffer ToKvOid(const ASN1OBJID &oid) {
    zt::provider::KvOidBuffer out;
    out.count = oid.numids;
    std::memcpy(out.arcs, oid.subid, oid.numids * sizeof(DWORD));
    return out;
}

// The two halves of a GOST key, each f bytes little-endian: the key share of a copy masked multiplicatively and
// the inverse of its mask modulo q. The key itself is never formed.
bool GostHalves(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_KEY_PAIR &record, DWORD f, BYTE *out) {
    PRSGenerator *generator = PRSGForCall(ctx, container->generator);
    KeyMaterial *copy = DuplicateKeyMaterial_(ctx, generator, record.privateKey, 1);
    DWORD inverse[16] = {};
    const auto *q = reinterpret_cast<const DWORD *>(record.curveParams->curve->qCopy);
    const bool ok = copy != nullptr &&
                    RemaskKeyMaterialAnyEx(ctx, generator, copy, record.curveParams, KEY_MASK_MULGFQ) == 1 &&
                    copy->maskType == KEY_MASK_MULGFQ && copy->keyShare->length >= f && copy->maskShare->length >= f &&
                    EuclidInversModP_ui(ctx, inverse, reinterpret_cast<const DWORD *>(copy->maskShare->data), q,
                                        static_cast<int>(f / 4)) != 0;
    if (ok) {
        std::memcpy(out, copy->keyShare->data, f);
        std::memcpy(out + f, inverse, f);
    }
    zt::SecureWipe(inverse, sizeof inverse);
    DestroyKeyMaterial(ctx, copy);
    return ok;
}

// The PrivateKeyInfo of a GOST key pair into the codec's buffer; its length, or -1 with the code set.
int EncodeGostInfo(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ASN1ScopedContext &codec, CRYPT_KEY_OBJECT *key) {
    const auto *record = static_cast<const CRYPT_KEY_PAIR *>(key->payload);
    if (record == nullptr || record->privateKey == nullptr || record->curveParams == nullptr ||
        record->curveParams->curve == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE), -1;
    const ALG_ID algId = key->header.algId;
    const DWORD f = record->curveParams->curve->len;
    if (f == 0 || f > 64 || f % 4 != 0) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE), -1;
    zt::SecretBytes halves = zt::provider::PoolSecret(ctx, 2 * f, KV_POOL_DATA);
    if (halves.data() == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY), -1;
    if (!GostHalves(ctx, container, *record, f, halves.data())) return KVC_REFUSE(ctx, NTE_FAIL), -1;
    const ASN1OBJID keySet = ToAsn1(record->curveParams->oid);
    const ASN1OBJID cipherSet = ToAsn1(record->cipherParamsOid);
    const DWORD writeDigest = PrivateKeyWritesDigestSet(algId, record->flags, &keySet);
    ASN1T_AlgorithmIdentifier algorithm{};
    int length = -1;
    if (b_2_AlgorithmIdentifier(nullptr, codec.get(), GostInfoAlgId(algId), &keySet, nullptr,
                                zt::alg::IsGost2001(algId) || record->cipherParamsOid == nullptr ? nullptr : &cipherSet,
                                &algorithm, writeDigest) == 1)
        length = EncodeInfo(codec, algorithm, AlgID_2_KeySpec(algId), halves.data(), 2 * f);
    if (length <= 0) KVC_REFUSE(ctx, NTE_NO_MEMORY);
    return length;
}

// The PrivateKeyInfo of an ECDSA or ECDH key into the codec's buffer: the ECPrivateKey without its curve, which
// travels as the parameters of the identifier; its length, or -1 with the code set.
int EncodeEcdsaInfo(_KV_CALL_CTX_ *ctx, ASN1ScopedContext &codec, CRYPT_KEY_OBJECT *key) {
    const ALG_ID algId = key->header.algId;
    zt::SecretBytes der = zt::provider::PoolSecret(ctx, ECDSA_PRIVATE_KEY_DER_MAX, KV_POOL_DATA);
    if (der.data() == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY), -1;
    BYTE curve[ECDSA_CURVE_DER_MAX];
    DWORD curveLength = 0;
    const DWORD derLength = ExportEcdsaPrivateKey_base(ctx, key, FALSE, der.data(), curve, &curveLength);
    if (derLength == 0) return -1;
    const ASN1OBJID *oid = AlgID_2_SIGN_ASN1OBJID(algId);
    if (oid == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY), -1;
    ASN1T_AlgorithmIdentifier algorithm{};
    algorithm.algorithm = *oid;
    algorithm.m.parametersPresent = 1;
    algorithm.parameters = {curveLength, curve};
    const int length = EncodeInfo(codec, algorithm, AlgID_2_KeySpec(algId), der.data(), derLength);
    if (length <= 0) KVC_REFUSE(ctx, NTE_NO_MEMORY);
    return length;
}

// The PrivateKeyInfo of an RSA key into the codec's buffer; its length, or -1 with the code set.
int EncodeRsaInfo(_KV_CALL_CTX_ *ctx, ASN1ScopedContext &codec, CRYPT_KEY_OBJECT *key) {
    const ALG_ID algId = key->header.algId;
    DWORD bodyLength = 0;
    BYTE *body = ExportRsaPrivateKey_base(ctx, key, &bodyLength);
    if (body == nullptr) return -1;
    DWORD pkcs1Length = 0;
    BOOL ok = encode_pkcs1_wrapper(ctx, body, bodyLength, nullptr, &pkcs1Length);
    zt::SecretBytes pkcs1 = zt::provider::PoolSecret(ctx, pkcs1Length, KV_POOL_DATA);
    if (ok && pkcs1.data() == nullptr) ok = KVC_REFUSE(ctx, NTE_NO_MEMORY);
    ok = ok && encode_pkcs1_wrapper(ctx, body, bodyLength, pkcs1.data(), &pkcs1Length);
    DestroyRsaPrivateBody(ctx, body, bodyLength);
    if (!ok) return -1;
    ASN1T_AlgorithmIdentifier algorithm{};
    const int length = codec.ready() && ForeignIdentifier(algId, &algorithm)
                           ? EncodeInfo(codec, algorithm, AlgID_2_KeySpec(algId), pkcs1.data(), pkcs1Length)
                           : -1;
    if (length <= 0) KVC_REFUSE(ctx, NTE_NO_MEMORY);
    return length;
}

// The private bytes of a GostR3410-PrivateKey: the masked value itself as the privateKey octets (a whole number of
// f-byte factors; this is how other readers write and read the multiplied halves), or a DER alternative, the
// value alone or with the public key; content that is none of these is the raw key.
void GostPrivateBytes(ASN1ScopedContext &codec, const ASN1T_PrivateKeyInfo &info, DWORD f, const BYTE **key,
                      DWORD *keyLength, const BYTE **publicKey, DWORD *publicLength) {
    *key = info.privateKey.data;
    *keyLength = info.privateKey.numocts;
    *publicKey = nullptr;
    *publicLength = 0;
    // DER adds a few header bytes to whole factors, so a whole number of factors is never DER.
    if (info.privateKey.numocts % f == 0) return;
    ASN1T_GostR3410_PrivateKey decoded{};
    if (xd_setp(codec.get(), info.privateKey.data, info.privateKey.numocts) != 0 ||
        asn1D_GostR3410_PrivateKey(codec.get(), &decoded, ASN1EXPL, 0) != 0 ||
        codec.get()->buffer.byteIndex != info.privateKey.numocts)
        return;
    if (decoded.t == T_GostR3410_PrivateKey_keyValueMask) {
        *key = decoded.u.keyValueMask->data;
        *keyLength = decoded.u.keyValueMask->numocts;
    } else if (decoded.t == T_GostR3410_PrivateKey_keyValueInfo) {
        *key = decoded.u.keyValueInfo->keyValueMask.data;
        *keyLength = decoded.u.keyValueInfo->keyValueMask.numocts;
        *publicKey = decoded.u.keyValueInfo->keyValuePublicKey.data;
        *publicLength = decoded.u.keyValueInfo->keyValuePublicKey.numocts;
    }
}

// One factor of f bytes as little-endian 32-bit words, trailing bytes packed with the last byte most significant.
void FactorWords(const BYTE *bytes, DWORD f, DWORD *words) {
    std::memset(words, 0, ((f + 3) / 4) * 4);
    for (DWORD i = 0; i < f; ++i) words[i / 4] |= static_cast<DWORD>(bytes[i]) << (8 * (i % 4));
}

// The public point of a material, X then Y little-endian, equal to the f-byte coordinates given.
bool PublicMatches(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CRYPT_PARAMS *params, KeyMaterial *material,
                   ALG_ID algId, const BYTE *publicKey, DWORD f) {
    KeyMaterial *point = CreateUserPublicKeyMaterialLow(ctx, generator, params, material, algId);
    const bool ok = point != nullptr && RemaskPubliclow(ctx, nullptr, params->curve, point, 1) == 1 &&
                    point->keyShare->length >= 2 * f && std::memcmp(point->keyShare->data, publicKey, 2 * f) == 0;
    DestroyKeyMaterial(ctx, point);
    return ok;
}

// A GOST key from its PrivateKeyInfo: the product of every f-byte factor modulo q, multiplied into the key share
// so that the key is never formed, checked against the public key when one comes with it.
CRYPT_KEY_OBJECT *ImportGostInfo(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ASN1ScopedContext &codec,
                                 const ASN1T_PrivateKeyInfo &info, ALG_ID algId, DWORD flags) {
    ASN1OBJID algorithm{}, digestSet{}, cipherSet{}, keySet{};
    DWORD digestPresent = 0;
    if (AlgorithmIdentifier_2_b(codec.get(), &info.privateKeyAlgorithm, &algorithm, &digestSet, &cipherSet, &keySet,
                                &digestPresent) != 1 ||
        keySet.numids == 0)
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const zt::provider::KvOidBuffer curveOid = ToKvOid(keySet), cipherOid = ToKvOid(cipherSet);
    CRYPT_PARAMS *params = connect_container_lpcrypt_params(ctx, KeyPairParamsKind(algId), curveOid.AsOid());
    if (params == nullptr || params->curve == nullptr) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const DWORD f = params->curve->len;
    const BYTE *bytes = nullptr, *publicKey = nullptr;
    DWORD length = 0, publicLength = 0;
    if (f == 0 || f > 64) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    GostPrivateBytes(codec, info, f, &bytes, &length, &publicKey, &publicLength);
    if (length == 0 || length % f != 0 || (publicKey != nullptr && publicLength != 2 * f))
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    PRSGenerator *generator = PRSGForCall(ctx, container->generator);
    KeyMaterial *material =
        CreateUserKeyMaterial(ctx, generator, bytes, f, KEY_OPTION_MASK, KEY_MASK_MULGFQ, params->oid, 0);
    if (material == nullptr) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const auto *q = reinterpret_cast<const DWORD *>(params->curve->qCopy);
    auto *share = reinterpret_cast<DWORD *>(material->keyShare->data);
    DWORD factor[16];
    bool ok = true;
    for (DWORD at = f; ok && at < length; at += f) {
        FactorWords(bytes + at, f, factor);
        ok = mmul(ctx, share, share, factor, q, static_cast<int>(f / 2)) != 0;
    }
    zt::SecureWipe(factor, sizeof factor);
    if (ok) CheckKeyMaterial(material);
    ok = ok && VerifyKeyMaterial(material) != 0;
    if (ok && publicKey != nullptr) ok = PublicMatches(ctx, generator, params, material, algId, publicKey, f);
    if (!ok) {
        DestroyKeyMaterial(ctx, material);
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    // The pair keeps the cipher OID by pointer: the store's own copy, none for a set the store does not know.
    const CRYPT_PARAMS *cipher =
        cipherOid.count != 0 ? connect_container_lpcrypt_params(ctx, 0, cipherOid.AsOid()) : nullptr;
    return CreateCommonKeyFromImportedEllipticPrivateKeyMaterial(
        ctx, container, material, algId, flags, curveOid.AsOid(), cipher != nullptr ? cipher->oid : nullptr,
        digestPresent);
}

}  // namespace

extern "C" {

BOOL ExportPkcs8PrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                           CRYPT_KEY_OBJECT *wrapKey, BYTE *out, DWORD *length) {
    const ALG_ID algId = key->header.algId;
    if (!Paired(ctx, algId, wrapKey)) return FALSE;
    if (length == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    ASN1ScopedContext codec;
    if (!codec.ready()) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    const bool gost = zt::alg::IsStaticGostPair(algId);
    const int infoLength = gost                    ? EncodeGostInfo(ctx, container, codec, key)
                           : zt::alg::IsRsa(algId) ? EncodeRsaInfo(ctx, codec, key)
                                                   : EncodeEcdsaInfo(ctx, codec, key);
    BOOL ok = infoLength > 0;
    DWORD encrypted = static_cast<DWORD>(infoLength);
    ok = ok && EncryptBlockData(ctx, container, wrapKey, nullptr, TRUE, 0, nullptr, &encrypted, 0);
    const DWORD size = kHead + encrypted;
    if (ok && out == nullptr) {
        *length = size;
    } else if (ok && *length < size) {
        *length = size;
        ok = KVC_REFUSE(ctx, ERROR_MORE_DATA);
    } else if (ok) {
        std::memset(out, 0, kHead);
        out[0] = kBlobType;
        out[1] = gost ? kVersionGost : kVersionForeign;
        std::memcpy(out + 4, &algId, 4);
        std::memcpy(out + kHead, xe_getp(codec.get()), static_cast<size_t>(infoLength));
        DWORD done = static_cast<DWORD>(infoLength);
        ok = EncryptBlockData(ctx, container, wrapKey, nullptr, TRUE, 0, out + kHead, &done, *length - kHead);
        if (ok) {
            *length = kHead + done;
        } else {
            zt::SecureWipe(out + kHead, *length - kHead);
        }
    }
    if (infoLength > 0) zt::SecureWipe(const_cast<BYTE *>(xe_getp(codec.get())), static_cast<size_t>(infoLength));
    return ok;
}

CRYPT_KEY_OBJECT *ImportPkcs8PrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob,
                                        DWORD blobLength, CRYPT_KEY_OBJECT *wrapKey, DWORD flags) {
    if (blob == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    if (blobLength <= kHead || blob[0] != kBlobType || (blob[1] != kVersionForeign && blob[1] != kVersionGost))
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const DWORD encrypted = blobLength - kHead;
    zt::SecretBytes plain = zt::provider::PoolSecret(ctx, encrypted, KV_POOL_DATA);
    if (plain.data() == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    std::memcpy(plain.data(), blob + kHead, encrypted);
    DWORD plainLength = encrypted;
    if (!DecryptBlockData(ctx, container, wrapKey, nullptr, TRUE, 0, plain.data(), &plainLength)) return nullptr;
    ASN1ScopedContext codec;
    ASN1T_PrivateKeyInfo info{};
    // Decoding problems of the structure, like a first attribute that is not one keyUsage value, are bad data.
    if (!codec.ready() || xd_setp(codec.get(), plain.data(), plainLength) != 0 ||
        asn1D_PrivateKeyInfo(codec.get(), &info, ASN1EXPL, 0) != 0 || info.version != 0)
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const DWORD keySpec = SpecOfAttributes(info);
    if (keySpec == 0) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const ALG_ID algId = SIGN_ASN1OBJID_AND_SPEC_2_AlgID(&info.privateKeyAlgorithm.algorithm, keySpec);
    if (algId == 0) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (!Paired(ctx, algId, wrapKey)) return nullptr;
    if (zt::alg::IsStaticGostPair(algId)) return ImportGostInfo(ctx, container, codec, info, algId, flags);
    if (!zt::alg::IsRsa(algId)) {
        // The curve travels in the identifier's parameters unless the ECPrivateKey names it itself.
        const ASN1T_AlgorithmIdentifier &identifier = info.privateKeyAlgorithm;
        CRYPT_KEY_OBJECT *key = ImportEcdsaPrivateKey_base(
            ctx, container, info.privateKey.data, info.privateKey.numocts,
            identifier.m.parametersPresent ? identifier.parameters.data : nullptr,
            identifier.m.parametersPresent ? identifier.parameters.numocts : 0, algId, flags);
        if (key == nullptr && rGetLastError(ctx) == 0) KVC_REFUSE(ctx, NTE_BAD_DATA);
        return key;
    }
    DWORD bodyLength = 0;
    BYTE *body = decode_pkcs1_body(ctx, info.privateKey.data, info.privateKey.numocts, &bodyLength);
    if (body == nullptr) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    CRYPT_KEY_OBJECT *key = ImportRsaPrivateKey_base(ctx, container, body, bodyLength, algId, flags);
    DestroyRsaPrivateBody(ctx, body, bodyLength);
    return key;
}

}  // extern "C"
