// Copying a private key, a stored symmetric key or the container extensions from a container of one
// provider to a container of another, through a transport key that both providers derive from the same
// random value. The routines answer a 32-bit code (0 for success) and trace the failing step under the
// CryptoAPI layer's trace module.
#pragma once

#include <winapi/crypt.h>

// The algorithms of the transport key: a key of `cipher` derived from a hash of `hash` over the random
// value, then given the algorithm `cipher_after` (when not 0) and the cipher OID (when there is one).
struct TRANSPORT_ALGIDS {
    ALG_ID cipher;
    ALG_ID cipher_after;
    ALG_ID hash;
    const char *hash_oid;
    const char *cipher_oid;
};

// The transport set of a provider, by its type (PP_PROVTYPE).
DWORD GetAlgids(HCRYPTPROV hProv, TRANSPORT_ALGIDS *algids);

// Derives the transport key from the 32 random bytes.
DWORD DeriveTransportKey(HCRYPTPROV hProv, const BYTE *random, HCRYPTKEY *phKey, const TRANSPORT_ALGIDS *algids);

// Derives the same transport key in both providers: by the source key's algorithm when a source key is
// given, else by the providers' types, which must agree on the cipher. The keys made are handed out even
// when a later step fails; the caller destroys those that are not 0.
DWORD CreateTransportKeys(HCRYPTPROV hSrcProv, HCRYPTPROV hDestProv, HCRYPTKEY hSrcKey, HCRYPTKEY *phSrcAgree,
                          HCRYPTKEY *phDestAgree);

// Exports the key pair under the transport key and imports it into the target container with the given
// import flags; with copyCertificate, the key's certificate goes with it.
DWORD CopyPrivateKey(HCRYPTPROV hSrcProv, HCRYPTPROV hDestProv, HCRYPTKEY hSrcKey, BOOL copyCertificate,
                     DWORD importFlags);

// The same for a symmetric key, which is then stored in the target container.
DWORD CopySymmetricKey(HCRYPTPROV hSrcProv, HCRYPTPROV hDestProv, HCRYPTKEY hSrcKey, DWORD importFlags);

// Every container extension of the source set on the target; a side without extensions copies nothing.
DWORD CopyContainerExtensions(HCRYPTPROV hSrcProv, HCRYPTPROV hDestProv);
