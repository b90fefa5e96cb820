// The card behind a PC/SC reader: the card modules whose ATR pattern fits it, attached with the APDU transport in
// priority order; the applets they offer, numbered across all of them; and the folders of the selected one.
#include <stdlib.h>
#include <string.h>
#include <winapi/errors.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "pcsc_reader_internal.h"
#include "pcsc_trace.h"
#include "support/registry.h"

namespace zt::pcsc {
namespace {

constexpr uint32_t kFkcPriority = 10;
constexpr uint32_t kPlainPriority = 5;
// The ATR field of a reader context; pcsc-lite reads up to 33 bytes, and a longer ATR is never cut to fit.
constexpr size_t kAtrField = SUPSYS_ATR_MAX;
constexpr size_t kAtrRead = 36;
constexpr DWORD kAppletNotFound = ERROR_FILE_NOT_FOUND;
constexpr DWORD kUniqueNames = 1;  // folder enumeration flag: unique names wanted
constexpr char kCarriersBase[] = "\\CONFIG\\KeyCarriers\\";

struct CardAtr {
    BYTE bytes[kAtrField];
    size_t length;
};

// The filter over the carrier list: the instance's ATR and mask fit the card's.
int IsSameAtr(void *userData, const TSupSysContext_ *instance) {
    const auto *card = static_cast<const CardAtr *>(userData);
    BYTE atr[kAtrField], mask[kAtrField];
    size_t atrLength = sizeof(atr), maskLength = sizeof(mask);
    if (supsys_atr_current(instance, atr, &atrLength) != 0 || supsys_mask_current(instance, mask, &maskLength) != 0)
        return -1;
    if (atrLength != card->length || maskLength != card->length) return -1;
    for (size_t i = 0; i < card->length; ++i)
        if ((card->bytes[i] & mask[i]) != atr[i]) return -1;
    return 0;
}

// After every element of equal or higher priority: "fkc" modules first, the enumeration's order kept otherwise.
DWORD AddToModuleList(TPCSCContext_ *reader, TSupSysContext_ *module) {
    auto *element = new (std::nothrow) TModuleListElem_{};
    if (element == nullptr) return NTE_NO_MEMORY;
    element->module = module;
    if (supsys_nickname(module, element->nickname) != 0) element->nickname[0] = '\0';
    element->nickname[sizeof(element->nickname) - 1] = '\0';
    element->priority = strstr(element->nickname, "fkc") != nullptr ? kFkcPriority : kPlainPriority;
    TModuleListElem_ **link = &reader->modules;
    while (*link != nullptr && (*link)->priority >= element->priority) link = &(*link)->next;
    element->next = *link;
    *link = element;
    return 0;
}

DWORD FindContextAtr(TPCSCContext_ *reader, TSupSysList_ *carriers) {
    DWORD state = 0, protocol = 0;
    BYTE read[kAtrRead] = {};
    DWORD readLength = sizeof(read);
    if (const DWORD status = get_card_info_by_handle(reader->shared_card, &state, &protocol, read, &readLength);
        status != 0) {
        return status;
    }
    if (readLength > kAtrField) return SCARD_W_UNSUPPORTED_CARD;
    CardAtr card{};
    memcpy(card.bytes, read, readLength);
    card.length = readLength;
    TSupSysFind_ *find = nullptr;
    if (const DWORD status = supsys_find_open_ext(carriers, &find, &card, IsSameAtr); status != 0) {
        Trace(DB_ERROR, __func__, "supsys_find_open_ext error: %d", static_cast<int>(status));
        return status;
    }
    DWORD status = 0;
    for (;;) {
        TSupSysContext_ *module = nullptr;
        status = supsys_find_next(find, &module);
        if (status != 0) break;
        if ((status = AddToModuleList(reader, module)) != 0) {
            supsys_context_free(module);
            break;
        }
    }
    supsys_find_close(find);
    if (status == SCARD_E_READER_UNAVAILABLE) {
        status = reader->modules != nullptr ? 0 : SCARD_W_UNSUPPORTED_CARD;
    } else {
        Trace(DB_ERROR, __func__, "supsys_find_next error: %d", static_cast<int>(status));
    }
    if (status != 0) return status;
    reader->atr = static_cast<uint8_t *>(malloc(card.length));
    if (reader->atr == nullptr) return NTE_NO_MEMORY;
    memcpy(reader->atr, card.bytes, card.length);
    reader->atr_len = static_cast<uint32_t>(card.length);
    reader->protocol = protocol;
    return 0;
}

// The module instance's connect string, or "" when it has none.
std::string ConnectOf(const TSupSysContext_ *module) {
    size_t length = 0;
    if (supsys_connect_current(module, &length, nullptr) != 0 || length == 0) return "";
    std::string connect(length + 1, '\0');
    if (supsys_connect_current(module, &length, connect.data()) != 0) return "";
    connect.resize(strnlen(connect.c_str(), length));
    return connect;
}

DWORD AttachCarriers(TPCSCContext_ *reader) {
    reader->carrier_count = 0;
    if (reader->atr == nullptr) return NTE_NO_MEMORY;
    for (TModuleListElem_ *element = reader->modules; element != nullptr; element = element->next) {
        const std::string connect = ConnectOf(element->module);
        TReaderTransport_ transport;
        pcsc_fill_transport(reader, connect.empty() ? nullptr : connect.c_str(), &transport);
        if (const DWORD status = supsys_call(element->module, SUPSYS_FUN_CONNECT_CARRIER_MODULE, &transport);
            status != 0) {
            return status;
        }
        const uint32_t dispositions[4] = {0, transport.reset_after_transaction != 0, transport.reset_on_release != 0, 1};
        memcpy(element->dispositions, dispositions, sizeof(dispositions));
        element->carrier_count = transport.carrier_count;
        reader->carrier_count += transport.carrier_count;
        for (size_t i = 0; i < 4; ++i) reader->dispositions[i] = std::max(reader->dispositions[i], dispositions[i]);
    }
    return 0;
}

// The folders configured for a module that cannot list its own: "\"-separated names of one value.
struct FolderList {
    bool forwarded = false;
    // Forwarded: the module's own state, put into the block around each of its calls.
    uint64_t moduleSize = 0;
    void *moduleState = nullptr;
    std::vector<std::string> names;
    size_t next = 0;
};

DWORD ConfiguredFolders(const TModuleListElem_ *selected, std::vector<std::string> &names) {
    const std::string connect = ConnectOf(selected->module);
    const std::string path = std::string(kCarriersBase) + selected->nickname + "\\" +
                             (connect.empty() ? "Default" : connect) + "\\Folders";
    DWORD length = 0;
    DWORD status = support_registry_get_string(path.c_str(), &length, nullptr);
    if (status == ERROR_FILE_NOT_FOUND) return 0;
    if (status != 0) return status;
    std::string value(length + 1, '\0');
    if ((status = support_registry_get_string(path.c_str(), &length, value.data())) != 0) return status;
    value.resize(strnlen(value.c_str(), length));
    for (size_t at = 0; at <= value.size();) {
        const size_t end = std::min(value.find('\\', at), value.size());
        if (end > at) names.push_back(value.substr(at, end - at));
        at = end + 1;
    }
    return 0;
}

FolderList *FoldersOf(const TRdrFolderEnum_ *enumeration) {
    return enumeration != nullptr ? static_cast<FolderList *>(enumeration->private_part) : nullptr;
}

// Runs a call of the selected module on the module's own enumeration state.
DWORD ForwardEnumeration(const TPCSCContext_ *reader, TRdrFolderEnum_ *enumeration, FolderList *list, DWORD id) {
    if (reader->selected == nullptr) return kRequestSelectApplet;
    enumeration->private_size = list->moduleSize;
    enumeration->private_part = list->moduleState;
    const DWORD status = supsys_call(reader->selected->module, id, enumeration);
    list->moduleSize = enumeration->private_size;
    list->moduleState = enumeration->private_part;
    enumeration->private_size = sizeof(FolderList);
    enumeration->private_part = list;
    return status;
}

}  // namespace

void DetachCarriers(TPCSCContext_ *reader) {
    while (TModuleListElem_ *element = reader->modules) {
        reader->modules = element->next;
        supsys_call(element->module, SUPSYS_FUN_DISCONNECT_CARRIER, nullptr);
        supsys_context_free(element->module);
        delete element;
    }
    reader->selected = nullptr;
    reader->carrier_count = 0;
    free(reader->atr);
    reader->atr = nullptr;
    reader->atr_len = 0;
}

DWORD ConnectCarrier(void *context, void *block) {
    TPCSCContext_ *reader = Of(context);
    auto *connect = static_cast<TRdrConnectCarrierBlock_ *>(block);
    if (reader == nullptr || connect == nullptr || reader->shared_card == nullptr) return ERROR_INVALID_PARAMETER;
    // A second connect starts afresh rather than stacking modules on the first one's.
    DetachCarriers(reader);
    DWORD status = FindContextAtr(reader, static_cast<TSupSysList_ *>(connect->carrier_list));
    if (status == 0) status = AttachCarriers(reader);
    if (status != 0) {
        DetachCarriers(reader);
        return status;
    }
    connect->result = reader->carrier_count;
    return 0;
}

DWORD DisconnectCarrier(void *context, void *) {
    TPCSCContext_ *reader = Of(context);
    if (reader == nullptr) return ERROR_INVALID_PARAMETER;
    DetachCarriers(reader);
    return 0;
}

DWORD SelectApplet(void *context, void *block) {
    TPCSCContext_ *reader = Of(context);
    const auto *applet = static_cast<const TSupSysFlagWord_ *>(block);
    if (reader == nullptr || applet == nullptr) return ERROR_INVALID_PARAMETER;
    uint32_t index = applet->value;
    if (index >= reader->carrier_count) return kAppletNotFound;
    TModuleListElem_ *element = reader->modules;
    while (element != nullptr && index >= element->carrier_count) {
        index -= element->carrier_count;
        element = element->next;
    }
    if (element == nullptr) return kAppletNotFound;
    TSupSysFlagWord_ local{index};
    DWORD status = supsys_call(element->module, SUPSYS_FUN_SELECT_APPLET, &local);
    element->applet_found = status != kAppletNotFound;
    if (status == ERROR_NOT_SUPPORTED) status = 0;
    if (status == 0) reader->selected = element;
    return status;
}

DWORD FolderEnumOpen(void *context, void *block) {
    const TPCSCContext_ *reader = Of(context);
    auto *enumeration = static_cast<TRdrFolderEnum_ *>(block);
    if (reader == nullptr || enumeration == nullptr) return ERROR_INVALID_PARAMETER;
    if (reader->selected == nullptr) return kRequestSelectApplet;
    auto *list = new (std::nothrow) FolderList{};
    if (list == nullptr) return NTE_NO_MEMORY;
    const DWORD status = supsys_call(reader->selected->module, SUPSYS_FUN_FOLDER_ENUM_OPEN, enumeration);
    if (status != ERROR_NOT_SUPPORTED) {
        if (status != 0) {
            delete list;
            return status;
        }
        list->forwarded = true;
        list->moduleSize = enumeration->private_size;
        list->moduleState = enumeration->private_part;
        enumeration->private_size = sizeof(FolderList);
        enumeration->private_part = list;
        return 0;
    }
    if ((enumeration->flags & kUniqueNames) != 0) {
        delete list;
        return NTE_TOKEN_KEYSET_STORAGE_FULL;
    }
    if (const DWORD read = ConfiguredFolders(reader->selected, list->names); read != 0) {
        delete list;
        return read;
    }
    uint64_t longest = 0;
    for (const std::string &name : list->names) longest = std::max<uint64_t>(longest, name.size());
    enumeration->name_capacity = longest;
    enumeration->private_size = sizeof(FolderList);
    enumeration->private_part = list;
    return 0;
}

DWORD FolderEnumNext(void *context, void *block) {
    const TPCSCContext_ *reader = Of(context);
    auto *enumeration = static_cast<TRdrFolderEnum_ *>(block);
    FolderList *list = FoldersOf(enumeration);
    if (reader == nullptr || list == nullptr || enumeration->name == nullptr) return ERROR_INVALID_PARAMETER;
    if (list->forwarded) return ForwardEnumeration(reader, enumeration, list, SUPSYS_FUN_FOLDER_ENUM_NEXT);
    if (list->next >= list->names.size()) return ERROR_FILE_NOT_FOUND;
    const std::string &name = list->names[list->next++];
    const size_t copied = std::min<size_t>(enumeration->name_capacity, name.size());
    memcpy(enumeration->name, name.data(), copied);
    enumeration->name[copied] = '\0';
    enumeration->name_capacity = name.size();
    return 0;
}

DWORD FolderEnumClose(void *context, void *block) {
    const TPCSCContext_ *reader = Of(context);
    auto *enumeration = static_cast<TRdrFolderEnum_ *>(block);
    FolderList *list = FoldersOf(enumeration);
    if (reader == nullptr || list == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD status = 0;
    if (list->forwarded) status = ForwardEnumeration(reader, enumeration, list, SUPSYS_FUN_FOLDER_ENUM_CLOSE);
    enumeration->private_part = nullptr;
    enumeration->private_size = 0;
    delete list;
    return status;
}

}  // namespace zt::pcsc
