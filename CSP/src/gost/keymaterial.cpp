// Key material and data blobs: creation, duplication, checksums and destruction.
#include <openssl/crypto.h>

#include <cstring>

#include <math/montgomery.h>
#include <math/mpint.h>
#include <provider/csp.h>
#include <provider/pool_secret.h>
#include <random/shared_modulus.h>
#include <winapi/errors.h>

#include "keymaterial_internal.h"

namespace zt::gost {

bool DrawRandom(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, BYTE *out, DWORD length, DWORD refill) {
    PRSGenerator *source = PRSGForCall(ctx, generator);
    return source != nullptr && source->MakeRandom(ctx, source, out, length, refill) != 0;
}

bool GeneratorUsable(PRSGenerator *generator) {
    return generator != nullptr && generator->IsRandomInited(generator) != 0;
}

const KV_OID *SharedModulusOid() { return reinterpret_cast<const KV_OID *>(id_shared_secret_common_modulus_oid); }

}  // namespace zt::gost

using namespace zt::gost;

namespace {

uint64_t LoadLe64(const BYTE *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

DWORD ChecksumOf(const DataBlob *blob) {
    DWORD checksum;
    CheckMem32_DWORD(blob->data, blob->length >> 2, &checksum);
    return checksum;
}

// The number 1 in n bytes.
void SetOne(BYTE *out, DWORD n) {
    std::memset(out, 0, n);
    out[0] = 1;
}

// Resolves the parameter OID of new key material: the OID to store and the group order, if any.
bool ResolveParameters(_KV_CALL_CTX_ *ctx, const KV_OID *oid, DWORD maskType, const KV_OID **stored, const DWORD **q) {
    *stored = oid;
    *q = nullptr;
    if (oid == nullptr) return true;
    if (CRYPT_PARAMS_ENTRY *entry = FindeOIDPointer(ctx, oid)) {
        if (entry->params == nullptr) return false;
        *stored = entry->row != nullptr ? entry->row->oid : oid;
        if (maskType == KEY_MASK_MULGFQ) {
            *q = getQ32ByCRYPT_PARAMS(entry->params);
            if (*q == nullptr) return false;
        }
        return true;
    }
    if (OidEqual(oid, SharedModulusOid())) {
        *stored = SharedModulusOid();
        *q = pdwSharedSecretCommonModulus;
    }
    return true;
}

bool AllZero(const BYTE *data, DWORD n) {
    BYTE acc = 0;
    for (DWORD i = 0; i < n; ++i) acc |= data[i];
    return acc == 0;
}

}  // namespace

extern "C" {

DataBlob *CreateDataBlob(_KV_CALL_CTX_ *ctx, const void *source, DWORD length, DWORD pool, DWORD own, DWORD options) {
    if (length == 0 || (source == nullptr && own == 0)) return nullptr;
    auto *blob = static_cast<DataBlob *>(rAllocMemory(ctx, sizeof(DataBlob), pool));
    if (blob == nullptr) return nullptr;
    std::memset(blob, 0, sizeof(*blob));
    blob->length = length;
    blob->flags = pool & DATA_BLOB_POOL_MASK;
    if (source != nullptr && own == 0) {
        blob->data = static_cast<BYTE *>(const_cast<void *>(source));
    } else {
        blob->data = static_cast<BYTE *>(rAllocMemory(ctx, length, pool));
        if (blob->data == nullptr) {
            rFreeMemory(ctx, blob, pool & ~KV_POOL_NO_ZERO);
            return nullptr;
        }
        if (source != nullptr) {
            // A copy by whole 32-bit words gives the same bytes on this little-endian engine.
            std::memcpy(blob->data, source, (options & DATA_BLOB_BY_WORDS) != 0 ? (length & ~3u) : length);
        }
        blob->flags |= DATA_BLOB_OWN;
    }
    if ((options & DATA_BLOB_CHECKSUM) != 0) blob->checksum = ChecksumOf(blob);
    return blob;
}

DataBlob *DuplicateDataBlob(_KV_CALL_CTX_ *ctx, const DataBlob *blob) {
    if (blob == nullptr) {
        rSetLastError(ctx, NTE_BAD_DATA);
        return nullptr;
    }
    const DWORD pool = blob->flags & DATA_BLOB_POOL_MASK;
    auto *copy = static_cast<DataBlob *>(rAllocMemory(ctx, sizeof(DataBlob), pool | KV_POOL_NO_ZERO));
    if (copy == nullptr) return nullptr;
    *copy = *blob;
    if ((blob->flags & DATA_BLOB_OWN) != 0) {
        copy->data = static_cast<BYTE *>(rAllocMemory(ctx, blob->length, pool | KV_POOL_NO_ZERO));
        if (copy->data == nullptr) {
            rFreeMemory(ctx, copy, pool);
            return nullptr;
        }
        std::memcpy(copy->data, blob->data, blob->length);
    }
    return copy;
}

void DestroyDataBlob(_KV_CALL_CTX_ *ctx, DataBlob *blob) {
    if (blob == nullptr) return;
    const DWORD pool = blob->flags & DATA_BLOB_POOL_MASK;
    if ((blob->flags & DATA_BLOB_OWN) != 0) {
        // Owned bytes go back with the mark of a destroyed blob in every position.
        zt::SecretBytes data = zt::provider::AdoptPoolSecret(ctx, blob->data, blob->length, pool);
        data.wipeWith(DATA_BLOB_WIPE_BYTE);
    }
    rFreeMemory(ctx, blob, pool);
}

void CheckMem32_DWORD(const void *data, DWORD words, DWORD *checksum) {
    const auto *p = static_cast<const BYTE *>(data);
    uint64_t a = 0x123456789abcdef0ull, b = 0xeeeeeeeeeeeeeeecull;
    while (words >= 4) {
        a += LoadLe64(p);
        b += LoadLe64(p + 8);
        p += 16;
        words -= 4;
    }
    if (words >= 2) {
        const uint64_t v = LoadLe64(p);
        a += v;
        b += v;
        p += 8;
        words -= 2;
    }
    if (words == 1) {
        DWORD w;
        std::memcpy(&w, p, 4);
        a += w;
        b += w;
    }
    *checksum =
        static_cast<DWORD>(a) ^ static_cast<DWORD>(a >> 32) ^ static_cast<DWORD>(b) ^ static_cast<DWORD>(b >> 32);
}

int VerifyMem32_DWORD(const void *data, DWORD words, DWORD expected) {
    DWORD checksum;
    CheckMem32_DWORD(data, words, &checksum);
    return checksum == expected ? 1 : 0;
}

int CreateUserKeyData(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, BYTE *out, DWORD n, const DWORD *modulus,
                      DWORD forbidden) {
    const DWORD words = n / 4;
    DWORD m = n;
    if (modulus != nullptr) {
        m = 4 * static_cast<DWORD>(find_last_nonzero(modulus, static_cast<int>(words)) + 1);
        std::memset(out + m, 0, n - m);
    }
    auto draw = [&] { return DrawRandom(ctx, generator, out, m, 1); };
    auto belowModulus = [&] {
        return modulus == nullptr || ncmp(reinterpret_cast<const DWORD *>(out), modulus, static_cast<int>(n / 2)) < 0;
    };
    auto notTrivial = [&] {
        DWORD high = 0;
        for (DWORD i = 1; i < words; ++i) high |= reinterpret_cast<const DWORD *>(out)[i];
        BYTE tail = 0;
        for (DWORD i = 4 * words; i < n; ++i) tail |= out[i];
        if (high != 0 || tail != 0) return true;
        if (n < 4) return false;
        const DWORD low = reinterpret_cast<const DWORD *>(out)[0];
        return low != 0 && low != forbidden;
    };
    if (!draw()) return 0;
    for (;;) {
        while (!belowModulus()) {
            if (!draw()) return 0;
        }
        if (notTrivial()) return 1;
        if (!draw()) return 0;
    }
}

int CheckKeyData(BYTE *value, const DWORD *modulus, DWORD forbidden, DWORD n) {
    auto *words = reinterpret_cast<DWORD *>(value);
    const int units = static_cast<int>(n / 2);
    while (ncmp(words, modulus, units) >= 0) nsub0(words, modulus, units);
    DWORD high = 0;
    for (DWORD i = 1; i < n / 4; ++i) high |= words[i];
    if (high != 0) return 1;
    return words[0] != 0 && words[0] != forbidden ? 1 : 0;
}

KeyMaterial *CreateUserKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const BYTE *source, DWORD n,
                                   DWORD options, DWORD maskType, const KV_OID *parameterOid, DWORD wordSource) {
    auto *key = static_cast<KeyMaterial *>(rAllocMemory(ctx, sizeof(KeyMaterial), KV_POOL_DATA));
    if (key == nullptr) return nullptr;
    std::memset(key, 0, sizeof(*key));
    key->keyShare = CreateDataBlob(ctx, nullptr, n, KV_POOL_KEY_SHARE, 1, DATA_BLOB_CHECKSUM);
    DWORD maskLength = 0;
    if ((options & KEY_OPTION_MASK) != 0) {
        maskLength = n;
    } else if (maskType == KEY_MASK_MULGFQ && (options & KEY_OPTION_POINT_Z) != 0) {
        maskLength = n / 2;
    } else if (maskType == KEY_MASK_MULGFQ && (options & KEY_OPTION_POINT_ZT) != 0) {
        maskLength = n;
    }
    bool built = key->keyShare != nullptr;
    if (built && maskLength != 0) {
        key->maskShare = CreateDataBlob(ctx, nullptr, maskLength, KV_POOL_MASK_SHARE, 1, 0);
        built = key->maskShare != nullptr;
    }
    if (!built || !InitUserKeyMaterial(ctx, generator, key, source, n, options, maskType, parameterOid, wordSource)) {
        DestroyKeyMaterial(ctx, key);
        return nullptr;
    }
    return key;
}

int InitUserKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *key, const BYTE *source, DWORD n,
                        DWORD options, DWORD maskType, const KV_OID *parameterOid, DWORD wordSource) {
    if (key == nullptr || key->keyShare == nullptr) return 0;
    const KV_OID *storedOid;
    const DWORD *q;
    if (!ResolveParameters(ctx, parameterOid, maskType, &storedOid, &q)) return 0;
    if (maskType == KEY_MASK_MULGFQ && source != nullptr && (n == 0 || AllZero(source, n))) return 0;

    BYTE *K = key->keyShare->data;
    BYTE *M = key->maskShare != nullptr ? key->maskShare->data : nullptr;
    const bool entropy = (options & KEY_OPTION_ENTROPY) != 0;
    const bool point = maskType == KEY_MASK_MULGFQ && (options & (KEY_OPTION_POINT_Z | KEY_OPTION_POINT_ZT)) != 0;
    if (source != nullptr && !entropy) {
        if (point && M != nullptr) {
            if (wordSource != 0) {
                std::memcpy(K, source, n);
                SetOne(M, key->maskShare->length);
            } else {
                const DWORD whole = n & ~15u;
                std::memcpy(K, source, whole);
                std::memcpy(M, source + whole, (options & KEY_OPTION_POINT_ZT) != 0 ? whole : whole / 2);
            }
        } else {
            std::memcpy(K, source, n);
        }
    }
    if ((source == nullptr || entropy) && GeneratorUsable(generator)) {
        if (!CreateUserKeyData(ctx, generator, K, n, q, 1)) return 0;
    }
    if (source != nullptr && entropy) {
        if (n != 32 && n != 64) return 0;
        zt::SecretBytes t = zt::provider::PoolSecret(ctx, n, KV_POOL_DATA);
        if (!t) return 0;
        std::memcpy(t.data(), source, n);
        bool ok = true;
        if (maskType == KEY_MASK_MULGFQ && q != nullptr) {
            if (!CheckKeyData(t.data(), q, 0, n)) SetOne(t.data(), n);
            auto *k32 = reinterpret_cast<DWORD *>(K);
            ok = mmul(ctx, k32, k32, reinterpret_cast<const DWORD *>(t.data()), q, static_cast<int>(n / 2)) != 0;
        }
        t.reset();
        if (!ok) return 0;
    }
    if ((options & KEY_OPTION_MASK) != 0 && M != nullptr) {
        if (GeneratorUsable(generator) && !CreateUserKeyData(ctx, generator, M, n, q, 1)) return 0;
        if (source != nullptr && !entropy) {
            auto *k32 = reinterpret_cast<DWORD *>(K);
            const auto *m32 = reinterpret_cast<const DWORD *>(M);
            if (maskType == KEY_MASK_MULGFQ && q != nullptr) {
                if (!mmul(ctx, k32, m32, k32, q, static_cast<int>(n / 2))) return 0;
            } else if (maskType == KEY_MASK_ADD2) {
                Excl_OR_Add(K, M, K, n);
            } else if (maskType == KEY_MASK_ADD32) {
                BigAdd(K, M, K, n);
            }
        }
    }
    key->parameterOid = storedOid;
    key->maskType = maskType;
    CheckKeyMaterial(key);
    return 1;
}

void CheckKeyMaterial(KeyMaterial *key) {
    const DWORD keySum = ChecksumOf(key->keyShare);
    if (key->maskShare != nullptr) {
        key->maskShare->checksum = ChecksumOf(key->maskShare);
        key->keyShare->checksum = keySum + key->maskShare->checksum;
    } else {
        key->keyShare->checksum = keySum;
    }
}

int VerifyKeyMaterial(const KeyMaterial *key) {
    if (key == nullptr || key->keyShare == nullptr) return 0;
    const DWORD keySum = ChecksumOf(key->keyShare);
    if (key->maskShare == nullptr) return keySum == key->keyShare->checksum ? 1 : 0;
    const DWORD maskSum = ChecksumOf(key->maskShare);
    return (maskSum == key->maskShare->checksum && keySum == key->keyShare->checksum - key->maskShare->checksum) ? 1
                                                                                                                 : 0;
}

void DestroyKeyMaterial(_KV_CALL_CTX_ *ctx, KeyMaterial *key) {
    if (key == nullptr) return;
    DestroyDataBlob(ctx, key->keyShare);
    DestroyDataBlob(ctx, key->maskShare);
    rFreeMemory(ctx, key, KV_POOL_DATA);
}

int CmpKeyMaterial(const KeyMaterial *a, const KeyMaterial *b) {
    if (a->keyShare->length != b->keyShare->length || a->maskShare == nullptr || b->maskShare == nullptr) return 0;
    const DWORD words = a->keyShare->length / 4;
    DWORD diff = 0;
    for (DWORD i = 0; i < words; ++i) {
        DWORD ka, ma, kb, mb;
        std::memcpy(&ka, a->keyShare->data + 4 * i, 4);
        std::memcpy(&ma, a->maskShare->data + 4 * i, 4);
        std::memcpy(&kb, b->keyShare->data + 4 * i, 4);
        std::memcpy(&mb, b->maskShare->data + 4 * i, 4);
        diff |= (ka - ma) ^ (kb - mb);
    }
    return diff == 0 ? 1 : 0;
}

void DestroyKeyPair(_KV_CALL_CTX_ *ctx, CRYPT_KEY_PAIR *keyPair) {
    if (keyPair == nullptr) return;
    DestroyKeyMaterial(ctx, keyPair->privateKey);
    DestroyKeyMaterial(ctx, keyPair->publicKey);
    DestroyDataBlob(ctx, keyPair->publicTable);
    DestroyKdfTreeRecord(ctx, keyPair->kdfTree);
    rFreeMemory(ctx, keyPair, KV_POOL_DATA);
}

void DestroyKdfTreeRecord(_KV_CALL_CTX_ *ctx, KDF_TREE_RECORD *record) {
    if (record == nullptr) return;
    zt::provider::ReleasePoolSecret(ctx, record->seed, record->seedLength, KV_POOL_DATA);
    zt::provider::ReleasePoolSecret(ctx, record->label, record->labelLength, KV_POOL_DATA);
    zt::provider::ReleasePoolSecret(ctx, record, sizeof *record, KV_POOL_DATA);
}
}
