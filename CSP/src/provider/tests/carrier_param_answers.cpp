// The carrier-layer calls of the provider parameters, recorded and answered for the tests.
#include "carrier_param_answers.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include <winapi/errors.h>

#include "carrier_standin.h"
#include "provider/provparams_carrier.h"

namespace zt::provider::testing {

struct ParamAnswersAccess {
    static CarrierParamAnswers &S() { return CarrierParamAnswers::Instance(); }
    static CarrierParamAnswers::Answer Take(const std::string &call) {
        std::lock_guard<std::mutex> lock(S().mutex_);
        S().calls_.push_back(call);
        return S().answer_;
    }
    template <class... Args>
    static std::string Text(const char *name, Args... args) {
        std::ostringstream out;
        out << name << std::hex;
        ((out << ' ' << args), ...);
        return out.str();
    }
    static BOOL Result(_KV_CALL_CTX_ *ctx, const CarrierParamAnswers::Answer &a) {
        if (a.result == FALSE) rSetLastError(ctx, a.code);
        return a.result;
    }
    // The answer's bytes into a caller's buffer of *length bytes (none: only the length).
    static BOOL Fill(_KV_CALL_CTX_ *ctx, const CarrierParamAnswers::Answer &a, DWORD *length, BYTE *buffer) {
        if (a.result == FALSE) return Result(ctx, a);
        const auto size = static_cast<DWORD>(a.bytes.size());
        if (buffer != nullptr && *length < size) {
            *length = size;
            rSetLastError(ctx, ERROR_MORE_DATA);
            return FALSE;
        }
        if (buffer != nullptr) std::copy(a.bytes.begin(), a.bytes.end(), buffer);
        *length = size;
        return TRUE;
    }
    static DWORD Code(const CarrierParamAnswers::Answer &a) { return a.result != FALSE ? 0 : a.code; }
    static DWORD Len(const DWORD *length) { return length != nullptr ? *length : 0xFFFFFFFFu; }

    // Readings of the carrier.
    static BOOL CertStore(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, BYTE *buffer, DWORD *length, DWORD selector) {
        return Fill(ctx, Take(Text("kcar_get_certstore", Len(length), selector)), length, buffer);
    }
    static BOOL Reader(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, DWORD *length, BYTE *buffer) {
        return Fill(ctx, Take(Text("kcar_get_smartcard_reader", Len(length))), length, buffer);
    }
    static BOOL Guid(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, DWORD *length, BYTE *buffer) {
        return Fill(ctx, Take(Text("kcar_get_smartcard_guid", Len(length))), length, buffer);
    }
    static BOOL Fqcn(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, DWORD *length, char *buffer, DWORD flags) {
        return Fill(ctx, Take(Text("kcar_get_fqcn", Len(length), flags)), length, reinterpret_cast<BYTE *>(buffer));
    }
    static BOOL CacheGet(BYTE *record) {
        const auto a = Take(Text("kcar_cache_size_get"));
        std::copy_n(a.bytes.begin(), std::min<size_t>(a.bytes.size(), 12), record);
        return a.result;
    }
    static BOOL PinInfo(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, DWORD *length, BYTE *buffer) {
        return Fill(ctx, Take(Text("kcar_pin_info", Len(length))), length, buffer);
    }
    static BOOL AuthInfo(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, DWORD *length, BYTE *buffer) {
        return Fill(ctx, Take(Text("kcar_auth_info", Len(length))), length, buffer);
    }
    static BOOL PasswordTerm(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, DWORD *length, BYTE *buffer, DWORD flags) {
        return Fill(ctx, Take(Text("kcar_get_passwd_term", Len(length), flags)), length, buffer);
    }
    static BOOL SameMedia(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, const KvCBuffer *media) {
        return Result(ctx, Take(Text("kcar_same_media", media->length)));
    }
    static BOOL KeysetEnum(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, BYTE *record) {
        const auto a = Take(Text("kcar_get_keyset_enum"));
        std::copy_n(a.bytes.begin(), std::min<size_t>(a.bytes.size(), 20), record);
        return Result(ctx, a);
    }
    static BOOL ReadCarrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, void *carrier) {
        return Result(ctx, Take(Text("kcar_read_carrier", carrier != nullptr)));
    }
    static BOOL WordAnswer(_KV_CALL_CTX_ *ctx, const std::string &call, DWORD *word) {
        const auto a = Take(call);
        *word = a.word;
        return Result(ctx, a);
    }
    static BOOL Version(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, DWORD *version) {
        return WordAnswer(ctx, Text("kcar_get_container_version"), version);
    }
    static BOOL CacheWord(_KV_CALL_CTX_ *ctx, void *carrier, DWORD acquireFlags, DWORD *word) {
        return WordAnswer(ctx, Text("kcar_password_cache_get", carrier != nullptr, acquireFlags), word);
    }
    static BOOL HardwareFlags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, DWORD *flags) {
        return WordAnswer(ctx, Text("kcar_get_hardware_store_flags"), flags);
    }
    static BOOL Fingerprint(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, DWORD keySpec, KvCBuffer *fingerprint) {
        const auto a = Take(Text("kcar_get_fp", keySpec));
        if (a.result == FALSE) return Result(ctx, a);
        fingerprint->data = static_cast<BYTE *>(rAllocMemory(ctx, a.bytes.size() + 1, KV_POOL_DATA));
        std::copy(a.bytes.begin(), a.bytes.end(), fingerprint->data);
        fingerprint->length = static_cast<DWORD>(a.bytes.size());
        return TRUE;
    }
    static DWORD WindowList(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, DWORD *length, BYTE *buffer, DWORD flags) {
        const auto a = Take(Text("kcar_get_wnd_list", Len(length), flags));
        if (a.result != FALSE) Fill(ctx, a, length, buffer);
        return Code(a);
    }
    static DWORD ReaderIcon(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, DWORD *length, BYTE *buffer, DWORD flags) {
        const auto a = Take(Text("kcar_get_wnd_reader_icon", Len(length), flags));
        if (a.result != FALSE) Fill(ctx, a, length, buffer);
        return Code(a);
    }
    static BOOL CarrierTypes(_KV_CALL_CTX_ *ctx, BYTE *types) {
        const auto a = Take(Text("kcar_get_carrier_types"));
        std::copy_n(a.bytes.begin(), std::min<size_t>(a.bytes.size(), 8), types);
        return Result(ctx, a);
    }
    static BOOL CarrierFlags(_KV_CALL_CTX_ *ctx, void *, BYTE *flags) {
        const auto a = Take(Text("kcar_get_carrier_flags"));
        *flags = static_cast<BYTE>(a.word);
        return Result(ctx, a);
    }
    static DWORD AutoWindow(_CRYPT_CONTAINER_ *) { return Take(Text("kcar_should_close_autownd")).word; }
    static BOOL NkHeader(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, BYTE *buffer, DWORD *length) {
        return Fill(ctx, Take(Text("kcar_get_nk_header", Len(length))), length, buffer);
    }
    static DWORD Select(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, void *, const char *, DWORD flags,
                        const char *provider, char *output, DWORD *length) {
        const auto a = Take(Text("kcar_select_container", flags, provider != nullptr ? provider : "-"));
        if (a.result != FALSE) Fill(ctx, a, length, reinterpret_cast<BYTE *>(output));
        return Code(a);
    }
    static BOOL Load(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *) { return Result(ctx, Take(Text("kcar_load_container"))); }
    static BOOL RefreshedReaders(_KV_CALL_CTX_ *, void *, void **list) {
        Take(Text("kcar_get_refreshed_rdr_list"));
        *list = nullptr;
        return TRUE;
    }

    // Changes on the carrier: the data's first word is recorded (PIN records by their kind only).
    static DWORD First(const void *data) {
        DWORD word = 0;
        if (data != nullptr) std::memcpy(&word, data, sizeof word);
        return word;
    }
    static BOOL SetPin(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, const void *data, DWORD flags) {
        return Result(ctx,
                      Take(Text("kcar_set_pin", data != nullptr ? *static_cast<const BYTE *>(data) : 0xFF, flags)));
    }
    static BOOL SetPinEnc(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, const void *carrier, DWORD flags) {
        return Result(ctx, Take(Text("kcar_set_pin_enc", carrier != nullptr, flags)));
    }
    static void Hook() {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(S().mutex_);
            hook = S().duringSplitPin_;
        }
        if (hook) hook();
    }
    // The listed containers are read after the hook: they must still be alive.
    static std::string Listed(const void *data) {
        const auto *list = static_cast<const KvCContainerList *>(data);
        std::ostringstream out;
        out << list->count;
        for (DWORD i = 0; i < list->count; ++i) out << ' ' << (list->containers[i]->carrier != nullptr);
        return out.str();
    }
    static BOOL SetPinNk(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, const void *data, DWORD flags) {
        Hook();
        return Result(ctx, Take(Text("kcar_set_pin_nk", Listed(data), flags)));
    }
    static BOOL ChangePin(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, const void *data, DWORD flags) {
        return Result(ctx,
                      Take(Text("kcar_change_pin", data != nullptr ? *static_cast<const BYTE *>(data) : 0xFF, flags)));
    }
    static BOOL ChangePinEnc(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, const void *carrier, DWORD flags) {
        return Result(ctx, Take(Text("kcar_change_pin_enc", carrier != nullptr, flags)));
    }
    static BOOL ChangePinNk(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, const void *data, DWORD flags) {
        Hook();
        return Result(ctx, Take(Text("kcar_change_pin_nk", Listed(data), flags)));
    }
    static BOOL ChangeAuth(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, const void *data, DWORD flags) {
        return Result(ctx, Take(Text("kcar_change_auth", First(data), flags)));
    }
    static BOOL ClearPassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, const void *, DWORD flags) {
        return Result(ctx, Take(Text("kcar_clear_passwd", flags)));
    }
    static BOOL DisablePasswords(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, const void *, DWORD enable) {
        return Result(ctx, Take(Text("kcar_set_disable_passwords", enable)));
    }
    static BOOL RootStore(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, const BYTE *data, DWORD flags, DWORD selector) {
        return Result(ctx, Take(Text("kcar_set_root_certstore", First(data), flags, selector)));
    }
    static BOOL CacheSet(_KV_CALL_CTX_ *ctx, DWORD acquireFlags, void *context, const BYTE *record) {
        return Result(ctx, Take(Text("kcar_cache_size_set", acquireFlags, context != nullptr, First(record))));
    }
    static BOOL NkSync(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, void *carrier) {
        return Result(ctx, Take(Text("kcar_nk_sync", carrier != nullptr)));
    }
    // A deleted container's carrier is closed with it, as the stand-in closes carriers.
    static DWORD Delete(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, void *carrier) {
        const DWORD code = Code(Take(Text("kcar_delete", carrier != nullptr)));
        if (code == 0 && carrier != nullptr) CarrierStandIn::Instance().Layer()->kcar_close(ctx, c, carrier);
        return code;
    }
    static BOOL AsDefault(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *) {
        return Result(ctx, Take(Text("kcar_set_as_default")));
    }
    static BOOL SetVersion(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, DWORD version) {
        return Result(ctx, Take(Text("kcar_set_container_version", version)));
    }
    static BOOL CacheWordSet(_KV_CALL_CTX_ *ctx, DWORD word) {
        return Result(ctx, Take(Text("kcar_password_cache_set", word)));
    }
    static DWORD WindowInfo(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, const void *info) {
        return Code(Take(Text("kcar_set_wnd_reader_info", First(info))));
    }
    static BOOL SetTypes(_KV_CALL_CTX_ *ctx, const BYTE *data, DWORD flags) {
        return Result(ctx, Take(Text("kcar_set_carrier_types", First(data), flags)));
    }
    static BOOL ContainerParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, DWORD param, const BYTE *data, DWORD length) {
        return Result(ctx, Take(Text("kcar_set_container_param", param, First(data), length)));
    }
    static BOOL SetHardwareFlags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, DWORD flags) {
        return Result(ctx, Take(Text("kcar_set_hardware_store_flags", flags)));
    }
    static BOOL SetNkHeader(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, const void *header) {
        return Result(ctx, Take(Text("kcar_set_nk_header", First(header))));
    }
};

CarrierParamAnswers &CarrierParamAnswers::Instance() {
    static CarrierParamAnswers answers;
    return answers;
}

void CarrierParamAnswers::Install() {
    using A = ParamAnswersAccess;
    CarrierStandIn &standIn = CarrierStandIn::Instance();
    standIn.Install();
    layer_ = *standIn.Layer();
    layer_.kcar_get_certstore = A::CertStore;
    layer_.kcar_get_smartcard_reader = A::Reader;
    layer_.kcar_get_smartcard_guid = A::Guid;
    layer_.kcar_get_fqcn = A::Fqcn;
    layer_.kcar_cache_size_get = A::CacheGet;
    layer_.kcar_pin_info = A::PinInfo;
    layer_.kcar_auth_info = A::AuthInfo;
    layer_.kcar_get_passwd_term = A::PasswordTerm;
    layer_.kcar_same_media = A::SameMedia;
    layer_.kcar_get_keyset_enum = A::KeysetEnum;
    layer_.kcar_read_carrier = A::ReadCarrier;
    layer_.kcar_get_container_version = A::Version;
    layer_.kcar_password_cache_get = A::CacheWord;
    layer_.kcar_get_hardware_store_flags = A::HardwareFlags;
    layer_.kcar_get_fp = A::Fingerprint;
    layer_.kcar_get_wnd_list = A::WindowList;
    layer_.kcar_get_wnd_reader_icon = A::ReaderIcon;
    layer_.kcar_get_carrier_types = A::CarrierTypes;
    layer_.kcar_get_carrier_flags = A::CarrierFlags;
    layer_.kcar_should_close_autownd = A::AutoWindow;
    layer_.kcar_get_nk_header = A::NkHeader;
    layer_.kcar_select_container = A::Select;
    layer_.kcar_get_refreshed_rdr_list = A::RefreshedReaders;
    layer_.kcar_load_container = A::Load;
    layer_.kcar_set_pin = A::SetPin;
    layer_.kcar_set_pin_enc = A::SetPinEnc;
    layer_.kcar_set_pin_nk = A::SetPinNk;
    layer_.kcar_change_pin = A::ChangePin;
    layer_.kcar_change_pin_enc = A::ChangePinEnc;
    layer_.kcar_change_pin_nk = A::ChangePinNk;
    layer_.kcar_change_auth = A::ChangeAuth;
    layer_.kcar_clear_passwd = A::ClearPassword;
    layer_.kcar_set_disable_passwords = A::DisablePasswords;
    layer_.kcar_set_root_certstore = A::RootStore;
    layer_.kcar_cache_size_set = A::CacheSet;
    layer_.kcar_nk_sync = A::NkSync;
    layer_.kcar_delete = A::Delete;
    layer_.kcar_set_as_default = A::AsDefault;
    layer_.kcar_set_container_version = A::SetVersion;
    layer_.kcar_password_cache_set = A::CacheWordSet;
    layer_.kcar_set_wnd_reader_info = A::WindowInfo;
    layer_.kcar_set_carrier_types = A::SetTypes;
    layer_.kcar_set_container_param = A::ContainerParam;
    layer_.kcar_set_hardware_store_flags = A::SetHardwareFlags;
    layer_.kcar_set_nk_header = A::SetNkHeader;
    KvCInstallCarrierLayer(&layer_);
}

void CarrierParamAnswers::Uninstall() { CarrierStandIn::Instance().Uninstall(); }

void CarrierParamAnswers::SetAnswer(const Answer &answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
}

std::vector<std::string> CarrierParamAnswers::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void CarrierParamAnswers::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

void CarrierParamAnswers::DuringSplitPin(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    duringSplitPin_ = std::move(hook);
}

}  // namespace zt::provider::testing
