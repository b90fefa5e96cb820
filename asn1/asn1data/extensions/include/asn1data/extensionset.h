// The extension information objects whose value types exist, the policy-qualifier objects, and the
// two object sets that find them by identifier: ExtensionSet (through which a certificate's or
// CRL's Extension resolves its value) and SupportedPolicyQualifiers.
#pragma once

#include "asn1data/certext.h"
#include "asn1data/infoobjects.h"

// The operations on values of the generated type T, held as V.
#define ASN1_VALUE_OPS(V, T) ::asn1data::ValueOps<V, ASN1C_##T, asn1E_##T, asn1D_##T, asn1Copy_##T, asn1Free_##T>

namespace asn1data {

// ---- extension objects

class certificatePolicies
    : public ExtensionObject<ASN1_VALUE_OPS(ASN1T_CertificatePoliciesSyntax, CertificatePoliciesSyntax)> {
 public:
  certificatePolicies() : ExtensionObject(id_ce_certificatePolicies) {}
};

class policyMappings : public ExtensionObject<ASN1_VALUE_OPS(ASN1T_PolicyMappingsSyntax, PolicyMappingsSyntax)> {
 public:
  policyMappings() : ExtensionObject(id_ce_policyMappings) {}
};

// ---- policy-qualifier objects

class qtCpsQualifier : public QualifierObject<ASN1_VALUE_OPS(const char *, CPSuri)> {
 public:
  qtCpsQualifier() : QualifierObject(id_qt_cps) {}
};

class qtUnoticeQualifier : public QualifierObject<ASN1_VALUE_OPS(ASN1T_QTUserNotice, QTUserNotice)> {
 public:
  qtUnoticeQualifier() : QualifierObject(id_qt_unotice) {}
};

// ---- object sets: one per process, built on the first instance() call (also when several threads
// make it at once) and never destroyed; the context argument is not used.

class ExtensionSet : public ObjectTable<EXTENSION, 2> {
 public:
  static ExtensionSet *instance(ASN1CTXT *ctxt);
  explicit ExtensionSet(ASN1CTXT *ctxt);
};

class SupportedPolicyQualifiers : public ObjectTable<CERT_POLICY_QUALIFIER, 2> {
 public:
  static SupportedPolicyQualifiers *instance(ASN1CTXT *ctxt);
  explicit SupportedPolicyQualifiers(ASN1CTXT *ctxt);
};

}  // namespace asn1data
