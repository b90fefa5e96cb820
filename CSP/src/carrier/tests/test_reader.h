// The test reader: a reader module built as a library of its own that the tests register like any configured
// reader ("\CONFIG\KeyDevices\TESTRDR\<connect>"), one instance per connect string. It is a scripting harness,
// not a reader of real carriers: each instance answers from its state below, which the test sets through the
// library's exported getter, and logs every carrier call it receives.
#pragma once

#include <stdint.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "card_sim.h"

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
    uint32_t containerLevel = 0;  // the level a card tells of its containers; 0: the reader does not tell one
    bool removable = false;
    bool uniqueNumbers = false;
    // Its containers are protected by the provider's encryption carrier (support flag 2).
    bool needsEncryptionCarrier = false;
    std::string unique;
    std::string userName;
    std::string appletText;
    std::string carrierType = "TESTCARRIER";
    std::string appletTerm;

    // Folders and files over the instance's real folder: the folder open ("" the carrier's root), the default
    // folder, the open file, and how the carrier moves bytes: at most this many per read or write (0: all),
    // a size it cannot tell (answered with 50), a resize that sets this many bytes less than asked.
    std::string openFolder;
    bool folderIsOpen = false;
    std::string defaultFolder;
    int openFile = -1;
    uint64_t transferLimit = 0;
    bool sizeUnknown = false;
    uint64_t resizeShortBy = 0;
    // The carrier's free bytes (negative: it cannot tell), and the folder it proposes for a new container when
    // asked to enumerate in mode 1 (empty: none).
    int64_t freeSpace = -1;
    std::string proposedFolder;
    // Folders the carrier lists besides those it has, as a configured list of a carrier that makes its folders
    // with the first container.
    std::vector<std::string> listedFolders;

    // The module's icon: the images of its set (each filled with its own size's low byte); empty: no icon.
    struct IconImage {
        uint32_t width = 0, height = 0, bits = 0, size = 0;
    };
    std::vector<IconImage> icon;

    // Authentication: per kind code its type word, its term and phrase (none when absent), and its password
    // information (minimum, maximum, UTF-8); the carrier's SESPAKE parameter-set ids; the provider's callback
    // table and context as the carrier layer handed them over.
    struct PasswordInfo {
        uint32_t minimum = 0, maximum = 0, utf8 = 0;
    };
    std::map<uint32_t, uint32_t> passwordTypes;
    std::map<uint32_t, std::string> terms;
    std::map<uint32_t, std::string> phrases;
    std::map<uint32_t, PasswordInfo> passwordInfo;
    std::vector<uint32_t> sespakeIds;
    bool takesCallbacks = true;
    std::vector<uint8_t> providerInfo;
    // Secure messaging: file traffic moves through those services. A write enciphers the bytes (entry 1) and
    // MACs what it sends (entry 3), keeping the MACs in hex in order; a read deciphers what the card answers
    // (entry 2). The card keeps what it was sent; a service's failure ends the carrier call with its code.
    bool secureMessaging = false;
    std::vector<std::string> macs;

    // A card that never demands a login for a change, a clear of tries or a restore, and keeps no default
    // folder of its own (it answers 50, so the carrier layer writes def.key).
    bool loginFreeCard = false;
    // Logins per kind code: the password, the attempts left of the most, whether the kind is logged in, and the
    // carrier's default password (empty: none). The unblocking kind's login lets the counter be cleared and the
    // default login be restored; a kind in demandLogin makes every file open ask for its login first; with
    // neverDemandsLogin every kind counts as logged in. Every text a login or a change received is kept as sent.
    struct Login {
        std::string password;
        uint32_t tries = 10, maxTries = 10;
        bool loggedIn = false;
        std::string defaultPassword;
    };
    std::map<uint32_t, Login> logins;
    uint32_t unblockingKind = 0;
    uint32_t demandLogin = 0;
    bool neverDemandsLogin = false;
    std::vector<std::string> presented;
    // Called at every login before the password is checked (outside tests of timing: unset).
    std::function<void()> onLogin;
    // The card's keys and generator (a functional carrier: universalFlags with 0x08).
    Card card;

    // Scripted answers per function id, taken in order before the state answers; kRun lets the state answer.
    std::map<uint32_t, std::deque<uint32_t>> answers;
    // The carrier calls, counted from 1; the call numbered failAt (when set) answers failCode, and every later
    // call laterCode when that is set (a carrier taken out for good).
    std::vector<Call> log;
    // Every write as "<file> <first byte in hex> <length>", the file being the one opened last.
    std::vector<std::string> writes;
    uint64_t calls = 0;
    uint64_t failAt = 0;
    uint32_t failCode = 0;
    uint32_t laterCode = 0;

    void reset() {
        std::string keep = folder;
        lockCount = deepestLock = 0;
        applets = 1;
        machine = selectedApplet = 0;
        universalFlags = fkcFlags = passwordFlags = containerLevel = 0;
        removable = uniqueNumbers = needsEncryptionCarrier = false;
        unique.clear();
        userName.clear();
        appletText.clear();
        carrierType = "TESTCARRIER";
        appletTerm.clear();
        answers.clear();
        log.clear();
        writes.clear();
        calls = failAt = 0;
        failCode = 0;
        laterCode = 0;
        folder = keep;
        openFolder.clear();
        folderIsOpen = false;
        defaultFolder.clear();
        closeFile();
        transferLimit = 0;
        passwordTypes.clear();
        terms.clear();
        phrases.clear();
        passwordInfo.clear();
        sespakeIds.clear();
        takesCallbacks = true;
        providerInfo.clear();
        secureMessaging = false;
        macs.clear();
        sizeUnknown = false;
        resizeShortBy = 0;
        freeSpace = -1;
        proposedFolder.clear();
        icon.clear();
        loginFreeCard = false;
        logins.clear();
        unblockingKind = demandLogin = 0;
        neverDemandsLogin = false;
        presented.clear();
        onLogin = nullptr;
        card = Card{};
    }
    void closeFile() {
        if (openFile >= 0) ::close(openFile);
        openFile = -1;
    }
    // The path of a name in the open folder.
    std::string pathOf(const std::string &name) const {
        return folder + (openFolder.empty() ? "" : "/" + openFolder) + "/" + name;
    }
};

// The module's nickname and the getter of an instance's state by connect string (made on first use).
constexpr char kNickname[] = "TESTRDR";
constexpr char kStateGetter[] = "test_reader_state";
using StateGetter = State *(*)(const char *connect);
// The card's owner storing a SESPAKE password point (see card::SetSespakePassword); the salt is 16 bytes.
constexpr char kSespakePasswordSetter[] = "test_reader_set_sespake_password";
using SespakePasswordSetter = bool (*)(const char *connect, uint32_t kind, uint32_t curveId, const char *password,
                                       const uint8_t *cardSalt, uint8_t ind);

// An instance of the test display module (a trusted display): its answers to the four calls and what it was
// shown. Asks take the scripted answers in order (none left: confirmed).
struct Display {
    uint32_t initAnswer = 0;
    uint32_t dataAnswer = 0;  // to the data and to the hash value
    std::deque<uint32_t> askAnswers;
    int inits = 0;
    std::string title, containerName;
    uint32_t codePage = 0;
    std::vector<uint8_t> data, hash;
    std::vector<uint32_t> silentFlags;  // of each ask
};
constexpr char kDisplayNickname[] = "TESTHVIS";
constexpr char kDisplayGetter[] = "test_display_state";
using DisplayGetter = Display *(*)(const char *connect);

}  // namespace test_reader
