// The directory readers: key containers as folders of an ordinary file system. "fat12" (one reader per
// removable drive, mounted while locked), "hdimage" and "hsm" (the key folders of the engine's data tree)
// and "default" (a folder named by a configured script). The plug-in registry binds these getters by name;
// they are also its built-in symbols, so no library file is needed.
#pragma once

#include <winapi/export.h>

#include "support/supsys.h"

#ifdef __cplusplus
extern "C" {
#endif

ZT_EXPORT const TSupSysFunctionTable_ *fat12_reader_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *fat12_reader_get_group_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *hdimage_reader_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *hsm_reader_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *default_reader_get_table(void);

#ifdef __cplusplus
}
#endif
