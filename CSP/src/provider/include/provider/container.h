// Container contexts: their creation for a verify-only context or a new container, their opening on a
// carrier, the per-provider defaults, their teardown, the user keys and their cache, the seeding of a
// container's generator, and the provider parameters read and set through a context.
#pragma once

#include <winapi/export.h>

#include "provider/handles.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_INPUT_CONTAINER_STRING_LEN 655u
#define KVC_CONTAINER_VERSION 0x00010001u
#define KVC_DEFAULT_IMP_TYPE 2u
#define KVC_PERMISSION_ALL 0x7Fu

/* Key specs of OpenUserKey beyond AT_KEYEXCHANGE (1) and AT_SIGNATURE (2). */
#define KVC_KEYSPEC_SPECIAL_4 0x80000004u
#define KVC_KEYSPEC_SPECIAL_5 0x80000005u
/* Open modes of the user-key cache. */
#define KVC_OPEN_MODE_CACHED 0x800u
#define KVC_OPEN_MODE_CACHED_ALT 0x1000u

_CRYPT_CONTAINER_ *CreateContainer(_KV_CALL_CTX_ *ctx, const char *name, DWORD flags,
                                   const VTableProvStruc *description);
_CRYPT_CONTAINER_ *OpenContainer(_KV_CALL_CTX_ *ctx, const char *name, DWORD flags, const VTableProvStruc *description);
BOOL KvSetProvDefaults(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const VTableProvStruc *description);
/* \cryptography\Defaults\provider\<provider>\<value> (flag non-zero) or \config\parameters\<provider>\<value>;
   pool 3, freed by the caller. */
char *get_provider_param_path(_KV_CALL_CTX_ *ctx, const char *providerName, const char *valueName, DWORD flag);
void *OpenUserKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD flags);
/* Destroys the exchange and then the signature key pair a verify-only context holds in memory. */
void DestroyVerifyContextKeys(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container);
/* Overwrites a regular file seven times (0x00, 0xFF, ... 0x00) and removes it when asked: 0, -2 after a
   short write, or the system error number. */
int WipeFile(const char *path, int remove);

BOOL make_sure_PRSG_physically_initialized(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container);

void CUK_clear(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container);
/* A key's usage end and the container's permission byte are recorded when the key is opened, which entry points
   do with the container's lock held shared, so that several threads may record them at once: every read and
   write goes through these, under the container's own small lock. An end is the signature key's for key spec 2,
   the exchange key's otherwise; a permission once withdrawn stays withdrawn. */
void KvCRecordKeyUsageEnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, const SYSTEMTIME *end);
SYSTEMTIME KvCKeyUsageEnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec);
void KvCWithdrawPermissions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE bits);
/* GetContainerPermission on the container's permission byte as it stands. */
DWORD KvCContainerPermits(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD use);
/* The container's key-audit flag, once loaded (load_vessa_key_auditibility), and its setting. */
DWORD KvCKeyAuditOf(const _CRYPT_CONTAINER_ *container);
void KvCSetKeyAudit(_CRYPT_CONTAINER_ *container, DWORD audit);
/* Whether the container's permission byte allows a use (2 signing, 4 import under the key, 8 agreement during
   import) of the key of a key spec; key spec 0 is always allowed. */
DWORD GetContainerPermission(DWORD keySpec, BYTE permission, DWORD use);
/* Loads the container's key-audit flag once, from its audit extension; a container without one has none. */
void load_vessa_key_auditibility(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container);
void *CUK_OpenUserKey_interlocked(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD mode,
                                  DWORD giveOwn);

BOOL GetProvParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD param, BYTE *data, DWORD *length,
                  DWORD flags);
BOOL SetProvParams(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD param, const BYTE *data, DWORD flags);
BOOL Set_PP_OID_common(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const char *oidText, DWORD kind,
                       struct CRYPT_PARAMS_ENTRY **slot);
BOOL Get_PP_OID_common(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD *length, const struct CRYPT_PARAMS_ENTRY *entry);
BOOL Get_PP_ENUM_OID_common(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE *data, DWORD *length, DWORD flags,
                            DWORD kind, LONG *position);

/* What the key objects lend the containers: a user key of the container's carrier, a duplicate of a key
   object, and the release of a key pair held in memory. Null until the key objects are installed. */
typedef struct KvCKeyObjectFunctions {
    void *(*CreateUserCryptObject)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD flags);
    void *(*DuplicateCryptObject)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *object);
    void (*DestroyKeyPairCommon)(_KV_CALL_CTX_ *ctx, void *keyPair);
} KvCKeyObjectFunctions;
void KvCInstallKeyObjectFunctions(const KvCKeyObjectFunctions *functions);
const KvCKeyObjectFunctions *KvCKeyObjects(void);

#ifdef __cplusplus
}

#include <string>

#include "provider/params.h"

namespace zt::provider {

// An OID of up to 128 arcs in the provider's form (count, arcs).
struct KvOidBuffer {
    DWORD count = 0;
    DWORD arcs[128] = {};
    const KV_OID *AsOid() const { return reinterpret_cast<const KV_OID *>(this); }
};
// Dotted text of an OID; parsing dotted text, false when it is no OID.
std::string OidToText(const KV_OID *oid);
bool TextToOid(const char *text, KvOidBuffer *oid);

// A verify-only context: acquire flags with any of the top four bits.
inline bool IsVerifyContext(const _CRYPT_CONTAINER_ *container) {
    return container->acquireFlags >= KVC_VERIFY_CONTEXT_FLOOR;
}
// The provider type of the context's description: its own from version 2 on, else 75.
DWORD ContainerProviderType(const _CRYPT_CONTAINER_ *container);

}  // namespace zt::provider
#endif
