#include "asn1data/extensionset.h"

namespace asn1data {

// Table order is lookup order: the certificate extensions first, then (as they join) the OCSP and
// qualified-certificate ones.
ExtensionSet::ExtensionSet(ASN1CTXT *) { fill<certificatePolicies, policyMappings>(); }

// A function-local static is built once even under concurrent first calls; when building throws,
// nothing is kept and the next call tries again.
ExtensionSet *ExtensionSet::instance(ASN1CTXT *) {
  static ExtensionSet *const set = new ExtensionSet(nullptr);
  return set;
}

SupportedPolicyQualifiers::SupportedPolicyQualifiers(ASN1CTXT *) { fill<qtCpsQualifier, qtUnoticeQualifier>(); }

SupportedPolicyQualifiers *SupportedPolicyQualifiers::instance(ASN1CTXT *) {
  static SupportedPolicyQualifiers *const set = new SupportedPolicyQualifiers(nullptr);
  return set;
}

}  // namespace asn1data
