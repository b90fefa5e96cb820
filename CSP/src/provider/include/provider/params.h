// Parameter sets: the store entry (one per row of the built-in table, linked in a list owned by the
// provider), the working object that an entry gets when it is first connected, and the search of the
// provider's list by OID.
#pragma once

#include <capi/param_kinds.h>
#include <winapi/alg_id.h>
#include <winapi/export.h>
#include <winapi/types.h>

#include "provider/callctx.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DataBlob;
struct EllipticCurve;
struct CRYPT_PARAMS_ENTRY;

/* Flags of a row and of its store entry. */
#define CRYPT_PARAMS_FLAG_SELF_TEST 0x01u
#define CRYPT_PARAMS_FLAG_SIGN_SELF_TEST 0x02u
#define CRYPT_PARAMS_FLAG_DEFAULT 0x04u
#define CRYPT_PARAMS_FLAG_PRECOMPUTED 0x08u
#define CRYPT_PARAMS_FLAG_HIDDEN 0x20u

#define CRYPT_PARAMS_ENTRY_LINKED 3u

/* Where the configured default of a kind lives: a string value named after the kind. */
#define CRYPT_PARAMS_CONFIG_PATH "\\config\\OID\\"

/* An OID inside the provider: a count of arcs followed by the arcs. */
typedef struct KV_OID {
    DWORD count;
    DWORD arcs[1];
} KV_OID;

/* A value of a parameter-set row: its length in bytes and where it lies. */
typedef struct KV_PARAM_VALUE {
    DWORD length;
    const BYTE *value;
} KV_PARAM_VALUE;

/* A row of the built-in parameter-set table (the definition record of a set). Curve kinds use the curve
   part (q is also read from it before the set's curve is made; a is given in 4 bytes where it is small);
   kinds 30, 31, 50 and 52 the packed 64-byte S-box in table (kind 30 also its 32-byte start vector); kind
   48 the 512-byte linear map of GOST R 34.11-2012 in table; kind 51 the 256-byte L matrix of Kuznyechik
   in table. */
typedef struct OID_PARAMS_ROW {
    const KV_OID *oid;
    DWORD kind;
    DWORD flags;
    KV_PARAM_VALUE p, q, a, b, x, y;
    DWORD signFlag;
    DWORD mulMode;
    DWORD form;
    KV_PARAM_VALUE d;
    KV_PARAM_VALUE table;
    KV_PARAM_VALUE startVector;
    DWORD keyMeshing; /* cipher kinds: 1 key meshing, 0 none */
    DWORD cipherMode; /* cipher kinds: the default mode of keys made with the set */
    ALG_ID algId; /* cipher kinds 31 and 50: the set's cipher identifier */
    KV_PARAM_VALUE selfTest[2]; /* the self-tests' two values, where the row has them */
} OID_PARAMS_ROW;

/* A loaded parameter set. */
typedef struct CRYPT_PARAMS {
    DWORD kind;
    const KV_OID *oid;
    void *tables; /* expanded S-box blob, 2012 hash tables, Kuznyechik tables or curve parameters */
    union {
        struct DataBlob *startVector; /* kind 30 */
        struct DataBlob *pointTable; /* curve kinds */
        DWORD keyMeshing; /* cipher kinds 31, 50, 51, 52 */
    } second;
    struct EllipticCurve *curve;
    struct CRYPT_PARAMS_ENTRY *entry;
} CRYPT_PARAMS;

/* A parameter-store entry. */
typedef struct CRYPT_PARAMS_ENTRY {
    DWORD linkState;
    DWORD kind;
    struct CRYPT_PARAMS_ENTRY *next;
    struct CRYPT_PARAMS_ENTRY *prev;
    const struct OID_PARAMS_ROW *row;
    CRYPT_PARAMS *params;
    DWORD flags;
} CRYPT_PARAMS_ENTRY;

struct _CRYPT_CONTAINER_;

/* The built-in table of every known set, ended by a row whose OID is null. */
ZT_EXPORT extern const OID_PARAMS_ROW mOID_Params[];

/* Builds the store from the built-in table and sets the configured default of each kind. */
ZT_EXPORT BOOL CreateParamsStorage(_KV_CALL_CTX_ *ctx);
/* Frees every entry and its loaded set. */
ZT_EXPORT void DestroyParamsStorage(_KV_CALL_CTX_ *ctx);
/* Makes the working object of an entry (tables, curve) from its row. */
ZT_EXPORT CRYPT_PARAMS *CreateParams(_KV_CALL_CTX_ *ctx, CRYPT_PARAMS_ENTRY *entry);
/* The entry's working object, made on first use; null on failure or for a null entry. */
ZT_EXPORT CRYPT_PARAMS *ConnectCryptParams(_KV_CALL_CTX_ *ctx, CRYPT_PARAMS_ENTRY *entry);
/* The connected entry of this kind and OID (kind 0: any kind; no OID: the kind's current default). */
ZT_EXPORT CRYPT_PARAMS_ENTRY *ConnectContainerCryptParams_2(_KV_CALL_CTX_ *ctx, DWORD kind, const KV_OID *oid);
ZT_EXPORT CRYPT_PARAMS *connect_container_lpcrypt_params(_KV_CALL_CTX_ *ctx, DWORD kind, const KV_OID *oid);
ZT_EXPORT BOOL ResetDefaultParamTo(_KV_CALL_CTX_ *ctx, DWORD kind, const KV_OID *oid);
ZT_EXPORT BOOL ResetDefaultParamToAndStore(_KV_CALL_CTX_ *ctx, DWORD kind, const KV_OID *oid, const char *oidText);
/* The dotted OID of the index-th visible entry of a kind, optionally only those named by the filter. */
ZT_EXPORT BOOL EnumContainerCryptParams(_KV_CALL_CTX_ *ctx, CRYPT_PARAMS *const *filter, DWORD filterCount, DWORD kind,
                                        DWORD *length, char *text, DWORD index);

/* The GOST R 34.11-2012 tables of a connected set of kind 48 (aligned on 8 bytes); null for any other. */
ZT_EXPORT const uint64_t *CryptParamsStreebogTables(const CRYPT_PARAMS *params);

/* Default parameter sets of a key algorithm, taken from the container's defaults. */
ZT_EXPORT CRYPT_PARAMS *get_ec_params_by_algid(_KV_CALL_CTX_ *ctx, struct _CRYPT_CONTAINER_ *container, ALG_ID algId,
                                               DWORD keyBits);
ZT_EXPORT CRYPT_PARAMS *get_def_hash_params_by_algid(struct _CRYPT_CONTAINER_ *container, ALG_ID algId);
ZT_EXPORT CRYPT_PARAMS *get_def_cipher_params_by_algid(struct _CRYPT_CONTAINER_ *container, ALG_ID algId);

/* The cipher and MAC choice of a TLS key block (a master-hash object) that its keys are made for. */
typedef struct TLS_KEY_SUITE {
    ALG_ID macAlgId; /* the MAC's digest or GOST cipher */
    ALG_ID cipherAlgId;
    DWORD cipherKeyBits;
    DWORD ivBytes; /* the write IVs' length in the key block */
} TLS_KEY_SUITE;

/* The real algorithm and the key-size flags (length in bits in the high 16 bits) of a TLS pseudo key. */
ZT_EXPORT BOOL getTLSKeysAlgIdByPseudo(ALG_ID pseudo, ALG_ID *algId, DWORD *keySizeFlags, const TLS_KEY_SUITE *suite);

/* The first entry of the provider's list with this OID whose set is loaded; failing that, the last entry
   with this OID; null when none has it. */
ZT_EXPORT CRYPT_PARAMS_ENTRY *FindeOIDPointer(_KV_CALL_CTX_ *ctx, const KV_OID *oid);

#ifdef __cplusplus
}

namespace zt::provider {

// Two OIDs are equal when they are the same record or have the same arcs.
bool OidEqual(const KV_OID *a, const KV_OID *b);

}  // namespace zt::provider
#endif
