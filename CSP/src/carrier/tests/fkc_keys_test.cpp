// Keys on a functional key carrier: the test reader's card makes them, signs and agrees; OpenSSL's GOST engine
// checks what comes out, and a fresh process finds the keys where the first left them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <winapi/errors.h>

#include <support/lasterror.h>
#include <support/registry.h>
#include <support/supsys.h>

#include "carrier/component.h"
#include "carrier/context.h"
#include "carrier/extensions.h"
#include "carrier/fkc_keys.h"
#include "carrier/hashing.h"
#include "carrier/open_container.h"
#include "container/container_info.h"
#include "container/curve_maps.h"
#include "container/file_set.h"
#include "container/header.h"
#include "fresh_process.h"
#include "gost_engine.h"
#include "provider/kcar.h"
#include "provider/provider.h"
#include "provider_contexts.h"
#include "reader_script.h"
#include "screen_script.h"
#include "x509.h"

namespace {

using zt::carrier::testing::DisplayState;
using zt::carrier::testing::InstallTestDisplays;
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
    VTableProvStruc description = zt::provider::testing::TestDescription(type);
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
        // The size asked for first may be an upper bound (an ECDSA signature's DER form).
        if (FkCsp()->CPSignHash(handle, hash, spec, nullptr, flags, signature.data(), &length))
            signature.resize(length);
        else
            signature.clear();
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

// Both keys of each case made on the card in the order given (step 0) and found again by a fresh process (step 1)
// with the same points; in each step each key signs what the engine verifies under the card's key.
void FkKeysRoundTrip(int step, test_reader::State &state, const std::array<DWORD, 2> &order) {
    for (const FkCase &c : kFkCases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("\\\\.\\TESTRDR_card\\") + c.name;
        const std::string saved = state.folder + "/" + c.name + ".points";
        HCRYPTPROV_CSP handle = 0;
        FkBytes points;
        if (step == 0) {
            ASSERT_TRUE(FkAcquire(&handle, name, c.type, CRYPT_NEWKEYSET | CRYPT_SILENT))
                << std::hex << GetLastError() << FkLog(state);
            for (DWORD spec : order) {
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
            ASSERT_TRUE(FkAcquire(&handle, name, c.type, c.acquireFlags)) << std::hex << GetLastError() << FkLog(state);
            std::ifstream in(saved, std::ios::binary);
            points.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            ASSERT_EQ(points.size(), 4 * c.n);
        }
        // Each signature is the card's under the key whose point the provider gives.
        for (DWORD spec : order) {
            const FkBytes point(points.begin() + (spec == order[0] ? 0 : 2 * c.n),
                                points.begin() + (spec == order[0] ? 2 * c.n : 4 * c.n));
            if (step == 1) {
                EXPECT_EQ(FkPublicPoint(handle, spec, c.n), point) << spec << " " << std::hex << GetLastError();
            }
            const FkBytes signature = FkSign(handle, c.digest, spec, 0);
            ASSERT_EQ(signature.size(), 2 * c.n) << spec << " " << std::hex << GetLastError() << FkLog(state);
            const test_reader::CardKey *card = nullptr;
            for (const auto &[number, key] : state.card.keys)
                if (key.keySpec == spec && key.point == FkReversedHalves(point)) card = &key;
            ASSERT_NE(card, nullptr) << spec;
            EXPECT_TRUE(FkPeerVerifies(*card, card->point, c.peerDigest, signature)) << spec;
        }
        EXPECT_TRUE(FkCsp()->CPReleaseContext(handle, 0));
    }
}

TEST(FkcKeys, KeysMadeOnTheCardSignForTheEngineAndAgainInAFreshProcess) {
    if (FkSkipWithoutEngine()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    zt::provider::testing::RunStepsInFreshProcesses(
        2, [](int step) { FkKeysRoundTrip(step, FkCard("card"), {AT_SIGNATURE, AT_KEYEXCHANGE}); });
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
                // The card's value carries the mask, added word by word as the provider takes it off.
                for (size_t at = 0; at < 32; at += 4) {
                    uint32_t v = 0, m = 0;
                    std::memcpy(&v, secret.data() + at, 4);
                    std::memcpy(&m, mask.data() + at, 4);
                    v -= m;
                    std::memcpy(secret.data() + at, &v, 4);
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

// The slot of the container's signature or exchange key and its public point (least significant byte first).
struct FkSlot {
    DWORD index = 0;
    carrier_key *key = nullptr;
    FkBytes point;
};

FkSlot FkSlotOf(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD spec) {
    auto *params = static_cast<current_params *>(container->carrier);
    FkSlot slot;
    slot.index = params->keys[0].key.key_spec == spec ? 0 : 1;
    slot.key = &params->keys[slot.index].key;
    BYTE point[128];
    DWORD length = sizeof point;
    if (zt::carrier::PublicKeyBytes(ctx, *slot.key, point, &length)) slot.point.assign(point, point + length);
    return slot;
}

TEST(FkcKeys, EdgesOfSigningAgreementAbilityAndTheQueries) {
    if (FkSkipWithoutEngine()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    zt::provider::testing::RunStepsInFreshProcesses(1, [](int) {
        test_reader::State &state = FkCard("card");
        state.fkcFlags = 0x02 | 0x20 | 0x400;
        HCRYPTPROV_CSP h256 = 0, h512 = 0;
        ASSERT_TRUE(FkNewContainer(&h256, "e256", 80)) << std::hex << GetLastError() << FkLog(state);
        ASSERT_TRUE(FkNewContainer(&h512, "e512", 81)) << std::hex << GetLastError();
        FkInside(h256, [&](_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
            auto *params = static_cast<current_params *>(container->carrier);
            const FkSlot sig = FkSlotOf(ctx, container, AT_SIGNATURE);
            ASSERT_EQ(sig.point.size(), 64u);
            // A 20-byte hash in lax mode goes right-aligned into 32 bytes, and the card takes all 32 reversed.
            FkBytes hash(20), out(64);
            for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<BYTE>(i + 1);
            DWORD length = 64;
            EXPECT_EQ(
                generate_elliptic_signature(ctx, container, params, sig.index, sig.key->key_params, 0, sig.point.data(),
                                            nullptr, nullptr, hash.data(), 20, out.data(), &length),
                0u);
            FkBytes expected(hash.rbegin(), hash.rend());
            expected.resize(32, 0);
            EXPECT_EQ(state.card.lastHash, expected);
            struct LengthCase {
                const char *what;
                bool buffer;
                DWORD length, wantLength, code;
            };
            for (const LengthCase &c : {LengthCase{"no buffer", false, 0, 64, 0},
                                        LengthCase{"one byte short", true, 63, 64, ERROR_MORE_DATA}}) {
                DWORD got = c.length;
                EXPECT_EQ(generate_elliptic_signature(ctx, container, params, sig.index, sig.key->key_params, 1,
                                                      sig.point.data(), nullptr, nullptr, out.data(), 32,
                                                      c.buffer ? out.data() : nullptr, &got),
                          c.code)
                    << c.what;
                EXPECT_EQ(got, c.wantLength) << c.what;
            }

            // The provider's entries: a hash the key does not take, flags, key specs, an import the card refuses.
            length = 64;
            EXPECT_FALSE(kcar_create_full_fkc_signature(ctx, container, out.data(), 32, CALG_GR3411, nullptr,
                                                        AT_SIGNATURE, nullptr, 0, out.data(), &length));
            EXPECT_EQ(rGetLastError(ctx), DWORD{NTE_BAD_ALGID});
            EXPECT_FALSE(kcar_create_full_fkc_signature(ctx, container, out.data(), 32, CALG_GR3411_2012_256, nullptr,
                                                        AT_SIGNATURE, nullptr, 1, out.data(), &length));
            EXPECT_EQ(rGetLastError(ctx), DWORD{NTE_BAD_FLAGS});
            BYTE point[128];
            KvCBuffer publicPoint{sizeof point, point};
            EXPECT_EQ(kcar_fkc_create_user_key(ctx, container, nullptr, 0, sig.key->key_params, sig.key->alg_id, 3,
                                               nullptr, nullptr, 0, nullptr, 0, &publicPoint),
                      DWORD{NTE_BAD_ALGID});
            // Refused before the material is looked at.
            const auto *given = reinterpret_cast<const KeyMaterial *>(point);
            EXPECT_EQ(kcar_fkc_create_user_key(ctx, container, given, 0, sig.key->key_params, sig.key->alg_id,
                                               AT_SIGNATURE, nullptr, nullptr, 0, nullptr, 0, &publicPoint),
                      DWORD{SCARD_E_UNSUPPORTED_FEATURE});

            // Agreement ability by the card's mode and the key's algorithm.
            struct AbleCase {
                DWORD fkc, universal, spec, want;
            };
            const DWORD fkcWas = params->fkc_flags, universalWas = params->universal_flags;
            for (const AbleCase &c :
                 {AbleCase{0x0420, universalWas, AT_KEYEXCHANGE, 1}, AbleCase{0x0440, universalWas, AT_KEYEXCHANGE, 2},
                  AbleCase{0x0460, universalWas, AT_KEYEXCHANGE, 0}, AbleCase{0x0220, universalWas, AT_KEYEXCHANGE, 0},
                  AbleCase{0x0420, universalWas, AT_SIGNATURE, 0},
                  AbleCase{0, universalWas & ~UNIVERSAL_FKC, AT_KEYEXCHANGE, 1}}) {
                params->fkc_flags = c.fkc;
                params->universal_flags = c.universal;
                DWORD flag = 9;
                EXPECT_TRUE(kcar_is_able_dh(ctx, container, c.spec, &flag));
                EXPECT_EQ(flag, c.want) << std::hex << c.fkc << " " << c.spec;
            }
            params->fkc_flags = fkcWas;
            params->universal_flags = universalWas;
            DWORD flag = 9;
            EXPECT_EQ(kcar_is_able_set_key(ctx, container, &flag), 0u);
            EXPECT_EQ(flag, 0u);
            params->fkc_flags = fkcWas | 0x0800;
            EXPECT_EQ(kcar_is_bad_rng(ctx, container, &flag), 0u);
            EXPECT_EQ(flag, 1u);
            params->fkc_flags = fkcWas;

            // The stored public key is the one the card made; a container holding a symmetric key has none.
            publicPoint.length = sizeof point;
            const void *curve = nullptr;
            ASSERT_TRUE(kcar_get_public_key(ctx, container, AT_SIGNATURE, &publicPoint, &curve));
            EXPECT_EQ(FkBytes(point, point + publicPoint.length), sig.point);
            EXPECT_EQ(curve, sig.key->key_params);
            const ALG_ID first = params->keys[0].key.alg_id;
            params->keys[0].key.alg_id = 0x661E;
            EXPECT_FALSE(kcar_get_public_key(ctx, container, AT_SIGNATURE, &publicPoint, &curve));
            EXPECT_EQ(rGetLastError(ctx), DWORD{NTE_BAD_ALGID});
            params->keys[0].key.alg_id = first;

            // The card's own answers about the key.
            BYTE cardPoint[128];
            DWORD cardLength = sizeof cardPoint;
            ASSERT_EQ(car_get_public_key(ctx, container, params, sig.index + 1, cardPoint, &cardLength), 0u);
            const test_reader::CardKey *card = FkCardKey(state, "e256", AT_SIGNATURE);
            ASSERT_NE(card, nullptr);
            EXPECT_EQ(FkBytes(cardPoint, cardPoint + 32), FkBytes(card->point.begin(), card->point.begin() + 32));
            EXPECT_EQ(FkBytes(cardPoint + 64, cardPoint + 96), FkBytes(card->point.begin() + 32, card->point.end()));
            const ASN1OBJID *oid = nullptr;
            ASSERT_EQ(car_get_public_key_oid(ctx, container, params, sig.index + 1, &oid), 0u);
            char dotted[128] = {};
            ASSERT_EQ(ec_oid_to_str(oid, dotted), 0u);
            EXPECT_EQ(std::string(dotted), card->oid);
            DWORD word1 = 0, word2 = 0, able = 9, permissions = 0;
            EXPECT_EQ(car_get_public_key_param(ctx, container, params, sig.index + 1, &word1, &word2), 0u);
            EXPECT_EQ(car_get_able_dh(ctx, container, params, sig.index + 1, &able), 0u);
            EXPECT_EQ(car_get_key_permissions(ctx, container, params, sig.index + 1, &permissions), 0u);
            EXPECT_EQ(std::vector<DWORD>({word1, word2, able, permissions}),
                      std::vector<DWORD>({card->algId, card->curveId, card->agreement, 1 | card->agreement * 2}));

            // The card's generator: none to test, a constant one, and one whose block does not divide the test.
            struct RngCase {
                test_reader::Card::Rng rng;
                uint32_t block;
                DWORD want;
            };
            for (const RngCase &c : {RngCase{test_reader::Card::Rng::Absent, 32, 0},
                                     RngCase{test_reader::Card::Rng::Constant, 32, NTE_PROVIDER_DLL_FAIL},
                                     RngCase{test_reader::Card::Rng::Good, 100, 0}}) {
                state.card.rng = c.rng;
                state.card.rngBlock = c.block;
                EXPECT_EQ(check_card_rng(ctx, container, params), c.want) << c.block;
            }
            state.card.rng = test_reader::Card::Rng::Good;
        });
        FkInside(h512, [&](_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
            auto *params = static_cast<current_params *>(container->carrier);
            const FkSlot sig = FkSlotOf(ctx, container, AT_SIGNATURE);
            FkBytes hash(32, 1), out(128);
            DWORD length = 128;
            EXPECT_EQ(
                generate_elliptic_signature(ctx, container, params, sig.index, sig.key->key_params, 1, sig.point.data(),
                                            nullptr, nullptr, hash.data(), 32, out.data(), &length),
                DWORD{NTE_BAD_ALGID});
        });
        EXPECT_TRUE(FkCsp()->CPReleaseContext(h256, 0));
        EXPECT_TRUE(FkCsp()->CPReleaseContext(h512, 0));
    });
}

// Deterministic buffers whose two statistics a separate script (Python, straight from the definitions) computed:
// the byte statistic times the count and the nibble-pair statistic times the count.
FkBytes FkLcg(size_t count, uint32_t seed) {
    FkBytes out(count);
    uint64_t x = seed;
    for (BYTE &b : out) {
        x = (x * 1103515245u + 12345u) % (1u << 31);
        b = static_cast<BYTE>(x >> 16);
    }
    return out;
}

TEST(FkcKeys, RandomBytesAreJudgedByTheByteAndNibblePairStatistics) {
    struct Case {
        const char *what;
        FkBytes bytes;
        int want;
    };
    FkBytes eachEight(2048), affine(2048), squares(2048);
    for (size_t i = 0; i < 2048; ++i) {
        eachEight[i] = static_cast<BYTE>(i);
        affine[i] = static_cast<BYTE>(i * 7 + (i >> 8));
        squares[i] = static_cast<BYTE>(i * i);
    }
    const Case cases[] = {
        {"2049 bytes", FkLcg(2049, 1), 0},
        {"2048 zeros", FkBytes(2048, 0), 0},
        {"no bytes", {}, 0},
        {"every value eight times (0, 16156.4)", eachEight, 0},
        {"affine (0, 14336.4)", affine, 0},
        {"squares (14336, 22562.1)", squares, 0},
        {"generator (246.75, 204.0)", FkLcg(2048, 1), 1},
        {"1000 bytes: streams short of their 2048 entries (276.9, 580.5)", FkLcg(1000, 7), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isGoodRandom(c.bytes.data(), static_cast<DWORD>(c.bytes.size())), c.want) << c.what;
    // The system's own random bytes pass in one of three tries (each test rejects 1% of good inputs).
    int good = 0;
    for (int i = 0; i < 3 && good == 0; ++i) {
        FkBytes bytes(2048);
        RAND_bytes(bytes.data(), 2048);
        good = isGoodRandom(bytes.data(), 2048);
    }
    EXPECT_EQ(good, 1);
}

TEST(FkcKeys, AnArchivableKeyIsImportedOnACardThatTakesKeysAndMadeThereOtherwise) {
    if (FkSkipWithoutEngine()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    zt::provider::testing::RunStepsInFreshProcesses(1, [](int) {
        test_reader::State &state = FkCard("card");
        for (const DWORD fkc : {DWORD{0x02 | 0x04}, DWORD{0x02}}) {
            SCOPED_TRACE(fkc);
            state.fkcFlags = fkc;
            const std::string name = "imp" + std::to_string(fkc);
            HCRYPTPROV_CSP handle = 0;
            ASSERT_TRUE(FkAcquire(&handle, "\\\\.\\TESTRDR_card\\" + name, 80, CRYPT_NEWKEYSET | CRYPT_SILENT));
            HCRYPTKEY_CSP key = 0;
            const size_t sets = FkCalls(state, SUPSYS_FUN_KEY_SET);
            const BOOL made = FkCsp()->CPGenKey(handle, AT_SIGNATURE, CRYPT_ARCHIVABLE, &key);
            if (fkc & 0x04) {
                ASSERT_TRUE(made) << std::hex << GetLastError() << FkLog(state);
                FkCsp()->CPDestroyKey(handle, key);
                EXPECT_EQ(FkCalls(state, SUPSYS_FUN_KEY_SET), sets + 2);
                const FkBytes signature = FkSign(handle, CALG_GR3411_2012_256, AT_SIGNATURE, 0);
                const test_reader::CardKey *card = FkCardKey(state, name.c_str(), AT_SIGNATURE);
                ASSERT_NE(card, nullptr);
                EXPECT_TRUE(FkPeerVerifies(*card, card->point, "md_gost12_256", signature));
            } else {
                // The provider does not offer the card a key it would refuse (a direct import gives
                // SCARD_E_UNSUPPORTED_FEATURE, above): the card makes one.
                EXPECT_TRUE(made);
                FkCsp()->CPDestroyKey(handle, key);
                EXPECT_EQ(FkCalls(state, SUPSYS_FUN_KEY_SET), sets);
                EXPECT_NE(FkCardKey(state, name.c_str(), AT_SIGNATURE), nullptr);
            }
            EXPECT_TRUE(FkCsp()->CPReleaseContext(handle, 0));
        }
    });
}

TEST(FkcKeys, TheCardsHashMatchesTheEnginesAndAShortOrStalledOneIsRefused) {
    if (FkSkipWithoutEngine()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    zt::provider::testing::RunStepsInFreshProcesses(1, [](int) {
        test_reader::State &state = FkCard("card");
        state.fkcFlags = 0x02 | FKC_HASHES;
        HCRYPTPROV_CSP handle = 0;
        ASSERT_TRUE(FkNewContainer(&handle, "hash", 80)) << std::hex << GetLastError() << FkLog(state);
        FkInside(handle, [&](_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
            auto *params = static_cast<current_params *>(container->carrier);
            const std::string first = "the data the card hashes", second = " in two pieces";
            struct Case {
                ALG_ID alg;
                const char *peer;
            };
            for (const Case &c :
                 {Case{0x8004, nullptr}, Case{CALG_GR3411, "md_gost94"}, Case{CALG_GR3411_2012_256, "md_gost12_256"},
                  Case{CALG_GR3411_2012_512, "md_gost12_512"}}) {
                SCOPED_TRACE(c.alg);
                FkBytes expected(EVP_MAX_MD_SIZE);
                unsigned length = 0;
                const std::string all = first + second;
                if (c.peer == nullptr) {
                    EVP_Digest(all.data(), all.size(), expected.data(), &length, EVP_sha1(), nullptr);
                    expected.resize(length);
                } else {
                    zt::gost::testing::PeerDigest peer(c.peer);
                    peer.Update(reinterpret_cast<const BYTE *>(all.data()), all.size());
                    expected = peer.Value();
                }
                for (const bool shortValue : {false, true}) {
                    void *hash = nullptr;
                    ASSERT_EQ(kcar_hash_init(ctx, container, params, c.alg, &hash), 0u);
                    for (const std::string *piece : {&first, &second})
                        ASSERT_EQ(
                            kcar_hash_data(ctx, container, params, hash, reinterpret_cast<const BYTE *>(piece->data()),
                                           static_cast<DWORD>(piece->size())),
                            0u);
                    EXPECT_EQ(kcar_hash_check_hashval(ctx, container, params, hash, expected.data(),
                                                      static_cast<DWORD>(expected.size()) - (shortValue ? 1 : 0)),
                              shortValue ? DWORD{NTE_BAD_HASH} : 0u);
                    EXPECT_EQ(kcar_hash_handle_destroy(ctx, container, params, &hash), 0u);
                    EXPECT_EQ(hash, nullptr);
                }
            }
            // A card that stops taking data, a container that wants a display when no display module is there,
            // and a carrier that does not hash.
            void *hash = nullptr;
            params->state_flags |= STATE_HASH_VISUALISATION;
            ASSERT_EQ(kcar_hash_init(ctx, container, params, CALG_GR3411_2012_256, &hash), 0u);
            EXPECT_EQ(params->state_flags & STATE_HASH_VISUALISATION, 0u);
            state.card.hashTakesNothing = true;
            EXPECT_EQ(kcar_hash_data(ctx, container, params, hash, reinterpret_cast<const BYTE *>("x"), 1),
                      DWORD{NTE_FAIL});
            state.card.hashTakesNothing = false;
            EXPECT_EQ(kcar_hash_handle_destroy(ctx, container, params, &hash), 0u);
            params->fkc_flags &= ~FKC_HASHES;
            EXPECT_EQ(kcar_hash_init(ctx, container, params, CALG_GR3411_2012_256, &hash), DWORD{NTE_NOT_SUPPORTED});
            EXPECT_EQ(hash, nullptr);
            params->fkc_flags |= FKC_HASHES;
        });
        EXPECT_TRUE(FkCsp()->CPReleaseContext(handle, 0));
    });
}

// A card that tells its containers' keys itself, without a header file: a fresh process finds both keys through the
// card's answers (the exchange key, made first, in the first slot), with the same points, and they sign for the
// engine.
TEST(FkcKeys, ACardThatHoldsTheContainersInformationServesAFreshProcess) {
    if (FkSkipWithoutEngine()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    zt::provider::testing::RunStepsInFreshProcesses(2, [](int step) {
        test_reader::State &state = FkCard("card");
        state.fkcFlags = 0x02 | FKC_CARD_HOLDS_INFO;
        state.containerLevel = 1;
        FkKeysRoundTrip(step, state, {AT_KEYEXCHANGE, AT_SIGNATURE});
        // No header: what the card tells is all there is.
        EXPECT_FALSE(std::filesystem::exists(state.folder + "/fk256/header.key"));
    });
}

// A certificate over the card key's point, issued by a fresh engine key.
FkBytes FkCertificateOf(const test_reader::CardKey &card, const char *digest) {
    EVP_PKEY *subject = FkEngineKey(card, card.point), *issuer = FkEngineKey(card);
    X509 *cert = X509_new();
    FkBytes der;
    if (subject != nullptr && issuer != nullptr && cert != nullptr) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        auto *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("card"), -1, -1,
                                   0);
        X509_set_issuer_name(cert, name);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        unsigned char *out = nullptr;
        int length = 0;
        if (X509_set_pubkey(cert, subject) == 1 && X509_sign(cert, issuer, EVP_get_digestbyname(digest)) > 0 &&
            (length = i2d_X509(cert, &out)) > 0)
            der.assign(out, out + length);
        OPENSSL_free(out);
    }
    X509_free(cert);
    EVP_PKEY_free(subject);
    EVP_PKEY_free(issuer);
    return der;
}

void FkPutFile(const std::string &path, const FkBytes &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What a card that keeps its containers' information tells: the slots filled from its answers or from the
// certificate files beside the keys, the key attributes its answers give, its extensions file, and the refusals.
TEST(FkcKeys, TheInformationACardHoldsFillsTheSlotsByItsAnswersAndCertificateFiles) {
    if (FkSkipWithoutEngine()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    zt::provider::testing::RunStepsInFreshProcesses(1, [](int) {
        test_reader::State &state = FkCard("card");
        state.fkcFlags = 0x02 | FKC_CARD_HOLDS_INFO;
        state.containerLevel = 3;
        HCRYPTPROV_CSP handle = 0;
        ASSERT_TRUE(FkAcquire(&handle, "\\\\.\\TESTRDR_card\\edges", 80, CRYPT_NEWKEYSET | CRYPT_SILENT))
            << std::hex << GetLastError();
        for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
            HCRYPTKEY_CSP key = 0;
            ASSERT_TRUE(FkCsp()->CPGenKey(handle, spec, 0, &key)) << spec << " " << std::hex << GetLastError();
            FkCsp()->CPDestroyKey(handle, key);
        }
        const std::string folder = state.folder + "/edges/";
        ASSERT_TRUE(std::filesystem::is_directory(folder));
        const std::map<std::string, test_reader::CardKey> keys = state.card.keys;
        const test_reader::CardKey exchange = keys.at("edges#0"), signature = keys.at("edges#1");
        const FkBytes certificate = FkCertificateOf(signature, "md_gost12_256");
        test_reader::CardKey gost2001;
        gost2001.type = 1;
        gost2001.oid = "1.2.643.2.2.35.1";
        EVP_PKEY *made = FkEngineKey(gost2001);
        ASSERT_NE(made, nullptr);
        const FkBytes blob = FkPeerBlob(made, 32);
        EVP_PKEY_free(made);
        gost2001.point = FkReversedHalves(FkBytes(blob.begin() + 16, blob.end()));
        const FkBytes certificate2001 = FkCertificateOf(gost2001, "md_gost94");
        ASSERT_FALSE(certificate.empty() || certificate2001.empty());
        // extensions.key: one record of the length of the rest, a flag, the value's length, the value, the OID.
        const FkBytes extension = {20,  0,   0,   0,   0,   2,   0,   0,   0,   0x05, 0x00, '1',
                                   '.', '2', '.', '6', '4', '3', '.', '9', '9', '.',  '1',  0};
        FkBytes badExtension = extension;
        badExtension[13] = 'x';
        enum Change {
            kNone,
            kSignatureFirst,
            kPermission,
            kSignatureOnly,
            kNoKeys,
            kForeign,
            kCertificate,
            kNotACertificate,
            kCertificate2001,
            kExtensions,
            kBadExtensionOid,
            kByCertificate,
            kByCertificateWithoutOne
        };
        struct Case {
            const char *name;
            Change change;
            DWORD rc;
            DWORD keys;  // keys read
        } cases[] = {
            {"both keys", kNone, 0, 2},
            {"both keys, the signature key made first", kSignatureFirst, 0, 2},
            {"the card's permission bit and agreement", kPermission, 0, 2},
            {"a signature key alone, at the first number", kSignatureOnly, 0, 1},
            {"no keys", kNoKeys, 0, 0},
            {"a foreign algorithm", kForeign, static_cast<DWORD>(NTE_BAD_KEYSET), 0},
            {"the signature key's certificate file", kCertificate, 0, 2},
            {"a certificate file that is none", kNotACertificate, static_cast<DWORD>(NTE_BAD_KEYSET), 0},
            // The test reader answers 50 (not supported) when asked to take GOST R 34.10-2001 keys.
            {"a 2001 key's certificate on a card without them", kCertificate2001, static_cast<DWORD>(NTE_BAD_KEYSET),
             0},
            {"an extensions file", kExtensions, 0, 2},
            {"an extension with a bad OID", kBadExtensionOid, static_cast<DWORD>(NTE_BAD_KEYSET), 0},
            // A card that keeps its pairs by use and answers 50 for them (the PKCS#11 pairs of a token): a lone
            // signature pair is its second, told by its certificate; without one there is no key.
            {"a card that answers 50, with the certificate", kByCertificate, 0, 1},
            {"a card that answers 50, without a certificate", kByCertificateWithoutOne, 0, 0},
        };
        FkInside(handle, [&](_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
            auto *params = static_cast<current_params *>(container->carrier);
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                state.card.keys = keys;
                state.card.describesByCertificate = c.change == kByCertificate || c.change == kByCertificateWithoutOne;
                std::filesystem::remove(folder + CARRIER_FILE_NAMES[CARRIER_FILE_CERTIFICATE_SIG]);
                std::filesystem::remove(folder + CARRIER_FILE_NAMES[CARRIER_FILE_EXTENSIONS]);
                switch (c.change) {
                case kNone:
                    break;
                case kSignatureFirst:
                    state.card.keys["edges#0"] = signature;
                    state.card.keys["edges#1"] = exchange;
                    break;
                case kPermission:
                    state.card.keys["edges#1"].permissions = 0x8000;
                    state.card.keys["edges#1"].agreement = 1;
                    break;
                case kSignatureOnly:
                    state.card.keys.erase("edges#1");
                    state.card.keys["edges#0"] = signature;
                    break;
                case kNoKeys:
                    state.card.keys.clear();
                    break;
                case kForeign:
                    state.card.keys["edges#0"].algId = CALG_ECDH;
                    break;
                case kByCertificateWithoutOne:
                    state.card.keys.erase("edges#0");
                    break;
                case kByCertificate:
                    state.card.keys.erase("edges#0");
                    [[fallthrough]];
                case kCertificate:
                case kNotACertificate:
                case kCertificate2001:
                    FkPutFile(folder + CARRIER_FILE_NAMES[CARRIER_FILE_CERTIFICATE_SIG],
                              c.change == kCertificate2001   ? certificate2001
                              : c.change == kNotACertificate ? FkBytes{0x30, 0x03, 0x02, 0x01, 0x01}
                                                             : certificate);
                    break;
                case kExtensions:
                case kBadExtensionOid:
                    FkPutFile(folder + CARRIER_FILE_NAMES[CARRIER_FILE_EXTENSIONS],
                              c.change == kExtensions ? extension : badExtension);
                    break;
                }
                FKCKCRead *record = nullptr;
                const size_t asked2001 = FkCalls(state, SUPSYS_FUN_SET_2001);
                ASSERT_EQ(read_header_info(ctx, container, params, 0, &record), c.rc) << FkLog(state);
                EXPECT_EQ(FkCalls(state, SUPSYS_FUN_SET_2001) > asked2001, c.change == kCertificate2001);
                if (c.rc != 0) {
                    EXPECT_EQ(record, nullptr);
                    continue;
                }
                EXPECT_EQ(record->name, nullptr);
                EXPECT_EQ(record->header_version, 4);
                EXPECT_EQ(record->secure_level, 3u);
                EXPECT_EQ((record->flags & FKC_READ_FIRST_EMPTY) != 0, c.keys == 0);
                EXPECT_EQ((record->flags & FKC_READ_SECOND_KEY) != 0, c.keys == 2);
                for (DWORD i = 0; i < c.keys; ++i) {
                    const carrier_key &slot = record->keys[i];
                    const bool exchangeSlot = c.keys == 2 && i == (c.change == kSignatureFirst ? 1u : 0u);
                    const test_reader::CardKey &card = exchangeSlot ? exchange : signature;
                    EXPECT_EQ(slot.key_spec, exchangeSlot ? DWORD{AT_KEYEXCHANGE} : DWORD{AT_SIGNATURE}) << i;
                    EXPECT_EQ(slot.alg_id, card.algId) << i;
                    // X then Y, least significant byte first; the fingerprint is its first 8 bytes.
                    BYTE point[128];
                    DWORD length = sizeof point;
                    ASSERT_TRUE(zt::carrier::PublicKeyBytes(ctx, slot, point, &length)) << i;
                    EXPECT_EQ(FkReversedHalves(FkBytes(point, point + length)), card.point) << i;
                    ASSERT_EQ(slot.fp_len, 8u);
                    EXPECT_EQ(FkBytes(slot.fp, slot.fp + 8), FkBytes(point, point + 8));
                    const DWORD attributes = exchangeSlot ? CARRIER_KEY_MAY_AGREE
                                             : c.change == kPermission
                                                 ? CARRIER_KEY_MAY_AGREE | CARRIER_KEY_CARD_PERMISSION
                                                 : 0;
                    EXPECT_EQ(slot.attributes, attributes) << i;
                    const bool fromCertificate =
                        (c.change == kCertificate || c.change == kByCertificate) && !exchangeSlot;
                    EXPECT_EQ(FkBytes(slot.cert, slot.cert + slot.cert_len), fromCertificate ? certificate : FkBytes())
                        << i;
                }
                if (c.change == kExtensions) {
                    ASSERT_NE(record->extensions, nullptr);
                    ASSERT_EQ(record->extensions->list.count, 1u);
                    const auto *item = static_cast<const ASN1T_Extension *>(record->extensions->list.head->data);
                    const ASN1OBJID wanted = {5, {1, 2, 643, 99, 1}};
                    EXPECT_TRUE(rtOidEqual(&item->extnID, &wanted));
                    EXPECT_EQ(FkBytes(item->extnValue.data, item->extnValue.data + item->extnValue.numocts),
                              (FkBytes{0x05, 0x00}));
                } else {
                    EXPECT_EQ(record->extensions, nullptr);
                }
                DeleteLPFKCKCRead(ctx, record);
            }
            state.card.keys = keys;
            state.card.describesByCertificate = false;

            // Asked to check, every key the card tells of must be in the provider type's list of algorithms; the
            // container here was opened as type 80, whose list holds its GOST R 34.10-2012 256-bit keys.
            test_reader::CardKey signature2001 = gost2001;
            signature2001.keySpec = AT_SIGNATURE;
            signature2001.algId = CALG_GR3410EL;
            signature2001.curveId = 2;  // the card's OID names the parameter set
            enum CardKeys { kMade, kNone, kSecond2001 };
            struct TypeCase {
                DWORD type;
                DWORD check;
                CardKeys keys;
                DWORD rc;
            } const typeCases[] = {
                {80, 1, kMade, 0},
                {81, 1, kMade, static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH)},
                {24, 1, kMade, static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH)},
                {24, 0, kMade, 0},
                {24, 1, kNone, 0},
                // The second key is checked too.
                {80, 1, kSecond2001, static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH)},
                {80, 0, kSecond2001, 0},
            };
            std::filesystem::remove(folder + CARRIER_FILE_NAMES[CARRIER_FILE_EXTENSIONS]);
            const DWORD type = container->description->dwProvType;
            for (const TypeCase &c : typeCases) {
                SCOPED_TRACE(testing::Message() << "type " << c.type << " check " << c.check << " keys " << c.keys);
                container->description->dwProvType = c.type;
                if (c.keys == kNone) state.card.keys.clear();
                if (c.keys == kSecond2001) state.card.keys["edges#1"] = signature2001;
                FKCKCRead *record = nullptr;
                EXPECT_EQ(read_header_info(ctx, container, params, c.check, &record), c.rc) << FkLog(state);
                EXPECT_EQ(record != nullptr, c.rc == 0);
                if (record != nullptr) {
                    EXPECT_EQ(record->keys[0].alg_id, c.keys == kNone ? 0u : exchange.algId);
                    if (c.keys == kSecond2001) {
                        EXPECT_EQ(record->keys[1].alg_id, DWORD{CALG_GR3410EL});
                    }
                    DeleteLPFKCKCRead(ctx, record);
                }
                state.card.keys = keys;
            }
            container->description->dwProvType = type;
        });
        EXPECT_TRUE(FkCsp()->CPReleaseContext(handle, 0));
    });
}

// The provider's own hash, twinned on the card with HP_CARRIER_HASH: reading the value lets the card check it, so a
// card that computed something else keeps the value from the caller, and a card that stops taking data fails the
// data call.
TEST(FkcKeys, AHashTwinnedOnTheCardGivesTheEnginesValueOnlyWhenTheCardAgrees) {
    if (FkSkipWithoutEngine()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    zt::provider::testing::RunStepsInFreshProcesses(1, [](int) {
        test_reader::State &state = FkCard("card");
        state.fkcFlags = 0x02 | FKC_HASHES;
        constexpr DWORD kFkCarrierHash = 20;
        const std::string first = "the data both hash", second = " in two pieces";
        for (const FkCase &c : kFkCases) {
            SCOPED_TRACE(c.name);
            HCRYPTPROV_CSP handle = 0;
            ASSERT_TRUE(FkNewContainer(&handle, (std::string("twin") + c.name).c_str(), c.type))
                << std::hex << GetLastError() << FkLog(state);
            zt::gost::testing::PeerDigest peer(c.peerDigest);
            peer.Update(reinterpret_cast<const BYTE *>((first + second).data()), first.size() + second.size());
            const FkBytes expected = peer.Value();
            struct Fault {
                bool valueOff, takesNothing;
                DWORD dataError, valueError;
            };
            for (const Fault &f : {Fault{false, false, 0, 0}, Fault{true, false, 0, NTE_BAD_HASH},
                                   Fault{false, true, NTE_FAIL, 0}}) {
                SCOPED_TRACE(testing::Message() << f.valueOff << f.takesNothing);
                state.card.hashValueOff = f.valueOff;
                state.card.hashTakesNothing = f.takesNothing;
                const size_t getvals = FkCalls(state, SUPSYS_FUN_HASH_GETVAL);
                HCRYPTHASH_CSP hash = 0;
                ASSERT_TRUE(FkCsp()->CPCreateHash(handle, c.digest, 0, 0, &hash));
                const BYTE unread = 0;
                ASSERT_TRUE(FkCsp()->CPSetHashParam(handle, hash, kFkCarrierHash, &unread, 0))
                    << std::hex << GetLastError();
                bool fed = true;
                for (const std::string *piece : {&first, &second}) {
                    fed = FkCsp()->CPHashData(handle, hash, reinterpret_cast<const BYTE *>(piece->data()),
                                              static_cast<DWORD>(piece->size()), 0);
                    if (!fed) break;
                }
                EXPECT_EQ(fed ? 0u : GetLastError(), f.dataError);
                if (fed) {
                    FkBytes value(expected.size(), 0xEE);
                    DWORD length = static_cast<DWORD>(value.size());
                    const BOOL read = FkCsp()->CPGetHashParam(handle, hash, HP_HASHVAL, value.data(), &length, 0);
                    EXPECT_EQ(read ? 0u : GetLastError(), f.valueError);
                    EXPECT_EQ(FkCalls(state, SUPSYS_FUN_HASH_GETVAL), getvals + 1);
                    if (f.valueError == 0)
                        EXPECT_EQ(value, expected);
                    else
                        EXPECT_NE(value, expected);
                }
                EXPECT_TRUE(FkCsp()->CPDestroyHash(handle, hash));
            }
            state.card.hashValueOff = state.card.hashTakesNothing = false;
            EXPECT_TRUE(FkCsp()->CPReleaseContext(handle, 0));
        }
    });
}

// An ECDSA key made on the card: its signatures leave in the reversed DER form and verify in OpenSSL under
// the point the card holds, which is also the one the provider gives.
TEST(FkcKeys, AnEcdsaKeyMadeOnTheCardSignsForOpenSsl) {
    if (FkSkipWithoutEngine()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    zt::provider::testing::RunStepsInFreshProcesses(1, [](int) {
        test_reader::State &state = FkCard("card");
        HCRYPTPROV_CSP handle = 0;
        ASSERT_TRUE(FkNewContainer(&handle, "ecdsa", 16)) << std::hex << GetLastError() << FkLog(state);
        FkBytes digest(32);
        SHA256(reinterpret_cast<const unsigned char *>(kFkMessage), sizeof kFkMessage - 1, digest.data());
        for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
            SCOPED_TRACE(spec);
            const FkBytes point = FkPublicPoint(handle, spec, 32);
            const test_reader::CardKey *card = FkCardKey(state, "ecdsa", spec);
            ASSERT_NE(card, nullptr);
            EXPECT_EQ(card->type, 4u);
            EXPECT_EQ(FkReversedHalves(point), card->point);
            FkBytes signature = FkSign(handle, CALG_SHA_256, spec, 0);
            ASSERT_FALSE(signature.empty()) << std::hex << GetLastError() << FkLog(state);
            std::reverse(signature.begin(), signature.end());
            const unsigned char *der = signature.data();
            ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(signature.size()));
            ASSERT_NE(sig, nullptr);
            EC_KEY *ec = EC_KEY_new_by_curve_name(OBJ_txt2nid(card->oid.c_str()));
            BIGNUM *x = BN_bin2bn(card->point.data(), 32, nullptr), *y = BN_bin2bn(card->point.data() + 32, 32, nullptr);
            ASSERT_EQ(EC_KEY_set_public_key_affine_coordinates(ec, x, y), 1);
            EXPECT_EQ(ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig, ec), 1);
            BN_free(x);
            BN_free(y);
            EC_KEY_free(ec);
            ECDSA_SIG_free(sig);
        }
        EXPECT_TRUE(FkCsp()->CPReleaseContext(handle, 0));
    });
}

// Trusted displays, ordered by level, see the data and the value of a hash the card checks and decide whether the
// value counts: the first module that neither stays silent nor cannot show the data speaks for all, a module that
// cannot show it leaves the choice to the user, and a silent one makes the whole answer silent.
TEST(FkcKeys, TrustedDisplaysDecideWhetherACardsHashAndSignatureGoOn) {
    if (FkSkipWithoutEngine()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    zt::provider::testing::RunStepsInFreshProcesses(1, [](int) {
        InstallTestDisplays({{"one", 1}, {"two", 2}, {"", 3}});
        test_reader::State &state = FkCard("card");
        state.fkcFlags = 0x02 | FKC_HASHES;
        zt::carrier::testing::ScriptedScreen screen;
        DWORD userAnswer = 0;
        int userAsked = 0;
        screen.display = [&](const KV_MESSAGE_RECORD *) {
            ++userAsked;
            return userAnswer;
        };
        HCRYPTPROV_CSP handle = 0;
        ASSERT_TRUE(FkNewContainer(&handle, "shown", 80)) << std::hex << GetLastError() << FkLog(state);
        test_reader::Display &one = DisplayState("one"), &two = DisplayState("two");
        const std::string data = "the data shown";
        zt::gost::testing::PeerDigest peer("md_gost12_256");
        peer.Update(reinterpret_cast<const BYTE *>(data.data()), data.size());
        const FkBytes value = peer.Value();
        FkInside(handle, [&](_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
            auto *params = static_cast<current_params *>(container->carrier);
            params->state_flags |= STATE_HASH_VISUALISATION;
            struct Case {
                std::deque<uint32_t> oneAsks, twoAsks;
                uint32_t oneData;  // a module that does not take the data drops out
                DWORD user;
                DWORD expected;
                int usersAsked;
            };
            const DWORD refused = SCARD_W_CANCELLED_BY_USER;
            for (const Case &c : {Case{{0}, {}, 0, 0, 0, 0}, Case{{1630}, {0}, 0, 0, 0, 1},
                                  Case{{1630}, {0}, 0, refused, refused, 1},
                                  Case{{NTE_SILENT_CONTEXT}, {0}, 0, 0, NTE_SILENT_CONTEXT, 0},
                                  Case{{0x52}, {}, 0, 0, 0x52, 0}, Case{{0x52}, {0}, 1, 0, 0, 0}}) {
                SCOPED_TRACE(testing::Message() << std::hex << c.expected << " " << c.oneData);
                one.askAnswers = c.oneAsks;
                two.askAnswers = c.twoAsks;
                one.dataAnswer = c.oneData;
                one.silentFlags.clear();
                two.silentFlags.clear();
                userAnswer = c.user;
                userAsked = 0;
                const size_t getvals = FkCalls(state, SUPSYS_FUN_HASH_GETVAL);
                void *hash = nullptr;
                ASSERT_EQ(kcar_hash_init(ctx, container, params, CALG_GR3411_2012_256, &hash), 0u);
                ASSERT_EQ(kcar_hash_data(ctx, container, params, hash, reinterpret_cast<const BYTE *>(data.data()),
                                         static_cast<DWORD>(data.size())),
                          0u);
                EXPECT_EQ(kcar_hash_check_hashval(ctx, container, params, hash, value.data(),
                                                  static_cast<DWORD>(value.size())),
                          c.expected);
                EXPECT_EQ(kcar_hash_handle_destroy(ctx, container, params, &hash), 0u);
                EXPECT_EQ(userAsked, c.usersAsked);
                // The card is asked for its value only once the displays let the value go on.
                EXPECT_EQ(FkCalls(state, SUPSYS_FUN_HASH_GETVAL), getvals + (c.expected == 0 ? 1 : 0));
                // The second module was shown what the first was and is asked only when the first did not decide.
                EXPECT_EQ(two.data, FkBytes(data.begin(), data.end()));
                EXPECT_EQ(two.hash, value);
                EXPECT_EQ(one.silentFlags.size(), c.oneData == 0 ? 1u : 0u);
                EXPECT_EQ(two.silentFlags, std::vector<uint32_t>(c.twoAsks.empty() ? 0 : 1, 1));
                EXPECT_EQ(two.containerName, "shown");
                EXPECT_EQ(two.codePage != 0, true);
            }
            one.dataAnswer = 0;

            // The level of the module without a connect name lives under "Default".
            TSupSysFind_ *find = nullptr;
            ASSERT_EQ(supsys_find_open(zt::carrier::ContextOf(ctx)->hvis_modules, &find), 0u);
            TSupSysContext_ *instance = nullptr;
            int unnamed = 0;
            while (supsys_find_next(find, &instance) == 0) {
                if (instance->connect == nullptr || instance->connect[0] == '\0') {
                    ++unnamed;
                    EXPECT_EQ(hvis_level_get(instance), 3u);
                    EXPECT_EQ(hvis_level_set(instance, 7), 0u);
                }
                supsys_context_free(instance);
                instance = nullptr;
            }
            supsys_find_close(find);
            EXPECT_EQ(unnamed, 1);
            long level = 0;
            EXPECT_EQ(support_registry_get_long("\\Config\\Display\\TESTHVIS\\Default\\Level", &level), 0u);
            EXPECT_EQ(level, 7);
        });
        // A signature made without a hash object shows the value alone, and a refusal there ends it before the card
        // signs.
        for (const DWORD answer : {DWORD{SCARD_W_CANCELLED_BY_USER}, DWORD{0}}) {
            one.askAnswers = {answer};
            const size_t signatures = FkCalls(state, SUPSYS_FUN_SIGNATURE);
            const FkBytes signature = FkSign(handle, CALG_GR3411_2012_256, AT_SIGNATURE, 0);
            EXPECT_EQ(signature.empty() ? GetLastError() : 0u, answer);
            EXPECT_EQ(FkCalls(state, SUPSYS_FUN_SIGNATURE), signatures + (answer == 0 ? 1 : 0));
            EXPECT_EQ(one.hash.size(), 32u);
        }
        EXPECT_TRUE(FkCsp()->CPReleaseContext(handle, 0));
    });
}

}  // namespace
