// libFuzzer target over the class-codec decoders of messages, which see outside input: content infos
// (whose content and encapsulated content are decoded through the content-type sets, nested messages
// included), signed data and signer infos, enveloped, encrypted and authenticated data and recipient
// infos, the password-based encryption parameters, the CAdES attribute values and attributes (whose
// values the attribute set types by their OID), the time-stamp request, response and information,
// the DVCS request and response, the OCSP request, its to-be-signed part, response and basic response,
// the S/MIME capabilities, encryption-key preference and RC2 parameters, and PKCS#12 files at each level
// (PFX, authenticated safe, safe contents and bag, whose values the bag and attribute sets type) with the
// PKCS#8 keys, plain and encrypted. The first input octet picks the type,
// the rest is the message. Whatever decodes must re-encode, that encoding must decode and re-encode to
// the same octets, and a copy into a fresh context must encode the same after the decoded value's heap
// is gone; a value that failed to decode must still free cleanly.
#include "asn1data/msgmembers.h"
#include "asn1data/pkcs12members.h"

#include "class_codec_fuzz.h"

using namespace asn1data;

namespace {

// The seeds in fuzz/corpus/asn1msg begin with their type's index in this table.
const class_codec_fuzz::RoundTrip kCodecs[] = {
    CLASS_CODEC(ContentInfo),
    CLASS_CODEC(SignedData),
    CLASS_CODEC(SignerInfo),
    CLASS_CODEC(TimeStampReq),
    CLASS_CODEC(TimeStampResp),
    CLASS_CODEC(TSTInfo),
    CLASS_CODEC(DVCSRequest),
    CLASS_CODEC(DVCSResponse),
    CLASS_CODEC(OCSPResponse),
    CLASS_CODEC(BasicOCSPResponse),
    CLASS_CODEC(EnvelopedData),
    CLASS_CODEC(EncryptedData),
    CLASS_CODEC(AuthenticatedData),
    CLASS_CODEC(RecipientInfo),
    CLASS_CODEC(PBES2_params),
    CLASS_CODEC(PBKDF2_params),
    CLASS_CODEC(CompleteCertificateRefs),
    CLASS_CODEC(CompleteRevocationRefs),
    CLASS_CODEC(CertificateValues),
    CLASS_CODEC(RevocationValues),
    CLASS_CODEC(SignaturePolicy),
    CLASS_CODEC(CommitmentTypeIndication),
    CLASS_CODEC(SignerLocation),
    CLASS_CODEC(SignerAttribute),
    CLASS_CODEC(Attribute),
    CLASS_CODEC(PFX),
    CLASS_CODEC(AuthenticatedSafe),
    CLASS_CODEC(SafeContents),
    CLASS_CODEC(SafeBag),
    CLASS_CODEC(PrivateKeyInfo),
    CLASS_CODEC(EncryptedPrivateKeyInfo),
    CLASS_CODEC(OCSPRequest),
    CLASS_CODEC(TBSRequest),
    CLASS_CODEC(SMIMECapabilities),
    CLASS_CODEC(SMIMEEncryptionKeyPreference),
    CLASS_CODEC(RC2_CBC_parameter),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return class_codec_fuzz::RunClassCodecs(kCodecs, data, size);
}
