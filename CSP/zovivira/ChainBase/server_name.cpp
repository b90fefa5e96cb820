// The SSL policy's server-name check: alternative names, the common name and address literals.
#include "server_name.h"

#include <cstring>
#include <memory>
#include <vector>

#include "cert_items.h"
#include "ip_literal.h"
#include "zovivira/capi.h"

namespace zt::chain {
namespace {

template <class T>
Decoded<T> Decode(LPCSTR type, const CRYPT_DATA_BLOB &value) {
    const CERT_EXTENSION extension{nullptr, FALSE, value};
    return Decoded<T>(static_cast<T *>(DecodeExtension(type, &extension)));
}

// The labels of a name; a name that is empty has none.
std::vector<std::wstring> Labels(const wchar_t *name) {
    std::vector<std::wstring> labels;
    if (*name == 0) return labels;
    std::wstring label;
    for (const wchar_t *at = name;; ++at) {
        if (*at == L'.' || *at == 0) {
            labels.push_back(label);
            label.clear();
            if (*at == 0) break;
        } else {
            label += *at;
        }
    }
    return labels;
}

// The address bytes of a server name that is an address literal; empty otherwise.
std::vector<BYTE> AddressOf(const std::wstring &server) {
    std::string narrow;
    for (wchar_t c : server) {
        if (c <= 0 || c >= 0x80) return {};
        narrow += static_cast<char>(c);
    }
    return IpLiteralBytes(narrow);
}

}  // namespace

bool match_common_name(const wchar_t *server, const wchar_t *pattern) {
    if (server == nullptr || pattern == nullptr) return false;
    const std::vector<std::wstring> s = Labels(server);
    const std::vector<std::wstring> p = Labels(pattern);
    if (s.empty() || s.size() != p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
        if (s[i].empty() || p[i].empty()) return false;
        if (p[i].find(L'*') != std::wstring::npos) {
            // A wildcard stands for one whole left-most label, under a name of at least two more labels.
            if (p[i] != L"*" || i != 0 || p.size() < 3) return false;
            continue;
        }
        if (s[i] != p[i]) return false;
    }
    return true;
}

std::wstring LowerName(const wchar_t *name) {
    std::wstring lower;
    for (const wchar_t *at = name; at != nullptr && *at != 0; ++at)
        lower += (*at >= L'A' && *at <= L'Z') ? static_cast<wchar_t>(*at - L'A' + L'a') : *at;
    return lower;
}

std::wstring FirstCommonName(PCCERT_CONTEXT certificate) {
    const CERT_NAME_BLOB &subject = certificate->pCertInfo->Subject;
    Decoded<CERT_NAME_INFO> name = Decode<CERT_NAME_INFO>(X509_NAME, subject);
    if (name == nullptr) return {};
    CERT_RDN_ATTR *attribute = CertFindRDNAttr("2.5.4.3", name.get());
    if (attribute == nullptr) return {};
    const DWORD length = CertRDNValueToStrW(attribute->dwValueType, &attribute->Value, nullptr, 0);
    if (length <= 1) return {};
    std::wstring text(length, L'\0');
    CertRDNValueToStrW(attribute->dwValueType, &attribute->Value, text.data(), length);
    text.resize(std::wcslen(text.c_str()));
    return text;
}

NameCheck CheckServerName(PCCERT_CONTEXT certificate, const std::wstring &server, bool (*notStrict)(),
                          bool hostAllowed) {
    const std::vector<BYTE> address = AddressOf(server);
    const bool hostMatchable = address.empty() && hostAllowed;
    const CERT_INFO *info = certificate->pCertInfo;
    bool hasAltNames = false;
    for (DWORD e = 0; e < info->cExtension; ++e) {
        const CERT_EXTENSION &extension = info->rgExtension[e];
        if (extension.pszObjId == nullptr ||
            (std::strcmp(extension.pszObjId, "2.5.29.7") != 0 && std::strcmp(extension.pszObjId, "2.5.29.17") != 0))
            continue;
        Decoded<CERT_ALT_NAME_INFO> names = Decode<CERT_ALT_NAME_INFO>(extension.pszObjId, extension.Value);
        if (names == nullptr) continue;
        for (DWORD n = 0; n < names->cAltEntry; ++n) {
            const CERT_ALT_NAME_ENTRY &entry = names->rgAltEntry[n];
            // Only names of the DNS kind stand in the way of the common name; addresses are another kind.
            if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
                if (!address.empty() && entry.IPAddress.cbData == address.size() &&
                    std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0)
                    return NameCheck::Matched;
            } else if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME || entry.dwAltNameChoice == CERT_ALT_NAME_URL) {
                hasAltNames = true;
                if (hostMatchable && match_common_name(server.c_str(), LowerName(entry.pwszDNSName).c_str()))
                    return NameCheck::Matched;
            }
        }
    }
    if (!address.empty()) return NameCheck::NoMatch;
    if (hasAltNames && !notStrict()) return NameCheck::NoMatch;
    if (!hostMatchable) return NameCheck::NoMatch;
    const std::wstring common = LowerName(FirstCommonName(certificate).c_str());
    if (!common.empty() && match_common_name(server.c_str(), common.c_str())) return NameCheck::Matched;
    return NameCheck::NoMatch;
}

}  // namespace zt::chain
