// Name comparison and name text of one six-RDN name (two equal copies), beside OpenSSL's X509_NAME_cmp
// and X509_NAME_print_ex of the same DER in the same run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <vector>

#include <openssl/bio.h>
#include <openssl/x509.h>

#include "zovivira/capi.h"

namespace {

using Bytes = std::vector<BYTE>;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

Bytes Encode(const wchar_t *text) {
    DWORD size = 0;
    if (!CertStrToNameW(kEncoding, text, CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr)) abort();
    Bytes der(size);
    if (!CertStrToNameW(kEncoding, text, CERT_X500_NAME_STR, nullptr, der.data(), &size, nullptr)) abort();
    return der;
}

// Two separately encoded copies, so that no comparison can stop at equal pointers.
struct Names {
    Bytes first = Encode(kText);
    Bytes second = Encode(kText);
    static constexpr const wchar_t *kText = L"CN=Ivan Petrov, OU=Security, O=Firm, L=Moscow, S=Moscow, C=RU";
};

const Names &names() {
    static const Names made;
    return made;
}

X509_name_st *OpenSslName(const Bytes &der) {
    const unsigned char *p = der.data();
    X509_name_st *name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
    if (name == nullptr) abort();
    return name;
}

void CompareNames(benchmark::State &state) {
    Bytes a = names().first, b = names().second;
    CERT_NAME_BLOB first{static_cast<DWORD>(a.size()), a.data()};
    CERT_NAME_BLOB second{static_cast<DWORD>(b.size()), b.data()};
    for (auto _ : state) {
        if (!CertCompareCertificateName(kEncoding, &first, &second)) abort();
    }
}
BENCHMARK(CompareNames);

void OpenSslCompareNames(benchmark::State &state) {
    X509_name_st *a = OpenSslName(names().first);
    X509_name_st *b = OpenSslName(names().second);
    for (auto _ : state) {
        if (X509_NAME_cmp(a, b) != 0) abort();
    }
    X509_NAME_free(a);
    X509_NAME_free(b);
}
BENCHMARK(OpenSslCompareNames);

void NameToText(benchmark::State &state) {
    Bytes a = names().first;
    CERT_NAME_BLOB name{static_cast<DWORD>(a.size()), a.data()};
    wchar_t text[256];
    for (auto _ : state) {
        if (CertNameToStrW(kEncoding, &name, CERT_X500_NAME_STR, text, 256) == 0) abort();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(NameToText);

void OpenSslNameToText(benchmark::State &state) {
    X509_name_st *a = OpenSslName(names().first);
    BIO *out = BIO_new(BIO_s_mem());
    for (auto _ : state) {
        if (X509_NAME_print_ex(out, a, 0, XN_FLAG_RFC2253) < 0) abort();
        (void)BIO_reset(out);
    }
    BIO_free(out);
    X509_NAME_free(a);
}
BENCHMARK(OpenSslNameToText);

}  // namespace

BENCHMARK_MAIN();
