// The warning shown before a GOST R 34.10-2001 key is made or used to sign after the configured date:
// the provider's date, the configured one and the user's own, each raised to the earliest allowed date,
// and the user's answer remembered until 2040 or forgotten.
#include <algorithm>
#include <string>

#include <random/screen.h>
#include <support/memory.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "provider/clock.h"
#include "provider/container.h"
#include "provider/key_objects.h"
#include "provider/user_keys.h"

namespace {

constexpr DWORD kSilent = 0x40;
constexpr DWORD kMachineKeySet = 0x20;
constexpr DWORD kMessageGeneration = 0x844;
constexpr DWORD kMessageSigning = 0x843;
constexpr WORD kWarningStyle = 0x87;
constexpr int64_t kWarningFloor = 0x01D5C9A465FA0000;  // 2020-01-13 00:00 UTC
constexpr int64_t kAcknowledgedUntil = 0x01EC2C81AC9CC000;  // 2040-01-01 00:00 UTC
constexpr const char *kConfigSection = "\\config\\parameters\\";
constexpr const char *kUserSection = "\\local\\KeyDevices\\";

const char *ValueName(DWORD generation) { return generation != 0 ? "warning_time_gen_2001" : "warning_time_sign_2001"; }

// A stored date raised to the floor; false when none is stored.
bool StoredDate(const std::string &path, uint64_t *date) {
    int64_t value = 0;
    if (support_registry_get_long_long(path.c_str(), &value) != 0) return false;
    *date = static_cast<uint64_t>(std::max(value, kWarningFloor));
    return true;
}

uint64_t OwnerWindow(_CRYPT_CONTAINER_ *container) {
    if (container->description == nullptr || container->description->FuncReturnhWnd == nullptr) return 0;
    HANDLE window = nullptr;
    container->description->FuncReturnhWnd(&window);
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window));
}

DWORD ShowWarning(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD generation, BOOL *shown) {
    support_wnd_language_update();
    const DWORD language = support_wnd_language_get();
    char *text =
        KvCCarrierFunctions()->kcar_get_export_utf8_string(ctx, generation != 0 ? kMessageGeneration : kMessageSigning);
    if (text == nullptr) {
        *shown = FALSE;
        return NTE_NO_MEMORY;
    }
    KV_MESSAGE_RECORD record{OwnerWindow(container), static_cast<uint16_t>(language), kWarningStyle, nullptr, text, nullptr};
    const DWORD answer = KvDisplayMessageEx(&record);
    rFreeMemory(ctx, text, KV_POOL_DATA);
    *shown = TRUE;
    return answer;
}

}  // namespace

extern "C" {

BOOL warning_for_2001_keys(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD generation) {
    if ((container->acquireFlags & kSilent) != 0) return TRUE;
    const CRYPT_CSP *csp = ctx->provider;
    uint64_t now = 0;
    if (!KvC_GET_TIME_AS_ULL(ctx, &now)) return FALSE;
    uint64_t date = generation != 0 ? csp->warning_time_gen_2001 : csp->warning_time_sign_2001;
    if (now < date) return TRUE;
    const std::string name = ValueName(generation);
    if (StoredDate(kConfigSection + name, &date) && now < date) return TRUE;
    const bool machine = (container->acquireFlags & kMachineKeySet) != 0;
    if (!machine && StoredDate(kUserSection + name, &date) && now < date) return TRUE;

    BOOL shown = FALSE;
    const DWORD answer = ShowWarning(ctx, container, generation, &shown);
    if (!shown) {
        rSetLastError(ctx, answer);
        return FALSE;
    }
    const std::string section = machine ? kConfigSection : kUserSection;
    switch (answer) {
    case KV_MESSAGE_SHOWN_ANSWERED: {
        const int64_t until = now < static_cast<uint64_t>(kWarningFloor) ? kWarningFloor : kAcknowledgedUntil;
        support_registry_put_long_long((section + ValueName(0)).c_str(), until);
        if (generation != 0) support_registry_put_long_long((section + ValueName(1)).c_str(), until);
        return TRUE;
    }
    case 0:
        support_registry_delete_param((section + name).c_str(), nullptr);
        return TRUE;
    case SCARD_W_CANCELLED_BY_USER:
        rSetLastError(ctx, SCARD_W_CANCELLED_BY_USER);
        return FALSE;
    default:
        return TRUE;
    }
}

}  // extern "C"
