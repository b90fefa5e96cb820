// What the chain functions share with the conversion: the release of a context's pieces.
#pragma once

#include <winapi/cert_chain.h>

// Releases every piece a chain context owns (not the context block itself).
void FreeChainPieces(CERT_CHAIN_CONTEXT *context);
void FreeChainUsage(CTL_USAGE *usage);
