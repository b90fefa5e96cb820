// Key delivery over OpenSSL's GOST engine (the agreement) and provider (the counter mode).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "delivery.h"

#include "auth.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/kdf.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace vessa_service {
namespace {

constexpr size_t kPoint = 64;

ENGINE *GostEngine() {
    static ENGINE *const engine = [] {
        ENGINE_load_builtin_engines();
        ENGINE *e = ENGINE_by_id("gost");
        if (e != nullptr && !ENGINE_init(e)) {
            ENGINE_free(e);
            e = nullptr;
        }
        // Key generation and the agreement look the key types up among the default methods.
        if (e != nullptr) ENGINE_set_default(e, ENGINE_METHOD_PKEY_METHS | ENGINE_METHOD_PKEY_ASN1_METHS);
        return e;
    }();
    return engine;
}

// The parameter set named in the device's blob: the first GOST curve OID found in it.
std::optional<std::string> ParamSet(const std::string &blob) {
    struct Known {
        std::string der;
        const char *oid;
    };
    static const Known kKnown[] = {
        {std::string("\x06\x09\x2A\x85\x03\x07\x01\x02\x01\x01\x01", 11), "1.2.643.7.1.2.1.1.1"},
        {std::string("\x06\x09\x2A\x85\x03\x07\x01\x02\x01\x01\x02", 11), "1.2.643.2.2.35.1"},
        {std::string("\x06\x09\x2A\x85\x03\x07\x01\x02\x01\x01\x03", 11), "1.2.643.2.2.35.2"},
        {std::string("\x06\x09\x2A\x85\x03\x07\x01\x02\x01\x01\x04", 11), "1.2.643.2.2.35.3"},
        {std::string("\x06\x07\x2A\x85\x03\x02\x02\x23\x01", 9), "1.2.643.2.2.35.1"},
        {std::string("\x06\x07\x2A\x85\x03\x02\x02\x23\x02", 9), "1.2.643.2.2.35.2"},
        {std::string("\x06\x07\x2A\x85\x03\x02\x02\x23\x03", 9), "1.2.643.2.2.35.3"},
        {std::string("\x06\x07\x2A\x85\x03\x02\x02\x24\x00", 9), "1.2.643.2.2.36.0"},
        {std::string("\x06\x07\x2A\x85\x03\x02\x02\x24\x01", 9), "1.2.643.2.2.36.1"},
    };
    size_t best = std::string::npos;
    const char *oid = nullptr;
    for (const Known &known : kKnown) {
        const size_t at = blob.find(known.der);
        if (at < best) {
            best = at;
            oid = known.oid;
        }
    }
    if (oid == nullptr) return std::nullopt;
    return std::string(oid);
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key Generate(const std::string &paramSet) {
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, GostEngine());
    if (context == nullptr || EVP_PKEY_keygen_init(context) <= 0 ||
        EVP_PKEY_CTX_ctrl_str(context, "paramset", paramSet.c_str()) <= 0 || EVP_PKEY_keygen(context, &key) <= 0)
        key = nullptr;
    EVP_PKEY_CTX_free(context);
    return Key(key, EVP_PKEY_free);
}

// The point of a key, X then Y, little-endian.
bool Point(EVP_PKEY *key, std::string *point) {
    const auto *ec = static_cast<const EC_KEY *>(EVP_PKEY_get0(key));
    BIGNUM *x = BN_new(), *y = BN_new();
    point->assign(kPoint, '\0');
    auto *out = reinterpret_cast<unsigned char *>(point->data());
    const bool done =
        ec != nullptr && x != nullptr && y != nullptr &&
        EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y, nullptr) == 1 &&
        BN_bn2lebinpad(x, out, 32) == 32 && BN_bn2lebinpad(y, out + 32, 32) == 32;
    BN_free(x);
    BN_free(y);
    return done;
}

// A public key of the curve of `like` at the point (X then Y, little-endian).
Key PublicKey(EVP_PKEY *like, const std::string &point) {
    const auto *model = static_cast<const EC_KEY *>(EVP_PKEY_get0(like));
    std::string x = point.substr(0, 32), y = point.substr(32, 32);
    std::reverse(x.begin(), x.end());
    std::reverse(y.begin(), y.end());
    BIGNUM *bx = BN_bin2bn(reinterpret_cast<const unsigned char *>(x.data()), 32, nullptr);
    BIGNUM *by = BN_bin2bn(reinterpret_cast<const unsigned char *>(y.data()), 32, nullptr);
    EC_KEY *ec = EC_KEY_new();
    EVP_PKEY *key = EVP_PKEY_new();
    bool made = model != nullptr && bx != nullptr && by != nullptr && ec != nullptr && key != nullptr &&
                EC_KEY_set_group(ec, EC_KEY_get0_group(model)) == 1 &&
                EC_KEY_set_public_key_affine_coordinates(ec, bx, by) == 1 &&
                EVP_PKEY_assign(key, EVP_PKEY_base_id(like), ec) == 1;
    if (made) ec = nullptr;  // the key holds it now
    EC_KEY_free(ec);
    BN_free(bx);
    BN_free(by);
    if (!made) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return Key(key, EVP_PKEY_free);
}

// GOST 28147-89 in ECB on S-box Z: the engine's Magma reads key words and blocks big-endian, so each is
// reversed around one block of magma-cbc from a zero IV.
std::optional<std::string> EcbZ(const std::string &key, std::string data) {
    std::string magmaKey = key;
    for (size_t at = 0; at < magmaKey.size(); at += 4) std::reverse(magmaKey.begin() + at, magmaKey.begin() + at + 4);
    const EVP_CIPHER *cipher = ENGINE_get_cipher(GostEngine(), OBJ_sn2nid("magma-cbc"));
    if (cipher == nullptr) return std::nullopt;
    const unsigned char zero[8] = {};
    for (size_t at = 0; at + 8 <= data.size(); at += 8) {
        std::reverse(data.begin() + at, data.begin() + at + 8);
        EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
        int length = 0;
        auto *block = reinterpret_cast<unsigned char *>(data.data()) + at;
        const bool done = context != nullptr &&
                          EVP_EncryptInit_ex(context, cipher, GostEngine(),
                                             reinterpret_cast<const unsigned char *>(magmaKey.data()), zero) == 1 &&
                          EVP_EncryptUpdate(context, block, &length, block, 8) == 1;
        EVP_CIPHER_CTX_free(context);
        if (!done) return std::nullopt;
        std::reverse(data.begin() + at, data.begin() + at + 8);
    }
    return data;
}

// The 4-byte GOST 28147-89 MAC on S-box Z from an IV, which enters by being added to the first block.
std::optional<std::string> MacZ(const std::string &key, std::string data, const std::string &iv) {
    for (size_t i = 0; i < 8 && i < iv.size(); ++i) data[i] = static_cast<char>(data[i] ^ iv[i]);
    const EVP_MD *md = ENGINE_get_digest(GostEngine(), OBJ_sn2nid("gost-mac-12"));
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    constexpr int kSetMacKey = 0x1000 + 4;  // EVP_MD_CTRL_SET_KEY of the engine
    const bool done =
        md != nullptr && context != nullptr && EVP_DigestInit_ex(context, md, GostEngine()) == 1 &&
        EVP_MD_CTX_ctrl(context, kSetMacKey, static_cast<int>(key.size()), const_cast<char *>(key.data())) > 0 &&
        EVP_DigestUpdate(context, data.data(), data.size()) == 1 && EVP_DigestFinal_ex(context, out, &length) == 1 &&
        length >= 4;
    EVP_MD_CTX_free(context);
    if (!done) return std::nullopt;
    return std::string(reinterpret_cast<char *>(out), 4);
}

std::optional<std::string> Pbkdf2Streebog(const std::string &password, const std::string &salt) {
    EVP_KDF *kdf = EVP_KDF_fetch(GostLibrary(), "PBKDF2", nullptr);
    EVP_KDF_CTX *context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    unsigned iterations = 100;
    int noCheck = 1;  // a short salt is below SP 800-132's floor
    char digest[] = "md_gost12_256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char *>(password.data()),
                                          password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char *>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &noCheck),
        OSSL_PARAM_construct_end()};
    std::string out(32, '\0');
    const bool done = context != nullptr &&
                      EVP_KDF_derive(context, reinterpret_cast<unsigned char *>(out.data()), out.size(), params) == 1;
    EVP_KDF_CTX_free(context);
    EVP_KDF_free(kdf);
    if (!done) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> SingleKeyBlob(const std::string &value, uint32_t flags, const std::string &kid,
                                         const std::string &password) {
    if (GostEngine() == nullptr || GostLibrary() == nullptr || value.size() != 32) return std::nullopt;
    const std::optional<std::string> kek = Pbkdf2Streebog(password, kid);
    std::string ukm(8, '\0');
    if (!kek || RAND_bytes(reinterpret_cast<unsigned char *>(ukm.data()), 8) != 1) return std::nullopt;
    const std::optional<std::string> encrypted = EcbZ(*kek, value), check = MacZ(*kek, value, ukm);
    if (!encrypted || !check) return std::nullopt;
    static const char kHeader[] = {0x01, 0x20, 0, 0, 0x1E, 0x66, 0, 0, char(0xFD), 0x51, 0x4A, 0x37, 0x1E, 0x66, 0, 0};
    static const char kSboxZ[] = {0x30, 0x0B, 0x06, 0x09, 0x2A, char(0x85), 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};
    std::string blob(kHeader, sizeof kHeader);
    blob += ukm + *encrypted + *check + std::string(kSboxZ, sizeof kSboxZ);
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>(flags >> (8 * i)));
    const std::optional<std::string> mac = MacZ(*kek, blob, "");
    if (!mac) return std::nullopt;
    return blob + *mac;
}

std::optional<Delivery> DeliverKeys(const std::string &devicePublicKey, const std::string &blobs,
                                    const std::string &ukm, const std::string &startVector, std::string *error) {
    const auto refuse = [error](const char *step) {
        *error = step;
        return std::nullopt;
    };
    if (GostEngine() == nullptr || GostLibrary() == nullptr) return refuse("no GOST engine");
    if (devicePublicKey.size() <= kPoint || ukm.size() != 8 || startVector.size() != 8) return refuse("bad inputs");
    const std::optional<std::string> paramSet = ParamSet(devicePublicKey);
    if (!paramSet) return refuse("unknown parameter set");
    Key own = Generate(*paramSet);
    std::string ownPoint;
    if (!own || !Point(own.get(), &ownPoint)) return refuse("key pair");
    Key device = PublicKey(own.get(), devicePublicKey.substr(devicePublicKey.size() - kPoint));
    if (!device) return refuse("the device's public key");

    unsigned char kek[32];
    size_t kekLength = sizeof kek;
    EVP_PKEY_CTX *agreement = EVP_PKEY_CTX_new(own.get(), GostEngine());
    const bool agreed =
        agreement != nullptr && EVP_PKEY_derive_init(agreement) > 0 &&
        EVP_PKEY_derive_set_peer(agreement, device.get()) > 0 &&
        EVP_PKEY_CTX_ctrl(agreement, -1, -1, EVP_PKEY_CTRL_SET_IV, 8, const_cast<char *>(ukm.data())) > 0 &&
        EVP_PKEY_derive(agreement, kek, &kekLength) > 0 && kekLength == sizeof kek;
    EVP_PKEY_CTX_free(agreement);
    if (!agreed) return refuse("agreement");

    Delivery delivery;
    delivery.encryptedBlobs.assign(blobs.size(), '\0');
    // GOST 28147-89's counter mode on S-box Z; the key meshing of this cipher begins only after 1 KiB, beyond
    // any pair of key blobs.
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(GostLibrary(), "gost89-cnt-12", nullptr);
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    int length = 0, last = 0;
    const bool encrypted =
        cipher != nullptr && context != nullptr &&
        EVP_EncryptInit_ex(context, cipher, nullptr, kek,
                           reinterpret_cast<const unsigned char *>(startVector.data())) &&
        EVP_EncryptUpdate(context, reinterpret_cast<unsigned char *>(delivery.encryptedBlobs.data()), &length,
                          reinterpret_cast<const unsigned char *>(blobs.data()), static_cast<int>(blobs.size())) &&
        EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char *>(delivery.encryptedBlobs.data()) + length, &last);
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    OPENSSL_cleanse(kek, sizeof kek);
    if (!encrypted) return refuse("counter mode");
    delivery.publicKey = devicePublicKey.substr(0, devicePublicKey.size() - kPoint) + ownPoint;
    return delivery;
}

}  // namespace vessa_service
