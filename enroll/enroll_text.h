// The texts the CA clients and the enrollment objects take from BSTRs and hand to their CAs.
#pragma once

#include <memory>
#include <string>

#include <atl/bstr.h>
#include <winapi/errors.h>

namespace zt::enroll {

// The text as narrow text; empty for a null or empty BSTR or one the code page cannot hold.
inline std::string Narrow(BSTR text) {
    std::unique_ptr<char[]> narrow(ConvertBSTRToString(text));
    return narrow ? std::string(narrow.get()) : std::string();
}

// The text in the code page given as narrow text; empty as above.
inline std::string Narrow(BSTR text, int codePage) {
    std::unique_ptr<char[]> narrow(ConvertBSTRToStringEx(text, codePage));
    return narrow ? std::string(narrow.get()) : std::string();
}

struct BstrFree {
    void operator()(OLECHAR *text) const { SysFreeString(text); }
};
// A BSTR released when its holder goes.
using Bstr = std::unique_ptr<OLECHAR, BstrFree>;

// Hands the text out as a new BSTR; NTE_NO_MEMORY when it cannot be made.
inline HRESULT OutText(const std::string &text, BSTR *out) {
    *out = ConvertStringToBSTR(text.c_str());
    return *out ? S_OK : static_cast<HRESULT>(NTE_NO_MEMORY);
}

// A copy of a BSTR a client holds, characters as they are; NTE_NOT_FOUND when it holds none.
inline HRESULT CopyHeld(BSTR held, BSTR *out) {
    if (!held) return static_cast<HRESULT>(NTE_NOT_FOUND);
    *out = SysAllocStringLen(held, SysStringLen(held));
    return *out ? S_OK : static_cast<HRESULT>(NTE_NO_MEMORY);
}

// The address without one trailing "/".
inline std::string WithoutTrailingSlash(std::string address) {
    if (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

// Whether the address names https (in any letter case): only then may a password travel to it.
inline bool IsTlsAddress(const std::string &address) {
    static const char kTls[] = "https://";
    if (address.size() < sizeof kTls - 1) return false;
    for (size_t i = 0; i < sizeof kTls - 1; ++i) {
        if ((address[i] | 0x20) != kTls[i]) return false;
    }
    return true;
}

}  // namespace zt::enroll
