// The load counters of a GOST session key as key parameters: the four counters read and raised together, the
// bytes run on the original key, and the check value that names the key without revealing it.
#include <cstring>

#include <capi/algorithms.h>
#include <gost/ccontext.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/frame.h"
#include "provider/session_key.h"

namespace {

constexpr DWORD kCounterBytes = 32;
constexpr DWORD kCheckValueBytes = 3;

// The four counters in their external order: finished bytes, bytes on the original key, blocks, messages.
struct LoadCounters {
    uint64_t finishedBytes;
    uint64_t loadBytes;
    uint64_t loadBlocks;
    uint64_t messages;
};

LoadCounters Read(const CContext *c) {
    return {static_cast<uint64_t>(c->finishedBytes), static_cast<uint64_t>(c->loadBytes), c->loadBlocks,
            c->messageCount};
}

void Put64(BYTE *to, uint64_t value) { std::memcpy(to, &value, sizeof value); }
uint64_t Get64(const BYTE *from) {
    uint64_t value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

// A key whose counters may be read or set now; else the refusal code.
DWORD CounterRefusal(ALG_ID algId, const CRYPT_SESSION_KEY *part) {
    if ((part->state & SESSION_STATE_IN_PROGRESS) != 0) return NTE_BAD_KEY_STATE;
    if (!zt::alg::IsGostCipher(algId)) return NTE_BAD_ALGID;
    return 0;
}

}  // namespace

extern "C" {

BOOL GetSessionKeyLoadParam(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, CRYPT_SESSION_KEY *part, DWORD param, BYTE *data,
                            DWORD *length) {
    CContext *c = part->context;
    switch (param) {
    case KP_KEY_LOAD_COUNTERS: {
        const DWORD refusal = CounterRefusal(key->header.algId, part);
        if (refusal != 0) return KVC_REFUSE(ctx, refusal);
        const LoadCounters counters = Read(c);
        BYTE record[kCounterBytes];
        Put64(record, counters.finishedBytes);
        Put64(record + 8, counters.loadBytes);
        Put64(record + 16, counters.loadBlocks);
        Put64(record + 24, counters.messages);
        return KvCPutParam(ctx, record, sizeof record, data, length);
    }
    case KP_ORIGINAL_KEY_BYTES: {
        const auto low = static_cast<DWORD>(static_cast<uint64_t>(c->loadBytes));
        return KvCPutParam(ctx, &low, sizeof low, data, length);
    }
    case KP_KEY_CHECK_VALUE: {
        if (data == nullptr || *length < kCheckValueBytes)
            return KvCPutParam(ctx, nullptr, kCheckValueBytes, data, length);
        if (part->params == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
        // One block of zeros under the current key; a query is no message, so every counter is put back.
        BYTE block[16] = {};
        const DWORD n = CContextBlockLength(c->algId);
        const int64_t processed = c->processed, loadBytes = c->loadBytes;
        const uint64_t loadBlocks = c->loadBlocks;
        const BOOL ok = ctx->provider->gostFunctions.cipherModes.CContextG28147EncryptECB_O(ctx, block, n, c,
                                                                                            part->params->tables, 1);
        c->processed = processed;
        c->loadBytes = loadBytes;
        c->loadBlocks = loadBlocks;
        const BOOL put = ok ? KvCPutParam(ctx, block, kCheckValueBytes, data, length) : KVC_REFUSE(ctx, NTE_BAD_KEY);
        zt::SecureWipe(block, sizeof block);
        return put;
    }
    default:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
}

BOOL SetSessionKeyLoadCounters(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, CRYPT_SESSION_KEY *part, const BYTE *data) {
    const DWORD refusal = CounterRefusal(key->header.algId, part);
    if (refusal != 0) return KVC_REFUSE(ctx, refusal);
    CContext *c = part->context;
    const LoadCounters now = Read(c);
    const LoadCounters wanted{Get64(data), Get64(data + 8), Get64(data + 16), Get64(data + 24)};
    const uint64_t block = CContextBlockLength(c->algId);
    // Counters only ever grow; the message count keeps 32 bits, so a larger one would be cut short.
    if (wanted.loadBlocks < wanted.loadBytes / block || wanted.finishedBytes < now.finishedBytes ||
        wanted.loadBytes < now.loadBytes || wanted.loadBlocks < now.loadBlocks || wanted.messages < now.messages ||
        wanted.messages > 0xFFFFFFFFu)
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    c->finishedBytes = static_cast<int64_t>(wanted.finishedBytes);
    c->loadBytes = static_cast<int64_t>(wanted.loadBytes);
    c->loadBlocks = wanted.loadBlocks;
    c->messageCount = static_cast<DWORD>(wanted.messages);
    return TRUE;
}

}  // extern "C"
