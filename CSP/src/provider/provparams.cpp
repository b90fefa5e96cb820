// Provider parameters read and set through a container context, for the numbers that need no carrier:
// algorithm lists, versions, key sizes, parameter-set OIDs, the random start, the provider clone and
// the random-source list.
#include <algorithm>
#include <cstring>

#include <gost/gost_functions.h>
#include <random/prsg.h>
#include <random/reg13.h>
#include <random/rndm.h>
#include <secmem/secmem.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "provider/alginfo.h"
#include "provider/clock.h"
#include "provider/container.h"
#include "provider/kcar.h"
#include "provider/kvtrace.h"
#include "provider/provparams_carrier.h"
#include "provider/rwlock.h"
#include "provider/tester.h"

namespace {

constexpr DWORD kProvVersion = 0x500;
constexpr DWORD kKeySpecs = 3;
constexpr DWORD kTimeRecordBytes = 52;
constexpr DWORD kBuildRecordWords = 5;
constexpr DWORD kRandomSourceRecord = 517;
constexpr DWORD kFixedWord213 = 0xF07F40F8u;
constexpr DWORD kFastPathMask = 0x1078FFFFu;
constexpr DWORD kFastPathExtra = 0x08000000u;
constexpr DWORD kRandomStartMaterial = 40;
constexpr DWORD kDrawBytes = 64;
constexpr DWORD kAcquireMachineKeyset = 0x20;
constexpr DWORD kAcquireSilent = 0x40;
constexpr DWORD kStoreDefault = 0x4000;
constexpr char kBuildTimestamp[] = __DATE__ " " __TIME__;

// The two-call convention for a value of n bytes.
BOOL PutBytes(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD *length, const void *value, DWORD n) {
    if (data == nullptr) {
        *length = n;
        return TRUE;
    }
    if (*length < n) {
        *length = n;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    std::memcpy(data, value, n);
    *length = n;
    return TRUE;
}

BOOL PutWord(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD *length, DWORD value) {
    return PutBytes(ctx, data, length, &value, sizeof value);
}

const KvC_ALG_LIST_ &AlgorithmList(_KV_CALL_CTX_ *ctx, const _CRYPT_CONTAINER_ *c) {
    const CRYPT_CSP *csp = ctx->provider;
    if (c->description == nullptr) return csp->algs2001;
    switch (zt::provider::ContainerProviderType(c)) {
    case PROV_GOST_2012_256:
        return csp->algs2012_256;
    case PROV_GOST_2012_512:
        return csp->algs2012_512;
    case PROV_RSA_AES:
        return csp->algsRsaAes;
    case PROV_EC_ECDSA_FULL:
        return csp->algsEcdsaAes;
    default:
        return csp->algs2001;
    }
}

// PP_ENUMALGS (short records) and PP_ENUMALGS_EX, each with its own position.
BOOL EnumerateAlgorithms(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, BYTE *data, DWORD *length, DWORD flags, bool ex) {
    LONG &position = ex ? c->algExEnumPosition : c->algEnumPosition;
    if ((flags & CRYPT_FIRST) != 0) position = 0;
    if (position < 0) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    const KvC_ALG_LIST_ &list = AlgorithmList(ctx, c);
    if (static_cast<DWORD>(position) >= list.count) return KVC_REFUSE(ctx, ERROR_NO_MORE_ITEMS);
    const PROV_ENUMALGS_EX &info = *list.entries[position];
    const DWORD size = ex ? sizeof(PROV_ENUMALGS_EX) : sizeof(PROV_ENUMALGS);
    if (data != nullptr && *length < size) {
        *length = size;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    if (data != nullptr) {
        if (ex) {
            std::memcpy(data, &info, size);
        } else {
            PROV_ENUMALGS record{};
            record.aiAlgid = info.aiAlgid;
            record.dwBitLen = info.dwDefaultLen;
            record.dwNameLen = info.dwNameLen;
            std::memcpy(record.szName, info.szName, sizeof record.szName);
            std::memcpy(data, &record, size);
        }
    }
    *length = size;
    ++position;
    return TRUE;
}

BOOL SignatureKeySizeStep(_KV_CALL_CTX_ *ctx, ALG_ID algId, BYTE *data, DWORD *length) {
    switch (algId) {
    case CALG_ECDSA:
        return PutWord(ctx, data, length, 64);
    case CALG_RSA_SIGN:
        return PutWord(ctx, data, length, 8);
    case CALG_GR3410EL:
    case CALG_GR3410EL_12_256:
        return PutWord(ctx, data, length, 512);
    case CALG_GR3410EL_12_512:
        return PutWord(ctx, data, length, 1024);
    default:
        return KVC_REFUSE(ctx, NTE_FAIL);
    }
}

BOOL ExchangeKeySizeStep(_KV_CALL_CTX_ *ctx, ALG_ID algId, BYTE *data, DWORD *length) {
    switch (algId) {
    case CALG_RSA_KEYX:
        return PutWord(ctx, data, length, 8);
    case CALG_ECDH:
        return PutWord(ctx, data, length, 64);
    case CALG_DH_EL_SF:
    case CALG_DH_GR3410_12_256_SF:
        return PutWord(ctx, data, length, 512);
    case CALG_DH_GR3410_12_512_SF:
        return PutWord(ctx, data, length, 1024);
    default:
        return KVC_REFUSE(ctx, NTE_FAIL);
    }
}

// The parameter-set slot and kind of numbers 92-95 (and 103-106) for the container's algorithms;
// false when the container's algorithm has none.
bool OidSlot(const _CRYPT_CONTAINER_ *c, DWORD which, KvCContainerParamSlot *slot, DWORD *kind) {
    const ALG_ID exchange = c->exchangeAlgId;
    const ALG_ID signature = c->signatureAlgId;
    const bool gostExchange =
        exchange == CALG_DH_EL_SF || exchange == CALG_DH_GR3410_12_512_SF || exchange == CALG_DH_GR3410_12_256_SF;
    switch (which) {
    case 0:  // hash
        if (!gostExchange) return false;
        *slot = KVC_SLOT_HASH, *kind = CRYPT_PARAMS_KIND_HASH;
        return true;
    case 1:  // cipher
        if (!gostExchange) return false;
        if (exchange == CALG_DH_EL_SF)
            *slot = KVC_SLOT_CIPHER, *kind = CRYPT_PARAMS_KIND_CIPHER;
        else
            *slot = KVC_SLOT_CIPHER_2012, *kind = CRYPT_PARAMS_KIND_CIPHER_2012;
        return true;
    case 2:  // signature
        if (signature == CALG_GR3410EL)
            *slot = KVC_SLOT_SIGN_EL_2001, *kind = CRYPT_PARAMS_KIND_SIGN_EL_2001;
        else if (signature == CALG_GR3410EL_12_512)
            *slot = KVC_SLOT_SIGN_EL512, *kind = CRYPT_PARAMS_KIND_SIGN_EL512;
        else if (signature == CALG_GR3410EL_12_256)
            *slot = KVC_SLOT_SIGN_EL_2012, *kind = CRYPT_PARAMS_KIND_SIGN_EL_2012;
        else
            return false;
        return true;
    default:  // key agreement
        if (exchange == CALG_DH_EL_SF)
            *slot = KVC_SLOT_DH_EL_2001, *kind = CRYPT_PARAMS_KIND_DH_EL_2001;
        else if (exchange == CALG_DH_GR3410_12_512_SF)
            *slot = KVC_SLOT_DH_EL512, *kind = CRYPT_PARAMS_KIND_DH_EL512;
        else if (exchange == CALG_DH_GR3410_12_256_SF)
            *slot = KVC_SLOT_DH_EL_2012, *kind = CRYPT_PARAMS_KIND_DH_EL_2012;
        else
            return false;
        return true;
    }
}

BOOL PutText(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD *length, const std::string &text) {
    return PutBytes(ctx, data, length, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

// Parameter 91: every row of the built-in table in order.
BOOL EnumerateAllOids(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, BYTE *data, DWORD *length, DWORD flags) {
    if ((flags & CRYPT_FIRST) != 0) c->oidTablePosition = 0;
    if (c->oidTablePosition < 0) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    if (data == nullptr) {
        size_t longest = 0;
        for (const OID_PARAMS_ROW *row = mOID_Params; row->oid != nullptr; ++row)
            longest = std::max(longest, zt::provider::OidToText(row->oid).size());
        *length = static_cast<DWORD>(longest + 1);
        return TRUE;
    }
    LONG rows = 0;
    while (mOID_Params[rows].oid != nullptr) ++rows;
    if (c->oidTablePosition >= rows) return KVC_REFUSE(ctx, ERROR_NO_MORE_ITEMS);
    const std::string text = zt::provider::OidToText(mOID_Params[c->oidTablePosition].oid);
    if (text.empty()) return KVC_REFUSE(ctx, NTE_FAIL);
    if (!PutText(ctx, data, length, text)) return FALSE;
    ++c->oidTablePosition;
    return TRUE;
}

// Parameter 118: a version word, the seconds of the time of day most significant byte first, then zeros.
BOOL TimeRecord(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD *length) {
    if (data == nullptr || *length < kTimeRecordBytes) {
        *length = kTimeRecordBytes;
        return data == nullptr ? TRUE : KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    KvC_TIME_VALUE_ now{};
    if (!KvC_GET_TIME(ctx, &now)) return FALSE;
    BYTE record[kTimeRecordBytes] = {0x00, 0x01};
    const auto seconds = static_cast<DWORD>(now.tv_sec);
    for (int i = 0; i < 4; ++i) record[4 + i] = static_cast<BYTE>(seconds >> (24 - 8 * i));
    return PutBytes(ctx, data, length, record, sizeof record);
}

BOOL BuildRecord(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD *length) {
    long build = 0;
    if (support_registry_get_long("\\config\\Parameters\\PKZI_Build", &build) != 0) build = 0;
    const DWORD record[kBuildRecordWords] = {static_cast<DWORD>(build), 10003, 0, 4, 6};
    if (!PutBytes(ctx, data, length, record, sizeof record)) return FALSE;
    return build != 0 ? TRUE : FALSE;
}

BOOL FastPaths(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD *length, DWORD flags) {
    if ((flags & 0xBu) == 0 || (flags & ~0xBu) != 0) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    DWORD mask = (flags & 3u) != 0 ? kFastPathMask : 0;
    if ((flags & 8u) != 0) mask |= kFastPathExtra;
    GetFASTFunctions(ctx, &mask);
    return PutWord(ctx, data, length, mask);
}

// Parameter 162: a provider clone built in the caller's buffer.
BOOL MakeClone(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD *length) {
    CRYPT_CSP *csp = ctx->provider;
    const DWORD extension = csp->config.cloneExtensionSize;
    const DWORD size = static_cast<DWORD>(sizeof(KvC_PROVIDER_CLONE_)) + extension;
    if (data == nullptr || *length < size) {
        *length = size;
        return data == nullptr ? TRUE : KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    std::memset(data, 0, size);
    auto *clone = reinterpret_cast<KvC_PROVIDER_CLONE_ *>(data);
    clone->table = csp->table;
    clone->kind = KVC_KIND_CLONE;
    clone->provider = csp;
    clone->creatorThreadId = ctx->threadId;
    *length = size;
    if (!KvC_RWLOCK_INIT(ctx, &clone->lock, 1)) return FALSE;
    clone->privateBlock = extension != 0 ? data + sizeof(KvC_PROVIDER_CLONE_) : nullptr;
    return TRUE;
}

BOOL HandleCount(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD *length, DWORD flags) {
    const CSPHandleTable &table = ctx->provider->handleTable;
    if (flags == 1) return PutWord(ctx, data, length, static_cast<DWORD>(table.maxSegments) * 256u);
    if (flags == 0)
        return PutWord(ctx, data, length, static_cast<DWORD>(__atomic_load_n(&table.liveHandles, __ATOMIC_ACQUIRE)));
    return FALSE;
}

// Parameter 224: the configured random sources with their availability and level.
BOOL EnumerateRandomSources(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, BYTE *data, DWORD *length, DWORD flags) {
    if ((flags & CRYPT_FIRST) != 0) {
        if (c->randomEnum != nullptr && c->randomEnum != KVC_ENUM_NONE)
            RandomEnumClose(ctx, static_cast<RNDM_ENUM_ *>(c->randomEnum));
        c->randomEnum = nullptr;
        RNDM_ENUM_ *opened = nullptr;
        const DWORD rc = RandomEnumOpen(ctx, flags, c->acquireFlags & kAcquireSilent, &opened);
        if (rc != 0) return KVC_REFUSE(ctx, rc);
        c->randomEnum = opened;
    } else if (c->randomEnum == KVC_ENUM_NONE) {
        return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    } else if (c->randomEnum == nullptr) {
        return KVC_REFUSE(ctx, ERROR_NO_MORE_ITEMS);
    }
    char nickname[SUPSYS_TEXT_BUFFER] = {};
    char name[256] = {};
    BOOL available = FALSE;
    int32_t level = 0;
    const DWORD rc = RandomEnumNext(static_cast<RNDM_ENUM_ *>(c->randomEnum), data != nullptr ? 1 : 0, nickname, name,
                                    &available, &level);
    if (rc == ERROR_NO_MORE_ITEMS) {
        RandomEnumClose(ctx, static_cast<RNDM_ENUM_ *>(c->randomEnum));
        c->randomEnum = nullptr;
    }
    if (rc != 0) return KVC_REFUSE(ctx, rc);
    if (data == nullptr || *length < kRandomSourceRecord) {
        *length = kRandomSourceRecord;
        return data == nullptr ? TRUE : KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    const size_t nick = std::strlen(nickname) + 1, full = std::strlen(name) + 1;
    std::memcpy(data, nickname, nick);
    std::memcpy(data + nick, name, full);
    data[nick + full] = available ? 1 : 0;
    std::memcpy(data + nick + full + 1, &level, 4);
    *length = kRandomSourceRecord;
    return TRUE;
}

// Parameters 103-106: the next OID of a kind, from the position kept for that number.
BOOL EnumerateKindOids(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, DWORD param, BYTE *data, DWORD *length, DWORD flags) {
    KvCContainerParamSlot slot;
    DWORD kind = 0;
    if (!OidSlot(c, param - PP_ENUM_HASH_OIDS, &slot, &kind)) return FALSE;
    if ((flags & 0x20u) != 0) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);  // the keys' own sets need the carrier
    return Get_PP_ENUM_OID_common(ctx, c, data, length, flags, kind, &c->oidEnumPositions[param - PP_ENUM_HASH_OIDS]);
}

// Random start (set 38): the root generator from a physical source, then the container's from the root.
BOOL RandomStart(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c) {
    const DWORD silent = (c->acquireFlags & kAcquireSilent) != 0 ? 1 : 0;
    if (!SetPhysicRSG(ctx, kRandomStartMaterial, 0, silent, silent, 0, nullptr, 0)) return FALSE;
    zt::SecretBytes drawn(kDrawBytes);
    if (drawn.data() == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    PRSGenerator *source = PRSGForCall(ctx, ctx->provider->generator);
    if (!source->MakeRandom(ctx, source, drawn.data(), kDrawBytes, 1)) return FALSE;
    return InitPRSG(ctx, c->generator, nullptr, nullptr, drawn.data(), 1, 0);
}

}  // namespace

bool zt::provider::AlgorithmAllowed(_KV_CALL_CTX_ *ctx, const _CRYPT_CONTAINER_ *container, ALG_ID algId) {
    const KvC_ALG_LIST_ &list = AlgorithmList(ctx, container);
    for (DWORD i = 0; i < list.count; ++i)
        if (list.entries[i]->aiAlgid == algId) return true;
    return false;
}

extern "C" {

BOOL Get_PP_OID_common(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD *length, const CRYPT_PARAMS_ENTRY *entry) {
    if (entry == nullptr || entry->params == nullptr) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    const std::string text = zt::provider::OidToText(entry->params->oid);
    if (text.empty()) return KVC_REFUSE(ctx, NTE_FAIL);
    return PutText(ctx, data, length, text);
}

BOOL Get_PP_ENUM_OID_common(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, BYTE *data, DWORD *length, DWORD flags, DWORD kind,
                            LONG *position) {
    if ((flags & CRYPT_FIRST) != 0) *position = 0;
    if (*position < 0) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    const DWORD index = static_cast<DWORD>((*position)++);
    return EnumContainerCryptParams(ctx, nullptr, 0, kind, length, reinterpret_cast<char *>(data), index);
}

BOOL Set_PP_OID_common(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, const char *oidText, DWORD kind,
                       CRYPT_PARAMS_ENTRY **slot) {
    zt::provider::KvOidBuffer oid;
    if (oidText == nullptr || slot == nullptr || !zt::provider::TextToOid(oidText, &oid))
        return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    CRYPT_PARAMS_ENTRY *entry = ConnectContainerCryptParams_2(ctx, kind, oid.AsOid());
    if (entry == nullptr || entry->kind != kind) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    *slot = entry;
    if ((c->acquireFlags & kStoreDefault) != 0) return ResetDefaultParamToAndStore(ctx, kind, oid.AsOid(), oidText);
    return TRUE;
}

BOOL GetProvParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, DWORD param, BYTE *data, DWORD *length, DWORD flags) {
    CRYPT_CSP *csp = ctx->provider;
    KvCContainerParamSlot slot;
    DWORD kind = 0;
    switch (param) {
    case PP_ENUMALGS:
        return EnumerateAlgorithms(ctx, c, data, length, flags, false);
    case PP_ENUMALGS_EX:
        return EnumerateAlgorithms(ctx, c, data, length, flags, true);
    case PP_IMPTYPE:
        return PutWord(ctx, data, length, c->impType);
    case PP_NAME:
        if (c->description == nullptr || c->description->pszProvName == nullptr) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        return PutText(ctx, data, length, c->description->pszProvName);
    case PP_VERSION:
        return PutWord(ctx, data, length, kProvVersion);
    case PP_KEYSET_SEC_DESCR:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    case PP_PROVTYPE:
        return PutWord(ctx, data, length, zt::provider::ContainerProviderType(c));
    case PP_KEYSTORAGE:
        return PutWord(ctx, data, length, 1);
    case PP_KEYSET_TYPE:
        return PutWord(ctx, data, length, c->acquireFlags & kAcquireMachineKeyset);
    case PP_SIG_KEYSIZE_INC:
        return SignatureKeySizeStep(ctx, c->signatureAlgId, data, length);
    case PP_KEYX_KEYSIZE_INC:
        return ExchangeKeySizeStep(ctx, c->exchangeAlgId, data, length);
    case PP_USE_HARDWARE_RNG:
        return TRUE;
    case PP_KEYSPEC:
        return PutWord(ctx, data, length, kKeySpecs);
    case PP_ENUM_ALL_OIDS:
        return EnumerateAllOids(ctx, c, data, length, flags);
    case PP_HASH_OID:
    case PP_CIPHER_OID:
    case PP_SIGNATURE_OID:
    case PP_DH_OID:
        if (!OidSlot(c, param - PP_HASH_OID, &slot, &kind)) return FALSE;
        return Get_PP_OID_common(ctx, data, length, c->params[slot]);
    case PP_ENUM_HASH_OIDS:
    case PP_ENUM_CIPHER_OIDS:
    case PP_ENUM_SIGNATURE_OIDS:
    case PP_ENUM_DH_OIDS:
        return EnumerateKindOids(ctx, c, param, data, length, flags);
    case PP_RELOAD_CONTAINER:
        return ReloadContainer(ctx, c);
    case PP_ACCEPTED_112:
        return PutWord(ctx, data, length, 1);
    case PP_TIME_RECORD:
        return TimeRecord(ctx, data, length);
    case PP_VERSION_TIMESTAMP:
        return PutText(ctx, data, length, kBuildTimestamp);
    case PP_SECURITY_LEVEL: {
        long level = 0;
        if (support_registry_get_long("\\config\\KCLevel", &level) != 0 || level < 1 || level > 3) level = 1;
        return PutWord(ctx, data, length, static_cast<DWORD>(level));
    }
    case PP_BUILD_RECORD:
        return BuildRecord(ctx, data, length);
    case PP_FAST_CODE_PATHS:
        return FastPaths(ctx, data, length, flags);
    case PP_SELFTEST:
        return GetSelfTestReport(ctx, data, length, flags);
    case PP_NO_ANSWER_141:
        rSetLastError(ctx, 0);
        return FALSE;
    case PP_CONTAINER_VERSION:
        return PutWord(ctx, data, length, c->containerVersion);
    case PP_PROVIDER_CLONE:
        return MakeClone(ctx, data, length);
    case PP_HANDLE_COUNT:
        return HandleCount(ctx, data, length, flags);
    case PP_ROOT_GENERATOR_COUNTER:
        return PutWord(ctx, data, length,
                       csp->generator != nullptr ? static_cast<DWORD>(csp->generator->fallbackCounterLow) : 0);
    case PP_KEY_TIME_VALIDITY_CONTROL:
        return PutWord(ctx, data, length, static_cast<DWORD>(csp->ControlKeyTimeValidity));
    case PP_FIXED_WORD_213:
        return PutWord(ctx, data, length, kFixedWord213);
    case PP_ENUM_RANDOM_SOURCES:
        return EnumerateRandomSources(ctx, c, data, length, flags);
    default:
        if (KvCIsCarrierProvParam(param, FALSE)) return GetCarrierProvParam(ctx, c, param, data, length, flags);
        KVC_TRACE_ERROR(ctx, "Unhandled param %ld", static_cast<long>(param));
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
}

BOOL SetProvParams(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, DWORD param, const BYTE *data, DWORD flags) {
    if (c == nullptr) return KVC_REFUSE(ctx, NTE_BAD_UID);
    KvCContainerParamSlot slot;
    DWORD kind = 0;
    switch (param) {
    case PP_KEYSET_SEC_DESCR:
    case PP_ACCEPTED_112:
    case PP_ACCEPTED_113:
    case PP_ACCEPTED_144:
        return TRUE;
    case PP_DROP_KEY_PAIRS:
        DestroyVerifyContextKeys(ctx, c);
        return TRUE;
    case PP_USE_HARDWARE_RNG:
        return RandomStart(ctx, c);
    case PP_HASH_OID:
    case PP_CIPHER_OID:
    case PP_SIGNATURE_OID:
    case PP_DH_OID:
        if (!OidSlot(c, param - PP_HASH_OID, &slot, &kind)) return FALSE;
        return Set_PP_OID_common(ctx, c, reinterpret_cast<const char *>(data), kind, &c->params[slot]);
    case PP_CONTAINER_VERSION:
        if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
        std::memcpy(&c->containerVersion, data, 4);
        return TRUE;
    case PP_REGISTER_GENERATOR:
        // The old generator goes first: a failed seeding leaves the container without one.
        if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
        REG13Done(ctx, static_cast<REG13Generator *>(c->registerGenerator));
        c->registerGenerator = nullptr;
        return CreateREG13RND(ctx, c, data) ? TRUE : KVC_REFUSE(ctx, NTE_FAIL);
    case PP_CLONE_THREAD:
        if (ctx->clone == nullptr) return KVC_REFUSE(ctx, NTE_NOT_SUPPORTED);
        if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
        std::memcpy(&ctx->clone->creatorThreadId, data, 4);
        return TRUE;
    default:
        if (KvCIsCarrierProvParam(param, TRUE)) return SetCarrierProvParam(ctx, c, param, data, flags);
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
}

}  // extern "C"
