// Algorithm identifiers of the PKI object model: a dotted OID text with the DER of its parameters, and a
// form that also caches the CryptoAPI algorithm id its users look up.
#pragma once

#include <asn1rt/asn1cpp.h>
#include <winapi/crypt.h>
#include <winapi/export.h>

#include "pki/Blob.h"

namespace asn1data {
struct ASN1T_AlgorithmIdentifier;
}  // namespace asn1data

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

    CBlob encode() const;
    // Through the virtual put_algorithm, then put_parameters.
    void decode(const CBlob &der);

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

// A new generated identifier in the context's heap: OID text that does not parse, or parameters that
// do not match what the algorithm object set knows of the OID, throw 0x80093101. A null or empty blob
// leaves the parameters absent (never a NULL).
ZT_EXPORT asn1data::ASN1T_AlgorithmIdentifier *ASN1T_AlgorithmIdentifier_set(ASN1CTXT *ctxt, const char *algorithm,
                                                                             const CBlob *parameters);
ZT_EXPORT void ASN1T_AlgorithmIdentifier_get(CAlgorithmIdentifier &out, const asn1data::ASN1T_AlgorithmIdentifier &in);

struct ZT_EXPORT ASN1T_AlgorithmIdentifier_traits {
    using ASN1_T = asn1data::ASN1T_AlgorithmIdentifier;
    static void set(ASN1CTXT *ctxt, ASN1_T &out, const CAlgorithmIdentifier &in);
    static void get(const ASN1_T &in, CAlgorithmIdentifier &out);
    static void copy(ASN1CTXT *ctxt, const ASN1_T &in, ASN1_T &out);
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value);
    static int decode(ASN1BERDecodeBuffer &buffer, ASN1_T &value);
};

}  // namespace Korvel::ASN1
