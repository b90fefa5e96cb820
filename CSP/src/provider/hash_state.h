// The per-algorithm states of the hash objects, shared by the object and the parameter code.
#pragma once

#include <openssl/evp.h>

#include "provider/hash.h"

namespace zt::provider {

constexpr DWORD kForeignValueBytes = 64;
constexpr DWORD kGr3411Bytes = 32;

// A foreign digest: its value area and the OpenSSL context (none for CALG_SSL3_SHAMD5).
struct ForeignDigest {
    BYTE value[kForeignValueBytes];
    EVP_MD_CTX *md;
};

// The GOST R 34.11-94 family: value area, parameter set and context.
struct Gr3411Hash {
    BYTE value[kGr3411Bytes];
    CRYPT_PARAMS *params;
    HContext *context;
};

// The GOST R 34.11-2012 family.
struct Gr3411_2012Hash {
    StreebogState *context;
};

// Externally supplied values.
struct ValueArray {
    DWORD count;
    DWORD size;
    BYTE *values;
};

enum class HashFamily { None, Foreign, ShaMd5, Gr3411, Gr3411_2012 };

HashFamily FamilyOf(ALG_ID algId);

// The context of a GOST R 34.11-94 object, else null.
inline Gr3411Hash *Gr3411Of(CRYPT_HASH_OBJECT *hash) {
    if ((hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0 || FamilyOf(hash->algId) != HashFamily::Gr3411) return nullptr;
    return static_cast<Gr3411Hash *>(hash->state);
}

// Starts the computation again under the same parameters: false with the code in the context.
bool RestartHash(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash);
// Makes the set the object's hash parameter set and starts H at its start vector.
bool UseGr3411Params(_KV_CALL_CTX_ *ctx, Gr3411Hash *state, CRYPT_PARAMS *params);

}  // namespace zt::provider
