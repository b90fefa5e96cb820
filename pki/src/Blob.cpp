// The owned byte string: copies, growth, ordering, hex text and files; the text proxies.
#include "pki/Blob.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <support/codepage.h>

#include "errors.h"

namespace Korvel {
namespace {

const HRESULT kFileNotFound = ATL::AtlHresultFromWin32(ERROR_FILE_NOT_FOUND);
const HRESULT kFileCorrupt = ATL::AtlHresultFromWin32(ERROR_FILE_CORRUPT);
const HRESULT kWriteFault = ATL::AtlHresultFromWin32(ERROR_WRITE_FAULT);

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// The path in code page 0, whole: a path cut at a character the code page lacks would name another file,
// which a write could create or truncate.
std::string NarrowPath(const wchar_t *path) {
    if (path == nullptr) ATL::AtlThrow(E_INVALIDARG);
    const int size = WideCharToMultiByte(CP_ACP, 0, path, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) ATL::AtlThrow(E_INVALIDARG);
    std::string narrow(static_cast<size_t>(size), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, path, -1, narrow.data(), size, nullptr, nullptr) != size)
        ATL::AtlThrow(E_INVALIDARG);
    narrow.resize(static_cast<size_t>(size) - 1);
    return narrow;
}

int HexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The C library's white-space class, fixed to ASCII whatever the locale.
bool IsBlank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

CStringProxy::CStringProxy(const char *text) : text_(new std::string(text != nullptr ? text : "")) {}
CStringProxy::CStringProxy(const CStringProxy &other) : text_(new std::string(*other.text_)) {}
CStringProxy &CStringProxy::operator=(const CStringProxy &other) {
    if (this != &other) *text_ = *other.text_;
    return *this;
}
CStringProxy::~CStringProxy() { delete text_; }
const char *CStringProxy::c_str() const { return text_->c_str(); }

CWStringProxy::CWStringProxy(const wchar_t *text) : text_(new std::wstring(text != nullptr ? text : L"")) {}
CWStringProxy::CWStringProxy(const CWStringProxy &other) : text_(new std::wstring(*other.text_)) {}
CWStringProxy &CWStringProxy::operator=(const CWStringProxy &other) {
    if (this != &other) *text_ = *other.text_;
    return *this;
}
CWStringProxy::~CWStringProxy() { delete text_; }
const wchar_t *CWStringProxy::c_str() const { return text_->c_str(); }

CBlob::CBlob() = default;
CBlob::CBlob(const unsigned char *data, unsigned long length) { assign(data, length); }
CBlob::CBlob(unsigned long length) : length_(length), data_(new unsigned char[length]()) {}
CBlob::CBlob(const CBlob &other) { assign(other.data_, other.cbData()); }
CBlob::~CBlob() { delete[] data_; }

CBlob &CBlob::operator=(const CBlob &other) {
    assign(other.data_, other.cbData());
    return *this;
}

void CBlob::assign(const unsigned char *data, unsigned long length) {
    unsigned char *copy = nullptr;
    if (length != 0) {
        copy = new unsigned char[length];
        std::memcpy(copy, data, length);
    }
    delete[] data_;
    data_ = copy;
    length_ = length;
}

void CBlob::resize_to(unsigned long length) {
    if (length > length_) {
        auto *grown = new unsigned char[length];
        if (length_ != 0) std::memcpy(grown, data_, length_);
        delete[] data_;
        data_ = grown;
    }
    length_ = length;
}

void CBlob::swap(CBlob &other) {
    std::swap(length_, other.length_);
    std::swap(data_, other.data_);
}

void CBlob::reverse() {
    for (unsigned long long i = 0; i < length_ / 2; ++i) std::swap(data_[i], data_[length_ - 1 - i]);
}

CBlob &CBlob::operator+=(const CBlob &other) {
    const unsigned long long added = other.length_;
    if (added == 0) return *this;
    const unsigned long long old = length_;
    // Growing may free the other's array when it is this blob: append from what is kept.
    const bool self = &other == this;
    resize_to(static_cast<unsigned long>(old + added));
    std::memmove(data_ + old, self ? data_ : other.data_, added);
    return *this;
}

void CBlob::clear() { length_ = 0; }

bool CBlob::operator==(const CBlob &other) const {
    return length_ == other.length_ && (length_ == 0 || std::memcmp(data_, other.data_, length_) == 0);
}

int CBlob::compare(const CBlob &other) const {
    const unsigned long long common = length_ < other.length_ ? length_ : other.length_;
    if (common != 0) {
        const int c = std::memcmp(data_, other.data_, common);
        if (c != 0) return c;
    }
    return length_ < other.length_ ? -1 : (length_ > other.length_ ? 1 : 0);
}

void CBlob::readFromFile(const char *path) {
    FileHandle file(path != nullptr ? std::fopen(path, "rb") : nullptr);
    if (!file) {
        length_ = 0;
        ATL::AtlThrow(kFileNotFound);
    }
    long size = -1;
    if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
    if (size == 0) {
        delete[] data_;
        data_ = nullptr;
        length_ = 0;
        return;
    }
    std::vector<unsigned char> bytes(size > 0 ? static_cast<size_t>(size) : 0);
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0 ||
        std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        length_ = 0;
        ATL::AtlThrow(kFileCorrupt);
    }
    file.reset();
    assign(bytes.data(), static_cast<unsigned long>(bytes.size()));
}

void CBlob::readFromFile(const wchar_t *path) { readFromFile(NarrowPath(path).c_str()); }

void CBlob::writeToFile(const char *path) const {
    std::FILE *file = path != nullptr ? std::fopen(path, "wb") : nullptr;
    if (file == nullptr) ATL::AtlThrow(kFileNotFound);
    const bool written = length_ == 0 || std::fwrite(data_, 1, length_, file) == length_;
    // The close flushes the stream's buffer: a device that refuses the bytes says so only here.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) ATL::AtlThrow(kWriteFault);
}

void CBlob::writeToFile(const wchar_t *path) const { writeToFile(NarrowPath(path).c_str()); }

void CBlob::readFromHexString(const char *text) {
    if (text == nullptr) text = "";
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    resize_to(static_cast<unsigned long>(std::strlen(text) / 2 + 1));
    length_ = 0;
    while (IsBlank(*p)) ++p;
    while (HexDigit(p[0]) >= 0 && HexDigit(p[1]) >= 0) {
        data_[length_++] = static_cast<unsigned char>(HexDigit(p[0]) << 4 | HexDigit(p[1]));
        p += 2;
        while (IsBlank(*p)) ++p;
    }
}

CStringProxy CBlob::writeToHexString(unsigned long groupSize) const {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    if (length_ != 0) text.reserve(2 * length_ + (groupSize != 0 ? (length_ - 1) / groupSize : 0));
    for (unsigned long long i = 0; i < length_; ++i) {
        if (groupSize != 0 && i != 0 && i % groupSize == 0) text += ' ';
        text += kDigits[data_[i] >> 4];
        text += kDigits[data_[i] & 0x0F];
    }
    return CStringProxy(text.c_str());
}

}  // namespace Korvel
