// The choice of a carrier for an open: the applet, the existing or free folder and the space it needs.
#pragma once

#include <winapi/crypt.h>

#include "carrier/context.h"
#include "carrier/open_container.h"
#include "container/configuration.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

DWORD make_choice_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, rdr_list *list, const carrier_names *names,
                          DWORD positions, current_params **params);
DWORD check_current_applet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD openFlags,
                           const carrier_names *names);
BOOL is_valid_applet(const current_params *params, DWORD flags, const kcar_carrier_types *types);
/* 0 and the stored name (a folder was named) or the folder (a name was given); 2 when it is not there. */
DWORD is_exist_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                         const carrier_names *names, char **text);
/* 0 and the folder a new container of the name takes (none where the carrier needs no folder name). */
DWORD is_exist_free_folder(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                           const carrier_names *names, char **folder);
DWORD is_exist_free_space(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
