// What the TLS package's tests share: a capture of the "libssp" trace lines, configuration values, and
// credentials acquired through the package's table.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <winapi/sspi.h>

#include "stream_records.h"

namespace ssp_testing {

// The retriever's errors (the Windows HTTP client's codes) of an https handshake that failed on the server's
// certificate, and of one that failed otherwise; retrieval by URL gives them as HRESULTs (0x80070000 + code).
inline constexpr DWORD kRetrieverUntrustedServer = 12045;
inline constexpr DWORD kRetrieverTlsFailure = 12175;

// The package's lines (errors and information) while it lives, message text only.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string &text) const;
};

// Writes or removes a value under \config\Parameters\.
void SetParameter(const std::string &name, long value);
void RemoveParameter(const std::string &name);
// Writes "\config\parameters\Protocols\<version>\<role>\Enabled".
void SetProtocol(const std::string &version, const std::string &role, long value);

// Binds the engine's own provider (linked into the tests) for the configured provider types.
void UseEnginesProvider();

// The package's table.
PSecurityFunctionTableA Table();

// Protects size bytes as records through the package's table, as zt::ssp::SealInRecords does, and hands each call's
// wire bytes to send (false stops with SEC_E_INTERNAL_ERROR).
SECURITY_STATUS SendInRecords(CtxtHandle &context, const unsigned char *data, size_t size, bool emptyRecord,
                              const std::function<bool(const std::vector<unsigned char> &)> &send);

// An application-protocols buffer (SEC_APPLICATION_PROTOCOLS) holding one ALPN list (extension 2).
std::vector<unsigned char> AlpnProtocols(const std::string &list, uint32_t extension = 2);

// A version-3 certificate for a container's key, signed by a container's key (the same one for a self-signed
// certificate): names as X.500 text, valid from a day ago for the days given, the extensions (OID, DER value) all
// marked critical or none. Its DER, empty on failure (the last error tells why).
using CertificateExtensions = std::vector<std::pair<const char *, std::vector<unsigned char>>>;
std::vector<unsigned char> SignContainerCertificate(HCRYPTPROV subject, DWORD subjectKeySpec, HCRYPTPROV signer,
                                                    DWORD signerKeySpec, const char *signatureOid,
                                                    const std::string &subjectName, const std::string &issuerName,
                                                    const std::vector<unsigned char> &serial, unsigned days,
                                                    const CertificateExtensions &extensions, bool critical);

// The suite ids a credentials handle's record enables, in order.
std::vector<unsigned> EnabledSuites(const CredHandle &handle);

}  // namespace ssp_testing
