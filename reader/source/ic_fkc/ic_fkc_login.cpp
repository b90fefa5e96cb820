// Applet selection, password information, the login and logout of the TLS modules and the reset of Token++'s
// default PIN with the wait for the card that follows it.
#include <string.h>
#include <time.h>

#include <algorithm>

#include <bytes/byte_cursor.h>

#include "ic_fkc.h"

namespace zt::ic_fkc {
namespace {

constexpr char kTppApplet[] = "IC_Kv_FKC_LITE";
constexpr char kTlsAppletStem[] = "IC_Kv_FKC_";
constexpr uint32_t kTppPasswordType = 3, kPlainPasswordType = 2;
constexpr uint32_t kSelectedFunctional = 1, kSelectedLite = 2;
constexpr uint32_t kLitePasswordInfo = 15;
constexpr size_t kTlsPinLength = 6;
constexpr uint32_t kCardWaits = 7, kCardWaitMs = 500;
constexpr uint32_t kAlgIds[] = {2, 1, 3, 4, 9, 10, 11};

// The local hour minus the UTC hour of the same moment, 0 when either cannot be had.
int32_t HourOffset(time_t now) {
    tm local{}, utc{};
    if (localtime_r(&now, &local) == nullptr || gmtime_r(&now, &utc) == nullptr) return 0;
    return local.tm_hour - utc.tm_hour;
}

}  // namespace

DWORD tpp_select_applet(void *context, void *block) {
    if (const DWORD status = CheckCard(context, block, Types(CT_TPP)); status != 0) return status;
    TIcFkcContext_ &c = *Of(context);
    Apdu apdu(0x00, 0xA4, 0x04, 0x00);
    apdu.Add(kTppApplet, sizeof kTppApplet - 1);
    Answer answer;
    if (const DWORD status = Send(c, apdu, &answer); status != 0) return status;
    const BYTE *a = answer.bytes();
    if (answer.length < 4 || a[0] != kTppPasswordType || a[3] != 0x10) return SCARD_E_UNKNOWN_CARD;
    c.password_type = a[0];
    c.param_set = a[1];
    c.ind = a[2];
    // The salt is taken as far as the card sent it.
    const uint64_t salt = answer.length > 4 ? std::min<uint64_t>(answer.length - 4, kSaltLength) : 0;
    memset(c.salt.data(), 0, kSaltLength);
    if (salt > 0) memcpy(c.salt.data(), a + 4, salt);
    if (set_auth_length(c, c.param_set) != 0) return SCARD_E_UNKNOWN_CARD;
    c.applet_selected = kSelectedFunctional;
    c.applet_index = static_cast<const TSupSysFlagWord_ *>(block)->value;
    return 0;
}

DWORD tpp_lite_select_applet(void *context, void *block) {
    if (const DWORD status = CheckCard(context, block, Types(CT_TPP_LITE)); status != 0) return status;
    TIcFkcContext_ &c = *Of(context);
    c.password_type = kPlainPasswordType;
    c.min_password = c.max_password = kLitePinLength;
    c.applet_selected = kSelectedLite;
    c.applet_index = static_cast<const TSupSysFlagWord_ *>(block)->value;
    return 0;
}

DWORD tpp_tls_is_button_present(TIcFkcContext_ &c) {
    Answer answer;
    const DWORD status = Send(c, Apdu(0x00, 0xCA, 0x01, 0x0A), &answer);
    if (status == ERROR_NOT_SUPPORTED) {
        c.button_present = 0;
        return 0;
    }
    if (status != 0) return status;
    if (answer.length != 1) return ERROR_INVALID_PARAMETER;
    c.button_present = answer.bytes()[0] == 0x01;
    return 0;
}

DWORD tpp_tls_select_applet(void *context, void *block) {
    if (const DWORD status = CheckCard(context, block, kTls); status != 0) return status;
    TIcFkcContext_ &c = *Of(context);
    const uint32_t index = static_cast<const TSupSysFlagWord_ *>(block)->value;
    const bool first = c.applet_count == 0;
    if (first) {
        Answer count;
        if (const DWORD status = Send(c, Apdu(0x00, 0xCA, 0x01, 0x09), &count); status != 0) return status;
        if (count.length < 1) return SCARD_E_UNKNOWN_CARD;
        c.applet_count = count.bytes()[0];
    }
    if (index >= c.applet_count) return ERROR_FILE_NOT_FOUND;
    Apdu apdu(0x00, 0xA4, 0x04, 0x00);
    apdu.Add(kTlsAppletStem, sizeof kTlsAppletStem - 1);
    apdu.Add(static_cast<BYTE>(index + 1));
    Answer answer;
    if (const DWORD status = Send(c, apdu, &answer); status != 0) return status;
    const BYTE *a = answer.bytes();
    if (answer.length < 3 || a[0] != 0x02) return SCARD_E_UNKNOWN_CARD;
    c.min_password = a[1];
    c.max_password = a[2];
    c.password_type = kPlainPasswordType;
    c.applet_selected = kSelectedFunctional;
    c.applet_index = index;
    return first ? tpp_tls_is_button_present(c) : 0;
}

DWORD ic_get_password_type(void *context, void *block) {
    if (const DWORD status = CheckCard(context, block, kAnyCard); status != 0) return status;
    auto &type = *static_cast<TSupSysPasswordTypeBlock_ *>(block);
    if (!IsUserRole(type.kind_in_type_out)) return ERROR_INVALID_PARAMETER;
    type.kind_in_type_out = Of(context)->password_type | kRoleUser;
    return 0;
}

DWORD tpp_lite_get_auth_info(void *context, void *block) {
    if (const DWORD status = CheckCard(context, block, Types(CT_TPP_LITE)); status != 0) return status;
    auto &auth = *static_cast<TRdrAuthBlock_ *>(block);
    if (!IsUserRole(auth.kind)) return ERROR_INVALID_PARAMETER;
    auth.selector = kLitePasswordInfo;
    auth.data = reinterpret_cast<void *>(static_cast<uintptr_t>(kLitePinLength));
    auth.value = kLitePinLength;
    return 0;
}

DWORD simple_get_auth_info(void *context, void *block) {
    if (const DWORD status = CheckCard(context, block, kTls); status != 0) return status;
    auto &auth = *static_cast<TRdrAuthBlock_ *>(block);
    if (!IsUserRole(auth.kind)) return ERROR_INVALID_PARAMETER;
    TIcFkcContext_ &c = *Of(context);
    Answer answer;
    if (const DWORD status = Send(c, Apdu(0x00, 0xCA, 0x01, 0x08), &answer); status != 0) return status;
    if (answer.length < 4) return NTE_FAIL;
    ByteReader(answer.bytes(), answer.length).Le32(&auth.selector);
    auth.data = reinterpret_cast<void *>(static_cast<uintptr_t>(c.max_password));
    auth.value = c.min_password;
    return 0;
}

DWORD ic_get_algid_info(void *context, void *block) {
    if (const DWORD status = CheckCard(context, block, kFunctional); status != 0) return status;
    auto &list = *static_cast<TRdrAlgIdBlock_ *>(block);
    constexpr uint64_t kCount = sizeof kAlgIds / sizeof kAlgIds[0];
    const uint64_t capacity = list.count;
    list.count = kCount;
    if (list.algids == nullptr) return 0;
    if (capacity < kCount) return ERROR_MORE_DATA;
    memcpy(list.algids, kAlgIds, sizeof kAlgIds);
    return 0;
}

DWORD tpp_tls_login(void *context, void *block) {
    if (const DWORD status = CheckCard(context, block, kTls); status != 0) return status;
    auto &login = *static_cast<TRdrLoginBlock_ *>(block);
    TIcFkcContext_ &c = *Of(context);
    if (login.password == nullptr || login.length != kTlsPinLength ||
        strnlen(login.password, kTlsPinLength) != kTlsPinLength)
        return SCARD_E_INVALID_CHV;
    Apdu verify(0x00, 0x20, 0x00, 0x00);
    verify.Add(login.password, kTlsPinLength);
    Answer answer;
    const DWORD status = Send(c, verify, &answer);
    if (status == SCARD_W_WRONG_CHV) login.word = c.tries_left;
    if (status != 0) return status;
    if (answer.length != kTokenLength) return NTE_FAIL;
    memcpy(c.session_token.data(), answer.bytes(), kTokenLength);
    // The card keeps its own clock from the login: seconds since 1970 and the local offset in hours.
    const int64_t now = ic_fkc_clock();
    BYTE clock[8];
    ByteWriter out(clock, sizeof clock);
    out.Le32(static_cast<uint32_t>(now));
    out.Le32(static_cast<uint32_t>(HourOffset(static_cast<time_t>(now))));
    Apdu setClock(0x00, 0x24, 0x01, 0x10);
    setClock.AddToken(c);
    setClock.Add(clock, sizeof clock);
    return Send(c, setClock);
}

DWORD ic_logout(void *context, void *) {
    if (const DWORD status = CheckCard(context, context, kFunctional); status != 0) return status;
    TIcFkcContext_ &c = *Of(context);
    SecureWipe(c.session_token.data(), kTokenLength);
    return Send(c, Apdu(0x00, 0x70, 0x80, 0x00));
}

DWORD WaitForCard(TIcFkcContext_ &c) {
    for (uint32_t i = 0; i < kCardWaits; ++i) {
        ic_fkc_sleep(kCardWaitMs);
        const DWORD status = c.card_status != nullptr ? c.card_status(c.reader) : 0;
        if (status != 0) return status == SCARD_W_CANCELLED_BY_USER ? status : 0;
    }
    return SCARD_W_CANCELLED_BY_USER;
}

DWORD tpp_restore_default_root(void *context, void *) {
    if (const DWORD status = CheckCard(context, context, Types(CT_TPP)); status != 0) return status;
    TIcFkcContext_ &c = *Of(context);
    const DWORD status = Send(c, Apdu(0x00, 0x24, 0x01, 0x15));
    if (status != 0) return status == SCARD_W_CANCELLED_BY_USER ? status : 0;
    return WaitForCard(c);
}

}  // namespace zt::ic_fkc
