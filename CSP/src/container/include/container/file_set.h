// The container's file set on a carrier, the key classes by algorithm, and the default folder of a carrier.
#pragma once

#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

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

DWORD set_default_folder(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD get_default_folder_on_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                    char **name, char **folder);
