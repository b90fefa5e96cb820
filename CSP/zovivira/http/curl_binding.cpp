// The process-wide libcurl binding table and the easy-handle holder.
#include "curl_binding.h"

#include <cstdint>
#include <mutex>

#include "curl_form.h"

namespace UrlRetrieverInternal {
namespace {

// Serialises the binding and the replacement of entries; readers go by the released flag alone.
std::mutex binding_mutex;
bool fail_next_binding = false;
EasyEntriesHook entries_hook = nullptr;

void ApplyHook(CURLGlobalInit &table) {
    if (entries_hook == nullptr) return;
    EasyEntries entries{table.curl_easy_init, table.curl_easy_cleanup, table.curl_easy_setopt, table.curl_easy_perform};
    entries_hook(&entries);
    table.curl_easy_init = entries.init;
    table.curl_easy_cleanup = entries.cleanup;
    table.curl_easy_setopt = entries.setopt;
    table.curl_easy_perform = entries.perform;
}

void *const kLinkedLibrary = reinterpret_cast<void *>(uintptr_t{1});

}  // namespace

CURLGlobalInit curl_global_handle;

SetoptValue TakeSetoptValue(long option, va_list arguments) {
    SetoptValue value;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        value.number = va_arg(arguments, long);
    } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
        value.kind = SetoptValue::kOffset;
        value.offset = va_arg(arguments, curl_off_t);
    } else {
        value.kind = SetoptValue::kPointer;
        value.pointer = va_arg(arguments, void *);
    }
    return value;
}

CURLcode PassSetopt(EasySetopt setopt, CURL *handle, long option, const SetoptValue &value) {
    switch (value.kind) {
    case SetoptValue::kNumber:
        return setopt(handle, option, value.number);
    case SetoptValue::kOffset:
        return setopt(handle, option, value.offset);
    case SetoptValue::kPointer:
        break;
    }
    return setopt(handle, option, value.pointer);
}

CURLcode LibcurlSetopt(CURL *handle, long option, ...) {
    va_list arguments;
    va_start(arguments, option);
    const SetoptValue value = TakeSetoptValue(option, arguments);
    va_end(arguments);
    const auto curlOption = static_cast<CURLoption>(option);
    switch (value.kind) {
    case SetoptValue::kNumber:
        return ::curl_easy_setopt(handle, curlOption, value.number);
    case SetoptValue::kOffset:
        return ::curl_easy_setopt(handle, curlOption, value.offset);
    case SetoptValue::kPointer:
        break;
    }
    return ::curl_easy_setopt(handle, curlOption, value.pointer);
}

CURLGlobalInit::CURLGlobalInit() = default;

void CURLGlobalInit::load_curl_get_funcs() {
    std::lock_guard<std::mutex> lock(binding_mutex);
    if (attempted.load(std::memory_order_acquire)) return;
    bool started = !fail_next_binding && curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    fail_next_binding = false;
    if (started) {
        curl_easy_init = &::curl_easy_init;
        curl_easy_cleanup = &::curl_easy_cleanup;
        curl_easy_getinfo = &::curl_easy_getinfo;
        curl_easy_setopt = &LibcurlSetopt;
        curl_easy_perform = &::curl_easy_perform;
        curl_formadd = LinkedFormAdd();
        curl_formfree = LinkedFormFree();
        curl_slist_free_all = &::curl_slist_free_all;
        curl_slist_append = &::curl_slist_append;
        handle = kLinkedLibrary;
        ApplyHook(*this);
    }
    attempted.store(true, std::memory_order_release);
}

bool CURLGlobalInit::CURLAvailable() {
    if (!attempted.load(std::memory_order_acquire)) load_curl_get_funcs();
    return handle != nullptr;
}

bool ReplaceEasyEntries(const EasyEntries &entries, EasyEntries *replaced) {
    if (!curl_global_handle.CURLAvailable()) return false;
    std::lock_guard<std::mutex> lock(binding_mutex);
    CURLGlobalInit &table = curl_global_handle;
    if (replaced != nullptr) {
        *replaced = {table.curl_easy_init, table.curl_easy_cleanup, table.curl_easy_setopt, table.curl_easy_perform};
    }
    table.curl_easy_init = entries.init;
    table.curl_easy_cleanup = entries.cleanup;
    table.curl_easy_setopt = entries.setopt;
    table.curl_easy_perform = entries.perform;
    return true;
}

void SetEasyEntriesHook(EasyEntriesHook hook) {
    std::lock_guard<std::mutex> lock(binding_mutex);
    // Set again, the hook would take its own entries for libcurl's.
    if (entries_hook == hook) return;
    entries_hook = hook;
    if (curl_global_handle.attempted.load(std::memory_order_acquire) && curl_global_handle.handle != nullptr) {
        ApplyHook(curl_global_handle);
    }
}

void ResetBindingForTesting(bool fail) {
    std::lock_guard<std::mutex> lock(binding_mutex);
    CURLGlobalInit &table = curl_global_handle;
    // libcurl stays started: curl_global_init counts its calls, so the next binding's call is harmless.
    table.handle = nullptr;
    table.curl_easy_init = nullptr;
    table.curl_easy_cleanup = nullptr;
    table.curl_easy_getinfo = nullptr;
    table.curl_easy_setopt = nullptr;
    table.curl_easy_perform = nullptr;
    table.curl_formadd = nullptr;
    table.curl_formfree = nullptr;
    table.curl_slist_free_all = nullptr;
    table.curl_slist_append = nullptr;
    fail_next_binding = fail;
    table.attempted.store(false, std::memory_order_release);
}

bool CURLhandle::init() {
    close();
    handle_ = curl_global_handle.curl_easy_init();
    return handle_ != nullptr;
}

void CURLhandle::close() {
    if (handle_ == nullptr) return;
    curl_global_handle.curl_easy_cleanup(handle_);
    handle_ = nullptr;
}

}  // namespace UrlRetrieverInternal
