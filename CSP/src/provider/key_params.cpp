// Key parameters of every key: the read and write permissions, the parameters all keys answer (permissions,
// algorithm, block and key length, the private key's usage end), the certificate of a user key through its
// carrier, the dispatch of the rest to the key's family; and the provider's message catalogue.
#include <nl_types.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include <capi/algorithms.h>
#include <support/paths.h>
#include <support/supporttime.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/kcar.h"
#include "provider/kvtrace.h"
#include "provider/session_key.h"
#include "provider/frame.h"

namespace {

constexpr DWORD kPrivateUsageEndKnown = 0x20000;
constexpr DWORD kCertificateHeaderBytes = 16;
// Bits of the flags word that record the key's state rather than what it permits; taking permissions away
// leaves them alone.
constexpr DWORD kStateBits = CRYPT_KEY_PRIVATE_NOT_LOADED | CRYPT_KEY_PUBLIC_NOT_LOADED | CRYPT_KEY_UEC_MASK |
                             CRYPT_KEY_KIND_MASK | kPrivateUsageEndKnown;

enum class Family { None, Rsa, Master, Foreign, Gost, Pair };

Family FamilyOf(ALG_ID algId, DWORD param, bool setting) {
    if (zt::alg::IsRsa(algId)) return Family::Rsa;
    if (algId == CALG_TLS1_MASTER) return Family::Master;
    if (zt::alg::IsForeignSessionKey(algId)) return Family::Foreign;
    if (AlgIdOneOf({CALG_G28147, CALG_PRO_EXPORT, CALG_SIMPLE_EXPORT, CALG_PRO12_EXPORT, CALG_KEXP15_MAGMA,
                    CALG_KEXP15_KUZNYECHIK, CALG_GR3412_2015_M, CALG_GR3412_2015_K, CALG_AGREED_KEY, CALG_UEC_MASTER,
                    CALG_UEC_MASTER_LOCAL},
                   algId))
        return Family::Gost;
    if (algId == CALG_SYMMETRIC_512 && (setting || param == KP_X)) return Family::Gost;
    if (zt::alg::IsCurvePair(algId)) return Family::Pair;
    return Family::None;
}

// The GOST cipher keys whose block length follows the segment of a stream mode.
CRYPT_SESSION_KEY *StreamModeKey(CRYPT_KEY_OBJECT *key) {
    if (!zt::alg::IsGostCipher(key->header.algId)) return nullptr;
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    if (part == nullptr || part->context == nullptr) return nullptr;
    return AlgIdOneOf({SESSION_MODE_CNT, SESSION_MODE_CFB, SESSION_MODE_CTR_ACPKM}, part->mode) ? part : nullptr;
}

BOOL UsageEnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, BYTE *data, DWORD *length) {
    if ((key->flags & kPrivateUsageEndKnown) == 0 || (key->keySpec != AT_KEYEXCHANGE && key->keySpec != AT_SIGNATURE))
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const SYSTEMTIME end = KvCKeyUsageEnd(ctx, container, key->keySpec);
    static const SYSTEMTIME kUnknown{};
    FILETIME value;
    if (std::memcmp(&end, &kUnknown, sizeof end) == 0) {
        value.dwLowDateTime = value.dwHighDateTime = 0xFFFFFFFFu;
    } else if (!SystemTimeToFileTime(&end, &value)) {
        return FALSE;
    }
    return KvCPutParam(ctx, &value, sizeof value, data, length);
}

// The total length of a DER structure from its outer tag and length (definite lengths of up to four octets).
bool DerLength(const BYTE *data, DWORD *total) {
    if (data == nullptr || (data[0] & 0x1F) == 0x1F || (data[0] & 0x20) == 0) return false;
    const BYTE first = data[1];
    if (first < 0x80) {
        *total = 2u + first;
        return true;
    }
    const DWORD octets = first & 0x7Fu;
    if (octets == 0 || octets > 4 || 2 + octets > kCertificateHeaderBytes) return false;
    uint64_t length = 0;
    for (DWORD i = 0; i < octets; ++i) length = (length << 8) | data[2 + i];
    if (length + 2 + octets > 0xFFFFFFFFu) return false;
    *total = static_cast<DWORD>(length + 2 + octets);
    return true;
}

BOOL SetCertificate(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, const BYTE *data) {
    DWORD total = 0;
    if (data == nullptr || !DerLength(data, &total) || key->keySpec == 0) return KVC_REFUSE(ctx, NTE_BAD_KEYSET_PARAM);
    if (!KvCCarrierFunctions()->kcar_set_certificate(ctx, container, key, total, data, key->keySpec))
        return KVC_REFUSE(ctx, NTE_BAD_KEYSET_PARAM);
    return TRUE;
}

BOOL FamilyGet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param, BYTE *data,
               DWORD *length) {
    const KvCKeyFamilies *f = KvCKeyFamilyTable();
    switch (FamilyOf(key->header.algId, param, false)) {
    case Family::Foreign:
        return GetSessionKeyParamForeign(ctx, key, param, data, length);
    case Family::Gost:
        return GetSessionKeyParam(ctx, container, key, param, data, length);
    case Family::Rsa:
        return f->GetRsaKeyPairParam != nullptr ? f->GetRsaKeyPairParam(ctx, container, key, param, data, length)
                                                : KVC_REFUSE(ctx, NTE_BAD_ALGID);
    case Family::Master:
        return f->GetMasterKeyParam != nullptr ? f->GetMasterKeyParam(ctx, container, key, param, data, length)
                                               : KVC_REFUSE(ctx, NTE_BAD_ALGID);
    case Family::Pair:
        return f->GetKeyPairParam != nullptr ? f->GetKeyPairParam(ctx, container, key, param, data, length)
                                             : KVC_REFUSE(ctx, NTE_BAD_ALGID);
    default:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
}

BOOL FamilySet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param, const BYTE *data) {
    const KvCKeyFamilies *f = KvCKeyFamilyTable();
    switch (FamilyOf(key->header.algId, param, true)) {
    case Family::Foreign:
        return SetSessionKeyParamForeign(ctx, container, key, param, data);
    case Family::Gost:
        return SetSessionKeyParam(ctx, container, key, param, data);
    case Family::Rsa:
        return f->SetRsaKeyPairParam != nullptr ? f->SetRsaKeyPairParam(ctx, container, key, param, data)
                                                : KVC_REFUSE(ctx, NTE_BAD_ALGID);
    case Family::Master:
        return f->SetMasterKeyParam != nullptr ? f->SetMasterKeyParam(ctx, container, key, param, data)
                                               : KVC_REFUSE(ctx, NTE_BAD_ALGID);
    case Family::Pair:
        return f->SetKeyPairParam != nullptr ? f->SetKeyPairParam(ctx, container, key, param, data)
                                             : KVC_REFUSE(ctx, NTE_BAD_ALGID);
    default:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
}

// ---- The message catalogue --------------------------------------------------------------------------------

constexpr char kCatalogName[] = "zovodu.zez";
constexpr size_t kCatalogPathMax = 1024;

pthread_once_t catalogOnce = PTHREAD_ONCE_INIT;
nl_catd catalog = reinterpret_cast<nl_catd>(-1);

void OpenCatalog() {
    nl_catd opened = catopen(kCatalogName, NL_CAT_LOCALE);
    if (opened == reinterpret_cast<nl_catd>(-1)) {
        const TCspPaths_ *paths = csp_get_paths();
        const char *folder = paths != nullptr ? paths->path[CSP_PATH_LOCALE_MESSAGES] : nullptr;
        char path[kCatalogPathMax];
        if (folder != nullptr && std::snprintf(path, sizeof path, "%s/%s", folder, kCatalogName) < int{sizeof path})
            opened = catopen(path, NL_CAT_LOCALE);
    }
    catalog = opened;
}

}  // namespace

extern "C" {

BOOL KvCPutParam(_KV_CALL_CTX_ *ctx, const void *value, DWORD size, BYTE *data, DWORD *length) {
    if (data == nullptr) {
        *length = size;
        return TRUE;
    }
    if (*length < size) {
        *length = size;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    std::memcpy(data, value, size);
    *length = size;
    return TRUE;
}

BOOL GetKeyParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param, BYTE *data,
                 DWORD *length, DWORD) {
    if (length == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    if ((key->flags & CRYPT_KEY_PERM_READ) == 0) {
        KVC_TRACE_ERROR(ctx, "PermitRead");
        return KVC_REFUSE(ctx, NTE_PERM);
    }
    DWORD word = 0;
    switch (param) {
    case KP_PERMISSIONS:
        word = key->flags;
        break;
    case KP_ALGID:
        word = key->header.algId;
        break;
    case KP_BLOCKLEN: {
        const DWORD keyClass = key->header.algId & CRYPT_OBJECT_CLASS_MASK;
        if (CRYPT_SESSION_KEY *part = StreamModeKey(key))
            word = part->context->segmentLength;
        else if (keyClass == CRYPT_OBJECT_CLASS_SIGNATURE || keyClass == CRYPT_OBJECT_CLASS_EXCHANGE)
            word = key->firstLength;
        else
            word = key->firstLength * 8;
        break;
    }
    case KP_KEYLEN:
        word = key->keyLength * 8;
        break;
    case KP_USAGE_END:
        return UsageEnd(ctx, container, key, data, length);
    case KP_CERTIFICATE: {
        const DWORD keySpec = key->header.algId == CALG_G28147 ? AT_KEYEXCHANGE : key->keySpec;
        if (keySpec == 0) return FALSE;
        return KvCCarrierFunctions()->kcar_get_certificate(ctx, container, length, data, keySpec);
    }
    default:
        return FamilyGet(ctx, container, key, param, data, length);
    }
    return KvCPutParam(ctx, &word, sizeof word, data, length);
}

BOOL SetKeyParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param, const BYTE *data,
                 DWORD) {
    if ((key->flags & CRYPT_KEY_PERM_WRITE) == 0) {
        KVC_TRACE_ERROR(ctx, "PermitWrite");
        return KVC_REFUSE(ctx, NTE_PERM);
    }
    switch (param) {
    case KP_PERMISSIONS: {
        if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
        DWORD value;
        std::memcpy(&value, data, sizeof value);
        key->flags &= value | kStateBits;
        return TRUE;
    }
    case KP_BLOCKLEN: {
        CRYPT_SESSION_KEY *part = StreamModeKey(key);
        if (part == nullptr || (part->state & SESSION_STATE_IN_PROGRESS) != 0)
            return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
        DWORD value;
        std::memcpy(&value, data, sizeof value);
        // A segment beyond the cipher's block would run the stream modes past their registers.
        if (value == 0 || value > CContextBlockLength(key->header.algId)) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        part->context->segmentLength = value;
        return TRUE;
    }
    case KP_CERTIFICATE:
        return SetCertificate(ctx, container, key, data);
    default:
        return FamilySet(ctx, container, key, param, data);
    }
}

void CSP_once_init(void) { pthread_once(&catalogOnce, OpenCatalog); }

void *CSP_resource_catalog(void) {
    CSP_once_init();
    return catalog;
}

}  // extern "C"
