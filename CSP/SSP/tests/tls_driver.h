// A TLS client over a real socket that drives the package through its function table as an application
// does: the handshake loop, then EncryptMessage and DecryptMessage sized by the stream sizes. A hook may
// change the bytes received before the package sees them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <winapi/sspi.h>

namespace ssp_testing {

using Bytes = std::vector<unsigned char>;

class TlsDriver {
public:
    // Client credentials for the protocols given (SP_PROT_* client bits), validated by the caller.
    explicit TlsDriver(unsigned long protocols);
    // Client credentials with the SCHANNEL flags and the root store given (version 4 data); the context asks for
    // manual validation (ISC_REQ_MANUAL_CRED_VALIDATION) only when told to.
    TlsDriver(unsigned long protocols, DWORD flags, HCERTSTORE rootStore, bool manualRequest = false);
    // A client on the credentials of another (which keeps them).
    explicit TlsDriver(const CredHandle &shared);
    // Client credentials holding certificates (version 4 data, one record each), the server trusted unseen.
    TlsDriver(unsigned long protocols, std::vector<PCCERT_CONTEXT> certificates);
    ~TlsDriver();
    TlsDriver(const TlsDriver &) = delete;
    TlsDriver &operator=(const TlsDriver &) = delete;

    bool connect(int port);
    // Runs the handshake to its end; the last status.
    SECURITY_STATUS handshake(const std::string &target);
    void setTarget(const std::string &target) { target_.assign(target.begin(), target.end()); }
    SECURITY_STATUS send(const Bytes &data);
    // Reads records until the peer closes or a status other than SEC_E_OK ends it; the plaintext so far.
    SECURITY_STATUS receiveAll(Bytes *plaintext, size_t enough = SIZE_MAX);
    // The step after SEC_I_RENEGOTIATE: a new handshake on the context.
    SECURITY_STATUS renegotiate();
    // Runs the handshake on from the server's answer (after steps run by hand); the last status.
    SECURITY_STATUS finishHandshake();
    // Sends bytes as they are, outside the package (a hello made elsewhere).
    bool sendRaw(const Bytes &bytes) { return sendAll(bytes.data(), bytes.size()); }
    // Sends a close_notify through a shutdown token.
    SECURITY_STATUS shutdown();

    CredHandle &credentials() { return credentials_; }
    // Runs its steps on a context made elsewhere (an imported one), which it then deletes.
    void adopt(const CtxtHandle &context) {
        context_ = context;
        hasContext_ = true;
    }
    CtxtHandle &context() { return context_; }
    bool hasContext() const { return hasContext_; }
    // Called with the bytes received before the package reads them; setting endOfStream makes the
    // connection end after them.
    std::function<void(Bytes &)> onReceive;
    bool endOfStream = false;
    // An application-protocols buffer (SEC_APPLICATION_PROTOCOLS) for the first step; none when empty.
    Bytes applicationProtocols;
    // Runs one handshake step with the input bytes given (none: a step without input); the token sent.
    SECURITY_STATUS stepWith(const Bytes *input, Bytes *sent = nullptr);
    SECURITY_STATUS acquired() const { return acquired_; }
    // ISC_REQ_* flags added to every later step.
    void addRequest(unsigned long flags) { request_ |= flags; }
    // The later steps pass these credentials (kept by their owner), as an application answers
    // SEC_I_INCOMPLETE_CREDENTIALS; the handshake then goes on with a step without input.
    SECURITY_STATUS continueWith(const CredHandle &other);

private:
    bool readMore();
    SECURITY_STATUS finishHandshake(SECURITY_STATUS first);
    SECURITY_STATUS step(PSecBufferDesc input);
    bool sendAll(const void *data, size_t length);

    unsigned long request_;
    CredHandle credentials_{};
    CtxtHandle context_{};
    bool hasContext_ = false;
    bool ownsCredentials_ = true;
    std::vector<CredHandle> ownCredentials_;  // own credentials replaced by another's
    SECURITY_STATUS acquired_;
    int socket_ = -1;
    Bytes pending_;
    Bytes received_;  // the room one read takes, kept between reads
    std::wstring target_;
    Bytes *lastSent_ = nullptr;
};

}  // namespace ssp_testing
