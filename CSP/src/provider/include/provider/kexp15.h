// KExp15 key export and import (R 1323565.1.017-2018): a GOST R 34.12-2015 session key wrapped under a 64-byte
// export key (MAC key ‖ encryption key) as CTR(K ‖ OMAC(IV ‖ K)), in a simple blob of version 0x21.
#pragma once

#include <gost/ccontext.h>

#include "provider/key_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KEXP15_BLOB_VERSION 0x21u
#define KEXP15_BLOB_MAGIC 0x374A51FFu
#define KEXP15_BLOB_HEAD 16u

/* Half 1: the MAC key (bytes 0..31 of the 64-byte value); half 2: the encryption key (32..63). */
#define KEXP15_HALF_MAC 1u
#define KEXP15_HALF_ENC 2u

/* A cipher context over one half of a 64-byte export value, made without joining its shares. */
CContext *KExp15_CreateCipherContext(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID cipherAlgId,
                                     CRYPT_PARAMS *params, const struct KeyMaterial *value, DWORD half);
/* OMAC over IV ‖ K (K XOR-masked) under the MAC half of value; without output the length is written back. */
BOOL KExp15_CalculateImit(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID cipherAlgId,
                          const struct KeyMaterial *value, CRYPT_PARAMS *params, const BYTE *iv,
                          const struct KeyMaterial *key, BYTE *mac, DWORD *length);
/* Writes the DER GostKeyTransportKExp15 of key (XOR-masked) under exportKey. */
BOOL KExp15_ExportKeyMaterial(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct KeyMaterial *key,
                              BYTE *out, DWORD *length, CRYPT_KEY_OBJECT *exportKey);
/* The whole blob; without a buffer the length is written back. */
BOOL ExportKExp15Key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                     CRYPT_KEY_OBJECT *exportKey, BYTE *buffer, DWORD *length);
/* Reads a blob under importKey; the new key is registered with the container. */
CRYPT_KEY_OBJECT *ImportKExp15Key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                  CRYPT_KEY_OBJECT *importKey, DWORD flags);

#ifdef __cplusplus
}
#endif
