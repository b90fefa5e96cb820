// Audited signature keys: the audit record of a stored GOST signature key (started by key parameter
// 0x800000D1, read by 0x800000D2) and the audit hash that chains every signature of such a key to the record
// before it.
#include <cstring>

#include <capi/algorithms.h>
#include <secmem/secmem.h>
#include <support/supporttime.h>
#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/frame.h"
#include "provider/hash.h"
#include "provider/key_pairs.h"
#include "provider/kvtrace.h"
#include "provider/session_key.h"
#include "provider/user_keys.h"

namespace {

constexpr DWORD kUsageEndKnown = 0x20000;

}  // namespace

extern "C" {

BOOL KvCIsAuditableKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_KEY_OBJECT *key) {
    return container != nullptr && key != nullptr && zt::alg::IsGostSignatureKey(key->header.algId) &&
           (key->flags & kUsageEndKnown) != 0 && container->carrier != nullptr &&
           !zt::provider::IsVerifyContext(container) && is_simple_csp(ctx, container);
}

BOOL GetKeyPairAuditInfo(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE *data, DWORD *length) {
    load_vessa_key_auditibility(ctx, container);
    if (KvCKeyAuditOf(container) == 0) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    KVC_AUDIT_INFO info{};
    if (get_private_key_kp_audit_info(ctx, container, &info) != 1) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    return KvCPutParam(ctx, &info, sizeof info, data, length);
}

BOOL SetKeyPairAudit(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_KEY_OBJECT *key) {
    load_vessa_key_auditibility(ctx, container);
    if (KvCKeyAuditOf(container) != 0) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    if (!set_private_key_kp_audit_extension(ctx, container, key->header.algId, nullptr, 0, nullptr))
        return KVC_REFUSE(ctx, NTE_FAIL);
    __atomic_store_n(&container->auditLoaded, 1, __ATOMIC_RELEASE);
    return TRUE;
}

BOOL make_audit_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_HASH_OBJECT *hash, ALG_ID pairAlgId,
                     DWORD L, BYTE *value) {
    KVC_AUDIT_INFO previous{};
    if (get_private_key_kp_audit_info(ctx, container, &previous) != 1) {
        if (rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_BAD_KEY_STATE);
        return FALSE;
    }
    // The time is taken at the record's own precision (milliseconds), so that the FILETIME hashed is the one
    // the record shows and a verifier can recompute the chain.
    SYSTEMTIME now{};
    FILETIME stamp{};
    if (!KvCGetSystemTime(ctx, &now) || !SystemTimeToFileTime(&now, &stamp)) return KVC_REFUSE(ctx, NTE_FAIL);
    BYTE time[8];
    std::memcpy(time, &stamp.dwLowDateTime, 4);
    std::memcpy(time + 4, &stamp.dwHighDateTime, 4);
    CRYPT_HASH_OBJECT *audit = CreateHash(ctx, container, hash->algId, nullptr, 0, nullptr);
    if (audit == nullptr) return FALSE;
    const BYTE *result = nullptr;
    if (HashData(ctx, audit, previous.data, previous.length) && HashData(ctx, audit, time, sizeof time) &&
        HashData(ctx, audit, value, L))
        result = HashValueArea(ctx, audit);
    bool ok = result != nullptr && audit->valueLength >= L;
    if (ok) {
        std::memcpy(value, result, L);
        ok = set_private_key_kp_audit_extension(ctx, container, pairAlgId, value, L, &now) != FALSE;
    }
    // The audit value is what gets signed and recorded: no secret.
    TSupportDbContext_ *trace = KvCTraceContext(ctx);
    if (ok && support_print_is(trace, KVC_TRACE_CALL_MASK)) {
        support_cprint_hex(trace, __FILE__, __LINE__, "make_audit_info", "Audit hash value:", value, L);
        support_cprint_hex(trace, __FILE__, __LINE__, "make_audit_info", "Audit timestamp:", time, sizeof time);
    }
    DestroyHash(ctx, audit);
    if (!ok) {
        KVC_TRACE_ERROR(ctx, "make_audit_info fail");
        if (rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
    }
    return ok ? TRUE : FALSE;
}

}  // extern "C"
