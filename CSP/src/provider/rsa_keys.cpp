// RSA key pairs over LibTomCrypt's key record: creation (generation with a PRNG descriptor that draws from the
// container's generator, or a public blob), duplication, destruction, the raw exponentiations, the public blob
// and the key parameters. LibTomCrypt's headers stay in this file.
#define LTM_DESC
#include <tomcrypt.h>

#include "provider/rsa_keys.h"

#include <cstring>
#include <mutex>

#include <capi/algorithms.h>
#include <math/rsa.h>
#include <random/prsg.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/frame.h"
#include "provider/kcar.h"
#include "provider/key_pairs.h"
#include "provider/pool_secret.h"
#include "provider/session_key.h"
#include "provider/words.h"

namespace {

using zt::provider::PutWord;
using zt::provider::Word;

constexpr DWORD kPublicHead = 20;
constexpr DWORD kPublicExponent = 65537;
constexpr DWORD kPermissionExportable = 0x200;
constexpr DWORD kGeneratedFlags = 0x1000C3;
constexpr DWORD kPregenPermission = 0x400;
constexpr DWORD kFingerprintBytes = 8;

// The generator a key generation on this thread draws from; LibTomCrypt's descriptor has no room for it.
thread_local _KV_CALL_CTX_ *drawContext = nullptr;
thread_local PRSGenerator *drawGenerator = nullptr;
thread_local bool drawFailed = false;

int PrngStart(prng_state *) { return CRYPT_OK; }
int PrngAdd(const unsigned char *, unsigned long, prng_state *) { return CRYPT_OK; }
int PrngReady(prng_state *) { return CRYPT_OK; }
unsigned long PrngRead(unsigned char *out, unsigned long length, prng_state *) {
    if (drawContext == nullptr || !PRSGMakeRandom(drawContext, drawGenerator, out, static_cast<DWORD>(length), 0)) {
        drawFailed = true;
        return 0;
    }
    return length;
}
int PrngDone(prng_state *) { return CRYPT_OK; }
int PrngExport(unsigned char *, unsigned long *outlen, prng_state *) {
    *outlen = 0;
    return CRYPT_OK;
}
int PrngImport(const unsigned char *, unsigned long, prng_state *) { return CRYPT_OK; }
int PrngTest() { return CRYPT_OK; }

const ltc_prng_descriptor kProviderPrng = {"kvcsp",  0,        PrngStart,  PrngAdd,    PrngReady,
                                           PrngRead, PrngDone, PrngExport, PrngImport, PrngTest};

int providerPrng = -1;

// LibTomMath as the math back end, our PRNG for generation and the system's for the blinding of private
// operations, once per process.
void InstallLibTom() {
    static std::once_flag once;
    std::call_once(once, [] {
        init_LTM();
        providerPrng = register_prng(&kProviderPrng);
        register_prng(&sprng_desc);
    });
}

// Lends the call context to the exponentiation for the duration of one call.
struct LentContext {
    explicit LentContext(_KV_CALL_CTX_ *ctx) { rsa_set_thread_call_context(ctx); }
    ~LentContext() { rsa_set_thread_call_context(nullptr); }
};

CRYPT_KEY_OBJECT *NewRsaObject(_KV_CALL_CTX_ *ctx) {
    auto *key = static_cast<CRYPT_KEY_OBJECT *>(rAllocMemory(ctx, sizeof(CRYPT_KEY_OBJECT), KV_POOL_DATA));
    auto *part = static_cast<CRYPT_RSA_KEY *>(rAllocMemory(ctx, sizeof(CRYPT_RSA_KEY), KV_POOL_DATA));
    auto *record = static_cast<rsa_key *>(rAllocMemory(ctx, sizeof(rsa_key), KV_POOL_DATA));
    if (key == nullptr || part == nullptr || record == nullptr) {
        rFreeMemory(ctx, key, KV_POOL_DATA);
        rFreeMemory(ctx, part, KV_POOL_DATA);
        rFreeMemory(ctx, record, KV_POOL_DATA);
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    std::memset(key, 0, sizeof *key);
    std::memset(part, 0, sizeof *part);
    std::memset(record, 0, sizeof *record);
    part->padding = RSA_PAD_PKCS1;
    part->key = reinterpret_cast<Rsa_key *>(record);
    key->payload = part;
    return key;
}

// Frees an object whose LibTomCrypt record holds no integers yet.
void FreeBareObject(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key) {
    auto *part = static_cast<CRYPT_RSA_KEY *>(key->payload);
    rFreeMemory(ctx, part->key, KV_POOL_DATA);
    rFreeMemory(ctx, part, KV_POOL_DATA);
    rFreeMemory(ctx, key, KV_POOL_DATA);
}

DWORD GeneratedPermissions(DWORD permissions, DWORD flags) {
    DWORD result = permissions | kGeneratedFlags;
    if ((flags & CRYPT_KEY_CREATE_EXPORTABLE) != 0) result |= CRYPT_KEY_PERM_EXPORT;
    if ((flags & CRYPT_KEY_CREATE_ARCHIVABLE) != 0) result |= CRYPT_KEY_PERM_ARCHIVE;
    result |= flags & (0x1000u | 0x800u);
    if ((flags & CRYPT_KEY_CREATE_PREGEN) != 0) result |= kPregenPermission;
    return result;
}

CRYPT_KEY_OBJECT *ImportPublicBlob(_KV_CALL_CTX_ *ctx, const BYTE *blob, DWORD blobLength, DWORD keySpec,
                                   DWORD permissions) {
    if (blobLength < kPublicHead || Word(blob + 8) != RSA_PUBLIC_MAGIC || !zt::alg::IsRsa(Word(blob + 4)) ||
        Word(blob + 12) % 8 != 0 || Word(blob + 12) == 0) {
        rSetLastError(ctx, NTE_BAD_DATA);
        return nullptr;
    }
    const DWORD n = Word(blob + 12) / 8;
    if (blobLength < n + kPublicHead) {
        rSetLastError(ctx, NTE_BAD_DATA);
        return nullptr;
    }
    CRYPT_KEY_OBJECT *key = NewRsaObject(ctx);
    if (key == nullptr) return nullptr;
    auto *part = static_cast<CRYPT_RSA_KEY *>(key->payload);
    if (rsa_import_public_key(ctx, blob + kPublicHead, Word(blob + 16), n, part->key) != CRYPT_OK) {
        FreeBareObject(ctx, key);
        rSetLastError(ctx, NTE_BAD_DATA);
        return nullptr;
    }
    key->header.algId = Word(blob + 4);
    key->flags = CRYPT_KEY_PERM_ENCRYPT | CRYPT_KEY_PERM_EXPORT_KEY | CRYPT_KEY_PERM_READ;
    if ((permissions & kPermissionExportable) != 0) key->flags |= CRYPT_KEY_PERM_EXPORT;
    key->firstLength = n * 8;
    key->keyLength = n;
    key->keySpec = keySpec;
    return key;
}

}  // namespace

extern "C" {

CRYPT_RSA_KEY *RsaPartOf(CRYPT_KEY_OBJECT *key) {
    return key != nullptr && zt::alg::IsRsa(key->header.algId) ? static_cast<CRYPT_RSA_KEY *>(key->payload) : nullptr;
}

DWORD RsaModulusBytes(const Rsa_key *key) {
    auto *record = reinterpret_cast<const rsa_key *>(key);
    return record != nullptr && record->N != nullptr ? static_cast<DWORD>(ltc_mp.unsigned_size(record->N)) : 0;
}

CRYPT_KEY_OBJECT *CreateRsaKeyPair(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                   DWORD keySpec, ALG_ID algId, DWORD permissions, DWORD flags) {
    InstallLibTom();
    if (blob != nullptr) return ImportPublicBlob(ctx, blob, blobLength, keySpec, permissions);
    if (!zt::alg::IsRsa(algId)) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return nullptr;
    }
    const DWORD bits = flags >> CRYPT_KEY_LENGTH_SHIFT;
    if (bits == 0 || bits % 8 != 0) {
        rSetLastError(ctx, NTE_BAD_FLAGS);
        return nullptr;
    }
    CRYPT_KEY_OBJECT *key = NewRsaObject(ctx);
    if (key == nullptr) return nullptr;
    auto *part = static_cast<CRYPT_RSA_KEY *>(key->payload);
    drawContext = ctx;
    drawGenerator = SessionKeyGenerator(ctx, container);
    drawFailed = false;
    int err;
    {
        LentContext lent(ctx);
        err = rsa_make_key(nullptr, providerPrng, static_cast<int>(bits / 8), kPublicExponent,
                           reinterpret_cast<rsa_key *>(part->key));
    }
    drawContext = nullptr;
    drawGenerator = nullptr;
    if (err != CRYPT_OK) {
        FreeBareObject(ctx, key);
        rSetLastError(ctx, drawFailed || err == CRYPT_ERROR_READPRNG ? NTE_FAIL
                           : err == CRYPT_MEM                        ? NTE_NO_MEMORY
                                                                     : NTE_FAIL);
        return nullptr;
    }
    key->header.algId = algId;
    key->flags = GeneratedPermissions(permissions, flags);
    key->firstLength = bits;
    key->keyLength = bits / 8;
    key->keySpec = keySpec;
    return key;
}

CRYPT_KEY_OBJECT *CreateRsaPrivateKeyPair(_KV_CALL_CTX_ *ctx, const BYTE *fields, DWORD publicExponent, DWORD n,
                                          ALG_ID algId, DWORD keySpec, DWORD keyFlags) {
    InstallLibTom();
    CRYPT_KEY_OBJECT *key = NewRsaObject(ctx);
    if (key == nullptr) return nullptr;
    auto *part = static_cast<CRYPT_RSA_KEY *>(key->payload);
    if (rsa_import_private_key(ctx, fields, publicExponent, n, part->key) != CRYPT_OK) {
        FreeBareObject(ctx, key);
        rSetLastError(ctx, NTE_BAD_DATA);
        return nullptr;
    }
    key->header.algId = algId;
    key->flags = keyFlags;
    key->firstLength = n * 8;
    key->keyLength = n;
    key->keySpec = keySpec;
    return key;
}

CRYPT_KEY_OBJECT *CreateRsaKeyShell(_KV_CALL_CTX_ *ctx, ALG_ID algId, DWORD keySpec, DWORD permissions, DWORD flags) {
    CRYPT_KEY_OBJECT *key = NewRsaObject(ctx);
    if (key == nullptr) return nullptr;
    key->header.algId = algId;
    key->flags = GeneratedPermissions(permissions, flags);
    key->keySpec = keySpec;
    return key;
}

Rsa_key *ImportRsaPublicRecord(_KV_CALL_CTX_ *ctx, const BYTE *modulus, DWORD publicExponent, DWORD n) {
    InstallLibTom();
    auto *record = static_cast<rsa_key *>(rAllocMemory(ctx, sizeof(rsa_key), KV_POOL_DATA));
    if (record == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    std::memset(record, 0, sizeof *record);
    if (rsa_import_public_key(ctx, modulus, publicExponent, n, reinterpret_cast<Rsa_key *>(record)) != CRYPT_OK) {
        rFreeMemory(ctx, record, KV_POOL_DATA);
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return reinterpret_cast<Rsa_key *>(record);
}

CRYPT_KEY_OBJECT *DuplicateRsaKeyPair(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, CRYPT_KEY_OBJECT *pair) {
    CRYPT_RSA_KEY *source = RsaPartOf(pair);
    if (source == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return nullptr;
    }
    CRYPT_KEY_OBJECT *copy = NewRsaObject(ctx);
    if (copy == nullptr) return nullptr;
    auto *part = static_cast<CRYPT_RSA_KEY *>(copy->payload);
    Rsa_key *record = part->key;
    std::memcpy(copy, pair, sizeof *copy);
    std::memset(&copy->header.links, 0, sizeof copy->header.links);
    copy->header.handle = 0;
    copy->header.handleIssued = 0;
    copy->payload = part;
    part->padding = source->padding;
    bool ok = true;
    // A deferred user key has a record without integers yet: the copy stays deferred as well.
    if (source->key == nullptr || reinterpret_cast<rsa_key *>(source->key)->N == nullptr) {
        if (source->key == nullptr) {
            rFreeMemory(ctx, record, KV_POOL_DATA);
            part->key = nullptr;
        }
    } else if (rsa_copy_key(ctx, record, source->key) != CRYPT_OK) {
        ok = false;
    }
    if (ok && source->labelLength != 0) {
        part->label = static_cast<BYTE *>(rAllocMemory(ctx, source->labelLength, KV_POOL_DATA));
        ok = part->label != nullptr;
        if (ok) {
            std::memcpy(part->label, source->label, source->labelLength);
            part->labelLength = source->labelLength;
        }
    }
    if (!ok) {
        if (part->key != nullptr && reinterpret_cast<rsa_key *>(part->key)->N != nullptr) {
            DestroyRsaKeyPair(ctx, copy);
        } else {
            rFreeMemory(ctx, part->label, KV_POOL_DATA);
            FreeBareObject(ctx, copy);
        }
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    return copy;
}

void DestroyRsaKey(_KV_CALL_CTX_ *ctx, Rsa_key *key) {
    if (key == nullptr) return;
    auto *record = reinterpret_cast<rsa_key *>(key);
    if (record->N != nullptr) rsa_free(record);
    rFreeMemory(ctx, key, KV_POOL_DATA);
}

void DestroyRsaKeyPair(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *pair) {
    if (pair == nullptr) return;
    auto *part = static_cast<CRYPT_RSA_KEY *>(pair->payload);
    if (part != nullptr) {
        DestroyRsaKey(ctx, part->key);
        zt::provider::ReleasePoolSecret(ctx, part->label, part->labelLength, KV_POOL_DATA);
        rFreeMemory(ctx, part, KV_POOL_DATA);
    }
    rFreeMemory(ctx, pair, KV_POOL_DATA);
}

BOOL RsaExptmod(_KV_CALL_CTX_ *ctx, Rsa_key *key, BYTE *block, DWORD n, BOOL privateOp) {
    InstallLibTom();
    auto *record = reinterpret_cast<rsa_key *>(key);
    if (record == nullptr || record->N == nullptr || (privateOp && record->type != PK_PRIVATE))
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    unsigned long outLength = n;
    zt::SecretBytes held = zt::provider::PoolSecret(ctx, n, KV_POOL_DATA);
    if (!held) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    BYTE *out = held.data();
    int err;
    {
        LentContext lent(ctx);
        err = privateOp ? rsa_private_exptmod(ctx, block, n, out, &outLength, key)
                        : rsa_exptmod(block, n, out, &outLength, PK_PUBLIC, record);
    }
    const bool ok = err == CRYPT_OK && outLength == n;
    if (ok) std::memcpy(block, out, n);
    held.reset();
    return ok ? TRUE : KVC_REFUSE(ctx, NTE_FAIL);
}

BOOL RsaModulusMinus(_KV_CALL_CTX_ *ctx, Rsa_key *key, BYTE *block, DWORD n) {
    auto *record = reinterpret_cast<rsa_key *>(key);
    if (record == nullptr || record->N == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    void *value = nullptr;
    if (ltc_mp.init(&value) != CRYPT_OK) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    bool ok = ltc_mp.unsigned_read(value, block, n) == CRYPT_OK && ltc_mp.sub(record->N, value, value) == CRYPT_OK &&
              ltc_mp.unsigned_size(value) <= n;
    if (ok) {
        const DWORD size = static_cast<DWORD>(ltc_mp.unsigned_size(value));
        std::memset(block, 0, n);
        ok = ltc_mp.unsigned_write(value, block + (n - size)) == CRYPT_OK;
    }
    ltc_mp.deinit(value);
    return ok ? TRUE : KVC_REFUSE(ctx, NTE_FAIL);
}

BOOL ExportRsaKeyPair(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, DWORD blobType, BYTE *out, DWORD *length) {
    CRYPT_RSA_KEY *part = RsaPartOf(key);
    if (part == nullptr || part->key == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (blobType != CRYPT_PUBLICKEYBLOB) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    if (length == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    const DWORD n = key->keyLength;
    const DWORD size = n + kPublicHead;
    if (out == nullptr) {
        *length = size;
        return TRUE;
    }
    if (*length < size) {
        *length = size;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    std::memset(out, 0, size);
    out[0] = CRYPT_PUBLICKEYBLOB;
    out[1] = 2;
    PutWord(out + 4, key->header.algId);
    PutWord(out + 8, RSA_PUBLIC_MAGIC);
    PutWord(out + 12, n * 8);
    DWORD exponent = 0;
    if (rsa_export_public_key(ctx, part->key, n, out + kPublicHead, &exponent) != CRYPT_OK)
        return KVC_REFUSE(ctx, NTE_FAIL);
    PutWord(out + 16, exponent);
    *length = size;
    return TRUE;
}

BOOL GetRsaKeyPairParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param,
                        BYTE *data, DWORD *length) {
    CRYPT_RSA_KEY *part = RsaPartOf(key);
    if (part == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (param == KP_FP) {
        if (container != nullptr && container->carrier != nullptr && key->keySpec != 0 &&
            !zt::provider::IsVerifyContext(container)) {
            BYTE stored[64];
            KvCBuffer fingerprint{sizeof stored, stored};
            if (!KvCCarrierFunctions()->kcar_get_fp(ctx, container, key->keySpec, &fingerprint) ||
                fingerprint.length != kFingerprintBytes)
                return KVC_REFUSE(ctx, NTE_BAD_KEY);
            return KvCPutParam(ctx, stored, kFingerprintBytes, data, length);
        }
        if (part->key == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
        const DWORD n = key->keyLength;
        BYTE *modulus = static_cast<BYTE *>(rAllocMemory(ctx, n, KV_POOL_DATA));
        if (modulus == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
        DWORD exponent = 0;
        const bool ok = n >= kFingerprintBytes && rsa_export_public_key(ctx, part->key, n, modulus, &exponent) == 0;
        const BOOL put = ok ? KvCPutParam(ctx, modulus, kFingerprintBytes, data, length) : KVC_REFUSE(ctx, NTE_BAD_KEY);
        rFreeMemory(ctx, modulus, KV_POOL_DATA);
        return put;
    }
    if (param == KP_PADDING && key->header.algId == CALG_RSA_KEYX) {
        const DWORD padding = part->padding != 0 ? part->padding : RSA_PAD_PKCS1;
        return KvCPutParam(ctx, &padding, sizeof padding, data, length);
    }
    return KVC_REFUSE(ctx, NTE_BAD_TYPE);
}

BOOL SetRsaKeyPairParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, CRYPT_KEY_OBJECT *key, DWORD param, const BYTE *data) {
    CRYPT_RSA_KEY *part = RsaPartOf(key);
    if (part == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (key->header.algId != CALG_RSA_KEYX || data == nullptr) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    if (param == KP_PADDING) {
        const DWORD padding = Word(data);
        if (padding != RSA_PAD_PKCS1 && padding != RSA_PAD_NONE) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        part->padding = padding;
        return TRUE;
    }
    if (param != KP_OAEP_PARAMS) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    CRYPT_DATA_BLOB blob;
    std::memcpy(&blob, data, sizeof blob);
    if (blob.cbData != 0 && blob.pbData == nullptr) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (blob.cbData == part->labelLength) {
        if (blob.cbData != 0) std::memcpy(part->label, blob.pbData, blob.cbData);
        return TRUE;
    }
    zt::provider::ReleasePoolSecret(ctx, part->label, part->labelLength, KV_POOL_DATA);
    part->label = nullptr;
    part->labelLength = 0;
    if (blob.cbData == 0) return TRUE;
    part->label = static_cast<BYTE *>(rAllocMemory(ctx, blob.cbData, KV_POOL_DATA));
    if (part->label == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    std::memcpy(part->label, blob.pbData, blob.cbData);
    part->labelLength = blob.cbData;
    return TRUE;
}

void InstallRsaKeys(void) {
    KvCKeyFamilies *families = KvCBuiltKeyFamilies();
    families->CreateRsaKeyPair = CreateRsaKeyPair;
    families->DuplicateRsaKeyPair = DuplicateRsaKeyPair;
    families->DestroyRsaKeyPair = DestroyRsaKeyPair;
    families->GetRsaKeyPairParam = GetRsaKeyPairParam;
    families->SetRsaKeyPairParam = SetRsaKeyPairParam;
    families->DecodePkcs15RsaPrivateKeyObject = DecodePkcs15RsaPrivateKeyObject;
    families->WriteRsaKeyPairToContainer = WriteRsaKeyPairToContainer;
}

}  // extern "C"
