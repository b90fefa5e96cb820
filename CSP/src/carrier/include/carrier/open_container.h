// The open-container record (`current_params`) with its names, key slots, authentication parameters, cached
// passwords and pending key set, the flags of its words, and the making, remaking and freeing of a record.
#pragma once

#include <stdint.h>

#include <asn1rt/asn1rt.h>
#include <support/supsys.h>
#include <support/ubimutex.h>
#include <winapi/crypt.h>

#include "provider/callctx.h"
#include "provider/container_record.h"
#include "provider/rwlock.h"

typedef struct set_info set_info;  // pending description of a key set
typedef struct FKCKCRead FKCKCRead;  // container information read from a header or a card
typedef struct auth_params_nk auth_params_nk;  // parameters of a split container
typedef struct carrier_part_of carrier_part_of;  // opened parts of a split container
typedef struct kcar_extensions kcar_extensions;  // a container's extension list with its codec context
typedef struct kcar_window_state kcar_window_state;  // the state of one password window

typedef struct rdr_list rdr_list;  // a reader-list slot of the carrier-layer context

/* reader_state bits of an open container. */
#define READER_CAPTURED 0x01u
#define READER_CONNECTED 0x02u
#define READER_APPLET 0x04u
#define READER_FOLDER 0x08u
#define READER_FILE 0x10u
#define READER_FOLDER_ENUM 0x20u
#define READER_LOGOUT_AFTER_FKC 0x40u

/* universal_flags of the reader. */
#define UNIVERSAL_HAS_FOLDERS 0x01u
#define UNIVERSAL_FOLDER_IS_NAME 0x02u
#define UNIVERSAL_NEW_NEEDS_PASSWORD 0x04u
#define UNIVERSAL_FKC 0x08u

/* fkc_flags of the reader. */
#define FKC_SECURE_MESSAGING 0x01u
#define FKC_HASHES 0x10u
#define FKC_SESPAKE_OWN_FORM 0x80u
#define FKC_CARD_HOLDS_INFO 0x100u /* the card itself tells its keys: no header file */

/* state_flags of an open container. */
#define STATE_INFO_CURRENT 0x0002u
#define STATE_FOLDER_EXISTS 0x0004u
#define STATE_HAS_KEYS 0x0008u
#define STATE_WINDOW_OPEN 0x0010u
#define STATE_NEW 0x0020u
#define STATE_NEEDS_PASSWORD 0x0040u
#define STATE_DELETED 0x0080u
#define STATE_HASH_VISUALISATION 0x0100u

/* names flags. */
#define NAME_CRC_VALID 0x1u
#define CARRIER_ONLY 0x2u

/* Acquisition flags the carrier layer reads. */
#define KCAR_OPEN_MACHINE_KEYSET 0x20u
#define KCAR_OPEN_SILENT 0x40u
#define KCAR_OPEN_NO_PASSWORD_CACHE 0x200000u
#define KCAR_OPEN_NO_CACHE 0x400000u

/* Number of authentication kinds (0x10 .. 0x50) and their slot index. */
#define KCAR_AUTH_KINDS 5
#define KCAR_AUTH_INDEX(kind) ((((kind)&0xF0u) >> 4) - 1)

/* The authentication kinds (bits 4-7 of a type word): the carrier's unblocking PIN, its PIN (the main credential
   where the carrier says so), the container's password (the main credential otherwise) and the carrier's two
   further credentials. */
#define KCAR_AUTH_KIND_UNBLOCKING 0x10u
#define KCAR_AUTH_KIND_PIN 0x20u
#define KCAR_AUTH_KIND_CONTAINER 0x30u
#define KCAR_AUTH_KIND_OTHER_1 0x40u
#define KCAR_AUTH_KIND_OTHER_2 0x50u
/* The methods (bits 0-3): a password the engine checks, the carrier's own login without a password, a password
   presented to the carrier, SESPAKE. */
#define KCAR_AUTH_METHOD_ENGINE 0u
#define KCAR_AUTH_METHOD_CARRIER_LOGIN 1u
#define KCAR_AUTH_METHOD_CARRIER_PASSWORD 2u
#define KCAR_AUTH_METHOD_SESPAKE 3u

typedef void (*kcar_key_destroy)(_KV_CALL_CTX_ *ctx, struct CRYPT_KEY_OBJECT *key);
typedef void (*kcar_hash_destroy)(_KV_CALL_CTX_ *ctx, struct CRYPT_HASH_OBJECT *hash);
/* The container's PBKDF2 routine: HMAC ALG_ID, password, salt, iterations, out; nonzero on success. */
typedef BOOL (*kcar_pbkdf2)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID prf, const BYTE *password,
                            DWORD passwordLength, const BYTE *salt, DWORD saltLength, DWORD iterations, BYTE *out,
                            DWORD outLength);

/* The parsed names of a container and its carrier; texts owned (pool 3) unless said otherwise. */
typedef struct carrier_names {
    const char *given_name; /* borrowed */
    char *reader_name;
    char *media_unique;
    char *folder;
    char *container_name;
    char carrier_type[256];
    uint16_t name_crc;
    DWORD flags;
} carrier_names;

/* The parameters of one authentication kind; the area after the term is the method's own. */
typedef struct auth_param {
    DWORD auth_type;
    DWORD min_length;
    DWORD max_length;
    char *term;
    union {
        struct {
            char *phrase;
            DWORD tries_left;
            DWORD utf8_passwords;
        } password; /* method 2 */
        struct {
            DWORD sespake_alg_id;
            struct CRYPT_PARAMS *sespake_params;
            struct CRYPT_PARAMS *sespake_hash_params;
            struct CRYPT_PARAMS *sespake_cipher_params;
        } sespake; /* method 3 */
    } u;
} auth_param;

/* A password of one kind; wiped before every free, enciphered in place while it sits in the shared cache. */
typedef struct kcar_password {
    DWORD auth_type;
    char text[161];
    BYTE iv[19];
    DWORD iv_len;
    BYTE divers_seed[8];
} kcar_password;

/* A secure-messaging context agreed with a card; wiped before it is freed. */
typedef struct sm_context {
    struct CRYPT_KEY_OBJECT *cipher_key;
    /* The card's answers, deciphered under a copy of cipher_key made with the context (owned): each direction keeps
       its own stream, and a key enciphering a message refuses to decipher. Null without the provider's copy. */
    struct CRYPT_KEY_OBJECT *decipher_key;
    struct CRYPT_HASH_OBJECT *mac_hash;
    DWORD kind;
    BYTE verifier[32];
    BYTE salt[16];
    kcar_key_destroy destroy_key;
    kcar_hash_destroy destroy_hash;
    kcar_pbkdf2 pbkdf2;
} sm_context;

/* Bits of a slot's attribute word beside the CryptoAPI key flags: a functional carrier's key that may agree keys,
   and the card's own key-permission bit. */
#define CARRIER_KEY_MAY_AGREE 0x2000u
#define CARRIER_KEY_CARD_PERMISSION 0x8000u

/* A key slot; an empty slot has both attribute words 1 and nothing else. */
typedef struct carrier_key {
    DWORD attributes;
    DWORD attributes2;
    DWORD key_spec;
    ALG_ID alg_id;
    struct CRYPT_PARAMS *key_params;
    struct KeyMaterial *private_key;
    struct KeyMaterial *public_key;
    DWORD cert_len;
    BYTE *cert;
    DWORD fp_len;
    BYTE *fp;
    const ASN1OBJID *enc_oid;
} carrier_key;

typedef struct carrier_key_slot {
    carrier_key key;
    DWORD unmasked;
} carrier_key_slot;

typedef struct current_params {
    DWORD header_version;
    char *sid;
    int32_t ref_count;
    carrier_names *names;
    KvC_RWLOCK_ lock;
    TUbiMutex_ *carrier_mutex;
    DWORD disable_saved_passwords;
    DWORD disable_cache_passwords;
    DWORD secure_level;
    DWORD reserved1;
    DWORD capture_arg;
    uint16_t state_flags;
    TSupSysContext_ *reader;
    uint8_t reader_state;
    DWORD universal_flags;
    DWORD fkc_flags;
    DWORD applet_count;
    DWORD applet_index;
    char open_file_access[4];
    int32_t open_file_index;
    kcar_extensions *extensions;
    DWORD cert_blob_1_len;
    BYTE *cert_blob_1;
    DWORD cert_blob_2_len;
    BYTE *cert_blob_2;
    DWORD auth_flags;
    auth_param auth_params[KCAR_AUTH_KINDS];
    uint16_t auth_positions;
    DWORD auth_positions_default;
    int32_t password_retry_left;
    kcar_password *cached_passwords[KCAR_AUTH_KINDS];
    struct sm_context *sm_context;
    DWORD sm_kind;
    DWORD post_action;
    DWORD post_action_done;
    union {
        char *folder;
        DWORD words[2];
    } post_action_arg;
    struct rdr_list *rdr_list;
    struct CRYPT_PARAMS *key_protection[2];
    carrier_key_slot keys[2];
    carrier_key *key_by_spec[3];
    DWORD auth_source;
    BYTE password_mac[16];
    const ASN1OBJID *password_mac_oid;
    DWORD password_mac_valid;
    BYTE password_salt[8];
    DWORD password_salt_len;
    char *enc_container_name;
    auth_params_nk *nk_params;
    uint8_t auth_state;
    int64_t old_primary_size;
    int64_t old_masks_size;
    int64_t reserved2;
    struct current_params *enc_parent;
    char *enc_carrier_name;
    struct current_params *enc_carrier_params;
    DWORD wrapped_key2_len;
    BYTE *wrapped_key2;
    DWORD wrapped_key2_mac_len;
    BYTE *wrapped_key2_mac;
    carrier_part_of *parts;
    BYTE *old_header;
    uint64_t old_header_len;
    struct set_info *set_info;
    volatile DWORD close_autownd_request;
    DWORD password_shown;
} current_params;

/* set_info flags. */
#define SET_INFO_AUTH_STATE 0x01u
#define SET_INFO_BACKUP 0x02u
#define SET_INFO_NO_KEY 0x04u
#define SET_INFO_PASSWORD 0x08u
#define SET_INFO_SECOND_KEY 0x10u

/* set_info changes bits. */
#define SET_CHANGE_ALL 0x01u
#define SET_CHANGE_FIRST_FILES 0x04u
#define SET_CHANGE_BOTH_FILES 0x08u
#define SET_CHANGE_REBUILD_PARTS 0x40u
#define SET_CHANGE_CONSENT 0x80u

/* The pending description of a key set: built from an open container, changed by an operation, then written.
   Its key slots share the container's materials, certificates and fingerprints unless the operation put new
   ones in; the writers only read it. */
typedef struct set_info {
    uint8_t flags;
    DWORD header_version;
    DWORD secure_level;
    DWORD changes;
    DWORD auth_source; /* 1 own password, 2 protecting container, 3 split container */
    BYTE password_mac[16];
    const ASN1OBJID *password_mac_oid;
    BYTE password_salt[8];
    DWORD password_salt_len;
    struct current_params *enc_parent;
    carrier_part_of *parts;
    struct current_params *enc_carrier;
    struct CRYPT_PARAMS *key_protection[2]; /* cipher parameters, hash parameters */
    carrier_key keys[2];
    kcar_extensions *extensions;
    kcar_password *new_password;
} set_info;

/* What a reader receives with every capture of its lock. */
typedef struct car_lock_request {
    _KV_CALL_CTX_ *ctx;
    current_params *params;
    _CRYPT_CONTAINER_ *container;
    HANDLE parent_window;
    DWORD open_flags;
    DWORD value;
} car_lock_request;

DWORD create_new_current_params(_KV_CALL_CTX_ *ctx, DWORD openFlags, const char *sid, const carrier_names *names,
                                const TSupSysContext_ *reader, rdr_list *list, DWORD positions,
                                current_params **params);
void delete_current_params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, BOOL unlock,
                           BOOL closeList);
DWORD remake_current_params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params **params);
DWORD makeSID(_KV_CALL_CTX_ *ctx, DWORD openFlags, const char *given, char **sid);
char *asn_get_container_name(_KV_CALL_CTX_ *ctx, const char *text);
DWORD copy_data(const void *source, uint64_t length, void *target, DWORD *size);

namespace zt::carrier {

/* The kind (bits 4-7) and the method (bits 0-3) of an authentication type word. */
inline DWORD AuthKindOf(DWORD type) { return type & 0xF0u; }
inline DWORD AuthMethodOf(DWORD type) { return type & 0x0Fu; }

/* Frees a key slot's certificate and fingerprint, destroys its key materials and leaves it empty. */
void ResetCarrierKey(_KV_CALL_CTX_ *ctx, carrier_key *key);

/* The name of a record's cross-process lock (pool 3), or null without memory. */
char *CarrierLockName(_KV_CALL_CTX_ *ctx, DWORD openFlags, const char *sid, const carrier_names *names);

/* Opens the named mutex of a carrier-layer lock: its lock file is created without following a symbolic link and
   without truncation, owner-only when the name carries a user key, else shared by every user. */
DWORD OpenCarrierMutex(const char *name, bool ownerOnly, TUbiMutex_ **mutex);

}  // namespace zt::carrier
