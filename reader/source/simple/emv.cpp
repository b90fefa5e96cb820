// The emv card module: MPCOS-EMV and Gemalto cards, whose containers are dedicated files selected by name and whose
// files are addressed in units of 1 or 4 bytes. Sizes come with the selection; files keep the size they were made
// with. PINs go padded to 8 characters on VERIFY and packed two digits to a byte on CHANGE; Gemalto cards also know
// an administrator PIN.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>

#include "simple/simple_cards.h"
#include "simple_frame.h"
#include "support/modules.h"
#include "support/resource.h"

namespace zt::simple {

SUPPORT_DEFINE_RESOURCE(kEmvResource, EMV_once_init, "librdremv.cat", "UNDEFINED");

namespace {

constexpr char kMpcosPinKey[] = "\\CONFIG\\KeyCarriers\\mpcosemv\\DefaultPIN";
constexpr char kGemaltoPinKey[] = "\\CONFIG\\KeyCarriers\\gemalto\\DefaultPIN";
constexpr char kCardLevel[] = "KVCSP";
constexpr char kKeyFolder[] = "KorvelKeyCont";
constexpr BYTE kMasterFile[] = {0x3F, 0x00};
constexpr size_t kSerialLength = 8;
constexpr uint64_t kMpcosUniqueLength = 26, kGemaltoUniqueLength = 20;
constexpr uint64_t kSelectAnswer = 256;
constexpr uint8_t kDescriptorTag = 0x85;
constexpr size_t kDescriptorLength = 16;
constexpr size_t kFolderIdAt = 2, kFileSizeAt = 6;
constexpr size_t kUnitAtrByte = 12;
constexpr BYTE kByteUnitMark = 0x41;
constexpr uint64_t kByteUnit = 1, kWordUnit = 4;
constexpr uint32_t kLastFolderFile = 6;
constexpr uint32_t kGemaltoShared7 = 7, kGemaltoShared8 = 8;
constexpr uint16_t kGemaltoFile7 = 0x3F03, kGemaltoFile8 = 0x3F04;
constexpr uint32_t kAdmin = 0x10, kUser = 0x20;
constexpr BYTE kZeroPadding = 0x00, kGemaltoPackPadding = '0';
constexpr uint32_t kUniversalFlags = 0x11;
constexpr uint32_t kMpcosPasswordFlags = 0x4222, kGemaltoPasswordFlags = 0x4223;
constexpr uint32_t kAuthFormat = 5, kAuthMaximum = 8, kAuthMinimum = 4, kMpcosAuthMinimum = 0;

constexpr StatusTable<16> kStatus{{
                                      {0x63C0, 0x63C0, SCARD_W_CHV_BLOCKED, false, true},
                                      {0x63C1, 0x63CF, SCARD_W_WRONG_CHV, true},
                                      {0x6283, 0x6283, SCARD_E_NOT_READY},
                                      {0x6284, 0x6284, ERROR_FILE_NOT_FOUND},
                                      {0x6300, 0x6300, RDR_REQ_AUTH_USER},
                                      {0x65F0, 0x65F0, SCARD_W_UNSUPPORTED_CARD},
                                      {0x6700, 0x6700, NTE_TOKEN_KEYSET_STORAGE_FULL},
                                      {0x6982, 0x6982, RDR_REQ_AUTH_USER},
                                      {0x6983, 0x6983, SCARD_W_CHV_BLOCKED},
                                      {0x6984, 0x6984, NTE_PROVIDER_DLL_FAIL},
                                      {0x6985, 0x6985, RDR_REQ_AUTH_USER},
                                      {0x6A82, 0x6A82, ERROR_FILE_NOT_FOUND},
                                      {0x6A84, 0x6A84, NTE_TOKEN_KEYSET_STORAGE_FULL},
                                      {0x6A86, 0x6A86, NTE_PROVIDER_DLL_FAIL},
                                      {0x6D00, 0x6D00, RDR_REQ_SELECT_APPLET},
                                      {0x6E00, 0x6E00, NTE_PROVIDER_DLL_FAIL},
                                  },
                                  NTE_PROVIDER_DLL_FAIL};

struct Context {
    CardLink link;
    TReaderTlvSearch_ berSearch;
    TReaderTlvSearch_ simpleSearch;
    uint16_t openFile;  // 0: none
    uint16_t folder;  // 0: none, or the card level
    uint64_t unit;
    bool gemalto;
    uint64_t fileSize;
    char *folderName;  // the open folder's name, for the way back after a card-level command
    uint32_t tries;
};

Context *Of(void *context) { return static_cast<Context *>(context); }

DWORD Send(Context &c, const Apdu &apdu) {
    return Exchange(c.link, emv_err, &c.tries, apdu, nullptr, nullptr, kNoWrongLength);
}

DWORD SelectMaster(Context &c) { return Send(c, Apdu{{0x00, 0xA4, 0x00, 0x0C}, kMasterFile, sizeof(kMasterFile)}); }

// A selection whose answer describes the file in a 16-byte descriptor (tag 0x85).
DWORD SelectDescribed(Context &c, const Apdu &apdu, BYTE (&descriptor)[kDescriptorLength]) {
    BYTE answer[kSelectAnswer];
    uint64_t length = sizeof(answer);
    if (const DWORD status = Exchange(c.link, emv_err, &c.tries, apdu, answer, &length, SCARD_W_UNSUPPORTED_CARD);
        status != 0)
        return status;
    TTlvSearch_ search{kDescriptorTag, 0, 0, length, answer, sizeof(descriptor), descriptor};
    if (c.simpleSearch == nullptr || c.simpleSearch(&search) != READER_TLV_FOUND ||
        search.value_length != kDescriptorLength)
        return SCARD_W_UNSUPPORTED_CARD;
    return 0;
}

DWORD SelectByName(Context &c, const char *name, uint16_t *folder) {
    BYTE descriptor[kDescriptorLength];
    if (const DWORD status = SelectDescribed(
            c, Apdu{{0x00, 0xA4, 0x04, 0x00}, reinterpret_cast<const BYTE *>(name), strlen(name)}, descriptor);
        status != 0)
        return status;
    if (folder != nullptr) *folder = BigEndian16(descriptor + kFolderIdAt);
    return 0;
}

// The master file, reached through the key folder on cards that keep it hidden until that is selected.
DWORD ReachMaster(Context &c) {
    const DWORD first = SelectMaster(c);
    if (first == 0) return 0;
    if (SelectByName(c, kKeyFolder, nullptr) != 0) return first;
    return SelectMaster(c);
}

// Opens a folder by name; on Gemalto cards "KVCSP" is the card level itself.
DWORD OpenFolder(Context &c, const char *name, uint16_t &folder) {
    if (const DWORD status = ReachMaster(c); status != 0) return status;
    if (c.gemalto && strcmp(name, kCardLevel) == 0) {
        folder = 0;
        return 0;
    }
    return SelectByName(c, name, &folder);
}

// Back to the folder that was open before a card-level command.
DWORD ReopenKeptFolder(Context &c) {
    if (c.folderName == nullptr) return 0;
    return OpenFolder(c, c.folderName, c.folder);
}

const char *DefaultPinKey(const Context &c) { return c.gemalto ? kGemaltoPinKey : kMpcosPinKey; }

DWORD EmvPackedPin(const Context &c, const char *text, uint64_t length, PackedPin &packed) {
    PinBlock block;
    if (const DWORD status =
            MakeCountedPinBlock(text, length, DefaultPinKey(c), block, c.gemalto ? kGemaltoPackPadding : kPinPadding);
        status != 0)
        return status;
    PackPin(block, packed);
    return 0;
}

// MPCOS-EMV cards know only the user's PIN; Gemalto cards have an administrator's PIN besides.
bool KnownKind(const Context &c, uint32_t kind) { return kind == kUser || (c.gemalto && kind == kAdmin); }

// The same for a login or change, whose kind may carry more than its group.
bool KindAllowed(const Context &c, uint32_t kind) { return KnownKind(c, RDR_KIND_GROUP(kind)); }

// ---- Handlers ----

DWORD Register(void *, void *block) { return RegisterNew<Context>(block); }
DWORD Duplicate(void *context, void *block) { return DuplicateNew<Context>(context, block); }

DWORD Free(void *context, void *) {
    if (context != nullptr) free(Of(context)->folderName);
    delete Of(context);
    return 0;
}

DWORD MpcosNickname(void *, void *block) { return AnswerNickname(block, "MPCOSEMV"); }
DWORD MpcosName(void *, void *block) { return AnswerName(block, "EMV compatible card", true); }
DWORD GemaltoNickname(void *, void *block) { return AnswerNickname(block, "GEMALTO"); }
DWORD GemaltoName(void *, void *block) { return AnswerName(block, "Gemalto", true); }
DWORD Instance(void *, void *block) { return AnswerInstance(block, &kEmvResource); }
constexpr IdsRows kGemaltoIds = {{SUPSYS_KIND_TEXT, 0x2000, kIdsStrings}, {SUPSYS_KIND_ICON, 0x2000, kIdsIcons}};
DWORD GemaltoIds(void *, void *block) { return AnswerIds(block, kGemaltoIds); }

DWORD Connect(Context &c, TReaderTransport_ *transport, bool gemalto) {
    if (!KeepTransport(c.link, transport)) return ERROR_INVALID_PARAMETER;
    c.berSearch = transport->ber_tlv_search;
    c.simpleSearch = transport->simple_tlv_search;
    c.gemalto = gemalto;
    c.folder = 0;
    // MPCOS-EMV cards that count in bytes say so in the ATR.
    const bool byteUnit = !gemalto && transport->atr != nullptr && transport->atr_len > kUnitAtrByte &&
                          transport->atr[kUnitAtrByte] == kByteUnitMark;
    c.unit = byteUnit ? kByteUnit : kWordUnit;
    return 0;
}

DWORD MpcosConnect(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    return Connect(*Of(context), static_cast<TReaderTransport_ *>(block), false);
}

DWORD GemaltoConnect(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    return Connect(*Of(context), static_cast<TReaderTransport_ *>(block), true);
}

DWORD SelectApplet(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    return c.gemalto ? ReachMaster(c) : 0;
}

DWORD GetParam(void *context, void *block) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return AnswerParam(block, Of(context)->gemalto ? kGemaltoPasswordFlags : kMpcosPasswordFlags, kUniversalFlags);
}

DWORD GetAuthInfo(void *context, void *block) {
    auto *auth = static_cast<TRdrAuthBlock_ *>(block);
    if (context == nullptr || auth == nullptr || !KnownKind(*Of(context), auth->kind)) return ERROR_INVALID_PARAMETER;
    AnswerAuthInfo(auth, kAuthFormat, kAuthMaximum, Of(context)->gemalto ? kAuthMinimum : kMpcosAuthMinimum);
    return 0;
}

DWORD PasswordType(void *context, void *block) {
    auto *type = static_cast<TSupSysPasswordTypeBlock_ *>(block);
    if (context == nullptr || type == nullptr) return ERROR_INVALID_PARAMETER;
    const uint32_t kind = RDR_KIND_GROUP(type->kind_in_type_out);
    if (!KnownKind(*Of(context), kind)) return ERROR_INVALID_PARAMETER;
    type->kind_in_type_out = kind | kPasswordTypeBit;
    return 0;
}

DWORD ReadSerial(Context &c, BYTE *serial) {
    return ExchangeFixed(c.link, emv_err, &c.tries, Apdu{{0x80, 0xC0, 0x02, 0xA1}}, serial, kSerialLength,
                         SCARD_W_UNSUPPORTED_CARD);
}

DWORD UniqueGet(void *context, void *block) {
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    if (context == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    const uint64_t needed = c.gemalto ? kGemaltoUniqueLength : kMpcosUniqueLength;
    if (LengthOnly(text) || text->length < needed) {
        const bool asked = !LengthOnly(text);
        text->length = needed;
        return asked ? ERROR_MORE_DATA : 0;
    }
    memset(text->buffer, 0, text->length + 1);
    BYTE serial[kSerialLength];
    DWORD status = ReadSerial(c, serial);
    if (status != 0 && c.gemalto && SelectByName(c, kKeyFolder, nullptr) == 0) status = ReadSerial(c, serial);
    if (status != 0) return status;
    snprintf(text->buffer, needed + 1, "%s%02X%02X%02X%02X%02X%02X%02X%02X", c.gemalto ? "GEM_" : "MPCOS-EMV_",
             serial[0], serial[1], serial[2], serial[3], serial[4], serial[5], serial[6], serial[7]);
    return 0;
}

DWORD FolderOpen(void *context, void *block) {
    auto *open = static_cast<const TRdrFolderOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    char *name = OpensRoot(open) ? strdup(kCardLevel) : strndup(open->name, open->name_length);
    if (name == nullptr) return NTE_NO_MEMORY;
    uint16_t folder = 0;
    if (const DWORD status = OpenFolder(c, name, folder); status != 0) {
        free(name);
        return status;
    }
    free(c.folderName);
    c.folderName = name;
    c.folder = folder;
    return 0;
}

DWORD FolderClose(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    free(Of(context)->folderName);
    Of(context)->folderName = nullptr;
    Of(context)->folder = 0;
    return 0;
}

DWORD FileOpen(void *context, void *block) {
    auto *open = static_cast<const TRdrFileOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr || open->mode.bits < 8) return ERROR_INVALID_PARAMETER;
    const uint16_t number = static_cast<uint16_t>(open->flags);
    if (number == 0 || number == 0xFFFF) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    if (number <= kLastFolderFile && c.folder == 0) return RDR_REQ_REOPEN_FOLDER;
    uint16_t id = static_cast<uint16_t>(c.folder + number + (c.gemalto ? 0 : 1));
    if (c.gemalto && number == kGemaltoShared7) id = kGemaltoFile7;
    if (c.gemalto && number == kGemaltoShared8) id = kGemaltoFile8;
    c.openFile = 0;
    c.fileSize = 0;
    const BYTE data[] = {static_cast<BYTE>(id >> 8), static_cast<BYTE>(id)};
    BYTE descriptor[kDescriptorLength];
    if (const DWORD status = SelectDescribed(c, Apdu{{0x00, 0xA4, 0x02, 0x00}, data, sizeof(data)}, descriptor);
        status != 0)
        return status;
    c.openFile = id;
    c.fileSize = BigEndian16(descriptor + kFileSizeAt);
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
    if (context == nullptr || io == nullptr || Of(context)->openFile == 0) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    return UnitRead(UnitFile{c.link, emv_err, &c.tries, c.unit, c.fileSize, SCARD_W_UNSUPPORTED_CARD}, *io);
}

DWORD FileWrite(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (context == nullptr || io == nullptr || Of(context)->openFile == 0) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    return UnitWrite(UnitFile{c.link, emv_err, &c.tries, c.unit, c.fileSize, SCARD_W_UNSUPPORTED_CARD}, *io);
}

DWORD Login(void *context, void *block) {
    auto *login = static_cast<TRdrLoginBlock_ *>(block);
    if (context == nullptr || login == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    if (login->length > kPinBlockSize) return SCARD_E_INVALID_CHV;
    if (!KindAllowed(c, login->kind)) return ERROR_NOT_SUPPORTED;
    PinBlock pin;
    if (const DWORD status = MakeCountedPinBlock(login->password, login->length, DefaultPinKey(c), pin,
                                                 c.gemalto ? kZeroPadding : kPinPadding);
        status != 0)
        return status;
    DWORD status = 0;
    if (!c.gemalto) {
        status = Send(c, Apdu{{0x00, 0x20, 0x04, 0x00}, pin.data(), kPinBlockSize});
    } else {
        // The PINs live at the card level; the open folder is opened again afterwards.
        uint16_t ignored = 0;
        status = OpenFolder(c, kCardLevel, ignored);
        if (status == 0) {
            const BYTE p2 = RDR_KIND_GROUP(login->kind) == kAdmin ? 1 : 0;
            status = Send(c, Apdu{{0x00, 0x20, 0x00, p2}, pin.data(), kPinBlockSize});
        }
        if (const DWORD reopened = ReopenKeptFolder(c); reopened != 0) status = reopened;
    }
    if (status == SCARD_W_WRONG_CHV) login->word = c.tries;
    return status;
}

DWORD PasswdChange(void *context, void *block) {
    auto *change = static_cast<const TRdrChangeBlock_ *>(block);
    if (context == nullptr || change == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    const PinChange wanted = ChangeOf(*change);
    if (!KindAllowed(c, wanted.kind)) return ERROR_NOT_SUPPORTED;
    if (!KindAllowed(c, wanted.authKind)) return RDR_REQ_AUTH_USER;
    zt::SecretArray<BYTE, 2 * kPackedPinSize> data;
    PackedPin packed;
    if (const DWORD status = EmvPackedPin(c, wanted.authText, wanted.authLength, packed); status != 0) return status;
    memcpy(data.data(), packed.data(), kPackedPinSize);
    if (const DWORD status = EmvPackedPin(c, wanted.text, wanted.length, packed); status != 0) return status;
    memcpy(data.data() + kPackedPinSize, packed.data(), kPackedPinSize);
    if (!c.gemalto) return Send(c, Apdu{{0x80, 0x24, 0x00, 0x00}, data.data(), data.size()});
    // The administrator's PIN is changed with P2 1; with P1 1 the administrator sets the user's PIN.
    const bool newAdmin = RDR_KIND_GROUP(wanted.kind) == kAdmin;
    const bool oldAdmin = RDR_KIND_GROUP(wanted.authKind) == kAdmin;
    const BYTE p1 = !newAdmin && oldAdmin ? 1 : 0, p2 = newAdmin ? 1 : 0;
    DWORD status = 0;
    if (c.folderName != nullptr) {
        uint16_t ignored = 0;
        status = OpenFolder(c, kCardLevel, ignored);
    }
    if (status == 0) {
        status = Send(c, Apdu{{0x80, 0x24, p1, p2}, data.data(), data.size()});
        if (status == SCARD_W_WRONG_CHV) status = SCARD_W_CARD_NOT_AUTHENTICATED;
    }
    if (const DWORD reopened = ReopenKeptFolder(c); reopened != 0 && status == 0) status = reopened;
    return status;
}

// A card taken out is logged out as well.
DWORD MpcosLogout(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    DWORD status = SelectMaster(c);
    if (status == SCARD_W_REMOVED_CARD) return 0;
    if (status != 0) return status;
    if (c.folder == 0) return 0;
    const BYTE folder[] = {static_cast<BYTE>(c.folder >> 8), static_cast<BYTE>(c.folder)};
    status = Send(c, Apdu{{0x00, 0xA4, 0x01, 0x0C}, folder, sizeof(folder)});
    return status == SCARD_W_REMOVED_CARD ? 0 : status;
}

DWORD GemaltoLogout(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return SCARD_E_UNSUPPORTED_FEATURE;
}

constexpr TSupSysFunction_ kMpcosFunctions[] = {
    {SUPSYS_FUN_INFO_NICKNAME, MpcosNickname},
    {SUPSYS_FUN_INFO_NAME, MpcosName},
    {SUPSYS_FUN_INFO_INSTANCE, Instance},
    {SUPSYS_FUN_CONTEXT_DUP, Duplicate},
    {SUPSYS_FUN_CONTEXT_FREE, Free},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_REGISTER, Register},
    {SUPSYS_FUN_UNREGISTER, Free},
    {SUPSYS_FUN_GET_PARAM, GetParam},
    // The carrier layer asks every kind the password flags announce for its type, and a plain password's type
    // for its lengths: without these two answers no MPCOS-EMV card could be opened.
    {SUPSYS_FUN_GET_AUTH_INFO, GetAuthInfo},
    {SUPSYS_FUN_SELECT_APPLET, SelectApplet},
    {SUPSYS_FUN_PASSWORD_TYPE, PasswordType},
    {SUPSYS_FUN_CONNECT_CARRIER_MODULE, MpcosConnect},
    {SUPSYS_FUN_UNIQUE_GET, UniqueGet},
    {SUPSYS_FUN_FOLDER_OPEN, FolderOpen},
    {SUPSYS_FUN_FOLDER_CLOSE, FolderClose},
    {SUPSYS_FUN_LOGOUT, MpcosLogout},
    {SUPSYS_FUN_LOGIN, Login},
    {SUPSYS_FUN_FILE_OPEN, FileOpen},
    {SUPSYS_FUN_FILE_CLOSE, FileClose},
    {SUPSYS_FUN_CHANGE_PIN, PasswdChange},
    {SUPSYS_FUN_FILE_READ, FileRead},
    {SUPSYS_FUN_FILE_WRITE, FileWrite},
    {SUPSYS_FUN_FILE_CHSIZE, KeptFileChsize<Context>},
    {SUPSYS_FUN_FILE_SIZE, KeptFileSize<Context>},
};
constexpr TSupSysFunction_ kGemaltoFunctions[] = {
    {SUPSYS_FUN_INFO_NICKNAME, GemaltoNickname},
    {SUPSYS_FUN_INFO_NAME, GemaltoName},
    {SUPSYS_FUN_INFO_INSTANCE, Instance},
    {SUPSYS_FUN_CONTEXT_DUP, Duplicate},
    {SUPSYS_FUN_CONTEXT_FREE, Free},
    {SUPSYS_FUN_INFO_IDS, GemaltoIds},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_REGISTER, Register},
    {SUPSYS_FUN_UNREGISTER, Free},
    {SUPSYS_FUN_GET_PARAM, GetParam},
    {SUPSYS_FUN_GET_AUTH_INFO, GetAuthInfo},
    {SUPSYS_FUN_SELECT_APPLET, SelectApplet},
    {SUPSYS_FUN_PASSWORD_TYPE, PasswordType},
    {SUPSYS_FUN_CONNECT_CARRIER_MODULE, GemaltoConnect},
    {SUPSYS_FUN_UNIQUE_GET, UniqueGet},
    {SUPSYS_FUN_FOLDER_OPEN, FolderOpen},
    {SUPSYS_FUN_FOLDER_CLOSE, FolderClose},
    {SUPSYS_FUN_LOGOUT, GemaltoLogout},
    {SUPSYS_FUN_LOGIN, Login},
    {SUPSYS_FUN_FILE_OPEN, FileOpen},
    {SUPSYS_FUN_FILE_CLOSE, FileClose},
    {SUPSYS_FUN_CHANGE_PIN, PasswdChange},
    {SUPSYS_FUN_FILE_READ, FileRead},
    {SUPSYS_FUN_FILE_WRITE, FileWrite},
    {SUPSYS_FUN_FILE_CHSIZE, KeptFileChsize<Context>},
    {SUPSYS_FUN_FILE_SIZE, KeptFileSize<Context>},
};
static_assert(std::size(kMpcosFunctions) == 25 && supsys_table_sorted(kMpcosFunctions));
static_assert(std::size(kGemaltoFunctions) == 26 && supsys_table_sorted(kGemaltoFunctions));

constexpr TSupSysFunctionTable_ kMpcosTable{std::size(kMpcosFunctions), kMpcosFunctions};
constexpr TSupSysFunctionTable_ kGemaltoTable{std::size(kGemaltoFunctions), kGemaltoFunctions};

const bool gettersKnown = [] {
    support_register_builtin_symbol("mpcosemv_media_get_table", reinterpret_cast<void *>(&mpcosemv_media_get_table));
    support_register_builtin_symbol("gemalto_media_get_table", reinterpret_cast<void *>(&gemalto_media_get_table));
    return true;
}();

}  // namespace

DWORD emv_err(uint16_t status, void *tries) { return MapStatus(kStatus, status, tries); }

}  // namespace zt::simple

extern "C" const TSupSysFunctionTable_ *mpcosemv_media_get_table(void) { return &zt::simple::kMpcosTable; }
extern "C" const TSupSysFunctionTable_ *gemalto_media_get_table(void) { return &zt::simple::kGemaltoTable; }
