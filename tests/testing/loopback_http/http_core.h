// The HTTP/1.1 core of the tests' loopback servers: it reads requests from a byte stream, asks its site
// for each reply and writes it back, with keep-alive, "Expect: 100-continue" answered at once, bodies with
// a length, chunked or ended by closing, and CONNECT tunnels. It links none of the project's libraries, so
// that programs of their own (a TLS front, the service's test program) can put it behind their transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loopback_http {

// A connection's bytes, both ways. Read and Write block; Abort may be called from another thread to
// end both directions and wake a blocked Read.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Up to `size` bytes into `buffer`; 0 at the end of the stream or when it failed.
    virtual size_t Read(void *buffer, size_t size) = 0;
    // All `size` bytes; false when the stream failed.
    virtual bool Write(const void *data, size_t size) = 0;
    // Ends the writing direction: the peer reads the end of the stream.
    virtual void FinishWriting() = 0;
    virtual void Abort() = 0;
    // Who is at the other end, "address:port" for a TCP peer.
    virtual std::string Peer() const = 0;
};

// One request as it arrived.
struct Request {
    std::string method;
    std::string target;  // raw: origin-form "/a?b", absolute-form "http://host/a" or CONNECT's "host:port"
    std::string version;  // "HTTP/1.1"
    std::vector<std::string> header_lines;  // in order, without their line ends
    std::string body;  // as sent, chunked bodies joined
    std::string peer;
    uint64_t connection = 0;  // the number of the connection that carried it, from 1

    // The value of the first header of that name (any case), without surrounding blanks.
    std::optional<std::string> Header(std::string_view name) const;
    // The target's path without scheme, authority and query ("/a" for "http://host/a?b").
    std::string Path() const;
};

// How a reply's body is framed.
enum class Framing {
    kLength,  // Content-Length (unless the reply's own header lines carry one; the connection then closes)
    kChunked,
    kClose,  // ended by closing the connection
};

// What a site answers to one request.
struct Reply {
    enum class Action {
        kAnswer,
        kStall,  // read the request and never answer, until the server stops
        kCloseWithoutAnswer,
    };

    int status = 200;
    std::string reason;  // empty: the usual phrase of the status
    std::vector<std::string> header_lines;  // written in order after the status line
    std::string body;
    // A body of this many pattern bytes (FillPattern with the seed) in place of `body`, made as it is sent.
    uint64_t pattern_size = 0;
    uint64_t pattern_seed = 0;
    Framing framing = Framing::kLength;
    std::chrono::milliseconds delay{0};  // before the answer (or before closing without one)
    Action action = Action::kAnswer;

    static Reply Text(int status, std::string body);
    // `status` with this Location and no body.
    static Reply Redirect(int status, std::string location);
    static Reply Pattern(uint64_t size, uint64_t seed, Framing framing);
    static Reply Stall();
    static Reply CloseWithoutAnswer();
};

// The deterministic bytes of pattern bodies: `size` bytes from `offset` of the stream of `seed`.
void FillPattern(uint64_t seed, uint64_t offset, unsigned char *out, size_t size);

// What the core asks of the server that owns it.
class Site {
public:
    virtual ~Site() = default;
    // The reply to a request (also to CONNECT: a 2xx reply opens the tunnel). The site journals here.
    virtual Reply Respond(const Request &request) = 0;
    // Waits that long (for ever without a duration) unless the site stops; false when it stops.
    virtual bool Pause(std::optional<std::chrono::milliseconds> duration) = 0;
    // The stream of a CONNECT tunnel to "host:port"; null when it cannot be opened.
    virtual std::unique_ptr<ByteStream> OpenTunnel(const std::string &authority) = 0;
};

// Limits on what a client may send.
struct Limits {
    size_t max_head = 1 << 20;  // request line and header lines
    size_t max_body = size_t{256} << 20;
};

// Serves the requests of one connection until it ends, a side asks to close, the reply's framing ends it
// or the site stops. A malformed or oversized request gets 400 or 413 and ends the connection.
void ServeConnection(ByteStream &stream, Site &site, uint64_t connection, const Limits &limits = {});

}  // namespace loopback_http
