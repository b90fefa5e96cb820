// The ric, emv and nova modules on simulated cards: folder bases and file identifiers of each family, the reopen
// rule, the profiles' chunks, the oscar2 layout from the configuration, Magistra's enumeration, reads and writes in
// 4-byte units, packed PINs and both PINs of Gemalto cards, Novacard's folder names, unique names and the answers
// that must be refused.
#include <gtest/gtest.h>
#include <winapi/errors.h>

#include <algorithm>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "cardsim/keyfile_cards.h"
#include "fresh_process.h"
#include "hex.h"
#include "simple/simple_cards.h"
#include "simple_frame.h"
#include "support/registry.h"

namespace zt::simple::testing {
namespace {

using cardsim::KeyfileFamily;
using cardsim::KeyfileSetup;
using zt::testing::FromHex;
using Strings = std::vector<std::string>;

std::unique_ptr<cardsim::Card> Keyfile(KeyfileFamily family, const char *atr, KeyfileSetup setup = {}) {
    setup.atr = FromHex(atr);
    return cardsim::MakeKeyfileCard(family, setup);
}

// The family's module on its card.
struct Family {
    const char *name;
    const TSupSysFunctionTable_ *(*table)();
    KeyfileFamily family;
    const char *atr;
};
const Family kRic{"ric", ric_media_get_table, KeyfileFamily::Ric, kRicAtr};
const Family kOscar{"oscar", oscar_media_get_table, KeyfileFamily::Oscar, kOscarAtr};
const Family kOscar2{"oscar2", oscar2_media_get_table, KeyfileFamily::Oscar2, kOscar2Atr};
const Family kTrust{"trust", trust_media_get_table, KeyfileFamily::Magistra, kMagistraAtr};
const Family kMpcosByte{"mpcosemv", mpcosemv_media_get_table, KeyfileFamily::Mpcos, kMpcosByteAtr};
const Family kMpcosWord{"mpcosemv", mpcosemv_media_get_table, KeyfileFamily::Mpcos, kMpcosWordAtr};
const Family kGemalto{"gemalto", gemalto_media_get_table, KeyfileFamily::Gemalto, kGemaltoAtr};
const Family kNovacard{"novacard", novacard_media_get_table, KeyfileFamily::Novacard, kNovacardAtr};

struct Attached : AttachedModule {
    explicit Attached(const Family &f, KeyfileSetup setup = {})
        : AttachedModule(f.table(), Keyfile(f.family, f.atr, std::move(setup))) {}
    DWORD openFile(uint32_t number, uint8_t mode) {
        TRdrFileOpenBlock_ open{{8, mode, {}}, 0, nullptr, number};
        return call(SUPSYS_FUN_FILE_OPEN, &open);
    }
    using AttachedModule::openFile;
    DWORD change(uint32_t oldKind, const char *oldPin, uint32_t newKind, const char *newPin) {
        // As the carrier layer hands it over: the PIN to set first, the authorising one second.
        TRdrChangeBlock_ block{newKind, newPin != nullptr ? strlen(newPin) : 0, newPin,
                               oldKind, oldPin != nullptr ? strlen(oldPin) : 0, oldPin};
        return call(SUPSYS_FUN_CHANGE_PIN, &block);
    }
    std::string unique(uint64_t capacity, DWORD &status, uint64_t *length = nullptr) {
        char name[64] = {};
        TSupSysStringBlock_ text{capacity, name};
        status = call(SUPSYS_FUN_UNIQUE_GET, &text);
        if (length != nullptr) *length = text.length;
        return name;
    }
    // The carrier layer's writing: calls follow each other while the module moves part of the data.
    DWORD writeAll(uint64_t offset, const std::vector<uint8_t> &data) {
        uint64_t done = 0;
        for (;;) {
            std::vector<uint8_t> rest(data.begin() + static_cast<long>(done), data.end());
            uint64_t left = 0;
            const DWORD status = write(offset + done, rest, &left);
            done += rest.size() - left;
            if (status != RDR_STATUS_PARTIAL) return status;
        }
    }
};

std::vector<uint8_t> Counting(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// ---- ric, oscar, Magistra ----

TEST(Ric, FoldersAreBasesOfFileIdentifiers) {
    struct Row {
        const Family &family;
        const char *folder;
        DWORD opened;
        Strings folderSent;
        uint32_t number;
        const char *fileSent;
    } rows[] = {
        {kRic, "0b10", 0, {"00A40004020B1100"}, 3, "00A40004020B1300"},
        {kRic, "0B10", 0, {"00A40004020B1100"}, 7, "00A40004020B1700"},
        {kRic, nullptr, 0, {"00A40004020B0100"}, 3, "00A40004020B0300"},
        {kRic, "0B1", ERROR_INVALID_PARAMETER, {}, 0, nullptr},
        {kRic, "0B1G", ERROR_INVALID_PARAMETER, {}, 0, nullptr},
        {kOscar, "0B00", 0, {"00A40004020B0100"}, 2, "00A40004020B0200"},
        {kTrust, "C", 0, {"00A4040C054B56435350"}, 2, "00A40004020122"},
        {kTrust, "C", 0, {"00A4040C054B56435350"}, 8, "00A40004020108"},
        {kTrust, "A", 0, {"00A4040C054B56435350"}, 8, "00A40004020108"},
        {kTrust, "A", 0, {"00A4040C054B56435350"}, 6, "00A40004020106"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.family.name) + " " + (row.folder ? row.folder : "-"));
        Attached module(row.family);
        EXPECT_EQ(module.openFolder(row.folder), row.opened);
        EXPECT_EQ(module.sent(), row.folderSent);
        if (row.fileSent == nullptr) continue;
        EXPECT_EQ(module.openFile(row.number), 0u);
        const Strings sent = module.sent();
        ASSERT_EQ(sent.size(), 1u);
        // The Magistra selection asks for 256 bytes as well.
        EXPECT_EQ(sent[0].substr(0, strlen(row.fileSent)), row.fileSent);
        uint64_t size = 0;
        EXPECT_EQ(module.size(size), 0u);
        EXPECT_EQ(size, 1024u);
        EXPECT_TRUE(module.sent().empty());
    }
}

TEST(Ric, AMissingFolderFileAsksForTheFolderAgainOnlyWhenReading) {
    Attached module(kRic);
    auto &files = module.card().MasterFile().children;
    files.erase(std::find_if(files.begin(), files.end(), [](const auto &f) { return f->id == 0x0B12; }));
    // Before any folder is open the file is simply missing.
    EXPECT_EQ(module.openFile(2, RDR_MODE_READ), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(module.openFolder("0B10"), 0u);
    EXPECT_EQ(module.openFile(2, RDR_MODE_READ), RDR_REQ_REOPEN_FOLDER);
    EXPECT_EQ(module.openFile(2, RDR_MODE_WRITE | RDR_MODE_CREATE), ERROR_FILE_NOT_FOUND);
    std::vector<uint8_t> got;
    EXPECT_EQ(module.read(0, 1, got), ERROR_INVALID_PARAMETER);
    // Shared files are not the folder's.
    auto &more = module.card().MasterFile().children;
    more.erase(std::find_if(more.begin(), more.end(), [](const auto &f) { return f->id == 0x0B17; }));
    EXPECT_EQ(module.openFile(7, RDR_MODE_READ), ERROR_FILE_NOT_FOUND);
}

TEST(Ric, ReadsAndWritesGoInTheProfilesChunksUnderTheUserPin) {
    struct Row {
        const Family &family;
        uint64_t readChunk;
        uint64_t firstWrite;  // of 100 bytes at offset 10
        const char *login0;
        const char *reselect;  // the open file, selected again after the login
    } rows[] = {
        {kRic, 64, 54, "00A40000020001FF", "00A40004020B0200"},
        {kOscar, 118, 22, "00A40000020001FF", "00A40004020B0200"},
        {kTrust, 118, 22, "00A4040C054B56435350", "00A4000402010200"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.family.name);
        Attached module(row.family);
        EXPECT_EQ(module.openFolder(row.family.family == KeyfileFamily::Magistra ? "A" : "0B00"), 0u);
        EXPECT_EQ(module.openFile(2), 0u);
        module.sent();
        uint64_t left = 0;
        EXPECT_EQ(module.write(10, Counting(100), &left), RDR_REQ_AUTH_USER);
        module.sent();
        EXPECT_EQ(module.login("123456", 0x20, nullptr), 0u);
        EXPECT_EQ(module.sent(), (Strings{row.login0, "00200000083132333435363131", row.reselect}));
        EXPECT_EQ(module.write(10, Counting(100), &left), RDR_STATUS_PARTIAL);
        EXPECT_EQ(left, 100 - row.firstWrite);
        std::vector<uint8_t> got;
        EXPECT_EQ(module.read(0, 300, got, &left), RDR_STATUS_PARTIAL);
        ASSERT_EQ(got.size(), row.readChunk);
        EXPECT_EQ(got[10], 0);
        EXPECT_EQ(got[11], 1);
        // Past the end: cut, with the end's code; at the end: nothing is sent.
        EXPECT_EQ(module.read(1000, 100, got, &left), NTE_TOKEN_KEYSET_STORAGE_FULL);
        EXPECT_EQ(got.size(), 24u);
        module.sent();
        EXPECT_EQ(module.read(1024, 1, got), NTE_TOKEN_KEYSET_STORAGE_FULL);
        EXPECT_TRUE(module.sent().empty());
        uint64_t size = 2000;
        EXPECT_EQ(module.chsize(size), NTE_TOKEN_KEYSET_STORAGE_FULL);
        EXPECT_EQ(size, 1024u);
    }
}

TEST(Ric, PinsLogoutsAndChanges) {
    struct Row {
        const Family &family;
        const char *change;
        const char *reselect;  // the open file selected again after the change, or null
        DWORD logout;
        const char *logoutSent;
    } rows[] = {
        {kRic, "00DC0000083433323131313131", "00A40004020B0200", 0, "00A40804043F000B01"},
        {kOscar, "00420000083433323131313131", nullptr, 0, "00A40804023F00"},
        {kTrust, "00240100083433323131313131", "00A4000402010200", SCARD_E_UNSUPPORTED_FEATURE, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.family.name);
        Attached module(row.family);
        EXPECT_EQ(module.openFolder(row.family.family == KeyfileFamily::Magistra ? "A" : "0B00"), 0u);
        EXPECT_EQ(module.openFile(2), 0u);
        module.sent();
        // No PIN and no default of the installation, or one too long: nothing goes to the card.
        EXPECT_EQ(module.login(nullptr, 0, 0x20, nullptr), SCARD_E_INVALID_CHV);
        EXPECT_EQ(module.login("123456789", 0x20, nullptr), SCARD_E_INVALID_CHV);
        EXPECT_EQ(module.login("1234", 6, 0x20, nullptr), ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(module.sent().empty());
        uint32_t tries = 0;
        EXPECT_EQ(module.login("000000", 0x20, &tries), SCARD_W_WRONG_CHV);
        EXPECT_EQ(tries, 2u);
        EXPECT_EQ(module.login("123456", 0x20, nullptr), 0u);
        module.sent();
        EXPECT_EQ(module.change(0x20, nullptr, 0x20, "4321"), 0u);
        Strings sent = module.sent();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[0], "00A40000020001FF");
        EXPECT_EQ(sent[1], row.change);
        EXPECT_EQ(sent.size(), row.reselect != nullptr ? 3u : 2u);
        if (row.reselect != nullptr && sent.size() == 3) {
            EXPECT_EQ(sent[2], row.reselect);
        }
        EXPECT_EQ(module.call(SUPSYS_FUN_LOGOUT, nullptr), row.logout);
        EXPECT_EQ(module.sent(), row.logoutSent != nullptr ? Strings{row.logoutSent} : Strings{});
        EXPECT_EQ(module.login("0000", 0x20, &tries), SCARD_W_WRONG_CHV);
        EXPECT_EQ(module.login("0000", 0x20, &tries), SCARD_W_WRONG_CHV);
        EXPECT_EQ(module.login("0000", 0x20, &tries), SCARD_W_CHV_BLOCKED);
        EXPECT_EQ(module.login("4321", 0x20, &tries), SCARD_W_CHV_BLOCKED);
    }
}

TEST(Ric, InformationOfTheSixTables) {
    struct Row {
        const TSupSysFunctionTable_ *(*table)();
        const char *nickname, *name;
        uint64_t strings;  // 0: no catalogue items
    } rows[] = {
        {ric_media_get_table, "RIC", "RIC", 0},
        {oscar_media_get_table, "OSCAR", "Oscar", 0x2000},
        {oscar2_media_get_table, "OSCAR2", "Oscar v.2", 0x3000},
        {trust_media_get_table, "TRUST", "Magistra", 0x5000},
        {trustd_media_get_table, "TRUSTD", "Magistra Debug", 0x4000},
        {trusts_media_get_table, "TRUSTS", "Magistra ZERE/VUZ", 0x6000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.nickname);
        const bool trust = row.nickname[0] == 'T';
        AttachedModule module(row.table(),
                              Keyfile(trust ? KeyfileFamily::Magistra : KeyfileFamily::Ric, trust ? kMagistraAtr : kRicAtr));
        char nickname[256];
        EXPECT_EQ(module.call(SUPSYS_FUN_INFO_NICKNAME, nickname), 0u);
        EXPECT_STREQ(nickname, row.nickname);
        char name[32];
        TSupSysStringBlock_ text{strlen(row.name), name};
        EXPECT_EQ(module.call(SUPSYS_FUN_INFO_NAME, &text), ERROR_MORE_DATA);
        text.length = sizeof(name);
        EXPECT_EQ(module.call(SUPSYS_FUN_INFO_NAME, &text), 0u);
        EXPECT_STREQ(name, row.name);
        TSupSysIdsBlock_ ids{};
        EXPECT_EQ(module.call(SUPSYS_FUN_INFO_IDS, &ids), row.strings == 0 ? ERROR_NOT_SUPPORTED : 0u);
        if (row.strings != 0) {
            EXPECT_EQ(ids.rows[0].base, row.strings);
        }
        TRdrParamBlock_ param{RDR_PARAM_UNIVERSAL_FLAGS, 0};
        EXPECT_EQ(module.call(SUPSYS_FUN_GET_PARAM, &param), 0u);
        EXPECT_EQ(param.value, 0x11u);
        TSupSysPasswordTypeBlock_ type{0x21};
        EXPECT_EQ(module.call(SUPSYS_FUN_PASSWORD_TYPE, &type), 0u);
        EXPECT_EQ(type.kind_in_type_out, 0x22u);
        type.kind_in_type_out = 0x30;
        EXPECT_EQ(module.call(SUPSYS_FUN_PASSWORD_TYPE, &type), ERROR_INVALID_PARAMETER);
    }
}

TEST(Ric, UniqueNamesFromTheSerialAndFromMagistrasNumberFile) {
    Attached ric(kRic);
    DWORD status = 0;
    uint64_t length = 0;
    EXPECT_EQ(ric.unique(32, status, &length), "RIC_0A0B0C0D");
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(ric.sent(), Strings{"00CA010004"});
    EXPECT_EQ(ric.unique(5, status, &length), "RIC_0");
    // A serial of 3 bytes, and one of 256, is refused.
    for (size_t wrong : {3, 256}) {
        ric.card().ScriptFault(1, cardsim::Fault{cardsim::Fault::Kind::Resize, wrong});
        ric.unique(32, status);
        EXPECT_EQ(status, SCARD_W_UNSUPPORTED_CARD);
    }
    Attached oscar(kOscar);
    EXPECT_EQ(oscar.unique(32, status, &length), "OSCAR_0A0B0C0D");
    EXPECT_EQ(length, 14u);
    Attached trust(kTrust);
    EXPECT_EQ(trust.openFolder("B"), 0u);
    EXPECT_EQ(trust.openFile(3), 0u);
    trust.sent();
    EXPECT_EQ(trust.unique(32, status, &length), "MAGISTRA_0A0B0C0D");
    EXPECT_EQ(length, 17u);
    EXPECT_EQ(trust.sent(),
              (Strings{"00A4040C054B56435350", "00A4000C020100", "00B0000004", "00A4000402011300"}));
}

TEST(Ric, AFileAnswerWithoutASizeIsRefused) {
    struct Row {
        const Family &family;
        size_t cut;  // the answer's data cut to this length
    } rows[] = {{kRic, 9}, {kOscar, 9}, {kTrust, 3}, {kRic, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.family.name);
        Attached module(row.family);
        EXPECT_EQ(module.openFolder(row.family.family == KeyfileFamily::Magistra ? "A" : "0B00"), 0u);
        module.card().ScriptFault(1, cardsim::Fault{cardsim::Fault::Kind::Resize, row.cut});
        EXPECT_EQ(module.openFile(2), SCARD_W_UNSUPPORTED_CARD);
        uint64_t size = 1;
        EXPECT_EQ(module.size(size), 0u);
        EXPECT_EQ(size, 0u);
    }
    // A read of 2 bytes answered with 256.
    Attached module(kRic);
    EXPECT_EQ(module.openFolder(nullptr), 0u);
    EXPECT_EQ(module.openFile(2), 0u);
    module.card().ScriptFault(1, cardsim::Fault{cardsim::Fault::Kind::Resize, 256});
    std::vector<uint8_t> got;
    EXPECT_EQ(module.read(0, 2, got), SCARD_W_UNSUPPORTED_CARD);
}

TEST(Magistra, TheEnumerationProbesEachFolderOnceMoreBeforeItEnds) {
    KeyfileSetup setup;
    setup.letters = "AC";
    Attached module(kTrust, setup);
    TRdrFolderEnum_ enumeration{};
    ASSERT_EQ(module.call(SUPSYS_FUN_FOLDER_ENUM_OPEN, &enumeration), 0u);
    char name[3];
    enumeration.name = name;
    enumeration.name_capacity = 2;
    EXPECT_EQ(module.call(SUPSYS_FUN_FOLDER_ENUM_NEXT, &enumeration), 0u);
    EXPECT_STREQ(name, "A");
    EXPECT_EQ(module.call(SUPSYS_FUN_FOLDER_ENUM_NEXT, &enumeration), ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(name, "B");
    EXPECT_EQ(module.call(SUPSYS_FUN_FOLDER_ENUM_CLOSE, &enumeration), 0u);
    EXPECT_EQ(module.sent(), (Strings{"00A4040C054B56435350", "00A4000C020101", "00A4000C020111",
                                      "00A4040C054B56435350", "00A4000C020111"}));
    // A copy made before its folder is open has no base for the folder's files; shared files need none.
    void *copy = nullptr;
    ASSERT_EQ(module.call(SUPSYS_FUN_CONTEXT_DUP, &copy), 0u);
    const TSupSysFunctionTable_ *table = trust_media_get_table();
    const auto handler = [table](uint32_t id) {
        for (uint64_t i = 0; i < table->count; ++i)
            if (table->entries[i].id == id) return table->entries[i].handler;
        return decltype(table->entries[0].handler){nullptr};
    };
    ASSERT_NE(handler(SUPSYS_FUN_FILE_OPEN), nullptr);
    TRdrFileOpenBlock_ open{{8, RDR_MODE_READ, {}}, 0, nullptr, 2};
    EXPECT_EQ(handler(SUPSYS_FUN_FILE_OPEN)(copy, &open), RDR_REQ_REOPEN_FOLDER);
    // The copy is freed after its use: the table lists the free before the file open.
    handler(SUPSYS_FUN_CONTEXT_FREE)(copy, nullptr);
}

// In a working tree of its own: the layout must reach neither the user's tree nor a test running beside it.
TEST(Oscar2, ContainerFilesLieInTheTwoCardFilesByTheConfiguredLengths) {
    zt::provider::testing::RunInFreshProcess([] {
        const long sizes[][2] = {{1, 100}, {2, 200}, {4, 50}, {5, 60}, {6, 30}};
        for (const auto &[number, size] : sizes) {
            const std::string path = "\\config\\KeyCarriers\\Oscar2\\Default\\size_" + std::to_string(number);
            ASSERT_EQ(support_registry_put_long(path.c_str(), size), 0u);
        }
        KeyfileSetup setup;
        setup.privateSize = 600;
        setup.publicSize = 500;
        Attached module(kOscar2, setup);
        EXPECT_EQ(module.openFolder("0B10"), 0u);
        EXPECT_EQ(module.sent(), Strings{"00A40004020B1300"});  // file 1 lies in the private card file
        struct Row {
            uint32_t number;
            uint64_t size;
            const char *select, *read;
        } rows[] = {
            {1, 100, "00A40004020B1300", "00B000000A"}, {2, 200, "00A40004020B1300", "00B000640A"},
            {4, 50, "00A40004020B1300", "00B0012C0A"},  {5, 60, "00A40004020B1300", "00B0015E0A"},
            {6, 30, "00A40004020B1600", "00B000000A"},  {3, 470, "00A40004020B1600", "00B0001E0A"},
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(row.number);
            EXPECT_EQ(module.openFile(row.number), 0u);
            uint64_t size = 0;
            EXPECT_EQ(module.size(size), 0u);
            EXPECT_EQ(size, row.size);
            std::vector<uint8_t> got;
            EXPECT_EQ(module.read(0, 10, got), 0u);
            EXPECT_EQ(module.sent(), (Strings{row.select, row.read}));
        }
        // Writes stop at the card file's 32-byte boundaries: file 3 starts at 30.
        EXPECT_EQ(module.login("123456", 0x20, nullptr), 0u);
        module.sent();
        uint64_t left = 0;
        EXPECT_EQ(module.write(0, Counting(10), &left), RDR_STATUS_PARTIAL);
        EXPECT_EQ(left, 8u);
        EXPECT_EQ(module.sent(), Strings{"00D6001E020001"});
        EXPECT_EQ(module.openFile(7), ERROR_FILE_NOT_FOUND);
        EXPECT_TRUE(module.sent().empty());
        // A layout that passes the card file's end, a negative length and a missing one.
        ASSERT_EQ(support_registry_put_long("\\config\\KeyCarriers\\Oscar2\\Default\\size_6", 501), 0u);
        EXPECT_EQ(module.openFile(6), NTE_PROVIDER_DLL_FAIL);
        EXPECT_EQ(module.openFile(3), NTE_PROVIDER_DLL_FAIL);
        std::vector<uint8_t> got;
        EXPECT_EQ(module.read(0, 1, got), ERROR_INVALID_PARAMETER);
        ASSERT_EQ(support_registry_put_long("\\config\\KeyCarriers\\Oscar2\\Default\\size_2", -1), 0u);
        EXPECT_EQ(module.openFile(4), NTE_PROVIDER_DLL_FAIL);
        ASSERT_EQ(support_registry_put_long("\\config\\KeyCarriers\\Oscar2\\Default\\size_2", 200), 0u);
        ASSERT_EQ(support_registry_put_long("\\config\\KeyCarriers\\Oscar2\\Default\\size_6", 30), 0u);
        ASSERT_EQ(support_registry_put_long("\\config\\KeyCarriers\\Oscar2\\Default\\size_5", 600), 0u);
        EXPECT_EQ(module.openFile(5), NTE_PROVIDER_DLL_FAIL);
    });
}

// ---- emv ----

TEST(Emv, FilesByFolderIdentifierAndTheCardLevel) {
    struct Row {
        const Family &family;
        const char *folder;
        uint32_t number;
        DWORD opened;
        const char *select;
    } rows[] = {
        {kGemalto, "KEYS", 3, 0, "00A40200021003"},     {kGemalto, "KEYS", 8, 0, "00A4020002 3F04"},
        {kGemalto, "KEYS", 7, 0, "00A40200023F03"},     {kMpcosWord, "KEYS", 3, 0, "00A40200021004"},
        {kGemalto, "KVCSP", 8, 0, "00A40200023F04"},    {kGemalto, "KVCSP", 3, RDR_REQ_REOPEN_FOLDER, nullptr},
        {kMpcosByte, nullptr, 3, ERROR_FILE_NOT_FOUND, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.family.name) + " " + (row.folder ? row.folder : "-"));
        Attached module(row.family);
        const DWORD folder = module.openFolder(row.folder);
        EXPECT_EQ(folder, row.folder != nullptr ? 0u : ERROR_FILE_NOT_FOUND);
        const Strings sent = module.sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], "00A4000C023F00");
        const std::string folderName = row.folder != nullptr ? row.folder : "";
        if (folderName == "KVCSP") {
            EXPECT_EQ(sent.size(), 1u);
        }
        if (folderName == "KEYS") {
            EXPECT_EQ(sent, (Strings{"00A4000C023F00", "00A40400044B45595300"}));
        }
        if (folder != 0) continue;
        EXPECT_EQ(module.openFile(row.number), row.opened);
        const Strings file = module.sent();
        if (row.select == nullptr) {
            EXPECT_TRUE(file.empty());
            continue;
        }
        std::string expected = row.select;
        expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
        EXPECT_EQ(file, Strings{expected + "00"});
        uint64_t size = 0;
        EXPECT_EQ(module.size(size), 0u);
        EXPECT_EQ(size, 1024u);
    }
}

TEST(Emv, ReadsAndWritesInFourByteUnits) {
    Attached module(kMpcosWord);
    ASSERT_EQ(module.openFolder("KEYS"), 0u);
    ASSERT_EQ(module.openFile(3), 0u);
    cardsim::File *file = cardsim::KeyfileFile(module.card(), 0x1004);
    ASSERT_NE(file, nullptr);
    file->data = Counting(1024);
    module.sent();
    // 10 bytes at offset 6: unit 1 is read, its last 2 bytes handed out.
    std::vector<uint8_t> got;
    uint64_t left = 0;
    EXPECT_EQ(module.read(6, 10, got, &left), RDR_STATUS_PARTIAL);
    EXPECT_EQ(got, (std::vector<uint8_t>{6, 7}));
    EXPECT_EQ(left, 8u);
    EXPECT_EQ(module.sent(), Strings{"00B0000104"});
    EXPECT_EQ(module.read(8, 10, got, &left), 0u);
    EXPECT_EQ(module.sent(), Strings{"00B000020A"});
    EXPECT_EQ(got[0], 8);
    // Writes need the user's PIN; 3 bytes at offset 5 rewrite unit 1 around them.
    EXPECT_EQ(module.write(5, {0xA1, 0xA2, 0xA3}), RDR_REQ_AUTH_USER);
    EXPECT_EQ(module.login("123456", 0x20, nullptr), 0u);
    EXPECT_EQ(module.sent(), (Strings{"00B0000104", "00D600010404A1A2A3", "00200400083132333435363131"}));
    EXPECT_EQ(module.write(5, {0xA1, 0xA2, 0xA3}, &left), 0u);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(module.sent(), (Strings{"00B0000104", "00D600010404A1A2A3"}));
    // 10 bytes at offset 6, call after call as the carrier layer writes: exactly the caller's bytes change.
    const std::vector<uint8_t> before = file->data;
    const std::vector<uint8_t> mine = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9};
    EXPECT_EQ(module.writeAll(6, mine), 0u);
    std::vector<uint8_t> expected = before;
    std::copy(mine.begin(), mine.end(), expected.begin() + 6);
    EXPECT_EQ(file->data, expected);
    // At the file's end: cut, with the end's code.
    EXPECT_EQ(module.read(1022, 10, got, &left), NTE_TOKEN_KEYSET_STORAGE_FULL);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(module.write(1021, std::vector<uint8_t>(10, 0xCC), &left), NTE_TOKEN_KEYSET_STORAGE_FULL);
    EXPECT_EQ(left, 7u);
    EXPECT_EQ(file->data[1023], 0xCC);
    EXPECT_EQ(file->data[1020], expected[1020]);
}

TEST(Emv, TheUnitFollowsTheAtrOnMpcosEmvCards) {
    for (const Family *family : {&kMpcosByte, &kMpcosWord, &kGemalto}) {
        SCOPED_TRACE(family->atr);
        Attached module(*family);
        ASSERT_EQ(module.openFolder("KEYS"), 0u);
        ASSERT_EQ(module.openFile(3), 0u);
        module.sent();
        std::vector<uint8_t> got;
        EXPECT_EQ(module.read(8, 4, got), 0u);
        EXPECT_EQ(module.sent(), Strings{family == &kMpcosByte ? "00B0000804" : "00B0000204"});
    }
}

TEST(Emv, PinsArePaddedForVerifyAndPackedForChange) {
    // MPCOS-EMV: user PIN only; "1234" packs as 12 34 11 11.
    Attached mpcos(kMpcosByte);
    ASSERT_EQ(mpcos.openFolder("KEYS"), 0u);
    mpcos.sent();
    EXPECT_EQ(mpcos.login("123456", 0x10, nullptr), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(mpcos.login("123456789", 0x20, nullptr), SCARD_E_INVALID_CHV);
    EXPECT_EQ(mpcos.login(nullptr, 0, 0x20, nullptr), SCARD_E_INVALID_CHV);
    EXPECT_TRUE(mpcos.sent().empty());
    EXPECT_EQ(mpcos.change(0x20, "123456", 0x20, "1234"), 0u);
    EXPECT_EQ(mpcos.sent(), Strings{"80240000081234561112341111"});
    EXPECT_EQ(mpcos.change(0x20, "1234", 0x10, "1234"), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(mpcos.change(0x10, "1234", 0x20, "1234"), RDR_REQ_AUTH_USER);
    uint32_t tries = 0;
    EXPECT_EQ(mpcos.login("000000", 0x20, &tries), SCARD_W_WRONG_CHV);
    EXPECT_EQ(tries, 2u);
    EXPECT_EQ(mpcos.sent(), Strings{"00200400083030303030303131"});
    EXPECT_EQ(mpcos.login("1234", 0x20, &tries), 0u);
    EXPECT_EQ(mpcos.call(SUPSYS_FUN_LOGOUT, nullptr), 0u);
    mpcos.sent();
    EXPECT_EQ(mpcos.login("0000", 0x20, &tries), SCARD_W_WRONG_CHV);
    EXPECT_EQ(mpcos.login("0000", 0x20, &tries), SCARD_W_WRONG_CHV);
    EXPECT_EQ(mpcos.login("0000", 0x20, &tries), SCARD_W_CHV_BLOCKED);
    EXPECT_EQ(mpcos.login("1234", 0x20, &tries), SCARD_W_CHV_BLOCKED);

    // Gemalto: VERIFY at the card level with zero padding, P2 1 for the administrator; "1234" packs as 12 34 00 00.
    Attached gemalto(kGemalto);
    ASSERT_EQ(gemalto.openFolder("KEYS"), 0u);
    gemalto.sent();
    EXPECT_EQ(gemalto.login("87654321", 0x10, nullptr), 0u);
    EXPECT_EQ(gemalto.sent(), (Strings{"00A4000C023F00", "00200001083837363534333231", "00A4000C023F00",
                                       "00A40400044B45595300"}));
    EXPECT_EQ(gemalto.login("123456", 0x20, nullptr), 0u);
    EXPECT_EQ(gemalto.sent()[1], "00200000083132333435360000");
    struct Row {
        uint32_t oldKind;
        const char *oldPin;
        uint32_t newKind;
        const char *newPin;
        DWORD result;
        const char *command;
    } rows[] = {
        {0x20, "123456", 0x20, "1234", 0, "80240000081234560012340000"},
        {0x10, "87654321", 0x10, "1111", 0, "80240001088765432111110000"},
        {0x10, "1111", 0x20, "5555", 0, "80240100081111000055550000"},
        {0x20, "9999", 0x20, "1234", SCARD_W_CARD_NOT_AUTHENTICATED, "80240000089999000012340000"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.command);
        EXPECT_EQ(gemalto.change(row.oldKind, row.oldPin, row.newKind, row.newPin), row.result);
        EXPECT_EQ(gemalto.sent(), (Strings{"00A4000C023F00", row.command, "00A4000C023F00", "00A40400044B45595300"}));
    }
    EXPECT_EQ(gemalto.login("5555", 0x20, nullptr), 0u);
    EXPECT_EQ(gemalto.call(SUPSYS_FUN_LOGOUT, nullptr), SCARD_E_UNSUPPORTED_FEATURE);
    TSupSysPasswordTypeBlock_ type{0x10};
    EXPECT_EQ(gemalto.call(SUPSYS_FUN_PASSWORD_TYPE, &type), 0u);
    EXPECT_EQ(type.kind_in_type_out, 0x12u);
    TRdrAuthBlock_ auth{};
    auth.kind = 0x10;
    EXPECT_EQ(gemalto.call(SUPSYS_FUN_GET_AUTH_INFO, &auth), 0u);
    EXPECT_EQ(auth.value, 4u);
    TRdrParamBlock_ param{RDR_PARAM_PASSWORD_FLAGS, 0};
    EXPECT_EQ(gemalto.call(SUPSYS_FUN_GET_PARAM, &param), 0u);
    EXPECT_EQ(param.value, 0x4223u);
    EXPECT_EQ(mpcos.call(SUPSYS_FUN_GET_PARAM, &param), 0u);
    EXPECT_EQ(param.value, 0x4222u);
    // MPCOS-EMV answers for its user's PIN only, the one kind its flags announce.
    type.kind_in_type_out = 0x20;
    EXPECT_EQ(mpcos.call(SUPSYS_FUN_PASSWORD_TYPE, &type), 0u);
    EXPECT_EQ(type.kind_in_type_out, 0x22u);
    auth = TRdrAuthBlock_{};
    auth.kind = 0x20;
    EXPECT_EQ(mpcos.call(SUPSYS_FUN_GET_AUTH_INFO, &auth), 0u);
    EXPECT_EQ(auth.selector, 5u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(auth.data), 8u);
    EXPECT_EQ(auth.value, 0u);
    type.kind_in_type_out = 0x10;
    EXPECT_EQ(mpcos.call(SUPSYS_FUN_PASSWORD_TYPE, &type), ERROR_INVALID_PARAMETER);
    auth.kind = 0x10;
    EXPECT_EQ(mpcos.call(SUPSYS_FUN_GET_AUTH_INFO, &auth), ERROR_INVALID_PARAMETER);
}

TEST(Emv, LogoutsAndTheHiddenMasterFile) {
    Attached mpcos(kMpcosByte);
    ASSERT_EQ(mpcos.openFolder("KEYS"), 0u);
    mpcos.sent();
    EXPECT_EQ(mpcos.call(SUPSYS_FUN_LOGOUT, nullptr), 0u);
    EXPECT_EQ(mpcos.sent(), (Strings{"00A4000C023F00", "00A4010C021000"}));
    // A card taken out is logged out too.
    mpcos.card().ScriptFault(1, cardsim::Fault{cardsim::Fault::Kind::RemoveBefore});
    EXPECT_EQ(mpcos.call(SUPSYS_FUN_LOGOUT, nullptr), 0u);
    mpcos.sent();
    // A master file that does not answer is looked for through the key folder; the first failure stands.
    Attached gemalto(kGemalto);
    gemalto.card().ScriptFault(1, cardsim::Fault{cardsim::Fault::Kind::ReplaceStatus, 0, 0x6A86});
    EXPECT_EQ(gemalto.call(SUPSYS_FUN_SELECT_APPLET, nullptr), NTE_PROVIDER_DLL_FAIL);
    EXPECT_EQ(gemalto.sent(), (Strings{"00A4000C023F00", "00A404000D4B6F7276656C4B6579436F6E7400"}));
    EXPECT_EQ(mpcos.call(SUPSYS_FUN_SELECT_APPLET, nullptr), 0u);
    EXPECT_TRUE(mpcos.sent().empty());
    EXPECT_EQ(mpcos.call(SUPSYS_FUN_FOLDER_CLOSE, nullptr), 0u);
    EXPECT_EQ(mpcos.openFile(3), RDR_REQ_REOPEN_FOLDER);
}

TEST(Emv, UniqueNamesAndBadAnswers) {
    Attached mpcos(kMpcosByte);
    Attached gemalto(kGemalto);
    DWORD status = 0;
    uint64_t length = 0;
    EXPECT_EQ(mpcos.unique(26, status, &length), "MPCOS-EMV_0A0B0C0D01020304");
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(mpcos.sent(), Strings{"80C002A108"});
    EXPECT_EQ(gemalto.unique(20, status, &length), "GEM_0A0B0C0D01020304");
    EXPECT_EQ(gemalto.unique(19, status, &length), "");
    EXPECT_EQ(status, static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, 20u);
    gemalto.unique(0, status, &length);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(length, 20u);
    // A serial of 7 bytes; descriptors of 15 and 17 bytes; a unit read of 4 answered with 256.
    KeyfileSetup shortSerial;
    shortSerial.serial = {1, 2, 3, 4, 5, 6, 7};
    Attached odd(kMpcosByte, shortSerial);
    odd.unique(26, status);
    EXPECT_EQ(status, SCARD_W_UNSUPPORTED_CARD);
    for (size_t descriptor : {15, 17}) {
        KeyfileSetup setup;
        setup.descriptorLength = descriptor;
        Attached module(kGemalto, setup);
        EXPECT_EQ(module.openFolder("KEYS"), SCARD_W_UNSUPPORTED_CARD);
        EXPECT_EQ(module.openFolder("KVCSP"), 0u);
        EXPECT_EQ(module.openFile(8), SCARD_W_UNSUPPORTED_CARD);
    }
    ASSERT_EQ(mpcos.openFolder("KEYS"), 0u);
    ASSERT_EQ(mpcos.openFile(3), 0u);
    mpcos.card().ScriptFault(1, cardsim::Fault{cardsim::Fault::Kind::Resize, 256});
    std::vector<uint8_t> got;
    EXPECT_EQ(mpcos.read(0, 4, got), SCARD_W_UNSUPPORTED_CARD);
}

// ---- nova ----

TEST(Nova, FoldersAreFourHexadecimalDigits) {
    struct Row {
        const char *folder;
        DWORD opened;
        Strings sent;
        const char *file3;  // the selection of file 3 afterwards, or null
    } rows[] = {
        {"1A2B", 0, {"00A4000C023F00", "00A4000C021A2B"}, "00A40200021A2E00"},
        {"1a2b", ERROR_FILE_NOT_FOUND, {"00A4000C023F00", "00A4000C021020"}, nullptr},
        {nullptr, 0, {"00A4000C023F00"}, nullptr},
        {"3F00", 0, {"00A4000C023F00"}, nullptr},
        {"ABC", 0, {}, "00A40200020003"},
        {"0000", 0, {}, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.folder != nullptr ? row.folder : "-");
        Attached module(kNovacard);
        EXPECT_EQ(module.openFolder(row.folder), row.opened);
        EXPECT_EQ(module.sent(), row.sent);
        if (row.file3 == nullptr) continue;
        module.openFile(3);
        EXPECT_EQ(module.sent()[0].substr(0, strlen(row.file3)), row.file3);
    }
    Attached module(kNovacard);
    EXPECT_EQ(module.openFolder("1A2B"), 0u);
    EXPECT_EQ(module.openFile(7), 0u);
    EXPECT_EQ(module.sent().back(), "00A40200020B0700");
    EXPECT_EQ(module.call(SUPSYS_FUN_LOGOUT, nullptr), 0u);
    EXPECT_EQ(module.call(SUPSYS_FUN_SELECT_APPLET, nullptr), 0u);
    EXPECT_EQ(module.sent(), (Strings{"00A4040C054B56435350", "00A4040C054B56435350"}));
    // A file answer whose size is not 2 bytes.
    module.card().ScriptFault(1, cardsim::Fault{cardsim::Fault::Kind::Resize, 2});
    EXPECT_EQ(module.openFile(3), SCARD_E_UNKNOWN_CARD);
}

TEST(Nova, PackedPinsAndTheirChanges) {
    Attached module(kNovacard);
    ASSERT_EQ(module.openFolder("1A2B"), 0u);
    ASSERT_EQ(module.openFile(2), 0u);
    module.sent();
    EXPECT_EQ(module.write(0, {1, 2, 3}), RDR_REQ_AUTH_USER);
    EXPECT_EQ(module.login("123456789", 0x20, nullptr), SCARD_E_INVALID_CHV);
    EXPECT_EQ(module.login(nullptr, 0, 0x20, nullptr), SCARD_E_INVALID_CHV);
    module.sent();
    EXPECT_EQ(module.login("123456", 0x20, nullptr), 0u);
    EXPECT_EQ(module.sent(), Strings{"0020000A0412345611"});
    EXPECT_EQ(module.write(0, {1, 2, 3}), 0u);
    EXPECT_EQ(module.sent(), Strings{"00D6000003010203"});
    EXPECT_EQ(module.change(0x20, nullptr, 0x20, "1234"), RDR_REQ_AUTH_USER);
    EXPECT_EQ(module.change(0x20, "000000", 0x20, "1234"), SCARD_W_CARD_NOT_AUTHENTICATED);
    module.sent();
    EXPECT_EQ(module.change(0x20, "123456", 0x20, "1234"), 0u);
    EXPECT_EQ(module.sent(), Strings{"0024000A08123456111234111" "1"});
    // A change the card refuses as a missing file is not a success.
    module.card().ScriptFault(1, cardsim::Fault{cardsim::Fault::Kind::ReplaceStatus, 0, 0x6A82});
    EXPECT_EQ(module.change(0x20, "1234", 0x20, "5678"), ERROR_FILE_NOT_FOUND);
    uint32_t tries = 0;
    EXPECT_EQ(module.login("0000", 0x20, &tries), SCARD_W_WRONG_CHV);
    EXPECT_EQ(tries, 2u);
    EXPECT_EQ(module.login("0000", 0x20, &tries), SCARD_W_WRONG_CHV);
    EXPECT_EQ(module.login("0000", 0x20, &tries), SCARD_W_CHV_BLOCKED);
    EXPECT_EQ(module.login("5678", 0x20, &tries), SCARD_W_CHV_BLOCKED);
}

TEST(Nova, UniqueNameFromTheProductionData) {
    Attached module(kNovacard);
    DWORD status = 0;
    uint64_t length = 0;
    EXPECT_EQ(module.unique(25, status, &length), "NOVACARD_000000000A0B0C0D");
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(module.sent(), Strings{"80CA9F7F2D"});
    module.unique(24, status, &length);
    EXPECT_EQ(status, static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, 25u);
    // Refused with the proprietary class, asked again with the standard one.
    module.card().ScriptFault(1, cardsim::Fault{cardsim::Fault::Kind::ReplaceStatus, 0, 0x6D00});
    EXPECT_EQ(module.unique(25, status), "NOVACARD_000000000A0B0C0D");
    EXPECT_EQ(module.sent(), (Strings{"80CA9F7F2D", "00CA9F7F2D"}));
    // Production data too short to hold the serial.
    module.card().ScriptFault(1, cardsim::Fault{cardsim::Fault::Kind::Resize, 10});
    module.unique(25, status);
    EXPECT_EQ(status, NTE_FAIL);
}

}  // namespace
}  // namespace zt::simple::testing
