// The carrier layer's message boxes: its own questions, and readers' messages that close themselves once the
// reader reports its event, seen through a scripted screen.
#include <dirent.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <winapi/errors.h>

#include "carrier/messages.h"
#include "carrier/open_container.h"
#include "provider/container_record.h"
#include "provider/provparams_carrier.h"
#include "reader_script.h"
#include "screen_script.h"

namespace {

using zt::carrier::testing::InstallTestReaders;
using zt::carrier::testing::OpenOnTestReader;
using zt::carrier::testing::ScriptedScreen;

size_t MsgThreadCount() {
    size_t count = 0;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
}

// An interrogation routine: reports its event from its given call on; counts its calls.
struct MsgReader {
    std::atomic<int> calls{0};
    int eventAt = 1;
    static DWORD Interrogate(void *argument) {
        auto *reader = static_cast<MsgReader *>(argument);
        return ++reader->calls >= reader->eventAt ? 1 : 0;
    }
};

class CarrierMessages : public testing::Test {
protected:
    CarrierMessages() { open_.container()->carrier = open_.params(); }
    ~CarrierMessages() override { open_.container()->carrier = nullptr; }
    TRdrProviderContext_ Context() {
        return {{reinterpret_cast<uint64_t>(open_.ctx()), reinterpret_cast<uint64_t>(open_.params()),
                 reinterpret_cast<uint64_t>(open_.container()), 0, 0}};
    }
    DWORD Show(DWORD kind, MsgReader *reader = nullptr) {
        return Carrier_ShowMessage("Press the button on the token", reader != nullptr ? MsgReader::Interrogate : nullptr,
                                   reader, kind, Context());
    }
    // What the screen does with a box that may close itself: it holds its mutex while the box is open and lets the
    // event routine decide when the box closes.
    static DWORD ScreenRunsEvent(const KV_MESSAGE_RECORD *record, void *open) {
        pthread_mutex_t shown = PTHREAD_MUTEX_INITIALIZER;
        pthread_mutex_lock(&shown);
        const DWORD closed = record->event(open, &shown);
        pthread_mutex_unlock(&shown);
        return closed;
    }

    bool installed_ = (InstallTestReaders({"msg"}), true);
    OpenOnTestReader open_{"msg", "boxes"};
    ScriptedScreen screen_;
};

TEST_F(CarrierMessages, AReaderMessageIsShownForKindsOneToThreeAndNeverForASilentContainer) {
    std::vector<KV_MESSAGE_RECORD> shown;
    std::string text;
    screen_.display = [&](const KV_MESSAGE_RECORD *record) {
        shown.push_back(*record);
        text = record->text;
        return DWORD{0};
    };
    const struct {
        DWORD kind;
        DWORD answer;
    } rows[] = {{0, ERROR_INVALID_PARAMETER}, {1, 0}, {2, 0}, {3, 0}, {4, ERROR_INVALID_PARAMETER}};
    for (const auto &row : rows) EXPECT_EQ(Show(row.kind), row.answer) << row.kind;
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[1].style, 2u);
    EXPECT_NE(shown[1].title, nullptr);
    EXPECT_EQ(shown[1].event, nullptr) << "no interrogation routine, no automatic close";
    EXPECT_EQ(text, "Press the button on the token");
    EXPECT_EQ(Carrier_ShowMessage(nullptr, nullptr, nullptr, 1, Context()), DWORD{ERROR_INVALID_PARAMETER});
    MsgReader reader;
    EXPECT_EQ(Carrier_ShowMessage("no argument", MsgReader::Interrogate, nullptr, 1, Context()), 0u);
    EXPECT_EQ(reader.calls, 0) << "a routine without its argument is never called";

    open_.container()->acquireFlags = KCAR_OPEN_SILENT;
    EXPECT_EQ(Show(3), DWORD{NTE_SILENT_CONTEXT});
    EXPECT_EQ(shown.size(), 4u);
}

TEST_F(CarrierMessages, TheReadersEventRaisesOneCloseRequestThatIsTakenOnce) {
    // A thread started and joined first, so that a runtime's own helper threads (a sanitizer's) already run.
    std::thread([] {}).join();
    const size_t threads = MsgThreadCount();
    open_.container()->carrierState[KVC_STATE_AUTO_WINDOW] = open_.params();
    // A screen that leaves the request to the application: it stays open until the request is up.
    screen_.display = [&](const KV_MESSAGE_RECORD *record) {
        EXPECT_NE(record->event, nullptr);
        while (__atomic_load_n(&open_.params()->close_autownd_request, __ATOMIC_SEQ_CST) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return DWORD{0};
    };
    MsgReader reader;
    EXPECT_EQ(Show(1, &reader), 0u);
    EXPECT_EQ(reader.calls, 1);
    EXPECT_EQ(MsgThreadCount(), threads) << "the interrogation thread is joined";
    EXPECT_EQ(kcar_should_close_autownd(open_.container()), 1u);
    EXPECT_EQ(kcar_should_close_autownd(open_.container()), 0u);

    // A screen that runs the event routine closes the box itself and takes the request.
    screen_.display = [&](const KV_MESSAGE_RECORD *record) { return ScreenRunsEvent(record, open_.params()); };
    MsgReader second;
    second.eventAt = 2;
    EXPECT_EQ(Show(2, &second), 0u);
    EXPECT_EQ(second.calls, 2);
    EXPECT_EQ(kcar_should_close_autownd(open_.container()), 0u);
    EXPECT_EQ(MsgThreadCount(), threads);
    open_.container()->carrierState[KVC_STATE_AUTO_WINDOW] = nullptr;
}

TEST_F(CarrierMessages, ARequestLeftByAnEarlierBoxDoesNotCloseTheNextOne) {
    open_.params()->close_autownd_request = 1;
    std::future<DWORD> event;
    std::atomic<bool> userClosed{false};
    screen_.display = [&](const KV_MESSAGE_RECORD *record) {
        pthread_mutex_t shown = PTHREAD_MUTEX_INITIALIZER;
        pthread_mutex_lock(&shown);
        event = std::async(std::launch::async, [&] { return record->event(open_.params(), &shown); });
        // The event routine must still wait: nothing has happened on the reader.
        EXPECT_EQ(event.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout);
        userClosed = true;
        pthread_mutex_unlock(&shown);
        const DWORD closed = event.get();
        pthread_mutex_destroy(&shown);
        return closed;
    };
    MsgReader never;
    never.eventAt = 1000;
    EXPECT_EQ(Show(3, &never), 0u);
    EXPECT_TRUE(userClosed);
}

TEST_F(CarrierMessages, TheCarrierLayersQuestionsAnswerAgreementOrTheScreensCode) {
    std::vector<std::string> texts;
    DWORD answer = 0;
    screen_.display = [&](const KV_MESSAGE_RECORD *record) {
        texts.push_back(record->text);
        EXPECT_EQ(record->style, texts.size() == 7 ? 1u : 3u);
        return answer;
    };
    for (DWORD given : {DWORD{0}, DWORD{SCARD_W_CANCELLED_BY_USER}}) {
        answer = given;
        texts.clear();
        const DWORD agreed = given == 0 ? 1 : 0;
        EXPECT_EQ(carrier_wnd_read(open_.ctx(), nullptr), given);
        EXPECT_EQ(carrier_wnd_write(open_.ctx(), nullptr, open_.params(), nullptr), given);
        EXPECT_EQ(downgrade_secure_level_wnd(open_.ctx(), nullptr), given);
        EXPECT_EQ(ask_unknown_format(open_.ctx(), nullptr), given);
        EXPECT_EQ(carrier_delete_parts(open_.ctx(), nullptr, open_.params()), agreed);
        EXPECT_EQ(change_expiring_sespake_password(open_.ctx(), nullptr), agreed);
        EXPECT_EQ(auto_format_warning(open_.ctx(), nullptr, 0, 0), agreed);
        ASSERT_EQ(texts.size(), 7u);
        EXPECT_NE(texts[4].find("split"), std::string::npos) << texts[4];
    }
}

}  // namespace
