// The function ids of the plug-in interface and the argument blocks that several ids share.
//
// A module's function table pairs some of these ids with handlers; a handler takes the module's handler
// context and a pointer to the argument block of its id and returns a 32-bit status. A module that lacks
// an id answers 50 through the dispatcher. Module kinds noted per id: R reader modules, C carrier modules,
// G group tables, L list modules, N random-source modules.
#pragma once

#include <stdint.h>

#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Module information */
#define SUPSYS_FUN_INFO_VERSION 0x0000u /* version text (no caller); one C */
#define SUPSYS_FUN_INFO_NICKNAME 0x0001u /* 256-byte buffer; R, C, N */
#define SUPSYS_FUN_INFO_NAME 0x0002u /* TSupSysStringBlock_; R, C */
#define SUPSYS_FUN_INFO_COPYRIGHT 0x0003u /* copyright text (no caller); one C */
#define SUPSYS_FUN_INFO_INSTANCE 0x0005u /* TSupportResource_ ** cell; R, C, G, N */
#define SUPSYS_FUN_CONTEXT_DUP 0x0006u /* void ** cell: the duplicate's handler context; R, C */
#define SUPSYS_FUN_CONTEXT_FREE 0x0007u /* no block; R, C */
#define SUPSYS_FUN_INFO_IDS 0x0008u /* TSupSysIdsBlock_; R, C, L, N */
#define SUPSYS_FUN_INFO_ICON 0x0009u /* HANDLE * cell */
#define SUPSYS_FUN_INFO_COMPANY 0x000Bu /* TSupSysStringBlock_; some C */
#define SUPSYS_FUN_INFO_FLAGS 0x000Cu /* TSupSysFlagBlock_; R, C, G, N */
#define SUPSYS_FUN_CALL_WRAPPER 0x000Du /* TSupSysWrapperBlock_; receives every call */
#define SUPSYS_FUN_GROUP_ENUM_OPEN 0x000Eu /* TSupSysGroupEnum_; G */
#define SUPSYS_FUN_GROUP_ENUM_NEXT 0x000Fu /* TSupSysGroupEnum_; G */
#define SUPSYS_FUN_GROUP_ENUM_CLOSE 0x0010u /* TSupSysGroupEnum_; G */
#define SUPSYS_FUN_INFO_GROUP_NAME 0x0011u /* 256-byte buffer */
#define SUPSYS_FUN_INFO_VERSIONSUPPORT 0x0012u /* TSupSysVersionBlock_ out; every module and group table */
#define SUPSYS_FUN_INFO_APPLET_TERM 0x0014u /* 256-byte buffer; the PC/SC reader */
#define SUPSYS_FUN_RANDOM_TYPE 0x0100u /* the caller's type record out (50 counts as success); N */
#define SUPSYS_FUN_PASSWD_TERM 0x0304u /* carrier interface */
#define SUPSYS_FUN_CARRIER_TYPE 0x0305u /* 256-byte buffer; two R */

/* List modules */
#define SUPSYS_FUN_LIST_BASE_PATH 0x0400u /* TSupSysStringBlock_; L */
#define SUPSYS_FUN_LIST_MSI_TITLE 0x0401u /* text buffer; L */
#define SUPSYS_FUN_LIST_PREFIX_NAME 0x0402u /* 256-byte buffer: the table-getter suffix; L */
#define SUPSYS_FUN_LIST_GROUP_NAME 0x0403u /* 256-byte buffer: the group-getter suffix; L */

/* Registration and connection */
#define SUPSYS_FUN_REGISTER 0x1000u /* TSupSysRegisterBlock_; R, C, N, reader list */
#define SUPSYS_FUN_UNREGISTER 0x1001u /* TSupSysFlagWord_; R, C, N, reader list */
#define SUPSYS_FUN_CONNECT_VALID 0x1007u /* TSupSysConnectBlock_ */
#define SUPSYS_FUN_CONNECT 0x1008u /* TSupSysConnectBlock_; FAT12 readers */
#define SUPSYS_FUN_DISCONNECT 0x1009u /* no block; FAT12 readers */
#define SUPSYS_FUN_ENABLE 0x100Au /* TSupSysConnectBlock_ (sent on disable) */

/* List items */
#define SUPSYS_FUN_ITEM_ALLOC 0x2000u /* TSupSysItemAllocBlock_; L */
#define SUPSYS_FUN_ITEM_FREE 0x2001u /* the instance itself; L */
#define SUPSYS_FUN_ITEM_DUP 0x2002u /* TSupSysItemDupBlock_; L */
#define SUPSYS_FUN_ITEM_COMPARE 0x2003u /* TSupSysItemCompareBlock_; random-source and display lists */
#define SUPSYS_FUN_ITEM_GET_FUN 0x2004u /* TSupSysItemGetFunBlock_; random-source and display lists */
#define SUPSYS_FUN_ITEM_FREE_FUN 0x2005u /* TSupSysItemData_ of the 0x2004 block */
#define SUPSYS_FUN_LIST_VERSION 0x2007u /* TSupSysVersionBlock_ out; L */
#define SUPSYS_FUN_LIST_REFRESH 0x2008u /* DWORD *: the registration flags; reader list */

/* Random sources and hash visualisation */
#define SUPSYS_FUN_RANDOM 0x2100u /* TSupSysRandomBlock_; N */
#define SUPSYS_FUN_HVIS_INIT 0x4100u /* TSupSysHvisInitBlock_ (50 counts as success) */
#define SUPSYS_FUN_HVIS_SET_DATA 0x4101u /* TSupSysDataBlock_ */
#define SUPSYS_FUN_HVIS_SET_HASH 0x4102u /* TSupSysDataBlock_ */
#define SUPSYS_FUN_HVIS_ASK_USER 0x4103u /* TSupSysFlagWord_ */

/* Carrier operations (blocks given with the carrier interface unless noted) */
#define SUPSYS_FUN_LOCK 0x2301u
#define SUPSYS_FUN_UNLOCK 0x2302u /* no block */
#define SUPSYS_FUN_CONNECT_CARRIER 0x2303u
#define SUPSYS_FUN_DISCONNECT_CARRIER 0x2304u /* no block */
#define SUPSYS_FUN_LOCAL_MACHINE 0x2306u /* TSupSysFlagWord_; directory readers */
#define SUPSYS_FUN_GET_PARAM 0x2307u
#define SUPSYS_FUN_SET_CONTAINER_PARAM 0x2308u
#define SUPSYS_FUN_GET_AUTH_INFO 0x2309u
#define SUPSYS_FUN_SELECT_APPLET 0x230Au /* TSupSysFlagWord_: the applet number */
#define SUPSYS_FUN_PASSWORD_TYPE 0x230Bu /* TSupSysPasswordTypeBlock_ */
#define SUPSYS_FUN_PROVIDER_INFO 0x230Cu
#define SUPSYS_FUN_GET_ALGID_INFO 0x230Du
#define SUPSYS_FUN_SET_AUTH_INFO 0x230Eu
#define SUPSYS_FUN_SET_SM_STATE 0x230Fu /* TSupSysSmStateBlock_ */
#define SUPSYS_FUN_GET_TEXT_INFO 0x2310u
#define SUPSYS_FUN_CONNECT_CARRIER_MODULE 0x2501u /* the reader transport of the reader modules */
#define SUPSYS_FUN_UNIQUE_GET 0x3300u /* TSupSysStringBlock_ */
#define SUPSYS_FUN_USER_DEFINED_NAME_GET 0x3301u /* TSupSysStringBlock_ */
#define SUPSYS_FUN_FOLDER_ENUM_OPEN 0x3302u
#define SUPSYS_FUN_FOLDER_ENUM_NEXT 0x3303u
#define SUPSYS_FUN_FOLDER_ENUM_CLOSE 0x3304u
#define SUPSYS_FUN_FOLDER_OPEN 0x3305u
#define SUPSYS_FUN_FOLDER_CLOSE 0x3306u /* no block */
#define SUPSYS_FUN_PASSWD_PHRASE 0x3309u
#define SUPSYS_FUN_GET_RANDOM 0x3310u /* TSupSysStringBlock_-like {length in/out, buffer} */
#define SUPSYS_FUN_GET_DEFAULT_FOLDER 0x3311u
#define SUPSYS_FUN_SET_DEFAULT_FOLDER 0x3312u /* TSupSysNameBlock_ */
#define SUPSYS_FUN_GET_HARDWARE_STORE_FLAGS 0x3313u /* the caller's flag record */
#define SUPSYS_FUN_SET_HARDWARE_STORE_FLAGS 0x3314u /* TSupSysFlagWord_ */
#define SUPSYS_FUN_LOGIN_OLD 0x5301u
#define SUPSYS_FUN_LOGOUT 0x5302u /* no block */
#define SUPSYS_FUN_SELF_LOGIN 0x5303u /* TSupSysFlagWord_: the kind */
#define SUPSYS_FUN_AUTH_CHALLENGE 0x5304u
#define SUPSYS_FUN_RESET_DEFAULT_PIN 0x5305u /* no block */
#define SUPSYS_FUN_HASH_INIT 0x5308u
#define SUPSYS_FUN_HASH_DATA 0x5309u
#define SUPSYS_FUN_HASH_GETVAL 0x530Au
#define SUPSYS_FUN_HASH_DESTROY 0x530Bu /* the module's hash handle */
#define SUPSYS_FUN_LOGIN 0x530Cu
#define SUPSYS_FUN_FOLDER_CLEAR 0x6300u /* no block */
#define SUPSYS_FUN_CHANGE_PASSWD_OLD 0x6301u
#define SUPSYS_FUN_FILE_OPEN 0x6302u
#define SUPSYS_FUN_FILE_CLOSE 0x6303u /* no block */
#define SUPSYS_FUN_FILE_UNLINK 0x6304u
#define SUPSYS_FUN_CLEAR_TRIES 0x6308u /* TSupSysFlagWord_: the kind */
#define SUPSYS_FUN_SELF_CHANGE 0x630Au /* TSupSysFlagWord_: the kind */
#define SUPSYS_FUN_CHANGE_PIN 0x630Bu
#define SUPSYS_FUN_FILE_READ 0x7300u
#define SUPSYS_FUN_FILE_WRITE 0x7301u
#define SUPSYS_FUN_FILE_CHSIZE 0x7302u /* TSupSysSizeBlock_ in/out */
#define SUPSYS_FUN_FILE_SIZE 0x7303u /* TSupSysSizeBlock_ out */
#define SUPSYS_FUN_NEW_KEY 0x7304u
#define SUPSYS_FUN_KEY_SET 0x7305u
#define SUPSYS_FUN_SIGNATURE 0x7307u
#define SUPSYS_FUN_GET_FREE_SPACE 0x7309u /* TSupSysSizeBlock_ out */
#define SUPSYS_FUN_DH 0x730Cu
#define SUPSYS_FUN_PUBKEY_PARAMS 0x730Du
#define SUPSYS_FUN_SET_2001 0x730Eu /* no block */
#define SUPSYS_FUN_WEAK_SIGNATURE_1 0x730Fu
#define SUPSYS_FUN_WEAK_SIGNATURE_2 0x7310u

/* Flag groups of SUPSYS_FUN_INFO_FLAGS */
#define SUPSYS_FLAG_GROUP_SYSTEM 0u
#define SUPSYS_FLAG_GROUP_MODULE 1u /* bit 5: catalogue text 5 is the name; a group lists its devices */
#define SUPSYS_FLAG_GROUP_SUPPORT 0x3000u
#define SUPSYS_MODULE_FLAG_DEVICES 5u

/* Interface version that modules answer and that the list modules ask for (first word compared) */
#define SUPSYS_MODULE_VERSION 3u
#define SUPSYS_LIST_VERSION_SECOND 6u

/* Standard ports of the connect block */
#define SUPSYS_PORT_COM1 16u
#define SUPSYS_PORT_LPT1 32u

/* Size of the fixed text buffers that several ids fill */
#define SUPSYS_TEXT_BUFFER 256u

typedef DWORD (*TSupSysHandler_)(void *context, void *block);

/* Capacity in characters on entry (the buffer holds one more byte), length of the whole text on return. */
typedef struct TSupSysStringBlock_ {
    uint64_t length;
    char *buffer;
} TSupSysStringBlock_;

typedef struct TSupSysConnectBlock_ {
    uint64_t length;
    const char *connect;
    uint32_t standard_port; /* 16-19 for COM1-4, 32-35 for LPT1-4, else 0 */
} TSupSysConnectBlock_;

/* Bit n is byte n / 8, mask 0x80 >> (n % 8). count: bits wanted on entry, bits known on return. */
typedef struct TSupSysFlagBlock_ {
    uint64_t group;
    uint64_t count;
    BYTE *bits;
} TSupSysFlagBlock_;

typedef struct TSupSysVersionBlock_ {
    uint32_t version;
    uint32_t second;
    uint64_t reserved;
} TSupSysVersionBlock_;

/* One 32-bit word: a flag, a kind or a number. */
typedef struct TSupSysFlagWord_ {
    uint32_t value;
} TSupSysFlagWord_;

typedef struct TSupSysSizeBlock_ {
    uint64_t size;
} TSupSysSizeBlock_;

typedef struct TSupSysNameBlock_ {
    uint64_t length;
    const char *name;
} TSupSysNameBlock_;

/* One word: the password kind in, its type out. */
typedef struct TSupSysPasswordTypeBlock_ {
    uint32_t kind_in_type_out;
} TSupSysPasswordTypeBlock_;

typedef struct TSupSysSmStateBlock_ {
    uint32_t first;
    uint32_t second;
} TSupSysSmStateBlock_;

typedef struct TSupSysRandomBlock_ {
    uint64_t length;
    BYTE *buffer;
} TSupSysRandomBlock_;

typedef struct TSupSysDataBlock_ {
    const BYTE *data;
    uint64_t length;
} TSupSysDataBlock_;

typedef struct TSupSysHvisInitBlock_ {
    uint64_t value;
    const char *text;
    uint32_t word;
    void *data;
} TSupSysHvisInitBlock_;

/* Catalogue id rows: index i of a kind is message base + i when i < count. */
typedef struct TSupSysIdsRow_ {
    uint64_t kind;
    uint32_t base;
    uint64_t count;
} TSupSysIdsRow_;

typedef struct TSupSysIdsBlock_ {
    uint64_t count;
    const TSupSysIdsRow_ *rows;
} TSupSysIdsBlock_;

/* What the call wrapper receives for every id: the wanted id, its handler (null when the module lacks
   it) and the caller's block. */
typedef struct TSupSysWrapperBlock_ {
    uint32_t id;
    TSupSysHandler_ handler;
    void *block;
} TSupSysWrapperBlock_;

struct TSupSysContext_;

typedef void (*TSupSysChecksum_)(const char *multi_string, uint16_t *checksum);

/* Device enumeration of a group module: the module sets its private part and reports the longest
   device name on open, writes one name and its length on each next, and folds its device-name list into
   the checksum with the given function on open. */
typedef struct TSupSysGroupEnum_ {
    struct TSupSysContext_ *group;
    uint64_t name_capacity;
    char *name;
    uint64_t private_size;
    void *private_part;
    uint16_t checksum;
    TSupSysChecksum_ checksum_function;
} TSupSysGroupEnum_;

/* SUPSYS_FUN_REGISTER. List modules get it zeroed and fill only the handler context. */
typedef struct TSupSysRegisterBlock_ {
    void *handler_context; /* out */
    uint64_t device_length;
    const char *device;
    uint64_t section_length;
    const char *section;
} TSupSysRegisterBlock_;

/* The data a list module attaches to an instance section (SUPSYS_FUN_ITEM_GET_FUN / _FREE_FUN). */
typedef struct TSupSysItemData_ {
    uint64_t length;
    void *data;
} TSupSysItemData_;

typedef struct TSupSysItemGetFunBlock_ {
    uint64_t section_length;
    const char *section;
    TSupSysItemData_ data; /* out */
} TSupSysItemGetFunBlock_;

typedef struct TSupSysItemAllocBlock_ {
    struct TSupSysContext_ *instance;
    uint64_t item_value; /* out */
    uint32_t flags;
    const char *section;
    void *list_data;
} TSupSysItemAllocBlock_;

typedef struct TSupSysItemDupBlock_ {
    const struct TSupSysContext_ *source;
    struct TSupSysContext_ *copy;
    uint64_t item_value; /* out */
} TSupSysItemDupBlock_;

/* result: negative puts the new instance before the listed one; preset to -1. */
typedef struct TSupSysItemCompareBlock_ {
    struct TSupSysContext_ *new_instance;
    const struct TSupSysContext_ *listed;
    int32_t result;
} TSupSysItemCompareBlock_;

#ifdef __cplusplus
}
#endif
