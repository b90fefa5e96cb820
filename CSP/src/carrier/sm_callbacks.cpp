// The secure-messaging services a reader plug-in calls during a carrier call: enciphering, deciphering and MACing
// its traffic with a card under the keys of the open container's secure-messaging context.
#include <cstring>

// OpenSSL's names collide with the CryptoAPI's: the MAC object's state comes first.
#include "provider/hash_state.h"

#include <gost/ccontext.h>
#include <gost/gr3413.h>
#include <gost/meshing.h>
#include <support/rdr.h>
#include <winapi/errors.h>

#include "carrier/context.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/provider_callbacks.h"
#include "carrier/reader_calls.h"
#include "provider/hash.h"

namespace {

using CryptBlockFn = BOOL (*)(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, CRYPT_KEY_OBJECT *, CRYPT_HASH_OBJECT *, BOOL,
                              DWORD, BYTE *, DWORD *, DWORD);
using DecryptBlockFn = BOOL (*)(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, CRYPT_KEY_OBJECT *, CRYPT_HASH_OBJECT *, BOOL,
                                DWORD, BYTE *, DWORD *);

constexpr DWORD kMacBytes = 4;
constexpr DWORD kMacValueFinal = 0x2;

struct Unpacked {
    _KV_CALL_CTX_ *ctx;
    current_params *params;
    _CRYPT_CONTAINER_ *container;
    bool complete() const { return ctx != nullptr && params != nullptr && container != nullptr; }
};

Unpacked Unpack(const TRdrProviderContext_ &context) {
    return {reinterpret_cast<_KV_CALL_CTX_ *>(context.words[0]), reinterpret_cast<current_params *>(context.words[1]),
            reinterpret_cast<_CRYPT_CONTAINER_ *>(context.words[2])};
}

// The open container's secure-messaging context, with the process-wide cache held for reading (until Release)
// when the context lives there, so that no other thread replaces it while it is used.
class SmSession {
public:
    SmSession(_KV_CALL_CTX_ *ctx, current_params *params) : ctx_(ctx) {
        if (params->sm_kind == 0) {
            code_ = RDR_REQUEST_LOGOUT;
            return;
        }
        if (has_global_sm_cache(params, params->sm_kind)) {
            context_ = zt::carrier::ContextOf(ctx);
            if (context_ == nullptr || !KvC_RWLOCK_RDLOCK(ctx, &context_->sm_cache_lock)) {
                context_ = nullptr;
                code_ = ERROR_BUSY;
                return;
            }
        }
        sm_ = get_sm_from_cache_unlocked(ctx, params, params->sm_kind);
        if (sm_ == nullptr) code_ = RDR_REQUEST_LOGOUT;
    }
    ~SmSession() {
        if (context_ != nullptr) KvC_RWLOCK_UNLOCK(ctx_, &context_->sm_cache_lock);
    }
    SmSession(const SmSession &) = delete;
    SmSession &operator=(const SmSession &) = delete;
    DWORD code() const { return code_; }
    sm_context *sm() const { return sm_; }

private:
    _KV_CALL_CTX_ *ctx_;
    kcar_context *context_ = nullptr;
    sm_context *sm_ = nullptr;
    DWORD code_ = 0;
};

// The length protocol both cipher callbacks share: a null destination asks for the length, a short one is told
// it; otherwise the source is copied into the destination for the cipher to work on in place.
DWORD CryptCallback(const Unpacked &call, const BYTE *source, uint64_t sourceLength, BYTE *destination,
                    uint64_t *destinationLength, bool encrypt, DWORD *word) {
    if (!call.complete() || source == nullptr || sourceLength == 0 || destinationLength == nullptr ||
        sourceLength > 0xFFFFFFFFu)
        return ERROR_INVALID_PARAMETER;
    if (destination == nullptr) {
        *destinationLength = static_cast<DWORD>(sourceLength);
        return 0;
    }
    if (*destinationLength < sourceLength) {
        *destinationLength = sourceLength;
        return ERROR_MORE_DATA;
    }
    std::memmove(destination, source, sourceLength);
    DWORD length = static_cast<DWORD>(sourceLength);
    const DWORD rc = interlocked_crypt_fun(call.ctx, call.container, call.params, destination, &length, encrypt);
    if (rc != 0) return rc;
    *destinationLength = length;
    if (word != nullptr) *word = 0;
    return 0;
}

}  // namespace

DWORD interlocked_crypt_fun(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, BYTE *buffer,
                            DWORD *length, BOOL encrypt) {
    SmSession session(ctx, params);
    if (session.code() != 0) return session.code();
    const sm_context *sm = session.sm();
    CRYPT_KEY_OBJECT *key = !encrypt && sm->decipher_key != nullptr ? sm->decipher_key : sm->cipher_key;
    if (key == nullptr) return RDR_REQUEST_LOGOUT;
    BOOL ok;
    if (encrypt) {
        auto run = reinterpret_cast<CryptBlockFn>(container->callbacks[KVC_CALLBACK_ENCRYPT_BLOCK_DATA]);
        if (run == nullptr) return NTE_FAIL;
        ok = run(ctx, container, key, nullptr, FALSE, 0, buffer, length, *length);
    } else {
        auto run = reinterpret_cast<DecryptBlockFn>(container->callbacks[KVC_CALLBACK_DECRYPT_BLOCK_DATA]);
        if (run == nullptr) return NTE_FAIL;
        ok = run(ctx, container, key, nullptr, FALSE, 0, buffer, length);
    }
    if (ok) return 0;
    const DWORD code = rGetLastError(ctx);
    return code != 0 ? code : static_cast<DWORD>(NTE_FAIL);
}

DWORD Carrier_Encrypt(const BYTE *source, uint64_t sourceLength, BYTE *destination, uint64_t *destinationLength,
                      DWORD *word, TRdrProviderContext_ context) {
    if (word == nullptr) return ERROR_INVALID_PARAMETER;
    return CryptCallback(Unpack(context), source, sourceLength, destination, destinationLength, true, word);
}

DWORD Carrier_Decrypt(void *, const BYTE *source, uint64_t sourceLength, BYTE *destination, uint64_t *destinationLength,
                      TRdrProviderContext_ context) {
    return CryptCallback(Unpack(context), source, sourceLength, destination, destinationLength, false, nullptr);
}

DWORD Carrier_ComputeMac(const BYTE *data, uint64_t length, BYTE *out, uint64_t *outLength,
                         TRdrProviderContext_ context) {
    const Unpacked call = Unpack(context);
    if (!call.complete() || data == nullptr || length == 0 || length > 0xFFFFFFFFu || out == nullptr ||
        outLength == nullptr || *outLength < kMacBytes)
        return ERROR_INVALID_PARAMETER;
    SmSession session(call.ctx, call.params);
    if (session.code() != 0) return session.code();
    CRYPT_HASH_OBJECT *mac = session.sm()->mac_hash;
    if (mac == nullptr || mac->state == nullptr) return RDR_REQUEST_LOGOUT;
    // The MAC primitive gives 4 bytes; a MAC object of any other length is not one this service can serve.
    if (mac->valueLength != kMacBytes) return NTE_FAIL;
    mac->flags &= ~kMacValueFinal;
    zt::provider::GostKeyParts parts{};
    const auto *state = static_cast<const zt::provider::GostMac *>(mac->state);
    if (!zt::provider::GostKeyPartsOf(state->key, &parts) || parts.context == nullptr || parts.params == nullptr)
        return RDR_REQUEST_LOGOUT;
    // Each MAC is a message of its own.
    CContext *cipher = parts.context;
    std::memset(cipher->state, 0, sizeof cipher->state);
    std::memset(cipher->gamma, 0, sizeof cipher->gamma);
    cipher->processed = 0;
    if (!CContextG28147Common1K(call.ctx, const_cast<BYTE *>(data), static_cast<DWORD>(length), cipher,
                                parts.params->tables, GOST_MODE_IMIT))
        return NTE_FAIL;
    CContextG28147GetImitVal(out, cipher, parts.params->tables);
    *outLength = kMacBytes;
    return 0;
}
