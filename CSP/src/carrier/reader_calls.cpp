// The reader-call driver: the bounded retry pattern around every reader call, the steps that a reader's
// request codes demand (reconnect, reselect, reopen, log in, log out, change passwords), and the reader
// session that they rebuild: capture and release, connect, machine binding, applet selection, file open and
// logout.
#include <cstring>
#include <memory>
#include <new>

#include <support/rdr.h>
#include <winapi/errors.h>

#include "carrier/authentication.h"
#include "carrier/carrier_files.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/password_window.h"
#include "carrier/pin_changes.h"
#include "carrier/reader_calls.h"
#include "carrier/sespake.h"
#include "container/file_set.h"

namespace {

using zt::carrier::RoundEnd;

// The codes after which a carrier is taken as gone: its passwords and its secure-messaging session must not outlive
// it in the caches.
constexpr DWORD kForgettingCodes[] = {
    SCARD_E_NO_SMARTCARD,       SCARD_E_NOT_READY,    SCARD_E_INVALID_VALUE,
    SCARD_E_READER_UNAVAILABLE, SCARD_E_NO_SERVICE,   SCARD_E_NO_READERS_AVAILABLE,
    SCARD_W_UNPOWERED_CARD,     SCARD_W_REMOVED_CARD,
};

constexpr uint8_t kSessionBits = READER_CONNECTED | READER_APPLET | READER_FOLDER | READER_FILE;

DWORD OpenFlags(const _CRYPT_CONTAINER_ *container) { return container != nullptr ? container->acquireFlags : 0; }

// Each thread's nesting of the request driver: a step's reader call may demand a step again.
thread_local int handlerDepth = 0;

struct DepthScope {
    DepthScope() { ++handlerDepth; }
    ~DepthScope() { --handlerDepth; }
    DepthScope(const DepthScope &) = delete;
    DepthScope &operator=(const DepthScope &) = delete;
    bool tooDeep() const { return handlerDepth > zt::carrier::kHandlerDepthLimit; }
};

// The session as it was when the driver was entered: the steps rebuild it in order.
struct EntryState {
    bool applet;
    bool folder;
    bool file;
};

// True when the record's open file is this file opened with these mode letters.
bool OpenFileIs(const current_params *params, const char *mode, DWORD index) {
    return static_cast<DWORD>(params->open_file_index) == index &&
           std::strncmp(params->open_file_access, mode, sizeof params->open_file_access - 1) == 0;
}

DWORD OpenFileStep(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    params->reader_state &= ~READER_FILE;
    char mode[sizeof params->open_file_access];
    std::memcpy(mode, params->open_file_access, sizeof mode);
    return car_file_open(ctx, container, params, mode, static_cast<DWORD>(params->open_file_index));
}

DWORD OpenFolderStep(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, EntryState entry) {
    params->reader_state &= ~(READER_FOLDER | READER_FILE);
    const DWORD rc = car_my_folder_open_with_restore_auth(ctx, container, params);
    if (rc != 0 || !entry.file) return rc;
    return OpenFileStep(ctx, container, params);
}

DWORD SelectAppletStep(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, EntryState entry) {
    params->reader_state &= ~(READER_APPLET | READER_FOLDER | READER_FILE);
    if ((params->universal_flags & UNIVERSAL_FKC) != 0 && (params->fkc_flags & FKC_SECURE_MESSAGING) != 0)
        drop_sm(ctx, container, params);
    if (const DWORD rc = crdr_select_applet(ctx, container, params, params->applet_index); rc != 0) return rc;
    return entry.folder ? OpenFolderStep(ctx, container, params, entry) : 0;
}

DWORD ReconnectStep(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, EntryState entry) {
    params->reader_state &= ~kSessionBits;
    const DWORD known = params->applet_count;
    DWORD applets = 0;
    if (const DWORD rc = car_connect_carrier(ctx, container, params, &applets); rc != 0) return rc;
    if (known != 0 && applets != known) {
        DeleteAllMyPasswords(ctx, params);
        return SCARD_W_REMOVED_CARD;
    }
    const DWORD machine = OpenFlags(container) & KCAR_OPEN_MACHINE_KEYSET;
    DWORD bound = NTE_FAIL;
    for (int round = 0; round < KCAR_READER_ROUNDS; ++round) {
        const DWORD code = rdr_local_machine(params->reader, machine);
        if (code == 0) {
            bound = 0;
            break;
        }
        if (const DWORD rc = RdrHandler(ctx, container, params, code); rc != 0) return rc;
    }
    if (bound != 0) return bound;
    return entry.applet ? SelectAppletStep(ctx, container, params, entry) : 0;
}

// The type word of a kind, or the kind itself where the carrier reported none.
DWORD TypeOfKind(const current_params *params, DWORD kind) {
    const DWORD type = params->auth_params[KCAR_AUTH_INDEX(kind)].auth_type;
    return type != 0 ? type : kind;
}

// One step of the driver: its result, or false when the code is no request the driver knows.
bool Step(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD code, EntryState entry,
          DWORD *result) {
    switch (code) {
    case RDR_REQUEST_LOGIN_10:
    case RDR_REQUEST_LOGIN_20:
    case RDR_REQUEST_LOGIN_40:
    case RDR_REQUEST_LOGIN_50:
        params->reader_state &= ~READER_FOLDER;
        *result = PerformAuth(ctx, container, params, code & 0xF0);
        return true;
    case SCARD_W_SECURITY_VIOLATION:
        // A functional carrier that honours its user only inside the session refuses what came plain after a release
        // ended the channel: the session this process opened goes on, and the call is made again.
        if (resume_sm(ctx, container, params, KCAR_AUTH_KIND_PIN) == 0) return false;
        *result = 0;
        return true;
    case RDR_REQUEST_LOGIN_30:
        *result = PerformAuth(ctx, container, params, code & 0xF0);
        return true;
    case RDR_REQUEST_RECONNECT:
        *result = ReconnectStep(ctx, container, params, entry);
        return true;
    case RDR_REQUEST_SELECT_APPLET:
        *result = SelectAppletStep(ctx, container, params, entry);
        return true;
    case RDR_REQUEST_OPEN_FOLDER:
        *result = OpenFolderStep(ctx, container, params, entry);
        return true;
    case RDR_REQUEST_OPEN_FILE:
        *result = OpenFileStep(ctx, container, params);
        return true;
    case RDR_REQUEST_LOGOUT: {
        const DWORD lost = params->sm_kind;
        drop_sm(ctx, container, params);
        *result = car_logout(ctx, container, params);
        // The card lost the session this process opened: a new exchange on the password the process holds for it
        // opens another, and the call is made again on that; without a password the call ends as the card left it.
        if (*result == 0 && lost != 0) {
            const DWORD renewed = AutoAuth(ctx, container, params, lost);
            if (renewed != lost) *result = renewed;
        }
        return true;
    }
    case RDR_REQUEST_CHANGE_ALL_PASSWORDS:
        *result = change_every_password_wnd(ctx, container, params);
        return true;
    case RDR_REQUEST_CHANGE_PASSWORD_10:
    case RDR_REQUEST_CHANGE_PASSWORD_20:
        *result = change_password_wnd(ctx, container, params, 0, TypeOfKind(params, code & 0xF0));
        return true;
    case RDR_REQUEST_SET_HW_PASSWORD:
        *result = SetNewHardwareContainerPassword(ctx, container, params);
        return true;
    default:
        return false;
    }
}

// The parent window of the container's windows, from the application's description when it gives one.
// True when the carrier in the reader is not the one whose unique name the record keeps; RoundEnd::Retry for a
// request code of the reader, Finish with the error for any other failure.
bool OtherCarrier(const current_params *params, DWORD *rc, RoundEnd *end) {
    const char *known = params->names->media_unique;
    uint64_t length = 0;
    *rc = rdr_unique_get(params->reader, &length, nullptr);
    if (*rc == 0) {
        if (length != std::strlen(known)) return true;
        std::unique_ptr<char[]> unique(new (std::nothrow) char[length + 1]());
        if (unique == nullptr) {
            *rc = NTE_NO_MEMORY;
            *end = RoundEnd::Finish;
            return false;
        }
        *rc = rdr_unique_get(params->reader, &length, unique.get());
        if (*rc == 0) return length != std::strlen(known) || std::memcmp(unique.get(), known, length) != 0;
    }
    if (*rc == ERROR_MORE_DATA) {
        *rc = 0;
        return true;
    }
    *end = RDR_IS_REQUEST(*rc) ? RoundEnd::Retry : RoundEnd::Finish;
    return false;
}

// On a carrier that works by secure messaging, a call that asks again to log out right after the driver dropped
// the session and logged out has no session to run on: only an authentication starts one, and none was asked
// for, so further rounds would only log out again until they ran out.
bool SessionGone(const current_params *params, DWORD code) {
    return code == RDR_REQUEST_LOGOUT && params != nullptr && (params->fkc_flags & FKC_SECURE_MESSAGING) != 0 &&
           params->sm_kind == 0;
}

}  // namespace

namespace zt::carrier {

DWORD ReaderRounds(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, unsigned options,
                   const ReaderCall &call) {
    DWORD last = NTE_FAIL;
    bool servedLogout = false;
    for (int round = 0; round < KCAR_READER_ROUNDS; ++round) {
        if ((options & kRoundsNoCapture) == 0) {
            if (const DWORD rc = car_capture_reader(ctx, container, params); rc != 0) return rc;
        }
        RoundEnd end = RoundEnd::Handle;
        last = call(&end);
        if (last == 0 || end == RoundEnd::Finish) return last;
        const bool loggedOut = servedLogout;
        servedLogout = false;
        if (end == RoundEnd::Retry) continue;
        if (loggedOut && SessionGone(params, last)) return SCARD_W_CARD_NOT_AUTHENTICATED;
        servedLogout = last == RDR_REQUEST_LOGOUT;
        if (const DWORD rc = RdrHandler(ctx, container, params, last); rc != 0) {
            if ((options & kRoundsReleaseOnFail) != 0) car_release_reader(params);
            return rc;
        }
    }
    return (options & kRoundsLastCode) != 0 ? last : NTE_FAIL;
}

}  // namespace zt::carrier

DWORD RdrHandler(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD code) {
    DepthScope depth;
    if (depth.tooDeep() || params == nullptr) return NTE_FAIL;
    const EntryState entry{(params->reader_state & READER_APPLET) != 0, (params->reader_state & READER_FOLDER) != 0,
                           (params->reader_state & READER_FILE) != 0};
    DWORD current = code;
    for (int budget = KCAR_READER_ROUNDS;;) {
        DWORD result = 0;
        if (!Step(ctx, container, params, current, entry, &result)) {
            if (zt::carrier::CarrierGone(current)) {
                // The card's session ended with it: its keys must not wrap the commands for the card put back.
                DeleteAllMyPasswords(ctx, params);
                if ((params->universal_flags & UNIVERSAL_FKC) != 0 && (params->fkc_flags & FKC_SECURE_MESSAGING) != 0)
                    drop_sm(ctx, container, params);
            }
            return current;
        }
        // A step that answers with the very request it served would be asked for it again without end.
        if (result == code || --budget == 0) return NTE_FAIL;
        current = result;
    }
}

namespace zt::carrier {

bool CarrierGone(DWORD code) {
    for (DWORD forgetting : kForgettingCodes)
        if (forgetting == code) return true;
    return false;
}

HANDLE ParentWindowOf(const _CRYPT_CONTAINER_ *container) {
    HANDLE window = nullptr;
    if (container != nullptr && container->description != nullptr && container->description->FuncReturnhWnd != nullptr)
        container->description->FuncReturnhWnd(&window);
    return window;
}

}  // namespace zt::carrier

DWORD car_capture_reader(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    car_lock_request request{
        ctx, params, container, zt::carrier::ParentWindowOf(container), OpenFlags(container), params->capture_arg};
    if ((params->reader_state & READER_CAPTURED) != 0) return 0;
    const DWORD rc = zt::carrier::ReaderRounds(ctx, container, params, zt::carrier::kRoundsNoCapture,
                                               [&](RoundEnd *) { return rdr_lock(params->reader, &request); });
    if (rc != 0) return rc;
    params->reader_state |= READER_CAPTURED;
    if ((params->reader_state & READER_APPLET) != 0 && params->applet_index < params->applet_count) {
        if (const DWORD selected = crdr_select_applet(ctx, container, params, params->applet_index); selected != 0)
            return selected;
    }
    if ((params->reader_state & READER_FOLDER) != 0 && (params->universal_flags & UNIVERSAL_HAS_FOLDERS) != 0)
        return car_my_folder_open_with_restore_auth(ctx, container, params);
    return 0;
}

void car_release_reader(current_params *params) {
    if (params == nullptr || (params->reader_state & READER_CAPTURED) == 0) return;
    rdr_unlock(params->reader);
    params->reader_state &= ~READER_CAPTURED;
}

DWORD car_connect_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD *applets) {
    if (params == nullptr || applets == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD count = 0;
    const DWORD rc =
        zt::carrier::ReaderRounds(ctx, container, params, zt::carrier::kRoundsReleaseOnFail, [&](RoundEnd *) {
            const DWORD code = rdr_connect_carrier(params->reader, &count);
            // Nothing to reselect or reopen before a connection exists.
            if (code == RDR_REQUEST_SELECT_APPLET || code == RDR_REQUEST_OPEN_FOLDER || code == RDR_REQUEST_OPEN_FILE)
                return NTE_FAIL;
            return code;
        });
    if (rc != 0) return rc;
    params->reader_state |= READER_CONNECTED;
    params->applet_count = count;
    *applets = count;
    return 0;
}

DWORD car_local_machine(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD machine) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    return zt::carrier::ReaderRounds(ctx, container, params, 0,
                                     [&](RoundEnd *) { return rdr_local_machine(params->reader, machine); });
}

DWORD crdr_select_applet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD applet) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    if ((params->reader_state & READER_CONNECTED) == 0) {
        const DWORD known = params->applet_count;
        DWORD applets = 0;
        if (const DWORD rc = car_connect_carrier(ctx, container, params, &applets); rc != 0) return rc;
        if (known != 0 && applets != known) return RdrHandler(ctx, container, params, SCARD_W_REMOVED_CARD);
    }
    const DWORD rc = zt::carrier::ReaderRounds(ctx, container, params, 0, [&](RoundEnd *end) {
        DWORD code = rdr_select_applet(params->reader, applet);
        if (code == RDR_REQUEST_OPEN_FOLDER || code == RDR_REQUEST_OPEN_FILE) return NTE_FAIL;
        if (code != 0) return code;
        DWORD unique = 0;
        if (rdr_get_support_flag(params->reader, 1, &unique) != 0 || unique == 0 || params->names == nullptr ||
            params->names->media_unique == nullptr || applet != params->applet_index)
            return DWORD{0};
        if (OtherCarrier(params, &code, end)) {
            *end = RoundEnd::Finish;
            return RdrHandler(ctx, container, params, SCARD_W_REMOVED_CARD);
        }
        return code;
    });
    if (rc != 0) return rc;
    params->applet_index = applet;
    params->reader_state |= READER_APPLET;
    return 0;
}

DWORD car_file_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, const char *mode,
                    DWORD index) {
    if (params == nullptr || mode == nullptr || index >= CARRIER_FILES) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = car_capture_reader(ctx, container, params); rc != 0) return rc;
    if ((params->reader_state & READER_FILE) != 0) {
        // The open handle serves only the file it was opened for, in its mode; another file is opened afresh.
        if (OpenFileIs(params, mode, index)) return 0;
        if (const DWORD rc = car_file_close(ctx, container, params); rc != 0) return rc;
    }
    if ((params->universal_flags & UNIVERSAL_HAS_FOLDERS) != 0) {
        if (index == CARRIER_FILE_DEFAULT) {
            // The default-container file lies in the carrier's root folder, not in the container's.
            if (car_folder_close(ctx, container, params) == 0) params->reader_state &= ~READER_FOLDER;
            if (const DWORD rc = car_folder_open(ctx, container, params, FALSE, nullptr); rc != 0) return rc;
        } else if (const DWORD rc = zt::carrier::FolderGuard(ctx, container, params); rc != 0) {
            return rc;
        }
    }
    char access[sizeof params->open_file_access] = {};
    std::strncpy(access, mode, sizeof access - 1);
    const DWORD rc = zt::carrier::ReaderRounds(ctx, container, params, 0, [&](RoundEnd *) {
        return rdr_file_open(params->reader, access, CARRIER_FILE_NAMES[index], CARRIER_FILE_NUMBERS[index]);
    });
    if (rc != 0) return rc;
    std::memcpy(params->open_file_access, access, sizeof access);
    params->open_file_index = static_cast<int32_t>(index);
    params->reader_state |= READER_FILE;
    return 0;
}

DWORD car_logout(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    if ((params->reader_state & READER_APPLET) == 0) {
        if (const DWORD rc = crdr_select_applet(ctx, container, params, params->applet_index); rc != 0) return rc;
    }
    return zt::carrier::ReaderRounds(ctx, container, params, zt::carrier::kRoundsLastCode,
                                     [&](RoundEnd *) { return rdr_logout(params->reader); });
}
