// Members of the CMS content-type sets, of the OCSP response-type set and of the (empty) signature-policy
// qualifier set, in set order, and the CAdES attributes that the certificate core's attribute set holds.
#include "asn1data/msgmembers.h"

namespace asn1data {

simpleData::simpleData() { id = id_data; }
signedData::signedData() { id = id_signedData; }
envelopedData::envelopedData() { id = id_envelopedData; }
digestedData::digestedData() { id = id_digestedData; }
encryptedData::encryptedData() { id = id_encryptedData; }
authData::authData() { id = id_ct_authData; }
contentInfo::contentInfo() { id = id_ct_contentInfo; }

e_signedData::e_signedData() { id = id_signedData; }
e_envelopedData::e_envelopedData() { id = id_envelopedData; }
e_digestedData::e_digestedData() { id = id_digestedData; }
e_encryptedData::e_encryptedData() { id = id_encryptedData; }
e_authData::e_authData() { id = id_ct_authData; }
e_tstInfo::e_tstInfo() { id = id_ct_TSTInfo; }
e_dvcsRequest::e_dvcsRequest() { id = id_ct_DVCSRequestData; }
e_dvcsResponse::e_dvcsResponse() { id = id_ct_DVCSResponseData; }
e_contentInfo::e_contentInfo() { id = id_ct_contentInfo; }

ocspBasicResponse::ocspBasicResponse() { id = id_pkix_ocsp_basic; }

SupportedContentTypes::SupportedContentTypes(ASN1CTXT *) {
    add(new simpleData);
    add(new signedData);
    add(new envelopedData);
    add(new digestedData);
    add(new encryptedData);
    add(new authData);
}

SupportedEContentTypes::SupportedEContentTypes(ASN1CTXT *) {
    add(new e_signedData);
    add(new e_envelopedData);
    add(new e_digestedData);
    add(new e_encryptedData);
    add(new e_authData);
    add(new e_tstInfo);
    add(new e_dvcsRequest);
    add(new e_dvcsResponse);
}

SupportedOCSPResponseTypes::SupportedOCSPResponseTypes(ASN1CTXT *) { add(new ocspBasicResponse); }

// No qualifier is typed: the user notice and the URI stay the encodings their readers decode.
SupportedSigPolicyQualifiers::SupportedSigPolicyQualifiers(ASN1CTXT *) {}

certificateRefs::certificateRefs() { id = id_aa_ets_certificateRefs; }
revocationRefs::revocationRefs() { id = id_aa_ets_revocationRefs; }
certValues::certValues() { id = id_aa_ets_certValues; }
revocationValues::revocationValues() { id = id_aa_ets_revocationValues; }
sigPolicyId::sigPolicyId() { id = id_aa_ets_sigPolicyId; }
contentTimestamp::contentTimestamp() { id = id_aa_ets_contentTimestamp; }
signatureTimeStampToken::signatureTimeStampToken() { id = id_aa_signatureTimeStampToken; }
escTimeStamp::escTimeStamp() { id = id_aa_ets_escTimeStamp; }
certCRLTimestamp::certCRLTimestamp() { id = id_aa_ets_certCRLTimestamp; }
archiveTimestamp::archiveTimestamp() { id = id_aa_ets_archiveTimestamp; }

}  // namespace asn1data
