// The rosan card module: numbered folders "D01" to "D99" of files 1 to 7 under the applet's own command class, an
// administrator and a user PIN with try counters of their own, the parameter that tells which login the card
// needs, and a unique name from the card manager's production data.
#include <stdio.h>
#include <string.h>

#include <iterator>

#include "simple/simple_cards.h"
#include "simple_frame.h"
#include "support/modules.h"
#include "support/resource.h"

namespace zt::simple {

SUPPORT_DEFINE_RESOURCE(kRosanResource, ROSAN_once_init, "librdrrosan.cat", "UNDEFINED");

namespace {

constexpr BYTE kAid[] = {0x52, 0x6F, 0x73, 0x61, 0x6E, 0x00, 0x01};
constexpr BYTE kCardManager[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
constexpr BYTE kClass = 0xB0;
constexpr uint64_t kChunk = 248;
constexpr uint64_t kMaxOffset = 0x7FFF;
constexpr uint32_t kLastFileNumber = 7;
constexpr unsigned kLastFolder = 99;
constexpr uint64_t kCplcLength = 45;
constexpr uint64_t kCardManagerAnswer = 256;
constexpr uint64_t kUniqueLength = 18;
constexpr uint32_t kAdmin = 0x10, kUser = 0x20;
constexpr BYTE kAdminByte = 1, kUserByte = 0;
constexpr size_t kAdminPinLength = 8, kUserPinShortest = 6, kPinLongest = 8;
constexpr uint32_t kPasswordFlags = 0x42A3;
constexpr uint32_t kUniversalFlags = 0x11;

constexpr StatusTable<15> kStatus{{
                                      {0x63C0, 0x63CF, SCARD_W_WRONG_CHV, true},
                                      {0x6284, 0x6284, ERROR_FILE_NOT_FOUND},
                                      {0x6A82, 0x6A82, ERROR_FILE_NOT_FOUND},
                                      {0x65F0, 0x65F0, SCARD_E_UNKNOWN_CARD},
                                      {0x6700, 0x6700, NTE_TOKEN_KEYSET_STORAGE_FULL},
                                      {0x6707, 0x6707, NTE_TOKEN_KEYSET_STORAGE_FULL},
                                      {0x6A84, 0x6A84, NTE_TOKEN_KEYSET_STORAGE_FULL},
                                      {0x6701, 0x6701, RDR_REQ_AUTH_ADMIN},
                                      {0x6702, 0x6702, RDR_REQ_AUTH_USER},
                                      {0x6982, 0x6982, RDR_REQ_AUTH_USER},
                                      {0x6708, 0x6708, RDR_REQ_REOPEN_FOLDER},
                                      {0x6709, 0x6709, RDR_REQ_REOPEN_FILE},
                                      {0x6983, 0x6983, SCARD_W_CHV_BLOCKED},
                                      {0x6A86, 0x6A86, RDR_REQ_SELECT_APPLET},
                                      {0x6E00, 0x6E00, RDR_REQ_SELECT_APPLET},
                                  },
                                  NTE_FAIL};

struct Context {
    CardLink link;
    uint64_t fileSize;
    uint32_t tries;
};

Context *Of(void *context) { return static_cast<Context *>(context); }

Apdu Command(BYTE ins, BYTE p1 = 0, BYTE p2 = 0) { return Apdu{{kClass, ins, p1, p2}}; }

DWORD Send(Context &c, const Apdu &apdu) {
    return Exchange(c.link, rs_err, &c.tries, apdu, nullptr, nullptr, kNoWrongLength);
}

DWORD SelectRosan(Context &c) { return Send(c, Apdu{{0x00, 0xA4, 0x04, 0x00}, kAid, sizeof(kAid)}); }

// The PIN rules of a kind: 0 when the text may go to the card.
DWORD CheckPin(uint32_t kind, const char *text, uint64_t length) {
    switch (RDR_KIND_GROUP(kind)) {
    case kAdmin:
        if (text == nullptr || length != kAdminPinLength) return SCARD_E_INVALID_CHV;
        break;
    case kUser:
        if (text == nullptr || length < kUserPinShortest || length > kPinLongest) return SCARD_E_INVALID_CHV;
        break;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    return strnlen(text, length + 1) == length ? 0 : ERROR_INVALID_PARAMETER;
}

// VERIFY (or CHANGE PIN) with the kind byte and the PIN; the work buffer is wiped on every way out.
DWORD SendPin(Context &c, const Apdu &command, uint32_t kind, const char *text, uint64_t length) {
    if (const DWORD status = CheckPin(kind, text, length); status != 0) return status;
    zt::SecretArray<BYTE, kPinLongest + 1> work;
    work[0] = RDR_KIND_GROUP(kind) == kAdmin ? kAdminByte : kUserByte;
    memcpy(work.data() + 1, text, length);
    Apdu apdu = command;
    apdu.data = work.data();
    apdu.dataLength = length + 1;
    return Send(c, apdu);
}

// A wrong PIN with no tries left is a blocked one.
DWORD Verify(Context &c, uint32_t kind, const char *text, uint64_t length) {
    c.tries = 0;
    const DWORD status = SendPin(c, Command(0x20), kind, text, length);
    return status == SCARD_W_WRONG_CHV && c.tries == 0 ? SCARD_W_CHV_BLOCKED : status;
}

// ---- Handlers ----

DWORD Register(void *, void *block) { return RegisterNew<Context>(block); }
DWORD Duplicate(void *context, void *block) { return DuplicateNew<Context>(context, block); }
DWORD Nickname(void *, void *block) { return AnswerNickname(block, "ROSAN"); }
DWORD Name(void *, void *block) { return AnswerName(block, "Rosan"); }
DWORD Instance(void *, void *block) { return AnswerInstance(block, &kRosanResource); }

DWORD ConnectCarrierModule(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    return KeepTransport(Of(context)->link, static_cast<TReaderTransport_ *>(block)) ? 0 : ERROR_INVALID_PARAMETER;
}

// Parameter 7 asks the card which login it needs for a kind; a blocked user PIN sends the user to the
// administrator.
DWORD AuthCounters(Context &c, TRdrParamBlock_ &param) {
    const uint32_t kind = RDR_KIND_GROUP(param.value);
    if (kind != kAdmin && kind != kUser) return ERROR_INVALID_PARAMETER;
    const BYTE kindByte = kind == kAdmin ? kAdminByte : kUserByte;
    c.tries = 0;
    Apdu apdu = Command(0x20);
    apdu.data = &kindByte;
    apdu.dataLength = 1;
    const DWORD status = Send(c, apdu);
    if (status != SCARD_W_WRONG_CHV) return status;
    if (c.tries > 0) return kind == kAdmin ? RDR_REQ_AUTH_ADMIN : RDR_REQ_AUTH_USER;
    return kind == kAdmin ? SCARD_W_CHV_BLOCKED : RDR_REQ_AUTH_ADMIN;
}

DWORD GetParam(void *context, void *block) {
    auto *param = static_cast<TRdrParamBlock_ *>(block);
    if (context == nullptr || param == nullptr) return ERROR_INVALID_PARAMETER;
    if (param->param == RDR_PARAM_AUTH_STATE) return AuthCounters(*Of(context), *param);
    return AnswerParam(block, kPasswordFlags, kUniversalFlags);
}

DWORD GetAuthInfo(void *context, void *block) {
    auto *auth = static_cast<TRdrAuthBlock_ *>(block);
    if (context == nullptr || auth == nullptr) return ERROR_INVALID_PARAMETER;
    constexpr uint32_t kAdminFormat = 3, kUserFormat = 5;
    switch (auth->kind) {
    case kAdmin:
        AnswerAuthInfo(auth, kAdminFormat, kPinLongest, kAdminPinLength);
        return 0;
    case kUser:
        AnswerAuthInfo(auth, kUserFormat, kPinLongest, kUserPinShortest);
        return 0;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

DWORD PasswordType(void *context, void *block) {
    auto *type = static_cast<TSupSysPasswordTypeBlock_ *>(block);
    if (context == nullptr || type == nullptr) return ERROR_INVALID_PARAMETER;
    const uint32_t kind = RDR_KIND_GROUP(type->kind_in_type_out);
    if (kind != kAdmin && kind != kUser) return ERROR_INVALID_PARAMETER;
    type->kind_in_type_out = kind | kPasswordTypeBit;
    return 0;
}

DWORD Select(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return SelectRosan(*Of(context));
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
    BYTE ignored[kCardManagerAnswer];
    uint64_t length = sizeof(ignored);
    if (const DWORD status =
            Exchange(c.link, rs_err, &c.tries, Apdu{{0x00, 0xA4, 0x04, 0x0C}, kCardManager, sizeof(kCardManager)},
                     ignored, &length, NTE_FAIL);
        status != 0)
        return status;
    BYTE cplc[kCplcLength];
    if (const DWORD status =
            ExchangeFixed(c.link, rs_err, &c.tries, Apdu{{0x80, 0xCA, 0x9F, 0x7F}}, cplc, sizeof(cplc), NTE_FAIL);
        status != 0)
        return status;
    if (const DWORD status = SelectRosan(c); status != 0) return status;
    // The IC fabricator (bytes 3 and 4) and the IC serial number (bytes 15 to 18).
    snprintf(text->buffer, kUniqueLength + 1, "Rosan_%02X%02X%02X%02X%02X%02X", cplc[3], cplc[4], cplc[15], cplc[16],
             cplc[17], cplc[18]);
    return 0;
}

// No name is the root; otherwise "D" and two digits, 01 to 99.
DWORD FolderOpen(void *context, void *block) {
    auto *open = static_cast<const TRdrFolderOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr) return ERROR_INVALID_PARAMETER;
    unsigned number = 0;
    if (!OpensRoot(open)) {
        const char *name = open->name;
        const bool digits = name[1] >= '0' && name[1] <= '9' && name[2] >= '0' && name[2] <= '9';
        if (strnlen(name, open->name_length) != 3 || name[0] != 'D' || !digits) return ERROR_FILE_NOT_FOUND;
        number = static_cast<unsigned>((name[1] - '0') * 10 + (name[2] - '0'));
        if (number < 1 || number > kLastFolder) return ERROR_FILE_NOT_FOUND;
    }
    return Send(*Of(context), Command(0xA4, 0x01, static_cast<BYTE>(number)));
}

DWORD FileOpen(void *context, void *block) {
    auto *open = static_cast<const TRdrFileOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr || open->mode.bits < 8 || open->flags < 1 ||
        open->flags > kLastFileNumber)
        return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    c.fileSize = 0;
    BYTE size[2];
    if (const DWORD status =
            ExchangeFixed(c.link, rs_err, &c.tries, Command(0xA4, 0x02, static_cast<BYTE>(open->flags)), size,
                          sizeof(size), NTE_FAIL);
        status != 0)
        return status;
    c.fileSize = BigEndian16(size);
    return 0;
}

DWORD FileClose(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    Of(context)->fileSize = 0;
    return 0;
}

// Bounds that would overrun the file are refused before any command; a read gives no partial result, the caller
// goes on from the new offset.
DWORD FileRead(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (context == nullptr || io == nullptr || (io->buffer == nullptr && io->length > 0) || io->offset > kMaxOffset ||
        io->length > kMaxOffset)
        return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    const uint64_t chunk = io->length < kChunk ? io->length : kChunk;
    if (io->offset + chunk > c.fileSize) return NTE_TOKEN_KEYSET_STORAGE_FULL;
    if (chunk == 0) return 0;
    const BYTE asked = static_cast<BYTE>(chunk);
    Apdu apdu = Command(0xB0, static_cast<BYTE>(io->offset >> 8), static_cast<BYTE>(io->offset));
    apdu.data = &asked;
    apdu.dataLength = 1;
    uint64_t received = chunk;
    if (const DWORD status =
            Exchange(c.link, rs_err, &c.tries, apdu, static_cast<BYTE *>(io->buffer), &received, NTE_FAIL);
        status != 0)
        return status;
    io->length -= received;
    return 0;
}

DWORD FileWrite(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (context == nullptr || io == nullptr || (io->buffer == nullptr && io->length > 0) || io->offset > kMaxOffset ||
        io->length > kMaxOffset)
        return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    const uint64_t chunk = io->length < kChunk ? io->length : kChunk;
    if (io->offset + chunk > c.fileSize) return NTE_TOKEN_KEYSET_STORAGE_FULL;
    if (chunk == 0) return 0;
    Apdu apdu = Command(0xD0, static_cast<BYTE>(io->offset >> 8), static_cast<BYTE>(io->offset));
    apdu.data = static_cast<const BYTE *>(io->buffer);
    apdu.dataLength = chunk;
    if (const DWORD status = Send(c, apdu); status != 0) return status;
    io->length -= chunk;
    return io->length == 0 ? 0 : RDR_STATUS_PARTIAL;
}

DWORD Login(void *context, void *block) {
    auto *login = static_cast<TRdrLoginBlock_ *>(block);
    if (context == nullptr || login == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    const DWORD status = Verify(c, login->kind, login->password, login->length);
    if (status == 0 || status == SCARD_W_WRONG_CHV || status == SCARD_W_CHV_BLOCKED) login->word = c.tries;
    return status;
}

// The old PIN is verified under its own kind's rules, then the new one set under its kind's rules.
DWORD ChangePin(void *context, void *block) {
    auto *change = static_cast<const TRdrChangeBlock_ *>(block);
    if (context == nullptr || change == nullptr) return ERROR_INVALID_PARAMETER;
    const PinChange wanted = ChangeOf(*change);
    const uint32_t newKind = RDR_KIND_GROUP(wanted.kind), oldKind = RDR_KIND_GROUP(wanted.authKind);
    if (newKind != kAdmin && newKind != kUser) return ERROR_NOT_SUPPORTED;
    if (oldKind != kAdmin && oldKind != kUser) return RDR_REQ_AUTH_USER;
    if (newKind == kAdmin && oldKind == kUser) return RDR_REQ_AUTH_ADMIN;
    Context &c = *Of(context);
    if (const DWORD status = Verify(c, oldKind, wanted.authText, wanted.authLength); status != 0) return status;
    return SendPin(c, Command(0x24, 0x01, 0x08), newKind, wanted.text, wanted.length);
}

constexpr TSupSysFunction_ kRosan[] = {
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
    {SUPSYS_FUN_SELECT_APPLET, Select},
    {SUPSYS_FUN_PASSWORD_TYPE, PasswordType},
    {SUPSYS_FUN_CONNECT_CARRIER_MODULE, ConnectCarrierModule},
    {SUPSYS_FUN_UNIQUE_GET, UniqueGet},
    {SUPSYS_FUN_FOLDER_OPEN, FolderOpen},
    {SUPSYS_FUN_LOGOUT, Select},
    {SUPSYS_FUN_LOGIN, Login},
    {SUPSYS_FUN_FILE_OPEN, FileOpen},
    {SUPSYS_FUN_FILE_CLOSE, FileClose},
    {SUPSYS_FUN_CHANGE_PIN, ChangePin},
    {SUPSYS_FUN_FILE_READ, FileRead},
    {SUPSYS_FUN_FILE_WRITE, FileWrite},
    {SUPSYS_FUN_FILE_CHSIZE, KeptFileChsize<Context>},
    {SUPSYS_FUN_FILE_SIZE, KeptFileSize<Context>},
};
static_assert(std::size(kRosan) == 24 && supsys_table_sorted(kRosan));

constexpr TSupSysFunctionTable_ kTable{std::size(kRosan), kRosan};

const bool getterKnown = [] {
    support_register_builtin_symbol("rosan_media_get_table", reinterpret_cast<void *>(&rosan_media_get_table));
    return true;
}();

}  // namespace

DWORD rs_err(uint16_t status, void *tries) { return MapStatus(kStatus, status, tries); }

}  // namespace zt::simple

extern "C" const TSupSysFunctionTable_ *rosan_media_get_table(void) { return &zt::simple::kTable; }
