// libFuzzer target over the judging of an OCSP response: the input is the stapled response of a fixed end
// certificate under a fixed CA, judged at a fixed moment without the network. Only a response that passes
// every check may count as good, and nothing but a revocation result may come out.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <pki/ocsp/CertID.h>

#include "chain_builder.h"
#include "fuzz_support.h"
#include "ocsp_revocation.h"

namespace {

void Require(bool holds) {
    if (!holds) __builtin_trap();
}

std::vector<BYTE> ReadVector(const char *name) {
    std::ifstream in(std::string(ZT_TEST_VECTORS) + "/chains/" + name, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

struct Hierarchy {
    std::vector<BYTE> caDer = ReadVector("ocsp-fuzz-ca.der"), eeDer = ReadVector("ocsp-fuzz-ee.der");
    PCCERT_CONTEXT ca = nullptr;
    Korvel::PKI::OCSP::CCertID id;
};

Hierarchy *hierarchy = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    hierarchy = new Hierarchy;
    Require(!hierarchy->caDer.empty() && !hierarchy->eeDer.empty());
    hierarchy->ca = CertCreateCertificateContext(kChainEncoding, hierarchy->caDer.data(),
                                                 static_cast<DWORD>(hierarchy->caDer.size()));
    Require(hierarchy->ca != nullptr);
    hierarchy->id = Korvel::PKI::OCSP::CCertID(
        Korvel::ASN1::CAlgorithmIdentifierEx("1.3.14.3.2.26"),
        Korvel::CBlob(hierarchy->eeDer.data(), static_cast<unsigned long>(hierarchy->eeDer.size())),
        Korvel::CBlob(hierarchy->caDer.data(), static_cast<unsigned long>(hierarchy->caDer.size())));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // 2026-12-17 06:20:00 UTC, within the hour the seeds were answered for.
    const uint64_t ticks = (1797488400ull + 11644473600ull) * 10000000ull;
    OcspQuestion q;
    q.issuer = hierarchy->ca;
    q.id = &hierarchy->id;
    q.now = FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    q.time = q.now;
    q.delegated = [](PCCERT_CONTEXT responder, const Korvel::CBlobList &) {
        return DelegatedResponderIssuedBy(responder, hierarchy->ca, FILETIME{});
    };
    const OcspVerdict verdict =
        JudgeOcspResponse(Korvel::CBlob(const_cast<uint8_t *>(data), static_cast<unsigned long>(size)), q);
    Require(verdict.result <= 10 || verdict.result == kNotRevoked || verdict.result == kRevocationUndetermined);
    Require(verdict.code == 0 || verdict.result == kRevocationUndetermined);
    return 0;
}
