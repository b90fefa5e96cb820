// Checksums, data blobs and key material in each mask type.
#include <openssl/bn.h>

#include <cstring>
#include <memory>
#include <string>

#include <math/curve.h>
#include <math/hexstr.h>
#include <math/mpint.h>
#include <provider/compare.h>
#include <random/shared_modulus.h>
#include <winapi/errors.h>

#include "gost/gost_functions.h"
#include "gost/masking.h"
#include "key_fixture.h"

namespace zt::gost::testing {
namespace {

using Bytes = std::vector<BYTE>;

DWORD Checksum(const Bytes &data, DWORD words) {
    DWORD value = 0;
    CheckMem32_DWORD(data.data(), words, &value);
    return value;
}

TEST(Checksum, CoversEveryWholeWordAndOnlyThose) {
    EXPECT_EQ(Checksum({}, 0), 0x8888888Au);
    for (DWORD words : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 11u}) {
        const Bytes zero(4 * words + 3, 0);
        const DWORD base = Checksum(zero, words);
        for (DWORD w = 0; w < words; ++w) {
            Bytes changed = zero;
            changed[4 * w] = 0x10;
            EXPECT_NE(Checksum(changed, words), base) << words << " words, word " << w;
            EXPECT_EQ(VerifyMem32_DWORD(changed.data(), words, base), 0);
        }
        Bytes trailing = zero;
        trailing[4 * words] = 0xFF;  // bytes past the last whole word are not covered
        EXPECT_EQ(Checksum(trailing, words), base);
        EXPECT_EQ(VerifyMem32_DWORD(trailing.data(), words, base), 1);
    }
}

// Memory functions that keep what every freed block held, to see how it was left.
struct FreedBlocks {
    static std::vector<Bytes> *freed;
    static DWORD Allocate(KvC_MEMORY_FUNCTIONS_ *, uint64_t size, DWORD, DWORD, void **memory) {
        auto *block = static_cast<uint64_t *>(std::malloc(size + 8));
        block[0] = size;
        *memory = block + 1;
        return 0;
    }
    static DWORD Free(KvC_MEMORY_FUNCTIONS_ *, void *memory, DWORD) {
        uint64_t *block = static_cast<uint64_t *>(memory) - 1;
        const auto *bytes = static_cast<const BYTE *>(memory);
        freed->emplace_back(bytes, bytes + block[0]);
        std::free(block);
        return 0;
    }
};
std::vector<Bytes> *FreedBlocks::freed = nullptr;

// A provider whose memory functions keep a copy of every block as it is freed.
struct FreedBlocksProvider {
    KvC_MEMORY_FUNCTIONS_ table{};
    KvC_CONFIG_ config = zt::provider::testing::DefaultTestConfig();
    std::unique_ptr<zt::provider::testing::TestProvider> provider;
    _KV_CALL_CTX_ ctx;
    explicit FreedBlocksProvider(std::vector<Bytes> *freed) {
        FreedBlocks::freed = freed;
        table.allocate = FreedBlocks::Allocate;
        table.free = FreedBlocks::Free;
        config.memoryFunctions = &table;
        provider = std::make_unique<zt::provider::testing::TestProvider>(config);
        rInitCallCtx(&ctx, provider->csp());
    }
};

TEST(DataBlobs, BorrowOwnDuplicateAndDestroy) {
    std::vector<Bytes> freed;
    FreedBlocksProvider memory(&freed);
    _KV_CALL_CTX_ &ctx = memory.ctx;

    Bytes source(12, 0x33);
    EXPECT_EQ(CreateDataBlob(&ctx, source.data(), 0, KV_POOL_DATA, 0, 0), nullptr);
    EXPECT_EQ(CreateDataBlob(&ctx, nullptr, 12, KV_POOL_DATA, 0, 0), nullptr);

    DataBlob *borrowed = CreateDataBlob(&ctx, source.data(), 12, KV_POOL_DATA, 0, DATA_BLOB_CHECKSUM);
    ASSERT_NE(borrowed, nullptr);
    EXPECT_EQ(borrowed->data, source.data());
    EXPECT_EQ(borrowed->flags, KV_POOL_DATA);
    EXPECT_EQ(borrowed->checksum, Checksum(source, 3));
    EXPECT_EQ(borrowed->tag, 0u);

    DataBlob *owned = CreateDataBlob(&ctx, source.data(), 12, KV_POOL_KEY_SHARE | KV_POOL_NO_ZERO, 1, 0);
    ASSERT_NE(owned, nullptr);
    EXPECT_NE(owned->data, source.data());
    EXPECT_EQ(owned->flags, KV_POOL_KEY_SHARE | DATA_BLOB_OWN);
    EXPECT_EQ(Bytes(owned->data, owned->data + 12), source);
    owned->tag = 7;

    DataBlob *copy = DuplicateDataBlob(&ctx, owned);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->data, owned->data);
    EXPECT_EQ(copy->tag, 7u);
    EXPECT_EQ(copy->flags, owned->flags);
    DataBlob *sharedCopy = DuplicateDataBlob(&ctx, borrowed);
    EXPECT_EQ(sharedCopy->data, source.data());
    EXPECT_EQ(DuplicateDataBlob(&ctx, nullptr), nullptr);
    EXPECT_EQ(ctx.lastError, NTE_BAD_DATA);

    freed.clear();
    DestroyDataBlob(&ctx, owned);
    ASSERT_EQ(freed.size(), 2u);
    EXPECT_EQ(freed[0], Bytes(12, DATA_BLOB_WIPE_BYTE));
    DestroyDataBlob(&ctx, borrowed);
    DestroyDataBlob(&ctx, sharedCopy);
    EXPECT_EQ(source, Bytes(12, 0x33));
    DestroyDataBlob(&ctx, copy);
    DestroyDataBlob(&ctx, nullptr);
}

// A point such as k*G gives its scalar away: its coordinates and record go back to the pool wiped.
TEST(EllipticPoints, DestroyedPointsAreWiped) {
    std::vector<Bytes> freed;
    FreedBlocksProvider memory(&freed);
    const Bytes x(32, 0x11), y(32, 0x22), z(32, 0x33);
    EllipticPoint *point = CreateEllipticPoint(&memory.ctx, x.data(), y.data(), z.data(), 32);
    ASSERT_NE(point, nullptr);
    freed.clear();
    DestroyEllipticPoint(&memory.ctx, point);
    ASSERT_EQ(freed.size(), 2u);
    EXPECT_EQ(freed[0], Bytes(4 * 32, 0));
    EXPECT_EQ(freed[1], Bytes(sizeof(EllipticPoint), 0));
}

class KeyMaterialTest : public KeyTest {};

struct MaskCase {
    DWORD maskType;
    DWORD n;
};

TEST_F(KeyMaterialTest, SourcesWithAMaskDemaskToTheSource) {
    for (MaskCase c : {MaskCase{KEY_MASK_ADD32, 32}, MaskCase{KEY_MASK_ADD2, 32}, MaskCase{KEY_MASK_ADD2, 13},
                       MaskCase{KEY_MASK_MULGFQ, 32}, MaskCase{KEY_MASK_MULGFQ, 64}}) {
        const CurveSet &set = c.n == 64 ? set512_ : set256_;
        Bytes source(c.n);
        for (DWORD i = 0; i < c.n; ++i) source[i] = static_cast<BYTE>(0xF0 + i);
        KeyMaterial *key = CreateUserKeyMaterial(ctx(), generator_.get(), source.data(), c.n, KEY_OPTION_MASK,
                                                 c.maskType, set.Oid(), 0);
        ASSERT_NE(key, nullptr) << c.maskType;
        EXPECT_EQ(VerifyKeyMaterial(key), 1);
        EXPECT_NE(Bytes(key->keyShare->data, key->keyShare->data + c.n), source);
        EXPECT_EQ(key->parameterOid, set.Oid());
        const Bytes expected = c.maskType == KEY_MASK_MULGFQ ? Reduced(source, set.Q32(), c.n) : source;
        EXPECT_EQ(Value(key, set.Q32()), expected) << c.maskType << "/" << c.n;
        DestroyKeyMaterial(ctx(), key);
    }
}

TEST_F(KeyMaterialTest, UnmaskedAndFreshKeys) {
    Bytes source(16, 0x5C);
    KeyMaterial *plain =
        CreateUserKeyMaterial(ctx(), generator_.get(), source.data(), 16, 0, KEY_MASK_ADD32, nullptr, 0);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->maskShare, nullptr);
    EXPECT_EQ(Bytes(plain->keyShare->data, plain->keyShare->data + 16), source);
    EXPECT_EQ(VerifyKeyMaterial(plain), 1);
    DestroyKeyMaterial(ctx(), plain);

    KeyMaterial *fresh =
        CreateUserKeyMaterial(ctx(), generator_.get(), nullptr, 32, KEY_OPTION_MASK, KEY_MASK_MULGFQ, set256_.Oid(), 0);
    ASSERT_NE(fresh, nullptr);
    Bytes value = Value(fresh, set256_.Q32());
    EXPECT_EQ(value, Reduced(value, set256_.Q32(), 32));
    DestroyKeyMaterial(ctx(), fresh);
}

TEST_F(KeyMaterialTest, ModularSourcesAreCheckedAndEntropyIsFolded) {
    Bytes zero(32, 0);
    EXPECT_EQ(CreateUserKeyMaterial(ctx(), generator_.get(), zero.data(), 32, KEY_OPTION_MASK, KEY_MASK_MULGFQ,
                                    set256_.Oid(), 0),
              nullptr);
    Bytes q(reinterpret_cast<const BYTE *>(set256_.Q32()), reinterpret_cast<const BYTE *>(set256_.Q32()) + 32);
    KeyMaterial *key = CreateUserKeyMaterial(ctx(), generator_.get(), q.data(), 32,
                                             KEY_OPTION_MASK | KEY_OPTION_ENTROPY, KEY_MASK_MULGFQ, set256_.Oid(), 0);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(VerifyKeyMaterial(key), 1);
    DestroyKeyMaterial(ctx(), key);
    Bytes odd(24, 1);
    EXPECT_EQ(
        CreateUserKeyMaterial(ctx(), generator_.get(), odd.data(), 24, KEY_OPTION_ENTROPY, KEY_MASK_ADD32, nullptr, 0),
        nullptr);
}

TEST_F(KeyMaterialTest, AlteredSharesAreCaught) {
    KeyMaterial *key =
        CreateUserKeyMaterial(ctx(), generator_.get(), nullptr, 32, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
    ASSERT_NE(key, nullptr);
    for (DataBlob *share : {key->keyShare, key->maskShare}) {
        share->data[0] ^= 1;
        EXPECT_EQ(VerifyKeyMaterial(key), 0);
        CheckKeyMaterial(key);
        EXPECT_EQ(VerifyKeyMaterial(key), 1);
    }
    DestroyKeyMaterial(ctx(), key);
}

TEST_F(KeyMaterialTest, KeyDataLiesBetweenTwoAndTheModulus) {
    const DWORD *q = set256_.Q32();
    for (int round = 0; round < 50; ++round) {
        Bytes out(32);
        ASSERT_EQ(CreateUserKeyData(ctx(), generator_.get(), out.data(), 32, q, 1), 1);
        EXPECT_LT(ncmp(reinterpret_cast<const DWORD *>(out.data()), q, 16), 0);
    }
    // A modulus of three words leaves the upper bytes zero.
    DWORD small[8] = {5, 0, 0x80000000u, 0, 0, 0, 0, 0};
    Bytes out(32, 0xAA);
    ASSERT_EQ(CreateUserKeyData(ctx(), generator_.get(), out.data(), 32, small, 1), 1);
    EXPECT_EQ(Bytes(out.begin() + 12, out.end()), Bytes(20, 0));
    generator_->failing = true;
    EXPECT_EQ(CreateUserKeyData(ctx(), generator_.get(), out.data(), 32, q, 1), 0);

    Bytes value(8, 0);
    DWORD modulus[2] = {7, 0};
    value[0] = 15;
    EXPECT_EQ(CheckKeyData(value.data(), modulus, 1, 8), 0);  // 15 mod 7 = 1, the forbidden value
    value[0] = 16;
    EXPECT_EQ(CheckKeyData(value.data(), modulus, 1, 8), 1);
    EXPECT_EQ(value[0], 2);
    value[0] = 14;
    EXPECT_EQ(CheckKeyData(value.data(), modulus, 1, 8), 0);
}

TEST_F(KeyMaterialTest, SystemRandomSourceServesAsWell) {
    auto system = zt::random::testing::MakeSystemGenerator();
    KeyMaterial *key =
        CreateUserKeyMaterial(ctx(), system.get(), nullptr, 64, KEY_OPTION_MASK, KEY_MASK_MULGFQ, set512_.Oid(), 0);
    ASSERT_NE(key, nullptr);
    EXPECT_GT(system->draws, 0);
    DestroyKeyMaterial(ctx(), key);
}

TEST_F(KeyMaterialTest, GeneratorOverrideOfTheCallContextIsUsed) {
    auto other = zt::random::testing::MakeDeterministicGenerator(99);
    ctx()->generatorOverride = other.get();
    KeyMaterial *key =
        CreateUserKeyMaterial(ctx(), generator_.get(), nullptr, 32, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
    ctx()->generatorOverride = nullptr;
    ASSERT_NE(key, nullptr);
    EXPECT_GT(other->draws, 0);
    EXPECT_EQ(generator_->draws, 0);
    DestroyKeyMaterial(ctx(), key);
}

TEST_F(KeyMaterialTest, ComparisonOfAdditiveValues) {
    Bytes source(32, 0x77);
    KeyMaterial *a =
        CreateUserKeyMaterial(ctx(), generator_.get(), source.data(), 32, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
    KeyMaterial *b =
        CreateUserKeyMaterial(ctx(), generator_.get(), source.data(), 32, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
    EXPECT_EQ(CmpKeyMaterial(a, b), 1);
    b->keyShare->data[31] ^= 1;
    EXPECT_EQ(CmpKeyMaterial(a, b), 0);
    DestroyKeyMaterial(ctx(), a);
    DestroyKeyMaterial(ctx(), b);
}

TEST_F(KeyMaterialTest, LookupsByOidAndParameterSet) {
    EXPECT_EQ(FindeOIDPointer(ctx(), set256_.Oid()), &set256_.entry);
    std::vector<DWORD> copy = set512_.oid;
    EXPECT_EQ(getQ32ByASN1OBJID(ctx(), reinterpret_cast<const KV_OID *>(copy.data())), set512_.Q32());
    EXPECT_EQ(getQ64ByASN1OBJID(ctx(), set512_.Oid()), set512_.q64.data());
    EXPECT_EQ(getQ32ByASN1OBJID(ctx(), nullptr), nullptr);

    // Two entries for one OID: the loaded one wins; with neither loaded, the last.
    CurveSet twin({1, 2, 643, 2, 2, 35, 1}, "07", 4);
    set512_.entry.next = &twin.entry;
    set256_.entry.params = nullptr;
    EXPECT_EQ(FindeOIDPointer(ctx(), set256_.Oid()), &twin.entry);
    twin.entry.params = nullptr;
    EXPECT_EQ(FindeOIDPointer(ctx(), set256_.Oid()), &twin.entry);
    EXPECT_EQ(getQ32ByASN1OBJID(ctx(), set256_.Oid()), nullptr);
    set512_.entry.next = nullptr;
    set256_.entry.params = &set256_.params;

    // Without a curve the definition record gives q as 64-bit words.
    set256_.params.curve = nullptr;
    EXPECT_EQ(getQ64ByCRYPT_PARAMS(&set256_.params), set256_.q64.data());
    EXPECT_EQ(getQ32ByCRYPT_PARAMS(&set256_.params), nullptr);
    set256_.params.curve = &set256_.curve;

    const auto *shared = reinterpret_cast<const KV_OID *>(id_shared_secret_common_modulus_oid);
    std::vector<DWORD> sharedCopy(id_shared_secret_common_modulus_oid, id_shared_secret_common_modulus_oid + 8);
    EXPECT_EQ(getQ32ByASN1OBJID(ctx(), shared), pdwSharedSecretCommonModulus);
    EXPECT_EQ(getQ32ByASN1OBJID(ctx(), reinterpret_cast<const KV_OID *>(sharedCopy.data())),
              pdwSharedSecretCommonModulus);
    EXPECT_EQ(getQ64ByASN1OBJID(ctx(), shared), pqwSharedSecretCommonModulus);
    std::vector<DWORD> unknown{3, 1, 2, 3};
    EXPECT_EQ(getQ32ByASN1OBJID(ctx(), reinterpret_cast<const KV_OID *>(unknown.data())), nullptr);
}

TEST_F(KeyMaterialTest, PointMaterialTakesItsCoordinates) {
    Bytes point(96);
    for (size_t i = 0; i < point.size(); ++i) point[i] = static_cast<BYTE>(i + 1);
    KeyMaterial *withZ = CreateUserKeyMaterial(ctx(), generator_.get(), point.data(), 64, KEY_OPTION_POINT_Z,
                                               KEY_MASK_MULGFQ, set256_.Oid(), 0);
    ASSERT_NE(withZ, nullptr);
    EXPECT_EQ(withZ->maskShare->length, 32u);
    EXPECT_EQ(Bytes(withZ->keyShare->data, withZ->keyShare->data + 64), Bytes(point.begin(), point.begin() + 64));
    EXPECT_EQ(Bytes(withZ->maskShare->data, withZ->maskShare->data + 32), Bytes(point.begin() + 64, point.end()));
    EXPECT_EQ(VerifyKeyMaterial(withZ), 1);
    KeyMaterial *affine = CreateUserKeyMaterial(ctx(), generator_.get(), point.data(), 64, KEY_OPTION_POINT_ZT,
                                                KEY_MASK_MULGFQ, set256_.Oid(), 1);
    ASSERT_NE(affine, nullptr);
    Bytes one(64, 0);
    one[0] = 1;
    EXPECT_EQ(Bytes(affine->maskShare->data, affine->maskShare->data + 64), one);
    DestroyKeyMaterial(ctx(), withZ);
    DestroyKeyMaterial(ctx(), affine);
}

TEST_F(KeyMaterialTest, KeyPairGoesWithEverythingItHolds) {
    auto *pair = static_cast<CRYPT_KEY_PAIR *>(rAllocMemory(ctx(), sizeof(CRYPT_KEY_PAIR), KV_POOL_DATA));
    ASSERT_NE(pair, nullptr);
    pair->privateKey =
        CreateUserKeyMaterial(ctx(), generator_.get(), nullptr, 32, KEY_OPTION_MASK, KEY_MASK_MULGFQ, set256_.Oid(), 0);
    Bytes point(64, 5);
    pair->publicKey = CreateUserKeyMaterial(ctx(), generator_.get(), point.data(), 64, KEY_OPTION_POINT_Z,
                                            KEY_MASK_MULGFQ, set256_.Oid(), 1);
    pair->publicTable = CreateDataBlob(ctx(), nullptr, 128, KV_POOL_DATA, 1, 0);
    DestroyKeyPair(ctx(), pair);  // the sanitizer build reports anything left behind
    DestroyKeyPair(ctx(), nullptr);
}

TEST(SharedModulus, IsTheLargestPrimeBelowTwoTo288InBothWordForms) {
    BIGNUM *expected = BN_new();
    BN_set_bit(expected, 288);
    BN_sub_word(expected, 167);
    BIGNUM *words32 = BN_lebin2bn(reinterpret_cast<const unsigned char *>(pdwSharedSecretCommonModulus), 40, nullptr);
    BIGNUM *words64 = BN_lebin2bn(reinterpret_cast<const unsigned char *>(pqwSharedSecretCommonModulus), 40, nullptr);
    EXPECT_EQ(BN_cmp(words32, expected), 0);
    EXPECT_EQ(BN_cmp(words64, expected), 0);
    BN_CTX *bn = BN_CTX_new();
    EXPECT_EQ(BN_check_prime(expected, bn, nullptr), 1);
    BN_CTX_free(bn);
    BN_free(expected);
    BN_free(words32);
    BN_free(words64);
}

TEST(FaultResistantComparison, EqualBlocksGiveTheMagicValue) {
    Bytes a(40, 9), b(40, 9);
    EXPECT_EQ(CmpMemory(a.data(), b.data(), 40), CMP_MEMORY_EQUAL);
    EXPECT_EQ(CmpMemory(a.data(), b.data(), 0), CMP_MEMORY_EQUAL);
    b[39] ^= 0x80;
    EXPECT_EQ(CmpMemory(a.data(), b.data(), 40), 0u);
    b[39] ^= 0x80;
    b[0] ^= 1;
    EXPECT_EQ(CmpMemory(a.data(), b.data(), 40), 0u);
    EXPECT_EQ(cpuident(), 0u);
}

TEST(HexConversions, TextToBytes) {
    Bytes out(4, 0xEE);
    ASSERT_EQ(HexStrToByte("0x0102", out.data(), 4, 1), 1);
    EXPECT_EQ(out, (Bytes{2, 1, 0, 0}));
    ASSERT_EQ(HexStrToByte("0x0102", out.data(), 4, 0), 1);
    EXPECT_EQ(out, (Bytes{0, 0, 1, 2}));
    EXPECT_EQ(HexStrToByte("0x102", out.data(), 4, 1), 0);
    EXPECT_EQ(HexStrToByte("0x0102", out.data(), 1, 1), 0);
    EXPECT_EQ(HexStrToByte("0102", out.data(), 4, 1), 0);
    ASSERT_EQ(HexStrToByte("0x0aBf", out.data(), 4, 1), 1);
    EXPECT_EQ(out, (Bytes{0xBF, 0x0A, 0, 0}));
    ASSERT_EQ(HexStrToByte("0x00102", out.data(), 4, 1), 1);
    EXPECT_EQ(out, (Bytes{2, 1, 0, 0}));
    ASSERT_EQ(HexStrToByte("", out.data(), 4, 1), 1);
    EXPECT_EQ(out, Bytes(4, 0));
    ASSERT_EQ(HexStrToByte("0xzz", out.data(), 4, 1), 1);
    EXPECT_EQ(out, Bytes(4, 0));
}

TEST(HexConversions, BytesToText) {
    Bytes data{0x80, 0x01};
    char text[16];
    ASSERT_EQ(ByteToHexStr(text, sizeof(text), data.data(), 2, 0), 1);
    EXPECT_STREQ(text, "0x08001");
    ASSERT_EQ(ByteToHexStr(text, sizeof(text), data.data(), 2, 1), 1);
    EXPECT_STREQ(text, "0x0180");
    EXPECT_EQ(ByteToHexStr(text, 7, data.data(), 2, 1), 0);
    EXPECT_EQ(ByteToHexStr(text, 8, data.data(), 2, 0), 1);
    EXPECT_EQ(ByteToHexStr(nullptr, 8, data.data(), 2, 0), 0);
    EXPECT_EQ(ByteToHexStr(text, 8, data.data(), 0, 0), 0);
}

}  // namespace
}  // namespace zt::gost::testing
