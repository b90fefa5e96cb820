// PKCS#8 private-key blobs (type 25): a PrivateKeyInfo with the keyUsage attribute that names the key spec,
// encrypted as one final piece with a wrapping session key. RSA keys travel under a foreign cipher as
// RSAPrivateKey; the plain encodings are zeroed before they are freed on every path.
#include "provider/pkcs8_blob.h"

#include <cstring>

#include <algid_convert.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "pkcs12.h"
#include "provider/block_encrypt.h"
#include "provider/codec_context.h"
#include "provider/frame.h"
#include "provider/pool_secret.h"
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

using Codec = zt::provider::CodecContext;

bool OneOf(ALG_ID algId, std::initializer_list<ALG_ID> ids) {
    for (ALG_ID id : ids)
        if (id == algId) return true;
    return false;
}

bool IsForeignPrivateKey(ALG_ID algId) { return OneOf(algId, {0x2203, 0xAA05, 0x2400, 0xA400}); }
bool IsGostPrivateKey(ALG_ID algId) { return OneOf(algId, {0x2E23, 0x2E3D, 0x2E49, 0xAA24, 0xAA42, 0xAA46}); }
bool IsForeignWrap(ALG_ID algId) {
    return OneOf(algId, {0x6601, 0x6602, 0x6603, 0x6609, 0x660E, 0x660F, 0x6610, 0x6615, 0x6801});
}
bool IsGostWrap(ALG_ID algId) { return OneOf(algId, {0x661E, 0x6630, 0x6631}); }

// The pairing of key and wrapping key; false with the code.
bool Paired(_KV_CALL_CTX_ *ctx, ALG_ID keyAlgId, const CRYPT_KEY_OBJECT *wrapKey) {
    if (!IsForeignPrivateKey(keyAlgId) && !IsGostPrivateKey(keyAlgId)) return KvCRefuse(ctx, NTE_BAD_KEY);
    const ALG_ID wrap = wrapKey != nullptr ? wrapKey->header.algId : 0;
    if (IsForeignPrivateKey(keyAlgId) ? !IsForeignWrap(wrap) : !IsGostWrap(wrap)) return KvCRefuse(ctx, NTE_BAD_KEY);
    // The elliptic-curve encodings join with the key pairs' PKCS#8 bodies.
    if (!IsRsaAlgId(keyAlgId)) return KvCRefuse(ctx, NTE_NOT_SUPPORTED);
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

// The PrivateKeyInfo of an inner key encoding into the codec's buffer; its length, or -1.
int EncodeInfo(Codec &codec, ALG_ID algId, const BYTE *inner, DWORD innerLength) {
    const ASN1OBJID *oid = AlgID_2_SIGN_ASN1OBJID(algId);
    const DWORD keySpec = AlgID_2_KeySpec(algId);
    if (oid == nullptr || (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE)) return -1;
    ASN1T_PrivateKeyInfo info{};
    info.version = 0;
    info.privateKeyAlgorithm.algorithm = *oid;
    info.privateKeyAlgorithm.m.parametersPresent = 1;
    info.privateKeyAlgorithm.parameters = {sizeof kNull, kNull};
    info.privateKey = {innerLength, inner};
    ASN1OpenType usage = keySpec == AT_KEYEXCHANGE ? ASN1OpenType{sizeof kKeyAgreement, kKeyAgreement}
                                                   : ASN1OpenType{sizeof kDigitalSignature, kDigitalSignature};
    ASN1T_Attribute attribute{};
    attribute.type = kKeyUsage;
    rtDListInit(&attribute.values);
    rtDListInit(&info.attributes);
    if (rtDListAppend(&codec.c, &attribute.values, &usage) == nullptr ||
        rtDListAppend(&codec.c, &info.attributes, &attribute) == nullptr)
        return -1;
    info.m.attributesPresent = 1;
    return xe_setp(&codec.c, nullptr, 0) == 0 ? asn1E_PrivateKeyInfo(&codec.c, &info, ASN1EXPL) : -1;
}

CRYPT_KEY_OBJECT *RefuseKey(_KV_CALL_CTX_ *ctx, DWORD code) {
    KvCRefuse(ctx, code);
    return nullptr;
}

}  // namespace

extern "C" {

BOOL ExportPkcs8PrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                           CRYPT_KEY_OBJECT *wrapKey, BYTE *out, DWORD *length) {
    const ALG_ID algId = key->header.algId;
    if (!Paired(ctx, algId, wrapKey)) return FALSE;
    if (length == nullptr) return KvCRefuse(ctx, ERROR_INVALID_PARAMETER);
    DWORD bodyLength = 0;
    BYTE *body = ExportRsaPrivateKey_base(ctx, key, &bodyLength);
    if (body == nullptr) return FALSE;
    DWORD pkcs1Length = 0;
    BOOL ok = encode_pkcs1_wrapper(ctx, body, bodyLength, nullptr, &pkcs1Length);
    zt::SecretBytes pkcs1 = zt::provider::PoolSecret(ctx, pkcs1Length, KV_POOL_DATA);
    if (ok && pkcs1.data() == nullptr) ok = KvCRefuse(ctx, NTE_NO_MEMORY);
    ok = ok && encode_pkcs1_wrapper(ctx, body, bodyLength, pkcs1.data(), &pkcs1Length);
    DestroyRsaPrivateBody(ctx, body, bodyLength);
    Codec codec;
    int infoLength = -1;
    if (ok) {
        infoLength = codec.ready ? EncodeInfo(codec, algId, pkcs1.data(), pkcs1Length) : -1;
        if (infoLength <= 0) ok = KvCRefuse(ctx, NTE_NO_MEMORY);
    }
    DWORD encrypted = static_cast<DWORD>(infoLength);
    ok = ok && EncryptBlockData(ctx, container, wrapKey, nullptr, TRUE, 0, nullptr, &encrypted, 0);
    const DWORD size = kHead + encrypted;
    if (ok && out == nullptr) {
        *length = size;
    } else if (ok && *length < size) {
        *length = size;
        ok = KvCRefuse(ctx, ERROR_MORE_DATA);
    } else if (ok) {
        std::memset(out, 0, kHead);
        out[0] = kBlobType;
        out[1] = kVersionForeign;
        std::memcpy(out + 4, &algId, 4);
        std::memcpy(out + kHead, xe_getp(&codec.c), static_cast<size_t>(infoLength));
        DWORD done = static_cast<DWORD>(infoLength);
        ok = EncryptBlockData(ctx, container, wrapKey, nullptr, TRUE, 0, out + kHead, &done, *length - kHead);
        if (ok) {
            *length = kHead + done;
        } else {
            zt::SecureWipe(out + kHead, *length - kHead);
        }
    }
    if (infoLength > 0) zt::SecureWipe(const_cast<BYTE *>(xe_getp(&codec.c)), static_cast<size_t>(infoLength));
    return ok;
}

CRYPT_KEY_OBJECT *ImportPkcs8PrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob,
                                        DWORD blobLength, CRYPT_KEY_OBJECT *wrapKey, DWORD flags) {
    if (blob == nullptr) return RefuseKey(ctx, ERROR_INVALID_PARAMETER);
    if (blobLength <= kHead || blob[0] != kBlobType || (blob[1] != kVersionForeign && blob[1] != kVersionGost))
        return RefuseKey(ctx, NTE_BAD_DATA);
    const DWORD encrypted = blobLength - kHead;
    zt::SecretBytes plain = zt::provider::PoolSecret(ctx, encrypted, KV_POOL_DATA);
    if (plain.data() == nullptr) return RefuseKey(ctx, NTE_NO_MEMORY);
    std::memcpy(plain.data(), blob + kHead, encrypted);
    DWORD plainLength = encrypted;
    if (!DecryptBlockData(ctx, container, wrapKey, nullptr, TRUE, 0, plain.data(), &plainLength)) return nullptr;
    Codec codec;
    ASN1T_PrivateKeyInfo info{};
    // Decoding problems of the structure, like a first attribute that is not one keyUsage value, are bad data.
    if (!codec.ready || xd_setp(&codec.c, plain.data(), plainLength) != 0 ||
        asn1D_PrivateKeyInfo(&codec.c, &info, ASN1EXPL, 0) != 0 || info.version != 0)
        return RefuseKey(ctx, NTE_BAD_DATA);
    const DWORD keySpec = SpecOfAttributes(info);
    if (keySpec == 0) return RefuseKey(ctx, NTE_BAD_DATA);
    const ALG_ID algId = SIGN_ASN1OBJID_AND_SPEC_2_AlgID(&info.privateKeyAlgorithm.algorithm, keySpec);
    if (algId == 0) return RefuseKey(ctx, NTE_BAD_DATA);
    if (!Paired(ctx, algId, wrapKey)) return nullptr;
    DWORD bodyLength = 0;
    BYTE *body = decode_pkcs1_body(ctx, info.privateKey.data, info.privateKey.numocts, &bodyLength);
    if (body == nullptr) return RefuseKey(ctx, NTE_BAD_DATA);
    CRYPT_KEY_OBJECT *key = ImportRsaPrivateKey_base(ctx, container, body, bodyLength, algId, flags);
    DestroyRsaPrivateBody(ctx, body, bodyLength);
    return key;
}

}  // extern "C"
