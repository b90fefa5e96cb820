// The Rutoken carrier modules through their tables on simulated tokens in this process: registration by model,
// applet selection and the dispatch by applet, names and flags, logins, PIN changes and carrier parameters with
// the token's counters, folders and files of the file-system and ECP applets, the PIN-pad's length prefix, the
// carrier's names, and answers that make no sense.
#include <gtest/gtest.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include <cstring>
#include <string>
#include <vector>

#include "cardsim/micron.h"
#include "hex.h"
#include "rutoken/rutoken_media.h"
#include "support/rdr.h"
#include "token_testing.h"

namespace zt::rutoken::testing {
namespace {

using cardsim::Bytes;

constexpr char kEcpConfig[] = "\\config\\KeyCarriers\\RutokenECP\\Default";
constexpr uint16_t kFilesRoot = 0x1003;
constexpr uint32_t kUser = 0x20, kAdmin = 0x10;

struct Ecp : ModuleOnToken {
    Ecp() : ModuleOnToken(rutokenecp_media_get_table(), kRutokenModelEcp, kAtrEcp) {}
};

cardsim::File *FilesRoot(cardsim::Card &card) { return card.MasterFile().Child(kRutokenAppFolder)->Child(kFilesRoot); }
cardsim::File *Container(cardsim::Card &card, uint16_t id) {
    return card.MasterFile().Child(kRutokenAppFolder)->Child(kRutokenContainerRoot)->Child(id);
}

DWORD Param(ModuleOnToken &module, uint32_t param, uint32_t &value) {
    TRdrParamBlock_ block{param, value};
    const DWORD status = module.call(SUPSYS_FUN_GET_PARAM, &block);
    value = block.value;
    return status;
}

DWORD Login(ModuleOnToken &module, uint32_t kind, const std::string &pin, uint32_t *tries = nullptr) {
    TRdrLoginBlock_ block{kind, pin.size(), pin.c_str(), 0xFFu};
    const DWORD status = module.call(SUPSYS_FUN_LOGIN, &block);
    if (tries != nullptr) *tries = block.word;
    return status;
}

DWORD OpenFolder(ModuleOnToken &module, const char *name, bool create) {
    TRdrFolderOpenBlock_ block{strlen(name), name, {8, static_cast<uint8_t>(create ? RDR_MODE_CREATE : 0), {}}};
    return module.call(SUPSYS_FUN_FOLDER_OPEN, &block);
}

DWORD OpenFile(ModuleOnToken &module, const char *name, uint32_t number, bool create) {
    TRdrFileOpenBlock_ block{{8, static_cast<uint8_t>(RDR_MODE_READ | (create ? RDR_MODE_CREATE : 0)), {}},
                             name != nullptr ? strlen(name) : 0,
                             name,
                             number};
    return module.call(SUPSYS_FUN_FILE_OPEN, &block);
}

// One read or write call: its result and the length it left.
DWORD Transfer(ModuleOnToken &module, DWORD id, uint64_t offset, uint64_t length, void *buffer, uint64_t &left) {
    TRdrFileIoBlock_ block{offset, length, buffer};
    const DWORD status = module.call(id, &block);
    left = block.length;
    return status;
}

DWORD Text(ModuleOnToken &module, DWORD id, uint64_t capacity, bool buffer, std::string &text, uint64_t &length) {
    std::vector<char> room(capacity + 1, '\x7F');
    TSupSysStringBlock_ block{capacity, buffer ? room.data() : nullptr};
    const DWORD status = module.call(id, &block);
    length = block.length;
    text = buffer ? std::string(room.data(), strnlen(room.data(), room.size())) : "";
    return status;
}

// ---- Registration, applets, names ----

TEST(RutokenModules, EachModelRegistersThroughItsOwnTable) {
    struct Row {
        const TSupSysFunctionTable_ *(*getter)();
        uint64_t entries;
        int32_t model;
        DWORD registered;
        const char *name;
    };
    const Row rows[] = {
        {rutoken_media_get_table, 46, kRutokenModelS, 0, "Rutoken S"},
        {rutokenecp_media_get_table, 46, kRutokenModelEcp, 0, "Rutoken ECP"},
        {rutokenlite_media_get_table, 46, kRutokenModelLite, 0, "Rutoken Lite"},
        {rutokenecpsc_media_get_table, 46, kRutokenModelEcpSc, 0, "Rutoken ECP Smart Card"},
        {rutokenlitesc2_media_get_table, 46, kRutokenModelLiteSc2, 0, "Rutoken Lite Smart Card"},
        {rutokenpinpad_media_get_table, 48, kRutokenModelPinPad, 0, "Rutoken PINPad"},
        {rutokenfkcold_media_get_table, 46, kRutokenModelFkcOld, 0, "Korvel Rutoken"},
        {rutokenecpm_media_get_table, 46, kRutokenModelEcpM, 0, "Rutoken 2151"},
        {rutokenecpmsc_media_get_table, 46, kRutokenModelEcpMSc, 0, "Rutoken 2151 SmartCard"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.getter()->count, row.entries);
        TSupSysContext_ instance{};
        instance.table = row.getter();
        TSupSysRegisterBlock_ registration{};
        ASSERT_EQ(supsys_call(&instance, SUPSYS_FUN_REGISTER, &registration), row.registered);
        std::vector<char> name(40);
        TSupSysStringBlock_ text{name.size() - 1, name.data()};
        EXPECT_EQ(supsys_call(&instance, SUPSYS_FUN_INFO_NAME, &text), 0u);
        EXPECT_STREQ(name.data(), row.name);
        if (row.registered != 0) continue;
        instance.handler_context = registration.handler_context;
        auto &context = *static_cast<TRuTokenContext_ *>(registration.handler_context);
        EXPECT_EQ(context.model, row.model);
        EXPECT_EQ(context.applet, 4u);
        EXPECT_EQ(context.selectedFolder, kRutokenMasterFile);
        void *copy = nullptr;
        ASSERT_EQ(supsys_call(&instance, SUPSYS_FUN_CONTEXT_DUP, &copy), 0u);
        EXPECT_EQ(static_cast<TRuTokenContext_ *>(copy)->model, row.model);
        TSupSysContext_ duplicate = instance;
        duplicate.handler_context = copy;
        EXPECT_EQ(supsys_call(&duplicate, SUPSYS_FUN_CONTEXT_FREE, nullptr), 0u);
        EXPECT_EQ(supsys_call(&instance, SUPSYS_FUN_UNREGISTER, nullptr), 0u);
    }
}

TEST(RutokenModules, TheDisplayNameFlagsAndNumbersFollowTheCallersRoom) {
    Ecp module;
    ASSERT_EQ(module.registered(), 0u);
    EXPECT_EQ(module.applets(), 3u);
    struct Row {
        uint64_t capacity;
        bool buffer;
        DWORD status;
        const char *text;
    };
    const Row rows[] = {{11, true, 0, "Rutoken ECP"}, {10, true, ERROR_MORE_DATA, ""}, {0, false, 0, ""}};
    for (const Row &row : rows) {
        std::string text;
        uint64_t length = 0;
        EXPECT_EQ(Text(module, SUPSYS_FUN_INFO_NAME, row.capacity, row.buffer, text, length), row.status);
        EXPECT_EQ(length, 11u);
        if (row.status == 0 && row.buffer) {
            EXPECT_EQ(text, row.text);
        }
    }
    BYTE bits = 0xFF;
    TSupSysFlagBlock_ flags{SUPSYS_FLAG_GROUP_MODULE, 64, &bits};
    EXPECT_EQ(module.call(SUPSYS_FUN_INFO_FLAGS, &flags), 0u);
    EXPECT_EQ(flags.count, 6u);
    EXPECT_EQ(bits, 0);
    flags.group = SUPSYS_FLAG_GROUP_SUPPORT;
    EXPECT_EQ(module.call(SUPSYS_FUN_INFO_FLAGS, &flags), ERROR_NOT_SUPPORTED);
    TSupSysIdsBlock_ ids{};
    ASSERT_EQ(module.call(SUPSYS_FUN_INFO_IDS, &ids), 0u);
    ASSERT_EQ(ids.count, 2u);
    EXPECT_EQ(ids.rows[0].base, 0x1100u);
    EXPECT_EQ(ids.rows[0].count, 7u);
}

TEST(RutokenModules, AppletsAreSelectedWhereTheModelHasThem) {
    struct Row {
        const char *what;
        const TSupSysFunctionTable_ *(*getter)();
        int32_t model;
        const char *atr;
        uint32_t applet;
        DWORD status;
        uint32_t after;  // the applet state afterwards
    };
    const Row rows[] = {
        {"ECP applet on a Lite", rutokenlite_media_get_table, kRutokenModelLite, kAtrLite, 1, ERROR_FILE_NOT_FOUND, 4},
        {"position 3", rutokenecp_media_get_table, kRutokenModelEcp, kAtrEcp, 3, ERROR_FILE_NOT_FOUND, 4},
        {"applet 7", rutokenecp_media_get_table, kRutokenModelEcp, kAtrEcp, 7, ERROR_FILE_NOT_FOUND, 4},
        {"file system on the PIN-pad", rutokenpinpad_media_get_table, kRutokenModelPinPad, kAtrPinPad, 0,
         ERROR_FILE_NOT_FOUND, 4},
        {"ECP applet on an ECP", rutokenecp_media_get_table, kRutokenModelEcp, kAtrEcp, 1, 0, 1},
        {"PKCS applet on the PIN-pad", rutokenpinpad_media_get_table, kRutokenModelPinPad, kAtrPinPad, 2, 0, 2},
        {"file system on an S", rutoken_media_get_table, kRutokenModelS, kAtrS, 0, 0, 0},
        {"PKCS applet on a micron model", rutokenecpm_media_get_table, kRutokenModelEcpM, kAtrEcpM, 2,
         ERROR_FILE_NOT_FOUND, 4},
        {"ECP applet on a micron model", rutokenecpmsc_media_get_table, kRutokenModelEcpMSc, kAtrEcpMSc, 1, 0, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ModuleOnToken module(row.getter(), row.model, row.atr);
        ASSERT_EQ(module.registered(), 0u);
        EXPECT_EQ(module.select(row.applet), row.status);
        EXPECT_EQ(module.context().applet, row.after);
        if (row.after == 4) {
            EXPECT_EQ(OpenFolder(module, "", false), DWORD{NTE_BAD_DATA});
            TRdrAuthBlock_ challenge{};
            EXPECT_EQ(module.call(SUPSYS_FUN_AUTH_CHALLENGE, &challenge), DWORD{NTE_BAD_DATA});
        } else {
            TRdrAuthBlock_ challenge{};
            EXPECT_EQ(module.call(SUPSYS_FUN_AUTH_CHALLENGE, &challenge), ERROR_NOT_SUPPORTED);
        }
    }
}

TEST(RutokenModules, AnApplet1TheTokenDisablesIsNotThere) {
    Ecp module;
    module.token().card().SetData(0x018C, {0x02, 0x00, 0x00, 0x00, 0x20});
    EXPECT_EQ(module.select(1), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(module.context().applet, 4u);
    EXPECT_EQ(module.select(0), 0u);
}

// ---- Logins, PINs, parameters ----

TEST(RutokenAuth, LoginsCountTheTokensTriesAndRefuseImpossiblePinsUntold) {
    Ecp module;
    ASSERT_EQ(module.select(0), 0u);
    // Before any APDU: a PIN no token takes.
    module.token().clear();
    EXPECT_EQ(Login(module, kUser, std::string(161, '1')), DWORD{SCARD_E_INVALID_CHV});
    EXPECT_TRUE(module.token().commands().empty());
    // Shorter than the token's minimum of 6: the token is asked its rules, never the PIN.
    EXPECT_EQ(Login(module, kUser, "12345"), DWORD{SCARD_E_INVALID_CHV});
    for (const std::string &command : module.token().commands()) EXPECT_NE(command.substr(0, 4), "0020") << command;
    EXPECT_EQ(Login(module, 0x30, "12345678"), ERROR_NOT_SUPPORTED);
    module.token().card().FindPin(2)->tries = 3;
    module.token().card().FindPin(2)->maxTries = 3;
    uint32_t tries = 0;
    EXPECT_EQ(Login(module, kUser, "00000000", &tries), DWORD{SCARD_W_WRONG_CHV});
    EXPECT_EQ(tries, 2u);
    EXPECT_EQ(Login(module, kUser, "00000000", &tries), DWORD{SCARD_W_WRONG_CHV});
    EXPECT_EQ(tries, 1u);
    EXPECT_EQ(Login(module, kUser, "00000000", &tries), DWORD{SCARD_W_CHV_BLOCKED});
    EXPECT_EQ(tries, 0u);
    // The administrator resets the counter; before any applet is chosen too.
    EXPECT_EQ(module.select(0), 0u);
    module.context().applet = 4;
    TSupSysFlagWord_ role{kUser};
    EXPECT_EQ(module.call(SUPSYS_FUN_CLEAR_TRIES, &role), RDR_REQ_AUTH_ADMIN);
    ASSERT_EQ(module.select(0), 0u);
    ASSERT_EQ(Login(module, kAdmin, cardsim::kRutokenAdminPin), 0u);
    module.context().applet = 4;
    EXPECT_EQ(module.call(SUPSYS_FUN_CLEAR_TRIES, &role), 0u);
    EXPECT_EQ(module.token().card().FindPin(2)->tries, 3u);
    role.value = kAdmin;
    EXPECT_EQ(module.call(SUPSYS_FUN_CLEAR_TRIES, &role), ERROR_NOT_SUPPORTED);
    ASSERT_EQ(module.select(0), 0u);
    EXPECT_EQ(Login(module, kUser, cardsim::kRutokenUserPin), 0u);
    // A token gone: logged out all the same.
    module.token().card().PowerOff();
    EXPECT_EQ(module.call(SUPSYS_FUN_LOGOUT, nullptr), 0u);
}

TEST(RutokenAuth, PinChangesAskForTheRightLogin) {
    Ecp module;
    ASSERT_EQ(module.select(1), 0u);
    const std::string user = cardsim::kRutokenUserPin, fresh = "11223344";
    // The administrator PIN under the user's authority: the administrator must log in, and the token hears nothing.
    module.token().clear();
    TRdrChangeBlock_ change{kAdmin, user.size(), user.c_str(), kUser, fresh.size(), fresh.c_str()};
    EXPECT_EQ(module.call(SUPSYS_FUN_CHANGE_PIN, &change), RDR_REQ_AUTH_ADMIN);
    EXPECT_TRUE(module.token().commands().empty());
    // The default PIN back without a login: the user logs in where the token lets the user change it.
    struct Row {
        bool userMayChange;
        DWORD status;
    };
    for (const Row &row : {Row{true, RDR_REQ_AUTH_USER}, Row{false, RDR_REQ_AUTH_ADMIN}}) {
        module.context().userMayChangeUserPin = row.userMayChange;
        EXPECT_EQ(module.call(SUPSYS_FUN_RESET_DEFAULT_PIN, nullptr), row.status) << row.userMayChange;
    }
    module.context().userMayChangeUserPin = true;
    ASSERT_EQ(Login(module, kUser, user), 0u);
    change = {kUser, user.size(), user.c_str(), kUser, fresh.size(), fresh.c_str()};
    EXPECT_EQ(module.call(SUPSYS_FUN_CHANGE_PIN, &change), 0u);
    EXPECT_EQ(module.token().card().FindPin(2)->value, Bytes(fresh.begin(), fresh.end()));
    const std::string shortPin = "123";
    change = {kUser, 0, nullptr, 0, shortPin.size(), shortPin.c_str()};
    EXPECT_EQ(module.call(SUPSYS_FUN_CHANGE_PIN, &change), DWORD{SCARD_E_INVALID_CHV});
    change.kind = 0x40;
    EXPECT_EQ(module.call(SUPSYS_FUN_CHANGE_PIN, &change), ERROR_NOT_SUPPORTED);
}

// A micron model's user PIN lives in both applications. Blocked in both, it comes back through the module's PIN
// change under the administrator: the micron application is unblocked and takes the new PIN too.
TEST(RutokenAuth, AMicronUserPinBlockedInBothApplicationsIsUnblockedByTheAdministrator) {
    ModuleOnToken module(rutokenecpm_media_get_table(), kRutokenModelEcpM, kAtrEcpM);
    ASSERT_EQ(module.select(1), 0u);
    cardsim::Card &card = module.token().card();
    const std::string admin = cardsim::kRutokenAdminPin, fresh = "11223344";
    for (uint8_t reference : {uint8_t{2}, cardsim::kMicronUserPin}) card.FindPin(reference)->tries = 0;
    EXPECT_EQ(Login(module, kUser, cardsim::kRutokenUserPin), DWORD{SCARD_W_CHV_BLOCKED});
    TRdrChangeBlock_ change{kUser, admin.size(), admin.c_str(), kAdmin, fresh.size(), fresh.c_str()};
    ASSERT_EQ(module.call(SUPSYS_FUN_CHANGE_PIN, &change), 0u);
    for (uint8_t reference : {uint8_t{2}, cardsim::kMicronUserPin}) {
        EXPECT_EQ(card.FindPin(reference)->tries, 10) << int{reference};
        EXPECT_EQ(card.FindPin(reference)->value, Bytes(fresh.begin(), fresh.end())) << int{reference};
    }
    EXPECT_EQ(Login(module, kUser, cardsim::kRutokenUserPin), DWORD{SCARD_W_WRONG_CHV});
    EXPECT_EQ(Login(module, kUser, fresh), 0u);
    // The user's own change needs the old PIN: without it the micron PIN could not follow.
    change = {kUser, 0, nullptr, kUser, fresh.size(), fresh.c_str()};
    EXPECT_NE(module.call(SUPSYS_FUN_CHANGE_PIN, &change), 0u);
    // With it, both PINs change, and the user's PIN is never tried as the administrator's.
    const std::string other = "55667788";
    change = {kUser, fresh.size(), fresh.c_str(), kUser, other.size(), other.c_str()};
    EXPECT_EQ(module.call(SUPSYS_FUN_CHANGE_PIN, &change), 0u);
    for (uint8_t reference : {uint8_t{2}, cardsim::kMicronUserPin})
        EXPECT_EQ(card.FindPin(reference)->value, Bytes(other.begin(), other.end())) << int{reference};
    EXPECT_EQ(card.FindPin(cardsim::kMicronAdminPin)->tries, 10);
    EXPECT_EQ(card.FindPin(1)->tries, 10);
}

TEST(RutokenAuth, CarrierParametersByApplet) {
    Ecp module;
    struct Row {
        uint32_t applet;
        uint32_t param;
        uint32_t in;
        DWORD status;
        uint32_t out;
    };
    // A fresh token: the user PIN at its default, both change rights.
    const Row rows[] = {
        {0, RDR_PARAM_PASSWORD_FLAGS, 0, 0, 0x8F23},
        {1, RDR_PARAM_PASSWORD_FLAGS, 0, 0, 0x8F23},
        {0, RDR_PARAM_UNIVERSAL_FLAGS, 0xE0, 0, 0xE5},
        {1, RDR_PARAM_UNIVERSAL_FLAGS, 0xE0, 0, 0xEF},
        {2, RDR_PARAM_UNIVERSAL_FLAGS, 0xFF, 0, 0xEF},
        {0, RDR_PARAM_FKC_FLAGS, 0, NTE_NOT_SUPPORTED, 0},
        {1, RDR_PARAM_FKC_FLAGS, 0xF888, 0, 0xFEAA},
        {2, RDR_PARAM_FKC_FLAGS, 0, 0, 0x0720},
        {1, RDR_PARAM_AUTH_STATE, kUser, RDR_REQ_AUTH_USER, kUser},
        {1, RDR_PARAM_AUTH_STATE, kAdmin, RDR_REQ_AUTH_ADMIN, kAdmin},
        {1, RDR_PARAM_AUTH_STATE, 0x30, ERROR_NOT_SUPPORTED, 0x30},
        {1, RDR_PARAM_CONTAINER_LEVEL, 0, NTE_NOT_SUPPORTED, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << "applet " << row.applet << " parameter " << row.param);
        ASSERT_EQ(module.select(row.applet), 0u);
        uint32_t value = row.in;
        EXPECT_EQ(Param(module, row.param, value), row.status);
        EXPECT_EQ(value, row.out);
    }
    // The default PIN, where it fits with its zero.
    ASSERT_EQ(module.select(1), 0u);
    for (const uint64_t capacity : {7, 8, 9}) {
        char room[16] = {};
        TRdrDefaultPasswordBlock_ block{RDR_PARAM_DEFAULT_PASSWORD_INTO, room, capacity, kUser};
        EXPECT_EQ(module.call(SUPSYS_FUN_GET_PARAM, &block), capacity < 9 ? ERROR_MORE_DATA : 0u) << capacity;
        EXPECT_STREQ(room, capacity < 9 ? "" : "80615297") << capacity;
    }
    char room[16] = {};
    TRdrDefaultPasswordBlock_ admin{RDR_PARAM_DEFAULT_PASSWORD_INTO, room, sizeof room, kAdmin};
    EXPECT_EQ(module.call(SUPSYS_FUN_GET_PARAM, &admin), ERROR_INVALID_PARAMETER);
    // Once the token says its PIN was changed, there is no default.
    module.token().card().SetData(0x0189, {0x01, 0x02, 0x03, 0x04, 20, 0x06, 0x0B, 0x08, 0x09, 0x0A, 0x0B, 0x0C});
    module.context().infoValid = false;
    uint32_t flags = 0;
    EXPECT_EQ(Param(module, RDR_PARAM_PASSWORD_FLAGS, flags), 0u);
    EXPECT_EQ(flags, 0x8B23u);
    TRdrDefaultPasswordBlock_ changed{RDR_PARAM_DEFAULT_PASSWORD_INTO, room, sizeof room, kUser};
    EXPECT_EQ(module.call(SUPSYS_FUN_GET_PARAM, &changed), ERROR_INVALID_PARAMETER);
}

TEST(RutokenAuth, PasswordKindsAndLimits) {
    Ecp module;
    ASSERT_EQ(module.select(1), 0u);
    for (const auto &[role, type] : {std::pair<uint32_t, DWORD>{kUser, 0x22}, {kAdmin, 0x12}, {0x30, 0}}) {
        TSupSysPasswordTypeBlock_ block{role};
        EXPECT_EQ(module.call(SUPSYS_FUN_PASSWORD_TYPE, &block), type != 0 ? 0u : ERROR_INVALID_PARAMETER);
        if (type != 0) {
            EXPECT_EQ(block.kind_in_type_out, type);
        }
    }
    TRdrAuthBlock_ auth{};
    auth.kind = kUser;
    ASSERT_EQ(module.call(SUPSYS_FUN_GET_AUTH_INFO, &auth), 0u);
    EXPECT_EQ(auth.selector, 3u);
    EXPECT_EQ(auth.value, 6u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(auth.data), 32u);
    EXPECT_EQ(auth.last.state, 1u);
}

// ---- Folders and files ----

class RutokenFiles : public ::testing::Test {
protected:
    void SetUp() override {
        for (int number = 1; number <= 10; ++number) {
            const std::string value = std::string(kEcpConfig) + "\\size_" + std::to_string(number);
            ASSERT_EQ(support_registry_put_long(value.c_str(), 600), 0u);
        }
    }
    void TearDown() override {
        for (int number = 1; number <= 10; ++number)
            support_registry_delete_param(kEcpConfig, ("size_" + std::to_string(number)).c_str());
    }
};

TEST_F(RutokenFiles, FoldersAreFourHexadecimalDigits) {
    Ecp module;
    ASSERT_EQ(module.select(0), 0u);
    struct Row {
        const char *name;
        bool create;
        DWORD status;
        uint16_t selected;
    };
    const Row rows[] = {
        {"0A0b", false, ERROR_FILE_NOT_FOUND, kRutokenMasterFile},
        {"0A0b", true, 0, 0x0A0B},
        {"0a0B", false, 0, 0x0A0B},
        {"0A0", true, ERROR_INVALID_PARAMETER, kRutokenMasterFile},
        {"0A0G", true, ERROR_INVALID_PARAMETER, kRutokenMasterFile},
        {"", false, 0, kRutokenMasterFile},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        module.context().selectedFolder = kRutokenMasterFile;
        EXPECT_EQ(OpenFolder(module, row.name, row.create), row.status);
        EXPECT_EQ(module.context().selectedFolder, row.selected);
    }
    EXPECT_NE(FilesRoot(module.token().card())->Child(0x0A0B), nullptr);
}

TEST_F(RutokenFiles, FileSystemFilesAreNumberedInTheirFolderWithTheConfiguredSize) {
    Ecp module;
    ASSERT_EQ(module.select(0), 0u);
    ASSERT_EQ(Login(module, kUser, cardsim::kRutokenUserPin), 0u);
    ASSERT_EQ(OpenFolder(module, "0A00", true), 0u);
    EXPECT_EQ(OpenFile(module, nullptr, 2, false), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(OpenFile(module, nullptr, 2, true), 0u);
    cardsim::File *folder = FilesRoot(module.token().card())->Child(0x0A00);
    ASSERT_NE(folder, nullptr);
    ASSERT_NE(folder->Child(0x0A02), nullptr);
    EXPECT_EQ(folder->Child(0x0A02)->data.size(), 600u);
    Bytes data(500);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    uint64_t left = 0;
    EXPECT_EQ(Transfer(module, SUPSYS_FUN_FILE_WRITE, 0, data.size(), data.data(), left), RDR_STATUS_PARTIAL);
    EXPECT_EQ(left, 0u);
    Bytes back(data.size());
    EXPECT_EQ(Transfer(module, SUPSYS_FUN_FILE_READ, 0, back.size(), back.data(), left), RDR_STATUS_PARTIAL);
    EXPECT_EQ(back, data);
    TSupSysSizeBlock_ size{100};
    EXPECT_EQ(module.call(SUPSYS_FUN_FILE_CHSIZE, &size), 0u);
    EXPECT_EQ(size.size, 600u);
    size.size = 900;
    EXPECT_EQ(module.call(SUPSYS_FUN_FILE_CHSIZE, &size), 0u);
    EXPECT_EQ(folder->Child(0x0A02)->data.size(), 900u);
    EXPECT_EQ(module.call(SUPSYS_FUN_FILE_SIZE, &size), 0u);
    EXPECT_EQ(size.size, 900u);
    EXPECT_EQ(Transfer(module, SUPSYS_FUN_FILE_READ, 0, 0x10000, back.data(), left), ERROR_INVALID_PARAMETER);
    TRdrFileUnlinkBlock_ unlink{0, nullptr, 2};
    EXPECT_EQ(module.call(SUPSYS_FUN_FILE_UNLINK, &unlink), 0u);
    EXPECT_EQ(folder->Child(0x0A02), nullptr);
    EXPECT_EQ(module.call(SUPSYS_FUN_FOLDER_CLEAR, nullptr), 0u);
    EXPECT_EQ(FilesRoot(module.token().card())->Child(0x0A00), nullptr);
    EXPECT_EQ(module.context().selectedFolder, kRutokenMasterFile);
    // No folder open: the applet's root is never cleared.
    EXPECT_EQ(module.call(SUPSYS_FUN_FOLDER_CLEAR, nullptr), ERROR_INVALID_PARAMETER);
}

// A file opened as protected gives its bytes under the user PIN only, the token asking for the login otherwise (the
// carrier layer serves it with its cached or the factory PIN), and stays protected when a size change makes it
// again.
TEST_F(RutokenFiles, AProtectedFileIsReadUnderTheUserPinOnlyAlsoAfterASizeChange) {
    Ecp module;
    ASSERT_EQ(module.select(0), 0u);
    ASSERT_EQ(Login(module, kUser, cardsim::kRutokenUserPin), 0u);
    ASSERT_EQ(OpenFolder(module, "0A30", true), 0u);
    TRdrFileOpenBlock_ open{
        {8, static_cast<uint8_t>(RDR_MODE_READ | RDR_MODE_WRITE | RDR_MODE_CREATE | RDR_MODE_P), {}}, 0, nullptr, 5};
    ASSERT_EQ(module.call(SUPSYS_FUN_FILE_OPEN, &open), 0u);
    Bytes data(100, 0x5A);
    uint64_t left = 0;
    ASSERT_EQ(Transfer(module, SUPSYS_FUN_FILE_WRITE, 0, data.size(), data.data(), left), RDR_STATUS_PARTIAL);
    for (const uint64_t size : {uint64_t{0}, uint64_t{900}}) {
        SCOPED_TRACE(size);
        TSupSysSizeBlock_ grown{size};
        if (size != 0) {
            ASSERT_EQ(module.call(SUPSYS_FUN_FILE_CHSIZE, &grown), 0u);
        }
        EXPECT_EQ(module.call(SUPSYS_FUN_LOGOUT, nullptr), 0u);
        Bytes back(data.size());
        EXPECT_EQ(Transfer(module, SUPSYS_FUN_FILE_READ, 0, back.size(), back.data(), left), DWORD{RDR_REQ_AUTH_USER});
        ASSERT_EQ(Login(module, kUser, cardsim::kRutokenUserPin), 0u);
        EXPECT_EQ(Transfer(module, SUPSYS_FUN_FILE_READ, 0, back.size(), back.data(), left), RDR_STATUS_PARTIAL);
        if (size == 0) {
            EXPECT_EQ(back, data);
        }
    }
}

TEST_F(RutokenFiles, WithoutAConfiguredSizeNoFileIsMade) {
    support_registry_delete_param(kEcpConfig, "size_4");
    Ecp module;
    ASSERT_EQ(module.select(0), 0u);
    ASSERT_EQ(Login(module, kUser, cardsim::kRutokenUserPin), 0u);
    ASSERT_EQ(OpenFolder(module, "0A00", true), 0u);
    EXPECT_EQ(OpenFile(module, nullptr, 4, true), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FilesRoot(module.token().card())->Child(0x0A00)->Child(0x0A04), nullptr);
}

TEST_F(RutokenFiles, EcpFilesLieWhereTheContainerKeepsThem) {
    Ecp module;
    ASSERT_EQ(module.select(1), 0u);
    ASSERT_EQ(Login(module, kUser, cardsim::kRutokenUserPin), 0u);
    cardsim::Card &card = module.token().card();
    card.AddFolder(*card.MasterFile().Child(kRutokenAppFolder)->Child(kRutokenContainerRoot), 0x0005);
    module.context().selectedFolder = 0x0005;
    // As the carrier layer asks for them.
    ASSERT_EQ(rdr_file_open(module.instance(), "w", "header.key", 3), 0u);
    ASSERT_NE(Container(card, 0x0005)->Child(0x0003), nullptr);
    EXPECT_EQ(Container(card, 0x0005)->Child(0x0003)->data.size(), 600u);
    // 500 bytes go 220 at a time.
    Bytes data(500, 0x5A), back(500);
    uint64_t left = 0;
    EXPECT_EQ(Transfer(module, SUPSYS_FUN_FILE_WRITE, 0, 500, data.data(), left), RDR_STATUS_PARTIAL);
    EXPECT_EQ(left, 280u);
    EXPECT_EQ(Transfer(module, SUPSYS_FUN_FILE_READ, 0, 500, back.data(), left), RDR_STATUS_PARTIAL);
    EXPECT_EQ(left, 280u);
    EXPECT_EQ(Transfer(module, SUPSYS_FUN_FILE_READ, 220, 280, back.data() + 220, left), RDR_STATUS_PARTIAL);
    EXPECT_EQ(left, 60u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 220), Bytes(220, 0x5A));
    uint64_t done = 0;
    EXPECT_EQ(rdr_file_read(module.instance(), 440, 60, back.data() + 440, &done), RDR_STATUS_PARTIAL);
    EXPECT_EQ(done, 60u);
    EXPECT_EQ(rdr_file_close(module.instance()), 0u);
    ASSERT_EQ(rdr_file_open(module.instance(), "w", "def.key", 7), 0u);
    ASSERT_NE(card.MasterFile().Child(kRutokenAppFolder)->Child(kRutokenContainerRoot)->Child(0x8001), nullptr);
    EXPECT_EQ(OpenFile(module, "masks.key", 0, true), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OpenFile(module, "extensions.key", 0, true), ERROR_INVALID_PARAMETER);
    TRdrFileUnlinkBlock_ unlink{strlen("extensions.key"), "extensions.key", 0};
    EXPECT_EQ(module.call(SUPSYS_FUN_FILE_UNLINK, &unlink), 0u);
    unlink = {strlen("header.key"), "header.key", 0};
    EXPECT_EQ(module.call(SUPSYS_FUN_FILE_UNLINK, &unlink), 0u);
    EXPECT_EQ(Container(card, 0x0005)->Child(0x0003), nullptr);
    unlink = {strlen("name.key"), "name.key", 0};
    EXPECT_EQ(module.call(SUPSYS_FUN_FILE_UNLINK, &unlink), ERROR_NOT_SUPPORTED);
}

TEST_F(RutokenFiles, ThePinPadKeepsItsLengthInFront) {
    ModuleOnToken module(rutokenpinpad_media_get_table(), kRutokenModelPinPad, kAtrPinPad);
    ASSERT_EQ(module.select(1), 0u);
    ASSERT_EQ(Login(module, kUser, cardsim::kRutokenUserPin), 0u);
    cardsim::Card &card = module.token().card();
    card.AddFolder(*card.MasterFile().Child(kRutokenAppFolder)->Child(kRutokenContainerRoot), 0x0007);
    module.context().selectedFolder = 0x0007;
    ASSERT_EQ(OpenFile(module, "certificate_kx.key", 0, true), 0u);
    cardsim::File *file = Container(card, 0x0007)->Child(0x0004);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->data.size(), 2048u);
    EXPECT_EQ(Bytes(file->data.begin(), file->data.begin() + 2), Bytes({0x07, 0xFE}));
    file->data[2] = 0xC3;
    BYTE first = 0;
    uint64_t left = 0;
    EXPECT_EQ(Transfer(module, SUPSYS_FUN_FILE_READ, 0, 1, &first, left), RDR_STATUS_PARTIAL);
    EXPECT_EQ(first, 0xC3);
    TSupSysSizeBlock_ size{100};
    EXPECT_EQ(module.call(SUPSYS_FUN_FILE_CHSIZE, &size), 0u);
    EXPECT_EQ(module.call(SUPSYS_FUN_FILE_SIZE, &size), 0u);
    EXPECT_EQ(size.size, 100u);
    ASSERT_EQ(OpenFile(module, "certificate_sig.key", 0, true), 0u);
    size.size = 3000;
    EXPECT_EQ(module.call(SUPSYS_FUN_FILE_CHSIZE, &size), DWORD{NTE_TOKEN_KEYSET_STORAGE_FULL});
    EXPECT_EQ(size.size, 2046u);
    EXPECT_EQ(OpenFile(module, "header.key", 0, true), ERROR_INVALID_PARAMETER);
    TRdrFileUnlinkBlock_ unlink{strlen("extensions.key"), "extensions.key", 0};
    EXPECT_EQ(module.call(SUPSYS_FUN_FILE_UNLINK, &unlink), 0u);
    // A length that runs past the file is no length.
    file->data[0] = 0x0F;
    ASSERT_EQ(OpenFile(module, "certificate_kx.key", 0, false), 0u);
    EXPECT_EQ(module.call(SUPSYS_FUN_FILE_SIZE, &size), ERROR_BAD_FORMAT);
}

TEST(RutokenNames, TheUniqueNameIsThePrefixAndTheTokensId) {
    Ecp module;
    module.token().card().SetData(0x0181, {0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x0A, 0xFF});
    ASSERT_EQ(module.select(1), 0u);
    struct Row {
        uint64_t capacity;
        bool buffer;
        DWORD status;
        const char *text;
        uint64_t length;
    };
    const Row rows[] = {
        {0, false, 0, "", 22},
        {0, true, 0, "", 22},
        {10, true, ERROR_MORE_DATA, "", 22},
        {22, true, 0, "rutoken_crypt_01020aff", 22},
        {40, true, 0, "rutoken_crypt_01020aff", 40},
    };
    for (const Row &row : rows) {
        std::string text;
        uint64_t length = 0;
        EXPECT_EQ(Text(module, SUPSYS_FUN_UNIQUE_GET, row.capacity, row.buffer, text, length), row.status)
            << row.capacity;
        EXPECT_EQ(length, row.length) << row.capacity;
        if (row.status == 0 && row.capacity != 0) {
            EXPECT_EQ(text, row.text) << row.capacity;
        }
    }
    ASSERT_EQ(module.select(0), 0u);
    std::string text;
    uint64_t length = 0;
    EXPECT_EQ(Text(module, SUPSYS_FUN_UNIQUE_GET, 40, true, text, length), 0u);
    EXPECT_EQ(text, "rutoken_ecp_01020aff");
    // Rutoken S gives its whole 8-byte id, reversed; the name takes the first four bytes of that.
    ModuleOnToken s(rutoken_media_get_table(), kRutokenModelS, kAtrS);
    s.token().card().SetData(0x0181, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    ASSERT_EQ(s.select(0), 0u);
    EXPECT_EQ(Text(s, SUPSYS_FUN_UNIQUE_GET, 40, true, text, length), 0u);
    EXPECT_EQ(text, "rutoken_08070605");
}

TEST(RutokenNames, TheOwnersNameComesFromItsFileInEachLayout) {
    struct Row {
        const char *what;
        const char *file;  // hexadecimal; null for no file
        DWORD status;
        const char *name;
    };
    const Row rows[] = {
        {"layout 1", "544E0100 04 6B657931", 0, "key1"},
        {"layout 2", "544E0200 0000 0400 6B657932", 0, "key2"},
        {"layout 3", "544E0300 0000 0400 6B657933 FFFF", 0, "key3"},
        {"an empty name", "544E0100 04 006B6579", 0, ""},
        {"no file", nullptr, ERROR_NOT_SUPPORTED, ""},
        {"without TN", "58590100 04 6B657931", NTE_BAD_DATA, ""},
        {"shorter than its header", "544E", NTE_BAD_DATA, ""},
        {"layout 4", "544E0400 0000 0400 6B657934", NTE_BAD_DATA, ""},
        {"a length past the end", "544E0200 0000 0500 6B657932", NTE_BAD_DATA, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Ecp module;
        cardsim::Card &card = module.token().card();
        if (row.file != nullptr) {
            std::string hex = row.file;
            hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
            card.AddFile(*card.MasterFile().Child(kRutokenAppFolder)->Child(kRutokenAppFolder), 0x1000,
                         zt::testing::FromHex(hex));
        }
        ASSERT_EQ(module.select(1), 0u);
        std::string text;
        uint64_t length = 0;
        EXPECT_EQ(Text(module, SUPSYS_FUN_USER_DEFINED_NAME_GET, 40, true, text, length), row.status);
        if (row.status == 0) {
            EXPECT_EQ(text, row.name);
        }
    }
}

// A token pulled out while a container's files are written, before each command in turn: the write stops with
// the removed-card code at that command, and a logout afterwards is done.
TEST_F(RutokenFiles, ARemovedTokenStopsTheWritingWhereverItIs) {
    const auto write = [](Ecp &module) {
        Bytes data(500, 0xA5);
        uint64_t left = 0;
        TSupSysSizeBlock_ size{900};
        DWORD status = OpenFile(module, nullptr, 3, true);
        if (status == 0) status = Transfer(module, SUPSYS_FUN_FILE_WRITE, 0, data.size(), data.data(), left);
        if (status == RDR_STATUS_PARTIAL) status = module.call(SUPSYS_FUN_FILE_CHSIZE, &size);
        return status;
    };
    const auto ready = [](Ecp &module) {
        ASSERT_EQ(module.select(0), 0u);
        ASSERT_EQ(Login(module, kUser, cardsim::kRutokenUserPin), 0u);
        ASSERT_EQ(OpenFolder(module, "0A20", true), 0u);
        module.token().clear();
    };
    size_t commands = 0;
    {
        Ecp module;
        ASSERT_NO_FATAL_FAILURE(ready(module));
        ASSERT_EQ(write(module), 0u);
        commands = module.token().commands().size();
    }
    ASSERT_GT(commands, 5u);
    for (size_t n = 1; n <= commands; ++n) {
        SCOPED_TRACE(n);
        Ecp module;
        ASSERT_NO_FATAL_FAILURE(ready(module));
        module.token().fault(n, cardsim::Fault::Kind::RemoveBefore);
        EXPECT_EQ(write(module), DWORD{SCARD_W_REMOVED_CARD});
        EXPECT_EQ(module.call(SUPSYS_FUN_LOGOUT, nullptr), 0u);
    }
}

// ---- Answers that make no sense ----

TEST(RutokenAnswers, ShortOrIncompleteAnswersGiveClearCodes) {
    Ecp module;
    ASSERT_EQ(module.select(1), 0u);
    cardsim::Card &card = module.token().card();
    card.SetData(0x018A, {0x00, 0x01, 0x00});
    TSupSysSizeBlock_ size{};
    EXPECT_EQ(module.call(SUPSYS_FUN_GET_FREE_SPACE, &size), RUTOKEN_E_BAD_ANSWER);
    card.SetData(0x018A, {0x00, 0x01, 0x00, 0x00});
    EXPECT_EQ(module.call(SUPSYS_FUN_GET_FREE_SPACE, &size), 0u);
    EXPECT_EQ(size.size, 0x00010000u);
    card.SetData(0x0102, {0x62, 0x05, 0x84, 0x03, 0x0A, 0x06, 0x80});
    EXPECT_EQ(Login(module, kUser, cardsim::kRutokenUserPin), RUTOKEN_E_BAD_ANSWER);
}

TEST(RutokenAnswers, APinPadLengthAnswerOfOneByteIsRefused) {
    ModuleOnToken module(rutokenpinpad_media_get_table(), kRutokenModelPinPad, kAtrPinPad);
    ASSERT_EQ(module.select(1), 0u);
    cardsim::Card &card = module.token().card();
    cardsim::File &folder =
        card.AddFolder(*card.MasterFile().Child(kRutokenAppFolder)->Child(kRutokenContainerRoot), 0x0008);
    card.AddFile(folder, 0x0005, Bytes(2048, 0x07));
    module.context().selectedFolder = 0x0008;
    ASSERT_EQ(OpenFile(module, "certificate_sig.key", 0, false), 0u);
    TSupSysSizeBlock_ size{};
    module.token().fault(1, cardsim::Fault::Kind::Resize, 1);
    EXPECT_EQ(module.call(SUPSYS_FUN_FILE_SIZE, &size), RUTOKEN_E_BAD_ANSWER);
}

}  // namespace
}  // namespace zt::rutoken::testing
