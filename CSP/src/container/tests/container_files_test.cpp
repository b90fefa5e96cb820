// The files of a key container written and read back: headers of every version with their signatures, hashes
// and MACs checked by the GOST engine, the key and mask files with the generator seed they export, the name and
// default-container files, the extension file's records, and the removal of a container's files.
#include <sys/random.h>
#include <winapi/errors.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <gost/ccontext.h>
#include <gost/gost_functions.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <gost/pubkey_material.h>
#include <math/curve.h>
#include <random/prsg.h>
#include <support/supsys_ids.h>
#include <winapi/alg_id.h>

#include "algid_convert.h"
#include "carrier/open_container.h"
#include "container/file_readers.h"
#include "container/file_set.h"
#include "container/header.h"
#include "container/key_files.h"
#include "container/key_protection.h"
#include "gost_engine.h"
#include "hex.h"
#include "keycontainer.h"
#include <asn1rt/scoped_context.h>
#include "provider/hmac.h"
#include "provider/kdf.h"
#include "provider/params.h"
#include "provider/provider.h"
#include "provider_fixture.h"
#include "reader_script.h"
#include "test_generators.h"

namespace {

using zt::gost::testing::PeerDigest;
using zt::testing::Bytes;
using zt::testing::ToHex;

constexpr char kKorvelA[] = "1.2.643.2.2.31.1";  // the S-box of the engine's gost-mac
constexpr char kGost94Korvel[] = "1.2.643.2.2.30.1";
constexpr char kStreebog256[] = "1.2.643.7.1.1.2.2";
constexpr char kStreebog512[] = "1.2.643.7.1.1.2.3";
constexpr char kMagma[] = "1.2.643.7.1.1.5.1";
constexpr char kKuznyechik[] = "1.2.643.7.1.1.5.2";

std::vector<DWORD> Arcs(const std::string &dotted) { return zt::carrier::testing::OidArcs(dotted); }

std::string Dotted(const ASN1OBJID &oid) {
    std::string text;
    for (ASN1UINT i = 0; i < oid.numids; ++i) text += (i ? "." : "") + std::to_string(oid.subid[i]);
    return text;
}

Bytes Peer(const char *name, const BYTE *data, size_t length, const Bytes &key = {}) {
    if (std::string(name) == "sha256") {
        Bytes out(32);
        EVP_Digest(data, length, out.data(), nullptr, EVP_sha256(), nullptr);
        return out;
    }
    PeerDigest digest(name, key);
    digest.Update(data, length);
    return digest.Value();
}

// Through openssl asn1parse, from a file of this process's own: tests run side by side.
bool AsnParses(const BYTE *data, size_t length) {
    std::string path = (std::filesystem::temp_directory_path() / "zt_container_file_XXXXXX").string();
    const int fd = mkstemp(path.data());
    if (fd < 0) return false;
    const bool written = write(fd, data, length) == static_cast<ssize_t>(length);
    close(fd);
    const std::string command = "openssl asn1parse -inform DER -in " + path + " > /dev/null 2>&1";
    const bool ok = written && std::system(command.c_str()) == 0;
    std::filesystem::remove(path);
    return ok;
}

// A provider's call context with parameter sets, a deterministic generator and a container whose hash callback
// is the provider's own, for the formatters that need no carrier.
class ContainerFormat : public testing::Test {
protected:
    ContainerFormat() {
        set_GOST_functions(ctx());
        EXPECT_TRUE(CreateParamsStorage(ctx()));
        container_.generator = generator_.get();
        container_.callbacks[KVC_CALLBACK_COMPUTE_FULL_HASH] = reinterpret_cast<KvCCarrierCallback>(&ComputeFullHash);
        params_.set_info = &set_;
        names_.container_name = const_cast<char *>("card-name");
        params_.names = &names_;
        HashSlots();
    }
    ~ContainerFormat() override {
        for (KeyMaterial *key : materials_) DestroyKeyMaterial(ctx(), key);
        DestroyParamsStorage(ctx());
    }
    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }
    PRSGenerator *generator() { return generator_.get(); }
    CRYPT_PARAMS *Params(const char *dotted) {
        oids_.push_back(Arcs(dotted));
        CRYPT_PARAMS_ENTRY *entry = FindeOIDPointer(ctx(), reinterpret_cast<const KV_OID *>(oids_.back().data()));
        return entry != nullptr ? ConnectCryptParams(ctx(), entry) : nullptr;
    }
    KeyMaterial *Keep(KeyMaterial *key) {
        if (key != nullptr) materials_.push_back(key);
        return key;
    }
    KeyMaterial *Material(const Bytes &value, DWORD maskType = KEY_MASK_ADD32) {
        return Keep(CreateUserKeyMaterial(ctx(), generator(), value.data(), static_cast<DWORD>(value.size()),
                                          KEY_OPTION_MASK, maskType, nullptr, 0));
    }
    Bytes Random(size_t n) {
        Bytes out(n);
        for (BYTE &b : out) b = static_cast<BYTE>(rng_());
        return out;
    }
    // A GOST key pair in a slot: a private key below every order of the sets, its public key and fingerprint.
    void Pair(DWORD index, ALG_ID algId, const char *curve, DWORD length) {
        carrier_key &slot = set_.keys[index];
        slot = carrier_key{};
        slot.attributes = 0x1;
        slot.attributes2 = 1;
        slot.key_spec = index == 0 ? 2 : 1;
        slot.alg_id = algId;
        slot.key_params = Params(curve);
        ASSERT_NE(slot.key_params, nullptr) << curve;
        Bytes d = Random(length);
        d.back() = 0x01;
        slot.private_key = Material(d);
        KeyMaterial *copy = DuplicateKeyMaterial_(ctx(), generator(), slot.private_key, 0);
        slot.public_key = Keep(get_public_material_from_private(ctx(), generator(), algId, copy, slot.key_params));
        ASSERT_NE(slot.public_key, nullptr);
        Keep(copy);
        fingerprints_[index] = Random(8);
        slot.fp = fingerprints_[index].data();
        slot.fp_len = 8;
    }
    void Protection(const char *cipher, const char *hash) {
        set_.key_protection[0] = Params(cipher);
        set_.key_protection[1] = Params(hash);
    }
    void Password() {
        set_.flags |= SET_INFO_PASSWORD;
        set_.auth_source = 1;
        params_.auth_flags |= 0x01;
        set_.password_mac_oid =
            get_password_imito_objid(set_.keys[0].alg_id, set_.header_version, set_.key_protection[0]);
        const Bytes mac = Random(16), salt = Random(8);
        std::memcpy(set_.password_mac, mac.data(), 16);
        std::memcpy(set_.password_salt, salt.data(), 8);
        set_.password_salt_len = 8;
    }
    Bytes Header(DWORD *rc = nullptr) {
        ASN1ScopedContext codec;
        DWORD length = 0;
        BYTE *encoding = nullptr;
        const DWORD result =
            format_header(ctx(), &container_, &params_, codec.get(), generator(), 0, &length, &encoding);
        if (rc != nullptr) {
            *rc = result;
        } else {
            EXPECT_EQ(result, 0u) << std::hex << result;
        }
        return result == 0 ? Bytes(encoding, encoding + length) : Bytes();
    }
    Bytes PublicXY(DWORD index) {
        const carrier_key &slot = set_.keys[index];
        KeyMaterial *plain = Keep(DuplicateKeyMaterial_(ctx(), nullptr, slot.public_key, 0));
        EXPECT_EQ(RemaskPubliclow(ctx(), nullptr, slot.key_params->curve, plain, 1), 1);
        return Bytes(plain->keyShare->data, plain->keyShare->data + 2 * slot.key_params->curve->len);
    }
    // The hash parameter sets the container connects, as a provider's container does.
    void HashSlots() {
        const std::pair<KvCContainerParamSlot, const char *> slots[] = {{KVC_SLOT_HASH, kGost94Korvel},
                                                                        {KVC_SLOT_HASH_2012_256, kStreebog256},
                                                                        {KVC_SLOT_HASH_2012_512, kStreebog512}};
        for (const auto &[slot, oid] : slots) {
            oids_.push_back(Arcs(oid));
            container_.params[slot] = FindeOIDPointer(ctx(), reinterpret_cast<const KV_OID *>(oids_.back().data()));
        }
    }

    zt::provider::testing::CallWithArena call_;
    std::unique_ptr<zt::random::testing::TestGenerator> generator_ =
        zt::random::testing::MakeDeterministicGenerator(67);
    _CRYPT_CONTAINER_ container_{};
    carrier_names names_{};
    current_params params_{};
    set_info set_{};
    std::vector<std::vector<DWORD>> oids_;
    std::vector<KeyMaterial *> materials_;
    Bytes fingerprints_[2];
    std::mt19937 rng_{67};
};

struct PairSet {
    ALG_ID algId;
    const char *curve;
    DWORD length;
    const char *hash;  // of the key protection, and the engine's digest of the header signature
    const char *peerDigest;
};
const PairSet kPairs[] = {
    {CALG_GR3410EL, "1.2.643.2.2.35.1", 32, kGost94Korvel, "md_gost94"},
    {CALG_GR3410EL_12_256, "1.2.643.7.1.2.1.1.1", 32, kStreebog256, "md_gost12_256"},
    {CALG_GR3410EL_12_512, "1.2.643.7.1.2.1.2.1", 64, kStreebog512, "md_gost12_512"},
};

TEST_F(ContainerFormat, EveryHeaderVersionParsesBackAndItsIntegrityFieldChecksWithTheEngine) {
    ZT_NEED_GOST_ENGINE();
    for (const PairSet &pair : kPairs) {
        for (DWORD version : {1u, 2u, 4u}) {
            for (bool password : {false, true}) {
                SCOPED_TRACE(testing::Message() << std::hex << pair.algId << " v" << version << " pw" << password);
                set_ = set_info{};
                params_.auth_flags = 0;
                set_.header_version = version;
                set_.secure_level = 3;
                set_.auth_source = 1;
                Protection(kKorvelA, pair.hash);
                ASSERT_NO_FATAL_FAILURE(Pair(0, pair.algId, pair.curve, pair.length));
                if (password) Password();
                const Bytes file = Header();
                ASSERT_FALSE(file.empty());
                EXPECT_TRUE(AsnParses(file.data(), file.size()));

                ASN1ScopedContext codec;
                void *decoded = nullptr;
                DWORD total = 0, signedLength = 0, offset = 0, kind = 0;
                ASSERT_EQ(parse_header_universal(TRUE, codec.get(), file.data(), static_cast<DWORD>(file.size()),
                                                 &decoded, &total, &signedLength, &offset, &kind),
                          0u);
                EXPECT_EQ(total, file.size());
                const BYTE *signedPart = file.data() + offset;
                if (version == 4) {
                    ASSERT_EQ(kind, HEADER_KIND_V4);
                    const auto *header = static_cast<ASN1T_KrvKeyHeader *>(decoded);
                    const ASN1T_TBSKrvKeyHeader &tbs = header->tbsKeyHeader;
                    EXPECT_STREQ(tbs.containerName, "");
                    EXPECT_EQ(tbs.containerLevel, 3);
                    EXPECT_EQ(tbs.attributes.numbits, 5u);
                    EXPECT_EQ(tbs.attributes.data[0], password ? 0x80 : 0x00);
                    EXPECT_EQ(tbs.m.authInfoPresent, password ? 1u : 0u);
                    ASSERT_EQ(tbs.primaryKeyInfo.publicKeyInfo.t,
                              static_cast<ASN1UINT>(T_KrvPublicKeyInfo_publicKeyBits));
                    const ASN1DynBitStr *bits = tbs.primaryKeyInfo.publicKeyInfo.u.publicKeyBits;
                    const Bytes xy = PublicXY(0);
                    EXPECT_EQ(ToHex(bits->data, bits->numbits / 8), ToHex(xy));
                    // The signature verifies over the engine's digest of the bytes at the reported place.
                    const Bytes hash = Peer(pair.peerDigest, signedPart, signedLength);
                    const DWORD L = pair.length;
                    EXPECT_EQ(
                        check_signature_internal(ctx(), set_.keys[0].key_params, hash.data(),
                                                 static_cast<DWORD>(hash.size()), xy.data(), xy.data() + L,
                                                 header->signature.data, header->signature.numbits / 8, nullptr, TRUE),
                        0u);
                    EXPECT_EQ(Dotted(header->signatureAlgorithm.algorithm),
                              Dotted(*AlgID_2_SIGN_ASN1OBJID(pair.algId)));
                    if (password) {
                        ASN1T_KrvSoftPassword soft{};
                        ASSERT_EQ(xd_setp(codec.get(), tbs.authInfo.authData.data, tbs.authInfo.authData.numocts), 0);
                        ASSERT_EQ(asn1D_KrvSoftPassword(codec.get(), &soft, ASN1EXPL, 0), 0);
                        EXPECT_EQ(soft.passwordCheckValue.numocts, get_password_imito_length(set_.password_mac_oid));
                        EXPECT_EQ(ToHex(soft.salt.data, soft.salt.numocts), ToHex(set_.password_salt, 8));
                    }
                } else {
                    ASSERT_EQ(kind, HEADER_KIND_V12);
                    const auto *header = static_cast<ASN1T_GostKeyContainer *>(decoded);
                    const ASN1T_GostKeyContainerContent &content = header->keyContainerContent;
                    EXPECT_EQ(content.m.containerAlgorithmPresent, version == 2 ? 1u : 0u);
                    EXPECT_EQ(content.m.primarySaltPresent, version == 2 ? 1u : 0u);
                    if (version == 2) {
                        EXPECT_EQ(ToHex(content.primarySalt.data, 8), ToHex(fingerprints_[0]));
                    }
                    EXPECT_EQ(content.m.passwordCheckValuePresent, password ? 1u : 0u);
                    EXPECT_EQ(content.attributes.numbits, password ? 1u : 0u);
                    EXPECT_EQ(content.containerLevel, 3);
                    // The first key's attribute bits lose bit 4 in this form.
                    EXPECT_LE(content.primaryPrivateKeyParameters.attributes.numbits, 4u);
                    // The content MAC is the engine's gost-mac under the all-zero key.
                    const Bytes mac = Peer("gost-mac", signedPart, signedLength, Bytes(32, 0));
                    EXPECT_EQ(ToHex(header->contentMac.data, 4), ToHex(mac.data(), 4));
                }
                EXPECT_EQ(signedPart[0], 0x30);
            }
        }
    }
}

TEST_F(ContainerFormat, KeylessAndSecretKeyHeadersCarryPlainHashes) {
    ZT_NEED_GOST_ENGINE();
    struct Case {
        const char *name;
        bool keyless;
        ALG_ID algId;
        const char *digest;
        const char *oid;
        const char *keyOid;
    } cases[] = {
        {"keyless", true, 0, "md_gost12_256", kStreebog256, nullptr},
        {"aes-256", false, CALG_AES_256, "sha256", "2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.1.42"},
        {"magma", false, CALG_GR3412_2015_M, "md_gost12_256", kStreebog256, kMagma},
        {"kuznyechik", false, CALG_GR3412_2015_K, "md_gost12_256", kStreebog256, kKuznyechik},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_ = set_info{};
        set_.header_version = 4;
        set_.auth_source = 1;
        set_.flags = c.keyless ? SET_INFO_NO_KEY : 0;
        fingerprints_[0] = Random(8);
        set_.keys[0].alg_id = c.algId;
        set_.keys[0].fp = fingerprints_[0].data();
        set_.keys[0].fp_len = 8;
        const Bytes file = Header();
        ASSERT_FALSE(file.empty());
        ASN1ScopedContext codec;
        void *decoded = nullptr;
        DWORD signedLength = 0, offset = 0, kind = 0;
        ASSERT_EQ(parse_header_universal(TRUE, codec.get(), file.data(), static_cast<DWORD>(file.size()), &decoded,
                                         nullptr, &signedLength, &offset, &kind),
                  0u);
        ASSERT_EQ(kind, HEADER_KIND_V4);
        const auto *header = static_cast<ASN1T_KrvKeyHeader *>(decoded);
        const ASN1T_KrvKeyInfo &info = header->tbsKeyHeader.primaryKeyInfo;
        const ASN1DynBitStr *bits = info.publicKeyInfo.u.publicKeyBits;
        ASSERT_EQ(info.publicKeyInfo.t, static_cast<ASN1UINT>(T_KrvPublicKeyInfo_publicKeyBits));
        if (c.keyless) {
            EXPECT_EQ(bits->numbits, 0u);
            EXPECT_EQ(header->tbsKeyHeader.attributes.data[0], 0x20);  // bit 2: no key
        } else {
            EXPECT_EQ(ToHex(bits->data, bits->numbits / 8), ToHex(fingerprints_[0]));
            EXPECT_EQ(Dotted(info.privateKeyParameters.privateKeyAlgorithm.algorithm), c.keyOid);
        }
        EXPECT_EQ(Dotted(header->signatureAlgorithm.algorithm), c.oid);
        EXPECT_EQ(header->signature.numbits, 256u);
        EXPECT_EQ(ToHex(header->signature.data, 32), ToHex(Peer(c.digest, file.data() + offset, signedLength)));
    }
    // A GOST 28147-89 key without its parameter set has no identifier to write.
    set_.keys[0].alg_id = CALG_G28147;
    set_.keys[0].key_params = nullptr;
    DWORD rc = 0;
    Header(&rc);
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ContainerFormat, AttributeBitsSaltsAndTheSecondKeyFollowTheVersion) {
    Protection(kKorvelA, kStreebog256);
    ASSERT_NO_FATAL_FAILURE(Pair(0, CALG_GR3410EL_12_256, "1.2.643.7.1.2.1.1.1", 32));
    ASSERT_NO_FATAL_FAILURE(Pair(1, CALG_DH_GR3410_12_256_SF, "1.2.643.7.1.2.1.1.1", 32));
    set_.flags = SET_INFO_PASSWORD | SET_INFO_BACKUP | SET_INFO_SECOND_KEY;
    set_.auth_source = 1;
    struct Case {
        DWORD version;
        DWORD fkc;
        ASN1UINT bits;
        ASN1OCTET value;
    } cases[] = {{2, 0, 2, 0xC0}, {1, 0, 2, 0xC0}, {4, 0, 5, 0xC0}, {4, UNIVERSAL_FKC, 5, 0x20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "v" << c.version << " fkc " << c.fkc);
        set_.header_version = c.version;
        // A card signs its own headers; a keyless set shows the bits without one.
        if (c.fkc != 0) set_.flags = SET_INFO_PASSWORD | SET_INFO_BACKUP | SET_INFO_NO_KEY;
        params_.universal_flags = c.fkc;
        const Bytes file = Header();
        ASSERT_FALSE(file.empty());
        ASN1ScopedContext codec;
        void *decoded = nullptr;
        ASSERT_EQ(parse_header_universal(c.fkc == 0, codec.get(), file.data(), static_cast<DWORD>(file.size()),
                                         &decoded, nullptr, nullptr, nullptr, nullptr),
                  0u);
        if (c.version == 4) {
            const ASN1T_TBSKrvKeyHeader &tbs = static_cast<ASN1T_KrvKeyHeader *>(decoded)->tbsKeyHeader;
            EXPECT_EQ(tbs.attributes.numbits, c.bits);
            EXPECT_EQ(tbs.attributes.data[0], c.value);
            EXPECT_EQ(tbs.m.secondaryKeyInfoPresent, c.fkc == 0 ? 1u : 0u);
            EXPECT_STREQ(tbs.containerName, c.fkc ? "card-name" : "");
            continue;
        }
        const ASN1T_GostKeyContainerContent &content =
            static_cast<ASN1T_GostKeyContainer *>(decoded)->keyContainerContent;
        EXPECT_EQ(content.attributes.numbits, c.bits);
        EXPECT_EQ(content.attributes.data[0], c.value);
        EXPECT_EQ(content.m.secondaryPrivateKeyParametersPresent, 1u);
        // Version 2 names the second key by its salt; version 1 carries it enciphered under the first.
        EXPECT_EQ(content.m.secondarySaltPresent, c.version == 2 ? 1u : 0u);
        EXPECT_EQ(content.m.secondaryEncryptedPrivateKeyPresent, c.version == 1 ? 1u : 0u);
        if (c.version == 2) {
            EXPECT_EQ(ToHex(content.secondarySalt.data, 8), ToHex(fingerprints_[1]));
        }
        if (c.version == 1) {
            EXPECT_EQ(content.secondaryEncryptedPrivateKey.encryptedKey.numocts, 32u);
            EXPECT_EQ(content.secondaryEncryptedPrivateKey.macKey.numocts, 4u);
        }
    }
    // A fingerprint shorter than a salt is never read past its end.
    set_.flags = SET_INFO_PASSWORD | SET_INFO_BACKUP | SET_INFO_SECOND_KEY;
    set_.header_version = 2;
    params_.universal_flags = 0;
    set_.keys[0].fp_len = 7;
    DWORD rc = 0;
    Header(&rc);
    EXPECT_EQ(rc, static_cast<DWORD>(NTE_BAD_KEY_STATE));
}

// A version-4 header of exactly the given outer and inner lengths: a long container name fills the signed part.
Bytes ShapedHeader() {
    Bytes tbs = {0xA0, 0x09, 0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x25, 0x04, 0x0C, 0x81, 0xDE};
    tbs.insert(tbs.end(), 222, 'a');
    tbs.insert(tbs.end(), {0x03, 0x02, 0x03, 0x00});
    Bytes file = {0x30, 0x82, 0x01, 0x10, 0x30, 0x81, 0xF0};
    file.insert(file.end(), tbs.begin(), tbs.end());
    file.insert(file.end(), {0xA0, 0x0A, 0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02, 0x81, 0x0F, 0x00});
    file.insert(file.end(), 14, 0x55);
    return file;
}

TEST(HeaderParsing, TheSignedPartIsTheFirstElementAndTheFormFollowsTheCarrier) {
    const Bytes shaped = ShapedHeader();
    ASSERT_EQ(shaped.size(), 4u + 0x110u);
    ASN1ScopedContext codec;
    DWORD signedLength = 0, offset = 0, kind = 0;
    ASSERT_EQ(parse_header_universal(TRUE, codec.get(), shaped.data(), static_cast<DWORD>(shaped.size()), nullptr,
                                     nullptr, &signedLength, &offset, &kind),
              0u);
    EXPECT_EQ(offset, 4u);
    EXPECT_EQ(signedLength, 243u);
    EXPECT_EQ(kind, HEADER_KIND_V4);

    const Bytes refused[] = {
        {},
        {0x31, 0x03, 0x30, 0x01, 0x00},
        {0x30, 0x03, 0x04, 0x01, 0x00},
        {0x30, 0x05, 0x30, 0x09, 0x00, 0x00, 0x00},
        {0x30, 0x80, 0x30, 0x00, 0x00, 0x00},
        {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x30, 0x00},
    };
    for (const Bytes &bytes : refused)
        EXPECT_EQ(parse_header_universal(TRUE, codec.get(), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr,
                                         nullptr, nullptr, nullptr, nullptr),
                  static_cast<DWORD>(NTE_BAD_KEYSET))
            << ToHex(bytes);
    EXPECT_EQ(check_header_correctness(nullptr, TRUE, shaped.data(), static_cast<DWORD>(shaped.size())), 0u);
}

TEST_F(ContainerFormat, AVersion2HeaderIsNoHeaderOnAFunctionalCarrier) {
    Protection(kKorvelA, kStreebog256);
    ASSERT_NO_FATAL_FAILURE(Pair(0, CALG_GR3410EL_12_256, "1.2.643.7.1.2.1.1.1", 32));
    set_.header_version = 2;
    set_.auth_source = 1;
    const Bytes file = Header();
    EXPECT_EQ(check_header_correctness(ctx(), TRUE, file.data(), static_cast<DWORD>(file.size())), 0u);
    EXPECT_EQ(check_header_correctness(ctx(), FALSE, file.data(), static_cast<DWORD>(file.size())),
              static_cast<DWORD>(NTE_BAD_KEYSET));
}

// RFC 4231, section 4: test cases 1, 2, 6 and 7 (the last two with 131-byte keys).
TEST(ExportableKeys, HmacSha256GivesTheRfc4231Cases) {
    const struct {
        Bytes key;
        std::string data;
        const char *mac;
    } cases[] = {
        {Bytes(20, 0x0B), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(131, 0xAA), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {Bytes(131, 0xAA),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto &c : cases) {
        Bytes mac(32);
        ASSERT_EQ(calc_hmac_sha56(nullptr, c.key.data(), static_cast<DWORD>(c.key.size()),
                                  reinterpret_cast<const BYTE *>(c.data.data()), static_cast<DWORD>(c.data.size()),
                                  mac.data()),
                  0u);
        EXPECT_EQ(ToHex(mac), c.mac) << c.data;
    }
}

// A PBKDF2 identifier with its parameters in DER: salt, count, key length when given, and the PRF.
Bytes Pbkdf2Parameters(const std::string &salt, DWORD count, int keyLength, bool prf, bool nullParameters = true) {
    Bytes body = {0x04, static_cast<BYTE>(salt.size())};
    body.insert(body.end(), salt.begin(), salt.end());
    Bytes countBytes;
    for (DWORD v = count; v != 0 || countBytes.empty(); v >>= 8)
        countBytes.insert(countBytes.begin(), static_cast<BYTE>(v));
    if (countBytes[0] & 0x80) countBytes.insert(countBytes.begin(), 0);
    body.insert(body.end(), {0x02, static_cast<BYTE>(countBytes.size())});
    body.insert(body.end(), countBytes.begin(), countBytes.end());
    if (keyLength >= 0) body.insert(body.end(), {0x02, 0x01, static_cast<BYTE>(keyLength)});
    if (prf) {
        const Bytes oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09};
        body.insert(body.end(), {0x30, static_cast<BYTE>(oid.size() + (nullParameters ? 2 : 0))});
        body.insert(body.end(), oid.begin(), oid.end());
        if (nullParameters) body.insert(body.end(), {0x05, 0x00});
    }
    Bytes out = {0x30, static_cast<BYTE>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// RFC 7914, section 11: PBKDF2-HMAC-SHA256 through the container's own PBKDF2 routine.
TEST_F(ContainerFormat, Pbkdf2KeysGiveTheRfc7914VectorsAndRefuseIncompleteParameters) {
    container_.callbacks[KVC_CALLBACK_PBKDF2] = reinterpret_cast<KvCCarrierCallback>(&PBKDF2);
    auto derive = [&](const Bytes &parameters, const char *password, DWORD length, Bytes *key) {
        ASN1T_AlgorithmIdentifier algorithm{};
        rtSetOID(&algorithm.algorithm, reinterpret_cast<const ASN1OBJID *>(Arcs("1.2.840.113549.1.5.12").data()));
        algorithm.m.parametersPresent = 1;
        algorithm.parameters.data = parameters.data();
        algorithm.parameters.numocts = static_cast<ASN1UINT>(parameters.size());
        ASN1ScopedContext codec;
        key->assign(length, 0);
        return derivePBKDF2key(ctx(), &container_, codec.get(), &algorithm, password, key->data(), length);
    };
    Bytes key;
    ASSERT_TRUE(derive(Pbkdf2Parameters("salt", 1, -1, true), "passwd", 64, &key));
    EXPECT_EQ(ToHex(key),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    ASSERT_TRUE(derive(Pbkdf2Parameters("NaCl", 80000, 64, true), "Password", 64, &key));
    EXPECT_EQ(ToHex(key),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
              "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
    const struct {
        const char *name;
        Bytes parameters;
    } refused[] = {
        {"prf without parameters", Pbkdf2Parameters("salt", 1, -1, true, false)},
        {"key length that differs", Pbkdf2Parameters("salt", 1, 32, true)},
        {"no iterations", Pbkdf2Parameters("salt", 0, -1, true)},
        {"empty salt", Pbkdf2Parameters("", 1, -1, true)},
    };
    for (const auto &r : refused) EXPECT_FALSE(derive(r.parameters, "passwd", 64, &key)) << r.name;
}

// What format_master exported, seen through the test hook.
Bytes gExportedSeed;
void RecordSeed(const BYTE *seed, DWORD length) { gExportedSeed.assign(seed, seed + length); }

// Value = key share - mask, word by word (32-bit little-endian words, modulo 2^32).
Bytes Unmask(const BYTE *K, const BYTE *M, size_t n) {
    Bytes out(n);
    for (size_t w = 0; w < n; w += 4) {
        uint32_t k, m;
        std::memcpy(&k, K + w, 4);
        std::memcpy(&m, M + w, 4);
        const uint32_t v = k - m;
        std::memcpy(out.data() + w, &v, 4);
    }
    return out;
}

using zt::carrier::testing::NewGenerator;

class KeyFiles : public ContainerFormat {
protected:
    KeyFiles() {
        real_ = zt::carrier::testing::NewGenerator(ctx());
        BYTE material[64] = {6, 7};
        EXPECT_TRUE(real_ != nullptr && InitPRSG(ctx(), real_, nullptr, nullptr, material, 0, 0));
        zt::carrier::SetSeedExportHookForTests(&RecordSeed);
    }
    ~KeyFiles() override {
        zt::carrier::SetSeedExportHookForTests(nullptr);
        PRSGeneratorDone(ctx(), real_);
    }
    struct Files {
        ASN1T_GostPrivateKeys keys{};
        ASN1T_GostPrivateMasks masks{};
        Bytes keyFile, maskFile;
    };
    DWORD Write(Files *out, const char *password = nullptr) {
        kcar_password entry{};
        if (password != nullptr) std::strcpy(entry.text, password);
        ASN1ScopedContext codec;
        BYTE keyBuffer[224], maskBuffer[160];
        BYTE *keyFile = nullptr, *maskFile = nullptr;
        DWORD keyLength = 0, maskLength = 0;
        const DWORD rc = format_master(ctx(), &container_, &params_, real_, &entry, codec.get(), keyBuffer,
                                       sizeof keyBuffer, maskBuffer, sizeof maskBuffer, set_.keys[0].alg_id, &keyFile,
                                       &keyLength, &maskFile, &maskLength);
        if (rc != 0) return rc;
        out->keyFile.assign(keyFile, keyFile + keyLength);
        out->maskFile.assign(maskFile, maskFile + maskLength);
        EXPECT_TRUE(AsnParses(keyFile, keyLength));
        EXPECT_EQ(xd_setp(codec.get(), keyFile, keyLength), 0);
        EXPECT_EQ(asn1D_GostPrivateKeys(codec.get(), &out->keys, ASN1EXPL, 0), 0);
        EXPECT_EQ(xd_setp(codec.get(), maskFile, maskLength), 0);
        EXPECT_EQ(asn1D_GostPrivateMasks(codec.get(), &out->masks, ASN1EXPL, 0), 0);
        return 0;
    }
    Bytes Value(const KeyMaterial *key) {
        Bytes out(key->keyShare->length);
        EXPECT_EQ(DemaskKeyMaterial(ctx(), nullptr, key, out.data()), 1);
        return out;
    }

    PRSGenerator *real_ = nullptr;
};

TEST_F(KeyFiles, StoredKeysComeBackUnderEachCipherAndTheMaskFileCarriesTheSeed) {
    ZT_NEED_GOST_ENGINE();
    struct Case {
        const char *cipher;
        ALG_ID algId;
        const char *curve;
        DWORD length;
        DWORD version;
        const char *password;
    } cases[] = {
        {kKorvelA, CALG_GR3410EL_12_256, "1.2.643.7.1.2.1.1.1", 32, 2, nullptr},
        {kKorvelA, CALG_GR3410EL_12_512, "1.2.643.7.1.2.1.2.1", 64, 4, "secret"},
        {kMagma, CALG_GR3410EL_12_256, "1.2.643.7.1.2.1.1.1", 32, 4, "secret"},
        {kKuznyechik, CALG_GR3410EL_12_512, "1.2.643.7.1.2.1.2.1", 64, 2, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cipher << " " << c.length << " v" << c.version);
        set_ = set_info{};
        params_.auth_flags = 0x01;
        set_.header_version = c.version;
        set_.auth_source = 1;
        set_.flags = SET_INFO_SECOND_KEY | (c.password != nullptr ? SET_INFO_PASSWORD : 0);
        Protection(c.cipher, kStreebog256);
        ASSERT_NO_FATAL_FAILURE(Pair(0, c.algId, c.curve, c.length));
        ASSERT_NO_FATAL_FAILURE(Pair(1, CALG_DH_GR3410_12_256_SF, "1.2.643.7.1.2.1.1.1", 32));
        Files first, second;
        ASSERT_EQ(Write(&first, c.password), 0u);
        const Bytes seed = gExportedSeed;
        ASSERT_EQ(seed.size(), 44u);
        ASSERT_EQ(Write(&second, c.password), 0u);
        // Fresh masks and seeds each run, in encodings of one length.
        EXPECT_EQ(first.keyFile.size(), second.keyFile.size());
        EXPECT_EQ(first.maskFile.size(), second.maskFile.size());
        EXPECT_NE(ToHex(first.keyFile), ToHex(second.keyFile));

        const ASN1T_GostPrivateMasks &m = first.masks;
        ASSERT_EQ(m.mask.numocts, c.length);
        ASSERT_EQ(m.randomStatus.numocts, 12u);
        Bytes tail(m.mask.data + c.length - 32, m.mask.data + c.length);
        tail.insert(tail.end(), m.randomStatus.data, m.randomStatus.data + 12);
        EXPECT_EQ(ToHex(tail), ToHex(seed));
        if (std::string(c.cipher) == kKorvelA) {
            const Bytes mac =
                Peer("gost-mac", m.randomStatus.data, 12, Bytes(m.mask.data + c.length - 32, m.mask.data + c.length));
            EXPECT_EQ(ToHex(m.maskMac.data, 4), ToHex(mac.data(), 4));
        }

        // Deciphered under the password and unmasked by the file's mask, each stored key is the set's.
        Bytes k1(first.keys.primaryPrivateKey.data, first.keys.primaryPrivateKey.data + c.length);
        Bytes k2(first.keys.secondaryPrivateKey.data, first.keys.secondaryPrivateKey.data + 32);
        ASSERT_EQ(first.keys.m.secondaryPrivateKeyPresent, 1u);
        ASSERT_EQ(
            decrypt_private_key(ctx(), generator(), set_.key_protection[1], set_.key_protection[0], c.password, nullptr,
                                1, k1.data(), c.length, k2.data(), 32, m.randomStatus.data, 12, nullptr, 0),
            0u);
        EXPECT_EQ(ToHex(Unmask(k1.data(), m.mask.data, c.length)), ToHex(Value(set_.keys[0].private_key)));
        EXPECT_EQ(ToHex(Unmask(k2.data(), m.mask.data + c.length - 32, 32)), ToHex(Value(set_.keys[1].private_key)));
    }
}

TEST_F(KeyFiles, TheExportedSeedIsNotWhereTheGeneratorGoesOn) {
    set_.header_version = 4;
    set_.auth_source = 1;
    Protection(kKorvelA, kStreebog256);
    ASSERT_NO_FATAL_FAILURE(Pair(0, CALG_GR3410EL_12_256, "1.2.643.7.1.2.1.1.1", 32));
    Files files;
    ASSERT_EQ(Write(&files), 0u);
    PRSGenerator *replay = zt::carrier::testing::NewGenerator(ctx());
    ASSERT_NE(replay, nullptr);
    ASSERT_TRUE(PRSGSetRandomSeed(ctx(), replay, gExportedSeed.data(), 44));
    Bytes ours(32), theirs(32);
    ASSERT_TRUE(PRSGMakeRandom(ctx(), real_, ours.data(), 32, 0));
    ASSERT_TRUE(PRSGMakeRandom(ctx(), replay, theirs.data(), 32, 0));
    PRSGeneratorDone(ctx(), replay);
    EXPECT_NE(ToHex(ours), ToHex(theirs));
}

TEST_F(KeyFiles, VersionOneMacsTheKeyAndKeepsASixteenByteStatus) {
    set_.header_version = 1;
    set_.auth_source = 1;
    Protection(kKorvelA, kGost94Korvel);
    ASSERT_NO_FATAL_FAILURE(Pair(0, CALG_GR3410EL, "1.2.643.2.2.35.1", 32));
    Files files;
    ASSERT_EQ(Write(&files), 0u);
    EXPECT_EQ(files.keys.m.privateKeysMacPresent, 1u);
    EXPECT_EQ(files.keys.m.secondaryPrivateKeyPresent, 0u);
    EXPECT_EQ(files.masks.mask.numocts, 32u);
    ASSERT_EQ(files.masks.randomStatus.numocts, 16u);
    EXPECT_EQ(ToHex(files.masks.randomStatus.data + 12, 4), "00000000");
    // Only a password protects version 1.
    set_.auth_source = 2;
    EXPECT_EQ(Write(&files), static_cast<DWORD>(SCARD_W_WRONG_CHV));
}

// ---- Files on the test reader ------------------------------------------------------------------------------------

class ContainerFiles : public testing::Test {
protected:
    ContainerFiles() {
        for (const auto &entry : std::filesystem::directory_iterator(reader().folder))
            std::filesystem::remove_all(entry.path());
    }
    _KV_CALL_CTX_ *ctx() { return open_.ctx(); }
    current_params *params() { return open_.params(); }
    _CRYPT_CONTAINER_ *container() { return open_.container(); }
    test_reader::State &reader() { return open_.reader(); }
    void Put(const char *name, const Bytes &bytes) {
        std::ofstream(reader().folder + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    Bytes Get(const char *name) {
        std::ifstream file(reader().folder + "/" + name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    bool Exists(const char *name) { return std::filesystem::exists(reader().folder + "/" + name); }
    // The writes of the log as "file length" lines, each after the file opened last.
    std::vector<std::string> Writes() {
        std::vector<std::string> out;
        std::string file;
        for (const test_reader::Call &call : reader().log) {
            if (call.id == SUPSYS_FUN_FILE_OPEN) {
                const size_t space = call.detail.find(' ');
                file = call.detail.substr(space + 1, call.detail.find(' ', space + 1) - space - 1);
            } else if (call.id == SUPSYS_FUN_FILE_WRITE) {
                out.push_back(file + " " + call.detail.substr(call.detail.find(' ') + 1));
            }
        }
        return out;
    }

    bool installed_ = (zt::carrier::testing::InstallTestReaders({"files"}), true);
    zt::carrier::testing::OpenOnTestReader open_{"files", "keys"};
};

TEST_F(ContainerFiles, NameAndDefaultFilesRoundTripAndRefuseWhatTheyCannotHold) {
    ASN1ScopedContext codec;
    BYTE buffer[448];
    DWORD length = 0;
    ASSERT_EQ(format_name(params(), codec.get(), buffer, sizeof buffer, &length, nullptr), 0u);
    Put("name.key", Bytes(buffer, buffer + length));
    ASN1T_GostKeyContainerName name{};
    ASSERT_EQ(read_name(ctx(), container(), params(), &name, codec.get()), 0u);
    EXPECT_STREQ(name.containerName, "keys");
    Put("name.key", {0x30, 0x03, 0x02, 0x01, 0x05});
    EXPECT_EQ(read_name(ctx(), container(), params(), &name, codec.get()), static_cast<DWORD>(NTE_BAD_KEYSET));
    EXPECT_EQ(format_name(params(), codec.get(), buffer, 5, &length, nullptr), static_cast<DWORD>(NTE_BAD_KEY_STATE));

    ASSERT_EQ(write_default(ctx(), container(), params(), "folder-1", codec.get()), 0u);
    char *stored = nullptr;
    ASSERT_EQ(read_default(ctx(), container(), params(), &stored), 0u);
    EXPECT_STREQ(stored, "folder-1");
    rFreeMemory(ctx(), stored, KV_POOL_DATA);
    EXPECT_EQ(write_default(ctx(), container(), params(), std::string(65, 'x').c_str(), codec.get()),
              static_cast<DWORD>(NTE_BAD_KEY_STATE));
    // Only ASCII names count, whatever UTF-8 allows.
    Put("def.key", {0x30, 0x05, 0x0C, 0x03, 'a', 0xC3, 0xA9});
    EXPECT_EQ(read_default(ctx(), container(), params(), &stored), static_cast<DWORD>(NTE_BAD_KEY_STATE));
    EXPECT_EQ(stored, nullptr);
}

TEST_F(ContainerFiles, KeyAndMaskFilesAreReadAsWordsAndMasksWithTheirMinimumSizes) {
    auto keysFile = [](size_t first, bool second) {
        Bytes body = {0x04, static_cast<BYTE>(first)};
        for (size_t i = 0; i < first; ++i) body.push_back(static_cast<BYTE>(i + 1));
        if (second) {
            body.insert(body.end(), {0x80, 32});
            body.insert(body.end(), 32, 0xAB);
        }
        Bytes file = {0x30, static_cast<BYTE>(body.size())};
        file.insert(file.end(), body.begin(), body.end());
        return file;
    };
    ASN1ScopedContext codec;
    ASN1T_GostPrivateKeys keys{};
    DWORD first[16] = {}, second[16] = {}, length = 0;
    Put("primary.key", keysFile(32, true));
    ASSERT_EQ(
        read_master(ctx(), container(), params(), CARRIER_FILE_PRIMARY, codec.get(), &keys, first, second, &length),
        0u);
    EXPECT_EQ(first[0], 0x04030201u);
    EXPECT_EQ(second[7], 0xABABABABu);
    EXPECT_EQ(length, 70u);
    EXPECT_EQ(keys.primaryPrivateKey.data[0], 0);  // the record keeps no key bytes
    Put("primary.key", keysFile(31, false));
    EXPECT_EQ(
        read_master(ctx(), container(), params(), CARRIER_FILE_PRIMARY, codec.get(), &keys, first, second, &length),
        static_cast<DWORD>(SCARD_W_UNSUPPORTED_CARD));

    auto masksFile = [](size_t randomStatus) {
        Bytes body = {0x04, 32};
        body.insert(body.end(), 32, 0x11);
        body.insert(body.end(), {0x04, static_cast<BYTE>(randomStatus)});
        body.insert(body.end(), randomStatus, 0x22);
        body.insert(body.end(), {0x04, 4, 1, 2, 3, 4});
        Bytes file = {0x30, static_cast<BYTE>(body.size())};
        file.insert(file.end(), body.begin(), body.end());
        return file;
    };
    ASN1T_GostPrivateMasks masks{};
    BYTE mask[64] = {};
    Put("masks.key", masksFile(16));
    ASSERT_EQ(read_mask(ctx(), container(), params(), CARRIER_FILE_MASKS, codec.get(), &masks, mask, &length), 0u);
    EXPECT_EQ(mask[31], 0x11);
    EXPECT_EQ(masks.randomStatus.numocts, 16u);
    Put("masks.key", masksFile(11));
    EXPECT_EQ(read_mask(ctx(), container(), params(), CARRIER_FILE_MASKS, codec.get(), &masks, mask, &length),
              static_cast<DWORD>(SCARD_W_UNSUPPORTED_CARD));
}

Bytes ExtensionRecord(DWORD R, BYTE flag, DWORD V, const Bytes &rest) {
    Bytes out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(R >> (8 * i)));
    out.push_back(flag);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(V >> (8 * i)));
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

TEST_F(ContainerFiles, ExtensionRecordsAreBoundedByTheirOwnLengths) {
    const Bytes value = {0x04, 0x01, 0x07};
    Bytes good = value;
    for (char c : std::string("1.2.3")) good.push_back(static_cast<BYTE>(c));
    good.push_back(0);
    const Bytes record = ExtensionRecord(static_cast<DWORD>(5 + good.size()), 7, 3, good);
    Bytes two = record;
    two.insert(two.end(), record.begin(), record.end());
    struct Case {
        const char *name;
        Bytes file;
        DWORD rc;
        DWORD count;
    } cases[] = {
        {"empty", {}, 0, 0},
        {"two records", two, 0, 2},
        {"three bytes", {1, 2, 3}, static_cast<DWORD>(NTE_BAD_KEYSET), 0},
        {"record past the end", ExtensionRecord(40, 0, 0, good), static_cast<DWORD>(NTE_BAD_KEYSET), 0},
        {"R of 4", ExtensionRecord(4, 0, 0, {}), static_cast<DWORD>(NTE_BAD_KEYSET), 0},
        {"V above R - 5", ExtensionRecord(static_cast<DWORD>(5 + good.size()), 0, 50, good),
         static_cast<DWORD>(NTE_BAD_KEYSET), 0},
        {"no NUL", ExtensionRecord(5 + 4, 0, 3, {0x04, 0x01, 0x07, '1'}), static_cast<DWORD>(NTE_BAD_KEYSET), 0},
    };
    for (const Case &c : cases) {
        Put("extensions.key", c.file);
        kcar_read_extension *entries = nullptr;
        DWORD count = 99;
        EXPECT_EQ(read_extensions(ctx(), container(), params(), &entries, &count), c.rc) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
        if (c.count == 2) {
            const BYTE *r = entries[1].record;
            EXPECT_EQ(r[0], 1);  // the flag widened to 0 or 1
            EXPECT_EQ(r[4], 3);
            EXPECT_EQ(ToHex(r + 8, 3), ToHex(value));
            EXPECT_STREQ(reinterpret_cast<const char *>(r + 11), "1.2.3");
        }
        delete_read_extensions(ctx(), entries, count);
    }
}

TEST_F(ContainerFiles, DeletionOverwritesKeyFilesThriceAndTheDefaultOnlyWhenItIsOurs) {
    params()->universal_flags = UNIVERSAL_HAS_FOLDERS;
    auto fill = [&]() {
        Put("header.key", Bytes(100, 1));
        Put("primary.key", Bytes(40, 2));
        Put("masks.key", Bytes(50, 3));
        Put("name.key", Bytes(30, 4));
    };
    fill();
    ASN1ScopedContext codec;
    ASSERT_EQ(write_default(ctx(), container(), params(), "someone-else", codec.get()), 0u);
    reader().log.clear();
    ASSERT_EQ(delete_kcar_context_file(ctx(), container(), params()), 0u);
    // Without a software password the header holds nothing secret: its first bytes are enough.
    EXPECT_EQ(Writes(), (std::vector<std::string>{"header.key 16", "primary.key 40", "primary.key 40", "primary.key 40",
                                                  "masks.key 50", "masks.key 50", "masks.key 50", "name.key 30"}));
    for (const char *name : {"header.key", "primary.key", "masks.key", "name.key"}) EXPECT_FALSE(Exists(name));
    EXPECT_TRUE(Exists("def.key"));

    fill();
    params()->auth_flags = 0x01;
    params()->auth_params[KCAR_AUTH_INDEX(0x30)].auth_type = 0;
    ASSERT_EQ(write_default(ctx(), container(), params(), "keys", codec.get()), 0u);
    reader().log.clear();
    ASSERT_EQ(delete_kcar_context_file(ctx(), container(), params()), 0u);
    const std::vector<std::string> writes = Writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), "header.key 100");
    EXPECT_EQ(writes.back(), "def.key 8");
    EXPECT_FALSE(Exists("def.key"));
}

TEST_F(ContainerFiles, StoredNamesComeFromTheNameFileElseFromTheHeader) {
    char *name = nullptr;
    EXPECT_EQ(get_carrier_name(ctx(), container(), params(), &name), static_cast<DWORD>(NTE_BAD_KEYSET));
    ASN1ScopedContext codec;
    BYTE buffer[448];
    DWORD length = 0;
    ASSERT_EQ(format_name(params(), codec.get(), buffer, sizeof buffer, &length, nullptr), 0u);
    Put("name.key", Bytes(buffer, buffer + length));
    ASSERT_EQ(get_carrier_name(ctx(), container(), params(), &name), 0u);
    EXPECT_STREQ(name, "keys");

    // An unreadable name file sends the reader to the header: a version-4 header names the container, a legacy
    // one without its optional name does not.
    Put("name.key", {0x30, 0x03, 0x02, 0x01, 0x05});
    Put("header.key", ShapedHeader());
    ASSERT_EQ(get_carrier_name(ctx(), container(), params(), &name), 0u);
    EXPECT_EQ(std::string(name), std::string(222, 'a'));
    Put("header.key", {0x30, 0x0D, 0x30, 0x05, 0x03, 0x01, 0x00, 0x30, 0x00, 0x04, 0x04, 1, 2, 3, 4});
    EXPECT_EQ(get_carrier_name(ctx(), container(), params(), &name), static_cast<DWORD>(NTE_BAD_KEYSET));
    EXPECT_EQ(name, nullptr);
}

TEST_F(ContainerFiles, TheDefaultFolderComesFromDefKeyAndIsWrittenThere) {
    params()->universal_flags = UNIVERSAL_HAS_FOLDERS;
    // A reader without a default folder of its own.
    for (int i = 0; i < 20; ++i) {
        reader().answers[SUPSYS_FUN_GET_DEFAULT_FOLDER].push_back(ERROR_NOT_SUPPORTED);
        reader().answers[SUPSYS_FUN_SET_DEFAULT_FOLDER].push_back(ERROR_NOT_SUPPORTED);
    }
    ASN1ScopedContext codec;
    for (const char *folder : {"a", "b"}) {
        std::filesystem::create_directory(reader().folder + "/" + folder);
        char *saved = params()->names->container_name;
        params()->names->container_name = const_cast<char *>(folder[0] == 'a' ? "alpha" : "beta");
        BYTE buffer[448];
        DWORD length = 0;
        ASSERT_EQ(format_name(params(), codec.get(), buffer, sizeof buffer, &length, nullptr), 0u);
        params()->names->container_name = saved;
        std::ofstream(reader().folder + "/" + folder + "/name.key", std::ios::binary)
            .write(reinterpret_cast<const char *>(buffer), length);
    }
    ASSERT_EQ(write_default(ctx(), container(), params(), "b", codec.get()), 0u);
    auto found = [&]() {
        char *name = nullptr, *folder = nullptr;
        EXPECT_EQ(get_default_folder_on_carrier(ctx(), container(), params(), &name, &folder), 0u);
        std::string result = std::string(name != nullptr ? name : "(none)") + "@" + (folder != nullptr ? folder : "");
        rFreeMemory(ctx(), name, KV_POOL_DATA);
        rFreeMemory(ctx(), folder, KV_POOL_DATA);
        return result;
    };
    EXPECT_EQ(found(), "beta@b");
    char *saved = params()->names->folder;
    params()->names->folder = const_cast<char *>("a");
    EXPECT_EQ(set_default_folder(ctx(), container(), params()), 0u);
    params()->names->folder = saved;
    EXPECT_EQ(found(), "alpha@a");

    // A carrier without folders holds one container, named at its root.
    params()->universal_flags = 0;
    std::filesystem::copy_file(reader().folder + "/a/name.key", reader().folder + "/name.key");
    EXPECT_EQ(found(), "alpha@");
}

TEST_F(ContainerFiles, AnImportedHeaderIsStoredInDerAndOnlyWhereASoftwarePasswordRules) {
    // The shaped header with its outer length in a long form.
    Bytes given = ShapedHeader();
    given.erase(given.begin(), given.begin() + 4);
    given.insert(given.begin(), {0x30, 0x84, 0x00, 0x00, 0x01, 0x10});
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(given.size()), given.data()};
    struct Case {
        const char *name;
        DWORD universal, authFlags, state;
    } refused[] = {{"functional carrier", UNIVERSAL_FKC, 0x01, STATE_FOLDER_EXISTS},
                   {"no software password", 0, 0, STATE_FOLDER_EXISTS},
                   {"keys loaded", 0, 0x01, STATE_FOLDER_EXISTS | STATE_HAS_KEYS}};
    params()->auth_params[KCAR_AUTH_INDEX(0x30)].auth_type = 0;
    for (const Case &c : refused) {
        params()->universal_flags = c.universal;
        params()->auth_flags = c.authFlags;
        params()->state_flags = static_cast<uint16_t>(c.state);
        EXPECT_EQ(import_header(ctx(), container(), params(), &blob), static_cast<DWORD>(NTE_BAD_KEY_STATE)) << c.name;
    }
    EXPECT_FALSE(Exists("header.key"));
    params()->universal_flags = 0;
    params()->auth_flags = 0x01;
    params()->state_flags = STATE_FOLDER_EXISTS;
    // The closing re-read belongs to the loader, which is not built here; the header is stored before it.
    import_header(ctx(), container(), params(), &blob);
    EXPECT_EQ(ToHex(Get("header.key")), ToHex(ShapedHeader()));
}

}  // namespace
