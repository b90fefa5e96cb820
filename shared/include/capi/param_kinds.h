// The kinds of parameter set: what a set parameterises (a hash, a cipher, a curve of a signature or an
// agreement key). The provider's store files its sets by kind, and each algorithm names the kind it takes.
#pragma once

#define CRYPT_PARAMS_KIND_NONE 0u /* an algorithm without a parameter set */
#define CRYPT_PARAMS_KIND_HASH 30u
#define CRYPT_PARAMS_KIND_CIPHER 31u
#define CRYPT_PARAMS_KIND_SIGN_EL_2001 36u
#define CRYPT_PARAMS_KIND_DH_EL_2001 37u
#define CRYPT_PARAMS_KIND_SIGN_EL512 38u
#define CRYPT_PARAMS_KIND_DH_EL512 39u
#define CRYPT_PARAMS_KIND_SIGN_EL_2012 46u
#define CRYPT_PARAMS_KIND_DH_EL_2012 47u
#define CRYPT_PARAMS_KIND_HASH_2012_256 48u
#define CRYPT_PARAMS_KIND_HASH_2012_512 49u
#define CRYPT_PARAMS_KIND_CIPHER_2012 50u
#define CRYPT_PARAMS_KIND_KUZNYECHIK 51u
#define CRYPT_PARAMS_KIND_MAGMA 52u
#define CRYPT_PARAMS_KIND_EC 53u
