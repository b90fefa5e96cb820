// The pump of one https hop: it connects to the server (through a proxy's CONNECT tunnel when one is set), runs
// the handshake, and hands libcurl a socket bound on loopback whose connection it accepts and carries through
// the package, plaintext to libcurl and records to the server, without a thread of its own.
#pragma once

#include "curl_backend.h"

#include <netinet/in.h>
#include <poll.h>

#include <string>
#include <vector>

namespace zt::ssp::curl {

struct HopTarget {
    std::string host;  // as the URL names it, without brackets
    unsigned port = 443;
    std::string proxyCredentials;  // "user:password" for the tunnel; set only with a proxy
    bool viaProxy = false;
};

class Pump {
public:
    Pump(const TransferSsl &transfer, const HopTarget &target, const Deadline &deadline);
    ~Pump();
    Pump(const Pump &) = delete;
    Pump &operator=(const Pump &) = delete;

    // libcurl's CURLOPT_OPENSOCKETFUNCTION, with the pump as its data.
    static curl_socket_t OpenSocket(void *pump, curlsocktype purpose, curl_sockaddr *address);

    // Moves what can move now in both directions; never blocks but for a renegotiation's handshake.
    void Step();
    // The descriptors and events the pump waits for, to be added to libcurl's own wait.
    std::vector<curl_waitfd> WaitSet() const;
    // Milliseconds the caller's wait may last at most while the pump watches something it cannot poll.
    int WaitLimit() const { return resetPending_ ? 10 : 1000; }

    // What libcurl's code becomes when its connect failed in the callback: 0 for none.
    CURLcode ConnectFailure() const { return connectFailure_; }
    // The client certificate chosen before any connection; false on a miss.
    bool ChooseCertificate() { return SelectClientCertificate(transfer_, &connection_.ssl[0]); }

private:
    curl_socket_t Open(curl_sockaddr *address);
    bool ConnectTcp(const curl_sockaddr *address);
    bool Tunnel();
    void Accept();
    bool MoveToServer();
    bool MoveToCurl();
    void EndTowardsCurl(bool clean);
    void CloseAll();

    const TransferSsl &transfer_;
    HopTarget target_;
    Connection connection_;
    CURLcode connectFailure_ = CURLE_OK;
    bool used_ = false;

    int listener_ = -1;
    int curlSocket_ = -1;  // libcurl's: closed by libcurl, never by the pump
    sockaddr_in curlAddress_{};
    int accepted_ = -1;

    std::vector<unsigned char> toServer_;
    size_t toServerAt_ = 0;
    std::vector<unsigned char> toCurl_;
    size_t toCurlAt_ = 0;
    bool curlEnded_ = false;
    bool serverEnded_ = false;
    bool resetPending_ = false;
};

}  // namespace zt::ssp::curl
