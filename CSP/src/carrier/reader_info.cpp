// The reader-information record that the reader-selection window lists, its serialized form, and the keys of
// the window's icon cache.
#include <cstring>
#include <string>

#include <support/resource.h>
#include <winapi/errors.h>

#include "carrier/catalogue.h"
#include "carrier/selection_window.h"

namespace {

// The fixed part of the serialized form: entry handle, icon count, five icon keys, unit count, ten statuses.
constexpr uint64_t kFixedPart = 8 + 8 + 8 * ICSR_ICONS + 8 + 4 * ICSR_UNITS;

uint64_t Units(const ICSR *record) { return record->unit_count < ICSR_UNITS ? record->unit_count : ICSR_UNITS; }

// A text of the record in UTF-8, an absent one as empty; false when it does not convert.
bool Utf8(_KV_CALL_CTX_ *ctx, const char *text, std::string *out) {
    out->clear();
    if (text == nullptr) return true;
    char *converted = nullptr;
    if (pcallctx_2utf8cpy(ctx, &converted, text) == nullptr) return false;
    out->assign(converted);
    rFreeMemory(ctx, converted, KV_POOL_DATA);
    return true;
}

// The record's texts in their serialized order: label, applet term, then label and text of each of ten rows.
bool Texts(_KV_CALL_CTX_ *ctx, const ICSR *record, std::string (&texts)[2 + 2 * ICSR_UNITS]) {
    if (!Utf8(ctx, record->reader_label, &texts[0]) || !Utf8(ctx, record->unit_term, &texts[1])) return false;
    for (uint64_t i = 0; i < Units(record); ++i) {
        if (!Utf8(ctx, record->unit_label[i], &texts[2 + 2 * i]) || !Utf8(ctx, record->unit_text[i], &texts[3 + 2 * i]))
            return false;
    }
    return true;
}

void Put64(BYTE **at, uint64_t value) {
    std::memcpy(*at, &value, sizeof value);
    *at += sizeof value;
}

}  // namespace

void done_icsr_info(_KV_CALL_CTX_ *ctx, ICSR *record) {
    if (record == nullptr) return;
    rFreeMemory(ctx, record->reader_label, KV_POOL_DATA);
    rFreeMemory(ctx, record->unit_term, KV_POOL_DATA);
    for (size_t i = 0; i < ICSR_UNITS; ++i) {
        rFreeMemory(ctx, record->unit_label[i], KV_POOL_DATA);
        rFreeMemory(ctx, record->unit_text[i], KV_POOL_DATA);
    }
    rFreeMemory(ctx, record, KV_POOL_DATA);
}

uint64_t ICSRGetSize(_KV_CALL_CTX_ *ctx, const ICSR *record) {
    if (record == nullptr) return 0;
    std::string texts[2 + 2 * ICSR_UNITS];
    if (!Texts(ctx, record, texts)) return 0;
    uint64_t size = kFixedPart;
    for (const std::string &text : texts) size += text.size() + 1;
    return size;
}

namespace zt::carrier {

DWORD SerializeIcsr(_KV_CALL_CTX_ *ctx, const ICSR *record, const void *entry, BYTE *buffer, uint64_t size) {
    if (record == nullptr || buffer == nullptr) return ERROR_INVALID_PARAMETER;
    std::string texts[2 + 2 * ICSR_UNITS];
    if (!Texts(ctx, record, texts)) return NTE_NO_MEMORY;
    uint64_t needed = kFixedPart;
    for (const std::string &text : texts) needed += text.size() + 1;
    if (size < needed) return ERROR_MORE_DATA;
    BYTE *at = buffer;
    Put64(&at, reinterpret_cast<uintptr_t>(entry));
    const uint64_t icons = record->icon_count < ICSR_ICONS ? record->icon_count : ICSR_ICONS;
    Put64(&at, record->icon_count);
    for (uint64_t i = 0; i < ICSR_ICONS; ++i)
        Put64(&at, i < icons ? reinterpret_cast<uintptr_t>(record->icon_keys[i]) : 0);
    Put64(&at, Units(record));
    std::memcpy(at, record->unit_status, sizeof record->unit_status);
    at += sizeof record->unit_status;
    for (const std::string &text : texts) {
        std::memcpy(at, text.c_str(), text.size() + 1);
        at += text.size() + 1;
    }
    return 0;
}

}  // namespace zt::carrier

int reader_icon_comparator(const void *a, const void *b) {
    const auto *left = static_cast<const char *>(a);
    const auto *right = static_cast<const char *>(b);
    if (const int names = std::strcmp(left, right); names != 0) return names < 0;
    const auto leftIcon = static_cast<unsigned char>(left[std::strlen(left) + 1]);
    const auto rightIcon = static_cast<unsigned char>(right[std::strlen(right) + 1]);
    return leftIcon < rightIcon;
}

void reader_icon_terminator(_KV_CALL_CTX_ *ctx, void *value) {
    auto *icon = static_cast<reader_icon *>(value);
    if (icon == nullptr) return;
    if (icon->icon != nullptr) support_icon_free(icon->icon);
    rFreeMemory(ctx, icon, KV_POOL_DATA);
}
