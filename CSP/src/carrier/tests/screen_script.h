// A scripted screen for the tests: while it lives, the engine's screens answer through its responders; a
// responder left empty answers as a screen the user cancelled.
#pragma once

#include <functional>
#include <vector>

#include "random/screen.h"

namespace zt::carrier::testing {

class ScriptedScreen {
public:
    ScriptedScreen();
    ~ScriptedScreen();
    ScriptedScreen(const ScriptedScreen &) = delete;
    ScriptedScreen &operator=(const ScriptedScreen &) = delete;

    std::function<DWORD(const KV_MESSAGE_RECORD *)> display;
    // Sees the listed containers in order; true with the chosen index, false for no choice.
    std::function<bool(const std::vector<selectwnd_item> &, size_t *)> chooseContainer;
    std::function<DWORD(PWDFKC_CONTEXT *, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *)> queryPin;

private:
    ENGINE_SCREEN_HOOKS previous_{};
};

}  // namespace zt::carrier::testing
