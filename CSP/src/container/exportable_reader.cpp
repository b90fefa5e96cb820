// Loading the keys of a container kept in the exportable format: the mask file's check and seed, the optional
// protection layers, the token's authentication under a password-wrapped MAC key, then each key object checked
// against its slot and deciphered into masked key material.
#include <cstring>

#include <openssl/evp.h>

#include <gost/keymaterial.h>
#include <math/curve.h>
#include <math/hexstr.h>
#include <random/prsg.h>
#include <secmem/secmem.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier/carrier_files.h"
#include "carrier/layer.h"
#include "container/file_set.h"
#include "container/key_files.h"
#include "container/key_protection.h"
#include "container/load_container.h"
#include "exportable_keys.h"
#include "keycontainer.h"
#include <asn1rt/scoped_context.h>
#include "provider/params.h"
#include "provider/pool_secret.h"

namespace {

namespace ex = zt::carrier::exportable;

constexpr BYTE kNull[] = {0x05, 0x00};
constexpr BYTE kIdDataValue[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr uint64_t kMaxFile = 1u << 20;

struct Wrap {
    ASN1OBJID oid;
    DWORD keyLength;
    const EVP_CIPHER *(*cipher)();
};
const Wrap kWraps[] = {
    {{9, {2, 16, 840, 1, 101, 3, 4, 1, 8}}, 16, EVP_aes_128_wrap_pad},
    {{9, {2, 16, 840, 1, 101, 3, 4, 1, 28}}, 24, EVP_aes_192_wrap_pad},
    {{9, {2, 16, 840, 1, 101, 3, 4, 1, 48}}, 32, EVP_aes_256_wrap_pad},
    {{9, {2, 16, 840, 1, 101, 3, 4, 1, 5}}, 16, EVP_aes_128_wrap},
    {{9, {2, 16, 840, 1, 101, 3, 4, 1, 25}}, 24, EVP_aes_192_wrap},
    {{9, {2, 16, 840, 1, 101, 3, 4, 1, 45}}, 32, EVP_aes_256_wrap},
};

bool NullParameters(const ASN1T_AlgorithmIdentifier &algorithm) {
    return algorithm.m.parametersPresent && algorithm.parameters.numocts == sizeof kNull &&
           std::memcmp(algorithm.parameters.data, kNull, sizeof kNull) == 0;
}

// Decoded values point into buffers this reader owns: deciphering in place writes there.
BYTE *Writable(const ASN1OCTET *data) { return const_cast<BYTE *>(data); }

template <class T>
bool Decode(ASN1CTXT *codec, int (*decode)(ASN1CTXT *, T *, ASN1TagType, int), const BYTE *data, DWORD length,
            T *value) {
    return data != nullptr && xd_setp(codec, data, length) == 0 && decode(codec, value, ASN1EXPL, 0) == 0;
}

template <class T>
T *Only(const Asn1RTDList &list) {
    return list.count == 1 && list.head != nullptr ? static_cast<T *>(list.head->data) : nullptr;
}

struct Reader {
    _KV_CALL_CTX_ *ctx;
    _CRYPT_CONTAINER_ *container;
    current_params *params;
    ASN1CTXT *codec;
    const ASN1T_PKCS15KeyManagementInfo *management = nullptr;

    PRSGenerator *Generator() const { return container->generator; }

    // The mask file: its check under the mask, then the container's generator from its seed.
    DWORD Masks(ASN1T_ForeignPrivateMasks *masks, const BYTE *file, DWORD length) {
        if (!Decode(codec, asn1D_ForeignPrivateMasks, file, length, masks) ||
            masks->mask.numocts != ex::kMaskBytes || masks->randomStatus.numocts != ex::kStatusBytes ||
            masks->maskMac.numocts != ex::kMaskMacBytes)
            return NTE_FAIL;
        BYTE mac[ex::kMaskMacBytes];
        if (!calc_aes256_cmac(ctx, Generator(), masks->mask.data, masks->randomStatus.data, ex::kStatusBytes, mac,
                              sizeof mac) ||
            std::memcmp(mac, masks->maskMac.data, sizeof mac) != 0)
            return NTE_FAIL;
        BYTE seed[ex::kSeedBytes];
        const zt::WipeOnExit wipe(seed);
        std::memcpy(seed, masks->mask.data, ex::kMaskBytes);
        std::memcpy(seed + ex::kMaskBytes, masks->randomStatus.data, ex::kStatusBytes);
        // The file's seed is taken, then mixed with fresh bytes: whoever wrote the file does not choose the draws.
        rSetLastError(ctx, 0);
        if (!PRSGSetRandomSeed(ctx, Generator(), seed, ex::kSeedBytes) ||
            !zt::carrier::SeedMixedWithFresh(ctx, Generator(), seed, ex::kSeedBytes))
            return zt::carrier::LastErrorOr(ctx, NTE_FAIL);
        return 0;
    }

    DWORD Layer(ASN1DynOctStr &content, bool present, const ASN1DynOctStr &iv, current_params *protecting) {
        if (!present || iv.numocts != ex::kLayerIvBytes) return NTE_FAIL;
        return decrypt_private_key(ctx, Generator(), params->key_protection[1], params->key_protection[0], nullptr,
                                   protecting, 0, Writable(content.data), content.numocts, nullptr, 0, nullptr, 0,
                                   iv.data, ex::kLayerIvBytes);
    }

    // The authenticated attributes: contentType id-data, messageDigest the token's SHA-256, the MAC over them.
    DWORD Authenticated(ASN1T_AuthenticatedData &data, const ASN1DynOctStr &token) {
        if (data.version != 0 || data.m.originatorInfoPresent || data.m.unauthAttrsPresent) return NTE_FAIL;
        auto *info = Only<ASN1T_RecipientInfo>(data.recipientInfos);
        if (info == nullptr || info->t != T_RecipientInfo_kekri || info->u.kekri == nullptr ||
            info->u.kekri->version != 4 ||
            !decrypt_KEK_encryptedKey_on_password(ctx, container, params, codec, info->u.kekri, management))
            return zt::carrier::LastErrorOr(ctx, NTE_FAIL);
        const ASN1T_EncryptedKey &macKey = info->u.kekri->encryptedKey;
        const auto wipeKey = [&] { zt::SecureWipe(Writable(macKey.data), macKey.numocts); };
        if (!rtOidEqual(&data.macAlgorithm.algorithm, &ex::kHmacSha256) || !NullParameters(data.macAlgorithm) ||
            !data.m.digestAlgorithmPresent || !rtOidEqual(&data.digestAlgorithm.algorithm, &ex::kSha256) ||
            (data.digestAlgorithm.m.parametersPresent && !NullParameters(data.digestAlgorithm)) ||
            !data.m.authAttrsPresent || data.authAttrs.count < 2) {
            wipeKey();
            return NTE_FAIL;
        }
        BYTE digest[2 + ex::kSha256Bytes] = {0x04, ex::kSha256Bytes};
        unsigned int digestLength = 0;
        bool typed = false, digested = false;
        if (EVP_Digest(token.data, token.numocts, digest + 2, &digestLength, EVP_sha256(), nullptr) != 1) {
            wipeKey();
            return NTE_FAIL;
        }
        for (Asn1RTDListNode *node = data.authAttrs.head; node != nullptr; node = node->next) {
            const auto *attribute = static_cast<const ASN1T_Attribute *>(node->data);
            const auto *value = attribute != nullptr ? Only<ASN1OpenType>(attribute->values) : nullptr;
            bool ok = value != nullptr;
            if (ok && rtOidEqual(&attribute->type, &ex::kContentTypeAttribute)) {
                ok = typed = value->numocts == sizeof kIdDataValue &&
                             std::memcmp(value->data, kIdDataValue, sizeof kIdDataValue) == 0;
            } else if (ok && rtOidEqual(&attribute->type, &ex::kMessageDigestAttribute)) {
                ok = digested = value->numocts == sizeof digest && std::memcmp(value->data, digest, sizeof digest) == 0;
            }
            if (!ok) {
                wipeKey();
                return NTE_FAIL;
            }
        }
        BYTE mac[ex::kSha256Bytes];
        const int length = typed && digested && data.mac.numocts == ex::kSha256Bytes && xe_setp(codec, nullptr, 0) == 0
                               ? asn1E_AuthAttributes(codec, &data.authAttrs, ASN1EXPL)
                               : -1;
        const DWORD rc = length > 0 ? calc_hmac_sha56(ctx, macKey.data, macKey.numocts, xe_getp(codec),
                                                      static_cast<DWORD>(length), mac)
                                    : static_cast<DWORD>(NTE_FAIL);
        wipeKey();
        if (rc != 0) return NTE_FAIL;
        return std::memcmp(mac, data.mac.data, sizeof mac) == 0 ? 0 : static_cast<DWORD>(NTE_BAD_HASH);
    }

    // The key's value out of its EnvelopedData, deciphered in place.
    bool Open(ASN1T_EnvelopedData *enveloped, ASN1DynOctStr **value) {
        if (enveloped == nullptr || enveloped->version != 2 || enveloped->m.originatorInfoPresent ||
            enveloped->m.unprotectedAttrsPresent)
            return false;
        auto *info = Only<ASN1T_RecipientInfo>(enveloped->recipientInfos);
        if (info == nullptr || info->t != T_RecipientInfo_kekri || info->u.kekri == nullptr ||
            info->u.kekri->version != 4 ||
            !decrypt_KEK_encryptedKey_on_password(ctx, container, params, codec, info->u.kekri, management))
            return false;
        ASN1T_EncryptedKey &key = info->u.kekri->encryptedKey;
        // A content key of another length would key AES-256 with what is not there.
        const bool ok = key.numocts == ex::kContentKeyBytes &&
                        check_and_decrypt_EncryptedContentInfo(ctx, codec, key.data, &enveloped->encryptedContentInfo);
        zt::SecureWipe(Writable(key.data), key.numocts);
        *value = &enveloped->encryptedContentInfo.encryptedContent;
        return ok;
    }

    static bool CommonFlags(const ASN1T_PKCS15CommonObjectAttributes &object,
                            const ASN1T_PKCS15CommonKeyAttributes &key) {
        return (!object.m.flagsPresent || ex::IsPrivate(object.flags)) && !key.native;
    }

    void Take(DWORD index, KeyMaterial *material) {
        carrier_key_slot &slot = params->keys[index];
        DestroyKeyMaterial(ctx, slot.key.private_key);
        slot.key.private_key = material;
        slot.unmasked = 1;
    }

    // Plain bytes made into key material under the XOR mask, the plain bytes wiped.
    bool TakeBytes(DWORD index, ASN1DynOctStr *value, const KV_OID *oid) {
        KeyMaterial *material = CreateUserKeyMaterial(ctx, Generator(), value->data, value->numocts, KEY_OPTION_MASK,
                                                      KEY_MASK_ADD2, oid, 0);
        zt::SecureWipe(Writable(value->data), value->numocts);
        if (material == nullptr) return false;
        Take(index, material);
        return true;
    }

    bool SecretKey(const ASN1T_PKCS15Objects &objects) {
        carrier_key &slot = params->keys[0].key;
        const auto *list = objects.t == T_PKCS15Objects_secretKeys && objects.u.secretKeys != nullptr &&
                                   objects.u.secretKeys->t == T_PKCS15SecretKeys_objects
                               ? objects.u.secretKeys->u.objects
                               : nullptr;
        const auto *type = list != nullptr ? Only<ASN1T_PKCS15SecretKeyType>(*list) : nullptr;
        const auto *generic =
            type != nullptr && type->t == T_PKCS15SecretKeyType_genericSecretKey ? type->u.genericSecretKey : nullptr;
        if (generic == nullptr || slot.fp == nullptr) return false;
        const ASN1T_PKCS15CommonKeyAttributes &attributes = generic->classAttributes;
        const DWORD usage = ex::UsageOf(attributes.usage);
        constexpr DWORD kNeeded = ex::kEncrypt | ex::kDecrypt | ex::kWrap | ex::kUnwrap;
        if (attributes.iD.numocts == 0 || attributes.iD.numocts > slot.fp_len ||
            std::memcmp(attributes.iD.data, slot.fp, attributes.iD.numocts) != 0 || (usage & kNeeded) != kNeeded ||
            (usage & (ex::kSign | ex::kVerify | ex::kVerifyRecover)) != 0 ||
            !CommonFlags(generic->commonObjectAttributes, attributes) ||
            generic->typeAttributes.value.t != T_PKCS15GenericSecretKeyAttributes_value_direct_protected)
            return false;
        ASN1DynOctStr *value = nullptr;
        const bool opened = Open(generic->typeAttributes.value.u.direct_protected, &value);
        if (!opened) {
            if (value != nullptr) zt::SecureWipe(Writable(value->data), value->numocts);
            return false;
        }
        return TakeBytes(0, value, slot.key_params != nullptr ? slot.key_params->oid : nullptr);
    }

    bool EcKey(DWORD index, ASN1DynOctStr *value) {
        const carrier_key &slot = params->keys[index].key;
        ASN1T_PKCS15ECPrivateKey text = nullptr;
        const bool decoded = Decode(codec, asn1D_PKCS15ECPrivateKey, value->data, value->numocts, &text);
        zt::SecureWipe(Writable(value->data), value->numocts);
        if (!decoded || text == nullptr) return false;
        const DWORD length = slot.key_params->curve->len;
        zt::SecretBytes scalar(length);
        const bool read = HexStrToByte(text, scalar.data(), length, 1) == 1;
        zt::SecureWipe(const_cast<char *>(text), std::strlen(text));
        if (!read) return false;
        KeyMaterial *material = CreateUserKeyMaterial(ctx, Generator(), scalar.data(), length, KEY_OPTION_MASK,
                                                      KEY_MASK_MULGFQ, slot.key_params->oid, 0);
        if (material == nullptr) return false;
        Take(index, material);
        return true;
    }

    bool PrivateKey(DWORD index, const ASN1T_PKCS15PrivateKeyType *type) {
        const carrier_key &slot = params->keys[index].key;
        BYTE id[ex::kSha256Bytes];
        if (type == nullptr || !ex::PublicKeyId(ctx, slot, id)) return false;
        const ASN1T_PKCS15CommonObjectAttributes *object = nullptr;
        const ASN1T_PKCS15CommonKeyAttributes *attributes = nullptr;
        ASN1T_EnvelopedData *enveloped = nullptr;
        const DWORD usage = [&]() -> DWORD {
            if (type->t == T_PKCS15PrivateKeyType_privateECKey && type->u.privateECKey != nullptr) {
                const auto &ec = *type->u.privateECKey;
                if ((slot.alg_id != CALG_ECDSA && slot.alg_id != CALG_ECDH) || slot.key_params == nullptr ||
                    slot.key_params->curve == nullptr ||
                    ec.typeAttributes.value.t != T_PKCS15PrivateECKeyAttributes_value_direct_protected)
                    return 0;
                object = &ec.commonObjectAttributes;
                attributes = &ec.classAttributes;
                enveloped = ec.typeAttributes.value.u.direct_protected;
                const DWORD bits = ex::UsageOf(attributes->usage);
                return (bits & (ex::kDecrypt | ex::kSignRecover | ex::kUnwrap)) == 0 ? bits : 0;
            }
            if (type->t == T_PKCS15PrivateKeyType_privateRSAKey && type->u.privateRSAKey != nullptr) {
                const auto &rsa = *type->u.privateRSAKey;
                constexpr DWORD kNeeded = ex::kDecrypt | ex::kSignRecover | ex::kUnwrap;
                if (!is_rsa_key(slot.alg_id) || rsa.typeAttributes.m.keyInfoPresent ||
                    rsa.typeAttributes.extElem1.count != 0 ||
                    rsa.typeAttributes.value.t != T_PKCS15PrivateRSAKeyAttributes_value_direct_protected)
                    return 0;
                object = &rsa.commonObjectAttributes;
                attributes = &rsa.classAttributes;
                enveloped = rsa.typeAttributes.value.u.direct_protected;
                const DWORD bits = ex::UsageOf(attributes->usage);
                return (bits & kNeeded) == kNeeded ? bits : 0;
            }
            return 0;
        }();
        if (attributes == nullptr || (usage & ex::kSign) == 0 ||
            (usage & (ex::kEncrypt | ex::kWrap | ex::kVerify | ex::kVerifyRecover)) != 0 ||
            !CommonFlags(*object, *attributes) || attributes->iD.numocts != sizeof id ||
            std::memcmp(attributes->iD.data, id, sizeof id) != 0)
            return false;
        ASN1DynOctStr *value = nullptr;
        if (!Open(enveloped, &value)) {
            if (value != nullptr) zt::SecureWipe(Writable(value->data), value->numocts);
            return false;
        }
        return type->t == T_PKCS15PrivateKeyType_privateECKey ? EcKey(index, value) : TakeBytes(index, value, nullptr);
    }

    bool PrivateKeys(const ASN1T_PKCS15Objects &objects) {
        const auto *list = objects.t == T_PKCS15Objects_privateKeys && objects.u.privateKeys != nullptr &&
                                   objects.u.privateKeys->t == T_PKCS15PrivateKeys_objects
                               ? objects.u.privateKeys->u.objects
                               : nullptr;
        if (list == nullptr || list->count < 1 || list->count > 2) return false;
        DWORD index = 0;
        for (Asn1RTDListNode *node = list->head; node != nullptr; node = node->next, ++index)
            if (!PrivateKey(index, static_cast<const ASN1T_PKCS15PrivateKeyType *>(node->data))) return false;
        return true;
    }

    // A file read whole into *file, which wipes it and hands it back to its pool when it goes.
    DWORD ReadWhole(DWORD index, DWORD pool, zt::SecretBytes *file) {
        BYTE *data = nullptr;
        uint64_t length = 0;
        const DWORD rc = car_read_linear_file(ctx, container, params, index, pool, &data, &length);
        *file = zt::SecretBytes(data, static_cast<size_t>(length), zt::provider::ReleaseToPool, ctx, pool);
        return rc != 0 || length > kMaxFile ? static_cast<DWORD>(NTE_FAIL) : 0;
    }

    DWORD Load(DWORD index) {
        zt::SecretBytes maskFile;
        zt::SecretBytes keyFile;
        if (ReadWhole(index + 1, KV_POOL_MASK_SHARE, &maskFile) != 0) return NTE_FAIL;
        ASN1T_ForeignPrivateMasks masks{};
        if (const DWORD rc = Masks(&masks, maskFile.data(), static_cast<DWORD>(maskFile.size())); rc != 0) return rc;
        if (ReadWhole(index, KV_POOL_KEY_SHARE, &keyFile) != 0) return NTE_FAIL;
        return Keys(masks, keyFile.data(), static_cast<DWORD>(keyFile.size()));
    }

    // The key file, its eContent deciphered in place.
    DWORD Keys(const ASN1T_ForeignPrivateMasks &masks, BYTE *file, DWORD length) {
        ASN1T_AuthenticatedData data{};
        if (!Decode(codec, asn1D_AuthenticatedData, file, length, &data) ||
            !rtOidEqual(&data.encapContentInfo.eContentType, &ex::kPkcs15Token) ||
            !data.encapContentInfo.m.eContentPresent)
            return NTE_FAIL;
        ASN1DynOctStr &content = data.encapContentInfo.eContent;
        if (params->auth_source == 2) {
            if (const DWORD rc = Layer(content, masks.m.authContainerCheckPresent, masks.authContainerCheck,
                                       params->enc_parent);
                rc != 0)
                return rc;
        }
        if (params->enc_carrier_params != nullptr) {
            if (const DWORD rc = Layer(content, masks.m.encryptionCarrierCheckPresent, masks.encryptionCarrierCheck,
                                       params->enc_carrier_params);
                rc != 0)
                return rc;
        }
        ASN1T_PKCS15Token token{};
        if (!Decode(codec, asn1D_PKCS15Token, content.data, content.numocts, &token) || token.version != 0 ||
            !token.m.keyManagementInfoPresent || token.keyManagementInfo.count == 0)
            return NTE_FAIL;
        management = &token.keyManagementInfo;
        if (const DWORD rc = Authenticated(data, content); rc != 0) return rc;
        const auto *objects = Only<ASN1T_PKCS15Objects>(token.pkcs15Objects);
        if (objects == nullptr) return NTE_FAIL;
        const bool loaded = is_foreign_secret_key(params->keys[0].key.alg_id) ? SecretKey(*objects)
                                                                               : PrivateKeys(*objects);
        return loaded ? 0 : zt::carrier::LastErrorOr(ctx, NTE_FAIL);
    }
};

}  // namespace

BOOL decrypt_KEK_encryptedKey_on_password(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                          ASN1CTXT *codec, ASN1T_KEKRecipientInfo *recipient,
                                          const ASN1T_PKCS15KeyManagementInfo *management) {
    if (recipient == nullptr || management == nullptr) return FALSE;
    const Wrap *wrap = nullptr;
    for (const Wrap &candidate : kWraps)
        if (rtOidEqual(&candidate.oid, &recipient->keyEncryptionAlgorithm.algorithm)) {
            wrap = &candidate;
            break;
        }
    ASN1T_EncryptedKey &key = recipient->encryptedKey;
    if (wrap == nullptr || recipient->keyEncryptionAlgorithm.m.parametersPresent || key.numocts == 0) return FALSE;
    const ASN1DynOctStr &id = recipient->kekid.keyIdentifier;
    const ASN1T_PKCS15PasswordInfo *info = nullptr;
    for (Asn1RTDListNode *node = management->head; node != nullptr; node = node->next) {
        const auto *element = static_cast<const ASN1T_PKCS15KeyManagementInfo_element *>(node->data);
        if (element == nullptr) return FALSE;
        if (element->keyId.numocts != id.numocts || std::memcmp(element->keyId.data, id.data, id.numocts) != 0)
            continue;
        if (element->keyInfo.t != T_PKCS15KeyManagementInfo_element_keyInfo_passwordInfo) return FALSE;
        info = element->keyInfo.u.passwordInfo;
        break;
    }
    if (info == nullptr) return FALSE;
    zt::SecretBytes password;
    if (const DWORD rc = HoldPasswordForLoadKey(ctx, container, params, &password); rc != 0) {
        rSetLastError(ctx, rc);
        return FALSE;
    }
    zt::SecretArray<BYTE, 32> kek;
    const bool derived = derivePBKDF2key(ctx, container, codec, &info->algId,
                                         reinterpret_cast<const char *>(password.data()), kek.data(), wrap->keyLength);
    password.reset();
    if (!derived) return FALSE;
    EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
    if (cipher == nullptr) return FALSE;
    EVP_CIPHER_CTX_set_flags(cipher, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    zt::SecretBytes out(key.numocts + 16);
    int length = 0, last = 0;
    const bool ok = EVP_DecryptInit_ex(cipher, wrap->cipher(), nullptr, kek.data(), nullptr) == 1 &&
                    EVP_DecryptUpdate(cipher, out.data(), &length, key.data, static_cast<int>(key.numocts)) == 1 &&
                    EVP_DecryptFinal_ex(cipher, out.data() + length, &last) == 1 && length + last > 0 &&
                    static_cast<ASN1UINT>(length + last) <= key.numocts;
    EVP_CIPHER_CTX_free(cipher);
    if (!ok) return FALSE;
    std::memcpy(Writable(key.data), out.data(), static_cast<size_t>(length + last));
    key.numocts = static_cast<ASN1UINT>(length + last);
    return TRUE;
}

BOOL check_and_decrypt_EncryptedContentInfo(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, const BYTE *contentKey,
                                            ASN1T_EncryptedContentInfo *info) {
    (void)ctx;
    ASN1T_AES_IV iv{};
    const ASN1T_AlgorithmIdentifier &algorithm = info->contentEncryptionAlgorithm;
    if (contentKey == nullptr || !rtOidEqual(&info->contentType, &ex::kIdData) ||
        !rtOidEqual(&algorithm.algorithm, &ex::kAes256Cbc) || !algorithm.m.parametersPresent ||
        !Decode(codec, asn1D_AES_IV, algorithm.parameters.data, algorithm.parameters.numocts, &iv) ||
        iv.numocts != ex::kIvBytes || !info->m.encryptedContentPresent || info->encryptedContent.numocts == 0)
        return FALSE;
    ASN1T_EncryptedContent &content = info->encryptedContent;
    EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
    if (cipher == nullptr) return FALSE;
    zt::SecretBytes out(content.numocts + 16);
    int length = 0, last = 0;
    const bool ok = EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, contentKey, iv.data) == 1 &&
                    EVP_DecryptUpdate(cipher, out.data(), &length, content.data, static_cast<int>(content.numocts)) ==
                        1 &&
                    EVP_DecryptFinal_ex(cipher, out.data() + length, &last) == 1;
    EVP_CIPHER_CTX_free(cipher);
    if (!ok) return FALSE;
    std::memcpy(Writable(content.data), out.data(), static_cast<size_t>(length + last));
    content.numocts = static_cast<ASN1UINT>(length + last);
    return TRUE;
}

DWORD zt::carrier::ForeignKeysFromBytes(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                        BYTE *keyFile, DWORD keyLength, const BYTE *maskFile, DWORD maskLength) {
    ASN1ScopedContext codec;
    if (container == nullptr || params == nullptr || !codec.ready()) return NTE_FAIL;
    Reader reader{ctx, container, params, codec.get()};
    ASN1T_ForeignPrivateMasks masks{};
    DWORD rc = reader.Masks(&masks, maskFile, maskLength);
    if (rc == 0) rc = reader.Keys(masks, keyFile, keyLength);
    if (rc != 0) clear_unmasked_keys_info(ctx, params);
    return rc;
}

BOOL load_foreign_private_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index) {
    if (container == nullptr || params == nullptr) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ASN1ScopedContext codec;
    if (!codec.ready()) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return FALSE;
    }
    rSetLastError(ctx, 0);
    Reader reader{ctx, container, params, codec.get()};
    const DWORD rc = reader.Load(index);
    if (rc == 0) return TRUE;
    clear_unmasked_keys_info(ctx, params);
    rSetLastError(ctx, rc);
    return FALSE;
}
