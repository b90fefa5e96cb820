// What the directory readers tell about themselves: names, catalogue, ids, flags, parameters and texts;
// and the fat12 group's enumeration of the drives present.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <winapi/errors.h>

#include "fat12_internal.h"
#include "support/rdr.h"
#include "support/resource.h"

namespace zt::reader {

SUPPORT_DEFINE_RESOURCE(kFat12Resource, FAT12_once_init, "librdrfat12.cat", "UNDEFINED");

namespace {

constexpr int kNameMessage = 0x1000;
constexpr DWORD kNoCatalogueText = 4316;
constexpr char kTextInfo[] = "Use HDD file system as key storage.";
constexpr uint32_t kPasswordClass = 0x30;
constexpr uint32_t kPasswordFlags = 4;
constexpr unsigned kDrives = 8;
constexpr uint64_t kGroupStateSize = 16;
constexpr uint64_t kLongestDriveName = 14;
constexpr char kDrivePrefix[] = "FAT12_";

// Flag groups 0, 1 and 0x3000 hold 1, 6 and 3 bits; each variant fills one byte per group.
struct FlagBytes {
    BYTE system, module, support;
};

DWORD AnswerFlags(void *block, const FlagBytes &flags) {
    auto *query = static_cast<TSupSysFlagBlock_ *>(block);
    if (query == nullptr) return ERROR_INVALID_PARAMETER;
    uint64_t count;
    BYTE bits;
    switch (query->group) {
    case SUPSYS_FLAG_GROUP_SYSTEM:
        count = 1, bits = flags.system;
        break;
    case SUPSYS_FLAG_GROUP_MODULE:
        count = 6, bits = flags.module;
        break;
    case SUPSYS_FLAG_GROUP_SUPPORT:
        count = 3, bits = flags.support;
        break;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    if (query->bits != nullptr && query->count > 0) query->bits[0] = bits;
    query->count = count;
    return 0;
}

DWORD AnswerIds(void *block, uint32_t base) {
    auto *ids = static_cast<TSupSysIdsBlock_ *>(block);
    if (ids == nullptr) return ERROR_INVALID_PARAMETER;
    static const TSupSysIdsRow_ kHdimage[] = {{0, 0x2000, 6}, {2, 0x2000, 1}, {0x400, 0x2300, 3}};
    static const TSupSysIdsRow_ kHsm[] = {{0, 0x3000, 6}, {2, 0x3000, 1}, {0x400, 0x3300, 3}};
    static const TSupSysIdsRow_ kDefault[] = {{0, 0x4000, 6}, {2, 0x4000, 1}, {0x400, 0x4300, 3}};
    ids->count = 3;
    ids->rows = base == 0x2000 ? kHdimage : base == 0x3000 ? kHsm : kDefault;
    return 0;
}

std::mutex deviceFolderMutex;
std::string deviceFolder = "/dev";

std::string DeviceFolder() {
    std::lock_guard lock(deviceFolderMutex);
    return deviceFolder;
}

// The drive numbers present, one byte each; the group state owns it.
struct DriveList {
    std::vector<unsigned> drives;
    size_t next = 0;
};

}  // namespace

void SetDeviceFolder(const char *folder) {
    std::lock_guard lock(deviceFolderMutex);
    deviceFolder = folder != nullptr ? folder : "/dev";
}

DWORD InfoNickname(void *context, void *block) {
    const TFat12Context_ *reader = Of(context);
    if (reader == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    memcpy(block, reader->nickname, sizeof(reader->nickname));
    return 0;
}

DWORD InfoName(void *context, void *block) {
    const TFat12Context_ *reader = Of(context);
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    if (reader == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
    std::string name;
    if (!support_resource_message(&kFat12Resource, 1, kNameMessage, name)) return kNoCatalogueText;
    name.append(" ").append(reader->connect);
    if (text->buffer != nullptr) {
        const size_t copied = std::min<size_t>(text->length, name.size());
        memcpy(text->buffer, name.data(), copied);
        text->buffer[copied] = '\0';
    }
    text->length = name.size();
    return 0;
}

DWORD InfoInstance(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    *static_cast<TSupportResource_ **>(block) = &kFat12Resource;
    return 0;
}

DWORD IdsHdimage(void *, void *block) { return AnswerIds(block, 0x2000); }
DWORD IdsHsm(void *, void *block) { return AnswerIds(block, 0x3000); }
DWORD IdsDefault(void *, void *block) { return AnswerIds(block, 0x4000); }

DWORD FlagsA(void *, void *block) { return AnswerFlags(block, {0x00, 0x00, 0x80}); }
DWORD FlagsB(void *, void *block) { return AnswerFlags(block, {0x00, 0x00, 0x00}); }
DWORD FlagsC(void *, void *block) { return AnswerFlags(block, {0x00, 0x00, 0x20}); }
// Bit 5 of group 1: the registration lists the group's drives and registers each one.
DWORD GroupFlags(void *, void *block) { return AnswerFlags(block, {0x00, 0x04, 0x80}); }

DWORD GetParam(void *context, void *block) {
    const TFat12Context_ *reader = Of(context);
    auto *param = static_cast<TRdrParamBlock_ *>(block);
    if (reader == nullptr || param == nullptr) return ERROR_INVALID_PARAMETER;
    switch (param->param) {
    case RDR_PARAM_UNIVERSAL_FLAGS: {
        auto *first = reinterpret_cast<BYTE *>(&param->value);
        *first = static_cast<BYTE>((*first & 0xE0) | 0x01 | 0x04 | (reader->long_names ? 0x02 : 0x00));
        return 0;
    }
    case RDR_PARAM_PASSWORD_FLAGS:
        param->value = kPasswordFlags;
        return 0;
    default:
        return NTE_NOT_SUPPORTED;
    }
}

DWORD PasswordType(void *, void *block) {
    auto *type = static_cast<TSupSysPasswordTypeBlock_ *>(block);
    if (type == nullptr || (type->kind_in_type_out & 0xF0) != kPasswordClass) return ERROR_INVALID_PARAMETER;
    type->kind_in_type_out = kPasswordClass;
    return 0;
}

DWORD TextInfo(void *, void *block) {
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    if (text == nullptr) return ERROR_INVALID_PARAMETER;
    // The buffer holds one byte more than its capacity, room for the terminator.
    const uint64_t length = sizeof(kTextInfo) - 1;
    if (text->buffer != nullptr) {
        if (text->length < length) {
            text->length = length;
            return ERROR_MORE_DATA;
        }
        memcpy(text->buffer, kTextInfo, sizeof(kTextInfo));
    }
    text->length = length;
    return 0;
}

DWORD GroupEnumOpen(void *, void *block) {
    auto *enumeration = static_cast<TSupSysGroupEnum_ *>(block);
    if (enumeration == nullptr) return ERROR_INVALID_PARAMETER;
    auto *list = new (std::nothrow) DriveList{};
    if (list == nullptr) return NTE_NO_MEMORY;
    const std::string folder = DeviceFolder();
    for (unsigned drive = 0; drive < kDrives; ++drive) {
        const std::string node = folder + "/fd" + std::to_string(drive);
        if (access(node.c_str(), F_OK) == 0) list->drives.push_back(drive);
    }
    enumeration->private_part = list;
    enumeration->private_size = kGroupStateSize;
    enumeration->name_capacity = kLongestDriveName;
    // The drive set is read afresh on every enumeration, so no checksum of it is kept.
    if (enumeration->checksum_function != nullptr) enumeration->checksum = 0;
    return 0;
}

DWORD GroupEnumNext(void *, void *block) {
    auto *enumeration = static_cast<TSupSysGroupEnum_ *>(block);
    if (enumeration == nullptr || enumeration->private_part == nullptr) return ERROR_INVALID_PARAMETER;
    auto *list = static_cast<DriveList *>(enumeration->private_part);
    if (list->next >= list->drives.size()) return SCARD_E_READER_UNAVAILABLE;
    const std::string number = std::to_string(list->drives[list->next]);
    if (enumeration->name == nullptr || enumeration->name_capacity < number.size() + strlen(kDrivePrefix))
        return ERROR_INVALID_PARAMETER;
    const std::string name = kDrivePrefix + number;
    memcpy(enumeration->name, name.c_str(), name.size() + 1);
    enumeration->name_capacity = name.size();
    ++list->next;
    return 0;
}

DWORD GroupEnumClose(void *, void *block) {
    auto *enumeration = static_cast<TSupSysGroupEnum_ *>(block);
    if (enumeration == nullptr) return ERROR_INVALID_PARAMETER;
    delete static_cast<DriveList *>(enumeration->private_part);
    enumeration->private_part = nullptr;
    return 0;
}

}  // namespace zt::reader
