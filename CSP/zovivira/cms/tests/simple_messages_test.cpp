// The one-call message functions: signing with keys of containers bound to their certificates, verifying,
// enveloping and opening, against OpenSSL's command line with its GOST engine.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include <cms/simple_messages.h>
#include <zovivira/container_certificates.h>

#include "fresh_process.h"
#include "gost_keys_testing.h"
#include "signed_keys.h"

using namespace zt::cms::testing;
using zt::provider::testing::RunInFreshProcess;

namespace {

constexpr DWORD kSmEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Our key in a container, its certificate issued by an OpenSSL CA and bound to the container, and the CA's.
struct SmSigner {
    HCRYPTPROV provider = 0;
    PCCERT_CONTEXT cert = nullptr;
    Bytes ca;
    std::string pem;
};

// The certificate of the bytes as the user's "My" store holds it (with the properties given there), or null.
PCCERT_CONTEXT SmFromMy(const Bytes &der) {
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"My");
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(kSmEncoding, der.data(), static_cast<DWORD>(der.size()));
    PCCERT_CONTEXT found = CertFindCertificateInStore(my, kSmEncoding, 0, CERT_FIND_EXISTING, wanted, nullptr);
    CertFreeCertificateContext(wanted);
    CertCloseStore(my, 0);
    return found;
}

SmSigner SmMakeSigner(const Peer &peer, DWORD type, const char *container, const char *signatureOid,
                      const char *caAlgorithm) {
    OurRecipient r = MakeOurRecipient(peer, type, container, signatureOid, caAlgorithm);
    const std::string base = peer / container;
    EXPECT_TRUE(peer.Run("x509 -in " + r.certificatePem + " -outform DER -out " + base + "-issued.der") &&
                peer.Run("x509 -in " + base + "-ca.pem -outform DER -out " + base + "-ca.der"));
    const Bytes der = ReadFile(base + "-issued.der");
    EXPECT_TRUE(KvCryptInstallCertificate(r.provider, AT_KEYEXCHANGE, der.data(), static_cast<DWORD>(der.size()),
                                          L"My", CERT_SYSTEM_STORE_CURRENT_USER, FALSE, nullptr));
    SmSigner s;
    s.provider = r.provider;
    s.pem = r.certificatePem;
    s.ca = ReadFile(base + "-ca.der");
    s.cert = SmFromMy(der);
    EXPECT_NE(s.cert, nullptr);
    return s;
}

CRYPT_SIGN_MESSAGE_PARA SmSignPara(const SmSigner &s, const char *hashOid, PCCERT_CONTEXT *certs, DWORD certCount) {
    CRYPT_SIGN_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = kSmEncoding;
    para.pSigningCert = s.cert;
    para.HashAlgorithm.pszObjId = const_cast<char *>(hashOid);
    para.cMsgCert = certCount;
    para.rgpMsgCert = certs;
    return para;
}

// CryptSignMessage by its size query and then into a buffer of that size.
Bytes SmSign(CRYPT_SIGN_MESSAGE_PARA &para, bool detached, const Bytes &content) {
    const BYTE *parts[] = {content.data()};
    DWORD lengths[] = {static_cast<DWORD>(content.size())};
    DWORD size = 0;
    EXPECT_TRUE(CryptSignMessage(&para, detached, 1, parts, lengths, nullptr, &size)) << std::hex << GetLastError();
    Bytes out(size);
    EXPECT_TRUE(CryptSignMessage(&para, detached, 1, parts, lengths, out.data(), &size)) << std::hex << GetLastError();
    EXPECT_LE(size, out.size());
    out.resize(size);
    return out;
}

CRYPT_VERIFY_MESSAGE_PARA SmVerifyPara() { return {sizeof(CRYPT_VERIFY_MESSAGE_PARA), kSmEncoding, 0, nullptr, nullptr}; }

struct SmVerified {
    DWORD error = 0;
    Bytes content;
    PCCERT_CONTEXT signer = nullptr;
};

SmVerified SmVerify(const Bytes &message, DWORD index = 0, CRYPT_VERIFY_MESSAGE_PARA para = SmVerifyPara()) {
    SmVerified v;
    DWORD size = 0;
    v.error = FailureOf([&] {
        return CryptVerifyMessageSignature(&para, index, message.data(), static_cast<DWORD>(message.size()), nullptr,
                                           &size, nullptr);
    });
    if (v.error == 0) {
        v.content.resize(size);
        v.error = FailureOf([&] {
            return CryptVerifyMessageSignature(&para, index, message.data(), static_cast<DWORD>(message.size()),
                                               v.content.data(), &size, &v.signer);
        });
        v.content.resize(size);
    } else {
        FailureOf([&] {
            return CryptVerifyMessageSignature(&para, index, message.data(), static_cast<DWORD>(message.size()),
                                               nullptr, nullptr, &v.signer);
        });
    }
    return v;
}

// The detached check with the content cut into `pieces` parts.
DWORD SmVerifyDetached(const Bytes &signature, const Bytes &content, DWORD pieces, PCCERT_CONTEXT *signer) {
    std::vector<const BYTE *> parts;
    std::vector<DWORD> lengths;
    const size_t step = content.size() / pieces;
    for (DWORD i = 0; i < pieces; ++i) {
        parts.push_back(content.data() + i * step);
        lengths.push_back(static_cast<DWORD>(i + 1 == pieces ? content.size() - i * step : step));
    }
    CRYPT_VERIFY_MESSAGE_PARA para = SmVerifyPara();
    return FailureOf([&] {
        return CryptVerifyDetachedMessageSignature(&para, 0, signature.data(), static_cast<DWORD>(signature.size()),
                                                   pieces, parts.data(), lengths.data(), signer);
    });
}

bool SmSameCert(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    return a && b && a->cbCertEncoded == b->cbCertEncoded &&
           memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

TEST(SimpleMessages, SignedByContainerKeysVerifyBothWays) {
    REQUIRE_PEERS();
    RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        Peer peer;
        struct Case {
            DWORD type;
            const char *container, *signatureOid, *caAlgorithm, *hashOid;
        } cases[] = {
            {PROV_GOST_2012_256, "sm-256", "1.2.643.7.1.1.3.2", "gost2012_256", "1.2.643.7.1.1.2.2"},
            {PROV_GOST_2012_512, "sm-512", "1.2.643.7.1.1.3.3", "gost2012_512", "1.2.643.7.1.1.2.3"},
        };
        const Bytes content = Content(3000);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.container);
            SmSigner s = SmMakeSigner(peer, c.type, c.container, c.signatureOid, c.caAlgorithm);
            ASSERT_NE(s.cert, nullptr);
            PCCERT_CONTEXT certs[] = {s.cert};
            CRYPT_SIGN_MESSAGE_PARA para = SmSignPara(s, c.hashOid, certs, 1);
            const Bytes attached = SmSign(para, false, content);
            const Bytes detached = SmSign(para, true, content);
            Bytes peerContent;
            EXPECT_TRUE(OpensslVerifies(attached, {s.ca}, &peerContent));
            EXPECT_EQ(peerContent, content);
            EXPECT_TRUE(OpensslVerifies(detached, {s.ca}, nullptr, &content));

            SmVerified v = SmVerify(attached);
            EXPECT_EQ(v.error, 0u);
            EXPECT_EQ(v.content, content);
            EXPECT_TRUE(SmSameCert(v.signer, s.cert));
            CertFreeCertificateContext(v.signer);
            for (DWORD pieces : {1u, 3u}) {
                PCCERT_CONTEXT signer = nullptr;
                EXPECT_EQ(SmVerifyDetached(detached, content, pieces, &signer), 0u) << pieces;
                EXPECT_TRUE(SmSameCert(signer, s.cert));
                CertFreeCertificateContext(signer);
            }
            EXPECT_EQ(CryptGetMessageSignerCount(kSmEncoding, attached.data(), static_cast<DWORD>(attached.size())), 1);

            // A changed content byte fails the check and still hands the signer out.
            Bytes changed = content;
            changed[100] ^= 1;
            PCCERT_CONTEXT signer = nullptr;
            EXPECT_EQ(SmVerifyDetached(detached, changed, 1, &signer), static_cast<DWORD>(NTE_BAD_SIGNATURE));
            EXPECT_TRUE(SmSameCert(signer, s.cert));
            CertFreeCertificateContext(signer);

            // The exact size succeeds, one byte less answers 234 with the size.
            const BYTE *parts[] = {content.data()};
            DWORD lengths[] = {static_cast<DWORD>(content.size())};
            Bytes buffer(attached.size());
            DWORD size = static_cast<DWORD>(attached.size() - 1);
            EXPECT_EQ(FailureOf([&] { return CryptSignMessage(&para, FALSE, 1, parts, lengths, buffer.data(), &size); }),
                      static_cast<DWORD>(ERROR_MORE_DATA));
            EXPECT_EQ(size, attached.size());

            // GOST signers get the signing-certificate-v2 attribute unless the caller's bit 0x200 declines it;
            // both CAdES bits at once are refused.
            const Bytes v2Oid = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x2F};
            auto holdsV2 = [&](const Bytes &m) {
                return std::search(m.begin(), m.end(), v2Oid.begin(), v2Oid.end()) != m.end();
            };
            EXPECT_TRUE(holdsV2(attached));
            CRYPT_SIGN_MESSAGE_PARA declined = para;
            declined.dwFlags = 0x200;
            const Bytes without = SmSign(declined, false, content);
            EXPECT_FALSE(holdsV2(without));
            EXPECT_TRUE(OpensslVerifies(without, {s.ca}, nullptr));
            declined.dwFlags = 0x300;
            DWORD probe = 0;
            EXPECT_EQ(FailureOf([&] { return CryptSignMessage(&declined, FALSE, 1, parts, lengths, nullptr, &probe); }),
                      static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            CertFreeCertificateContext(s.cert);
            CryptReleaseContext(s.provider, 0);
        }
    });
}

PCCERT_CONTEXT SmNoSigner(void *argument, DWORD, PCERT_INFO, HCERTSTORE) {
    if (argument != nullptr) SetLastError(*static_cast<DWORD *>(argument));
    return nullptr;
}

TEST(SimpleMessages, OpensslMessagesVerifyAndCount) {
    REQUIRE_PEERS();
    Peer peer;
    PeerRecipient one(peer, "sm-a", "gost2012_256");
    PeerRecipient two(peer, "sm-b", "gost2012_512");
    const Bytes content = Content(700);
    WriteFile(peer / "content", content);
    ASSERT_TRUE(peer.Run("cms -sign -binary -nodetach -in " + (peer / "content") + " -signer " +
                         one.cert + " -inkey " + one.key + " -signer " + two.cert + " -inkey " + two.key +
                         " -outform DER -out " + (peer / "two.der")));
    ASSERT_TRUE(peer.Run("cms -encrypt -binary -gost89 -in " + (peer / "content") + " -outform DER -out " +
                         (peer / "env.der") + " " + one.cert));
    const Bytes signedTwice = ReadFile(peer / "two.der");
    const Bytes enveloped = ReadFile(peer / "env.der");

    EXPECT_EQ(CryptGetMessageSignerCount(kSmEncoding, signedTwice.data(), static_cast<DWORD>(signedTwice.size())), 2);
    for (DWORD index : {0u, 1u}) {
        SmVerified v = SmVerify(signedTwice, index);
        EXPECT_EQ(v.error, 0u) << index;
        EXPECT_EQ(v.content, content);
        EXPECT_TRUE(SmSameCert(v.signer, index == 0 ? one.context : two.context)) << index;
        CertFreeCertificateContext(v.signer);
    }
    // A store saved as PKCS#7 is signed through this layer: no signer, the store's certificates.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(CertAddCertificateContextToStore(store, one.context, CERT_STORE_ADD_ALWAYS, nullptr));
    ASSERT_TRUE(CertAddCertificateContextToStore(store, two.context, CERT_STORE_ADD_ALWAYS, nullptr));
    CRYPT_DATA_BLOB blob{0, nullptr};
    ASSERT_TRUE(CertSaveStore(store, kSmEncoding, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0))
        << std::hex << GetLastError();
    Bytes saved(blob.cbData);
    blob.pbData = saved.data();
    ASSERT_TRUE(CertSaveStore(store, kSmEncoding, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
    saved.resize(blob.cbData);
    CertCloseStore(store, 0);
    EXPECT_EQ(CryptGetMessageSignerCount(kSmEncoding, saved.data(), static_cast<DWORD>(saved.size())), 0);
    WriteFile(peer / "store.p7b", saved);
    ASSERT_TRUE(peer.Run("pkcs7 -print_certs -inform DER -in " + (peer / "store.p7b") + " -out " + (peer / "certs")));
    const Bytes printed = ReadFile(peer / "certs");
    const std::string text(printed.begin(), printed.end());
    EXPECT_NE(text.find("CN = sm-a"), std::string::npos) << text;
    EXPECT_NE(text.find("CN = sm-b"), std::string::npos) << text;

    // A flipped signature byte fails with the check's code; the signer is handed out all the same.
    Bytes broken = signedTwice;
    broken[broken.size() - 5] ^= 1;
    SmVerified bad = SmVerify(broken, 1);
    EXPECT_EQ(bad.error, static_cast<DWORD>(NTE_BAD_SIGNATURE));
    EXPECT_TRUE(SmSameCert(bad.signer, two.context));
    CertFreeCertificateContext(bad.signer);

    // A caller's callback that finds nothing: its own code, else CRYPT_E_NOT_FOUND.
    DWORD own = 0x8009FFFF;
    for (void *argument : {static_cast<void *>(&own), static_cast<void *>(nullptr)}) {
        CRYPT_VERIFY_MESSAGE_PARA para = SmVerifyPara();
        para.pfnGetSignerCertificate = SmNoSigner;
        para.pvGetArg = argument;
        SmVerified v = SmVerify(signedTwice, 0, para);
        EXPECT_EQ(v.error, argument ? own : CRYPT_E_NOT_FOUND);
        EXPECT_EQ(v.signer, nullptr);
    }

    // The edges: bad arguments and messages of another type.
    CRYPT_VERIFY_MESSAGE_PARA vpara = SmVerifyPara();
    CRYPT_SIGN_MESSAGE_PARA spara{};
    spara.cbSize = sizeof spara;
    spara.dwMsgEncodingType = kSmEncoding;
    CRYPT_ENCRYPT_MESSAGE_PARA epara{};
    epara.cbSize = sizeof epara;
    epara.dwMsgEncodingType = kSmEncoding;
    epara.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>(kGost89);
    PCCERT_CONTEXT recipients[] = {one.context};
    const BYTE *parts[] = {content.data(), content.data()};
    DWORD lengths[] = {10, 10};
    DWORD size = 0;
    const BYTE byte = 0;
    struct Case {
        const char *name;
        DWORD error;
        std::function<BOOL()> call;
    } cases[] = {
        {"sign two parts", ERROR_INVALID_PARAMETER,
         [&] { return CryptSignMessage(&spara, FALSE, 2, parts, lengths, nullptr, &size); }},
        {"sign without parameters", ERROR_INVALID_PARAMETER,
         [&] { return CryptSignMessage(nullptr, FALSE, 1, parts, lengths, nullptr, &size); }},
        {"sign without a size", static_cast<DWORD>(E_INVALIDARG),
         [&] { return CryptSignMessage(&spara, FALSE, 1, parts, lengths, nullptr, nullptr); }},
        {"verify without parameters", ERROR_INVALID_PARAMETER,
         [&] { return CryptVerifyMessageSignature(nullptr, 0, &byte, 1, nullptr, nullptr, nullptr); }},
        {"verify an empty blob", ERROR_INVALID_PARAMETER,
         [&] { return CryptVerifyMessageSignature(&vpara, 0, &byte, 0, nullptr, nullptr, nullptr); }},
        {"verify an enveloped message", CRYPT_E_UNEXPECTED_MSG_TYPE,
         [&] {
             return CryptVerifyMessageSignature(&vpara, 0, enveloped.data(), static_cast<DWORD>(enveloped.size()),
                                                nullptr, nullptr, nullptr);
         }},
        {"verify a signer that is not there", CRYPT_E_NO_SIGNER,
         [&] {
             return CryptVerifyMessageSignature(&vpara, 2, signedTwice.data(), static_cast<DWORD>(signedTwice.size()),
                                                nullptr, nullptr, nullptr);
         }},
        {"detached without content", ERROR_INVALID_PARAMETER,
         [&] {
             return CryptVerifyDetachedMessageSignature(&vpara, 0, signedTwice.data(),
                                                        static_cast<DWORD>(signedTwice.size()), 0, parts, lengths,
                                                        nullptr);
         }},
        {"encrypt with flags", ERROR_INVALID_PARAMETER,
         [&] {
             CRYPT_ENCRYPT_MESSAGE_PARA flagged = epara;
             flagged.dwFlags = 1;
             return CryptEncryptMessage(&flagged, 1, recipients, content.data(), 10, nullptr, &size);
         }},
        {"encrypt to nobody", ERROR_INVALID_PARAMETER,
         [&] { return CryptEncryptMessage(&epara, 0, recipients, content.data(), 10, nullptr, &size); }},
        {"encrypt without a size", static_cast<DWORD>(E_INVALIDARG),
         [&] { return CryptEncryptMessage(&epara, 1, recipients, content.data(), 10, nullptr, nullptr); }},
        {"decrypt a signed message", CRYPT_E_UNEXPECTED_MSG_TYPE,
         [&] {
             CRYPT_DECRYPT_MESSAGE_PARA para{sizeof para, kSmEncoding, 0, nullptr};
             return CryptDecryptMessage(&para, signedTwice.data(), static_cast<DWORD>(signedTwice.size()), nullptr,
                                        &size, nullptr);
         }},
        {"decrypt without parameters", ERROR_INVALID_PARAMETER,
         [&] { return CryptDecryptMessage(nullptr, &byte, 1, nullptr, &size, nullptr); }},
    };
    for (const Case &c : cases) EXPECT_EQ(FailureOf(c.call), c.error) << c.name;

    SetLastError(0);
    EXPECT_EQ(CryptGetMessageSignerCount(kSmEncoding, nullptr, 5), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CryptGetMessageSignerCount(kSmEncoding, enveloped.data(), static_cast<DWORD>(enveloped.size())), -1);
    EXPECT_EQ(GetLastError(), CRYPT_E_UNEXPECTED_MSG_TYPE);
}

TEST(SimpleMessages, EnvelopedBothWaysWithOpenssl) {
    REQUIRE_PEERS();
    RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        Peer peer;
        const Bytes content = Content(1000);

        // Ours to OpenSSL's keys.
        PeerRecipient theirs(peer, "sm-peer", "gost2012_256");
        for (const char *cipher : {kGost89, kMagma, kKuznyechik}) {
            SCOPED_TRACE(cipher);
            CRYPT_ENCRYPT_MESSAGE_PARA para{};
            para.cbSize = sizeof para;
            para.dwMsgEncodingType = kSmEncoding;
            para.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>(cipher);
            PCCERT_CONTEXT recipients[] = {theirs.context};
            DWORD size = 0;
            ASSERT_TRUE(CryptEncryptMessage(&para, 1, recipients, content.data(), static_cast<DWORD>(content.size()),
                                            nullptr, &size))
                << std::hex << GetLastError();
            Bytes message(size);
            ASSERT_TRUE(CryptEncryptMessage(&para, 1, recipients, content.data(), static_cast<DWORD>(content.size()),
                                            message.data(), &size));
            message.resize(size);
            Bytes opened;
            ASSERT_TRUE(theirs.Opens(peer, message, &opened));
            ExpectOpened(opened, content, cipher);
        }

        // OpenSSL's to our key: two stores, the first with another certificate only; two recipients, ours second.
        SmSigner ours = SmMakeSigner(peer, PROV_GOST_2012_256, "sm-ours", "1.2.643.7.1.1.3.2", "gost2012_256");
        HCERTSTORE others = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        HCERTSTORE mine = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        ASSERT_TRUE(CertAddCertificateContextToStore(others, theirs.context, CERT_STORE_ADD_ALWAYS, nullptr));
        ASSERT_TRUE(CertAddCertificateContextToStore(mine, ours.cert, CERT_STORE_ADD_ALWAYS, nullptr));
        HCERTSTORE stores[] = {others, mine};
        WriteFile(peer / "plain", content);
        for (const char *cipher : {"gost89", "magma-ctr-acpkm", "kuznyechik-ctr-acpkm"}) {
            SCOPED_TRACE(cipher);
            ASSERT_TRUE(peer.Run(std::string("cms -encrypt -binary -") + cipher + " -in " + (peer / "plain") +
                                 " -outform DER -out " + (peer / "to-us.der") + " " + theirs.cert + " " + ours.pem));
            const Bytes message = ReadFile(peer / "to-us.der");
            CRYPT_DECRYPT_MESSAGE_PARA para{sizeof para, kSmEncoding, 2, stores};
            DWORD size = 0;
            PCCERT_CONTEXT exchange = reinterpret_cast<PCCERT_CONTEXT>(&size);
            ASSERT_TRUE(CryptDecryptMessage(&para, message.data(), static_cast<DWORD>(message.size()), nullptr, &size,
                                            &exchange))
                << std::hex << GetLastError();
            EXPECT_EQ(exchange, nullptr);
            Bytes opened(size);
            ASSERT_TRUE(CryptDecryptMessage(&para, message.data(), static_cast<DWORD>(message.size()), opened.data(),
                                            &size, nullptr));
            opened.resize(size);
            EXPECT_EQ(opened, content);
        }
        // Only a certificate without a key in the stores.
        CRYPT_DECRYPT_MESSAGE_PARA keyless{sizeof keyless, kSmEncoding, 1, stores};
        const Bytes message = ReadFile(peer / "to-us.der");
        DWORD size = 0;
        EXPECT_EQ(FailureOf([&] {
                      return CryptDecryptMessage(&keyless, message.data(), static_cast<DWORD>(message.size()), nullptr,
                                                 &size, nullptr);
                  }),
                  CRYPT_E_NO_DECRYPT_CERT);
        CertCloseStore(others, 0);
        CertCloseStore(mine, 0);
        CertFreeCertificateContext(ours.cert);
        CryptReleaseContext(ours.provider, 0);
    });
}

}  // namespace

namespace {

TEST(SimpleMessages, RsaSignsButForeignEnvelopesAreRefused) {
    REQUIRE_PEERS();
    RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        InstallCarrier();
        Peer peer;
        TestSigner rsa = MakeSigner(KeyKind::Rsa2048);
        ASSERT_NE(rsa.context, nullptr);
        ASSERT_TRUE(KvCryptInstallCertificate(rsa.provider, AT_SIGNATURE, rsa.certificate.data(),
                                              static_cast<DWORD>(rsa.certificate.size()), L"My",
                                              CERT_SYSTEM_STORE_CURRENT_USER, FALSE, nullptr))
            << std::hex << GetLastError();
        SmSigner s;
        s.cert = SmFromMy(rsa.certificate);
        ASSERT_NE(s.cert, nullptr);
        PCCERT_CONTEXT certs[] = {s.cert};
        CRYPT_SIGN_MESSAGE_PARA para = SmSignPara(s, rsa.hashOid, certs, 1);
        const Bytes content = Content(500);
        const Bytes signedRsa = SmSign(para, false, content);
        Bytes peerContent;
        EXPECT_TRUE(OpensslVerifies(signedRsa, {rsa.certificate}, &peerContent));
        EXPECT_EQ(peerContent, content);
        SmVerified v = SmVerify(signedRsa);
        EXPECT_EQ(v.error, 0u);
        CertFreeCertificateContext(v.signer);

        // Enveloping to the RSA certificate, a foreign content cipher (repaired to GOST 28147-89 for a GOST
        // recipient, as the configuration asks by default), and OpenSSL's AES message to our RSA key.
        PeerRecipient gost(peer, "sm-gost", "gost2012_256");
        struct Case {
            const char *name, *cipher;
            PCCERT_CONTEXT recipient;
            DWORD error;
        } cases[] = {
            {"RSA recipient", kGost89, s.cert, 0x80093100u},
            {"AES content", "2.16.840.1.101.3.4.1.42", gost.context, 0},
        };
        for (const Case &c : cases) {
            CRYPT_ENCRYPT_MESSAGE_PARA e{};
            e.cbSize = sizeof e;
            e.dwMsgEncodingType = kSmEncoding;
            e.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>(c.cipher);
            PCCERT_CONTEXT recipients[] = {c.recipient};
            DWORD size = 0;
            EXPECT_EQ(FailureOf([&] {
                          return CryptEncryptMessage(&e, 1, recipients, content.data(), 10, nullptr, &size);
                      }),
                      c.error)
                << c.name;
        }
        const std::string pem = peer / "rsa.pem";
        WriteFile(peer / "rsa.der", rsa.certificate);
        WriteFile(peer / "plain", content);
        ASSERT_TRUE(peer.Run("x509 -inform DER -in " + (peer / "rsa.der") + " -out " + pem) &&
                    peer.Run("cms -encrypt -binary -aes256 -in " + (peer / "plain") + " -outform DER -out " +
                             (peer / "aes.der") + " " + pem));
        const Bytes aes = ReadFile(peer / "aes.der");
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        ASSERT_TRUE(CertAddCertificateContextToStore(store, s.cert, CERT_STORE_ADD_ALWAYS, nullptr));
        CRYPT_DECRYPT_MESSAGE_PARA d{sizeof d, kSmEncoding, 1, &store};
        DWORD size = 0;
        EXPECT_EQ(FailureOf([&] {
                      return CryptDecryptMessage(&d, aes.data(), static_cast<DWORD>(aes.size()), nullptr, &size,
                                                 nullptr);
                  }),
                  0x80093100u);
        CertCloseStore(store, 0);
        CertFreeCertificateContext(s.cert);
        ReleaseSigner(rsa);
    });
}

}  // namespace
