// Key sets written into a container on the test reader: new GOST key pairs through the provider's entry, the files
// they leave read back with the container file readers and openssl, the pending set's refusals, and a rewrite that
// fails at each carrier call in turn without leaving the carrier without a loadable key set.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <winapi/errors.h>

#include <gost/gost_functions.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <gost/pubkey_material.h>
#include <random/prsg.h>
#include <math/curve.h>
#include <support/lasterror.h>
#include <support/modules.h>
#include <support/supsys.h>
#include <support/supsys_ids.h>
#include <winapi/alg_id.h>

#include "carrier/authentication.h"
#include "carrier/context.h"
#include "carrier/enumeration.h"
#include "carrier/extensions.h"
#include "carrier/logins.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/password_window.h"
#include "carrier/pin_changes.h"
#include "carrier/reader_calls.h"
#include "carrier/split_parts.h"
#include "cms.h"
#include "container/certificates.h"
#include "container/configuration.h"
#include "container/container_info.h"
#include "container/container_params.h"
#include "container/file_readers.h"
#include "container/file_set.h"
#include "container/header.h"
#include "container/key_protection.h"
#include "container/key_sets.h"
#include "container/load_container.h"
#include "container/open_close.h"
#include "fresh_process.h"
#include "gost_engine.h"
#include "hex.h"
#include "keycontainer.h"
#include "pkcs15.h"
#include <asn1rt/scoped_context.h>
#include "provider/hmac.h"
#include "provider/kcar.h"
#include "provider/kdf.h"
#include "provider/key_objects.h"
#include "provider/keypair.h"
#include "provider/params.h"
#include "provider/provider.h"
#include "provider_contexts.h"
#include "provider/provparams_carrier.h"
#include "provider_fixture.h"
#include "reader_script.h"
#include "screen_script.h"
#include "sign_peer.h"
#include "trace_recorder.h"
#include "x509.h"

namespace {

using zt::carrier::testing::InstallTestReaders;
using zt::carrier::testing::ReaderState;
using Bytes = std::vector<BYTE>;

Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool OpensslParses(const std::string &path) {
    const std::string command = "openssl asn1parse -inform DER -in '" + path + "' > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

struct PairCase {
    ALG_ID algId;
    DWORD keySpec;
    const char *curve;
    DWORD length;
    DWORD version;
};
const PairCase kPairs[] = {
    {CALG_GR3410EL, AT_SIGNATURE, "1.2.643.2.2.35.1", 32, 2},
    {CALG_DH_EL_SF, AT_KEYEXCHANGE, "1.2.643.2.2.36.0", 32, 2},
    {CALG_GR3410EL_12_256, AT_SIGNATURE, "1.2.643.7.1.2.1.1.1", 32, 2},
    {CALG_DH_GR3410_12_256_SF, AT_KEYEXCHANGE, "1.2.643.7.1.2.1.1.1", 32, 4},
    {CALG_GR3410EL_12_512, AT_SIGNATURE, "1.2.643.7.1.2.1.2.1", 64, 4},
    {CALG_DH_GR3410_12_512_SF, AT_KEYEXCHANGE, "1.2.643.7.1.2.1.2.1", 64, 2},
    {CALG_GR3410EL, AT_SIGNATURE, "1.2.643.2.2.35.1", 32, 4},
    {CALG_GR3410EL, AT_KEYEXCHANGE, "1.2.643.2.2.35.1", 32, 1},
};

// A provider's container with its parameter slots and hash services, on a test reader whose folders keep name
// files and whose containers need no password.
class KeySets : public testing::Test {
protected:
    KeySets() {
        set_GOST_functions(ctx());
        EXPECT_TRUE(CreateParamsStorage(ctx()));
        generator_ = zt::carrier::testing::NewGenerator(ctx());
        BYTE seed[64] = {6, 9};
        EXPECT_TRUE(generator_ != nullptr && InitPRSG(ctx(), generator_, nullptr, nullptr, seed, 0, 0));
        container_.generator = generator_;
        container_.callbacks[KVC_CALLBACK_COMPUTE_FULL_HASH] = reinterpret_cast<KvCCarrierCallback>(&ComputeFullHash);
        container_.callbacks[KVC_CALLBACK_COMPUTE_FULL_KEY_HASH] =
            reinterpret_cast<KvCCarrierCallback>(&ComputeFullKeyHash);
        const std::pair<KvCContainerParamSlot, const char *> slots[] = {{KVC_SLOT_HASH, "1.2.643.2.2.30.1"},
                                                                        {KVC_SLOT_HASH_2012_256, "1.2.643.7.1.1.2.2"},
                                                                        {KVC_SLOT_HASH_2012_512, "1.2.643.7.1.1.2.3"},
                                                                        {KVC_SLOT_CIPHER, "1.2.643.2.2.31.1"},
                                                                        {KVC_SLOT_CIPHER_2012, "1.2.643.7.1.2.5.1.1"}};
        for (const auto &[slot, oid] : slots) container_.params[slot] = Entry(oid);
        InstallTestReaders({"ks"});
        state().universalFlags = UNIVERSAL_HAS_FOLDERS | UNIVERSAL_NEW_NEEDS_PASSWORD;
        state().proposedFolder = "new.000";
        state().passwordFlags = 0x4 | 0x20 | 0x40;
        state().passwordTypes[0x30] = 0x30;
        for (const auto &entry : std::filesystem::directory_iterator(state().folder))
            std::filesystem::remove_all(entry.path());
        ctx()->provider->kcar_context = kcar_init(ctx());
        EXPECT_NE(ctx()->provider->kcar_context, nullptr);
        Context()->params_cache_capacity = 0;
    }
    ~KeySets() override {
        if (container_.carrier != nullptr) kcar_close(ctx(), &container_, container_.carrier);
        for (KeyMaterial *key : materials_) DestroyKeyMaterial(ctx(), key);
        kcar_done(ctx(), ctx()->provider->kcar_context);
        ctx()->provider->kcar_context = nullptr;
        DestroyParamsStorage(ctx());
        PRSGeneratorDone(ctx(), generator_);
    }
    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }
    kcar_context *Context() { return static_cast<kcar_context *>(ctx()->provider->kcar_context); }
    test_reader::State &state() { return ReaderState("ks"); }
    current_params *params() { return static_cast<current_params *>(container_.carrier); }
    CRYPT_PARAMS_ENTRY *Entry(const char *dotted) {
        oids_.push_back(zt::carrier::testing::OidArcs(dotted));
        return FindeOIDPointer(ctx(), reinterpret_cast<const KV_OID *>(oids_.back().data()));
    }
    CRYPT_PARAMS *Params(const char *dotted) {
        CRYPT_PARAMS_ENTRY *entry = Entry(dotted);
        return entry != nullptr ? ConnectCryptParams(ctx(), entry) : nullptr;
    }
    KeyMaterial *Keep(KeyMaterial *key) {
        if (key != nullptr) materials_.push_back(key);
        return key;
    }
    void Create(const char *name, DWORD version = 2) {
        Context()->default_header_version = version;
        container_.acquireFlags = CRYPT_NEWKEYSET;
        ASSERT_TRUE(kcar_open(ctx(), &container_, name, container_.acquireFlags, &container_.carrier))
            << std::hex << rGetLastError(ctx());
        // The engine's password is left empty: the container keeps no check value.
        params()->auth_state &= static_cast<uint8_t>(~0x08);
    }
    // A private key below every order of the sets, masked as the provider keeps its keys.
    KeyMaterial *NewKey(CRYPT_PARAMS *curve, DWORD length) {
        Bytes d(length);
        for (BYTE &b : d) b = static_cast<BYTE>(rng_());
        d.back() = 0x01;
        return Keep(CreateUserKeyMaterial(ctx(), generator_, d.data(), length, KEY_OPTION_MASK, KEY_MASK_MULGFQ,
                                          curve->oid, 0));
    }
    // The public point X then Y, least significant byte first.
    Bytes Point(ALG_ID algId, const KeyMaterial *key, CRYPT_PARAMS *curve) {
        KeyMaterial *copy = DuplicateKeyMaterial_(ctx(), generator_, key, 0);
        KeyMaterial *pub = Keep(get_public_material_from_private(ctx(), generator_, algId, copy, curve));
        Keep(copy);
        if (pub == nullptr) return {};
        KeyMaterial *plain = Keep(DuplicateKeyMaterial_(ctx(), nullptr, pub, 0));
        EXPECT_EQ(RemaskPubliclow(ctx(), nullptr, curve->curve, plain, 1), 1);
        return Bytes(plain->keyShare->data, plain->keyShare->data + 2 * curve->curve->len);
    }
    BOOL SetMaterial(const KeyMaterial *key, ALG_ID algId, DWORD keySpec, CRYPT_PARAMS *curve) {
        const KvCNewKeyRecord record{nullptr, algId, keySpec, CRYPT_EXPORTABLE, curve, nullptr, nullptr, 0, 0};
        return kcar_set_material(ctx(), &container_, container_.carrier, key, 0, curve, &record);
    }
    void Close() {
        kcar_close(ctx(), &container_, container_.carrier);
        container_.carrier = nullptr;
    }
    std::string File(const char *name) { return state().folder + "/" + params()->names->folder + "/" + name; }
    // Each file of the container's folder by name.
    std::map<std::string, Bytes> Files() {
        std::map<std::string, Bytes> files;
        for (const char *name : {"header.key", "name.key", "primary.key", "masks.key", "primary2.key", "masks2.key"})
            files[name] = ReadFile(File(name));
        return files;
    }
    // The written files in the order they were written, each once.
    std::vector<std::string> WriteOrder() {
        std::vector<std::string> order;
        for (const std::string &line : state().writes) {
            const std::string file = line.substr(0, line.find(' '));
            if (order.empty() || order.back() != file) order.push_back(file);
        }
        return order;
    }
    // header.key decoded in the codec's memory with its kind, or null.
    void *Header(ASN1ScopedContext *codec, DWORD *kind) {
        const Bytes header = ReadFile(File("header.key"));
        void *decoded = nullptr;
        DWORD total = 0, signedLength = 0, signedOffset = 0;
        return parse_header_universal(TRUE, codec->get(), header.data(), static_cast<DWORD>(header.size()), &decoded,
                                      &total, &signedLength, &signedOffset, kind) == 0
                   ? decoded
                   : nullptr;
    }
    // The key and mask files of a file set (1 or 2) as the container file readers take them.
    bool KeySetReads(DWORD index) {
        ASN1ScopedContext codec;
        ASN1T_GostPrivateKeys keys{};
        ASN1T_GostPrivateMasks masks{};
        const Bytes key = ReadFile(File(index == 1 ? "primary.key" : "primary2.key"));
        const Bytes mask = ReadFile(File(index == 1 ? "masks.key" : "masks2.key"));
        return zt::carrier::KeysFromBytes(codec.get(), key.data(), key.size(), &keys) == 0 &&
               zt::carrier::MasksFromBytes(codec.get(), mask.data(), mask.size(), &masks) == 0;
    }

    zt::provider::testing::CallWithArena call_;
    PRSGenerator *generator_ = nullptr;
    _CRYPT_CONTAINER_ container_{};
    std::vector<std::vector<DWORD>> oids_;
    std::vector<KeyMaterial *> materials_;
    std::mt19937 rng_{69};
};

TEST_F(KeySets, ANewGostPairIsWrittenWholeAndServedBackToTheProvider) {
    int number = 0;
    for (const PairCase &row : kPairs) {
        SCOPED_TRACE(testing::Message() << std::hex << row.algId << " v" << row.version);
        const std::string name = "pair" + std::to_string(++number);
        Create(name.c_str(), row.version);
        CRYPT_PARAMS *curve = Params(row.curve);
        ASSERT_NE(curve, nullptr);
        KeyMaterial *key = NewKey(curve, row.length);
        const Bytes point = Point(row.algId, key, curve);
        ASSERT_FALSE(point.empty());
        state().writes.clear();
        zt::provider::testing::TraceRecorder recorder(ctx()->provider);
        ASSERT_TRUE(SetMaterial(key, row.algId, row.keySpec, curve)) << std::hex << rGetLastError(ctx());

        // The second set before the header, the header before the first set.
        const std::vector<std::string> order = {"name.key",   "primary2.key", "masks2.key",
                                                "header.key", "primary.key",  "masks.key"};
        EXPECT_EQ(WriteOrder(), order);
        char line[200];
        std::snprintf(line, sizeof line, "A new key was created. AlgId: 0x%X, KeySpec: 0x%X, Container: \"%s\"",
                      row.algId, row.keySpec, name.c_str());
        EXPECT_TRUE(recorder.Contains(line)) << line;
        EXPECT_TRUE(recorder.Contains("log_create_key_info"));
        EXPECT_EQ(params()->header_version, row.version);
        EXPECT_NE(params()->state_flags & STATE_HAS_KEYS, 0);
        EXPECT_EQ(params()->set_info, nullptr);

        // The header parses in the form of its version and carries the key's public key or its fingerprint.
        EXPECT_TRUE(OpensslParses(File("header.key")));
        ASN1ScopedContext codec;
        DWORD kind = 0;
        void *decoded = Header(&codec, &kind);
        ASSERT_NE(decoded, nullptr);
        if (row.version == 4) {
            ASSERT_EQ(kind, HEADER_KIND_V4);
            const auto *v4 = static_cast<ASN1T_KrvKeyHeader *>(decoded);
            const ASN1DynBitStr *bits = v4->tbsKeyHeader.primaryKeyInfo.publicKeyInfo.u.publicKeyBits;
            ASSERT_NE(bits, nullptr);
            EXPECT_EQ(Bytes(bits->data, bits->data + bits->numbits / 8), point);
        } else {
            ASSERT_EQ(kind, HEADER_KIND_V12);
            const carrier_key *stored = params()->key_by_spec[row.keySpec];
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(Bytes(stored->fp, stored->fp + stored->fp_len), Bytes(point.begin(), point.begin() + 8));
        }
        EXPECT_TRUE(KeySetReads(1));
        EXPECT_TRUE(KeySetReads(2));

        // The provider gets the same private key back (its public key is the same) and the key's length.
        KeyMaterial *out = Keep(
            CreateUserKeyMaterial(ctx(), generator_, nullptr, row.length, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0));
        ASSERT_TRUE(kcar_get_material_with_public(ctx(), &container_, container_.carrier, out, nullptr, row.keySpec))
            << std::hex << rGetLastError(ctx());
        EXPECT_EQ(Point(row.algId, out, curve), point);
        DWORD bytes = 0;
        ASSERT_TRUE(kcar_get_key_length(ctx(), &container_, container_.carrier, row.keySpec, &bytes));
        EXPECT_EQ(bytes, row.length);
        EXPECT_FALSE(kcar_get_material_with_public(ctx(), &container_, container_.carrier, out, nullptr,
                                                   row.keySpec == AT_SIGNATURE ? AT_KEYEXCHANGE : AT_SIGNATURE));
        EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(NTE_NO_KEY));
        Close();
    }
}

TEST_F(KeySets, APendingSetRefusesASecondSetAndKeysThatCannotLiveBesideTheStoredOne) {
    Create("refusals");
    CRYPT_PARAMS *curve = Params("1.2.643.7.1.2.1.1.1");
    ASSERT_TRUE(SetMaterial(NewKey(curve, 32), CALG_GR3410EL_12_256, AT_SIGNATURE, curve));
    const auto before = Files();
    current_params *open = params();

    ASSERT_EQ(MakeSameSetInfo(ctx(), &container_, open, open->header_version, 0), 0u);
    set_info *set = open->set_info;
    EXPECT_EQ(MakeSameSetInfo(ctx(), &container_, open, open->header_version, 0), static_cast<DWORD>(ERROR_BUSY));
    EXPECT_EQ(open->set_info, set) << "the set in place stays";
    DeleteSetInfo(ctx(), open);
    EXPECT_EQ(open->set_info, nullptr);

    struct Row {
        const char *what;
        ALG_ID algId;
        DWORD keySpec;
        CRYPT_PARAMS *params;
    } rows[] = {
        {"another ALG_ID for the same key spec", CALG_GR3410EL_12_512, AT_SIGNATURE, Params("1.2.643.7.1.2.1.2.1")},
        {"a symmetric key beside an asymmetric one", CALG_G28147, AT_KEYEXCHANGE, Params("1.2.643.2.2.31.1")},
        {"a pair of another family", CALG_DH_EL_SF, AT_KEYEXCHANGE, Params("1.2.643.2.2.36.0")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        carrier_key *slot = nullptr;
        DWORD replaced = 0;
        EXPECT_EQ(prepare_new_set_key(ctx(), &container_, open, row.algId, row.keySpec, 0, 0, row.params, nullptr,
                                      &slot, &replaced),
                  static_cast<DWORD>(NTE_BAD_ALGID));
        EXPECT_EQ(open->set_info, nullptr) << "the set is freed";
    }
    EXPECT_EQ(Files(), before) << "nothing was written";
}

TEST_F(KeySets, ARewriteFailingAtAnyCarrierCallLeavesALoadableKeySet) {
    Create("faults", 4);
    CRYPT_PARAMS *curve = Params("1.2.643.7.1.2.1.1.1");
    ASSERT_TRUE(SetMaterial(NewKey(curve, 32), CALG_GR3410EL_12_256, AT_SIGNATURE, curve));
    const auto old = Files();
    // Count the carrier calls of one whole rewrite.
    const auto rewrite = [&]() {
        EXPECT_EQ(MakeSameSetInfo(ctx(), &container_, params(), params()->header_version, 0), 0u);
        params()->set_info->changes = SET_CHANGE_ALL | SET_CHANGE_BOTH_FILES;
        DWORD rc = ubi_mutex_lock(params()->carrier_mutex);
        if (rc == 0) rc = prepare_for_container_operation(ctx(), &container_, params(), 0);
        if (rc == 0) rc = SetContainer(ctx(), &container_, params());
        DeleteSetInfo(ctx(), params());
        car_release_reader(params());
        ubi_mutex_unlock(params()->carrier_mutex);
        return rc;
    };
    // The carrier and the open container as the first write left them.
    const auto putBack = [&]() {
        for (const auto &[name, bytes] : old)
            std::ofstream(File(name.c_str()), std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        params()->state_flags |= STATE_INFO_CURRENT;
        const Bytes &header = old.at("header.key");
        rFreeMemory(ctx(), params()->old_header, KV_POOL_DATA);
        params()->old_header = static_cast<BYTE *>(rAllocMemory(ctx(), header.size(), KV_POOL_DATA));
        std::memcpy(params()->old_header, header.data(), header.size());
        params()->old_header_len = header.size();
    };
    state().calls = 0;
    ASSERT_EQ(rewrite(), 0u);
    const uint64_t calls = state().calls;
    ASSERT_GT(calls, 6u);
    EXPECT_NE(Files().at("primary.key"), old.at("primary.key")) << "fresh masks";

    for (uint64_t failAt = 1; failAt <= calls; ++failAt) {
        SCOPED_TRACE(failAt);
        putBack();
        state().calls = 0;
        state().failAt = failAt;
        state().failCode = NTE_FAIL;
        const DWORD rc = rewrite();
        state().failAt = 0;
        const auto now = Files();
        if (now.at("header.key") == old.at("header.key")) {
            // The old header stands with its whole first set.
            EXPECT_EQ(now.at("primary.key"), old.at("primary.key"));
            EXPECT_EQ(now.at("masks.key"), old.at("masks.key"));
        } else {
            // The new header stands: its second set is whole, and a failed call says the information is stale.
            EXPECT_TRUE(KeySetReads(2));
            EXPECT_NE(now.at("primary2.key"), old.at("primary2.key"));
            if (rc != 0) {
                EXPECT_EQ(params()->state_flags & STATE_INFO_CURRENT, 0);
            }
        }
    }
}

// The carrier taken out for good before a write of a new container's key set or the close after it: the reader
// says so at once, or first asks for a reconnect that finds no carrier. No position may report the key made.
TEST_F(KeySets, ANewKeySetCutShortByATakenOutCarrierFailsWithTheRemovalCode) {
    CRYPT_PARAMS *curve = Params("1.2.643.7.1.2.1.1.1");
    Create("whole", 4);
    const size_t logged = state().log.size();
    ASSERT_TRUE(SetMaterial(NewKey(curve, 32), CALG_GR3410EL_12_256, AT_SIGNATURE, curve));
    Close();
    // The numbers of the writes and of the closes right after them, counted from the key's first carrier call.
    std::vector<uint64_t> positions;
    for (size_t at = logged; at < state().log.size(); ++at) {
        const uint32_t id = state().log[at].id;
        if (id == SUPSYS_FUN_FILE_WRITE ||
            (id == SUPSYS_FUN_FILE_CLOSE && state().log[at - 1].id == SUPSYS_FUN_FILE_WRITE))
            positions.push_back(at - logged + 1);
    }
    ASSERT_GE(positions.size(), 10u) << "a write and its close for each of five files";
    int number = 0;
    for (const DWORD first : {static_cast<DWORD>(SCARD_W_REMOVED_CARD), static_cast<DWORD>(RDR_REQUEST_RECONNECT)}) {
        for (const uint64_t position : positions) {
            SCOPED_TRACE(testing::Message()
                         << "taken out at call " << position << ", first answer " << std::hex << first);
            Create(("cut" + std::to_string(++number)).c_str(), 4);
            state().calls = 0;
            state().failAt = position;
            state().failCode = first;
            state().laterCode = SCARD_W_REMOVED_CARD;
            const BOOL made = SetMaterial(NewKey(curve, 32), CALG_GR3410EL_12_256, AT_SIGNATURE, curve);
            const DWORD rc = made ? 0 : rGetLastError(ctx());
            state().failAt = 0;
            state().laterCode = 0;
            EXPECT_EQ(rc, static_cast<DWORD>(SCARD_W_REMOVED_CARD));
            Close();
        }
    }
}

TEST_F(KeySets, AWriteASilentContextCannotMakeWholeStopsBeforeAnyKeyFile) {
    struct Row {
        const char *what;
        DWORD attributes;
        DWORD authSource;
    } rows[] = {
        {"a user-protected key needs the user's consent", CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED, 1},
        {"a split container whose parts are not open", CRYPT_EXPORTABLE, 3},
    };
    int number = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Create(("silent" + std::to_string(++number)).c_str());
        container_.acquireFlags |= KCAR_OPEN_SILENT;
        params()->auth_source = row.authSource;
        CRYPT_PARAMS *curve = Params("1.2.643.7.1.2.1.1.1");
        const KvCNewKeyRecord record{
            nullptr, CALG_GR3410EL_12_256, AT_SIGNATURE, row.attributes, curve, nullptr, nullptr, 0, 0};
        state().writes.clear();
        EXPECT_FALSE(kcar_set_material(ctx(), &container_, container_.carrier, NewKey(curve, 32), 0, curve, &record));
        EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(NTE_SILENT_CONTEXT));
        EXPECT_TRUE(state().writes.empty()) << state().writes.front();
        EXPECT_EQ(params()->set_info, nullptr);
        EXPECT_EQ(params()->key_by_spec[AT_SIGNATURE], nullptr);
        params()->auth_source = 1;
        Close();
    }
}

TEST_F(KeySets, AnEmptyPasswordStoresNoCheckValueAndForgetsTheCachedOne) {
    Create("empty-password");
    CRYPT_PARAMS *curve = Params("1.2.643.7.1.2.1.1.1");
    ASSERT_TRUE(SetMaterial(NewKey(curve, 32), CALG_GR3410EL_12_256, AT_SIGNATURE, curve));
    current_params *open = params();
    // The container wants the engine's password and one is cached.
    open->auth_state |= 0x08;
    kcar_password *cached = nullptr;
    ASSERT_EQ(CreateNewPassword(ctx(), open, 0x30, "secret", &cached), 0u);
    ASSERT_EQ(SetMyPassword(ctx(), &container_, open, cached), 0u);
    DeletePassword(ctx(), cached);
    kcar_password *found = nullptr;
    ASSERT_EQ(GetMyPassword(ctx(), &container_, open, 0x30, &found), 0u);
    ASSERT_NE(found, nullptr);
    DeletePassword(ctx(), found);

    kcar_password empty{};
    empty.auth_type = 0x30;
    ASSERT_EQ(MakeSameSetInfo(ctx(), &container_, open, open->header_version, 0), 0u);
    EXPECT_NE(open->set_info->flags & SET_INFO_PASSWORD, 0);
    open->set_info->changes = SET_CHANGE_ALL;
    ASSERT_EQ(ubi_mutex_lock(open->carrier_mutex), 0u);
    EXPECT_EQ(prepare_for_container_operation(ctx(), &container_, open, 0), 0u);
    EXPECT_EQ(ChangeContainer(ctx(), &container_, open, &empty), 0u);
    DeleteSetInfo(ctx(), open);
    car_release_reader(open);
    ubi_mutex_unlock(open->carrier_mutex);

    EXPECT_EQ(open->auth_state & 0x08, 0) << "no check value is wanted any more";
    found = nullptr;
    GetMyPassword(ctx(), &container_, open, 0x30, &found);
    EXPECT_EQ(found, nullptr) << "the cached password is forgotten";
    DeletePassword(ctx(), found);
    ASN1ScopedContext codec;
    DWORD kind = 0;
    void *decoded = Header(&codec, &kind);
    ASSERT_NE(decoded, nullptr);
    ASSERT_EQ(kind, HEADER_KIND_V12);
    EXPECT_EQ(static_cast<ASN1T_GostKeyContainer *>(decoded)->keyContainerContent.m.passwordCheckValuePresent, 0u);
}

TEST_F(KeySets, AGostSecretKeyIsFingerprintedByItsHashInAVersion4Header) {
    Create("secret");
    CRYPT_PARAMS *cipher = Params("1.2.643.7.1.2.5.1.1");
    ASSERT_NE(cipher, nullptr);
    Bytes value(32);
    for (BYTE &b : value) b = static_cast<BYTE>(rng_());
    KeyMaterial *key =
        Keep(CreateUserKeyMaterial(ctx(), generator_, value.data(), 32, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0));
    BYTE hash[64] = {};
    DWORD length = sizeof hash;
    ASSERT_EQ(ComputeFullKeyHash(ctx(), &container_, key, CALG_G28147, cipher, hash, &length), 0u);
    const KvCNewKeyRecord record{nullptr, CALG_G28147, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, nullptr, cipher, nullptr, 0,
                                 0};
    ASSERT_TRUE(kcar_set_material(ctx(), &container_, container_.carrier, key, 0, cipher, &record))
        << std::hex << rGetLastError(ctx());
    EXPECT_EQ(params()->header_version, 4u) << "a secret key takes the version-4 header";
    ASN1ScopedContext codec;
    DWORD kind = 0;
    const auto *header = static_cast<ASN1T_KrvKeyHeader *>(Header(&codec, &kind));
    ASSERT_NE(header, nullptr);
    ASSERT_EQ(kind, HEADER_KIND_V4);
    const ASN1DynBitStr *bits = header->tbsKeyHeader.primaryKeyInfo.publicKeyInfo.u.publicKeyBits;
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(Bytes(bits->data, bits->data + bits->numbits / 8), Bytes(hash, hash + 8));
    EXPECT_TRUE(KeySetReads(1));
    EXPECT_TRUE(KeySetReads(2));
}

// ---- Loads and replacements seen by a fresh process -----------------------------------------------------------

constexpr char kKeptFolderEnv[] = "ZT_KEY_SETS_FOLDER";

void PutFile(const std::string &path, const Bytes &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fixture for the steps that run in fresh processes: the reader's folder of the first process, kept in the
// environment, and the container opened there by name and loaded.
class KeptKeySets : public KeySets {
protected:
    static constexpr const char *kCurve = "1.2.643.7.1.2.1.1.1";

    // The parent's folder for the reader: kept for the children, taken over by a child.
    void ShareFolder() {
        if (InFreshProcessNow())
            state().folder = std::getenv(kKeptFolderEnv);
        else
            setenv(kKeptFolderEnv, state().folder.c_str(), 1);
    }
    // The container's name on the test reader, found there without a choice of carrier.
    static std::string OnReader(const char *name) { return std::string("\\\\.\\TESTRDR_ks\\") + name; }
    static bool InFreshProcessNow() { return zt::provider::testing::InFreshProcess(); }
    // A carrier that reports its own password kind, as the choice of carrier asks of one it opens a named
    // container on without a window.
    virtual void ReportCarrierPassword() {
        state().universalFlags = UNIVERSAL_HAS_FOLDERS;
        state().passwordTypes.clear();
        state().passwordFlags = 0x2;
        state().passwordTypes[0x20] = 0x22;
        state().passwordInfo[0x20] = {4, 8, 0};
    }
    // Opens an existing container by its name and loads its keys; the public point of the loaded signature or
    // exchange key that keySpec names, or empty when the container does not load.
    Bytes OpenAndLoad(const char *name, DWORD keySpec = AT_SIGNATURE, ALG_ID algId = CALG_GR3410EL_12_256) {
        ReportCarrierPassword();
        container_.acquireFlags = 0;
        if (!kcar_open(ctx(), &container_, OnReader(name).c_str(), 0, &container_.carrier)) {
            ADD_FAILURE() << "open: " << std::hex << rGetLastError(ctx());
            return {};
        }
        if (!kcar_load_container(ctx(), &container_)) {
            ADD_FAILURE() << "load: " << std::hex << rGetLastError(ctx());
            Close();
            return {};
        }
        CRYPT_PARAMS *curve = Params(kCurve);
        KeyMaterial *out =
            Keep(CreateUserKeyMaterial(ctx(), generator_, nullptr, 32, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0));
        Bytes point;
        if (kcar_get_material_with_public(ctx(), &container_, container_.carrier, out, nullptr, keySpec))
            point = Point(algId, out, curve);
        else
            ADD_FAILURE() << "material: " << std::hex << rGetLastError(ctx());
        Close();
        return point;
    }
    std::string KeptFile(const std::string &folder, const char *name) {
        return state().folder + "/" + folder + "/" + name;
    }
    // A new container of this name holding the key as its signature key, closed again; its folder's name is kept
    // for the fresh processes.
    void Store(const char *name, const KeyMaterial *key, ALG_ID algId = CALG_GR3410EL_12_256,
               DWORD keySpec = AT_SIGNATURE) {
        state().proposedFolder = std::string(name) + ".000";
        Create(name);
        ASSERT_TRUE(SetMaterial(key, algId, keySpec, Params(kCurve))) << std::hex << rGetLastError(ctx());
        const std::string folder = params()->names->folder;
        Close();
        PutFile(state().folder + "/container-folder", Bytes(folder.begin(), folder.end()));
    }
    // An OpenSSL peer's GOST R 34.10-2012 key; its private value as the engine takes it goes into d.
    static std::unique_ptr<zt::math::testing::PeerSigner> PeerKey(Bytes *d) {
        auto peer = std::make_unique<zt::math::testing::PeerSigner>(
            zt::math::testing::PeerSigner::Gost("gost2012_256", kCurve));
        *d = peer->PrivateKey();
        std::reverse(d->begin(), d->end());
        return peer;
    }
    static Bytes MessageHash(const char *message) {
        zt::gost::testing::PeerDigest digest("md_gost12_256", {});
        digest.Update(reinterpret_cast<const BYTE *>(message), std::strlen(message));
        return digest.Value();
    }
    // The message's signature by a loaded key slot, in the byte order the peer verifies; empty when it fails.
    Bytes SignedBySlot(const carrier_key &slot, const char *message) {
        const Bytes hash = MessageHash(message);
        Bytes signature(64);
        DWORD length = 64;
        if (create_signature_internal(ctx(), slot.key_params, generator_, hash.data(), 32, slot.private_key,
                                      signature.data(), &length, TRUE) != 0)
            return {};
        std::reverse(signature.begin(), signature.end());
        return signature;
    }
    std::string StoredFolder() {
        const Bytes folder = ReadFile(state().folder + "/container-folder");
        return std::string(folder.begin(), folder.end());
    }
    // The independent reader of exportable key files is there (python3-cryptography); its absence fails the test
    // when peers are required.
    static bool ExportableReaderRuns() {
        if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") == 0) return true;
        if (zt::gost::testing::PeersRequired()) ADD_FAILURE() << "python3-cryptography is missing";
        return false;
    }
    // What the independent reader prints for these arguments.
    static std::string ExportableReader(const std::string &arguments) {
        std::string lines;
        if (FILE *pipe = popen((std::string("python3 ") + ZT_EXPORTABLE_READER + " " + arguments).c_str(), "r")) {
            char buffer[4096];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) lines.append(buffer, n);
            pclose(pipe);
        }
        return lines;
    }
    // The private scalar, big-endian, of the key the reader printed after this marker as PKCS #8 hex.
    static Bytes ReaderScalar(const std::string &lines, const std::string &marker) {
        const size_t at = lines.find(marker);
        if (at == std::string::npos) return {};
        const size_t from = at + marker.size();
        const Bytes der = zt::testing::FromHex(lines.substr(from, lines.find('\n', from) - from));
        const unsigned char *in = der.data();
        EVP_PKEY *recovered = d2i_AutoPrivateKey(nullptr, &in, static_cast<long>(der.size()));
        BIGNUM *scalar = nullptr;
        Bytes d;
        if (recovered != nullptr && EVP_PKEY_get_bn_param(recovered, "priv", &scalar) == 1) {
            d.resize(32);
            BN_bn2binpad(scalar, d.data(), 32);
        }
        BN_free(scalar);
        EVP_PKEY_free(recovered);
        return d;
    }
};

TEST_F(KeptKeySets, EachExplicitLoadRewritesTheKeyFilesUnderFreshMasksAndKeepsTheKey) {
    ShareFolder();
    if (!InFreshProcessNow()) {
        CRYPT_PARAMS *curve = Params(kCurve);
        KeyMaterial *key = NewKey(curve, 32);
        ASSERT_NO_FATAL_FAILURE(Store("remasked", key));
        PutFile(state().folder + "/expected-point", Point(CALG_GR3410EL_12_256, key, curve));
    }
    // Two loads, each in a process of its own: each finds the files the one before left.
    zt::provider::testing::RunStepsInFreshProcesses(2, [this](int step) {
        SCOPED_TRACE(step);
        const std::string folder = StoredFolder();
        std::map<std::string, Bytes> before;
        for (const char *name : {"primary.key", "masks.key"}) before[name] = ReadFile(KeptFile(folder, name));
        ASSERT_EQ(OpenAndLoad("remasked"), ReadFile(state().folder + "/expected-point"));
        // The first file set is written again; the second only when the load had to fall back on it.
        for (const char *name : {"primary.key", "masks.key"}) {
            const Bytes after = ReadFile(KeptFile(folder, name));
            EXPECT_FALSE(after.empty()) << name;
            EXPECT_NE(after, before[name]) << name << " is written again under fresh masks";
        }
    });
}

TEST_F(KeptKeySets, AReplacementFailingAtAnyCarrierCallOrCloseLeavesTheOldKeyOrTheNewOne) {
    ShareFolder();
    if (!InFreshProcessNow()) {
        CRYPT_PARAMS *curve = Params(kCurve);
        KeyMaterial *oldKey = NewKey(curve, 32);
        ASSERT_NO_FATAL_FAILURE(Store("replaced", oldKey));
        const std::string folder = StoredFolder();
        KeyMaterial *newKey = NewKey(curve, 32);
        PutFile(state().folder + "/old-point", Point(CALG_GR3410EL_12_256, oldKey, curve));
        PutFile(state().folder + "/new-point", Point(CALG_GR3410EL_12_256, newKey, curve));
        std::map<std::string, Bytes> old;
        for (const char *name : {"header.key", "name.key", "primary.key", "masks.key", "primary2.key", "masks2.key"})
            old[name] = ReadFile(KeptFile(folder, name));
        // Opens the container as the first write left it and replaces its key, the failAt-th carrier call failing,
        // or with closesOnly the failAt-th file close (from the read of the container's information on). The
        // carrier calls and the closes of the replacement.
        const auto replace = [&](uint64_t failAt, bool closesOnly) {
            for (const auto &[name, bytes] : old) PutFile(KeptFile(folder, name.c_str()), bytes);
            ReportCarrierPassword();
            container_.acquireFlags = 0;
            EXPECT_TRUE(kcar_open(ctx(), &container_, OnReader("replaced").c_str(), 0, &container_.carrier))
                << std::hex << rGetLastError(ctx());
            state().log.clear();
            if (closesOnly && failAt != 0) {
                state().answers[SUPSYS_FUN_FILE_CLOSE].assign(failAt - 1, test_reader::kRun);
                state().answers[SUPSYS_FUN_FILE_CLOSE].push_back(NTE_FAIL);
            }
            // The provider reads the container's information before it stores a key there.
            EXPECT_TRUE(kcar_read_carrier(ctx(), &container_, container_.carrier) || closesOnly)
                << std::hex << rGetLastError(ctx());
            state().calls = 0;
            state().failAt = closesOnly ? 0 : failAt;
            state().failCode = NTE_FAIL;
            const BOOL done = SetMaterial(newKey, CALG_GR3410EL_12_256, AT_SIGNATURE, curve);
            state().failAt = 0;
            state().answers.clear();
            const uint64_t calls = state().calls;
            const auto closes = static_cast<uint64_t>(
                std::count_if(state().log.begin(), state().log.end(),
                              [](const test_reader::Call &call) { return call.id == SUPSYS_FUN_FILE_CLOSE; }));
            Close();
            return std::make_tuple(done, calls, closes);
        };
        const auto [done, calls, closes] = replace(0, false);
        ASSERT_TRUE(done) << std::hex << rGetLastError(ctx());
        ASSERT_GT(calls, 6u);
        ASSERT_GT(closes, 6u);
        // Each outcome kept as a copy of the container's folder for the fresh process.
        int outcome = 0;
        for (const auto &[closesOnly, count] : {std::pair{false, calls}, std::pair{true, closes}}) {
            for (uint64_t failAt = 1; failAt <= count; ++failAt) {
                replace(failAt, closesOnly);
                const std::string copy = state().folder + "/outcome-" + std::to_string(++outcome);
                std::filesystem::create_directories(copy);
                for (const auto &[name, bytes] : old) {
                    const std::string from = KeptFile(folder, name.c_str());
                    if (std::filesystem::exists(from))
                        std::filesystem::copy_file(from, copy + "/" + name,
                                                   std::filesystem::copy_options::overwrite_existing);
                }
            }
        }
    }
    zt::provider::testing::RunInFreshProcess([this] {
        const std::string folder = StoredFolder();
        const Bytes oldPoint = ReadFile(state().folder + "/old-point");
        const Bytes newPoint = ReadFile(state().folder + "/new-point");
        int olds = 0, news = 0;
        for (int outcome = 1;; ++outcome) {
            const std::string copy = state().folder + "/outcome-" + std::to_string(outcome);
            if (!std::filesystem::exists(copy)) break;
            SCOPED_TRACE(outcome);
            std::filesystem::remove_all(state().folder + "/" + folder);
            std::filesystem::copy(copy, state().folder + "/" + folder);
            const Bytes point = OpenAndLoad("replaced");
            EXPECT_TRUE(point == oldPoint || point == newPoint) << "neither the old key nor the new one";
            olds += point == oldPoint;
            news += point == newPoint;
        }
        EXPECT_GT(olds, 0);
        EXPECT_GT(news, 0) << "a failure after the new header stands leaves the new key";
    });
}

TEST_F(KeptKeySets, AKeyWrittenIntoAContainerOpenedButNotReadKeepsTheOtherKeyPair) {
    CRYPT_PARAMS *curve = Params(kCurve);
    KeyMaterial *exchange = NewKey(curve, 32);
    ASSERT_NO_FATAL_FAILURE(Store("both", exchange, CALG_DH_GR3410_12_256_SF, AT_KEYEXCHANGE));
    const Bytes exchangePoint = Point(CALG_DH_GR3410_12_256_SF, exchange, curve);
    // A signature key added, then replaced, each straight after the open as the provider's key creation does.
    for (const char *step : {"added", "replaced"}) {
        SCOPED_TRACE(step);
        KeyMaterial *signature = NewKey(curve, 32);
        ReportCarrierPassword();
        container_.acquireFlags = 0;
        ASSERT_TRUE(kcar_open(ctx(), &container_, OnReader("both").c_str(), 0, &container_.carrier))
            << std::hex << rGetLastError(ctx());
        EXPECT_TRUE(SetMaterial(signature, CALG_GR3410EL_12_256, AT_SIGNATURE, curve))
            << std::hex << rGetLastError(ctx());
        Close();
        EXPECT_EQ(OpenAndLoad("both", AT_KEYEXCHANGE, CALG_DH_GR3410_12_256_SF), exchangePoint);
        EXPECT_EQ(OpenAndLoad("both"), Point(CALG_GR3410EL_12_256, signature, curve));
    }
}

// Every extension of the open container in the walk's order, as "dotted OID=value in hex".
std::vector<std::string> WalkExtensions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
    std::vector<std::string> out;
    void *walk = kcar_enum_extensions_open(ctx, container);
    EXPECT_NE(walk, reinterpret_cast<void *>(-1)) << std::hex << rGetLastError(ctx);
    if (walk == nullptr || walk == reinterpret_cast<void *>(-1)) return out;
    const DWORD longest = kcar_enum_extensions_maxlens(walk);
    for (;;) {
        DWORD oid[130] = {};
        Bytes value(longest);
        KvCBuffer buffer{longest, value.data()};
        if (!kcar_enum_extensions_next(ctx, walk, oid, &buffer)) {
            EXPECT_EQ(rGetLastError(ctx), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
            break;
        }
        std::string text;
        for (DWORD i = 1; i <= oid[0]; ++i) text += (i > 1 ? "." : "") + std::to_string(oid[i]);
        text += "=";
        char hex[3];
        for (DWORD i = 0; i < buffer.length; ++i) {
            std::snprintf(hex, sizeof hex, "%02X", value[i]);
            text += hex;
        }
        out.push_back(text);
    }
    kcar_enum_extensions_close(ctx, walk);
    return out;
}

TEST_F(KeptKeySets, ExtensionsSetOnAStoredContainerAreWalkedByAFreshProcessAndItsRecordSaysExportable) {
    ShareFolder();
    if (!InFreshProcessNow()) {
        // A container announced but not yet written has no extensions, and that is no error.
        Create("announced");
        rSetLastError(ctx(), 0);
        EXPECT_EQ(kcar_enum_extensions_open(ctx(), &container_), nullptr);
        EXPECT_EQ(ctx()->lastError, 0u);
        Close();
        ASSERT_NO_FATAL_FAILURE(Store("extended", NewKey(Params(kCurve), 32)));
        ReportCarrierPassword();
        container_.acquireFlags = 0;
        ASSERT_TRUE(kcar_open(ctx(), &container_, OnReader("extended").c_str(), 0, &container_.carrier))
            << std::hex << rGetLastError(ctx());
        const std::vector<DWORD> period = zt::carrier::testing::OidArcs("1.2.643.2.2.37.3.5"),
                                 other = zt::carrier::testing::OidArcs("1.2.3.4");
        const auto *periodOid = reinterpret_cast<const KV_OID *>(period.data());
        const auto *otherOid = reinterpret_cast<const KV_OID *>(other.data());
        const BYTE first[] = {0x30, 0x00}, second[] = {0x04, 0x02, 0xAB, 0xCD}, replaced[] = {0x05, 0x00};
        const kcar_extension_item items[] = {{periodOid, sizeof first, first}, {otherOid, sizeof second, second}};
        ASSERT_TRUE(kcar_set_extension(ctx(), &container_, items, 2)) << std::hex << rGetLastError(ctx());
        // A new value for an OID that is there replaces the old one and goes to the end.
        const kcar_extension_item again[] = {{periodOid, sizeof replaced, replaced}};
        ASSERT_TRUE(kcar_set_extension(ctx(), &container_, again, 1)) << std::hex << rGetLastError(ctx());
        EXPECT_EQ(WalkExtensions(ctx(), &container_),
                  (std::vector<std::string>{"1.2.3.4=0402ABCD", "1.2.643.2.2.37.3.5=0500"}));
        Close();
        // No open context: nothing to set.
        EXPECT_FALSE(kcar_set_extension(ctx(), &container_, items, 1));
        EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    zt::provider::testing::RunStepsInFreshProcesses(1, [this](int) {
        ReportCarrierPassword();
        container_.acquireFlags = 0;
        ASSERT_TRUE(kcar_open(ctx(), &container_, OnReader("extended").c_str(), 0, &container_.carrier))
            << std::hex << rGetLastError(ctx());
        EXPECT_EQ(WalkExtensions(ctx(), &container_),
                  (std::vector<std::string>{"1.2.3.4=0402ABCD", "1.2.643.2.2.37.3.5=0500"}));
        Close();
        // The key written is exportable and lies in a folder; the container only announced has no header.
        void *list = nullptr;
        ASSERT_EQ(kcar_open_rdr_list(ctx(), &list), 0u);
        void *walk = nullptr;
        DWORD maximum = 0;
        ASSERT_EQ(kcar_enum_containers_open(ctx(), &container_, list, nullptr, &walk, &maximum, 0x400), 0u);
        Bytes record(maximum);
        KvCBuffer buffer{maximum, record.data()};
        ASSERT_EQ(kcar_enum_containers_next(ctx(), walk, &buffer), 0u);
        EXPECT_EQ(Bytes(record.begin(), record.begin() + buffer.length),
                  (Bytes{'e', 'x', 't', 'e', 'n', 'd', 'e', 'd', 0, 1, 1}));
        EXPECT_EQ(kcar_enum_containers_next(ctx(), walk, &buffer), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        kcar_enum_containers_close(ctx(), walk);
        kcar_close_rdr_list(ctx(), list);
    });
}

TEST(ExtensionList, ChangesReplaceAtTheEndRemoveAndLeaveNoStructureWhenEmpty) {
    zt::provider::testing::CallWithArena call;
    _KV_CALL_CTX_ *ctx = call.ctx();
    const std::vector<DWORD> a = zt::carrier::testing::OidArcs("1.2.3"), b = zt::carrier::testing::OidArcs("1.2.3.1"),
                             c = zt::carrier::testing::OidArcs("1.2");
    const auto *oa = reinterpret_cast<const KV_OID *>(a.data());
    const auto *ob = reinterpret_cast<const KV_OID *>(b.data());
    const auto *oc = reinterpret_cast<const KV_OID *>(c.data());
    const BYTE one[] = {1}, two[] = {2, 2}, three[] = {3, 3, 3};
    const auto list = [](const kcar_extensions *extensions) {
        std::string text;
        for (const Asn1RTDListNode *node = extensions != nullptr ? extensions->list.head : nullptr; node != nullptr;
             node = node->next) {
            const auto *extension = static_cast<const ASN1T_Extension *>(node->data);
            text += std::to_string(extension->extnID.numids) + ":" + std::to_string(extension->extnValue.numocts) +
                    (extension->critical ? "!" : "") + " ";
        }
        return text;
    };
    kcar_extensions *start = nullptr;
    const kcar_extension_item made[] = {{oa, 1, one}, {ob, 2, two}, {oc, 0, two}};
    ASSERT_EQ(AddExtensionToList(ctx, nullptr, made, 3, &start), 0u);
    EXPECT_EQ(list(start), "3:1 4:2 2:0 ");
    const struct {
        std::vector<kcar_extension_item> items;
        const char *expected;  // null: no structure
    } rows[] = {
        {{{oa, 3, three}}, "4:2 2:0 3:3 "},  // replaced and moved to the end (1.2.3 and 1.2.3.1 differ)
        {{{ob, 0, nullptr}}, "3:1 2:0 "},  // a null value removes
        {{{oa, 0, nullptr}, {ob, 0, nullptr}, {oc, 0, nullptr}}, nullptr},
        {{}, "3:1 4:2 2:0 "},
    };
    for (const auto &row : rows) {
        kcar_extensions *changed = reinterpret_cast<kcar_extensions *>(1);
        ASSERT_EQ(AddExtensionToList(ctx, start, row.items.data(), static_cast<DWORD>(row.items.size()), &changed), 0u);
        if (row.expected == nullptr)
            EXPECT_EQ(changed, nullptr);
        else
            EXPECT_EQ(list(changed), row.expected);
        DeleteExtensionsStruct(ctx, changed);
    }
    EXPECT_EQ(list(start), "3:1 4:2 2:0 ") << "the old list stays as it was";

    // The walk over a copy: a zero-length buffer learns the size and stays, a short one fails, the end is 259.
    kcar_enum_extensions_state walk{};
    ASSERT_EQ(CopyExtensionsStruct(ctx, &start->list, &walk.copy), 0u);
    walk.current = carrier_enum_extensions_open(&walk);
    EXPECT_EQ(walk.max_value_length, 2u);
    EXPECT_EQ(walk.max_oid_arcs, 4u);
    DWORD oid[130] = {};
    BYTE value[4] = {};
    KvCBuffer zero{0, value};
    ASSERT_TRUE(carrier_enum_extensions_next(ctx, &walk, oid, &zero));
    EXPECT_EQ(zero.length, 1u);
    KvCBuffer room{sizeof value, value};
    ASSERT_TRUE(carrier_enum_extensions_next(ctx, &walk, oid, &room));
    EXPECT_EQ(Bytes(oid, oid + 4), (Bytes{3, 1, 2, 3}));
    EXPECT_EQ(room.length, 1u);
    KvCBuffer shorter{1, value};
    EXPECT_FALSE(carrier_enum_extensions_next(ctx, &walk, oid, &shorter));
    EXPECT_EQ(rGetLastError(ctx), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(shorter.length, 2u);
    for (DWORD expected : {2u, 0u}) {
        room.length = sizeof value;
        ASSERT_TRUE(carrier_enum_extensions_next(ctx, &walk, oid, &room));
        EXPECT_EQ(room.length, expected);
    }
    EXPECT_FALSE(carrier_enum_extensions_next(ctx, &walk, oid, &room));
    EXPECT_EQ(rGetLastError(ctx), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    DeleteExtensionsStruct(ctx, walk.copy);
    DeleteExtensionsStruct(ctx, start);
}

TEST(ExtensionRecord, HoldsTheLengthOfTheRestTheValueAndTheDottedOid) {
    const BYTE value[] = {0x01, 0x02, 0x03};
    BYTE record[32] = {};
    DWORD length = 0;
    ASSERT_EQ(format_extension_record("1.2.3", value, sizeof value, nullptr, 0, &length), 0u);
    EXPECT_EQ(length, 18u);
    EXPECT_EQ(format_extension_record("1.2.3", value, sizeof value, record, 17, &length),
              static_cast<DWORD>(ERROR_MORE_DATA));
    ASSERT_EQ(format_extension_record("1.2.3", value, sizeof value, record, sizeof record, &length), 0u);
    const Bytes expected = {14, 0, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, '1', '.', '2', '.', '3', 0};
    EXPECT_EQ(Bytes(record, record + length), expected);
    // The readers of extensions.key take what the writer makes.
    zt::provider::testing::CallWithArena call;
    kcar_read_extension *entries = nullptr;
    DWORD count = 0;
    ASSERT_EQ(parse_extensions(call.ctx(), record, length, &entries, &count), 0u);
    EXPECT_EQ(count, 1u);
    delete_read_extensions(call.ctx(), entries, count);
}

// ---- Containers under the engine's password ----------------------------------------------------------------------

// A GOST R 34.10-2012 container in version 4 that gets its password from the new-password window, then is opened
// in fresh processes whose passwords come from the scripted screen.
class PasswordKeySets : public KeptKeySets {
protected:
    // 160 bytes, the longest password there is.
    static std::string Password() { return "Pw-" + std::string(157, 'k'); }
    static constexpr char kPwName[] = "guarded";
    // A carrier of folders that asks a password of every new container, as the only authentication kind.
    void PasswordCarrier() {
        state().universalFlags = UNIVERSAL_HAS_FOLDERS | UNIVERSAL_NEW_NEEDS_PASSWORD;
        state().passwordTypes.clear();
        state().passwordFlags = 0x4;
        state().passwordTypes[0x30] = 0x30;
    }
    // Opens the stored container, the acquisition flags given.
    void OpenStored(DWORD flags = 0) {
        PasswordCarrier();
        container_.acquireFlags = flags;
        ASSERT_TRUE(kcar_open(ctx(), &container_, OnReader(kPwName).c_str(), flags, &container_.carrier))
            << std::hex << rGetLastError(ctx());
    }
    // Creates the stored container with the given 32-byte private key, its password entered twice in the window.
    void CreateStored(const BYTE *privateKey, CRYPT_PARAMS *curve, ALG_ID algId = CALG_GR3410EL_12_256) {
        KeyMaterial *key = Keep(
            CreateUserKeyMaterial(ctx(), generator_, privateKey, 32, KEY_OPTION_MASK, KEY_MASK_MULGFQ, curve->oid, 0));
        PasswordCarrier();
        state().proposedFolder = std::string(kPwName) + ".000";
        Context()->default_header_version = 4;
        container_.acquireFlags = CRYPT_NEWKEYSET;
        ASSERT_TRUE(kcar_open(ctx(), &container_, kPwName, CRYPT_NEWKEYSET, &container_.carrier));
        screen_.EnterTwice(Password());
        ASSERT_TRUE(SetMaterial(key, algId, AT_SIGNATURE, curve)) << std::hex << rGetLastError(ctx());
        ASSERT_EQ(screen_.pinAsked.size(), 2u);
        const std::string folder = params()->names->folder;
        Close();
        PutFile(state().folder + "/container-folder", Bytes(folder.begin(), folder.end()));
    }
    DWORD Load() { return kcar_load_container(ctx(), &container_) ? 0 : rGetLastError(ctx()); }
    // A PIN record change of the open container's password: a text, or none at all.
    DWORD ChangePin(const char *text) {
        KvCPinRecord record{};
        record.kind = text != nullptr ? KVC_PIN_TEXT : KVC_PIN_NONE;
        record.u.pin = text;
        return kcar_change_pin(ctx(), &container_, &record, 0) ? 0 : rGetLastError(ctx());
    }
    std::string Saved() {
        char *text = nullptr;
        const DWORD rc = car_get_default_passwd(ctx(), &container_, params(), &text);
        const std::string saved = rc == 0 && text != nullptr ? text : "error " + std::to_string(rc);
        rFreeMemory(ctx(), text, KV_POOL_DATA);
        return saved;
    }
    DWORD Show(const std::string &text) {
        kcar_password password{};
        password.auth_type = 0x30;
        std::memcpy(password.text, text.c_str(), text.size());
        return ShowPassword(ctx(), &container_, params(), &password, 0);
    }
    // True when a file of the working tree (the configuration store's included) holds the text.
    static bool TreeHolds(const std::string &text) {
        const char *base = std::getenv("ZENTARO_BASE_DIR");
        if (base == nullptr) return false;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(base)) {
            if (!entry.is_regular_file()) continue;
            const Bytes bytes = ReadFile(entry.path().string());
            if (std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end()) return true;
        }
        return false;
    }
    zt::carrier::testing::ScriptedScreen screen_;
};

TEST_F(PasswordKeySets, AContainerGetsItsPasswordFromTheWindowAndOpensInFreshProcessesWithIt) {
    ShareFolder();
    static const char kMessage[] = "signed under a password";
    const std::string signatureFile = state().folder + "/signature";
    std::unique_ptr<zt::math::testing::PeerSigner> peer;
    if (!InFreshProcessNow()) {
        Bytes d;
        peer = PeerKey(&d);
        CRYPT_PARAMS *curve = Params(kCurve);
        ASSERT_NO_FATAL_FAILURE(CreateStored(d.data(), curve));
        EXPECT_EQ(screen_.pinAsked[0].mode, 2u) << "a new password is asked twice";
        EXPECT_EQ(screen_.pinAsked[1].which, KV_PIN_REPEAT);
        EXPECT_EQ(screen_.pinAsked[0].containerName, kPwName);
    }
    zt::provider::testing::RunStepsInFreshProcesses(6, [&](int step) {
        SCOPED_TRACE(step);
        const std::string right = Password();
        switch (step) {
        case 0: {
            // A wrong password, then the right one kept as the saved default; no trace line holds either.
            zt::provider::testing::TraceRecorder trace(ctx()->provider, true);
            OpenStored();
            screen_.Enter("wrong password");
            screen_.Enter(right, 0x02);
            ASSERT_EQ(Load(), 0u);
            ASSERT_EQ(screen_.pinAsked.size(), 2u);
            EXPECT_EQ(screen_.pinAsked[0].triesLeft, 10u);
            EXPECT_EQ(screen_.pinAsked[1].triesLeft, 9u) << "the wrong one spent an attempt";
            EXPECT_EQ(screen_.pinAsked[0].saveBox, 0x03);
            const Bytes signature = SignedBySlot(params()->keys[0].key, kMessage);
            ASSERT_FALSE(signature.empty());
            PutFile(signatureFile, signature);
            EXPECT_EQ(Saved(), right);
            EXPECT_FALSE(TreeHolds(right)) << "the saved password is sealed";
            for (const std::string &line : trace.Lines())
                EXPECT_EQ(line.find("wrong password"), std::string::npos) << line;
            EXPECT_FALSE(trace.Contains(right.substr(0, 20)));
            break;
        }
        case 1:
            // The saved password serves without a window; one longer than any password is then stored in its place.
            OpenStored();
            ASSERT_EQ(Load(), 0u);
            EXPECT_TRUE(screen_.pinAsked.empty());
            ASSERT_EQ(zt::carrier::SaveDefaultPassword(ctx(), &container_, params(), (right + "x").c_str()), 0u);
            break;
        case 2:
            // The overlong one goes and the user is asked; a login without saving leaves nothing saved.
            OpenStored();
            screen_.Enter(right);
            ASSERT_EQ(Load(), 0u);
            EXPECT_EQ(screen_.pinAsked.size(), 1u) << "asked once, the rewrite after the load included";
            EXPECT_EQ(Saved(), "error 2");
            break;
        case 3:
            // A fresh context allows ten attempts; after a right one the configured five.
            OpenStored();
            ASSERT_TRUE(kcar_read_carrier(ctx(), &container_, container_.carrier));
            for (int i = 0; i < 10; ++i) EXPECT_EQ(Show("nope"), static_cast<DWORD>(SCARD_W_WRONG_CHV)) << i;
            EXPECT_EQ(Show(right), static_cast<DWORD>(SCARD_W_CHV_BLOCKED));
            params()->password_retry_left = 10;
            EXPECT_EQ(Show(right), 0u);
            for (int i = 0; i < 5; ++i) EXPECT_EQ(Show("nope"), static_cast<DWORD>(SCARD_W_WRONG_CHV)) << i;
            EXPECT_EQ(params()->password_retry_left, 0);
            EXPECT_EQ(Show(right), static_cast<DWORD>(SCARD_W_CHV_BLOCKED)) << "even the right one";
            break;
        case 4:
            // With saving switched off the box cannot be ticked and nothing is saved.
            OpenStored();
            params()->disable_saved_passwords = 1;
            screen_.Enter(right, 0x02);
            ASSERT_EQ(Load(), 0u);
            ASSERT_EQ(screen_.pinAsked.size(), 1u);
            EXPECT_EQ(screen_.pinAsked[0].saveBox, 0x01);
            EXPECT_EQ(Saved(), "error " + std::to_string(NTE_PERM));
            params()->disable_saved_passwords = 0;
            EXPECT_EQ(Saved(), "error 2");
            break;
        default:
            // A silent context never asks.
            OpenStored(KCAR_OPEN_SILENT);
            screen_.Enter(right);
            EXPECT_EQ(Load(), static_cast<DWORD>(NTE_SILENT_CONTEXT));
            EXPECT_TRUE(screen_.pinAsked.empty());
            break;
        }
        Close();
    });
    if (peer != nullptr) {
        EXPECT_TRUE(peer->Verify(MessageHash(kMessage), ReadFile(signatureFile)));
    }
}

TEST_F(PasswordKeySets, AChangedOrRemovedPasswordHoldsInFreshProcesses) {
    ShareFolder();
    if (!InFreshProcessNow()) {
        BYTE d[32];
        for (int i = 0; i < 32; ++i) d[i] = static_cast<BYTE>(0x11 + i);
        ASSERT_NO_FATAL_FAILURE(CreateStored(d, Params(kCurve)));
    }
    static const char kChanged[] = "changed password";
    zt::provider::testing::RunStepsInFreshProcesses(3, [&](int step) {
        SCOPED_TRACE(step);
        OpenStored();
        switch (step) {
        case 0:
            // Logged in with the password saved as the default; a change leaves no saved one behind.
            screen_.Enter(Password(), 0x02);
            ASSERT_EQ(Load(), 0u);
            ASSERT_EQ(Saved(), Password());
            EXPECT_EQ(ChangePin(kChanged), 0u);
            EXPECT_EQ(Saved(), "error 2");
            break;
        case 1:
            // The old password is refused, the new one opens it; then the password is taken away.
            ASSERT_TRUE(kcar_read_carrier(ctx(), &container_, container_.carrier));
            EXPECT_EQ(Show(Password()), static_cast<DWORD>(SCARD_W_WRONG_CHV));
            ASSERT_EQ(Show(kChanged), 0u);
            screen_.Enter(kChanged);
            ASSERT_EQ(Load(), 0u);
            EXPECT_EQ(ChangePin(nullptr), 0u);
            EXPECT_EQ(params()->auth_state & 0x08, 0) << "no password is left";
            break;
        default:
            // Opened and loaded without any window.
            ASSERT_EQ(Load(), 0u);
            EXPECT_TRUE(screen_.pinAsked.empty());
            EXPECT_EQ(params()->auth_state & 0x08, 0);
            EXPECT_NE(params()->keys[0].key.private_key, nullptr);
            break;
        }
        Close();
    });
}
}  // namespace

// ---- What the provider asks of an open container ----------------------------------------------------------------

// A member's BOOL answer with the code it left ("0" for success).
std::string CpAnswer(_KV_CALL_CTX_ *ctx, BOOL ok) {
    if (ok) return "0";
    char code[16];
    std::snprintf(code, sizeof code, "%X", rGetLastError(ctx));
    return code;
}

TEST_F(KeySets, TheProviderReadsAContainersKeysVersionAndCarrierThroughTheContainerMembers) {
    state().removable = true;
    state().uniqueNumbers = true;
    state().unique = "CARD-0042";
    Create("members");
    // A container not written yet: its version can change freely, except to 1; it lists no keys, and has none
    // whose parameters could be read.
    DWORD version = 0;
    ASSERT_TRUE(kcar_get_container_version(ctx(), &container_, &version)) << std::hex << rGetLastError(ctx());
    EXPECT_EQ(version, 2u);
    EXPECT_EQ(CpAnswer(ctx(), kcar_set_container_version(ctx(), &container_, 1)), "80090005");
    EXPECT_EQ(CpAnswer(ctx(), kcar_set_container_version(ctx(), &container_, 4)), "0");
    ASSERT_TRUE(kcar_get_container_version(ctx(), &container_, &version));
    EXPECT_EQ(version, 4u);
    EXPECT_TRUE(kcar_set_container_version(ctx(), &container_, 2));
    EXPECT_TRUE(state().writes.empty()) << "a new container's version is only a field";
    kcar_key_list list{9, {}};
    ASSERT_TRUE(kcar_get_keyset_enum(ctx(), &container_, reinterpret_cast<BYTE *>(&list)));
    EXPECT_EQ(list.count, 0u);
    const void *set = nullptr;
    EXPECT_EQ(kcar_get_container_param(ctx(), &container_, 0, &set), NTE_NO_KEY);

    CRYPT_PARAMS *curve = Params("1.2.643.7.1.2.1.1.1");
    ASSERT_TRUE(SetMaterial(NewKey(curve, 32), CALG_GR3410EL_12_256, AT_SIGNATURE, curve))
        << std::hex << rGetLastError(ctx());
    ASSERT_TRUE(kcar_get_keyset_enum(ctx(), &container_, reinterpret_cast<BYTE *>(&list)));
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.entries[0].kind, DWORD{AT_SIGNATURE});
    EXPECT_EQ(list.entries[0].alg_id, ALG_ID{CALG_GR3410EL_12_256});

    ALG_ID algId = 0;
    DWORD length = 0, a = 0xF00, b = 0;
    EXPECT_TRUE(kcar_get_key_alg_id(ctx(), &container_, &algId, AT_SIGNATURE));
    EXPECT_EQ(algId, ALG_ID{CALG_GR3410EL_12_256});
    EXPECT_EQ(CpAnswer(ctx(), kcar_get_key_alg_id(ctx(), &container_, &algId, AT_KEYEXCHANGE)), "80090016");
    EXPECT_TRUE(kcar_get_priv_keylen(ctx(), &container_, AT_SIGNATURE, &length));
    EXPECT_EQ(length, 32u);
    // Bits under the mask come from the key, the others stay the caller's.
    EXPECT_TRUE(kcar_get_attributes(ctx(), &container_, AT_SIGNATURE, 0xFF, &a, 0, &b));
    EXPECT_EQ(a, 0xF00u | CRYPT_EXPORTABLE);
    EXPECT_EQ(CpAnswer(ctx(), kcar_get_attributes(ctx(), &container_, AT_KEYEXCHANGE, 0xFF, &a, 0, nullptr)),
              "8009000D");
    EXPECT_TRUE(kcar_get_key_param(ctx(), &container_, &set, AT_SIGNATURE));
    EXPECT_EQ(set, static_cast<const void *>(curve));

    // The carrier's unique name: a buffer too small for it learns its size with the NUL.
    BYTE name[32] = {};
    struct MediaRow {
        DWORD size;
        BYTE *buffer;
        const char *answer;
        DWORD sizeAfter;
    } mediaRows[] = {{1, name, "EA", 10}, {0, nullptr, "0", 10}, {5, name, "EA", 10}, {32, name, "0", 32}};
    for (const MediaRow &row : mediaRows) {
        SCOPED_TRACE(row.size);
        const KvCBuffer media{row.size, row.buffer};
        EXPECT_EQ(CpAnswer(ctx(), kcar_same_media(ctx(), &container_, &media)), row.answer);
        EXPECT_EQ(media.length, row.sizeAfter);
    }
    EXPECT_STREQ(reinterpret_cast<const char *>(name), "CARD-0042");

    // Raw container parameters are checked for their form before a reader sees them.
    struct RawRow {
        DWORD index;
        const char *data;
        DWORD size;
        bool formRefused;
    } rawRows[] = {{1, "abc", 3, true}, {1, "abc", 4, false}, {4, "abc", 5, true}, {5, "abc", 2, false},
                   {8, "abc", 3, true}, {8, "abc", 4, false}, {9, "abc", 4, true}, {0, "abc", 4, true}};
    for (const RawRow &row : rawRows) {
        SCOPED_TRACE(row.index);
        rSetLastError(ctx(), 0);
        kcar_set_container_param(ctx(), &container_, row.index, reinterpret_cast<const BYTE *>(row.data), row.size);
        EXPECT_EQ(rGetLastError(ctx()) == NTE_BAD_KEYSET_PARAM, row.formRefused) << std::hex << rGetLastError(ctx());
    }

    // The capability byte: removable and unique names from the reader, the rest from a functional carrier's flags.
    BYTE flags = 0;
    ASSERT_TRUE(kcar_get_carrier_flags(ctx(), params(), &flags));
    EXPECT_EQ(flags, 0x03);
    params()->universal_flags |= UNIVERSAL_FKC;
    params()->fkc_flags = 0x01 | 0x04 | 0x10;
    ASSERT_TRUE(kcar_get_carrier_flags(ctx(), params(), &flags));
    params()->universal_flags &= ~UNIVERSAL_FKC;
    EXPECT_EQ(flags, 0x7B);
}

TEST_F(KeySets, MissingArgumentsAnswerInEachMembersOwnStyle) {
    _CRYPT_CONTAINER_ none{};
    DWORD word = 0;
    ALG_ID algId = 0;
    const void *set = nullptr;
    BYTE record[20] = {};
    const KvCBuffer media{0, nullptr};
    rSetLastError(ctx(), 0x1234);
    // These say no more than FALSE: the caller's code stays.
    EXPECT_FALSE(kcar_get_key_param(ctx(), &none, &set, AT_SIGNATURE));
    EXPECT_FALSE(kcar_get_priv_keylen(ctx(), &none, AT_SIGNATURE, &word));
    EXPECT_FALSE(kcar_get_attributes(ctx(), &none, AT_SIGNATURE, 0, &word, 0, nullptr));
    EXPECT_FALSE(kcar_same_media(ctx(), &none, &media));
    EXPECT_EQ(rGetLastError(ctx()), 0x1234u);
    EXPECT_EQ(kcar_get_container_param(ctx(), &none, 1, &set), DWORD{ERROR_INVALID_PARAMETER});
    EXPECT_EQ(kcar_get_key_oids(ctx(), &none, nullptr, &word), DWORD{NTE_BAD_TYPE});
    EXPECT_EQ(CpAnswer(ctx(), kcar_get_keyset_enum(ctx(), &none, record)), "80090020");
    EXPECT_EQ(CpAnswer(ctx(), kcar_get_nk_header(ctx(), &none, nullptr, &word)), "80090020");
    EXPECT_EQ(CpAnswer(ctx(), kcar_get_container_version(ctx(), &none, &word)), "57");
    EXPECT_EQ(CpAnswer(ctx(), kcar_get_key_alg_id(ctx(), &none, &algId, AT_SIGNATURE)), "57");
    EXPECT_EQ(CpAnswer(ctx(), kcar_get_carrier_flags(ctx(), nullptr, record)), "57");

    // The configuration members: a cache above 256 entries is refused without a code; positions read back in the
    // stored form, one field a nibble.
    kcar_cache_size size{257, 0, 0};
    rSetLastError(ctx(), 0x1234);
    EXPECT_FALSE(kcar_cache_size_set(ctx(), 0, nullptr, reinterpret_cast<const BYTE *>(&size)));
    EXPECT_EQ(rGetLastError(ctx()), 0x1234u);
    size.size = 256;
    EXPECT_TRUE(kcar_cache_size_set(ctx(), 0, nullptr, reinterpret_cast<const BYTE *>(&size)));
    kcar_cache_size read{};
    EXPECT_TRUE(kcar_cache_size_get(reinterpret_cast<BYTE *>(&read)));
    EXPECT_EQ(read.size, 256u);
    EXPECT_EQ(read.maximum, 256u);
    Create("positions");
    params()->auth_positions = 0x3A5;
    ASSERT_TRUE(kcar_password_cache_get(ctx(), params(), 0, &word));
    EXPECT_EQ(word, 0x32211u);
}

TEST_F(KeptKeySets, AHeaderVersionChangedOnAWrittenContainerRewritesItAndKeepsItsKey) {
    ShareFolder();
    if (!InFreshProcessNow()) {
        CRYPT_PARAMS *curve = Params(kCurve);
        KeyMaterial *key = NewKey(curve, 32);
        ASSERT_NO_FATAL_FAILURE(Store("upgraded", key));
        PutFile(state().folder + "/expected-point", Point(CALG_GR3410EL_12_256, key, curve));
        ReportCarrierPassword();
        container_.acquireFlags = 0;
        ASSERT_TRUE(kcar_open(ctx(), &container_, OnReader("upgraded").c_str(), 0, &container_.carrier))
            << std::hex << rGetLastError(ctx());
        const Bytes before = ReadFile(KeptFile(StoredFolder(), "header.key"));
        ASSERT_TRUE(kcar_set_container_version(ctx(), &container_, 4)) << std::hex << rGetLastError(ctx());
        EXPECT_NE(ReadFile(KeptFile(StoredFolder(), "header.key")), before);
        EXPECT_EQ(CpAnswer(ctx(), kcar_set_container_version(ctx(), &container_, 1)), "80090005");
        Close();
    }
    zt::provider::testing::RunStepsInFreshProcesses(1, [this](int) {
        ReportCarrierPassword();
        container_.acquireFlags = 0;
        ASSERT_TRUE(kcar_open(ctx(), &container_, OnReader("upgraded").c_str(), 0, &container_.carrier))
            << std::hex << rGetLastError(ctx());
        DWORD version = 0;
        ASSERT_TRUE(kcar_get_container_version(ctx(), &container_, &version)) << std::hex << rGetLastError(ctx());
        EXPECT_EQ(version, 4u);
        Close();
        EXPECT_EQ(OpenAndLoad("upgraded"), ReadFile(state().folder + "/expected-point"));
    });
}

// The provider's own road: an application's acquire of a new container and its key generation write the
// container, and a fresh process finds the key and the container's parameters through the provider's entries.
class ProviderRoad : public KeptKeySets {
protected:
    HCRYPTPROV_CSP Acquire(DWORD flags, const char *container = "road") {
        HCRYPTPROV_CSP handle = 0;
        const std::string name = OnReader(container);
        EXPECT_TRUE(table_->CPAcquireContext(&handle, name.c_str(), flags | CRYPT_SILENT, &description_))
            << std::hex << GetLastError();
        return handle;
    }
    kcar_key_list Keys(HCRYPTPROV_CSP handle) {
        kcar_key_list list{};
        DWORD length = sizeof list;
        EXPECT_TRUE(
            table_->CPGetProvParam(handle, PP_CONTAINER_STATUS, reinterpret_cast<BYTE *>(&list), &length, CRYPT_FIRST))
            << std::hex << GetLastError();
        return list;
    }
    VTableProvStruc description_ = zt::provider::testing::TestDescription();
    const KvFunctionTable *table_ = KvCSP_GetFunctionTable();
};

TEST_F(ProviderRoad, ANewContainersKeyIsWrittenByGenKeyAndFoundByAFreshProcess) {
    ShareFolder();
    if (!InFreshProcessNow()) {
        if (KvCCarrierFunctions()->kcar_enum_extensions_open == KvCNoCarrierLayer()->kcar_enum_extensions_open)
            GTEST_SKIP() << "the carrier layer does not enumerate a container's extensions yet "
                            "(kcar_enum_extensions_open), which the key generation asks first";
        state().proposedFolder = "road.000";
        const HCRYPTPROV_CSP handle = Acquire(CRYPT_NEWKEYSET);
        ASSERT_NE(handle, 0u);
        HCRYPTKEY_CSP key = 0;
        ASSERT_TRUE(table_->CPGenKey(handle, AT_SIGNATURE, CRYPT_EXPORTABLE, &key)) << std::hex << GetLastError();
        DWORD version = 0, length = sizeof version;
        EXPECT_TRUE(
            table_->CPGetProvParam(handle, PP_CARRIER_FORMAT_VERSION, reinterpret_cast<BYTE *>(&version), &length, 0));
        EXPECT_EQ(version, 2u);
        EXPECT_TRUE(table_->CPDestroyKey(handle, key));
        EXPECT_TRUE(table_->CPReleaseContext(handle, 0));
    }
    zt::provider::testing::RunStepsInFreshProcesses(1, [this](int) {
        ReportCarrierPassword();
        const HCRYPTPROV_CSP handle = Acquire(0);
        ASSERT_NE(handle, 0u);
        const kcar_key_list list = Keys(handle);
        ASSERT_EQ(list.count, 1u);
        EXPECT_EQ(list.entries[0].kind, DWORD{AT_SIGNATURE});
        HCRYPTKEY_CSP key = 0;
        ASSERT_TRUE(table_->CPGetUserKey(handle, AT_SIGNATURE, &key)) << std::hex << GetLastError();
        EXPECT_TRUE(table_->CPDestroyKey(handle, key));
        EXPECT_TRUE(table_->CPReleaseContext(handle, 0));
    });
}

// The provider's parameters reach the container members: the version (read and changed), the key list, the
// carrier's capability byte and unique name, the smallest unique-name buffer.
TEST_F(ProviderRoad, TheProvidersParametersReachTheContainerMembers) {
    ShareFolder();
    ASSERT_NO_FATAL_FAILURE(Store("params", NewKey(Params(kCurve), 32)));
    ReportCarrierPassword();
    state().uniqueNumbers = true;
    state().unique = "SERIAL-7";
    const HCRYPTPROV_CSP handle = Acquire(0, "params");
    ASSERT_NE(handle, 0u);
    const kcar_key_list list = Keys(handle);
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.entries[0].alg_id, ALG_ID{CALG_GR3410EL_12_256});
    auto word = [&](DWORD param) {
        DWORD value = 0, length = sizeof value;
        EXPECT_TRUE(table_->CPGetProvParam(handle, param, reinterpret_cast<BYTE *>(&value), &length, 0))
            << param << " " << std::hex << GetLastError();
        return value;
    };
    EXPECT_EQ(word(PP_CARRIER_FORMAT_VERSION), 2u);
    const DWORD four = 4;
    ASSERT_TRUE(table_->CPSetProvParam(handle, PP_CARRIER_FORMAT_VERSION, reinterpret_cast<const BYTE *>(&four), 0))
        << std::hex << GetLastError();
    EXPECT_EQ(word(PP_CARRIER_FORMAT_VERSION), 4u);
    BYTE flags = 0;
    DWORD length = 1;
    EXPECT_TRUE(table_->CPGetProvParam(handle, 223, &flags, &length, 0)) << std::hex << GetLastError();
    EXPECT_EQ(flags, 0x02) << "unique names only";
    char unique[32] = {};
    length = 1;
    EXPECT_FALSE(table_->CPGetProvParam(handle, 124, reinterpret_cast<BYTE *>(unique), &length, 0));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_MORE_DATA});
    EXPECT_EQ(length, 9u);
    length = sizeof unique;
    EXPECT_TRUE(table_->CPGetProvParam(handle, 124, reinterpret_cast<BYTE *>(unique), &length, 0));
    EXPECT_STREQ(unique, "SERIAL-7");
    EXPECT_TRUE(table_->CPReleaseContext(handle, 0));
}

// ---- Certificates kept with the keys ----------------------------------------------------------------------------

// DER of one element: a tag over contents.
Bytes CkDer(BYTE tag, const Bytes &contents) {
    Bytes out{tag};
    if (contents.size() < 0x80) {
        out.push_back(static_cast<BYTE>(contents.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<BYTE>(contents.size() >> 8));
        out.push_back(static_cast<BYTE>(contents.size()));
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes CkJoin(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// An OpenSSL CA (GOST R 34.10-2012, through the GOST engine) in a folder of its own that certifies given
// GOST R 34.10-2012-256 public points with chosen extended key usages.
class CkAuthority {
public:
    explicit CkAuthority(const std::string &folder) : dir_(folder) {
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ + "/gost.cnf") << "openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\n"
                                             "engine_id = gost\ndefault_algorithms = ALL\n";
        ready_ = Run("genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out " + dir_ + "/ca.key") &&
                 Run("req -new -x509 -days 30 -subj /CN=CA -key " + dir_ + "/ca.key -out " + dir_ + "/ca.pem");
    }
    bool ready() const { return ready_; }
    // The DER certificate of the point (X then Y, least significant byte first) with these purposes.
    Bytes Issue(const Bytes &point, const char *purposes) {
        static const Bytes algorithm = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01};
        static const Bytes curve = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01};
        static const Bytes digest = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
        const Bytes key = CkDer(0x03, CkJoin({{0x00}, CkDer(0x04, point)}));
        const Bytes info =
            CkDer(0x30, CkJoin({CkDer(0x30, CkJoin({algorithm, CkDer(0x30, CkJoin({curve, digest}))})), key}));
        const std::string base = dir_ + "/c" + std::to_string(++issued_);
        std::ofstream(base + ".pub", std::ios::binary)
            .write(reinterpret_cast<const char *>(info.data()), static_cast<std::streamsize>(info.size()));
        std::ofstream(base + ".ext") << "[e]\nextendedKeyUsage = " << purposes << "\n";
        if (!Run("pkey -pubin -inform DER -in " + base + ".pub -out " + base + ".pem") ||
            !Run("x509 -new -subj /CN=holder -force_pubkey " + base + ".pem -CA " + dir_ + "/ca.pem -CAkey " + dir_ +
                 "/ca.key -set_serial " + std::to_string(issued_) + " -days 30 -extfile " + base +
                 ".ext -extensions e -outform DER -out " + base + ".der"))
            return {};
        return ReadFile(base + ".der");
    }

private:
    bool Run(const std::string &arguments) const {
        const std::string command =
            "OPENSSL_CONF=" + dir_ + "/gost.cnf openssl " + arguments + " > /dev/null 2>" + dir_ + "/errors";
        if (std::system(command.c_str()) == 0) return true;
        ADD_FAILURE() << arguments << ": "
                      << std::string(ReadFile(dir_ + "/errors").begin(), ReadFile(dir_ + "/errors").end());
        return false;
    }
    std::string dir_;
    bool ready_ = false;
    int issued_ = 0;
};

// A container with a GOST R 34.10-2012-256 signature key, the provider's key object for it, and a CA.
class KeptCertificates : public KeptKeySets {
protected:
    void SetUp() override {
        if (!zt::gost::testing::GostEngineAvailable()) {
            if (zt::gost::testing::PeersRequired()) FAIL() << zt::gost::testing::GostEngineLoadError();
            GTEST_SKIP() << "the GOST engine is not installed";
        }
        authority_ = std::make_unique<CkAuthority>(state().folder + "-ca");
        ASSERT_TRUE(authority_->ready());
        curve_ = Params(kCurve);
        pair_.algId = CALG_GR3410EL_12_256;
        pair_.curveParams = curve_;
        pair_.digestParams = Params("1.2.643.7.1.1.2.2");
        object_.header.algId = CALG_GR3410EL_12_256;
        object_.payload = &pair_;
        object_.keySpec = AT_SIGNATURE;
    }
    void TearDown() override { std::filesystem::remove_all(state().folder + "-ca"); }
    BOOL SetCertificate(const Bytes &certificate) {
        return kcar_set_certificate(ctx(), &container_, &object_, static_cast<DWORD>(certificate.size()),
                                    certificate.data(), AT_SIGNATURE);
    }
    Bytes GetCertificate() {
        DWORD length = 0;
        if (!kcar_get_certificate(ctx(), &container_, &length, nullptr, AT_SIGNATURE)) return {};
        Bytes out(length);
        if (!kcar_get_certificate(ctx(), &container_, &length, out.data(), AT_SIGNATURE)) return {};
        return out;
    }
    size_t Writes() { return state().writes.size(); }

    std::unique_ptr<CkAuthority> authority_;
    CRYPT_PARAMS *curve_ = nullptr;
    CRYPT_KEY_PAIR pair_{};
    CRYPT_KEY_OBJECT object_{};
};

TEST_F(KeptCertificates, AStoredCertificateIsTheKeysAndAFreshProcessReadsItBack) {
    ShareFolder();
    if (!InFreshProcessNow()) {
        KeyMaterial *key = NewKey(curve_, 32);
        ASSERT_NO_FATAL_FAILURE(Store("certified", key));
        const Bytes logon = authority_->Issue(Point(CALG_GR3410EL_12_256, key, curve_), "1.3.6.1.4.1.311.20.2.2");
        const Bytes client = authority_->Issue(Point(CALG_GR3410EL_12_256, key, curve_), "clientAuth");
        const Bytes stranger = authority_->Issue(Point(CALG_GR3410EL_12_256, NewKey(curve_, 32), curve_), "clientAuth");
        ASSERT_FALSE(logon.empty() || client.empty() || stranger.empty());
        ReportCarrierPassword();
        state().loginFreeCard = true;
        container_.acquireFlags = 0;
        ASSERT_TRUE(kcar_open(ctx(), &container_, OnReader("certified").c_str(), 0, &container_.carrier))
            << std::hex << rGetLastError(ctx());
        EXPECT_EQ(CpAnswer(ctx(), kcar_get_certificate(ctx(), &container_, nullptr, nullptr, AT_SIGNATURE)), "57");
        DWORD length = 0;
        EXPECT_EQ(CpAnswer(ctx(), kcar_get_certificate(ctx(), &container_, &length, nullptr, AT_SIGNATURE)),
                  "8010002C");
        EXPECT_EQ(CpAnswer(ctx(), kcar_get_certificate(ctx(), &container_, &length, nullptr, AT_KEYEXCHANGE)),
                  "8009000D");

        // Another key's certificate is refused before anything is written.
        size_t before = Writes();
        EXPECT_EQ(CpAnswer(ctx(), SetCertificate(stranger)), "80090005");
        EXPECT_EQ(Writes(), before);
        // Client authentication alone does not make the container the carrier's default; smart-card logon does.
        const std::string defaults = state().folder + "/def.key";
        EXPECT_EQ(CpAnswer(ctx(), SetCertificate(client)), "0");
        EXPECT_FALSE(std::filesystem::exists(defaults));
        EXPECT_EQ(GetCertificate(), client);
        EXPECT_EQ(CpAnswer(ctx(), SetCertificate(logon)), "0");
        EXPECT_TRUE(std::filesystem::exists(defaults)) << "the card keeps no default: the carrier's def.key names it";
        // The same certificate again writes nothing.
        before = Writes();
        EXPECT_EQ(CpAnswer(ctx(), SetCertificate(logon)), "0");
        EXPECT_EQ(Writes(), before);
        Close();
        PutFile(state().folder + "/expected-certificate", logon);
    }
    zt::provider::testing::RunStepsInFreshProcesses(1, [this](int) {
        ReportCarrierPassword();
        container_.acquireFlags = 0;
        ASSERT_TRUE(kcar_open(ctx(), &container_, OnReader("certified").c_str(), 0, &container_.carrier))
            << std::hex << rGetLastError(ctx());
        EXPECT_EQ(GetCertificate(), ReadFile(state().folder + "/expected-certificate"));
        DWORD length = 4;
        BYTE shortBuffer[4];
        EXPECT_EQ(CpAnswer(ctx(), kcar_get_certificate(ctx(), &container_, &length, shortBuffer, AT_SIGNATURE)), "EA");
        EXPECT_EQ(length, ReadFile(state().folder + "/expected-certificate").size());
        Close();
    });
}

// A certificate file whose write fails gets the certificate it held back, and the slot keeps it.
TEST_F(KeySets, ACertificateFileThatCannotBeWrittenGetsThePreviousCertificateBack) {
    Create("detached");
    CRYPT_PARAMS *curve = Params("1.2.643.7.1.2.1.1.1");
    ASSERT_TRUE(SetMaterial(NewKey(curve, 32), CALG_GR3410EL_12_256, AT_SIGNATURE, curve));
    carrier_key &slot = *params()->key_by_spec[AT_SIGNATURE];
    const Bytes first = {0x30, 0x03, 0x02, 0x01, 0x01};
    const Bytes second = {0x30, 0x04, 0x02, 0x02, 0x01, 0x02};
    auto save = [&](const Bytes &certificate) {
        return zt::carrier::ContainerOperation(ctx(), &container_, 0, [&](current_params *open) {
            return save_detached_certificate(ctx(), &container_, open, CARRIER_FILE_CERTIFICATE_SIG, certificate.data(),
                                             static_cast<DWORD>(certificate.size()), &slot);
        });
    };
    ASSERT_EQ(save(first), 0u);
    EXPECT_EQ(ReadFile(File("certificate_sig.key")), first);
    EXPECT_EQ(Bytes(slot.cert, slot.cert + slot.cert_len), first);
    struct Row {
        std::deque<uint32_t> writes;
        uint32_t result;
    } rows[] = {
        {{NTE_FAIL}, NTE_FAIL},
        // The carrier keeps refusing: the last refusal is the answer.
        {{NTE_FAIL, NTE_FAIL, NTE_FAIL, 0x8010006Au}, 0x8010006Au},
    };
    for (const Row &row : rows) {
        state().answers[SUPSYS_FUN_FILE_WRITE] = row.writes;
        EXPECT_EQ(save(second), row.result);
        state().answers.clear();
        EXPECT_EQ(Bytes(slot.cert, slot.cert + slot.cert_len), first);
    }
    EXPECT_NE(ReadFile(File("certificate_sig.key")), second) << "the new certificate never counts as written";
    ASSERT_EQ(save(first), 0u);
    EXPECT_EQ(ReadFile(File("certificate_sig.key")), first);
}

// ---- Containers that depend on another container ----------------------------------------------------------------

// Containers kept open and loaded beside the one under test, and the provider's list of carriers for encryption.
class DependentKeySets : public KeptKeySets {
protected:
    ~DependentKeySets() override {
        EncryptWith({});
        for (void *held : held_) kcar_close(ctx(), &container_, held);
    }
    // The containers here are protected by the engine, not by the carrier: the carrier reports the engine's kind.
    void ReportCarrierPassword() override {
        state().universalFlags = UNIVERSAL_HAS_FOLDERS | UNIVERSAL_NEW_NEEDS_PASSWORD;
        state().passwordTypes.clear();
        state().passwordFlags = 0x4 | 0x20 | 0x40;
        state().passwordTypes[0x30] = 0x30;
    }
    // Opens and loads a stored container and keeps it open; the fixture's container object stays free.
    current_params *Hold(const char *name) {
        ReportCarrierPassword();
        container_.acquireFlags = 0;
        void *opened = nullptr;
        if (!kcar_open(ctx(), &container_, OnReader(name).c_str(), 0, &opened)) {
            ADD_FAILURE() << "open " << name << ": " << std::hex << rGetLastError(ctx());
            return nullptr;
        }
        held_.push_back(opened);
        container_.carrier = opened;
        EXPECT_TRUE(kcar_load_container(ctx(), &container_)) << name << ": " << std::hex << rGetLastError(ctx());
        container_.carrier = nullptr;
        return static_cast<current_params *>(opened);
    }
    // The provider's carriers for encryption in order, the last one the current one.
    void EncryptWith(std::initializer_list<current_params *> carriers) {
        list_.assign(carriers.begin(), carriers.end());
        CRYPT_CSP *csp = ctx()->provider;
        csp->pointerList = list_.empty() ? nullptr : list_.data();
        csp->pointerListCount = static_cast<DWORD>(list_.size());
        csp->pointerListLast = list_.empty() ? nullptr : list_.back();
    }
    // Opens a stored container and loads it: 0 or the code of the load.
    DWORD OpenAndLoadCode(const char *name) {
        ReportCarrierPassword();
        container_.acquireFlags = 0;
        if (!kcar_open(ctx(), &container_, OnReader(name).c_str(), 0, &container_.carrier)) return rGetLastError(ctx());
        const DWORD rc = kcar_load_container(ctx(), &container_) ? 0 : rGetLastError(ctx());
        Close();
        return rc;
    }
    void StoreExchangeKey(const char *name) {
        Store(name, NewKey(Params(kCurve), 32), CALG_DH_GR3410_12_256_SF, AT_KEYEXCHANGE);
    }
    // Stores a signature key under this name; its public point is kept for the fresh processes.
    void StoreSignatureKey(const char *name) {
        CRYPT_PARAMS *curve = Params(kCurve);
        KeyMaterial *key = NewKey(curve, 32);
        PutFile(state().folder + "/expected-point", Point(CALG_GR3410EL_12_256, key, curve));
        Store(name, key);
    }
    Bytes ExpectedPoint() { return ReadFile(state().folder + "/expected-point"); }
    static bool Holds(const Bytes &bytes, const std::string &text) {
        return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
    }

    std::vector<void *> list_;
    std::vector<void *> held_;
};

TEST_F(DependentKeySets, AContainerProtectedByAnotherLoadsInFreshProcessesOnlyWithThatOne) {
    ShareFolder();
    if (!InFreshProcessNow()) {
        ASSERT_NO_FATAL_FAILURE(StoreExchangeKey("protector"));
        ASSERT_NO_FATAL_FAILURE(StoreSignatureKey("protected"));
        current_params *protector = Hold("protector");
        ASSERT_NE(protector, nullptr);
        ReportCarrierPassword();
        container_.acquireFlags = 0;
        ASSERT_TRUE(kcar_open(ctx(), &container_, OnReader("protected").c_str(), 0, &container_.carrier));
        EXPECT_FALSE(kcar_change_pin_enc(ctx(), &container_, params(), 0)) << "a container cannot protect itself";
        ASSERT_TRUE(kcar_change_pin_enc(ctx(), &container_, protector, 0)) << std::hex << rGetLastError(ctx());
        Close();
    }
    zt::provider::testing::RunStepsInFreshProcesses(3, [this](int step) {
        SCOPED_TRACE(step);
        switch (step) {
        case 0:
            // The protecting container is the one of the name the header keeps. (The test reader keeps one open
            // folder for all its contexts, so the protector is opened before and not in the middle of the load.)
            EXPECT_TRUE(Holds(ReadFile(KeptFile("protected.000", "header.key")), "protector"));
            ASSERT_NE(Hold("protector"), nullptr);
            EXPECT_EQ(OpenAndLoad("protected"), ExpectedPoint());
            break;
        case 1:
            // Another key under the protector's name opens nothing.
            std::filesystem::remove_all(state().folder + "/protector.000");
            NewKey(Params(kCurve), 32);  // each process draws the keys of the first again
            ASSERT_NO_FATAL_FAILURE(StoreExchangeKey("protector"));
            ASSERT_NE(Hold("protector"), nullptr);
            EXPECT_EQ(OpenAndLoadCode("protected"), static_cast<DWORD>(NTE_BAD_KEY_STATE));
            break;
        default:
            // Without it the keys stay closed.
            std::filesystem::remove_all(state().folder + "/protector.000");
            EXPECT_EQ(OpenAndLoadCode("protected"), static_cast<DWORD>(SCARD_W_WRONG_CHV));
            break;
        }
    });
}

TEST_F(DependentKeySets, AContainerOnAReaderThatNeedsAnEncryptionCarrierIsWrittenAndLoadedUnderIt) {
    ShareFolder();
    // One reader stands in for two: it asks for an encryption carrier only while the flag is up, so the carrier's
    // own containers are stored and loaded with it down.
    if (!InFreshProcessNow()) {
        ASSERT_NO_FATAL_FAILURE(StoreExchangeKey("enccarrier"));
        state().needsEncryptionCarrier = true;
        state().proposedFolder = "guarded.000";
        container_.acquireFlags = CRYPT_NEWKEYSET;
        zt::provider::testing::TraceRecorder trace(ctx()->provider, true);
        EXPECT_FALSE(kcar_open(ctx(), &container_, "guarded", CRYPT_NEWKEYSET, &container_.carrier));
        EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(SCARD_W_WRONG_CHV));
        EXPECT_TRUE(trace.Contains("encryption carrier not set"));
        state().needsEncryptionCarrier = false;
        current_params *carrier = Hold("enccarrier");
        ASSERT_NE(carrier, nullptr);
        EncryptWith({carrier});
        state().needsEncryptionCarrier = true;
        ASSERT_NO_FATAL_FAILURE(StoreSignatureKey("guarded"));
        EXPECT_TRUE(Holds(ReadFile(KeptFile("guarded.000", "header.key")), "enccarrier"));
    }
    zt::provider::testing::RunStepsInFreshProcesses(2, [this](int step) {
        SCOPED_TRACE(step);
        if (step == 0) {
            // Found by name among the provider's carriers (the current one is another) and loaded first.
            NewKey(Params(kCurve), 32);  // each process draws the keys of the first again
            ASSERT_NO_FATAL_FAILURE(StoreExchangeKey("other"));
            current_params *carrier = Hold("enccarrier");
            current_params *other = Hold("other");
            EncryptWith({carrier, other});
            state().needsEncryptionCarrier = true;
            EXPECT_EQ(OpenAndLoad("guarded"), ExpectedPoint());
            return;
        }
        // Only another carrier open, none at all, a reader that no longer asks for one: each refuses.
        ASSERT_NO_FATAL_FAILURE(StoreExchangeKey("stranger"));
        EncryptWith({Hold("stranger")});
        state().needsEncryptionCarrier = true;
        zt::provider::testing::TraceRecorder trace(ctx()->provider, true);
        EXPECT_EQ(OpenAndLoadCode("guarded"), static_cast<DWORD>(SCARD_W_WRONG_CHV));
        EXPECT_TRUE(trace.Contains("encryption current_params not set"));
        EncryptWith({});
        EXPECT_EQ(OpenAndLoadCode("guarded"), static_cast<DWORD>(SCARD_W_WRONG_CHV));
        state().needsEncryptionCarrier = false;
        EXPECT_EQ(OpenAndLoadCode("guarded"), static_cast<DWORD>(NTE_BAD_KEY_STATE));
    });
}

// A container of the exportable format on a reader that needs an encryption carrier: the token is stored enciphered
// under the carrier's key, while its digest and MAC cover it in the clear.
TEST_F(DependentKeySets, AnExportableContainerUnderAnEncryptionCarrierStoresItsTokenEncipheredAndLoadsUnderIt) {
    ShareFolder();
    static const char kP256[] = "1.2.840.10045.3.1.7";
    container_.callbacks[KVC_CALLBACK_PBKDF2] = reinterpret_cast<KvCCarrierCallback>(&PBKDF2);
    const std::string folder = state().folder + "/guarded.000";
    const std::string plainFile = state().folder + "/plain-token";
    CRYPT_PARAMS *curve = Params(kP256);
    // Loads the stored container with the carrier among the provider's: 0 and the signature key's public point, or
    // the load's code.
    const auto loadUnderCarrier = [&](Bytes *point) -> DWORD {
        EncryptWith({Hold("enccarrier")});
        state().needsEncryptionCarrier = true;
        ReportCarrierPassword();
        container_.acquireFlags = 0;
        if (!kcar_open(ctx(), &container_, OnReader("guarded").c_str(), 0, &container_.carrier))
            return rGetLastError(ctx());
        const DWORD rc = kcar_load_container(ctx(), &container_) ? 0 : rGetLastError(ctx());
        if (rc == 0 && point != nullptr) *point = Point(CALG_ECDSA, params()->keys[0].key.private_key, curve);
        Close();
        return rc;
    };
    if (!InFreshProcessNow()) {
        ASSERT_NO_FATAL_FAILURE(StoreExchangeKey("enccarrier"));
        current_params *carrier = Hold("enccarrier");
        ASSERT_NE(carrier, nullptr);
        EncryptWith({carrier});
        state().needsEncryptionCarrier = true;
        Bytes d(32);
        for (BYTE &b : d) b = static_cast<BYTE>(rng_());
        d.back() = 0x01;
        KeyMaterial *key = Keep(
            CreateUserKeyMaterial(ctx(), generator_, d.data(), 32, KEY_OPTION_MASK, KEY_MASK_MULGFQ, curve->oid, 0));
        PutFile(state().folder + "/expected-point", Point(CALG_ECDSA, key, curve));
        state().proposedFolder = "guarded.000";
        ASSERT_NO_FATAL_FAILURE(Create("guarded", 4));
        ASSERT_TRUE(SetMaterial(key, CALG_ECDSA, AT_SIGNATURE, curve)) << std::hex << rGetLastError(ctx());
        Close();

        // The mask file names the layer's vector; under it the carrier gives back the token the digest is of.
        const Bytes keyFile = ReadFile(folder + "/primary.key");
        Bytes maskFile = ReadFile(folder + "/masks.key");
        ASN1ScopedContext codec;
        ASN1T_ForeignPrivateMasks masks{};
        ASSERT_EQ(xd_setp(codec.get(), maskFile.data(), static_cast<int>(maskFile.size())), 0);
        ASSERT_EQ(asn1D_ForeignPrivateMasks(codec.get(), &masks, ASN1EXPL, 0), 0);
        EXPECT_FALSE(masks.m.authContainerCheckPresent);
        ASSERT_TRUE(masks.m.encryptionCarrierCheckPresent);
        ASSERT_EQ(masks.encryptionCarrierCheck.numocts, 8u);
        ASN1T_AuthenticatedData data{};
        ASSERT_EQ(xd_setp(codec.get(), keyFile.data(), static_cast<int>(keyFile.size())), 0);
        ASSERT_EQ(asn1D_AuthenticatedData(codec.get(), &data, ASN1EXPL, 0), 0);
        const ASN1DynOctStr &content = data.encapContentInfo.eContent;
        const Bytes stored(content.data, content.data + content.numocts);
        Bytes plain = stored;
        ASSERT_EQ(decrypt_private_key(ctx(), generator_, nullptr, nullptr, nullptr, carrier, 0, plain.data(),
                                      static_cast<DWORD>(plain.size()), nullptr, 0, nullptr, 0,
                                      masks.encryptionCarrierCheck.data, 8),
                  0u);
        EXPECT_NE(plain, stored);
        const auto digestIn = [&keyFile](const Bytes &token) {
            Bytes octets{0x04, 0x20};
            octets.resize(34);
            unsigned int length = 0;
            EVP_Digest(token.data(), token.size(), octets.data() + 2, &length, EVP_sha256(), nullptr);
            return std::search(keyFile.begin(), keyFile.end(), octets.begin(), octets.end()) != keyFile.end();
        };
        EXPECT_TRUE(digestIn(plain));
        EXPECT_FALSE(digestIn(stored));
        ASN1T_PKCS15Token token{};
        ASSERT_EQ(xd_setp(codec.get(), plain.data(), static_cast<int>(plain.size())), 0);
        EXPECT_EQ(asn1D_PKCS15Token(codec.get(), &token, ASN1EXPL, 0), 0);
        PutFile(plainFile, plain);

        // The independent reader sees the layer and what it hides: without the carrier's key it stops at the
        // digest, with the plain token it checks the MAC and finds the scalar.
        if (ExportableReaderRuns()) {
            std::string lines = ExportableReader(folder);
            EXPECT_NE(lines.find("masks cmac-ok check1\nstored token enciphered\ndigest over the plain token only\n"),
                      std::string::npos)
                << lines;
            lines = ExportableReader("--plain-token " + plainFile + " " + folder);
            EXPECT_NE(lines.find("stored token enciphered\ndigest ok\nmac ok 40\n"), std::string::npos) << lines;
            EXPECT_EQ(ReaderScalar(lines, "\nec secp256r1 "), Bytes(d.rbegin(), d.rend())) << lines;
        }
    }
    zt::provider::testing::RunStepsInFreshProcesses(3, [&](int step) {
        SCOPED_TRACE(step);
        Bytes point;
        switch (step) {
        case 0:
            ASSERT_EQ(loadUnderCarrier(&point), 0u);
            EXPECT_EQ(point, ExpectedPoint());
            break;
        case 1:
            // Without the carrier the token stays closed.
            state().needsEncryptionCarrier = true;
            EXPECT_EQ(OpenAndLoadCode("guarded"), static_cast<DWORD>(SCARD_W_WRONG_CHV));
            break;
        default: {
            // Another vector (a mask file's last 8 bytes) deciphers another token, which the digest refuses; both
            // file sets are changed, or the second would serve.
            for (const char *name : {"/masks.key", "/masks2.key"}) {
                Bytes maskFile = ReadFile(folder + name);
                ASSERT_FALSE(maskFile.empty()) << name;
                maskFile.back() ^= 0x01;
                PutFile(folder + name, maskFile);
            }
            EXPECT_EQ(loadUnderCarrier(nullptr), static_cast<DWORD>(NTE_FAIL));
            break;
        }
        }
    });
}

// A container split over parts on three further test-reader instances: the parts' containers made beside it, the
// split defined over them before its keys are written.
class SplitKeySets : public KeptKeySets {
protected:
    static constexpr const char *kSplitReaders[] = {"sp0", "sp1", "sp2"};
    static constexpr const char *kSplitName = "split";
    SplitKeySets() {
        InstallTestReaders({"ks", "sp0", "sp1", "sp2"});
        for (const char *connect : {"ks", "sp0", "sp1", "sp2"}) {
            test_reader::State &reader = ReaderState(connect);
            const std::string env = std::string("ZT_SPLIT_FOLDER_") + connect;
            if (InFreshProcessNow()) {
                reader.folder = std::getenv(env.c_str());
            } else {
                setenv(env.c_str(), reader.folder.c_str(), 1);
                for (const auto &entry : std::filesystem::directory_iterator(reader.folder))
                    std::filesystem::remove_all(entry.path());
            }
            reader.universalFlags = UNIVERSAL_HAS_FOLDERS | UNIVERSAL_NEW_NEEDS_PASSWORD;
            reader.passwordFlags = 0x4 | 0x20 | 0x40;
            reader.passwordTypes[0x30] = 0x30;
        }
        for (auto &part : parts_) part = container_;
        // The split re-seeds the container's generator from the provider's own, as a real provider has one.
        if (ctx()->provider->generator == nullptr) ctx()->provider->generator = generator_;
    }
    ~SplitKeySets() override {
        // The random sources the re-seeding found belong to the provider, which a real one frees at its end.
        CRYPT_CSP *csp = ctx()->provider;
        if (csp->generator == generator_) csp->generator = nullptr;
        supsys_context_free(static_cast<TSupSysContext_ *>(csp->randomSourceContext));
        csp->randomSourceContext = nullptr;
        if (csp->randomSourceList != nullptr)
            supsys_unregister_all(static_cast<TSupSysList_ *>(csp->randomSourceList), 1);
        csp->randomSourceList = nullptr;
        for (auto &part : parts_)
            if (part.carrier != nullptr) kcar_close(ctx(), &part, part.carrier);
    }
    static std::string On(const char *connect, const std::string &name) {
        return std::string("\\\\.\\TESTRDR_") + connect + "\\" + name;
    }
    static std::string PartName(int i) { return "part" + std::to_string(i); }
    DWORD OpenNew(_CRYPT_CONTAINER_ &object, const std::string &name) {
        object.acquireFlags = CRYPT_NEWKEYSET;
        if (!kcar_open(ctx(), &object, name.c_str(), CRYPT_NEWKEYSET, &object.carrier)) return rGetLastError(ctx());
        // No password: the parts are guarded by their carriers alone here.
        static_cast<current_params *>(object.carrier)->auth_state &= static_cast<uint8_t>(~0x08);
        return 0;
    }
    // The split request over the given containers with threshold k.
    DWORD SetSplit(std::vector<_CRYPT_CONTAINER_ *> containers, uint16_t k, bool change = false) {
        const KvCHandleList handles{static_cast<uint16_t>(containers.size()), k, nullptr};
        const KvCContainerList list{static_cast<DWORD>(containers.size()), containers.data(), &handles, nullptr};
        const BOOL ok =
            change ? kcar_change_pin_nk(ctx(), &container_, &list, 0) : kcar_set_pin_nk(ctx(), &container_, &list, 0);
        return ok ? 0 : rGetLastError(ctx());
    }
    // The split container with a signature and an exchange key over new parts 0-2 (2 of 3), left open.
    void MakeSplit(const KeyMaterial *signature, const KeyMaterial *exchange, bool guardedFirstPart = false) {
        for (int i = 0; i < 3; ++i) {
            ReaderState(kSplitReaders[i]).proposedFolder = PartName(i) + ".000";
            ASSERT_EQ(OpenNew(parts_[i], On(kSplitReaders[i], PartName(i))), 0u) << std::hex << rGetLastError(ctx());
        }
        if (guardedFirstPart) static_cast<current_params *>(parts_[0].carrier)->auth_state |= 0x08;
        state().proposedFolder = std::string(kSplitName) + ".000";
        ASSERT_EQ(OpenNew(container_, OnReader(kSplitName)), 0u);
        ASSERT_EQ(SetSplit({&parts_[0], &parts_[1], &parts_[2]}, 2), 0u) << std::hex << rGetLastError(ctx());
        CRYPT_PARAMS *curve = Params(kCurve);
        ASSERT_TRUE(SetMaterial(signature, CALG_GR3410EL_12_256, AT_SIGNATURE, curve))
            << std::hex << rGetLastError(ctx());
        ASSERT_TRUE(SetMaterial(exchange, CALG_DH_GR3410_12_256_SF, AT_KEYEXCHANGE, curve))
            << std::hex << rGetLastError(ctx());
    }
    // Opens the split container by name and loads it: 0 or the load's error.
    DWORD OpenSplit(DWORD flags = 0) {
        container_.acquireFlags = flags;
        if (!kcar_open(ctx(), &container_, OnReader(kSplitName).c_str(), flags, &container_.carrier))
            return rGetLastError(ctx());
        return kcar_load_container(ctx(), &container_) ? 0 : rGetLastError(ctx());
    }
    // A part's folder moved aside (unreadable) or back.
    void HidePart(int i, bool hide) {
        // Away under a name the reader's walk for the part's name passes over.
        const std::string root = ReaderState(kSplitReaders[i]).folder + "/";
        const std::string folder = root + PartName(i) + ".000", away = root + "away." + PartName(i);
        if (hide)
            std::filesystem::rename(folder, away);
        else
            std::filesystem::rename(away, folder);
    }
    Bytes KeyPoint(DWORD keySpec, ALG_ID algId) {
        KeyMaterial *out =
            Keep(CreateUserKeyMaterial(ctx(), generator_, nullptr, 32, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0));
        if (!kcar_get_material_with_public(ctx(), &container_, container_.carrier, out, nullptr, keySpec)) {
            ADD_FAILURE() << "material: " << std::hex << rGetLastError(ctx());
            return {};
        }
        return Point(algId, out, Params(kCurve));
    }
    // The error of reading a key of the loaded container, 0 when it reads.
    DWORD KeyError(DWORD keySpec) {
        KeyMaterial *out =
            Keep(CreateUserKeyMaterial(ctx(), generator_, nullptr, 32, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0));
        return kcar_get_material_with_public(ctx(), &container_, container_.carrier, out, nullptr, keySpec)
                   ? 0
                   : rGetLastError(ctx());
    }
    _CRYPT_CONTAINER_ parts_[3]{};
};

TEST_F(SplitKeySets, AKeySplitTwoOfThreeIsRestoredByAFreshProcessFromAnyTwoPartsAndSigns) {
    static const char kMessage[] = "signed by a split key";
    const std::string keptFile = state().folder + "/kept-";
    std::unique_ptr<zt::math::testing::PeerSigner> peer;
    if (!InFreshProcessNow()) {
        Bytes d;
        peer = PeerKey(&d);
        CRYPT_PARAMS *curve = Params(kCurve);
        KeyMaterial *signature = Keep(
            CreateUserKeyMaterial(ctx(), generator_, d.data(), 32, KEY_OPTION_MASK, KEY_MASK_MULGFQ, curve->oid, 0));
        KeyMaterial *exchange = NewKey(curve, 32);
        ASSERT_NO_FATAL_FAILURE(MakeSplit(signature, exchange));
        for (KeyMaterial **shares : {params()->parts->shares_signature, params()->parts->shares_exchange})
            for (int i = 0; i < 3; ++i) EXPECT_EQ(shares[i]->keyShare->length, 32u);
        PutFile(keptFile + "exchange", Point(CALG_DH_GR3410_12_256_SF, exchange, curve));
        Close();
    }
    // Steps 0-2 leave one part out each; step 3 one part and a container that only has a part's name, step 4 one
    // part alone; step 5 is silent; step 6 deletes the container with the parts whose shares it merged.
    zt::provider::testing::RunStepsInFreshProcesses(7, [&](int step) {
        SCOPED_TRACE(step);
        const std::vector<int> hidden = step < 3 ? std::vector<int>{step} : std::vector<int>{0, 1};
        if (step < 5)
            for (int i : hidden) HidePart(i, true);
        for (const char *connect : kSplitReaders) ReaderState(connect).log.clear();
        DWORD loaded = step == 3 ? 0 : OpenSplit(step == 5 ? KCAR_OPEN_SILENT : 0);
        if (step == 3) {
            // Two parts presented open, one of them a container of a part's name that holds no share.
            parts_[2].acquireFlags = 0;
            ASSERT_TRUE(kcar_open(ctx(), &parts_[2], On(kSplitReaders[2], PartName(2)).c_str(), 0, &parts_[2].carrier));
            ASSERT_TRUE(kcar_load_container(ctx(), &parts_[2])) << std::hex << rGetLastError(ctx());
            state().proposedFolder = "impostor.000";
            ASSERT_EQ(OpenNew(parts_[1], OnReader(PartName(1).c_str())), 0u);
            container_.acquireFlags = 0;
            ASSERT_TRUE(kcar_open(ctx(), &container_, OnReader(kSplitName).c_str(), 0, &container_.carrier));
            ASSERT_EQ(SetSplit({&parts_[1], &parts_[2]}, 0), 0u) << std::hex << rGetLastError(ctx());
            loaded = kcar_load_container(ctx(), &container_) ? 0 : rGetLastError(ctx());
        }
        if (step < 3) {
            ASSERT_EQ(loaded, 0u) << std::hex << loaded;
            EXPECT_EQ(container_.acquireFlags, 0u) << "the caller's flags stay as given";
            EXPECT_EQ(KeyPoint(AT_KEYEXCHANGE, CALG_DH_GR3410_12_256_SF), ReadFile(keptFile + "exchange"));
            // The shares of the two parts present, and only theirs, vouch for them.
            ASSERT_NE(params()->parts, nullptr);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(params()->parts->merged[i], i == step ? 0 : 1) << i;
            const Bytes signature = SignedBySlot(*params()->key_by_spec[AT_SIGNATURE], kMessage);
            ASSERT_FALSE(signature.empty());
            PutFile(keptFile + "signature" + std::to_string(step), signature);
        } else if (step == 3) {
            EXPECT_EQ(loaded, static_cast<DWORD>(NTE_BAD_KEY)) << std::hex << loaded;
        } else if (step == 6) {
            ASSERT_EQ(loaded, 0u) << std::hex << loaded;
            zt::carrier::testing::ScriptedScreen screen;
            int asked = 0;
            screen.display = [&](const KV_MESSAGE_RECORD *) { return DWORD{++asked > 0 ? 0u : 1u}; };
            EXPECT_EQ(kcar_delete(ctx(), &container_, container_.carrier), 0u);
            container_.carrier = nullptr;
            EXPECT_EQ(asked, 1);
            EXPECT_FALSE(std::filesystem::exists(state().folder + "/" + kSplitName + ".000"));
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(std::filesystem::exists(ReaderState(kSplitReaders[i]).folder + "/" + PartName(i) + ".000"),
                          i == 2)
                    << "only the merged parts go: " << i;
        } else if (step == 4) {
            EXPECT_EQ(loaded, static_cast<DWORD>(SCARD_W_WRONG_CHV)) << std::hex << loaded;
        } else {
            EXPECT_EQ(loaded, static_cast<DWORD>(SCARD_W_WRONG_CHV)) << std::hex << loaded;
            for (const char *connect : kSplitReaders) EXPECT_TRUE(ReaderState(connect).log.empty()) << connect;
        }
        if (container_.carrier != nullptr) Close();
        if (step < 5)
            for (int i : hidden) HidePart(i, false);
    });
    for (int step = 0; peer != nullptr && step < 3; ++step) {
        EXPECT_TRUE(peer->Verify(MessageHash(kMessage), ReadFile(keptFile + "signature" + std::to_string(step))))
            << step;
    }
}

TEST_F(SplitKeySets, RequestsThatWouldLoseOrMisplaceSharesAreRefusedBeforeAnythingIsWritten) {
    CRYPT_PARAMS *curve = Params(kCurve);
    ASSERT_NO_FATAL_FAILURE(MakeSplit(NewKey(curve, 32), NewKey(curve, 32)));
    _CRYPT_CONTAINER_ stranger = container_;
    state().proposedFolder = "stranger.000";
    ASSERT_EQ(OpenNew(stranger, OnReader("stranger")), 0u);
    const Bytes header = ReadFile(File("header.key"));
    _CRYPT_CONTAINER_ *main = &container_, *p0 = &parts_[0], *p1 = &parts_[1];
    const struct {
        const char *what;
        std::vector<_CRYPT_CONTAINER_ *> containers;
        uint16_t k;
        bool change;
        DWORD error;
    } rows[] = {
        {"itself presented", {main, p0}, 2, false, SCARD_W_WRONG_CHV},
        {"one part twice", {p0, p0}, 2, false, SCARD_W_WRONG_CHV},
        {"no part presented", {p0, &stranger}, 2, false, SCARD_W_WRONG_CHV},
        {"fewer than K", {p0}, 2, false, SCARD_W_WRONG_CHV},
        {"itself a new part", {main, p0, p1}, 2, true, SCARD_E_INVALID_CHV},
        {"a new part twice", {p0, p1, p1}, 2, true, SCARD_E_INVALID_CHV},
        {"threshold 0", {p0, p1}, 0, true, ERROR_INVALID_PARAMETER},
        {"threshold over N", {p0, p1}, 3, true, ERROR_INVALID_PARAMETER},
        {"more than the sharing keeps", {p0, p1, p0, p1, p0, p1}, 2, true, NTE_BAD_KEYSET},
        {"a threshold the sharing cannot meet", {p0, p1, p0, p1}, 4, true, NTE_BAD_KEYSET},
        {"no handle", {p0, nullptr}, 1, true, NTE_BAD_FLAGS},
        {"nothing to change", {}, 0, true, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(SetSplit(row.containers, row.k, row.change), row.error);
        EXPECT_EQ(ReadFile(File("header.key")), header);
    }
    // The password information of a split container is its part description.
    const Bytes described = {2,   0,   0, 0,   3,   0,   2,   0,   'p', 'a', 'r', 't', '0', 0, 'p', 'a', 'r',
                             't', '1', 0, 'p', 'a', 'r', 't', '2', 0,   0,   0,   0,   0,   0, 0,   0};
    DWORD length = 0;
    ASSERT_TRUE(kcar_pin_info(ctx(), &container_, &length, nullptr));
    Bytes info(length);
    ASSERT_TRUE(kcar_pin_info(ctx(), &container_, &length, info.data()));
    info.resize(length);
    EXPECT_EQ(info, described);
    // One part written again: a part by its name; the container itself is refused, a stranger is no part.
    EXPECT_TRUE(kcar_nk_sync(ctx(), &container_, parts_[0].carrier)) << std::hex << rGetLastError(ctx());
    EXPECT_FALSE(kcar_nk_sync(ctx(), &container_, container_.carrier));
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_FALSE(kcar_nk_sync(ctx(), &container_, stranger.carrier));
    // Keys that cannot be shared: RSA keys are held whole.
    params()->key_by_spec[AT_SIGNATURE]->alg_id = CALG_RSA_SIGN;
    EXPECT_EQ(SetSplit({p0, p1}, 2, true), static_cast<DWORD>(NTE_BAD_KEYSET));
    params()->key_by_spec[AT_SIGNATURE]->alg_id = CALG_GR3410EL_12_256;
    // A key written while a part is not open would leave that part with a share of no key.
    current_params *kept = params()->parts->part_params[2];
    params()->parts->part_params[2] = nullptr;
    for (const DWORD flags : {0u, static_cast<DWORD>(KCAR_OPEN_SILENT)}) {
        container_.acquireFlags = flags;
        EXPECT_FALSE(SetMaterial(NewKey(curve, 32), CALG_GR3410EL_12_256, AT_SIGNATURE, curve));
        EXPECT_EQ(rGetLastError(ctx()),
                  flags != 0 ? static_cast<DWORD>(NTE_SILENT_CONTEXT) : static_cast<DWORD>(SCARD_W_WRONG_CHV));
        EXPECT_EQ(ReadFile(File("header.key")), header);
    }
    params()->parts->part_params[2] = kept;
    container_.acquireFlags = 0;
    // Part names of a header that name the container itself or one container twice are never opened.
    auth_params_nk *read = params()->nk_params;
    for (const std::vector<const char *> &names :
         {std::vector<const char *>{kSplitName, "part1"}, std::vector<const char *>{"part1", "part1"}}) {
        auth_params_nk forged{};
        forged.parts_total = 2;
        forged.parts_threshold = 2;
        forged.container_count = 2;
        forged.containers = names.data();
        params()->nk_params = &forged;
        EXPECT_EQ(verify_nk_password(ctx(), &container_, params()), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    }
    params()->nk_params = read;
    kcar_close(ctx(), &stranger, stranger.carrier);
}

TEST_F(SplitKeySets, SharesAreAsLongAsTheKeysGroupAndAResplitMovesTheKeysToTheNewParts) {
    const struct {
        const char *curve;
        ALG_ID algId;
        DWORD length;
    } sets[] = {{"1.2.643.7.1.2.1.2.1", CALG_GR3410EL_12_512, 64}, {"1.2.643.7.1.2.1.1.1", CALG_GR3410EL_12_256, 32}};
    for (const auto &set : sets) {
        SCOPED_TRACE(set.curve);
        CRYPT_PARAMS *curve = Params(set.curve);
        carrier_part_of *parts = carrier_part_of_new(ctx(), 3, 2);
        ASSERT_TRUE(
            split_parts_key(ctx(), parts, generator_, AT_SIGNATURE, 0, NewKey(curve, set.length), curve, nullptr));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(parts->shares_signature[i]->keyShare->length, set.length);
        EXPECT_EQ(parts->shares_exchange, nullptr);
        carrier_part_of_free(ctx(), &container_, parts);
    }
    ShareFolder();
    if (!InFreshProcessNow()) {
        CRYPT_PARAMS *curve = Params(kCurve);
        KeyMaterial *exchange = NewKey(curve, 32);
        ASSERT_NO_FATAL_FAILURE(MakeSplit(NewKey(curve, 32), exchange));
        PutFile(state().folder + "/exchange", Point(CALG_DH_GR3410_12_256_SF, exchange, curve));
        // Parts 1 and 2 become the parts, both needed.
        ASSERT_EQ(SetSplit({&parts_[2], &parts_[1]}, 2, true), 0u) << std::hex << rGetLastError(ctx());
        ASSERT_NE(params()->nk_params, nullptr);
        EXPECT_EQ(params()->nk_params->parts_total, 2);
        EXPECT_STREQ(params()->nk_params->containers[0], "part2");
        Close();
    }
    zt::provider::testing::RunStepsInFreshProcesses(2, [&](int step) {
        SCOPED_TRACE(step);
        if (step == 1) HidePart(1, true);
        const DWORD loaded = OpenSplit();
        if (step == 0) {
            ASSERT_EQ(loaded, 0u) << std::hex << loaded;
            EXPECT_EQ(KeyPoint(AT_KEYEXCHANGE, CALG_DH_GR3410_12_256_SF), ReadFile(state().folder + "/exchange"));
        } else {
            EXPECT_EQ(loaded, static_cast<DWORD>(SCARD_W_WRONG_CHV)) << "both new parts are needed";
            HidePart(1, false);
        }
        if (container_.carrier != nullptr) Close();
    });
}

TEST_F(SplitKeySets, APartsOwnPasswordIsAskedWhenItOpensAndAWrongOneLeavesTooFewParts) {
    static const std::string kPartPassword = "part-0-password";
    const std::string pointFile = state().folder + "/guarded-point";
    if (!InFreshProcessNow()) {
        CRYPT_PARAMS *curve = Params(kCurve);
        KeyMaterial *signature = NewKey(curve, 32);
        zt::carrier::testing::ScriptedScreen screen;
        // The first part asks its new password twice for each key it receives.
        for (int i = 0; i < 2; ++i) screen.EnterTwice(kPartPassword);
        ASSERT_NO_FATAL_FAILURE(MakeSplit(signature, NewKey(curve, 32), true));
        PutFile(pointFile, Point(CALG_GR3410EL_12_256, signature, curve));
        Close();
    }
    // The third part container is away: the first, whose password is asked, is needed.
    zt::provider::testing::RunStepsInFreshProcesses(2, [&](int step) {
        SCOPED_TRACE(step);
        HidePart(2, true);
        zt::carrier::testing::ScriptedScreen screen;
        screen.Enter(step == 0 ? kPartPassword : "not the password");
        const DWORD loaded = OpenSplit();
        EXPECT_FALSE(screen.pinAsked.empty());
        if (step == 0) {
            ASSERT_EQ(loaded, 0u) << std::hex << loaded;
            EXPECT_EQ(screen.pinAsked[0].containerName, PartName(0));
            EXPECT_EQ(KeyPoint(AT_SIGNATURE, CALG_GR3410EL_12_256), ReadFile(pointFile));
        } else {
            EXPECT_EQ(loaded, static_cast<DWORD>(SCARD_W_WRONG_CHV)) << std::hex << loaded;
        }
        if (container_.carrier != nullptr) Close();
        HidePart(2, false);
    });
}

// An ECDSA P-256 container, kept in the exportable format, under a password from the window: a wrong password is
// refused, the right one opens it in a fresh process and its key signs what OpenSSL verifies.
TEST_F(PasswordKeySets, AnExportableContainerUnderAPasswordOpensWithItInAFreshProcess) {
    ShareFolder();
    static const char kP256[] = "1.2.840.10045.3.1.7";
    static const char kSigned[] = "signed by a key of the exportable format";
    const std::string signatureFile = state().folder + "/signature";
    container_.callbacks[KVC_CALLBACK_PBKDF2] = reinterpret_cast<KvCCarrierCallback>(&PBKDF2);
    const auto digest = [] {
        Bytes value(32);
        unsigned int length = 0;
        EVP_Digest(kSigned, sizeof kSigned - 1, value.data(), &length, EVP_sha256(), nullptr);
        return value;
    };
    std::unique_ptr<zt::math::testing::PeerSigner> peer;
    if (!InFreshProcessNow()) {
        peer = std::make_unique<zt::math::testing::PeerSigner>(zt::math::testing::PeerSigner::Ecdsa("prime256v1"));
        Bytes d = peer->PrivateKey();
        std::reverse(d.begin(), d.end());
        ASSERT_NO_FATAL_FAILURE(CreateStored(d.data(), Params(kP256), CALG_ECDSA));
    }
    zt::provider::testing::RunStepsInFreshProcesses(2, [&](int step) {
        SCOPED_TRACE(step);
        OpenStored();
        if (step == 0) {
            ASSERT_TRUE(kcar_read_carrier(ctx(), &container_, container_.carrier));
            EXPECT_EQ(Show("nope"), static_cast<DWORD>(SCARD_W_WRONG_CHV));
        } else {
            screen_.Enter(Password());
            ASSERT_EQ(Load(), 0u) << std::hex << rGetLastError(ctx());
            const carrier_key &slot = params()->keys[0].key;
            ASSERT_NE(slot.private_key, nullptr);
            const Bytes hash = digest();
            Bytes signature(64);
            DWORD length = 64;
            ASSERT_EQ(create_signature_internal(ctx(), slot.key_params, generator_, hash.data(), 32, slot.private_key,
                                                signature.data(), &length, FALSE),
                      0u);
            // r then s, big-endian, as the peer takes them.
            std::reverse(signature.begin(), signature.begin() + 32);
            std::reverse(signature.begin() + 32, signature.end());
            PutFile(signatureFile, signature);
        }
        Close();
    });
    if (peer != nullptr) {
        EXPECT_TRUE(peer->Verify(digest(), ReadFile(signatureFile)));
        // A reader written apart derives the key-encryption keys from the same password and finds the scalar.
        if (!ExportableReaderRuns()) return;
        std::string folder;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(state().folder))
            if (entry.path().filename() == "primary.key") folder = entry.path().parent_path().string();
        ASSERT_FALSE(folder.empty());
        const std::string lines = ExportableReader("--password " + Password() + " " + folder);
        EXPECT_EQ(ReaderScalar(lines, "\nec secp256r1 "), peer->PrivateKey()) << lines;
    }
}
