// The event table and its expansion into trace lines.
#include "events.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <support/lasterror.h>
#include <support/message.h>

#include "trace.h"

namespace zt::ssp {
namespace {

struct Event {
    DWORD number;
    const char *text;
};

// The first text is kept in code page 1251, as the rest of the engine's narrow texts.
const Event kEvents[] = {
    {0x02610064u, "\xCA\xEE\xF0\xE2\xE5\xEB TLS. %1."},
    {0xC264012Cu, "Korvel TLS. Error %2 calling CSP: %1"},
    {0xC264012Fu, "Korvel TLS. Certificate does not allow such key usage"},
    {0xC2640130u, "Korvel TLS. Error %2 validating own certificate: %1"},
    {0x82640131u, "Korvel TLS. Used certificate is not valid. TrustStatus: %1"},
    {0xC2640132u, "Korvel TLS. Server's certificate missing"},
    {0xC2640133u, "Korvel TLS. Error %2 in TLS protocol: %1"},
    {0xC2640134u, "Korvel TLS. Error %2 importing public key: %1"},
    {0xC2640135u, "Korvel TLS. Error %2 reading private key: %1"},
    {0xC2640136u, "Korvel TLS. Error %2 importing session key: %1"},
    {0xC2640137u, "Korvel TLS. Client's public key is missing"},
    {0xC2640138u, "Korvel TLS. Error in ASN1 encoding"},
    {0xC2640139u, "Korvel TLS. Error %3 validating server %1 certificate: %2"},
    {0xC264013Au, "Korvel TLS. Malformed SERVER_HELLO message's extension"},
    {0xC264013Bu, "Korvel TLS. Unrequested SERVER_HELLO message's extension"},
    {0xC264013Cu, "Korvel TLS. This CLIENT_HELLO message's extension does not sent: %2"},
    {0xC264013Du, "Korvel TLS. LsaImpersonateClient FAILED, SecStatus = %2"},
    {0xC264013Eu, "Korvel TLS. Unsupported server public key algorithm"},
    {0xC264013Fu, "Korvel TLS. Exception in function: %1"},
    {0xC2640140u,
     "Korvel TLS. Kernel Mode CSP not installed (Required for Korvel TLS in services on Windows "
     "Vista/2008 and higher (web-server, terminal services)"},
    {0xC2640141u, "Korvel TLS. Invalid renegotiation info received"},
    {0xC2640142u, "Korvel TLS. No requested renegotiation info received"},
    {0xC2640143u, "Korvel TLS. No renegotiation info received"},
    {0xC2640144u, "Korvel TLS. Error %3 open CTL store %1: %2"},
    {0xC2640145u, "Korvel TLS. Error %4 find CTL %2 in store %1: %3"},
    {0xC2640146u, "Korvel TLS. Server requires exchange key (AT_KEYEXCHANGE), use another certificate"},
    {0xC2640147u, "Korvel TLS. Creating server credentials. Error %4 opening CSP key container %1: %3. Process: %2"},
    {0xC2640148u,
     "Korvel TLS. Cipher suite changed in renegotiation. You can allow it with setting "
     "tls_client_disable_legacy_cipher_suites = 0"},
    {0xC2640149u,
     "Korvel TLS. Received disabled legacy cipher suite. You can allow it with "
     "tls_client_disable_legacy_cipher_suites = 0"},
    {0x82640191u, "Korvel TLS. Connection alert accepted %1"},
    {0x82640192u, "Korvel TLS. Error %2 validating client's certificate: %1"},
    {0x82640193u, "Korvel TLS. Altered messages count exceeded."},
    {0x426401F4u, "Korvel TLS. Authentication completed. Certificate: %1"},
    {0x426401F5u, "Korvel TLS. This data is not a TLS message"},
    {0x426401F6u, "Korvel TLS. This data is not a SSL3.0 hello message"},
    {0x426401F7u, "Korvel TLS. The status_request extension was added to Client Hello"},
    {0x426401F8u, "Korvel TLS. The status_request extension present in Client Hello"},
    {0x426401F9u, "Korvel TLS. Reusing session"},
    {0x426401FCu, "Korvel TLS. Certificate status: %1"},
    {0x426401FDu, "Korvel TLS. Certificate validated successfully"},
    {0x426401FEu, "Korvel TLS. Default parameters in use"},
    {0x426401FFu, "Korvel TLS. Server uses CTL %1 for certificate validation"},
    {0x42640200u, "Korvel TLS. Certificate policy status %2: %1"},
    {0x42640201u, "Korvel TLS. Creating server credentials. CSP key container: %1. Process: %2"},
    {0x42640202u, "Korvel TLS. Credentials created. Flags: %1"},
};

constexpr size_t kLineSize = 256;

std::string Hex(DWORD code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", code);
    return text;
}

std::string SystemText(DWORD code) {
    char text[kLineSize] = {};
    if (FormatMessageA(0x1200, nullptr, code, 0, text, sizeof text, nullptr) == 0 || text[0] == '\0')
        return "unknown error";
    std::string message(text);
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) message.pop_back();
    return message;
}

// "%" and a digit from 1 to the number of inserts become the insert when it fits; anything else that
// follows "%" is copied with it. The line holds at most 255 characters.
std::string Expand(const char *text, const std::string *inserts, size_t count) {
    std::string line;
    const size_t limit = kLineSize - 1;
    for (const char *at = text; *at != '\0' && line.size() < limit; ++at) {
        if (*at == '%' && at[1] != '\0') {
            const char next = at[1];
            const size_t index = next >= '1' && next <= '9' ? static_cast<size_t>(next - '1') : count;
            if (index < count && inserts[index].size() <= limit - line.size()) {
                line += inserts[index];
            } else {
                line += '%';
                if (line.size() < limit) line += next;
            }
            ++at;
            continue;
        }
        line += *at;
    }
    return line;
}

}  // namespace

const char *EventText(DWORD event) {
    for (const Event &entry : kEvents) {
        if (entry.number == event) return entry.text;
        if (entry.number == kEventCredentialsCreated) break;
    }
    return nullptr;
}

}  // namespace zt::ssp

void AddToMessageLog(BOOL hex, DWORD event, DWORD, DWORD code, const char *text, const char *text2) {
    using namespace zt::ssp;
    const DWORD saved = GetLastError();
    std::string inserts[4];
    size_t count = 0;
    if (text != nullptr) inserts[count++] = text;
    if (text2 != nullptr) inserts[count++] = text2;
    if (hex) {
        inserts[count++] = Hex(code);
    } else if (code != 0) {
        inserts[count++] = SystemText(code);
        inserts[count++] = Hex(code);
    }
    const char *format = EventText(event);
    if (format == nullptr) {
        TraceError(__func__, "unknown error");
    } else {
        const std::string line = Expand(format, inserts, count);
        if ((event >> 30) == 1)
            TraceInfo(__func__, "%s", line.c_str());
        else
            TraceError(__func__, "%s", line.c_str());
    }
    SetLastError(saved);
}
