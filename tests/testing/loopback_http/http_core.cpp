// The HTTP/1.1 core: request parsing, reply writing, CONNECT tunnels.
#include "http_core.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace loopback_http {
namespace {

constexpr size_t kChunk = 64 * 1024;

std::string Trim(std::string_view text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

bool NameIs(std::string_view line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           strncasecmp(line.data(), name.data(), name.size()) == 0;
}

const char *UsualReason(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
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
    case 407:
        return "Proxy Authentication Required";
    case 413:
        return "Content Too Large";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

uint64_t SplitMix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Reads a stream through a buffer, by lines and by counts.
class Reader {
public:
    explicit Reader(ByteStream &stream) : stream_(stream) {}

    // A line without its LF (and CR); false at the end of the stream or past `limit` bytes.
    bool ReadLine(std::string *line, size_t limit) {
        for (size_t scanned = 0;;) {
            size_t end = buffer_.find('\n', position_ + scanned);
            if (end != std::string::npos) {
                size_t length = end - position_;
                if (length > limit) return false;
                line->assign(buffer_, position_, length);
                if (!line->empty() && line->back() == '\r') line->pop_back();
                position_ = end + 1;
                return true;
            }
            scanned = buffer_.size() - position_;
            if (scanned > limit || !Fill()) return false;
        }
    }

    bool ReadExact(size_t size, std::string *out) {
        while (buffer_.size() - position_ < size) {
            if (!Fill()) return false;
        }
        out->append(buffer_, position_, size);
        position_ += size;
        return true;
    }

    // True when a byte is buffered or arrives; false at the end of the stream.
    bool More() { return position_ < buffer_.size() || Fill(); }

    // Bytes read from the stream but not yet taken.
    std::string TakeBuffered() {
        std::string rest = buffer_.substr(position_);
        buffer_.clear();
        position_ = 0;
        return rest;
    }

private:
    bool Fill() {
        if (position_ > 0 && position_ == buffer_.size()) {
            buffer_.clear();
            position_ = 0;
        } else if (position_ > kChunk) {
            buffer_.erase(0, position_);
            position_ = 0;
        }
        char chunk[kChunk];
        size_t got = stream_.Read(chunk, sizeof chunk);
        if (got == 0) return false;
        buffer_.append(chunk, got);
        return true;
    }

    ByteStream &stream_;
    std::string buffer_;
    size_t position_ = 0;
};

enum class Outcome { kDone, kEnd, kBad, kTooLarge };

Outcome ReadHead(Reader &reader, Request *request, const Limits &limits) {
    std::string line;
    // Blank lines before a request are allowed; the end of the stream here is a clean end.
    do {
        if (!reader.More()) return Outcome::kEnd;
        if (!reader.ReadLine(&line, limits.max_head)) return Outcome::kBad;
    } while (line.empty());
    size_t first = line.find(' ');
    size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    if (second == std::string::npos) return Outcome::kBad;
    request->method = line.substr(0, first);
    request->target = line.substr(first + 1, second - first - 1);
    request->version = line.substr(second + 1);
    if (request->method.empty() || request->target.empty() || request->version.rfind("HTTP/", 0) != 0) {
        return Outcome::kBad;
    }
    size_t head = line.size();
    for (;;) {
        if (!reader.ReadLine(&line, limits.max_head)) return Outcome::kBad;
        if (line.empty()) return Outcome::kDone;
        head += line.size();
        if (head > limits.max_head) return Outcome::kTooLarge;
        if (line.find(':') == std::string::npos) return Outcome::kBad;
        request->header_lines.push_back(line);
    }
}

Outcome ReadChunkedBody(Reader &reader, Request *request, const Limits &limits) {
    std::string line;
    for (;;) {
        if (!reader.ReadLine(&line, 1024)) return Outcome::kBad;
        std::string size_text = Trim(line.substr(0, line.find(';')));
        if (size_text.empty() || size_text.size() > 16 ||
            !std::all_of(size_text.begin(), size_text.end(), [](char c) { return std::isxdigit(c) != 0; })) {
            return Outcome::kBad;
        }
        size_t size = std::stoull(size_text, nullptr, 16);
        if (size == 0) break;
        if (size > limits.max_body - request->body.size()) return Outcome::kTooLarge;
        if (!reader.ReadExact(size, &request->body) || !reader.ReadLine(&line, 2) || !line.empty()) {
            return Outcome::kBad;
        }
    }
    // Trailer lines, dropped.
    do {
        if (!reader.ReadLine(&line, limits.max_head)) return Outcome::kBad;
    } while (!line.empty());
    return Outcome::kDone;
}

Outcome ReadBody(Reader &reader, Request *request, const Limits &limits) {
    std::optional<std::string> coding = request->Header("Transfer-Encoding");
    if (coding && strcasestr(coding->c_str(), "chunked") != nullptr) return ReadChunkedBody(reader, request, limits);
    std::optional<std::string> length = request->Header("Content-Length");
    if (!length) return Outcome::kDone;
    if (length->empty() || length->size() > 18 ||
        !std::all_of(length->begin(), length->end(), [](char c) { return std::isdigit(c) != 0; })) {
        return Outcome::kBad;
    }
    size_t size = std::stoull(*length);
    if (size > limits.max_body) return Outcome::kTooLarge;
    return reader.ReadExact(size, &request->body) ? Outcome::kDone : Outcome::kBad;
}

bool WriteText(ByteStream &stream, const std::string &text) { return stream.Write(text.data(), text.size()); }

std::string StatusLine(const Reply &reply) {
    return "HTTP/1.1 " + std::to_string(reply.status) + " " +
           (reply.reason.empty() ? UsualReason(reply.status) : reply.reason) + "\r\n";
}

bool WriteBodyPiece(ByteStream &stream, Framing framing, const void *data, size_t size) {
    if (size == 0) return true;
    if (framing == Framing::kChunked) {
        char size_line[32];
        int n = snprintf(size_line, sizeof size_line, "%zx\r\n", size);
        return stream.Write(size_line, static_cast<size_t>(n)) && stream.Write(data, size) && stream.Write("\r\n", 2);
    }
    return stream.Write(data, size);
}

// Writes the reply; answers whether the connection may carry another request.
bool WriteReply(ByteStream &stream, const Request &request, const Reply &reply) {
    bool bodiless = reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
    bool headOnly = bodiless || request.method == "HEAD";
    uint64_t length = reply.pattern_size > 0 ? reply.pattern_size : reply.body.size();
    std::optional<std::string> connection = request.Header("Connection");
    bool keep = !(connection && strcasecmp(connection->c_str(), "close") == 0) && request.version == "HTTP/1.1";

    std::string head = StatusLine(reply);
    bool ownLength = false;
    for (const std::string &line : reply.header_lines) {
        head += line + "\r\n";
        if (NameIs(line, "Content-Length")) ownLength = true;
    }
    switch (reply.framing) {
    case Framing::kLength:
        // A length of the script's own may disagree with the body: the connection ends after it.
        if (ownLength) keep = false;
        if (!ownLength && !bodiless) head += "Content-Length: " + std::to_string(length) + "\r\n";
        break;
    case Framing::kChunked:
        if (!bodiless) head += "Transfer-Encoding: chunked\r\n";
        break;
    case Framing::kClose:
        keep = false;
        break;
    }
    if (!keep) head += "Connection: close\r\n";
    head += "\r\n";
    if (!WriteText(stream, head)) return false;
    if (headOnly) return keep;

    if (reply.pattern_size > 0) {
        std::vector<unsigned char> piece(kChunk);
        for (uint64_t sent = 0; sent < length;) {
            size_t size = static_cast<size_t>(std::min<uint64_t>(kChunk, length - sent));
            FillPattern(reply.pattern_seed, sent, piece.data(), size);
            if (!WriteBodyPiece(stream, reply.framing, piece.data(), size)) return false;
            sent += size;
        }
    } else {
        for (size_t sent = 0; sent < reply.body.size(); sent += kChunk) {
            size_t size = std::min(kChunk, reply.body.size() - sent);
            if (!WriteBodyPiece(stream, reply.framing, reply.body.data() + sent, size)) return false;
        }
    }
    if (reply.framing == Framing::kChunked && !WriteText(stream, "0\r\n\r\n")) return false;
    return keep;
}

// Copies one direction until its end, then ends the other side's writing; a failure aborts both.
void Pump(ByteStream &from, ByteStream &to) {
    char chunk[kChunk];
    for (;;) {
        size_t got = from.Read(chunk, sizeof chunk);
        if (got == 0) break;
        if (!to.Write(chunk, got)) {
            from.Abort();
            to.Abort();
            return;
        }
    }
    to.FinishWriting();
}

void Tunnel(ByteStream &client, ByteStream &target, std::string early) {
    if (!early.empty() && !target.Write(early.data(), early.size())) return;
    std::thread back([&] { Pump(target, client); });
    Pump(client, target);
    back.join();
}

}  // namespace

std::optional<std::string> Request::Header(std::string_view name) const {
    for (const std::string &line : header_lines) {
        if (NameIs(line, name)) return Trim(std::string_view(line).substr(name.size() + 1));
    }
    return std::nullopt;
}

std::string Request::Path() const {
    std::string_view rest = target;
    size_t scheme = rest.find("://");
    if (rest.empty() || rest[0] != '/') {
        if (scheme == std::string_view::npos) return {};
        size_t slash = rest.find('/', scheme + 3);
        rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    return std::string(rest.substr(0, rest.find_first_of("?#")));
}

Reply Reply::Text(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

Reply Reply::Redirect(int status, std::string location) {
    Reply reply;
    reply.status = status;
    reply.header_lines.push_back("Location: " + location);
    return reply;
}

Reply Reply::Pattern(uint64_t size, uint64_t seed, Framing framing) {
    Reply reply;
    reply.pattern_size = size;
    reply.pattern_seed = seed;
    reply.framing = framing;
    return reply;
}

Reply Reply::Stall() {
    Reply reply;
    reply.action = Action::kStall;
    return reply;
}

Reply Reply::CloseWithoutAnswer() {
    Reply reply;
    reply.action = Action::kCloseWithoutAnswer;
    return reply;
}

void FillPattern(uint64_t seed, uint64_t offset, unsigned char *out, size_t size) {
    // Byte p is byte (p mod 8) of SplitMix(seed ^ (p / 8)), so any range can be made on its own.
    for (size_t i = 0; i < size;) {
        uint64_t position = offset + i;
        uint64_t word = SplitMix(seed ^ (position >> 3));
        for (unsigned byte = position & 7; byte < 8 && i < size; ++byte, ++i) {
            out[i] = static_cast<unsigned char>(word >> (8 * byte));
        }
    }
}

void ServeConnection(ByteStream &stream, Site &site, uint64_t connection, const Limits &limits) {
    Reader reader(stream);
    std::string peer = stream.Peer();
    for (;;) {
        Request request;
        Outcome outcome = ReadHead(reader, &request, limits);
        if (outcome == Outcome::kEnd) return;
        if (outcome == Outcome::kDone) {
            std::optional<std::string> expect = request.Header("Expect");
            // Answered at once: libcurl otherwise waits a second before it sends the body.
            if (expect && strcasecmp(expect->c_str(), "100-continue") == 0 &&
                !WriteText(stream, "HTTP/1.1 100 Continue\r\n\r\n")) {
                return;
            }
            outcome = ReadBody(reader, &request, limits);
        }
        if (outcome != Outcome::kDone) {
            Reply refusal = Reply::Text(outcome == Outcome::kTooLarge ? 413 : 400, "");
            refusal.framing = Framing::kClose;
            WriteReply(stream, request, refusal);
            return;
        }
        request.peer = peer;
        request.connection = connection;

        Reply reply = site.Respond(request);
        if (reply.action == Reply::Action::kStall) {
            site.Pause(std::nullopt);
            return;
        }
        if (reply.delay.count() > 0 && !site.Pause(reply.delay)) return;
        if (reply.action == Reply::Action::kCloseWithoutAnswer) return;

        if (request.method == "CONNECT" && reply.status / 100 == 2) {
            std::unique_ptr<ByteStream> target = site.OpenTunnel(request.target);
            if (!target) {
                Reply failed = Reply::Text(502, "");
                failed.framing = Framing::kClose;
                WriteReply(stream, request, failed);
                return;
            }
            std::string head = StatusLine(reply);
            for (const std::string &line : reply.header_lines) head += line + "\r\n";
            if (WriteText(stream, head + "\r\n")) Tunnel(stream, *target, reader.TakeBuffered());
            return;
        }
        if (!WriteReply(stream, request, reply)) return;
        if (request.method == "CONNECT") return;
    }
}

}  // namespace loopback_http
