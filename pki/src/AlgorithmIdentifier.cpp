#include "pki/AlgorithmIdentifier.h"

#include <cstring>
#include <utility>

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

}  // namespace Korvel::ASN1
