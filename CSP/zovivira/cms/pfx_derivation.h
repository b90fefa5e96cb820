// Keys of PKCS#12 files made from the user's password inside a provider: the RFC 7292 B.2 derivation, the
// GOST R 34.11-94 PBES1 derivation, PBKDF2 as the provider computes it, the PBES1 and PBES2 content keys,
// the MAC key, and the moving of a symmetric key between providers.
//
// The BOOL functions answer TRUE or FALSE and set the thread's last error only to a non-zero code: 87 for
// missing arguments, NTE_NO_MEMORY, NTE_BAD_ALGID for an algorithm not served, NTE_BAD_DATA for an
// iteration count above the derivation's cap or a salt or IV the cipher cannot take, otherwise the failing
// call's code. Whatever they make on the way is destroyed, and every copy of a secret wiped, before they
// return.
#pragma once

#include <cstddef>

#include <winapi/crypt.h>
#include <winapi/types.h>

namespace zt::cms {

// Iteration counts read from files are bounded: the GOST R 34.11-94 derivation's counter is 16 bits wide, and
// a count beyond the others' cap would let one file hold a thread for hours.
constexpr DWORD kMaxKorvelIterations = 65534;
constexpr DWORD kMaxPbkdfIterations = 10000000;

// Purposes of the RFC 7292 B.3 derivations.
constexpr BYTE kPfxKeyPurpose = 1;
constexpr BYTE kPfxIvPurpose = 2;
constexpr BYTE kPfxMacPurpose = 3;

// Test hook: called with each scratch block these functions give back, after it is wiped and before it is
// freed; null stops it.
using PfxScratchObserver = void (*)(const void *block, size_t size);
void SetPfxScratchObserver(PfxScratchObserver observer);

}  // namespace zt::cms

// RFC 7292 B.2 over SHA-1, SHA-224, SHA-256, SHA-384 or SHA-512 (the password as a BMPString with its
// terminator; a null password has no octets); fills exactly outputLength octets.
BOOL pfx_PasswordDeriveKeyData(HCRYPTPROV hProv, const wchar_t *password, ALG_ID hashAlgId, BYTE purpose,
                               DWORD iterations, const BYTE *salt, DWORD saltLength, BYTE *output,
                               DWORD outputLength);
// H1 = H(password little-endian ‖ salt ‖ 00 01), Hk = H(Hk-1 ‖ salt ‖ k as 16 bits); at most one hash length.
BOOL pfx_KorvelPasswordDeriveKeyData(HCRYPTPROV hProv, const wchar_t *password, ALG_ID hashAlgId, BYTE purpose,
                                     DWORD iterations, const BYTE *salt, DWORD saltLength, BYTE *output,
                                     DWORD outputLength);
// The content-encryption key of a PKCS#12 PBES1 identifier (dotted OID text).
BOOL pfx_PasswordDerivePBES1EncryptKeyOidStr(const char *pbeOid, HCRYPTPROV hProv, const wchar_t *password,
                                             DWORD iterations, const BYTE *salt, DWORD saltLength, HCRYPTKEY *phKey);
// PBKDF2 output octets skip ... skip + out->cbData - 1 into out->pbData (password in UTF-8; empty: one 0x00).
BOOL pfx_CreateGostKeyWithPbkdf2(HCRYPTPROV hProv, const wchar_t *password, ALG_ID pbkdf2AlgId, DWORD iterations,
                                 const BYTE *salt, DWORD saltLength, DWORD skip, CRYPT_DATA_BLOB *out);
// The PBES2 content-encryption key for a PBKDF2 PRF (dotted OID text), not exportable.
BOOL pfx_PasswordDerivePBES2EncryptKeyOidStr(HCRYPTPROV hProv, const wchar_t *password, const char *prfOid,
                                             DWORD iterations, const BYTE *salt, DWORD saltLength, const BYTE *iv,
                                             DWORD ivLength, const char *paramSetOid, HCRYPTKEY *phKey);
// A 0x6615 key carrying the RFC 7292 MAC key (purpose 3) of the hash, the key of the PFX MAC.
BOOL pfx_PasswordDeriveHmacKey(HCRYPTPROV hProv, const wchar_t *password, ALG_ID hashAlgId, DWORD iterations,
                               const BYTE *salt, DWORD saltLength, HCRYPTKEY *phKey);
// The type of the configured provider of exactly this name; 0 when none is.
DWORD pfx_GetProviderType(const wchar_t *name);
DWORD pfx_GetDefaultProvTypeForAlgId(ALG_ID keyAlgId);
// The same symmetric key made in the destination provider, carried over under a one-time transfer key.
BOOL pfx_CopySymmetricKey(HCRYPTPROV hSource, HCRYPTPROV hDestination, HCRYPTKEY hKey, HCRYPTKEY *phKey);
// A GOST 28147-89 transfer key derived from 8 octets through GOST R 34.11-2012 256.
BOOL pfx_CreateTransferKey(HCRYPTPROV hProv, HCRYPTKEY *phKey, const BYTE *octets);
