// Keys of PFX files made from the password and the algorithm identifiers a file carries, the parameters
// written for them, and the integrity MAC over the authenticated safe.
#include "fail.h"
#include "pfx_internal.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <secmem/secmem.h>
#include <support/codepage.h>
#include <support/registry.h>
#include <support/trace.h>
#include <cms/pfx.h>
#include <zovivira/capi.h>

#include "pfx_derivation.h"
#include "trace.h"

namespace zt::cms::pfx {
namespace {

constexpr char kPrfStreebog512[] = "1.2.643.7.1.1.4.2";
constexpr char kPrfHmacSha256[] = "1.2.840.113549.2.9";
constexpr char kGost28147[] = "1.2.643.2.2.21";
constexpr char kAes256Cbc[] = "2.16.840.1.101.3.4.1.42";
constexpr char kParamSetTc26Z[] = "1.2.643.7.1.2.5.1.1";
constexpr DWORD kPbes2SaltBytes = 32;
constexpr DWORD kPbes1SaltBytes = 16;
constexpr DWORD kAesIvBytes = 16;
constexpr DWORD kGostMacKeyOffset = 64;
constexpr DWORD kGostMacKeyBytes = 32;

// The cipher of a PBES2 scheme with its IV and parameter set, as the derivation takes them.
struct _PFX_ENCRYPTION_PARAMS_ {
    DWORD cipher = 0;
    const asn1data::ASN1T_Gost28147_89_Parameters *gost = nullptr;
    const asn1data::ASN1T_AES_IV *aes = nullptr;
};

BOOL Asn1Fail(const char *text) { return FailWith(CRYPT_E_ASN1_ERROR, text); }

// Counts from a file outside 1 ... the limit fail before any derivation.
bool CountInBounds(long long count, long limit) { return count >= 1 && count <= limit; }

bool IsGostPrf(const std::string &prf) {
    return prf == "1.2.643.2.2.10" || prf == "1.2.643.7.1.1.4.1" || prf == kPrfStreebog512;
}

bool RawParameters(const asn1data::ASN1T_AlgorithmIdentifier &alg) {
    return alg.m.parametersPresent && alg.parameters.numocts != 0 && alg.parameters.data != nullptr;
}

void SetRawParameters(asn1data::ASN1T_AlgorithmIdentifier *alg, const BYTE *der, size_t length) {
    alg->m.parametersPresent = 1;
    alg->parameters.data = der;
    alg->parameters.numocts = static_cast<ASN1UINT>(length);
    alg->parameters.decoded = nullptr;
}

// Encodes a value onto the codec's heap.
template <class T>
const BYTE *EncodeOnHeap(ASN1CTXT *codec, int (*encode)(ASN1CTXT *, T *, ASN1TagType), T *value, size_t *length) {
    Bytes der;
    if (!Encode(codec, encode, value, &der)) return nullptr;
    *length = der.size();
    return HeapCopy(codec, der.data(), der.size());
}

BYTE *RandomOnHeap(ASN1CTXT *codec, HCRYPTPROV provider, DWORD length) {
    auto *bytes = static_cast<BYTE *>(rtMemHeapAllocZ(codec, length));
    if (bytes == nullptr) return Fail(NTE_NO_MEMORY);
    if (!CryptGenRandom(provider, length, bytes)) return nullptr;
    return bytes;
}

BOOL pfx_PasswordDerivePBES1EncryptKeyAsnObjId(const ASN1OBJID &oid, HCRYPTPROV provider, const wchar_t *password,
                                               DWORD iterations, const BYTE *salt, DWORD saltLength,
                                               HCRYPTKEY *key) {
    const std::string text = OidText(oid);
    if (text.empty()) return Asn1Fail("error decoding PBE algorithm");
    if (!pfx_PasswordDerivePBES1EncryptKeyOidStr(text.c_str(), provider, password, iterations, salt, saltLength,
                                                  key))
        return Failed("pfx_PasswordDerivePBES1EncryptKeyOidStr");
    return TRUE;
}

BOOL pfx_PasswordDerivePBES2EncryptKeyAsnObjId(const asn1data::ASN1T_PBKDF2_params &kdf,
                                               const _PFX_ENCRYPTION_PARAMS_ &params, HCRYPTPROV provider,
                                               const wchar_t *password, HCRYPTKEY *key) {
    const std::string prf = OidText(kdf.prf.algorithm);
    if (prf.empty()) return Asn1Fail("error decoding prf algorithm");
    std::string paramSet;
    const BYTE *iv = nullptr;
    DWORD ivLength = 0;
    if (params.cipher == CALG_G28147) {
        paramSet = OidText(params.gost->encryptionParamSet);
        if (paramSet.empty()) return Asn1Fail("error decoding encryption paramset");
        iv = params.gost->iv.data;
        ivLength = params.gost->iv.numocts;
    } else if (params.cipher == CALG_AES_256) {
        iv = params.aes->data;
        ivLength = params.aes->numocts;
    } else {
        return FailWith(ERROR_INVALID_PARAMETER, "PBES2 cipher unsupported");
    }
    // The derivation picks its cipher by the PRF: a scheme whose cipher does not go with it would get a key
    // of the other cipher.
    if ((params.cipher == CALG_G28147) != IsGostPrf(prf) ||
        (params.cipher == CALG_AES_256 && prf != kPrfHmacSha256))
        return FailWith(NTE_BAD_ALGID, "PBES2 prf does not fit the encryption scheme");
    const ASN1TDynOctStr &salt = *kdf.salt.u.specified;
    if (!pfx_PasswordDerivePBES2EncryptKeyOidStr(provider, password, prf.c_str(), kdf.iterationCount, salt.data,
                                                  salt.numocts, iv, ivLength,
                                                  paramSet.empty() ? nullptr : paramSet.c_str(), key))
        return Failed("pfx_PasswordDerivePBES2EncryptKeyOidStr");
    return TRUE;
}

BOOL pfx_PasswordDerivePBES1EncryptKey(ASN1CTXT *codec, const asn1data::ASN1T_AlgorithmIdentifier &alg,
                                       HCRYPTPROV provider, const wchar_t *password, HCRYPTKEY *key) {
    if (!RawParameters(alg)) return Asn1Fail("contentEncryptionAlgorithm parameters not present");
    asn1data::ASN1T_PbeParams params;
    if (!Decode(codec, asn1data::asn1D_PbeParams, &params, alg.parameters.data, alg.parameters.numocts))
        return Asn1Fail("PbeParams bad params");
    const bool korvel = OidText(alg.algorithm) == kKorvelPbe;
    const long limit = korvel && IterationLimit() > kKorvelIterationLimit ? kKorvelIterationLimit : IterationLimit();
    if (!CountInBounds(params.iterations, limit)) return Asn1Fail("PBE iteration count out of bounds");
    return pfx_PasswordDerivePBES1EncryptKeyAsnObjId(alg.algorithm, provider, password,
                                                     static_cast<DWORD>(params.iterations), params.salt.data,
                                                     params.salt.numocts, key);
}

BOOL pfx_PasswordDerivePBES2EncryptKey(ASN1CTXT *codec, const asn1data::ASN1T_AlgorithmIdentifier &alg,
                                       HCRYPTPROV provider, const wchar_t *password, HCRYPTKEY *key) {
    using namespace asn1data;
    if (!RawParameters(alg)) return Asn1Fail("contentEncryptionAlgorithm parameters not present");
    ASN1T_PBES2_params pbes2;
    if (!Decode(codec, asn1D_PBES2_params, &pbes2, alg.parameters.data, alg.parameters.numocts))
        return Asn1Fail("PBES2 bad params");
    if (OidText(pbes2.keyDerivationFunc.algorithm) != kIdPbkdf2) return Asn1Fail("PBES2 keyDerivationAlg unsupported");
    ASN1T_PBKDF2_params kdf;
    if (!RawParameters(pbes2.keyDerivationFunc) ||
        !Decode(codec, asn1D_PBKDF2_params, &kdf, pbes2.keyDerivationFunc.parameters.data,
                pbes2.keyDerivationFunc.parameters.numocts))
        return Asn1Fail("PBKDF2 bad params");
    if (kdf.salt.t != T_PBKDF2_params_salt_specified || kdf.salt.u.specified == nullptr)
        return Asn1Fail("PBES2 salt source unsupported");
    if (!kdf.m.prfPresent) return Asn1Fail("prf not present in PBKDF2_params");
    if (kdf.prf.m.parametersPresent &&
        (kdf.prf.parameters.numocts != sizeof kDerNull ||
         std::memcmp(kdf.prf.parameters.data, kDerNull, sizeof kDerNull) != 0))
        return Asn1Fail("unsupported prf params");
    if (kdf.m.keyLengthPresent && kdf.keyLength != 32) return Asn1Fail("pbkdf2 keylength unsupported");

    _PFX_ENCRYPTION_PARAMS_ params;
    ASN1T_Gost28147_89_Parameters gost;
    ASN1T_AES_IV aes{};
    const std::string scheme = OidText(pbes2.encryptionScheme.algorithm);
    const BYTE *schemeDer = pbes2.encryptionScheme.parameters.data;
    const ASN1UINT schemeLength = pbes2.encryptionScheme.parameters.numocts;
    if (scheme == kGost28147) {
        if (!RawParameters(pbes2.encryptionScheme) ||
            !Decode(codec, asn1D_Gost28147_89_Parameters, &gost, schemeDer, schemeLength) ||
            gost.iv.numocts != kGostIvBytes)
            return Asn1Fail("Gost28147_89_Parameters - bad IV length");
        params.cipher = CALG_G28147;
        params.gost = &gost;
    } else if (scheme == kAes256Cbc) {
        if (!RawParameters(pbes2.encryptionScheme) || !Decode(codec, asn1D_AES_IV, &aes, schemeDer, schemeLength) ||
            aes.numocts != kAesIvBytes)
            return Asn1Fail("AES_IV - bad IV length");
        params.cipher = CALG_AES_256;
        params.aes = &aes;
    } else {
        return Asn1Fail("PBES2 encryptionScheme unsupported");
    }
    if (!CountInBounds(kdf.iterationCount, IterationLimit())) return Asn1Fail("PBKDF2 iteration count out of bounds");
    return pfx_PasswordDerivePBES2EncryptKeyAsnObjId(kdf, params, provider, password, key);
}

// The identifier's parameters as a typed value that the codec writes: it takes no octets in the place of an
// identifier it knows (GOST 28147-89), and only octets for one it does not (PBES2, PBKDF2).
void SetTypedParameters(asn1data::ASN1T_AlgorithmIdentifier *alg, void *value) {
    alg->m.parametersPresent = 1;
    alg->parameters.data = nullptr;
    alg->parameters.numocts = 0;
    alg->parameters.decoded = value;
}

BOOL pfx_FillPbes2ParamsAndDeriveKey(ASN1CTXT *codec, HCRYPTPROV provider, const wchar_t *password,
                                     asn1data::ASN1T_AlgorithmIdentifier *alg, HCRYPTKEY *key) {
    using namespace asn1data;
    // pfx_FillPbkdf2Params
    auto *kdf = HeapNew<ASN1T_PBKDF2_params>(codec);
    auto *salt = HeapNew<ASN1TDynOctStr>(codec);
    const BYTE *saltBytes = RandomOnHeap(codec, provider, kPbes2SaltBytes);
    if (kdf == nullptr || salt == nullptr || saltBytes == nullptr) return Failed("pfx_FillPbkdf2Params");
    salt->data = saltBytes;
    salt->numocts = kPbes2SaltBytes;
    kdf->salt.t = T_PBKDF2_params_salt_specified;
    kdf->salt.u.specified = salt;
    kdf->iterationCount = kWrittenIterations;
    kdf->m.prfPresent = 1;
    if (!SetOid(kPrfStreebog512, &kdf->prf.algorithm)) return Failed("pfx_FillPbkdf2Params");
    SetRawParameters(&kdf->prf, kDerNull, sizeof kDerNull);

    // pfx_FillGost28147_89Params
    auto *gost = HeapNew<ASN1T_Gost28147_89_Parameters>(codec);
    if (gost == nullptr) return Failed("pfx_FillGost28147_89Params");
    if (!CryptGenRandom(provider, kGostIvBytes, gost->iv.data)) return Failed("pfx_FillGost28147_89Params");
    gost->iv.numocts = kGostIvBytes;
    if (!SetOid(kParamSetTc26Z, &gost->encryptionParamSet)) return Failed("pfx_FillGost28147_89Params");

    // pfx_EncodeToPbes2Params
    auto *pbes2 = HeapNew<ASN1T_PBES2_params>(codec);
    if (pbes2 == nullptr || !SetOid(kIdPbkdf2, &pbes2->keyDerivationFunc.algorithm) ||
        !SetOid(kGost28147, &pbes2->encryptionScheme.algorithm))
        return Failed("pfx_EncodeToPbes2Params");
    size_t kdfLength = 0;
    const BYTE *kdfDer = EncodeOnHeap(codec, asn1E_PBKDF2_params, kdf, &kdfLength);
    if (kdfDer == nullptr) return FailWith(CRYPT_E_ASN1_ERROR, "pfx_FillPbkdf2Params failed");
    SetRawParameters(&pbes2->keyDerivationFunc, kdfDer, kdfLength);
    SetTypedParameters(&pbes2->encryptionScheme, gost);
    size_t pbes2Length = 0;
    const BYTE *pbes2Der = EncodeOnHeap(codec, asn1E_PBES2_params, pbes2, &pbes2Length);
    if (pbes2Der == nullptr) return FailWith(CRYPT_E_ASN1_ERROR, "pfx_EncodeToPbes2Params failed");
    SetRawParameters(alg, pbes2Der, pbes2Length);

    _PFX_ENCRYPTION_PARAMS_ params;
    params.cipher = CALG_G28147;
    params.gost = gost;
    return pfx_PasswordDerivePBES2EncryptKeyAsnObjId(*kdf, params, provider, password, key);
}

BOOL pfx_FillPbes1ParamsAndDeriveKey(ASN1CTXT *codec, HCRYPTPROV provider, const wchar_t *password,
                                     asn1data::ASN1T_AlgorithmIdentifier *alg, HCRYPTKEY *key) {
    asn1data::ASN1T_PbeParams params;
    const BYTE *salt = RandomOnHeap(codec, provider, kPbes1SaltBytes);
    if (salt == nullptr) return Failed("pfx_FillPbes1Params");
    params.salt.data = salt;
    params.salt.numocts = kPbes1SaltBytes;
    params.iterations = kWrittenIterations;
    size_t length = 0;
    const BYTE *der = EncodeOnHeap(codec, asn1data::asn1E_PbeParams, &params, &length);
    if (der == nullptr) return FailWith(CRYPT_E_ASN1_ERROR, "pfx_FillPbes1Params failed");
    SetRawParameters(alg, der, length);
    return pfx_PasswordDerivePBES1EncryptKeyAsnObjId(alg->algorithm, provider, password, kWrittenIterations, salt,
                                                     kPbes1SaltBytes, key);
}

struct GostMac {
    ALG_ID hash, pbkdf2, hmac;
};
const GostMac kGostMacs[] = {{0x801E, 0x8040, 0x8037}, {0x8021, 0x803B, 0x8038}, {0x8022, 0x803A, 0x8039}};

// pfx_CreateGostHmac: the key from octets 64 to 95 of PBKDF2 over the UTF-8 password.
BOOL pfx_CreateGostHmac(HCRYPTPROV provider, const GostMac &mac, const wchar_t *password, DWORD iterations,
                        const asn1data::ASN1T_MacData &macData, Hash *hash) {
    zt::SecretBytes key(kGostMacKeyBytes);
    CRYPT_DATA_BLOB blob{kGostMacKeyBytes, key.data()};
    if (!pfx_CreateGostKeyWithPbkdf2(provider, password, mac.pbkdf2, iterations, macData.macSalt.data,
                                     macData.macSalt.numocts, kGostMacKeyOffset, &blob))
        return Failed("pfx_CreateGostKeyWithPbkdf2");
    if (!CryptCreateHash(provider, mac.hmac, 0, 0, hash->out()) ||
        !CryptSetHashParam(hash->get(), HP_HMAC_KEY_VALUE, reinterpret_cast<const BYTE *>(&blob), 0))
        return Failed("pfx_CreateGostHmac");
    return TRUE;
}

// pfx_CreateForeignHmac: the RFC 7292 MAC key (ID 3) of the digest.
BOOL pfx_CreateForeignHmac(HCRYPTPROV provider, ALG_ID digest, const wchar_t *password, DWORD iterations,
                           const asn1data::ASN1T_MacData &macData, Key *key, Hash *hash) {
    if (!pfx_PasswordDeriveHmacKey(provider, password, digest, iterations, macData.macSalt.data,
                                   macData.macSalt.numocts, key->out()))
        return Failed("pfx_PasswordDeriveHmacKey");
    HMAC_INFO info{digest, nullptr, 0, nullptr, 0};
    if (!CryptCreateHash(provider, CALG_HMAC, key->get(), 0, hash->out()) ||
        !CryptSetHashParam(hash->get(), HP_HMAC_INFO, reinterpret_cast<const BYTE *>(&info), 0))
        return Failed("pfx_CreateForeignHmac");
    return TRUE;
}

}  // namespace

void Trace(const char *text) { zt::capi::TraceError("pfx", "() pfx - %s", text); }

void TraceStep(const char *step) { zt::capi::TraceError("pfx", "() pfx - %s failed", step); }

BOOL Failed(const char *step) {
    const DWORD saved = GetLastError();
    TraceStep(step);
    return Fail(saved);
}

BOOL FailWith(DWORD code, const char *text) {
    Trace(text);
    return Fail(code);
}

long IterationLimit() {
    long value = 0;
    if (support_registry_get_long("\\config\\Parameters\\PfxMaxIterations", &value) != 0 || value < 1)
        return kDefaultIterationLimit;
    return value;
}

bool ForceTc26Pfx() {
    static std::once_flag once;
    static bool forced = false;
    std::call_once(once, [] {
        long value = 0;
        forced = support_registry_get_long("\\config\\Parameters\\forceTC26PFX", &value) == 0 && value != 0;
    });
    return forced;
}

std::string OidText(const ASN1OBJID &oid) {
    char text[256];
    const char *made = rtOidToStr(oid.numids, oid.subid, text, sizeof text);
    return made != nullptr ? std::string(made) : std::string();
}

bool SetOid(const char *dotted, ASN1OBJID *oid) { return rtStrToOid(dotted, oid) == 0; }

const BYTE *HeapCopy(ASN1CTXT *codec, const BYTE *data, size_t length) {
    auto *copy = static_cast<BYTE *>(rtMemHeapAlloc(codec, length == 0 ? 1 : length));
    if (copy == nullptr) return Fail(NTE_NO_MEMORY);
    if (length != 0) std::memcpy(copy, data, length);
    return copy;
}

BOOL ProviderText(HCRYPTPROV provider, DWORD param, std::wstring *text) {
    DWORD size = 0;
    if (!CryptGetProvParam(provider, param, nullptr, &size, 0)) return Failed("CryptGetProvParam");
    std::vector<char> bytes(size + 1);
    if (!CryptGetProvParam(provider, param, reinterpret_cast<BYTE *>(bytes.data()), &size, 0))
        return Failed("CryptGetProvParam");
    const int units = MultiByteToWideChar(0, 0, bytes.data(), -1, nullptr, 0);
    if (units <= 0) return Failed("MultiByteToWideChar");
    std::vector<wchar_t> wide(static_cast<size_t>(units));
    if (MultiByteToWideChar(0, 0, bytes.data(), -1, wide.data(), units) <= 0) return Failed("MultiByteToWideChar");
    *text = wide.data();
    return TRUE;
}

Key::~Key() {
    if (h_ == 0) return;
    const DWORD saved = GetLastError();
    CryptDestroyKey(h_);
    SetLastError(saved);
}
HCRYPTKEY *Key::out() {
    if (h_ != 0) {
        const DWORD saved = GetLastError();
        CryptDestroyKey(h_);
        SetLastError(saved);
        h_ = 0;
    }
    return &h_;
}
Hash::~Hash() {
    if (h_ == 0) return;
    const DWORD saved = GetLastError();
    CryptDestroyHash(h_);
    SetLastError(saved);
}
Provider::~Provider() {
    if (h_ == 0) return;
    const DWORD saved = GetLastError();
    CryptReleaseContext(h_, 0);
    SetLastError(saved);
}
HCRYPTPROV *Provider::out() {
    if (h_ != 0) {
        const DWORD saved = GetLastError();
        CryptReleaseContext(h_, 0);
        SetLastError(saved);
        h_ = 0;
    }
    return &h_;
}
bool Provider::AcquireVerify() {
    return CryptAcquireContextA(out(), nullptr, nullptr, kGostProviderType, CRYPT_VERIFYCONTEXT) != FALSE;
}

BOOL pfx_PasswordDeriveEncryptKeyFromAlgIdentifier(ASN1CTXT *codec, const asn1data::ASN1T_AlgorithmIdentifier &alg,
                                                   HCRYPTPROV provider, const wchar_t *password, HCRYPTKEY *key) {
    if (OidText(alg.algorithm) != kIdPbes2) {
        if (!pfx_PasswordDerivePBES1EncryptKey(codec, alg, provider, password, key))
            return Failed("pfx_PasswordDerivePBES1EncryptKey");
        return TRUE;
    }
    if (!pfx_PasswordDerivePBES2EncryptKey(codec, alg, provider, password, key))
        return Failed("pfx_PasswordDerivePBES2EncryptKey");
    return TRUE;
}

BOOL pfx_FillContentEncAlgParamsAndDeriveKey(ASN1CTXT *codec, HCRYPTPROV provider, const wchar_t *password,
                                             asn1data::ASN1T_AlgorithmIdentifier *alg, HCRYPTKEY *key) {
    if (OidText(alg->algorithm) == kIdPbes2) return pfx_FillPbes2ParamsAndDeriveKey(codec, provider, password, alg, key);
    return pfx_FillPbes1ParamsAndDeriveKey(codec, provider, password, alg, key);
}

BOOL pfx_CalculateMac(ASN1CTXT *codec, asn1data::ASN1T_MacData *macData, const BYTE *data, DWORD length,
                      const wchar_t *password, DWORD mode) {
    if ((mode != MAC_SAVE_MODE && mode != MAC_CHECK_MODE) || codec == nullptr || macData == nullptr ||
        (data == nullptr && length != 0))
        return FailWith(ERROR_INVALID_PARAMETER, "pfx_CalculateMac - invalid arguments");
    const std::string oid = OidText(macData->mac.digestAlgorithm.algorithm);
    if (oid.empty()) return Asn1Fail("error decoding digest algorithm");
    const ALG_ID digest = CertOIDToAlgId(oid.c_str());
    if (digest == 0) return FailWith(NTE_BAD_ALGID, "unknown digest algorithm");
    if (!CountInBounds(macData->iterations, IterationLimit())) return Asn1Fail("MAC iteration count out of bounds");
    const auto iterations = static_cast<DWORD>(macData->iterations);

    Provider provider;
    if (!provider.AcquireVerify()) return Failed("CryptAcquireContextA");
    if (mode == MAC_SAVE_MODE) {
        const BYTE *salt = RandomOnHeap(codec, provider.get(), macData->macSalt.numocts);
        if (salt == nullptr) return Failed("CryptGenRandom");
        macData->macSalt.data = salt;
    }
    Key key;
    Hash hash;
    const GostMac *gost = nullptr;
    for (const GostMac &candidate : kGostMacs)
        if (candidate.hash == digest) gost = &candidate;
    const BOOL keyed = gost != nullptr
                           ? pfx_CreateGostHmac(provider.get(), *gost, password, iterations, *macData, &hash)
                           : pfx_CreateForeignHmac(provider.get(), digest, password, iterations, *macData, &key, &hash);
    if (!keyed) return FALSE;
    if (!CryptHashData(hash.get(), data, length, 0)) return Failed("CryptHashData");
    BYTE value[64];
    DWORD valueLength = sizeof value;
    if (!CryptGetHashParam(hash.get(), HP_HASHVAL, value, &valueLength, 0)) return Failed("CryptGetHashParam");
    if (mode == MAC_SAVE_MODE) {
        const BYTE *stored = HeapCopy(codec, value, valueLength);
        if (stored == nullptr) return Failed("pfx_CalculateMac");
        macData->mac.digest.data = stored;
        macData->mac.digest.numocts = valueLength;
        return TRUE;
    }
    if (macData->mac.digest.numocts != valueLength ||
        std::memcmp(macData->mac.digest.data, value, valueLength) != 0)
        return FailWith(ERROR_INVALID_PASSWORD, "bad MAC");
    return TRUE;
}

}  // namespace zt::cms::pfx
