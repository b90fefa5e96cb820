// smartparkfkc: the carrier module of the SmartPark functional key carrier applet. The applet keeps the SESPAKE
// data of its two roles in records the module reads afresh on every query, its folders under the sixteen ids F300
// to F30F (a folder's name is what its selection answers), and the container's files under fixed ids, their
// contents behind a two-byte length prefix. Reading commands go plain; those that change the card or use a key
// need the channel the SESPAKE exchange opens, and without it they do not reach the card.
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

constexpr char kNickname[] = "smartparkfkc";
constexpr char kName[] = "SmartPark FKC";
constexpr char kApplet[] = "SMARTPARK_FKC";
constexpr char SP_UNIQUE_PREFIX[] = "smartpark_fkc_%02X%02X%02X%02X%02X%02X%02X%02X";
constexpr uint64_t kUniqueLength = 30;
constexpr char kDefaultPinPath[] = "\\CONFIG\\KeyCarriers\\smartparkfkc\\DefaultPIN";
constexpr char kDefaultPin[] = "907418";
constexpr DWORD kCardRecordError = 0xA52D0002u;

constexpr int32_t kPlain = 0, kSecure = 1;
constexpr BYTE kFolderHigh = 0xF3;
constexpr size_t kFolders = 16;
constexpr size_t kNameLimit = 97;
constexpr uint16_t kHeaderFile = 0xF20B, kDefFile = 0xF103, kKeyLoadFile = 0xF203;
// File contents start after their two-byte length.
constexpr uint64_t kPrefix = 2;
constexpr uint64_t kChunk = 200;
constexpr uint64_t kMaxCardOffset = 0x7FFF;
constexpr size_t kRecordLength = 20;
constexpr size_t kFlagsAnswer = 13;
constexpr size_t kMacLength = 32;
constexpr size_t kAgreedLength = 32;
constexpr size_t kMaxHash = 64;
constexpr size_t kGenerationData = 32;
constexpr uint32_t kCurves[] = {2, 1, 3, 4};

DWORD get_sp_error(uint16_t status, void *) {
    switch (status) {
    case 0x6301:
        return kFkcCardError;
    case 0x6302:
    case 0x6303:
    case 0x6304:
    case 0x6305:
        return kCardRecordError;
    case 0x6700:
        return ERROR_INVALID_PARAMETER;
    case 0x6703:
        return RDR_REQ_AUTH_PIN;
    case 0x670A:
        return kChangeUserPin;
    case 0x670B:
        return kChangeSecondPin;
    case 0x670C:
        return RDR_REQ_CHANGE_ALL_PASSWORDS;
    case 0x6982:
        return RDR_REQ_AUTH_USER;
    case 0x6983:
        return SCARD_W_CHV_BLOCKED;
    case 0x6986:
    case 0x6A82:
        return RDR_REQ_REOPEN_FOLDER;
    case 0x6987:
    case 0x6988:
    case 0x6990:
        return RDR_REQ_DROP_SM;
    default:
        return get_fkc_error(status, nullptr);
    }
}

DWORD Send(TFkcContext_ &c, const Command &command, Answer *answer, int32_t secure) {
    return FkcSend(c, get_sp_error, nullptr, command, answer, secure);
}

DWORD SendSecure(TFkcContext_ &c, const Command &command, Answer *answer = nullptr) {
    if (c.channelState == 0) return NoChannelStatus(c);
    return Send(c, command, answer, kSecure);
}

DWORD SelectApplet(TFkcContext_ &c) {
    return Send(c, Command{{0x00, 0xA4, 0x04, 0x0C}, reinterpret_cast<const BYTE *>(kApplet), sizeof kApplet - 1},
                nullptr, kPlain);
}

DWORD SelectFolder(TFkcContext_ &c, size_t index, Answer &answer) {
    const BYTE id[] = {kFolderHigh, static_cast<BYTE>(index)};
    return Send(c, Command{{0x80, 0xA4, 0x00, 0x0C}, id, sizeof id}, &answer, kPlain);
}

// A role's record: record 1 the user's, 2 the second role's; 0 for another role.
BYTE RecordOf(uint32_t role) {
    switch (role & kRoleMask) {
    case kRoleUser:
        return 1;
    case kRoleSecond:
        return 2;
    default:
        return 0;
    }
}

DWORD ReadRecord(TFkcContext_ &c, BYTE record, Answer &answer) {
    const DWORD status = Send(c, Command{{0x80, 0xB2, 0x00, record}}, &answer, kPlain);
    if (status == ERROR_FILE_NOT_FOUND) return RDR_REQ_REOPEN_FOLDER;
    if (status != 0) return status;
    return answer.length < kRecordLength ? kMalformedAnswer : 0;
}

uint32_t &ParamSetOf(TFkcContext_ &c, uint32_t role) {
    return (role & kRoleMask) == kRoleUser ? c.userParamSet : c.secondParamSet;
}

// The parameter set a record's curve family and code name, or false where they name none.
bool RecordParamSet(BYTE code, BYTE family, uint32_t *paramSet) {
    if ((family == '!' || family == '1') && code >= 1 && code <= 4) {
        *paramSet = code;
        return true;
    }
    if (family == '2' && code <= 2) {
        *paramSet = code == 2 ? 10 : 9;
        return true;
    }
    return false;
}

// The FCP of a file selected by id: its size from 82 (a short file of 32 bytes) or 80.
DWORD sp_open_file(TFkcContext_ &c, uint16_t id) {
    const BYTE data[] = {static_cast<BYTE>(id >> 8), static_cast<BYTE>(id)};
    Answer answer;
    if (const DWORD status = Send(c, Command{{0x00, 0xA4, 0x00, 0x00}, data, sizeof data}, &answer, kPlain);
        status != 0)
        return status;
    if (answer.length <= 2) return NTE_FAIL;
    const BYTE *elements = answer.bytes + 2;
    const int64_t length = static_cast<int64_t>(answer.length - 2);
    uint64_t descriptorLength = 0, sizeLength = 0;
    const BYTE *descriptor = getTLV(0x82, elements, length, &descriptorLength);
    if (descriptor == nullptr) return NTE_FAIL;
    if (descriptorLength > 0 && descriptor[0] == 0x11) {
        c.fileSize = 32;
        return 0;
    }
    const BYTE *size = getTLV(0x80, elements, length, &sizeLength);
    if (size == nullptr || sizeLength == 0 || sizeLength > 4) return NTE_FAIL;
    int64_t value = 0;
    for (uint64_t i = 0; i < sizeLength; ++i) value = value << 8 | size[i];
    c.fileSize = value;
    return 0;
}

// ---- Handlers ----

DWORD spfkc_info_nickname(void *, void *block) { return common_info_nickname(kNickname, block); }

DWORD spfkc_info_name(void *, void *block) { return common_info_name(kName, block); }

DWORD connect_carrier_sp(void *context, void *block) {
    return common_fkc_connect_carrier(Of(context), static_cast<TReaderTransport_ *>(block), 1);
}

DWORD select_applet_sp(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    return SelectApplet(*Of(context));
}

DWORD get_auth_info_sp(void *context, void *block) {
    auto *auth = static_cast<TRdrAuthBlock_ *>(block);
    if (context == nullptr || auth == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    if (const DWORD status = SelectApplet(c); status != 0) return status;
    const BYTE record = RecordOf(auth->kind);
    if (record == 0) return NTE_NOT_SUPPORTED;
    Answer answer;
    if (const DWORD status = ReadRecord(c, record, answer); status != 0) return status;
    auth->value = answer.bytes[1];
    if (auth->data != nullptr) memcpy(auth->data, answer.bytes + 2, kSaltLength);
    RecordParamSet(answer.bytes[0], answer.bytes[19], &auth->identifier);
    ParamSetOf(c, auth->kind) = auth->identifier;
    return 0;
}

DWORD Counters(TFkcContext_ &c, TRdrSespakeCountersBlock_ &counters) {
    constexpr size_t kCounters = 9;
    const BYTE p2 = counters.kind_group == kRoleUser ? 0x01 : counters.kind_group == kRoleSecond ? 0x02 : 0x00;
    if (p2 == 0) return ERROR_NOT_SUPPORTED;
    Answer answer;
    if (const DWORD status = Send(c, Command{{0x80, 0x80, 0x02, p2}}, &answer, kPlain); status != 0) return status;
    if (answer.length < kCounters) return kMalformedAnswer;
    // The counters travel big-endian; the third is one byte, the top one.
    BYTE rest[8] = {};
    memcpy(rest, answer.bytes + 1, 4);
    rest[4] = answer.bytes[0];
    memcpy(&counters.first, answer.bytes + 5, 4);
    memcpy(&counters.second_third, rest, sizeof rest);
    return 0;
}

DWORD PasswordFlags(TFkcContext_ &c, TRdrParamBlock_ &param) {
    Answer answer;
    if (const DWORD status = Send(c, Command{{0x80, 0xB0, 0x00, 0x15}}, &answer, kPlain); status != 0) return status;
    if (answer.length != kFlagsAnswer) return kMalformedAnswer;
    const BYTE b = answer.bytes[0];
    uint32_t flags = (b & 0x01) != 0 ? 0x323 : 0x307;
    if ((b & 0x02) != 0) flags |= 0x40;
    // A record whose PIN-set marker is zero still holds the role's issued PIN.
    const struct {
        BYTE record;
        uint8_t pinBit;
        uint32_t defaultFlag;
    } roles[] = {{1, kUserPinSet, RDR_PASSWORD_FLAG_DEFAULT_PUK}, {2, kSecondPinSet, RDR_PASSWORD_FLAG_DEFAULT_PIN}};
    for (const auto &role : roles) {
        Answer record;
        if (const DWORD status = ReadRecord(c, role.record, record); status != 0) return status;
        if (record.bytes[18] != 0) {
            c.pinSetFlags |= role.pinBit;
        } else {
            c.pinSetFlags &= ~role.pinBit;
            flags |= role.defaultFlag;
        }
    }
    param.value = flags;
    return 0;
}

DWORD get_param_sp(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    auto &param = *static_cast<TRdrParamBlock_ *>(block);
    switch (param.param) {
    case RDR_PARAM_SESPAKE_COUNTERS:
        return Counters(c, *static_cast<TRdrSespakeCountersBlock_ *>(block));
    case RDR_PARAM_DEFAULT_PASSWORD_OLD:
    case RDR_PARAM_DEFAULT_PASSWORD_INTO:
        return AnswerConfiguredPin(kDefaultPinPath, kDefaultPin, *static_cast<TRdrDefaultPasswordBlock_ *>(block));
    case RDR_PARAM_FKC_FLAGS:
        param.value = ((param.value & 0xF188) | 0x0C47) & 0xFFFF;
        return 0;
    case RDR_PARAM_FKC_CRYPT_FLAGS:
        param.value = (param.value & ~0x03u) | 0x02;
        return 0;
    case RDR_PARAM_PASSWORD_FLAGS:
        return PasswordFlags(c, param);
    case RDR_PARAM_UNIVERSAL_FLAGS:
        param.value = (param.value & ~0xFFu) | (param.value & 0xE0) | 0x0F;
        return 0;
    default:
        return NTE_NOT_SUPPORTED;
    }
}

DWORD get_password_type_sp(void *context, void *block) { return AnswerSespakePasswordType(context, block); }

DWORD get_algid_info_sp(void *context, void *block) {
    auto *list = static_cast<TRdrAlgIdBlock_ *>(block);
    if (context == nullptr || list == nullptr) return ERROR_INVALID_PARAMETER;
    return AnswerIdList(*list, kCurves, std::size(kCurves));
}

DWORD set_auth_info_sp(void *context, void *block) {
    auto *auth = static_cast<TRdrAuthBlock_ *>(block);
    if (context == nullptr || auth == nullptr || auth->data == nullptr || auth->last.pointer == nullptr)
        return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    const uint32_t role = auth->kind & kRoleMask;
    const BYTE p2 = role == kRoleSecond ? 0x02 : role == kRoleUser ? 0x01 : 0x00;
    const uint32_t paramSet = auth->identifier;
    BYTE data[kPasswordRecordRoom];
    WipeOnExit wipe(data);
    const uint64_t length = PutPasswordRecord(*auth, data);
    Answer ignored;
    const DWORD status = SendSecure(c, Command{{0x80, 0x86, 0x01, p2}, data, length}, &ignored);
    if (status != 0) return status == RDR_REQ_AUTH_USER && role == kRoleSecond ? RDR_REQ_AUTH_ADMIN : status;
    if (role == kRoleUser) {
        c.pinSetFlags |= kUserPinSet;
        c.userParamSet = paramSet;
    } else {
        c.pinSetFlags |= kSecondPinSet;
        c.secondParamSet = paramSet;
    }
    return 0;
}

DWORD get_unique_sp(void *context, void *block) {
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    if (context == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
    const uint64_t room = text->length;
    text->length = kUniqueLength;
    if (text->buffer == nullptr) return 0;
    if (room < kUniqueLength) return ERROR_MORE_DATA;
    Answer answer;
    if (const DWORD status = Send(*Of(context), Command{{0x80, 0xFE, 0x06, 0x00}}, &answer, kPlain); status != 0)
        return status;
    if (answer.length < 8) return kMalformedAnswer;
    const BYTE *b = answer.bytes;
    snprintf(text->buffer, kUniqueLength + 1, SP_UNIQUE_PREFIX, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    return 0;
}

DWORD info_folder_enum_open_smartpark(void *context, void *block) {
    auto *enumeration = static_cast<TRdrFolderEnum_ *>(block);
    if (context == nullptr || enumeration == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    c.folderCount = 0;
    c.enumPosition = 0;
    enumeration->name_capacity = kFolderNameRoom;
    if (SelectApplet(c) != 0) return 0;
    for (size_t i = 0; i < kFolders && c.folderCount < kFolderNames; ++i) {
        Answer answer;
        const DWORD status = SelectFolder(c, i, answer);
        if (status == RDR_REQ_SELECT_APPLET) continue;
        if (status != 0 || answer.length >= kFolderNameRoom) break;
        memcpy(c.folderNames[c.folderCount], answer.bytes, answer.length);
        c.folderNames[c.folderCount][answer.length] = '\0';
        ++c.folderCount;
    }
    return 0;
}

DWORD CreateFolder(TFkcContext_ &c, const char *name, size_t length) {
    if (c.channelState == 0) return NoChannelStatus(c);
    // The first id that answers "no such folder" is free; the card takes the new folder there.
    for (size_t i = 0; i < kFolders; ++i) {
        Answer answer;
        const DWORD status = SelectFolder(c, i, answer);
        if (status == RDR_REQ_SELECT_APPLET) break;
        if (status == RDR_REQ_REOPEN_FOLDER) return NTE_TOKEN_KEYSET_STORAGE_FULL;
        if (status != 0) return status;
    }
    const DWORD status = SendSecure(c, Command{{0x80, 0xDA, 0x00, 0x86}, reinterpret_cast<const BYTE *>(name), length});
    return status == NTE_BAD_DATA ? SCARD_E_CARD_UNSUPPORTED : status;
}

DWORD FindFolder(TFkcContext_ &c, const char *name, size_t length) {
    for (size_t i = 0; i < kFolders; ++i) {
        Answer answer;
        const DWORD status = SelectFolder(c, i, answer);
        if (status == RDR_REQ_SELECT_APPLET) continue;
        if (status == RDR_REQ_REOPEN_FOLDER) return i == 0 ? RDR_REQ_SELECT_APPLET : ERROR_FILE_NOT_FOUND;
        if (status != 0) return status;
        if (answer.length == length && memcmp(answer.bytes, name, length) == 0) return 0;
    }
    return ERROR_FILE_NOT_FOUND;
}

DWORD folder_open_sp(void *context, void *block) {
    auto *open = static_cast<TRdrFolderOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr || (open->name == nullptr && open->name_length != 0))
        return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    const size_t length =
        open->name != nullptr ? strnlen(open->name, std::min<uint64_t>(open->name_length, kNameLimit + 1)) : 0;
    if (length > kNameLimit) return SCARD_E_CARD_UNSUPPORTED;
    if ((open->mode.mode & RDR_MODE_CREATE) != 0) return CreateFolder(c, open->name, length);
    if (length == 0) return SelectApplet(c);
    return FindFolder(c, open->name, length);
}

DWORD sp_logout(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return Send(*Of(context), Command{{0x80, 0x88, 0x00, 0x00}}, nullptr, kPlain);
}

DWORD folder_clear_sp(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return SendSecure(*Of(context), Command{{0x80, 0x8A, 0x00, 0x00}});
}

DWORD clear_tries_sp(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    if ((static_cast<TSupSysFlagWord_ *>(block)->value & kRoleMask) != kRoleUser) return ERROR_INVALID_PARAMETER;
    static constexpr BYTE kData[] = {0x30};
    return SendSecure(*Of(context), Command{{0x80, 0x2C, 0x00, 0x00}, kData, sizeof kData});
}

DWORD sespake_auth_challenge_sp(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    const auto *first = static_cast<const TRdrSespakeFirstBlock_ *>(block);
    const uint32_t role = first->kind & kRoleMask;
    const BYTE p2 = role == kRoleUser ? 0x01 : role == kRoleSecond ? 0x02 : 0x00;
    BYTE data[4 + kPointRoom];
    WipeOnExit wipe(data);
    memcpy(data, &first->value, 4);
    Answer answer;
    if (first->step == 1) {
        if (p2 == 0) return ERROR_INVALID_PARAMETER;
        const auto *in = reinterpret_cast<const BYTE *>(static_cast<uintptr_t>(first->first));
        auto *out = reinterpret_cast<BYTE *>(static_cast<uintptr_t>(first->second));
        if (in == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
        const uint64_t length = get_coord_length_by_sespake(ParamSetOf(c, role));
        if (length == 0) return kNoSespakeParams;
        memcpy(data + 4, in, length);
        memcpy(data + 4 + length, in + kCoordinateRoom, length);
        if (const DWORD status = Send(c, Command{{0x80, 0x84, 0x01, p2}, data, 4 + 2 * length}, &answer, kPlain);
            status != 0)
            return status;
        if (answer.length != 2 * length) return kMalformedAnswer;
        memcpy(out, answer.bytes, length);
        memcpy(out + kCoordinateRoom, answer.bytes + length, length);
        return 0;
    }
    if (first->step != 2) return ERROR_BAD_ARGUMENTS;
    const auto *second = static_cast<const TRdrSespakeSecondBlock_ *>(block);
    if (second->first == nullptr || second->second == nullptr) return ERROR_INVALID_PARAMETER;
    memcpy(data + 4, second->first, kMacLength);
    if (const DWORD status = Send(c, Command{{0x80, 0x84, 0x02, p2}, data, 4 + kMacLength}, &answer, kPlain);
        status != 0)
        return status;
    // A MAC of another length would be compared short or copied past the output.
    if (answer.length != kMacLength) return kMalformedAnswer;
    memcpy(second->second, answer.bytes, kMacLength);
    return 0;
}

DWORD open_sp(void *context, void *block) {
    auto *open = static_cast<TRdrFileOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr || open->mode.bits < 8 || open->name_length == 0 || open->name == nullptr)
        return ERROR_INVALID_PARAMETER;
    const size_t length = strnlen(open->name, open->name_length);
    auto is = [&](const char *name) { return strlen(name) == length && memcmp(name, open->name, length) == 0; };
    if (is("header.key")) return sp_open_file(*Of(context), kHeaderFile);
    if (is("def.key")) return sp_open_file(*Of(context), kDefFile);
    return ERROR_INVALID_PARAMETER;
}

DWORD close_sp(void *, void *) { return 0; }
DWORD unlink_sp(void *, void *) { return 0; }

Command AtCardOffset(BYTE ins, uint64_t offset, const void *data = nullptr, uint64_t length = 0) {
    const uint64_t at = offset + kPrefix;
    return Command{
        {0x00, ins, static_cast<BYTE>(at >> 8), static_cast<BYTE>(at)}, static_cast<const BYTE *>(data), length};
}

DWORD read_sp(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    // The card offset, past the length prefix, must stay clear of the short-file bit of P1.
    if (context == nullptr || io == nullptr || io->buffer == nullptr || io->offset + kPrefix > kMaxCardOffset)
        return ERROR_INVALID_PARAMETER;
    const uint64_t n = std::min(io->length, kChunk);
    if (n == 0) return 0;
    uint64_t received = 0;
    if (const DWORD status = FkcSendInto(*Of(context), get_sp_error, nullptr, AtCardOffset(0xB0, io->offset),
                                         static_cast<BYTE *>(io->buffer), n, &received, kPlain);
        status != 0)
        return status;
    io->length -= std::min(received, n);
    return 0;
}

DWORD write_sp(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (context == nullptr || io == nullptr || io->buffer == nullptr || io->offset + kPrefix > kMaxCardOffset ||
        static_cast<int64_t>(io->length) < 0)
        return ERROR_INVALID_PARAMETER;
    const uint64_t n = std::min(io->length, kChunk);
    if (const DWORD status = SendSecure(*Of(context), AtCardOffset(0xD6, io->offset, io->buffer, n)); status != 0)
        return status;
    io->length -= n;
    return 0;
}

DWORD chsize_sp(void *context, void *block) {
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (context == nullptr || size == nullptr || size->size > 0xFFFF) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    const BYTE data[] = {static_cast<BYTE>(size->size >> 8), static_cast<BYTE>(size->size)};
    if (const DWORD status = SendSecure(c, Command{{0x00, 0xD6, 0x00, 0x00}, data, sizeof data}); status != 0)
        return status;
    c.fileSize = static_cast<int64_t>(size->size);
    return 0;
}

DWORD new_key_sp(void *context, void *block) {
    auto *gen = static_cast<TRdrKeyGenBlock_ *>(block);
    if (context == nullptr || gen == nullptr || gen->a12 == nullptr) return ERROR_INVALID_PARAMETER;
    if (gen->a8 == nullptr || gen->a9 < kGenerationData) return NTE_FAIL;
    BYTE data[4 + kGenerationData] = {0xA6, 0x22, 0x94, 0x20};
    WipeOnExit wipe(data);
    memcpy(data + 4, gen->a8, kGenerationData);
    Answer answer;
    if (const DWORD status = SendSecure(
            *Of(context), Command{{0x80, 0x46, 0x00, static_cast<BYTE>(gen->a2)}, data, sizeof data}, &answer);
        status != 0)
        return status;
    const uint64_t length = get_coord_length_by_algid(gen->a2);
    if (answer.length != 2 * length + 1) return kMalformedAnswer;
    auto *point = static_cast<BYTE *>(gen->a12);
    memcpy(point, answer.bytes, length);
    memcpy(point + kCoordinateRoom, answer.bytes + length, length);
    gen->a11 = answer.bytes[2 * length];
    return 0;
}

DWORD key_set_sp(void *context, void *block) {
    auto *set = static_cast<TRdrKeySetBlock_ *>(block);
    if (context == nullptr || set == nullptr || set->a2 == nullptr || set->a4 == nullptr || set->a3 > kCoordinateRoom)
        return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    if (c.channelState == 0) return NoChannelStatus(c);
    const bool second = set->step == 2;
    if (!second)
        if (const DWORD status = sp_open_file(c, kKeyLoadFile); status != 0) return status;
    SecretArray<BYTE, kCoordinateRoom> share;
    memcpy_rev(share.data(), set->a2, set->a3);
    const BYTE curve = static_cast<BYTE>(set->a5);
    Answer answer;
    if (const DWORD status = SendSecure(
            c, Command{{0x80, 0x8E, static_cast<BYTE>(second ? 0x02 : 0x01), curve}, share.data(), set->a3}, &answer);
        status != 0)
        return status;
    if (!second) return 0;
    if (answer.length < 1) return kMalformedAnswer;
    const BYTE slot = answer.bytes[answer.length - 1];
    // The card's public key must be the one the host computed from the shares.
    Answer key;
    if (const DWORD status = SendSecure(c, Command{{0x80, 0x46, 0x01, curve}}, &key); status != 0) return status;
    const uint64_t length = get_coord_length_by_algid(set->a5);
    const auto *point = static_cast<const BYTE *>(set->a4);
    if (key.length != 2 * length || memcmp(key.bytes, point, length) != 0 ||
        memcmp(key.bytes + length, point + kCoordinateRoom, length) != 0)
        return ERROR_INVALID_PARAMETER;
    set->a12 = slot;
    return 0;
}

DWORD signature_sp(void *context, void *block) {
    auto *sign = static_cast<TRdrSignatureBlock_ *>(block);
    if (context == nullptr || sign == nullptr || sign->a5 == nullptr || sign->a7 == nullptr || sign->a9 == nullptr ||
        sign->a6 > kMaxHash)
        return ERROR_INVALID_PARAMETER;
    const uint64_t n = sign->a6;
    BYTE hash[kMaxHash];
    memcpy_rev(hash, sign->a5, n);
    Answer answer;
    if (const DWORD status =
            SendSecure(*Of(context), Command{{0x80, 0x2A, static_cast<BYTE>(sign->a2), 0x00}, hash, n}, &answer);
        status != 0)
        return status;
    if (answer.length != 2 * n) return kMalformedAnswer;
    memcpy_rev(sign->a7, answer.bytes, n);
    memcpy_rev(sign->a9, answer.bytes + n, n);
    sign->a8 = sign->a10 = n;
    return 0;
}

DWORD dh_2012_sp(void *context, void *block) {
    auto *dh = static_cast<TRdrAgreementBlock_ *>(block);
    if (context == nullptr || dh == nullptr || dh->a4 == nullptr || dh->a10 == nullptr || dh->a5 > kCoordinateRoom ||
        dh->a7 > kCoordinateRoom || (dh->a6 == nullptr && dh->a7 > 0) || (dh->a8 == nullptr && dh->a9 > 0) ||
        dh->a7 + 2 * dh->a5 + dh->a9 > 0xFF)
        return ERROR_INVALID_PARAMETER;
    BYTE data[0xFF];
    WipeOnExit wipe(data);
    uint64_t at = 0;
    if (dh->a7 > 0) memcpy_rev(data, dh->a6, dh->a7);
    at += dh->a7;
    const auto *peer = static_cast<const BYTE *>(dh->a4);
    memcpy(data + at, peer, dh->a5);
    memcpy(data + at + dh->a5, peer + kCoordinateRoom, dh->a5);
    at += 2 * dh->a5;
    if (dh->a9 > 0) memcpy(data + at, dh->a8, dh->a9);
    at += dh->a9;
    Answer answer;
    if (const DWORD status =
            SendSecure(*Of(context), Command{{0x80, 0x82, static_cast<BYTE>(dh->a2), 0x00}, data, at}, &answer);
        status != 0)
        return status;
    if (answer.length != kAgreedLength) return kMalformedAnswer;
    memcpy(dh->a10, answer.bytes, kAgreedLength);
    return 0;
}

constexpr TSupSysFunction_ kSmartPark[] = {
    {SUPSYS_FUN_INFO_NICKNAME, spfkc_info_nickname},
    {SUPSYS_FUN_INFO_NAME, spfkc_info_name},
    {SUPSYS_FUN_CONTEXT_DUP, common_fkc_context_dup},
    {SUPSYS_FUN_CONTEXT_FREE, common_fkc_context_free},
    {SUPSYS_FUN_INFO_FLAGS, common_fkc_info_flags},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_REGISTER, common_fkc_register},
    {SUPSYS_FUN_UNREGISTER, common_fkc_unregister},
    {SUPSYS_FUN_GET_PARAM, get_param_sp},
    {SUPSYS_FUN_GET_AUTH_INFO, get_auth_info_sp},
    {SUPSYS_FUN_SELECT_APPLET, select_applet_sp},
    {SUPSYS_FUN_PASSWORD_TYPE, get_password_type_sp},
    {SUPSYS_FUN_GET_ALGID_INFO, get_algid_info_sp},
    {SUPSYS_FUN_SET_AUTH_INFO, set_auth_info_sp},
    {SUPSYS_FUN_SET_SM_STATE, common_fkc_set_sm_state},
    {SUPSYS_FUN_CONNECT_CARRIER_MODULE, connect_carrier_sp},
    {SUPSYS_FUN_UNIQUE_GET, get_unique_sp},
    {SUPSYS_FUN_FOLDER_ENUM_OPEN, info_folder_enum_open_smartpark},
    {SUPSYS_FUN_FOLDER_ENUM_NEXT, common_fkc_info_folder_enum_next},
    {SUPSYS_FUN_FOLDER_ENUM_CLOSE, common_fkc_info_folder_enum_close},
    {SUPSYS_FUN_FOLDER_OPEN, folder_open_sp},
    {SUPSYS_FUN_FOLDER_CLOSE, common_fkc_folder_close},
    {SUPSYS_FUN_LOGOUT, sp_logout},
    {SUPSYS_FUN_AUTH_CHALLENGE, sespake_auth_challenge_sp},
    {SUPSYS_FUN_FOLDER_CLEAR, folder_clear_sp},
    {SUPSYS_FUN_FILE_OPEN, open_sp},
    {SUPSYS_FUN_FILE_CLOSE, close_sp},
    {SUPSYS_FUN_FILE_UNLINK, unlink_sp},
    {SUPSYS_FUN_CLEAR_TRIES, clear_tries_sp},
    {SUPSYS_FUN_FILE_READ, read_sp},
    {SUPSYS_FUN_FILE_WRITE, write_sp},
    {SUPSYS_FUN_FILE_CHSIZE, chsize_sp},
    {SUPSYS_FUN_FILE_SIZE, common_fkc_length},
    {SUPSYS_FUN_NEW_KEY, new_key_sp},
    {SUPSYS_FUN_KEY_SET, key_set_sp},
    {SUPSYS_FUN_SIGNATURE, signature_sp},
    {SUPSYS_FUN_DH, dh_2012_sp},
};
static_assert(std::size(kSmartPark) == 37 && supsys_table_sorted(kSmartPark));

constexpr TSupSysFunctionTable_ kTable{std::size(kSmartPark), kSmartPark};

const bool getterKnown = [] {
    support_register_builtin_symbol("smartparkfkc_media_get_table",
                                    reinterpret_cast<void *>(&smartparkfkc_media_get_table));
    return true;
}();

}  // namespace
}  // namespace zt::fkc

extern "C" const TSupSysFunctionTable_ *smartparkfkc_media_get_table(void) { return &zt::fkc::kTable; }
