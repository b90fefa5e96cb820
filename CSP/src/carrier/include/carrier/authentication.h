// Container authentication: automatic and asked logins, software passwords, logout and the clearing of what
// an authentication left.
#pragma once

#include <support/rdr.h>
#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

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

DWORD Carrier_GetCachedPassword(BYTE kind, kcar_password_buffer *buffer, TRdrProviderContext_ context);
