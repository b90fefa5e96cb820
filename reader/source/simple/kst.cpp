// The kst card module (table morphokst): one-letter containers in the KST applet, files selected by number that
// never shrink (a delete empties the file), the card serial read at selection, and the module's information texts.
#include <stdio.h>
#include <string.h>

#include <iterator>

#include "simple/simple_cards.h"
#include "simple_frame.h"
#include "support/modules.h"
#include "support/resource.h"

namespace zt::simple {

SUPPORT_DEFINE_RESOURCE(kKstResource, KST_once_init, "librdrkst.cat", "UNDEFINED");

namespace {

constexpr char kDefaultPinKey[] = "\\CONFIG\\KeyCarriers\\morphokst\\DefaultPIN";
constexpr BYTE kAid[] = {0xF6, 0x4D, 0x6F, 0x72, 0x70, 0x68, 0x6F, 0x4B, 0x73, 0x74, 0x01};
constexpr BYTE kClass = 0x80;
constexpr uint64_t kChunk = 254;
constexpr size_t kFolderDataLimit = 512;
constexpr size_t kSerialLength = 4;
constexpr uint64_t kUniqueLength = 18;
constexpr uint32_t kPinKindGroup = 0x30;
constexpr uint32_t kPasswordFlags = 0x1004;
constexpr uint32_t kUniversalFlags = 0x01;
constexpr uint32_t kAuthFormat = 3, kAuthMaximum = 8, kAuthMinimum = 0;
constexpr uint32_t kFirstTries = 3;
constexpr uint64_t kMaxFileNumber = 0xFFFF;
constexpr uint64_t kMaxFileSize = 0xFFFF;  // the size travels in P1 P2
constexpr char kCopyright[] = "Zentaro simple card modules.";  // 29 bytes with the zero byte
constexpr char kCompany[] = "Engine";  // 7 bytes with the zero byte
static_assert(sizeof(kCopyright) == 29 && sizeof(kCompany) == 7);

enum Ins : BYTE {
    kGetData = 0xCA,
    kSelectFile = 0xA4,
    kFileSize = 0xB2,
    kRead = 0xB0,
    kWrite = 0xD0,
    kResize = 0xD2,
    kOpenFolder = 0xA2,
    kClearFolder = 0x0C,
    kVerify = 0x20,
    kChangePin = 0x24,
};
constexpr BYTE kSerialP1 = 0x01, kFolderCountP1 = 0x02;

constexpr StatusTable<9> kStatus{{
                                     {0x63C0, 0x63C0, SCARD_W_CHV_BLOCKED},
                                     {0x63C1, 0x63CF, SCARD_W_WRONG_CHV, true},
                                     {0x62F3, 0x62F3, NTE_PROVIDER_DLL_FAIL},
                                     {0x6B00, 0x6B00, NTE_PROVIDER_DLL_FAIL},
                                     {0x65F0, 0x65F0, NTE_PROVIDER_DLL_FAIL},
                                     {0x6982, 0x6982, NTE_PROVIDER_DLL_FAIL},
                                     {0x6985, 0x6985, RDR_REQ_AUTH_PIN},
                                     {0x6A80, 0x6A80, NTE_TOKEN_KEYSET_STORAGE_FULL},
                                     {0x6A82, 0x6A82, ERROR_FILE_NOT_FOUND},
                                 },
                                 NTE_PROVIDER_DLL_FAIL};

struct Context {
    CardLink link;
    BYTE serial[kSerialLength];
    uint32_t tries;
    BYTE openFile;  // 0: none
};

Context *Of(void *context) { return static_cast<Context *>(context); }

Apdu Command(BYTE ins, BYTE p1 = 0, BYTE p2 = 0) { return Apdu{{kClass, ins, p1, p2}}; }

DWORD Send(Context &c, const Apdu &apdu) {
    return Exchange(c.link, kst_error, &c.tries, apdu, nullptr, nullptr, kNoWrongLength);
}
// Fixed-size answers of another length are the module's wrong answer.
DWORD SendFixed(Context &c, const Apdu &apdu, BYTE *answer, uint64_t length) {
    return ExchangeFixed(c.link, kst_error, &c.tries, apdu, answer, length, NTE_PROVIDER_DLL_FAIL);
}

DWORD SelectApplet(Context &c) {
    const Apdu select{{0x00, 0xA4, 0x04, 0x00}, kAid, sizeof(kAid)};
    return Send(c, select);
}

DWORD ReadSerial(Context &c, BYTE *serial) { return SendFixed(c, Command(kGetData, kSerialP1), serial, kSerialLength); }

DWORD SelectFile(Context &c, BYTE number) { return Send(c, Command(kSelectFile, 0, number)); }

DWORD ReadSize(Context &c, uint64_t &size) {
    BYTE answer[2];
    if (const DWORD status = SendFixed(c, Command(kFileSize), answer, sizeof(answer)); status != 0) return status;
    size = BigEndian16(answer);
    return 0;
}

DWORD Resize(Context &c, uint64_t size) {
    return Send(c, Command(kResize, static_cast<BYTE>(size >> 8), static_cast<BYTE>(size)));
}

// ---- Handlers ----

DWORD Register(void *, void *block) {
    const DWORD status = RegisterNew<Context>(block);
    if (status == 0) Of(static_cast<TSupSysRegisterBlock_ *>(block)->handler_context)->tries = kFirstTries;
    return status;
}

// A copy knows which file was open and nothing else.
DWORD Duplicate(void *context, void *block) {
    const DWORD status = DuplicateNew<Context>(context, block);
    if (status == 0) Of(*static_cast<void **>(block))->openFile = Of(context)->openFile;
    return status;
}

struct VersionBlock {
    uint64_t major, minor;
};
DWORD Version(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    *static_cast<VersionBlock *>(block) = {1, 0};
    return 0;
}

// A fixed text with its zero byte; `shortBuffer` is the answer to a buffer that does not hold it.
DWORD AnswerText(void *block, const char *text, size_t size, DWORD shortBuffer) {
    auto *answer = static_cast<TSupSysStringBlock_ *>(block);
    if (answer == nullptr) return ERROR_INVALID_PARAMETER;
    const uint64_t given = answer->length;
    answer->length = size;
    if (answer->buffer == nullptr) return 0;
    if (given < size) return shortBuffer;
    memcpy(answer->buffer, text, size);
    return 0;
}
DWORD Copyright(void *, void *block) {
    return AnswerText(block, kCopyright, sizeof(kCopyright), ERROR_INVALID_PARAMETER);
}
DWORD Company(void *, void *block) { return AnswerText(block, kCompany, sizeof(kCompany), NTE_NO_MEMORY); }
DWORD Nickname(void *, void *block) { return AnswerNickname(block, "MORPHOKST"); }
DWORD Name(void *, void *block) { return AnswerName(block, "Morpho KST"); }
DWORD Instance(void *, void *block) { return AnswerInstance(block, &kKstResource); }
constexpr IdsRows kIds = {{SUPSYS_KIND_TEXT, 0x1000, kIdsStrings}, {SUPSYS_KIND_ICON, 0x1000, kIdsIcons}};
DWORD Ids(void *, void *block) { return AnswerIds(block, kIds); }

DWORD ConnectCarrierModule(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    return KeepTransport(Of(context)->link, static_cast<TReaderTransport_ *>(block)) ? 0 : ERROR_INVALID_PARAMETER;
}

DWORD DisconnectCarrier(void *context, void *) { return context == nullptr ? ERROR_INVALID_PARAMETER : 0; }

DWORD GetParam(void *context, void *block) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return AnswerParam(block, kPasswordFlags, kUniversalFlags);
}

DWORD GetAuthInfo(void *context, void *block) {
    auto *auth = static_cast<TRdrAuthBlock_ *>(block);
    if (context == nullptr || auth == nullptr || RDR_KIND_GROUP(auth->kind) != kPinKindGroup)
        return ERROR_INVALID_PARAMETER;
    AnswerAuthInfo(auth, kAuthFormat, kAuthMaximum, kAuthMinimum);
    return 0;
}

DWORD PasswordType(void *context, void *block) { return AnswerPasswordType(context, block, kPinKindGroup); }

DWORD Select(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    if (const DWORD status = SelectApplet(c); status != 0) return status;
    return ReadSerial(c, c.serial);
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
    if (const DWORD status = ReadSerial(c, serial); status != 0) return status;
    char name[kUniqueLength + 1];
    snprintf(name, sizeof(name), "MorphoKst_%02X%02X%02X%02X", serial[0], serial[1], serial[2], serial[3]);
    AnswerUniqueName(text, name, kUniqueLength);
    return 0;
}

DWORD FolderEnumOpen(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    BYTE count[2];
    if (const DWORD status = SendFixed(*Of(context), Command(kGetData, kFolderCountP1), count, sizeof(count));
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
    return Send(c, apdu);
}

DWORD FolderClear(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return Send(*Of(context), Command(kClearFolder));
}

DWORD FileOpen(void *context, void *block) {
    auto *open = static_cast<const TRdrFileOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr || open->flags < 1 || open->flags > kMaxFileNumber)
        return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    const BYTE number = static_cast<BYTE>(open->flags);
    if (const DWORD status = SelectFile(c, number); status != 0) return status;
    c.openFile = number;
    return 0;
}

DWORD FileClose(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    if (c.openFile == 0) return 0;
    const DWORD status = SelectFile(c, 0);
    if (status != 0 && status != RDR_REQ_AUTH_PIN) return status;
    c.openFile = 0;
    return 0;
}

DWORD FileSize(void *context, void *block) {
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (context == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    if (c.openFile == 0) return RDR_REQ_REOPEN_FILE;
    return ReadSize(c, size->size);
}

// Files never shrink: a smaller size leaves the file as it is, and the block as asked.
DWORD FileChsize(void *context, void *block) {
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (context == nullptr || size == nullptr || size->size > kMaxFileSize) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    if (c.openFile == 0) return RDR_REQ_REOPEN_FILE;
    uint64_t current = 0;
    if (const DWORD status = ReadSize(c, current); status != 0) return status;
    return current < size->size ? Resize(c, size->size) : 0;
}

// Files are emptied, not removed.
DWORD FileUnlink(void *context, void *block) {
    auto *unlink = static_cast<const TRdrFileUnlinkBlock_ *>(block);
    if (context == nullptr || unlink == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    const BYTE number = static_cast<BYTE>(unlink->flags);
    if (const DWORD status = SelectFile(c, number); status != 0) return status;
    c.openFile = number;
    return Resize(c, 0);
}

DWORD FileRead(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (context == nullptr || io == nullptr || (io->buffer == nullptr && io->length > 0))
        return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    if (c.openFile == 0) return RDR_REQ_REOPEN_FILE;
    IoPlan plan;
    if (const DWORD status = PlanRead(io->offset, io->length, nullptr, kChunk, plan); status != 0) return status;
    uint64_t received = plan.length;
    const Apdu apdu = Command(kRead, static_cast<BYTE>(io->offset >> 8), static_cast<BYTE>(io->offset));
    if (const DWORD status = Exchange(c.link, kst_error, &c.tries, apdu, static_cast<BYTE *>(io->buffer), &received,
                                      NTE_PROVIDER_DLL_FAIL);
        status != 0)
        return status;
    return IoResult(plan, *io, received);
}

DWORD FileWrite(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (context == nullptr || io == nullptr || (io->buffer == nullptr && io->length > 0))
        return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    if (c.openFile == 0) return RDR_REQ_REOPEN_FILE;
    IoPlan plan;
    if (const DWORD status = PlanWrite(io->offset, io->length, nullptr, kChunk, plan); status != 0) return status;
    Apdu apdu = Command(kWrite, static_cast<BYTE>(io->offset >> 8), static_cast<BYTE>(io->offset));
    apdu.data = static_cast<const BYTE *>(io->buffer);
    apdu.dataLength = plan.length;
    if (const DWORD status = Send(c, apdu); status != 0) return status;
    return IoResult(plan, *io, plan.length);
}

DWORD SendPin(Context &c, BYTE ins, const char *text, uint64_t length) {
    PinBlock pin;
    if (const DWORD status = MakePinBlock(text, length, false, kDefaultPinKey, pin); status != 0) return status;
    Apdu apdu = Command(ins);
    apdu.data = pin.data();
    apdu.dataLength = kPinBlockSize;
    return Send(c, apdu);
}

DWORD Login(void *context, void *block) {
    auto *login = static_cast<TRdrLoginBlock_ *>(block);
    if (context == nullptr || login == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    const DWORD status = SendPin(c, kVerify, login->password, login->length);
    if (status == SCARD_W_WRONG_CHV) login->word = c.tries;
    return status;
}

DWORD PasswdChange(void *context, void *block) {
    auto *change = static_cast<const TRdrChangeBlock_ *>(block);
    if (context == nullptr || change == nullptr) return ERROR_INVALID_PARAMETER;
    const PinChange wanted = ChangeOf(*change);
    return SendPin(*Of(context), kChangePin, wanted.text, wanted.length);
}

// A card taken out has logged out too.
DWORD Logout(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD status = Send(*Of(context), Command(kVerify));
    return status == SCARD_W_REMOVED_CARD ? 0 : status;
}

constexpr TSupSysFunction_ kKst[] = {
    {SUPSYS_FUN_INFO_VERSION, Version},
    {SUPSYS_FUN_INFO_NICKNAME, Nickname},
    {SUPSYS_FUN_INFO_NAME, Name},
    {SUPSYS_FUN_INFO_COPYRIGHT, Copyright},
    {SUPSYS_FUN_INFO_INSTANCE, Instance},
    {SUPSYS_FUN_CONTEXT_DUP, Duplicate},
    {SUPSYS_FUN_CONTEXT_FREE, FreeContext<Context>},
    {SUPSYS_FUN_INFO_IDS, Ids},
    {SUPSYS_FUN_INFO_COMPANY, Company},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_REGISTER, Register},
    {SUPSYS_FUN_UNREGISTER, FreeContext<Context>},
    {SUPSYS_FUN_DISCONNECT_CARRIER, DisconnectCarrier},
    {SUPSYS_FUN_GET_PARAM, GetParam},
    {SUPSYS_FUN_GET_AUTH_INFO, GetAuthInfo},
    {SUPSYS_FUN_SELECT_APPLET, Select},
    {SUPSYS_FUN_PASSWORD_TYPE, PasswordType},
    {SUPSYS_FUN_CONNECT_CARRIER_MODULE, ConnectCarrierModule},
    {SUPSYS_FUN_UNIQUE_GET, UniqueGet},
    {SUPSYS_FUN_FOLDER_ENUM_OPEN, FolderEnumOpen},
    {SUPSYS_FUN_FOLDER_ENUM_NEXT, FolderEnumNext},
    {SUPSYS_FUN_FOLDER_ENUM_CLOSE, CloseLetters},
    {SUPSYS_FUN_FOLDER_OPEN, FolderOpen},
    {SUPSYS_FUN_LOGOUT, Logout},
    {SUPSYS_FUN_LOGIN, Login},
    {SUPSYS_FUN_FOLDER_CLEAR, FolderClear},
    {SUPSYS_FUN_FILE_OPEN, FileOpen},
    {SUPSYS_FUN_FILE_CLOSE, FileClose},
    {SUPSYS_FUN_FILE_UNLINK, FileUnlink},
    {SUPSYS_FUN_CHANGE_PIN, PasswdChange},
    {SUPSYS_FUN_FILE_READ, FileRead},
    {SUPSYS_FUN_FILE_WRITE, FileWrite},
    {SUPSYS_FUN_FILE_CHSIZE, FileChsize},
    {SUPSYS_FUN_FILE_SIZE, FileSize},
};
static_assert(std::size(kKst) == 34 && supsys_table_sorted(kKst));

constexpr TSupSysFunctionTable_ kTable{std::size(kKst), kKst};

const bool getterKnown = [] {
    support_register_builtin_symbol("morphokst_media_get_table", reinterpret_cast<void *>(&morphokst_media_get_table));
    return true;
}();

}  // namespace

DWORD kst_error(uint16_t status, void *tries) { return MapStatus(kStatus, status, tries); }

}  // namespace zt::simple

extern "C" const TSupSysFunctionTable_ *morphokst_media_get_table(void) { return &zt::simple::kTable; }
