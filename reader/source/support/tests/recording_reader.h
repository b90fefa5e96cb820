// A reader module that records every argument block it receives, so that the carrier interface is checked
// against what arrives at a module.
//
// Its table holds only the call wrapper, which the dispatcher hands every function id. An id without an
// answer set by the test is answered with 50, as by a module that lacks it.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "support/supsys.h"

class RecordingReader {
public:
    struct Call {
        DWORD id;
        void *block;  // where the block was
        std::vector<unsigned char> bytes;  // what it held when it arrived (empty for blocks of unknown size)
    };
    using Answer = std::function<DWORD(void *block)>;

    RecordingReader();
    RecordingReader(const RecordingReader &) = delete;
    RecordingReader &operator=(const RecordingReader &) = delete;

    const TSupSysContext_ *instance() const { return &instance_; }
    TSupSysContext_ *instance() { return &instance_; }

    void answer(DWORD id, Answer answer) { answers_[id] = std::move(answer); }
    void answer(DWORD id, DWORD status) {
        answers_[id] = [status](void *) { return status; };
    }

    const std::vector<Call> &calls() const { return calls_; }
    std::vector<DWORD> ids() const;

    // The block of call `index` as it arrived.
    template <typename Block>
    Block block(size_t index) const {
        Block copy{};
        EXPECT_LT(index, calls_.size());
        if (index >= calls_.size()) return copy;
        EXPECT_EQ(calls_[index].bytes.size(), sizeof(Block)) << "call " << index;
        memcpy(static_cast<void *>(&copy), calls_[index].bytes.data(),
               std::min(sizeof(Block), calls_[index].bytes.size()));
        return copy;
    }

private:
    static DWORD wrapper(void *context, void *block);

    TSupSysContext_ instance_{};
    std::map<DWORD, Answer> answers_;
    std::vector<Call> calls_;
};
