// libFuzzer target over the class-codec decoders of messages, which see outside input: content infos
// (whose content and encapsulated content are decoded through the content-type sets, nested messages
// included), signed data and signer infos, the time-stamp request, response and information, the DVCS
// request and response and the OCSP response and basic response. The first input octet picks the type,
// the rest is the message. Whatever decodes must re-encode, that encoding must decode and re-encode to
// the same octets, and a copy into a fresh context must encode the same after the decoded value's heap
// is gone; a value that failed to decode must still free cleanly.
#include "asn1data/msgmembers.h"

#include "class_codec_fuzz.h"

using namespace asn1data;

namespace {

// The seeds in fuzz/corpus/asn1msg begin with their type's index in this table.
const class_codec_fuzz::RoundTrip kCodecs[] = {
    CLASS_CODEC(ContentInfo), CLASS_CODEC(SignedData),  CLASS_CODEC(SignerInfo),   CLASS_CODEC(TimeStampReq), CLASS_CODEC(TimeStampResp),
    CLASS_CODEC(TSTInfo),     CLASS_CODEC(DVCSRequest), CLASS_CODEC(DVCSResponse), CLASS_CODEC(OCSPResponse), CLASS_CODEC(BasicOCSPResponse),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return class_codec_fuzz::RunClassCodecs(kCodecs, data, size);
}
