// What the simple card modules share: the link to the card kept from the reader's transport, the status-word
// mappers as data, exchanges whose answers are checked for length, the PIN block, the read and write plans with
// their chunk and boundary rules, the one-letter folder enumeration, and the handlers every module answers alike.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <winapi/errors.h>
#include <winapi/types.h>

#include <new>

#include <secmem/secmem.h>

#include "cards/reader_transport.h"
#include "support/rdr.h"
#include "support/supsys.h"

struct TSupportResource_;

namespace zt::simple {

// The callbacks and reader a module keeps from the attach call.
struct CardLink {
    TReaderSendApdu_ sendApdu = nullptr;
    TReaderSendSimpleApdu_ sendSimple = nullptr;
    TPCSCContext_ *reader = nullptr;
};
// Keeps the transport's callbacks and reader and offers one applet; false for a block without a transport.
bool KeepTransport(CardLink &link, TReaderTransport_ *transport);

// One rule of a status-word mapper: the words from `first` to `last` give `result`; `tries` stores the low nibble
// (or 0 for `zeroTries`) where the caller keeps its tries left.
struct StatusRule {
    uint16_t first, last;
    DWORD result;
    bool tries = false;
    bool zeroTries = false;
};
template <size_t N>
struct StatusTable {
    StatusRule rules[N];
    DWORD otherwise;
};
DWORD MapStatus(const StatusRule *rules, size_t count, DWORD otherwise, uint16_t status, void *tries);
template <size_t N>
DWORD MapStatus(const StatusTable<N> &table, uint16_t status, void *tries) {
    return MapStatus(table.rules, N, table.otherwise, status, tries);
}

// One command: its header, data, and the answer expected (none when `answer` is null).
struct Apdu {
    BYTE header[4];
    const BYTE *data = nullptr;
    uint64_t dataLength = 0;
};
// Sends the command; `*answerLength` is the length expected in and the length the card sent out. A card that sent
// more than expected gives `wrongLength`: only the expected bytes were copied, and only those may be read.
DWORD Exchange(const CardLink &link, TReaderStatusMapper_ mapper, uint32_t *tries, const Apdu &apdu, BYTE *answer,
               uint64_t *answerLength, DWORD wrongLength);
// The `wrongLength` of an exchange that takes whatever length the card answers.
constexpr DWORD kNoWrongLength = 0;
// As Exchange, for an answer of exactly `length` bytes (another length gives `wrongLength`).
DWORD ExchangeFixed(const CardLink &link, TReaderStatusMapper_ mapper, uint32_t *tries, const Apdu &apdu, BYTE *answer,
                    uint64_t length, DWORD wrongLength);
inline uint16_t BigEndian16(const BYTE *bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }
// The file size of file control parameters that give the size's length (1 or 2) at byte 3 and the size, big-endian,
// from byte 4; another length, or an answer too short to hold the size, gives 0x80100065.
DWORD SizeFromFcp(const BYTE *fcp, uint64_t length, uint64_t &size);

// The PIN block: the text padded on the right with '1' to 8 bytes, wiped when it goes.
constexpr size_t kPinBlockSize = 8;
constexpr BYTE kPinPadding = 0x31;
using PinBlock = zt::SecretArray<BYTE, kPinBlockSize>;
// `strictLength`: a text whose length differs from the given one is refused (87). Without a text the installation's
// default PIN of the module (`defaultPinKey`, a configuration value delivered empty) is used, and without one
// the call is refused with 0x8010002A before the card sees anything.
DWORD MakePinBlock(const char *text, uint64_t length, bool strictLength, const char *defaultPinKey, PinBlock &block,
                   BYTE padding = kPinPadding);
// A PIN handed over with its length: more than 8 characters give 0x8010002A, a length of 0 takes the installation's
// default PIN as above, and any other length must be the text's (87).
DWORD MakeCountedPinBlock(const char *text, uint64_t length, const char *defaultPinKey, PinBlock &block,
                          BYTE padding = kPinPadding);
// The PIN block packed two characters to a byte (the low four bits of each), for cards that take digits so.
constexpr size_t kPackedPinSize = kPinBlockSize / 2;
using PackedPin = zt::SecretArray<BYTE, kPackedPinSize>;
void PackPin(const PinBlock &block, PackedPin &packed);

// A PIN change as the carrier layer hands it over: the password to set comes first (the block's old_* fields, its
// kind in `kind`), the authorising one second (kind in `word`, text in the new_* fields) or not at all.
struct PinChange {
    uint32_t kind;
    uint64_t length;
    const char *text;
    uint32_t authKind;
    uint64_t authLength;
    const char *authText;
};
inline PinChange ChangeOf(const TRdrChangeBlock_ &block) {
    return {block.kind, block.old_length, block.old_password, block.word, block.new_length, block.new_password};
}

// The day number some cards want after a PIN: days since 2016-01-01 counting 365.2425 days to a year, from 1.
uint32_t DayNumber(time_t now);
// The clock of the day number; tests set their own.
extern time_t (*simpleClock)();

// What one read or write exchange moves, and whether it reaches the end of the file.
struct IoPlan {
    uint64_t length = 0;
    bool pastEnd = false;
};
constexpr uint64_t kMaxOffset = 0x7FFF;
constexpr uint64_t kMaxCount = 0xFFFF;
// Checks offset and count (87) and plans the exchange with chunks of `chunk` bytes; `size` is the file's size,
// or null where the module does not know it. A read starting at or past the end gives 0x80090023.
DWORD PlanRead(uint64_t offset, uint64_t count, const uint64_t *size, uint64_t chunk, IoPlan &plan);
// Writes stop at the end of the file and at each `chunk`-byte boundary of the file.
DWORD PlanWrite(uint64_t offset, uint64_t count, const uint64_t *size, uint64_t chunk, IoPlan &plan);
// The result once `moved` bytes went: 0x80090023 for a plan past the end, 0 when nothing remains, else partial.
DWORD IoResult(const IoPlan &plan, TRdrFileIoBlock_ &io, uint64_t moved);

// Reads and writes on cards that address a file in units of `unit` bytes (1 or 4; P1 P2 is the unit's index),
// in chunks of at most 248 bytes. An offset inside a unit reads that unit into a work buffer: a read hands out the
// bytes from the offset on, a write places the caller's bytes there and writes the unit back. The count drops by
// the caller's bytes that were moved, so the next call starts where this one stopped.
struct UnitFile {
    const CardLink &link;
    TReaderStatusMapper_ mapper;
    uint32_t *tries;
    uint64_t unit;
    uint64_t size;
    DWORD wrongLength;
};
DWORD UnitRead(const UnitFile &file, TRdrFileIoBlock_ &io);
DWORD UnitWrite(const UnitFile &file, TRdrFileIoBlock_ &io);

// Folder enumeration over one-letter names: the state the caller keeps between calls.
struct LetterState {
    uint32_t more;
    uint8_t count;
    uint8_t cursor;
    char letters[16];
};
static_assert(sizeof(LetterState) == 24);
// The enumeration of the first `count` letters (an empty one for a count outside 1 to 16).
DWORD OpenLetters(TRdrFolderEnum_ *enumeration, unsigned count);
// Writes the next letter; `*letter` (when given) receives it. 2 at the end.
DWORD NextLetter(TRdrFolderEnum_ *enumeration, char *letter = nullptr);
DWORD CloseLetters(void *context, void *block);

// The doubled OPEN FOLDER data: the name, then as many bytes again (a zero byte, then zeros).
DWORD FolderNameData(const TRdrFolderOpenBlock_ *open, size_t limit, BYTE *data, uint64_t *length);
// True for an open of the carrier root (no name or an empty one).
inline bool OpensRoot(const TRdrFolderOpenBlock_ *open) {
    return open->name == nullptr || open->name_length == 0 || open->name[0] == '\0';
}

// A unique name from a serial: the text copied as far as the caller's buffer holds, then a zero byte; the length
// becomes `reported`.
void AnswerUniqueName(TSupSysStringBlock_ *text, const char *name, uint64_t reported);
// True when the caller only asks for the length (no buffer, or a length of 0).
inline bool LengthOnly(const TSupSysStringBlock_ *text) { return text->buffer == nullptr || text->length == 0; }

// A fixed text into a 256-byte buffer, with its zero byte.
DWORD AnswerNickname(void *block, const char *nickname);
// A display name of `TSupSysStringBlock_`: 234 with the length when the buffer holds less (`withZero`: when it
// holds no more than the text, so that its zero byte fits as well).
DWORD AnswerName(void *block, const char *name, bool withZero = false);
// The catalogue rows of a table: its six strings and its icon.
using IdsRows = TSupSysIdsRow_[2];
constexpr uint64_t kIdsStrings = 6;
constexpr uint64_t kIdsIcons = 1;
DWORD AnswerIds(void *block, const IdsRows &rows);
// The module's catalogue resource.
DWORD AnswerInstance(void *block, TSupportResource_ *resource);

// Parameters 5 and 6 of SUPSYS_FUN_GET_PARAM: the password flags and the universal flags.
DWORD AnswerParam(void *block, uint32_t passwordFlags, uint32_t universalFlags);
// The authentication information of a kind: format code, maximum and minimum length.
void AnswerAuthInfo(TRdrAuthBlock_ *auth, uint32_t format, uint32_t maximum, uint32_t minimum);
// The bit a password type adds to its kind group: the password is a PIN.
constexpr uint32_t kPasswordTypeBit = 0x02;
// The password type of a module that knows one kind group: the group with the PIN's type bit; other kinds give 87.
DWORD AnswerPasswordType(void *context, void *block, uint32_t kindGroup);

// The handler context of a module instance: made zero-filled by register and duplicate, freed by free and
// unregister.
template <class Context>
DWORD RegisterNew(void *block) {
    auto *registration = static_cast<TSupSysRegisterBlock_ *>(block);
    if (registration == nullptr) return ERROR_INVALID_PARAMETER;
    auto *made = new (std::nothrow) Context{};
    if (made == nullptr) return NTE_NO_MEMORY;
    registration->handler_context = made;
    return 0;
}
template <class Context>
DWORD DuplicateNew(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *made = new (std::nothrow) Context{};
    if (made == nullptr) return NTE_NO_MEMORY;
    *static_cast<void **>(block) = made;
    return 0;
}
template <class Context>
DWORD FreeContext(void *context, void *) {
    delete static_cast<Context *>(context);
    return 0;
}

// SIZE and CHSIZE of a module whose files keep the size they were made with (the context's `fileSize`): CHSIZE
// writes that size into the block and gives 0x80090023 when it is below the wanted one.
template <class Context>
DWORD KeptFileSize(void *context, void *block) {
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (context == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    size->size = static_cast<Context *>(context)->fileSize;
    return 0;
}
template <class Context>
DWORD KeptFileChsize(void *context, void *block) {
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (context == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    const uint64_t wanted = size->size;
    size->size = static_cast<Context *>(context)->fileSize;
    return size->size < wanted ? NTE_TOKEN_KEYSET_STORAGE_FULL : 0;
}

// The modules' status-word mappers; the argument is the context's tries left (32-bit) or null.
DWORD inpaspot_error(uint16_t status, void *tries);
DWORD kst_error(uint16_t status, void *tries);
DWORD mskey_error(uint16_t status, void *tries);
DWORD rs_err(uint16_t status, void *tries);
DWORD ric_error(uint16_t status, void *tries);
DWORD emv_err(uint16_t status, void *tries);
DWORD nova_err(uint16_t status, void *tries);

}  // namespace zt::simple
