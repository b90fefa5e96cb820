// Algorithm identifiers of the PKI object model: a dotted OID text with the DER of its parameters, and a
// form that also caches the CryptoAPI algorithm id its users look up.
#pragma once

#include <winapi/crypt.h>
#include <winapi/export.h>

#include "pki/Blob.h"

namespace Korvel::ASN1 {

class ZT_EXPORT CAlgorithmIdentifier {
public:
    CAlgorithmIdentifier();
    explicit CAlgorithmIdentifier(const char *algorithm);
    CAlgorithmIdentifier(const CAlgorithmIdentifier &other);
    virtual ~CAlgorithmIdentifier();
    CAlgorithmIdentifier &operator=(const CAlgorithmIdentifier &other);

    // Copies the text and the parameters without the virtual put_algorithm.
    void assign(const CAlgorithmIdentifier &other);
    void swap(CAlgorithmIdentifier &other);

    const char *get_algorithm() const { return algorithm_.c_str(); }
    const CBlob &get_parameters() const { return parameters_; }
    virtual void put_algorithm(const char *algorithm);
    // The whole DER of the parameters; empty means absent.
    void put_parameters(const CBlob &parameters) { parameters_ = parameters; }

    // Texts and parameter bytes equal byte for byte: absent parameters differ from an encoded NULL.
    bool operator==(const CAlgorithmIdentifier &other) const;
    bool operator!=(const CAlgorithmIdentifier &other) const { return !(*this == other); }

private:
    CStringProxy algorithm_;
    CBlob parameters_;
};

class ZT_EXPORT CAlgorithmIdentifierEx : public CAlgorithmIdentifier {
public:
    CAlgorithmIdentifierEx() = default;
    explicit CAlgorithmIdentifierEx(const char *algorithm) : CAlgorithmIdentifier(algorithm) {}
    CAlgorithmIdentifierEx(const CAlgorithmIdentifierEx &other) = default;
    CAlgorithmIdentifierEx &operator=(const CAlgorithmIdentifierEx &other) = default;

    // A different text forgets the cached id; the same text keeps it.
    void put_algorithm(const char *algorithm) override;

    // 0 until a user has looked the OID up; users fill it through constant references.
    ALG_ID get_algId() const { return algId_; }
    void put_algId(ALG_ID algId) const { algId_ = algId; }

private:
    mutable ALG_ID algId_ = 0;
};

}  // namespace Korvel::ASN1
