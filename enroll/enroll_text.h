// The texts the CA clients and the enrollment objects take from BSTRs and hand to their CAs.
#pragma once

#include <memory>
#include <string>

#include <atl/bstr.h>

namespace zt::enroll {

// The text as narrow text; empty for a null or empty BSTR or one the code page cannot hold.
inline std::string Narrow(BSTR text) {
    std::unique_ptr<char[]> narrow(ConvertBSTRToString(text));
    return narrow ? std::string(narrow.get()) : std::string();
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
