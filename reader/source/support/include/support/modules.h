// Module registration: lists filled from the configuration store, the library loader that binds the
// modules' getters, and the checksum that tells whether a refresh has anything to do.
//
// Configuration under a list's base path B ("\CONFIG\KeyDevices\", "\CONFIG\KeyCarriers\",
// "\CONFIG\Random\", "\Config\Display\"): B+M is one module, B+M+"\DLL" its library name, B+M+"\"+C one
// instance for the connect string C ("Default" for none), with its optional "Name"; group modules have
// one section per device. "\config\apppath\"+library names the file of a library.
//
// A module's table getter is the exported symbol M + the list's table suffix (e.g. "_reader_get_table"),
// looked up in lower case, then "default" + suffix. A library that cannot be opened is no error: the
// getters are then looked up among the symbols already loaded (SUPPORT_DEFAULT_LIBRARY), which are the
// built-in getters registered below and the process's exported symbols.
#pragma once

#include <stdint.h>

#include <winapi/export.h>
#include <winapi/types.h>

#include "support/supsys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registration flags */
#define SUPSYS_REGISTER_STRICT 0x1u /* drop instances whose registration fails or whose connect is refused */
#define SUPSYS_REGISTER_ALL 0x2u /* every module and device, without connect strings */
#define SUPSYS_REGISTER_NO_VALIDATE 0x4u /* do not ask SUPSYS_FUN_CONNECT_VALID */
#define SUPSYS_REGISTER_REFRESH 0x8u /* only when the device set changed; sweep what was not seen */
#define SUPSYS_REGISTER_GROUP_SELF 0x10u /* a group module is itself the instance */

/* Load flags */
#define SUPPORT_LOAD_BY_NAME 0x1u /* open the name itself when no path is configured */
#define SUPPORT_LOAD_LAZY 0x4u

/* The handle that stands for the symbols already loaded (never null, never a real library). */
ZT_EXPORT extern void *const SUPPORT_DEFAULT_LIBRARY;

typedef const TSupSysFunctionTable_ *(*TSupSysGetter_)(void);

ZT_EXPORT DWORD supsys_register_start(TSupSysList_ **list, const TSupSysFunctionTable_ *list_table);
ZT_EXPORT DWORD supsys_register_all_ext(TSupSysList_ *list, DWORD flags);
ZT_EXPORT DWORD supsys_register_all(TSupSysList_ *list);
ZT_EXPORT DWORD supsys_unregister_all(TSupSysList_ *list, DWORD flag);
ZT_EXPORT DWORD supsys_list_notificator(TSupSysList_ *list, HANDLE *notification);
ZT_EXPORT DWORD supsys_load_connect(TSupSysList_ *list, DWORD flags, BOOL from_group, BOOL standalone,
                                    const char *library, const char *module, const char *section, const char *connect,
                                    const char *device);
/* One instance over a table already bound; a standalone instance is handed out itself, any other as a
   duplicate (instance may be null). */
ZT_EXPORT DWORD supsys_register(TSupSysList_ *list, const TSupSysFunctionTable_ *table, void *library, DWORD flags,
                                BOOL from_group, BOOL standalone, const char *section, const char *connect,
                                const char *device, TSupSysContext_ **instance);

ZT_EXPORT void *support_load_library_registry(const char *library, DWORD load_flags);
ZT_EXPORT DWORD support_registry_get_app_path_ex(const char *library, DWORD *length, char *buffer);
ZT_EXPORT DWORD support_registry_get_app_path(const char *library, DWORD *length, char *buffer);
ZT_EXPORT void *support_load_dll(const char *file, DWORD load_flags);
ZT_EXPORT void *support_load_library_getaddr(void *library, const char *symbol);
ZT_EXPORT void support_unload_library_registry(void *library);
ZT_EXPORT void support_unload_dll(void *library);
ZT_EXPORT void *support_load_library(const char *library);
ZT_EXPORT void support_unload_library(void *library);

/* Modules built into the engine make their getters known here, so that they are found behind
   SUPPORT_DEFAULT_LIBRARY whatever the symbol visibility of the final binary. Names are lower case. */
ZT_EXPORT void support_register_builtin_symbol(const char *name, void *address);

/* CRC-16/ARC over every string of a multi-string in lower case (terminators not fed), from *checksum. */
ZT_EXPORT void CRC16l(const char *multi_string, uint16_t *checksum);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace support {
/* One byte of CRC-16/ARC (reflected polynomial 0xA001, no final XOR): the one table behind every checksum of
   names. */
uint16_t crc16_arc_step(uint16_t crc, uint8_t byte);
}  // namespace support
#endif
