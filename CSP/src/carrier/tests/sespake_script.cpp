// The card exchange set up on the test reader (see sespake_script.h).
#include "sespake_script.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gost/gost_functions.h>
#include <math/curve.h>
#include <math/curve_scalar.h>

#include "provider/block_encrypt.h"
#include "provider/hash.h"
#include "provider/hmac.h"
#include "provider/kdf.h"
#include "provider/params.h"
#include "provider/session_key.h"
#include "provider/tls_master.h"
#include "vectors.h"

namespace zt::carrier::testing {

namespace {

template <typename F>
KvCCarrierCallback SsLent(F *function) {
    return reinterpret_cast<KvCCarrierCallback>(function);
}

}  // namespace

const SespakeSet kSespakeSets[7] = {
    {"id-tc26-gost-3410-2012-256-paramSetA", 4}, {"id-GostR3410-2001-Korvel-A-ParamSet", 2},
    {"id-GostR3410-2001-Korvel-B-ParamSet", 1},  {"id-GostR3410-2001-Korvel-C-ParamSet", 3},
    {"id-tc26-gost-3410-2012-512-paramSetA", 9}, {"id-tc26-gost-3410-2012-512-paramSetB", 10},
    {"id-tc26-gost-3410-2012-512-paramSetC", 11},
};

SespakeOnTestReader::SespakeOnTestReader() : installed_((InstallTestReaders({"spk"}), true)) {
    set_GOST_functions(ctx());
    // The HMAC objects of the key expansion hold their own copies of keys, made through the session-key family.
    InstallSessionKeys();
    EXPECT_TRUE(CreateParamsStorage(ctx()));
    _CRYPT_CONTAINER_ *c = open_.container();
    c->generator = generator_.get();
    zt::carrier::testing::ConnectDefaultParams(ctx(), c);
    c->callbacks[KVC_CALLBACK_PBKDF2] = SsLent(&PBKDF2);
    c->callbacks[KVC_CALLBACK_COMPUTE_FULL_HASH] = SsLent(&ComputeFullHash);
    c->callbacks[KVC_CALLBACK_GOSTR3411_HMAC] = SsLent(&GOSTR3411_HMAC);
    c->callbacks[KVC_CALLBACK_PRF_COMMON] = SsLent(&PRF_COMMON);
    c->callbacks[KVC_CALLBACK_ENCRYPT_BLOCK_DATA] = SsLent(&EncryptBlockData);
    c->callbacks[KVC_CALLBACK_DECRYPT_BLOCK_DATA] = SsLent(&DecryptBlockData);
    c->callbacks[KVC_CALLBACK_CREATE_SESSION_KEY] = SsLent(&CreateSessionKey);
    c->callbacks[KVC_CALLBACK_DESTROY_SESSION_KEY] = SsLent(&DestroySessionKey);
    c->callbacks[KVC_CALLBACK_CREATE_HASH] = SsLent(&CreateHash);
    c->callbacks[KVC_CALLBACK_DESTROY_HASH] = SsLent(&DestroyHash);
    names_.media_unique = const_cast<char *>("media_sp");
    names_.container_name = const_cast<char *>("keys");
    saved_ = params()->names;
    names_.reader_name = const_cast<char *>("TESTRDR spk");
    params()->names = &names_;
    params()->auth_params[KCAR_AUTH_INDEX(0x30)].auth_type = 0x33;
    reader().passwordTypes = {{0x30, 0x33}};
    MakeTables();
}

SespakeOnTestReader::~SespakeOnTestReader() {
    zt::carrier::SetSespakePointsForTests(nullptr, nullptr);
    delete_sm_context_from_cache(ctx(), params());
    // The kind was set up here without its presence bit, so closing the record would not let its password go.
    LetMyPasswordGo(ctx(), params(), 0x30);
    params()->names = saved_;
    clear_sm_cache(ctx(), zt::carrier::ContextOf(ctx()));
    DestroyParamsStorage(ctx());
}

// Q(ind) = k x P for random k below 2^(8 len - 8): the engine's table in internal order, the card's big-endian.
void SespakeOnTestReader::MakeTables() {
    std::mt19937 rng(8133);
    DWORD shortAt = 0, longAt = 0;
    for (const SespakeSet &set : kSespakeSets) {
        const zt::testing::Vector section = zt::testing::VectorsOf("curves.vec", set.name).at(0);
        const std::string oid = section.Text("OID");
        EllipticCurve *curve = CreateEllipticCurveByOID(ctx(), oid.c_str(), EC_FORM_WEIERSTRASS);
        ASSERT_NE(curve, nullptr) << set.name;
        const DWORD len = curve->len;
        test_reader::SespakeCurve &card = reader().card.sespakeCurves[set.readerId];
        if (section.Has("E")) {
            card.e = section.Text("E");
            card.d = section.Text("D");
        }
        for (int ind = 1; ind <= 4; ++ind) {
            std::vector<BYTE> k(len);
            for (BYTE &b : k) b = static_cast<BYTE>(rng());
            k[len - 1] = 0;
            EllipticPoint *r = CreateEllipticPoint(ctx(), nullptr, nullptr, nullptr, len);
            ASSERT_EQ(EllipticTabMultiple(ctx(), curve, r, nullptr, reinterpret_cast<const DWORD *>(k.data()),
                                          EC_TAB_COMB),
                      1);
            BYTE out[128];
            ASSERT_EQ(convert_point_to_rdr(ctx(), curve, r, EC_FORM_WEIERSTRASS, out), 0u);
            std::vector<BYTE> big(out, out + len);
            big.insert(big.end(), out + 64, out + 64 + len);
            card.points.push_back(big);
            BYTE *entry = len == 32 ? shortTable_ + shortAt : longTable_ + longAt;
            for (DWORD i = 0; i < len; ++i) {
                entry[i] = out[len - 1 - i];
                entry[len + i] = out[64 + len - 1 - i];
            }
            (len == 32 ? shortAt : longAt) += 2 * len;
            DestroyEllipticPoint(ctx(), r);
        }
        DestroyEllipticCurve(ctx(), curve);
    }
    zt::carrier::SetSespakePointsForTests(shortTable_, longTable_);
}

bool SespakeOnTestReader::CardPassword(DWORD readerId, const char *password, BYTE ind) {
    BYTE salt[16];
    for (BYTE i = 0; i < 16; ++i) salt[i] = i;
    reader().sespakeIds = {readerId};
    return SetCardSespakePassword("spk", 0x30, readerId, password, salt, ind);
}

DWORD SespakeOnTestReader::Authenticate(const char *text) {
    kcar_password password{};
    password.auth_type = 0x33;
    std::strncpy(password.text, text, sizeof password.text - 1);
    return car_authentication_sespake(ctx(), container(), params(), &password);
}

}  // namespace zt::carrier::testing
