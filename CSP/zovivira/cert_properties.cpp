// Properties of certificate and CRL elements: the list in last-set order, the computed hashes, key
// identifier and CRL issuer name, the key-context slot, the key-provider information in its stored and
// native forms, enumeration and the serialized form of one element.
//
// One rule guards a property list: every read, change and enumeration holds the element's property
// mutex (code that also needs the store's mutex takes that one first).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "ber_primitives.h"
#include "cert_elements.h"
#include "cert_index.h"
#include "fail.h"
#include "key_prov_info.h"
#include "trace.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"

namespace zt::capi {
namespace {

constexpr char kSubjectKeyIdentifierOid[] = "2.5.29.14";
constexpr DWORD kSerializedHeaderSize = 12;

// SetDataLen: a null buffer asks for the length; a short one gets ERROR_MORE_DATA and the length.
BOOL Deliver(const void *data, DWORD length, void *pvData, DWORD *pcbData) {
    if (pvData == nullptr) {
        *pcbData = length;
        return TRUE;
    }
    if (*pcbData < length) {
        *pcbData = length;
        return Fail(ERROR_MORE_DATA);
    }
    if (length != 0) std::memcpy(pvData, data, length);
    *pcbData = length;
    return TRUE;
}

void Unlink(CertEncoded *element, CertProperty *record) {
    if (record->prev != nullptr)
        record->prev->next = record->next;
    else
        element->properties = record->next;
    if (record->next != nullptr) record->next->prev = record->prev;
}

HCRYPTPROV ProviderOf(const CertEncoded &element) { return element.store != nullptr ? element.store->provider : 0; }

bool HashWith(const CertEncoded &element, ALG_ID algid, const BYTE *data, DWORD length, std::vector<BYTE> &out) {
    DWORD size = 0;
    if (!CryptHashCertificate(ProviderOf(element), algid, 0, data, length, nullptr, &size)) return false;
    out.resize(size);
    if (!CryptHashCertificate(ProviderOf(element), algid, 0, data, length, out.data(), &size)) return false;
    out.resize(size);
    return true;
}

// The hash of the to-be-signed part at its real length: 64 bytes for GOST R 34.10-2012 512-bit ones.
bool SignatureHash(CertEncoded &element, std::vector<BYTE> &out) {
    constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    DWORD size = 0;
    if (!CryptHashToBeSigned(ProviderOf(element), kEncoding, element.bytes(), element.length, nullptr, &size))
        return false;
    out.resize(size);
    if (!CryptHashToBeSigned(ProviderOf(element), kEncoding, element.bytes(), element.length, out.data(), &size))
        return false;
    out.resize(size);
    return true;
}

// The contents of a subject key identifier extension's OCTET STRING, when its header is sound and its
// stated length stays within the value. The tag is not checked, and an empty identifier is none.
bool KeyIdentifierContents(const CRYPT_OBJID_BLOB &value, std::vector<BYTE> &out) {
    ber::Input input{value.cbData, value.pbData};
    ber::Element element{};
    if (value.pbData == nullptr || !ber::ASN1GetObject(&input, &element) || element.length == 0) return false;
    out.assign(element.content, element.content + element.length);
    return true;
}

bool KeyIdentifier(CertEncoded &element, std::vector<BYTE> &out) {
    const auto *info = static_cast<const CERT_INFO *>(PeekElementInfo(&element));
    if (const CERT_EXTENSION *extension =
            CertFindExtension(kSubjectKeyIdentifierOid, info->cExtension, info->rgExtension))
        return KeyIdentifierContents(extension->Value, out);
    const CRYPT_BIT_BLOB &key = info->SubjectPublicKeyInfo.PublicKey;
    return HashWith(element, CALG_SHA1, key.pbData, key.cbData, out);
}

// The value of a computed id, when the element has it. The key identifier and a CRL's issuer name need
// the decoded element, which exists once a context or a search has decoded it.
bool Compute(CertEncoded &element, DWORD id, std::vector<BYTE> &out) {
    switch (id) {
    case CERT_SHA1_HASH_PROP_ID:
        return HashWith(element, CALG_SHA1, element.bytes(), element.length, out);
    case CERT_MD5_HASH_PROP_ID:
        return HashWith(element, CALG_MD5, element.bytes(), element.length, out);
    case CERT_SIGNATURE_HASH_PROP_ID:
        return SignatureHash(element, out);
    case CERT_KEY_IDENTIFIER_PROP_ID:
        return element.kind == kCertificateElement && PeekElementInfo(&element) != nullptr &&
               KeyIdentifier(element, out);
    case CRL_ISSUER_NAME_PROP_ID: {
        const auto *info = static_cast<const CRL_INFO *>(PeekElementInfo(&element));
        if (element.kind != kCrlElement || info == nullptr) return false;
        const CERT_NAME_BLOB &issuer = info->Issuer;
        out.assign(issuer.pbData, issuer.pbData + issuer.cbData);
        if (element.store != nullptr) element.store->changed = true;
        return true;
    }
    default:
        return false;
    }
}

CertProperty *StoreValue(CertEncoded *element, DWORD id, const BYTE *data, DWORD length) {
    CertProperty *record = CreateCertProperty(element, length, id);
    if (record != nullptr && length != 0) std::memcpy(record->data(), data, length);
    return record;
}

// The plain read (no key-provider conversion) of a context's element under its property mutex.
BOOL ReadLocked(CertEncoded *element, DWORD id, void *pvData, DWORD *pcbData) {
    std::lock_guard lock(element->property_mutex);
    return GetCertificateProperty(element, id, pvData, pcbData);
}

BOOL ReadKeyProvInfo(CertEncoded *element, void *pvData, DWORD *pcbData) {
    CertProperty *record = DoFindCertProperty(element, CERT_KEY_PROV_INFO_PROP_ID);
    if (record == nullptr) return FALSE;
    KeyProvInfo parsed;
    if (!ReadKeyProvInfoProp(record->length, record->data(), parsed)) return FALSE;
    const DWORD stored = record->length;
    const DWORD native = NativeKeyProvInfoSize(parsed);
    if (pvData == nullptr) {
        *pcbData = std::max(stored, native);
        return TRUE;
    }
    if (*pcbData < stored) {
        *pcbData = std::max(stored, native);
        return Fail(ERROR_MORE_DATA);
    }
    if (*pcbData < native) {
        *pcbData = native;
        return Fail(ERROR_MORE_DATA);
    }
    WriteNativeKeyProvInfo(parsed, static_cast<BYTE *>(pvData));
    *pcbData = native;
    return TRUE;
}

}  // namespace

BOOL GetCertificatePropertyWithLock(CertEncoded *element, DWORD id, void *pvData, DWORD *pcbData) {
    switch (id) {
    case 0:
        return Fail(ERROR_INVALID_PARAMETER);
    case KEY_PROV_INFO_SERIALIZED_PROP_ID:
        return GetCertificateProperty(element, CERT_KEY_PROV_INFO_PROP_ID, pvData, pcbData);
    case CERT_KEY_PROV_INFO_PROP_ID:
        return ReadKeyProvInfo(element, pvData, pcbData);
    default:
        return GetCertificateProperty(element, id, pvData, pcbData);
    }
}

BOOL SetCertificatePropertyWithLock(CertEncoded *element, DWORD id, const void *pvData) {
    if (id == 0 || id == CERT_KEY_PROV_HANDLE_PROP_ID) return Fail(ERROR_INVALID_PARAMETER);
    if (id != CERT_KEY_PROV_INFO_PROP_ID || pvData == nullptr)
        return SetCertificateProperty(element->store, element, id, pvData);
    std::vector<BYTE> stored;
    if (!WriteKeyProvInfoProp(*static_cast<const CRYPT_KEY_PROV_INFO *>(pvData), stored)) return FALSE;
    const CRYPT_DATA_BLOB blob{static_cast<DWORD>(stored.size()), stored.data()};
    return SetCertificateProperty(element->store, element, id, &blob);
}

namespace {

DWORD Enumerate(const void *context, DWORD id) {
    if (context == nullptr) return 0;
    if (!ContextExists(context)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    CertEncoded *element = ElementOf(context);
    std::lock_guard lock(element->property_mutex);
    const CertProperty *record = element->properties;
    if (id != 0) {
        while (record != nullptr && record->id != id) record = record->next;
        if (record != nullptr) record = record->next;
    }
    return record != nullptr ? record->id : 0;
}

// CertSaveSerializedElementToMemory: the context group of one element, properties first.
BOOL Serialize(const void *context, DWORD dwFlags, BYTE *pbElement, DWORD *pcbElement, const char *function) {
    if (dwFlags != 0 || pcbElement == nullptr || !ContextExists(context)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        TraceFailed(function);
        return FALSE;
    }
    std::vector<BYTE> group;
    if (!AppendContextGroup(ElementOf(context), group)) {
        TraceFailed(function);
        return FALSE;
    }
    const auto total = static_cast<DWORD>(group.size());
    if (pbElement == nullptr) {
        *pcbElement = total;
        return TRUE;
    }
    if (*pcbElement < total) {
        *pcbElement = total;
        SetLastError(ERROR_MORE_DATA);
        TraceFailed(function);
        return FALSE;
    }
    std::memcpy(pbElement, group.data(), total);
    *pcbElement = total;
    return TRUE;
}

}  // namespace

bool AppendContextGroup(CertEncoded *element, std::vector<BYTE> &out) {
    std::lock_guard lock(element->property_mutex);
    uint64_t size = out.size() + kSerializedHeaderSize + uint64_t{element->length};
    for (const CertProperty *p = element->properties; p != nullptr; p = p->next)
        size += kSerializedHeaderSize + p->length;
    if (size > UINT32_MAX) return Fail(ERROR_INVALID_DATA);
    out.reserve(size);
    auto put = [&out](DWORD id, DWORD length, const BYTE *data) {
        for (DWORD word : {id, DWORD{1}, length})
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(word >> (8 * i)));
        out.insert(out.end(), data, data + length);
    };
    for (CertProperty *p = element->properties; p != nullptr; p = p->next) put(p->id, p->length, p->data());
    put(element->kind, element->length, element->bytes());
    return true;
}

CertProperty *CreateCertProperty(CertEncoded *element, DWORD length, DWORD id) {
    auto *record = static_cast<CertProperty *>(malloc(sizeof(CertProperty) + length));
    if (record == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    *record = CertProperty{length, id, nullptr, nullptr};
    if (CertProperty *old = FindCertProperty(element, id)) {
        Unlink(element, old);
        free(old);
    }
    CertProperty **tail = &element->properties;
    CertProperty *last = nullptr;
    while (*tail != nullptr) {
        last = *tail;
        tail = &last->next;
    }
    record->prev = last;
    *tail = record;
    return record;
}

CertProperty *FindCertProperty(CertEncoded *element, DWORD id) {
    CertProperty *record = element->properties;
    while (record != nullptr && record->id != id) record = record->next;
    return record;
}

void FreeCertProperties(CertProperty *list) {
    while (list != nullptr) {
        CertProperty *next = list->next;
        free(list);
        list = next;
    }
}

CertProperty *DoFindCertProperty(CertEncoded *element, DWORD id) {
    if (CertProperty *record = FindCertProperty(element, id)) return record;
    std::vector<BYTE> value;
    bool computed = false;
    try {
        computed = Compute(*element, id, value);
    } catch (const std::bad_alloc &) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!computed) return Fail(CRYPT_E_NOT_FOUND);
    return StoreValue(element, id, value.data(), static_cast<DWORD>(value.size()));
}

BOOL GetCertificateProperty(CertEncoded *element, DWORD id, void *pvData, DWORD *pcbData) {
    if (id == CERT_KEY_CONTEXT_PROP_ID) {
        if (element->key_context[1] == 0) return Fail(CRYPT_E_NOT_FOUND);
        CERT_KEY_CONTEXT context{};
        context.cbSize = static_cast<DWORD>(element->key_context[0]);
        context.hCryptProv = static_cast<HCRYPTPROV>(element->key_context[1]);
        context.dwKeySpec = static_cast<DWORD>(element->key_context[2]);
        return Deliver(&context, sizeof context, pvData, pcbData);
    }
    CertProperty *record = DoFindCertProperty(element, id);
    if (record == nullptr) return FALSE;
    return Deliver(record->data(), record->length, pvData, pcbData);
}

BOOL SetCertificateProperty(_CERT_STORE *store, CertEncoded *element, DWORD id, const void *value) {
    if (id == CERT_KEY_CONTEXT_PROP_ID) {
        const auto *context = static_cast<const CERT_KEY_CONTEXT *>(value);
        if (context != nullptr && context->cbSize < sizeof(CERT_KEY_CONTEXT)) return Fail(ERROR_INVALID_PARAMETER);
        if (const auto old = static_cast<HCRYPTPROV>(element->key_context[1]); old != 0) CryptReleaseContext(old, 0);
        if (context == nullptr) {
            element->key_context[0] = element->key_context[1] = element->key_context[2] = 0;
        } else {
            element->key_context[0] = context->cbSize;
            element->key_context[1] = context->hCryptProv;
            element->key_context[2] = context->dwKeySpec;
        }
        return TRUE;
    }
    if (store != nullptr) {
        if (store->openFlags & kStoreReadOnlyFlag) return Fail(static_cast<DWORD>(E_ACCESSDENIED));
        store->changed = true;
    }
    if (value == nullptr) {
        CertProperty *record = FindCertProperty(element, id);
        if (record == nullptr) return Fail(CRYPT_E_NOT_FOUND);
        Unlink(element, record);
        free(record);
        IndexPropertyChanged(element->store, id);
        return TRUE;
    }
    const auto *blob = static_cast<const CRYPT_DATA_BLOB *>(value);
    const bool stored = StoreValue(element, id, blob->pbData, blob->cbData) != nullptr;
    IndexPropertyChanged(element->store, id);  // a failed set has removed the old value already
    return stored;
}

}  // namespace zt::capi

using namespace zt::capi;

extern "C" {

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void *pvData, DWORD *pcbData) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        BOOL done = FALSE;
        if (pcbData == nullptr || !ContextExists(pCertContext)) {
            SetLastError(ERROR_INVALID_PARAMETER);
        } else {
            CertEncoded *element = ElementOf(pCertContext);
            std::lock_guard lock(element->property_mutex);
            done = GetCertificatePropertyWithLock(element, dwPropId, pvData, pcbData);
        }
        if (!done) TraceFailed(function);
        return done;
    });
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD /*dwFlags*/,
                                       const void *pvData) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        BOOL done = FALSE;
        if (!ContextExists(pCertContext)) {
            SetLastError(ERROR_INVALID_PARAMETER);
        } else {
            CertEncoded *element = ElementOf(pCertContext);
            std::lock_guard lock(element->property_mutex);
            done = SetCertificatePropertyWithLock(element, dwPropId, pvData);
        }
        if (!done) TraceFailed(function);
        return done;
    });
}

BOOL CertGetCRLContextProperty(PCCRL_CONTEXT pCrlContext, DWORD dwPropId, void *pvData, DWORD *pcbData) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        if (pcbData == nullptr || dwPropId == 0 || !ContextExists(pCrlContext)) return Fail(ERROR_INVALID_PARAMETER);
        return ReadLocked(ElementOf(pCrlContext), dwPropId, pvData, pcbData);
    });
}

BOOL CertSetCRLContextProperty(PCCRL_CONTEXT pCrlContext, DWORD dwPropId, DWORD /*dwFlags*/, const void *pvData) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        if (dwPropId == 0 || !ContextExists(pCrlContext)) return Fail(ERROR_INVALID_PARAMETER);
        CertEncoded *element = ElementOf(pCrlContext);
        std::lock_guard lock(element->property_mutex);
        return SetCertificateProperty(element->store, element, dwPropId, pvData);
    });
}

DWORD CertEnumCertificateContextProperties(PCCERT_CONTEXT pCertContext, DWORD dwPropId) {
    return zt::capi::Guarded(__func__, 0, [&]() -> DWORD { return Enumerate(pCertContext, dwPropId); });
}

DWORD CertEnumCRLContextProperties(PCCRL_CONTEXT pCrlContext, DWORD dwPropId) {
    return zt::capi::Guarded(__func__, 0, [&]() -> DWORD { return Enumerate(pCrlContext, dwPropId); });
}

BOOL CertSerializeCertificateStoreElement(PCCERT_CONTEXT pCertContext, DWORD dwFlags, BYTE *pbElement,
                                          DWORD *pcbElement) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        return Serialize(pCertContext, dwFlags, pbElement, pcbElement, function);
    });
}

BOOL CertSerializeCRLStoreElement(PCCRL_CONTEXT pCrlContext, DWORD dwFlags, BYTE *pbElement, DWORD *pcbElement) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        return Serialize(pCrlContext, dwFlags, pbElement, pcbElement, function);
    });
}

}  // extern "C"
