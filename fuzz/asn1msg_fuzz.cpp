// libFuzzer target over the class-codec decoders of messages, which see outside input: content infos
// (whose content and encapsulated content are decoded through the content-type sets, nested messages
// included), signed data and signer infos, enveloped, encrypted and authenticated data and recipient
// infos, the password-based encryption parameters, the CAdES attribute values and attributes (whose
// values the attribute set types by their OID), the time-stamp request, response and information,
// the DVCS request and response and the OCSP response and basic response. The first input octet picks the type,
// the rest is the message. Whatever decodes must re-encode, that encoding must decode and re-encode to
// the same octets, and a copy into a fresh context must encode the same after the decoded value's heap
// is gone; a value that failed to decode must still free cleanly.
#include "asn1data/msgmembers.h"

#include <stdint.h>

#include <cstdlib>
#include <memory>
#include <vector>

using namespace asn1data;

namespace {

constexpr size_t kHeapLimit = 64u << 20;

struct Codec {
    std::vector<uint8_t> (*decodeAndEncode)(const uint8_t *data, size_t size, bool mustDecode);
};

template <class T>
std::vector<uint8_t> encodeWith(int (*enc)(ASN1CTXT *, T *, ASN1TagType), T &value) {
    ASN1CTXT ctxt;
    if (rtInitContext(&ctxt) != 0) abort();
    xe_setp(&ctxt, nullptr, 0);
    int len = enc(&ctxt, &value, ASN1EXPL);
    std::vector<uint8_t> out;
    if (len > 0) out.assign(xe_getp(&ctxt), xe_getp(&ctxt) + len);
    rtFreeContext(&ctxt);
    if (len <= 0) abort();  // a value that decoded must encode
    return out;
}

template <class T, int (*D)(ASN1CTXT *, T *, ASN1TagType, int), int (*E)(ASN1CTXT *, T *, ASN1TagType),
          void (*C)(ASN1CTXT *, T *, T *), void (*F)(ASN1CTXT *, T *)>
std::vector<uint8_t> decodeAndEncode(const uint8_t *data, size_t size, bool mustDecode) {
    ASN1CTXT ctxt;
    if (rtInitContext(&ctxt) != 0) abort();
    rtMemHeapSetLimit(&ctxt, kHeapLimit);
    auto value = std::make_unique<T>();
    xd_setp(&ctxt, data, size);
    std::vector<uint8_t> out;
    if (D(&ctxt, value.get(), ASN1EXPL, 0) != 0) {
        F(&ctxt, value.get());
        rtFreeContext(&ctxt);
        if (mustDecode) abort();
        return out;
    }
    out = encodeWith(E, *value);
    ASN1CTXT copyCtxt;
    if (rtInitContext(&copyCtxt) != 0) abort();
    auto copy = std::make_unique<T>();
    C(&copyCtxt, value.get(), copy.get());
    F(&ctxt, value.get());
    rtFreeContext(&ctxt);  // the copy must not lean on the decoded value's heap
    if (encodeWith(E, *copy) != out) abort();
    rtFreeContext(&copyCtxt);
    return out;
}

#define CODEC(T) \
    Codec { decodeAndEncode<ASN1T_##T, asn1D_##T, asn1E_##T, asn1Copy_##T, asn1Free_##T> }

// The seeds in fuzz/corpus/asn1msg begin with their type's index in this table.
const Codec kCodecs[] = {
    CODEC(ContentInfo),
    CODEC(SignedData),
    CODEC(SignerInfo),
    CODEC(TimeStampReq),
    CODEC(TimeStampResp),
    CODEC(TSTInfo),
    CODEC(DVCSRequest),
    CODEC(DVCSResponse),
    CODEC(OCSPResponse),
    CODEC(BasicOCSPResponse),
    CODEC(EnvelopedData),
    CODEC(EncryptedData),
    CODEC(AuthenticatedData),
    CODEC(RecipientInfo),
    CODEC(PBES2_params),
    CODEC(PBKDF2_params),
    CODEC(CompleteCertificateRefs),
    CODEC(CompleteRevocationRefs),
    CODEC(CertificateValues),
    CODEC(RevocationValues),
    CODEC(SignaturePolicy),
    CODEC(CommitmentTypeIndication),
    CODEC(SignerLocation),
    CODEC(SignerAttribute),
    CODEC(Attribute),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const Codec &c = kCodecs[data[0] % (sizeof kCodecs / sizeof *kCodecs)];
    std::vector<uint8_t> first = c.decodeAndEncode(data + 1, size - 1, false);
    if (!first.empty() && c.decodeAndEncode(first.data(), first.size(), true) != first) abort();
    return 0;
}
