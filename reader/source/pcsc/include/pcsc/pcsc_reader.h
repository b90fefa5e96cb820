// The PC/SC reader module: one reader instance per reader of the PC/SC service, which attaches the card modules
// whose ATR pattern fits the inserted card and passes them every call it does not answer itself. The plug-in
// registry binds these getters by name; they are also its built-in symbols, so no library file is needed.
#pragma once

#include <winapi/export.h>

#include "support/supsys.h"

#ifdef __cplusplus
extern "C" {
#endif

ZT_EXPORT const TSupSysFunctionTable_ *pcsc_reader_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *pcsc_reader_get_group_table(void);

#ifdef __cplusplus
}
#endif
