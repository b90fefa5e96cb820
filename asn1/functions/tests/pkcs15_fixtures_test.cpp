// PKCS#15 entries built by `openssl asn1parse -genconf` around keys and an EnvelopedData made by
// OpenSSL (tests/vectors/pkcs15, make-pkcs15-fixtures.sh): each decodes and re-encodes byte for byte,
// and the same values built in code encode to the same octets. The private values decoded, copied
// and encoded leave nothing behind in the codec heap.
#include "pkcs15.h"

#include "codec_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace pkcs15_fixtures_test {

namespace {

Bytes fixture(const std::string &name) { return vectorFile("pkcs15/" + name); }

// The lines of a fixture's text file, each a big-integer text ("0x" and the contents' hex digits).
std::vector<std::string> integerTexts(const std::string &name) {
    std::ifstream in(std::string(ZT_TEST_VECTORS) + "/pkcs15/" + name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back("0x" + line);
    return out;
}

// The hex digits of a big-integer text without "0x" and leading zeros, as values compare.
std::string digits(const char *text) {
    std::string s = text ? text : "";
    size_t first = s.find_first_not_of('0', 2);
    return first == std::string::npos ? "0" : s.substr(first);
}

// The fixture decodes on ctx's heap and round-trips: encode, decode again, copy.
template <class T>
void roundTripFixture(Context &ctx, const std::string &name, int (*enc)(ASN1CTXT *, T *, ASN1TagType),
                      int (*dec)(ASN1CTXT *, T *, ASN1TagType, int), void (*cp)(ASN1CTXT *, T *, T *), T &value) {
    SCOPED_TRACE(name);
    const Bytes der = fixture(name);
    ASSERT_FALSE(der.empty());
    ASSERT_EQ(decode(ctx, dec, der, value), 0);
    expectRoundTrip(enc, dec, cp, value, der);
}

}  // namespace

TEST(Pkcs15Fixtures, PrivateKeyEntriesDecodeAndEncodeByteForByte) {
    Context ctx;
    ASN1T_PKCS15PrivateKeyType rsaPath{}, ec{}, enveloped{};
    roundTripFixture(ctx, "private-rsa-path.der", asn1E_PKCS15PrivateKeyType, asn1D_PKCS15PrivateKeyType,
                     asn1Copy_PKCS15PrivateKeyType, rsaPath);
    ASSERT_EQ(rsaPath.t, static_cast<ASN1UINT>(T_PKCS15PrivateKeyType_privateRSAKey));
    const ASN1T_PKCS15PrivateRSAKeyAttributes &pathAttributes = rsaPath.u.privateRSAKey->typeAttributes;
    EXPECT_EQ(pathAttributes.value.t, 1u);
    EXPECT_EQ(pathAttributes.keyInfo.t, 1u);
    EXPECT_EQ(pathAttributes.keyInfo.u.reference, 3);

    roundTripFixture(ctx, "private-ec-direct.der", asn1E_PKCS15PrivateKeyType, asn1D_PKCS15PrivateKeyType,
                     asn1Copy_PKCS15PrivateKeyType, ec);
    ASSERT_EQ(ec.t, static_cast<ASN1UINT>(T_PKCS15PrivateKeyType_privateECKey));
    const ASN1T_PKCS15PrivateKeyType_privateECKey &ecKey = *ec.u.privateECKey;
    EXPECT_EQ(ecKey.classAttributes.native, 0xFF);
    EXPECT_TRUE(ecKey.m.subClassAttributesPresent && ecKey.subClassAttributes.m.subjectNamePresent &&
                ecKey.subClassAttributes.m.keyIdentifiersPresent);
    ASSERT_EQ(ecKey.typeAttributes.value.t, 2u);
    EXPECT_EQ(digits(ecKey.typeAttributes.value.u.direct), digits(integerTexts("ec-value.txt").at(0).c_str()));
    ASSERT_TRUE(ecKey.typeAttributes.m.keyInfoPresent);
    EXPECT_EQ(ecKey.typeAttributes.keyInfo.t, 2u);

    roundTripFixture(ctx, "private-rsa-enveloped.der", asn1E_PKCS15PrivateKeyType, asn1D_PKCS15PrivateKeyType,
                     asn1Copy_PKCS15PrivateKeyType, enveloped);
    ASSERT_EQ(enveloped.t, static_cast<ASN1UINT>(T_PKCS15PrivateKeyType_privateRSAKey));
    EXPECT_EQ(enveloped.u.privateRSAKey->typeAttributes.value.t, 4u);
    EXPECT_EQ(enveloped.u.privateRSAKey->classAttributes.native, 0);

    ASN1T_PKCS15PrivateKeys directory{};
    roundTripFixture(ctx, "private-keys.der", asn1E_PKCS15PrivateKeys, asn1D_PKCS15PrivateKeys,
                     asn1Copy_PKCS15PrivateKeys, directory);
    ASSERT_EQ(directory.t, 2u);
    EXPECT_EQ(directory.u.objects->count, 3u);

    ASN1T_PKCS15CommonObjectAttributes attributes{};
    roundTripFixture(ctx, "common-object-attributes.der", asn1E_PKCS15CommonObjectAttributes,
                     asn1D_PKCS15CommonObjectAttributes, asn1Copy_PKCS15CommonObjectAttributes, attributes);
    EXPECT_EQ(attributes.accessControlRules.count, 2u);

    ASN1T_PKCS15RSAPrivateKeyObject rsa{};
    roundTripFixture(ctx, "rsa-key-object.der", asn1E_PKCS15RSAPrivateKeyObject, asn1D_PKCS15RSAPrivateKeyObject,
                     asn1Copy_PKCS15RSAPrivateKeyObject, rsa);
    EXPECT_EQ(digits(rsa.privateExponent), digits(integerTexts("rsa-components.txt").at(2).c_str()));
}

namespace {

ASN1T_PKCS15SecurityCondition authId(ASN1T_PKCS15Identifier &id) {
    ASN1T_PKCS15SecurityCondition c{};
    c.t = T_PKCS15SecurityCondition_authId;
    c.u.authId = &id;
    return c;
}

}  // namespace

// The RSA entry on a path, the common object attributes with their access rules and the RSA key
// object, built here, encode to the octets genconf made.
TEST(Pkcs15Fixtures, BuiltInCodeMatchesGenconf) {
    ASN1T_PKCS15Path path{};
    const Bytes pathOctets = FromHex("3F0050154B01");
    path.path = octs(pathOctets);
    ASN1T_PKCS15ReferencedValue where{};
    where.t = T_PKCS15ReferencedValue_path;
    where.u.path = &path;
    ASN1T_PKCS15PrivateKeyType_privateRSAKey key{};
    ASN1T_PKCS15CommonObjectAttributes &object = key.commonObjectAttributes;
    object.m.labelPresent = object.m.flagsPresent = object.m.authIdPresent = 1;
    object.label = "Signing key";
    object.flags = {2, {0xC0}};
    object.authId = {1, {0x01}};
    ASN1T_PKCS15CommonKeyAttributes &common = key.classAttributes;
    common.iD = {4, {0x45, 0xA1, 0xB2, 0xC3}};
    common.usage = {10, {0x20, 0x40}};
    common.native = 1;
    common.m.accessFlagsPresent = common.m.keyReferencePresent = 1;
    common.accessFlags = {5, {0xB8}};
    common.keyReference = 1;
    ASN1T_PKCS15PrivateRSAKeyAttributes &rsa = key.typeAttributes;
    rsa.value.t = 1;
    rsa.value.u.indirect = &where;
    rsa.modulusLength = 2048;
    rsa.m.keyInfoPresent = 1;
    rsa.keyInfo.t = 1;
    rsa.keyInfo.u.reference = 3;
    EXPECT_EQ(encode(asn1E_PKCS15PrivateKeyType_privateRSAKey, key), fixture("private-rsa-path.der"));

    Context heap;
    ASN1T_PKCS15Identifier one{1, {0x01}}, two{1, {0x02}}, three{1, {0x03}};
    ASN1T_PKCS15SecurityCondition read = authId(one), first = authId(one), second = authId(two), third = authId(three);
    ASN1T_PKCS15SecurityCondition negated{};
    negated.t = T_PKCS15SecurityCondition_not_;
    negated.u.not_ = &second;
    ASN1T_PKCS15SecurityCondition_or_ either;
    rtDListInit(&either);
    rtDListAppend(&heap, &either, &negated);
    rtDListAppend(&heap, &either, &third);
    ASN1T_PKCS15SecurityCondition eitherCondition{};
    eitherCondition.t = T_PKCS15SecurityCondition_or_;
    eitherCondition.u.or_ = &either;
    ASN1T_PKCS15SecurityCondition_and_ both;
    rtDListInit(&both);
    rtDListAppend(&heap, &both, &first);
    rtDListAppend(&heap, &both, &eitherCondition);
    ASN1T_PKCS15AccessControlRule readRule{}, updateRule{};
    readRule.accessMode = {1, {0x80}};
    readRule.securityCondition = read;
    updateRule.accessMode = {3, {0x60}};
    updateRule.securityCondition.t = T_PKCS15SecurityCondition_and_;
    updateRule.securityCondition.u.and_ = &both;
    ASN1T_PKCS15CommonObjectAttributes attributes{};
    attributes.m.labelPresent = attributes.m.flagsPresent = attributes.m.authIdPresent = 1;
    attributes.m.userConsentPresent = attributes.m.accessControlRulesPresent = 1;
    attributes.label = "Token object";
    attributes.flags = {2, {0x40}};
    attributes.authId = {2, {0x01, 0x02}};
    attributes.userConsent = 3;
    rtDListInit(&attributes.accessControlRules);
    rtDListAppend(&heap, &attributes.accessControlRules, &readRule);
    rtDListAppend(&heap, &attributes.accessControlRules, &updateRule);
    EXPECT_EQ(encode(asn1E_PKCS15CommonObjectAttributes, attributes), fixture("common-object-attributes.der"));

    const std::vector<std::string> components = integerTexts("rsa-components.txt");
    ASSERT_EQ(components.size(), 8u);
    ASN1T_PKCS15RSAPrivateKeyObject object8{};
    object8.m = {1, 1, 1, 1, 1, 1, 1, 1};
    const char **fields[] = {&object8.modulus, &object8.publicExponent, &object8.privateExponent, &object8.prime1,
                             &object8.prime2,  &object8.exponent1,      &object8.exponent2,       &object8.coefficient};
    for (size_t i = 0; i < 8; ++i) *fields[i] = components[i].c_str();
    EXPECT_EQ(encode(asn1E_PKCS15RSAPrivateKeyObject, object8), fixture("rsa-key-object.der"));
}

namespace {

// The label as genconf wrote it: it reads its configuration as Latin-1, so each octet of the UTF-8
// text there became a character of its own and went out again as UTF-8.
std::string latin1AsUtf8(const std::string &octets) {
    std::string out;
    for (unsigned char c : octets) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

ASN1OpenType openType(const Bytes &der) { return {static_cast<ASN1UINT>(der.size()), der.data()}; }

}  // namespace

// The EC entry (direct value, paramsAndOps naming prime256v1, native written as FF) and the RSA entry
// whose value is direct-protected, built here, encode to the octets genconf made.
TEST(Pkcs15Fixtures, EcAndEnvelopedEntriesBuiltInCodeMatchGenconf) {
    Context heap;
    ASN1T_PKCS15PrivateKeyType_privateECKey ec{};
    const std::string label = latin1AsUtf8("Ключ подписи");
    ec.commonObjectAttributes.m.labelPresent = ec.commonObjectAttributes.m.authIdPresent = 1;
    ec.commonObjectAttributes.label = label.c_str();
    ec.commonObjectAttributes.authId = {1, {0x02}};
    ASN1T_PKCS15CommonKeyAttributes &ecCommon = ec.classAttributes;
    ecCommon.iD = {2, {0xEC, 0x01}};
    ecCommon.usage = {7, {0x22}};
    ecCommon.native = 0xFF;
    ecCommon.m.startDatePresent = ecCommon.m.endDatePresent = 1;
    ecCommon.startDate = "20260101000000Z";
    ecCommon.endDate = "20270101000000Z";

    const Bytes commonName = FromHex("0C09") + Bytes{'E', 'C', ' ', 's', 'i', 'g', 'n', 'e', 'r'};
    ASN1T_AttributeTypeAndValue cn{oid({2, 5, 4, 3}), openType(commonName)};
    ASN1T_RelativeDistinguishedName rdn;
    rtDListInit(&rdn);
    rtDListAppend(&heap, &rdn, &cn);
    ASN1T_RDNSequence rdns;
    rtDListInit(&rdns);
    rtDListAppend(&heap, &rdns, &rdn);
    const Bytes keyId = FromHex("04140102030405060708090A0B0C0D0E0F1011121314");
    ASN1T_PKCS15CredentialIdentifier subjectKeyId{2, openType(keyId)};
    ASN1T_PKCS15CommonPrivateKeyAttributes &subClass = ec.subClassAttributes;
    ec.m.subClassAttributesPresent = 1;
    subClass.m.subjectNamePresent = subClass.m.keyIdentifiersPresent = 1;
    subClass.subjectName.t = T_Name_rdnSequence;
    subClass.subjectName.u.rdnSequence = &rdns;
    rtDListInit(&subClass.keyIdentifiers);
    rtDListAppend(&heap, &subClass.keyIdentifiers, &subjectKeyId);

    const std::string ecValue = integerTexts("ec-value.txt").at(0);
    ASN1OBJID prime256v1 = oid({1, 2, 840, 10045, 3, 1, 7});
    ASN1T_PKCS15PrivateECKeyAttributes_keyInfo_paramsAndOps ecParamsAndOps{};
    ecParamsAndOps.parameters.t = T_ECParameters_namedCurve;
    ecParamsAndOps.parameters.u.namedCurve = &prime256v1;
    ecParamsAndOps.m.supportedOperationsPresent = 1;
    ecParamsAndOps.supportedOperations = {4, {0x50}};
    ASN1T_PKCS15PrivateECKeyAttributes &ecAttributes = ec.typeAttributes;
    ecAttributes.value.t = T_PKCS15PrivateECKeyAttributes_value_direct;
    ecAttributes.value.u.direct = ecValue.c_str();
    ecAttributes.m.keyInfoPresent = 1;
    ecAttributes.keyInfo.t = T_PKCS15PrivateECKeyAttributes_keyInfo_paramsAndOps;
    ecAttributes.keyInfo.u.paramsAndOps = &ecParamsAndOps;
    EXPECT_EQ(encode(asn1E_PKCS15PrivateKeyType_privateECKey, ec), fixture("private-ec-direct.der"));

    // The EnvelopedData is OpenSSL's `cms -encrypt` output, which the fixture script checked went
    // into the entry unchanged under [2]; it is taken from there (its tag turned back into
    // SEQUENCE) and decoded, and the entry around it is built here. It starts after the headers
    // of the entry (4 octets), its two common attribute sequences (16 and 15), [1] (4) and the
    // type attributes (4).
    const Bytes entryOctets = fixture("private-rsa-enveloped.der");
    const size_t envelopedAt = 43;
    ASSERT_GT(entryOctets.size(), envelopedAt + 4);
    ASSERT_EQ(entryOctets[envelopedAt], 0xA2);
    ASSERT_EQ(entryOctets[envelopedAt + 1], 0x82);  // two length octets
    const size_t envelopedEnd = envelopedAt + 4 + (entryOctets[envelopedAt + 2] << 8 | entryOctets[envelopedAt + 3]);
    ASSERT_LE(envelopedEnd, entryOctets.size());
    Bytes cmsOctets(entryOctets.begin() + envelopedAt, entryOctets.begin() + envelopedEnd);
    cmsOctets[0] = 0x30;
    ASN1T_EnvelopedData envelopedData{};
    ASSERT_EQ(decode(heap, asn1D_EnvelopedData, cmsOctets, envelopedData), 0);

    ASN1T_PKCS15PrivateKeyType_privateRSAKey enveloped{};
    enveloped.commonObjectAttributes.m.labelPresent = 1;
    enveloped.commonObjectAttributes.label = "Exchange key";
    ASN1T_PKCS15CommonKeyAttributes &rsaCommon = enveloped.classAttributes;
    rsaCommon.iD = {4, {0x45, 0xA1, 0xB2, 0xC4}};
    rsaCommon.usage = {6, {0x44}};
    rsaCommon.native = 0;
    ASN1T_PKCS15PrivateRSAKeyAttributes_keyInfo_paramsAndOps rsaParamsAndOps{};
    rsaParamsAndOps.m.supportedOperationsPresent = 1;
    rsaParamsAndOps.supportedOperations = {6, {0x04}};
    ASN1T_PKCS15PrivateRSAKeyAttributes &rsa = enveloped.typeAttributes;
    rsa.value.t = T_PKCS15PrivateRSAKeyAttributes_value_direct_protected;
    rsa.value.u.direct_protected = &envelopedData;
    rsa.modulusLength = 1024;
    rsa.m.keyInfoPresent = 1;
    rsa.keyInfo.t = T_PKCS15PrivateRSAKeyAttributes_keyInfo_paramsAndOps;
    rsa.keyInfo.u.paramsAndOps = &rsaParamsAndOps;
    EXPECT_EQ(encode(asn1E_PKCS15PrivateKeyType_privateRSAKey, enveloped), entryOctets);
}

// The private values pass only through the codec heap, which is wiped as it goes: once the heap that
// decoded, copied and encoded an RSA key object, an EC entry, the same RSA key in PKCS #1 form and a
// secret key's direct value is released, none of their digits or octets is left in it.
TEST(Pkcs15Fixtures, ReleasedHeapHoldsNoPrivateValues) {
    std::vector<std::string> secrets;
    for (const std::string &text : integerTexts("rsa-components.txt")) secrets.push_back(digits(text.c_str()));
    secrets.push_back(digits(integerTexts("ec-value.txt").at(0).c_str()));
    secrets.erase(secrets.begin() + 1);  // the public exponent 10001 may well stay
    std::string secretKey;
    for (int i = 0; i < 32; ++i) secretKey.push_back(static_cast<char>(i * 37 + 11));
    secrets.push_back(secretKey);
    const Bytes secretValue = tlv(0xA0, tlv(0x04, Bytes(secretKey.begin(), secretKey.end())));
    struct Scan {
        const std::vector<std::string> *secrets;
        size_t chunks = 0;
        bool found = false;
    } scan{&secrets};
    {
        Context ctx;
        ASN1T_PKCS15RSAPrivateKeyObject rsa{}, rsaCopy{};
        ASN1T_PKCS15PrivateKeyType ec{}, ecCopy{};
        ASSERT_EQ(decode(ctx, asn1D_PKCS15RSAPrivateKeyObject, fixture("rsa-key-object.der"), rsa), 0);
        ASSERT_EQ(decode(ctx, asn1D_PKCS15PrivateKeyType, fixture("private-ec-direct.der"), ec), 0);
        ASSERT_TRUE(rtMemHeapCheckPtr(&ctx, rsa.privateExponent));
        ASN1T_RSAPrivateKey pkcs1{}, pkcs1Copy{};
        ASN1T_PKCS15GenericSecretKeyAttributes_value secret{}, secretCopy{};
        ASSERT_EQ(decode(ctx, asn1D_RSAPrivateKey, fixture("rsa-key.der"), pkcs1), 0);
        ASSERT_EQ(decode(ctx, asn1D_PKCS15GenericSecretKeyAttributes_value, secretValue, secret), 0);
        ASSERT_EQ(secret.t, 2u);
        asn1Copy_PKCS15RSAPrivateKeyObject(&ctx, &rsa, &rsaCopy);
        asn1Copy_PKCS15PrivateKeyType(&ctx, &ec, &ecCopy);
        asn1Copy_RSAPrivateKey(&ctx, &pkcs1, &pkcs1Copy);
        asn1Copy_PKCS15GenericSecretKeyAttributes_value(&ctx, &secret, &secretCopy);
        xe_setp(&ctx, nullptr, 0);
        ASSERT_GT(asn1E_PKCS15RSAPrivateKeyObject(&ctx, &rsaCopy, ASN1EXPL), 0);
        ASSERT_GT(asn1E_PKCS15PrivateKeyType(&ctx, &ecCopy, ASN1EXPL), 0);
        ASSERT_GT(asn1E_RSAPrivateKey(&ctx, &pkcs1Copy, ASN1EXPL), 0);
        ASSERT_GT(asn1E_PKCS15GenericSecretKeyAttributes_value(&ctx, &secretCopy, ASN1EXPL), 0);
        rtMemHeapSetReleaseHook(
            [](const void *data, size_t size, void *arg) {
                auto *s = static_cast<Scan *>(arg);
                const char *p = static_cast<const char *>(data);
                ++s->chunks;
                for (const std::string &secret : *s->secrets)
                    s->found |= std::search(p, p + size, secret.begin(), secret.end()) != p + size;
            },
            &scan);
    }
    rtMemHeapSetReleaseHook(nullptr, nullptr);
    EXPECT_GT(scan.chunks, 0u);
    EXPECT_FALSE(scan.found);
}

// PKCS #1 private keys from OpenSSL, of two primes and of three (version 1 with OtherPrimeInfos),
// decode and re-encode byte for byte; a key encoded from a copy of the decoded components passes
// OpenSSL's check.
TEST(Pkcs15Fixtures, Pkcs1PrivateKeys) {
    Context ctx;
    ASN1T_RSAPrivateKey twoPrimes{}, threePrimes{};
    roundTripFixture(ctx, "rsa-key.der", asn1E_RSAPrivateKey, asn1D_RSAPrivateKey, asn1Copy_RSAPrivateKey, twoPrimes);
    EXPECT_EQ(twoPrimes.version, 0u);
    EXPECT_FALSE(twoPrimes.m.otherPrimeInfosPresent);
    roundTripFixture(ctx, "rsa-key-3primes.der", asn1E_RSAPrivateKey, asn1D_RSAPrivateKey, asn1Copy_RSAPrivateKey,
                     threePrimes);
    EXPECT_EQ(threePrimes.version, 1u);
    ASSERT_TRUE(threePrimes.m.otherPrimeInfosPresent);
    EXPECT_EQ(threePrimes.otherPrimeInfos.count, 1u);

    for (ASN1T_RSAPrivateKey *key : {&twoPrimes, &threePrimes}) {
        Context target;
        ASN1T_RSAPrivateKey copy{};
        asn1Copy_RSAPrivateKey(&target, key, &copy);
        TempDir dir;
        writeFile(dir.path / "key.der", encode(asn1E_RSAPrivateKey, copy));
        EXPECT_TRUE(run("openssl rsa -inform DER -in " + (dir.path / "key.der").string() + " -check -noout"));
    }

    // OtherPrimeInfos holds one element at least, both ways; a tenth element that is no list, or
    // an eleventh, fits nowhere.
    auto contentsOf = [](const Bytes &der) {
        return Bytes(der.begin() + (der[1] & 0x80 ? 2 + (der[1] & 0x7F) : 2), der.end());
    };
    const Bytes contents = contentsOf(fixture("rsa-key.der"));
    {
        Context bad;
        ASN1T_RSAPrivateKey key{};
        EXPECT_EQ(decode(bad, asn1D_RSAPrivateKey, tlv(0x30, contents + FromHex("3000")), key), ASN1_ERR_CONSTRAINT);
        expectConstraint(bad, "pvalue->count", 0);
    }
    EXPECT_EQ(decodeStatus(asn1D_RSAPrivateKey, tlv(0x30, contents + FromHex("020101"))), ASN1_ERR_TOO_MANY);
    EXPECT_EQ(
        decodeStatus(asn1D_RSAPrivateKey, tlv(0x30, contentsOf(fixture("rsa-key-3primes.der")) + FromHex("0500"))),
        ASN1_ERR_TOO_MANY);
    twoPrimes.m.otherPrimeInfosPresent = 1;
    rtDListInit(&twoPrimes.otherPrimeInfos);
    Context encoder;
    xe_setp(&encoder, nullptr, 0);
    EXPECT_EQ(asn1E_RSAPrivateKey(&encoder, &twoPrimes, ASN1EXPL), ASN1_ERR_CONSTRAINT);
    expectConstraint(encoder, "pvalue->count", 0);
}

}  // namespace pkcs15_fixtures_test
