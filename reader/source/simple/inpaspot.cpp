// The inpaspot card module (tables inpaspot, inpaspot1 and inpaspot2): up to four one-letter containers in the
// card's applet, reached with the applet's own commands, a PIN with the card's parameters and a day number, and
// the rule that asks for a login once before asking for new passwords.
#include <stdio.h>
#include <string.h>

#include <iterator>

#include "simple/simple_cards.h"
#include "simple_frame.h"
#include "support/modules.h"
#include "support/resource.h"

namespace zt::simple {

SUPPORT_DEFINE_RESOURCE(kInpaspotResource, INPASPOT_once_init, "librdrinpaspot.cat", "UNDEFINED");

namespace {

constexpr char kDefaultPinKey[] = "\\CONFIG\\KeyCarriers\\inpaspot\\DefaultPIN";
constexpr BYTE kAid[] = {0xF6, 0x43, 0x49, 0x4E, 0x50, 0x41, 0x53, 0x50, 0x4F, 0x54, 0x01};
constexpr BYTE kClass = 0x80;
constexpr uint64_t kChunk = 254;
constexpr size_t kFolderDataLimit = 200;
constexpr size_t kSerialLength = 4;
constexpr size_t kPinParamsLength = 9;
constexpr size_t kDayNumberLength = 4;
constexpr uint64_t kUniqueLength = 17;
constexpr uint32_t kPinKind = 0x30;
constexpr uint32_t kPinKindNibble = 3;
constexpr uint32_t kPasswordFlags = 0x1004;
constexpr uint32_t kUniversalSet = 0x01, kUniversalCleared = 0x16;
constexpr uint32_t kAuthFormat = 3, kAuthMaximum = 8;
// Byte 0 of the PIN parameters: bit 1 asks for the day number, bit 2 says byte 4 is the minimum length.
constexpr BYTE kPinFlagDayNumber = 0x02, kPinFlagMinimum = 0x04;
constexpr size_t kPinMinimumByte = 4;

enum Ins : BYTE {
    kReadSerial = 0xC4,
    kOpenFile = 0xE0,
    kFileSize = 0xE6,
    kCloseFile = 0xE2,
    kChangeSize = 0xE8,
    kDeleteFile = 0xE4,
    kRead = 0xEA,
    kWrite = 0xEC,
    kFolderCount = 0xC2,
    kOpenFolder = 0xD0,
    kClearFolder = 0xD4,
    kVerify = 0x20,
    kChangePin = 0x24,
    kLogOut = 0x22,
};
constexpr BYTE kPinParamsP1 = 0x03;

constexpr StatusTable<10> kStatus{{
                                      {0x63C0, 0x63C0, SCARD_W_CHV_BLOCKED},
                                      {0x63C1, 0x63CF, SCARD_W_WRONG_CHV, true},
                                      {0x62F3, 0x62F3, NTE_TOKEN_KEYSET_STORAGE_FULL},
                                      {0x6B00, 0x6B00, NTE_TOKEN_KEYSET_STORAGE_FULL},
                                      {0x6982, 0x6982, RDR_REQ_AUTH_PIN},
                                      {0x6983, 0x6983, SCARD_W_CHV_BLOCKED},
                                      {0x6985, 0x6985, RDR_REQ_REOPEN_FOLDER},
                                      {0x6A80, 0x6A80, ERROR_PASSWORD_EXPIRED},
                                      {0x6A82, 0x6A82, ERROR_FILE_NOT_FOUND},
                                      {0x6D00, 0x6D00, RDR_REQ_SELECT_APPLET},
                                  },
                                  SCARD_W_UNSUPPORTED_CARD};

struct Context {
    CardLink link;
    uint64_t fileSize;
    uint32_t tries;
    BYTE pinParams[kPinParamsLength];
    bool paramsRead;
    bool paramsStatus;  // the parameters came with a status word other than 9000
    uint32_t loginAsked;
};

Context *Of(void *context) { return static_cast<Context *>(context); }

Apdu Command(BYTE ins, BYTE p1 = 0, BYTE p2 = 0) { return Apdu{{kClass, ins, p1, p2}}; }

DWORD Send(Context &c, const Apdu &apdu) {
    return Exchange(c.link, inpaspot_error, &c.tries, apdu, nullptr, nullptr, kNoWrongLength);
}
DWORD SendFixed(Context &c, const Apdu &apdu, BYTE *answer, uint64_t length) {
    return ExchangeFixed(c.link, inpaspot_error, &c.tries, apdu, answer, length, SCARD_W_UNSUPPORTED_CARD);
}

// A 6982 asks for a login once; the second in a row asks for new passwords. The lock starts the rule afresh.
DWORD RetryRule(Context &c, DWORD status) {
    if (status == 0) return 0;
    if (status == RDR_REQ_AUTH_PIN) {
        c.loginAsked = !c.loginAsked;
        return c.loginAsked ? RDR_REQ_AUTH_PIN : RDR_REQ_CHANGE_ALL_PASSWORDS;
    }
    c.loginAsked = 0;
    return status == RDR_REQ_REOPEN_FOLDER ? RDR_REQ_AUTH_PIN : status;
}

DWORD SelectApplet(Context &c) {
    Apdu select{{0x00, 0xA4, 0x04, 0x00}, kAid, sizeof(kAid)};
    return Send(c, select);
}

// The PIN parameters, once per attachment.
DWORD ReadPinParams(Context &c) {
    if (c.paramsRead) return 0;
    BYTE answer[kPinParamsLength] = {};
    uint64_t length = sizeof(answer);
    const DWORD status = Exchange(c.link, inpaspot_error, &c.tries, Command(kFolderCount, kPinParamsP1), answer,
                                  &length, SCARD_W_UNSUPPORTED_CARD);
    if (status == SCARD_W_REMOVED_CARD) return status;
    // A status word other than 9000 still leaves the parameters the card sent; a block of another size none.
    if (length != kPinParamsLength) return SCARD_W_UNSUPPORTED_CARD;
    memcpy(c.pinParams, answer, sizeof(answer));
    c.paramsRead = true;
    c.paramsStatus = status != 0;
    return 0;
}

// VERIFY or CHANGE PIN with the PIN block, and the day number when the card asks for it.
DWORD SendPin(Context &c, BYTE ins, const PinBlock &pin, bool withDay) {
    zt::SecretArray<BYTE, kPinBlockSize + kDayNumberLength> data;
    memcpy(data.data(), pin.data(), kPinBlockSize);
    uint64_t length = kPinBlockSize;
    if (withDay) {
        const uint32_t day = DayNumber(simpleClock());
        for (size_t i = 0; i < kDayNumberLength; ++i)
            data[kPinBlockSize + i] = static_cast<BYTE>(day >> (8 * (kDayNumberLength - 1 - i)));
        length += kDayNumberLength;
    }
    Apdu apdu = Command(ins);
    apdu.data = data.data();
    apdu.dataLength = length;
    return Send(c, apdu);
}

// ---- Handlers ----

DWORD Register(void *, void *block) { return RegisterNew<Context>(block); }
DWORD Duplicate(void *context, void *block) { return DuplicateNew<Context>(context, block); }

DWORD Nickname(void *, void *block) { return AnswerNickname(block, "INPASPOT"); }
DWORD Nickname1(void *, void *block) { return AnswerNickname(block, "INPASPOT1"); }
DWORD Nickname2(void *, void *block) { return AnswerNickname(block, "INPASPOT2"); }
DWORD Instance(void *, void *block) { return AnswerInstance(block, &kInpaspotResource); }

constexpr IdsRows kIds = {{SUPSYS_KIND_TEXT, 0x3000, kIdsStrings}, {SUPSYS_KIND_ICON, 0x3000, kIdsIcons}};
constexpr IdsRows kIds1 = {{SUPSYS_KIND_TEXT, 0x2000, kIdsStrings}, {SUPSYS_KIND_ICON, 0x2000, kIdsIcons}};
constexpr IdsRows kIds2 = {{SUPSYS_KIND_TEXT, 0x4000, kIdsStrings}, {SUPSYS_KIND_ICON, 0x3000, kIdsIcons}};
DWORD Ids(void *, void *block) { return AnswerIds(block, kIds); }
DWORD Ids1(void *, void *block) { return AnswerIds(block, kIds1); }
DWORD Ids2(void *, void *block) { return AnswerIds(block, kIds2); }

// Support flags only: three bits in one byte.
DWORD SystemFlags(void *, void *block) {
    constexpr BYTE kSupportBits = 0xC0;
    constexpr uint64_t kSupportCount = 3;
    auto *query = static_cast<TSupSysFlagBlock_ *>(block);
    if (query == nullptr || query->group != SUPSYS_FLAG_GROUP_SUPPORT || query->bits == nullptr) return 0;
    const uint64_t asked = query->count < kSupportCount ? query->count : kSupportCount;
    if (asked > 0) query->bits[0] = kSupportBits;
    query->count = kSupportCount;
    return 0;
}

DWORD Lock(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    Of(context)->loginAsked = 0;
    return 0;
}

void ForgetPinParams(Context &c) {
    memset(c.pinParams, 0, sizeof(c.pinParams));
    c.paramsRead = c.paramsStatus = false;
}

DWORD ConnectCarrierModule(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    ForgetPinParams(c);
    return KeepTransport(c.link, static_cast<TReaderTransport_ *>(block)) ? 0 : ERROR_INVALID_PARAMETER;
}

// The same handler serves the older connect id, whose block is no transport: the module then only starts its
// PIN parameters afresh and keeps the transport it was attached with.
DWORD ConnectCarrier(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    ForgetPinParams(*Of(context));
    return 0;
}

DWORD DisconnectCarrier(void *context, void *) { return context == nullptr ? ERROR_INVALID_PARAMETER : 0; }

DWORD GetParam(void *context, void *block) {
    auto *param = static_cast<TRdrParamBlock_ *>(block);
    if (context == nullptr || param == nullptr) return ERROR_INVALID_PARAMETER;
    return AnswerParam(block, kPasswordFlags, (param->value | kUniversalSet) & ~kUniversalCleared);
}

DWORD GetAuthInfo(void *context, void *block) {
    auto *auth = static_cast<TRdrAuthBlock_ *>(block);
    if (context == nullptr || auth == nullptr || auth->kind != kPinKind) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    if (const DWORD status = ReadPinParams(c); status != 0) return status;
    const uint32_t minimum = (c.pinParams[0] & kPinFlagMinimum) ? c.pinParams[kPinMinimumByte] : 0;
    AnswerAuthInfo(auth, kAuthFormat, kAuthMaximum, minimum);
    return 0;
}

DWORD Select(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    return SelectApplet(*Of(context));
}

DWORD PasswordType(void *context, void *block) {
    auto *type = static_cast<TSupSysPasswordTypeBlock_ *>(block);
    if (context == nullptr || type == nullptr || ((type->kind_in_type_out >> 4) & 0xF) != kPinKindNibble)
        return ERROR_INVALID_PARAMETER;
    type->kind_in_type_out |= kPasswordTypeBit;
    return 0;
}

DWORD UniqueGet(void *context, void *block) {
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    if (context == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
    if (LengthOnly(text)) {
        text->length = kUniqueLength;
        return 0;
    }
    Context &c = *Of(context);
    if (const DWORD status = SelectApplet(c); status != 0) return status;
    BYTE serial[kSerialLength];
    if (const DWORD status = SendFixed(c, Command(kReadSerial), serial, sizeof(serial)); status != 0) return status;
    char name[kUniqueLength + 1];
    snprintf(name, sizeof(name), "INPASPOT_%02X%02X%02X%02X", serial[0], serial[1], serial[2], serial[3]);
    AnswerUniqueName(text, name, kUniqueLength);
    return 0;
}

DWORD FolderEnumOpen(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    BYTE count[2];
    if (const DWORD status = ExchangeFixed(Of(context)->link, inpaspot_error, &Of(context)->tries,
                                           Command(kFolderCount), count, sizeof(count), NTE_NO_MEMORY);
        status != 0)
        return status;
    constexpr unsigned kMaxFolders = 4;
    return OpenLetters(static_cast<TRdrFolderEnum_ *>(block), count[1] <= kMaxFolders ? count[1] : 0);
}

DWORD FolderEnumNext(void *, void *block) { return NextLetter(static_cast<TRdrFolderEnum_ *>(block)); }

DWORD FolderOpen(void *context, void *block) {
    auto *open = static_cast<const TRdrFolderOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    if (OpensRoot(open)) return SelectApplet(c);
    BYTE data[kFolderDataLimit];
    Apdu apdu = Command(kOpenFolder);
    if (const DWORD status = FolderNameData(open, sizeof(data), data, &apdu.dataLength); status != 0) return status;
    apdu.data = data;
    const DWORD status = Send(c, apdu);
    return status == RDR_REQ_REOPEN_FOLDER ? RDR_REQ_SELECT_APPLET : status;
}

DWORD FolderClear(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD status = Send(*Of(context), Command(kClearFolder));
    return status == RDR_REQ_REOPEN_FOLDER ? ERROR_FILE_NOT_FOUND : status;
}

constexpr uint64_t kMaxFileNumber = 0xFFFF;
constexpr uint64_t kMaxFileSize = 0xFFFF;  // the size travels in P1 P2

DWORD FileOpen(void *context, void *block) {
    auto *open = static_cast<const TRdrFileOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr) return ERROR_INVALID_PARAMETER;
    if (open->mode.bits < 8 || open->flags < 1 || open->flags > kMaxFileNumber) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    c.fileSize = 0;
    BYTE answer[4];
    if (const DWORD status =
            SendFixed(c, Command(kOpenFile, 0, static_cast<BYTE>(open->flags)), answer, sizeof(answer));
        status != 0)
        return status;
    c.fileSize = BigEndian16(answer + 2);
    return 0;
}

DWORD FileSize(void *context, void *block) {
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (context == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    BYTE answer[2];
    if (const DWORD status = SendFixed(*Of(context), Command(kFileSize), answer, sizeof(answer)); status != 0)
        return status;
    size->size = BigEndian16(answer);
    return 0;
}

// The card's answer to CLOSE FILE does not matter, but a card gone from the reader does: the caller must not take
// the file it just wrote for safely closed.
DWORD FileClose(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD status = Send(*Of(context), Command(kCloseFile));
    Of(context)->fileSize = 0;
    return status == SCARD_W_REMOVED_CARD ? status : 0;
}

DWORD FileChsize(void *context, void *block) {
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (context == nullptr || size == nullptr || size->size > kMaxFileSize) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    const uint64_t wanted = size->size;
    BYTE answer[2];
    DWORD status = SendFixed(c, Command(kChangeSize, static_cast<BYTE>(wanted >> 8), static_cast<BYTE>(wanted)), answer,
                             sizeof(answer));
    if (status == ERROR_PASSWORD_EXPIRED) status = SCARD_E_CARD_UNSUPPORTED;
    if (const DWORD ruled = RetryRule(c, status); ruled != 0) return ruled;
    c.fileSize = BigEndian16(answer);
    size->size = c.fileSize;
    return c.fileSize < wanted ? SCARD_E_CARD_UNSUPPORTED : 0;
}

DWORD FileUnlink(void *context, void *block) {
    auto *unlink = static_cast<const TRdrFileUnlinkBlock_ *>(block);
    if (context == nullptr || unlink == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    return RetryRule(c, Send(c, Command(kDeleteFile, 0, static_cast<BYTE>(unlink->flags))));
}

DWORD FileRead(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (context == nullptr || io == nullptr || (io->buffer == nullptr && io->length > 0))
        return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    IoPlan plan;
    if (const DWORD status = PlanRead(io->offset, io->length, &c.fileSize, kChunk, plan); status != 0) return status;
    uint64_t received = plan.length;
    const Apdu apdu = Command(kRead, static_cast<BYTE>(io->offset >> 8), static_cast<BYTE>(io->offset));
    const DWORD status = Exchange(c.link, inpaspot_error, &c.tries, apdu, static_cast<BYTE *>(io->buffer), &received,
                                  SCARD_W_UNSUPPORTED_CARD);
    if (const DWORD ruled = RetryRule(c, status); ruled != 0) return ruled;
    return IoResult(plan, *io, received);
}

DWORD FileWrite(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (context == nullptr || io == nullptr || (io->buffer == nullptr && io->length > 0))
        return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    IoPlan plan;
    if (const DWORD status = PlanWrite(io->offset, io->length, &c.fileSize, kChunk, plan); status != 0) return status;
    Apdu apdu = Command(kWrite, static_cast<BYTE>(io->offset >> 8), static_cast<BYTE>(io->offset));
    apdu.data = static_cast<const BYTE *>(io->buffer);
    apdu.dataLength = plan.length;
    if (const DWORD ruled = RetryRule(c, Send(c, apdu)); ruled != 0) return ruled;
    return IoResult(plan, *io, plan.length);
}

DWORD Login(void *context, void *block) {
    auto *login = static_cast<TRdrLoginBlock_ *>(block);
    if (context == nullptr || login == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    PinBlock pin;
    if (const DWORD status = MakePinBlock(login->password, login->length, true, kDefaultPinKey, pin); status != 0)
        return status;
    if (const DWORD status = ReadPinParams(c); status != 0) return status;
    const DWORD status = SendPin(c, kVerify, pin, (c.pinParams[0] & kPinFlagDayNumber) && !c.paramsStatus);
    if (status == SCARD_W_WRONG_CHV) login->word = c.tries;
    // 6982 after a PIN: the card wants it replaced.
    return status == RDR_REQ_AUTH_PIN ? RDR_REQ_SET_NEW_PASSWORD : status;
}

DWORD PasswdChange(void *context, void *block) {
    auto *change = static_cast<const TRdrChangeBlock_ *>(block);
    if (context == nullptr || change == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    const PinChange wanted = ChangeOf(*change);
    PinBlock pin;
    if (const DWORD status = MakePinBlock(wanted.text, wanted.length, true, kDefaultPinKey, pin); status != 0)
        return status;
    if (const DWORD status = ReadPinParams(c); status != 0) return status;
    return SendPin(c, kChangePin, pin, c.pinParams[0] & kPinFlagDayNumber);
}

DWORD Logout(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return Send(*Of(context), Command(kLogOut));
}

// The three tables differ in the nickname, the catalogue numbers and, for inpaspot2, the folder enumeration.
#define INPASPOT_TABLE(nickname, ids, enumeration)                                                                   \
    {                                                                                                                \
        {SUPSYS_FUN_INFO_NICKNAME, nickname}, {SUPSYS_FUN_INFO_INSTANCE, Instance},                                  \
            {SUPSYS_FUN_CONTEXT_DUP, Duplicate}, {SUPSYS_FUN_CONTEXT_FREE, FreeContext<Context>},                    \
            {SUPSYS_FUN_INFO_IDS, ids}, {SUPSYS_FUN_INFO_FLAGS, SystemFlags},                                        \
            {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport}, {SUPSYS_FUN_REGISTER, Register},                  \
            {SUPSYS_FUN_UNREGISTER, FreeContext<Context>}, {SUPSYS_FUN_LOCK, Lock},                                  \
            {SUPSYS_FUN_CONNECT_CARRIER, ConnectCarrier}, {SUPSYS_FUN_DISCONNECT_CARRIER, DisconnectCarrier},        \
            {SUPSYS_FUN_GET_PARAM, GetParam}, {SUPSYS_FUN_GET_AUTH_INFO, GetAuthInfo},                               \
            {SUPSYS_FUN_SELECT_APPLET, Select}, {SUPSYS_FUN_PASSWORD_TYPE, PasswordType},                            \
            {SUPSYS_FUN_CONNECT_CARRIER_MODULE, ConnectCarrierModule}, {SUPSYS_FUN_UNIQUE_GET, UniqueGet},           \
            enumeration{SUPSYS_FUN_FOLDER_OPEN, FolderOpen}, {SUPSYS_FUN_LOGOUT, Logout}, {SUPSYS_FUN_LOGIN, Login}, \
            {SUPSYS_FUN_FOLDER_CLEAR, FolderClear}, {SUPSYS_FUN_FILE_OPEN, FileOpen},                                \
            {SUPSYS_FUN_FILE_CLOSE, FileClose}, {SUPSYS_FUN_FILE_UNLINK, FileUnlink},                                \
            {SUPSYS_FUN_CHANGE_PIN, PasswdChange}, {SUPSYS_FUN_FILE_READ, FileRead},                                 \
            {SUPSYS_FUN_FILE_WRITE, FileWrite}, {SUPSYS_FUN_FILE_CHSIZE, FileChsize},                                \
            {SUPSYS_FUN_FILE_SIZE, FileSize},                                                                        \
    }
#define INPASPOT_ENUMERATION                                                                      \
    {SUPSYS_FUN_FOLDER_ENUM_OPEN, FolderEnumOpen}, {SUPSYS_FUN_FOLDER_ENUM_NEXT, FolderEnumNext}, \
        {SUPSYS_FUN_FOLDER_ENUM_CLOSE, CloseLetters},

constexpr TSupSysFunction_ kInpaspot[] = INPASPOT_TABLE(Nickname, Ids, INPASPOT_ENUMERATION);
constexpr TSupSysFunction_ kInpaspot1[] = INPASPOT_TABLE(Nickname1, Ids1, INPASPOT_ENUMERATION);
constexpr TSupSysFunction_ kInpaspot2[] = INPASPOT_TABLE(Nickname2, Ids2, );
#undef INPASPOT_TABLE
#undef INPASPOT_ENUMERATION

static_assert(std::size(kInpaspot) == 33 && supsys_table_sorted(kInpaspot));
static_assert(std::size(kInpaspot1) == 33 && supsys_table_sorted(kInpaspot1));
static_assert(std::size(kInpaspot2) == 30 && supsys_table_sorted(kInpaspot2));

constexpr TSupSysFunctionTable_ kTable{std::size(kInpaspot), kInpaspot};
constexpr TSupSysFunctionTable_ kTable1{std::size(kInpaspot1), kInpaspot1};
constexpr TSupSysFunctionTable_ kTable2{std::size(kInpaspot2), kInpaspot2};

// The getters are found by the loader whatever the symbol visibility of the host binary.
const bool gettersKnown = [] {
    support_register_builtin_symbol("inpaspot_media_get_table", reinterpret_cast<void *>(&inpaspot_media_get_table));
    support_register_builtin_symbol("inpaspot1_media_get_table", reinterpret_cast<void *>(&inpaspot1_media_get_table));
    support_register_builtin_symbol("inpaspot2_media_get_table", reinterpret_cast<void *>(&inpaspot2_media_get_table));
    return true;
}();

}  // namespace

DWORD inpaspot_error(uint16_t status, void *tries) { return MapStatus(kStatus, status, tries); }

}  // namespace zt::simple

extern "C" {

const TSupSysFunctionTable_ *inpaspot_media_get_table(void) { return &zt::simple::kTable; }
const TSupSysFunctionTable_ *inpaspot1_media_get_table(void) { return &zt::simple::kTable1; }
const TSupSysFunctionTable_ *inpaspot2_media_get_table(void) { return &zt::simple::kTable2; }

}  // extern "C"
