// The codec framework's free functions: scratch contexts, OID text and the code-page conversions that the
// traits share.
#include "pki/Codec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include <support/codepage.h>

#include "errors.h"

namespace Korvel::ASN1 {
namespace {

constexpr ASN1UINT kLargestArc = 0xFFFFFFFFu;

// The C library's white space, and nothing with the high bit set whatever the locale.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

ctxt_handle::~ctxt_handle() = default;

bool ctxt_handle::init() { return ctxt_.Reset() == 0; }

void ctxt_handle::release() { ctxt_.Release(); }

int str2oid(const char *text, ASN1OBJID *oid) {
    oid->numids = 0;
    if (text == nullptr) return 1;
    const char *p = text;
    for (;;) {
        const char *dot = std::strchr(p, '.');
        char *end = nullptr;
        const auto arc = static_cast<ASN1UINT>(std::strtoul(p, &end, 10));
        if (end == p) return 1;
        if (dot == nullptr && arc == kLargestArc) return 1;
        // The arcs an OID holds in place are all it can take.
        if (oid->numids == ASN_K_MAXSUBIDS) return 1;
        oid->subid[oid->numids++] = arc;
        while (IsBlank(*end)) ++end;
        if (dot == nullptr) return *end == '\0' ? 0 : 1;
        if (end != dot) return 1;
        p = dot + 1;
    }
}

bool oid2str(CBlob &text, const ASN1OBJID *oid) {
    std::string dotted;
    for (ASN1UINT i = 0; i < oid->numids; ++i) {
        if (i != 0) dotted += '.';
        dotted += std::to_string(oid->subid[i]);
    }
    text.assign(reinterpret_cast<const unsigned char *>(dotted.c_str()), static_cast<unsigned long>(dotted.size() + 1));
    return true;
}

ASN1OBJID toASN1OBJID(const char *text) {
    ASN1OBJID oid{};
    if (str2oid(text, &oid) != 0) ATL::AtlThrow(E_INVALIDARG);
    return oid;
}

CStringProxy toOID(const ASN1OBJID &oid) {
    CBlob text;
    oid2str(text, &oid);
    return CStringProxy(reinterpret_cast<const char *>(text.pbData()));
}

std::string tostring(const wchar_t *text) {
    if (text == nullptr) return {};
    // Code page 0 has one byte a character.
    std::vector<char> narrow(std::wcslen(text) + 1);
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, narrow.data(), static_cast<int>(narrow.size()), nullptr, nullptr) == 0)
        ThrowLastError();
    return narrow.data();
}

std::string tostring(const unsigned short *text) {
    if (text == nullptr) return {};
    std::wstring wide;
    for (; *text != 0; ++text) wide += static_cast<wchar_t>(*text);
    return tostring(wide.c_str());
}

std::wstring towstring(const char *text) {
    if (text == nullptr) return {};
    std::vector<wchar_t> wide(std::strlen(text) + 1);
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), static_cast<int>(wide.size())) == 0) ThrowLastError();
    return wide.data();
}

std::string tostring(int value) { return std::to_string(value); }

std::wstring towstring(int value) { return towstring(std::to_string(value).c_str()); }

}  // namespace Korvel::ASN1
