// Conversions between CryptoAPI public key information (algorithm OID, encoded parameters, key bits) and
// the provider's "MAG1" public key blob, for GOST R 34.10 and ECDSA keys.
#pragma once

#include <asn1rt/asn1rt.h>
#include <winapi/crypt.h>
#include <winapi/export.h>

struct ASN1T_SubjectPublicKeyInfo;

// The allocation and free functions over the support runtime's memory that filled structures carry.
ZT_EXPORT LPVOID pfnAllocMemory(size_t size);
ZT_EXPORT VOID pfnFreeMemory(LPVOID memory);

// Public key information into a blob (allocated with KvSUPAllocMemory and written to *blob), or only its
// size when blob is null.
ZT_EXPORT BOOL DIzeConvertPublicKeyInfo(DWORD encoding, const CERT_PUBLIC_KEY_INFO *info, DWORD flags, void *reserved,
                                        BYTE **blob, DWORD *size);
ZT_EXPORT BOOL DIzeEcdsaConvertPublicKeyInfo(DWORD encoding, const CERT_PUBLIC_KEY_INFO *info, DWORD flags,
                                             void *reserved, BYTE **blob, DWORD *size);
// Writes (or, with no write pointer, only counts into *size) the header with reserved value 1, the
// parameters (05 00 when none) and the key, advancing *write.
ZT_EXPORT BOOL b2e_CRYPT_PUBKEY_INFO(BYTE **write, DWORD *size, const CRYPT_OBJID_BLOB *parameters,
                                     const CRYPT_DATA_BLOB *key, ALG_ID algId);

// A provider public key blob of blobLength bytes into the encoded key and parameters, each allocated
// with the allocation function.
ZT_EXPORT BOOL DIzeEncodePublicKeyAndParametersEx(const BYTE *blob, DWORD blobLength, BYTE **key, DWORD *keyLength,
                                                  BYTE **parameters, DWORD *parametersLength, PFN_CRYPT_ALLOC allocate);
ZT_EXPORT BOOL DIzeEncodePublicKeyAndParameters(DWORD encoding, LPCSTR oid, const BYTE *blob, DWORD blobLength,
                                                DWORD flags, void *auxiliary, BYTE **key, DWORD *keyLength,
                                                BYTE **parameters, DWORD *parametersLength);
ZT_EXPORT BOOL DIzeEcdsaEncodePublicKeyAndParameters(DWORD encoding, LPCSTR oid, const BYTE *blob, DWORD blobLength,
                                                     DWORD flags, void *auxiliary, BYTE **key, DWORD *keyLength,
                                                     BYTE **parameters, DWORD *parametersLength);

// A key's public key information: the OID is a constant text, parameters and key bits come from the
// allocation function.
ZT_EXPORT BOOL DIzeExportPublicKeyInfo(HCRYPTKEY key, CERT_PUBLIC_KEY_INFO *info, PFN_CRYPT_ALLOC allocate);
BOOL DIzeExportSubjectPublicKeyInfo(ASN1CTXT *context, HCRYPTKEY key, ASN1T_SubjectPublicKeyInfo *info);
// The user key's public key information in one buffer, sized by a first call without one.
ZT_EXPORT BOOL DIzeDllExportPublicKeyInfoEx(HCRYPTPROV provider, DWORD keySpec, DWORD encoding, LPSTR oid, DWORD flags,
                                            void *auxiliary, CERT_PUBLIC_KEY_INFO *info, DWORD *size);

namespace zt::capi {

// Whether a key of the algorithm keyAlgId (a signature or exchange identifier of its family) whose public key
// exports as `exported` is the GOST R 34.10 key a certificate's `certified` names: the same algorithm family, the
// same curve parameter set and the same public point. The digest and cipher parameter sets the parameters may also
// name, and whether they are written at all, leave the key what it is: a CA other than this engine writes them its
// own way. The name the export gives is not looked at, as the export names a key by the OID it is asked for. False
// for keys that are not GOST keys and for parameters or points that do not decode.
bool SameGostPublicKey(ALG_ID keyAlgId, const CERT_PUBLIC_KEY_INFO &exported, const CERT_PUBLIC_KEY_INFO &certified);
// Whether two public key informations name the same GOST R 34.10 key by the same rule, each naming its algorithm
// family by its OID: how the store's public-key search matches under CERT_FIND_GOST_KEY_IDENTITY_FLAG.
bool SameGostKeyInfo(const CERT_PUBLIC_KEY_INFO &a, const CERT_PUBLIC_KEY_INFO &b);

}  // namespace zt::capi
