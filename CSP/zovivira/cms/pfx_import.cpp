// PFXImportCertStore: a PFX read with its MAC checked, its keys imported into containers of the GOST
// provider on the hard-disk image (or verify-only contexts), its certificates put into a new memory store and
// each joined to the first imported key whose fingerprint its public key has.
#include "cms/pfx.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include <capiaux/container_names.h>
#include <secmem/secmem.h>
#include <support/codepage.h>
#include <support/trace.h>
#include <zovivira/capi.h>
#include <zovivira/owned.h>
#include <zovivira/upper_layer.h>

#include "fail.h"
#include "pfx_derivation.h"
#include "pfx_internal.h"
#include "trace.h"

using namespace zt::cms::pfx;
using namespace asn1data;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kKeyFingerprint = 107;
constexpr DWORD kFingerprintBytes = 8;
constexpr DWORD kRandomNameLength = 39;
constexpr size_t kMaxContainerName = 255;
constexpr DWORD kTraceLevelCrucial = 32;
constexpr wchar_t kHdImage[] = L"\\\\.\\HDIMAGE\\";
constexpr BYTE kPkcs8BlobType = 0x19;
constexpr BYTE kPkcs8BlobVersion = 2;
constexpr DWORD kPkcs8HeaderBytes = 8;

// A BMPString of an attribute: count of 16-bit code units and the units inside the codec context.
struct BmpName {
    ASN1UINT count = 0;
    const ASN116BITCHAR *units = nullptr;
    bool Same(const Asn116BitCharString &other) const {
        return count == other.nchars && (count == 0 || std::memcmp(units, other.data, count * 2) == 0);
    }
};

struct KeyEntry {
    DWORD localMachine = 0;
    BmpName friendlyName;
    BmpName providerName;
    ASN1T_EncryptedPrivateKeyInfo *key = nullptr;
};

struct PropertyValue {
    DWORD length = 0;
    const BYTE *data = nullptr;
};

struct CertEntry {
    DWORD length = 0;
    const BYTE *encoded = nullptr;
    PropertyValue enhancedKeyUsage, description, keyIdentifier;
};

struct _PFX_INTERNAL_CONTEXT_ {
    ASN1ScopedContext codec;
    std::vector<KeyEntry> keys;
    std::vector<CertEntry> certs;
};

// One imported key: its provider, key, container and fingerprint.
struct ImportKeyRecord {
    Provider provider;
    Key key;
    std::wstring container;  // empty for a verify-only context
    bool created = false;
    DWORD machineFlag = 0;
    ALG_ID algId = 0;
    BYTE fingerprint[kFingerprintBytes] = {};
    const KeyEntry *entry = nullptr;
};

BOOL Asn1Fail(const char *text) { return FailWith(CRYPT_E_ASN1_ERROR, text); }

bool OidIs(const ASN1OBJID &oid, const ASN1OBJID &expected) {
    return oid.numids == expected.numids && std::memcmp(oid.subid, expected.subid, oid.numids * sizeof oid.subid[0]) == 0;
}

template <class T>
T *Typed(const Asn1TObject &object) {
    return static_cast<T *>(object.decoded);
}

// --- Parsing ---

BOOL pfx_AddKeyAttributesToContext(ASN1T_SafeBag &bag, KeyEntry *entry) {
    if (!bag.m.bagAttributesPresent) return TRUE;
    for (Asn1RTDListNode *n = bag.bagAttributes.head; n != nullptr; n = n->next) {
        auto &attr = *static_cast<ASN1T_PKCS12Attribute *>(n->data);
        const ASN1UINT values = attr.attrValues.count;
        if (OidIs(attr.attrId, pkcs_12_local_machine_keyset)) {
            if (values != 0) return Asn1Fail("local machine attribute with values");
            entry->localMachine = 1;
            continue;
        }
        if (values == 0) return Asn1Fail("pkcs12 attribute without values");
        const auto &first = *static_cast<Asn1TObject *>(attr.attrValues.head->data);
        if (OidIs(attr.attrId, pkcs_9_at_localKeyId)) continue;
        const bool friendly = OidIs(attr.attrId, pkcs_9_at_friendlyName);
        if ((!friendly && !OidIs(attr.attrId, pkcs_12_key_provider_name_attr)) || first.decoded == nullptr) {
            Trace("pkcs12 attribute unsupported");
            continue;
        }
        const auto &text = *Typed<Asn116BitCharString>(first);
        BmpName &name = friendly ? entry->friendlyName : entry->providerName;
        if (name.units != nullptr) {
            if (!name.Same(text)) {
                Trace(friendly ? "multiple friendlyNames unsupported" : "multiple provider names unsupported");
                return Fail(CRYPT_E_ASN1_ERROR);
            }
            continue;
        }
        name.count = text.nchars;
        name.units = text.data != nullptr ? text.data : reinterpret_cast<const ASN116BITCHAR *>(u"");
    }
    return TRUE;
}

BOOL pfx_AddCertAttributesToContext(ASN1T_SafeBag &bag, CertEntry *entry) {
    if (!bag.m.bagAttributesPresent) return TRUE;
    for (Asn1RTDListNode *n = bag.bagAttributes.head; n != nullptr; n = n->next) {
        auto &attr = *static_cast<ASN1T_PKCS12Attribute *>(n->data);
        if (attr.attrValues.count == 0) continue;
        const auto &first = *static_cast<Asn1TObject *>(attr.attrValues.head->data);
        if (first.decoded == nullptr) {
            Trace("pkcs12 attribute unsupported");
            continue;
        }
        if (OidIs(attr.attrId, pkcs_9_at_localKeyId)) continue;
        PropertyValue *value = OidIs(attr.attrId, cert_enhkey_usage_prop_id)     ? &entry->enhancedKeyUsage
                               : OidIs(attr.attrId, cert_description_prop_id)    ? &entry->description
                               : OidIs(attr.attrId, cert_key_identifier_prop_id) ? &entry->keyIdentifier
                                                                                 : nullptr;
        if (value == nullptr) {
            Trace("pkcs12 attribute unsupported");
            continue;
        }
        const auto &octets = *Typed<ASN1TDynOctStr>(first);
        value->length = octets.numocts;
        value->data = octets.data;
    }
    return TRUE;
}

BOOL pfx_AddSafeBagToContext(_PFX_INTERNAL_CONTEXT_ &ctx, ASN1T_SafeBag &bag) {
    if (bag.bagValue.decoded == nullptr && bag.bagValue.numocts == 0)
        return FailWith(ERROR_INVALID_PARAMETER, "bag without value");
    if (OidIs(bag.bagId, pkcs8ShroudedKeyBagType)) {
        auto *key = Typed<ASN1T_EncryptedPrivateKeyInfo>(bag.bagValue);
        if (key == nullptr) return Asn1Fail("pfx_AddShroudedKeyBagToContext failed");
        KeyEntry entry;
        entry.key = key;
        if (!pfx_AddKeyAttributesToContext(bag, &entry)) return Failed("pfx_AddKeyAttributesToContext");
        ctx.keys.push_back(entry);
        return TRUE;
    }
    if (OidIs(bag.bagId, certBagType)) {
        auto *cert = Typed<ASN1T_CertBag>(bag.bagValue);
        if (cert == nullptr) return Asn1Fail("pfx_AddCertBagToContext failed");
        if (!OidIs(cert->certId, x509CertificateType)) {
            Trace("only x509 certificates supported");
            return Fail(CRYPT_E_ASN1_ERROR);
        }
        auto *octets = Typed<ASN1TDynOctStr>(cert->certValue);
        if (octets == nullptr || octets->numocts == 0) return Asn1Fail("error getting certificate");
        CertEntry entry;
        entry.length = octets->numocts;
        entry.encoded = octets->data;
        if (!pfx_AddCertAttributesToContext(bag, &entry)) return Failed("pfx_AddCertAttributesToContext");
        ctx.certs.push_back(entry);
        return TRUE;
    }
    if (OidIs(bag.bagId, keyBagType)) {
        Trace("keyBag unsupported");
    } else if (OidIs(bag.bagId, crlBagType)) {
        Trace("crlBag unsupported");
    } else if (OidIs(bag.bagId, secretBagType)) {
        Trace("secretBag unsupported");
    } else if (OidIs(bag.bagId, safeContentsBagType)) {
        Trace("safeContentsBag unsupported");
    } else {
        return Asn1Fail("unknown bad type");
    }
    return TRUE;
}

BOOL pfx_AddSafeContentsToContext(_PFX_INTERNAL_CONTEXT_ &ctx, ASN1T_SafeContents &contents) {
    if (contents.count == 0) return Asn1Fail("empty SafeContents");
    for (Asn1RTDListNode *n = contents.head; n != nullptr; n = n->next)
        if (!pfx_AddSafeBagToContext(ctx, *static_cast<ASN1T_SafeBag *>(n->data)))
            return Failed("pfx_AddSafeBagToContext");
    return TRUE;
}

BOOL pfx_GetPlainSafeContents(_PFX_INTERNAL_CONTEXT_ &ctx, ASN1T_ContentInfo &info, ASN1T_SafeContents *contents) {
    auto *octets = Typed<ASN1TDynOctStr>(info.content);
    if (octets == nullptr || !Decode(ctx.codec.get(), asn1D_SafeContents, contents, octets->data, octets->numocts))
        return Asn1Fail("pfx_GetPlainSafeContents failed");
    return TRUE;
}

BOOL pfx_GetDecryptedSafeContents(_PFX_INTERNAL_CONTEXT_ &ctx, ASN1T_ContentInfo &info, const wchar_t *password,
                                  ASN1T_SafeContents *contents) {
    auto *data = Typed<ASN1T_EncryptedData>(info.content);
    if (data == nullptr) return Asn1Fail("pfx_GetDecryptedSafeContents failed");
    if (data->version != (data->m.unprotectedAttrsPresent ? 2u : 0u)) return Asn1Fail("bad EncryptedData version");
    ASN1T_EncryptedContentInfo &eci = data->encryptedContentInfo;
    if (!OidIs(eci.contentType, id_data)) return Asn1Fail("bad contentType");
    if (!eci.m.encryptedContentPresent) return Asn1Fail("encryptedContent not present");
    Provider provider;
    if (!provider.AcquireVerify()) return Failed("CryptAcquireContextA");
    Key key;
    if (!pfx_PasswordDeriveEncryptKeyFromAlgIdentifier(ctx.codec.get(), eci.contentEncryptionAlgorithm,
                                                       provider.get(), password, key.out()))
        return Failed("pfx_PasswordDeriveEncryptKeyFromAlgIdentifier");
    // The plaintext lives on the codec's heap, which wipes it when the context goes.
    auto *plain = const_cast<BYTE *>(HeapCopy(ctx.codec.get(), eci.encryptedContent.data, eci.encryptedContent.numocts));
    if (plain == nullptr) return Failed("pfx_GetDecryptedSafeContents");
    DWORD length = eci.encryptedContent.numocts;
    if (!CryptDecrypt(key.get(), 0, TRUE, 0, plain, &length)) return Failed("CryptDecrypt");
    if (!Decode(ctx.codec.get(), asn1D_SafeContents, contents, plain, length))
        return Asn1Fail("decrypted SafeContents undecodable");
    return TRUE;
}

BOOL pfx_ParseAuthenticatedSafe(_PFX_INTERNAL_CONTEXT_ &ctx, const ASN1TDynOctStr &octets, const wchar_t *password) {
    auto *safe = HeapNew<ASN1T_AuthenticatedSafe>(ctx.codec.get());
    if (safe == nullptr) return FailWith(NTE_NO_MEMORY, "pfx_ParseAuthenticatedSafe failed");
    if (!Decode(ctx.codec.get(), asn1D_AuthenticatedSafe, safe, octets.data, octets.numocts))
        return Asn1Fail("AuthenticatedSafe undecodable");
    if (safe->count == 0) return Asn1Fail("empty AuthenticatedSafe");
    for (Asn1RTDListNode *n = safe->head; n != nullptr; n = n->next) {
        auto &info = *static_cast<ASN1T_ContentInfo *>(n->data);
        auto *contents = HeapNew<ASN1T_SafeContents>(ctx.codec.get());
        if (contents == nullptr) return FailWith(NTE_NO_MEMORY, "pfx_ParseAuthenticatedSafe failed");
        if (OidIs(info.contentType, id_encryptedData)) {
            if (!pfx_GetDecryptedSafeContents(ctx, info, password, contents))
                return Failed("pfx_GetDecryptedSafeContents");
        } else if (OidIs(info.contentType, id_data)) {
            if (!pfx_GetPlainSafeContents(ctx, info, contents)) return Failed("pfx_GetPlainSafeContents");
        } else {
            return Asn1Fail("unsupported content type");
        }
        if (!pfx_AddSafeContentsToContext(ctx, *contents)) return Failed("pfx_AddSafeContentsToContext");
    }
    return TRUE;
}

BOOL pfx_FillPfxContextFromBlob(_PFX_INTERNAL_CONTEXT_ &ctx, const CRYPT_DATA_BLOB *blob, const wchar_t *password) {
    if (blob == nullptr || blob->pbData == nullptr || blob->cbData == 0)
        return FailWith(ERROR_INVALID_PARAMETER, "no PFX");
    if (!ctx.codec.ready()) return FailWith(CRYPT_E_ASN1_ERROR, "rtInitContext failed");
    auto *pfx = HeapNew<ASN1T_PFX>(ctx.codec.get());
    if (pfx == nullptr) return FailWith(NTE_NO_MEMORY, "pfx_FillPfxContextFromBlob failed");
    if (!Decode(ctx.codec.get(), asn1D_PFX, pfx, blob->pbData, blob->cbData)) return Asn1Fail("PFX undecodable");
    if (pfx->version != 3) return Asn1Fail("bad version");
    if (!OidIs(pfx->authSafe.contentType, id_data)) return Asn1Fail("bad authSafe content type");
    if (!pfx->m.macDataPresent) return Asn1Fail("no mac data");
    auto *octets = Typed<ASN1TDynOctStr>(pfx->authSafe.content);
    if (octets == nullptr) return Asn1Fail("bad authSafe content");
    if (!pfx_CalculateMac(ctx.codec.get(), &pfx->macData, octets->data, octets->numocts, password, MAC_CHECK_MODE))
        return Failed("pfx_CalculateMac");
    if (!pfx_ParseAuthenticatedSafe(ctx, *octets, password)) return Failed("pfx_ParseAuthenticatedSafe");
    return TRUE;
}

// --- Keys ---

// The container name a friendly name gives, or empty when the carrier could not take it as one.
std::wstring pfx_GetContNameFromFriendlyName(const BmpName &name) {
    size_t start = 0;
    for (size_t i = 0; i < name.count; ++i)
        if (name.units[i] == u'\\') start = i + 1;
    std::wstring tail;
    for (size_t i = start; i < name.count; ++i) {
        const ASN116BITCHAR unit = name.units[i];
        if (unit < 0x20 || unit == 0x7F || unit == u'/' || (unit >= 0xD800 && unit <= 0xDFFF)) return {};
        tail.push_back(static_cast<wchar_t>(unit));
    }
    if (tail.empty() || tail == L"." || tail == L".." || tail.size() > kMaxContainerName) return {};
    // The carrier keeps names in its code page: one that does not convert cannot be a folder of it.
    const int bytes = WideCharToMultiByte(0, 0, tail.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0 || static_cast<size_t>(bytes) > kMaxContainerName + 1) return {};
    return kHdImage + tail;
}

BOOL AcquireNamed(const std::wstring &name, DWORD flags, HCRYPTPROV *provider) {
    return CryptAcquireContextW(provider, name.c_str(), nullptr, kGostProviderType, flags);
}

// Picks the container of a key and opens it new; the record learns whether it made it.
BOOL pfx_AcquirePrivateKeyContext(ImportKeyRecord &record, DWORD flags, DWORD contextFlags, bool noPersist) {
    if (noPersist) {
        if (!CryptAcquireContextW(record.provider.out(), nullptr, nullptr, kGostProviderType,
                                  contextFlags | CRYPT_VERIFYCONTEXT))
            return Failed("pfx_AcquirePrivateKeyContext");
        return TRUE;
    }
    std::wstring name = record.entry->friendlyName.count != 0
                            ? pfx_GetContNameFromFriendlyName(record.entry->friendlyName)
                            : std::wstring();
    if (!name.empty()) {
        HCRYPTPROV probe = 0;
        if (AcquireNamed(name, CRYPT_SILENT | record.machineFlag, &probe)) {
            CryptReleaseContext(probe, 0);
            HCRYPTPROV deleted = 0;
            if (!(flags & PKCS12_ALLOW_OVERWRITE_KEY) ||
                !AcquireNamed(name, CRYPT_DELETEKEYSET | CRYPT_SILENT | record.machineFlag, &deleted))
                name.clear();
        } else if (GetLastError() != NTE_BAD_KEYSET) {
            name.clear();  // a container that cannot be probed counts as one that exists
        }
    }
    if (name.empty()) {
        WCHAR *random = GenerateRandomContName(kHdImage, kRandomNameLength);
        if (random == nullptr) return Failed("pfx_GetUniqueContainerName");
        name = random;
        std::free(random);
    }
    if (!AcquireNamed(name, contextFlags | CRYPT_NEWKEYSET, record.provider.out()))
        return Failed("pfx_AcquirePrivateKeyContext");
    record.container = name;
    record.created = true;
    return TRUE;
}

BOOL pfx_ExtractGostBlobFromPkcs8(ASN1CTXT *codec, HCRYPTKEY kek, const ASN1T_EncryptedPrivateKeyInfo &key,
                                  const BYTE **blob, DWORD *blobLength) {
    auto *plain = const_cast<BYTE *>(HeapCopy(codec, key.encryptedData.data, key.encryptedData.numocts));
    if (plain == nullptr) return Failed("pfx_ExtractGostBlobFromPkcs8");
    DWORD length = key.encryptedData.numocts;
    if (!CryptDecrypt(kek, 0, TRUE, 0, plain, &length)) return Failed("CryptDecrypt");
    auto *info = HeapNew<ASN1T_PrivateKeyInfo>(codec);
    if (info == nullptr) return FailWith(NTE_NO_MEMORY, "pfx_ExtractGostBlobFromPkcs8 failed");
    if (!Decode(codec, asn1D_PrivateKeyInfo, info, plain, length)) return Asn1Fail("privateKeyInfo undecodable");
    if (info->version != 0) {
        zt::capi::TraceError("pfx", "() bad privateKeyInfo version");
        return Fail(CRYPT_E_ASN1_ERROR);
    }
    const std::string oid = OidText(info->privateKeyAlgorithm.algorithm);
    ALG_ID exportAlg = 0;
    if (oid == "1.2.643.2.2.19") exportAlg = CALG_PRO_EXPORT;
    if (oid == "1.2.643.7.1.1.1.1" || oid == "1.2.643.7.1.1.1.2") exportAlg = CALG_PRO12_EXPORT;
    if (exportAlg == 0) return FailWith(NTE_BAD_ALGID, "private key algorithm unsupported");
    if (!CryptSetKeyParam(kek, KP_ALGID, reinterpret_cast<const BYTE *>(&exportAlg), 0))
        return Failed("CryptSetKeyParam KP_ALGID");
    *blob = info->privateKey.data;
    *blobLength = info->privateKey.numocts;
    return TRUE;
}

// Whether a key-encryption key is a GOST one; the provider takes GOST keys only under such (a GOST key under a
// foreign cipher is refused as a bad key, which says nothing to the caller).
bool IsGostKek(HCRYPTKEY kek) {
    ALG_ID algId = 0;
    DWORD length = sizeof algId;
    if (!CryptGetKeyParam(kek, KP_ALGID, reinterpret_cast<BYTE *>(&algId), &length, 0)) return true;
    return algId == CALG_G28147 || algId == CALG_PRO_EXPORT || algId == CALG_PRO12_EXPORT;
}

BOOL pfx_ImportPrivateKey(ASN1CTXT *codec, ImportKeyRecord &record, const wchar_t *password, DWORD flags) {
    const ASN1T_EncryptedPrivateKeyInfo &key = *record.entry->key;
    Key kek;
    if (!pfx_PasswordDeriveEncryptKeyFromAlgIdentifier(codec, key.encryptionAlgorithm, record.provider.get(), password,
                                                       kek.out()))
        return Failed("pfx_PasswordDeriveEncryptKeyFromAlgIdentifier");
    zt::SecretBytes header;
    const BYTE *blob = nullptr;
    DWORD blobLength = 0;
    if (OidText(key.encryptionAlgorithm.algorithm) == kKorvelPbe) {
        if (!pfx_ExtractGostBlobFromPkcs8(codec, kek.get(), key, &blob, &blobLength))
            return Failed("pfx_ExtractGostBlobFromPkcs8");
    } else {
        header = zt::SecretBytes(kPkcs8HeaderBytes + key.encryptedData.numocts);
        BYTE *at = header.data();
        at[0] = kPkcs8BlobType;
        at[1] = kPkcs8BlobVersion;
        if (key.encryptedData.numocts != 0)
            std::memcpy(at + kPkcs8HeaderBytes, key.encryptedData.data, key.encryptedData.numocts);
        blob = at;
        blobLength = static_cast<DWORD>(header.size());
    }
    if (!CryptImportKey(record.provider.get(), blob, blobLength, kek.get(),
                        flags & (CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED), record.key.out())) {
        const DWORD error = GetLastError();
        if (error == NTE_BAD_KEY && !IsGostKek(kek.get()))
            return FailWith(NTE_BAD_ALGID, "the protection of the key bag (a foreign cipher such as AES-256, "
                                           "OpenSSL's default) is not supported for a GOST key: GOST keys need GOST "
                                           "28147-89 (PBES2 with GOST 28147-89, OpenSSL's -keypbe gost89)");
        SetLastError(error);
        return Failed("CryptImportKey");
    }
    return TRUE;
}

bool PublicFingerprint(ImportKeyRecord &record) {
    DWORD size = 0;
    if (!CryptExportKey(record.key.get(), 0, PUBLICKEYBLOB, 0, nullptr, &size)) return false;
    std::vector<BYTE> blob(size);
    if (!CryptExportKey(record.key.get(), 0, PUBLICKEYBLOB, 0, blob.data(), &size)) return false;
    Provider verify;
    Key publicKey;
    if (!verify.AcquireVerify() || !CryptImportKey(verify.get(), blob.data(), size, 0, 0, publicKey.out()))
        return false;
    DWORD length = kFingerprintBytes;
    return CryptGetKeyParam(publicKey.get(), kKeyFingerprint, record.fingerprint, &length, 0) &&
           length == kFingerprintBytes;
}

BOOL pfx_CreatePrivateKeyContext(ASN1CTXT *codec, ImportKeyRecord &record, const wchar_t *password, DWORD flags) {
    DWORD localMachine = record.entry->localMachine;
    if (flags & CRYPT_MACHINE_KEYSET) localMachine = 1;
    if (flags & CRYPT_USER_KEYSET) localMachine = 0;
    record.machineFlag = localMachine ? CRYPT_MACHINE_KEYSET : 0;
    const DWORD contextFlags = ((flags & PKCS12_IMPORT_SILENT) ? CRYPT_SILENT : 0) | record.machineFlag;
    if (!pfx_AcquirePrivateKeyContext(record, flags, contextFlags, (flags & PKCS12_NO_PERSIST_KEY) != 0))
        return Failed("pfx_AcquirePrivateKeyContext");
    if (!pfx_ImportPrivateKey(codec, record, password, flags)) return Failed("pfx_ImportPrivateKey");
    DWORD length = sizeof record.algId;
    if (!CryptGetKeyParam(record.key.get(), KP_ALGID, reinterpret_cast<BYTE *>(&record.algId), &length, 0))
        return Failed("CryptGetKeyParam KP_ALGID");
    length = kFingerprintBytes;
    if (CryptGetKeyParam(record.key.get(), kKeyFingerprint, record.fingerprint, &length, 0) &&
        length == kFingerprintBytes)
        return TRUE;
    // A carrier that keeps no fingerprint of the key: the one of its public part, which a carrier's equals.
    if (!PublicFingerprint(record) ) {
        if (GetLastError() == 0) SetLastError(NTE_BAD_DATA);
        return Failed("CryptGetKeyParam KP_FP");
    }
    return TRUE;
}

// --- The store ---

// The public key goes into a verify-only context of its own: the record's context holds the private key of
// the same key spec, beside which the provider takes no second public key.
bool pfx_CheckCertificateFp(const ImportKeyRecord &record, PCCERT_CONTEXT cert) {
    Provider verify;
    Key publicKey;
    if (!verify.AcquireVerify() ||
        !CryptImportPublicKeyInfo(verify.get(), kEncoding, &cert->pCertInfo->SubjectPublicKeyInfo, publicKey.out()))
        return false;
    BYTE fingerprint[kFingerprintBytes];
    DWORD length = sizeof fingerprint;
    return CryptGetKeyParam(publicKey.get(), kKeyFingerprint, fingerprint, &length, 0) &&
           length == kFingerprintBytes && std::memcmp(fingerprint, record.fingerprint, kFingerprintBytes) == 0;
}

BOOL pfx_GetKeySpecFromAlgId(ALG_ID algId, DWORD *keySpec) {
    if ((algId & 0xA000) == 0xA000) {
        *keySpec = AT_KEYEXCHANGE;
    } else if ((algId & 0xE000) == 0x2000) {
        *keySpec = AT_SIGNATURE;
    } else {
        return FailWith(NTE_BAD_ALGID, "pfx_GetKeySpecFromAlgId failed");
    }
    return TRUE;
}

BOOL pfx_GetProvNameAndType(const ImportKeyRecord &record, std::wstring *name, DWORD *type) {
    const BmpName &bagName = record.entry->providerName;
    if (bagName.count != 0) {
        std::wstring wide(bagName.units, bagName.units + bagName.count);
        const DWORD found = pfx_GetProviderType(wide.c_str());
        if (found != 0) {
            *name = wide;
            *type = found;
            return TRUE;
        }
    }
    *type = pfx_GetDefaultProvTypeForAlgId(record.algId);
    DWORD size = 0;
    if (!CryptGetDefaultProviderW(*type, nullptr, 0, nullptr, &size) || size == 0)
        return Failed("CryptGetDefaultProviderW");
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1);
    if (!CryptGetDefaultProviderW(*type, nullptr, 0, buffer.data(), &size)) return Failed("CryptGetDefaultProviderW");
    *name = buffer.data();
    return TRUE;
}

BOOL pfx_GetUniqueContainerName(const ImportKeyRecord &record, std::wstring *name) {
    return ProviderText(record.provider.get(), PP_UNIQUE_CONTAINER, name);
}

BOOL pfx_ConnectKeyAndCert(const ImportKeyRecord &record, PCCERT_CONTEXT cert, bool noPersist) {
    DWORD keySpec = 0;
    if (!pfx_GetKeySpecFromAlgId(record.algId, &keySpec)) return Failed("pfx_GetKeySpecFromAlgId");
    // pfx_AddKeyContextToCert: the property keeps a reference of its own.
    if (!CryptContextAddRef(record.provider.get(), nullptr, 0)) return Failed("CryptContextAddRef");
    CERT_KEY_CONTEXT context{};
    context.cbSize = 24;
    context.hCryptProv = record.provider.get();
    context.dwKeySpec = keySpec;
    if (!CertSetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID, 0, &context)) {
        const DWORD saved = GetLastError();
        CryptReleaseContext(record.provider.get(), 0);
        SetLastError(saved);
        return Failed("pfx_AddKeyContextToCert");
    }
    if (!noPersist) {
        // pfx_AddKeyProvInfoToCert
        std::wstring container, providerName;
        DWORD providerType = 0;
        if (!pfx_GetUniqueContainerName(record, &container) ||
            !pfx_GetProvNameAndType(record, &providerName, &providerType))
            return Failed("pfx_AddKeyProvInfoToCert");
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = container.data();
        info.pwszProvName = providerName.data();
        info.dwProvType = providerType;
        info.dwFlags = record.machineFlag;
        info.dwKeySpec = keySpec;
        if (!CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
            return Failed("pfx_AddKeyProvInfoToCert");
    }
    if (!CryptSetKeyParam(record.key.get(), KP_CERTIFICATE, cert->pbCertEncoded, 0))
        zt::capi::TraceAt(kTraceLevelCrucial, "pfx", "() pfx - CryptSetKeyParam KP_CERTIFICATE failed");
    return TRUE;
}

BOOL pfx_AddPropertiesToCertContext(const CertEntry &entry, PCCERT_CONTEXT cert) {
    const std::pair<DWORD, const PropertyValue *> properties[] = {
        {CERT_ENHKEY_USAGE_PROP_ID, &entry.enhancedKeyUsage},
        {CERT_DESCRIPTION_PROP_ID, &entry.description},
        {CERT_KEY_IDENTIFIER_PROP_ID, &entry.keyIdentifier}};
    for (const auto &[id, value] : properties) {
        if (value->length == 0) continue;
        CRYPT_DATA_BLOB blob{value->length, const_cast<BYTE *>(value->data)};
        if (!CertSetCertificateContextProperty(cert, id, 0, &blob)) return FALSE;
    }
    return TRUE;
}

HCERTSTORE pfx_CreatePfxCertStore(const _PFX_INTERNAL_CONTEXT_ &ctx, std::vector<ImportKeyRecord> &records,
                                  DWORD flags) {
    // Closed on a failed step with the step's code kept.
    zt::capi::OwnedStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) {
        Failed("CertOpenStore");
        return nullptr;
    }
    for (const CertEntry &entry : ctx.certs) {
        PCCERT_CONTEXT created = CertCreateCertificateContext(kEncoding, entry.encoded, entry.length);
        if (created == nullptr) {
            Failed("CertCreateCertificateContext");
            return nullptr;
        }
        if ((flags & PKCS12_INCLUDE_EXTENDED_PROPERTIES) && !pfx_AddPropertiesToCertContext(entry, created)) {
            CertFreeCertificateContext(created);
            Failed("pfx_AddPropertiesToCertContext");
            return nullptr;
        }
        if (!CertAddCertificateContextToStore(store.get(), created, CERT_STORE_ADD_ALWAYS, nullptr)) {
            CertFreeCertificateContext(created);
            Failed("CertAddCertificateContextToStore");
            return nullptr;
        }
        if (!records.empty()) {
            PCCERT_CONTEXT stored =
                CertFindCertificateInStore(store.get(), kEncoding, 0, CERT_FIND_EXISTING, created, nullptr);
            if (stored == nullptr) {
                CertFreeCertificateContext(created);
                Failed("CertFindCertificateInStore");
                return nullptr;
            }
            for (const ImportKeyRecord &record : records) {
                if (!pfx_CheckCertificateFp(record, stored)) continue;
                if (!pfx_ConnectKeyAndCert(record, stored, (flags & PKCS12_NO_PERSIST_KEY) != 0)) {
                    CertFreeCertificateContext(stored);
                    CertFreeCertificateContext(created);
                    Failed("pfx_ConnectKeyAndCert");
                    return nullptr;
                }
                break;
            }
            CertFreeCertificateContext(stored);
        }
        CertFreeCertificateContext(created);
    }
    return store.release();
}

// Deletes every container this call made (a failed import leaves no key behind).
void TakeBack(std::vector<ImportKeyRecord> &records) {
    const DWORD saved = GetLastError();
    for (ImportKeyRecord &record : records) {
        record.key.out();
        record.provider.out();
        if (!record.created) continue;
        HCRYPTPROV deleted = 0;
        CryptAcquireContextW(&deleted, record.container.c_str(), nullptr, kGostProviderType,
                             CRYPT_DELETEKEYSET | CRYPT_SILENT | record.machineFlag);
    }
    SetLastError(saved);
}

HCERTSTORE Import(CRYPT_DATA_BLOB *pfx, LPCWSTR password, DWORD flags) {
    if ((flags & CRYPT_USER_KEYSET) && (flags & CRYPT_MACHINE_KEYSET)) return Fail(NTE_BAD_FLAGS);
    auto ctx = std::make_unique<_PFX_INTERNAL_CONTEXT_>();
    const wchar_t *used = password;
    if (!pfx_FillPfxContextFromBlob(*ctx, pfx, password)) {
        const DWORD first = GetLastError();
        if (password != nullptr && password[0] != L'\0') return nullptr;
        used = password == nullptr ? L"" : nullptr;
        ctx = std::make_unique<_PFX_INTERNAL_CONTEXT_>();
        if (!pfx_FillPfxContextFromBlob(*ctx, pfx, used)) {
            SetLastError(first);
            Failed("pfx_FillPfxContextFromBlob");
            return nullptr;
        }
    }
    if (ctx->certs.empty()) {
        FailWith(CRYPT_E_ASN1_ERROR, "no certificate in PFX");
        return nullptr;
    }
    std::vector<ImportKeyRecord> records(ctx->keys.size());
    for (size_t i = 0; i < ctx->keys.size(); ++i) {
        records[i].entry = &ctx->keys[i];
        if (!pfx_CreatePrivateKeyContext(ctx->codec.get(), records[i], used, flags)) {
            Failed("pfx_CreatePrivateKeyContext");
            TakeBack(records);
            return nullptr;
        }
    }
    HCERTSTORE store = pfx_CreatePfxCertStore(*ctx, records, flags);
    if (store == nullptr) {
        Failed("pfx_CreatePfxCertStore");
        TakeBack(records);
        return nullptr;
    }
    return store;
}

}  // namespace

extern "C" HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB *pPFX, LPCWSTR szPassword, DWORD dwFlags) {
    try {
        return Import(pPFX, szPassword, dwFlags);
    } catch (...) {
        return Fail(NTE_NO_MEMORY);
    }
}

namespace {
// The object query recognises PFX content through the CryptoAPI layer's table.
const bool installed = [] {
    zt::capi::UpperLayerTable entries{};
    entries.PFXImportCertStore = PFXImportCertStore;
    zt::capi::InstallUpperLayer(entries);
    return true;
}();
}  // namespace
