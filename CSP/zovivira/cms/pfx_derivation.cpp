// Password-based keys of PKCS#12 files, made through the CryptoAPI in the caller's provider. Every secret on
// the way (password encodings, derived octets, carrier values, exported key blobs) lives in a scratch block
// that is wiped before it goes back.
#include "pfx_derivation.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>
#include <utility>

#include <secmem/secmem.h>
#include <support/codepage.h>
#include <support/lasterror.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>
#include <zovivira/exceptions.h>
#include <zovivira/owned.h>

#include "signed_internal.h"

namespace zt::cms {
namespace {

using zt::capi::OwnedKey;

// Hash parameters of the provider beyond the published ones.
constexpr DWORD kHashRestart = 11;
constexpr DWORD kHashSalt = 23;
constexpr DWORD kHashPassword = 24;
constexpr DWORD kHashIterations = 25;
constexpr DWORD kHashPbkdfDigest = 34;

constexpr char kGost89CipherOid[] = "1.2.643.2.2.31.1";
constexpr char kTransferCipherOid[] = "1.2.643.7.1.2.5.1.1";

std::atomic<PfxScratchObserver> observer{nullptr};

// A failed call below passes its code out to the entry point, which leaves it as the last error.
void Check(BOOL ok) {
    if (!ok) ZT_THROW_CRYPT(GetLastError());
}

void ReleaseScratch(void *, void *bytes, unsigned long size) {
    if (const PfxScratchObserver watch = observer.load(std::memory_order_acquire)) watch(bytes, size);
    LocalFree(bytes);
}

// Zero-filled secret bytes from the local heap, wiped before they go back to it.
SecretBytes Scratch(size_t size) {
    if (size == 0) return {};
    void *bytes = LocalAlloc(LMEM_ZEROINIT, size);
    if (bytes == nullptr) ZT_THROW_CRYPT(static_cast<DWORD>(NTE_NO_MEMORY));
    return SecretBytes(bytes, size, ReleaseScratch, nullptr, size);
}

DWORD LengthOf(const SecretBytes &bytes) { return static_cast<DWORD>(bytes.size()); }

// The entry points leave NTE_NO_MEMORY, not the layer's 87, when the heap runs out.
zt::capi::EntryPoint Entry(const char *function) { return {function, static_cast<DWORD>(NTE_NO_MEMORY)}; }

HCRYPTHASH NewHash(HCRYPTPROV provider, ALG_ID algorithm) {
    HCRYPTHASH hash = 0;
    Check(CryptCreateHash(provider, algorithm, 0, 0, &hash));
    return hash;
}

DWORD HashSize(HCRYPTHASH hash) {
    DWORD size = 0, length = sizeof size;
    Check(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE *>(&size), &length, 0));
    return size;
}

void Restart(HCRYPTHASH hash) {
    const DWORD zero = 0;
    Check(CryptSetHashParam(hash, kHashRestart, reinterpret_cast<const BYTE *>(&zero), 0));
}

void Feed(HCRYPTHASH hash, const BYTE *data, size_t length) {
    if (length != 0) Check(CryptHashData(hash, data, static_cast<DWORD>(length), 0));
}

void ReadValue(HCRYPTHASH hash, BYTE *value, DWORD size) {
    DWORD length = size;
    Check(CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0));
}

void SetDword(HCRYPTKEY key, DWORD parameter, DWORD value) {
    Check(CryptSetKeyParam(key, parameter, reinterpret_cast<const BYTE *>(&value), 0));
}

void SetText(HCRYPTKEY key, DWORD parameter, const char *text) {
    Check(CryptSetKeyParam(key, parameter, reinterpret_cast<const BYTE *>(text), 0));
}

// The 16-bit units of a password: a character above U+FFFF is its UTF-16 surrogate pair, so that no two
// passwords share units; out null counts them.
size_t PasswordUnits(const wchar_t *password, uint16_t *out) {
    size_t count = 0;
    for (const wchar_t *c = password; c != nullptr && *c != 0; ++c) {
        const uint32_t code = static_cast<uint32_t>(*c);
        if (code > 0xFFFF && code <= 0x10FFFF) {
            if (out) {
                out[count] = static_cast<uint16_t>(0xD800 + ((code - 0x10000) >> 10));
                out[count + 1] = static_cast<uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
            }
            count += 2;
        } else {
            if (out) out[count] = static_cast<uint16_t>(code);
            count += 1;
        }
    }
    return count;
}

// The password's units as octets, high octet first (with the two-octet terminator) or low octet first.
SecretBytes PasswordOctets(const wchar_t *password, bool bigEndian, bool terminated) {
    const size_t units = PasswordUnits(password, nullptr);
    SecretBytes wide = Scratch(units * sizeof(uint16_t));
    PasswordUnits(password, reinterpret_cast<uint16_t *>(wide.data()));
    SecretBytes octets = Scratch(2 * units + (terminated ? 2 : 0));
    for (size_t i = 0; i < units; ++i) {
        uint16_t unit;
        memcpy(&unit, wide.data() + 2 * i, sizeof unit);
        octets.data()[2 * i + (bigEndian ? 0 : 1)] = static_cast<BYTE>(unit >> 8);
        octets.data()[2 * i + (bigEndian ? 1 : 0)] = static_cast<BYTE>(unit);
    }
    return octets;
}

// UTF-8 without the terminator. The empty password is the one octet 0x00, a null one no octets at all, as
// PKCS#5 and other implementations take a password that was never given.
SecretBytes PasswordUtf8(const wchar_t *password) {
    if (password == nullptr) return {};
    const size_t length = wcslen(password);
    if (length == 0) return Scratch(1);
    if (length > 0x3FFFFFFF) ZT_THROW_CRYPT(ERROR_INVALID_PARAMETER);
    const int needed = WideCharToMultiByte(CP_UTF8, 0, password, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (needed <= 0) ZT_THROW_CRYPT(GetLastError());
    SecretBytes octets = Scratch(static_cast<size_t>(needed));
    if (WideCharToMultiByte(CP_UTF8, 0, password, static_cast<int>(length), reinterpret_cast<LPSTR>(octets.data()),
                            needed, nullptr, nullptr) != needed)
        ZT_THROW_CRYPT(GetLastError());
    return octets;
}

size_t BlockLength(ALG_ID hash) {
    switch (hash) {
    case CALG_SHA1:
    case CALG_SHA_224:
    case CALG_SHA_256:
        return 64;
    case CALG_SHA_384:
    case CALG_SHA_512:
        return 128;
    default:
        return 0;
    }
}

void CheckDerivationArguments(DWORD iterations, const BYTE *salt, DWORD saltLength, const BYTE *output,
                              DWORD outputLength) {
    if (output == nullptr || outputLength == 0 || iterations == 0 || (salt == nullptr && saltLength != 0))
        ZT_THROW_CRYPT(ERROR_INVALID_PARAMETER);
}

// `source` repeated to fill `length` octets at `to`.
void Repeat(BYTE *to, size_t length, const BYTE *source, size_t sourceLength) {
    for (size_t i = 0; i < length; ++i) to[i] = source[i % sourceLength];
}

void DeriveRfc7292(HCRYPTPROV provider, const wchar_t *password, ALG_ID algorithm, BYTE purpose, DWORD iterations,
                   const BYTE *salt, DWORD saltLength, BYTE *output, DWORD outputLength) {
    CheckDerivationArguments(iterations, salt, saltLength, output, outputLength);
    if (iterations > kMaxPbkdfIterations) ZT_THROW_CRYPT(static_cast<DWORD>(NTE_BAD_DATA));
    const size_t v = BlockLength(algorithm);
    if (v == 0) ZT_THROW_CRYPT(static_cast<DWORD>(NTE_BAD_ALGID));
    BYTE diversifier[128];
    memset(diversifier, purpose, v);

    const SecretBytes passwordOctets = PasswordOctets(password, true, password != nullptr);
    const size_t s = v * ((saltLength + v - 1) / v);
    const size_t p = v * ((passwordOctets.size() + v - 1) / v);
    SecretBytes block = Scratch(s + p);
    if (s != 0) Repeat(block.data(), s, salt, saltLength);
    if (p != 0) Repeat(block.data() + s, p, passwordOctets.data(), passwordOctets.size());

    OwnedHash hash(NewHash(provider, algorithm));
    const DWORD u = HashSize(hash.get());
    SecretBytes a = Scratch(u);
    SecretBytes b = Scratch(v);
    for (DWORD done = 0;;) {
        Restart(hash.get());
        Feed(hash.get(), diversifier, v);
        Feed(hash.get(), block.data(), block.size());
        ReadValue(hash.get(), a.data(), u);
        for (DWORD round = 1; round < iterations; ++round) {
            Restart(hash.get());
            Feed(hash.get(), a.data(), u);
            ReadValue(hash.get(), a.data(), u);
        }
        const DWORD take = outputLength - done < u ? outputLength - done : u;
        memcpy(output + done, a.data(), take);
        done += take;
        if (done == outputLength) break;
        // Each v-octet block of I becomes (I_j + B + 1) mod 2^8v, added as big-endian numbers.
        Repeat(b.data(), v, a.data(), u);
        for (size_t j = 0; j < block.size(); j += v) {
            unsigned carry = 1;
            for (size_t k = v; k-- > 0;) {
                const unsigned sum = block.data()[j + k] + b.data()[k] + carry;
                block.data()[j + k] = static_cast<BYTE>(sum);
                carry = sum >> 8;
            }
        }
    }
}

void DeriveKorvel(HCRYPTPROV provider, const wchar_t *password, ALG_ID algorithm, DWORD iterations,
                  const BYTE *salt, DWORD saltLength, BYTE *output, DWORD outputLength) {
    CheckDerivationArguments(iterations, salt, saltLength, output, outputLength);
    // The step counter is 16 bits wide: it never reaches a larger count.
    if (iterations > kMaxKorvelIterations) ZT_THROW_CRYPT(static_cast<DWORD>(NTE_BAD_DATA));
    OwnedHash hash(NewHash(provider, algorithm));
    const DWORD u = HashSize(hash.get());
    if (outputLength > u) ZT_THROW_CRYPT(static_cast<DWORD>(NTE_BAD_LEN));
    const SecretBytes passwordOctets = PasswordOctets(password, false, false);
    SecretBytes h = Scratch(u);
    static const BYTE first[2] = {0, 1};
    Feed(hash.get(), passwordOctets.data(), passwordOctets.size());
    Feed(hash.get(), salt, saltLength);
    Feed(hash.get(), first, sizeof first);
    ReadValue(hash.get(), h.data(), u);
    for (DWORD k = 2; k <= iterations; ++k) {
        const BYTE counter[2] = {static_cast<BYTE>(k >> 8), static_cast<BYTE>(k)};
        Restart(hash.get());
        Feed(hash.get(), h.data(), u);
        Feed(hash.get(), salt, saltLength);
        Feed(hash.get(), counter, sizeof counter);
        ReadValue(hash.get(), h.data(), u);
    }
    memcpy(output, h.data(), outputLength);
}

// A hash object of the algorithm whose value is the octets, zero-padded to its length.
HCRYPTHASH CarrierHash(HCRYPTPROV provider, ALG_ID algorithm, const BYTE *octets, size_t length) {
    OwnedHash hash(NewHash(provider, algorithm));
    SecretBytes value = Scratch(HashSize(hash.get()));
    if (length > value.size()) ZT_THROW_CRYPT(static_cast<DWORD>(NTE_BAD_LEN));
    memcpy(value.data(), octets, length);
    Check(CryptSetHashParam(hash.get(), HP_HASHVAL, value.data(), 0));
    return hash.release();
}

struct Pbes1Scheme {
    const char *oid;
    ALG_ID cipher;
    DWORD keyOctets;
};

constexpr Pbes1Scheme kPbes1Schemes[] = {
    {"1.2.840.113549.1.12.1.1", CALG_RC4, 16},        {"1.2.840.113549.1.12.1.2", CALG_RC4, 5},
    {"1.2.840.113549.1.12.1.3", CALG_3DES, 24},       {"1.2.840.113549.1.12.1.4", CALG_3DES_112, 16},
    {"1.2.840.113549.1.12.1.5", CALG_RC2, 16},        {"1.2.840.113549.1.12.1.6", CALG_RC2, 5},
    {"1.2.840.113549.1.12.1.80", CALG_G28147, 32},
};

void DerivePbes1Key(const char *oid, HCRYPTPROV provider, const wchar_t *password, DWORD iterations,
                    const BYTE *salt, DWORD saltLength, HCRYPTKEY *out) {
    if (oid == nullptr || out == nullptr) ZT_THROW_CRYPT(ERROR_INVALID_PARAMETER);
    const Pbes1Scheme *scheme = nullptr;
    for (const Pbes1Scheme &row : kPbes1Schemes)
        if (strcmp(row.oid, oid) == 0) scheme = &row;
    if (scheme == nullptr) ZT_THROW_CRYPT(static_cast<DWORD>(NTE_BAD_ALGID));
    const bool gost = scheme->cipher == CALG_G28147;
    // The salt becomes the IV, of which the provider reads 8 octets.
    if (gost && saltLength != 0 && saltLength < 8) ZT_THROW_CRYPT(static_cast<DWORD>(NTE_BAD_DATA));

    SecretBytes keyOctets = Scratch(scheme->keyOctets);
    if (gost) {
        DeriveKorvel(provider, password, CALG_GR3411, iterations, salt, saltLength, keyOctets.data(),
                     LengthOf(keyOctets));
    } else {
        DeriveRfc7292(provider, password, CALG_SHA1, kPfxKeyPurpose, iterations, salt, saltLength, keyOctets.data(),
                      LengthOf(keyOctets));
    }
    OwnedHash carrier(
        CarrierHash(provider, gost ? CALG_GR3411_2012_512 : CALG_SHA_512, keyOctets.data(), keyOctets.size()));
    const bool stream = scheme->cipher == CALG_RC2 || scheme->cipher == CALG_RC4;
    const DWORD flags = (scheme->keyOctets * 8) << 16 | (stream ? CRYPT_NO_SALT : 0) | CRYPT_EXPORTABLE;
    OwnedKey key;
    Check(CryptDeriveKey(provider, scheme->cipher, carrier.get(), flags, key.out()));
    if (gost) {
        SetText(key.get(), KP_CIPHEROID, kGost89CipherOid);
        if (salt != nullptr && saltLength != 0) Check(CryptSetKeyParam(key.get(), KP_IV, salt, 0));
    } else if (scheme->cipher != CALG_RC4) {
        SetDword(key.get(), KP_MODE, CRYPT_MODE_CBC);
        DWORD ivLength = 0;
        Check(CryptGetKeyParam(key.get(), KP_IV, nullptr, &ivLength, 0));
        SecretBytes iv = Scratch(ivLength);
        DeriveRfc7292(provider, password, CALG_SHA1, kPfxIvPurpose, iterations, salt, saltLength, iv.data(),
                      LengthOf(iv));
        Check(CryptSetKeyParam(key.get(), KP_IV, iv.data(), 0));
    }
    *out = key.release();
}

void DerivePbkdf2(HCRYPTPROV provider, const wchar_t *password, ALG_ID algorithm, DWORD iterations,
                  const BYTE *salt, DWORD saltLength, DWORD skip, CRYPT_DATA_BLOB *out) {
    if (out == nullptr || out->pbData == nullptr || out->cbData == 0 || (salt == nullptr && saltLength != 0))
        ZT_THROW_CRYPT(ERROR_INVALID_PARAMETER);
    if (iterations > kMaxPbkdfIterations) ZT_THROW_CRYPT(static_cast<DWORD>(NTE_BAD_DATA));
    if (skip > 0xFFFFFFFFu - out->cbData) ZT_THROW_CRYPT(ERROR_INVALID_PARAMETER);
    OwnedHash hash(NewHash(provider, algorithm));
    SecretBytes passwordOctets = PasswordUtf8(password);
    if (algorithm == CALG_PBKDF2) {
        const DWORD digest = CALG_SHA_256;
        Check(CryptSetHashParam(hash.get(), kHashPbkdfDigest, reinterpret_cast<const BYTE *>(&digest), 0));
    }
    // HMAC pads its key with zero octets to the block, so no octets key it exactly as one zero octet does,
    // which is the least the provider takes.
    BYTE zero = 0;
    CRYPT_DATA_BLOB secret{LengthOf(passwordOctets), passwordOctets.data()};
    if (secret.cbData == 0) secret = {1, &zero};
    Check(CryptSetHashParam(hash.get(), kHashPassword, reinterpret_cast<const BYTE *>(&secret), 0));
    Check(CryptSetHashParam(hash.get(), kHashIterations, reinterpret_cast<const BYTE *>(&iterations), 0));
    CRYPT_DATA_BLOB saltBlob{saltLength, const_cast<BYTE *>(salt)};
    Check(CryptSetHashParam(hash.get(), kHashSalt, reinterpret_cast<const BYTE *>(&saltBlob), 0));
    SecretBytes value = Scratch(static_cast<size_t>(skip) + out->cbData);
    ReadValue(hash.get(), value.data(), LengthOf(value));
    memcpy(out->pbData, value.data() + skip, out->cbData);
}

struct Pbes2Prf {
    const char *oid;
    ALG_ID pbkdf2;
    ALG_ID carrier;
    ALG_ID cipher;
    DWORD mode;
    DWORD ivLength;
};

constexpr Pbes2Prf kPbes2Prfs[] = {
    {"1.2.643.2.2.10", CALG_PBKDF2_GR3411, CALG_GR3411_2012_256, CALG_G28147, CRYPT_MODE_CFB, 8},
    {"1.2.643.7.1.1.4.1", CALG_PBKDF2_2012_256, CALG_GR3411_2012_256, CALG_G28147, CRYPT_MODE_CFB, 8},
    {"1.2.643.7.1.1.4.2", CALG_PBKDF2_2012_512, CALG_GR3411_2012_256, CALG_G28147, CRYPT_MODE_CFB, 8},
    {"1.2.840.113549.2.9", CALG_PBKDF2, CALG_SHA_256, CALG_AES_256, CRYPT_MODE_CBC, 16},
};

void DerivePbes2Key(HCRYPTPROV provider, const wchar_t *password, const char *prfOid, DWORD iterations,
                    const BYTE *salt, DWORD saltLength, const BYTE *iv, DWORD ivLength, const char *paramSetOid,
                    HCRYPTKEY *out) {
    if (prfOid == nullptr || out == nullptr) ZT_THROW_CRYPT(ERROR_INVALID_PARAMETER);
    const Pbes2Prf *prf = nullptr;
    for (const Pbes2Prf &row : kPbes2Prfs)
        if (strcmp(row.oid, prfOid) == 0) prf = &row;
    if (prf == nullptr) ZT_THROW_CRYPT(static_cast<DWORD>(NTE_BAD_ALGID));
    // The provider reads a whole IV of the cipher's length.
    if (iv == nullptr || ivLength != prf->ivLength) ZT_THROW_CRYPT(static_cast<DWORD>(NTE_BAD_DATA));
    SecretBytes keyOctets = Scratch(32);
    CRYPT_DATA_BLOB blob{LengthOf(keyOctets), keyOctets.data()};
    DerivePbkdf2(provider, password, prf->pbkdf2, iterations, salt, saltLength, 0, &blob);
    OwnedHash carrier(CarrierHash(provider, prf->carrier, keyOctets.data(), keyOctets.size()));
    OwnedKey key;
    Check(CryptDeriveKey(provider, prf->cipher, carrier.get(), 0, key.out()));
    SetDword(key.get(), KP_MODE, prf->mode);
    Check(CryptSetKeyParam(key.get(), KP_IV, iv, 0));
    if (prf->cipher == CALG_G28147) {
        SetDword(key.get(), KP_KEY_MESHING, 1);
        SetText(key.get(), KP_CIPHEROID, paramSetOid);
    }
    *out = key.release();
}

void DeriveHmacKey(HCRYPTPROV provider, const wchar_t *password, ALG_ID algorithm, DWORD iterations,
                   const BYTE *salt, DWORD saltLength, HCRYPTKEY *out) {
    if (out == nullptr) ZT_THROW_CRYPT(ERROR_INVALID_PARAMETER);
    OwnedHash hash(NewHash(provider, algorithm));
    const DWORD u = HashSize(hash.get());
    SecretBytes value = Scratch(u);
    DeriveRfc7292(provider, password, algorithm, kPfxMacPurpose, iterations, salt, saltLength, value.data(), u);
    Check(CryptSetHashParam(hash.get(), HP_HASHVAL, value.data(), 0));
    OwnedKey key;
    Check(CryptDeriveKey(provider, CALG_GENERIC_SECRET, hash.get(), (u * 8) << 16, key.out()));
    *out = key.release();
}

void MakeTransferKey(HCRYPTPROV provider, HCRYPTKEY *out, const BYTE *octets) {
    if (out == nullptr || octets == nullptr) ZT_THROW_CRYPT(ERROR_INVALID_PARAMETER);
    OwnedHash hash(NewHash(provider, CALG_GR3411_2012_256));
    Feed(hash.get(), octets, 8);
    OwnedKey key;
    Check(CryptDeriveKey(provider, CALG_G28147, hash.get(), 0, key.out()));
    SetDword(key.get(), KP_ALGID, CALG_PRO12_EXPORT);
    SetText(key.get(), KP_CIPHEROID, kTransferCipherOid);
    *out = key.release();
}

void CopyKey(HCRYPTPROV source, HCRYPTPROV destination, HCRYPTKEY key, HCRYPTKEY *out) {
    if (out == nullptr) ZT_THROW_CRYPT(ERROR_INVALID_PARAMETER);
    SecretBytes seed = Scratch(8);
    Check(CryptGenRandom(source, LengthOf(seed), seed.data()));
    OwnedKey sourceTransfer, destinationTransfer;
    MakeTransferKey(source, sourceTransfer.out(), seed.data());
    MakeTransferKey(destination, destinationTransfer.out(), seed.data());
    DWORD length = 0;
    Check(CryptExportKey(key, sourceTransfer.get(), SIMPLEBLOB, 0, nullptr, &length));
    SecretBytes blob = Scratch(length);
    Check(CryptExportKey(key, sourceTransfer.get(), SIMPLEBLOB, 0, blob.data(), &length));
    OwnedKey copy;
    Check(CryptImportKey(destination, blob.data(), length, destinationTransfer.get(), 0, copy.out()));
    *out = copy.release();
}

}  // namespace

void SetPfxScratchObserver(PfxScratchObserver watch) { observer.store(watch, std::memory_order_release); }

}  // namespace zt::cms

using namespace zt::cms;
using zt::capi::Guarded;

BOOL pfx_PasswordDeriveKeyData(HCRYPTPROV hProv, const wchar_t *password, ALG_ID hashAlgId, BYTE purpose,
                               DWORD iterations, const BYTE *salt, DWORD saltLength, BYTE *output,
                               DWORD outputLength) {
    return Guarded(Entry(__func__), FALSE, [&] {
        DeriveRfc7292(hProv, password, hashAlgId, purpose, iterations, salt, saltLength, output, outputLength);
        return TRUE;
    });
}

BOOL pfx_KorvelPasswordDeriveKeyData(HCRYPTPROV hProv, const wchar_t *password, ALG_ID hashAlgId, BYTE,
                                     DWORD iterations, const BYTE *salt, DWORD saltLength, BYTE *output,
                                     DWORD outputLength) {
    return Guarded(Entry(__func__), FALSE, [&] {
        DeriveKorvel(hProv, password, hashAlgId, iterations, salt, saltLength, output, outputLength);
        return TRUE;
    });
}

BOOL pfx_PasswordDerivePBES1EncryptKeyOidStr(const char *pbeOid, HCRYPTPROV hProv, const wchar_t *password,
                                             DWORD iterations, const BYTE *salt, DWORD saltLength, HCRYPTKEY *phKey) {
    return Guarded(Entry(__func__), FALSE, [&] {
        DerivePbes1Key(pbeOid, hProv, password, iterations, salt, saltLength, phKey);
        return TRUE;
    });
}

BOOL pfx_CreateGostKeyWithPbkdf2(HCRYPTPROV hProv, const wchar_t *password, ALG_ID pbkdf2AlgId, DWORD iterations,
                                 const BYTE *salt, DWORD saltLength, DWORD skip, CRYPT_DATA_BLOB *out) {
    return Guarded(Entry(__func__), FALSE, [&] {
        DerivePbkdf2(hProv, password, pbkdf2AlgId, iterations, salt, saltLength, skip, out);
        return TRUE;
    });
}

BOOL pfx_PasswordDerivePBES2EncryptKeyOidStr(HCRYPTPROV hProv, const wchar_t *password, const char *prfOid,
                                             DWORD iterations, const BYTE *salt, DWORD saltLength, const BYTE *iv,
                                             DWORD ivLength, const char *paramSetOid, HCRYPTKEY *phKey) {
    return Guarded(Entry(__func__), FALSE, [&] {
        DerivePbes2Key(hProv, password, prfOid, iterations, salt, saltLength, iv, ivLength, paramSetOid, phKey);
        return TRUE;
    });
}

BOOL pfx_PasswordDeriveHmacKey(HCRYPTPROV hProv, const wchar_t *password, ALG_ID hashAlgId, DWORD iterations,
                               const BYTE *salt, DWORD saltLength, HCRYPTKEY *phKey) {
    return Guarded(Entry(__func__), FALSE, [&] {
        DeriveHmacKey(hProv, password, hashAlgId, iterations, salt, saltLength, phKey);
        return TRUE;
    });
}

BOOL pfx_CreateTransferKey(HCRYPTPROV hProv, HCRYPTKEY *phKey, const BYTE *octets) {
    return Guarded(Entry(__func__), FALSE, [&] {
        MakeTransferKey(hProv, phKey, octets);
        return TRUE;
    });
}

BOOL pfx_CopySymmetricKey(HCRYPTPROV hSource, HCRYPTPROV hDestination, HCRYPTKEY hKey, HCRYPTKEY *phKey) {
    return Guarded(Entry(__func__), FALSE, [&] {
        CopyKey(hSource, hDestination, hKey, phKey);
        return TRUE;
    });
}

DWORD pfx_GetProviderType(const wchar_t *name) {
    DWORD found = 0;
    Guarded(Entry(__func__), [&] {
        if (name == nullptr) ZT_THROW_CRYPT(ERROR_INVALID_PARAMETER);
        const size_t wanted = (wcslen(name) + 1) * sizeof(wchar_t);
        for (DWORD index = 0;; ++index) {
            DWORD type = 0, size = 0;
            if (!CryptEnumProvidersW(index, nullptr, 0, &type, nullptr, &size)) return;
            if (size != wanted) continue;
            zt::SecretBytes text = Scratch(size);
            if (!CryptEnumProvidersW(index, nullptr, 0, &type, reinterpret_cast<LPWSTR>(text.data()), &size)) return;
            if (size == wanted && wcscmp(reinterpret_cast<const wchar_t *>(text.data()), name) == 0) {
                found = type;
                return;
            }
        }
    });
    return found;
}

DWORD pfx_GetDefaultProvTypeForAlgId(ALG_ID keyAlgId) {
    switch (keyAlgId) {
    case CALG_ECDSA:
    case CALG_ECDH:
        return 16;
    case CALG_GR3410EL:
    case CALG_DH_EL_SF:
        return 75;
    case CALG_GR3410EL_12_256:
    case CALG_DH_GR3410_12_256_SF:
        return 80;
    case CALG_GR3410EL_12_512:
    case CALG_DH_GR3410_12_512_SF:
        return 81;
    default:
        return 24;
    }
}
