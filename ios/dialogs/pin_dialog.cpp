// The PIN dialog logic over the window context, and this platform's strategy over the screen library's entries.
// PINs live in wiped buffers only; none reaches a trace.
#include "dialogs/pin_dialog.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <support/codepage.h>
#include <support/resource.h>
#include <support/supsys.h>
#include <winapi/errors.h>

SUPPORT_DEFINE_RESOURCE(KVUI_RESOURCE, KVUI_once_init, "zovodu.zez", "Zentaro");

namespace {

constexpr DWORD kUnlimitedCount = 0x8000;
constexpr size_t kLongestLine = 511;
constexpr DWORD kTextNoTries = 2096, kTextTriesLeft = 2099, kTextWrong = 2144;

// Replaces the format's first conversion of that letter by the value; a catalogue text is never a printf format.
std::string Fill(std::string format, char conversion, const std::string &value) {
    const std::string mark = std::string("%") + conversion;
    if (const size_t at = format.find(mark); at != std::string::npos) format.replace(at, mark.size(), value);
    if (format.size() > kLongestLine) format.resize(kLongestLine);
    return format;
}

// The text of a getter of the window context, which answers a copy to free or null.
std::string Take(char *text) {
    std::string taken = text != nullptr ? text : "";
    std::free(text);
    return taken;
}

// The length of the zero-terminated text in a PIN buffer.
size_t PinLength(const BYTE *pin) { return strnlen(reinterpret_cast<const char *>(pin), KvQueryPinExDialog::kPinSize); }

// Entered Windows-1251 bytes as UTF-8 with its zero in a PIN buffer; false when they do not convert or fit.
bool PinFromScreen(const zt::SecretBytes &entered, size_t length, BYTE *pin) {
    std::memset(pin, 0, KvQueryPinExDialog::kPinSize);
    if (length == 0) return true;
    zt::SecretBytes wide((length + 1) * sizeof(WCHAR));
    auto *units = reinterpret_cast<WCHAR *>(wide.data());
    const int count = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char *>(entered.data()),
                                          static_cast<int>(length), units, static_cast<int>(length + 1));
    if (count <= 0) return false;
    // The buffer may be filled whole: the record built from it adds the zero.
    const int written = WideCharToMultiByte(CP_UTF8, 0, units, count, reinterpret_cast<char *>(pin),
                                            static_cast<int>(KvQueryPinExDialog::kPinSize), nullptr, nullptr);
    if (written <= 0) {
        std::memset(pin, 0, KvQueryPinExDialog::kPinSize);
        return false;
    }
    return true;
}

// The room the screen's buffer gets for a PIN of at most maximum bytes (unlimited when negative).
size_t Room(int maximum) {
    const size_t cap = KvQueryPinExDialog::kPinSize;
    return maximum < 0 || static_cast<size_t>(maximum) > cap ? cap : static_cast<size_t>(maximum);
}

}  // namespace

ReadPinStrategy::~ReadPinStrategy() = default;

PinSourceParam::~PinSourceParam() {
    if (record_ == nullptr) return;
    free_pass_param_struct(record_);
    std::free(record_);
}

DWORD PinSourceParam::Init(const BYTE *pin, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *config, bool, bool user) {
    if (record_ != nullptr) {
        free_pass_param_struct(record_);
        std::free(record_);
    }
    record_ = static_cast<KVUIPasswdParam_ *>(std::calloc(1, sizeof(KVUIPasswdParam_)));
    if (record_ == nullptr) return NTE_NO_MEMORY;
    const size_t length = PinLength(pin);
    auto *text = static_cast<char *>(std::malloc(length + 1));
    if (text == nullptr) return NTE_NO_MEMORY;
    std::memcpy(text, pin, length);
    text[length] = '\0';
    record_->text = text;
    record_->length = static_cast<DWORD>(length + 1);
    record_->type = user ? config->main_type : config->unblock_type;
    return 0;
}

DWORD PinSourceParam::AddOldBlock(const BYTE *pin, DWORD kind) {
    if (record_ == nullptr) return NTE_NO_MEMORY;
    const size_t length = PinLength(pin);
    auto *block = static_cast<BYTE *>(std::malloc(length + 5));
    if (block == nullptr) return NTE_NO_MEMORY;
    for (int i = 0; i < 4; ++i) block[i] = static_cast<BYTE>(kind >> (8 * i));
    std::memcpy(block + 4, pin, length);
    block[length + 4] = 0;
    record_->old_block = block;
    record_->old_length = static_cast<DWORD>(length + 5);
    return 0;
}

KvQueryPinExDialog::KvQueryPinExDialog(std::unique_ptr<ReadPinStrategy> strategy)
    : KVUIFKCWndPasswdContext_{}, askedPin_(kPinSize), newPin_(kPinSize), strategy_(std::move(strategy)) {}

KvQueryPinExDialog::~KvQueryPinExDialog() { done_window_context(this); }

DWORD KvQueryPinExDialog::Init(PWDFKC_CONTEXT *carrierContext, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *configuration) {
    if (initialised_) return 0;
    if (const DWORD rc = init_window_context(this, carrierContext, configuration); rc != 0) return rc;
    initialised_ = true;
    return 0;
}

DWORD KvQueryPinExDialog::ShowQueryPinExDialog(PWDFKC_CONTEXT *carrierContext,
                                               const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *configuration) {
    if (const DWORD rc = Init(carrierContext, configuration); rc != 0) return rc;
    switch (mode) {
    case KV_WINDOW_UNBLOCK:
    case KV_WINDOW_ASK_CHANGE:
        return AskChangePassword();
    case KV_WINDOW_CHANGE:
        return ChangePassword();
    case KV_WINDOW_ASK:
        return AskPassword();
    default:
        return NTE_FAIL;
    }
}

DWORD KvQueryPinExDialog::AskPassword() {
    DWORD tries = kTriesUnknown;
    do {
        std::memset(askedPin_.data(), 0, kPinSize);
        if (const DWORD rc = strategy_->GetAskPassword(*this, &secondOption_, &save_, askedPin_.data(), tries); rc != 0)
            return rc;
        bool accepted = false;
        if (const DWORD rc = SetAskPassword(&accepted, &tries); rc != 0) return rc;
        if (accepted) return 0;
    } while (tries != 0);
    return NoTriesLeft();
}

DWORD KvQueryPinExDialog::SetAskPassword(bool *accepted, DWORD *tries) {
    *accepted = false;
    PinSourceParam param;
    if (const DWORD rc = param.Init(askedPin_.data(), config, true, mode != KV_WINDOW_UNBLOCK); rc != 0) return rc;
    param.record()->options = static_cast<BYTE>((save_ ? 0x02 : 0) | (secondOption_ ? 0x01 : 0));
    if (config->set_password(carrier, config->window_handle, param.record()) == 0) {
        *accepted = true;
        return 0;
    }
    return get_lowest_counter(this, tries);
}

DWORD KvQueryPinExDialog::NoTriesLeft() {
    if (mode == KV_WINDOW_UNBLOCK || (config->mode_flags & KV_WINDOW_MAY_UNBLOCK) == 0) return SCARD_W_CHV_BLOCKED;
    mode = KV_WINDOW_UNBLOCK;
    return AskChangePassword();
}

DWORD KvQueryPinExDialog::PresentNew() {
    PinSourceParam param;
    if (const DWORD rc = param.Init(newPin_.data(), config, true, true); rc != 0) return rc;
    // Unblocking or asking first, the PIN just accepted goes along in the old block: the carrier authorises the
    // change with it, having logged nothing in for it when it was presented.
    if (mode == KV_WINDOW_UNBLOCK || mode == KV_WINDOW_ASK_CHANGE) {
        const DWORD kind = mode == KV_WINDOW_UNBLOCK ? config->unblock_type : config->main_type;
        if (const DWORD rc = param.AddOldBlock(askedPin_.data(), kind); rc != 0) return rc;
    }
    return config->set_container(carrier, config->window_handle, param.record());
}

DWORD KvQueryPinExDialog::ChangePassword() {
    std::memset(newPin_.data(), 0, kPinSize);
    if (const DWORD rc = strategy_->GetChangePassword(*this, newPin_.data()); rc != 0) return rc;
    const DWORD rc = PresentNew();
    // Only a plain change becomes one that asks the PIN first: a change already asked for it would go round.
    if (rc == SCARD_W_CARD_NOT_AUTHENTICATED && mode == KV_WINDOW_CHANGE &&
        (config->mode_flags & KV_WINDOW_MAY_ASK_FIRST) != 0) {
        mode = KV_WINDOW_ASK_CHANGE;
        return AskChangePassword();
    }
    return rc;
}

DWORD KvQueryPinExDialog::AskChangePassword() {
    DWORD tries = kTriesUnknown;
    do {
        std::memset(askedPin_.data(), 0, kPinSize);
        std::memset(newPin_.data(), 0, kPinSize);
        const DWORD rc = strategy_->GetAskChangePasswords(*this, askedPin_.data(), newPin_.data(), tries);
        if (rc == static_cast<DWORD>(E_NOTIMPL)) return AskChangePasswordSimple();
        if (rc != 0) return rc;
        bool accepted = false;
        if (const DWORD set = SetAskPassword(&accepted, &tries); set != 0) return set;
        if (accepted) return PresentNew();
    } while (tries != 0);
    return NoTriesLeft();
}

DWORD KvQueryPinExDialog::TryUnblock() { return NoTriesLeft(); }

DWORD KvQueryPinExDialog::AskChangePasswordSimple() {
    const DWORD rc = AskPassword();
    return rc == 0 ? ChangePassword() : rc;
}

DWORD KvuiLogic::kvui_get_resource_string(DWORD number, std::string *text) {
    std::vector<char> buffer(1024);
    size_t length = buffer.size();
    if (const DWORD rc = support_resource_string(&KVUI_RESOURCE, number, buffer.data(), &length); rc != 0) return rc;
    if (text != nullptr) text->assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    return 0;
}

std::string KvuiLogic::kvui_get_resource_string_ex(DWORD number, const char *fallback) {
    std::string text;
    if (kvui_get_resource_string(number, &text) != 0) text = fallback != nullptr ? fallback : "";
    return text;
}

std::string KvuiLogic::get_tries_warning_string(DWORD tries, const char *term) {
    if (tries == KvQueryPinExDialog::kTriesUnknown) return std::string();
    if (tries == 0) return kvui_get_resource_string_ex(kTextNoTries, "There are no tries left");
    std::string line = Fill(kvui_get_resource_string_ex(kTextWrong, "Wrong %s"), 's', term != nullptr ? term : "");
    if (tries != kUnlimitedCount)
        line += ", " + Fill(kvui_get_resource_string_ex(kTextTriesLeft, "%d tries left"), 'd', std::to_string(tries));
    return line;
}

DWORD ReadPinIOS::GetAskPassword(KvQueryPinExDialog &dialog, bool *, bool *save, BYTE *pin, DWORD tries) {
    int maximum = 0;
    if (get_ask_pass_restrictions(&dialog, &maximum, nullptr) != 0) return NTE_FAIL;
    if (screens_.read_pin == nullptr) return SCARD_W_CANCELLED_BY_USER;
    const bool saveEnabled = (dialog.config->save_box & 0x03) == 0x03;
    const std::string title = Take(get_title_string(&dialog));
    const std::string warning =
        KvuiLogic::get_tries_warning_string(tries, Take(get_old_password_term(&dialog)).c_str());
    std::string message = Take(get_header_string(&dialog));
    if (!warning.empty()) message += "\n" + warning;
    zt::SecretBytes entered(Room(maximum));
    size_t length = entered.size();
    int remember = 0;
    const int button = screens_.read_pin(zt::dialogs::ScreenText(title.c_str()).c_str(),
                                         zt::dialogs::ScreenText(message.c_str()).c_str(), entered.data(), &length,
                                         saveEnabled ? 1 : 0, &remember);
    if (button == 0) return SCARD_W_CANCELLED_BY_USER;
    if (save != nullptr) *save = remember != 0;
    return PinFromScreen(entered, length, pin) ? 0 : SCARD_W_CANCELLED_BY_USER;
}

DWORD ReadPinIOS::GetChangePassword(KvQueryPinExDialog &dialog, BYTE *pin) {
    int maximum = 0;
    if (get_new_pass_restrictions(&dialog, &maximum, nullptr) != 0) return NTE_FAIL;
    if (screens_.read_pin_two_fields == nullptr) return SCARD_W_CANCELLED_BY_USER;
    const std::string header = Take(get_header_string(&dialog));
    std::string shown = header;
    for (;;) {
        zt::SecretBytes first(Room(maximum)), second(Room(maximum));
        size_t firstLength = first.size(), secondLength = second.size();
        if (screens_.read_pin_two_fields(nullptr, zt::dialogs::ScreenText(shown.c_str()).c_str(), first.data(),
                                         &firstLength, second.data(), &secondLength) == 0)
            return SCARD_W_CANCELLED_BY_USER;
        if (firstLength == secondLength && std::memcmp(first.data(), second.data(), firstLength) == 0)
            return PinFromScreen(first, firstLength, pin) ? 0 : SCARD_W_CANCELLED_BY_USER;
        const char *mismatch = dialog.config->text_2079;
        shown = header + "\n" + (mismatch != nullptr ? mismatch : "");
    }
}

DWORD ReadPinIOS::GetAskChangePasswords(KvQueryPinExDialog &, BYTE *, BYTE *, DWORD) {
    return static_cast<DWORD>(E_NOTIMPL);
}

namespace zt::dialogs {

std::string ScreenText(const char *text) {
    if (text == nullptr || *text == '\0') return std::string();
    const int wide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (wide <= 0) return text;
    std::vector<WCHAR> units(static_cast<size_t>(wide));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, units.data(), wide);
    const int narrow = WideCharToMultiByte(CP_ACP, 0, units.data(), wide, nullptr, 0, nullptr, nullptr);
    if (narrow <= 0) return std::string();
    std::string converted(static_cast<size_t>(narrow), '\0');
    WideCharToMultiByte(CP_ACP, 0, units.data(), wide, converted.data(), narrow, nullptr, nullptr);
    converted.resize(strnlen(converted.c_str(), converted.size()));
    return converted;
}

}  // namespace zt::dialogs
