// Key agreement and session-key blobs through the provider's forwarders: the published VKO values of
// GOST R 34.10-2012 (RFC 7836) from a peer's public blob imported under an own pair, simple blobs exported
// under one side's agreed key and imported under the other's, the ECDH secret on P-256 and P-384 against
// OpenSSL, and the refusals of the simple-blob reader and of the algorithm change of agreed keys.
#include <gtest/gtest.h>

// The peer keys use OpenSSL's EC_KEY interface, deprecated but simplest for raw key values.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <string>
#include <vector>

#include <gost/foreign.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <math/curve.h>
#include <support/lasterror.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "gost_engine.h"
#include "provider/arena.h"
#include "provider/key_blobs.h"
#include "provider/key_pairs.h"
#include "provider/session_key.h"
#include "provider/tls_master.h"
#include "key_values.h"
#include "vectors.h"
#include "provider_contexts.h"

namespace {

using Bytes = std::vector<BYTE>;
using zt::provider::testing::VerifyContext;
using zt::testing::FromHex;
using zt::testing::Vector;
using zt::testing::VectorsOf;

constexpr DWORD kSimpleBlob = 1;
constexpr DWORD kIv = 1;  // KP_IV
constexpr DWORD kAlgId = 7;  // KP_ALGID
constexpr DWORD kCipherOid = 104;  // KP_CIPHEROID
const char kSet512A[] = "1.2.643.7.1.2.1.2.1";

const KvFunctionTable *Table() { return KvCSP_GetFunctionTable(); }

void PutWord(Bytes &b, DWORD v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
}

Bytes OidDer(const std::string &dotted) {
    std::vector<DWORD> arcs;
    size_t at = 0;
    while (at <= dotted.size()) {
        const size_t dot = dotted.find('.', at);
        arcs.push_back(static_cast<DWORD>(std::stoul(dotted.substr(at, dot - at))));
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    Bytes content;
    auto put = [&](DWORD arc) {
        Bytes tmp{static_cast<BYTE>(arc & 0x7F)};
        while (arc >>= 7) tmp.insert(tmp.begin(), static_cast<BYTE>(0x80 | (arc & 0x7F)));
        content.insert(content.end(), tmp.begin(), tmp.end());
    };
    put(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
    Bytes der{0x06, static_cast<BYTE>(content.size())};
    der.insert(der.end(), content.begin(), content.end());
    return der;
}

// A PUBLICKEYBLOB: head, parameter DER (GOST: a SEQUENCE of the curve OID; ECDSA: the named curve), X and Y
// little-endian.
Bytes PublicBlob(ALG_ID algId, const std::string &curveOid, const Bytes &xy) {
    Bytes blob{6, 0x20, 0, 0};
    PutWord(blob, algId);
    PutWord(blob, CRYPT_KEY_PAIR_MAGIC);
    PutWord(blob, static_cast<DWORD>(8 * xy.size()));
    const Bytes oid = OidDer(curveOid);
    if (algId != CALG_ECDSA) {
        blob.push_back(0x30);
        blob.push_back(static_cast<BYTE>(oid.size()));
    }
    blob.insert(blob.end(), oid.begin(), oid.end());
    blob.insert(blob.end(), xy.begin(), xy.end());
    return blob;
}

// One side of an agreement: a verify context with an exchange key of known value.
class Side {
public:
    Side() { Reset(); }
    void Reset() {
        context_ = std::make_unique<VerifyContext>(80);
        prov_ = context_->handle();
    }
    HCRYPTPROV prov() const { return prov_; }
    _KV_CALL_CTX_ *ctx() { return context_->ctx(); }

    // Installs a private key (little-endian bytes) as the context's key of the algorithm.
    bool Install(ALG_ID algId, const std::string &oid, const Bytes &d, DWORD attributes = 0) {
        _KV_CALL_CTX_ *c = ctx();
        zt::provider::ScopedScratchArena arena(c);
        zt::provider::KvOidBuffer parsed;
        if (!zt::provider::TextToOid(oid.c_str(), &parsed)) return false;
        CRYPT_PARAMS *params = connect_container_lpcrypt_params(c, 0, parsed.AsOid());
        if (params == nullptr || params->curve == nullptr) return false;
        Bytes value = d;
        value.resize(params->curve->len, 0);
        KeyMaterial *material =
            CreateUserKeyMaterial(c, context_->container()->generator, value.data(), static_cast<DWORD>(value.size()),
                                  KEY_OPTION_MASK, KEY_MASK_MULGFQ, params->oid, 0);
        if (material == nullptr) return false;
        CRYPT_KEY_OBJECT *key = CreateCommonKeyFromImportedEllipticPrivateKeyMaterial(
            c, context_->container(), material, algId, attributes, parsed.AsOid(), nullptr, 0);
        if (key == nullptr) return false;
        DestroyCryptObject(c, context_->container(), &key->header);
        return true;
    }
    HCRYPTKEY UserKey(DWORD keySpec = AT_KEYEXCHANGE) {
        HCRYPTKEY key = 0;
        EXPECT_TRUE(Table()->CPGetUserKey(prov_, keySpec, &key)) << std::hex << GetLastError();
        return key;
    }
    // The import's result: the key, or 0 with the code in *error.
    HCRYPTKEY Import(const Bytes &blob, HCRYPTKEY importKey, DWORD flags = 0, DWORD *error = nullptr) {
        HCRYPTKEY key = 0;
        SetLastError(0);
        const BOOL ok =
            Table()->CPImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), importKey, flags, &key);
        if (error != nullptr) *error = ok ? 0 : GetLastError();
        return ok ? key : 0;
    }
    Bytes Export(HCRYPTKEY key, HCRYPTKEY exportKey, DWORD type, DWORD flags = 0) {
        DWORD length = 0;
        EXPECT_TRUE(Table()->CPExportKey(prov_, key, exportKey, type, flags, nullptr, &length))
            << std::hex << GetLastError();
        Bytes blob(length);
        EXPECT_TRUE(Table()->CPExportKey(prov_, key, exportKey, type, flags, blob.data(), &length))
            << std::hex << GetLastError();
        blob.resize(length);
        return blob;
    }
    bool SetWord(HCRYPTKEY key, DWORD param, DWORD value) {
        return Table()->CPSetKeyParam(prov_, key, param, reinterpret_cast<const BYTE *>(&value), 0) != FALSE;
    }
    bool SetBytes(HCRYPTKEY key, DWORD param, const Bytes &value) {
        return Table()->CPSetKeyParam(prov_, key, param, value.data(), 0) != FALSE;
    }
    // The plain value of a key's current key material (GOST: the context's current key; foreign: its key).
    Bytes KeyValue(HCRYPTKEY handle) { return zt::provider::testing::SessionKeyValue(ctx(), handle); }
    // The codes of the core functions, which the entries' fixed error sets would narrow: KP_ALGID set on a key,
    // and an import without an import key.
    DWORD CoreSetAlgId(HCRYPTKEY handle, DWORD value) {
        _KV_CALL_CTX_ *c = ctx();
        void *object = KvCSPGetHandle(c, static_cast<DWORD>(handle), CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_WRITE);
        if (object == nullptr) return 0xFFFFFFFFu;
        rSetLastError(c, 0);
        const BOOL ok = SetSessionKeyParam(c, context_->container(), static_cast<CRYPT_KEY_OBJECT *>(object), kAlgId,
                                           reinterpret_cast<const BYTE *>(&value));
        const DWORD code = ok ? 0 : c->lastError;
        KvCSPReleaseHandle(c, static_cast<_CRYPT_OBJECT_HEADER_ *>(object), CRWLOCK_WRITE);
        return code;
    }
    DWORD CoreExportCode(HCRYPTKEY keyHandle, HCRYPTKEY exportHandle, DWORD flags) {
        _KV_CALL_CTX_ *c = ctx();
        void *key = KvCSPGetHandle(c, static_cast<DWORD>(keyHandle), CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_WRITE);
        void *exportKey = KvCSPGetHandle(c, static_cast<DWORD>(exportHandle), CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_WRITE);
        DWORD length = 0;
        rSetLastError(c, 0);
        const BOOL ok = key != nullptr && exportKey != nullptr &&
                        ExportKey(c, context_->container(), static_cast<CRYPT_KEY_OBJECT *>(key),
                                  static_cast<CRYPT_KEY_OBJECT *>(exportKey), kSimpleBlob, flags, nullptr, &length);
        if (exportKey != nullptr) KvCSPReleaseHandle(c, static_cast<_CRYPT_OBJECT_HEADER_ *>(exportKey), CRWLOCK_WRITE);
        if (key != nullptr) KvCSPReleaseHandle(c, static_cast<_CRYPT_OBJECT_HEADER_ *>(key), CRWLOCK_WRITE);
        return ok ? 0 : c->lastError;
    }
    DWORD CoreImport(const Bytes &blob, HCRYPTKEY importHandle = 0) {
        _KV_CALL_CTX_ *c = ctx();
        void *importKey = importHandle == 0 ? nullptr
                                            : KvCSPGetHandle(c, static_cast<DWORD>(importHandle),
                                                             CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_WRITE);
        rSetLastError(c, 0);
        CRYPT_KEY_OBJECT *key = ImportKey(c, context_->container(), blob.data(), static_cast<DWORD>(blob.size()),
                                          static_cast<CRYPT_KEY_OBJECT *>(importKey), 0);
        EXPECT_EQ(key, nullptr);
        if (importKey != nullptr) KvCSPReleaseHandle(c, static_cast<_CRYPT_OBJECT_HEADER_ *>(importKey), CRWLOCK_WRITE);
        return c->lastError;
    }
    Bytes Encrypt(HCRYPTKEY key, Bytes data) {
        DWORD length = static_cast<DWORD>(data.size());
        data.resize(data.size() + 16);
        EXPECT_TRUE(Table()->CPEncrypt(prov_, key, 0, TRUE, 0, data.data(), &length, static_cast<DWORD>(data.size())))
            << std::hex << GetLastError();
        data.resize(length);
        return data;
    }

private:
    std::unique_ptr<VerifyContext> context_;
    HCRYPTPROV prov_ = 0;
};

// The agreed key of own (installed) and the peer's public point, with the UKM as its IV.
HCRYPTKEY Agree(Side &side, const Bytes &peerBlob, const Bytes &ukm, DWORD *error = nullptr) {
    const HCRYPTKEY own = side.UserKey();
    const HCRYPTKEY agreed = side.Import(peerBlob, own, 0, error);
    if (agreed != 0) {
        EXPECT_TRUE(side.SetBytes(agreed, kIv, ukm)) << std::hex << GetLastError();
    }
    return agreed;
}

TEST(KeyAgreement, PublishedVkoValuesComeFromAPeerBlobUnderTheOwnPair) {
    int checked = 0;
    for (const char *section : {"VKO-GOSTR3410-2012-256", "VKO-GOSTR3410-2012-512"}) {
        const bool wide = std::string(section).find("-512") != std::string::npos;
        for (const Vector &v : VectorsOf("kdf.vec", section)) {
            SCOPED_TRACE(section);
            ASSERT_EQ(v.Text("Curve"), "id-tc26-gost-3410-2012-512-paramSetA");
            // Both directions give the same KEK.
            for (int direction = 0; direction < 2; ++direction) {
                Side side;
                const Bytes own = v.Hex(direction == 0 ? "PrivA" : "PrivB");
                const Bytes peer = v.Hex(direction == 0 ? "PubB" : "PubA");
                ASSERT_TRUE(side.Install(0xAA42, kSet512A, own)) << std::hex << side.ctx()->lastError;
                DWORD error = 0;
                const HCRYPTKEY agreed = Agree(side, PublicBlob(0x2E3D, kSet512A, peer), v.Hex("UKM"), &error);
                ASSERT_NE(agreed, 0u) << std::hex << error;
                DWORD algId = 0, size = sizeof algId;
                ASSERT_TRUE(
                    Table()->CPGetKeyParam(side.prov(), agreed, kAlgId, reinterpret_cast<BYTE *>(&algId), &size, 0));
                EXPECT_EQ(algId, CALG_AGREED_KEY);
                ASSERT_TRUE(side.SetWord(agreed, kAlgId, wide ? 0x6622 : 0x661E)) << std::hex << GetLastError();
                EXPECT_EQ(side.KeyValue(agreed), v.Hex("Out"));
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 4);
}

// Two sides on one curve, each with the other's public blob.
struct Pair {
    Side a, b;
    HCRYPTKEY agreedA = 0, agreedB = 0;
    // The written public blobs carry the family's signature algorithm, as a peer's blob does.
    Pair(ALG_ID algId, const char *oid, const Bytes &dA, const Bytes &dB, const Bytes &ukm) {
        EXPECT_TRUE(a.Install(algId, oid, dA));
        EXPECT_TRUE(b.Install(algId, oid, dB));
        const Bytes pubA = a.Export(a.UserKey(), 0, 6);
        const Bytes pubB = b.Export(b.UserKey(), 0, 6);
        agreedA = Agree(a, pubB, ukm);
        agreedB = Agree(b, pubA, ukm);
    }
};

Bytes Pattern(size_t n, BYTE start) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(start + 7 * i);
    return b;
}

TEST(KeyAgreement, SimpleBlobsTravelBetweenTheTwoAgreedKeys) {
    const Bytes ukm = FromHex("1d80603c8544c727");
    struct Case {
        ALG_ID exportId;
    } cases[] = {{0x661F}, {0x6620}, {0x6621}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.exportId);
        Pair pair(0xAA46, "1.2.643.7.1.2.1.1.1", Pattern(32, 3), Pattern(32, 11), ukm);
        ASSERT_NE(pair.agreedA, 0u);
        ASSERT_NE(pair.agreedB, 0u);
        ASSERT_TRUE(pair.a.SetWord(pair.agreedA, kAlgId, c.exportId)) << std::hex << GetLastError();
        ASSERT_TRUE(pair.b.SetWord(pair.agreedB, kAlgId, c.exportId)) << std::hex << GetLastError();
        // The session key to send.
        HCRYPTKEY session = 0;
        ASSERT_TRUE(Table()->CPGenKey(pair.a.prov(), 0x661E, CRYPT_EXPORTABLE, &session)) << std::hex << GetLastError();
        const Bytes blob = pair.a.Export(session, pair.agreedA, kSimpleBlob);
        ASSERT_GE(blob.size(), 60u);
        EXPECT_EQ(blob[0], 1);
        EXPECT_EQ(blob[1], 0x20);
        EXPECT_EQ(Bytes(blob.begin() + 16, blob.begin() + 24), ukm) << "the UKM is the agreed key's IV";
        // The receiver sets the same UKM and unwraps.
        DWORD error = 0;
        const HCRYPTKEY received = pair.b.Import(blob, pair.agreedB, 0, &error);
        ASSERT_NE(received, 0u) << std::hex << error;
        EXPECT_EQ(pair.a.KeyValue(session), pair.b.KeyValue(received));
        const Bytes iv = Pattern(8, 50);
        ASSERT_TRUE(pair.a.SetBytes(session, kIv, iv));
        ASSERT_TRUE(pair.b.SetBytes(received, kIv, iv));
        EXPECT_EQ(pair.a.Encrypt(session, Pattern(40, 1)), pair.b.Encrypt(received, Pattern(40, 1)));
        // The short form without the magic is read as well.
        Bytes shortForm = blob;
        shortForm.erase(shortForm.begin() + 8, shortForm.begin() + 12);
        shortForm[1] = 0;
        const HCRYPTKEY again = pair.b.Import(shortForm, pair.agreedB, 0, &error);
        ASSERT_NE(again, 0u) << std::hex << error;
        EXPECT_EQ(pair.b.KeyValue(again), pair.a.KeyValue(session));
        // A vendor-class id in the blob becomes the key's id.
        Bytes vendorBlob = blob;
        vendorBlob[4] = 0x2F;
        vendorBlob[5] = 0xC6;
        const HCRYPTKEY vendor = pair.b.Import(vendorBlob, pair.agreedB, 0, &error);
        ASSERT_NE(vendor, 0u) << std::hex << error;
        DWORD algId = 0, size = sizeof algId;
        ASSERT_TRUE(Table()->CPGetKeyParam(pair.b.prov(), vendor, kAlgId, reinterpret_cast<BYTE *>(&algId), &size, 0));
        EXPECT_EQ(algId, CALG_UEC_MASTER_LOCAL);
        // Any changed byte of the encrypted key or the MAC is refused, and no key is made.
        for (size_t at : {24u, 40u, 55u, 56u, 59u}) {
            Bytes bad = blob;
            bad[at] ^= 0x01;
            ASSERT_TRUE(pair.b.SetBytes(pair.agreedB, kIv, ukm));
            EXPECT_EQ(pair.b.Import(bad, pair.agreedB, 0, &error), 0u) << at;
            EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_DATA)) << at;
        }
        // The upper half of the wrap field does not switch the MAC check off.
        Bytes bypass = blob;
        bypass[14] = 0x1F;
        bypass[15] = 0x60;
        bypass[57] ^= 0x10;
        EXPECT_EQ(pair.b.Import(bypass, pair.agreedB, 0, &error), 0u);
        EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_DATA));
    }
}

TEST(KeyAgreement, AgreedKeysFailOnMismatchedSetsAndRefuseWideIdsOnShortPairs) {
    Side side;
    ASSERT_TRUE(side.Install(0xAA46, "1.2.643.7.1.2.1.1.1", Pattern(32, 5)));
    Side other;
    ASSERT_TRUE(other.Install(0xAA46, "1.2.643.7.1.2.1.1.2", Pattern(32, 9)));
    const Bytes foreignSet = other.Export(other.UserKey(), 0, 6);
    DWORD error = 0;
    EXPECT_EQ(Agree(side, foreignSet, Pattern(8, 1), &error), 0u);
    EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_TYPE));

    Side peer;
    ASSERT_TRUE(peer.Install(0xAA46, "1.2.643.7.1.2.1.1.1", Pattern(32, 9)));
    const HCRYPTKEY agreed = Agree(side, peer.Export(peer.UserKey(), 0, 6), Pattern(8, 1), &error);
    ASSERT_NE(agreed, 0u) << std::hex << error;
    struct Change {
        DWORD value;
        DWORD code;
    } changes[] = {{0x6622, static_cast<DWORD>(NTE_BAD_ALGID)},
                   {0x6630, static_cast<DWORD>(NTE_BAD_TYPE)},
                   {0x801E, static_cast<DWORD>(NTE_BAD_TYPE)}};
    for (const Change &change : changes)
        EXPECT_EQ(side.CoreSetAlgId(agreed, change.value), change.code) << std::hex << change.value;
    EXPECT_TRUE(side.SetWord(agreed, kAlgId, 0x661E));
    EXPECT_EQ(side.KeyValue(agreed).size(), 32u);
}

TEST(KeyAgreement, SimpleBlobFramesAreCheckedBeforeAnyUnwrap) {
    Pair pair(0xAA46, "1.2.643.7.1.2.1.1.1", Pattern(32, 3), Pattern(32, 11), Pattern(8, 70));
    ASSERT_TRUE(pair.a.SetWord(pair.agreedA, kAlgId, 0x661F));
    ASSERT_TRUE(pair.b.SetWord(pair.agreedB, kAlgId, 0x661F));
    HCRYPTKEY session = 0;
    ASSERT_TRUE(Table()->CPGenKey(pair.a.prov(), 0x661E, CRYPT_EXPORTABLE, &session));
    const Bytes blob = pair.a.Export(session, pair.agreedA, kSimpleBlob);
    auto with = [&](size_t at, BYTE value) {
        Bytes b = blob;
        b[at] = value;
        return b;
    };
    struct Case {
        const char *what;
        Bytes blob;
        DWORD flags;
        DWORD code;
    } cases[] = {
        {"59 bytes", Bytes(blob.begin(), blob.begin() + 59), 0, static_cast<DWORD>(NTE_BAD_DATA)},
        {"15 bytes", Bytes(blob.begin(), blob.begin() + 15), 0, static_cast<DWORD>(NTE_BAD_ALGID)},
        {"version 3", with(1, 3), 0, static_cast<DWORD>(NTE_BAD_DATA)},
        {"version 0x22", with(1, 0x22), 0, static_cast<DWORD>(NTE_BAD_DATA)},
        {"version 1", with(1, 1), 0, static_cast<DWORD>(NTE_BAD_DATA)},
        {"KExp15 magic under 0x20", with(8, 0xFF), 0, static_cast<DWORD>(NTE_BAD_DATA)},
        {"no parameters", Bytes(blob.begin(), blob.begin() + 60), 0, static_cast<DWORD>(NTE_BAD_DATA)},
        {"unknown parameter OID", with(blob.size() - 1, static_cast<BYTE>(blob.back() + 0x40)), 0,
         static_cast<DWORD>(NTE_BAD_DATA)},
        {"wrapped 512-bit key on a copy", with(5, 0x66), 0x40, static_cast<DWORD>(NTE_BAD_FLAGS)},
        {"RSA blob algorithm", with(4, 0x00), 0, static_cast<DWORD>(NTE_BAD_KEY)},
    };
    cases[8].blob[4] = 0x22;
    for (const Case &c : cases) {
        DWORD error = 0;
        EXPECT_EQ(pair.b.Import(c.blob, pair.agreedB, c.flags, &error), 0u) << c.what;
        EXPECT_EQ(error, c.code) << c.what;
    }
    EXPECT_EQ(pair.b.CoreImport(blob), static_cast<DWORD>(NTE_BAD_KEY_STATE));
    DWORD error = 0;
    // After all refusals the blob itself still imports.
    EXPECT_NE(pair.b.Import(blob, pair.agreedB, 0, &error), 0u) << std::hex << error;
}

Bytes IvOf(Side &side, HCRYPTKEY key) {
    Bytes iv(8);
    DWORD length = static_cast<DWORD>(iv.size());
    EXPECT_TRUE(Table()->CPGetKeyParam(side.prov(), key, kIv, iv.data(), &length, 0)) << std::hex << GetLastError();
    return iv;
}

TEST(KeyAgreement, WorkOnACopyLeavesTheExchangeKeysIvAlone) {
    Pair pair(0xAA46, "1.2.643.7.1.2.1.1.1", Pattern(32, 3), Pattern(32, 11), Pattern(8, 70));
    HCRYPTKEY session = 0;
    ASSERT_TRUE(Table()->CPGenKey(pair.a.prov(), 0x661E, CRYPT_EXPORTABLE, &session));
    // A copy cannot be made of an agreement still to compute.
    EXPECT_EQ(pair.a.CoreExportCode(session, pair.agreedA, 0x40), static_cast<DWORD>(NTE_BAD_FLAGS));
    // 0x661E computes the agreed key now; the export id then starts it over with a fresh IV.
    for (Side *side : {&pair.a, &pair.b}) {
        const HCRYPTKEY agreed = side == &pair.a ? pair.agreedA : pair.agreedB;
        ASSERT_TRUE(side->SetWord(agreed, kAlgId, 0x661E));
        ASSERT_TRUE(side->SetWord(agreed, kAlgId, 0x661F));
    }
    const Bytes ivA = IvOf(pair.a, pair.agreedA);
    const Bytes first = pair.a.Export(session, pair.agreedA, kSimpleBlob, 0x40);
    const Bytes second = pair.a.Export(session, pair.agreedA, kSimpleBlob, 0x40);
    EXPECT_EQ(first, second) << "the same UKM and key twice";
    EXPECT_EQ(IvOf(pair.a, pair.agreedA), ivA);
    const Bytes ivB = IvOf(pair.b, pair.agreedB);
    DWORD error = 0;
    const HCRYPTKEY received = pair.b.Import(first, pair.agreedB, 0x40, &error);
    ASSERT_NE(received, 0u) << std::hex << error;
    EXPECT_EQ(pair.b.KeyValue(received), pair.a.KeyValue(session));
    EXPECT_EQ(IvOf(pair.b, pair.agreedB), ivB);
    // Without the flag the exchange key starts over with a fresh IV after each blob.
    pair.a.Export(session, pair.agreedA, kSimpleBlob);
    EXPECT_NE(IvOf(pair.a, pair.agreedA), ivA);
}

TEST(KeyAgreement, AlgorithmChangesOfPlainKeysFollowTheirClasses) {
    Side side;
    HCRYPTKEY key = 0;
    ASSERT_TRUE(Table()->CPGenKey(side.prov(), 0x661E, CRYPT_EXPORTABLE, &key));
    struct Step {
        DWORD value;
        DWORD code;
    } steps[] = {
        {0x661E, 0},  // no change
        {0x6622, static_cast<DWORD>(NTE_BAD_TYPE)},
        {0x661F, 0},
        {0x6621, 0},
        {0x6620, 0},
        {0xA621, static_cast<DWORD>(NTE_BAD_TYPE)},
        {0x661E, 0},
        {0xC62F, 0},
        {0x6620, static_cast<DWORD>(NTE_BAD_DATA)},
        {0x661F, 0},
    };
    DWORD current = 0x661E;
    for (const Step &step : steps) {
        EXPECT_EQ(side.CoreSetAlgId(key, step.value), step.code) << std::hex << step.value;
        if (step.code == 0) current = step.value;
        DWORD algId = 0, size = sizeof algId;
        ASSERT_TRUE(Table()->CPGetKeyParam(side.prov(), key, kAlgId, reinterpret_cast<BYTE *>(&algId), &size, 0));
        EXPECT_EQ(algId, current) << std::hex << step.value;
    }
}

Bytes Head(BYTE type, ALG_ID algId, std::initializer_list<DWORD> words, size_t length) {
    Bytes blob{type, 0x20, 0, 0};
    PutWord(blob, algId);
    for (DWORD w : words) PutWord(blob, w);
    blob.resize(length, 0);
    return blob;
}

TEST(KeyAgreement, FramedBlobsAreCheckedUpToTheirBodies) {
    Side side;
    HCRYPTKEY kek = 0;
    ASSERT_TRUE(Table()->CPGenKey(side.prov(), 0x661E, 0, &kek));
    ASSERT_TRUE(side.SetWord(kek, kAlgId, 0x661F));
    const DWORD kMag1 = CRYPT_KEY_PAIR_MAGIC;
    struct Case {
        const char *what;
        Bytes blob;
        bool withKey;
        DWORD code;
    } cases[] = {
        {"private, short", Head(7, 0x2E49, {}, 15), true, static_cast<DWORD>(NTE_BAD_ALGID)},
        {"private, no MAG1", Head(7, 0x2E49, {0}, 40), true, static_cast<DWORD>(NTE_BAD_DATA)},
        {"private, no import key", Head(7, 0x2E49, {kMag1}, 40), false, static_cast<DWORD>(NTE_BAD_KEY_STATE)},
        {"private, session algorithm", Head(7, 0x661E, {kMag1}, 40), true, static_cast<DWORD>(NTE_BAD_KEY)},
        {"private, head only", Head(7, 0x2E49, {kMag1, 32}, 16), true, static_cast<DWORD>(NTE_BAD_DATA)},
        {"private, no transfer", Head(7, 0x2E49, {kMag1, 32}, 80), true, static_cast<DWORD>(NTE_BAD_DATA)},
        {"foreign-wrapped, GOST", Head(24, 0x2E49, {}, 40), true, static_cast<DWORD>(NTE_BAD_KEY_STATE)},
        {"foreign-wrapped, RSA", Head(24, 0xA400, {}, 40), false, static_cast<DWORD>(NTE_BAD_KEY_STATE)},
        {"PKCS#8, no import key", Head(25, 0x2E49, {}, 40), false, static_cast<DWORD>(NTE_BAD_KEY_STATE)},
        {"PKCS#8 under a key that does not decrypt", Head(25, 0x2E49, {}, 40), true, static_cast<DWORD>(NTE_BAD_ALGID)},
        {"DIV1, short", Head(112, 0x661E, {0x6626, 0x31564944}, 19), true, static_cast<DWORD>(NTE_BAD_DATA)},
        {"DIV1, no magic", Head(112, 0x661E, {0x6626, 0}, 40), true, static_cast<DWORD>(NTE_BAD_DATA)},
        {"DIV1, wrong kind", Head(112, 0x661E, {0x6627, 0x31564944}, 40), true, static_cast<DWORD>(NTE_BAD_ALGID)},
        {"DIV1, wrong key", Head(112, 0x6630, {0x6626, 0x31564944}, 40), true, static_cast<DWORD>(NTE_BAD_ALGID)},
        {"DIV1 0x662D without magic", Head(112, 0x661E, {0x662D, 0}, 40), false, static_cast<DWORD>(NTE_BAD_KEY_STATE)},
        {"DIV1, no data", Head(112, 0x661E, {0x6626, 0x31564944}, 40), true, static_cast<DWORD>(NTE_INVALID_PARAMETER)},
        {"KDF, short", Head(114, 0x661E, {0x6623}, 15), true, static_cast<DWORD>(NTE_BAD_DATA)},
        {"KDF, wrong kind", Head(114, 0x661E, {0x6624, 1}, 16), true, static_cast<DWORD>(NTE_BAD_ALGID)},
        {"KDF, no iterations", Head(114, 0x661E, {0x6623, 0}, 16), true, static_cast<DWORD>(NTE_BAD_DATA)},
        {"KDF, no import key", Head(114, 0x661E, {0x6623, 1}, 16), false, static_cast<DWORD>(NTE_BAD_KEY_STATE)},
        {"simple, no import key", Head(1, 0x661E, {0x374A51FD}, 60), false, static_cast<DWORD>(NTE_BAD_KEY_STATE)},
        {"simple, no parameter set", Head(1, 0x661E, {0x374A51FD}, 60), true, static_cast<DWORD>(NTE_BAD_DATA)},
    };
    for (const Case &c : cases) EXPECT_EQ(side.CoreImport(c.blob, c.withKey ? kek : 0), c.code) << c.what;
    // A 0x661E key may not import: it is no export key.
    ASSERT_TRUE(side.SetWord(kek, kAlgId, 0x661E));
    EXPECT_EQ(side.CoreImport(Head(1, 0x661E, {0x374A51FD}, 60), kek), static_cast<DWORD>(NTE_BAD_KEY));
}

// The private key of one side travels to the other under their agreed key (set to the export algorithm):
// the public key of the imported pair is the sender's. Stored keys go under 0x661F (2001 only) and 0x6621,
// ephemeral ones under every export key and the agreed key itself.
TEST(KeyAgreement, GostPrivateKeyBlobsTravelBetweenTheTwoAgreedKeys) {
    const Bytes ukm = FromHex("1d80603c8544c727");
    struct Case {
        ALG_ID algId;
        const char *set;
        DWORD keyBytes;
        ALG_ID exportId;  // 0: the agreed key as it is
        DWORD exportCode;
    } cases[] = {
        {0x2E23, "1.2.643.2.2.35.1", 32, 0x661F, 0},
        {0x2E23, "1.2.643.2.2.35.1", 32, 0x6621, 0},
        {0x2E49, "1.2.643.7.1.2.1.1.1", 32, 0x6621, 0},
        {0x2E3D, "1.2.643.7.1.2.1.2.1", 64, 0x6621, 0},
        {0x2E49, "1.2.643.7.1.2.1.1.1", 32, 0x661F, static_cast<DWORD>(NTE_BAD_KEY_STATE)},
        {0x2E3D, "1.2.643.7.1.2.1.2.1", 64, 0x661F, static_cast<DWORD>(NTE_BAD_KEY_STATE)},
        {0x2E49, "1.2.643.7.1.2.1.1.1", 32, 0x6620, static_cast<DWORD>(NTE_BAD_KEY_STATE)},
        {0x2E49, "1.2.643.7.1.2.1.1.1", 32, 0, static_cast<DWORD>(NTE_BAD_KEY_STATE)},
        {0xAA47, nullptr, 32, 0x6620, 0},
        {0xAA47, nullptr, 32, 0, 0},
        {0xAA47, nullptr, 32, 0x6621, 0},
        {0xAA25, nullptr, 32, 0x661F, 0},
        {0xAA43, nullptr, 64, 0x6620, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.algId << " under " << c.exportId);
        Pair pair(0xAA46, "1.2.643.7.1.2.1.1.1", Pattern(32, 3), Pattern(32, 11), ukm);
        ASSERT_NE(pair.agreedA, 0u);
        ASSERT_NE(pair.agreedB, 0u);
        if (c.exportId != 0) {
            ASSERT_TRUE(pair.a.SetWord(pair.agreedA, kAlgId, c.exportId)) << std::hex << GetLastError();
            ASSERT_TRUE(pair.b.SetWord(pair.agreedB, kAlgId, c.exportId)) << std::hex << GetLastError();
        }
        HCRYPTKEY own = 0;
        if (c.set != nullptr) {
            ASSERT_TRUE(pair.a.Install(c.algId, c.set, Pattern(c.keyBytes, 29), CRYPT_EXPORTABLE));
            own = pair.a.UserKey(AT_SIGNATURE);
        } else {
            ASSERT_TRUE(Table()->CPGenKey(pair.a.prov(), c.algId, CRYPT_EXPORTABLE, &own))
                << std::hex << GetLastError();
        }
        DWORD length = 0;
        const BOOL sized = Table()->CPExportKey(pair.a.prov(), own, pair.agreedA, 7, 0, nullptr, &length);
        if (c.exportCode != 0) {
            EXPECT_FALSE(sized);
            EXPECT_EQ(GetLastError(), c.exportCode);
            continue;
        }
        ASSERT_TRUE(sized) << std::hex << GetLastError();
        // A buffer one byte short is refused with the needed length.
        Bytes blob(length);
        DWORD shortLength = length - 1;
        EXPECT_FALSE(Table()->CPExportKey(pair.a.prov(), own, pair.agreedA, 7, 0, blob.data(), &shortLength));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(shortLength, length);
        ASSERT_TRUE(Table()->CPExportKey(pair.a.prov(), own, pair.agreedA, 7, 0, blob.data(), &length))
            << std::hex << GetLastError();
        blob.resize(length);
        EXPECT_EQ(blob[0], 7);
        EXPECT_EQ(blob[1], 0x20);
        DWORD word = 0;
        std::memcpy(&word, blob.data() + 4, 4);
        EXPECT_EQ(word, c.algId);
        std::memcpy(&word, blob.data() + 12, 4);
        EXPECT_EQ(word, c.keyBytes);
        ASSERT_EQ(blob[16], 0x30);
        ASSERT_TRUE(pair.b.SetBytes(pair.agreedB, kIv, ukm));
        DWORD error = 0;
        const HCRYPTKEY received = pair.b.Import(blob, pair.agreedB, 0, &error);
        ASSERT_NE(received, 0u) << std::hex << error << " " << pair.b.CoreImport(blob, pair.agreedB);
        // The same point (the imported pair may write its digest set in the parameters).
        const Bytes sent = pair.a.Export(own, 0, 6), got = pair.b.Export(received, 0, 6);
        ASSERT_GE(got.size(), 2 * c.keyBytes);
        EXPECT_EQ(Bytes(got.end() - 2 * c.keyBytes, got.end()), Bytes(sent.end() - 2 * c.keyBytes, sent.end()));
        // The received pair names the sender's cipher set (it keeps the set by pointer, which must outlive the
        // import's own buffers).
        const auto cipherSet = [](Side &side, HCRYPTKEY key) {
            BYTE text[128] = {};
            DWORD size = sizeof text;
            EXPECT_TRUE(Table()->CPGetKeyParam(side.prov(), key, 104, text, &size, 0)) << std::hex << GetLastError();
            return std::string(reinterpret_cast<const char *>(text));
        };
        if (c.set != nullptr) {
            EXPECT_EQ(cipherSet(pair.b, received), cipherSet(pair.a, own));
        }
        // Every changed byte of the transfer (UKM, encrypted key, key MAC, parameters, blob MAC) is refused
        // before a key exists.
        const size_t body = blob.size() - 16;
        for (size_t at : {size_t{22}, size_t{30}, 16 + body / 2, blob.size() - 12, blob.size() - 8, blob.size() - 1}) {
            Bytes bad = blob;
            bad[at] ^= 0x04;
            ASSERT_TRUE(pair.b.SetBytes(pair.agreedB, kIv, ukm));
            error = pair.b.CoreImport(bad, pair.agreedB);
            EXPECT_TRUE(error == static_cast<DWORD>(NTE_BAD_DATA) || error == static_cast<DWORD>(NTE_BAD_KEY_STATE))
                << at << " " << std::hex << error;
        }
        // The refusals leave the import key as it was: the blob unwraps again; a stored key finds its slot
        // of the verify context taken by the first import.
        ASSERT_TRUE(pair.b.SetBytes(pair.agreedB, kIv, ukm));
        const HCRYPTKEY again = pair.b.Import(blob, pair.agreedB, 0, &error);
        if (c.set != nullptr) {
            EXPECT_EQ(again, 0u);
            EXPECT_EQ(error, static_cast<DWORD>(NTE_PERM));
        } else {
            EXPECT_NE(again, 0u) << std::hex << error;
        }
    }
}

// Private blobs whose kind and algorithm disagree: the attribute bit 3 (ephemeral) without bit 2, an
// ephemeral key under a stored key's algorithm and the reverse. The header's algorithm lies outside the MAC.
TEST(KeyAgreement, PrivateBlobsWhoseKindAndAlgorithmDisagreeAreRefused) {
    const Bytes ukm = FromHex("1d80603c8544c727");
    Pair pair(0xAA46, "1.2.643.7.1.2.1.1.1", Pattern(32, 3), Pattern(32, 11), ukm);
    ASSERT_TRUE(pair.a.SetWord(pair.agreedA, kAlgId, 0x6621));
    ASSERT_TRUE(pair.b.SetWord(pair.agreedB, kAlgId, 0x6621));
    ASSERT_TRUE(pair.a.Install(0x2E49, "1.2.643.7.1.2.1.1.1", Pattern(32, 29), CRYPT_EXPORTABLE));
    const Bytes signature = pair.a.Export(pair.a.UserKey(AT_SIGNATURE), pair.agreedA, 7);
    HCRYPTKEY ephemeral = 0;
    ASSERT_TRUE(Table()->CPGenKey(pair.a.prov(), 0xAA47, CRYPT_EXPORTABLE, &ephemeral)) << std::hex << GetLastError();
    // Both blobs under the one UKM, with which the agreement on both sides is made.
    ASSERT_TRUE(pair.a.SetBytes(pair.agreedA, kIv, ukm));
    const Bytes agreement = pair.a.Export(ephemeral, pair.agreedA, 7);
    ASSERT_GT(signature.size(), 16u);
    ASSERT_GT(agreement.size(), 16u);
    // The attribute BIT STRING of the signature key: 03 02 <unused> <bits>.
    Bytes bit3 = signature;
    size_t at = 0;
    for (size_t i = 16; i + 3 < bit3.size(); ++i)
        if (bit3[i] == 0x03 && bit3[i + 1] == 0x02) at = i;
    ASSERT_NE(at, 0u);
    bit3[at + 2] = 4;
    bit3[at + 3] = 0x10;
    auto withAlg = [](Bytes blob, ALG_ID algId) {
        std::memcpy(blob.data() + 4, &algId, 4);
        return blob;
    };
    struct Case {
        const char *what;
        Bytes blob;
    } cases[] = {
        {"bit 3 without bit 2", bit3},
        {"ephemeral bits, exchange algorithm", withAlg(agreement, 0xAA24)},
        {"ephemeral bits, signature algorithm", withAlg(agreement, 0x2E49)},
        {"signature bits, ephemeral algorithm", withAlg(signature, 0xAA47)},
    };
    DWORD error = 0;
    for (const Case &c : cases) {
        ASSERT_TRUE(pair.b.SetBytes(pair.agreedB, kIv, ukm));
        EXPECT_EQ(pair.b.Import(c.blob, pair.agreedB, 0, &error), 0u) << c.what;
        EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_DATA)) << c.what;
    }
    // The blob itself is sound.
    ASSERT_TRUE(pair.b.SetBytes(pair.agreedB, kIv, ukm));
    EXPECT_NE(pair.b.Import(agreement, pair.agreedB, 0, &error), 0u) << std::hex << error;
}

// A key of the GOST engine on a parameter set, with its d, X and Y little-endian.
struct EngineKey {
    EVP_PKEY *key = nullptr;
    Bytes d, xy;
    EngineKey(const char *algorithm, const char *paramSet) {
        EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_id(OBJ_sn2nid(algorithm), zt::gost::testing::GostEngine());
        EXPECT_TRUE(c != nullptr && EVP_PKEY_keygen_init(c) > 0 && EVP_PKEY_CTX_ctrl_str(c, "paramset", paramSet) > 0 &&
                    EVP_PKEY_keygen(c, &key) > 0);
        EVP_PKEY_CTX_free(c);
        if (key == nullptr) return;
        const auto *ec = static_cast<const EC_KEY *>(EVP_PKEY_get0(key));
        const EC_GROUP *group = EC_KEY_get0_group(ec);
        const int bytes = (EC_GROUP_get_degree(group) + 7) / 8;
        BIGNUM *x = BN_new(), *y = BN_new();
        EC_POINT_get_affine_coordinates(group, EC_KEY_get0_public_key(ec), x, y, nullptr);
        d.resize(bytes);
        xy.resize(2 * bytes);
        BN_bn2lebinpad(EC_KEY_get0_private_key(ec), d.data(), bytes);
        BN_bn2lebinpad(x, xy.data(), bytes);
        BN_bn2lebinpad(y, xy.data() + bytes, bytes);
        BN_free(x);
        BN_free(y);
    }
    ~EngineKey() { EVP_PKEY_free(key); }
    // The engine's VKO KEK of this key and the peer's with the UKM.
    Bytes Derive(const EngineKey &peer, Bytes ukm) const {
        EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, zt::gost::testing::GostEngine());
        Bytes out(32);
        size_t length = out.size();
        const bool ok =
            c != nullptr && EVP_PKEY_derive_init(c) > 0 && EVP_PKEY_derive_set_peer(c, peer.key) > 0 &&
            EVP_PKEY_CTX_ctrl(c, -1, -1, EVP_PKEY_CTRL_SET_IV, static_cast<int>(ukm.size()), ukm.data()) > 0 &&
            EVP_PKEY_derive(c, out.data(), &length) > 0;
        EVP_PKEY_CTX_free(c);
        if (!ok) out.clear();
        out.resize(ok ? length : 0);
        return out;
    }
};

TEST(KeyAgreement, RandomKeysAndUkmsGiveTheGostEnginesKek) {
    ZT_NEED_GOST_ENGINE();
    struct Set {
        const char *engineAlgorithm;
        const char *engineOid;
        const char *oid;
        ALG_ID exchangeId;
        ALG_ID blobId;
    } sets[] = {
        {"gost2001", "1.2.643.2.2.35.1", "1.2.643.2.2.35.1", 0xAA24, 0x2E23},
        {"gost2001", "1.2.643.2.2.35.2", "1.2.643.2.2.35.2", 0xAA24, 0x2E23},
        {"gost2001", "1.2.643.2.2.35.3", "1.2.643.2.2.35.3", 0xAA24, 0x2E23},
        {"gost2001", "1.2.643.2.2.36.0", "1.2.643.2.2.36.0", 0xAA24, 0x2E23},
        {"gost2001", "1.2.643.2.2.36.1", "1.2.643.2.2.36.1", 0xAA24, 0x2E23},
        {"gost2012_256", "1.2.643.7.1.2.1.1.1", "1.2.643.7.1.2.1.1.1", 0xAA46, 0x2E49},
        {"gost2012_256", "1.2.643.2.2.35.1", "1.2.643.7.1.2.1.1.2", 0xAA46, 0x2E49},
        {"gost2012_256", "1.2.643.2.2.35.2", "1.2.643.7.1.2.1.1.3", 0xAA46, 0x2E49},
        {"gost2012_256", "1.2.643.2.2.35.3", "1.2.643.7.1.2.1.1.4", 0xAA46, 0x2E49},
        {"gost2012_512", "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.2.1.2.1", 0xAA42, 0x2E3D},
        {"gost2012_512", "1.2.643.7.1.2.1.2.2", "1.2.643.7.1.2.1.2.2", 0xAA42, 0x2E3D},
        {"gost2012_512", "1.2.643.7.1.2.1.2.3", "1.2.643.7.1.2.1.2.3", 0xAA42, 0x2E3D},
    };
    for (const Set &set : sets) {
        SCOPED_TRACE(set.oid);
        const EngineKey mine(set.engineAlgorithm, set.engineOid), theirs(set.engineAlgorithm, set.engineOid);
        ASSERT_FALSE(mine.d.empty() || theirs.d.empty());
        Bytes ukm(8);
        for (BYTE &b : ukm) b = static_cast<BYTE>(std::rand());
        ukm[0] |= 1;
        const Bytes expected = mine.Derive(theirs, ukm);
        ASSERT_EQ(expected.size(), 32u);
        Side side;
        ASSERT_TRUE(side.Install(set.exchangeId, set.oid, mine.d)) << std::hex << side.ctx()->lastError;
        DWORD error = 0;
        const HCRYPTKEY agreed = Agree(side, PublicBlob(set.blobId, set.oid, theirs.xy), ukm, &error);
        ASSERT_NE(agreed, 0u) << std::hex << error;
        ASSERT_TRUE(side.SetWord(agreed, kAlgId, 0x661E)) << std::hex << GetLastError();
        EXPECT_EQ(side.KeyValue(agreed), expected);
    }
}

// A DER element: tag, content and the bytes it took (definite short or long lengths only).
struct Tlv {
    BYTE tag = 0;
    Bytes content;
    size_t taken = 0;
};

Tlv ReadTlv(const Bytes &der, size_t at) {
    Tlv t;
    if (at + 2 > der.size()) return t;
    t.tag = der[at];
    size_t length = der[at + 1], head = 2;
    if (length & 0x80) {
        const size_t n = length & 0x7F;
        length = 0;
        for (size_t i = 0; i < n; ++i) length = length << 8 | der[at + 2 + i];
        head += n;
    }
    if (at + head + length > der.size()) return Tlv{};
    t.content.assign(der.begin() + at + head, der.begin() + at + head + length);
    t.taken = head + length;
    return t;
}

// The elements of a constructed content, in order.
std::vector<Tlv> Children(const Bytes &content) {
    std::vector<Tlv> out;
    for (size_t at = 0; at < content.size();) {
        Tlv t = ReadTlv(content, at);
        if (t.taken == 0) break;
        at += t.taken;
        out.push_back(t);
    }
    return out;
}

Bytes Der(BYTE tag, const Bytes &content) {
    Bytes out{tag};
    if (content.size() < 128) {
        out.push_back(static_cast<BYTE>(content.size()));
    } else if (content.size() < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<BYTE>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<BYTE>(content.size() >> 8));
        out.push_back(static_cast<BYTE>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A GOST simple blob of a 0x661E key: UKM, encrypted key, MAC and the cipher set's OID.
Bytes SimpleBlob(const Bytes &ukm, const Bytes &encrypted, const Bytes &mac, const Bytes &cipherOidDer) {
    Bytes blob{1, 0x20, 0, 0};
    PutWord(blob, 0x661E);
    PutWord(blob, 0x374A51FD);
    PutWord(blob, 0x661E);
    return Cat({blob, ukm, encrypted, mac, Der(0x30, cipherOidDer)});
}

TEST(KeyAgreement, KeyTransportBothWaysWithTheGostEngine) {
    ZT_NEED_GOST_ENGINE();
    struct Set {
        const char *engineAlgorithm;
        const char *oid;
        const char *keyOid;
        const char *digestOid;
        ALG_ID exchangeId;
        ALG_ID blobId;
    } sets[] = {
        {"gost2001", "1.2.643.2.2.35.1", "1.2.643.2.2.19", "1.2.643.2.2.30.1", 0xAA24, 0x2E23},
        {"gost2012_256", "1.2.643.7.1.2.1.1.1", "1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2", 0xAA46, 0x2E49},
        {"gost2012_512", "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.1.1.2", "1.2.643.7.1.1.2.3", 0xAA42, 0x2E3D},
    };
    for (const Set &set : sets) {
        SCOPED_TRACE(set.oid);
        const EngineKey recipient(set.engineAlgorithm, set.oid);
        ASSERT_FALSE(recipient.d.empty());
        // The engine wraps a key of ours for the recipient, whose private key we hold.
        const Bytes sessionKey = Pattern(32, 0x21);
        EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(recipient.key, zt::gost::testing::GostEngine());
        size_t length = 0;
        ASSERT_TRUE(c != nullptr && EVP_PKEY_encrypt_init(c) > 0 &&
                    EVP_PKEY_encrypt(c, nullptr, &length, sessionKey.data(), sessionKey.size()) > 0);
        Bytes transport(length);
        ASSERT_GT(EVP_PKEY_encrypt(c, transport.data(), &length, sessionKey.data(), sessionKey.size()), 0);
        EVP_PKEY_CTX_free(c);
        transport.resize(length);
        // GostR3410-KeyTransport: {{encryptedKey, macKey}, [0] {cipher set, [0] ephemeral key, ukm}}.
        const std::vector<Tlv> top = Children(ReadTlv(transport, 0).content);
        ASSERT_EQ(top.size(), 2u);
        const std::vector<Tlv> wrapped = Children(top[0].content);
        const std::vector<Tlv> params = Children(top[1].content);
        ASSERT_EQ(wrapped.size(), 2u);
        ASSERT_EQ(params.size(), 3u);
        const Bytes cipherOid = Der(0x06, params[0].content);
        const std::vector<Tlv> spki = Children(params[1].content);
        ASSERT_EQ(spki.size(), 2u);
        const Tlv point = ReadTlv(Bytes(spki[1].content.begin() + 1, spki[1].content.end()), 0);
        const Bytes &ukm = params[2].content;
        Side side;
        ASSERT_TRUE(side.Install(set.exchangeId, set.oid, recipient.d)) << std::hex << side.ctx()->lastError;
        DWORD error = 0;
        const HCRYPTKEY agreed = Agree(side, PublicBlob(set.blobId, set.oid, point.content), ukm, &error);
        ASSERT_NE(agreed, 0u) << std::hex << error;
        ASSERT_TRUE(side.SetWord(agreed, kAlgId, 0x661F));
        const HCRYPTKEY received =
            side.Import(SimpleBlob(ukm, wrapped[0].content, wrapped[1].content, cipherOid), agreed, 0, &error);
        ASSERT_NE(received, 0u) << std::hex << error;
        EXPECT_EQ(side.KeyValue(received), sessionKey) << "the engine's key";

        // The other way: a key of ours exported under our ephemeral pair, repacked for the engine.
        const EngineKey ephemeral(set.engineAlgorithm, set.oid);
        Side sender;
        ASSERT_TRUE(sender.Install(set.exchangeId, set.oid, ephemeral.d));
        Bytes senderUkm = Pattern(8, 0x5A);
        const HCRYPTKEY toRecipient = Agree(sender, PublicBlob(set.blobId, set.oid, recipient.xy), senderUkm, &error);
        ASSERT_NE(toRecipient, 0u) << std::hex << error;
        ASSERT_TRUE(sender.SetWord(toRecipient, kAlgId, 0x661F));
        HCRYPTKEY ours = 0;
        ASSERT_TRUE(Table()->CPGenKey(sender.prov(), 0x661E, CRYPT_EXPORTABLE, &ours));
        // The transport names one cipher set for the wrap and the key: ours takes the agreed key's.
        char cipherSet[64] = {};
        DWORD cipherSetLength = sizeof cipherSet;
        ASSERT_TRUE(Table()->CPGetKeyParam(sender.prov(), toRecipient, kCipherOid, reinterpret_cast<BYTE *>(cipherSet),
                                           &cipherSetLength, 0));
        ASSERT_TRUE(Table()->CPSetKeyParam(sender.prov(), ours, kCipherOid, reinterpret_cast<BYTE *>(cipherSet), 0));
        const Bytes blob = sender.Export(ours, toRecipient, kSimpleBlob);
        ASSERT_GE(blob.size(), 62u);
        const Bytes algorithm =
            Der(0x30, Cat({OidDer(set.keyOid), Der(0x30, Cat({OidDer(set.oid), OidDer(set.digestOid)}))}));
        const Bytes keyBits = Cat({Bytes{0}, Der(0x04, ephemeral.xy)});
        const Bytes ephemeralKey = Der(0xA0, Cat({algorithm, Der(0x03, keyBits)}));
        const Bytes blobCipherOid(blob.begin() + 62, blob.end());
        const Bytes repacked =
            Der(0x30, Cat({Der(0x30, Cat({Der(0x04, Bytes(blob.begin() + 24, blob.begin() + 56)),
                                          Der(0x04, Bytes(blob.begin() + 56, blob.begin() + 60))})),
                           Der(0xA0, Cat({blobCipherOid, ephemeralKey,
                                          Der(0x04, Bytes(blob.begin() + 16, blob.begin() + 24))}))}));
        c = EVP_PKEY_CTX_new(recipient.key, zt::gost::testing::GostEngine());
        Bytes decrypted(64);
        size_t decryptedLength = decrypted.size();
        EXPECT_TRUE(c != nullptr && EVP_PKEY_decrypt_init(c) > 0 &&
                    EVP_PKEY_decrypt(c, decrypted.data(), &decryptedLength, repacked.data(), repacked.size()) > 0);
        ERR_clear_error();
        EVP_PKEY_CTX_free(c);
        decrypted.resize(decryptedLength);

        EXPECT_EQ(decrypted, sender.KeyValue(ours)) << "the engine unwraps ours";
    }
}

TEST(KeyAgreement, EcdhSecretsAreOpenSslsSharedX) {
    struct Curve {
        int nid;
        const char *oid;
        size_t bytes;
    } curves[] = {{NID_X9_62_prime256v1, "1.2.840.10045.3.1.7", 32}, {NID_secp384r1, "1.3.132.0.34", 48}};
    for (const Curve &curve : curves) {
        SCOPED_TRACE(curve.oid);
        EC_KEY *mine = EC_KEY_new_by_curve_name(curve.nid);
        EC_KEY *theirs = EC_KEY_new_by_curve_name(curve.nid);
        ASSERT_TRUE(EC_KEY_generate_key(mine) && EC_KEY_generate_key(theirs));
        Bytes d(curve.bytes);
        BN_bn2lebinpad(EC_KEY_get0_private_key(mine), d.data(), static_cast<int>(d.size()));
        Side side;
        ASSERT_TRUE(side.Install(0xAA05, curve.oid, d)) << std::hex << side.ctx()->lastError;
        BIGNUM *x = BN_new(), *y = BN_new();
        EC_POINT_get_affine_coordinates(EC_KEY_get0_group(theirs), EC_KEY_get0_public_key(theirs), x, y, nullptr);
        Bytes xy(2 * curve.bytes);
        BN_bn2lebinpad(x, xy.data(), static_cast<int>(curve.bytes));
        BN_bn2lebinpad(y, xy.data() + curve.bytes, static_cast<int>(curve.bytes));
        BN_free(x);
        BN_free(y);
        DWORD error = 0;
        const HCRYPTKEY secret = side.Import(PublicBlob(0x2203, curve.oid, xy), side.UserKey(), 0, &error);
        ASSERT_NE(secret, 0u) << std::hex << error;
        DWORD algId = 0, size = sizeof algId;
        ASSERT_TRUE(Table()->CPGetKeyParam(side.prov(), secret, kAlgId, reinterpret_cast<BYTE *>(&algId), &size, 0));
        EXPECT_EQ(algId, CALG_GENERIC_SECRET);
        Bytes expected(curve.bytes);
        ASSERT_EQ(ECDH_compute_key(expected.data(), expected.size(), EC_KEY_get0_public_key(theirs), mine, nullptr),
                  static_cast<int>(curve.bytes));
        // The key holds X little-endian, as the point gives it.
        const Bytes value = side.KeyValue(secret);
        EXPECT_EQ(Bytes(value.rbegin(), value.rend()), expected);
        // With flag 0x4000 the same X becomes the premaster of a TLS master key, a foreign one of fixed length.
        const HCRYPTKEY master = side.Import(PublicBlob(0x2203, curve.oid, xy), side.UserKey(), 0x4000, &error);
        ASSERT_NE(master, 0u) << std::hex << error;
        void *object = KvCSPGetHandle(side.ctx(), static_cast<DWORD>(master), CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_READ);
        const CRYPT_MASTER_KEY_DATA *data = MasterKeyData(static_cast<CRYPT_KEY_OBJECT *>(object));
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->gost, 0u);
        EXPECT_EQ(data->flags & (TLS_MASTER_AGREED | TLS_MASTER_LENGTH_FIXED),
                  TLS_MASTER_AGREED | TLS_MASTER_LENGTH_FIXED);
        Bytes premaster(curve.bytes);
        EXPECT_EQ(DemaskKeyMaterial(side.ctx(), nullptr, data->secret, premaster.data()), 1);
        EXPECT_EQ(premaster, value);
        KvCSPReleaseHandle(side.ctx(), static_cast<_CRYPT_OBJECT_HEADER_ *>(object), CRWLOCK_READ);
        EC_KEY_free(mine);
        EC_KEY_free(theirs);
    }
}

// The plain current key of a key handle.
Bytes KeyValueOf(HCRYPTKEY handle) {
    _KV_CALL_CTX_ ctx{};
    rInitCallCtx(&ctx, KvGetDefaultCSP());
    return zt::provider::testing::SessionKeyValue(&ctx, handle);
}

TEST(KeyAgreement, ExchangeKeysOfNamedContainersAgreeAndCarryKeys) {
    HCRYPTPROV_CSP provs[2] = {};
    HCRYPTKEY users[2] = {};
    Bytes publics[2];
    const char *names[2] = {"agreement-a", "agreement-b"};
    for (int i = 0; i < 2; ++i) {
        provs[i] = zt::provider::testing::AcquireOnStandIn(names[i], 0x8 | 0x40);
        ASSERT_NE(provs[i], 0u);
        ASSERT_TRUE(Table()->CPGenKey(provs[i], AT_KEYEXCHANGE, 0, &users[i])) << std::hex << GetLastError();
        DWORD length = 0;
        ASSERT_TRUE(Table()->CPExportKey(provs[i], users[i], 0, 6, 0, nullptr, &length));
        publics[i].resize(length);
        ASSERT_TRUE(Table()->CPExportKey(provs[i], users[i], 0, 6, 0, publics[i].data(), &length));
    }
    const Bytes ukm = Pattern(8, 0x33);
    HCRYPTKEY agreed[2] = {};
    for (int i = 0; i < 2; ++i) {
        const Bytes &peer = publics[1 - i];
        ASSERT_TRUE(
            Table()->CPImportKey(provs[i], peer.data(), static_cast<DWORD>(peer.size()), users[i], 0, &agreed[i]))
            << std::hex << GetLastError();
        ASSERT_TRUE(Table()->CPSetKeyParam(provs[i], agreed[i], kIv, ukm.data(), 0));
        const DWORD id = CALG_G28147;
        ASSERT_TRUE(Table()->CPSetKeyParam(provs[i], agreed[i], kAlgId, reinterpret_cast<const BYTE *>(&id), 0))
            << std::hex << GetLastError();
    }
    const Bytes kek = KeyValueOf(agreed[0]);
    EXPECT_EQ(kek.size(), 32u);
    EXPECT_EQ(kek, KeyValueOf(agreed[1]));
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(Table()->CPReleaseContext(provs[i], 0));
}

TEST(KeyAgreement, MutatedBlobsOfEveryTypeAreRefusedCleanly) {
    // Import keys of each kind: export ids, a pending agreement, an own pair, none.
    Pair pair(0xAA46, "1.2.643.7.1.2.1.1.1", Pattern(32, 3), Pattern(32, 11), Pattern(8, 70));
    Side &side = pair.b;
    std::vector<HCRYPTKEY> importKeys{0, pair.agreedB, side.UserKey()};
    for (DWORD id : {0x661Fu, 0x6620u, 0x6621u}) {
        HCRYPTKEY key = 0;
        ASSERT_TRUE(Table()->CPGenKey(side.prov(), 0x661E, 0, &key));
        ASSERT_TRUE(side.SetWord(key, kAlgId, id));
        importKeys.push_back(key);
    }
    HCRYPTKEY session = 0;
    ASSERT_TRUE(Table()->CPGenKey(pair.a.prov(), 0x661E, CRYPT_EXPORTABLE, &session));
    ASSERT_TRUE(pair.a.SetWord(pair.agreedA, kAlgId, 0x661F));
    const std::vector<Bytes> seeds{pair.a.Export(session, pair.agreedA, kSimpleBlob),
                                   pair.a.Export(pair.a.UserKey(), 0, 6),
                                   Head(7, 0x2E49, {CRYPT_KEY_PAIR_MAGIC, 32}, 120),
                                   Head(112, 0x661E, {0x6626, 0x31564944}, 40), Head(114, 0x661E, {0x6623, 1}, 24)};
    const BYTE types[] = {1, 2, 3, 4, 5, 6, 7, 9, 10, 14, 15, 17, 24, 25, 112, 114};
    const BYTE versions[] = {0, 1, 2, 0x20, 0x21};
    std::srand(42);
    int made = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes blob = seeds[static_cast<size_t>(std::rand()) % seeds.size()];
        switch (std::rand() % 4) {
        case 0:
            blob[0] = types[std::rand() % sizeof types];
            break;
        case 1:
            blob[1] = versions[std::rand() % sizeof versions];
            break;
        case 2:
            blob.resize(static_cast<size_t>(std::rand()) % (blob.size() + 1));
            break;
        default:
            for (int flips = 1 + std::rand() % 4; flips > 0; --flips)
                blob[static_cast<size_t>(std::rand()) % blob.size()] ^= static_cast<BYTE>(1 + std::rand() % 255);
        }
        if (blob.empty()) blob.push_back(1);
        const HCRYPTKEY importKey = importKeys[static_cast<size_t>(std::rand()) % importKeys.size()];
        HCRYPTKEY key = 0;
        if (Table()->CPImportKey(side.prov(), blob.data(), static_cast<DWORD>(blob.size()), importKey,
                                 std::rand() % 2 == 0 ? 0 : 0x40, &key)) {
            ++made;
            EXPECT_TRUE(Table()->CPDestroyKey(side.prov(), key));
        }
    }
    // Altered public points that are still on the curve are rare; most mutations are refused.
    EXPECT_LT(made, 1500);
}

}  // namespace
