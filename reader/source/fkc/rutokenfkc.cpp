// rutokenfkc: the carrier module of the Rutoken tokens' functional key carrier mode. Its commands are the token's
// own (CLA 80) and TLV-framed, numbers on the token are big-endian, so points, hashes and UKMs are reversed on the
// way in and out. Authentication is SESPAKE against auth blocks the token names by 16-bit ids; folders are named
// and a folder's three files have fixed ids, reached through one process-wide table of open files.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <mutex>

#include <secmem/secmem.h>
#include <winapi/crypt.h>

#include "fkc/fkc_cards.h"
#include "fkc_common.h"
#include "support/modules.h"
#include "support/registry.h"

namespace zt::fkc {
namespace {

constexpr char kNickname[] = "rutokenfkc";
constexpr char kName[] = "Rutoken FKC";
constexpr char RT_UNIQUE_PREFIX[] = "rutoken_fkc_%02x%02x%02x%02x";
constexpr uint64_t kUniqueLength = 20;
// The defaults the tokens are issued with, unless the installation names others.
constexpr char kSecondPinPath[] = "\\CONFIG\\KeyCarriers\\rutokenfkc\\DefaultPIN_10";
constexpr char kUserPinPath[] = "\\CONFIG\\KeyCarriers\\rutokenfkc\\DefaultPIN_20";
constexpr char kSecondPin[] = "59203746";
constexpr char kUserPin[] = "80615297";
// The user role's SESPAKE salt. The tokens fix it in their firmware; the value here is a placeholder an installation
// working with real tokens replaces under this setting.
constexpr char kUserSaltPath[] = "\\CONFIG\\KeyCarriers\\rutokenfkc\\UserSalt";
constexpr BYTE kUserSalt[kSaltLength] = {0x52, 0x54, 0x46, 0x4B, 0x43, 0x2D, 0x55, 0x53,
                                         0x45, 0x52, 0x2D, 0x53, 0x41, 0x4C, 0x54, 0x31};
constexpr uint32_t kUserSespakeSet = 2;
constexpr uint8_t kUserSaltPoint = 1;

constexpr uint16_t kSecondBlockId = 0xF001, kUserBlockId = 0xF002;
constexpr uint8_t kPinBitsMask = 0x07;
constexpr uint32_t kUserChannelLoginBit = 0x20;
constexpr uint32_t kPasswordFlagsBase = 0x223;
constexpr uint64_t kChunk = 200;
constexpr uint64_t kMaxOffset = 0x7FFF;
constexpr size_t kMaxHash = 64;
constexpr size_t kCoordinate = 32;  // the user role's parameter set 2
constexpr size_t kMacLength = 32;
constexpr size_t kExtraLength = 32;
constexpr size_t kFolderNameLimit = 253;
constexpr size_t kEnumNameLimit = 254;
constexpr uint32_t kUserCurves[] = {2, 1, 3, 4, 9, 10, 11};
constexpr uint32_t kSespakeSets[] = {2, 3, 4};

struct FileName {
    const char *name;
    BYTE id;
};
constexpr FileName kFiles[] = {{"header.key", 2}, {"cert.key", 0}, {"def.key", 3}};

// This module's status words: the token's own, with no tries nibble.
DWORD get_rutoken_error(uint16_t status, void *) {
    switch (status) {
    case 0x9000:
        return 0;
    case 0x6982:
    case 0x6FA5:
    case 0x6FA6:
        return RDR_REQ_AUTH_USER;
    case 0x6983:
        return SCARD_W_CHV_BLOCKED;
    case 0x6985:
    case 0x6FA4:
    case 0x6FA7:
        return RDR_REQ_DROP_SM;
    case 0x6986:
        return RDR_REQ_REOPEN_FOLDER;
    case 0x6996:
        return SCARD_W_WRONG_CHV;
    case 0x6A70:
        return ERROR_NOT_SUPPORTED;
    case 0x6A81:
    case 0x6A82:
        return ERROR_FILE_NOT_FOUND;
    case 0x6A83:
        return NTE_NO_KEY;
    case 0x6A84:
        return NTE_TOKEN_KEYSET_STORAGE_FULL;
    case 0x6A89:
        return NTE_EXISTS;
    case 0x6CFF:
        return ERROR_MORE_DATA;
    case 0x6F8B:
        return RDR_REQ_CHANGE_ALL_PASSWORDS;
    case 0x6FA9:
        return NTE_BAD_ALGID;
    case 0x6FAA:
    case 0x6FAB:
        return CRYPT_E_HASH_VALUE;
    default:
        return NTE_FAIL;
    }
}

// ---- The open files of every context of the process ----

struct CurFile {
    const TFkcContext_ *context;
    BYTE fileId;
};
constexpr size_t kCurFiles = 5;
std::mutex g_CurFilesLock;
CurFile g_CurFiles[kCurFiles];

// A context that already holds an entry takes the new file's id: reads go to the file it opened last.
DWORD ClaimFile(const TFkcContext_ &c, BYTE fileId) {
    std::lock_guard<std::mutex> lock(g_CurFilesLock);
    CurFile *free = nullptr;
    for (CurFile &entry : g_CurFiles) {
        if (entry.context == &c) {
            entry.fileId = fileId;
            return 0;
        }
        if (entry.context == nullptr && free == nullptr) free = &entry;
    }
    if (free == nullptr) return ERROR_FILE_NOT_FOUND;
    *free = {&c, fileId};
    return 0;
}

bool FileOf(const TFkcContext_ &c, BYTE *fileId) {
    std::lock_guard<std::mutex> lock(g_CurFilesLock);
    for (const CurFile &entry : g_CurFiles)
        if (entry.context == &c) {
            *fileId = entry.fileId;
            return true;
        }
    return false;
}

DWORD ReleaseFile(const TFkcContext_ &c) {
    std::lock_guard<std::mutex> lock(g_CurFilesLock);
    for (CurFile &entry : g_CurFiles)
        if (entry.context == &c) {
            entry = {};
            return 0;
        }
    return ERROR_FILE_NOT_FOUND;
}

// ---- Exchange and statuses ----

DWORD Send(TFkcContext_ &c, const Command &command, Answer *answer = nullptr, int32_t secure = kChannelSecureFlag) {
    return FkcSend(c, get_rutoken_error, nullptr, command, answer, secure);
}

bool UserChannel(const TFkcContext_ &c) { return c.channelState != 0 && c.channelRole == kRoleUser; }

// What "change every PIN" means for the PINs this token still has at their defaults.
DWORD PinChange(const TFkcContext_ &c, DWORD status) {
    if (status != RDR_REQ_CHANGE_ALL_PASSWORDS) return status;
    if ((c.pinSetFlags & kUserPinSet) == 0) return kChangeUserPin;
    return (c.pinSetFlags & kSecondPinSet) != 0 ? SCARD_E_CARD_UNSUPPORTED : kChangeSecondPin;
}

// A key operation outside the user's channel: a login, once the password flags say the user logs in by one.
DWORD UserChannelStatus(const TFkcContext_ &c) {
    return (c.passwordFlags & kUserChannelLoginBit) != 0 ? RDR_REQ_AUTH_USER : NTE_FAIL;
}

// A TLV element of exactly `length` bytes (any when 0), or null.
const BYTE *Element(const BYTE *bytes, int64_t size, BYTE tag, uint64_t length, uint64_t *found = nullptr) {
    uint64_t got = 0;
    const BYTE *value = getTLV(tag, bytes, size, &got);
    if (value == nullptr || (length != 0 && got != length)) return nullptr;
    if (found != nullptr) *found = got;
    return value;
}

const BYTE *Element(const Answer &answer, BYTE tag, uint64_t length, uint64_t *found = nullptr) {
    return Element(answer.bytes, static_cast<int64_t>(answer.length), tag, length, found);
}

// The token's info: a TLV list whose last two bytes are not searched.
struct Info {
    Answer answer;
    const BYTE *Find(BYTE tag, uint64_t length, uint64_t *found = nullptr) const {
        return Element(answer.bytes, static_cast<int64_t>(answer.length) - 2, tag, length, found);
    }
};

DWORD ReadInfo(TFkcContext_ &c, Info &info) { return Send(c, Command{{0x80, 0x21, 0x01, 0x00}}, &info.answer, 0); }

// The 4A element: the PIN-set bits in its first byte, and a second byte whose bit 3 marks a token not in the mode.
const BYTE *PinState(const Info &info, uint64_t exact) {
    uint64_t length = 0;
    const BYTE *state = info.Find(0x4A, exact, &length);
    if (state == nullptr || length < 2 || (state[1] & 0x08) != 0) return nullptr;
    return state;
}

void TakePinBits(TFkcContext_ &c, BYTE bits) {
    c.pinSetFlags = static_cast<uint8_t>((c.pinSetFlags & ~kPinBitsMask) | (bits & kPinBitsMask));
}

// 80 24 02 00 with 70 02 [id]: an auth block's data.
Command BlockQuery(const BYTE *id) { return Command{{0x80, 0x24, 0x02, 0x00}, id, 4}; }

DWORD rutoken_GetAuthBlockInfo(TFkcContext_ &c, uint16_t id) {
    TFkcAuthBlock_ *block = id == kSecondBlockId ? &c.second : id == kUserBlockId ? &c.user : nullptr;
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    const BYTE data[] = {0x70, 0x02, static_cast<BYTE>(id >> 8), static_cast<BYTE>(id)};
    Answer answer;
    if (const DWORD status = Send(c, BlockQuery(data), &answer); status != 0) return status;
    const BYTE *paramSet = Element(answer, 0x53, 1);
    const BYTE *salt = Element(answer, 0x65, kSaltLength);
    const BYTE *saltPoint = Element(answer, 0x64, 1);
    if (Element(answer, 0x70, 2) == nullptr || Element(answer, 0x8A, 1) == nullptr || paramSet == nullptr ||
        salt == nullptr || saltPoint == nullptr)
        return SCARD_W_UNSUPPORTED_CARD;
    block->paramSet = *paramSet == 0 ? kNoParamSet : *paramSet;
    SetSalt(*block, salt);
    if (block->paramSet != kNoParamSet) {
        block->saltPoint = *saltPoint;
        block->coordinateLength = get_coord_length_by_sespake(block->paramSet);
    }
    // The kind stays SESPAKE: the role alone would send the carrier layer to a plain login this token lacks.
    block->kind = (id == kSecondBlockId ? kRoleSecond : kRoleUser) | kKindSespake;
    return 0;
}

// The block id of a role's PIN, or 0.
uint16_t BlockIdOf(const TFkcContext_ &c, uint32_t role) {
    switch (role & kRoleMask) {
    case kRoleSecond:
        return kSecondBlockId;
    case kRoleUser:
        return c.userAuthBlockId;
    default:
        return 0;
    }
}

// ---- Handlers ----

DWORD rtfkc_info_nickname(void *, void *block) { return common_info_nickname(kNickname, block); }

DWORD rtfkc_info_name(void *, void *block) { return common_info_name(kName, block); }

DWORD connect_carrier_rutoken(void *context, void *block) {
    return common_fkc_connect_carrier(Of(context), static_cast<TReaderTransport_ *>(block), 1);
}

void ConfiguredSalt(BYTE *salt) {
    DWORD size = kSaltLength;
    BYTE configured[kSaltLength];
    if (support_registry_get_hex(kUserSaltPath, &size, configured) == 0 && size == kSaltLength)
        memcpy(salt, configured, kSaltLength);
    else
        memcpy(salt, kUserSalt, kSaltLength);
}

DWORD select_applet_rutoken(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    Answer mode;
    if (const DWORD status = Send(c, Command{{0x00, 0xCA, 0x01, 0x8C}}, &mode, 0); status != 0) return status;
    if (mode.length < 5 || (mode.bytes[4] & 0x20) == 0) return ERROR_FILE_NOT_FOUND;
    Info info;
    if (const DWORD status = ReadInfo(c, info); status != 0) return status;
    static constexpr BYTE kRequired[] = {0x41, 0x42, 0x43, 0x44, 0x45, 0x73, 0x75, 0x4A, 0x46, 0x4C, 0x4D, 0x4E};
    for (const BYTE tag : kRequired)
        if (info.Find(tag, 0) == nullptr) return SCARD_W_UNSUPPORTED_CARD;
    const BYTE *state = PinState(info, 0);
    if (state == nullptr) return SCARD_W_UNSUPPORTED_CARD;
    TakePinBits(c, state[0]);
    c.user.kind = kKindSespake;
    SetParamSet(c.user, kUserSespakeSet);
    c.user.saltPoint = kUserSaltPoint;
    BYTE salt[kSaltLength];
    ConfiguredSalt(salt);
    SetSalt(c.user, salt);
    c.folder.kind = kKindSespake;
    c.appletIndex = static_cast<TSupSysFlagWord_ *>(block)->value;
    return 0;
}

DWORD Counters(TFkcContext_ &c, TRdrSespakeCountersBlock_ &counters) {
    const uint16_t id = BlockIdOf(c, counters.kind_group);
    if (id == 0) return NTE_NOT_SUPPORTED;
    const BYTE data[] = {0x70, 0x02, static_cast<BYTE>(id >> 8), static_cast<BYTE>(id)};
    Answer answer;
    if (const DWORD status = Send(c, BlockQuery(data), &answer); status != 0) return status;
    uint64_t firstLength = 0, secondLength = 0, thirdLength = 0;
    const BYTE *first = Element(answer, 0x41, 0, &firstLength);
    const BYTE *second = Element(answer, 0x44, 0, &secondLength);
    const BYTE *third = Element(answer, 0x45, 0, &thirdLength);
    if (Element(answer, 0x70, 2) == nullptr || Element(answer, 0x8A, 1) == nullptr ||
        Element(answer, 0x53, 1) == nullptr || Element(answer, 0x65, kSaltLength) == nullptr ||
        Element(answer, 0x52, 1) == nullptr || first == nullptr || firstLength < 4 || second == nullptr ||
        secondLength < 4 || third == nullptr || thirdLength < 1)
        return SCARD_W_UNSUPPORTED_CARD;
    // The counters travel big-endian; the third is one byte, the top one.
    const BYTE thirdBytes[4] = {third[0], 0, 0, 0};
    memcpy(&counters.first, first, 4);
    BYTE rest[8];
    memcpy(rest, second, 4);
    memcpy(rest + 4, thirdBytes, 4);
    memcpy(&counters.second_third, rest, sizeof rest);
    return 0;
}

DWORD CarrierFlags(TFkcContext_ &c, TRdrParamBlock_ &param) {
    Info info;
    if (const DWORD status = ReadInfo(c, info); status != 0) return status;
    uint64_t length = 0;
    const BYTE *state = info.Find(0x4A, 0, &length);
    if (state == nullptr || length < 2) return SCARD_W_UNSUPPORTED_CARD;
    const BYTE b = state[1];
    uint32_t flags = (param.value & 0xF988) | 0x641;
    flags = (flags & ~0x06u) | static_cast<uint32_t>(b & 0x02) | static_cast<uint32_t>(b & 0x01) << 2;
    param.value = flags & 0xFFFF;
    return 0;
}

DWORD PasswordFlags(TFkcContext_ &c, TRdrParamBlock_ &param) {
    Info info;
    if (const DWORD status = ReadInfo(c, info); status != 0) return status;
    const BYTE *state = PinState(info, 2);
    const BYTE *userId = info.Find(0x76, 2);
    if (state == nullptr || userId == nullptr) return SCARD_W_UNSUPPORTED_CARD;
    const BYTE a = state[0];
    uint32_t flags = kPasswordFlagsBase;
    TakePinBits(c, a);
    if ((a & 0x01) == 0) flags |= RDR_PASSWORD_FLAG_DEFAULT_PIN;
    if ((a & 0x02) == 0) flags |= RDR_PASSWORD_FLAG_DEFAULT_PUK;
    param.value = c.passwordFlags = flags;
    c.userAuthBlockId = static_cast<uint16_t>(userId[0] << 8 | userId[1]);
    return 0;
}

DWORD get_param_rutoken(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    auto &param = *static_cast<TRdrParamBlock_ *>(block);
    switch (param.param) {
    case RDR_PARAM_SESPAKE_COUNTERS:
        return Counters(c, *static_cast<TRdrSespakeCountersBlock_ *>(block));
    case RDR_PARAM_FKC_FLAGS:
        return CarrierFlags(c, param);
    case RDR_PARAM_FKC_CRYPT_FLAGS:
        param.value = (param.value & ~0x03u) | 0x02;
        return 0;
    case RDR_PARAM_PASSWORD_FLAGS:
        return PasswordFlags(c, param);
    case RDR_PARAM_UNIVERSAL_FLAGS:
        param.value = (param.value & ~0xFFu) | (param.value & 0xE0) | 0x0F;
        return 0;
    case RDR_PARAM_DEFAULT_PASSWORD_INTO: {
        auto &password = *static_cast<TRdrDefaultPasswordBlock_ *>(block);
        switch (password.kind & kRoleMask) {
        case kRoleSecond:
            return AnswerConfiguredPin(kSecondPinPath, kSecondPin, password);
        case kRoleUser:
            return AnswerConfiguredPin(kUserPinPath, kUserPin, password);
        default:
            return ERROR_INVALID_PARAMETER;
        }
    }
    default:
        return NTE_NOT_SUPPORTED;
    }
}

DWORD get_auth_info_rutoken(void *context, void *block) {
    auto *auth = static_cast<TRdrAuthBlock_ *>(block);
    if (context == nullptr || auth == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    const uint32_t role = auth->kind & kRoleMask;
    if (role != kRoleSecond && role != kRoleUser) return NTE_FAIL;
    if (const uint16_t id = BlockIdOf(c, role); id != 0)
        if (const DWORD status = rutoken_GetAuthBlockInfo(c, id); status != 0) return status;
    return AnswerSespakeAuthInfo(role == kRoleSecond ? c.second : c.user, *auth);
}

DWORD get_password_type_rutoken(void *context, void *block) { return AnswerSespakePasswordType(context, block); }

DWORD get_algid_info_rutoken(void *context, void *block) {
    auto *list = static_cast<TRdrAlgIdBlock_ *>(block);
    if (context == nullptr || list == nullptr) return ERROR_INVALID_PARAMETER;
    if (list->kind != 0) return AnswerIdList(*list, kUserCurves, std::size(kUserCurves));
    return AnswerIdList(*list, kSespakeSets, std::size(kSespakeSets));
}

DWORD set_auth_info_rutoken(void *context, void *block) {
    auto *auth = static_cast<TRdrAuthBlock_ *>(block);
    if (context == nullptr || auth == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    if ((auth->selector & RDR_AUTH_SET_SESPAKE_FULL) != RDR_AUTH_SET_SESPAKE_FULL) return SCARD_W_UNSUPPORTED_CARD;
    const uint32_t role = auth->kind & kRoleMask;
    if (role != kRoleSecond && role != kRoleUser) return NTE_FAIL;
    if (auth->data == nullptr || auth->last.pointer == nullptr) return ERROR_INVALID_PARAMETER;
    const auto *point = static_cast<const BYTE *>(auth->last.pointer);
    BYTE data[3 + 3 + 2 + kSaltLength + 2 + 2 * kCoordinate + 4];
    WipeOnExit wipe(data);
    BYTE *at = data;
    const BYTE head[] = {0x53, 0x01, static_cast<BYTE>(auth->identifier), 0x64, 0x01, static_cast<BYTE>(auth->value),
                         0x65, 0x10};
    at = std::copy(std::begin(head), std::end(head), at);
    at = std::copy(static_cast<const BYTE *>(auth->data), static_cast<const BYTE *>(auth->data) + kSaltLength, at);
    *at++ = 0x63;
    *at++ = 0x40;
    memcpy_rev(at, point, kCoordinate);
    memcpy_rev(at + kCoordinate, point + kCoordinateRoom, kCoordinate);
    at += 2 * kCoordinate;
    const BYTE tail[] = {0x70, 0x02, 0xF0, static_cast<BYTE>(role == kRoleSecond ? 0x01 : 0x02)};
    at = std::copy(std::begin(tail), std::end(tail), at);
    const DWORD status = Send(c, Command{{0x80, 0x24, 0x00, 0x00}, data, static_cast<uint64_t>(at - data)});
    if (status != 0) return status == RDR_REQ_AUTH_USER && role == kRoleSecond ? RDR_REQ_AUTH_ADMIN : status;
    TFkcAuthBlock_ &target = role == kRoleSecond ? c.second : c.user;
    target.paramSet = auth->identifier;
    SetSalt(target, static_cast<const BYTE *>(auth->data));
    target.saltPoint = static_cast<uint8_t>(auth->value);
    c.pinSetFlags |= role == kRoleSecond ? kSecondPinSet : kUserPinSet;
    return 0;
}

DWORD get_unique_rutoken(void *context, void *block) {
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    if (context == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
    if (text->buffer == nullptr) {
        text->length = kUniqueLength;
        return 0;
    }
    if (text->length < kUniqueLength) {
        text->length = kUniqueLength;
        return ERROR_MORE_DATA;
    }
    Info info;
    if (const DWORD status = ReadInfo(*Of(context), info); status != 0) return status;
    uint64_t length = 0;
    const BYTE *serial = info.Find(0x4C, 0, &length);
    if (serial == nullptr || length < 4) return SCARD_W_UNSUPPORTED_CARD;
    snprintf(text->buffer, kUniqueLength + 1, RT_UNIQUE_PREFIX, serial[0], serial[1], serial[2], serial[3]);
    text->length = kUniqueLength;
    return 0;
}

DWORD info_folder_enum_open_rutoken(void *context, void *block) {
    auto *enumeration = static_cast<TRdrFolderEnum_ *>(block);
    if (context == nullptr || enumeration == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    c.folderCount = 0;
    c.enumPosition = 0;
    for (size_t i = 0; i < kFolderNames; ++i) {
        Answer answer;
        if (Send(c, Command{{0x80, 0x22, 0x01, static_cast<BYTE>(i == 0 ? 0x00 : 0x01)}}, &answer) != 0 ||
            answer.length == 0)
            break;
        uint64_t length = 0;
        const BYTE *name = Element(answer, 0x51, 0, &length);
        if (name == nullptr || length > kEnumNameLimit) break;
        memcpy(c.folderNames[c.folderCount], name, length);
        c.folderNames[c.folderCount][length] = '\0';
        ++c.folderCount;
    }
    enumeration->name_capacity = kFolderNameRoom;
    return 0;
}

// 51 [length] [name]: the folder commands' data.
uint64_t NameData(BYTE *data, const char *name, size_t length) {
    data[0] = 0x51;
    data[1] = static_cast<BYTE>(length);
    memcpy(data + 2, name, length);
    return 2 + length;
}

DWORD rutoken_open_folder(TFkcContext_ &c, const char *name, size_t length) {
    if (length == 0) return 0;
    if (length > kFolderNameLimit) return SCARD_E_CARD_UNSUPPORTED;
    BYTE data[2 + kFolderNameLimit];
    const uint64_t dataLength = NameData(data, name, length);
    const bool user = UserChannel(c);
    Answer answer;
    if (const DWORD status =
            Send(c, Command{{0x80, 0x22, static_cast<BYTE>(user ? 0x02 : 0x05), 0x00}, data, dataLength}, &answer);
        status != 0) {
        if (status == NTE_FAIL) return SCARD_E_CARD_UNSUPPORTED;
        return status == RDR_REQ_CHANGE_ALL_PASSWORDS ? ERROR_FILE_NOT_FOUND : status;
    }
    const BYTE *id = Element(answer, 0x70, 2);
    if (Element(answer, 0x51, 0) == nullptr || Element(answer, 0x8A, 0) == nullptr || id == nullptr)
        return SCARD_W_UNSUPPORTED_CARD;
    if (const DWORD status = rutoken_GetAuthBlockInfo(c, static_cast<uint16_t>(id[0] << 8 | id[1])); status != 0)
        return status;
    if (!user) return 0;
    return Send(c, Command{{0x80, 0x22, 0x05, 0x01}});
}

DWORD folder_open_rutoken(void *context, void *block) {
    auto *open = static_cast<TRdrFolderOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr || (open->name == nullptr && open->name_length != 0))
        return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    const size_t length = open->name != nullptr ? strnlen(open->name, std::min<uint64_t>(open->name_length, 256)) : 0;
    if ((open->mode.mode & RDR_MODE_CREATE) != 0) {
        if (length > kFolderNameLimit) return SCARD_E_CARD_UNSUPPORTED;
        BYTE data[2 + kFolderNameLimit];
        if (const DWORD status = Send(c, Command{{0x80, 0x22, 0x00, 0x00}, data, NameData(data, open->name, length)});
            status != 0)
            return PinChange(c, status);
    }
    return rutoken_open_folder(c, open->name, length);
}

DWORD folder_clear_rutoken(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    const DWORD status = Send(c, Command{{0x80, 0x22, 0x03, 0x00}});
    if (status == RDR_REQ_REOPEN_FOLDER && c.channelState == 0) return RDR_REQ_AUTH_USER;
    return PinChange(c, status);
}

DWORD logout_rutoken(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD status = Send(*Of(context), Command{{0x80, 0x24, 0x06, 0x00}});
    // Nobody logged in is logged out.
    return status == RDR_REQ_AUTH_USER || status == RDR_REQ_AUTH_ADMIN ? 0 : status;
}

DWORD sespake_auth_challenge_rutoken(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    const auto *first = static_cast<const TRdrSespakeFirstBlock_ *>(block);
    const uint32_t role = first->kind & kRoleMask;
    if (role != kRoleSecond && role != kRoleUser) return ERROR_INVALID_PARAMETER;
    const uint16_t id = BlockIdOf(c, role);
    const BYTE idTail[] = {0x70, 0x02, static_cast<BYTE>(id >> 8), static_cast<BYTE>(id)};
    Answer answer;
    if (first->step == 1) {
        const auto *in = reinterpret_cast<const BYTE *>(static_cast<uintptr_t>(first->first));
        auto *out = reinterpret_cast<BYTE *>(static_cast<uintptr_t>(first->second));
        if (in == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
        BYTE data[6 + 2 + 2 * kCoordinate + 4];
        WipeOnExit wipe(data);
        data[0] = 0x67;
        data[1] = 0x04;
        memcpy(data + 2, &first->value, 4);
        data[6] = 0x66;
        data[7] = 0x40;
        memcpy_rev(data + 8, in, kCoordinate);
        memcpy_rev(data + 8 + kCoordinate, in + kCoordinateRoom, kCoordinate);
        memcpy(data + 8 + 2 * kCoordinate, idTail, sizeof idTail);
        if (const DWORD status = Send(c, Command{{0x80, 0x24, 0x03, 0x00}, data, sizeof data}, &answer, 0); status != 0)
            return status;
        if (answer.length < 2 + 2 * kCoordinate || answer.bytes[0] != 0x68 || answer.bytes[1] != 0x40)
            return SCARD_W_UNSUPPORTED_CARD;
        memcpy_rev(out, answer.bytes + 2, kCoordinate);
        memcpy_rev(out + kCoordinateRoom, answer.bytes + 2 + kCoordinate, kCoordinate);
        return 0;
    }
    if (first->step != 2) return ERROR_BAD_ARGUMENTS;
    const auto *second = static_cast<const TRdrSespakeSecondBlock_ *>(block);
    if (second->first == nullptr || second->second == nullptr) return ERROR_INVALID_PARAMETER;
    BYTE data[2 + kMacLength + 6 + 4];
    WipeOnExit wipe(data);
    data[0] = 0x69;
    data[1] = 0x20;
    memcpy(data + 2, second->first, kMacLength);
    data[2 + kMacLength] = 0x67;
    data[3 + kMacLength] = 0x04;
    memcpy(data + 4 + kMacLength, &first->value, 4);
    memcpy(data + 8 + kMacLength, idTail, sizeof idTail);
    if (const DWORD status = Send(c, Command{{0x80, 0x24, 0x03, 0x01}, data, sizeof data}, &answer, 0); status != 0)
        return status;
    if (answer.length < 2 + kMacLength || answer.bytes[0] != 0x69 || answer.bytes[1] != 0x20)
        return SCARD_W_UNSUPPORTED_CARD;
    memcpy(second->second, answer.bytes + 2, kMacLength);
    return 0;
}

// The token's size of a file, from its 80 element.
DWORD SizeOf(TFkcContext_ &c, BYTE fileId, int64_t *size) {
    Answer answer;
    const BYTE p1 = UserChannel(c) ? 0x04 : 0x05;
    if (const DWORD status = Send(c, Command{{0x80, 0x26, p1, fileId}}, &answer); status != 0) return status;
    const BYTE *value = Element(answer, 0x80, 2);
    if (value == nullptr) return SCARD_W_UNSUPPORTED_CARD;
    *size = value[0] << 8 | value[1];
    return 0;
}

DWORD open_rutoken(void *context, void *block) {
    auto *open = static_cast<TRdrFileOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr || open->mode.bits < 8 || open->name_length == 0 || open->name == nullptr)
        return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    const size_t length = strnlen(open->name, open->name_length);
    const FileName *file = nullptr;
    for (const FileName &known : kFiles)
        if (strlen(known.name) == length && memcmp(known.name, open->name, length) == 0) file = &known;
    if (file == nullptr) return ERROR_INVALID_PARAMETER;
    int64_t size = 0;
    if (const DWORD status = SizeOf(c, file->id, &size); status != 0) {
        const bool readOnly =
            (open->mode.mode & RDR_MODE_READ) != 0 && (open->mode.mode & (RDR_MODE_WRITE | RDR_MODE_CREATE)) == 0;
        return status == RDR_REQ_CHANGE_ALL_PASSWORDS && readOnly ? ERROR_FILE_NOT_FOUND : status;
    }
    c.fileSize = size;
    return ClaimFile(c, file->id);
}

DWORD close_rutoken(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return ReleaseFile(*Of(context));
}

DWORD unlink_rutoken(void *, void *) { return 0; }

// A context that goes with a file open gives its entry back: another context could otherwise be made at the same
// address and address the file through it, and the table would fill with the dead.
DWORD rtfkc_context_free(void *context, void *block) {
    if (context != nullptr) ReleaseFile(*Of(context));
    return common_fkc_context_free(context, block);
}

DWORD rtfkc_unregister(void *context, void *block) {
    if (context != nullptr) ReleaseFile(*Of(context));
    return common_fkc_unregister(context, block);
}

DWORD length_rutoken(void *context, void *block) {
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (context == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    BYTE fileId = 0;
    if (!FileOf(c, &fileId)) return ERROR_FILE_NOT_FOUND;
    int64_t got = 0;
    if (const DWORD status = SizeOf(c, fileId, &got); status != 0) return PinChange(c, status);
    c.fileSize = got;
    size->size = static_cast<uint64_t>(got);
    return 0;
}

DWORD read_rutoken(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (context == nullptr || io == nullptr || io->offset > kMaxOffset || io->buffer == nullptr)
        return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    BYTE fileId = 0;
    if (!FileOf(c, &fileId)) return ERROR_FILE_NOT_FOUND;
    const uint64_t n = std::min(io->length, kChunk);
    if (n == 0) return 0;
    const BYTE offset[] = {static_cast<BYTE>(io->offset >> 8), static_cast<BYTE>(io->offset)};
    uint64_t received = 0;
    const Command command{{0x80, 0x26, static_cast<BYTE>(UserChannel(c) ? 0x00 : 0x01), fileId}, offset, 2};
    if (const DWORD status =
            FkcSendInto(c, get_rutoken_error, nullptr, command, static_cast<BYTE *>(io->buffer), n, &received);
        status != 0)
        return PinChange(c, status);
    io->length -= std::min(received, n);
    return 0;
}

DWORD write_rutoken(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (context == nullptr || io == nullptr || io->buffer == nullptr || io->offset > kMaxOffset ||
        static_cast<int64_t>(io->length) < 0)
        return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    BYTE fileId = 0;
    if (!FileOf(c, &fileId)) return ERROR_FILE_NOT_FOUND;
    const uint64_t n = std::min(io->length, kChunk);
    BYTE data[2 + kChunk];
    data[0] = static_cast<BYTE>(io->offset >> 8);
    data[1] = static_cast<BYTE>(io->offset);
    memcpy(data + 2, io->buffer, n);
    if (const DWORD status = Send(c, Command{{0x80, 0x26, 0x02, fileId}, data, 2 + n}); status != 0)
        return PinChange(c, status);
    io->length -= n;
    return 0;
}

DWORD chsize_rutoken(void *context, void *block) {
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (context == nullptr || size == nullptr || size->size > 0xFFFF) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    BYTE fileId = 0;
    if (!FileOf(c, &fileId)) return ERROR_FILE_NOT_FOUND;
    const BYTE data[] = {static_cast<BYTE>(size->size >> 8), static_cast<BYTE>(size->size)};
    return PinChange(c, Send(c, Command{{0x80, 0x26, 0x03, fileId}, data, sizeof data}));
}

DWORD new_key_rutoken(void *context, void *block) {
    auto *gen = static_cast<TRdrKeyGenBlock_ *>(block);
    if (context == nullptr || gen == nullptr || gen->a12 == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    const BYTE slot = static_cast<BYTE>(gen->a11);
    const BYTE data[] = {0x53, 0x01, static_cast<BYTE>(gen->a2), 0x52, 0x01, 0x01,
                         0x58, 0x01, static_cast<BYTE>(gen->a4)};
    if (const DWORD status = Send(c, Command{{0x80, 0x23, 0x03, slot}, data, sizeof data}); status != 0) {
        if (status == RDR_REQ_AUTH_USER || status == RDR_REQ_AUTH_PIN) return UserChannelStatus(c);
        return PinChange(c, status);
    }
    Answer answer;
    if (const DWORD status = Send(c, Command{{0x80, 0x23, 0x04, slot}}, &answer); status != 0) return status;
    const uint64_t length = get_coord_length_by_algid(gen->a2);
    if (answer.length < 2 * length) return kMalformedAnswer;
    auto *point = static_cast<BYTE *>(gen->a12);
    memcpy_rev(point, answer.bytes, length);
    memcpy_rev(point + kCoordinateRoom, answer.bytes + length, length);
    if (answer.length > 2 * length) gen->a11 = answer.bytes[2 * length];
    return 0;
}

DWORD signature_rutoken(void *context, void *block) {
    auto *sign = static_cast<TRdrSignatureBlock_ *>(block);
    if (context == nullptr || sign == nullptr || sign->a5 == nullptr || sign->a7 == nullptr || sign->a9 == nullptr ||
        sign->a6 > kMaxHash)
        return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    if (!UserChannel(c)) return UserChannelStatus(c);
    const uint64_t n = sign->a6;
    BYTE hash[kMaxHash];
    memcpy_rev(hash, sign->a5, n);
    Answer answer;
    if (const DWORD status = Send(c, Command{{0x80, 0x25, 0x00, static_cast<BYTE>(sign->a2)}, hash, n}, &answer);
        status != 0)
        return PinChange(c, status);
    if (answer.length > 2 * n) return NTE_FAIL;
    if (answer.length < 2 * n) return kMalformedAnswer;
    memcpy_rev(sign->a7, answer.bytes, n);
    memcpy_rev(sign->a9, answer.bytes + n, n);
    sign->a8 = sign->a10 = n;
    return 0;
}

DWORD dh_2012_rutoken(void *context, void *block) {
    auto *dh = static_cast<TRdrAgreementBlock_ *>(block);
    if (context == nullptr || dh == nullptr || dh->a4 == nullptr || dh->a10 == nullptr || dh->a8 == nullptr ||
        dh->a5 > kCoordinateRoom || dh->a7 > kCoordinateRoom || (dh->a6 == nullptr && dh->a7 > 0))
        return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    if (!UserChannel(c)) return UserChannelStatus(c);
    BYTE data[2 * kCoordinateRoom + kCoordinateRoom + kExtraLength];
    WipeOnExit wipe(data);
    const auto *peer = static_cast<const BYTE *>(dh->a4);
    uint64_t at = 0;
    memcpy_rev(data, peer, dh->a5);
    memcpy_rev(data + dh->a5, peer + kCoordinateRoom, dh->a5);
    at = 2 * dh->a5;
    if (dh->a7 > 0) memcpy_rev(data + at, dh->a6, dh->a7);
    at += dh->a7;
    memcpy(data + at, dh->a8, kExtraLength);
    at += kExtraLength;
    Answer answer;
    if (const DWORD status = Send(c, Command{{0x80, 0x25, 0x05, static_cast<BYTE>(dh->a2)}, data, at}, &answer);
        status != 0)
        return PinChange(c, status);
    // The caller's output holds what its length says, no more.
    if (answer.length > dh->a11) {
        dh->a11 = answer.length;
        return ERROR_MORE_DATA;
    }
    memcpy(dh->a10, answer.bytes, answer.length);
    dh->a11 = answer.length;
    return 0;
}

constexpr TSupSysFunction_ kRutokenFkc[] = {
    {SUPSYS_FUN_INFO_NICKNAME, rtfkc_info_nickname},
    {SUPSYS_FUN_INFO_NAME, rtfkc_info_name},
    {SUPSYS_FUN_CONTEXT_DUP, common_fkc_context_dup},
    {SUPSYS_FUN_CONTEXT_FREE, rtfkc_context_free},
    {SUPSYS_FUN_INFO_FLAGS, common_fkc_info_flags},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_REGISTER, common_fkc_register},
    {SUPSYS_FUN_UNREGISTER, rtfkc_unregister},
    {SUPSYS_FUN_GET_PARAM, get_param_rutoken},
    {SUPSYS_FUN_GET_AUTH_INFO, get_auth_info_rutoken},
    {SUPSYS_FUN_SELECT_APPLET, select_applet_rutoken},
    {SUPSYS_FUN_PASSWORD_TYPE, get_password_type_rutoken},
    {SUPSYS_FUN_GET_ALGID_INFO, get_algid_info_rutoken},
    {SUPSYS_FUN_SET_AUTH_INFO, set_auth_info_rutoken},
    {SUPSYS_FUN_SET_SM_STATE, common_fkc_set_sm_state},
    {SUPSYS_FUN_CONNECT_CARRIER_MODULE, connect_carrier_rutoken},
    {SUPSYS_FUN_UNIQUE_GET, get_unique_rutoken},
    {SUPSYS_FUN_FOLDER_ENUM_OPEN, info_folder_enum_open_rutoken},
    {SUPSYS_FUN_FOLDER_ENUM_NEXT, common_fkc_info_folder_enum_next},
    {SUPSYS_FUN_FOLDER_ENUM_CLOSE, common_fkc_info_folder_enum_close},
    {SUPSYS_FUN_FOLDER_OPEN, folder_open_rutoken},
    {SUPSYS_FUN_FOLDER_CLOSE, common_fkc_folder_close},
    {SUPSYS_FUN_LOGOUT, logout_rutoken},
    {SUPSYS_FUN_AUTH_CHALLENGE, sespake_auth_challenge_rutoken},
    {SUPSYS_FUN_FOLDER_CLEAR, folder_clear_rutoken},
    {SUPSYS_FUN_FILE_OPEN, open_rutoken},
    {SUPSYS_FUN_FILE_CLOSE, close_rutoken},
    {SUPSYS_FUN_FILE_UNLINK, unlink_rutoken},
    {SUPSYS_FUN_FILE_READ, read_rutoken},
    {SUPSYS_FUN_FILE_WRITE, write_rutoken},
    {SUPSYS_FUN_FILE_CHSIZE, chsize_rutoken},
    {SUPSYS_FUN_FILE_SIZE, length_rutoken},
    {SUPSYS_FUN_NEW_KEY, new_key_rutoken},
    {SUPSYS_FUN_SIGNATURE, signature_rutoken},
    {SUPSYS_FUN_DH, dh_2012_rutoken},
};
static_assert(std::size(kRutokenFkc) == 35 && supsys_table_sorted(kRutokenFkc));

constexpr TSupSysFunctionTable_ kTable{std::size(kRutokenFkc), kRutokenFkc};

const bool getterKnown = [] {
    support_register_builtin_symbol("rutokenfkc_media_get_table",
                                    reinterpret_cast<void *>(&rutokenfkc_media_get_table));
    return true;
}();

}  // namespace
}  // namespace zt::fkc

extern "C" const TSupSysFunctionTable_ *rutokenfkc_media_get_table(void) { return &zt::fkc::kTable; }
