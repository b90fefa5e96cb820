// Maintenance functions of the engine's control pane over the CryptoAPI layer.
#include "bridge/maintenance.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <new>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "zovivira/capi.h"

namespace {

constexpr DWORD kGost2001Type = 75;
constexpr DWORD kEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Container enumeration flags of the provider types 75 to 81: the first entry, with fully qualified names
// where the type's providers give them.
constexpr DWORD kEnumerationFlags[] = {17, 1, 1, 1, 1, 17, 17};

DWORD EnumerationFlags(DWORD type) {
    return type >= 75 && type - 75 < std::size(kEnumerationFlags) ? kEnumerationFlags[type - 75] : CRYPT_FIRST;
}

DWORD Failed(const char *format) {
    const DWORD error = GetLastError();
    printf(format, static_cast<unsigned long>(error));
    return error;
}

// Empties the store: first certificate after first certificate; 0 or the error of the failed deletion.
DWORD EmptyStore(HCERTSTORE store, bool progress) {
    while (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(store, nullptr)) {
        if (progress) printf("deleting certcontexp %p\n", static_cast<const void *>(certificate));
        if (!CertDeleteCertificateFromStore(certificate))
            return Failed("deletecert:CertDeleteCertificateFromStore failed with %lx\n");
        if (progress) printf("deleting cert\n");
    }
    return 0;
}

std::string Hex(const BYTE *bytes, DWORD length) {
    std::string text;
    char digits[3];
    for (DWORD i = 0; i < length; ++i) {
        snprintf(digits, sizeof digits, "%02X", bytes[i]);
        text += digits;
    }
    return text;
}

// "DD.MM.YYYY hh:mm": the day and time of the certificate time to the minute.
std::string DayAndMinute(const SYSTEMTIME &time) {
    char text[64];
    snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", time.wDay, time.wMonth, time.wYear, time.wHour,
             time.wMinute, time.wSecond);
    return std::string(text).substr(0, 16);
}

// One listed certificate's entries; the error of the property read that failed.
struct Listed {
    std::string subject, from, to, thumbprint;
};

DWORD Describe(PCCERT_CONTEXT certificate, Listed &listed) {
    const DWORD size = CertNameToStrA(kEncodings, &certificate->pCertInfo->Subject, CERT_X500_NAME_STR, nullptr, 0);
    std::string subject(size, '\0');
    CertNameToStrA(kEncodings, &certificate->pCertInfo->Subject, CERT_X500_NAME_STR, subject.data(), size);
    listed.subject = subject.c_str();

    DWORD length = 0;
    if (!CertGetCertificateContextProperty(certificate, CERT_SHA1_HASH_PROP_ID, nullptr, &length))
        return Failed("EnumCerts:CertGetCertificateContextProperty failed with %lx\n");
    std::vector<BYTE> hash(length);
    if (!CertGetCertificateContextProperty(certificate, CERT_SHA1_HASH_PROP_ID, hash.data(), &length))
        return Failed("EnumCerts:CertGetCertificateContextProperty failed with %lx\n");
    listed.thumbprint = Hex(hash.data(), length);

    // Both dates or neither: the lists stay aligned certificate by certificate.
    SYSTEMTIME from{}, to{};
    if (CSP_FileTimeToSystemTime(&certificate->pCertInfo->NotBefore, &from) &&
        CSP_FileTimeToSystemTime(&certificate->pCertInfo->NotAfter, &to)) {
        listed.from = DayAndMinute(from);
        listed.to = DayAndMinute(to);
    }
    return 0;
}

// The machine's default provider of the type into the text: 0, NTE_FAIL or ERROR_NOT_ENOUGH_MEMORY.
DWORD ReadDefaultProvider(const char *function, DWORD type, std::string &name) {
    DWORD length = 0;
    if (!CryptGetDefaultProviderA(type, nullptr, CRYPT_MACHINE_DEFAULT, nullptr, &length)) {
        printf("%s:CryptGetDefaultProvider failed with %lx\n", function, static_cast<unsigned long>(GetLastError()));
        return NTE_FAIL;
    }
    std::string text;
    try {
        text.assign(length, '\0');
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!CryptGetDefaultProviderA(type, nullptr, CRYPT_MACHINE_DEFAULT, text.data(), &length)) {
        printf("%s:CryptGetDefaultProvider failed with %lx\n", function, static_cast<unsigned long>(GetLastError()));
        return NTE_FAIL;
    }
    name = text.c_str();
    return 0;
}

}  // namespace

uint32_t deletecert() {
    HCERTSTORE store = CertOpenSystemStoreA(0, "My");
    if (store == nullptr) return Failed("deletecert:CertOpenSystemStore failed with %lx\n");
    if (const DWORD error = EmptyStore(store, true)) {
        CertCloseStore(store, 0);
        return error;
    }
    if (!CertCloseStore(store, 0)) return Failed("deletecert:CertCloseStore failed with %lx\n");

    store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, kEncodings, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (store == nullptr) return Failed("deletecert:CertOpenSystemStore failed with %lx\n");
    DWORD result = EmptyStore(store, false);
    if (!CertCloseStore(store, 0)) result = Failed("deletecert:CertCloseStore failed with %lx\n");
    return result;
}

uint32_t delete_gost2001_containers() { return delete_containers(kGost2001Type, false, false); }

uint32_t delete_containers(uint32_t providerType, bool machine, bool silent) {
    printf("Deleting containers:\n");
    const DWORD flags = EnumerationFlags(providerType);
    const DWORD machineFlag = machine ? CRYPT_MACHINE_KEYSET : 0;
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextA(&provider, nullptr, nullptr, providerType, CRYPT_VERIFYCONTEXT | machineFlag))
        return Failed("delete_containers:AcquireContext() failed with %lx\n");

    DWORD result = 0, size = 0;
    std::vector<BYTE> name;
    if (!CryptGetProvParam(provider, PP_ENUMCONTAINERS, nullptr, &size, flags)) {
        if (GetLastError() == ERROR_NO_MORE_ITEMS)
            printf("delete_containers:No containers found.\n");
        else
            result = Failed("delete_containers:GetProvParam(PP_ENUMCONTAINERS) failed with %lx\n");
    } else {
        try {
            name.assign(size + 1, 0);
        } catch (const std::bad_alloc &) {
            printf("delete_containers: Out of memory.");
            result = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    // Every deletion removes the container just read, so each read with the first-entry flag finds the
    // next one; a longer name than the first still fits, since the size asked is the longest name's.
    while (!name.empty()) {
        DWORD length = size;
        if (!CryptGetProvParam(provider, PP_ENUMCONTAINERS, name.data(), &length, flags)) {
            if (GetLastError() != ERROR_NO_MORE_ITEMS)
                result = Failed("delete_containers:GetProvParam(PP_ENUMCONTAINERS) failed with %lx\n");
            break;
        }
        name[std::min<DWORD>(length, size)] = 0;
        const char *container = reinterpret_cast<const char *>(name.data());
        printf("%s\n", container);
        HCRYPTPROV deleted = 0;
        if (!CryptAcquireContextA(&deleted, container, nullptr, providerType,
                                  CRYPT_DELETEKEYSET | machineFlag | (silent ? CRYPT_SILENT : 0))) {
            result = Failed("delete_containers: Deleting failed with %lx\n");
            break;
        }
    }
    if (!CryptReleaseContext(provider, 0)) result = Failed("delete_containers: ReleaseContext() failed with %lx\n");
    return result;
}

uint32_t EnumCerts(std::vector<std::string> &subjects, std::vector<std::string> &validFrom,
                   std::vector<std::string> &validTo, std::vector<std::string> &thumbprints) {
    subjects.clear();
    validFrom.clear();
    validTo.clear();
    thumbprints.clear();
    HCERTSTORE store = CertOpenSystemStoreA(0, "My");
    if (store == nullptr) return Failed("EnumCerts:CertOpenSystemStore failed with %lx\n");

    DWORD result = 0;
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = CertFindCertificateInStore(store, kEncodings, 0, CERT_FIND_ANY, nullptr, certificate))) {
        DWORD length = 0;
        if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &length)) {
            if (GetLastError() == CRYPT_E_NOT_FOUND) continue;
            result = Failed("EnumCerts:CertGetCertificateContextProperty failed with %lx\n");
            CertFreeCertificateContext(certificate);
            break;
        }
        Listed listed;
        if ((result = Describe(certificate, listed)) != 0) {
            CertFreeCertificateContext(certificate);
            break;
        }
        subjects.push_back(listed.subject);
        validFrom.push_back(listed.from);
        validTo.push_back(listed.to);
        thumbprints.push_back(listed.thumbprint);
    }
    if (!CertCloseStore(store, 0)) return Failed("EnumCerts:CertCloseStore failed with %lx\n");
    return result;
}

std::vector<std::string> listProviders() {
    std::vector<std::string> names;
    for (DWORD index = 0;; ++index) {
        DWORD type = 0, length = 0;
        if (!CryptEnumProvidersA(index, nullptr, 0, &type, nullptr, &length)) break;
        if (type != kGost2001Type) continue;
        try {
            std::string name(length, '\0');
            if (CryptEnumProvidersA(index, nullptr, 0, &type, name.data(), &length)) names.emplace_back(name.c_str());
        } catch (const std::bad_alloc &) {
        }
    }
    return names;
}

int setDefaultProvider(const std::string &name) {
    return CryptSetProviderEx(name.c_str(), kGost2001Type, nullptr, 0);
}

uint32_t get_default_provider(std::string &name) {
    for (DWORD index = 0;; ++index) {
        DWORD type = 0, length = 0;
        if (!CryptEnumProviderTypesA(index, nullptr, 0, &type, nullptr, &length)) {
            printf("get_default_provider:CryptEnumProviderTypes failed with %lx\n",
                   static_cast<unsigned long>(GetLastError()));
            return NTE_FAIL;
        }
        if (type == kGost2001Type) break;
    }
    return ReadDefaultProvider("get_default_provider", kGost2001Type, name);
}

uint32_t crypt_get_default_provider(std::string &name, uint32_t providerType) {
    const DWORD result = ReadDefaultProvider("crypt_get_default_provider", providerType, name);
    return result == 0 ? 1 : result;
}
