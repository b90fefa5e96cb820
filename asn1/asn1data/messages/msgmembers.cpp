// Members of the CMS content-type sets and of the OCSP response-type set, in set order. The objects
// for enveloped, encrypted and authenticated data come with the enveloped-data types: their places are
// marked, and each set holds (and counts) only the objects present.
#include "asn1data/msgmembers.h"

namespace asn1data {

simpleData::simpleData() { id = id_data; }
signedData::signedData() { id = id_signedData; }
digestedData::digestedData() { id = id_digestedData; }
contentInfo::contentInfo() { id = id_ct_contentInfo; }

e_signedData::e_signedData() { id = id_signedData; }
e_digestedData::e_digestedData() { id = id_digestedData; }
e_tstInfo::e_tstInfo() { id = id_ct_TSTInfo; }
e_dvcsRequest::e_dvcsRequest() { id = id_ct_DVCSRequestData; }
e_dvcsResponse::e_dvcsResponse() { id = id_ct_DVCSResponseData; }
e_contentInfo::e_contentInfo() { id = id_ct_contentInfo; }

ocspBasicResponse::ocspBasicResponse() { id = id_pkix_ocsp_basic; }

SupportedContentTypes::SupportedContentTypes(ASN1CTXT *) {
    add(new simpleData);
    add(new signedData);
    // envelopedData (1.2.840.113549.1.7.3) joins here
    add(new digestedData);
    // encryptedData (1.2.840.113549.1.7.6) and authData (1.2.840.113549.1.9.16.1.2) join here
}

SupportedEContentTypes::SupportedEContentTypes(ASN1CTXT *) {
    add(new e_signedData);
    // e_envelopedData (1.2.840.113549.1.7.3) joins here
    add(new e_digestedData);
    // e_encryptedData (1.2.840.113549.1.7.6) and e_authData (1.2.840.113549.1.9.16.1.2) join here
    add(new e_tstInfo);
    add(new e_dvcsRequest);
    add(new e_dvcsResponse);
}

SupportedOCSPResponseTypes::SupportedOCSPResponseTypes(ASN1CTXT *) { add(new ocspBasicResponse); }

}  // namespace asn1data
