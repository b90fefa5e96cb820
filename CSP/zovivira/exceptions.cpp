// The CryptoAPI layer's exceptions and the one helper that turns them into last-error codes.
#include "zovivira/exceptions.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include <support/lasterror.h>
#include <support/message.h>
#include <winapi/crypt.h>
#include <winapi/errors.h>

#include "trace.h"

namespace {

// "Ошибка" in Windows-1251: the layer's texts are in the engine's default code page.
constexpr char kErrorWord[] = "\xCE\xF8\xE8\xE1\xEA\xE0";
constexpr size_t kMessageBuffer = 512;

}  // namespace

CAException::CAException(const std::string &text, const char *file, int line)
    : std::runtime_error(format_string(text, file, line)), file_(file ? file : ""), line_(line) {}

CAException::CAException(const char *file, int line)
    : std::runtime_error(std::string()), file_(file ? file : ""), line_(line) {}

CAException::~CAException() = default;

std::string CAException::format_string(const std::string &text, const char *file, int line) {
    return "Exception :'" + text + "' at file:'" + (file ? file : "") + "' line:" + std::to_string(line);
}

Asn1Exception::~Asn1Exception() = default;

Asn1DecodeException::~Asn1DecodeException() = default;

struct CryptException::Text {
    std::once_flag made;
    std::string value;
};

CryptException::CryptException(DWORD code, const char *file, int line)
    : CAException(file, line), code_(code), text_(std::make_shared<Text>()) {}

CryptException::~CryptException() = default;

const char *CryptException::what() const noexcept {
    std::call_once(text_->made, [this] {
        // Without memory for the text the error still carries its code; what() reads as empty.
        try {
            text_->value = format_string(describe(code_), file().c_str(), line());
        } catch (...) {
        }
    });
    return text_->value.c_str();
}

std::string CryptException::describe(DWORD code) {
    char buffer[kMessageBuffer] = {};
    const int prefix = snprintf(buffer, sizeof buffer, "%s 0x%x: ", kErrorWord, code);
    const DWORD saved = GetLastError();
    const DWORD found = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                       buffer + prefix, static_cast<DWORD>(sizeof buffer - prefix), nullptr);
    SetLastError(saved);
    if (found == 0 || buffer[prefix] == '\0') snprintf(buffer, sizeof buffer, "%s 0x%x.", kErrorWord, code);
    return buffer;
}

namespace zt::capi {
namespace {

// The ASN.1 helpers report an exhausted codec heap as a plain layer exception of this text.
bool OutOfMemory(const CAException &error) { return std::strstr(error.what(), ":'out of memory'") != nullptr; }

}  // namespace

void ThrowCryptAndSet(DWORD code, const char *file, int line) {
    SetLastError(code);
    throw CryptException(code, file, line);
}

void ReportException(const EntryPoint &entry) noexcept {
    const char *function = entry.name;
    try {
        throw;
    } catch (const CryptException &error) {
        // The text is made only for a trace that takes it.
        if (TracesErrors()) TraceError(function, "() %s", error.what());
        SetLastError(error.code());
    } catch (const std::bad_alloc &error) {
        TraceError(function, "() %s", error.what());
        SetLastError(entry.outOfMemory);
    } catch (const CAException &error) {
        TraceError(function, "() %s", error.what());
        SetLastError(OutOfMemory(error) ? entry.outOfMemory : ERROR_INVALID_PARAMETER);
    } catch (const std::exception &error) {
        TraceError(function, "() %s", error.what());
        SetLastError(ERROR_INVALID_PARAMETER);
    } catch (...) {
        TraceError(function, "() Unknown exception catched");
        SetLastError(ERROR_INVALID_PARAMETER);
    }
}

void ReportConverterException(const char *function) noexcept {
    try {
        throw;
    } catch (const Asn1Exception &error) {
        TraceError(function, "() %s", error.what());
        SetLastError(CRYPT_E_ASN1_ERROR);
    } catch (...) {
        ReportException({function, ERROR_NOT_ENOUGH_MEMORY});
    }
}

}  // namespace zt::capi
