// The authentication parameters of a container as the reader tells them, and the reports made of them.
#pragma once

#include <stdint.h>

#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

DWORD car_passwd_phrase(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                        uint64_t *length, char *buffer);

DWORD car_auth_type(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind, DWORD *type);
DWORD car_get_password_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                            DWORD *minimum, DWORD *maximum, DWORD *third, DWORD *utf8);
DWORD car_is_default_password(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                              DWORD *flag);

DWORD car_get_new_sespake_oid(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                              struct CRYPT_PARAMS **set);

namespace zt::carrier {

/* The container's main kind (0x20 or 0x30) and its unblocking kind (0 for none). */
DWORD MainAuthKind(const current_params *params);
DWORD UnblockingAuthKind(const current_params *params);

}  // namespace zt::carrier

DWORD FillConstantAuthParams(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD FillOneAuthParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind);
void DeleteAuthParams(_KV_CALL_CTX_ *ctx, current_params *params);
DWORD create_password_term(_KV_CALL_CTX_ *ctx, current_params *params, DWORD kind, DWORD type, char **text);
BOOL kcar_auth_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer);
/* which: 0 the main kind, 1..5 that kind. */
BOOL kcar_get_passwd_term(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer, DWORD which);
DWORD make_other_sespake_params(_KV_CALL_CTX_ *ctx, auth_param *param);
