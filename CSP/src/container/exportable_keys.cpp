// What the exportable key format's writer and reader share: its identifiers and key-usage bits, a key's identifier,
// the key derived from a password by the PBKDF2 parameters of the token, and HMAC-SHA-256 over the authenticated
// attributes.
#include <cstring>

#include <openssl/evp.h>

#include <secmem/secmem.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "container/header.h"
#include "container/key_files.h"
#include "exportable_keys.h"

namespace zt::carrier::exportable {

const ASN1OBJID kIdData = {7, {1, 2, 840, 113549, 1, 7, 1}};
const ASN1OBJID kPkcs15Token = {8, {1, 2, 840, 113549, 1, 15, 3, 1}};
const ASN1OBJID kContentTypeAttribute = {7, {1, 2, 840, 113549, 1, 9, 3}};
const ASN1OBJID kMessageDigestAttribute = {7, {1, 2, 840, 113549, 1, 9, 4}};
const ASN1OBJID kHmacSha256 = {6, {1, 2, 840, 113549, 2, 9}};
const ASN1OBJID kSha256 = {9, {2, 16, 840, 1, 101, 3, 4, 2, 1}};
const ASN1OBJID kPbkdf2 = {7, {1, 2, 840, 113549, 1, 5, 12}};
const ASN1OBJID kAes256Cbc = {9, {2, 16, 840, 1, 101, 3, 4, 1, 42}};
const ASN1OBJID kAes256WrapPad = {9, {2, 16, 840, 1, 101, 3, 4, 1, 48}};

// Named bits count from the first octet's top bit; DER leaves out trailing zero bits.
ASN1T_PKCS15KeyUsageFlags UsageFlags(DWORD usage) {
    ASN1T_PKCS15KeyUsageFlags flags{};
    for (DWORD bit = 0; bit < 16; ++bit) {
        if ((usage & (1u << bit)) == 0) continue;
        flags.data[bit / 8] |= static_cast<ASN1OCTET>(0x80u >> (bit % 8));
        flags.numbits = bit + 1;
    }
    return flags;
}

DWORD UsageOf(const ASN1T_PKCS15KeyUsageFlags &flags) {
    DWORD usage = 0;
    for (DWORD bit = 0; bit < flags.numbits && bit < 16; ++bit)
        if ((flags.data[bit / 8] & (0x80u >> (bit % 8))) != 0) usage |= 1u << bit;
    return usage;
}

ASN1T_PKCS15CommonObjectFlags PrivateFlag() { return {1, {0x80}}; }

bool IsPrivate(const ASN1T_PKCS15CommonObjectFlags &flags) { return flags.numbits > 0 && (flags.data[0] & 0x80) != 0; }

bool PublicKeyId(_KV_CALL_CTX_ *ctx, const carrier_key &key, BYTE *id) {
    BYTE bytes[4096];
    DWORD length = sizeof bytes;
    unsigned int digestLength = 0;
    return zt::carrier::PublicKeyBytes(ctx, key, bytes, &length) &&
           EVP_Digest(bytes, length, id, &digestLength, EVP_sha256(), nullptr) == 1 && digestLength == kSha256Bytes;
}

}  // namespace zt::carrier::exportable

namespace {

using zt::carrier::exportable::kPbkdf2;

constexpr DWORD kHmacBlock = 64;
constexpr DWORD kSha256Bytes = 32;
constexpr BYTE kNullParameters[] = {0x05, 0x00};

struct Prf {
    ASN1OBJID oid;
    ALG_ID hash;
};
const Prf kPrfs[] = {
    {{9, {1, 3, 6, 1, 5, 5, 8, 1, 2}}, CALG_SHA1},   {{6, {1, 2, 840, 113549, 2, 8}}, CALG_SHA_224},
    {{6, {1, 2, 840, 113549, 2, 9}}, CALG_SHA_256},  {{6, {1, 2, 840, 113549, 2, 10}}, CALG_SHA_384},
    {{6, {1, 2, 840, 113549, 2, 11}}, CALG_SHA_512},
};

// The hash of the PRF; 0 for one the format does not know or one without its NULL parameters.
ALG_ID PrfHash(const ASN1T_PBKDF2_params &params) {
    if (!params.m.prfPresent) return CALG_SHA1;
    if (!params.prf.m.parametersPresent || params.prf.parameters.numocts != sizeof kNullParameters ||
        std::memcmp(params.prf.parameters.data, kNullParameters, sizeof kNullParameters) != 0)
        return 0;
    for (const Prf &prf : kPrfs)
        if (rtOidEqual(&prf.oid, &params.prf.algorithm)) return prf.hash;
    return 0;
}

}  // namespace

BOOL derivePBKDF2key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ASN1CTXT *codec,
                     const ASN1T_AlgorithmIdentifier *algorithm, const char *password, BYTE *key, DWORD keyLength) {
    if (container == nullptr || codec == nullptr || algorithm == nullptr || key == nullptr ||
        !rtOidEqual(&algorithm->algorithm, &kPbkdf2) || !algorithm->m.parametersPresent)
        return FALSE;
    auto pbkdf2 = reinterpret_cast<kcar_pbkdf2>(container->callbacks[KVC_CALLBACK_PBKDF2]);
    ASN1T_PBKDF2_params params{};
    if (pbkdf2 == nullptr || xd_setp(codec, algorithm->parameters.data, algorithm->parameters.numocts) != 0 ||
        asn1D_PBKDF2_params(codec, &params, ASN1EXPL, 0) != 0)
        return FALSE;
    const ASN1DynOctStr *salt = params.salt.t == T_PBKDF2_params_salt_specified ? params.salt.u.specified : nullptr;
    if (salt == nullptr || salt->numocts == 0 || params.iterationCount == 0 ||
        (params.m.keyLengthPresent && params.keyLength != keyLength))
        return FALSE;
    const ALG_ID hash = PrfHash(params);
    if (hash == 0) return FALSE;
    // Without a password the PRF still gets one byte: a zero.
    const BYTE zero = 0;
    const BYTE *secret = password != nullptr ? reinterpret_cast<const BYTE *>(password) : &zero;
    const DWORD secretLength = password != nullptr ? static_cast<DWORD>(std::strlen(password)) : 1;
    zt::SecretBytes saltCopy(salt->numocts);
    std::memcpy(saltCopy.data(), salt->data, salt->numocts);
    return pbkdf2(ctx, container, hash, secret, secretLength, saltCopy.data(), salt->numocts, params.iterationCount,
                  key, keyLength);
}

DWORD calc_hmac_sha56(_KV_CALL_CTX_ *ctx, const BYTE *key, DWORD keyLength, const BYTE *data, DWORD length, BYTE *out) {
    (void)ctx;
    if ((key == nullptr && keyLength != 0) || (data == nullptr && length != 0) || out == nullptr) return NTE_FAIL;
    zt::SecretArray<BYTE, kHmacBlock> block;
    std::memset(block.data(), 0, kHmacBlock);
    unsigned int digestLength = 0;
    if (keyLength > kHmacBlock) {
        if (EVP_Digest(key, keyLength, block.data(), &digestLength, EVP_sha256(), nullptr) != 1) return NTE_FAIL;
    } else if (keyLength != 0) {
        std::memcpy(block.data(), key, keyLength);
    }
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (md == nullptr) return NTE_NO_MEMORY;
    zt::SecretArray<BYTE, kHmacBlock> pad;
    zt::SecretArray<BYTE, kSha256Bytes> inner;
    bool ok = true;
    for (int pass = 0; pass < 2 && ok; ++pass) {
        const BYTE value = pass == 0 ? 0x36 : 0x5C;
        for (DWORD i = 0; i < kHmacBlock; ++i) pad.data()[i] = block.data()[i] ^ value;
        ok = EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(md, pad.data(), kHmacBlock) == 1 &&
             (pass == 0 ? EVP_DigestUpdate(md, data, length) : EVP_DigestUpdate(md, inner.data(), kSha256Bytes)) == 1 &&
             EVP_DigestFinal_ex(md, pass == 0 ? inner.data() : out, &digestLength) == 1;
    }
    EVP_MD_CTX_free(md);
    return ok ? 0 : NTE_FAIL;
}
