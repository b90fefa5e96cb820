// libFuzzer target over what a TLS client sends a server: the input, cut into pieces by a two-byte length prefix,
// is handed as client flights to a fresh server context (GOST R 34.10-2012 credentials of a fixed key, every suite
// enabled), then to the ClientHello parser on a server and on a client context, and as ClientKeyExchange bodies to
// the three premaster extractions under the fixed key.
#include <stdint.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

#include <zovivira/capi.h>

#include "handshake.h"
#include "length_pieces.h"
#include "package.h"
#include "records.h"
#include "sspkv.h"
#include "fuzz_support.h"

namespace {

using fuzz_pieces::Next;

using namespace zt::ssp;

// Server credentials over the engine's verify context; their key is a fixed ephemeral pair made once.
struct Fixed {
    KvSSPCredentials *credentials = nullptr;
    HCRYPTKEY key = 0;
    Fixed() {
        credentials = NewRecord<KvSSPCredentials>();
        credentials->references = 1;
        credentials->flags = kCredServer | kCredServerEms | kCredServerUseRenegotiationInfo;
        credentials->enabledProtocols = SP_PROT_TLS1_0_SERVER | SP_PROT_TLS1_1_SERVER | SP_PROT_TLS1_2_SERVER;
        credentials->protocol = SP_PROT_TLS1_2_SERVER;
        credentials->sessionLimit = 8;
        credentials->caNameLimit = 100;
        SSPKvAcquireVerifyContext(credentials, nullptr, 0, nullptr);
        credentials->enabled[0] = static_cast<BYTE>(kCipherCount);
        for (size_t i = 0; i < kCipherCount; ++i) credentials->enabled[i + 1] = static_cast<BYTE>(i);
        if (!SSPKvGenKey(credentials, CALG_DH_GR3410_12_256_EPHEM, CRYPT_EXPORTABLE | CRYPT_PREGEN, &key)) return;
        const char oid[] = "1.2.643.7.1.2.1.1.1";
        SSPKvSetKeyParam(credentials, key, KP_DHOID, reinterpret_cast<const BYTE *>(oid), 0);
        SSPKvSetKeyParam(credentials, key, KP_X, nullptr, 0);
    }
};

Fixed &Server() {
    static Fixed fixed;
    return fixed;
}

KvSSPContext *NewContext(BOOL server) {
    KvSSPContext *context = KvCreateSecurityContext(Server().credentials, server, server ? nullptr : L"host", TRUE);
    if (context != nullptr && !server) context->state = 100;
    return context;
}

void Flights(const uint8_t *data, size_t size) {
    KvSSPContext *context = NewContext(TRUE);
    if (context == nullptr) return;
    context->clientAuthentication = 1;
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
                const SECURITY_STATUS status = ssl3_accept(context);
                if (status != SEC_I_CONTINUE_NEEDED && status != SEC_E_OK) break;
            }
        }
    }
    KvDeleteKvSSPContext(context);
}

// A ClientHello message body read by a context of either role.
void Hello(const std::vector<BYTE> &body, BOOL server) {
    KvSSPContext *context = NewContext(server);
    if (context == nullptr) return;
    RecordBuffer *incoming = FindRecordBuffer(context->incoming, 22);
    const BYTE header[4] = {1, static_cast<BYTE>(body.size() >> 16), static_cast<BYTE>(body.size() >> 8),
                            static_cast<BYTE>(body.size())};
    if (incoming != nullptr && AppendRecordBuffer(*incoming, header, 4) &&
        AppendRecordBuffer(*incoming, body.data(), static_cast<DWORD>(body.size())))
        ssl3_get_client_hello(context);
    KvDeleteKvSSPContext(context);
}

void Extractions(const std::vector<BYTE> &body) {
    static const WORD kSuites[] = {0xC100, 0xFF85, 0x002F};
    static const PremasterExtract kOperations[] = {extract_premaster_gr3412, extract_premaster_g28147,
                                                   extract_premaster_rsa};
    for (size_t i = 0; i < 3; ++i) {
        KvSSPContext *context = NewContext(TRUE);
        if (context == nullptr) return;
        context->session->suite = get_cipher_by_id(get_all_ciphers(), kSuites[i]);
        kOperations[i](context, Server().key, body.data(), static_cast<DWORD>(body.size()));
        KvDeleteKvSSPContext(context);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_support::RequireProvider();
    // Without the fixed key every key exchange body would stop before its extraction.
    if (Server().key == 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;
    switch (selector % 4) {
    case 0:
        Flights(data, size);
        break;
    case 1:
    case 2:
        Hello(std::vector<BYTE>(data, data + size), selector % 4 == 1);
        break;
    default:
        Extractions(std::vector<BYTE>(data, data + size));
        break;
    }
    return 0;
}
