// The hooks through which the random sources and the carrier layer reach the engine's screens, and the parts of
// the screens' contracts that hold whatever screen answers: argument checks, the container enumeration and the
// name of the chosen container.
#include "random/screen.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <winapi/errors.h>

namespace {

std::atomic<DWORD (*)(const KV_MESSAGE_RECORD *)> displayHook{nullptr};
std::atomic<int (*)(BIO_STATE *)> dialogHook{nullptr};
std::atomic<int (*)(const selectwnd_item *, size_t, size_t *)> chooseHook{nullptr};
std::atomic<DWORD (*)(PWDFKC_CONTEXT *, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *)> pinHook{nullptr};
std::atomic<KV_SELECT_READER_WINDOW> readerHook{nullptr};

// A field of an item as a text, however it was filled.
std::string Field(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

extern "C" {

ENGINE_SCREEN_HOOKS KvSetEngineScreenHooks(const ENGINE_SCREEN_HOOKS *hooks) {
    const ENGINE_SCREEN_HOOKS previous = {displayHook.load(), dialogHook.load(), chooseHook.load(), pinHook.load()};
    displayHook = hooks != nullptr ? hooks->displayMessage : nullptr;
    dialogHook = hooks != nullptr ? hooks->showDialog : nullptr;
    chooseHook = hooks != nullptr ? hooks->chooseContainer : nullptr;
    pinHook = hooks != nullptr ? hooks->queryPin : nullptr;
    return previous;
}

DWORD KvDisplayMessageEx(const KV_MESSAGE_RECORD *record) {
    if (record == nullptr) return static_cast<DWORD>(E_INVALIDARG);
    auto hook = displayHook.load();
    return hook != nullptr ? hook(record) : SCARD_W_CANCELLED_BY_USER;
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
    auto hook = chooseHook.load();
    size_t choice = 0;
    if (hook == nullptr || items.empty() || hook(items.data(), items.size(), &choice) != 0 || choice >= items.size())
        return SCARD_W_CANCELLED_BY_USER;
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
    auto hook = pinHook.load();
    return hook != nullptr ? hook(context, config) : SCARD_W_CANCELLED_BY_USER;
}

int show_dialog(BIO_STATE *state) {
    auto hook = dialogHook.load();
    return hook != nullptr ? hook(state) : 1;
}

}  // extern "C"
