// The functional-key-carrier common layer.
#include "fkc_common.h"

#include <string.h>

#include <algorithm>
#include <iterator>
#include <new>

#include <secmem/secmem.h>

#include "support/registry.h"

namespace zt::fkc {
namespace {

// By SESPAKE parameter-set index 0 to 11 (11 is the 512-bit set the carrier layer prefers); indices past the table
// have no curve.
constexpr uint8_t kSespakeCoordinates[] = {0, 32, 32, 32, 32, 0, 0, 0, 64, 64, 64, 64};
// By curve parameter-set id 0 to 15.
constexpr uint8_t kCurveCoordinates[] = {32, 32, 32, 32, 32, 32, 32, 32, 64, 64, 64, 64, 32, 32, 32, 64};

struct StatusRow {
    uint16_t status;
    DWORD result;
};
constexpr StatusRow kStatusTable[] = {
    {0x9000, 0},
    {0x6700, RDR_REQ_AUTH_ADMIN},
    {0x6701, kNoSespakeParams},
    {0x6702, RDR_REQ_AUTH_USER},
    {0x6703, RDR_REQ_AUTH_PIN},
    {0x6704, RDR_REQ_SELECT_APPLET},
    {0x6A86, RDR_REQ_SELECT_APPLET},
    {0x6A88, RDR_REQ_SELECT_APPLET},
    {0x6D00, RDR_REQ_SELECT_APPLET},
    {0x6705, RDR_REQ_DROP_SM},
    {0x6706, kFkcCardError},
    {0x6707, NTE_TOKEN_KEYSET_STORAGE_FULL},
    {0x6A84, NTE_TOKEN_KEYSET_STORAGE_FULL},
    {0x6708, RDR_REQ_REOPEN_FOLDER},
    {0x670A, kChangeUserPin},
    {0x670B, kChangeSecondPin},
    {0x670C, RDR_REQ_CHANGE_ALL_PASSWORDS},
    {0x6F8B, RDR_REQ_CHANGE_ALL_PASSWORDS},
    {0x6981, SCARD_W_CANCELLED_BY_USER},
    {0x6982, SCARD_W_SECURITY_VIOLATION},
    {0x6A70, ERROR_NOT_SUPPORTED},
    {0x6A81, ERROR_FILE_NOT_FOUND},
    {0x6A82, ERROR_FILE_NOT_FOUND},
    {0x6A83, NTE_NO_KEY},
    {0x6A89, NTE_EXISTS},
    {0x6CFF, ERROR_MORE_DATA},
};
constexpr uint16_t kPinCounterMask = 0x63C0;

}  // namespace

const BYTE COMMON_FKC_FLAG_CONNECT[1] = {0};

uint64_t get_coord_length_by_sespake(uint32_t paramSet) {
    return paramSet < std::size(kSespakeCoordinates) ? kSespakeCoordinates[paramSet] : 0;
}

uint64_t get_coord_length_by_algid(uint32_t curveId) {
    return curveId < std::size(kCurveCoordinates) ? kCurveCoordinates[curveId] : 32;
}

TFkcAuthBlock_ *AuthBlockOf(TFkcContext_ &c, uint32_t role) {
    switch (role & kRoleMask) {
    case kRoleSecond:
        return &c.second;
    case kRoleUser:
        return &c.user;
    case kRoleFolder:
        return &c.folder;
    default:
        return nullptr;
    }
}

void SetParamSet(TFkcAuthBlock_ &block, uint32_t paramSet) {
    block.paramSet = paramSet;
    block.coordinateLength = get_coord_length_by_sespake(paramSet);
}

void SetSalt(TFkcAuthBlock_ &block, const BYTE *salt) {
    memcpy(&block.first, salt, sizeof block.first);
    memcpy(&block.second, salt + sizeof block.first, sizeof block.second);
}

void GetSalt(const TFkcAuthBlock_ &block, BYTE *salt) {
    memcpy(salt, &block.first, sizeof block.first);
    memcpy(salt + sizeof block.first, &block.second, sizeof block.second);
}

DWORD get_fkc_error(uint16_t status, void *tries) {
    if ((status & kPinCounterMask) == kPinCounterMask) {
        const uint32_t left = status & 0x0F;
        if (left == 0) return SCARD_W_CHV_BLOCKED;
        if (tries != nullptr) *static_cast<uint32_t *>(tries) = left;
        return SCARD_W_WRONG_CHV;
    }
    for (const StatusRow &row : kStatusTable)
        if (row.status == status) return row.result;
    return NTE_FAIL;
}

const BYTE *getTLV(BYTE tag, const BYTE *buffer, int64_t length, uint64_t *valueLength) {
    if (buffer == nullptr || length <= 0) return nullptr;
    const uint64_t size = static_cast<uint64_t>(length);
    for (uint64_t at = 0; size - at >= 2;) {
        const uint64_t elementLength = buffer[at + 1];
        if (elementLength > size - at - 2) return nullptr;
        if (buffer[at] == tag) {
            if (valueLength != nullptr) *valueLength = elementLength;
            return buffer + at + 2;
        }
        at += elementLength + 2;
    }
    return nullptr;
}

void memcpy_rev(void *destination, const void *source, size_t count) {
    auto *to = static_cast<BYTE *>(destination);
    const auto *from = static_cast<const BYTE *>(source);
    for (size_t i = 0; i < count; ++i) to[i] = from[count - 1 - i];
}

DWORD FkcSendInto(TFkcContext_ &c, TReaderStatusMapper_ mapper, void *tries, const Command &command, BYTE *buffer,
                  uint64_t capacity, uint64_t *received, int32_t secure) {
    if (c.simpleExchange == nullptr) return SCARD_W_REMOVED_CARD;
    const int32_t flag = secure == kChannelSecureFlag ? static_cast<int32_t>(c.channelState != 0) : secure;
    uint64_t length = buffer != nullptr ? capacity : 0;
    const DWORD status =
        c.simpleExchange(c.reader, flag, mapper, command.header, command.length > 0 ? command.data : nullptr,
                         command.length, buffer, buffer != nullptr ? &length : nullptr, tries);
    if (received != nullptr) *received = buffer != nullptr ? length : 0;
    // The transport tells an answer longer than the buffer with 234; only the buffer's bytes were copied.
    if (status == 0 && buffer != nullptr && length > capacity) return kMalformedAnswer;
    return status;
}

DWORD FkcSend(TFkcContext_ &c, TReaderStatusMapper_ mapper, void *tries, const Command &command, Answer *answer,
              int32_t secure) {
    if (answer == nullptr) return FkcSendInto(c, mapper, tries, command, nullptr, 0, nullptr, secure);
    answer->length = 0;
    return FkcSendInto(c, mapper, tries, command, answer->bytes, answer->store.size(), &answer->length, secure);
}

DWORD NoChannelStatus(const TFkcContext_ &c) {
    const bool second = (c.pinSetFlags & kSecondPinSet) != 0, user = (c.pinSetFlags & kUserPinSet) != 0;
    if (second) return user ? RDR_REQ_AUTH_USER : kChangeUserPin;
    return user ? kChangeSecondPin : RDR_REQ_CHANGE_ALL_PASSWORDS;
}

DWORD AnswerSespakeAuthInfo(const TFkcAuthBlock_ &block, TRdrAuthBlock_ &auth) {
    if ((auth.selector & RDR_AUTH_SESPAKE_ID) != 0) {
        if (block.paramSet == kNoParamSet) return kNoSespakeParams;
        auth.identifier = block.paramSet;
    }
    if ((auth.selector & RDR_AUTH_SESPAKE_RANDOMS) != 0) {
        if (auth.data == nullptr) return ERROR_INVALID_PARAMETER;
        GetSalt(block, static_cast<BYTE *>(auth.data));
        auth.value = block.saltPoint;
    }
    return 0;
}

uint64_t PutPasswordRecord(const TRdrAuthBlock_ &auth, BYTE *record) {
    const uint64_t length = get_coord_length_by_sespake(auth.identifier);
    record[0] = static_cast<BYTE>(auth.identifier);
    record[1] = static_cast<BYTE>(auth.value);
    memcpy(record + 2, auth.data, kSaltLength);
    const auto *point = static_cast<const BYTE *>(auth.last.pointer);
    memcpy(record + 2 + kSaltLength, point, length);
    memcpy(record + 2 + kSaltLength + length, point + kCoordinateRoom, length);
    return 2 + kSaltLength + 2 * length;
}

DWORD ReadSespakeCounters(TFkcContext_ &c, TReaderStatusMapper_ mapper, void *tries,
                          TRdrSespakeCountersBlock_ &counters, bool exact, int32_t secure) {
    constexpr size_t kCounters = 12;
    const uint32_t role = counters.kind_group & kRoleMask;
    const BYTE p2 = role == kRoleSecond ? 0x40 : role == kRoleUser ? 0x80 : 0x00;
    Answer answer;
    if (const DWORD status = FkcSend(c, mapper, tries, Command{{0x00, 0xCA, 0x01, p2}}, &answer, secure); status != 0)
        return status;
    if (answer.length < kCounters || (exact && answer.length != kCounters)) return kMalformedAnswer;
    memcpy(&counters.first, answer.bytes, sizeof counters.first);
    memcpy(&counters.second_third, answer.bytes + sizeof counters.first, sizeof counters.second_third);
    return 0;
}

DWORD AnswerSespakePasswordType(void *context, void *block) {
    auto *type = static_cast<TSupSysPasswordTypeBlock_ *>(block);
    if (context == nullptr || type == nullptr) return ERROR_INVALID_PARAMETER;
    const uint32_t role = type->kind_in_type_out & kRoleMask;
    if (role != kRoleSecond && role != kRoleUser) return ERROR_INVALID_PARAMETER;
    type->kind_in_type_out = role | kKindSespake;
    return 0;
}

DWORD AnswerIdList(TRdrAlgIdBlock_ &list, const uint32_t *ids, uint64_t count) {
    if (list.algids == nullptr) {
        list.count = count;
        return 0;
    }
    if (list.count < count) {
        list.count = count;
        return ERROR_MORE_DATA;
    }
    std::copy(ids, ids + count, list.algids);
    list.count = count;
    return 0;
}

DWORD AnswerPassword(TRdrDefaultPasswordBlock_ &password, const void *text, uint64_t length) {
    // The block's buffer holds its capacity and one byte more for the zero.
    if (password.buffer == nullptr || password.capacity < length) {
        password.capacity = length;
        return ERROR_MORE_DATA;
    }
    memcpy(password.buffer, text, length);
    password.buffer[length] = '\0';
    password.capacity = length;
    return 0;
}

DWORD AnswerConfiguredPin(const char *path, const char *fallback, TRdrDefaultPasswordBlock_ &password) {
    constexpr DWORD kRoom = 64;
    SecretArray<char, kRoom + 1> configured;
    DWORD room = kRoom;
    const DWORD status = support_registry_get_string(path, &room, configured.data());
    const char *pin = configured.data();
    if (status == ERROR_FILE_NOT_FOUND || (status == 0 && configured.data()[0] == '\0')) {
        if (fallback == nullptr) return NTE_NOT_SUPPORTED;
        pin = fallback;
    } else if (status != 0) {
        return status;
    }
    return AnswerPassword(password, pin, strnlen(pin, kRoom));
}

DWORD common_fkc_connect_carrier(TFkcContext_ *context, TReaderTransport_ *transport, uint32_t applets) {
    if (context == nullptr || transport == nullptr) return ERROR_INVALID_PARAMETER;
    context->rawExchange = transport->SendAPDU;
    context->secureExchange = transport->SendSecureAPDU;
    context->simpleExchange = transport->SendSimpleAPDU;
    context->reader = transport->reader;
    transport->carrier_count = applets;
    return 0;
}

DWORD common_info_name(const char *text, void *block) {
    auto *name = static_cast<TSupSysStringBlock_ *>(block);
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    const uint64_t needed = strlen(text) + 1;
    if (name->buffer == nullptr) {
        name->length = needed;
        return 0;
    }
    if (name->length < needed) {
        name->length = needed;
        return ERROR_MORE_DATA;
    }
    memcpy(name->buffer, text, needed);
    return 0;
}

DWORD common_info_nickname(const char *text, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    memcpy(block, text, strlen(text) + 1);
    return 0;
}

DWORD common_fkc_register(void *context, void *block) {
    auto *registration = static_cast<TSupSysRegisterBlock_ *>(block);
    if (context != nullptr || registration == nullptr) return ERROR_INVALID_PARAMETER;
    auto *made = new (std::nothrow) TFkcContext_{};
    if (made == nullptr) return NTE_NO_MEMORY;
    registration->handler_context = made;
    return 0;
}

DWORD common_fkc_context_dup(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    // A copy starts empty: the applet, the channel and the auth blocks belong to the card link it came from.
    auto *made = new (std::nothrow) TFkcContext_{};
    if (made == nullptr) return NTE_NO_MEMORY;
    *static_cast<void **>(block) = made;
    return 0;
}

DWORD common_fkc_context_free(void *context, void *) {
    delete Of(context);
    return 0;
}

DWORD common_fkc_unregister(void *context, void *block) { return common_fkc_context_free(context, block); }

DWORD common_fkc_info_flags(void *, void *block) {
    auto *flags = static_cast<TSupSysFlagBlock_ *>(block);
    if (flags == nullptr) return ERROR_INVALID_PARAMETER;
    if (flags->group != SUPSYS_FLAG_GROUP_MODULE) return ERROR_NOT_SUPPORTED;
    const uint64_t wanted = std::min(flags->count, COMMON_FKC_FLAG_CONNECT_BITS);
    if (wanted > 0 && flags->bits != nullptr) memcpy(flags->bits, COMMON_FKC_FLAG_CONNECT, (wanted + 7) / 8);
    flags->count = COMMON_FKC_FLAG_CONNECT_BITS;
    return 0;
}

DWORD common_fkc_set_sm_state(void *context, void *block) {
    const auto *state = static_cast<const TSupSysSmStateBlock_ *>(block);
    if (context == nullptr || state == nullptr) return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    c.channelState = state->first;
    c.channelRole = state->first != 0 ? (state->second & kRoleMask) : 0;
    // The carrier layer ignores the result; the modules have always answered so after acting.
    return NTE_FAIL;
}

DWORD common_fkc_info_folder_enum_next(void *context, void *block) {
    auto *enumeration = static_cast<TRdrFolderEnum_ *>(block);
    if (context == nullptr || enumeration == nullptr || enumeration->name == nullptr ||
        enumeration->name_capacity < kFolderNameRoom)
        return ERROR_INVALID_PARAMETER;
    TFkcContext_ &c = *Of(context);
    if (c.enumPosition >= c.folderCount || c.enumPosition >= kFolderNames) return ERROR_FILE_NOT_FOUND;
    const char *name = c.folderNames[c.enumPosition++];
    const size_t length = strnlen(name, kFolderNameRoom - 1);
    memcpy(enumeration->name, name, length);
    enumeration->name[length] = '\0';
    enumeration->name_capacity = length;
    return 0;
}

DWORD common_fkc_info_folder_enum_close(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    Of(context)->folderCount = 0;
    Of(context)->enumPosition = 0;
    return 0;
}

DWORD common_fkc_folder_close(void *, void *) { return 0; }

DWORD common_fkc_length(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    static_cast<TSupSysSizeBlock_ *>(block)->size = static_cast<uint64_t>(Of(context)->fileSize);
    return 0;
}

}  // namespace zt::fkc
