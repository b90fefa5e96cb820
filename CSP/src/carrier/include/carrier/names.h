// Carrier and container names: the names record, its parsing and assembly, and the names a reader and a
// carrier give.
#pragma once

#include <stdint.h>

#include <support/supsys.h>
#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

carrier_names *carrier_names_new(_KV_CALL_CTX_ *ctx);
void carrier_names_free(_KV_CALL_CTX_ *ctx, carrier_names *names);
DWORD carrier_names_copy(_KV_CALL_CTX_ *ctx, const carrier_names *names, carrier_names **copy);
DWORD carrier_parse_name(_KV_CALL_CTX_ *ctx, const char *name, carrier_names *names, DWORD openFlags);
DWORD carrier_name_assembler(_KV_CALL_CTX_ *ctx, const char *carrierType, const char *name, DWORD openFlags,
                             carrier_names **names);
DWORD make_unique_name(_KV_CALL_CTX_ *ctx, const carrier_names *names, char **text);
DWORD get_formatted_carrier_name(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD flags,
                                 char **text);
DWORD get_reader_names(_KV_CALL_CTX_ *ctx, const TSupSysContext_ *reader, char *carrierType, char **readerName);
DWORD add_reader_names_2_carrier_name(_KV_CALL_CTX_ *ctx, const TSupSysContext_ *reader, carrier_names *names);
int does_rdr_match(void *ctx, void *names, const TSupSysContext_ *reader);
DWORD get_unique_number(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char **text);

DWORD get_container_name_in_folder(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                   const char *folder, char **text);
char *enc_get_container_name(_KV_CALL_CTX_ *ctx, current_params *params);
DWORD make_reader_name_ascii(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, char *buffer);
DWORD check_contname_restrictions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                  const char *folder);
BOOL kcar_get_unique_name(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, char **text);
BOOL kcar_get_container_name(_KV_CALL_CTX_ *ctx, void *carrier, DWORD *length, char *buffer);
/* flags: CRYPT_UNIQUE (0x8) asks for the unique form of the name after the reader. */
BOOL kcar_get_fqcn(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, char *buffer, DWORD flags);

namespace zt::carrier {

/* A copy of a text in pool 3, or null. */
char *CopyText(_KV_CALL_CTX_ *ctx, const char *text);

/* The checksum of one container name: the name in wide characters with Latin and Cyrillic capitals (Ё
   included) folded to small letters, in UTF-8, through CRC-16/ARC from the caller's value. A text that does
   not convert leaves the checksum as it was. */
void NameChecksum(uint16_t *checksum, const char *text);

}  // namespace zt::carrier
