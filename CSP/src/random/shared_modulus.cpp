// The OID of the common modulus of shared secrets.
#include "random/shared_modulus.h"

extern "C" {

const DWORD id_shared_secret_common_modulus_oid[8] = {7, 1, 2, 643, 2, 2, 35, 255};

// 2^288 - 167, little-endian words.
const DWORD pdwSharedSecretCommonModulus[10] = {0xFFFFFF59u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                                                0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
const uint64_t pqwSharedSecretCommonModulus[5] = {0xFFFFFFFFFFFFFF59ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull,
                                                  0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFull};
}
