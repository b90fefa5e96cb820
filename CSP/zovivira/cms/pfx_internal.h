// What PFX import and export share: the keys made from a PFX's algorithm identifiers and the password, the
// parameters written for them, the integrity MAC, the trace lines of their steps and scoped handles.
#pragma once

#include <asn1data/cms.h>
#include <asn1data/gostsyntax.h>
#include <asn1data/pkcs12.h>
#include <asn1data/pkcs8.h>
#include <asn1rt/asn1rt.h>
#include <asn1rt/scoped_context.h>
#include <support/lasterror.h>
#include <winapi/crypt.h>
#include <winapi/errors.h>

#include <new>
#include <string>
#include <vector>

#include "fail.h"

namespace zt::cms::pfx {

using zt::capi::Fail;

using Bytes = std::vector<BYTE>;

constexpr DWORD MAC_SAVE_MODE = 0;
constexpr DWORD MAC_CHECK_MODE = 1;
constexpr DWORD kGostProviderType = 80;
constexpr DWORD kWrittenIterations = 2000;
// The largest count a file may give (MAC, PbeParams, PBKDF2) unless the configuration sets another.
constexpr long kDefaultIterationLimit = 1000000;
// The vendor GOST PBE's 16-bit counter ends at this count.
constexpr long kKorvelIterationLimit = 65534;
constexpr DWORD kGostIvBytes = 8;
inline constexpr BYTE kDerNull[] = {0x05, 0x00};

inline constexpr char kIdPbes2[] = "1.2.840.113549.1.5.13";
inline constexpr char kIdPbkdf2[] = "1.2.840.113549.1.5.12";
inline constexpr char kKorvelPbe[] = "1.2.840.113549.1.12.1.80";
inline constexpr char kTripleDesPbe[] = "1.2.840.113549.1.12.1.3";
inline constexpr char kRc2Pbe[] = "1.2.840.113549.1.12.1.6";

// "() pfx - <text>" at error level 1 of the layer's trace; never with passwords or key octets.
void Trace(const char *text);
// "() pfx - <step> failed".
void TraceStep(const char *step);
// The trace of a failed step; answers FALSE and keeps the last error.
BOOL Failed(const char *step);
// Sets the code, traces the text and answers FALSE.
BOOL FailWith(DWORD code, const char *text);

// The bound of iteration counts read from files: "\config\Parameters\PfxMaxIterations", else 1,000,000.
long IterationLimit();
// Whether exports write PBES2 and a GOST R 34.11-2012 MAC ("\config\Parameters\forceTC26PFX"), read once.
bool ForceTc26Pfx();

// Dotted text of an OID; empty when it does not fit.
std::string OidText(const ASN1OBJID &oid);
bool SetOid(const char *dotted, ASN1OBJID *oid);

// A key, hash or provider handle released at the end of its scope; the last error survives the release.
class Key {
public:
    Key() = default;
    ~Key();
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    HCRYPTKEY get() const { return h_; }
    HCRYPTKEY *out();
    HCRYPTKEY release() {
        HCRYPTKEY h = h_;
        h_ = 0;
        return h;
    }

private:
    HCRYPTKEY h_ = 0;
};
class Hash {
public:
    Hash() = default;
    ~Hash();
    Hash(const Hash &) = delete;
    Hash &operator=(const Hash &) = delete;
    HCRYPTHASH get() const { return h_; }
    HCRYPTHASH *out() { return &h_; }

private:
    HCRYPTHASH h_ = 0;
};
class Provider {
public:
    Provider() = default;
    ~Provider();
    Provider(const Provider &) = delete;
    Provider &operator=(const Provider &) = delete;
    HCRYPTPROV get() const { return h_; }
    HCRYPTPROV *out();
    HCRYPTPROV release() {
        HCRYPTPROV h = h_;
        h_ = 0;
        return h;
    }
    // A verify-only context of the GOST provider.
    bool AcquireVerify();

private:
    HCRYPTPROV h_ = 0;
};

// Bytes decoded whole as one value, its parts on the codec's heap or in the bytes.
template <class T>
bool Decode(ASN1CTXT *codec, int (*decode)(ASN1CTXT *, T *, ASN1TagType, int), T *value, const BYTE *data,
            size_t length) {
    if (data == nullptr || length == 0 || xd_setp(codec, data, static_cast<int>(length)) != 0) return false;
    return decode(codec, value, ASN1EXPL, 0) == 0 && codec->buffer.byteIndex == length;
}
// A value's DER; false when the encoder fails.
template <class T>
bool Encode(ASN1CTXT *codec, int (*encode)(ASN1CTXT *, T *, ASN1TagType), T *value, Bytes *out) {
    if (xe_setp(codec, nullptr, 0) != 0) return false;
    const int length = encode(codec, value, ASN1EXPL);
    if (length < 0) return false;
    const ASN1OCTET *at = xe_getp(codec);
    out->assign(at, at + length);
    return true;
}
// Octets copied onto the codec's heap (wiped with the heap when it goes).
const BYTE *HeapCopy(ASN1CTXT *codec, const BYTE *data, size_t length);
// A value made on the codec's heap, gone with it (never destroyed); null with NTE_NO_MEMORY.
template <class T>
T *HeapNew(ASN1CTXT *codec) {
    void *at = rtMemHeapAllocZ(codec, sizeof(T));
    if (at == nullptr) return Fail(NTE_NO_MEMORY);
    return new (at) T();
}
// A text parameter of the provider (PP_CONTAINER, PP_UNIQUE_CONTAINER) converted from the code page.
BOOL ProviderText(HCRYPTPROV provider, DWORD param, std::wstring *text);

// The key of a bag's or a safe's algorithm identifier and the password, made in provider.
BOOL pfx_PasswordDeriveEncryptKeyFromAlgIdentifier(ASN1CTXT *codec, const asn1data::ASN1T_AlgorithmIdentifier &alg,
                                                   HCRYPTPROV provider, const wchar_t *password, HCRYPTKEY *key);
// Fills the parameters of alg, whose OID the caller set, for writing and derives the key of them.
BOOL pfx_FillContentEncAlgParamsAndDeriveKey(ASN1CTXT *codec, HCRYPTPROV provider, const wchar_t *password,
                                             asn1data::ASN1T_AlgorithmIdentifier *alg, HCRYPTKEY *key);
// The MAC over data: written into macData (salt and digest) or checked against it (86 on a mismatch).
BOOL pfx_CalculateMac(ASN1CTXT *codec, asn1data::ASN1T_MacData *macData, const BYTE *data, DWORD length,
                      const wchar_t *password, DWORD mode);

}  // namespace zt::cms::pfx
