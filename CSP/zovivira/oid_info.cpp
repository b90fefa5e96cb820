// The OID information registry: a table of at most 128 entries filled from the configuration once and
// by registration, the finds and the enumeration over it, the ALG_ID and OID conversions and the
// look-ups of the hash and signature algorithms that go with a GOST public key.
//
// Appends take a mutex and publish the new count with release ordering; finds and enumerations read
// only the published entries, which never move, so they need no lock.
#include "fail.h"
#include "oid_info.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <support/registry.h>

#include "trace.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"

namespace zt::capi {
namespace {

constexpr DWORD kOidTableCapacity = 128;
constexpr char kOidKey[] = "\\config\\OID";

CRYPT_OID_INFO KvOIDTable[kOidTableCapacity];
std::atomic<DWORD> KvOIDTableLen{0};
std::mutex append_mutex;
std::atomic<bool> fLoaded{false};
std::mutex load_mutex;

template <class Visit>
void ForEachEntry(DWORD group, Visit visit) {
    const DWORD count = KvOIDTableLen.load(std::memory_order_acquire);
    for (DWORD i = 0; i < count; ++i) {
        if (group != 0 && KvOIDTable[i].dwGroupId != group) continue;
        if (!visit(KvOIDTable[i])) return;
    }
}

// The first 32-bit word of ExtraInfo, when it has one.
bool FirstExtraWord(const CRYPT_OID_INFO &info, DWORD &word) {
    if (info.ExtraInfo.cbData < 4 || info.ExtraInfo.pbData == nullptr) return false;
    memcpy(&word, info.ExtraInfo.pbData, 4);
    return true;
}

bool Matches(const CRYPT_OID_INFO &info, DWORD key_type, const void *key) {
    switch (key_type) {
    case CRYPT_OID_INFO_OID_KEY:
        return info.pszOID != nullptr && strcmp(info.pszOID, static_cast<const char *>(key)) == 0;
    case CRYPT_OID_INFO_NAME_KEY: {
        if (info.pwszName == nullptr) return false;
        const auto *name = static_cast<const WCHAR *>(key);
        size_t i = 0;
        for (; info.pwszName[i] != 0 && info.pwszName[i] == name[i]; ++i) {}
        return info.pwszName[i] == name[i];
    }
    case CRYPT_OID_INFO_ALGID_KEY:
        return info.Algid == *static_cast<const ALG_ID *>(key);
    case CRYPT_OID_INFO_SIGN_KEY: {
        const auto *pair = static_cast<const ALG_ID *>(key);  // {hash, public key}
        DWORD public_key = 0;
        return info.Algid == pair[0] && FirstExtraWord(info, public_key) && public_key == pair[1];
    }
    default:
        return false;
    }
}

PCCRYPT_OID_INFO Find(DWORD key_type, const void *key, DWORD group) {
    PCCRYPT_OID_INFO found = nullptr;
    ForEachEntry(group, [&](const CRYPT_OID_INFO &info) {
        if (Matches(info, key_type, key)) found = &info;
        return found == nullptr;
    });
    return found;
}

// Reads a value of a subkey: false when absent; unreadable marks the subkey bad.
enum class Read { absent, ok, unreadable };

Read ReadName(const std::string &key, std::wstring &name) {
    const std::string path = key + "\\Name";
    DWORD length = 0;
    if (support_registry_get_string(path.c_str(), &length, nullptr) != 0) return Read::absent;
    std::string narrow(length + 1, '\0');
    DWORD capacity = length;
    if (support_registry_get_string(path.c_str(), &capacity, narrow.data()) != 0 || capacity != length)
        return Read::unreadable;
    std::vector<WCHAR> wide(length + 1, 0);
    if (length != 0 && MultiByteToWideChar(CP_ACP, 0, narrow.c_str(), static_cast<int>(length), wide.data(),
                                           static_cast<int>(length)) <= 0)
        return Read::unreadable;
    name.assign(wide.data());
    return Read::ok;
}

Read ReadExtra(const std::string &key, std::vector<BYTE> &extra) {
    const std::string path = key + "\\ExtraInfo";
    DWORD size = 0;
    if (support_registry_get_hex(path.c_str(), &size, nullptr) != 0) return Read::absent;
    extra.assign(size, 0);
    DWORD capacity = size;
    if (support_registry_get_hex(path.c_str(), &capacity, extra.data()) != 0 || capacity != size)
        return Read::unreadable;
    return Read::ok;
}

// One subkey; false ends the walk (no Name).
bool LoadSubkey(const std::string &subkey) {
    const size_t bang = subkey.find('!');
    const std::string oid = subkey.substr(0, bang);
    const DWORD group = bang == std::string::npos ? 0 : static_cast<DWORD>(atoi(subkey.c_str() + bang + 1));
    const std::string key = std::string(kOidKey) + "\\" + subkey;
    std::wstring name;
    const Read named = ReadName(key, name);
    if (named == Read::absent) return false;
    std::vector<BYTE> extra;
    if (named == Read::unreadable || ReadExtra(key, extra) == Read::unreadable) return true;
    long algid = 0;
    support_registry_get_long((key + "\\Algid").c_str(), &algid);
    CRYPT_OID_INFO info{};
    info.cbSize = sizeof(CRYPT_OID_INFO);
    info.pszOID = oid.c_str();
    info.pwszName = name.c_str();
    info.dwGroupId = group;
    info.Algid = static_cast<ALG_ID>(algid);
    info.ExtraInfo = {static_cast<DWORD>(extra.size()), extra.empty() ? nullptr : extra.data()};
    CryptRegisterOIDInfo(&info, 0);  // a full table drops the entry
    return true;
}

char *CopyText(const char *text) {
    const size_t size = strlen(text) + 1;
    auto *copy = new char[size];
    memcpy(copy, text, size);
    return copy;
}

WCHAR *CopyWide(const WCHAR *text) {
    size_t length = 0;
    while (text[length] != 0) ++length;
    auto *copy = new WCHAR[length + 1];
    memcpy(copy, text, sizeof(WCHAR) * (length + 1));
    return copy;
}

void TraceConversionFailure(const char *function) {
    TraceError(function, "(failed: LastError = 0x%x)", GetLastError());
}

}  // namespace

bool CryptLoadOIDInfo() {
    if (fLoaded.load(std::memory_order_acquire)) return true;
    std::lock_guard lock(load_mutex);
    if (fLoaded.load(std::memory_order_relaxed)) return true;
    TSupportRegistrySearch_ *search = nullptr;
    DWORD max_name = 0;
    if (support_registry_search_open(kOidKey, &search, &max_name, 1) != 0) return Fail(CRYPT_E_OID_FORMAT);
    std::vector<std::string> subkeys;
    std::vector<char> name(max_name + 1);
    while (support_registry_get_param(search, max_name, name.data()) == 0) subkeys.emplace_back(name.data());
    support_registry_search_close(search);  // the values are read after the store's lock is given back
    for (const std::string &subkey : subkeys)
        if (!LoadSubkey(subkey)) break;
    fLoaded.store(true, std::memory_order_release);
    return true;
}

}  // namespace zt::capi

namespace ATL2 {

BOOL COidInfoEnum::EnumOIDInfoCallback(PCCRYPT_OID_INFO info, void *argument) {
    return static_cast<COidInfoEnum *>(argument)->OnOidInfo(info) ? TRUE : FALSE;
}

void COidInfoEnum::Enum(DWORD group) { CryptEnumOIDInfo(group, 0, this, EnumOIDInfoCallback); }

}  // namespace ATL2

bool CFindPubKeyAlgId::OnOidInfo(PCCRYPT_OID_INFO info) {
    if (info->pszOID == nullptr || oid_ != info->pszOID || GET_ALG_CLASS(info->Algid) != class_) return true;
    algid_ = info->Algid;
    found_ = info;
    return false;
}

bool CFindSignatureOidInfo::OnOidInfo(PCCRYPT_OID_INFO info) {
    DWORD public_key = 0;
    if (info->ExtraInfo.cbData < 4 || info->ExtraInfo.pbData == nullptr) return true;
    memcpy(&public_key, info->ExtraInfo.pbData, 4);
    if (GET_ALG_CLASS(public_key) != ALG_CLASS_SIGNATURE || public_key != public_key_) return true;
    found_ = info;
    return false;
}

using namespace zt::capi;

namespace {

constexpr struct {
    const char *public_key;
    ALG_ID hash;
    const char *hash_oid;
} kGostHashes[] = {
    {"1.2.643.2.2.19", CALG_GR3411, "1.2.643.2.2.9"},
    {"1.2.643.7.1.1.1.1", CALG_GR3411_2012_256, "1.2.643.7.1.1.2.2"},
    {"1.2.643.7.1.1.1.2", CALG_GR3411_2012_512, "1.2.643.7.1.1.2.3"},
};

// The signature-class ALG_ID of a public-key OID in group 3, or 0.
ALG_ID SignatureAlgidOf(const char *public_key_oid) {
    CFindPubKeyAlgId finder(public_key_oid, ALG_CLASS_SIGNATURE);
    finder.Enum(CRYPT_PUBKEY_ALG_OID_GROUP_ID);
    return finder.found_algid();
}

PCCRYPT_OID_INFO FindSignature(ALG_ID hash, ALG_ID public_key) {
    ALG_ID key[2] = {hash, public_key};
    return CryptFindOIDInfo(CRYPT_OID_INFO_SIGN_KEY, key, CRYPT_SIGN_ALG_OID_GROUP_ID);
}

}  // namespace

extern "C" {

BOOL CryptRegisterOIDInfo(PCCRYPT_OID_INFO pInfo, DWORD) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        if (pInfo == nullptr || pInfo->pszOID == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);  // every later find by OID would follow a null text
            return FALSE;
        }
        std::lock_guard lock(append_mutex);
        const DWORD count = KvOIDTableLen.load(std::memory_order_relaxed);
        if (count >= kOidTableCapacity) return Fail(ERROR_OUTOFMEMORY);
        if (pInfo->cbSize < sizeof(CRYPT_OID_INFO)) return Fail(ERROR_INVALID_DATA);
        try {
            CRYPT_OID_INFO entry{};
            entry.cbSize = pInfo->cbSize;
            entry.dwGroupId = pInfo->dwGroupId;
            entry.Algid = pInfo->Algid;
            entry.ExtraInfo.cbData = pInfo->ExtraInfo.cbData;
            if (pInfo->ExtraInfo.pbData != nullptr) {
                auto *extra = new BYTE[pInfo->ExtraInfo.cbData + 1];
                memcpy(extra, pInfo->ExtraInfo.pbData, pInfo->ExtraInfo.cbData);
                entry.ExtraInfo.pbData = extra;
            }
            entry.pwszName = pInfo->pwszName != nullptr ? CopyWide(pInfo->pwszName) : nullptr;
            entry.pszOID = CopyText(pInfo->pszOID);
            KvOIDTable[count] = entry;
        } catch (const std::bad_alloc &) {
            return Fail(ERROR_OUTOFMEMORY);
        }
        KvOIDTableLen.store(count + 1, std::memory_order_release);
        return TRUE;
    });
}

PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD dwKeyType, void *pvKey, DWORD dwGroupId) {
    return zt::capi::Guarded(__func__, nullptr, [&]() -> PCCRYPT_OID_INFO {
        if (pvKey == nullptr) return nullptr;
        if (!CryptLoadOIDInfo()) return nullptr;
        PCCRYPT_OID_INFO found = Find(dwKeyType, pvKey, dwGroupId);
        if (found == nullptr) {
            SetLastError(CRYPT_E_OID_FORMAT);
            TraceFailed("CryptFindOIDInfo");
        }
        return found;
    });
}

BOOL CryptEnumOIDInfo(DWORD dwGroupId, DWORD, void *pvArg, PFN_CRYPT_ENUM_OID_INFO pfnEnumOIDInfo) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        bool stopped = false;
        if (!CryptLoadOIDInfo() || pfnEnumOIDInfo == nullptr) {
            if (pfnEnumOIDInfo == nullptr) SetLastError(ERROR_INVALID_PARAMETER);
            stopped = true;
        } else {
            ForEachEntry(dwGroupId, [&](const CRYPT_OID_INFO &info) {
                stopped = !pfnEnumOIDInfo(&info, pvArg);
                return !stopped;
            });
        }
        if (stopped) TraceFailed("CryptEnumOIDInfo");
        return stopped ? FALSE : TRUE;
    });
}

LPCSTR CertAlgIdToOID(DWORD dwAlgId) {
    return zt::capi::Guarded(__func__, nullptr, [&]() -> LPCSTR {
        if (dwAlgId == 0) return nullptr;
        PCCRYPT_OID_INFO info = nullptr;
        if (CryptLoadOIDInfo()) {
            info = Find(CRYPT_OID_INFO_ALGID_KEY, &dwAlgId, CRYPT_HASH_ALG_OID_GROUP_ID);
            if (info == nullptr) info = Find(CRYPT_OID_INFO_ALGID_KEY, &dwAlgId, 0);
            if (info == nullptr) SetLastError(CRYPT_E_OID_FORMAT);
        }
        if (info == nullptr) {
            TraceConversionFailure("CertAlgIdToOID");
            return nullptr;
        }
        return info->pszOID;
    });
}

DWORD CertOIDToAlgId(LPCSTR pszObjId) {
    return zt::capi::Guarded(__func__, 0, [&]() -> DWORD {
        if (pszObjId == nullptr) return 0;
        PCCRYPT_OID_INFO info = nullptr;
        if (CryptLoadOIDInfo()) {
            info = Find(CRYPT_OID_INFO_OID_KEY, pszObjId, 0);
            if (info == nullptr) SetLastError(CRYPT_E_OID_FORMAT);
        }
        if (info == nullptr || info->Algid == 0) {
            TraceConversionFailure("CertOIDToAlgId");
            return 0;
        }
        return info->Algid;
    });
}

ALG_ID KvGetDefaultGostHashAlgId(LPCSTR pszPubKeyOID) {
    return zt::capi::Guarded(__func__, 0, [&]() -> ALG_ID {
        if (pszPubKeyOID == nullptr) return 0;
        for (const auto &gost : kGostHashes)
            if (strcmp(pszPubKeyOID, gost.public_key) == 0) return gost.hash;
        return 0;
    });
}

PCCRYPT_OID_INFO KvCryptGetDefaultHashOIDInfo(LPCSTR pszOID) {
    return zt::capi::Guarded(__func__, nullptr, [&]() -> PCCRYPT_OID_INFO {
        if (pszOID == nullptr) return nullptr;
        for (const auto &gost : kGostHashes) {
            if (strcmp(pszOID, gost.public_key) != 0) continue;
            PCCRYPT_OID_INFO hash = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char *>(gost.hash_oid),
                                                     CRYPT_HASH_ALG_OID_GROUP_ID);
            if (hash != nullptr) return hash;
        }
        PCCRYPT_OID_INFO signature = KvCryptGetDefaultSignatureOIDInfo(pszOID);
        if (signature == nullptr) return nullptr;
        ALG_ID hash = signature->Algid;
        return CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &hash, CRYPT_HASH_ALG_OID_GROUP_ID);
    });
}

PCCRYPT_OID_INFO KvCryptGetDefaultSignatureOIDInfo(LPCSTR pszPubKeyOID) {
    return zt::capi::Guarded(__func__, nullptr, [&]() -> PCCRYPT_OID_INFO {
        if (pszPubKeyOID == nullptr) return nullptr;
        const ALG_ID public_key = SignatureAlgidOf(pszPubKeyOID);
        if (public_key == 0) return nullptr;
        const ALG_ID gost_hash = KvGetDefaultGostHashAlgId(pszPubKeyOID);
        PCCRYPT_OID_INFO found = FindSignature(gost_hash != 0 ? gost_hash : CALG_SHA1, public_key);
        if (found != nullptr) return found;
        CFindSignatureOidInfo finder(public_key);
        finder.Enum(CRYPT_SIGN_ALG_OID_GROUP_ID);
        return finder.found();
    });
}

ALG_ID KvCryptGetProviderHashAlgId(HCRYPTPROV hProv, LPCSTR pszPubKeyOID) {
    return zt::capi::Guarded(__func__, 0, [&]() -> ALG_ID {
        ALG_ID public_key = 0;
        if (pszPubKeyOID != nullptr) {
            const ALG_ID gost_hash = KvGetDefaultGostHashAlgId(pszPubKeyOID);
            if (gost_hash != 0) return gost_hash;
            public_key = SignatureAlgidOf(pszPubKeyOID);
            if (public_key == 0) return 0;
        }
        PROV_ENUMALGS algorithm{};
        for (DWORD flags = CRYPT_FIRST;; flags = 0) {
            DWORD size = sizeof algorithm;
            if (!CryptGetProvParam(hProv, PP_ENUMALGS, reinterpret_cast<BYTE *>(&algorithm), &size, flags)) return 0;
            if (GET_ALG_CLASS(algorithm.aiAlgid) != ALG_CLASS_HASH) continue;
            if (pszPubKeyOID == nullptr || FindSignature(algorithm.aiAlgid, public_key) != nullptr)
                return algorithm.aiAlgid;
        }
    });
}

PCCRYPT_OID_INFO KvCryptGetSignatureOIDInfo(LPCSTR pszPubKeyOID, LPCSTR pszHashOID) {
    return zt::capi::Guarded(__func__, nullptr, [&]() -> PCCRYPT_OID_INFO {
        if (pszPubKeyOID == nullptr) return nullptr;
        const ALG_ID public_key = SignatureAlgidOf(pszPubKeyOID);
        if (public_key == 0) return nullptr;
        return FindSignature(CertOIDToAlgId(pszHashOID), public_key);
    });
}

PCCRYPT_OID_INFO KvCryptGetPublicKeyOIDInfo(LPCSTR pszOID, DWORD dwKeySpec) {
    return zt::capi::Guarded(__func__, nullptr, [&]() -> PCCRYPT_OID_INFO {
        if (pszOID == nullptr || (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE)) return nullptr;
        CFindPubKeyAlgId finder(pszOID, dwKeySpec == AT_SIGNATURE ? ALG_CLASS_SIGNATURE : ALG_CLASS_KEY_EXCHANGE);
        finder.Enum(CRYPT_PUBKEY_ALG_OID_GROUP_ID);
        return finder.found();
    });
}

}  // extern "C"
