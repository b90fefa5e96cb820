// libFuzzer target over what the TLS package's frame reads from callers and peers: the first octet picks
// the application-protocol buffer of a handshake step, a control token on a live context handle, or the
// GOST or the ECDSA conversion of public key information (an OID from a short list, parameters and key bits
// cut from the input).
#include <stdint.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

#include <support/memory.h>
#include <support/sandbox.h>
#include <zovivira/pubkey_info.h>

#include "package.h"
#include "records.h"
#include "fuzz_support.h"

namespace {

using namespace zt::ssp;

const char *const kOids[] = {"1.2.643.2.2.19",    "1.2.643.7.1.1.1.1", "1.2.643.7.1.1.1.2",
                             "1.2.840.10045.2.1", "1.2.643.2.2.98",    "1.2.643.7.1.1.6.1"};

void ProtocolBuffer(const uint8_t *data, size_t size) {
    std::vector<BYTE> bytes(data, data + size);
    SecBuffer buffers[2] = {{0, SECBUFFER_TOKEN, nullptr},
                            {bytes.size(), SECBUFFER_APPLICATION_PROTOCOLS, bytes.data()}};
    SecBufferDesc input = {SECBUFFER_VERSION, 2, buffers};
    KvSSPContext context;
    SecBufferSaveALPNsList(&input, &context);
    KvSUPFreeMemory(context.alpn);
    KvSUPFreeMemory(context.npn);
}

void ControlToken(const uint8_t *data, size_t size) {
    auto *credentials = NewRecord<KvSSPCredentials>();
    credentials->references = 1;
    credentials->flags = (size != 0 && (data[0] & 1)) ? kCredServer : kCredClient;
    credentials->sessionLimit = 2;
    KvSSPContext *context = KvCreateSecurityContext(credentials, credentials->IsServer(), L"host", FALSE);
    KvDeleteKvSSPCredentials(credentials, TRUE);
    if (context == nullptr) return;
    context->session->sessionIdLength = 1;
    KvSSPInsertSession(context->session);
    CtxtHandle handle;
    IssueContextHandle(context, &handle);
    std::vector<BYTE> token(data, data + size);
    SecBuffer buffer = {token.size(), SECBUFFER_TOKEN, token.empty() ? nullptr : token.data()};
    SecBufferDesc input = {SECBUFFER_VERSION, 1, &buffer};
    KvApplyControlToken(&handle, &input);
    KvApplyControlToken(&handle, &input);
    KvSSPSession *session = context->session;
    KvSSPExtractCachedSession(session);
    KvDeleteSecurityContext(&handle);
}

void Conversion(bool ecdsa, const uint8_t *data, size_t size) {
    if (size < 2) return;
    const char *oid = kOids[data[0] % (sizeof kOids / sizeof kOids[0])];
    const size_t split = data[1] <= size - 2 ? data[1] : size - 2;
    std::vector<BYTE> parameters(data + 2, data + 2 + split), key(data + 2 + split, data + size);
    CERT_PUBLIC_KEY_INFO info{};
    info.Algorithm.pszObjId = const_cast<char *>(oid);
    info.Algorithm.Parameters = {static_cast<DWORD>(parameters.size()),
                                 parameters.empty() ? nullptr : parameters.data()};
    info.PublicKey = {static_cast<DWORD>(key.size()), key.empty() ? nullptr : key.data(), 0};
    auto convert = ecdsa ? DIzeEcdsaConvertPublicKeyInfo : DIzeConvertPublicKeyInfo;
    BYTE *blob = nullptr;
    DWORD length = 0;
    if (!convert(X509_ASN_ENCODING, &info, 0, nullptr, &blob, &length)) return;
    BYTE *encoded = nullptr, *params = nullptr;
    DWORD encodedLength = 0, paramsLength = 0;
    auto encode = ecdsa ? DIzeEcdsaEncodePublicKeyAndParameters : DIzeEncodePublicKeyAndParameters;
    if (encode(X509_ASN_ENCODING, oid, blob, length, 0, nullptr, &encoded, &encodedLength, &params, &paramsLength)) {
        pfnFreeMemory(encoded);
        pfnFreeMemory(params);
    }
    KvSUPFreeMemory(blob);
}

}  // namespace

// The event lines and the configuration read by the frame look in a working tree of the fuzzer's own.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static char base[] = "/tmp/zt-tls-frame-fuzz-XXXXXX";
    if (mkdtemp(base) == nullptr) abort();
    setenv(SUPPORT_BASE_DIR_ENV, base, 1);
    fuzz_support::RequireProvider();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    switch (data[0] % 4) {
    case 0:
        ProtocolBuffer(data + 1, size - 1);
        break;
    case 1:
        ControlToken(data + 1, size - 1);
        break;
    default:
        Conversion(data[0] % 4 == 3, data + 1, size - 1);
    }
    return 0;
}
