// What the four InfoCrypt carrier modules share: the carrier context, the card types, the one command path of the
// functional modules with its status-word mapper, the SESPAKE lengths, the button of the TLS modules, and the
// handlers each module's table names. The functional-carrier modules of the other family have a mapper of the same
// name; this one lives in its own namespace so the two never meet.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <winapi/errors.h>
#include <winapi/types.h>

#include <secmem/secmem.h>

#include "cards/reader_transport.h"
#include "support/rdr.h"
#include "support/resource.h"
#include "support/supsys.h"

namespace zt::ic_fkc {

enum CardType : uint32_t { CT_UNKNOWN = 0, CT_TPP = 1, CT_TPP_LITE = 2, CT_TPP_TLS = 3, CT_VPNKEY_TLS = 4 };

// Reader requests and answers of the family that the shared headers do not name.
constexpr DWORD kNoSespakeParams = 0x252D0001u;
constexpr DWORD kCardError = 0xA52D0001u;
constexpr DWORD kChangeUserPin = 0x252D1420u;

constexpr uint32_t kRoleMask = 0xF0, kRoleUser = 0x20;
// A role of the user's group (0x20 to 0x2F), the only one these cards know.
constexpr bool IsUserRole(uint32_t kind) { return (kind & kRoleMask) == kRoleUser; }
// Token++ lite's PIN: exactly this many characters.
constexpr size_t kLitePinLength = 8;
constexpr uint32_t kNoParamSet = 255;
constexpr size_t kSaltLength = 16;
constexpr size_t kTokenLength = 8;
// Points travel with X in the first 64 bytes and Y in the next 64.
constexpr size_t kCoordinateRoom = 64;
constexpr size_t kFolderNames = 16, kFolderNameRoom = 256;
// Every command and answer of these cards fits 256 bytes.
constexpr size_t kApduRoom = 256;
constexpr uint64_t kMaxOffset = 0x7FFF;
constexpr uint32_t kProviderSilent = 0x40;
constexpr DWORD kButtonMessage = 0x1310;

// Entry 5 of the provider callbacks: shows `text` until `routine(argument)` reports its event or the user gives up.
typedef DWORD (*TIcShowMessage_)(const char *text, DWORD (*routine)(void *), void *argument, DWORD kind,
                                 TRdrProviderContext_ context);

struct TIcFkcContext_ {
    TReaderSendSimpleApdu_ transmit;
    TReaderCardStatus_ card_status;
    TPCSCContext_ *reader;
    uint32_t password_type;
    char folder_names[kFolderNames][kFolderNameRoom];
    int32_t folder_count;
    int32_t enum_position;
    uint32_t card_type;
    uint32_t sm_state;
    uint32_t tries_left;
    uint32_t applet_selected;
    uint32_t applet_count;
    uint32_t applet_index;
    int64_t file_length;
    SecretArray<BYTE, kSaltLength> salt;
    uint8_t ind;
    uint64_t key_length;
    uint64_t companion_length;
    uint32_t param_set;
    uint8_t max_password;
    uint8_t min_password;
    // Wiped when the context goes and at logout; never traced.
    SecretArray<BYTE, kTokenLength> session_token;
    uint32_t button_present;
    TRdrProviderContext_ provider;
    TIcShowMessage_ show_message;
    uint16_t id_df;
    uint16_t id_ef;
};

inline TIcFkcContext_ *Of(void *context) { return static_cast<TIcFkcContext_ *>(context); }

// The context when it is there and attached to a card of one of `types` (a bit per card type), else null.
constexpr uint32_t Types(CardType a) { return 1u << a; }
constexpr uint32_t Types(CardType a, CardType b) { return Types(a) | Types(b); }
constexpr uint32_t kFunctional = Types(CT_TPP) | Types(CT_TPP_TLS, CT_VPNKEY_TLS);
constexpr uint32_t kTls = Types(CT_TPP_TLS, CT_VPNKEY_TLS);
constexpr uint32_t kAnyCard = kFunctional | Types(CT_TPP_LITE);
// 87 without a context or a block, 0x80100065 for a card the handler does not serve, else 0.
DWORD CheckCard(void *context, const void *block, uint32_t types);
bool IsTls(const TIcFkcContext_ &c);

// The card type of a transport's ATR.
uint32_t CardTypeOfAtr(const BYTE *atr, uint64_t length);

// SESPAKE lengths of a parameter set: 0 and the lengths set, or 1 for a set that has none.
int set_auth_length(TIcFkcContext_ &c, uint32_t paramSet);
// The key length of a parameter set, 0 for an unknown one.
uint64_t KeyLengthOf(uint32_t paramSet);

// A status-word mapper's table and its walk, shared by `get_fkc_error` and the Lite module's mapper: 63Cx with x > 0
// is a wrong PIN with x tries left (written to `tries` when given), a word of the table its code, any other NTE_FAIL.
struct StatusRow {
    uint16_t status;
    DWORD result;
};
DWORD MapStatus(const StatusRow *rows, size_t count, uint16_t status, void *tries);

DWORD get_fkc_error(uint16_t status, void *tries);

// One command: CLA INS P1 P2, and Lc with data when `length` is 6 or more. `answer` may be null for a command
// whose answer nobody reads; *answerLength is the room in and the length received out.
DWORD call_apdu(TIcFkcContext_ &c, const BYTE *command, uint64_t length, BYTE *answer, uint64_t *answerLength);

// A command in the making: header and data in one 256-byte buffer, wiped when it goes (PINs, keys, the token).
struct Apdu {
    SecretArray<BYTE, kApduRoom + 5> bytes;
    uint64_t length = 4;
    Apdu(BYTE cla, BYTE ins, BYTE p1, BYTE p2) {
        bytes[0] = cla;
        bytes[1] = ins;
        bytes[2] = p1;
        bytes[3] = p2;
        bytes[4] = 0;
    }
    // Appends data bytes behind the Lc byte; false when they would not fit one command.
    bool Add(const void *data, uint64_t count);
    bool Add(BYTE value) { return Add(&value, 1); }
    // The session token of the TLS modules.
    bool AddToken(const TIcFkcContext_ &c) { return Add(c.session_token.data(), kTokenLength); }
};
// An answer of up to 256 bytes, wiped when it goes.
struct Answer {
    SecretArray<BYTE, kApduRoom> store;
    uint64_t length = 0;
    BYTE *bytes() { return store.data(); }
};
DWORD Send(TIcFkcContext_ &c, const Apdu &apdu, Answer *answer = nullptr);

// The button of the TLS modules: what a command that the card answered with 162 comes to.
DWORD tpp_tls_is_button_present(TIcFkcContext_ &c);
DWORD tpp_tls_get_button_state(TIcFkcContext_ &c, bool *pressed);
// Waits for the button after `apdu` was answered with 162; sends it again when pressed (its answer in `answer`),
// else ends the card's wait with its bare header and answers 0x8010006E.
DWORD ButtonWait(TIcFkcContext_ &c, const Apdu &apdu, Answer *answer);

// The wait for the card after a reset of the default PIN, shared with the Lite module.
DWORD WaitForCard(TIcFkcContext_ &c);

// Hooks of the waits and the clock, so tests run without sleeping and under a clock of their own.
extern void (*ic_fkc_sleep)(uint32_t milliseconds);
extern int64_t (*ic_fkc_clock)();

// `get_id_by_name`: the file number of a key-container file name, kUnknownFile for an unknown one.
constexpr uint16_t kUnknownFile = 1;
uint16_t get_id_by_name(const char *name, uint64_t length);

extern TSupportResource_ kInfoCryptResource;

// ---- Handlers ----
DWORD ic_register(void *context, void *block);
DWORD ic_unregister(void *context, void *block);
DWORD ic_context_free(void *context, void *block);
DWORD ic_context_dup(void *context, void *block);
DWORD tpp_is_info_nickname(void *context, void *block);
DWORD tpp_lite_is_info_nickname(void *context, void *block);
DWORD tpp_tls_is_info_nickname(void *context, void *block);
DWORD vpnkey_tls_is_info_nickname(void *context, void *block);
DWORD tpp_is_info_name(void *context, void *block);
DWORD tpp_lite_is_info_name(void *context, void *block);
DWORD tpp_tls_is_info_name(void *context, void *block);
DWORD vpnkey_tls_is_info_name(void *context, void *block);
DWORD ic_company(void *context, void *block);
DWORD ic_info_flags(void *context, void *block);
DWORD ic_connect_carrier(void *context, void *block);
DWORD tpp_select_applet(void *context, void *block);
DWORD tpp_lite_select_applet(void *context, void *block);
DWORD tpp_tls_select_applet(void *context, void *block);
DWORD ic_get_password_type(void *context, void *block);
DWORD sespake_get_auth_info(void *context, void *block);
DWORD simple_get_auth_info(void *context, void *block);
DWORD tpp_lite_get_auth_info(void *context, void *block);
DWORD ic_get_algid_info(void *context, void *block);
DWORD tpp_set_auth_info(void *context, void *block);
DWORD tpp_sespake_auth_challenge(void *context, void *block);
DWORD tpp_set_sm_state(void *context, void *block);
DWORD tpp_tls_login(void *context, void *block);
DWORD ic_logout(void *context, void *block);
DWORD tpp_restore_default_root(void *context, void *block);
DWORD tpp_get_param(void *context, void *block);
DWORD tpp_tls_get_param(void *context, void *block);
DWORD tpp_tls_provider_info(void *context, void *block);
DWORD tpp_tls_lock(void *context, void *block);
DWORD ic_get_unique(void *context, void *block);

DWORD tpp_open(void *context, void *block);
DWORD tpp_tls_open(void *context, void *block);
DWORD ic_close(void *context, void *block);
DWORD ic_read(void *context, void *block);
DWORD tpp_write(void *context, void *block);
DWORD tpp_tls_write(void *context, void *block);
DWORD tpp_chsize(void *context, void *block);
DWORD tpp_tls_chsize(void *context, void *block);
DWORD ic_length(void *context, void *block);
DWORD tpp_unlink(void *context, void *block);
DWORD tpp_tls_unlink(void *context, void *block);
DWORD long_name_info_folder_enum_open(void *context, void *block);
DWORD ic_info_folder_enum_next(void *context, void *block);
DWORD ic_info_folder_enum_close(void *context, void *block);
DWORD tpp_folder_open(void *context, void *block);
DWORD tpp_tls_folder_open(void *context, void *block);
DWORD tpp_folder_clear(void *context, void *block);
DWORD tpp_tls_folder_clear(void *context, void *block);
DWORD ic_get_default(void *context, void *block);
DWORD tpp_set_default(void *context, void *block);
DWORD tpp_tls_set_default(void *context, void *block);
DWORD tpp_new_key(void *context, void *block);
DWORD tpp_tls_new_key(void *context, void *block);
DWORD tpp_key_set(void *context, void *block);
DWORD tpp_signature(void *context, void *block);
DWORD tpp_tls_signature(void *context, void *block);
DWORD tpp_dh_2012(void *context, void *block);
DWORD tpp_tls_dh_2012(void *context, void *block);

DWORD tpp_lite_open(void *context, void *block);
DWORD tpp_lite_read(void *context, void *block);
DWORD tpp_lite_write(void *context, void *block);
DWORD tpp_lite_chsize(void *context, void *block);
DWORD tpp_lite_unlink(void *context, void *block);
DWORD ic_get_free_space(void *context, void *block);
DWORD tpp_lite_folder_open(void *context, void *block);
DWORD tpp_lite_folder_clear(void *context, void *block);
DWORD tpp_lite_get_unique(void *context, void *block);
DWORD tpp_lite_get_param(void *context, void *block);
DWORD tpp_lite_login(void *context, void *block);
DWORD tpp_lite_logout(void *context, void *block);
DWORD tpp_lite_change_login(void *context, void *block);
DWORD tpp_lite_restore_default_root(void *context, void *block);

// ---- The Lite file system's records ----
struct TIcFcp_ {
    uint16_t size;
    uint8_t descriptor;
    uint16_t id;
    uint8_t life_cycle;
    uint8_t access_mode;
    uint8_t conditions[3];
};
constexpr size_t kPackedFcp = 22;
// False for a buffer under 22 bytes.
bool pack_fcp(const TIcFcp_ &fcp, BYTE *out, uint64_t room);
bool parse_fcp(const BYTE *answer, uint64_t length, TIcFcp_ *fcp);
DWORD get_tpp_lite_iso_error(uint16_t status, void *tries);

}  // namespace zt::ic_fkc
