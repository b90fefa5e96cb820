// Logins on a carrier and what a reader tells of its passwords, counters and SESPAKE parameter sets.
#pragma once

#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

DWORD car_simple_login(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                       const char *password, DWORD *tries);
DWORD car_self_login(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind);
DWORD car_self_change(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind);
DWORD car_restore_default_login(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
/* The reader receives the first record as the kind to change and its new password, the second (or none, under a
   login the carrier has seen) as the authorising kind and its password. */
DWORD car_change_password_under_login(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                      const kcar_password *oldPassword, const kcar_password *newPassword,
                                      DWORD serveLogin);

DWORD car_clear_tries(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind);

DWORD car_get_default_password(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                               char *buffer, DWORD size);
DWORD car_get_auth_state(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind);
/* The tries the kind has left, as the carrier tells them without spending one (NTE_NOT_SUPPORTED where it cannot);
   a carrier that asks for a login instead is not served one. */
DWORD car_get_tries_left(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                         DWORD *tries);
DWORD car_get_sespake_counters(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                               DWORD counters[3]);

DWORD car_get_sespake_oid(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                          struct CRYPT_PARAMS **set);
DWORD car_userkey_oids_list(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD **ids,
                            DWORD *count);
DWORD car_passwd_default_clear(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_get_default_passwd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char **text);

namespace zt::carrier {

/* Saves a password as the carrier's default under the container's section (sealed by the support runtime). */
DWORD SaveDefaultPassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, const char *text);

}  // namespace zt::carrier
