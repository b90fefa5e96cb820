// What a container's header tells beyond its keys, read back from the encodings the writers make.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include "carrier/open_container.h"
#include "container/container_info.h"
#include "gost.h"
#include "keycontainer.h"
#include <asn1rt/scoped_context.h>
#include "provider_fixture.h"

namespace {

using zt::provider::testing::CallWithArena;

template <class T>
std::vector<BYTE> Encode(int (*encode)(ASN1CTXT *, T *, ASN1TagType), T &value) {
    ASN1ScopedContext codec;
    xe_setp(codec.get(), nullptr, 0);
    const int length = encode(codec.get(), &value, ASN1EXPL);
    if (length < 0) return {};
    return std::vector<BYTE>(xe_getp(codec.get()), xe_getp(codec.get()) + length);
}

std::vector<BYTE> PartInfo(ASN1INT total, ASN1INT threshold, std::vector<const char *> names) {
    ASN1T_GostKeyPartInfo info{};
    info.partsTotal = total;
    info.partsThreshold = threshold;
    info.containers = {static_cast<ASN1UINT>(names.size()), names.data()};
    return Encode(asn1E_GostKeyPartInfo, info);
}

TEST(SplitPartInfo, CountsAndNamesAreChecked) {
    struct Case {
        ASN1INT total, threshold;
        std::vector<const char *> names;
        DWORD rc;
    };
    const Case cases[] = {
        {3, 2, {"a", "b", "c"}, 0},
        {1, 1, {"only"}, 0},
        {2, 2, {"a", "b", "spare"}, 0},
        {65535, 1, std::vector<const char *>(65535, "p"), 0},
        {65536, 1, std::vector<const char *>(65536, "p"), NTE_BAD_KEY_STATE},
        {2, 0, {"a", "b"}, NTE_BAD_KEY_STATE},
        {2, -1, {"a", "b"}, NTE_BAD_KEY_STATE},
        {2, 3, {"a", "b"}, NTE_BAD_KEY_STATE},
        {3, 2, {"a", "b"}, NTE_BAD_KEY_STATE},
    };
    CallWithArena call;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.threshold << " of " << c.total << " with " << c.names.size());
        const std::vector<BYTE> der = PartInfo(c.total, c.threshold, c.names);
        ASSERT_FALSE(der.empty());
        auth_params_nk *nk = reinterpret_cast<auth_params_nk *>(1);
        ASSERT_EQ(unpack_auth_params_nk(call.ctx(), der.data(), static_cast<DWORD>(der.size()), &nk), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(nk, nullptr);
            continue;
        }
        ASSERT_NE(nk, nullptr);
        EXPECT_EQ(nk->parts_total, c.total);
        EXPECT_EQ(nk->parts_threshold, c.threshold);
        ASSERT_EQ(nk->container_count, c.names.size());
        EXPECT_STREQ(nk->containers[nk->container_count - 1], c.names.back());
        free_auth_params_nk(call.ctx(), nk);
    }
}

TEST(SplitPartInfo, DamagedEncodingsAreRefused) {
    CallWithArena call;
    std::vector<BYTE> der = PartInfo(3, 2, {"a", "b", "c"});
    ASSERT_FALSE(der.empty());
    auth_params_nk *nk = nullptr;
    for (DWORD cut = 0; cut < der.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(unpack_auth_params_nk(call.ctx(), der.data(), cut, &nk), static_cast<DWORD>(NTE_BAD_KEY_STATE));
        EXPECT_EQ(nk, nullptr);
    }
    der[0] = 0x31;
    EXPECT_EQ(unpack_auth_params_nk(call.ctx(), der.data(), static_cast<DWORD>(der.size()), &nk),
              static_cast<DWORD>(NTE_BAD_KEY_STATE));
}

std::vector<BYTE> SoftPassword(const ASN1OBJID &oid, size_t saltLength, size_t macLength) {
    std::vector<BYTE> salt(saltLength, 0x5A), mac(macLength, 0xC3);
    ASN1T_KrvSoftPassword password{};
    password.passwordAlgorithm.algorithm = oid;
    password.salt = {static_cast<ASN1UINT>(salt.size()), salt.data()};
    password.passwordCheckValue = {static_cast<ASN1UINT>(mac.size()), mac.data()};
    return Encode(asn1E_KrvSoftPassword, password);
}

std::vector<BYTE> Text(const char *text, size_t length) { return std::vector<BYTE>(text, text + length); }

// The authentication information of a header, by kind: each case starts from a password-protected record of a
// container with its own password, as the header reader hands it over.
TEST(SoftAuthInfo, EachKindFillsItsFieldsOrIsRefused) {
    const ASN1OBJID unknown = {4, {1, 2, 3, 4}};
    struct Case {
        const char *what;
        const ASN1OBJID *kind;
        std::vector<BYTE> data;
        bool passwordProtected;
        DWORD rc;
        DWORD source;
    };
    const Case cases[] = {
        {"password", &id_Korvel_container_auth_password, SoftPassword(id_Gost28147_89_MAC, 8, 16), true, 0, 1},
        {"password, unprotected", &id_Korvel_container_auth_password, Text("junk", 4), false, 0, 1},
        {"password, 9-byte salt", &id_Korvel_container_auth_password, SoftPassword(id_Gost28147_89_MAC, 9, 4), true,
         NTE_BAD_KEYSET, 1},
        {"password, 17-byte check", &id_Korvel_container_auth_password, SoftPassword(id_Gost28147_89_MAC, 8, 17), true,
         NTE_BAD_KEYSET, 1},
        {"password, unknown algorithm", &id_Korvel_container_auth_password, SoftPassword(unknown, 8, 4), true,
         NTE_BAD_KEYSET, 1},
        {"password, not encoded", &id_Korvel_container_auth_password, Text("junk", 4), true, NTE_BAD_KEY_STATE, 1},
        {"split", &id_Korvel_container_auth_shared, PartInfo(2, 2, {"p1", "p2"}), true, 0, 3},
        {"split, bad counts", &id_Korvel_container_auth_shared, PartInfo(2, 3, {"p1", "p2"}), true, NTE_BAD_KEYSET, 3},
        {"protector", &id_Korvel_container_auth_encryption_cont, Text("guard", 6), false, 0, 2},
        {"protector, no end", &id_Korvel_container_auth_encryption_cont, Text("guard", 5), false, NTE_BAD_KEYSET, 2},
        {"protector, inner zero", &id_Korvel_container_auth_encryption_cont, Text("gu\0ard", 7), false, NTE_BAD_KEYSET,
         2},
        {"protector, empty", &id_Korvel_container_auth_encryption_cont, {}, false, NTE_BAD_KEYSET, 2},
        {"other, protected", &unknown, Text("x", 1), true, NTE_BAD_KEYSET, 1},
        {"other, unprotected", &unknown, Text("x", 1), false, 0, 1},
    };
    CallWithArena call;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto *record = static_cast<FKCKCRead *>(rAllocMemory(call.ctx(), sizeof(FKCKCRead), KV_POOL_DATA));
        ASSERT_NE(record, nullptr);
        record->auth_source = 1;
        record->flags = c.passwordProtected ? FKC_READ_PASSWORD : 0;
        ASN1T_KrvSoftAuthInfo info{};
        info.authAlgorithm.algorithm = *c.kind;
        std::vector<BYTE> data = c.data;
        info.authData = {static_cast<ASN1UINT>(data.size()), data.data()};
        ASN1ScopedContext codec;
        EXPECT_EQ(get_soft_auth_params(call.ctx(), codec.get(), &info, record), c.rc);
        EXPECT_EQ(record->auth_source, static_cast<int32_t>(c.source));
        if (c.rc == 0 && c.source == 1 && c.passwordProtected) {
            EXPECT_EQ(record->password_salt_len, 8u);
            EXPECT_EQ(record->password_mac_len, 16u);
            EXPECT_EQ(record->password_mac[15], 0xC3);
            EXPECT_TRUE(rtOidEqual(record->password_mac_oid, &id_Gost28147_89_MAC));
        }
        if (c.rc == 0 && c.source == 2) {
            EXPECT_STREQ(record->enc_container_name, "guard");
        }
        if (c.rc == 0 && c.source == 3) {
            ASSERT_NE(record->nk_params, nullptr);
            EXPECT_EQ(record->nk_params->parts_threshold, 2);
        }
        DeleteLPFKCKCRead(call.ctx(), record);
    }
}

}  // namespace
