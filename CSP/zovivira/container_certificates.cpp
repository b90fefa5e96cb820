// Certificates bound to key containers: the key-provider information written from an open container, the
// self-signed placeholder certificate of a container's key, the way from a certificate back to its key, and
// the per-thread PIN callback that the key check asks.
#include "zovivira/container_certificates.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <secmem/secmem.h>
#include <support/lasterror.h>
#include <support/supporttime.h>
#include <winapi/errors.h>

#include "cert_elements.h"
#include "codepage_copies.h"
#include "default_providers.h"
#include "fail.h"
#include "handles.h"
#include "thread_key.h"
#include "trace.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"
#include "zovivira/pubkey_info.h"

namespace zt::capi {
namespace {

constexpr DWORD kEncodingTypes = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kPinSize = 32;

// Made while the layer loads, so that every thread finds them.
ThreadSpecificKey tsk_pin_callback_func;
ThreadSpecificKey tsk_pin_callback_arg;

struct FreeDeleter {
    void operator()(void *memory) const { free(memory); }
};
using Wide = std::unique_ptr<WCHAR, FreeDeleter>;

// A provider parameter read by its size and then its value.
bool ProvParam(HCRYPTPROV provider, DWORD id, std::vector<BYTE> &out) {
    DWORD size = 0;
    if (!CryptGetProvParam(provider, id, nullptr, &size, 0)) return false;
    out.assign(size, 0);
    if (!CryptGetProvParam(provider, id, out.data(), &size, 0)) return false;
    out.resize(size);
    return true;
}

// A provider parameter of text as wide text in the default code page.
Wide WideProvParam(HCRYPTPROV provider, DWORD id) {
    std::vector<BYTE> text;
    if (!ProvParam(provider, id, text)) return nullptr;
    text.push_back(0);
    return Wide(alloc_c2w(reinterpret_cast<const char *>(text.data()), 0));
}

// Releases a provider context without touching the thread's last error.
void ReleaseQuietly(HCRYPTPROV provider) {
    if (provider == 0) return;
    const DWORD saved = GetLastError();
    CryptReleaseContext(provider, 0);
    SetLastError(saved);
}

BOOL InstallCertificate(HCRYPTPROV hProv, DWORD dwKeySpec, const BYTE *pbCert, DWORD cbCert, const void *pvStorePara,
                        DWORD dwStoreFlags, BOOL fSetKeyParam, DWORD *pdwKeyParamError) {
    PCCERT_CONTEXT context = CertCreateCertificateContext(kEncodingTypes, pbCert, cbCert);
    if (context == nullptr) return FALSE;
    HCERTSTORE store = nullptr;
    HCRYPTKEY key = 0;
    BOOL done = FALSE;
    do {
        Wide provider = WideProvParam(hProv, PP_NAME);
        if (!provider) break;
        Wide container = WideProvParam(hProv, PP_UNIQUE_CONTAINER);
        if (!container) break;
        DWORD type = 0;
        DWORD size = sizeof type;
        if (!CryptGetProvParam(hProv, PP_PROVTYPE, nullptr, &size, 0) ||
            !CryptGetProvParam(hProv, PP_PROVTYPE, reinterpret_cast<BYTE *>(&type), &size, 0))
            break;
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = container.get();
        info.pwszProvName = provider.get();
        info.dwProvType = type;
        info.dwFlags = (dwStoreFlags & CERT_SYSTEM_STORE_LOCAL_MACHINE) ? CRYPT_MACHINE_KEYSET : 0;
        // A container opened without a user to ask is opened the same way through its certificate: otherwise a
        // GOST R 34.10-2001 key would stop to warn, where nobody can answer, before every signature.
        Resolved resolved;
        if (ResolveProvider(hProv, resolved) && (resolved.acquireFlags & CRYPT_SILENT) != 0)
            info.dwFlags |= CRYPT_SILENT;
        info.dwKeySpec = dwKeySpec;
        if (!CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) break;
        store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, dwStoreFlags, pvStorePara);
        if (store == nullptr) break;
        if (!CertAddCertificateContextToStore(store, context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) break;
        if (fSetKeyParam) {
            if (!CryptGetUserKey(hProv, dwKeySpec, &key)) break;
            const DWORD before = GetLastError();
            if (!CryptSetKeyParam(key, KP_CERTIFICATE, pbCert, 0)) {
                if (pdwKeyParamError != nullptr) *pdwKeyParamError = GetLastError();
                SetLastError(before);
            }
        }
        done = TRUE;
    } while (false);
    const DWORD code = GetLastError();
    if (key != 0) CryptDestroyKey(key);
    if (store != nullptr) CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
    CertFreeCertificateContext(context);
    SetLastError(code);
    return done;
}

// The same calendar time `years` later; 29 February becomes 28 February in a year without it.
bool YearsLater(const FILETIME &from, WORD years, FILETIME &to) {
    SYSTEMTIME time{};
    if (!FileTimeToSystemTime(&from, &time)) return false;
    time.wYear = static_cast<WORD>(time.wYear + years);
    const bool leap = (time.wYear % 4 == 0 && time.wYear % 100 != 0) || time.wYear % 400 == 0;
    if (time.wMonth == 2 && time.wDay == 29 && !leap) time.wDay = 28;
    return SystemTimeToFileTime(&time, &to);
}

// 16 random bytes from a verify context for the signature algorithm, as a positive little-endian integer.
bool RandomSerial(const char *signatureOid, BYTE (&serial)[16]) {
    HCRYPTPROV provider = 0;
    try {
        provider = Korvel::KvGetDefaultCSPThrow(CertOIDToAlgId(signatureOid), 0);
    } catch (...) {
        return false;
    }
    if (provider == 0) return false;
    const BOOL generated = CryptGenRandom(provider, sizeof serial, serial);
    ReleaseQuietly(provider);
    if (!generated) return false;
    serial[sizeof serial - 1] &= 0x7F;
    return true;
}

BOOL InstallTemplate(HCRYPTPROV hProv, DWORD dwKeySpec, DWORD dwCertEncodingType, PCERT_REQUEST_INFO request,
                     const void *pvStorePara, DWORD dwStoreFlags) {
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(hProv, dwKeySpec, kEncodingTypes, nullptr, &size)) return FALSE;
    std::vector<BYTE> exported(size);
    auto *publicKey = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(exported.data());
    if (!CryptExportPublicKeyInfo(hProv, dwKeySpec, kEncodingTypes, publicKey, &size)) return FALSE;
    PCCRYPT_OID_INFO signature = KvCryptGetDefaultSignatureOIDInfo(publicKey->Algorithm.pszObjId);
    if (signature == nullptr || signature->pszOID == nullptr) return Fail(CRYPT_E_NOT_FOUND);
    BYTE serial[16];
    if (!RandomSerial(signature->pszOID, serial)) return FALSE;
    CERT_INFO info{};
    info.dwVersion = CERT_V1;
    info.SerialNumber = {sizeof serial, serial};
    info.SignatureAlgorithm.pszObjId = const_cast<LPSTR>(signature->pszOID);
    info.Issuer = request->Subject;
    info.Subject = request->Subject;
    GetSystemTimeAsFileTime(&info.NotBefore);
    if (!YearsLater(info.NotBefore, 10, info.NotAfter)) return FALSE;
    info.SubjectPublicKeyInfo = request->SubjectPublicKeyInfo;
    info.SubjectPublicKeyInfo.PublicKey.cUnusedBits = 0;
    size = 0;
    if (!CryptSignAndEncodeCertificate(hProv, dwKeySpec, dwCertEncodingType, X509_CERT_TO_BE_SIGNED, &info,
                                       &info.SignatureAlgorithm, nullptr, nullptr, &size))
        return FALSE;
    std::vector<BYTE> encoded(size);
    if (!CryptSignAndEncodeCertificate(hProv, dwKeySpec, dwCertEncodingType, X509_CERT_TO_BE_SIGNED, &info,
                                       &info.SignatureAlgorithm, nullptr, encoded.data(), &size))
        return FALSE;
    return InstallCertificate(hProv, dwKeySpec, encoded.data(), size, pvStorePara, dwStoreFlags, FALSE, nullptr);
}

// A property read under the held property mutex into a heap copy; empty when absent or unreadable.
std::vector<BYTE> ReadWithLock(CertEncoded *element, DWORD id) {
    DWORD size = 0;
    if (!GetCertificatePropertyWithLock(element, id, nullptr, &size)) return {};
    std::vector<BYTE> value(size);
    if (!GetCertificatePropertyWithLock(element, id, value.data(), &size)) return {};
    value.resize(size);
    return value;
}

bool Usable(const CERT_KEY_CONTEXT &context) {
    return context.cbSize >= sizeof(CERT_KEY_CONTEXT) && context.hCryptProv != 0;
}

// The algorithm of the container's key of that spec, 0 when it cannot be read; the last error is kept.
ALG_ID UserKeyAlgorithm(HCRYPTPROV provider, DWORD keySpec) {
    const DWORD saved = GetLastError();
    HCRYPTKEY key = 0;
    ALG_ID algId = 0;
    DWORD size = sizeof algId;
    if (!CryptGetUserKey(provider, keySpec, &key) ||
        !CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE *>(&algId), &size, 0))
        algId = 0;
    if (key != 0) CryptDestroyKey(key);
    SetLastError(saved);
    return algId;
}

// The comparison of the container's key with the certificate, the PIN of the thread's callback set first.
DWORD CompareKey(const char *function, PCCERT_CONTEXT cert, HCRYPTPROV provider, DWORD keySpec) {
    const DWORD length = cert->cbCertEncoded;
    std::unique_ptr<BYTE, FreeDeleter> buffer(static_cast<BYTE *>(malloc(length)));
    if (!buffer) {
        TraceError(function, "() could not allocate %ld bytes!", static_cast<long>(length));
        return static_cast<DWORD>(NTE_NO_MEMORY);
    }
    char pin[kPinSize] = {};
    if (!KvCryptGetPinFromCallback(pin, sizeof pin) || memchr(pin, 0, sizeof pin) == nullptr) {
        zt::SecureWipe(pin, sizeof pin);
        TraceError(function, "() could not get pin code!");
        return static_cast<DWORD>(NTE_FAIL);
    }
    if (pin[0] != 0) {
        const BOOL set = CryptSetProvParam(provider, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE *>(pin), 0);
        const DWORD code = GetLastError();
        zt::SecureWipe(pin, sizeof pin);
        if (!set) {
            TraceError(function, "() could not set pin code!");
            return code;
        }
    }
    DWORD size = length;
    auto *exported = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(buffer.get());
    if (!CryptExportPublicKeyInfoEx(provider, keySpec, cert->dwCertEncodingType,
                                    cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, 0, nullptr, exported,
                                    &size)) {
        const DWORD code = GetLastError();
        TraceError(function, "() export public key failed!");
        return code;
    }
    // A CA other than this engine writes the same GOST key's optional parameter sets its own way, so the
    // encodings may differ where the key does not.
    CERT_PUBLIC_KEY_INFO &certified = cert->pCertInfo->SubjectPublicKeyInfo;
    if (!CertComparePublicKeyInfo(cert->dwCertEncodingType, exported, &certified) &&
        !SameGostPublicKey(UserKeyAlgorithm(provider, keySpec), *exported, certified)) {
        TraceError(function, "() key does not match certificate!");
        return static_cast<DWORD>(NTE_BAD_PUBLIC_KEY);
    }
    return 0;
}

struct Acquired {
    HCRYPTPROV provider = 0;
    DWORD keySpec = 0;
    bool cached = false;
};

// The call under the certificate's property mutex; 0 or the failure's code.
DWORD AcquireWithLock(const char *function, PCCERT_CONTEXT cert, CertEncoded *element, DWORD flags, Acquired &out) {
    const std::vector<BYTE> stored = ReadWithLock(element, CERT_KEY_PROV_INFO_PROP_ID);
    const auto *info = stored.empty() ? nullptr : reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(stored.data());
    const bool cache = (flags & CRYPT_ACQUIRE_CACHE_FLAG) ||
                       ((flags & CRYPT_ACQUIRE_USE_PROV_INFO_FLAG) && info && (info->dwFlags & CERT_SET_KEY_CONTEXT_PROP_ID));
    for (;;) {
        bool unusable = false;
        if (flags & (CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_USE_PROV_INFO_FLAG)) {
            const std::vector<BYTE> kept = ReadWithLock(element, CERT_KEY_CONTEXT_PROP_ID);
            if (kept.size() >= sizeof(CERT_KEY_CONTEXT)) {
                CERT_KEY_CONTEXT context;
                memcpy(&context, kept.data(), sizeof context);
                if (Usable(context)) {
                    out = {context.hCryptProv, context.dwKeySpec, true};
                    return 0;
                }
                unusable = true;
            }
        }
        if (info == nullptr) {
            TraceError(function, "() CertGetCertificateContextPropertyWithLock(CERT_KEY_PROV_INFO_PROP_ID) failed!");
            return CRYPT_E_NO_KEY_PROPERTY;
        }
        HCRYPTPROV provider = 0;
        const DWORD acquireFlags =
            (info->dwFlags & ~CERT_SET_KEY_CONTEXT_PROP_ID) | ((flags & CRYPT_ACQUIRE_SILENT_FLAG) ? CRYPT_SILENT : 0);
        if (!CryptAcquireContextW(&provider, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                                  acquireFlags)) {
            const DWORD code = GetLastError();
            TraceError(function, "() AcquireContext failed!");
            return code;
        }
        out = {provider, info->dwKeySpec, false};
        if (cache) {
            if (unusable) {
                TraceError(function, "() CertSetCertificateContextPropertyWithLock() cache failed!. Reset it.");
            } else if (!ReadWithLock(element, CERT_KEY_CONTEXT_PROP_ID).empty()) {
                ReleaseQuietly(provider);
                continue;
            }
            const CERT_KEY_CONTEXT context{sizeof(CERT_KEY_CONTEXT), {provider}, info->dwKeySpec};
            if (!SetCertificatePropertyWithLock(element, CERT_KEY_CONTEXT_PROP_ID, &context)) {
                const DWORD code = GetLastError();
                TraceError(function, "() CertSetCertificateContextPropertyWithLock(CERT_KEY_CONTEXT_PROP_ID) failed!");
                return code;
            }
            out.cached = true;
        }
        for (DWORD i = 0; i < info->cProvParam; ++i) {
            const CRYPT_KEY_PROV_PARAM &param = info->rgProvParam[i];
            if (!CryptSetProvParam(provider, param.dwParam, param.pbData, 0)) {
                const DWORD code = GetLastError();
                TraceError(function, "() CryptSetProvParam() failed!");
                return code;
            }
        }
        if (flags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) return CompareKey(function, cert, provider, info->dwKeySpec);
        return 0;
    }
}

}  // namespace
}  // namespace zt::capi

using namespace zt::capi;

extern "C" {

BOOL KvCryptInstallCertificate(HCRYPTPROV hProv, DWORD dwKeySpec, const BYTE *pbCert, DWORD cbCert,
                               const void *pvStorePara, DWORD dwStoreFlags, BOOL fSetKeyParam,
                               DWORD *pdwKeyParamError) {
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        return InstallCertificate(hProv, dwKeySpec, pbCert, cbCert, pvStorePara, dwStoreFlags, fSetKeyParam,
                                  pdwKeyParamError);
    });
}

BOOL KvCryptInstallTemplate(HCRYPTPROV hProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                            PCERT_REQUEST_INFO pRequestInfo, const void *pvStorePara, DWORD dwStoreFlags) {
    if (pRequestInfo == nullptr) {
        TraceInvalidArguments(__func__);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        return InstallTemplate(hProv, dwKeySpec, dwCertEncodingType, pRequestInfo, pvStorePara, dwStoreFlags);
    });
}

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void * /*pvReserved*/,
                                       HCRYPTPROV *phProv, DWORD *pdwKeySpec, BOOL *pfCallerFreeProv) {
    static const char *const kFunction = "CryptAcquireCertificatePrivateKey";
    return Guarded(kFunction, FALSE, [&]() -> BOOL {
        DWORD code = ERROR_INVALID_PARAMETER;
        Acquired acquired;
        if (phProv != nullptr && ContextExists(pCert)) {
            CertEncoded *element = ElementOf(pCert);
            std::lock_guard lock(element->property_mutex);
            code = AcquireWithLock(kFunction, pCert, element, dwFlags, acquired);
            if (code == 0) {
                *phProv = acquired.provider;
                if (pdwKeySpec != nullptr) *pdwKeySpec = acquired.keySpec;
                if (pfCallerFreeProv != nullptr) *pfCallerFreeProv = acquired.cached ? FALSE : TRUE;
            } else if (!acquired.cached) {
                ReleaseQuietly(acquired.provider);
            }
        }
        if (code != 0) TraceError(kFunction, "(failed: LastError = 0x%x)", code);
        SetLastError(code);
        return code == 0 ? TRUE : FALSE;
    });
}

void KvCryptSetPinCallback(KV_PIN_CALLBACK pfnCallback, void *pvArg) {
    Guarded(__func__, [&] {
        tsk_pin_callback_func.SetValue(reinterpret_cast<void *>(pfnCallback));
        tsk_pin_callback_arg.SetValue(pvArg);
    });
}

void KvCryptGetPinCallback(KV_PIN_CALLBACK *ppfnCallback, void **ppvArg) {
    Guarded(__func__, [&] {
        if (ppfnCallback != nullptr)
            *ppfnCallback = reinterpret_cast<KV_PIN_CALLBACK>(tsk_pin_callback_func.GetValue());
        if (ppvArg != nullptr) *ppvArg = tsk_pin_callback_arg.GetValue();
    });
}

BOOL KvCryptGetPinFromCallback(char *pszPin, DWORD cbPin) {
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        const auto callback = reinterpret_cast<KV_PIN_CALLBACK>(tsk_pin_callback_func.GetValue());
        if (callback != nullptr) return callback(pszPin, cbPin, tsk_pin_callback_arg.GetValue());
        if (pszPin != nullptr && cbPin != 0) pszPin[0] = 0;
        return TRUE;
    });
}

}  // extern "C"
