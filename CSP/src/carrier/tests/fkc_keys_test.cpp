// Keys on a functional key carrier: the test reader's card makes them, signs and agrees; OpenSSL's GOST engine
// checks what comes out, and a fresh process finds the keys where the first left them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <algorithm>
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
#include "fresh_process.h"
#include "gost_engine.h"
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
    FkCsp()->CPDestroyHash(handle, hash);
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

}  // namespace
