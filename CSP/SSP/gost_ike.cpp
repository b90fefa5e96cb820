// The GOST key callbacks of an outside IKE/IPsec implementation: the callback table, ephemeral and container
// key-agreement keys, the move of a private key between providers, and peer public keys in their network blob.
#include <cstring>
#include <mutex>

#include <secmem/secmem.h>

#include "ike_provider.h"
#include "ssp/ssp.h"

namespace zt::ssp::ike {
namespace {

constexpr DWORD kCipherSetParam = 102;
constexpr char kTransferCipherSet[] = "1.2.643.2.2.31.1";
constexpr DWORD kPrivateBlobRoom = 154;
constexpr DWORD kProviderBlobAt = 12;
constexpr DWORD kHashAlgAt = 187;
constexpr DWORD kCheckAt = 191;
constexpr DWORD kProviderBlobHead = 16;     // blob header, magic, bit length
constexpr DWORD kPublicKeyMagic = 0x3147414D;  // "MAG1"

void PutBig(BYTE *at, DWORD value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(value >> (24 - 8 * i));
}
DWORD GetBig(const BYTE *at) {
    return static_cast<DWORD>(at[0]) << 24 | static_cast<DWORD>(at[1]) << 16 | static_cast<DWORD>(at[2]) << 8 | at[3];
}
DWORD GetLittle(const BYTE *at) {
    return static_cast<DWORD>(at[3]) << 24 | static_cast<DWORD>(at[2]) << 16 | static_cast<DWORD>(at[1]) << 8 | at[0];
}
void PutLittle(BYTE *at, DWORD value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(value >> (8 * i));
}
// The key algorithm, magic and bit length of the provider blob swap their byte order.
void SwapBlobWords(BYTE *providerBlob, bool toNetwork) {
    for (DWORD at = 4; at < kProviderBlobHead; at += 4) {
        const DWORD value = toNetwork ? GetLittle(providerBlob + at) : GetBig(providerBlob + at);
        if (toNetwork)
            PutBig(providerBlob + at, value);
        else
            PutLittle(providerBlob + at, value);
    }
}

// The first 4 bytes of the hash of bytes 0 to 190 with the named algorithm.
bool BlobCheck(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, ALG_ID alg, const BYTE *blob, BYTE check[4]) {
    ProviderHash hash(table, prov);
    BYTE value[64];
    DWORD length = sizeof value;
    if (!hash.Create(alg) || !hash.Data(blob, kCheckAt) || !hash.Value(value, &length) || length < 4) return false;
    std::memcpy(check, value, 4);
    return true;
}

// Writes the blob of a key made for the record, or destroys the key and empties the record.
DWORD Hand(privkey *out, KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, ProviderKey &key, BYTE *blob, DWORD *size) {
    privkey made{table, prov, key.get()};
    const DWORD code = WriteNetworkBlob(made, blob);
    if (code != KV_IKE_OK) {
        *out = privkey{};
        return code;
    }
    *size = KV_SADB_BLOB_SIZE;
    key.release();
    *out = made;
    return KV_IKE_OK;
}

// 64 random bytes of the first destination provider; made once, never remade while in use.
std::mutex rndLock;
BYTE rnd[64];
bool rndMade = false;

bool TransferSecret(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, BYTE secret[32]) {
    std::lock_guard lock(rndLock);
    while (!rndMade || rnd[0] == 0) {
        if (!ZT_IKE_CALL(table, KvCGenRandom, prov, static_cast<DWORD>(sizeof rnd), rnd)) return false;
        rndMade = true;
    }
    std::memcpy(secret, rnd, 32);
    return true;
}

// The transfer key that both providers derive from the shared secret.
bool TransferKey(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, const BYTE secret[32], ProviderKey &key) {
    ProviderHash hash(table, prov);
    if (!hash.Create(CALG_GR3411) || !hash.Set(HP_HASHVAL, secret)) return false;
    if (!ZT_IKE_CALL(table, KvCDeriveKey, prov, CALG_G28147, hash.handle(), 0, key.out())) return false;
    const DWORD exportAlg = CALG_PRO12_EXPORT;
    return key.Set(kCipherSetParam, kTransferCipherSet) && key.Set(KP_ALGID, &exportAlg);
}

DWORD MoveKey(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, privkey *key, const privkey *source) {
    if (source == nullptr || source->table == nullptr || source->key == 0) return KV_IKE_BAD_ARGUMENT;
    BYTE secret[32];
    BYTE exported[kPrivateBlobRoom];
    DWORD code = KV_IKE_KEY_FAILED;
    {
        ProviderKey sourceTransfer(source->table, source->prov);
        ProviderKey targetTransfer(table, prov);
        ProviderKey moved(table, prov);
        DWORD length = sizeof exported;
        if (TransferSecret(table, prov, secret) && TransferKey(source->table, source->prov, secret, sourceTransfer) &&
            TransferKey(table, prov, secret, targetTransfer) &&
            ZT_IKE_CALL(source->table, KvCExportKey, source->prov, source->key, sourceTransfer.get(), PRIVATEKEYBLOB, 0,
                        exported, &length) &&
            ZT_IKE_CALL(table, KvCImportKey, prov, exported, length, targetTransfer.get(), CRYPT_EXPORTABLE,
                        moved.out())) {
            *key = privkey{table, prov, moved.release()};
            code = KV_IKE_OK;
        }
    }
    zt::SecureWipe(secret, sizeof secret);
    zt::SecureWipe(exported, sizeof exported);
    return code;
}

DWORD CreateEphem(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, DWORD mode, privkey *key, BYTE *blob, void *last) {
    if (mode == KV_IKE_EPHEM_MOVE) {
        if (table == nullptr || key == nullptr) return KV_IKE_BAD_ARGUMENT;
        return MoveKey(table, prov, key, static_cast<const privkey *>(last));
    }
    if (mode != KV_IKE_EPHEM_NEW) return KV_IKE_BAD_ARGUMENT;
    DWORD *size = static_cast<DWORD *>(last);
    DWORD code = 0;
    if (SizeAnswered(blob, size, &code)) return code;
    if (table == nullptr || key == nullptr) return KV_IKE_BAD_ARGUMENT;
    ProviderKey made(table, prov);
    if (!ZT_IKE_CALL(table, KvCGenKey, prov, CALG_DH_EL_EPHEM, kPregenExportable, made.out()) ||
        !made.Set(KP_X, nullptr))
        return KV_IKE_KEY_FAILED;
    return Hand(key, table, prov, made, blob, size);
}

DWORD CreateProv(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, DWORD flags, privkey *key, BYTE *blob, DWORD *size) {
    DWORD code = 0;
    if (SizeAnswered(blob, size, &code)) return code;
    if (table == nullptr || key == nullptr || flags != 0) return KV_IKE_BAD_ARGUMENT;
    ProviderKey made(table, prov);
    if (!ZT_IKE_CALL(table, KvCGetUserKey, prov, AT_KEYEXCHANGE, made.out())) return KV_IKE_KEY_FAILED;
    return Hand(key, table, prov, made, blob, size);
}

DWORD DeSerializePubKey(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, const BYTE *data, DWORD length, DWORD flags,
                        PUBKEY_2012 *key, KvIkeContext *context) {
    if (table == nullptr || data == nullptr || key == nullptr || context == nullptr ||
        context->time_source == nullptr || flags != 0)
        return KV_IKE_BAD_ARGUMENT;
    if (length != KV_SADB_BLOB_SIZE) return KV_IKE_CONVERSION_FAILED;
    BYTE copy[KV_SADB_BLOB_SIZE];
    std::memcpy(copy, data, sizeof copy);
    const DWORD blobLength = GetBig(copy + 8);
    BYTE *providerBlob = copy + kProviderBlobAt;
    if (GetBig(copy) != KV_SADB_BLOB_TAG || blobLength > KV_SADB_BLOB_ROOM || blobLength < kProviderBlobHead)
        return KV_IKE_CONVERSION_FAILED;
    BYTE check[4];
    if (!BlobCheck(table, prov, GetBig(copy + kHashAlgAt), data, check) || std::memcmp(check, data + kCheckAt, 4) != 0)
        return KV_IKE_CONVERSION_FAILED;
    SwapBlobWords(providerBlob, false);
    // Only a public-key blob whose key fits inside its length is handed on.
    if (providerBlob[0] != PUBLICKEYBLOB || GetLittle(providerBlob + 8) != kPublicKeyMagic ||
        GetLittle(providerBlob + 12) / 8 > blobLength - kProviderBlobHead)
        return KV_IKE_CONVERSION_FAILED;
    int64_t now = 0;
    if (context->time_source(&now, context->time_argument) != 0) return KV_IKE_BAD_ARGUMENT;
    *key = PUBKEY_2012{};
    key->length = blobLength;
    std::memcpy(key->blob, providerBlob, blobLength);
    key->tag = KV_SADB_BLOB_TAG;
    key->receive_time = static_cast<uint64_t>(now);
    return KV_IKE_OK;
}

DWORD DestroyPubKey(DWORD flags, PUBKEY_2012 *key) {
    if (flags != 0 || key == nullptr) return KV_IKE_BAD_ARGUMENT;
    zt::SecureWipe(key, sizeof *key);
    return KV_IKE_OK;
}

DWORD DestroyPrivKey(DWORD flags, privkey *key) {
    if (flags != 0 || key == nullptr || key->table == nullptr || key->key == 0) return KV_IKE_BAD_ARGUMENT;
    static_cast<void>(ZT_IKE_CALL(key->table, KvCDestroyKey, key->prov, key->key));
    *key = privkey{};
    return KV_IKE_OK;
}

}  // namespace

bool SizeAnswered(BYTE *blob, DWORD *size, DWORD *code) {
    if (size == nullptr) {
        *code = KV_IKE_BAD_ARGUMENT;
        return true;
    }
    if (blob == nullptr) {
        *size = KV_SADB_BLOB_SIZE;
        *code = KV_IKE_OK;
        return true;
    }
    if (*size < KV_SADB_BLOB_SIZE) {
        *code = KV_IKE_BUFFER_TOO_SMALL;
        return true;
    }
    return false;
}

DWORD WriteNetworkBlob(const privkey &key, BYTE *blob) {
    BYTE out[KV_SADB_BLOB_SIZE] = {};
    DWORD length = KV_SADB_BLOB_ROOM;
    if (!ZT_IKE_CALL(key.table, KvCExportKey, key.prov, key.key, 0, PUBLICKEYBLOB, 0, out + kProviderBlobAt, &length) ||
        length < kProviderBlobHead)
        return KV_IKE_KEY_FAILED;
    PutBig(out, KV_SADB_BLOB_TAG);
    PutBig(out + 4, KV_SADB_BLOB_ROOM);
    PutBig(out + 8, length);
    PutBig(out + kHashAlgAt, CALG_GR3411);
    SwapBlobWords(out + kProviderBlobAt, true);
    if (!BlobCheck(key.table, key.prov, CALG_GR3411, out, out + kCheckAt)) return KV_IKE_CONVERSION_FAILED;
    std::memcpy(blob, out, sizeof out);
    return KV_IKE_OK;
}

DWORD CreatePSK(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, const void *first, const void *second, const void *third,
                DWORD mode, privkey *key, BYTE *blob, DWORD *size, KvIkeContext *context);

}  // namespace zt::ssp::ike

extern "C" {

DWORD kvutls_init_gost(KvGostKeyCallbacks *table, const DWORD *room, void *, DWORD *needed) {
    if (room == nullptr || needed == nullptr) return 0xC00000E5;
    *needed = sizeof(KvGostKeyCallbacks);
    if (table == nullptr) return 0;
    if (*room < sizeof(KvGostKeyCallbacks)) return NTE_NO_MEMORY;
    *table = KvGostKeyCallbacks{};
    using namespace zt::ssp::ike;
    table->CreateEphemFn = CreateEphem;
    table->deSerializePubKeyFn = DeSerializePubKey;
    table->DestroyPrivKeyFn = DestroyPrivKey;
    table->DestroyPubKeyFn = DestroyPubKey;
    table->CreateProvFn = CreateProv;
    table->CreatePSKFn = CreatePSK;
    table->KvSecTableA = InitSecurityInterfaceA();
    return 0;
}

DWORD kvutls_shutdown_gost(void) { return 0; }

}  // extern "C"
