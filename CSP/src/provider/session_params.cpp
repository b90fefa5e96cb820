// Session-key parameters: for GOST keys the IV, padding, mode (with the IV the mode needs and the MGM object),
// segment size, key meshing, cipher parameter set, ACPKM section and MGM tag; for foreign keys the IV, salt,
// padding, mode, segment size, effective length and GCM tag.
// OpenSSL first: its names collide with the CryptoAPI header's.
#include <openssl/evp.h>

#include <capi/algorithms.h>
#include <gost/foreign.h>

#include <cstring>

#include <random/divers.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/compare.h"
#include "provider/container.h"
#include "provider/kvtrace.h"
#include "provider/pool_secret.h"
#include "provider/session_algid.h"
#include "provider/session_key.h"
#include "provider/uec.h"
#include "provider/frame.h"

namespace {

constexpr DWORD kCipherOidTwin = 102;
constexpr DWORD kDiversify = 0x800000E0;
constexpr DWORD kMaxIvBytes = 256;
// A UKM longer than the longest curve coordinate has no place in the agreement.
constexpr DWORD kMaxAgreementUkm = 64;
constexpr DWORD kMagmaMaxSection = 524288;
constexpr DWORD kKuznyechikMaxSection = 16777216;
constexpr DWORD kMaxSaltBytes = 24;
constexpr DWORD kMaxRc2Bits = 1024;
constexpr DWORD kMaxForeignPadding = 6;
constexpr DWORD kGcmTagBytes = 16;

DWORD Word(const BYTE *data) {
    DWORD value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

CRYPT_DATA_BLOB Blob(const BYTE *data) {
    CRYPT_DATA_BLOB blob;
    std::memcpy(&blob, data, sizeof blob);
    return blob;
}

// ---- GOST keys ----------------------------------------------------------------------------------------------

// The IV length KP_IV reads and writes.
DWORD IvSize(ALG_ID algId, const CRYPT_SESSION_KEY *part) {
    if (algId == CALG_KEXP15_MAGMA) return 4;
    if (zt::alg::IsGR3412(algId)) {
        const DWORD block = CContextBlockLength(algId);
        return part->mode == SESSION_MODE_CTR_ACPKM ? block / 2 : block;
    }
    return 8;
}

bool InProgress(const CRYPT_SESSION_KEY *part) { return (part->state & SESSION_STATE_IN_PROGRESS) != 0; }

bool IsMgmKey(ALG_ID algId, const CRYPT_SESSION_KEY *part) {
    return zt::alg::IsGR3412(algId) && part->mode == SESSION_MODE_MGM;
}

// Whether the key's MAC object holds the finished tag of an MGM operation in that direction.
bool TagReady(const CRYPT_SESSION_KEY *part, DWORD direction) {
    return !InProgress(part) && part->lastMgmOperation == direction && part->macHash != nullptr &&
           (part->macHash->flags & CRYPT_HASH_FINAL) != 0;
}

BOOL GetCipherOid(_KV_CALL_CTX_ *ctx, const CRYPT_SESSION_KEY *part, BYTE *data, DWORD *length) {
    if (part->params == nullptr || part->params->oid == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const std::string text = zt::provider::OidToText(part->params->oid);
    return KvCPutParam(ctx, text.c_str(), static_cast<DWORD>(text.size() + 1), data, length);
}

BOOL SetCipherOid(_KV_CALL_CTX_ *ctx, ALG_ID algId, CRYPT_SESSION_KEY *part, const BYTE *data) {
    if (zt::alg::IsGR3412(algId)) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    zt::provider::KvOidBuffer oid;
    if (!zt::provider::TextToOid(reinterpret_cast<const char *>(data), &oid)) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    CRYPT_PARAMS_ENTRY *entry = FindeOIDPointer(ctx, oid.AsOid());
    if (entry == nullptr || (entry->kind != CRYPT_PARAMS_KIND_CIPHER && entry->kind != CRYPT_PARAMS_KIND_CIPHER_2012))
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    if (part->params != nullptr && part->params->entry == entry) return TRUE;
    CRYPT_PARAMS *params = ConnectCryptParams(ctx, entry);
    if (params == nullptr) return KVC_REFUSE(ctx, NTE_FAIL);
    part->params = params;
    return TRUE;
}

BOOL SetGostMode(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_SESSION_KEY *part,
                 DWORD mode) {
    const ALG_ID algId = key->header.algId;
    if (!zt::alg::IsGR3412(algId)) {
        if (mode == SESSION_MODE_CTR_ACPKM || mode == SESSION_MODE_MGM) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        part->mode = mode;
        return TRUE;
    }
    const DWORD block = CContextBlockLength(algId);
    DWORD need;
    switch (mode) {
    case SESSION_MODE_CBC:
    case SESSION_MODE_CNT:
    case SESSION_MODE_CFB:
    case SESSION_MODE_MGM:
        need = block;
        break;
    case SESSION_MODE_CTR_ACPKM:
        need = block / 2;
        break;
    case SESSION_MODE_ECB:
        need = 0;
        break;
    default:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
    CContext *context = part->context;
    if (context->ivLength < need) {
        PRSGenerator *generator = SessionKeyGenerator(ctx, container);
        if (generator == nullptr || !generator->MakeRandom(ctx, generator, context->iv, need, 0))
            return KVC_REFUSE(ctx, NTE_FAIL);
        context->ivLength = need;
    } else if (mode == SESSION_MODE_CTR_ACPKM) {
        context->ivLength = need;
    }
    if (mode == SESSION_MODE_MGM) {
        CRYPT_HASH_OBJECT *mac = CreateHash(ctx, container, CALG_MGM_TAG, key, 0, nullptr);
        if (mac == nullptr) return KVC_REFUSE(ctx, NTE_FAIL);
        if (part->macHash != nullptr) DestroyHash(ctx, part->macHash);
        part->macHash = mac;
        part->lastMgmOperation = SESSION_MGM_NONE;
    }
    part->mode = mode;
    return TRUE;
}

BOOL SetIvEx(_KV_CALL_CTX_ *ctx, ALG_ID algId, CRYPT_SESSION_KEY *part, const BYTE *data) {
    if (InProgress(part)) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    const CRYPT_DATA_BLOB blob = Blob(data);
    if (blob.pbData == nullptr || blob.cbData == 0) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    bool fits;
    if (algId == CALG_KEXP15_MAGMA)
        fits = blob.cbData == 4;
    else if (algId == CALG_KEXP15_KUZNYECHIK)
        fits = blob.cbData == 8;
    else if (zt::alg::IsGR3412(algId))
        fits = blob.cbData <= kMaxIvBytes;
    else if (algId == CALG_AGREED_KEY)
        fits = blob.cbData <= kMaxAgreementUkm;  // the UKM of the agreement still to be computed
    else
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    if (!fits) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    std::memcpy(part->context->iv, blob.pbData, blob.cbData);
    part->context->ivLength = blob.cbData;
    return TRUE;
}

BOOL CheckTag(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, CRYPT_SESSION_KEY *part,
              const BYTE *data) {
    if (!IsMgmKey(algId, part)) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    if (!TagReady(part, SESSION_MGM_DECRYPTED)) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    const CRYPT_DATA_BLOB blob = Blob(data);
    const DWORD block = CContextBlockLength(algId);
    BYTE tag[16];
    DWORD length = sizeof tag;
    if (!GetHashParam_HP_HASHVAL(ctx, container, part->macHash, tag, &length)) return FALSE;
    const bool same = blob.cbData == block && length == block && blob.pbData != nullptr &&
                      CmpMemory(blob.pbData, tag, block) == CMP_MEMORY_EQUAL;
    zt::SecureWipe(tag, sizeof tag);
    return same ? TRUE : KVC_REFUSE(ctx, NTE_BAD_DATA);
}

// ---- Foreign keys --------------------------------------------------------------------------------------------

bool ForeignInProgress(const CRYPT_FOREIGN_KEY *part) { return (part->state & FOREIGN_KEY_IN_PROGRESS) != 0; }

DWORD ForeignIvLength(const CRYPT_FOREIGN_KEY *part) {
    if (part->cipher.evp == nullptr) return 0;
    const int length = EVP_CIPHER_CTX_get_iv_length(part->cipher.evp);
    return length > 0 ? static_cast<DWORD>(length) : 0;
}

bool IsGcm(const CRYPT_FOREIGN_KEY *part) {
    return part->mode == FOREIGN_MODE_GCM && part->algId >= CALG_AES_128 && part->algId <= CALG_AES_256;
}

BOOL SetForeignIv(_KV_CALL_CTX_ *ctx, CRYPT_FOREIGN_KEY *part, const BYTE *iv) {
    if (part->cipher.evp == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (EVP_CipherInit_ex(part->cipher.evp, nullptr, nullptr, nullptr, iv, 1) != 1) return KVC_REFUSE(ctx, NTE_FAIL);
    part->cipher.buffered = 0;
    std::memset(part->cipher.chain, 0, sizeof part->cipher.chain);
    std::memcpy(part->cipher.chain, iv, std::min<DWORD>(ForeignIvLength(part), sizeof part->cipher.chain));
    return TRUE;
}

BOOL SetForeignMode(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_FOREIGN_KEY *part, DWORD mode) {
    const EVP_CIPHER *type = Get_EVP_CIPHER(part->algId, mode, 0);
    // The stream cipher has no modes.
    if (type == nullptr || part->algId == CALG_GENERIC_SECRET || part->algId == CALG_RC4)
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    BYTE iv[EVP_MAX_IV_LENGTH] = {};
    const DWORD ivLength = ForeignIvLength(part);
    if (ivLength != 0) EVP_CIPHER_CTX_get_original_iv(part->cipher.evp, iv, ivLength);
    if (EVP_CipherInit_ex(part->cipher.evp, type, nullptr, nullptr, iv, 1) != 1) return KVC_REFUSE(ctx, NTE_FAIL);
    EVP_CIPHER_CTX_set_padding(part->cipher.evp, 0);
    const DWORD previous = part->mode;
    part->mode = mode;
    if (!ResetForeignKey(ctx, container, part->algId, part)) {
        part->mode = previous;
        return FALSE;
    }
    return TRUE;
}

BOOL SetSalt(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_FOREIGN_KEY *part, const BYTE *data) {
    if (part->algId != CALG_RC2 && part->algId != CALG_RC4) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    const CRYPT_DATA_BLOB blob = Blob(data);
    if (blob.cbData > kMaxSaltBytes || (blob.cbData != 0 && blob.pbData == nullptr))
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    BYTE *salt = nullptr;
    if (blob.cbData != 0) {
        salt = static_cast<BYTE *>(rAllocMemory(ctx, blob.cbData, KV_POOL_DATA));
        if (salt == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
        std::memcpy(salt, blob.pbData, blob.cbData);
    }
    zt::provider::ReleasePoolSecret(ctx, part->extra, part->extraLength, KV_POOL_DATA);
    part->extra = salt;
    part->extraLength = blob.cbData;
    return ResetForeignKey(ctx, container, part->algId, part);
}

}  // namespace

extern "C" {

BOOL GetSessionKeyParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param,
                        BYTE *data, DWORD *length) {
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    if (part == nullptr || part->context == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const ALG_ID algId = key->header.algId;
    CContext *context = part->context;
    DWORD word = 0;
    switch (param) {
    case KP_IV: {
        const DWORD size = IvSize(algId, part);
        if (context->ivLength != size) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        return KvCPutParam(ctx, context->iv, size, data, length);
    }
    case KP_PADDING:
        word = part->padding;
        break;
    case KP_MODE:
        word = part->mode;
        break;
    case KP_MODE_BITS:
        word = context->segmentLength * 8;
        break;
    case KP_KEY_MESHING:
        word = part->keyMeshing;
        break;
    case kCipherOidTwin:
    case KP_CIPHEROID:
        return GetCipherOid(ctx, part, data, length);
    case KP_IV_EX:
        return KvCPutParam(ctx, context->iv, context->ivLength, data, length);
    case KP_ACPKM_SECTION:
        word = static_cast<DWORD>(context->sectionBlocks);
        break;
    case KP_AUTH_TAG: {
        if (!IsMgmKey(algId, part)) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        if (!TagReady(part, SESSION_MGM_ENCRYPTED)) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        BYTE tag[16];
        DWORD tagLength = sizeof tag;
        if (!GetHashParam_HP_HASHVAL(ctx, container, part->macHash, tag, &tagLength)) return FALSE;
        const DWORD block = CContextBlockLength(algId);
        const BOOL ok = tagLength >= block ? KvCPutParam(ctx, tag, block, data, length) : KVC_REFUSE(ctx, NTE_FAIL);
        zt::SecureWipe(tag, sizeof tag);
        return ok;
    }
    case KP_UEC_DERIVE_COUNTER:
        return GetUecDeriveCounter(ctx, container, key, data, length);
    case KP_KEY_LOAD_COUNTERS:
    case KP_KEY_CHECK_VALUE:
    case KP_ORIGINAL_KEY_BYTES:
        return GetSessionKeyLoadParam(ctx, key, part, param, data, length);
    default:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
    return KvCPutParam(ctx, &word, sizeof word, data, length);
}

BOOL SetSessionKeyParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param,
                        const BYTE *data) {
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    if (part == nullptr || part->context == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (param == KP_DHOID) {
        KVC_TRACE_ERROR(ctx, "KP_DHOID");
        return KVC_REFUSE(ctx, NTE_PERM);
    }
    if (data == nullptr) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    const ALG_ID algId = key->header.algId;
    CContext *context = part->context;
    switch (param) {
    case KP_IV: {
        if (InProgress(part)) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        const DWORD size = IvSize(algId, part);
        std::memcpy(context->iv, data, size);
        context->ivLength = size;
        return TRUE;
    }
    case KP_PADDING:
        part->padding = Word(data);
        return TRUE;
    case KP_MODE:
        if (InProgress(part)) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        return SetGostMode(ctx, container, key, part, Word(data));
    case KP_MODE_BITS: {
        const DWORD bits = Word(data);
        if (algId == CALG_G28147 && bits != 64) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        if (InProgress(part)) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        if (bits == 0 || bits % 8 != 0 || bits > 8 * CContextBlockLength(algId)) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        context->segmentLength = bits / 8;
        return TRUE;
    }
    case KP_KEY_MESHING:
        if (InProgress(part)) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        part->keyMeshing = Word(data);
        return TRUE;
    case kCipherOidTwin:
    case KP_CIPHEROID:
        return SetCipherOid(ctx, algId, part, data);
    case KP_IV_EX:
        return SetIvEx(ctx, algId, part, data);
    case KP_ACPKM_SECTION: {
        if (!zt::alg::IsGR3412(algId)) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        if (InProgress(part)) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        const DWORD blocks = Word(data);
        const DWORD most = algId == CALG_GR3412_2015_M ? kMagmaMaxSection : kKuznyechikMaxSection;
        if (blocks == 0 || blocks > most) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        context->sectionBlocks = static_cast<int32_t>(blocks);
        return TRUE;
    }
    case KP_AUTH_TAG:
        return CheckTag(ctx, container, algId, part, data);
    case KP_ALGID:
        return SetSessionKeyAlgId(ctx, container, key, part, Word(data));
    case KP_UEC_DERIVE_COUNTER:
        return SetUecDeriveCounter(ctx, container, key, data);
    case KP_KEY_LOAD_COUNTERS:
        return SetSessionKeyLoadCounters(ctx, key, part, data);
    case KP_STORE:
        return StoreSessionKey(ctx, container, key, data);
    case kDiversify:
        if (zt::alg::IsGR3412(algId)) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        return SetDiversKey(ctx, container, key, context, data, nullptr, TRUE, FALSE);
    default:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
}

BOOL GetSessionKeyParamForeign(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, DWORD param, BYTE *data, DWORD *length) {
    CRYPT_FOREIGN_KEY *part = ForeignSessionPart(key);
    if (part == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    DWORD word = 0;
    switch (param) {
    case KP_IV: {
        BYTE iv[EVP_MAX_IV_LENGTH] = {};
        const DWORD ivLength = ForeignIvLength(part);
        if (ivLength != 0 && EVP_CIPHER_CTX_get_original_iv(part->cipher.evp, iv, ivLength) != 1)
            return KVC_REFUSE(ctx, NTE_FAIL);
        return KvCPutParam(ctx, iv, ivLength, data, length);
    }
    case KP_SALT:
        return KvCPutParam(ctx, part->extra, part->extraLength, data, length);
    case KP_PADDING:
        word = part->padding;
        break;
    case KP_MODE:
        word = part->mode;
        break;
    case KP_MODE_BITS:
        word = EVP_CIPHER_CTX_numbits(&part->cipher);
        break;
    case KP_EFFECTIVE_KEYLEN:
        if (part->algId != CALG_DES && part->algId != CALG_RC2 && part->algId != CALG_3DES &&
            part->algId != CALG_3DES_112)
            return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        word = part->effectiveLength;
        break;
    case KP_AUTH_TAG: {
        if (!IsGcm(part)) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        if (ForeignInProgress(part)) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        // Only a finished encryption has a tag to give.
        const ForeignGcm *gcm = part->gcm;
        if (data != nullptr && *length >= kGcmTagBytes &&
            (gcm == nullptr || !gcm->finished || EVP_CIPHER_CTX_is_encrypting(part->cipher.evp) != 1))
            return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        return KvCPutParam(ctx, gcm != nullptr ? gcm->tag : nullptr, kGcmTagBytes, data, length);
    }
    default:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
    return KvCPutParam(ctx, &word, sizeof word, data, length);
}

BOOL SetSessionKeyParamForeign(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param,
                               const BYTE *data) {
    CRYPT_FOREIGN_KEY *part = ForeignSessionPart(key);
    if (part == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (ForeignInProgress(part)) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    if (data == nullptr) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    switch (param) {
    case KP_IV:
        return SetForeignIv(ctx, part, data);
    case KP_PADDING: {
        const DWORD padding = Word(data);
        if (part->algId == CALG_RC4) return TRUE;
        if (padding < 1 || padding > kMaxForeignPadding) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        part->padding = padding;
        return TRUE;
    }
    case KP_MODE:
        return SetForeignMode(ctx, container, part, Word(data));
    case KP_MODE_BITS: {
        const DWORD bits = Word(data);
        if (part->algId != CALG_RC4) {
            const int block = part->cipher.evp != nullptr ? EVP_CIPHER_CTX_get_block_size(part->cipher.evp) : 0;
            if (bits == 0 || bits % 8 != 0 || bits > 8 * static_cast<DWORD>(block))
                return KVC_REFUSE(ctx, NTE_BAD_DATA);
        }
        EVP_CIPHER_CTX_set_numbits(&part->cipher, bits);
        return TRUE;
    }
    case KP_SALT_EX:
        return SetSalt(ctx, container, part, data);
    case KP_EFFECTIVE_KEYLEN: {
        if (part->algId != CALG_RC2) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        const DWORD bits = Word(data);
        if (bits < 1 || bits > kMaxRc2Bits) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        const DWORD previous = part->effectiveLength;
        part->effectiveLength = bits;
        if (ResetForeignKey(ctx, container, part->algId, part)) return TRUE;
        part->effectiveLength = previous;
        return FALSE;
    }
    case KP_IV_EX: {
        const CRYPT_DATA_BLOB blob = Blob(data);
        if (blob.pbData == nullptr || blob.cbData != ForeignIvLength(part)) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        return SetForeignIv(ctx, part, blob.pbData);
    }
    case KP_AUTH_TAG: {
        if (!IsGcm(part)) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        const CRYPT_DATA_BLOB blob = Blob(data);
        if (blob.pbData == nullptr || blob.cbData != kGcmTagBytes) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        return ForeignGcmTagMatches(part->gcm, blob.pbData) ? TRUE : KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    case KP_STORE:
        return StoreSessionKey(ctx, container, key, data);
    default:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
}

}  // extern "C"
