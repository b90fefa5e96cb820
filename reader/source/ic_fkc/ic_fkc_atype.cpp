// The four modules as the support runtime sees them: card recognition by ATR and the attach, the module life cycle,
// the identity texts and flags, the message catalogue and the function tables with their getters.
#include <string.h>

#include <iterator>
#include <new>

#include "ic_fkc.h"
#include "ic_fkc/ic_fkc_cards.h"
#include "support/modules.h"

namespace zt::ic_fkc {

SUPPORT_DEFINE_RESOURCE(kInfoCryptResource, INFOCRYPT_once_init, "librdrinfocrypt.cat", "InfoCrypt");

namespace {

constexpr size_t kAtrLength = 24;
struct AtrRow {
    CardType type;
    BYTE atr[kAtrLength];
};
// In the order they are compared.
constexpr AtrRow kAtrs[] = {
    {CT_TPP, {0x3B, 0xDF, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x67, 0x00, 0x5C, 0x49, 0x43,
              0x4D, 0xD4, 0x91, 0x47, 0xD2, 0x77, 0x00, 0x00, 0x38, 0x33, 0x00, 0x59}},
    {CT_TPP_TLS, {0x3B, 0xDF, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x67, 0x00, 0x5C, 0x49, 0x43,
                  0x4D, 0xD4, 0x91, 0x47, 0xD2, 0x79, 0x00, 0x00, 0x38, 0x33, 0x00, 0x57}},
    {CT_TPP_LITE, {0x3B, 0xDF, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x67, 0x00, 0x56, 0x49, 0x6E,
                   0x66, 0x6F, 0x43, 0x72, 0x73, 0x30, 0x20, 0x00, 0x00, 0x90, 0x00, 0x54}},
    {CT_VPNKEY_TLS, {0x3B, 0xDF, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x67, 0x00, 0x5C, 0x49, 0x43,
                     0x4D, 0xD4, 0x91, 0x47, 0xD2, 0x76, 0x00, 0x00, 0x38, 0x33, 0x00, 0x58}},
};
constexpr uint32_t kOneApplet = 1, kTlsApplets = 5;
constexpr uint64_t kFlagBits = 6;
constexpr char kProducer[] = "InfoCrypt";

DWORD Nickname(const char *text, size_t size, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    memcpy(block, text, size);
    return 0;
}

DWORD InfoName(const char *text, void *block) {
    auto *name = static_cast<TSupSysStringBlock_ *>(block);
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    const uint64_t length = strlen(text);
    if (name->buffer == nullptr || name->length <= length) {
        const bool shortBuffer = name->buffer != nullptr;
        name->length = length + 1;
        return shortBuffer ? ERROR_MORE_DATA : 0;
    }
    memcpy(name->buffer, text, length + 1);
    return 0;
}

}  // namespace

uint32_t CardTypeOfAtr(const BYTE *atr, uint64_t length) {
    if (atr == nullptr || length != kAtrLength) return CT_UNKNOWN;
    for (const AtrRow &row : kAtrs)
        if (memcmp(row.atr, atr, kAtrLength) == 0) return row.type;
    return CT_UNKNOWN;
}

DWORD ic_register(void *context, void *block) {
    auto *registration = static_cast<TSupSysRegisterBlock_ *>(block);
    if (context != nullptr || registration == nullptr) return ERROR_INVALID_PARAMETER;
    auto *made = new (std::nothrow) TIcFkcContext_{};
    if (made == nullptr) return NTE_NO_MEMORY;
    registration->handler_context = made;
    return 0;
}

DWORD ic_context_free(void *context, void *) {
    delete Of(context);
    return 0;
}

DWORD ic_unregister(void *context, void *block) { return ic_context_free(context, block); }

DWORD ic_context_dup(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    // A duplicate starts empty: the applet, the login and the open file belong to the link it came from.
    auto *made = new (std::nothrow) TIcFkcContext_{};
    if (made == nullptr) return NTE_NO_MEMORY;
    *static_cast<void **>(block) = made;
    return 0;
}

DWORD tpp_is_info_nickname(void *, void *block) { return Nickname("TokenPlusPlus", sizeof "TokenPlusPlus", block); }
DWORD tpp_lite_is_info_nickname(void *, void *block) {
    return Nickname("TokenPlusPlusLite", sizeof "TokenPlusPlusLite", block);
}
DWORD tpp_tls_is_info_nickname(void *, void *block) {
    return Nickname("TokenPlusPlusTls", sizeof "TokenPlusPlusTls", block);
}
DWORD vpnkey_tls_is_info_nickname(void *, void *block) { return Nickname("VPNKEYTLS", sizeof "VPNKEYTLS", block); }
DWORD tpp_is_info_name(void *, void *block) { return InfoName("InfoCrypt Token++", block); }
DWORD tpp_lite_is_info_name(void *, void *block) { return InfoName("InfoCrypt Token++ lite", block); }
DWORD tpp_tls_is_info_name(void *, void *block) { return InfoName("InfoCrypt Token++ tls", block); }
DWORD vpnkey_tls_is_info_name(void *, void *block) { return InfoName("InfoCrypt VPN-Key-TLS", block); }
DWORD ic_company(void *, void *block) { return InfoName(kProducer, block); }

DWORD ic_info_flags(void *, void *block) {
    auto *flags = static_cast<TSupSysFlagBlock_ *>(block);
    if (flags == nullptr) return ERROR_INVALID_PARAMETER;
    if (flags->group != SUPSYS_FLAG_GROUP_MODULE) return ERROR_NOT_SUPPORTED;
    const uint64_t wanted = flags->count < kFlagBits ? flags->count : kFlagBits;
    if (wanted > 0 && flags->bits != nullptr) memset(flags->bits, 0, (wanted + 7) / 8);
    flags->count = kFlagBits;
    return 0;
}

DWORD ic_connect_carrier(void *context, void *block) {
    auto *transport = static_cast<TReaderTransport_ *>(block);
    if (context == nullptr || transport == nullptr) return ERROR_INVALID_PARAMETER;
    TIcFkcContext_ &c = *Of(context);
    c.transmit = transport->SendSimpleAPDU;
    c.card_status = transport->GetCardStatus;
    c.reader = transport->reader;
    c.card_type = CardTypeOfAtr(transport->atr, transport->atr_len);
    transport->reset_on_release = 1;
    switch (c.card_type) {
    case CT_TPP:
    case CT_TPP_LITE:
        transport->carrier_count = kOneApplet;
        return 0;
    case CT_TPP_TLS:
    case CT_VPNKEY_TLS:
        transport->carrier_count = kTlsApplets;
        return 0;
    default:
        return ERROR_FILE_NOT_FOUND;
    }
}

namespace {

constexpr TSupSysFunction_ tpp_funs[] = {
    {SUPSYS_FUN_INFO_NICKNAME, tpp_is_info_nickname},
    {SUPSYS_FUN_INFO_NAME, tpp_is_info_name},
    {SUPSYS_FUN_CONTEXT_DUP, ic_context_dup},
    {SUPSYS_FUN_CONTEXT_FREE, ic_context_free},
    {SUPSYS_FUN_INFO_COMPANY, ic_company},
    {SUPSYS_FUN_INFO_FLAGS, ic_info_flags},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_REGISTER, ic_register},
    {SUPSYS_FUN_UNREGISTER, ic_unregister},
    {SUPSYS_FUN_GET_PARAM, tpp_get_param},
    {SUPSYS_FUN_GET_AUTH_INFO, sespake_get_auth_info},
    {SUPSYS_FUN_SELECT_APPLET, tpp_select_applet},
    {SUPSYS_FUN_PASSWORD_TYPE, ic_get_password_type},
    {SUPSYS_FUN_GET_ALGID_INFO, ic_get_algid_info},
    {SUPSYS_FUN_SET_AUTH_INFO, tpp_set_auth_info},
    {SUPSYS_FUN_SET_SM_STATE, tpp_set_sm_state},
    {SUPSYS_FUN_CONNECT_CARRIER_MODULE, ic_connect_carrier},
    {SUPSYS_FUN_UNIQUE_GET, ic_get_unique},
    {SUPSYS_FUN_FOLDER_ENUM_OPEN, long_name_info_folder_enum_open},
    {SUPSYS_FUN_FOLDER_ENUM_NEXT, ic_info_folder_enum_next},
    {SUPSYS_FUN_FOLDER_ENUM_CLOSE, ic_info_folder_enum_close},
    {SUPSYS_FUN_FOLDER_OPEN, tpp_folder_open},
    {SUPSYS_FUN_GET_DEFAULT_FOLDER, ic_get_default},
    {SUPSYS_FUN_SET_DEFAULT_FOLDER, tpp_set_default},
    {SUPSYS_FUN_LOGOUT, ic_logout},
    {SUPSYS_FUN_AUTH_CHALLENGE, tpp_sespake_auth_challenge},
    {SUPSYS_FUN_RESET_DEFAULT_PIN, tpp_restore_default_root},
    {SUPSYS_FUN_FOLDER_CLEAR, tpp_folder_clear},
    {SUPSYS_FUN_FILE_OPEN, tpp_open},
    {SUPSYS_FUN_FILE_CLOSE, ic_close},
    {SUPSYS_FUN_FILE_UNLINK, tpp_unlink},
    {SUPSYS_FUN_FILE_READ, ic_read},
    {SUPSYS_FUN_FILE_WRITE, tpp_write},
    {SUPSYS_FUN_FILE_CHSIZE, tpp_chsize},
    {SUPSYS_FUN_FILE_SIZE, ic_length},
    {SUPSYS_FUN_NEW_KEY, tpp_new_key},
    {SUPSYS_FUN_KEY_SET, tpp_key_set},
    {SUPSYS_FUN_SIGNATURE, tpp_signature},
    {SUPSYS_FUN_DH, tpp_dh_2012},
};
static_assert(std::size(tpp_funs) == 39 && supsys_table_sorted(tpp_funs));

constexpr TSupSysFunction_ tpp_lite_funs[] = {
    {SUPSYS_FUN_INFO_NICKNAME, tpp_lite_is_info_nickname},
    {SUPSYS_FUN_INFO_NAME, tpp_lite_is_info_name},
    {SUPSYS_FUN_CONTEXT_DUP, ic_context_dup},
    {SUPSYS_FUN_CONTEXT_FREE, ic_context_free},
    {SUPSYS_FUN_INFO_COMPANY, ic_company},
    {SUPSYS_FUN_INFO_FLAGS, ic_info_flags},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_REGISTER, ic_register},
    {SUPSYS_FUN_UNREGISTER, ic_unregister},
    {SUPSYS_FUN_GET_PARAM, tpp_lite_get_param},
    {SUPSYS_FUN_GET_AUTH_INFO, tpp_lite_get_auth_info},
    {SUPSYS_FUN_SELECT_APPLET, tpp_lite_select_applet},
    {SUPSYS_FUN_PASSWORD_TYPE, ic_get_password_type},
    {SUPSYS_FUN_CONNECT_CARRIER_MODULE, ic_connect_carrier},
    {SUPSYS_FUN_UNIQUE_GET, tpp_lite_get_unique},
    {SUPSYS_FUN_FOLDER_OPEN, tpp_lite_folder_open},
    {SUPSYS_FUN_LOGOUT, tpp_lite_logout},
    {SUPSYS_FUN_RESET_DEFAULT_PIN, tpp_lite_restore_default_root},
    {SUPSYS_FUN_LOGIN, tpp_lite_login},
    {SUPSYS_FUN_FOLDER_CLEAR, tpp_lite_folder_clear},
    {SUPSYS_FUN_FILE_OPEN, tpp_lite_open},
    {SUPSYS_FUN_FILE_CLOSE, ic_close},
    {SUPSYS_FUN_FILE_UNLINK, tpp_lite_unlink},
    {SUPSYS_FUN_CHANGE_PIN, tpp_lite_change_login},
    {SUPSYS_FUN_FILE_READ, tpp_lite_read},
    {SUPSYS_FUN_FILE_WRITE, tpp_lite_write},
    {SUPSYS_FUN_FILE_CHSIZE, tpp_lite_chsize},
    {SUPSYS_FUN_FILE_SIZE, ic_length},
    {SUPSYS_FUN_GET_FREE_SPACE, ic_get_free_space},
};
static_assert(std::size(tpp_lite_funs) == 29 && supsys_table_sorted(tpp_lite_funs));

// The two TLS modules share every handler; VPN-Key-TLS also keeps the provider context its button window needs.
#define IC_TLS_FUNS_HEAD                                                                             \
    {SUPSYS_FUN_CONTEXT_DUP, ic_context_dup}, {SUPSYS_FUN_CONTEXT_FREE, ic_context_free},            \
        {SUPSYS_FUN_INFO_COMPANY, ic_company}, {SUPSYS_FUN_INFO_FLAGS, ic_info_flags},               \
        {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport}, {SUPSYS_FUN_REGISTER, ic_register}, { \
        SUPSYS_FUN_UNREGISTER, ic_unregister                                                         \
    }
#define IC_TLS_FUNS_MIDDLE                                                                       \
    {SUPSYS_FUN_GET_PARAM, tpp_tls_get_param}, {SUPSYS_FUN_GET_AUTH_INFO, simple_get_auth_info}, \
        {SUPSYS_FUN_SELECT_APPLET, tpp_tls_select_applet}, {                                     \
        SUPSYS_FUN_PASSWORD_TYPE, ic_get_password_type                                           \
    }
#define IC_TLS_FUNS_TAIL                                                                                              \
    {SUPSYS_FUN_GET_ALGID_INFO, ic_get_algid_info}, {SUPSYS_FUN_CONNECT_CARRIER_MODULE, ic_connect_carrier},          \
        {SUPSYS_FUN_UNIQUE_GET, ic_get_unique}, {SUPSYS_FUN_FOLDER_ENUM_OPEN, long_name_info_folder_enum_open},       \
        {SUPSYS_FUN_FOLDER_ENUM_NEXT, ic_info_folder_enum_next},                                                      \
        {SUPSYS_FUN_FOLDER_ENUM_CLOSE, ic_info_folder_enum_close}, {SUPSYS_FUN_FOLDER_OPEN, tpp_tls_folder_open},     \
        {SUPSYS_FUN_GET_DEFAULT_FOLDER, ic_get_default}, {SUPSYS_FUN_SET_DEFAULT_FOLDER, tpp_tls_set_default},        \
        {SUPSYS_FUN_LOGOUT, ic_logout}, {SUPSYS_FUN_LOGIN, tpp_tls_login},                                            \
        {SUPSYS_FUN_FOLDER_CLEAR, tpp_tls_folder_clear}, {SUPSYS_FUN_FILE_OPEN, tpp_tls_open},                        \
        {SUPSYS_FUN_FILE_CLOSE, ic_close}, {SUPSYS_FUN_FILE_UNLINK, tpp_tls_unlink}, {SUPSYS_FUN_FILE_READ, ic_read}, \
        {SUPSYS_FUN_FILE_WRITE, tpp_tls_write}, {SUPSYS_FUN_FILE_CHSIZE, tpp_tls_chsize},                             \
        {SUPSYS_FUN_FILE_SIZE, ic_length}, {SUPSYS_FUN_NEW_KEY, tpp_tls_new_key},                                     \
        {SUPSYS_FUN_SIGNATURE, tpp_tls_signature}, {                                                                  \
        SUPSYS_FUN_DH, tpp_tls_dh_2012                                                                                \
    }

constexpr TSupSysFunction_ tpp_tls_funs[] = {
    {SUPSYS_FUN_INFO_NICKNAME, tpp_tls_is_info_nickname},
    {SUPSYS_FUN_INFO_NAME, tpp_tls_is_info_name},
    IC_TLS_FUNS_HEAD,
    IC_TLS_FUNS_MIDDLE,
    IC_TLS_FUNS_TAIL,
};
static_assert(std::size(tpp_tls_funs) == 35 && supsys_table_sorted(tpp_tls_funs));

constexpr TSupSysFunction_ vpnkey_tls_funs[] = {
    {SUPSYS_FUN_INFO_NICKNAME, vpnkey_tls_is_info_nickname},
    {SUPSYS_FUN_INFO_NAME, vpnkey_tls_is_info_name},
    IC_TLS_FUNS_HEAD,
    {SUPSYS_FUN_LOCK, tpp_tls_lock},
    IC_TLS_FUNS_MIDDLE,
    {SUPSYS_FUN_PROVIDER_INFO, tpp_tls_provider_info},
    IC_TLS_FUNS_TAIL,
};
static_assert(std::size(vpnkey_tls_funs) == 37 && supsys_table_sorted(vpnkey_tls_funs));

#undef IC_TLS_FUNS_HEAD
#undef IC_TLS_FUNS_MIDDLE
#undef IC_TLS_FUNS_TAIL

}  // namespace

constexpr TSupSysFunctionTable_ tpp_table{std::size(tpp_funs), tpp_funs};
constexpr TSupSysFunctionTable_ tpp_lite_table{std::size(tpp_lite_funs), tpp_lite_funs};
constexpr TSupSysFunctionTable_ tpp_tls_table{std::size(tpp_tls_funs), tpp_tls_funs};
constexpr TSupSysFunctionTable_ vpnkey_tls_table{std::size(vpnkey_tls_funs), vpnkey_tls_funs};

namespace {
const bool gettersKnown = [] {
    support_register_builtin_symbol("tokenplusplus_media_get_table",
                                    reinterpret_cast<void *>(&tokenplusplus_media_get_table));
    support_register_builtin_symbol("tokenpluspluslite_media_get_table",
                                    reinterpret_cast<void *>(&tokenpluspluslite_media_get_table));
    support_register_builtin_symbol("tokenplusplustls_media_get_table",
                                    reinterpret_cast<void *>(&tokenplusplustls_media_get_table));
    support_register_builtin_symbol("vpnkeytls_media_get_table", reinterpret_cast<void *>(&vpnkeytls_media_get_table));
    return true;
}();
}  // namespace

}  // namespace zt::ic_fkc

extern "C" {
const TSupSysFunctionTable_ *tokenplusplus_media_get_table(void) { return &zt::ic_fkc::tpp_table; }
const TSupSysFunctionTable_ *tokenpluspluslite_media_get_table(void) { return &zt::ic_fkc::tpp_lite_table; }
const TSupSysFunctionTable_ *tokenplusplustls_media_get_table(void) { return &zt::ic_fkc::tpp_tls_table; }
const TSupSysFunctionTable_ *vpnkeytls_media_get_table(void) { return &zt::ic_fkc::vpnkey_tls_table; }
}
