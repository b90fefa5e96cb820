// Bodies for the functions of the carrier layer's parts that are not built yet, so that the built parts can
// call them through the one header: code functions answer NTE_FAIL. Each part deletes its own bodies here when
// it is built.
#include "carrier/carrier.h"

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
