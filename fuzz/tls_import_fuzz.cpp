// libFuzzer target over what the TLS package takes in from outside as whole blobs: the first byte chooses the
// reader and the rest is its input. Security-context blobs are imported under a fixed exchange key of the
// caller's provider (an imported context is deleted again); kernel-form blobs go into a live 0xFF85 context:
// the input is a cut length and byte changes applied to a real blob of that context, so the fuzzer reaches past
// the opaque key blobs' checks. The GOST key callbacks' readers take the input as a received 195-byte
// public-key blob and as the three value blobs of a pre-shared key (text, network and peer identifiers, split by
// a two-byte length prefix).
#include <stdint.h>

#include <cstring>
#include <vector>

#include "ciphers.h"
#include "context_transfer.h"
#include "handshake.h"
#include "ike_provider.h"
#include "length_pieces.h"
#include "made_up_session.h"
#include "package.h"
#include "records.h"
#include "sspkv.h"
#include "provider/provider.h"
#include "ssp/ssp.h"
#include "fuzz_support.h"

namespace {

using fuzz_pieces::Next;

using zt::ssp::ike::ProviderHash;

// The caller's provider, its import key and an exchange key wrapped under it, made once.
struct Caller {
    KvC_FUNCTION_TABLE_ *table = &KvGetDefaultCSP()->table;
    HCRYPTPROV prov = 0;
    HCRYPTKEY importKey = 0;
    std::vector<BYTE> storage;
    KvSecContextEnvironment environment{};
    KvGostKeyCallbacks callbacks{};

    Caller() {
        zt::ssp::KvSSPInitialize();
        VTableProvStruc description{};
        description.Version = 3;
        description.dwProvType = 75;
        description.pszProvName = const_cast<char *>("Fuzz Provider");
        static_cast<void>(ZT_IKE_CALL(table, KvCAcquireContext, &prov, nullptr, CRYPT_VERIFYCONTEXT, &description));
        ProviderHash hash(table, prov);
        const ALG_ID exportAlg = CALG_PRO12_EXPORT;
        static const BYTE kValue[] = "fuzz import key";
        HCRYPTKEY exchange = 0;
        BYTE blob[256];
        DWORD length = sizeof blob;
        if (!hash.Create(CALG_GR3411) || !hash.Data(kValue, sizeof kValue) ||
            !ZT_IKE_CALL(table, KvCDeriveKey, prov, CALG_G28147, hash.handle(), 0, &importKey) ||
            !ZT_IKE_CALL(table, KvCSetKeyParam, prov, importKey, KP_ALGID, reinterpret_cast<const BYTE *>(&exportAlg),
                         0) ||
            !ZT_IKE_CALL(table, KvCGenKey, prov, CALG_G28147, CRYPT_EXPORTABLE, &exchange) ||
            !ZT_IKE_CALL(table, KvCExportKey, prov, exchange, importKey, SIMPLEBLOB, 0, blob, &length))
            length = 0;
        storage.assign(sizeof(KvSecExchangeKeyBlob) + length, 0);
        auto *key = reinterpret_cast<KvSecExchangeKeyBlob *>(storage.data());
        key->length = length;
        std::memcpy(key->data, blob, length);
        environment = {table, prov, importKey, key};
        const DWORD room = sizeof callbacks;
        DWORD needed = 0;
        kvutls_init_gost(&callbacks, &room, nullptr, &needed);
    }
};

Caller &TheCaller() {
    static Caller *caller = new Caller;
    return *caller;
}

// A client context of a made-up 0xFF85 session with both cipher states set up, and its kernel-form blob.
struct LiveContext {
    CtxtHandle handle{};
    std::vector<BYTE> blob;

    explicit LiveContext(Caller &caller) {
        SCHANNEL_CRED data{};
        data.dwVersion = 4;
        data.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        CredHandle credentialsHandle{};
        if (zt::ssp::KvAcquireCredentialsHandleA(nullptr, nullptr, SECPKG_CRED_OUTBOUND, nullptr, &data, nullptr,
                                                 nullptr, &credentialsHandle, nullptr) != SEC_E_OK)
            return;
        auto *credentials = reinterpret_cast<zt::ssp::KvSSPCredentials *>(credentialsHandle.dwUpper);
        zt::ssp::KvSSPContext *context = zt::ssp::KvCreateSecurityContext(credentials, FALSE, nullptr, TRUE);
        if (context == nullptr) return;
        if (!ssp_testing::KeyMadeUpSession(credentials, context, 0xFF85, true)) return;
        zt::ssp::IssueContextHandle(context, &handle);
        blob.assign(10000, 0);
        SecBuffer output{static_cast<unsigned long>(blob.size()), 0, blob.data()};
        if (zt::ssp::ExportContext(&handle, KV_EXPORT_KERNEL_FORM, &output, &caller.environment) != SEC_E_OK)
            blob.clear();
        else
            blob.resize(output.cbBuffer);
    }
};

LiveContext &TheLiveContext() {
    static LiveContext *live = new LiveContext(TheCaller());
    return *live;
}

int Clock(int64_t *now, void *) {
    *now = 1700000000;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_support::RequireProvider();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    Caller &caller = TheCaller();
    const uint8_t selector = data[0];
    ++data;
    --size;
    KvIkeContext context{Clock, nullptr};
    switch (selector % 4) {
    case 3: {
        // Two bytes of how much to cut from the end, then changes of three bytes each: a position and what it is
        // XORed with.
        LiveContext &live = TheLiveContext();
        if (live.blob.empty() || size < 2) break;
        std::vector<BYTE> blob = live.blob;
        for (size_t at = 2; at + 3 <= size; at += 3)
            blob[(size_t{data[at]} << 8 | data[at + 1]) % blob.size()] ^= data[at + 2];
        blob.resize(blob.size() - (size_t{data[0]} << 8 | data[1]) % (blob.size() + 1));
        SecBuffer input{static_cast<unsigned long>(blob.size()), SECBUFFER_TOKEN, blob.data()};
        CtxtHandle handle{};
        static_cast<void>(zt::ssp::ImportContext(&handle, &input, &caller.environment));
        break;
    }
    case 0: {
        std::vector<BYTE> blob(data, data + size);
        SecBuffer input{static_cast<unsigned long>(blob.size()), SECBUFFER_TOKEN, blob.data()};
        CtxtHandle handle{};
        if (zt::ssp::ImportContext(&handle, &input, &caller.environment) == SEC_E_OK)
            zt::ssp::KvDeleteSecurityContext(&handle);
        break;
    }
    case 1: {
        std::vector<BYTE> blob(data, data + size);
        PUBKEY_2012 key{};
        caller.callbacks.deSerializePubKeyFn(caller.table, caller.prov, blob.data(), static_cast<DWORD>(blob.size()), 0,
                                             &key, &context);
        break;
    }
    default: {
        const std::vector<BYTE> text = Next(data, size), network = Next(data, size), peer(data, data + size);
        const vblob blobs[3] = {
            {nullptr, KV_VBLOB_PSK_TEXT, text.data(), static_cast<uint32_t>(text.size()), 0},
            {nullptr, KV_VBLOB_NETWORK_ID, network.data(), static_cast<uint32_t>(network.size()), 0},
            {nullptr, KV_VBLOB_PEER_ID, peer.data(), static_cast<uint32_t>(peer.size()), 0}};
        privkey key{};
        BYTE out[KV_SADB_BLOB_SIZE];
        DWORD outSize = sizeof out;
        if (caller.callbacks.CreatePSKFn(caller.table, caller.prov, &blobs[0], &blobs[1], &blobs[2], 0, &key, out,
                                         &outSize, &context) == 0)
            caller.callbacks.DestroyPrivKeyFn(0, &key);
        break;
    }
    }
    return 0;
}
