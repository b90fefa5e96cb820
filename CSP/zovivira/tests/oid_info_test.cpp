// The OID information registry: the configuration load and its rules, the finds by the four key types,
// registration limits, the GOST look-ups over the delivered rows, and registration beside finds on
// several threads. Tests that look at the first load run in a child before anything has loaded.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <support/registry.h>
#include <winapi/alg_id.h>

#include "capi_testing.h"
#include "fresh_process.h"
#include "zovivira/capi.h"

namespace oid_info_test {

using capi_testing::in_child;

namespace {

DWORD table_size() {
    DWORD count = 0;
    CryptEnumOIDInfo(0, 0, &count, [](PCCRYPT_OID_INFO, void *argument) {
        ++*static_cast<DWORD *>(argument);
        return TRUE;
    });
    return count;
}

PCCRYPT_OID_INFO find_oid(const char *oid, DWORD group) {
    return CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char *>(oid), group);
}

void put_entry(const std::string &subkey, const char *name, long algid) {
    const std::string key = "\\config\\OID\\" + subkey + "\\";
    if (name != nullptr) {
        ASSERT_EQ(support_registry_put_string((key + "Name").c_str(), name), 0u);
    }
    ASSERT_EQ(support_registry_put_long((key + "Algid").c_str(), algid), 0u);
}

TEST(OidInfo, TheLoadSplitsNamesAndStopsAtAKeyWithoutName) {
    // What the layer loads once per process must come from this test's settings alone, whatever ran before.
    zt::provider::testing::RunInFreshProcess([] {
        put_entry("1.2.999.1!4!ignored", "Four", 0x8021);
        put_entry("1.2.999.2", "No group", 7);
        const BYTE extra[] = {0x49, 0x2E, 0x00, 0x00};
        ASSERT_EQ(support_registry_put_hex("\\config\\OID\\1.2.999.1!4!ignored\\ExtraInfo", 4, extra), 0u);
        put_entry("1.2.999.3!1", nullptr, 9);  // no Name: the walk ends here
        put_entry("1.2.999.4!1", "After the stop", 10);

        PCCRYPT_OID_INFO four = find_oid("1.2.999.1", 0);
        ASSERT_NE(four, nullptr);
        EXPECT_EQ(four->dwGroupId, 4u);
        EXPECT_EQ(four->Algid, CALG_GR3411_2012_256);
        EXPECT_EQ(four->cbSize, sizeof(CRYPT_OID_INFO));
        EXPECT_EQ(std::wstring(four->pwszName), L"Four");
        ASSERT_EQ(four->ExtraInfo.cbData, 4u);
        EXPECT_EQ(memcmp(four->ExtraInfo.pbData, extra, 4), 0);
        ASSERT_NE(find_oid("1.2.999.2", 0), nullptr);
        EXPECT_EQ(find_oid("1.2.999.2", 0)->dwGroupId, 0u);
        SetLastError(0);
        EXPECT_EQ(find_oid("1.2.999.4", 0), nullptr);
        EXPECT_EQ(GetLastError(), CRYPT_E_OID_FORMAT);

        for (const char *subkey : {"1.2.999.1!4!ignored", "1.2.999.2", "1.2.999.3!1", "1.2.999.4!1"})
            support_registry_delete_section("\\config\\OID", subkey);
    });
}

TEST(OidInfo, DeliveredRowsAndTheGostLookUps) {
    EXPECT_EQ(CertOIDToAlgId("1.2.643.2.2.9"), CALG_GR3411);
    EXPECT_STREQ(CertAlgIdToOID(CALG_GR3411), "1.2.643.2.2.9");
    EXPECT_STREQ(CertAlgIdToOID(CALG_SHA_256), "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(CertAlgIdToOID(0), nullptr);
    EXPECT_EQ(CertOIDToAlgId(nullptr), 0u);
    {
        capi_testing::TraceCapture trace;
        EXPECT_EQ(CertOIDToAlgId("1.2.999.77"), 0u);
        EXPECT_TRUE(trace.contains("CertOIDToAlgId!(failed: LastError = 0x80091003)"));
    }
    struct Gost {
        const char *public_key, *hash, *signature;
        ALG_ID hash_algid, exchange_class;
    } const gost[] = {
        {"1.2.643.2.2.19", "1.2.643.2.2.9", "1.2.643.2.2.3", CALG_GR3411, 0xA000},
        {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2", "1.2.643.7.1.1.3.2", CALG_GR3411_2012_256, 0xA000},
        {"1.2.643.7.1.1.1.2", "1.2.643.7.1.1.2.3", "1.2.643.7.1.1.3.3", CALG_GR3411_2012_512, 0xA000},
    };
    for (const Gost &g : gost) {
        EXPECT_EQ(KvGetDefaultGostHashAlgId(g.public_key), g.hash_algid);
        ASSERT_NE(KvCryptGetDefaultHashOIDInfo(g.public_key), nullptr) << g.public_key;
        EXPECT_STREQ(KvCryptGetDefaultHashOIDInfo(g.public_key)->pszOID, g.hash);
        ASSERT_NE(KvCryptGetDefaultSignatureOIDInfo(g.public_key), nullptr) << g.public_key;
        EXPECT_STREQ(KvCryptGetDefaultSignatureOIDInfo(g.public_key)->pszOID, g.signature);
        ASSERT_NE(KvCryptGetSignatureOIDInfo(g.public_key, g.hash), nullptr) << g.public_key;
        EXPECT_STREQ(KvCryptGetSignatureOIDInfo(g.public_key, g.hash)->pszOID, g.signature);
        ASSERT_NE(KvCryptGetPublicKeyOIDInfo(g.public_key, AT_SIGNATURE), nullptr);
        EXPECT_EQ(GET_ALG_CLASS(KvCryptGetPublicKeyOIDInfo(g.public_key, AT_SIGNATURE)->Algid), ALG_CLASS_SIGNATURE);
        ASSERT_NE(KvCryptGetPublicKeyOIDInfo(g.public_key, AT_KEYEXCHANGE), nullptr);
        EXPECT_EQ(GET_ALG_CLASS(KvCryptGetPublicKeyOIDInfo(g.public_key, AT_KEYEXCHANGE)->Algid), g.exchange_class);
        EXPECT_EQ(KvCryptGetPublicKeyOIDInfo(g.public_key, 3), nullptr);
        // The three GOST keys name their hash without asking the provider.
        EXPECT_EQ(KvCryptGetProviderHashAlgId(0, g.public_key), g.hash_algid);
    }
    // A foreign key: the default signature is SHA-1's, the hash found through the signature row.
    ASSERT_NE(KvCryptGetDefaultSignatureOIDInfo("1.2.840.10045.2.1"), nullptr);
    EXPECT_STREQ(KvCryptGetDefaultSignatureOIDInfo("1.2.840.10045.2.1")->pszOID, "1.2.840.10045.4.1");
    EXPECT_STREQ(KvCryptGetDefaultHashOIDInfo("1.2.840.10045.2.1")->pszOID, "1.3.14.3.2.26");
    EXPECT_EQ(KvGetDefaultGostHashAlgId("1.2.840.10045.2.1"), 0u);
}

TEST(OidInfo, FindsByEveryKeyAndGroup) {
    // Group 0 finds the public-key row; group 4 has no such OID.
    ASSERT_NE(find_oid("1.2.643.2.2.19", 0), nullptr);
    EXPECT_EQ(find_oid("1.2.643.2.2.19", 0)->dwGroupId, CRYPT_PUBKEY_ALG_OID_GROUP_ID);
    EXPECT_EQ(find_oid("1.2.643.2.2.19", CRYPT_SIGN_ALG_OID_GROUP_ID), nullptr);
    WCHAR name[] = L"GOST R 34.11-94";
    ASSERT_NE(CryptFindOIDInfo(CRYPT_OID_INFO_NAME_KEY, name, 0), nullptr);
    EXPECT_STREQ(CryptFindOIDInfo(CRYPT_OID_INFO_NAME_KEY, name, 0)->pszOID, "1.2.643.2.2.9");
    ALG_ID algid = CALG_GR3411_2012_512;
    EXPECT_STREQ(CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &algid, 0)->pszOID, "1.2.643.7.1.1.2.3");
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY | 0x80000000u, const_cast<char *>("1.2.643.2.2.9"), 0), nullptr);
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, nullptr, 0), nullptr);

    // Key type 4 reads the first word of ExtraInfo only when it has four bytes.
    in_child([] {
        BYTE short_extra[] = {0x11, 0x22};
        BYTE full_extra[] = {0x11, 0x22, 0x00, 0x00};
        CRYPT_OID_INFO info{sizeof(CRYPT_OID_INFO), "1.2.999.10", L"Short", 4, {0x9999}, {2, short_extra}};
        ASSERT_TRUE(CryptRegisterOIDInfo(&info, 0));
        info.pszOID = "1.2.999.11";
        info.ExtraInfo = {4, full_extra};
        ASSERT_TRUE(CryptRegisterOIDInfo(&info, 0));
        ALG_ID key[2] = {0x9999, 0x2211};
        PCCRYPT_OID_INFO found = CryptFindOIDInfo(CRYPT_OID_INFO_SIGN_KEY, key, CRYPT_SIGN_ALG_OID_GROUP_ID);
        ASSERT_NE(found, nullptr);
        EXPECT_STREQ(found->pszOID, "1.2.999.11");
        EXPECT_NE(found->ExtraInfo.pbData, full_extra);  // the table keeps its own copy
    });
}

TEST(OidInfo, RegistrationLimits) {
    in_child([] {
        CRYPT_OID_INFO info{sizeof(CRYPT_OID_INFO) - 1, "1.2.999.20", nullptr, 1, {0}, {0, nullptr}};
        EXPECT_FALSE(CryptRegisterOIDInfo(&info, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
        info.cbSize = sizeof(CRYPT_OID_INFO);
        info.pszOID = nullptr;
        EXPECT_FALSE(CryptRegisterOIDInfo(&info, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        info.pszOID = "1.2.999.20";
        while (table_size() < 128) ASSERT_TRUE(CryptRegisterOIDInfo(&info, 0));
        info.pszOID = "1.2.999.21";
        EXPECT_FALSE(CryptRegisterOIDInfo(&info, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OUTOFMEMORY));
        EXPECT_EQ(table_size(), 128u);
        EXPECT_EQ(find_oid("1.2.999.21", 0), nullptr);
        // A callback that stops the walk makes the enumeration fail.
        EXPECT_FALSE(CryptEnumOIDInfo(0, 0, nullptr, [](PCCRYPT_OID_INFO, void *) { return FALSE; }));
    });
}

TEST(OidInfo, RegistrationsBesideFindsOnThreads) {
    in_child([] {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int writer = 0; writer < 4; ++writer)
            threads.emplace_back([writer] {
                for (int i = 0; i < 20; ++i) {
                    const std::string oid = "1.2.999.30." + std::to_string(writer) + "." + std::to_string(i);
                    CRYPT_OID_INFO info{sizeof(CRYPT_OID_INFO), oid.c_str(), L"Threaded", 1, {0}, {0, nullptr}};
                    EXPECT_TRUE(CryptRegisterOIDInfo(&info, 0));
                }
            });
        std::atomic<int> found{0};
        for (int reader = 0; reader < 4; ++reader)
            threads.emplace_back([&] {
                while (!stop.load()) {
                    if (find_oid("1.2.999.30.3.19", 0) != nullptr) found.fetch_add(1);
                    EXPECT_NE(find_oid("1.2.643.2.2.9", 1), nullptr);
                    table_size();
                }
            });
        for (int i = 0; i < 4; ++i) threads[static_cast<size_t>(i)].join();
        stop = true;
        for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
        for (int writer = 0; writer < 4; ++writer)
            for (int i = 0; i < 20; ++i)
                EXPECT_NE(find_oid(("1.2.999.30." + std::to_string(writer) + "." + std::to_string(i)).c_str(), 1),
                          nullptr);
    });
}

}  // namespace

}  // namespace oid_info_test
