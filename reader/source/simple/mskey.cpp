// The mskey card module: containers in sixteen one-letter folders that are ranges of file identifiers (the folder
// base), files of fixed size whose size comes with their selection, ISO commands in 192-byte chunks, and a user
// PIN. The module has no nickname or name of its own: those texts come from its catalogue.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>

#include "simple/simple_cards.h"
#include "simple_frame.h"
#include "support/modules.h"
#include "support/resource.h"

namespace zt::simple {

SUPPORT_DEFINE_RESOURCE(kMskeyResource, MSKEY_once_init, "librdrmskey.cat", "UNDEFINED");

namespace {

constexpr char kDefaultPinKey[] = "\\CONFIG\\KeyCarriers\\mskey\\DefaultPIN";
constexpr char kDefaultConnect[] = "Default";
constexpr BYTE kAid[] = {'M', 'S', 'K', 'E', 'Y', 'K', 'C'};
constexpr size_t kSerialLength = 4;
constexpr uint32_t kUserKindGroup = 0x20;
constexpr uint32_t kPasswordFlags = 0x22;
constexpr uint32_t kUniversalFlags = 0x11;
constexpr uint32_t kAuthFormat = 5, kAuthMaximum = 8, kAuthMinimum = 0;
constexpr uint32_t kLastFileNumber = 7;
// File number 7 (the default-key file) is one file that every folder shares.
constexpr BYTE kSharedFileNumber = 7;
constexpr BYTE kSharedFileId = 0x07;
constexpr unsigned kFolders = 16;
constexpr unsigned kFolderSpan = 16;
constexpr uint64_t kFcpLength = 255;
constexpr uint64_t kFcpMinimum = 6;

constexpr StatusTable<9> kStatus{{
                                     {0x63C0, 0x63C0, SCARD_W_CHV_BLOCKED, false, true},
                                     {0x63C1, 0x63CF, SCARD_W_WRONG_CHV, true},
                                     {0x62F3, 0x62F3, NTE_TOKEN_KEYSET_STORAGE_FULL},
                                     {0x6B00, 0x6B00, NTE_TOKEN_KEYSET_STORAGE_FULL},
                                     {0x65F0, 0x65F0, SCARD_W_UNSUPPORTED_CARD},
                                     {0x6982, 0x6982, RDR_REQ_AUTH_USER},
                                     {0x6985, 0x6985, NTE_FAIL},
                                     {0x6A80, 0x6A80, NTE_FAIL},
                                     {0x6A82, 0x6A82, ERROR_FILE_NOT_FOUND},
                                 },
                                 NTE_FAIL};

struct Context;

// What the register handler chooses for the card and a copy carries over.
struct Profile {
    uint64_t uniqueLength;
    void (*uniqueForm)(const BYTE *serial, char *name, size_t size);
    DWORD (*changePin)(Context &c, const TRdrChangeBlock_ &change);
    uint64_t readChunk, writeChunk;
};

struct Context {
    CardLink link;
    TReaderTlvSearch_ berSearch;
    TReaderTlvSearch_ simpleSearch;
    uint32_t protocol;
    uint32_t tries;
    BYTE openFile;  // 0: none
    uint16_t folderBase;
    char *connect;  // the instance's connect string, from connect to disconnect
    uint64_t fileSize;
    Profile profile;
};

Context *Of(void *context) { return static_cast<Context *>(context); }

DWORD Send(Context &c, const Apdu &apdu) {
    return Exchange(c.link, mskey_error, &c.tries, apdu, nullptr, nullptr, kNoWrongLength);
}

DWORD SelectApplet(Context &c) { return Send(c, Apdu{{0x00, 0xA4, 0x04, 0x0C}, kAid, sizeof(kAid)}); }

BYTE FileId(const Context &c, BYTE number) {
    return number == kSharedFileNumber ? kSharedFileId : static_cast<BYTE>(number + (c.folderBase & 0xFF));
}

// SELECT FILE; the size follows the length at byte 3 of the file control parameters.
DWORD SelectFile(Context &c, BYTE number, uint64_t *size) {
    constexpr BYTE kNoFile = 0, kNoFileEither = 0xFF;
    if (number == kNoFile || number == kNoFileEither) return ERROR_FILE_NOT_FOUND;
    const BYTE id[] = {0x00, FileId(c, number)};
    BYTE fcp[kFcpLength];
    uint64_t length = sizeof(fcp);
    const DWORD status = Exchange(c.link, mskey_error, &c.tries, Apdu{{0x00, 0xA4, 0x00, 0x04}, id, sizeof(id)}, fcp,
                                  &length, SCARD_W_UNSUPPORTED_CARD);
    if (status != 0) return status;
    if (length < kFcpMinimum) return SCARD_W_UNSUPPORTED_CARD;
    return SizeFromFcp(fcp, length, *size);
}

void UniqueForm(const BYTE *serial, char *name, size_t size) {
    snprintf(name, size, "MSkey_%02X%02X%02X%02X", serial[0], serial[1], serial[2], serial[3]);
}

// The new PIN under the current login; the open file is selected again, as the card forgets it.
DWORD ChangePin(Context &c, const TRdrChangeBlock_ &change) {
    const PinChange wanted = ChangeOf(change);
    PinBlock pin;
    if (const DWORD status = MakePinBlock(wanted.text, wanted.length, true, kDefaultPinKey, pin); status != 0)
        return status;
    if (const DWORD status = Send(c, Apdu{{0x00, 0x24, 0x01, 0x7D}, pin.data(), kPinBlockSize}); status != 0)
        return status;
    uint64_t ignored = 0;
    if (c.openFile != 0) SelectFile(c, c.openFile, &ignored);
    return 0;
}

constexpr Profile kProfile{14, UniqueForm, ChangePin, 192, 192};

// ---- Handlers ----

DWORD Register(void *, void *block) {
    const DWORD status = RegisterNew<Context>(block);
    if (status == 0) Of(static_cast<TSupSysRegisterBlock_ *>(block)->handler_context)->profile = kProfile;
    return status;
}

DWORD Duplicate(void *context, void *block) {
    const DWORD status = DuplicateNew<Context>(context, block);
    if (status != 0) return status;
    Context &made = *Of(*static_cast<void **>(block));
    made.profile = Of(context)->profile;
    made.folderBase = Of(context)->folderBase;
    return 0;
}

DWORD Free(void *context, void *) {
    if (context != nullptr) free(Of(context)->connect);
    delete Of(context);
    return 0;
}

DWORD Instance(void *, void *block) { return AnswerInstance(block, &kMskeyResource); }
constexpr IdsRows kIds = {{SUPSYS_KIND_TEXT, 0x2000, kIdsStrings}, {SUPSYS_KIND_ICON, 0x1000, kIdsIcons}};
DWORD Ids(void *, void *block) { return AnswerIds(block, kIds); }

DWORD ConnectCarrierModule(void *context, void *block) {
    auto *transport = static_cast<TReaderTransport_ *>(block);
    if (context == nullptr || transport == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    char *connect = strdup(transport->connect != nullptr ? transport->connect : kDefaultConnect);
    if (connect == nullptr) return NTE_NO_MEMORY;
    if (!KeepTransport(c.link, transport)) {
        free(connect);
        return ERROR_INVALID_PARAMETER;
    }
    free(c.connect);
    c.connect = connect;
    c.berSearch = transport->ber_tlv_search;
    c.simpleSearch = transport->simple_tlv_search;
    c.protocol = transport->protocol;
    return 0;
}

DWORD DisconnectCarrier(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    free(Of(context)->connect);
    Of(context)->connect = nullptr;
    return 0;
}

DWORD GetParam(void *context, void *block) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return AnswerParam(block, kPasswordFlags, kUniversalFlags);
}

DWORD GetAuthInfo(void *context, void *block) {
    auto *auth = static_cast<TRdrAuthBlock_ *>(block);
    if (context == nullptr || auth == nullptr || RDR_KIND_GROUP(auth->kind) != kUserKindGroup)
        return ERROR_INVALID_PARAMETER;
    AnswerAuthInfo(auth, kAuthFormat, kAuthMaximum, kAuthMinimum);
    return 0;
}

DWORD PasswordType(void *context, void *block) { return AnswerPasswordType(context, block, kUserKindGroup); }

DWORD Select(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    return SelectApplet(*Of(context));
}

DWORD UniqueGet(void *context, void *block) {
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    if (context == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    if (LengthOnly(text)) {
        text->length = c.profile.uniqueLength;
        return 0;
    }
    if (const DWORD status = SelectApplet(c); status != 0) return status;
    BYTE serial[kSerialLength];
    if (const DWORD status = ExchangeFixed(c.link, mskey_error, &c.tries, Apdu{{0x00, 0xCA, 0x01, 0x00}}, serial,
                                           sizeof(serial), SCARD_W_UNSUPPORTED_CARD);
        status != 0)
        return status;
    char name[32];
    c.profile.uniqueForm(serial, name, sizeof(name));
    AnswerUniqueName(text, name, c.profile.uniqueLength);
    return 0;
}

DWORD FolderEnumOpen(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD status = SelectApplet(*Of(context)); status != 0) return status;
    return OpenLetters(static_cast<TRdrFolderEnum_ *>(block), kFolders);
}

// The letter is written, then its folder's file 1 probed: the first folder without one ends the enumeration.
DWORD FolderEnumNext(void *context, void *block) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    char letter = 0;
    if (const DWORD status = NextLetter(static_cast<TRdrFolderEnum_ *>(block), &letter); status != 0 || letter == 0)
        return status;
    const BYTE id[] = {0x00, static_cast<BYTE>((letter - 'A') * kFolderSpan + 1)};
    return Send(*Of(context), Apdu{{0x00, 0xA4, 0x00, 0x0C}, id, sizeof(id)});
}

DWORD FolderOpen(void *context, void *block) {
    auto *open = static_cast<const TRdrFolderOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    const bool letter =
        !OpensRoot(open) && strnlen(open->name, open->name_length) == 1 && open->name[0] >= 'A' && open->name[0] <= 'Z';
    c.folderBase = letter ? static_cast<uint16_t>(((open->name[0] - 'A') % kFolders) * kFolderSpan) : 0;
    return SelectApplet(c);
}

DWORD FileOpen(void *context, void *block) {
    auto *open = static_cast<const TRdrFileOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr || open->mode.bits < 8 || open->flags < 1 ||
        open->flags > kLastFileNumber)
        return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    const BYTE number = static_cast<BYTE>(open->flags);
    c.openFile = 0;
    c.fileSize = 0;
    uint64_t size = 0;
    if (const DWORD status = SelectFile(c, number, &size); status != 0) return status;
    c.openFile = number;
    c.fileSize = size;
    return 0;
}

DWORD FileClose(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    Of(context)->openFile = 0;
    Of(context)->fileSize = 0;
    return 0;
}

DWORD FileRead(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (context == nullptr || io == nullptr || (io->buffer == nullptr && io->length > 0) || Of(context)->openFile == 0)
        return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    IoPlan plan;
    if (const DWORD status = PlanRead(io->offset, io->length, &c.fileSize, c.profile.readChunk, plan); status != 0)
        return status;
    uint64_t received = plan.length;
    const Apdu apdu{{0x00, 0xB0, static_cast<BYTE>(io->offset >> 8), static_cast<BYTE>(io->offset)}};
    if (const DWORD status = Exchange(c.link, mskey_error, &c.tries, apdu, static_cast<BYTE *>(io->buffer), &received,
                                      SCARD_W_UNSUPPORTED_CARD);
        status != 0)
        return status;
    return IoResult(plan, *io, received);
}

DWORD FileWrite(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (context == nullptr || io == nullptr || (io->buffer == nullptr && io->length > 0) || Of(context)->openFile == 0)
        return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    IoPlan plan;
    if (const DWORD status = PlanWrite(io->offset, io->length, &c.fileSize, c.profile.writeChunk, plan); status != 0)
        return status;
    const Apdu apdu{{0x00, 0xD6, static_cast<BYTE>(io->offset >> 8), static_cast<BYTE>(io->offset)},
                    static_cast<const BYTE *>(io->buffer),
                    plan.length};
    if (const DWORD status = Send(c, apdu); status != 0) return status;
    return IoResult(plan, *io, plan.length);
}

DWORD Login(void *context, void *block) {
    auto *login = static_cast<TRdrLoginBlock_ *>(block);
    if (context == nullptr || login == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    PinBlock pin;
    if (const DWORD status = MakePinBlock(login->password, login->length, true, kDefaultPinKey, pin); status != 0)
        return status;
    const DWORD status = Send(c, Apdu{{0x00, 0x20, 0x00, 0x7D}, pin.data(), kPinBlockSize});
    if (status == SCARD_W_WRONG_CHV) login->word = c.tries;
    return status;
}

DWORD PasswdChange(void *context, void *block) {
    auto *change = static_cast<const TRdrChangeBlock_ *>(block);
    if (context == nullptr || change == nullptr) return ERROR_INVALID_PARAMETER;
    return Of(context)->profile.changePin(*Of(context), *change);
}

DWORD Logout(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return Send(*Of(context), Apdu{{0x80, 0x52, 0x00, 0x7D}});
}

constexpr TSupSysFunction_ kMskey[] = {
    {SUPSYS_FUN_INFO_INSTANCE, Instance},
    {SUPSYS_FUN_CONTEXT_DUP, Duplicate},
    {SUPSYS_FUN_CONTEXT_FREE, Free},
    {SUPSYS_FUN_INFO_IDS, Ids},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_REGISTER, Register},
    {SUPSYS_FUN_UNREGISTER, Free},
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
    {SUPSYS_FUN_FILE_OPEN, FileOpen},
    {SUPSYS_FUN_FILE_CLOSE, FileClose},
    {SUPSYS_FUN_CHANGE_PIN, PasswdChange},
    {SUPSYS_FUN_FILE_READ, FileRead},
    {SUPSYS_FUN_FILE_WRITE, FileWrite},
    {SUPSYS_FUN_FILE_CHSIZE, KeptFileChsize<Context>},
    {SUPSYS_FUN_FILE_SIZE, KeptFileSize<Context>},
};
static_assert(std::size(kMskey) == 27 && supsys_table_sorted(kMskey));

constexpr TSupSysFunctionTable_ kTable{std::size(kMskey), kMskey};

const bool getterKnown = [] {
    support_register_builtin_symbol("mskey_media_get_table", reinterpret_cast<void *>(&mskey_media_get_table));
    return true;
}();

}  // namespace

DWORD mskey_error(uint16_t status, void *tries) { return MapStatus(kStatus, status, tries); }

}  // namespace zt::simple

extern "C" const TSupSysFunctionTable_ *mskey_media_get_table(void) { return &zt::simple::kTable; }
