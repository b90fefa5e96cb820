// What a container's header says, read and checked before any key operation: the header of either form into an
// information record (its keys' parameters and public keys, its integrity field, its authentication), and the move
// of that record into the open container.
#include <cstring>
#include <new>
#include <vector>

#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <gost/pubkey_material.h>
#include <capi/algorithms.h>
#include <math/curve.h>
#include <secmem/secmem.h>
#include <support/rdr.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "algid_convert.h"
#include "carrier/authentication.h"
#include "carrier/carrier_files.h"
#include "carrier/extensions.h"
#include "carrier/fkc_keys.h"
#include "carrier/layer.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "container/container_info.h"
#include "container/curve_maps.h"
#include "container/file_readers.h"
#include "container/file_set.h"
#include "container/header.h"
#include "container/key_protection.h"
#include "container/open_close.h"
#include "keycontainer.h"
#include "provider/cert_public_key.h"
#include <asn1rt/scoped_context.h>
#include "provider/key_convert.h"
#include "provider/params.h"
#include "provider/pool_secret.h"
#include "provider/provparams_carrier.h"
#include "provider/rsa_keys.h"

namespace {

using zt::carrier::Oid;

constexpr DWORD kFingerprintBytes = 8;
constexpr DWORD kMacBytes = 4;
constexpr DWORD kMinSalt = 8;
constexpr DWORD kWideBytes = 64;
constexpr DWORD kAuthOwnPassword = 1;
constexpr DWORD kAuthOtherContainer = 2;
constexpr DWORD kAuthSplit = 3;
const ASN1OBJID kSha256 = {9, {2, 16, 840, 1, 101, 3, 4, 2, 1}};

using ComputeFullHashFn = DWORD (*)(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, ALG_ID, const BYTE *, DWORD, BYTE *, DWORD *);
using RsaVerifyFn = decltype(&VerifyRsaSignatureCallback);

const KV_OID *Kv(const ASN1OBJID *oid) { return reinterpret_cast<const KV_OID *>(oid); }

bool Fkc(const current_params *params) { return (params->universal_flags & UNIVERSAL_FKC) != 0; }

bool Bit(const ASN1OCTET *data, ASN1UINT numbits, ASN1UINT index) { return rtTestBit(data, numbits, index) == 1; }

// A parameter set of the store by kind and OID; no OID asks for the kind's default.
CRYPT_PARAMS *Connect(_KV_CALL_CTX_ *ctx, DWORD kind, const ASN1OBJID *oid) {
    return connect_container_lpcrypt_params(ctx, kind, oid != nullptr && oid->numids != 0 ? Kv(oid) : nullptr);
}

bool Gost2001(ALG_ID algId) { return zt::alg::IsGost2001(algId); }
bool Gost2012Short(ALG_ID algId) { return zt::alg::SignatureOf(algId) == CALG_GR3410EL_12_256; }
bool Foreign(ALG_ID algId) { return zt::alg::IsEcdsa(algId) || is_rsa_key(algId); }

// The kind of a GOST pair's parameter set: the static pair's of its family and use.
DWORD GostKeyKind(ALG_ID algId) {
    if (zt::alg::IsGostSignatureKey(algId)) return KeyPairParamsKind(zt::alg::SignatureOf(algId));
    switch (zt::alg::SignatureOf(algId)) {
    case CALG_GR3410EL:
        return CRYPT_PARAMS_KIND_DH_EL_2001;
    case CALG_GR3410EL_12_512:
        return CRYPT_PARAMS_KIND_DH_EL512;
    default:
        return CRYPT_PARAMS_KIND_DH_EL_2012;
    }
}

DWORD GostHashKind(ALG_ID algId) {
    if (Gost2001(algId)) return CRYPT_PARAMS_KIND_HASH;
    return Gost2012Short(algId) ? CRYPT_PARAMS_KIND_HASH_2012_256 : CRYPT_PARAMS_KIND_HASH_2012_512;
}

// The hash of a version-4 header's signature by the first key.
ALG_ID SignatureHash(ALG_ID algId) {
    if (Gost2001(algId)) return CALG_GR3411;
    if (Gost2012Short(algId)) return CALG_GR3411_2012_256;
    if (is_gost_key_pair(algId)) return CALG_GR3411_2012_512;
    if (algId == CALG_ECDSA || algId == CALG_ECDH) return CALG_SHA_256;
    return 0;
}

BYTE *CopyOut(_KV_CALL_CTX_ *ctx, const void *data, DWORD length) {
    auto *copy = static_cast<BYTE *>(rAllocMemory(ctx, length != 0 ? length : 1, KV_POOL_DATA));
    if (copy != nullptr && length != 0) std::memcpy(copy, data, length);
    return copy;
}

DWORD SetFingerprint(_KV_CALL_CTX_ *ctx, carrier_key &key, const BYTE *data, DWORD length) {
    rFreeMemory(ctx, key.fp, KV_POOL_DATA);
    key.fp = CopyOut(ctx, data, length);
    key.fp_len = key.fp != nullptr ? length : 0;
    return key.fp != nullptr ? 0 : NTE_NO_MEMORY;
}

// A public point from header bytes: X then Y, each the curve's length, least significant byte first. A shorter
// value is accepted only when it splits into two halves that each fit a coordinate.
DWORD PointMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const carrier_key &key, const BYTE *data,
                    DWORD length, KeyMaterial **out) {
    if (key.key_params == nullptr || key.key_params->curve == nullptr) return NTE_FAIL;
    const DWORD coordinate = key.key_params->curve->len;
    if (length == 0 || length % 2 != 0 || length > 2 * coordinate) return NTE_FAIL;
    BYTE point[2 * kWideBytes] = {};
    const DWORD half = length / 2;
    std::memcpy(point, data, half);
    std::memcpy(point + coordinate, data + half, half);
    *out = CreateUserKeyMaterial(ctx, generator, point, 2 * coordinate, KEY_OPTION_POINT_Z, KEY_MASK_MULGFQ, nullptr, 1);
    return *out != nullptr ? 0 : NTE_FAIL;
}


DWORD PublicFingerprint(_KV_CALL_CTX_ *ctx, carrier_key &key) {
    BYTE bytes[2048];
    DWORD length = sizeof bytes;
    if (!zt::carrier::PublicKeyBytes(ctx, key, bytes, &length)) return NTE_FAIL;
    BYTE fp[kFingerprintBytes];
    if (is_rsa_key(key.alg_id)) {
        if (get_fp_from_rsa_pubkey(ctx, bytes, length, fp, kFingerprintBytes) != 0) return NTE_FAIL;
    } else {
        if (length < kFingerprintBytes) return NTE_FAIL;
        std::memcpy(fp, bytes, kFingerprintBytes);
    }
    return SetFingerprint(ctx, key, fp, kFingerprintBytes);
}

bool NamesItself(const current_params *params, const char *name) {
    const char *own = params->names != nullptr ? params->names->container_name : nullptr;
    return name != nullptr && own != nullptr && std::strcmp(name, own) == 0;
}

// The encryption carrier's name must be there exactly when the reader keeps keys under one.
DWORD EncryptionCarrier(_KV_CALL_CTX_ *ctx, current_params *params, const char *name, bool present,
                        FKCKCRead *record) {
    DWORD flag = 0;
    if (params->reader == nullptr || rdr_get_support_flag(params->reader, 2, &flag) != 0) flag = 0;
    if (present != (flag != 0)) return NTE_BAD_KEY_STATE;
    if (!present) return 0;
    if (NamesItself(params, name)) return NTE_BAD_KEYSET;
    record->enc_carrier_name = zt::carrier::CopyText(ctx, name);
    return record->enc_carrier_name != nullptr ? 0 : NTE_NO_MEMORY;
}

DWORD CopyExtensions(_KV_CALL_CTX_ *ctx, const Asn1RTDList &list, FKCKCRead *record) {
    return CopyExtensionsStruct(ctx, &list, &record->extensions);
}

FKCKCRead *NewRecord(_KV_CALL_CTX_ *ctx) {
    auto *record = static_cast<FKCKCRead *>(rAllocMemory(ctx, sizeof(FKCKCRead), KV_POOL_DATA));
    if (record == nullptr) return nullptr;
    std::memset(record, 0, sizeof *record);
    for (carrier_key &key : record->keys) key.attributes = key.attributes2 = 1;
    return record;
}

// ---- Version 4 ----------------------------------------------------------------------------------------------

DWORD CheckHeaderSignature(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const FKCKCRead *record,
                           const ASN1T_KrvKeyHeader &header, const BYTE *tbs, DWORD tbsLength) {
    auto fullHash = container != nullptr
                        ? reinterpret_cast<ComputeFullHashFn>(container->callbacks[KVC_CALLBACK_COMPUTE_FULL_HASH])
                        : nullptr;
    if (fullHash == nullptr) return ERROR_INVALID_PARAMETER;
    const carrier_key &key = record->keys[0];
    const ASN1OBJID &algorithm = header.signatureAlgorithm.algorithm;
    const BYTE *signature = header.signature.data;
    const DWORD signatureLength = header.signature.numbits / 8;
    const bool empty = (record->flags & FKC_READ_FIRST_EMPTY) != 0;
    BYTE hash[kWideBytes] = {};
    const zt::WipeOnExit wipe(hash);
    if (empty || is_secret_key(key.alg_id)) {
        // Without a key pair the field holds a plain hash of the signed part.
        const bool foreign = !empty && is_foreign_secret_key(key.alg_id);
        if (!header.m.signatureAlgorithmPresent ||
            !rtOidEqual(&algorithm, foreign ? &kSha256 : &id_tc26_gost3411_2012_256))
            return NTE_BAD_KEYSET;
        DWORD length = 32;
        if (const DWORD rc = fullHash(ctx, container, foreign ? CALG_SHA_256 : CALG_GR3411_2012_256, tbs, tbsLength,
                                      hash, &length);
            rc != 0)
            return rc;
        if (!header.m.signaturePresent || signatureLength != length || signature == nullptr ||
            std::memcmp(signature, hash, length) != 0)
            return NTE_BAD_KEY;
        return 0;
    }
    const ASN1OBJID *expected = AlgID_2_SIGN_ASN1OBJID(key.alg_id);
    if (!header.m.signatureAlgorithmPresent || expected == nullptr || !rtOidEqual(&algorithm, expected))
        return NTE_BAD_KEYSET;
    if (!header.m.signaturePresent || signature == nullptr) return NTE_BAD_KEY;
    if (is_rsa_key(key.alg_id)) {
        auto verify = reinterpret_cast<RsaVerifyFn>(container->callbacks[KVC_CALLBACK_VERIFY_RSA_SIGNATURE]);
        if (verify == nullptr) return ERROR_INVALID_PARAMETER;
        return verify(ctx, container, CALG_SHA_256, key.public_key, tbs, tbsLength, signature, signatureLength) == 0
                   ? 0
                   : NTE_BAD_KEY;
    }
    DWORD length = sizeof hash;
    if (const DWORD rc = fullHash(ctx, container, SignatureHash(key.alg_id), tbs, tbsLength, hash, &length); rc != 0)
        return rc;
    BYTE point[2 * kWideBytes];
    DWORD pointLength = sizeof point;
    if (!zt::carrier::PublicKeyBytes(ctx, key, point, &pointLength)) return NTE_BAD_KEY;
    const DWORD half = pointLength / 2;
    const BOOL gost = key.alg_id != CALG_ECDSA && key.alg_id != CALG_ECDH;
    return check_signature_internal(ctx, key.key_params, hash, length, point, point + half, signature,
                                    signatureLength, nullptr, gost) == 0
               ? 0
               : NTE_BAD_KEY;
}

DWORD ReadVersion4(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, ASN1CTXT *codec,
                   const ASN1T_KrvKeyHeader &header, const BYTE *tbs, DWORD tbsLength, FKCKCRead *record) {
    const ASN1T_TBSKrvKeyHeader &in = header.tbsKeyHeader;
    record->secure_level = static_cast<DWORD>(in.containerLevel);
    record->name = zt::carrier::CopyText(ctx, in.containerName != nullptr ? in.containerName : "");
    if (record->name == nullptr) return NTE_NO_MEMORY;
    if (in.m.headerAlgorithmPresent) {
        if (!rtOidEqual(&in.headerAlgorithm.algorithm, &id_Korvel_private_keys_v4)) return NTE_KEYSET_ENTRY_BAD;
        record->header_version = 4;
    }
    if (const DWORD rc = EncryptionCarrier(ctx, params, in.encryptionCarrierName, in.m.encryptionCarrierNamePresent,
                                           record);
        rc != 0)
        return rc;
    const ASN1OCTET *bits = in.attributes.data;
    const ASN1UINT numbits = in.attributes.numbits;
    if (Bit(bits, numbits, 2)) record->flags |= FKC_READ_FIRST_EMPTY;
    if (!Fkc(params)) {
        if (Bit(bits, numbits, 0)) record->flags |= FKC_READ_PASSWORD;
        if (Bit(bits, numbits, 1)) record->flags |= FKC_READ_SECOND_FILE_SET;
    }
    if (!in.m.primaryKeyInfoPresent) return NTE_BAD_KEYSET;
    if (const DWORD rc = get_krv_private_key_parameters(ctx, container, codec, &in.primaryKeyInfo, record, 0); rc != 0)
        return rc;
    if (in.m.secondaryKeyInfoPresent) {
        if (const DWORD rc = get_krv_private_key_parameters(ctx, container, codec, &in.secondaryKeyInfo, record, 1);
            rc != 0)
            return rc;
        if (!check_keys_non_hybrid(record->keys[0].alg_id, record->keys[1].alg_id)) return NTE_BAD_KEYSET;
    }
    const bool softwarePassword = !Fkc(params) && zt::carrier::SoftwarePasswordAuth(params);
    if (!Fkc(params)) {
        record->auth_source = kAuthOwnPassword;
        if (softwarePassword && in.m.authInfoPresent) {
            if (const DWORD rc = get_soft_auth_params(ctx, codec, &in.authInfo, record); rc != 0) return rc;
            if (NamesItself(params, record->enc_container_name)) return NTE_BAD_KEYSET;
        }
    }
    if (const DWORD rc = CheckHeaderSignature(ctx, container, record, header, tbs, tbsLength); rc != 0) return rc;
    if (softwarePassword && record->auth_source == kAuthOwnPassword && record->password_mac_oid != nullptr) {
        const ALG_ID first = record->keys[0].alg_id;
        const ASN1OBJID *expected = get_password_imito_objid(first, static_cast<DWORD>(record->header_version),
                                                             record->cipher_params);
        const bool expectedOid = expected != nullptr && rtOidEqual(record->password_mac_oid, expected);
        const bool plainMac = !Foreign(first) && rtOidEqual(record->password_mac_oid, &id_Gost28147_89_MAC);
        if (!expectedOid && !plainMac) return NTE_BAD_KEYSET;
    }
    if (in.m.extensionsPresent) return CopyExtensions(ctx, in.extensions, record);
    return 0;
}

// ---- Versions 1 and 2 ----------------------------------------------------------------------------------------

DWORD ReadVersion12(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, ASN1CTXT *codec,
                    const ASN1T_GostKeyContainer &header, const BYTE *content, DWORD contentLength,
                    FKCKCRead *record) {
    const ASN1T_GostKeyContainerContent &in = header.keyContainerContent;
    record->secure_level = static_cast<DWORD>(in.containerLevel);
    record->auth_source = kAuthOwnPassword;
    const ASN1OBJID &algorithm = in.containerAlgorithm.algorithm;
    if (!in.m.containerAlgorithmPresent || rtOidEqual(&algorithm, &id_Korvel_private_keys_v1)) {
        record->header_version = 1;
    } else if (rtOidEqual(&algorithm, &id_Korvel_private_keys_v2_full)) {
        record->header_version = 2;
    } else if (rtOidEqual(&algorithm, &id_Korvel_private_keys_v2_partof)) {
        record->header_version = 2;
        record->auth_source = kAuthSplit;
        const ASN1OpenType &parts = in.containerAlgorithm.parameters;
        if (!in.containerAlgorithm.m.parametersPresent) return NTE_BAD_KEY_STATE;
        if (const DWORD rc = unpack_auth_params_nk(ctx, parts.data, parts.numocts, &record->nk_params); rc != 0)
            return rc;
    } else {
        return NTE_BAD_KEYSET;
    }
    const bool secondCertificate = in.m.secondaryCertificatePresent || in.m.secondaryCertificateLinkPresent;
    const bool firstEmpty = Bit(in.attributes.data, in.attributes.numbits, 2);
    if (record->header_version == 2) {
        if (const DWORD rc = EncryptionCarrier(ctx, params, in.encryptionCarrierName,
                                               in.m.encryptionCarrierNamePresent, record);
            rc != 0)
            return rc;
        if (in.m.authContainerNamePresent) {
            if (NamesItself(params, in.authContainerName)) return NTE_BAD_KEYSET;
            record->auth_source = kAuthOtherContainer;
            record->enc_container_name = zt::carrier::CopyText(ctx, in.authContainerName);
            if (record->enc_container_name == nullptr) return NTE_NO_MEMORY;
        }
        // A container without keys has no fingerprint to salt with: its header is written without one.
        if ((!firstEmpty && !in.m.primarySaltPresent) || in.m.secondaryEncryptedPrivateKeyPresent ||
            (secondCertificate && !in.m.secondarySaltPresent) ||
            (in.m.primarySaltPresent && in.primarySalt.numocts < kMinSalt) ||
            (in.m.secondarySaltPresent && in.secondarySalt.numocts < kMinSalt))
            return NTE_BAD_KEYSET;
        if (in.m.primarySaltPresent) {
            if (const DWORD rc = SetFingerprint(ctx, record->keys[0], in.primarySalt.data, in.primarySalt.numocts);
                rc != 0)
                return rc;
        }
        if (in.m.secondarySaltPresent) {
            if (const DWORD rc =
                    SetFingerprint(ctx, record->keys[1], in.secondarySalt.data, in.secondarySalt.numocts);
                rc != 0)
                return rc;
            record->flags |= FKC_READ_SECOND_KEY;
        }
    } else {
        if (in.m.primarySaltPresent || in.m.secondarySaltPresent || in.m.additionalAlgorithmPresent)
            return NTE_BAD_KEYSET;
        if (in.m.secondaryEncryptedPrivateKeyPresent) {
            const ASN1T_Gost28147_89_EncryptedKey &wrapped = in.secondaryEncryptedPrivateKey;
            if (wrapped.encryptedKey.numocts < 32 || wrapped.macKey.numocts < kMacBytes || wrapped.m.maskKeyPresent ||
                !in.m.secondaryPrivateKeyParametersPresent)
                return NTE_BAD_KEYSET;
            record->wrapped_key2 = CopyOut(ctx, wrapped.encryptedKey.data, 32);
            record->wrapped_key2_mac = CopyOut(ctx, wrapped.macKey.data, kMacBytes);
            if (record->wrapped_key2 == nullptr || record->wrapped_key2_mac == nullptr) return NTE_NO_MEMORY;
            record->wrapped_key2_len = 32;
            record->wrapped_key2_mac_len = kMacBytes;
        }
    }
    if ((in.m.primaryCertificatePresent && in.m.primaryCertificateLinkPresent) ||
        (in.m.secondaryCertificatePresent && in.m.secondaryCertificateLinkPresent))
        return NTE_BAD_KEYSET;
    const ASN1OCTET *bits = in.attributes.data;
    const ASN1UINT numbits = in.attributes.numbits;
    if (Bit(bits, numbits, 0)) record->flags |= FKC_READ_PASSWORD;
    if (Bit(bits, numbits, 1)) record->flags |= FKC_READ_SECOND_FILE_SET;
    if (Bit(bits, numbits, 2)) record->flags |= FKC_READ_FIRST_EMPTY;
    if (record->auth_source == kAuthOwnPassword) {
        if ((record->flags & FKC_READ_PASSWORD) != 0 &&
            (!in.m.passwordCheckValuePresent || in.passwordCheckValue.numocts < kMacBytes))
            return NTE_BAD_KEYSET;
        if (in.m.primarySaltPresent) {
            if (in.primarySalt.numocts > sizeof record->password_salt) return NTE_BAD_KEYSET;
            std::memcpy(record->password_salt, in.primarySalt.data, in.primarySalt.numocts);
            record->password_salt_len = in.primarySalt.numocts;
        }
        if (in.m.passwordCheckValuePresent) {
            std::memcpy(record->password_mac, in.passwordCheckValue.data, kMacBytes);
            record->password_mac_len = kMacBytes;
            record->password_mac_oid = &id_Gost28147_89_MAC;
        }
    }
    if ((record->flags & FKC_READ_FIRST_EMPTY) == 0) {
        if (const DWORD rc = get_private_key_parameters(ctx, codec, &in.primaryPrivateKeyParameters, record, 0);
            rc != 0)
            return rc;
    }
    carrier_key *keys = record->keys;
    if (in.m.primaryCertificatePresent) {
        if ((keys[0].cert = CopyOut(ctx, in.primaryCertificate.data, in.primaryCertificate.numocts)) == nullptr)
            return NTE_NO_MEMORY;
        keys[0].cert_len = in.primaryCertificate.numocts;
    }
    if (in.m.secondaryCertificatePresent) {
        if ((keys[1].cert = CopyOut(ctx, in.secondaryCertificate.data, in.secondaryCertificate.numocts)) == nullptr)
            return NTE_NO_MEMORY;
        keys[1].cert_len = in.secondaryCertificate.numocts;
    }
    if (in.m.secondaryPrivateKeyParametersPresent) {
        record->flags |= FKC_READ_SECOND_KEY;
        if (const DWORD rc = get_private_key_parameters(ctx, codec, &in.secondaryPrivateKeyParameters, record, 1);
            rc != 0)
            return rc;
        if (keys[1].key_spec == keys[0].key_spec || !check_keys_non_hybrid(keys[0].alg_id, keys[1].alg_id))
            return NTE_BAD_KEYSET;
    }
    if (in.m.extensionsPresent) {
        if (const DWORD rc = CopyExtensions(ctx, in.extensions, record); rc != 0) return rc;
    }
    // GOST R 34.10-2001 containers are MACed under parameter set A whatever their own cipher parameters. A header
    // without keys names no parameters: its MAC is taken under one of the two sets a container is made with.
    CRYPT_PARAMS *candidates[2] = {record->cipher_params, nullptr};
    if (Gost2001(keys[0].alg_id)) {
        candidates[0] = Connect(ctx, CRYPT_PARAMS_KIND_CIPHER, &id_Gost28147_89_Korvel_A_ParamSet);
    } else if (firstEmpty) {
        candidates[0] = Connect(ctx, CRYPT_PARAMS_KIND_CIPHER_2012, &id_tc26_gost_28147_paramSetISO);
        candidates[1] = Connect(ctx, CRYPT_PARAMS_KIND_CIPHER, &id_Gost28147_89_Korvel_A_ParamSet);
    }
    if (candidates[0] == nullptr) return NTE_BAD_KEYSET;
    for (CRYPT_PARAMS *cipher : candidates) {
        BYTE mac[16] = {};
        if (cipher == nullptr ||
            get_content_imito_1_2(ctx, container != nullptr ? container->generator : nullptr, cipher, content,
                                  contentLength, mac) != 0 ||
            header.contentMac.numocts < kMacBytes || std::memcmp(mac, header.contentMac.data, kMacBytes) != 0)
            continue;
        if (record->cipher_params == nullptr) {
            record->cipher_params = cipher;
            record->hash_params = Connect(ctx, CRYPT_PARAMS_KIND_HASH_2012_256, &id_tc26_gost3411_2012_256);
        }
        return 0;
    }
    return CRYPT_E_HASH_VALUE;
}

// The content's encoding inside the signed part of a version-1/2 header: the first element of the outer sequence.
DWORD ReadFileHeader(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, FKCKCRead *record) {
    ASN1ScopedContext codec;
    if (!codec.ready()) return NTE_NO_MEMORY;
    void *decoded = nullptr;
    BYTE *raw = nullptr;
    DWORD fileLength = 0, signedLength = 0, signedOffset = 0, kind = 0;
    if (const DWORD rc = read_header_universal(ctx, container, params, codec.get(), &decoded, &fileLength, &raw,
                                               &signedLength, &signedOffset, &kind);
        rc != 0)
        return rc;
    record->old_header = raw;
    record->old_header_len = fileLength;
    const BYTE *signedPart = raw + signedOffset;
    if (kind == HEADER_KIND_V4)
        return ReadVersion4(ctx, container, params, codec.get(), *static_cast<ASN1T_KrvKeyHeader *>(decoded),
                            signedPart, signedLength, record);
    if (kind == HEADER_KIND_V12)
        return ReadVersion12(ctx, container, params, codec.get(), *static_cast<ASN1T_GostKeyContainer *>(decoded),
                             signedPart, signedLength, record);
    return NTE_BAD_KEYSET;
}

}  // namespace

DWORD get_private_key_parameters(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, const ASN1T_KrvPrivateKeyParameters *in,
                                 FKCKCRead *record, DWORD index) {
    if (in == nullptr || record == nullptr || index > 1) return ERROR_INVALID_PARAMETER;
    carrier_key &key = record->keys[index];
    DWORD flags = 0, spec = 0;
    if (!in->m.attributesPresent || !get_private_key_attribute(&in->attributes, &flags, &spec) ||
        (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) || !in->m.privateKeyAlgorithmPresent)
        return NTE_BAD_KEYSET;
    const ASN1T_AlgorithmIdentifier &identifier = in->privateKeyAlgorithm;
    ALG_ID algId = ASN1OBJID_2_AlgID(&identifier.algorithm);
    if (algId == 0) return NTE_BAD_KEYSET;
    key.attributes = flags;
    key.attributes2 = 0;
    key.key_spec = spec;
    CRYPT_PARAMS *hash = nullptr, *cipher = nullptr;
    if (is_foreign_secret_key(algId)) {
        // A foreign secret key carries no parameter sets.
    } else if (is_gost_secret_key(algId)) {
        const DWORD kind = algId == CALG_G28147          ? CRYPT_PARAMS_KIND_CIPHER
                           : algId == CALG_GR3412_2015_M ? CRYPT_PARAMS_KIND_MAGMA
                                                         : CRYPT_PARAMS_KIND_KUZNYECHIK;
        if ((key.key_params = Connect(ctx, kind, &identifier.algorithm)) == nullptr) return NTE_BAD_KEYSET;
        hash = Connect(ctx, CRYPT_PARAMS_KIND_HASH_2012_256, &id_tc26_gost3411_2012_256);
        cipher = key.key_params;
    } else if (algId == CALG_ECDSA || algId == CALG_ECDH) {
        ASN1OBJID curve{};
        const ASN1OpenType &parameters = identifier.parameters;
        if (!identifier.m.parametersPresent || xd_setp(codec, parameters.data, parameters.numocts) != 0 ||
            xd_objid(codec, &curve, ASN1EXPL, 0) != 0 ||
            (key.key_params = Connect(ctx, CRYPT_PARAMS_KIND_EC, &curve)) == nullptr)
            return NTE_BAD_KEYSET;
        hash = Connect(ctx, CRYPT_PARAMS_KIND_HASH_2012_512, &id_tc26_gost3411_2012_512);
        cipher = Connect(ctx, CRYPT_PARAMS_KIND_CIPHER_2012, &id_tc26_gost_28147_paramSetISO);
    } else if (is_rsa_key(algId)) {
        algId = spec == AT_KEYEXCHANGE ? CALG_RSA_KEYX : CALG_RSA_SIGN;
        hash = Connect(ctx, CRYPT_PARAMS_KIND_HASH_2012_512, &id_tc26_gost3411_2012_512);
        cipher = Connect(ctx, CRYPT_PARAMS_KIND_CIPHER_2012, &id_tc26_gost_28147_paramSetISO);
    } else if (is_gost_key_pair(algId)) {
        ASN1OBJID algorithm{}, digestSet{}, cipherSet{}, keySet{};
        DWORD digestPresent = 0;
        if (!identifier.m.parametersPresent ||
            !AlgorithmIdentifier_2_b(codec, &identifier, &algorithm, &digestSet, &cipherSet, &keySet, &digestPresent) ||
            (key.key_params = Connect(ctx, GostKeyKind(algId), &keySet)) == nullptr ||
            keySet.numids == 0)
            return NTE_BAD_KEYSET;
        hash = Connect(ctx, GostHashKind(algId), &digestSet);
        const DWORD cipherKind = Gost2001(algId) ? CRYPT_PARAMS_KIND_CIPHER : CRYPT_PARAMS_KIND_CIPHER_2012;
        cipher = Connect(ctx, cipherKind, &cipherSet);
        if (cipher == nullptr) cipher = Connect(ctx, 0, &cipherSet);
        key.attributes2 = digestPresent != 0 ? 1 : 0;
    } else {
        return NTE_BAD_KEYSET;
    }
    key.alg_id = algId;
    if (index == 0 && !is_foreign_secret_key(algId)) {
        if (hash == nullptr || cipher == nullptr) return NTE_BAD_KEYSET;
        record->hash_params = hash;
        record->cipher_params = cipher;
    }
    return 0;
}

DWORD get_krv_private_key_parameters(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ASN1CTXT *codec,
                                     const ASN1T_KrvKeyInfo *info, FKCKCRead *record, DWORD index) {
    if (info == nullptr || record == nullptr || index > 1) return ERROR_INVALID_PARAMETER;
    const ASN1T_KrvPublicKeyInfo &publicInfo = info->publicKeyInfo;
    const bool empty = index == 0 && (record->flags & FKC_READ_FIRST_EMPTY) != 0;
    if (empty) return publicInfo.t == T_KrvPublicKeyInfo_publicKeyBits ? 0 : NTE_NO_KEY;
    if (const DWORD rc = get_private_key_parameters(ctx, codec, &info->privateKeyParameters, record, index); rc != 0)
        return rc;
    if (index == 1) record->flags |= FKC_READ_SECOND_KEY;
    carrier_key &key = record->keys[index];
    PRSGenerator *generator = container != nullptr ? container->generator : nullptr;
    if (is_secret_key(key.alg_id)) {
        // A secret key's public field holds its 8-byte fingerprint.
        const ASN1DynBitStr *bits =
            publicInfo.t == T_KrvPublicKeyInfo_publicKeyBits ? publicInfo.u.publicKeyBits : nullptr;
        if (bits == nullptr || bits->numbits != 8 * kFingerprintBytes) return NTE_NO_KEY;
        return SetFingerprint(ctx, key, bits->data, kFingerprintBytes);
    }
    if (publicInfo.t == T_KrvPublicKeyInfo_publicKeyOctets) {
        const ASN1DynOctStr *certificate = publicInfo.u.publicKeyOctets;
        ASN1ScopedContext certificateCodec;
        if (certificate == nullptr || !certificateCodec.ready()) return NTE_NO_KEY;
        key.public_key = parse_certificate_for_public_key(ctx, certificateCodec.get(), certificate->data,
                                                          certificate->numocts, nullptr);
        if (key.public_key == nullptr) return NTE_NO_KEY;
        if ((key.cert = CopyOut(ctx, certificate->data, certificate->numocts)) == nullptr) return NTE_NO_MEMORY;
        key.cert_len = certificate->numocts;
    } else {
        const ASN1DynBitStr *bits = publicInfo.u.publicKeyBits;
        if (bits == nullptr || bits->data == nullptr || bits->numbits % 8 != 0) return NTE_FAIL;
        const DWORD length = bits->numbits / 8;
        if (is_rsa_key(key.alg_id)) {
            key.public_key =
                CreateUserKeyMaterial(ctx, generator, bits->data, length, 2, KEY_MASK_ADD2, nullptr, 0);
            if (key.public_key == nullptr) return NTE_FAIL;
        } else {
            if (const DWORD rc = PointMaterial(ctx, generator, key, bits->data, length, &key.public_key); rc != 0)
                return rc;
            // A point's fingerprint is the start of its value as the header holds it; whether it is a point at
            // all is for the header's signature check to find.
            if (length < kFingerprintBytes) return NTE_FAIL;
            return SetFingerprint(ctx, key, bits->data, kFingerprintBytes);
        }
    }
    return PublicFingerprint(ctx, key);
}

// ---- Information held by the card ------------------------------------------------------------------------------

namespace {

constexpr DWORD kCardNotSupported = 50;  // the card's answer when it cannot take GOST R 34.10-2001 keys
constexpr DWORD kCardPermission = 0x8000;
constexpr DWORD kCardPointHalf = 64;  // the card gives X and Y in 64-byte halves, big-endian
const ASN1OBJID kGost2001Agreement = {6, {1, 2, 643, 2, 2, 98}};
const ASN1OBJID kGost2001Key = {6, {1, 2, 643, 2, 2, 19}};

// The key's public key, algorithm and parameter sets from the certificate the card keeps beside it.
DWORD CardKeyFromCertificate(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, carrier_key &key,
                             const BYTE *certificate, DWORD length) {
    ASN1ScopedContext codec;
    if (!codec.ready()) return NTE_NO_MEMORY;
    ASN1OBJID algorithm{};
    KVC_CERT_PARAM_SETS sets{};
    if (parse_certificate_for_public_key_and_algid(ctx, codec.get(), certificate, length, &key.public_key, &algorithm,
                                                   &sets, nullptr) != 0)
        return NTE_BAD_KEYSET;
    // A 2001 agreement key's certificate names the agreement algorithm; the card holds it as a 2001 key.
    if (rtOidEqual(&algorithm, &kGost2001Agreement)) algorithm = kGost2001Key;
    key.alg_id = SIGN_ASN1OBJID_AND_SPEC_2_AlgID(&algorithm, key.key_spec);
    if (!is_gost_key_pair(key.alg_id)) return NTE_BAD_KEYSET;
    if (Gost2001(key.alg_id)) {
        const DWORD rc = car_set_2001(ctx, container, params);
        if (rc == kCardNotSupported) return NTE_BAD_KEYSET;
        if (rc != 0) return rc;
    }
    if (sets.keySet.numids == 0 || (key.key_params = Connect(ctx, GostKeyKind(key.alg_id), &sets.keySet)) == nullptr)
        return NTE_BAD_KEYSET;
    if (sets.cipherSet.numids != 0) key.enc_oid = get_const_PASN1OBJID(&sets.cipherSet);
    if ((key.cert = CopyOut(ctx, certificate, length)) == nullptr) return NTE_NO_MEMORY;
    key.cert_len = length;
    return PublicFingerprint(ctx, key);
}

// The key's algorithm, parameter set and public point as the card tells them.
DWORD CardKeyFromQueries(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, carrier_key &key,
                         DWORD number) {
    DWORD algId = 0, parameterId = 0;
    if (const DWORD rc = car_get_public_key_param(ctx, container, params, number, &algId, &parameterId); rc != 0)
        return rc;
    // The card answers for the key of that number whatever its use: one of the other use is not this key.
    if (AlgID_2_KeySpec(algId) != 0 && AlgID_2_KeySpec(algId) != key.key_spec) return NTE_NO_KEY;
    if (!is_gost_key_pair(algId)) return NTE_BAD_KEYSET;
    key.alg_id = algId;
    if (parameterId == 2 || parameterId == 3) {
        // These ids stand for two 2001 sets each; the card's own OID tells which.
        const ASN1OBJID *oid = nullptr;
        if (const DWORD rc = car_get_public_key_oid(ctx, container, params, number, &oid); rc != 0) return rc;
        key.key_params = Connect(ctx, CRYPT_PARAMS_KIND_DH_EL_2001, oid);
    } else {
        key.key_params = IDg_2_LPCRYPT_PARAMS(ctx, parameterId, 0);
    }
    if (key.key_params == nullptr || key.key_params->curve == nullptr) return NTE_BAD_KEYSET;
    const DWORD n = key.key_params->curve->len;
    BYTE card[2 * kCardPointHalf] = {};
    DWORD length = sizeof card;
    if (const DWORD rc = car_get_public_key(ctx, container, params, number, card, &length); rc != 0) return rc;
    if (n > kCardPointHalf) return NTE_BAD_KEYSET;
    BYTE point[2 * kCardPointHalf];
    for (DWORD i = 0; i < n; ++i) {
        point[i] = card[n - 1 - i];
        point[n + i] = card[kCardPointHalf + n - 1 - i];
    }
    PRSGenerator *generator = container != nullptr ? container->generator : nullptr;
    if (const DWORD rc = PointMaterial(ctx, generator, key, point, 2 * n, &key.public_key); rc != 0) return rc;
    return SetFingerprint(ctx, key, point, kFingerprintBytes);
}

// One slot of the record from the card's key of that number (1 or 2).
DWORD CardKeyParams(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD keySpec,
                    FKCKCRead *record, DWORD index, DWORD number) {
    carrier_key &key = record->keys[index];
    zt::carrier::ResetCarrierKey(ctx, &key);
    key.key_spec = keySpec;
    DWORD attributes = keySpec == AT_KEYEXCHANGE ? CARRIER_KEY_MAY_AGREE : 0;
    // A card that answers 50 for a key it holds describes it only through the certificate beside it (the
    // read-only pairs of PKCS#11 software): no agreement beyond the key's use, no card permission.
    DWORD rc = 0;
    if (keySpec == AT_SIGNATURE) {
        DWORD able = 0;
        rc = car_get_able_dh(ctx, container, params, number, &able);
        if (rc == 0 && able != 0) attributes |= CARRIER_KEY_MAY_AGREE;
    }
    DWORD permissions = 0;
    if (rc == 0) rc = car_get_key_permissions(ctx, container, params, number, &permissions);
    if (rc == 0 && (permissions & kCardPermission) != 0) attributes |= CARRIER_KEY_CARD_PERMISSION;
    const bool byCertificate = rc == ERROR_NOT_SUPPORTED;
    if (byCertificate) rc = 0;
    if (rc == 0) {
        key.attributes = attributes;
        key.attributes2 = 0;
        BYTE *certificate = nullptr;
        uint64_t length = 0;
        const DWORD file = keySpec == AT_KEYEXCHANGE ? CARRIER_FILE_CERTIFICATE_KX : CARRIER_FILE_CERTIFICATE_SIG;
        rc = car_read_linear_file(ctx, container, params, file, KV_POOL_DATA, &certificate, &length);
        if (rc == 0 && length != 0 && length <= UINT32_MAX) {
            rc = CardKeyFromCertificate(ctx, container, params, key, certificate, static_cast<DWORD>(length));
        } else if (byCertificate && (rc == 0 || rc == ERROR_FILE_NOT_FOUND)) {
            // Such a card's key of the other use has no certificate of this one: it is not this key.
            rc = NTE_NO_KEY;
        } else if (rc == 0 || rc == ERROR_FILE_NOT_FOUND || rc == NTE_BAD_KEYSET) {
            rc = CardKeyFromQueries(ctx, container, params, key, number);
        }
        rFreeMemory(ctx, certificate, KV_POOL_DATA);
    }
    if (rc != 0) {
        zt::carrier::ResetCarrierKey(ctx, &key);
        key.attributes = key.attributes2 = 1;
        return rc;
    }
    record->flags = static_cast<uint8_t>(record->flags & ~FKC_READ_FIRST_EMPTY);
    return 0;
}

}  // namespace

DWORD make_csp_interface_key_params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                    DWORD keySpec, FKCKCRead *record, DWORD index) {
    if (params == nullptr || record == nullptr || index > 1) return ERROR_INVALID_PARAMETER;
    // The card's key queries name its first pair 1 and its second 2.
    return CardKeyParams(ctx, container, params, keySpec, record, index, index + 1);
}

namespace {

// One slot from the card: 0 with the key, NTE_NO_KEY without one, else the error; the provider type's list when
// asked.
DWORD CardSlot(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD checkAlgorithms,
               DWORD keySpec, FKCKCRead *record, DWORD index, DWORD number) {
    const DWORD rc = CardKeyParams(ctx, container, params, keySpec, record, index, number);
    if (rc != 0) return rc;
    if (checkAlgorithms != 0 && container != nullptr &&
        !zt::provider::AlgorithmAllowed(ctx, container, record->keys[index].alg_id))
        return NTE_PROV_TYPE_NO_MATCH;
    return 0;
}

// The extensions kept in the card's extensions file.
DWORD CardExtensions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, FKCKCRead *record) {
    kcar_read_extension *entries = nullptr;
    DWORD count = 0;
    // No extensions file is an empty list.
    if (const DWORD rc = read_extensions(ctx, container, params, &entries, &count); rc != 0)
        return rc == ERROR_FILE_NOT_FOUND ? 0 : rc;
    if (count == 0) return 0;
    std::vector<ASN1OBJID> oids(count);
    std::vector<kcar_extension_item> items(count);
    DWORD rc = 0;
    for (DWORD i = 0; i < count && rc == 0; ++i) {
        // A record: the flag (4 bytes), the value length (4 bytes, little-endian), the value, the dotted OID.
        const BYTE *record = entries[i].record;
        DWORD valueLength = 0;
        std::memcpy(&valueLength, record + 4, 4);
        const auto *text = reinterpret_cast<const char *>(record + 8 + valueLength);
        if (rtStrToOid(text, &oids[i]) != 0) rc = NTE_BAD_KEYSET;
        items[i] = {Kv(&oids[i]), valueLength, record + 8};
    }
    if (rc == 0) rc = AddExtensionToList(ctx, nullptr, items.data(), count, &record->extensions);
    delete_read_extensions(ctx, entries, count);
    return rc;
}

DWORD ReadCardHeader(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD checkAlgorithms,
                     FKCKCRead *record) {
    DWORD level = 0;
    if (const DWORD rc = car_get_container_level(ctx, container, params, &level); rc != 0) return rc;
    record->secure_level = level;
    record->header_version = 4;
    record->flags |= FKC_READ_FIRST_EMPTY;
    DWORD rc = CardSlot(ctx, container, params, checkAlgorithms, AT_KEYEXCHANGE, record, 0, 1);
    if (rc != 0 && rc != NTE_NO_KEY) return rc;
    const bool exchange = rc == 0;
    rc = CardSlot(ctx, container, params, checkAlgorithms, AT_SIGNATURE, record, exchange ? 1 : 0, exchange ? 2 : 1);
    // A card that keeps its pairs by use holds a lone signature pair as its second.
    if (rc == NTE_NO_KEY && !exchange)
        rc = CardSlot(ctx, container, params, checkAlgorithms, AT_SIGNATURE, record, 0, 2);
    if (rc == 0 && exchange) record->flags |= FKC_READ_SECOND_KEY;
    if (rc != 0 && rc != NTE_NO_KEY) return rc;
    if (rc == 0 && !exchange) {
        // A signature key made before the exchange key holds the first number, the exchange key the second: read
        // only in the order above, that exchange key would be lost.
        rc = CardSlot(ctx, container, params, checkAlgorithms, AT_KEYEXCHANGE, record, 1, 2);
        if (rc == 0) record->flags |= FKC_READ_SECOND_KEY;
        if (rc != 0 && rc != NTE_NO_KEY) return rc;
    }
    return CardExtensions(ctx, container, params, record);
}

}  // namespace

DWORD read_header_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD checkAlgorithms,
                       FKCKCRead **out) {
    if (params == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    FKCKCRead *record = NewRecord(ctx);
    if (record == nullptr) return NTE_NO_MEMORY;
    const bool onCard = (params->fkc_flags & FKC_CARD_HOLDS_INFO) != 0;
    DWORD rc = onCard ? ReadCardHeader(ctx, container, params, checkAlgorithms, record)
                      : ReadFileHeader(ctx, container, params, record);
    if (rc == 0 && !onCard && checkAlgorithms != 0 && container != nullptr) {
        for (const carrier_key &key : record->keys)
            if (key.alg_id != 0 && !zt::provider::AlgorithmAllowed(ctx, container, key.alg_id))
                rc = NTE_PROV_TYPE_NO_MATCH;
    }
    if (rc != 0) {
        DeleteLPFKCKCRead(ctx, record);
        return rc;
    }
    *out = record;
    return 0;
}

namespace {

constexpr DWORD kPasswordShift = 4;  // the position field of kind 0x30

void FreeText(_KV_CALL_CTX_ *ctx, char *&text) {
    if (text != nullptr) zt::provider::ReleasePoolSecret(ctx, text, std::strlen(text), KV_POOL_DATA);
    text = nullptr;
}

void FreeBytes(_KV_CALL_CTX_ *ctx, BYTE *&bytes, DWORD &length) {
    zt::provider::ReleasePoolSecret(ctx, bytes, length, KV_POOL_DATA);
    bytes = nullptr;
    length = 0;
}

// The record's slot replaces the container's: the old buffers and materials go, the record's are taken over.
void TakeSlot(_KV_CALL_CTX_ *ctx, carrier_key *target, carrier_key *source) {
    zt::carrier::ResetCarrierKey(ctx, target);
    *target = *source;
    std::memset(source, 0, sizeof *source);
    source->attributes = source->attributes2 = 1;
}

void TakeAuthentication(_KV_CALL_CTX_ *ctx, current_params *params, FKCKCRead *record) {
    BYTE oldMac[sizeof params->password_mac];
    std::memcpy(oldMac, params->password_mac, sizeof oldMac);
    if (params->auth_source == kAuthSplit) {
        free_auth_params_nk(ctx, params->nk_params);
        params->nk_params = nullptr;
    }
    FreeText(ctx, params->enc_container_name);
    std::memset(params->password_mac, 0, sizeof params->password_mac);
    params->password_mac_oid = nullptr;
    params->password_mac_valid = 0;
    std::memset(params->password_salt, 0, sizeof params->password_salt);
    params->password_salt_len = 0;
    const bool protectedByPassword = (record->flags & FKC_READ_PASSWORD) != 0;
    switch (record->auth_source) {
    case kAuthSplit:
        params->nk_params = record->nk_params;
        record->nk_params = nullptr;
        break;
    case kAuthOtherContainer:
        params->enc_container_name = record->enc_container_name;
        record->enc_container_name = nullptr;
        break;
    case kAuthOwnPassword: {
        // The attempts left stay as the context counts them: a fresh context allows its ten, and only a right
        // password brings the counter to the configured number.
        params->password_mac_oid = record->password_mac_oid;
        if (protectedByPassword) {
            // A changed check value means the password changed elsewhere: the cached one is stale.
            DWORD length = get_password_imito_length(record->password_mac_oid);
            if (length > sizeof oldMac) length = sizeof oldMac;
            if (std::memcmp(oldMac, record->password_mac, length) != 0) DeleteMyPassword(ctx, params, 0x30);
            std::memcpy(params->password_mac, record->password_mac, sizeof params->password_mac);
            params->password_mac_valid = 1;
        }
        std::memcpy(params->password_salt, record->password_salt, sizeof params->password_salt);
        params->password_salt_len = record->password_salt_len;
        break;
    }
    default:
        break;
    }
    zt::SecureWipe(oldMac, sizeof oldMac);
    params->auth_source = static_cast<DWORD>(record->auth_source);
    uint8_t state = params->auth_state;
    state = static_cast<uint8_t>(protectedByPassword ? state | 0x08 : state & ~0x08);
    state = static_cast<uint8_t>(state & ~0x01);
    state = static_cast<uint8_t>((record->flags & FKC_READ_SECOND_FILE_SET) != 0 ? state | 0x04 : state & ~0x04);
    if (record->header_version != 1) state |= 0x02;
    params->auth_state = state;
    FreeText(ctx, params->enc_carrier_name);
    params->enc_carrier_name = record->enc_carrier_name;
    record->enc_carrier_name = nullptr;
    FreeBytes(ctx, params->wrapped_key2, params->wrapped_key2_len);
    FreeBytes(ctx, params->wrapped_key2_mac, params->wrapped_key2_mac_len);
    params->wrapped_key2 = record->wrapped_key2;
    params->wrapped_key2_len = record->wrapped_key2_len;
    params->wrapped_key2_mac = record->wrapped_key2_mac;
    params->wrapped_key2_mac_len = record->wrapped_key2_mac_len;
    record->wrapped_key2 = record->wrapped_key2_mac = nullptr;
    record->wrapped_key2_len = record->wrapped_key2_mac_len = 0;
}

DWORD Synchronize(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if ((params->names->flags & CARRIER_ONLY) != 0) return SCARD_E_NO_KEY_CONTAINER;
    if ((params->state_flags & STATE_NEW) != 0) return NTE_NO_KEY;
    if ((params->state_flags & STATE_DELETED) != 0) return NTE_BAD_KEYSET;
    if ((params->state_flags & STATE_INFO_CURRENT) != 0) return 0;
    if ((params->universal_flags & UNIVERSAL_HAS_FOLDERS) != 0) {
        if (const DWORD rc = car_my_folder_open_with_restore_auth(ctx, container, params); rc != 0) return rc;
    }
    FKCKCRead *record = nullptr;
    // A container that its carrier still names but whose header is gone (a key set cut short by a card pulled
    // out) is damaged, not missing; of the codes a PIN caller may see, NTE_BAD_KEY_STATE says so.
    if (const DWORD rc = read_header_info(ctx, container, params, 0, &record); rc != 0)
        return rc == ERROR_FILE_NOT_FOUND ? NTE_BAD_KEY_STATE : rc;
    struct Release {
        _KV_CALL_CTX_ *ctx;
        FKCKCRead *record;
        ~Release() { DeleteLPFKCKCRead(ctx, record); }
    } release{ctx, record};
    const char *name = params->names->container_name;
    if (record->name != nullptr && Fkc(params)) {
        if (name == nullptr || std::strcmp(record->name, name) != 0) return NTE_KEYSET_ENTRY_BAD;
    } else if (record->name == nullptr || record->name[0] == '\0') {
        rFreeMemory(ctx, record->name, KV_POOL_DATA);
        record->name = zt::carrier::CopyText(ctx, name != nullptr ? name : "");
        if (record->name == nullptr) return NTE_NO_MEMORY;
    }
    const bool firstEmpty = (record->flags & FKC_READ_FIRST_EMPTY) != 0;
    const bool secondKey = (record->flags & FKC_READ_SECOND_KEY) != 0;
    if (container != nullptr && (container->acquireFlags & KCAR_OPEN_SILENT) != 0) {
        const bool present[2] = {!firstEmpty, secondKey};
        for (int i = 0; i < 2; ++i)
            if (present[i] && (record->keys[i].attributes & CRYPT_USER_PROTECTED) != 0) return NTE_SILENT_CONTEXT;
    }
    params->key_protection[0] = record->cipher_params;
    params->key_protection[1] = record->hash_params;
    for (int i = 0; i < 2; ++i) {
        TakeSlot(ctx, &params->keys[i].key, &record->keys[i]);
        params->keys[i].unmasked = 0;
    }
    params->key_by_spec[0] = params->key_by_spec[1] = params->key_by_spec[2] = nullptr;
    const DWORD firstSpec = params->keys[0].key.key_spec, secondSpec = params->keys[1].key.key_spec;
    if (!firstEmpty && firstSpec <= 2) params->key_by_spec[firstSpec] = &params->keys[0].key;
    if (secondKey && secondSpec <= 2) params->key_by_spec[secondSpec] = &params->keys[1].key;
    params->state_flags = static_cast<uint16_t>(firstEmpty ? params->state_flags & ~STATE_HAS_KEYS
                                                           : params->state_flags | STATE_HAS_KEYS);
    DeleteExtensionsStruct(ctx, params->extensions);
    params->extensions = record->extensions;
    record->extensions = nullptr;
    params->secure_level = record->secure_level;
    params->header_version = static_cast<DWORD>(record->header_version);
    if (Fkc(params)) {
        params->state_flags = static_cast<uint16_t>(params->state_flags & ~STATE_NEW);
    } else {
        TakeAuthentication(ctx, params, record);
    }
    zt::provider::ReleasePoolSecret(ctx, params->old_header, params->old_header_len, KV_POOL_DATA);
    params->old_header = record->old_header;
    params->old_header_len = record->old_header_len;
    record->old_header = nullptr;
    record->old_header_len = 0;
    if ((params->auth_flags & 0x20) == 0 && (params->auth_flags & 0x01) != 0) {
        const DWORD current = (params->auth_positions >> kPasswordShift) & 3;
        const DWORD fallback = (params->auth_positions_default >> kPasswordShift) & 3;
        if (current < fallback) {
            DeleteMyPassword(ctx, params, 0x30);
            params->auth_positions = static_cast<uint16_t>((params->auth_positions & ~(3u << kPasswordShift)) |
                                                           (fallback << kPasswordShift));
        }
    }
    params->state_flags |= STATE_INFO_CURRENT;
    return 0;
}

}  // namespace

BOOL synchronize_container_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (ctx == nullptr || params == nullptr || params->names == nullptr) {
        if (ctx != nullptr) rSetLastError(ctx, NTE_BAD_FLAGS);
        return FALSE;
    }
    const DWORD rc = Synchronize(ctx, container, params);
    if (rc != 0) rSetLastError(ctx, rc);
    return rc == 0;
}

BOOL kcar_read_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier) {
    (void)carrier;
    const DWORD rc = zt::carrier::ContainerOperation(ctx, container, 1, [](current_params *) { return 0u; });
    if (rc != 0) rSetLastError(ctx, rc);
    return rc == 0;
}

bool zt::carrier::PublicKeyBytes(_KV_CALL_CTX_ *ctx, const carrier_key &key, BYTE *out, DWORD *length) {
    const KeyMaterial *material = key.public_key;
    if (material == nullptr || material->keyShare == nullptr) return false;
    if (is_rsa_key(key.alg_id) || material->maskShare == nullptr) {
        if (material->keyShare->length > *length) return false;
        *length = material->keyShare->length;
        std::memcpy(out, material->keyShare->data, *length);
        return true;
    }
    if (key.key_params == nullptr || key.key_params->curve == nullptr) return false;
    const DWORD size = 2 * key.key_params->curve->len;
    KeyMaterial *plain = DuplicateKeyMaterial_(ctx, nullptr, material, 0);
    const bool ok = plain != nullptr && size <= *length &&
                    RemaskPubliclow(ctx, nullptr, key.key_params->curve, plain, 1) == 1 &&
                    plain->keyShare->length >= size;
    if (ok) {
        std::memcpy(out, plain->keyShare->data, size);
        *length = size;
    }
    DestroyKeyMaterial(ctx, plain);
    return ok;
}
