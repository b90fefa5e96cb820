// The hooks through which the random sources and the carrier layer reach the engine's screens, and the parts of
// the screens' contracts that hold whatever screen answers: argument checks, the container enumeration, the name
// of the chosen container, and the password dialog run over a scripted responder or the screen library.
#include "random/screen.h"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <cstring>
#include <string>
#include <vector>

#include <dialogs/pin_dialog.h>
#include <dialogs/select_dialog.h>
#include <support/modules.h>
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

// The tests' scripted responder as the container choice.
class ScriptedContainerStrategy : public GetContainerStrategy {
public:
    using Hook = int (*)(const selectwnd_item *, size_t, size_t *);
    explicit ScriptedContainerStrategy(Hook hook) : hook_(hook) {}

    DWORD GetContainer(bool, const std::vector<selectwnd_item> &items, selectwnd_item *chosen) override {
        size_t choice = 0;
        if (items.empty() || hook_(items.data(), items.size(), &choice) != 0 || choice >= items.size())
            return SCARD_W_CANCELLED_BY_USER;
        *chosen = items[choice];
        return 0;
    }

private:
    Hook hook_;
};

// Nobody to ask: the choice is cancelled.
class NoContainerStrategy : public GetContainerStrategy {
public:
    DWORD GetContainer(bool, const std::vector<selectwnd_item> &, selectwnd_item *) override {
        return SCARD_W_CANCELLED_BY_USER;
    }
};

constexpr DWORD kEscapedException = 0x80040205u;
constexpr DWORD kAskEveryTime = 0x01, kSave = 0x02;

// The tests' scripted responder as the dialog's PIN source: one text a question, in the order the dialog asks.
class ScriptedPinStrategy : public ReadPinStrategy {
public:
    using Hook = DWORD (*)(const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *, KV_PIN_ENTRY *);
    explicit ScriptedPinStrategy(Hook hook) : hook_(hook) {}

    DWORD GetAskPassword(KvQueryPinExDialog &dialog, bool *option, bool *save, BYTE *pin, DWORD) override {
        BYTE options = 0;
        if (!Ask(dialog, KV_PIN_CURRENT, pin, &options)) return SCARD_W_CANCELLED_BY_USER;
        *option = (options & kAskEveryTime) != 0;
        *save = (options & kSave) != 0;
        return 0;
    }

    // The new password twice, again until both entries agree.
    DWORD GetChangePassword(KvQueryPinExDialog &dialog, BYTE *pin) override {
        zt::SecretBytes repeat(KvQueryPinExDialog::kPinSize);
        BYTE ignored = 0;
        for (;;) {
            if (!Ask(dialog, KV_PIN_NEW, pin, &ignored) || !Ask(dialog, KV_PIN_REPEAT, repeat.data(), &ignored))
                return SCARD_W_CANCELLED_BY_USER;
            if (std::strncmp(reinterpret_cast<const char *>(pin), reinterpret_cast<const char *>(repeat.data()),
                             KvQueryPinExDialog::kPinSize) == 0)
                return 0;
        }
    }

    DWORD GetAskChangePasswords(KvQueryPinExDialog &, BYTE *, BYTE *, DWORD) override {
        return static_cast<DWORD>(E_NOTIMPL);
    }

private:
    // One text from the responder, with the carrier's counters as they are now; false when the user cancelled.
    bool Ask(KvQueryPinExDialog &dialog, DWORD which, BYTE *text, BYTE *options) {
        const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG &config = *dialog.config;
        window_auth_info info{};
        update_auth_info(dialog.carrier, dialog.config, &info);
        KV_PIN_ENTRY entry{};
        const zt::WipeOnExit wipe(entry);
        entry.mode = dialog.mode;
        entry.which = which;
        entry.info = &info;
        entry.seconds[0] = dialog.passwd_time;
        entry.seconds[1] = dialog.passwd_show_time;
        entry.seconds[2] = dialog.passwd_resume_time;
        if (hook_(dialog.config, &entry) != 0) return false;
        // A PIN fills the buffer, or ends at its zero.
        const size_t length = strnlen(entry.text, KvQueryPinExDialog::kPinSize);
        std::memcpy(text, entry.text, length);
        if (length < KvQueryPinExDialog::kPinSize) text[length] = '\0';
        // Only the boxes the configuration lets the user change take the user's choice.
        BYTE chosen = 0;
        if ((config.save_box & 0x03) == 0x03) chosen |= entry.options & kSave;
        if ((config.keep_login_box & 0x03) == 0x03)
            chosen |= entry.options & kAskEveryTime;
        else if ((config.keep_login_box & 0x04) != 0)
            chosen |= kAskEveryTime;
        *options = chosen;
        return true;
    }

    Hook hook_;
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
        if (screens.display_message(zt::dialogs::ScreenText(record->text).c_str()) == 0)
            return SCARD_W_CANCELLED_BY_USER;
    } catch (const std::exception &) {
        return kEscapedException;
    }
    return (record->style & KV_MESSAGE_STYLE_ANSWERED) != 0 ? KV_MESSAGE_SHOWN_ANSWERED : 0;
}

DWORD KvDisplayMessageAuto(void *openContainer, const KV_MESSAGE_RECORD *record) {
    if (record == nullptr) return static_cast<DWORD>(E_INVALIDARG);
    if (record->event == nullptr || displayHook.load() != nullptr) return KvDisplayMessageEx(record);
    const ENGINE_SCREEN_ENTRIES screens = ScreenEntries();
    if (screens.display_message_auto == nullptr) return KvDisplayMessageEx(record);
    // The record's event routine runs beside the box: it answers once its event came, or once the box has gone,
    // which it learns from the mutex this thread holds while the box is open.
    pthread_mutex_t open = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&open);
    int closed = 0;
    pthread_t beside;
    struct Beside {
        KV_MESSAGE_EVENT event;
        void *openContainer;
        pthread_mutex_t *open;
        int *closed;
    } args{record->event, openContainer, &open, &closed};
    const auto run = [](void *data) -> void * {
        const auto *with = static_cast<Beside *>(data);
        with->event(with->openContainer, with->open);
        __atomic_store_n(with->closed, 1, __ATOMIC_SEQ_CST);
        return nullptr;
    };
    if (pthread_create(&beside, nullptr, run, &args) != 0) {
        pthread_mutex_unlock(&open);
        pthread_mutex_destroy(&open);
        return NTE_FAIL;
    }
    int button = 0;
    DWORD failure = 0;
    try {
        button = screens.display_message_auto(zt::dialogs::ScreenText(record->text).c_str(), &closed);
    } catch (const std::exception &) {
        failure = kEscapedException;
    }
    pthread_mutex_unlock(&open);
    pthread_join(beside, nullptr);
    pthread_mutex_destroy(&open);
    if (failure != 0) return failure;
    // A box closed by its event ends as confirmed: what the user was waiting for has happened.
    if (button == 0) return SCARD_W_CANCELLED_BY_USER;
    return (record->style & KV_MESSAGE_STYLE_ANSWERED) != 0 ? KV_MESSAGE_SHOWN_ANSWERED : 0;
}

// A scripted responder first, then the screen library's list (which shows only Cancel for an empty one).
DWORD KvSelectContainer(const selectwnd_config *config, char *name) {
    try {
        std::unique_ptr<GetContainerStrategy> strategy;
        if (auto hook = chooseHook.load(); hook != nullptr) {
            strategy = std::make_unique<ScriptedContainerStrategy>(hook);
        } else if (const ENGINE_SCREEN_ENTRIES screens = ScreenEntries(); screens.enum_containers != nullptr) {
            strategy = std::make_unique<GetContainerIOS>(screens);
        } else {
            strategy = std::make_unique<NoContainerStrategy>();
        }
        return KvSelectContainerDialog(std::move(strategy)).ShowSelectContainerDialog(config, name);
    } catch (const std::exception &) {
        return kEscapedException;
    }
}

KV_SELECT_READER_WINDOW KvSetSelectReaderWindow(KV_SELECT_READER_WINDOW window) { return readerHook.exchange(window); }

DWORD KvSelectReader(void *selection, const void *config) {
    auto hook = readerHook.load();
    return hook != nullptr ? hook(selection, config) : static_cast<DWORD>(E_NOTIMPL);
}

DWORD KvQueryPinEx(PWDFKC_CONTEXT *context, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *config) {
    if (context == nullptr || config == nullptr || config->get_auth_info == nullptr) return NTE_INVALID_PARAMETER;
    try {
        // A scripted responder first, then the screen library (which cancels when there is none).
        std::unique_ptr<ReadPinStrategy> strategy;
        if (auto hook = pinHook.load(); hook != nullptr)
            strategy = std::make_unique<ScriptedPinStrategy>(hook);
        else
            strategy = std::make_unique<ReadPinIOS>(ScreenEntries());
        KvQueryPinExDialog dialog(std::move(strategy));
        return dialog.ShowQueryPinExDialog(context, config);
    } catch (...) {
        // Nothing may cross the C interface; a callback's exception ends the dialog as well.
        return kEscapedException;
    }
}

int show_dialog(BIO_STATE *state) {
    auto hook = dialogHook.load();
    // The screen library the configuration names puts its seeding screen here when it is loaded.
    if (hook == nullptr) {
        ScreenEntries();
        hook = dialogHook.load();
    }
    return hook != nullptr ? hook(state) : 1;
}

}  // extern "C"
