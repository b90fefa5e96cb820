// temporary until the parameter store lands
//
// A small store of the parameter sets that container contexts connect and that their tests name, with
// the store's interface over it: one entry per row, no tables or curves built, defaults changed in
// memory and written to \config\OID\ like the real store.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <support/registry.h>
#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/params.h"

namespace {

template <size_t N>
struct StaticOid {
    DWORD count;
    DWORD arcs[N];
};
template <class... Arcs>
constexpr StaticOid<sizeof...(Arcs)> MakeOid(Arcs... arcs) {
    return {sizeof...(Arcs), {static_cast<DWORD>(arcs)...}};
}

constexpr auto hashCryptoPro = MakeOid(1, 2, 643, 2, 2, 30, 1);
constexpr auto cipherTest = MakeOid(1, 2, 643, 2, 2, 31, 0);
constexpr auto cipherA = MakeOid(1, 2, 643, 2, 2, 31, 1);
constexpr auto cipherC = MakeOid(1, 2, 643, 2, 2, 31, 3);
constexpr auto cipherZ = MakeOid(1, 2, 643, 7, 1, 2, 5, 1, 1);
constexpr auto kuznyechik = MakeOid(1, 2, 643, 7, 1, 1, 5, 2);
constexpr auto magma = MakeOid(1, 2, 643, 7, 1, 1, 5, 1);
constexpr auto korvelA = MakeOid(1, 2, 643, 2, 2, 35, 1);
constexpr auto korvelXA = MakeOid(1, 2, 643, 2, 2, 36, 0);
constexpr auto tc26_256A = MakeOid(1, 2, 643, 7, 1, 2, 1, 1, 1);
constexpr auto tc26_512A = MakeOid(1, 2, 643, 7, 1, 2, 1, 2, 1);
constexpr auto streebog256 = MakeOid(1, 2, 643, 7, 1, 1, 2, 2);
constexpr auto streebog512 = MakeOid(1, 2, 643, 7, 1, 1, 2, 3);
constexpr auto p256 = MakeOid(1, 2, 840, 10045, 3, 1, 7);

#define ROW(oid, kind, flags)                                                                             \
    {                                                                                                     \
        reinterpret_cast<const KV_OID *>(&(oid)), (kind), (flags), {}, {}, {}, {}, {}, {}, 0, 0, 0, 0, {} \
    }

constexpr uint64_t D = CRYPT_PARAMS_FLAG_DEFAULT;

}  // namespace

extern "C" const OID_PARAMS_ROW mOID_Params[] = {
    ROW(hashCryptoPro, CRYPT_PARAMS_KIND_HASH, D),
    ROW(cipherTest, CRYPT_PARAMS_KIND_CIPHER, CRYPT_PARAMS_FLAG_HIDDEN),
    ROW(cipherA, CRYPT_PARAMS_KIND_CIPHER, D),
    ROW(cipherC, CRYPT_PARAMS_KIND_CIPHER, 0),
    ROW(cipherZ, CRYPT_PARAMS_KIND_CIPHER_2012, D),
    ROW(kuznyechik, CRYPT_PARAMS_KIND_KUZNYECHIK, D),
    ROW(magma, CRYPT_PARAMS_KIND_MAGMA, D),
    ROW(korvelA, CRYPT_PARAMS_KIND_SIGN_EL_2001, D),
    ROW(korvelXA, CRYPT_PARAMS_KIND_DH_EL_2001, D),
    ROW(korvelA, CRYPT_PARAMS_KIND_SIGN_EL_2012, D),
    ROW(tc26_256A, CRYPT_PARAMS_KIND_SIGN_EL_2012, 0),
    ROW(korvelXA, CRYPT_PARAMS_KIND_DH_EL_2012, D),
    ROW(tc26_512A, CRYPT_PARAMS_KIND_SIGN_EL512, D),
    ROW(tc26_512A, CRYPT_PARAMS_KIND_DH_EL512, D),
    ROW(streebog256, CRYPT_PARAMS_KIND_HASH_2012_256, D),
    ROW(streebog512, CRYPT_PARAMS_KIND_HASH_2012_512, D),
    ROW(p256, CRYPT_PARAMS_KIND_EC, 0),
    {nullptr, 0, 0, {}, {}, {}, {}, {}, {}, 0, 0, 0, 0, {}},
};

namespace {

struct InterimStore {
    std::mutex mutex;
    std::vector<CRYPT_PARAMS_ENTRY> entries;
    std::vector<CRYPT_PARAMS> params;

    InterimStore() {
        size_t rows = 0;
        while (mOID_Params[rows].oid != nullptr) ++rows;
        entries.resize(rows);
        params.resize(rows);
        for (size_t i = 0; i < rows; ++i) {
            entries[i] = CRYPT_PARAMS_ENTRY{CRYPT_PARAMS_ENTRY_LINKED,
                                            mOID_Params[i].kind,
                                            nullptr,
                                            nullptr,
                                            &mOID_Params[i],
                                            nullptr,
                                            static_cast<DWORD>(mOID_Params[i].flags)};
            params[i] = CRYPT_PARAMS{mOID_Params[i].kind, mOID_Params[i].oid, nullptr, {}, nullptr, &entries[i]};
        }
    }
    CRYPT_PARAMS_ENTRY *Find(DWORD kind, const KV_OID *oid) {
        for (CRYPT_PARAMS_ENTRY &entry : entries) {
            if (kind != 0 && entry.kind != kind) continue;
            if (oid != nullptr ? zt::provider::OidEqual(entry.row->oid, oid)
                               : (entry.flags & CRYPT_PARAMS_FLAG_DEFAULT) != 0)
                return &entry;
        }
        return nullptr;
    }
};

InterimStore &Store() {
    static InterimStore store;
    return store;
}

}  // namespace

extern "C" {

BOOL CreateParamsStorage(_KV_CALL_CTX_ *) { return TRUE; }
void DestroyParamsStorage(_KV_CALL_CTX_ *) {}

CRYPT_PARAMS *CreateParams(_KV_CALL_CTX_ *, CRYPT_PARAMS_ENTRY *entry) {
    InterimStore &store = Store();
    return entry != nullptr ? &store.params[static_cast<size_t>(entry - store.entries.data())] : nullptr;
}

CRYPT_PARAMS *ConnectCryptParams(_KV_CALL_CTX_ *ctx, CRYPT_PARAMS_ENTRY *entry) {
    if (entry == nullptr) return nullptr;
    if (entry->params == nullptr) entry->params = CreateParams(ctx, entry);
    return entry->params;
}

CRYPT_PARAMS_ENTRY *ConnectContainerCryptParams_2(_KV_CALL_CTX_ *ctx, DWORD kind, const KV_OID *oid) {
    std::lock_guard<std::mutex> lock(Store().mutex);
    CRYPT_PARAMS_ENTRY *entry = Store().Find(kind, oid);
    return ConnectCryptParams(ctx, entry) != nullptr ? entry : nullptr;
}

CRYPT_PARAMS *connect_container_lpcrypt_params(_KV_CALL_CTX_ *ctx, DWORD kind, const KV_OID *oid) {
    CRYPT_PARAMS_ENTRY *entry = ConnectContainerCryptParams_2(ctx, kind, oid);
    return entry != nullptr ? entry->params : nullptr;
}

BOOL ResetDefaultParamTo(_KV_CALL_CTX_ *ctx, DWORD kind, const KV_OID *oid) {
    std::lock_guard<std::mutex> lock(Store().mutex);
    CRYPT_PARAMS_ENTRY *current = Store().Find(kind, nullptr);
    CRYPT_PARAMS_ENTRY *wanted = oid != nullptr ? Store().Find(kind, oid) : nullptr;
    if (current == nullptr || wanted == nullptr) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    current->flags &= ~CRYPT_PARAMS_FLAG_DEFAULT;
    wanted->flags |= CRYPT_PARAMS_FLAG_DEFAULT;
    ConnectCryptParams(ctx, wanted);
    return TRUE;
}

BOOL ResetDefaultParamToAndStore(_KV_CALL_CTX_ *ctx, DWORD kind, const KV_OID *oid, const char *oidText) {
    if (oid == nullptr || oidText == nullptr || !ResetDefaultParamTo(ctx, kind, oid)) return FALSE;
    const std::string path = "\\config\\OID\\" + std::to_string(kind);
    if (support_registry_put_string(path.c_str(), oidText) != 0) {
        rSetLastError(ctx, NTE_FAIL);
        return FALSE;
    }
    return TRUE;
}

BOOL EnumContainerCryptParams(_KV_CALL_CTX_ *ctx, CRYPT_PARAMS *const *filter, DWORD filterCount, DWORD kind,
                              DWORD *length, char *text, DWORD index) {
    std::vector<std::string> kept;
    {
        std::lock_guard<std::mutex> lock(Store().mutex);
        for (const CRYPT_PARAMS_ENTRY &entry : Store().entries) {
            if (entry.kind != kind || (entry.flags & CRYPT_PARAMS_FLAG_HIDDEN) != 0) continue;
            bool named = filter == nullptr;
            for (DWORD i = 0; !named && i < filterCount; ++i)
                named = filter[i] != nullptr && zt::provider::OidEqual(filter[i]->oid, entry.row->oid);
            if (named) kept.push_back(zt::provider::OidToText(entry.row->oid));
        }
    }
    if (index >= kept.size()) {
        rSetLastError(ctx, ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    if (text == nullptr) {
        size_t longest = 0;
        for (const std::string &oid : kept) longest = std::max(longest, oid.size());
        *length = static_cast<DWORD>(longest + 1);
        return TRUE;
    }
    const DWORD needed = static_cast<DWORD>(kept[index].size() + 1);
    if (*length == 0) return TRUE;
    if (*length < needed) {
        *length = needed;
        rSetLastError(ctx, ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(text, kept[index].c_str(), needed);
    *length = needed;
    return TRUE;
}

}  // extern "C"
