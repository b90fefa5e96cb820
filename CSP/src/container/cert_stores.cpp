// Certificate stores built from the containers of a carrier, the writing of a caller's root store into the
// container's certificate-store extensions, the friend providers that a certificate's key-provider information
// names, and the smart card's name-based GUID.
#include <atomic>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include <algid_convert.h>
#include <support/codepage.h>
#include <support/lasterror.h>
#include <support/modules.h>
#include <support/registry.h>

#include "carrier/carrier_files.h"
#include "carrier/choice.h"
#include "carrier/context.h"
#include "carrier/extensions.h"
#include "carrier/layer.h"
#include "carrier/lists.h"
#include "carrier/names.h"
#include "carrier/reader_calls.h"
#include "container/cert_stores.h"
#include "container/configuration.h"
#include "container/container_info.h"
#include "container/file_readers.h"
#include "container/file_set.h"
#include "container/header.h"
#include "container/open_close.h"
#include "provider/hash.h"
#include "provider/kvtrace.h"
#include "provider/params.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kFriendEntryBytes = sizeof(kcar_friend_provider);
static_assert(kFriendEntryBytes == 1032, "a friend entry is 1028 bytes of name and the type");
constexpr DWORD kConfigValueMax = 1024;
constexpr DWORD kSupportUnique = 1;
constexpr DWORD kUnknownKeyType = 75;
constexpr char kProvidersKey[] = "\\CRYPTOGRAPHY\\Defaults\\Provider\\";

// ---- The bound CryptoAPI functions ----------------------------------------------------------------------------------

using EncodeObjectFn = BOOL (*)(DWORD, LPCSTR, const void *, BYTE *, DWORD *);
using DecodeObjectFn = BOOL (*)(DWORD, LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *);
using OpenStoreFn = HCERTSTORE (*)(LPCSTR, DWORD, HCRYPTPROV_LEGACY, DWORD, const void *);
using CloseStoreFn = BOOL (*)(HCERTSTORE, DWORD);
using SaveStoreFn = BOOL (*)(HCERTSTORE, DWORD, DWORD, DWORD, void *, DWORD);
using EnumCertificatesFn = PCCERT_CONTEXT (*)(HCERTSTORE, PCCERT_CONTEXT);
using AddContextFn = BOOL (*)(HCERTSTORE, PCCERT_CONTEXT, DWORD, PCCERT_CONTEXT *);
using AddEncodedFn = BOOL (*)(HCERTSTORE, DWORD, const BYTE *, DWORD, DWORD, PCCERT_CONTEXT *);
using DuplicateFn = PCCERT_CONTEXT (*)(PCCERT_CONTEXT);
using GetPropertyFn = BOOL (*)(PCCERT_CONTEXT, DWORD, void *, DWORD *);
using SetPropertyFn = BOOL (*)(PCCERT_CONTEXT, DWORD, DWORD, const void *);
using CreateContextFn = PCCERT_CONTEXT (*)(DWORD, const BYTE *, DWORD);
using FreeContextFn = BOOL (*)(PCCERT_CONTEXT);

// The binding order: the last pointer set tells that all are.
const char *const kCapiNames[] = {"CryptEncodeObject",
                                  "CryptDecodeObject",
                                  "CertOpenStore",
                                  "CertCloseStore",
                                  "CertSaveStore",
                                  "CertEnumCertificatesInStore",
                                  "CertAddCertificateContextToStore",
                                  "CertAddEncodedCertificateToStore",
                                  "CertDuplicateCertificateContext",
                                  "CertGetCertificateContextProperty",
                                  "CertSetCertificateContextProperty",
                                  "CertCreateCertificateContext",
                                  "CertFreeCertificateContext"};
constexpr size_t kCapiCount = sizeof kCapiNames / sizeof kCapiNames[0];
std::atomic<void *> capiPointers[kCapiCount];

template <typename Fn>
Fn Bound(size_t index) {
    return reinterpret_cast<Fn>(capiPointers[index].load(std::memory_order_acquire));
}
EncodeObjectFn CryptEncodeObject_fun() { return Bound<EncodeObjectFn>(0); }
DecodeObjectFn CryptDecodeObject_fun() { return Bound<DecodeObjectFn>(1); }
OpenStoreFn CertOpenStore_fun() { return Bound<OpenStoreFn>(2); }
CloseStoreFn CertCloseStore_fun() { return Bound<CloseStoreFn>(3); }
SaveStoreFn CertSaveStore_fun() { return Bound<SaveStoreFn>(4); }
EnumCertificatesFn CertEnumCertificatesInStore_fun() { return Bound<EnumCertificatesFn>(5); }
AddContextFn CertAddCertificateContextToStore_fun() { return Bound<AddContextFn>(6); }
AddEncodedFn CertAddEncodedCertificateToStore_fun() { return Bound<AddEncodedFn>(7); }
DuplicateFn CertDuplicateCertificateContext_fun() { return Bound<DuplicateFn>(8); }
GetPropertyFn CertGetCertificateContextProperty_fun() { return Bound<GetPropertyFn>(9); }
SetPropertyFn CertSetCertificateContextProperty_fun() { return Bound<SetPropertyFn>(10); }
CreateContextFn CertCreateCertificateContext_fun() { return Bound<CreateContextFn>(11); }
FreeContextFn CertFreeCertificateContext_fun() { return Bound<FreeContextFn>(12); }

// The CryptoAPI layer's last error, or the fallback when it left none.
DWORD CapiError(DWORD fallback = NTE_FAIL) {
    const DWORD code = GetLastError();
    return code != 0 ? code : fallback;
}

HCERTSTORE NewMemoryStore() {
    return CertOpenStore_fun()(CERT_STORE_PROV_MEMORY, kEncoding, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
}

// ---- The certificate-store extensions -------------------------------------------------------------------------------

struct StoreExtension {
    const char *text;
    DWORD count;
    DWORD arcs[8];
};
// In the order the root store reads them.
const StoreExtension kExchangeTrust = {"1.2.643.2.2.37.3.3", 8, {1, 2, 643, 2, 2, 37, 3, 3}};
const StoreExtension kSignatureTrust = {"1.2.643.2.2.37.3.2", 8, {1, 2, 643, 2, 2, 37, 3, 2}};
const StoreExtension kIntermediate = {"1.2.643.2.2.37.3.1", 8, {1, 2, 643, 2, 2, 37, 3, 1}};
const StoreExtension *const kStoreExtensions[] = {&kExchangeTrust, &kSignatureTrust, &kIntermediate};

const KV_OID *OidOf(const StoreExtension &extension) { return reinterpret_cast<const KV_OID *>(&extension.count); }

bool IsExtension(const ASN1OBJID &oid, const StoreExtension &extension) {
    if (oid.numids != extension.count) return false;
    for (DWORD i = 0; i < extension.count; ++i)
        if (oid.subid[i] != extension.arcs[i]) return false;
    return true;
}

// ---- Small helpers --------------------------------------------------------------------------------------------------

using zt::carrier::Answer;

current_params *RecordOf(_CRYPT_CONTAINER_ *container) {
    return container != nullptr ? static_cast<current_params *>(container->carrier) : nullptr;
}

// The usual answer of a variable-length result over bytes at hand.
DWORD CopyOut(const BYTE *bytes, DWORD size, BYTE *buffer, DWORD *length) {
    if (buffer == nullptr) {
        *length = size;
        return 0;
    }
    if (*length < size) {
        *length = size;
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, bytes, size);
    *length = size;
    return 0;
}

// A configuration string of at most 1024 bytes: 0, 2 when absent, NTE_BAD_DATA when longer, or the store's code.
DWORD ReadBoundedString(const std::string &path, std::string *value) {
    std::vector<char> text(kConfigValueMax + 1, '\0');
    DWORD length = kConfigValueMax;
    if (const DWORD rc = support_registry_get_string(path.c_str(), &length, text.data()); rc != 0) return rc;
    if (length > kConfigValueMax) return NTE_BAD_DATA;
    value->assign(text.data(), length);
    return 0;
}

// The provider type a certificate's key needs, by the OID text of its public-key algorithm.
DWORD ProviderTypeOf(const char *oid) {
    static const struct {
        const char *oid;
        DWORD type;
    } kTypes[] = {{"1.2.643.2.2.19", 75},
                  {"1.2.643.7.1.1.1.1", 80},
                  {"1.2.643.7.1.1.1.2", 81},
                  {"1.2.840.113549.1.1.1", 24},
                  {"1.2.840.10045.2.1", 16}};
    if (oid != nullptr)
        for (const auto &row : kTypes)
            if (std::strcmp(oid, row.oid) == 0) return row.type;
    return kUnknownKeyType;
}

// ---- The scan of a carrier ------------------------------------------------------------------------------------------

struct Scan {
    _KV_CALL_CTX_ *ctx;
    _CRYPT_CONTAINER_ *container;
    current_params *params = nullptr;
    car_list list{};
    std::vector<kcar_friend_provider> friends;

    Scan(_KV_CALL_CTX_ *c, _CRYPT_CONTAINER_ *owner) : ctx(c), container(owner) {
        car_list_init(&list, cont_info_terminator);
    }
    ~Scan() {
        car_list_clear(ctx, &list);
        if (params != nullptr) {
            car_release_reader(params);
            delete_current_params(ctx, container, params, FALSE, FALSE);
        }
    }
};

// Reads one container of the scan context into a new record and appends it; 0 also when the container is passed
// over, NTE_NO_MEMORY when a record cannot be had.
DWORD TakeContainer(Scan &scan) {
    auto *info = static_cast<ContInfo *>(rAllocMemory(scan.ctx, sizeof(ContInfo), KV_POOL_DATA));
    if (info == nullptr) return NTE_NO_MEMORY;
    std::memset(info, 0, sizeof *info);
    if (readContInfo(scan.ctx, scan.container, scan.params, info) != 0 ||
        car_list_push_back(scan.ctx, &scan.list, info) != 0)
        freeContInfo(scan.ctx, info);
    return 0;
}

void ForgetContainer(_KV_CALL_CTX_ *ctx, current_params *params) {
    zt::carrier::FreeDataText(ctx, &params->names->container_name);
    zt::carrier::FreeDataText(ctx, &params->names->folder);
}

DWORD ScanFolders(Scan &scan) {
    current_params *params = scan.params;
    TRdrFolderEnum_ *folders = nullptr;
    uint64_t longest = 0;
    if (car_folder_enum_open(scan.ctx, scan.container, params, &folders, &longest, nullptr, 0) != 0) return 0;
    std::vector<char> name;
    try {
        name.assign(longest + 1, '\0');
    } catch (const std::bad_alloc &) {
        car_folder_enum_close(scan.ctx, scan.container, params, folders);
        return NTE_NO_MEMORY;
    }
    DWORD rc = 0;
    while (rc == 0 && car_folder_enum_next(scan.ctx, scan.container, params, folders, name.data()) == 0) {
        name.back() = '\0';
        ForgetContainer(scan.ctx, params);
        if (car_folder_open(scan.ctx, scan.container, params, FALSE, name.data()) != 0) continue;
        rc = TakeContainer(scan);
        car_folder_close(scan.ctx, scan.container, params);
    }
    car_folder_enum_close(scan.ctx, scan.container, params, folders);
    return rc;
}

DWORD ScanApplet(Scan &scan, DWORD applet, const kcar_carrier_types &types) {
    current_params *params = scan.params;
    if (car_select_applet(scan.ctx, scan.container, params, applet, 1) != 0 || !is_valid_applet(params, 0, &types))
        return 0;
    if (const DWORD rc = add_reader_names_2_carrier_name(scan.ctx, params->reader, params->names); rc != 0) return rc;
    zt::carrier::FreeDataText(scan.ctx, &params->names->media_unique);
    if (zt::carrier::ReaderSupports(params->reader, kSupportUnique)) {
        char *unique = nullptr;
        if (get_unique_number(scan.ctx, scan.container, params, &unique) != 0 || unique == nullptr) return 0;
        params->names->media_unique = unique;
    }
    if ((params->universal_flags & UNIVERSAL_HAS_FOLDERS) != 0) return ScanFolders(scan);
    ForgetContainer(scan.ctx, params);
    if (get_carrier_name(scan.ctx, scan.container, params, &params->names->container_name) != 0) return 0;
    return TakeContainer(scan);
}

DWORD ScanCarrier(Scan &scan, const current_params *record, const kcar_carrier_types &types) {
    DWORD rc = create_new_current_params(scan.ctx, scan.container->acquireFlags, record->sid, nullptr, record->reader,
                                         record->rdr_list, record->auth_positions, &scan.params);
    if (rc != 0) return rc;
    current_params *params = scan.params;
    DWORD applets = 0;
    if ((rc = supsys_connect(params->reader)) != 0) return rc;
    if ((rc = car_capture_reader(scan.ctx, scan.container, params)) != 0) return rc;
    if ((rc = car_connect_carrier(scan.ctx, scan.container, params, &applets)) != 0) return rc;
    for (DWORD applet = 0; applet < applets; ++applet)
        if ((rc = ScanApplet(scan, applet, types)) != 0) return rc;
    return 0;
}

// ---- Building a store -----------------------------------------------------------------------------------------------

// The certificates of the container's certificate-store extensions; an extension that does not decode is passed
// over and the additions are not checked, as a root store is a best effort over what the carrier holds.
void AddExtensionCertificates(HCERTSTORE store, const ContInfo &info) {
    if (info.extensions == nullptr) return;
    for (const Asn1RTDListNode *node = info.extensions->list.head; node != nullptr; node = node->next) {
        const auto *extension = static_cast<const ASN1T_Extension *>(node->data);
        const StoreExtension *which = nullptr;
        for (const StoreExtension *candidate : kStoreExtensions)
            if (which == nullptr && IsExtension(extension->extnID, *candidate)) which = candidate;
        if (which == nullptr) continue;
        const BYTE *bytes = extension->extnValue.data;
        const DWORD size = extension->extnValue.numocts;
        DWORD length = 0;
        if (!CryptDecodeObject_fun()(kEncoding, which->text, bytes, size, 0, nullptr, &length)) continue;
        std::vector<BYTE> decoded(length);
        if (!CryptDecodeObject_fun()(kEncoding, which->text, bytes, size, 0, decoded.data(), &length)) continue;
        const auto *set = reinterpret_cast<const CRYPT_SEQUENCE_OF_ANY *>(decoded.data());
        for (DWORD i = 0; i < set->cValue; ++i)
            CertAddEncodedCertificateToStore_fun()(store, kEncoding, set->rgValue[i].pbData, set->rgValue[i].cbData,
                                                   CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    }
}

// The key-provider information of a certificate of the container, in one block: the record, then the container
// name and the provider name in wide characters. Provider parameters the certificate already had are kept.
BYTE *MakeKeyProvInfo(_KV_CALL_CTX_ *ctx, const char *container, const char *provider, DWORD type, ALG_ID algId,
                      const CRYPT_KEY_PROV_INFO *old) {
    const size_t containerChars = std::strlen(container);
    const int providerUnits = MultiByteToWideChar(CP_UTF8, 0, provider, -1, nullptr, 0);
    if (providerUnits <= 0) return nullptr;
    const size_t providerChars = static_cast<size_t>(providerUnits) - 1;
    const size_t size =
        (containerChars + providerChars) * sizeof(WCHAR) + sizeof(CRYPT_KEY_PROV_INFO) + 2 * sizeof(WCHAR);
    auto *block = static_cast<BYTE *>(rAllocMemory(ctx, size, KV_POOL_DATA));
    if (block == nullptr) return nullptr;
    std::memset(block, 0, size);
    auto *info = reinterpret_cast<CRYPT_KEY_PROV_INFO *>(block);
    info->pwszContainerName = reinterpret_cast<LPWSTR>(block + sizeof(CRYPT_KEY_PROV_INFO));
    info->pwszProvName = info->pwszContainerName + containerChars + 1;
    safe_mbsrtowcs(info->pwszContainerName, container, static_cast<int>(containerChars + 1));
    MultiByteToWideChar(CP_UTF8, 0, provider, -1, info->pwszProvName, providerUnits);
    info->dwProvType = type;
    info->dwFlags = 1;
    if (old != nullptr) {
        info->cProvParam = old->cProvParam;
        info->rgProvParam = old->rgProvParam;
    }
    info->dwKeySpec = AlgID_2_KeySpec(algId);
    return block;
}

// Binds one header certificate to its container and adds it: 0, or the code that ends the store. *passOver tells
// that the certificate did not parse without a reason, so the rest of the container is passed over.
DWORD AddBoundCertificate(_KV_CALL_CTX_ *ctx, HCERTSTORE store, const char *container, const BYTE *bytes, DWORD size,
                          ALG_ID algId, const std::vector<kcar_friend_provider> &friends, bool *passOver) {
    SetLastError(0);
    PCCERT_CONTEXT certificate = CertCreateCertificateContext_fun()(kEncoding, bytes, size);
    if (certificate == nullptr) {
        const DWORD code = GetLastError();
        *passOver = code == 0;
        return code;
    }
    DWORD rc = 0;
    std::vector<BYTE> old;
    DWORD oldSize = 0;
    if (CertGetCertificateContextProperty_fun()(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &oldSize)) {
        old.resize(oldSize);
        if (!CertGetCertificateContextProperty_fun()(certificate, CERT_KEY_PROV_INFO_PROP_ID, old.data(), &oldSize))
            rc = CapiError();
    }
    const DWORD type = ProviderTypeOf(certificate->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId);
    const kcar_friend_provider *chosen = nullptr;
    for (const kcar_friend_provider &entry : friends)
        if (chosen == nullptr && entry.type == type) chosen = &entry;
    if (rc == 0 && chosen == nullptr) {
        KVC_TRACE_ERROR(ctx, ": no provider of type %u for a certificate of container \"%s\".", type, container);
        rc = ERROR_FILE_NOT_FOUND;
    }
    if (rc == 0) {
        const auto *kept = old.empty() ? nullptr : reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(old.data());
        BYTE *property = MakeKeyProvInfo(ctx, container, chosen->name, type, algId, kept);
        if (property == nullptr) {
            rc = NTE_NO_MEMORY;
        } else {
            if (!CertSetCertificateContextProperty_fun()(certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, property) ||
                !CertAddCertificateContextToStore_fun()(store, certificate, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
                rc = CapiError();
            rFreeMemory(ctx, property, KV_POOL_DATA);
        }
    }
    CertFreeCertificateContext_fun()(certificate);
    return rc;
}

DWORD AddHeaderCertificates(_KV_CALL_CTX_ *ctx, HCERTSTORE store, const ContInfo &info,
                            const std::vector<kcar_friend_provider> &friends) {
    const struct {
        const BYTE *bytes;
        DWORD size;
        ALG_ID algId;
    } certificates[] = {{info.primary_cert, info.primary_cert_len, info.primary_alg_id},
                        {info.secondary_cert, info.secondary_cert_len, info.secondary_alg_id}};
    for (const auto &one : certificates) {
        if (one.bytes == nullptr || one.size == 0) continue;
        bool passOver = false;
        const DWORD rc =
            AddBoundCertificate(ctx, store, info.unique_name, one.bytes, one.size, one.algId, friends, &passOver);
        if (passOver) return 0;
        if (rc != 0) return rc;
    }
    return 0;
}

DWORD CollectFriends(const char *provider, std::vector<kcar_friend_provider> *friends) {
    DWORD length = 0;
    if (const DWORD rc = find_friend_providers(provider, &length, nullptr); rc != 0) return rc;
    friends->assign(length / kFriendEntryBytes, kcar_friend_provider{});
    if (friends->empty()) return 0;
    const DWORD rc = find_friend_providers(provider, &length, friends->data());
    friends->resize(length / kFriendEntryBytes);
    return rc;
}

// Scans the carrier and serializes the store of the kind into a new pool-3 buffer.
DWORD BuildStore(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *record, bool root, BYTE **blob,
                 DWORD *blobLength) {
    const char *provider = container->description != nullptr ? container->description->pszProvName : nullptr;
    if (provider == nullptr || provider[0] == '\0') return ERROR_INVALID_PARAMETER;
    kcar_carrier_types types{};
    if (record->names == nullptr || record->names->reader_name == nullptr || record->reader == nullptr ||
        !kcar_get_carrier_types(ctx, reinterpret_cast<BYTE *>(&types)))
        return NTE_BAD_KEY_STATE;
    Scan scan(ctx, container);
    if (const DWORD rc = ScanCarrier(scan, record, types); rc != 0) return rc;
    car_release_reader(scan.params);
    HCERTSTORE store = NewMemoryStore();
    if (store == nullptr) return CapiError();
    DWORD rc = 0;
    if (scan.list.count != 0) rc = CollectFriends(provider, &scan.friends);
    for (const car_list_node *node = scan.list.first; rc == 0 && node != nullptr; node = node->next) {
        const ContInfo &info = *static_cast<const ContInfo *>(node->value);
        if (root)
            AddExtensionCertificates(store, info);
        else
            rc = AddHeaderCertificates(ctx, store, info, scan.friends);
    }
    CRYPT_DATA_BLOB serialized{0, nullptr};
    if (rc == 0 &&
        !CertSaveStore_fun()(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &serialized, 0))
        rc = CapiError();
    if (rc == 0 && serialized.cbData == 0) rc = NTE_FAIL;
    if (rc == 0) {
        serialized.pbData = static_cast<BYTE *>(rAllocMemory(ctx, serialized.cbData, KV_POOL_DATA));
        if (serialized.pbData == nullptr) rc = NTE_NO_MEMORY;
    }
    if (rc == 0 &&
        !CertSaveStore_fun()(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &serialized, 0)) {
        rc = CapiError();
        rFreeMemory(ctx, serialized.pbData, KV_POOL_DATA);
    }
    if (rc == 0) {
        *blob = serialized.pbData;
        *blobLength = serialized.cbData;
    }
    CertCloseStore_fun()(store, 0);
    return rc;
}

// ---- Writing a root store -------------------------------------------------------------------------------------------

// Self-issued: the same issuer and subject names, and unique identifiers that do not tell them apart.
bool IsRoot(const CERT_INFO &info) {
    const auto sameBytes = [](const BYTE *a, const BYTE *b, DWORD size) {
        return size == 0 || std::memcmp(a, b, size) == 0;
    };
    if (info.Issuer.cbData != info.Subject.cbData ||
        !sameBytes(info.Issuer.pbData, info.Subject.pbData, info.Issuer.cbData))
        return false;
    const CRYPT_BIT_BLOB &issuer = info.IssuerUniqueId, &subject = info.SubjectUniqueId;
    if (issuer.cbData != subject.cbData || issuer.cUnusedBits != subject.cUnusedBits) return false;
    return issuer.pbData == nullptr || subject.pbData == nullptr ||
           sameBytes(issuer.pbData, subject.pbData, issuer.cbData);
}

// A reference to the certificate added to the store: 0 or the CryptoAPI error.
DWORD AddCopy(HCERTSTORE store, PCCERT_CONTEXT certificate) {
    PCCERT_CONTEXT copy = CertDuplicateCertificateContext_fun()(certificate);
    const BOOL added = CertAddCertificateContextToStore_fun()(store, copy, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    const DWORD rc = added ? 0 : CapiError();
    CertFreeCertificateContext_fun()(copy);
    return rc;
}

struct StoreCloser {
    HCERTSTORE store;
    ~StoreCloser() {
        if (store != nullptr) CertCloseStore_fun()(store, CERT_CLOSE_STORE_FORCE_FLAG);
    }
};

DWORD WriteRootStore(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_DATA_BLOB *serialized) {
    StoreCloser caller{CertOpenStore_fun()(CERT_STORE_PROV_SERIALIZED, 0, 0, 0, serialized)};
    if (caller.store == nullptr) return CapiError();
    StoreCloser copy{NewMemoryStore()};
    if (copy.store == nullptr) return CapiError();
    for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore_fun()(caller.store, nullptr); certificate != nullptr;
         certificate = CertEnumCertificatesInStore_fun()(caller.store, certificate)) {
        if (const DWORD rc = AddCopy(copy.store, certificate); rc != 0) {
            CertFreeCertificateContext_fun()(certificate);
            return rc;
        }
    }
    StoreCloser roots{NewMemoryStore()}, intermediates{NewMemoryStore()};
    if (roots.store == nullptr || intermediates.store == nullptr) return CapiError();
    DWORD failure = 0;
    for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore_fun()(copy.store, nullptr); certificate != nullptr;
         certificate = CertEnumCertificatesInStore_fun()(copy.store, certificate)) {
        const DWORD rc = AddCopy(IsRoot(*certificate->pCertInfo) ? roots.store : intermediates.store, certificate);
        if (rc != 0) failure = rc;
    }
    if (failure != 0) return failure;
    if (!set_certstore_extension(ctx, container, roots.store, 1) ||
        !set_certstore_extension(ctx, container, intermediates.store, 0))
        return zt::carrier::LastErrorOr(ctx, NTE_FAIL);
    return 0;
}

// The certificate set of a store, its elements pointing into the store's certificates (kept until closed).
DWORD EncodeStore(HCERTSTORE store, const StoreExtension &extension, std::vector<BYTE> *encoded) {
    std::vector<CRYPT_DER_BLOB> elements;
    std::vector<PCCERT_CONTEXT> held;
    for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore_fun()(store, nullptr); certificate != nullptr;
         certificate = CertEnumCertificatesInStore_fun()(store, certificate)) {
        held.push_back(CertDuplicateCertificateContext_fun()(certificate));
        elements.push_back({certificate->cbCertEncoded, certificate->pbCertEncoded});
    }
    CRYPT_SEQUENCE_OF_ANY set{static_cast<DWORD>(elements.size()), elements.empty() ? nullptr : elements.data()};
    DWORD rc = 0;
    DWORD length = 0;
    if (!CryptEncodeObject_fun()(kEncoding, extension.text, &set, nullptr, &length)) rc = CapiError();
    if (rc == 0) {
        encoded->resize(length);
        if (!CryptEncodeObject_fun()(kEncoding, extension.text, &set, encoded->data(), &length)) rc = CapiError();
        encoded->resize(length);
    }
    for (PCCERT_CONTEXT certificate : held) CertFreeCertificateContext_fun()(certificate);
    return rc;
}

bool HoldsKeyPair(const current_params *params, DWORD keySpec) {
    const carrier_key *key = params->key_by_spec[keySpec];
    return (params->state_flags & STATE_HAS_KEYS) != 0 && key != nullptr && key->alg_id != 0 &&
           !is_secret_key(key->alg_id);
}

// ---- The smart card GUID --------------------------------------------------------------------------------------------

const BYTE kGuidNamespace[16] = {0x53, 0x59, 0x4D, 0x16, 0xA7, 0xA4, 0x5C, 0x02,
                                 0xA0, 0x48, 0x43, 0x34, 0x96, 0x68, 0x2F, 0xA6};

GUID GuidOfHash(const BYTE *h) {
    GUID guid{};
    guid.Data1 = (DWORD{h[0]} << 24) | (DWORD{h[1]} << 16) | (DWORD{h[2]} << 8) | h[3];
    guid.Data2 = static_cast<WORD>((h[4] << 8) | h[5]);
    guid.Data3 = static_cast<WORD>((((h[6] << 8) | h[7]) & 0x0FFF) | 0x5000);
    guid.Data4[0] = static_cast<BYTE>((h[8] & 0x3F) | 0x80);
    std::memcpy(guid.Data4 + 1, h + 9, 7);
    return guid;
}

// The unique media name (engine code page) in UTF-8: 0, NTE_FAIL when nothing came of it, NTE_NO_MEMORY.
DWORD MediaNameUtf8(const char *media, std::string *utf8) {
    const int units = MultiByteToWideChar(CP_ACP, 0, media, -1, nullptr, 0);
    if (units <= 1) return NTE_FAIL;
    std::wstring wide(static_cast<size_t>(units), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, media, -1, wide.data(), units) <= 1) return NTE_FAIL;
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return NTE_FAIL;
    utf8->assign(static_cast<size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, utf8->data(), bytes, nullptr, nullptr) <= 1) return NTE_FAIL;
    utf8->resize(static_cast<size_t>(bytes) - 1);
    return 0;
}

DWORD Sha1(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const std::string &name, BYTE digest[20]) {
    CRYPT_HASH_OBJECT *hash = CreateHash(ctx, container, CALG_SHA1, nullptr, 0, nullptr);
    if (hash == nullptr) return zt::carrier::LastErrorOr(ctx, NTE_FAIL);
    // The value is taken from the object itself: the carrier's own hashing has no part in a name's identifier.
    bool ok = HashData(ctx, hash, kGuidNamespace, sizeof kGuidNamespace) &&
              HashData(ctx, hash, reinterpret_cast<const BYTE *>(name.data()), static_cast<DWORD>(name.size()));
    const BYTE *value = ok ? HashValueArea(ctx, hash) : nullptr;
    ok = value != nullptr && hash->valueLength == 20;
    if (ok) std::memcpy(digest, value, 20);
    DestroyHash(ctx, hash);
    return ok ? 0 : zt::carrier::LastErrorOr(ctx, NTE_FAIL);
}

}  // namespace

// ---- Container information ------------------------------------------------------------------------------------------

DWORD readContInfo(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *scan, ContInfo *info) {
    const kcar_context *context = zt::carrier::ContextOf(ctx);
    const DWORD filter = context != nullptr && context->filter_enum_by_provider_type == 1 ? 1 : 0;
    FKCKCRead *read = nullptr;
    DWORD rc = read_header_info(ctx, container, scan, filter, &read);
    if (rc == 0 && read->keys[0].cert == nullptr && read->keys[1].cert == nullptr) rc = NTE_NOT_FOUND;
    if (rc == 0 && scan->names->container_name == nullptr) {
        if (read->name != nullptr) {
            if ((scan->names->container_name = zt::carrier::CopyText(ctx, read->name)) == nullptr) rc = NTE_NO_MEMORY;
        } else {
            rc = get_carrier_name(ctx, container, scan, &scan->names->container_name);
        }
    }
    if (rc == 0) rc = make_unique_name(ctx, scan->names, &info->unique_name);
    if (rc == 0) {
        carrier_key &first = read->keys[0], &second = read->keys[1];
        if (first.cert != nullptr) {
            info->primary_alg_id = first.alg_id;
            info->primary_cert = first.cert;
            info->primary_cert_len = first.cert_len;
            first.cert = nullptr;
            first.cert_len = 0;
        }
        if (second.cert != nullptr) {
            info->secondary_alg_id = second.alg_id;
            info->secondary_cert = second.cert;
            info->secondary_cert_len = second.cert_len;
            second.cert = nullptr;
            second.cert_len = 0;
        }
        info->extensions = read->extensions;
        read->extensions = nullptr;
    }
    DeleteLPFKCKCRead(ctx, read);
    return rc;
}

void freeContInfo(_KV_CALL_CTX_ *ctx, ContInfo *info) {
    if (info == nullptr) return;
    zt::carrier::FreeDataText(ctx, &info->unique_name);
    zt::carrier::FreeWipedData(ctx, info->primary_cert, info->primary_cert_len);
    zt::carrier::FreeWipedData(ctx, info->secondary_cert, info->secondary_cert_len);
    DeleteExtensionsStruct(ctx, info->extensions);
    rFreeMemory(ctx, info, KV_POOL_DATA);
}

void cont_info_terminator(_KV_CALL_CTX_ *ctx, void *info) { freeContInfo(ctx, static_cast<ContInfo *>(info)); }

// ---- Friend providers -----------------------------------------------------------------------------------------------

DWORD find_friend_providers(const char *provider, DWORD *length, kcar_friend_provider *entries) {
    if (provider == nullptr) return ERROR_INVALID_PARAMETER;
    const std::string own = std::string(kProvidersKey) + provider;
    std::string image, media;
    if (const DWORD rc = ReadBoundedString(own + "\\Image Path", &image); rc != 0) return rc;
    const DWORD mediaRc = ReadBoundedString(own + "\\Media", &media);
    if (mediaRc != 0 && mediaRc != ERROR_FILE_NOT_FOUND) return mediaRc;
    const bool hasMedia = mediaRc == 0;
    if (length == nullptr || (*length != 0 && entries == nullptr)) return ERROR_INVALID_PARAMETER;
    const DWORD room = *length;
    TSupportRegistrySearch_ *search = nullptr;
    DWORD longest = 0;
    std::string key(kProvidersKey);
    key.pop_back();
    std::vector<std::string> names;
    if (const DWORD rc = support_registry_search_open(key.c_str(), &search, &longest, 1); rc != 0) {
        *length = 0;
        return rc;
    }
    if (longest > kConfigValueMax) {
        support_registry_search_close(search);
        *length = 0;
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<char> name(longest + 1, '\0');
    while (support_registry_get_param(search, longest, name.data()) == 0) names.emplace_back(name.data());
    support_registry_search_close(search);
    DWORD kept = 0;
    DWORD rc = 0;
    for (const std::string &other : names) {
        const std::string path = std::string(kProvidersKey) + other;
        std::string otherImage, otherMedia;
        const DWORD imageRc = ReadBoundedString(path + "\\Image Path", &otherImage);
        if (imageRc == ERROR_FILE_NOT_FOUND) continue;
        if ((rc = imageRc) != 0) break;
        if (otherImage != image) continue;
        if (hasMedia) {
            const DWORD otherRc = ReadBoundedString(path + "\\Media", &otherMedia);
            if (otherRc == ERROR_FILE_NOT_FOUND) continue;
            if ((rc = otherRc) != 0) break;
            if (otherMedia != media) continue;
        }
        if (room != 0) {
            if (uint64_t{kept + 1} * kFriendEntryBytes > room) {
                rc = ERROR_MORE_DATA;
                break;
            }
            if (other.size() >= KCAR_FRIEND_NAME_BYTES) {
                rc = NTE_BAD_DATA;
                break;
            }
            long type = 0;
            if ((rc = support_registry_get_long((path + "\\Type").c_str(), &type)) != 0) break;
            kcar_friend_provider &entry = entries[kept];
            std::memset(&entry, 0, sizeof entry);
            std::memcpy(entry.name, other.c_str(), other.size() + 1);
            entry.type = static_cast<DWORD>(type);
        }
        ++kept;
    }
    *length = kept * kFriendEntryBytes;
    return rc;
}

// ---- Binding the CryptoAPI layer ------------------------------------------------------------------------------------

BOOL init_capi(void) {
    if (capiPointers[kCapiCount - 1].load(std::memory_order_acquire) != nullptr) return TRUE;
    void *library = support_load_library_registry("libzovivira.so", 7);
    if (library == nullptr) return FALSE;
    for (size_t i = 0; i < kCapiCount; ++i) {
        void *address = support_load_library_getaddr(library, kCapiNames[i]);
        if (address == nullptr) return FALSE;
        capiPointers[i].store(address, std::memory_order_release);
    }
    return TRUE;
}

// ---- The provider's entries -----------------------------------------------------------------------------------------

BOOL kcar_get_certstore(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE *buffer, DWORD *length, DWORD kind) {
    current_params *record = RecordOf(container);
    if (record == nullptr) return Answer(ctx, NTE_BAD_TYPE);
    if (length == nullptr) return Answer(ctx, ERROR_INVALID_PARAMETER);
    if (!init_capi()) return Answer(ctx, NTE_NOT_SUPPORTED);
    if (const DWORD rc = ubi_mutex_lock(record->carrier_mutex); rc != 0) return Answer(ctx, rc);
    const bool root = kind != 0;
    BYTE *&kept = root ? record->cert_blob_1 : record->cert_blob_2;
    DWORD &keptLength = root ? record->cert_blob_1_len : record->cert_blob_2_len;
    DWORD rc = 0;
    if (kept == nullptr) {
        BYTE *blob = nullptr;
        DWORD blobLength = 0;
        rc = BuildStore(ctx, container, record, root, &blob, &blobLength);
        if (rc == 0) {
            kept = blob;
            keptLength = blobLength;
        }
    }
    if (rc == 0) rc = CopyOut(kept, keptLength, buffer, length);
    ubi_mutex_unlock(record->carrier_mutex);
    return Answer(ctx, rc);
}

BOOL kcar_set_root_certstore(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *data, DWORD, DWORD) {
    current_params *record = RecordOf(container);
    if (record == nullptr || data == nullptr) return Answer(ctx, ERROR_INVALID_PARAMETER);
    if (!init_capi()) return Answer(ctx, NTE_NOT_SUPPORTED);
    if (const DWORD rc = ubi_mutex_lock(record->carrier_mutex); rc != 0) return Answer(ctx, rc);
    DWORD rc = prepare_for_container_operation(ctx, container, record, 1);
    if (rc == 0) rc = WriteRootStore(ctx, container, reinterpret_cast<const CRYPT_DATA_BLOB *>(data));
    car_release_reader(record);
    ubi_mutex_unlock(record->carrier_mutex);
    return Answer(ctx, rc);
}

BOOL set_certstore_extension(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *store, DWORD root) {
    current_params *record = RecordOf(container);
    if (store == nullptr || record == nullptr) return Answer(ctx, NTE_INVALID_PARAMETER);
    if (!synchronize_container_info(ctx, container, record)) return FALSE;
    std::vector<const StoreExtension *> chosen;
    if (root == 0) {
        chosen.push_back(&kIntermediate);
    } else {
        const bool exchange = HoldsKeyPair(record, AT_KEYEXCHANGE), signature = HoldsKeyPair(record, AT_SIGNATURE);
        if (exchange || !signature) chosen.push_back(&kExchangeTrust);
        if (signature || !exchange) chosen.push_back(&kSignatureTrust);
    }
    for (const StoreExtension *extension : chosen) {
        std::vector<BYTE> encoded;
        if (const DWORD rc = EncodeStore(store, *extension, &encoded); rc != 0) return Answer(ctx, rc);
        const kcar_extension_item item{OidOf(*extension), static_cast<DWORD>(encoded.size()), encoded.data()};
        if (const DWORD rc = ins_kcar_set_extension(ctx, container, record, &item, 1); rc != 0) return Answer(ctx, rc);
    }
    return TRUE;
}

// ---- The smart card GUID --------------------------------------------------------------------------------------------

DWORD uuid_type_toh(const GUID *guid, BYTE *buffer, DWORD *length) {
    if (buffer == nullptr) {
        *length = sizeof(GUID);
        return 0;
    }
    if (*length < sizeof(GUID)) {
        *length = sizeof(GUID);
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, guid, sizeof(GUID));
    *length = sizeof(GUID);
    return 0;
}

BOOL kcar_get_smartcard_guid(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer) {
    current_params *record = RecordOf(container);
    if (record == nullptr) return FALSE;
    if (length == nullptr) return Answer(ctx, ERROR_INVALID_PARAMETER);
    if (record->names == nullptr || record->names->media_unique == nullptr) return Answer(ctx, NTE_BAD_TYPE);
    std::string name;
    if (const DWORD rc = MediaNameUtf8(record->names->media_unique, &name); rc != 0) return Answer(ctx, rc);
    BYTE digest[20];
    if (const DWORD rc = Sha1(ctx, container, name, digest); rc != 0) return Answer(ctx, rc);
    const GUID guid = GuidOfHash(digest);
    return Answer(ctx, uuid_type_toh(&guid, buffer, length));
}
