// Name constraints after RFC 5280 6.1.3 (b)-(c) and 6.1.4 (g): each CA's set narrows what every later
// certificate may name; sets are kept apart, so a name must pass each, which is their intersection.
#include "name_constraints.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "server_name.h"
#include "trust_status.h"

namespace {

std::string Lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Adds one GeneralName element to the lists; false when it is malformed.
bool AddGeneralName(const BYTE *p, size_t n, GeneralNames &out) {
    DerElement e;
    if (!ReadDerElement(p, n, e)) return false;
    const BYTE *c = e.contents(p);
    const std::string text(reinterpret_cast<const char *>(c), e.length);
    switch (e.tag) {
    case 0x81:
        out.email.push_back(Lower(text));
        break;
    case 0x82:
        out.dns.push_back(Lower(text));
        break;
    case 0x86:
        out.uri.push_back(text);
        break;
    case 0x87:
        out.ip.emplace_back(c, c + e.length);
        break;
    case 0xA4: {
        DerElement name;
        if (!ReadDerElement(c, e.length, name) || name.tag != 0x30) return false;
        out.directory.emplace_back(c, c + name.size());
        break;
    }
    default:
        out.unreadable.push_back(static_cast<BYTE>(e.tag & 0x1F));
        break;
    }
    return true;
}

// GeneralSubtrees: each subtree's base joins the lists (minimum and maximum are not used in this profile).
bool AddSubtrees(const BYTE *p, size_t n, GeneralNames &out) {
    for (size_t at = 0; at < n;) {
        DerElement subtree;
        if (!ReadDerElement(p + at, n - at, subtree) || subtree.tag != 0x30) return false;
        if (!AddGeneralName(subtree.contents(p + at), subtree.length, out)) return false;
        at += subtree.size();
    }
    return true;
}

// Whether a host lies within a DNS constraint: the name itself or below it; a leading dot means below only.
bool WithinDomain(const std::string &host, const std::string &constraint) {
    if (constraint.empty()) return true;
    if (constraint[0] == '.')
        return host.size() > constraint.size() &&
               host.compare(host.size() - constraint.size(), constraint.size(), constraint) == 0;
    if (host == constraint) return true;
    return host.size() > constraint.size() && host[host.size() - constraint.size() - 1] == '.' &&
           host.compare(host.size() - constraint.size(), constraint.size(), constraint) == 0;
}

bool EmailMatches(const std::string &address, const std::string &constraint) {
    if (constraint.find('@') != std::string::npos) return address == constraint;
    const size_t at = address.rfind('@');
    const std::string host = at == std::string::npos ? address : address.substr(at + 1);
    if (!constraint.empty() && constraint[0] == '.') return WithinDomain(host, constraint);
    return host == constraint;
}

std::string UriHost(const std::string &uri) {
    const size_t scheme = uri.find("://");
    if (scheme == std::string::npos) return {};
    std::string rest = uri.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const size_t userinfo = rest.rfind('@');
    if (userinfo != std::string::npos) rest = rest.substr(userinfo + 1);
    if (!rest.empty() && rest[0] == '[') return Lower(rest.substr(0, rest.find(']') + 1));
    return Lower(rest.substr(0, rest.find(':')));
}

bool UriMatches(const std::string &uri, const std::string &constraint) {
    const std::string host = UriHost(uri), c = Lower(constraint);
    if (!c.empty() && c[0] == '.') return WithinDomain(host, c);
    return host == c;
}

bool IpMatches(const std::vector<BYTE> &address, const std::vector<BYTE> &constraint) {
    if (constraint.size() != 2 * address.size()) return false;
    for (size_t k = 0; k < address.size(); ++k)
        if ((address[k] & constraint[address.size() + k]) != (constraint[k] & constraint[address.size() + k]))
            return false;
    return true;
}

// The RDN elements of a normalized Name.
std::vector<std::vector<BYTE>> Rdns(const std::vector<BYTE> &name) {
    std::vector<std::vector<BYTE>> out;
    const CACMPT_BLOB norm = NormalizeName(name.data(), static_cast<DWORD>(name.size()));
    DerElement outer;
    if (norm.length == 0 || !ReadDerElement(norm.data, norm.length, outer)) return out;
    const BYTE *p = outer.contents(norm.data);
    for (size_t at = 0; at < outer.length;) {
        DerElement rdn;
        if (!ReadDerElement(p + at, outer.length - at, rdn)) break;
        out.emplace_back(p + at, p + at + rdn.size());
        at += rdn.size();
    }
    return out;
}

bool DirectoryMatches(const std::vector<BYTE> &name, const std::vector<BYTE> &constraint) {
    const auto n = Rdns(name), c = Rdns(constraint);
    return c.size() <= n.size() && std::equal(c.begin(), c.end(), n.begin());
}

// 0, or the bit for one form's names against one set.
template <class T, class Match>
DWORD CheckForm(const std::vector<T> &names, const std::vector<T> &permitted, const std::vector<T> &excluded,
                bool restricted, Match &&match) {
    for (const T &name : names) {
        for (const T &e : excluded)
            if (match(name, e)) return 0x8000;
        if (!restricted) continue;
        if (std::none_of(permitted.begin(), permitted.end(), [&](const T &p) { return match(name, p); })) return 0x4000;
    }
    return 0;
}

bool HostNameForm(const std::string &text) {
    if (text.find('.') == std::string::npos) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '*';
    });
}

}  // namespace

bool DecodeNameConstraints(const BYTE *der, size_t n, NameConstraints &out) {
    DerElement outer;
    if (!ReadDerElement(der, n, outer) || outer.tag != 0x30 || outer.size() != n) return false;
    const BYTE *p = outer.contents(der);
    for (size_t at = 0; at < outer.length;) {
        DerElement part;
        if (!ReadDerElement(p + at, outer.length - at, part)) return false;
        if (part.tag == 0xA0) {
            if (!AddSubtrees(part.contents(p + at), part.length, out.permitted)) return false;
        } else if (part.tag == 0xA1) {
            if (!AddSubtrees(part.contents(p + at), part.length, out.excluded)) return false;
        } else {
            return false;
        }
        at += part.size();
    }
    return true;
}

bool CertificateNames(const CertificateItem &certificate, bool end, GeneralNames &out) {
    const CERT_INFO *info = certificate.info();
    if (info->Subject.cbData > 2)
        out.directory.emplace_back(info->Subject.pbData, info->Subject.pbData + info->Subject.cbData);
    if (const CERT_EXTENSION *san = CertFindExtension("2.5.29.17", info->cExtension, info->rgExtension)) {
        DerElement list;
        const BYTE *p = san->Value.pbData;
        if (!ReadDerElement(p, san->Value.cbData, list) || list.tag != 0x30) return false;
        for (size_t at = 0; at < list.length;) {
            DerElement one;
            if (!ReadDerElement(list.contents(p) + at, list.length - at, one) ||
                !AddGeneralName(list.contents(p) + at, one.size(), out))
                return false;
            at += one.size();
        }
    }
    // The subject's emailAddress, read from its attributes.
    const BYTE *p = info->Subject.pbData;
    DerElement name;
    if (ReadDerElement(p, info->Subject.cbData, name) && name.tag == 0x30) {
        const BYTE *rdns = name.contents(p);
        for (size_t at = 0; at < name.length;) {
            DerElement rdn;
            if (!ReadDerElement(rdns + at, name.length - at, rdn)) break;
            const BYTE *attrs = rdn.contents(rdns + at);
            for (size_t a = 0; a < rdn.length;) {
                DerElement attr, oid, value;
                if (!ReadDerElement(attrs + a, rdn.length - a, attr)) break;
                const BYTE *q = attr.contents(attrs + a);
                if (ReadDerElement(q, attr.length, oid) && oid.tag == 0x06 &&
                    ReadDerElement(q + oid.size(), attr.length - oid.size(), value)) {
                    static const BYTE email[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};
                    const std::string text(reinterpret_cast<const char *>(value.contents(q + oid.size())),
                                           value.length);
                    if (oid.length == sizeof email && std::memcmp(oid.contents(q), email, sizeof email) == 0)
                        out.email.push_back(Lower(text));
                }
                a += attr.size();
            }
            at += rdn.size();
        }
    }
    // The SSL policy falls back to the commonName, so it is constrained like a DNS name, read as that check
    // reads it: a name in a wide string type is the same name.
    if (end && out.dns.empty()) {
        const std::string commonName = Utf8Text(zt::chain::FirstCommonName(certificate.get()));
        if (HostNameForm(commonName)) out.dns.push_back(Lower(commonName));
    }
    return true;
}

DWORD CheckNameConstraints(const GeneralNames &names, const std::vector<NameConstraints> &constraints) {
    for (const NameConstraints &set : constraints) {
        const GeneralNames &pe = set.permitted, &ex = set.excluded;
        for (BYTE form : names.unreadable)
            if (std::count(pe.unreadable.begin(), pe.unreadable.end(), form) != 0 ||
                std::count(ex.unreadable.begin(), ex.unreadable.end(), form) != 0)
                return 0x1000;
        if (DWORD r = CheckForm(names.directory, pe.directory, ex.directory, !pe.directory.empty(), DirectoryMatches))
            return r;
        if (DWORD r = CheckForm(names.dns, pe.dns, ex.dns, !pe.dns.empty(), WithinDomain)) return r;
        if (DWORD r = CheckForm(names.email, pe.email, ex.email, !pe.email.empty(), EmailMatches)) return r;
        if (DWORD r = CheckForm(names.uri, pe.uri, ex.uri, !pe.uri.empty(), UriMatches)) return r;
        if (DWORD r = CheckForm(names.ip, pe.ip, ex.ip, !pe.ip.empty(), IpMatches)) return r;
    }
    return 0;
}

bool IssuerNameConstraints(const CERT_SIMPLE_CHAIN &chain, std::vector<NameConstraints> &out) {
    for (DWORD k = 1; k < chain.cElement; ++k) {
        const CERT_INFO *info = chain.rgpElement[k]->pCertContext->pCertInfo;
        const CERT_EXTENSION *e = CertFindExtension("2.5.29.30", info->cExtension, info->rgExtension);
        if (e == nullptr) continue;
        NameConstraints set;
        if (!DecodeNameConstraints(e->Value.pbData, e->Value.cbData, set)) return false;
        out.push_back(std::move(set));
    }
    return true;
}

bool HostWithinConstraints(const std::wstring &host, const std::vector<NameConstraints> &constraints) {
    GeneralNames names;
    names.dns.push_back(Lower(Utf8Text(host)));
    return CheckNameConstraints(names, constraints) == 0;
}
