// The test client's socket and its handshake and message loops.
#include "tls_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ssp_testing.h"

namespace ssp_testing {

namespace {

constexpr unsigned long kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                   ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION |
                                   ISC_REQ_EXTENDED_ERROR;

}  // namespace

TlsDriver::TlsDriver(unsigned long protocols)
    : TlsDriver(protocols, SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS, nullptr, true) {}

TlsDriver::TlsDriver(unsigned long protocols, DWORD flags, HCERTSTORE rootStore, bool manualRequest)
    : request_(manualRequest ? kRequest : kRequest & ~static_cast<unsigned long>(ISC_REQ_MANUAL_CRED_VALIDATION)) {
    SCHANNEL_CRED data = {};
    data.dwVersion = 4;
    data.grbitEnabledProtocols = protocols;
    data.dwFlags = flags;
    data.hRootStore = rootStore;
    acquired_ = Table()->AcquireCredentialsHandleA(nullptr, nullptr, SECPKG_CRED_OUTBOUND, nullptr, &data, nullptr,
                                                   nullptr, &credentials_, nullptr);
}

TlsDriver::TlsDriver(const CredHandle &shared)
    : request_(kRequest), credentials_(shared), ownsCredentials_(false), acquired_(SEC_E_OK) {}

TlsDriver::TlsDriver(unsigned long protocols, std::vector<PCCERT_CONTEXT> certificates) : request_(kRequest) {
    SCHANNEL_CRED data = {};
    data.dwVersion = 4;
    data.grbitEnabledProtocols = protocols;
    data.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    data.cCreds = static_cast<DWORD>(certificates.size());
    data.paCred = certificates.data();
    acquired_ = Table()->AcquireCredentialsHandleA(nullptr, nullptr, SECPKG_CRED_OUTBOUND, nullptr, &data, nullptr,
                                                   nullptr, &credentials_, nullptr);
}

SECURITY_STATUS TlsDriver::continueWith(const CredHandle &other) {
    if (acquired_ == SEC_E_OK && ownsCredentials_) ownCredentials_.push_back(credentials_);
    credentials_ = other;
    return renegotiate();
}

TlsDriver::~TlsDriver() {
    if (hasContext_) Table()->DeleteSecurityContext(&context_);
    if (acquired_ == SEC_E_OK && ownsCredentials_) {
        for (CredHandle &earlier : ownCredentials_) Table()->FreeCredentialsHandle(&earlier);
        if (ownCredentials_.empty()) Table()->FreeCredentialsHandle(&credentials_);
    }
    if (socket_ >= 0) close(socket_);
}

bool TlsDriver::connect(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{20, 0};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return ::connect(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

bool TlsDriver::sendAll(const void *data, size_t length) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    while (length != 0) {
        const ssize_t sent = ::send(socket_, bytes, length, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

bool TlsDriver::readMore() {
    if (endOfStream) return false;
    // Room for as many records as one DecryptMessage reads side by side.
    received_.resize(zt::ssp::kRecordsReceiveRoom);
    const ssize_t n = ::recv(socket_, received_.data(), received_.size(), 0);
    if (n <= 0) return false;
    if (onReceive) {
        // The callback may change what arrived: what it leaves is what was received.
        Bytes received(received_.begin(), received_.begin() + n);
        onReceive(received);
        pending_.insert(pending_.end(), received.begin(), received.end());
    } else {
        pending_.insert(pending_.end(), received_.begin(), received_.begin() + n);
    }
    return true;
}

SECURITY_STATUS TlsDriver::stepWith(const Bytes *input, Bytes *sent) {
    Bytes copy = input != nullptr ? *input : Bytes{};
    SecBuffer in[2] = {{static_cast<unsigned long>(copy.size()), SECBUFFER_TOKEN, copy.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc description{SECBUFFER_VERSION, 2, in};
    lastSent_ = sent;
    const SECURITY_STATUS status = step(input != nullptr ? &description : nullptr);
    lastSent_ = nullptr;
    return status;
}

SECURITY_STATUS TlsDriver::step(PSecBufferDesc input) {
    // The application protocols go with the first step.
    SecBuffer protocols = {static_cast<unsigned long>(applicationProtocols.size()), SECBUFFER_APPLICATION_PROTOCOLS,
                           applicationProtocols.data()};
    SecBufferDesc first{SECBUFFER_VERSION, 1, &protocols};
    if (input == nullptr && !hasContext_ && !applicationProtocols.empty()) input = &first;
    SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
    SecBufferDesc output{SECBUFFER_VERSION, 2, out};
    unsigned long attributes = 0;
    const std::string target(target_.begin(), target_.end());
    const SECURITY_STATUS status = Table()->InitializeSecurityContextA(
        &credentials_, hasContext_ ? &context_ : nullptr, target.empty() ? nullptr : const_cast<char *>(target.c_str()),
        request_, 0, 0, input, 0, hasContext_ ? nullptr : &context_, &output, &attributes, nullptr);
    if (!hasContext_ && status >= 0) hasContext_ = true;
    for (SecBuffer &buffer : out) {
        if (buffer.pvBuffer == nullptr) continue;
        if (buffer.cbBuffer != 0 && socket_ >= 0) sendAll(buffer.pvBuffer, buffer.cbBuffer);
        if (lastSent_ != nullptr && &buffer == &out[0]) {
            const auto *bytes = static_cast<const unsigned char *>(buffer.pvBuffer);
            lastSent_->assign(bytes, bytes + buffer.cbBuffer);
        }
        Table()->FreeContextBuffer(buffer.pvBuffer);
    }
    return status;
}

SECURITY_STATUS TlsDriver::handshake(const std::string &target) {
    target_.assign(target.begin(), target.end());
    return renegotiate();
}

SECURITY_STATUS TlsDriver::renegotiate() { return finishHandshake(step(nullptr)); }

SECURITY_STATUS TlsDriver::finishHandshake() { return finishHandshake(SEC_E_INCOMPLETE_MESSAGE); }

SECURITY_STATUS TlsDriver::finishHandshake(SECURITY_STATUS status) {
    while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE) {
        if ((pending_.empty() || status == SEC_E_INCOMPLETE_MESSAGE) && !readMore()) return SEC_E_INCOMPLETE_MESSAGE;
        SecBuffer in[2] = {{static_cast<unsigned long>(pending_.size()), SECBUFFER_TOKEN, pending_.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc input{SECBUFFER_VERSION, 2, in};
        status = step(&input);
        if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
        if (in[1].BufferType == SECBUFFER_EXTRA)
            pending_.erase(pending_.begin(), pending_.end() - static_cast<long>(in[1].cbBuffer));
        else
            pending_.clear();
    }
    return status;
}

SECURITY_STATUS TlsDriver::send(const Bytes &data) {
    // An empty body still makes one (empty) record.
    return SendInRecords(context_, data.data(), data.size(), true,
                         [this](const Bytes &wire) { return sendAll(wire.data(), wire.size()); });
}

SECURITY_STATUS TlsDriver::receiveAll(Bytes *plaintext, size_t enough) {
    for (;;) {
        if (plaintext->size() >= enough) return SEC_E_OK;
        if (pending_.empty() && !readMore()) return SEC_E_OK;
        // Room for several records: the package reads the whole ones it finds side by side where it can.
        SecBuffer buffers[3 * zt::ssp::kRecordsPerCall + 1];
        for (SecBuffer &buffer : buffers) buffer = {0, SECBUFFER_EMPTY, nullptr};
        buffers[0] = {static_cast<unsigned long>(pending_.size()), SECBUFFER_DATA, pending_.data()};
        SecBufferDesc message{SECBUFFER_VERSION, 3 * zt::ssp::kRecordsPerCall + 1, buffers};
        const SECURITY_STATUS status = Table()->DecryptMessage(&context_, &message, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            if (!readMore()) return SEC_E_INCOMPLETE_MESSAGE;
            continue;
        }
        size_t extra = 0;
        for (SecBuffer &buffer : buffers) {
            if (buffer.BufferType == SECBUFFER_DATA && status >= 0) {
                const auto *bytes = static_cast<const unsigned char *>(buffer.pvBuffer);
                plaintext->insert(plaintext->end(), bytes, bytes + buffer.cbBuffer);
            }
            if (buffer.BufferType == SECBUFFER_EXTRA) extra = buffer.cbBuffer;
        }
        // The extra bytes are the input's last ones.
        pending_.erase(pending_.begin(), pending_.end() - static_cast<long>(extra));
        if (status != SEC_E_OK) return status;
    }
}

SECURITY_STATUS TlsDriver::shutdown() {
    unsigned long type = 1;  // SCHANNEL_SHUTDOWN
    SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc input{SECBUFFER_VERSION, 1, &token};
    SECURITY_STATUS status = Table()->ApplyControlToken(&context_, &input);
    if (status != SEC_E_OK) return status;
    return step(nullptr);
}

}  // namespace ssp_testing
