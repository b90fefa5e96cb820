// The members of the extension set and of the supported policy qualifiers.
#include "asn1data/extnmembers.h"

namespace asn1data {

// Table order is lookup order: the certificate extensions first, then the OCSP and qualified-certificate
// ones.
ExtensionSet::ExtensionSet(ASN1CTXT *) {
    add(new authorityKeyIdentifier);
    add(new subjectKeyIdentifier);
    add(new keyUsage);
    add(new extKeyUsage);
    add(new privateKeyUsagePeriod);
    add(new certificatePolicies);
    add(new policyMappings);
    add(new subjectAltName);
    add(new issuerAltName);
    add(new subjectDirectoryAttributes);
    add(new basicConstraints);
    add(new nameConstraints);
    add(new policyConstraints);
    add(new cRLNumber);
    add(new reasonCode);
    add(new instructionCode);
    add(new invalidityDate);
    add(new cRLDistributionPoints);
    add(new issuingDistributionPoint);
    add(new certificateIssuer);
    add(new deltaCRLIndicator);
    add(new freshestCrl);
    add(new authorityInfoAccess);
    add(new subjectInfoAccess);
    add(new ocspCrl);
    add(new ocspHistoricalRequest);
    add(new ocspResponse);
    add(new ocspArchiveCutoff);
    add(new ocspServiceLocator);
    add(new ocspCRLLocator);
    add(new ocspInstantRevocationIndicator);
    add(new ocspInstantRevocationAnnouncementReference);
    add(new ocspTreatsExpKeyOrExpCertRev);
    add(new subjectSignTool);
    add(new issuerSignTool);
}

SupportedPolicyQualifiers::SupportedPolicyQualifiers(ASN1CTXT *) {
    add(new qtCpsQualifier);
    add(new qtUnoticeQualifier);
}

}  // namespace asn1data
