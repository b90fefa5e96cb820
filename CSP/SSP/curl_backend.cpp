// The libcurl TLS back end's hooks: the once-only start, the client certificate choice, credentials and the
// handshake loop, and the receive and send steps over the package's stream messages.
#include "curl_backend.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

#include <ssp/ssp.h>
#include <support/undo.h>
#include <zovivira/container_certificates.h>

#include "stream_records.h"

namespace zt::ssp::curl {
namespace {

constexpr size_t kBufferSize = 65536;
constexpr unsigned long kContextRequest = ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY |
                                          ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;
constexpr unsigned long kNativeDataRep = 0x10;
constexpr unsigned long kReturnedExtendedError = 0x4000;
constexpr char kPackageName[] = "Microsoft Unified Security Protocol Provider";
constexpr char kShaProperty[] = "CERT_SHA1_HASH_PROP_ID";
constexpr char kMachineLocation[] = "CERT_SYSTEM_STORE_LOCAL_MACHINE";
constexpr char kUserLocation[] = "CERT_SYSTEM_STORE_CURRENT_USER";
constexpr size_t kMaxStoreName = 99;
constexpr unsigned char kApplicationDataRecord = 23;

// A handshake that failed on the server's certificate (untrusted, revoked, expired, another name) is libcurl's
// failed peer verification, which the retriever reports as an untrusted server; one that failed after the server
// asked for a client certificate, and a failure of the client's own certificate before it, a problem of the local
// certificate; any other a TLS connect error.
CURLcode HandshakeFailure(SECURITY_STATUS status, bool certificateRequested) {
    static const SECURITY_STATUS kServerCertificate[] = {SEC_E_UNTRUSTED_ROOT,
                                                         SEC_E_CERT_UNKNOWN,
                                                         SEC_E_CERT_EXPIRED,
                                                         SEC_E_WRONG_PRINCIPAL,
                                                         SEC_E_CERT_WRONG_USAGE,
                                                         SEC_E_ISSUING_CA_UNTRUSTED,
                                                         static_cast<SECURITY_STATUS>(CERT_E_EXPIRED),
                                                         static_cast<SECURITY_STATUS>(CERT_E_UNTRUSTEDROOT),
                                                         static_cast<SECURITY_STATUS>(CERT_E_CHAINING),
                                                         static_cast<SECURITY_STATUS>(TRUST_E_FAIL),
                                                         static_cast<SECURITY_STATUS>(CERT_E_REVOKED),
                                                         static_cast<SECURITY_STATUS>(CERT_E_REVOCATION_FAILURE),
                                                         static_cast<SECURITY_STATUS>(CERT_E_CN_NO_MATCH),
                                                         static_cast<SECURITY_STATUS>(CERT_E_WRONG_USAGE),
                                                         static_cast<SECURITY_STATUS>(CERT_E_UNTRUSTEDCA),
                                                         static_cast<SECURITY_STATUS>(CRYPT_E_REVOKED),
                                                         static_cast<SECURITY_STATUS>(CRYPT_E_NO_REVOCATION_CHECK)};
    for (SECURITY_STATUS s : kServerCertificate)
        if (status == s) return CURLE_PEER_FAILED_VERIFICATION;
    return certificateRequested ? CURLE_SSL_CERTPROBLEM : CURLE_SSL_CONNECT_ERROR;
}

// Process-wide state of the start.
PSecurityFunctionTableA s_pSecFn = nullptr;
void *s_hSecDll = nullptr;
std::once_flag s_once;
std::mutex *s_mutex = nullptr;
HCERTSTORE s_myStore = nullptr;
bool s_started = false;

void curl_sspi_once() {
    s_hSecDll = reinterpret_cast<void *>(uintptr_t{1});
    s_pSecFn = InitSecurityInterfaceA();
    if (s_pSecFn == nullptr) return;
    static std::mutex mutex;
    s_mutex = &mutex;
    s_myStore = CertOpenSystemStoreA(0, "MY");
    s_started = s_myStore != nullptr;
}

bool Start() {
    std::call_once(s_once, curl_sspi_once);
    return s_started;
}

// memcpy and memmove over empty vectors, whose data may be null.
void Copy(void *to, const void *from, size_t size) {
    if (size != 0) std::memmove(to, from, size);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool WaitFor(int socket, short events, const Deadline &deadline) {
    for (;;) {
        pollfd entry{socket, events, 0};
        int ready = poll(&entry, 1, deadline.PollMilliseconds());
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

void DeleteContext(SslData *ssl) {
    s_pSecFn->DeleteSecurityContext(&ssl->context);
    ssl->contextSet = false;
}

// Sends a handshake token and frees it; false when it could not be sent whole.
bool SendToken(int socket, SecBuffer *token, const Deadline &deadline) {
    if (token->pvBuffer == nullptr) return true;
    bool sent = token->cbBuffer == 0 || SendAll(socket, token->pvBuffer, token->cbBuffer, deadline);
    s_pSecFn->FreeContextBuffer(token->pvBuffer);
    token->pvBuffer = nullptr;
    return sent;
}

void AppendDecrypted(SslData *ssl, const SecBuffer &buffer) {
    if (ssl->decryptedStart + ssl->decryptedLength + buffer.cbBuffer > ssl->decrypted.size()) {
        Copy(ssl->decrypted.data(), ssl->decrypted.data() + ssl->decryptedStart, ssl->decryptedLength);
        ssl->decryptedStart = 0;
    }
    const size_t need = ssl->decryptedLength + buffer.cbBuffer;
    if (ssl->decrypted.size() < need) ssl->decrypted.resize(std::max(need, ssl->decrypted.size() * 2));
    Copy(ssl->decrypted.data() + ssl->decryptedStart + ssl->decryptedLength, buffer.pvBuffer, buffer.cbBuffer);
    ssl->decryptedLength = need;
}

// Until the server's ChangeCipherSpec a renegotiating server may go on sending application data under the old
// keys: the record at the front of the work buffer is decrypted for the caller and taken out of the handshake's
// input. SEC_E_INCOMPLETE_MESSAGE when the record has not come whole yet.
SECURITY_STATUS TakeApplicationRecord(SslData *ssl, unsigned char *work, size_t *workLength) {
    SecBuffer buffers[4] = {{static_cast<unsigned long>(*workLength), SECBUFFER_DATA, work},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = s_pSecFn->DecryptMessage(&ssl->context, &message, 0, nullptr);
    if (status != SEC_E_OK) return status;
    size_t extra = 0;
    for (const SecBuffer &buffer : buffers) {
        if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer != 0) AppendDecrypted(ssl, buffer);
        if (buffer.BufferType == SECBUFFER_EXTRA) extra = buffer.cbBuffer;
    }
    Copy(work, work + *workLength - extra, extra);
    *workLength = extra;
    return SEC_E_OK;
}

SECURITY_STATUS ClientHandshakeLoop(Connection *connection, int sockindex, bool initialRead) {
    SslData &ssl = connection->ssl[sockindex];
    const int socket = connection->sockets[sockindex];
    // Only a renegotiation starts without reading: its first records are already held.
    const bool renegotiating = !initialRead;
    // The renegotiation's ClientHello answers nothing held: what is held waits for the passes after it.
    bool helloSent = !renegotiating;
    std::vector<unsigned char> work(std::max(kBufferSize, ssl.encryptedLength));
    size_t workLength = ssl.encryptedLength;
    Copy(work.data(), ssl.encrypted.data(), workLength);

    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    while (status == SEC_I_CONTINUE_NEEDED || status == SEC_I_INCOMPLETE_CREDENTIALS ||
           status == SEC_E_INCOMPLETE_MESSAGE) {
        if (status == SEC_E_INCOMPLETE_MESSAGE || workLength == 0) {
            if (initialRead) {
                // A record never outgrows the buffer the package sizes records for; more is a broken peer.
                if (workLength == work.size()) work.resize(work.size() * 2);
                if (!WaitFor(socket, POLLIN, connection->deadline)) return SEC_E_INTERNAL_ERROR;
                ssize_t got = recv(socket, work.data() + workLength, work.size() - workLength, 0);
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (got < 1) return SEC_E_INTERNAL_ERROR;
                workLength += static_cast<size_t>(got);
            } else {
                initialRead = true;
            }
        }
        if (renegotiating && helloSent && workLength != 0 && work[0] == kApplicationDataRecord) {
            status = TakeApplicationRecord(&ssl, work.data(), &workLength);
            if (status == SEC_E_OK) status = SEC_I_CONTINUE_NEEDED;
            if (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE) continue;
            DeleteContext(&ssl);
            return status;
        }
        SecBuffer in[2] = {{static_cast<unsigned long>(helloSent ? workLength : 0), SECBUFFER_TOKEN, work.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc input{SECBUFFER_VERSION, 2, in};
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc output{SECBUFFER_VERSION, 1, out};
        unsigned long attributes = 0;
        status =
            s_pSecFn->InitializeSecurityContextA(&ssl.credentials, &ssl.context, nullptr, kContextRequest, 0,
                                                 kNativeDataRep, &input, 0, nullptr, &output, &attributes, nullptr);
        if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
            (status < 0 && (attributes & kReturnedExtendedError) != 0)) {
            if (!SendToken(socket, &out[0], connection->deadline)) {
                DeleteContext(&ssl);
                return SEC_E_INTERNAL_ERROR;
            }
        } else if (out[0].pvBuffer != nullptr) {
            s_pSecFn->FreeContextBuffer(out[0].pvBuffer);
        }
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) ssl.certificateRequested = true;
        if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
        if (status == SEC_E_OK) {
            if (in[1].BufferType == SECBUFFER_EXTRA) {
                const size_t extra = in[1].cbBuffer;
                if (ssl.encrypted.size() < extra) ssl.encrypted.resize(extra);
                Copy(ssl.encrypted.data(), work.data() + workLength - extra, extra);
                ssl.encryptedLength = extra;
                ssl.encryptedType = SECBUFFER_TOKEN;
                ssl.decryptPending = extra != 0;
            } else {
                ssl.encryptedLength = 0;
                ssl.encryptedType = SECBUFFER_EMPTY;
            }
            return SEC_E_OK;
        }
        if (status < 0) {
            DeleteContext(&ssl);
            return status;
        }
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            // The server asked for a certificate the credentials do not carry: go on without one.
            status = SEC_I_CONTINUE_NEEDED;
            workLength = 0;
            initialRead = false;
            continue;
        }
        if (status == SEC_I_CONTINUE_NEEDED && !helloSent) {
            helloSent = true;
        } else if (status == SEC_I_CONTINUE_NEEDED) {
            if (in[1].BufferType == SECBUFFER_EXTRA) {
                const size_t extra = in[1].cbBuffer;
                Copy(work.data(), work.data() + workLength - extra, extra);
                workLength = extra;
            } else {
                workLength = 0;
            }
        }
    }
    return status;
}

// Curl_sspi_move_decrypted: up to size decrypted bytes into the caller's buffer; the rest stays where it is until
// the buffer empties, so that reads smaller than a record's plaintext move no byte twice.
size_t MoveDecrypted(SslData *ssl, char *buffer, size_t size) {
    size_t moved = std::min(size, ssl->decryptedLength);
    Copy(buffer, ssl->decrypted.data() + ssl->decryptedStart, moved);
    ssl->decryptedLength -= moved;
    ssl->decryptedStart = ssl->decryptedLength == 0 ? 0 : ssl->decryptedStart + moved;
    return moved;
}

CURLcode RecvEncrypted(Connection *connection, int sockindex) {
    SslData &ssl = connection->ssl[sockindex];
    if (ssl.encryptedLength == ssl.encrypted.size())
        ssl.encrypted.resize(std::max(kRecordsReceiveRoom, ssl.encrypted.size() * 2));
    ssize_t got = recv(connection->sockets[sockindex], ssl.encrypted.data() + ssl.encryptedLength,
                       ssl.encrypted.size() - ssl.encryptedLength, 0);
    if (got == 0) {
        ssl.connectionOpen = false;
        return CURLE_OK;
    }
    if (got < 0) return errno == EINTR || errno == EAGAIN ? CURLE_AGAIN : CURLE_RECV_ERROR;
    ssl.encryptedLength += static_cast<size_t>(got);
    ssl.decryptPending = true;
    return CURLE_OK;
}

CURLcode DecryptData(Connection *connection, int sockindex) {
    SslData &ssl = connection->ssl[sockindex];
    if (!ssl.decryptPending || ssl.encryptedLength == 0) return CURLE_OK;
    SecPkgContext_StreamSizes sizes{};
    if (s_pSecFn->QueryContextAttributesA(&ssl.context, SECPKG_ATTR_STREAM_SIZES, &sizes) != SEC_E_OK) {
        return CURLE_RECV_ERROR;
    }
    // Room for as many records as one call reads side by side.
    const size_t recordRoom = (size_t{sizes.cbHeader} + sizes.cbMaximumMessage + sizes.cbTrailer) * kRecordsPerCall;
    std::vector<unsigned char> work;
    size_t copied = 0;
    SecBuffer buffers[3 * kRecordsPerCall + 1];
    SECURITY_STATUS status;
    for (;;) {
        copied = std::min(ssl.encryptedLength, std::max(recordRoom, work.size()));
        work.assign(ssl.encrypted.begin(), ssl.encrypted.begin() + static_cast<long>(copied));
        for (SecBuffer &buffer : buffers) buffer = {0, SECBUFFER_EMPTY, nullptr};
        buffers[0] = {static_cast<unsigned long>(copied), SECBUFFER_DATA, work.data()};
        SecBufferDesc message{SECBUFFER_VERSION, 3 * kRecordsPerCall + 1, buffers};
        status = s_pSecFn->DecryptMessage(&ssl.context, &message, 0, nullptr);
        // An incomplete record with more held than one record's room: decrypt over all of it, never drop it.
        if (status == SEC_E_INCOMPLETE_MESSAGE && copied < ssl.encryptedLength) {
            work.resize(ssl.encryptedLength);
            continue;
        }
        break;
    }
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
        ssl.decryptPending = false;
        return CURLE_OK;
    }
    if (status < 0) return CURLE_RECV_ERROR;
    if (status == SEC_I_CONTEXT_EXPIRED) {
        // Nothing after the close_notify counts; a second look at it would read as an error.
        ssl.connectionOpen = false;
        ssl.closeNotify = true;
        ssl.encryptedLength = 0;
        ssl.decryptPending = false;
        return CURLE_OK;
    }
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) return CURLE_RECV_ERROR;

    const unsigned char *extra = nullptr;
    size_t extraLength = 0;
    for (const SecBuffer &buffer : buffers) {
        if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer != 0) AppendDecrypted(&ssl, buffer);
        if (buffer.BufferType == SECBUFFER_EXTRA) {
            extra = static_cast<const unsigned char *>(buffer.pvBuffer);
            extraLength = buffer.cbBuffer;
        }
    }
    const size_t leftOver = ssl.encryptedLength - copied;
    std::vector<unsigned char> rest(extra, extra + extraLength);
    rest.insert(rest.end(), ssl.encrypted.begin() + static_cast<long>(copied),
                ssl.encrypted.begin() + static_cast<long>(ssl.encryptedLength));
    Copy(ssl.encrypted.data(), rest.data(), rest.size());
    ssl.encryptedLength = rest.size();
    CURLcode result = leftOver != 0 ? CURLE_AGAIN : CURLE_OK;
    if (status == SEC_I_RENEGOTIATE) {
        result = ClientHandshakeLoop(connection, sockindex, false) == SEC_E_OK ? CURLE_AGAIN : CURLE_SSL_CERTPROBLEM;
    }
    return result;
}

bool CaseEquals(const std::string &text, const char *expected) {
    return text.size() == std::strlen(expected) && strncasecmp(text.c_str(), expected, text.size()) == 0;
}

// The password is set on the key's provider and wiped as soon as it is; its value reaches no line. The provider
// is kept with the certificate, so that the package, which opens the key through the same certificate, finds it
// unlocked.
bool SetKeyPassword(const TransferSsl &transfer, SslData *ssl) {
    if (transfer.keyPassword.empty()) return true;
    HCRYPTPROV provider = 0;
    DWORD keySpec = 0;
    BOOL release = FALSE;
    if (!CryptAcquireCertificatePrivateKey(ssl->clientCertificate, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &provider,
                                           &keySpec, &release)) {
        std::printf("Error 0x%x Cryptographic context could not be acquired.\n", static_cast<unsigned>(GetLastError()));
        return false;
    }
    ssl->keyProvider = provider;
    ssl->keyProviderRelease = release != FALSE;
    if (!CryptSetProvParam(provider, PP_KEYEXCHANGE_PIN, transfer.keyPassword.data(), 0)) {
        std::printf("Error 0x%x SetProvParam(PP_KEYEXCHANGE_PIN)\n", static_cast<unsigned>(GetLastError()));
        return false;
    }
    return true;
}

void ReleaseKeyProvider(SslData *ssl) {
    if (ssl->keyProvider != 0 && ssl->keyProviderRelease) CryptReleaseContext(ssl->keyProvider, 0);
    ssl->keyProvider = 0;
    ssl->keyProviderRelease = false;
}

}  // namespace

Deadline Deadline::After(long milliseconds) {
    Deadline deadline;
    deadline.set = true;
    deadline.at = Clock::now() + std::chrono::milliseconds(milliseconds);
    return deadline;
}

int Deadline::PollMilliseconds() const {
    if (!set) return -1;
    // Rounded up, so that a wait that ends finds the deadline passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool SendAll(int socket, const void *data, size_t length, const Deadline &deadline) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    while (length != 0) {
        ssize_t sent = send(socket, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitFor(socket, POLLOUT, deadline)) return false;
            continue;
        }
        if (sent < 1) return false;
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

CURLcode Curl_sspi_global_init() { return Start() ? CURLE_OK : CURLE_FAILED_INIT; }
CURLcode Curl_sspi_force_init() { return Curl_sspi_global_init(); }
int Curl_sspi_init() { return Start() ? 1 : 0; }
void Curl_sspi_cleanup() {}

void Curl_sspi_global_cleanup() {
    if (s_hSecDll == nullptr) return;
    s_hSecDll = nullptr;
    s_pSecFn = nullptr;
}

size_t Curl_sspi_version(char *buffer, size_t size) {
    if (size == 0) return 0;
    int written = std::snprintf(buffer, size, "SSPI/Krv %s %s", __DATE__, __TIME__);
    if (written < 0) return 0;
    return std::min(static_cast<size_t>(written), size - 1);
}

bool SelectClientCertificate(const TransferSsl &transfer, SslData *ssl) {
    ssl->clientStore = nullptr;
    ssl->clientCertificate = nullptr;
    if (transfer.certificate.empty() && transfer.certificateType.empty()) return true;
    if (transfer.certificate.empty()) return false;

    DWORD location = CERT_SYSTEM_STORE_CURRENT_USER;
    std::string store = "MY";
    const std::string &type = transfer.certificateType;
    size_t first = type.find(':');
    std::string property = type.substr(0, first);
    if (!property.empty() && !CaseEquals(property, kShaProperty)) return false;
    if (first != std::string::npos) {
        size_t second = type.find(':', first + 1);
        std::string place =
            type.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        if (!place.empty()) {
            if (CaseEquals(place, kMachineLocation)) {
                location = CERT_SYSTEM_STORE_LOCAL_MACHINE;
            } else if (!CaseEquals(place, kUserLocation)) {
                return false;
            }
        }
        if (second != std::string::npos && second + 1 < type.size()) {
            store = type.substr(second + 1);
            if (store.size() > kMaxStoreName) return false;
        }
    }
    if (transfer.certificate.size() != 40) return false;
    BYTE hash[20];
    for (size_t i = 0; i < 20; ++i) {
        int high = HexDigit(transfer.certificate[2 * i]), low = HexDigit(transfer.certificate[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        hash[i] = static_cast<BYTE>(high << 4 | low);
    }
    HCERTSTORE opened =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, location | CERT_STORE_OPEN_EXISTING_FLAG, store.c_str());
    if (opened == nullptr) return false;
    CRYPT_HASH_BLOB blob{sizeof hash, hash};
    PCCERT_CONTEXT found = CertFindCertificateInStore(opened, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                      CERT_FIND_SHA1_HASH, &blob, nullptr);
    if (found == nullptr) {
        CertCloseStore(opened, 0);
        return false;
    }
    ssl->clientStore = opened;
    ssl->clientCertificate = found;
    return true;
}

void ReleaseClientCertificate(SslData *ssl) {
    if (ssl->clientCertificate != nullptr) CertFreeCertificateContext(ssl->clientCertificate);
    if (ssl->clientStore != nullptr) CertCloseStore(ssl->clientStore, 0);
    ssl->clientCertificate = nullptr;
    ssl->clientStore = nullptr;
}

CURLcode Curl_sspi_connect(Connection *connection, int sockindex) {
    SslData &ssl = connection->ssl[sockindex];
    if (ssl.state == 2) return CURLE_OK;
    support::UndoUnlessKept abandon([&] {
        ReleaseClientCertificate(&ssl);
        connection->connectRetry = false;
    });
    if (!Start()) return CURLE_SSL_CERTPROBLEM;
    const TransferSsl &transfer = *connection->transfer;
    // A certificate chosen before the connection was made is kept; otherwise it is chosen now.
    if (ssl.clientCertificate == nullptr && !SelectClientCertificate(transfer, &ssl)) return CURLE_SSL_CERTPROBLEM;

    ssl.verifyPeer = transfer.verifyPeer;
    ssl.verifyHost = transfer.verifyHost == 2;
    ssl.credentialData = {};
    ssl.certificateRequested = false;
    ssl.credentialData.dwVersion = SCHANNEL_CRED_VERSION;
    if (ssl.clientCertificate != nullptr) {
        if (!SetKeyPassword(transfer, &ssl)) {
            ReleaseKeyProvider(&ssl);
            return CURLE_SSL_CERTPROBLEM;
        }
        ssl.credentialData.cCreds = 1;
        ssl.credentialData.paCred = &ssl.clientCertificate;
    }
    ssl.credentialData.dwFlags = SCH_CRED_NO_DEFAULT_CREDS;
    if (!ssl.verifyPeer) ssl.credentialData.dwFlags |= SCH_CRED_MANUAL_CRED_VALIDATION;
    if (!ssl.verifyHost) ssl.credentialData.dwFlags |= SCH_CRED_NO_SERVERNAME_CHECK;

    TimeStamp expiry{};
    SECURITY_STATUS status =
        s_pSecFn->AcquireCredentialsHandleA(nullptr, const_cast<char *>(kPackageName), SECPKG_CRED_OUTBOUND, nullptr,
                                            &ssl.credentialData, nullptr, nullptr, &ssl.credentials, &expiry);
    ReleaseKeyProvider(&ssl);
    if (status != SEC_E_OK) return CURLE_SSL_CERTPROBLEM;
    ssl.credentialsSet = true;

    // The host name goes to the package whatever the session switch says: without it the server's name is
    // never checked, and credentials made per connection have no cached sessions to skip anyway.
    std::string target = transfer.host;
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc output{SECBUFFER_VERSION, 1, out};
    unsigned long attributes = 0;
    status =
        s_pSecFn->InitializeSecurityContextA(&ssl.credentials, nullptr, target.data(), kContextRequest, 0,
                                             kNativeDataRep, nullptr, 0, &ssl.context, &output, &attributes, nullptr);
    if (status != SEC_I_CONTINUE_NEEDED) {
        if (out[0].pvBuffer != nullptr) s_pSecFn->FreeContextBuffer(out[0].pvBuffer);
        if (status >= 0) s_pSecFn->DeleteSecurityContext(&ssl.context);
        return HandshakeFailure(status, ssl.certificateRequested);
    }
    ssl.contextSet = true;
    if (!SendToken(connection->sockets[sockindex], &out[0], connection->deadline)) {
        DeleteContext(&ssl);
        return CURLE_SSL_CERTPROBLEM;
    }
    ssl.encrypted.assign(kRecordsReceiveRoom, 0);
    ssl.encryptedLength = 0;
    ssl.decrypted.assign(kBufferSize, 0);
    ssl.decryptedLength = 0;
    ssl.decryptedStart = 0;
    status = ClientHandshakeLoop(connection, sockindex, true);
    if (status != SEC_E_OK) return HandshakeFailure(status, ssl.certificateRequested);
    ssl.contextSet = true;
    abandon.Keep();
    ReleaseClientCertificate(&ssl);
    ssl.state = 2;
    return CURLE_OK;
}

void Curl_sspi_close(Connection *connection, int sockindex) {
    SslData &ssl = connection->ssl[sockindex];
    if (ssl.contextSet && s_pSecFn != nullptr) DeleteContext(&ssl);
    if (ssl.credentialsSet && s_pSecFn != nullptr) {
        s_pSecFn->FreeCredentialsHandle(&ssl.credentials);
        ssl.credentialsSet = false;
    }
    ReleaseClientCertificate(&ssl);
    std::vector<unsigned char>().swap(ssl.encrypted);
    std::vector<unsigned char>().swap(ssl.decrypted);
    ssl.encryptedLength = 0;
    ssl.decryptedLength = 0;
    ssl.decryptedStart = 0;
}

int Curl_sspi_close_all() { return 0; }
int Curl_sspi_check_cxn(Connection *) { return 1; }
int Curl_sspi_seed() { return 0; }

bool Curl_sspi_data_pending(Connection *connection, int sockindex) {
    SslData &ssl = connection->ssl[sockindex];
    if (ssl.decryptedLength != 0) return true;
    CURLcode code = RecvEncrypted(connection, sockindex);
    if (code != CURLE_OK && code != CURLE_AGAIN) return false;
    if (DecryptData(connection, sockindex) == CURLE_SSL_CERTPROBLEM) return false;
    return ssl.decryptedLength != 0;
}

ssize_t sspi_recv(Connection *connection, int sockindex, char *buffer, size_t size, CURLcode *code) {
    SslData &ssl = connection->ssl[sockindex];
    size_t copied = MoveDecrypted(&ssl, buffer, size);
    if (copied == size) return static_cast<ssize_t>(copied);
    CURLcode result = CURLE_OK;
    for (;;) {
        result = DecryptData(connection, sockindex);
        while (result == CURLE_OK || result == CURLE_AGAIN) {
            copied += MoveDecrypted(&ssl, buffer + copied, size - copied);
            if (result != CURLE_AGAIN || copied == size) break;
            result = DecryptData(connection, sockindex);
        }
        if (copied == size || !ssl.connectionOpen || result != CURLE_OK) break;
        // Nothing more to decrypt from what is held: wait for no one, take what the socket has.
        if (ssl.decryptPending && ssl.encryptedLength != 0) continue;
        result = RecvEncrypted(connection, sockindex);
        if (result != CURLE_OK) break;
    }
    if (result != CURLE_OK && result != CURLE_AGAIN) {
        *code = result;
        return copied != 0 ? static_cast<ssize_t>(copied) : -1;
    }
    if (copied != 0) return static_cast<ssize_t>(copied);
    if (!ssl.connectionOpen) return 0;
    *code = CURLE_AGAIN;
    return -1;
}

CURLcode EncryptRecords(Connection *connection, int sockindex, const void *data, size_t length,
                        std::vector<unsigned char> *out) {
    const SECURITY_STATUS status =
        SealInRecords(s_pSecFn, &connection->ssl[sockindex].context, static_cast<const unsigned char *>(data), length,
                      false, [out](std::span<const SecBuffer> written) {
                          AppendBuffers(written, out);
                          return true;
                      });
    return status == SEC_E_OK ? CURLE_OK : CURLE_SEND_ERROR;
}

ssize_t sspi_send(Connection *connection, int sockindex, const void *data, size_t length, CURLcode *code) {
    std::vector<unsigned char> records;
    CURLcode result = EncryptRecords(connection, sockindex, data, length, &records);
    if (result == CURLE_OK &&
        !SendAll(connection->sockets[sockindex], records.data(), records.size(), connection->deadline)) {
        result = CURLE_SEND_ERROR;
    }
    if (result != CURLE_OK) {
        *code = result;
        return -1;
    }
    return static_cast<ssize_t>(length);
}

}  // namespace zt::ssp::curl
