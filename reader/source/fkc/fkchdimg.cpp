// fkchdimg: the carrier module of the FKC emulator, a card behind the PC/SC reader that offers up to ten emulated
// functional key carrier applets. Each applet slot is described in the configuration store and the description
// goes to the card when the applet is selected, so the emulator knows which carrier to play. Every command uses
// CLA 00, the context's secure-channel state as the secure flag and the context's tries-left field.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <iterator>

#include <secmem/secmem.h>

#include "fkc/fkc_cards.h"
#include "fkc_common.h"
#include "support/modules.h"
#include "support/registry.h"

namespace zt::fkc {
namespace {

constexpr char kNickname[] = "fkchdimg";
constexpr char kName[] = "FKC emulator";
constexpr uint32_t kApplets = 10;
constexpr char kSlotKey[] = "\\config\\KeyCarriers\\fkchdimg\\Default\\%02X";
constexpr size_t kUniqueRoom = 247;
constexpr uint64_t kChunk = 200;
constexpr size_t kNameLimit = 251;
constexpr uint64_t kDefaultFolderRoom = 260;
constexpr uint64_t kMaxOffset = 0x7FFF;
constexpr size_t kMacLength = 32;
constexpr size_t kAgreedLength = 32;
constexpr size_t kMaxHash = 64;
constexpr size_t kOidRoom = 20;
constexpr BYTE kSelectTag = 0x86, kFileSizeTag = 0x81;
constexpr uint64_t kFileSizeUnknown = 0xFFFF;
constexpr uint32_t kGost2001Generation = 1;
constexpr uint32_t kPolicyMarked = 0x8000;

DWORD Send(TFkcContext_ &c, const Command &command, Answer *answer = nullptr) {
    return FkcSend(c, get_fkc_error, &c.triesLeft, command, answer);
}

// Reads one element of a fixed-order answer at `*at`: its tag and, when `length` is not 0, its exact length.
// Null when the element is not there (the position stays), or when it claims more than the answer holds.
const BYTE *Element(const Answer &answer, uint64_t *at, BYTE tag, uint64_t length, bool *malformed) {
    if (answer.length < *at + 2 || answer.bytes[*at] != tag) return nullptr;
    const uint64_t size = answer.bytes[*at + 1];
    if ((length != 0 && size != length) || size > answer.length - *at - 2) {
        *malformed = true;
        return nullptr;
    }
    const BYTE *value = answer.bytes + *at + 2;
    *at += 2 + size;
    return value;
}

// A required one-byte element.
DWORD RequiredByte(const Answer &answer, uint64_t *at, BYTE tag, uint8_t *value) {
    bool malformed = false;
    const BYTE *found = Element(answer, at, tag, 1, &malformed);
    if (found == nullptr) return kMalformedAnswer;
    *value = *found;
    return 0;
}

// The optional salt point and salt of a SESPAKE block whose parameter set is known.
DWORD OptionalSalt(const Answer &answer, uint64_t *at, BYTE pointTag, BYTE saltTag, TFkcAuthBlock_ &block) {
    bool malformed = false;
    if (const BYTE *point = Element(answer, at, pointTag, 1, &malformed)) block.saltPoint = *point;
    if (const BYTE *salt = Element(answer, at, saltTag, kSaltLength, &malformed)) SetSalt(block, salt);
    return malformed ? kMalformedAnswer : 0;
}

// One auth block of the selection answer; `base` is 0x20 for the user block, 0x30 for the second, 0x40 for the
// folder block (PIN kind only).
DWORD ParseAuthBlock(const Answer &answer, uint64_t *at, uint32_t kind, BYTE base, TFkcAuthBlock_ &block) {
    if ((kind & 0x0F) == kKindPin) {
        uint8_t longest = 0, shortest = 0;
        if (const DWORD status = RequiredByte(answer, at, base | 0x02, &longest); status != 0) return status;
        if (const DWORD status = RequiredByte(answer, at, base | 0x04, &shortest); status != 0) return status;
        block.first = longest;
        block.second = shortest;
        return 0;
    }
    if ((kind & 0x0F) != kKindSespake) return 0;
    uint8_t paramSet = 0;
    if (const DWORD status = RequiredByte(answer, at, base, &paramSet); status != 0) return status;
    SetParamSet(block, paramSet);
    if (paramSet == kNoParamSet) return 0;
    return OptionalSalt(answer, at, base | 0x01, base | 0x03, block);
}

DWORD ParseSelection(TFkcContext_ &c, const Answer &answer) {
    if (answer.length < 1 || answer.bytes[0] != kSelectTag) return ERROR_FILE_NOT_FOUND;
    if (answer.length < 5 || answer.bytes[2] != 0x17 || answer.bytes[3] != 0x01) return kMalformedAnswer;
    const uint32_t kind = answer.bytes[4];
    c.user.kind = c.second.kind = c.folder.kind = kind;
    uint64_t at = 5;
    if (const DWORD status = ParseAuthBlock(answer, &at, kind, 0x20, c.user); status != 0) return status;
    if (const DWORD status = ParseAuthBlock(answer, &at, kind, 0x30, c.second); status != 0) return status;
    if ((kind & 0x0F) != kKindPin) return 0;
    return ParseAuthBlock(answer, &at, kind, 0x40, c.folder);
}

// A value of the applet slot's description: 0 or missing (2) go on, any other failure is the result.
DWORD SlotNumber(const char *slot, const char *value, long *number) {
    char path[128];
    snprintf(path, sizeof path, "%s%s", slot, value);
    const DWORD status = support_registry_get_long(path, number);
    return status == ERROR_FILE_NOT_FOUND ? 0 : status;
}

DWORD SelectApplet(TFkcContext_ &c, uint32_t index) {
    c.appletIndex = index;
    char slot[64];
    snprintf(slot, sizeof slot, kSlotKey, (index + 1) & 0xFF);
    long authType = 0, functional = 0;
    if (const DWORD status = SlotNumber(slot, "\\Auth_type", &authType); status != 0) return status;
    if (const DWORD status = SlotNumber(slot, "\\Is_functional", &functional); status != 0) return status;
    char unique[kUniqueRoom + 1] = {};
    char path[128];
    snprintf(path, sizeof path, "%s\\Unique", slot);
    DWORD room = kUniqueRoom;
    if (const DWORD status = support_registry_get_string(path, &room, unique);
        status != 0 && status != ERROR_FILE_NOT_FOUND)
        return status;
    const size_t uniqueLength = strnlen(unique, kUniqueRoom);
    BYTE data[kUniqueRoom + 3];
    data[0] = static_cast<BYTE>(authType);
    data[1] = static_cast<BYTE>(functional);
    memcpy(data + 2, unique, uniqueLength);
    data[2 + uniqueLength] = 0;
    Answer answer;
    if (const DWORD status = Send(c, Command{{0x00, 0xA4, 0x04, 0x00}, data, uniqueLength + 3}, &answer); status != 0)
        return status;
    return ParseSelection(c, answer);
}

// ---- Handlers ----

DWORD Nickname(void *, void *block) { return common_info_nickname(kNickname, block); }

DWORD Name(void *, void *block) { return common_info_name(kName, block); }

DWORD ConnectCarrierModule(void *context, void *block) {
    return common_fkc_connect_carrier(Of(context), static_cast<TReaderTransport_ *>(block), kApplets);
}

DWORD select_applet_fkchdimg(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    return SelectApplet(*Of(context), static_cast<TSupSysFlagWord_ *>(block)->value);
}

DWORD FkcFlags(TFkcContext_ &c, TRdrParamBlock_ &param) {
    constexpr uint32_t kKept = 0xE888;
    // Bit of the flags word each answer byte's low bit(s) go to.
    constexpr uint8_t kSingle[][2] = {{0, 1}, {1, 4}, {2, 0}, {3, 2}, {5, 8}, {7, 12}};
    Answer answer;
    if (const DWORD status = Send(c, Command{{0x00, 0xCA, 0x01, RDR_PARAM_FKC_FLAGS}}, &answer); status != 0)
        return status;
    if (answer.length != 8) return ERROR_NOT_SUPPORTED;
    uint32_t flags = param.value & kKept;
    for (const auto &bit : kSingle) flags |= static_cast<uint32_t>(answer.bytes[bit[0]] & 1) << bit[1];
    flags |= static_cast<uint32_t>(answer.bytes[4] & 3) << 5;
    flags |= static_cast<uint32_t>(answer.bytes[6] & 3) << 9;
    param.value = flags & 0xFFFF;
    return 0;
}

DWORD CryptFlags(TFkcContext_ &c, TRdrParamBlock_ &param) {
    param.value = (param.value | 0x02) & ~0x01u;
    Answer answer;
    if (const DWORD status = Send(c, Command{{0x00, 0xCA, 0x01, RDR_PARAM_FKC_CRYPT_FLAGS}}, &answer); status != 0)
        return status;
    if (answer.length < 1) return kMalformedAnswer;
    param.value = (param.value & ~0x04u) | static_cast<uint32_t>(answer.bytes[0] & 1) << 2;
    return 0;
}

DWORD FlagsWord(TFkcContext_ &c, BYTE number, uint32_t *word) {
    Answer answer;
    if (const DWORD status = Send(c, Command{{0x00, 0xCA, 0x01, number}}, &answer); status != 0) return status;
    if (answer.length != sizeof *word) return ERROR_NOT_SUPPORTED;
    memcpy(word, answer.bytes, sizeof *word);
    return 0;
}

DWORD UniversalFlags(TFkcContext_ &c, TRdrParamBlock_ &param) {
    uint32_t word = 0;
    if (const DWORD status = FlagsWord(c, RDR_PARAM_UNIVERSAL_FLAGS, &word); status != 0) return status;
    uint32_t flags = param.value & 0xE0;
    flags |= (word & 1) << 2 | (word >> 8 & 1) | (word >> 16 & 1) << 1 | (word >> 24 & 1) << 3;
    param.value = flags;
    c.universalFlags = flags;
    return 0;
}

DWORD DefaultPassword(TFkcContext_ &c, TRdrDefaultPasswordBlock_ &password) {
    if ((password.kind & kRoleMask) != kRoleUser || password.buffer == nullptr) return ERROR_INVALID_PARAMETER;
    Answer answer;
    if (const DWORD status = Send(c, Command{{0x00, 0xCA, 0x01, 0x01}}, &answer); status != 0) return status;
    return AnswerPassword(password, answer.bytes, answer.length);
}

DWORD get_param_fkchdimg(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    auto &param = *static_cast<TRdrParamBlock_ *>(block);
    switch (param.param) {
    case RDR_PARAM_SESPAKE_COUNTERS:
        return ReadSespakeCounters(c, get_fkc_error, &c.triesLeft, *static_cast<TRdrSespakeCountersBlock_ *>(block),
                                   false);
    case RDR_PARAM_FKC_FLAGS:
        return FkcFlags(c, param);
    case RDR_PARAM_FKC_CRYPT_FLAGS:
        return CryptFlags(c, param);
    case RDR_PARAM_PASSWORD_FLAGS: {
        const DWORD status = FlagsWord(c, RDR_PARAM_PASSWORD_FLAGS, &param.value);
        if (status == 0) c.passwordFlags = param.value;
        return status;
    }
    case RDR_PARAM_UNIVERSAL_FLAGS:
        return UniversalFlags(c, param);
    case RDR_PARAM_DEFAULT_PASSWORD_INTO:
        return DefaultPassword(c, *static_cast<TRdrDefaultPasswordBlock_ *>(block));
    default:
        return NTE_NOT_SUPPORTED;
    }
}

DWORD get_auth_info_fkchdimg(void *context, void *block) {
    auto *auth = static_cast<TRdrAuthBlock_ *>(block);
    if (context == nullptr || auth == nullptr) return ERROR_INVALID_PARAMETER;
    const TFkcAuthBlock_ *role = AuthBlockOf(*Of(context), auth->kind);
    if (role == nullptr) return ERROR_INVALID_PARAMETER;
    switch (role->kind & 0x0F) {
    case kKindPin:
        auth->data = reinterpret_cast<void *>(static_cast<uintptr_t>(role->first));
        auth->value = role->second;
        return 0;
    case kKindSespake:
        return AnswerSespakeAuthInfo(*role, *auth);
    default:
        return NTE_NOT_SUPPORTED;
    }
}

DWORD get_password_type_fkchdimg(void *context, void *block) {
    auto *type = static_cast<TSupSysPasswordTypeBlock_ *>(block);
    if (context == nullptr || type == nullptr) return ERROR_INVALID_PARAMETER;
    BYTE role[sizeof type->kind_in_type_out];
    memcpy(role, &type->kind_in_type_out, sizeof role);
    Answer answer;
    if (const DWORD status = Send(*Of(context), Command{{0x00, 0xCA, 0x01, 0xC0}, role, sizeof role}, &answer);
        status != 0)
        return status;
    if (answer.length < sizeof type->kind_in_type_out) return kMalformedAnswer;
    memcpy(&type->kind_in_type_out, answer.bytes, sizeof type->kind_in_type_out);
    return 0;
}

DWORD get_algid_info_fkchdimg(void *context, void *block) {
    auto *list = static_cast<TRdrAlgIdBlock_ *>(block);
    if (context == nullptr || list == nullptr) return ERROR_INVALID_PARAMETER;
    Answer answer;
    if (const DWORD status = Send(*Of(context), Command{{0x00, 0xCA, 0x01, 0xB0}}, &answer); status != 0) return status;
    if (answer.length < 1 || answer.length < 1u + answer.bytes[0]) return kMalformedAnswer;
    const uint64_t count = answer.bytes[0];
    if (list->algids == nullptr) {
        list->count = count;
        return 0;
    }
    if (list->count < count) {
        list->count = count;
        return ERROR_MORE_DATA;
    }
    for (uint64_t i = 0; i < count; ++i) list->algids[i] = answer.bytes[1 + i];
    list->count = count;
    return 0;
}

DWORD set_auth_info_fkchdimg(void *context, void *block) {
    auto *auth = static_cast<TRdrAuthBlock_ *>(block);
    if (context == nullptr || auth == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    TFkcAuthBlock_ *role = AuthBlockOf(c, auth->kind);
    if (role == nullptr) return ERROR_INVALID_PARAMETER;
    const BYTE p2 = role == &c.second ? 0x24 : role == &c.folder ? 0x06 : 0x05;
    const uint32_t flags = auth->selector;
    const uint32_t paramSet = auth->identifier;
    const uint64_t length = (flags & 1) != 0 ? get_coord_length_by_sespake(paramSet) : 0;
    if (((flags & 2) != 0 && auth->data == nullptr) || ((flags & 4) != 0 && auth->last.pointer == nullptr))
        return ERROR_INVALID_PARAMETER;
    BYTE data[2 + 1 + kSaltLength + kPointRoom];
    WipeOnExit wipe(data);
    uint64_t at = 0;
    data[at++] = static_cast<BYTE>(flags);
    if ((flags & 1) != 0) data[at++] = static_cast<BYTE>(paramSet);
    if ((flags & 2) != 0) {
        data[at++] = static_cast<BYTE>(auth->value);
        memcpy(data + at, auth->data, kSaltLength);
        at += kSaltLength;
    }
    if ((flags & 4) != 0) {
        const auto *point = static_cast<const BYTE *>(auth->last.pointer);
        memcpy(data + at, point, length);
        memcpy(data + at + length, point + kCoordinateRoom, length);
        at += 2 * length;
    }
    if (const DWORD status = Send(c, Command{{0x00, 0x24, 0x01, p2}, data, at}); status != 0) return status;
    if ((flags & 1) != 0) SetParamSet(*role, paramSet);
    if ((flags & 2) != 0) {
        SetSalt(*role, static_cast<const BYTE *>(auth->data));
        role->saltPoint = static_cast<uint8_t>(auth->value);
    }
    return 0;
}

DWORD get_unique_fkchdimg(void *context, void *block) {
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    if (context == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
    Answer answer;
    if (const DWORD status = Send(*Of(context), Command{{0x00, 0xCA, 0x01, 0xF0}}, &answer); status != 0) return status;
    if (text->length == 0) {
        text->length = answer.length;
        return 0;
    }
    if (text->length < answer.length) {
        text->length = answer.length;
        return ERROR_MORE_DATA;
    }
    if (text->buffer == nullptr) return ERROR_INVALID_PARAMETER;
    memcpy(text->buffer, answer.bytes, answer.length);
    text->buffer[answer.length] = '\0';
    text->length = answer.length;
    return 0;
}

// Selects a folder by name and refreshes the folder block's SESPAKE data from the answer.
DWORD OpenFolder(TFkcContext_ &c, const char *name, size_t length) {
    if (length == 0) return 0;
    Answer answer;
    if (const DWORD status =
            Send(c, Command{{0x00, 0xA4, 0x01, 0x00}, reinterpret_cast<const BYTE *>(name), length}, &answer);
        status != 0)
        return status;
    if (answer.length < 1 || answer.bytes[0] != kSelectTag) return 0;
    if (answer.length < 5 || answer.bytes[2] != 0x20 || answer.bytes[3] != 0x01) return kMalformedAnswer;
    SetParamSet(c.folder, answer.bytes[4]);
    if (c.folder.paramSet == kNoParamSet) return 0;
    uint64_t at = 5;
    return OptionalSalt(answer, &at, 0x21, 0x23, c.folder);
}

DWORD CreateEntry(TFkcContext_ &c, BYTE type, const char *name, size_t length) {
    BYTE data[3 + kNameLimit];
    data[0] = 0x85;
    data[1] = static_cast<BYTE>(length + 1);
    data[2] = type;
    memcpy(data + 3, name, length);
    return Send(c, Command{{0x00, 0xE0, 0x00, 0x00}, data, length + 3});
}

DWORD info_folder_enum_open_fkchdimg(void *context, void *block) {
    auto *enumeration = static_cast<TRdrFolderEnum_ *>(block);
    if (context == nullptr || enumeration == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    c.folderCount = 0;
    c.enumPosition = 0;
    const bool proposeFreeName = (enumeration->flags & 1) != 0 && (c.universalFlags & 2) == 0;
    if (!proposeFreeName) {
        for (size_t i = 0; i < kFolderNames; ++i) {
            Answer answer;
            if (Send(c, Command{{0x00, 0xA4, 0x00, static_cast<BYTE>(i == 0 ? 0x00 : 0x02)}}, &answer) != 0) break;
            if (answer.length >= kFolderNameRoom) continue;
            memcpy(c.folderNames[c.folderCount], answer.bytes, answer.length);
            c.folderNames[c.folderCount][answer.length] = '\0';
            ++c.folderCount;
        }
    } else {
        char stem[5] = {};
        if (enumeration->prefix != nullptr) memcpy(stem, enumeration->prefix, strnlen(enumeration->prefix, 4));
        for (unsigned n = 0; n < kFolderNames; ++n) {
            char name[16];
            const int length = snprintf(name, sizeof name, "%s%u", stem, n);
            if (OpenFolder(c, name, static_cast<size_t>(length)) == ERROR_FILE_NOT_FOUND) {
                memcpy(c.folderNames[0], name, static_cast<size_t>(length) + 1);
                c.folderCount = 1;
                break;
            }
        }
    }
    enumeration->name_capacity = kFolderNameRoom;
    return 0;
}

// The length of a name of at most `limit` characters, or false.
bool NameLength(const char *name, uint64_t given, size_t *length) {
    *length = name != nullptr ? strnlen(name, given) : 0;
    return *length <= kNameLimit && (name != nullptr || given == 0);
}

DWORD folder_open_fkchdimg(void *context, void *block) {
    auto *open = static_cast<TRdrFolderOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    size_t length = 0;
    if (!NameLength(open->name, open->name_length, &length)) return ERROR_INVALID_PARAMETER;
    if ((open->mode.mode & RDR_MODE_CREATE) != 0)
        if (const DWORD status = CreateEntry(c, 0x01, open->name, length); status != 0) return status;
    return OpenFolder(c, open->name, length);
}

DWORD get_default_fkchdimg(void *context, void *block) {
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    if (context == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
    if (text->buffer == nullptr) {
        text->length = kDefaultFolderRoom;
        return 0;
    }
    Answer answer;
    if (const DWORD status = Send(*Of(context), Command{{0x00, 0xCA, 0x01, 0xA0}}, &answer); status != 0) return status;
    // The name and its zero byte must both fit the buffer.
    if (answer.length >= text->length) return ERROR_NOT_SUPPORTED;
    memcpy(text->buffer, answer.bytes, answer.length);
    text->buffer[answer.length] = '\0';
    text->length = strlen(text->buffer);
    return 0;
}

DWORD set_default_fkchdimg(void *context, void *block) {
    auto *name = static_cast<TSupSysNameBlock_ *>(block);
    if (context == nullptr || name == nullptr) return ERROR_INVALID_PARAMETER;
    size_t length = 0;
    if (!NameLength(name->name, name->length, &length)) return ERROR_INVALID_PARAMETER;
    return Send(*Of(context), Command{{0x00, 0xDA, 0x01, 0xA0}, reinterpret_cast<const BYTE *>(name->name), length});
}

DWORD fkc_logout_fkchdimg(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return Send(*Of(context), Command{{0x00, 0x22, 0x00, 0x00}});
}

// [first byte][password]: the PIN commands' data, wiped when it goes.
struct PinData {
    SecretArray<BYTE, 256> bytes;
    uint64_t length = 0;
    bool Fill(BYTE first, const char *password, uint64_t given) {
        const size_t length0 = password != nullptr ? strnlen(password, given) : 0;
        if (length0 + 1 > bytes.size() || (password == nullptr && given != 0)) return false;
        bytes.data()[0] = first;
        if (length0 > 0) memcpy(bytes.data() + 1, password, length0);
        length = length0 + 1;
        return true;
    }
};

DWORD fkc_login_fkchdimg(void *context, void *block) {
    auto *login = static_cast<TRdrLoginBlock_ *>(block);
    if (context == nullptr || login == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    PinData data;
    if (!data.Fill(static_cast<BYTE>(login->kind), login->password, login->length)) return ERROR_INVALID_PARAMETER;
    Answer answer;
    const DWORD status = Send(c, Command{{0x00, 0x20, 0x00, 0x00}, data.bytes.data(), data.length}, &answer);
    // The carrier layer shows the tries left of a wrong PIN from the block's word.
    if (status == SCARD_W_WRONG_CHV) login->word = c.triesLeft;
    if (status != 0) return status;
    login->word = 0;
    if (answer.length >= sizeof login->word) memcpy(&login->word, answer.bytes, sizeof login->word);
    return 0;
}

DWORD fkc_change_login_fkchdimg(void *context, void *block) {
    auto *change = static_cast<TRdrChangeBlock_ *>(block);
    if (context == nullptr || change == nullptr) return ERROR_INVALID_PARAMETER;
    // The carrier layer puts the PIN to set first (the block's old_* fields) and the authorising one second; the
    // card takes the new PIN alone, under the login already made.
    PinData data;
    if (!data.Fill(static_cast<BYTE>(change->kind & kRoleMask), change->old_password, change->old_length))
        return ERROR_INVALID_PARAMETER;
    return Send(*Of(context), Command{{0x00, 0x24, 0x01, 0x08}, data.bytes.data(), data.length});
}

DWORD clear_tries_fkchdimg(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    const BYTE role = static_cast<BYTE>(static_cast<TSupSysFlagWord_ *>(block)->value);
    return Send(*Of(context), Command{{0x00, 0x26, 0x00, 0x00}, &role, 1});
}

DWORD restore_default_root_fkchdimg(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    static constexpr BYTE kUserRole = kRoleUser;
    DWORD status = NTE_NOT_SUPPORTED;
    switch (c.user.kind & 0x0F) {
    case kKindPin:
        status = Send(c, Command{{0x00, 0x24, 0x01, 0x18}, &kUserRole, 1});
        break;
    case kKindSespake:
        status = Send(c, Command{{0x00, 0x24, 0x01, 0x15}});
        break;
    default:
        return status;
    }
    if (status != 0) return status;
    return SelectApplet(c, c.appletIndex);
}

DWORD sespake_auth_challenge_fkchdimg(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    const auto *first = static_cast<const TRdrSespakeFirstBlock_ *>(block);
    TFkcAuthBlock_ *role = AuthBlockOf(c, first->kind);
    if (role == nullptr) return ERROR_INVALID_PARAMETER;
    // The block's pointers come as the carrier layer passes them: the host's point or MAC first, then the room for
    // the card's.
    const BYTE base = role == &c.user ? 0x40 : role == &c.second ? 0x60 : 0xC0;
    BYTE data[4 + kPointRoom];
    WipeOnExit wipe(data);
    memcpy(data, &first->value, 4);
    Answer answer;
    if (first->step == 1) {
        const uint64_t length = role->coordinateLength;
        const auto *in = reinterpret_cast<const BYTE *>(static_cast<uintptr_t>(first->first));
        auto *out = reinterpret_cast<BYTE *>(static_cast<uintptr_t>(first->second));
        if (out == nullptr || in == nullptr) return ERROR_INVALID_PARAMETER;
        if (length == 0 || length > kCoordinateRoom) return kNoSespakeParams;
        memcpy(data + 4, in, length);
        memcpy(data + 4 + length, in + kCoordinateRoom, length);
        if (const DWORD status = Send(c, Command{{0x00, 0x80, base, 0x01}, data, 4 + 2 * length}, &answer); status != 0)
            return status;
        if (answer.length < 2 * length) return kMalformedAnswer;
        memcpy(out, answer.bytes, length);
        memcpy(out + kCoordinateRoom, answer.bytes + length, length);
        return 0;
    }
    if (first->step != 2) return ERROR_BAD_ARGUMENTS;
    const auto *second = static_cast<const TRdrSespakeSecondBlock_ *>(block);
    if (second->first == nullptr || second->second == nullptr) return ERROR_INVALID_PARAMETER;
    memcpy(data + 4, second->first, kMacLength);
    const DWORD status =
        Send(c, Command{{0x00, 0x80, static_cast<BYTE>(base + 0x10), 0x00}, data, 4 + kMacLength}, &answer);
    c.channelRole = first->kind & kRoleMask;
    if (status != 0) return status;
    if (answer.length < kMacLength) return kMalformedAnswer;
    memcpy(second->second, answer.bytes, kMacLength);
    return 0;
}

DWORD hash_init_fkchdimg(void *context, void *block) {
    auto *init = static_cast<TRdrHashInitBlock_ *>(block);
    if (context == nullptr || init == nullptr) return ERROR_INVALID_PARAMETER;
    BYTE algid[4];
    memcpy(algid, &init->algid, sizeof algid);
    init->handle = nullptr;
    Answer ignored;
    return Send(*Of(context), Command{{0x00, 0xEA, 0x00, 0x00}, algid, sizeof algid}, &ignored);
}

DWORD hash_data_fkchdimg(void *context, void *block) {
    auto *hash = static_cast<TRdrHashDataBlock_ *>(block);
    if (context == nullptr || hash == nullptr || (hash->data == nullptr && hash->length > 0))
        return ERROR_INVALID_PARAMETER;
    const uint64_t n = std::min(hash->length, kChunk);
    BYTE data[3 + kChunk];
    data[0] = static_cast<BYTE>(n);
    data[1] = static_cast<BYTE>(hash->taken >> 8);
    data[2] = static_cast<BYTE>(hash->taken);
    if (n > 0) memcpy(data + 3, hash->data, n);
    Answer answer;
    if (const DWORD status = Send(*Of(context), Command{{0x00, 0xEA, 0x01, 0x00}, data, 3 + n}, &answer); status != 0)
        return status;
    if (answer.length < 2) return kMalformedAnswer;
    // A card that claims more than it was sent would walk the caller past its data.
    const uint64_t taken = static_cast<uint64_t>(answer.bytes[0]) << 8 | answer.bytes[1];
    if (taken > n) return kMalformedAnswer;
    hash->taken = taken;
    return 0;
}

DWORD hash_getval_fkchdimg(void *context, void *block) {
    auto *value = static_cast<TRdrHashValueBlock_ *>(block);
    if (context == nullptr || value == nullptr) return ERROR_INVALID_PARAMETER;
    Answer answer;
    if (const DWORD status = Send(*Of(context), Command{{0x00, 0xEA, 0x02, 0x00}}, &answer); status != 0) return status;
    if (answer.length < 1 || answer.bytes[0] > RDR_HASH_VALUE_MAX || answer.length < 1u + answer.bytes[0])
        return kMalformedAnswer;
    memcpy(value->value, answer.bytes + 1, answer.bytes[0]);
    value->length = answer.bytes[0];
    return 0;
}

DWORD hash_destroy_fkchdimg(void *, void *) { return 0; }

DWORD folder_clear_fkchdimg(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return Send(*Of(context), Command{{0x00, 0xE4, 0x00, 0x00}});
}

DWORD OpenFile(TFkcContext_ &c, const char *name, size_t length, uint8_t mode) {
    const BYTE p2 =
        static_cast<BYTE>(((mode & RDR_MODE_WRITE) != 0 ? 0x02 : 0) | ((mode & RDR_MODE_CREATE) != 0 ? 0x01 : 0) |
                          ((mode & RDR_MODE_READ) != 0 ? 0x04 : 0));
    Answer answer;
    if (const DWORD status =
            Send(c, Command{{0x00, 0xA4, 0x02, p2}, reinterpret_cast<const BYTE *>(name), length}, &answer);
        status != 0)
        return status;
    if (answer.length >= 4 && answer.bytes[0] == kFileSizeTag && answer.bytes[1] == 0x02) {
        const uint64_t size = static_cast<uint64_t>(answer.bytes[2]) << 8 | answer.bytes[3];
        c.fileSize = size == kFileSizeUnknown ? -1 : static_cast<int64_t>(size);
    }
    return 0;
}

DWORD open_fkchdimg(void *context, void *block) {
    auto *open = static_cast<TRdrFileOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr || open->mode.bits < 8 || open->name_length == 0 || open->name == nullptr)
        return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    size_t length = 0;
    if (!NameLength(open->name, open->name_length, &length) || length == 0) return ERROR_INVALID_PARAMETER;
    if ((open->mode.mode & RDR_MODE_CREATE) != 0)
        if (const DWORD status = CreateEntry(c, 0x00, open->name, length); status != 0) return status;
    return OpenFile(c, open->name, length, open->mode.mode);
}

DWORD close_fkchdimg(void *, void *) { return 0; }

DWORD unlink_fkchdimg(void *context, void *block) {
    auto *unlink = static_cast<TRdrFileUnlinkBlock_ *>(block);
    if (context == nullptr || unlink == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    size_t length = 0;
    if (!NameLength(unlink->name, unlink->name_length, &length) || length == 0) return ERROR_INVALID_PARAMETER;
    const DWORD opened = OpenFile(c, unlink->name, length, RDR_MODE_READ | RDR_MODE_WRITE);
    if (opened == ERROR_FILE_NOT_FOUND) return 0;
    if (opened != 0) return opened;
    return Send(c, Command{{0x00, 0xE4, 0x01, 0x00}});
}

DWORD read_fkchdimg(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (context == nullptr || io == nullptr || io->offset > kMaxOffset || io->buffer == nullptr)
        return ERROR_INVALID_PARAMETER;
    const uint64_t wanted = std::min(io->length, kChunk);
    if (wanted == 0) return 0;
    uint64_t received = 0;
    if (const DWORD status =
            FkcSendInto(*Of(context), get_fkc_error, &Of(context)->triesLeft,
                        Command{{0x00, 0xB0, static_cast<BYTE>(io->offset >> 8), static_cast<BYTE>(io->offset)}},
                        static_cast<BYTE *>(io->buffer), wanted, &received);
        status != 0)
        return status;
    io->length -= std::min(received, wanted);
    return 0;
}

DWORD write_fkchdimg(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (context == nullptr || io == nullptr || io->buffer == nullptr || static_cast<int64_t>(io->offset) < 0 ||
        static_cast<int64_t>(io->length) < 0 || io->offset > kMaxOffset)
        return ERROR_INVALID_PARAMETER;
    const uint64_t n = std::min(io->length, kChunk);
    Answer answer;
    if (const DWORD status =
            Send(*Of(context),
                 Command{{0x00, 0xD0, static_cast<BYTE>(io->offset >> 8), static_cast<BYTE>(io->offset)},
                         static_cast<const BYTE *>(io->buffer),
                         n},
                 &answer);
        status != 0)
        return status;
    if (answer.length < 2) return kMalformedAnswer;
    const uint64_t written = static_cast<uint64_t>(answer.bytes[0]) << 8 | answer.bytes[1];
    io->length -= std::min(written, n);
    return 0;
}

DWORD chsize_fkchdimg(void *context, void *block) {
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (context == nullptr || size == nullptr || size->size > kFileSizeUnknown) return ERROR_INVALID_PARAMETER;
    const BYTE data[] = {static_cast<BYTE>(size->size >> 8), static_cast<BYTE>(size->size)};
    return Send(*Of(context), Command{{0x00, 0x0A, 0x00, 0x00}, data, sizeof data});
}

// The exchange-set flag: the 2001 sets 2 and 3 named by their key-exchange OIDs.
BYTE ExchangeSet(uint32_t curveId, const char *oid) {
    if ((curveId != 2 && curveId != 3) || oid == nullptr) return 0;
    return strcmp(oid, "1.2.643.2.2.36.0") == 0 || strcmp(oid, "1.2.643.2.2.36.1") == 0 ? 1 : 0;
}

// The 26-byte key description of NEW_KEY (tag byte 06) and KEY_SET step 1 (03).
void KeyDescription(BYTE *out, BYTE lengthByte, uint32_t kind, uint32_t curveId, uint32_t generation, uint32_t algid,
                    BYTE exchangeSet, uint32_t agreement, uint32_t policy) {
    const BYTE head[] = {0x86,
                         lengthByte,
                         0x20,
                         0x01,
                         static_cast<BYTE>(kind),
                         0x21,
                         0x01,
                         static_cast<BYTE>(curveId),
                         0x22,
                         0x01,
                         static_cast<BYTE>(generation == kGost2001Generation),
                         0x23,
                         0x04};
    memcpy(out, head, sizeof head);
    memcpy(out + sizeof head, &algid, 4);
    const BYTE tail[] = {0x24, 0x01, exchangeSet,
                         0x25, 0x01, static_cast<BYTE>(agreement != 0),
                         0x28, 0x01, static_cast<BYTE>((policy & kPolicyMarked) != 0)};
    memcpy(out + sizeof head + 4, tail, sizeof tail);
}
constexpr size_t kKeyDescription = 26;

DWORD new_key_fkchdimg(void *context, void *block) {
    auto *gen = static_cast<TRdrKeyGenBlock_ *>(block);
    if (context == nullptr || gen == nullptr || gen->a12 == nullptr) return ERROR_INVALID_PARAMETER;
    BYTE data[kKeyDescription];
    KeyDescription(data, 0x06, gen->a5, gen->a2, gen->a4, gen->a7,
                   ExchangeSet(gen->a2, static_cast<const char *>(gen->a3)), gen->a6, gen->a10);
    Answer answer;
    if (const DWORD status = Send(*Of(context), Command{{0x00, 0x46, 0x00, 0x00}, data, sizeof data}, &answer);
        status != 0)
        return status;
    const uint64_t length = get_coord_length_by_algid(gen->a2);
    if (answer.length < 2 * length) return kMalformedAnswer;
    auto *point = static_cast<BYTE *>(gen->a12);
    memcpy(point, answer.bytes, length);
    memcpy(point + kCoordinateRoom, answer.bytes + length, length);
    if (answer.length > 2 * length) gen->a11 = answer.bytes[2 * length];
    return 0;
}

DWORD key_set_fkchdimg(void *context, void *block) {
    auto *set = static_cast<TRdrKeySetBlock_ *>(block);
    if (context == nullptr || set == nullptr || set->a2 == nullptr || set->a3 > kCoordinateRoom)
        return ERROR_INVALID_PARAMETER;
    SecretArray<BYTE, 2 + kCoordinateRoom + kKeyDescription> data;
    data.data()[0] = 0x31;
    data.data()[1] = static_cast<BYTE>(set->a3);
    memcpy_rev(data.data() + 2, set->a2, set->a3);
    uint64_t length = 2 + set->a3;
    const bool second = set->step == 2;
    if (!second) {
        KeyDescription(data.data() + length, 0x03, set->a8, set->a5, set->a7, set->a10,
                       ExchangeSet(set->a5, static_cast<const char *>(set->a6)), set->a9, set->a11);
        length += kKeyDescription;
    }
    Answer answer;
    if (const DWORD status =
            Send(*Of(context),
                 Command{{0x00, 0x24, 0x01, static_cast<BYTE>(second ? 0x83 : 0x03)}, data.data(), length}, &answer);
        status != 0)
        return status;
    if (second) {
        set->a12 = 0;
        if (answer.length >= sizeof set->a12) memcpy(&set->a12, answer.bytes, sizeof set->a12);
    }
    return 0;
}

DWORD signature_fkchdimg(void *context, void *block) {
    auto *sign = static_cast<TRdrSignatureBlock_ *>(block);
    if (context == nullptr || sign == nullptr || sign->a5 == nullptr || sign->a7 == nullptr || sign->a9 == nullptr ||
        sign->a6 > kMaxHash)
        return ERROR_INVALID_PARAMETER;
    const uint64_t n = sign->a6;
    BYTE data[2 + kMaxHash];
    data[0] = static_cast<BYTE>(sign->a3);
    data[1] = static_cast<BYTE>(sign->a2);
    memcpy(data + 2, sign->a5, n);
    Answer answer;
    if (const DWORD status = Send(*Of(context), Command{{0x00, 0x2A, 0x9E, 0x00}, data, 2 + n}, &answer); status != 0)
        return status;
    if (answer.length < 2 * n) return kMalformedAnswer;
    memcpy(sign->a7, answer.bytes, n);
    memcpy(sign->a9, answer.bytes + n, n);
    sign->a8 = sign->a10 = n;
    return 0;
}

DWORD dh_2012_fkchdimg(void *context, void *block) {
    auto *dh = static_cast<TRdrAgreementBlock_ *>(block);
    if (context == nullptr || dh == nullptr || dh->a4 == nullptr || dh->a10 == nullptr || dh->a5 > kCoordinateRoom ||
        dh->a7 > 0xFF || (dh->a6 == nullptr && dh->a7 > 0) || (dh->a8 == nullptr && dh->a9 > 0) || dh->a9 > 0xFF)
        return ERROR_INVALID_PARAMETER;
    BYTE data[3 + 0xFF + kPointRoom + 0xFF];
    WipeOnExit wipe(data);
    uint64_t at = 0;
    data[at++] = static_cast<BYTE>(dh->a3);
    data[at++] = static_cast<BYTE>(dh->a2);
    data[at++] = static_cast<BYTE>(dh->a7);
    if (dh->a7 > 0) memcpy(data + at, dh->a6, dh->a7);
    at += dh->a7;
    const auto *peer = static_cast<const BYTE *>(dh->a4);
    memcpy(data + at, peer, dh->a5);
    memcpy(data + at + dh->a5, peer + kCoordinateRoom, dh->a5);
    at += 2 * dh->a5;
    if (dh->a9 > 0) memcpy(data + at, dh->a8, dh->a9);
    at += dh->a9;
    Answer answer;
    if (const DWORD status = Send(*Of(context), Command{{0x00, 0x2A, 0x80, 0x00}, data, at}, &answer); status != 0)
        return status;
    if (answer.length != kAgreedLength) return NTE_FAIL;
    memcpy(dh->a10, answer.bytes, kAgreedLength);
    dh->a11 = kAgreedLength;
    return 0;
}

// The OID text of a curve id and its variant, or null.
const char *CurveOid(uint8_t curveId, uint8_t variant) {
    switch (curveId) {
    case 1:
        return "1.2.643.2.2.35.2";
    case 2:
        return variant != 0 ? "1.2.643.2.2.36.0" : "1.2.643.2.2.35.1";
    case 3:
        return variant != 0 ? "1.2.643.2.2.36.1" : "1.2.643.2.2.35.3";
    case 4:
        return "1.2.643.7.1.2.1.1.1";
    case 9:
        return "1.2.643.7.1.2.1.2.1";
    case 10:
        return "1.2.643.7.1.2.1.2.2";
    case 11:
        return "1.2.643.7.1.2.1.2.3";
    case 12:
        return "1.2.840.10045.3.1.1";
    case 13:
        return "1.3.132.0.33";
    case 14:
        return "1.2.840.10045.3.1.7";
    case 15:
        return "1.3.132.0.34";
    default:
        return nullptr;
    }
}

DWORD PubKeyPoint(const Answer &answer, uint64_t *at, TRdrPubKeyBlock_ &key) {
    uint8_t length = 0;
    if (RequiredByte(answer, at, 0x22, &length) != 0 || length > kCoordinateRoom) return kMalformedAnswer;
    bool malformed = false;
    const BYTE *x = Element(answer, at, 0x23, length, &malformed);
    const BYTE *y = x != nullptr ? Element(answer, at, 0x24, length, &malformed) : nullptr;
    if (x == nullptr || y == nullptr || length == 0) return kMalformedAnswer;
    if (key.public_key == nullptr || key.first < kPointRoom) {
        key.first = kPointRoom;
        return ERROR_MORE_DATA;
    }
    memset(key.public_key, 0, kPointRoom);
    memcpy(key.public_key, x, length);
    memcpy(key.public_key + kCoordinateRoom, y, length);
    key.first = kPointRoom;
    return 0;
}

DWORD get_pubkey_params_fkchdimg(void *context, void *block) {
    auto *key = static_cast<TRdrPubKeyBlock_ *>(block);
    if (context == nullptr || key == nullptr || (key->key_number != 1 && key->key_number != 2))
        return ERROR_INVALID_PARAMETER;
    const uint8_t what = key->what;
    auto bit = [what](unsigned n) { return static_cast<BYTE>(what >> n & 1); };
    const BYTE data[] = {static_cast<BYTE>(key->key_number), bit(2), bit(1), bit(3), bit(4), bit(0), bit(5)};
    Answer answer;
    if (const DWORD status = Send(*Of(context), Command{{0x00, 0xCA, 0x01, 0xD0}, data, sizeof data}, &answer);
        status != 0)
        return status;
    if (answer.length < 1 || answer.bytes[0] != kSelectTag) return ERROR_FILE_NOT_FOUND;
    uint64_t at = 2;
    bool malformed = false;
    if (bit(2) != 0) {
        const BYTE *algid = Element(answer, &at, 0x20, 4, &malformed);
        if (algid == nullptr) return kMalformedAnswer;
        memcpy(&key->second, algid, sizeof key->second);
    }
    if (bit(1) != 0) {
        uint8_t paramSet = 0;
        if (RequiredByte(answer, &at, 0x21, &paramSet) != 0) return kMalformedAnswer;
        key->first = paramSet;
    }
    if (bit(3) != 0) {
        uint8_t curveId = 0, variant = 0;
        if (RequiredByte(answer, &at, 0x25, &curveId) != 0 || RequiredByte(answer, &at, 0x26, &variant) != 0)
            return kMalformedAnswer;
        const char *oid = CurveOid(curveId, variant);
        if (oid == nullptr) return NTE_BAD_KEYSET;
        const size_t length = strlen(oid);
        if (key->oid == nullptr || key->first < std::max(length + 1, kOidRoom)) {
            key->first = static_cast<uint32_t>(std::max(length + 1, kOidRoom));
            return ERROR_MORE_DATA;
        }
        memcpy(key->oid, oid, length + 1);
        key->first = static_cast<uint32_t>(length);
    }
    if (bit(4) != 0) {
        uint8_t able = 0;
        if (RequiredByte(answer, &at, 0x27, &able) != 0) return kMalformedAnswer;
        key->able_dh = able;
    }
    if (bit(0) != 0)
        if (const DWORD status = PubKeyPoint(answer, &at, *key); status != 0) return status;
    if (bit(5) != 0) {
        uint8_t marked = 0;
        if (RequiredByte(answer, &at, 0x28, &marked) != 0) return kMalformedAnswer;
        key->permissions = marked != 0 ? kPolicyMarked : 0;
    }
    return 0;
}

DWORD weak_signature_1_fkchdimg(void *context, void *block) {
    auto *sign = static_cast<TRdrWeakSignature1Block_ *>(block);
    if (context == nullptr || sign == nullptr || sign->a6 == nullptr || sign->a8 == nullptr || sign->a10 == nullptr ||
        sign->a12 == nullptr || sign->a7 > kMaxHash)
        return ERROR_INVALID_PARAMETER;
    const uint64_t n = sign->a7;
    BYTE data[6 + kMaxHash];
    memcpy(data, &sign->a2, 4);
    data[4] = static_cast<BYTE>(sign->a4);
    data[5] = static_cast<BYTE>(sign->a3);
    memcpy(data + 6, sign->a6, n);
    Answer answer;
    if (const DWORD status = Send(*Of(context), Command{{0x00, 0x2A, 0x9E, 0x9C}, data, 6 + n}, &answer); status != 0)
        return status;
    if (answer.length < 3 * n) return kMalformedAnswer;
    memcpy(sign->a8, answer.bytes, n);
    memcpy(sign->a10, answer.bytes + n, n);
    memcpy(sign->a12, answer.bytes + 2 * n, n);
    sign->a9 = sign->a11 = sign->a13 = n;
    return 0;
}

DWORD weak_signature_2_fkchdimg(void *context, void *block) {
    constexpr uint64_t kMaxInput = 250;
    auto *sign = static_cast<TRdrWeakSignature2Block_ *>(block);
    if (context == nullptr || sign == nullptr || sign->a3 == nullptr || sign->a6 == nullptr || sign->a4 > kMaxInput)
        return ERROR_INVALID_PARAMETER;
    const uint64_t n = sign->a4;
    BYTE data[4 + kMaxInput];
    memcpy(data, &sign->a2, 4);
    memcpy(data + 4, sign->a3, n);
    Answer answer;
    if (const DWORD status = Send(*Of(context), Command{{0x00, 0x2A, 0x9E, 0x9D}, data, 4 + n}, &answer); status != 0)
        return status;
    if (answer.length < n) return kMalformedAnswer;
    memcpy(sign->a6, answer.bytes, n);
    sign->a7 = n;
    return 0;
}

constexpr TSupSysFunction_ kFkchdimg[] = {
    {SUPSYS_FUN_INFO_NICKNAME, Nickname},
    {SUPSYS_FUN_INFO_NAME, Name},
    {SUPSYS_FUN_CONTEXT_DUP, common_fkc_context_dup},
    {SUPSYS_FUN_CONTEXT_FREE, common_fkc_context_free},
    {SUPSYS_FUN_INFO_FLAGS, common_fkc_info_flags},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_REGISTER, common_fkc_register},
    {SUPSYS_FUN_UNREGISTER, common_fkc_unregister},
    {SUPSYS_FUN_GET_PARAM, get_param_fkchdimg},
    {SUPSYS_FUN_GET_AUTH_INFO, get_auth_info_fkchdimg},
    {SUPSYS_FUN_SELECT_APPLET, select_applet_fkchdimg},
    {SUPSYS_FUN_PASSWORD_TYPE, get_password_type_fkchdimg},
    {SUPSYS_FUN_GET_ALGID_INFO, get_algid_info_fkchdimg},
    {SUPSYS_FUN_SET_AUTH_INFO, set_auth_info_fkchdimg},
    {SUPSYS_FUN_SET_SM_STATE, common_fkc_set_sm_state},
    {SUPSYS_FUN_CONNECT_CARRIER_MODULE, ConnectCarrierModule},
    {SUPSYS_FUN_UNIQUE_GET, get_unique_fkchdimg},
    {SUPSYS_FUN_FOLDER_ENUM_OPEN, info_folder_enum_open_fkchdimg},
    {SUPSYS_FUN_FOLDER_ENUM_NEXT, common_fkc_info_folder_enum_next},
    {SUPSYS_FUN_FOLDER_ENUM_CLOSE, common_fkc_info_folder_enum_close},
    {SUPSYS_FUN_FOLDER_OPEN, folder_open_fkchdimg},
    {SUPSYS_FUN_FOLDER_CLOSE, common_fkc_folder_close},
    {SUPSYS_FUN_GET_DEFAULT_FOLDER, get_default_fkchdimg},
    {SUPSYS_FUN_SET_DEFAULT_FOLDER, set_default_fkchdimg},
    {SUPSYS_FUN_LOGOUT, fkc_logout_fkchdimg},
    {SUPSYS_FUN_AUTH_CHALLENGE, sespake_auth_challenge_fkchdimg},
    {SUPSYS_FUN_RESET_DEFAULT_PIN, restore_default_root_fkchdimg},
    {SUPSYS_FUN_HASH_INIT, hash_init_fkchdimg},
    {SUPSYS_FUN_HASH_DATA, hash_data_fkchdimg},
    {SUPSYS_FUN_HASH_GETVAL, hash_getval_fkchdimg},
    {SUPSYS_FUN_HASH_DESTROY, hash_destroy_fkchdimg},
    {SUPSYS_FUN_LOGIN, fkc_login_fkchdimg},
    {SUPSYS_FUN_FOLDER_CLEAR, folder_clear_fkchdimg},
    {SUPSYS_FUN_FILE_OPEN, open_fkchdimg},
    {SUPSYS_FUN_FILE_CLOSE, close_fkchdimg},
    {SUPSYS_FUN_FILE_UNLINK, unlink_fkchdimg},
    {SUPSYS_FUN_CLEAR_TRIES, clear_tries_fkchdimg},
    {SUPSYS_FUN_CHANGE_PIN, fkc_change_login_fkchdimg},
    {SUPSYS_FUN_FILE_READ, read_fkchdimg},
    {SUPSYS_FUN_FILE_WRITE, write_fkchdimg},
    {SUPSYS_FUN_FILE_CHSIZE, chsize_fkchdimg},
    {SUPSYS_FUN_FILE_SIZE, common_fkc_length},
    {SUPSYS_FUN_NEW_KEY, new_key_fkchdimg},
    {SUPSYS_FUN_KEY_SET, key_set_fkchdimg},
    {SUPSYS_FUN_SIGNATURE, signature_fkchdimg},
    {SUPSYS_FUN_DH, dh_2012_fkchdimg},
    {SUPSYS_FUN_PUBKEY_PARAMS, get_pubkey_params_fkchdimg},
    {SUPSYS_FUN_WEAK_SIGNATURE_1, weak_signature_1_fkchdimg},
    {SUPSYS_FUN_WEAK_SIGNATURE_2, weak_signature_2_fkchdimg},
};
static_assert(std::size(kFkchdimg) == 49 && supsys_table_sorted(kFkchdimg));

constexpr TSupSysFunctionTable_ kTable{std::size(kFkchdimg), kFkchdimg};

const bool getterKnown = [] {
    support_register_builtin_symbol("fkchdimg_media_get_table", reinterpret_cast<void *>(&fkchdimg_media_get_table));
    return true;
}();

}  // namespace
}  // namespace zt::fkc

extern "C" const TSupSysFunctionTable_ *fkchdimg_media_get_table(void) { return &zt::fkc::kTable; }
