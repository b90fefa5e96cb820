// The functional key carrier modules: carrier modules behind the PC/SC reader for cards that keep the container's
// keys on board, sign, agree keys and hash there, and authenticate by PIN or SESPAKE. The plug-in registry binds
// these getters by name; they are also its built-in symbols. The delivered configuration registers none of them:
// an installation names a module for its cards under "\CONFIG\KeyCarriers\<name>" with their ATR and mask.
#pragma once

#include <winapi/export.h>

#include "support/supsys.h"

#ifdef __cplusplus
extern "C" {
#endif

ZT_EXPORT const TSupSysFunctionTable_ *fkchdimg_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *gemfkc_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *nxpfkc_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *rutokenfkc_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *smartparkfkc_media_get_table(void);

#ifdef __cplusplus
}
#endif
