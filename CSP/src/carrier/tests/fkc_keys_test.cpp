// Keys on a functional key carrier: the test reader's card makes them, signs and agrees; OpenSSL's GOST engine
// checks what comes out, and a fresh process finds the keys where the first left them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <algorithm>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <support/lasterror.h>

#include "carrier/carrier.h"
#include "carrier/component.h"
#include "fresh_process.h"
#include "gost_engine.h"
#include "provider/kcar.h"
#include "provider/provider.h"
#include "reader_script.h"

namespace {

using zt::carrier::testing::InstallTestReaders;
using zt::carrier::testing::ReaderState;
using FkBytes = std::vector<BYTE>;

constexpr char kFkMessage[] = "signed on the card";

struct FkCase {
    DWORD type;
    const char *name;
    ALG_ID digest;
    const char *peerDigest;
    DWORD n;
    DWORD acquireFlags;  // a GOST R 34.10-2001 key signs silently: else the user is warned that it is retired
};
const FkCase kFkCases[] = {
    {80, "fk256", CALG_GR3411_2012_256, "md_gost12_256", 32, 0},
    {81, "fk512", CALG_GR3411_2012_512, "md_gost12_512", 64, 0},
    {75, "fk2001", CALG_GR3411, "md_gost94", 32, CRYPT_SILENT},
};

bool FkSkipWithoutEngine() {
    if (zt::gost::testing::GostEngineAvailable()) return false;
    if (zt::gost::testing::PeersRequired()) ADD_FAILURE() << "OpenSSL's GOST engine does not load";
    return true;
}

int FkNidOf(uint32_t type) {
    return type == 1 ? NID_id_GostR3410_2001 : type == 2 ? NID_id_GostR3410_2012_256 : NID_id_GostR3410_2012_512;
}

// An engine key on the card key's curve: a fresh one, or (with a point) a public key at that point.
EVP_PKEY *FkEngineKey(const test_reader::CardKey &like, const FkBytes &pointBigEndian = {}) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(FkNidOf(like.type), zt::gost::testing::GostEngine());
    EVP_PKEY *key = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 ||
        EVP_PKEY_CTX_ctrl_str(ctx, "paramset", like.oid.c_str()) <= 0 || EVP_PKEY_keygen(ctx, &key) <= 0)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    if (key != nullptr && !pointBigEndian.empty()) {
        const int half = static_cast<int>(pointBigEndian.size() / 2);
        BIGNUM *x = BN_bin2bn(pointBigEndian.data(), half, nullptr);
        BIGNUM *y = BN_bin2bn(pointBigEndian.data() + half, half, nullptr);
        auto *ec = static_cast<EC_KEY *>(EVP_PKEY_get0(key));
        EC_KEY_set_private_key(ec, nullptr);
        if (EC_KEY_set_public_key_affine_coordinates(ec, x, y) != 1) {
            EVP_PKEY_free(key);
            key = nullptr;
        }
        BN_free(x);
        BN_free(y);
    }
    return key;
}

// The engine's verdict on a signature made here (least significant byte first: the engine's s | r reversed).
bool FkPeerVerifies(const test_reader::CardKey &like, const FkBytes &point, const char *digest, FkBytes signature) {
    EVP_PKEY *key = FkEngineKey(like, point);
    std::reverse(signature.begin(), signature.end());
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    const EVP_MD *type = EVP_get_digestbyname(digest);
    const bool ok = key != nullptr && type != nullptr &&
                    EVP_DigestVerifyInit(md, nullptr, type, zt::gost::testing::GostEngine(), key) == 1 &&
                    EVP_DigestVerify(md, signature.data(), signature.size(),
                                     reinterpret_cast<const unsigned char *>(kFkMessage), sizeof kFkMessage - 1) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return ok;
}

FkBytes FkReversedHalves(const FkBytes &point) {
    const size_t n = point.size() / 2;
    FkBytes out(point.rbegin() + static_cast<long>(n), point.rend());
    out.insert(out.end(), point.rbegin(), point.rbegin() + static_cast<long>(n));
    return out;
}

std::string FkLog(const test_reader::State &state) {
    std::string text;
    for (const test_reader::Call &call : state.log)
        text += "\n" + std::to_string(call.id) + " " + call.detail + " -> " + std::to_string(call.answer);
    return text;
}

const KvFunctionTable *FkCsp() { return KvCSP_GetFunctionTable(); }

BOOL FkAcquire(HCRYPTPROV_CSP *handle, const std::string &name, DWORD type, DWORD flags) {
    VTableProvStruc description{};
    description.Version = 3;
    description.dwProvType = type;
    description.pszProvName = const_cast<char *>("Test Provider");
    return FkCsp()->CPAcquireContext(handle, name.c_str(), flags, &description);
}

// The point of the key's public key blob (it ends with X then Y, least significant byte first).
FkBytes FkPublicPoint(HCRYPTPROV_CSP handle, DWORD spec, DWORD n) {
    HCRYPTKEY_CSP key = 0;
    if (!FkCsp()->CPGetUserKey(handle, spec, &key)) return {};
    DWORD length = 0;
    FkBytes blob;
    if (FkCsp()->CPExportKey(handle, key, 0, PUBLICKEYBLOB, 0, nullptr, &length)) {
        blob.resize(length);
        if (!FkCsp()->CPExportKey(handle, key, 0, PUBLICKEYBLOB, 0, blob.data(), &length)) blob.clear();
    }
    FkCsp()->CPDestroyKey(handle, key);
    if (blob.size() < 2 * n) return {};
    return FkBytes(blob.end() - 2 * n, blob.end());
}

FkBytes FkSign(HCRYPTPROV_CSP handle, ALG_ID digest, DWORD spec, DWORD flags) {
    HCRYPTHASH_CSP hash = 0;
    if (!FkCsp()->CPCreateHash(handle, digest, 0, 0, &hash)) return {};
    FkBytes signature;
    DWORD length = 0;
    if (FkCsp()->CPHashData(handle, hash, reinterpret_cast<const BYTE *>(kFkMessage), sizeof kFkMessage - 1, 0) &&
        FkCsp()->CPSignHash(handle, hash, spec, nullptr, flags, nullptr, &length)) {
        signature.resize(length);
        if (!FkCsp()->CPSignHash(handle, hash, spec, nullptr, flags, signature.data(), &length)) signature.clear();
    }
    const DWORD error = GetLastError();
    FkCsp()->CPDestroyHash(handle, hash);
    SetLastError(error);
    return signature;
}

// A card reader registered in the process's working tree whose card keeps its keys in a file there.
test_reader::State &FkCard(const char *connect) {
    InstallTestReaders({connect});
    test_reader::State &state = ReaderState(connect);
    state.folder = std::string(std::getenv("ZENTARO_BASE_DIR")) + "/" + connect;
    std::filesystem::create_directories(state.folder);
    state.universalFlags =
        UNIVERSAL_HAS_FOLDERS | UNIVERSAL_FOLDER_IS_NAME | UNIVERSAL_NEW_NEEDS_PASSWORD | UNIVERSAL_FKC;
    state.fkcFlags = 0x02;  // the card makes keys
    state.card.store = state.folder + "/card.keys";
    state.neverDemandsLogin = true;
    // The card's PIN is the container's main authentication.
    state.passwordFlags = 0x22;
    state.passwordTypes[0x20] = 0x22;
    state.passwordInfo[0x20] = {4, 8, 0};
    return state;
}

TEST(FkcKeys, KeysMadeOnTheCardSignForTheEngineAndAgainInAFreshProcess) {
    if (FkSkipWithoutEngine()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    zt::provider::testing::RunStepsInFreshProcesses(2, [](int step) {
        test_reader::State &state = FkCard("card");
        for (const FkCase &c : kFkCases) {
            SCOPED_TRACE(c.name);
            const std::string name = std::string("\\\\.\\TESTRDR_card\\") + c.name;
            const std::string saved = state.folder + "/" + c.name + ".points";
            HCRYPTPROV_CSP handle = 0;
            FkBytes points;
            if (step == 0) {
                ASSERT_TRUE(FkAcquire(&handle, name, c.type, CRYPT_NEWKEYSET | CRYPT_SILENT))
                    << std::hex << GetLastError() << FkLog(state);
                for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
                    HCRYPTKEY_CSP key = 0;
                    ASSERT_TRUE(FkCsp()->CPGenKey(handle, spec, 0, &key))
                        << spec << " " << std::hex << GetLastError() << FkLog(state);
                    FkCsp()->CPDestroyKey(handle, key);
                    const FkBytes point = FkPublicPoint(handle, spec, c.n);
                    ASSERT_FALSE(point.empty()) << spec << " " << std::hex << GetLastError();
                    points.insert(points.end(), point.begin(), point.end());
                }
                std::ofstream(saved, std::ios::binary)
                    .write(reinterpret_cast<const char *>(points.data()), static_cast<std::streamsize>(points.size()));
            } else {
                ASSERT_TRUE(FkAcquire(&handle, name, c.type, c.acquireFlags)) << std::hex << GetLastError();
                std::ifstream in(saved, std::ios::binary);
                points.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                ASSERT_EQ(points.size(), 4 * c.n);
            }
            // Each signature is the card's under the key whose point the provider gives.
            for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
                const FkBytes point(points.begin() + (spec == AT_SIGNATURE ? 0 : 2 * c.n),
                                    points.begin() + (spec == AT_SIGNATURE ? 2 * c.n : 4 * c.n));
                if (step == 1) {
                    EXPECT_EQ(FkPublicPoint(handle, spec, c.n), point) << spec;
                }
                const FkBytes signature = FkSign(handle, c.digest, spec, 0);
                ASSERT_EQ(signature.size(), 2 * c.n) << spec << " " << std::hex << GetLastError();
                const test_reader::CardKey *card = nullptr;
                for (const auto &[number, key] : state.card.keys)
                    if (key.keySpec == spec && key.point == FkReversedHalves(point)) card = &key;
                ASSERT_NE(card, nullptr) << spec;
                EXPECT_TRUE(FkPeerVerifies(*card, card->point, c.peerDigest, signature)) << spec;
            }
            EXPECT_TRUE(FkCsp()->CPReleaseContext(handle, 0));
        }
    });
}

// A new container of the type on the card with both keys made there.
bool FkNewContainer(HCRYPTPROV_CSP *handle, const char *name, DWORD type) {
    if (!FkAcquire(handle, std::string("\\\\.\\TESTRDR_card\\") + name, type, CRYPT_NEWKEYSET | CRYPT_SILENT))
        return false;
    for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
        HCRYPTKEY_CSP key = 0;
        if (!FkCsp()->CPGenKey(*handle, spec, 0, &key)) return false;
        FkCsp()->CPDestroyKey(*handle, key);
    }
    return true;
}

// Runs the body with the call context and container of a provider call on the handle's container: the carrier
// layer's entries are called as the provider calls them.
std::function<void(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *)> fkInside;

BOOL FkSpyAbleDh(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD *flag) {
    if (fkInside) {
        auto body = std::move(fkInside);
        fkInside = nullptr;
        body(ctx, container);
    }
    return zt::carrier::CarrierLayer()->kcar_is_able_dh(ctx, container, keySpec, flag);
}

void FkInside(HCRYPTPROV_CSP handle, const std::function<void(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *)> &body) {
    static KvCCarrierLayer spy = [] {
        KvCCarrierLayer layer = *zt::carrier::CarrierLayer();
        layer.kcar_is_able_dh = FkSpyAbleDh;
        return layer;
    }();
    bool ran = false;
    fkInside = [&](_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
        ran = true;
        body(ctx, container);
    };
    KvCInstallCarrierLayer(&spy);
    HCRYPTKEY_CSP key = 0;
    if (FkCsp()->CPGetUserKey(handle, AT_KEYEXCHANGE, &key)) FkCsp()->CPDestroyKey(handle, key);
    KvCInstallCarrierLayer(zt::carrier::CarrierLayer());
    fkInside = nullptr;
    EXPECT_TRUE(ran);
}

const test_reader::CardKey *FkCardKey(test_reader::State &state, const char *folder, DWORD spec) {
    for (const auto &[slot, key] : state.card.keys)
        if (slot.rfind(std::string(folder) + "#", 0) == 0 && key.keySpec == spec) return &key;
    return nullptr;
}

// A public key blob of the engine key's point as the provider writes one: a 16-byte header whose last word is the
// bit length of both coordinates, then X and Y least significant byte first.
FkBytes FkPeerBlob(EVP_PKEY *peer, size_t n) {
    const auto *ec = static_cast<const EC_KEY *>(EVP_PKEY_get0(peer));
    BIGNUM *x = BN_new(), *y = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y, nullptr);
    FkBytes blob(16 + 2 * n);
    const DWORD bits = static_cast<DWORD>(16 * n);
    std::memcpy(blob.data() + 12, &bits, 4);
    BN_bn2lebinpad(x, blob.data() + 16, static_cast<int>(n));
    BN_bn2lebinpad(y, blob.data() + 16 + n, static_cast<int>(n));
    BN_free(x);
    BN_free(y);
    return blob;
}

// The engine's VKO of its key with the other's public key under the UKM (as the provider holds it).
FkBytes FkPeerDerive(EVP_PKEY *own, EVP_PKEY *other, const FkBytes &ukm) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(own, zt::gost::testing::GostEngine());
    FkBytes secret(64);
    size_t length = secret.size();
    const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, other) > 0 &&
                    EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_SET_IV, static_cast<int>(ukm.size()),
                                      const_cast<BYTE *>(ukm.data())) > 0 &&
                    EVP_PKEY_derive(ctx, secret.data(), &length) > 0;
    EVP_PKEY_CTX_free(ctx);
    secret.resize(ok ? length : 0);
    return secret;
}

size_t FkCalls(const test_reader::State &state, uint32_t id) {
    return static_cast<size_t>(std::count_if(state.log.begin(), state.log.end(),
                                             [&](const test_reader::Call &call) { return call.id == id; }));
}

TEST(FkcKeys, TheCardsAgreementIsTheEnginesVkoAndBadPeersNeverReachTheCard) {
    if (FkSkipWithoutEngine()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    zt::provider::testing::RunStepsInFreshProcesses(1, [](int) {
        test_reader::State &state = FkCard("card");
        state.fkcFlags = 0x02 | 0x20 | 0x200 | 0x400;  // agreement with 2001 and 2012 keys, the provider's mask
        for (const FkCase &c : kFkCases) {
            SCOPED_TRACE(c.name);
            HCRYPTPROV_CSP handle = 0;
            ASSERT_TRUE(FkNewContainer(&handle, c.name, c.type)) << std::hex << GetLastError() << FkLog(state);
            const test_reader::CardKey *card = FkCardKey(state, c.name, AT_KEYEXCHANGE);
            ASSERT_NE(card, nullptr);
            EVP_PKEY *peer = FkEngineKey(*card);
            EVP_PKEY *cardPublic = FkEngineKey(*card, card->point);
            ASSERT_TRUE(peer != nullptr && cardPublic != nullptr);
            FkBytes ukm(8), mask(32);
            RAND_bytes(ukm.data(), 8);
            RAND_bytes(mask.data(), 32);
            const FkBytes blob = FkPeerBlob(peer, c.n);
            FkInside(handle, [&](_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
                FkBytes secret(32);
                ASSERT_EQ(kcar_perform_dh(ctx, container, AT_KEYEXCHANGE, ukm.data(), 8, blob.data(),
                                          static_cast<DWORD>(blob.size()), mask.data(), secret.data()),
                          0u)
                    << FkLog(state);
                // The card's value carries the mask: take it off, least significant byte first.
                int borrow = 0;
                for (size_t i = 0; i < 32; ++i) {
                    const int d = secret[i] - mask[i] - borrow;
                    secret[i] = static_cast<BYTE>(d);
                    borrow = d < 0;
                }
                EXPECT_EQ(secret, FkPeerDerive(peer, cardPublic, ukm));
                DWORD able = 7;
                EXPECT_TRUE(kcar_is_able_dh(ctx, container, AT_KEYEXCHANGE, &able));
                EXPECT_EQ(able, 1u);

                // Refused before the card is called: a UKM too long for the card's buffer, a point off the curve,
                // and a key spec without a key.
                const size_t before = FkCalls(state, SUPSYS_FUN_DH);
                FkBytes longUkm(17, 1), offCurve = blob;
                offCurve.back() ^= 1;
                EXPECT_EQ(kcar_perform_dh(ctx, container, AT_KEYEXCHANGE, longUkm.data(), 17, blob.data(),
                                          static_cast<DWORD>(blob.size()), mask.data(), secret.data()),
                          DWORD{ERROR_INVALID_PARAMETER});
                EXPECT_EQ(kcar_perform_dh(ctx, container, AT_KEYEXCHANGE, ukm.data(), 8, offCurve.data(),
                                          static_cast<DWORD>(offCurve.size()), mask.data(), secret.data()),
                          DWORD{NTE_BAD_PUBLIC_KEY});
                EXPECT_EQ(kcar_perform_dh(ctx, container, 3, ukm.data(), 8, blob.data(),
                                          static_cast<DWORD>(blob.size()), mask.data(), secret.data()),
                          DWORD{NTE_NO_KEY});
                EXPECT_EQ(FkCalls(state, SUPSYS_FUN_DH), before);
            });
            EVP_PKEY_free(peer);
            EVP_PKEY_free(cardPublic);
            EXPECT_TRUE(FkCsp()->CPReleaseContext(handle, 0));
        }
    });
}

TEST(FkcKeys, TwoStepSignaturesPassTheHostCheckAndAFaultyStepTwoIsRefused) {
    if (FkSkipWithoutEngine()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    zt::provider::testing::RunStepsInFreshProcesses(1, [](int) {
        test_reader::State &state = FkCard("card");
        state.fkcFlags = 0x02 | 0x1000;
        for (const FkCase &c : kFkCases) {
            SCOPED_TRACE(c.name);
            HCRYPTPROV_CSP handle = 0;
            ASSERT_TRUE(FkNewContainer(&handle, c.name, c.type)) << std::hex << GetLastError() << FkLog(state);
            const size_t before = FkCalls(state, SUPSYS_FUN_WEAK_SIGNATURE_2);
            const FkBytes signature = FkSign(handle, c.digest, AT_SIGNATURE, 0);
            ASSERT_EQ(signature.size(), 2 * c.n) << std::hex << GetLastError();
            EXPECT_GT(FkCalls(state, SUPSYS_FUN_WEAK_SIGNATURE_2), before);
            const test_reader::CardKey *card = FkCardKey(state, c.name, AT_SIGNATURE);
            ASSERT_NE(card, nullptr);
            EXPECT_TRUE(FkPeerVerifies(*card, card->point, c.peerDigest, signature));

            // A card whose step-two value is off by one fails the host check, and nothing is handed out.
            state.card.badStepTwo = true;
            EXPECT_TRUE(FkSign(handle, c.digest, AT_SIGNATURE, 0).empty());
            FkInside(handle, [&](_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
                const FkBytes hash(c.n, 0x5A);
                FkBytes out(2 * c.n, 0xEE);
                DWORD length = static_cast<DWORD>(out.size());
                EXPECT_FALSE(kcar_create_full_fkc_signature(ctx, container, hash.data(), c.n, c.digest, nullptr,
                                                            AT_SIGNATURE, nullptr, 0, out.data(), &length));
                EXPECT_EQ(rGetLastError(ctx), DWORD{NTE_BAD_KEY});
                EXPECT_EQ(out, FkBytes(2 * c.n, 0xEE));
            });
            state.card.badStepTwo = false;
            EXPECT_TRUE(FkCsp()->CPReleaseContext(handle, 0));
        }
    });
}

}  // namespace
