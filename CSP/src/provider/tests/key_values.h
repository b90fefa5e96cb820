// What the tests read behind a key handle: the key object itself (for calls that take one) and the plain value
// of a session key's current key material or of a master key's secret, the independent side of many
// comparisons.
#pragma once

#include <vector>

#include <gost/masking.h>

#include "provider/handles.h"
#include "provider/provider.h"
#include "provider/session_key.h"
#include "provider/tls_master.h"

namespace zt::provider::testing {

// The key object behind a handle, or null; the handle's lock is released again at once.
inline CRYPT_KEY_OBJECT *KeyObject(_KV_CALL_CTX_ *ctx, HCRYPTKEY_CSP key) {
    void *object = KvCSPGetHandle(ctx, static_cast<DWORD>(key), CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_READ);
    if (object != nullptr) KvCSPReleaseHandle(ctx, static_cast<_CRYPT_OBJECT_HEADER_ *>(object), CRWLOCK_READ);
    return static_cast<CRYPT_KEY_OBJECT *>(object);
}

// The joined value of the session key's current key material (GOST: the context's current key; foreign: its
// key), read under the handle's lock; empty when the key has none.
inline std::vector<BYTE> SessionKeyValue(_KV_CALL_CTX_ *ctx, HCRYPTKEY_CSP key) {
    void *object = KvCSPGetHandle(ctx, static_cast<DWORD>(key), CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_READ);
    if (object == nullptr) return {};
    const KeyMaterial *material = SessionKeyMaterial(static_cast<CRYPT_KEY_OBJECT *>(object));
    std::vector<BYTE> value;
    if (material != nullptr && material->keyShare != nullptr) {
        value.resize(material->keyShare->length);
        if (DemaskKeyMaterial(ctx, nullptr, material, value.data()) != 1) value.clear();
    }
    KvCSPReleaseHandle(ctx, static_cast<_CRYPT_OBJECT_HEADER_ *>(object), CRWLOCK_READ);
    return value;
}

// The plain secret of a TLS master key (the premaster before its first expansion, the master secret after);
// empty for another key.
inline std::vector<BYTE> MasterKeyValue(_KV_CALL_CTX_ *ctx, HCRYPTKEY_CSP key) {
    void *object = KvCSPGetHandle(ctx, static_cast<DWORD>(key), CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_READ);
    if (object == nullptr) return {};
    const CRYPT_MASTER_KEY_DATA *master = MasterKeyData(static_cast<CRYPT_KEY_OBJECT *>(object));
    std::vector<BYTE> value;
    if (master != nullptr && master->secret != nullptr && master->secret->keyShare != nullptr) {
        value.resize(master->secret->keyShare->length);
        if (DemaskKeyMaterial(ctx, nullptr, master->secret, value.data()) != 1) value.clear();
    }
    KvCSPReleaseHandle(ctx, static_cast<_CRYPT_OBJECT_HEADER_ *>(object), CRWLOCK_READ);
    return value;
}

}  // namespace zt::provider::testing
