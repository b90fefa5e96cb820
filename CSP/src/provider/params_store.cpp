// The provider's parameter store: one entry per row of the built-in table, each with its working
// object (expanded tables, curve and point table) made on first connection and kept for the provider's
// life; the default set of each kind, configurable under \config\OID\; the enumeration of a kind.
#include <asn1rt/asn1rt.h>
#include <gost/keymaterial.h>
#include <gost/keyprep.h>
#include <gost/streebog.h>
#include <gost/transforms.h>
#include <math/curve.h>
#include <math/curve_scalar.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "provider/csp.h"
#include "provider/params.h"
#include "provider/rwlock.h"

namespace {

using zt::provider::OidEqual;

// The kinds whose default the configuration names, in the order they are read.
struct DefaultParamStore {
    const char *name;
    DWORD kind;
};

constexpr DefaultParamStore DEFAULT_PARAM_STORE[] = {
    {"hash", CRYPT_PARAMS_KIND_HASH},
    {"cipher", CRYPT_PARAMS_KIND_CIPHER},
    {"cipher_2012", CRYPT_PARAMS_KIND_CIPHER_2012},
    {"sign_el_2001", CRYPT_PARAMS_KIND_SIGN_EL_2001},
    {"dh_el_2001", CRYPT_PARAMS_KIND_DH_EL_2001},
    {"sign_el_2012", CRYPT_PARAMS_KIND_SIGN_EL_2012},
    {"dh_el_2012", CRYPT_PARAMS_KIND_DH_EL_2012},
    {"sign_el512", CRYPT_PARAMS_KIND_SIGN_EL512},
    {"dh_el512", CRYPT_PARAMS_KIND_DH_EL512},
};

// The configuration value of a kind; a kind without a name gets the empty value name.
std::string ConfigPath(DWORD kind) {
    std::string path = CRYPT_PARAMS_CONFIG_PATH;
    for (const DefaultParamStore &store : DEFAULT_PARAM_STORE)
        if (store.kind == kind) path += store.name;
    return path;
}

// The 2012 hash tables sit at the first 8-byte-aligned address of their blob.
constexpr DWORD kStreebogBlobBytes = STREEBOG_TABLE_BYTES + 7;
constexpr DWORD kStartVectorBytes = 32;
constexpr DWORD kErrorInternal = 1359;  // ERROR_INTERNAL_ERROR

uint64_t *AlignedTables(const DataBlob *blob) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(blob->data);
    return reinterpret_cast<uint64_t *>((at + 7) & ~uintptr_t{7});
}

bool IsCurveKind(DWORD kind) {
    switch (kind) {
    case CRYPT_PARAMS_KIND_SIGN_EL_2001:
    case CRYPT_PARAMS_KIND_DH_EL_2001:
    case CRYPT_PARAMS_KIND_SIGN_EL512:
    case CRYPT_PARAMS_KIND_DH_EL512:
    case CRYPT_PARAMS_KIND_SIGN_EL_2012:
    case CRYPT_PARAMS_KIND_DH_EL_2012:
    case CRYPT_PARAMS_KIND_EC:
        return true;
    default:
        return false;
    }
}

// A blob of the expanded S-box (round-function tables, then the eight rows) with its checksum.
DataBlob *ExpandedSBox(_KV_CALL_CTX_ *ctx, const KV_PARAM_VALUE &packed) {
    if (packed.length != GOST_SBOX_PACKED_BYTES || packed.value == nullptr) return nullptr;
    DataBlob *blob = CreateDataBlob(ctx, nullptr, GOST_SBOX_EXPANDED_BYTES, KV_POOL_DATA, 1, 0);
    if (blob == nullptr) return nullptr;
    ExtendSBox64bTo4KbAnd128b(packed.value, reinterpret_cast<DWORD *>(blob->data), blob->data + GOST_SBOX_TABLES_BYTES);
    CheckMem32_DWORD(blob->data, blob->length >> 2, &blob->checksum);
    return blob;
}

DataBlob *StreebogTablesBlob(_KV_CALL_CTX_ *ctx, const KV_PARAM_VALUE &matrix) {
    if (matrix.length != 64 * sizeof(uint64_t) || matrix.value == nullptr) return nullptr;
    DataBlob *blob = CreateDataBlob(ctx, nullptr, kStreebogBlobBytes, KV_POOL_DATA, 1, 0);
    if (blob == nullptr) return nullptr;
    uint64_t rows[64];
    std::memcpy(rows, matrix.value, sizeof rows);
    SetTabs(rows, AlignedTables(blob));
    CheckMem32_DWORD(blob->data, blob->length >> 2, &blob->checksum);
    return blob;
}

void DestroyCurveParts(_KV_CALL_CTX_ *ctx, CRYPT_PARAMS *params) {
    if (params->second.pointTable != nullptr) {
        DestroyDataBlob(ctx, params->second.pointTable);
        params->second.pointTable = nullptr;
        if (params->entry != nullptr) params->entry->flags &= ~CRYPT_PARAMS_FLAG_PRECOMPUTED;
    }
    DestroyEllipticCurve(ctx, params->curve);
    params->curve = nullptr;
    if (auto *cert = static_cast<CertParams *>(params->tables)) {
        DestroyCertParams(ctx, cert);
        rFreeMemory(ctx, cert, KV_POOL_DATA);
    }
    params->tables = nullptr;
}

void DestroyParams(_KV_CALL_CTX_ *ctx, CRYPT_PARAMS *params) {
    if (params == nullptr) return;
    switch (params->kind) {
    case CRYPT_PARAMS_KIND_HASH:
        DestroyDataBlob(ctx, params->second.startVector);
        DestroyDataBlob(ctx, static_cast<DataBlob *>(params->tables));
        break;
    case CRYPT_PARAMS_KIND_CIPHER:
    case CRYPT_PARAMS_KIND_CIPHER_2012:
    case CRYPT_PARAMS_KIND_MAGMA:
    case CRYPT_PARAMS_KIND_HASH_2012_256:
        DestroyDataBlob(ctx, static_cast<DataBlob *>(params->tables));
        break;
    case CRYPT_PARAMS_KIND_KUZNYECHIK:
        DestroyKuznyechikTables(ctx, static_cast<KuznyechikTables *>(params->tables));
        break;
    default:
        if (IsCurveKind(params->kind)) DestroyCurveParts(ctx, params);
        break;
    }
    rFreeMemory(ctx, params, KV_POOL_DATA);
}

// The certificate parameters, the curve and, unless the configuration forbids it, the point table of
// the base point, made with the root generator.
bool MakeCurveParts(_KV_CALL_CTX_ *ctx, CRYPT_PARAMS_ENTRY *entry, CRYPT_PARAMS *params) {
    auto *cert = static_cast<CertParams *>(rAllocMemory(ctx, sizeof(CertParams), KV_POOL_DATA));
    if (cert == nullptr) return false;
    params->tables = cert;
    if (!CreateCertParamsByOIDParams(ctx, entry->row, cert)) {
        rFreeMemory(ctx, cert, KV_POOL_DATA);
        params->tables = nullptr;
        return false;
    }
    params->curve = CreateEllipticCurve(ctx, cert);
    if (params->curve == nullptr) return false;
    CRYPT_CSP *csp = ctx->provider;
    if (csp->config.noPrecomputation != 0) return true;
    params->second.pointTable =
        CreateEllipticTab(ctx, csp->generator, params->curve->basePoint, params->curve, EC_TAB_COMB);
    if (params->second.pointTable == nullptr) return false;
    entry->flags |= CRYPT_PARAMS_FLAG_PRECOMPUTED;
    return true;
}

bool MakeWorkingTables(_KV_CALL_CTX_ *ctx, CRYPT_PARAMS_ENTRY *entry, CRYPT_PARAMS *params) {
    const OID_PARAMS_ROW *row = entry->row;
    switch (entry->kind) {
    case CRYPT_PARAMS_KIND_HASH:
        params->tables = ExpandedSBox(ctx, row->table);
        if (params->tables == nullptr || row->startVector.length != kStartVectorBytes) return false;
        params->second.startVector =
            CreateDataBlob(ctx, row->startVector.value, kStartVectorBytes, KV_POOL_DATA, 1, DATA_BLOB_CHECKSUM);
        return params->second.startVector != nullptr;
    case CRYPT_PARAMS_KIND_CIPHER:
    case CRYPT_PARAMS_KIND_CIPHER_2012:
    case CRYPT_PARAMS_KIND_MAGMA:
        params->tables = ExpandedSBox(ctx, row->table);
        params->second.keyMeshing = row->keyMeshing;
        return params->tables != nullptr;
    case CRYPT_PARAMS_KIND_HASH_2012_256:
        params->tables = StreebogTablesBlob(ctx, row->table);
        return params->tables != nullptr;
    case CRYPT_PARAMS_KIND_KUZNYECHIK:
        if (row->table.length != KUZNYECHIK_BLOCK * KUZNYECHIK_BLOCK) return false;
        params->tables = CreateKuznyechikTables(ctx, row->table.value);
        params->second.keyMeshing = row->keyMeshing;
        return params->tables != nullptr;
    default:
        return !IsCurveKind(entry->kind) || MakeCurveParts(ctx, entry, params);
    }
}

// Entries of the list, first to last.
template <class Visit>
CRYPT_PARAMS_ENTRY *FindEntry(_KV_CALL_CTX_ *ctx, Visit &&matches) {
    for (CRYPT_PARAMS_ENTRY *entry = ctx->provider->paramsHead; entry != nullptr; entry = entry->next)
        if (matches(entry)) return entry;
    return nullptr;
}

CRYPT_PARAMS_ENTRY *CurrentDefault(_KV_CALL_CTX_ *ctx, DWORD kind) {
    return FindEntry(ctx, [kind](const CRYPT_PARAMS_ENTRY *e) {
        return e->kind == kind && (e->flags & CRYPT_PARAMS_FLAG_DEFAULT) != 0;
    });
}

CRYPT_PARAMS_ENTRY *BuiltInDefault(_KV_CALL_CTX_ *ctx, DWORD kind) {
    return FindEntry(ctx, [kind](const CRYPT_PARAMS_ENTRY *e) {
        return e->kind == kind && (e->row->flags & CRYPT_PARAMS_FLAG_DEFAULT) != 0;
    });
}

CRYPT_PARAMS_ENTRY *EntryOf(_KV_CALL_CTX_ *ctx, DWORD kind, const KV_OID *oid) {
    return FindEntry(ctx, [kind, oid](const CRYPT_PARAMS_ENTRY *e) {
        return (kind == 0 || e->kind == kind) && OidEqual(e->row->oid, oid);
    });
}

void Append(CRYPT_CSP *csp, CRYPT_PARAMS_ENTRY *entry) {
    entry->prev = csp->paramsTail;
    entry->next = nullptr;
    if (csp->paramsTail != nullptr)
        csp->paramsTail->next = entry;
    else
        csp->paramsHead = entry;
    csp->paramsTail = entry;
}

// The configured default of each named kind; the built-in one where nothing usable is configured.
void ApplyConfiguredDefaults(_KV_CALL_CTX_ *ctx) {
    for (const DefaultParamStore &store : DEFAULT_PARAM_STORE) {
        char text[256];
        DWORD length = sizeof text;
        const std::string path = ConfigPath(store.kind);
        if (support_registry_get_string(path.c_str(), &length, text) == 0) {
            text[sizeof text - 1] = '\0';
            ASN1OBJID oid;
            if (rtStrToOid(text, &oid) == 0)
                ResetDefaultParamTo(ctx, store.kind, reinterpret_cast<const KV_OID *>(&oid));
            else
                rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        } else if (const CRYPT_PARAMS_ENTRY *builtIn = BuiltInDefault(ctx, store.kind)) {
            ResetDefaultParamTo(ctx, store.kind, builtIn->row->oid);
        }
    }
}

static_assert(sizeof(ASN1OBJID) >= sizeof(DWORD) * 2 && offsetof(ASN1OBJID, subid) == offsetof(KV_OID, arcs),
              "a parsed OID reads as an OID of the store");

void AppendDotted(const KV_OID *oid, std::string &text) {
    for (DWORD i = 0; i < oid->count; ++i) {
        if (i != 0) text += '.';
        text += std::to_string(oid->arcs[i]);
    }
}

// The MAC key of a TLS suite: a digest keys an HMAC with a generic secret of its own length; a GOST
// cipher keys its imitation or OMAC with a 32-byte key of its own algorithm.
DWORD TlsMacKeyBytes(ALG_ID mac, ALG_ID *keyAlgId) {
    switch (mac) {
    case CALG_G28147:
    case CALG_GR3412_2015_M:
    case CALG_GR3412_2015_K:
        *keyAlgId = mac;
        return 32;
    default:
        break;
    }
    *keyAlgId = CALG_GENERIC_SECRET;
    switch (mac) {
    case CALG_MD2:
    case CALG_MD4:
    case CALG_MD5:
        return 16;
    case CALG_SHA1:
        return 20;
    case CALG_SHA_224:
        return 28;
    case CALG_SHA_256:
    case CALG_GR3411:
    case CALG_GR3411_2012_256:
        return 32;
    case CALG_SHA_384:
        return 48;
    case CALG_SHA_512:
    case CALG_GR3411_2012_512:
        return 64;
    default:
        return 0;
    }
}

}  // namespace

extern "C" {

CRYPT_PARAMS *CreateParams(_KV_CALL_CTX_ *ctx, CRYPT_PARAMS_ENTRY *entry) {
    if (entry == nullptr || entry->row == nullptr) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto *params = static_cast<CRYPT_PARAMS *>(rAllocMemory(ctx, sizeof(CRYPT_PARAMS), KV_POOL_DATA));
    if (params == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    std::memset(params, 0, sizeof *params);
    params->kind = entry->kind;
    params->oid = entry->row->oid;
    params->entry = entry;
    if (MakeWorkingTables(ctx, entry, params)) return params;
    DestroyParams(ctx, params);
    if (rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_NO_MEMORY);
    return nullptr;
}

BOOL CreateParamsStorage(_KV_CALL_CTX_ *ctx) {
    CRYPT_CSP *csp = ctx->provider;
    if (csp == nullptr) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (const OID_PARAMS_ROW *row = mOID_Params; row->oid != nullptr; ++row) {
        auto *entry = static_cast<CRYPT_PARAMS_ENTRY *>(rAllocMemory(ctx, sizeof(CRYPT_PARAMS_ENTRY), KV_POOL_DATA));
        if (entry == nullptr) {
            DestroyParamsStorage(ctx);
            rSetLastError(ctx, NTE_NO_MEMORY);
            return FALSE;
        }
        std::memset(entry, 0, sizeof *entry);
        entry->row = row;
        entry->kind = row->kind;
        // The precomputed-table mark says that this entry's table was made, whatever the row says.
        entry->flags = row->flags & ~CRYPT_PARAMS_FLAG_PRECOMPUTED;
        if ((row->flags & CRYPT_PARAMS_FLAG_DEFAULT) != 0 && (entry->params = CreateParams(ctx, entry)) == nullptr) {
            const DWORD failure = rGetLastError(ctx);
            rFreeMemory(ctx, entry, KV_POOL_DATA);
            DestroyParamsStorage(ctx);
            rSetLastError(ctx, failure);
            return FALSE;
        }
        entry->linkState = CRYPT_PARAMS_ENTRY_LINKED;
        Append(csp, entry);
    }
    if (!KvC_RWLOCK_WRLOCK(ctx, &csp->ParamsLock)) {
        const DWORD failure = rGetLastError(ctx);
        DestroyParamsStorage(ctx);
        rSetLastError(ctx, failure);
        return FALSE;
    }
    ApplyConfiguredDefaults(ctx);
    KvC_RWLOCK_UNLOCK(ctx, &csp->ParamsLock);
    return TRUE;
}

void DestroyParamsStorage(_KV_CALL_CTX_ *ctx) {
    CRYPT_CSP *csp = ctx->provider;
    if (csp == nullptr) return;
    CRYPT_PARAMS_ENTRY *entry = csp->paramsHead;
    csp->paramsHead = csp->paramsTail = nullptr;
    while (entry != nullptr) {
        CRYPT_PARAMS_ENTRY *next = entry->next;
        if (entry->linkState != CRYPT_PARAMS_ENTRY_LINKED) rSetLastError(ctx, kErrorInternal);
        entry->linkState = 0;
        entry->next = entry->prev = nullptr;
        DestroyParams(ctx, entry->params);
        entry->params = nullptr;
        rFreeMemory(ctx, entry, KV_POOL_DATA);
        entry = next;
    }
}

CRYPT_PARAMS *ConnectCryptParams(_KV_CALL_CTX_ *ctx, CRYPT_PARAMS_ENTRY *entry) {
    if (entry == nullptr) return nullptr;
    KvC_RWLOCK_ *lock = &ctx->provider->ParamsLock;
    if (!KvC_RWLOCK_RDLOCK(ctx, lock)) return nullptr;
    CRYPT_PARAMS *params = entry->params;
    KvC_RWLOCK_UNLOCK(ctx, lock);
    if (params != nullptr) return params;
    if (!KvC_RWLOCK_WRLOCK(ctx, lock)) return nullptr;
    // Another thread may have made it while the lock was free.
    if (entry->params == nullptr) entry->params = CreateParams(ctx, entry);
    params = entry->params;
    KvC_RWLOCK_UNLOCK(ctx, lock);
    return params;
}

CRYPT_PARAMS_ENTRY *ConnectContainerCryptParams_2(_KV_CALL_CTX_ *ctx, DWORD kind, const KV_OID *oid) {
    if (ctx->provider == nullptr || (kind == 0 && oid == nullptr)) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    CRYPT_PARAMS_ENTRY *entry = nullptr;
    if (oid != nullptr) {
        entry = EntryOf(ctx, kind, oid);
    } else {
        KvC_RWLOCK_ *lock = &ctx->provider->ParamsLock;
        if (!KvC_RWLOCK_RDLOCK(ctx, lock)) return nullptr;
        entry = CurrentDefault(ctx, kind);
        KvC_RWLOCK_UNLOCK(ctx, lock);
    }
    if (entry == nullptr) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return ConnectCryptParams(ctx, entry) != nullptr ? entry : nullptr;
}

CRYPT_PARAMS *connect_container_lpcrypt_params(_KV_CALL_CTX_ *ctx, DWORD kind, const KV_OID *oid) {
    CRYPT_PARAMS_ENTRY *entry = ConnectContainerCryptParams_2(ctx, kind, oid);
    // A connected entry's set never changes until the store goes.
    return entry != nullptr ? entry->params : nullptr;
}

BOOL ResetDefaultParamTo(_KV_CALL_CTX_ *ctx, DWORD kind, const KV_OID *oid) {
    if (ctx->provider == nullptr || oid == nullptr) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CRYPT_PARAMS_ENTRY *current = CurrentDefault(ctx, kind);
    CRYPT_PARAMS_ENTRY *wanted = kind == 0 ? nullptr : EntryOf(ctx, kind, oid);
    if (current == nullptr || wanted == nullptr) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (current == wanted) return TRUE;
    wanted->flags |= CRYPT_PARAMS_FLAG_DEFAULT;
    if (wanted->params == nullptr && (wanted->params = CreateParams(ctx, wanted)) == nullptr) {
        wanted->flags &= ~CRYPT_PARAMS_FLAG_DEFAULT;
        return FALSE;
    }
    current->flags &= ~CRYPT_PARAMS_FLAG_DEFAULT;
    return TRUE;
}

BOOL ResetDefaultParamToAndStore(_KV_CALL_CTX_ *ctx, DWORD kind, const KV_OID *oid, const char *oidText) {
    if (ctx->provider == nullptr || oid == nullptr || oidText == nullptr) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string text = oidText;
    KvC_RWLOCK_ *lock = &ctx->provider->ParamsLock;
    if (!KvC_RWLOCK_WRLOCK(ctx, lock)) return FALSE;
    BOOL ok = ResetDefaultParamTo(ctx, kind, oid);
    if (ok && support_registry_put_string(ConfigPath(kind).c_str(), text.c_str()) != 0) {
        rSetLastError(ctx, NTE_FAIL);
        ok = FALSE;
    }
    KvC_RWLOCK_UNLOCK(ctx, lock);
    return ok;
}

BOOL EnumContainerCryptParams(_KV_CALL_CTX_ *ctx, CRYPT_PARAMS *const *filter, DWORD filterCount, DWORD kind,
                              DWORD *length, char *text, DWORD index) {
    if (ctx->provider == nullptr || length == nullptr) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto kept = [&](const CRYPT_PARAMS_ENTRY *entry) {
        if (entry->kind != kind || (entry->flags & CRYPT_PARAMS_FLAG_HIDDEN) != 0) return false;
        if (filter == nullptr) return true;
        for (DWORD i = 0; i < filterCount; ++i)
            if (filter[i] != nullptr && OidEqual(filter[i]->oid, entry->row->oid)) return true;
        return false;
    };
    KvC_RWLOCK_ *lock = &ctx->provider->ParamsLock;
    if (!KvC_RWLOCK_WRLOCK(ctx, lock)) return FALSE;
    DWORD number = 0;
    size_t longest = 0;
    std::string wanted;
    bool found = false;
    for (const CRYPT_PARAMS_ENTRY *entry = ctx->provider->paramsHead; entry != nullptr; entry = entry->next) {
        if (!kept(entry)) continue;
        std::string dotted;
        AppendDotted(entry->row->oid, dotted);
        longest = std::max(longest, dotted.size() + 1);
        if (number++ == index) {
            wanted = dotted;
            found = true;
        }
    }
    KvC_RWLOCK_UNLOCK(ctx, lock);
    if (!found) {
        rSetLastError(ctx, ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    if (text == nullptr) {
        *length = static_cast<DWORD>(longest);
        return TRUE;
    }
    if (*length == 0) return TRUE;
    const DWORD needed = static_cast<DWORD>(wanted.size() + 1);
    if (*length < needed) {
        *length = needed;
        rSetLastError(ctx, ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(text, wanted.c_str(), needed);
    *length = needed;
    return TRUE;
}

const uint64_t *CryptParamsStreebogTables(const CRYPT_PARAMS *params) {
    if (params == nullptr || params->kind != CRYPT_PARAMS_KIND_HASH_2012_256 || params->tables == nullptr)
        return nullptr;
    return AlignedTables(static_cast<const DataBlob *>(params->tables));
}

BOOL getTLSKeysAlgIdByPseudo(ALG_ID pseudo, ALG_ID *algId, DWORD *keySizeFlags, const TLS_KEY_SUITE *suite) {
    if (suite == nullptr || algId == nullptr || keySizeFlags == nullptr) return FALSE;
    switch (pseudo) {
    case CALG_SCHANNEL_MAC_KEY: {
        const DWORD bytes = TlsMacKeyBytes(suite->macAlgId, algId);
        *keySizeFlags = bytes << 19;
        return TRUE;
    }
    case CALG_SCHANNEL_ENC_KEY:
        *algId = suite->cipherAlgId;
        *keySizeFlags = suite->cipherKeyBits << 16;
        return TRUE;
    default:
        return FALSE;
    }
}

}  // extern "C"
