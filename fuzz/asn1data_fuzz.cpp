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

#include "class_codec_fuzz.h"

using namespace asn1data;

namespace {

const class_codec_fuzz::RoundTrip kCodecs[] = {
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
    return class_codec_fuzz::RunClassCodecs(kCodecs, data, size);
}
