// The Rutoken carrier modules: one function table per token model, which the PC/SC reader module attaches to a
// card found by its ATR. The plug-in registry binds these getters by the lower-case configuration name followed
// by "_media_get_table"; they are also its built-in symbols, so no library file is needed. An installation
// registers a model under "\CONFIG\KeyCarriers\<configuration name>" with the model's ATR and mask.
#pragma once

#include <winapi/export.h>

#include "support/supsys.h"

#ifdef __cplusplus
extern "C" {
#endif

ZT_EXPORT const TSupSysFunctionTable_ *rutoken_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *rutokenecp_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *rutokenlite_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *rutokenecpsc_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *rutokenlitesc2_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *rutokenpinpad_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *rutokenfkcold_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *rutokenecpm_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *rutokenecpmsc_media_get_table(void);

#ifdef __cplusplus
}
#endif
