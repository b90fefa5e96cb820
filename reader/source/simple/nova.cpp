// The nova card module: Novacard cards, whose containers are dedicated files named by four hexadecimal digits under
// the master file, files of fixed size addressed byte by byte, and a user PIN packed two digits to a byte. The
// unique name comes from the card's production data (CPLC).
#include <stdio.h>
#include <string.h>

#include <iterator>

#include "simple/simple_cards.h"
#include "simple_frame.h"
#include "support/modules.h"
#include "support/resource.h"

namespace zt::simple {

SUPPORT_DEFINE_RESOURCE(kNovaResource, NOVA_once_init, "librdrnova.cat", "UNDEFINED");

namespace {

constexpr char kDefaultPinKey[] = "\\CONFIG\\KeyCarriers\\novacard\\DefaultPIN";
constexpr BYTE kKvcsp[] = {'K', 'V', 'C', 'S', 'P'};
constexpr uint16_t kMasterFile = 0x3F00;
constexpr uint16_t kSharedFile = 0x0B07;
constexpr uint32_t kSharedNumber = 7;
constexpr uint64_t kSelectAnswer = 256;
constexpr size_t kTemplateHeader = 2;
constexpr uint8_t kSizeTag = 0x80;
constexpr uint64_t kCplcLength = 45;
constexpr size_t kCplcSerial = 15, kCplcSerialLength = 4;
constexpr uint64_t kUniqueLength = 25;
constexpr uint64_t kUnit = 1;
constexpr uint32_t kUserKind = 0x20;
constexpr uint32_t kPasswordFlags = 0x4022;
constexpr uint32_t kUniversalFlags = 0x11;
constexpr uint32_t kAuthFormat = 5, kAuthMaximum = 8, kAuthMinimum = 0;

constexpr StatusTable<16> kStatus{{
                                      {0x63C0, 0x63C0, SCARD_W_CHV_BLOCKED, false, true},
                                      {0x63C1, 0x63CF, SCARD_W_WRONG_CHV, true},
                                      {0x6283, 0x6283, NTE_FAIL},
                                      {0x6284, 0x6284, ERROR_FILE_NOT_FOUND},
                                      {0x6300, 0x6300, RDR_REQ_AUTH_USER},
                                      {0x65F0, 0x65F0, SCARD_E_UNKNOWN_CARD},
                                      {0x6700, 0x6700, NTE_TOKEN_KEYSET_STORAGE_FULL},
                                      {0x6982, 0x6982, RDR_REQ_AUTH_USER},
                                      {0x6983, 0x6983, NTE_FAIL},
                                      {0x6984, 0x6984, SCARD_W_CHV_BLOCKED},
                                      {0x6985, 0x6985, NTE_FAIL},
                                      {0x6A82, 0x6A82, ERROR_FILE_NOT_FOUND},
                                      {0x6A84, 0x6A84, NTE_TOKEN_KEYSET_STORAGE_FULL},
                                      {0x6A86, 0x6A86, RDR_REQ_SELECT_APPLET},
                                      {0x6D00, 0x6D00, NTE_FAIL},
                                      {0x6E00, 0x6E00, RDR_REQ_REOPEN_FOLDER},
                                  },
                                  NTE_FAIL};

struct Context {
    CardLink link;
    TReaderTlvSearch_ berSearch;
    TReaderTlvSearch_ simpleSearch;
    uint16_t openFile;  // 0: none
    uint64_t unit;
    uint64_t fileSize;
    uint16_t folder;
    uint32_t tries;
};

Context *Of(void *context) { return static_cast<Context *>(context); }

DWORD Send(Context &c, const Apdu &apdu) {
    return Exchange(c.link, nova_err, &c.tries, apdu, nullptr, nullptr, kNoWrongLength);
}

DWORD SelectKvcsp(Context &c) { return Send(c, Apdu{{0x00, 0xA4, 0x04, 0x0C}, kKvcsp, sizeof(kKvcsp)}); }

DWORD SelectId(Context &c, uint16_t id) {
    const BYTE data[] = {static_cast<BYTE>(id >> 8), static_cast<BYTE>(id)};
    return Send(c, Apdu{{0x00, 0xA4, 0x00, 0x0C}, data, sizeof(data)});
}

// Digits and the upper-case letters A to F; any other character counts as 0.
uint16_t FolderValue(const char *name) {
    uint16_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        const char ch = name[i];
        const int digit = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : 0;
        value = static_cast<uint16_t>(value << 4 | digit);
    }
    return value;
}

// A present text longer than the block is refused before it is packed.
DWORD NovaPackedPin(const char *text, PackedPin &packed) {
    if (text != nullptr && strnlen(text, kPinBlockSize + 1) > kPinBlockSize) return SCARD_E_INVALID_CHV;
    PinBlock block;
    if (const DWORD status = MakePinBlock(text, 0, false, kDefaultPinKey, block); status != 0) return status;
    PackPin(block, packed);
    return 0;
}

// ---- Handlers ----

DWORD Register(void *, void *block) { return RegisterNew<Context>(block); }
DWORD Duplicate(void *context, void *block) { return DuplicateNew<Context>(context, block); }
DWORD Nickname(void *, void *block) { return AnswerNickname(block, "NOVACARD"); }
DWORD Name(void *, void *block) { return AnswerName(block, "Novacard", true); }
DWORD Instance(void *, void *block) { return AnswerInstance(block, &kNovaResource); }

DWORD ConnectCarrierModule(void *context, void *block) {
    auto *transport = static_cast<TReaderTransport_ *>(block);
    if (context == nullptr || transport == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    if (!KeepTransport(c.link, transport)) return ERROR_INVALID_PARAMETER;
    c.berSearch = transport->ber_tlv_search;
    c.simpleSearch = transport->simple_tlv_search;
    c.unit = kUnit;
    return 0;
}

DWORD GetParam(void *context, void *block) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return AnswerParam(block, kPasswordFlags, kUniversalFlags);
}

DWORD GetAuthInfo(void *context, void *block) {
    auto *auth = static_cast<TRdrAuthBlock_ *>(block);
    if (context == nullptr || auth == nullptr || auth->kind != kUserKind) return ERROR_INVALID_PARAMETER;
    AnswerAuthInfo(auth, kAuthFormat, kAuthMaximum, kAuthMinimum);
    return 0;
}

DWORD PasswordType(void *context, void *block) { return AnswerPasswordType(context, block, kUserKind); }

// SELECT APPLET and LOGOUT alike: selecting the application ends the login.
DWORD SelectApplication(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return SelectKvcsp(*Of(context));
}

// The production data (CPLC) is asked with the proprietary class first, then with the standard one.
DWORD ReadCplc(Context &c, BYTE (&cplc)[kCplcLength], uint64_t &length) {
    DWORD status = 1;
    for (const BYTE cla : {BYTE{0x80}, BYTE{0x00}}) {
        length = sizeof(cplc);
        status = Exchange(c.link, nova_err, &c.tries, Apdu{{cla, 0xCA, 0x9F, 0x7F}}, cplc, &length, NTE_FAIL);
        if (status == 0) break;
    }
    return status;
}

DWORD UniqueGet(void *context, void *block) {
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    if (context == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
    if (LengthOnly(text) || text->length < kUniqueLength) {
        const bool asked = !LengthOnly(text);
        text->length = kUniqueLength;
        return asked ? ERROR_MORE_DATA : 0;
    }
    Context &c = *Of(context);
    memset(text->buffer, 0, text->length + 1);
    BYTE cplc[kCplcLength];
    uint64_t length = 0;
    if (const DWORD status = ReadCplc(c, cplc, length); status != 0) return status;
    // The IC serial number (bytes 15 to 18) must be among the bytes the card sent.
    if (length < kCplcSerial + kCplcSerialLength) return NTE_FAIL;
    const BYTE *serial = cplc + kCplcSerial;
    snprintf(text->buffer, kUniqueLength + 1, "NOVACARD_00000000%02X%02X%02X%02X", serial[0], serial[1], serial[2],
             serial[3]);
    return 0;
}

DWORD FolderOpen(void *context, void *block) {
    auto *open = static_cast<const TRdrFolderOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    if (OpensRoot(open)) {
        if (const DWORD status = SelectId(c, kMasterFile); status != 0) return status;
        c.folder = kMasterFile;
        return 0;
    }
    const uint16_t value = strnlen(open->name, open->name_length) == 4 ? FolderValue(open->name) : 0;
    if (value == 0) {
        c.folder = 0;
        return 0;
    }
    if (value != kMasterFile)
        if (const DWORD status = SelectId(c, kMasterFile); status != 0) return status;
    if (const DWORD status = SelectId(c, value); status != 0) return status;
    c.folder = value;
    return 0;
}

DWORD FolderClose(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    Of(context)->folder = kMasterFile;
    return 0;
}

DWORD FileOpen(void *context, void *block) {
    auto *open = static_cast<const TRdrFileOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr || open->mode.bits < 8) return ERROR_INVALID_PARAMETER;
    const uint16_t number = static_cast<uint16_t>(open->flags);
    if (number == 0 || number == 0xFFFF) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    const uint16_t id = number == kSharedNumber ? kSharedFile : static_cast<uint16_t>(number + c.folder);
    c.openFile = 0;
    c.fileSize = 0;
    const BYTE data[] = {static_cast<BYTE>(id >> 8), static_cast<BYTE>(id)};
    BYTE answer[kSelectAnswer];
    uint64_t length = sizeof(answer);
    if (const DWORD status = Exchange(c.link, nova_err, &c.tries, Apdu{{0x00, 0xA4, 0x02, 0x00}, data, sizeof(data)},
                                      answer, &length, SCARD_E_UNKNOWN_CARD);
        status != 0)
        return status;
    // The size is tag 0x80 among the elements after the template's tag and length.
    BYTE size[2];
    TTlvSearch_ search{kSizeTag, 0, 0, length > kTemplateHeader ? length - kTemplateHeader : 0,
                       answer + kTemplateHeader, sizeof(size), size};
    if (length <= kTemplateHeader || c.simpleSearch == nullptr || c.simpleSearch(&search) != READER_TLV_FOUND ||
        search.value_length != sizeof(size))
        return SCARD_E_UNKNOWN_CARD;
    c.openFile = id;
    c.fileSize = BigEndian16(size);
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
    return UnitRead(UnitFile{c.link, nova_err, &c.tries, c.unit, c.fileSize, NTE_FAIL}, *io);
}

DWORD FileWrite(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (context == nullptr || io == nullptr || Of(context)->openFile == 0) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    return UnitWrite(UnitFile{c.link, nova_err, &c.tries, c.unit, c.fileSize, NTE_FAIL}, *io);
}

DWORD Login(void *context, void *block) {
    auto *login = static_cast<TRdrLoginBlock_ *>(block);
    if (context == nullptr || login == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    PackedPin pin;
    if (const DWORD status = NovaPackedPin(login->password, pin); status != 0) return status;
    const DWORD status = Send(c, Apdu{{0x00, 0x20, 0x00, 0x0A}, pin.data(), kPackedPinSize});
    if (status == SCARD_W_WRONG_CHV) login->word = c.tries;
    return status;
}

DWORD PasswdChange(void *context, void *block) {
    auto *change = static_cast<const TRdrChangeBlock_ *>(block);
    if (context == nullptr || change == nullptr) return ERROR_INVALID_PARAMETER;
    const PinChange wanted = ChangeOf(*change);
    if (wanted.authText == nullptr) return RDR_REQ_AUTH_USER;
    zt::SecretArray<BYTE, 2 * kPackedPinSize> data;
    PackedPin packed;
    if (const DWORD status = NovaPackedPin(wanted.authText, packed); status != 0) return status;
    memcpy(data.data(), packed.data(), kPackedPinSize);
    if (const DWORD status = NovaPackedPin(wanted.text, packed); status != 0) return status;
    memcpy(data.data() + kPackedPinSize, packed.data(), kPackedPinSize);
    const DWORD status = Send(*Of(context), Apdu{{0x00, 0x24, 0x00, 0x0A}, data.data(), data.size()});
    return status == SCARD_W_WRONG_CHV ? SCARD_W_CARD_NOT_AUTHENTICATED : status;
}

constexpr TSupSysFunction_ kNovaFunctions[] = {
    {SUPSYS_FUN_INFO_NICKNAME, Nickname},
    {SUPSYS_FUN_INFO_NAME, Name},
    {SUPSYS_FUN_INFO_INSTANCE, Instance},
    {SUPSYS_FUN_CONTEXT_DUP, Duplicate},
    {SUPSYS_FUN_CONTEXT_FREE, FreeContext<Context>},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_REGISTER, Register},
    {SUPSYS_FUN_UNREGISTER, FreeContext<Context>},
    {SUPSYS_FUN_GET_PARAM, GetParam},
    {SUPSYS_FUN_GET_AUTH_INFO, GetAuthInfo},
    {SUPSYS_FUN_SELECT_APPLET, SelectApplication},
    {SUPSYS_FUN_PASSWORD_TYPE, PasswordType},
    {SUPSYS_FUN_CONNECT_CARRIER_MODULE, ConnectCarrierModule},
    {SUPSYS_FUN_UNIQUE_GET, UniqueGet},
    {SUPSYS_FUN_FOLDER_OPEN, FolderOpen},
    {SUPSYS_FUN_FOLDER_CLOSE, FolderClose},
    {SUPSYS_FUN_LOGOUT, SelectApplication},
    {SUPSYS_FUN_LOGIN, Login},
    {SUPSYS_FUN_FILE_OPEN, FileOpen},
    {SUPSYS_FUN_FILE_CLOSE, FileClose},
    {SUPSYS_FUN_CHANGE_PIN, PasswdChange},
    {SUPSYS_FUN_FILE_READ, FileRead},
    {SUPSYS_FUN_FILE_WRITE, FileWrite},
    {SUPSYS_FUN_FILE_CHSIZE, KeptFileChsize<Context>},
    {SUPSYS_FUN_FILE_SIZE, KeptFileSize<Context>},
};
static_assert(std::size(kNovaFunctions) == 25 && supsys_table_sorted(kNovaFunctions));

constexpr TSupSysFunctionTable_ kNovaTable{std::size(kNovaFunctions), kNovaFunctions};

const bool getterKnown = [] {
    support_register_builtin_symbol("novacard_media_get_table", reinterpret_cast<void *>(&novacard_media_get_table));
    return true;
}();

}  // namespace

DWORD nova_err(uint16_t status, void *tries) { return MapStatus(kStatus, status, tries); }

}  // namespace zt::simple

extern "C" const TSupSysFunctionTable_ *novacard_media_get_table(void) { return &zt::simple::kNovaTable; }
