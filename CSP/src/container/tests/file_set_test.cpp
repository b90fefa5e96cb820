// The container's file set by index and the key classes by algorithm.
#include <string>

#include <gtest/gtest.h>

#include "container/file_set.h"

namespace {

TEST(FileSet, EachIndexHasItsNameAndReaderNumber) {
    const char *names[] = {"header.key", "primary.key", "masks.key",          "primary2.key",        "masks2.key",
                           "name.key",   "def.key",     "certificate_kx.key", "certificate_sig.key", "extensions.key"};
    const DWORD numbers[] = {3, 2, 1, 5, 4, 6, 7, 8, 9, 10};
    for (int i = 0; i < CARRIER_FILES; ++i) {
        EXPECT_STREQ(CARRIER_FILE_NAMES[i], names[i]);
        EXPECT_EQ(CARRIER_FILE_NUMBERS[i], numbers[i]) << i;
    }
}

TEST(KeyClasses, AreExactSets) {
    struct Row {
        ALG_ID algId;
        bool foreignSecret, gostSecret, foreignPair;
    } rows[] = {
        {CALG_DES, true, false, false},
        {CALG_RC2, true, false, false},
        {CALG_3DES, true, false, false},
        {CALG_3DES_112, true, false, false},
        {CALG_AES_128, true, false, false},
        {CALG_AES_192, true, false, false},
        {CALG_AES_256, true, false, false},
        {CALG_GENERIC_SECRET, true, false, false},
        {CALG_RC4, true, false, false},
        {CALG_G28147, false, true, false},
        {CALG_GR3412_2015_M, false, true, false},
        {CALG_GR3412_2015_K, false, true, false},
        {CALG_ECDSA, false, false, true},
        {CALG_RSA_SIGN, false, false, true},
        {CALG_RSA_KEYX, false, false, true},
        {CALG_ECDH, false, false, true},
        {CALG_GR3410EL, false, false, false},
        {CALG_DH_GR3410_12_256_SF, false, false, false},
        {CALG_GR3410EL_12_512, false, false, false},
        {CALG_PRO_EXPORT, false, false, false},
        {0, false, false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.algId));
        EXPECT_EQ(is_foreign_secret_key(row.algId), row.foreignSecret);
        EXPECT_EQ(is_gost_secret_key(row.algId), row.gostSecret);
        EXPECT_EQ(is_foreign_key_pair(row.algId), row.foreignPair);
        EXPECT_EQ(is_gost_key_pair(row.algId), !row.foreignSecret && !row.gostSecret && !row.foreignPair);
        EXPECT_EQ(is_secret_key(row.algId), row.foreignSecret || row.gostSecret);
        EXPECT_EQ(is_foreign_key(row.algId), row.foreignSecret || row.foreignPair);
        EXPECT_EQ(is_rsa_key(row.algId), row.algId == CALG_RSA_SIGN || row.algId == CALG_RSA_KEYX);
    }
}

}  // namespace
