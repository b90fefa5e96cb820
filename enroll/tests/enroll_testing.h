// What the enrollment tests share: OpenSSL's GOST engine as the independent peer, the provider over the carrier
// stand-in, the user's stores as the tests inspect them, and the CA test service's control commands.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <random/prsg.h>
#include <zovivira/capi.h>

#include "ca_peer.h"
#include "ca_service.h"
#include "carrier_standin.h"
#include "hex.h"
#include "provider/provider.h"

namespace enroll_testing {

using Bytes = std::vector<BYTE>;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

using Peer = ca_testing::Peer;

// A provider that keeps its containers in the carrier stand-in.
inline void StartProvider() {
    ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
    zt::provider::testing::CarrierStandIn::Instance().Install();
    KvGetDefaultCSP()->generator->physicallyInitialised = 1;
}

// The certificate as a PEM file in the peer's folder; its path.
inline std::string Pem(const Peer &peer, PCCERT_CONTEXT certificate, const std::string &name) {
    const std::string der = peer.Write(
        name + ".der", Bytes(certificate->pbCertEncoded, certificate->pbCertEncoded + certificate->cbCertEncoded));
    EXPECT_TRUE(peer.Run("x509 -inform DER -in " + der + " -out " + peer.dir + "/" + name + ".pem"));
    return peer.dir + "/" + name + ".pem";
}

// Whether the system store holds the certificate.
inline bool Holds(const wchar_t *store, DWORD location, const Bytes &der) {
    HCERTSTORE opened = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, store);
    if (!opened) return false;
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
    PCCERT_CONTEXT found = CertFindCertificateInStore(opened, kEncoding, 0, CERT_FIND_EXISTING, wanted, nullptr);
    const bool held = found != nullptr;
    if (found) CertFreeCertificateContext(found);
    CertFreeCertificateContext(wanted);
    CertCloseStore(opened, 0);
    return held;
}

// The certificate of a system store whose subject holds the text, or null.
inline PCCERT_CONTEXT FindBySubject(const wchar_t *store, DWORD location, const char *subject) {
    HCERTSTORE opened = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, store);
    if (!opened) return nullptr;
    PCCERT_CONTEXT found = CertFindCertificateInStore(opened, kEncoding, 0, CERT_FIND_SUBJECT_STR_A, subject, nullptr);
    CertCloseStore(opened, 0);
    return found;
}

// A property of the certificate's context; empty when it has none.
inline Bytes PropertyOf(PCCERT_CONTEXT certificate, DWORD id) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(certificate, id, nullptr, &size)) return {};
    Bytes bytes(size);
    EXPECT_TRUE(CertGetCertificateContextProperty(certificate, id, bytes.data(), &size));
    return bytes;
}

// The SHA-1 thumbprint in upper-case hex, as a certificate credential names it.
inline std::string Thumbprint(PCCERT_CONTEXT certificate) {
    std::string text = zt::testing::ToHex(PropertyOf(certificate, CERT_SHA1_HASH_PROP_ID));
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// A control command to the CA service, expected to succeed; its answer.
inline Json::Value Command(ca_testing::CaService &service, const char *name, Json::Value body = Json::objectValue) {
    body["command"] = name;
    Json::Value answer = service.command(body);
    EXPECT_TRUE(answer["ok"].asBool()) << name << ": " << answer["error"].asString();
    return answer;
}

}  // namespace enroll_testing
