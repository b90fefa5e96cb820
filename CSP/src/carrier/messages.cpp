// The carrier layer's message boxes: its own questions from the catalogue, and the messages of reader modules,
// which may close themselves when the reader reports the event the user was asked for. For those a second thread
// polls the reader while the box is open and raises the open container's close request, which the screen side
// takes; the request is a single word changed only by compare-and-swap, so each event closes at most one box.
#include <pthread.h>
#include <unistd.h>

#include <support/memory.h>
#include <winapi/errors.h>

#include "carrier/catalogue.h"
#include "carrier/messages.h"
#include "carrier/open_container.h"
#include "carrier/selection_window.h"
#include "provider/container_record.h"
#include "provider/provparams_carrier.h"
#include "random/screen.h"

namespace {

constexpr DWORD kTitleMessage = 2162;
constexpr DWORD kQuestion = 3;
constexpr DWORD kWarning = 1;
constexpr DWORD kReadConsent = 2000, kWriteConsent = 2001, kDeleteParts = 2026, kLowerLevel = 2031;
constexpr DWORD kUnknownFormat = 2139, kExpiringPassword = 2155, kAutoFormat = 2165;
constexpr DWORD kFirstKind = 1, kLastKind = 3;
constexpr useconds_t kPollMicroseconds = 500000;
// The container object's spare carrier word that holds a close request when it has no open context.
constexpr size_t kCloseRequestWord = 2;

HANDLE ParentOf(const VTableProvStruc *window) {
    HANDLE parent = nullptr;
    if (window != nullptr && window->FuncReturnhWnd != nullptr) window->FuncReturnhWnd(&parent);
    return parent;
}

// 1 when the user agreed, else 0.
DWORD Agreed(DWORD answer) { return answer == 0 ? 1 : 0; }

struct Interrogation {
    KCAR_INTERROGATION routine;
    void *argument;
    volatile DWORD *closeRequest;
    pthread_mutex_t *mutex;
};

void *InterrogationThread(void *args) {
    generic_callback_interrogation(static_cast<Interrogation *>(args));
    return nullptr;
}

// The word that carries the close request of a message shown for this container object.
volatile DWORD *CloseRequestOf(_CRYPT_CONTAINER_ *container) {
    if (container == nullptr) return nullptr;
    auto *params = static_cast<current_params *>(container->carrier);
    return params != nullptr ? &params->close_autownd_request : &container->carrierWords[kCloseRequestWord];
}

struct OwnedTexts {
    _KV_CALL_CTX_ *ctx;
    char *title = nullptr;
    char *text = nullptr;
    ~OwnedTexts() {
        rFreeMemory(ctx, title, KV_POOL_DATA);
        rFreeMemory(ctx, text, KV_POOL_DATA);
    }
    // The box of these texts, without an event routine.
    KV_MESSAGE_RECORD Record(HANDLE parent, DWORD language, DWORD kind) const {
        return {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(parent)), static_cast<uint16_t>(language),
                static_cast<uint16_t>(kind), title, text, nullptr};
    }
};

// Shows a reader message whose box closes itself once the interrogation routine reports its event.
DWORD ShowClosing(_CRYPT_CONTAINER_ *container, KV_MESSAGE_RECORD *record, KCAR_INTERROGATION routine,
                  void *argument) {
    volatile DWORD *closeRequest = CloseRequestOf(container);
    // A request left by an earlier box would close this one before the user has read it.
    if (closeRequest != nullptr) zt::carrier::TakeCloseRequest(closeRequest);
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&mutex);
    Interrogation args{routine, argument, closeRequest, &mutex};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, InterrogationThread, &args) != 0) {
        pthread_mutex_unlock(&mutex);
        pthread_mutex_destroy(&mutex);
        return NTE_FAIL;
    }
    void *open = container != nullptr ? container->carrier : nullptr;
    const DWORD answer = KvDisplayMessageAuto(open, record);
    pthread_mutex_unlock(&mutex);
    pthread_join(thread, nullptr);
    pthread_mutex_destroy(&mutex);
    return answer;
}

}  // namespace

namespace zt::carrier {

bool RaiseCloseRequest(volatile DWORD *word) {
    DWORD expected = 0;
    return __atomic_compare_exchange_n(word, &expected, 1u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

bool TakeCloseRequest(volatile DWORD *word) {
    DWORD expected = 1;
    return __atomic_compare_exchange_n(word, &expected, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

}  // namespace zt::carrier

DWORD carrier_wnd_warning_ex(_KV_CALL_CTX_ *ctx, HANDLE parent, DWORD message, DWORD kind) {
    support_wnd_language_update();
    const DWORD language = support_wnd_language_get();
    OwnedTexts texts{ctx};
    if (get_full_title(ctx, kTitleMessage, &texts.title) != 0 || texts.title == nullptr) return NTE_PROVIDER_DLL_FAIL;
    texts.text = kcar_get_export_utf8_string(ctx, message);
    if (texts.text == nullptr) return NTE_NO_MEMORY;
    const KV_MESSAGE_RECORD record = texts.Record(parent, language, kind);
    return KvDisplayMessageEx(&record);
}

DWORD carrier_wnd_read(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window) {
    return carrier_wnd_warning_ex(ctx, ParentOf(window), kReadConsent, kQuestion);
}

DWORD carrier_wnd_write(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window, current_params *, set_info *) {
    return carrier_wnd_warning_ex(ctx, ParentOf(window), kWriteConsent, kQuestion);
}

DWORD downgrade_secure_level_wnd(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window) {
    return carrier_wnd_warning_ex(ctx, ParentOf(window), kLowerLevel, kQuestion);
}

DWORD ask_unknown_format(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window) {
    return carrier_wnd_warning_ex(ctx, ParentOf(window), kUnknownFormat, kQuestion);
}

DWORD carrier_delete_parts(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window, current_params *) {
    return Agreed(carrier_wnd_warning_ex(ctx, ParentOf(window), kDeleteParts, kQuestion));
}

DWORD change_expiring_sespake_password(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window) {
    return Agreed(carrier_wnd_warning_ex(ctx, ParentOf(window), kExpiringPassword, kQuestion));
}

DWORD auto_format_warning(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window, DWORD, DWORD) {
    return Agreed(carrier_wnd_warning_ex(ctx, ParentOf(window), kAutoFormat, kWarning));
}

DWORD Carrier_ShowMessage(const char *text, KCAR_INTERROGATION routine, void *argument, DWORD kind,
                          TRdrProviderContext_ context) {
    if (text == nullptr || kind < kFirstKind || kind > kLastKind) return ERROR_INVALID_PARAMETER;
    auto *ctx = reinterpret_cast<_KV_CALL_CTX_ *>(context.words[0]);
    auto *container = reinterpret_cast<_CRYPT_CONTAINER_ *>(context.words[2]);
    support_wnd_language_update();
    const DWORD language = support_wnd_language_get();
    HANDLE parent = nullptr;
    if (container != nullptr) {
        parent = ParentOf(container->description);
        if ((container->acquireFlags & KCAR_OPEN_SILENT) != 0) return NTE_SILENT_CONTEXT;
    }
    OwnedTexts texts{ctx};
    if (const DWORD rc = get_full_title(ctx, kTitleMessage, &texts.title); rc != 0) return rc;
    if (texts.title == nullptr) return NTE_PROVIDER_DLL_FAIL;
    texts.text = pcallctx_tchar2utf8(ctx, text);
    if (texts.text == nullptr) return NTE_NO_MEMORY;
    KV_MESSAGE_RECORD record = texts.Record(parent, language, kind);
    if (routine == nullptr || argument == nullptr) return KvDisplayMessageEx(&record);
    record.event = kvui_message_event_same_process;
    return ShowClosing(container, &record, routine, argument);
}

DWORD generic_callback_interrogation(void *args) {
    auto *interrogation = static_cast<Interrogation *>(args);
    for (;;) {
        // The showing thread holds the mutex exactly while the box is open.
        if (pthread_mutex_trylock(interrogation->mutex) == 0) {
            pthread_mutex_unlock(interrogation->mutex);
            return 0;
        }
        if (interrogation->routine(interrogation->argument) != 0) {
            if (interrogation->closeRequest != nullptr) zt::carrier::RaiseCloseRequest(interrogation->closeRequest);
            return 0;
        }
        usleep(kPollMicroseconds);
    }
}

DWORD kvui_message_event_same_process(void *openContainer, void *mutex) {
    auto *params = static_cast<current_params *>(openContainer);
    auto *held = static_cast<pthread_mutex_t *>(mutex);
    for (;;) {
        if (pthread_mutex_trylock(held) == 0) {
            pthread_mutex_unlock(held);
            return 0;
        }
        // Without an open context the request stays with the container object for the provider to answer.
        if (params != nullptr && zt::carrier::TakeCloseRequest(&params->close_autownd_request)) return 0;
        usleep(kPollMicroseconds);
    }
}

DWORD kcar_should_close_autownd(_CRYPT_CONTAINER_ *container) {
    if (container == nullptr) return 0;
    auto *named = static_cast<current_params *>(container->carrierState[KVC_STATE_AUTO_WINDOW]);
    volatile DWORD *word = named != nullptr ? &named->close_autownd_request : nullptr;
    if (word == nullptr && container->carrier == nullptr) word = &container->carrierWords[kCloseRequestWord];
    return word != nullptr && zt::carrier::TakeCloseRequest(word) ? 1 : 0;
}
