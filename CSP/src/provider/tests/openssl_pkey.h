// An OpenSSL key owned by the test that made it.
#pragma once

#include <memory>

#include <openssl/evp.h>

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
