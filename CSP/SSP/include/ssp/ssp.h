// The TLS security package: its one exported entry, which starts the package once and answers its
// SSPI-style function table.
#pragma once

#include <winapi/export.h>
#include <winapi/sspi.h>

#include "ssp/context_transfer.h"
#include "ssp/gost_ike.h"

#ifdef __cplusplus
extern "C" {
#endif

ZT_EXPORT PSecurityFunctionTableA InitSecurityInterfaceA(void);

#ifdef __cplusplus
}
#endif
