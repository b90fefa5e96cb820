// Certificate stores: opening each kind and its refusals, closing with and without force and the check
// flag, handles after their close, collections with priorities and read-only members, the four add
// dispositions with properties, CRL replacement, deleting, and many threads adding, deleting, finding and
// setting properties at once. Each body runs in a process of its own, since stores take the engine's
// default verify context.
#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "capi_testing.h"
#include "cert_stores.h"
#include "fresh_process.h"
#include "store_testing.h"
#include "zovivira/capi.h"
#include "zovivira/upper_layer.h"

namespace cert_stores_test {

using namespace store_testing;
using zt::provider::testing::RunInFreshProcess;

namespace {

using Names = std::vector<std::string>;

bool set_property(const void *context, DWORD id, Bytes value) {
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(value.size()), value.data()};
    return CertSetCertificateContextProperty(static_cast<PCCERT_CONTEXT>(context), id, 0, &blob) != FALSE;
}

Bytes property(PCCERT_CONTEXT context, DWORD id) { return capi_testing::certificate_property(context, id); }

// The store's only certificate of a fixture, as a context (freed by the caller).
PCCERT_CONTEXT find_fixture(HCERTSTORE store, const std::string &name) {
    const Bytes der = fixture(name);
    PCCERT_CONTEXT standalone = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_EXISTING, standalone, nullptr);
    CertFreeCertificateContext(standalone);
    return found;
}

TEST(CertStores, OpenRefusesWhatNoKindTakes) {
    RunInFreshProcess([] {
        const std::wstring long_name(1024, L'n'), name_1023(1023, L'n');
        const std::string narrow_long_name(1024, 'n');
        const CRYPT_DATA_BLOB empty{};
        int message = 0;
        const struct {
            uintptr_t kind;
            DWORD flags;
            const void *para;
            DWORD code;  // 0: opens
        } cases[] = {
            {2, 0, nullptr, 0},
            {11, 0, nullptr, 0},
            {4, 0, &empty, 0},
            {4, 0, nullptr, ERROR_INVALID_PARAMETER},
            {3, 0, nullptr, ERROR_INVALID_PARAMETER},
            {5, 0, nullptr, ERROR_INVALID_PARAMETER},
            {6, 0, nullptr, ERROR_INVALID_PARAMETER},
            {1, 0, nullptr, ERROR_INVALID_PARAMETER},
            {14, 0, &empty, ERROR_INVALID_PARAMETER},
            {0, 0, &empty, ERROR_INVALID_PARAMETER},
            {2, CERT_STORE_NO_CRYPT_RELEASE_FLAG, nullptr, ERROR_INVALID_PARAMETER},
            {13, 0, long_name.c_str(), ERROR_INSUFFICIENT_BUFFER},
            // The message layer is not there yet.
            {1, 0, &message, ERROR_NOT_SUPPORTED},
            {5, 0, &empty, ERROR_NOT_SUPPORTED},
            // A name that fits the record but not a file name of the store folder.
            {13, 0, name_1023.c_str(), ERROR_NOT_ENOUGH_MEMORY},
            {12, 0, narrow_long_name.c_str(), ERROR_INSUFFICIENT_BUFFER},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "kind " << c.kind << " flags " << c.flags);
            SetLastError(0);
            HCERTSTORE store = CertOpenStore(reinterpret_cast<LPCSTR>(c.kind), kEncoding, 0, c.flags, c.para);
            if (c.code == 0) {
                ASSERT_NE(store, nullptr) << std::hex << GetLastError();
                EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
            } else {
                EXPECT_EQ(store, nullptr);
                EXPECT_EQ(GetLastError(), c.code);
            }
        }
        // A store opened to be deleted is not kept, and nothing failed.
        SetLastError(5);
        EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding, 0, CERT_STORE_DELETE_FLAG, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), 0u);
        // The caller's provider handle with the no-release flag stays the caller's.
        capi_testing::Context provider;
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding, provider.handle(),
                                         CERT_STORE_NO_CRYPT_RELEASE_FLAG, nullptr);
        ASSERT_NE(store, nullptr);
        EXPECT_TRUE(CertCloseStore(store, 0));
    });
}

TEST(CertStores, ClosingDetachesOrReleasesTheContexts) {
    RunInFreshProcess([] {
        HCERTSTORE store = open_memory();
        PCCERT_CONTEXT kept = nullptr;
        ASSERT_TRUE(add_certificate(store, "store-rsa-tls-cert.der", CERT_STORE_ADD_NEW, &kept));
        EXPECT_EQ(kept->hCertStore, store);

        // Check flag on a store duplicated once: refused, the reference dropped all the same.
        EXPECT_EQ(CertDuplicateStore(store), store);
        SetLastError(0);
        EXPECT_FALSE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
        EXPECT_EQ(GetLastError(), CRYPT_E_PENDING_CLOSE);
        EXPECT_EQ(certificates_in(store), Names{"store-rsa-tls-cert.der"});
        EXPECT_TRUE(CertCloseStore(store, 0));

        // Closed: the context lives on without a store; the handle is refused everywhere.
        EXPECT_EQ(kept->hCertStore, nullptr);
        EXPECT_EQ(name_of(kept->pbCertEncoded, kept->cbCertEncoded), "store-rsa-tls-cert.der");
        EXPECT_TRUE(set_property(kept, CERT_FRIENDLY_NAME_PROP_ID, {1}));
        EXPECT_TRUE(CertDeleteCertificateFromStore(kept));  // no store: nothing happens
        EXPECT_TRUE(CertFreeCertificateContext(kept));
        CERT_CONTEXT forged{};
        forged.hCertStore = store;
        for (HCERTSTORE handle : {store, static_cast<HCERTSTORE>(nullptr), static_cast<HCERTSTORE>(&forged)}) {
            SetLastError(0);
            EXPECT_FALSE(CertCloseStore(handle, 0));
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
            EXPECT_EQ(CertDuplicateStore(handle), nullptr);
            EXPECT_EQ(CertEnumCertificatesInStore(handle, nullptr), nullptr);
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
            EXPECT_FALSE(CertControlStore(handle, 0, CERT_STORE_CTRL_AUTO_RESYNC, nullptr));
            if (handle == nullptr) continue;  // an add to no store is no add
            EXPECT_FALSE(add_certificate(handle, "store-rsa-tls-cert.der"));
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        }

        // Forced: the contexts go with the store, whatever their count.
        store = open_memory();
        ASSERT_TRUE(add_certificate(store, "store-ec-tls-cert.der", CERT_STORE_ADD_NEW, &kept));
        PCCERT_CONTEXT again = CertDuplicateCertificateContext(kept);
        EXPECT_EQ(CertDuplicateStore(store), store);
        EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG));
        EXPECT_FALSE(CertFreeCertificateContext(again));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(CertCloseStore(store, 0));
    });
}

TEST(CertStores, ControlSetsAutoResyncOnly) {
    RunInFreshProcess([] {
        HCERTSTORE store = open_memory();
        ASSERT_TRUE(add_certificate(store, "store-rsa-ca-cert.der"));
        EXPECT_FALSE(CertControlStore(store, 0, 2, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(CertControlStore(store, 0, CERT_STORE_CTRL_AUTO_RESYNC, nullptr));
        EXPECT_TRUE(CertControlStore(store, 0, CERT_STORE_CTRL_RESYNC, nullptr));  // a memory store stays as it is
        EXPECT_EQ(certificates_in(store), Names{"store-rsa-ca-cert.der"});
        EXPECT_TRUE(CertCloseStore(store, 0));
    });
}

TEST(CertStores, CollectionsSearchMembersByPriority) {
    RunInFreshProcess([] {
        HCERTSTORE collection = CertOpenStore(CERT_STORE_PROV_COLLECTION, kEncoding, 0, 0, nullptr);
        const Names order = {"store-rsa-ca-cert.der", "store-ec-ca-cert.der", "store-gost256-ca-cert.der",
                             "store-rsa-tls-cert.der"};
        const DWORD priorities[] = {0, 5, 5, 9};
        HCERTSTORE members[4];
        for (int i = 0; i < 4; ++i) {
            members[i] = open_memory();
            ASSERT_TRUE(add_certificate(members[i], order[i]));
            ASSERT_TRUE(CertAddStoreToCollection(collection, members[i], 1, priorities[i]));
        }
        EXPECT_EQ(certificates_in(collection), (Names{order[3], order[1], order[2], order[0]}));

        SetLastError(0);
        EXPECT_FALSE(CertAddStoreToCollection(collection, members[1], 0, 7));
        EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
        EXPECT_TRUE(CertAddStoreToCollection(collection, collection, 1, 0));
        EXPECT_TRUE(CertAddStoreToCollection(collection, nullptr, 1, 0));
        EXPECT_FALSE(CertAddStoreToCollection(collection, members[0], 2, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(CertAddStoreToCollection(members[0], members[1], 1, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
        EXPECT_FALSE(CertAddStoreToCollection(nullptr, members[1], 1, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

        // A collection added to another brings its members, in their order.
        HCERTSTORE outer = CertOpenStore(CERT_STORE_PROV_COLLECTION, kEncoding, 0, 0, nullptr);
        ASSERT_TRUE(CertAddStoreToCollection(outer, collection, 1, 3));
        EXPECT_EQ(certificates_in(outer), certificates_in(collection));
        CertRemoveStoreFromCollection(outer, collection);
        EXPECT_EQ(certificates_in(outer), Names{});

        // Members stay open while the collection holds them.
        for (HCERTSTORE member : members) EXPECT_TRUE(CertCloseStore(member, 0));
        EXPECT_EQ(certificates_in(collection).size(), 4u);
        CertRemoveStoreFromCollection(collection, members[3]);
        EXPECT_EQ(certificates_in(collection), (Names{order[1], order[2], order[0]}));
        EXPECT_TRUE(CertCloseStore(outer, CERT_CLOSE_STORE_CHECK_FLAG));
        EXPECT_TRUE(CertCloseStore(collection, CERT_CLOSE_STORE_CHECK_FLAG));
    });
}

TEST(CertStores, CollectionsWriteToTheirFirstWritableMember) {
    RunInFreshProcess([] {
        HCERTSTORE collection = CertOpenStore(CERT_STORE_PROV_COLLECTION, kEncoding, 0, 0, nullptr);
        HCERTSTORE read_only = open_memory(CERT_STORE_READONLY_FLAG);
        HCERTSTORE not_updated = open_memory();
        ASSERT_TRUE(CertAddStoreToCollection(collection, read_only, 1, 9));
        ASSERT_TRUE(CertAddStoreToCollection(collection, not_updated, 0, 5));
        SetLastError(0);
        EXPECT_FALSE(add_certificate(collection, "store-rsa-tls-cert.der"));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_ACCESSDENIED));
        EXPECT_FALSE(add_certificate(read_only, "store-rsa-tls-cert.der"));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_ACCESSDENIED));

        HCERTSTORE writable = open_memory();
        ASSERT_TRUE(CertAddStoreToCollection(collection, writable, 1, 0));
        PCCERT_CONTEXT added = nullptr;
        ASSERT_TRUE(add_certificate(collection, "store-rsa-tls-cert.der", CERT_STORE_ADD_NEW, &added));
        EXPECT_EQ(added->hCertStore, writable);
        EXPECT_TRUE(CertFreeCertificateContext(added));
        EXPECT_EQ(certificates_in(writable), Names{"store-rsa-tls-cert.der"});
        EXPECT_FALSE(add_certificate(collection, "store-rsa-tls-cert.der", CERT_STORE_ADD_NEW));
        EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
        for (HCERTSTORE store : {read_only, not_updated, writable, collection}) EXPECT_TRUE(CertCloseStore(store, 0));
    });
}

// A collection of two members, the first the only one that takes writes and the second holding an identical
// element: each disposition looks in both, finds the element in the second and writes where its rule says. A later
// CRL of the same issuer counts as identical to the held one.
TEST(CertStores, CollectionDispositionsFindTheIdenticalElementInItsMember) {
    RunInFreshProcess([] {
        const std::string cert = "store-rsa-tls-cert.der", other = "store-ec-tls-cert.der";
        const std::string crl = "store-rsa-crl-1.der", laterCrl = "store-rsa-crl-2.der";
        enum Where { kNowhere, kFront, kHolder };
        const struct {
            DWORD disposition;
            std::string added;
            bool done;
            Where context;  // the member of the context handed back (certificates)
            Names front, holder;
        } cases[] = {
            {CERT_STORE_ADD_NEW, cert, false, kNowhere, {}, {cert}},
            {CERT_STORE_ADD_USE_EXISTING, cert, true, kHolder, {}, {cert}},
            {CERT_STORE_ADD_REPLACE_EXISTING, cert, true, kHolder, {}, {cert}},
            {CERT_STORE_ADD_ALWAYS, cert, true, kFront, {cert}, {cert}},
            {CERT_STORE_ADD_REPLACE_EXISTING, other, true, kFront, {other}, {cert}},
            {CERT_STORE_ADD_NEW, laterCrl, false, kNowhere, {}, {crl}},
            {CERT_STORE_ADD_USE_EXISTING, laterCrl, true, kNowhere, {}, {crl}},
            {CERT_STORE_ADD_REPLACE_EXISTING, laterCrl, true, kNowhere, {}, {laterCrl}},
            {CERT_STORE_ADD_ALWAYS, laterCrl, true, kNowhere, {laterCrl}, {crl}},
        };
        for (const auto &c : cases) {
            const bool certificate = c.added != laterCrl;
            SCOPED_TRACE(c.added + " disposition " + std::to_string(c.disposition));
            HCERTSTORE collection = CertOpenStore(CERT_STORE_PROV_COLLECTION, kEncoding, 0, 0, nullptr);
            HCERTSTORE front = open_memory(), holder = open_memory();
            ASSERT_TRUE(CertAddStoreToCollection(collection, front, 1, 2));
            ASSERT_TRUE(CertAddStoreToCollection(collection, holder, 0, 1));
            PCCERT_CONTEXT held = nullptr, context = nullptr;
            ASSERT_TRUE(certificate ? add_certificate(holder, cert, CERT_STORE_ADD_ALWAYS, &held)
                                    : add_crl(holder, crl));
            SetLastError(0);
            const bool done = certificate ? add_certificate(collection, c.added, c.disposition, &context)
                                          : add_crl(collection, c.added, c.disposition);
            EXPECT_EQ(done, c.done);
            if (!c.done) {
                EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
            }
            const Names front_has = certificate ? certificates_in(front) : crls_in(front);
            const Names holder_has = certificate ? certificates_in(holder) : crls_in(holder);
            EXPECT_EQ(front_has, c.front);
            EXPECT_EQ(holder_has, c.holder);
            if (certificate) {
                const HCERTSTORE expected = c.context == kFront ? front : c.context == kHolder ? holder : nullptr;
                EXPECT_EQ(context != nullptr ? context->hCertStore : nullptr, expected);
                // Use-existing hands back the held element itself; a replace puts a new one in its place.
                if (c.disposition == CERT_STORE_ADD_USE_EXISTING) {
                    EXPECT_EQ(context, held);
                }
                if (c.disposition == CERT_STORE_ADD_REPLACE_EXISTING && c.added == cert) {
                    EXPECT_NE(context, held);
                }
                if (context != nullptr) {
                    EXPECT_TRUE(CertFreeCertificateContext(context));
                }
                EXPECT_TRUE(CertFreeCertificateContext(held));
            }
            for (HCERTSTORE store : {front, holder, collection}) EXPECT_TRUE(CertCloseStore(store, 0));
        }
    });
}

TEST(CertStores, TheFourDispositionsWithProperties) {
    RunInFreshProcess([] {
        const std::string name = "store-gost256-tls-cert.der";
        const Bytes der = fixture(name);
        PCCERT_CONTEXT source = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
        ASSERT_TRUE(set_property(source, CERT_FRIENDLY_NAME_PROP_ID, {'n', 'e', 'w'}));
        ASSERT_TRUE(set_property(source, 1000, {7}));

        HCERTSTORE store = open_memory();
        PCCERT_CONTEXT first = nullptr;
        ASSERT_TRUE(add_certificate(store, name, CERT_STORE_ADD_NEW, &first));
        ASSERT_TRUE(set_property(first, CERT_FRIENDLY_NAME_PROP_ID, {'o', 'l', 'd'}));
        SetLastError(0);
        EXPECT_FALSE(CertAddCertificateContextToStore(store, source, CERT_STORE_ADD_NEW, nullptr));
        EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);

        PCCERT_CONTEXT existing = nullptr;
        ASSERT_TRUE(CertAddCertificateContextToStore(store, source, CERT_STORE_ADD_USE_EXISTING, &existing));
        EXPECT_EQ(existing, first);
        EXPECT_EQ(property(existing, CERT_FRIENDLY_NAME_PROP_ID), (Bytes{'o', 'l', 'd'}));
        EXPECT_EQ(property(existing, 1000), Bytes{});
        CertFreeCertificateContext(existing);

        // Always: two equal certificates, the later enumerated first and carrying the source's properties.
        PCCERT_CONTEXT second = nullptr;
        ASSERT_TRUE(CertAddCertificateContextToStore(store, source, CERT_STORE_ADD_ALWAYS, &second));
        EXPECT_NE(second, first);
        EXPECT_EQ(certificates_in(store), (Names{name, name}));
        PCCERT_CONTEXT listed = CertEnumCertificatesInStore(store, nullptr);
        EXPECT_EQ(listed, second);
        CertFreeCertificateContext(listed);
        EXPECT_EQ(property(second, 1000), Bytes{7});
        // The copy keeps the order of the source's list.
        EXPECT_EQ(CertEnumCertificateContextProperties(second, 0), CERT_FRIENDLY_NAME_PROP_ID);
        EXPECT_EQ(CertEnumCertificateContextProperties(second, CERT_FRIENDLY_NAME_PROP_ID), 1000u);

        // Replace: one left, with the new properties; the replaced contexts live on without a store.
        PCCERT_CONTEXT replaced = nullptr;
        ASSERT_TRUE(CertAddCertificateContextToStore(store, source, CERT_STORE_ADD_REPLACE_EXISTING, &replaced));
        EXPECT_EQ(certificates_in(store), Names{name});
        EXPECT_EQ(property(replaced, CERT_FRIENDLY_NAME_PROP_ID), (Bytes{'n', 'e', 'w'}));
        EXPECT_EQ(first->hCertStore, store);  // a replaced context keeps what it named
        EXPECT_TRUE(CertDeleteCertificateFromStore(first));  // no store any more: nothing happens
        for (PCCERT_CONTEXT c : {first, second, replaced}) EXPECT_TRUE(CertFreeCertificateContext(c));

        // Replace with nothing identical writes; a bad disposition and a bad context are refused.
        ASSERT_TRUE(add_certificate(store, "store-rsa-code-cert.der", CERT_STORE_ADD_REPLACE_EXISTING));
        EXPECT_EQ(certificates_in(store), (Names{"store-rsa-code-cert.der", name}));
        EXPECT_FALSE(CertAddCertificateContextToStore(store, source, 5, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        CERT_CONTEXT forged = *source;
        EXPECT_FALSE(CertAddCertificateContextToStore(store, &forged, CERT_STORE_ADD_ALWAYS, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

        // A NULL store hands back a duplicate.
        PCCERT_CONTEXT duplicate = nullptr;
        ASSERT_TRUE(CertAddCertificateContextToStore(nullptr, source, CERT_STORE_ADD_NEW, &duplicate));
        EXPECT_EQ(duplicate, source);
        EXPECT_TRUE(CertFreeCertificateContext(duplicate));
        EXPECT_TRUE(CertFreeCertificateContext(source));
        EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    });
}

TEST(CertStores, ALaterCrlOfTheIssuerIsTheSameCrl) {
    RunInFreshProcess([] {
        const struct {
            const char *earlier;
            const char *later;
        } issuers[] = {
            {"store-rsa-noaki-crl-1.der", "store-rsa-noaki-crl-2.der"},
            {"store-rsa-crl-1.der", "store-rsa-crl-2.der"},
            {"store-ec-crl-1.der", "store-ec-crl-2.der"},
            {"store-gost256-crl-1.der", "store-gost256-crl-2.der"},
        };
        for (const auto &c : issuers) {
            SCOPED_TRACE(c.earlier);
            HCERTSTORE store = open_memory();
            ASSERT_TRUE(add_crl(store, c.earlier, CERT_STORE_ADD_NEW));
            SetLastError(0);
            EXPECT_FALSE(add_crl(store, c.later, CERT_STORE_ADD_NEW));
            EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
            ASSERT_TRUE(add_crl(store, c.later, CERT_STORE_ADD_USE_EXISTING));
            EXPECT_EQ(crls_in(store), Names{c.earlier});
            ASSERT_TRUE(add_crl(store, c.later, CERT_STORE_ADD_REPLACE_EXISTING));
            EXPECT_EQ(crls_in(store), Names{c.later});
            // The copy carries the issuer name computed before the add.
            PCCRL_CONTEXT crl = CertEnumCRLsInStore(store, nullptr);
            EXPECT_EQ(CertEnumCRLContextProperties(crl, 0), CRL_ISSUER_NAME_PROP_ID);
            EXPECT_TRUE(CertFreeCRLContext(crl));
            EXPECT_TRUE(CertCloseStore(store, 0));
        }
        // Authority key identifiers on one side only, or a delta CRL beside a full one: different CRLs.
        HCERTSTORE store = open_memory();
        for (const char *name :
             {"store-rsa-crl-1.der", "store-rsa-noaki-crl-2.der", "store-rsa-delta-crl.der", "store-ec-crl-1.der"})
            EXPECT_TRUE(add_crl(store, name, CERT_STORE_ADD_NEW)) << name << std::hex << " " << GetLastError();
        EXPECT_EQ(crls_in(store).size(), 4u);
        EXPECT_TRUE(CertCloseStore(store, 0));
    });
}

TEST(CertStores, DeletingTakesTheElementAndTheCallersReference) {
    RunInFreshProcess([] {
        // A standalone context: TRUE and nothing else.
        const Bytes der = fixture("store-ec-code-cert.der");
        PCCERT_CONTEXT standalone = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
        EXPECT_TRUE(CertDeleteCertificateFromStore(standalone));
        EXPECT_EQ(name_of(standalone->pbCertEncoded, standalone->cbCertEncoded), "store-ec-code-cert.der");
        EXPECT_TRUE(CertFreeCertificateContext(standalone));
        EXPECT_FALSE(CertDeleteCertificateFromStore(standalone));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

        // Enumerating while deleting every other certificate goes on after each deleted one.
        HCERTSTORE store = open_memory();
        const Names names = certificate_fixtures();
        for (const std::string &name : names) ASSERT_TRUE(add_certificate(store, name));
        Names seen, kept;
        bool remove = true;
        for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr; remove = !remove) {
            seen.push_back(name_of(c->pbCertEncoded, c->cbCertEncoded));
            if (remove)
                EXPECT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c)));
            else
                kept.push_back(seen.back());
        }
        EXPECT_EQ(seen, Names(names.rbegin(), names.rend()));
        EXPECT_EQ(certificates_in(store), kept);

        // A read-only store refuses and still releases the caller's reference.
        const Bytes file = saved(store);
        const CRYPT_DATA_BLOB blob{static_cast<DWORD>(file.size()), const_cast<BYTE *>(file.data())};
        HCERTSTORE read_only = CertOpenStore(CERT_STORE_PROV_SERIALIZED, kEncoding, 0, CERT_STORE_READONLY_FLAG, &blob);
        ASSERT_NE(read_only, nullptr);
        PCCERT_CONTEXT first = CertEnumCertificatesInStore(read_only, nullptr);
        SetLastError(0);
        EXPECT_FALSE(CertDeleteCertificateFromStore(first));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_ACCESSDENIED));
        EXPECT_FALSE(CertFreeCertificateContext(first));
        EXPECT_EQ(certificates_in(read_only), kept);
        EXPECT_FALSE(set_property(find_fixture(read_only, kept[0]), 1000, {1}));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_ACCESSDENIED));
        EXPECT_TRUE(CertCloseStore(read_only, CERT_CLOSE_STORE_FORCE_FLAG));

        // CRLs the same way.
        ASSERT_TRUE(add_crl(store, "store-ec-crl-1.der"));
        PCCRL_CONTEXT crl = CertEnumCRLsInStore(store, nullptr);
        EXPECT_FALSE(CertDeleteCertificateFromStore(reinterpret_cast<PCCERT_CONTEXT>(crl)));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(CertDeleteCRLFromStore(crl));
        EXPECT_EQ(crls_in(store), Names{});
        EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    });
}

// Eight threads on one store: four add their own certificates with every disposition and delete them
// again, four find by hash, by subject, by name text, by issuer and serial and by enumeration and set
// properties on what they find. At the
// end each adder adds its certificates once more, and the store holds each exactly once.
void hammer(HCERTSTORE target, HCERTSTORE writable) {
    const Names names = certificate_fixtures();
    std::map<std::string, Bytes> sha1;
    for (const std::string &name : names) {
        PCCERT_CONTEXT c = nullptr;
        ASSERT_TRUE(add_certificate(writable, name, CERT_STORE_ADD_NEW, &c));
        sha1[name] = property(c, CERT_SHA1_HASH_PROP_ID);
        EXPECT_TRUE(CertDeleteCertificateFromStore(c));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                for (size_t i = t; i < names.size(); i += 4) {
                    const std::string &name = names[i];
                    for (DWORD disposition : {CERT_STORE_ADD_NEW, CERT_STORE_ADD_USE_EXISTING,
                                              CERT_STORE_ADD_REPLACE_EXISTING, CERT_STORE_ADD_ALWAYS})
                        if (!add_certificate(target, name, disposition)) ++failures;
                    for (PCCERT_CONTEXT c; (c = find_fixture(target, name)) != nullptr;)
                        if (!CertDeleteCertificateFromStore(c)) ++failures;
                }
            }
            for (size_t i = t; i < names.size(); i += 4)
                if (!add_certificate(target, names[i], CERT_STORE_ADD_NEW)) ++failures;
        });
    }
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; !stop; ++round) {
                const std::string &name = names[(round + t) % names.size()];
                CRYPT_HASH_BLOB hash{20, sha1[name].data()};
                if (PCCERT_CONTEXT c =
                        CertFindCertificateInStore(target, kEncoding, 0, CERT_FIND_SHA1_HASH, &hash, nullptr)) {
                    set_property(c, 1000 + t, {BYTE(round)});
                    CERT_NAME_BLOB subject = c->pCertInfo->Subject;
                    for (PCCERT_CONTEXT s = nullptr;
                         (s = CertFindCertificateInStore(target, kEncoding, 0, CERT_FIND_SUBJECT_NAME, &subject, s));) {
                    }
                    // the searches through the name functions: by name text and by issuer and serial
                    CERT_ID id{CERT_ID_ISSUER_SERIAL_NUMBER, {}};
                    id.IssuerSerialNumber.Issuer = c->pCertInfo->Issuer;
                    id.IssuerSerialNumber.SerialNumber = c->pCertInfo->SerialNumber;
                    for (PCCERT_CONTEXT s = nullptr;
                         (s = CertFindCertificateInStore(target, kEncoding, 0, CERT_FIND_CERT_ID, &id, s));) {}
                    for (PCCERT_CONTEXT s = nullptr;
                         (s = CertFindCertificateInStore(target, kEncoding, 0, CERT_FIND_SUBJECT_STR_W, L"Store",
                                                         s));) {}
                    CertFreeCertificateContext(c);
                }
                for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(target, c)) != nullptr;)
                    if (round % 3 == 0) set_property(c, CERT_FRIENDLY_NAME_PROP_ID, {BYTE(t)});
            }
        });
    }
    for (int t = 0; t < 4; ++t) threads[t].join();
    stop = true;
    for (size_t t = 4; t < threads.size(); ++t) threads[t].join();
    EXPECT_EQ(failures.load(), 0);
    Names content = certificates_in(target);
    std::sort(content.begin(), content.end());
    Names expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(content, expected);
}

TEST(CertStores, ThreadsAddDeleteAndFindInOneStore) {
    RunInFreshProcess([] {
        HCERTSTORE store = open_memory();
        hammer(store, store);
        EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    });
}

TEST(CertStores, ThreadsAddDeleteAndFindInACollectionOfTwo) {
    RunInFreshProcess([] {
        HCERTSTORE collection = CertOpenStore(CERT_STORE_PROV_COLLECTION, kEncoding, 0, 0, nullptr);
        HCERTSTORE first = open_memory(), second = open_memory();
        ASSERT_TRUE(CertAddStoreToCollection(collection, first, 1, 1));
        ASSERT_TRUE(CertAddStoreToCollection(collection, second, 1, 0));
        hammer(collection, first);
        EXPECT_EQ(certificates_in(second), Names{});
        for (HCERTSTORE store : {first, second, collection}) EXPECT_TRUE(CertCloseStore(store, 0));
    });
}

// What a message layer installs: the message's certificates into the store, and a signed message of a
// store's certificates and CRLs.
struct MessageLayer {
    static inline Names certificates, crls;

    static void add_certificates(HCRYPTMSG, HCERTSTORE store) { add_certificate(store, "store-ec-ca-cert.der"); }
    static void add_crls(HCRYPTMSG, HCERTSTORE store) { add_crl(store, "store-ec-crl-2.der"); }
    static BOOL sign(PCRYPT_SIGN_MESSAGE_PARA p, BOOL detached, DWORD count, const BYTE **, DWORD *, BYTE *out,
                     DWORD *size) {
        EXPECT_EQ(p->cbSize, 120u);
        EXPECT_EQ(p->pSigningCert, nullptr);
        EXPECT_EQ(p->HashAlgorithm.pszObjId, nullptr);
        EXPECT_FALSE(detached);
        EXPECT_EQ(count, 0u);
        certificates.clear();
        crls.clear();
        for (DWORD i = 0; i < p->cMsgCert; ++i)
            certificates.push_back(name_of(p->rgpMsgCert[i]->pbCertEncoded, p->rgpMsgCert[i]->cbCertEncoded));
        for (DWORD i = 0; i < p->cMsgCrl; ++i)
            crls.push_back(name_of(p->rgpMsgCrl[i]->pbCrlEncoded, p->rgpMsgCrl[i]->cbCrlEncoded));
        static const BYTE message[] = {0x30, 0x00};
        if (out != nullptr) {
            if (*size < sizeof message) return FALSE;
            std::copy(std::begin(message), std::end(message), out);
        }
        *size = sizeof message;
        return TRUE;
    }
};

TEST(CertStores, MessageStoresAndThePkcs7FormGoThroughTheMessageLayer) {
    RunInFreshProcess([] {
        zt::capi::UpperLayerTable table{};
        table.CMSAddMessageCertificatesToStore = MessageLayer::add_certificates;
        table.CMSAddMessageCRLsToStore = MessageLayer::add_crls;
        table.CryptSignMessage = MessageLayer::sign;
        zt::capi::InstallUpperLayer(table);
        int message = 0;
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, CERT_STORE_READONLY_FLAG, &message);
        ASSERT_NE(store, nullptr) << std::hex << GetLastError();
        EXPECT_EQ(certificates_in(store), Names{"store-ec-ca-cert.der"});
        EXPECT_EQ(crls_in(store), Names{"store-ec-crl-2.der"});
        ASSERT_TRUE(add_certificate(store, "store-ec-tls-cert.der"));  // the read-only flag is not kept

        CRYPT_DATA_BLOB blob{};
        ASSERT_TRUE(CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
        EXPECT_EQ(blob.cbData, 2u);
        EXPECT_EQ(MessageLayer::certificates, (Names{"store-ec-tls-cert.der", "store-ec-ca-cert.der"}));
        EXPECT_EQ(MessageLayer::crls, Names{"store-ec-crl-2.der"});
        EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));  // the signing's references are gone
    });
}

TEST(CertStores, AWriteTheConfirmationRefusesAddsNothing) {
    RunInFreshProcess([] {
        zt::capi::InstallWriteConfirmation([](_CERT_STORE *, const void *certificate) -> BOOL {
            auto *c = static_cast<PCCERT_CONTEXT>(certificate);
            return name_of(c->pbCertEncoded, c->cbCertEncoded) != "store-rsa-ca-cert.der";
        });
        HCERTSTORE store = open_memory();
        SetLastError(0);
        EXPECT_FALSE(add_certificate(store, "store-rsa-ca-cert.der"));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_ACCESSDENIED));
        EXPECT_TRUE(add_certificate(store, "store-rsa-tls-cert.der"));
        EXPECT_TRUE(add_crl(store, "store-rsa-crl-1.der"));  // CRLs need no confirmation
        EXPECT_EQ(certificates_in(store), Names{"store-rsa-tls-cert.der"});
        EXPECT_TRUE(CertCloseStore(store, 0));
        zt::capi::InstallWriteConfirmation(nullptr);
    });
}

TEST(CertStores, IntegersAndPublicKeysCompareAsEncoded) {
    BYTE one[] = {0x01}, zero_one[] = {0x00, 0x01}, two[] = {0x02};
    CRYPT_INTEGER_BLOB a{1, one}, b{2, zero_one}, c{1, two}, a_again{1, one};
    EXPECT_TRUE(CertCompareIntegerBlob(&a, &a_again));
    EXPECT_FALSE(CertCompareIntegerBlob(&a, &b));
    EXPECT_FALSE(CertCompareIntegerBlob(&a, &c));
    EXPECT_FALSE(CertCompareIntegerBlob(&a, nullptr));

    BYTE key[] = {4, 1, 2}, other[] = {4, 1, 3}, params[] = {5, 0};
    auto info = [&](const char *oid, BYTE *bits, DWORD unused, DWORD parameters) {
        CERT_PUBLIC_KEY_INFO k{};
        k.Algorithm.pszObjId = const_cast<LPSTR>(oid);
        k.Algorithm.Parameters = {parameters, parameters != 0 ? params : nullptr};
        k.PublicKey = {3, bits, unused};
        return k;
    };
    CERT_PUBLIC_KEY_INFO base = info("1.2.840.10045.2.1", key, 0, 2);
    const struct {
        CERT_PUBLIC_KEY_INFO other;
        BOOL equal;
    } cases[] = {
        {info("1.2.840.10045.2.1", key, 3, 2), TRUE},  // the unused-bit count plays no part
        {info("1.2.840.10045.2.1", other, 0, 2), FALSE},
        {info("1.2.840.10045.2.2", key, 0, 2), FALSE},
        {info("1.2.840.10045.2.1", key, 0, 1), FALSE},
    };
    for (auto c : cases) EXPECT_EQ(CertComparePublicKeyInfo(0, &base, &c.other), c.equal);
    EXPECT_FALSE(CertComparePublicKeyInfo(0, &base, nullptr));
}

TEST(CertStores, NoIssuerIsFoundInAStoreThatCannotBuildChains) {
    SetLastError(0);
    EXPECT_EQ(CertGetIssuerCertificateFromStore(nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
}

}  // namespace

}  // namespace cert_stores_test
