// A memory store of 10,000 certificates (made at set-up with OpenSSL's library: one P-256 issuer, subjects
// "CN=bench <i>") searched for the oldest one, the last a scan would visit: by SHA-1 and by issuer and
// serial number once the store's lookup tables are made, in the first search that makes them (and computes
// every hash or decodes every certificate) beside a walk of the same store computing the same hashes, and
// by subject name; beside a plain scan comparing the same 10,000 SHA-1 values and OpenSSL's X509_STORE
// lookup by subject, in one run. The memory the SHA-1 table takes per certificate is a counter. Then a
// store file of the first 1,000 of them opened (answered from the content kept of its last read once the
// file's metadata vouches that it is unchanged) and saved (replaced through a synced temporary file),
// beside OpenSSL reading and writing the same certificates as a PEM bundle.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <support/sandbox.h>

#include "provider/provider.h"
#include "zovivira/capi.h"

namespace {

using Bytes = std::vector<BYTE>;
constexpr int kCertificates = 10000;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A working tree of its own in the delivered configuration (the engine's provider); removed at exit.
struct Tree {
    std::string base = std::filesystem::temp_directory_path() / "zt-store-bench-XXXXXX";
    Tree() {
        if (mkdtemp(base.data()) == nullptr) abort();
        setenv(SUPPORT_BASE_DIR_ENV, base.c_str(), 1);
        // Linked into this program, the engine's provider is one of the loader's built-in symbols.
        if (KvCSP_GetFunctionTable() == nullptr) abort();
    }
    ~Tree() { std::filesystem::remove_all(base); }
};

struct Certificates {
    Tree tree;
    std::vector<Bytes> der;
    std::vector<std::array<BYTE, 20>> sha1;
    Bytes oldest_subject;  // the DER subject of the first certificate
    Bytes serialized;  // all of them in the store file format
    HCERTSTORE store = nullptr;  // kept with its hashes computed
    X509_STORE *openssl = X509_STORE_new();
    X509 *oldest = nullptr;

    Certificates() {
        EVP_PKEY *key = EVP_EC_gen("P-256");
        for (int i = 0; i < kCertificates; ++i) {
            X509 *x = X509_new();
            X509_set_version(x, 2);
            ASN1_INTEGER_set(X509_get_serialNumber(x), i + 1);
            X509_gmtime_adj(X509_getm_notBefore(x), 0);
            X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
            X509_set_pubkey(x, key);
            const std::string cn = "bench " + std::to_string(i);
            X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
            X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>("bench issuer"), -1, -1, 0);
            X509_sign(x, key, EVP_sha256());
            unsigned char *out = nullptr;
            const int length = i2d_X509(x, &out);
            der.emplace_back(out, out + length);
            OPENSSL_free(out);
            std::array<BYTE, 20> hash{};
            unsigned int size = 0;
            X509_digest(x, EVP_sha1(), hash.data(), &size);
            sha1.push_back(hash);
            X509_STORE_add_cert(openssl, x);
            if (i == 0)
                oldest = x;
            else
                X509_free(x);
        }
        EVP_PKEY_free(key);
        unsigned char *out = nullptr;
        const int length = i2d_X509_NAME(X509_get_subject_name(oldest), &out);
        oldest_subject.assign(out, out + length);
        OPENSSL_free(out);

        store = CertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding, 0, 0, nullptr);
        for (const Bytes &bytes : der)
            if (store == nullptr ||
                !CertAddEncodedCertificateToStore(store, kEncoding, bytes.data(), static_cast<DWORD>(bytes.size()),
                                                  CERT_STORE_ADD_ALWAYS, nullptr))
                abort();
        CRYPT_DATA_BLOB blob{};
        CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0);
        serialized.resize(blob.cbData);
        blob.pbData = serialized.data();
        if (!CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0)) abort();
    }
};

Certificates &certificates() {
    static Certificates *made = new Certificates;
    return *made;
}

bool find_oldest_by_sha1(HCERTSTORE store) {
    CRYPT_HASH_BLOB hash{20, certificates().sha1.front().data()};
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
    return found != nullptr && CertFreeCertificateContext(found);
}

void BM_StoreFindSha1HashesKept(benchmark::State &state) {
    Certificates &c = certificates();
    if (!find_oldest_by_sha1(c.store)) state.SkipWithError("not found");
    for (auto _ : state)
        if (!find_oldest_by_sha1(c.store)) state.SkipWithError("not found");
    state.counters["certificates"] = kCertificates;
}
BENCHMARK(BM_StoreFindSha1HashesKept)->Unit(benchmark::kMicrosecond);

// A delete and an add of the newest certificate between finds of the oldest: the lookups stay made, so
// the find costs what it does on an unchanged store plus the delete and the add.
void BM_StoreDeleteAddFindSha1(benchmark::State &state) {
    Certificates &c = certificates();
    CRYPT_HASH_BLOB newest{20, c.sha1.back().data()};
    const Bytes &bytes = c.der.back();
    if (!find_oldest_by_sha1(c.store)) state.SkipWithError("not found");
    for (auto _ : state) {
        PCCERT_CONTEXT held = CertFindCertificateInStore(c.store, kEncoding, 0, CERT_FIND_SHA1_HASH, &newest, nullptr);
        if (held == nullptr || !CertDeleteCertificateFromStore(held) ||
            !CertAddEncodedCertificateToStore(c.store, kEncoding, bytes.data(), static_cast<DWORD>(bytes.size()),
                                              CERT_STORE_ADD_ALWAYS, nullptr) ||
            !find_oldest_by_sha1(c.store))
            state.SkipWithError("not found");
    }
    state.counters["certificates"] = kCertificates;
}
BENCHMARK(BM_StoreDeleteAddFindSha1)->Unit(benchmark::kMicrosecond);

// Each search runs on a store just read from the store file format, so it computes all 10,000 hashes.
void BM_StoreFindSha1FirstSearch(benchmark::State &state) {
    Certificates &c = certificates();
    const CRYPT_DATA_BLOB blob{static_cast<DWORD>(c.serialized.size()), c.serialized.data()};
    for (auto _ : state) {
        state.PauseTiming();
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SERIALIZED, kEncoding, 0, 0, &blob);
        state.ResumeTiming();
        if (!find_oldest_by_sha1(store)) state.SkipWithError("not found");
        state.PauseTiming();
        CertCloseStore(store, 0);
        state.ResumeTiming();
    }
    state.counters["certificates"] = kCertificates;
}
BENCHMARK(BM_StoreFindSha1FirstSearch)->Unit(benchmark::kMillisecond)->Iterations(10);

// A store just read from the store file format: no hash computed, no certificate decoded, no table.
HCERTSTORE fresh_store() {
    Certificates &c = certificates();
    const CRYPT_DATA_BLOB blob{static_cast<DWORD>(c.serialized.size()), c.serialized.data()};
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SERIALIZED, kEncoding, 0, 0, &blob);
    if (store == nullptr) abort();
    return store;
}

// What a search without tables does on such a store: every certificate visited, its SHA-1 computed and kept.
bool walk_to_oldest_by_sha1(HCERTSTORE store) {
    const std::array<BYTE, 20> &wanted = certificates().sha1.front();
    bool seen = false;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
        std::array<BYTE, 20> hash{};
        DWORD size = hash.size();
        seen = CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash.data(), &size) && hash == wanted;
    }
    return seen;
}

void BM_StoreWalkSha1FirstSearch(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        HCERTSTORE store = fresh_store();
        state.ResumeTiming();
        if (!walk_to_oldest_by_sha1(store)) state.SkipWithError("not found");
        state.PauseTiming();
        CertCloseStore(store, 0);
        state.ResumeTiming();
    }
    state.counters["certificates"] = kCertificates;
}
BENCHMARK(BM_StoreWalkSha1FirstSearch)->Unit(benchmark::kMillisecond)->Iterations(10);

// The heap the SHA-1 table adds, per certificate: the hashes are computed and kept before the first find.
void BM_StoreSha1TableMemory(benchmark::State &state) {
    double perCertificate = 0;
    for (auto _ : state) {
        state.PauseTiming();
        HCERTSTORE store = fresh_store();
        walk_to_oldest_by_sha1(store);
        const size_t before = mallinfo2().uordblks;
        state.ResumeTiming();
        if (!find_oldest_by_sha1(store)) state.SkipWithError("not found");
        state.PauseTiming();
        perCertificate = static_cast<double>(mallinfo2().uordblks - before) / kCertificates;
        CertCloseStore(store, 0);
        state.ResumeTiming();
    }
    state.counters["table_bytes_per_certificate"] = perCertificate;
}
BENCHMARK(BM_StoreSha1TableMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// The issuer and serial number of the oldest certificate, as a CERT_FIND_SUBJECT_CERT search names it.
struct OldestIssuerSerial {
    PCCERT_CONTEXT context;
    OldestIssuerSerial() {
        const Bytes &der = certificates().der.front();
        context = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
        if (context == nullptr) abort();
    }
};

bool find_oldest_by_issuer_serial(HCERTSTORE store) {
    static OldestIssuerSerial oldest;
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SUBJECT_CERT, oldest.context->pCertInfo, nullptr);
    return found != nullptr && CertFreeCertificateContext(found);
}

void BM_StoreFindIssuerSerial(benchmark::State &state) {
    Certificates &c = certificates();
    if (!find_oldest_by_issuer_serial(c.store)) state.SkipWithError("not found");
    for (auto _ : state)
        if (!find_oldest_by_issuer_serial(c.store)) state.SkipWithError("not found");
    state.counters["certificates"] = kCertificates;
}
BENCHMARK(BM_StoreFindIssuerSerial)->Unit(benchmark::kMicrosecond);

// The first search by issuer and serial number on a fresh store decodes every certificate on its way.
void BM_StoreFindIssuerSerialFirstSearch(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        HCERTSTORE store = fresh_store();
        state.ResumeTiming();
        if (!find_oldest_by_issuer_serial(store)) state.SkipWithError("not found");
        state.PauseTiming();
        CertCloseStore(store, 0);
        state.ResumeTiming();
    }
    state.counters["certificates"] = kCertificates;
}
BENCHMARK(BM_StoreFindIssuerSerialFirstSearch)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StoreFindSubjectName(benchmark::State &state) {
    Certificates &c = certificates();
    CERT_NAME_BLOB subject{static_cast<DWORD>(c.oldest_subject.size()), c.oldest_subject.data()};
    for (auto _ : state) {
        PCCERT_CONTEXT found =
            CertFindCertificateInStore(c.store, kEncoding, 0, CERT_FIND_SUBJECT_NAME, &subject, nullptr);
        if (found == nullptr) {
            state.SkipWithError("not found");
            break;
        }
        CertFreeCertificateContext(found);
    }
    state.counters["certificates"] = kCertificates;
}
BENCHMARK(BM_StoreFindSubjectName)->Unit(benchmark::kMicrosecond);

void BM_LinearScanOfSha1Values(benchmark::State &state) {
    Certificates &c = certificates();
    const std::array<BYTE, 20> wanted = c.sha1.front();
    for (auto _ : state) {
        size_t at = c.sha1.size();
        for (size_t i = c.sha1.size(); i-- > 0;)
            if (std::memcmp(c.sha1[i].data(), wanted.data(), wanted.size()) == 0) {
                at = i;
                break;
            }
        benchmark::DoNotOptimize(at);
    }
    state.counters["certificates"] = kCertificates;
}
BENCHMARK(BM_LinearScanOfSha1Values)->Unit(benchmark::kMicrosecond);

void BM_OpenSslX509StoreBySubject(benchmark::State &state) {
    Certificates &c = certificates();
    X509_STORE_CTX *context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, c.openssl, nullptr, nullptr);
    auto *subject = X509_get_subject_name(c.oldest);  // X509_NAME is a structure id of the CryptoAPI headers
    for (auto _ : state) {
        X509_OBJECT *found = X509_STORE_CTX_get_obj_by_subject(context, X509_LU_X509, subject);
        if (found == nullptr) {
            state.SkipWithError("not found");
            break;
        }
        X509_OBJECT_free(found);
    }
    X509_STORE_CTX_free(context);
    state.counters["certificates"] = kCertificates;
}
BENCHMARK(BM_OpenSslX509StoreBySubject)->Unit(benchmark::kMicrosecond);

// The certificate itself (what a SHA-1 or issuer-and-serial find names), matched in the store's sorted objects.
void BM_OpenSslX509StoreExactMatch(benchmark::State &state) {
    Certificates &c = certificates();
    X509_OBJECT *wanted = X509_OBJECT_new();
    X509_OBJECT_set1_X509(wanted, c.oldest);
    for (auto _ : state) {
        if (!X509_STORE_lock(c.openssl)) abort();
        X509_OBJECT *found = X509_OBJECT_retrieve_match(X509_STORE_get0_objects(c.openssl), wanted);
        X509_STORE_unlock(c.openssl);
        if (found == nullptr) {
            state.SkipWithError("not found");
            break;
        }
        benchmark::DoNotOptimize(found);
    }
    X509_OBJECT_free(wanted);
    state.counters["certificates"] = kCertificates;
}
BENCHMARK(BM_OpenSslX509StoreExactMatch)->Unit(benchmark::kMicrosecond);

constexpr size_t kFileCertificates = 1000;

// The first 1,000 certificates as a store file and as a PEM bundle in the working tree.
struct Files {
    std::string store = certificates().tree.base + "/bench.sto";
    std::string pem = certificates().tree.base + "/bench.pem";
    Files() {
        Certificates &c = certificates();
        HCERTSTORE memory = CertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding, 0, 0, nullptr);
        BIO *out = BIO_new_file(pem.c_str(), "w");
        for (size_t i = 0; i < kFileCertificates; ++i) {
            const Bytes &bytes = c.der[i];
            if (!CertAddEncodedCertificateToStore(memory, kEncoding, bytes.data(), static_cast<DWORD>(bytes.size()),
                                                  CERT_STORE_ADD_ALWAYS, nullptr))
                abort();
            const unsigned char *p = bytes.data();
            X509 *x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
            PEM_write_bio_X509(out, x);
            X509_free(x);
        }
        BIO_free(out);
        if (!CertSaveStore(memory, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_FILENAME_A,
                           const_cast<char *>(store.c_str()), 0))
            abort();
        CertCloseStore(memory, 0);
    }
};

Files &files() {
    static Files *made = new Files;
    return *made;
}

void BM_StoreFileOpen(benchmark::State &state) {
    const std::string &path = files().store;
    for (auto _ : state) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_FILENAME_A, kEncoding, 0, 0, path.c_str());
        if (store == nullptr) {
            state.SkipWithError("not opened");
            break;
        }
        CertCloseStore(store, 0);
    }
    state.counters["certificates"] = kFileCertificates;
}
BENCHMARK(BM_StoreFileOpen)->Unit(benchmark::kMillisecond);

void BM_StoreFileSave(benchmark::State &state) {
    const std::string &path = files().store;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_FILENAME_A, kEncoding, 0, 0, path.c_str());
    for (auto _ : state)
        if (!CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_FILENAME_A,
                           const_cast<char *>(path.c_str()), 0))
            state.SkipWithError("not saved");
    CertCloseStore(store, 0);
    state.counters["certificates"] = kFileCertificates;
}
BENCHMARK(BM_StoreFileSave)->Unit(benchmark::kMillisecond);

void BM_OpenSslPemBundleRead(benchmark::State &state) {
    const std::string &path = files().pem;
    for (auto _ : state) {
        BIO *in = BIO_new_file(path.c_str(), "r");
        size_t count = 0;
        while (X509 *x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
            ++count;
            X509_free(x);
        }
        BIO_free(in);
        if (count != kFileCertificates) state.SkipWithError("short bundle");
    }
    state.counters["certificates"] = kFileCertificates;
}
BENCHMARK(BM_OpenSslPemBundleRead)->Unit(benchmark::kMillisecond);

void BM_OpenSslPemBundleWrite(benchmark::State &state) {
    Certificates &c = certificates();
    std::vector<X509 *> parsed;
    for (size_t i = 0; i < kFileCertificates; ++i) {
        const unsigned char *p = c.der[i].data();
        parsed.push_back(d2i_X509(nullptr, &p, static_cast<long>(c.der[i].size())));
    }
    const std::string path = files().pem + ".out";
    for (auto _ : state) {
        BIO *out = BIO_new_file(path.c_str(), "w");
        for (X509 *x : parsed) PEM_write_bio_X509(out, x);
        BIO_free(out);
    }
    for (X509 *x : parsed) X509_free(x);
    state.counters["certificates"] = kFileCertificates;
}
BENCHMARK(BM_OpenSslPemBundleWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
