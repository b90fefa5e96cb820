// The self-test of the TLS path: a master key from the test key, its GOST R 34.11-94 master secret and key
// block, and the four channel keys cut from it, through the provider's ordinary key and hash functions.
#include <cstring>

#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <secmem/secmem.h>
#include <winapi/crypt.h>

#include "provider/compare.h"
#include "provider/container.h"
#include "provider/csp.h"
#include "provider/handles.h"
#include "provider/key_objects.h"
#include "provider/session_key.h"
#include "provider/tls_master.h"
#include "random/selftests.h"

namespace {

constexpr DWORD kTempContainerFlags = 0xF0000000u;
constexpr DWORD kTestKeyFlags = 0xFBu;

bool Matches(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, const BYTE expected[32]) {
    const KeyMaterial *material = key != nullptr ? SessionKeyMaterial(key) : nullptr;
    if (material == nullptr || material->keyShare == nullptr || material->keyShare->length != 32) return false;
    BYTE joined[32];
    const bool equal =
        DemaskKeyMaterial(ctx, nullptr, material, joined) != 0 && CmpMemory(joined, expected, 32) == CMP_MEMORY_EQUAL;
    zt::SecureWipe(joined, sizeof joined);
    return equal;
}

bool RunMasterKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
    KeyMaterial *secret = CreateUserKeyMaterial(ctx, container->generator, SelfTestDiversKey, 32, KEY_OPTION_MASK,
                                                KEY_MASK_ADD32, nullptr, 0);
    if (secret == nullptr) return false;
    CRYPT_KEY_OBJECT *master = CreateMasterKey(ctx, container, secret, kTestKeyFlags, 0);
    if (master == nullptr) return false;
    AddCryptObjToContainer(ctx, container, CALG_TLS1_MASTER, CRYPT_OBJECT_KIND_KEY, &master->header);
    BYTE clientRandom[sizeof SelfTestClientRandom];
    std::memcpy(clientRandom, SelfTestClientRandom, sizeof clientRandom);
    SelfTestTamper(TESTER_BIT_MASTER_KEY, clientRandom, sizeof clientRandom);
    if (!SetMasterKeyParam(ctx, container, master, KP_CLIENT_RANDOM, clientRandom) ||
        !SetMasterKeyParam(ctx, container, master, KP_SERVER_RANDOM, SelfTestServerRandom))
        return false;
    // The key block cuts GOST 28147-89 MAC and cipher keys; the GOST R 34.11-94 PRF expands the secret.
    const SCHANNEL_ALG mac{SCHANNEL_MAC_KEY, CALG_G28147, 0, 0, 0}, cipher{SCHANNEL_ENC_KEY, CALG_G28147, 0, 0, 0};
    if (!SetMasterKeyParam(ctx, container, master, KP_SCHANNEL_ALG, reinterpret_cast<const BYTE *>(&mac)) ||
        !SetMasterKeyParam(ctx, container, master, KP_SCHANNEL_ALG, reinterpret_cast<const BYTE *>(&cipher)))
        return false;
    MasterKeyData(master)->flags |= TLS_MASTER_CLIENT_RANDOM | TLS_MASTER_SERVER_RANDOM;
    if (!SetMasterKeyParam(ctx, container, master, KP_PREHASH, nullptr)) return false;
    void *block = CreateCryptObject(ctx, container, CALG_TLS_KEY_BLOCK_GR3411, 0, master);
    if (block == nullptr) return false;
    const struct {
        ALG_ID algId;
        DWORD flags;
        const BYTE *expected;
    } cuts[] = {
        {CALG_TLS_GOST_ENC_KEY, 0, SelfTestMasterKeys[0]},
        {CALG_TLS_GOST_MAC_KEY, 0, SelfTestMasterKeys[1]},
        {CALG_TLS_GOST_ENC_KEY, CRYPT_SERVER, SelfTestMasterKeys[2]},
        {CALG_TLS_GOST_MAC_KEY, CRYPT_SERVER, SelfTestMasterKeys[3]},
    };
    for (const auto &cut : cuts) {
        auto *key = static_cast<CRYPT_KEY_OBJECT *>(CreateCryptObject(ctx, container, cut.algId, cut.flags, block));
        const bool equal = Matches(ctx, key, cut.expected);
        if (key != nullptr) DestroyCryptObject(ctx, container, &key->header);
        if (!equal) return false;
    }
    return true;
}

}  // namespace

extern "C" {

BOOL TestMasterKey(_KV_CALL_CTX_ *ctx) {
    _CRYPT_CONTAINER_ *container = CreateContainer(ctx, nullptr, kTempContainerFlags, nullptr);
    if (container == nullptr) return FALSE;
    const bool ok = RunMasterKey(ctx, container);
    DestroyContainer(ctx, container);
    return ok ? TRUE : FALSE;
}

}  // extern "C"
