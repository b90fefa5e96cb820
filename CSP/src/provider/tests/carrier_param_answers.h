// The carrier stand-in grown by the calls that provider parameters forward to the carrier layer: each is
// recorded with its arguments and answered from one settable answer, so that a test sees what reached the
// layer and what came back.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "provider/kcar.h"

namespace zt::provider::testing {

class CarrierParamAnswers {
public:
    // What every recorded call answers: its result (TRUE/FALSE or, for calls that return a code, 0 or that
    // code), the last error of a failure, the bytes of a buffer or record and the value of a word.
    struct Answer {
        BOOL result = TRUE;
        DWORD code = 0;
        std::vector<BYTE> bytes;
        DWORD word = 0;
    };

    static CarrierParamAnswers &Instance();
    // Puts the stand-in's layer with these calls in force; Uninstall restores "no carrier layer".
    void Install();
    void Uninstall();
    void SetAnswer(const Answer &answer);
    // The calls so far, each as "name arg arg ...", in order; Clear forgets them.
    std::vector<std::string> Calls() const;
    void Clear();
    // Runs inside kcar_set_pin_nk and kcar_change_pin_nk before they answer (null: nothing).
    void DuringSplitPin(std::function<void()> hook);

private:
    CarrierParamAnswers() = default;
    friend struct ParamAnswersAccess;

    KvCCarrierLayer layer_{};
    mutable std::mutex mutex_;
    Answer answer_;
    std::vector<std::string> calls_;
    std::function<void()> duringSplitPin_;
};

}  // namespace zt::provider::testing
