// Public key information and the provider's "MAG1" public key blob. Certificates are outside input:
// every length is checked before bytes are copied.
#include "zovivira/pubkey_info.h"

#include <cstring>
#include <string>
#include <vector>

#include <asn1rt/scoped_context.h>
#include <capi/algorithms.h>
#include <support/lasterror.h>
#include <support/memory.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "fail.h"
#include "gost.h"
#include "trace.h"
#include "x509_support.h"
#include "zovivira/capi.h"

using zt::capi::Fail;

namespace {

constexpr BYTE kBlobType = 6;  // PUBLICKEYBLOB
constexpr BYTE kBlobVersion = 0x20;
constexpr WORD kReservedGost = 0xBEEF;
constexpr WORD kReservedEcdsa = 1;
constexpr DWORD kMagic = 0x3147414D;  // "MAG1"
constexpr DWORD kHeaderSize = 16;
constexpr DWORD kMaxGostKey = 128;
constexpr BYTE kNullParameters[] = {0x05, 0x00};
constexpr char kEcdsaOid[] = "1.2.840.10045.2.1";

struct OidAlgId {
    const char *oid;
    ALG_ID algId;
};
// The three GOST signature key OIDs, taken without the OID registry.
const OidAlgId kGostKeys[] = {
    {"1.2.643.2.2.19", CALG_GR3410EL},
    {"1.2.643.7.1.1.1.1", CALG_GR3410EL_12_256},
    {"1.2.643.7.1.1.1.2", CALG_GR3410EL_12_512},
};
// Exported keys named back by their ALG_ID.
const OidAlgId kExportedKeys[] = {
    {"1.2.643.2.2.19", CALG_GR3410EL},
    {"1.2.643.7.1.1.1.2", CALG_GR3410EL_12_512},
    {"1.2.643.7.1.1.1.1", CALG_GR3410EL_12_256},
    {"1.2.643.2.2.98", CALG_DH_EL_SF},
    {"1.2.643.7.1.1.6.2", CALG_DH_GR3410_12_512_SF},
    {"1.2.643.7.1.1.6.1", CALG_DH_GR3410_12_256_SF},
};

ALG_ID GostAlgId(const char *oid) {
    for (const OidAlgId &row : kGostKeys)
        if (std::strcmp(row.oid, oid) == 0) return row.algId;
    return 0;
}

const char *ExportedOid(ALG_ID algId) {
    for (const OidAlgId &row : kExportedKeys)
        if (row.algId == algId) return row.oid;
    return nullptr;
}

DWORD Word(const BYTE *at) {
    DWORD value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The header, the parameters (05 00 when there are none) and the key; only counted without a write pointer.
DWORD WriteBlob(BYTE *write, WORD reserved, ALG_ID algId, const CRYPT_OBJID_BLOB *parameters, const BYTE *key,
                DWORD keyLength) {
    const bool none = parameters == nullptr || parameters->cbData == 0;
    const BYTE *params = none ? kNullParameters : parameters->pbData;
    const DWORD paramsLength = none ? sizeof kNullParameters : parameters->cbData;
    const DWORD size = kHeaderSize + paramsLength + keyLength;
    if (write == nullptr) return size;
    const DWORD bits = keyLength * 8;
    write[0] = kBlobType;
    write[1] = kBlobVersion;
    std::memcpy(write + 2, &reserved, 2);
    std::memcpy(write + 4, &algId, 4);
    std::memcpy(write + 8, &kMagic, 4);
    std::memcpy(write + 12, &bits, 4);
    std::memcpy(write + kHeaderSize, params, paramsLength);
    if (keyLength != 0) std::memcpy(write + kHeaderSize + paramsLength, key, keyLength);
    return size;
}

// Hands a blob out: allocated and written, or only its size.
BOOL HandOut(WORD reserved, ALG_ID algId, const CRYPT_OBJID_BLOB *parameters, const BYTE *key, DWORD keyLength,
             BYTE **blob, DWORD *size) {
    const DWORD needed = WriteBlob(nullptr, reserved, algId, parameters, key, keyLength);
    if (blob == nullptr) {
        *size = needed;
        return TRUE;
    }
    auto *made = static_cast<BYTE *>(KvSUPAllocMemory(needed));
    if (made == nullptr) return Fail(CRYPT_E_ASN1_MEMORY);
    WriteBlob(made, reserved, algId, parameters, key, keyLength);
    *blob = made;
    *size = needed;
    return TRUE;
}

// The key ALG_ID of a public key OID that is not one of the three GOST ones.
bool RegistryAlgId(const char *oid, ALG_ID *algId) {
    const CRYPT_OID_INFO *info =
        CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char *>(oid), CRYPT_PUBKEY_ALG_OID_GROUP_ID);
    if (info == nullptr) {
        zt::capi::TraceError("DIzeConvertPublicKeyInfo", "CryptFindOIDInfo");
        return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    }
    if (info->Algid == 0xFFFFFFFEu || info->Algid == 0xFFFFFFFFu) {
        *algId = info->pszOID != nullptr ? GostAlgId(info->pszOID) : 0;
        if (*algId == 0) {
            zt::capi::TraceError("DIzeConvertPublicKeyInfo", "Unknown CNG algorithm.");
            return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
        }
        return true;
    }
    *algId = info->Algid;
    return true;
}

// The parameters at the start of a blob's body: one DER element.
bool ParametersOf(ASN1CTXT *context, const BYTE *body, DWORD length, const BYTE **parameters, DWORD *parametersLength) {
    if (xd_setp(context, body, length) != 0) return false;
    const ASN1OCTET *element = nullptr;
    ASN1UINT elementLength = 0;
    if (xd_OpenType(context, &element, &elementLength) != 0 || elementLength == 0 || elementLength > length)
        return false;
    *parameters = body;  // the element as it stands in the blob
    *parametersLength = elementLength;
    return true;
}

BYTE *Copy(PFN_CRYPT_ALLOC allocate, const BYTE *bytes, DWORD length) {
    auto *copy = static_cast<BYTE *>(allocate(length == 0 ? 1 : length));
    if (copy != nullptr && length != 0) std::memcpy(copy, bytes, length);
    return copy;
}

// The key of a provider blob: its bit length, the parameters and where the key bytes start.
struct BlobParts {
    ALG_ID algId = 0;
    DWORD keyLength = 0;
    const BYTE *parameters = nullptr;
    DWORD parametersLength = 0;
    const BYTE *key = nullptr;
};

bool SplitBlob(const BYTE *blob, DWORD blobLength, BlobParts *parts) {
    if (blob == nullptr || blobLength < kHeaderSize) return Fail(static_cast<DWORD>(NTE_BAD_DATA));
    parts->algId = Word(blob + 4);
    parts->keyLength = Word(blob + 12) / 8;
    ASN1ScopedContext codec;
    if (!codec.ready()) return Fail(CRYPT_E_ASN1_INTERNAL);
    if (!ParametersOf(codec.get(), blob + kHeaderSize, blobLength - kHeaderSize, &parts->parameters,
                      &parts->parametersLength))
        return Fail(CRYPT_E_ASN1_INTERNAL);
    const DWORD keyAt = kHeaderSize + parts->parametersLength;
    if (parts->keyLength > blobLength - keyAt) return Fail(static_cast<DWORD>(NTE_BAD_DATA));
    parts->key = blob + keyAt;
    return true;
}

BOOL EncodeGost(const BYTE *blob, DWORD blobLength, BYTE **key, DWORD *keyLength, BYTE **parameters,
                DWORD *parametersLength, PFN_CRYPT_ALLOC allocate) {
    if (key == nullptr || keyLength == nullptr || parameters == nullptr || parametersLength == nullptr ||
        allocate == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    BlobParts parts;
    if (!SplitBlob(blob, blobLength, &parts)) return FALSE;
    if (parts.keyLength > kMaxGostKey) return Fail(CRYPT_E_ASN1_INTERNAL);
    ASN1ScopedContext codec;
    if (!codec.ready() || xe_setp(codec.get(), nullptr, 0) != 0) return Fail(CRYPT_E_ASN1_INTERNAL);
    ASN1T_GostR3410_PublicKey value{};
    value.numocts = parts.keyLength;
    std::memcpy(value.data, parts.key, parts.keyLength);
    const int encoded = asn1E_GostR3410_PublicKey(codec.get(), &value, ASN1EXPL);
    if (encoded < 0) {
        zt::capi::TraceError("DIzeEncodePublicKeyAndParametersEx", "() asn1E_GostR3410_PublicKey failed");
        return Fail(CRYPT_E_ASN1_INTERNAL);
    }
    BYTE *keyCopy = Copy(allocate, xe_getp(codec.get()), static_cast<DWORD>(encoded));
    BYTE *paramsCopy = Copy(allocate, parts.parameters, parts.parametersLength);
    if (keyCopy == nullptr || paramsCopy == nullptr) {
        pfnFreeMemory(keyCopy);
        pfnFreeMemory(paramsCopy);
        return Fail(CRYPT_E_ASN1_MEMORY);
    }
    *key = keyCopy;
    *keyLength = static_cast<DWORD>(encoded);
    *parameters = paramsCopy;
    *parametersLength = parts.parametersLength;
    return TRUE;
}

BOOL EncodeEcdsa(const BYTE *blob, DWORD blobLength, BYTE **key, DWORD *keyLength, BYTE **parameters,
                 DWORD *parametersLength, PFN_CRYPT_ALLOC allocate) {
    if (key == nullptr || keyLength == nullptr || parameters == nullptr || parametersLength == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    BlobParts parts;
    if (!SplitBlob(blob, blobLength, &parts)) return FALSE;
    const DWORD half = parts.keyLength / 2;
    std::vector<BYTE> point(1 + 2 * half);
    point[0] = 0x04;
    for (DWORD i = 0; i < half; ++i) {
        point[1 + i] = parts.key[half - 1 - i];
        point[1 + half + i] = parts.key[2 * half - 1 - i];
    }
    BYTE *keyCopy = Copy(allocate, point.data(), static_cast<DWORD>(point.size()));
    BYTE *paramsCopy = Copy(allocate, parts.parameters, parts.parametersLength);
    if (keyCopy == nullptr || paramsCopy == nullptr) {
        pfnFreeMemory(keyCopy);
        pfnFreeMemory(paramsCopy);
        return Fail(CRYPT_E_ASN1_MEMORY);
    }
    *key = keyCopy;
    *keyLength = static_cast<DWORD>(point.size());
    *parameters = paramsCopy;
    *parametersLength = parts.parametersLength;
    return TRUE;
}

// The exported PUBLICKEYBLOBEX of a key, in the support runtime's memory.
BYTE *ExportBlob(HCRYPTKEY key, DWORD *length) {
    *length = 0;
    if (!CryptExportKey(key, 0, PUBLICKEYBLOBEX, 0, nullptr, length)) return nullptr;
    auto *blob = static_cast<BYTE *>(KvSUPAllocMemory(*length));
    if (blob == nullptr) return Fail(CRYPT_E_ASN1_MEMORY);
    if (!CryptExportKey(key, 0, PUBLICKEYBLOBEX, 0, blob, length)) {
        const DWORD saved = GetLastError();
        KvSUPFreeMemory(blob);
        return Fail(saved);
    }
    return blob;
}

// The curve parameter set of GOST public-key parameters; an empty OID when there are none (absent or NULL).
bool CurveSetOf(const CRYPT_OBJID_BLOB &parameters, ASN1OBJID *curve) {
    *curve = ASN1OBJID{};
    if (parameters.cbData != 0 && parameters.pbData == nullptr) return false;
    if (parameters.cbData == 0 || (parameters.cbData == sizeof kNullParameters &&
                                   std::memcmp(parameters.pbData, kNullParameters, sizeof kNullParameters) == 0))
        return true;
    ASN1ScopedContext codec;
    ASN1T_GostR3410_2012_PublicKeyParameters decoded{};
    if (!codec.ready() || xd_setp(codec.get(), parameters.pbData, parameters.cbData) != 0 ||
        asn1D_GostR3410_2012_PublicKeyParameters(codec.get(), &decoded, ASN1EXPL, 0) != 0 ||
        codec.get()->buffer.byteIndex != parameters.cbData)
        return false;
    *curve = decoded.publicKeyParamSet;
    return true;
}

// The point of a GOST public key's bits (the OCTET STRING they wrap).
bool PointOf(const CRYPT_BIT_BLOB &bits, ASN1T_GostR3410_PublicKey *point) {
    if (bits.cbData == 0 || bits.pbData == nullptr) return false;
    ASN1ScopedContext codec;
    return codec.ready() && xd_setp(codec.get(), bits.pbData, bits.cbData) == 0 &&
           asn1D_GostR3410_PublicKey(codec.get(), point, ASN1EXPL, 0) == 0 &&
           codec.get()->buffer.byteIndex == bits.cbData;
}

// The same curve parameter set and the same public point: what is left of a key's identity once its family is known.
bool SameCurveAndPoint(const CERT_PUBLIC_KEY_INFO &a, const CERT_PUBLIC_KEY_INFO &b) {
    ASN1OBJID aCurve{}, bCurve{};
    if (!CurveSetOf(a.Algorithm.Parameters, &aCurve) || !CurveSetOf(b.Algorithm.Parameters, &bCurve) ||
        !rtOidEqual(&aCurve, &bCurve))
        return false;
    ASN1T_GostR3410_PublicKey aPoint{}, bPoint{};
    return PointOf(a.PublicKey, &aPoint) && PointOf(b.PublicKey, &bPoint) && aPoint.numocts == bPoint.numocts &&
           std::memcmp(aPoint.data, bPoint.data, aPoint.numocts) == 0;
}

}  // namespace

bool zt::capi::SameGostPublicKey(ALG_ID keyAlgId, const CERT_PUBLIC_KEY_INFO &exported,
                                 const CERT_PUBLIC_KEY_INFO &certified) {
    if (certified.Algorithm.pszObjId == nullptr) return false;
    const ALG_ID family = GostAlgId(certified.Algorithm.pszObjId);
    return family != 0 && zt::alg::SignatureOf(keyAlgId) == family && SameCurveAndPoint(exported, certified);
}

bool zt::capi::SameGostKeyInfo(const CERT_PUBLIC_KEY_INFO &a, const CERT_PUBLIC_KEY_INFO &b) {
    if (a.Algorithm.pszObjId == nullptr || b.Algorithm.pszObjId == nullptr) return false;
    const ALG_ID family = GostAlgId(a.Algorithm.pszObjId);
    return family != 0 && GostAlgId(b.Algorithm.pszObjId) == family && SameCurveAndPoint(a, b);
}

LPVOID pfnAllocMemory(size_t size) { return KvSUPAllocMemory(size); }
VOID pfnFreeMemory(LPVOID memory) { KvSUPFreeMemory(memory); }

BOOL DIzeConvertPublicKeyInfo(DWORD, const CERT_PUBLIC_KEY_INFO *info, DWORD, void *, BYTE **blob, DWORD *size) {
    if (info == nullptr || info->Algorithm.pszObjId == nullptr || size == nullptr ||
        (info->PublicKey.cbData != 0 && info->PublicKey.pbData == nullptr))
        return Fail(ERROR_INVALID_PARAMETER);
    ALG_ID algId = GostAlgId(info->Algorithm.pszObjId);
    if (algId == 0 && !RegistryAlgId(info->Algorithm.pszObjId, &algId)) return FALSE;
    ASN1ScopedContext codec;
    if (!codec.ready()) {
        zt::capi::TraceError(__func__, "rtInitContext");
        return Fail(CRYPT_E_ASN1_INTERNAL);
    }
    ASN1T_GostR3410_PublicKey key{};
    if (xd_setp(codec.get(), info->PublicKey.pbData, info->PublicKey.cbData) != 0 ||
        asn1D_GostR3410_PublicKey(codec.get(), &key, ASN1EXPL, 0) != 0 ||
        codec.get()->buffer.byteIndex != info->PublicKey.cbData) {
        zt::capi::TraceError(__func__, "() asn1D_GostR3410_PublicKey failed");
        return Fail(CRYPT_E_ASN1_INTERNAL);
    }
    return HandOut(kReservedGost, algId, &info->Algorithm.Parameters, key.data, key.numocts, blob, size);
}

BOOL DIzeEcdsaConvertPublicKeyInfo(DWORD, const CERT_PUBLIC_KEY_INFO *info, DWORD, void *, BYTE **blob, DWORD *size) {
    if (info == nullptr || info->Algorithm.pszObjId == nullptr || size == nullptr ||
        (info->PublicKey.cbData != 0 && info->PublicKey.pbData == nullptr))
        return Fail(ERROR_INVALID_PARAMETER);
    if (std::strcmp(info->Algorithm.pszObjId, kEcdsaOid) != 0) {
        zt::capi::TraceError(__func__, "Bad Public Key Oid");
        return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    }
    // An uncompressed point: 04, then X and Y of equal length.
    const DWORD length = info->PublicKey.cbData;
    const BYTE *point = info->PublicKey.pbData;
    if (length < 3 || point[0] != 0x04 || (length - 1) % 2 != 0) return Fail(CRYPT_E_ASN1_INTERNAL);
    const DWORD half = (length - 1) / 2;
    std::vector<BYTE> key(2 * half);
    for (DWORD i = 0; i < half; ++i) {
        key[i] = point[half - i];
        key[half + i] = point[2 * half - i];
    }
    return HandOut(kReservedEcdsa, CALG_ECDSA, &info->Algorithm.Parameters, key.data(), 2 * half, blob, size);
}

BOOL b2e_CRYPT_PUBKEY_INFO(BYTE **write, DWORD *size, const CRYPT_OBJID_BLOB *parameters, const CRYPT_DATA_BLOB *key,
                           ALG_ID algId) {
    if (key == nullptr || (key->cbData != 0 && key->pbData == nullptr)) return Fail(ERROR_INVALID_PARAMETER);
    BYTE *at = write != nullptr ? *write : nullptr;
    const DWORD written = WriteBlob(at, kReservedEcdsa, algId, parameters, key->pbData, key->cbData);
    if (at != nullptr) *write = at + written;
    if (size != nullptr) *size += written;
    return TRUE;
}

BOOL DIzeEncodePublicKeyAndParametersEx(const BYTE *blob, DWORD blobLength, BYTE **key, DWORD *keyLength,
                                        BYTE **parameters, DWORD *parametersLength, PFN_CRYPT_ALLOC allocate) {
    return EncodeGost(blob, blobLength, key, keyLength, parameters, parametersLength, allocate);
}

BOOL DIzeEncodePublicKeyAndParameters(DWORD, LPCSTR, const BYTE *blob, DWORD blobLength, DWORD, void *, BYTE **key,
                                      DWORD *keyLength, BYTE **parameters, DWORD *parametersLength) {
    return EncodeGost(blob, blobLength, key, keyLength, parameters, parametersLength, pfnAllocMemory);
}

BOOL DIzeEcdsaEncodePublicKeyAndParameters(DWORD, LPCSTR, const BYTE *blob, DWORD blobLength, DWORD, void *, BYTE **key,
                                           DWORD *keyLength, BYTE **parameters, DWORD *parametersLength) {
    return EncodeEcdsa(blob, blobLength, key, keyLength, parameters, parametersLength, pfnAllocMemory);
}

BOOL DIzeExportPublicKeyInfo(HCRYPTKEY key, CERT_PUBLIC_KEY_INFO *info, PFN_CRYPT_ALLOC allocate) {
    if (info == nullptr || allocate == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    DWORD length = 0;
    BYTE *blob = ExportBlob(key, &length);
    if (blob == nullptr) return FALSE;
    const char *oid = length >= kHeaderSize ? ExportedOid(Word(blob + 4)) : nullptr;
    BYTE *keyBits = nullptr, *parameters = nullptr;
    DWORD keyLength = 0, parametersLength = 0;
    const BOOL done = oid != nullptr
                          ? EncodeGost(blob, length, &keyBits, &keyLength, &parameters, &parametersLength, allocate)
                          : Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    const DWORD saved = GetLastError();
    KvSUPFreeMemory(blob);
    SetLastError(saved);
    if (!done) return FALSE;
    info->Algorithm.pszObjId = const_cast<char *>(oid);
    info->Algorithm.Parameters = {parametersLength, parameters};
    info->PublicKey = {keyLength, keyBits, 0};
    return TRUE;
}

BOOL DIzeExportSubjectPublicKeyInfo(ASN1CTXT *context, HCRYPTKEY key, ASN1T_SubjectPublicKeyInfo *info) {
    CERT_PUBLIC_KEY_INFO exported{};
    if (!DIzeExportPublicKeyInfo(key, &exported, pfnAllocMemory)) return FALSE;
    BOOL done = TRUE;
    if (!ms2ac_SubjectPublicKeyInfo(context, &exported, info)) {
        zt::capi::TraceError(__func__, "() ms2ac_SubjectPublicKeyInfo failed!");
        done = Fail(static_cast<DWORD>(NTE_NO_MEMORY));
    }
    pfnFreeMemory(exported.Algorithm.Parameters.pbData);
    pfnFreeMemory(exported.PublicKey.pbData);
    return done;
}

BOOL DIzeDllExportPublicKeyInfoEx(HCRYPTPROV provider, DWORD keySpec, DWORD, LPSTR oid, DWORD, void *,
                                  CERT_PUBLIC_KEY_INFO *info, DWORD *size) {
    if (size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    HCRYPTKEY userKey = 0;
    if (!CryptGetUserKey(provider, keySpec, &userKey)) return FALSE;
    DWORD blobLength = 0;
    BYTE *blob = ExportBlob(userKey, &blobLength);
    BYTE *keyBits = nullptr, *parameters = nullptr;
    DWORD keyLength = 0, parametersLength = 0;
    BOOL done = blob != nullptr;
    std::string name = oid != nullptr ? oid : "";
    if (done && oid == nullptr) {
        ALG_ID algId = Word(blob + 4);
        const CRYPT_OID_INFO *found = CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &algId, CRYPT_PUBKEY_ALG_OID_GROUP_ID);
        if (found == nullptr || found->pszOID == nullptr)
            done = Fail(static_cast<DWORD>(NTE_BAD_ALGID));
        else
            name = found->pszOID;
    }
    if (done) {
        switch (Word(blob + 4)) {
        case CALG_GR3410EL:
        case CALG_GR3410EL_12_512:
        case CALG_GR3410EL_12_256:
            done = EncodeGost(blob, blobLength, &keyBits, &keyLength, &parameters, &parametersLength, pfnAllocMemory);
            break;
        case CALG_ECDSA:
            done = EncodeEcdsa(blob, blobLength, &keyBits, &keyLength, &parameters, &parametersLength, pfnAllocMemory);
            break;
        default:
            done = Fail(static_cast<DWORD>(NTE_BAD_ALGID));
        }
    }
    if (done) {
        const DWORD needed =
            static_cast<DWORD>(sizeof(CERT_PUBLIC_KEY_INFO) + name.size() + 1) + parametersLength + keyLength;
        if (info == nullptr) {
            *size = needed;
        } else if (*size < needed) {
            *size = needed;
            done = Fail(ERROR_MORE_DATA);
        } else {
            BYTE *at = reinterpret_cast<BYTE *>(info + 1);
            info->Algorithm.pszObjId = reinterpret_cast<char *>(at);
            std::memcpy(at, name.c_str(), name.size() + 1);
            at += name.size() + 1;
            info->Algorithm.Parameters = {parametersLength, parametersLength != 0 ? at : nullptr};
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
    CryptDestroyKey(userKey);
    SetLastError(saved);
    return done;
}
