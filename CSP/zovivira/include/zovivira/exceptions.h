// The CryptoAPI layer's exceptions and the one way every class-based entry point turns them into the
// thread's last error.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <winapi/export.h>
#include <winapi/errors.h>
#include <winapi/types.h>

// An error with the place that raised it; its message reads
// Exception :'<text>' at file:'<file>' line:<line>.
class ZT_EXPORT CAException : public std::runtime_error {
public:
    CAException(const std::string &text, const char *file, int line);
    ~CAException() override;

    static std::string format_string(const std::string &text, const char *file, int line);

    const std::string &file() const { return file_; }
    int line() const { return line_; }

protected:
    // For a subclass that makes its text only when it is read (what() is its own).
    CAException(const char *file, int line);

private:
    std::string file_;
    int line_;
};

// An error with a 32-bit result code: the code an entry point leaves as the last error. Its text is
// "Ошибка 0x<code>: " (Windows-1251) and the system's message for the code, or "Ошибка 0x<code>."
// when there is none. The text is made the first time it is read: most of these are refusals that an entry
// point turns into its last error with the trace off, and a caller probing a message meets thousands.
class ZT_EXPORT CryptException : public CAException {
public:
    CryptException(DWORD code, const char *file, int line);
    ~CryptException() override;

    DWORD code() const { return code_; }
    const char *what() const noexcept override;

private:
    struct Text;
    static std::string describe(DWORD code);
    DWORD code_;
    // Shared by the copies the runtime makes, so the text is made once for all of them.
    std::shared_ptr<Text> text_;
};

// A failure of an ASN.1 encoding, decoding or of a file the byte strings write.
class ZT_EXPORT Asn1Exception : public CAException {
public:
    using CAException::CAException;
    ~Asn1Exception() override;
};

// A value read from ASN.1 that does not make a valid big integer or algorithm identifier.
class ZT_EXPORT Asn1DecodeException : public Asn1Exception {
public:
    using Asn1Exception::Asn1Exception;
    ~Asn1DecodeException() override;
};

#define ZT_THROW_CRYPT(code) throw CryptException((code), __FILE__, __LINE__)
// The same with the code left as the thread's last error as well, for steps whose callers inside the layer
// read it before an entry point catches.
#define ZT_THROW_CRYPT_AND_SET(code) zt::capi::ThrowCryptAndSet((code), __FILE__, __LINE__)

namespace zt::capi {

// The work of ZT_THROW_CRYPT_AND_SET.
[[noreturn]] void ThrowCryptAndSet(DWORD code, const char *file, int line);

// The entry point a guard reports under and the code it leaves when memory runs out: 87, as for any other
// standard exception, unless the entry point's own contract names an out-of-memory code. An exhausted heap
// ends as that one code whether it surfaces as std::bad_alloc or as the layer's "out of memory" exception.
struct EntryPoint {
    EntryPoint(const char *entryName) : name(entryName) {}
    EntryPoint(const char *entryName, DWORD outOfMemoryCode) : name(entryName), outOfMemory(outOfMemoryCode) {}

    const char *name;
    DWORD outOfMemory = ERROR_INVALID_PARAMETER;
};

// Called inside a catch block of an exported entry point: traces the exception under the entry point's
// name and sets the last error (a CryptException's code, the entry point's out-of-memory code for an
// exhausted heap, 87 for anything else).
void ReportException(const EntryPoint &entry) noexcept;

// Runs an entry point's body; on an exception reports it and answers the failure value (of the type the
// body answers). Every exported function of the layer runs its body so.
template <class Body, class Result = std::invoke_result_t<Body &>>
requires(!std::is_void_v<Result>) Result
    Guarded(const EntryPoint &entry, std::type_identity_t<Result> failure, Body &&body)
noexcept {
    try {
        return body();
    } catch (...) {
        ReportException(entry);
        return failure;
    }
}

// The same for an entry point that answers nothing.
template <class Body>
requires std::is_void_v<std::invoke_result_t<Body &>>
void Guarded(const EntryPoint &entry, Body &&body) noexcept {
    try {
        body();
    } catch (...) {
        ReportException(entry);
    }
}

// Called inside a catch block of a converter over the class codecs, whose callers are C functions: an
// ASN.1 or integer-decoding failure leaves CRYPT_E_ASN1_ERROR, exhausted memory ERROR_NOT_ENOUGH_MEMORY,
// anything else as ReportException.
void ReportConverterException(const char *function) noexcept;

// Runs a converter's body; on an exception reports it as above and answers FALSE.
template <class Body>
BOOL GuardedConverter(const char *function, Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        ReportConverterException(function);
        return FALSE;
    }
}

}  // namespace zt::capi
