// What the signed OCSP messages share: parsing a certificate, signing and checking their to-be-signed
// bytes through the CryptoAPI, and finding the bytes of the to-be-signed part that a decode read.
#pragma once

#include <winapi/crypt.h>

#include "pki/AlgorithmIdentifier.h"
#include "pki/Blob.h"
#include "zovivira/owned.h"

namespace Korvel::PKI::OCSP::detail {

// A certificate that the CryptoAPI cannot parse throws the HRESULT of its last error.
zt::capi::OwnedCertificate ParseCertificate(const CBlob &der);

// The signature of bytes under a signature algorithm (its hash found in the signature group, else
// CRYPT_E_NOT_FOUND), most significant byte first as a BIT STRING carries it.
CBlob SignBytes(HCRYPTPROV provider, DWORD keySpec, const ASN1::CAlgorithmIdentifierEx &algorithm, const CBlob &bytes);

// Whether the signature (in BIT STRING order) of the bytes verifies under the certificate's key; a signature
// that does not match is false, every other failure throws.
bool VerifyBytes(const CBlob &bytes, const CBlob &signature, const ASN1::CAlgorithmIdentifierEx &algorithm,
                 const CBlob &certificate);

// The to-be-signed part of a signed SEQUENCE as the given decoder of it reads it from the start of the
// outer contents; empty when that part has an indefinite length, whose bytes are not what was signed.
using TbsDecoder = int (*)(ASN1CTXT *ctxt);
CBlob DecodedTbs(const CBlob &der, TbsDecoder decoder);

}  // namespace Korvel::PKI::OCSP::detail
