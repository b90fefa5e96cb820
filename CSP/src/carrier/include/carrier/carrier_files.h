// The files and folders of a carrier through its reader, the carrier's flags and free space, and the actions
// that follow a reader's request.
#pragma once

#include <stdint.h>

#include <asn1rt/asn1rt.h>
#include <support/rdr.h>
#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

DWORD car_file_unlink(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index);
DWORD car_get_free_space(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, uint64_t *bytes);
DWORD car_unique_get(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, uint64_t *length,
                     char *buffer);
DWORD car_get_user_defined_name(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                uint64_t *length, char *buffer);
DWORD car_get_applet_text_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                               uint64_t *length, char *buffer);
DWORD car_folder_enum_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                           struct TRdrFolderEnum_ **enumeration, uint64_t *longest, const char *prefix, DWORD flags);
DWORD car_folder_enum_next(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                           struct TRdrFolderEnum_ *enumeration, char *name);
DWORD car_folder_enum_close(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                            struct TRdrFolderEnum_ *enumeration);
DWORD car_get_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD *flags);
DWORD car_get_fkc_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD *flags);
DWORD car_get_all_password_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                 DWORD *flags);
DWORD car_get_hardware_store_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                   void *record);
DWORD car_set_hardware_store_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                   DWORD flags);
DWORD car_get_default_folder(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char **text);
DWORD car_get_container_level(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD *level);
DWORD car_file_close(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_file_chsize(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, uint64_t *size);
/* Whether a container file of the open folder holds data: false for a missing or empty file and for one that does
   not begin as a DER SEQUENCE (never written, or overwritten by a deletion that could not remove it). */
DWORD car_file_holds_data(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                          bool *holds);
DWORD create_file(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                  int64_t knownLength, uint64_t neededLength, const char *mode);
DWORD car_file_length(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, uint64_t *length);
DWORD car_read_encoded_file(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                            ASN1CTXT *codec, DWORD pool, BYTE **buffer, uint64_t *length);
DWORD car_read_linear_file(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                           DWORD pool, BYTE **buffer, uint64_t *length);
DWORD car_file_write(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                     const BYTE *data, uint64_t *length);
DWORD car_file_fill(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index, BYTE fill,
                    uint64_t limit);
DWORD car_folder_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, BOOL create,
                      const char *folder);
DWORD car_my_folder_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_folder_clear(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_folder_close(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_set_this_folder_default(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_set_container_param(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                              const BYTE *data, DWORD size);
DWORD car_disconnect_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_select_applet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD applet,
                        DWORD full);
void car_deselect_applet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
void car_set_sm_state(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD state,
                      DWORD kind);
DWORD perform_post_action(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);

namespace zt::carrier {

/* The folder guard of the carrier operations: on a carrier with folders whose container folder is not open,
   opens it (no create) and keeps STATE_FOLDER_EXISTS true; SCARD_E_NO_KEY_CONTAINER for a record that names
   only a carrier. */
DWORD FolderGuard(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);

}  // namespace zt::carrier
