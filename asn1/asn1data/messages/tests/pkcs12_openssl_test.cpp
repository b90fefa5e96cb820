// PFX files and PKCS#8 keys made by OpenSSL (tests/vectors/cms, make-cms-fixtures.sh, and the GOST PFX of
// tests/vectors/gost-pkcs12) walked typed through the class codecs: PFX, authenticated safe, every safe
// contents (the encrypted ones opened with libcrypto's PKCS#12 functions), bags, attributes and the
// parameters of every password-based scheme, each level written back byte for byte. What was found is
// compared with what libcrypto reads from the same file. A PFX built here is read by `openssl pkcs12`, and
// key octets are found in no released memory.
// The GOST engine is reached only through the ENGINE calls OpenSSL 3 deprecates.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "asn1data/pkcs12members.h"
#include "msg_test_util.h"

#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The function codecs of the same modules read a level and write it back unchanged (in
// pkcs12_twin_check.cpp, since their records bear the class codecs' names outside their namespace);
// level: 0 PFX, 1 AuthenticatedSafe, 2 SafeContents, 3 PrivateKeyInfo.
bool functionCodecsRewritePkcs12(int level, const std::vector<ASN1OCTET> &der);

namespace pkcs12_openssl_test {

using namespace asn1data;

namespace {

// OpenSSL as the PKCS#12 peer: the legacy ciphers of old PFX files and, when installed, the GOST engine;
// all given back at exit.
struct OpenSslPeer {
    OSSL_PROVIDER *defaults = OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    ENGINE *gost = nullptr;

    OpenSslPeer() {
        ENGINE_load_builtin_engines();
        ENGINE *e = ENGINE_by_id("gost");
        if (e && ENGINE_init(e) && ENGINE_set_default(e, ENGINE_METHOD_ALL)) gost = e;
        if (e && !gost) ENGINE_free(e);
    }
    ~OpenSslPeer() {
        if (gost) {
            ENGINE_unregister_ciphers(gost);
            ENGINE_unregister_digests(gost);
            ENGINE_unregister_pkey_meths(gost);
            ENGINE_unregister_pkey_asn1_meths(gost);
            ENGINE_finish(gost);
            ENGINE_free(gost);
        }
        if (legacy) OSSL_PROVIDER_unload(legacy);
        if (defaults) OSSL_PROVIDER_unload(defaults);
    }
    OpenSslPeer(const OpenSslPeer &) = delete;
    OpenSslPeer &operator=(const OpenSslPeer &) = delete;
};

bool gostEngineLoaded() {
    static OpenSslPeer peer;
    return peer.gost != nullptr;
}

const char *const kPassword = "fixture";

template <class C, class T>
Octets encoded(T &value) {
    Octets out;
    EXPECT_GT(encode<C>(value, &out), 0);
    return out;
}

Octets rawOf(const Asn1TObject &o) { return o.numocts ? Octets(o.data, o.data + o.numocts) : Octets{}; }

// Decrypts with the PKCS#12 or PKCS#5 scheme that alg names, as libcrypto does.
Octets pbeDecrypt(ASN1T_AlgorithmIdentifier &alg, const ASN1TDynOctStr &in) {
    gostEngineLoaded();
    const Octets der = encoded<ASN1C_AlgorithmIdentifier>(alg);
    const unsigned char *p = der.data();
    X509_ALGOR *algor = d2i_X509_ALGOR(nullptr, &p, static_cast<long>(der.size()));
    if (!algor) return {};
    unsigned char *out = nullptr;
    int outlen = 0;
    PKCS12_pbe_crypt_ex(algor, kPassword, -1, in.data, static_cast<int>(in.numocts), &out, &outlen, 0, nullptr,
                        nullptr);
    X509_ALGOR_free(algor);
    Octets plain = out ? Octets(out, out + outlen) : Octets{};
    OPENSSL_clear_free(out, static_cast<size_t>(outlen));
    return plain;
}

// What a walk down a PFX found; every level it passed was written back byte for byte.
struct Walk {
    bool mac = false;
    ASN1INT macIterations = 0;
    std::set<Octets> certificates;
    std::vector<Octets> keys;  // PKCS#8 encodings
    std::set<std::string> names;
    std::set<Octets> keyIds;
    size_t pbes2 = 0, pbe = 0;

    // The parameters of a password-based scheme, of their type.
    void scheme(ASN1T_AlgorithmIdentifier &alg) {
        const Octets params = rawOf(alg.parameters);
        if (alg.algorithm == oid("1.2.840.113549.1.5.13")) {
            Decoded<ASN1C_PBES2_params, ASN1T_PBES2_params> p(params);
            ASSERT_EQ(p.status, 0);
            EXPECT_EQ(p.encoded(), params);
            EXPECT_TRUE(p.value.keyDerivationFunc.algorithm == oid("1.2.840.113549.1.5.12"));
            const Octets kdf = rawOf(p.value.keyDerivationFunc.parameters);
            Decoded<ASN1C_PBKDF2_params, ASN1T_PBKDF2_params> k(kdf);
            ASSERT_EQ(k.status, 0);
            EXPECT_EQ(k.encoded(), kdf);
            EXPECT_GT(k.value.iterationCount, 0u);
            if (p.value.encryptionScheme.algorithm == oid("2.16.840.1.101.3.4.1.42")) {
                const Octets iv = rawOf(p.value.encryptionScheme.parameters);
                Decoded<ASN1C_AES_IV, ASN1T_AES_IV> i(iv);
                EXPECT_EQ(i.status, 0);
                EXPECT_EQ(i.encoded(), iv);
            } else {
                EXPECT_NE(typed<ASN1T_Gost28147_89_Parameters>(p.value.encryptionScheme.parameters), nullptr);
            }
            ++pbes2;
        } else {
            Decoded<ASN1C_PbeParams, ASN1T_PbeParams> p(params);
            ASSERT_EQ(p.status, 0) << alg.algorithm.numids;
            EXPECT_EQ(p.encoded(), params);
            EXPECT_GE(p.value.iterations, 1);
            ++pbe;
        }
    }

    void privateKey(ASN1T_PrivateKeyInfo &key) { keys.push_back(encoded<ASN1C_PrivateKeyInfo>(key)); }

    void shroudedKey(ASN1T_EncryptedPrivateKeyInfo &key) {
        scheme(key.encryptionAlgorithm);
        const Octets plain = pbeDecrypt(key.encryptionAlgorithm, key.encryptedData);
        ASSERT_FALSE(plain.empty()) << "shrouded key not opened";
        Decoded<ASN1C_PrivateKeyInfo, ASN1T_PrivateKeyInfo> d(plain);
        ASSERT_EQ(d.status, 0);
        EXPECT_EQ(d.encoded(), plain);
        EXPECT_TRUE(functionCodecsRewritePkcs12(3, plain));
        keys.push_back(plain);
    }

    void attributes(ASN1T__SetOfPKCS12Attribute &list) {
        for (Asn1RTDListNode *n = list.head; n; n = n->next) {
            auto &attr = *static_cast<ASN1T_PKCS12Attribute *>(n->data);
            for (Asn1RTDListNode *v = attr.attrValues.head; v; v = v->next) {
                auto &value = *static_cast<Asn1TObject *>(v->data);
                if (attr.attrId == pkcs_9_at_friendlyName) {
                    auto *text = typed<Asn116BitCharString>(value);
                    ASSERT_NE(text, nullptr);
                    names.insert(std::string(text->data, text->data + text->nchars));
                } else if (attr.attrId == pkcs_9_at_localKeyId) {
                    auto *id = typed<ASN1TDynOctStr>(value);
                    ASSERT_NE(id, nullptr);
                    keyIds.insert(octetsOf(*id));
                }
            }
        }
    }

    void bags(ASN1T_SafeContents &contents) {
        for (Asn1RTDListNode *n = contents.head; n; n = n->next) {
            auto &bag = *static_cast<ASN1T_SafeBag *>(n->data);
            if (bag.m.bagAttributesPresent) attributes(bag.bagAttributes);
            ASSERT_NE(bag.bagValue.decoded, nullptr);
            if (bag.bagId == keyBagType) {
                privateKey(*typed<ASN1T_PrivateKeyInfo>(bag.bagValue));
            } else if (bag.bagId == pkcs8ShroudedKeyBagType) {
                shroudedKey(*typed<ASN1T_EncryptedPrivateKeyInfo>(bag.bagValue));
            } else if (bag.bagId == certBagType) {
                auto &cert = *typed<ASN1T_CertBag>(bag.bagValue);
                EXPECT_TRUE(cert.certId == x509CertificateType);
                auto *octets = typed<ASN1TDynOctStr>(cert.certValue);
                ASSERT_NE(octets, nullptr);
                certificates.insert(octetsOf(*octets));
            } else if (bag.bagId == safeContentsBagType) {
                bags(*typed<ASN1T_SafeContents>(bag.bagValue));
            }
        }
    }

    void safeContents(const Octets &der) {
        Decoded<ASN1C_SafeContents, ASN1T_SafeContents> d(der);
        ASSERT_EQ(d.status, 0);
        EXPECT_EQ(d.encoded(), der);
        EXPECT_TRUE(functionCodecsRewritePkcs12(2, der));
        bags(d.value);
    }

    void pfx(const Octets &der) {
        Decoded<ASN1C_PFX, ASN1T_PFX> d(der);
        ASSERT_EQ(d.status, 0) << d.failure.status;
        EXPECT_EQ(d.encoded(), der);
        EXPECT_TRUE(functionCodecsRewritePkcs12(0, der));
        mac = d.value.m.macDataPresent;
        macIterations = d.value.macData.iterations;
        ASSERT_TRUE(d.value.authSafe.contentType == id_data);
        auto *safeOctets = typed<ASN1TDynOctStr>(d.value.authSafe.content);
        ASSERT_NE(safeOctets, nullptr);
        Decoded<ASN1C_AuthenticatedSafe, ASN1T_AuthenticatedSafe> safe(octetsOf(*safeOctets));
        ASSERT_EQ(safe.status, 0);
        EXPECT_EQ(safe.encoded(), safe.der);
        EXPECT_TRUE(functionCodecsRewritePkcs12(1, safe.der));
        for (Asn1RTDListNode *n = safe.value.head; n; n = n->next) {
            auto &ci = *static_cast<ASN1T_ContentInfo *>(n->data);
            if (ci.contentType == id_data) {
                safeContents(octetsOf(*typed<ASN1TDynOctStr>(ci.content)));
                continue;
            }
            ASSERT_TRUE(ci.contentType == id_encryptedData);
            auto &ed = *typed<ASN1T_EncryptedData>(ci.content);
            ASN1T_EncryptedContentInfo &eci = ed.encryptedContentInfo;
            scheme(eci.contentEncryptionAlgorithm);
            ASSERT_TRUE(eci.m.encryptedContentPresent);
            const Octets plain = pbeDecrypt(eci.contentEncryptionAlgorithm, eci.encryptedContent);
            ASSERT_FALSE(plain.empty()) << "encrypted safe contents not opened";
            safeContents(plain);
        }
    }
};

Octets der(int (*i2d)(const void *, unsigned char **), const void *value) {
    unsigned char *out = nullptr;
    int len = i2d(value, &out);
    Octets bytes = len > 0 ? Octets(out, out + len) : Octets{};
    OPENSSL_clear_free(out, len > 0 ? static_cast<size_t>(len) : 0);
    return bytes;
}
int i2dCert(const void *x, unsigned char **out) { return i2d_X509(static_cast<const X509 *>(x), out); }

// What libcrypto finds in a PFX through its own walk (which, unlike PKCS12_parse, needs no MAC): the
// certificates, the one key and the certificate that shares the key's localKeyId.
struct Found {
    std::set<Octets> certificates;
    Octets leaf;
    EVP_PKEY *key = nullptr;
    Found() = default;
    Found(Found &&other) noexcept : certificates(std::move(other.certificates)), leaf(std::move(other.leaf)) {
        std::swap(key, other.key);
    }
    Found(const Found &) = delete;
    Found &operator=(const Found &) = delete;
    ~Found() { EVP_PKEY_free(key); }
};

Found foundByLibcrypto(PKCS12 *p12) {
    Found found;
    STACK_OF(PKCS7) *safes = PKCS12_unpack_authsafes(p12);
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7 *p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG) *bags = OBJ_obj2nid(p7->type) == NID_pkcs7_data
                                             ? PKCS12_unpack_p7data(p7)
                                             : PKCS12_unpack_p7encdata(p7, kPassword, -1);
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
            PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, j);
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_certBag: {
                X509 *x = PKCS12_SAFEBAG_get1_cert(bag);
                const Octets bytes = der(i2dCert, x);
                found.certificates.insert(bytes);
                if (PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID)) found.leaf = bytes;
                X509_free(x);
                break;
            }
            case NID_keyBag:
                found.key = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag));
                break;
            case NID_pkcs8ShroudedKeyBag: {
                PKCS8_PRIV_KEY_INFO *p8 = PKCS12_decrypt_skey(bag, kPassword, -1);
                found.key = EVP_PKCS82PKEY(p8);
                PKCS8_PRIV_KEY_INFO_free(p8);
                break;
            }
            default:
                break;
            }
        }
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return found;
}

TEST(OpenSslPfxFiles, WalkTypedDownToEveryBagAndBackByteForByte) {
    struct Case {
        const char *file;
        bool gost, mac;
        size_t pbes2, pbe;
        std::set<std::string> names;
        const char *keyFile;  // the key's PKCS#8 form kept beside the file
    } cases[] = {
        {"cms/pfx-default.p12", false, true, 2, 0, {}, nullptr},
        {"cms/pfx-legacy.p12", false, true, 0, 2, {}, nullptr},
        {"cms/pfx-plain.p12", false, true, 0, 0, {}, nullptr},
        {"cms/pfx-nomac.p12", false, false, 1, 0, {}, nullptr},
        {"cms/pfx-names.p12", false, true, 2, 0, {"fixture key", "fixture ca"}, nullptr},
        {"cms/pfx-nomaciter.p12", false, true, 2, 0, {}, "cms/pfx-nomaciter-key.der"},
        {"cms/pfx-gost.p12", true, true, 2, 0, {}, nullptr},
        {"cms/pfx-gost512.p12", true, true, 2, 0, {}, "cms/pfx-gost512-key.der"},
        {"gost-pkcs12/openssl-gost89.p12", true, true, 2, 0, {}, nullptr},
    };
    const bool gost = gostEngineLoaded();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        if (c.gost && !gost) {
            const char *required = std::getenv("ZT_REQUIRE_PEERS");
            if (required && std::string(required) == "1") ADD_FAILURE() << "the GOST engine does not load";
            continue;
        }
        const Octets file = vectorFile(c.file);
        Walk walk;
        walk.pfx(file);
        EXPECT_EQ(walk.mac, c.mac);
        EXPECT_EQ(walk.pbes2, c.pbes2);
        EXPECT_EQ(walk.pbe, c.pbe);
        EXPECT_EQ(walk.names, c.names);
        if (std::string(c.file).find("nomaciter") != std::string::npos) {
            EXPECT_EQ(walk.macIterations, 1);
        }

        // what libcrypto reads from the same file
        const unsigned char *p = file.data();
        PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(file.size()));
        ASSERT_NE(p12, nullptr);
        if (c.mac) {
            EXPECT_EQ(PKCS12_verify_mac(p12, kPassword, -1), 1);
        }
        const Found found = foundByLibcrypto(p12);
        ASSERT_NE(found.key, nullptr);
        EXPECT_EQ(walk.certificates, found.certificates);
        // OpenSSL names a key by its certificate's SHA-1
        const Octets &leaf = found.leaf;
        Octets sha1(SHA_DIGEST_LENGTH);
        SHA1(leaf.data(), leaf.size(), sha1.data());
        EXPECT_EQ(walk.keyIds, std::set<Octets>{sha1});
        ASSERT_EQ(walk.keys.size(), 1u);
        const unsigned char *k = walk.keys[0].data();
        PKCS8_PRIV_KEY_INFO *p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, static_cast<long>(walk.keys[0].size()));
        ASSERT_NE(p8, nullptr);
        EVP_PKEY *ours = EVP_PKCS82PKEY(p8);
        ASSERT_NE(ours, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(ours, found.key), 1);
        if (c.keyFile) {
            EXPECT_EQ(walk.keys[0], vectorFile(c.keyFile));
        }
        EVP_PKEY_free(ours);
        PKCS8_PRIV_KEY_INFO_free(p8);
        PKCS12_free(p12);
    }
}

TEST(OpenSslPkcs8Keys, RoundTripWithTheirParametersTyped) {
    for (const char *file : {"cms/pkcs8-rsa.der", "cms/pkcs8-ec.der", "cms/pkcs8-gost.der"}) {
        SCOPED_TRACE(file);
        roundTrip<ASN1C_PrivateKeyInfo, ASN1T_PrivateKeyInfo>(vectorFile(file));
    }
    Decoded<ASN1C_PrivateKeyInfo, ASN1T_PrivateKeyInfo> gost(vectorFile("cms/pkcs8-gost.der"));
    ASSERT_EQ(gost.status, 0);
    EXPECT_NE(gost.value.privateKeyAlgorithm.parameters.decoded, nullptr);

    for (const char *file : {"cms/pkcs8-encrypted.der", "cms/pkcs8-des3.der"}) {
        SCOPED_TRACE(file);
        const Octets der = vectorFile(file);
        roundTrip<ASN1C_EncryptedPrivateKeyInfo, ASN1T_EncryptedPrivateKeyInfo>(der);
        Decoded<ASN1C_EncryptedPrivateKeyInfo, ASN1T_EncryptedPrivateKeyInfo> d(der);
        ASSERT_EQ(d.status, 0);
        Walk walk;
        walk.shroudedKey(d.value);
        EXPECT_EQ(walk.pbes2 + walk.pbe, 1u);
        ASSERT_EQ(walk.keys.size(), 1u);
        if (std::string(file) == "cms/pkcs8-des3.der") {
            EXPECT_EQ(walk.keys[0], vectorFile("cms/pkcs8-rsa.der"));
        }
    }
    Decoded<ASN1C_EncryptedPrivateKeyInfo, ASN1T_EncryptedPrivateKeyInfo> des3(vectorFile("cms/pkcs8-des3.der"));
    EXPECT_TRUE(des3.value.encryptionAlgorithm.algorithm == pbeWithSHAAnd3_KeyTripleDES_CBC);
}

// A PFX made here (a key bag and a certificate bag, both named and with a key id, in one data safe, with
// MAC data over HMAC-SHA-256 whose key libcrypto derives) is read by `openssl pkcs12` with its MAC
// verified, and gives back the key, the certificate and the name.
TEST(OpenSslPfxFiles, OneBuiltInCodeIsReadByOpenSsl) {
    if (!opensslPeer()) GTEST_SKIP() << "openssl does not run";
    const Octets keyDer = vectorFile("cms/pkcs8-rsa.der"), certDer = vectorFile("cms/cert-rsa.der");
    Decoded<ASN1C_PrivateKeyInfo, ASN1T_PrivateKeyInfo> key(keyDer);
    ASSERT_EQ(key.status, 0);
    ASN1BEREncodeBuffer home;
    ASN1CTXT *ctxt = home.getCtxtPtr();

    static ASN116BITCHAR nameChars[] = {u'c', u'o', u'd', u'e', u'd', u' ', u'k', u'e', u'y'};
    Asn116BitCharString name{9, nameChars};
    Octets idBytes(20, 0x11);
    ASN1TDynOctStr keyId{static_cast<ASN1UINT>(idBytes.size()), idBytes.data()};
    auto attributes = [&](ASN1T_SafeBag &bag) {
        bag.m.bagAttributesPresent = 1;
        auto &n = appendNew<ASN1T_PKCS12Attribute>(ctxt, bag.bagAttributes);
        n.attrId = pkcs_9_at_friendlyName;
        appendNew<Asn1TObject>(ctxt, n.attrValues).decoded = &name;
        auto &id = appendNew<ASN1T_PKCS12Attribute>(ctxt, bag.bagAttributes);
        id.attrId = pkcs_9_at_localKeyId;
        appendNew<Asn1TObject>(ctxt, id.attrValues).decoded = &keyId;
    };
    ASN1T_SafeContents contents;
    ASN1T_SafeBag &keyBag = appendNew<ASN1T_SafeBag>(ctxt, contents);
    keyBag.bagId = keyBagType;
    keyBag.bagValue.decoded = &key.value;
    attributes(keyBag);
    ASN1TDynOctStr certOctets{static_cast<ASN1UINT>(certDer.size()), certDer.data()};
    ASN1T_CertBag cert;
    cert.certId = x509CertificateType;
    cert.certValue.decoded = &certOctets;
    ASN1T_SafeBag &certBag = appendNew<ASN1T_SafeBag>(ctxt, contents);
    certBag.bagId = certBagType;
    certBag.bagValue.decoded = &cert;
    attributes(certBag);
    Octets safeContents = encoded<ASN1C_SafeContents>(contents);
    ASSERT_FALSE(safeContents.empty());

    ASN1TDynOctStr safeOctets{static_cast<ASN1UINT>(safeContents.size()), safeContents.data()};
    ASN1T_AuthenticatedSafe safe;
    ASN1T_ContentInfo &data = appendNew<ASN1T_ContentInfo>(ctxt, safe);
    data.contentType = id_data;
    data.content.decoded = &safeOctets;
    Octets authSafe = encoded<ASN1C_AuthenticatedSafe>(safe);
    ASSERT_FALSE(authSafe.empty());

    // the MAC key as RFC 7292 derives it (ID 3), over the authenticated safe's octets
    Octets salt = FromHex("01 02 03 04 05 06 07 08"), macKey(32), mac(32);
    ASSERT_EQ(PKCS12_key_gen_utf8(kPassword, 7, salt.data(), static_cast<int>(salt.size()), PKCS12_MAC_ID, 2048, 32,
                                  macKey.data(), EVP_sha256()),
              1);
    unsigned int macLen = 0;
    ASSERT_NE(HMAC(EVP_sha256(), macKey.data(), 32, authSafe.data(), authSafe.size(), mac.data(), &macLen), nullptr);
    ASN1T_PFX pfx;
    pfx.version = 3;
    pfx.authSafe.contentType = id_data;
    ASN1TDynOctStr authSafeOctets{static_cast<ASN1UINT>(authSafe.size()), authSafe.data()};
    pfx.authSafe.content.decoded = &authSafeOctets;
    pfx.m.macDataPresent = 1;
    pfx.macData.mac.digestAlgorithm.algorithm = oid("2.16.840.1.101.3.4.2.1");
    pfx.macData.mac.digest = ASN1TDynOctStr{macLen, mac.data()};
    pfx.macData.macSalt = ASN1TDynOctStr{static_cast<ASN1UINT>(salt.size()), salt.data()};
    pfx.macData.iterations = 2048;
    const Octets file = encoded<ASN1C_PFX>(pfx);
    ASSERT_FALSE(file.empty());

    TempDir dir;
    const std::string p12 = (dir.path / "built.p12").string(), out = dir.path.string();
    writeFile(dir.path / "built.p12", file);
    const std::string info = capture("openssl pkcs12 -info -noenc -passin pass:fixture -in " + p12 + " 2>&1");
    EXPECT_NE(info.find("MAC: sha256, Iteration 2048"), std::string::npos) << info;
    EXPECT_NE(info.find("friendlyName: coded key"), std::string::npos) << info;
    EXPECT_EQ(info.find("error"), std::string::npos) << info;
    ASSERT_TRUE(run("openssl pkcs12 -noenc -nocerts -passin pass:fixture -in " + p12 +
                    " | openssl pkcs8 -topk8 -nocrypt -outform DER -out " + out + "/key.der"));
    ASSERT_TRUE(run("openssl pkcs12 -nokeys -passin pass:fixture -in " + p12 + " | openssl x509 -outform DER -out " +
                    out + "/cert.der"));
    EXPECT_EQ(readFile(out + "/key.der"), keyDer);
    EXPECT_EQ(readFile(out + "/cert.der"), certDer);

    // and a key encoded here is read by openssl pkey and comes back the same in PKCS#8
    for (const char *file : {"cms/pkcs8-ec.der", "cms/pkcs8-rsa.der"}) {
        SCOPED_TRACE(file);
        Decoded<ASN1C_PrivateKeyInfo, ASN1T_PrivateKeyInfo> k(vectorFile(file));
        writeFile(dir.path / "ours.der", k.encoded());
        ASSERT_TRUE(run("openssl pkey -inform DER -in " + out +
                        "/ours.der | openssl pkcs8 -topk8 -nocrypt -outform DER -out " + out + "/back.der"));
        EXPECT_EQ(readFile(out + "/back.der"), vectorFile(file));
    }
}

// Private keys and secrets live only in codec heaps and encode buffers, which are wiped before they go
// back: decoding, copying every way and encoding an RSA and a GOST key, pfx-plain's key bag and a
// protected-password secret bag leave none of their octets in a released chunk.
TEST(PrivateKeyOctets, StayInHeapsThatAreWipedWhenReleased) {
    const Octets secret = FromHex("5E C2 E7 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 01 02 03 04 05");
    // 1.3.6.1.4.1.311.17.4 in a secret bag, in a safe bag
    const Octets secretBag =
        tlv(0x30, FromHex("06 0B 2A 86 48 86 F7 0D 01 0C 0A 01 05") +
                      tlv(0xA0, tlv(0x30, FromHex("06 09 2B 06 01 04 01 82 37 11 04") + tlv(0xA0, tlv(0x04, secret)))));
    std::vector<Octets> windows;  // slices of every secret, one of which a leak would show
    auto watch = [&](const ASN1TDynOctStr &key) {
        for (size_t at = 0; at + 16 <= key.numocts; at += std::max<size_t>(16, key.numocts / 8))
            windows.emplace_back(key.data + at, key.data + at + 16);
    };
    struct Scan {
        const std::vector<Octets> *windows;
        size_t chunks = 0;
        bool found = false;
    } scan{&windows};
    {
        std::vector<Octets> keyFiles = {vectorFile("cms/pkcs8-rsa.der"), vectorFile("cms/pkcs8-gost.der")};
        ASN1BEREncodeBuffer copies;
        ASN1BEREncodeBuffer out;
        std::vector<ASN1T_PrivateKeyInfo *> fromNew;
        auto everyWay = [&](ASN1T_PrivateKeyInfo &key, ASN1CTXT *home) {
            EXPECT_TRUE(rtMemHeapCheckPtr(home, key.privateKey.data));
            watch(key.privateKey);
            auto *copy = heapNew<ASN1T_PrivateKeyInfo>(copies.getCtxtPtr());
            asn1Copy_PrivateKeyInfo(copies.getCtxtPtr(), &key, copy);
            EXPECT_TRUE(rtMemHeapCheckPtr(copies.getCtxtPtr(), copy->privateKey.data));
            ASN1C_PrivateKeyInfo control(copies, key);
            ASN1T_PrivateKeyInfo *held = control.getCopy();
            ASSERT_NE(held, nullptr);
            EXPECT_TRUE(rtMemHeapCheckPtr(copies.getCtxtPtr(), held->privateKey.data));
            ASN1C_PrivateKeyInfo second(control);
            fromNew.push_back(control.newCopy());
            EXPECT_TRUE(rtMemHeapCheckPtr(copies.getCtxtPtr(), fromNew.back()->privateKey.data));
            ASN1C_PrivateKeyInfo writer(out, *copy);
            EXPECT_GT(writer.Encode(), 0);
        };
        std::vector<std::unique_ptr<Decoded<ASN1C_PrivateKeyInfo, ASN1T_PrivateKeyInfo>>> keys;
        for (const Octets &file : keyFiles) {
            keys.push_back(std::make_unique<Decoded<ASN1C_PrivateKeyInfo, ASN1T_PrivateKeyInfo>>(file));
            ASSERT_EQ(keys.back()->status, 0);
            everyWay(keys.back()->value, keys.back()->in.getCtxtPtr());
        }
        // pfx-plain holds its key in a key bag of its second safe contents
        Decoded<ASN1C_PFX, ASN1T_PFX> pfx(vectorFile("cms/pfx-plain.p12"));
        ASSERT_EQ(pfx.status, 0);
        Decoded<ASN1C_AuthenticatedSafe, ASN1T_AuthenticatedSafe> safe(
            octetsOf(*typed<ASN1TDynOctStr>(pfx.value.authSafe.content)));
        ASSERT_EQ(safe.status, 0);
        ASN1T_PrivateKeyInfo *plainKey = nullptr;
        std::vector<std::unique_ptr<Decoded<ASN1C_SafeContents, ASN1T_SafeContents>>> contents;
        for (Asn1RTDListNode *n = safe.value.head; n; n = n->next) {
            auto &ci = *static_cast<ASN1T_ContentInfo *>(n->data);
            contents.push_back(std::make_unique<Decoded<ASN1C_SafeContents, ASN1T_SafeContents>>(
                octetsOf(*typed<ASN1TDynOctStr>(ci.content))));
            for (Asn1RTDListNode *b = contents.back()->value.head; b; b = b->next) {
                auto &bag = *static_cast<ASN1T_SafeBag *>(b->data);
                if (bag.bagId == keyBagType) plainKey = typed<ASN1T_PrivateKeyInfo>(bag.bagValue);
            }
        }
        ASSERT_NE(plainKey, nullptr);
        everyWay(*plainKey, contents.back()->in.getCtxtPtr());
        // the secret bag through the safe bag's own copies and encoder
        Decoded<ASN1C_SafeBag, ASN1T_SafeBag> bag(secretBag);
        ASSERT_EQ(bag.status, 0);
        auto &sb = *typed<ASN1T_SecretBag>(bag.value.bagValue);
        EXPECT_TRUE(rtMemHeapCheckPtr(bag.in.getCtxtPtr(), sb.secretValue.data));
        windows.emplace_back(secret.begin(), secret.begin() + 16);
        ASN1C_SafeBag bagControl(copies, bag.value);
        ASN1T_SafeBag *bagCopy = bagControl.getCopy();
        ASSERT_NE(bagCopy, nullptr);
        ASN1T_SafeBag *bagNew = bagControl.newCopy();
        ASN1C_SafeBag bagWriter(out, *bagCopy);
        EXPECT_GT(bagWriter.Encode(), 0);
        delete bagNew;
        for (ASN1T_PrivateKeyInfo *p : fromNew) delete p;
        rtMemHeapSetReleaseHook(
            [](const void *data, size_t size, void *arg) {
                auto *s = static_cast<Scan *>(arg);
                const auto *p = static_cast<const ASN1OCTET *>(data);
                ++s->chunks;
                for (const Octets &w : *s->windows)
                    s->found |= std::search(p, p + size, w.begin(), w.end()) != p + size;
            },
            &scan);
    }
    rtMemHeapSetReleaseHook(nullptr, nullptr);
    EXPECT_GT(scan.chunks, 0u);
    EXPECT_GT(windows.size(), 10u);
    EXPECT_FALSE(scan.found);
}

}  // namespace

}  // namespace pkcs12_openssl_test
