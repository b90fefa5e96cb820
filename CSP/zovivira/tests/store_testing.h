// What the certificate store tests share: the store fixtures by name, stores filled from them, and the
// names of what a store enumerates or a search finds, read back by the encoded bytes.
#pragma once

#include <string>
#include <vector>

#include <winapi/crypt.h>

namespace store_testing {

using Bytes = std::vector<BYTE>;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The end-entity and CA certificates of the store fixtures ("store-<kind>-<role>-cert.der"), every kind.
std::vector<std::string> certificate_fixtures();
Bytes fixture(const std::string &name);

HCERTSTORE open_memory(DWORD flags = 0);
// Adds a fixture by its bytes; the added context is returned when asked for (the caller frees it).
bool add_certificate(HCERTSTORE store, const std::string &name, DWORD disposition = CERT_STORE_ADD_ALWAYS,
                     PCCERT_CONTEXT *added = nullptr);
bool add_crl(HCERTSTORE store, const std::string &name, DWORD disposition = CERT_STORE_ADD_ALWAYS);

// The fixture names of the certificates or CRLs a store enumerates, in order ("?" for bytes of none).
std::vector<std::string> certificates_in(HCERTSTORE store);
std::vector<std::string> crls_in(HCERTSTORE store);
// Every certificate a search finds, each search continuing after the previous result.
std::vector<std::string> found(HCERTSTORE store, DWORD type, const void *para, DWORD flags = 0);
// The fixture name of a context's bytes.
std::string name_of(const BYTE *bytes, DWORD length);

// The store file format of a store saved to memory.
Bytes saved(HCERTSTORE store);

}  // namespace store_testing
