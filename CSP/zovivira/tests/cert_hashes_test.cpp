// The computed properties of certificate contexts through the engine's own provider, against OpenSSL
// (with its GOST engine for the GOST hashes) on every certificate fixture. Each body runs in a process
// of its own: a provider once bound stays bound for the process.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "capi_testing.h"
#include "fresh_process.h"
#include "gost_engine.h"
#include "provider/provider.h"
#include "zovivira/capi.h"

namespace cert_hashes_test {

using Bytes = std::vector<BYTE>;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

Bytes openssl_digest(const EVP_MD *md, const BYTE *data, size_t length) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (md == nullptr || !EVP_Digest(data, length, out.data(), &size, md, nullptr)) return {};
    out.resize(size);
    return out;
}

// The to-be-signed element of a signed object, cut out of its DER as it stands.
Bytes first_inner_element(const Bytes &der) {
    auto header_length = [&der](size_t at) -> std::pair<size_t, size_t> {
        const BYTE first = der.at(at + 1);
        if (first < 0x80) return {2, first};
        size_t length = 0;
        for (int i = 0; i < (first & 0x7F); ++i) length = (length << 8) | der.at(at + 2 + i);
        return {2 + (first & 0x7F), length};
    };
    const size_t inner = header_length(0).first;
    const auto [header, length] = header_length(inner);
    return Bytes(der.begin() + inner, der.begin() + inner + header + length);
}

// The hash the signature algorithm names, over the to-be-signed part; empty when the peer cannot.
Bytes openssl_signature_hash(X509 *certificate, const Bytes &der) {
    int md_nid = NID_undef, pk_nid = NID_undef;
    if (!OBJ_find_sigid_algs(X509_get_signature_nid(certificate), &md_nid, &pk_nid)) return {};
    const Bytes tbs = first_inner_element(der);
    const bool gost =
        md_nid == NID_id_GostR3411_94 || md_nid == NID_id_GostR3411_2012_256 || md_nid == NID_id_GostR3411_2012_512;
    if (!gost) return openssl_digest(EVP_get_digestbynid(md_nid), tbs.data(), tbs.size());
    if (!zt::gost::testing::GostEngineAvailable()) return {};
    zt::gost::testing::PeerDigest peer(OBJ_nid2sn(md_nid));
    peer.Update(tbs.data(), tbs.size());
    return peer.Value();
}

TEST(CertHashes, ComputedPropertiesEqualOpenSslsOnEveryFixture) {
    const bool gost_peer = zt::gost::testing::GostEngineAvailable();
    if (!gost_peer && zt::gost::testing::PeersRequired())
        FAIL() << "GOST engine: " << zt::gost::testing::GostEngineLoadError();
    zt::provider::testing::RunInFreshProcess([gost_peer] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        int gost_signatures = 0;
        for (const std::string &name : capi_testing::x509_vectors("-cert.der")) {
            SCOPED_TRACE(name);
            const Bytes der = capi_testing::read_x509_vector(name);
            const BYTE *in = der.data();
            X509 *peer = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
            ASSERT_NE(peer, nullptr);
            PCCERT_CONTEXT context =
                CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
            ASSERT_NE(context, nullptr) << std::hex << GetLastError();

            // Read first, SHA-1 is the first property the new context lists.
            const Bytes sha1 = capi_testing::certificate_property(context, CERT_SHA1_HASH_PROP_ID);
            EXPECT_EQ(CertEnumCertificateContextProperties(context, 0), CERT_SHA1_HASH_PROP_ID);
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned int md_size = 0;
            ASSERT_TRUE(X509_digest(peer, EVP_sha1(), md, &md_size));
            EXPECT_EQ(sha1, Bytes(md, md + md_size));
            ASSERT_TRUE(X509_digest(peer, EVP_md5(), md, &md_size));
            EXPECT_EQ(capi_testing::certificate_property(context, CERT_MD5_HASH_PROP_ID), Bytes(md, md + md_size))
                << std::hex << GetLastError();

            Bytes identifier;
            if (const ASN1_OCTET_STRING *ski = X509_get0_subject_key_id(peer)) {
                identifier.assign(ski->data, ski->data + ski->length);
            } else {
                const ASN1_BIT_STRING *key = X509_get0_pubkey_bitstr(peer);
                identifier = openssl_digest(EVP_sha1(), key->data, key->length);
            }
            EXPECT_EQ(capi_testing::certificate_property(context, CERT_KEY_IDENTIFIER_PROP_ID), identifier);

            const Bytes expected = openssl_signature_hash(peer, der);
            const Bytes signature_hash = capi_testing::certificate_property(context, CERT_SIGNATURE_HASH_PROP_ID);
            if (!expected.empty() || gost_peer) {
                EXPECT_EQ(signature_hash, expected) << std::hex << GetLastError();
                if (expected.size() == 64) ++gost_signatures;
            }
            // The values are kept: the list holds the four, SHA-1 first.
            EXPECT_EQ(CertEnumCertificateContextProperties(context, CERT_SHA1_HASH_PROP_ID), CERT_MD5_HASH_PROP_ID);
            X509_free(peer);
            EXPECT_TRUE(CertFreeCertificateContext(context));
        }
        if (gost_peer) {
            EXPECT_GT(gost_signatures, 0);
        }  // the 512-bit hashes of GOST R 34.10-2012 512-bit ones
    });
}

TEST(CertHashes, HashingFindsAndReleasesItsOwnProvider) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        const Bytes der = capi_testing::read_x509_vector("openssl-gost2012-256-cert.der");
        BYTE hash[20] = {};
        DWORD size = sizeof hash;
        ASSERT_TRUE(CryptHashCertificate(0, 0, 0, der.data(), static_cast<DWORD>(der.size()), hash, &size))
            << std::hex << GetLastError();
        EXPECT_EQ(Bytes(hash, hash + size), openssl_digest(EVP_sha1(), der.data(), der.size()));

        size = 0;
        ASSERT_TRUE(CryptHashToBeSigned(0, kEncoding, der.data(), static_cast<DWORD>(der.size()), nullptr, &size));
        EXPECT_EQ(size, 32u);

        const Bytes damaged = {0x30, 0x03, 0x02, 0x01};
        EXPECT_FALSE(CryptHashToBeSigned(0, kEncoding, damaged.data(), 4, nullptr, &size));
        EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_ERROR);
    });
}

}  // namespace

}  // namespace cert_hashes_test
