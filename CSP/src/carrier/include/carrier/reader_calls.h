// The reader calls of the carrier layer: the request codes a reader answers with, the retry pattern of every
// call and the request driver, and the capture, connection, applet and file steps.
#pragma once

#include <functional>

#include <support/rdr.h>
#include <support/supsys.h>
#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

/* The codes the carrier layer meets live in winapi/errors.h; ERROR_WRONG_DISK there tells that the carrier
   in the reader is not the one asked for. */

/* Reader request codes: a reader demands a step of the carrier layer before its call is tried again. */
#define RDR_REQUEST_MASK 0x252D1000u
#define RDR_REQUEST_LOGIN_10 0x252D1210u
#define RDR_REQUEST_LOGIN_20 0x252D1220u
#define RDR_REQUEST_LOGIN_30 0x252D1230u
#define RDR_REQUEST_LOGIN_40 0x252D1240u
#define RDR_REQUEST_LOGIN_50 0x252D1250u
#define RDR_REQUEST_RECONNECT 0x252D1301u
#define RDR_REQUEST_SELECT_APPLET 0x252D1302u
#define RDR_REQUEST_OPEN_FOLDER 0x252D1303u
#define RDR_REQUEST_OPEN_FILE 0x252D1304u
#define RDR_REQUEST_LOGOUT RDR_REQ_DROP_SM
#define RDR_REQUEST_CHANGE_ALL_PASSWORDS 0x252D1400u
#define RDR_REQUEST_CHANGE_PASSWORD_10 0x252D1410u
#define RDR_REQUEST_CHANGE_PASSWORD_20 0x252D1420u
#define RDR_REQUEST_SET_HW_PASSWORD 0x252D1430u
/* Any code with all these bits is a reader request. */
#define RDR_IS_REQUEST(code) (((code)&RDR_REQUEST_MASK) == RDR_REQUEST_MASK)

/* The rounds of every reader call and of the request driver. */
#define KCAR_READER_ROUNDS 20

DWORD RdrHandler(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD code);
DWORD car_capture_reader(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
void car_release_reader(current_params *params);
DWORD car_connect_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD *applets);
DWORD car_local_machine(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD machine);
DWORD crdr_select_applet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD applet);
DWORD car_file_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, const char *mode,
                    DWORD index);
DWORD car_logout(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);

namespace zt::carrier {

// A code after which the carrier is taken as gone (pulled out, the reader or its service away): its passwords and
// its secure-messaging session must not outlive it, and no other failure may stand in for it.
bool CarrierGone(DWORD code);

/* Options of the retry pattern. */
constexpr unsigned kRoundsNoCapture = 0x1;  // the call needs no capture of the reader
constexpr unsigned kRoundsLastCode = 0x2;  // after the last round the reader's last code, not NTE_FAIL
constexpr unsigned kRoundsReleaseOnFail = 0x4;  // a failed request step releases the reader

/* How a round of the retry pattern goes on after its reader call: a code to the request driver (the default),
   the next round at once, or the end of the operation with the code. */
enum class RoundEnd { Handle, Retry, Finish };
using ReaderCall = std::function<DWORD(RoundEnd *end)>;

/* The retry pattern of every reader operation: at most 20 rounds of capture and call; 0 ends it, any other code
   goes to RdrHandler, whose nonzero answer ends it; after the last round NTE_FAIL (or the last code). On a carrier
   with secure messaging in use, a log-out request met again right after one was served while no session has
   been set up ends it with SCARD_W_CARD_NOT_AUTHENTICATED. */
DWORD ReaderRounds(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, unsigned options,
                   const ReaderCall &call);

/* The deepest nesting of RdrHandler on one thread; a deeper request ends with NTE_FAIL. */
constexpr int kHandlerDepthLimit = 8;

/* The parent window the application's provider table gives, or none. */
HANDLE ParentWindowOf(const _CRYPT_CONTAINER_ *container);

/* Whether the reader reports a support flag (none for a missing reader). */
inline bool ReaderSupports(const TSupSysContext_ *reader, DWORD bit) {
    DWORD value = 0;
    return reader != nullptr && rdr_get_support_flag(reader, bit, &value) == 0 && value != 0;
}

}  // namespace zt::carrier
