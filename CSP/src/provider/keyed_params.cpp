// The parameters of the keyed and output-only hash objects: shorter MAC values, the CALG_HMAC set-up, the
// start register and the carried state of the GOST 28147-89 MAC, HMAC keys given as bytes, the PBKDF2 inputs,
// the feedback-KDF seed and the padding of the block-cipher MACs.
// OpenSSL first: its names collide with the CryptoAPI header's.
#include <openssl/evp.h>

#include <cstring>

#include <zlib.h>

#include <gost/keymaterial.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/hash_state.h"
#include "provider/compare.h"
#include "provider/key_objects.h"
#include "provider/tls_master.h"

using namespace zt::provider;

namespace {

constexpr DWORD kHpStartValue = 8;
constexpr DWORD kHpMacPadding = 35;

constexpr DWORD kMacStateBytes = 84;
constexpr BYTE kOpaqueKeyBlob = 9;
constexpr BYTE kBlobVersion = 0x20;
constexpr DWORD kGostBlobMagic = 0x374A51FD;
constexpr DWORD kMinIterations = 1000;
constexpr DWORD kMaxForeignPassword = 512;

DWORD WordAt(const BYTE *data) {
    DWORD value = 0;
    std::memcpy(&value, data, sizeof value);
    return value;
}

void PutWord(BYTE *data, DWORD value) { std::memcpy(data, &value, sizeof value); }

bool Fresh(_KV_CALL_CTX_ *ctx, const CRYPT_HASH_OBJECT *hash) {
    return (hash->flags & CRYPT_HASH_FED) == 0 || KVC_REFUSE(ctx, NTE_BAD_HASH);
}

// The block length of a MAC's key, the bound of a shorter value.
DWORD MacBlock(const CRYPT_HASH_OBJECT *hash) {
    if (HashAreaOf(hash->algId) == HashArea::CipherMac) {
        const auto *mac = static_cast<const CipherMac *>(hash->state);
        return mac->key != nullptr ? static_cast<DWORD>(EVP_CIPHER_CTX_get_block_size(mac->key->cipher.evp)) : 0;
    }
    const auto *mac = static_cast<const GostMac *>(hash->state);
    return mac->key != nullptr ? CContextBlockLength(mac->key->header.algId) : 0;
}

bool SetHashSize(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const BYTE *data) {
    DWORD bound;
    switch (hash->algId) {
    case CALG_G28147_IMIT:
        bound = 4;
        break;
    case CALG_MAC:
    case CALG_GR3413_2015_M_IMIT:
    case CALG_GR3413_2015_K_IMIT:
    case CALG_CMAC:
        bound = MacBlock(hash);
        break;
    default:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
    if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    const DWORD size = WordAt(data);
    if (size == 0 || size > bound) return KVC_REFUSE(ctx, NTE_FAIL);
    hash->valueLength = size;
    return true;
}

bool SetHmacInfo(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const BYTE *data) {
    if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    if (hash->algId != CALG_HMAC) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    if ((hash->flags & (CRYPT_HASH_FED | CRYPT_HASH_FINAL)) != 0) return KVC_REFUSE(ctx, NTE_BAD_HASH_STATE);
    return SetUpForeignHmac(ctx, hash, reinterpret_cast<const HMAC_INFO *>(data));
}

// The GOST 28147-89 MAC's key parts, with both its current and its initial key.
bool MacStateParts(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, GostKeyParts *parts) {
    if (hash->algId != CALG_G28147_IMIT) return KVC_REFUSE(ctx, NTE_BAD_HASH);
    const auto *mac = static_cast<const GostMac *>(hash->state);
    *parts = GostKeyParts{};
    if (mac->key == nullptr || !GostKeyPartsOf(mac->key, parts)) return KVC_REFUSE(ctx, NTE_BAD_HASH);
    const CContext *context = parts->context;
    const KeyMaterial *now = context->key, *initial = context->savedKey;
    const bool whole = now != nullptr && initial != nullptr && now->keyShare != nullptr && now->maskShare != nullptr &&
                       initial->keyShare != nullptr && initial->maskShare != nullptr && now->keyShare->length >= 32 &&
                       initial->keyShare->length >= 32 && now->maskType == KEY_MASK_ADD32 &&
                       initial->maskType == KEY_MASK_ADD32;
    return whole || KVC_REFUSE(ctx, NTE_BAD_HASH);
}

DWORD Word(const DataBlob *blob, DWORD i) { return WordAt(blob->data + 4 * i); }

DWORD Crc(const BYTE *record) { return static_cast<DWORD>(crc32(0, record + 16, 64)); }

BOOL ReadMacState(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, BYTE *buffer, DWORD *length) {
    GostKeyParts parts;
    if (!MacStateParts(ctx, hash, &parts)) return FALSE;
    const DWORD given = *length;
    *length = kMacStateBytes;
    if (buffer == nullptr) return TRUE;
    if (given < kMacStateBytes) return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    const auto *mac = static_cast<const GostMac *>(hash->state);
    const CContext *context = parts.context;
    BYTE record[kMacStateBytes] = {};
    record[0] = kOpaqueKeyBlob;
    record[1] = kBlobVersion;
    PutWord(record + 4, CALG_G28147_IMIT);
    PutWord(record + 8, kGostBlobMagic);
    std::memcpy(record + 16, mac->value, 8);
    // The key moved on by meshing travels as its difference to the key the caller holds, formed share by
    // share so that no key value is ever joined.
    const KeyMaterial *now = context->key, *initial = context->savedKey;
    for (DWORD i = 0; i < 8; ++i) {
        const DWORD difference = (Word(now->keyShare, i) - Word(now->maskShare, i)) -
                                 (Word(initial->keyShare, i) - Word(initial->maskShare, i));
        PutWord(record + 24 + 4 * i, difference);
    }
    std::memcpy(record + 56, context->gamma, 8);
    PutWord(record + 64, static_cast<DWORD>(context->processed));
    PutWord(record + 68, static_cast<DWORD>(context->finishedBytes));
    PutWord(record + 72, static_cast<DWORD>(context->loadBytes));
    PutWord(record + 76, hash->flags & (CRYPT_HASH_FED | CRYPT_HASH_FINAL));
    PutWord(record + 80, Crc(record));
    std::memcpy(buffer, record, kMacStateBytes);
    zt::SecureWipe(record, sizeof record);
    return TRUE;
}

bool WriteMacState(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const BYTE *record) {
    GostKeyParts parts;
    if (!MacStateParts(ctx, hash, &parts)) return false;
    if (record == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    if (record[0] != kOpaqueKeyBlob || WordAt(record + 4) != CALG_G28147_IMIT || WordAt(record + 8) != kGostBlobMagic)
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    BYTE crc[4];
    PutWord(crc, Crc(record));
    if (CmpMemory(crc, record + 80, sizeof crc) != CMP_MEMORY_EQUAL) return KVC_REFUSE(ctx, NTE_BAD_HASH);
    CContext *context = parts.context;
    KeyMaterial *now = context->key;
    const KeyMaterial *initial = context->savedKey;
    // The current key is the initial one plus the difference, its shares kept apart.
    for (DWORD i = 0; i < 8; ++i) {
        const DWORD share = WordAt(record + 24 + 4 * i) + Word(initial->keyShare, i) - Word(initial->maskShare, i) +
                            Word(now->maskShare, i);
        PutWord(now->keyShare->data + 4 * i, share);
    }
    CheckKeyMaterial(now);
    auto *mac = static_cast<GostMac *>(hash->state);
    std::memcpy(mac->value, record + 16, 8);
    std::memcpy(context->gamma, record + 56, 8);
    context->processed = WordAt(record + 64);
    context->finishedBytes = WordAt(record + 68);
    context->loadBytes = WordAt(record + 72);
    // Only the progress of the computation is taken; what kind of object this is stays its own.
    const DWORD progress = CRYPT_HASH_FED | CRYPT_HASH_FINAL;
    hash->flags = (hash->flags & ~progress) | (WordAt(record + 76) & progress);
    return true;
}

bool SetMacStart(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const BYTE *data) {
    if (!Fresh(ctx, hash)) return false;
    if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    GostKeyParts parts{};
    const auto *mac = static_cast<const GostMac *>(hash->state);
    if (mac->key == nullptr || !GostKeyPartsOf(mac->key, &parts)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    std::memcpy(parts.context->gamma, data, 8);
    return true;
}

// A checksummed copy of a blob's bytes in place of the one before.
bool ReplaceBlob(_KV_CALL_CTX_ *ctx, DataBlob **slot, const BYTE *data, DWORD length) {
    DataBlob *blob = CreateDataBlob(ctx, data, length, KV_POOL_DATA, 1, DATA_BLOB_CHECKSUM);
    if (blob == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    DestroyDataBlob(ctx, *slot);
    *slot = blob;
    return true;
}

const CRYPT_DATA_BLOB *BlobAt(const BYTE *data) { return reinterpret_cast<const CRYPT_DATA_BLOB *>(data); }

bool SetPbkdf2Param(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, DWORD param, const BYTE *data) {
    if (HashAreaOf(hash->algId) != HashArea::Pbkdf2) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    auto *state = static_cast<Pbkdf2State *>(hash->state);
    switch (param) {
    case HP_SALT_VALUE: {
        const CRYPT_DATA_BLOB *blob = BlobAt(data);
        if (blob->cbData < 8 || blob->cbData > 32 || blob->pbData == nullptr) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        return ReplaceBlob(ctx, &state->salt, blob->pbData, blob->cbData);
    }
    case HP_PASSWORD_VALUE: {
        const CRYPT_DATA_BLOB *blob = BlobAt(data);
        if (blob->cbData < 1 || blob->pbData == nullptr ||
            (hash->algId == CALG_PBKDF2 && blob->cbData > kMaxForeignPassword))
            return KVC_REFUSE(ctx, NTE_BAD_DATA);
        return ReplaceBlob(ctx, &state->password, blob->pbData, blob->cbData);
    }
    case HP_ITERATIONS: {
        const DWORD count = WordAt(data);
        if (count < kMinIterations) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        state->iterations = count;
        return true;
    }
    default: {
        const DWORD digest = WordAt(data);
        const bool known = digest == CALG_SHA1 || digest == CALG_SHA_256 || digest == CALG_SHA_384 ||
                           digest == CALG_SHA_512 || digest == CALG_SHA_224;
        if (hash->algId != CALG_PBKDF2 || !known) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        state->prf = digest;
        return true;
    }
    }
}

bool SetKdfSeed(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const BYTE *data) {
    if (HashAreaOf(hash->algId) != HashArea::FeedbackKdf) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    const CRYPT_DATA_BLOB *blob = BlobAt(data);
    if (blob->cbData == 0 || blob->pbData == nullptr) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    return ReplaceBlob(ctx, &static_cast<FeedbackKdf *>(hash->state)->seed, blob->pbData, blob->cbData);
}

bool SetMacPadding(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const BYTE *data) {
    if (hash->algId != CALG_MAC && hash->algId != CALG_RETAIL_MAC) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    if (!Fresh(ctx, hash)) return false;
    if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    const DWORD padding = WordAt(data);
    const bool allowed = hash->algId == CALG_MAC ? padding == FOREIGN_PAD_PKCS5 || padding == FOREIGN_PAD_ZERO
                                                 : padding == FOREIGN_PAD_ZERO || padding == FOREIGN_PAD_ISO9797_2;
    if (!allowed) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    static_cast<CipherMac *>(hash->state)->key->padding = padding;
    return true;
}

}  // namespace

namespace zt::provider {

BOOL SetKeyedParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, DWORD param,
                   const BYTE *data) {
    bool ok;
    switch (param) {
    case HP_HASHSIZE:
        ok = SetHashSize(ctx, hash, data);
        break;
    case HP_HMAC_INFO:
        ok = SetHmacInfo(ctx, hash, data);
        break;
    case kHpStartValue:
        ok = hash->algId == CALG_G28147_IMIT ? SetMacStart(ctx, hash, data) : KVC_REFUSE(ctx, NTE_BAD_TYPE);
        break;
    case HP_MAC_STATE:
        ok = WriteMacState(ctx, hash, data);
        break;
    case HP_HMAC_KEY_VALUE:
        if (hash->algId != CALG_GR3411_HMAC_KEY_VALUE && hash->algId != CALG_GR3411_2012_256_HMAC_KEY_VALUE &&
            hash->algId != CALG_GR3411_2012_512_HMAC_KEY_VALUE)
            return KVC_REFUSE(ctx, NTE_BAD_ALGID);
        ok = SetHmacKeyValue(ctx, container, hash, BlobAt(data));
        break;
    case HP_SALT_VALUE:
    case HP_PASSWORD_VALUE:
    case HP_ITERATIONS:
    case HP_PBKDF_DIGEST:
        ok = SetPbkdf2Param(ctx, hash, param, data);
        break;
    case HP_KDF_SEED:
        ok = SetKdfSeed(ctx, hash, data);
        break;
    case HP_TLS1PRF_LABEL:
    case HP_TLS1PRF_SEED:
        ok = SetTlsPrfParam(ctx, hash, param, data) != FALSE;
        break;
    case kHpMacPadding:
        ok = SetMacPadding(ctx, hash, data);
        break;
    default:
        ok = KVC_REFUSE(ctx, NTE_BAD_TYPE);
        break;
    }
    return ok ? TRUE : FALSE;
}

BOOL GetKeyedParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, CRYPT_HASH_OBJECT *hash, DWORD param, BYTE *buffer,
                   DWORD *length) {
    if (param == HP_MAC_STATE) return ReadMacState(ctx, hash, buffer, length);
    return KVC_REFUSE(ctx, NTE_BAD_TYPE);
}

}  // namespace zt::provider
