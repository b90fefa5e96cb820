// The store file format: its byte-string reader (CERT_STORE_PROV_SERIALIZED), its writer, CertSaveStore
// to memory, to a caller's stream and to a file name (the store file format or, through the message
// layer, PKCS#7), and CertAddSerializedElementToStore over a temporary memory store.
//
// A file: 00 00 00 00 "CERT", then context groups (property elements, then one certificate (32) or CRL
// (33) element), then an end element of id 0. Every element is {id, encoding, length} as little-endian
// 32-bit words and its data; the writer puts 1 in every encoding field, readers ignore it.
#include <cstring>
#include <vector>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <winapi/errors.h>

#include "cert_elements.h"
#include "cert_stores.h"
#include "cs_file.h"
#include "fail.h"
#include "store_files.h"
#include "trace.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"
#include "zovivira/upper_layer.h"

namespace zt::capi {
namespace {

constexpr BYTE kFileHeader[8] = {0, 0, 0, 0, 'C', 'E', 'R', 'T'};
constexpr DWORD kElementHeaderSize = 12;
constexpr DWORD kSignMessageParaSize = 120;

DWORD WordAt(const BYTE *bytes) {
    return DWORD{bytes[0]} | DWORD{bytes[1]} << 8 | DWORD{bytes[2]} << 16 | DWORD{bytes[3]} << 24;
}

// A member's elements of one kind from the oldest to the newest: the reverse of the list, so that a
// store read back puts them at the head in the order they had.
bool AppendGroups(CertEncoded *head, std::vector<BYTE> &out) {
    CertEncoded *last = head;
    while (last != nullptr && last->next != nullptr) last = last->next;
    for (CertEncoded *element = last; element != nullptr; element = element->prev)
        if (!AppendContextGroup(element, out)) return false;
    return true;
}

// The store's certificates and CRLs in one PKCS#7 SignedData without content or signer, through the
// message layer.
BOOL SignStore(_CERT_STORE *store, DWORD encoding, std::vector<BYTE> &out) {
    const UpperLayerTable upper = UpperLayer();
    if (upper.CryptSignMessage == nullptr) return Fail(ERROR_NOT_SUPPORTED);
    std::vector<PCCERT_CONTEXT> certificates;
    std::vector<PCCRL_CONTEXT> crls;
    struct Release {
        std::vector<PCCERT_CONTEXT> &certificates;
        std::vector<PCCRL_CONTEXT> &crls;
        ~Release() {
            const DWORD code = GetLastError();
            for (PCCERT_CONTEXT c : certificates) CertFreeCertificateContext(c);
            for (PCCRL_CONTEXT c : crls) CertFreeCRLContext(c);
            SetLastError(code);
        }
    } release{certificates, crls};
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
        certificates.push_back(CertDuplicateCertificateContext(c));
    for (PCCRL_CONTEXT c = nullptr; (c = CertEnumCRLsInStore(store, c)) != nullptr;)
        crls.push_back(CertDuplicateCRLContext(c));
    CRYPT_SIGN_MESSAGE_PARA para{};
    para.cbSize = kSignMessageParaSize;
    para.dwMsgEncodingType = encoding;
    para.cMsgCert = static_cast<DWORD>(certificates.size());
    para.rgpMsgCert = certificates.data();
    para.cMsgCrl = static_cast<DWORD>(crls.size());
    para.rgpMsgCrl = crls.data();
    DWORD size = 0;
    if (!upper.CryptSignMessage(&para, FALSE, 0, nullptr, nullptr, nullptr, &size)) return FALSE;
    out.resize(size);
    if (!upper.CryptSignMessage(&para, FALSE, 0, nullptr, nullptr, out.data(), &size)) return FALSE;
    out.resize(size);
    return TRUE;
}

// The whole saved content, in the store file format or as PKCS#7.
BOOL SavedContent(_CERT_STORE *store, DWORD encoding, DWORD saveAs, std::vector<BYTE> &out) {
    return saveAs == CERT_STORE_SAVE_AS_PKCS7 ? SignStore(store, encoding, out) : SerializeStore(store, out);
}

BOOL SaveToMemory(_CERT_STORE *store, DWORD encoding, DWORD saveAs, CRYPT_DATA_BLOB &blob) {
    std::vector<BYTE> content;
    if (!SavedContent(store, encoding, saveAs, content)) return FALSE;
    const auto size = static_cast<DWORD>(content.size());
    if (blob.pbData == nullptr) {
        blob.cbData = size;
        return TRUE;
    }
    if (blob.cbData < size) {
        blob.cbData = size;
        return Fail(ERROR_MORE_DATA);
    }
    std::memcpy(blob.pbData, content.data(), size);
    blob.cbData = size;
    return TRUE;
}

// A file name is replaced whole, never truncated in place: a failure leaves the previous file as it was.
BOOL SaveToFileName(_CERT_STORE *store, DWORD encoding, DWORD saveAs, const char *path) {
    std::vector<BYTE> content;
    if (!SavedContent(store, encoding, saveAs, content)) return FALSE;
    return ReplaceFileContent(path, content);
}

bool Utf8Path(const WCHAR *wide, std::string &out) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return false;
    out.assign(static_cast<size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), size, nullptr, nullptr) <= 0) return false;
    out.resize(static_cast<size_t>(size) - 1);
    return true;
}

BOOL SaveStore(HCERTSTORE hCertStore, DWORD encoding, DWORD saveAs, DWORD saveTo, void *target) {
    if (hCertStore == nullptr || target == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    StorePin store(ResolveStore(hCertStore));
    if (!store) return FALSE;
    switch (saveTo) {
    case CERT_STORE_SAVE_TO_FILE:
        return SaveStoreToStream(store.get(), encoding, saveAs, static_cast<FILE *>(target));
    case CERT_STORE_SAVE_TO_MEMORY:
        return SaveToMemory(store.get(), encoding, saveAs, *static_cast<CRYPT_DATA_BLOB *>(target));
    case CERT_STORE_SAVE_TO_FILENAME_A:
        return SaveToFileName(store.get(), encoding, saveAs, static_cast<const char *>(target));
    case CERT_STORE_SAVE_TO_FILENAME_W: {
        std::string path;
        if (!Utf8Path(static_cast<const WCHAR *>(target), path)) return FALSE;
        return SaveToFileName(store.get(), encoding, saveAs, path.c_str());
    }
    default:
        return Fail(ERROR_INVALID_PARAMETER);
    }
}

// The temporary store's one context goes into the target with the disposition.
BOOL AddSerialized(HCERTSTORE hCertStore, const BYTE *pbElement, DWORD cbElement, DWORD disposition, DWORD flags,
                   DWORD contextTypes, DWORD *pdwContextType, const void **ppvContext) {
    if (cbElement == 0 || pbElement == nullptr || flags != 0) return Fail(ERROR_INVALID_PARAMETER);
    // The temporary store needs no provider: nothing is computed in it.
    _CERT_STORE *record = CreateStoreRecord(kStoreMemory, 0, 0, 0);
    if (record == nullptr) return FALSE;
    struct Close {
        _CERT_STORE *store;
        ~Close() {
            const DWORD code = GetLastError();
            CloseStoreReference(store, 0);
            SetLastError(code);
        }
    } close{record};
    CertEncoded *element = nullptr;
    {
        std::lock_guard lock(record->mutex);
        DWORD used = 0;
        element = CreateCertFromBlobAndAddToStore(record, pbElement, cbElement, used, ERROR_INVALID_DATA,
                                                  ERROR_INTERNAL_ERROR);
    }
    if (element == nullptr) return FALSE;
    const bool certificate = element->kind == kCertificateElement;
    const bool accepted =
        contextTypes == CERT_STORE_ALL_CONTEXT_FLAG ||
        contextTypes == (certificate ? CERT_STORE_CERTIFICATE_CONTEXT_FLAG : CERT_STORE_CRL_CONTEXT_FLAG);
    if (!accepted) return Fail(static_cast<DWORD>(E_INVALIDARG));
    const void *context =
        certificate
            ? static_cast<const void *>(
                  STCertCreateCertificateContext(kBothEncodings, element->bytes(), element->length))
            : static_cast<const void *>(STCertCreateCRLContext(X509_ASN_ENCODING, element->bytes(), element->length));
    if (context == nullptr) return FALSE;
    const BOOL done =
        certificate ? CertAddCertificateContextToStore(hCertStore, static_cast<PCCERT_CONTEXT>(context), disposition,
                                                       reinterpret_cast<PCCERT_CONTEXT *>(ppvContext))
                    : CertAddCRLContextToStore(hCertStore, static_cast<PCCRL_CONTEXT>(context), disposition,
                                               reinterpret_cast<PCCRL_CONTEXT *>(ppvContext));
    const DWORD code = GetLastError();
    FreeContext(context);
    SetLastError(code);
    if (done && pdwContextType != nullptr)
        *pdwContextType = certificate ? CERT_STORE_CERTIFICATE_CONTEXT : CERT_STORE_CRL_CONTEXT;
    return done;
}

}  // namespace

// CertSaveStoreToFile: the stream from its start, truncated there, the content written; the stream is
// closed in every case. The content is made before the stream is touched, so a failure leaves the
// stream's file as it was.
BOOL SaveStoreToStream(_CERT_STORE *store, DWORD encoding, DWORD saveAs, FILE *stream) {
    std::vector<BYTE> content;
    BOOL done = SavedContent(store, encoding, saveAs, content);
    DWORD written = 0;
    if (done) {
        done = CSSetFilePointer(stream, 0, 0) == 1 && CSSetEndOfFile(stream);
        if (!done) SetLastError(ERROR_WRITE_FAULT);
    }
    if (done) done = CSWriteFile(stream, content.data(), static_cast<DWORD>(content.size()), &written);
    const DWORD code = GetLastError();
    const BOOL closed = CSFile_CloseHandle(stream);
    if (done && !closed) return Fail(ERROR_WRITE_FAULT);
    SetLastError(code);
    return done;
}

CertEncoded *CreateCertFromBlobAndAddToStore(_CERT_STORE *store, const BYTE *bytes, DWORD length, DWORD &used,
                                             DWORD pastEnd, DWORD noContext) {
    // Every header and length of the group is checked before anything is made.
    struct Record {
        DWORD id;
        DWORD length;
        const BYTE *data;
    };
    std::vector<Record> properties;
    DWORD at = 0;
    for (;;) {
        if (at == length) return Fail(noContext);
        if (length - at < kElementHeaderSize) return Fail(pastEnd);
        const DWORD id = WordAt(bytes + at);
        const DWORD size = WordAt(bytes + at + 8);
        if (id == 0) return Fail(noContext);
        if (size > length - at - kElementHeaderSize) return Fail(pastEnd);
        const BYTE *data = bytes + at + kElementHeaderSize;
        at += kElementHeaderSize + size;
        if (id != kCertificateElement && id != kCrlElement) {
            properties.push_back({id, size, data});
            continue;
        }
        CertEncoded *element = AddElementBytes(store, id, data, size);
        if (element == nullptr) return nullptr;
        for (const Record &p : properties) {
            CertProperty *record = CreateCertProperty(element, p.length, p.id);
            if (record == nullptr) {
                DeleteElement(store, element);
                return nullptr;
            }
            if (p.length != 0) std::memcpy(record->data(), p.data, p.length);
        }
        used = at;
        return element;
    }
}

BOOL ReadStoreBytes(_CERT_STORE *store, const BYTE *bytes, DWORD length) {
    if (length < sizeof kFileHeader) return Fail(ERROR_MORE_DATA);
    if (bytes == nullptr || std::memcmp(bytes, kFileHeader, sizeof kFileHeader) != 0) return Fail(CRYPT_E_FILE_ERROR);
    std::lock_guard lock(store->mutex);
    for (DWORD at = sizeof kFileHeader; at < length;) {
        if (length - at >= kElementHeaderSize && WordAt(bytes + at) == 0) break;
        DWORD used = 0;
        if (CreateCertFromBlobAndAddToStore(store, bytes + at, length - at, used, ERROR_MORE_DATA, ERROR_MORE_DATA) ==
            nullptr)
            return FALSE;
        at += used;
    }
    return TRUE;
}

BOOL SerializeStore(_CERT_STORE *store, std::vector<BYTE> &out) {
    std::vector<BYTE> certificates, crls;
    StoreMembers members(store);
    for (const StoreMember &member : members.list()) {
        if (member.store == nullptr) continue;
        std::lock_guard lock(member.store->mutex);
        if (!AppendGroups(member.store->certificates, certificates) || !AppendGroups(member.store->crls, crls))
            return FALSE;
    }
    const uint64_t size = sizeof kFileHeader + certificates.size() + crls.size() + kElementHeaderSize;
    if (size > UINT32_MAX) return Fail(ERROR_INVALID_DATA);
    out.assign(std::begin(kFileHeader), std::end(kFileHeader));
    out.reserve(size);
    out.insert(out.end(), certificates.begin(), certificates.end());
    out.insert(out.end(), crls.begin(), crls.end());
    out.insert(out.end(), kElementHeaderSize, 0);
    return TRUE;
}

}  // namespace zt::capi

using namespace zt::capi;

extern "C" {

BOOL CertSaveStore(HCERTSTORE hCertStore, DWORD dwEncodingType, DWORD dwSaveAs, DWORD dwSaveTo, void *pvSaveToPara,
                   DWORD /*dwFlags*/) {
    return Guarded(__func__, FALSE, [&] {
        const BOOL done = SaveStore(hCertStore, dwEncodingType, dwSaveAs, dwSaveTo, pvSaveToPara);
        if (!done) TraceFailed(__func__);
        return done;
    });
}

BOOL CertAddSerializedElementToStore(HCERTSTORE hCertStore, const BYTE *pbElement, DWORD cbElement,
                                     DWORD dwAddDisposition, DWORD dwFlags, DWORD dwContextTypeFlags,
                                     DWORD *pdwContextType, const void **ppvContext) {
    return Guarded(__func__, FALSE, [&] {
        const BOOL done = AddSerialized(hCertStore, pbElement, cbElement, dwAddDisposition, dwFlags, dwContextTypeFlags,
                                        pdwContextType, ppvContext);
        if (!done) TraceFailed(__func__);
        return done;
    });
}

}  // extern "C"
