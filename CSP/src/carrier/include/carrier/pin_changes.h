// PIN and password changes: the provider's set, change and clear entries and the changes behind them.
#pragma once

#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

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
