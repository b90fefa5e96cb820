// The provider's way to the carrier and container layers: one table of their kcar_* functions, which
// those layers fill when the engine starts. Until then every entry answers "no carrier layer"
// (NTE_PROVIDER_DLL_FAIL; TRUE/FALSE functions FALSE with that code).
#pragma once

#include "provider/handles.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeyMaterial;

/* A counted buffer: its length and data. */
typedef struct KvCBuffer {
    DWORD length;
    BYTE *data;
} KvCBuffer;

/* A private-key extension as kcar_set_extension takes a list of them and kcar_set_material a new key's:
   its OID (provider form) and its DER value. kcar_enum_extensions_next writes the OID as a count followed
   by its arcs (room for 129 words) and the value into the buffer (at most kcar_enum_extensions_maxlens). */
typedef struct KvCKeyExtension {
    const struct KV_OID *oid;
    DWORD length;
    const BYTE *value;
} KvCKeyExtension;

/* What kcar_set_material writes as a new key of the container (its description argument); the public
   point rides along for carriers that keep it rather than recompute it. */
typedef struct KvCNewKeyRecord {
    const struct KeyMaterial *publicMaterial;
    ALG_ID algId;
    DWORD keySpec;
    DWORD flags;
    const void *curveParams;
    const void *cipherParams;
    const KvCKeyExtension *extensions;
    DWORD extensionCount;
    DWORD writeDigestParams;
} KvCNewKeyRecord;

typedef _KV_CALL_CTX_ KcarCtx;
typedef _CRYPT_CONTAINER_ KcarContainer;

typedef struct KvCCarrierLayer {
    /* Carriers and authentication */
    void (*kcar_close_rdr_list)(KcarCtx *ctx, void *list);
    BOOL(*kcar_create_full_fkc_signature)
    (KcarCtx *ctx, KcarContainer *container, const BYTE *hash, DWORD length, ALG_ID hashAlg, const void *hashParams,
     DWORD keySpec, LPCWSTR description, DWORD flags, BYTE *output, DWORD *outputLength);
    void (*kcar_done)(KcarCtx *ctx, void *context);
    void (*kcar_enum_containers_close)(KcarCtx *ctx, void *enumeration);
    DWORD (*kcar_enum_containers_get_flags)(void *enumeration);
    void (*kcar_enum_containers_set_flag)(void *enumeration, DWORD flag);
    DWORD (*kcar_enum_containers_get_maxlen)(DWORD flags);
    DWORD (*kcar_enum_containers_next)(KcarCtx *ctx, void *enumeration, KvCBuffer *buffer);
    DWORD(*kcar_enum_containers_open)
    (KcarCtx *ctx, KcarContainer *container, void *readerList, const char *media, void **enumeration, DWORD *maxLength,
     DWORD flags);
    void *(*kcar_enum_extensions_open)(KcarCtx *ctx, KcarContainer *container);
    DWORD (*kcar_enum_extensions_maxlens)(void *enumeration);
    BOOL (*kcar_enum_extensions_next)(KcarCtx *ctx, void *enumeration, DWORD *oid, KvCBuffer *buffer);
    void (*kcar_enum_extensions_close)(KcarCtx *ctx, void *enumeration);
    void (*kcar_enum_readers_close)(KcarCtx *ctx, void *enumeration);
    DWORD (*kcar_enum_readers_next)(KcarCtx *ctx, void *enumeration, const char *media, KvCBuffer *buffer);
    DWORD(*kcar_enum_readers_open)
    (KcarCtx *ctx, KcarContainer *container, void *readerList, void **enumeration, DWORD flags, DWORD *maxLength);
    /* Makes the key on a functional key carrier (or sets the given private material there) and gives its
       public point, X then Y least significant byte first, into the KvCBuffer publicMaterial (length in/out). */
    DWORD(*kcar_fkc_create_user_key)
    (KcarCtx *ctx, KcarContainer *container, const struct KeyMaterial *privateMaterial, DWORD flags,
     const void *curveParams, ALG_ID algId, DWORD keySpec, const void *cipherParams, const void *extension,
     DWORD digestFlag, const BYTE *seed, DWORD seedLength, void *publicMaterial);
    BOOL (*kcar_get_container_name)(KcarCtx *ctx, void *carrier, DWORD *length, char *buffer);
    DWORD (*kcar_get_enum_readers_maxlen)(void);
    /* A message of the carrier layer's catalogue in the user's language (rAllocMemory, pool KV_POOL_DATA). */
    char *(*kcar_get_export_utf8_string)(KcarCtx *ctx, DWORD message);
    BOOL (*kcar_get_fqcn)(KcarCtx *ctx, KcarContainer *container, DWORD *length, char *buffer, DWORD flags);
    DWORD (*kcar_get_key_enc_oid)(KcarCtx *ctx, KcarContainer *container, DWORD keySpec, const void **oid);
    /* The stored public point (a KvCBuffer as for kcar_fkc_create_user_key) and its curve's CRYPT_PARAMS. */
    BOOL(*kcar_get_public_key)
    (KcarCtx *ctx, KcarContainer *container, DWORD keySpec, void *publicMaterial, const void **params);
    BOOL (*kcar_get_refreshed_rdr_list)(KcarCtx *ctx, void *carrier, void **list);
    BOOL (*kcar_get_unique_name)(KcarCtx *ctx, KcarContainer *container, void *carrier, char **text);
    DWORD (*kcar_get_wnd_list)(KcarCtx *ctx, KcarContainer *container, DWORD *length, BYTE *buffer, DWORD flags);
    DWORD (*kcar_get_wnd_reader_icon)(KcarCtx *ctx, KcarContainer *container, DWORD *length, BYTE *buffer, DWORD flags);
    DWORD(*kcar_hash_check_hashval)
    (KcarCtx *ctx, KcarContainer *container, void *carrier, void *carrierHash, const BYTE *value, DWORD length);
    DWORD(*kcar_hash_data)
    (KcarCtx *ctx, KcarContainer *container, void *connection, void *carrierHash, const BYTE *data, DWORD length);
    DWORD (*kcar_hash_destroy)(KcarCtx *ctx, KcarContainer *container, void *connection, void **carrierHash);
    DWORD (*kcar_hash_init)(KcarCtx *ctx, KcarContainer *container, void *carrier, ALG_ID algId, void **carrierHash);
    void *(*kcar_init)(KcarCtx *ctx);
    BOOL (*kcar_is_able_dh)(KcarCtx *ctx, KcarContainer *container, DWORD keySpec, DWORD *mode);
    DWORD (*kcar_is_able_set_key)(KcarCtx *ctx, KcarContainer *container, DWORD *answer);
    DWORD (*kcar_is_bad_rng)(KcarCtx *ctx, KcarContainer *container, DWORD *flag);
    BOOL (*kcar_nk_sync)(KcarCtx *ctx, KcarContainer *container, void *otherCarrier);
    DWORD (*kcar_open_rdr_list)(KcarCtx *ctx, void **list);
    DWORD(*kcar_perform_dh)
    (KcarCtx *ctx, KcarContainer *container, DWORD keySpec, const BYTE *ukm, DWORD ukmLength, const BYTE *peerBlob,
     DWORD blobLength, const BYTE *mask, BYTE *secret);
    BOOL (*kcar_pin_info)(KcarCtx *ctx, KcarContainer *container, DWORD *length, BYTE *buffer);
    BOOL (*kcar_auth_info)(KcarCtx *ctx, KcarContainer *container, DWORD *length, BYTE *buffer);
    BOOL (*kcar_get_passwd_term)(KcarCtx *ctx, KcarContainer *container, DWORD *length, BYTE *buffer, DWORD flags);
    DWORD(*kcar_select_container)
    (KcarCtx *ctx, KcarContainer *container, void *readerList, const char *media, DWORD flags, const char *description,
     char *output, DWORD *length);
    BOOL (*kcar_set_extension)(KcarCtx *ctx, KcarContainer *container, const void *extensions, DWORD count);
    /* PIN and password changes: the PIN record, another handle's carrier, the handles' containers, the
       authentication data, or the flags or enable word alone. */
    BOOL (*kcar_set_pin)(KcarCtx *ctx, KcarContainer *container, const void *data, DWORD flags);
    BOOL (*kcar_set_pin_enc)(KcarCtx *ctx, KcarContainer *container, const void *data, DWORD flags);
    BOOL (*kcar_set_pin_nk)(KcarCtx *ctx, KcarContainer *container, const void *data, DWORD flags);
    BOOL (*kcar_change_pin)(KcarCtx *ctx, KcarContainer *container, const void *data, DWORD flags);
    BOOL (*kcar_change_pin_enc)(KcarCtx *ctx, KcarContainer *container, const void *data, DWORD flags);
    BOOL (*kcar_change_pin_nk)(KcarCtx *ctx, KcarContainer *container, const void *data, DWORD flags);
    BOOL (*kcar_change_auth)(KcarCtx *ctx, KcarContainer *container, const void *data, DWORD flags);
    BOOL (*kcar_clear_passwd)(KcarCtx *ctx, KcarContainer *container, const void *data, DWORD flags);
    BOOL (*kcar_set_disable_passwords)(KcarCtx *ctx, KcarContainer *container, const void *data, DWORD flags);
    DWORD (*kcar_set_wnd_reader_info)(KcarCtx *ctx, KcarContainer *container, const void *info);
    DWORD (*kcar_should_close_autownd)(KcarContainer *container);

    /* Container storage */
    BOOL (*kcar_cache_size_get)(BYTE *record);
    BOOL (*kcar_cache_size_set)(KcarCtx *ctx, DWORD acquireFlags, void *context, const BYTE *record);
    BOOL(*kcar_check_fp)
    (KcarCtx *ctx, KcarContainer *container, void *carrier, const BYTE *certificate, DWORD length, DWORD keySpec);
    DWORD (*kcar_close)(KcarCtx *ctx, KcarContainer *container, void *carrier);
    DWORD (*kcar_delete)(KcarCtx *ctx, KcarContainer *container, void *carrier);
    BOOL(*kcar_get_attributes)
    (KcarCtx *ctx, KcarContainer *container, DWORD keySpec, DWORD mask1, DWORD *word1, DWORD mask2, DWORD *word2);
    BOOL (*kcar_get_carrier_types)(KcarCtx *ctx, BYTE *types);
    BOOL (*kcar_set_carrier_types)(KcarCtx *ctx, const BYTE *data, DWORD flags);
    BOOL (*kcar_get_certificate)(KcarCtx *ctx, KcarContainer *container, DWORD *length, BYTE *buffer, DWORD keySpec);
    BOOL (*kcar_get_certstore)(KcarCtx *ctx, KcarContainer *container, BYTE *buffer, DWORD *length, DWORD selector);
    BOOL(*kcar_set_root_certstore)
    (KcarCtx *ctx, KcarContainer *container, const BYTE *data, DWORD flags, DWORD selector);
    DWORD (*kcar_get_container_hash_params)(KcarCtx *ctx, KcarContainer *container, const void **params);
    DWORD (*kcar_get_container_cipher_params)(KcarCtx *ctx, KcarContainer *container, const void **params);
    BOOL (*kcar_get_container_version)(KcarCtx *ctx, KcarContainer *container, DWORD *version);
    BOOL (*kcar_set_container_version)(KcarCtx *ctx, KcarContainer *container, DWORD version);
    BOOL (*kcar_get_fp)(KcarCtx *ctx, KcarContainer *container, DWORD keySpec, KvCBuffer *fingerprint);
    BOOL (*kcar_get_hardware_store_flags)(KcarCtx *ctx, KcarContainer *container, DWORD *flags);
    BOOL (*kcar_set_hardware_store_flags)(KcarCtx *ctx, KcarContainer *container, DWORD flags);
    BOOL (*kcar_get_carrier_flags)(KcarCtx *ctx, void *carrier, BYTE *flags);
    BOOL (*kcar_get_key_alg_id)(KcarCtx *ctx, KcarContainer *container, ALG_ID *algId, DWORD keySpec);
    BOOL (*kcar_get_key_length)(KcarCtx *ctx, KcarContainer *container, void *carrier, DWORD keySpec, DWORD *length);
    DWORD (*kcar_get_key_oids)(KcarCtx *ctx, KcarContainer *container, const void **sets, DWORD *count);
    BOOL (*kcar_get_key_param)(KcarCtx *ctx, KcarContainer *container, const void **params, DWORD keySpec);
    BOOL (*kcar_get_keyset_enum)(KcarCtx *ctx, KcarContainer *container, BYTE *record);
    BOOL(*kcar_get_material_with_public)
    (KcarCtx *ctx, KcarContainer *container, void *carrier, struct KeyMaterial *privateMaterial, void *publicMaterial,
     DWORD keySpec);
    BOOL (*kcar_get_nk_header)(KcarCtx *ctx, KcarContainer *container, BYTE *buffer, DWORD *length);
    BOOL (*kcar_set_nk_header)(KcarCtx *ctx, KcarContainer *container, const void *header);
    BOOL (*kcar_get_priv_keylen)(KcarCtx *ctx, KcarContainer *container, DWORD keySpec, DWORD *length);
    BOOL (*kcar_get_smartcard_reader)(KcarCtx *ctx, KcarContainer *container, DWORD *length, BYTE *buffer);
    BOOL (*kcar_get_smartcard_guid)(KcarCtx *ctx, KcarContainer *container, DWORD *length, BYTE *buffer);
    BOOL (*kcar_is_old_csp)(KcarContainer *container);
    BOOL (*kcar_load_container)(KcarCtx *ctx, KcarContainer *container);
    BOOL (*kcar_read_carrier)(KcarCtx *ctx, KcarContainer *container, void *carrier);
    BOOL (*kcar_open)(KcarCtx *ctx, KcarContainer *container, const char *name, DWORD acquireFlags, void **carrier);
    BOOL (*kcar_password_cache_get)(KcarCtx *ctx, void *carrier, DWORD acquireFlags, DWORD *word);
    BOOL (*kcar_password_cache_set)(KcarCtx *ctx, DWORD word);
    BOOL (*kcar_same_media)(KcarCtx *ctx, KcarContainer *container, const KvCBuffer *media);
    BOOL (*kcar_set_as_default)(KcarCtx *ctx, KcarContainer *container);
    BOOL(*kcar_set_certificate)
    (KcarCtx *ctx, KcarContainer *container, void *key, DWORD length, const BYTE *certificate, DWORD keySpec);
    BOOL(*kcar_set_container_param)
    (KcarCtx *ctx, KcarContainer *container, DWORD param, const BYTE *data, DWORD length);
    BOOL(*kcar_set_material)
    (KcarCtx *ctx, KcarContainer *container, void *carrier, const struct KeyMaterial *material, DWORD option,
     const void *params, const void *description);
} KvCCarrierLayer;

/* The table in force. */
const KvCCarrierLayer *KvCCarrierFunctions(void);
/* The carrier and container layers install their table at engine start; null restores "no carrier layer". */
void KvCInstallCarrierLayer(const KvCCarrierLayer *layer);
/* The table whose entries all answer "no carrier layer". */
const KvCCarrierLayer *KvCNoCarrierLayer(void);

#ifdef __cplusplus
}
#endif
