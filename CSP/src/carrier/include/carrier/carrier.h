// The carrier layer and the key container storage as their parts see one another: the shared records (the
// carrier-layer context, reader lists, the open-container record with its key slots, names, authentication
// parameters, cached passwords and secure-messaging contexts) and every function that one part calls in
// another. The parts call each other in circles (opening reaches the container cache, deleting a record
// reaches the authentication, split-container and storage parts), so they are declared here together.
//
// Internal functions take the provider call context first and return 0 or a 32-bit code; the kcar_* entry
// points of the provider's table return TRUE/FALSE and leave the code in the call context.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <cstring>
#include <functional>

#include <asn1rt/asn1rt.h>
#include <secmem/secmem.h>
#include <support/supporttime.h>
#include <support/rdr.h>
#include <support/supsys.h>
#include <support/ubimutex.h>
#include <winapi/crypt.h>
#include <winapi/errors.h>

#include "provider/callctx.h"
#include "provider/container_record.h"
#include "provider/rwlock.h"

namespace zt::carrier {

/* The layer's BOOL answer of a code: TRUE for 0, else FALSE with the code as the last error. */
inline BOOL Answer(_KV_CALL_CTX_ *ctx, DWORD rc) {
    if (rc == 0) return TRUE;
    rSetLastError(ctx, rc);
    return FALSE;
}

}  // namespace zt::carrier

struct KeyMaterial;
struct DataBlob;
struct CRYPT_PARAMS;
struct KV_OID;
struct PRSGenerator;
struct CRYPT_KEY_OBJECT;
struct CRYPT_HASH_OBJECT;
struct CContext;
struct EllipticCurve;
struct EllipticPoint;
struct TRdrFolderEnum_;
struct TRdrHash_;
struct ASN1T_GostKeyContainerName;
struct ASN1T_GostPrivateKeys;
struct ASN1T_GostPrivateMasks;
struct ASN1T_AlgorithmIdentifier;

// ---- Records of later parts, complete where those parts define them ----------------------------------------

typedef struct set_info set_info;  // pending description of a key set
typedef struct FKCKCRead FKCKCRead;  // container information read from a header or a card
typedef struct auth_params_nk auth_params_nk;  // parameters of a split container
typedef struct carrier_part_of carrier_part_of;  // opened parts of a split container
typedef struct kcar_extensions kcar_extensions;  // a container's extension list with its codec context
typedef struct kcar_window_state kcar_window_state;  // the state of one password window

// ---- The carrier layer's list and tree --------------------------------------------------------------------

typedef void (*car_terminator)(_KV_CALL_CTX_ *ctx, void *value);
/* Nonzero when a sorts before b. */
typedef int (*car_less)(const void *a, const void *b);

typedef struct car_list_node {
    struct car_list_node *previous;
    struct car_list_node *next;
    void *value;
} car_list_node;

typedef struct car_list {
    car_terminator terminator;
    car_list_node *first;
    car_list_node *last;
    uint64_t count;
} car_list;

typedef struct car_tree_node {
    struct car_tree_node *left;
    struct car_tree_node *right;
    struct car_tree_node *parent;
    void *key;
    void *value;
} car_tree_node;

typedef struct car_tree {
    car_tree_node *root;
    car_terminator key_terminator;
    car_terminator value_terminator;
    car_less less;
    uint64_t count;
} car_tree;

// ---- Constants --------------------------------------------------------------------------------------------

/* The codes the carrier layer meets live in winapi/errors.h; ERROR_WRONG_DISK there tells that the carrier
   in the reader is not the one asked for. */

/* Reader request codes: a reader demands a step of the carrier layer before its call is tried again. */
#define RDR_REQUEST_MASK 0x252D1000u
#define RDR_REQUEST_LOGIN_10 0x252D1210u
#define RDR_REQUEST_LOGIN_20 0x252D1220u
#define RDR_REQUEST_LOGIN_30 0x252D1230u
#define RDR_REQUEST_LOGIN_40 0x252D1240u
#define RDR_REQUEST_LOGIN_50 0x252D1250u
#define RDR_REQUEST_RECONNECT 0x252D1301u
#define RDR_REQUEST_SELECT_APPLET 0x252D1302u
#define RDR_REQUEST_OPEN_FOLDER 0x252D1303u
#define RDR_REQUEST_OPEN_FILE 0x252D1304u
#define RDR_REQUEST_LOGOUT 0x252D1305u
#define RDR_REQUEST_CHANGE_ALL_PASSWORDS 0x252D1400u
#define RDR_REQUEST_CHANGE_PASSWORD_10 0x252D1410u
#define RDR_REQUEST_CHANGE_PASSWORD_20 0x252D1420u
#define RDR_REQUEST_SET_HW_PASSWORD 0x252D1430u
/* Any code with all these bits is a reader request. */
#define RDR_IS_REQUEST(code) (((code)&RDR_REQUEST_MASK) == RDR_REQUEST_MASK)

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

/* The rounds of every reader call and of the request driver. */
#define KCAR_READER_ROUNDS 20

// ---- Carrier-layer context (one per provider) ---------------------------------------------------------------

/* Parameter-set ids of SESPAKE as readers number them; an empty list has no array and count 0. */
typedef struct kcar_id_list {
    DWORD *ids;
    uint64_t count;
} kcar_id_list;

/* One reader-list slot: the registered reader modules and when they go stale. */
typedef struct rdr_list {
    TSupportTime_ expires;
    TSupSysList_ *modules;
    DWORD busy;
} rdr_list;

typedef void (*kcar_key_destroy)(_KV_CALL_CTX_ *ctx, struct CRYPT_KEY_OBJECT *key);
typedef void (*kcar_hash_destroy)(_KV_CALL_CTX_ *ctx, struct CRYPT_HASH_OBJECT *hash);
/* The container's PBKDF2 routine: HMAC ALG_ID, password, salt, iterations, out; nonzero on success. */
typedef BOOL (*kcar_pbkdf2)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID prf, const BYTE *password,
                            DWORD passwordLength, const BYTE *salt, DWORD saltLength, DWORD iterations, BYTE *out,
                            DWORD outLength);

typedef struct kcar_context {
    pthread_mutex_t rdr_mutex;
    DWORD dynamic_readers;
    TSupportTime_ rdr_refresh_interval;
    uint64_t rdr_cache_size;
    rdr_list *rdr_cache;
    KvC_RWLOCK_ params_cache_lock;
    car_tree params_cache;
    car_tree uncreated_names;
    DWORD params_cache_capacity;
    KvC_RWLOCK_ password_cache_lock;
    car_tree password_cache;
    KvC_RWLOCK_ sm_cache_lock;
    car_tree sm_cache;
    KvC_RWLOCK_ config_lock;
    DWORD cache_disabled;
    DWORD disable_saved_passwords;
    DWORD disable_cache_passwords;
    DWORD filter_enum_by_provider_type;
    uint16_t auth_positions;
    uint16_t auth_positions_high;
    DWORD default_header_version;
    DWORD enabled_carrier_types;
    DWORD enabled_ops_for_disabled_carriers;
    DWORD show_select_window_on_delete;
    DWORD password_retry;
    struct CRYPT_KEY_OBJECT *password_cache_key;
    kcar_key_destroy password_cache_key_destroy;
    pthread_mutex_t password_key_mutex; /* serialises the making of password_cache_key */
    kcar_id_list prefer_sespake_params;
    kcar_id_list banned_sespake_params;
    TSupSysList_ *hvis_modules;
} kcar_context;

// ---- Open-container record ----------------------------------------------------------------------------------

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

// ---- Reader information of the selection window ---------------------------------------------------------------

#define ICSR_ICONS 5
#define ICSR_UNITS 10

/* One reader as the selection window lists it; texts in the engine's code page (pool 3). The icon keys belong
   to the window's icon cache. */
typedef struct ICSR {
    char *reader_label;
    char *unit_term;
    uint64_t icon_count;
    const char *icon_keys[ICSR_ICONS];
    uint64_t unit_count;
    DWORD unit_status[ICSR_UNITS];
    char *unit_label[ICSR_UNITS];
    char *unit_text[ICSR_UNITS];
} ICSR;

/* A reader icon kept in the selection window's icon cache, keyed by the reader label, a NUL and the icon
   number 0..4. */
typedef struct reader_icon {
    HANDLE icon;
    DWORD chunks_sent;
} reader_icon;

/* The numbered request of the selection window's protocol. */
typedef struct wnd_request {
    DWORD type;
    void *first;
    void *second;
    DWORD values[3];
} wnd_request;

/* What the window hands back to its callbacks: the first fields of the selection record. */
typedef struct kvui_window_info {
    void *provider;
    _CRYPT_CONTAINER_ *container;
} kvui_window_info;

/* The selection record of one reader-selection window; it begins as the window's information record. */
typedef struct reader_selection {
    void *provider;
    _CRYPT_CONTAINER_ *container;
    HANDLE list_notifier;
    car_tree icon_cache;
    DWORD open_flags;
    const carrier_names *names;
    DWORD auth_positions;
    struct rdr_list *rdr_list;
    struct current_params *chosen;
} reader_selection;

/* The reader-selection window's configuration; texts in UTF-8 but the title. */
typedef struct reader_select_config {
    uint64_t parent_window;
    uint16_t code_page;
    DWORD open_flags;
    char *title;
    char *prompt;
    char *second_prompt;
    char *default_reader;
    DWORD (*list_open)(const kvui_window_info *info, void *argument, BYTE *buffer);
    DWORD (*list_next)(const kvui_window_info *info, void *argument, DWORD *size, BYTE *buffer);
    DWORD (*list_free)(const kvui_window_info *info, void *argument);
    DWORD (*delete_hselreader)(const kvui_window_info *info, void *argument, void *entry);
    DWORD (*set_answer)(const kvui_window_info *info, void *argument, void *entry, DWORD applet);
    DWORD (*set_default)(const kvui_window_info *info, void *argument, void *entry);
    DWORD (*icon_transmit)(const kvui_window_info *info, void *argument, const void *iconKey, DWORD width,
                           DWORD height, DWORD bits, DWORD *size, BYTE *buffer);
    char provider_name[256];
} reader_select_config;

// ---- Carrier-layer context and configuration --------------------------------------------------------------

void *kcar_init(_KV_CALL_CTX_ *ctx);
void kcar_done(_KV_CALL_CTX_ *ctx, void *context);
DWORD kcar_open_rdr_list(_KV_CALL_CTX_ *ctx, void **list);
void kcar_close_rdr_list(_KV_CALL_CTX_ *ctx, void *list);
BOOL kcar_get_refreshed_rdr_list(_KV_CALL_CTX_ *ctx, void *params, void **list);
BOOL kcar_refresh_rdr_list(_KV_CALL_CTX_ *ctx, rdr_list *list);
DWORD get_fullfilled_rdr_list(_KV_CALL_CTX_ *ctx, const TSupportTime_ *interval, rdr_list *list);
void get_start_auth_positions(_KV_CALL_CTX_ *ctx, DWORD openFlags, DWORD *positions);
void get_cache_enable_flag(_KV_CALL_CTX_ *ctx, DWORD openFlags, DWORD *enabled);
DWORD get_default_carrier_types(_KV_CALL_CTX_ *ctx, DWORD *types, DWORD *operations);
DWORD set_default_carrier_types(_KV_CALL_CTX_ *ctx, DWORD types, DWORD operations);
DWORD set_default_auth_positions(_KV_CALL_CTX_ *ctx, DWORD positions);
DWORD ReadSMList(_KV_CALL_CTX_ *ctx, const char *path, kcar_id_list *list);
DWORD init_prefer_list(kcar_context *context, kcar_id_list *list, DWORD fkc);
DWORD init_ban_list(kcar_context *context, kcar_id_list *list);
void list_done(kcar_id_list *list);
DWORD find_suitable_id(_KV_CALL_CTX_ *ctx, const kcar_id_list *preferred, const kcar_id_list *banned,
                       const kcar_id_list *card, struct CRYPT_PARAMS **params);

// ---- Container parameters for the provider (configuration members) -----------------------------------------

/* The cache-size record of provider parameter 115 and the carrier-type pair of parameter 217. */
typedef struct kcar_cache_size {
    DWORD size;
    DWORD maximum;
    DWORD writable;
} kcar_cache_size;
typedef struct kcar_carrier_types {
    DWORD types;
    DWORD operations;
} kcar_carrier_types;

#define KCAR_CACHE_SIZE_MAX 256u

void read_carrier_permissons(DWORD *types, DWORD *operations);
BOOL kcar_cache_size_get(BYTE *record);
BOOL kcar_cache_size_set(_KV_CALL_CTX_ *ctx, DWORD acquireFlags, void *context, const BYTE *record);
BOOL kcar_get_carrier_types(_KV_CALL_CTX_ *ctx, BYTE *record);
BOOL kcar_set_carrier_types(_KV_CALL_CTX_ *ctx, const BYTE *record, DWORD flags);
BOOL kcar_password_cache_get(_KV_CALL_CTX_ *ctx, void *params, DWORD openFlags, DWORD *positions);
BOOL kcar_password_cache_set(_KV_CALL_CTX_ *ctx, DWORD positions);

// ---- Container parameters for the provider (container members) ---------------------------------------------

/* The key list of provider parameter 146: up to two {kind, ALG_ID} entries, the exchange key first; a secret key's
   kind is KCAR_SECRET_KEY_KIND. */
typedef struct kcar_key_list {
    DWORD count;
    struct {
        DWORD kind;
        ALG_ID alg_id;
    } entries[2];
} kcar_key_list;
#define KCAR_SECRET_KEY_KIND 0x80000005u

BOOL kcar_get_key_param(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void **params, DWORD keySpec);
/* which: 0 the container's cipher parameters, 1 its hash parameters; the code itself is the result. */
DWORD kcar_get_container_param(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD which, const void **params);
DWORD kcar_get_container_cipher_params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void **params);
DWORD kcar_get_container_hash_params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void **params);
BOOL kcar_get_priv_keylen(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD *length);
/* Each given word takes the slot's attribute bits under its mask and keeps its own elsewhere. */
BOOL kcar_get_attributes(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD maskA, DWORD *a,
                         DWORD maskB, DWORD *b);
DWORD kcar_get_key_oids(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void **sets, DWORD *count);
BOOL kcar_get_key_alg_id(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID *algId, DWORD keySpec);
BOOL kcar_get_keyset_enum(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE *record);
BOOL kcar_get_container_version(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *version);
BOOL kcar_set_container_version(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD version);
/* The carrier's unique name into the buffer record (its length counts the NUL; a short one learns the need). */
BOOL kcar_same_media(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct KvCBuffer *media);
BOOL kcar_get_smartcard_reader(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer);
BOOL kcar_get_nk_header(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE *buffer, DWORD *length);
BOOL kcar_set_nk_header(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *header);
BOOL kcar_set_as_default(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container);
/* index 0 a header, 1-4 a text with its NUL, 5-7 any bytes, 8 a 32-bit word. */
BOOL kcar_set_container_param(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD index, const BYTE *data,
                              DWORD size);
BOOL kcar_set_hardware_store_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD flags);
BOOL kcar_get_hardware_store_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *flags);
/* The capability byte: removable 0x01, unique names 0x02, encryption carrier 0x04, functional 0x08 with its
   secure messaging 0x10, key import 0x20 and hashing 0x40. */
BYTE get_carrier_flags(const current_params *params);
BOOL kcar_get_carrier_flags(_KV_CALL_CTX_ *ctx, void *carrier, BYTE *flags);

// ---- Certificates kept beside the keys -----------------------------------------------------------------------

BOOL kcar_get_certificate(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer,
                          DWORD keySpec);
/* key: the provider's key object the certificate is for (its parameters must fit the certificate's). */
BOOL kcar_set_certificate(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *key, DWORD length,
                          const BYTE *certificate, DWORD keySpec);
BOOL kcar_check_fp(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, const BYTE *certificate,
                   DWORD length, DWORD keySpec);
/* TRUE when the certificate's public key gives the stored fingerprint of the key of the key spec. */
BOOL ins_kcar_check_fp(_KV_CALL_CTX_ *ctx, current_params *params, const BYTE *certificate, DWORD length,
                       DWORD keySpec);
/* 0 when the certificate's public key is the given one (a point compared under the curve's parameters). */
DWORD check_cert_by_pubkey(_KV_CALL_CTX_ *ctx, const struct KeyMaterial *publicKey, const struct CRYPT_PARAMS *curve,
                           const BYTE *certificate, DWORD length);
BOOL is_same_cert(const current_params *params, DWORD index, const BYTE *bytes, DWORD length);
/* TRUE when the certificate's first extended-key-usage extension names smart-card logon or the request agent. */
BOOL has_extensions_for_default(_KV_CALL_CTX_ *ctx, const struct KvCBuffer *record);

// ---- Messages of readers --------------------------------------------------------------------------------------

/* A reader's interrogation routine: nonzero once the event the user was asked for has happened. */
typedef DWORD (*KCAR_INTERROGATION)(void *argument);

/* Entry 5 of the readers' callback table: a reader's message in the process code page, kind 1..3; with an
   interrogation routine and its argument the box closes itself when the routine reports its event. */
DWORD Carrier_ShowMessage(const char *text, KCAR_INTERROGATION routine, void *argument, DWORD kind,
                          TRdrProviderContext_ context);
/* The interrogation thread's body over its arguments (routine, argument, close-request word, message mutex). */
DWORD generic_callback_interrogation(void *args);
/* The event routine of a reader message: 0 once the box has closed or its close request was taken. */
DWORD kvui_message_event_same_process(void *openContainer, void *mutex);
/* 1 once when a close request of the container's automatic window was pending, else 0. */
DWORD kcar_should_close_autownd(_CRYPT_CONTAINER_ *container);

namespace zt::carrier {

/* The close request of a message window, raised 0 -> 1 and taken 1 -> 0 by compare-and-swap with a full barrier. */
bool RaiseCloseRequest(volatile DWORD *word);
bool TakeCloseRequest(volatile DWORD *word);

}  // namespace zt::carrier

// ---- PIN and password changes: the provider's entries ----------------------------------------------------------

/* The change-authentication command of the provider (325 bytes): the operation, the kind number 1..5 of the
   credential changed and its new password, the kind number of the authorising credential and its password. */
typedef struct kcar_change_auth_command {
    BYTE operation;
    BYTE target;
    char target_password[161];
    BYTE authoriser;
    char authoriser_password[161];
} kcar_change_auth_command;
#define KCAR_AUTH_SET 0xF0u
#define KCAR_AUTH_WINDOW 0xF1u
#define KCAR_AUTH_FORGET 0xF2u
#define KCAR_AUTH_CLEAR_TRIES 0xF3u
#define KCAR_AUTH_RESTORE_LOGIN 0xF4u

/* PIN record kinds beyond the provider's own: ask again or change through a window, and a password window's call. */
#define KCAR_PIN_QUERY 4u
#define KCAR_PIN_WINDOW 8u

struct KvCPinRecord;
BOOL kcar_set_pin(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *record, DWORD flags);
BOOL kcar_change_pin(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *record, DWORD flags);
BOOL kcar_change_auth(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *command, DWORD flags);
/* protecting: the open context of the protecting container. */
BOOL kcar_set_pin_enc(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *protecting, DWORD flags);
BOOL ins_kcar_set_pin_enc(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                          current_params *protecting);
BOOL kcar_change_pin_enc(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *protecting, DWORD flags);
BOOL kcar_clear_passwd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *data, DWORD flags);
/* value: nonzero switches saving of passwords off; it cannot be switched on again. */
BOOL kcar_set_disable_passwords(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *data, DWORD value);
/* A PIN record of kind 8: the password window's own call (set, or change when forChange). */
DWORD kcar_pin_window(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct KvCPinRecord *record,
                      BOOL forChange);

// ---- Hash-visualisation modules ---------------------------------------------------------------------------

extern const TSupSysFunctionTable_ HVIS_TABLE;
DWORD hvis_register_start(TSupSysList_ **list);

// ---- Container file set and key classes -------------------------------------------------------------------

#define CARRIER_FILES 10
#define CARRIER_FILE_HEADER 0
#define CARRIER_FILE_PRIMARY 1
#define CARRIER_FILE_MASKS 2
#define CARRIER_FILE_PRIMARY2 3
#define CARRIER_FILE_MASKS2 4
#define CARRIER_FILE_NAME 5
#define CARRIER_FILE_DEFAULT 6
#define CARRIER_FILE_CERTIFICATE_KX 7
#define CARRIER_FILE_CERTIFICATE_SIG 8
#define CARRIER_FILE_EXTENSIONS 9

extern const char *const CARRIER_FILE_NAMES[CARRIER_FILES];
extern const DWORD CARRIER_FILE_NUMBERS[CARRIER_FILES];

bool is_foreign_secret_key(ALG_ID algId);
bool is_gost_secret_key(ALG_ID algId);
bool is_foreign_key_pair(ALG_ID algId);
bool is_gost_key_pair(ALG_ID algId);
bool is_secret_key(ALG_ID algId);
bool is_foreign_key(ALG_ID algId);
bool is_rsa_key(ALG_ID algId);

// ---- Elliptic-curve parameter maps for readers --------------------------------------------------------------

/* The reader's point form: X then Y, 64 bytes each, a coordinate big-endian in the first L bytes. */
typedef struct kcar_reader_point {
    BYTE x[64];
    BYTE y[64];
} kcar_reader_point;

DWORD ec_oid_to_str(const ASN1OBJID *oid, char *text);
DWORD ec_str_to_oid(const char *text, const ASN1OBJID **oid);
DWORD ec_oid_to_rdr_id(const ASN1OBJID *oid, DWORD *id);
struct CRYPT_PARAMS *IDg_2_LPCRYPT_PARAMS(_KV_CALL_CTX_ *ctx, DWORD id, DWORD second);
DWORD MakeListLPCRYPT_PARAMS_for_rdr_ID(_KV_CALL_CTX_ *ctx, const DWORD *ids, DWORD count, struct CRYPT_PARAMS **params,
                                        DWORD *entries);
BOOL check_keys_non_hybrid(ALG_ID first, ALG_ID second);
/* 0x80090005 (the point left zero) for a blob shorter than its header and both coordinates or a bit length
   of 1040 or more. */
DWORD MakePointFromBlob(kcar_reader_point *point, DWORD blobLength, const BYTE *blob, DWORD *coordinateLength);

// ---- Reader-call driver -------------------------------------------------------------------------------------

DWORD RdrHandler(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD code);
DWORD car_capture_reader(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
void car_release_reader(current_params *params);
DWORD car_connect_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD *applets);
DWORD car_local_machine(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD machine);
DWORD crdr_select_applet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD applet);
DWORD car_file_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, const char *mode,
                    DWORD index);
DWORD car_logout(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);

void done_icsr_info(_KV_CALL_CTX_ *ctx, ICSR *record);
uint64_t ICSRGetSize(_KV_CALL_CTX_ *ctx, const ICSR *record);
char *set_error_text(_KV_CALL_CTX_ *ctx, DWORD code);
char *pcallctx_2utf8cpy(_KV_CALL_CTX_ *ctx, char **target, const char *text);
char *pcallctx_console_2utf8cpy(_KV_CALL_CTX_ *ctx, char **target, const char *text);
/* The icon cache's order (a car_less): by the reader label, then by the icon number. */
int reader_icon_comparator(const void *a, const void *b);
void reader_icon_terminator(_KV_CALL_CTX_ *ctx, void *icon);

DWORD kvui_callback_list_open(const kvui_window_info *info, void *argument, BYTE *buffer);
DWORD kvui_callback_list_next(const kvui_window_info *info, void *argument, DWORD *size, BYTE *buffer);
DWORD kvui_callback_list_free(const kvui_window_info *info, void *argument);
DWORD kvui_callback_set_answer(const kvui_window_info *info, void *argument, void *entry, DWORD applet);
DWORD kvui_callback_set_default(const kvui_window_info *info, void *argument, void *entry);
DWORD kvui_callback_delete_hselreader(const kvui_window_info *info, void *argument, void *entry);
DWORD kvui_callback_icon_transmit(const kvui_window_info *info, void *argument, const void *iconKey, DWORD width,
                                  DWORD height, DWORD bits, DWORD *size, BYTE *buffer);

// ---- Catalogue texts ------------------------------------------------------------------------------------------

char *kcar_get_export_tchar_string(_KV_CALL_CTX_ *ctx, DWORD message);
char *kcar_get_export_utf8_string(_KV_CALL_CTX_ *ctx, DWORD message);
DWORD get_full_title(_KV_CALL_CTX_ *ctx, DWORD message, char **text);
DWORD include_strings_to_string(_KV_CALL_CTX_ *ctx, char **text, const char *first, const char *second);

// ---- Open-container record ------------------------------------------------------------------------------------

DWORD create_new_current_params(_KV_CALL_CTX_ *ctx, DWORD openFlags, const char *sid, const carrier_names *names,
                                const TSupSysContext_ *reader, rdr_list *list, DWORD positions,
                                current_params **params);
void delete_current_params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, BOOL unlock,
                           BOOL closeList);
DWORD remake_current_params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params **params);
DWORD makeSID(_KV_CALL_CTX_ *ctx, DWORD openFlags, const char *given, char **sid);
char *asn_get_container_name(_KV_CALL_CTX_ *ctx, const char *text);
DWORD copy_data(const void *source, uint64_t length, void *target, DWORD *size);

// ---- Carrier and container names ----------------------------------------------------------------------------

carrier_names *carrier_names_new(_KV_CALL_CTX_ *ctx);
void carrier_names_free(_KV_CALL_CTX_ *ctx, carrier_names *names);
DWORD carrier_names_copy(_KV_CALL_CTX_ *ctx, const carrier_names *names, carrier_names **copy);
DWORD carrier_parse_name(_KV_CALL_CTX_ *ctx, const char *name, carrier_names *names, DWORD openFlags);
DWORD carrier_name_assembler(_KV_CALL_CTX_ *ctx, const char *carrierType, const char *name, DWORD openFlags,
                             carrier_names **names);
DWORD make_unique_name(_KV_CALL_CTX_ *ctx, const carrier_names *names, char **text);
DWORD get_formatted_carrier_name(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD flags,
                                 char **text);
DWORD get_reader_names(_KV_CALL_CTX_ *ctx, const TSupSysContext_ *reader, char *carrierType, char **readerName);
DWORD add_reader_names_2_carrier_name(_KV_CALL_CTX_ *ctx, const TSupSysContext_ *reader, carrier_names *names);
int does_rdr_match(void *ctx, void *names, const TSupSysContext_ *reader);
DWORD get_unique_number(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char **text);
DWORD get_carrier_name(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char **text);
DWORD get_container_name_in_folder(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                   const char *folder, char **text);
char *enc_get_container_name(_KV_CALL_CTX_ *ctx, current_params *params);
DWORD make_reader_name_ascii(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, char *buffer);
DWORD check_contname_restrictions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                  const char *folder);
BOOL kcar_get_unique_name(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, char **text);
BOOL kcar_get_container_name(_KV_CALL_CTX_ *ctx, void *carrier, DWORD *length, char *buffer);
/* flags: CRYPT_UNIQUE (0x8) asks for the unique form of the name after the reader. */
BOOL kcar_get_fqcn(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, char *buffer, DWORD flags);

// ---- Carrier files and folders --------------------------------------------------------------------------------

DWORD car_file_unlink(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index);
DWORD car_get_free_space(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, uint64_t *bytes);
DWORD car_unique_get(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, uint64_t *length,
                     char *buffer);
DWORD car_get_user_defined_name(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                uint64_t *length, char *buffer);
DWORD car_get_applet_text_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                               uint64_t *length, char *buffer);
DWORD car_folder_enum_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                           struct TRdrFolderEnum_ **enumeration, uint64_t *longest, const char *prefix, DWORD flags);
DWORD car_folder_enum_next(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                           struct TRdrFolderEnum_ *enumeration, char *name);
DWORD car_folder_enum_close(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                            struct TRdrFolderEnum_ *enumeration);
DWORD car_get_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD *flags);
DWORD car_get_fkc_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD *flags);
DWORD car_get_all_password_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                 DWORD *flags);
DWORD car_get_hardware_store_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                   void *record);
DWORD car_set_hardware_store_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                   DWORD flags);
DWORD car_get_default_folder(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char **text);
DWORD car_get_container_level(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD *level);
DWORD car_file_close(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_file_chsize(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, uint64_t *size);
DWORD create_file(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                  int64_t knownLength, uint64_t neededLength, const char *mode);
DWORD car_file_length(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, uint64_t *length);
DWORD car_read_encoded_file(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                            ASN1CTXT *codec, DWORD pool, BYTE **buffer, uint64_t *length);
DWORD car_read_linear_file(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                           DWORD pool, BYTE **buffer, uint64_t *length);
DWORD car_file_write(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                     const BYTE *data, uint64_t *length);
DWORD car_file_fill(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index, BYTE fill,
                    uint64_t limit);
DWORD car_folder_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, BOOL create,
                      const char *folder);
DWORD car_my_folder_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_folder_clear(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_folder_close(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_set_this_folder_default(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_set_container_param(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                              const BYTE *data, DWORD size);
DWORD car_disconnect_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_select_applet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD applet,
                        DWORD full);
void car_deselect_applet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
void car_set_sm_state(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD state,
                      DWORD kind);
DWORD perform_post_action(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);

// ---- Carrier logins and password information --------------------------------------------------------------------

DWORD car_simple_login(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                       const char *password, DWORD *tries);
DWORD car_self_login(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind);
DWORD car_self_change(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind);
DWORD car_restore_default_login(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
/* The reader receives the first record as the kind to change and its new password, the second (or none, under a
   login the carrier has seen) as the authorising kind and its password. */
DWORD car_change_password_under_login(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                      const kcar_password *oldPassword, const kcar_password *newPassword,
                                      DWORD serveLogin);
DWORD car_passwd_phrase(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                        uint64_t *length, char *buffer);
DWORD car_clear_tries(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind);
DWORD car_auth_type(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind, DWORD *type);
DWORD car_get_password_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                            DWORD *minimum, DWORD *maximum, DWORD *third, DWORD *utf8);
DWORD car_is_default_password(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                              DWORD *flag);
DWORD car_get_default_password(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                               char *buffer, DWORD size);
DWORD car_get_auth_state(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind);
DWORD car_get_sespake_counters(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                               DWORD counters[3]);
DWORD car_get_new_sespake_oid(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                              struct CRYPT_PARAMS **set);
DWORD car_get_sespake_oid(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                          struct CRYPT_PARAMS **set);
DWORD car_userkey_oids_list(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD **ids,
                            DWORD *count);
DWORD car_passwd_default_clear(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_get_default_passwd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char **text);

// ---- Functional-carrier key operations ----------------------------------------------------------------------------

DWORD generate_elliptic_signature(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD slot,
                                  struct CRYPT_PARAMS *keyParams, DWORD strict, const BYTE *publicKey,
                                  struct CRYPT_HASH_OBJECT *hash, struct TRdrHash_ *carrierHash, const BYTE *value,
                                  DWORD valueLength, BYTE *signature, DWORD *length);
DWORD car_get_random(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, uint64_t *length,
                     BYTE *buffer);
DWORD check_card_rng(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_simple_key_gen(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD keySpec,
                         ALG_ID algId, DWORD agreement, DWORD curveId, const char *oidText, const BYTE *seed,
                         DWORD seedLength, DWORD flags, DWORD *keyNumber, BYTE *point);
/* The private key as two additive shares; the public key's first 2n bytes are X then Y. */
DWORD car_simple_key_set(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD keySpec,
                         ALG_ID algId, DWORD agreement, const struct KeyMaterial *privateKey,
                         const struct KeyMaterial *publicKey, DWORD curveId, const char *oidText, DWORD flags,
                         DWORD *keyNumber);
DWORD car_signature_simple(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD slot,
                           DWORD keySpec, struct TRdrHash_ *carrierHash, const BYTE *hash, DWORD n, BYTE *signature);
/* *record: the 192-byte record of the host check (pool 3), the caller's to free. */
DWORD car_weak_signature_simple(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                const struct CRYPT_PARAMS *keyParams, DWORD slot, DWORD keySpec,
                                struct TRdrHash_ *carrierHash, const BYTE *hash, DWORD n, BYTE *signature,
                                BYTE **record);
DWORD car_agreement_simple(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD slot,
                           const BYTE *point, DWORD pointLength, const BYTE *ukm, DWORD ukmLength,
                           const BYTE *agreementParams, DWORD resultSize, BYTE *result, uint64_t *resultLength);
BOOL kcar_create_full_fkc_signature(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *hash, DWORD length,
                                    ALG_ID hashAlg, const void *hashParams, DWORD keySpec, LPCWSTR description,
                                    DWORD flags, BYTE *output, DWORD *outputLength);
/* publicMaterial: a KvCBuffer that receives X then Y, least significant byte first. */
DWORD kcar_fkc_create_user_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct KeyMaterial *privateMaterial,
                               DWORD flags, const void *curveParams, ALG_ID algId, DWORD keySpec,
                               const void *cipherParams, const void *extension, DWORD digestFlag, const BYTE *seed,
                               DWORD seedLength, void *publicMaterial);
/* secret: the card's 32-byte value with the mask added. */
DWORD kcar_perform_dh(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, const BYTE *ukm,
                      DWORD ukmLength, const BYTE *peerBlob, DWORD blobLength, const BYTE *mask, BYTE *secret);
BOOL kcar_get_public_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, void *publicMaterial,
                         const void **keyParams);
DWORD kcar_get_key_enc_oid(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, const void **oid);
BOOL kcar_is_able_dh(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD *flag);
DWORD kcar_is_able_set_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *flag);
DWORD kcar_is_bad_rng(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *flag);
/* The card's answers about a key by its number; the point is X then Y, 64 bytes each, big-endian. */
DWORD car_get_public_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD keyNumber,
                         BYTE *out, DWORD *length);
DWORD car_set_2001(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_get_public_key_param(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                               DWORD keyNumber, DWORD *first, DWORD *second);
DWORD car_get_able_dh(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD keyNumber,
                      DWORD *able);
DWORD car_get_public_key_oid(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                             DWORD keyNumber, const ASN1OBJID **oid);
DWORD car_get_key_permissions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                              DWORD keyNumber, DWORD *permissions);
/* 1 when the bytes (at most 2048) pass both statistical tests, else 0. */
int isGoodRandom(const BYTE *bytes, DWORD count);

// ---- Carrier hashing and hash visualisation -----------------------------------------------------------------------

typedef struct kcar_hash_handle kcar_hash_handle;
DWORD kcar_hash_init(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, ALG_ID algId, void **out);
DWORD kcar_hash_data(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, void *carrierHash,
                     const BYTE *data, DWORD length);
DWORD kcar_hash_check_hashval(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, void *carrierHash,
                              const BYTE *value, DWORD length);
/* The provider's kcar_hash_destroy (the name is taken by the secure-messaging hash destructor's type). */
DWORD kcar_hash_handle_destroy(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, void **carrierHash);
DWORD car_hash_init(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, ALG_ID algId,
                    struct TRdrHash_ **hash);
DWORD car_hash_data(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, struct TRdrHash_ *hash,
                    const BYTE *data, DWORD length, uint64_t *taken);
DWORD car_hash_getval(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, struct TRdrHash_ *hash,
                      BYTE *value, uint64_t *length);
DWORD car_hash_destroy(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                       struct TRdrHash_ *hash);
DWORD car_hvis_init(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                    kcar_hash_handle *handle);
void car_hvis_data(_KV_CALL_CTX_ *ctx, kcar_hash_handle *handle, const BYTE *data, DWORD length);
DWORD car_hvis_doing_all(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                         kcar_hash_handle *handle, const BYTE *data, DWORD length);
void car_hvis_hash(_KV_CALL_CTX_ *ctx, kcar_hash_handle *handle, const BYTE *value, DWORD length);
DWORD car_hvis_ask(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, kcar_hash_handle *handle);
DWORD car_hvis_hash_doing_all(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                              const BYTE *value, DWORD length);
/* The four calls every display module answers, and its Level value ("\Config\Display\<nickname>\<connect name
   or Default>\Level"). */
DWORD hvis_init_ctx(TSupSysContext_ *instance, uint64_t parent, const char *title, DWORD codePage, const char *name);
DWORD hvis_set_data(TSupSysContext_ *instance, const BYTE *data, DWORD length);
DWORD hvis_set_hash(TSupSysContext_ *instance, const BYTE *value, DWORD length);
DWORD hvis_ask_user(TSupSysContext_ *instance, DWORD silent);
uint64_t hvis_level_get(const TSupSysContext_ *instance);
DWORD hvis_level_set(const TSupSysContext_ *instance, DWORD level);

// ---- Provider callbacks for readers ---------------------------------------------------------------------------------

/* table: the eight entries of a TRdrProviderCallbacks_; the first six are required. */
DWORD car_set_provider_callbacks(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                 const void *table);
/* The entries whose services live with secure messaging, cached passwords and messages; their arguments come
   with their parts. */
DWORD Carrier_Encrypt(const BYTE *source, uint64_t sourceLength, BYTE *destination, uint64_t *destinationLength,
                      DWORD *word, TRdrProviderContext_ context);
DWORD Carrier_Decrypt(void *unused, const BYTE *source, uint64_t sourceLength, BYTE *destination,
                      uint64_t *destinationLength, TRdrProviderContext_ context);
DWORD Carrier_ComputeMac(const BYTE *data, uint64_t length, BYTE *out, uint64_t *outLength,
                         TRdrProviderContext_ context);
/* The body of the two cipher services: the session key of the open container's secure-messaging context on the
   buffer in place. */
DWORD interlocked_crypt_fun(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, BYTE *buffer,
                            DWORD *length, BOOL encrypt);
/* Each callback gets its own arguments and the context the table was handed over with: {call context, params,
   container object, 0, 0}. Lengths above 0xFFFFFFFF are refused with 87. */
DWORD Carrier_ComputeHash(ALG_ID algId, const BYTE *data, uint64_t length, BYTE *value, uint64_t *valueLength,
                          TRdrProviderContext_ context);
DWORD Carrier_ComputeHMAC(ALG_ID algId, const BYTE *key, uint64_t keyLength, const BYTE *data, uint64_t length,
                          BYTE *value, uint64_t *valueLength, TRdrProviderContext_ context);
DWORD Carrier_GenRandom(BYTE *buffer, uint64_t length, TRdrProviderContext_ context);

// ---- Password evaluation --------------------------------------------------------------------------------------------

struct KeyMaterial *EvaluateTxtPassWord(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, const char *password,
                                        const BYTE *salt, DWORD saltLength, struct CRYPT_PARAMS *hashParams,
                                        ALG_ID algId);
/* The construction over GOST R 34.11-2012 (256-bit) and over GOST R 34.11-94 under the set's S-box and start
   vector; N + 1 rounds. */
struct KeyMaterial *EvaluatePassWord_Stribog(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, const BYTE *P,
                                             DWORD lengthP, const BYTE *S, DWORD lengthS, ALG_ID algId, DWORD N);
struct KeyMaterial *EvaluatePassWord(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, const BYTE *P, DWORD lengthP,
                                     const BYTE *S, DWORD lengthS, struct CRYPT_PARAMS *hashParams, ALG_ID algId,
                                     DWORD N);

// ---- Key protection primitives ------------------------------------------------------------------------------------

/* The GOST 28147-89 context under the all-zero key that MACs version 1 and 2 headers and passwords. */
struct CContext *get_null_content_cipher(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator);
DWORD get_content_imito_1_2(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, struct CRYPT_PARAMS *cipherParams,
                            const BYTE *data, DWORD length, BYTE *out);
/* Takes the key material; a Magma or Kuznyechik key gives a full block, any other the 4-byte GOST 28147-89 MAC.
   With outContext the keyed context is the caller's. */
DWORD get_imito_4(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, struct KeyMaterial *key, ALG_ID algId,
                  struct CRYPT_PARAMS *cipherParams, const BYTE *data, DWORD length, BYTE *out,
                  struct CContext **outContext);
DWORD get_password_imito_length(const ASN1OBJID *oid);
const ASN1OBJID *get_password_imito_objid(ALG_ID keyAlgId, DWORD headerVersion,
                                          const struct CRYPT_PARAMS *cipherParams);
/* The password check value (get_password_imito_length(oid) bytes into out); with a null out only whether the
   inputs fit. */
BOOL get_passwd_universal_mac(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID keyAlgId, const ASN1OBJID *oid,
                              DWORD headerVersion, const BYTE *salt, DWORD saltLength,
                              struct CRYPT_PARAMS *cipherParams, struct CRYPT_PARAMS *hashParams, const char *password,
                              BYTE *out);
BOOL calc_aes256_cmac(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, const BYTE *key, const BYTE *data,
                      DWORD length, BYTE *out, DWORD outLength);
BOOL hash_password(_KV_CALL_CTX_ *ctx, const char *password, struct CRYPT_PARAMS *hashParams, BYTE *out);
struct CContext *create_context_for_key_encryption(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator,
                                                   struct CRYPT_PARAMS *cipherParams, struct CRYPT_PARAMS *hashParams,
                                                   current_params *protecting, const char *password, const BYTE *salt,
                                                   DWORD saltLength, const BYTE *iv, DWORD ivLength);
/* Mode 0: GOST 28147-89 counter mode with key meshing; mode 1: ECB for GOST 28147-89 sets, CTR for Magma and
   Kuznyechik sets. Only the key share is touched; a missing second buffer is skipped. */
DWORD decrypt_private_key(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, struct CRYPT_PARAMS *hashParams,
                          struct CRYPT_PARAMS *cipherParams, const char *password, current_params *protecting,
                          DWORD mode, BYTE *first, DWORD firstLength, BYTE *second, DWORD secondLength,
                          const BYTE *salt, DWORD saltLength, const BYTE *iv, DWORD ivLength);
DWORD encrypt_private_key(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, struct CRYPT_PARAMS *hashParams,
                          struct CRYPT_PARAMS *cipherParams, const char *password, current_params *protecting,
                          DWORD mode, BYTE *first, DWORD firstLength, BYTE *second, DWORD secondLength,
                          const BYTE *salt, DWORD saltLength, const BYTE *iv, DWORD ivLength);
BOOL simple_encrypt_matherial(_KV_CALL_CTX_ *ctx, struct CRYPT_PARAMS *cipherParams, BYTE *buffer, DWORD length,
                              DWORD mode, struct CContext *context);

/* The signature over a version-4 header: r then s, each the curve's length, little-endian; GOST R 34.10 with
   gost set, else ECDSA. */
DWORD check_signature_internal(_KV_CALL_CTX_ *ctx, struct CRYPT_PARAMS *curveParams, const BYTE *hash, DWORD hashLength,
                               const BYTE *x, const BYTE *y, const BYTE *signature, DWORD signatureLength,
                               const BYTE *untrusted, BOOL gost);
DWORD create_signature_internal(_KV_CALL_CTX_ *ctx, struct CRYPT_PARAMS *curveParams, struct PRSGenerator *generator,
                                const BYTE *hash, DWORD hashLength, struct KeyMaterial *privateKey, BYTE *signature,
                                DWORD *signatureLength, BOOL gost);
/* On failure the private material is destroyed; on success it stays the caller's. */
struct KeyMaterial *get_public_material_from_private(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, ALG_ID algId,
                                                     struct KeyMaterial *privateKey, struct CRYPT_PARAMS *keyParams);
/* The least significant outLength bytes of the modulus of an encoded RsaPubKey. */
DWORD get_fp_from_rsa_pubkey(_KV_CALL_CTX_ *ctx, const BYTE *encoded, DWORD length, BYTE *out, DWORD outLength);

// ---- Container authentication ---------------------------------------------------------------------------------------

DWORD ShowPassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                   const kcar_password *password, DWORD options);
/* The code it was given when the user must be asked. */
DWORD AutoAuth(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD code);
DWORD PerformAuth(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind);
DWORD UnlockAuth(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type);
DWORD DoSoftwareAuthentication(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type,
                               const kcar_password *password);
DWORD GetDefaultPasswordFromMedia(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind);
DWORD ShowTextPassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                       const char *text, DWORD flags);
DWORD Logout(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
void clear_all_authentication_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                   DWORD type);
BOOL prefix_pp_auth(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type,
                    BOOL carrierOnly);
DWORD car_my_folder_open_with_restore_auth(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
BOOL enc_compare_name(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *protecting, const char *name);
const char *get_unique_for_password_string(const char *text, BOOL strip);
DWORD password_filter(const char *text);

// ---- PIN and password changes ---------------------------------------------------------------------------------------

void clear_passwd_enc(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD SetNewHardwareContainerPassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD create_container_password_wnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD change_main_password(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD authorising,
                           const char *authorisingText, DWORD target, const char *text);
DWORD ChangeAuthenthification(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                              DWORD authorising, const kcar_password *authorisingPassword,
                              const kcar_password *newPassword);
DWORD ChangeSimpleWithAuthentication(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                     const kcar_password *newPassword, const kcar_password *oldPassword);
DWORD ChangeSimpleWithVerifyAuthType(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                     const kcar_password *newPassword, DWORD authorising);

// ---- Password and container windows ---------------------------------------------------------------------------------

DWORD CallPasswordWindow(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD mode,
                         DWORD asked, DWORD unblocking, DWORD permission);
DWORD create_password_wnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD check_password_wnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type,
                         DWORD *unblockingOffered);
DWORD change_password_wnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD authorising,
                          DWORD type);
DWORD change_every_password_wnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);

// ---- Logins, container authentication and the password window ------------------------------------------------

struct window_answer;
struct window_auth_info;
struct CRYPTOAPI_PASSWORD_FKC_WND_CONFIG;

namespace zt::carrier {
/* The kind (bits 4-7) and the method (bits 0-3) of an authentication type word. */
inline DWORD AuthKindOf(DWORD type) { return type & 0xF0u; }
inline DWORD AuthMethodOf(DWORD type) { return type & 0x0Fu; }
/* The container's main kind (0x20 or 0x30) and its unblocking kind (0 for none). */
DWORD MainAuthKind(const current_params *params);
DWORD UnblockingAuthKind(const current_params *params);
/* Where a kind's password is kept: 1 (or 0) nowhere, 2 in the open context, 3 process-wide. */
DWORD PasswordPosition(const current_params *params, DWORD kind);
/* Saves a password as the carrier's default under the container's section (sealed by the support runtime). */
DWORD SaveDefaultPassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, const char *text);
}  // namespace zt::carrier

/* What a reader hands to the cached-password callback: the room of its buffer (then the text's length) and the
   buffer, which must hold the length and a NUL; no buffer asks the length. */
typedef struct kcar_password_buffer {
    uint64_t length;
    char *text;
} kcar_password_buffer;
DWORD Carrier_GetCachedPassword(BYTE kind, kcar_password_buffer *buffer, TRdrProviderContext_ context);

/* One password window: the container it asks for, the mode and kinds, and the lock of its callbacks. */
struct kcar_window_state {
    _CRYPT_CONTAINER_ *container;
    current_params *params;
    DWORD mode;
    DWORD main_type;
    DWORD unblock_type;
    pthread_mutex_t lock;
};
/* The window context handed to the user interface and back to every callback. */
struct PWDFKC_CONTEXT {
    void *provider;
    kcar_window_state *state;
};

DWORD create_window_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD mode,
                         const auth_param *asked, const auth_param *unblocking, DWORD permission,
                         struct CRYPTOAPI_PASSWORD_FKC_WND_CONFIG **record);
void destroy_window_info(_KV_CALL_CTX_ *ctx, struct CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *record);
DWORD create_window_context(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD mainType,
                            DWORD unblockType, DWORD mode, struct PWDFKC_CONTEXT **context);
DWORD get_main_auth_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type,
                         DWORD unblockType, struct window_auth_info *info);
DWORD get_unblocking_auth_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type,
                               struct window_auth_info *info);
DWORD GetPasswordFromWindow(_KV_CALL_CTX_ *ctx, current_params *params, const char *text, DWORD type, BOOL filter,
                            kcar_password **password);
DWORD kvui_callback_get_auth_info(struct PWDFKC_CONTEXT *context, uint64_t window, BYTE *info);
DWORD kvui_callback_set_password(struct PWDFKC_CONTEXT *context, uint64_t window, const struct window_answer *answer);
DWORD kvui_callback_set_container(struct PWDFKC_CONTEXT *context, uint64_t window, const struct window_answer *answer);
/* The window handle of the dialog whose callback runs on this thread. */
void get_saved_hwnd(HANDLE *window);
/* subtype bit 0x01 links the window to the container, 0 unlinks it; others change nothing. */
DWORD wnd_set_container_info(_CRYPT_CONTAINER_ *container, DWORD subtype, kcar_window_state *state);
DWORD wnd_set_password(_KV_CALL_CTX_ *ctx, kcar_window_state *state, const struct window_answer *answer);
DWORD wnd_set_container(_KV_CALL_CTX_ *ctx, kcar_window_state *state, const struct window_answer *answer);
DWORD wnd_get_auth_info(_KV_CALL_CTX_ *ctx, kcar_window_state *state, struct window_auth_info *info);
/* The window calls of the PIN records of type 8 (subtype 0..3, the record's window context, its answer): the
   set-PIN and change-PIN entry points route them here. */
BOOL kcar_window_pin_set(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD subtype,
                         struct PWDFKC_CONTEXT *context, const struct window_answer *answer);
BOOL kcar_window_pin_change(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD subtype,
                            struct PWDFKC_CONTEXT *context, const struct window_answer *answer);
BOOL kcar_pin_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer);

// ---- Authentication parameters --------------------------------------------------------------------------------------

DWORD FillConstantAuthParams(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD FillOneAuthParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind);
void DeleteAuthParams(_KV_CALL_CTX_ *ctx, current_params *params);
DWORD create_password_term(_KV_CALL_CTX_ *ctx, current_params *params, DWORD kind, DWORD type, char **text);
BOOL kcar_auth_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer);
/* which: 0 the main kind, 1..5 that kind. */
BOOL kcar_get_passwd_term(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer, DWORD which);
DWORD make_other_sespake_params(_KV_CALL_CTX_ *ctx, auth_param *param);

// ---- Enumeration and extensions -------------------------------------------------------------------------------------

/* A container's extensions: a decoded X.509 Extensions list (of ASN1T_Extension) whose memory belongs to the
   codec context beside it. An empty list is no structure at all. */
struct kcar_extensions {
    ASN1CTXT codec;
    Asn1RTDList list;
};
/* One change of an extension list: the extension of that OID is replaced by the value (moved to the end), or
   removed when the value is null. The same layout as the provider's KvCKeyExtension. */
typedef struct kcar_extension_item {
    const struct KV_OID *oid;
    DWORD length;
    const BYTE *value;
} kcar_extension_item;

void DeleteExtensionsStruct(_KV_CALL_CTX_ *ctx, kcar_extensions *extensions);
/* list: an Asn1RTDList of ASN1T_Extension or null (an empty copy). */
DWORD CopyExtensionsStruct(_KV_CALL_CTX_ *ctx, const void *list, kcar_extensions **copy);
/* The old list (or none) with the items applied in order; *result is null when nothing is left. */
DWORD AddExtensionToList(_KV_CALL_CTX_ *ctx, const kcar_extensions *old, const kcar_extension_item *items, DWORD count,
                         kcar_extensions **result);
/* True when every extension of b is in a with the same value. */
bool set1_includes_set2(const kcar_extensions *a, const kcar_extensions *b);
/* One absent and not the other, a's empty, or their contents not the same both ways. */
bool extensions_differ(const kcar_extensions *a, const kcar_extensions *b);
/* extensions.key of a functional carrier that keeps extensions in a file, one record per extension. */
DWORD write_extensions_file(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                            const kcar_extensions *list);
DWORD ins_kcar_set_extension(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                             const void *items, DWORD count);
BOOL kcar_set_extension(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *items, DWORD count);

/* The extension enumeration: the state made by kcar_enum_extensions_open (null: no extensions; all bits set:
   failure) walks its own copy of the container's list. The OID comes out as its arc count, then the arcs. */
typedef struct kcar_enum_extensions_state {
    Asn1RTDListNode *current;
    DWORD max_value_length;
    DWORD max_oid_arcs;
    kcar_extensions *copy;
} kcar_enum_extensions_state;
void *kcar_enum_extensions_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container);
DWORD kcar_enum_extensions_maxlens(void *state);
Asn1RTDListNode *carrier_enum_extensions_open(kcar_enum_extensions_state *state);
BOOL carrier_enum_extensions_next(_KV_CALL_CTX_ *ctx, kcar_enum_extensions_state *state, DWORD *oid,
                                  struct KvCBuffer *value);
BOOL kcar_enum_extensions_next(_KV_CALL_CTX_ *ctx, void *state, DWORD *oid, struct KvCBuffer *value);
void kcar_enum_extensions_close(_KV_CALL_CTX_ *ctx, void *state);

/* The reader and container walks (their states are the walks' own). A reader record: registered name, internal
   name, with flag 0x20 the media text (each with its NUL), then the carrier's capability byte; at most 298 bytes.
   A container record that does not fit the caller's buffer stays and is offered again by the next call. */
DWORD kcar_get_enum_readers_maxlen(void);
DWORD kcar_enum_readers_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *readerList, void **state,
                             DWORD flags, DWORD *maxLength);
DWORD kcar_enum_readers_next(_KV_CALL_CTX_ *ctx, void *state, const char *carrierType, struct KvCBuffer *buffer);
void kcar_enum_readers_close(_KV_CALL_CTX_ *ctx, void *state);
DWORD kcar_enum_containers_get_maxlen(DWORD flags);
DWORD kcar_enum_containers_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *readerList,
                                const char *carrierType, void **state, DWORD *maxLength, DWORD flags);
DWORD kcar_enum_containers_next(_KV_CALL_CTX_ *ctx, void *state, struct KvCBuffer *buffer);
void kcar_enum_containers_close(_KV_CALL_CTX_ *ctx, void *state);
DWORD kcar_enum_containers_get_flags(void *state);
void kcar_enum_containers_set_flag(void *state, DWORD flags);
/* The reader the walk's last record was found on (the walk's own), or null. */
const TSupSysContext_ *kcar_enum_containers_reader(void *state);
/* The container-selection window over a container walk with unique names (user data: the call context, the
   container, the reader list and the configured carrier type). */
struct selectwnd_item;
DWORD selectwnd_enum_open(void *userData, void **state, DWORD flags);
DWORD selectwnd_enum_next(void *userData, void *state, struct selectwnd_item *item);
DWORD selectwnd_enum_close(void *userData, void *state);
DWORD kcar_select_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *readerList, const char *carrierType,
                            DWORD flags, const char *description, char *output, DWORD *length);

// ---- Choice of carrier and the selection windows ------------------------------------------------------------------

DWORD make_choice_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, rdr_list *list, const carrier_names *names,
                          DWORD positions, current_params **params);
DWORD check_current_applet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD openFlags,
                           const carrier_names *names);
BOOL is_valid_applet(const current_params *params, DWORD flags, const kcar_carrier_types *types);
/* 0 and the stored name (a folder was named) or the folder (a name was given); 2 when it is not there. */
DWORD is_exist_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                         const carrier_names *names, char **text);
/* 0 and the folder a new container of the name takes (none where the carrier needs no folder name). */
DWORD is_exist_free_folder(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                           const carrier_names *names, char **folder);
DWORD is_exist_free_space(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD select_reader_from_wnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const carrier_names *names,
                             rdr_list *list, DWORD positions, current_params **params);
char *get_string_with_container(_KV_CALL_CTX_ *ctx, const char *name, const char *second, DWORD message);
char *pcallctx_tchar2utf8(_KV_CALL_CTX_ *ctx, const char *text);
DWORD kcar_get_wnd_list(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer, DWORD mode);
DWORD kcar_get_wnd_reader_icon(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer,
                               DWORD mode);
DWORD kcar_set_wnd_reader_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *request);
DWORD make_new_trid(void *source, DWORD *value, struct PRSGenerator *generator);

// ---- Carrier messages and warnings ----------------------------------------------------------------------------------

DWORD carrier_wnd_warning_ex(_KV_CALL_CTX_ *ctx, HANDLE parent, DWORD message, DWORD kind);
DWORD carrier_wnd_read(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window);
DWORD carrier_wnd_write(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window, current_params *params,
                        struct set_info *set);
DWORD downgrade_secure_level_wnd(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window);
DWORD ask_unknown_format(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window);
DWORD carrier_delete_parts(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window, current_params *params);
DWORD change_expiring_sespake_password(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window);
DWORD auto_format_warning(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window, DWORD first, DWORD second);

// ---- Password cache and secure-messaging cache -----------------------------------------------------------------

DWORD CreateNewPassword(_KV_CALL_CTX_ *ctx, current_params *params, DWORD kind, const char *text,
                        kcar_password **password);
void DeletePassword(_KV_CALL_CTX_ *ctx, kcar_password *password);
DWORD GetMyPassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                    kcar_password **password);
DWORD SetMyPassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                    const kcar_password *password);
DWORD DeleteMyPassword(_KV_CALL_CTX_ *ctx, current_params *params, DWORD kind);
void DeleteAllMyPasswords(_KV_CALL_CTX_ *ctx, current_params *params);
void LetMyPasswordGo(_KV_CALL_CTX_ *ctx, current_params *params, DWORD kind);
DWORD InitPassStack(_KV_CALL_CTX_ *ctx, kcar_context *context);
void clear_password_cache(_KV_CALL_CTX_ *ctx, kcar_context *context);
void init_sm_cache(_KV_CALL_CTX_ *ctx, kcar_context *context);
void clear_sm_cache(_KV_CALL_CTX_ *ctx, kcar_context *context);
void done_sm_cache(_KV_CALL_CTX_ *ctx, kcar_context *context);
DWORD has_global_sm_cache(const current_params *params, DWORD kind);
struct sm_context *get_sm_from_cache_unlocked(_KV_CALL_CTX_ *ctx, current_params *params, DWORD kind);
DWORD delete_sm_context_from_cache(_KV_CALL_CTX_ *ctx, current_params *params);
DWORD getUniqueUserString(_KV_CALL_CTX_ *ctx, const char *sid, const carrier_names *names, DWORD kind,
                          DWORD shortUnique, char **text);
void password_terminator(_KV_CALL_CTX_ *ctx, void *password);
DWORD create_password_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, kcar_context *context);
void destroy_password_key(_KV_CALL_CTX_ *ctx, struct CRYPT_KEY_OBJECT *key, kcar_key_destroy destroy);
DWORD encrypt_one_password(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, struct CRYPT_KEY_OBJECT *cacheKey,
                           kcar_password *password);
DWORD decrypt_one_password(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, struct CRYPT_KEY_OBJECT *cacheKey,
                           kcar_password *password);
/* PBKDF2 with HMAC over GOST R 34.11-2012 (512-bit) through the container's routine. */
DWORD compute_pbkdf2(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *password, DWORD passwordLength,
                     const BYTE *salt, DWORD saltLength, DWORD iterations, kcar_pbkdf2 pbkdf2, BYTE *out,
                     DWORD outLength);
/* Random bytes from the call context's generator, else from the one given. */
BOOL make_random_wrap(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, BYTE *buffer, DWORD length, DWORD flags,
                      void *extra);
/* Puts a GOST 28147-89 parameter set (kind 31 or 50) on a session key. */
DWORD set_oid_to_session_key(_KV_CALL_CTX_ *ctx, struct CRYPT_KEY_OBJECT *key, const ASN1OBJID *oid);
void sm_cache_elem_terminator(_KV_CALL_CTX_ *ctx, void *context);
/* The context of a kind, owned by the cache or the record; with a password only when its verifier matches. */
struct sm_context *get_sm_from_cache_ex(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                        DWORD kind, const char *password, BOOL lock);
DWORD is_exist_sm_context(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                          const char *password);
/* On success the context owns the MAC object and the cipher key. */
DWORD add_sm_to_cache(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                      const char *password, kcar_pbkdf2 pbkdf2, struct CRYPT_HASH_OBJECT *mac,
                      struct CRYPT_KEY_OBJECT *cipher);

// ---- SESPAKE ----------------------------------------------------------------------------------------------------

DWORD car_authentication_sespake(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                 const kcar_password *password);
DWORD car_change_password_sespake(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                  const kcar_password *password, DWORD retry);
DWORD change_sespake_password_if_necessary(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                           DWORD kind);
void drop_sm(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);

struct EllipticPoint;
struct KeyMaterial;
struct KV_DATA_PIECE;
/* The container's HMAC over GOST R 34.11 (GOSTR3411_HMAC's shape). */
typedef BOOL (*kcar_sespake_hmac)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct KeyMaterial *key,
                                  ALG_ID digest, const struct KV_DATA_PIECE *pieces, DWORD count, BYTE *out,
                                  DWORD *length);
/* A random routine of make_random_wrap's shape. */
typedef BOOL (*kcar_random_wrap)(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, BYTE *buffer, DWORD length,
                                 DWORD flags, void *extra);
struct EllipticCurve;
/* A new point -P (normalised in P's form), or none. */
struct EllipticPoint *get_inverse_point(_KV_CALL_CTX_ *ctx, const struct EllipticCurve *curve,
                                        const struct EllipticPoint *point);
/* The 128-byte reader form of a point: affine X big-endian at 0 and Y at 64, in the point's own form or, from an
   Edwards form, in Weierstrass form 0; 160 for a point off the curve or at infinity, NTE_FAIL for other forms. */
DWORD convert_point_to_rdr(_KV_CALL_CTX_ *ctx, const struct EllipticCurve *curve, const struct EllipticPoint *point,
                           DWORD form, BYTE *out);
/* The 32-byte MAC of an exchange: direction 0x01 (ours) or 0x02 (the card's), over the direction, four zero bytes,
   ind, the 16 salt bytes (engine order) and u1.X, u1.Y, u2.X, u2.Y (affine Weierstrass, internal byte order,
   coordinateLength bytes each), keyed with the shared key; 0, 87 or NTE_FAIL. */
DWORD compute_sespake_hmac(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE direction, BYTE ind,
                           const BYTE *salt, const struct EllipticPoint *u1, const struct EllipticPoint *u2,
                           DWORD coordinateLength, const struct KeyMaterial *sharedKey, kcar_sespake_hmac hmac,
                           BYTE *out);
/* The index of a new password point: random bytes until one gives byte & 3 nonzero, at most `tries` draws;
   0, NTE_FAIL when a draw fails, 0x8009001D when every draw gave 0. */
DWORD get_new_ind(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, DWORD flags, DWORD tries,
                  kcar_random_wrap random, BYTE *ind);
/* The container's one-call hash (ComputeFullHash's shape). */
typedef DWORD (*kcar_full_hash)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, const BYTE *data,
                                DWORD length, BYTE *out, DWORD *outLength);
/* The reader's first SESPAKE step (rdr_sespake_first_step's shape). */
typedef DWORD (*kcar_sespake_step)(const TSupSysContext_ *reader, DWORD kind, DWORD value, uint64_t first,
                                   uint64_t second);
/* The fixed point Q(ind) of a parameter set as a new projective Weierstrass point (X : Y : 1); 87 for a set
   without points or ind outside 1..4. */
DWORD create_Qs(_KV_CALL_CTX_ *ctx, DWORD ind, const KV_OID *curveOid, struct EllipticPoint **point);
/* Q_PW = F(password, salt, 2000) x Q(ind) in the curve's working form (a new point). */
DWORD create_Qpw(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const kcar_password *password,
                 const struct EllipticCurve *curve, const KV_OID *curveOid, DWORD mode, const BYTE *salt, BYTE ind,
                 kcar_pbkdf2 pbkdf2, struct EllipticPoint **point);
/* A random scalar 0 < alpha < q as masked key material (multiplicative mod q over the curve's order);
   0x8009001D after 30 rejected draws. */
DWORD create_alpha(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, const DWORD *order, DWORD length,
                   const KV_OID *curveOid, kcar_random_wrap random, struct KeyMaterial **alpha);
/* u1 = alpha x P - Q_PW into u1 (a point of the curve's length). */
DWORD create_u1(_KV_CALL_CTX_ *ctx, const struct EllipticCurve *curve, const struct KeyMaterial *alpha, DWORD mode,
                const struct EllipticPoint *qpw, struct EllipticPoint *u1);
/* Sends u1 in the reader form and reads the card's u2 into u2 (in the curve's working form). */
DWORD perform_step1_sespake(_KV_CALL_CTX_ *ctx, const TSupSysContext_ *reader, DWORD kind, DWORD value,
                            const struct EllipticCurve *curve, kcar_sespake_step step, DWORD form,
                            const struct EllipticPoint *u1, struct EllipticPoint *u2);
/* 1 when the point cannot serve as the shared point (infinity, or an Edwards point with Z = 0 and X or Y 0). */
DWORD is_bad_point(const struct EllipticCurve *curve, const struct EllipticPoint *point);
/* K = H(m/q x alpha x (u2 - Q_PW)) as 32-byte masked key material; *bad is 1 when the shared point was unusable
   (the computation then ran on with the base point so that it takes the same course). */
DWORD make_sespake_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct EllipticCurve *curve,
                       DWORD mode, const struct EllipticPoint *qpw, const struct EllipticPoint *u2,
                       const struct KeyMaterial *alpha, kcar_full_hash hash, struct KeyMaterial **key, DWORD *bad);
typedef DWORD (*kcar_counters_routine)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                       DWORD kind, DWORD counters[3]);
/* 0 when the counters could be read and none is 0; the routine's error; SCARD_W_CHV_BLOCKED otherwise. */
DWORD prepare_for_auth(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                       kcar_counters_routine counters, void *extra);

namespace zt::carrier {
/* A fault seam: tables read in place of SaltPublic and SaltPublic64 (same layout), so that a test can offer a
   point off its curve; null puts the built-in table back. */
void SetSespakePointsForTests(const BYTE *short_points, const BYTE *long_points);
}  // namespace zt::carrier

// ---- Split containers -----------------------------------------------------------------------------------------------

/* The parts of a split container in part order: the open record of each (or none) and the shares of the keys of
   key specs 1 and 2 (made on demand); merged[i] is 1 once part i's share took part in a merge whose key passed the
   fingerprint check. */
struct carrier_part_of {
    int32_t count;
    int32_t threshold;
    current_params **part_params;
    void *reserved;
    struct KeyMaterial **shares_exchange;
    struct KeyMaterial **shares_signature;
    BYTE *merged;
};
struct ASN1T_GostKeyPartInfo;
/* A list of count empty slots, or null. */
carrier_part_of *carrier_part_of_new(_KV_CALL_CTX_ *ctx, int32_t count, int32_t threshold);
void carrier_part_of_free(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, carrier_part_of *parts);
/* The part index whose name equals the record's container name byte for byte, or -1. */
int32_t found_part(_KV_CALL_CTX_ *ctx, const auth_params_nk *info, current_params *record, int32_t count);
/* Moves each open record of the old list into the slot of its part in the new one. */
void reorder_parts(_KV_CALL_CTX_ *ctx, carrier_part_of *fresh, carrier_part_of *old, const auth_params_nk *info);
/* The part information of a header: N, K and the container name of every part (each must be open). */
DWORD pack_part_of(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, const carrier_part_of *parts,
                   struct ASN1T_GostKeyPartInfo *out);
/* The report of the part information: byte 0 = 2, N at 4, K at 6 (16 bits each), the names from 8. */
DWORD nk_info(const auth_params_nk *info, DWORD *size, BYTE *buffer);
/* Container information read from a header or a card; every buffer is the record's and is wiped when freed. */
struct FKCKCRead {
    char *name;
    struct CRYPT_PARAMS *cipher_params;
    struct CRYPT_PARAMS *hash_params;
    carrier_key keys[2];
    uint8_t flags;  // FKC_READ_*
    int32_t header_version;
    DWORD secure_level;
    int32_t auth_source;
    BYTE password_mac[16];
    DWORD password_mac_len;
    const ASN1OBJID *password_mac_oid;
    BYTE password_salt[8];
    DWORD password_salt_len;
    char *enc_container_name;
    auth_params_nk *nk_params;
    char *enc_carrier_name;
    DWORD wrapped_key2_len;
    BYTE *wrapped_key2;
    DWORD wrapped_key2_mac_len;
    BYTE *wrapped_key2_mac;
    kcar_extensions *extensions;
    BYTE *old_header;
    uint64_t old_header_len;
};
#define FKC_READ_SECOND_FILE_SET 0x02
#define FKC_READ_FIRST_EMPTY 0x04
#define FKC_READ_PASSWORD 0x08
#define FKC_READ_SECOND_KEY 0x10
/* Reads a header's KrvSoftAuthInfo into the record: 0 or an error. */
DWORD get_soft_auth_params(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, const struct ASN1T_KrvSoftAuthInfo *info,
                           FKCKCRead *record);

/* The part information of a split container. The names live in the codec's memory, which the record owns. */
struct auth_params_nk {
    ASN1CTXT codec;
    int32_t parts_total;       // N
    int32_t parts_threshold;   // K
    uint32_t container_count;  // at least N
    const char *const *containers;
};
/* Decodes an encoded GostKeyPartInfo: 0 and a new record, 0x8009000B for a bad encoding or counts, 0x8009000E. */
DWORD unpack_auth_params_nk(_KV_CALL_CTX_ *ctx, const BYTE *encoded, DWORD length, auth_params_nk **out);
void free_auth_params_nk(_KV_CALL_CTX_ *ctx, auth_params_nk *params);
DWORD verify_nk_password(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
BOOL load_parts_containers_k(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
BOOL merge_parts(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
BOOL split_parts(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
/* The split entry points; data is the provider's KvCContainerList: N part containers in part order, K in its handle
   record's second word. */
BOOL kcar_set_pin_nk(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *data, DWORD flags);
BOOL kcar_change_pin_nk(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *data, DWORD flags);
BOOL kcar_nk_sync(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *part);
BOOL int_set_pin_nk(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                    _CRYPT_CONTAINER_ *const *containers, DWORD count, DWORD threshold);
BOOL init_params_for_parts(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *const *containers, current_params *params,
                           DWORD count);
/* A new part list for a re-split from the part containers (or, without them, records; a missing record leaves its
   slot empty). */
DWORD prepare_set_info_for_nk(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD count, DWORD threshold,
                              _CRYPT_CONTAINER_ *const *containers, current_params *const *records,
                              carrier_part_of **out);
BOOL split_parts_key(_KV_CALL_CTX_ *ctx, carrier_part_of *parts, struct PRSGenerator *generator, DWORD keySpec,
                     DWORD flags, const struct KeyMaterial *privateKey, const struct CRYPT_PARAMS *keyParams,
                     HANDLE window);
/* Deletes the part containers whose shares took part in a merge that passed the fingerprint check in this
   context; a part known only by a name from the header is never deleted. */
void delete_merged_parts(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, carrier_part_of *parts);
struct KeyMaterial *merge_parts_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, carrier_part_of *parts,
                                    DWORD keySpec, const struct CRYPT_PARAMS *keyParams);

// ---- Container cache and carrier-layer lists ------------------------------------------------------------------

/* A user's record of the container cache: open records in use and released ones kept for reuse. */
typedef struct params_cache_user {
    DWORD capacity;
    car_list in_use;
    car_list released; /* most recently released first */
    KvC_RWLOCK_ lock;
} params_cache_user;

typedef struct params_cache_item {
    current_params *params;
    DWORD in_use;
} params_cache_item;

/* How a close gives a record back to the cache. */
typedef struct params_cache_close {
    DWORD delete_record;
    DWORD decrement;
    DWORD cache_enabled;
} params_cache_close;

DWORD init_current_params_cache(_KV_CALL_CTX_ *ctx, kcar_context *context);
current_params *find_current_params_in_cache(_KV_CALL_CTX_ *ctx, kcar_context *context, const current_params *probe);
DWORD put_current_params_to_cache(_KV_CALL_CTX_ *ctx, kcar_context *context, current_params *params,
                                  current_params **used);
DWORD remove_current_params_from_cache(_KV_CALL_CTX_ *ctx, kcar_context *context, current_params *params,
                                       const params_cache_close *options, DWORD *dropped, current_params **used);
void sync_current_params_cache_by_size(_KV_CALL_CTX_ *ctx, DWORD openFlags, kcar_context *context, DWORD capacity);
/* The uncreated-name cache keeps the whole names of the container (reader, carrier type, unique number, folder,
   container name), so that one name on two readers are told apart; the record stays the cache's. */
DWORD put_name_to_uncreated_cache(_KV_CALL_CTX_ *ctx, kcar_context *context, const char *sid,
                                  const carrier_names *names);
const carrier_names *get_name_from_my_uncreated_cache(_KV_CALL_CTX_ *ctx, kcar_context *context, const char *sid);
DWORD clear_my_uncreated_cache(_KV_CALL_CTX_ *ctx, kcar_context *context, const char *sid);
BOOL check_this_carrier(_KV_CALL_CTX_ *ctx, const current_params *cached, const current_params *probe);
void car_list_init(car_list *list, car_terminator terminator);
DWORD car_list_push_front(_KV_CALL_CTX_ *ctx, car_list *list, void *value);
DWORD car_list_push_back(_KV_CALL_CTX_ *ctx, car_list *list, void *value);
void car_list_push_front_node(car_list *list, car_list_node *node);
void car_list_push_back_node(car_list *list, car_list_node *node);
void car_list_erase_node(car_list *list, car_list_node *node);
void *car_list_erase(_KV_CALL_CTX_ *ctx, car_list *list, car_list_node *node);
void car_list_clear(_KV_CALL_CTX_ *ctx, car_list *list);
void car_tree_init(car_less less, car_terminator keyTerminator, car_terminator valueTerminator, car_tree *tree);
DWORD car_tree_add(_KV_CALL_CTX_ *ctx, car_tree *tree, void *key, void *value, void **old);
BOOL car_tree_find_val(const car_tree *tree, const void *key, void **value);
DWORD car_tree_erase(_KV_CALL_CTX_ *ctx, car_tree *tree, const void *key, void **value, void **oldKey);
car_tree_node *car_tree_min(const car_tree *tree);
void car_tree_clear(_KV_CALL_CTX_ *ctx, car_tree *tree);
int tchar_string_comparator(const void *a, const void *b);
void mp_work_terminator(_KV_CALL_CTX_ *ctx, void *block);
void no_terminator(_KV_CALL_CTX_ *ctx, void *value);
void lpkfcu_list_terminator(_KV_CALL_CTX_ *ctx, void *user);
void carrier_list_terminator(_KV_CALL_CTX_ *ctx, void *item);

// ---- Container open, close and delete ---------------------------------------------------------------------------

/* The request of a close. */
typedef struct close_flags {
    DWORD delete_container;
    DWORD release_reference;
    DWORD use_cache;
} close_flags;

BOOL kcar_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const char *name, DWORD openFlags, void **carrier);
/* 0 when the context went, ERROR_SHARING_VIOLATION while it stays alive, or an error. */
DWORD kcar_close(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier);
DWORD kcar_delete(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier);
DWORD open_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const char *name, DWORD openFlags,
                   current_params **params);
DWORD preopen_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD openFlags);
DWORD close_carrier_internal(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                             const close_flags *flags);
DWORD close_carrier_with_cache(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD prepare_for_container_operation(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                      DWORD synchronise);
DWORD delete_physical_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                DWORD openFlags);
DWORD create_container_folder(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_file_length_by_id(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                            uint64_t *length);
void DeleteLPFKCKCRead(_KV_CALL_CTX_ *ctx, FKCKCRead *record);

// ---- Key sets, certificates and container files -----------------------------------------------------------------

DWORD MakeSameSetInfo(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD version,
                      DWORD freshSalt);
void DeleteSetInfo(_KV_CALL_CTX_ *ctx, current_params *params);
DWORD ChangeContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                      const kcar_password *password);
DWORD SetContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
void restore_old_header(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD SetSoftwarePasswordWithSetContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                          const kcar_password *password);
void copy_carrier_key(_KV_CALL_CTX_ *ctx, carrier_key *target, const carrier_key *source);
BOOL carrier_sync(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *split, current_params *part,
                  DWORD index);
DWORD save_detached_certificate(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                                const BYTE *certificate, DWORD length, carrier_key *slot);
/* The encoded header.key of the pending key set, in the codec context's memory. */
DWORD format_header(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, ASN1CTXT *codec,
                    struct PRSGenerator *generator, DWORD rebuildParts, DWORD *length, BYTE **encoding);
/* The key file (GOST format: into keyBuffer) and the mask file (into maskBuffer) of the pending key set; the
   exportable format encodes into the codec context. */
DWORD format_master(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                    struct PRSGenerator *generator, const kcar_password *password, ASN1CTXT *codec, BYTE *keyBuffer,
                    DWORD keyBufferSize, BYTE *maskBuffer, DWORD maskBufferSize, ALG_ID firstAlgId, BYTE **keyFile,
                    DWORD *keyFileLength, BYTE **maskFile, DWORD *maskFileLength);
DWORD format_name(current_params *params, ASN1CTXT *codec, BYTE *buffer, DWORD size, DWORD *length, BYTE **encoding);
DWORD write_default(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, const char *folder,
                    ASN1CTXT *codec);
DWORD delete_kcar_context_file(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD get_asn1_encryption_carrier_name(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, current_params *of, const char **text);
DWORD check_header_correctness(_KV_CALL_CTX_ *ctx, DWORD tryVersion12, const BYTE *bytes, DWORD length);
DWORD import_header(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, const void *header);
DWORD read_default(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char **name);
/* The key of a PBKDF2 key-derivation identifier (RFC 8018) from a password (none: one zero byte) through the
   container's PBKDF2 routine; FALSE on any refusal. */
BOOL derivePBKDF2key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ASN1CTXT *codec,
                     const struct ASN1T_AlgorithmIdentifier *algorithm, const char *password, BYTE *key,
                     DWORD keyLength);
/* HMAC-SHA-256 (RFC 2104) into 32 bytes. */
DWORD calc_hmac_sha56(_KV_CALL_CTX_ *ctx, const BYTE *key, DWORD keyLength, const BYTE *data, DWORD length, BYTE *out);
/* Header kinds of parse_header_universal. */
#define HEADER_KIND_V12 1u
#define HEADER_KIND_V4 2u
/* The decoded header (a GostKeyContainer or a KrvKeyHeader by kind) lives in the codec context; the signed part
   is the first element inside the outer SEQUENCE. */
DWORD parse_header_universal(DWORD tryVersion12, ASN1CTXT *codec, const BYTE *bytes, DWORD length, void **header,
                             DWORD *totalLength, DWORD *signedLength, DWORD *signedOffset, DWORD *kind);
DWORD read_header_universal(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, ASN1CTXT *codec,
                            void **header, DWORD *fileLength, BYTE **raw, DWORD *signedLength, DWORD *signedOffset,
                            DWORD *kind);
DWORD read_name(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                struct ASN1T_GostKeyContainerName *name, ASN1CTXT *codec);
/* The keys as 32-bit little-endian words; each key buffer holds 64 bytes. */
DWORD read_master(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                  ASN1CTXT *codec, struct ASN1T_GostPrivateKeys *keys, DWORD *first, DWORD *second, DWORD *fileLength);
/* The mask bytes into a 64-byte buffer. */
DWORD read_mask(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index, ASN1CTXT *codec,
                struct ASN1T_GostPrivateMasks *masks, BYTE *mask, DWORD *fileLength);
/* One record of extensions.key: the flag as 0 or 1, the value length, then the value and the identifier text. */
typedef struct kcar_read_extension {
    BYTE *record;
    DWORD length;
} kcar_read_extension;
DWORD read_extensions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                      kcar_read_extension **entries, DWORD *count);
void delete_read_extensions(_KV_CALL_CTX_ *ctx, kcar_read_extension *entries, DWORD count);
/* The records of extensions.key as read_extensions takes them from a buffer (the carrier read aside). */
DWORD parse_extensions(_KV_CALL_CTX_ *ctx, const BYTE *bytes, uint64_t length, kcar_read_extension **entries,
                       DWORD *count);
BOOL synchronize_container_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
/* Loads the keys of an open container (of the provider's encryption carrier, for one it protects). */
BOOL ins_kcar_load_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD read_header_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD checkAlgorithms,
                       FKCKCRead **record);
/* Slot index of the record from the key of that spec a functional carrier holds (certificate file or the card's
   answers); NTE_NO_KEY when the card has none. */
DWORD make_csp_interface_key_params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                    DWORD keySpec, FKCKCRead *record, DWORD index);
BOOL load_exportable_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                               DWORD *fileSet);
/* The keys of a container kept in the exportable format from key file index (1 or 3) and its mask file. */
BOOL load_foreign_private_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index);
namespace zt::carrier {
/* The same from the bytes of a key file (deciphered in place) and its mask file: 0 or the load's code. */
DWORD ForeignKeysFromBytes(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, BYTE *keyFile,
                           DWORD keyLength, const BYTE *maskFile, DWORD maskLength);
/* The bytes of a public key as the header, fingerprints and key identifiers know them: an RSA key's encoding as
   held, a point's affine X then Y (each the curve's coordinate length); false when there is none or it is longer
   than *length. */
bool PublicKeyBytes(_KV_CALL_CTX_ *ctx, const carrier_key &key, BYTE *out, DWORD *length);
}  // namespace zt::carrier
void clear_unmasked_keys_info(_KV_CALL_CTX_ *ctx, current_params *params);
DWORD set_default_folder(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD get_default_folder_on_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                    char **name, char **folder);
DWORD GetPasswordForLoadKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char **password);

// ---- Reading container information and loading private keys --------------------------------------------------

struct ASN1T_KrvPrivateKeyParameters;
struct ASN1T_KrvKeyInfo;
/* One key slot of the record from a version-1/2 header's key parameters (slot 0 also sets the record's hash and
   cipher parameters): 0 or an error. */
DWORD get_private_key_parameters(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, const struct ASN1T_KrvPrivateKeyParameters *in,
                                 FKCKCRead *record, DWORD index);
/* The same from a version-4 header's key information, with the slot's public key and fingerprint. */
DWORD get_krv_private_key_parameters(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ASN1CTXT *codec,
                                     const struct ASN1T_KrvKeyInfo *info, FKCKCRead *record, DWORD index);
BOOL kcar_read_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier);
BOOL kcar_load_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container);
/* The fingerprint of the key of a key spec: into the buffer when it is given and long enough, else into a new
   one (pool 3) that the caller frees. */
BOOL kcar_get_fp(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, struct KvCBuffer *fingerprint);
BOOL car_load_remask_keys(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
/* index: the key file of the set, 1 (primary.key) or 3 (primary2.key). */
BOOL load_master(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index);
BOOL load_random(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index);
/* 1 when the public key of the private material matches the slot's fingerprint (and its stored public key). */
BOOL verify_fp(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, carrier_key *slot, struct KeyMaterial *privateKey);

namespace zt::carrier {

/* Seeds the generator with a seed read from (or written to) a mask file, mixed at once with fresh bytes of the
   operating system's source, so that whoever knows the file cannot foresee what the generator draws next. */
bool SeedMixedWithFresh(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, const BYTE *seed, DWORD length);

}  // namespace zt::carrier

// ---- Writing key sets and key material ---------------------------------------------------------------------------

/* The software container's files from the pending set: the name (a new container), the second file set, the
   header, then the first file set, so that the carrier holds a loadable key set at every moment. */
DWORD save_exportable_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                DWORD newKey);
DWORD change_software_auth_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD kv_make_auth_params_nk(_KV_CALL_CTX_ *ctx, carrier_part_of *parts, auth_params_nk **out);
/* One record of extensions.key: 4-byte little-endian length of the rest, a zero byte, the 4-byte value length, the
   value, the dotted OID and a NUL; a null out only gives the length. */
DWORD format_extension_record(const char *oid, const BYTE *value, DWORD valueLength, BYTE *out, DWORD size,
                              DWORD *length);
/* The 8-byte fingerprint of a symmetric key: its hash through the container's key-hash slot. */
DWORD hash_sym_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, const struct KeyMaterial *material,
                   struct CRYPT_PARAMS *params, BYTE *out);
/* Builds the pending set for a new key and gives its slot; replaced tells that a stored key of the key spec goes. */
DWORD prepare_new_set_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, ALG_ID algId,
                          DWORD keySpec, DWORD attributes, DWORD attributes2, struct CRYPT_PARAMS *keyParams,
                          struct CRYPT_PARAMS *cipherParams, carrier_key **slot, DWORD *replaced);
/* The written slot moves into the open container (a replaced key is destroyed first). */
void done_new_set_key(_KV_CALL_CTX_ *ctx, current_params *params, carrier_key *slot, DWORD index, DWORD replaced);
BOOL kcar_set_material(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier,
                       const struct KeyMaterial *material, DWORD option, const void *params, const void *description);
BOOL kcar_get_material_with_public(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier,
                                   struct KeyMaterial *privateMaterial, void *publicMaterial, DWORD keySpec);
BOOL kcar_get_key_length(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, DWORD keySpec,
                         DWORD *length);
/* FALSE when the container lies on a functional key carrier (which makes its keys itself), else TRUE. */
BOOL kcar_is_old_csp(_CRYPT_CONTAINER_ *container);

// ---- The carrier layer's own helpers ----------------------------------------------------------------------------

namespace zt::carrier {

/* The carrier-layer context of the call's provider, or null. */
kcar_context *ContextOf(_KV_CALL_CTX_ *ctx);

/* Authentication positions: the stored form keeps five 2-bit fields one nibble apart, the internal form packs
   them into bits 0-9; the empty fields of either are filled as the configuration reader does. */
DWORD DecodeAuthPositions(DWORD stored);
DWORD EncodeAuthPositions(DWORD positions);
DWORD FillAuthPositions(DWORD positions);
/* The positions a new open starts with: kept process-wide lowered to kept in the record when caching is off,
   and the fixed machine positions for a machine key set. */
DWORD StartPositions(DWORD positions, bool cacheDisabled, DWORD openFlags);
/* The same from the configuration store, for a provider that has no carrier-layer context yet. */
DWORD StoredStartPositions(DWORD openFlags);

/* Gives a reader-list slot back: 1 when it was given back or freed, 0 when it was not handed out. */
BOOL CloseReaderList(_KV_CALL_CTX_ *ctx, rdr_list *list);

/* Options of the retry pattern. */
constexpr unsigned kRoundsNoCapture = 0x1;  // the call needs no capture of the reader
constexpr unsigned kRoundsLastCode = 0x2;  // after the last round the reader's last code, not NTE_FAIL
constexpr unsigned kRoundsReleaseOnFail = 0x4;  // a failed request step releases the reader

/* How a round of the retry pattern goes on after its reader call: a code to the request driver (the default),
   the next round at once, or the end of the operation with the code. */
enum class RoundEnd { Handle, Retry, Finish };
using ReaderCall = std::function<DWORD(RoundEnd *end)>;

/* The retry pattern of every reader operation: at most 20 rounds of capture and call; 0 ends it, any other code
   goes to RdrHandler, whose nonzero answer ends it; after the last round NTE_FAIL (or the last code). */
DWORD ReaderRounds(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, unsigned options,
                   const ReaderCall &call);

/* The deepest nesting of RdrHandler on one thread; a deeper request ends with NTE_FAIL. */
constexpr int kHandlerDepthLimit = 8;

/* One signing step of the header signature (the curve arithmetic's signature routines have this form); tests
   put their own in to see the attempts counted, null puts the real ones back. */
using SignStep = int (*)(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, uint64_t *s, uint64_t *r, const uint64_t *e,
                         const uint64_t *k, const KeyMaterial *key, const struct DataBlob *table, DWORD method);
void SetSignStepForTests(SignStep step);

/* The parent window the application's provider table gives, or none. */
HANDLE ParentWindowOf(const _CRYPT_CONTAINER_ *container);

/* The name of the folder-creation lock of a reader (pool 3), or null without memory. */
char *CreateLockNameOf(_KV_CALL_CTX_ *ctx, const char *reader);

/* The frame of every operation on the container's open context: its lock, the preparation (with the container
   information brought up to date when asked), the operation, then the reader released and the lock let go. */
DWORD ContainerOperation(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD synchronise,
                         const std::function<DWORD(current_params *)> &operation);

/* Writes the record's serialized form (ICSRGetSize bytes) for a reader entry; 234 for a short buffer. */
DWORD SerializeIcsr(_KV_CALL_CTX_ *ctx, const ICSR *record, const void *entry, BYTE *buffer, uint64_t size);

/* Frees a key slot's certificate and fingerprint, destroys its key materials and leaves it empty. */
void ResetCarrierKey(_KV_CALL_CTX_ *ctx, carrier_key *key);

/* The name of a record's cross-process lock (pool 3), or null without memory. */
char *CarrierLockName(_KV_CALL_CTX_ *ctx, DWORD openFlags, const char *sid, const carrier_names *names);

/* Opens the named mutex of a carrier-layer lock: its lock file is created without following a symbolic link and
   without truncation, owner-only when the name carries a user key, else shared by every user. */
DWORD OpenCarrierMutex(const char *name, bool ownerOnly, TUbiMutex_ **mutex);

/* The folder guard of the carrier operations: on a carrier with folders whose container folder is not open,
   opens it (no create) and keeps STATE_FOLDER_EXISTS true; SCARD_E_NO_KEY_CONTAINER for a record that names
   only a carrier. */
DWORD FolderGuard(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);

/* The constant table of the provider's callbacks for readers, in the order readers keep them. */
const TRdrProviderCallbacks_ &CarrierProviderCallbacks();

/* A parameter set's OID as the codecs take it: both are a count followed by 32-bit arcs. */
inline const ASN1OBJID *Oid(const KV_OID *oid) { return reinterpret_cast<const ASN1OBJID *>(oid); }

/* Whether the reader reports a support flag (none for a missing reader). */
inline bool ReaderSupports(const TSupSysContext_ *reader, DWORD bit) {
    DWORD value = 0;
    return reader != nullptr && rdr_get_support_flag(reader, bit, &value) == 0 && value != 0;
}

/* A text of the data pool freed and its pointer cleared. */
inline void FreeDataText(_KV_CALL_CTX_ *ctx, char **text) {
    if (*text != nullptr) rFreeMemory(ctx, *text, KV_POOL_DATA);
    *text = nullptr;
}

/* A buffer of the data pool wiped and freed. */
inline void FreeWipedData(_KV_CALL_CTX_ *ctx, void *buffer, uint64_t length) {
    if (buffer == nullptr) return;
    zt::SecureWipe(buffer, length);
    rFreeMemory(ctx, buffer, KV_POOL_DATA);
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

/* The container authenticates with a software password: the kind-0x30 authentication is present and its method
   is none of the carrier's own. */
bool SoftwarePasswordAuth(const current_params *params);

/* The checks of the container file readers over bytes already read: the name file (NTE_BAD_KEYSET), the key and
   mask files (SCARD_W_UNSUPPORTED_CARD) and def.key (NTE_BAD_KEY_STATE); decoded values live in the codec. */
DWORD NameFromBytes(ASN1CTXT *codec, const BYTE *bytes, uint64_t length, struct ASN1T_GostKeyContainerName *name);
DWORD KeysFromBytes(ASN1CTXT *codec, const BYTE *bytes, uint64_t length, struct ASN1T_GostPrivateKeys *keys);
DWORD MasksFromBytes(ASN1CTXT *codec, const BYTE *bytes, uint64_t length, struct ASN1T_GostPrivateMasks *masks);
DWORD DefaultFromBytes(ASN1CTXT *codec, const BYTE *bytes, uint64_t length, const char **name);

/* Sees the generator seed that the GOST key format exports into the mask file; tests only, null removes it. */
using SeedExportHook = void (*)(const BYTE *seed, DWORD length);
void SetSeedExportHookForTests(SeedExportHook hook);

/* A copy of a text in pool 3, or null. */
char *CopyText(_KV_CALL_CTX_ *ctx, const char *text);

/* True when the process's texts are UTF-8 (its locale says so); else they are in the engine's code page. */
bool Utf8Locale();

/* The checksum of one container name: the name in wide characters with Latin and Cyrillic capitals (Ё
   included) folded to small letters, in UTF-8, through CRC-16/ARC from the caller's value. A text that does
   not convert leaves the checksum as it was. */
void NameChecksum(uint16_t *checksum, const char *text);

/* Loads an encryption carrier under its own lock, which a container holding its own may take (never the
   reverse); 0 or the load's code. */
DWORD LoadEncryptionCarrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *carrier);

/* The encryption carrier a stored container names, found among the provider's carriers for encryption, taken
   through the container cache into `enc_carrier_params` and loaded; SCARD_W_WRONG_CHV when none matches or it
   does not load. */
DWORD OpenNamedEncryptionCarrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
/* The crucial trace line of a key made in the container. */
void LogCreatedKey(_KV_CALL_CTX_ *ctx, const current_params *params, ALG_ID algId, DWORD keySpec);

}  // namespace zt::carrier
