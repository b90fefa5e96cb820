// The frame the simple card modules share.
#include "simple_frame.h"

#include <string.h>

#include <algorithm>
#include <iterator>

#include "support/registry.h"
#include "support/resource.h"

namespace zt::simple {
namespace {

constexpr uint32_t kFirstYear = 2016;
constexpr double kDaysPerYear = 365.2425;
constexpr uint64_t kLetterNameSize = 2;
constexpr const char kLetters[] = "ABCDEFGHIJKLMNOP";

time_t SystemClock() { return time(nullptr); }

LetterState *StateOf(TRdrFolderEnum_ *enumeration) {
    if (enumeration == nullptr || enumeration->private_size != sizeof(LetterState)) return nullptr;
    return static_cast<LetterState *>(enumeration->private_part);
}

}  // namespace

time_t (*simpleClock)() = SystemClock;

bool KeepTransport(CardLink &link, TReaderTransport_ *transport) {
    if (transport == nullptr || transport->SendSimpleAPDU == nullptr) return false;
    link.sendApdu = transport->SendAPDU;
    link.sendSimple = transport->SendSimpleAPDU;
    link.reader = transport->reader;
    transport->carrier_count = 1;
    return true;
}

DWORD MapStatus(const StatusRule *rules, size_t count, DWORD otherwise, uint16_t status, void *tries) {
    for (size_t i = 0; i < count; ++i) {
        const StatusRule &rule = rules[i];
        if (status < rule.first || status > rule.last) continue;
        if (tries != nullptr && (rule.tries || rule.zeroTries))
            *static_cast<uint32_t *>(tries) = rule.zeroTries ? 0 : (status & 0x0F);
        return rule.result;
    }
    return otherwise;
}

DWORD Exchange(const CardLink &link, TReaderStatusMapper_ mapper, uint32_t *tries, const Apdu &apdu, BYTE *answer,
               uint64_t *answerLength, DWORD wrongLength) {
    if (link.sendSimple == nullptr) return SCARD_W_REMOVED_CARD;
    const uint64_t expected = answerLength != nullptr ? *answerLength : 0;
    const DWORD status =
        link.sendSimple(link.reader, 0, mapper, apdu.header, apdu.data, apdu.dataLength, answer, answerLength, tries);
    // The transport refuses an answer longer than the buffer it was given (234); both ways it is the wrong length.
    if (answerLength != nullptr && wrongLength != 0 &&
        (status == ERROR_MORE_DATA || (status == 0 && *answerLength > (expected == 0 ? 256 : expected))))
        return wrongLength;
    return status;
}

DWORD ExchangeFixed(const CardLink &link, TReaderStatusMapper_ mapper, uint32_t *tries, const Apdu &apdu, BYTE *answer,
                    uint64_t length, DWORD wrongLength) {
    uint64_t received = length;
    const DWORD status = Exchange(link, mapper, tries, apdu, answer, &received, wrongLength);
    if (status == 0 && received != length) return wrongLength;
    return status;
}

DWORD SizeFromFcp(const BYTE *fcp, uint64_t length, uint64_t &size) {
    constexpr size_t kSizeLengthAt = 3, kSizeAt = 4;
    if (length <= kSizeLengthAt) return SCARD_W_UNSUPPORTED_CARD;
    const BYTE sizeLength = fcp[kSizeLengthAt];
    if ((sizeLength != 1 && sizeLength != 2) || length < kSizeAt + sizeLength) return SCARD_W_UNSUPPORTED_CARD;
    size = sizeLength == 2 ? BigEndian16(fcp + kSizeAt) : fcp[kSizeAt];
    return 0;
}

DWORD MakePinBlock(const char *text, uint64_t length, bool strictLength, const char *defaultPinKey, PinBlock &block,
                   BYTE padding) {
    if (length > kPinBlockSize) return ERROR_INVALID_PARAMETER;
    char fallback[kPinBlockSize + 1] = {};
    WipeOnExit wipeFallback(fallback);
    if (text == nullptr) {
        // Without a PIN nothing goes to the card: a guessed PIN would burn a try.
        DWORD size = sizeof(fallback);
        if (defaultPinKey == nullptr || support_registry_get_string(defaultPinKey, &size, fallback) != 0 ||
            fallback[0] == '\0')
            return SCARD_E_INVALID_CHV;
        text = fallback;
        length = strnlen(fallback, sizeof(fallback));
        if (length > kPinBlockSize) return ERROR_INVALID_PARAMETER;
    } else {
        const size_t actual = strnlen(text, kPinBlockSize + 1);
        // A text longer than the block is never copied, whatever length the caller gave.
        if (actual > kPinBlockSize || (strictLength && actual != length)) return ERROR_INVALID_PARAMETER;
        length = actual;
    }
    memset(block.data(), padding, kPinBlockSize);
    memcpy(block.data(), text, length);
    return 0;
}

DWORD MakeCountedPinBlock(const char *text, uint64_t length, const char *defaultPinKey, PinBlock &block, BYTE padding) {
    if (length > kPinBlockSize) return SCARD_E_INVALID_CHV;
    if (length > 0 && text == nullptr) return ERROR_INVALID_PARAMETER;
    return MakePinBlock(length > 0 ? text : nullptr, length, true, defaultPinKey, block, padding);
}

void PackPin(const PinBlock &block, PackedPin &packed) {
    for (size_t i = 0; i < kPackedPinSize; ++i)
        packed[i] = static_cast<BYTE>((block[2 * i] & 0x0F) << 4 | (block[2 * i + 1] & 0x0F));
}

uint32_t DayNumber(time_t now) {
    struct tm parts {};
    if (gmtime_r(&now, &parts) == nullptr) return 1;
    const uint32_t year = std::max<uint32_t>(kFirstYear, static_cast<uint32_t>(parts.tm_year + 1900));
    return static_cast<uint32_t>((year - kFirstYear) * kDaysPerYear) + static_cast<uint32_t>(parts.tm_yday) + 1;
}

DWORD PlanRead(uint64_t offset, uint64_t count, const uint64_t *size, uint64_t chunk, IoPlan &plan) {
    if (offset > kMaxOffset || count > kMaxCount) return ERROR_INVALID_PARAMETER;
    plan = {std::min(count, chunk), false};
    if (size == nullptr) return 0;
    if (offset >= *size) return NTE_TOKEN_KEYSET_STORAGE_FULL;
    if (offset + plan.length > *size) {
        plan.length = *size - offset;
        plan.pastEnd = true;
    }
    return 0;
}

DWORD PlanWrite(uint64_t offset, uint64_t count, const uint64_t *size, uint64_t chunk, IoPlan &plan) {
    if (offset > kMaxOffset || count > kMaxCount) return ERROR_INVALID_PARAMETER;
    plan = {std::min(count, chunk), false};
    if (size != nullptr) {
        if (offset >= *size) return NTE_TOKEN_KEYSET_STORAGE_FULL;
        plan.pastEnd = offset + plan.length > *size;
        plan.length = std::min(plan.length, *size - offset);
    }
    plan.length = std::min(plan.length, chunk - offset % chunk);
    return 0;
}

DWORD IoResult(const IoPlan &plan, TRdrFileIoBlock_ &io, uint64_t moved) {
    io.length -= std::min(io.length, moved);
    if (plan.pastEnd) return NTE_TOKEN_KEYSET_STORAGE_FULL;
    return io.length == 0 ? 0 : RDR_STATUS_PARTIAL;
}

namespace {

constexpr uint64_t kUnitChunk = 248;
constexpr uint64_t kLargestUnit = 4;

// Checks the request against the file and plans what the caller gets: `give` bytes from the offset, taken from
// `span` bytes that start at the unit's beginning (`lead` bytes before the offset).
struct UnitPlan {
    uint64_t lead, span, give;
    bool pastEnd;
    BYTE p1p2[2];
};
DWORD PlanUnits(const UnitFile &file, const TRdrFileIoBlock_ &io, UnitPlan &plan) {
    if (io.buffer == nullptr && io.length > 0) return ERROR_INVALID_PARAMETER;
    if (file.unit == 0 || file.unit > kLargestUnit || io.offset > file.unit * kMaxOffset ||
        io.length > file.unit * kMaxOffset)
        return ERROR_INVALID_PARAMETER;
    if (io.offset >= file.size) return NTE_TOKEN_KEYSET_STORAGE_FULL;
    const uint64_t wanted = std::min(io.length, kUnitChunk);
    plan.lead = io.offset % file.unit;
    const uint64_t start = io.offset - plan.lead;
    plan.span = std::min(plan.lead == 0 ? wanted : std::min(wanted + plan.lead, file.unit), file.size - start);
    plan.give = plan.span - plan.lead;
    plan.pastEnd = wanted > plan.give && io.offset + plan.give >= file.size;
    const uint64_t index = start / file.unit;
    plan.p1p2[0] = static_cast<BYTE>(index >> 8);
    plan.p1p2[1] = static_cast<BYTE>(index);
    return 0;
}

DWORD UnitResult(const UnitPlan &plan, TRdrFileIoBlock_ &io) {
    return IoResult(IoPlan{plan.give, plan.pastEnd}, io, plan.give);
}

}  // namespace

DWORD UnitRead(const UnitFile &file, TRdrFileIoBlock_ &io) {
    UnitPlan plan;
    if (const DWORD status = PlanUnits(file, io, plan); status != 0) return status;
    auto *buffer = static_cast<BYTE *>(io.buffer);
    const Apdu apdu{{0x00, 0xB0, plan.p1p2[0], plan.p1p2[1]}};
    if (plan.lead == 0) {
        if (plan.give == 0) return UnitResult(plan, io);
        if (const DWORD status = ExchangeFixed(file.link, file.mapper, file.tries, apdu, buffer, plan.give,
                                               file.wrongLength);
            status != 0)
            return status;
        return UnitResult(plan, io);
    }
    zt::SecretArray<BYTE, kLargestUnit> work;
    if (const DWORD status =
            ExchangeFixed(file.link, file.mapper, file.tries, apdu, work.data(), plan.span, file.wrongLength);
        status != 0)
        return status;
    memcpy(buffer, work.data() + plan.lead, plan.give);
    return UnitResult(plan, io);
}

DWORD UnitWrite(const UnitFile &file, TRdrFileIoBlock_ &io) {
    UnitPlan plan;
    if (const DWORD status = PlanUnits(file, io, plan); status != 0) return status;
    const auto *buffer = static_cast<const BYTE *>(io.buffer);
    const BYTE header[4] = {0x00, 0xD6, plan.p1p2[0], plan.p1p2[1]};
    if (plan.lead == 0) {
        if (plan.give == 0) return UnitResult(plan, io);
        if (const DWORD status = Exchange(file.link, file.mapper, file.tries,
                                          Apdu{{header[0], header[1], header[2], header[3]}, buffer, plan.give},
                                          nullptr, nullptr, kNoWrongLength);
            status != 0)
            return status;
        return UnitResult(plan, io);
    }
    // The bytes of the unit before the offset (and after the caller's, at the file's end) are the card's own.
    zt::SecretArray<BYTE, kLargestUnit> work;
    if (const DWORD status = ExchangeFixed(file.link, file.mapper, file.tries, Apdu{{0x00, 0xB0, header[2], header[3]}},
                                           work.data(), plan.span, file.wrongLength);
        status != 0)
        return status;
    memcpy(work.data() + plan.lead, buffer, plan.give);
    if (const DWORD status = Exchange(file.link, file.mapper, file.tries,
                                      Apdu{{header[0], header[1], header[2], header[3]}, work.data(), plan.span},
                                      nullptr, nullptr, kNoWrongLength);
        status != 0)
        return status;
    return UnitResult(plan, io);
}

DWORD OpenLetters(TRdrFolderEnum_ *enumeration, unsigned count) {
    if (enumeration == nullptr) return ERROR_INVALID_PARAMETER;
    auto *state = new (std::nothrow) LetterState{};
    if (state == nullptr) return NTE_NO_MEMORY;
    // A count the card should not give enumerates nothing: the caller then sees an empty card.
    state->count = static_cast<uint8_t>(count >= 1 && count <= sizeof(state->letters) ? count : 0);
    memcpy(state->letters, kLetters, state->count);
    state->more = state->count > 0;
    enumeration->private_part = state;
    enumeration->private_size = sizeof(LetterState);
    enumeration->name_capacity = kLetterNameSize;
    return 0;
}

DWORD NextLetter(TRdrFolderEnum_ *enumeration, char *letter) {
    LetterState *state = StateOf(enumeration);
    if (state == nullptr) return ERROR_INVALID_PARAMETER;
    if (state->cursor >= state->count) return ERROR_FILE_NOT_FOUND;
    if (enumeration->name == nullptr) {
        enumeration->name_capacity = kLetterNameSize;
        return 0;
    }
    if (enumeration->name_capacity == 0) {
        enumeration->name[0] = '\0';
        return ERROR_INVALID_PARAMETER;
    }
    const char next = state->letters[state->cursor++];
    enumeration->name[0] = next;
    enumeration->name[1] = '\0';
    enumeration->name_capacity = kLetterNameSize;
    state->more = state->cursor < state->count;
    if (letter != nullptr) *letter = next;
    return 0;
}

DWORD CloseLetters(void *, void *block) {
    auto *enumeration = static_cast<TRdrFolderEnum_ *>(block);
    LetterState *state = StateOf(enumeration);
    if (state == nullptr) return ERROR_INVALID_PARAMETER;
    delete state;
    enumeration->private_part = nullptr;
    enumeration->private_size = 0;
    return 0;
}

DWORD FolderNameData(const TRdrFolderOpenBlock_ *open, size_t limit, BYTE *data, uint64_t *length) {
    const size_t name = strnlen(open->name, open->name_length);
    if (name * 2 > limit) return ERROR_INVALID_PARAMETER;
    memset(data, 0, name * 2);
    memcpy(data, open->name, name);
    *length = name * 2;
    return 0;
}

void AnswerUniqueName(TSupSysStringBlock_ *text, const char *name, uint64_t reported) {
    const size_t copied = std::min<size_t>(text->length, strlen(name));
    memcpy(text->buffer, name, copied);
    text->buffer[copied] = '\0';
    text->length = reported;
}

DWORD AnswerNickname(void *block, const char *nickname) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    memcpy(block, nickname, strlen(nickname) + 1);
    return 0;
}

DWORD AnswerName(void *block, const char *name, bool withZero) {
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    if (text == nullptr) return ERROR_INVALID_PARAMETER;
    const size_t length = strlen(name);
    if (text->buffer == nullptr || text->length < length + (withZero ? 1 : 0)) {
        const bool asked = text->buffer != nullptr;
        text->length = length;
        return asked ? ERROR_MORE_DATA : 0;
    }
    memcpy(text->buffer, name, length + 1);
    text->length = length;
    return 0;
}

DWORD AnswerIds(void *block, const IdsRows &rows) {
    auto *ids = static_cast<TSupSysIdsBlock_ *>(block);
    if (ids == nullptr) return ERROR_INVALID_PARAMETER;
    ids->count = std::size(rows);
    ids->rows = rows;
    return 0;
}

DWORD AnswerInstance(void *block, TSupportResource_ *resource) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    *static_cast<TSupportResource_ **>(block) = resource;
    return 0;
}

DWORD AnswerParam(void *block, uint32_t passwordFlags, uint32_t universalFlags) {
    auto *param = static_cast<TRdrParamBlock_ *>(block);
    if (param == nullptr) return ERROR_INVALID_PARAMETER;
    switch (param->param) {
    case RDR_PARAM_PASSWORD_FLAGS:
        param->value = passwordFlags;
        return 0;
    case RDR_PARAM_UNIVERSAL_FLAGS:
        param->value = universalFlags;
        return 0;
    default:
        return NTE_NOT_SUPPORTED;
    }
}

void AnswerAuthInfo(TRdrAuthBlock_ *auth, uint32_t format, uint32_t maximum, uint32_t minimum) {
    auth->selector = format;
    auth->data = reinterpret_cast<void *>(static_cast<uintptr_t>(maximum));
    auth->value = minimum;
}

DWORD AnswerPasswordType(void *context, void *block, uint32_t kindGroup) {
    auto *type = static_cast<TSupSysPasswordTypeBlock_ *>(block);
    if (context == nullptr || type == nullptr || RDR_KIND_GROUP(type->kind_in_type_out) != kindGroup)
        return ERROR_INVALID_PARAMETER;
    type->kind_in_type_out = kindGroup | kPasswordTypeBit;
    return 0;
}

}  // namespace zt::simple
