// The writers of a container's descriptive files: header.key in its signed (version 4) and MACed (versions 1 and
// 2) forms, name.key, the carrier's def.key, and the removal of every file of a container.
#include <cstring>

#include <gost/ccontext.h>
#include <gost/gr3413.h>
#include <gost/modes.h>
#include <gost/pubkey_material.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <math/curve.h>
#include <secmem/secmem.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "algid_convert.h"
#include "carrier/carrier_files.h"
#include "carrier/extensions.h"
#include "carrier/fkc_keys.h"
#include "carrier/hashing.h"
#include "carrier/layer.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/reader_calls.h"
#include "carrier/split_parts.h"
#include "container/container_info.h"
#include "container/file_readers.h"
#include "container/file_set.h"
#include "container/header.h"
#include "container/key_protection.h"
#include "keycontainer.h"
#include "provider/params.h"
#include "provider/rsa_keys.h"

namespace {

using zt::carrier::LastErrorOr;

using zt::carrier::Oid;

constexpr DWORD kContentLimit = 32000;
constexpr DWORD kNameLimit = 4096;
constexpr DWORD kSaltBytes = 8;
constexpr DWORD kMacBytes = 4;
constexpr DWORD kPlainHashBytes = 32;
constexpr DWORD kWideBytes = 64;

const ASN1OBJID kDesCbc = {6, {1, 3, 14, 3, 2, 7}};
const ASN1OBJID kRc2Cbc = {6, {1, 2, 840, 113549, 3, 2}};
const ASN1OBJID kDesEde3Cbc = {6, {1, 2, 840, 113549, 3, 7}};
const ASN1OBJID kKorvel2Des = {7, {1, 2, 643, 2, 2, 31, 112}};
const ASN1OBJID kAes128Cbc = {9, {2, 16, 840, 1, 101, 3, 4, 1, 2}};
const ASN1OBJID kAes192Cbc = {9, {2, 16, 840, 1, 101, 3, 4, 1, 22}};
const ASN1OBJID kAes256Cbc = {9, {2, 16, 840, 1, 101, 3, 4, 1, 42}};
const ASN1OBJID kKorvelGenericSecret = {7, {1, 2, 643, 2, 2, 31, 111}};
const ASN1OBJID kRc4 = {6, {1, 2, 840, 113549, 3, 4}};
const ASN1OBJID kSha256 = {9, {2, 16, 840, 1, 101, 3, 4, 2, 1}};
const ASN1OBJID kKorvelA = {7, {1, 2, 643, 2, 2, 31, 1}};

using ComputeFullHashFn = DWORD (*)(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, ALG_ID, const BYTE *, DWORD, BYTE *, DWORD *);
using RsaSignFn = decltype(&ComputeRsaSignatureCallback);
using RsaVerifyFn = decltype(&VerifyRsaSignatureCallback);

bool Fkc(const current_params *params) { return (params->universal_flags & UNIVERSAL_FKC) != 0; }

// The secret-key identifiers of a version-4 header; null for an id outside the table.
const ASN1OBJID *SecretKeyOid(const carrier_key &key) {
    switch (key.alg_id) {
    case CALG_DES:
        return &kDesCbc;
    case CALG_RC2:
        return &kRc2Cbc;
    case CALG_3DES:
        return &kDesEde3Cbc;
    case CALG_3DES_112:
        return &kKorvel2Des;
    case CALG_AES_128:
        return &kAes128Cbc;
    case CALG_AES_192:
        return &kAes192Cbc;
    case CALG_AES_256:
        return &kAes256Cbc;
    case CALG_GENERIC_SECRET:
        return &kKorvelGenericSecret;
    case CALG_G28147:
        return key.key_params != nullptr && key.key_params->oid != nullptr ? Oid(key.key_params->oid) : nullptr;
    case CALG_GR3412_2015_M:
        return &id_tc26_cipher_gost_3412_2015_M;
    case CALG_GR3412_2015_K:
        return &id_tc26_cipher_gost_3412_2015_K;
    case CALG_RC4:
        return &kRc4;
    default:
        return nullptr;
    }
}

ALG_ID HashOfKey(ALG_ID algId) {
    switch (algId) {
    case CALG_GR3410EL:
    case CALG_DH_EL_SF:
    case CALG_DH_EL_EPHEM:
        return CALG_GR3411;
    case CALG_GR3410EL_12_256:
    case CALG_DH_GR3410_12_256_SF:
    case CALG_DH_GR3410_12_256_EPHEM:
        return CALG_GR3411_2012_256;
    case CALG_GR3410EL_12_512:
    case CALG_DH_GR3410_12_512_SF:
    case CALG_DH_GR3410_12_512_EPHEM:
        return CALG_GR3411_2012_512;
    default:
        return is_foreign_key_pair(algId) ? CALG_SHA_256 : 0;
    }
}

// Bytes into codec memory; null without memory.
const ASN1OCTET *CodecCopy(ASN1CTXT *codec, const void *data, size_t length) {
    auto *copy = static_cast<ASN1OCTET *>(rtMemHeapAlloc(codec, length != 0 ? length : 1));
    if (copy != nullptr && length != 0) std::memcpy(copy, data, length);
    return copy;
}

// The bytes of public material: an RSA key's encoding as held, or a point's X then Y in affine form, each the
// curve's length, least significant byte first.
bool MaterialBytes(_KV_CALL_CTX_ *ctx, const KeyMaterial *key, const CRYPT_PARAMS *curve, BYTE *out, DWORD length) {
    if (key == nullptr || key->keyShare == nullptr || key->keyShare->length < length) return false;
    if (key->maskShare == nullptr) {
        std::memcpy(out, key->keyShare->data, length);
        return true;
    }
    if (curve == nullptr || curve->curve == nullptr) return false;
    KeyMaterial *plain = DuplicateKeyMaterial_(ctx, nullptr, key, 0);
    const bool ok = plain != nullptr && RemaskPubliclow(ctx, nullptr, curve->curve, plain, 1) == 1 &&
                    plain->keyShare->length >= length;
    if (ok) std::memcpy(out, plain->keyShare->data, length);
    DestroyKeyMaterial(ctx, plain);
    return ok;
}

// The attribute bits of a header: software password, backup copy, no key.
void HeaderAttributes(const set_info *set, ASN1UINT numbits, bool passwordAndBackup, ASN1OCTET *data,
                      ASN1UINT *outBits) {
    data[0] = 0;
    const bool bits[3] = {passwordAndBackup && (set->flags & SET_INFO_PASSWORD) != 0,
                          passwordAndBackup && (set->flags & SET_INFO_BACKUP) != 0,
                          (set->flags & SET_INFO_NO_KEY) != 0};
    ASN1UINT minimal = 0;
    for (ASN1UINT i = 0; i < 3; ++i)
        if (bits[i]) minimal = i + 1;
    *outBits = numbits != 0 ? numbits : minimal;
    for (ASN1UINT i = 0; i < 3; ++i)
        if (bits[i]) rtSetBit(data, *outBits, i);
}

// Encodes a value into the codec context's own buffer and moves the result into codec memory, so that a later
// encoding on the same context leaves it alone.
template <class T>
DWORD EncodeToCodec(ASN1CTXT *codec, int (*encode)(ASN1CTXT *, T *, ASN1TagType), T *value, const BYTE **out,
                    DWORD *length, DWORD limit = 0) {
    if (xe_setp(codec, nullptr, 0) != 0) return NTE_BAD_KEY_STATE;
    const int encoded = encode(codec, value, ASN1EXPL);
    if (encoded <= 0 || (limit != 0 && static_cast<DWORD>(encoded) > limit)) return NTE_BAD_KEY_STATE;
    const ASN1OCTET *copy = CodecCopy(codec, xe_getp(codec), static_cast<size_t>(encoded));
    if (copy == nullptr) return NTE_NO_MEMORY;
    *out = copy;
    *length = static_cast<DWORD>(encoded);
    return 0;
}

DWORD ContainerNameOf(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, current_params *of, const char **text, bool withNul = false,
                      DWORD *length = nullptr);

// The encoded part information of a split container: rebuilt from the open parts when the set asks for it, else
// the one read with the header.
DWORD PartInfoOf(_KV_CALL_CTX_ *ctx, const current_params *params, ASN1CTXT *codec, DWORD rebuildParts,
                 const BYTE **out, DWORD *length) {
    const set_info *set = params->set_info;
    ASN1T_GostKeyPartInfo info{};
    if (rebuildParts != 0) {
        if (set->parts == nullptr) return NTE_BAD_KEY_STATE;
        if (const DWORD rc = pack_part_of(ctx, codec, set->parts, &info); rc != 0) return rc;
    } else {
        const auth_params_nk *nk = params->nk_params;
        if (nk == nullptr) return NTE_BAD_KEY_STATE;
        info.partsTotal = nk->parts_total;
        info.partsThreshold = nk->parts_threshold;
        info.containers.n = static_cast<ASN1UINT>(nk->parts_total);
        info.containers.elem = const_cast<const char **>(nk->containers);
    }
    return EncodeToCodec(codec, asn1E_GostKeyPartInfo, &info, out, length);
}

}  // namespace

namespace zt::carrier {

bool SoftwarePasswordAuth(const current_params *params) {
    return (params->auth_flags & 0x01) != 0 && (params->auth_params[KCAR_AUTH_INDEX(0x30)].auth_type & 0x0F) == 0;
}

}  // namespace zt::carrier

DWORD get_asn1_encryption_carrier_name(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, current_params *of, const char **text) {
    return ContainerNameOf(ctx, codec, of, text);
}

namespace {

DWORD ContainerNameOf(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, current_params *of, const char **text, bool withNul,
                      DWORD *length) {
    rSetLastError(ctx, 0);
    char *name = enc_get_container_name(ctx, of);
    if (name == nullptr) return LastErrorOr(ctx, NTE_BAD_KEYSET);
    const size_t size = std::strlen(name) + 1;
    const ASN1OCTET *copy = CodecCopy(codec, name, size);
    rFreeMemory(ctx, name, KV_POOL_DATA);
    if (copy == nullptr) return NTE_NO_MEMORY;
    *text = reinterpret_cast<const char *>(copy);
    if (length != nullptr) *length = static_cast<DWORD>(withNul ? size : size - 1);
    return 0;
}

}  // namespace

DWORD make_and_set_pki_key_parameters(_KV_CALL_CTX_ *ctx, DWORD version12, const set_info *set, DWORD index,
                                      ASN1CTXT *codec, ASN1T_KrvPrivateKeyParameters *out) {
    const carrier_key &key = set->keys[index];
    const ASN1OBJID *keySet = key.key_params != nullptr ? Oid(key.key_params->oid) : nullptr;
    const ASN1OBJID *digest = nullptr, *cipher = nullptr;
    if (index == 0) {
        if (set->key_protection[1] != nullptr) digest = Oid(set->key_protection[1]->oid);
        if (set->key_protection[0] != nullptr) cipher = Oid(set->key_protection[0]->oid);
    }
    rSetLastError(ctx, 0);
    // An identifier is never written half filled.
    if (!b_2_AlgorithmIdentifier(codec, codec, key.alg_id, keySet, digest, cipher, &out->privateKeyAlgorithm,
                                 key.attributes2 & 1))
        return LastErrorOr(ctx, NTE_BAD_KEY_STATE);
    out->m.privateKeyAlgorithmPresent = 1;
    std::memset(&out->attributes, 0, sizeof out->attributes);
    set_private_key_attribute(&out->attributes, key.attributes, key.key_spec);
    out->m.attributesPresent = 1;
    if (version12 && index == 0) {
        if (out->attributes.numbits == 5) {
            rtClearBit(out->attributes.data, 5, 4);
            out->attributes.numbits = 4;
        } else if (out->attributes.numbits > 4) {
            rtClearBit(out->attributes.data, out->attributes.numbits, 4);
        }
    }
    return 0;
}

DWORD make_and_set_key_public_info(_KV_CALL_CTX_ *ctx, const set_info *set, DWORD empty, DWORD index, ASN1CTXT *codec,
                                   ASN1T_KrvPublicKeyInfo *out) {
    const carrier_key &key = set->keys[index];
    if (key.cert != nullptr && !empty) {
        auto *octets = static_cast<ASN1DynOctStr *>(rtMemHeapAllocZ(codec, sizeof(ASN1DynOctStr)));
        if (octets == nullptr) return NTE_NO_MEMORY;
        if ((octets->data = CodecCopy(codec, key.cert, key.cert_len)) == nullptr) return NTE_NO_MEMORY;
        octets->numocts = key.cert_len;
        out->t = T_KrvPublicKeyInfo_publicKeyOctets;
        out->u.publicKeyOctets = octets;
        return 0;
    }
    auto *bits = static_cast<ASN1DynBitStr *>(rtMemHeapAllocZ(codec, sizeof(ASN1DynBitStr)));
    if (bits == nullptr) return NTE_NO_MEMORY;
    out->t = T_KrvPublicKeyInfo_publicKeyBits;
    out->u.publicKeyBits = bits;
    if (empty) return 0;
    DWORD length;
    if (is_rsa_key(key.alg_id)) {
        if (key.public_key == nullptr || key.public_key->keyShare == nullptr) return NTE_BAD_KEY;
        length = key.public_key->keyShare->length;
    } else {
        if (key.key_params == nullptr || key.key_params->curve == nullptr || key.public_key == nullptr)
            return NTE_BAD_KEY;
        length = 2 * key.key_params->curve->len;
    }
    auto *data = static_cast<BYTE *>(rtMemHeapAlloc(codec, length));
    if (data == nullptr) return NTE_NO_MEMORY;
    if (!MaterialBytes(ctx, key.public_key, key.key_params, data, length)) return NTE_BAD_KEY;
    bits->data = data;
    bits->numbits = 8 * length;
    return 0;
}

DWORD set_authInfo(_KV_CALL_CTX_ *ctx, current_params *params, ASN1CTXT *codec, ASN1T_TBSKrvKeyHeader *tbs,
                   DWORD rebuildParts) {
    const set_info *set = params->set_info;
    ASN1T_KrvSoftAuthInfo &info = tbs->authInfo;
    switch (set->auth_source) {
    case 1: {
        if ((set->flags & SET_INFO_PASSWORD) == 0) return 0;
        const DWORD checkLength = get_password_imito_length(set->password_mac_oid);
        if (set->password_mac_oid == nullptr || checkLength == 0 || checkLength > sizeof set->password_mac ||
            set->password_salt_len > sizeof set->password_salt)
            return NTE_BAD_KEY_STATE;
        ASN1T_KrvSoftPassword password{};
        rtSetOID(&password.passwordAlgorithm.algorithm, set->password_mac_oid);
        password.salt.numocts = set->password_salt_len;
        password.salt.data = set->password_salt;
        password.passwordCheckValue.numocts = checkLength;
        password.passwordCheckValue.data = set->password_mac;
        DWORD length = 0;
        if (EncodeToCodec(codec, asn1E_KrvSoftPassword, &password, &info.authData.data, &length) != 0)
            return NTE_BAD_KEY_STATE;
        info.authData.numocts = length;
        rtSetOID(&info.authAlgorithm.algorithm, &id_Korvel_container_auth_password);
        break;
    }
    case 2: {
        const char *name = nullptr;
        DWORD length = 0;
        if (const DWORD rc = ContainerNameOf(ctx, codec, set->enc_parent, &name, true, &length); rc != 0) return rc;
        info.authData.data = reinterpret_cast<const ASN1OCTET *>(name);
        info.authData.numocts = length;
        rtSetOID(&info.authAlgorithm.algorithm, &id_Korvel_container_auth_encryption_cont);
        break;
    }
    case 3: {
        DWORD length = 0;
        if (const DWORD rc = PartInfoOf(ctx, params, codec, rebuildParts, &info.authData.data, &length); rc != 0)
            return rc;
        info.authData.numocts = length;
        rtSetOID(&info.authAlgorithm.algorithm, &id_Korvel_container_auth_shared);
        break;
    }
    default:
        return NTE_BAD_KEYSET;
    }
    tbs->m.authInfoPresent = 1;
    return 0;
}

DWORD make_and_set_signature(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, ASN1CTXT *codec,
                             const BYTE *tbs, DWORD tbsLength, ASN1T_AlgorithmIdentifier *algorithm,
                             ASN1DynBitStr *signature) {
    const set_info *set = params->set_info;
    const carrier_key &key = set->keys[0];
    auto fullHash = container != nullptr
                        ? reinterpret_cast<ComputeFullHashFn>(container->callbacks[KVC_CALLBACK_COMPUTE_FULL_HASH])
                        : nullptr;
    if (fullHash == nullptr) return ERROR_INVALID_PARAMETER;
    BYTE hash[kWideBytes] = {};
    if ((set->flags & SET_INFO_NO_KEY) != 0 || is_secret_key(key.alg_id)) {
        // Without a key pair the field holds a plain hash, which finds damage, not forgery.
        const bool foreign = (set->flags & SET_INFO_NO_KEY) == 0 && is_foreign_secret_key(key.alg_id);
        DWORD length = kPlainHashBytes;
        if (const DWORD rc =
                fullHash(ctx, container, foreign ? CALG_SHA_256 : CALG_GR3411_2012_256, tbs, tbsLength, hash, &length);
            rc != 0)
            return rc;
        rtSetOID(&algorithm->algorithm, foreign ? &kSha256 : &id_tc26_gost3411_2012_256);
        if ((signature->data = CodecCopy(codec, hash, kPlainHashBytes)) == nullptr) return NTE_NO_MEMORY;
        signature->numbits = 8 * kPlainHashBytes;
        return 0;
    }

    const bool rsa = is_rsa_key(key.alg_id);
    DWORD capacity;
    if (key.key_params != nullptr && key.key_params->curve != nullptr)
        capacity = 2 * key.key_params->curve->len;
    else if (key.public_key != nullptr && key.public_key->keyShare != nullptr)
        capacity = key.public_key->keyShare->length;
    else
        return ERROR_INVALID_PARAMETER;
    const ALG_ID hashAlgId = HashOfKey(key.alg_id);
    const BOOL gostForm = key.alg_id != CALG_ECDSA && key.alg_id != CALG_ECDH;
    DWORD hashLength = sizeof hash;
    DWORD rc = fullHash(ctx, container, hashAlgId, tbs, tbsLength, hash, &hashLength);
    auto *value = static_cast<BYTE *>(rtMemHeapAllocZ(codec, capacity != 0 ? capacity : 1));
    if (rc == 0 && value == nullptr) rc = NTE_NO_MEMORY;
    DWORD length = capacity;
    if (rc == 0 && Fkc(params)) {
        if ((params->state_flags & STATE_HASH_VISUALISATION) != 0)
            rc = car_hvis_doing_all(ctx, container, params, nullptr, tbs, tbsLength);
        if (rc == 0) {
            BYTE point[2 * kWideBytes] = {};
            if (key.public_key != nullptr) MaterialBytes(ctx, key.public_key, key.key_params, point, capacity);
            rc = generate_elliptic_signature(ctx, container, params, 0, key.key_params, 0, point, nullptr, nullptr,
                                             hash, hashLength, value, &length);
        }
    } else if (rc == 0 && rsa) {
        auto sign = reinterpret_cast<RsaSignFn>(container->callbacks[KVC_CALLBACK_COMPUTE_RSA_SIGNATURE]);
        auto verify = reinterpret_cast<RsaVerifyFn>(container->callbacks[KVC_CALLBACK_VERIFY_RSA_SIGNATURE]);
        if (sign == nullptr || verify == nullptr || key.private_key == nullptr || key.public_key == nullptr)
            return ERROR_INVALID_PARAMETER;
        rc = sign(ctx, container, key.alg_id, CALG_SHA_256, key.private_key, tbs, tbsLength, value, &length);
        if (rc == 0) rc = verify(ctx, container, CALG_SHA_256, key.public_key, tbs, tbsLength, value, length);
    } else if (rc == 0) {
        rc = create_signature_internal(ctx, key.key_params, container->generator, hash, hashLength, key.private_key,
                                       value, &length, gostForm);
    }
    zt::SecureWipe(hash, sizeof hash);
    if (rc == NTE_SILENT_CONTEXT || rc == SCARD_W_WRONG_CHV || rc == SCARD_W_CANCELLED_BY_USER ||
        zt::carrier::CarrierGone(rc))
        return rc;
    if (rc != 0) return NTE_BAD_KEY_STATE;
    const ASN1OBJID *oid = AlgID_2_SIGN_ASN1OBJID(key.alg_id);
    if (oid == nullptr) return NTE_BAD_KEY_STATE;
    rtSetOID(&algorithm->algorithm, oid);
    signature->data = value;
    signature->numbits = 8 * length;
    return 0;
}

namespace {

// The pending set's extensions go into the header as the codec's own copy; an empty list writes nothing.
template <typename Presence>
DWORD CopySetExtensions(ASN1CTXT *codec, const set_info *set, ASN1T_Extensions *out, Presence *presence) {
    if (set->extensions == nullptr || set->extensions->list.count == 0) return 0;
    asn1Copy_Extensions(codec, const_cast<Asn1RTDList *>(&set->extensions->list), out);
    if (codec->errInfo.status != 0) return NTE_NO_MEMORY;
    presence->extensionsPresent = 1;
    return 0;
}

}  // namespace

DWORD format_header_version_4(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, ASN1CTXT *codec,
                              ASN1T_KrvKeyHeader *header, DWORD rebuildParts) {
    const set_info *set = params->set_info;
    std::memset(header, 0, sizeof *header);
    ASN1T_TBSKrvKeyHeader &tbs = header->tbsKeyHeader;
    rtSetOID(&tbs.headerAlgorithm.algorithm, &id_Korvel_private_keys_v4);
    tbs.m.headerAlgorithmPresent = 1;
    tbs.containerName = "";
    if (Fkc(params)) {
        const char *name = params->names != nullptr ? params->names->container_name : nullptr;
        if (name == nullptr) return NTE_BAD_KEY_STATE;
        tbs.containerName = name;
    }
    tbs.m.primaryKeyInfoPresent = 1;
    const carrier_key &first = set->keys[0];
    const bool noKey = (set->flags & SET_INFO_NO_KEY) != 0;
    if (!noKey && is_secret_key(first.alg_id)) {
        const ASN1OBJID *oid = SecretKeyOid(first);
        if (oid == nullptr) return ERROR_INVALID_PARAMETER;
        ASN1T_KrvPrivateKeyParameters &keyParams = tbs.primaryKeyInfo.privateKeyParameters;
        rtSetOID(&keyParams.privateKeyAlgorithm.algorithm, oid);
        keyParams.m.privateKeyAlgorithmPresent = 1;
        set_private_key_attribute(&keyParams.attributes, first.attributes, first.key_spec);
        keyParams.m.attributesPresent = 1;
        auto *bits = static_cast<ASN1DynBitStr *>(rtMemHeapAllocZ(codec, sizeof(ASN1DynBitStr)));
        if (bits == nullptr) return NTE_NO_MEMORY;
        if (first.fp_len != 0 && (bits->data = CodecCopy(codec, first.fp, first.fp_len)) == nullptr)
            return NTE_NO_MEMORY;
        bits->numbits = 8 * first.fp_len;
        tbs.primaryKeyInfo.publicKeyInfo.t = T_KrvPublicKeyInfo_publicKeyBits;
        tbs.primaryKeyInfo.publicKeyInfo.u.publicKeyBits = bits;
    } else {
        if (!noKey) {
            if (const DWORD rc = make_and_set_pki_key_parameters(ctx, FALSE, set, 0, codec,
                                                                 &tbs.primaryKeyInfo.privateKeyParameters);
                rc != 0)
                return rc;
        }
        if (const DWORD rc = make_and_set_key_public_info(ctx, set, noKey, 0, codec, &tbs.primaryKeyInfo.publicKeyInfo);
            rc != 0)
            return rc;
        if ((set->flags & SET_INFO_SECOND_KEY) != 0) {
            const carrier_key &second = set->keys[1];
            ASN1T_KrvPrivateKeyParameters &keyParams = tbs.secondaryKeyInfo.privateKeyParameters;
            rSetLastError(ctx, 0);
            if (!b_2_AlgorithmIdentifier(codec, codec, second.alg_id,
                                         second.key_params != nullptr ? Oid(second.key_params->oid) : nullptr, nullptr,
                                         nullptr, &keyParams.privateKeyAlgorithm, second.attributes2 & 1))
                return LastErrorOr(ctx, NTE_BAD_KEY_STATE);
            keyParams.m.privateKeyAlgorithmPresent = 1;
            set_private_key_attribute(&keyParams.attributes, second.attributes, second.key_spec);
            keyParams.m.attributesPresent = 1;
            if (const DWORD rc =
                    make_and_set_key_public_info(ctx, set, FALSE, 1, codec, &tbs.secondaryKeyInfo.publicKeyInfo);
                rc != 0)
                return rc;
            tbs.m.secondaryKeyInfoPresent = 1;
        }
    }
    HeaderAttributes(set, 5, !Fkc(params), tbs.attributes.data, &tbs.attributes.numbits);
    tbs.containerLevel = static_cast<ASN1INT>(set->secure_level);
    if (const DWORD rc = CopySetExtensions(codec, set, &tbs.extensions, &tbs.m); rc != 0) return rc;
    if (!Fkc(params) && zt::carrier::SoftwarePasswordAuth(params)) {
        if (const DWORD rc = set_authInfo(ctx, params, codec, &tbs, rebuildParts); rc != 0) return rc;
    }
    if (set->enc_carrier != nullptr) {
        if (const DWORD rc = ContainerNameOf(ctx, codec, set->enc_carrier, &tbs.encryptionCarrierName); rc != 0)
            return rc;
        tbs.m.encryptionCarrierNamePresent = 1;
    }
    const BYTE *encoded = nullptr;
    DWORD length = 0;
    if (EncodeToCodec(codec, asn1E_TBSKrvKeyHeader, &tbs, &encoded, &length) != 0) return NTE_BAD_KEY_STATE;
    if (const DWORD rc = make_and_set_signature(ctx, container, params, codec, encoded, length,
                                                &header->signatureAlgorithm, &header->signature);
        rc != 0)
        return rc;
    header->m.signatureAlgorithmPresent = 1;
    header->m.signaturePresent = 1;
    return 0;
}

namespace {

// 8 bytes of a fingerprint; a shorter one is never read past its end.
DWORD Salt(ASN1CTXT *codec, const carrier_key &key, ASN1DynOctStr *out) {
    if (key.fp == nullptr || key.fp_len < kSaltBytes) return NTE_BAD_KEY_STATE;
    if ((out->data = CodecCopy(codec, key.fp, kSaltBytes)) == nullptr) return NTE_NO_MEMORY;
    out->numocts = kSaltBytes;
    return 0;
}

DWORD form_header_algid_v2(_KV_CALL_CTX_ *ctx, const current_params *params, ASN1CTXT *codec, DWORD rebuildParts,
                           ASN1T_GostKeyContainerContent *content) {
    content->m.containerAlgorithmPresent = 1;
    if (params->set_info->auth_source != 3) {
        rtSetOID(&content->containerAlgorithm.algorithm, &id_Korvel_private_keys_v2_full);
        return 0;
    }
    rtSetOID(&content->containerAlgorithm.algorithm, &id_Korvel_private_keys_v2_partof);
    ASN1OpenType &parameters = content->containerAlgorithm.parameters;
    DWORD length = 0;
    if (const DWORD rc = PartInfoOf(ctx, params, codec, rebuildParts, &parameters.data, &length); rc != 0) return rc;
    parameters.numocts = length;
    content->containerAlgorithm.m.parametersPresent = 1;
    return 0;
}

DWORD form_auth_info_v2(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, const set_info *set,
                        ASN1T_GostKeyContainerContent *content) {
    if ((set->flags & SET_INFO_NO_KEY) == 0) {
        if (const DWORD rc = Salt(codec, set->keys[0], &content->primarySalt); rc != 0) return rc;
        content->m.primarySaltPresent = 1;
    }
    if (set->auth_source == 2) {
        if (const DWORD rc = ContainerNameOf(ctx, codec, set->enc_parent, &content->authContainerName); rc != 0)
            return rc;
        content->m.authContainerNamePresent = 1;
    }
    if (set->enc_carrier != nullptr) {
        if (const DWORD rc = ContainerNameOf(ctx, codec, set->enc_carrier, &content->encryptionCarrierName); rc != 0)
            return rc;
        content->m.encryptionCarrierNamePresent = 1;
    }
    return 0;
}

DWORD form_certificate_info_v12(ASN1CTXT *codec, const set_info *set, ASN1T_GostKeyContainerContent *content) {
    const carrier_key *keys = set->keys;
    if (keys[0].cert != nullptr) {
        if ((content->primaryCertificate.data = CodecCopy(codec, keys[0].cert, keys[0].cert_len)) == nullptr)
            return NTE_NO_MEMORY;
        content->primaryCertificate.numocts = keys[0].cert_len;
        content->m.primaryCertificatePresent = 1;
    }
    if (keys[1].cert != nullptr) {
        if ((content->secondaryCertificate.data = CodecCopy(codec, keys[1].cert, keys[1].cert_len)) == nullptr)
            return NTE_NO_MEMORY;
        content->secondaryCertificate.numocts = keys[1].cert_len;
        content->m.secondaryCertificatePresent = 1;
    }
    return 0;
}

// Version 1 keeps the second key in the header, enciphered under the first.
DWORD EncipherSecondKey(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const set_info *set,
                        ASN1T_Gost28147_89_EncryptedKey *out) {
    CRYPT_PARAMS *cipher = set->key_protection[0];
    if (cipher == nullptr || set->keys[0].private_key == nullptr) return NTE_BAD_KEY_STATE;
    KeyMaterial *second = DuplicateKeyMaterial_(ctx, generator, set->keys[1].private_key, 0);
    KeyMaterial *first = DuplicateKeyMaterial_(ctx, generator, set->keys[0].private_key, 0);
    CContext *context = nullptr;
    bool ok = second != nullptr && first != nullptr && second->keyShare->length == 32;
    if (ok && second->maskType == KEY_MASK_MULGFQ) ok = RemaskKeyMaterialToADD32(ctx, generator, second, nullptr) == 1;
    // The cipher takes its key under the additive mask; key pairs are held under the multiplicative one.
    if (ok && first->maskType == KEY_MASK_MULGFQ) ok = RemaskKeyMaterialToADD32(ctx, generator, first, nullptr) == 1;
    ok = ok && second->maskType == KEY_MASK_ADD32 && second->maskShare != nullptr;
    if (ok) {
        context = CContextCreateContext(ctx, generator, CALG_G28147, first, 0);
        if (context != nullptr) first = nullptr;  // the context owns it now
        ok = context != nullptr;
    }
    ok = ok && CContextG28147ImitMaskSinglePass(ctx, out->macKey.data, second->keyShare->data, second->maskShare->data,
                                                32, context, cipher->tables, 1);
    if (ok) {
        std::memcpy(out->encryptedKey.data, second->keyShare->data, 32);
        ok = CContextG28147EncryptMaskECB(ctx, out->encryptedKey.data, second->maskShare->data, 32, context,
                                          cipher->tables, GOST_MASK_INPUT, 0, 1);
    }
    out->macKey.numocts = kMacBytes;
    out->encryptedKey.numocts = 32;
    CContextDestroyContext(ctx, context);
    DestroyKeyMaterial(ctx, first);
    DestroyKeyMaterial(ctx, second);
    return ok ? 0 : NTE_BAD_KEY_STATE;
}

DWORD form_second_key_info_v12(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, PRSGenerator *generator, DWORD version,
                               const set_info *set, ASN1T_GostKeyContainerContent *content) {
    const carrier_key &second = set->keys[1];
    ASN1T_KrvPrivateKeyParameters &keyParams = content->secondaryPrivateKeyParameters;
    rSetLastError(ctx, 0);
    if (!b_2_AlgorithmIdentifier(codec, codec, second.alg_id,
                                 second.key_params != nullptr ? Oid(second.key_params->oid) : nullptr, nullptr, nullptr,
                                 &keyParams.privateKeyAlgorithm, second.attributes2 & 1))
        return LastErrorOr(ctx, NTE_BAD_KEY_STATE);
    keyParams.m.privateKeyAlgorithmPresent = 1;
    set_private_key_attribute(&keyParams.attributes, second.attributes, second.key_spec);
    keyParams.m.attributesPresent = 1;
    content->m.secondaryPrivateKeyParametersPresent = 1;
    if (version == 1) {
        if (const DWORD rc = EncipherSecondKey(ctx, generator, set, &content->secondaryEncryptedPrivateKey); rc != 0)
            return rc;
        content->m.secondaryEncryptedPrivateKeyPresent = 1;
    } else if (!is_rsa_key(second.alg_id)) {
        if (const DWORD rc = Salt(codec, second, &content->secondarySalt); rc != 0) return rc;
        content->m.secondarySaltPresent = 1;
    }
    return 0;
}

DWORD form_header_imit_v12(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ASN1CTXT *codec, PRSGenerator *generator,
                           const set_info *set, ASN1T_GostKeyContainer *header) {
    const BYTE *encoded = nullptr;
    DWORD length = 0;
    if (EncodeToCodec(codec, asn1E_GostKeyContainerContent, &header->keyContainerContent, &encoded, &length,
                      kContentLimit) != 0)
        return NTE_BAD_KEY_STATE;
    CRYPT_PARAMS *cipher = set->key_protection[0];
    const ALG_ID first = set->keys[0].alg_id;
    if (first == CALG_GR3410EL || first == CALG_DH_EL_SF || first == CALG_DH_EL_EPHEM) {
        // GOST R 34.10-2001 containers are MACed under parameter set A whatever their own cipher parameters.
        CRYPT_PARAMS_ENTRY *entry = FindeOIDPointer(ctx, reinterpret_cast<const KV_OID *>(&kKorvelA));
        cipher = entry != nullptr ? ConnectCryptParams(ctx, entry) : nullptr;
    }
    (void)container;
    if (cipher == nullptr) return NTE_BAD_KEY_STATE;
    if (get_content_imito_1_2(ctx, generator, cipher, encoded, length, header->contentMac.data) != 0)
        return NTE_BAD_KEY_STATE;
    header->contentMac.numocts = kMacBytes;
    return 0;
}

}  // namespace

DWORD format_header_version_1_2(_KV_CALL_CTX_ *ctx, current_params *params, ASN1CTXT *codec,
                                ASN1T_GostKeyContainer *header, PRSGenerator *generator, DWORD rebuildParts) {
    const set_info *set = params->set_info;
    ASN1T_GostKeyContainerContent &content = header->keyContainerContent;
    const DWORD version = set->header_version;
    if (version == 2) {
        if (const DWORD rc = form_header_algid_v2(ctx, params, codec, rebuildParts, &content); rc != 0) return rc;
    }
    content.containerLevel = static_cast<ASN1INT>(set->secure_level);
    HeaderAttributes(set, 0, true, content.attributes.data, &content.attributes.numbits);
    if ((set->flags & SET_INFO_NO_KEY) == 0) {
        if (const DWORD rc =
                make_and_set_pki_key_parameters(ctx, TRUE, set, 0, codec, &content.primaryPrivateKeyParameters);
            rc != 0)
            return rc;
    }
    if (version == 2) {
        if (const DWORD rc = form_auth_info_v2(ctx, codec, set, &content); rc != 0) return rc;
    }
    if (set->auth_source == 1 && (set->flags & SET_INFO_PASSWORD) != 0) {
        std::memcpy(content.passwordCheckValue.data, set->password_mac, kMacBytes);
        content.passwordCheckValue.numocts = kMacBytes;
        content.m.passwordCheckValuePresent = 1;
    }
    if (const DWORD rc = form_certificate_info_v12(codec, set, &content); rc != 0) return rc;
    if (set->keys[1].private_key != nullptr) {
        if (const DWORD rc = form_second_key_info_v12(ctx, codec, generator, version, set, &content); rc != 0)
            return rc;
    }
    if (const DWORD rc = CopySetExtensions(codec, set, &content.extensions, &content.m); rc != 0) return rc;
    return form_header_imit_v12(ctx, nullptr, codec, generator, set, header);
}

DWORD format_header(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, ASN1CTXT *codec,
                    PRSGenerator *generator, DWORD rebuildParts, DWORD *length, BYTE **encoding) {
    if (params == nullptr || params->set_info == nullptr || codec == nullptr || length == nullptr ||
        encoding == nullptr)
        return ERROR_INVALID_PARAMETER;
    const BYTE *encoded = nullptr;
    DWORD size = 0;
    DWORD rc;
    if (params->set_info->header_version == 4) {
        auto *header = static_cast<ASN1T_KrvKeyHeader *>(rtMemHeapAllocZ(codec, sizeof(ASN1T_KrvKeyHeader)));
        if (header == nullptr) return NTE_NO_MEMORY;
        if ((rc = format_header_version_4(ctx, container, params, codec, header, rebuildParts)) != 0) return rc;
        rc = EncodeToCodec(codec, asn1E_KrvKeyHeader, header, &encoded, &size);
    } else {
        auto *header = static_cast<ASN1T_GostKeyContainer *>(rtMemHeapAllocZ(codec, sizeof(ASN1T_GostKeyContainer)));
        if (header == nullptr) return NTE_NO_MEMORY;
        if ((rc = format_header_version_1_2(ctx, params, codec, header, generator, rebuildParts)) != 0) return rc;
        rc = EncodeToCodec(codec, asn1E_GostKeyContainer, header, &encoded, &size);
    }
    if (rc != 0) return NTE_BAD_KEY_STATE;
    *length = size;
    *encoding = const_cast<BYTE *>(encoded);
    return 0;
}

DWORD format_name(current_params *params, ASN1CTXT *codec, BYTE *buffer, DWORD size, DWORD *length, BYTE **encoding) {
    const char *name = params != nullptr && params->names != nullptr ? params->names->container_name : nullptr;
    if (name == nullptr || codec == nullptr || buffer == nullptr) return NTE_BAD_KEY_STATE;
    if (std::strlen(name) > kNameLimit) return NTE_FAIL;
    ASN1T_GostKeyContainerName value{};
    value.containerName = name;
    if (xe_setp(codec, nullptr, 0) != 0) return NTE_BAD_KEY_STATE;
    const int encoded = asn1E_GostKeyContainerName(codec, &value, ASN1EXPL);
    if (encoded <= 0 || static_cast<DWORD>(encoded) > size) return NTE_BAD_KEY_STATE;
    std::memcpy(buffer, xe_getp(codec), static_cast<size_t>(encoded));
    if (length != nullptr) *length = static_cast<DWORD>(encoded);
    if (encoding != nullptr) *encoding = buffer;
    return 0;
}

DWORD write_default(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, const char *folder,
                    ASN1CTXT *codec) {
    if (folder == nullptr || codec == nullptr) return NTE_BAD_KEY_STATE;
    int64_t oldSize = -1;
    DWORD rc = car_file_open(ctx, container, params, "r", CARRIER_FILE_DEFAULT);
    if (rc == 0) {
        uint64_t length = 0;
        if (car_file_length(ctx, container, params, &length) == 0) oldSize = static_cast<int64_t>(length);
        car_file_close(ctx, container, params);
    } else if (rc != ERROR_FILE_NOT_FOUND) {
        return rc;
    }
    ASN1T_GostPrivateDefaultContainer value{};
    const ASN1OCTET *copy = CodecCopy(codec, folder, std::strlen(folder) + 1);
    if (copy == nullptr) return NTE_PROVIDER_DLL_FAIL;
    value.utf8String = reinterpret_cast<const char *>(copy);
    const BYTE *encoded = nullptr;
    DWORD length = 0;
    if (EncodeToCodec(codec, asn1E_GostPrivateDefaultContainer, &value, &encoded, &length) != 0)
        return NTE_BAD_KEY_STATE;
    if ((rc = create_file(ctx, container, params, CARRIER_FILE_DEFAULT, oldSize, length, "w")) != 0) return rc;
    uint64_t written = length;
    return car_file_write(ctx, container, params, CARRIER_FILE_DEFAULT, encoded, &written);
}

namespace {

bool StopsDeletion(DWORD rc) {
    return rc == ERROR_PASSWORD_EXPIRED || rc == NTE_NO_MEMORY || rc == NTE_SILENT_CONTEXT ||
           rc == SCARD_W_REMOVED_CARD || rc == SCARD_W_CHV_BLOCKED || rc == SCARD_W_CANCELLED_BY_USER;
}

}  // namespace

DWORD delete_kcar_context_file(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD last = (params->fkc_flags & FKC_CARD_HOLDS_INFO) != 0 ? CARRIER_FILE_EXTENSIONS : CARRIER_FILE_DEFAULT;
    const bool software = zt::carrier::SoftwarePasswordAuth(params);
    for (DWORD index = 0; index <= last; ++index) {
        if (index == CARRIER_FILE_DEFAULT) continue;
        const bool keyFile = index >= CARRIER_FILE_PRIMARY && index <= CARRIER_FILE_MASKS2;
        // Without a software password the header, certificate and extension files hold nothing secret: their
        // first bytes are enough to make them unreadable.
        const bool plain = index == CARRIER_FILE_HEADER || index >= CARRIER_FILE_CERTIFICATE_KX;
        const uint64_t limit = plain && !software ? 16 : UINT64_MAX;
        static constexpr BYTE kKeyPasses[] = {0x00, 0xFF, 0x00};
        const DWORD passes = keyFile ? 3 : 1;
        for (DWORD pass = 0; pass < passes; ++pass) {
            const DWORD rc = car_file_fill(ctx, container, params, index, kKeyPasses[pass], limit);
            if (rc == 0) continue;
            if (StopsDeletion(rc)) return rc;
            break;
        }
        car_file_unlink(ctx, container, params, index);
    }
    if ((params->universal_flags & UNIVERSAL_HAS_FOLDERS) == 0) return 0;
    char *stored = nullptr;
    const DWORD rc = read_default(ctx, container, params, &stored);
    if (rc == ERROR_FILE_NOT_FOUND || rc == NTE_BAD_KEY_STATE || rc == NTE_PERM || rc == NTE_BAD_KEYSET) return 0;
    if (rc != 0) return rc;
    const carrier_names *names = params->names;
    const char *own = names == nullptr ? nullptr : names->folder != nullptr ? names->folder : names->container_name;
    DWORD result = 0;
    if (own != nullptr && std::strcmp(stored, own) == 0) {
        result = car_file_fill(ctx, container, params, CARRIER_FILE_DEFAULT, 0x00, UINT64_MAX);
        if (result == ERROR_FILE_NOT_FOUND) result = 0;
        car_file_unlink(ctx, container, params, CARRIER_FILE_DEFAULT);
    }
    rFreeMemory(ctx, stored, KV_POOL_DATA);
    return result;
}
