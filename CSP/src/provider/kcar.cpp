// The table through which the provider reaches the carrier layers, answering "no carrier layer" until they install
// theirs.
#include "provider/kcar.h"

#include <atomic>

#include <winapi/errors.h>

namespace {

// Generic answers of the missing layer; each table entry takes the instance of its own signature.
template <class... Args>
DWORD NoLayerCode(Args...) {
    return NTE_PROVIDER_DLL_FAIL;
}
template <class... Args>
BOOL NoLayerBool(_KV_CALL_CTX_ *ctx, Args...) {
    rSetLastError(ctx, NTE_PROVIDER_DLL_FAIL);
    return FALSE;
}
template <class... Args>
DWORD NoLayerZero(Args...) {
    return 0;
}
template <class... Args>
void NoLayerNothing(Args...) {}

void *NoLayerInit(_KV_CALL_CTX_ *ctx) {
    rSetLastError(ctx, NTE_PROVIDER_DLL_FAIL);
    return nullptr;
}
char *NoLayerText(_KV_CALL_CTX_ *, DWORD) { return nullptr; }
// No container can be opened: the extension enumeration says so with -1.
void *NoLayerExtensions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *) {
    rSetLastError(ctx, NTE_PROVIDER_DLL_FAIL);
    return reinterpret_cast<void *>(-1);
}
// Without a carrier the keys are kept by the provider itself.
BOOL NoLayerOldCsp(_CRYPT_CONTAINER_ *) { return TRUE; }
BOOL NoLayerCacheGet(BYTE *) { return FALSE; }

KvCCarrierLayer MakeNoCarrierLayer() {
    KvCCarrierLayer t{};
    t.kcar_close_rdr_list = NoLayerNothing;
    t.kcar_create_full_fkc_signature = NoLayerBool;
    t.kcar_done = NoLayerNothing;
    t.kcar_enum_containers_close = NoLayerNothing;
    t.kcar_enum_containers_get_flags = NoLayerZero;
    t.kcar_enum_containers_set_flag = NoLayerNothing;
    t.kcar_enum_containers_get_maxlen = NoLayerZero;
    t.kcar_enum_containers_next = NoLayerCode;
    t.kcar_enum_containers_open = NoLayerCode;
    t.kcar_enum_extensions_open = NoLayerExtensions;
    t.kcar_enum_extensions_maxlens = NoLayerZero;
    t.kcar_enum_extensions_next = NoLayerBool;
    t.kcar_enum_extensions_close = NoLayerNothing;
    t.kcar_enum_readers_close = NoLayerNothing;
    t.kcar_enum_readers_next = NoLayerCode;
    t.kcar_enum_readers_open = NoLayerCode;
    t.kcar_fkc_create_user_key = NoLayerCode;
    t.kcar_get_container_name = NoLayerBool;
    t.kcar_get_enum_readers_maxlen = NoLayerZero;
    t.kcar_get_export_utf8_string = NoLayerText;
    t.kcar_get_fqcn = NoLayerBool;
    t.kcar_get_key_enc_oid = NoLayerCode;
    t.kcar_get_public_key = NoLayerBool;
    t.kcar_get_refreshed_rdr_list = NoLayerBool;
    t.kcar_get_unique_name = NoLayerBool;
    t.kcar_get_wnd_list = NoLayerCode;
    t.kcar_get_wnd_reader_icon = NoLayerCode;
    t.kcar_hash_check_hashval = NoLayerCode;
    t.kcar_hash_data = NoLayerCode;
    t.kcar_hash_destroy = NoLayerCode;
    t.kcar_hash_init = NoLayerCode;
    t.kcar_init = NoLayerInit;
    t.kcar_is_able_dh = NoLayerBool;
    t.kcar_is_able_set_key = NoLayerCode;
    t.kcar_is_bad_rng = NoLayerCode;
    t.kcar_nk_sync = NoLayerBool;
    t.kcar_open_rdr_list = NoLayerCode;
    t.kcar_perform_dh = NoLayerCode;
    t.kcar_pin_info = NoLayerBool;
    t.kcar_auth_info = NoLayerBool;
    t.kcar_get_passwd_term = NoLayerBool;
    t.kcar_select_container = NoLayerCode;
    t.kcar_set_extension = NoLayerBool;
    t.kcar_set_pin = NoLayerBool;
    t.kcar_set_pin_enc = NoLayerBool;
    t.kcar_set_pin_nk = NoLayerBool;
    t.kcar_change_pin = NoLayerBool;
    t.kcar_change_pin_enc = NoLayerBool;
    t.kcar_change_pin_nk = NoLayerBool;
    t.kcar_change_auth = NoLayerBool;
    t.kcar_clear_passwd = NoLayerBool;
    t.kcar_set_disable_passwords = NoLayerBool;
    t.kcar_set_wnd_reader_info = NoLayerCode;
    t.kcar_should_close_autownd = NoLayerZero;

    t.kcar_cache_size_get = NoLayerCacheGet;
    t.kcar_cache_size_set = NoLayerBool;
    t.kcar_check_fp = NoLayerBool;
    t.kcar_close = NoLayerCode;
    t.kcar_delete = NoLayerCode;
    t.kcar_get_attributes = NoLayerBool;
    t.kcar_get_carrier_types = NoLayerBool;
    t.kcar_set_carrier_types = NoLayerBool;
    t.kcar_get_certificate = NoLayerBool;
    t.kcar_get_certstore = NoLayerBool;
    t.kcar_set_root_certstore = NoLayerBool;
    t.kcar_get_container_hash_params = NoLayerCode;
    t.kcar_get_container_cipher_params = NoLayerCode;
    t.kcar_get_container_version = NoLayerBool;
    t.kcar_set_container_version = NoLayerBool;
    t.kcar_get_fp = NoLayerBool;
    t.kcar_get_hardware_store_flags = NoLayerBool;
    t.kcar_set_hardware_store_flags = NoLayerBool;
    t.kcar_get_carrier_flags = NoLayerBool;
    t.kcar_get_key_alg_id = NoLayerBool;
    t.kcar_get_key_length = NoLayerBool;
    t.kcar_get_key_oids = NoLayerCode;
    t.kcar_get_key_param = NoLayerBool;
    t.kcar_get_keyset_enum = NoLayerBool;
    t.kcar_get_material_with_public = NoLayerBool;
    t.kcar_get_nk_header = NoLayerBool;
    t.kcar_set_nk_header = NoLayerBool;
    t.kcar_get_priv_keylen = NoLayerBool;
    t.kcar_get_smartcard_reader = NoLayerBool;
    t.kcar_get_smartcard_guid = NoLayerBool;
    t.kcar_is_old_csp = NoLayerOldCsp;
    t.kcar_load_container = NoLayerBool;
    t.kcar_read_carrier = NoLayerBool;
    t.kcar_open = NoLayerBool;
    t.kcar_password_cache_get = NoLayerBool;
    t.kcar_password_cache_set = NoLayerBool;
    t.kcar_same_media = NoLayerBool;
    t.kcar_set_as_default = NoLayerBool;
    t.kcar_set_certificate = NoLayerBool;
    t.kcar_set_container_param = NoLayerBool;
    t.kcar_set_material = NoLayerBool;
    return t;
}

std::atomic<const KvCCarrierLayer *> installedLayer{nullptr};

}  // namespace

extern "C" {

// Made on first use: the carrier layers copy it while the library's static objects are being made.
const KvCCarrierLayer *KvCNoCarrierLayer(void) {
    static const KvCCarrierLayer noCarrierLayer = MakeNoCarrierLayer();
    return &noCarrierLayer;
}

const KvCCarrierLayer *KvCCarrierFunctions(void) {
    const KvCCarrierLayer *layer = installedLayer.load(std::memory_order_acquire);
    return layer != nullptr ? layer : KvCNoCarrierLayer();
}

void KvCInstallCarrierLayer(const KvCCarrierLayer *layer) { installedLayer.store(layer, std::memory_order_release); }

}  // extern "C"
