// The store helpers other layers use (store_handle, CertificateStore, ATL2::CCertStore), the reader of
// downloaded PKI objects, and the load-time statics of this area: the chain-detail switch, the revocation
// library's configuration names, the empty provider holder and the chain validator's trace context.
#include "zovivira/store_helpers.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <support/trace.h>
#include <winapi/errors.h>

#include "zovivira/capi.h"
#include "zovivira/exceptions.h"

namespace {

constexpr char kSource[] = "CSP/zovivira/StoreUtil";
constexpr HRESULT kMoreData = static_cast<HRESULT>(0x800700EAu);
constexpr HRESULT kInvalidData = static_cast<HRESULT>(0x8007000Du);

const bool chainDetail = std::getenv("KV_PRINT_CHAIN_DETAIL") != nullptr;

// The chain validator writes its trace lines to this module.
TSupportDbContext_ *pkiValidatorContext = nullptr;
DbTraceInitializer pkiValidatorTrace(SUPPORT_DB_MODULE_PKIVALIDATOR, pkiValidatorContext,
                                     DbTraceInitializer::SimpleEmitters{});

[[noreturn]] void Throw(const char *text) { throw CAException(text, kSource, __LINE__); }

HRESULT HresultOfLastError() {
    const DWORD code = GetLastError();
    if (code == 0) return E_FAIL;
    return static_cast<HRESULT>(code) < 0 ? static_cast<HRESULT>(code)
                                          : static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu));
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

HRESULT Deliver(const std::vector<BYTE> &bytes, BYTE *out, DWORD *outLength) {
    const auto size = static_cast<DWORD>(bytes.size());
    if (out == nullptr) {
        *outLength = size;
        return S_OK;
    }
    if (*outLength < size) {
        *outLength = size;
        return kMoreData;
    }
    if (size != 0) std::memcpy(out, bytes.data(), size);
    *outLength = size;
    return S_OK;
}

// 8-bit base64 text: white space dropped, the body between a PEM header line and its footer taken, the
// characters outside the alphabet ("=" included) skipped. Text with nothing to decode, or armour without
// its footer, is no PKI object.
HRESULT DecodeAscii(const char *text, size_t length, BYTE *out, DWORD *outLength) {
    std::string compact;
    for (size_t i = 0; i < length; ++i)
        if (!std::isspace(static_cast<unsigned char>(text[i]))) compact += text[i];
    std::string_view body = compact;
    if (!body.empty() && body.front() == '-') {
        size_t at = body.find_first_not_of('-');
        at = at == std::string_view::npos ? at : body.find('-', at);  // the end of the label
        at = at == std::string_view::npos ? at : body.find_first_not_of('-', at);
        const size_t footer = at == std::string_view::npos ? at : body.find('-', at);
        if (footer == std::string_view::npos) return kInvalidData;
        body = body.substr(at, footer - at);
    }
    std::vector<BYTE> bytes;
    uint32_t group = 0;
    int count = 0;
    for (char c : body) {
        const int value = Base64Value(c);
        if (value < 0) continue;
        group = group << 6 | static_cast<uint32_t>(value);
        if (++count == 4) {
            bytes.push_back(static_cast<BYTE>(group >> 16));
            bytes.push_back(static_cast<BYTE>(group >> 8));
            bytes.push_back(static_cast<BYTE>(group));
            group = 0;
            count = 0;
        }
    }
    // A final group of k characters gives (6k)/8 bytes.
    const int tail = 6 * count / 8;
    group <<= 6 * (4 - count);
    for (int i = 0; i < tail; ++i) bytes.push_back(static_cast<BYTE>(group >> (16 - 8 * i)));
    if (bytes.empty()) return kInvalidData;
    return Deliver(bytes, out, outLength);
}

// Wide text in the ANSI code page, then the 8-bit decoder.
HRESULT DecodeWide(const std::wstring &wide, BYTE *out, DWORD *outLength) {
    if (wide.empty()) return kInvalidData;
    const int size =
        WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return HresultOfLastError();
    std::string text(static_cast<size_t>(size), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr,
                            nullptr) <= 0)
        return HresultOfLastError();
    return DecodeAscii(text.data(), text.size(), out, outLength);
}

// UTF-16 text (after its byte-order mark) as wide characters, surrogate pairs joined.
HRESULT DecodeUtf16(const BYTE *bytes, DWORD length, bool bigEndian, BYTE *out, DWORD *outLength) {
    if (length % 2 != 0) return E_INVALIDARG;
    std::wstring wide;
    for (DWORD i = 0; i + 1 < length; i += 2) {
        const auto unit =
            static_cast<uint32_t>(bigEndian ? bytes[i] << 8 | bytes[i + 1] : bytes[i + 1] << 8 | bytes[i]);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < length) {
            const auto low =
                static_cast<uint32_t>(bigEndian ? bytes[i + 2] << 8 | bytes[i + 3] : bytes[i + 3] << 8 | bytes[i + 2]);
            if (low >= 0xDC00 && low < 0xE000) {
                wide += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        wide += static_cast<wchar_t>(unit);
    }
    return DecodeWide(wide, out, outLength);
}

bool WideSpace(uint32_t unit) { return unit == 9 || unit == 10 || unit == 13 || unit == 32; }

}  // namespace

// --- store_handle ---

store_handle::store_handle(HCERTSTORE handle, bool duplicate, bool isRoot)
    : store_(duplicate && handle != nullptr ? CertDuplicateStore(handle) : handle), isRoot_(isRoot) {}

store_handle::store_handle(const store_handle &other) : isRoot_(other.isRoot_) {
    if (other.store_ == nullptr) Throw("Store handle is NULL.");
    store_ = CertDuplicateStore(other.store_);
}

store_handle::~store_handle() {
    if (store_ != nullptr) CertCloseStore(store_, 0);
}

bool store_handle::open(const wchar_t *name, bool machine, DWORD flags) {
    return open(name, flags | (machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER));
}

bool store_handle::open(const wchar_t *name, DWORD flags) {
    if (store_ != nullptr) Throw("Store already opened.");
    isRoot_ = name != nullptr && std::wcscmp(name, L"Root") == 0;
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, name);
    return store_ != nullptr;
}

// --- CertificateStore ---

CertificateStore::CertificateStore(const wchar_t *name, bool system) { Set(name, system); }

CertificateStore::CertificateStore(const wchar_t *text) { Set(text); }

CertificateStore::CertificateStore(const CertificateStore &other) { Set(other.name_, other.system_); }

CertificateStore &CertificateStore::operator=(const CertificateStore &other) {
    if (this != &other) Set(other.name_, other.system_);
    return *this;
}

CertificateStore::~CertificateStore() { delete[] name_; }

void CertificateStore::Set(const wchar_t *name, bool system) {
    const wchar_t *source = name != nullptr ? name : L"";
    const size_t length = std::wcslen(source);
    auto *copy = new (std::nothrow) wchar_t[length + 1];
    if (copy == nullptr) Throw("out of memory");
    std::wmemcpy(copy, source, length + 1);
    delete[] name_;
    name_ = copy;
    system_ = system;
}

void CertificateStore::Set(const wchar_t *text) {
    static constexpr wchar_t kUser[] = L"user.", kSystem[] = L"system.";
    if (text != nullptr && std::wcsncmp(text, kUser, 5) == 0)
        Set(text + 5, false);
    else if (text != nullptr && std::wcsncmp(text, kSystem, 7) == 0)
        Set(text + 7, true);
    else
        Throw("Store should be EITHER user or system");
}

bool CertificateStore::operator==(const CertificateStore &other) const {
    return system_ == other.system_ && std::wcscmp(name_, other.name_) == 0;
}

bool CertificateStore::operator<(const CertificateStore &other) const {
    if (system_ != other.system_) return !system_;
    return std::wcscmp(name_, other.name_) < 0;
}

// --- Statics ---

const std::string RevCheckLibraryHandle::revocationProviderPath_ =
    "\\config\\OID\\EncodingType 1\\CertDllVerifyRevocation\\DEFAULT\\DLL";
const std::string RevCheckLibraryHandle::revocationFunctionName_ = "CertDllVerifyRevocation";

bool zt::capi::ChainDetailSwitch() { return chainDetail; }

namespace ATL2 {

const ATL::CCryptProv EmptyProv{};

// --- CCertStore ---

void CCertStoreDeleter::operator()(HCERTSTORE *cell) const {
    if (cell != nullptr && *cell != nullptr) CertCloseStore(*cell, check ? CERT_CLOSE_STORE_CHECK_FLAG : 0);
    delete cell;
}

CCertStore::CCertStore(HCERTSTORE store, bool check) : m_hStore(store) {
    auto *cell = new (std::nothrow) HCERTSTORE(store);
    try {
        if (cell == nullptr) throw std::bad_alloc();
        cell_ = std::shared_ptr<HCERTSTORE>(cell, CCertStoreDeleter{check});
    } catch (...) {
        // shared_ptr ran the deleter itself when it could not make its count; without a cell the store is
        // closed here.
        if (cell == nullptr && store != nullptr) CertCloseStore(store, check ? CERT_CLOSE_STORE_CHECK_FLAG : 0);
        throw;
    }
}

CCertStore::~CCertStore() {
    m_hStore = nullptr;
    cell_.reset();
    kept_.clear();
}

// --- CertReadPKIObject ---

HRESULT CertReadPKIObjectBase64ASCII(const BYTE *bytes, DWORD length, BYTE *out, DWORD *outLength) {
    if (bytes == nullptr || outLength == nullptr) return E_INVALIDARG;
    return DecodeAscii(reinterpret_cast<const char *>(bytes), length, out, outLength);
}

HRESULT CertReadPKIObjectBase64UTF16LE(const BYTE *bytes, DWORD length, BYTE *out, DWORD *outLength) {
    if (bytes == nullptr || outLength == nullptr) return E_INVALIDARG;
    std::wstring wide(length / sizeof(wchar_t), L'\0');
    if (!wide.empty()) std::memcpy(wide.data(), bytes, wide.size() * sizeof(wchar_t));
    return DecodeWide(wide, out, outLength);
}

HRESULT CertReadPKIObjectBase64UTF16BE(const BYTE *bytes, DWORD length, BYTE *out, DWORD *outLength) {
    if (bytes == nullptr || outLength == nullptr || length % 4 != 0) return E_INVALIDARG;
    std::vector<BYTE> swapped(bytes, bytes + length);
    for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    return CertReadPKIObjectBase64UTF16LE(swapped.data(), length, out, outLength);
}

HRESULT CertReadPKIObject(const BYTE *bytes, DWORD length, BYTE *out, DWORD *outLength) {
    if (bytes == nullptr || outLength == nullptr) return E_INVALIDARG;
    if (length >= 4 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        return CertReadPKIObjectBase64ASCII(bytes + 3, length - 3, out, outLength);
    // Text announced by a UTF-16 byte-order mark is read as UTF-16.
    if (length >= 3 && bytes[0] == 0xFE && bytes[1] == 0xFF)
        return DecodeUtf16(bytes + 2, length - 2, true, out, outLength);
    if (length >= 3 && bytes[0] == 0xFF && bytes[1] == 0xFE)
        return DecodeUtf16(bytes + 2, length - 2, false, out, outLength);
    if (length >= 2) {
        DWORD at = 0;
        while (at + 4 <= length && WideSpace(DWORD{bytes[at]} | DWORD{bytes[at + 1]} << 8 | DWORD{bytes[at + 2]} << 16 |
                                             DWORD{bytes[at + 3]} << 24))
            at += 4;
        if (at + 1 < length) {
            const BYTE first = bytes[at], second = bytes[at + 1];
            if ((first == '-' || first == 'M') && second == 0)
                return CertReadPKIObjectBase64UTF16LE(bytes, length, out, outLength);
            if (first == 0 && (second == '-' || second == 'M'))
                return CertReadPKIObjectBase64UTF16BE(bytes, length, out, outLength);
        }
    }
    if (length >= 1) {
        DWORD at = 0;
        while (at < length && std::isspace(bytes[at])) ++at;
        if (at < length && (bytes[at] == '-' || bytes[at] == 'M'))
            return CertReadPKIObjectBase64ASCII(bytes, length, out, outLength);
    }
    return Deliver(std::vector<BYTE>(bytes, bytes + length), out, outLength);
}

}  // namespace ATL2
