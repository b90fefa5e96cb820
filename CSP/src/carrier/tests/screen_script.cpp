// The scripted screen's hooks: each passes the screen's request to the responder of the screen alive.
#include "screen_script.h"

#include <winapi/errors.h>

namespace zt::carrier::testing {
namespace {

ScriptedScreen *current = nullptr;

DWORD Display(const KV_MESSAGE_RECORD *record) {
    return current != nullptr && current->display ? current->display(record) : SCARD_W_CANCELLED_BY_USER;
}

int Choose(const selectwnd_item *items, size_t count, size_t *choice) {
    if (current == nullptr || !current->chooseContainer) return 1;
    return current->chooseContainer(std::vector<selectwnd_item>(items, items + count), choice) ? 0 : 1;
}

DWORD QueryPin(PWDFKC_CONTEXT *context, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *config) {
    return current != nullptr && current->queryPin ? current->queryPin(context, config) : SCARD_W_CANCELLED_BY_USER;
}

}  // namespace

ScriptedScreen::ScriptedScreen() {
    const ENGINE_SCREEN_HOOKS hooks{Display, nullptr, Choose, QueryPin};
    previous_ = KvSetEngineScreenHooks(&hooks);
    current = this;
}

ScriptedScreen::~ScriptedScreen() {
    current = nullptr;
    KvSetEngineScreenHooks(&previous_);
}

}  // namespace zt::carrier::testing
