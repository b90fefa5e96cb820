#include "pki/AlgorithmIdentifier.h"

#include <cstring>
#include <utility>

#include <asn1data/algorithms.h>

#include "pki/PrimitiveTraits.h"
#include "traits_codec.h"

namespace Korvel::ASN1 {

CAlgorithmIdentifier::CAlgorithmIdentifier() : algorithm_("") {}
CAlgorithmIdentifier::CAlgorithmIdentifier(const char *algorithm) : algorithm_(algorithm) {}
CAlgorithmIdentifier::CAlgorithmIdentifier(const CAlgorithmIdentifier &other) : algorithm_(other.algorithm_) {
    parameters_ = other.parameters_;
}
CAlgorithmIdentifier::~CAlgorithmIdentifier() = default;

CAlgorithmIdentifier &CAlgorithmIdentifier::operator=(const CAlgorithmIdentifier &other) {
    if (this != &other) {
        CAlgorithmIdentifier copy(other);
        swap(copy);
    }
    return *this;
}

void CAlgorithmIdentifier::assign(const CAlgorithmIdentifier &other) {
    algorithm_ = other.algorithm_;
    parameters_ = other.parameters_;
}

void CAlgorithmIdentifier::swap(CAlgorithmIdentifier &other) {
    std::swap(algorithm_, other.algorithm_);
    std::swap(parameters_, other.parameters_);
}

void CAlgorithmIdentifier::put_algorithm(const char *algorithm) { algorithm_ = CStringProxy(algorithm); }

bool CAlgorithmIdentifier::operator==(const CAlgorithmIdentifier &other) const {
    return std::strcmp(get_algorithm(), other.get_algorithm()) == 0 && parameters_ == other.parameters_;
}

void CAlgorithmIdentifierEx::put_algorithm(const char *algorithm) {
    if (std::strcmp(algorithm != nullptr ? algorithm : "", get_algorithm()) == 0) return;
    algId_ = 0;
    CAlgorithmIdentifier::put_algorithm(algorithm);
}

CBlob CAlgorithmIdentifier::encode() const { return asn1Encode<ASN1T_AlgorithmIdentifier_traits>(*this); }

void CAlgorithmIdentifier::decode(const CBlob &der) { asn1Decode<ASN1T_AlgorithmIdentifier_traits>(der, *this); }

asn1data::ASN1T_AlgorithmIdentifier *ASN1T_AlgorithmIdentifier_set(ASN1CTXT *ctxt, const char *algorithm,
                                                                   const CBlob *parameters) {
    auto *result = HeapNew<asn1data::ASN1T_AlgorithmIdentifier>(ctxt);
    asn1data::ASN1T_AlgorithmIdentifier built;
    if (str2oid(algorithm, &built.algorithm) != 0) ATL::AtlThrow(kCodecFailure);
    // The check decodes the parameters in a context of its own; the copy takes what it decoded too.
    ASN1BERDecodeBuffer check(nullptr, 0);
    if (parameters != nullptr && parameters->cbData() != 0) {
        built.m.parametersPresent = 1;
        Asn1TObject_traits::set(ctxt, built.parameters, *parameters);
        if (asn1data::asn1DTC_AlgorithmIdentifier(check.getCtxtPtr(), &built) != 0) ATL::AtlThrow(kCodecFailure);
    }
    CopyInContext(ctxt, [&] { asn1data::asn1Copy_AlgorithmIdentifier(ctxt, &built, result); });
    return result;
}

void ASN1T_AlgorithmIdentifier_get(CAlgorithmIdentifier &out, const asn1data::ASN1T_AlgorithmIdentifier &in) {
    CStringProxy algorithm(nullptr);
    ASN1TObjId_traits::get(in.algorithm, algorithm);
    CBlob parameters;
    if (in.m.parametersPresent) Asn1TObject_traits::get(in.parameters, parameters);
    out.put_algorithm(algorithm.c_str());
    out.put_parameters(parameters);
}

void ASN1T_AlgorithmIdentifier_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CAlgorithmIdentifier &in) {
    const asn1data::ASN1T_AlgorithmIdentifier *built =
        ASN1T_AlgorithmIdentifier_set(ctxt, in.get_algorithm(), &in.get_parameters());
    out.m = built->m;
    out.algorithm = built->algorithm;
    out.parameters = built->parameters;
}

void ASN1T_AlgorithmIdentifier_traits::get(const ASN1_T &in, CAlgorithmIdentifier &out) {
    ASN1T_AlgorithmIdentifier_get(out, in);
}

ZT_PKI_TRAITS_CODEC(ASN1T_AlgorithmIdentifier_traits, AlgorithmIdentifier)

template CBlob asn1Encode<ASN1T_AlgorithmIdentifier_traits, CAlgorithmIdentifier>(const CAlgorithmIdentifier &);
template void asn1Decode<ASN1T_AlgorithmIdentifier_traits, CAlgorithmIdentifier>(const CBlob &, CAlgorithmIdentifier &);

}  // namespace Korvel::ASN1
