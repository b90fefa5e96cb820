// The tests' card modules.
#include "test_card_module.h"

#include <gtest/gtest.h>
#include <string.h>
#include <winapi/errors.h>

#include <iterator>
#include <mutex>

#include "cards/reader_transport.h"
#include "hex.h"
#include "support/modules.h"
#include "support/rdr.h"
#include "support/registry.h"

namespace zt::pcsc::testing {
namespace {

constexpr char kLibrary[] = "libzttestcard.so";
constexpr char kCarriers[] = "\\CONFIG\\KeyCarriers\\";
constexpr DWORD kAppletNotFound = ERROR_FILE_NOT_FOUND;
constexpr uint32_t kApplets = 1;

std::mutex eventsMutex;
std::vector<std::string> events;

void Record(const std::string &event) {
    std::lock_guard<std::mutex> hold(eventsMutex);
    events.push_back(event);
}

struct ModuleContext {
    char nickname[SUPSYS_TEXT_BUFFER];
    TReaderTransport_ transport;  // the callbacks and reader kept from the attach call
    bool attached;
};

ModuleContext *Of(void *context) { return static_cast<ModuleContext *>(context); }

DWORD Register(void *, void *block) {
    auto *registration = static_cast<TSupSysRegisterBlock_ *>(block);
    if (registration == nullptr || registration->section == nullptr) return ERROR_INVALID_PARAMETER;
    // The section is "\CONFIG\KeyCarriers\<nickname>\<connect>".
    std::string section(registration->section, registration->section_length);
    section = section.substr(strlen(kCarriers));
    section = section.substr(0, section.find('\\'));
    auto *made = new ModuleContext{};
    strncpy(made->nickname, section.c_str(), sizeof(made->nickname) - 1);
    registration->handler_context = made;
    return 0;
}

DWORD Free(void *context, void *) {
    delete Of(context);
    return 0;
}

DWORD Duplicate(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    *static_cast<void **>(block) = new ModuleContext(*Of(context));
    return 0;
}

DWORD Nickname(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    memcpy(block, Of(context)->nickname, SUPSYS_TEXT_BUFFER);
    return 0;
}

// The module reads the card's master file through the reader on every attach, as a real one checks its card.
DWORD ConnectCarrierModule(void *context, void *block) {
    ModuleContext *module = Of(context);
    auto *transport = static_cast<TReaderTransport_ *>(block);
    if (module == nullptr || transport == nullptr) return ERROR_INVALID_PARAMETER;
    const BYTE selectMaster[] = {0x00, 0xA4, 0x00, 0x00};
    const BYTE master[] = {0x3F, 0x00};
    BYTE answer[64];
    uint64_t length = sizeof(answer);
    const DWORD status = transport->SendSimpleAPDU(
        transport->reader, 0, [](uint16_t, void *) -> DWORD { return SCARD_W_UNSUPPORTED_CARD; }, selectMaster,
        master, sizeof(master), answer, &length, nullptr);
    Record("connect " + std::string(module->nickname) + " " + std::to_string(status));
    if (status != 0) return status;
    module->transport = *transport;
    module->transport.connect = nullptr;
    module->attached = true;
    transport->carrier_count = kApplets;
    return 0;
}

DWORD DisconnectCarrier(void *context, void *) {
    Record("disconnect " + std::string(Of(context)->nickname));
    Of(context)->attached = false;
    return 0;
}

DWORD SelectApplet(void *context, void *block) {
    const auto *applet = static_cast<const TSupSysFlagWord_ *>(block);
    Record("select " + std::string(Of(context)->nickname) + " " + std::to_string(applet->value));
    return applet->value < kApplets ? 0 : kAppletNotFound;
}

DWORD Lock(void *context, void *) {
    Record("lock " + std::string(Of(context)->nickname));
    return 0;
}

// The unique name is the module's nickname and the first bytes of EF 0101, read from the card. Under secure
// messaging the file is selected and read through it, with a plain read between that must find the same bytes.
DWORD ReadUniqueName(void *context, void *block, DWORD secure) {
    ModuleContext *module = Of(context);
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    if (!module->attached || text == nullptr) return ERROR_INVALID_PARAMETER;
    const TReaderTransport_ &transport = module->transport;
    auto mapper = [](uint16_t status, void *) -> DWORD { return 0xE0000000u | status; };
    const BYTE select[] = {0x00, 0xA4, 0x02, 0x0C};
    const BYTE file[] = {0x01, 0x01};
    if (const DWORD status = transport.SendSimpleAPDU(transport.reader, secure, mapper, select, file, sizeof(file),
                                                      nullptr, nullptr, nullptr);
        status != 0) {
        return status;
    }
    const BYTE read[] = {0x00, 0xB0, 0x00, 0x00};
    BYTE data[4], plain[4];
    uint64_t length = sizeof(plain);
    if (secure != 0) {
        if (const DWORD status =
                transport.SendSimpleAPDU(transport.reader, 0, mapper, read, nullptr, 0, plain, &length, nullptr);
            status != 0) {
            return status;
        }
    }
    length = sizeof(data);
    if (const DWORD status =
            transport.SendSimpleAPDU(transport.reader, secure, mapper, read, nullptr, 0, data, &length, nullptr);
        status != 0) {
        return status;
    }
    if (secure != 0 && memcmp(plain, data, sizeof(data)) != 0) return NTE_FAIL;
    const std::string name = std::string(module->nickname) + "-" + zt::testing::ToHex(data, sizeof(data));
    if (text->buffer != nullptr) {
        const size_t copied = std::min<size_t>(text->length, name.size());
        memcpy(text->buffer, name.data(), copied);
        text->buffer[copied] = '\0';
    }
    text->length = name.size();
    return 0;
}

DWORD UniqueGet(void *context, void *block) { return ReadUniqueName(context, block, 0); }
DWORD SecureUniqueGet(void *context, void *block) { return ReadUniqueName(context, block, 1); }

DWORD Logout(void *context, void *) {
    Record("logout " + std::string(Of(context)->nickname));
    return 0;
}

DWORD Param(void *, void *block) {
    auto *param = static_cast<TRdrParamBlock_ *>(block);
    if (param == nullptr) return ERROR_INVALID_PARAMETER;
    if (param->param != RDR_PARAM_FKC_FLAGS) return NTE_BAD_TYPE;
    param->value = 0;
    return 0;
}

// Secure messaging pads its blocks on this card.
DWORD SecureParam(void *, void *block) {
    auto *param = static_cast<TRdrParamBlock_ *>(block);
    if (param == nullptr) return ERROR_INVALID_PARAMETER;
    if (param->param != RDR_PARAM_FKC_CRYPT_FLAGS) return NTE_BAD_TYPE;
    param->value = RDR_FKC_CRYPT_PADDING;
    return 0;
}

struct OwnFolders {
    size_t next = 0;
};

DWORD FolderOpen(void *, void *block) {
    auto *enumeration = static_cast<TRdrFolderEnum_ *>(block);
    enumeration->private_part = new OwnFolders{};
    enumeration->private_size = sizeof(OwnFolders);
    enumeration->name_capacity = 2;
    return 0;
}

DWORD FolderNext(void *, void *block) {
    auto *enumeration = static_cast<TRdrFolderEnum_ *>(block);
    auto *state = static_cast<OwnFolders *>(enumeration->private_part);
    if (state == nullptr || enumeration->private_size != sizeof(OwnFolders)) return ERROR_INVALID_PARAMETER;
    if (state->next == 2) return ERROR_FILE_NOT_FOUND;
    const std::string name = "F" + std::to_string(++state->next);
    memcpy(enumeration->name, name.c_str(), name.size() + 1);
    enumeration->name_capacity = name.size();
    return 0;
}

DWORD FolderClose(void *, void *block) {
    auto *enumeration = static_cast<TRdrFolderEnum_ *>(block);
    delete static_cast<OwnFolders *>(enumeration->private_part);
    enumeration->private_part = nullptr;
    return 0;
}

constexpr TSupSysFunction_ kListing[] = {
    {SUPSYS_FUN_INFO_NICKNAME, Nickname},
    {SUPSYS_FUN_CONTEXT_DUP, Duplicate},
    {SUPSYS_FUN_CONTEXT_FREE, Free},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_REGISTER, Register},
    {SUPSYS_FUN_UNREGISTER, Free},
    {SUPSYS_FUN_LOCK, Lock},
    {SUPSYS_FUN_DISCONNECT_CARRIER, DisconnectCarrier},
    {SUPSYS_FUN_SELECT_APPLET, SelectApplet},
    {SUPSYS_FUN_CONNECT_CARRIER_MODULE, ConnectCarrierModule},
    {SUPSYS_FUN_UNIQUE_GET, UniqueGet},
    {SUPSYS_FUN_FOLDER_ENUM_OPEN, FolderOpen},
    {SUPSYS_FUN_FOLDER_ENUM_NEXT, FolderNext},
    {SUPSYS_FUN_FOLDER_ENUM_CLOSE, FolderClose},
};

constexpr TSupSysFunction_ kPlain[] = {
    {SUPSYS_FUN_INFO_NICKNAME, Nickname},
    {SUPSYS_FUN_CONTEXT_DUP, Duplicate},
    {SUPSYS_FUN_CONTEXT_FREE, Free},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_REGISTER, Register},
    {SUPSYS_FUN_UNREGISTER, Free},
    {SUPSYS_FUN_LOCK, Lock},
    {SUPSYS_FUN_DISCONNECT_CARRIER, DisconnectCarrier},
    {SUPSYS_FUN_SELECT_APPLET, SelectApplet},
    {SUPSYS_FUN_CONNECT_CARRIER_MODULE, ConnectCarrierModule},
};

constexpr TSupSysFunction_ kNothingOnCard[] = {
    {SUPSYS_FUN_INFO_NICKNAME, Nickname},
    {SUPSYS_FUN_CONTEXT_DUP, Duplicate},
    {SUPSYS_FUN_CONTEXT_FREE, Free},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_REGISTER, Register},
    {SUPSYS_FUN_UNREGISTER, Free},
    {SUPSYS_FUN_LOCK, Lock},
    {SUPSYS_FUN_DISCONNECT_CARRIER, DisconnectCarrier},
    {SUPSYS_FUN_GET_PARAM, Param},
    {SUPSYS_FUN_SELECT_APPLET, SelectApplet},
    {SUPSYS_FUN_CONNECT_CARRIER_MODULE, ConnectCarrierModule},
};

constexpr TSupSysFunction_ kSecureMessaging[] = {
    {SUPSYS_FUN_INFO_NICKNAME, Nickname},
    {SUPSYS_FUN_CONTEXT_DUP, Duplicate},
    {SUPSYS_FUN_CONTEXT_FREE, Free},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_REGISTER, Register},
    {SUPSYS_FUN_UNREGISTER, Free},
    {SUPSYS_FUN_LOCK, Lock},
    {SUPSYS_FUN_DISCONNECT_CARRIER, DisconnectCarrier},
    {SUPSYS_FUN_GET_PARAM, SecureParam},
    {SUPSYS_FUN_SELECT_APPLET, SelectApplet},
    {SUPSYS_FUN_CONNECT_CARRIER_MODULE, ConnectCarrierModule},
    {SUPSYS_FUN_UNIQUE_GET, SecureUniqueGet},
    {SUPSYS_FUN_LOGOUT, Logout},
};

static_assert(supsys_table_sorted(kListing) && supsys_table_sorted(kPlain) && supsys_table_sorted(kNothingOnCard) &&
              supsys_table_sorted(kSecureMessaging));

constexpr TSupSysFunctionTable_ kListingTable{std::size(kListing), kListing};
constexpr TSupSysFunctionTable_ kPlainTable{std::size(kPlain), kPlain};
constexpr TSupSysFunctionTable_ kNothingOnCardTable{std::size(kNothingOnCard), kNothingOnCard};
constexpr TSupSysFunctionTable_ kSecureMessagingTable{std::size(kSecureMessaging), kSecureMessaging};

const TSupSysFunctionTable_ *ListingTable() { return &kListingTable; }
const TSupSysFunctionTable_ *PlainTable() { return &kPlainTable; }
const TSupSysFunctionTable_ *NothingOnCardTable() { return &kNothingOnCardTable; }
const TSupSysFunctionTable_ *SecureMessagingTable() { return &kSecureMessagingTable; }

using TableGetter = const TSupSysFunctionTable_ *(*)();
TableGetter GetterOf(CardModuleKind kind) {
    switch (kind) {
    case CardModuleKind::Listing:
        return &ListingTable;
    case CardModuleKind::Plain:
        return &PlainTable;
    case CardModuleKind::NothingOnCard:
        return &NothingOnCardTable;
    case CardModuleKind::SecureMessaging:
        return &SecureMessagingTable;
    }
    return &PlainTable;
}

}  // namespace

void RegisterCardModules(const std::vector<CardModule> &modules) {
    ASSERT_EQ(support_registry_put_string((std::string("\\config\\apppath\\") + kLibrary).c_str(), kLibrary), 0u);
    for (const CardModule &module : modules) {
        const std::string section = kCarriers + module.nickname;
        ASSERT_EQ(support_registry_put_string((section + "\\DLL").c_str(), kLibrary), 0u);
        const std::vector<uint8_t> atr = zt::testing::FromHex(module.atr), mask = zt::testing::FromHex(module.mask);
        ASSERT_EQ(support_registry_put_hex((section + "\\Default\\ATR").c_str(), static_cast<DWORD>(atr.size()),
                                           atr.data()),
                  0u);
        ASSERT_EQ(support_registry_put_hex((section + "\\Default\\Mask").c_str(), static_cast<DWORD>(mask.size()),
                                           mask.data()),
                  0u);
        if (!module.folders.empty()) {
            ASSERT_EQ(support_registry_put_string((section + "\\Default\\Folders").c_str(), module.folders.c_str()),
                      0u);
        }
        support_register_builtin_symbol((module.nickname + "_media_get_table").c_str(),
                                        reinterpret_cast<void *>(GetterOf(module.kind)));
    }
}

std::vector<std::string> CardModuleEvents() {
    std::lock_guard<std::mutex> hold(eventsMutex);
    return events;
}

void ClearCardModuleEvents() {
    std::lock_guard<std::mutex> hold(eventsMutex);
    events.clear();
}

}  // namespace zt::pcsc::testing
