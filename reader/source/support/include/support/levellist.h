// What every module class shares whose instances are listed by a configured level (random sources,
// display modules): the answers of its list module, the level of an instance and the setting of a level.
// The level of an instance is read from "<section>\Level" at registration (-1 when missing), kept as the
// instance's owner-context word and orders the list; the class answers the list-module version 3.6.
#pragma once

#include <stdint.h>

#include <winapi/types.h>

#include "support/supsys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Answers of a list module; each gives 87 for a missing block. */
DWORD supsys_level_alloc_item(void *context, void *block);
DWORD supsys_level_free_item(void *context, void *block);
DWORD supsys_level_dup_item(void *context, void *block);
DWORD supsys_level_compare_item(void *context, void *block);
DWORD supsys_level_get_fun(void *context, void *block);
DWORD supsys_level_free_fun(void *context, void *block);
DWORD supsys_level_version(void *context, void *block);
/* Copies a text into a fixed answer buffer. */
DWORD supsys_answer_text(void *block, const char *text);
/* Copies the class's base path into a TSupSysStringBlock_ (at most its length) and reports the full length. */
DWORD supsys_answer_base_path(void *block, const char *path);

/* The level of an instance. */
int32_t supsys_level(const TSupSysContext_ *instance);
/* Stores a level as "<base><nickname>\<connect or Default>\Level": 0x8009000E without memory, 0x8009001D for
   any other store failure, the errors of the name queries as they come. */
DWORD supsys_level_set(const TSupSysContext_ *instance, const char *base, int32_t level);

#ifdef __cplusplus
}
#endif
