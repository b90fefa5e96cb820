// The stored form of the key-provider information and its native form.
#include "fail.h"
#include "key_prov_info.h"

#include <cstring>
#include <new>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <winapi/errors.h>

namespace zt::capi {
namespace {

constexpr DWORD kHeaderSize = 28;
constexpr DWORD kTableEntrySize = 16;

uint64_t Padded8(uint64_t length) { return (length + 7) & ~uint64_t{7}; }

void Put32(std::vector<BYTE> &out, size_t offset, DWORD value) {
    for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<BYTE>(value >> (8 * i));
}

DWORD Get32(const BYTE *bytes) {
    return bytes[0] | (DWORD{bytes[1]} << 8) | (DWORD{bytes[2]} << 16) | (DWORD{bytes[3]} << 24);
}

// A platform wide name as UTF-16LE with its terminating unit, or false with the conversion's code.
bool ToUtf16le(LPCWSTR name, std::vector<BYTE> &out) {
    const int size = WideCharToMultiByte(CP_UTF16LE, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return false;
    out.resize(static_cast<size_t>(size));
    return WideCharToMultiByte(CP_UTF16LE, 0, name, -1, reinterpret_cast<char *>(out.data()), size, nullptr, nullptr) ==
           size;
}

// Reads the cursor of the stored form and fails with ERROR_INVALID_DATA on any violation.
class Reader {
public:
    Reader(DWORD length, const BYTE *bytes) : length_(length), bytes_(bytes) {}

    uint64_t position = kHeaderSize;

    bool param_data(DWORD offset, DWORD size, std::vector<BYTE> &out) {
        if (offset != position || position + Padded8(size) > length_) return false;
        out.assign(bytes_ + position, bytes_ + position + size);
        position += Padded8(size);
        return true;
    }

    // ReadUtf16leString: a name at the current position, its zero unit inside the rest.
    bool name(DWORD offset, std::wstring &out) {
        if (offset != position) return false;
        uint64_t units = 0;
        for (;; ++units) {
            if (position + 2 * units + 2 > length_) return false;
            const BYTE *unit = bytes_ + position + 2 * units;
            if (unit[0] == 0 && unit[1] == 0) break;
        }
        const uint64_t padded = Padded8(2 * (units + 1));
        if (position + padded > length_) return false;
        if (units > 0) {
            const auto *text = reinterpret_cast<const char *>(bytes_ + position);
            const int size = static_cast<int>(2 * units);
            const int chars = MultiByteToWideChar(CP_UTF16LE, 0, text, size, nullptr, 0);
            if (chars <= 0) return false;
            out.resize(static_cast<size_t>(chars));
            if (MultiByteToWideChar(CP_UTF16LE, 0, text, size, out.data(), chars) != chars) return false;
        }
        position += padded;
        return true;
    }

private:
    DWORD length_;
    const BYTE *bytes_;
};

bool Read(DWORD length, const BYTE *bytes, KeyProvInfo &out) {
    if (bytes == nullptr || length < kHeaderSize) return false;
    const DWORD container_offset = Get32(bytes);
    const DWORD provider_offset = Get32(bytes + 4);
    out.prov_type = Get32(bytes + 8);
    out.flags = Get32(bytes + 12);
    const DWORD count = Get32(bytes + 16);
    const DWORD table_offset = Get32(bytes + 20);
    out.key_spec = Get32(bytes + 24);
    if (table_offset != (count == 0 ? 0 : kHeaderSize)) return false;
    if (uint64_t{count} * kTableEntrySize > length - kHeaderSize) return false;

    Reader reader(length, bytes);
    struct Entry {
        DWORD id, offset, size, flags;
    };
    std::vector<Entry> table(count);
    for (Entry &entry : table) {
        const BYTE *at = bytes + reader.position;
        entry = {Get32(at), Get32(at + 4), Get32(at + 8), Get32(at + 12)};
        reader.position += kTableEntrySize;
    }
    out.params.resize(count);
    for (DWORD i = 0; i < count; ++i) {
        out.params[i].id = table[i].id;
        out.params[i].flags = table[i].flags;
        if (!reader.param_data(table[i].offset, table[i].size, out.params[i].data)) return false;
    }
    out.has_container = container_offset != 0;
    if (out.has_container && !reader.name(container_offset, out.container)) return false;
    out.has_provider = provider_offset != 0;
    if (out.has_provider && !reader.name(provider_offset, out.provider)) return false;
    return reader.position == length;
}

}  // namespace

bool WriteKeyProvInfoProp(const CRYPT_KEY_PROV_INFO &info, std::vector<BYTE> &out) {
    try {
        std::vector<BYTE> container, provider;
        if (info.pwszContainerName != nullptr && !ToUtf16le(info.pwszContainerName, container)) return false;
        if (info.pwszProvName != nullptr && !ToUtf16le(info.pwszProvName, provider)) return false;
        const DWORD count = info.rgProvParam != nullptr ? info.cProvParam : 0;
        uint64_t total =
            kHeaderSize + uint64_t{kTableEntrySize} * count + Padded8(container.size()) + Padded8(provider.size());
        for (DWORD i = 0; i < count; ++i) total += Padded8(info.rgProvParam[i].cbData);
        if (total > UINT32_MAX) return Fail(ERROR_INVALID_DATA);
        out.assign(static_cast<size_t>(total), 0);
        Put32(out, 8, info.dwProvType);
        Put32(out, 12, info.dwFlags);
        Put32(out, 16, count);
        Put32(out, 20, count == 0 ? 0 : kHeaderSize);
        Put32(out, 24, info.dwKeySpec);
        size_t position = kHeaderSize + size_t{kTableEntrySize} * count;
        for (DWORD i = 0; i < count; ++i) {
            const CRYPT_KEY_PROV_PARAM &param = info.rgProvParam[i];
            const size_t entry = kHeaderSize + size_t{kTableEntrySize} * i;
            Put32(out, entry, param.dwParam);
            Put32(out, entry + 4, static_cast<DWORD>(position));
            Put32(out, entry + 8, param.cbData);
            Put32(out, entry + 12, param.dwFlags);
            if (param.cbData != 0) std::memcpy(out.data() + position, param.pbData, param.cbData);
            position += Padded8(param.cbData);
        }
        for (auto [name, field] : {std::pair{&container, 0}, std::pair{&provider, 4}}) {
            if (name->empty()) continue;
            Put32(out, field, static_cast<DWORD>(position));
            std::memcpy(out.data() + position, name->data(), name->size());
            position += Padded8(name->size());
        }
        if (position != out.size()) return Fail(ERROR_INVALID_DATA);
        return true;
    } catch (const std::bad_alloc &) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

bool ReadKeyProvInfoProp(DWORD length, const BYTE *bytes, KeyProvInfo &out) {
    try {
        out = KeyProvInfo{};
        if (Read(length, bytes, out)) return true;
        out = KeyProvInfo{};  // clean_CRYPT_KEY_PROV_INFO
        SetLastError(ERROR_INVALID_DATA);
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return false;
}

DWORD NativeKeyProvInfoSize(const KeyProvInfo &info) {
    uint64_t size = sizeof(CRYPT_KEY_PROV_INFO) + info.params.size() * sizeof(CRYPT_KEY_PROV_PARAM);
    for (const KeyProvInfo::Param &param : info.params) size += (param.data.size() & ~size_t{3}) + 4;
    if (info.has_container) size += (info.container.size() + 1) * sizeof(WCHAR);
    if (info.has_provider) size += (info.provider.size() + 1) * sizeof(WCHAR);
    return static_cast<DWORD>(size);
}

void WriteNativeKeyProvInfo(const KeyProvInfo &info, BYTE *buffer) {
    auto *native = reinterpret_cast<CRYPT_KEY_PROV_INFO *>(buffer);
    *native = CRYPT_KEY_PROV_INFO{};
    native->dwProvType = info.prov_type;
    native->dwFlags = info.flags;
    native->dwKeySpec = info.key_spec;
    native->cProvParam = static_cast<DWORD>(info.params.size());
    BYTE *next = buffer + sizeof(CRYPT_KEY_PROV_INFO);
    if (!info.params.empty()) {
        native->rgProvParam = reinterpret_cast<CRYPT_KEY_PROV_PARAM *>(next);
        next += info.params.size() * sizeof(CRYPT_KEY_PROV_PARAM);
    }
    for (size_t i = 0; i < info.params.size(); ++i) {
        const KeyProvInfo::Param &param = info.params[i];
        const size_t slot = (param.data.size() & ~size_t{3}) + 4;
        std::memset(next, 0, slot);
        if (!param.data.empty()) std::memcpy(next, param.data.data(), param.data.size());
        native->rgProvParam[i] = {param.id, next, static_cast<DWORD>(param.data.size()), param.flags};
        next += slot;
    }
    auto place = [&next](const std::wstring &name) {
        auto *text = reinterpret_cast<WCHAR *>(next);
        std::memcpy(text, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        next += (name.size() + 1) * sizeof(WCHAR);
        return text;
    };
    if (info.has_container) native->pwszContainerName = place(info.container);
    if (info.has_provider) native->pwszProvName = place(info.provider);
}

}  // namespace zt::capi
