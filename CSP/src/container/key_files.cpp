// The key and mask files of a container in the GOST format: the keys stored masked by the mask file's bytes and
// enciphered under the password (or another container's key), and the mask file carrying the container
// generator's seed for the loader.
#include <sys/random.h>

#include <cstring>

#include <openssl/evp.h>

#include <gost/ccontext.h>
#include <gost/gr3413.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <gost/modes.h>
#include <math/mpint.h>
#include <random/prsg.h>
#include <secmem/secmem.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier/layer.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "container/file_set.h"
#include "container/header.h"
#include "container/key_files.h"
#include "container/key_protection.h"
#include "exportable_keys.h"
#include "keycontainer.h"
#include "provider/params.h"
#include "provider/pool_secret.h"

namespace {

using zt::carrier::LastErrorOr;

constexpr DWORD kSeedBytes = 44;
constexpr DWORD kSeedBytesV1 = 48;
constexpr DWORD kShareBytes = 32;
constexpr DWORD kMaxKey = 64;
constexpr DWORD kMacBytes = 4;
constexpr DWORD kFreshBytes = 32;

zt::carrier::SeedExportHook gSeedHook = nullptr;

DWORD Length(const KeyMaterial *key) { return key != nullptr && key->keyShare != nullptr ? key->keyShare->length : 0; }

// A key to store: a duplicate of the set's key, or a random placeholder for a split container whose real keys
// its parts hold.
KeyMaterial *KeyToStore(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const KeyMaterial *source, bool placeholder) {
    if (!placeholder) return source != nullptr ? DuplicateKeyMaterial_(ctx, generator, source, 0) : nullptr;
    BYTE random[kShareBytes];
    const zt::WipeOnExit wipe(random);
    if (make_random_wrap(ctx, generator, random, kShareBytes, 0, nullptr) == 0) return nullptr;
    return CreateUserKeyMaterial(ctx, generator, random, kShareBytes, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
}

ALG_ID MacAlgorithm(const CRYPT_PARAMS *params) {
    if (params->kind == CRYPT_PARAMS_KIND_MAGMA) return CALG_GR3412_2015_M;
    if (params->kind == CRYPT_PARAMS_KIND_KUZNYECHIK) return CALG_GR3412_2015_K;
    return CALG_G28147;
}

struct Work {
    _KV_CALL_CTX_ *ctx;
    // The records to encode live in pool memory their holders wipe; keys and masks point into it.
    zt::SecretBytes keysHeld;
    zt::SecretBytes masksHeld;
    ASN1T_GostPrivateKeys *keys = nullptr;
    ASN1T_GostPrivateMasks *masks = nullptr;
    KeyMaterial *first = nullptr;
    KeyMaterial *second = nullptr;
    zt::SecretBytes mask;
    CContext *context = nullptr;
    zt::SecretArray<BYTE, kSeedBytesV1> seed;

    explicit Work(_KV_CALL_CTX_ *c) : ctx(c) {}
    ~Work() {
        DestroyKeyMaterial(ctx, first);
        DestroyKeyMaterial(ctx, second);
        CContextDestroyContext(ctx, context);
    }
    Work(const Work &) = delete;
    Work &operator=(const Work &) = delete;
};

// Version 1: the first key MACed, added to the password's hash and enciphered under the mask file's key.
DWORD StoreVersion1(Work &w, CRYPT_PARAMS *P, CRYPT_PARAMS *hashParams, const char *password) {
    KeyMaterial *key = w.first;
    if (Length(key) != kShareBytes || key->maskShare == nullptr || w.context == nullptr) return NTE_BAD_KEY_STATE;
    if (!CContextG28147ImitMaskSinglePass(w.ctx, w.keys->privateKeysMac.data, key->keyShare->data, key->maskShare->data,
                                          kShareBytes, w.context, P->tables, 1))
        return NTE_BAD_KEY_STATE;
    w.keys->privateKeysMac.numocts = kMacBytes;
    w.keys->m.privateKeysMacPresent = 1;
    BYTE hash[kShareBytes];
    const zt::WipeOnExit wipe(hash);
    if (!hash_password(w.ctx, password != nullptr ? password : "", hashParams, hash))
        return LastErrorOr(w.ctx, NTE_FAIL);
    BigAdd(key->keyShare->data, hash, key->keyShare->data, kShareBytes);
    std::memcpy(w.keys->primaryPrivateKey.data, key->keyShare->data, kShareBytes);
    if (!CContextG28147EncryptMaskECB(w.ctx, w.keys->primaryPrivateKey.data, key->maskShare->data, kShareBytes,
                                      w.context, P->tables, GOST_MASK_INPUT, 0, 1))
        return NTE_BAD_KEY_STATE;
    w.keys->primaryPrivateKey.numocts = kShareBytes;
    std::memcpy(w.masks->mask.data, w.seed.data(), kShareBytes);
    w.masks->mask.numocts = kShareBytes;
    return 0;
}

// The bytes of the mask that a key of this length takes: the last 32 for a 32-byte key, all 64 for a 64-byte one.
const BYTE *MaskFor(const BYTE *mask, DWORD L, DWORD keyLength) { return mask + (L - keyLength); }

DWORD StoreVersion24(Work &w, PRSGenerator *generator, const set_info *set, CRYPT_PARAMS *P, const char *password,
                     DWORD L, DWORD randomLength) {
    const DWORD n1 = Length(w.first), n2 = Length(w.second);
    if (RemaskKeyMaterialMULGFQ_Fix(w.ctx, MaskFor(w.mask.data(), L, n1), n1, w.first, nullptr) != 1)
        return LastErrorOr(w.ctx, NTE_FAIL);
    if ((set->flags & SET_INFO_SECOND_KEY) != 0) {
        if (w.second == nullptr || n2 == 0) return NTE_FAIL;
        if (RemaskKeyMaterialMULGFQ_Fix(w.ctx, MaskFor(w.mask.data(), L, n2), n2, w.second, nullptr) != 1)
            return LastErrorOr(w.ctx, NTE_FAIL);
    }
    BYTE *firstShare = w.keys->primaryPrivateKey.data;
    BYTE *secondShare = w.second != nullptr ? w.keys->secondaryPrivateKey.data : nullptr;
    std::memcpy(firstShare, w.first->keyShare->data, n1);
    if (secondShare != nullptr) std::memcpy(secondShare, w.second->keyShare->data, n2);
    CRYPT_PARAMS *hashParams = set->key_protection[1];
    if (set->enc_carrier != nullptr) {
        if (const DWORD rc = encrypt_private_key(w.ctx, generator, hashParams, P, nullptr, set->enc_carrier, 1,
                                                 firstShare, n1, secondShare, n2, nullptr, 0, nullptr, 0);
            rc != 0)
            return rc;
    }
    if (const DWORD rc = encrypt_private_key(w.ctx, generator, hashParams, P, password,
                                             set->auth_source == 2 ? set->enc_parent : nullptr, 1, firstShare, n1,
                                             secondShare, n2, w.masks->randomStatus.data, randomLength, nullptr, 0);
        rc != 0)
        return rc;
    w.keys->primaryPrivateKey.numocts = n1;
    if (secondShare != nullptr) {
        w.keys->secondaryPrivateKey.numocts = n2;
        w.keys->m.secondaryPrivateKeyPresent = 1;
    }
    std::memcpy(w.masks->mask.data, w.mask.data(), L);
    w.masks->mask.numocts = L;
    return 0;
}

template <class T>
DWORD EncodeInto(ASN1CTXT *codec, int (*encode)(ASN1CTXT *, T *, ASN1TagType), T *value, BYTE *buffer, DWORD size,
                 BYTE **out, DWORD *length) {
    if (xe_setp(codec, buffer, size) != 0) return NTE_BAD_KEY_STATE;
    const int encoded = encode(codec, value, ASN1EXPL);
    if (encoded <= 0) return NTE_BAD_KEY_STATE;
    *out = xe_getp(codec);
    *length = static_cast<DWORD>(encoded);
    return 0;
}

bool ForeignFormat(ALG_ID algId) {
    return algId == CALG_ECDSA || algId == CALG_ECDH || algId == CALG_RSA_SIGN || algId == CALG_RSA_KEYX ||
           is_foreign_secret_key(algId);
}

}  // namespace

namespace zt::carrier {

void SetSeedExportHookForTests(SeedExportHook hook) { gSeedHook = hook; }

bool SeedMixedWithFresh(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const BYTE *seed, DWORD length) {
    constexpr DWORD kMaxSeed = 64;
    if (seed == nullptr || length == 0 || length > kMaxSeed) return false;
    BYTE input[kMaxSeed + kFreshBytes];
    BYTE digest[EVP_MAX_MD_SIZE];
    const zt::WipeOnExit wipeInput(input);
    const zt::WipeOnExit wipeDigest(digest);
    std::memcpy(input, seed, length);
    if (getrandom(input + length, kFreshBytes, 0) != static_cast<ssize_t>(kFreshBytes)) return false;
    unsigned int digestLength = 0;
    if (EVP_Digest(input, length + kFreshBytes, digest, &digestLength, EVP_sha512(), nullptr) != 1 ||
        digestLength < length)
        return false;
    return PRSGSetRandomSeed(ctx, generator, digest, length) != FALSE;
}

}  // namespace zt::carrier

DWORD format_master(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, PRSGenerator *generator,
                    const kcar_password *password, ASN1CTXT *codec, BYTE *keyBuffer, DWORD keyBufferSize,
                    BYTE *maskBuffer, DWORD maskBufferSize, ALG_ID firstAlgId, BYTE **keyFile, DWORD *keyFileLength,
                    BYTE **maskFile, DWORD *maskFileLength) {
    if (params == nullptr || params->set_info == nullptr || codec == nullptr || keyBuffer == nullptr ||
        maskBuffer == nullptr || keyFile == nullptr || keyFileLength == nullptr || maskFile == nullptr ||
        maskFileLength == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (ForeignFormat(firstAlgId))
        return format_foreign_master(ctx, container, params, generator, password, codec, keyFile, keyFileLength,
                                     maskFile, maskFileLength);
    const set_info *set = params->set_info;
    const DWORD version = set->header_version;
    Work w(ctx);
    w.keysHeld = zt::provider::PoolSecret(ctx, sizeof(ASN1T_GostPrivateKeys), KV_POOL_KEY_SHARE);
    w.masksHeld = zt::provider::PoolSecret(ctx, sizeof(ASN1T_GostPrivateMasks), KV_POOL_MASK_SHARE);
    if (!w.keysHeld || !w.masksHeld) return NTE_NO_MEMORY;
    w.keys = reinterpret_cast<ASN1T_GostPrivateKeys *>(w.keysHeld.data());
    w.masks = reinterpret_cast<ASN1T_GostPrivateMasks *>(w.masksHeld.data());
    std::memset(w.keys, 0, sizeof *w.keys);
    std::memset(w.masks, 0, sizeof *w.masks);

    const carrier_key *keys = set->keys;
    CRYPT_PARAMS *P = is_gost_secret_key(keys[0].alg_id) ? keys[0].key_params : set->key_protection[0];
    if (P == nullptr) return NTE_FAIL;
    const char *secret = nullptr;
    const bool split = set->auth_source == 3;
    if (set->auth_source == 1) {
        if (zt::carrier::SoftwarePasswordAuth(params) && (set->flags & SET_INFO_PASSWORD) != 0 && password != nullptr)
            secret = password->text;
    } else if (version == 1) {
        return SCARD_W_WRONG_CHV;
    }
    if ((w.first = KeyToStore(ctx, generator, keys[0].private_key, split)) == nullptr) return NTE_BAD_KEY_STATE;
    if (version == 1) {
        if (w.first->maskType == KEY_MASK_MULGFQ && RemaskKeyMaterialToADD32(ctx, generator, w.first, nullptr) != 1)
            return NTE_BAD_KEY_STATE;
    } else if ((set->flags & SET_INFO_SECOND_KEY) != 0) {
        if ((w.second = KeyToStore(ctx, generator, keys[1].private_key, split)) == nullptr) return NTE_BAD_KEY_STATE;
    }
    DWORD L = kShareBytes;
    if (Length(w.first) > L) L = Length(w.first);
    if (Length(w.second) > L) L = Length(w.second);
    if (L > kMaxKey) return NTE_BAD_KEY_STATE;

    if (!(w.mask = zt::provider::PoolSecret(ctx, kMaxKey, KV_POOL_MASK_SHARE))) return NTE_NO_MEMORY;
    std::memset(w.mask.data(), 0, kMaxKey);
    rSetLastError(ctx, 0);
    if (L > kShareBytes && make_random_wrap(ctx, generator, w.mask.data(), L - kShareBytes, 0, nullptr) == 0)
        return LastErrorOr(ctx, NTE_FAIL);
    const DWORD seedLength = version == 1 ? kSeedBytesV1 : kSeedBytes;
    if (!PRSGSetRandomSeed(ctx, generator, nullptr, 0) || !PRSGGetRandomSeed(generator, w.seed.data(), seedLength))
        return LastErrorOr(ctx, NTE_FAIL);
    if (gSeedHook != nullptr) gSeedHook(w.seed.data(), kSeedBytes);
    // The exported seed stays out of later draws: whoever reads the mask file cannot foresee salts or nonces.
    if (!zt::carrier::SeedMixedWithFresh(ctx, generator, w.seed.data(), kSeedBytes)) return LastErrorOr(ctx, NTE_FAIL);
    std::memcpy(w.mask.data() + L - kShareBytes, w.seed.data(), kShareBytes);

    const ALG_ID macAlgId = MacAlgorithm(P);
    KeyMaterial *macKey =
        CreateUserKeyMaterial(ctx, generator, w.seed.data(), kShareBytes, KEY_OPTION_MASK,
                              macAlgId == CALG_GR3412_2015_K ? KEY_MASK_ADD2 : KEY_MASK_ADD32, nullptr, 0);
    const DWORD randomLength = seedLength - kShareBytes;
    BYTE mac[16] = {};
    if (const DWORD rc = get_imito_4(ctx, generator, macKey, macAlgId, P, w.seed.data() + kShareBytes, randomLength,
                                     mac, version == 1 ? &w.context : nullptr);
        rc != 0)
        return rc;
    std::memcpy(w.masks->maskMac.data, mac, kMacBytes);
    w.masks->maskMac.numocts = kMacBytes;
    std::memcpy(w.masks->randomStatus.data, w.seed.data() + kShareBytes, randomLength);
    w.masks->randomStatus.numocts = randomLength;

    const DWORD rc = version == 1 ? StoreVersion1(w, P, set->key_protection[1], secret)
                                  : StoreVersion24(w, generator, set, P, secret, L, randomLength);
    if (rc != 0) return rc;
    if (EncodeInto(codec, asn1E_GostPrivateMasks, w.masks, maskBuffer, maskBufferSize, maskFile, maskFileLength) != 0 ||
        EncodeInto(codec, asn1E_GostPrivateKeys, w.keys, keyBuffer, keyBufferSize, keyFile, keyFileLength) != 0)
        return NTE_BAD_KEY_STATE;
    return 0;
}
