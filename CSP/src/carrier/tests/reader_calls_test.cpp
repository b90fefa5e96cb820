// The reader-call driver against the test reader: the retry pattern, the request steps and their bounds,
// capture, connect, applet selection, file open and logout, read from the reader's call log.
#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include <support/supsys_ids.h>

#include "carrier/layer.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/reader_calls.h"
#include "container/file_set.h"
#include "reader_script.h"

namespace {

using zt::carrier::testing::InstallTestReaders;
using zt::carrier::testing::OpenOnTestReader;

constexpr uint32_t kLock = SUPSYS_FUN_LOCK, kConnect = SUPSYS_FUN_CONNECT_CARRIER, kMachine = SUPSYS_FUN_LOCAL_MACHINE,
                   kSelect = SUPSYS_FUN_SELECT_APPLET, kLogout = SUPSYS_FUN_LOGOUT, kFileOpen = SUPSYS_FUN_FILE_OPEN;

class ReaderCalls : public testing::Test {
protected:
    // Scripts the next answers of a function id.
    void Answer(uint32_t id, std::initializer_list<uint32_t> answers, int times = 1) {
        for (int i = 0; i < times; ++i)
            for (uint32_t answer : answers) open_.reader().answers[id].push_back(answer);
    }
    size_t Count(uint32_t id) {
        return static_cast<size_t>(std::count_if(open_.reader().log.begin(), open_.reader().log.end(),
                                                 [id](const test_reader::Call &call) { return call.id == id; }));
    }
    void ForgetLog() {
        open_.reader().log.clear();
        open_.reader().calls = 0;
    }
    DWORD Connect() {
        DWORD applets = 0;
        return car_connect_carrier(ctx(), container(), params(), &applets);
    }
    _KV_CALL_CTX_ *ctx() { return open_.ctx(); }
    _CRYPT_CONTAINER_ *container() { return open_.container(); }
    current_params *params() { return open_.params(); }

    // The reader is registered before the record is opened on it.
    bool installed_ = (InstallTestReaders({"calls"}), true);
    OpenOnTestReader open_{"calls", "test", KCAR_OPEN_MACHINE_KEYSET};
};

TEST_F(ReaderCalls, ConnectCapturesTheReaderWithTheLockRequestAndCountsTheApplets) {
    open_.reader().applets = 3;
    DWORD applets = 0;
    ASSERT_EQ(car_connect_carrier(ctx(), container(), params(), &applets), 0u);
    EXPECT_EQ(applets, 3u);
    EXPECT_EQ(params()->applet_count, 3u);
    EXPECT_EQ(params()->reader_state & (READER_CAPTURED | READER_CONNECTED), READER_CAPTURED | READER_CONNECTED);
    EXPECT_EQ(open_.calls(), "2301 flags=0x20 value=0 -> 0x0\n2303  -> 0x0\n");
    EXPECT_EQ(car_connect_carrier(ctx(), container(), nullptr, &applets), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(car_connect_carrier(ctx(), container(), params(), nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ReaderCalls, AReselectRequestBeforeAnyConnectionFailsAndReleasesTheReader) {
    for (uint32_t request : {RDR_REQUEST_SELECT_APPLET, RDR_REQUEST_OPEN_FOLDER, RDR_REQUEST_OPEN_FILE}) {
        Answer(kConnect, {request});
        EXPECT_EQ(Connect(), static_cast<DWORD>(NTE_FAIL)) << std::hex << request;
        EXPECT_EQ(params()->reader_state & (READER_CAPTURED | READER_CONNECTED), 0);
        EXPECT_EQ(open_.reader().lockCount, 0);
    }
    EXPECT_EQ(open_.ids(), "2301 2303 2302 2301 2303 2302 2301 2303 2302");
}

TEST_F(ReaderCalls, CapturesDoNotNestAndRestoreTheSelectedApplet) {
    open_.reader().applets = 2;
    ASSERT_EQ(crdr_select_applet(ctx(), container(), params(), 1), 0u);
    EXPECT_EQ(params()->applet_index, 1u);
    ASSERT_EQ(car_capture_reader(ctx(), container(), params()), 0u);
    EXPECT_EQ(open_.reader().deepestLock, 1);
    car_release_reader(params());
    car_release_reader(params());
    EXPECT_EQ(open_.reader().lockCount, 0);
    ForgetLog();
    ASSERT_EQ(car_capture_reader(ctx(), container(), params()), 0u);
    EXPECT_EQ(open_.calls(), "2301 flags=0x20 value=0 -> 0x0\n230A 1 -> 0x0\n");
    EXPECT_EQ(car_capture_reader(ctx(), container(), nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ReaderCalls, AStepAnsweredWithItsOwnRequestEndsAfterThatStep) {
    ASSERT_EQ(crdr_select_applet(ctx(), container(), params(), 0), 0u);
    ForgetLog();
    // The top logout meets a logout request; the request's own logout then meets it twenty times, each time
    // served by a nested logout, and so ends with the reader's last code: the request itself.
    Answer(kLogout, {RDR_REQUEST_LOGOUT});
    Answer(kLogout, {RDR_REQUEST_LOGOUT, 0}, KCAR_READER_ROUNDS);
    EXPECT_EQ(car_logout(ctx(), container(), params()), static_cast<DWORD>(NTE_FAIL));
    EXPECT_EQ(Count(kLogout), 1u + 2 * KCAR_READER_ROUNDS) << "no second step of the outer request";
    EXPECT_TRUE(open_.reader().answers[kLogout].empty());
}

// A log-out request is served by dropping the session and logging out, then the call is repeated. Where secure
// messaging is in use and no session came up since, the request met again ends the call: nothing short of an
// authentication gives the reader a session. Elsewhere the rounds run out as for any repeated request.
TEST_F(ReaderCalls, ALogoutRequestMetAgainWithoutASessionEndsTheCall) {
    const struct {
        DWORD fkcFlags;
        DWORD result;
        size_t opens, logouts;
    } cases[] = {
        {FKC_SECURE_MESSAGING, SCARD_W_CARD_NOT_AUTHENTICATED, 2, 1},
        {0, NTE_FAIL, KCAR_READER_ROUNDS, KCAR_READER_ROUNDS},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.fkcFlags);
        ASSERT_EQ(crdr_select_applet(ctx(), container(), params(), 0), 0u);
        ForgetLog();
        params()->fkc_flags = test.fkcFlags;
        Answer(kFileOpen, {RDR_REQUEST_LOGOUT}, KCAR_READER_ROUNDS);
        EXPECT_EQ(car_file_open(ctx(), container(), params(), "r", CARRIER_FILE_HEADER), test.result);
        EXPECT_EQ(Count(kFileOpen), test.opens);
        EXPECT_EQ(Count(kLogout), test.logouts);
        open_.reader().answers[kFileOpen].clear();
    }
    params()->fkc_flags = 0;
}

TEST_F(ReaderCalls, AReconnectDemandedEveryRoundGivesUpAfterTwentyRounds) {
    Answer(kFileOpen, {RDR_REQUEST_RECONNECT}, 2 * KCAR_READER_ROUNDS);
    EXPECT_EQ(car_file_open(ctx(), container(), params(), "r", CARRIER_FILE_HEADER), static_cast<DWORD>(NTE_FAIL));
    EXPECT_EQ(Count(kFileOpen), static_cast<size_t>(KCAR_READER_ROUNDS));
    EXPECT_EQ(Count(kConnect), static_cast<size_t>(KCAR_READER_ROUNDS));
    EXPECT_EQ(Count(kMachine), static_cast<size_t>(KCAR_READER_ROUNDS));
    EXPECT_EQ(open_.reader().machine, static_cast<uint32_t>(KCAR_OPEN_MACHINE_KEYSET));
    EXPECT_EQ(Count(kLock), 1u);
}

TEST_F(ReaderCalls, AReconnectThatFindsAnotherAppletCountReportsTheCarrierRemoved) {
    ASSERT_EQ(Connect(), 0u);
    open_.reader().applets = 2;
    Answer(kFileOpen, {RDR_REQUEST_RECONNECT});
    EXPECT_EQ(car_file_open(ctx(), container(), params(), "r", CARRIER_FILE_HEADER),
              static_cast<DWORD>(SCARD_W_REMOVED_CARD));
    EXPECT_EQ(Count(kMachine), 0u) << "nothing is bound to another carrier";
}

TEST_F(ReaderCalls, ANewUniqueNumberAtReselectionReportsTheCarrierRemoved) {
    open_.reader().uniqueNumbers = true;
    open_.reader().unique = "0001";
    params()->names->media_unique = zt::carrier::CopyText(ctx(), "0001");
    ASSERT_EQ(crdr_select_applet(ctx(), container(), params(), 0), 0u);
    for (const char *other : {"0002", "00001", "01"}) {
        open_.reader().unique = other;
        EXPECT_EQ(crdr_select_applet(ctx(), container(), params(), 0), static_cast<DWORD>(SCARD_W_REMOVED_CARD))
            << other;
    }
    // A request met while reading the number starts the next round without the driver.
    open_.reader().unique = "0001";
    Answer(SUPSYS_FUN_UNIQUE_GET, {RDR_REQUEST_RECONNECT});
    ForgetLog();
    EXPECT_EQ(crdr_select_applet(ctx(), container(), params(), 0), 0u);
    EXPECT_EQ(Count(kSelect), 2u);
    EXPECT_EQ(Count(kConnect), 0u);
}

TEST_F(ReaderCalls, AFileOpenAnsweredWithAReopenRequestEndsAtTheDepthLimit) {
    // The test reader opens real files: the file to read is there.
    std::ofstream(open_.reader().folder + "/primary.key").put('\0');
    ASSERT_EQ(car_file_open(ctx(), container(), params(), "r", CARRIER_FILE_PRIMARY), 0u);
    EXPECT_EQ(open_.calls().substr(open_.calls().find("6302")), "6302 mode=0x1 primary.key 2 -> 0x0\n");
    EXPECT_STREQ(params()->open_file_access, "r");
    EXPECT_EQ(params()->open_file_index, 1);
    EXPECT_EQ(car_file_open(ctx(), container(), params(), "w", CARRIER_FILE_HEADER), 0u) << "a file is open";
    params()->reader_state &= ~READER_FILE;
    ForgetLog();
    Answer(kFileOpen, {RDR_REQUEST_OPEN_FILE}, 50);
    EXPECT_EQ(car_file_open(ctx(), container(), params(), "r", CARRIER_FILE_PRIMARY), static_cast<DWORD>(NTE_FAIL));
    EXPECT_EQ(Count(kFileOpen), static_cast<size_t>(zt::carrier::kHandlerDepthLimit + 1));
}

TEST_F(ReaderCalls, FilesAreOpenedByNameAndNumberAndCheckedBeforeTheReaderIsAsked) {
    ASSERT_EQ(car_file_open(ctx(), container(), params(), "+wr", CARRIER_FILE_HEADER), 0u);
    EXPECT_STREQ(params()->open_file_access, "+wr");
    EXPECT_NE(open_.calls().find("6302 mode=0x7 header.key 3"), std::string::npos) << open_.calls();
    EXPECT_EQ(car_file_open(ctx(), container(), params(), "r", CARRIER_FILES),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(car_file_open(ctx(), container(), params(), nullptr, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A record that names only a carrier has no container folder to open a file in.
    params()->reader_state &= ~READER_FILE;
    params()->universal_flags = UNIVERSAL_HAS_FOLDERS;
    params()->names->flags = CARRIER_ONLY;
    EXPECT_EQ(car_file_open(ctx(), container(), params(), "r", CARRIER_FILE_NAME),
              static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
}

TEST_F(ReaderCalls, LogoutGivesTheReadersLastCodeAfterTwentyRounds) {
    Answer(kLogout, {RDR_REQUEST_SELECT_APPLET}, KCAR_READER_ROUNDS);
    EXPECT_EQ(car_logout(ctx(), container(), params()), static_cast<DWORD>(RDR_REQUEST_SELECT_APPLET));
    EXPECT_EQ(Count(kLogout), static_cast<size_t>(KCAR_READER_ROUNDS));
    EXPECT_EQ(Count(kSelect), static_cast<size_t>(KCAR_READER_ROUNDS + 1)) << "the first selection and each request";
    EXPECT_EQ(car_logout(ctx(), container(), params()), 0u);
}

TEST_F(ReaderCalls, AFinalCodeEndsTheCallAtOnce) {
    open_.reader().failAt = 2;
    open_.reader().failCode = SCARD_E_NO_SMARTCARD;
    EXPECT_EQ(Connect(), static_cast<DWORD>(SCARD_E_NO_SMARTCARD));
    EXPECT_EQ(open_.ids(), "2301 2303 2302");
    ASSERT_EQ(Connect(), 0u);
    EXPECT_EQ(car_local_machine(ctx(), container(), params(), 0), 0u);
    EXPECT_EQ(open_.reader().machine, 0u);
    Answer(kMachine, {ERROR_ACCESS_DENIED});
    EXPECT_EQ(car_local_machine(ctx(), container(), params(), 1), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
