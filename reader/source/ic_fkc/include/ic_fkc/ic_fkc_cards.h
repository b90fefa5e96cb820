// The InfoCrypt carrier modules: Token++, Token++ lite, Token++ tls and VPN-Key-TLS behind the PC/SC reader. The
// plug-in registry binds these getters by name; they are also its built-in symbols. The delivered configuration
// registers the four under "\CONFIG\KeyCarriers\<name>" with their cards' ATRs.
#pragma once

#include <winapi/export.h>

#include "support/supsys.h"

#ifdef __cplusplus
extern "C" {
#endif

ZT_EXPORT const TSupSysFunctionTable_ *tokenplusplus_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *tokenpluspluslite_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *tokenplusplustls_media_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *vpnkeytls_media_get_table(void);

#ifdef __cplusplus
}
#endif
