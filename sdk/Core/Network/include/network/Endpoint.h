// The target of one service call: URL components of our own (RFC 3986) and the endpoint made from a
// base URL, path components and query items. Each path component stays one segment whatever it
// holds, and query names and values cannot split into further items.
#pragma once

#include <quillon/Foundation.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

struct QueryItem {
    std::string name;
    std::optional<std::string> value;

    bool operator==(const QueryItem &) const = default;
};

struct URLComponents {
    std::string scheme;  // empty for a relative reference
    std::optional<std::string> authority;  // absent without "//"
    std::string percentEncodedPath;
    std::optional<std::string> percentEncodedQuery;
    std::optional<std::string> fragment;

    // Nothing for text that cannot be split (a port that is not a number, an unclosed "[").
    static std::optional<URLComponents> make(std::string_view text);

    // Appends one path component, escaped so that it stays one segment.
    void appendPathComponent(std::string_view component);
    // Replaces the query; an empty list leaves none.
    void setQueryItems(const std::vector<QueryItem> &items);
    std::string string() const;

    bool operator==(const URLComponents &) const = default;
};

class Endpoint {
public:
    Endpoint(const URL &base, const std::vector<std::string> &pathComponents,
             const std::vector<QueryItem> &queryItems = {});

    // Absent when the base could not be split into components.
    const std::optional<URLComponents> &components() const { return components_; }
    // The whole URL text, or nothing.
    std::optional<std::string> url() const;

private:
    std::optional<URLComponents> components_;
};

// The text with every byte outside RFC 3986's unreserved set percent-encoded, and "." and ".." written
// as escapes, so that it is one path segment.
std::string escapePathSegment(std::string_view text);
// A query name or value: "&", "=", "+" and "#" escaped with every byte a query may not hold.
std::string escapeQueryComponent(std::string_view text);

}  // namespace quillon
