// The retriever's binding to libcurl: one process-wide table of the nine entry points it calls, filled
// once, and the holder of an easy handle. Every libcurl call of the retriever goes through the table, so
// that the TLS back end can put its own easy-handle entries in when the engine loads, and tests can put
// in tables that record or answer.
#pragma once

#include <atomic>
#include <cstdarg>

#include <curl/curl.h>

namespace UrlRetrieverInternal {

using EasyInit = CURL *(*)();
using EasyCleanup = void (*)(CURL *);
using EasyGetinfo = CURLcode (*)(CURL *, CURLINFO, ...);
// The option goes as a long, which a variadic call passes as it is: an entry of the table reads its value
// after va_start on it, and an enumeration there would make that undefined. libcurl's own setter is in the
// table through LibcurlSetopt.
using EasySetopt = CURLcode (*)(CURL *, long, ...);
using EasyPerform = CURLcode (*)(CURL *);
using FormAdd = CURLFORMcode (*)(curl_httppost **, curl_httppost **, ...);
using FormFree = void (*)(curl_httppost *);
using SlistFreeAll = void (*)(curl_slist *);
using SlistAppend = curl_slist *(*)(curl_slist *, const char *);

class CURLGlobalInit {
public:
    // Unbound: no handle, not attempted.
    CURLGlobalInit();

    // Fills the table and starts libcurl, once: does nothing when a binding was attempted.
    void load_curl_get_funcs();
    // True when bound; false when an earlier attempt failed; otherwise binds and answers.
    bool CURLAvailable();

    // Non-null once bound: libcurl is linked into the engine, so this is a placeholder, not a library.
    void *handle = nullptr;
    EasyInit curl_easy_init = nullptr;
    EasyCleanup curl_easy_cleanup = nullptr;
    EasyGetinfo curl_easy_getinfo = nullptr;
    EasySetopt curl_easy_setopt = nullptr;
    EasyPerform curl_easy_perform = nullptr;
    FormAdd curl_formadd = nullptr;
    FormFree curl_formfree = nullptr;
    SlistFreeAll curl_slist_free_all = nullptr;
    SlistAppend curl_slist_append = nullptr;
    // Set after the entries, released, so that a thread that sees it set also sees them.
    std::atomic<bool> attempted{false};
};

extern CURLGlobalInit curl_global_handle;

// An option's value as libcurl reads it: a long, an offset or a pointer by the option's range.
struct SetoptValue {
    enum Kind { kNumber, kOffset, kPointer } kind = kNumber;
    long number = 0;
    curl_off_t offset = 0;
    void *pointer = nullptr;
};
// Reads the value of `option` from the arguments of a setter.
SetoptValue TakeSetoptValue(long option, va_list arguments);
// Hands the option on to a setter of the table with its value in the type it was given.
CURLcode PassSetopt(EasySetopt setopt, CURL *handle, long option, const SetoptValue &value);
// libcurl's curl_easy_setopt in the table's form.
CURLcode LibcurlSetopt(CURL *handle, long option, ...);

// The entries that make and run an easy handle: the ones the TLS back end replaces to take https itself.
struct EasyEntries {
    EasyInit init;
    EasyCleanup cleanup;
    EasySetopt setopt;
    EasyPerform perform;
};

// Binds when needed, puts the given entries in place and answers the ones they replace (so that the new
// entries can forward to them); false, changing nothing, when libcurl is unavailable. Called while no
// retrieval runs: when the engine loads, or in a test between transfers.
bool ReplaceEasyEntries(const EasyEntries &entries, EasyEntries *replaced);

// Called with libcurl's easy-handle entries each time the table is bound, to put others in their place: the
// TLS back end sets it when the engine loads, before or after the first binding (it then applies at once).
using EasyEntriesHook = void (*)(EasyEntries *entries);
void SetEasyEntriesHook(EasyEntriesHook hook);

// For tests only: forgets the binding, so that the next retrieval binds again; with `fail`, that next
// binding fails as if libcurl could not be started. Called while no retrieval runs.
void ResetBindingForTesting(bool fail);

// Owns one easy handle, cleaned up on every way out of the retrieval, exceptions included.
class CURLhandle {
public:
    CURLhandle() = default;
    ~CURLhandle() { close(); }
    CURLhandle(const CURLhandle &) = delete;
    CURLhandle &operator=(const CURLhandle &) = delete;

    // Cleans up a handle already held, makes a new one; true when one was made.
    bool init();
    void close();
    CURL *get() const { return handle_; }

private:
    CURL *handle_ = nullptr;
};

}  // namespace UrlRetrieverInternal
