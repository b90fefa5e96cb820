// The Rutoken modules' containers and keys through their tables on simulated tokens in this process: the ECP
// applet's container directory (name files in both layouts, foreign and damaged ones, free ids, lookups), the PKCS
// applet's pairs of private keys and certificates, key generation and loading into the container's slots, public
// keys and parameters, signatures and key agreement checked with OpenSSL's GOST engine, and container deletion.
#include <gtest/gtest.h>
#include <winapi/alg_id.h>
#include <winapi/crypt.h>
#include <winapi/errors.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <strings.h>
#include <string>
#include <vector>

#include "cardsim/card_crypto.h"
#include "rutoken/rutoken_media.h"
#include "media_frame.h"
#include "support/rdr.h"
#include "token_testing.h"

namespace zt::rutoken::testing::keys {
namespace {

using cardsim::Bytes;

constexpr uint32_t kUser = 0x20;
constexpr uint16_t kPublicDir = 0x6001, kEnvironmentDir = 0x6003, kPrivateDir = 0x6002;
constexpr uint32_t kGost2012 = 2, kGost512 = 3;

struct Ecp : ModuleOnToken {
    explicit Ecp(bool smartCard = false)
        : ModuleOnToken(smartCard ? rutokenecpsc_media_get_table() : rutokenecp_media_get_table(),
                        smartCard ? kRutokenModelEcpSc : kRutokenModelEcp, smartCard ? kAtrEcpSc : kAtrEcp) {
        EXPECT_EQ(select(1), 0u);
        const std::string pin = cardsim::kRutokenUserPin;
        TRdrLoginBlock_ block{kUser, pin.size(), pin.c_str(), 0xFFu};
        EXPECT_EQ(call(SUPSYS_FUN_LOGIN, &block), 0u);
    }
};

cardsim::File &Root(cardsim::Card &card) {
    return *card.MasterFile().Child(kRutokenAppFolder)->Child(kRutokenContainerRoot);
}
cardsim::File *Dir(cardsim::Card &card, uint16_t dir) {
    return card.MasterFile().Child(kRutokenAppFolder)->Child(kRutokenAppFolder)->Child(dir);
}

Bytes Le16(uint16_t value) { return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}
Bytes Text(const std::string &text) { return Bytes(text.begin(), text.end()); }

// A name file in the written form.
Bytes NameRecord(const std::string &name, uint8_t flags, uint16_t exchange, uint16_t signature) {
    return Cat(
        {{0x00}, Le16(static_cast<uint16_t>(name.size())), Text(name), {flags}, Le16(exchange), Le16(signature)});
}
void PutContainer(cardsim::Card &card, uint16_t id, const Bytes &nameFile) {
    card.AddFile(card.AddFolder(Root(card), id), 0x0001, nameFile);
}

DWORD OpenFolder(ModuleOnToken &module, const std::string &name, bool create) {
    TRdrFolderOpenBlock_ block{name.size(), name.c_str(), {8, static_cast<uint8_t>(create ? RDR_MODE_CREATE : 0), {}}};
    return module.call(SUPSYS_FUN_FOLDER_OPEN, &block);
}

// Every name an enumeration gives, and the code that ended it.
std::vector<std::string> Names(ModuleOnToken &module, DWORD *end = nullptr) {
    TRdrFolderEnum_ *handle = nullptr;
    uint64_t longest = 0;
    std::vector<std::string> names;
    const DWORD opened = rdr_folder_enum_open(module.instance(), &handle, &longest, nullptr, 0);
    EXPECT_EQ(opened, 0u);
    if (opened != 0) return names;
    std::vector<char> buffer(longest + 1);
    DWORD status = 0;
    while ((status = rdr_folder_enum_next(handle, buffer.data())) == 0) names.emplace_back(buffer.data());
    if (end != nullptr) *end = status;
    EXPECT_EQ(rdr_folder_enum_close(handle), 0u);
    return names;
}

// ---- The container directory ----

TEST(RutokenContainers, NameFilesAreReadInBothLayoutsAndOthersSkipped) {
    Ecp module;
    cardsim::Card &card = module.token().card();
    const struct {
        uint16_t id;
        Bytes file;
        const char *name;  // null: skipped
    } rows[] = {
        {2, NameRecord("written", 0x05, 3, 4), "written"},
        // One-byte length: 11 bytes are the length, five name bytes and the trailer; one more byte is too many.
        {3, Cat({{5}, Text("short"), {0x01}, Le16(0), Le16(7)}), "short"},
        {4, Cat({{5}, Text("extra"), {0x01}, Le16(0), Le16(7), {0}}), nullptr},
        // Another application's file: 0C and a length that covers the rest.
        {5, Cat({{0x0C, 0x10}, Bytes(16, 'x')}), nullptr},
        // A stated length past the file, and an empty file.
        {6, Cat({{0x00}, Le16(40), Text("past")}), nullptr},
        {7, Bytes{}, nullptr},
    };
    std::vector<std::string> expected;
    for (const auto &row : rows) {
        PutContainer(card, row.id, row.file);
        if (row.name != nullptr) expected.emplace_back(row.name);
    }
    DWORD end = 0;
    EXPECT_EQ(Names(module, &end), expected);
    EXPECT_EQ(end, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    uint16_t id = 0, exchange = 0, signature = 0;
    uint8_t flags = 0;
    EXPECT_EQ(GetIDFromContainerName(&module.context(), "short", &id, &exchange, &signature, &flags), 0u);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(signature, 7);
    EXPECT_EQ(flags, 0x01);
    // Names are compared byte for byte.
    EXPECT_EQ(GetIDFromContainerName(&module.context(), "Short", &id, &exchange, &signature, &flags),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(OpenFolder(module, "WRITTEN", false), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetIDFromContainerName(&module.context(), nullptr, &id, nullptr, nullptr, nullptr), E_POINTER);
}

TEST(RutokenContainers, ANewContainerTakesTheFirstFreeIdAndANameOnlyOnce) {
    Ecp module;
    cardsim::Card &card = module.token().card();
    for (const uint16_t id : {2, 3, 5}) PutContainer(card, id, NameRecord("c" + std::to_string(id), 0, 0, 0));
    ASSERT_EQ(OpenFolder(module, "new one", true), 0u);
    EXPECT_EQ(module.context().selectedFolder, 4);
    ASSERT_NE(Root(card).Child(4), nullptr);
    ASSERT_NE(Root(card).Child(4)->Child(1), nullptr);
    EXPECT_EQ(Root(card).Child(4)->Child(1)->data, NameRecord("new one", 0, 0, 0));
    EXPECT_EQ(OpenFolder(module, "c3", true), NTE_EXISTS);
    EXPECT_EQ(OpenFolder(module, "", true), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Names(module), (std::vector<std::string>{"c2", "c3", "c5", "new one"}));

    // A name of another length does not fit the container's file, which stays as it was.
    const Bytes before = Root(card).Child(4)->Child(1)->data;
    EXPECT_EQ(RewriteContainerNameFile(&module.context(), "longer name", 4, 2, 0, 0), NTE_EXISTS);
    EXPECT_EQ(Root(card).Child(4)->Child(1)->data, before);
    EXPECT_EQ(RewriteContainerNameFile(&module.context(), std::string(261, 'n'), 6, 0, 0, 0), SCARD_E_CARD_UNSUPPORTED);
}

TEST(RutokenContainers, OpeningAContainerReadsItsKeysFromTheToken) {
    for (const bool smartCard : {false, true}) {
        SCOPED_TRACE(smartCard);
        Ecp module(smartCard);
        TRuTokenContext_ &c = module.context();
        ASSERT_EQ(OpenFolder(module, "keys", true), 0u);
        TRdrKeyGenBlock_ gen{};
        uint8_t point[128] = {};
        gen.a2 = 2;  // parameter set A
        gen.a4 = 2;
        gen.a5 = AT_KEYEXCHANGE;
        gen.a6 = 1;
        gen.a12 = point;
        gen.a10 = 0x8000;
        ASSERT_EQ(module.call(SUPSYS_FUN_NEW_KEY, &gen), 0u);
        gen.a2 = 3;  // C, a signature key
        gen.a5 = AT_SIGNATURE;
        gen.a6 = 0;
        ASSERT_EQ(module.call(SUPSYS_FUN_NEW_KEY, &gen), 0u);
        const TRuTokenKeyPair_ made[2] = {c.keyPairs[0], c.keyPairs[1]};

        // A second module on the same token finds them as the first left them.
        memset(c.keyPairs, 0, sizeof c.keyPairs);
        ASSERT_EQ(OpenFolder(module, "keys", false), 0u);
        for (int slot = 0; slot < 2; ++slot) {
            EXPECT_EQ(c.keyPairs[slot].keyId, made[slot].keyId);
            EXPECT_EQ(c.keyPairs[slot].paramSet, made[slot].paramSet);
            EXPECT_EQ(c.keyPairs[slot].agreementAllowed, made[slot].agreementAllowed);
        }
        EXPECT_EQ(c.keyPairs[0].paramSet, 2u);
        EXPECT_EQ(c.keyPairs[1].paramSet, 3u);
        EXPECT_EQ(c.keyPairs[0].agreementAllowed, 1);
        EXPECT_EQ(c.keyPairs[1].agreementAllowed, 0);
        EXPECT_EQ(OpenFolder(module, "", false), 0u);
    }
}

// ---- The PKCS applet ----

// A private-key object and a certificate object as PKCS#11 software writes them.
Bytes KeyObject(uint16_t keyId, const Bytes &identifier) {
    return Cat({Bytes(8, 0),
                Le16(keyId),
                Le16(3),
                Le16(1),
                {0x01},
                Le16(2),
                Le16(static_cast<uint16_t>(identifier.size())),
                identifier});
}
Bytes CertObject(const Bytes &identifier, const Bytes &certificate) {
    return Cat({Bytes(10, 0), Le16(2), Le16(static_cast<uint16_t>(identifier.size())), identifier, Le16(8),
                Le16(static_cast<uint16_t>(certificate.size())), certificate});
}

class RutokenPkcs : public ::testing::Test {
protected:
    void SetUp() override {
        // Keys made on the token, as PKCS#11 software makes them; their container is none of the PKCS applet's.
        ASSERT_EQ(OpenFolder(module, "pkcs keys", true), 0u);
        for (const uint32_t agreement : {1u, 0u}) {
            TRdrKeyGenBlock_ gen{};
            uint8_t point[128] = {};
            gen.a2 = 2;
            gen.a4 = 2;
            gen.a5 = agreement ? AT_KEYEXCHANGE : AT_SIGNATURE;
            gen.a6 = agreement;
            gen.a12 = point;
            ASSERT_EQ(module.call(SUPSYS_FUN_NEW_KEY, &gen), 0u);
        }
        exchangeKey = module.context().keyPairs[0].keyId;
        signatureKey = module.context().keyPairs[1].keyId;
        cardsim::Card &card = module.token().card();
        cardsim::File &keys = *card.MasterFile().Child(kRutokenAppFolder)->Child(kRutokenPkcsKeys);
        cardsim::File &certs = *keys.Child(kRutokenPkcsCerts);
        for (int i = 0; i < 200; ++i) certificate.push_back(static_cast<uint8_t>(i * 7));
        card.AddFile(keys, 0x0201, KeyObject(exchangeKey, {0xAB, 0x01}));
        card.AddFile(certs, 0x0301, CertObject({0xAB, 0x01}, certificate));
        // A key without a certificate, and one whose attributes run past the object.
        card.AddFile(keys, 0x0202, KeyObject(signatureKey, {0xCD}));
        Bytes broken = KeyObject(signatureKey, {0xEF});
        broken.resize(broken.size() - 1);
        card.AddFile(keys, 0x0203, broken);
        card.AddFile(certs, 0x0302, CertObject({0xEF}, certificate));
        ASSERT_EQ(module.select(2), 0u);
    }

    Ecp module;
    uint16_t exchangeKey = 0, signatureKey = 0;
    Bytes certificate;
};

TEST_F(RutokenPkcs, OnlyAKeyWithItsCertificateIsAContainer) {
    EXPECT_EQ(Names(module), std::vector<std::string>{"ab01"});
    EXPECT_EQ(OpenFolder(module, "cd", false), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(OpenFolder(module, "ef", false), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(OpenFolder(module, "AB01", false), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(OpenFolder(module, "ab02", true), NTE_TOKEN_KEYSET_STORAGE_FULL);
    EXPECT_EQ(OpenFolder(module, "", true), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The scan is kept, and a duplicate of the context keeps its own copy.
    ASSERT_EQ(module.context().fileDescriptionCount, 1);
    void *copy = nullptr;
    ASSERT_EQ(module.call(SUPSYS_FUN_CONTEXT_DUP, &copy), 0u);
    auto *duplicate = static_cast<TRuTokenContext_ *>(copy);
    ASSERT_EQ(duplicate->fileDescriptionCount, 1);
    EXPECT_NE(duplicate->fileDescriptions[0].certificate, module.context().fileDescriptions[0].certificate);
    EXPECT_STREQ(duplicate->fileDescriptions[0].name, "ab01");
    TSupSysContext_ other = *module.instance();
    other.handler_context = copy;
    EXPECT_EQ(supsys_call(&other, SUPSYS_FUN_CONTEXT_FREE, nullptr), 0u);
}

TEST_F(RutokenPkcs, TheOpenPairGivesItsKeyAndItsCertificate) {
    ASSERT_EQ(OpenFolder(module, "ab01", false), 0u);
    TRuTokenContext_ &c = module.context();
    EXPECT_EQ(c.keyPairs[0].keyId, exchangeKey);
    EXPECT_EQ(c.keyPairs[0].paramSet, 2u);
    EXPECT_EQ(c.keyPairs[1].keyId, 0);
    // The certificate under the name of its key's kind only.
    EXPECT_EQ(rdr_file_open(module.instance(), "r", "certificate_sig.key", 0),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(rdr_file_open(module.instance(), "w", "certificate_kx.key", 0), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    ASSERT_EQ(rdr_file_open(module.instance(), "r", "certificate_kx.key", 0), 0u);
    TSupSysSizeBlock_ size{};
    ASSERT_EQ(module.call(SUPSYS_FUN_FILE_SIZE, &size), 0u);
    EXPECT_EQ(size.size, certificate.size());
    Bytes part(100);
    TRdrFileIoBlock_ io{50, 100, part.data()};
    EXPECT_EQ(module.call(SUPSYS_FUN_FILE_READ, &io), RDR_STATUS_PARTIAL);
    EXPECT_EQ(io.length, 0u);
    EXPECT_EQ(part, Bytes(certificate.begin() + 50, certificate.begin() + 150));
    io = {150, 51, part.data()};
    EXPECT_EQ(module.call(SUPSYS_FUN_FILE_READ, &io), NTE_FAIL);
    // The carrier layer takes the key's parameters from the certificate.
    TRdrPubKeyBlock_ key{};
    key.key_number = 1;
    key.what = RDR_PUBKEY_PARAMS;
    EXPECT_EQ(module.call(SUPSYS_FUN_PUBKEY_PARAMS, &key), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    key.key_number = 2;
    EXPECT_EQ(module.call(SUPSYS_FUN_PUBKEY_PARAMS, &key), NTE_NO_KEY);
    EXPECT_EQ(rdr_folder_close(module.instance()), 0u);
    EXPECT_EQ(c.keyPairs[0].keyId, 0);
    EXPECT_EQ(c.currentFile.name, nullptr);
}

// ---- Keys ----

struct Made {
    DWORD status;
    uint32_t slot;
    uint8_t point[128];
};

// A new key pair of the parameter set and kind in the open container.
Made NewPair(ModuleOnToken &module, uint32_t paramSet, uint32_t kind, uint32_t agreement = 1, uint32_t policy = 0,
             const char *oid = nullptr) {
    Made made{};
    TRdrKeyGenBlock_ gen{};
    gen.a2 = paramSet;
    gen.a4 = paramSet >= 9 ? 3 : 2;
    gen.a5 = kind;
    gen.a6 = agreement;
    gen.a3 = const_cast<char *>(oid);
    gen.a10 = policy;
    gen.a12 = made.point;
    made.status = module.call(SUPSYS_FUN_NEW_KEY, &gen);
    made.slot = gen.a11;
    return made;
}

// The public key as the carrier layer gets it and as OpenSSL takes it: X then Y, big-endian.
Bytes PointOf(const uint8_t *point, size_t n) {
    Bytes xy(point, point + n);
    xy.insert(xy.end(), point + 64, point + 64 + n);
    return xy;
}

DWORD Sign(ModuleOnToken &module, uint32_t keyIndex, uint32_t selector, const Bytes &hash, Bytes &r, Bytes &s) {
    r.assign(64, 0);
    s.assign(64, 0);
    TRdrSignatureBlock_ sign{
        keyIndex, const_cast<uint8_t *>(hash.data()), hash.size(), r.data(), 64, s.data(), 64, nullptr, selector};
    const DWORD status = module.call(SUPSYS_FUN_SIGNATURE, &sign);
    r.resize(status == 0 ? sign.a8 : 0);
    s.resize(status == 0 ? sign.a10 : 0);
    return status;
}

Bytes Pattern(size_t length, uint8_t seed) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + 13 * i);
    return bytes;
}

TEST(RutokenKeyHandlers, NewPairsFillTheSlotsInTurnAndSignWhatOpenSslVerifies) {
    const struct {
        uint32_t paramSet;
        uint32_t type;
        const char *oid;
    } rows[] = {
        {1, kGost2012, "1.2.643.2.2.35.2"},   {2, kGost2012, "1.2.643.2.2.35.1"},    {3, kGost2012, "1.2.643.2.2.35.3"},
        {9, kGost512, "1.2.643.7.1.2.1.2.1"}, {10, kGost512, "1.2.643.7.1.2.1.2.2"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.paramSet);
        Ecp module;
        module.context().gost512Supported = true;
        ASSERT_EQ(OpenFolder(module, "signing", true), 0u);
        const size_t n = row.type == kGost512 ? 64 : 32;
        const Made first = NewPair(module, row.paramSet, AT_KEYEXCHANGE);
        ASSERT_EQ(first.status, 0u);
        EXPECT_EQ(first.slot, 0u);
        // The public key read back is the one the generation gave.
        TRdrPubKeyBlock_ key{};
        uint8_t read[128] = {};
        key.key_number = 1;
        key.what = RDR_PUBKEY_KEY;
        key.public_key = read;
        key.first = sizeof read;
        ASSERT_EQ(module.call(SUPSYS_FUN_PUBKEY_PARAMS, &key), 0u);
        EXPECT_EQ(Bytes(read, read + 128), Bytes(first.point, first.point + 128));

        const Bytes hash = Pattern(n, static_cast<uint8_t>(row.paramSet));
        Bytes r, s;
        ASSERT_EQ(Sign(module, 0, AT_KEYEXCHANGE, hash, r, s), 0u);
        EXPECT_TRUE(cardsim::crypto::Verify(row.type, row.oid, PointOf(first.point, n), hash, r, s));
        EXPECT_FALSE(cardsim::crypto::Verify(row.type, row.oid, PointOf(first.point, n), hash, s, r));
        EXPECT_EQ(Sign(module, 0, AT_KEYEXCHANGE, Bytes(hash.begin(), hash.end() - 1), r, s), NTE_BAD_LEN);

        EXPECT_EQ(NewPair(module, row.paramSet, AT_SIGNATURE).slot, 1u);
        EXPECT_EQ(NewPair(module, row.paramSet, AT_SIGNATURE).status, NTE_FAIL);
    }
    // Without 512-bit support the token makes no such key.
    Ecp module;
    ASSERT_EQ(OpenFolder(module, "no 512", true), 0u);
    module.context().gost512Supported = false;
    EXPECT_EQ(NewPair(module, 9, AT_KEYEXCHANGE).status, NTE_NOT_SUPPORTED);
    EXPECT_EQ(NewPair(module, 4, AT_KEYEXCHANGE).status, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(RutokenKeyHandlers, ThePinPadPutsKeysInTheSlotOfTheirKindAndReportsTheSlotsTaken) {
    ModuleOnToken module(rutokenpinpad_media_get_table(), kRutokenModelPinPad, kAtrPinPad);
    ASSERT_EQ(module.select(1), 0u);
    ASSERT_EQ(OpenFolder(module, "pinpad", true), 0u);
    const Made signature = NewPair(module, 2, AT_SIGNATURE, 0, 0x8000);
    ASSERT_EQ(signature.status, 0u);
    EXPECT_EQ(signature.slot, 0u);
    EXPECT_NE(module.context().keyPairs[1].keyId, 0);
    EXPECT_EQ(module.context().keyPairs[1].pinpadConfirm, 1);
    const Made exchange = NewPair(module, 2, AT_KEYEXCHANGE, 1, 0, "1.2.643.2.2.36.0");
    ASSERT_EQ(exchange.status, 0u);
    EXPECT_EQ(exchange.slot, 1u);
    EXPECT_EQ(NewPair(module, 2, AT_SIGNATURE).status, NTE_FAIL);
    // The name file keeps both slots' marks: the exchange OID of slot 0, the permission of slot 1.
    const uint16_t folder = module.context().selectedFolder;
    const Bytes &file = Root(module.token().card()).Child(folder)->Child(1)->data;
    ASSERT_EQ(file.size(), 6u + 8u);
    EXPECT_EQ(file[9], 0x02 | 0x10);
    TRdrPubKeyBlock_ key{};
    char oid[40] = {};
    key.key_number = 1;
    key.what = RDR_PUBKEY_OID;
    key.oid = oid;
    key.first = sizeof oid;
    ASSERT_EQ(module.call(SUPSYS_FUN_PUBKEY_PARAMS, &key), 0u);
    EXPECT_STREQ(oid, "1.2.643.2.2.36.0");
    key = {};
    key.key_number = 2;
    key.what = RDR_PUBKEY_PERMISSIONS;
    ASSERT_EQ(module.call(SUPSYS_FUN_PUBKEY_PARAMS, &key), 0u);
    EXPECT_EQ(key.permissions, 0x8000u);
}

DWORD KeySetStep(ModuleOnToken &module, uint32_t step, const Bytes &privateKey, const Bytes &point, uint32_t &slot) {
    TRdrKeySetBlock_ set{};
    set.a2 = const_cast<uint8_t *>(privateKey.data());
    set.a4 = const_cast<uint8_t *>(point.data());
    set.a3 = static_cast<uint32_t>(privateKey.size());
    set.a5 = 2;
    set.step = step;
    set.a7 = 2;
    set.a8 = AT_KEYEXCHANGE;
    set.a9 = 1;
    const DWORD status = module.call(SUPSYS_FUN_KEY_SET, &set);
    slot = set.a12;
    return status;
}

bool Wiped(const TRuTokenContext_ &c) {
    return c.keySetLength == 0 &&
           std::all_of(c.keySetPrivate.begin(), c.keySetPrivate.end(), [](uint8_t b) { return b == 0; }) &&
           std::all_of(c.keySetPublic.begin(), c.keySetPublic.end(), [](uint8_t b) { return b == 0; });
}

TEST(RutokenKeyHandlers, AKeyLoadsInTwoStepsAndItsFirstHalfNeverOutlivesTheSecond) {
    Ecp module;
    TRuTokenContext_ &c = module.context();
    ASSERT_EQ(OpenFolder(module, "loaded", true), 0u);
    Bytes key = Pattern(32, 1), point = Pattern(128, 2);
    key[0] = key[1] = key[2] = key[3] = 0;  // the first word borrows
    uint32_t slot = 9;
    // A second step with no first: the key would be whatever the buffer holds.
    EXPECT_EQ(KeySetStep(module, 2, Bytes(32, 0), point, slot), NTE_BAD_KEY_STATE);

    // A first step, then a second of another length: refused, and the first step's key is gone.
    ASSERT_EQ(KeySetStep(module, 1, key, point, slot), 0u);
    EXPECT_FALSE(Wiped(c));
    void *copy = nullptr;
    ASSERT_EQ(module.call(SUPSYS_FUN_CONTEXT_DUP, &copy), 0u);
    EXPECT_TRUE(Wiped(*static_cast<TRuTokenContext_ *>(copy)));
    TSupSysContext_ other = *module.instance();
    other.handler_context = copy;
    EXPECT_EQ(supsys_call(&other, SUPSYS_FUN_CONTEXT_FREE, nullptr), 0u);
    EXPECT_EQ(KeySetStep(module, 2, Bytes(28, 0), point, slot), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(Wiped(c));
    EXPECT_EQ(KeySetStep(module, 3, key, point, slot), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // An all-zero share loads the key as it is; another share is taken off word by word, modulo 2^32.
    for (const bool zeroShare : {true, false}) {
        SCOPED_TRACE(zeroShare);
        Bytes share(32, 0);
        if (!zeroShare) share = Pattern(32, 3);
        ASSERT_EQ(KeySetStep(module, 1, key, point, slot), 0u);
        ASSERT_EQ(KeySetStep(module, 2, share, point, slot), 0u);
        EXPECT_TRUE(Wiped(c));
        Bytes expected(32);
        for (size_t at = 0; at < 32; at += 4) {
            uint32_t a = 0, b = 0;
            memcpy(&a, key.data() + at, 4);
            memcpy(&b, share.data() + at, 4);
            const uint32_t difference = a - b;
            memcpy(expected.data() + at, &difference, 4);
        }
        const TRuTokenKeyPair_ &pair = c.keyPairs[slot];
        ASSERT_NE(pair.keyId, 0);
        const cardsim::File *privateKey = Dir(module.token().card(), kPrivateDir)->Child(pair.keyId);
        const cardsim::File *publicKey = Dir(module.token().card(), kPublicDir)->Child(pair.keyId);
        ASSERT_NE(privateKey, nullptr);
        ASSERT_NE(publicKey, nullptr);
        EXPECT_EQ(privateKey->data, expected);
        // The public key as X then Y from the point's two coordinate places.
        EXPECT_EQ(publicKey->data, PointOf(point.data(), 32));
    }
}

TEST(RutokenKeyHandlers, PublicKeyParametersFollowTheRequestBits) {
    Ecp module;
    TRuTokenContext_ &c = module.context();
    const struct {
        uint32_t slot, paramSet;
        uint8_t dhVariant, exchangeOid;
        ALG_ID algid;
        const char *oid;
    } rows[] = {
        {0, 2, 1, 0, CALG_DH_EL_SF, "1.2.643.2.2.35.1"},
        {1, 2, 1, 0, CALG_GR3410EL, "1.2.643.2.2.35.1"},
        {0, 2, 0, 1, CALG_DH_GR3410_12_256_SF, "1.2.643.2.2.36.0"},
        {1, 3, 0, 1, CALG_GR3410EL_12_256, "1.2.643.2.2.36.1"},
        {0, 3, 0, 0, CALG_DH_GR3410_12_256_SF, "1.2.643.2.2.35.3"},
        {1, 1, 0, 0, CALG_GR3410EL_12_256, "1.2.643.2.2.35.2"},
        {0, 9, 0, 0, CALG_DH_GR3410_12_512_SF, "1.2.643.7.1.2.1.2.1"},
        {1, 10, 1, 0, CALG_GR3410EL_12_512, "1.2.643.7.1.2.1.2.2"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.oid);
        memset(c.keyPairs, 0, sizeof c.keyPairs);
        c.keyPairs[row.slot] = {1, 0, row.paramSet, 7, row.exchangeOid, 1};
        c.dhVariant = row.dhVariant;
        TRdrPubKeyBlock_ key{};
        key.key_number = row.slot + 1;
        key.what = RDR_PUBKEY_PARAMS;
        ASSERT_EQ(module.call(SUPSYS_FUN_PUBKEY_PARAMS, &key), 0u);
        EXPECT_EQ(key.first, row.paramSet);
        EXPECT_EQ(key.second, row.algid);
        char oid[40] = {};
        key = {};
        key.key_number = row.slot + 1;
        key.what = RDR_PUBKEY_OID | RDR_PUBKEY_ABLE_DH | RDR_PUBKEY_PERMISSIONS;
        key.oid = oid;
        key.first = 5;
        EXPECT_EQ(module.call(SUPSYS_FUN_PUBKEY_PARAMS, &key), static_cast<DWORD>(ERROR_MORE_DATA));
        key.first = sizeof oid;
        ASSERT_EQ(module.call(SUPSYS_FUN_PUBKEY_PARAMS, &key), 0u);
        EXPECT_STREQ(oid, row.oid);
        EXPECT_EQ(key.able_dh, 1u);
        EXPECT_EQ(key.permissions, 0x8000u);
        key.key_number = 2 - row.slot;
        EXPECT_EQ(module.call(SUPSYS_FUN_PUBKEY_PARAMS, &key), NTE_NO_KEY);
    }
    TRdrPubKeyBlock_ key{};
    key.key_number = 3;
    EXPECT_EQ(module.call(SUPSYS_FUN_PUBKEY_PARAMS, &key), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    c.keyPairs[0] = {1, 0, 4, 7, 0, 0};
    key.key_number = 1;
    key.what = RDR_PUBKEY_PARAMS;
    EXPECT_EQ(module.call(SUPSYS_FUN_PUBKEY_PARAMS, &key), NTE_BAD_KEYSET);
}

TEST(RutokenKeyHandlers, TheOfferedParameterSetsFollowTheTokensProperties) {
    Ecp module;
    TRuTokenContext_ &c = module.context();
    const struct {
        bool setB, gost512;
        uint64_t capacity;
        DWORD status;
        std::vector<uint32_t> sets;
    } rows[] = {
        {false, false, 8, 0, {2, 3}},
        {true, false, 8, 0, {2, 3, 1}},
        {false, true, 8, 0, {2, 3, 9, 10}},
        {true, true, 8, 0, {2, 3, 1, 9, 10}},
        {false, true, 2, ERROR_MORE_DATA, {0, 0}},
        {true, true, 2, ERROR_MORE_DATA, {0, 0, 0}},
    };
    for (const auto &row : rows) {
        c.paramSetBSupported = row.setB;
        c.gost512Supported = row.gost512;
        std::vector<uint32_t> sets(row.capacity, 0);
        TRdrAlgIdBlock_ block{1, 0, row.capacity, sets.data()};
        EXPECT_EQ(module.call(SUPSYS_FUN_GET_ALGID_INFO, &block), row.status);
        const size_t count = (row.setB ? 1 : 0) + (row.gost512 ? 2 : 0) + 2;
        EXPECT_EQ(block.count, count);
        if (row.status == 0) {
            EXPECT_EQ(std::vector<uint32_t>(sets.begin(), sets.begin() + count), row.sets);
        }
    }
}

TEST(RutokenKeyHandlers, KeyAgreementOnTheTokenMatchesThePeersAndRefusesAZeroUkm) {
    Ecp module;
    ASSERT_EQ(OpenFolder(module, "agreeing", true), 0u);
    const Made exchange = NewPair(module, 2, AT_KEYEXCHANGE, 1);
    const Made signature = NewPair(module, 2, AT_SIGNATURE, 0);
    ASSERT_EQ(exchange.status, 0u);
    ASSERT_EQ(signature.status, 0u);
    Bytes peerSecret, peerPoint;
    ASSERT_TRUE(cardsim::crypto::GenerateKey(kGost2012, "1.2.643.2.2.35.1", peerSecret, peerPoint));
    uint8_t peer[128] = {};
    memcpy(peer, peerPoint.data(), 32);
    memcpy(peer + 64, peerPoint.data() + 32, 32);
    const Bytes ukm = Pattern(8, 5);
    // The peer point's size as a coordinate's (as the carrier layer gives it) or as its whole point room.
    auto agree = [&](uint32_t keyIndex, const Bytes &withUkm, uint8_t *out, uint64_t pointSize = 32) {
        TRdrAgreementBlock_ dh{
            keyIndex, peer, pointSize,     const_cast<uint8_t *>(withUkm.data()), withUkm.size(), nullptr, 0,
            out,      32,   AT_KEYEXCHANGE};
        return module.call(SUPSYS_FUN_DH, &dh);
    };
    uint8_t expected[32] = {};
    const Bytes tokenPoint = PointOf(exchange.point, 32);
    ASSERT_TRUE(cardsim::crypto::Agree(kGost2012, "1.2.643.2.2.35.1", peerSecret, tokenPoint.data(),
                                       tokenPoint.data() + 32, ukm, expected));
    uint8_t agreed[32] = {};
    for (const uint64_t pointSize : {32u, 128u}) {
        memset(agreed, 0, sizeof agreed);
        ASSERT_EQ(agree(0, ukm, agreed, pointSize), 0u);
        EXPECT_EQ(Bytes(agreed, agreed + 32), Bytes(expected, expected + 32));
    }
    EXPECT_EQ(agree(0, ukm, agreed, 64), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(agree(0, Bytes(8, 0), agreed), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(agree(1, ukm, agreed), NTE_NOT_SUPPORTED);
}

size_t Count(const cardsim::File *folder) { return folder != nullptr ? folder->children.size() : 0; }

TEST(RutokenKeyHandlers, DeletingAContainerLeavesNoneOfItsKeysFilesOrFolder) {
    Ecp module;
    cardsim::Card &card = module.token().card();
    // A first container with two keys and their environments (ids 2 and 3), then the one to delete (id 3).
    ASSERT_EQ(OpenFolder(module, "stays", true), 0u);
    ASSERT_EQ(NewPair(module, 2, AT_KEYEXCHANGE).status, 0u);
    ASSERT_EQ(NewPair(module, 2, AT_SIGNATURE).status, 0u);
    const size_t publicBefore = Count(Dir(card, kPublicDir)), privateBefore = Count(Dir(card, kPrivateDir)),
                 environmentsBefore = Count(Dir(card, kEnvironmentDir));
    ASSERT_EQ(OpenFolder(module, "goes", true), 0u);
    EXPECT_EQ(module.context().selectedFolder, 3);
    ASSERT_EQ(NewPair(module, 2, AT_KEYEXCHANGE).status, 0u);
    ASSERT_EQ(NewPair(module, 1, AT_SIGNATURE).status, 0u);
    ASSERT_EQ(rdr_file_open(module.instance(), "w", "header.key", 3), 0u);
    ASSERT_EQ(rdr_file_close(module.instance()), 0u);
    ASSERT_NE(Root(card).Child(3)->Child(3), nullptr);

    ASSERT_EQ(rdr_folder_clear(module.instance()), 0u);
    EXPECT_EQ(Root(card).Child(3), nullptr);
    EXPECT_EQ(Count(Dir(card, kPublicDir)), publicBefore);
    EXPECT_EQ(Count(Dir(card, kPrivateDir)), privateBefore);
    // The environment of the other container's key 3 stays, though it has the deleted container's id.
    EXPECT_EQ(Count(Dir(card, kEnvironmentDir)), environmentsBefore);
    EXPECT_NE(Dir(card, kEnvironmentDir)->Child(3), nullptr);
    EXPECT_EQ(Names(module), std::vector<std::string>{"stays"});
    EXPECT_EQ(OpenFolder(module, "goes", false), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(OpenFolder(module, "stays", false), 0u);
}

// The index (from 1) of the first command of the operation that starts with the prefix, run on a fresh token.
template <class Operation>
size_t CommandIndex(const std::string &prefix, Operation operation) {
    Ecp module;
    module.token().clear();
    operation(module);
    const std::vector<std::string> commands = module.token().commands();
    const auto at = std::find_if(commands.begin(), commands.end(), [&](const std::string &command) {
        return strncasecmp(command.c_str(), prefix.c_str(), prefix.size()) == 0;
    });
    EXPECT_NE(at, commands.end()) << prefix;
    return static_cast<size_t>(at - commands.begin()) + 1;
}

TEST(RutokenKeyHandlers, AnswersOfTheWrongSizeGiveClearCodes) {
    auto generate = [](Ecp &module) {
        EXPECT_EQ(OpenFolder(module, "answers", true), 0u);
        return NewPair(module, 2, AT_KEYEXCHANGE).status;
    };
    auto generateAndSign = [&](Ecp &module) {
        const DWORD made = generate(module);
        if (made != 0) return made;
        Bytes r, s;
        return Sign(module, 0, AT_KEYEXCHANGE, Pattern(32, 9), r, s);
    };
    const size_t generation = CommandIndex("00468002", [&](Ecp &module) { generate(module); });
    const size_t signing = CommandIndex("002A9E9A", [&](Ecp &module) { generateAndSign(module); });
    // The generation answers 2S - 1 bytes, the signature 2n - 1.
    for (const size_t at : {generation, signing}) {
        Ecp module;
        module.token().clear();
        module.token().fault(at, cardsim::Fault::Kind::Resize, 63);
        EXPECT_EQ(generateAndSign(module), RUTOKEN_E_BAD_ANSWER) << at;
    }
    // A public-key file that states another size than its key's.
    Ecp module;
    ASSERT_EQ(generate(module), 0u);
    cardsim::File *publicKey = Dir(module.token().card(), kPublicDir)->Child(module.context().keyPairs[0].keyId);
    ASSERT_NE(publicKey, nullptr);
    Bytes &fcp = publicKey->fcp;
    const Bytes sizeTag{0x80, 0x02};
    const auto size = std::search(fcp.begin(), fcp.end(), sizeTag.begin(), sizeTag.end());
    ASSERT_NE(size, fcp.end());
    size[3] = 0x3F;
    TRdrPubKeyBlock_ key{};
    uint8_t read[128];
    key.key_number = 1;
    key.what = RDR_PUBKEY_KEY;
    key.public_key = read;
    key.first = sizeof read;
    EXPECT_EQ(module.call(SUPSYS_FUN_PUBKEY_PARAMS, &key), NTE_BAD_KEYSET);
}

TEST(RutokenKeyHandlers, ATokenRemovedDuringAGenerationLeavesNoNameFileEntryWithoutItsKeys) {
    const size_t commands = [] {
        Ecp module;
        EXPECT_EQ(OpenFolder(module, "removed", true), 0u);
        module.token().clear();
        EXPECT_EQ(NewPair(module, 2, AT_KEYEXCHANGE).status, 0u);
        return module.token().commands().size();
    }();
    for (size_t at = 1; at <= commands; ++at) {
        SCOPED_TRACE(at);
        Ecp module;
        cardsim::Card &card = module.token().card();
        ASSERT_EQ(OpenFolder(module, "removed", true), 0u);
        const uint16_t folder = module.context().selectedFolder;
        module.token().fault(at, cardsim::Fault::Kind::RemoveBefore);
        EXPECT_EQ(NewPair(module, 2, AT_KEYEXCHANGE).status, SCARD_W_REMOVED_CARD);
        card.PowerOn();
        // Whatever the name file names is on the token.
        const Bytes &file = Root(card).Child(folder)->Child(1)->data;
        ASSERT_EQ(file.size(), 7u + 8u);
        for (const size_t at : {file.size() - 4, file.size() - 2}) {
            const uint16_t id = static_cast<uint16_t>(file[at] | file[at + 1] << 8);
            if (id == 0) continue;
            EXPECT_NE(Dir(card, kPrivateDir)->Child(id), nullptr);
            EXPECT_NE(Dir(card, kPublicDir)->Child(id), nullptr);
        }
        // Once the carrier layer has logged in and opened the container again, the next generation starts afresh.
        const std::string pin = cardsim::kRutokenUserPin;
        TRdrLoginBlock_ login{kUser, pin.size(), pin.c_str(), 0xFFu};
        ASSERT_EQ(module.call(SUPSYS_FUN_LOGIN, &login), 0u);
        ASSERT_EQ(OpenFolder(module, "removed", false), 0u);
        EXPECT_EQ(NewPair(module, 2, AT_KEYEXCHANGE).status, 0u);
    }
}

// ---- The PIN-pad ----

TEST(RutokenPinPadSigning, TheTransactionChecksumIsTheShiftRegisterOfItsPolynomial) {
    const struct {
        uint32_t seed;
        Bytes data;
        uint32_t sum;
    } rows[] = {
        {0, {0x80}, 0x00000080},
        {0x80000000, {0x00}, 0xBDA1AD58},
        {0, {0x61, 0x62, 0x63}, 0x00616263},
        {0x12345678, {}, 0x12345678},
    };
    for (const auto &row : rows) EXPECT_EQ(CheckSum(row.seed, row.data.data(), row.data.size()), row.sum);
}

// A PIN-pad with a container whose signature key needs its owner's confirmation.
struct PinPad : ModuleOnToken {
    explicit PinPad(uint32_t paramSet = 2, bool noVisualSign = false)
        : ModuleOnToken(rutokenpinpad_media_get_table(), kRutokenModelPinPad, kAtrPinPad) {
        EXPECT_EQ(select(1), 0u);
        const std::string pin = cardsim::kRutokenUserPin;
        TRdrLoginBlock_ login{kUser, pin.size(), pin.c_str(), 0xFFu};
        EXPECT_EQ(call(SUPSYS_FUN_LOGIN, &login), 0u);
        context().gost512Supported = true;
        TSupSysFlagWord_ flags{noVisualSign ? 1u : 0u};
        EXPECT_EQ(call(SUPSYS_FUN_SET_HARDWARE_STORE_FLAGS, &flags), 0u);
        EXPECT_EQ(OpenFolder(*this, "confirmed", true), 0u);
        key = NewPair(*this, paramSet, AT_SIGNATURE, 0);
        EXPECT_EQ(key.status, 0u);
        size = paramSet >= 9 ? 64 : 32;
        token().clear();
    }
    cardsim::RutokenPinPad &device() { return *token().pinpad(); }
    Bytes point() const { return PointOf(key.point, size); }

    Made key{};
    size_t size = 32;
};

Bytes Digest(ALG_ID algid, const Bytes &data) {
    void *hash = cardsim::crypto::HashStart(algid);
    uint8_t value[64];
    unsigned length = 0;
    EXPECT_TRUE(hash != nullptr && cardsim::crypto::HashUpdate(hash, data.data(), data.size()) &&
                cardsim::crypto::HashFinish(hash, value, &length));
    cardsim::crypto::HashFree(hash);
    return Bytes(value, value + length);
}

// What a confirmed signature covers: the token's hash value in the order its signature command takes a hash in.
Bytes SignedDigest(const Bytes &data) {
    const Bytes value = Digest(CALG_GR3411_2012_256, data);
    return Bytes(value.rbegin(), value.rend());
}

// The confirmed signature's halves as the carrier layer gets them.
DWORD SignConfirmed(PinPad &pad, const Bytes &first, const Bytes &second, Bytes &r, Bytes &s) {
    std::vector<uint8_t> signature;
    const DWORD status = SignInTransaction(pad.context(), static_cast<uint8_t>(pad.context().keyPairs[1].keyId), first,
                                           second, signature, pad.size);
    if (status != 0) return status;
    r.assign(signature.rbegin() + static_cast<long>(pad.size), signature.rend());
    s.assign(signature.rbegin(), signature.rbegin() + static_cast<long>(pad.size));
    return 0;
}

// The hash pieces the token received: their CLA and Lc.
std::vector<std::pair<uint8_t, uint8_t>> Pieces(ModuleOnToken &module) {
    std::vector<std::pair<uint8_t, uint8_t>> pieces;
    for (const cardsim::LogEntry &entry : module.token().card().Log()) {
        const Bytes &c = entry.command;
        if (c.size() > 5 && c[1] == 0x2A && c[2] == 0x90 && c[3] == 0x80) pieces.emplace_back(c[0], c[4]);
    }
    return pieces;
}

Bytes Der(uint8_t tag, const Bytes &contents) {
    Bytes out{tag};
    if (contents.size() >= 0x80) out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(contents.size()));
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

TEST(RutokenPinPadSigning, DataGoesToTheDeviceInPiecesBehindTheirMarkers) {
    const struct {
        size_t length;
        std::vector<std::pair<uint8_t, uint8_t>> pieces;
    } rows[] = {
        {600, {{0x10, 0xFF}, {0x10, 0xFF}, {0x00, 90}}},
        {256, {{0x00, 0x00}}},
        {257, {{0x10, 0xFF}, {0x00, 2}}},
        {5, {{0x00, 5}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.length);
        PinPad pad;
        const Bytes text(row.length, 'a');
        Bytes r, s;
        ASSERT_EQ(SignConfirmed(pad, text, {}, r, s), 0u);
        EXPECT_EQ(Pieces(pad), row.pieces);
        EXPECT_TRUE(cardsim::crypto::Verify(kGost2012, "1.2.643.2.2.35.1", pad.point(), SignedDigest(text), r, s));
        // Every command after the begin followed its marker.
        const auto &log = pad.token().card().Log();
        bool begun = false;
        for (size_t i = 0; i < log.size(); ++i) {
            const Bytes &c = log[i].command;
            if (c.size() < 2) continue;
            if (c[0] == 0x80 && c[1] == 0x64) begun = true;
            if (begun && !(c[0] == 0x80 && (c[1] == 0x64 || c[1] == 0x66))) {
                ASSERT_GT(i, 0u);
                EXPECT_EQ(log[i - 1].command[1], 0x66);
            }
        }
    }
}

TEST(RutokenPinPadSigning, TheModeFollowsTheDataAndTheDeviceShowsWhatItSigns) {
    const Bytes request =
        Der(0x30, Cat({Der(0x02, {0x00}), Der(0x30, Der(0x31, Der(0x30, Text("cn")))), Der(0x30, Text("key"))}));
    Bytes octets = request;
    octets[2] = 0x04;  // the INTEGER an OCTET STRING
    const Bytes attributes = Der(0x31, Der(0x30, Text("message digest")));
    const Bytes document = Text("the document of the signature");
    const Bytes headed = Cat({{0x30, 0x16, 0x04, 0x0A}, Text("Zentaro PP"), {0x04, 0x08}, Bytes(8, 1)});
    const struct {
        const char *what;
        Bytes first, second;
        uint8_t mode;
        Bytes shown, signedData;
    } rows[] = {
        {"text", Text("pay 100 to Alice"), {}, 1, Text("pay 100 to Alice"), Text("pay 100 to Alice")},
        {"signed attributes", attributes, document, 2, document, attributes},
        {"request", request, {}, 3, request, request},
        {"octets", octets, {}, 5, octets, octets},
        {"little header", headed, {}, 5, headed, headed},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        PinPad pad;
        Bytes r, s;
        ASSERT_EQ(SignConfirmed(pad, row.first, row.second, r, s), 0u);
        ASSERT_EQ(pad.device().shown.size(), 1u);
        EXPECT_EQ(pad.device().shown[0].first, row.mode);
        EXPECT_EQ(pad.device().shown[0].second, row.shown);
        EXPECT_TRUE(
            cardsim::crypto::Verify(kGost2012, "1.2.643.2.2.35.1", pad.point(), SignedDigest(row.signedData), r, s));
    }
    PinPad pad;
    Bytes r, s;
    EXPECT_EQ(SignConfirmed(pad, attributes, {}, r, s), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(RutokenPinPadSigning, TheOwnersDeclineAndAnswersThatDoNotFitEndTheTransaction) {
    {
        PinPad pad;
        pad.device().confirms = false;
        Bytes r, s;
        EXPECT_EQ(SignConfirmed(pad, Text("no"), {}, r, s), SCARD_W_CANCELLED_BY_USER);
        EXPECT_TRUE(r.empty());
    }
    // A begin answer of 15 bytes, a hash value one byte longer than its size, a signature of 2n - 1 bytes.
    const struct {
        const char *command;
        size_t length;
    } rows[] = {{"8064", 15}, {"002A9080", 33}, {"002A9E9A", 63}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.command);
        const size_t at = [&] {
            PinPad probe;
            Bytes r, s;
            EXPECT_EQ(SignConfirmed(probe, Text("fits"), {}, r, s), 0u);
            const std::vector<std::string> commands = probe.token().commands();
            for (size_t i = 0; i < commands.size(); ++i)
                if (strncasecmp(commands[i].c_str(), row.command, strlen(row.command)) == 0) return i + 1;
            return size_t{0};
        }();
        ASSERT_NE(at, 0u);
        PinPad pad;
        pad.token().fault(at, cardsim::Fault::Kind::Resize, row.length);
        Bytes r, s;
        EXPECT_EQ(SignConfirmed(pad, Text("fits"), {}, r, s), NTE_FAIL);
        const std::vector<std::string> commands = pad.token().commands();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(strncasecmp(commands.back().c_str(), "80650100", 8), 0) << commands.back();
    }
}

TEST(RutokenPinPadSigning, HashesCollectTheDataThatTheConfirmedSignatureShows) {
    PinPad pad;
    TRdrHashInitBlock_ init{CALG_GR3411_2012_256, nullptr};
    ASSERT_EQ(pad.call(SUPSYS_FUN_HASH_INIT, &init), 0u);
    const Bytes text = Text("a confirmed payment");
    TRdrHashDataBlock_ data{init.handle, text.size(), text.data(), 0};
    ASSERT_EQ(pad.call(SUPSYS_FUN_HASH_DATA, &data), 0u);
    EXPECT_EQ(data.taken, text.size());
    TRdrHashValueBlock_ value{init.handle, {}, 64};
    ASSERT_EQ(pad.call(SUPSYS_FUN_HASH_GETVAL, &value), 0u);
    EXPECT_EQ(Bytes(value.value, value.value + value.length), Digest(CALG_GR3411_2012_256, text));
    EXPECT_EQ(pad.call(SUPSYS_FUN_HASH_DATA, &data), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(pad.context().pinpadLastData, text);
    // The signature with the hash's handle: the device shows the hashed data.
    Bytes r(32), s(32);
    const Bytes hash = Digest(CALG_GR3411_2012_256, text);
    TRdrSignatureBlock_ sign{
        0, const_cast<uint8_t *>(hash.data()), 32, r.data(), 32, s.data(), 32, init.handle, AT_SIGNATURE};
    ASSERT_EQ(pad.call(SUPSYS_FUN_SIGNATURE, &sign), 0u);
    EXPECT_TRUE(cardsim::crypto::Verify(kGost2012, "1.2.643.2.2.35.1", pad.point(), SignedDigest(text), r, s));
    ASSERT_EQ(pad.device().shown.size(), 1u);
    EXPECT_EQ(pad.device().shown[0], std::make_pair(uint8_t{1}, text));
    EXPECT_EQ(pad.call(SUPSYS_FUN_HASH_DESTROY, init.handle), 0u);

    // More than the 8192 bytes the token keeps for one hash.
    ASSERT_EQ(pad.call(SUPSYS_FUN_HASH_INIT, &init), 0u);
    EXPECT_EQ(pad.context().pinpadPreviousData, text);
    EXPECT_TRUE(pad.context().pinpadLastData.empty());
    const Bytes big(8193, 'b');
    data = {init.handle, big.size(), big.data(), 0};
    EXPECT_EQ(pad.call(SUPSYS_FUN_HASH_DATA, &data), RUTOKEN_E_6FB6);
    EXPECT_EQ(data.taken, 0u);
    EXPECT_EQ(pad.call(SUPSYS_FUN_HASH_DESTROY, init.handle), 0u);
    init.algid = CALG_SHA1;
    EXPECT_EQ(pad.call(SUPSYS_FUN_HASH_INIT, &init), NTE_NOT_SUPPORTED);
}

TEST(RutokenPinPadSigning, KeysMadeWithoutConfirmationSignAsOnOtherModels) {
    PinPad pad(2, true);
    EXPECT_EQ(pad.context().keyPairs[1].pinpadConfirm, 0);
    uint32_t flags = 0;
    ASSERT_EQ(pad.call(SUPSYS_FUN_GET_HARDWARE_STORE_FLAGS, &flags), 0u);
    EXPECT_EQ(flags, 1u);
    // No hashing on the token for keys that need no confirmation.
    TRdrHashInitBlock_ init{CALG_GR3411_2012_256, nullptr};
    EXPECT_EQ(pad.call(SUPSYS_FUN_HASH_INIT, &init), NTE_NOT_SUPPORTED);
    const Bytes hash = Pattern(32, 4);
    Bytes r, s;
    ASSERT_EQ(Sign(pad, 0, AT_SIGNATURE, hash, r, s), 0u);
    EXPECT_TRUE(cardsim::crypto::Verify(kGost2012, "1.2.643.2.2.35.1", pad.point(), hash, r, s));
    EXPECT_TRUE(pad.device().shown.empty());
    // The flags are the PIN-pad's own.
    Ecp other;
    EXPECT_NE(other.call(SUPSYS_FUN_GET_HARDWARE_STORE_FLAGS, &flags), 0u);
}

// A token pulled out before any command of a signature on the ECP applet or of a confirmed one on the PIN-pad: the
// removed-card code, and once it is back, logged in and its container opened again, the next signature goes through.
TEST(RutokenPinPadSigning, ATokenRemovedDuringASignatureGivesTheRemovedCardCodeAndTheNextStartsClean) {
    const Bytes hash = Pattern(32, 6);
    auto relogin = [](ModuleOnToken &module, const char *container) {
        module.token().card().PowerOn();
        const std::string pin = cardsim::kRutokenUserPin;
        TRdrLoginBlock_ login{kUser, pin.size(), pin.c_str(), 0xFFu};
        EXPECT_EQ(module.call(SUPSYS_FUN_LOGIN, &login), 0u);
        EXPECT_EQ(OpenFolder(module, container, false), 0u);
    };
    auto onEcp = [&](bool removeAt, size_t at) {
        Ecp module;
        EXPECT_EQ(OpenFolder(module, "pulled", true), 0u);
        EXPECT_EQ(NewPair(module, 2, AT_KEYEXCHANGE).status, 0u);
        module.token().clear();
        if (removeAt) module.token().fault(at, cardsim::Fault::Kind::RemoveBefore);
        Bytes r, s;
        const DWORD status = Sign(module, 0, AT_KEYEXCHANGE, hash, r, s);
        const size_t sent = module.token().commands().size();
        if (!removeAt) return std::make_pair(status, sent);
        EXPECT_EQ(status, SCARD_W_REMOVED_CARD) << at;
        relogin(module, "pulled");
        EXPECT_EQ(Sign(module, 0, AT_KEYEXCHANGE, hash, r, s), 0u) << at;
        return std::make_pair(status, sent);
    };
    auto onPinPad = [&](bool removeAt, size_t at) {
        PinPad pad;
        if (removeAt) pad.token().fault(at, cardsim::Fault::Kind::RemoveBefore);
        Bytes r, s;
        const DWORD status = SignConfirmed(pad, Bytes(300, 't'), {}, r, s);
        const size_t sent = pad.token().commands().size();
        if (!removeAt) return std::make_pair(status, sent);
        EXPECT_EQ(status, SCARD_W_REMOVED_CARD) << at;
        relogin(pad, "confirmed");
        EXPECT_EQ(SignConfirmed(pad, Bytes(300, 't'), {}, r, s), 0u) << at;
        EXPECT_TRUE(
            cardsim::crypto::Verify(kGost2012, "1.2.643.2.2.35.1", pad.point(), SignedDigest(Bytes(300, 't')), r, s));
        return std::make_pair(status, sent);
    };
    for (const auto &operation : {std::function<std::pair<DWORD, size_t>(bool, size_t)>(onEcp),
                                  std::function<std::pair<DWORD, size_t>(bool, size_t)>(onPinPad)}) {
        const auto [status, commands] = operation(false, 0);
        ASSERT_EQ(status, 0u);
        ASSERT_GT(commands, 2u);
        for (size_t at = 1; at <= commands; ++at) operation(true, at);
    }
}

}  // namespace
}  // namespace zt::rutoken::testing::keys
