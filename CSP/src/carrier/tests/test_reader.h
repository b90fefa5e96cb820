// The test reader: a reader module built as a library of its own that the tests register like any configured
// reader ("\CONFIG\KeyDevices\TESTRDR\<connect>"), one instance per connect string. It is a scripting harness,
// not a reader of real carriers: each instance answers from its state below, which the test sets through the
// library's exported getter, and logs every carrier call it receives.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace test_reader {

// A queued answer that lets the call run on the instance's state instead of answering it.
constexpr uint32_t kRun = 0xFFFFFFFFu;

struct Call {
    uint32_t id;
    std::string detail;  // the block's fields that matter to the tests, as text
    uint32_t answer;
};

struct State {
    std::mutex mutex;
    std::string folder;  // the instance's own temporary folder

    // Lock and connection.
    int lockCount = 0;
    int deepestLock = 0;
    uint32_t applets = 1;
    uint32_t machine = 0;
    uint32_t selectedApplet = 0;

    // Flag words and texts the module reports.
    uint32_t universalFlags = 0;
    uint32_t fkcFlags = 0;
    uint32_t passwordFlags = 0;
    bool removable = false;
    bool uniqueNumbers = false;
    std::string unique;
    std::string userName;
    std::string appletText;
    std::string carrierType = "TESTCARRIER";
    std::string appletTerm;

    // Scripted answers per function id, taken in order before the state answers; kRun lets the state answer.
    std::map<uint32_t, std::deque<uint32_t>> answers;
    // The carrier calls, counted from 1; the call numbered failAt (when set) answers failCode.
    std::vector<Call> log;
    uint64_t calls = 0;
    uint64_t failAt = 0;
    uint32_t failCode = 0;

    void reset() {
        std::string keep = folder;
        lockCount = deepestLock = 0;
        applets = 1;
        machine = selectedApplet = 0;
        universalFlags = fkcFlags = passwordFlags = 0;
        removable = uniqueNumbers = false;
        unique.clear();
        userName.clear();
        appletText.clear();
        carrierType = "TESTCARRIER";
        appletTerm.clear();
        answers.clear();
        log.clear();
        calls = failAt = 0;
        failCode = 0;
        folder = keep;
    }
};

// The module's nickname and the getter of an instance's state by connect string (made on first use).
constexpr char kNickname[] = "TESTRDR";
constexpr char kStateGetter[] = "test_reader_state";
using StateGetter = State *(*)(const char *connect);

}  // namespace test_reader
