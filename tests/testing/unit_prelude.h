// Put ahead of every batch of test files compiled as one unit.
//
// The CryptoAPI headers define structure-type names (X509_NAME, PKCS7_SIGNER_INFO ...) as macros, which break
// OpenSSL's declarations of the same names when an OpenSSL header comes later in the unit; parsed first,
// OpenSSL's headers are whole and later includes of them add nothing. The switches that some test files set
// before their first include (the deprecated OpenSSL and libcurl calls they drive as peers) must come first
// for the whole unit.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#define CURL_DISABLE_DEPRECATION

#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
