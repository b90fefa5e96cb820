// OpenSSL's GOST engine and its EC code as signing and verification peers.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sign_peer.h"

#include "gost_engine.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace zt::math::testing {

namespace {

ENGINE *Engine() { return zt::gost::testing::GostEngine(); }

[[noreturn]] void Fail(const char *what) {
    throw std::runtime_error(std::string(what) + ": " + ERR_error_string(ERR_get_error(), nullptr));
}

Bytes Padded(const BIGNUM *bn, size_t size) {
    Bytes out(size);
    if (BN_bn2binpad(bn, out.data(), static_cast<int>(size)) < 0) Fail("number too long");
    return out;
}

}  // namespace

struct PeerSigner::Impl {
    EVP_PKEY *key = nullptr;
    ENGINE *engine = nullptr;  // null for ECDSA
    Bytes d, qx, qy;

    ~Impl() { EVP_PKEY_free(key); }
};

PeerSigner PeerSigner::Gost(const char *algorithm, const char *paramSetOid) {
    if (Engine() == nullptr) throw std::runtime_error("no GOST engine");
    const int nid = OBJ_sn2nid(algorithm);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(nid, Engine());
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_ctrl_str(ctx, "paramset", paramSetOid) <= 0)
        Fail("GOST key parameters");
    PeerSigner signer;
    signer.impl_ = new Impl;
    signer.impl_->engine = Engine();
    if (EVP_PKEY_keygen(ctx, &signer.impl_->key) <= 0) Fail("GOST key generation");
    EVP_PKEY_CTX_free(ctx);

    // The engine keeps its keys as EC_KEY records.
    const auto *ec = static_cast<const EC_KEY *>(EVP_PKEY_get0(signer.impl_->key));
    const EC_GROUP *group = EC_KEY_get0_group(ec);
    signer.fieldBytes_ = static_cast<size_t>((EC_GROUP_get_degree(group) + 7) / 8);
    BIGNUM *x = BN_new(), *y = BN_new();
    EC_POINT_get_affine_coordinates(group, EC_KEY_get0_public_key(ec), x, y, nullptr);
    signer.impl_->d = Padded(EC_KEY_get0_private_key(ec), signer.fieldBytes_);
    signer.impl_->qx = Padded(x, signer.fieldBytes_);
    signer.impl_->qy = Padded(y, signer.fieldBytes_);
    BN_free(x);
    BN_free(y);
    return signer;
}

PeerSigner PeerSigner::Ecdsa(const char *curveName) {
    PeerSigner signer;
    signer.impl_ = new Impl;
    signer.impl_->key = EVP_EC_gen(curveName);
    if (signer.impl_->key == nullptr) Fail("EC key generation");
    signer.fieldBytes_ = static_cast<size_t>((EVP_PKEY_get_bits(signer.impl_->key) + 7) / 8);
    struct {
        const char *name;
        Bytes *out;
    } params[] = {{OSSL_PKEY_PARAM_PRIV_KEY, &signer.impl_->d},
                  {OSSL_PKEY_PARAM_EC_PUB_X, &signer.impl_->qx},
                  {OSSL_PKEY_PARAM_EC_PUB_Y, &signer.impl_->qy}};
    for (auto &param : params) {
        BIGNUM *bn = nullptr;
        if (EVP_PKEY_get_bn_param(signer.impl_->key, param.name, &bn) != 1) Fail("EC key value");
        *param.out = Padded(bn, signer.fieldBytes_);
        BN_clear_free(bn);
    }
    return signer;
}

PeerSigner::PeerSigner(PeerSigner &&other) noexcept : impl_(other.impl_), fieldBytes_(other.fieldBytes_) {
    other.impl_ = nullptr;
}

PeerSigner::~PeerSigner() { delete impl_; }

Bytes PeerSigner::PrivateKey() const { return impl_->d; }
Bytes PeerSigner::PublicX() const { return impl_->qx; }
Bytes PeerSigner::PublicY() const { return impl_->qy; }

Bytes PeerSigner::Sign(const Bytes &digest) const {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(impl_->key, impl_->engine);
    if (ctx == nullptr || EVP_PKEY_sign_init(ctx) <= 0) Fail("sign init");
    size_t length = 0;
    if (EVP_PKEY_sign(ctx, nullptr, &length, digest.data(), digest.size()) <= 0) Fail("sign length");
    Bytes signature(length);
    if (EVP_PKEY_sign(ctx, signature.data(), &length, digest.data(), digest.size()) <= 0) Fail("sign");
    EVP_PKEY_CTX_free(ctx);
    signature.resize(length);
    if (impl_->engine != nullptr) return signature;

    // ECDSA signs in DER; hand back r | s.
    const unsigned char *p = signature.data();
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
    if (sig == nullptr) Fail("ECDSA signature");
    Bytes rs = Padded(ECDSA_SIG_get0_r(sig), fieldBytes_), s = Padded(ECDSA_SIG_get0_s(sig), fieldBytes_);
    rs.insert(rs.end(), s.begin(), s.end());
    ECDSA_SIG_free(sig);
    return rs;
}

bool PeerSigner::Verify(const Bytes &digest, const Bytes &signature) const {
    Bytes wire = signature;
    if (impl_->engine == nullptr) {
        const size_t half = signature.size() / 2;
        ECDSA_SIG *sig = ECDSA_SIG_new();
        ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), static_cast<int>(half), nullptr),
                       BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr));
        unsigned char *der = nullptr;
        const int length = i2d_ECDSA_SIG(sig, &der);
        wire.assign(der, der + length);
        OPENSSL_free(der);
        ECDSA_SIG_free(sig);
    }
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(impl_->key, impl_->engine);
    if (ctx == nullptr || EVP_PKEY_verify_init(ctx) <= 0) Fail("verify init");
    const int result = EVP_PKEY_verify(ctx, wire.data(), wire.size(), digest.data(), digest.size());
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    return result == 1;
}

}  // namespace zt::math::testing
