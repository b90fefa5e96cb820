// The padding rules of block encryption: completing the last block of a message before it is encrypted and
// checking and cutting off the pad after it is decrypted. The packet layer uses them as well.
#pragma once

#include <winapi/crypt.h>

#include "provider/handles.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The rules (a key's padding setting); values above the last behave like none. */
#define KVC_PAD_NONE 0u
#define KVC_PAD_PKCS5 1u
#define KVC_PAD_RANDOM 2u
#define KVC_PAD_ZERO 3u
#define KVC_PAD_ISO10126 4u
#define KVC_PAD_X923 5u
#define KVC_PAD_TLS 6u

/* A non-final piece must be whole blocks (NTE_BAD_DATA). A final one gets its padded length in *length; with
   data the pad is written after the *length bytes at data, which must fit bufferSize (NTE_BAD_LEN). Rule
   none refuses a final piece whose last block is incomplete. Random pad bytes come from the call's generator
   override, else the container's generator. */
BOOL PaddDataBeforeEncryption(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD padding, DWORD blockLength,
                              BOOL final, BYTE *data, DWORD *length, DWORD bufferSize);

/* Checks the pad of a decrypted final piece without an exit that depends on its bytes and cuts it off
   *length; rules that leave nothing to check pass the data unchanged. NTE_BAD_DATA on any violation. */
BOOL CheckPaddingAfterDecryption(_KV_CALL_CTX_ *ctx, DWORD padding, DWORD blockLength, const BYTE *data, DWORD *length);

#ifdef __cplusplus
}
#endif
