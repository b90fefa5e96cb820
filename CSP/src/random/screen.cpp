// The hooks through which the random sources reach the engine's screens.
#include "random/screen.h"

#include <atomic>

#include <winapi/errors.h>

namespace {

std::atomic<DWORD (*)(const KV_MESSAGE_RECORD *)> displayHook{nullptr};
std::atomic<int (*)(BIO_STATE *)> dialogHook{nullptr};

}  // namespace

extern "C" {

ENGINE_SCREEN_HOOKS KvSetEngineScreenHooks(const ENGINE_SCREEN_HOOKS *hooks) {
    const ENGINE_SCREEN_HOOKS previous = {displayHook.load(), dialogHook.load()};
    displayHook = hooks != nullptr ? hooks->displayMessage : nullptr;
    dialogHook = hooks != nullptr ? hooks->showDialog : nullptr;
    return previous;
}

DWORD KvDisplayMessageEx(const KV_MESSAGE_RECORD *record) {
    if (record == nullptr) return static_cast<DWORD>(E_INVALIDARG);
    auto hook = displayHook.load();
    return hook != nullptr ? hook(record) : SCARD_W_CANCELLED_BY_USER;
}

int show_dialog(BIO_STATE *state) {
    auto hook = dialogHook.load();
    return hook != nullptr ? hook(state) : 1;
}

}  // extern "C"
