// Password-based keys of PKCS#12 files: RFC 7292 B.2 against libcrypto's PKCS#12 code, the GOST R 34.11-94
// derivation against a recomputation over the GOST engine's digest, PBKDF2 against libcrypto's with the GOST
// provider, the content and MAC keys built on them, and the provider lookups.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include <winapi/alg_id.h>
#include <zovivira/capi.h>
#include <zovivira/owned.h>

#include "cms_testing.h"
#include "fresh_process.h"
#include "gost_engine.h"
#include "pfx_derivation.h"
#include "signed_keys.h"

namespace zt::cms::testing::pfx_derivation_test {
namespace {

struct Providers {
    zt::capi::OwnedProvider gost, rsa;
    Providers() {
        EXPECT_TRUE(CryptAcquireContextA(gost.out(), nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
        EXPECT_TRUE(CryptAcquireContextA(rsa.out(), nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    }
};

Bytes Pattern(size_t n, unsigned seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<BYTE>(i * 31 + seed);
    return out;
}

// A password given to both sides: the wide form for us, UTF-8 for libcrypto; null for no password at all.
struct Password {
    const wchar_t *wide;
    const char *utf8;
};
const Password kPasswords[] = {
    {nullptr, nullptr}, {L"", ""}, {L"fixture", "fixture"},
    {L"\u043f\u0430\u0440\u043e\u043b\u044c", "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c"},
    {L"a\U0001F600b", "a\xf0\x9f\x98\x80" "b"},
};

const EVP_MD *Sha(ALG_ID hash) {
    switch (hash) {
    case CALG_SHA1:
        return EVP_sha1();
    case CALG_SHA_224:
        return EVP_sha224();
    case CALG_SHA_256:
        return EVP_sha256();
    case CALG_SHA_384:
        return EVP_sha384();
    default: return EVP_sha512();
    }
}

Bytes PeerPkcs12(const Password &password, ALG_ID hash, int purpose, int iterations, const Bytes &salt, size_t n) {
    Bytes out(n);
    unsigned char *s = const_cast<unsigned char *>(salt.data());
    const int ok = password.utf8 == nullptr
                       ? PKCS12_key_gen_uni(nullptr, 0, s, static_cast<int>(salt.size()), purpose, iterations,
                                            static_cast<int>(n), out.data(), Sha(hash))
                       : PKCS12_key_gen_utf8(password.utf8, static_cast<int>(strlen(password.utf8)), s,
                                             static_cast<int>(salt.size()), purpose, iterations, static_cast<int>(n),
                                             out.data(), Sha(hash));
    EXPECT_EQ(ok, 1);
    return out;
}

Bytes OursPkcs12(HCRYPTPROV provider, const Password &password, ALG_ID hash, BYTE purpose, DWORD iterations,
                 const Bytes &salt, size_t n) {
    Bytes out(n);
    EXPECT_TRUE(pfx_PasswordDeriveKeyData(provider, password.wide, hash, purpose, iterations,
                                          salt.empty() ? nullptr : salt.data(), static_cast<DWORD>(salt.size()),
                                          out.data(), static_cast<DWORD>(n)))
        << std::hex << GetLastError();
    return out;
}

TEST(PfxDerivation, Rfc7292EqualsLibcrypto) {
    zt::provider::testing::RunInFreshProcess([] {
        Providers providers;
        struct Hash {
            ALG_ID id;
            size_t u;
        } hashes[] = {{0x8004, 20}, {0x811D, 28}, {0x800C, 32}, {0x800D, 48}, {0x800E, 64}};
        const Password &plain = kPasswords[2];
        for (const Hash &hash : hashes) {
            SCOPED_TRACE(hash.id);
            for (int purpose : {1, 2, 3}) {
                for (size_t n : {size_t{1}, hash.u - 1, hash.u, hash.u + 1, 2 * hash.u + 3, size_t{64}}) {
                    const Bytes salt = Pattern(8, 3);
                    EXPECT_TRUE(OursPkcs12(providers.rsa.get(), plain, hash.id, static_cast<BYTE>(purpose), 2, salt,
                                           n) == PeerPkcs12(plain, hash.id, purpose, 2, salt, n))
                        << purpose << " " << n;
                }
            }
            for (size_t saltLength : {0, 1, 8, 64, 65}) {
                for (int count : {1, 2, 2048}) {
                    const Bytes salt = Pattern(saltLength, 9);
                    EXPECT_TRUE(OursPkcs12(providers.rsa.get(), plain, hash.id, 1, count, salt, 2 * hash.u + 3) ==
                                PeerPkcs12(plain, hash.id, 1, count, salt, 2 * hash.u + 3))
                        << saltLength << " " << count;
                }
            }
            for (const Password &password : kPasswords) {
                EXPECT_TRUE(OursPkcs12(providers.rsa.get(), password, hash.id, 3, 5, Pattern(8, 1), hash.u + 1) ==
                            PeerPkcs12(password, hash.id, 3, 5, Pattern(8, 1), hash.u + 1))
                    << (password.utf8 ? password.utf8 : "(null)");
            }
        }
        // No password and the empty password differ: no octets against the terminator alone.
        EXPECT_FALSE(OursPkcs12(providers.rsa.get(), kPasswords[0], 0x8004, 1, 1, {}, 20) ==
                     OursPkcs12(providers.rsa.get(), kPasswords[1], 0x8004, 1, 1, {}, 20));
    });
}

// H1 = H(password little-endian ‖ salt ‖ 00 01), Hk = H(Hk-1 ‖ salt ‖ k) over the engine's GOST R 34.11-94.
Bytes PeerKorvel(const std::u16string &password, const Bytes &salt, unsigned iterations) {
    zt::gost::testing::PeerDigest digest("md_gost94");
    Bytes first;
    for (char16_t c : password) {
        first.push_back(static_cast<BYTE>(c));
        first.push_back(static_cast<BYTE>(c >> 8));
    }
    first.insert(first.end(), salt.begin(), salt.end());
    first.insert(first.end(), {0, 1});
    digest.Update(first.data(), first.size());
    Bytes h = digest.Value();
    for (unsigned k = 2; k <= iterations; ++k) {
        digest.Restart();
        Bytes step = h;
        step.insert(step.end(), salt.begin(), salt.end());
        step.insert(step.end(), {static_cast<BYTE>(k >> 8), static_cast<BYTE>(k)});
        digest.Update(step.data(), step.size());
        h = digest.Value();
    }
    return h;
}

DWORD KorvelFailure(HCRYPTPROV provider, DWORD iterations, DWORD n) {
    Bytes out(n), salt = Pattern(8, 2);
    return FailureOf([&] {
        return pfx_KorvelPasswordDeriveKeyData(provider, L"x", 0x801E, 1, iterations, salt.data(), 8, out.data(), n);
    });
}

TEST(PfxDerivation, KorvelEqualsRecomputationOverTheEngine) {
    ZT_NEED_GOST_ENGINE();
    zt::provider::testing::RunInFreshProcess([] {
        Providers providers;
        const Bytes salt = Pattern(16, 5);
        for (unsigned count : {1u, 2u, 1000u, 65534u}) {
            const Bytes expected = PeerKorvel(u"\u043f\u0430\u0440\u043e\u043b\u044c", salt, count);
            for (DWORD n = 1; n <= 32; ++n) {
                if (count > 2 && n != 1 && n != 32) continue;
                Bytes out(n);
                ASSERT_TRUE(pfx_KorvelPasswordDeriveKeyData(providers.gost.get(),
                                                            L"\u043f\u0430\u0440\u043e\u043b\u044c", 0x801E, 1, count,
                                                            salt.data(), 16, out.data(), n))
                    << std::hex << GetLastError();
                EXPECT_TRUE(out == Bytes(expected.begin(), expected.begin() + n)) << count << " " << n;
            }
        }
        // No password and the empty one are the same here.
        Bytes none(32), empty(32);
        ASSERT_TRUE(pfx_KorvelPasswordDeriveKeyData(providers.gost.get(), nullptr, 0x801E, 1, 3, salt.data(), 16,
                                                    none.data(), 32));
        ASSERT_TRUE(pfx_KorvelPasswordDeriveKeyData(providers.gost.get(), L"", 0x801E, 1, 3, salt.data(), 16,
                                                    empty.data(), 32));
        EXPECT_TRUE(none == empty);
        EXPECT_TRUE(none == PeerKorvel(u"", salt, 3));
        EXPECT_EQ(KorvelFailure(providers.gost.get(), 1, 33), NTE_BAD_LEN);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(KorvelFailure(providers.gost.get(), 65535, 32), NTE_BAD_DATA);
        EXPECT_EQ(KorvelFailure(providers.gost.get(), 0x80000000u, 32), NTE_BAD_DATA);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    });
}

Bytes PeerPbkdf2(const char *digest, const std::string &password, const Bytes &salt, unsigned iterations,
                 size_t length) {
    EVP_KDF *kdf = EVP_KDF_fetch(zt::gost::testing::GostProviderLibrary(), "PBKDF2", nullptr);
    EVP_KDF_CTX *context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    int noChecks = 1;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char *>(password.data()),
                                          password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<BYTE *>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &noChecks),
        OSSL_PARAM_construct_end()};
    Bytes out(length);
    const bool ok = context != nullptr && EVP_KDF_derive(context, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(context);
    EVP_KDF_free(kdf);
    EXPECT_TRUE(ok) << digest;
    return out;
}

Bytes OursPbkdf2(HCRYPTPROV provider, const wchar_t *password, ALG_ID algorithm, DWORD iterations, const Bytes &salt,
                 DWORD skip, DWORD n) {
    Bytes out(n);
    CRYPT_DATA_BLOB blob{n, out.data()};
    EXPECT_TRUE(pfx_CreateGostKeyWithPbkdf2(provider, password, algorithm, iterations, salt.data(),
                                            static_cast<DWORD>(salt.size()), skip, &blob))
        << std::hex << GetLastError();
    return out;
}

TEST(PfxDerivation, Pbkdf2EqualsLibcrypto) {
    ZT_NEED_GOST_ENGINE();
    zt::provider::testing::RunInFreshProcess([] {
        Providers providers;
        struct Prf {
            ALG_ID id;
            const char *digest;
        } prfs[] = {{0x8040, "md_gost94"}, {0x803B, "md_gost12_256"}, {0x803A, "md_gost12_512"}, {0x803F, "SHA256"}};
        const wchar_t *wide = L"\u041f\u0430\u0440\u043e\u043b\u044c-1";
        const std::string utf8 = "\xd0\x9f\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c-1";
        for (const Prf &prf : prfs) {
            for (size_t saltLength : {8, 32}) {
                for (unsigned count : {1000u, 2048u, 10000u}) {
                    if (count == 10000 && saltLength == 8) continue;
                    const Bytes salt = Pattern(saltLength, 7);
                    const Bytes expected = PeerPbkdf2(prf.digest, utf8, salt, count, 96);
                    for (DWORD skip : {0u, 64u}) {
                        for (DWORD n : {32u, 96u}) {
                            if (skip + n > 96) continue;
                            EXPECT_TRUE(OursPbkdf2(providers.gost.get(), wide, prf.id, count, salt, skip, n) ==
                                        Bytes(expected.begin() + skip, expected.begin() + skip + n))
                                << prf.digest << " " << saltLength << " " << count << " " << skip << " " << n;
                        }
                    }
                }
            }
        }
        // "" is one zero octet and NULL no octets, for every PRF; the peer derives from exactly those octets.
        const Bytes salt = Pattern(8, 1);
        for (const Prf &prf : prfs) {
            EXPECT_TRUE(OursPbkdf2(providers.gost.get(), L"", prf.id, 1000, salt, 0, 32) ==
                        PeerPbkdf2(prf.digest, std::string(1, '\0'), salt, 1000, 32))
                << prf.digest;
            EXPECT_TRUE(OursPbkdf2(providers.gost.get(), nullptr, prf.id, 1000, salt, 0, 32) ==
                        PeerPbkdf2(prf.digest, std::string(), salt, 1000, 32))
                << prf.digest;
        }
        Bytes out(32);
        CRYPT_DATA_BLOB blob{32, out.data()};
        EXPECT_EQ(FailureOf([&] {
                      return pfx_CreateGostKeyWithPbkdf2(providers.gost.get(), L"p", 0x803B, 10000001, salt.data(), 8,
                                                         0, &blob);
                  }),
                  NTE_BAD_DATA);
    });
}

// Encrypts a block with the key as it is set up, from a copy so the key's state stays.
Bytes EncryptWith(HCRYPTKEY key, Bytes data) {
    HCRYPTKEY copy = 0;
    EXPECT_TRUE(CryptDuplicateKey(key, nullptr, 0, &copy));
    DWORD length = static_cast<DWORD>(data.size());
    EXPECT_TRUE(CryptEncrypt(copy, 0, FALSE, 0, data.data(), &length, length)) << std::hex << GetLastError();
    CryptDestroyKey(copy);
    return data;
}

Bytes KeyParam(HCRYPTKEY key, DWORD parameter) {
    DWORD size = 0;
    if (!CryptGetKeyParam(key, parameter, nullptr, &size, 0)) return {};
    Bytes out(size);
    if (!CryptGetKeyParam(key, parameter, out.data(), &size, 0)) return {};
    out.resize(size);
    return out;
}

DWORD Dword(const Bytes &bytes) {
    DWORD value = 0;
    if (bytes.size() == 4) memcpy(&value, bytes.data(), 4);
    return value;
}

TEST(PfxDerivation, ContentKeysFollowTheirEdgeCases) {
    ZT_NEED_GOST_ENGINE();
    zt::provider::testing::RunInFreshProcess([] {
        Providers providers;
        const Bytes salt16 = Pattern(16, 4);
        {
            SCOPED_TRACE("PBES1 GOST 28147-89: the salt's first 8 octets as IV");
            HCRYPTKEY key = 0;
            ASSERT_TRUE(pfx_PasswordDerivePBES1EncryptKeyOidStr("1.2.840.113549.1.12.1.80", providers.gost.get(),
                                                                L"fixture", 2048, salt16.data(), 16, &key))
                << std::hex << GetLastError();
            EXPECT_TRUE(KeyParam(key, KP_IV) == Bytes(salt16.begin(), salt16.begin() + 8));
            EXPECT_EQ(Dword(KeyParam(key, KP_ALGID)), CALG_G28147);
            CryptDestroyKey(key);
        }
        {
            SCOPED_TRACE("PBES1 3DES: the derived key and IV decrypt what libcrypto encrypts");
            HCRYPTKEY key = 0;
            ASSERT_TRUE(pfx_PasswordDerivePBES1EncryptKeyOidStr("1.2.840.113549.1.12.1.3", providers.rsa.get(),
                                                                L"fixture", 2048, salt16.data(), 8, &key))
                << std::hex << GetLastError();
            const Password password{L"fixture", "fixture"};
            const Bytes keyOctets = PeerPkcs12(password, 0x8004, 1, 2048, Bytes(salt16.begin(), salt16.begin() + 8), 24);
            const Bytes iv = PeerPkcs12(password, 0x8004, 2, 2048, Bytes(salt16.begin(), salt16.begin() + 8), 8);
            EXPECT_TRUE(KeyParam(key, KP_IV) == iv);
            EXPECT_EQ(Dword(KeyParam(key, KP_MODE)), 1u);
            Bytes plain = Pattern(16, 8), expected(32);
            int length = 0, last = 0;
            EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
            EVP_EncryptInit_ex(context, EVP_des_ede3_cbc(), nullptr, keyOctets.data(), iv.data());
            EVP_CIPHER_CTX_set_padding(context, 0);
            EVP_EncryptUpdate(context, expected.data(), &length, plain.data(), 16);
            EVP_EncryptFinal_ex(context, expected.data() + length, &last);
            EVP_CIPHER_CTX_free(context);
            expected.resize(16);
            EXPECT_TRUE(EncryptWith(key, plain) == expected);
            CryptDestroyKey(key);
        }
        {
            SCOPED_TRACE("PBES2: AES-256 in CBC, GOST 28147-89 in CFB with the caller's set");
            const Bytes iv16 = Pattern(16, 6), iv8 = Pattern(8, 6);
            HCRYPTKEY aes = 0, gost = 0;
            ASSERT_TRUE(pfx_PasswordDerivePBES2EncryptKeyOidStr(providers.rsa.get(), L"fixture", "1.2.840.113549.2.9",
                                                                2048, salt16.data(), 16, iv16.data(), 16, nullptr,
                                                                &aes))
                << std::hex << GetLastError();
            EXPECT_EQ(Dword(KeyParam(aes, KP_ALGID)), CALG_AES_256);
            EXPECT_EQ(Dword(KeyParam(aes, KP_MODE)), 1u);
            EXPECT_TRUE(KeyParam(aes, KP_IV) == iv16);
            // The key is AES-256 under the 32 PBKDF2 octets.
            const Bytes keyOctets = PeerPbkdf2("SHA256", "fixture", salt16, 2048, 32);
            Bytes plain = Pattern(16, 2), expected(16);
            int length = 0;
            EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
            EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, keyOctets.data(), iv16.data());
            EVP_CIPHER_CTX_set_padding(context, 0);
            EVP_EncryptUpdate(context, expected.data(), &length, plain.data(), 16);
            EVP_CIPHER_CTX_free(context);
            EXPECT_TRUE(EncryptWith(aes, plain) == expected);
            CryptDestroyKey(aes);
            ASSERT_TRUE(pfx_PasswordDerivePBES2EncryptKeyOidStr(providers.gost.get(), L"fixture", "1.2.643.7.1.1.4.2",
                                                                2048, salt16.data(), 16, iv8.data(), 8,
                                                                "1.2.643.7.1.2.5.1.1", &gost))
                << std::hex << GetLastError();
            EXPECT_EQ(Dword(KeyParam(gost, KP_MODE)), 4u);
            EXPECT_TRUE(KeyParam(gost, KP_IV) == iv8);
            const Bytes set = KeyParam(gost, KP_CIPHEROID);
            EXPECT_STREQ(reinterpret_cast<const char *>(set.data()), "1.2.643.7.1.2.5.1.1");
            CryptDestroyKey(gost);
        }
        {
            SCOPED_TRACE("refusals");
            const Bytes iv = Pattern(16, 1);
            struct Case {
                const char *what;
                std::function<BOOL(HCRYPTKEY *)> call;
                DWORD code;
            } cases[] = {
                {"PBES1 OID outside the table",
                 [&](HCRYPTKEY *k) {
                     return pfx_PasswordDerivePBES1EncryptKeyOidStr("1.2.840.113549.1.12.1.7", providers.rsa.get(),
                                                                    L"p", 1, salt16.data(), 8, k);
                 },
                 NTE_BAD_ALGID},
                {"GOST PBES1 with a 4-octet salt",
                 [&](HCRYPTKEY *k) {
                     return pfx_PasswordDerivePBES1EncryptKeyOidStr("1.2.840.113549.1.12.1.80", providers.gost.get(),
                                                                    L"p", 1, salt16.data(), 4, k);
                 },
                 NTE_BAD_DATA},
                {"PRF outside the table",
                 [&](HCRYPTKEY *k) {
                     return pfx_PasswordDerivePBES2EncryptKeyOidStr(providers.rsa.get(), L"p", "1.2.840.113549.2.7",
                                                                    2048, salt16.data(), 8, iv.data(), 16, nullptr, k);
                 },
                 NTE_BAD_ALGID},
                {"AES IV one octet short",
                 [&](HCRYPTKEY *k) {
                     return pfx_PasswordDerivePBES2EncryptKeyOidStr(providers.rsa.get(), L"p", "1.2.840.113549.2.9",
                                                                    2048, salt16.data(), 8, iv.data(), 15, nullptr, k);
                 },
                 NTE_BAD_DATA},
                {"GOST IV one octet short",
                 [&](HCRYPTKEY *k) {
                     return pfx_PasswordDerivePBES2EncryptKeyOidStr(providers.gost.get(), L"p", "1.2.643.7.1.1.4.1",
                                                                    2048, salt16.data(), 8, iv.data(), 7,
                                                                    "1.2.643.7.1.2.5.1.1", k);
                 },
                 NTE_BAD_DATA},
                {"null salt with a length",
                 [&](HCRYPTKEY *k) {
                     return pfx_PasswordDerivePBES1EncryptKeyOidStr("1.2.840.113549.1.12.1.3", providers.rsa.get(),
                                                                    L"p", 1, nullptr, 8, k);
                 },
                 ERROR_INVALID_PARAMETER},
                {"no out key",
                 [&](HCRYPTKEY *) {
                     return pfx_PasswordDeriveHmacKey(providers.rsa.get(), L"p", 0x8004, 1, salt16.data(), 8, nullptr);
                 },
                 ERROR_INVALID_PARAMETER},
                {"count 0",
                 [&](HCRYPTKEY *) {
                     BYTE out[8];
                     return pfx_PasswordDeriveKeyData(providers.rsa.get(), L"p", 0x8004, 1, 0, salt16.data(), 8, out,
                                                      8);
                 },
                 ERROR_INVALID_PARAMETER},
                {"count above the cap",
                 [&](HCRYPTKEY *) {
                     BYTE out[8];
                     return pfx_PasswordDeriveKeyData(providers.rsa.get(), L"p", 0x8004, 1, 10000001, salt16.data(), 8,
                                                      out, 8);
                 },
                 NTE_BAD_DATA},
                {"hash outside the table",
                 [&](HCRYPTKEY *) {
                     BYTE out[8];
                     return pfx_PasswordDeriveKeyData(providers.gost.get(), L"p", 0x8021, 1, 1, salt16.data(), 8, out,
                                                      8);
                 },
                 NTE_BAD_ALGID},
            };
            for (const Case &c : cases) {
                HCRYPTKEY key = 0;
                EXPECT_EQ(FailureOf([&] { return c.call(&key); }), c.code) << c.what;
                EXPECT_EQ(key, 0u) << c.what;
            }
        }
    });
}

TEST(PfxDerivation, MacKeysTransferAndProviderTypes) {
    ZT_NEED_GOST_ENGINE();
    zt::provider::testing::RunInFreshProcess([] {
        Providers providers;
        {
            SCOPED_TRACE("the HMAC key carries the RFC 7292 MAC key");
            const Bytes salt = Pattern(8, 3), data = Pattern(100, 4);
            for (ALG_ID hash : {0x8004u, 0x800Cu}) {
                HCRYPTKEY key = 0;
                ASSERT_TRUE(
                    pfx_PasswordDeriveHmacKey(providers.rsa.get(), L"fixture", hash, 2048, salt.data(), 8, &key))
                    << std::hex << GetLastError();
                HCRYPTHASH mac = 0;
                ASSERT_TRUE(CryptCreateHash(providers.rsa.get(), CALG_HMAC, key, 0, &mac));
                HMAC_INFO info{hash, nullptr, 0, nullptr, 0};
                ASSERT_TRUE(CryptSetHashParam(mac, HP_HMAC_INFO, reinterpret_cast<const BYTE *>(&info), 0));
                ASSERT_TRUE(CryptHashData(mac, data.data(), 100, 0));
                Bytes ours(64);
                DWORD size = 64;
                ASSERT_TRUE(CryptGetHashParam(mac, HP_HASHVAL, ours.data(), &size, 0));
                ours.resize(size);
                const Password password{L"fixture", "fixture"};
                const Bytes macKey = PeerPkcs12(password, hash, 3, 2048, salt, hash == CALG_SHA1 ? 20 : 32);
                Bytes theirs(64);
                unsigned length = 0;
                HMAC(Sha(hash), macKey.data(), static_cast<int>(macKey.size()), data.data(), data.size(), theirs.data(),
                     &length);
                theirs.resize(length);
                EXPECT_TRUE(ours == theirs) << hash;
                CryptDestroyHash(mac);
                CryptDestroyKey(key);
            }
        }
        {
            SCOPED_TRACE("a key copied between two GOST providers encrypts as the source");
            HCRYPTPROV other = 0;
            ASSERT_TRUE(CryptAcquireContextA(&other, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
            HCRYPTKEY source = 0, copy = 0;
            ASSERT_TRUE(CryptGenKey(providers.gost.get(), 0x661E, CRYPT_EXPORTABLE, &source));
            ASSERT_TRUE(pfx_CopySymmetricKey(providers.gost.get(), other, source, &copy)) << std::hex << GetLastError();
            const Bytes iv = Pattern(8, 0);
            for (HCRYPTKEY key : {source, copy}) ASSERT_TRUE(CryptSetKeyParam(key, KP_IV, iv.data(), 0));
            EXPECT_TRUE(EncryptWith(source, Pattern(64, 1)) == EncryptWith(copy, Pattern(64, 1)));
            CryptDestroyKey(copy);
            CryptDestroyKey(source);
            CryptReleaseContext(other, 0);
        }
        {
            SCOPED_TRACE("provider types");
            struct Row {
                ALG_ID algorithm;
                DWORD type;
            } rows[] = {{0x2203, 16}, {0xAA05, 16}, {0x2E23, 75}, {0xAA24, 75}, {0x2E49, 80},
                        {0xAA46, 80}, {0x2E3D, 81}, {0xAA42, 81}, {0x6610, 24}, {0xA400, 24}};
            for (const Row &row : rows) EXPECT_EQ(pfx_GetDefaultProvTypeForAlgId(row.algorithm), row.type) << row.algorithm;
            DWORD checked = 0;
            for (DWORD index = 0;; ++index) {
                DWORD type = 0, size = 0;
                if (!CryptEnumProvidersW(index, nullptr, 0, &type, nullptr, &size)) break;
                std::wstring name(size / sizeof(wchar_t), L'\0');
                ASSERT_TRUE(CryptEnumProvidersW(index, nullptr, 0, &type, name.data(), &size));
                name.resize(wcslen(name.c_str()));
                EXPECT_EQ(pfx_GetProviderType(name.c_str()), type);
                EXPECT_EQ(pfx_GetProviderType((name + L"x").c_str()), 0u);
                ++checked;
            }
            EXPECT_GT(checked, 0u);
            EXPECT_EQ(FailureOf([] { return pfx_GetProviderType(nullptr) != 0; }), ERROR_INVALID_PARAMETER);
        }
    });
}

// ---- real files ----

// The contents of a DER element (its header dropped).
Bytes Value(const Bytes &element) {
    const size_t header = (element[1] & 0x80) ? 2 + (element[1] & 0x7F) : 2;
    return Bytes(element.begin() + static_cast<long>(header), element.end());
}

DWORD Integer(const Bytes &element) {
    DWORD value = 0;
    for (BYTE b : Value(element)) value = value << 8 | b;
    return value;
}

std::string OidText(const Bytes &element) {
    const Bytes v = Value(element);
    std::string text = std::to_string(v[0] / 40) + "." + std::to_string(v[0] % 40);
    unsigned long arc = 0;
    for (size_t i = 1; i < v.size(); ++i) {
        arc = arc << 7 | (v[i] & 0x7F);
        if (!(v[i] & 0x80)) {
            text += "." + std::to_string(arc);
            arc = 0;
        }
    }
    return text;
}

struct PfxParts {
    Bytes authSafeContent;        // what the MAC covers
    std::vector<Bytes> keyBags;   // EncryptedPrivateKeyInfo elements
    Bytes macDigestAlgorithm, macDigest, macSalt;
    DWORD macIterations = 1;
};

PfxParts Parse(const Bytes &pfx) {
    PfxParts parts;
    const auto top = Children(pfx);
    parts.authSafeContent = Value(Value(Children(top[1])[1]));
    for (const Bytes &info : Children(parts.authSafeContent)) {
        const auto pair = Children(info);
        if (OidText(pair[0]) != "1.2.840.113549.1.7.1") continue;  // encrypted certificate bags
        for (const Bytes &bag : Children(Value(Value(pair[1])))) {
            const auto fields = Children(bag);
            if (OidText(fields[0]) == "1.2.840.113549.1.12.10.1.2") parts.keyBags.push_back(Value(fields[1]));
        }
    }
    const auto mac = Children(top[2]);
    const auto digestInfo = Children(mac[0]);
    parts.macDigestAlgorithm = Children(digestInfo[0])[0];
    parts.macDigest = Value(digestInfo[1]);
    parts.macSalt = Value(mac[1]);
    if (mac.size() > 2) parts.macIterations = Integer(mac[2]);
    return parts;
}

// Our key for an EncryptedPrivateKeyInfo's algorithm (PBES1 or PBES2), 0 with a failure added.
HCRYPTKEY KeyFor(const Providers &providers, const Bytes &algorithm) {
    const auto fields = Children(algorithm);
    const std::string oid = OidText(fields[0]);
    HCRYPTKEY key = 0;
    if (oid != "1.2.840.113549.1.5.13") {
        const auto parameters = Children(fields[1]);
        const Bytes salt = Value(parameters[0]);
        EXPECT_TRUE(pfx_PasswordDerivePBES1EncryptKeyOidStr(oid.c_str(), providers.rsa.get(), L"fixture",
                                                            Integer(parameters[1]), salt.data(),
                                                            static_cast<DWORD>(salt.size()), &key))
            << oid << " " << std::hex << GetLastError();
        return key;
    }
    const auto pbes2 = Children(fields[1]);
    const auto kdf = Children(Children(pbes2[0])[1]);
    const Bytes salt = Value(kdf[0]);
    std::string prf = "1.2.840.113549.2.7";
    for (size_t i = 2; i < kdf.size(); ++i)
        if (kdf[i][0] == 0x30) prf = OidText(Children(kdf[i])[0]);
    const auto scheme = Children(pbes2[1]);
    Bytes iv;
    std::string set;
    if (scheme[1][0] == 0x04) {
        iv = Value(scheme[1]);
    } else {
        const auto gost = Children(scheme[1]);
        iv = Value(gost[0]);
        set = OidText(gost[1]);
    }
    const bool gost = !set.empty();
    EXPECT_TRUE(pfx_PasswordDerivePBES2EncryptKeyOidStr(
        gost ? providers.gost.get() : providers.rsa.get(), L"fixture", prf.c_str(), Integer(kdf[1]), salt.data(),
        static_cast<DWORD>(salt.size()), iv.data(), static_cast<DWORD>(iv.size()), gost ? set.c_str() : nullptr, &key))
        << prf << " " << std::hex << GetLastError();
    return key;
}

// libcrypto's decryption of an EncryptedPrivateKeyInfo (the legacy provider loaded for RC2 and RC4).
Bytes PeerDecrypt(const Bytes &encrypted) {
    static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER *fallback = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)fallback;
    const unsigned char *in = encrypted.data();
    X509_SIG *sig = d2i_X509_SIG(nullptr, &in, static_cast<long>(encrypted.size()));
    PKCS8_PRIV_KEY_INFO *info = sig ? PKCS8_decrypt(sig, "fixture", 7) : nullptr;
    Bytes out;
    if (info != nullptr) {
        unsigned char *der = nullptr;
        const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
        if (length > 0) out.assign(der, der + length);
        OPENSSL_free(der);
    }
    PKCS8_PRIV_KEY_INFO_free(info);
    X509_SIG_free(sig);
    return out;
}

Bytes PeerHmac(const char *digest, const Bytes &key, const Bytes &data) {
    EVP_MAC *mac = EVP_MAC_fetch(zt::gost::testing::GostProviderLibrary(), "HMAC", nullptr);
    EVP_MAC_CTX *context = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(64);
    size_t length = 0;
    const bool ok = context && EVP_MAC_init(context, key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(context, data.data(), data.size()) == 1 &&
                    EVP_MAC_final(context, out.data(), &length, out.size()) == 1;
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    EXPECT_TRUE(ok) << digest;
    out.resize(length);
    return out;
}

// The MAC of a file: the foreign hashes through the provider's HMAC under the derived key, the GOST ones as
// HMAC under octets 64 to 95 of 96 PBKDF2 octets.
Bytes OursMac(const Providers &providers, const PfxParts &parts) {
    const std::string oid = OidText(parts.macDigestAlgorithm);
    if (oid == "1.3.14.3.2.26" || oid == "2.16.840.1.101.3.4.2.1") {
        const ALG_ID hash = oid == "1.3.14.3.2.26" ? 0x8004 : 0x800C;
        HCRYPTKEY key = 0;
        EXPECT_TRUE(pfx_PasswordDeriveHmacKey(providers.rsa.get(), L"fixture", hash, parts.macIterations,
                                              parts.macSalt.data(), static_cast<DWORD>(parts.macSalt.size()), &key));
        HCRYPTHASH mac = 0;
        EXPECT_TRUE(CryptCreateHash(providers.rsa.get(), CALG_HMAC, key, 0, &mac));
        HMAC_INFO info{hash, nullptr, 0, nullptr, 0};
        EXPECT_TRUE(CryptSetHashParam(mac, HP_HMAC_INFO, reinterpret_cast<const BYTE *>(&info), 0));
        EXPECT_TRUE(CryptHashData(mac, parts.authSafeContent.data(), static_cast<DWORD>(parts.authSafeContent.size()), 0));
        Bytes out(64);
        DWORD size = 64;
        EXPECT_TRUE(CryptGetHashParam(mac, HP_HASHVAL, out.data(), &size, 0));
        out.resize(size);
        CryptDestroyHash(mac);
        CryptDestroyKey(key);
        return out;
    }
    const bool wide = oid == "1.2.643.7.1.1.2.3";
    const Bytes key = OursPbkdf2(providers.gost.get(), L"fixture", wide ? 0x803A : 0x803B, parts.macIterations,
                                 parts.macSalt, 64, 32);
    return PeerHmac(wide ? "md_gost12_512" : "md_gost12_256", key, parts.authSafeContent);
}

TEST(PfxDerivation, KeysOpenRealFiles) {
    ZT_NEED_GOST_ENGINE();
    zt::provider::testing::RunInFreshProcess([] {
        Providers providers;
        struct File {
            const char *path;
            const char *plainKey;  // the key's PKCS#8 form where libcrypto cannot decrypt the bag itself
        } files[] = {{"cms/pfx-default.p12", nullptr},   {"cms/pfx-legacy.p12", nullptr},
                     {"cms/pfx-rc4.p12", nullptr},       {"cms/pfx-gost512.p12", "cms/pfx-gost512-key.der"},
                     {"cms/pfx-gost.p12", ""},           {"gost-pkcs12/openssl-gost89.p12", ""}};
        for (const File &file : files) {
            SCOPED_TRACE(file.path);
            const Bytes pfx = ReadFile(std::string(ZT_TEST_VECTORS) + "/" + file.path);
            ASSERT_FALSE(pfx.empty());
            const PfxParts parts = Parse(pfx);
            EXPECT_TRUE(OursMac(providers, parts) == parts.macDigest);
            ASSERT_EQ(parts.keyBags.size(), 1u);
            const auto encrypted = Children(parts.keyBags[0]);
            HCRYPTKEY key = KeyFor(providers, encrypted[0]);
            ASSERT_NE(key, 0u);
            Bytes plain = Value(encrypted[1]);
            DWORD length = static_cast<DWORD>(plain.size());
            ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, plain.data(), &length)) << std::hex << GetLastError();
            plain.resize(length);
            CryptDestroyKey(key);
            if (file.plainKey == nullptr) {
                EXPECT_TRUE(plain == PeerDecrypt(parts.keyBags[0]));
            } else if (*file.plainKey) {
                EXPECT_TRUE(plain == ReadFile(std::string(ZT_TEST_VECTORS) + "/" + file.plainKey));
            } else {
                // A PrivateKeyInfo whose outer length spans the decrypted octets exactly, version 0 first.
                ASSERT_GT(plain.size(), 8u);
                EXPECT_EQ(plain[0], 0x30);
                const auto fields = Children(plain);
                ASSERT_GE(fields.size(), 3u);
                size_t spanned = 0;
                for (const Bytes &f : fields) spanned += f.size();
                EXPECT_EQ(spanned + (plain.size() - Value(plain).size()), plain.size());
                EXPECT_TRUE(fields[0] == Bytes({0x02, 0x01, 0x00}));
            }
        }
    });
}

// Every block the derivations give back is searched for the password's forms and the derived octets.
std::vector<Bytes> needles;
bool leaked = false;

void Watch(const void *block, size_t size) {
    const auto *bytes = static_cast<const BYTE *>(block);
    for (const Bytes &needle : needles)
        if (size >= needle.size() && std::search(bytes, bytes + size, needle.begin(), needle.end()) != bytes + size)
            leaked = true;
}

TEST(PfxDerivation, NoSecretStaysInReleasedScratch) {
    ZT_NEED_GOST_ENGINE();
    zt::provider::testing::RunInFreshProcess([] {
        Providers providers;
        const Bytes salt = Pattern(16, 3);
        const Password password{L"s3cr\u00e9t", "s3cr\xc3\xa9t"};
        Bytes bmp, little;
        for (const wchar_t *c = password.wide; *c; ++c) {
            bmp.insert(bmp.end(), {static_cast<BYTE>(*c >> 8), static_cast<BYTE>(*c)});
            little.insert(little.end(), {static_cast<BYTE>(*c), static_cast<BYTE>(*c >> 8)});
        }
        needles = {bmp,
                   little,
                   Bytes(password.utf8, password.utf8 + strlen(password.utf8)),
                   PeerPkcs12(password, 0x8004, 1, 2048, salt, 24),
                   PeerPkcs12(password, 0x8004, 3, 2048, salt, 20),
                   PeerPbkdf2("SHA256", password.utf8, salt, 2048, 32)};
        SetPfxScratchObserver(&Watch);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(pfx_PasswordDerivePBES1EncryptKeyOidStr("1.2.840.113549.1.12.1.3", providers.rsa.get(),
                                                            password.wide, 2048, salt.data(), 16, &key));
        CryptDestroyKey(key);
        ASSERT_TRUE(pfx_PasswordDeriveHmacKey(providers.rsa.get(), password.wide, 0x8004, 2048, salt.data(), 16, &key));
        CryptDestroyKey(key);
        const Bytes iv = Pattern(16, 1);
        ASSERT_TRUE(pfx_PasswordDerivePBES2EncryptKeyOidStr(providers.rsa.get(), password.wide, "1.2.840.113549.2.9",
                                                            2048, salt.data(), 16, iv.data(), 16, nullptr, &key));
        CryptDestroyKey(key);
        ASSERT_TRUE(pfx_PasswordDerivePBES1EncryptKeyOidStr("1.2.840.113549.1.12.1.80", providers.gost.get(),
                                                            password.wide, 100, salt.data(), 16, &key));
        CryptDestroyKey(key);
        SetPfxScratchObserver(nullptr);
        EXPECT_FALSE(leaked);
    });
}

}  // namespace
}  // namespace zt::cms::testing::pfx_derivation_test
