// Algorithm repair of the caller's message structures (always private copies) before a signed or
// enveloped message is built, and the switch that turns it off.
#pragma once

#include <winapi/crypt.h>

namespace zt::cms {

// Nonzero unless "\config\Zovivira\repair_bad_algs" reads 0; the configuration is read once per process.
int ShouldFixAlgorithms();
void SetShouldFixAlgorithms();

// A foreign hash of a signer whose key lives in a GOST provider becomes the key's default GOST hash.
void PrepareHashCompatibleSigner(CMSG_SIGNER_ENCODE_INFO *signer);
// The same decided by the signing certificate's key algorithm.
void PrepareHashCompatibleSignMessage(CRYPT_SIGN_MESSAGE_PARA *para);
// Message type 2: every signer of a CMSG_SIGNED_ENCODE_INFO; type 3: the content cipher (and a foreign
// provider) of a CMSG_ENVELOPED_ENCODE_INFO with a GOST recipient; any other type: nothing.
void TryUpdateEncodeInfoToGostCompatible(void *info, DWORD messageType);

}  // namespace zt::cms
