// Error-message texts from the message catalogue, in the language and encoding the process asks for.
#include "support/message.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nl_types.h>
#include <pthread.h>
#include <string>

#include <winapi/errors.h>

#include "catalog_dir.h"
#include "support/codepage.h"
#include "support/lasterror.h"

namespace {

using support::catalog::kClosed;

const char kErrorCatalog[] = "csp_error_messages.cat";

// The error catalogue is chosen and opened once per process and never closed.
pthread_once_t nl_once = PTHREAD_ONCE_INIT;
nl_catd nl_catalog = kClosed;

DWORD fail(DWORD code) {
    support_set_last_error(code);
    return 0;
}

nl_catd open_in(const std::string &directory) { return support::catalog::open_in(directory, kErrorCatalog); }

bool check_locale_is_russian() {
    static const bool russian = [] {
        const char *name = std::setlocale(LC_MESSAGES, nullptr);
        return name != nullptr && std::strncmp(name, "ru_RU", 5) == 0;
    }();
    return russian;
}

void nl_init_english() { nl_catalog = open_in(support::catalog::messages_directory()); }

void nl_init_cp1251() {
    nl_catalog = open_in(support::catalog::cp1251_directory());
    if (nl_catalog == kClosed) nl_catalog = open_in(support::catalog::messages_directory());
}

void nl_init_guess_language() {
    if (check_locale_is_russian())
        nl_init_cp1251();
    else
        nl_init_english();
}

void nl_init_guess_encoding() {
    nl_catalog = catopen(kErrorCatalog, NL_CAT_LOCALE);
    if (nl_catalog == kClosed) nl_catalog = open_in(support::catalog::messages_directory());
}

using Opener = void (*)();

// The opener for a language id by its primary language, or null for a language without a catalogue.
Opener opener_for_language(DWORD language_id) {
    switch (language_id & 0x3FF) {
    case LANG_NEUTRAL:
        return nl_init_guess_language;
    case LANG_ENGLISH:
        return nl_init_english;
    case LANG_RUSSIAN:
        return nl_init_cp1251;
    default:
        return nullptr;
    }
}

// Whichever form of FormatMessage runs first fixes the catalogue: its opener runs once, on the
// calling thread, which is how the thread-local request reaches it.
thread_local Opener nl_requested = nullptr;

void nl_run_requested() { nl_requested(); }

void nl_choose(Opener opener) {
    nl_requested = opener;
    pthread_once(&nl_once, nl_run_requested);
}

// The error code's message set: its code with the low 15 bits cleared picks it.
int message_set(DWORD code) {
    // Set 12 holds the TLS package's informational statuses, set 13 the HTTP statuses of a failed retrieval.
    static const struct {
        DWORD top;
        int set;
    } sets[] = {{0x80000000u, 2},  {0x80008000u, 3},  {0x80010000u, 4},  {0x80070000u, 5},
                {0x80090000u, 6},  {0x800B0000u, 7},  {0x80100000u, 8},  {0xC2100000u, 9},
                {0xC2110000u, 10}, {0x80028000u, 11}, {0x00090000u, 12}, {0x80190000u, 13}};
    const DWORD top = code & ~0x7FFFu;
    for (const auto &s : sets)
        if (s.top == top) return s.set;
    return 1;
}

DWORD FormatMessageInternal(DWORD flags, DWORD message_id, LPSTR output, DWORD size) {
    if (nl_catalog == kClosed) return fail(ERROR_FILE_NOT_FOUND);
    const char *text = catgets(nl_catalog, message_set(message_id), static_cast<int>(message_id & 0x7FFF), nullptr);
    if (text == nullptr) return fail(ERROR_FILE_NOT_FOUND);
    if (output == nullptr) return fail(ERROR_INVALID_PARAMETER);
    const size_t needed = std::strlen(text) + 1;
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        char *copy = static_cast<char *>(std::malloc(needed));
        if (copy == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
        std::memcpy(copy, text, needed);
        *reinterpret_cast<char **>(output) = copy;
        return 1;
    }
    if (size < needed) return fail(ERROR_MORE_DATA);
    std::memcpy(output, text, needed);
    return 1;
}

}  // namespace

extern "C" {

DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD message_id, DWORD language_id, LPSTR output, DWORD size, va_list *) {
    const Opener opener = opener_for_language(language_id);
    if (opener == nullptr) return fail(ERROR_RESOURCE_LANG_NOT_FOUND);
    nl_choose(opener);
    return FormatMessageInternal(flags, message_id, output, size);
}

DWORD FormatMessage(DWORD flags, LPCVOID, DWORD message_id, DWORD, LPSTR output, DWORD size) {
    nl_choose(nl_init_guess_encoding);
    return FormatMessageInternal(flags, message_id, output, size);
}

DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD message_id, DWORD language_id, LPWSTR output, DWORD size, va_list *) {
    const Opener opener = opener_for_language(language_id);
    if (opener == nullptr) return fail(ERROR_RESOURCE_LANG_NOT_FOUND);
    nl_choose(opener);
    char *narrow = nullptr;
    if (!FormatMessageInternal(FORMAT_MESSAGE_ALLOCATE_BUFFER, message_id, reinterpret_cast<LPSTR>(&narrow), 0))
        return 0;
    const std::unique_ptr<char, decltype(&std::free)> owned(narrow, &std::free);
    // The catalogue texts are Windows-1251 (plain ASCII in the English catalogue).
    const int needed = MultiByteToWideChar(CP_ACP, 0, narrow, -1, nullptr, 0);
    if (needed == 0) return 0;
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        const size_t units = std::max(static_cast<size_t>(needed), static_cast<size_t>(size));
        auto *wide = static_cast<WCHAR *>(std::calloc(units, sizeof(WCHAR)));
        if (wide == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
        if (MultiByteToWideChar(CP_ACP, 0, narrow, -1, wide, needed) == 0) {
            std::free(wide);
            return 0;
        }
        *reinterpret_cast<WCHAR **>(output) = wide;
        return 1;
    }
    if (output == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (size < static_cast<DWORD>(needed)) return fail(ERROR_MORE_DATA);
    return MultiByteToWideChar(CP_ACP, 0, narrow, -1, output, needed) == 0 ? 0 : 1;
}

}  // extern "C"
