// UEC master keys: a secret GOST key (0xC62E) kept on the carrier in the signature key's place, with its usage
// period and derive counter as private-key extensions of the container; made from a hash value or at random,
// opened from the carrier, or stored when one is imported.
#include <cstdio>
#include <cstring>

#include <asn1rt/asn1rt.h>
#include <gost/keymaterial.h>
#include <gost/owned_key_material.h>
#include <gost/masking.h>
#include <math/curve.h>
#include <random/prsg.h>
#include <secmem/secmem.h>
#include <support/registry.h>
#include <support/supporttime.h>
#include <winapi/errors.h>

#include "certext.h"
#include "provider/hash_state.h"
#include "keycontainer.h"
#include "provider/clock.h"
#include <asn1rt/scoped_context.h>
#include "provider/container.h"
#include "provider/frame.h"
#include "provider/hash.h"
#include "provider/key_objects.h"
#include "provider/kvtrace.h"
#include "provider/params.h"
#include "provider/session_key.h"
#include "provider/uec.h"
#include "provider/user_keys.h"

namespace {

constexpr DWORD kUsagePeriodArc = 5;
constexpr DWORD kDeriveCounterArc = 6;
constexpr DWORD kSign2001Kind = 36;
constexpr DWORD kHashSetKind = 30;
constexpr DWORD kKeyBytes = 32;
constexpr DWORD kFromValue = 1;
constexpr DWORD kAtRandom = 0x101;
constexpr DWORD kSessionPermissions = 0xFB;
constexpr DWORD kOutside = 0x4000;
constexpr long kDefaultStartCount = 1000000;
constexpr char kStartCountPath[] = "\\config\\KeyParameters\\UECMasterStartCount";

bool Text(const SYSTEMTIME &t, char (&text)[16]) {
    return std::snprintf(text, sizeof text, "%4hu%02hu%02hu%02hu%02hu%02huZ", t.wYear, t.wMonth, t.wDay, t.wHour,
                         t.wMinute, t.wSecond) == 15;
}

bool Parse(const char *text, SYSTEMTIME *t) {
    *t = SYSTEMTIME{};
    return text != nullptr && std::sscanf(text, "%4hu%02hu%02hu%02hu%02hu%02hu", &t->wYear, &t->wMonth, &t->wDay,
                                          &t->wHour, &t->wMinute, &t->wSecond) == 6;
}

struct Times {
    SYSTEMTIME *start;
    SYSTEMTIME *end;
};

int DecodePeriod(const BYTE *der, DWORD length, void *data) {
    auto *times = static_cast<Times *>(data);
    ASN1ScopedContext codec;
    ASN1T_PrivateKeyUsagePeriod period{};
    if (!codec.ready() || xd_setp(codec.get(), der, length) != 0 ||
        asn1D_PrivateKeyUsagePeriod(codec.get(), &period, ASN1EXPL, 0) != 0)
        return -1;
    SYSTEMTIME parsed{};
    if (times->start != nullptr) *times->start = SYSTEMTIME{};
    if (times->end != nullptr) *times->end = SYSTEMTIME{};
    if (period.m.notBeforePresent) {
        if (!Parse(period.notBefore, &parsed)) return -1;
        if (times->start != nullptr) *times->start = parsed;
    }
    if (period.m.notAfterPresent) {
        if (!Parse(period.notAfter, &parsed)) return -1;
        if (times->end != nullptr) *times->end = parsed;
    }
    return 1;
}

int DecodeCounter(const BYTE *der, DWORD length, void *data) {
    ASN1ScopedContext codec;
    ASN1T_UecSymmetricKeyDeriveCounter counter{};
    if (!codec.ready() || xd_setp(codec.get(), der, length) != 0 ||
        asn1D_UecSymmetricKeyDeriveCounter(codec.get(), &counter, ASN1EXPL, 0) != 0)
        return -1;
    if (data != nullptr) *static_cast<DWORD *>(data) = static_cast<DWORD>(counter);
    return 1;
}

DWORD StartCount() {
    long count = 0;
    return support_registry_get_long(kStartCountPath, &count) == 0 ? static_cast<DWORD>(count) : kDefaultStartCount;
}

// The signature-key parameter set of the container, connected from the default GOST R 34.10-2001 set when
// the container has none yet.
CRYPT_PARAMS *SignatureSet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
    CRYPT_PARAMS *set = KvCKeyParams(container, 1);
    if (set == nullptr) set = get_ec_params_by_algid(ctx, container, CALG_GR3410EL, 512);
    if (set == nullptr) set = connect_container_lpcrypt_params(ctx, kSign2001Kind, nullptr);
    if (set != nullptr) set = KvCBindKeyParams(container, 1, set);
    if (set == nullptr || set->curve == nullptr) {
        return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "ConnectContainerCryptParams_2 fail");
    }
    return set;
}

DWORD FlagsWord(const CRYPT_PARAMS *set, DWORD flags) { return (set->curve->len << 19) | (flags & 0xFFFFu); }

// Writes the material to the carrier as the signature key (GOST R 34.10-2001) of the set.
bool WriteToCarrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KeyMaterial *material, CRYPT_PARAMS *set,
                    DWORD flagsWord) {
    const KvCNewKeyRecord description{nullptr, CALG_GR3410EL, AT_SIGNATURE, flagsWord, set, nullptr, nullptr, 0, 1};
    if (KvCCarrierFunctions()->kcar_set_material(ctx, container, container->carrier, material, 0, set, &description))
        return true;
    KVC_TRACE_ERROR(ctx, "kcar_set_material fail");
    return false;
}

// The derive counter and a usage period from now to the end of a new key's validity.
bool StartPeriod(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
    SYSTEMTIME now{};
    if (!KvCGetSystemTime(ctx, &now)) return false;
    const SYSTEMTIME end = CalculateKeyValidityTime(now, is_simple_csp(ctx, container) ? 0 : 1);
    const DWORD counter = StartCount();
    return set_uec_params(ctx, container, &counter, &now, &end) != FALSE;
}

// The 32-byte key value a hash object gives; false with the code.
bool ValueOfHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, BYTE *value) {
    switch (hash->algId) {
    case CALG_GR3411:
    case CALG_GR3411_2012_256:
    case CALG_GR3411_2012_512:
    case CALG_GR3411_HMAC:
    case CALG_GR3411_HMAC_REVERSED:
    case CALG_GR3411_KEYED: {
        BYTE whole[64];
        DWORD length = sizeof whole;
        bool ok = GetHashParam(ctx, container, hash, HP_HASHVAL, whole, &length) && length >= kKeyBytes;
        if (ok) std::memcpy(value, whole, kKeyBytes);
        zt::SecureWipe(whole, sizeof whole);
        // The keyed hash's value becomes a key as it does for a session key: encrypted under the hash's key.
        if (ok && hash->algId == CALG_GR3411_KEYED) ok = EncryptKeyedHashValue(ctx, hash, value, kKeyBytes) != FALSE;
        return ok;
    }
    case CALG_UEC_GATHER_HASH:
        return zt::provider::UecGatheredValue(ctx, hash, value);
    default:
        rSetLastError(ctx, NTE_BAD_ALGID);
        return false;
    }
}

// A session-key object of algId over the material (taken over), masked the session key's way.
CRYPT_KEY_OBJECT *SessionKeyOf(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, KeyMaterial *material,
                               CRYPT_PARAMS *set, DWORD flagsWord) {
    const KvCKeyFamilies *f = KvCKeyFamilyTable();
    CRYPT_KEY_OBJECT *key = nullptr;
    if (RemaskKeyMaterialAnyEx(ctx, container->generator, material, set, KEY_MASK_ADD32) == 1 &&
        f->CreateSessionKey != nullptr)
        key = f->CreateSessionKey(ctx, container, algId, flagsWord, material, SESSION_SOURCE_MATERIAL,
                                  kSessionPermissions);
    if (key == nullptr) {
        DestroyKeyMaterial(ctx, material);
        KVC_TRACE_ERROR(ctx, "CreateSessionKey fail");
        if (rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
        return nullptr;
    }
    key->header.algId = algId;
    return key;
}

}  // namespace

extern "C" {

BOOL set_uec_params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const DWORD *counter, const SYSTEMTIME *start,
                    const SYSTEMTIME *end) {
    if (start != nullptr || end != nullptr) {
        char notBefore[16], notAfter[16];
        ASN1T_PrivateKeyUsagePeriod period{};
        if (start != nullptr && Text(*start, notBefore)) {
            period.m.notBeforePresent = 1;
            period.notBefore = notBefore;
        }
        if (end != nullptr && Text(*end, notAfter)) {
            period.m.notAfterPresent = 1;
            period.notAfter = notAfter;
        }
        ASN1ScopedContext codec;
        if (!codec.ready() || xe_setp(codec.get(), nullptr, 0) != 0) return FALSE;
        const int encoded = asn1E_PrivateKeyUsagePeriod(codec.get(), &period, ASN1EXPL);
        if (encoded <= 0 ||
            !StoreExtension(ctx, container, kUsagePeriodArc, xe_getp(codec.get()), static_cast<DWORD>(encoded)))
            return FALSE;
    }
    if (counter == nullptr) return TRUE;
    ASN1ScopedContext codec;
    ASN1T_UecSymmetricKeyDeriveCounter value = static_cast<ASN1T_UecSymmetricKeyDeriveCounter>(*counter);
    if (!codec.ready() || xe_setp(codec.get(), nullptr, 0) != 0) return FALSE;
    const int encoded = asn1E_UecSymmetricKeyDeriveCounter(codec.get(), &value, ASN1EXPL);
    return encoded > 0 &&
           StoreExtension(ctx, container, kDeriveCounterArc, xe_getp(codec.get()), static_cast<DWORD>(encoded));
}

int get_uec_params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *counter, SYSTEMTIME *start,
                   SYSTEMTIME *end) {
    if (start != nullptr) *start = SYSTEMTIME{};
    if (end != nullptr) *end = SYSTEMTIME{};
    Times times{start, end};
    const int period = get_extension_by_id(ctx, container, kUsagePeriodArc, DecodePeriod, &times);
    if (period == -1) return 0;
    const int count = get_extension_by_id(ctx, container, kDeriveCounterArc, DecodeCounter, counter);
    if (count == -1) return 0;
    return period + count;
}

CRYPT_KEY_OBJECT *CreateUECMaster(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD keySpec,
                                  void *base, DWORD flags) {
    CRYPT_PARAMS *set = SignatureSet(ctx, container);
    if (set == nullptr) return nullptr;
    BYTE value[kKeyBytes] = {};
    const zt::WipeOnExit wipeValue(value);
    auto *hash = static_cast<CRYPT_HASH_OBJECT *>(base);
    if (hash != nullptr && !ValueOfHash(ctx, container, hash, value)) return nullptr;
    const bool stored = keySpec == CRYPT_KEYSPEC_UEC_MASTER;
    if (stored && !DSRFInitRSG(ctx, ctx->provider->generator, container->acquireFlags, 1, 0, nullptr, 0))
        return KVC_REFUSE(ctx, KVC_KEPT_CODE, "DSRFInitRSG fail");
    KeyMaterial *material =
        CreateUserKeyMaterial(ctx, container->generator, hash != nullptr ? value : nullptr, kKeyBytes,
                              hash != nullptr ? kFromValue : kAtRandom, KEY_MASK_MULGFQ, set->oid, 0);
    if (material == nullptr) return KVC_REFUSE(ctx, NTE_FAIL, "CreateUECMaster fail");
    const DWORD flagsWord = FlagsWord(set, flags);
    if (stored && !WriteToCarrier(ctx, container, material, set, flagsWord)) {
        const DWORD code = rGetLastError(ctx);
        DestroyKeyMaterial(ctx, material);
        return KVC_REFUSE(ctx, code != 0 ? code : NTE_FAIL, "CreateUECMaster");
    }
    CRYPT_KEY_OBJECT *key = SessionKeyOf(ctx, container, algId, material, set, flagsWord);
    if (key == nullptr) return nullptr;
    if (stored) {
        if (!StartPeriod(ctx, container)) {
            const DWORD code = rGetLastError(ctx);
            DestroyCryptObject(ctx, container, &key->header);
            return KVC_REFUSE(ctx, code != 0 ? code : NTE_FAIL, "set_uec_params fail");
        }
        key->flags = (key->flags & ~(CRYPT_KEY_VALIDITY_CHECKED | kOutside)) | CRYPT_KEY_VALIDITY_CHECKED;
    }
    AddCryptObjToContainer(ctx, container, algId, CRYPT_OBJECT_KIND_KEY, &key->header);
    return key;
}

CRYPT_KEY_OBJECT *CreateUserUECMaster(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD attributes,
                                      DWORD flags) {
    if (keySpec != CRYPT_KEYSPEC_UEC_MASTER) return nullptr;
    if (zt::provider::IsVerifyContext(container)) {
        if (container->verifyKeys[0] == nullptr)
            return KVC_REFUSE(ctx, NTE_PERM, "CRYPT_VERIFYCONTEXT supported for CALG_GR3410{EL}");
        return static_cast<CRYPT_KEY_OBJECT *>(DuplicateCryptObject(ctx, container, container->verifyKeys[0]));
    }
    const KvCCarrierLayer *layer = KvCCarrierFunctions();
    const void *stored = nullptr;
    if (!layer->kcar_get_key_param(ctx, container, &stored, AT_SIGNATURE)) {
        const DWORD code = rGetLastError(ctx);
        return KVC_REFUSE(ctx, code == SCARD_W_WRONG_CHV ? code : NTE_BAD_KEYSET, "kcar_get_key_param fail");
    }
    auto *set = static_cast<CRYPT_PARAMS *>(const_cast<void *>(stored));
    if (set == nullptr || set->curve == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "kcar_get_key_param fail");
    KvCSetKeyParams(container, 1, set);
    KeyMaterial *material =
        CreateUserKeyMaterial(ctx, container->generator, nullptr, kKeyBytes, 1, KEY_MASK_ADD32, set->oid, 0);
    if (material == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY, "CreateUserKeyMaterial fail");
    OwnedKeyMaterial owned(ctx, material);
    // Loaded at once even when the caller defers loading: nothing completes a UEC master later, and a key
    // without its value would derive from a random one.
    if (!layer->kcar_get_material_with_public(ctx, container, container->carrier, material, nullptr, AT_SIGNATURE))
        return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "kcar_get_material_with_public fail");
    CheckKeyMaterial(material);
    if (KvCKeyParams(container, 0) == nullptr &&
        KvCBindKeyParams(container, 0, connect_container_lpcrypt_params(ctx, kHashSetKind, nullptr)) == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "ConnectContainerCryptParams_2 fail");
    if (!layer->kcar_get_attributes(ctx, container, AT_SIGNATURE, 0xFFFF, &attributes, 0, nullptr))
        return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "kcar_get_attributes fail");
    CRYPT_KEY_OBJECT *key =
        SessionKeyOf(ctx, container, CALG_UEC_MASTER, owned.release(), set, FlagsWord(set, flags | attributes));
    if (key == nullptr) return nullptr;
    SYSTEMTIME start{}, end{};
    if (get_uec_params(ctx, container, nullptr, &start, &end) == 0) {
        const KvCKeyFamilies *f = KvCKeyFamilyTable();
        if (f->DestroySessionKey != nullptr) f->DestroySessionKey(ctx, key);
        return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "CreateKeyPair fail");
    }
    // Inside the period (after its start, before its end) the key is valid; a time that cannot be read is
    // outside it.
    FILETIME from{}, to{};
    uint64_t now = 0;
    const bool inside = SystemTimeToFileTime(&start, &from) && SystemTimeToFileTime(&end, &to) &&
                        KvC_GET_TIME_AS_ULL(ctx, &now) &&
                        now > ((static_cast<uint64_t>(from.dwHighDateTime) << 32) | from.dwLowDateTime) &&
                        now < ((static_cast<uint64_t>(to.dwHighDateTime) << 32) | to.dwLowDateTime);
    key->flags =
        (key->flags & ~(CRYPT_KEY_VALIDITY_CHECKED | kOutside)) | (inside ? CRYPT_KEY_VALIDITY_CHECKED : kOutside);
    AddCryptObjToContainer(ctx, container, CALG_UEC_MASTER, CRYPT_OBJECT_KIND_KEY, &key->header);
    return key;
}

BOOL GetUecDeriveCounter(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_KEY_OBJECT *key, BYTE *data,
                         DWORD *length) {
    if ((key->flags & (CRYPT_KEY_VALIDITY_CHECKED | kOutside)) == 0) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    DWORD counter = 0;
    if (get_extension_by_id(ctx, container, kDeriveCounterArc, DecodeCounter, &counter) != 1)
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    return KvCPutParam(ctx, &counter, sizeof counter, data, length);
}

BOOL SetUecDeriveCounter(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_KEY_OBJECT *key,
                         const BYTE *data) {
    if ((key->flags & (CRYPT_KEY_VALIDITY_CHECKED | kOutside)) == 0) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    DWORD counter = 0, wanted = 0;
    if (get_extension_by_id(ctx, container, kDeriveCounterArc, DecodeCounter, &counter) != 1)
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    std::memcpy(&wanted, data, sizeof wanted);
    // The counter only goes down.
    if (wanted > counter) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (wanted == counter) return TRUE;
    return set_uec_params(ctx, container, &wanted, nullptr, nullptr) || KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
}

BOOL TakeUecDerivation(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
    DWORD counter = 0;
    // A counter that is used up, cannot be read or cannot be lowered permits no more derivations.
    if (get_extension_by_id(ctx, container, kDeriveCounterArc, DecodeCounter, &counter) != 1 || counter == 0)
        return KVC_REFUSE(ctx, NTE_PERM);
    --counter;
    return set_uec_params(ctx, container, &counter, nullptr, nullptr) || KVC_REFUSE(ctx, NTE_PERM);
}

BOOL InputUserUecMaster(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key) {
    if (key == nullptr) return FALSE;
    void *existing = OpenUserKey(ctx, container, CRYPT_KEYSPEC_UEC_MASTER, 0);
    if (existing != nullptr) {
        // The imported key stays usable; the carrier keeps the master it has.
        DestroyCryptObject(ctx, container, static_cast<_CRYPT_OBJECT_HEADER_ *>(existing));
        rSetLastError(ctx, NTE_EXISTS);
        return TRUE;
    }
    bool ok = rGetLastError(ctx) == NTE_NO_KEY || rGetLastError(ctx) == NTE_BAD_KEYSET;
    rSetLastError(ctx, 0);
    CRYPT_PARAMS *set = ok ? SignatureSet(ctx, container) : nullptr;
    CRYPT_SESSION_KEY *part = set != nullptr ? GostSessionPart(key) : nullptr;
    KeyMaterial *copy =
        part != nullptr && part->context != nullptr && part->context->key != nullptr
            ? DuplicateUserKeyMaterial(ctx, container->generator, part->context->key, set, KEY_MASK_MULGFQ)
            : nullptr;
    ok = copy != nullptr && WriteToCarrier(ctx, container, copy, set, 1);
    DestroyKeyMaterial(ctx, copy);
    if (ok) ok = StartPeriod(ctx, container);
    if (ok) {
        key->flags = (key->flags & ~(CRYPT_KEY_VALIDITY_CHECKED | kOutside)) | CRYPT_KEY_VALIDITY_CHECKED;
        return TRUE;
    }
    // A registered key goes with the failure; a hash object's own key stays its owner's.
    if (key->header.handle != 0) DestroyCryptObject(ctx, container, &key->header);
    return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "InputUserUecMaster fail");
}

}  // extern "C"
