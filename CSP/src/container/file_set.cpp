// The files of a key container, by file index, with the numbers card readers know them by, and the classes
// into which the container code sorts key algorithms.
#include <capi/algorithms.h>

#include "container/file_set.h"

const char *const CARRIER_FILE_NAMES[CARRIER_FILES] = {
    "header.key", "primary.key", "masks.key",          "primary2.key",        "masks2.key",
    "name.key",   "def.key",     "certificate_kx.key", "certificate_sig.key", "extensions.key",
};

// The number is not the index: the header, key and mask files were numbered before the others.
const DWORD CARRIER_FILE_NUMBERS[CARRIER_FILES] = {3, 2, 1, 5, 4, 6, 7, 8, 9, 10};

bool is_foreign_secret_key(ALG_ID algId) { return zt::alg::IsForeignSessionKey(algId); }

bool is_gost_secret_key(ALG_ID algId) { return zt::alg::IsGostCipher(algId); }

bool is_foreign_key_pair(ALG_ID algId) { return zt::alg::IsStaticEcdsa(algId) || zt::alg::IsRsa(algId); }

bool is_gost_key_pair(ALG_ID algId) {
    return !is_foreign_secret_key(algId) && !is_gost_secret_key(algId) && !is_foreign_key_pair(algId);
}

bool is_secret_key(ALG_ID algId) { return is_foreign_secret_key(algId) || is_gost_secret_key(algId); }

bool is_foreign_key(ALG_ID algId) { return is_foreign_secret_key(algId) || is_foreign_key_pair(algId); }

bool is_rsa_key(ALG_ID algId) { return zt::alg::IsRsa(algId); }
