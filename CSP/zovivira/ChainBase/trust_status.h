// The trust-error bits of a certificate, a CRL or a path, their order of severity and their text forms.
#pragma once

#include <string>

#include <winapi/types.h>

class TrustStatus {
public:
    static constexpr DWORD CT_NO_ERROR = 0;
    static constexpr DWORD IS_NOT_TIME_VALID = 0x1;
    static constexpr DWORD IS_REVOKED = 0x4;
    static constexpr DWORD IS_NOT_SIGNATURE_VALID = 0x8;
    static constexpr DWORD IS_NOT_VALID_FOR_USAGE = 0x10;
    static constexpr DWORD IS_UNTRUSTED_ROOT = 0x20;
    static constexpr DWORD REVOCATION_STATUS_UNKNOWN = 0x40;
    static constexpr DWORD INVALID_BASIC_CONSTRAINTS = 0x400;
    static constexpr DWORD IS_PARTIAL_CHAIN = 0x10000;
    static constexpr DWORD NOT_SUCCESS = 0x1046D;
    static constexpr DWORD ANY_ERROR = 0x1042D;

    static constexpr unsigned long VALUE_LENGTH = 8;
    static const unsigned VALUES[VALUE_LENGTH];
    static const char *STRINGS[VALUE_LENGTH];
    // Windows-1251, widened when a wide text is built.
    static const char *WSTRINGS[VALUE_LENGTH];

    TrustStatus(DWORD value = CT_NO_ERROR) : value_(value) {}
    operator DWORD() const { return value_; }
    DWORD value() const { return value_; }

    // +1 when this status is better than the other, -1 when worse, 0 when they rank equal.
    int compare(const TrustStatus &other) const;
    // The masked values as numbers: the larger is the worse.
    int compare(const TrustStatus &other, DWORD mask) const;

    std::string toString() const;
    std::wstring toWString() const;
    void fromString(const std::string &text);
    // CRYPT_E_REVOKED, CRYPT_E_NO_REVOCATION_CHECK or 0.
    DWORD toRevocationResult() const;

private:
    DWORD value_;
};

// The names of the CRL reason codes 0 to 8; other codes print as their number.
std::string CRLReasonName(DWORD reason);
// Windows-1251 text widened.
std::wstring Widen1251(const std::string &text);
// A narrow (ASCII) text widened character by character.
std::wstring WidenAscii(const std::string &text);
// A wide text as UTF-8.
std::string Utf8Text(const std::wstring &text);
