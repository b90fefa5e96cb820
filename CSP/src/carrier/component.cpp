// The carrier layer's entries in the provider's table: installed when the engine library loads, before any
// provider exists. Entries of parts not built yet keep the table's answer "no carrier layer".
#include "carrier/auth_params.h"
#include "carrier/catalogue.h"
#include "container/cert_stores.h"
#include "carrier/component.h"
#include "carrier/context.h"
#include "carrier/enumeration.h"
#include "carrier/extensions.h"
#include "carrier/fkc_keys.h"
#include "carrier/hashing.h"
#include "carrier/messages.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/password_window.h"
#include "carrier/pin_changes.h"
#include "carrier/selection_window.h"
#include "carrier/split_parts.h"
#include "container/certificates.h"
#include "container/configuration.h"
#include "container/container_params.h"
#include "container/header.h"
#include "container/key_sets.h"
#include "container/load_container.h"
#include "container/open_close.h"
#include "provider/kcar.h"

namespace {

KvCCarrierLayer MakeLayer() {
    KvCCarrierLayer layer = *KvCNoCarrierLayer();
    layer.kcar_init = kcar_init;
    layer.kcar_done = kcar_done;
    layer.kcar_open_rdr_list = kcar_open_rdr_list;
    layer.kcar_close_rdr_list = kcar_close_rdr_list;
    layer.kcar_get_refreshed_rdr_list = kcar_get_refreshed_rdr_list;
    layer.kcar_get_export_utf8_string = kcar_get_export_utf8_string;
    layer.kcar_cache_size_get = kcar_cache_size_get;
    layer.kcar_cache_size_set = kcar_cache_size_set;
    layer.kcar_get_carrier_types = kcar_get_carrier_types;
    layer.kcar_set_carrier_types = kcar_set_carrier_types;
    layer.kcar_password_cache_get = kcar_password_cache_get;
    layer.kcar_password_cache_set = kcar_password_cache_set;
    layer.kcar_get_unique_name = kcar_get_unique_name;
    layer.kcar_get_container_name = kcar_get_container_name;
    layer.kcar_get_fqcn = kcar_get_fqcn;
    layer.kcar_auth_info = kcar_auth_info;
    layer.kcar_get_passwd_term = kcar_get_passwd_term;
    layer.kcar_pin_info = kcar_pin_info;
    layer.kcar_open = kcar_open;
    layer.kcar_close = kcar_close;
    layer.kcar_delete = kcar_delete;
    layer.kcar_read_carrier = kcar_read_carrier;
    layer.kcar_load_container = kcar_load_container;
    layer.kcar_get_fp = kcar_get_fp;
    layer.kcar_set_wnd_reader_info = kcar_set_wnd_reader_info;
    layer.kcar_get_wnd_list = kcar_get_wnd_list;
    layer.kcar_get_wnd_reader_icon = kcar_get_wnd_reader_icon;
    layer.kcar_set_material = kcar_set_material;
    layer.kcar_get_material_with_public = kcar_get_material_with_public;
    layer.kcar_get_key_length = kcar_get_key_length;
    layer.kcar_is_old_csp = kcar_is_old_csp;
    layer.kcar_enum_extensions_open = kcar_enum_extensions_open;
    layer.kcar_enum_extensions_maxlens = kcar_enum_extensions_maxlens;
    layer.kcar_enum_extensions_next = kcar_enum_extensions_next;
    layer.kcar_enum_extensions_close = kcar_enum_extensions_close;
    layer.kcar_set_extension = kcar_set_extension;
    layer.kcar_get_enum_readers_maxlen = kcar_get_enum_readers_maxlen;
    layer.kcar_enum_readers_open = kcar_enum_readers_open;
    layer.kcar_enum_readers_next = kcar_enum_readers_next;
    layer.kcar_enum_readers_close = kcar_enum_readers_close;
    layer.kcar_enum_containers_get_maxlen = kcar_enum_containers_get_maxlen;
    layer.kcar_enum_containers_open = kcar_enum_containers_open;
    layer.kcar_enum_containers_next = kcar_enum_containers_next;
    layer.kcar_enum_containers_close = kcar_enum_containers_close;
    layer.kcar_enum_containers_get_flags = kcar_enum_containers_get_flags;
    layer.kcar_enum_containers_set_flag = kcar_enum_containers_set_flag;
    layer.kcar_select_container = kcar_select_container;
    layer.kcar_get_key_param = kcar_get_key_param;
    layer.kcar_get_container_cipher_params = kcar_get_container_cipher_params;
    layer.kcar_get_container_hash_params = kcar_get_container_hash_params;
    layer.kcar_get_priv_keylen = kcar_get_priv_keylen;
    layer.kcar_get_attributes = kcar_get_attributes;
    layer.kcar_get_key_oids = kcar_get_key_oids;
    layer.kcar_get_key_alg_id = kcar_get_key_alg_id;
    layer.kcar_get_keyset_enum = kcar_get_keyset_enum;
    layer.kcar_get_container_version = kcar_get_container_version;
    layer.kcar_set_container_version = kcar_set_container_version;
    layer.kcar_same_media = kcar_same_media;
    layer.kcar_get_smartcard_reader = kcar_get_smartcard_reader;
    layer.kcar_get_smartcard_guid = kcar_get_smartcard_guid;
    layer.kcar_get_certstore = kcar_get_certstore;
    layer.kcar_set_root_certstore = kcar_set_root_certstore;
    layer.kcar_get_nk_header = kcar_get_nk_header;
    layer.kcar_set_nk_header = kcar_set_nk_header;
    layer.kcar_set_as_default = kcar_set_as_default;
    layer.kcar_set_container_param = kcar_set_container_param;
    layer.kcar_set_hardware_store_flags = kcar_set_hardware_store_flags;
    layer.kcar_get_hardware_store_flags = kcar_get_hardware_store_flags;
    layer.kcar_get_carrier_flags = kcar_get_carrier_flags;
    layer.kcar_get_certificate = kcar_get_certificate;
    layer.kcar_set_certificate = kcar_set_certificate;
    layer.kcar_check_fp = kcar_check_fp;
    layer.kcar_should_close_autownd = kcar_should_close_autownd;
    layer.kcar_set_pin = kcar_set_pin;
    layer.kcar_change_pin = kcar_change_pin;
    layer.kcar_change_auth = kcar_change_auth;
    layer.kcar_set_pin_enc = kcar_set_pin_enc;
    layer.kcar_change_pin_enc = kcar_change_pin_enc;
    layer.kcar_clear_passwd = kcar_clear_passwd;
    layer.kcar_set_disable_passwords = kcar_set_disable_passwords;
    layer.kcar_set_pin_nk = kcar_set_pin_nk;
    layer.kcar_change_pin_nk = kcar_change_pin_nk;
    layer.kcar_nk_sync = kcar_nk_sync;
    layer.kcar_fkc_create_user_key = kcar_fkc_create_user_key;
    layer.kcar_create_full_fkc_signature = kcar_create_full_fkc_signature;
    layer.kcar_perform_dh = kcar_perform_dh;
    layer.kcar_get_public_key = kcar_get_public_key;
    layer.kcar_get_key_enc_oid = kcar_get_key_enc_oid;
    layer.kcar_is_able_dh = kcar_is_able_dh;
    layer.kcar_is_able_set_key = kcar_is_able_set_key;
    layer.kcar_is_bad_rng = kcar_is_bad_rng;
    layer.kcar_hash_init = kcar_hash_init;
    layer.kcar_hash_data = kcar_hash_data;
    layer.kcar_hash_check_hashval = kcar_hash_check_hashval;
    layer.kcar_hash_destroy = kcar_hash_handle_destroy;
    return layer;
}

const KvCCarrierLayer &Layer() {
    static const KvCCarrierLayer layer = MakeLayer();
    return layer;
}

// Runs when the library (or a program linking the component) is loaded.
const bool installed = [] {
    KvCInstallCarrierLayer(&Layer());
    return true;
}();

}  // namespace

namespace zt::carrier {

const KvCCarrierLayer *CarrierLayer() {
    (void)installed;
    return &Layer();
}

}  // namespace zt::carrier
