// The hooks through which the random sources and the carrier layer reach the engine's screens, and the parts of
// the screens' contracts that hold whatever screen answers: argument checks, the container enumeration and the
// name of the chosen container.
#include "random/screen.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <cstring>
#include <string>
#include <vector>

#include <support/codepage.h>
#include <support/modules.h>
#include <support/registry.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

namespace {

std::atomic<KV_DISPLAY_MESSAGE> displayHook{nullptr};
std::atomic<int (*)(BIO_STATE *)> dialogHook{nullptr};
std::atomic<int (*)(const selectwnd_item *, size_t, size_t *)> chooseHook{nullptr};
std::atomic<DWORD (*)(const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *, KV_PIN_ENTRY *)> pinHook{nullptr};
std::atomic<KV_SELECT_READER_WINDOW> readerHook{nullptr};
// The screen library fills and empties its entries while no prompt runs (at its loading and unloading).
std::mutex entriesLock;
ENGINE_SCREEN_ENTRIES entries{};

// The screen library a host did not load: the one the configuration names, loaded once at the first prompt that
// finds no entries. Only an absolute path is opened: a bare name would let the loader's search path, which the
// environment sets, choose the code that reads the user's PINs.
constexpr char kScreenLibrary[] = "libkvui.so";

void LoadConfiguredScreenLibrary() {
    DWORD length = 0;
    if (support_registry_get_app_path(kScreenLibrary, &length, nullptr) != 0 || length == 0) return;
    std::string path(length + 1, '\0');
    if (support_registry_get_app_path(kScreenLibrary, &length, path.data()) != 0) return;
    path.resize(strnlen(path.c_str(), path.size()));
    if (path.empty() || path.front() != '/') return;
    // Loaded for the life of the process: its entries stay installed.
    support_load_dll(path.c_str(), 0);
}

bool Installed(const ENGINE_SCREEN_ENTRIES &installed) {
    return installed.display_message != nullptr || installed.read_pin != nullptr ||
           installed.read_pin_two_fields != nullptr || installed.enum_containers != nullptr;
}

ENGINE_SCREEN_ENTRIES ScreenEntries() {
    if (ENGINE_SCREEN_ENTRIES installed = KvEngineScreenEntries(); Installed(installed)) return installed;
    static std::once_flag once;
    std::call_once(once, LoadConfiguredScreenLibrary);
    return KvEngineScreenEntries();
}

// A message record's text is UTF-8; the screens take Windows-1251. Bytes that are not UTF-8 are taken as
// Windows-1251 already.
std::string ToScreenText(const char *text) {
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

// A field of an item as a text, however it was filled.
std::string Field(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

// The user's choice among the containers: a scripted responder first, then the screen library's list (which
// shows only Cancel for an empty one); false when nothing was chosen or nobody can ask.
bool ChooseContainer(const std::vector<selectwnd_item> &items, size_t *choice) {
    if (auto hook = chooseHook.load(); hook != nullptr)
        return !items.empty() && hook(items.data(), items.size(), choice) == 0 && *choice < items.size();
    const ENGINE_SCREEN_ENTRIES screens = ScreenEntries();
    if (screens.enum_containers == nullptr) return false;
    std::vector<std::string> names;
    std::vector<const char *> shown;
    names.reserve(items.size());
    for (const selectwnd_item &item : items)
        names.push_back(ToScreenText(Field(item.container_name, sizeof item.container_name).c_str()));
    for (const std::string &name : names) shown.push_back(name.c_str());
    // The list screen does not show its header.
    const int chosen = screens.enum_containers("", shown.data(), shown.size());
    if (chosen <= 0 || static_cast<size_t>(chosen) > items.size()) return false;
    *choice = static_cast<size_t>(chosen) - 1;
    return true;
}

constexpr DWORD kEscapedException = 0x80040205u;
constexpr DWORD kAskEveryTime = 0x01, kSave = 0x02;

// A dialog setting: "\local\KeyDevices\<name>", else "\global\KeyDevices\<name>", else the default.
DWORD DialogSetting(const char *name, DWORD fallback) {
    for (const char *scope : {"\\local\\KeyDevices\\", "\\global\\KeyDevices\\"}) {
        long value = 0;
        if (support_registry_get_long((std::string(scope) + name).c_str(), &value) == 0 && value >= 0)
            return static_cast<DWORD>(value);
    }
    return fallback;
}

// The password dialog's logic, run on the calling thread: the texts come from the screen's responder, each
// answer goes to the carrier layer's callbacks at once, and the attempts left decide whether to ask again.
class PinDialog {
public:
    PinDialog(PWDFKC_CONTEXT *context, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *config)
        : context_(context), config_(config) {}

    DWORD Run() {
        seconds_[0] = DialogSetting("passwd_time", 600);
        seconds_[1] = DialogSetting("passwd_show_time", 60);
        seconds_[2] = DialogSetting("passwd_resume_time", 0);
        if (const DWORD rc = Refresh(); rc != 0) return rc;
        DWORD mode = config_->mode;
        if (mode < 1 || mode > 4) return NTE_FAIL;
        for (;;) {
            DWORD rc = 0;
            if (mode == 2) {
                rc = Change(mode, nullptr, 0);
                if (rc == SCARD_W_CARD_NOT_AUTHENTICATED && (config_->mode_flags & 0x01) != 0) {
                    mode = 4;
                    continue;
                }
                if (rc == 0 || rc == SCARD_W_CANCELLED_BY_USER) return rc;
                continue;
            }
            char old[161] = {};
            const zt::WipeOnExit wipe(old);
            const DWORD oldType = mode == 3 ? config_->unblock_type : config_->main_type;
            BYTE options = 0;
            if (!Ask(mode, KV_PIN_CURRENT, old, &options)) return SCARD_W_CANCELLED_BY_USER;
            if (mode == 1) {
                const window_answer answer = Answer(oldType, old, options);
                rc = config_->set_password(context_, config_->window_handle, &answer);
            } else {
                rc = Change(mode, old, oldType);
                if (rc == SCARD_W_CANCELLED_BY_USER) return rc;
            }
            if (rc == 0) return 0;
            // A wrong answer: the attempts left of the kind asked decide whether to ask again.
            if (const DWORD refreshed = Refresh(); refreshed != 0) return refreshed;
            const DWORD left = mode == 3 ? info_.unblock_tries_left : info_.tries_left;
            if (left != 0) continue;
            if ((config_->mode_flags & 0x02) != 0 && mode != 3) {
                mode = 3;
                continue;
            }
            return SCARD_W_CHV_BLOCKED;
        }
    }

private:
    DWORD Refresh() {
        info_ = {};
        return config_->get_auth_info(context_, config_->window_handle, reinterpret_cast<BYTE *>(&info_));
    }

    // One text from the responder; false when the user cancelled.
    bool Ask(DWORD mode, DWORD which, char *text, BYTE *options) {
        auto hook = pinHook.load();
        entry_ = {};
        entry_.mode = mode;
        entry_.which = which;
        entry_.info = &info_;
        std::memcpy(entry_.seconds, seconds_, sizeof seconds_);
        if (hook == nullptr || hook(config_, &entry_) != 0) return false;
        entry_.text[sizeof entry_.text - 1] = '\0';
        std::memcpy(text, entry_.text, sizeof entry_.text);
        // Only the boxes the configuration lets the user change take the user's choice.
        BYTE chosen = 0;
        if ((config_->save_box & 0x03) == 0x03) chosen |= entry_.options & kSave;
        if ((config_->keep_login_box & 0x03) == 0x03)
            chosen |= entry_.options & kAskEveryTime;
        else if ((config_->keep_login_box & 0x04) != 0)
            chosen |= kAskEveryTime;
        *options = chosen;
        zt::SecureWipe(&entry_, sizeof entry_);
        return true;
    }

    window_answer Answer(DWORD type, const char *text, BYTE options) const {
        window_answer answer{};
        answer.type = type;
        answer.text = text;
        answer.length = static_cast<DWORD>(std::strlen(text) + 1);
        answer.options = options;
        return answer;
    }

    // The new password twice (again until both entries agree), then set_container with the old password's block
    // when one was asked.
    DWORD Change(DWORD mode, const char *old, DWORD oldType) {
        char first[161] = {}, second[161] = {};
        BYTE block[4 + 161] = {};
        const zt::WipeOnExit wipeFirst(first), wipeSecond(second), wipeBlock(block);
        BYTE options = 0, ignored = 0;
        for (;;) {
            if (!Ask(mode, KV_PIN_NEW, first, &options) || !Ask(mode, KV_PIN_REPEAT, second, &ignored))
                return SCARD_W_CANCELLED_BY_USER;
            // Entries that differ: text_2079 is shown and both are asked again.
            if (std::strcmp(first, second) == 0) break;
        }
        window_answer answer = Answer(config_->main_type, first, options);
        if (old != nullptr) {
            const size_t length = std::strlen(old);
            for (int i = 0; i < 4; ++i) block[i] = static_cast<BYTE>(oldType >> (8 * i));
            std::memcpy(block + 4, old, length + 1);
            answer.old_block = block;
            answer.old_length = static_cast<DWORD>(4 + length + 1);
        }
        return config_->set_container(context_, config_->window_handle, &answer);
    }

    PWDFKC_CONTEXT *context_;
    const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *config_;
    window_auth_info info_{};
    KV_PIN_ENTRY entry_{};
    // The last answer's text is wiped when the dialog goes, whichever way it ends.
    const zt::WipeOnExit wipeEntry_{entry_};
    DWORD seconds_[3] = {};
};

}  // namespace

extern "C" {

ENGINE_SCREEN_HOOKS KvSetEngineScreenHooks(const ENGINE_SCREEN_HOOKS *hooks) {
    const ENGINE_SCREEN_HOOKS previous = {displayHook.load(), dialogHook.load(), chooseHook.load(), pinHook.load()};
    displayHook = hooks != nullptr ? hooks->displayMessage : nullptr;
    dialogHook = hooks != nullptr ? hooks->showDialog : nullptr;
    chooseHook = hooks != nullptr ? hooks->chooseContainer : nullptr;
    pinHook = hooks != nullptr ? hooks->enterPin : nullptr;
    return previous;
}

ENGINE_SCREEN_ENTRIES KvSetEngineScreenEntries(const ENGINE_SCREEN_ENTRIES *replacement) {
    const std::lock_guard<std::mutex> lock(entriesLock);
    const ENGINE_SCREEN_ENTRIES previous = entries;
    entries = replacement != nullptr ? *replacement : ENGINE_SCREEN_ENTRIES{};
    return previous;
}

ENGINE_SCREEN_ENTRIES KvEngineScreenEntries(void) {
    const std::lock_guard<std::mutex> lock(entriesLock);
    return entries;
}

DWORD KvDisplayMessageEx(const KV_MESSAGE_RECORD *record) {
    if (record == nullptr) return static_cast<DWORD>(E_INVALIDARG);
    // A scripted responder first, then the screen library, else nobody can answer.
    if (auto hook = displayHook.load(); hook != nullptr) return hook(record);
    const ENGINE_SCREEN_ENTRIES screens = ScreenEntries();
    if (screens.display_message == nullptr) return SCARD_W_CANCELLED_BY_USER;
    try {
        if (screens.display_message(ToScreenText(record->text).c_str()) == 0) return SCARD_W_CANCELLED_BY_USER;
    } catch (const std::exception &) {
        return kEscapedException;
    }
    return (record->style & KV_MESSAGE_STYLE_ANSWERED) != 0 ? KV_MESSAGE_SHOWN_ANSWERED : 0;
}

DWORD KvDisplayMessageAuto(void *, const KV_MESSAGE_RECORD *record) { return KvDisplayMessageEx(record); }

DWORD KvSelectContainer(const selectwnd_config *config, char *name) {
    if (config == nullptr || name == nullptr || config->selectwnd_enum_open == nullptr ||
        config->selectwnd_enum_next == nullptr || config->selectwnd_enum_close == nullptr)
        return static_cast<DWORD>(E_INVALIDARG);
    void *state = nullptr;
    if (const DWORD rc = config->selectwnd_enum_open(config->user_data, &state, config->flags); rc != 0) return rc;
    std::vector<selectwnd_item> items;
    for (;;) {
        selectwnd_item item{};
        if (config->selectwnd_enum_next(config->user_data, state, &item) != 0) break;
        items.push_back(item);
    }
    if (const DWORD rc = config->selectwnd_enum_close(config->user_data, state); rc != 0) return rc;
    size_t choice = 0;
    try {
        if (!ChooseContainer(items, &choice)) return SCARD_W_CANCELLED_BY_USER;
    } catch (const std::exception &) {
        return kEscapedException;
    }
    const selectwnd_item &chosen = items[choice];
    const std::string answer = "\\\\.\\" + Field(chosen.nickname, sizeof chosen.nickname) + "\\" +
                               Field(chosen.container_name, sizeof chosen.container_name);
    // Two full fields and the separators need 516 bytes: a name that would overrun the 513 the caller is
    // bound to give is refused rather than cut, since a cut name would name another container.
    if (answer.size() >= KV_SELECT_CONTAINER_OUT) return ERROR_MORE_DATA;
    std::memcpy(name, answer.c_str(), answer.size() + 1);
    return 0;
}

KV_SELECT_READER_WINDOW KvSetSelectReaderWindow(KV_SELECT_READER_WINDOW window) { return readerHook.exchange(window); }

DWORD KvSelectReader(void *selection, const void *config) {
    auto hook = readerHook.load();
    return hook != nullptr ? hook(selection, config) : static_cast<DWORD>(E_NOTIMPL);
}

DWORD KvQueryPinEx(PWDFKC_CONTEXT *context, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *config) {
    if (context == nullptr || config == nullptr || config->get_auth_info == nullptr) return NTE_INVALID_PARAMETER;
    try {
        PinDialog dialog(context, config);
        return dialog.Run();
    } catch (...) {
        return kEscapedException;
    }
}

int show_dialog(BIO_STATE *state) {
    auto hook = dialogHook.load();
    return hook != nullptr ? hook(state) : 1;
}

}  // extern "C"
