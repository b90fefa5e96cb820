// Whether an OCSP certificate id names a given issuer: the issuer's name and key hashed once per hash
// algorithm that the ids name. Also the CryptoAPI hash of a byte string and a certificate's serial number.
#pragma once

#include <map>
#include <string>
#include <utility>

#include <winapi/crypt.h>
#include <winapi/export.h>

#include "pki/AlgorithmIdentifier.h"
#include "pki/BigInteger.h"
#include "pki/Blob.h"

namespace Korvel {

// The hash value of data; a provider handle of 0 takes a default provider of the algorithm. With hashOut
// the hash object goes to the caller, who destroys it. Failures throw the HRESULT of the last error.
ZT_EXPORT CBlob MakeHash(unsigned long long provider, unsigned int algId, const CBlob &data,
                         unsigned long long *hashOut = nullptr);

namespace ASN1 {
// The serial number in the certificate's own byte order, as content octets.
ZT_EXPORT CBigInteger GetSerialFromCertContext(const CERT_CONTEXT *certificate);
}  // namespace ASN1

namespace PKI::OCSP {

class ZT_EXPORT CCertIDChecker {
public:
    struct Entry {
        CBlob nameHash;
        CBlob keyHash;  // empty when the checker has no key
    };

    // name: the issuer's whole DER Name; key: its public key bits. Throws E_INVALIDARG when a required key
    // is missing.
    CCertIDChecker(bool keyRequired, const CBlob &name, const CBlob &key);
    virtual ~CCertIDChecker();
    CCertIDChecker(const CCertIDChecker &) = delete;
    CCertIDChecker &operator=(const CCertIDChecker &) = delete;

    // The hashes under the algorithm's exact OID text, made on first use.
    const std::pair<const std::string, Entry> &findEntry(const ASN1::CAlgorithmIdentifierEx &algorithm) const;
    // Hashes with the algorithm and stores the entry, replacing one of the same OID text.
    virtual void createEntry(const ASN1::CAlgorithmIdentifierEx &algorithm) const;

private:
    CBlob name_;
    CBlob key_;
    mutable std::map<std::string, Entry> cache_;
    bool keyRequired_;
};

}  // namespace PKI::OCSP
}  // namespace Korvel
