// The multipart/form-data reader (RFC 7578 over RFC 2046's boundaries).
#include "multipart.h"

#include <strings.h>

#include <algorithm>

namespace loopback_http {
namespace {

// The value of parameter `name` in a header value such as `form-data; name="a"`.
std::optional<std::string> Parameter(const std::string &value, const std::string &name) {
    size_t at = 0;
    while ((at = value.find(';', at)) != std::string::npos) {
        ++at;
        while (at < value.size() && value[at] == ' ') ++at;
        if (strncasecmp(value.c_str() + at, name.c_str(), name.size()) != 0 || value.size() <= at + name.size() ||
            value[at + name.size()] != '=') {
            continue;
        }
        size_t start = at + name.size() + 1;
        if (start < value.size() && value[start] == '"') {
            size_t end = value.find('"', start + 1);
            if (end == std::string::npos) return std::nullopt;
            return value.substr(start + 1, end - start - 1);
        }
        size_t end = value.find(';', start);
        return value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<FormPart>> ParseMultipart(const Request &request) {
    std::optional<std::string> type = request.Header("Content-Type");
    if (!type || strncasecmp(type->c_str(), "multipart/form-data", 19) != 0) return std::nullopt;
    std::optional<std::string> boundary = Parameter(*type, "boundary");
    if (!boundary || boundary->empty()) return std::nullopt;

    const std::string &body = request.body;
    const std::string delimiter = "--" + *boundary;
    if (body.compare(0, delimiter.size(), delimiter) != 0) return std::nullopt;
    std::vector<FormPart> parts;
    size_t at = delimiter.size();
    for (;;) {
        if (body.compare(at, 2, "--") == 0) return parts;  // the closing delimiter
        if (body.compare(at, 2, "\r\n") != 0) return std::nullopt;
        at += 2;
        FormPart part;
        size_t content_start = at + 2;
        if (body.compare(at, 2, "\r\n") != 0) {
            size_t head_end = body.find("\r\n\r\n", at);
            if (head_end == std::string::npos) return std::nullopt;
            for (size_t line = at; line < head_end;) {
                size_t end = std::min(body.find("\r\n", line), head_end);
                part.header_lines.push_back(body.substr(line, end - line));
                line = end + 2;
            }
            content_start = head_end + 4;
        }
        size_t next = body.find("\r\n" + delimiter, content_start);
        if (next == std::string::npos) return std::nullopt;
        part.content = body.substr(content_start, next - content_start);
        Request headers;
        headers.header_lines = part.header_lines;
        if (std::optional<std::string> disposition = headers.Header("Content-Disposition")) {
            part.name = Parameter(*disposition, "name").value_or("");
            part.filename = Parameter(*disposition, "filename");
        }
        parts.push_back(std::move(part));
        at = next + 2 + delimiter.size();
    }
}

}  // namespace loopback_http
