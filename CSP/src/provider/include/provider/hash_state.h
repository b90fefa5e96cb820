// The per-algorithm states of the hash objects, shared by the object and the parameter code.
#pragma once

#include <capi/algorithms.h>
#include <openssl/evp.h>

#include <gost/ccontext.h>
#include <gost/foreign.h>
#include <random/prsg.h>

#include "provider/hash.h"
#include "provider/kvtrace.h"

// LibTomCrypt's digest state.
union Hash_state;
struct KeyMaterial;
struct CRYPT_KEY_OBJECT;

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

// Where a GOST R 34.11-94 computation stands after its first blocks: H, the control sum and the length.
struct Gr3411Start {
    BYTE H[GR3411_BLOCK];
    BYTE controlSum[GR3411_BLOCK];
    DWORD count;
    DWORD countHigh;
};

// The HMAC record of the GOST R 34.11-94 HMACs: the states after the inner and the outer pad block, and
// the set under which the outer pad block was hashed (the outer hash finishes under it).
struct Gr3411Hmac {
    Gr3411Start inner;
    Gr3411Start outer;
    CRYPT_PARAMS *outerParams;
    DWORD prepared;
};

// The GOST R 34.11-94 family: value area, parameter set and context; the HMACs and the key-carrying
// objects also hold a duplicate of their key, and 0x8037 the key given as bytes.
struct Gr3411Hash {
    BYTE value[kGr3411Bytes];
    CRYPT_PARAMS *params;
    HContext *context;
    ::CRYPT_KEY_OBJECT *key;
    ::KeyMaterial *keyValue;
    Gr3411Hmac *hmac;
};

// The HMAC record of the GOST R 34.11-2012 HMACs: h, N and the control sum after the inner and the outer
// pad block, and the digest.
struct Gr3411_2012Hmac {
    uint64_t inner[3][8];
    uint64_t outer[3][8];
    ALG_ID digest;
    DWORD prepared;
};

// The GOST R 34.11-2012 family; the HMACs as the GOST R 34.11-94 ones.
struct Gr3411_2012Hash {
    StreebogState *context;
    ::CRYPT_KEY_OBJECT *key;
    ::KeyMaterial *keyValue;
    Gr3411_2012Hmac *hmac;
};

// CALG_HMAC: the running digest, the digest states after the inner and the outer pad block, the digest
// (0 until HMAC_INFO), whether the set-up finished, the value, and the key: a duplicate of the key object,
// or key material of its own (PBKDF2).
struct ForeignHmac {
    ForeignDigest running;
    ForeignDigest inner;
    ForeignDigest outer;
    ALG_ID digest;
    DWORD infoSet;
    BYTE value[kForeignValueBytes];
    ::CRYPT_KEY_OBJECT *key;
    ::KeyMaterial *keyValue;
};

// The MACs over a foreign cipher (0x8005, 0x8042, 0x803E): the value area, a duplicate of the key's
// foreign part whose cipher context runs the MAC, and the CMAC subkeys.
struct CipherMac {
    BYTE value[16];
    ::EvpKey *key;
    ::KeyMaterial *k1;
    ::KeyMaterial *k2;
};

// The MACs over a GOST key (0x801F, 0x803C, 0x803D, 0x8041): the value area, a duplicate of the key, the
// CMAC subkeys, the key-load check flag, and for MGM whether the associated data is closed and its length.
struct GostMac {
    BYTE value[16];
    ::CRYPT_KEY_OBJECT *key;
    ::KeyMaterial *k1;
    ::KeyMaterial *k2;
    DWORD loadCheck;
    DWORD associatedClosed;
    DWORD associatedLength;
};

// PBKDF2: the HMAC or digest, the iteration count, the password and the salt.
struct Pbkdf2State {
    ALG_ID prf;
    DWORD iterations;
    ::DataBlob *password;
    ::DataBlob *salt;
};

// The feedback KDF: the seed, the HMAC, the last block, the blocks made, the unread bytes of the last one,
// and the key.
struct FeedbackKdf {
    ::DataBlob *seed;
    ALG_ID hmac;
    BYTE last[64];
    DWORD blocks;
    DWORD unread;
    ::CRYPT_KEY_OBJECT *key;
};

// The parts of a GOST session key a MAC works on.
struct GostKeyParts {
    CContext *context;
    CRYPT_PARAMS *params;
    CRYPT_PARAMS **paramsSlot;
    DWORD keyMeshing;
    DWORD operationInProgress;
};

// A CALG_HMAC object keyed by a password (PBKDF2), set up for the digest.
CRYPT_HASH_OBJECT *CreateForeignHmacWithPassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID digest,
                                                 const BYTE *password, DWORD length);
// One component of a UEC master key into its hash 0x9033.
BOOL HashUecComponent(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash,
                      ::CRYPT_KEY_OBJECT *key);
// The 32-byte master a finished 0x9033 hash gathered; NTE_BAD_HASH_STATE before it is finished.
bool UecGatheredValue(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, BYTE *value);
// The next 32-byte component of the key a 0x9032 hash splits: random ones taken off the key while more than one
// is left, then the rest of the key, which finishes the hash; NTE_BAD_HASH_STATE once it is finished.
bool UecSplitValue(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, BYTE *value);

// The parameters of the keyed and output-only objects (keyed_params.cpp); unknown ones NTE_BAD_TYPE.
BOOL SetKeyedParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, DWORD param,
                   const BYTE *data);
BOOL GetKeyedParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, DWORD param, BYTE *buffer,
                   DWORD *length);

// The session keys the keyed objects hold (keyed_keys.cpp): GOST secrets and foreign session keys.
// The current value of a session key (the cipher context's key, the foreign key's material), or null.
const ::KeyMaterial *SessionKeyValue(const ::CRYPT_KEY_OBJECT *key);
// A duplicate of a session key (with or without the container), and its end.
::CRYPT_KEY_OBJECT *DuplicateHeldKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ::CRYPT_KEY_OBJECT *key);
void DestroyHeldKey(_KV_CALL_CTX_ *ctx, ::CRYPT_KEY_OBJECT *key);
// The cipher context, parameter set and flags of a GOST session key (false when it has none), and the
// foreign part of a foreign key (null when it has none).
bool GostKeyPartsOf(const ::CRYPT_KEY_OBJECT *key, GostKeyParts *parts);
::EvpKey *ForeignKeyOf(const ::CRYPT_KEY_OBJECT *key);
// The generator new key material takes its masks from.
PRSGenerator *GeneratorFor(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container);

// CALG_HMAC (hmac.cpp): the set-up with an HMAC_INFO and the value of the running computation.
bool SetUpForeignHmac(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const HMAC_INFO *info);
bool ForeignHmacValue(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash);

// HP_HMAC_KEY_VALUE of 0x8037-0x8039 and the new preparation of a GOST HMAC (after HP_OID: the outer pad
// block under the set 1.2.643.2.2.30.1).
bool SetHmacKeyValue(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash,
                     const CRYPT_DATA_BLOB *blob);
bool PrepareGostHmac(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, bool outerSet);

// Externally supplied values.
struct ValueArray {
    DWORD count;
    DWORD size;
    BYTE *values;
};

// A zero-filled state record; NTE_NO_MEMORY when none can be had.
template <typename T>
T *NewState(_KV_CALL_CTX_ *ctx) {
    auto *p = static_cast<T *>(rAllocMemory(ctx, sizeof(T), KV_POOL_DATA));
    if (p == nullptr) rSetLastError(ctx, NTE_NO_MEMORY);
    return p;
}

// The installed GOST cipher modes.
inline const CipherModeTable &Modes(_KV_CALL_CTX_ *ctx) { return ctx->provider->gostFunctions.cipherModes; }

// A hash object private to one call, destroyed when the call leaves its scope.
class ScopedHash {
public:
    ScopedHash(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash) : ctx_(ctx), hash_(hash) {}
    ~ScopedHash() { DestroyHash(ctx_, hash_); }
    ScopedHash(const ScopedHash &) = delete;
    ScopedHash &operator=(const ScopedHash &) = delete;
    CRYPT_HASH_OBJECT *get() const { return hash_; }

private:
    _KV_CALL_CTX_ *ctx_;
    CRYPT_HASH_OBJECT *hash_;
};

// The state a hash object carries, by its algorithm; and the GOST HMACs and the objects whose value is as
// long as the caller asks.
using zt::alg::HashArea;
using zt::alg::HashAreaOf;
using zt::alg::IsGostHmac;
using zt::alg::IsOutputOnly;

// The GOST R 34.11-94 objects that carry a key.
bool CarriesKey(ALG_ID algId);

// One step of each GOST hash on a bare state, with the provider's installed routines.
bool Gr3411Update(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, GR3411State *state, const BYTE *data, DWORD length);
bool Gr3411Final(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, const GR3411State *state, BYTE *out);
bool StreebogUpdate(_KV_CALL_CTX_ *ctx, StreebogState *state, const BYTE *data, DWORD length);
bool StreebogFinal(_KV_CALL_CTX_ *ctx, StreebogState *state, ALG_ID algId);

// The GOST HMACs (hmac.cpp): the value of the running computation into the object's value area, the
// restart at the inner start state, and the copy and end of the HMAC record.
bool Gr3411HmacValue(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash);
bool Gr3411_2012HmacValue(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash);
void RestartGostHmac(CRYPT_HASH_OBJECT *hash);

// The keyed and output-only objects (keyed_hash.cpp): creation with the key, data, the value into the
// value area (or, for the output-only objects, n bytes into out), restart, duplication and destruction.
bool CreateKeyedState(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash,
                      ::CRYPT_KEY_OBJECT *key, DWORD flags);
bool KeyedHashData(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const BYTE *data, DWORD length);
const BYTE *KeyedValueArea(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash);
bool KeyedOutput(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, BYTE *out, DWORD n);
bool RestartKeyed(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash);
bool DuplicateKeyedState(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_HASH_OBJECT *source,
                         CRYPT_HASH_OBJECT *copy);
void DestroyKeyedState(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash);
// The GOST HMACs' and key-carrying objects' own part of creation, duplication and destruction.
bool CreateGostKeyed(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash,
                     ::CRYPT_KEY_OBJECT *key);
bool DuplicateGostKeyed(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_HASH_OBJECT *source,
                        CRYPT_HASH_OBJECT *copy);
void DestroyGostKeyed(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash);

// The context of a GOST R 34.11-94 object, else null.
inline Gr3411Hash *Gr3411Of(CRYPT_HASH_OBJECT *hash) {
    if ((hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0 || HashAreaOf(hash->algId) != HashArea::Gr3411) return nullptr;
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
