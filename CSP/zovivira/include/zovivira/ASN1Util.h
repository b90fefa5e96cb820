// Helpers between the generated ASN.1 values and the layer's own types.
#pragma once

#include <asn1rt/asn1rt.h>
#include <winapi/export.h>

// Writes the dotted text of `oid` into `dst` (at most size - 1 characters and the terminator); throws
// Asn1DecodeException with `message` when it does not fit.
ZT_EXPORT void str1cpy(char *dst, const ASN1OBJID &oid, unsigned long size, const char *message);
