// What the writer and the reader of the exportable key format share inside the container storage: the object
// identifiers of the format, the usage bits of its key objects and a key's public value as plain bytes.
#pragma once

#include <winapi/types.h>

#include "carrier/open_container.h"
#include "cms.h"
#include "pkcs15.h"

namespace zt::carrier::exportable {

extern const ASN1OBJID kIdData;
extern const ASN1OBJID kPkcs15Token;
extern const ASN1OBJID kContentTypeAttribute;
extern const ASN1OBJID kMessageDigestAttribute;
extern const ASN1OBJID kHmacSha256;
extern const ASN1OBJID kSha256;
extern const ASN1OBJID kPbkdf2;
extern const ASN1OBJID kAes256Cbc;
extern const ASN1OBJID kAes256WrapPad;

constexpr DWORD kContentKeyBytes = 32;
constexpr DWORD kMacKeyBytes = 40;
constexpr DWORD kKeyIdBytes = 8;
constexpr DWORD kIvBytes = 16;
constexpr DWORD kLayerIvBytes = 8;
constexpr DWORD kSha256Bytes = 32;
constexpr DWORD kSeedBytes = 44;
constexpr DWORD kMaskBytes = 32;
constexpr DWORD kStatusBytes = 12;
constexpr DWORD kMaskMacBytes = 16;

// Bits of a PKCS#15 key usage.
enum Usage : DWORD {
    kEncrypt = 1u << 0,
    kDecrypt = 1u << 1,
    kSign = 1u << 2,
    kSignRecover = 1u << 3,
    kWrap = 1u << 4,
    kUnwrap = 1u << 5,
    kVerify = 1u << 6,
    kVerifyRecover = 1u << 7,
};
ASN1T_PKCS15KeyUsageFlags UsageFlags(DWORD usage);
DWORD UsageOf(const ASN1T_PKCS15KeyUsageFlags &flags);
// The object flag "private", alone.
ASN1T_PKCS15CommonObjectFlags PrivateFlag();
bool IsPrivate(const ASN1T_PKCS15CommonObjectFlags &flags);

// SHA-256 of the public key as the format identifies it (zt::carrier::PublicKeyBytes).
bool PublicKeyId(_KV_CALL_CTX_ *ctx, const carrier_key &key, BYTE *id);

}  // namespace zt::carrier::exportable

/* The exportable key and mask files of the pending key set, in the codec context's memory. */
DWORD format_foreign_master(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                            struct PRSGenerator *generator, const kcar_password *password, ASN1CTXT *codec,
                            BYTE **keyFile, DWORD *keyFileLength, BYTE **maskFile, DWORD *maskFileLength);
BOOL decrypt_KEK_encryptedKey_on_password(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                          ASN1CTXT *codec, ASN1T_KEKRecipientInfo *recipient,
                                          const ASN1T_PKCS15KeyManagementInfo *management);
BOOL check_and_decrypt_EncryptedContentInfo(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, const BYTE *contentKey,
                                            ASN1T_EncryptedContentInfo *info);
