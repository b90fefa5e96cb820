// The key and mask files of a container whose keys are RSA, ECDSA/ECDH or foreign secret keys: a CMS
// AuthenticatedData over a PKCS#15 token whose keys sit each in a password-protected EnvelopedData, and a mask file
// carrying the container generator's seed.
#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <math/curve.h>
#include <math/hexstr.h>
#include <random/prsg.h>
#include <secmem/secmem.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier/password_cache.h"
#include "container/file_set.h"
#include "container/header.h"
#include "container/key_files.h"
#include "container/key_protection.h"
#include "exportable_keys.h"
#include "keycontainer.h"
#include "provider/params.h"

namespace {

namespace ex = zt::carrier::exportable;

constexpr DWORD kIterations = 1991;
constexpr BYTE kNull[] = {0x05, 0x00};

template <class T>
T *Make(ASN1CTXT *codec) {
    return static_cast<T *>(rtMemHeapAllocZ(codec, sizeof(T)));
}

BYTE *Copy(ASN1CTXT *codec, const BYTE *data, DWORD length) {
    auto *copy = static_cast<BYTE *>(rtMemHeapAlloc(codec, length == 0 ? 1 : length));
    if (copy != nullptr && length != 0) std::memcpy(copy, data, length);
    return copy;
}

// The DER encoding of a value in the codec context's memory.
template <class T>
bool Encode(ASN1CTXT *codec, int (*encode)(ASN1CTXT *, T *, ASN1TagType), T *value, ASN1OpenType *out) {
    if (xe_setp(codec, nullptr, 0) != 0) return false;
    const int length = encode(codec, value, ASN1EXPL);
    if (length <= 0) return false;
    out->numocts = static_cast<ASN1UINT>(length);
    out->data = xe_getp(codec);
    return true;
}

bool Random(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, BYTE *out, DWORD length) {
    return make_random_wrap(ctx, generator, out, length, 0, nullptr) != FALSE;
}

struct Writer {
    _KV_CALL_CTX_ *ctx;
    _CRYPT_CONTAINER_ *container;
    const set_info *set;
    PRSGenerator *generator;
    ASN1CTXT *codec;
    const char *password;
    BYTE keyId[ex::kKeyIdBytes] = {};
    ASN1T_AlgorithmIdentifier kdf{};

    // A KEK recipient under the token's key identifier whose key, fresh random bytes, is returned in key and
    // stored wrapped under the password key.
    bool Recipient(ASN1T_KEKRecipientInfo *recipient, BYTE *key, DWORD keyLength) {
        recipient->version = 4;
        recipient->kekid.keyIdentifier = {ex::kKeyIdBytes, Copy(codec, keyId, ex::kKeyIdBytes)};
        if (recipient->kekid.keyIdentifier.data == nullptr || !Random(ctx, generator, key, keyLength)) return false;
        recipient->keyEncryptionAlgorithm = ASN1T_AlgorithmIdentifier{};
        recipient->keyEncryptionAlgorithm.algorithm = ex::kAes256WrapPad;
        zt::SecretArray<BYTE, ex::kContentKeyBytes> kek;
        if (!derivePBKDF2key(ctx, container, codec, &kdf, password, kek.data(), ex::kContentKeyBytes)) return false;
        EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
        if (cipher == nullptr) return false;
        EVP_CIPHER_CTX_set_flags(cipher, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
        auto *out = static_cast<BYTE *>(rtMemHeapAlloc(codec, keyLength + 16));
        int length = 0;
        const bool ok = out != nullptr &&
                        EVP_EncryptInit_ex(cipher, EVP_aes_256_wrap_pad(), nullptr, kek.data(), nullptr) == 1 &&
                        EVP_EncryptUpdate(cipher, out, &length, key, static_cast<int>(keyLength)) == 1 && length > 0;
        EVP_CIPHER_CTX_free(cipher);
        if (ok) recipient->encryptedKey = {static_cast<ASN1UINT>(length), out};
        return ok;
    }

    // AES-256-CBC with PKCS #7 padding under the content key, a fresh 16-byte vector in the parameters.
    bool Content(const BYTE *data, DWORD length, const BYTE *key, ASN1T_EncryptedContentInfo *info) {
        info->contentType = ex::kIdData;
        ASN1T_AES_IV iv{};
        iv.numocts = ex::kIvBytes;
        if (!Random(ctx, generator, iv.data, ex::kIvBytes)) return false;
        ASN1OpenType ivEncoding{};
        if (!Encode(codec, asn1E_AES_IV, &iv, &ivEncoding)) return false;
        info->contentEncryptionAlgorithm.algorithm = ex::kAes256Cbc;
        info->contentEncryptionAlgorithm.m.parametersPresent = 1;
        info->contentEncryptionAlgorithm.parameters = ivEncoding;
        const DWORD size = length - length % 16 + 16;
        auto *out = static_cast<BYTE *>(rtMemHeapAlloc(codec, size));
        EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
        int first = 0, last = 0;
        const bool ok = out != nullptr && cipher != nullptr &&
                        EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key, iv.data) == 1 &&
                        EVP_EncryptUpdate(cipher, out, &first, data, static_cast<int>(length)) == 1 &&
                        EVP_EncryptFinal_ex(cipher, out + first, &last) == 1;
        EVP_CIPHER_CTX_free(cipher);
        if (!ok) {
            if (out != nullptr) zt::SecureWipe(out, size);
            return false;
        }
        info->m.encryptedContentPresent = 1;
        info->encryptedContent = {static_cast<ASN1UINT>(first + last), out};
        return true;
    }

    // The key's value enciphered under a fresh content key in a direct-protected EnvelopedData.
    ASN1T_EnvelopedData *Envelope(const BYTE *value, DWORD length) {
        auto *enveloped = Make<ASN1T_EnvelopedData>(codec);
        auto *info = Make<ASN1T_RecipientInfo>(codec);
        auto *recipient = Make<ASN1T_KEKRecipientInfo>(codec);
        if (enveloped == nullptr || info == nullptr || recipient == nullptr) return nullptr;
        zt::SecretArray<BYTE, ex::kContentKeyBytes> contentKey;
        if (!Recipient(recipient, contentKey.data(), ex::kContentKeyBytes) ||
            !Content(value, length, contentKey.data(), &enveloped->encryptedContentInfo))
            return nullptr;
        enveloped->version = 2;
        info->t = T_RecipientInfo_kekri;
        info->u.kekri = recipient;
        rtDListInit(&enveloped->recipientInfos);
        rtDListAppend(codec, &enveloped->recipientInfos, info);
        return enveloped;
    }

    void Common(ASN1T_PKCS15CommonObjectAttributes *object, ASN1T_PKCS15CommonKeyAttributes *key, const BYTE *id,
                DWORD idLength, DWORD usage) {
        object->m.flagsPresent = 1;
        object->flags = ex::PrivateFlag();
        key->iD.numocts = idLength;
        std::memcpy(key->iD.data, id, idLength);
        key->usage = ex::UsageFlags(usage);
        key->native = FALSE;
    }

    // The plain value of a stored key: its bytes as held, an EC scalar as the PKCS#15 INTEGER.
    bool PlainValue(const carrier_key &key, std::vector<BYTE> &value) {
        const KeyMaterial *material = key.private_key;
        const DWORD length = material->keyShare->length;
        const bool ec = key.alg_id == CALG_ECDSA || key.alg_id == CALG_ECDH;
        zt::SecretBytes plain(length);
        if (DemaskKeyMaterial(ctx, ec ? getQ32ByCRYPT_PARAMS(key.key_params) : nullptr, material, plain.data()) != 1)
            return false;
        if (!ec) {
            value.assign(plain.data(), plain.data() + length);
            return true;
        }
        zt::SecretBytes text(2 * length + 4);
        ASN1OpenType encoded{};
        ASN1T_PKCS15ECPrivateKey scalar = reinterpret_cast<const char *>(text.data());
        if (ByteToHexStr(reinterpret_cast<char *>(text.data()), static_cast<DWORD>(text.size()), plain.data(), length,
                         1) != 1 ||
            !Encode(codec, asn1E_PKCS15ECPrivateKey, &scalar, &encoded))
            return false;
        value.assign(encoded.data, encoded.data + encoded.numocts);
        zt::SecureWipe(const_cast<ASN1OCTET *>(encoded.data), encoded.numocts);
        return true;
    }

    ASN1T_EnvelopedData *Protected(const carrier_key &key) {
        std::vector<BYTE> value;
        ASN1T_EnvelopedData *enveloped = PlainValue(key, value) ? Envelope(value.data(), value.size()) : nullptr;
        zt::SecureWipe(value.data(), value.size());
        return enveloped;
    }

    ASN1T_PKCS15Objects *SecretKeys() {
        const carrier_key &key = set->keys[0];
        auto *objects = Make<ASN1T_PKCS15Objects>(codec);
        auto *keys = Make<ASN1T_PKCS15SecretKeys>(codec);
        auto *list = Make<ASN1T__SeqOfPKCS15SecretKeyType>(codec);
        auto *type = Make<ASN1T_PKCS15SecretKeyType>(codec);
        auto *generic = Make<ASN1T_PKCS15SecretKeyType_genericSecretKey>(codec);
        if (objects == nullptr || keys == nullptr || list == nullptr || type == nullptr || generic == nullptr ||
            key.fp == nullptr || key.fp_len == 0 || key.fp_len > sizeof generic->classAttributes.iD.data)
            return nullptr;
        Common(&generic->commonObjectAttributes, &generic->classAttributes, key.fp, key.fp_len,
               ex::kEncrypt | ex::kDecrypt | ex::kWrap | ex::kUnwrap);
        generic->typeAttributes.value.t = T_PKCS15GenericSecretKeyAttributes_value_direct_protected;
        if ((generic->typeAttributes.value.u.direct_protected = Protected(key)) == nullptr) return nullptr;
        type->t = T_PKCS15SecretKeyType_genericSecretKey;
        type->u.genericSecretKey = generic;
        rtDListInit(list);
        rtDListAppend(codec, list, type);
        keys->t = T_PKCS15SecretKeys_objects;
        keys->u.objects = list;
        objects->t = T_PKCS15Objects_secretKeys;
        objects->u.secretKeys = keys;
        return objects;
    }

    ASN1T_PKCS15PrivateKeyType *PrivateKey(const carrier_key &key) {
        BYTE id[ex::kSha256Bytes];
        auto *type = Make<ASN1T_PKCS15PrivateKeyType>(codec);
        if (type == nullptr || !ex::PublicKeyId(ctx, key, id)) return nullptr;
        if (is_rsa_key(key.alg_id)) {
            auto *rsa = Make<ASN1T_PKCS15PrivateKeyType_privateRSAKey>(codec);
            if (rsa == nullptr) return nullptr;
            Common(&rsa->commonObjectAttributes, &rsa->classAttributes, id, sizeof id,
                   ex::kDecrypt | ex::kSign | ex::kSignRecover | ex::kUnwrap);
            rsa->typeAttributes.modulusLength = static_cast<ASN1INT>(8 * key.public_key->keyShare->length);
            rsa->typeAttributes.value.t = T_PKCS15PrivateRSAKeyAttributes_value_direct_protected;
            if ((rsa->typeAttributes.value.u.direct_protected = Protected(key)) == nullptr) return nullptr;
            type->t = T_PKCS15PrivateKeyType_privateRSAKey;
            type->u.privateRSAKey = rsa;
            return type;
        }
        auto *ec = Make<ASN1T_PKCS15PrivateKeyType_privateECKey>(codec);
        if (ec == nullptr) return nullptr;
        Common(&ec->commonObjectAttributes, &ec->classAttributes, id, sizeof id, ex::kSign);
        ec->typeAttributes.value.t = T_PKCS15PrivateECKeyAttributes_value_direct_protected;
        if ((ec->typeAttributes.value.u.direct_protected = Protected(key)) == nullptr) return nullptr;
        type->t = T_PKCS15PrivateKeyType_privateECKey;
        type->u.privateECKey = ec;
        return type;
    }

    DWORD PrivateKeys(ASN1T_PKCS15Objects **out) {
        auto *objects = Make<ASN1T_PKCS15Objects>(codec);
        auto *keys = Make<ASN1T_PKCS15PrivateKeys>(codec);
        auto *list = Make<ASN1T__SeqOfPKCS15PrivateKeyType>(codec);
        if (objects == nullptr || keys == nullptr || list == nullptr) return NTE_BAD_KEYSET;
        rtDListInit(list);
        for (const carrier_key &key : set->keys) {
            if (key.private_key == nullptr) continue;
            const bool ec = key.alg_id == CALG_ECDSA || key.alg_id == CALG_ECDH;
            if ((!ec && !is_rsa_key(key.alg_id)) || (ec && key.key_params == nullptr) || key.public_key == nullptr)
                return NTE_BAD_KEYSET;
            ASN1T_PKCS15PrivateKeyType *type = PrivateKey(key);
            if (type == nullptr) return NTE_BAD_KEYSET;
            rtDListAppend(codec, list, type);
        }
        if (list->count == 0) return NTE_BAD_KEYSET;
        keys->t = T_PKCS15PrivateKeys_objects;
        keys->u.objects = list;
        objects->t = T_PKCS15Objects_privateKeys;
        objects->u.privateKeys = keys;
        *out = objects;
        return 0;
    }

    // The password-derivation element: key identifier, 8-byte salt, 1991 iterations of HMAC-SHA-256.
    bool KeyManagement(ASN1T_PKCS15Token *token) {
        auto *element = Make<ASN1T_PKCS15KeyManagementInfo_element>(codec);
        auto *info = Make<ASN1T_PKCS15PasswordInfo>(codec);
        auto *salt = Make<ASN1DynOctStr>(codec);
        auto *saltBytes = static_cast<BYTE *>(rtMemHeapAlloc(codec, 8));
        if (element == nullptr || info == nullptr || salt == nullptr || saltBytes == nullptr ||
            !Random(ctx, generator, keyId, ex::kKeyIdBytes) || !Random(ctx, generator, saltBytes, 8))
            return false;
        *salt = {8, saltBytes};
        ASN1T_PBKDF2_params pbkdf2{};
        pbkdf2.salt.t = T_PBKDF2_params_salt_specified;
        pbkdf2.salt.u.specified = salt;
        pbkdf2.iterationCount = kIterations;
        pbkdf2.m.prfPresent = 1;
        pbkdf2.prf.algorithm = ex::kHmacSha256;
        pbkdf2.prf.m.parametersPresent = 1;
        pbkdf2.prf.parameters = {sizeof kNull, kNull};
        kdf.algorithm = ex::kPbkdf2;
        kdf.m.parametersPresent = 1;
        if (!Encode(codec, asn1E_PBKDF2_params, &pbkdf2, &kdf.parameters)) return false;
        info->algId = kdf;
        element->keyId.numocts = ex::kKeyIdBytes;
        std::memcpy(element->keyId.data, keyId, ex::kKeyIdBytes);
        element->keyInfo.t = T_PKCS15KeyManagementInfo_element_keyInfo_passwordInfo;
        element->keyInfo.u.passwordInfo = info;
        token->m.keyManagementInfoPresent = 1;
        rtDListInit(&token->keyManagementInfo);
        rtDListAppend(codec, &token->keyManagementInfo, element);
        return true;
    }

    ASN1T_Attribute *Attribute(const ASN1OBJID &type, const BYTE *value, DWORD length) {
        auto *attribute = Make<ASN1T_Attribute>(codec);
        auto *open = Make<ASN1OpenType>(codec);
        if (attribute == nullptr || open == nullptr || (open->data = Copy(codec, value, length)) == nullptr)
            return nullptr;
        open->numocts = length;
        attribute->type = type;
        rtDListInit(&attribute->values);
        rtDListAppend(codec, &attribute->values, open);
        return attribute;
    }

    // contentType id-data (not the token's type) and the token's SHA-256, authenticated under a 40-byte MAC key.
    DWORD Authenticate(ASN1T_AuthenticatedData *data, const ASN1OpenType &token) {
        static constexpr BYTE kIdDataValue[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
        BYTE digest[2 + ex::kSha256Bytes] = {0x04, ex::kSha256Bytes};
        unsigned int digestLength = 0;
        if (EVP_Digest(token.data, token.numocts, digest + 2, &digestLength, EVP_sha256(), nullptr) != 1)
            return NTE_BAD_KEYSET;
        ASN1T_Attribute *contentType = Attribute(ex::kContentTypeAttribute, kIdDataValue, sizeof kIdDataValue);
        ASN1T_Attribute *messageDigest = Attribute(ex::kMessageDigestAttribute, digest, sizeof digest);
        if (contentType == nullptr || messageDigest == nullptr) return NTE_BAD_KEYSET;
        data->m.authAttrsPresent = 1;
        rtDListInit(&data->authAttrs);
        rtDListAppend(codec, &data->authAttrs, contentType);
        rtDListAppend(codec, &data->authAttrs, messageDigest);
        ASN1OpenType attributes{};
        if (!Encode(codec, asn1E_AuthAttributes, &data->authAttrs, &attributes)) return NTE_BAD_KEYSET;
        auto *info = Make<ASN1T_RecipientInfo>(codec);
        auto *recipient = Make<ASN1T_KEKRecipientInfo>(codec);
        auto *mac = static_cast<BYTE *>(rtMemHeapAlloc(codec, ex::kSha256Bytes));
        zt::SecretArray<BYTE, ex::kMacKeyBytes> macKey;
        if (info == nullptr || recipient == nullptr || mac == nullptr ||
            !Recipient(recipient, macKey.data(), ex::kMacKeyBytes))
            return NTE_BAD_KEYSET;
        if (const DWORD rc = calc_hmac_sha56(ctx, macKey.data(), ex::kMacKeyBytes, attributes.data, attributes.numocts,
                                             mac);
            rc != 0)
            return NTE_BAD_KEYSET;
        data->mac = {ex::kSha256Bytes, mac};
        info->t = T_RecipientInfo_kekri;
        info->u.kekri = recipient;
        rtDListInit(&data->recipientInfos);
        rtDListAppend(codec, &data->recipientInfos, info);
        data->version = 0;
        data->macAlgorithm.algorithm = ex::kHmacSha256;
        data->macAlgorithm.m.parametersPresent = 1;
        data->macAlgorithm.parameters = {sizeof kNull, kNull};
        data->m.digestAlgorithmPresent = 1;
        data->digestAlgorithm.algorithm = ex::kSha256;
        return 0;
    }

    // A protection layer over the stored token: GOST 28147-89 counter mode under another container's key.
    DWORD Layer(BYTE *token, DWORD length, current_params *protecting, ASN1DynOctStr *check) {
        auto *iv = static_cast<BYTE *>(rtMemHeapAlloc(codec, ex::kLayerIvBytes));
        if (iv == nullptr || !Random(ctx, generator, iv, ex::kLayerIvBytes)) return NTE_BAD_KEYSET;
        *check = {ex::kLayerIvBytes, iv};
        return encrypt_private_key(ctx, generator, set->key_protection[1], set->key_protection[0], nullptr, protecting,
                                   0, token, length, nullptr, 0, nullptr, 0, iv, ex::kLayerIvBytes);
    }
};

}  // namespace

DWORD format_foreign_master(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                            PRSGenerator *generator, const kcar_password *password, ASN1CTXT *codec, BYTE **keyFile,
                            DWORD *keyFileLength, BYTE **maskFile, DWORD *maskFileLength) {
    const set_info *set = params->set_info;
    const bool ownPassword = zt::carrier::SoftwarePasswordAuth(params) && (set->flags & SET_INFO_PASSWORD) != 0 &&
                             set->auth_source == 1 && password != nullptr;
    Writer w{ctx, container, set, generator, codec, ownPassword ? password->text : nullptr};
    auto *token = Make<ASN1T_PKCS15Token>(codec);
    auto *data = Make<ASN1T_AuthenticatedData>(codec);
    auto *masks = Make<ASN1T_ForeignPrivateMasks>(codec);
    if (token == nullptr || data == nullptr || masks == nullptr) return NTE_NO_MEMORY;
    if (!w.KeyManagement(token)) return NTE_BAD_KEYSET;
    ASN1T_PKCS15Objects *objects = nullptr;
    if (is_foreign_secret_key(set->keys[0].alg_id)) {
        if ((objects = w.SecretKeys()) == nullptr) return NTE_BAD_KEYSET;
    } else if (const DWORD rc = w.PrivateKeys(&objects); rc != 0) {
        return rc;
    }
    rtDListInit(&token->pkcs15Objects);
    rtDListAppend(codec, &token->pkcs15Objects, objects);
    ASN1OpenType der{};
    if (!Encode(codec, asn1E_PKCS15Token, token, &der)) return NTE_BAD_KEYSET;
    if (const DWORD rc = w.Authenticate(data, der); rc != 0) return rc;

    BYTE seed[ex::kSeedBytes];
    const zt::WipeOnExit wipeSeed(seed);
    auto *stored = static_cast<BYTE *>(rtMemHeapAlloc(codec, ex::kSeedBytes + ex::kMaskMacBytes));
    if (stored == nullptr || !PRSGGetRandomSeed(generator, seed, ex::kSeedBytes)) return NTE_BAD_KEYSET;
    std::memcpy(stored, seed, ex::kSeedBytes);
    BYTE *mac = stored + ex::kSeedBytes;
    if (!calc_aes256_cmac(ctx, generator, stored, stored + ex::kMaskBytes, ex::kStatusBytes, mac, ex::kMaskMacBytes))
        return NTE_BAD_KEYSET;
    masks->mask = {ex::kMaskBytes, stored};
    masks->randomStatus = {ex::kStatusBytes, stored + ex::kMaskBytes};
    masks->maskMac = {ex::kMaskMacBytes, mac};

    // The digest and the MAC cover the plain token; the layers encipher what is stored.
    BYTE *content = Copy(codec, der.data, der.numocts);
    if (content == nullptr) return NTE_BAD_KEYSET;
    if (set->enc_carrier != nullptr) {
        masks->m.encryptionCarrierCheckPresent = 1;
        if (const DWORD rc = w.Layer(content, der.numocts, set->enc_carrier, &masks->encryptionCarrierCheck); rc != 0)
            return rc;
    }
    if (set->auth_source == 2) {
        masks->m.authContainerCheckPresent = 1;
        if (const DWORD rc = w.Layer(content, der.numocts, set->enc_parent, &masks->authContainerCheck); rc != 0)
            return rc;
    }
    data->encapContentInfo.eContentType = ex::kPkcs15Token;
    data->encapContentInfo.m.eContentPresent = 1;
    data->encapContentInfo.eContent = {der.numocts, content};
    ASN1OpenType maskEncoding{}, keyEncoding{};
    if (!Encode(codec, asn1E_ForeignPrivateMasks, masks, &maskEncoding)) return NTE_BAD_KEY_STATE;
    if (!Encode(codec, asn1E_AuthenticatedData, data, &keyEncoding)) return NTE_BAD_KEYSET;
    *keyFile = const_cast<BYTE *>(keyEncoding.data);
    *keyFileLength = keyEncoding.numocts;
    *maskFile = const_cast<BYTE *>(maskEncoding.data);
    *maskFileLength = maskEncoding.numocts;
    return 0;
}
