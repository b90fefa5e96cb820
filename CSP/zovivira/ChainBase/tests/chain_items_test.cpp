// Trust statuses, certificate and CRL items, the caches and the ranking of issuer candidates.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include <support/registry.h>

#include "chain_builder.h"
#include "chain_testing.h"
#include "fresh_process.h"
#include "name_constraints.h"
#include "zovivira/exceptions.h"

namespace {

using namespace chain_testing;

TEST(TrustStatus, RanksFailuresBySeverity) {
    struct Row {
        DWORD a, b;
        int expected;
    } rows[] = {{0x400, 0x10000, 1}, {0x10000, 0x8, -1}, {0x1, 0x4, -1}, {0x2, 0, -1},
                {0, 0x2, 1},         {0, 0, 0},          {0x2, 0x80, 0}, {0x20, 0x8, 1}};
    for (const Row &r : rows) EXPECT_EQ(TrustStatus(r.a).compare(r.b), r.expected) << std::hex << r.a << " " << r.b;
    EXPECT_EQ(TrustStatus(0x10).compare(0x8, 0x18), -1);
    EXPECT_EQ(TrustStatus(0x8).compare(0x10, 0x8), -1);
    EXPECT_EQ(TrustStatus(0x8).compare(0x8, 0x18), 0);
}

TEST(TrustStatus, TextsNameTheBitsInTableOrder) {
    EXPECT_EQ(TrustStatus(0).toString(), "CERT_TRUST_NO_ERROR");
    EXPECT_EQ(TrustStatus(0x45).toString(), "IS_NOT_TIME_VALID|IS_REVOKED|REVOCATION_STATUS_UNKNOWN");
    EXPECT_EQ(TrustStatus(0x10003).toString(), "IS_NOT_TIME_VALID|IS_PARTIAL_CHAIN|0x2");
    EXPECT_EQ(TrustStatus(0x2).toString(), "0x2");
    EXPECT_EQ(TrustStatus(0).toWString(), L"Сертификат действителен");
    EXPECT_EQ(TrustStatus(0x4).toWString(), L"Этот сертификат или один из сертификатов цепочки отозван.");
    struct Row {
        const char *text;
        DWORD value;
    } rows[] = {{"  IS_REVOKED | 0x40 ", 0x44},
                {"CERT_TRUST_NO_ERROR", 0},
                {"CT_NO_ERROR", 0},
                {"", 0},
                {"NOT_SUCCESS", 0x1046D},
                {"ANY_ERROR", 0x1042D},
                {" NOT_SUCCESS", 0},
                {"8|IS_PARTIAL_CHAIN", 0x10008}};
    for (const Row &r : rows) {
        TrustStatus status;
        status.fromString(r.text);
        EXPECT_EQ(status.value(), r.value) << r.text;
    }
    EXPECT_EQ(TrustStatus(0x44).toRevocationResult(), CRYPT_E_REVOKED);
    EXPECT_EQ(TrustStatus(0x40).toRevocationResult(), CRYPT_E_NO_REVOCATION_CHECK);
    EXPECT_EQ(TrustStatus(0).toRevocationResult(), 0u);
}

TEST(TrustStatus, ChainTextsCarryTheReasonName) {
    Chain chain;
    EXPECT_EQ(chain.toString("> "), L"> Chain status:CERT_TRUST_NO_ERROR\n> Revocation reason:unspecified\n");
    chain.reason = 7;
    EXPECT_NE(chain.toString("").find(L"Revocation reason:\n"), std::wstring::npos);
    chain.reason = 10;
    EXPECT_NE(chain.toString("").find(L"Revocation reason:10\n"), std::wstring::npos);
}

// A Name of one RDN per value, each value with its own string tag.
Bytes NameOf(const std::vector<std::pair<BYTE, std::string>> &commonNames) {
    auto tlv = [](BYTE tag, const Bytes &content) {
        Bytes out{tag, static_cast<BYTE>(content.size())};
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    Bytes rdns;
    for (const auto &[tag, text] : commonNames) {
        Bytes attribute = {0x06, 0x03, 0x55, 0x04, 0x03};
        const Bytes value = tlv(tag, Bytes(text.begin(), text.end()));
        attribute.insert(attribute.end(), value.begin(), value.end());
        const Bytes rdn = tlv(0x31, tlv(0x30, attribute));
        rdns.insert(rdns.end(), rdn.begin(), rdn.end());
    }
    return tlv(0x30, rdns);
}

bool SameNormalized(const Bytes &a, const Bytes &b) {
    const CACMPT_BLOB x = NormalizeName(a.data(), static_cast<DWORD>(a.size()));
    const CACMPT_BLOB y = NormalizeName(b.data(), static_cast<DWORD>(b.size()));
    return x == y;
}

TEST(CertificateNames, PrintableStringsCompareWithoutCaseAndExtraBlanks) {
    EXPECT_TRUE(SameNormalized(NameOf({{0x13, "Test  CA"}}), NameOf({{0x13, " test ca "}})));
    EXPECT_TRUE(SameNormalized(NameOf({{0x13, "ROOT"}, {0x13, "x"}}), NameOf({{0x13, "root"}, {0x13, "X"}})));
    EXPECT_FALSE(SameNormalized(NameOf({{0x0C, "Test CA"}}), NameOf({{0x0C, "test ca"}})));
    EXPECT_FALSE(SameNormalized(NameOf({{0x13, "Test CA"}}), NameOf({{0x0C, "Test CA"}})));
    const Bytes broken = {0x30, 0x05, 0x31, 0x03, 0x30, 0x01, 0x06};
    EXPECT_EQ(NormalizeName(broken.data(), static_cast<DWORD>(broken.size())).length, 0u);
    EXPECT_TRUE(SameNormalized(broken, {0x30, 0x02, 0x31, 0x10}));
}

TEST(CertificateItems, SubjectKeyIdentifiersNeedAWellFormedOctetString) {
    struct Row {
        Bytes value;
        DWORD length;
    } rows[] = {{{0x04, 0x02, 0xAA, 0xBB}, 2},
                {{0x04, 0x81, 0x02, 0xAA, 0xBB}, 2},
                {{0x04, 0x00}, 0},
                {{0x03, 0x02, 0xAA, 0xBB}, 0},
                {{0x04, 0x03, 0xAA, 0xBB}, 0},
                {{0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB}, 0},
                {{0x04, 0x82, 0x00}, 0}};
    for (const Row &r : rows) {
        const BYTE *data = nullptr;
        DWORD length = 99;
        SubjectKeyIdentifierView(r.value.data(), static_cast<DWORD>(r.value.size()), &data, &length);
        EXPECT_EQ(length, r.length) << testing::PrintToString(r.value);
    }
    Cert ca = LoadCert("rsa-ca");
    CertificateItem item(ca.get());
    EXPECT_EQ(item.skiLength, 20u);
    ASSERT_TRUE(item.akiBlob);
    EXPECT_EQ(item.akiBlob->length, 20u);
    EXPECT_TRUE(item.hasBasicConstraints);
    EXPECT_TRUE(item.basicConstraints.fCA);
    EXPECT_THROW(item.get_pathLenConstraint(), CryptException);
    const CertificateItem copy(item);
    EXPECT_EQ(copy.skiLength, 20u);
    EXPECT_TRUE(copy.policies);
}

TEST(CertificateItems, ExtendedKeyUsageMatchesByAndOrOr) {
    Cert ee = LoadCert("rsa-ee"), ca = LoadCert("rsa-ca");
    const CertificateItem withEku(ee.get()), withoutEku(ca.get());
    LPSTR serverAuth = const_cast<LPSTR>("1.3.6.1.5.5.7.3.1"), other = const_cast<LPSTR>("1.2.3");
    LPSTR both[] = {serverAuth, other};
    struct Row {
        DWORD type;
        DWORD count;
        LPSTR *ids;
        bool withEku, withoutEku;
    } rows[] = {{USAGE_MATCH_TYPE_OR, 0, nullptr, false, true},
                {USAGE_MATCH_TYPE_AND, 0, nullptr, true, true},
                {USAGE_MATCH_TYPE_OR, 2, both, true, true},
                {USAGE_MATCH_TYPE_AND, 2, both, false, true},
                {USAGE_MATCH_TYPE_AND, 1, &serverAuth, true, true}};
    for (const Row &r : rows) {
        CERT_USAGE_MATCH usage{r.type, {r.count, r.ids}};
        EXPECT_EQ(withEku.is_extKeyUsage(&usage), r.withEku) << r.type << " " << r.count;
        EXPECT_EQ(withoutEku.is_extKeyUsage(&usage), r.withoutEku) << r.type << " " << r.count;
    }
}

TEST(CertificateItems, CrlReasonsNeedTheDerFormAndRespectTheTime) {
    Crl crl = LoadCrl("rsa-ca-crl"), cut = LoadCrl("rsa-ca-crl-cut");
    ASSERT_TRUE(crl && cut);
    const CRLItem item(crl.get()), cutItem(cut.get());
    const CRYPT_INTEGER_BLOB revoked = crl->pCrlInfo->rgCRLEntry[0].SerialNumber;
    const CRYPT_INTEGER_BLOB noReason = crl->pCrlInfo->rgCRLEntry[1].SerialNumber;
    BYTE unknownSerial[] = {0x7F};
    const CRYPT_INTEGER_BLOB absent{1, unknownSerial};
    const FILETIME before = FromUnix(1767225600 - 1), after = FromUnix(1767225600 + 1);
    EXPECT_EQ(item.get_CRLReason(revoked, nullptr), 1u);
    EXPECT_EQ(item.get_CRLReason(revoked, &after), 1u);
    EXPECT_EQ(item.get_CRLReason(revoked, &before), 0xFFFFu);
    EXPECT_EQ(item.get_CRLReason(noReason, nullptr), 0u);
    EXPECT_EQ(item.get_CRLReason(absent, nullptr), 0xFFFFu);
    EXPECT_EQ(cutItem.get_CRLReason(cut->pCrlInfo->rgCRLEntry[0].SerialNumber, nullptr), 0u);
    EXPECT_EQ(item.matchingMode, -1);
    EXPECT_NE(item.toString("").find(L"Issuer:'"), std::wstring::npos);
}

// Signature answers are kept from one call to the next, but never carried over to other bytes or another
// key: each question is asked twice, the tampered copies after their originals were answered.
TEST(CertificateItems, SignatureAnswersFollowTheBytesAndTheKey) {
    const Cert root = LoadCert("gost256-root"), ca = LoadCert("gost256-ca"), ee = LoadCert("gost256-ee");
    const Cert rsaRoot = LoadCert("rsa-root"), rsaCa = LoadCert("rsa-ca"), rsaCaBad = LoadCert("rsa-ca-badsig");
    const Crl crl = LoadCrl("rsa-ca-crl");
    ASSERT_TRUE(root && ca && ee && rsaRoot && rsaCa && rsaCaBad && crl);
    // The last byte of the signature turned over.
    Bytes eeBytes(ee->pbCertEncoded, ee->pbCertEncoded + ee->cbCertEncoded);
    Bytes crlBytes(crl->pbCrlEncoded, crl->pbCrlEncoded + crl->cbCrlEncoded);
    eeBytes.back() ^= 0x01;
    crlBytes.back() ^= 0x01;
    const Cert eeTampered(CertCreateCertificateContext(kChainEncoding, eeBytes.data(), DWORD(eeBytes.size())));
    const Crl crlTampered(CertCreateCRLContext(kChainEncoding, crlBytes.data(), DWORD(crlBytes.size())));
    ASSERT_TRUE(eeTampered && crlTampered);

    const auto key = [](const Cert &c) { return &c->pCertInfo->SubjectPublicKeyInfo; };
    const auto cert = [](const Cert &c, const CERT_PUBLIC_KEY_INFO *k) {
        return CertificateItem(c.get()).is_signed_by(k);
    };
    const auto list = [](const Crl &c, const CERT_PUBLIC_KEY_INFO *k) { return CRLItem(c.get()).is_signed_by(k); };
    struct Row {
        const char *what;
        std::function<bool()> ask;
        bool verifies;
    } rows[] = {
        {"end by its issuer", [&] { return cert(ee, key(ca)); }, true},
        {"end by the root", [&] { return cert(ee, key(root)); }, false},
        {"end by itself", [&] { return cert(ee, key(ee)); }, false},
        {"tampered end by its issuer", [&] { return cert(eeTampered, key(ca)); }, false},
        {"intermediate by the root", [&] { return cert(ca, key(root)); }, true},
        {"root by itself", [&] { return cert(root, key(root)); }, true},
        {"RSA intermediate by its root", [&] { return cert(rsaCa, key(rsaRoot)); }, true},
        {"RSA intermediate with a bad signature", [&] { return cert(rsaCaBad, key(rsaRoot)); }, false},
        {"CRL by its issuer", [&] { return list(crl, key(rsaCa)); }, true},
        {"CRL by the root", [&] { return list(crl, key(rsaRoot)); }, false},
        {"tampered CRL by its issuer", [&] { return list(crlTampered, key(rsaCa)); }, false},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Row &row : rows) EXPECT_EQ(row.ask(), row.verifies) << row.what << ", round " << round;
    }
}

TEST(ChainCaches, OneEntryPerEncodingAndTrustIsOnlyGranted) {
    ChainCache<CertificateItem, CertificateCacheInfo> cache;
    Cert root = LoadCert("rsa-root");
    const CertificateItem item(root.get());
    const CertHandle first = cache.insert(item, {});
    EXPECT_FALSE(first.info().trusted);
    CertificateCacheInfo trusted;
    trusted.trusted = true;
    EXPECT_EQ(cache.insert(item, trusted), first);
    EXPECT_TRUE(first.info().trusted);
    EXPECT_EQ(cache.insert(item, {}), first);
    EXPECT_TRUE(first.info().trusted);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(ChainCaches, CandidatesRankTrustedRootsAndVerifiedCertificatesFirst) {
    zt::provider::testing::RunInFreshProcess([] {
        ChainCache<CertificateItem, CertificateCacheInfo> cache;
        Cert rootCtx = LoadCert("rsa-root"), root2Ctx = LoadCert("rsa-root2"), caCtx = LoadCert("rsa-ca"),
             subCtx = LoadCert("rsa-subca"), loneCtx = LoadCert("gost256-root");
        CertificateCacheInfo trusted, verified, trustedVerified;
        trusted.trusted = true;
        verified.revocationVerified = true;
        trustedVerified.trusted = trustedVerified.revocationVerified = true;
        const CertHandle root = cache.insert(CertificateItem(rootCtx.get()), trusted);
        const CertHandle root2 = cache.insert(CertificateItem(root2Ctx.get()), trustedVerified);
        const CertHandle ca = cache.insert(CertificateItem(caCtx.get()), verified);
        const CertHandle sub = cache.insert(CertificateItem(subCtx.get()), {});
        const CertHandle lone = cache.insert(CertificateItem(loneCtx.get()), {});
        const std::set<CertHandle> excluded = {lone, sub};
        const CACMPT_CERT_NAME name;
        CertificateChainCandidateSet set(name, nullptr, nullptr, &excluded);
        for (const CertHandle &h : {sub, lone, ca, root, root2, lone, ca}) set.insert(h);
        std::vector<std::pair<int, CertHandle>> order(set.candidates.begin(), set.candidates.end());
        ASSERT_EQ(order.size(), 5u);
        EXPECT_EQ(order[0], std::make_pair(13, root2));
        EXPECT_EQ(order[1], std::make_pair(10, root));
        EXPECT_EQ(order[2], std::make_pair(3, ca));
        // An untrusted self-signed certificate enters at 0 even when excluded or present already.
        EXPECT_EQ(order[3], std::make_pair(0, lone));
        EXPECT_EQ(order[4], std::make_pair(0, lone));
    });
}

TEST(ChainCaches, CrlOrderingsAndFreshness) {
    ChainCache<CRLItem, CRLCacheInfo> cache;
    Crl a = LoadCrl("rsa-ca-crl"), b = LoadCrl("rsa-ca-crl-empty");
    const CRLHandle ha = cache.insert(CRLItem(a.get()), {}), hb = cache.insert(CRLItem(b.get()), {});
    std::set<CRLHandle, ThisUpdateDescendingOrder> deltas;
    deltas.insert(ha);
    deltas.insert(hb);
    ASSERT_EQ(deltas.size(), 1u);
    EXPECT_EQ(*deltas.begin(), ha);
    CertificateCacheInfo info;
    EXPECT_EQ(info.freshnessTime(FromUnix(1767225600 + 100)), 0u);
    info.crlPairs.insert({ha, CRLHandle()});
    EXPECT_EQ(info.freshnessTime(FromUnix(1767225602, 5000000)), 3u);
    EXPECT_EQ(info.freshnessTime(FromUnix(1767225602, 4999998)), 2u);
    EXPECT_EQ(info.freshnessTime(FromUnix(1767225599)), 0u);
}

TEST(CertificateItems, PrivateKeyUsageIsCheckedOnlyWhenConfigured) {
    for (long strict : {0L, 1L}) {
        zt::provider::testing::RunInFreshProcess([strict] {
            ASSERT_EQ(support_registry_put_long("\\config\\PkiValidator\\StrictPkupCheck", strict), 0u);
            Cert future = LoadCert("rsa-ee-future"), ee = LoadCert("rsa-ee"), expired = LoadCert("rsa-ca-expired"),
                 ca = LoadCert("rsa-ca");
            const CertificateItem lateEe(future.get()), goodEe(ee.get()), oldCa(expired.get()), goodCa(ca.get());
            // The end certificate of 2030 was issued after the old CA's validity ended in 2024.
            EXPECT_EQ(lateEe.was_valid_to_sign(oldCa), strict == 0);
            EXPECT_TRUE(goodEe.was_valid_to_sign(goodCa));
        });
    }
}

TEST(NameConstraints, FormsMatchTheirSubtrees) {
    struct Row {
        const char *what;
        GeneralNames names;
        GeneralNames permitted, excluded;
        DWORD expected;
    };
    const std::vector<BYTE> v4 = {10, 1, 2, 3}, net = {10, 1, 0, 0, 255, 255, 0, 0},
                            other = {10, 2, 0, 0, 255, 255, 0, 0};
    const Row rows[] = {
        {"DNS below", {.dns = {"a.example.test"}}, {.dns = {"example.test"}}, {}, 0},
        {"DNS itself", {.dns = {"example.test"}}, {.dns = {"example.test"}}, {}, 0},
        {"DNS suffix without a dot", {.dns = {"badexample.test"}}, {.dns = {"example.test"}}, {}, 0x4000},
        {"DNS below only", {.dns = {"example.test"}}, {.dns = {".example.test"}}, {}, 0x4000},
        {"DNS excluded", {.dns = {"x.bad.test"}}, {}, {.dns = {"bad.test"}}, 0x8000},
        {"mailbox", {.email = {"a@example.test"}}, {.email = {"a@example.test"}}, {}, 0},
        {"mail host", {.email = {"a@sub.example.test"}}, {.email = {"example.test"}}, {}, 0x4000},
        {"mail domain", {.email = {"a@sub.example.test"}}, {.email = {".example.test"}}, {}, 0},
        {"URI host", {.uri = {"http://user@www.example.test:80/x"}}, {.uri = {"www.example.test"}}, {}, 0},
        {"URI host outside", {.uri = {"http://www.other.test/"}}, {.uri = {".example.test"}}, {}, 0x4000},
        {"address in net", {.ip = {v4}}, {.ip = {net}}, {}, 0},
        {"address outside", {.ip = {v4}}, {.ip = {other}}, {}, 0x4000},
        {"unconstrained form", {.dns = {"x.other.test"}}, {.email = {"example.test"}}, {}, 0},
        {"unreadable constrained form", {.unreadable = {0}}, {.unreadable = {0}}, {}, 0x1000},
        {"unreadable free form", {.unreadable = {0}}, {.dns = {"example.test"}}, {}, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(CheckNameConstraints(r.names, {{r.permitted, r.excluded}}), r.expected) << r.what;
    // Two sets: a name must pass each of them.
    EXPECT_EQ(CheckNameConstraints({.dns = {"a.example.test"}},
                                   {{{.dns = {"example.test"}}, {}}, {{.dns = {"b.example.test"}}, {}}}),
              0x4000u);
    NameConstraints decoded;
    const BYTE broken[] = {0x30, 0x04, 0xA0, 0x02, 0x30, 0x05};
    EXPECT_FALSE(DecodeNameConstraints(broken, sizeof broken, decoded));
}

}  // namespace
