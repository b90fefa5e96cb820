// The libcurl TLS back end: the hooks a libcurl SSL dispatch calls, over one TCP socket per connection record,
// and the easy-handle entries that put every https transfer of the HTTP retriever through them. libcurl itself
// speaks plain HTTP to a loopback socket of the process; the pump (curl_pump.cpp) carries those bytes through
// the package to the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <secmem/secmem.h>
#include <winapi/sspi.h>
#include <zovivira/capi.h>
#include <curl/curl.h>

namespace zt::ssp::curl {

using Clock = std::chrono::steady_clock;

// A point in time every socket wait ends at; unset: the waits last as long as the peer takes.
struct Deadline {
    bool set = false;
    Clock::time_point at{};

    static Deadline After(long milliseconds);
    // Milliseconds left for poll: -1 without a deadline, 0 once passed.
    int PollMilliseconds() const;
    bool Passed() const { return set && Clock::now() >= at; }
};

// The transfer's settings the back end reads at connect (libcurl keeps them in its own handle).
struct TransferSsl {
    std::string host;
    std::string certificate;  // SSLCERT: the SHA-1 thumbprint
    std::string certificateType;  // SSLCERTTYPE
    SecretBytes keyPassword;  // KEYPASSWD, with its NUL
    bool verifyPeer = true;
    long verifyHost = 2;
    bool sessionIdCache = true;
};

// libcurl's SSL connection data of one socket index.
struct SslData {
    int state = 0;  // 2: the handshake is complete
    CredHandle credentials{};
    bool credentialsSet = false;
    CtxtHandle context{};
    bool contextSet = false;

    std::vector<unsigned char> encrypted;  // received bytes not yet decrypted; its size is the capacity
    size_t encryptedLength = 0;
    unsigned long encryptedType = SECBUFFER_EMPTY;
    bool decryptPending = false;
    bool connectionOpen = true;
    // Set with the peer's close_notify: an end without it is a cut, not the end of the data.
    bool closeNotify = false;

    std::vector<unsigned char> decrypted;
    size_t decryptedLength = 0;
    size_t decryptedStart = 0;  // where the bytes not yet handed out begin

    HCERTSTORE clientStore = nullptr;
    PCCERT_CONTEXT clientCertificate = nullptr;
    // The certificate's key opened to set the key password on it, while the credentials are acquired.
    HCRYPTPROV keyProvider = 0;
    bool keyProviderRelease = false;
    bool verifyPeer = true;
    bool verifyHost = true;
    // The server asked for a client certificate during the handshake.
    bool certificateRequested = false;
    SCHANNEL_CRED credentialData{};
};

// The connection record: a socket and its SSL data per index (0 the server, 1 unused, as libcurl keeps it).
struct Connection {
    int sockets[2] = {-1, -1};
    SslData ssl[2];
    const TransferSsl *transfer = nullptr;
    Deadline deadline;
    // libcurl's mark that a failed connect may be retried on a fresh connection; the connect clears it.
    bool connectRetry = true;
};

CURLcode Curl_sspi_global_init();
CURLcode Curl_sspi_force_init();
int Curl_sspi_init();
void Curl_sspi_cleanup();
void Curl_sspi_global_cleanup();
size_t Curl_sspi_version(char *buffer, size_t size);
CURLcode Curl_sspi_connect(Connection *connection, int sockindex);
void Curl_sspi_close(Connection *connection, int sockindex);
int Curl_sspi_close_all();
int Curl_sspi_check_cxn(Connection *connection);
int Curl_sspi_seed();
bool Curl_sspi_data_pending(Connection *connection, int sockindex);
ssize_t sspi_recv(Connection *connection, int sockindex, char *buffer, size_t size, CURLcode *code);
ssize_t sspi_send(Connection *connection, int sockindex, const void *data, size_t length, CURLcode *code);

// sspi_send's records without the socket: the records of the data appended to out, for a caller that sends
// them without blocking.
CURLcode EncryptRecords(Connection *connection, int sockindex, const void *data, size_t length,
                        std::vector<unsigned char> *out);

// Selects the transfer's client certificate into the SSL data (none when neither text is set); false on a
// miss. Runs before any connection is made, so that a bad choice costs no network work.
bool SelectClientCertificate(const TransferSsl &transfer, SslData *ssl);
void ReleaseClientCertificate(SslData *ssl);

// Sends all bytes on a socket, waiting for it to be writable until the deadline.
bool SendAll(int socket, const void *data, size_t length, const Deadline &deadline);

// Puts the back end's easy-handle entries into the HTTP retriever's binding table; true when they are in place.
// The engine does this when it loads.
bool RegisterCurlBackEnd();

}  // namespace zt::ssp::curl
