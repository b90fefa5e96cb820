// vpcd's reader driver behind a thin front that lets pcscd look for card events every few milliseconds.
//
// vpcd offers no polling thread of its own, so pcscd sleeps 400 ms between two looks at a slot: every card insertion
// or removal a test waits for costs that much wall time. A driver that offers a polling function has pcscd call it
// in place of the sleep; this one only waits a short moment and returns, and pcscd then reads the slot's state
// itself, under its own lock, as it does after the sleep. Everything else goes to vpcd unchanged.
#include <dlfcn.h>
#include <poll.h>
#include <wintypes.h>
extern "C" {
#include <ifdhandler.h>
}

#include <cstring>

namespace {

constexpr int kLookEveryMs = 20;

void *Driver() {
    static void *const handle = dlopen(ZT_VPCD_DRIVER, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

template <typename Fn>
Fn Forward(const char *name) {
    void *handle = Driver();
    return handle ? reinterpret_cast<Fn>(dlsym(handle, name)) : nullptr;
}

// pcscd calls it between two looks at the slot; the timeout it passes (minutes) is not waited out, so that pcscd
// also sees a reader's removal and its own shutdown at once.
RESPONSECODE WaitForEvent(DWORD, int) {
    poll(nullptr, 0, kLookEveryMs);
    return IFD_SUCCESS;
}

}  // namespace

// pcscd finds the handler's functions by name; the build hides symbols by default.
#define ZT_IFD_EXPORT __attribute__((visibility("default")))

#define ZT_FORWARD(name, params, args)                                     \
    extern "C" ZT_IFD_EXPORT RESPONSECODE name params {                    \
        static const auto target = Forward<RESPONSECODE(*) params>(#name); \
        return target ? target args : IFD_COMMUNICATION_ERROR;             \
    }

ZT_FORWARD(IFDHCreateChannelByName, (DWORD lun, LPSTR device), (lun, device))
ZT_FORWARD(IFDHCreateChannel, (DWORD lun, DWORD channel), (lun, channel))
ZT_FORWARD(IFDHCloseChannel, (DWORD lun), (lun))
ZT_FORWARD(IFDHSetCapabilities, (DWORD lun, DWORD tag, DWORD length, PUCHAR value), (lun, tag, length, value))
ZT_FORWARD(IFDHSetProtocolParameters, (DWORD lun, DWORD protocol, UCHAR flags, UCHAR pts1, UCHAR pts2, UCHAR pts3),
           (lun, protocol, flags, pts1, pts2, pts3))
ZT_FORWARD(IFDHPowerICC, (DWORD lun, DWORD action, PUCHAR atr, PDWORD length), (lun, action, atr, length))
ZT_FORWARD(IFDHTransmitToICC,
           (DWORD lun, SCARD_IO_HEADER send, PUCHAR command, DWORD commandLength, PUCHAR answer, PDWORD answerLength,
            PSCARD_IO_HEADER receive),
           (lun, send, command, commandLength, answer, answerLength, receive))
ZT_FORWARD(IFDHControl,
           (DWORD lun, DWORD code, PUCHAR command, DWORD commandLength, PUCHAR answer, DWORD answerLength,
            LPDWORD returned),
           (lun, code, command, commandLength, answer, answerLength, returned))
ZT_FORWARD(IFDHICCPresence, (DWORD lun), (lun))

extern "C" ZT_IFD_EXPORT RESPONSECODE IFDHGetCapabilities(DWORD lun, DWORD tag, PDWORD length, PUCHAR value) {
    if (tag == TAG_IFD_POLLING_THREAD_WITH_TIMEOUT) {
        RESPONSECODE (*const wait)(DWORD, int) = WaitForEvent;
        if (length == nullptr || value == nullptr || *length < sizeof(wait)) return IFD_ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(value, &wait, sizeof(wait));
        *length = sizeof(wait);
        return IFD_SUCCESS;
    }
    static const auto target = Forward<RESPONSECODE (*)(DWORD, DWORD, PDWORD, PUCHAR)>("IFDHGetCapabilities");
    return target ? target(lun, tag, length, value) : IFD_COMMUNICATION_ERROR;
}
