// The carrier layer's entries in the provider's table: installed when the engine library loads, before any
// provider exists. Entries of parts not built yet keep the table's answer "no carrier layer".
#include "carrier/carrier.h"
#include "carrier/component.h"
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
