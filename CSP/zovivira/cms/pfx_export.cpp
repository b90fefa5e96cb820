// PFXExportCertStoreEx: a store's certificates (in an encrypted block) and, on request, their private keys
// (as shrouded key bags in a plain block) written as one PFX with an integrity MAC.
#include "cms/pfx.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <secmem/secmem.h>
#include <support/codepage.h>
#include <zovivira/capi.h>
#include <zovivira/exceptions.h>

#include "cert_stores.h"
#include "fail.h"
#include "pfx_derivation.h"
#include "pfx_internal.h"

using zt::capi::Guarded;

using namespace zt::cms::pfx;
using namespace asn1data;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kRefusedFlags = 0xFF80;
constexpr DWORD kCollectionKind = 11;
constexpr BYTE kPkcs8BlobType = 0x19;
constexpr DWORD kPkcs8HeaderBytes = 8;
constexpr char kSha1[] = "1.3.14.3.2.26";
constexpr char kStreebog512[] = "1.2.643.7.1.1.2.3";
constexpr DWORD kSha1SaltBytes = 20;
constexpr DWORD kStreebogSaltBytes = 32;

// The private-key algorithms a PFX can carry, with the OID of a GOST key's PrivateKeyInfo and its export
// algorithm.
struct KeyAlgorithm {
    ALG_ID algId;
    bool gost;
    const char *keyOid;
    ALG_ID exportAlg;
};
const KeyAlgorithm kKeyAlgorithms[] = {
    {0x2E23, true, "1.2.643.2.2.19", 0x661F},    {0xAA24, true, "1.2.643.2.2.19", 0x661F},
    {0x2E3D, true, "1.2.643.7.1.1.1.2", 0x6621}, {0xAA42, true, "1.2.643.7.1.1.1.2", 0x6621},
    {0x2E49, true, "1.2.643.7.1.1.1.1", 0x6621}, {0xAA46, true, "1.2.643.7.1.1.1.1", 0x6621},
    {0x2203, false, nullptr, 0},                 {0x2400, false, nullptr, 0},
    {0xA400, false, nullptr, 0},                 {0xAA05, false, nullptr, 0},
};

const KeyAlgorithm *FindKeyAlgorithm(ALG_ID algId) {
    for (const KeyAlgorithm &a : kKeyAlgorithms)
        if (a.algId == algId) return &a;
    return nullptr;
}

struct CertExportEntry {
    Bytes encoded;
    Bytes enhancedKeyUsage, description, keyIdentifier;
};

struct KeyExportEntry {
    DWORD localMachine = 0;
    std::u16string friendlyName;
    std::u16string providerName;
    ASN1T_EncryptedPrivateKeyInfo *key = nullptr;
};

struct ExportContext {
    ASN1ScopedContext codec;
    std::vector<CertExportEntry> certs;
    std::vector<KeyExportEntry> keys;
};

std::u16string Units(const wchar_t *text) {
    std::u16string out;
    for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char16_t>(*text));
    return out;
}

bool Append(ASN1CTXT *codec, Asn1RTDList &list, void *value) {
    if (value != nullptr && rtDListAppend(codec, &list, value) != nullptr) return true;
    return Fail(NTE_NO_MEMORY);
}

// --- Entries ---

// pfx_GetPropertyFromCertContext: an absent property stays empty.
BOOL GetProperty(PCCERT_CONTEXT cert, DWORD id, Bytes *out) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, id, nullptr, &size)) return GetLastError() == CRYPT_E_NOT_FOUND;
    out->resize(size);
    if (size != 0 && !CertGetCertificateContextProperty(cert, id, out->data(), &size)) return FALSE;
    out->resize(size);
    return TRUE;
}

BOOL pfx_AddCertContextPropertiesToPfxContext(PCCERT_CONTEXT cert, CertExportEntry *entry) {
    return GetProperty(cert, CERT_ENHKEY_USAGE_PROP_ID, &entry->enhancedKeyUsage) &&
           GetProperty(cert, CERT_DESCRIPTION_PROP_ID, &entry->description) &&
           GetProperty(cert, CERT_KEY_IDENTIFIER_PROP_ID, &entry->keyIdentifier);
}

void PutLength(size_t n, Bytes *out) {
    if (n < 0x80) {
        out->push_back(static_cast<BYTE>(n));
        return;
    }
    Bytes digits;
    for (; n != 0; n >>= 8) digits.insert(digits.begin(), static_cast<BYTE>(n));
    out->push_back(static_cast<BYTE>(0x80 | digits.size()));
    out->insert(out->end(), digits.begin(), digits.end());
}

// The PrivateKeyInfo {0, {key OID, NULL}, blob}. Written here because the codec of the GOST key identifiers
// takes their public-key parameters only, never the NULL this form carries.
BOOL pfx_PackGostBlobToPkcs8(const KeyAlgorithm &alg, const Bytes &blob, zt::SecretBytes *der) {
    ASN1OBJID oid;
    if (!SetOid(alg.keyOid, &oid)) return FailWith(CRYPT_E_ASN1_ERROR, "pfx_PackGostBlobToPkcs8 failed");
    Bytes oidDer;
    for (ASN1UINT i = 2; i < oid.numids; ++i) {
        Bytes arc;
        for (ASN1UINT v = oid.subid[i]; ; v >>= 7) {
            arc.insert(arc.begin(), static_cast<BYTE>((v & 0x7F) | (arc.empty() ? 0 : 0x80)));
            if (v < 0x80) break;
        }
        if (i == 2) oidDer.push_back(static_cast<BYTE>(oid.subid[0] * 40 + oid.subid[1]));
        oidDer.insert(oidDer.end(), arc.begin(), arc.end());
    }
    Bytes algorithm = {0x06};
    PutLength(oidDer.size(), &algorithm);
    algorithm.insert(algorithm.end(), oidDer.begin(), oidDer.end());
    algorithm.insert(algorithm.end(), kDerNull, kDerNull + sizeof kDerNull);
    Bytes head = {0x02, 0x01, 0x00, 0x30};
    PutLength(algorithm.size(), &head);
    head.insert(head.end(), algorithm.begin(), algorithm.end());
    head.push_back(0x04);
    PutLength(blob.size(), &head);
    Bytes outer = {0x30};
    PutLength(head.size() + blob.size(), &outer);
    *der = zt::SecretBytes(outer.size() + head.size() + blob.size());
    BYTE *at = der->data();
    std::memcpy(at, outer.data(), outer.size());
    std::memcpy(at + outer.size(), head.data(), head.size());
    std::memcpy(at + outer.size() + head.size(), blob.data(), blob.size());
    return TRUE;
}

// pfx_PrepareUglyGostPkcs8: the PrivateKeyInfo around the key blob, encrypted with a copy of the derived key
// in a verify-only context under the derived key's IV.
BOOL pfx_PrepareUglyGostPkcs8(ASN1CTXT *codec, HCRYPTPROV keyProvider, HCRYPTKEY kek, const BYTE *iv,
                              const KeyAlgorithm &alg, const Bytes &blob, ASN1T_EncryptedPrivateKeyInfo *out) {
    Provider verify;
    if (!verify.AcquireVerify()) return Failed("CryptAcquireContextA");
    const ALG_ID cipher = CALG_G28147;
    if (!CryptSetKeyParam(kek, KP_ALGID, reinterpret_cast<const BYTE *>(&cipher), 0)) return Failed("CryptSetKeyParam");
    Key copy;
    if (!pfx_CopySymmetricKey(keyProvider, verify.get(), kek, copy.out())) return Failed("pfx_CopySymmetricKey");
    if (!CryptSetKeyParam(copy.get(), KP_IV, iv, 0)) return Failed("CryptSetKeyParam KP_IV");
    zt::SecretBytes der;
    if (!pfx_PackGostBlobToPkcs8(alg, blob, &der)) return Failed("pfx_PackGostBlobToPkcs8");
    DWORD length = static_cast<DWORD>(der.size());
    DWORD needed = length;
    if (!CryptEncrypt(copy.get(), 0, TRUE, 0, nullptr, &needed, 0)) return Failed("CryptEncrypt");
    auto *buffer = static_cast<BYTE *>(rtMemHeapAllocZ(codec, needed < length ? length : needed));
    if (buffer == nullptr) return FailWith(NTE_NO_MEMORY, "pfx_PrepareUglyGostPkcs8 failed");
    std::memcpy(buffer, der.data(), length);
    if (!CryptEncrypt(copy.get(), 0, TRUE, 0, buffer, &length, needed < length ? length : needed))
        return Failed("CryptEncrypt");
    out->encryptedData.data = buffer;
    out->encryptedData.numocts = length;
    return TRUE;
}

BOOL ExportBlob(HCRYPTKEY key, HCRYPTKEY kek, DWORD type, Bytes *out) {
    DWORD size = 0;
    if (!CryptExportKey(key, kek, type, 0, nullptr, &size)) return FALSE;
    out->resize(size);
    if (!CryptExportKey(key, kek, type, 0, out->data(), &size)) return FALSE;
    out->resize(size);
    return TRUE;
}

BOOL pfx_FillShroudedKeyBag(ASN1CTXT *codec, HCRYPTPROV provider, DWORD keySpec, const wchar_t *password,
                            ASN1T_EncryptedPrivateKeyInfo *out) {
    Key userKey;
    if (!CryptGetUserKey(provider, keySpec, userKey.out())) return Failed("CryptGetUserKey");
    ALG_ID algId = 0;
    DWORD length = sizeof algId;
    if (!CryptGetKeyParam(userKey.get(), KP_ALGID, reinterpret_cast<BYTE *>(&algId), &length, 0))
        return Failed("CryptGetKeyParam KP_ALGID");
    const KeyAlgorithm *alg = FindKeyAlgorithm(algId);
    if (alg == nullptr) return FailWith(NTE_BAD_ALGID, "private key algorithm unsupported");
    const bool korvel = alg->gost && !ForceTc26Pfx();
    const char *pbe = !alg->gost ? kTripleDesPbe : korvel ? kKorvelPbe : kIdPbes2;
    if (!SetOid(pbe, &out->encryptionAlgorithm.algorithm)) return FailWith(CRYPT_E_ASN1_ERROR, "bad PBE OID");
    Key kek;
    if (!pfx_FillContentEncAlgParamsAndDeriveKey(codec, provider, password, &out->encryptionAlgorithm, kek.out()))
        return Failed("pfx_FillContentEncAlgParamsAndDeriveKey");
    if (korvel) {
        BYTE iv[kGostIvBytes];
        length = sizeof iv;
        if (!CryptGetKeyParam(kek.get(), KP_IV, iv, &length, 0) || length != kGostIvBytes)
            return Failed("CryptGetKeyParam KP_IV");
        if (!CryptSetKeyParam(kek.get(), KP_ALGID, reinterpret_cast<const BYTE *>(&alg->exportAlg), 0))
            return Failed("pfx_SetGostExportAlgId");
        Bytes blob;
        if (!ExportBlob(userKey.get(), kek.get(), PRIVATEKEYBLOB, &blob)) return Failed("CryptExportKey");
        const BOOL done = pfx_PrepareUglyGostPkcs8(codec, provider, kek.get(), iv, *alg, blob, out);
        zt::SecureWipe(blob.data(), blob.size());
        return done ? TRUE : Failed("pfx_PrepareUglyGostPkcs8");
    }
    Bytes blob;
    if (!ExportBlob(userKey.get(), kek.get(), kPkcs8BlobType, &blob) || blob.size() <= kPkcs8HeaderBytes)
        return Failed("CryptExportKey");
    const BYTE *stored = HeapCopy(codec, blob.data() + kPkcs8HeaderBytes, blob.size() - kPkcs8HeaderBytes);
    if (stored == nullptr) return Failed("pfx_FillShroudedKeyBag");
    out->encryptedData.data = stored;
    out->encryptedData.numocts = static_cast<ASN1UINT>(blob.size() - kPkcs8HeaderBytes);
    return TRUE;
}

BOOL pfx_FillContainerName(HCRYPTPROV provider, std::u16string *name) {
    std::wstring wide;
    if (!ProviderText(provider, PP_CONTAINER, &wide)) return FALSE;
    *name = Units(wide.c_str());
    return TRUE;
}

// Whether a failed key bag stops the export (the caller asked to hear of keys that cannot be exported).
bool ReportedKeyError(DWORD flags, DWORD error) {
    return (flags & REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY) &&
           (error == NTE_BAD_KEY || error == NTE_BAD_KEY_STATE || error == NTE_PERM);
}

// pfx_AddKeyProvInfoToPfxContext; a key of a provider without a container (a verify-only context) goes without
// a friendly name.
BOOL pfx_AddKeyProvInfoToPfxContext(ExportContext &ctx, HCRYPTPROV provider, const CRYPT_KEY_PROV_INFO &info,
                                    const wchar_t *password, DWORD flags, bool named = true) {
    KeyExportEntry entry;
    entry.localMachine = (info.dwFlags & CRYPT_MACHINE_KEYSET) ? 1 : 0;
    entry.key = HeapNew<ASN1T_EncryptedPrivateKeyInfo>(ctx.codec.get());
    if (entry.key == nullptr) return Failed("pfx_AddKeyProvInfoToPfxContext");
    if (!pfx_FillShroudedKeyBag(ctx.codec.get(), provider, info.dwKeySpec, password, entry.key)) {
        const DWORD error = GetLastError();
        TraceStep("pfx_FillShroudedKeyBag");
        if (ReportedKeyError(flags, error)) return Fail(error);
        return TRUE;  // the certificate goes without its key
    }
    if (named && !pfx_FillContainerName(provider, &entry.friendlyName)) return Failed("pfx_FillContainerName");
    entry.providerName = Units(info.pwszProvName);
    ctx.keys.push_back(std::move(entry));
    return TRUE;
}

// The key of a certificate that carries only a key context (no key-provider information, as a key imported
// without a container leaves it): exported through that context, so that a caller who asked for the keys never
// gets a file without this one. The provider's own name and keyset kind stand in for the information.
BOOL pfx_AddKeyContextToPfxContext(ExportContext &ctx, PCCERT_CONTEXT cert, const wchar_t *password, DWORD flags) {
    CERT_KEY_CONTEXT context{};
    DWORD size = sizeof context;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID, &context, &size))
        return TRUE;  // a certificate without a key goes alone
    CRYPT_KEY_PROV_INFO info{};
    info.dwKeySpec = context.dwKeySpec;
    DWORD keysetType = 0;
    size = sizeof keysetType;
    if (CryptGetProvParam(context.hCryptProv, PP_KEYSET_TYPE, reinterpret_cast<BYTE *>(&keysetType), &size, 0))
        info.dwFlags = keysetType & CRYPT_MACHINE_KEYSET;
    std::wstring providerName;
    if (ProviderText(context.hCryptProv, PP_NAME, &providerName)) info.pwszProvName = providerName.data();
    DWORD nameSize = 0;
    const bool named = CryptGetProvParam(context.hCryptProv, PP_CONTAINER, nullptr, &nameSize, 0) != FALSE;
    return pfx_AddKeyProvInfoToPfxContext(ctx, context.hCryptProv, info, password, flags, named);
}

BOOL pfx_TryAddPrivateKeyInfoToPfxContext(ExportContext &ctx, PCCERT_CONTEXT cert, const wchar_t *password,
                                          DWORD flags) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
        if (!pfx_AddKeyContextToPfxContext(ctx, cert, password, flags)) return Failed("pfx_AddKeyContextToPfxContext");
        return TRUE;
    }
    std::vector<BYTE> block(size);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size))
        return Failed("CertGetCertificateContextProperty");
    const auto &info = *reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(block.data());
    Provider provider;
    const DWORD acquireFlags =
        (info.dwFlags & CRYPT_MACHINE_KEYSET) | ((flags & PKCS12_EXPORT_SILENT) ? CRYPT_SILENT : 0);
    if (!CryptAcquireContextW(provider.out(), info.pwszContainerName, info.pwszProvName, info.dwProvType, acquireFlags))
        return Failed("CryptAcquireContextW");
    return pfx_AddKeyProvInfoToPfxContext(ctx, provider.get(), info, password, flags);
}

BOOL pfx_FillPfxContextFromStore(ExportContext &ctx, HCERTSTORE store, const wchar_t *password, DWORD flags) {
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        CertExportEntry entry;
        entry.encoded.assign(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
        bool ok = true;
        if ((flags & PKCS12_INCLUDE_EXTENDED_PROPERTIES) && !pfx_AddCertContextPropertiesToPfxContext(cert, &entry))
            ok = Failed("pfx_AddCertContextPropertiesToPfxContext");
        if (ok) ctx.certs.push_back(std::move(entry));
        if (ok && (flags & EXPORT_PRIVATE_KEYS) && !pfx_TryAddPrivateKeyInfoToPfxContext(ctx, cert, password, flags))
            ok = Failed("pfx_TryAddPrivateKeyInfoToPfxContext");
        if (!ok) {
            const DWORD saved = GetLastError();
            CertFreeCertificateContext(cert);
            SetLastError(saved);
            return Failed("pfx_AddCertificateContextToPfxContext");
        }
    }
    return TRUE;
}

// --- The PFX ---

Asn116BitCharString *Bmp(ASN1CTXT *codec, const std::u16string &text) {
    auto *value = HeapNew<Asn116BitCharString>(codec);
    if (value == nullptr) return nullptr;
    value->nchars = static_cast<ASN1UINT>(text.size());
    value->data = reinterpret_cast<ASN116BITCHAR *>(const_cast<BYTE *>(
        HeapCopy(codec, reinterpret_cast<const BYTE *>(text.data()), text.size() * sizeof(char16_t))));
    return value->data != nullptr ? value : nullptr;
}

bool AddAttribute(ASN1CTXT *codec, ASN1T_SafeBag &bag, const ASN1OBJID &id, void *value) {
    auto *attr = HeapNew<ASN1T_PKCS12Attribute>(codec);
    if (attr == nullptr) return false;
    attr->attrId = id;
    if (value != nullptr) {
        auto *object = HeapNew<Asn1TObject>(codec);
        if (object == nullptr) return false;
        object->decoded = value;
        if (!Append(codec, attr->attrValues, object)) return false;
    }
    bag.m.bagAttributesPresent = 1;
    return Append(codec, bag.bagAttributes, attr);
}

BOOL pfx_AddPfxPrivKeyAsnContextToSafeContents(ASN1CTXT *codec, const KeyExportEntry &entry,
                                               ASN1T_SafeContents &contents) {
    auto *bag = HeapNew<ASN1T_SafeBag>(codec);
    if (bag == nullptr) return FALSE;
    bag->bagId = pkcs8ShroudedKeyBagType;
    bag->bagValue.decoded = entry.key;
    if (entry.localMachine && !AddAttribute(codec, *bag, pkcs_12_local_machine_keyset, nullptr)) return FALSE;
    if (!entry.friendlyName.empty()) {
        Asn116BitCharString *name = Bmp(codec, entry.friendlyName);
        if (name == nullptr || !AddAttribute(codec, *bag, pkcs_9_at_friendlyName, name)) return FALSE;
    }
    if (!entry.providerName.empty()) {
        Asn116BitCharString *name = Bmp(codec, entry.providerName);
        if (name == nullptr || !AddAttribute(codec, *bag, pkcs_12_key_provider_name_attr, name)) return FALSE;
    }
    return Append(codec, contents, bag);
}

ASN1TDynOctStr *Octets(ASN1CTXT *codec, const Bytes &bytes) {
    auto *value = HeapNew<ASN1TDynOctStr>(codec);
    if (value == nullptr) return nullptr;
    value->data = HeapCopy(codec, bytes.data(), bytes.size());
    value->numocts = static_cast<ASN1UINT>(bytes.size());
    return value->data != nullptr ? value : nullptr;
}

BOOL pfx_AddPfxCertContextToSafeContents(ASN1CTXT *codec, const CertExportEntry &entry, ASN1T_SafeContents &contents) {
    auto *bag = HeapNew<ASN1T_SafeBag>(codec);
    auto *cert = HeapNew<ASN1T_CertBag>(codec);
    ASN1TDynOctStr *value = Octets(codec, entry.encoded);
    if (bag == nullptr || cert == nullptr || value == nullptr) return FALSE;
    cert->certId = x509CertificateType;
    cert->certValue.decoded = value;
    bag->bagId = certBagType;
    bag->bagValue.decoded = cert;
    // pfx_AddCertAttributeToCertBag
    const std::pair<const ASN1OBJID *, const Bytes *> properties[] = {{&cert_enhkey_usage_prop_id, &entry.enhancedKeyUsage},
                                                                      {&cert_description_prop_id, &entry.description},
                                                                      {&cert_key_identifier_prop_id, &entry.keyIdentifier}};
    for (const auto &[id, bytes] : properties) {
        if (bytes->empty()) continue;
        ASN1TDynOctStr *octets = Octets(codec, *bytes);
        if (octets == nullptr || !AddAttribute(codec, *bag, *id, octets)) return Failed("pfx_AddCertAttributeToCertBag");
    }
    return Append(codec, contents, bag);
}

BOOL pfx_CreateContentInfoWithPlainSafeContents(ASN1CTXT *codec, ASN1T_SafeContents &contents,
                                                ASN1T_AuthenticatedSafe &safe) {
    Bytes der;
    if (!Encode(codec, asn1E_SafeContents, &contents, &der)) return FailWith(CRYPT_E_ASN1_ERROR, "SafeContents encoding failed");
    auto *info = HeapNew<ASN1T_ContentInfo>(codec);
    ASN1TDynOctStr *octets = Octets(codec, der);
    if (info == nullptr || octets == nullptr) return FALSE;
    info->contentType = id_data;
    info->content.decoded = octets;
    return Append(codec, safe, info);
}

BOOL pfx_CreateContentInfoWithEncryptedSafeContents(ASN1CTXT *codec, ASN1T_SafeContents &contents,
                                                    const wchar_t *password, ASN1T_AuthenticatedSafe &safe) {
    auto *data = HeapNew<ASN1T_EncryptedData>(codec);
    auto *info = HeapNew<ASN1T_ContentInfo>(codec);
    if (data == nullptr || info == nullptr) return FALSE;
    data->version = 0;
    ASN1T_EncryptedContentInfo &eci = data->encryptedContentInfo;
    eci.contentType = id_data;
    Provider verify;
    if (!verify.AcquireVerify()) return Failed("CryptAcquireContextA");
    if (!SetOid(ForceTc26Pfx() ? kIdPbes2 : kRc2Pbe, &eci.contentEncryptionAlgorithm.algorithm))
        return FailWith(CRYPT_E_ASN1_ERROR, "bad PBE OID");
    Key key;
    if (!pfx_FillContentEncAlgParamsAndDeriveKey(codec, verify.get(), password, &eci.contentEncryptionAlgorithm,
                                                 key.out()))
        return Failed("pfx_FillContentEncAlgParamsAndDeriveKey");
    Bytes der;
    if (!Encode(codec, asn1E_SafeContents, &contents, &der)) return FailWith(CRYPT_E_ASN1_ERROR, "SafeContents encoding failed");
    DWORD length = static_cast<DWORD>(der.size());
    DWORD needed = length;
    if (!CryptEncrypt(key.get(), 0, TRUE, 0, nullptr, &needed, 0)) return Failed("CryptEncrypt");
    const DWORD capacity = needed < length ? length : needed;
    der.resize(capacity);
    if (!CryptEncrypt(key.get(), 0, TRUE, 0, der.data(), &length, capacity)) return Failed("CryptEncrypt");
    eci.m.encryptedContentPresent = 1;
    eci.encryptedContent.data = HeapCopy(codec, der.data(), length);
    eci.encryptedContent.numocts = length;
    if (eci.encryptedContent.data == nullptr) return FALSE;
    info->contentType = id_encryptedData;
    info->content.decoded = data;
    return Append(codec, safe, info);
}

BOOL pfx_FillPfx(ExportContext &ctx, const wchar_t *password, Bytes *out) {
    ASN1CTXT *codec = ctx.codec.get();
    auto *safe = HeapNew<ASN1T_AuthenticatedSafe>(codec);
    if (safe == nullptr) return Failed("pfx_CreateAuthenticatedSafe");
    if (!ctx.keys.empty()) {
        auto *contents = HeapNew<ASN1T_SafeContents>(codec);
        if (contents == nullptr) return Failed("pfx_CreateSafeContentsForPrivateKeys");
        for (const KeyExportEntry &entry : ctx.keys)
            if (!pfx_AddPfxPrivKeyAsnContextToSafeContents(codec, entry, *contents))
                return Failed("pfx_AddPfxPrivKeyAsnContextToSafeContents");
        if (!pfx_CreateContentInfoWithPlainSafeContents(codec, *contents, *safe))
            return Failed("pfx_CreateContentInfoWithPlainSafeContents");
    }
    if (!ctx.certs.empty()) {
        auto *contents = HeapNew<ASN1T_SafeContents>(codec);
        if (contents == nullptr) return Failed("pfx_CreateSafeContentsForCerts");
        for (const CertExportEntry &entry : ctx.certs)
            if (!pfx_AddPfxCertContextToSafeContents(codec, entry, *contents))
                return Failed("pfx_AddPfxCertContextToSafeContents");
        if (!pfx_CreateContentInfoWithEncryptedSafeContents(codec, *contents, password, *safe))
            return Failed("pfx_CreateContentInfoWithEncryptedSafeContents");
    }
    Bytes safeDer;
    if (!Encode(codec, asn1E_AuthenticatedSafe, safe, &safeDer))
        return FailWith(CRYPT_E_ASN1_ERROR, "pfx_CreateAuthenticatedSafe failed");
    auto *pfx = HeapNew<ASN1T_PFX>(codec);
    ASN1TDynOctStr *authSafe = Octets(codec, safeDer);
    if (pfx == nullptr || authSafe == nullptr) return Failed("pfx_FillPfx");
    pfx->version = 3;
    pfx->authSafe.contentType = id_data;
    pfx->authSafe.content.decoded = authSafe;
    pfx->m.macDataPresent = 1;
    // pfx_FillMacDataParams
    const bool tc26 = ForceTc26Pfx();
    if (!SetOid(tc26 ? kStreebog512 : kSha1, &pfx->macData.mac.digestAlgorithm.algorithm))
        return FailWith(CRYPT_E_ASN1_ERROR, "pfx_FillMacDataParams failed");
    pfx->macData.macSalt.numocts = tc26 ? kStreebogSaltBytes : kSha1SaltBytes;
    pfx->macData.iterations = static_cast<ASN1INT>(kWrittenIterations);
    if (!pfx_CalculateMac(codec, &pfx->macData, authSafe->data, authSafe->numocts, password, MAC_SAVE_MODE))
        return Failed("pfx_CalculateMac");
    if (!Encode(codec, asn1E_PFX, pfx, out)) return FailWith(CRYPT_E_ASN1_ERROR, "pfx_FillPfx failed");
    return TRUE;
}

bool IsCollection(HCERTSTORE store) {
    _CERT_STORE *record = zt::capi::ResolveStore(store);
    if (record == nullptr) return false;
    const bool collection = record->kind == kCollectionKind;
    zt::capi::UnpinStore(record);
    return collection;
}

BOOL Export(HCERTSTORE store, CRYPT_DATA_BLOB *out, const wchar_t *password, void *reserved, DWORD flags) {
    if (flags & kRefusedFlags) return FailWith(ERROR_INVALID_PARAMETER, "invalid flags");
    if (flags & PKCS12_PROTECT_TO_DOMAIN_SIDS) return FailWith(NTE_BAD_FLAGS, "PKCS12_PROTECT_TO_DOMAIN_SIDS unsupported");
    if (store == nullptr || out == nullptr || reserved != nullptr)
        return FailWith(ERROR_INVALID_PARAMETER, "invalid argument(s)");
    if (IsCollection(store)) return FailWith(ERROR_CALL_NOT_IMPLEMENTED, "collection stores unsupported");
    auto ctx = std::make_unique<ExportContext>();
    if (!ctx->codec.ready()) return FailWith(CRYPT_E_ASN1_ERROR, "rtInitContext failed");
    if (!pfx_FillPfxContextFromStore(*ctx, store, password, flags)) return Failed("pfx_FillPfxContextFromStore");
    Bytes pfx;
    if (!pfx_FillPfx(*ctx, password, &pfx)) return Failed("pfx_FillPfx");
    const DWORD needed = static_cast<DWORD>(pfx.size());
    if (out->pbData == nullptr) {
        out->cbData = needed;
        return TRUE;
    }
    if (out->cbData < needed) {
        out->cbData = needed;
        return Fail(ERROR_MORE_DATA);
    }
    std::memcpy(out->pbData, pfx.data(), needed);
    out->cbData = needed;
    return TRUE;
}

}  // namespace

extern "C" {

BOOL PFXExportCertStoreEx(HCERTSTORE hStore, CRYPT_DATA_BLOB *pPFX, LPCWSTR szPassword, void *pvReserved,
                          DWORD dwFlags) {
    try {
        return Export(hStore, pPFX, szPassword, pvReserved, dwFlags);
    } catch (...) {
        return Fail(NTE_NO_MEMORY);
    }
}

BOOL PFXExportCertStore(HCERTSTORE hStore, CRYPT_DATA_BLOB *pPFX, LPCWSTR szPassword, DWORD dwFlags) {
    return Guarded(__func__, FALSE,
                   [&]() -> BOOL { return PFXExportCertStoreEx(hStore, pPFX, szPassword, nullptr, dwFlags); });
}

}  // extern "C"
