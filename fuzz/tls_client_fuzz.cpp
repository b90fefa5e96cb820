// libFuzzer target over what a TLS server sends a client: the input, cut into pieces by a two-byte length
// prefix, is handed as the server's flights to a fresh client context that has offered TLS 1.2 with every
// extension; then to the record check of DecryptMessage, the alert parser and the protocol-name matching.
#include <stdint.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

#include <support/memory.h>

#include "handshake.h"
#include "length_pieces.h"
#include "package.h"
#include "records.h"
#include "fuzz_support.h"

namespace {

using fuzz_pieces::Next;

using namespace zt::ssp;

void Flights(const uint8_t *data, size_t size) {
    auto *credentials = NewRecord<KvSSPCredentials>();
    credentials->references = 1;
    credentials->flags = kCredClient | kCredClientEms;
    credentials->enabledProtocols = SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT | SP_PROT_TLS1_2_CLIENT;
    credentials->protocol = SP_PROT_TLS1_2_CLIENT;
    credentials->schannelFlags = 0x8;  // manual validation
    credentials->enabled[0] = 2;
    credentials->enabled[1] = 2;  // 0xFF85
    credentials->enabled[2] = 3;  // 0x0081
    KvSSPContext *context = KvCreateSecurityContext(credentials, FALSE, L"host", TRUE);
    KvDeleteKvSSPCredentials(credentials, TRUE);
    if (context == nullptr) return;
    // As after the ClientHello: every extension offered, the hello in the log.
    context->state = 2;
    context->session->offeredVersion = 0x0303;
    context->handshakeFlags = kHsRenegotiationInfo | kHsSessionTicket | kHsServerName | kHsExtendedMasterSecret |
                              kHsSignatureAlgorithms | kHsStatusRequest | kHsAlpn;
    static const BYTE kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    context->alpn = static_cast<BYTE *>(KvSUPAllocMemory(sizeof kAlpn));
    std::memcpy(context->alpn, kAlpn, sizeof kAlpn);
    context->alpnLength = sizeof kAlpn;
    const BYTE hello[4] = {1, 0, 0, 0};
    ssl3_finish_mac(context, hello, 4);
    while (size != 0) {
        std::vector<BYTE> flight = Next(data, size);
        if (flight.empty()) continue;
        SecBuffer token = {flight.size(), SECBUFFER_TOKEN, flight.data()};
        DWORD offset = 0;
        for (int rounds = 0; rounds < 64 && offset < token.cbBuffer; ++rounds) {
            ExtraMissing descriptor;
            const SECURITY_STATUS read = ssl3_verify_records_new(context, offset, &token, &descriptor);
            if (read != SEC_E_OK && read != SEC_I_CONTINUE_NEEDED) break;
            offset = token.cbBuffer - (descriptor.type == SECBUFFER_EXTRA ? descriptor.count : 0);
            if (read == SEC_E_OK) {
                const SECURITY_STATUS status = ssl3_connect(context);
                if (status != SEC_I_CONTINUE_NEEDED && status != SEC_E_OK) break;
            }
        }
    }
    KvDeleteKvSSPContext(context);
}

void Records(const uint8_t *data, size_t size) {
    std::vector<BYTE> bytes(data, data + size);
    SecBuffer extra{}, missing1{}, missing2{};
    ssl3_verify_records(bytes.data(), static_cast<DWORD>(bytes.size()), 4, &extra, &missing1, &missing2);
    KvSSPContext context;
    if (size >= 2) tls_parse_alert(&context, bytes.data(), size > 3 ? 3 : static_cast<DWORD>(size));
    const size_t half = size / 2;
    const BYTE *match = nullptr;
    BYTE length = 0;
    ssl_match_proto(bytes.data(), static_cast<DWORD>(half), bytes.data() + half, static_cast<DWORD>(size - half),
                    size % 2 == 0, &match, &length);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_support::RequireProvider();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        Flights(data + 1, size - 1);
    else
        Records(data + 1, size - 1);
    return 0;
}
