// Enhanced and intended key usage of certificates. The last error of a successful answer carries meaning:
// CRYPT_E_NOT_FOUND with an empty list says no source restricts the usages, 0 with an empty list says no
// usage is valid.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "zovivira/capi.h"
#include "zovivira/exceptions.h"
#include "fail.h"

namespace zt::capi {
namespace {

constexpr DWORD kBothEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kEnhancedKeyUsage[] = "2.5.29.37";
constexpr char kKeyUsage[] = "2.5.29.15";
constexpr DWORD kKeyUsageBuffer = 256;

// A usage list as one source gave it: its identifiers and the size its decoding reported.
struct UsageList {
    std::vector<std::string> identifiers;
    DWORD size = sizeof(CERT_ENHKEY_USAGE);
};

// Decodes an encoded usage list; false with the decoder's error.
bool DecodeUsage(const BYTE *encoded, DWORD length, UsageList *list) {
    DWORD size = 0;
    if (!CryptDecodeObject(kBothEncodings, X509_ENHANCED_KEY_USAGE, encoded, length, 0, nullptr, &size)) return false;
    std::vector<BYTE> buffer(size);
    if (!CryptDecodeObject(kBothEncodings, X509_ENHANCED_KEY_USAGE, encoded, length, 0, buffer.data(), &size))
        return false;
    const auto *usage = reinterpret_cast<const CERT_ENHKEY_USAGE *>(buffer.data());
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) list->identifiers.emplace_back(usage->rgpszUsageIdentifier[i]);
    list->size = size;
    return true;
}

// The property list; a property that cannot be read counts as an empty list (CRYPT_E_NOT_FOUND).
bool CertGetEnhancedKeyUsageFromProperties(PCCERT_CONTEXT context, UsageList *list) {
    SetLastError(0);
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(context, CERT_ENHKEY_USAGE_PROP_ID, nullptr, &size)) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return true;
    }
    std::vector<BYTE> encoded(size);
    if (!CertGetCertificateContextProperty(context, CERT_ENHKEY_USAGE_PROP_ID, encoded.data(), &size)) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return true;
    }
    return DecodeUsage(encoded.data(), size, list);
}

// The extension list; a certificate without the extension counts as an empty list (CRYPT_E_NOT_FOUND).
bool CertGetEnhancedKeyUsageFromExtensions(PCCERT_CONTEXT context, UsageList *list) {
    SetLastError(0);
    if (context == nullptr || context->pCertInfo == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const CERT_INFO *info = context->pCertInfo;
    const CERT_EXTENSION *extension = CertFindExtension(kEnhancedKeyUsage, info->cExtension, info->rgExtension);
    if (extension == nullptr) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return true;
    }
    if (!DecodeUsage(extension->Value.pbData, extension->Value.cbData, list)) return Fail(CRYPT_E_ASN1_ERROR);
    return true;
}

DWORD PackedSize(const std::vector<std::string> &identifiers) {
    size_t size = sizeof(CERT_ENHKEY_USAGE);
    for (const std::string &id : identifiers) size += sizeof(LPSTR) + id.size() + 1;
    return static_cast<DWORD>(size);
}

// Lays a list out as the header, its pointers and its strings in one buffer.
void COPY_CERT_ENHKEY_USAGE(CERT_ENHKEY_USAGE *target, const std::vector<std::string> &identifiers) {
    auto *pointers = reinterpret_cast<LPSTR *>(target + 1);
    char *text = reinterpret_cast<char *>(pointers + identifiers.size());
    target->cUsageIdentifier = static_cast<DWORD>(identifiers.size());
    target->rgpszUsageIdentifier = identifiers.empty() ? nullptr : pointers;
    for (size_t i = 0; i < identifiers.size(); ++i) {
        pointers[i] = text;
        std::memcpy(text, identifiers[i].c_str(), identifiers[i].size() + 1);
        text += identifiers[i].size() + 1;
    }
}

// The merged list with its size and the last error it answers with.
struct Merged {
    std::vector<std::string> identifiers;
    DWORD size;
    DWORD lastError;
};

bool MergeKeyUsages(const UsageList &property, const UsageList &extension, DWORD flags, Merged *merged) {
    const UsageList *only = flags == CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG  ? &property
                            : flags == CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG ? &extension
                                                                            : nullptr;
    if (only != nullptr) {
        if (only->identifiers.empty()) return Fail(CRYPT_E_NOT_FOUND);
        *merged = {only->identifiers, only->size, 0};
        return true;
    }
    if (property.identifiers.empty() || extension.identifiers.empty()) {
        const UsageList &other = property.identifiers.empty() ? extension : property;
        *merged = {other.identifiers, other.size, CRYPT_E_NOT_FOUND};
        return true;
    }
    merged->identifiers.clear();
    for (const std::string &id : property.identifiers)
        for (const std::string &granted : extension.identifiers)
            if (id == granted) merged->identifiers.push_back(id);
    merged->size = PackedSize(merged->identifiers);
    merged->lastError = 0;
    return true;
}

BOOL GetEnhancedKeyUsage(PCCERT_CONTEXT context, DWORD flags, CERT_ENHKEY_USAGE *usage, DWORD *size) {
    if (flags != 0 && flags != CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG && flags != CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG)
        return Fail(ERROR_INVALID_FLAGS);
    if (size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    UsageList property, extension;
    if (flags != CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG && !CertGetEnhancedKeyUsageFromProperties(context, &property))
        return FALSE;
    if (flags != CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG && !CertGetEnhancedKeyUsageFromExtensions(context, &extension))
        return FALSE;
    Merged merged;
    if (!MergeKeyUsages(property, extension, flags, &merged)) return FALSE;
    // A decoder that packs tighter than this layout must not shrink the buffer below what it needs.
    const DWORD needed = std::max(merged.size, PackedSize(merged.identifiers));
    if (usage != nullptr) {
        const DWORD given = *size;
        *size = needed;
        if (given < needed) return Fail(ERROR_MORE_DATA);
        COPY_CERT_ENHKEY_USAGE(usage, merged.identifiers);
    } else {
        *size = needed;
    }
    SetLastError(merged.lastError);
    return TRUE;
}

BOOL GetIntendedKeyUsage(const CERT_INFO *info, BYTE *keyUsage, DWORD length) {
    if (info == nullptr || (keyUsage == nullptr && length != 0)) return Fail(ERROR_INVALID_PARAMETER);
    const CERT_EXTENSION *extension =
        CertFindExtension(kKeyUsage, info->cExtension, const_cast<CERT_EXTENSION *>(info->rgExtension));
    if (extension == nullptr) {
        if (length != 0) std::memset(keyUsage, 0, length);
        return Fail(CRYPT_E_NOT_FOUND);
    }
    alignas(CRYPT_BIT_BLOB) BYTE decoded[kKeyUsageBuffer];
    DWORD size = sizeof decoded;
    if (!CryptDecodeObject(kBothEncodings, X509_KEY_USAGE, extension->Value.pbData, extension->Value.cbData, 0, decoded,
                           &size))
        return FALSE;
    const auto *bits = reinterpret_cast<const CRYPT_BIT_BLOB *>(decoded);
    const DWORD copied = std::min(bits->cbData, length);
    if (copied != 0) std::memcpy(keyUsage, bits->pbData, copied);
    return TRUE;
}

}  // namespace
}  // namespace zt::capi

extern "C" {

BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD dwFlags, PCERT_ENHKEY_USAGE pUsage, DWORD *pcbUsage) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        return zt::capi::GetEnhancedKeyUsage(pCertContext, dwFlags, pUsage, pcbUsage);
    });
}

BOOL CertGetIntendedKeyUsage(DWORD /*dwCertEncodingType*/, PCERT_INFO pCertInfo, BYTE *pbKeyUsage, DWORD cbKeyUsage) {
    return zt::capi::Guarded(
        __func__, FALSE, [&]() -> BOOL { return zt::capi::GetIntendedKeyUsage(pCertInfo, pbKeyUsage, cbKeyUsage); });
}

}  // extern "C"
