// CMS, PKCS#12 and PKCS#8 files made by OpenSSL (tests/vectors/cms, make-cms-fixtures.sh): every level
// decodes with a codec of the CMS, PKCS#12, X.509 or GOST modules and re-encodes byte for byte, down to
// the attribute values and algorithm parameters these modules know. The encrypted parts of the PFX
// files are opened with OpenSSL's PKCS#12 functions.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "cms.h"
#include "gost.h"
#include "gosttransport.h"
#include "pkcs12.h"

#include "codec_test_util.h"

#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <set>
#include <string>

namespace cms_fixtures_test {

namespace {

template <class T>
using Dec = int (*)(ASN1CTXT *, T *, ASN1TagType, int);
template <class T>
using Enc = int (*)(ASN1CTXT *, T *, ASN1TagType);

Bytes of(const ASN1OpenType &o) { return o.numocts ? Bytes(o.data, o.data + o.numocts) : Bytes{}; }
Bytes of(const ASN1DynOctStr &o) { return o.numocts ? Bytes(o.data, o.data + o.numocts) : Bytes{}; }

bool startsWith(const ASN1OBJID &id, std::initializer_list<ASN1UINT> arcs) {
    if (id.numids < arcs.size()) return false;
    unsigned i = 0;
    for (ASN1UINT a : arcs)
        if (id.subid[i++] != a) return false;
    return true;
}

bool is(const ASN1OBJID &id, std::initializer_list<ASN1UINT> arcs) {
    return id.numids == arcs.size() && startsWith(id, arcs);
}

// PKCS#1, PKCS#5, PKCS#7, PKCS#9 and PKCS#12 arcs below 1.2.840.113549.
bool isRsadsi(const ASN1OBJID &id, std::initializer_list<ASN1UINT> rest) {
    if (id.numids != 4 + rest.size() || !startsWith(id, {1, 2, 840, 113549})) return false;
    unsigned i = 4;
    for (ASN1UINT a : rest)
        if (id.subid[i++] != a) return false;
    return true;
}

template <class Visit>
void eachNode(const Asn1RTDList &list, Visit visit) {
    for (Asn1RTDListNode *n = list.head; n; n = n->next) visit(n->data);
}

// Decodes and re-encodes the parts of one file on one heap, noting what it decoded.
struct Walk {
    Context ctx;
    std::multiset<std::string> seen;

    template <class T>
    bool as(Dec<T> dec, Enc<T> enc, const Bytes &in, T &value, const std::string &what) {
        seen.insert(what);
        xd_setp(&ctx, in.data(), in.size());
        int stat = dec(&ctx, &value, ASN1EXPL, 0);
        EXPECT_EQ(stat, 0) << what;
        if (stat) return false;
        EXPECT_EQ(ctx.c.buffer.byteIndex, in.size()) << what;
        Bytes again = encode(enc, value);
        EXPECT_EQ(again, in) << what;
        return again == in;
    }

    void algorithm(const ASN1T_AlgorithmIdentifier &alg) {
        if (!alg.m.parametersPresent) return;
        const Bytes params = of(alg.parameters);
        const ASN1OBJID &id = alg.algorithm;
        if (params == FromHex("0500")) return;
        if (is(id, {2, 16, 840, 1, 101, 3, 4, 1, 2}) || is(id, {2, 16, 840, 1, 101, 3, 4, 1, 22}) ||
            is(id, {2, 16, 840, 1, 101, 3, 4, 1, 42})) {
            ASN1T_AES_IV iv{};
            as(asn1D_AES_IV, asn1E_AES_IV, params, iv, "AES_IV");
        } else if (isRsadsi(id, {1, 5, 12})) {
            ASN1T_PBKDF2_params p{};
            if (as(asn1D_PBKDF2_params, asn1E_PBKDF2_params, params, p, "PBKDF2_params") && p.m.prfPresent)
                algorithm(p.prf);
        } else if (isRsadsi(id, {1, 5, 13})) {
            ASN1T_PBES2_params p{};
            if (as(asn1D_PBES2_params, asn1E_PBES2_params, params, p, "PBES2_params")) {
                algorithm(p.keyDerivationFunc);
                algorithm(p.encryptionScheme);
            }
        } else if (isRsadsi(id, {1, 9, 16, 3, 9})) {  // PWRI key wrap over a content cipher
            ASN1T_AlgorithmIdentifier inner{};
            if (as(asn1D_AlgorithmIdentifier, asn1E_AlgorithmIdentifier, params, inner, "PWRI cipher"))
                algorithm(inner);
        } else if (isRsadsi(id, {3, 2})) {
            ASN1T_RC2CBCParameter p{};
            as(asn1D_RC2CBCParameter, asn1E_RC2CBCParameter, params, p, "RC2CBCParameter");
        } else if (isRsadsi(id, {3, 7})) {
            ASN1T_CBCParameter iv{};
            as(asn1D_CBCParameter, asn1E_CBCParameter, params, iv, "CBCParameter");
        } else if (id.numids == 8 && startsWith(id, {1, 2, 840, 113549, 1, 12, 1})) {
            ASN1T_PbeParams p{};
            as(asn1D_PbeParams, asn1E_PbeParams, params, p, "PbeParams");
        } else if (is(id, {1, 2, 643, 2, 2, 21})) {
            ASN1T_Gost28147_89_Parameters p{};
            as(asn1D_Gost28147_89_Parameters, asn1E_Gost28147_89_Parameters, params, p, "Gost28147_89_Parameters");
        } else if (is(id, {1, 2, 643, 7, 1, 1, 1, 1}) || is(id, {1, 2, 643, 7, 1, 1, 1, 2})) {
            ASN1T_GostR3410_2012_PublicKeyParameters p{};
            as(asn1D_GostR3410_2012_PublicKeyParameters, asn1E_GostR3410_2012_PublicKeyParameters, params, p,
               "GostR3410_2012_PublicKeyParameters");
        } else if (startsWith(id, {1, 3, 132, 1}) || startsWith(id, {1, 3, 133, 16, 840, 63, 0})) {
            ASN1T_KeyWrapAlgorithm wrap{};  // an ECDH scheme names its key wrap
            if (as(asn1D_KeyWrapAlgorithm, asn1E_KeyWrapAlgorithm, params, wrap, "KeyWrapAlgorithm")) algorithm(wrap);
        }
    }

    void attributes(const Asn1RTDList &list) {
        eachNode(list, [&](void *p) {
            auto *attr = static_cast<ASN1T_Attribute *>(p);
            eachNode(attr->values, [&](void *v) {
                const Bytes value = of(*static_cast<ASN1OpenType *>(v));
                if (isRsadsi(attr->type, {1, 9, 3})) {
                    ASN1T_ContentType ct{};
                    as(asn1D_ContentType, asn1E_ContentType, value, ct, "ContentType");
                } else if (isRsadsi(attr->type, {1, 9, 4})) {
                    ASN1T_MessageDigest md{};
                    as(asn1D_MessageDigest, asn1E_MessageDigest, value, md, "MessageDigest");
                } else if (isRsadsi(attr->type, {1, 9, 5})) {
                    ASN1T_SigningTime t{};
                    as(asn1D_SigningTime, asn1E_SigningTime, value, t, "SigningTime");
                } else if (isRsadsi(attr->type, {1, 9, 6})) {
                    ASN1T_Countersignature cs{};
                    if (as(asn1D_Countersignature, asn1E_Countersignature, value, cs, "Countersignature"))
                        signerInfo(cs);
                }
            });
        });
    }

    void signerInfo(const ASN1T_SignerInfo &si) {
        algorithm(si.digestAlgorithm);
        algorithm(si.signatureAlgorithm);
        if (si.m.signedAttrsPresent) attributes(si.signedAttrs);
        if (si.m.unsignedAttrsPresent) attributes(si.unsignedAttrs);
    }

    void recipient(const ASN1T_RecipientInfo &ri) {
        switch (ri.t) {
        case T_RecipientInfo_ktri: {
            const ASN1T_KeyTransRecipientInfo &k = *ri.u.ktri;
            algorithm(k.keyEncryptionAlgorithm);
            if (is(k.keyEncryptionAlgorithm.algorithm, {1, 2, 643, 7, 1, 1, 1, 1})) {
                ASN1T_GostR3410_KeyTransport kt{};
                as(asn1D_GostR3410_KeyTransport, asn1E_GostR3410_KeyTransport, of(k.encryptedKey), kt,
                   "GostR3410_KeyTransport");
            }
            break;
        }
        case T_RecipientInfo_kari:
            algorithm(ri.u.kari->keyEncryptionAlgorithm);
            if (ri.u.kari->originator.t == T_OriginatorIdentifierOrKey_originatorKey)
                algorithm(ri.u.kari->originator.u.originatorKey->algorithm);
            break;
        case T_RecipientInfo_kekri:
            algorithm(ri.u.kekri->keyEncryptionAlgorithm);
            break;
        case T_RecipientInfo_pwri:
            if (ri.u.pwri->m.keyDerivationAlgorithmPresent) algorithm(ri.u.pwri->keyDerivationAlgorithm);
            algorithm(ri.u.pwri->keyEncryptionAlgorithm);
            break;
        default:
            break;
        }
    }

    // The content of a content info, by its type.
    void content(const ASN1T_ContentInfo &ci) {
        const Bytes body = of(ci.content);
        const ASN1OBJID &type = ci.contentType;
        if (isRsadsi(type, {1, 7, 2})) {
            ASN1T_SignedData sd{};
            if (!as(asn1D_SignedData, asn1E_SignedData, body, sd, "SignedData")) return;
            eachNode(sd.digestAlgorithms, [&](void *a) { algorithm(*static_cast<ASN1T_AlgorithmIdentifier *>(a)); });
            eachNode(sd.signerInfos, [&](void *s) { signerInfo(*static_cast<ASN1T_SignerInfo *>(s)); });
            eachNode(sd.certificates, [&](void *c) {
                auto *choice = static_cast<ASN1T_CertificateChoicesRaw *>(c);
                if (choice->t == T_CertificateChoicesRaw_certRaw)
                    certificates.insert(encode(asn1E_SignedOpenType, *choice->u.certRaw));
            });
            signers += sd.signerInfos.count;
            crls += sd.m.crlsPresent ? sd.crls.count : 0;
        } else if (isRsadsi(type, {1, 7, 3})) {
            ASN1T_EnvelopedData ed{};
            if (!as(asn1D_EnvelopedData, asn1E_EnvelopedData, body, ed, "EnvelopedData")) return;
            eachNode(ed.recipientInfos, [&](void *r) {
                auto *ri = static_cast<ASN1T_RecipientInfo *>(r);
                recipients.insert(static_cast<int>(ri->t));
                recipient(*ri);
            });
            algorithm(ed.encryptedContentInfo.contentEncryptionAlgorithm);
        } else if (isRsadsi(type, {1, 7, 5})) {
            ASN1T_DigestedData dd{};
            if (as(asn1D_DigestedData, asn1E_DigestedData, body, dd, "DigestedData")) algorithm(dd.digestAlgorithm);
        } else if (isRsadsi(type, {1, 7, 6})) {
            ASN1T_EncryptedData ed{};
            if (as(asn1D_EncryptedData, asn1E_EncryptedData, body, ed, "EncryptedData"))
                algorithm(ed.encryptedContentInfo.contentEncryptionAlgorithm);
        } else if (isRsadsi(type, {1, 9, 16, 1, 2})) {
            ASN1T_AuthenticatedData ad{};
            if (!as(asn1D_AuthenticatedData, asn1E_AuthenticatedData, body, ad, "AuthenticatedData")) return;
            eachNode(ad.recipientInfos, [&](void *r) {
                auto *ri = static_cast<ASN1T_RecipientInfo *>(r);
                recipients.insert(static_cast<int>(ri->t));
                recipient(*ri);
            });
            algorithm(ad.macAlgorithm);
            if (ad.m.authAttrsPresent) {
                attributes(ad.authAttrs);
                authAttrs = encode(asn1E_AuthAttributes, ad.authAttrs);
            }
            if (ad.m.unauthAttrsPresent) attributes(ad.unauthAttrs);
            if (ad.m.originatorInfoPresent) {
                originatorCerts = ad.originatorInfo.certs.count;
                crls += ad.originatorInfo.crls.count;
            }
        }
    }

    std::set<Bytes> certificates;
    std::set<int> recipients;
    size_t signers = 0, crls = 0, originatorCerts = 0;
    Bytes authAttrs;
};

Bytes cmsFile(const std::string &name) { return vectorFile("cms/" + name); }

// Decodes a whole CMS file and its content.
void walkMessage(Walk &w, const std::string &file) {
    const Bytes der = cmsFile(file);
    ASSERT_FALSE(der.empty()) << file;
    ASN1T_ContentInfo ci{};
    if (w.as(asn1D_ContentInfo, asn1E_ContentInfo, der, ci, "ContentInfo")) w.content(ci);
}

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

// Decrypts with a PKCS#12 or PKCS#5 password-based scheme as OpenSSL does (password "fixture").
Bytes pbeDecrypt(ASN1T_AlgorithmIdentifier &alg, const Bytes &in) {
    gostEngineLoaded();
    const Bytes der = encode(asn1E_AlgorithmIdentifier, alg);
    const unsigned char *p = der.data();
    X509_ALGOR *algor = d2i_X509_ALGOR(nullptr, &p, static_cast<long>(der.size()));
    if (!algor) return {};
    unsigned char *out = nullptr;
    int outlen = 0;
    PKCS12_pbe_crypt_ex(algor, "fixture", -1, in.data(), static_cast<int>(in.size()), &out, &outlen, 0, nullptr,
                        nullptr);
    X509_ALGOR_free(algor);
    Bytes plain = out ? Bytes(out, out + outlen) : Bytes{};
    OPENSSL_free(out);
    return plain;
}

// What a walk down a PFX found.
struct Pfx {
    bool mac = false;
    std::set<Bytes> certificates;
    std::set<std::string> names;
    size_t keys = 0, keyIds = 0;
};

struct PfxWalk : Walk {
    Pfx found;

    void privateKey(const Bytes &der) {
        ASN1T_KeyBag key{};
        if (as(asn1D_KeyBag, asn1E_KeyBag, der, key, "KeyBag")) {
            algorithm(key.privateKeyAlgorithm);
            ++found.keys;
        }
    }

    void shroudedKey(const Bytes &der) {
        ASN1T_PKCS8ShroudedKeyBag key{};
        if (!as(asn1D_PKCS8ShroudedKeyBag, asn1E_PKCS8ShroudedKeyBag, der, key, "PKCS8ShroudedKeyBag")) return;
        algorithm(key.encryptionAlgorithm);
        Bytes plain = pbeDecrypt(key.encryptionAlgorithm, of(key.encryptedData));
        EXPECT_FALSE(plain.empty()) << "shrouded key not opened";
        if (!plain.empty()) privateKey(plain);
    }

    void bagAttributes(const Asn1RTDList &list) {
        eachNode(list, [&](void *p) {
            auto *attr = static_cast<ASN1T_PKCS12Attribute *>(p);
            eachNode(attr->attrValues, [&](void *v) {
                const Bytes value = of(*static_cast<ASN1OpenType *>(v));
                if (isRsadsi(attr->attrId, {1, 9, 20})) {
                    ASN1T__friendlyName_Type name{};
                    if (as(asn1D__friendlyName_Type, asn1E__friendlyName_Type, value, name, "friendlyName"))
                        found.names.insert(std::string(name.data, name.data + name.nchars));
                } else if (isRsadsi(attr->attrId, {1, 9, 21})) {
                    ASN1T__localKeyId_Type id{};
                    if (as(asn1D__localKeyId_Type, asn1E__localKeyId_Type, value, id, "localKeyId")) ++found.keyIds;
                }
            });
        });
    }

    void safeContents(const Bytes &der) {
        ASN1T_SafeContents bags{};
        if (!as(asn1D_SafeContents, asn1E_SafeContents, der, bags, "SafeContents")) return;
        eachNode(bags, [&](void *p) {
            auto *bag = static_cast<ASN1T_SafeBag *>(p);
            if (bag->m.bagAttributesPresent) bagAttributes(bag->bagAttributes);
            const Bytes value = of(bag->bagValue);
            if (isRsadsi(bag->bagId, {1, 12, 10, 1, 1})) {
                privateKey(value);
            } else if (isRsadsi(bag->bagId, {1, 12, 10, 1, 2})) {
                shroudedKey(value);
            } else if (isRsadsi(bag->bagId, {1, 12, 10, 1, 3})) {
                ASN1T_CertBag cert{};
                ASN1T__x509Certificate_Type octets{};
                if (as(asn1D_CertBag, asn1E_CertBag, value, cert, "CertBag") &&
                    as(asn1D__x509Certificate_Type, asn1E__x509Certificate_Type, of(cert.certValue), octets,
                       "_x509Certificate_Type"))
                    found.certificates.insert(of(octets));
            }
        });
    }

    // The octets of a data content info.
    Bytes data(const ASN1T_ContentInfo &ci) {
        ASN1T__simpleData_Type octets{};
        EXPECT_TRUE(isRsadsi(ci.contentType, {1, 7, 1}));
        return as(asn1D__simpleData_Type, asn1E__simpleData_Type, of(ci.content), octets, "data") ? of(octets)
                                                                                                  : Bytes{};
    }

    void pfx(const Bytes &der) {
        ASN1T_PFX pfx{};
        if (!as(asn1D_PFX, asn1E_PFX, der, pfx, "PFX")) return;
        found.mac = pfx.m.macDataPresent;
        if (found.mac) algorithm(pfx.macData.mac.digestAlgorithm);
        ASN1T_AuthenticatedSafe safe{};
        if (!as(asn1D_AuthenticatedSafe, asn1E_AuthenticatedSafe, data(pfx.authSafe), safe, "AuthenticatedSafe"))
            return;
        eachNode(safe, [&](void *p) {
            auto *ci = static_cast<ASN1T_ContentInfo *>(p);
            if (isRsadsi(ci->contentType, {1, 7, 1})) return safeContents(data(*ci));
            ASN1T_EncryptedData ed{};
            ASSERT_TRUE(isRsadsi(ci->contentType, {1, 7, 6}));
            if (!as(asn1D_EncryptedData, asn1E_EncryptedData, of(ci->content), ed, "EncryptedData")) return;
            ASN1T_EncryptedContentInfo &eci = ed.encryptedContentInfo;
            algorithm(eci.contentEncryptionAlgorithm);
            Bytes plain = pbeDecrypt(eci.contentEncryptionAlgorithm, of(eci.encryptedContent));
            EXPECT_FALSE(plain.empty()) << "encrypted safe contents not opened";
            if (!plain.empty()) safeContents(plain);
        });
    }
};

}  // namespace

// Signed messages: RSA, EC and GOST signers, attached and detached, two signers, extra certificates, a
// CRL, CAdES and receipt-request attributes, OpenSSL's DER of streamed ones, signed data as eContent.
TEST(CmsFixtures, SignedMessages) {
    const Bytes rsa = cmsFile("cert-rsa.der"), ec = cmsFile("cert-ec.der"), gost = cmsFile("cert-gost.der");
    const Bytes gost512 = cmsFile("cert-gost512.der"), stream = cmsFile("cert-stream.der");
    const Bytes extra = vectorFile("x509/class-rsa-ca-cert.der");
    struct Case {
        const char *file;
        size_t signers, crls;
        std::vector<Bytes> certs;
        const char *parameter;
    } cases[] = {
        {"signed-rsa-attached.der", 1, 0, {rsa}, "SigningTime"},
        {"signed-ec-detached.der", 1, 0, {ec}, "SigningTime"},
        {"signed-two-signers.der", 2, 0, {rsa, ec}, "MessageDigest"},
        {"signed-extra-certs.der", 1, 0, {rsa, extra}, "ContentType"},
        {"signed-certs-crl.der", 0, 1, {extra}, "SignedData"},
        {"signed-cades-sha256.der", 1, 0, {rsa}, "MessageDigest"},
        {"signed-cades-sha1.der", 1, 0, {ec}, "MessageDigest"},
        {"signed-receipt-request.der", 1, 0, {rsa}, "MessageDigest"},
        {"signed-gost.der", 1, 0, {gost}, "SigningTime"},
        {"signed-gost512.der", 1, 0, {gost512}, "SigningTime"},
        {"signed-cades-gost.der", 1, 0, {gost512}, "MessageDigest"},
        {"signed-rsa-stream-der.der", 1, 0, {stream}, "SigningTime"},
        {"signed-gost-stream-der.der", 1, 0, {gost512}, "SigningTime"},
        {"signed-nested.der", 1, 0, {gost512}, "ContentType"},
        {"signed-econtent-contentinfo.der", 1, 0, {stream}, "MessageDigest"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Walk w;
        walkMessage(w, c.file);
        EXPECT_EQ(w.signers, c.signers);
        EXPECT_EQ(w.crls, c.crls);
        EXPECT_EQ(w.certificates, std::set<Bytes>(c.certs.begin(), c.certs.end()));
        EXPECT_GT(w.seen.count(c.parameter), 0u);
    }
}

// Enveloped, encrypted, digested and authenticated messages with every recipient kind OpenSSL makes.
TEST(CmsFixtures, EnvelopedEncryptedDigestedAuthenticated) {
    struct Case {
        const char *file;
        std::set<int> recipients;
        const char *parameter;
    } cases[] = {
        {"enveloped-rsa-ec.der", {T_RecipientInfo_ktri, T_RecipientInfo_kari}, "KeyWrapAlgorithm"},
        {"enveloped-kek.der", {T_RecipientInfo_kekri}, "AES_IV"},
        {"enveloped-pwri.der", {T_RecipientInfo_pwri}, "PBKDF2_params"},
        {"enveloped-gost.der", {T_RecipientInfo_ktri}, "GostR3410_KeyTransport"},
        {"encrypted-data.der", {}, "AES_IV"},
        {"digested-data.der", {}, "DigestedData"},
        {"authenticated-data.der",
         {T_RecipientInfo_ktri, T_RecipientInfo_kari, T_RecipientInfo_kekri, T_RecipientInfo_pwri},
         "PBKDF2_params"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Walk w;
        walkMessage(w, c.file);
        EXPECT_EQ(w.recipients, c.recipients);
        EXPECT_GT(w.seen.count(c.parameter), 0u);
    }
    Walk gost;
    walkMessage(gost, "enveloped-gost.der");
    EXPECT_GT(gost.seen.count("Gost28147_89_Parameters"), 0u);
    EXPECT_GT(gost.seen.count("GostR3410_2012_PublicKeyParameters"), 0u);

    // the authenticated data's originator info and its attributes, which alone encode as genconf's SET
    Walk auth;
    walkMessage(auth, "authenticated-data.der");
    EXPECT_EQ(auth.originatorCerts, 1u);
    EXPECT_EQ(auth.crls, 1u);
    EXPECT_EQ(auth.authAttrs, cmsFile("authenticated-data-attrs.der"));
    EXPECT_GT(auth.seen.count("SigningTime"), 0u);
}

// PFX files of OpenSSL's pkcs12 -export: PFX, authenticated safe, plain or decrypted safe contents, bags
// and their attributes, each level re-encoded byte for byte.
TEST(Pkcs12Fixtures, PfxFilesWalkDownToTheirBags) {
    const Bytes rsa = cmsFile("cert-rsa.der"), ec = cmsFile("cert-ec.der"), gost = cmsFile("cert-gost.der");
    const Bytes extra = vectorFile("x509/class-rsa-ca-cert.der");
    struct Case {
        const char *file;
        bool mac;
        std::vector<Bytes> certs;
        std::set<std::string> names;
        const char *parameter;
    } cases[] = {
        {"pfx-default.p12", true, {rsa}, {}, "AES_IV"},
        {"pfx-legacy.p12", true, {rsa}, {}, "PbeParams"},
        {"pfx-plain.p12", true, {rsa}, {}, "KeyBag"},
        {"pfx-nomac.p12", false, {ec}, {}, "PBKDF2_params"},
        {"pfx-names.p12", true, {rsa, extra}, {"fixture key", "fixture ca"}, "PBES2_params"},
        {"pfx-gost.p12", true, {gost}, {}, "Gost28147_89_Parameters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        if (std::string(c.file) == "pfx-gost.p12" && !gostEngineLoaded()) {
            ADD_FAILURE() << "OpenSSL's GOST engine is not installed (scripts/install-deps.sh)";
            continue;
        }
        PfxWalk w;
        w.pfx(cmsFile(c.file));
        EXPECT_EQ(w.found.mac, c.mac);
        EXPECT_EQ(w.found.certificates, std::set<Bytes>(c.certs.begin(), c.certs.end()));
        EXPECT_EQ(w.found.keys, 1u);
        EXPECT_GE(w.found.keyIds, 2u);
        for (const std::string &name : c.names) EXPECT_EQ(w.found.names.count(name), 1u) << name;
        EXPECT_GT(w.seen.count(c.parameter), 0u);
    }
}

// PKCS#8 keys of genpkey (RSA, EC, GOST) and one encrypted with PBES2 and AES-256-CBC.
TEST(Pkcs12Fixtures, Pkcs8Keys) {
    for (const char *file : {"pkcs8-rsa.der", "pkcs8-ec.der", "pkcs8-gost.der"}) {
        SCOPED_TRACE(file);
        PfxWalk w;
        w.privateKey(cmsFile(file));
        EXPECT_EQ(w.found.keys, 1u);
    }
    PfxWalk gost;
    gost.privateKey(cmsFile("pkcs8-gost.der"));
    EXPECT_GT(gost.seen.count("GostR3410_2012_PublicKeyParameters"), 0u);

    PfxWalk w;
    ASN1T_EncryptedPrivateKeyInfo encrypted{};
    ASSERT_TRUE(w.as(asn1D_EncryptedPrivateKeyInfo, asn1E_EncryptedPrivateKeyInfo, cmsFile("pkcs8-encrypted.der"),
                     encrypted, "EncryptedPrivateKeyInfo"));
    w.shroudedKey(cmsFile("pkcs8-encrypted.der"));
    EXPECT_EQ(w.found.keys, 1u);
    EXPECT_GT(w.seen.count("AES_IV"), 0u);
}

// ---- our encodings read by OpenSSL

namespace {

const Bytes kContent = {'p', 'e', 'e', 'r', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'};

ASN1OpenType openOf(const Bytes &b) { return {static_cast<ASN1UINT>(b.size()), b.data()}; }

// A content info of the given PKCS#7 content type around an encoded content.
Bytes contentInfo(ASN1UINT pkcs7Type, const Bytes &content) {
    ASN1T_ContentInfo ci{};
    ci.contentType = oid({1, 2, 840, 113549, 1, 7, pkcs7Type});
    ci.content = openOf(content);
    return encode(asn1E_ContentInfo, ci);
}

Bytes dataContent(const Bytes &octets) {
    ASN1T__simpleData_Type data = octs(octets);
    return contentInfo(1, encode(asn1E__simpleData_Type, data));
}

}  // namespace

// A digested data and an encrypted data of our encoders pass OpenSSL's verification and decryption.
TEST(CmsPeers, OpenSslReadsOurDigestedAndEncryptedData) {
    if (!run("openssl version")) GTEST_SKIP() << "openssl not installed";
    TempDir dir;

    Bytes digest(32);
    unsigned digestLength = 0;
    ASSERT_EQ(EVP_Digest(kContent.data(), kContent.size(), digest.data(), &digestLength, EVP_sha256(), nullptr), 1);
    ASN1T_DigestedData dd{};
    dd.digestAlgorithm.algorithm = oid({2, 16, 840, 1, 101, 3, 4, 2, 1});
    dd.encapContentInfo.eContentType = oid({1, 2, 840, 113549, 1, 7, 1});
    dd.encapContentInfo.m.eContentPresent = 1;
    dd.encapContentInfo.eContent = octs(kContent);
    dd.digest = octs(digest);
    writeFile(dir.path / "digested.der", contentInfo(5, encode(asn1E_DigestedData, dd)));
    EXPECT_TRUE(run("openssl cms -digest_verify -inform DER -in " + (dir.path / "digested.der").string() + " -out " +
                    (dir.path / "digested.txt").string()));
    EXPECT_EQ(readFile(dir.path / "digested.txt"), kContent);
    const Bytes wrong(32, 0);  // a wrong digest fails
    dd.digest = octs(wrong);
    writeFile(dir.path / "bad.der", contentInfo(5, encode(asn1E_DigestedData, dd)));
    EXPECT_FALSE(run("openssl cms -digest_verify -inform DER -in " + (dir.path / "bad.der").string()));

    const Bytes key = FromHex("000102030405060708090A0B0C0D0E0F"),
                ivOctets = FromHex("F0E0D0C0B0A090807060504030201000");
    Bytes cipherText(kContent.size() + 16);
    int n = 0, last = 0;
    EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(cipher, EVP_aes_128_cbc(), nullptr, key.data(), ivOctets.data()), 1);
    ASSERT_EQ(EVP_EncryptUpdate(cipher, cipherText.data(), &n, kContent.data(), static_cast<int>(kContent.size())), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(cipher, cipherText.data() + n, &last), 1);
    EVP_CIPHER_CTX_free(cipher);
    cipherText.resize(static_cast<size_t>(n + last));

    ASN1T_AES_IV iv{};
    iv.numocts = 16;
    memcpy(iv.data, ivOctets.data(), 16);
    const Bytes ivDer = encode(asn1E_AES_IV, iv);
    ASN1T_EncryptedData ed{};
    ASN1T_EncryptedContentInfo &eci = ed.encryptedContentInfo;
    eci.contentType = oid({1, 2, 840, 113549, 1, 7, 1});
    eci.contentEncryptionAlgorithm.algorithm = oid({2, 16, 840, 1, 101, 3, 4, 1, 2});
    eci.contentEncryptionAlgorithm.m.parametersPresent = 1;
    eci.contentEncryptionAlgorithm.parameters = openOf(ivDer);
    eci.m.encryptedContentPresent = 1;
    eci.encryptedContent = octs(cipherText);
    writeFile(dir.path / "encrypted.der", contentInfo(6, encode(asn1E_EncryptedData, ed)));
    EXPECT_TRUE(run("openssl cms -EncryptedData_decrypt -inform DER -in " + (dir.path / "encrypted.der").string() +
                    " -secretkey " + zt::testing::ToHex(key) + " -out " + (dir.path / "encrypted.txt").string()));
    EXPECT_EQ(readFile(dir.path / "encrypted.txt"), kContent);
}

// A PFX of our encoders with a plain key bag and a certificate bag and no MAC, and a PKCS#8 key with an
// attribute, read by OpenSSL's pkcs12 and pkey.
TEST(CmsPeers, OpenSslReadsOurPfxAndPrivateKey) {
    if (!run("openssl version")) GTEST_SKIP() << "openssl not installed";
    TempDir dir;
    const Bytes cert = cmsFile("cert-rsa.der");
    Context ctx;
    ASN1T_PrivateKeyInfo fixtureKey{};
    ASSERT_EQ(decode(ctx, asn1D_PrivateKeyInfo, cmsFile("pkcs8-rsa.der"), fixtureKey), 0);

    // the key again, built field by field, with a key-usage attribute (digitalSignature)
    const Bytes usage = FromHex("03020780");
    ASN1OpenType usageValue = openOf(usage);
    Asn1RTDListNode valueNode{&usageValue, nullptr, nullptr};
    ASN1T_Attribute attribute{};
    attribute.type = oid({2, 5, 29, 15});
    attribute.values = {1, &valueNode, &valueNode};
    Asn1RTDListNode attributeNode{&attribute, nullptr, nullptr};
    ASN1T_PrivateKeyInfo key{};
    key.version = 0;
    key.privateKeyAlgorithm = fixtureKey.privateKeyAlgorithm;
    key.privateKey = fixtureKey.privateKey;
    key.m.attributesPresent = 1;
    key.attributes = {1, &attributeNode, &attributeNode};
    const Bytes keyDer = encode(asn1E_PrivateKeyInfo, key);
    writeFile(dir.path / "key.der", keyDer);
    EXPECT_TRUE(run("openssl pkey -inform DER -in " + (dir.path / "key.der").string() + " -noout"));

    // bags with a local key id on both and a friendly name on the certificate
    const Bytes keyId = FromHex("0401AB");
    ASN1OpenType keyIdValue = openOf(keyId);
    std::vector<ASN116BITCHAR> nameChars = {'o', 'u', 'r', ' ', 'k', 'e', 'y'};
    ASN1T__friendlyName_Type name{static_cast<ASN1UINT>(nameChars.size()), nameChars.data()};
    const Bytes nameDer = encode(asn1E__friendlyName_Type, name);
    ASN1OpenType nameValue = openOf(nameDer);
    Asn1RTDListNode keyIdNode{&keyIdValue, nullptr, nullptr}, nameNode{&nameValue, nullptr, nullptr};
    ASN1T_PKCS12Attribute keyIdAttr{oid({1, 2, 840, 113549, 1, 9, 21}), {1, &keyIdNode, &keyIdNode}};
    ASN1T_PKCS12Attribute nameAttr{oid({1, 2, 840, 113549, 1, 9, 20}), {1, &nameNode, &nameNode}};
    Asn1RTDListNode certBagAttrs[2] = {{&keyIdAttr, nullptr, nullptr}, {&nameAttr, nullptr, nullptr}};
    certBagAttrs[0].next = &certBagAttrs[1];
    certBagAttrs[1].prev = &certBagAttrs[0];
    Asn1RTDListNode keyBagAttr{&keyIdAttr, nullptr, nullptr};

    ASN1T_SafeBag keyBag{}, certBag{};
    keyBag.bagId = oid({1, 2, 840, 113549, 1, 12, 10, 1, 1});
    keyBag.bagValue = openOf(keyDer);
    keyBag.m.bagAttributesPresent = 1;
    keyBag.bagAttributes = {1, &keyBagAttr, &keyBagAttr};
    ASN1T__x509Certificate_Type certOctets = octs(cert);
    const Bytes certValue = encode(asn1E__x509Certificate_Type, certOctets);
    ASN1T_CertBag bag{oid({1, 2, 840, 113549, 1, 9, 22, 1}), openOf(certValue)};
    const Bytes certBagDer = encode(asn1E_CertBag, bag);
    certBag.bagId = oid({1, 2, 840, 113549, 1, 12, 10, 1, 3});
    certBag.bagValue = openOf(certBagDer);
    certBag.m.bagAttributesPresent = 1;
    certBag.bagAttributes = {2, &certBagAttrs[0], &certBagAttrs[1]};
    Asn1RTDListNode bags[2] = {{&keyBag, nullptr, nullptr}, {&certBag, nullptr, nullptr}};
    bags[0].next = &bags[1];
    bags[1].prev = &bags[0];
    ASN1T_SafeContents contents{2, &bags[0], &bags[1]};
    const Bytes safe = dataContent(encode(asn1E_SafeContents, contents));

    ASN1T_ContentInfo safeInfo{};
    Context safeCtx;
    ASSERT_EQ(decode(safeCtx, asn1D_ContentInfo, safe, safeInfo), 0);
    Asn1RTDListNode safeNode{&safeInfo, nullptr, nullptr};
    ASN1T_AuthenticatedSafe authSafe{1, &safeNode, &safeNode};
    ASN1T_PFX pfx{};
    pfx.version = 3;
    ASSERT_EQ(decode(safeCtx, asn1D_ContentInfo, dataContent(encode(asn1E_AuthenticatedSafe, authSafe)), pfx.authSafe),
              0);
    writeFile(dir.path / "ours.p12", encode(asn1E_PFX, pfx));
    const std::string info = capture("openssl pkcs12 -info -nomacver -noenc -passin pass: -in " +
                                     (dir.path / "ours.p12").string() + " 2>&1");
    EXPECT_NE(info.find("friendlyName: our key"), std::string::npos) << info;
    EXPECT_NE(info.find("-----BEGIN CERTIFICATE-----"), std::string::npos) << info;
    EXPECT_NE(info.find("-----BEGIN PRIVATE KEY-----"), std::string::npos) << info;
    EXPECT_NE(info.find("localKeyID: AB"), std::string::npos) << info;
    EXPECT_NE(info.find("X509v3 Key Usage: 80"), std::string::npos) << info;  // the PKCS#8 attribute
}

}  // namespace cms_fixtures_test
