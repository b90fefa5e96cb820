// The key container module: the departures of its types (one-octet attribute bits, sizes and counts,
// the public-key CHOICE, the certificate store's SET OF, names without zero octets, DEFAULT level,
// context tags in either form) and values encoded by OpenSSL's ASN.1 generator
// (tests/vectors/keycontainer, configurations beside the DER).
#include "keycontainer.h"

#include "codec_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

namespace keycontainer_test {

namespace {

template <class Fixed>
void setFixed(Fixed &f, const Bytes &b) {
    f.numocts = static_cast<ASN1UINT>(b.size());
    memcpy(f.data, b.data(), b.size() < sizeof f.data ? b.size() : sizeof f.data);
}

template <class Bits>
void setBits(Bits &b, ASN1UINT numbits, ASN1OCTET octet) {
    b.numbits = numbits;
    b.data[0] = octet;
}

Bytes fixture(const char *name) {
    std::ifstream in(std::string(ZT_TEST_VECTORS) + "/keycontainer/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes seq(ASN1OCTET fill, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<ASN1OCTET>(fill + i);
    return b;
}

std::string errorText(Context &ctx) { return ctx.c.errInfo.parmcnt ? ctx.c.errInfo.parms[0].text : ""; }

// ---- values of the OpenSSL fixtures, built in code

struct KeyHeaderFixture {
    Bytes softPassword =
        FromHex("3028300A06082A85030701010202 04080102030405060708 0410F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");
    Bytes keyParams = FromHex("3015 06092A8503070102010101 06082A85030701010202");
    Bytes publicKey = FromHex("0440A1A2A3A4A5A6A7A8");
    Bytes certificate = FromHex("3003020101");
    Bytes usage = FromHex("3022800F32303236303130313030303030305A810F32303237303130313030303030305A");
    Bytes audit = FromHex("30330420") + seq(0, 32) + FromHex("180F32303236313231343134333030305A");
    Bytes signature = seq(0x51, 16);
    ASN1T_Extension extUsage{}, extAudit{};
    ASN1DynBitStr bits{};
    ASN1DynOctStr cert{};
    Asn1RTDListNode n1{}, n2{};
    ASN1T_KrvKeyHeader value{};

    KeyHeaderFixture(const KeyHeaderFixture &) = delete;
    KeyHeaderFixture() {
        ASN1T_TBSKrvKeyHeader &t = value.tbsKeyHeader;
        t.m.headerAlgorithmPresent = t.m.authInfoPresent = t.m.primaryKeyInfoPresent = 1;
        t.m.secondaryKeyInfoPresent = t.m.extensionsPresent = t.m.encryptionCarrierNamePresent = 1;
        t.headerAlgorithm.algorithm = id_Korvel_private_keys_v4;
        t.containerName = "ключи-1";
        setBits(t.attributes, 3, 0xA0);
        t.containerLevel = 2;
        t.authInfo.authAlgorithm.algorithm = id_Korvel_container_auth_password;
        t.authInfo.authData = octs(softPassword);
        ASN1T_KrvKeyInfo &k1 = t.primaryKeyInfo;
        k1.privateKeyParameters.m.attributesPresent = k1.privateKeyParameters.m.privateKeyAlgorithmPresent = 1;
        setBits(k1.privateKeyParameters.attributes, 1, 0x80);
        k1.privateKeyParameters.privateKeyAlgorithm.algorithm = oid({1, 2, 643, 7, 1, 1, 1, 1});
        k1.privateKeyParameters.privateKeyAlgorithm.m.parametersPresent = 1;
        k1.privateKeyParameters.privateKeyAlgorithm.parameters = {static_cast<ASN1UINT>(keyParams.size()),
                                                                  keyParams.data()};
        k1.publicKeyInfo.t = T_KrvPublicKeyInfo_publicKeyBits;
        bits = {static_cast<ASN1UINT>(8 * publicKey.size()), publicKey.data()};
        k1.publicKeyInfo.u.publicKeyBits = &bits;
        ASN1T_KrvKeyInfo &k2 = t.secondaryKeyInfo;
        k2.privateKeyParameters.m.attributesPresent = 1;
        setBits(k2.privateKeyParameters.attributes, 7, 0x22);
        k2.publicKeyInfo.t = T_KrvPublicKeyInfo_publicKeyOctets;
        cert = octs(certificate);
        k2.publicKeyInfo.u.publicKeyOctets = &cert;
        extUsage.extnID = id_Korvel_private_keys_extension_private_key_usage_period;
        extUsage.extnValue = octs(usage);
        extAudit.extnID = id_Korvel_private_keys_extension_vessa_audit;
        extAudit.critical = 1;
        extAudit.extnValue = octs(audit);
        n1 = {&extUsage, &n2, nullptr};
        n2 = {&extAudit, nullptr, &n1};
        t.extensions = {2, &n1, &n2};
        t.encryptionCarrierName = "карта";
        value.m.signatureAlgorithmPresent = value.m.signaturePresent = 1;
        value.signatureAlgorithm.algorithm = oid({1, 2, 643, 7, 1, 1, 3, 2});
        value.signature = {static_cast<ASN1UINT>(8 * signature.size()), signature.data()};
    }
};

TEST(KeyContainerFixtures, KeyHeaderWithBothKeyInfosAndExtensions) {
    KeyHeaderFixture f;  // holds pointers into itself: built in place
    expectRoundTrip(asn1E_KrvKeyHeader, asn1D_KrvKeyHeader, asn1Copy_KrvKeyHeader, f.value, fixture("keyheader.der"));
}

TEST(KeyContainerFixtures, VersionOneContainer) {
    Bytes keyParams = FromHex("3012 06072A85030202230106072A850302021E01");
    Bytes key = seq(0x20, 32), mask = seq(0x40, 32);
    ASN1T_GostKeyContainer v{};
    ASN1T_GostKeyContainerContent &c = v.keyContainerContent;
    c.m.containerAlgorithmPresent = c.m.passwordCheckValuePresent = 1;
    c.m.secondaryEncryptedPrivateKeyPresent = c.m.secondaryPrivateKeyParametersPresent = 1;
    c.containerAlgorithm.algorithm = id_Korvel_private_keys_v1;
    setBits(c.attributes, 1, 0x80);
    c.primaryPrivateKeyParameters.m.attributesPresent = c.primaryPrivateKeyParameters.m.privateKeyAlgorithmPresent = 1;
    setBits(c.primaryPrivateKeyParameters.attributes, 1, 0x80);
    c.primaryPrivateKeyParameters.privateKeyAlgorithm.algorithm = oid({1, 2, 643, 2, 2, 19});
    c.primaryPrivateKeyParameters.privateKeyAlgorithm.m.parametersPresent = 1;
    c.primaryPrivateKeyParameters.privateKeyAlgorithm.parameters = {static_cast<ASN1UINT>(keyParams.size()),
                                                                    keyParams.data()};
    setFixed(c.passwordCheckValue, FromHex("01020304"));
    setFixed(c.secondaryEncryptedPrivateKey.encryptedKey, key);
    c.secondaryEncryptedPrivateKey.m.maskKeyPresent = 1;
    setFixed(c.secondaryEncryptedPrivateKey.maskKey, mask);
    setFixed(c.secondaryEncryptedPrivateKey.macKey, FromHex("60616263"));
    c.secondaryPrivateKeyParameters.m.attributesPresent = 1;
    setBits(c.secondaryPrivateKeyParameters.attributes, 3, 0x20);
    c.containerLevel = 1;
    setFixed(v.contentMac, FromHex("C1C2C3C4"));
    expectRoundTrip(asn1E_GostKeyContainer, asn1D_GostKeyContainer, asn1Copy_GostKeyContainer, v,
                    fixture("container-v1.der"));
}

TEST(KeyContainerFixtures, VersionTwoContainer) {
    Bytes keyParams = FromHex("300B 06092A8503070102010201");
    Bytes certificate = FromHex("3006020102020103");
    Bytes salt1 = FromHex("1112131415161718"), salt2 = FromHex("2122232425262728"),
          counter = FromHex("020500 80000000");
    ASN1T_Extension ext{};
    ext.extnID = id_Korvel_private_keys_extension_uec_symmetric_key_derive_counter;
    ext.extnValue = octs(counter);
    ASN1T_GostKeyContainer v{};
    ASN1T_GostKeyContainerContent &c = v.keyContainerContent;
    c.m.containerAlgorithmPresent = c.m.passwordCheckValuePresent = c.m.secondaryPrivateKeyParametersPresent = 1;
    c.m.primaryCertificatePresent = c.m.authContainerNamePresent = c.m.primarySaltPresent = 1;
    c.m.secondarySaltPresent = c.m.extensionsPresent = c.m.encryptionCarrierNamePresent = 1;
    c.containerAlgorithm.algorithm = id_Korvel_private_keys_v2_full;
    setBits(c.attributes, 2, 0xC0);
    c.primaryPrivateKeyParameters.m.attributesPresent = c.primaryPrivateKeyParameters.m.privateKeyAlgorithmPresent = 1;
    setBits(c.primaryPrivateKeyParameters.attributes, 2, 0xC0);
    c.primaryPrivateKeyParameters.privateKeyAlgorithm.algorithm = oid({1, 2, 643, 7, 1, 1, 1, 2});
    c.primaryPrivateKeyParameters.privateKeyAlgorithm.m.parametersPresent = 1;
    c.primaryPrivateKeyParameters.privateKeyAlgorithm.parameters = {static_cast<ASN1UINT>(keyParams.size()),
                                                                    keyParams.data()};
    setFixed(c.passwordCheckValue, FromHex("0A0B0C0D"));
    c.secondaryPrivateKeyParameters.m.attributesPresent = 1;
    setBits(c.secondaryPrivateKeyParameters.attributes, 4, 0x30);
    c.primaryCertificate = octs(certificate);
    c.authContainerName = "protector";
    c.primarySalt = octs(salt1);
    c.secondarySalt = octs(salt2);
    c.containerLevel = 3;
    Asn1RTDListNode node{&ext, nullptr, nullptr};
    c.extensions = {1, &node, &node};
    c.encryptionCarrierName = "carrier-7";
    setFixed(v.contentMac, FromHex("D1D2D3D4"));
    expectRoundTrip(asn1E_GostKeyContainer, asn1D_GostKeyContainer, asn1Copy_GostKeyContainer, v,
                    fixture("container-v2.der"));
}

TEST(KeyContainerFixtures, Masks) {
    ASN1T_GostPrivateMasks v{};
    setFixed(v.mask, seq(0, 32));
    setFixed(v.randomStatus, seq(0xA0, 12));
    setFixed(v.maskMac, FromHex("E0E1E2E3"));
    expectRoundTrip(asn1E_GostPrivateMasks, asn1D_GostPrivateMasks, asn1Copy_GostPrivateMasks, v, fixture("masks.der"));
}

// A split container's part: its container algorithm carries the part information, which decodes on
// its own.
TEST(KeyContainerFixtures, SplitContainerPartHeader) {
    const char *names[] = {"part-1", "part-2", "part-3"};
    ASN1T_GostKeyPartInfo part{};
    part.partsTotal = 3;
    part.partsThreshold = 2;
    part.containers = {3, names};
    Bytes partDer = encode(asn1E_GostKeyPartInfo, part);
    ASN1T_GostKeyContainer v{};
    ASN1T_GostKeyContainerContent &c = v.keyContainerContent;
    c.m.containerAlgorithmPresent = 1;
    c.containerAlgorithm.algorithm = id_Korvel_private_keys_v2_partof;
    c.containerAlgorithm.m.parametersPresent = 1;
    c.containerAlgorithm.parameters = {static_cast<ASN1UINT>(partDer.size()), partDer.data()};
    setBits(c.attributes, 1, 0x80);
    c.primaryPrivateKeyParameters.m.attributesPresent = 1;
    setBits(c.primaryPrivateKeyParameters.attributes, 1, 0x80);
    c.containerLevel = 1;
    setFixed(v.contentMac, FromHex("B1B2B3B4"));
    Bytes want = fixture("part-header.der");
    expectRoundTrip(asn1E_GostKeyContainer, asn1D_GostKeyContainer, asn1Copy_GostKeyContainer, v, want);

    Context ctx;
    ASN1T_GostKeyContainer decoded{};
    ASSERT_EQ(decode(ctx, asn1D_GostKeyContainer, want, decoded), 0);
    const ASN1OpenType &params = decoded.keyContainerContent.containerAlgorithm.parameters;
    ASN1T_GostKeyPartInfo info{};
    ASSERT_EQ(decode(ctx, asn1D_GostKeyPartInfo, Bytes(params.data, params.data + params.numocts), info), 0);
    ASSERT_EQ(info.containers.n, 3u);
    EXPECT_STREQ(info.containers.elem[2], "part-3");
}

Asn1RTDList openTypes(std::vector<ASN1OpenType> &elements, std::vector<Asn1RTDListNode> &nodes) {
    nodes.assign(elements.size(), Asn1RTDListNode{});
    for (size_t i = 0; i < elements.size(); ++i) {
        nodes[i].data = &elements[i];
        nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        nodes[i].prev = i ? &nodes[i - 1] : nullptr;
    }
    return {static_cast<ASN1UINT>(nodes.size()), nodes.empty() ? nullptr : &nodes.front(),
            nodes.empty() ? nullptr : &nodes.back()};
}

// The store is written in DER order whatever order its elements come in; decoding keeps the order
// received.
TEST(KeyContainerFixtures, CertificateStoreOfThree) {
    Bytes a = FromHex("3009 020101 0C04726F6F74");
    Bytes b = FromHex("3011 020102 0C0C696E7465726D656469617465");
    Bytes c = FromHex("3014 020102 0C0C696E7465726D656469617465 0101FF");
    Bytes want = fixture("certificate-store.der");
    const Bytes *orders[][3] = {{&a, &b, &c}, {&c, &b, &a}, {&b, &c, &a}};
    for (auto &order : orders) {
        std::vector<ASN1OpenType> elements;
        for (const Bytes *e : order) elements.push_back({static_cast<ASN1UINT>(e->size()), e->data()});
        std::vector<Asn1RTDListNode> nodes;
        ASN1T_GostPrivateCertificateStore store = openTypes(elements, nodes);
        expectRoundTrip(asn1E_GostPrivateCertificateStore, asn1D_GostPrivateCertificateStore,
                        asn1Copy_GostPrivateCertificateStore, store, want);
    }
    Context ctx;
    ASN1T_GostPrivateCertificateStore decoded{};
    Bytes unsorted = tlv(0x31, c + a);
    ASSERT_EQ(decode(ctx, asn1D_GostPrivateCertificateStore, unsorted, decoded), 0);
    ASSERT_EQ(decoded.count, 2u);
    EXPECT_EQ(static_cast<ASN1OpenType *>(decoded.head->data)->numocts, c.size());
}

// Elements are compared octet by octet, and one that is a prefix of another comes first.
TEST(KeyContainerTables, CertificateStorePutsAPrefixFirst) {
    Bytes longer = FromHex("0402AABB"), prefix = FromHex("0402AA");
    std::vector<ASN1OpenType> elements = {{4, longer.data()}, {3, prefix.data()}};
    std::vector<Asn1RTDListNode> nodes;
    ASN1T_GostPrivateCertificateStore store = openTypes(elements, nodes);
    EXPECT_EQ(encode(asn1E_GostPrivateCertificateStore, store), FromHex("3107 0402AA 0402AABB"));
}

// ---- byte-exact tables

TEST(KeyContainerTables, EmptyStructures) {
    ASN1T_KrvPrivateKeyParameters params{};
    EXPECT_EQ(encode(asn1E_KrvPrivateKeyParameters, params), FromHex("3000"));
    ASN1T_GostKeyCarrierContext carrier{};
    EXPECT_EQ(encode(asn1E_GostKeyCarrierContext, carrier), FromHex("3000"));
    ASN1T_GostKeyTransferContent transfer{};
    setFixed(transfer.iv, seq(1, 8));
    setFixed(transfer.encryptedPrivateKey.encryptedKey, seq(0x20, 32));
    setFixed(transfer.encryptedPrivateKey.macKey, FromHex("01020304"));
    transfer.m.privateKeyParametersPresent = 1;
    Bytes want = tlv(
        0x30, tlv(0x04, seq(1, 8)) + tlv(0x30, tlv(0x04, seq(0x20, 32)) + FromHex("040401020304")) + FromHex("A000"));
    EXPECT_EQ(encode(asn1E_GostKeyTransferContent, transfer), want);
    Context ctx;
    ASN1T_GostKeyTransferContent back{};
    ASSERT_EQ(decode(ctx, asn1D_GostKeyTransferContent, want, back), 0);
    EXPECT_TRUE(back.m.privateKeyParametersPresent);
    EXPECT_FALSE(back.privateKeyParameters.m.attributesPresent);
}

struct SizeCase {
    size_t octets;
    int encodeStatus;  // 0: passes
    int decodeStatus;
};

template <class T>
void checkSizes(int (*enc)(ASN1CTXT *, T *, ASN1TagType), int (*dec)(ASN1CTXT *, T *, ASN1TagType, int),
                std::initializer_list<SizeCase> cases) {
    for (const SizeCase &sc : cases) {
        SCOPED_TRACE(sc.octets);
        Bytes content = seq(1, sc.octets);
        T value{};
        value.numocts = static_cast<ASN1UINT>(sc.octets);
        memcpy(value.data, content.data(), sc.octets < sizeof value.data ? sc.octets : sizeof value.data);
        Context ectx;
        xe_setp(&ectx, nullptr, 0);
        int len = enc(&ectx, &value, ASN1EXPL);
        if (sc.encodeStatus) {
            EXPECT_EQ(len, sc.encodeStatus);
            EXPECT_EQ(errorText(ectx), "pvalue->numocts");
        } else {
            EXPECT_EQ(Bytes(xe_getp(&ectx), xe_getp(&ectx) + len), tlv(0x04, content));
        }
        Context dctx;
        T back{};
        EXPECT_EQ(decode(dctx, dec, tlv(0x04, content), back), sc.decodeStatus);
        if (sc.decodeStatus == ASN1_ERR_CONSTRAINT) {
            EXPECT_EQ(errorText(dctx), "pvalue->numocts");
        }
    }
}

TEST(KeyContainerTables, FixedAndRangedOctetStrings) {
    const int C = ASN1_ERR_CONSTRAINT, O = ASN1_ERR_STRING_OVERFLOW;
    checkSizes(asn1E_KrvUserKeyVerification_magicNumber, asn1D_KrvUserKeyVerification_magicNumber,
               {{9, C, C}, {10, 0, 0}, {11, C, O}});
    checkSizes(asn1E_KrvUserKeyVerification_randomVector, asn1D_KrvUserKeyVerification_randomVector,
               {{7, C, C}, {8, 0, 0}, {9, C, O}});
    checkSizes(asn1E_GostPrivateMasks_randomStatus, asn1D_GostPrivateMasks_randomStatus,
               {{11, C, C}, {12, 0, 0}, {14, 0, 0}, {16, 0, 0}, {17, C, O}});
    checkSizes(asn1E_AdvancedRandomState_r0, asn1D_AdvancedRandomState_r0, {{127, C, C}, {128, 0, 0}, {129, C, O}});
    checkSizes(asn1E_AdvancedRandomState_r1, asn1D_AdvancedRandomState_r1, {{127, C, C}, {128, 0, 0}});
}

// The structure checks its members' sizes before it writes anything.
TEST(KeyContainerTables, StructureRefusesAWrongSizeInside) {
    ASN1T_AdvancedRandomState state{};
    setFixed(state.r0, seq(0, 128));
    setFixed(state.r1, seq(0, 127));
    Context ctx;
    xe_setp(&ctx, nullptr, 0);
    EXPECT_EQ(asn1E_AdvancedRandomState(&ctx, &state, ASN1EXPL), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(errorText(ctx), "pvalue->numocts");
    setFixed(state.r1, seq(0, 128));
    state.stateCounter = -1;
    Bytes want = tlv(0x30, tlv(0x04, seq(0, 128)) + tlv(0x04, seq(0, 128)) + FromHex("0201FF"));
    EXPECT_EQ(encode(asn1E_AdvancedRandomState, state), want);
}

TEST(KeyContainerTables, DefaultContainerNameCountsCharacters) {
    struct Case {
        std::string name;
        int status;
    } cases[] = {
        {"", ASN1_ERR_CONSTRAINT}, {repeat("я", 64), 0}, {repeat("я", 65), ASN1_ERR_CONSTRAINT}, {repeat("€", 64), 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.size());
        ASN1T_GostPrivateDefaultContainer v{c.name.c_str()};
        Bytes der = tlv(0x30, tlv(0x0C, Bytes(c.name.begin(), c.name.end())));
        Context ectx;
        xe_setp(&ectx, nullptr, 0);
        int len = asn1E_GostPrivateDefaultContainer(&ectx, &v, ASN1EXPL);
        Context dctx;
        ASN1T_GostPrivateDefaultContainer back{};
        int dstat = decode(dctx, asn1D_GostPrivateDefaultContainer, der, back);
        if (c.status) {
            EXPECT_EQ(len, c.status);
            EXPECT_EQ(errorText(ectx), "pvalue->utf8String");
            EXPECT_EQ(dstat, c.status);
            EXPECT_EQ(errorText(dctx), "pvalue->utf8String");
        } else {
            EXPECT_EQ(Bytes(xe_getp(&ectx), xe_getp(&ectx) + len), der);
            EXPECT_EQ(dstat, 0);
            EXPECT_EQ(std::string(back.utf8String), c.name);
        }
    }
}

TEST(KeyContainerTables, ContainersListIsNeverEmpty) {
    ASN1T_GostKeyPartInfo part{};
    part.partsTotal = part.partsThreshold = 1;
    Context ectx;
    xe_setp(&ectx, nullptr, 0);
    EXPECT_EQ(asn1E_GostKeyPartInfo(&ectx, &part, ASN1EXPL), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(errorText(ectx), "pvalue->n");
    Context dctx;
    EXPECT_EQ(decode(dctx, asn1D_GostKeyPartInfo, FromHex("3008 020101 020101 3000"), part), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(errorText(dctx), "pvalue->n");
    ASN1T_KrvGostKeyPartInfo krv{};
    Context kctx;
    EXPECT_EQ(decode(kctx, asn1D_KrvGostKeyPartInfo, FromHex("3008 020101 020101 3000"), krv), ASN1_ERR_CONSTRAINT);
    Context one;
    ASSERT_EQ(decode(one, asn1D_KrvGostKeyPartInfo, FromHex("300D 020101 020101 3005 0C03D18F31"), krv), 0);
    EXPECT_STREQ(krv.containers.elem[0], "я1");
}

TEST(KeyContainerTables, PublicKeyInfoAlternatives) {
    struct Case {
        const char *der;
        int status;
        ASN1UINT t;
    } cases[] = {{"A004 0302 0080", 0, T_KrvPublicKeyInfo_publicKeyBits},
                 {"A104 0402 AABB", 0, T_KrvPublicKeyInfo_publicKeyOctets},
                 {"A204 0402 AABB", ASN1_ERR_BAD_CHOICE, 0},
                 {"8004 0302 0080", ASN1_ERR_BAD_CHOICE, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.der);
        Context ctx;
        ASN1T_KrvPublicKeyInfo v{};
        ASSERT_EQ(decode(ctx, asn1D_KrvPublicKeyInfo, FromHex(c.der), v), c.status);
        if (c.status) continue;
        EXPECT_EQ(v.t, c.t);
        EXPECT_EQ(encode(asn1E_KrvPublicKeyInfo, v), FromHex(c.der));
    }
    ASN1T_KrvPublicKeyInfo bad{};
    bad.t = 3;
    int status = 0;
    encode(asn1E_KrvPublicKeyInfo, bad, &status);
    EXPECT_EQ(status, ASN1_ERR_BAD_CHOICE);
    // The holder of the chosen string comes from the heap: none left, none made.
    Context starved;
    rtMemHeapSetLimit(&starved, 1);
    ASN1T_KrvPublicKeyInfo v{};
    EXPECT_EQ(decode(starved, asn1D_KrvPublicKeyInfo, FromHex("A104 0402 AABB"), v), ASN1_ERR_NO_MEMORY);
}

// Each attribute type holds no more bits than it announces: the decoder refuses a second content octet
// (-17) and more bits within the one octet (-23), the encoder refuses them (-23) and writes what it holds
// untrimmed.
template <class T>
void checkAnnouncedBits(int (*enc)(ASN1CTXT *, T *, ASN1TagType), int (*dec)(ASN1CTXT *, T *, ASN1TagType, int),
                        ASN1UINT announced) {
    SCOPED_TRACE(announced);
    ASN1OCTET full = static_cast<ASN1OCTET>(0xFF << (8 - announced));
    Bytes atLimit = {0x03, 0x02, static_cast<ASN1OCTET>(8 - announced), full};
    Bytes oneMore = {0x03, 0x02, static_cast<ASN1OCTET>(7 - announced), static_cast<ASN1OCTET>(full | (full >> 1))};
    Context ok, over, nine;
    T v{};
    ASSERT_EQ(decode(ok, dec, atLimit, v), 0);
    EXPECT_EQ(v.numbits, announced);
    EXPECT_EQ(encode(enc, v), atLimit);
    EXPECT_EQ(decode(over, dec, oneMore, v), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(decode(nine, dec, FromHex("0303 07 FF80"), v), ASN1_ERR_STRING_OVERFLOW);
    v.numbits = announced + 1;
    int status = 0;
    encode(enc, v, &status);
    EXPECT_EQ(status, ASN1_ERR_CONSTRAINT);
}

TEST(KeyContainerTables, AttributeBitStrings) {
    checkAnnouncedBits(asn1E_KrvPrivateKeyAttributes, asn1D_KrvPrivateKeyAttributes, 7);
    checkAnnouncedBits(asn1E_GostKeyContainerContentAttributes, asn1D_GostKeyContainerContentAttributes, 4);
    checkAnnouncedBits(asn1E_KrvKCCAttributes, asn1D_KrvKCCAttributes, 5);
    checkAnnouncedBits(asn1E_PrivateKeyTimeValidityControlMode, asn1D_PrivateKeyTimeValidityControlMode, 2);
    ASN1T_KrvKCCAttributes bits{};
    setBits(bits, 3, 0xA0);
    EXPECT_EQ(encode(asn1E_KrvKCCAttributes, bits), FromHex("030205A0"));
    setBits(bits, 5, 0x00);  // trailing zero bits stay
    EXPECT_EQ(encode(asn1E_KrvKCCAttributes, bits), FromHex("03020300"));
    setBits(bits, 0, 0x00);
    EXPECT_EQ(encode(asn1E_KrvKCCAttributes, bits), FromHex("030100"));
}

ASN1T_TBSKrvKeyHeader minimalHeader() {
    ASN1T_TBSKrvKeyHeader h{};
    h.containerName = "";
    setBits(h.attributes, 1, 0x80);
    h.containerLevel = 1;
    return h;
}

TEST(KeyContainerTables, ContainerLevelDefault) {
    ASN1T_TBSKrvKeyHeader h = minimalHeader();
    Bytes plain = FromHex("3006 0C00 03020780");
    EXPECT_EQ(encode(asn1E_TBSKrvKeyHeader, h), plain);
    for (const Bytes &in : {plain, FromHex("3009 0C00 03020780 020101")}) {
        Context ctx;
        ASN1T_TBSKrvKeyHeader back{};
        ASSERT_EQ(decode(ctx, asn1D_TBSKrvKeyHeader, in, back), 0);
        EXPECT_EQ(back.containerLevel, 1);
        EXPECT_STREQ(back.containerName, "");
    }
    h.containerLevel = 2;
    EXPECT_EQ(encode(asn1E_TBSKrvKeyHeader, h), FromHex("3009 0C00 03020780 020102"));
}

// A context tag matches whatever its constructed bit says: a structure given primitive, a string
// given constructed, decode as their usual forms do.
TEST(KeyContainerTables, ContextTagsConstructedOrPrimitive) {
    const char *keyInfo = "3000 A004 03020080";
    struct Case {
        Bytes in;
        Bytes canonical;
    } cases[] = {
        {FromHex("3006 0C00 03020780") + tlv(0xA2, FromHex(keyInfo)),
         FromHex("3006 0C00 03020780") + tlv(0xA2, FromHex(keyInfo))},
        {FromHex("3006 0C00 03020780") + tlv(0x82, FromHex(keyInfo)),
         FromHex("3006 0C00 03020780") + tlv(0xA2, FromHex(keyInfo))},
        {FromHex("3006 0C00 03020780 8503616263"), FromHex("3006 0C00 03020780 8503616263")},
        {FromHex("3006 0C00 03020780 A503616263"), FromHex("3006 0C00 03020780 8503616263")},
    };
    for (const Case &c : cases) {
        Bytes in = tlv(0x30, Bytes(c.in.begin() + 2, c.in.end()));
        Bytes want = tlv(0x30, Bytes(c.canonical.begin() + 2, c.canonical.end()));
        SCOPED_TRACE(::testing::PrintToString(in));
        Context ctx;
        ASN1T_TBSKrvKeyHeader back{};
        ASSERT_EQ(decode(ctx, asn1D_TBSKrvKeyHeader, in, back), 0);
        EXPECT_EQ(encode(asn1E_TBSKrvKeyHeader, back), want);
    }
}

TEST(KeyContainerTables, FieldOrderAndUnknownElements) {
    const Bytes head = FromHex("0C00 03020780");
    const Bytes keyInfo = tlv(0x30, FromHex("3000 A004 03020080"));
    Bytes secondThenFirst = tlv(0x30, head + tlv(0xA3, Bytes(keyInfo.begin() + 2, keyInfo.end())) +
                                          tlv(0xA2, Bytes(keyInfo.begin() + 2, keyInfo.end())));
    Context order;
    ASN1T_TBSKrvKeyHeader h{};
    EXPECT_EQ(decode(order, asn1D_TBSKrvKeyHeader, secondThenFirst, h), ASN1_ERR_TOO_MANY);
    EXPECT_TRUE(h.m.secondaryKeyInfoPresent);
    EXPECT_FALSE(h.m.primaryKeyInfoPresent);

    Context unknown;
    EXPECT_EQ(decode(unknown, asn1D_TBSKrvKeyHeader, tlv(0x30, head + FromHex("0101FF")), h), ASN1_ERR_TOO_MANY);

    Bytes named = FromHex("3010 1603616263 8003616263 0101FF 020105");
    Context kept;
    ASN1T_GostKeyContainerName name{};
    ASSERT_EQ(decode(kept, asn1D_GostKeyContainerName, named, name), 0);
    EXPECT_EQ(name.extElem1.count, 2u);
    EXPECT_EQ(encode(asn1E_GostKeyContainerName, name), named);

    // The virtual header's first field is required and tagged [0]: without it nothing is counted.
    Bytes virtualHeader = FromHex("3017 A215 3009 06072A850302022801 0408 3132333435363738");
    Context missing;
    ASN1T_TBSKrvVirtualKeyHeader vh{};
    EXPECT_EQ(decode(missing, asn1D_TBSKrvVirtualKeyHeader, virtualHeader, vh), ASN1_ERR_MISSING);
}

TEST(KeyContainerTables, IndefiniteLengthsDecodeLikeDefinite) {
    Bytes definite = FromHex("3012 3000 A10E 040C 000102030405060708090A0B");
    Bytes indefinite = FromHex("3080 3080 0000 A180 040C 000102030405060708090A0B 0000 0000");
    Context ctx;
    ASN1T_KrvKeyInfo v{};
    ASSERT_EQ(decode(ctx, asn1D_KrvKeyInfo, indefinite, v), 0);
    EXPECT_EQ(encode(asn1E_KrvKeyInfo, v), definite);
}

// Names are NUL-terminated texts that become folder names: a zero octet inside one is refused
// rather than read as a shorter name.
TEST(KeyContainerTables, NamesWithAZeroOctetAreRefused) {
    struct Case {
        const char *what;
        Bytes der;
        int (*dec)(Context &, const Bytes &);
    } cases[] = {
        {"container name", FromHex("3007 1605 61620063 64"),
         [](Context &c, const Bytes &in) {
             ASN1T_GostKeyContainerName v{};
             return decode(c, asn1D_GostKeyContainerName, in, v);
         }},
        {"unicode container name", FromHex("300A 1601 61 8005 61620063 64"),
         [](Context &c, const Bytes &in) {
             ASN1T_GostKeyContainerName v{};
             return decode(c, asn1D_GostKeyContainerName, in, v);
         }},
        {"header name", FromHex("300B 0C05 61620063 64 03020780"),
         [](Context &c, const Bytes &in) {
             ASN1T_TBSKrvKeyHeader v{};
             return decode(c, asn1D_TBSKrvKeyHeader, in, v);
         }},
        {"part name", FromHex("300C 020101 020101 3004 16020061"),
         [](Context &c, const Bytes &in) {
             ASN1T_GostKeyPartInfo v{};
             return decode(c, asn1D_GostKeyPartInfo, in, v);
         }},
        {"certificate name", FromHex("300A 16026100 040401020304"),
         [](Context &c, const Bytes &in) {
             ASN1T_CertificateLink v{};
             return decode(c, asn1D_CertificateLink, in, v);
         }},
        {"default container", FromHex("3003 0C0100"),
         [](Context &c, const Bytes &in) {
             ASN1T_GostPrivateDefaultContainer v{};
             return decode(c, asn1D_GostPrivateDefaultContainer, in, v);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx;
        EXPECT_EQ(c.dec(ctx, c.der), ASN1_ERR_CONSTRAINT);
    }
    Context ctx;
    ASN1T_GostKeyContainerName v{};
    ASSERT_EQ(decode(ctx, asn1D_GostKeyContainerName, FromHex("3007 1605 6162636465"), v), 0);
    EXPECT_STREQ(v.containerName, "abcde");
}

// Also the identifiers that no operation uses are there.
TEST(KeyContainerTables, ConstantsOfTheFormat) {
    struct Case {
        const ASN1OBJID &constant;
        ASN1OBJID want;
    } cases[] = {
        {id_Korvel_private_keys_v2_partof, oid({1, 2, 643, 2, 2, 37, 2, 2})},
        {id_Korvel_container_auth_shared_v2_utf8, oid({1, 2, 643, 2, 2, 40, 5})},
        {id_Korvel_private_keys_extension_advanced_random_state, oid({1, 2, 643, 2, 2, 37, 3, 13})},
        {id_Korvel_private_keys_extension_shared_container, oid({1, 2, 643, 2, 2, 37, 3, 14})},
        {id_kv_pke_friendly_name, oid({1, 2, 643, 2, 2, 37, 3, 4})},
        {id_Gost28147_89_MAC, oid({1, 2, 643, 2, 2, 22})},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(c.constant.numids, c.want.numids);
        EXPECT_EQ(memcmp(c.constant.subid, c.want.subid, c.want.numids * sizeof(ASN1UINT)), 0);
    }
}

}  // namespace

}  // namespace keycontainer_test
