// What the PC/SC reader tells about itself (names, catalogue, ids, flags, applet terms, carrier type), and the
// group's enumeration of the readers the PC/SC service knows.
#include <string.h>
#include <winapi/errors.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "pcsc_reader_internal.h"
#include "support/resource.h"

namespace zt::pcsc {

SUPPORT_DEFINE_RESOURCE(kPcscResource, PCSC_once_init, "librdrpcsc.cat", "UNDEFINED");

namespace {

constexpr char kCarrierType[] = "SCARD";
// The smallest group state a caller may hand back.
constexpr uint64_t kGroupStateSize = 16;

// Flag groups 0, 1 and 0x3000 hold 2, 6 and 3 bits, one byte each.
struct FlagBytes {
    BYTE system, module, support;
};

DWORD AnswerFlags(void *block, const FlagBytes &flags, DWORD otherGroups) {
    auto *query = static_cast<TSupSysFlagBlock_ *>(block);
    if (query == nullptr) return ERROR_INVALID_PARAMETER;
    uint64_t count;
    BYTE bits;
    switch (query->group) {
    case SUPSYS_FLAG_GROUP_SYSTEM:
        count = 2, bits = flags.system;
        break;
    case SUPSYS_FLAG_GROUP_MODULE:
        count = 6, bits = flags.module;
        break;
    case SUPSYS_FLAG_GROUP_SUPPORT:
        count = 3, bits = flags.support;
        break;
    default:
        return otherGroups;
    }
    if (query->bits != nullptr && query->count > 0) query->bits[0] = bits;
    query->count = count;
    return 0;
}

// The module that speaks for the reader's card: the first whose applet was found, else the first.
const TModuleListElem_ *Reporting(const TPCSCContext_ *reader) {
    if (reader == nullptr) return nullptr;
    for (const TModuleListElem_ *element = reader->modules; element != nullptr; element = element->next)
        if (element->applet_found) return element;
    return reader->modules;
}

// The reader list of an enumeration: the names of the PC/SC service, one after another.
struct ReaderList {
    std::vector<std::string> names;
    size_t next = 0;
};

ReaderList *ListOf(const TSupSysGroupEnum_ *enumeration) {
    if (enumeration == nullptr || enumeration->private_size < kGroupStateSize) return nullptr;
    return static_cast<ReaderList *>(enumeration->private_part);
}

}  // namespace

DWORD InfoNickname(void *context, void *block) {
    const TPCSCContext_ *reader = Of(context);
    if (reader == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    memcpy(block, reader->nickname, sizeof(reader->nickname));
    return 0;
}

DWORD InfoName(void *context, void *block) {
    const TPCSCContext_ *reader = Of(context);
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    if (reader == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
    if (const TModuleListElem_ *module = Reporting(reader)) {
        size_t length = text->length;
        if (supsys_register_name(module->module, &length, text->buffer) == 0) {
            text->length = length;
            return 0;
        }
    }
    if (text->buffer == nullptr && text->length != 0) return ERROR_INVALID_PARAMETER;
    const size_t length = strlen(reader->reader_name);
    if (text->buffer != nullptr) {
        const size_t copied = std::min<size_t>(text->length, length);
        memcpy(text->buffer, reader->reader_name, copied);
        text->buffer[copied] = '\0';
    }
    text->length = length;
    return 0;
}

DWORD InfoInstance(void *context, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    if (const TModuleListElem_ *module = Reporting(Of(context))) {
        if (supsys_call(module->module, SUPSYS_FUN_INFO_INSTANCE, block) == 0) return 0;
    }
    *static_cast<TSupportResource_ **>(block) = &kPcscResource;
    return 0;
}

DWORD InfoIds(void *context, void *block) {
    const TModuleListElem_ *module = Reporting(Of(context));
    if (module == nullptr) return ERROR_NOT_SUPPORTED;
    return supsys_call(module->module, SUPSYS_FUN_INFO_IDS, block);
}

DWORD ReaderFlags(void *, void *block) { return AnswerFlags(block, {0xC0, 0x00, 0xC0}, ERROR_NOT_SUPPORTED); }
// Bit 5 of group 1: the group lists the PC/SC readers, and each becomes a reader instance.
DWORD GroupFlags(void *, void *block) { return AnswerFlags(block, {0xC0, 0x04, 0xC0}, ERROR_INVALID_PARAMETER); }

DWORD AppletTerm(void *context, void *block) {
    const TPCSCContext_ *reader = Of(context);
    if (reader == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    for (const TModuleListElem_ *element = reader->modules; element != nullptr; element = element->next)
        if (supsys_applet_term(element->module, static_cast<char *>(block)) == 0) return 0;
    return ERROR_NOT_SUPPORTED;
}

DWORD CarrierType(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    memcpy(block, kCarrierType, sizeof(kCarrierType));
    return 0;
}

DWORD GroupEnumOpen(void *, void *block) {
    auto *enumeration = static_cast<TSupSysGroupEnum_ *>(block);
    if (enumeration == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD length = 0;
    if (const DWORD status = list_readers(nullptr, &length); status != 0) return status;
    std::vector<char> multi(length + 2, '\0');
    if (const DWORD status = list_readers(multi.data(), &length); status != 0) return status;
    multi.resize(std::min<size_t>(length, multi.size() - 2) + 2, '\0');
    auto *list = new (std::nothrow) ReaderList{};
    if (list == nullptr) return NTE_NO_MEMORY;
    uint64_t longest = 0;
    for (const char *name = multi.data(); *name != '\0'; name += strlen(name) + 1) {
        list->names.emplace_back(name);
        longest = std::max<uint64_t>(longest, list->names.back().size());
    }
    if (enumeration->checksum_function != nullptr) enumeration->checksum_function(multi.data(), &enumeration->checksum);
    enumeration->private_part = list;
    enumeration->private_size = kGroupStateSize;
    enumeration->name_capacity = longest;
    return 0;
}

DWORD GroupEnumNext(void *, void *block) {
    auto *enumeration = static_cast<TSupSysGroupEnum_ *>(block);
    ReaderList *list = ListOf(enumeration);
    if (list == nullptr || enumeration->name == nullptr) return ERROR_INVALID_PARAMETER;
    if (list->next >= list->names.size()) return ERROR_FILE_NOT_FOUND;
    const std::string &name = list->names[list->next++];
    const size_t copied = std::min<size_t>(enumeration->name_capacity, name.size());
    memcpy(enumeration->name, name.data(), copied);
    enumeration->name[copied] = '\0';
    enumeration->name_capacity = copied;
    return 0;
}

DWORD GroupEnumClose(void *, void *block) {
    auto *enumeration = static_cast<TSupSysGroupEnum_ *>(block);
    if (enumeration == nullptr || enumeration->private_size < kGroupStateSize) return ERROR_INVALID_PARAMETER;
    delete static_cast<ReaderList *>(enumeration->private_part);
    enumeration->private_part = nullptr;
    return 0;
}

}  // namespace zt::pcsc
