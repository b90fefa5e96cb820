// The physical random sources: the random-source class of the plug-in dispatcher, the choice of a source by
// its type bits, the conditioning of sources that involve the user, the root generator's seeding from a
// source, and the enumeration of the sources.
#pragma once

#include <support/supsys.h>
#include <winapi/export.h>

#include "random/prsg.h"

#ifdef __cplusplus
extern "C" {
#endif

struct StreebogState;

/* Type bits a source module answers to SUPSYS_FUN_RANDOM_TYPE. */
#define RNDM_TYPE_SILENT 0x1u /* works without the user; its bytes are used as they are */
#define RNDM_TYPE_ENGINE 0x4u /* every module of this engine */
#define RNDM_TYPE_PERIODIC 0x8u /* good for the self-tests' periodic re-seed */
#define RNDM_TYPE_SEED_FILES 0x10u /* kept in seed files */

/* Source selections (mask, value) of the seeding callers. */
#define RNDM_DEFAULT_MASK 3u
#define RNDM_DEFAULT_VALUE 1u
#define RNDM_SILENT_MASK 0x15u
#define RNDM_SILENT_VALUE 5u
#define RNDM_USER_MASK 0x14u
#define RNDM_USER_VALUE 4u

#define RNDM_CONFIG_PATH "\\CONFIG\\Random\\"

ZT_EXPORT extern const TSupSysFunctionTable_ RNDM_TABLE;

/* Reads length bytes from the module: 87 for a missing module or buffer with a non-zero length. */
ZT_EXPORT DWORD rndm(const TSupSysContext_ *module, DWORD length, BYTE *out);
/* The module's type word; a module that does not know the question leaves it as it was. */
ZT_EXPORT DWORD rndm_type_get(const TSupSysContext_ *module, DWORD *type);
ZT_EXPORT DWORD rndm_level_get(const TSupSysContext_ *module, int32_t *level);
ZT_EXPORT DWORD rndm_level_set(const TSupSysContext_ *module, int32_t level);
ZT_EXPORT DWORD rndm_register_start(TSupSysList_ **list);
/* The first registered module with (type & mask) == value; NTE_PROVIDER_DLL_FAIL when there is none. */
ZT_EXPORT DWORD rndm_find_mask(TSupSysList_ *list, TSupSysContext_ **module, DWORD mask, DWORD value);
/* Filter of the enumeration: 0 (a match) for a module whose type has the silent bit. */
ZT_EXPORT int rndm_find_mask_valid(void *userData, const TSupSysContext_ *module);

/* n bytes of the module, conditioned with Streebog-512 when the module needs the user. */
DWORD rndm_universal(_KV_CALL_CTX_ *ctx, const TSupSysContext_ *module, DWORD length, BYTE *out);

/* A Streebog state for 0x8022 (512-bit, zero start) or 0x8021 (256-bit) over the given tables. */
struct StreebogState *CreateStrbgaContext(_KV_CALL_CTX_ *ctx, DWORD algId, const uint64_t *tables);
void DestroyStrbgaContext(_KV_CALL_CTX_ *ctx, struct StreebogState *state);

/* Creates the root generator (init mode) or re-seeds it from a source (chunk 0) or from the extra area that
   chunk 0 filled (chunk 1 and on). */
BOOL SetPhysicRSG(_KV_CALL_CTX_ *ctx, DWORD length, DWORD initMode, DWORD mask, DWORD value, DWORD unused, BYTE *extra,
                  DWORD chunk);

typedef struct RNDM_ENUM_ {
    TSupSysFind_ *find;
    TSupSysList_ *list;
    DWORD filter;
    DWORD kindFlags;
} RNDM_ENUM_;

DWORD RandomEnumOpen(_KV_CALL_CTX_ *ctx, DWORD kindFlags, DWORD filter, RNDM_ENUM_ **handle);
DWORD RandomEnumNext(RNDM_ENUM_ *handle, DWORD test, char *nickname, char *name, BOOL *available, int32_t *level);
void RandomEnumClose(_KV_CALL_CTX_ *ctx, RNDM_ENUM_ *handle);

/* The operating system's random source as a module of this class. */
ZT_EXPORT const TSupSysFunctionTable_ *osrng_rndm_get_table(void);

#ifdef __cplusplus
}
#endif
