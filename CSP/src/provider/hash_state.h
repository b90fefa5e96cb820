// The per-algorithm states of the hash objects, shared by the object and the parameter code.
#pragma once

#include <openssl/evp.h>

#include "provider/hash.h"

// LibTomCrypt's digest state.
union Hash_state;

namespace zt::provider {

constexpr DWORD kForeignValueBytes = 64;
constexpr DWORD kGr3411Bytes = 32;

// A foreign digest: its value area and the running state, OpenSSL's context or LibTomCrypt's MD2 state
// (neither for CALG_SSL3_SHAMD5).
struct ForeignDigest {
    BYTE value[kForeignValueBytes];
    EVP_MD_CTX *md;
    ::Hash_state *md2;
};

// The one interface of the foreign digests: start by ALG_ID (the value length written out), start again,
// feed, finish into the value area, copy into a zeroed record, and end (the state freed and wiped).
bool ForeignDigestStart(_KV_CALL_CTX_ *ctx, ForeignDigest *digest, ALG_ID algId, DWORD *valueLength);
bool ForeignDigestRestart(ForeignDigest *digest);
bool ForeignDigestUpdate(ForeignDigest *digest, const BYTE *data, DWORD length);
bool ForeignDigestFinish(ForeignDigest *digest);
bool ForeignDigestCopy(_KV_CALL_CTX_ *ctx, ForeignDigest *to, const ForeignDigest *from);
void ForeignDigestEnd(_KV_CALL_CTX_ *ctx, ForeignDigest *digest);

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

// A refusal: the code goes to the context.
inline bool Fail(_KV_CALL_CTX_ *ctx, DWORD code) {
    rSetLastError(ctx, code);
    return false;
}
inline BOOL Refused(_KV_CALL_CTX_ *ctx, DWORD code) {
    rSetLastError(ctx, code);
    return FALSE;
}

enum class HashFamily { None, Foreign, ShaMd5, Gr3411, Gr3411_2012 };

HashFamily FamilyOf(ALG_ID algId);

// The context of a GOST R 34.11-94 object, else null.
inline Gr3411Hash *Gr3411Of(CRYPT_HASH_OBJECT *hash) {
    if ((hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0 || FamilyOf(hash->algId) != HashFamily::Gr3411) return nullptr;
    return static_cast<Gr3411Hash *>(hash->state);
}

// The carrier twin of a hash (HP_CARRIER_HASH): each returns 0 or the carrier's code, and does nothing
// when the container has no carrier or the hash no twin. Start refuses other algorithms with
// NTE_BAD_ALGID; the check ends the twin whatever its answer.
DWORD StartCarrierHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash);
DWORD FeedCarrierHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, const BYTE *data,
                      DWORD length);
DWORD CheckCarrierHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, const BYTE *value);
DWORD EndCarrierHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash);

// HP_STATE_BLOB of the GOST hashes: the DER HashStateBlob of the running computation, read in the
// two-call manner, and its import, which checks the whole blob before it changes the object.
BOOL ExportHashStateBlob(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, BYTE *buffer, DWORD *length);
BOOL ImportHashStateBlob(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const BYTE *data);

// Starts the computation again under the same parameters: false with the code in the context.
bool RestartHash(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash);
// Makes the set the object's hash parameter set and starts H at its start vector.
bool UseGr3411Params(_KV_CALL_CTX_ *ctx, Gr3411Hash *state, CRYPT_PARAMS *params);

}  // namespace zt::provider
