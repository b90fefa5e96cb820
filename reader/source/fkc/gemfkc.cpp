// gemfkc and nxpfkc: the carrier modules of the GOST functional key carrier applets on Gemalto and NXP cards. The
// applet authenticates by SESPAKE alone and keeps one file, "header.key", per folder. The two share every handler
// but the names, the applet, the unique-name format and the one leading byte Gemalto puts before the points of
// two answers. Reading commands go plain; those that change the card, make or use a key go through the channel
// the SESPAKE exchange opens, and without it they do not reach the card at all.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <iterator>

#include <secmem/secmem.h>

#include "fkc/fkc_cards.h"
#include "fkc_common.h"
#include "support/modules.h"

namespace zt::fkc {
namespace {

struct Family {
    const char *nickname;
    const char *name;
    const BYTE *applet;
    size_t appletLength;
    const char *uniqueFormat;
    // Bytes before the point in the answers of SESPAKE step 1 and key generation.
    uint64_t answerOffset;
    const char *defaultPinPath;
};

constexpr BYTE gemalto_name_2012[] = {'K', 'o', 'r', 'v', 'l', 'F', 'K', 'C', 0x01};
constexpr BYTE nxp_name_2012[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x01};
constexpr char GEMALTO_UNIQUE_PREFIX[] = "GEMFKC_%02X%02X%02X%02X%02X%02X%02X%02X";
constexpr char NXP_UNIQUE_PREFIX[] = "NXPFKC_%02X%02X%02X%02X%02X%02X%02X%02X";

// No default PIN is built in: one a card was issued with is the installation's to set.
constexpr Family kGemalto{"gemfkc",
                          "Gemalto IDCore GOST",
                          gemalto_name_2012,
                          sizeof gemalto_name_2012,
                          GEMALTO_UNIQUE_PREFIX,
                          1,
                          "\\CONFIG\\KeyCarriers\\gemfkc\\DefaultPIN"};
constexpr Family kNxp{"nxpfkc",
                      "Korvel NXP",
                      nxp_name_2012,
                      sizeof nxp_name_2012,
                      NXP_UNIQUE_PREFIX,
                      0,
                      "\\CONFIG\\KeyCarriers\\nxpfkc\\DefaultPIN"};

constexpr int32_t kPlain = 0, kSecure = 1;
constexpr size_t kSelectionLength = 38;
constexpr uint64_t kUniqueLength = 23;
constexpr size_t kUniqueBytes = 8;
constexpr size_t kNameLimit = 255;
constexpr uint64_t kDefaultFolderRoom = 260;
constexpr uint64_t kChunk = 200;
constexpr uint64_t kMaxOffset = 0x7FFF;
constexpr uint64_t kFileSizeUnknown = 0xFFFF;
constexpr size_t kMacLength = 32;
constexpr size_t kAgreedLength = 32;
constexpr size_t kMaxHash = 64;
constexpr char kKeyFile[] = "header.key";
constexpr uint32_t kUserCurves[] = {2, 1, 3, 9, 10};
constexpr uint32_t kSespakeSets[] = {2};

DWORD Send(TFkcContext_ &c, const Command &command, Answer *answer, int32_t secure) {
    return FkcSend(c, get_fkc_error, nullptr, command, answer, secure);
}

// A command that needs the channel: without one it never reaches the card.
DWORD SendSecure(TFkcContext_ &c, const Command &command, Answer *answer = nullptr) {
    if (c.channelState == 0) return NoChannelStatus(c);
    return Send(c, command, answer, kSecure);
}

bool TwoBytes(const Answer &answer, uint64_t *value) {
    if (answer.length != 2) return false;
    *value = static_cast<uint64_t>(answer.bytes[0]) << 8 | answer.bytes[1];
    return true;
}

// The user (0x2x) or the second (0x1x) role's auth block; the folder role has none here.
TFkcAuthBlock_ *RoleBlock(TFkcContext_ &c, uint32_t role) {
    switch (role & kRoleMask) {
    case kRoleUser:
        return &c.user;
    case kRoleSecond:
        return &c.second;
    default:
        return nullptr;
    }
}

// The length of a name given with its room, or false when it is longer than the card takes.
bool NameLength(const char *name, uint64_t given, size_t *length) {
    *length = name != nullptr ? strnlen(name, std::min<uint64_t>(given, kNameLimit + 1)) : 0;
    return *length <= kNameLimit && (name != nullptr || given == 0);
}

bool IsKeyFile(const char *name, uint64_t given) {
    return name != nullptr && strnlen(name, given) == sizeof kKeyFile - 1 &&
           memcmp(name, kKeyFile, sizeof kKeyFile - 1) == 0;
}

// ---- Per-family handlers ----

template <const Family &F>
DWORD Nickname(void *, void *block) {
    return common_info_nickname(F.nickname, block);
}

template <const Family &F>
DWORD Name(void *, void *block) {
    return common_info_name(F.name, block);
}

void TakeRoleData(TFkcAuthBlock_ &block, const BYTE *data) {
    SetParamSet(block, data[0]);
    block.saltPoint = data[1];
    SetSalt(block, data + 2);
}

template <const Family &F>
DWORD SelectApplet(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    Answer answer;
    if (const DWORD status = Send(c, Command{{0x00, 0xA4, 0x04, 0x00}, F.applet, F.appletLength}, &answer, kPlain);
        status != 0)
        return status;
    if (answer.length != kSelectionLength) return kMalformedAnswer;
    TakeRoleData(c.user, answer.bytes);
    TakeRoleData(c.second, answer.bytes + 2 + kSaltLength);
    c.appletIndex = static_cast<TSupSysFlagWord_ *>(block)->value;
    return 0;
}

template <const Family &F>
DWORD Unique(void *context, void *block) {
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
    Answer answer;
    if (const DWORD status = Send(*Of(context), Command{{0x00, 0xCA, 0x9F, 0x00}}, &answer, kPlain); status != 0)
        return status;
    if (answer.length != kUniqueBytes) return kMalformedAnswer;
    const BYTE *b = answer.bytes;
    snprintf(text->buffer, kUniqueLength + 1, F.uniqueFormat, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    text->length = kUniqueLength;
    return 0;
}

template <const Family &F>
DWORD AuthChallenge(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    if (c.channelState != 0) return RDR_REQ_DROP_SM;
    const auto *first = static_cast<const TRdrSespakeFirstBlock_ *>(block);
    if (first->step != 1 && first->step != 2) return ERROR_BAD_ARGUMENTS;
    TFkcAuthBlock_ *role = RoleBlock(c, first->kind);
    const BYTE base = role == &c.user ? 0x40 : 0x60;
    BYTE data[4 + kPointRoom];
    WipeOnExit wipe(data);
    memcpy(data, &first->value, 4);
    Answer answer;
    if (first->step == 1) {
        if (role == nullptr) return ERROR_INVALID_PARAMETER;
        const uint64_t length = role->coordinateLength;
        const auto *in = reinterpret_cast<const BYTE *>(static_cast<uintptr_t>(first->first));
        auto *out = reinterpret_cast<BYTE *>(static_cast<uintptr_t>(first->second));
        if (in == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
        if (length == 0 || length > kCoordinateRoom) return kNoSespakeParams;
        memcpy(data + 4, in, length);
        memcpy(data + 4 + length, in + kCoordinateRoom, length);
        if (const DWORD status = Send(c, Command{{0x00, 0x80, base, 0x01}, data, 4 + 2 * length}, &answer, kPlain);
            status != 0)
            return status;
        if (answer.length != 2 * length + F.answerOffset) return kMalformedAnswer;
        memcpy(out, answer.bytes + F.answerOffset, length);
        memcpy(out + kCoordinateRoom, answer.bytes + F.answerOffset + length, length);
        return 0;
    }
    // The channel that the second step opens is the role's, whether the card takes the MAC or not.
    c.channelRole = first->kind & kRoleMask;
    if (role == nullptr) return ERROR_INVALID_PARAMETER;
    const auto *second = static_cast<const TRdrSespakeSecondBlock_ *>(block);
    if (second->first == nullptr || second->second == nullptr) return ERROR_INVALID_PARAMETER;
    memcpy(data + 4, second->first, kMacLength);
    if (const DWORD status =
            Send(c, Command{{0x00, 0x80, static_cast<BYTE>(base + 0x10), 0x00}, data, 4 + kMacLength}, &answer, kPlain);
        status != 0)
        return status;
    if (answer.length != kMacLength) return kMalformedAnswer;
    memcpy(second->second, answer.bytes, kMacLength);
    return 0;
}

template <const Family &F>
DWORD NewKey(void *context, void *block) {
    auto *gen = static_cast<TRdrKeyGenBlock_ *>(block);
    if (context == nullptr || gen == nullptr || gen->a12 == nullptr || gen->a9 > 0xFF ||
        (gen->a8 == nullptr && gen->a9 > 0))
        return ERROR_INVALID_PARAMETER;
    Answer answer;
    const Command command{{0x00, 0x46, static_cast<BYTE>(gen->a2), static_cast<BYTE>(gen->a11)},
                          static_cast<const BYTE *>(gen->a8),
                          gen->a9};
    if (const DWORD status = SendSecure(*Of(context), command, &answer); status != 0) return status;
    const uint64_t length = get_coord_length_by_algid(gen->a2);
    if (answer.length != 2 * length + 1 + F.answerOffset) return kMalformedAnswer;
    const BYTE *point = answer.bytes + F.answerOffset;
    auto *out = static_cast<BYTE *>(gen->a12);
    memcpy(out, point, length);
    memcpy(out + kCoordinateRoom, point + length, length);
    gen->a11 = point[2 * length];
    return 0;
}

// ---- Handlers shared by both families ----

DWORD connect_carrier_gemalto(void *context, void *block) {
    return common_fkc_connect_carrier(Of(context), static_cast<TReaderTransport_ *>(block), 1);
}

DWORD PasswordFlags(TFkcContext_ &c, TRdrParamBlock_ &param) {
    Answer answer;
    if (const DWORD status = Send(c, Command{{0x00, 0xCA, 0x01, 0x05}}, &answer, kPlain); status != 0) return status;
    if (answer.length != 2) return kMalformedAnswer;
    // A set bit says the role still has the PIN it was issued with.
    uint32_t flags = 0x00040223;
    if ((answer.bytes[1] & 0x01) != 0) {
        c.pinSetFlags &= ~kUserPinSet;
        flags |= RDR_PASSWORD_FLAG_DEFAULT_PUK;
    } else {
        c.pinSetFlags |= kUserPinSet;
    }
    if ((answer.bytes[1] & 0x02) != 0) {
        c.pinSetFlags &= ~kSecondPinSet;
        flags |= RDR_PASSWORD_FLAG_DEFAULT_PIN;
    } else {
        c.pinSetFlags |= kSecondPinSet;
    }
    param.value = flags;
    return 0;
}

template <const Family &F>
DWORD GetParam(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    auto &param = *static_cast<TRdrParamBlock_ *>(block);
    switch (param.param) {
    case RDR_PARAM_SESPAKE_COUNTERS:
        return ReadSespakeCounters(c, get_fkc_error, nullptr, *static_cast<TRdrSespakeCountersBlock_ *>(block), true,
                                   kPlain);
    case RDR_PARAM_FKC_FLAGS:
        param.value = ((param.value & 0xE188) | 0x1C23) & 0xFFFF;
        return 0;
    case RDR_PARAM_FKC_CRYPT_FLAGS:
        param.value = (param.value & ~0xFFu) | (param.value & 0xF8) | 0x06;
        return 0;
    case RDR_PARAM_PASSWORD_FLAGS:
        return PasswordFlags(c, param);
    case RDR_PARAM_UNIVERSAL_FLAGS:
        param.value = (param.value & ~0xFFu) | (param.value & 0xE0) | 0x0F;
        return 0;
    case RDR_PARAM_DEFAULT_PASSWORD_INTO: {
        auto &password = *static_cast<TRdrDefaultPasswordBlock_ *>(block);
        if (RoleBlock(c, password.kind) == nullptr) return ERROR_INVALID_PARAMETER;
        return AnswerConfiguredPin(F.defaultPinPath, nullptr, password);
    }
    default:
        return NTE_NOT_SUPPORTED;
    }
}

DWORD get_auth_info_gemalto(void *context, void *block) {
    auto *auth = static_cast<TRdrAuthBlock_ *>(block);
    if (context == nullptr || auth == nullptr) return ERROR_INVALID_PARAMETER;
    const TFkcAuthBlock_ *role = RoleBlock(*Of(context), auth->kind);
    if (role == nullptr) return ERROR_INVALID_PARAMETER;
    return AnswerSespakeAuthInfo(*role, *auth);
}

DWORD get_password_type_gemalto(void *context, void *block) { return AnswerSespakePasswordType(context, block); }

DWORD get_algid_info_common(void *context, void *block) {
    auto *list = static_cast<TRdrAlgIdBlock_ *>(block);
    if (context == nullptr || list == nullptr) return ERROR_INVALID_PARAMETER;
    if (list->kind != 0) return AnswerIdList(*list, kUserCurves, std::size(kUserCurves));
    return AnswerIdList(*list, kSespakeSets, std::size(kSespakeSets));
}

DWORD set_auth_info_gemalto(void *context, void *block) {
    auto *auth = static_cast<TRdrAuthBlock_ *>(block);
    if (context == nullptr || auth == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    TFkcAuthBlock_ *role = RoleBlock(c, auth->kind);
    if (role == nullptr) return ERROR_INVALID_PARAMETER;
    const bool second = role == &c.second;
    // The card takes a new password point only inside the session; the carrier layer logs in and repeats.
    if (c.channelState == 0) return second ? RDR_REQ_AUTH_ADMIN : RDR_REQ_AUTH_USER;
    if (auth->data == nullptr || auth->last.pointer == nullptr) return ERROR_INVALID_PARAMETER;
    BYTE data[kPasswordRecordRoom];
    WipeOnExit wipe(data);
    const uint64_t length = PutPasswordRecord(*auth, data);
    const BYTE p2 = second ? 0x24 : 0x05;
    if (const DWORD status = Send(c, Command{{0x00, 0x24, 0x01, p2}, data, length}, nullptr, kSecure); status != 0)
        return status;
    SetParamSet(*role, auth->identifier);
    SetSalt(*role, static_cast<const BYTE *>(auth->data));
    role->saltPoint = static_cast<uint8_t>(auth->value);
    c.pinSetFlags |= second ? kSecondPinSet : kUserPinSet;
    return 0;
}

DWORD info_folder_enum_open_gemalto(void *context, void *block) {
    auto *enumeration = static_cast<TRdrFolderEnum_ *>(block);
    if (context == nullptr || enumeration == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    c.folderCount = 0;
    c.enumPosition = 0;
    for (size_t i = 0; i < kFolderNames; ++i) {
        Answer answer;
        if (Send(c, Command{{0x00, 0xA4, 0x00, static_cast<BYTE>(i == 0 ? 0x00 : 0x02)}}, &answer, kPlain) != 0 ||
            answer.length == 0 || answer.length >= kFolderNameRoom)
            break;
        memcpy(c.folderNames[c.folderCount], answer.bytes, answer.length);
        c.folderNames[c.folderCount][answer.length] = '\0';
        ++c.folderCount;
    }
    enumeration->name_capacity = kFolderNameRoom;
    return 0;
}

// The card names a folder it cannot make or find by a data or general error.
DWORD FolderStatus(DWORD status, bool created) {
    if (status == NTE_BAD_DATA || (created && status == NTE_FAIL)) return SCARD_E_CARD_UNSUPPORTED;
    return status;
}

DWORD folder_open_gemalto(void *context, void *block) {
    auto *open = static_cast<TRdrFolderOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    size_t length = 0;
    if (!NameLength(open->name, open->name_length, &length)) return SCARD_E_CARD_UNSUPPORTED;
    // The name goes with its zero byte.
    const Command named{{0x00, 0xE0, 0x00, 0x00}, reinterpret_cast<const BYTE *>(open->name), length + 1};
    if ((open->mode.mode & RDR_MODE_CREATE) != 0)
        if (const DWORD status = SendSecure(c, named); status != 0) return FolderStatus(status, true);
    if (length == 0) return 0;
    const Command select{{0x00, 0xA4, 0x01, 0x00}, named.data, named.length};
    return FolderStatus(Send(c, select, nullptr, kPlain), false);
}

DWORD get_default_gemalto(void *context, void *block) {
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    if (context == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
    if (text->buffer == nullptr) {
        text->length = kDefaultFolderRoom;
        return 0;
    }
    Answer answer;
    if (const DWORD status = Send(*Of(context), Command{{0x00, 0xCA, 0x01, 0xA0}}, &answer, kPlain); status != 0)
        return status;
    // No data at all counts as the whole buffer's worth.
    const uint64_t length = answer.length == 0 ? answer.store.size() : answer.length;
    // The name and its zero byte must both fit the buffer, as the emulator module has it.
    if (length >= text->length || length > kNameLimit) return kMalformedAnswer;
    memcpy(text->buffer, answer.bytes, length);
    text->buffer[length] = '\0';
    text->length = length;
    return 0;
}

DWORD set_default_gemalto(void *context, void *block) {
    auto *name = static_cast<TSupSysNameBlock_ *>(block);
    if (context == nullptr || name == nullptr) return ERROR_INVALID_PARAMETER;
    size_t length = 0;
    if (!NameLength(name->name, name->length, &length)) return ERROR_INVALID_PARAMETER;
    return SendSecure(*Of(context),
                      Command{{0x00, 0xDA, 0x01, 0xA0}, reinterpret_cast<const BYTE *>(name->name), length + 1});
}

DWORD gemalto_logout(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return Send(*Of(context), Command{{0x00, 0x22, 0x00, 0x00}}, nullptr, kPlain);
}

DWORD folder_clear_gemalto(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return SendSecure(*Of(context), Command{{0x00, 0xE4, 0x00, 0x00}});
}

DWORD open_gemalto(void *context, void *block) {
    auto *open = static_cast<TRdrFileOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr || open->mode.bits < 8 || open->name_length == 0 ||
        !IsKeyFile(open->name, open->name_length))
        return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    Answer answer;
    if (const DWORD status = Send(c, Command{{0x00, 0xA4, 0x02, 0x00}}, &answer, kPlain); status != 0) return status;
    uint64_t size = 0;
    if (!TwoBytes(answer, &size)) return kMalformedAnswer;
    c.fileSize = size == kFileSizeUnknown ? -1 : static_cast<int64_t>(size);
    return 0;
}

DWORD close_gemalto(void *, void *) { return 0; }

DWORD unlink_gemalto(void *context, void *block) {
    auto *unlink = static_cast<TRdrFileUnlinkBlock_ *>(block);
    if (context == nullptr || unlink == nullptr || !IsKeyFile(unlink->name, unlink->name_length))
        return ERROR_INVALID_PARAMETER;
    return SendSecure(*Of(context), Command{{0x00, 0xE4, 0x01, 0x00}});
}

Command AtOffset(BYTE ins, uint64_t offset, const void *data = nullptr, uint64_t length = 0) {
    return Command{{0x00, ins, static_cast<BYTE>(offset >> 8), static_cast<BYTE>(offset)},
                   static_cast<const BYTE *>(data),
                   length};
}

DWORD read_gemalto(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (context == nullptr || io == nullptr || io->offset > kMaxOffset || io->buffer == nullptr)
        return ERROR_INVALID_PARAMETER;
    const uint64_t n = std::min(io->length, kChunk);
    if (n == 0) return 0;
    uint64_t received = 0;
    if (const DWORD status = FkcSendInto(*Of(context), get_fkc_error, nullptr, AtOffset(0xB0, io->offset),
                                         static_cast<BYTE *>(io->buffer), n, &received, kPlain);
        status != 0)
        return status == ERROR_MORE_DATA ? kMalformedAnswer : status;
    if (received != n) return kMalformedAnswer;
    io->length -= n;
    return 0;
}

DWORD write_gemalto(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    // Offsets past 0x7FFF would set the short-file bit of P1.
    if (context == nullptr || io == nullptr || io->buffer == nullptr || io->offset > kMaxOffset ||
        static_cast<int64_t>(io->length) < 0)
        return ERROR_INVALID_PARAMETER;
    const uint64_t n = std::min(io->length, kChunk);
    Answer answer;
    if (const DWORD status = SendSecure(*Of(context), AtOffset(0xD0, io->offset, io->buffer, n), &answer); status != 0)
        return status;
    uint64_t written = 0;
    // A card that claims more than it was sent would walk the caller past its data.
    if (!TwoBytes(answer, &written) || written > n) return kMalformedAnswer;
    io->length -= written;
    return 0;
}

DWORD chsize_gemalto(void *context, void *block) {
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (context == nullptr || size == nullptr || size->size > kFileSizeUnknown) return ERROR_INVALID_PARAMETER;
    const BYTE data[] = {static_cast<BYTE>(size->size >> 8), static_cast<BYTE>(size->size)};
    return SendSecure(*Of(context), Command{{0x00, 0x0A, 0x00, 0x00}, data, sizeof data});
}

DWORD dh_2012_gemalto(void *context, void *block) {
    auto *dh = static_cast<TRdrAgreementBlock_ *>(block);
    if (context == nullptr || dh == nullptr || dh->a4 == nullptr || dh->a10 == nullptr || dh->a5 > kCoordinateRoom ||
        dh->a7 > 0xFF || (dh->a6 == nullptr && dh->a7 > 0) || (dh->a8 == nullptr && dh->a9 > 0) ||
        1 + dh->a7 + 2 * dh->a5 + dh->a9 > 0xFF)
        return ERROR_INVALID_PARAMETER;
    BYTE data[0xFF];
    WipeOnExit wipe(data);
    uint64_t at = 0;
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
    if (const DWORD status =
            SendSecure(*Of(context), Command{{0x00, 0x2A, 0x80, static_cast<BYTE>(dh->a2)}, data, at}, &answer);
        status != 0)
        return status;
    if (answer.length != kAgreedLength) return kMalformedAnswer;
    memcpy(dh->a10, answer.bytes, kAgreedLength);
    return 0;
}

DWORD weak_signature_first_gemalto(void *context, void *block) {
    auto *sign = static_cast<TRdrWeakSignature1Block_ *>(block);
    if (context == nullptr || sign == nullptr || sign->a6 == nullptr || sign->a8 == nullptr || sign->a10 == nullptr ||
        sign->a12 == nullptr || sign->a7 > kMaxHash)
        return ERROR_INVALID_PARAMETER;
    const uint64_t n = sign->a7;
    BYTE data[5 + kMaxHash];
    data[0] = static_cast<BYTE>(sign->a3);
    memcpy(data + 1, &sign->a2, 4);
    memcpy(data + 5, sign->a6, n);
    Answer answer;
    if (const DWORD status = SendSecure(*Of(context), Command{{0x00, 0x2A, 0x9E, 0x9C}, data, 5 + n}, &answer);
        status != 0)
        return status;
    if (answer.length != 3 * n) return kMalformedAnswer;
    memcpy(sign->a8, answer.bytes, n);
    memcpy(sign->a10, answer.bytes + n, n);
    memcpy(sign->a12, answer.bytes + 2 * n, n);
    sign->a9 = sign->a11 = sign->a13 = n;
    return 0;
}

DWORD weak_signature_second_gemalto(void *context, void *block) {
    constexpr uint64_t kMaxInput = 250;
    auto *sign = static_cast<TRdrWeakSignature2Block_ *>(block);
    if (context == nullptr || sign == nullptr || sign->a3 == nullptr || sign->a6 == nullptr || sign->a4 > kMaxInput)
        return ERROR_INVALID_PARAMETER;
    const uint64_t n = sign->a4;
    BYTE data[5 + kMaxInput];
    data[0] = static_cast<BYTE>(sign->a5);
    memcpy(data + 1, &sign->a2, 4);
    memcpy(data + 5, sign->a3, n);
    Answer answer;
    if (const DWORD status = SendSecure(*Of(context), Command{{0x00, 0x2A, 0x9E, 0x9D}, data, 5 + n}, &answer);
        status != 0)
        return status;
    if (answer.length != n) return kMalformedAnswer;
    memcpy(sign->a6, answer.bytes, n);
    sign->a7 = n;
    return 0;
}

template <const Family &F>
constexpr TSupSysFunction_ kTableOf[] = {
    {SUPSYS_FUN_INFO_NICKNAME, Nickname<F>},
    {SUPSYS_FUN_INFO_NAME, Name<F>},
    {SUPSYS_FUN_CONTEXT_DUP, common_fkc_context_dup},
    {SUPSYS_FUN_CONTEXT_FREE, common_fkc_context_free},
    {SUPSYS_FUN_INFO_FLAGS, common_fkc_info_flags},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_REGISTER, common_fkc_register},
    {SUPSYS_FUN_UNREGISTER, common_fkc_unregister},
    {SUPSYS_FUN_GET_PARAM, GetParam<F>},
    {SUPSYS_FUN_GET_AUTH_INFO, get_auth_info_gemalto},
    {SUPSYS_FUN_SELECT_APPLET, SelectApplet<F>},
    {SUPSYS_FUN_PASSWORD_TYPE, get_password_type_gemalto},
    {SUPSYS_FUN_GET_ALGID_INFO, get_algid_info_common},
    {SUPSYS_FUN_SET_AUTH_INFO, set_auth_info_gemalto},
    {SUPSYS_FUN_SET_SM_STATE, common_fkc_set_sm_state},
    {SUPSYS_FUN_CONNECT_CARRIER_MODULE, connect_carrier_gemalto},
    {SUPSYS_FUN_UNIQUE_GET, Unique<F>},
    {SUPSYS_FUN_FOLDER_ENUM_OPEN, info_folder_enum_open_gemalto},
    {SUPSYS_FUN_FOLDER_ENUM_NEXT, common_fkc_info_folder_enum_next},
    {SUPSYS_FUN_FOLDER_ENUM_CLOSE, common_fkc_info_folder_enum_close},
    {SUPSYS_FUN_FOLDER_OPEN, folder_open_gemalto},
    {SUPSYS_FUN_FOLDER_CLOSE, common_fkc_folder_close},
    {SUPSYS_FUN_GET_DEFAULT_FOLDER, get_default_gemalto},
    {SUPSYS_FUN_SET_DEFAULT_FOLDER, set_default_gemalto},
    {SUPSYS_FUN_LOGOUT, gemalto_logout},
    {SUPSYS_FUN_AUTH_CHALLENGE, AuthChallenge<F>},
    {SUPSYS_FUN_FOLDER_CLEAR, folder_clear_gemalto},
    {SUPSYS_FUN_FILE_OPEN, open_gemalto},
    {SUPSYS_FUN_FILE_CLOSE, close_gemalto},
    {SUPSYS_FUN_FILE_UNLINK, unlink_gemalto},
    {SUPSYS_FUN_FILE_READ, read_gemalto},
    {SUPSYS_FUN_FILE_WRITE, write_gemalto},
    {SUPSYS_FUN_FILE_CHSIZE, chsize_gemalto},
    {SUPSYS_FUN_FILE_SIZE, common_fkc_length},
    {SUPSYS_FUN_NEW_KEY, NewKey<F>},
    {SUPSYS_FUN_DH, dh_2012_gemalto},
    {SUPSYS_FUN_WEAK_SIGNATURE_1, weak_signature_first_gemalto},
    {SUPSYS_FUN_WEAK_SIGNATURE_2, weak_signature_second_gemalto},
};
static_assert(std::size(kTableOf<kGemalto>) == 38 && supsys_table_sorted(kTableOf<kGemalto>));

constexpr TSupSysFunctionTable_ kGemaltoTable{std::size(kTableOf<kGemalto>), kTableOf<kGemalto>};
constexpr TSupSysFunctionTable_ kNxpTable{std::size(kTableOf<kNxp>), kTableOf<kNxp>};

const bool gettersKnown = [] {
    support_register_builtin_symbol("gemfkc_media_get_table", reinterpret_cast<void *>(&gemfkc_media_get_table));
    support_register_builtin_symbol("nxpfkc_media_get_table", reinterpret_cast<void *>(&nxpfkc_media_get_table));
    return true;
}();

}  // namespace
}  // namespace zt::fkc

extern "C" const TSupSysFunctionTable_ *gemfkc_media_get_table(void) { return &zt::fkc::kGemaltoTable; }
extern "C" const TSupSysFunctionTable_ *nxpfkc_media_get_table(void) { return &zt::fkc::kNxpTable; }
