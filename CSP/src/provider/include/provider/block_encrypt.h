// Block encryption and decryption of one buffer in place with a session key: GOST keys over their cipher
// context with padding, load limits, IV preparation, the multi-call state and the MGM tag, foreign keys over
// OpenSSL's cipher layer; and the packet flags that the entry points take without the packet layer
// (random/multipacket.h holds that layer's cores).
#pragma once

#include "provider/padding.h"
#include "provider/session_key.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Operation codes by mode (the cipher modes' dispatcher codes). */
#define KVC_OP_MGM 33u

/* Direction of PrepareIVEnc. */
#define KVC_DIRECTION_ENCRYPT 1u
#define KVC_DIRECTION_DECRYPT 2u

/* CheckKeyLoadConstraints option: reserve the checked amount in the counters atomically. */
#define KVC_LOAD_RESERVE 0x40u

/* The packet flags the entry points accept without the packet layer: packet mode, a fresh MAC per packet,
   the tag length in 4-byte words, the header length in bytes. */
#define KVC_PACKET_MODE 0x80u
#define KVC_PACKET_TAG_FRESH 0x800u
#define KVC_PACKET_TAG_WORDS(flags) (((flags) >> 12) & 0xFu)
#define KVC_PACKET_HEADER(flags) ((flags) >> 24)

/* Encrypts *length bytes at data in place (a null data asks only for the length with padding); final ends the
   message. hash, when given, is fed the plaintext. */
BOOL EncryptBlockData(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                      BOOL final, DWORD flags, BYTE *data, DWORD *length, DWORD bufferSize);
BOOL DecryptBlockData(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                      BOOL final, DWORD flags, BYTE *data, DWORD *length);
BOOL EncryptForeign(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                    BOOL final, DWORD flags, BYTE *data, DWORD *length, DWORD bufferSize);
BOOL DecryptForeign(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                    BOOL final, DWORD flags, BYTE *data, DWORD *length);
/* Sets a foreign key's cipher up for a new message in the direction asked (encrypt 1 or 0): the key as loaded and
   the IV as last set; the key is then in progress. */
BOOL StartForeignMessage(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_FOREIGN_KEY *part, int encrypt);

/* Readies a foreign key's cipher for a piece of a message in the direction asked (1 encrypt, 0 decrypt): a new
   message starts from the key and its IV; one in progress must run the same way, else it is abandoned with
   NTE_BAD_KEY_STATE. ForeignMessageEnd ends the message. */
BOOL ForeignMessageStep(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_FOREIGN_KEY *part, int encrypt);
void ForeignMessageEnd(CRYPT_FOREIGN_KEY *part);

/* Whether newLength more bytes may run under the context's key (NTE_BAD_KEY when a limit would be passed). */
BOOL CheckKeyLoadConstraints(_KV_CALL_CTX_ *ctx, CContext *context, DWORD keyMeshing, uint64_t newLength, BOOL final,
                             DWORD options);
/* Ends the message the context holds: its bytes join the finished totals (their blocks unless the key is exempt
   from the limits) and it counts as a finished message. */
void CloseMessage(CContext *context);
/* Loads the key's IV into the register of the operation unless a message is in progress. */
BOOL PrepareIVEnc(_KV_CALL_CTX_ *ctx, CRYPT_SESSION_KEY *part, DWORD operation, DWORD direction);
/* Ends any message in progress; with useGenerator and a container the next message gets a fresh IV. */
BOOL ResetSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BOOL useGenerator, CRYPT_KEY_OBJECT *key);

#ifdef __cplusplus
}
#endif
