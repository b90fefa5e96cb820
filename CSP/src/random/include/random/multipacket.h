// The cores of the encryption and decryption entry points for non-zero flags: packets of GOST, foreign and
// AES-GCM keys (one packet, a buffer list, or up to 16 packets; multi-threaded calls with flag 0x40).
#pragma once

#include <provider/session_key.h>

#ifdef __cplusplus
extern "C" {
#endif

BOOL EncryptMultipacketOrMultithreadedData(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                                           CRYPT_HASH_OBJECT *hash, BOOL final, DWORD flags, BYTE *data, DWORD *length,
                                           DWORD bufferSize);
BOOL DecryptMultipacketOrMultithreadedData(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                                           CRYPT_HASH_OBJECT *hash, BOOL final, DWORD flags, BYTE *data, DWORD *length);

#ifdef __cplusplus
}
#endif
