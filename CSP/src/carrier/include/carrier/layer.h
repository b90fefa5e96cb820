// The carrier layer's small shared helpers: its BOOL answer of a code, a parameter set's OID as the codecs take
// it, data-pool copies and frees, and the last error with a fallback.
#pragma once

#include <cstring>
#include <stdint.h>

#include <asn1rt/asn1rt.h>
#include <secmem/secmem.h>
#include <winapi/crypt.h>

#include "provider/callctx.h"
#include "provider/pool_secret.h"

struct KV_OID;

namespace zt::carrier {

/* The layer's BOOL answer of a code: TRUE for 0, else FALSE with the code as the last error. */
inline BOOL Answer(_KV_CALL_CTX_ *ctx, DWORD rc) {
    if (rc == 0) return TRUE;
    rSetLastError(ctx, rc);
    return FALSE;
}

/* A parameter set's OID as the codecs take it: both are a count followed by 32-bit arcs. */
inline const ASN1OBJID *Oid(const KV_OID *oid) { return reinterpret_cast<const ASN1OBJID *>(oid); }

/* A text of the data pool freed and its pointer cleared. */
inline void FreeDataText(_KV_CALL_CTX_ *ctx, char **text) {
    if (*text != nullptr) rFreeMemory(ctx, *text, KV_POOL_DATA);
    *text = nullptr;
}

/* A buffer of the data pool wiped and freed. */
inline void FreeWipedData(_KV_CALL_CTX_ *ctx, void *buffer, uint64_t length) {
    zt::provider::ReleasePoolSecret(ctx, buffer, length, KV_POOL_DATA);
}

/* A copy of the bytes in the data pool, or null. */
template <typename T = BYTE>
T *CopyToDataPool(_KV_CALL_CTX_ *ctx, const void *bytes, DWORD length) {
    auto *copy = static_cast<T *>(rAllocMemory(ctx, length, KV_POOL_DATA));
    if (copy != nullptr) std::memcpy(copy, bytes, length);
    return copy;
}

/* The call's last error, or the fallback when a failing step left none. */
inline DWORD LastErrorOr(_KV_CALL_CTX_ *ctx, DWORD fallback) {
    const DWORD code = rGetLastError(ctx);
    return code != 0 ? code : fallback;
}

}  // namespace zt::carrier
