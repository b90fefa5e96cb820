// The library loader that binds module getters, and the device-list checksum.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <winapi/errors.h>

#include "support/modules.h"
#include "support/registry.h"
#include "support/strerror.h"
#include "support/syslog.h"

namespace {

const char kLoaderIdent[] = "sup_lib";
const int kOpenAttempts = 20;

// Only its address matters: it stands for the symbols already loaded, since RTLD_DEFAULT is null here.
char default_library_marker;

// Replaced in a forked child: the parent's mutex may be held by a thread the child does not have.
pthread_mutex_t *loader_mutex = nullptr;
pthread_once_t loader_once = PTHREAD_ONCE_INIT;

void loader_child_after_fork() {
    auto *fresh = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (fresh == nullptr) {
        support::syslog_event(SUPPORT_SYSLOG_ERROR, kLoaderIdent, __func__, __LINE__, "malloc() fail %s(%d)",
                              support_strerror(errno), errno);
        return;
    }
    if (const int rc = pthread_mutex_init(fresh, nullptr); rc != 0) {
        support::syslog_event(SUPPORT_SYSLOG_ERROR, kLoaderIdent, __func__, __LINE__,
                              "pthread_mutex_init() fail %s(%d)", support_strerror(rc), rc);
        free(fresh);
        return;
    }
    loader_mutex = fresh;  // the parent's mutex is left as it was: it may be held
}

void loader_init() {
    static pthread_mutex_t first = PTHREAD_MUTEX_INITIALIZER;
    loader_mutex = &first;
    pthread_atfork(nullptr, nullptr, loader_child_after_fork);
}

struct BuiltinSymbols {
    std::shared_mutex mutex;
    std::unordered_map<std::string, void *> by_name;
};

BuiltinSymbols &builtin_symbols() {
    static BuiltinSymbols symbols;
    return symbols;
}

void *builtin_symbol(const char *name) {
    BuiltinSymbols &symbols = builtin_symbols();
    std::shared_lock lock(symbols.mutex);
    const auto found = symbols.by_name.find(name);
    return found != symbols.by_name.end() ? found->second : nullptr;
}

// The attempts to open one file, with every signal blocked; null when the file cannot be opened.
void *open_with_retries(const char *file, int mode) {
    static const char kOpen[] = "support_n_dlopen";
    for (int attempt = 1;; ++attempt) {
        errno = -1;
        void *handle = dlopen(file, mode);
        if (handle != nullptr) return handle;
        const int error = errno;
        support::syslog_event(SUPPORT_SYSLOG_ERROR, kLoaderIdent, __func__, __LINE__, "%s(%s, %d) = %p fail %s(%d)",
                              kOpen, file, mode, handle, support_strerror(error), error);
        // The C library's dlopen leaves errno alone, so an untouched -1 means an ordinary failure (a missing
        // or unusable file), which no retry can mend; only an interrupted open is tried again.
        if (error != EINTR) return nullptr;
        if (attempt >= kOpenAttempts) {
            support::syslog_event(SUPPORT_SYSLOG_ERROR, kLoaderIdent, __func__, __LINE__,
                                  "Error: EINTR/-1 retry exceeded by %s(), retry=%d errno = %s(%d)", kOpen, attempt,
                                  support_strerror(error), error);
            return nullptr;
        }
        support::syslog_event(SUPPORT_SYSLOG_DEBUG, kLoaderIdent, __func__, __LINE__,
                              "Info: detect %s() retry=%d errno = %s(%d)", kOpen, attempt, support_strerror(error),
                              error);
    }
}

}  // namespace

extern "C" {

void *const SUPPORT_DEFAULT_LIBRARY = &default_library_marker;

void support_register_builtin_symbol(const char *name, void *address) {
    if (name == nullptr) return;
    BuiltinSymbols &symbols = builtin_symbols();
    std::unique_lock lock(symbols.mutex);
    symbols.by_name[name] = address;
}

void *support_load_dll(const char *file, DWORD load_flags) {
    if (file == nullptr) return nullptr;
    pthread_once(&loader_once, loader_init);
    const int saved_errno = errno;
    pthread_mutex_t *mutex = loader_mutex;
    bool locked = true;
    if (const int rc = pthread_mutex_lock(mutex); rc != 0) {
        locked = false;
        support::syslog_event(SUPPORT_SYSLOG_ERROR, kLoaderIdent, __func__, __LINE__,
                              "pthread_mutex_lock() fail %s(%d)", support_strerror(rc), rc);
    }
    const int mode = ((load_flags & SUPPORT_LOAD_LAZY) != 0 ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    void *handle = open_with_retries(file, mode);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved_errno;
    if (locked) {
        if (const int rc = pthread_mutex_unlock(mutex); rc != 0) {
            support::syslog_event(SUPPORT_SYSLOG_ERROR, kLoaderIdent, __func__, __LINE__,
                                  "pthread_mutex_unlock() fail %s(%d)", support_strerror(rc), rc);
        }
    }
    return handle;
}

DWORD support_registry_get_app_path_ex(const char *library, DWORD *length, char *buffer) {
    if (library == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    const std::string path = std::string("\\config\\apppath\\") + library;
    return support_registry_get_string(path.c_str(), length, buffer);
}

DWORD support_registry_get_app_path(const char *library, DWORD *length, char *buffer) {
    return support_registry_get_app_path_ex(library, length, buffer);
}

void *support_load_library_registry(const char *library, DWORD load_flags) {
    if (library == nullptr) return nullptr;
    DWORD length = 0;
    if (support_registry_get_app_path(library, &length, nullptr) == 0) {
        std::string file(length + 1, '\0');
        DWORD capacity = length;
        if (support_registry_get_app_path(library, &capacity, file.data()) == 0) {
            void *handle = support_load_dll(file.c_str(), load_flags);
            return handle != nullptr ? handle : SUPPORT_DEFAULT_LIBRARY;
        }
    }
    if ((load_flags & SUPPORT_LOAD_BY_NAME) == 0) return nullptr;
    void *handle = support_load_dll(library, load_flags);
    return handle != nullptr ? handle : SUPPORT_DEFAULT_LIBRARY;
}

void *support_load_library_getaddr(void *library, const char *symbol) {
    if (library == nullptr || symbol == nullptr) return nullptr;
    if (library != SUPPORT_DEFAULT_LIBRARY) return dlsym(library, symbol);
    if (void *address = builtin_symbol(symbol)) return address;
    return dlsym(RTLD_DEFAULT, symbol);
}

// Libraries stay loaded for the life of the process.
void support_unload_library_registry(void *) {}
void support_unload_dll(void *) {}

// Loading by bare library name has no meaning on this platform.
void *support_load_library(const char *) { return nullptr; }
void support_unload_library(void *) {}

void CRC16l(const char *multi_string, uint16_t *checksum) {
    if (multi_string == nullptr || checksum == nullptr) return;
    uint16_t crc = *checksum;
    for (const char *text = multi_string; *text != '\0'; text += strlen(text) + 1) {
        for (const char *c = text; *c != '\0'; ++c)
            crc = support::crc16_arc_step(crc, static_cast<uint8_t>(tolower(static_cast<unsigned char>(*c))));
    }
    *checksum = crc;
}

}  // extern "C"

namespace support {

uint16_t crc16_arc_step(uint16_t crc, uint8_t byte) {
    static const auto table = [] {
        struct Table {
            uint16_t entry[256];
        } made{};
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t value = static_cast<uint16_t>(i);
            for (int bit = 0; bit < 8; ++bit)
                value = (value & 1) != 0 ? static_cast<uint16_t>((value >> 1) ^ 0xA001) : value >> 1;
            made.entry[i] = value;
        }
        return made;
    }();
    return static_cast<uint16_t>((crc >> 8) ^ table.entry[(crc ^ byte) & 0xFF]);
}

}  // namespace support
