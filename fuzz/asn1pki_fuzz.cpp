// libFuzzer target over the class-codec decoders of the PKI protocols, which see outside input: the
// CRMF certificate request messages, a message, a template, an encrypted value and archive options,
// the PKCS#10 request, the CMP status record and error body, the audit unit's name-change request and
// audit record, the MAC parameters, and the CMP messages: the whole message, its body, the protected
// part, information values and general messages, revocation requests and answers, certificate and
// key-recovery answers, announcements, hashes of out-of-band certificates and challenge answers. The first input octet picks the type, the rest is the message.
// Whatever decodes must re-encode, that encoding must decode and re-encode to the same octets, and a
// copy into a fresh context must encode the same after the decoded value's heap is gone; a value that
// failed to decode must still free cleanly.
#include "asn1data/cmp.h"
#include "asn1data/cmpaudit.h"
#include "asn1data/crmf.h"

#include "class_codec_fuzz.h"

using namespace asn1data;

namespace {

// The seeds in fuzz/corpus/asn1pki begin with their type's index in this table.
const class_codec_fuzz::RoundTrip kCodecs[] = {
    CLASS_CODEC(CertReqMessages),
    CLASS_CODEC(CertReqMsg),
    CLASS_CODEC(CertTemplate),
    CLASS_CODEC(CertificationRequest),
    CLASS_CODEC(EncryptedValue),
    CLASS_CODEC(PKIArchiveOptions),
    CLASS_CODEC(PKIStatusInfo),
    CLASS_CODEC(ErrorMsgContent),
    CLASS_CODEC(ChangeNameReq),
    CLASS_CODEC_NO_FREE(PKIAudit),
    CLASS_CODEC(PBMParameter),
    CLASS_CODEC(DHBMParameter),
    CLASS_CODEC(PKIMessage),
    CLASS_CODEC(PKIBody),
    CLASS_CODEC(ProtectedPart),
    CLASS_CODEC(InfoTypeAndValue),
    CLASS_CODEC(GenMsgContent),
    CLASS_CODEC(RevReqContent),
    CLASS_CODEC(RevRepContent),
    CLASS_CODEC(CertRepMessage),
    CLASS_CODEC(KeyRecRepContent),
    CLASS_CODEC(CAKeyUpdAnnContent),
    CLASS_CODEC(RevAnnContent),
    CLASS_CODEC(OOBCertHash),
    CLASS_CODEC(POPODecKeyRespContent),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return class_codec_fuzz::RunClassCodecs(kCodecs, data, size);
}
