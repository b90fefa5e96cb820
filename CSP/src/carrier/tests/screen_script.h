// A scripted screen for the tests: while it lives, the engine's screens answer through its responders; a
// responder left empty answers as a screen the user cancelled.
#pragma once

#include <deque>
#include <functional>
#include <string>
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

    // The password dialog's answers, taken in order; with none left (or a cancel) the user cancels.
    struct PinAnswer {
        std::string text;  // UTF-8
        BYTE options = 0;  // 0x01 ask every time, 0x02 save
        bool cancel = false;
    };
    std::deque<PinAnswer> pinAnswers;
    // What each asked text saw: the configuration's mode, the dialog's mode, the entry, the attempts shown.
    struct PinAsked {
        DWORD configMode, mode, which, triesLeft, unblockTriesLeft, state;
        BYTE modeFlags, saveBox, keepBox;
        DWORD mainType, unblockType;
        std::string title, headerAsk, readerName, containerName;
        std::string rows;  // the shown rows as digits 1..13
    };
    std::vector<PinAsked> pinAsked;
    // Queues a text entered with its options; Twice queues it for the two entries of a new password.
    void Enter(const std::string &text, BYTE options = 0) { pinAnswers.push_back({text, options, false}); }
    void EnterTwice(const std::string &text, BYTE options = 0) {
        Enter(text, options);
        Enter(text, options);
    }

private:
    ENGINE_SCREEN_HOOKS previous_{};
};

}  // namespace zt::carrier::testing
