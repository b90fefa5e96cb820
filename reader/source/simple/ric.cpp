// The ric card module: six tables on one code base for the RIC, OSCAR and Magistra cards. Their register handlers
// choose a card profile (unique name, change routine, chunks, the template of the file answer, the folder base);
// folders are ranges of file identifiers, files have the size they were made with, and one user PIN guards them.
// The oscar2 table keeps several container files inside two card files, laid out by the installation's lengths.
#include <stdio.h>
#include <string.h>

#include <iterator>

#include "simple/simple_cards.h"
#include "simple_frame.h"
#include "support/modules.h"
#include "support/registry.h"
#include "support/resource.h"

namespace zt::simple {

SUPPORT_DEFINE_RESOURCE(kRicResource, RIC_once_init, "librdrric.cat", "UNDEFINED");

namespace {

constexpr char kDefaultPinKey[] = "\\CONFIG\\KeyCarriers\\ric\\DefaultPIN";
constexpr char kLayoutKey[] = "\\config\\KeyCarriers\\Oscar2\\";
constexpr char kKChannel[] = "KChannel";
constexpr char kDefaultConfiguration[] = "Default";
constexpr BYTE kApplicationId[] = {0x00, 0x01};
constexpr BYTE kKvcsp[] = {'K', 'V', 'C', 'S', 'P'};
constexpr BYTE kRicRoot[] = {0x3F, 0x00, 0x0B, 0x01};
constexpr BYTE kOscarRoot[] = {0x3F, 0x00};
constexpr size_t kSerialLength = 4;
constexpr uint64_t kApplicationAnswer = 255;
constexpr uint64_t kFileAnswer = 256;
constexpr uint16_t kRootBase = 0x0B00;
constexpr uint16_t kSharedFiles = 0x100;
constexpr uint32_t kLastFolderFile = 6;
constexpr uint32_t kNoFile = 255;
constexpr unsigned kTrustFolders = 16;
constexpr unsigned kTrustFolderSpan = 16;
constexpr uint32_t kUserKind = 0x20;
constexpr uint32_t kPasswordFlags = 0x22;
constexpr uint32_t kUniversalFlags = 0x11;
constexpr uint32_t kAuthFormat = 5, kAuthMaximum = 8, kAuthMinimum = 0;
constexpr uint8_t kSizeTag = 0x80;
constexpr size_t kConfigurationSize = 16;

constexpr StatusTable<8> kStatus{{
                                     {0x63C0, 0x63C0, SCARD_W_CHV_BLOCKED, false, true},
                                     {0x63C1, 0x63CF, SCARD_W_WRONG_CHV, true},
                                     {0x62F3, 0x62F3, NTE_TOKEN_KEYSET_STORAGE_FULL},
                                     {0x6B00, 0x6B00, NTE_TOKEN_KEYSET_STORAGE_FULL},
                                     {0x6982, 0x6982, RDR_REQ_AUTH_USER},
                                     {0x6983, 0x6983, SCARD_W_CHV_BLOCKED},
                                     {0x6985, 0x6985, RDR_REQ_REOPEN_FOLDER},
                                     {0x6A82, 0x6A82, ERROR_FILE_NOT_FOUND},
                                 },
                                 SCARD_W_UNSUPPORTED_CARD};

enum class Variant { Ric, Oscar, Oscar2, Trust };
enum class Change { Ric, Oscar };

struct Profile {
    Variant variant;
    const char *uniquePrefix;
    uint64_t uniqueLength;
    Change change;
    uint64_t readChunk, writeChunk;
    BYTE templateTag;
    uint16_t folderBase;
};
constexpr Profile kRic{Variant::Ric, "RIC_", 12, Change::Ric, 64, 64, 0x62, 0};
constexpr Profile kOscar{Variant::Oscar, "OSCAR_", 14, Change::Oscar, 118, 32, 0x6F, 0};
constexpr Profile kOscar2{Variant::Oscar2, "OSCAR_", 14, Change::Oscar, 118, 32, 0x6F, 0};
constexpr Profile kTrust{Variant::Trust, "MAGISTRA_", 17, Change::Ric, 118, 32, 0x6F, kSharedFiles};

struct Context {
    uint32_t folderOpened;
    CardLink link;
    TReaderTlvSearch_ berSearch;
    TReaderTlvSearch_ simpleSearch;
    BYTE serial[kSerialLength];
    uint32_t openFile;  // 0: none
    uint16_t folderBase;
    uint64_t fileSize;
    uint64_t fileOffset;  // oscar2: where the open file starts in its card file
    Profile profile;
    uint32_t tries;
    char configuration[kConfigurationSize];
};

Context *Of(void *context) { return static_cast<Context *>(context); }
bool IsTrust(const Context &c) { return c.profile.variant == Variant::Trust; }

DWORD Send(Context &c, const Apdu &apdu) {
    return Exchange(c.link, ric_error, &c.tries, apdu, nullptr, nullptr, kNoWrongLength);
}

// The card's answer is of no use here: the selection is what counts.
DWORD SelectApplication(Context &c) {
    BYTE ignored[kApplicationAnswer];
    uint64_t length = sizeof(ignored);
    return Exchange(c.link, ric_error, &c.tries, Apdu{{0x00, 0xA4, 0x00, 0x00}, kApplicationId, sizeof(kApplicationId)},
                    ignored, &length, kNoWrongLength);
}

DWORD SelectKvcsp(Context &c) { return Send(c, Apdu{{0x00, 0xA4, 0x04, 0x0C}, kKvcsp, sizeof(kKvcsp)}); }

DWORD ReadSerial(Context &c, BYTE *serial) {
    return ExchangeFixed(c.link, ric_error, &c.tries, Apdu{{0x00, 0xCA, 0x01, 0x00}}, serial, kSerialLength,
                         SCARD_W_UNSUPPORTED_CARD);
}

// ---- The oscar2 layout ----

// The private card file holds container files 1, 2, 4 and 5, the public one files 6 and 3.
constexpr uint32_t kPrivateFile = 3, kPublicFile = 6;
constexpr uint32_t kPrivateOrder[] = {1, 2, 4, 5};
constexpr uint32_t kPublicOrder[] = {6, 3};

bool InLayout(uint32_t number) { return number >= 1 && number <= kLastFolderFile; }
uint32_t CardFileOf(uint32_t number) { return number == 3 || number == 6 ? kPublicFile : kPrivateFile; }

// The installation's length of a container file; file 3 fills the rest of the public card file.
DWORD ConfiguredLength(const Context &c, uint32_t number, uint64_t &length) {
    char path[sizeof(kLayoutKey) + kConfigurationSize + 8];
    snprintf(path, sizeof(path), "%s%s\\size_%u", kLayoutKey, c.configuration, number);
    long value = 0;
    if (const DWORD status = support_registry_get_long(path, &value); status != 0) return status;
    if (value < 0) return NTE_PROVIDER_DLL_FAIL;
    length = static_cast<uint64_t>(value);
    return 0;
}

// Where container file `number` lies in its card file of `cardSize` bytes. A layout that passes the card file's
// end would reach into the card's other files: it is refused before anything is read or written.
DWORD Oscar2Place(const Context &c, uint32_t number, uint64_t cardSize, uint64_t &offset, uint64_t &length) {
    if (!InLayout(number)) return NTE_PROVIDER_DLL_FAIL;
    offset = 0;
    const bool isPublic = CardFileOf(number) == kPublicFile;
    const uint32_t *order = isPublic ? kPublicOrder : kPrivateOrder;
    const size_t count = isPublic ? std::size(kPublicOrder) : std::size(kPrivateOrder);
    for (size_t i = 0; i < count; ++i) {
        uint64_t own = 0;
        if (order[i] == 3) {
            if (offset > cardSize) return NTE_PROVIDER_DLL_FAIL;
            own = cardSize - offset;
        } else if (const DWORD status = ConfiguredLength(c, order[i], own); status != 0) {
            return status;
        }
        if (order[i] == number) {
            length = own;
            return offset + own > cardSize ? NTE_PROVIDER_DLL_FAIL : 0;
        }
        offset += own;
    }
    return NTE_PROVIDER_DLL_FAIL;
}

// ---- Selecting files ----

DWORD SelectById(Context &c, uint16_t id, BYTE *answer, uint64_t &length) {
    const BYTE data[] = {static_cast<BYTE>(id >> 8), static_cast<BYTE>(id)};
    length = kFileAnswer;
    return Exchange(c.link, ric_error, &c.tries, Apdu{{0x00, 0xA4, 0x00, 0x04}, data, sizeof(data)}, answer, &length,
                    SCARD_W_UNSUPPORTED_CARD);
}

// ric, oscar and oscar2: the size is tag 0x80 inside the profile's template.
DWORD RicSelectFile(Context &c, uint32_t number, uint64_t &size, uint64_t &offset) {
    const bool oscar2 = c.profile.variant == Variant::Oscar2;
    if (oscar2 && !InLayout(number)) return ERROR_FILE_NOT_FOUND;
    const uint32_t card = oscar2 ? CardFileOf(number) : number;
    BYTE answer[kFileAnswer];
    uint64_t length = 0;
    if (const DWORD status = SelectById(c, static_cast<uint16_t>(card + c.folderBase), answer, length); status != 0)
        return status;
    BYTE value[2] = {};
    const BYTE tag = c.profile.templateTag;
    TTlvSearch_ search{static_cast<uint8_t>(tag >> 5), static_cast<uint8_t>(tag & 0x1F), kSizeTag, length, answer,
                       sizeof(value), value};
    if (c.berSearch == nullptr || c.berSearch(&search) != READER_TLV_FOUND || search.value_length < 1 ||
        search.value_length > 2)
        return SCARD_W_UNSUPPORTED_CARD;
    const uint64_t cardSize = search.value_length == 2 ? BigEndian16(value) : value[0];
    offset = 0;
    size = cardSize;
    if (!oscar2) return 0;
    return Oscar2Place(c, number, cardSize, offset, size);
}

uint16_t TrustFileId(const Context &c, uint32_t number) {
    const uint16_t id = number > kLastFolderFile ? static_cast<uint16_t>(kSharedFiles | number)
                                                  : static_cast<uint16_t>(number + c.folderBase);
    // Identifiers below 0x100 go with 01 as their high byte.
    return id < kSharedFiles ? static_cast<uint16_t>(kSharedFiles | id) : id;
}

// Magistra: byte 3 of the answer is the length of the size that follows it.
DWORD TrustSelectFile(Context &c, uint32_t number, uint64_t &size) {
    if (number == kNoFile) return ERROR_FILE_NOT_FOUND;
    BYTE answer[kFileAnswer];
    uint64_t length = 0;
    if (const DWORD status = SelectById(c, TrustFileId(c, number), answer, length); status != 0) return status;
    return SizeFromFcp(answer, length, size);
}

DWORD SelectFile(Context &c, uint32_t number, uint64_t &size, uint64_t &offset) {
    offset = 0;
    return IsTrust(c) ? TrustSelectFile(c, number, size) : RicSelectFile(c, number, size, offset);
}

// The card forgets the selected file on some commands; the open one is selected again, its outcome not awaited.
void ReselectOpenFile(Context &c) {
    uint64_t size = 0, offset = 0;
    if (c.openFile != 0) SelectFile(c, c.openFile, size, offset);
}

// ---- PINs ----

DWORD ChangePin(Context &c, const PinBlock &pin) {
    if (const DWORD status = SelectApplication(c); status != 0) return status;
    if (c.profile.change == Change::Oscar)
        return Send(c, Apdu{{0x00, 0x42, 0x00, 0x00}, pin.data(), kPinBlockSize});
    const Apdu change = IsTrust(c) ? Apdu{{0x00, 0x24, 0x01, 0x00}, pin.data(), kPinBlockSize}
                                   : Apdu{{0x00, 0xDC, 0x00, 0x00}, pin.data(), kPinBlockSize};
    if (const DWORD status = Send(c, change); status != 0) return status;
    ReselectOpenFile(c);
    return 0;
}

// ---- Handlers ----

template <const Profile &P>
DWORD Register(void *, void *block) {
    const DWORD status = RegisterNew<Context>(block);
    if (status != 0) return status;
    Context &made = *Of(static_cast<TSupSysRegisterBlock_ *>(block)->handler_context);
    made.profile = P;
    made.folderBase = P.folderBase;
    memcpy(made.configuration, kDefaultConfiguration, sizeof(kDefaultConfiguration));
    return 0;
}

DWORD Duplicate(void *context, void *block) {
    const DWORD status = DuplicateNew<Context>(context, block);
    if (status != 0) return status;
    Context &made = *Of(*static_cast<void **>(block));
    made.profile = Of(context)->profile;
    memcpy(made.configuration, Of(context)->configuration, sizeof(made.configuration));
    return 0;
}

struct Names {
    const char *nickname;
    const char *name;
};
constexpr Names kRicNames{"RIC", "RIC"};
constexpr Names kOscarNames{"OSCAR", "Oscar"};
constexpr Names kOscar2Names{"OSCAR2", "Oscar v.2"};
constexpr Names kTrustNames{"TRUST", "Magistra"};
constexpr Names kTrustdNames{"TRUSTD", "Magistra Debug"};
constexpr Names kTrustsNames{"TRUSTS", "Magistra ZERE/VUZ"};
template <const Names &N>
DWORD Nickname(void *, void *block) {
    return AnswerNickname(block, N.nickname);
}
template <const Names &N>
DWORD Name(void *, void *block) {
    return AnswerName(block, N.name, true);
}

constexpr IdsRows kOscarIds = {{SUPSYS_KIND_TEXT, 0x2000, kIdsStrings}, {SUPSYS_KIND_ICON, 0x2000, kIdsIcons}};
constexpr IdsRows kOscar2Ids = {{SUPSYS_KIND_TEXT, 0x3000, kIdsStrings}, {SUPSYS_KIND_ICON, 0x2000, kIdsIcons}};
constexpr IdsRows kTrustIds = {{SUPSYS_KIND_TEXT, 0x5000, kIdsStrings}, {SUPSYS_KIND_ICON, 0x4000, kIdsIcons}};
constexpr IdsRows kTrustdIds = {{SUPSYS_KIND_TEXT, 0x4000, kIdsStrings}, {SUPSYS_KIND_ICON, 0x4000, kIdsIcons}};
constexpr IdsRows kTrustsIds = {{SUPSYS_KIND_TEXT, 0x6000, kIdsStrings}, {SUPSYS_KIND_ICON, 0x4000, kIdsIcons}};
template <const IdsRows &R>
DWORD Ids(void *, void *block) {
    return AnswerIds(block, R);
}

DWORD Instance(void *, void *block) { return AnswerInstance(block, &kRicResource); }

// ric, oscar and oscar2 read the serial at once: a card that does not answer it is not theirs.
DWORD RicConnect(void *context, void *block) {
    auto *transport = static_cast<TReaderTransport_ *>(block);
    if (context == nullptr || transport == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    if (!KeepTransport(c.link, transport)) return ERROR_INVALID_PARAMETER;
    c.berSearch = transport->ber_tlv_search;
    c.simpleSearch = transport->simple_tlv_search;
    const char *configuration =
        transport->connect != nullptr && strcmp(transport->connect, kKChannel) == 0 ? kKChannel : kDefaultConfiguration;
    snprintf(c.configuration, sizeof(c.configuration), "%s", configuration);
    return ReadSerial(c, c.serial);
}

DWORD TrustConnect(void *context, void *block) {
    auto *transport = static_cast<TReaderTransport_ *>(block);
    if (context == nullptr || transport == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    if (!KeepTransport(c.link, transport)) return ERROR_INVALID_PARAMETER;
    c.berSearch = transport->ber_tlv_search;
    c.simpleSearch = transport->simple_tlv_search;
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

// Magistra keeps a word of the card's own in file 0x0100; the open file is selected again afterwards.
DWORD TrustUniqueNumber(Context &c, BYTE *serial) {
    static constexpr BYTE kNumberFile[] = {0x01, 0x00};
    if (const DWORD status = SelectKvcsp(c); status != 0) return status;
    if (const DWORD status = Send(c, Apdu{{0x00, 0xA4, 0x00, 0x0C}, kNumberFile, sizeof(kNumberFile)}); status != 0)
        return status;
    const DWORD status = ExchangeFixed(c.link, ric_error, &c.tries, Apdu{{0x00, 0xB0, 0x00, 0x00}}, serial,
                                       kSerialLength, SCARD_W_UNSUPPORTED_CARD);
    ReselectOpenFile(c);
    return status;
}

DWORD UniqueGet(void *context, void *block) {
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    if (context == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    if (!LengthOnly(text)) {
        BYTE serial[kSerialLength];
        if (const DWORD status = IsTrust(c) ? TrustUniqueNumber(c, serial) : ReadSerial(c, serial); status != 0)
            return status;
        char name[32];
        snprintf(name, sizeof(name), "%s%02X%02X%02X%02X", c.profile.uniquePrefix, serial[0], serial[1], serial[2],
                 serial[3]);
        AnswerUniqueName(text, name, c.profile.uniqueLength);
        return 0;
    }
    text->length = c.profile.uniqueLength;
    return 0;
}

bool ParseHex4(const char *name, size_t length, uint16_t &value) {
    if (length != 4) return false;
    value = 0;
    for (size_t i = 0; i < length; ++i) {
        const char ch = name[i];
        int digit = -1;
        if (ch >= '0' && ch <= '9') digit = ch - '0';
        if (ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
        if (ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
        if (digit < 0) return false;
        value = static_cast<uint16_t>(value << 4 | digit);
    }
    return true;
}

DWORD RicFolderOpen(void *context, void *block) {
    auto *open = static_cast<const TRdrFolderOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    uint16_t base = kRootBase;
    if (!OpensRoot(open) && !ParseHex4(open->name, strnlen(open->name, open->name_length), base))
        return ERROR_INVALID_PARAMETER;
    c.folderBase = base;
    c.folderOpened = 0;
    uint64_t size = 0, offset = 0;
    if (const DWORD status = SelectFile(c, 1, size, offset); status != 0) return status;
    c.folderOpened = 1;
    return 0;
}

uint16_t TrustBase(char letter) {
    return static_cast<uint16_t>(kSharedFiles | ((letter - 'A') % kTrustFolders) * kTrustFolderSpan);
}

DWORD TrustFolderOpen(void *context, void *block) {
    auto *open = static_cast<const TRdrFolderOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    const bool letter =
        !OpensRoot(open) && strnlen(open->name, open->name_length) == 1 && open->name[0] >= 'A' && open->name[0] <= 'Z';
    c.folderBase = letter ? TrustBase(open->name[0]) : kSharedFiles;
    c.folderOpened = 0;
    if (const DWORD status = SelectKvcsp(c); status != 0) return status;
    c.folderOpened = 1;
    return 0;
}

// Folders "A" to "P": the card has sixteen folder bases, and a seventeenth letter would name the first folder again.
DWORD TrustEnumOpen(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD status = SelectKvcsp(*Of(context)); status != 0) return status;
    return OpenLetters(static_cast<TRdrFolderEnum_ *>(block), kTrustFolders);
}

DWORD ProbeFolder(Context &c, char letter) {
    const BYTE id[] = {0x01, static_cast<BYTE>(TrustBase(letter) + 1)};
    return Send(c, Apdu{{0x00, 0xA4, 0x00, 0x0C}, id, sizeof(id)});
}

// A missing folder is probed once more after the application is selected again; the first one still missing ends
// the enumeration.
DWORD TrustEnumNext(void *context, void *block) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    char letter = 0;
    if (const DWORD status = NextLetter(static_cast<TRdrFolderEnum_ *>(block), &letter); status != 0 || letter == 0)
        return status;
    const DWORD status = ProbeFolder(c, letter);
    if (status != ERROR_FILE_NOT_FOUND) return status;
    if (const DWORD again = SelectKvcsp(c); again != 0) return again;
    return ProbeFolder(c, letter);
}

DWORD CheckOpen(const TRdrFileOpenBlock_ *open) {
    constexpr uint32_t kLastNumber = 0xFFFF;
    if (open->mode.bits < 8 || open->flags < 1 || open->flags > kLastNumber) return ERROR_INVALID_PARAMETER;
    return 0;
}

DWORD FileOpen(void *context, void *block) {
    auto *open = static_cast<const TRdrFileOpenBlock_ *>(block);
    if (context == nullptr || open == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD status = CheckOpen(open); status != 0) return status;
    Context &c = *Of(context);
    const uint32_t number = open->flags;
    c.openFile = 0;
    c.fileSize = c.fileOffset = 0;
    uint64_t size = 0, offset = 0;
    DWORD status = 0;
    if (IsTrust(c)) {
        // A copy whose folder is not open yet has no base for the folder's files.
        if (c.folderBase == 0 && number <= kLastFolderFile) return RDR_REQ_REOPEN_FOLDER;
        status = SelectFile(c, number, size, offset);
        if (status == ERROR_FILE_NOT_FOUND) {
            if (const DWORD again = SelectKvcsp(c); again != 0) return again;
            status = SelectFile(c, number, size, offset);
        }
    } else {
        status = SelectFile(c, number, size, offset);
        // A folder's file missing on a read is the card having lost the folder; a file to be made is simply absent.
        if (status == ERROR_FILE_NOT_FOUND && c.folderOpened != 0 && (open->mode.mode & RDR_MODE_CREATE) == 0 &&
            number <= kLastFolderFile)
            return RDR_REQ_REOPEN_FOLDER;
    }
    if (status != 0) return status;
    c.openFile = number;
    c.fileSize = size;
    c.fileOffset = offset;
    return 0;
}

DWORD FileClose(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    Of(context)->openFile = 0;
    Of(context)->fileSize = Of(context)->fileOffset = 0;
    return 0;
}

// Offsets are counted in the card file, so the oscar2 files start where the layout puts them and the write
// boundaries fall on the card file's chunks.
Apdu AtCardOffset(BYTE ins, uint64_t offset) {
    return Apdu{{0x00, ins, static_cast<BYTE>(offset >> 8), static_cast<BYTE>(offset)}};
}

DWORD FileRead(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (context == nullptr || io == nullptr || (io->buffer == nullptr && io->length > 0) || Of(context)->openFile == 0)
        return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    if (io->offset > kMaxOffset) return ERROR_INVALID_PARAMETER;
    const uint64_t at = c.fileOffset + io->offset, end = c.fileOffset + c.fileSize;
    IoPlan plan;
    if (const DWORD status = PlanRead(at, io->length, &end, c.profile.readChunk, plan); status != 0) return status;
    uint64_t received = plan.length;
    if (const DWORD status = Exchange(c.link, ric_error, &c.tries, AtCardOffset(0xB0, at),
                                      static_cast<BYTE *>(io->buffer), &received, SCARD_W_UNSUPPORTED_CARD);
        status != 0)
        return status;
    return IoResult(plan, *io, received);
}

DWORD FileWrite(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (context == nullptr || io == nullptr || (io->buffer == nullptr && io->length > 0) || Of(context)->openFile == 0)
        return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    if (io->offset > kMaxOffset) return ERROR_INVALID_PARAMETER;
    const uint64_t at = c.fileOffset + io->offset, end = c.fileOffset + c.fileSize;
    IoPlan plan;
    if (const DWORD status = PlanWrite(at, io->length, &end, c.profile.writeChunk, plan); status != 0) return status;
    Apdu apdu = AtCardOffset(0xD6, at);
    apdu.data = static_cast<const BYTE *>(io->buffer);
    apdu.dataLength = plan.length;
    if (const DWORD status = Send(c, apdu); status != 0) return status;
    return IoResult(plan, *io, plan.length);
}

DWORD Login(void *context, void *block) {
    auto *login = static_cast<TRdrLoginBlock_ *>(block);
    if (context == nullptr || login == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    PinBlock pin;
    if (const DWORD status = MakeCountedPinBlock(login->password, login->length, kDefaultPinKey, pin); status != 0)
        return status;
    if (const DWORD status = IsTrust(c) ? SelectKvcsp(c) : SelectApplication(c); status != 0) return status;
    const DWORD status = Send(c, Apdu{{0x00, 0x20, 0x00, 0x00}, pin.data(), kPinBlockSize});
    if (status == SCARD_W_WRONG_CHV) login->word = c.tries;
    // The application's selection left the open file; the call the login was asked for goes on with it.
    ReselectOpenFile(c);
    return status;
}

DWORD PasswdChange(void *context, void *block) {
    auto *change = static_cast<const TRdrChangeBlock_ *>(block);
    if (context == nullptr || change == nullptr) return ERROR_INVALID_PARAMETER;
    const PinChange wanted = ChangeOf(*change);
    PinBlock pin;
    if (const DWORD status = MakeCountedPinBlock(wanted.text, wanted.length, kDefaultPinKey, pin); status != 0)
        return status;
    return ChangePin(*Of(context), pin);
}

DWORD RicLogout(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    Context &c = *Of(context);
    if (c.profile.variant == Variant::Ric) return Send(c, Apdu{{0x00, 0xA4, 0x08, 0x04}, kRicRoot, sizeof(kRicRoot)});
    return Send(c, Apdu{{0x00, 0xA4, 0x08, 0x04}, kOscarRoot, sizeof(kOscarRoot)});
}

DWORD TrustLogout(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return SCARD_E_UNSUPPORTED_FEATURE;
}

// The entries every table has, around the few that differ.
#define RIC_TABLE_HEAD(names)                                                                                         \
    {SUPSYS_FUN_INFO_NICKNAME, Nickname<names>}, {SUPSYS_FUN_INFO_NAME, Name<names>},                                 \
        {SUPSYS_FUN_INFO_INSTANCE, Instance}, {SUPSYS_FUN_CONTEXT_DUP, Duplicate}, {SUPSYS_FUN_CONTEXT_FREE,          \
                                                                                    FreeContext<Context>}
#define RIC_TABLE_MIDDLE(profile, connect)                                                                            \
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport}, {SUPSYS_FUN_REGISTER, Register<profile>},                  \
        {SUPSYS_FUN_UNREGISTER, FreeContext<Context>}, {SUPSYS_FUN_GET_PARAM, GetParam},                              \
        {SUPSYS_FUN_GET_AUTH_INFO, GetAuthInfo}, {SUPSYS_FUN_PASSWORD_TYPE, PasswordType},                            \
        {SUPSYS_FUN_CONNECT_CARRIER_MODULE, connect}, {SUPSYS_FUN_UNIQUE_GET, UniqueGet}
#define RIC_TABLE_TAIL(folderOpen, logout)                                                                           \
    {SUPSYS_FUN_FOLDER_OPEN, folderOpen}, {SUPSYS_FUN_LOGOUT, logout}, {SUPSYS_FUN_LOGIN, Login},                    \
        {SUPSYS_FUN_FILE_OPEN, FileOpen}, {SUPSYS_FUN_FILE_CLOSE, FileClose}, {SUPSYS_FUN_CHANGE_PIN, PasswdChange}, \
        {SUPSYS_FUN_FILE_READ, FileRead}, {SUPSYS_FUN_FILE_WRITE, FileWrite},                                        \
        {SUPSYS_FUN_FILE_CHSIZE, KeptFileChsize<Context>}, {SUPSYS_FUN_FILE_SIZE, KeptFileSize<Context>}

constexpr TSupSysFunction_ kRicFunctions[] = {
    RIC_TABLE_HEAD(kRicNames),
    RIC_TABLE_MIDDLE(kRic, RicConnect),
    RIC_TABLE_TAIL(RicFolderOpen, RicLogout),
};
constexpr TSupSysFunction_ kOscarFunctions[] = {
    RIC_TABLE_HEAD(kOscarNames),
    {SUPSYS_FUN_INFO_IDS, Ids<kOscarIds>},
    RIC_TABLE_MIDDLE(kOscar, RicConnect),
    RIC_TABLE_TAIL(RicFolderOpen, RicLogout),
};
constexpr TSupSysFunction_ kOscar2Functions[] = {
    RIC_TABLE_HEAD(kOscar2Names),
    {SUPSYS_FUN_INFO_IDS, Ids<kOscar2Ids>},
    RIC_TABLE_MIDDLE(kOscar2, RicConnect),
    RIC_TABLE_TAIL(RicFolderOpen, RicLogout),
};
#define TRUST_TABLE(names, ids)                                                                                       \
    RIC_TABLE_HEAD(names), {SUPSYS_FUN_INFO_IDS, Ids<ids>}, RIC_TABLE_MIDDLE(kTrust, TrustConnect),                   \
        {SUPSYS_FUN_FOLDER_ENUM_OPEN, TrustEnumOpen}, {SUPSYS_FUN_FOLDER_ENUM_NEXT, TrustEnumNext},                   \
        {SUPSYS_FUN_FOLDER_ENUM_CLOSE, CloseLetters}, RIC_TABLE_TAIL(TrustFolderOpen, TrustLogout)
constexpr TSupSysFunction_ kTrustFunctions[] = {TRUST_TABLE(kTrustNames, kTrustIds)};
constexpr TSupSysFunction_ kTrustdFunctions[] = {TRUST_TABLE(kTrustdNames, kTrustdIds)};
constexpr TSupSysFunction_ kTrustsFunctions[] = {TRUST_TABLE(kTrustsNames, kTrustsIds)};
#undef TRUST_TABLE
#undef RIC_TABLE_TAIL
#undef RIC_TABLE_MIDDLE
#undef RIC_TABLE_HEAD

static_assert(std::size(kRicFunctions) == 23 && supsys_table_sorted(kRicFunctions));
static_assert(std::size(kOscarFunctions) == 24 && supsys_table_sorted(kOscarFunctions));
static_assert(std::size(kOscar2Functions) == 24 && supsys_table_sorted(kOscar2Functions));
static_assert(std::size(kTrustFunctions) == 27 && supsys_table_sorted(kTrustFunctions));
static_assert(std::size(kTrustdFunctions) == 27 && supsys_table_sorted(kTrustdFunctions));
static_assert(std::size(kTrustsFunctions) == 27 && supsys_table_sorted(kTrustsFunctions));

constexpr TSupSysFunctionTable_ kRicTable{std::size(kRicFunctions), kRicFunctions};
constexpr TSupSysFunctionTable_ kOscarTable{std::size(kOscarFunctions), kOscarFunctions};
constexpr TSupSysFunctionTable_ kOscar2Table{std::size(kOscar2Functions), kOscar2Functions};
constexpr TSupSysFunctionTable_ kTrustTable{std::size(kTrustFunctions), kTrustFunctions};
constexpr TSupSysFunctionTable_ kTrustdTable{std::size(kTrustdFunctions), kTrustdFunctions};
constexpr TSupSysFunctionTable_ kTrustsTable{std::size(kTrustsFunctions), kTrustsFunctions};

const bool gettersKnown = [] {
    support_register_builtin_symbol("ric_media_get_table", reinterpret_cast<void *>(&ric_media_get_table));
    support_register_builtin_symbol("oscar_media_get_table", reinterpret_cast<void *>(&oscar_media_get_table));
    support_register_builtin_symbol("oscar2_media_get_table", reinterpret_cast<void *>(&oscar2_media_get_table));
    support_register_builtin_symbol("trust_media_get_table", reinterpret_cast<void *>(&trust_media_get_table));
    support_register_builtin_symbol("trustd_media_get_table", reinterpret_cast<void *>(&trustd_media_get_table));
    support_register_builtin_symbol("trusts_media_get_table", reinterpret_cast<void *>(&trusts_media_get_table));
    return true;
}();

}  // namespace

DWORD ric_error(uint16_t status, void *tries) { return MapStatus(kStatus, status, tries); }

}  // namespace zt::simple

extern "C" const TSupSysFunctionTable_ *ric_media_get_table(void) { return &zt::simple::kRicTable; }
extern "C" const TSupSysFunctionTable_ *oscar_media_get_table(void) { return &zt::simple::kOscarTable; }
extern "C" const TSupSysFunctionTable_ *oscar2_media_get_table(void) { return &zt::simple::kOscar2Table; }
extern "C" const TSupSysFunctionTable_ *trust_media_get_table(void) { return &zt::simple::kTrustTable; }
extern "C" const TSupSysFunctionTable_ *trustd_media_get_table(void) { return &zt::simple::kTrustdTable; }
extern "C" const TSupSysFunctionTable_ *trusts_media_get_table(void) { return &zt::simple::kTrustsTable; }
