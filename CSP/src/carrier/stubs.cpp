// Bodies for the functions of the carrier layer's parts that are not built yet, so that the built parts can
// call them through the one header: code functions answer NTE_FAIL, BOOL ones FALSE with NTE_FAIL, except where
// an empty state is the true answer: AutoAuth hands back the code it was given (the user must be asked) and
// PerformAuth answers that authentication is needed. Each part deletes its own bodies here when it is built.
#include "carrier/carrier.h"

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

// ---- Split containers -----------------------------------------------------------------------------------------------

DWORD verify_nk_password(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, current_params *) { return NTE_FAIL; }
BOOL load_parts_containers_k(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, current_params *) { return Unbuilt(ctx); }
BOOL merge_parts(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, current_params *) { return Unbuilt(ctx); }
BOOL split_parts(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, current_params *) { return Unbuilt(ctx); }
