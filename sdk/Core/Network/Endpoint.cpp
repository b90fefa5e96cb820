// URL components and endpoints. Escaping is strict, since key and document ids come from replies and
// QR codes: none of them may add a segment, climb a level or start a further query item.
#include "network/Endpoint.h"

#include <cctype>

namespace quillon {
namespace {

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// What a query component may hold unescaped: pchar, "/" and "?", without the separators of items.
bool isQueryAllowed(unsigned char c) {
    if (isUnreserved(c)) return true;
    switch (c) {
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case ',':
    case ';':
    case ':':
    case '@':
    case '/':
    case '?':
        return true;
    default:
        return false;
    }
}

template <class Allowed>
std::string escape(std::string_view text, Allowed allowed) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (allowed(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

bool isSchemeChar(unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }

bool validAuthority(std::string_view authority) {
    const std::size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        host.remove_prefix(close + 1);
        if (host.empty()) return true;
        if (host.front() != ':') return false;
    }
    const std::size_t colon = host.rfind(':');
    if (colon == std::string_view::npos) return host.find_first_of("[]") == std::string_view::npos;
    for (const char c : host.substr(colon + 1))
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

std::string escapePathSegment(std::string_view text) {
    // libcurl would resolve a dot segment, which would move the request up the path.
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    return escape(text, isUnreserved);
}

std::string escapeQueryComponent(std::string_view text) { return escape(text, isQueryAllowed); }

std::optional<URLComponents> URLComponents::make(std::string_view text) {
    URLComponents components;
    std::string_view rest = text;
    const std::size_t fragment = rest.find('#');
    if (fragment != std::string_view::npos) {
        components.fragment = std::string(rest.substr(fragment + 1));
        rest = rest.substr(0, fragment);
    }
    const std::size_t query = rest.find('?');
    if (query != std::string_view::npos) {
        components.percentEncodedQuery = std::string(rest.substr(query + 1));
        rest = rest.substr(0, query);
    }
    const std::size_t colon = rest.find(':');
    const std::size_t slash = rest.find('/');
    if (colon != std::string_view::npos && colon > 0 && (slash == std::string_view::npos || colon < slash) &&
        std::isalpha(static_cast<unsigned char>(rest[0]))) {
        bool scheme = true;
        for (const char c : rest.substr(0, colon)) scheme = scheme && isSchemeChar(static_cast<unsigned char>(c));
        if (scheme) {
            components.scheme = std::string(rest.substr(0, colon));
            rest.remove_prefix(colon + 1);
        }
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const std::size_t end = rest.find('/');
        const std::string_view authority = rest.substr(0, end);
        if (!validAuthority(authority)) return std::nullopt;
        components.authority = std::string(authority);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    components.percentEncodedPath = std::string(rest);
    return components;
}

void URLComponents::appendPathComponent(std::string_view component) {
    std::string &path = percentEncodedPath;
    if (path.empty() ? authority.has_value() : path.back() != '/') path.push_back('/');
    path += escapePathSegment(component);
}

void URLComponents::setQueryItems(const std::vector<QueryItem> &items) {
    if (items.empty()) {
        percentEncodedQuery.reset();
        return;
    }
    std::string query;
    for (const QueryItem &item : items) {
        if (!query.empty()) query.push_back('&');
        query += escapeQueryComponent(item.name);
        if (item.value) query += "=" + escapeQueryComponent(*item.value);
    }
    percentEncodedQuery = std::move(query);
}

std::string URLComponents::string() const {
    std::string text;
    if (!scheme.empty()) text += scheme + ":";
    if (authority) text += "//" + *authority;
    text += percentEncodedPath;
    if (percentEncodedQuery) text += "?" + *percentEncodedQuery;
    if (fragment) text += "#" + *fragment;
    return text;
}

Endpoint::Endpoint(const URL &base, const std::vector<std::string> &pathComponents,
                   const std::vector<QueryItem> &queryItems)
    : components_(URLComponents::make(base.absoluteString())) {
    if (!components_) return;
    // A fragment never reaches the service: the target is the path and the query alone.
    components_->fragment.reset();
    for (const std::string &component : pathComponents) components_->appendPathComponent(component);
    components_->setQueryItems(queryItems);
}

std::optional<std::string> Endpoint::url() const {
    if (!components_) return std::nullopt;
    return components_->string();
}

}  // namespace quillon
