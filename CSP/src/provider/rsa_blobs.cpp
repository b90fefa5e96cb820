// RSA private-key blobs under a foreign session key: type 7 carries the "RSA2" body, type 24 a DER PKCS#1
// RSAPrivateKey, both encrypted as one final run with the wrapping key. The plain bodies are zeroed before they
// are freed on every path.
#include "provider/rsa_keys.h"

#include <cstring>
#include <string>

#include <algid_convert.h>
#include <capi/algorithms.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <math/hexstr.h>
#include <math/rsa.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "pkcs15.h"
#include "x509.h"
#include "provider/block_encrypt.h"
#include <asn1rt/scoped_context.h>
#include "provider/container.h"
#include "provider/frame.h"
#include "provider/kvtrace.h"
#include "provider/pool_secret.h"
#include "provider/session_key.h"
#include "provider/user_keys.h"
#include "provider/words.h"

namespace {

using zt::provider::PutWord;
using zt::provider::Word;

constexpr BYTE kRsa2Blob = 7;
constexpr BYTE kPkcs1Blob = 24;
constexpr DWORD kBodyHead = 12;
constexpr DWORD kSwappedMagic = 0x52534132;
constexpr DWORD kImportedFlags = 0x1202DB;

bool IsWrappingKey(const CRYPT_KEY_OBJECT *key) {
    if (key == nullptr) return false;
    switch (key->header.algId) {
    case CALG_DES:
    case CALG_RC2:
    case CALG_3DES:
    case CALG_3DES_112:
    case CALG_AES_128:
    case CALG_AES_192:
    case CALG_AES_256:
    case CALG_RC4:
        return true;
    default:
        return false;
    }
}

DWORD HalfOf(DWORD n) { return (n + 1) / 2; }
DWORD BodyLength(DWORD n) { return kBodyHead + RSA_PRIVATE_BODY_LENGTH(n); }

// The seven fields of an "RSA2" body after its head: offset and length, in the body's order.
struct Field {
    DWORD at, length;
};
Field FieldOf(DWORD n, int index) {
    const DWORD h = HalfOf(n);
    if (index == 0) return {kBodyHead, n};
    if (index == 6) return {kBodyHead + n + 5 * h, n};
    return {kBodyHead + n + (index - 1) * h, h};
}

void FreeBody(_KV_CALL_CTX_ *ctx, BYTE *body, DWORD length) {
    zt::provider::ReleasePoolSecret(ctx, body, length, KV_POOL_DATA);
}

// The "RSA2" body of a key (length 12 + 2n + 5h), pool 3; null with the code.
BYTE *ExportBody(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, DWORD *length) {
    CRYPT_RSA_KEY *part = RsaPartOf(key);
    const DWORD n = key->keyLength;
    const DWORD size = BodyLength(n);
    auto *body = static_cast<BYTE *>(rAllocMemory(ctx, size, KV_POOL_DATA));
    if (body == nullptr) {
        return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    }
    DWORD exponent = 0;
    if (part == nullptr || part->key == nullptr ||
        rsa_export_private_key(ctx, part->key, n, body + kBodyHead, &exponent) != 0) {
        FreeBody(ctx, body, size);
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    }
    PutWord(body, RSA_PRIVATE_MAGIC);
    PutWord(body + 4, n * 8);
    PutWord(body + 8, exponent);
    *length = size;
    return body;
}

// A little-endian field as the codec's hexadecimal text, without high zero bytes (DER integers are minimal).
bool HexOf(zt::SecretBytes &text, const BYTE *field, DWORD length) {
    while (length > 1 && field[length - 1] == 0) --length;
    return ByteToHexStr(reinterpret_cast<char *>(text.data()), static_cast<DWORD>(text.size()), field, length, 1) != 0;
}

// A codec integer into length bytes, little-endian; the sign byte of the text may go.
bool FieldOfHex(const char *text, BYTE *out, DWORD length) {
    if (text == nullptr || text[0] != '0' || text[1] != 'x') return false;
    const char *digits = text + 2;
    size_t count = std::strlen(digits);
    while (count > 2 * length && digits[0] == '0' && digits[1] == '0') {
        digits += 2;
        count -= 2;
    }
    std::string normal = std::string("0x") + digits;
    const bool ok = HexStrToByte(normal.c_str(), out, length, 1) != 0;
    zt::SecureWipe(normal.data(), normal.size());
    return ok;
}

// Bytes of a codec integer without its sign byte.
DWORD BytesOfHex(const char *text) {
    if (text == nullptr || text[0] != '0' || text[1] != 'x') return 0;
    const char *digits = text + 2;
    while (digits[0] == '0' && digits[1] != 0) ++digits;
    return static_cast<DWORD>((std::strlen(digits) + 1) / 2);
}

// "RSA2" body to DER RSAPrivateKey (version 0); the DER length, or -1.
int EncodePkcs1(_KV_CALL_CTX_ *ctx, ASN1ScopedContext &codec, const BYTE *body, DWORD length) {
    if (length < kBodyHead || Word(body) != RSA_PRIVATE_MAGIC || Word(body + 4) % 16 != 0) return -1;
    const DWORD n = Word(body + 4) / 8;
    if (length < (Word(body + 4) / 16) * 9 + kBodyHead) return -1;
    zt::SecretBytes texts[8];
    ASN1T_RSAPrivateKey key{};
    key.version = 0;
    BYTE exponent[4];
    std::memcpy(exponent, body + 8, 4);
    // Body order: modulus, prime1, prime2, exponent1, exponent2, coefficient, private exponent.
    const char **slots[7] = {&key.modulus,   &key.prime1,      &key.prime2,         &key.exponent1,
                             &key.exponent2, &key.coefficient, &key.privateExponent};
    bool ok = true;
    for (int i = 0; ok && i < 7; ++i) {
        const Field f = FieldOf(n, i);
        texts[i] = zt::provider::PoolSecret(ctx, 2 * f.length + 4, KV_POOL_DATA);
        ok = texts[i].data() != nullptr && HexOf(texts[i], body + f.at, f.length);
        if (ok) *slots[i] = reinterpret_cast<const char *>(texts[i].data());
    }
    texts[7] = zt::provider::PoolSecret(ctx, 16, KV_POOL_DATA);
    ok = ok && texts[7].data() != nullptr && HexOf(texts[7], exponent, 4);
    if (ok) key.publicExponent = reinterpret_cast<const char *>(texts[7].data());
    if (!ok) return -1;
    return xe_setp(codec.get(), nullptr, 0) == 0 ? asn1E_RSAPrivateKey(codec.get(), &key, ASN1EXPL) : -1;
}

// The "RSA2" body of a decoded key's integer texts (PKCS#1 and the stored PKCS#15 form name them alike), pool 3;
// null when one is empty or does not fit.
template <typename Key>
BYTE *BodyOfTexts(_KV_CALL_CTX_ *ctx, const Key &key, DWORD *length) {
    const DWORD n = BytesOfHex(key.modulus);
    if (n == 0 || BytesOfHex(key.publicExponent) > 4) return nullptr;
    const DWORD size = BodyLength(n);
    auto *body = static_cast<BYTE *>(rAllocMemory(ctx, size, KV_POOL_DATA));
    if (body == nullptr) return nullptr;
    const char *fields[7] = {key.modulus,   key.prime1,      key.prime2,         key.exponent1,
                             key.exponent2, key.coefficient, key.privateExponent};
    BYTE exponent[4] = {};
    bool ok = FieldOfHex(key.publicExponent, exponent, 4);
    for (int i = 0; ok && i < 7; ++i) {
        const Field f = FieldOf(n, i);
        ok = FieldOfHex(fields[i], body + f.at, f.length);
    }
    if (!ok) {
        FreeBody(ctx, body, size);
        return nullptr;
    }
    PutWord(body, RSA_PRIVATE_MAGIC);
    PutWord(body + 4, n * 8);
    std::memcpy(body + 8, exponent, 4);
    *length = size;
    return body;
}

// DER RSAPrivateKey to an "RSA2" body, pool 3; null when it does not decode or lacks a component. The decoded
// integer texts live in the codec's heap, which wipes every block it holds when the codec goes.
BYTE *DecodePkcs1(_KV_CALL_CTX_ *ctx, const BYTE *der, DWORD derLength, DWORD *length) {
    ASN1ScopedContext codec;
    ASN1T_RSAPrivateKey key{};
    if (!codec.ready() || xd_setp(codec.get(), der, derLength) != 0 || asn1D_RSAPrivateKey(codec.get(), &key, ASN1EXPL, 0) != 0)
        return nullptr;
    return BodyOfTexts(ctx, key, length);
}

// A key object from an "RSA2" body: in a verify-only context the container's cached pair of its key spec.
CRYPT_KEY_OBJECT *ImportBase(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE *body, DWORD length, ALG_ID algId,
                             DWORD flags) {
    const DWORD keySpec = AlgID_2_KeySpec(algId);
    if (length < kBodyHead) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (Word(body) == kSwappedMagic) {
        PutWord(body + 4, __builtin_bswap32(Word(body + 4)));
        PutWord(body + 8, __builtin_bswap32(Word(body + 8)));
    } else if (Word(body) != RSA_PRIVATE_MAGIC) {
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    const DWORD bits = Word(body + 4);
    if (bits == 0 || bits % 8 != 0 || uint64_t{length} < 2ull * (bits / 8) + 5ull * ((bits + 8) / 16) + kBodyHead)
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const DWORD n = bits / 8;
    DWORD keyFlags = kImportedFlags | (flags & 0x1000u);
    if ((flags & CRYPT_KEY_CREATE_EXPORTABLE) != 0) keyFlags |= CRYPT_KEY_PERM_EXPORT;
    CRYPT_KEY_OBJECT *key = CreateRsaPrivateKeyPair(ctx, body + kBodyHead, Word(body + 8), n, algId, keySpec, keyFlags);
    if (key == nullptr) return nullptr;
    if (!zt::provider::IsVerifyContext(container)) {
        // A stored key is written once: an existing key of that slot is kept and the import refused.
        bool ok = keySpec == AT_KEYEXCHANGE || keySpec == AT_SIGNATURE || KVC_REFUSE(ctx, NTE_BAD_DATA);
        if (ok) {
            rSetLastError(ctx, 0);
            auto *existing =
                static_cast<CRYPT_KEY_OBJECT *>(OpenUserKey(ctx, container, keySpec, KVC_OPEN_MODE_CACHED_ALT));
            const DWORD lookup = rGetLastError(ctx);
            if (existing != nullptr) {
                DestroyCryptObject(ctx, container, &existing->header);
                ok = KVC_REFUSE(ctx, NTE_EXISTS);
            } else if (lookup != 0 && lookup != static_cast<DWORD>(NTE_NO_KEY) &&
                       lookup != static_cast<DWORD>(NTE_BAD_KEYSET)) {
                ok = KVC_REFUSE(ctx, lookup);
            }
        }
        ok = ok && WriteRsaKeyPairToContainer(ctx, container, key);
        if (!ok) {
            const DWORD code = rGetLastError(ctx);
            DestroyRsaKeyPair(ctx, key);
            return KVC_REFUSE(ctx, code != 0 ? code : NTE_FAIL);
        }
        AddCryptObjToContainer(ctx, container, algId, CRYPT_OBJECT_KIND_KEY, &key->header);
        return key;
    }
    AddCryptObjToContainer(ctx, nullptr, algId, CRYPT_OBJECT_KIND_KEY, &key->header);
    if (keySpec == AT_KEYEXCHANGE || keySpec == AT_SIGNATURE) {
        void *&slot = container->verifyKeys[keySpec == AT_SIGNATURE ? 0 : 1];
        if (slot != nullptr) {
            DestroyRsaKeyPair(ctx, key);
            return KVC_REFUSE(ctx, NTE_PERM, "%s", keySpec == AT_SIGNATURE ? "signature" : "exchange");
        }
        slot = key;
    }
    return static_cast<CRYPT_KEY_OBJECT *>(DuplicateCryptObject(ctx, container, key));
}

// The stored form of a key: a PKCS#15 RSAPrivateKeyObject with all eight components, from an "RSA2" body.
int EncodePkcs15(_KV_CALL_CTX_ *ctx, ASN1ScopedContext &codec, const BYTE *body, DWORD length) {
    if (length < kBodyHead || Word(body) != RSA_PRIVATE_MAGIC) return -1;
    const DWORD n = Word(body + 4) / 8;
    if (n == 0 || length < BodyLength(n)) return -1;
    zt::SecretBytes texts[8];
    ASN1T_PKCS15RSAPrivateKeyObject key{};
    const char **slots[7] = {&key.modulus,   &key.prime1,      &key.prime2,         &key.exponent1,
                             &key.exponent2, &key.coefficient, &key.privateExponent};
    bool ok = true;
    for (int i = 0; ok && i < 7; ++i) {
        const Field f = FieldOf(n, i);
        texts[i] = zt::provider::PoolSecret(ctx, 2 * f.length + 4, KV_POOL_DATA);
        ok = texts[i].data() != nullptr && HexOf(texts[i], body + f.at, f.length);
        if (ok) *slots[i] = reinterpret_cast<const char *>(texts[i].data());
    }
    texts[7] = zt::provider::PoolSecret(ctx, 16, KV_POOL_DATA);
    ok = ok && texts[7].data() != nullptr && HexOf(texts[7], body + 8, 4);
    if (!ok) return -1;
    key.publicExponent = reinterpret_cast<const char *>(texts[7].data());
    key.m = {1, 1, 1, 1, 1, 1, 1, 1};
    return xe_setp(codec.get(), nullptr, 0) == 0 ? asn1E_PKCS15RSAPrivateKeyObject(codec.get(), &key, ASN1EXPL) : -1;
}

// The "RSA2" body of a stored key's DER, pool 3; null when a component is missing or does not fit.
BYTE *DecodePkcs15(_KV_CALL_CTX_ *ctx, const BYTE *der, DWORD derLength, DWORD *length) {
    ASN1ScopedContext codec;
    ASN1T_PKCS15RSAPrivateKeyObject key{};
    if (!codec.ready() || xd_setp(codec.get(), der, derLength) != 0 ||
        asn1D_PKCS15RSAPrivateKeyObject(codec.get(), &key, ASN1EXPL, 0) != 0)
        return nullptr;
    if (!key.m.modulusPresent || !key.m.publicExponentPresent || !key.m.privateExponentPresent ||
        !key.m.prime1Present || !key.m.prime2Present || !key.m.exponent1Present || !key.m.exponent2Present ||
        !key.m.coefficientPresent)
        return nullptr;
    return BodyOfTexts(ctx, key, length);
}

// The joined bytes of a key material (XOR-masked or plain), pool 3.
zt::SecretBytes Joined(_KV_CALL_CTX_ *ctx, const KeyMaterial *material) {
    if (material == nullptr || material->keyShare == nullptr) return {};
    const DWORD n = material->keyShare->length;
    zt::SecretBytes out = zt::provider::PoolSecret(ctx, n, KV_POOL_DATA);
    if (out.data() == nullptr) return out;
    if (material->maskShare == nullptr)
        std::memcpy(out.data(), material->keyShare->data, n);
    else if (DemaskKeyMaterial(ctx, nullptr, material, out.data()) != 1)
        return {};
    return out;
}

DWORD CodeOrFail(_KV_CALL_CTX_ *ctx, bool ok) {
    if (ok) return 0;
    const DWORD code = rGetLastError(ctx);
    return code != 0 ? code : static_cast<DWORD>(NTE_FAIL);
}

}  // namespace

extern "C" {

BOOL ExportRsaPrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                         CRYPT_KEY_OBJECT *wrapKey, DWORD blobType, BYTE *out, DWORD *length) {
    if (RsaPartOf(key) == nullptr || !IsWrappingKey(wrapKey)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (length == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    if (blobType != kRsa2Blob && blobType != kPkcs1Blob) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    DWORD bodyLength = 0;
    BYTE *body = ExportBody(ctx, key, &bodyLength);
    if (body == nullptr) return FALSE;
    ASN1ScopedContext codec;
    DWORD innerLength = bodyLength;
    const BYTE *inner = body;
    if (blobType == kPkcs1Blob) {
        const int der = codec.ready() ? EncodePkcs1(ctx, codec, body, bodyLength) : -1;
        if (der <= 0) {
            FreeBody(ctx, body, bodyLength);
            return KVC_REFUSE(ctx, NTE_NO_MEMORY);
        }
        innerLength = static_cast<DWORD>(der);
        inner = xe_getp(codec.get());
    }
    DWORD encrypted = innerLength;
    BOOL ok = EncryptForeign(ctx, container, wrapKey, nullptr, TRUE, 0, nullptr, &encrypted, 0);
    const DWORD size = encrypted + 8;
    if (ok && out == nullptr) {
        *length = size;
    } else if (ok && *length < size) {
        *length = size;
        ok = KVC_REFUSE(ctx, ERROR_MORE_DATA);
    } else if (ok) {
        std::memset(out, 0, 8);
        out[0] = static_cast<BYTE>(blobType);
        out[1] = 2;
        PutWord(out + 4, key->header.algId);
        std::memcpy(out + 8, inner, innerLength);
        DWORD done = innerLength;
        ok = EncryptForeign(ctx, container, wrapKey, nullptr, TRUE, 0, out + 8, &done, *length - 8);
        if (ok) {
            *length = done + 8;
        } else {
            zt::SecureWipe(out + 8, *length - 8);
        }
    }
    if (blobType == kPkcs1Blob) zt::SecureWipe(const_cast<BYTE *>(inner), innerLength);
    FreeBody(ctx, body, bodyLength);
    return ok;
}

CRYPT_KEY_OBJECT *ImportRsaPrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob,
                                      DWORD blobLength, CRYPT_KEY_OBJECT *wrapKey, DWORD flags) {
    if (blob == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    if (blobLength <= 8 || blob[1] != 2 || !zt::alg::IsRsa(Word(blob + 4))) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (!IsWrappingKey(wrapKey)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const DWORD encrypted = blobLength - 8;
    auto *copy = static_cast<BYTE *>(rAllocMemory(ctx, encrypted, KV_POOL_DATA));
    if (copy == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    std::memcpy(copy, blob + 8, encrypted);
    DWORD plain = encrypted;
    CRYPT_KEY_OBJECT *key = nullptr;
    if (DecryptForeign(ctx, container, wrapKey, nullptr, TRUE, 0, copy, &plain)) {
        if (blob[0] == kPkcs1Blob) {
            DWORD bodyLength = 0;
            BYTE *body = DecodePkcs1(ctx, copy, plain, &bodyLength);
            if (body == nullptr) {
                KVC_REFUSE(ctx, NTE_BAD_DATA);
            } else {
                key = ImportBase(ctx, container, body, bodyLength, Word(blob + 4), flags);
                FreeBody(ctx, body, bodyLength);
            }
        } else {
            key = ImportBase(ctx, container, copy, plain, Word(blob + 4), flags);
        }
    }
    FreeBody(ctx, copy, encrypted);
    return key;
}

BYTE *ExportRsaPrivateKey_base(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, DWORD *length) {
    return ExportBody(ctx, key, length);
}

void DestroyRsaPrivateBody(_KV_CALL_CTX_ *ctx, BYTE *body, DWORD length) { FreeBody(ctx, body, length); }

BOOL encode_pkcs1_wrapper(_KV_CALL_CTX_ *ctx, const BYTE *body, DWORD length, BYTE *out, DWORD *size) {
    ASN1ScopedContext codec;
    const int der = codec.ready() ? EncodePkcs1(ctx, codec, body, length) : -1;
    if (der <= 0) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    const DWORD needed = static_cast<DWORD>(der);
    BOOL ok = TRUE;
    if (out != nullptr && *size != 0 && *size < needed)
        ok = KVC_REFUSE(ctx, ERROR_MORE_DATA);
    else if (out != nullptr && *size != 0)
        std::memcpy(out, xe_getp(codec.get()), needed);
    zt::SecureWipe(const_cast<BYTE *>(xe_getp(codec.get())), needed);
    *size = needed;
    return ok;
}

BYTE *decode_pkcs1_body(_KV_CALL_CTX_ *ctx, const BYTE *der, DWORD derLength, DWORD *length) {
    return DecodePkcs1(ctx, der, derLength, length);
}

CRYPT_KEY_OBJECT *ImportRsaPrivateKey_base(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE *body, DWORD length,
                                           ALG_ID algId, DWORD flags) {
    return ImportBase(ctx, container, body, length, algId, flags);
}

BOOL DecodePkcs15RsaPrivateKeyObject(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *pair, const BYTE *holder) {
    CRYPT_RSA_KEY *part = RsaPartOf(pair);
    if (part == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const zt::SecretBytes der = Joined(ctx, reinterpret_cast<const KeyMaterial *>(holder));
    if (der.data() == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    DWORD length = 0;
    BYTE *body = DecodePkcs15(ctx, der.data(), static_cast<DWORD>(der.size()), &length);
    if (body == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const DWORD n = Word(body + 4) / 8;
    CRYPT_KEY_OBJECT *loaded =
        CreateRsaPrivateKeyPair(ctx, body + kBodyHead, Word(body + 8), n, pair->header.algId, pair->keySpec, 0);
    FreeBody(ctx, body, length);
    if (loaded == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    // The loaded record moves into the pair; the empty one goes with the helper object.
    CRYPT_RSA_KEY *from = RsaPartOf(loaded);
    std::swap(part->key, from->key);
    DestroyRsaKeyPair(ctx, loaded);
    pair->firstLength = n * 8;
    pair->keyLength = n;
    pair->flags &= ~CRYPT_KEY_PRIVATE_NOT_LOADED;
    return TRUE;
}

CRYPT_KEY_OBJECT *CreateRsaUserKeyPair(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, const KeyMaterial *material,
                                       DWORD keySpec, ALG_ID algId, DWORD permissions, DWORD flags) {
    if (!zt::alg::IsRsa(algId) || (material == nullptr && (flags & CRYPT_KEY_PRIVATE_NOT_LOADED) == 0))
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const DWORD bits = flags >> CRYPT_KEY_LENGTH_SHIFT;
    CRYPT_KEY_OBJECT *pair = CreateRsaKeyShell(ctx, algId, keySpec, permissions, flags);
    if (pair == nullptr) return nullptr;
    pair->firstLength = bits;
    pair->keyLength = bits / 8;
    if (material == nullptr) {
        pair->flags |= CRYPT_KEY_PRIVATE_NOT_LOADED;
        return pair;
    }
    if (!DecodePkcs15RsaPrivateKeyObject(ctx, pair, reinterpret_cast<const BYTE *>(material))) {
        const DWORD code = rGetLastError(ctx);
        DestroyRsaKeyPair(ctx, pair);
        return KVC_REFUSE(ctx, code);
    }
    return pair;
}

KeyMaterial *EncodePkcs15RsaPrivateKeyObject(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key) {
    DWORD bodyLength = 0;
    BYTE *body = ExportBody(ctx, key, &bodyLength);
    if (body == nullptr) return nullptr;
    ASN1ScopedContext codec;
    const int der = codec.ready() ? EncodePkcs15(ctx, codec, body, bodyLength) : -1;
    FreeBody(ctx, body, bodyLength);
    if (der <= 0) {
        return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    }
    KeyMaterial *material = CreateUserKeyMaterial(ctx, SessionKeyGenerator(ctx, container), xe_getp(codec.get()),
                                                  static_cast<DWORD>(der), KEY_OPTION_MASK, KEY_MASK_ADD2, nullptr, 0);
    zt::SecureWipe(const_cast<BYTE *>(xe_getp(codec.get())), static_cast<size_t>(der));
    if (material == nullptr) KVC_REFUSE(ctx, NTE_NO_MEMORY);
    return material;
}

Rsa_key *CreateRsaPublicKeyFromKeyMaterial(_KV_CALL_CTX_ *ctx, const KeyMaterial *material) {
    const zt::SecretBytes der = Joined(ctx, material);
    ASN1ScopedContext codec;
    ASN1T_RsaPubKey key{};
    if (der.data() == nullptr || !codec.ready() || xd_setp(codec.get(), der.data(), der.size()) != 0 ||
        asn1D_RsaPubKey(codec.get(), &key, ASN1EXPL, 0) != 0 || key.publicExponent <= 0) {
        return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    }
    const DWORD n = BytesOfHex(key.modulus);
    zt::SecretBytes modulus = zt::provider::PoolSecret(ctx, n == 0 ? 1 : n, KV_POOL_DATA);
    if (modulus.data() == nullptr) {
        return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    }
    if (n == 0 || !FieldOfHex(key.modulus, modulus.data(), n)) {
        return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    }
    return ImportRsaPublicRecord(ctx, modulus.data(), static_cast<DWORD>(key.publicExponent), n);
}

DWORD ComputeRsaSignatureCallback(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, ALG_ID hashAlgId,
                                  const KeyMaterial *material, const BYTE *data, DWORD length, BYTE *out, DWORD *size) {
    if (material == nullptr || data == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD keySpec;
    if (algId == CALG_RSA_KEYX)
        keySpec = AT_KEYEXCHANGE;
    else if (algId == CALG_RSA_SIGN)
        keySpec = AT_SIGNATURE;
    else
        return NTE_BAD_ALGID;
    CRYPT_KEY_OBJECT *pair = CreateRsaUserKeyPair(ctx, container, material, keySpec, algId, 0x20018, 0);
    if (pair == nullptr) return NTE_BAD_KEY;
    CRYPT_HASH_OBJECT *hash = CreateHash(ctx, container, hashAlgId, nullptr, 0, nullptr);
    const bool ok = hash != nullptr && HashData(ctx, hash, data, length) &&
                    SignHashRsa(ctx, container, hash, pair, nullptr, 1, out, size);
    const DWORD code = CodeOrFail(ctx, ok);
    if (hash != nullptr) DestroyHash(ctx, hash);
    DestroyRsaKeyPair(ctx, pair);
    return code;
}

DWORD VerifyRsaSignatureCallback(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID hashAlgId,
                                 const KeyMaterial *publicMaterial, const BYTE *data, DWORD length,
                                 const BYTE *signature, DWORD signatureLength) {
    if (publicMaterial == nullptr || data == nullptr || signature == nullptr) return ERROR_INVALID_PARAMETER;
    Rsa_key *key = CreateRsaPublicKeyFromKeyMaterial(ctx, publicMaterial);
    if (key == nullptr) return rGetLastError(ctx);
    // The carrier layer passes the length on unchecked: another length than the modulus is refused unread.
    bool ok = signatureLength == RsaModulusBytes(key) || KVC_REFUSE(ctx, NTE_BAD_SIGNATURE);
    CRYPT_HASH_OBJECT *hash = ok ? CreateHash(ctx, container, hashAlgId, nullptr, 0, nullptr) : nullptr;
    ok = ok && hash != nullptr && HashData(ctx, hash, data, length) &&
         VerifyRsaSignature(ctx, container, hash, signature, signatureLength, key, nullptr, 1);
    const DWORD code = CodeOrFail(ctx, ok);
    if (hash != nullptr) DestroyHash(ctx, hash);
    DestroyRsaKey(ctx, key);
    return code;
}

BOOL WriteRsaKeyPairToContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair) {
    KeyMaterial *stored = EncodePkcs15RsaPrivateKeyObject(ctx, container, pair);
    if (stored == nullptr) return FALSE;
    // An RSA key has no point, curve or cipher set of its own; the carrier takes its attributes, not the pair's
    // permission bits.
    const KvCNewKeyRecord description{
        nullptr, pair->header.algId, pair->keySpec, StoredAttributes(pair), nullptr, nullptr, nullptr, 0, 0};
    const BOOL ok = set_material_with_extensions(ctx, container, stored, nullptr, &description);
    DestroyKeyMaterial(ctx, stored);
    if (!ok && rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
    return ok;
}

CRYPT_KEY_OBJECT *OpenRsaUserKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD keySpec,
                                 DWORD attributes, DWORD openFlags) {
    const bool load = is_simple_csp(ctx, container) && (openFlags & CRYPT_KEY_PRIVATE_NOT_LOADED) == 0;
    CRYPT_KEY_OBJECT *pair = CreateRsaUserKeyPair(ctx, container, nullptr, keySpec, algId, 0x20018,
                                                  (openFlags | attributes | CRYPT_KEY_PRIVATE_NOT_LOADED) & 0xFFFFu);
    if (pair == nullptr) return nullptr;
    if ((load && !CompleteUserKey(ctx, container, pair)) || !SetupAndCheckKeyTimeValidity(ctx, container, keySpec)) {
        const DWORD code = rGetLastError(ctx);
        DestroyRsaKeyPair(ctx, pair);
        rSetLastError(ctx, code);
        return nullptr;
    }
    if (keySpec == AT_SIGNATURE) pair->flags |= CRYPT_KEY_VALIDITY_CHECKED;
    AddCryptObjToContainer(ctx, container, algId, CRYPT_OBJECT_KIND_KEY, &pair->header);
    return pair;
}

}  // extern "C"
