// The TLS engine's CryptoAPI wrappers. Trace lines name the step and the code, never a key value, PRF
// output or the EAP key block.
#include "sspkv.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <secmem/secmem.h>
#include <support/lasterror.h>
#include <support/memory.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>
#include <zovivira/container_certificates.h>

#include <zovivira/pubkey_info.h>

#include "events.h"
#include "x509.h"
#include "x509_support.h"
#include "trace.h"

namespace zt::ssp {
namespace {

std::atomic<DWORD> providerVersionOverride{0};

constexpr DWORD kHmacBlock = 32;
// The certificate's key is found through its key-provider property (or the key already open for it), and the
// container must hold the key of the certificate.
constexpr DWORD kAcquireFlags = CRYPT_ACQUIRE_USE_PROV_INFO_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG;
// A provider parameter the server reads once its key is acquired; the answer is not used.
constexpr DWORD kProviderParameter109 = 109;

void CspEvent() { AddToMessageLog(FALSE, kEventCspError, 0, GetLastError(), nullptr, nullptr); }

KvSSPCredentials *CredentialsOf(const KvSSPContext *context) {
    if (context == nullptr || context->session == nullptr) return nullptr;
    return context->session->credentials;
}

BOOL ReadProviderVersion(KvSSPCredentials *credentials) {
    DWORD version = 0;
    DWORD size = sizeof version;
    const BOOL read =
        CryptGetProvParam(credentials->provider, PP_VERSION, reinterpret_cast<BYTE *>(&version), &size, 0);
    const DWORD lowered = providerVersionOverride.load();
    credentials->providerVersion = lowered != 0 ? lowered : version;
    return read;
}

}  // namespace

#define ZT_SSPKV_DEFINE_PROVIDER(name, function, params, args)                                     \
    BOOL name(KvSSPCredentials *credentials, ZT_SSPKV_PARAMS params) {                             \
        return function(credentials != nullptr ? credentials->provider : 0, ZT_SSPKV_PARAMS args); \
    }
#define ZT_SSPKV_DEFINE_PLAIN(name, function, params, args) \
    BOOL name(KvSSPCredentials *, ZT_SSPKV_PARAMS params) { return function args; }
#define ZT_SSPKV_DEFINE_TRACED(name, function, params, args)              \
    BOOL name(KvSSPCredentials *, ZT_SSPKV_PARAMS params) {               \
        const BOOL done = function args;                                  \
        if (!done) TraceError(#name, "(failed: 0x%.8X)", GetLastError()); \
        return done;                                                      \
    }
#define ZT_SSPKV_DEFINE_CODE(name, function, params, args)                                 \
    DWORD name(KvSSPCredentials *, ZT_SSPKV_PARAMS params) {                               \
        if (function args) return 0;                                                       \
        const DWORD code = GetLastError() != 0 ? GetLastError() : ERROR_INVALID_PARAMETER; \
        TraceError(#name, "(failed: 0x%.8X)", code);                                       \
        return code;                                                                       \
    }
ZT_SSPKV_WRAPPERS(ZT_SSPKV_DEFINE_PROVIDER, ZT_SSPKV_DEFINE_PLAIN, ZT_SSPKV_DEFINE_TRACED, ZT_SSPKV_DEFINE_CODE)

void SetProviderVersionOverride(DWORD version) { providerVersionOverride = version; }

BOOL SSPKvAcquireProvider(KvSSPCredentials *credentials, DWORD requiredKeySpec) {
    credentials->keySpec = AT_KEYEXCHANGE;
    if (credentials->certificate != nullptr && (credentials->IsServer() || credentials->credFormat != 0)) {
        BOOL release = FALSE;
        DWORD keySpec = 0;
        HCRYPTPROV provider = 0;
        const BOOL acquired =
            CryptAcquireCertificatePrivateKey(credentials->certificate, kAcquireFlags, nullptr, &provider, &keySpec,
                                              &release);
        if (acquired) {
            credentials->provider = provider;
            credentials->providerRelease = release ? 1 : 0;
            credentials->keySpec = keySpec;
        }
        if (!acquired || !ReadProviderVersion(credentials)) {
            TraceError(__func__, " AcquireContext failed!");
            AddToMessageLog(FALSE, kEventServerContainerError, 0, GetLastError(), "unspecified", "unknown");
            return FALSE;
        }
        AddToMessageLog(TRUE, kEventServerContainer, 0, 0, "unspecified", "unknown");
        if (credentials->IsServer()) {
            DWORD value = 0, length = sizeof value;
            CryptGetProvParam(provider, kProviderParameter109, reinterpret_cast<BYTE *>(&value), &length, 0);
        }
    } else if (credentials->certificate != nullptr && !AcquireCryptUserData(credentials)) {
        TraceError(__func__, " AcquireCryptUserData() failed!");
        CspEvent();
        return FALSE;
    }
    if (requiredKeySpec != 0 && requiredKeySpec != credentials->keySpec) {
        TraceError(__func__, " certificate unusable, bad KeySpec!");
        AddToMessageLog(FALSE, kEventBadKeySpec, 0, 0, nullptr, nullptr);
        return FALSE;
    }
    if (credentials->certificate != nullptr) return TRUE;
    if (!SSPKvAcquireVerifyContext(credentials, nullptr, 0, nullptr)) {
        TraceError(__func__, " SSPKvAcquireVerifyContext() failed!");
        CspEvent();
        return FALSE;
    }
    return TRUE;
}

BOOL AcquireCryptUserData(KvSSPCredentials *credentials) {
    BOOL release = FALSE;
    HCRYPTPROV keyProvider = 0;
    DWORD keySpec = 0;
    if (!CryptAcquireCertificatePrivateKey(credentials->certificate, kAcquireFlags, nullptr, &keyProvider, &keySpec,
                                           &release))
        return FALSE;
    credentials->keyProvider = keyProvider;
    credentials->keyProviderRelease = release ? 1 : 0;
    credentials->keySpec = keySpec;
    DWORD type = 0, size = sizeof type;
    if (!CryptGetProvParam(keyProvider, PP_PROVTYPE, reinterpret_cast<BYTE *>(&type), &size, 0)) {
        TraceError(__func__, "CryptGetProvParam PP_PROVTYPE failed!");
        return FALSE;
    }
    char name[1024] = {};
    size = sizeof name - 1;
    if (!CryptGetProvParam(keyProvider, PP_NAME, reinterpret_cast<BYTE *>(name), &size, 0)) {
        TraceError(__func__, "CryptGetProvParam PP_NAME failed!");
        return FALSE;
    }
    name[size < sizeof name ? size : sizeof name - 1] = '\0';
    std::wstring wide;
    for (const char *at = name; *at != '\0'; ++at) wide += static_cast<wchar_t>(static_cast<unsigned char>(*at));
    if (!SSPKvAcquireVerifyContext(credentials, wide.c_str(), type, nullptr)) {
        TraceError(__func__, " SSPKvAcquireVerifyContext() failed!");
        CspEvent();
        return FALSE;
    }
    return TRUE;
}

void FreeCryptUserData(HCRYPTPROV provider, DWORD release) {
    if (provider != 0 && release != 0) CryptReleaseContext(provider, 0);
}

BOOL SSPKvAcquireVerifyContext(KvSSPCredentials *credentials, LPCWSTR name, DWORD type, HCRYPTPROV *provider) {
    HCRYPTPROV handle = 0;
    bool acquired = type != 0 && CryptAcquireContextW(&handle, nullptr, name, type, CRYPT_VERIFYCONTEXT);
    if (!acquired) acquired = CryptAcquireContextW(&handle, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT);
    if (!acquired) acquired = CryptAcquireContextW(&handle, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT);
    if (!acquired) return FALSE;
    if (credentials == nullptr) {
        if (provider == nullptr) {
            CryptReleaseContext(handle, 0);
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *provider = handle;
        return TRUE;
    }
    credentials->provider = handle;
    credentials->providerRelease = 1;
    return ReadProviderVersion(credentials);
}

BOOL SSPKvReleaseContext(KvSSPCredentials *credentials, DWORD flags) {
    BOOL result = TRUE;
    if (credentials->providerRelease != 0 && credentials->provider != 0)
        result = CryptReleaseContext(credentials->provider, flags);
    credentials->provider = 0;
    credentials->providerRelease = 0;
    return result;
}

BOOL SSPKvImportOIDKeyParam(KvSSPCredentials *credentials, HCRYPTKEY key, DWORD param, const ASN1OBJID *oid) {
    char text[129];
    if (oid == nullptr || rtOidToStr(oid->numids, oid->subid, text, sizeof text) == nullptr) {
        SetLastError(static_cast<DWORD>(NTE_NO_MEMORY));
        return FALSE;
    }
    return SSPKvSetKeyParam(credentials, key, param, reinterpret_cast<const BYTE *>(text), 0);
}

BOOL SSPKvExportOIDKeyParam(KvSSPCredentials *credentials, HCRYPTKEY key, DWORD param, ASN1OBJID *oid) {
    char text[129] = {};
    DWORD size = 128;
    if (!SSPKvGetKeyParam(credentials, key, param, reinterpret_cast<BYTE *>(text), &size, 0)) return FALSE;
    text[size < 128 ? size : 128] = '\0';
    if (oid == nullptr || rtStrToOid(text, oid) != 0) {
        SetLastError(static_cast<DWORD>(NTE_NO_MEMORY));
        return FALSE;
    }
    return TRUE;
}

ALG_ID OID_2_ALGID(const char *oid) {
    struct Row {
        const char *oid;
        ALG_ID algId;
    };
    static const Row kRows[] = {
        {"1.2.643.2.2.98", CALG_DH_EL_SF},
        {"1.2.643.7.1.1.6.1", CALG_DH_GR3410_12_256_SF},
        {"1.2.643.7.1.1.6.2", CALG_DH_GR3410_12_512_SF},
        {"1.2.643.2.2.19", CALG_GR3410EL},
        {"1.2.643.7.1.1.1.1", CALG_GR3410EL_12_256},
        {"1.2.643.7.1.1.1.2", CALG_GR3410EL_12_512},
    };
    if (oid == nullptr) return 0;
    for (const Row &row : kRows)
        if (std::strcmp(row.oid, oid) == 0) return row.algId;
    return 0;
}

ALG_ID GetSuiteHashOrPRFAlgid(const KvSSPContext *context, DWORD selector) {
    if (context == nullptr || context->session == nullptr || context->session->suite == nullptr) return 0;
    const KvSSPSession *session = context->session;
    const ALG_ID value = selector == 2 ? session->suite->prf : session->suite->hash;
    if (!IsRsaSuite(session->suite->id)) return value;
    switch (session->protocol) {
    case SP_PROT_TLS1_2_CLIENT:
    case SP_PROT_TLS1_2_SERVER:
        return value != 0 ? value : CALG_SHA_256;
    case SP_PROT_TLS1_0_CLIENT:
    case SP_PROT_TLS1_0_SERVER:
    case SP_PROT_TLS1_1_CLIENT:
    case SP_PROT_TLS1_1_SERVER:
        return selector == 2 ? CALG_TLS_PRF_MD5_SHA1 : CALG_SSL3_SHAMD5;
    default:
        return value;
    }
}

BOOL HMAC3411NoKey(KvSSPContext *context, const BYTE *data, DWORD length, BYTE *output) {
    KvSSPCredentials *credentials = CredentialsOf(context);
    if (credentials == nullptr || output == nullptr || (data == nullptr && length != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BYTE pad[kHmacBlock];
    zt::SecretArray<BYTE, kHmacBlock> inner;
    HCRYPTHASH hash = 0;
    BOOL done = FALSE;
    DWORD size = kHmacBlock;
    std::memset(pad, 0x36, sizeof pad);
    if (!SSPKvCreateHash(credentials, CALG_GR3411, 0, 0, &hash) || !CryptHashData(hash, pad, sizeof pad, 0) ||
        !CryptHashData(hash, data, length, 0) || !CryptGetHashParam(hash, HP_HASHVAL, inner.data(), &size, 0)) {
        TraceError(__func__, " HMAC3411NoKey inner failed!");
    } else {
        SSPKvDestroyHash(credentials, hash);
        hash = 0;
        size = kHmacBlock;
        std::memset(pad, 0x5C, sizeof pad);
        if (!SSPKvCreateHash(credentials, CALG_GR3411, 0, 0, &hash) || !CryptHashData(hash, pad, sizeof pad, 0) ||
            !CryptHashData(hash, inner.data(), kHmacBlock, 0) || !CryptGetHashParam(hash, HP_HASHVAL, output, &size, 0))
            TraceError(__func__, " HMAC3411NoKey outer failed!");
        else
            done = TRUE;
    }
    if (hash != 0) {
        const DWORD saved = GetLastError();
        SSPKvDestroyHash(credentials, hash);
        SetLastError(saved);
    }
    return done;
}

BOOL SSPKvImportEAPKeyBlock(KvSSPContext *context, BYTE *output) {
    static const char kLabel[] = "client EAP encryption";
    constexpr DWORD kLabelLength = sizeof kLabel - 1;
    KvSSPCredentials *credentials = CredentialsOf(context);
    if (credentials == nullptr || output == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    KvSSPSession *session = context->session;
    HCRYPTHASH prf = 0;
    if (!SSPKvCreateHash(credentials, CALG_TLS1PRF, session->masterSecret, 0, &prf)) {
        TraceError(__func__, " SSPKvCreateHash failed!");
        return FALSE;
    }
    CRYPT_DATA_BLOB label = {kLabelLength, reinterpret_cast<BYTE *>(const_cast<char *>(kLabel))};
    CRYPT_DATA_BLOB seed = {sizeof session->randoms, session->randoms};
    DWORD size = 128;
    BOOL done = FALSE;
    if (!SSPKvSetHashParam(credentials, prf, HP_TLS1PRF_LABEL, reinterpret_cast<const BYTE *>(&label), 0) ||
        !SSPKvSetHashParam(credentials, prf, HP_TLS1PRF_SEED, reinterpret_cast<const BYTE *>(&seed), 0)) {
        TraceError(__func__, " SSPKvSetHashParam failed!");
    } else if (!SSPKvGetHashParam(credentials, prf, HP_HASHVAL, output, &size, 0)) {
        TraceError(__func__, " SSPKvGetHashParam failed!");
    } else {
        // The last 64 bytes: P_hash of the keyless HMAC over label and seed.
        zt::SecretArray<BYTE, kHmacBlock + kLabelLength + sizeof session->randoms> block;
        BYTE *text = block.data() + kHmacBlock;
        std::memcpy(text, kLabel, kLabelLength);
        std::memcpy(text + kLabelLength, session->randoms, sizeof session->randoms);
        const DWORD textLength = kLabelLength + sizeof session->randoms;
        done = HMAC3411NoKey(context, text, textLength, block.data()) &&
               HMAC3411NoKey(context, block.data(), kHmacBlock + textLength, output + 128) &&
               HMAC3411NoKey(context, block.data(), kHmacBlock, block.data()) &&
               HMAC3411NoKey(context, block.data(), kHmacBlock + textLength, output + 160);
    }
    const DWORD saved = GetLastError();
    if (!SSPKvDestroyHash(credentials, prf)) {
        TraceError(__func__, " SSPKvDestroyHash() failed!");
        CspEvent();
    }
    SetLastError(saved);
    return done;
}

HCRYPTKEY create_inter_provider_key(HCRYPTPROV provider, const BYTE *data, DWORD length) {
    HCRYPTHASH hash = 0;
    HCRYPTKEY key = 0;
    if (!CryptCreateHash(provider, CALG_GR3411, 0, 0, &hash)) {
        TraceError(__func__, " CryptCreateHash() failed!");
        CspEvent();
        return 0;
    }
    if (!CryptHashData(hash, data, length, 0)) {
        TraceError(__func__, " CryptHashData() failed!");
        CspEvent();
    } else if (!CryptDeriveKey(provider, CALG_G28147, hash, 0, &key)) {
        TraceError(__func__, " SSPKvDeriveKey() failed!");
        CspEvent();
        key = 0;
    } else {
        const ALG_ID exportAlgId = CALG_SIMPLE_EXPORT;
        static const char kParameters[] = "1.2.643.2.2.31.1";
        if (!CryptSetKeyParam(key, KP_ALGID, reinterpret_cast<const BYTE *>(&exportAlgId), 0) ||
            !CryptSetKeyParam(key, KP_CIPHEROID, reinterpret_cast<const BYTE *>(kParameters), 0)) {
            const DWORD saved = GetLastError();
            CryptDestroyKey(key);
            SetLastError(saved);
            key = 0;
        }
    }
    const DWORD saved = GetLastError();
    if (!CryptDestroyHash(hash)) {
        TraceError(__func__, " CryptDestroyHash() failed!");
        CspEvent();
    }
    SetLastError(saved);
    return key;
}

BOOL SSPKvExportPublicKeyInfoEx(HCRYPTKEY key, void *, CERT_PUBLIC_KEY_INFO *info, DWORD *size) {
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD blobLength = 0;
    if (!CryptExportKey(key, 0, PUBLICKEYBLOBEX, 0, nullptr, &blobLength)) return FALSE;
    BYTE *blob = static_cast<BYTE *>(KvSUPAllocMemory(blobLength));
    if (blob == nullptr) return FALSE;
    BYTE *keyBits = nullptr, *parameters = nullptr;
    DWORD keyLength = 0, parametersLength = 0;
    BOOL done = CryptExportKey(key, 0, PUBLICKEYBLOBEX, 0, blob, &blobLength);
    const char *oid = nullptr;
    if (done) {
        ALG_ID algId = 0;
        std::memcpy(&algId, blob + 4, sizeof algId);
        static const struct {
            ALG_ID algId;
            const char *oid;
        } kOids[] = {
            {CALG_GR3410EL, "1.2.643.2.2.19"},
            {CALG_DH_EL_SF, "1.2.643.2.2.98"},
            {CALG_DH_GR3410_12_512_SF, "1.2.643.7.1.1.6.2"},
            {CALG_DH_GR3410_12_256_SF, "1.2.643.7.1.1.6.1"},
            {CALG_GR3410EL_12_512, "1.2.643.7.1.1.1.2"},
            {CALG_GR3410EL_12_256, "1.2.643.7.1.1.1.1"},
        };
        for (const auto &row : kOids)
            if (row.algId == algId) oid = row.oid;
        done = oid != nullptr && DIzeEncodePublicKeyAndParameters(X509_ASN_ENCODING, oid, blob, blobLength, 0, nullptr,
                                                                  &keyBits, &keyLength, &parameters, &parametersLength);
        if (oid == nullptr) SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
    }
    if (done) {
        const size_t oidLength = std::strlen(oid) + 1;
        const DWORD needed =
            static_cast<DWORD>(sizeof(CERT_PUBLIC_KEY_INFO) + oidLength) + parametersLength + keyLength;
        if (info == nullptr) {
            *size = needed;
        } else if (*size < needed) {
            SetLastError(ERROR_MORE_DATA);
            done = FALSE;
        } else {
            BYTE *at = reinterpret_cast<BYTE *>(info + 1);
            info->Algorithm.pszObjId = reinterpret_cast<char *>(at);
            std::memcpy(at, oid, oidLength);
            at += oidLength;
            info->Algorithm.Parameters = {parametersLength, at};
            std::memcpy(at, parameters, parametersLength);
            at += parametersLength;
            info->PublicKey = {keyLength, at, 0};
            std::memcpy(at, keyBits, keyLength);
            *size = needed;
        }
    }
    const DWORD saved = GetLastError();
    pfnFreeMemory(keyBits);
    pfnFreeMemory(parameters);
    KvSUPFreeMemory(blob);
    SetLastError(saved);
    return done;
}

BOOL SSPKvExportSubjectPublicKeyInfo(ASN1CTXT *context, HCRYPTKEY key, ASN1T_SubjectPublicKeyInfo *info) {
    constexpr DWORD kSize = 1024;
    auto *exported = static_cast<CERT_PUBLIC_KEY_INFO *>(rtMemHeapAlloc(context, kSize));
    if (exported == nullptr) {
        TraceError(__func__, " could not allocate %ld bytes!", static_cast<long>(kSize));
        SetLastError(static_cast<DWORD>(NTE_NO_MEMORY));
        return FALSE;
    }
    DWORD size = kSize;
    BOOL done = SSPKvExportPublicKeyInfoEx(key, nullptr, exported, &size);
    if (!done) {
        TraceError(__func__, " export public key failed!");
    } else if (!ms2ac_SubjectPublicKeyInfo(context, exported, info)) {
        TraceError(__func__, " ms2ac_SubjectPublicKeyInfo failed!");
        SetLastError(static_cast<DWORD>(NTE_NO_MEMORY));
        done = FALSE;
    }
    rtMemHeapFreePtr(context, exported);
    return done;
}

BOOL SSPKvImportPublicKeyInfoEx(HCRYPTPROV provider, const CERT_PUBLIC_KEY_INFO *info, HCRYPTKEY publicKey,
                                HCRYPTKEY *key) {
    BYTE *blob = nullptr;
    DWORD length = 0;
    if (!DIzeConvertPublicKeyInfo(X509_ASN_ENCODING, info, 0, nullptr, &blob, &length)) return FALSE;
    const BOOL done = CryptImportKey(provider, blob, length, publicKey, 0x10000, key);
    const DWORD saved = GetLastError();
    KvSUPFreeMemory(blob);
    SetLastError(saved);
    return done;
}

BOOL pubKeyInfo2CertPubKeyInfo(const ASN1T_SubjectPublicKeyInfo *value, const CRYPT_OBJID_BLOB *parameters,
                               CERT_PUBLIC_KEY_INFO *info) {
    if (value == nullptr || info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto *oid = static_cast<char *>(KvSUPAllocZeroMemory(128));
    if (oid == nullptr) return FALSE;
    if (rtOidToStr(value->algorithm.algorithm.numids, value->algorithm.algorithm.subid, oid, 128) == nullptr) {
        TraceError(__func__, " rtOidToStr failed!");
        KvSUPFreeMemory(oid);
        SetLastError(static_cast<DWORD>(NTE_BAD_DATA));
        return FALSE;
    }
    info->Algorithm.pszObjId = oid;
    if (value->algorithm.m.parametersPresent)
        info->Algorithm.Parameters = {value->algorithm.parameters.numocts,
                                      const_cast<BYTE *>(value->algorithm.parameters.data)};
    else if (parameters != nullptr)
        info->Algorithm.Parameters = *parameters;
    else
        info->Algorithm.Parameters = {0, nullptr};
    info->PublicKey = {(value->subjectPublicKey.numbits + 7) / 8, const_cast<BYTE *>(value->subjectPublicKey.data), 0};
    return TRUE;
}

void memcpy_rev(void *destination, const void *source, size_t length) {
    BYTE *to = static_cast<BYTE *>(destination);
    const BYTE *from = static_cast<const BYTE *>(source);
    for (size_t i = 0; i < length; ++i) to[i] = from[length - 1 - i];
}

void rev(void *buffer, size_t length) {
    BYTE *bytes = static_cast<BYTE *>(buffer);
    for (size_t i = 0; i < length / 2; ++i) {
        const BYTE swapped = bytes[i];
        bytes[i] = bytes[length - 1 - i];
        bytes[length - 1 - i] = swapped;
    }
}

SECURITY_STATUS SecBuffer_put(SecBuffer *buffer, DWORD count, const void *bytes, BYTE **tail) {
    const uint64_t length = static_cast<uint64_t>(buffer->cbBuffer) + count;
    if (length > 0xFFFFFFFFu) return SEC_E_INSUFFICIENT_MEMORY;
    BYTE *grown = static_cast<BYTE *>(KvSUPAllocMemory(length == 0 ? 1 : length));
    if (grown == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    if (buffer->cbBuffer != 0) std::memcpy(grown, buffer->pvBuffer, buffer->cbBuffer);
    KvSUPFreeMemory(buffer->pvBuffer);
    if (bytes != nullptr && count != 0) std::memcpy(grown + buffer->cbBuffer, bytes, count);
    if (tail != nullptr) *tail = grown + buffer->cbBuffer;
    buffer->pvBuffer = grown;
    buffer->cbBuffer = length;
    return SEC_E_OK;
}

}  // namespace zt::ssp
