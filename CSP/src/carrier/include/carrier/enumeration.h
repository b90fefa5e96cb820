// The walks over readers and containers, and the container-selection window over a container walk.
#pragma once

#include <support/supsys.h>
#include <winapi/crypt.h>

#include "provider/callctx.h"
#include "provider/container_record.h"

/* The reader and container walks (their states are the walks' own). A reader record: registered name, internal
   name, with flag 0x20 the media text (each with its NUL), then the carrier's capability byte; at most 298 bytes.
   A container record that does not fit the caller's buffer stays and is offered again by the next call. */
DWORD kcar_get_enum_readers_maxlen(void);
DWORD kcar_enum_readers_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *readerList, void **state,
                             DWORD flags, DWORD *maxLength);
DWORD kcar_enum_readers_next(_KV_CALL_CTX_ *ctx, void *state, const char *carrierType, struct KvCBuffer *buffer);
void kcar_enum_readers_close(_KV_CALL_CTX_ *ctx, void *state);
DWORD kcar_enum_containers_get_maxlen(DWORD flags);
DWORD kcar_enum_containers_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *readerList,
                                const char *carrierType, void **state, DWORD *maxLength, DWORD flags);
DWORD kcar_enum_containers_next(_KV_CALL_CTX_ *ctx, void *state, struct KvCBuffer *buffer);
void kcar_enum_containers_close(_KV_CALL_CTX_ *ctx, void *state);
DWORD kcar_enum_containers_get_flags(void *state);
void kcar_enum_containers_set_flag(void *state, DWORD flags);
/* The reader the walk's last record was found on (the walk's own), or null. */
const TSupSysContext_ *kcar_enum_containers_reader(void *state);

DWORD selectwnd_enum_open(void *userData, void **state, DWORD flags);
DWORD selectwnd_enum_next(void *userData, void *state, struct selectwnd_item *item);
DWORD selectwnd_enum_close(void *userData, void *state);
DWORD kcar_select_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *readerList, const char *carrierType,
                            DWORD flags, const char *description, char *output, DWORD *length);
