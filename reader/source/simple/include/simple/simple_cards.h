// The simple card modules: carrier modules that keep key-container files on families of smart cards by plain
// APDUs through the PC/SC reader's transport. The plug-in registry binds these getters by name; they are also its
// built-in symbols, so no library file is needed. An installation registers a module for its cards under
// "\CONFIG\KeyCarriers\<name>" with the cards' ATR and mask.
#pragma once

#include <winapi/export.h>

#include "support/supsys.h"

#ifdef __cplusplus
extern "C" {
#endif

ZT_EXPORT const TSupSysFunctionTable_ *inpaspot_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *inpaspot1_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *inpaspot2_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *morphokst_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *mskey_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *rosan_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *ric_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *oscar_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *oscar2_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *trust_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *trustd_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *trusts_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *mpcosemv_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *gemalto_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *novacard_media_get_table(void);

#ifdef __cplusplus
}
#endif
