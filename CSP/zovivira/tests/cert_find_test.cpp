// Finding certificates and CRLs: every find type over the store fixtures against what OpenSSL reads from
// the same certificates (the fingerprints `openssl x509 -fingerprint` prints, the subject key identifier,
// the DER names, the extended key usages), the usage rule with and without the optional flag, the
// refusals, the previous context, and the CRL find types. Each body runs in a process of its own.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "capi_testing.h"
#include "fresh_process.h"
#include "store_testing.h"
#include "zovivira/capi.h"

namespace cert_find_test {

using namespace store_testing;
using zt::provider::testing::RunInFreshProcess;

namespace {

using Names = std::vector<std::string>;

// One fixture as OpenSSL reads it.
struct Peer {
    std::string name;
    Bytes der;
    X509 *x509 = nullptr;

    explicit Peer(std::string fixture_name) : name(std::move(fixture_name)), der(fixture(name)) {
        const BYTE *in = der.data();
        x509 = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
    }
    ~Peer() { X509_free(x509); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    Bytes digest(const EVP_MD *md) const {
        Bytes out(EVP_MAX_MD_SIZE);
        unsigned int size = 0;
        X509_digest(x509, md, out.data(), &size);
        out.resize(size);
        return out;
    }
    // The subject key identifier, or the SHA-1 of the public key's bits when there is none.
    Bytes key_identifier() const {
        if (const ASN1_OCTET_STRING *id = X509_get0_subject_key_id(x509)) return Bytes(id->data, id->data + id->length);
        const ASN1_BIT_STRING *key = X509_get0_pubkey_bitstr(x509);
        Bytes out(SHA_DIGEST_LENGTH);
        SHA1(key->data, static_cast<size_t>(key->length), out.data());
        return out;
    }
    // (X509_NAME is a structure id of the CryptoAPI headers, so the type is left to the compiler.)
    static Bytes der_name(const auto *name) {
        unsigned char *out = nullptr;
        const int length = i2d_X509_NAME(name, &out);
        Bytes bytes(out, out + length);
        OPENSSL_free(out);
        return bytes;
    }
    Bytes subject() const { return der_name(X509_get_subject_name(x509)); }
    Bytes issuer() const { return der_name(X509_get_issuer_name(x509)); }
    // The extended key usages, and whether the extension is there at all.
    bool usages(std::vector<std::string> &out) const {
        auto *list = static_cast<EXTENDED_KEY_USAGE *>(X509_get_ext_d2i(x509, NID_ext_key_usage, nullptr, nullptr));
        if (list == nullptr) return false;
        for (int i = 0; i < sk_ASN1_OBJECT_num(list); ++i) {
            char text[80];
            OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(list, i), 1);
            out.emplace_back(text);
        }
        EXTENDED_KEY_USAGE_free(list);
        return true;
    }
};

// A store of every certificate fixture, added in their order (so enumerated in the reverse one).
struct FixtureStore {
    HCERTSTORE store = open_memory();
    std::vector<std::unique_ptr<Peer>> peers;  // in the store's enumeration order

    FixtureStore() {
        const Names names = certificate_fixtures();
        for (const std::string &name : names) EXPECT_TRUE(add_certificate(store, name));
        for (auto it = names.rbegin(); it != names.rend(); ++it) peers.push_back(std::make_unique<Peer>(*it));
    }
    ~FixtureStore() { EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG)); }

    template <class Predicate>
    Names where(Predicate &&predicate) const {
        Names names;
        for (const auto &peer : peers)
            if (predicate(*peer)) names.push_back(peer->name);
        return names;
    }
};

CRYPT_DATA_BLOB blob_of(Bytes &bytes) { return CRYPT_DATA_BLOB{static_cast<DWORD>(bytes.size()), bytes.data()}; }

TEST(CertFind, HashesKeyIdentifiersAndNamesAgreeWithOpenSsl) {
    RunInFreshProcess([] {
        FixtureStore fixtures;
        for (const auto &peer : fixtures.peers) {
            SCOPED_TRACE(peer->name);
            const Names only = {peer->name};
            Bytes sha1 = peer->digest(EVP_sha1()), md5 = peer->digest(EVP_md5()), key_id = peer->key_identifier();
            Bytes subject = peer->subject(), issuer = peer->issuer();
            CRYPT_DATA_BLOB sha1_blob = blob_of(sha1), md5_blob = blob_of(md5), key_blob = blob_of(key_id);
            CRYPT_DATA_BLOB subject_blob = blob_of(subject), issuer_blob = blob_of(issuer);
            EXPECT_EQ(found(fixtures.store, CERT_FIND_SHA1_HASH, &sha1_blob), only);
            EXPECT_EQ(found(fixtures.store, CERT_FIND_MD5_HASH, &md5_blob), only);
            EXPECT_EQ(found(fixtures.store, CERT_FIND_KEY_IDENTIFIER, &key_blob), only);
            EXPECT_EQ(found(fixtures.store, CERT_FIND_SUBJECT_NAME, &subject_blob), only);
            EXPECT_EQ(found(fixtures.store, CERT_FIND_ISSUER_NAME, &issuer_blob),
                      fixtures.where([&](const Peer &p) { return p.issuer() == issuer; }));

            CERT_ID by_hash{CERT_ID_SHA1_HASH, {}}, by_key{CERT_ID_KEY_IDENTIFIER, {}};
            by_hash.HashId = sha1_blob;
            by_key.KeyId = key_blob;
            EXPECT_EQ(found(fixtures.store, CERT_FIND_CERT_ID, &by_hash), only);
            EXPECT_EQ(found(fixtures.store, CERT_FIND_CERT_ID, &by_key), only);

            PCCERT_CONTEXT own =
                CertCreateCertificateContext(kEncoding, peer->der.data(), static_cast<DWORD>(peer->der.size()));
            EXPECT_EQ(found(fixtures.store, CERT_FIND_EXISTING, own), only);
            EXPECT_EQ(found(fixtures.store, CERT_FIND_PUBLIC_KEY, &own->pCertInfo->SubjectPublicKeyInfo), only);
            EXPECT_EQ(found(fixtures.store, CERT_FIND_SUBJECT_CERT, own->pCertInfo), only);
            EXPECT_TRUE(CertFreeCertificateContext(own));
        }
    });
}

// A file store is read without decoding its certificates, and a key identifier is known only once a
// certificate is decoded; a find by key identifier must still see every certificate, whichever comes first.
TEST(CertFind, KeyIdentifiersOfAFreshlyReadStoreAreFoundInAnyOrder) {
    RunInFreshProcess([] {
        FixtureStore fixtures;
        std::string folder = (std::filesystem::temp_directory_path() / "zt-find-XXXXXX").string();
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        std::string path = folder + "/fixtures.sto";
        ASSERT_TRUE(CertSaveStore(fixtures.store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_FILENAME_A,
                                  path.data(), 0));
        HCERTSTORE file = CertOpenStore(CERT_STORE_PROV_FILENAME_A, kEncoding, 0, 0, path.c_str());
        ASSERT_NE(file, nullptr) << std::hex << GetLastError();
        // The last one first, so that the first find walks every certificate before any of them is decoded.
        for (auto it = fixtures.peers.rbegin(); it != fixtures.peers.rend(); ++it) {
            SCOPED_TRACE((*it)->name);
            Bytes key_id = (*it)->key_identifier();
            CRYPT_DATA_BLOB key_blob = blob_of(key_id);
            EXPECT_EQ(found(file, CERT_FIND_KEY_IDENTIFIER, &key_blob), Names{(*it)->name});
        }
        EXPECT_TRUE(CertCloseStore(file, 0));
        std::filesystem::remove_all(folder);
    });
}

TEST(CertFind, EnhancedKeyUsageWithAndWithoutTheOptionalFlag) {
    RunInFreshProcess([] {
        FixtureStore fixtures;
        const std::string server = "1.3.6.1.5.5.7.3.1", client = "1.3.6.1.5.5.7.3.2", code = "1.3.6.1.5.5.7.3.3";
        const struct {
            std::vector<std::string> wanted;
            DWORD flags;
        } cases[] = {
            {{server}, 0},       {{code}, 0}, {{server, client}, 0},
            {{server, code}, 0}, {{}, 0},     {{server}, 1},
            {{server, code}, 1}, {{}, 1},     {{}, 2},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.wanted.size() << " usages, flags " << c.flags);
            std::vector<LPSTR> pointers;
            for (const std::string &oid : c.wanted) pointers.push_back(const_cast<LPSTR>(oid.c_str()));
            CERT_ENHKEY_USAGE usage{static_cast<DWORD>(pointers.size()), pointers.data()};
            const Names expected = fixtures.where([&](const Peer &p) {
                std::vector<std::string> has;
                if (!p.usages(has)) return c.flags == CERT_FIND_OPTIONAL_ENHKEY_USAGE_FLAG;
                for (const std::string &oid : c.wanted)
                    if (std::find(has.begin(), has.end(), oid) == has.end()) return false;
                return true;
            });
            EXPECT_FALSE(expected.empty() && c.wanted.size() < 2);
            EXPECT_EQ(found(fixtures.store, CERT_FIND_ENHKEY_USAGE, &usage, c.flags), expected);
        }
    });
}

TEST(CertFind, ASha1SearchKeepsTheHashOfEveryCertificateItVisits) {
    RunInFreshProcess([] {
        HCERTSTORE store = open_memory();
        const Names names = {"store-rsa-ca-cert.der", "store-ec-tls-cert.der", "store-gost256-code-cert.der"};
        for (const std::string &name : names) ASSERT_TRUE(add_certificate(store, name));
        DWORD sha1_id = CERT_SHA1_HASH_PROP_ID;
        EXPECT_EQ(found(store, CERT_FIND_PROPERTY, &sha1_id), Names{});
        // The middle one: the newest is visited before it, the oldest not.
        Bytes hash = Peer(names[1]).digest(EVP_sha1());
        CRYPT_DATA_BLOB blob = blob_of(hash);
        EXPECT_EQ(found(store, CERT_FIND_SHA1_HASH, &blob), Names{names[1]});
        EXPECT_EQ(found(store, CERT_FIND_PROPERTY, &sha1_id), (Names{names[2], names[1], names[0]}));

        // Only the list counts: the key context's slot never matches.
        HCERTSTORE other = open_memory();
        ASSERT_TRUE(add_certificate(other, names[0]));
        ASSERT_TRUE(add_certificate(other, names[1]));
        PCCERT_CONTEXT first = CertEnumCertificatesInStore(other, nullptr);
        CERT_KEY_CONTEXT key{sizeof key, {}, AT_SIGNATURE};
        key.hCryptProv = KvCAPI_I_GetDefaultProvider(75);
        ASSERT_TRUE(CertSetCertificateContextProperty(first, CERT_KEY_CONTEXT_PROP_ID, 0, &key));
        CRYPT_DATA_BLOB mark{1, hash.data()};
        ASSERT_TRUE(CertSetCertificateContextProperty(first, 1000, 0, &mark));
        DWORD key_id = CERT_KEY_CONTEXT_PROP_ID, mark_id = 1000;
        EXPECT_EQ(found(other, CERT_FIND_PROPERTY, &key_id), Names{});
        EXPECT_EQ(found(other, CERT_FIND_PROPERTY, &mark_id), Names{names[1]});
        EXPECT_TRUE(CertFreeCertificateContext(first));
        for (HCERTSTORE s : {store, other}) EXPECT_TRUE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));
    });
}

TEST(CertFind, RefusalsAndThePreviousContext) {
    RunInFreshProcess([] {
        FixtureStore fixtures;
        CRYPT_DATA_BLOB empty{};
        CERT_ID bad_choice{4, {}};
        const struct {
            DWORD encoding;
            DWORD type;
            const void *para;
        } refused[] = {
            {kEncoding, 0x30000, &empty},
            {kEncoding, 5, &empty},
            {0, CERT_FIND_ANY, nullptr},
            {kEncoding, CERT_FIND_CERT_ID, &bad_choice},
            {kEncoding, CERT_FIND_CERT_ID, nullptr},
            {kEncoding, CERT_FIND_SHA1_HASH, nullptr},
        };
        for (const auto &c : refused) {
            SCOPED_TRACE(testing::Message() << std::hex << c.type);
            PCCERT_CONTEXT previous = CertEnumCertificatesInStore(fixtures.store, nullptr);
            SetLastError(0);
            EXPECT_EQ(CertFindCertificateInStore(fixtures.store, c.encoding, 0, c.type, c.para, previous), nullptr);
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
            EXPECT_FALSE(CertFreeCertificateContext(previous));  // released by the search
        }

        // A previous context of another store: nothing found, and the context released.
        HCERTSTORE other = open_memory();
        ASSERT_TRUE(add_certificate(other, "store-rsa-ca-cert.der"));
        PCCERT_CONTEXT foreign = CertEnumCertificatesInStore(other, nullptr);
        SetLastError(0);
        EXPECT_EQ(CertEnumCertificatesInStore(fixtures.store, foreign), nullptr);
        EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
        EXPECT_FALSE(CertFreeCertificateContext(foreign));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        // A released one is no previous context.
        EXPECT_EQ(CertEnumCertificatesInStore(other, foreign), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(CertCloseStore(other, 0));

        // By name text: a substring of the name written with simple names, letter case counting; the
        // expectation is read from OpenSSL's one-line form of the same names.
        auto contains = [](const X509_name_st *name, const char *text) {
            char line[512];
            X509_NAME_oneline(name, line, sizeof line);
            return std::string(line).find(text) != std::string::npos;
        };
        const struct {
            DWORD type;
            const void *para;
            const char *text;
            bool issuer;
        } by_text[] = {
            {CERT_FIND_SUBJECT_STR_W, L"tls", "tls", false},
            {CERT_FIND_SUBJECT_STR_A, "TLS", "TLS", false},
            {CERT_FIND_ISSUER_STR_A, "rsa store", "rsa store", true},
            {CERT_FIND_ISSUER_STR_W, L"Store Test", "Store Test", true},
            {CERT_FIND_SUBJECT_STR_W, L"store test", "store test", false},
        };
        for (const auto &c : by_text) {
            const Names expected = fixtures.where([&](const Peer &peer) {
                return contains(c.issuer ? X509_get_issuer_name(peer.x509) : X509_get_subject_name(peer.x509), c.text);
            });
            EXPECT_EQ(found(fixtures.store, c.type, c.para), expected) << c.text;
        }
        EXPECT_TRUE(found(fixtures.store, CERT_FIND_SUBJECT_STR_W, L"TLS").empty());

        // By issuer and serial: each certificate among all of them, its issuer name read by OpenSSL.
        for (const auto &peer : fixtures.peers) {
            Bytes issuer = peer->issuer();
            const ASN1_INTEGER *serial = X509_get0_serialNumber(peer->x509);
            Bytes little(serial->data, serial->data + serial->length);
            std::reverse(little.begin(), little.end());
            CERT_ID id{CERT_ID_ISSUER_SERIAL_NUMBER, {}};
            id.IssuerSerialNumber.Issuer = blob_of(issuer);
            id.IssuerSerialNumber.SerialNumber = blob_of(little);
            EXPECT_EQ(found(fixtures.store, CERT_FIND_CERT_ID, &id), Names{peer->name});
        }
    });
}

TEST(CertFind, CrlFindTypes) {
    RunInFreshProcess([] {
        HCERTSTORE store = open_memory();
        for (const char *name : {"store-rsa-crl-1.der", "store-ec-crl-1.der", "store-rsa-delta-crl.der"})
            ASSERT_TRUE(add_crl(store, name));
        EXPECT_EQ(crls_in(store), (Names{"store-rsa-delta-crl.der", "store-ec-crl-1.der", "store-rsa-crl-1.der"}));

        auto existing = [&](const char *name) {
            const Bytes der = fixture(name);
            PCCRL_CONTEXT wanted = CertCreateCRLContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
            Names names;
            for (PCCRL_CONTEXT c = nullptr;
                 (c = CertFindCRLInStore(store, 12345, 0, CRL_FIND_EXISTING, wanted, c)) != nullptr;)
                names.push_back(name_of(c->pbCrlEncoded, c->cbCrlEncoded));
            EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
            CertFreeCRLContext(wanted);
            return names;
        };
        EXPECT_EQ(existing("store-rsa-crl-2.der"), Names{"store-rsa-crl-1.der"});
        EXPECT_EQ(existing("store-ec-crl-2.der"), Names{"store-ec-crl-1.der"});
        EXPECT_EQ(existing("store-rsa-noaki-crl-2.der"), Names{});  // an authority key identifier on one side
        EXPECT_EQ(existing("store-rsa-delta-crl.der"), Names{"store-rsa-delta-crl.der"});

        PCCRL_CONTEXT previous = CertEnumCRLsInStore(store, nullptr);
        EXPECT_EQ(CertFindCRLInStore(store, 0, 1, CRL_FIND_ANY, nullptr, previous), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(CertFreeCRLContext(previous));  // released once by the refused search
        EXPECT_EQ(CertFindCRLInStore(store, 0, 0, 4, nullptr, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(CertFindCRLInStore(store, 0, 0, CRL_FIND_ISSUED_BY, nullptr, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

        // By issuer: the names are compared as names; issued for a certificate, by its issuer's name and,
        // when no CRL has that, by the issuer certificate's subject.
        auto context = [](const char *name) {
            const Bytes der = fixture(name);
            return CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
        };
        auto crls_found = [&](DWORD type, const void *para) {
            Names names;
            for (PCCRL_CONTEXT c = nullptr; (c = CertFindCRLInStore(store, 0, 0, type, para, c)) != nullptr;)
                names.push_back(name_of(c->pbCrlEncoded, c->cbCrlEncoded));
            EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
            return names;
        };
        const Names rsa{"store-rsa-delta-crl.der", "store-rsa-crl-1.der"};
        PCCERT_CONTEXT issuer = context("store-rsa-ca-cert.der");
        PCCERT_CONTEXT subject = context("store-rsa-tls-cert.der");
        PCCERT_CONTEXT stranger = context("store-gost256-tls-cert.der");
        EXPECT_EQ(crls_found(CRL_FIND_ISSUED_BY, issuer), rsa);
        EXPECT_EQ(crls_found(CRL_FIND_ISSUED_BY, stranger), Names{});
        CRL_FIND_ISSUED_FOR_PARA own{subject, stranger};
        EXPECT_EQ(crls_found(CRL_FIND_ISSUED_FOR, &own), rsa);
        CRL_FIND_ISSUED_FOR_PARA fallback{stranger, issuer};
        EXPECT_EQ(crls_found(CRL_FIND_ISSUED_FOR, &fallback), rsa);
        CertFreeCertificateContext(issuer);
        CertFreeCertificateContext(subject);
        CertFreeCertificateContext(stranger);
        EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    });
}

// What a find must give: the certificates the store enumerates that match, in its order.
Names enumerated_where(HCERTSTORE store, const std::function<bool(PCCERT_CONTEXT)> &match) {
    Names names;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
        if (match(c)) names.push_back(name_of(c->pbCertEncoded, c->cbCertEncoded));
    return names;
}

Bytes sha1_property(PCCERT_CONTEXT c) {
    Bytes hash(20);
    DWORD size = static_cast<DWORD>(hash.size());
    if (!CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash.data(), &size)) return {};
    hash.resize(size);
    return hash;
}

bool same(const CRYPT_DATA_BLOB &a, const CRYPT_DATA_BLOB &b) {
    return a.cbData == b.cbData && std::equal(a.pbData, a.pbData + a.cbData, b.pbData);
}

// The finds by SHA-1, by subject and issuer name and by issuer and serial number of one certificate against what the
// enumeration shows (both under the caller's view of the store, which no other thread changes).
void expect_finds_agree(HCERTSTORE store, const Bytes &sha1, const CERT_INFO &info, const std::string &what) {
    Bytes hash = sha1;
    CRYPT_HASH_BLOB blob = blob_of(hash);
    EXPECT_EQ(found(store, CERT_FIND_SHA1_HASH, &blob),
              enumerated_where(store, [&](PCCERT_CONTEXT c) { return sha1_property(c) == sha1; }))
        << what;
    EXPECT_EQ(found(store, CERT_FIND_SUBJECT_NAME, &info.Subject),
              enumerated_where(store, [&](PCCERT_CONTEXT c) { return same(c->pCertInfo->Subject, info.Subject); }))
        << what;
    EXPECT_EQ(found(store, CERT_FIND_ISSUER_NAME, &info.Issuer),
              enumerated_where(store, [&](PCCERT_CONTEXT c) { return same(c->pCertInfo->Issuer, info.Issuer); }))
        << what;
    EXPECT_EQ(found(store, CERT_FIND_SUBJECT_CERT, &info),
              enumerated_where(store,
                               [&](PCCERT_CONTEXT c) {
                                   return same(c->pCertInfo->Issuer, info.Issuer) &&
                                          same(c->pCertInfo->SerialNumber, info.SerialNumber);
                               }))
        << what;
}

// Writes a store file holding these fixtures, in this order.
void save_file(const std::string &path, const Names &held) {
    HCERTSTORE memory = open_memory();
    for (const std::string &name : held) EXPECT_TRUE(add_certificate(memory, name));
    EXPECT_TRUE(CertSaveStore(memory, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_FILENAME_A,
                              const_cast<char *>(path.c_str()), 0));
    EXPECT_TRUE(CertCloseStore(memory, 0));
}

// Lookups answer from what the store holds now: after adds and deletes made while three other threads
// search the same store, after a hash property is set, and after the store file changed and was read
// again.
TEST(CertFind, LookupsFollowAddsDeletesPropertySetsAndRereads) {
    RunInFreshProcess([] {
        const Names names = certificate_fixtures();
        ASSERT_GE(names.size(), 4u);
        const Names stable(names.begin(), names.end() - 1);
        const std::string moving = names.back();
        HCERTSTORE store = open_memory();
        for (const std::string &name : stable) ASSERT_TRUE(add_certificate(store, name));
        std::vector<PCCERT_CONTEXT> contexts;
        for (const std::string &name : names) {
            const Bytes der = fixture(name);
            contexts.push_back(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
            ASSERT_NE(contexts.back(), nullptr);
        }
        std::vector<Bytes> hashes;
        for (PCCERT_CONTEXT c : contexts) hashes.push_back(sha1_property(c));

        std::atomic<bool> stop{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 3; ++t)
            readers.emplace_back([&] {
                while (!stop)
                    for (size_t i = 0; i + 1 < names.size(); ++i) {
                        CRYPT_HASH_BLOB blob = blob_of(hashes[i]);
                        PCCERT_CONTEXT c =
                            CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
                        if (c == nullptr || name_of(c->pbCertEncoded, c->cbCertEncoded) != names[i]) ++wrong;
                        CertFreeCertificateContext(c);
                        const CERT_INFO &info = *contexts[i]->pCertInfo;
                        c = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &info, nullptr);
                        if (c == nullptr || !same(c->pCertInfo->SerialNumber, info.SerialNumber)) ++wrong;
                        CertFreeCertificateContext(c);
                    }
            });
        const size_t last = names.size() - 1;
        for (int round = 0; round < 20; ++round) {
            PCCERT_CONTEXT added = nullptr;
            ASSERT_TRUE(add_certificate(store, moving, CERT_STORE_ADD_ALWAYS, &added));
            expect_finds_agree(store, hashes[last], *contexts[last]->pCertInfo, "after an add");
            ASSERT_TRUE(CertDeleteCertificateFromStore(added));
            expect_finds_agree(store, hashes[last], *contexts[last]->pCertInfo, "after a delete");
            expect_finds_agree(store, hashes[round % last], *contexts[round % last]->pCertInfo, "a stable one");
        }
        stop = true;
        for (std::thread &reader : readers) reader.join();
        EXPECT_EQ(wrong, 0);

        // A hash property set by hand is what the next find compares.
        CRYPT_HASH_BLOB wanted = blob_of(hashes[0]);
        PCCERT_CONTEXT first = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &wanted, nullptr);
        ASSERT_NE(first, nullptr);
        Bytes forged(20, 0x5A);
        CRYPT_HASH_BLOB forged_blob = blob_of(forged);
        ASSERT_TRUE(CertSetCertificateContextProperty(first, CERT_SHA1_HASH_PROP_ID, 0, &forged_blob));
        EXPECT_EQ(found(store, CERT_FIND_SHA1_HASH, &forged_blob), Names{names[0]});
        EXPECT_EQ(found(store, CERT_FIND_SHA1_HASH, &wanted), Names{});
        EXPECT_TRUE(CertFreeCertificateContext(first));

        // A store file rewritten under an open store, then read again and opened afresh.
        std::string folder = (std::filesystem::temp_directory_path() / "zt-find-XXXXXX").string();
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        std::string path = folder + "/lookups.sto";
        auto save = [&](const Names &held) { save_file(path, held); };
        save(stable);
        HCERTSTORE file = CertOpenStore(CERT_STORE_PROV_FILENAME_A, kEncoding, 0, 0, path.c_str());
        ASSERT_NE(file, nullptr) << std::hex << GetLastError();
        EXPECT_EQ(found(file, CERT_FIND_SHA1_HASH, &wanted), Names{names[0]});
        save(Names(names.begin() + 1, names.end()));
        ASSERT_TRUE(CertControlStore(file, 0, CERT_STORE_CTRL_RESYNC, nullptr)) << std::hex << GetLastError();
        EXPECT_EQ(found(file, CERT_FIND_SHA1_HASH, &wanted), Names{});
        for (size_t i : {size_t{1}, last})
            expect_finds_agree(file, hashes[i], *contexts[i]->pCertInfo, "after a reread");
        EXPECT_TRUE(CertCloseStore(file, 0));
        file = CertOpenStore(CERT_STORE_PROV_FILENAME_A, kEncoding, 0, 0, path.c_str());
        ASSERT_NE(file, nullptr);
        for (size_t i : {size_t{0}, last}) expect_finds_agree(file, hashes[i], *contexts[i]->pCertInfo, "reopened");
        EXPECT_EQ(found(file, CERT_FIND_SHA1_HASH, &wanted), Names{});
        EXPECT_TRUE(CertCloseStore(file, 0));
        std::filesystem::remove_all(folder);

        for (PCCERT_CONTEXT c : contexts) CertFreeCertificateContext(c);
        EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    });
}

// Three threads find in a store file while it changes on disk and is read again, and then while the file is
// opened afresh by each of them and by the main thread. The certificates every version of the file holds are
// always found, no find answers with another certificate than the one asked for, and after each reread or
// reopen the finds agree with what the store enumerates (no answer left from the version before).
TEST(CertFind, FindsOnSeveralThreadsFollowRereadsAndReopensOfTheFile) {
    RunInFreshProcess([] {
        const Names names = certificate_fixtures();
        ASSERT_GE(names.size(), 4u);
        const size_t last = names.size() - 1;
        // The first certificate is only in the older file, the last only in the newer.
        const Names older(names.begin(), names.end() - 1);
        const Names newer(names.begin() + 1, names.end());
        std::vector<PCCERT_CONTEXT> contexts;
        std::vector<Bytes> hashes;
        for (const std::string &name : names) {
            const Bytes der = fixture(name);
            contexts.push_back(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
            ASSERT_NE(contexts.back(), nullptr);
            hashes.push_back(sha1_property(contexts.back()));
        }
        std::string folder = (std::filesystem::temp_directory_path() / "zt-find-XXXXXX").string();
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        const std::string path = folder + "/threads.sto";
        auto open_file = [&] { return CertOpenStore(CERT_STORE_PROV_FILENAME_A, kEncoding, 0, 0, path.c_str()); };

        // One round of finds of every certificate; the count of wrong answers.
        auto search = [&](HCERTSTORE store) {
            int wrong = 0;
            for (size_t i = 0; i <= last; ++i) {
                const bool always = i != 0 && i != last;
                CRYPT_HASH_BLOB blob = blob_of(hashes[i]);
                PCCERT_CONTEXT c = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
                if (c == nullptr ? always : sha1_property(c) != hashes[i]) ++wrong;
                CertFreeCertificateContext(c);
                const CERT_INFO &info = *contexts[i]->pCertInfo;
                c = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &info, nullptr);
                if (c == nullptr ? always
                                 : !same(c->pCertInfo->Issuer, info.Issuer) ||
                                       !same(c->pCertInfo->SerialNumber, info.SerialNumber))
                    ++wrong;
                CertFreeCertificateContext(c);
            }
            return wrong;
        };
        // Runs the main thread's work while three threads search, each in `store` or, when it is null, in a
        // store it opens from the file for each round; the count of wrong answers they saw.
        auto while_searched = [&](HCERTSTORE store, const std::function<void()> &work) {
            std::atomic<bool> stop{false};
            std::atomic<int> wrong{0};
            std::vector<std::thread> readers;
            for (int t = 0; t < 3; ++t)
                readers.emplace_back([&] {
                    while (!stop) {
                        HCERTSTORE own = store != nullptr ? store : open_file();
                        if (own == nullptr) {
                            ++wrong;
                            continue;
                        }
                        wrong += search(own);
                        if (own != store) CertCloseStore(own, 0);
                    }
                });
            work();
            stop = true;
            for (std::thread &reader : readers) reader.join();
            return wrong.load();
        };
        auto expect_agree = [&](HCERTSTORE store, const std::string &what) {
            for (size_t i : {size_t{0}, size_t{1}, last})
                expect_finds_agree(store, hashes[i], *contexts[i]->pCertInfo, what + ", " + names[i]);
        };

        save_file(path, older);
        HCERTSTORE file = open_file();
        ASSERT_NE(file, nullptr) << std::hex << GetLastError();
        EXPECT_EQ(while_searched(file,
                                 [&] {
                                     for (int round = 0; round < 8; ++round) {
                                         save_file(path, round % 2 == 0 ? newer : older);
                                         ASSERT_TRUE(CertControlStore(file, 0, CERT_STORE_CTRL_RESYNC, nullptr))
                                             << std::hex << GetLastError();
                                         expect_agree(file, "after reread " + std::to_string(round));
                                     }
                                 }),
                  0);
        EXPECT_TRUE(CertCloseStore(file, 0));

        save_file(path, newer);
        EXPECT_EQ(while_searched(nullptr,
                                 [&] {
                                     for (int round = 0; round < 8; ++round) {
                                         HCERTSTORE again = open_file();
                                         ASSERT_NE(again, nullptr) << std::hex << GetLastError();
                                         expect_agree(again, "reopened " + std::to_string(round));
                                         CRYPT_HASH_BLOB gone = blob_of(hashes[0]);
                                         EXPECT_EQ(found(again, CERT_FIND_SHA1_HASH, &gone), Names{});
                                         EXPECT_TRUE(CertCloseStore(again, 0));
                                     }
                                 }),
                  0);
        std::filesystem::remove_all(folder);
        for (PCCERT_CONTEXT c : contexts) CertFreeCertificateContext(c);
    });
}

// A delete takes its certificate out of lookups made partly (down to the certificate deleted, also when a
// queued add comes to end them) and whole, and out of the adds queued since; the issuer lookup holds every leaf under one key.
TEST(CertFind, DeletesLeaveNoStaleLookup) {
    RunInFreshProcess([] {
        const Names names = certificate_fixtures();
        HCERTSTORE store = open_memory();
        std::vector<PCCERT_CONTEXT> contexts;
        std::vector<Bytes> hashes;
        for (const std::string &name : names) {
            ASSERT_TRUE(add_certificate(store, name));
            const Bytes der = fixture(name);
            contexts.push_back(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
            ASSERT_NE(contexts.back(), nullptr);
            hashes.push_back(sha1_property(contexts.back()));
        }
        auto agree = [&](size_t i, const std::string &what) {
            expect_finds_agree(store, hashes[i], *contexts[i]->pCertInfo, what + ", " + names[i]);
        };
        auto remove = [&](size_t i) {
            CRYPT_HASH_BLOB blob = blob_of(hashes[i]);
            PCCERT_CONTEXT held = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
            ASSERT_NE(held, nullptr) << names[i];
            ASSERT_TRUE(CertDeleteCertificateFromStore(held));
        };
        const size_t n = names.size();
        // A covered prefix that ends at the head, behind a queued add: the head goes, then the add.
        agree(n - 1, "made down to the head");
        ASSERT_TRUE(add_certificate(store, names[2]));
        remove(n - 1);
        remove(2);
        agree(n - 2, "walked on after both");
        EXPECT_TRUE(CertCloseStore(store, 0));
        store = open_memory();
        for (const std::string &name : names) ASSERT_TRUE(add_certificate(store, name));
        // The only certificate the lookups have walked goes and comes back as the new head, ahead of the
        // walk the next find of another one makes.
        agree(n - 1, "made down to");
        remove(n - 1);
        ASSERT_TRUE(add_certificate(store, names[n - 1]));
        agree(n - 2, "walked past the added");
        remove(n - 1);
        agree(n - 1, "deleted after its add");
        ASSERT_TRUE(add_certificate(store, names[n - 1]));
        // Each find reaches down to its certificate (the newest is the last added), which then goes.
        for (size_t i : {n - 1, n - 3, size_t{2}, n - 2}) {
            agree(i, "made down to");
            remove(i);
            agree(i, "deleted");
            agree((i + 1) % n, "beside the deleted");
        }
        // Queued adds, one deleted before any find reads the queue.
        for (size_t i : {n - 1, n - 1, size_t{2}}) ASSERT_TRUE(add_certificate(store, names[i]));
        remove(n - 1);
        for (size_t i = 0; i < n; ++i) agree(i, "after the queued delete");
        // Whole lookups, emptied one certificate at a time from the oldest.
        for (Names left = certificates_in(store); !left.empty(); left = certificates_in(store)) {
            const std::string oldest = left.back();
            const size_t at = static_cast<size_t>(std::find(names.begin(), names.end(), oldest) - names.begin());
            ASSERT_LT(at, n);
            remove(at);
            for (size_t j = 0; j < n; ++j) agree(j, "after deleting " + oldest);
        }
        EXPECT_TRUE(certificates_in(store).empty());
        for (PCCERT_CONTEXT c : contexts) CertFreeCertificateContext(c);
        EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    });
}

}  // namespace

}  // namespace cert_find_test
