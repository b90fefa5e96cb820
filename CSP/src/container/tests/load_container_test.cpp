// Containers written by the container-file writers read back and loaded: the header of each version checked and
// made current, the private keys deciphered and checked against their fingerprints in a fresh process, and the
// loaded keys signing what OpenSSL's GOST engine verifies; damaged and refused containers with their codes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <winapi/errors.h>

#include <gost/gost_functions.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <gost/pubkey_material.h>
#include <math/curve.h>
#include <random/prsg.h>
#include <support/lasterror.h>
#include <support/supsys_ids.h>
#include <winapi/alg_id.h>

#include "../../container/exportable_keys.h"
#include "carrier/open_container.h"
#include "container/container_info.h"
#include "container/file_readers.h"
#include "container/header.h"
#include "container/key_files.h"
#include "container/key_protection.h"
#include "container/load_container.h"
#include "fresh_process.h"
#include "gost_engine.h"
#include "hex.h"
#include "keycontainer.h"
#include "pkcs12.h"
#include "provider/alginfo.h"
#include <asn1rt/scoped_context.h>
#include "provider/hmac.h"
#include "provider/kcar.h"
#include "provider/kdf.h"
#include "provider/params.h"
#include "provider/provider.h"
#include "provider_contexts.h"
#include "reader_script.h"
#include "sign_peer.h"
#include "test_tree.h"

namespace {

using zt::carrier::testing::InstallTestReaders;
using zt::carrier::testing::OpenOnTestReader;
using zt::carrier::testing::ReaderState;
using zt::gost::testing::PeerDigest;
using zt::math::testing::PeerSigner;
using zt::provider::testing::InFreshProcess;
using zt::provider::testing::RunInFreshProcess;
using zt::testing::Bytes;
using zt::testing::ToHex;

constexpr char kFolderEnv[] = "ZT_LOADED_CONTAINERS";
constexpr char kMessage[] = "a message signed with a loaded key";

Bytes ReversedBytes(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}

void Put(const std::string &path, const Bytes &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes Get(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A GOST key pair of the peer with the parameter sets its container is protected under.
struct PairKind {
    const char *engineAlgorithm;
    const char *curve;
    ALG_ID algId;
    const char *hash;
    const char *cipher;
    const char *peerDigest;
};

const PairKind kGost2001{"gost2001",         "1.2.643.2.2.35.1", CALG_GR3410EL,
                         "1.2.643.2.2.30.1", "1.2.643.2.2.31.1", "md_gost94"};
const PairKind kGost256{"gost2012_256",      "1.2.643.7.1.2.1.1.1", CALG_GR3410EL_12_256,
                        "1.2.643.7.1.1.2.2", "1.2.643.7.1.2.5.1.1", "md_gost12_256"};
const PairKind kGost512{"gost2012_512",      "1.2.643.7.1.2.1.2.1", CALG_GR3410EL_12_512,
                        "1.2.643.7.1.1.2.3", "1.2.643.7.1.2.5.1.1", "md_gost12_512"};

// An open container on the test reader over a folder of its own, with a container object as the provider makes
// one: its generator, its hash function, and the open container as its carrier.
class OnReader {
public:
    explicit OnReader(const std::string &folder, DWORD openFlags = 0) : open_(Connect(folder), "keys", openFlags) {
        set_GOST_functions(ctx());
        EXPECT_TRUE(CreateParamsStorage(ctx()));
        generator_ = zt::carrier::testing::NewGenerator(ctx());
        BYTE material[64] = {3, 1, 4};
        EXPECT_TRUE(generator_ != nullptr && InitPRSG(ctx(), generator_, nullptr, nullptr, material, 0, 0));
        container()->generator = generator_;
        container()->callbacks[KVC_CALLBACK_COMPUTE_FULL_HASH] = reinterpret_cast<KvCCarrierCallback>(&ComputeFullHash);
        container()->callbacks[KVC_CALLBACK_PBKDF2] = reinterpret_cast<KvCCarrierCallback>(&PBKDF2);
        container()->carrier = params();
        params()->state_flags |= STATE_FOLDER_EXISTS;
        // The hash parameter sets a provider's container connects.
        const std::pair<KvCContainerParamSlot, const char *> slots[] = {{KVC_SLOT_HASH, kGost2001.hash},
                                                                        {KVC_SLOT_HASH_2012_256, kGost256.hash},
                                                                        {KVC_SLOT_HASH_2012_512, kGost512.hash}};
        for (const auto &[slot, oid] : slots) {
            const std::vector<DWORD> arcs = zt::carrier::testing::OidArcs(oid);
            container()->params[slot] = FindeOIDPointer(ctx(), reinterpret_cast<const KV_OID *>(arcs.data()));
        }
    }
    ~OnReader() {
        container()->carrier = nullptr;
        PRSGeneratorDone(ctx(), generator_);
        DestroyParamsStorage(ctx());
    }
    _KV_CALL_CTX_ *ctx() { return open_.ctx(); }
    current_params *params() { return open_.params(); }
    _CRYPT_CONTAINER_ *container() { return open_.container(); }
    PRSGenerator *generator() { return generator_; }
    test_reader::State &reader() { return open_.reader(); }
    CRYPT_PARAMS *Params(const char *dotted) {
        const std::vector<DWORD> arcs = zt::carrier::testing::OidArcs(dotted);
        CRYPT_PARAMS_ENTRY *entry = FindeOIDPointer(ctx(), reinterpret_cast<const KV_OID *>(arcs.data()));
        return entry != nullptr ? ConnectCryptParams(ctx(), entry) : nullptr;
    }
    // The files of the reader's calls so far that were opened.
    std::string Opened() {
        std::string files;
        for (const test_reader::Call &call : reader().log) {
            if (call.id != SUPSYS_FUN_FILE_OPEN) continue;
            const size_t space = call.detail.find(' ');
            files += call.detail.substr(space + 1, call.detail.find(' ', space + 1) - space - 1) + " ";
        }
        return files;
    }
    DWORD Synchronize() {
        params()->state_flags = static_cast<uint16_t>(params()->state_flags & ~STATE_INFO_CURRENT);
        return synchronize_container_info(ctx(), container(), params()) ? 0 : rGetLastError(ctx());
    }
    DWORD Load(DWORD *fileSet = nullptr) {
        DWORD used = 9;
        const DWORD rc = load_exportable_container(ctx(), container(), params(), &used) ? 0 : rGetLastError(ctx());
        if (fileSet != nullptr) *fileSet = used;
        return rc;
    }

private:
    static const char *Connect(const std::string &folder) {
        InstallTestReaders({"files"});
        std::filesystem::create_directories(folder);
        ReaderState("files").folder = folder;
        return "files";
    }

    OpenOnTestReader open_;
    PRSGenerator *generator_ = nullptr;
};

// Writes a container of one key pair (the peer's private key d, big-endian) with the container-file writers.
class ContainerWriter {
public:
    ContainerWriter(OnReader &on, const PairKind &kind, const Bytes &d, DWORD version) : on_(on) {
        set_.header_version = version;
        set_.secure_level = 1;
        set_.auth_source = 1;
        set_.key_protection[0] = on.Params(kind.cipher);
        set_.key_protection[1] = on.Params(kind.hash);
        Slot(0, AT_SIGNATURE, kind.algId, kind.curve, d);
    }
    void Slot(DWORD index, DWORD keySpec, ALG_ID algId, const char *curve, const Bytes &d) {
        OnReader &on = on_;
        carrier_key &slot = set_.keys[index];
        slot.attributes = CRYPT_EXPORTABLE;
        slot.attributes2 = 1;
        slot.key_spec = keySpec;
        slot.alg_id = algId;
        slot.key_params = on.Params(curve);
        ASSERT_NE(slot.key_params, nullptr) << curve;
        const Bytes little = ReversedBytes(d);
        slot.private_key =
            CreateUserKeyMaterial(on.ctx(), on.generator(), little.data(), static_cast<DWORD>(little.size()),
                                  KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
        // The provider keeps key pairs under the multiplicative mask; computing the public key puts it there.
        slot.public_key =
            get_public_material_from_private(on.ctx(), on.generator(), algId, slot.private_key, slot.key_params);
        if (slot.public_key == nullptr) slot.private_key = nullptr;
        EXPECT_NE(slot.public_key, nullptr);
        EXPECT_EQ(slot.private_key != nullptr ? slot.private_key->maskType : 0u, KEY_MASK_MULGFQ);
        // The fingerprint of a key pair is the first 8 bytes of its public key.
        KeyMaterial *plain = DuplicateKeyMaterial_(on.ctx(), nullptr, slot.public_key, 0);
        EXPECT_EQ(RemaskPubliclow(on.ctx(), nullptr, slot.key_params->curve, plain, 1), 1);
        fp_[index].assign(plain->keyShare->data, plain->keyShare->data + 8);
        DestroyKeyMaterial(on.ctx(), plain);
        slot.fp = fp_[index].data();
        slot.fp_len = 8;
    }
    ~ContainerWriter() {
        on_.params()->set_info = nullptr;
        for (carrier_key &slot : set_.keys) {
            DestroyKeyMaterial(on_.ctx(), slot.private_key);
            DestroyKeyMaterial(on_.ctx(), slot.public_key);
        }
    }
    // A secret key in the first slot in place of the pair: its fingerprint is 8 bytes of its own.
    void MakeSecret(ALG_ID algId, const Bytes &fingerprint) {
        carrier_key &slot = set_.keys[0];
        DestroyKeyMaterial(on_.ctx(), slot.public_key);
        slot.public_key = nullptr;
        slot.alg_id = algId;
        slot.key_params = nullptr;
        slot.key_spec = AT_KEYEXCHANGE;
        fp_[0] = fingerprint;
        slot.fp = fp_[0].data();
    }
    // An exchange key in the second slot, of the algorithm and curve given.
    void AddExchangeKey(ALG_ID algId, const char *curve, const Bytes &d) {
        Slot(1, AT_KEYEXCHANGE, algId, curve, d);
        set_.flags |= SET_INFO_SECOND_KEY;
    }
    set_info &set() { return set_; }
    // header.key, primary.key, masks.key and name.key into the reader's folder; with a second file set its
    // copies as primary2.key and masks2.key.
    void Write(bool secondSet = false, bool headerOnly = false) {
        if (secondSet) set_.flags |= SET_INFO_BACKUP;
        current_params *params = on_.params();
        params->set_info = &set_;
        ASN1ScopedContext codec;
        DWORD length = 0;
        BYTE *encoding = nullptr;
        ASSERT_EQ(
            format_header(on_.ctx(), on_.container(), params, codec.get(), on_.generator(), 0, &length, &encoding), 0u);
        Put(File("header.key"), Bytes(encoding, encoding + length));
        if (headerOnly) {
            params->set_info = nullptr;
            return;
        }
        kcar_password none{};
        BYTE keyBuffer[224], maskBuffer[160];
        BYTE *keyFile = nullptr, *maskFile = nullptr;
        DWORD keyLength = 0, maskLength = 0;
        ASSERT_EQ(format_master(on_.ctx(), on_.container(), params, on_.generator(), &none, codec.get(), keyBuffer,
                                sizeof keyBuffer, maskBuffer, sizeof maskBuffer, set_.keys[0].alg_id, &keyFile,
                                &keyLength, &maskFile, &maskLength),
                  0u);
        Put(File("primary.key"), Bytes(keyFile, keyFile + keyLength));
        Put(File("masks.key"), Bytes(maskFile, maskFile + maskLength));
        if (secondSet) {
            Put(File("primary2.key"), Bytes(keyFile, keyFile + keyLength));
            Put(File("masks2.key"), Bytes(maskFile, maskFile + maskLength));
        }
        BYTE name[448];
        ASSERT_EQ(format_name(params, codec.get(), name, sizeof name, &length, nullptr), 0u);
        Put(File("name.key"), Bytes(name, name + length));
        params->set_info = nullptr;
    }
    std::string File(const char *name) { return on_.reader().folder + "/" + name; }
    const Bytes &Fingerprint(DWORD index = 0) const { return fp_[index]; }

private:
    OnReader &on_;
    set_info set_{};
    Bytes fp_[2];
};

Bytes SignWithSlot(OnReader &on, const carrier_key &slot, const Bytes &hash) {
    Bytes signature(128);
    DWORD length = static_cast<DWORD>(signature.size());
    EXPECT_EQ(
        create_signature_internal(on.ctx(), slot.key_params, on.generator(), hash.data(),
                                  static_cast<DWORD>(hash.size()), slot.private_key, signature.data(), &length, TRUE),
        0u);
    signature.resize(length);
    return signature;
}

Bytes Digest(const PairKind &kind) {
    PeerDigest digest(kind.peerDigest, {});
    digest.Update(reinterpret_cast<const BYTE *>(kMessage), sizeof kMessage - 1);
    return digest.Value();
}

// ---- The main road --------------------------------------------------------------------------------------------

struct RoadCase {
    const PairKind *kind;
    DWORD version;
};
const RoadCase kRoad[] = {{&kGost2001, 2}, {&kGost256, 2}, {&kGost512, 2},
                          {&kGost2001, 4}, {&kGost256, 4}, {&kGost512, 4}};

std::string RoadFolder(const std::string &base, size_t i) { return base + "/container-" + std::to_string(i); }

TEST(ContainerLoad, WrittenContainersLoadInAFreshProcessAndTheirKeysSignForThePeer) {
    ZT_NEED_GOST_ENGINE();
    std::vector<PeerSigner> peers;
    std::string base;
    if (!InFreshProcess()) {
        base = test_tree::fresh_directory("loaded");
        for (size_t i = 0; i < std::size(kRoad); ++i) {
            const RoadCase &c = kRoad[i];
            SCOPED_TRACE(testing::Message() << c.kind->engineAlgorithm << " v" << c.version);
            peers.push_back(PeerSigner::Gost(c.kind->engineAlgorithm, c.kind->curve));
            OnReader on(RoadFolder(base, i));
            ContainerWriter writer(on, *c.kind, peers.back().PrivateKey(), c.version);
            ASSERT_NO_FATAL_FAILURE(writer.Write());
            Put(RoadFolder(base, i) + "/expected-fp", writer.Fingerprint());
        }
        setenv(kFolderEnv, base.c_str(), 1);
    }
    RunInFreshProcess([] {
        const std::string root = std::getenv(kFolderEnv);
        for (size_t i = 0; i < std::size(kRoad); ++i) {
            const RoadCase &c = kRoad[i];
            SCOPED_TRACE(testing::Message() << c.kind->engineAlgorithm << " v" << c.version);
            OnReader on(RoadFolder(root, i));
            DWORD fileSet = 9;
            ASSERT_EQ(on.Load(&fileSet), 0u) << std::hex << rGetLastError(on.ctx());
            EXPECT_EQ(fileSet, 0u);
            current_params *params = on.params();
            EXPECT_EQ(params->header_version, c.version);
            EXPECT_EQ(params->key_by_spec[AT_SIGNATURE], &params->keys[0].key);
            EXPECT_EQ(params->keys[0].unmasked, 1u);
            const carrier_key &slot = params->keys[0].key;
            ASSERT_NE(slot.private_key, nullptr);
            EXPECT_EQ(ToHex(slot.fp, slot.fp_len), ToHex(Get(RoadFolder(root, i) + "/expected-fp")));
            Put(RoadFolder(root, i) + "/signature", SignWithSlot(on, slot, Digest(*c.kind)));
            clear_unmasked_keys_info(on.ctx(), params);
            EXPECT_EQ(params->keys[0].key.private_key, nullptr);
            EXPECT_EQ(params->keys[0].unmasked, 0u);
        }
        // The provider's own entries find a container by its name, as an application's acquire does, and read its
        // fingerprint through the carrier layer's table: the container's files in a folder of a carrier with folders.
        const size_t viaProvider = 1;
        const std::string carrier = root + "/carrier";
        std::filesystem::create_directories(carrier + "/keys.000");
        for (const char *name : {"header.key", "primary.key", "masks.key", "name.key"})
            std::filesystem::copy_file(RoadFolder(root, viaProvider) + "/" + name, carrier + "/keys.000/" + name);
        InstallTestReaders({"files"});
        test_reader::State &state = ReaderState("files");
        state.folder = carrier;
        state.universalFlags = UNIVERSAL_HAS_FOLDERS;
        // A carrier that reports its password kind, as the choice of carrier asks of one it opens on.
        state.passwordFlags = 0x2;
        state.passwordTypes[0x20] = 0x22;
        state.passwordInfo[0x20] = {4, 8, 0};
        VTableProvStruc description = zt::provider::testing::TestDescription();
        const KvFunctionTable *table = KvCSP_GetFunctionTable();
        HCRYPTPROV_CSP handle = 0;
        ASSERT_TRUE(table->CPAcquireContext(&handle, "keys", CRYPT_SILENT, &description)) << std::hex << GetLastError();
        BYTE fp[8] = {};
        DWORD length = sizeof fp;
        EXPECT_TRUE(table->CPGetProvParam(handle, 211, fp, &length, 0)) << std::hex << GetLastError();
        EXPECT_EQ(ToHex(fp, length), ToHex(Get(RoadFolder(root, viaProvider) + "/expected-fp")));
        EXPECT_TRUE(table->CPReleaseContext(handle, 0));
    });
    if (InFreshProcess()) return;
    for (size_t i = 0; i < peers.size(); ++i) {
        const Bytes signature = Get(RoadFolder(base, i) + "/signature");
        EXPECT_FALSE(signature.empty());
        EXPECT_TRUE(peers[i].Verify(Digest(*kRoad[i].kind), ReversedBytes(signature)))
            << kRoad[i].kind->engineAlgorithm << " v" << kRoad[i].version;
    }
}

// A public point as its material holds it, X then Y.
Bytes PointBytes(const carrier_key &slot) {
    const KeyMaterial *key = slot.public_key;
    if (key == nullptr || key->keyShare == nullptr) return {};
    return Bytes(key->keyShare->data, key->keyShare->data + key->keyShare->length);
}

// ---- Damaged and refused containers --------------------------------------------------------------------------

class LoadCases : public testing::Test {
protected:
    LoadCases() : peer_(PeerSigner::Gost(kGost256.engineAlgorithm, kGost256.curve)) {}
    std::string Folder() { return test_tree::fresh_directory("case"); }
    // Flips one byte of a file: at an offset from its end, or the second byte of a pattern it holds.
    static void Damage(const std::string &path, size_t fromEnd, const Bytes &pattern = {}) {
        Bytes bytes = Get(path);
        ASSERT_GT(bytes.size(), fromEnd);
        size_t at = bytes.size() - 1 - fromEnd;
        if (!pattern.empty()) {
            const auto found = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
            ASSERT_NE(found, bytes.end());
            at = static_cast<size_t>(found - bytes.begin()) + 1;
        }
        bytes[at] ^= 0x01;
        Put(path, bytes);
    }
    PeerSigner peer_;
};

TEST_F(LoadCases, ChangedHeadersFailTheirIntegrityCheckWithTheFormsCode) {
    ZT_NEED_GOST_ENGINE();
    struct Case {
        const char *name;
        DWORD version;
        bool keyless;
        bool inFingerprint;
        DWORD rc;
    } cases[] = {
        // A version-4 header's byte inside the public key: the signature no longer verifies.
        {"v4 signed key", 4, false, true, static_cast<DWORD>(NTE_BAD_KEY)},
        // A keyless version-4 header carries the Streebog-256 hash of its signed part.
        {"v4 keyless whole", 4, true, false, 0},
        // A keyless version-2 header is written without a salt, and reads so.
        {"v2 keyless whole", 2, true, false, 0},
        {"v2 keyless MAC", 2, true, false, static_cast<DWORD>(CRYPT_E_HASH_VALUE)},
        {"v4 keyless hash", 4, true, false, static_cast<DWORD>(NTE_BAD_KEY)},
        // A version-2 header's byte inside the fingerprint salt: the content MAC no longer agrees.
        {"v2 salt", 2, false, true, static_cast<DWORD>(CRYPT_E_HASH_VALUE)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OnReader on(Folder());
        ContainerWriter writer(on, kGost256, peer_.PrivateKey(), c.version);
        if (c.keyless) writer.set().flags |= SET_INFO_NO_KEY;
        ASSERT_NO_FATAL_FAILURE(writer.Write());
        if (c.rc != 0) {
            ASSERT_NO_FATAL_FAILURE(
                Damage(writer.File("header.key"), 3, c.inFingerprint ? writer.Fingerprint() : Bytes()));
        }
        EXPECT_EQ(on.Synchronize(), c.rc) << std::hex << on.Synchronize();
        if (c.rc == 0) {
            EXPECT_EQ(on.params()->state_flags & STATE_HAS_KEYS, 0);
            EXPECT_EQ(on.params()->key_by_spec[AT_SIGNATURE], nullptr);
        }
    }
}

TEST_F(LoadCases, HeadersThatNameThemselvesOrHideKeysFromASilentContextAreRefused) {
    ZT_NEED_GOST_ENGINE();
    {
        // A header naming its own container as the one protecting it.
        OnReader on(Folder());
        ContainerWriter writer(on, kGost256, peer_.PrivateKey(), 2);
        writer.set().auth_source = 2;
        writer.set().enc_parent = on.params();
        ASSERT_NO_FATAL_FAILURE(writer.Write(false, true));
        EXPECT_EQ(on.Synchronize(), static_cast<DWORD>(NTE_BAD_KEYSET));
    }
    {
        const std::string folder = Folder();
        {
            OnReader on(folder);
            ContainerWriter writer(on, kGost256, peer_.PrivateKey(), 4);
            writer.set().keys[0].attributes |= CRYPT_USER_PROTECTED;
            ASSERT_NO_FATAL_FAILURE(writer.Write());
            EXPECT_EQ(on.Synchronize(), 0u);
        }
        OnReader silent(folder, KCAR_OPEN_SILENT);
        EXPECT_EQ(silent.Synchronize(), static_cast<DWORD>(NTE_SILENT_CONTEXT));
    }
}

TEST_F(LoadCases, TheSecondFileSetServesOnlyWhenTheFirstIsDamagedAndTheHeaderHasIt) {
    ZT_NEED_GOST_ENGINE();
    struct Case {
        const char *name;
        bool secondSet;
        DWORD rc, fileSet;
    } cases[] = {{"with the second set", true, 0, 1}, {"without it", false, static_cast<DWORD>(NTE_BAD_KEY_STATE), 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OnReader on(Folder());
        ContainerWriter writer(on, kGost256, peer_.PrivateKey(), 2);
        ASSERT_NO_FATAL_FAILURE(writer.Write(c.secondSet));
        // The last byte of the primary key: it deciphers into another key, whose fingerprint differs.
        ASSERT_NO_FATAL_FAILURE(Damage(writer.File("primary.key"), 0));
        DWORD fileSet = 9;
        EXPECT_EQ(on.Load(&fileSet), c.rc);
        EXPECT_EQ(fileSet, c.fileSet);
        EXPECT_EQ(on.params()->keys[0].key.private_key != nullptr, c.rc == 0);
    }
    // A wrong password on the first set ends the load there.
    OnReader on(Folder());
    ContainerWriter writer(on, kGost256, peer_.PrivateKey(), 2);
    ASSERT_NO_FATAL_FAILURE(writer.Write(true));
    ASSERT_EQ(on.Synchronize(), 0u);
    on.reader().log.clear();
    on.reader().answers[SUPSYS_FUN_FILE_OPEN].push_back(SCARD_W_WRONG_CHV);
    EXPECT_EQ(on.Load(), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_EQ(on.Opened().find("primary2.key"), std::string::npos) << on.Opened();
}

TEST_F(LoadCases, DeletingReadsNoKeyFileAndFingerprintsAnswerByKeySpec) {
    ZT_NEED_GOST_ENGINE();
    const std::string folder = Folder();
    Bytes fp;
    {
        OnReader on(folder);
        ContainerWriter writer(on, kGost256, peer_.PrivateKey(), 4);
        ASSERT_NO_FATAL_FAILURE(writer.Write());
        fp = writer.Fingerprint();
    }
    {
        OnReader deleting(folder, 0x10);
        EXPECT_EQ(deleting.Load(), 0u);
        EXPECT_EQ(deleting.Opened(), "header.key ");
        EXPECT_EQ(deleting.params()->keys[0].key.private_key, nullptr);
    }
    OnReader on(folder);
    KvCBuffer out{0, nullptr};
    ASSERT_TRUE(kcar_get_fp(on.ctx(), on.container(), AT_SIGNATURE, &out)) << std::hex << rGetLastError(on.ctx());
    EXPECT_EQ(ToHex(out.data, out.length), ToHex(fp));
    rFreeMemory(on.ctx(), out.data, KV_POOL_DATA);
    BYTE room[64];
    KvCBuffer given{sizeof room, room};
    ASSERT_TRUE(kcar_get_fp(on.ctx(), on.container(), AT_SIGNATURE, &given));
    EXPECT_EQ(given.data, room);
    EXPECT_EQ(ToHex(room, given.length), ToHex(fp));
    EXPECT_FALSE(kcar_get_fp(on.ctx(), on.container(), AT_KEYEXCHANGE, &out));
    EXPECT_EQ(rGetLastError(on.ctx()), static_cast<DWORD>(NTE_BAD_KEY));
    // Reading the carrier makes the information current through the provider's entry.
    on.params()->state_flags = static_cast<uint16_t>(on.params()->state_flags & ~STATE_INFO_CURRENT);
    EXPECT_TRUE(kcar_read_carrier(on.ctx(), on.container(), on.params()));
    EXPECT_NE(on.params()->state_flags & STATE_INFO_CURRENT, 0);
}

TEST_F(LoadCases, VersionOneKeepsItsSecondKeyInTheHeaderAndRefusesASecondKeyInTheKeyFile) {
    ZT_NEED_GOST_ENGINE();
    const PeerSigner signer = PeerSigner::Gost(kGost2001.engineAlgorithm, kGost2001.curve);
    const PeerSigner exchange = PeerSigner::Gost(kGost2001.engineAlgorithm, "1.2.643.2.2.36.0");
    OnReader on(Folder());
    ContainerWriter writer(on, kGost2001, signer.PrivateKey(), 1);
    ASSERT_NO_FATAL_FAILURE(writer.AddExchangeKey(CALG_DH_EL_SF, "1.2.643.2.2.36.0", exchange.PrivateKey()));
    ASSERT_NO_FATAL_FAILURE(writer.Write());
    ASSERT_EQ(on.Load(), 0u) << std::hex << rGetLastError(on.ctx());
    current_params *params = on.params();
    EXPECT_EQ(params->header_version, 1u);
    ASSERT_NE(params->keys[1].key.private_key, nullptr);
    // Both keys are the peer's: the signature verifies and the exchange key gives the peer's public key.
    const Bytes signature = SignWithSlot(on, params->keys[0].key, Digest(kGost2001));
    EXPECT_TRUE(signer.Verify(Digest(kGost2001), ReversedBytes(signature)));
    const carrier_key &second = params->keys[1].key;
    KeyMaterial *copy = DuplicateKeyMaterial_(on.ctx(), on.generator(), second.private_key, 0);
    KeyMaterial *publicKey =
        get_public_material_from_private(on.ctx(), on.generator(), second.alg_id, copy, second.key_params);
    ASSERT_NE(publicKey, nullptr);
    ASSERT_EQ(RemaskPubliclow(on.ctx(), nullptr, second.key_params->curve, publicKey, 1), 1);
    EXPECT_EQ(ToHex(publicKey->keyShare->data, 32), ToHex(ReversedBytes(exchange.PublicX())));
    DestroyKeyMaterial(on.ctx(), publicKey);
    DestroyKeyMaterial(on.ctx(), copy);

    // The key file of a version-1 container holds one key.
    clear_unmasked_keys_info(on.ctx(), params);
    ASN1ScopedContext codec;
    Bytes file = Get(writer.File("primary.key"));
    ASN1T_GostPrivateKeys keys{};
    ASSERT_EQ(xd_setp(codec.get(), file.data(), static_cast<int>(file.size())), 0);
    ASSERT_EQ(asn1D_GostPrivateKeys(codec.get(), &keys, ASN1EXPL, 0), 0);
    keys.m.secondaryPrivateKeyPresent = 1;
    keys.secondaryPrivateKey.numocts = 32;
    ASSERT_EQ(xe_setp(codec.get(), nullptr, 0), 0);
    const int length = asn1E_GostPrivateKeys(codec.get(), &keys, ASN1EXPL);
    ASSERT_GT(length, 0);
    Put(writer.File("primary.key"), Bytes(xe_getp(codec.get()), xe_getp(codec.get()) + length));
    EXPECT_EQ(on.Load(), static_cast<DWORD>(NTE_BAD_KEY_STATE));
}

TEST_F(LoadCases, ForeignAndSecretKeyHeadersAndHybridPairsAreReadWithTheirChecks) {
    ZT_NEED_GOST_ENGINE();
    const PeerSigner ecdsa = PeerSigner::Ecdsa("prime256v1");
    const PeerSigner exchange = PeerSigner::Gost(kGost2001.engineAlgorithm, "1.2.643.2.2.36.0");
    const PairKind kEcdsa{"ecdsa", "1.2.840.10045.3.1.7", CALG_ECDSA, kGost256.hash, kGost256.cipher, "sha256"};
    const Bytes secretFp = {1, 2, 3, 4, 5, 6, 7, 8};
    enum Shape { kEcdsaPair, kAesKey, kAesDamaged, kHybrid };
    struct Case {
        const char *name;
        Shape shape;
        DWORD rc;
    } cases[] = {{"ECDSA pair signs its header", kEcdsaPair, 0},
                 {"AES key under the SHA-256 hash", kAesKey, 0},
                 {"AES key, hash changed", kAesDamaged, static_cast<DWORD>(NTE_BAD_KEY)},
                 {"GOST 2012 signature key with a 2001 exchange key", kHybrid, static_cast<DWORD>(NTE_BAD_KEYSET)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OnReader on(Folder());
        const bool foreign = c.shape == kEcdsaPair;
        ContainerWriter writer(on, foreign ? kEcdsa : kGost256, foreign ? ecdsa.PrivateKey() : peer_.PrivateKey(), 4);
        if (c.shape == kAesKey || c.shape == kAesDamaged) writer.MakeSecret(CALG_AES_256, secretFp);
        if (c.shape == kHybrid) {
            ASSERT_NO_FATAL_FAILURE(writer.AddExchangeKey(CALG_DH_EL_SF, "1.2.643.2.2.36.0", exchange.PrivateKey()));
        }
        ASSERT_NO_FATAL_FAILURE(writer.Write(false, true));
        if (c.shape == kAesDamaged) {
            ASSERT_NO_FATAL_FAILURE(Damage(writer.File("header.key"), 5));
        }
        EXPECT_EQ(on.Synchronize(), c.rc) << std::hex << on.Synchronize();
        if (c.rc != 0) continue;
        const carrier_key &slot = on.params()->keys[0].key;
        const Bytes x = ReversedBytes(ecdsa.PublicX());
        const Bytes expected = foreign ? Bytes(x.begin(), x.begin() + 8) : secretFp;
        EXPECT_EQ(ToHex(slot.fp, slot.fp_len), ToHex(expected));
        EXPECT_EQ(slot.alg_id, foreign ? CALG_ECDSA : CALG_AES_256);
    }
}

// The generator's state as the mask file leaves it for the loader: its 44 bytes.
Bytes FileSeed(const Bytes &masksFile) {
    ASN1ScopedContext codec;
    ASN1T_GostPrivateMasks masks{};
    EXPECT_EQ(xd_setp(codec.get(), masksFile.data(), static_cast<int>(masksFile.size())), 0);
    EXPECT_EQ(asn1D_GostPrivateMasks(codec.get(), &masks, ASN1EXPL, 0), 0);
    Bytes seed(masks.mask.data + masks.mask.numocts - 32, masks.mask.data + masks.mask.numocts);
    seed.insert(seed.end(), masks.randomStatus.data, masks.randomStatus.data + masks.randomStatus.numocts);
    return seed;
}

Bytes Draw(OnReader &on, PRSGenerator *generator) {
    Bytes out(32);
    EXPECT_TRUE(PRSGMakeRandom(on.ctx(), generator, out.data(), 32, 0));
    return out;
}

TEST_F(LoadCases, TheGeneratorAfterALoadIsNeitherTheFilesSeedNorTheSameForTwoCopies) {
    ZT_NEED_GOST_ENGINE();
    const std::string first = Folder(), second = Folder();
    {
        OnReader on(first);
        ContainerWriter writer(on, kGost256, peer_.PrivateKey(), 4);
        ASSERT_NO_FATAL_FAILURE(writer.Write());
    }
    std::filesystem::copy(first, second,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    const Bytes seed = FileSeed(Get(first + "/masks.key"));
    ASSERT_EQ(seed.size(), 44u);
    Bytes draws[2];
    for (int i = 0; i < 2; ++i) {
        OnReader on(i == 0 ? first : second);
        ASSERT_EQ(on.Load(), 0u);
        draws[i] = Draw(on, on.generator());
        if (i == 0) {
            PRSGenerator *replay = zt::carrier::testing::NewGenerator(on.ctx());
            ASSERT_NE(replay, nullptr);
            ASSERT_TRUE(PRSGSetRandomSeed(on.ctx(), replay, seed.data(), 44));
            EXPECT_NE(ToHex(Draw(on, replay)), ToHex(draws[0]));
            PRSGeneratorDone(on.ctx(), replay);
        }
    }
    EXPECT_NE(ToHex(draws[0]), ToHex(draws[1]));
}

TEST_F(LoadCases, AnImportedHeaderIsReadBackAndItsContainerLoads) {
    ZT_NEED_GOST_ENGINE();
    const std::string folder = Folder();
    {
        OnReader on(folder);
        ContainerWriter writer(on, kGost256, peer_.PrivateKey(), 4);
        ASSERT_NO_FATAL_FAILURE(writer.Write());
    }
    Bytes header = Get(folder + "/header.key");
    std::filesystem::remove(folder + "/header.key");
    OnReader on(folder);
    on.params()->auth_flags |= 0x01;
    on.params()->auth_params[KCAR_AUTH_INDEX(0x30)].auth_type = 0x30;
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(header.size()), header.data()};
    ASSERT_EQ(import_header(on.ctx(), on.container(), on.params(), &blob), 0u);
    EXPECT_NE(on.params()->state_flags & STATE_INFO_CURRENT, 0);
    EXPECT_EQ(on.params()->header_version, 4u);
    DWORD fileSet = 9;
    EXPECT_EQ(on.Load(&fileSet), 0u) << std::hex << rGetLastError(on.ctx());
    EXPECT_NE(on.params()->keys[0].key.private_key, nullptr);
}

TEST_F(LoadCases, AVersionTwoSaltOfNineBytesIsRefusedUnderAValidMac) {
    ZT_NEED_GOST_ENGINE();
    OnReader on(Folder());
    ContainerWriter writer(on, kGost256, peer_.PrivateKey(), 2);
    ASSERT_NO_FATAL_FAILURE(writer.Write(false, true));
    ASSERT_EQ(on.Synchronize(), 0u);
    // The header with another salt and its content MAC made again over the changed content.
    const Bytes original = Get(writer.File("header.key"));
    auto rewrite = [&](size_t extra) {
        ASN1ScopedContext codec;
        Bytes file = original;
        ASN1T_GostKeyContainer header{};
        ASSERT_EQ(xd_setp(codec.get(), file.data(), static_cast<int>(file.size())), 0);
        ASSERT_EQ(asn1D_GostKeyContainer(codec.get(), &header, ASN1EXPL, 0), 0);
        ASN1T_GostKeyContainerContent &content = header.keyContainerContent;
        Bytes salt(content.primarySalt.data, content.primarySalt.data + content.primarySalt.numocts);
        salt.back() ^= 0x01;
        salt.insert(salt.end(), extra, 0x5A);
        content.primarySalt.data = salt.data();
        content.primarySalt.numocts = static_cast<ASN1UINT>(salt.size());
        ASSERT_EQ(xe_setp(codec.get(), nullptr, 0), 0);
        const int contentLength = asn1E_GostKeyContainerContent(codec.get(), &content, ASN1EXPL);
        ASSERT_GT(contentLength, 0);
        const Bytes encoded(xe_getp(codec.get()), xe_getp(codec.get()) + contentLength);
        BYTE mac[16] = {};
        ASSERT_EQ(get_content_imito_1_2(on.ctx(), on.generator(), on.params()->key_protection[0], encoded.data(),
                                        static_cast<DWORD>(encoded.size()), mac),
                  0u);
        std::memcpy(header.contentMac.data, mac, 4);
        ASSERT_EQ(xe_setp(codec.get(), nullptr, 0), 0);
        const int length = asn1E_GostKeyContainer(codec.get(), &header, ASN1EXPL);
        ASSERT_GT(length, 0);
        Put(writer.File("header.key"), Bytes(xe_getp(codec.get()), xe_getp(codec.get()) + length));
    };
    ASSERT_NO_FATAL_FAILURE(rewrite(0));
    EXPECT_EQ(on.Synchronize(), 0u);
    ASSERT_NO_FATAL_FAILURE(rewrite(1));
    EXPECT_EQ(on.Synchronize(), static_cast<DWORD>(NTE_BAD_KEYSET));
}

TEST_F(LoadCases, AShortPublicKeyIsPlacedByHalvesAndAnOddOrLongOneIsRefused) {
    ZT_NEED_GOST_ENGINE();
    OnReader on(Folder());
    ContainerWriter writer(on, kGost256, peer_.PrivateKey(), 4);
    ASSERT_NO_FATAL_FAILURE(writer.Write(false, true));
    ASN1ScopedContext codec;
    const Bytes file = Get(writer.File("header.key"));
    ASN1T_KrvKeyHeader header{};
    ASSERT_EQ(xd_setp(codec.get(), file.data(), static_cast<int>(file.size())), 0);
    ASSERT_EQ(asn1D_KrvKeyHeader(codec.get(), &header, ASN1EXPL, 0), 0);
    ASN1T_KrvKeyInfo &info = header.tbsKeyHeader.primaryKeyInfo;
    ASSERT_EQ(info.publicKeyInfo.t, static_cast<ASN1UINT>(T_KrvPublicKeyInfo_publicKeyBits));
    ASN1DynBitStr *bits = info.publicKeyInfo.u.publicKeyBits;
    const Bytes point(bits->data, bits->data + bits->numbits / 8);
    ASSERT_EQ(point.size(), 64u);
    struct Case {
        size_t length;
        DWORD rc;
    } cases[] = {{64, 0}, {62, 0}, {63, static_cast<DWORD>(NTE_FAIL)}, {66, static_cast<DWORD>(NTE_FAIL)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        Bytes value(point.begin(), point.begin() + std::min<size_t>(c.length, point.size()));
        value.resize(c.length, 0);
        bits->data = value.data();
        bits->numbits = static_cast<ASN1UINT>(8 * c.length);
        auto *record = static_cast<FKCKCRead *>(rAllocMemory(on.ctx(), sizeof(FKCKCRead), KV_POOL_DATA));
        ASSERT_NE(record, nullptr);
        std::memset(record, 0, sizeof *record);
        EXPECT_EQ(get_krv_private_key_parameters(on.ctx(), on.container(), codec.get(), &info, record, 0), c.rc);
        if (c.rc == 0 && c.length < 64) {
            // The halves start the two coordinates, each filled up with zeros.
            const Bytes stored = PointBytes(record->keys[0]);
            const size_t half = c.length / 2;
            EXPECT_EQ(ToHex(stored.data(), half), ToHex(value.data(), half));
            EXPECT_EQ(ToHex(stored.data() + 32, half), ToHex(value.data() + half, half));
            EXPECT_EQ(stored[31], 0);
        }
        DeleteLPFKCKCRead(on.ctx(), record);
    }
}

// ---- Keys in the exportable format ------------------------------------------------------------------------------

const PairKind kExportableEcdsa{"ecdsa", "1.2.840.10045.3.1.7", CALG_ECDSA, kGost256.hash, kGost256.cipher, "sha256"};

// An ECDSA signature as the peer takes it: r then s, big-endian, from the little-endian halves made here.
Bytes ExportablePeerSignature(const Bytes &signature) {
    const size_t half = signature.size() / 2;
    Bytes r = ReversedBytes(Bytes(signature.begin(), signature.begin() + static_cast<long>(half)));
    const Bytes s = ReversedBytes(Bytes(signature.begin() + static_cast<long>(half), signature.end()));
    r.insert(r.end(), s.begin(), s.end());
    return r;
}

Bytes ExportableDigest() {
    Bytes digest(32);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(kMessage, sizeof kMessage - 1, digest.data(), &length, EVP_sha256(), nullptr), 1);
    return digest;
}

TEST(ContainerLoad, AnEcdsaKeyInTheExportableFormatLoadsInAFreshProcessAndSignsForThePeer) {
    std::vector<PeerSigner> peer;
    std::string base;
    if (!InFreshProcess()) {
        peer.push_back(PeerSigner::Ecdsa("prime256v1"));
        base = test_tree::fresh_directory("exportable");
        OnReader on(base);
        ContainerWriter writer(on, kExportableEcdsa, peer[0].PrivateKey(), 4);
        ASSERT_NO_FATAL_FAILURE(writer.Write());
        setenv(kFolderEnv, base.c_str(), 1);
    }
    RunInFreshProcess([] {
        const std::string root = std::getenv(kFolderEnv);
        OnReader on(root);
        ASSERT_EQ(on.Load(), 0u) << std::hex << rGetLastError(on.ctx());
        const carrier_key &slot = on.params()->keys[0].key;
        ASSERT_NE(slot.private_key, nullptr);
        EXPECT_EQ(slot.private_key->maskType, KEY_MASK_MULGFQ);
        Bytes signature(64);
        DWORD length = static_cast<DWORD>(signature.size());
        const Bytes digest = ExportableDigest();
        EXPECT_EQ(create_signature_internal(on.ctx(), slot.key_params, on.generator(), digest.data(),
                                            static_cast<DWORD>(digest.size()), slot.private_key, signature.data(),
                                            &length, FALSE),
                  0u);
        signature.resize(length);
        Put(root + "/signature", signature);
    });
    if (InFreshProcess()) return;
    EXPECT_TRUE(peer[0].Verify(ExportableDigest(), ExportablePeerSignature(Get(base + "/signature"))));
}

// The key file is an AuthenticatedData over a PKCS#15 token as the format prescribes it.
TEST_F(LoadCases, TheExportableKeyFileCarriesItsTokenAndMasksInTheirForm) {
    const PeerSigner ecdsa = PeerSigner::Ecdsa("prime256v1");
    OnReader on(Folder());
    ContainerWriter writer(on, kExportableEcdsa, ecdsa.PrivateKey(), 4);
    ASSERT_NO_FATAL_FAILURE(writer.Write());
    const Bytes key = Get(writer.File("primary.key"));
    const Bytes masks = Get(writer.File("masks.key"));
    const auto holds = [](const Bytes &file, const Bytes &pattern) {
        return std::search(file.begin(), file.end(), pattern.begin(), pattern.end()) != file.end();
    };
    // eContentType 1.2.840.113549.1.15.3.1, contentType attribute id-data, 1991 iterations, AES-256 key wrap with
    // padding, AES-256-CBC.
    EXPECT_TRUE(holds(key, {0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0F, 0x03, 0x01}));
    EXPECT_TRUE(holds(key, {0x31, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01}));
    EXPECT_TRUE(holds(key, {0x02, 0x02, 0x07, 0xC7}));
    EXPECT_TRUE(holds(key, {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x30}));
    EXPECT_TRUE(holds(key, {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A}));
    // mask 32, randomStatus 12, maskMac 16, nothing else.
    ASSERT_EQ(masks.size(), 2u + 34 + 14 + 18);
    EXPECT_EQ(masks[2 + 34], 0x04);
    EXPECT_EQ(masks[2 + 34 + 1], 12);
}

// Every PBKDF2 PRF and AES key wrap the format reads: OpenSSL derives the key-encryption key from the container's
// password (it has none: one zero byte) and wraps a key with it, and the reader unwraps that key again.
TEST_F(LoadCases, EveryPbkdf2PrfAndAesKeyWrapUnwrapsWhatOpenSslWrapped) {
    namespace ex = zt::carrier::exportable;
    const PeerSigner ecdsa = PeerSigner::Ecdsa("prime256v1");
    OnReader on(Folder());
    ContainerWriter writer(on, kExportableEcdsa, ecdsa.PrivateKey(), 4);
    ASSERT_NO_FATAL_FAILURE(writer.Write());
    ASSERT_EQ(on.Synchronize(), 0u);
    const struct {
        const char *oid;  // null: PBKDF2-params without a prf
        const EVP_MD *(*digest)();
    } prfs[] = {
        {nullptr, EVP_sha1},
        {"1.3.6.1.5.5.8.1.2", EVP_sha1},
        {"1.2.840.113549.2.8", EVP_sha224},
        {"1.2.840.113549.2.9", EVP_sha256},
        {"1.2.840.113549.2.10", EVP_sha384},
        {"1.2.840.113549.2.11", EVP_sha512},
    };
    const struct {
        const char *oid;
        int keyLength;
        const EVP_CIPHER *(*cipher)();
    } wraps[] = {
        {"2.16.840.1.101.3.4.1.8", 16, EVP_aes_128_wrap_pad},  {"2.16.840.1.101.3.4.1.28", 24, EVP_aes_192_wrap_pad},
        {"2.16.840.1.101.3.4.1.48", 32, EVP_aes_256_wrap_pad}, {"2.16.840.1.101.3.4.1.5", 16, EVP_aes_128_wrap},
        {"2.16.840.1.101.3.4.1.25", 24, EVP_aes_192_wrap},     {"2.16.840.1.101.3.4.1.45", 32, EVP_aes_256_wrap},
    };
    Bytes key(40);  // whole 64-bit blocks, as the wraps without padding need
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<BYTE>(0xA0 + i);
    const Bytes salt = {'e', 'x', 'p', 'o', 'r', 't', 'a', 'b', 'l', 'e'};
    constexpr DWORD kIterations = 7;
    const BYTE nullParameters[] = {0x05, 0x00}, password = 0;
    for (const auto &prf : prfs) {
        for (const auto &wrap : wraps) {
            SCOPED_TRACE(std::string(prf.oid != nullptr ? prf.oid : "no prf") + ", " + wrap.oid);
            ASN1ScopedContext codec;
            ASN1DynOctStr saltString{static_cast<ASN1UINT>(salt.size()), salt.data()};
            ASN1T_PBKDF2_params pbkdf2{};
            pbkdf2.salt.t = T_PBKDF2_params_salt_specified;
            pbkdf2.salt.u.specified = &saltString;
            pbkdf2.iterationCount = kIterations;
            if (prf.oid != nullptr) {
                const std::vector<DWORD> arcs = zt::carrier::testing::OidArcs(prf.oid);
                pbkdf2.m.prfPresent = 1;
                rtSetOID(&pbkdf2.prf.algorithm, reinterpret_cast<const ASN1OBJID *>(arcs.data()));
                pbkdf2.prf.m.parametersPresent = 1;
                pbkdf2.prf.parameters = {sizeof nullParameters, nullParameters};
            }
            ASSERT_EQ(xe_setp(codec.get(), nullptr, 0), 0);
            const int encoded = asn1E_PBKDF2_params(codec.get(), &pbkdf2, ASN1EXPL);
            ASSERT_GT(encoded, 0);
            const Bytes parameters(xe_getp(codec.get()), xe_getp(codec.get()) + encoded);
            ASN1T_PKCS15PasswordInfo info{};
            info.algId.algorithm = ex::kPbkdf2;
            info.algId.m.parametersPresent = 1;
            info.algId.parameters = {static_cast<ASN1UINT>(parameters.size()), parameters.data()};
            ASN1T_PKCS15KeyManagementInfo_element element{};
            element.keyId.numocts = 2;
            element.keyId.data[0] = 0x4B;
            element.keyId.data[1] = 0x31;
            element.keyInfo.t = T_PKCS15KeyManagementInfo_element_keyInfo_passwordInfo;
            element.keyInfo.u.passwordInfo = &info;
            Asn1RTDListNode node{&element, nullptr, nullptr};
            const ASN1T_PKCS15KeyManagementInfo management{1, &node, &node};

            Bytes kek(wrap.keyLength), wrapped(key.size() + 16);
            ASSERT_EQ(
                PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(&password), 1, salt.data(),
                                  static_cast<int>(salt.size()), kIterations, prf.digest(), wrap.keyLength, kek.data()),
                1);
            int length = 0, last = 0;
            EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
            EVP_CIPHER_CTX_set_flags(cipher, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
            const bool made =
                EVP_EncryptInit_ex(cipher, wrap.cipher(), nullptr, kek.data(), nullptr) == 1 &&
                EVP_EncryptUpdate(cipher, wrapped.data(), &length, key.data(), static_cast<int>(key.size())) == 1 &&
                EVP_EncryptFinal_ex(cipher, wrapped.data() + length, &last) == 1;
            EVP_CIPHER_CTX_free(cipher);
            ASSERT_TRUE(made);
            wrapped.resize(static_cast<size_t>(length + last));

            ASN1T_KEKRecipientInfo recipient{};
            recipient.version = 4;
            recipient.kekid.keyIdentifier = {element.keyId.numocts, element.keyId.data};
            const std::vector<DWORD> wrapArcs = zt::carrier::testing::OidArcs(wrap.oid);
            rtSetOID(&recipient.keyEncryptionAlgorithm.algorithm, reinterpret_cast<const ASN1OBJID *>(wrapArcs.data()));
            recipient.encryptedKey = {static_cast<ASN1UINT>(wrapped.size()), wrapped.data()};
            ASSERT_TRUE(decrypt_KEK_encryptedKey_on_password(on.ctx(), on.container(), on.params(), codec.get(),
                                                             &recipient, &management));
            EXPECT_EQ(Bytes(recipient.encryptedKey.data, recipient.encryptedKey.data + recipient.encryptedKey.numocts),
                      key);
        }
    }
}

// A PKCS#8 key that OpenSSL sealed with PBES2 (PBKDF2 with HMAC-SHA-256, AES-256-CBC) opens through the format's
// PBKDF2 key derivation and its AES-256-CBC content decryption, to the key OpenSSL writes unsealed.
TEST_F(LoadCases, AnOpenSslPbes2SealedKeyOpensThroughTheFormatsDerivationAndDecryption) {
    namespace ex = zt::carrier::exportable;
    OnReader on(Folder());
    const std::string folder = on.reader().folder;
    const std::string openssl = "openssl pkcs8 -topk8 -in '" + folder + "/key.pem' -outform DER ";
    ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out '" + folder +
                           "/key.pem' 2>/dev/null")
                              .c_str()),
              0);
    ASSERT_EQ(std::system((openssl + "-nocrypt -out '" + folder + "/plain.der'").c_str()), 0);
    constexpr char kPassword[] = "pbes2 password";
    ASSERT_EQ(std::system((openssl + "-v2 aes-256-cbc -v2prf hmacWithSHA256 -passout 'pass:" + kPassword + "' -out '" +
                           folder + "/sealed.der'")
                              .c_str()),
              0);
    Bytes sealed = Get(folder + "/sealed.der");
    ASN1ScopedContext codec;
    ASN1T_EncryptedPrivateKeyInfo info{};
    ASSERT_EQ(xd_setp(codec.get(), sealed.data(), static_cast<int>(sealed.size())), 0);
    ASSERT_EQ(asn1D_EncryptedPrivateKeyInfo(codec.get(), &info, ASN1EXPL, 0), 0);
    const std::vector<DWORD> pbes2Arcs = zt::carrier::testing::OidArcs("1.2.840.113549.1.5.13");
    ASSERT_TRUE(rtOidEqual(&info.encryptionAlgorithm.algorithm, reinterpret_cast<const ASN1OBJID *>(pbes2Arcs.data())));
    ASN1T_PBES2_params pbes2{};
    ASSERT_EQ(xd_setp(codec.get(), info.encryptionAlgorithm.parameters.data,
                      static_cast<int>(info.encryptionAlgorithm.parameters.numocts)),
              0);
    ASSERT_EQ(asn1D_PBES2_params(codec.get(), &pbes2, ASN1EXPL, 0), 0);

    Bytes key(ex::kContentKeyBytes);
    ASSERT_TRUE(derivePBKDF2key(on.ctx(), on.container(), codec.get(), &pbes2.keyDerivationFunc, kPassword, key.data(),
                                ex::kContentKeyBytes));
    Bytes content(info.encryptedData.data, info.encryptedData.data + info.encryptedData.numocts);
    ASN1T_EncryptedContentInfo encrypted{};
    encrypted.contentType = ex::kIdData;
    encrypted.contentEncryptionAlgorithm = pbes2.encryptionScheme;
    encrypted.m.encryptedContentPresent = 1;
    encrypted.encryptedContent = {static_cast<ASN1UINT>(content.size()), content.data()};
    ASSERT_TRUE(check_and_decrypt_EncryptedContentInfo(on.ctx(), codec.get(), key.data(), &encrypted));
    EXPECT_EQ(
        Bytes(encrypted.encryptedContent.data, encrypted.encryptedContent.data + encrypted.encryptedContent.numocts),
        Get(folder + "/plain.der"));
}

enum class ExportableRewrite { kAsWritten, kTokenContentType, kTwoObjectLists };

// Re-encodes the key file after a change to its token or attributes, with the messageDigest and the MAC made anew
// under the file's own MAC key, so that only the reader's rules on the form can refuse what comes out.
void ExportableRemac(OnReader &on, const std::string &path, ExportableRewrite change) {
    namespace ex = zt::carrier::exportable;
    ASSERT_EQ(on.Synchronize(), 0u);
    Bytes file = Get(path);
    ASN1ScopedContext codec;
    ASN1T_AuthenticatedData data{};
    ASSERT_EQ(xd_setp(codec.get(), file.data(), static_cast<int>(file.size())), 0);
    ASSERT_EQ(asn1D_AuthenticatedData(codec.get(), &data, ASN1EXPL, 0), 0);
    ASN1DynOctStr &content = data.encapContentInfo.eContent;
    Bytes token(content.data, content.data + content.numocts);
    ASN1T_PKCS15Token decoded{};
    ASSERT_EQ(xd_setp(codec.get(), token.data(), static_cast<int>(token.size())), 0);
    ASSERT_EQ(asn1D_PKCS15Token(codec.get(), &decoded, ASN1EXPL, 0), 0);
    ASSERT_EQ(data.recipientInfos.count, 1u);
    ASN1T_KEKRecipientInfo *kekri = static_cast<ASN1T_RecipientInfo *>(data.recipientInfos.head->data)->u.kekri;
    const Bytes wrapped(kekri->encryptedKey.data, kekri->encryptedKey.data + kekri->encryptedKey.numocts);
    ASSERT_TRUE(decrypt_KEK_encryptedKey_on_password(on.ctx(), on.container(), on.params(), codec.get(), kekri,
                                                     &decoded.keyManagementInfo));
    const Bytes macKey(kekri->encryptedKey.data, kekri->encryptedKey.data + kekri->encryptedKey.numocts);
    kekri->encryptedKey.data = wrapped.data();
    kekri->encryptedKey.numocts = static_cast<ASN1UINT>(wrapped.size());
    const auto encode = [&](auto encoder, auto *value) {
        EXPECT_EQ(xe_setp(codec.get(), nullptr, 0), 0);
        const int length = encoder(codec.get(), value, ASN1EXPL);
        EXPECT_GT(length, 0);
        return length > 0 ? Bytes(xe_getp(codec.get()), xe_getp(codec.get()) + length) : Bytes();
    };
    Asn1RTDListNode second{nullptr, nullptr, nullptr};
    if (change == ExportableRewrite::kTwoObjectLists) {
        Asn1RTDList &lists = decoded.pkcs15Objects;
        ASSERT_EQ(lists.count, 1u);
        second = {lists.head->data, nullptr, lists.tail};
        lists.tail->next = &second;
        lists.tail = &second;
        lists.count = 2;
        token = encode(asn1E_PKCS15Token, &decoded);
    }
    content.data = token.data();
    content.numocts = static_cast<ASN1UINT>(token.size());
    Bytes digest{0x04, ex::kSha256Bytes};
    digest.resize(2 + ex::kSha256Bytes);
    ASSERT_EQ(EVP_Digest(token.data(), token.size(), digest.data() + 2, nullptr, EVP_sha256(), nullptr), 1);
    const Bytes tokenType{0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0F, 0x03, 0x01};
    for (Asn1RTDListNode *node = data.authAttrs.head; node != nullptr; node = node->next) {
        auto *attribute = static_cast<ASN1T_Attribute *>(node->data);
        auto *value = static_cast<ASN1OpenType *>(attribute->values.head->data);
        const Bytes *replacement = nullptr;
        if (rtOidEqual(&attribute->type, &ex::kMessageDigestAttribute)) replacement = &digest;
        if (rtOidEqual(&attribute->type, &ex::kContentTypeAttribute) && change == ExportableRewrite::kTokenContentType)
            replacement = &tokenType;
        if (replacement == nullptr) continue;
        value->data = replacement->data();
        value->numocts = static_cast<ASN1UINT>(replacement->size());
    }
    const Bytes attributes = encode(asn1E_AuthAttributes, &data.authAttrs);
    Bytes mac(ex::kSha256Bytes);
    ASSERT_EQ(calc_hmac_sha56(on.ctx(), macKey.data(), static_cast<DWORD>(macKey.size()), attributes.data(),
                              static_cast<DWORD>(attributes.size()), mac.data()),
              0u);
    data.mac.data = mac.data();
    data.mac.numocts = static_cast<ASN1UINT>(mac.size());
    Put(path, encode(asn1E_AuthenticatedData, &data));
}

TEST_F(LoadCases, DamagedExportableFilesAreRefusedWithTheirCodes) {
    const PeerSigner ecdsa = PeerSigner::Ecdsa("prime256v1");
    enum Harm { kNone, kStatus16, kMask, kToken, kDigest, kMac, kSecondSet, kRemac, kTokenType, kTwoLists };
    struct Case {
        const char *name;
        Harm damage;
        DWORD rc;
        DWORD fileSet;
    } cases[] = {
        {"whole", kNone, 0, 0},
        // The GOST layout of the generator's status (16 bytes) is not the exportable one.
        {"16-byte status", kStatus16, static_cast<DWORD>(NTE_FAIL), 0},
        {"mask changed", kMask, static_cast<DWORD>(NTE_FAIL), 0},
        {"token changed", kToken, static_cast<DWORD>(NTE_FAIL), 0},
        {"message digest changed", kDigest, static_cast<DWORD>(NTE_FAIL), 0},
        {"MAC changed", kMac, static_cast<DWORD>(NTE_BAD_HASH), 0},
        // A damaged first set falls back on the second when the header has it.
        {"first set damaged, second whole", kSecondSet, 0, 1},
        // Re-encoded under a fresh MAC: as written it loads; the token's own type as the contentType attribute, or
        // a token with two object lists, is refused although the MAC agrees.
        {"re-MACed as written", kRemac, 0, 0},
        {"contentType the token type", kTokenType, static_cast<DWORD>(NTE_FAIL), 0},
        {"two pkcs15Objects", kTwoLists, static_cast<DWORD>(NTE_FAIL), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OnReader on(Folder());
        ContainerWriter writer(on, kExportableEcdsa, ecdsa.PrivateKey(), 4);
        ASSERT_NO_FATAL_FAILURE(writer.Write(c.damage == kSecondSet));
        const std::string key = writer.File("primary.key"), masks = writer.File("masks.key");
        const size_t keySize = Get(key).size();
        switch (c.damage) {
        case kNone:
            break;
        case kStatus16: {
            Bytes bytes = Get(masks);
            bytes.insert(bytes.begin() + 2 + 34 + 2 + 12, {0, 0, 0, 0});
            bytes[1] = static_cast<BYTE>(bytes[1] + 4);
            bytes[2 + 34 + 1] = 16;
            Put(masks, bytes);
            break;
        }
        case kMask:
            ASSERT_NO_FATAL_FAILURE(Damage(masks, 40));
            break;
        case kToken:
        case kSecondSet:
            ASSERT_NO_FATAL_FAILURE(Damage(key, keySize / 2));
            break;
        case kDigest:
            ASSERT_NO_FATAL_FAILURE(Damage(key, 34 + 1));
            break;
        case kMac:
            ASSERT_NO_FATAL_FAILURE(Damage(key, 0));
            break;
        case kRemac:
        case kTokenType:
        case kTwoLists:
            ASSERT_NO_FATAL_FAILURE(ExportableRemac(on, key,
                                                    c.damage == kRemac       ? ExportableRewrite::kAsWritten
                                                    : c.damage == kTokenType ? ExportableRewrite::kTokenContentType
                                                                             : ExportableRewrite::kTwoObjectLists));
            break;
        }
        ASSERT_EQ(on.Synchronize(), 0u);
        DWORD fileSet = 9;
        EXPECT_EQ(on.Load(&fileSet), c.rc) << std::hex << rGetLastError(on.ctx());
        if (c.rc == 0) {
            EXPECT_EQ(fileSet, c.fileSet);
            EXPECT_NE(on.params()->keys[0].key.private_key, nullptr);
        } else {
            EXPECT_EQ(on.params()->keys[0].key.private_key, nullptr);
        }
    }
}

// Asked to, the header's reader refuses a key the provider type of the context does not hold (a context without
// description is of the default type, whose list has the GOST R 34.10-2001 keys).
TEST_F(LoadCases, AKeyOutsideTheProviderTypesAlgorithmsIsRefusedWhenTheReaderIsAskedToCheck) {
    ZT_NEED_GOST_ENGINE();
    const PeerSigner ecdsa = PeerSigner::Ecdsa("prime256v1");
    const PeerSigner gost2001 = PeerSigner::Gost(kGost2001.engineAlgorithm, kGost2001.curve);
    struct Case {
        const char *name;
        const PairKind *kind;
        const PeerSigner *peer;
        DWORD check;
        DWORD rc;
    } cases[] = {
        {"2001 key, checked", &kGost2001, &gost2001, 1, 0},
        {"2012-256 key, checked", &kGost256, &peer_, 1, static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH)},
        {"ECDSA key, checked", &kExportableEcdsa, &ecdsa, 1, static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH)},
        {"ECDSA key, not checked", &kExportableEcdsa, &ecdsa, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OnReader on(Folder());
        // The lists a provider gets when it is made.
        KvCSetAlgorithmLists(on.ctx()->provider, FALSE);
        ContainerWriter writer(on, *c.kind, c.peer->PrivateKey(), 4);
        ASSERT_NO_FATAL_FAILURE(writer.Write(false, true));
        FKCKCRead *record = nullptr;
        EXPECT_EQ(read_header_info(on.ctx(), on.container(), on.params(), c.check, &record), c.rc);
        EXPECT_EQ(record != nullptr, c.rc == 0);
        DeleteLPFKCKCRead(on.ctx(), record);
    }
}

}  // namespace
