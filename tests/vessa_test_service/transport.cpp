// Request reading with its bounds and checks, and reply writing with the scripted faults.
#include "transport.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

namespace vessa_service {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 64 * 1024;

std::string Trim(const std::string &text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool NameIs(const std::string &line, const char *name) {
    size_t length = std::char_traits<char>::length(name);
    return line.size() > length && line[length] == ':' && strncasecmp(line.data(), name, length) == 0;
}

bool IsTokenChar(unsigned char c) {
    return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string::npos;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An escape that is not two hexadecimal digits stays as it is.
std::string PercentDecode(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Reads what arrives before the deadline; 0 at the end of the stream, -1 on failure or when time is up.
ssize_t ReadSome(int socket, char *buffer, size_t size, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return -1;
        pollfd descriptor{socket, POLLIN, 0};
        int ready = poll(&descriptor, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        ssize_t got = recv(socket, buffer, size, 0);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

bool SendAll(int socket, const char *data, size_t size) {
    while (size > 0) {
        ssize_t sent = send(socket, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

void Refuse(Request *request, int status, const char *check) {
    request->verdict = check;
    request->refusal = status;
}

const char *Reason(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// Checks the head; false (with the request refused) at the first fault.
bool ParseHead(const std::string &head, Request *request) {
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    size_t first = line.find(' ');
    size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos) {
        Refuse(request, 400, "malformed request line");
        return false;
    }
    request->method = line.substr(0, first);
    request->target = line.substr(first + 1, second - first - 1);
    request->version = line.substr(second + 1);
    bool methodOk = !request->method.empty() &&
                    std::all_of(request->method.begin(), request->method.end(), [](char c) { return IsTokenChar(c); });
    bool targetOk = !request->target.empty() && request->target[0] == '/' &&
                    std::none_of(request->target.begin(), request->target.end(),
                                 [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
    if (!methodOk || !targetOk || (request->version != "HTTP/1.1" && request->version != "HTTP/1.0")) {
        Refuse(request, 400, "malformed request line");
        return false;
    }
    size_t start = lineEnd + 2;
    while (start < head.size()) {
        size_t end = head.find("\r\n", start);
        std::string header = head.substr(start, end - start);
        start = end + 2;
        if (header.empty()) break;
        request->headerLines.push_back(header);
        if (header.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            Refuse(request, 400, "header line with CR, LF or NUL");
            return false;
        }
        if (header.find(':') == std::string::npos) {
            Refuse(request, 400, "header line without colon");
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> Request::header(const std::string &name) const {
    for (const std::string &line : headerLines) {
        if (NameIs(line, name.c_str())) return Trim(line.substr(name.size() + 1));
    }
    return std::nullopt;
}

std::string Request::path() const { return target.substr(0, target.find('?')); }

std::vector<std::string> Request::segments() const {
    std::vector<std::string> out;
    std::string rest = path();
    size_t start = rest.empty() || rest[0] != '/' ? 0 : 1;
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        out.push_back(PercentDecode(rest.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> Request::queryItems() const {
    std::vector<std::pair<std::string, std::string>> out;
    size_t mark = target.find('?');
    if (mark == std::string::npos) return out;
    std::string query = target.substr(mark + 1);
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string item = query.substr(start, end - start);
        size_t equals = item.find('=');
        out.emplace_back(PercentDecode(item.substr(0, equals)),
                         equals == std::string::npos ? std::string() : PercentDecode(item.substr(equals + 1)));
        start = end + 1;
    }
    return out;
}

Request ReadRequest(int socket) {
    Request request;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(kReadSeconds);
    std::string buffer;
    size_t headEnd = std::string::npos;
    char chunk[kChunk];
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHead) {
            Refuse(&request, 400, "request head too large");
            return request;
        }
        ssize_t got = ReadSome(socket, chunk, sizeof chunk, deadline);
        if (got < 0 && Clock::now() >= deadline) {
            Refuse(&request, 408, "request not read in time");
            return request;
        }
        if (got <= 0) {
            Refuse(&request, 400, buffer.empty() ? "no request" : "request head cut short");
            return request;
        }
        buffer.append(chunk, static_cast<size_t>(got));
    }
    if (headEnd + 2 > kMaxHead) {
        Refuse(&request, 400, "request head too large");
        return request;
    }
    if (!ParseHead(buffer.substr(0, headEnd + 2), &request)) return request;
    buffer.erase(0, headEnd + 4);

    if (request.header("Transfer-Encoding")) {
        Refuse(&request, 400, "transfer coding refused");
        return request;
    }
    size_t lengths = std::count_if(request.headerLines.begin(), request.headerLines.end(),
                                   [](const std::string &line) { return NameIs(line, "Content-Length"); });
    if (lengths > 1) {
        Refuse(&request, 400, "duplicated Content-Length");
        return request;
    }
    uint64_t length = 0;
    if (std::optional<std::string> text = request.header("Content-Length")) {
        if (text->empty() || text->size() > 18 ||
            !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
            Refuse(&request, 400, "bad Content-Length");
            return request;
        }
        length = std::stoull(*text);
        if (length > kMaxBody) {
            Refuse(&request, 400, "request body too large");
            return request;
        }
    }
    std::optional<std::string> expect = request.header("Expect");
    // Answered at once, so that a client does not wait before it sends the body.
    if (length > 0 && expect && strcasecmp(expect->c_str(), "100-continue") == 0) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        SendAll(socket, kContinue, sizeof kContinue - 1);
    }
    request.body = std::move(buffer);
    while (request.body.size() < length) {
        ssize_t got = ReadSome(socket, chunk, std::min<uint64_t>(sizeof chunk, length - request.body.size()), deadline);
        if (got < 0 && Clock::now() >= deadline) {
            Refuse(&request, 408, "request not read in time");
            return request;
        }
        if (got <= 0) {
            Refuse(&request, 400, "request body cut short");
            return request;
        }
        request.body.append(chunk, static_cast<size_t>(got));
    }
    if (request.body.size() > length) {
        // One request per connection: bytes past the body are a second request or garbage.
        Refuse(&request, 400, "bytes after the body");
        request.body.resize(length);
    }
    return request;
}

void WriteReply(int socket, const Reply &reply) {
    if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
    if (reply.closeWithoutReply) return;
    uint64_t length = reply.generatedLength ? *reply.generatedLength : reply.body.size();
    std::string head = reply.statusLine.empty()
                           ? "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status)
                           : reply.statusLine;
    head += "\r\n";
    bool ownLength = false;
    bool ownConnection = false;
    for (const std::string &line : reply.headerLines) {
        head += line + "\r\n";
        ownLength = ownLength || NameIs(line, "Content-Length");
        ownConnection = ownConnection || NameIs(line, "Connection");
    }
    if (!ownLength) head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (!ownConnection) head += "Connection: close\r\n";
    head += "\r\n";
    if (!SendAll(socket, head.data(), head.size())) return;

    uint64_t toSend = length - std::min(length, reply.shortBy);
    std::string piece;
    for (uint64_t sent = 0; sent < toSend;) {
        if (sent > 0 && reply.chunkDelayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.chunkDelayMs));
        }
        size_t size = static_cast<size_t>(std::min<uint64_t>(kChunk, toSend - sent));
        if (reply.generatedLength) {
            piece.resize(size);
            Generate(sent, piece.data(), size);
        } else {
            piece.assign(reply.body, static_cast<size_t>(sent), size);
        }
        if (!SendAll(socket, piece.data(), size)) return;
        sent += size;
    }
}

void Generate(uint64_t offset, char *out, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        uint64_t p = offset + i;
        out[i] = static_cast<char>(((p ^ (p >> 8) ^ (p >> 16)) * 31 + 7) & 0xff);
    }
}

std::string Base64(const std::string &bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? kAlphabet[n & 63] : '=');
    }
    return out;
}

}  // namespace vessa_service
