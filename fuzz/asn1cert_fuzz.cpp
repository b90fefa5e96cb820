// libFuzzer target over the class-codec decoders of certificates, CRLs and their parts, which see
// outside input. The first input octet picks the type, the rest is the message. Whatever decodes must
// re-encode, and that encoding must decode and re-encode to the same octets; a copy into a fresh
// context must encode the same too, after the decoded value's heap is gone.
#include "asn1data/certificate.h"
#include "asn1data/crl.h"

#include "class_codec_fuzz.h"

using namespace asn1data;

namespace {

const class_codec_fuzz::RoundTrip kCodecs[] = {
    CLASS_CODEC(Certificate), CLASS_CODEC(CertificateList), CLASS_CODEC(SignedOpenType), CLASS_CODEC(TBSCertificate),
    CLASS_CODEC(TBSCertList), CLASS_CODEC(Extensions),      CLASS_CODEC(Attribute),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return class_codec_fuzz::RunClassCodecs(kCodecs, data, size);
}
