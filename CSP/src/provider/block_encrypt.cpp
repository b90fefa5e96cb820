// Block encryption and decryption with GOST session keys: the operation code of the key's mode, the load
// limits of its key, the IV loaded at the first piece of a message, padding, the optional hash of the
// plaintext and the MGM tag, and the end of a message after its final piece or a failure.
// OpenSSL's names come before the CryptoAPI's, whose X509_NAME would otherwise replace OpenSSL's type.
// OpenSSL first: its names collide with the CryptoAPI header's.
#include <openssl/evp.h>

#include <gost/foreign.h>

#include "provider/block_encrypt.h"
#include "provider/rsa_keys.h"

#include <cstring>

#include <capi/algorithms.h>
#include <gost/meshing.h>
#include <gost/modes.h>
#include <random/prsg.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/block_gost.h"
#include "provider/hash_state.h"
#include "provider/container_record.h"
#include "provider/hmac.h"
#include "provider/kvtrace.h"

using zt::provider::Modes;

namespace {

constexpr uint64_t kGost28147Limit = 0x400400;
constexpr uint64_t kGost28147MeshedLimit = 0x400000;
constexpr uint64_t kMagmaBlockLimit = 0x80000;
constexpr uint64_t kKuznyechikBlockLimit = 0x1000000;
constexpr uint64_t kGost28147DecryptLimit = 0x2000000000;

bool IsGR3412Context(const CContext *c) { return c->algId == CALG_GR3412_2015_M || c->algId == CALG_GR3412_2015_K; }

// The operation code of a key's mode and direction; 0 when the mode has none.
DWORD OperationOf(ALG_ID algId, DWORD mode, bool encrypt) {
    switch (mode) {
    case SESSION_MODE_CBC:
        return encrypt ? GOST_MODE_CBC_ENCRYPT : GOST_MODE_CBC_DECRYPT;
    case SESSION_MODE_ECB:
        return encrypt ? GOST_MODE_ECB_ENCRYPT : GOST_MODE_ECB_DECRYPT;
    case SESSION_MODE_CNT:
        // The diversified ids have no gamma of their own; passing their data through unencrypted would
        // report success for data left in clear.
        if (algId == CALG_G28147) return GOST_MODE_CNT_SESSION;
        if (algId == CALG_GR3412_2015_M || algId == CALG_GR3412_2015_K) return GOST_MODE_OFB;
        return 0;
    case SESSION_MODE_CFB:
        return encrypt ? GOST_MODE_CFB_ENCRYPT : GOST_MODE_CFB_DECRYPT;
    case SESSION_MODE_CBC_MESHED_IV:
        return encrypt ? GOST_MODE_CBC_ENCRYPT_MESHED_IV : GOST_MODE_CBC_DECRYPT_MESHED_IV;
    case SESSION_MODE_CTR_ACPKM:
        return GOST_MODE_CTR;
    case SESSION_MODE_MGM:
        return KVC_OP_MGM;
    default:
        return 0;
    }
}

bool IsPaddedMode(DWORD mode) {
    return mode == SESSION_MODE_CBC || mode == SESSION_MODE_ECB || mode == SESSION_MODE_CBC_MESHED_IV;
}

// The IV lengths a Magma or Kuznyechik mode can run with, b the block length.
bool IvLengthSuits(DWORD mode, DWORD ivLength, DWORD b) {
    switch (mode) {
    case SESSION_MODE_CBC:
    case SESSION_MODE_CNT:
        return ivLength != 0 && ivLength % b == 0;
    case SESSION_MODE_ECB:
        return true;
    case SESSION_MODE_CFB:
        return ivLength >= b;
    case SESSION_MODE_CTR_ACPKM:
        return ivLength >= b / 2;
    case SESSION_MODE_MGM:
        return ivLength == b;
    default:
        return false;
    }
}

// Moves the bytes counted so far in a message to the totals, as a finished message does.
void CloseCounts(CContext *c) {
    c->finishedBytes += c->processed;
    c->loadBlocks += (static_cast<uint64_t>(c->processed) + c->segmentLength - 1) / c->segmentLength;
    c->processed = 0;
}

// The MGM tag of the finished message into the MAC object's value, where the key's tag parameter reads it.
bool FinishMgmTag(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_SESSION_KEY *part, DWORD direction) {
    BYTE tag[16];
    DWORD length = sizeof tag;
    const bool ok = GetHashParam_HP_HASHVAL(ctx, container, part->macHash, tag, &length) != FALSE;
    zt::SecureWipe(tag, sizeof tag);
    part->lastMgmOperation =
        ok ? (direction == KVC_DIRECTION_ENCRYPT ? SESSION_MGM_ENCRYPTED : SESSION_MGM_DECRYPTED) : SESSION_MGM_NONE;
    return ok;
}

}  // namespace

namespace zt::provider {

bool StartHashAgain(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash) {
    const DWORD restart = 0;
    return SetHashParam(ctx, container, hash, HP_RESTART, reinterpret_cast<const BYTE *>(&restart)) != FALSE;
}

bool RunMode(_KV_CALL_CTX_ *ctx, CRYPT_SESSION_KEY *part, BYTE *data, DWORD length, DWORD operation) {
    const void *tables = part->params->tables;
    if (part->keyMeshing == 1) return CContextG28147Common1K(ctx, data, length, part->context, tables, operation) != 0;
    return CContextG28147Common_NoDivers(ctx, data, length, part->context, tables, operation) != 0;
}

// The cipher context of the key's MGM tag object, when it has one set up.
CContext *MgmMacContext(const CRYPT_SESSION_KEY *part) {
    CRYPT_HASH_OBJECT *mac = part->macHash;
    if (mac == nullptr || mac->algId != CALG_MGM_TAG || mac->state == nullptr) return nullptr;
    const auto *state = static_cast<const zt::provider::GostMac *>(mac->state);
    CRYPT_SESSION_KEY *macPart = state->key != nullptr ? GostSessionPart(state->key) : nullptr;
    return macPart != nullptr ? macPart->context : nullptr;
}

// Ends the key's message: the context is reset (with a generator the next message draws a fresh IV) and the
// operation state cleared.
void EndMessage(_KV_CALL_CTX_ *ctx, CRYPT_SESSION_KEY *part, PRSGenerator *generator) {
    const GOST_KEY_CIPHER_STATE state = SessionCipherState(part);
    const DWORD saved = ctx->lastError;
    CContextResetContext(ctx, generator, &state);
    rSetLastError(ctx, saved);
    part->state &= ~SESSION_STATE_IN_PROGRESS;
    part->activeOperation = 0;
}

// What every GOST call checks of its key before anything else; the operation code of its mode.
bool GostOperation(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash, bool encrypt,
                   CRYPT_SESSION_KEY **partOut, DWORD *operationOut) {
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    if (part == nullptr || part->params == nullptr || part->context == nullptr || (key->flags & kKeyNoValue) != 0)
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const DWORD operation = OperationOf(key->header.algId, part->mode, encrypt);
    if (operation == 0) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    if (operation == KVC_OP_MGM) {
        if (MgmMacContext(part) == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
        if (hash != nullptr) return KVC_REFUSE(ctx, NTE_BAD_HASH);
    }
    *partOut = part;
    *operationOut = operation;
    return true;
}

// The first piece of a message: the key's value and use, the IV's length, the context's integrity and the
// MAC objects started.
bool CheckMessageStart(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_SESSION_KEY *part,
                       CRYPT_HASH_OBJECT *hash, DWORD operation, DWORD direction, const char *function) {
    const bool encrypt = direction == KVC_DIRECTION_ENCRYPT;
    if (!CompleteUserKey(ctx, container, key)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if ((key->flags & (encrypt ? CRYPT_KEY_PERM_ENCRYPT : CRYPT_KEY_PERM_DECRYPT)) == 0) {
        KVC_TRACE_ERROR_TO(KvCTraceContext(ctx), "%s", __FILE__, __LINE__, function,
                           encrypt ? "PermitEncrypt" : "PermitDecrypt");
        return KVC_REFUSE(ctx, NTE_PERM);
    }
    CContext *c = part->context;
    if (IsGR3412Context(c) && !IvLengthSuits(part->mode, c->ivLength, CContextBlockLength(c->algId)))
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    if (!CContextVerifyContext(c, part->params->tables)) return KVC_REFUSE(ctx, NTE_FAIL);
    if (operation == KVC_OP_MGM) {
        if (!StartHashAgain(ctx, container, part->macHash) || !HashData(ctx, part->macHash, nullptr, 0)) return false;
    } else if (hash != nullptr && !HashData(ctx, hash, nullptr, 0)) {
        return false;
    }
    return true;
}

// The first piece of a message with the IV loaded (for MGM the associated data is left open for the caller).
bool BeginMessage(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_SESSION_KEY *part,
                  CRYPT_HASH_OBJECT *hash, DWORD operation, DWORD direction, const char *function) {
    return CheckMessageStart(ctx, container, key, part, hash, operation, direction, function) &&
           PrepareIVEnc(ctx, part, operation, direction) != FALSE;
}

bool RefuseOtherOperation(_KV_CALL_CTX_ *ctx, const CRYPT_SESSION_KEY *part, DWORD operation, const char *function) {
    if (part->activeOperation == 0 || part->activeOperation == operation) return true;
    KVC_TRACE_ERROR_TO(KvCTraceContext(ctx), "%s", __FILE__, __LINE__, function, "dwTunnelMode");
    return KVC_REFUSE(ctx, NTE_PERM);
}

}  // namespace zt::provider

namespace {

using namespace zt::provider;

bool EncryptGost(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                 bool final, BYTE *data, DWORD *length, DWORD bufferSize) {
    CRYPT_SESSION_KEY *part = nullptr;
    DWORD operation = 0;
    if (!GostOperation(ctx, key, hash, true, &part, &operation)) return false;
    const bool inProgress = (part->state & SESSION_STATE_IN_PROGRESS) != 0;
    const DWORD plainLength = *length;
    bool ok = true;
    if (operation != KVC_OP_MGM)
        ok = CheckKeyLoadConstraints(ctx, part->context, part->keyMeshing, plainLength, final, 0) != FALSE;
    if (ok && IsPaddedMode(part->mode))
        ok = PaddDataBeforeEncryption(ctx, container, part->padding, key->firstLength, final, data, length,
                                      bufferSize) != FALSE;
    // A query only measures: it neither starts nor ends a message.
    if (data == nullptr) return ok;
    if (ok) ok = RefuseOtherOperation(ctx, part, operation, "EncryptBlockData");
    if (ok && part->activeOperation == 0) {
        ok = BeginMessage(ctx, container, key, part, hash, operation, KVC_DIRECTION_ENCRYPT, "EncryptBlockData");
        // Without a packet there is no associated data.
        if (ok && operation == KVC_OP_MGM && !MGM_FinalizeAuthData(ctx, part->macHash))
            ok = KVC_REFUSE(ctx, NTE_BAD_HASH_STATE);
    }
    if (ok && hash != nullptr) ok = HashData(ctx, hash, data, plainLength) != FALSE;
    if (ok) ok = RunMode(ctx, part, data, *length, operation);
    if (ok && operation == KVC_OP_MGM) ok = HashData(ctx, part->macHash, data, *length) != FALSE;
    if (ok && final && operation == KVC_OP_MGM) ok = FinishMgmTag(ctx, container, part, KVC_DIRECTION_ENCRYPT);
    if (ok && final) {
        EndMessage(ctx, part, SessionKeyGenerator(ctx, container));
        ++part->context->messageCount;
    } else if (!ok && (inProgress || (part->state & SESSION_STATE_IN_PROGRESS) != 0)) {
        // A message that failed part way cannot be continued: its stream position is unknown to the caller.
        EndMessage(ctx, part, SessionKeyGenerator(ctx, container));
    }
    part->activeOperation = ok && !final ? operation : 0;
    return ok;
}

bool DecryptGost(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                 bool final, BYTE *data, DWORD *length) {
    CRYPT_SESSION_KEY *part = nullptr;
    DWORD operation = 0;
    if (!GostOperation(ctx, key, hash, false, &part, &operation)) return false;
    const bool inProgress = (part->state & SESSION_STATE_IN_PROGRESS) != 0;
    CContext *c = part->context;
    bool ok = true;
    if (operation != KVC_OP_MGM) {
        if (c->algId == CALG_G28147 && part->keyMeshing == 0) {
            const uint64_t total = static_cast<uint64_t>(c->processed) + static_cast<uint64_t>(c->finishedBytes);
            if (c->derivedKey == 0 && total + *length > kGost28147DecryptLimit) ok = KVC_REFUSE(ctx, NTE_BAD_KEY);
        } else {
            ok = CheckKeyLoadConstraints(ctx, c, part->keyMeshing, *length, final, 0) != FALSE;
        }
    }
    if (ok) ok = RefuseOtherOperation(ctx, part, operation, "DecryptBlockData");
    if (ok && IsPaddedMode(part->mode) && *length % key->firstLength != 0) ok = KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (ok && part->activeOperation == 0) {
        ok = BeginMessage(ctx, container, key, part, hash, operation, KVC_DIRECTION_DECRYPT, "DecryptBlockData");
        if (ok && operation == KVC_OP_MGM && !MGM_FinalizeAuthData(ctx, part->macHash))
            ok = KVC_REFUSE(ctx, NTE_BAD_HASH_STATE);
    }
    if (ok && operation == KVC_OP_MGM) ok = HashData(ctx, part->macHash, data, *length) != FALSE;
    if (ok) ok = RunMode(ctx, part, data, *length, operation);
    if (ok && final && IsPaddedMode(part->mode))
        ok = CheckPaddingAfterDecryption(ctx, part->padding, key->firstLength, data, length) != FALSE;
    if (ok && hash != nullptr) ok = HashData(ctx, hash, data, *length) != FALSE;
    if (operation == KVC_OP_MGM && (final || !ok) && (part->state & SESSION_STATE_IN_PROGRESS) != 0) {
        const DWORD saved = ctx->lastError;
        const bool tagged = FinishMgmTag(ctx, container, part, KVC_DIRECTION_DECRYPT);
        if (ok) ok = tagged;
        if (!tagged && !ok) rSetLastError(ctx, saved);
    }
    // A failure before the IV was loaded leaves the caller's IV in place.
    if ((ok && final) || (!ok && (inProgress || (part->state & SESSION_STATE_IN_PROGRESS) != 0))) {
        EndMessage(ctx, part, nullptr);
        if (ok) ++c->messageCount;
    }
    part->activeOperation = ok && !final ? operation : 0;
    return ok;
}

}  // namespace

extern "C" {

BOOL CheckKeyLoadConstraints(_KV_CALL_CTX_ *ctx, CContext *context, DWORD keyMeshing, uint64_t newLength, BOOL,
                             DWORD options) {
    if (context->derivedKey != 0) return TRUE;
    if (keyMeshing > 1) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    const bool reserve = (options & KVC_LOAD_RESERVE) != 0;
    const auto processed = static_cast<uint64_t>(context->processed);
    if (context->algId == CALG_G28147) {
        uint64_t amount = newLength;
        uint64_t *counter = reinterpret_cast<uint64_t *>(&context->finishedBytes);
        uint64_t limit = kGost28147Limit;
        uint64_t base = processed;
        if (keyMeshing == 1) {
            const DWORD left = ComputeLeftoverDataLengthOnKey(context, nullptr, nullptr);
            amount = newLength < left ? newLength : left;
            counter = reinterpret_cast<uint64_t *>(&context->loadBytes);
            limit = kGost28147MeshedLimit;
            base = 0;
        }
        const uint64_t before = reserve ? __atomic_fetch_add(counter, amount, __ATOMIC_SEQ_CST)
                                        : __atomic_load_n(counter, __ATOMIC_SEQ_CST);
        if (base + before + amount <= limit) return TRUE;
        if (reserve) __atomic_fetch_sub(counter, amount, __ATOMIC_SEQ_CST);
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    }
    if (!IsGR3412Context(context)) return FALSE;
    const uint64_t s = context->segmentLength != 0 ? context->segmentLength : CContextBlockLength(context->algId);
    uint64_t x = processed + newLength;
    if (keyMeshing == 1) {
        const uint64_t section = s * static_cast<uint64_t>(context->sectionBlocks);
        if (section != 0 && section < x) x = section;
    }
    const uint64_t blocks = (x + s - 1) / s;
    const uint64_t counted = (processed + s - 1) / s;
    const uint64_t amount = blocks > counted ? blocks - counted : 0;
    const uint64_t limit = context->algId == CALG_GR3412_2015_M ? kMagmaBlockLimit : kKuznyechikBlockLimit;
    uint64_t *counter = &context->loadBlocks;
    const uint64_t before =
        reserve ? __atomic_fetch_add(counter, amount, __ATOMIC_SEQ_CST) : __atomic_load_n(counter, __ATOMIC_SEQ_CST);
    if (before + blocks <= limit) return TRUE;
    if (reserve) __atomic_fetch_sub(counter, amount, __ATOMIC_SEQ_CST);
    return KVC_REFUSE(ctx, NTE_BAD_KEY);
}

BOOL PrepareIVEnc(_KV_CALL_CTX_ *ctx, CRYPT_SESSION_KEY *part, DWORD operation, DWORD direction) {
    if ((part->state & SESSION_STATE_IN_PROGRESS) != 0) return TRUE;
    CContext *c = part->context;
    const void *tables = part->params->tables;
    if (c->algId == CALG_G28147) {
        if (operation == GOST_MODE_CFB_ENCRYPT || operation == GOST_MODE_CFB_DECRYPT) {
            std::memcpy(c->gamma, c->iv, 8);
        } else {
            std::memcpy(c->state, c->iv, 8);
            if (operation == GOST_MODE_CNT_SESSION) {
                // The counter starts from the encrypted IV; that block is not data.
                if (!Modes(ctx).CContextG28147EncryptECB_O(ctx, c->state, 8, c, tables, 1)) return FALSE;
                c->processed -= 8;
                if (c->derivedKey == 0) c->loadBytes -= 8;
            }
        }
    } else if (IsGR3412Context(c)) {
        const DWORD n = CContextBlockLength(c->algId);
        if (operation == KVC_OP_MGM) {
            CContext *mac = MgmMacContext(part);
            if (mac == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
            std::memcpy(c->state, c->iv, n);
            c->state[0] &= 0x7F;
            mac->ivLength = c->ivLength;
            std::memcpy(mac->iv, c->iv, n);
            std::memcpy(mac->state, c->iv, n);
            mac->state[0] |= 0x80;
            if (!Modes(ctx).CContextG28147EncryptECB_O(ctx, c->state, n, c, tables, 1) ||
                !Modes(ctx).CContextG28147EncryptECB_O(ctx, mac->state, n, mac, tables, 1))
                return FALSE;
            CloseCounts(c);
            CloseCounts(mac);
            part->lastMgmOperation = SESSION_MGM_NONE;
            (void)direction;
        } else if (operation == GOST_MODE_CTR) {
            std::memcpy(c->state, c->iv, n / 2);
            std::memset(c->state + n / 2, 0, n / 2);
        } else {
            std::memcpy(c->state, c->iv, c->ivLength);
        }
    } else {
        return FALSE;
    }
    part->state |= SESSION_STATE_IN_PROGRESS;
    return TRUE;
}

BOOL ResetSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BOOL useGenerator, CRYPT_KEY_OBJECT *key) {
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    if (part == nullptr || part->context == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const GOST_KEY_CIPHER_STATE state = SessionCipherState(part);
    PRSGenerator *generator = useGenerator && container != nullptr ? SessionKeyGenerator(ctx, container) : nullptr;
    const int ok = CContextResetContext(ctx, generator, &state);
    part->state &= ~SESSION_STATE_IN_PROGRESS;
    part->activeOperation = 0;
    return ok ? TRUE : FALSE;
}

BOOL EncryptBlockData(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                      BOOL final, DWORD flags, BYTE *data, DWORD *length, DWORD bufferSize) {
    if (key == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (data != nullptr && bufferSize < *length) return KVC_REFUSE(ctx, NTE_BAD_LEN);
    const ALG_ID algId = key->header.algId;
    if (zt::alg::IsForeignCipher(algId))
        return EncryptForeign(ctx, container, key, hash, final, flags, data, length, bufferSize);
    if (zt::alg::IsRsa(algId)) return EncryptRsa(ctx, container, key, hash, final, flags, data, length, bufferSize);
    if (!zt::alg::IsGostEncryptionKey(algId)) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    return EncryptGost(ctx, container, key, hash, final != FALSE, data, length, bufferSize) ? TRUE : FALSE;
}

BOOL DecryptBlockData(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                      BOOL final, DWORD flags, BYTE *data, DWORD *length) {
    if (key == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (length == nullptr || (data == nullptr && *length != 0)) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const ALG_ID algId = key->header.algId;
    if (zt::alg::IsForeignCipher(algId)) return DecryptForeign(ctx, container, key, hash, final, flags, data, length);
    if (zt::alg::IsRsa(algId)) return DecryptRsa(ctx, container, key, hash, final, flags, data, length);
    if (!zt::alg::IsGostEncryptionKey(algId)) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    return DecryptGost(ctx, container, key, hash, final != FALSE, data, length) ? TRUE : FALSE;
}

}  // extern "C"
