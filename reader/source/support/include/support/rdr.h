// The carrier interface: the rdr_* functions through which the key-carrier layer drives readers and key
// carriers.
//
// Each function packs its arguments into the argument block of one plug-in function id and calls it with
// supsys_call on the reader instance; the reader module answers itself or passes the call on to the carrier
// module attached to it. The blocks below are shared with the modules: their field order and widths are
// the contract. A few functions add logic of their own: fallbacks to older function ids, the engine-side
// hash object, folder enumerations, default passwords kept in the configuration store, and the default
// reader.
//
// Results are 32-bit codes, 0 for success; the module's status is returned unless a function says
// otherwise. 50 means that the module lacks the function; 87 a missing or bad argument; 234 a buffer that
// is too small (the needed length is written back); 0x8010002A a password longer than 160 characters;
// 0x8009000E out of memory.
#pragma once

#include <stdint.h>

#include <winapi/alg_id.h>
#include <winapi/export.h>
#include <winapi/types.h>

#include "support/supsys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A module's success that the file and hash wrappers take as success too. */
#define RDR_STATUS_PARTIAL 0x252D0002u

/* What a carrier module asks of the carrier layer, which acts and repeats the call. */
#define RDR_REQ_AUTH_ADMIN 0x252D1210u
#define RDR_REQ_AUTH_USER 0x252D1220u
#define RDR_REQ_AUTH_PIN 0x252D1230u
#define RDR_REQ_SELECT_APPLET 0x252D1302u
#define RDR_REQ_REOPEN_FOLDER 0x252D1303u
#define RDR_REQ_REOPEN_FILE 0x252D1304u
#define RDR_REQ_CHANGE_ALL_PASSWORDS 0x252D1400u
#define RDR_REQ_SET_NEW_PASSWORD 0x252D1430u

/* Longest password that the fallbacks to the older login and change ids copy. */
#define RDR_PASSWORD_MAX 160u

/* Password kinds: the high nibble of the low byte groups them. */
#define RDR_KIND_GROUP(kind) ((kind)&0xF0u)
#define RDR_KIND_GROUP_PIN 0x10u
#define RDR_KIND_GROUP_PUK 0x20u

/* Open modes (one byte; its bit count 8 comes first in the blocks). */
#define RDR_MODE_READ 0x1u
#define RDR_MODE_WRITE 0x2u
#define RDR_MODE_CREATE 0x4u
#define RDR_MODE_P 0x8u

/* Carrier parameters read with SUPSYS_FUN_GET_PARAM */
#define RDR_PARAM_SESPAKE_COUNTERS 0x00u
#define RDR_PARAM_DEFAULT_PASSWORD_OLD 0x01u
#define RDR_PARAM_FKC_FLAGS 0x03u
/* A bit of RDR_PARAM_FKC_FLAGS: the reader hashes (and shows) the data itself. */
#define RDR_FKC_HASHES_ON_READER 0x10u
#define RDR_PARAM_FKC_CRYPT_FLAGS 0x04u
/* A bit of the first byte of RDR_PARAM_FKC_CRYPT_FLAGS: secure messaging pads its blocks. */
#define RDR_FKC_CRYPT_PADDING 0x04u
#define RDR_PARAM_PASSWORD_FLAGS 0x05u
#define RDR_PARAM_UNIVERSAL_FLAGS 0x06u
#define RDR_PARAM_AUTH_STATE 0x07u
#define RDR_PARAM_CONTAINER_LEVEL 0x11u
#define RDR_PARAM_DEFAULT_PASSWORD 0x12u
#define RDR_PARAM_DEFAULT_PASSWORD_INTO 0x13u
/* The tries a password kind has left (value: the kind in, the count out), told without spending one; a card
   whose commands cannot tell answers NTE_NOT_SUPPORTED. */
#define RDR_PARAM_TRIES_LEFT 0x14u

/* Bits of the password flags: the default password of a group is still set. */
#define RDR_PASSWORD_FLAG_DEFAULT_PIN (1u << 17)
#define RDR_PASSWORD_FLAG_DEFAULT_PUK (1u << 10)

/* Selectors of the authentication block */
#define RDR_AUTH_PASSWORD_INFO 0u
#define RDR_AUTH_SESPAKE_ID 1u
#define RDR_AUTH_SESPAKE_RANDOMS 2u
#define RDR_AUTH_SESPAKE_FULL 3u
#define RDR_AUTH_SET_SESPAKE_FULL 7u

/* What SUPSYS_FUN_PUBKEY_PARAMS asks for */
#define RDR_PUBKEY_KEY 0x01u
#define RDR_PUBKEY_PARAMS 0x06u
#define RDR_PUBKEY_OID 0x08u
#define RDR_PUBKEY_ABLE_DH 0x10u
#define RDR_PUBKEY_PERMISSIONS 0x20u

#define RDR_HASH_VALUE_MAX 64u

/* ---- Argument blocks ---- */

/* An open mode as the blocks carry it: its bit count (8), the mode and three zero bytes. */
typedef struct TRdrOpenMode_ {
    uint64_t bits;
    uint8_t mode;
    uint8_t zero[3];
} TRdrOpenMode_;

typedef struct TRdrConnectCarrierBlock_ { /* SUPSYS_FUN_CONNECT_CARRIER */
    uint32_t zero;
    void *carrier_list; /* the instance's item value */
    uint32_t result; /* preset 1, in/out */
} TRdrConnectCarrierBlock_;

typedef struct TRdrProviderContext_ {
    uint64_t words[5];
} TRdrProviderContext_;
typedef struct TRdrProviderCallbacks_ {
    uint64_t words[8];
} TRdrProviderCallbacks_;
/* The first three provider callbacks, the secure-messaging services a reader wraps card exchanges with. The
   ciphers work in place in the destination with no final step (same length in and out); a null destination
   asks for the length, a short one gets 234 with it; without a session each gives RDR_REQ_DROP_SM. */
typedef DWORD (*TRdrSmEncrypt_)(const BYTE *source, uint64_t length, BYTE *destination, uint64_t *destination_length,
                                DWORD *word, TRdrProviderContext_ context);
typedef DWORD (*TRdrSmDecrypt_)(void *unused, const BYTE *source, uint64_t length, BYTE *destination,
                                uint64_t *destination_length, TRdrProviderContext_ context);
/* The session's 4-byte MAC of the data; *out_length at least 4. */
typedef DWORD (*TRdrSmComputeMac_)(const BYTE *data, uint64_t length, BYTE *out, uint64_t *out_length,
                                   TRdrProviderContext_ context);
/* Their places among the words of TRdrProviderCallbacks_. */
#define RDR_CALLBACK_SM_ENCRYPT 0u
#define RDR_CALLBACK_SM_DECRYPT 1u
#define RDR_CALLBACK_SM_COMPUTE_MAC 2u
/* A reader's answer when the secure-messaging session is missing or refused: the carrier layer drops the
   session, logs out and repeats the call. */
#define RDR_REQ_DROP_SM 0x252D1305u

typedef struct TRdrProviderInfoBlock_ { /* SUPSYS_FUN_PROVIDER_INFO */
    TRdrProviderContext_ context;
    TRdrProviderCallbacks_ callbacks;
} TRdrProviderInfoBlock_;

typedef struct TRdrAlgIdBlock_ { /* SUPSYS_FUN_GET_ALGID_INFO */
    uint32_t kind; /* 1 user keys, 0 SESPAKE parameter sets */
    uint32_t sub_kind;
    uint64_t count; /* in/out */
    uint32_t *algids; /* count entries, zeroed */
} TRdrAlgIdBlock_;

typedef struct TRdrParamBlock_ { /* SUPSYS_FUN_GET_PARAM: flags, level, authentication state */
    uint32_t param;
    uint32_t value; /* preset 0; the kind for RDR_PARAM_AUTH_STATE */
} TRdrParamBlock_;

typedef struct TRdrDefaultPasswordBlock_ { /* SUPSYS_FUN_GET_PARAM: default password */
    uint32_t param;
    char *buffer; /* capacity + 1 bytes */
    uint64_t capacity; /* characters */
    uint32_t kind;
} TRdrDefaultPasswordBlock_;

typedef struct TRdrSespakeCountersBlock_ { /* SUPSYS_FUN_GET_PARAM: SESPAKE counters, big-endian */
    uint32_t param;
    uint32_t kind_group;
    uint32_t first;
    uint64_t second_third; /* low half the second counter, high half the third */
} TRdrSespakeCountersBlock_;

typedef struct TRdrContainerParamBlock_ { /* SUPSYS_FUN_SET_CONTAINER_PARAM */
    uint32_t param;
    uint64_t value; /* a length or a 32-bit value */
    const void *data;
} TRdrContainerParamBlock_;

typedef struct TRdrLoginBlock_ { /* SUPSYS_FUN_LOGIN, SUPSYS_FUN_LOGIN_OLD */
    uint32_t kind;
    uint64_t length;
    const char *password;
    uint32_t word; /* in/out */
} TRdrLoginBlock_;

typedef struct TRdrSespakeFirstBlock_ { /* SUPSYS_FUN_AUTH_CHALLENGE, step 1 */
    uint32_t kind;
    uint32_t value;
    uint32_t step;
    uint64_t first;
    uint64_t second;
} TRdrSespakeFirstBlock_;

typedef struct TRdrSespakeSecondBlock_ { /* SUPSYS_FUN_AUTH_CHALLENGE, step 2 */
    uint32_t kind;
    uint32_t value;
    uint32_t step;
    void *first;
    void *second;
} TRdrSespakeSecondBlock_;

typedef struct TRdrChangeBlock_ { /* SUPSYS_FUN_CHANGE_PIN, SUPSYS_FUN_CHANGE_PASSWD_OLD */
    uint32_t kind;
    uint64_t old_length;
    const char *old_password;
    uint32_t word;
    uint64_t new_length;
    const char *new_password;
} TRdrChangeBlock_;

typedef struct TRdrPhraseBlock_ { /* SUPSYS_FUN_PASSWD_PHRASE, SUPSYS_FUN_PASSWD_TERM */
    uint32_t kind;
    uint64_t length; /* capacity in (0 without a buffer), length out */
    char *buffer;
} TRdrPhraseBlock_;

/* SUPSYS_FUN_GET_AUTH_INFO, SUPSYS_FUN_SET_AUTH_INFO; zeroed before use. */
typedef struct TRdrAuthBlock_ {
    uint32_t kind;
    uint8_t reserved[228];
    uint32_t selector; /* in; for RDR_AUTH_PASSWORD_INFO a value out */
    uint32_t identifier;
    void *data;
    uint64_t value;
    union {
        uint32_t state;
        void *pointer;
    } last;
} TRdrAuthBlock_;

typedef struct TRdrFolderOpenBlock_ { /* SUPSYS_FUN_FOLDER_OPEN */
    uint64_t name_length;
    const char *name;
    TRdrOpenMode_ mode;
} TRdrFolderOpenBlock_;

/* The folder enumeration handle, also the block of SUPSYS_FUN_FOLDER_ENUM_OPEN, _NEXT and _CLOSE. */
typedef struct TRdrFolderEnum_ {
    const TSupSysContext_ *instance;
    uint64_t name_capacity; /* the longest name on open, the length of each name on next */
    char *name; /* capacity + 1 bytes */
    uint64_t private_size; /* the module's own, zero on open */
    void *private_part;
    uint64_t prefix_length;
    char *prefix; /* a copy, or null */
    uint32_t flags;
} TRdrFolderEnum_;

typedef struct TRdrFileOpenBlock_ { /* SUPSYS_FUN_FILE_OPEN */
    TRdrOpenMode_ mode;
    uint64_t name_length;
    const char *name;
    uint32_t flags;
} TRdrFileOpenBlock_;

typedef struct TRdrFileUnlinkBlock_ { /* SUPSYS_FUN_FILE_UNLINK */
    uint64_t name_length;
    const char *name;
    uint32_t flags;
} TRdrFileUnlinkBlock_;

typedef struct TRdrFileIoBlock_ { /* SUPSYS_FUN_FILE_READ, SUPSYS_FUN_FILE_WRITE */
    uint64_t offset;
    uint64_t length; /* in; the part not transferred out */
    void *buffer;
} TRdrFileIoBlock_;

typedef struct TRdrHashInitBlock_ { /* SUPSYS_FUN_HASH_INIT */
    uint32_t algid;
    void *handle; /* out */
} TRdrHashInitBlock_;

typedef struct TRdrHashDataBlock_ { /* SUPSYS_FUN_HASH_DATA */
    void *handle;
    uint64_t length; /* still to feed */
    const BYTE *data;
    uint64_t taken; /* out, preset 0 */
} TRdrHashDataBlock_;

typedef struct TRdrHashValueBlock_ { /* SUPSYS_FUN_HASH_GETVAL */
    void *handle;
    BYTE value[RDR_HASH_VALUE_MAX];
    uint64_t length; /* in/out */
} TRdrHashValueBlock_;

/* The engine hash object: the module's hash with its value, taken once. */
typedef struct TRdrHash_ {
    void *handle;
    uint32_t state; /* 1 open, 2 value taken */
    BYTE value[RDR_HASH_VALUE_MAX];
    uint64_t value_length;
    uint32_t algid;
} TRdrHash_;

#define RDR_HASH_OPEN 1u
#define RDR_HASH_VALUE_TAKEN 2u

typedef struct TRdrKeyGenBlock_ { /* SUPSYS_FUN_NEW_KEY */
    uint32_t a2;
    uint32_t a11; /* in/out */
    void *a12;
    uint32_t a4;
    uint32_t a5;
    uint32_t a7;
    uint32_t a6;
    void *a3;
    void *a8;
    uint32_t a9;
    uint32_t a10;
} TRdrKeyGenBlock_;

typedef struct TRdrKeySetBlock_ { /* SUPSYS_FUN_KEY_SET */
    void *a2;
    void *a4;
    uint32_t a12; /* in/out on step 2 */
    uint32_t a3;
    uint32_t a5;
    uint32_t step;
    uint32_t a7;
    uint32_t a8;
    uint32_t a10;
    uint32_t a9;
    void *a6;
    uint32_t a11;
} TRdrKeySetBlock_;

typedef struct TRdrSignatureBlock_ { /* SUPSYS_FUN_SIGNATURE */
    uint32_t a2;
    void *a5;
    uint64_t a6;
    void *a7;
    uint64_t a8; /* out */
    void *a9;
    uint64_t a10; /* out */
    void *hash; /* the module's hash handle, or null */
    uint32_t a3;
} TRdrSignatureBlock_;

typedef struct TRdrWeakSignature1Block_ { /* SUPSYS_FUN_WEAK_SIGNATURE_1 */
    uint32_t a2;
    uint32_t a3;
    void *a6;
    uint64_t a7;
    void *a8;
    uint64_t a9; /* out */
    void *a10;
    uint64_t a11; /* out */
    void *hash;
    uint32_t a4;
    void *a12;
    uint64_t a13; /* out */
} TRdrWeakSignature1Block_;

typedef struct TRdrWeakSignature2Block_ { /* SUPSYS_FUN_WEAK_SIGNATURE_2 */
    uint32_t a2;
    void *a3;
    uint64_t a4;
    void *a6;
    uint64_t a7; /* out */
    uint32_t a5;
} TRdrWeakSignature2Block_;

typedef struct TRdrAgreementBlock_ { /* SUPSYS_FUN_DH */
    uint32_t a2;
    void *a4;
    uint64_t a5;
    void *a6;
    uint64_t a7;
    void *a8;
    uint64_t a9;
    void *a10;
    uint64_t a11; /* in/out */
    uint32_t a3;
} TRdrAgreementBlock_;

typedef struct TRdrPubKeyBlock_ { /* SUPSYS_FUN_PUBKEY_PARAMS; zeroed first */
    uint32_t key_number;
    uint8_t what; /* RDR_PUBKEY_* */
    BYTE *public_key; /* or null */
    uint32_t first; /* the public key's or OID's length in/out; a parameter */
    uint32_t second; /* a parameter */
    char *oid; /* or null */
    uint32_t able_dh;
    uint32_t permissions;
} TRdrPubKeyBlock_;

/* ---- Reader and carrier ---- */

ZT_EXPORT DWORD rdr_lock(const TSupSysContext_ *instance, void *block);
ZT_EXPORT DWORD rdr_unlock(const TSupSysContext_ *instance);
ZT_EXPORT DWORD rdr_connect_carrier(const TSupSysContext_ *instance, DWORD *result);
ZT_EXPORT DWORD rdr_disconnect_carrier(const TSupSysContext_ *instance);
ZT_EXPORT DWORD rdr_local_machine(const TSupSysContext_ *instance, DWORD machine);
ZT_EXPORT DWORD rdr_select_applet(const TSupSysContext_ *instance, DWORD applet);
ZT_EXPORT DWORD rdr_password_type(const TSupSysContext_ *instance, DWORD kind, DWORD *type);
ZT_EXPORT DWORD rdr_set_provider_callbacks(const TSupSysContext_ *instance, const TRdrProviderCallbacks_ *callbacks,
                                           TRdrProviderContext_ context);
ZT_EXPORT DWORD rdr_get_algids(const TSupSysContext_ *instance, DWORD kind, DWORD sub_kind, DWORD *algids,
                               uint64_t *count);
ZT_EXPORT DWORD rdr_get_userkey_algids(const TSupSysContext_ *instance, DWORD *algids, uint64_t *count);
ZT_EXPORT DWORD rdr_get_sespake_algids(const TSupSysContext_ *instance, DWORD sub_kind, DWORD *algids, uint64_t *count);
ZT_EXPORT DWORD rdr_set_sm_state(const TSupSysContext_ *instance, DWORD first, DWORD second);
ZT_EXPORT DWORD rdr_get_applet_text_info(const TSupSysContext_ *instance, uint64_t *length, char *buffer);
ZT_EXPORT DWORD rdr_unique_get(const TSupSysContext_ *instance, uint64_t *length, char *buffer);
ZT_EXPORT DWORD rdr_get_user_defined_name(const TSupSysContext_ *instance, uint64_t *length, char *buffer);
ZT_EXPORT DWORD rdr_get_hardware_store_flags(const TSupSysContext_ *instance, void *flags);
ZT_EXPORT DWORD rdr_set_hardware_store_flags(const TSupSysContext_ *instance, DWORD flags);
ZT_EXPORT DWORD rdr_get_support_flag(const TSupSysContext_ *instance, DWORD bit, DWORD *value);

/* ---- Parameters ---- */

ZT_EXPORT DWORD rdr_get_universal_flags(const TSupSysContext_ *instance, DWORD *flags);
ZT_EXPORT DWORD rdr_get_fkc_flags(const TSupSysContext_ *instance, DWORD *flags);
ZT_EXPORT DWORD rdr_get_fkc_crypt_flags(const TSupSysContext_ *instance, DWORD *flags);
ZT_EXPORT DWORD rdr_get_container_level(const TSupSysContext_ *instance, DWORD *level);
ZT_EXPORT DWORD rdr_all_password_flags(const TSupSysContext_ *instance, DWORD *flags);
ZT_EXPORT DWORD rdr_get_auth_state(const TSupSysContext_ *instance, DWORD kind);
ZT_EXPORT DWORD rdr_get_tries_left(const TSupSysContext_ *instance, DWORD kind, DWORD *tries);
/* 87 for a kind outside the groups 0x10-0x1F and 0x20-0x2F; *exists is 1 while the default is set. */
ZT_EXPORT DWORD rdr_exist_default_password(const TSupSysContext_ *instance, DWORD kind, DWORD *exists);
/* buffer: *capacity + 1 bytes. A text longer than *capacity gives 234 and its length in *capacity. */
ZT_EXPORT DWORD rdr_get_default_password(const TSupSysContext_ *instance, DWORD kind, char *buffer, uint64_t *capacity);
ZT_EXPORT DWORD rdr_get_sespake_counters(const TSupSysContext_ *instance, DWORD kind, DWORD counters[3]);
ZT_EXPORT DWORD rdr_set_container_param(const TSupSysContext_ *instance, DWORD param, const void *data, DWORD value);

/* ---- Passwords and authentication ---- */

ZT_EXPORT DWORD rdr_login_ex(const TSupSysContext_ *instance, DWORD kind, const char *password, DWORD *word);
ZT_EXPORT DWORD rdr_logout(const TSupSysContext_ *instance);
ZT_EXPORT DWORD rdr_self_login_ex(const TSupSysContext_ *instance, DWORD kind);
ZT_EXPORT DWORD rdr_sespake_first_step(const TSupSysContext_ *instance, DWORD kind, DWORD value, uint64_t first,
                                       uint64_t second);
ZT_EXPORT DWORD rdr_sespake_second_step(const TSupSysContext_ *instance, DWORD kind, DWORD value, void *first,
                                        void *second);
ZT_EXPORT DWORD rdr_restore_default_login(const TSupSysContext_ *instance);
ZT_EXPORT DWORD rdr_auth_change(const TSupSysContext_ *instance, DWORD kind, const char *old_password, DWORD word,
                                const char *new_password);
ZT_EXPORT DWORD rdr_self_change(const TSupSysContext_ *instance, DWORD kind);
ZT_EXPORT DWORD rdr_clear_tries(const TSupSysContext_ *instance, DWORD kind);
/* *length: the capacity in characters (buffer of capacity + 1 bytes) in, the phrase's length out; a
   phrase longer than the capacity gives 234. */
ZT_EXPORT DWORD rdr_passwd_phrase(const TSupSysContext_ *instance, DWORD kind, uint64_t *length, char *buffer);
ZT_EXPORT DWORD rdr_passwd_term(const TSupSysContext_ *instance, DWORD kind, uint64_t *length, char *buffer);
ZT_EXPORT DWORD rdr_get_password_info(const TSupSysContext_ *instance, DWORD kind, uint64_t *value, void **data,
                                      uint64_t *selector, DWORD *state);
ZT_EXPORT DWORD rdr_get_sespake_id(const TSupSysContext_ *instance, DWORD kind, DWORD *identifier);
ZT_EXPORT DWORD rdr_get_sespake_randoms(const TSupSysContext_ *instance, DWORD kind, void *buffer, BYTE *length);
ZT_EXPORT DWORD rdr_get_sespake_full(const TSupSysContext_ *instance, DWORD kind, DWORD *identifier, uint64_t data,
                                     BYTE *length);
ZT_EXPORT DWORD rdr_set_sespake_full(const TSupSysContext_ *instance, DWORD kind, DWORD identifier, void *data,
                                     BYTE length, void *last);

/* ---- Files and folders ---- */

ZT_EXPORT DWORD rdr_folder_open(const TSupSysContext_ *instance, BOOL create, const char *name);
ZT_EXPORT DWORD rdr_folder_close(const TSupSysContext_ *instance);
ZT_EXPORT DWORD rdr_folder_clear(const TSupSysContext_ *instance);
ZT_EXPORT DWORD rdr_folder_enum_open(const TSupSysContext_ *instance, TRdrFolderEnum_ **handle, uint64_t *longest,
                                     const char *prefix, DWORD flags);
/* buffer: longest name + 1 bytes. */
ZT_EXPORT DWORD rdr_folder_enum_next(TRdrFolderEnum_ *handle, char *buffer);
ZT_EXPORT DWORD rdr_folder_enum_close(TRdrFolderEnum_ *handle);
ZT_EXPORT DWORD rdr_get_default_folder(const TSupSysContext_ *instance, char *buffer, uint64_t capacity);
ZT_EXPORT DWORD rdr_set_default_folder(const TSupSysContext_ *instance, const char *name);
/* mode: the letters "r" (read), "w" (write and create), "+" (read and write) and "p". */
ZT_EXPORT DWORD rdr_file_open(const TSupSysContext_ *instance, const char *mode, const char *name, DWORD flags);
ZT_EXPORT DWORD rdr_file_close(const TSupSysContext_ *instance);
ZT_EXPORT DWORD rdr_file_unlink(const TSupSysContext_ *instance, const char *name, DWORD flags);
ZT_EXPORT DWORD rdr_file_read(const TSupSysContext_ *instance, uint64_t offset, uint64_t length, void *buffer,
                              uint64_t *done);
ZT_EXPORT DWORD rdr_file_write(const TSupSysContext_ *instance, uint64_t offset, uint64_t length, const void *buffer,
                               uint64_t *done);
ZT_EXPORT DWORD rdr_file_chsize(const TSupSysContext_ *instance, uint64_t *size);
ZT_EXPORT DWORD rdr_file_length(const TSupSysContext_ *instance, uint64_t *length);
ZT_EXPORT DWORD rdr_get_free_space(const TSupSysContext_ *instance, uint64_t *space);

/* ---- Keys, hashes and random numbers ---- */

ZT_EXPORT DWORD rdr_crypt_hash_init(const TSupSysContext_ *instance, DWORD algid, TRdrHash_ **hash);
ZT_EXPORT DWORD rdr_crypt_hash_data(const TSupSysContext_ *instance, TRdrHash_ *hash, const BYTE *data, uint64_t length,
                                    uint64_t *taken);
ZT_EXPORT DWORD rdr_crypt_hash_getval(const TSupSysContext_ *instance, TRdrHash_ *hash, BYTE *value, uint64_t *length);
ZT_EXPORT DWORD rdr_crypt_hash_destroy(const TSupSysContext_ *instance, TRdrHash_ *hash);
ZT_EXPORT DWORD rdr_get_random(const TSupSysContext_ *instance, uint64_t *length, BYTE *buffer);
ZT_EXPORT DWORD rdr_crypt_simple_key_gen(const TSupSysContext_ *instance, DWORD a2, void *a3, DWORD a4, DWORD a5,
                                         DWORD a6, DWORD a7, void *a8, DWORD a9, DWORD a10, DWORD *a11, void *a12);
ZT_EXPORT DWORD rdr_crypt_simple_key_set_step1(const TSupSysContext_ *instance, void *a2, DWORD a3, void *a4, DWORD a5,
                                               void *a6, DWORD a7, DWORD a8, DWORD a9, DWORD a10, DWORD a11, DWORD a12);
ZT_EXPORT DWORD rdr_crypt_simple_key_set_step2(const TSupSysContext_ *instance, void *a2, DWORD a3, void *a4, DWORD a5,
                                               void *a6, DWORD a7, DWORD a8, DWORD a9, DWORD a10, DWORD a11,
                                               DWORD *a12);
ZT_EXPORT DWORD rdr_crypt_signature(const TSupSysContext_ *instance, DWORD a2, DWORD a3, const TRdrHash_ *a4, void *a5,
                                    uint64_t a6, void *a7, uint64_t *a8, void *a9, uint64_t *a10);
ZT_EXPORT DWORD rdr_crypt_weak_signature_1(const TSupSysContext_ *instance, DWORD a2, DWORD a3, DWORD a4,
                                           const TRdrHash_ *a5, void *a6, uint64_t a7, void *a8, uint64_t *a9,
                                           void *a10, uint64_t *a11, void *a12, uint64_t *a13);
ZT_EXPORT DWORD rdr_crypt_weak_signature_2(const TSupSysContext_ *instance, DWORD a2, void *a3, uint64_t a4, DWORD a5,
                                           void *a6, uint64_t *a7);
ZT_EXPORT DWORD rdr_crypt_agreement(const TSupSysContext_ *instance, DWORD a2, DWORD a3, void *a4, uint64_t a5,
                                    void *a6, uint64_t a7, void *a8, uint64_t a9, void *a10, uint64_t *a11);
/* *length: the buffer's size in, the public key's length out. */
ZT_EXPORT DWORD rdr_crypt_get_public_key(const TSupSysContext_ *instance, DWORD key_number, BYTE *public_key,
                                         DWORD *length);
ZT_EXPORT DWORD rdr_crypt_get_able_dh(const TSupSysContext_ *instance, DWORD key_number, DWORD *able);
ZT_EXPORT DWORD rdr_crypt_get_public_key_param(const TSupSysContext_ *instance, DWORD key_number, DWORD *first,
                                               DWORD *second);
/* *length: the buffer's size in, the OID's length out. */
ZT_EXPORT DWORD rdr_crypt_get_public_key_oid(const TSupSysContext_ *instance, DWORD key_number, char *oid,
                                             DWORD *length);
ZT_EXPORT DWORD rdr_crypt_get_key_permissions(const TSupSysContext_ *instance, DWORD key_number, DWORD *permissions);
ZT_EXPORT DWORD rdr_crypt_set_gost_2001(const TSupSysContext_ *instance);

/* ---- Stored default passwords and the default reader (no module call) ----
   A password is kept as the string value "passwd" of "\local\KeyDevices\passwords" (or "\global\..." with
   the machine flag) followed by up to three name levels: the first whenever it is given, the second and
   third when given and not empty. The value holds the password encrypted and authenticated under the
   installation's key, never the password itself. */

ZT_EXPORT DWORD rdr_passwd_default_malloc(BOOL machine, const char *name1, const char *name2, const char *name3,
                                          char **path);
ZT_EXPORT DWORD rdr_passwd_default_set(const TSupSysContext_ *instance, BOOL machine, const char *name1,
                                       const char *name2, const char *name3, const char *password);
/* *length: the capacity in characters (buffer of capacity + 1 bytes) in, the password's length out; a
   longer password is cut, as the configuration store does. */
ZT_EXPORT DWORD rdr_passwd_default_get(const TSupSysContext_ *instance, BOOL machine, const char *name1,
                                       const char *name2, const char *name3, uint64_t *length, char *buffer);
ZT_EXPORT DWORD rdr_passwd_default_clear(const TSupSysContext_ *instance, BOOL machine, const char *name1,
                                         const char *name2, const char *name3);
ZT_EXPORT DWORD rdr_passwd_default_clear_all(BOOL machine);
ZT_EXPORT DWORD rdr_delete_section_with_param(const char *section, DWORD *found);
ZT_EXPORT DWORD rdr_context_default_get(TSupSysList_ *readers, TSupSysContext_ **instance);
ZT_EXPORT DWORD rdr_context_default_set(const TSupSysContext_ *instance);

#ifdef __cplusplus
}
#endif
