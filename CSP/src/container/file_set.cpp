// The files of a key container, by file index, with the numbers card readers know them by, and the classes
// into which the container code sorts key algorithms.
#include <initializer_list>

// The foreign-cipher names come with OpenSSL's headers, which must precede the CryptoAPI constants.
#include "gost/foreign.h"

#include "carrier/carrier.h"

const char *const CARRIER_FILE_NAMES[CARRIER_FILES] = {
    "header.key", "primary.key", "masks.key",          "primary2.key",        "masks2.key",
    "name.key",   "def.key",     "certificate_kx.key", "certificate_sig.key", "extensions.key",
};

// The number is not the index: the header, key and mask files were numbered before the others.
const DWORD CARRIER_FILE_NUMBERS[CARRIER_FILES] = {3, 2, 1, 5, 4, 6, 7, 8, 9, 10};

namespace {

bool OneOf(ALG_ID algId, std::initializer_list<ALG_ID> set) {
    for (ALG_ID member : set)
        if (member == algId) return true;
    return false;
}

}  // namespace

bool is_foreign_secret_key(ALG_ID algId) {
    return OneOf(algId, {CALG_DES, CALG_RC2, CALG_3DES, CALG_3DES_112, CALG_AES_128, CALG_AES_192, CALG_AES_256,
                         CALG_GENERIC_SECRET, CALG_RC4});
}

bool is_gost_secret_key(ALG_ID algId) { return OneOf(algId, {CALG_G28147, CALG_GR3412_2015_M, CALG_GR3412_2015_K}); }

bool is_foreign_key_pair(ALG_ID algId) { return OneOf(algId, {CALG_ECDSA, CALG_RSA_SIGN, CALG_RSA_KEYX, CALG_ECDH}); }

bool is_gost_key_pair(ALG_ID algId) {
    return !is_foreign_secret_key(algId) && !is_gost_secret_key(algId) && !is_foreign_key_pair(algId);
}

bool is_secret_key(ALG_ID algId) { return is_foreign_secret_key(algId) || is_gost_secret_key(algId); }

bool is_foreign_key(ALG_ID algId) { return is_foreign_secret_key(algId) || is_foreign_key_pair(algId); }

bool is_rsa_key(ALG_ID algId) { return algId == CALG_RSA_SIGN || algId == CALG_RSA_KEYX; }
