// The object sets that the certificate and CRL types resolve their open types through: the
// extension set of the extension class codecs, and the attribute set of the PKIX core module.
#pragma once

#include "asn1data/extnobjects.h"
#include "pkixobjects.h"
