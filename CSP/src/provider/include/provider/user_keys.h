// The rules of the keys kept in a container: their validity period and its check against the
// container's permission byte, the private-key extensions stored with them (usage periods, control
// mode, audit record, advanced random state), the warning about GOST R 34.10-2001 keys, and whether the
// provider itself keeps the container's keys.
#pragma once

#include "provider/handles.h"
#include "provider/kcar.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ASN1CTXT;
struct CRYPT_KEY_OBJECT;

/* The arc of the provider's private-key extensions and the last arc of each. */
#define KVC_PKE_SIGNATURE_USAGE_PERIOD 9u
#define KVC_PKE_EXCHANGE_USAGE_PERIOD 10u
#define KVC_PKE_CONTROL_MODE 11u
#define KVC_PKE_AUDIT 12u
#define KVC_PKE_ADVANCED_RANDOM_STATE 13u

/* Container control-mode bits (from the provider parameter): limit by certificate, by usage period. */
#define KVC_KEY_TIME_BY_CERTIFICATE 0x80
#define KVC_KEY_TIME_BY_USAGE_PERIOD 0x40

/* A decoder of get_extension_by_id: 1 decoded, 0 nothing for the caller, -1 error. */
typedef int (*KvCExtensionDecoder)(const BYTE *der, DWORD length, void *data);

/* The in-memory advanced random state. */
typedef struct KVC_ADVANCED_RANDOM_STATE {
    BYTE r0[128];
    BYTE r1[128];
    DWORD counter;
} KVC_ADVANCED_RANDOM_STATE;

/* A decoded audit record: its time, the data length and up to 64 data bytes. */
typedef struct KVC_AUDIT_INFO {
    FILETIME time;
    DWORD length;
    BYTE data[64];
} KVC_AUDIT_INFO;

/* What decode_pkup_notAfter fills: the end found and whether the key is on a functional carrier. */
typedef struct KVC_PKUP_DECODE {
    SYSTEMTIME end;
    DWORD functionalCarrier;
} KVC_PKUP_DECODE;

/* The end of a validity period that starts at start: 15 months, or 36 on a functional key carrier. */
SYSTEMTIME CalculateKeyValidityTime(SYSTEMTIME start, DWORD functionalCarrier);
/* TRUE unless the validity data cannot be read or ControlKeyTimeValidity is out of range; an expired
   key loses its rights in the container's permission byte instead. */
BOOL SetupAndCheckKeyTimeValidity(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec);
/* 1 when an extension of the OID (the provider arc's last number) was decoded, 0 when none, -1 on error. */
int get_extension_by_id(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD lastArc, KvCExtensionDecoder decoder,
                        void *data);
int decode_pkup_notAfter(const BYTE *der, DWORD length, void *data);
int decode_pktvcm(const BYTE *der, DWORD length, void *data);
int decode_advanced_random_state(const BYTE *der, DWORD length, void *data);
int decode_vessa_audit_info(const BYTE *der, DWORD length, void *data);
int get_private_key_advanced_random_state(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container,
                                          KVC_ADVANCED_RANDOM_STATE *state);
BOOL set_private_key_advanced_random_state(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container,
                                           const KVC_ADVANCED_RANDOM_STATE *state);
/* The audit record of a key pair (algorithm), data null for the zero block of the pair's size. */
BOOL set_private_key_kp_audit_extension(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID pairAlgId,
                                        const BYTE *data, DWORD length, const SYSTEMTIME *time);
/* The container's audit record decoded: 1 found, 0 none, -1 without an output or on error. */
int get_private_key_kp_audit_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, KVC_AUDIT_INFO *info);
/* Whether a key may carry an audit record: a GOST signature key whose usage end is known, stored in a
   container the provider keeps itself. */
BOOL KvCIsAuditableKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct CRYPT_KEY_OBJECT *key);
/* Key parameter 0x800000D2 (the 76-byte audit record) and 0x800000D1 (starts the record). */
BOOL GetKeyPairAuditInfo(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE *data, DWORD *length);
BOOL SetKeyPairAudit(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct CRYPT_KEY_OBJECT *key);
/* Replaces the L-byte value to sign with the hash of the previous audit value, the time and the value, and
   records it with that time. */
struct CRYPT_HASH_OBJECT;
BOOL make_audit_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct CRYPT_HASH_OBJECT *hash,
                     ALG_ID pairAlgId, DWORD L, BYTE *value);
/* The usage-period extension of a new key: its DER in *der (the codec context's heap), its last arc. */
BOOL make_private_key_usage_period_extension(_KV_CALL_CTX_ *ctx, struct ASN1CTXT *codec, DWORD keySpec,
                                             DWORD functionalCarrier, KvCKeyExtension *extension,
                                             _CRYPT_CONTAINER_ *container);
/* TRUE when the operation may go on; generation 1 for key generation, 0 for signing. */
BOOL warning_for_2001_keys(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD generation);
/* TRUE when the provider itself keeps the container's keys (no functional key carrier). */
BOOL is_simple_csp(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container);

/* A new GOST or elliptic-curve key pair, not registered; flag 0x40 (pre-generated) draws no seed. */
struct CRYPT_KEY_OBJECT *create_random_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec,
                                           ALG_ID algId, DWORD flags, struct CRYPT_PARAMS *curve,
                                           struct CRYPT_PARAMS *hashParams, struct CRYPT_PARAMS *cipherParams);
/* Writes a key's stored material with the usage-period and control-mode extensions (the record's own extensions are
   replaced by them). */
BOOL set_material_with_extensions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct KeyMaterial *material,
                                  const void *curveParams, const KvCNewKeyRecord *key);
/* Writes a new pair to the carrier with its usage-period (and control-mode) extensions. */
/* A key's attributes as the carrier keeps them: the generation flags (0x1 exportable, 0x2000 may agree, 0x4000
   archivable, 0x8000) that opening the key reads back. */
DWORD StoredAttributes(const struct CRYPT_KEY_OBJECT *key);
BOOL set_private_key_with_extensions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, struct CRYPT_KEY_OBJECT *pair,
                                     DWORD keySpec);
BOOL write_key_to_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, struct CRYPT_KEY_OBJECT *pair,
                          DWORD keySpec);

/* The stored user key of a request (key spec or algorithm), registered; open flag 0x800 defers its material. */
struct CRYPT_KEY_OBJECT *CreateUserCryptObject(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD request,
                                               DWORD flags, DWORD openFlags);
struct CRYPT_KEY_OBJECT *create_one_user_object(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD request,
                                                DWORD flags, DWORD openFlags, DWORD keySpec);

/* The symmetric key of the exchange slot (request 0x80000005), registered. */
struct CRYPT_KEY_OBJECT *create_at_symmetric_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId,
                                                 DWORD openFlags);

/* User keys of functional key carriers: a registered public key of the card's point (with a placeholder
   private slot), the key of a key spec read from the card, and a new key made on the card. */
struct CRYPT_KEY_OBJECT *CreateUserKeyByPoint(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec,
                                              ALG_ID algId, const struct KV_OID *curveOid, const BYTE *point,
                                              DWORD pointLength, DWORD archivable);
struct CRYPT_KEY_OBJECT *GetUserKeyFromFKC(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec);
struct CRYPT_KEY_OBJECT *create_fkc_key_with_extensions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId,
                                                        DWORD flags, struct CRYPT_PARAMS *curve,
                                                        struct CRYPT_PARAMS *cipherParams, DWORD keySpec,
                                                        DWORD writeExtensions, DWORD writeDigestParams);

/* Writes one private-key extension of the container (the provider arc's last number, its DER). */
BOOL StoreExtension(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD lastArc, const BYTE *der, DWORD length);

/* An imported private key (material taken over) made the user key of a key spec of a real container: written
   to the carrier and opened again, or set on a functional carrier that accepts keys; NTE_EXISTS when the
   container has one. */
struct KeyMaterial;
struct CRYPT_KEY_OBJECT *StoreImportedUserKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container,
                                              struct KeyMaterial *material, ALG_ID algId, DWORD keySpec, DWORD flags,
                                              struct CRYPT_PARAMS *params, const struct KV_OID *cipherOid,
                                              DWORD writeDigestParams);

/* The current UTC time of the provider's clock as a SYSTEMTIME. */
BOOL KvCGetSystemTime(_KV_CALL_CTX_ *ctx, SYSTEMTIME *now);

/* Fills the user-key rows of the built families' table (generation, carrier writing, the 2001 warning). */
void InstallUserKeys(void);

#ifdef __cplusplus
}
#endif
