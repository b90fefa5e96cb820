// The information objects of the CMS content-type sets, of the OCSP response-type set and the CAdES
// attributes of the certificate core's attribute set. Each follows
// the typed-object pattern of the PKIX core (TypedObject): its value is a value structure (or runtime
// kind) of the object's type, coded by that type's generated functions and control class.
#pragma once

#include "asn1data/cades.h"
#include "asn1data/cms.h"
#include "asn1data/dvcs.h"
#include "asn1data/msgobjects.h"
#include "asn1data/ocsp.h"
#include "asn1data/tsp.h"
#include "pkixmembers.h"

namespace asn1data {

// One class per object; its constructor stores the OID.
#define ASN1DATA_MESSAGE_OBJECT(Name, Base, T)    \
    class Name : public ASN1DATA_TYPED(Base, T) { \
    public:                                       \
        Name();                                   \
    };

// SupportedContentTypes
ASN1DATA_MESSAGE_OBJECT(simpleData, CONTENT_TYPE, _simpleData_Type)
ASN1DATA_MESSAGE_OBJECT(signedData, CONTENT_TYPE, SignedData)
ASN1DATA_MESSAGE_OBJECT(envelopedData, CONTENT_TYPE, EnvelopedData)
ASN1DATA_MESSAGE_OBJECT(digestedData, CONTENT_TYPE, DigestedData)
ASN1DATA_MESSAGE_OBJECT(encryptedData, CONTENT_TYPE, EncryptedData)
ASN1DATA_MESSAGE_OBJECT(authData, CONTENT_TYPE, AuthenticatedData)

// SupportedEContentTypes
ASN1DATA_MESSAGE_OBJECT(e_signedData, ECONTENT_TYPE, SignedData)
ASN1DATA_MESSAGE_OBJECT(e_envelopedData, ECONTENT_TYPE, EnvelopedData)
ASN1DATA_MESSAGE_OBJECT(e_digestedData, ECONTENT_TYPE, DigestedData)
ASN1DATA_MESSAGE_OBJECT(e_encryptedData, ECONTENT_TYPE, EncryptedData)
ASN1DATA_MESSAGE_OBJECT(e_authData, ECONTENT_TYPE, AuthenticatedData)
ASN1DATA_MESSAGE_OBJECT(e_tstInfo, ECONTENT_TYPE, TSTInfo)
ASN1DATA_MESSAGE_OBJECT(e_dvcsRequest, ECONTENT_TYPE, DVCSRequest)
ASN1DATA_MESSAGE_OBJECT(e_dvcsResponse, ECONTENT_TYPE, DVCSResponse)

// A content info as content, which no set holds: content of type 1.2.840.113549.1.9.16.1.6 stays octets
// in both places.
ASN1DATA_MESSAGE_OBJECT(contentInfo, CONTENT_TYPE, ContentInfo)
ASN1DATA_MESSAGE_OBJECT(e_contentInfo, ECONTENT_TYPE, ContentInfo)

// SupportedOCSPResponseTypes
ASN1DATA_MESSAGE_OBJECT(ocspBasicResponse, OCSP_RESPONSE_TYPE, BasicOCSPResponse)

// SupportedAttributes: the CAdES attributes whose values are CAdES types or time-stamp tokens (the set
// itself is the certificate core's)
ASN1DATA_MESSAGE_OBJECT(certificateRefs, ATTRIBUTE, CompleteCertificateRefs)
ASN1DATA_MESSAGE_OBJECT(revocationRefs, ATTRIBUTE, CompleteRevocationRefs)
ASN1DATA_MESSAGE_OBJECT(certValues, ATTRIBUTE, CertificateValues)
ASN1DATA_MESSAGE_OBJECT(revocationValues, ATTRIBUTE, RevocationValues)
ASN1DATA_MESSAGE_OBJECT(sigPolicyId, ATTRIBUTE, SignaturePolicy)
ASN1DATA_MESSAGE_OBJECT(contentTimestamp, ATTRIBUTE, TimeStampToken)
ASN1DATA_MESSAGE_OBJECT(signatureTimeStampToken, ATTRIBUTE, TimeStampToken)
ASN1DATA_MESSAGE_OBJECT(escTimeStamp, ATTRIBUTE, TimeStampToken)
ASN1DATA_MESSAGE_OBJECT(certCRLTimestamp, ATTRIBUTE, TimeStampToken)
ASN1DATA_MESSAGE_OBJECT(archiveTimestamp, ATTRIBUTE, TimeStampToken)

#undef ASN1DATA_MESSAGE_OBJECT

}  // namespace asn1data
