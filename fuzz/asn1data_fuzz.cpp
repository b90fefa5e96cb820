// libFuzzer target over the class-codec decoders of names, algorithm identifiers, the X.400 address,
// general names and the extension values, whose attribute values and parameters are decoded through
// the object sets, of the DSA, Diffie-Hellman, RSA and GOST parameter types, and of the signing-
// certificate and qualified-certificate attribute values, of attribute certificates, certification
// paths and assertions, of the enrollment and vendor types, and of the constraint, distribution-point,
// access-description, matching-assertion and OCSP extension types. The first input octet picks the type,
// the rest is the message. Whatever decodes must re-encode, that encoding must decode and re-encode
// to the same octets, and a copy into a fresh context must encode the same after the decoded value's
// heap is gone; a value that failed to decode must still free cleanly.
#include "asn1data/algorithms.h"
#include "asn1data/attrcert.h"
#include "asn1data/certext.h"
#include "asn1data/enrollment.h"
#include "asn1data/ess.h"
#include "asn1data/foreignparams.h"
#include "asn1data/gostparams.h"
#include "asn1data/names.h"
#include "asn1data/ocsp.h"
#include "asn1data/oraddress.h"
#include "asn1data/qualified.h"
#include "asn1data/vendorext.h"

#include <stdint.h>

#include <cstdlib>
#include <type_traits>
#include <vector>

using namespace asn1data;

namespace {

constexpr size_t kHeapLimit = 64u << 20;

template <class T, auto Encode>
std::vector<uint8_t> encodeWith(T &value) {
    ASN1CTXT ctxt;
    if (rtInitContext(&ctxt) != 0) abort();
    xe_setp(&ctxt, nullptr, 0);
    int len = Encode(&ctxt, &value, ASN1EXPL);
    std::vector<uint8_t> out;
    if (len > 0) out.assign(xe_getp(&ctxt), xe_getp(&ctxt) + len);
    rtFreeContext(&ctxt);
    if (len <= 0) abort();  // a value that decoded must encode
    return out;
}

// Types that own no memory have no free function; the hash state has no copy.
template <auto Free, class T>
void release(ASN1CTXT *ctxt, T *value) {
    if constexpr (!std::is_null_pointer_v<decltype(Free)>) Free(ctxt, value);
}

template <class T, auto Decode, auto Encode, auto Copy, auto Free>
std::vector<uint8_t> decodeAndEncode(const uint8_t *data, size_t size, bool mustDecode) {
    ASN1CTXT ctxt;
    if (rtInitContext(&ctxt) != 0) abort();
    rtMemHeapSetLimit(&ctxt, kHeapLimit);
    T value{};
    xd_setp(&ctxt, data, size);
    std::vector<uint8_t> out;
    if (Decode(&ctxt, &value, ASN1EXPL, 0) != 0) {
        if (mustDecode) abort();
        release<Free>(&ctxt, &value);
        rtFreeContext(&ctxt);
        return out;
    }
    out = encodeWith<T, Encode>(value);
    if constexpr (std::is_null_pointer_v<decltype(Copy)>) {
        release<Free>(&ctxt, &value);
        rtFreeContext(&ctxt);
    } else {
        ASN1CTXT copyCtxt;
        if (rtInitContext(&copyCtxt) != 0) abort();
        T copy{};
        Copy(&copyCtxt, &value, &copy);
        release<Free>(&ctxt, &value);
        rtFreeContext(&ctxt);
        if (encodeWith<T, Encode>(copy) != out) abort();
        release<Free>(&copyCtxt, &copy);
        rtFreeContext(&copyCtxt);
    }
    return out;
}

using RoundTrip = std::vector<uint8_t> (*)(const uint8_t *, size_t, bool);

#define CLASS_CODEC(T) decodeAndEncode<VALUE_OF(T), asn1D_##T, asn1E_##T, asn1Copy_##T, asn1Free_##T>

// The value type of a generated type: the one its encoder takes.
template <class F>
struct ValueOf;
template <class V>
struct ValueOf<int (*)(ASN1CTXT *, V *, ASN1TagType)> {
    using type = V;
};
#define VALUE_OF(T) ValueOf<decltype(&asn1E_##T)>::type
// Values released with their heap only, and values without a copy.
#define CLASS_CODEC_NO_FREE(T) decodeAndEncode<VALUE_OF(T), asn1D_##T, asn1E_##T, asn1Copy_##T, nullptr>
#define CLASS_CODEC_NO_COPY(T) decodeAndEncode<VALUE_OF(T), asn1D_##T, asn1E_##T, nullptr, asn1Free_##T>

const RoundTrip kCodecs[] = {
    CLASS_CODEC(Name),
    CLASS_CODEC(RDNSequence),
    CLASS_CODEC(RelativeDistinguishedName),
    CLASS_CODEC(AttributeTypeAndValue),
    CLASS_CODEC(AlgorithmIdentifier),
    CLASS_CODEC(DigestInfo),
    CLASS_CODEC(ORAddress),
    CLASS_CODEC(GeneralNames),
    CLASS_CODEC(GeneralName),
    CLASS_CODEC(KeyIdentifier),
    CLASS_CODEC(SubjectKeyIdentifier),
    CLASS_CODEC_NO_FREE(KeyUsage),
    CLASS_CODEC_NO_FREE(KeyPurposeId),
    CLASS_CODEC_NO_FREE(BaseDistance),
    CLASS_CODEC(BasicNameForms),
    CLASS_CODEC_NO_FREE(SkipCerts),
    CLASS_CODEC_NO_FREE(CRLNumber),
    CLASS_CODEC_NO_FREE(CRLReason),
    CLASS_CODEC_NO_FREE(HoldInstruction),
    CLASS_CODEC(InvalidityDate),
    CLASS_CODEC_NO_FREE(ReasonFlags),
    CLASS_CODEC(AuthorityKeyIdentifier),
    CLASS_CODEC(_extKeyUsage_ExtnType),
    CLASS_CODEC(PrivateKeyUsagePeriod),
    CLASS_CODEC_NO_FREE(Dss_Parms),
    CLASS_CODEC_NO_FREE(Dss_Sig_Value),
    CLASS_CODEC(DomainParameters),
    CLASS_CODEC_NO_FREE(RsaPubKey),
    CLASS_CODEC_NO_FREE(Gost28147_89_EncryptedKey),
    CLASS_CODEC(Gost28147_89_BlobParameters),
    CLASS_CODEC_NO_FREE(Gost28147_89_Parameters),
    CLASS_CODEC(Gost3412_15_Encryption_Parameters),
    CLASS_CODEC_NO_FREE(GostR3410_2001_CertificateSignature),
    CLASS_CODEC_NO_FREE(GostR3410_PublicKey),
    CLASS_CODEC_NO_FREE(GostR3410_2001_PublicKeyParameters),
    CLASS_CODEC_NO_FREE(GostR3410_2012_PublicKeyParameters),
    CLASS_CODEC_NO_COPY(HashStateBlob),
    CLASS_CODEC(_gost2001PubKey_Type),
    CLASS_CODEC(_gost2012_512_PubKey_Type),
    CLASS_CODEC(_gostR341194DigestParams_Type),
    CLASS_CODEC(_pbeGost28147And3411_Type),
    CLASS_CODEC(IssuerSerial),
    CLASS_CODEC(ESSCertID),
    CLASS_CODEC(SigningCertificate),
    CLASS_CODEC(ESSCertIDv2),
    CLASS_CODEC(SigningCertificateV2),
    CLASS_CODEC(OtherHash),
    CLASS_CODEC(OtherCertID),
    CLASS_CODEC(OtherSigningCertificate),
    CLASS_CODEC(SubjectSignTool),
    CLASS_CODEC(IssuerSignTool),
    CLASS_CODEC(OGRN),
    CLASS_CODEC(INN),
    CLASS_CODEC(AttributeCertificate),
    CLASS_CODEC(CertificationPath),
    CLASS_CODEC(AttributeCertificationPath),
    CLASS_CODEC(AttributeCertificateAssertion),
    CLASS_CODEC(CertificateTemplate),
    CLASS_CODEC(EnrollmentNameValuePair),
    CLASS_CODEC_NO_FREE(PBEKorvelGostParameters),
    CLASS_CODEC(BasicConstraintsSyntax),
    CLASS_CODEC(GeneralSubtree),
    CLASS_CODEC(GeneralSubtrees),
    CLASS_CODEC(NameForms),
    CLASS_CODEC(NameConstraintsSyntax),
    CLASS_CODEC(PolicyConstraintsSyntax),
    CLASS_CODEC(DistributionPointName),
    CLASS_CODEC(DistributionPoint),
    CLASS_CODEC(CRLDistPointsSyntax),
    CLASS_CODEC(FreshestCRL),
    CLASS_CODEC(IssuingDistPointSyntax),
    CLASS_CODEC(BaseCRLNumber),
    CLASS_CODEC(CertificateIssuer),
    CLASS_CODEC(AccessDescription),
    CLASS_CODEC(AuthorityInfoAccessSyntax),
    CLASS_CODEC(SubjectInfoAccessSyntax),
    CLASS_CODEC(AttributesSyntax),
    CLASS_CODEC(AltNameType),
    CLASS_CODEC(CertPolicySet),
    CLASS_CODEC(SupportedAlgorithm),
    CLASS_CODEC(CertificateExactAssertion),
    CLASS_CODEC(CertificateAssertion),
    CLASS_CODEC(CertificatePairExactAssertion),
    CLASS_CODEC(CertificatePairAssertion),
    CLASS_CODEC(CertificateListExactAssertion),
    CLASS_CODEC(CertificateListAssertion),
    CLASS_CODEC(CrlID),
    CLASS_CODEC(AcceptableResponses),
    CLASS_CODEC(ArchiveCutoff),
    CLASS_CODEC(ServiceLocator),
    CLASS_CODEC(CrlLocator),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    RoundTrip roundTrip = kCodecs[data[0] % (sizeof kCodecs / sizeof *kCodecs)];
    std::vector<uint8_t> first = roundTrip(data + 1, size - 1, false);
    if (!first.empty() && roundTrip(first.data(), first.size(), true) != first) abort();
    return 0;
}
