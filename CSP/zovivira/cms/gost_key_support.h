// What the GOST content-key functions share: scoped keys, hashes and codec contexts, the codes of their
// failures, the provider's key blobs and the conversions of peer keys.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <asn1rt/asn1rt.h>
#include <asn1rt/scoped_context.h>
#include <support/lasterror.h>
#include <winapi/cms_recipients.h>
#include <winapi/crypt.h>
#include <winapi/errors.h>
#include <zovivira/owned.h>

#include "fail.h"
#include "gost.h"
#include "gosttransport.h"

namespace zt::cms::gostkeys {

using zt::capi::Fail;
using zt::capi::OwnedKey;

using Bytes = std::vector<BYTE>;

constexpr DWORD kAsn1Error = CRYPT_E_ASN1_ERROR;       // what a message carries does not fit
constexpr DWORD kUnknownAlgorithm = CRYPT_E_UNKNOWN_ALGO;
constexpr DWORD kOutOfMemory = static_cast<DWORD>(E_OUTOFMEMORY);
constexpr DWORD kBadArgument = static_cast<DWORD>(E_INVALIDARG);
constexpr DWORD kUkmBytes = 32;                          // the UKM of GOST R 34.12-2015 recipients

// The KEG algorithms of GOST R 34.10-2012 keys of 256 and 512 bits.
inline constexpr char kKeg256[] = "1.2.643.7.1.1.6.1";
inline constexpr char kKeg512[] = "1.2.643.7.1.1.6.2";

// Key parameters of the provider that the published headers do not name.
constexpr DWORD kParamKeyValue = 102;   // what a derived GOST 28147-89 key carries to its twin
constexpr DWORD kModeCtrAcpkm = 32;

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

// Bytes decoded whole as one value; decoded parts live on the codec's heap or in the bytes.
template <class T>
bool Decode(ASN1CTXT *codec, int (*decode)(ASN1CTXT *, T *, ASN1TagType, int), T *value, const BYTE *data,
            DWORD length) {
    *value = T{};
    if (data == nullptr || length == 0 || xd_setp(codec, data, length) != 0) return false;
    return decode(codec, value, ASN1EXPL, 0) == 0 && codec->buffer.byteIndex == length;
}

// Dotted text of a decoded OID (empty when it does not fit).
std::string OidText(const ASN1OBJID &oid);
// A key parameter that the provider gives as text (a parameter-set OID) as an OID; NTE_NO_MEMORY when it is none.
BOOL KeyOid(HCRYPTKEY key, DWORD param, ASN1OBJID *oid);
BOOL SetKeyWord(HCRYPTKEY key, DWORD param, DWORD value);
// Bytes made by the allocation function; kOutOfMemory when it has none.
BOOL HandOut(PFN_CMSG_ALLOC allocate, const BYTE *data, DWORD length, CRYPT_DATA_BLOB *out);
// The key ALG_ID of a public-key OID in the OID table; 0 when it has none.
ALG_ID PublicKeyAlgId(const char *oid);

// The agreed key of the own key with a peer's public key information.
BOOL AgreeWith(HCRYPTPROV provider, HCRYPTKEY ownKey, const CERT_PUBLIC_KEY_INFO &peer, HCRYPTKEY *agreed);
// The same with a decoded SubjectPublicKeyInfo.
BOOL AgreeWithDecoded(HCRYPTPROV provider, HCRYPTKEY ownKey, const ASN1T_SubjectPublicKeyInfo &peer,
                      HCRYPTKEY *agreed);
// A pre-generated ephemeral key on the public key's parameter sets, its private part made.
BOOL MakeEphemeralKey(HCRYPTPROV provider, ALG_ID algId, const ASN1T_GostR3410_2012_PublicKeyParameters &parameters,
                      HCRYPTKEY *key);

// A GOST 28147-89 simple blob: UKM, wrapped key and MAC with the content's parameter set.
struct SimpleBlobParts {
    BYTE ukm[8];
    BYTE encryptedKey[32];
    BYTE mac[4];
};
// The content key exported under the agreed key, taken apart; the blob is wiped.
BOOL ExportSimpleBlob(HCRYPTKEY contentKey, HCRYPTKEY agreedKey, SimpleBlobParts *parts);
// The content key imported from the parts under the agreed key, with the content parameters' IV; the blob
// is wiped.
BOOL ImportSimpleBlob(ASN1CTXT *codec, HCRYPTPROV provider, HCRYPTKEY agreedKey, const SimpleBlobParts &parts,
                      const ASN1T_Gost28147_89_Parameters &content, HCRYPTKEY *key);

}  // namespace zt::cms::gostkeys
