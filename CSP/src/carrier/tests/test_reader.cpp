// The test reader module: every call reaches it through its call wrapper, which logs the carrier calls, plays
// the scripted answers and the failure at the n-th call, and otherwise lets the instance's state answer.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include <winapi/errors.h>

#include "carrier/carrier.h"
#include "support/rdr.h"
#include "support/supsys.h"
#include "test_reader.h"

namespace {

using test_reader::State;

// The instances of every connect string, for the life of the library.
std::mutex instancesMutex;
std::map<std::string, std::unique_ptr<State>> &Instances() {
    static auto *instances = new std::map<std::string, std::unique_ptr<State>>();
    return *instances;
}

State *StateOf(const std::string &connect) {
    std::lock_guard<std::mutex> lock(instancesMutex);
    std::unique_ptr<State> &state = Instances()[connect];
    if (state == nullptr) state = std::make_unique<State>();
    return state.get();
}

struct Context {
    State *state;
};

State &Of(void *context) { return *static_cast<Context *>(context)->state; }

// The connect string is the last level of the instance's section ("Default" for none).
std::string ConnectOf(const char *section, uint64_t length) {
    const std::string path(section, length);
    const size_t slash = path.find_last_of('\\');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return last == "Default" ? std::string() : last;
}

DWORD CopyString(const std::string &text, TSupSysStringBlock_ *block) {
    const uint64_t room = block->length;
    block->length = text.size();
    if (block->buffer == nullptr) return 0;
    if (room < text.size()) return ERROR_MORE_DATA;
    std::memcpy(block->buffer, text.c_str(), text.size() + 1);
    return 0;
}

DWORD Nickname(void *, void *block) {
    std::strcpy(static_cast<char *>(block), test_reader::kNickname);
    return 0;
}

DWORD Version(void *, void *block) {
    *static_cast<TSupSysVersionBlock_ *>(block) = {SUPSYS_MODULE_VERSION, 0, 0};
    return 0;
}

DWORD Duplicate(void *context, void *block) {
    *static_cast<void **>(block) = new Context(*static_cast<Context *>(context));
    return 0;
}

DWORD Free(void *context, void *) {
    delete static_cast<Context *>(context);
    return 0;
}

DWORD Register(void *, void *block) {
    auto *registration = static_cast<TSupSysRegisterBlock_ *>(block);
    registration->handler_context =
        new Context{StateOf(ConnectOf(registration->section, registration->section_length))};
    return 0;
}

DWORD Unregister(void *context, void *) {
    delete static_cast<Context *>(context);
    return 0;
}

// Group 0x3000: bit 0 removable carrier, bit 1 unique carrier numbers.
DWORD Flags(void *context, void *block) {
    auto *flags = static_cast<TSupSysFlagBlock_ *>(block);
    if (flags->group != SUPSYS_FLAG_GROUP_SUPPORT || context == nullptr) return ERROR_NOT_SUPPORTED;
    const State &state = Of(context);
    if (flags->bits != nullptr && flags->count > 0)
        flags->bits[0] = static_cast<BYTE>((state.removable ? 0x80 : 0) | (state.uniqueNumbers ? 0x40 : 0));
    flags->count = 2;
    return 0;
}

DWORD AppletTerm(void *context, void *block) {
    const State &state = Of(context);
    if (state.appletTerm.empty()) return ERROR_NOT_SUPPORTED;
    std::snprintf(static_cast<char *>(block), SUPSYS_TEXT_BUFFER, "%s", state.appletTerm.c_str());
    return 0;
}

DWORD CarrierType(void *context, void *block) {
    std::snprintf(static_cast<char *>(block), SUPSYS_TEXT_BUFFER, "%s", Of(context).carrierType.c_str());
    return 0;
}

DWORD Lock(void *context, void *) {
    State &state = Of(context);
    ++state.lockCount;
    if (state.lockCount > state.deepestLock) state.deepestLock = state.lockCount;
    return 0;
}

DWORD Unlock(void *context, void *) {
    --Of(context).lockCount;
    return 0;
}

DWORD ConnectCarrier(void *context, void *block) {
    static_cast<TRdrConnectCarrierBlock_ *>(block)->result = Of(context).applets;
    return 0;
}

DWORD Succeed(void *, void *) { return 0; }

DWORD LocalMachine(void *context, void *block) {
    Of(context).machine = static_cast<TSupSysFlagWord_ *>(block)->value;
    return 0;
}

DWORD GetParam(void *context, void *block) {
    auto *param = static_cast<TRdrParamBlock_ *>(block);
    const State &state = Of(context);
    switch (param->param) {
    case RDR_PARAM_UNIVERSAL_FLAGS:
        param->value = state.universalFlags;
        return 0;
    case RDR_PARAM_FKC_FLAGS:
        param->value = state.fkcFlags;
        return 0;
    case RDR_PARAM_PASSWORD_FLAGS:
        param->value = state.passwordFlags;
        return 0;
    default:
        return ERROR_NOT_SUPPORTED;
    }
}

DWORD SelectApplet(void *context, void *block) {
    Of(context).selectedApplet = static_cast<TSupSysFlagWord_ *>(block)->value;
    return 0;
}

DWORD TextInfo(void *context, void *block) {
    return CopyString(Of(context).appletText, static_cast<TSupSysStringBlock_ *>(block));
}

DWORD Unique(void *context, void *block) {
    return CopyString(Of(context).unique, static_cast<TSupSysStringBlock_ *>(block));
}

DWORD UserName(void *context, void *block) {
    return CopyString(Of(context).userName, static_cast<TSupSysStringBlock_ *>(block));
}

// The fields of a carrier call's block that the tests look at.
std::string Detail(uint32_t id, const void *block) {
    char text[320] = {};
    switch (id) {
    case SUPSYS_FUN_LOCK: {
        const auto *request = static_cast<const car_lock_request *>(block);
        std::snprintf(text, sizeof text, "flags=0x%x value=%u", request->open_flags, request->value);
        break;
    }
    case SUPSYS_FUN_LOCAL_MACHINE:
    case SUPSYS_FUN_SELECT_APPLET:
        std::snprintf(text, sizeof text, "%u", static_cast<const TSupSysFlagWord_ *>(block)->value);
        break;
    case SUPSYS_FUN_FILE_OPEN: {
        const auto *open = static_cast<const TRdrFileOpenBlock_ *>(block);
        std::snprintf(text, sizeof text, "mode=0x%x %.*s %u", open->mode.mode, static_cast<int>(open->name_length),
                      open->name, open->flags);
        break;
    }
    default:
        break;
    }
    return text;
}

// Carrier calls are those of the reader interface proper; the dispatcher's own questions are not logged.
bool CarrierCall(uint32_t id) { return id >= SUPSYS_FUN_LOCK; }

DWORD Wrapper(void *context, void *block) {
    auto *call = static_cast<TSupSysWrapperBlock_ *>(block);
    if (context == nullptr || !CarrierCall(call->id))
        return call->handler != nullptr ? call->handler(context, call->block) : ERROR_NOT_SUPPORTED;
    State &state = Of(context);
    std::lock_guard<std::mutex> lock(state.mutex);
    const uint64_t number = ++state.calls;
    uint32_t answer = test_reader::kRun;
    if (state.failAt != 0 && number == state.failAt) {
        answer = state.failCode;
    } else if (auto queued = state.answers.find(call->id); queued != state.answers.end() && !queued->second.empty()) {
        answer = queued->second.front();
        queued->second.pop_front();
    }
    const std::string detail = Detail(call->id, call->block);
    if (answer == test_reader::kRun)
        answer = call->handler != nullptr ? call->handler(context, call->block) : ERROR_NOT_SUPPORTED;
    state.log.push_back({call->id, detail, answer});
    return answer;
}

constexpr TSupSysFunction_ kFunctions[] = {
    {SUPSYS_FUN_INFO_NICKNAME, Nickname},
    {SUPSYS_FUN_CONTEXT_DUP, Duplicate},
    {SUPSYS_FUN_CONTEXT_FREE, Free},
    {SUPSYS_FUN_INFO_FLAGS, Flags},
    {SUPSYS_FUN_CALL_WRAPPER, Wrapper},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, Version},
    {SUPSYS_FUN_INFO_APPLET_TERM, AppletTerm},
    {SUPSYS_FUN_CARRIER_TYPE, CarrierType},
    {SUPSYS_FUN_REGISTER, Register},
    {SUPSYS_FUN_UNREGISTER, Unregister},
    {SUPSYS_FUN_LOCK, Lock},
    {SUPSYS_FUN_UNLOCK, Unlock},
    {SUPSYS_FUN_CONNECT_CARRIER, ConnectCarrier},
    {SUPSYS_FUN_DISCONNECT_CARRIER, Succeed},
    {SUPSYS_FUN_LOCAL_MACHINE, LocalMachine},
    {SUPSYS_FUN_GET_PARAM, GetParam},
    {SUPSYS_FUN_SELECT_APPLET, SelectApplet},
    {SUPSYS_FUN_GET_TEXT_INFO, TextInfo},
    {SUPSYS_FUN_UNIQUE_GET, Unique},
    {SUPSYS_FUN_USER_DEFINED_NAME_GET, UserName},
    {SUPSYS_FUN_LOGOUT, Succeed},
    {SUPSYS_FUN_FILE_OPEN, Succeed},
};
static_assert(supsys_table_sorted(kFunctions));

const TSupSysFunctionTable_ kTable = {std::size(kFunctions), kFunctions};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TSupSysFunctionTable_ *testrdr_reader_get_table(void) {
    return &kTable;
}

extern "C" __attribute__((visibility("default"))) State *test_reader_state(const char *connect) {
    return StateOf(connect != nullptr ? connect : "");
}
