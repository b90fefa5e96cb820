// A loopback HTTP server for tests: it listens on 127.0.0.1 at a port the kernel chooses, answers each
// path with the reply scripted for it (404 otherwise) and journals every request. In proxy mode it also
// takes absolute-form requests and CONNECT tunnels, both under optional Basic credentials; tunnels reach
// 127.0.0.1 only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_core.h"

namespace loopback_http {

class LoopbackServer : public Site {
public:
    // Listening when constructed (aborts the process when no socket can be had: a test cannot go on).
    LoopbackServer();
    ~LoopbackServer() override;
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string Url(const std::string &path) const;

    // The reply to every later request for the path (the target's path, without query).
    void Script(const std::string &path, Reply reply);
    // `count` redirects (302) from prefix/0 through prefix/<count-1>, the last one to `final_path`.
    void ScriptRedirectChain(const std::string &prefix, int count, const std::string &final_path);

    // Proxy mode: CONNECT opens tunnels, and with credentials ("user:password") every request must carry
    // them as "Proxy-Authorization: Basic ..." or is answered 407.
    void EnableProxy(const std::string &credentials = "");

    // Every request so far, in the order their heads were complete.
    std::vector<Request> Journal() const;
    // Connections accepted so far, whether or not they sent a request.
    uint64_t Accepted() const;

    // Closes the listener and every connection and waits for their threads; also done by the destructor.
    void Stop();

    Reply Respond(const Request &request) override;
    bool Pause(std::optional<std::chrono::milliseconds> duration) override;
    std::unique_ptr<ByteStream> OpenTunnel(const std::string &authority) override;

private:
    struct Connection;
    class Socket;

    void AcceptLoop();
    void Serve(Connection *connection);
    void ReapFinished();
    void Track(int fd);
    void Untrack(int fd);

    int listener_ = -1;
    int wake_[2] = {-1, -1};  // written once by Stop to end the accept loop
    uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::map<std::string, Reply> script_;
    std::vector<Request> journal_;
    uint64_t accepted_ = 0;
    bool proxy_ = false;
    std::string proxyAuthorization_;  // the expected header value, "Basic ..."
    std::list<std::unique_ptr<Connection>> connections_;
    std::set<int> live_;  // every open socket, shut down by Stop
};

// RFC 4648 base64, for the Basic credentials tests compare.
std::string Base64(const std::string &bytes);

}  // namespace loopback_http
