// Bodies for the functions of the carrier layer's parts that are not built yet, so that the built parts can
// call them through the one header: code functions answer NTE_FAIL, BOOL ones FALSE with NTE_FAIL, except where
// an empty state is the true answer: AutoAuth hands back the code it was given (the user must be asked) and
// PerformAuth answers that authentication is needed. Each part deletes its own bodies here when it is built.
#include "carrier/carrier.h"

// ---- Functional-carrier key operations ------------------------------------------------------------------------------

DWORD generate_elliptic_signature(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, current_params *, DWORD, struct CRYPT_PARAMS *,
                                  DWORD, const BYTE *, struct CRYPT_HASH_OBJECT *, struct TRdrHash_ *, const BYTE *,
                                  DWORD, BYTE *, DWORD *) {
    return NTE_FAIL;
}
DWORD car_get_random(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, current_params *, uint64_t *, BYTE *) { return NTE_FAIL; }
DWORD check_card_rng(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, current_params *) { return NTE_FAIL; }

// ---- Carrier hashing and hash visualisation -------------------------------------------------------------------------

DWORD car_hvis_doing_all(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, current_params *, kcar_hash_handle *, const BYTE *,
                         DWORD) {
    return NTE_FAIL;
}
void car_hvis_hash(_KV_CALL_CTX_ *, kcar_hash_handle *, const BYTE *, DWORD) {}
DWORD car_hvis_ask(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, kcar_hash_handle *) { return NTE_FAIL; }
DWORD car_hvis_hash_doing_all(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, current_params *, const BYTE *, DWORD) {
    return NTE_FAIL;
}

namespace {

BOOL Unbuilt(_KV_CALL_CTX_ *ctx) {
    rSetLastError(ctx, NTE_FAIL);
    return FALSE;
}

}  // namespace

// ---- SESPAKE --------------------------------------------------------------------------------------------------------

DWORD car_authentication_sespake(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, current_params *, const kcar_password *) {
    return NTE_FAIL;
}
DWORD car_change_password_sespake(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, current_params *, const kcar_password *,
                                  DWORD) {
    return NTE_FAIL;
}
DWORD change_sespake_password_if_necessary(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, current_params *, DWORD) {
    return NTE_FAIL;
}
void drop_sm(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, current_params *) {}
