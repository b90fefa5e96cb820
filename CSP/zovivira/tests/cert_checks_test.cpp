// Certificate checks, lookups, validity times, key usages, object queries and URLs, chain engines and the
// calls that reach chain validation (through a chain builder double in the upper-layer table). Certificates
// and CRLs with the extensions under test are made by the openssl tool.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "capi_testing.h"
#include "test_tree.h"
#include "thread_key.h"
#include "zovivira/capi.h"
#include "zovivira/chain_context.h"
#include "zovivira/upper_layer.h"

namespace cert_checks_test {

namespace {

using Bytes = std::vector<BYTE>;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Openssl(const std::string &arguments) {
    return std::system(("openssl " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// A P-256 CA and what it issues and lists, made by the openssl tool in a folder of their own.
class OpensslCa {
public:
    OpensslCa() : dir_(test_tree::fresh_directory("ca")) {
        std::ofstream(dir_ + "/index.txt");
        std::ofstream(dir_ + "/crlnumber") << "01\n";
        ok_ = Openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir_ +
                      "/ca.key -subj /CN=Test-CA -days 30 -out " + dir_ + "/ca.pem");
    }
    bool ok() const { return ok_; }
    const std::string &dir() const { return dir_; }

    // A certificate issued by the CA with the extension lines given (openssl extension-file syntax).
    Bytes Certificate(const std::string &name, const std::string &extensions) {
        std::ofstream(dir_ + "/" + name + ".ext") << extensions << "\n";
        const std::string base = dir_ + "/" + name;
        if (!Openssl("req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + base +
                     ".key -subj /CN=" + name + " -out " + base + ".csr") ||
            !Openssl("x509 -req -in " + base + ".csr -CA " + dir_ + "/ca.pem -CAkey " + dir_ +
                     "/ca.key -set_serial 0x1234 -days 10 -extfile " + base + ".ext -outform DER -out " + base +
                     ".der"))
            return {};
        return ReadFile(base + ".der");
    }

    // A CRL of the CA; crlExtensions are the lines of its extension section (may be empty).
    Bytes Crl(const std::string &name, const std::string &crlExtensions) {
        const std::string conf = dir_ + "/" + name + ".cnf";
        std::ofstream(conf) << "[ca]\ndefault_ca = d\n[d]\ndatabase = " << dir_ << "/index.txt\ncrlnumber = " << dir_
                            << "/crlnumber\ndefault_md = sha256\ndefault_crl_days = 7\n"
                            << (crlExtensions.empty() ? "" : "crl_extensions = e\n[e]\n" + crlExtensions + "\n");
        const std::string base = dir_ + "/" + name;
        if (!Openssl("ca -gencrl -config " + conf + " -keyfile " + dir_ + "/ca.key -cert " + dir_ + "/ca.pem -out " +
                     base + ".pem") ||
            !Openssl("crl -in " + base + ".pem -outform DER -out " + base + ".der"))
            return {};
        return ReadFile(base + ".der");
    }

private:
    std::string dir_;
    bool ok_ = false;
};

struct CertFree {
    void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
struct CrlFree {
    void operator()(PCCRL_CONTEXT c) const { CertFreeCRLContext(c); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;
using Crl = std::unique_ptr<const CRL_CONTEXT, CrlFree>;

Cert MakeCert(const Bytes &der) {
    return Cert(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
}
Crl MakeCrl(const Bytes &der) {
    return Crl(CertCreateCRLContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
}

// --- Comparisons and lookups ---

TEST(CertChecks, LookupsFindWhatIsListedAndNothingElse) {
    Cert ca = MakeCert(capi_testing::read_x509_vector("class-rsa-ca-cert.der"));
    Cert ee = MakeCert(capi_testing::read_x509_vector("class-rsa-ee-cert.der"));
    Crl crl = MakeCrl(capi_testing::read_x509_vector("class-rsa-crl.der"));
    ASSERT_TRUE(ca && ee && crl);
    PCRL_ENTRY entry = nullptr;
    ASSERT_TRUE(CertFindCertificateInCRL(ee.get(), crl.get(), 0, nullptr, &entry));
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(CertCompareIntegerBlob(&entry->SerialNumber, &ee->pCertInfo->SerialNumber));
    entry = reinterpret_cast<PCRL_ENTRY>(1);
    ASSERT_TRUE(CertFindCertificateInCRL(ca.get(), crl.get(), 0, nullptr, &entry));
    EXPECT_EQ(entry, nullptr);
    EXPECT_FALSE(CertFindCertificateInCRL(ca.get(), crl.get(), 1, nullptr, &entry));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));

    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(CertAddCertificateContextToStore(store, ca.get(), CERT_STORE_ADD_ALWAYS, nullptr));
    ASSERT_TRUE(CertAddCertificateContextToStore(store, ee.get(), CERT_STORE_ADD_ALWAYS, nullptr));
    PCCERT_CONTEXT found = CertGetSubjectCertificateFromStore(store, kEncoding, ee->pCertInfo);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(CertCompareCertificate(kEncoding, found->pCertInfo, ee->pCertInfo));
    CertFreeCertificateContext(found);
    CERT_INFO unknown = *ee->pCertInfo;
    BYTE other[] = {0x7F};
    unknown.SerialNumber = {1, other};
    EXPECT_EQ(CertGetSubjectCertificateFromStore(store, kEncoding, &unknown), nullptr);
    CertCloseStore(store, 0);

    CRYPT_ATTRIBUTE attributes[] = {{const_cast<char *>("1.2.3"), 0, nullptr},
                                    {const_cast<char *>("1.2.4"), 0, nullptr},
                                    {const_cast<char *>("1.2.4"), 0, nullptr}};
    EXPECT_EQ(CertFindAttribute("1.2.4", 3, attributes), &attributes[1]);
    EXPECT_EQ(CertFindAttribute("1.2.5", 3, attributes), nullptr);
    BYTE a[] = {0x00, 0x01}, b[] = {0x01};
    CRYPT_INTEGER_BLOB padded{2, a}, plain{1, b};
    EXPECT_FALSE(CertCompareIntegerBlob(&padded, &plain));
}

// Lookups in a CRL answer the same before its entries are indexed (the first lookup) and after: the first
// entry with exactly the serial number's bytes; a context the caller made is answered from its own entries.
TEST(CertChecks, CrlLookupsAnswerAlikeBeforeAndAfterTheIndex) {
    Cert ee = MakeCert(capi_testing::read_x509_vector("class-rsa-ee-cert.der"));
    Crl crl = MakeCrl(capi_testing::read_x509_vector("ext-rsa-crl.der"));
    ASSERT_TRUE(ee && crl);
    const CRL_INFO *info = crl->pCrlInfo;
    ASSERT_GE(info->cCRLEntry, 2u);
    const auto lookup = [&](PCCRL_CONTEXT in, const CRYPT_INTEGER_BLOB &serial) {
        CERT_INFO certInfo = *ee->pCertInfo;
        certInfo.SerialNumber = serial;
        CERT_CONTEXT cert = *ee;
        cert.pCertInfo = &certInfo;
        PCRL_ENTRY entry = reinterpret_cast<PCRL_ENTRY>(1);
        EXPECT_TRUE(CertFindCertificateInCRL(&cert, in, 0, nullptr, &entry));
        return entry;
    };
    // Serial numbers that are not listed: one cut short, one with a zero byte more, one empty.
    const CRYPT_INTEGER_BLOB first = info->rgCRLEntry[0].SerialNumber;
    std::vector<BYTE> longer(first.pbData, first.pbData + first.cbData);
    longer.push_back(0x00);
    const CRYPT_INTEGER_BLOB absent[] = {
        {first.cbData - 1, first.pbData}, {DWORD(longer.size()), longer.data()}, {0, nullptr}};
    for (int round = 0; round < 3; ++round) {
        for (DWORD i = 0; i < info->cCRLEntry; ++i) {
            const CRYPT_INTEGER_BLOB serial = info->rgCRLEntry[i].SerialNumber;
            DWORD firstListing = 0;
            while (!CertCompareIntegerBlob(&info->rgCRLEntry[firstListing].SerialNumber,
                                           const_cast<CRYPT_INTEGER_BLOB *>(&serial)))
                ++firstListing;
            EXPECT_EQ(lookup(crl.get(), serial), &info->rgCRLEntry[firstListing])
                << "entry " << i << ", round " << round;
        }
        for (const CRYPT_INTEGER_BLOB &serial : absent) EXPECT_EQ(lookup(crl.get(), serial), nullptr) << round;
    }
    // A caller's context over the same bytes with its entries in the other order.
    std::vector<CRL_ENTRY> reversed(info->rgCRLEntry, info->rgCRLEntry + info->cCRLEntry);
    std::reverse(reversed.begin(), reversed.end());
    CRL_INFO reversedInfo = *info;
    reversedInfo.rgCRLEntry = reversed.data();
    CRL_CONTEXT own = *crl;
    own.pCrlInfo = &reversedInfo;
    EXPECT_EQ(lookup(&own, info->rgCRLEntry[0].SerialNumber), &reversed.back());
}

TEST(CertChecks, ValidityTimesCountTheirBoundsAsValid) {
    const FILETIME thisUpdate{1000, 7}, nextUpdate{5000, 7};
    CRL_INFO crl{};
    crl.ThisUpdate = thisUpdate;
    crl.NextUpdate = nextUpdate;
    const ULONGLONG second = 10000000;
    auto at = [](ULONGLONG ticks) { return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}; };
    const ULONGLONG thisTicks = (ULONGLONG{7} << 32) + 1000, nextTicks = (ULONGLONG{7} << 32) + 5000;
    struct Case {
        ULONGLONG time;
        LONG expected;
    } const cases[] = {
        {nextTicks, 0}, {nextTicks + second, 1}, {thisTicks, 0}, {thisTicks - second, -1}, {thisTicks + 1, 0},
    };
    for (const Case &c : cases) {
        FILETIME time = at(c.time);
        EXPECT_EQ(CertVerifyCRLTimeValidity(&time, &crl), c.expected) << c.time;
    }
    crl.NextUpdate = {0, 0};
    FILETIME inside = at(thisTicks + 1);
    EXPECT_EQ(CertVerifyCRLTimeValidity(&inside, &crl), 1);  // no next update: never current
    EXPECT_EQ(CertVerifyCRLTimeValidity(nullptr, nullptr), LONG{ERROR_INVALID_PARAMETER});

    CERT_INFO cert{};
    cert.NotBefore = thisUpdate;
    cert.NotAfter = nextUpdate;
    FILETIME before = at(thisTicks - 1), after = at(nextTicks + 1), bound = at(nextTicks);
    EXPECT_EQ(CertVerifyTimeValidity(&before, &cert), -1);
    EXPECT_EQ(CertVerifyTimeValidity(&after, &cert), 1);
    EXPECT_EQ(CertVerifyTimeValidity(&bound, &cert), 0);
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, &cert), 1);  // now lies long after
    cert.NotAfter = {0xFFFFFFFFu, 0x7FFFFFFFu};
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, &cert), 0);
    SetLastError(0);
    EXPECT_EQ(CertVerifyTimeValidity(&bound, nullptr), 1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    CERT_INFO issuer{};
    issuer.NotBefore = at(thisTicks - 1);
    issuer.NotAfter = at(nextTicks);
    cert.NotAfter = nextUpdate;
    EXPECT_TRUE(CertVerifyValidityNesting(&cert, &issuer));
    issuer.NotAfter = at(nextTicks - 1);
    EXPECT_FALSE(CertVerifyValidityNesting(&cert, &issuer));
    EXPECT_FALSE(CertVerifyValidityNesting(nullptr, &issuer));
}

// --- CRL coverage ---

TEST(CertChecks, ACrlCoversTheCertificatesItsDistributionPointAndScopeName) {
    OpensslCa ca;
    ASSERT_TRUE(ca.ok());
    const std::string u = "URI:http://crl.example/u.crl", v = "URI:http://crl.example/v.crl";
    Cert eeU = MakeCert(ca.Certificate("eeU", "basicConstraints=CA:FALSE\ncrlDistributionPoints=" + u));
    Cert eeV = MakeCert(ca.Certificate("eeV", "basicConstraints=CA:FALSE\ncrlDistributionPoints=" + v));
    Cert caU = MakeCert(ca.Certificate("caU", "basicConstraints=critical,CA:TRUE\ncrlDistributionPoints=" + u));
    Cert bare = MakeCert(ca.Certificate("bare", "basicConstraints=CA:FALSE"));
    Crl plain = MakeCrl(ca.Crl("plain", ""));
    Crl idp = MakeCrl(ca.Crl("idp", "issuingDistributionPoint=critical,@i\n[i]\nfullname=" + u));
    Crl users =
        MakeCrl(ca.Crl("users", "issuingDistributionPoint=critical,@i\n[i]\nfullname=" + u + "\nonlyuser=TRUE"));
    Crl cas = MakeCrl(ca.Crl("cas", "issuingDistributionPoint=critical,@i\n[i]\nfullname=" + u + "\nonlyCA=TRUE"));
    ASSERT_TRUE(eeU && eeV && caU && bare && plain && idp && users && cas);
    struct Case {
        const char *what;
        PCCERT_CONTEXT cert;
        PCCRL_CONTEXT crl;
        bool valid;
    } const cases[] = {
        {"no IDP, any certificate", bare.get(), plain.get(), true},
        {"same URL", eeU.get(), idp.get(), true},
        {"other URL", eeV.get(), idp.get(), false},
        {"no DP in the certificate", bare.get(), idp.get(), false},
        {"users-only CRL, end entity", eeU.get(), users.get(), true},
        {"users-only CRL, CA", caU.get(), users.get(), false},
        {"CA-only CRL, CA", caU.get(), cas.get(), true},
        {"CA-only CRL, end entity", eeU.get(), cas.get(), false},
    };
    for (const Case &c : cases) {
        SetLastError(0);
        EXPECT_EQ(CertIsValidCRLForCertificate(c.cert, c.crl, 0, nullptr), c.valid ? TRUE : FALSE) << c.what;
        if (!c.valid) {
            EXPECT_EQ(GetLastError(), CRYPT_E_NO_MATCH) << c.what;
        }
    }
    EXPECT_FALSE(CertIsValidCRLForCertificate(eeU.get(), idp.get(), 1, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// --- Key usages ---

Bytes EncodedUsage(std::vector<const char *> ids) {
    CERT_ENHKEY_USAGE usage{static_cast<DWORD>(ids.size()), const_cast<LPSTR *>(ids.data())};
    return capi_testing::encode(X509_ENHANCED_KEY_USAGE, &usage);
}

// The list through the size query, with the last error it answered.
struct Answer {
    BOOL ok;
    DWORD error;
    std::vector<std::string> ids;
};
Answer Usage(PCCERT_CONTEXT cert, DWORD flags) {
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(cert, flags, nullptr, &size)) return {FALSE, GetLastError(), {}};
    Bytes buffer(size);
    auto *usage = reinterpret_cast<CERT_ENHKEY_USAGE *>(buffer.data());
    if (!CertGetEnhancedKeyUsage(cert, flags, usage, &size)) return {FALSE, GetLastError(), {}};
    Answer answer{TRUE, GetLastError(), {}};
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) answer.ids.emplace_back(usage->rgpszUsageIdentifier[i]);
    return answer;
}

TEST(KeyUsage, SourcesMergeAndTheLastErrorTellsUnrestrictedFromUnusable) {
    OpensslCa ca;
    ASSERT_TRUE(ca.ok());
    const std::string server = "1.3.6.1.5.5.7.3.1", client = "1.3.6.1.5.5.7.3.2", code = "1.3.6.1.5.5.7.3.3";
    const Bytes withEku = ca.Certificate("eku",
                                         "extendedKeyUsage=serverAuth,clientAuth\nkeyUsage=digitalSignature,"
                                         "decipherOnly");
    const Bytes without = ca.Certificate("noeku", "basicConstraints=CA:FALSE");
    using Ids = std::vector<std::string>;
    constexpr DWORD kNotFound = CRYPT_E_NOT_FOUND;
    struct Case {
        const char *what;
        const Bytes *cert;
        std::vector<const char *> property;  // empty: none set
        DWORD flags;
        Answer expected;
    } const cases[] = {
        {"extension only", &withEku, {}, 0, {TRUE, kNotFound, {server, client}}},
        {"extension, property flag", &withEku, {}, 4, {FALSE, kNotFound, {}}},
        {"extension, extension flag", &withEku, {}, 2, {TRUE, 0, {server, client}}},
        {"intersection", &withEku, {client.c_str(), code.c_str()}, 0, {TRUE, 0, {client}}},
        {"empty intersection", &withEku, {code.c_str()}, 0, {TRUE, 0, {}}},
        {"property only", &without, {code.c_str()}, 0, {TRUE, kNotFound, {code}}},
        {"nothing", &without, {}, 0, {TRUE, kNotFound, {}}},
        {"nothing, extension flag", &without, {}, 2, {FALSE, kNotFound, {}}},
        {"bad flags", &withEku, {}, 1, {FALSE, ERROR_INVALID_FLAGS, {}}},
    };
    for (const Case &c : cases) {
        Cert cert = MakeCert(*c.cert);
        ASSERT_TRUE(cert);
        if (!c.property.empty()) {
            const Bytes value = EncodedUsage(c.property);
            CRYPT_DATA_BLOB blob{static_cast<DWORD>(value.size()), const_cast<BYTE *>(value.data())};
            ASSERT_TRUE(CertSetCertificateContextProperty(cert.get(), CERT_ENHKEY_USAGE_PROP_ID, 0, &blob));
        }
        const Answer got = Usage(cert.get(), c.flags);
        EXPECT_EQ(got.ok, c.expected.ok) << c.what;
        EXPECT_EQ(got.error, c.expected.error) << c.what;
        EXPECT_EQ(got.ids, Ids(c.expected.ids)) << c.what;
    }

    // Exact and one-byte-short buffers.
    Cert cert = MakeCert(withEku);
    DWORD size = 0;
    ASSERT_TRUE(CertGetEnhancedKeyUsage(cert.get(), 0, nullptr, &size));
    Bytes buffer(size);
    DWORD shorter = size - 1;
    EXPECT_FALSE(
        CertGetEnhancedKeyUsage(cert.get(), 0, reinterpret_cast<CERT_ENHKEY_USAGE *>(buffer.data()), &shorter));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(shorter, size);
    EXPECT_TRUE(CertGetEnhancedKeyUsage(cert.get(), 0, reinterpret_cast<CERT_ENHKEY_USAGE *>(buffer.data()), &size));

    // keyUsage digitalSignature and decipherOnly spans two bytes: a 1-byte buffer gets the first.
    BYTE usage[2] = {0xEE, 0xEE};
    EXPECT_TRUE(CertGetIntendedKeyUsage(kEncoding, cert->pCertInfo, usage, 1));
    EXPECT_EQ(usage[0], 0x80);
    EXPECT_EQ(usage[1], 0xEE);
    EXPECT_TRUE(CertGetIntendedKeyUsage(kEncoding, cert->pCertInfo, usage, 2));
    EXPECT_EQ(usage[1], 0x80);
    Cert plain = MakeCert(without);
    EXPECT_FALSE(CertGetIntendedKeyUsage(kEncoding, plain->pCertInfo, usage, 2));
    EXPECT_EQ(usage[0], 0);
    EXPECT_EQ(usage[1], 0);
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
}

// --- Object query and URLs ---

struct Query {
    BOOL ok;
    DWORD error, encoding, content, format;
    HCERTSTORE store;
    const void *context;
};
Query QueryBlob(const Bytes &bytes, DWORD contents,
                DWORD formats = CERT_QUERY_FORMAT_FLAG_BINARY | CERT_QUERY_FORMAT_FLAG_BASE64_ENCODED) {
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), const_cast<BYTE *>(bytes.data())};
    Query q{};
    q.ok = CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, contents, formats, 0, &q.encoding, &q.content, &q.format,
                            &q.store, nullptr, &q.context);
    q.error = GetLastError();
    return q;
}
void Release(Query &q) {
    if (q.context != nullptr) {
        if (q.content == CERT_QUERY_CONTENT_CRL || q.content == CERT_QUERY_CONTENT_SERIALIZED_CRL)
            CertFreeCRLContext(static_cast<PCCRL_CONTEXT>(q.context));
        else
            CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(q.context));
    }
    if (q.store != nullptr) CertCloseStore(q.store, 0);
}

TEST(ObjectQuery, EachKindIsToldByTheFirstReaderThatTakesIt) {
    const std::string dir = test_tree::fresh_directory("query");
    const Bytes cert = capi_testing::read_x509_vector("class-rsa-ca-cert.der");
    const Bytes crl = capi_testing::read_x509_vector("class-rsa-crl.der");
    const Bytes request = capi_testing::read_x509_vector("capi-request.der");
    std::ofstream(dir + "/cert.der", std::ios::binary).write(reinterpret_cast<const char *>(cert.data()), cert.size());
    std::ofstream(dir + "/crl.der", std::ios::binary).write(reinterpret_cast<const char *>(crl.data()), crl.size());
    ASSERT_TRUE(Openssl("x509 -inform DER -in " + dir + "/cert.der -out " + dir + "/cert.pem"));
    ASSERT_TRUE(Openssl("crl -inform DER -in " + dir + "/crl.der -out " + dir + "/crl.pem"));
    std::ofstream(dir + "/empty");

    // A PEM certificate file with both format bits: base64, one memory store and the context.
    const std::wstring pemPath(dir.begin(), dir.end());
    const std::wstring certPem = pemPath + L"/cert.pem";
    DWORD encoding = 0, content = 0, format = 0;
    HCERTSTORE store = nullptr;
    const void *context = nullptr;
    ASSERT_TRUE(CryptQueryObject(CERT_QUERY_OBJECT_FILE, certPem.c_str(), CERT_QUERY_CONTENT_FLAG_CERT,
                                 CERT_QUERY_FORMAT_FLAG_BINARY | CERT_QUERY_FORMAT_FLAG_BASE64_ENCODED, 0, &encoding,
                                 &content, &format, &store, nullptr, &context))
        << std::hex << GetLastError();
    EXPECT_EQ(content, CERT_QUERY_CONTENT_CERT);
    EXPECT_EQ(format, CERT_QUERY_FORMAT_BASE64_ENCODED);
    EXPECT_EQ(encoding, X509_ASN_ENCODING);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(Bytes(static_cast<PCCERT_CONTEXT>(context)->pbCertEncoded,
                    static_cast<PCCERT_CONTEXT>(context)->pbCertEncoded +
                        static_cast<PCCERT_CONTEXT>(context)->cbCertEncoded),
              cert);
    PCCERT_CONTEXT inStore = CertEnumCertificatesInStore(store, nullptr);
    EXPECT_NE(inStore, nullptr);
    CertFreeCertificateContext(inStore);
    CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(context));
    CertCloseStore(store, 0);

    const std::wstring empty = pemPath + L"/empty";
    encoding = 77;
    EXPECT_FALSE(CryptQueryObject(CERT_QUERY_OBJECT_FILE, empty.c_str(), CERT_QUERY_CONTENT_FLAG_CERT,
                                  CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, nullptr, nullptr, nullptr, nullptr,
                                  nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_FAIL));
    EXPECT_EQ(encoding, 77u);  // nothing written on failure

    // Serialized forms made by the layer itself.
    HCERTSTORE source = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT added = nullptr;
    PCCRL_CONTEXT addedCrl = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(source, kEncoding, cert.data(), static_cast<DWORD>(cert.size()),
                                                 CERT_STORE_ADD_ALWAYS, &added));
    ASSERT_TRUE(CertAddEncodedCRLToStore(source, kEncoding, crl.data(), static_cast<DWORD>(crl.size()),
                                         CERT_STORE_ADD_ALWAYS, &addedCrl));
    CRYPT_DATA_BLOB saved{0, nullptr};
    ASSERT_TRUE(CertSaveStore(source, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &saved, 0));
    Bytes serializedStore(saved.cbData);
    saved.pbData = serializedStore.data();
    ASSERT_TRUE(CertSaveStore(source, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &saved, 0));
    DWORD size = 0;
    ASSERT_TRUE(CertSerializeCertificateStoreElement(added, 0, nullptr, &size));
    Bytes certElement(size);
    ASSERT_TRUE(CertSerializeCertificateStoreElement(added, 0, certElement.data(), &size));
    ASSERT_TRUE(CertSerializeCRLStoreElement(addedCrl, 0, nullptr, &size));
    Bytes crlElement(size);
    ASSERT_TRUE(CertSerializeCRLStoreElement(addedCrl, 0, crlElement.data(), &size));
    CertFreeCertificateContext(added);
    CertFreeCRLContext(addedCrl);
    CertCloseStore(source, 0);

    const Bytes crlPem = ReadFile(dir + "/crl.pem");
    constexpr DWORD kAll = CERT_QUERY_CONTENT_FLAG_CERT | CERT_QUERY_CONTENT_FLAG_CRL |
                           CERT_QUERY_CONTENT_FLAG_SERIALIZED_STORE | CERT_QUERY_CONTENT_FLAG_SERIALIZED_CERT |
                           CERT_QUERY_CONTENT_FLAG_SERIALIZED_CRL | CERT_QUERY_CONTENT_FLAG_PKCS10 |
                           CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED | CERT_QUERY_CONTENT_FLAG_PFX;
    struct Case {
        const char *what;
        const Bytes *bytes;
        DWORD expected, content, format, encoding;
        bool store;
    } const cases[] = {
        {"DER certificate", &cert, kAll, CERT_QUERY_CONTENT_CERT, 1, X509_ASN_ENCODING, true},
        {"DER CRL", &crl, kAll, CERT_QUERY_CONTENT_CRL, 1, X509_ASN_ENCODING, true},
        {"PEM CRL", &crlPem, kAll, CERT_QUERY_CONTENT_CRL, 2, X509_ASN_ENCODING, true},
        {"request", &request, kAll, CERT_QUERY_CONTENT_PKCS10, 1, X509_ASN_ENCODING, false},
        {"serialized store", &serializedStore, kAll, CERT_QUERY_CONTENT_SERIALIZED_STORE, 1, kEncoding, true},
        {"serialized certificate", &certElement, kAll, CERT_QUERY_CONTENT_SERIALIZED_CERT, 1, X509_ASN_ENCODING, true},
        {"serialized CRL", &crlElement, kAll, CERT_QUERY_CONTENT_SERIALIZED_CRL, 1, X509_ASN_ENCODING, true},
    };
    for (const Case &c : cases) {
        Query q = QueryBlob(*c.bytes, c.expected);
        EXPECT_TRUE(q.ok) << c.what << " " << std::hex << q.error;
        EXPECT_EQ(q.content, c.content) << c.what;
        EXPECT_EQ(q.format, c.format) << c.what;
        EXPECT_EQ(q.encoding, c.encoding) << c.what;
        EXPECT_EQ(q.store != nullptr, c.store) << c.what;
        Release(q);
    }
    Query certAsCrl = QueryBlob(cert, CERT_QUERY_CONTENT_FLAG_CRL, CERT_QUERY_FORMAT_FLAG_BINARY);
    EXPECT_FALSE(certAsCrl.ok);
    EXPECT_EQ(certAsCrl.store, nullptr);
    EXPECT_FALSE(CryptQueryObject(CERT_QUERY_OBJECT_BLOB, nullptr, kAll, 2, 0, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

TEST(ObjectUrl, TheDistributionPointUrlsComeAsOnePackedArray) {
    Cert uris = MakeCert(capi_testing::read_x509_vector("crldp-uris-cert.der"));
    Cert none = MakeCert(capi_testing::read_x509_vector("class-rsa-ca-cert.der"));
    ASSERT_TRUE(uris && none);
    const std::wstring first = L"http://crl.example.test/a.crl",
                       second = L"ldap://ldap.example.test/cn=CA?certificateRevocationList";
    const DWORD expected =
        static_cast<DWORD>(sizeof(CRYPT_URL_ARRAY) + 2 * sizeof(LPWSTR) + 4 * (first.size() + 1 + second.size() + 1));
    DWORD size = 0;
    ASSERT_TRUE(CryptGetObjectUrl(URL_OID_CERTIFICATE_CRL_DIST_POINT, const_cast<CERT_CONTEXT *>(uris.get()), 0,
                                  nullptr, &size, nullptr, nullptr, nullptr));
    EXPECT_EQ(size, expected);
    Bytes buffer(size);
    DWORD shorter = size - 1;
    auto *array = reinterpret_cast<CRYPT_URL_ARRAY *>(buffer.data());
    EXPECT_FALSE(CryptGetObjectUrl(URL_OID_CERTIFICATE_CRL_DIST_POINT, const_cast<CERT_CONTEXT *>(uris.get()), 0, array,
                                   &shorter, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(shorter, size - 1);
    ASSERT_TRUE(CryptGetObjectUrl(URL_OID_CERTIFICATE_CRL_DIST_POINT, const_cast<CERT_CONTEXT *>(uris.get()), 0, array,
                                  &size, nullptr, nullptr, nullptr));
    ASSERT_EQ(array->cUrl, 2u);
    EXPECT_EQ(std::wstring(array->rgwszUrl[0]), first);
    EXPECT_EQ(std::wstring(array->rgwszUrl[1]), second);
    EXPECT_EQ(reinterpret_cast<BYTE *>(array->rgwszUrl), buffer.data() + sizeof(CRYPT_URL_ARRAY));

    EXPECT_FALSE(CryptGetObjectUrl(URL_OID_CERTIFICATE_CRL_DIST_POINT, const_cast<CERT_CONTEXT *>(none.get()), 0,
                                   nullptr, &size, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_FALSE(CryptGetObjectUrl(reinterpret_cast<LPCSTR>(1), const_cast<CERT_CONTEXT *>(uris.get()), 0, nullptr,
                                   &size, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// --- Chain engines and the chain builder double ---

TEST(ChainEngine, TheEngineKeepsItsOwnAdditionalStores) {
    Cert cert = MakeCert(capi_testing::read_x509_vector("class-rsa-ca-cert.der"));
    HCERTSTORE kept = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    HCERTSTORE closed = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(CertAddCertificateContextToStore(closed, cert.get(), CERT_STORE_ADD_ALWAYS, nullptr));
    HCERTSTORE stores[] = {kept, closed};
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.cAdditionalStore = 2;
    config.rghAdditionalStore = stores;
    HCERTCHAINENGINE engine = nullptr;
    ASSERT_TRUE(CertCreateCertificateChainEngine(&config, &engine)) << std::hex << GetLastError();
    ASSERT_TRUE(CertCloseStore(closed, 0));
    stores[1] = nullptr;  // the caller's array may change too

    const CERT_CHAIN_ENGINE_CONFIG *record = zt::capi::ChainEngineConfig(engine);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->cAdditionalStore, 2u);
    PCCERT_CONTEXT found = CertEnumCertificatesInStore(record->rghAdditionalStore[1], nullptr);
    EXPECT_NE(found, nullptr);
    CertFreeCertificateContext(found);
    CertFreeCertificateChainEngine(engine);
    EXPECT_EQ(zt::capi::ChainEngineConfig(engine), nullptr);
    CertFreeCertificateChainEngine(engine);  // no longer an engine: ignored
    EXPECT_TRUE(CertAddCertificateContextToStore(kept, cert.get(), CERT_STORE_ADD_ALWAYS, nullptr));
    EXPECT_TRUE(CertCloseStore(kept, 0));

    CERT_CHAIN_ENGINE_CONFIG tooShort{};
    tooShort.cbSize = 40;
    EXPECT_FALSE(CertCreateCertificateChainEngine(&tooShort, &engine));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(CertCreateCertificateChainEngine(nullptr, &engine));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(ThreadKey, EachThreadSeesTheValueItSet) {
    zt::capi::ThreadSpecificKey key;
    int mine = 1, theirs = 2;
    EXPECT_EQ(key.GetValue(), nullptr);
    EXPECT_TRUE(key.SetValue(&mine));
    std::thread([&] {
        EXPECT_EQ(key.GetValue(), nullptr);
        void *previous = &mine;
        EXPECT_TRUE(key.SetValue(&theirs, &previous));
        EXPECT_EQ(previous, nullptr);
        EXPECT_EQ(key.GetValue(), &theirs);
    }).join();
    void *previous = nullptr;
    EXPECT_TRUE(key.SetValue(nullptr, &previous));
    EXPECT_EQ(previous, &mine);
}

// A restricted root store must hold only certificates of the user's Root store; without a Root store to
// check against no engine is made.
TEST(ChainEngine, ARestrictedRootStoreIsCheckedAgainstRoot) {
    Cert cert = MakeCert(capi_testing::read_x509_vector("class-gost512-ca-cert.der"));
    HCERTSTORE restricted = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwFlags);  // an older, shorter configuration
    config.hRestrictedRoot = restricted;
    HCERTCHAINENGINE engine = nullptr;
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, kEncoding, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
    if (root == nullptr) {
        EXPECT_FALSE(CertCreateCertificateChainEngine(&config, &engine));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNAL_ERROR));
    } else {
        CertCloseStore(root, 0);
        ASSERT_TRUE(CertCreateCertificateChainEngine(&config, &engine)) << std::hex << GetLastError();
        EXPECT_EQ(zt::capi::ChainEngineConfig(engine)->cbSize, config.cbSize);
        CertFreeCertificateChainEngine(engine);
        ASSERT_TRUE(CertAddCertificateContextToStore(restricted, cert.get(), CERT_STORE_ADD_ALWAYS, nullptr));
        engine = nullptr;
        EXPECT_FALSE(CertCreateCertificateChainEngine(&config, &engine));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
        EXPECT_EQ(engine, nullptr);
    }
    CertCloseStore(restricted, 0);
}

// Exclusive roots and trusted peers are not part of the engine: a configuration that names them is refused,
// while one whose size covers the fields but leaves them empty is an ordinary engine.
TEST(ChainEngine, ExclusiveTrustIsRefusedNotIgnored) {
    HCERTSTORE exclusive = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(exclusive, nullptr);
    struct Case {
        const char *what;
        void (*set)(CERT_CHAIN_ENGINE_CONFIG &, HCERTSTORE);
    };
    const Case cases[] = {
        {"exclusive root", [](CERT_CHAIN_ENGINE_CONFIG &c, HCERTSTORE s) { c.hExclusiveRoot = s; }},
        {"exclusive trusted people", [](CERT_CHAIN_ENGINE_CONFIG &c, HCERTSTORE s) { c.hExclusiveTrustedPeople = s; }},
        {"exclusive flags", [](CERT_CHAIN_ENGINE_CONFIG &c, HCERTSTORE) { c.dwExclusiveFlags = 1; }},
    };
    for (const Case &c : cases) {
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = sizeof config;
        c.set(config, exclusive);
        HCERTCHAINENGINE engine = nullptr;
        SetLastError(0);
        EXPECT_FALSE(CertCreateCertificateChainEngine(&config, &engine)) << c.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED)) << c.what;
        EXPECT_EQ(engine, nullptr) << c.what;
        // A caller of the older, shorter layout does not reach those fields, whatever lies behind it.
        config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveRoot);
        ASSERT_TRUE(CertCreateCertificateChainEngine(&config, &engine)) << c.what << std::hex << GetLastError();
        CertFreeCertificateChainEngine(engine);
    }
    CERT_CHAIN_ENGINE_CONFIG empty{};
    empty.cbSize = sizeof empty;
    HCERTCHAINENGINE engine = nullptr;
    ASSERT_TRUE(CertCreateCertificateChainEngine(&empty, &engine)) << std::hex << GetLastError();
    CertFreeCertificateChainEngine(engine);
    CertCloseStore(exclusive, 0);
}

// A chain builder double: each chain holds one element, the certificate, with the trust error the test
// sets for the certificate's encoded length.
struct ChainDouble {
    static inline std::map<DWORD, DWORD> errors;  // by encoded length
    static inline std::vector<DWORD> flagsSeen;
    static inline int built = 0, freed = 0;

    struct Chain {
        zt::capi::EngineChainContext record;
        CERT_SIMPLE_CHAIN simple{};
        CERT_CHAIN_ELEMENT element{};
        PCERT_SIMPLE_CHAIN simples[1];
        PCERT_CHAIN_ELEMENT elements[1];
    };

    static BOOL Get(HCERTCHAINENGINE, PCCERT_CONTEXT cert, LPFILETIME, HCERTSTORE, PCERT_CHAIN_PARA, DWORD flags,
                    void *, PCCERT_CHAIN_CONTEXT *out) {
        flagsSeen.push_back(flags);
        ++built;
        auto *chain = new Chain{};
        chain->record.references = 1;
        chain->element.cbSize = sizeof chain->element;
        chain->element.pCertContext = CertDuplicateCertificateContext(cert);
        chain->elements[0] = &chain->element;
        chain->simple.cElement = 1;
        chain->simple.rgpElement = chain->elements;
        chain->simples[0] = &chain->simple;
        chain->record.context.cChain = 1;
        chain->record.context.rgpChain = chain->simples;
        chain->record.context.TrustStatus.dwErrorStatus = errors[cert->cbCertEncoded];
        zt::capi::RegisterChain(&chain->record.context);
        *out = &chain->record.context;
        return TRUE;
    }
    static void Free(PCCERT_CHAIN_CONTEXT context) {
        auto *chain = reinterpret_cast<Chain *>(zt::capi::EngineChain(context));
        if (zt::capi::ReleaseLiveChain(context) != zt::capi::ChainRelease::Last) return;
        ++freed;
        CertFreeCertificateContext(chain->element.pCertContext);
        delete chain;
    }
};

TEST(ChainCalls, FindingAndRevocationGoThroughTheChainBuilder) {
    capi_testing::in_child([] {
        zt::capi::UpperLayerTable table{};
        table.CertGetCertificateChain = ChainDouble::Get;
        table.CertFreeCertificateChain = ChainDouble::Free;
        zt::capi::InstallUpperLayer(table);

        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        std::vector<PCCERT_CONTEXT> certs;
        for (const char *name : {"class-rsa-ca-cert.der", "class-rsa-ee-cert.der", "class-gost256-ca-cert.der"}) {
            const Bytes der = capi_testing::read_x509_vector(name);
            PCCERT_CONTEXT added = nullptr;
            ASSERT_TRUE(CertAddEncodedCertificateToStore(store, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                                         CERT_STORE_ADD_ALWAYS, &added));
            certs.push_back(added);
        }

        // Every certificate in turn, each chain ending in the very context the search enumerated.
        CERT_CHAIN_FIND_BY_ISSUER_PARA para{};
        para.cbSize = sizeof para;
        std::vector<PCCERT_CONTEXT> seen;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        while ((chain = CertFindChainInStore(store, kEncoding, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, chain)) != nullptr)
            seen.push_back(chain->rgpChain[0]->rgpElement[0]->pCertContext);
        EXPECT_EQ(seen.size(), 3u);
        EXPECT_EQ(ChainDouble::built, ChainDouble::freed);

        // By issuer name: only the GOST CA's own issuer.
        para.cIssuer = 1;
        para.rgIssuer = &certs[2]->pCertInfo->Issuer;
        chain = CertFindChainInStore(store, kEncoding, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, nullptr);
        ASSERT_NE(chain, nullptr);
        EXPECT_TRUE(CertCompareCertificate(kEncoding, chain->rgpChain[0]->rgpElement[0]->pCertContext->pCertInfo,
                                           certs[2]->pCertInfo));
        EXPECT_EQ(CertDuplicateCertificateChain(chain), chain);
        ChainDouble::Free(chain);
        ChainDouble::Free(chain);
        para.cIssuer = 0;

        // A key spec within cbSize is not served; one beyond it is not read.
        para.dwKeySpec = AT_SIGNATURE;
        EXPECT_EQ(CertFindChainInStore(store, kEncoding, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
        para.cbSize = offsetof(CERT_CHAIN_FIND_BY_ISSUER_PARA, dwKeySpec);
        chain = CertFindChainInStore(store, kEncoding, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, nullptr);
        EXPECT_NE(chain, nullptr);
        ChainDouble::Free(chain);
        EXPECT_EQ(CertFindChainInStore(store, kEncoding, 0, 2, &para, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(CertDuplicateCertificateChain(nullptr), nullptr);

        // Revocation: the second certificate's chain carries a trust error; flag 1 looks at the first only.
        ChainDouble::errors[certs[1]->cbCertEncoded] = 0x4;  // revoked
        void *contexts[] = {const_cast<CERT_CONTEXT *>(certs[0]), const_cast<CERT_CONTEXT *>(certs[1]),
                            const_cast<CERT_CONTEXT *>(certs[2])};
        CERT_REVOCATION_STATUS status{sizeof status, 77, 77, 0, 0, 0};
        ChainDouble::flagsSeen.clear();
        EXPECT_TRUE(CertVerifyRevocation(kEncoding, CERT_CONTEXT_REVOCATION_TYPE, 3, contexts,
                                         CERT_VERIFY_REV_CHAIN_FLAG, nullptr, &status));
        EXPECT_EQ(ChainDouble::flagsSeen, std::vector<DWORD>{CERT_CHAIN_REVOCATION_CHECK_CHAIN});
        CERT_REVOCATION_PARA revPara{};
        revPara.cbSize = sizeof revPara;
        revPara.cCertStore = 1;
        revPara.rgCertStore = &store;
        EXPECT_FALSE(CertVerifyRevocation(kEncoding, CERT_CONTEXT_REVOCATION_TYPE, 3, contexts, 0, &revPara, &status));
        EXPECT_EQ(status.dwIndex, 1u);
        EXPECT_EQ(status.dwError, 0x4u);
        EXPECT_EQ(GetLastError(), 0x4u);
        EXPECT_EQ(ChainDouble::flagsSeen.size(), 3u);
        EXPECT_FALSE(CertVerifyRevocation(kEncoding, 1, 0, contexts, 0, nullptr, &status));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
        EXPECT_EQ(ChainDouble::built, ChainDouble::freed);

        for (PCCERT_CONTEXT c : certs) CertFreeCertificateContext(c);
        CertCloseStore(store, 0);
    });
}

// The PFX rows answer through the PKCS#12 code: 0x1000 reports the content and hands out no store, 0x4000
// hands the store out.
TEST(ObjectQuery, PfxRowsGoThroughThePkcs12Import) {
    capi_testing::in_child([] {
        static int imports = 0;
        zt::capi::UpperLayerTable table{};
        table.PFXImportCertStore = [](CRYPT_DATA_BLOB *pfx, LPCWSTR password, DWORD flags) -> HCERTSTORE {
            ++imports;
            EXPECT_EQ(password, nullptr);
            EXPECT_EQ(flags, PKCS12_NO_PERSIST_KEY);
            if (pfx->cbData != 3) return nullptr;
            return CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        };
        zt::capi::InstallUpperLayer(table);
        const Bytes pfx = {0x30, 0x01, 0x00};
        Query q = QueryBlob(pfx, CERT_QUERY_CONTENT_FLAG_PFX, CERT_QUERY_FORMAT_FLAG_BINARY);
        EXPECT_TRUE(q.ok);
        EXPECT_EQ(q.content, CERT_QUERY_CONTENT_PFX);
        EXPECT_EQ(q.encoding, X509_ASN_ENCODING);
        EXPECT_EQ(q.store, nullptr);
        q = QueryBlob(pfx, CERT_QUERY_CONTENT_FLAG_PFX_AND_LOAD, CERT_QUERY_FORMAT_FLAG_BINARY);
        EXPECT_TRUE(q.ok);
        EXPECT_EQ(q.content, CERT_QUERY_CONTENT_PFX_AND_LOAD);
        EXPECT_NE(q.store, nullptr);
        Release(q);
        EXPECT_EQ(imports, 2);
        q = QueryBlob(Bytes{0x30, 0x00}, CERT_QUERY_CONTENT_FLAG_PFX, CERT_QUERY_FORMAT_FLAG_BINARY);
        EXPECT_FALSE(q.ok);
    });
}

}  // namespace

}  // namespace cert_checks_test
