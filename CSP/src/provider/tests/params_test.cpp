// The parameter-set table and the provider's parameter store: the table's S-boxes and curves against
// the published sets (tests/vectors/gost28147_sboxes.vec: RFC 4357, RFC 5831, RFC 7836; curves.vec:
// RFC 4357, RFC 5832, RFC 7836), the configured defaults, the enumeration of a kind, default changes and
// the working objects of every row. Tests on a provider run in a process of their own.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gost/keymaterial.h>
#include <gost/transforms.h>
#include <math/curve.h>
#include <math/curve_scalar.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "fresh_process.h"
#include "provider/arena.h"
#include "provider/entries.h"
#include "provider/params.h"
#include "provider/provider.h"
#include "vectors.h"

using zt::provider::testing::RunInFreshProcess;

namespace {

using zt::testing::ReadVectors;
using zt::testing::Vector;

std::string Dotted(const KV_OID *oid) {
    std::string text;
    for (DWORD i = 0; i < oid->count; ++i) text += (i != 0 ? "." : "") + std::to_string(oid->arcs[i]);
    return text;
}

std::vector<const OID_PARAMS_ROW *> Rows() {
    std::vector<const OID_PARAMS_ROW *> rows;
    for (const OID_PARAMS_ROW *row = mOID_Params; row->oid != nullptr; ++row) rows.push_back(row);
    return rows;
}

bool IsCurveKind(DWORD kind) { return (kind >= 36 && kind <= 39) || kind == 46 || kind == 47 || kind == 53; }

// A number as lower-case hexadecimal without leading zeros.
std::string Number(std::string hex) {
    const size_t first = hex.find_first_not_of('0');
    hex = first == std::string::npos ? "0" : hex.substr(first);
    for (char &c : hex) c = static_cast<char>(std::tolower(c));
    return hex;
}

// A little-endian value of a row in the same form.
std::string Number(const KV_PARAM_VALUE &v) {
    BIGNUM *bn = BN_lebin2bn(v.value, static_cast<int>(v.length), nullptr);
    char *hex = BN_bn2hex(bn);
    const std::string text = Number(std::string(hex));
    OPENSSL_free(hex);
    BN_free(bn);
    return text;
}

// The short Weierstrass a of a row: a small a with the sign flag stands for p - a.
std::string WeierstrassA(const OID_PARAMS_ROW &row) {
    if (row.a.length != 4 || row.signFlag == 0) return Number(row.a);
    BIGNUM *p = BN_lebin2bn(row.p.value, static_cast<int>(row.p.length), nullptr);
    BIGNUM *a = BN_lebin2bn(row.a.value, 4, nullptr);
    BN_sub(a, p, a);
    KV_PARAM_VALUE value{};
    std::vector<BYTE> bytes(row.p.length);
    BN_bn2lebinpad(a, bytes.data(), static_cast<int>(bytes.size()));
    value = {static_cast<DWORD>(bytes.size()), bytes.data()};
    BN_free(p);
    BN_free(a);
    return Number(value);
}

TEST(ParamsTable, RowsOfEachKindInTableOrderWithOneBuiltInDefault) {
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 82u);
    std::map<DWORD, std::vector<std::string>> byKind;
    std::map<DWORD, int> defaults;
    for (const OID_PARAMS_ROW *row : rows) {
        byKind[row->kind].push_back(Dotted(row->oid));
        if ((row->flags & CRYPT_PARAMS_FLAG_DEFAULT) != 0) ++defaults[row->kind];
    }
    const std::map<DWORD, size_t> counts = {{30, 5}, {31, 15}, {50, 14}, {36, 6}, {37, 5}, {46, 11}, {47, 10},
                                            {38, 4}, {39, 4},  {49, 1},  {48, 1}, {51, 1}, {52, 1},  {53, 4}};
    for (const auto &[kind, count] : counts) {
        EXPECT_EQ(byKind[kind].size(), count) << kind;
        EXPECT_EQ(defaults[kind], 1) << kind;
    }
    EXPECT_EQ(byKind[31].front(), "1.2.643.2.2.31.0");
    EXPECT_EQ(std::vector<std::string>(byKind[31].begin() + 1, byKind[31].end()), byKind[50]);
    EXPECT_EQ(byKind[50][6], "1.2.643.2.2.31.6");
    EXPECT_EQ(byKind[47].back(), "1.2.643.2.2.35.3");
    // Rows that name one set share its OID record, and rows that name one curve share its values.
    EXPECT_EQ(rows[6]->oid, rows[20]->oid) << "1.2.643.2.2.31.1 in kinds 31 and 50";
    for (const OID_PARAMS_ROW *row : rows) {
        if (row->kind == CRYPT_PARAMS_KIND_CIPHER || row->kind == CRYPT_PARAMS_KIND_CIPHER_2012) {
            const bool test = Dotted(row->oid) == "1.2.643.2.2.31.0";
            EXPECT_EQ(row->keyMeshing, test ? 0u : 1u);
            EXPECT_EQ(row->cipherMode, test ? 3u : 4u);
            EXPECT_EQ(row->algId, test ? 0x6620u : 0x661Fu);
        }
        if (row->kind == CRYPT_PARAMS_KIND_HASH) {
            EXPECT_EQ(row->startVector.length, 32u);
            EXPECT_EQ(std::vector<BYTE>(row->startVector.value, row->startVector.value + 32), std::vector<BYTE>(32));
        }
    }
}

TEST(ParamsTable, SBoxRowsEqualThePublishedTables) {
    std::map<std::string, std::vector<BYTE>> published;
    for (const Vector &set : ReadVectors("gost28147_sboxes.vec")) {
        std::vector<BYTE> packed(64);
        auto k = [&](int i, int x) { return std::stoi(set.Text("K" + std::to_string(i)).substr(x, 1), nullptr, 16); };
        for (int x = 0; x < 16; ++x)
            for (int j = 0; j < 4; ++j) packed[4 * x + j] = static_cast<BYTE>(k(2 * j + 1, x) << 4 | k(2 * j + 2, x));
        published[set.Text("OID")] = packed;
    }
    ASSERT_EQ(published.size(), 8u);
    // Sets that use another set's S-box.
    const std::map<std::string, std::string> sameAs = {{"1.2.643.2.2.31.6", "1.2.643.2.2.30.0"},
                                                       {"1.2.643.2.2.31.12", "1.2.643.7.1.2.5.1.1"},
                                                       {"1.2.643.7.1.1.5.1", "1.2.643.7.1.2.5.1.1"}};
    int compared = 0;
    for (const OID_PARAMS_ROW *row : Rows()) {
        if (row->kind != 30 && row->kind != 31 && row->kind != 50 && row->kind != 52) continue;
        ASSERT_EQ(row->table.length, 64u) << Dotted(row->oid);
        std::string oid = Dotted(row->oid);
        if (sameAs.count(oid) != 0) oid = sameAs.at(oid);
        if (published.count(oid) == 0) continue;
        EXPECT_EQ(std::vector<BYTE>(row->table.value, row->table.value + 64), published.at(oid)) << Dotted(row->oid);
        ++compared;
    }
    EXPECT_EQ(compared, 2 + 1 + 2 * 7 + 1) << "hash 30.0 and 30.1, the test set, seven sets twice, Magma";
}

TEST(ParamsTable, CurveRowsMatchThePublishedSetsByOid) {
    std::map<std::string, Vector> published;
    for (const Vector &set : ReadVectors("curves.vec"))
        if (set.Has("OID")) published[set.Text("OID")] = set;
    int compared = 0;
    for (const OID_PARAMS_ROW *row : Rows()) {
        if (!IsCurveKind(row->kind)) continue;
        const std::string oid = Dotted(row->oid);
        ASSERT_NE(row->q.length, 0u) << oid << " has its curve";
        // The 512-bit test OID carries a twisted Edwards test curve of its own, not the published one.
        if (published.count(oid) == 0 || oid == "1.2.643.7.1.2.1.2.0") continue;
        const Vector &set = published.at(oid);
        EXPECT_EQ(Number(row->p), Number(set.Text("P"))) << oid;
        EXPECT_EQ(Number(row->q), Number(set.Text("Q"))) << oid;
        EXPECT_EQ(WeierstrassA(*row), Number(set.Text("A"))) << oid;
        EXPECT_EQ(Number(row->b), Number(set.Text("B"))) << oid;
        const bool edwards = row->form != EC_FORM_WEIERSTRASS;
        EXPECT_EQ(Number(row->x), Number(set.Text(edwards ? "U" : "X"))) << oid;
        EXPECT_EQ(Number(row->y), Number(set.Text(edwards ? "V" : "Y"))) << oid;
        if (edwards) {
            EXPECT_EQ(Number(row->d), Number(set.Text("D"))) << oid;
        }
        ++compared;
    }
    EXPECT_EQ(compared, 36) << "every GOST curve row but those of the two tc26 test OIDs";
}

TEST(ParamsTable, TlsPseudoAlgorithmsTakeTheSuitesMacAndCipher) {
    struct Case {
        ALG_ID pseudo;
        TLS_KEY_SUITE suite;
        BOOL ok;
        ALG_ID algId;
        DWORD flags;
    } cases[] = {
        {0x4C03, {0x800C, 0x660E, 128, 0}, TRUE, 0x6615, 32u << 19},  // HMAC-SHA-256 key
        {0x4C03, {0x8004, 0x660E, 128, 0}, TRUE, 0x6615, 20u << 19},
        {0x4C03, {0x811D, 0x660E, 128, 0}, TRUE, 0x6615, 28u << 19},  // SHA-224 by its own identifier
        {0x4C03, {0x661E, 0x661E, 256, 0}, TRUE, 0x661E, 32u << 19},  // GOST imitation key
        {0x4C07, {0x800C, 0x660E, 128, 0}, TRUE, 0x660E, 128u << 16},
        {0x4C07, {0x661E, 0x6631, 256, 0}, TRUE, 0x6631, 256u << 16},
        {0x4C02, {0x800C, 0x660E, 128, 0}, FALSE, 0, 0},
    };
    for (const Case &c : cases) {
        ALG_ID algId = 0;
        DWORD flags = 0;
        EXPECT_EQ(getTLSKeysAlgIdByPseudo(c.pseudo, &algId, &flags, &c.suite), c.ok) << std::hex << c.pseudo;
        EXPECT_EQ(algId, c.algId) << std::hex << c.pseudo << " " << c.suite.macAlgId;
        EXPECT_EQ(flags, c.flags) << std::hex << c.pseudo << " " << c.suite.macAlgId;
    }
    ALG_ID algId = 0;
    DWORD flags = 0;
    EXPECT_FALSE(getTLSKeysAlgIdByPseudo(0x4C07, &algId, &flags, nullptr)) << "no suite";
}

// A call with an arena on the process's default provider.
class OnDefaultProvider {
public:
    OnDefaultProvider() : arena_(Init(&ctx_)) {}
    _KV_CALL_CTX_ *ctx() { return &ctx_; }

private:
    static _KV_CALL_CTX_ *Init(_KV_CALL_CTX_ *ctx) {
        rInitCallCtx(ctx, KvGetDefaultCSP());
        return ctx;
    }
    _KV_CALL_CTX_ ctx_{};
    zt::provider::ScopedScratchArena arena_;
};

std::string DefaultOf(_KV_CALL_CTX_ *ctx, DWORD kind) {
    CRYPT_PARAMS_ENTRY *entry = ConnectContainerCryptParams_2(ctx, kind, nullptr);
    return entry != nullptr ? Dotted(entry->row->oid) : "none";
}

std::vector<std::string> Enumerate(_KV_CALL_CTX_ *ctx, DWORD kind, CRYPT_PARAMS *const *filter = nullptr,
                                   DWORD filterCount = 0) {
    std::vector<std::string> oids;
    for (DWORD i = 0;; ++i) {
        char text[64];
        DWORD length = sizeof text;
        if (!EnumContainerCryptParams(ctx, filter, filterCount, kind, &length, text, i)) {
            EXPECT_EQ(rGetLastError(ctx), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
            return oids;
        }
        EXPECT_EQ(length, std::string(text).size() + 1);
        oids.push_back(text);
    }
}

// The record of 1.2.643.2.2.31.3, as a caller holding it apart from the store would pass it.
const KV_OID *CipherC() {
    static const DWORD record[] = {7, 1, 2, 643, 2, 2, 31, 3};
    return reinterpret_cast<const KV_OID *>(record);
}

const std::vector<std::pair<DWORD, std::string>> kBuiltInDefaults = {
    {30, "1.2.643.2.2.30.1"}, {31, "1.2.643.2.2.31.1"},    {50, "1.2.643.7.1.2.5.1.1"},
    {36, "1.2.643.2.2.35.1"}, {37, "1.2.643.2.2.36.0"},    {46, "1.2.643.2.2.35.1"},
    {47, "1.2.643.2.2.36.0"}, {38, "1.2.643.7.1.2.1.2.1"}, {39, "1.2.643.7.1.2.1.2.1"},
};

TEST(ParamStore, WithoutConfigurationTheNineKindsHaveTheirBuiltInDefaults) {
    RunInFreshProcess([] {
        OnDefaultProvider call;
        ASSERT_NE(call.ctx()->provider, nullptr);
        for (const auto &[kind, oid] : kBuiltInDefaults) EXPECT_EQ(DefaultOf(call.ctx(), kind), oid) << kind;
        // Only the defaults are built at start; one default mark per kind.
        std::map<DWORD, int> marks;
        for (CRYPT_PARAMS_ENTRY *e = call.ctx()->provider->paramsHead; e != nullptr; e = e->next) {
            EXPECT_EQ(e->linkState, CRYPT_PARAMS_ENTRY_LINKED);
            const bool isDefault = (e->flags & CRYPT_PARAMS_FLAG_DEFAULT) != 0;
            marks[e->kind] += isDefault ? 1 : 0;
            EXPECT_EQ(e->params != nullptr, isDefault) << Dotted(e->row->oid) << " kind " << e->kind;
        }
        for (const auto &[kind, count] : marks) EXPECT_EQ(count, 1) << kind;
    });
}

TEST(ParamStore, TheConfiguredCipherDefaultIsTakenWhenItIsAnOid) {
    for (const auto &[text, expected] : {std::pair<std::string, std::string>{"1.2.643.2.2.31.3", "1.2.643.2.2.31.3"},
                                         {"not an oid", "1.2.643.2.2.31.1"},
                                         {"1.2.643.2.2.30.1", "1.2.643.2.2.31.1"}}) {
        SCOPED_TRACE(text);
        RunInFreshProcess([&] {
            ASSERT_EQ(support_registry_put_string("\\config\\OID\\cipher", text.c_str()), 0u);
            OnDefaultProvider call;
            EXPECT_EQ(DefaultOf(call.ctx(), 31), expected);
            EXPECT_EQ(DefaultOf(call.ctx(), 50), "1.2.643.7.1.2.5.1.1");
        });
    }
}

TEST(ParamStore, EnumerationListsTheVisibleSetsOfAKindInTableOrder) {
    RunInFreshProcess([] {
        OnDefaultProvider call;
        _KV_CALL_CTX_ *ctx = call.ctx();
        const auto cipher = Enumerate(ctx, 31);
        EXPECT_EQ(cipher.size(), 14u);
        EXPECT_EQ(std::count(cipher.begin(), cipher.end(), "1.2.643.2.2.31.0"), 0) << "hidden";
        const auto sign2012 = Enumerate(ctx, 46);
        ASSERT_FALSE(sign2012.empty());
        EXPECT_EQ(sign2012.front(), "1.2.643.2.2.35.1");
        EXPECT_EQ(sign2012.size(), 9u);
        EXPECT_TRUE(Enumerate(ctx, 49).empty()) << "its only set is hidden";

        // Lengths: the longest OID without a buffer, the needed one for a short buffer, nothing for 0.
        DWORD length = 0;
        ASSERT_TRUE(EnumContainerCryptParams(ctx, nullptr, 0, 31, &length, nullptr, 0));
        EXPECT_EQ(length, sizeof "1.2.643.7.1.2.5.1.1");
        char text[32] = "untouched";
        length = 5;
        EXPECT_FALSE(EnumContainerCryptParams(ctx, nullptr, 0, 31, &length, text, 0));
        EXPECT_EQ(rGetLastError(ctx), static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(length, sizeof "1.2.643.2.2.31.1");
        length = 0;
        EXPECT_TRUE(EnumContainerCryptParams(ctx, nullptr, 0, 31, &length, text, 0));
        EXPECT_STREQ(text, "untouched");

        // A filter keeps the sets named by its objects.
        CRYPT_PARAMS *filter[] = {connect_container_lpcrypt_params(ctx, 31, nullptr), nullptr,
                                  connect_container_lpcrypt_params(ctx, 0, CipherC())};
        ASSERT_NE(filter[0], nullptr);
        ASSERT_NE(filter[2], nullptr);
        EXPECT_EQ(Enumerate(ctx, 31, filter, 3), (std::vector<std::string>{"1.2.643.2.2.31.1", "1.2.643.2.2.31.3"}));
    });
}

TEST(ParamStore, ADefaultChangesOnlyToASetOfItsKindAndCanBeStored) {
    RunInFreshProcess([] {
        OnDefaultProvider call;
        _KV_CALL_CTX_ *ctx = call.ctx();
        CRYPT_CSP *csp = ctx->provider;
        const KV_OID *cipherA = ConnectContainerCryptParams_2(ctx, 31, nullptr)->row->oid;
        EXPECT_FALSE(ResetDefaultParamTo(ctx, 30, cipherA));
        EXPECT_EQ(rGetLastError(ctx), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_FALSE(ResetDefaultParamTo(ctx, 49 + 100, cipherA)) << "a kind without default";
        EXPECT_EQ(DefaultOf(ctx, 30), "1.2.643.2.2.30.1");

        // Kind 53 takes no configured default; changing it builds the new curve on the spot.
        const KV_OID *p384 = nullptr;
        for (CRYPT_PARAMS_ENTRY *e = csp->paramsHead; e != nullptr; e = e->next)
            if (e->kind == 53 && Dotted(e->row->oid) == "1.3.132.0.34") p384 = e->row->oid;
        ASSERT_NE(p384, nullptr);
        ASSERT_TRUE(ResetDefaultParamTo(ctx, 53, p384));
        CRYPT_PARAMS *params = connect_container_lpcrypt_params(ctx, 53, nullptr);
        ASSERT_NE(params, nullptr);
        EXPECT_EQ(Dotted(params->oid), "1.3.132.0.34");
        ASSERT_NE(params->curve, nullptr);
        EXPECT_NE(params->second.pointTable, nullptr);

        // Stored: the value under the kind's name, read again by the next process.
        const KV_OID *cipherC = CipherC();
        ASSERT_TRUE(ResetDefaultParamToAndStore(ctx, 31, cipherC, "1.2.643.2.2.31.3"));
        EXPECT_EQ(DefaultOf(ctx, 31), "1.2.643.2.2.31.3");
        char text[64];
        DWORD length = sizeof text;
        ASSERT_EQ(support_registry_get_string("\\config\\OID\\cipher", &length, text), 0u);
        EXPECT_STREQ(text, "1.2.643.2.2.31.3");
        EXPECT_FALSE(ResetDefaultParamToAndStore(ctx, 31, nullptr, "1.2.643.2.2.31.3"));
        EXPECT_FALSE(ResetDefaultParamToAndStore(ctx, 30, cipherC, "1.2.643.2.2.31.3"));
        EXPECT_EQ(rGetLastError(ctx), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        length = sizeof text;
        EXPECT_NE(support_registry_get_string("\\config\\OID\\hash", &length, text), 0u)
            << "nothing written for a refused change";
    });
}

// k·G through the set's point table equals k·G computed without it.
void ExpectTableMultipleOfBase(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, const std::string &oid) {
    const EllipticCurve *curve = params->curve;
    std::vector<BYTE> k(curve->len, 0);
    for (DWORD i = 0; i + 8 < curve->len; ++i) k[i] = static_cast<BYTE>(0x5A ^ (i * 37));
    EllipticPoint *viaTable = CreateEllipticPoint(ctx, nullptr, nullptr, nullptr, curve->len);
    EllipticPoint *plain = CreateEllipticPoint(ctx, nullptr, nullptr, nullptr, curve->len);
    const auto *words = reinterpret_cast<const DWORD *>(k.data());
    ASSERT_EQ(EllipticTabMultiple(ctx, curve, viaTable, params->second.pointTable->data, words, EC_TAB_COMB), 1) << oid;
    ASSERT_EQ(EllipticTabMultiple(ctx, curve, plain, nullptr, words, EC_TAB_COMB), 1) << oid;
    ASSERT_EQ(NormalizeElPointToWeierstrass(ctx, curve, viaTable), 1);
    ASSERT_EQ(NormalizeElPointToWeierstrass(ctx, curve, plain), 1);
    EXPECT_EQ(std::memcmp(viaTable->x, plain->x, curve->len), 0) << oid;
    EXPECT_EQ(std::memcmp(viaTable->y, plain->y, curve->len), 0) << oid;
    DestroyEllipticPoint(ctx, viaTable);
    DestroyEllipticPoint(ctx, plain);
}

void ConnectEveryEntry(CRYPT_CSP *csp, DWORD noPrecomputation) {
    _KV_CALL_CTX_ ctx{};
    rInitCallCtx(&ctx, csp);
    zt::provider::ScopedScratchArena arena(&ctx);
    int rows = 0;
    for (CRYPT_PARAMS_ENTRY *e = ctx.provider->paramsHead; e != nullptr; e = e->next, ++rows) {
        const std::string oid = Dotted(e->row->oid) + " kind " + std::to_string(e->kind);
        CRYPT_PARAMS *params = ConnectCryptParams(&ctx, e);
        ASSERT_NE(params, nullptr) << oid;
        EXPECT_EQ(ConnectCryptParams(&ctx, e), params) << "made once";
        EXPECT_EQ(params->entry, e);
        EXPECT_EQ(params->kind, e->kind);
        EXPECT_EQ(params->oid, e->row->oid);
        const auto *blob = static_cast<const DataBlob *>(params->tables);
        switch (e->kind) {
        case 30:
            EXPECT_EQ(VerifyMem32_DWORD(params->second.startVector->data, 8, params->second.startVector->checksum), 1);
            [[fallthrough]];
        case 31:
        case 50:
        case 52:
            ASSERT_EQ(blob->length, GOST_SBOX_EXPANDED_BYTES) << oid;
            EXPECT_EQ(VerifyMem32_DWORD(blob->data, blob->length >> 2, blob->checksum), 1) << oid;
            if (e->kind != 30) {
                EXPECT_EQ(params->second.keyMeshing, e->row->keyMeshing) << oid;
            }
            break;
        case 48:
            ASSERT_EQ(blob->length, 16391u);
            EXPECT_EQ(VerifyMem32_DWORD(blob->data, blob->length >> 2, blob->checksum), 1);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(CryptParamsStreebogTables(params)) % 8, 0u);
            break;
        case 51:
            EXPECT_NE(static_cast<const KuznyechikTables *>(params->tables)->encrypt, nullptr);
            break;
        case 49:
            EXPECT_EQ(params->tables, nullptr);
            break;
        default:
            ASSERT_TRUE(IsCurveKind(e->kind));
            ASSERT_NE(params->curve, nullptr) << oid;
            EXPECT_EQ(IsEllipticPoint_Common(&ctx, params->curve->basePoint, params->curve), 1) << oid;
            EXPECT_EQ(params->second.pointTable != nullptr, noPrecomputation == 0) << oid;
            EXPECT_EQ((e->flags & CRYPT_PARAMS_FLAG_PRECOMPUTED) != 0, noPrecomputation == 0) << oid;
            if (params->second.pointTable != nullptr) ExpectTableMultipleOfBase(&ctx, params, oid);
            break;
        }
    }
    EXPECT_EQ(rows, 82);
    EXPECT_EQ(ConnectCryptParams(&ctx, nullptr), nullptr);
}

void ConnectEveryRow(DWORD noPrecomputation) {
    KvDefaultCSP owner;
    KvC_CONFIG_ config{};
    config.size = KVC_CONFIG_DEFAULT_SIZE;
    ASSERT_EQ(KvCGetDefaultConfig(&config, 0), 0u);
    config.TesterPeriod = 0;
    config.noPrecomputation = noPrecomputation;
    ASSERT_EQ(KvCCreateProvider(&owner, &config), 0u);
    CRYPT_CSP *csp = owner.provider.load();
    ConnectEveryEntry(csp, noPrecomputation);
    // The teardown frees every set with its tables, curve and point table.
    auto destroy = reinterpret_cast<decltype(&KvCDestroyProvider)>(csp->table.KvCDestroyProvider);
    EXPECT_EQ(destroy(csp), 0u);
    EXPECT_EQ(csp->paramsHead, nullptr);
}

TEST(ParamStore, EveryRowConnectsWithPointTables) {
    RunInFreshProcess([] { ConnectEveryRow(0); });
}

TEST(ParamStore, EveryRowConnectsWithoutPointTables) {
    RunInFreshProcess([] { ConnectEveryRow(1); });
}

}  // namespace
