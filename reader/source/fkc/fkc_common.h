// What the functional-key-carrier modules share: the handler context with its three authentication blocks, the
// attach step, the one way every command reaches the card, the family's status-word mapper, the handlers that
// stand unchanged in every table, and the small byte and TLV routines the command sets are built from.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <winapi/errors.h>
#include <winapi/types.h>

#include <secmem/secmem.h>

#include "cards/reader_transport.h"
#include "support/rdr.h"
#include "support/supsys.h"

namespace zt::fkc {

// Reader requests of the family that the shared headers do not name.
constexpr DWORD kNoSespakeParams = 0x252D0001u;
constexpr DWORD kFkcCardError = 0xA52D0001u;
constexpr DWORD kChangeSecondPin = 0x252D1410u;
constexpr DWORD kChangeUserPin = 0x252D1420u;
// A card answer that does not have the form the command promises.
constexpr DWORD kMalformedAnswer = SCARD_E_UNKNOWN_CARD;

// Roles: the high nibble of the role value the carrier layer passes.
constexpr uint32_t kRoleMask = 0xF0;
constexpr uint32_t kRoleSecond = 0x10, kRoleUser = 0x20, kRoleFolder = 0x30;
// Authentication kinds: the low nibble.
constexpr uint32_t kKindPin = 2, kKindSespake = 3;
constexpr uint32_t kNoParamSet = 255;
constexpr size_t kSaltLength = 16;
// Points travel with X in the first 64 bytes and Y in the next 64.
constexpr size_t kCoordinateRoom = 64;
constexpr size_t kPointRoom = 2 * kCoordinateRoom;
constexpr size_t kFolderNames = 16, kFolderNameRoom = 256;

struct TFkcAuthBlock_ {
    uint32_t kind;
    uint64_t first;  // PIN: longest PIN; SESPAKE: salt bytes 0..7
    uint64_t second;  // PIN: shortest PIN; SESPAKE: salt bytes 8..15
    uint8_t saltPoint;
    uint64_t coordinateLength;
    uint32_t paramSet;
};

struct TFkcContext_ {
    TReaderSendApdu_ rawExchange;
    TReaderSendApdu_ secureExchange;
    TReaderSendSimpleApdu_ simpleExchange;
    TPCSCContext_ *reader;
    uint32_t appletIndex;
    TFkcAuthBlock_ user;  // role 0x20
    TFkcAuthBlock_ folder;  // role 0x30
    TFkcAuthBlock_ second;  // role 0x10
    uint32_t universalFlags;
    uint32_t channelState;
    uint32_t channelRole;
    char folderNames[kFolderNames][kFolderNameRoom];
    uint32_t folderCount;
    uint32_t enumPosition;
    int64_t fileSize;
    uint16_t userAuthBlockId;
    uint32_t passwordFlags;
    uint8_t pinSetFlags;  // bit 0: the role-0x10 PIN is set, bit 1: the user PIN
    uint32_t userParamSet;
    uint32_t secondParamSet;
    uint32_t triesLeft;
};

constexpr uint8_t kSecondPinSet = 0x01, kUserPinSet = 0x02;

// The module flags SUPSYS_FUN_INFO_FLAGS reports: six bits, all clear.
constexpr uint64_t COMMON_FKC_FLAG_CONNECT_BITS = 6;
extern const BYTE COMMON_FKC_FLAG_CONNECT[1];

// Bytes per coordinate: by SESPAKE parameter-set index, and by the curve id of generated and loaded keys.
uint64_t get_coord_length_by_sespake(uint32_t paramSet);
uint64_t get_coord_length_by_algid(uint32_t curveId);

// The auth block of a role (high nibble 0x10, 0x20, 0x30), or null.
TFkcAuthBlock_ *AuthBlockOf(TFkcContext_ &c, uint32_t role);
// Sets a SESPAKE block's parameter set with its coordinate length.
void SetParamSet(TFkcAuthBlock_ &block, uint32_t paramSet);
void SetSalt(TFkcAuthBlock_ &block, const BYTE *salt);
void GetSalt(const TFkcAuthBlock_ &block, BYTE *salt);

// The FKC family's status-word mapper; `tries` is a 32-bit tries-left field or null.
DWORD get_fkc_error(uint16_t status, void *tries);

// The position of the value of the first element tagged `tag`, or null; an element whose value runs past the
// buffer ends the walk as well as one whose header does.
const BYTE *getTLV(BYTE tag, const BYTE *buffer, int64_t length, uint64_t *valueLength);
void memcpy_rev(void *destination, const void *source, size_t count);

// One command: CLA INS P1 P2 and its data. The exchange builds Lc and Le.
struct Command {
    BYTE header[4];
    const BYTE *data = nullptr;
    uint64_t length = 0;
};
constexpr int32_t kChannelSecureFlag = -1;  // take the context's secure-channel state
// An answer buffer of 256 bytes, wiped when it goes: answers carry keys and passwords.
struct Answer {
    SecretArray<BYTE, 256> store;
    BYTE *const bytes = store.data();
    uint64_t length = 0;
    Answer() = default;
    Answer(const Answer &) = delete;
    Answer &operator=(const Answer &) = delete;
};
// The exchange convention: the transport's simple exchange with the secure flag (the channel state unless fixed),
// the mapper and its tries field; `answer` may be null for a command whose answer nobody reads. An answer longer
// than the buffer never counts as read.
DWORD FkcSend(TFkcContext_ &c, TReaderStatusMapper_ mapper, void *tries, const Command &command, Answer *answer,
              int32_t secure = kChannelSecureFlag);
// The same into the caller's buffer of `capacity` bytes (1 to 256); `*received` the bytes the card sent.
DWORD FkcSendInto(TFkcContext_ &c, TReaderStatusMapper_ mapper, void *tries, const Command &command, BYTE *buffer,
                  uint64_t capacity, uint64_t *received, int32_t secure = kChannelSecureFlag);

// The status of a command that needs the secure channel while none is open, from the PIN-set flags.
DWORD NoChannelStatus(const TFkcContext_ &c);
// The SESPAKE part of SUPSYS_FUN_GET_AUTH_INFO from the role's auth block.
DWORD AnswerSespakeAuthInfo(const TFkcAuthBlock_ &block, TRdrAuthBlock_ &auth);

// The password record a SESPAKE role's change sends: [parameter set] [salt-point index] [16 salt bytes] [X] [Y], the
// coordinates L bytes each by the block's parameter set. Returns the record's length, 18 + 2L.
constexpr size_t kPasswordRecordRoom = 2 + kSaltLength + kPointRoom;
uint64_t PutPasswordRecord(const TRdrAuthBlock_ &auth, BYTE *record);

// The three SESPAKE counters of a role (00 CA 01 40 / 80 / 00), 12 bytes at least; `exact` refuses a longer answer.
DWORD ReadSespakeCounters(TFkcContext_ &c, TReaderStatusMapper_ mapper, void *tries,
                          TRdrSespakeCountersBlock_ &counters, bool exact, int32_t secure = kChannelSecureFlag);

// SUPSYS_FUN_PASSWORD_TYPE of a module whose two roles, 0x1x and 0x2x, both authenticate by SESPAKE.
DWORD AnswerSespakePasswordType(void *context, void *block);

// SUPSYS_FUN_GET_ALGID_INFO from a fixed list: the count alone without an array, 234 with too small a one.
DWORD AnswerIdList(TRdrAlgIdBlock_ &list, const uint32_t *ids, uint64_t count);

// A password of `length` bytes and its zero into the block, when it fits the capacity; the capacity becomes the
// length, and 234 answers a block without a buffer or with too small a one.
DWORD AnswerPassword(TRdrDefaultPasswordBlock_ &password, const void *text, uint64_t length);

// A default PIN kept as a configuration setting at `path`, `fallback` (or NTE_NOT_SUPPORTED when null) where the
// installation set none. Written only when it fits the block's capacity; the capacity becomes the PIN's length.
DWORD AnswerConfiguredPin(const char *path, const char *fallback, TRdrDefaultPasswordBlock_ &password);

DWORD common_fkc_connect_carrier(TFkcContext_ *context, TReaderTransport_ *transport, uint32_t applets);
DWORD common_info_name(const char *text, void *block);
// SUPSYS_FUN_INFO_NICKNAME: the module's nickname and its zero byte into the caller's block.
DWORD common_info_nickname(const char *text, void *block);

// The handlers every FKC table holds unchanged.
DWORD common_fkc_context_dup(void *context, void *block);
DWORD common_fkc_context_free(void *context, void *block);
DWORD common_fkc_info_flags(void *context, void *block);
DWORD common_fkc_register(void *context, void *block);
DWORD common_fkc_unregister(void *context, void *block);
DWORD common_fkc_set_sm_state(void *context, void *block);
DWORD common_fkc_info_folder_enum_next(void *context, void *block);
DWORD common_fkc_info_folder_enum_close(void *context, void *block);
DWORD common_fkc_folder_close(void *context, void *block);
DWORD common_fkc_length(void *context, void *block);

inline TFkcContext_ *Of(void *context) { return static_cast<TFkcContext_ *>(context); }

}  // namespace zt::fkc
