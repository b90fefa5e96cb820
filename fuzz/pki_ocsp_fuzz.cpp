// libFuzzer target over the OCSP value classes: the first input octet picks the reader (a request decoded
// and verified against a fixed certificate, a response message, a basic response decoded and verified, a
// responder id, a CertID, or one of the typed OCSP extensions built from its value); the rest is the input.
// What decodes is written again and must read back alike; the object model's exceptions are the only
// failures allowed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <atl/atlexcept.h>
#include <pki/ocsp/CertID.h>
#include <pki/ocsp/OcspExtensions.h>
#include <pki/ocsp/Request.h>
#include <pki/ocsp/Response.h>
#include <support/sandbox.h>

#include "fuzz_support.h"

using namespace Korvel;
using namespace Korvel::PKI::OCSP;

namespace {

void Require(bool holds) {
    if (!holds) __builtin_trap();
}

CBlob &Signer() {
    static CBlob certificate;
    return certificate;
}

void Request(const CBlob &der) {
    CRequestMessage request;
    request.decode(der);
    CRequestMessage again;
    again.decode(request.encode());
    Require(again.get_requestList().size() == request.get_requestList().size());
    if (request.get_signature() != nullptr) request.verify(Signer());
}

void Message(const CBlob &der) {
    CResponseMessage message;
    message.decode(der);
    CResponseMessage again;
    again.decode(message.encode());
    Require(again.get_responseStatus() == message.get_responseStatus());
}

void Basic(const CBlob &der) {
    CBasicResponse basic;
    basic.decode(der);
    CBasicResponse again;
    again.decode(basic.encode());
    Require(again.get_responses().size() == basic.get_responses().size());
    basic.verify(Signer());
}

void Responder(const CBlob &der) {
    CResponderID id;
    id.decode(der);
    CResponderID again;
    again.decode(id.encode());
    Require(again.get_type() == id.get_type());
}

void CertId(const CBlob &der) {
    CCertID id;
    id.decode(der);
    CCertID again;
    again.decode(id.encode());
    Require(again == id);
}

void Extensions(const CBlob &der, uint8_t which) {
    switch (which % 7) {
    case 0: CExtCrlID{der}; break;
    case 1: CExtHistoricalRequest{der}; break;
    case 2: CExtAcceptableResponses{der}; break;
    case 3: CExtArchiveCutoff{der}; break;
    case 4: {
        const CExtServiceLocator locator(der);
        Require(CExtServiceLocator(locator.get_value()).get_value() == locator.get_value());
        break;
    }
    case 5: CExtCRLLocator{der}; break;
    default: CExtNonce{der}; break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static char base[] = "/tmp/zt-ocsp-fuzz-XXXXXX";
    if (mkdtemp(base) == nullptr) abort();
    setenv(SUPPORT_BASE_DIR_ENV, base, 1);
    fuzz_support::RequireProvider();
    std::ifstream file(std::string(ZT_TEST_VECTORS) + "/protocols/ocsp-smime/cert-one.der", std::ios::binary);
    const std::vector<unsigned char> der((std::istreambuf_iterator<char>(file)), {});
    if (der.empty()) abort();
    Signer() = CBlob(der.data(), static_cast<unsigned long>(der.size()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const CBlob der(data + 1, static_cast<unsigned long>(size - 1));
    try {
        switch (data[0] % 6) {
        case 0: Request(der); break;
        case 1: Message(der); break;
        case 2: Basic(der); break;
        case 3: Responder(der); break;
        case 4: CertId(der); break;
        default: Extensions(der, static_cast<uint8_t>(data[0] / 6)); break;
        }
    } catch (const ATL::CAtlException &) {
    }
    return 0;
}
