// Enveloped and encrypted messages made by OpenSSL (tests/vectors/cms, make-cms-fixtures.sh): every
// recipient form OpenSSL writes (key transport and key agreement by issuer and serial or by key
// identifier, KEK, password, GOST key transport and KExp15), AES, GOST, 3DES and RC2 content, a streamed
// message and authenticated-enveloped data, which stays octets. Each decodes with its content typed and
// its parameters of their type, and is written back byte for byte, as the function codecs also write it.
// The PBES2 parameters of OpenSSL's PKCS#8 and PFX files decode and are made again in code. Enveloped
// and encrypted data built here are opened by `openssl cms`.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "msg_test_util.h"

#include <gtest/gtest.h>
#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <string>
#include <vector>

// The function codecs of the same module read the content of the message and write it back unchanged
// (in twin_check.cpp, since their records bear the class codecs' names outside their namespace).
bool functionCodecsRewriteContent(const Octets &message);

namespace enveloped_openssl_test {

using namespace asn1data;

namespace {

Octets cmsFile(const std::string &name) { return vectorFile("cms/" + name); }

// The parameters of an algorithm identifier, decoded as T through C and written back unchanged.
template <class C, class T>
void expectParameters(const ASN1T_AlgorithmIdentifier &alg, void (*check)(T &) = nullptr) {
    ASSERT_TRUE(alg.m.parametersPresent);
    const Octets written(alg.parameters.data, alg.parameters.data + alg.parameters.numocts);
    Decoded<C, T> params(written);
    ASSERT_EQ(params.status, 0) << params.failure.status;
    if (check) check(params.value);
    EXPECT_EQ(params.encoded(), written);
}

const char *const kSkidRsa = "12 CC 06 25 3E C7 78 24 A7 2F 89 BC 52 4E 2C E8 80 62 84 F7";

std::vector<ASN1UINT> formsOf(const ASN1T_RecipientInfos &ris) {
    std::vector<ASN1UINT> out;
    for (Asn1RTDListNode *n = ris.head; n; n = n->next) out.push_back(static_cast<ASN1T_RecipientInfo *>(n->data)->t);
    return out;
}

TEST(OpenSslEnvelopedMessages, DecodeTypedAndWriteBackByteForByte) {
    using Check = void (*)(ASN1T_EnvelopedData &);
    struct Case {
        const char *file;
        std::vector<ASN1UINT> forms;
        Check check;
    } cases[] = {
        {"enveloped-rsa-ec.der",
         {T_RecipientInfo_ktri, T_RecipientInfo_kari},
         [](ASN1T_EnvelopedData &ed) {
             for (Asn1RTDListNode *n = ed.recipientInfos.head; n; n = n->next) {
                 auto &ri = *static_cast<ASN1T_RecipientInfo *>(n->data);
                 if (ri.t == T_RecipientInfo_ktri) {
                     EXPECT_EQ(ri.u.ktri->rid.t, T_RecipientIdentifier_issuerAndSerialNumber);
                     continue;
                 }
                 EXPECT_EQ(ri.u.kari->originator.t, T_OriginatorIdentifierOrKey_originatorKey);
                 EXPECT_EQ(at<ASN1T_RecipientEncryptedKey>(ri.u.kari->recipientEncryptedKeys, 0).rid.t,
                           T_KeyAgreeRecipientIdentifier_issuerAndSerialNumber);
                 // the key wrap algorithm in the key agreement's parameters
                 expectParameters<ASN1C_KeyWrapAlgorithm, ASN1T_AlgorithmIdentifier>(ri.u.kari->keyEncryptionAlgorithm);
             }
             expectParameters<ASN1C_AES_IV, ASN1T_AES_IV>(ed.encryptedContentInfo.contentEncryptionAlgorithm);
         }},
        {"enveloped-rsa-keyid.der",
         {T_RecipientInfo_ktri},
         [](ASN1T_EnvelopedData &ed) {
             auto &rid = at<ASN1T_RecipientInfo>(ed.recipientInfos, 0).u.ktri->rid;
             ASSERT_EQ(rid.t, T_RecipientIdentifier_subjectKeyIdentifier);
             EXPECT_EQ(octetsOf(*rid.u.subjectKeyIdentifier), FromHex(kSkidRsa));
         }},
        {"enveloped-ec-keyid.der",
         {T_RecipientInfo_kari},
         [](ASN1T_EnvelopedData &ed) {
             auto &kari = *at<ASN1T_RecipientInfo>(ed.recipientInfos, 0).u.kari;
             EXPECT_EQ(kari.originator.t, T_OriginatorIdentifierOrKey_originatorKey);
             auto &rid = at<ASN1T_RecipientEncryptedKey>(kari.recipientEncryptedKeys, 0).rid;
             ASSERT_EQ(rid.t, T_KeyAgreeRecipientIdentifier_rKeyId);
             EXPECT_EQ(rid.u.rKeyId->subjectKeyIdentifier.numocts, 20u);
         }},
        {"enveloped-kek.der",
         {T_RecipientInfo_kekri},
         [](ASN1T_EnvelopedData &ed) {
             auto &kekri = *at<ASN1T_RecipientInfo>(ed.recipientInfos, 0).u.kekri;
             EXPECT_EQ(octetsOf(kekri.kekid.keyIdentifier), FromHex("0A 0B 0C 0D"));
             EXPECT_EQ(kekri.kekid.m.datePresent | kekri.kekid.m.otherPresent, 0u);
         }},
        {"enveloped-pwri.der",
         {T_RecipientInfo_pwri},
         [](ASN1T_EnvelopedData &ed) {
             auto &pwri = *at<ASN1T_RecipientInfo>(ed.recipientInfos, 0).u.pwri;
             ASSERT_TRUE(pwri.m.keyDerivationAlgorithmPresent);
             EXPECT_EQ(pwri.keyDerivationAlgorithm.algorithm, oid("1.2.840.113549.1.5.12"));
             expectParameters<ASN1C_PBKDF2_params, ASN1T_PBKDF2_params>(
                 pwri.keyDerivationAlgorithm, [](ASN1T_PBKDF2_params &p) {
                     EXPECT_EQ(p.salt.t, T_PBKDF2_params_salt_specified);
                     EXPECT_GT(p.iterationCount, 0u);
                 });
         }},
        {"enveloped-gost.der",
         {T_RecipientInfo_ktri},
         [](ASN1T_EnvelopedData &ed) {
             auto &alg = ed.encryptedContentInfo.contentEncryptionAlgorithm;
             EXPECT_NE(typed<ASN1T_Gost28147_89_Parameters>(alg.parameters), nullptr) << "typed by its object";
         }},
        {"enveloped-kuznyechik.der",
         {T_RecipientInfo_ktri},
         [](ASN1T_EnvelopedData &ed) {
             EXPECT_EQ(at<ASN1T_RecipientInfo>(ed.recipientInfos, 0).u.ktri->keyEncryptionAlgorithm.algorithm,
                       oid("1.2.643.7.1.1.7.2.1"));  // KExp15 with Kuznyechik
             expectParameters<ASN1C_Gost3412_15_Encryption_Parameters, ASN1T_Gost3412_15_Encryption_Parameters>(
                 ed.encryptedContentInfo.contentEncryptionAlgorithm);
         }},
        {"enveloped-magma.der",
         {T_RecipientInfo_ktri},
         [](ASN1T_EnvelopedData &ed) {
             EXPECT_EQ(at<ASN1T_RecipientInfo>(ed.recipientInfos, 0).u.ktri->keyEncryptionAlgorithm.algorithm,
                       oid("1.2.643.7.1.1.7.1.1"));  // KExp15 with Magma
             expectParameters<ASN1C_Gost3412_15_Encryption_Parameters, ASN1T_Gost3412_15_Encryption_Parameters>(
                 ed.encryptedContentInfo.contentEncryptionAlgorithm);
         }},
        {"enveloped-des3.der",
         {T_RecipientInfo_ktri},
         [](ASN1T_EnvelopedData &ed) {
             expectParameters<ASN1C_CBCParameter, ASN1TDynOctStr>(
                 ed.encryptedContentInfo.contentEncryptionAlgorithm,
                 [](ASN1TDynOctStr &iv) { EXPECT_EQ(iv.numocts, 8u); });
         }},
        {"enveloped-rc2.der",
         {T_RecipientInfo_ktri},
         [](ASN1T_EnvelopedData &ed) {
             expectParameters<ASN1C_RC2CBCParameter, ASN1T_RC2CBCParameter>(
                 ed.encryptedContentInfo.contentEncryptionAlgorithm, [](ASN1T_RC2CBCParameter &p) {
                     EXPECT_EQ(p.rc2ParameterVersion, 120) << "RFC 2268's version of a 64-bit key";
                     EXPECT_EQ(p.iv.numocts, 8u);
                 });
         }},
        {"enveloped-stream-der.der", {T_RecipientInfo_ktri}, nullptr},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.file);
        DecodedContentInfo ci(cmsFile(c.file));
        ASSERT_EQ(ci.status, 0) << ci.failure.status;
        auto *ed = typed<ASN1T_EnvelopedData>(ci.value.content);
        ASSERT_NE(ed, nullptr) << "typed through envelopedData";
        EXPECT_EQ(formsOf(ed->recipientInfos), c.forms);
        EXPECT_TRUE(ed->encryptedContentInfo.m.encryptedContentPresent);
        if (c.check) c.check(*ed);
        roundTrip<ASN1C_ContentInfo, ASN1T_ContentInfo>(ci.der);
        EXPECT_TRUE(functionCodecsRewriteContent(ci.der));
    }
}

TEST(OpenSslEnvelopedMessages, StreamedEnvelopedDataIsWrittenBackAsOpenSslsDer) {
    DecodedContentInfo ber(cmsFile("enveloped-stream.der"));
    ASSERT_EQ(ber.status, 0) << ber.failure.status;
    EXPECT_NE(ber.der, cmsFile("enveloped-stream-der.der")) << "BER in";
    EXPECT_EQ(ber.encoded(), cmsFile("enveloped-stream-der.der"));
}

TEST(OpenSslEnvelopedMessages, EncryptedDataAndAuthEnvelopedData) {
    DecodedContentInfo encrypted(cmsFile("encrypted-data.der"));
    ASSERT_EQ(encrypted.status, 0);
    auto *data = typed<ASN1T_EncryptedData>(encrypted.value.content);
    ASSERT_NE(data, nullptr) << "typed through encryptedData";
    expectParameters<ASN1C_AES_IV, ASN1T_AES_IV>(data->encryptedContentInfo.contentEncryptionAlgorithm);
    roundTrip<ASN1C_ContentInfo, ASN1T_ContentInfo>(encrypted.der);
    EXPECT_TRUE(functionCodecsRewriteContent(encrypted.der));

    // authenticated-enveloped data (RFC 5083) has no object: its content stays octets
    DecodedContentInfo gcm(cmsFile("enveloped-aes-gcm.der"));
    ASSERT_EQ(gcm.status, 0);
    EXPECT_EQ(gcm.value.contentType, oid("1.2.840.113549.1.9.16.1.23"));
    EXPECT_EQ(gcm.value.content.decoded, nullptr);
    EXPECT_EQ(gcm.encoded(), gcm.der);
}

// ---- PBES2 parameters of OpenSSL's PKCS#8 and PFX files

// The parameters after each PBES2 identifier in der (the identifier stands unencrypted in all of these
// files: the encrypted data's algorithm and the shrouded key bag's).
std::vector<Octets> pbes2Parameters(const Octets &der) {
    const Octets pbes2 = FromHex("06 09 2A 86 48 86 F7 0D 01 05 0D");
    std::vector<Octets> out;
    for (auto at = std::search(der.begin(), der.end(), pbes2.begin(), pbes2.end()); at != der.end();
         at = std::search(at + 1, der.end(), pbes2.begin(), pbes2.end())) {
        size_t pos = static_cast<size_t>(at - der.begin()) + pbes2.size();
        out.emplace_back(der.begin() + static_cast<long>(pos),
                         der.begin() + static_cast<long>(elementAt(der, pos).end(pos)));
    }
    return out;
}

TEST(OpenSslPbes2Parameters, DecodeAndAreMadeAgainInCode) {
    const char *const kSha256 = "1.2.840.113549.2.9", *const kStreebog512 = "1.2.643.7.1.1.4.2";
    struct Case {
        const char *file;
        size_t count;
        const char *prf;  // null: left out
        bool gost;
    } cases[] = {
        {"cms/pkcs8-encrypted.der", 1, kSha256, false},
        {"cms/pkcs8-encrypted-sha1.der", 1, nullptr, false},
        {"cms/pfx-default.p12", 2, kSha256, false},
        {"cms/pfx-gost.p12", 2, kStreebog512, true},
        {"gost-pkcs12/openssl-gost89.p12", 2, kStreebog512, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<Octets> all = pbes2Parameters(vectorFile(c.file));
        ASSERT_EQ(all.size(), c.count);
        for (const Octets &der : all) {
            Decoded<ASN1C_PBES2_params, ASN1T_PBES2_params> p(der);
            ASSERT_EQ(p.status, 0) << p.failure.status;
            EXPECT_EQ(p.value.keyDerivationFunc.algorithm, oid("1.2.840.113549.1.5.12"));
            const Octets kdf(p.value.keyDerivationFunc.parameters.data,
                             p.value.keyDerivationFunc.parameters.data + p.value.keyDerivationFunc.parameters.numocts);
            Decoded<ASN1C_PBKDF2_params, ASN1T_PBKDF2_params> k(kdf);
            ASSERT_EQ(k.status, 0) << k.failure.status;
            EXPECT_EQ(k.value.m.prfPresent != 0, c.prf != nullptr);
            if (c.prf) {
                EXPECT_EQ(k.value.prf.algorithm, oid(c.prf));
            }
            if (c.gost) {
                EXPECT_NE(typed<ASN1T_Gost28147_89_Parameters>(p.value.encryptionScheme.parameters), nullptr);
            } else {
                EXPECT_EQ(p.value.encryptionScheme.algorithm, oid("2.16.840.1.101.3.4.1.42"));  // AES-256-CBC
                expectParameters<ASN1C_AES_IV, ASN1T_AES_IV>(p.value.encryptionScheme);
            }
            EXPECT_EQ(p.encoded(), der);

            // the key derivation parameters made in code from what was read
            ASN1BEREncodeBuffer home;
            ASN1T_PBKDF2_params made;
            made.salt.t = T_PBKDF2_params_salt_specified;
            made.salt.u.specified = heapNew<ASN1TDynOctStr>(home.getCtxtPtr());
            *made.salt.u.specified = *k.value.salt.u.specified;
            made.iterationCount = k.value.iterationCount;
            made.m.keyLengthPresent = k.value.m.keyLengthPresent;
            made.keyLength = k.value.keyLength;
            if (c.prf) {
                made.m.prfPresent = 1;
                made.prf.algorithm = oid(c.prf);
                made.prf.m.parametersPresent = k.value.prf.m.parametersPresent;
                made.prf.parameters.numocts = k.value.prf.parameters.numocts;
                made.prf.parameters.data = k.value.prf.parameters.data;
            }
            Octets written;
            ASSERT_GT(encode<ASN1C_PBKDF2_params>(made, &written), 0);
            EXPECT_EQ(written, kdf);
        }
    }
}

// ---- messages of ours, opened by OpenSSL

const Octets kContent = {'o', 'u', 'r', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'};

// AES-128-CBC of kContent under cek (PKCS#7 padding); the IV is drawn and returned.
Octets aes128Cbc(const Octets &cek, Octets *iv) {
    iv->resize(16);
    EXPECT_EQ(RAND_bytes(iv->data(), 16), 1);
    Octets out(kContent.size() + 16);
    int n = 0, tail = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, cek.data(), iv->data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, kContent.data(), static_cast<int>(kContent.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// The encrypted content info of kContent under AES-128-CBC; the IV's encoding and the ciphertext live in
// the caller's storage.
void fillContent(ASN1T_EncryptedContentInfo &eci, const Octets &cek, Octets &ivParam, Octets &cipher) {
    Octets iv;
    cipher = aes128Cbc(cek, &iv);
    ivParam = tlv(0x04, iv);
    eci.contentType = id_data;
    eci.contentEncryptionAlgorithm.algorithm = oid("2.16.840.1.101.3.4.1.2");
    eci.contentEncryptionAlgorithm.m.parametersPresent = 1;
    eci.contentEncryptionAlgorithm.parameters.numocts = static_cast<ASN1UINT>(ivParam.size());
    eci.contentEncryptionAlgorithm.parameters.data = ivParam.data();
    eci.m.encryptedContentPresent = 1;
    eci.encryptedContent = ASN1TDynOctStr(static_cast<ASN1UINT>(cipher.size()), cipher.data());
}

std::string hex(const Octets &octets) {
    std::string out;
    char two[3];
    for (ASN1OCTET o : octets) {
        snprintf(two, sizeof two, "%02X", o);
        out += two;
    }
    return out;
}

TEST(OpenSslEnvelopedMessages, OpenSslOpensEnvelopedAndEncryptedDataBuiltHere) {
    if (!opensslPeer()) GTEST_SKIP() << "openssl not installed";
    TempDir dir;
    const Octets cek = FromHex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
    struct Kek {
        Octets id, key, wrapped;
    } keks[] = {{FromHex("0A 0B 0C 0D"), FromHex("0F 0E 0D 0C 0B 0A 09 08 07 06 05 04 03 02 01 00"), {}},
                {FromHex("01 02 03 04"), FromHex("10 20 30 40 50 60 70 80 90 A0 B0 C0 D0 E0 F0 00"), {}}};
    ASN1BEREncodeBuffer home;
    ASN1CTXT *ctxt = home.getCtxtPtr();
    ASN1T_EnvelopedData ed;
    ed.version = 2;
    for (Kek &k : keks) {  // appended against DER order: the second identifier is the lower
        AES_KEY wrapKey;
        ASSERT_EQ(AES_set_encrypt_key(k.key.data(), 128, &wrapKey), 0);
        k.wrapped.resize(cek.size() + 8);
        ASSERT_EQ(AES_wrap_key(&wrapKey, nullptr, k.wrapped.data(), cek.data(), static_cast<unsigned>(cek.size())),
                  static_cast<int>(k.wrapped.size()));
        auto &ri = appendNew<ASN1T_RecipientInfo>(ctxt, ed.recipientInfos);
        ri.t = T_RecipientInfo_kekri;
        ri.u.kekri = heapNew<ASN1T_KEKRecipientInfo>(ctxt);
        ri.u.kekri->version = 4;
        ri.u.kekri->kekid.keyIdentifier = ASN1TDynOctStr(static_cast<ASN1UINT>(k.id.size()), k.id.data());
        ri.u.kekri->keyEncryptionAlgorithm.algorithm = oid("2.16.840.1.101.3.4.1.5");  // AES-128 key wrap
        ri.u.kekri->encryptedKey = ASN1TDynOctStr(static_cast<ASN1UINT>(k.wrapped.size()), k.wrapped.data());
    }
    Octets ivParam, cipher;
    fillContent(ed.encryptedContentInfo, cek, ivParam, cipher);
    ASN1T_ContentInfo ci;
    ci.contentType = id_envelopedData;
    ci.content.decoded = &ed;
    Octets message;
    Failure f{};
    ASSERT_GT(encode<ASN1C_ContentInfo>(ci, &message, &f), 0) << f.status;
    writeFile(dir.path / "enveloped.der", message);
    for (const Kek &k : keks) {
        const std::string out = (dir.path / ("opened-" + hex(k.id))).string();
        EXPECT_TRUE(run("openssl cms -decrypt -inform DER -in " + (dir.path / "enveloped.der").string() +
                        " -secretkey " + hex(k.key) + " -secretkeyid " + hex(k.id) + " -out " + out));
        EXPECT_EQ(readFile(out), kContent) << hex(k.id);
    }
    DecodedContentInfo back(message);
    ASSERT_EQ(back.status, 0);
    auto *decoded = typed<ASN1T_EnvelopedData>(back.value.content);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(octetsOf(at<ASN1T_RecipientInfo>(decoded->recipientInfos, 0).u.kekri->kekid.keyIdentifier), keks[1].id)
        << "written in DER order";

    ASN1T_EncryptedData encrypted;
    fillContent(encrypted.encryptedContentInfo, cek, ivParam, cipher);
    ci.contentType = id_encryptedData;
    ci.content.decoded = &encrypted;
    ASSERT_GT(encode<ASN1C_ContentInfo>(ci, &message, &f), 0) << f.status;
    writeFile(dir.path / "encrypted.der", message);
    const std::string out = (dir.path / "decrypted").string();
    EXPECT_TRUE(run("openssl cms -EncryptedData_decrypt -inform DER -in " + (dir.path / "encrypted.der").string() +
                    " -secretkey " + hex(cek) + " -out " + out));
    EXPECT_EQ(readFile(out), kContent);
}

}  // namespace

}  // namespace enveloped_openssl_test
