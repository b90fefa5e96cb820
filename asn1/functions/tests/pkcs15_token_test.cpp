// A PKCS#15 token, token information, directory record and unused space built by
// `openssl asn1parse -genconf` (tests/vectors/pkcs15/token.cnf, make-pkcs15-token-fixtures.sh) around
// OpenSSL's own octets: a RecipientInfo of `openssl cms -encrypt -pwri_password`, an EnvelopedData of
// `openssl cms -encrypt`, a certificate and public keys. Each decodes and re-encodes byte for byte,
// the parts taken from OpenSSL come back as they were, and the same values built here encode to the
// genconf octets.
#include "pkcs15.h"

#include "codec_test_util.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace pkcs15_token_test {

namespace {

Bytes fixture(const std::string &name) { return vectorFile("pkcs15/" + name); }

// The whole element reached from der's element by the element indexes of path, one level each.
Bytes element(const Bytes &der, std::initializer_list<int> path) {
    auto header = [&](size_t at, size_t *contents) {
        size_t n = der.at(at + 1), len = n, head = 2;
        if (n & 0x80) {
            len = 0;
            for (size_t i = 0; i < (n & 0x7F); ++i) len = len << 8 | der.at(at + 2 + i);
            head += n & 0x7F;
        }
        *contents = at + head;
        return head + len;
    };
    size_t at = 0, contents = 0, size = header(0, &contents);
    for (int index : path) {
        at = contents;
        for (int i = 0;; ++i) {
            size = header(at, &contents);
            if (i == index) break;
            at += size;
        }
    }
    return Bytes(der.begin() + static_cast<long>(at), der.begin() + static_cast<long>(at + size));
}

template <class T>
void roundTripFixture(Context &ctx, const std::string &name, int (*enc)(ASN1CTXT *, T *, ASN1TagType),
                      int (*dec)(ASN1CTXT *, T *, ASN1TagType, int), void (*cp)(ASN1CTXT *, T *, T *), T &value) {
    SCOPED_TRACE(name);
    const Bytes der = fixture(name);
    ASSERT_FALSE(der.empty());
    ASSERT_EQ(decode(ctx, dec, der, value), 0);
    expectRoundTrip(enc, dec, cp, value, der);
}

// Appends a zeroed element of type T to list on ctx's heap and returns it.
template <class T>
T &append(Context &ctx, Asn1RTDList &list) {
    T *elem = static_cast<T *>(rtMemHeapAllocZ(&ctx, sizeof(T)));
    rtDListAppend(&ctx, &list, elem);
    return *elem;
}

template <class T>
T *make(Context &ctx) {
    return static_cast<T *>(rtMemHeapAllocZ(&ctx, sizeof(T)));
}

template <class T>
void setOctets(T &in, std::initializer_list<ASN1OCTET> octets) {
    in.numocts = 0;
    for (ASN1OCTET o : octets) in.data[in.numocts++] = o;
}

template <class T>
void setBits(T &in, ASN1UINT numbits, ASN1OCTET first) {
    in.numbits = numbits;
    in.data[0] = first;
}

ASN1T_PKCS15Path path(Context &ctx, const Bytes &octets) {
    ASN1T_PKCS15Path p{};
    auto *copy = static_cast<ASN1OCTET *>(rtMemHeapAlloc(&ctx, octets.size()));
    std::copy(octets.begin(), octets.end(), copy);
    p.path = {static_cast<ASN1UINT>(octets.size()), copy};
    return p;
}

ASN1T_PKCS15CommonObjectAttributes labelled(const char *label) {
    ASN1T_PKCS15CommonObjectAttributes common{};
    common.m.labelPresent = 1;
    common.label = label;
    return common;
}

// An open type over the complete element b.
ASN1OpenType openType(const Bytes &b) { return {static_cast<ASN1UINT>(b.size()), b.data()}; }

template <class T>
T decodeWhole(Context &ctx, int (*dec)(ASN1CTXT *, T *, ASN1TagType, int), const Bytes &der) {
    T value{};
    EXPECT_EQ(decode(ctx, dec, der, value), 0);
    return value;
}

}  // namespace

// Each fixture decodes and re-encodes byte for byte, also through a copy; the token holds both kinds
// of key-management entry and every kind of directory, and what came from OpenSSL comes back whole.
TEST(Pkcs15TokenFixtures, DecodeAndEncodeByteForByte) {
    Context ctx;
    ASN1T_PKCS15Token token{};
    roundTripFixture(ctx, "token.der", asn1E_PKCS15Token, asn1D_PKCS15Token, asn1Copy_PKCS15Token, token);
    EXPECT_EQ(token.version, 0u);
    ASSERT_TRUE(token.m.keyManagementInfoPresent);
    ASSERT_EQ(token.keyManagementInfo.count, 2u);
    const auto &recipient = *static_cast<ASN1T_PKCS15KeyManagementInfo_element *>(token.keyManagementInfo.head->data);
    ASSERT_EQ(recipient.keyInfo.t, 1u);
    EXPECT_EQ(encode(asn1E_RecipientInfo, *recipient.keyInfo.u.recipientInfo),
              element(vectorFile("cms/enveloped-pwri.der"), {1, 0, 1, 0}));
    const auto &password = *static_cast<ASN1T_PKCS15KeyManagementInfo_element *>(token.keyManagementInfo.tail->data);
    ASSERT_EQ(password.keyInfo.t, 2u);
    EXPECT_STREQ(password.keyInfo.u.passwordInfo->hint, "Card password");

    std::vector<ASN1UINT> kinds;
    for (Asn1RTDListNode *node = token.pkcs15Objects.head; node; node = node->next)
        kinds.push_back(static_cast<ASN1T_PKCS15Objects *>(node->data)->t);
    ASSERT_EQ(kinds, (std::vector<ASN1UINT>{1, 2, 3, 4, 5, 8, 9}));
    auto directory = [&](int index) {
        Asn1RTDListNode *node = token.pkcs15Objects.head;
        for (int i = 0; i < index; ++i) node = node->next;
        return static_cast<ASN1T_PKCS15Objects *>(node->data);
    };
    EXPECT_EQ(encode(asn1E_PKCS15PrivateKeys, *directory(0)->u.privateKeys), fixture("private-keys.der"));

    const ASN1T_PKCS15SecretKeys &secret = *directory(3)->u.secretKeys;
    ASSERT_EQ(secret.t, 2u);
    ASSERT_EQ(secret.u.objects->count, 2u);
    const auto &generic = *static_cast<ASN1T_PKCS15SecretKeyType *>(secret.u.objects->head->data);
    ASSERT_EQ(generic.t, 1u);
    const auto &genericValue = generic.u.genericSecretKey->typeAttributes.value;
    ASSERT_EQ(genericValue.t, 4u);
    EXPECT_EQ(encode(asn1E_EnvelopedData, *genericValue.u.direct_protected),
              element(fixture("secret-enveloped.der"), {1, 0}));
    EXPECT_EQ(static_cast<ASN1T_PKCS15SecretKeyType *>(secret.u.objects->tail->data)->t, 16u);

    const ASN1T_PKCS15Certificates &certificates = *directory(4)->u.certificates;
    ASSERT_EQ(certificates.t, 2u);
    const auto &direct = *static_cast<ASN1T_PKCS15CertificateType *>(certificates.u.objects->head->data);
    ASSERT_EQ(direct.t, 1u);
    const auto &directValue = direct.u.x509Certificate->typeAttributes.value;
    ASSERT_EQ(directValue.t, 2u);
    EXPECT_EQ(encode(asn1E_Certificate, *directValue.u.direct), vectorFile("cms/cert-rsa.der"));
    const auto &url = *static_cast<ASN1T_PKCS15CertificateType *>(certificates.u.objects->tail->data);
    EXPECT_EQ(url.u.x509Certificate->typeAttributes.value.t, 1u);
    EXPECT_FALSE(url.u.x509Certificate->typeAttributes.m.subjectPresent);
    EXPECT_TRUE(url.u.x509Certificate->typeAttributes.m.issuerPresent);

    ASN1T_PKCS15TokenInfo info{};
    roundTripFixture(ctx, "token-info.der", asn1E_PKCS15TokenInfo, asn1D_PKCS15TokenInfo, asn1Copy_PKCS15TokenInfo,
                     info);
    EXPECT_EQ(info.m.manufacturerIDPresent + info.m.labelPresent + info.m.seInfoPresent + info.m.recordInfoPresent +
                  info.m.supportedAlgorithmsPresent + info.m.issuerIdPresent + info.m.holderIdPresent +
                  info.m.lastUpdatePresent + info.m.preferredLanguagePresent,
              9u);
    EXPECT_EQ(info.recordInfo.oDFRecordLength, 16383u);
    EXPECT_EQ(info.lastUpdate.t, 2u);

    ASN1T_PKCS15DIRRecord record{};
    roundTripFixture(ctx, "dir-record.der", asn1E_PKCS15DIRRecord, asn1D_PKCS15DIRRecord, asn1Copy_PKCS15DIRRecord,
                     record);
    EXPECT_TRUE(record.m.labelPresent && record.m.ddoPresent);
    ASN1T_PKCS15UnusedSpace unused{};
    roundTripFixture(ctx, "unused-space.der", asn1E_PKCS15UnusedSpace, asn1D_PKCS15UnusedSpace,
                     asn1Copy_PKCS15UnusedSpace, unused);
    EXPECT_TRUE(unused.m.authIdPresent && unused.m.accessControlRulesPresent);
}

// The token built here encodes to the genconf octets. Its leaves that another tool made (the
// RecipientInfo, the EnvelopedData, the certificate, the public keys) and the private-key directory,
// whose entries the private-key tests build, are decoded from their own octets.
TEST(Pkcs15TokenFixtures, TokenBuiltInCodeMatchesGenconf) {
    Context ctx;
    const Bytes der = fixture("token.der");
    ASN1T_PKCS15Token token{};
    token.m.keyManagementInfoPresent = 1;

    auto &recipient = append<ASN1T_PKCS15KeyManagementInfo_element>(ctx, token.keyManagementInfo);
    setOctets(recipient.keyId, {0x4B, 0x01});
    recipient.keyInfo.t = T_PKCS15KeyManagementInfo_element_keyInfo_recipientInfo;
    recipient.keyInfo.u.recipientInfo = make<ASN1T_RecipientInfo>(ctx);
    *recipient.keyInfo.u.recipientInfo =
        decodeWhole(ctx, asn1D_RecipientInfo, element(vectorFile("cms/enveloped-pwri.der"), {1, 0, 1, 0}));

    static const Bytes pbkdf2Parameters = FromHex("300E 04080102030405060708 02020800");
    auto &password = append<ASN1T_PKCS15KeyManagementInfo_element>(ctx, token.keyManagementInfo);
    setOctets(password.keyId, {0x4B, 0x02});
    password.keyInfo.t = T_PKCS15KeyManagementInfo_element_keyInfo_passwordInfo;
    auto *info = password.keyInfo.u.passwordInfo = make<ASN1T_PKCS15PasswordInfo>(ctx);
    info->m.hintPresent = 1;
    info->hint = "Card password";
    info->algId.algorithm = oid({1, 2, 840, 113549, 1, 5, 12});
    info->algId.m.parametersPresent = 1;
    info->algId.parameters = openType(pbkdf2Parameters);

    const Bytes objects = element(der, {2});
    auto directory = [&](ASN1UINT t) -> ASN1T_PKCS15Objects & {
        auto &entry = append<ASN1T_PKCS15Objects>(ctx, token.pkcs15Objects);
        entry.t = t;
        return entry;
    };
    auto *privateKeys = directory(T_PKCS15Objects_privateKeys).u.privateKeys = make<ASN1T_PKCS15PrivateKeys>(ctx);
    *privateKeys = decodeWhole(ctx, asn1D_PKCS15PrivateKeys, fixture("private-keys.der"));
    for (int i : {1, 2}) {
        auto &publicKeys = directory(static_cast<ASN1UINT>(i + 1));
        publicKeys.u.publicKeys = make<ASN1T_PKCS15PublicKeys>(ctx);
        *publicKeys.u.publicKeys = decodeWhole(ctx, asn1D_PKCS15PublicKeys, element(objects, {i, 0}));
    }

    // Secret keys: the genericSecretKey as key-container storage writes it, and an otherKey on a path.
    auto *secret = directory(T_PKCS15Objects_secretKeys).u.secretKeys = make<ASN1T_PKCS15SecretKeys>(ctx);
    secret->t = T_PKCS15SecretKeys_objects;
    secret->u.objects = make<ASN1T__SeqOfPKCS15SecretKeyType>(ctx);
    ASN1T_PKCS15CommonKeyAttributes secretKey{};
    setOctets(secretKey.iD, {0x53, 0x01});
    setBits(secretKey.usage, 2, 0xC0);
    secretKey.native = 1;
    auto &generic = append<ASN1T_PKCS15SecretKeyType>(ctx, *secret->u.objects);
    generic.t = T_PKCS15SecretKeyType_genericSecretKey;
    generic.u.genericSecretKey = make<ASN1T_PKCS15SecretKeyType_genericSecretKey>(ctx);
    generic.u.genericSecretKey->commonObjectAttributes = labelled("Session key");
    generic.u.genericSecretKey->classAttributes = secretKey;
    auto &genericValue = generic.u.genericSecretKey->typeAttributes.value;
    genericValue.t = 4;
    genericValue.u.direct_protected = make<ASN1T_EnvelopedData>(ctx);
    *genericValue.u.direct_protected =
        decodeWhole(ctx, asn1D_EnvelopedData, element(fixture("secret-enveloped.der"), {1, 0}));
    auto &other = append<ASN1T_PKCS15SecretKeyType>(ctx, *secret->u.objects);
    other.t = T_PKCS15SecretKeyType_otherKey;
    other.u.otherKey = make<ASN1T_PKCS15OtherKey>(ctx);
    other.u.otherKey->keyType = oid({2, 16, 840, 1, 101, 3, 4, 1, 2});
    auto &otherKey = other.u.otherKey->keyAttr;
    otherKey.commonObjectAttributes = labelled("Session key");
    otherKey.classAttributes = secretKey;
    otherKey.m.subClassAttributesPresent = 1;
    otherKey.subClassAttributes.m.keyLenPresent = 1;
    otherKey.subClassAttributes.keyLen = 128;
    otherKey.typeAttributes.value.t = 1;
    otherKey.typeAttributes.value.u.indirect = make<ASN1T_PKCS15ReferencedValue>(ctx);
    otherKey.typeAttributes.value.u.indirect->t = T_PKCS15ReferencedValue_path;
    otherKey.typeAttributes.value.u.indirect->u.path = make<ASN1T_PKCS15Path>(ctx);
    *otherKey.typeAttributes.value.u.indirect->u.path = path(ctx, FromHex("3F0050155301"));

    // Certificates: the RSA certificate as direct value, and one on a URL with issuer and serial.
    auto *certificates = directory(T_PKCS15Objects_certificates).u.certificates = make<ASN1T_PKCS15Certificates>(ctx);
    certificates->t = T_PKCS15Certificates_objects;
    certificates->u.objects = make<ASN1T__SeqOfPKCS15CertificateType>(ctx);
    auto &direct = append<ASN1T_PKCS15CertificateType>(ctx, *certificates->u.objects);
    direct.t = T_PKCS15CertificateType_x509Certificate;
    auto *directObject = direct.u.x509Certificate = make<ASN1T_PKCS15CertificateType_x509Certificate>(ctx);
    directObject->commonObjectAttributes = labelled("Signing certificate");
    setOctets(directObject->classAttributes.iD, {0x45, 0xA1, 0xB2, 0xC3});
    directObject->typeAttributes.value.t = 2;
    directObject->typeAttributes.value.u.direct = make<ASN1T_Certificate>(ctx);
    *directObject->typeAttributes.value.u.direct = decodeWhole(ctx, asn1D_Certificate, vectorFile("cms/cert-rsa.der"));
    auto &url = append<ASN1T_PKCS15CertificateType>(ctx, *certificates->u.objects);
    url.t = T_PKCS15CertificateType_x509Certificate;
    auto *urlObject = url.u.x509Certificate = make<ASN1T_PKCS15CertificateType_x509Certificate>(ctx);
    urlObject->commonObjectAttributes = labelled("Signing certificate");
    setOctets(urlObject->classAttributes.iD, {0xCA, 0x01});
    urlObject->classAttributes.authority = 0xFF;
    auto &urlAttributes = urlObject->typeAttributes;
    urlAttributes.value.t = 1;
    urlAttributes.value.u.indirect = make<ASN1T_PKCS15ReferencedValue>(ctx);
    urlAttributes.value.u.indirect->t = T_PKCS15ReferencedValue_url;
    urlAttributes.value.u.indirect->u.url = make<ASN1T_PKCS15URL>(ctx);
    urlAttributes.value.u.indirect->u.url->t = T_PKCS15URL_url;
    urlAttributes.value.u.indirect->u.url->u.url = "http://pki.example/ca.crt";
    urlAttributes.m.issuerPresent = 1;
    urlAttributes.issuer = decodeWhole(ctx, asn1D_Name, FromHex("3014 3112 3010 0603550403 0C09 4543207369676E6572"));
    urlAttributes.m.serialNumberPresent = 1;
    urlAttributes.serialNumber = "0x0102030405060708090A0B0C0D0E0F10";

    // Data objects: an opaque one held directly and one named by an OID.
    ASN1T_PKCS15CommonObjectAttributes dataCommon = labelled("Settings");
    dataCommon.m.flagsPresent = 1;
    setBits(dataCommon.flags, 2, 0x40);
    ASN1T_PKCS15CommonDataObjectAttributes dataClass{};
    dataClass.m.applicationNamePresent = 1;
    dataClass.applicationName = "Reader";
    static const Bytes opaqueValue = FromHex("040A 00112233445566778899");
    static const Bytes namedValue = FromHex("0C0A 6E616D65642064617461");
    auto *data = directory(T_PKCS15Objects_dataObjects).u.dataObjects = make<ASN1T_PKCS15DataObjects>(ctx);
    data->t = T_PKCS15DataObjects_objects;
    data->u.objects = make<ASN1T__SeqOfPKCS15DataType>(ctx);
    auto &opaque = append<ASN1T_PKCS15DataType>(ctx, *data->u.objects);
    opaque.t = T_PKCS15DataType_opaqueDO;
    opaque.u.opaqueDO = make<ASN1T_PKCS15DataType_opaqueDO>(ctx);
    opaque.u.opaqueDO->commonObjectAttributes = dataCommon;
    opaque.u.opaqueDO->classAttributes = dataClass;
    opaque.u.opaqueDO->typeAttributes.t = 2;
    opaque.u.opaqueDO->typeAttributes.u.direct = make<ASN1OpenType>(ctx);
    *opaque.u.opaqueDO->typeAttributes.u.direct = openType(opaqueValue);
    auto &named = append<ASN1T_PKCS15DataType>(ctx, *data->u.objects);
    named.t = T_PKCS15DataType_oidDO;
    named.u.oidDO = make<ASN1T_PKCS15DataType_oidDO>(ctx);
    named.u.oidDO->commonObjectAttributes = dataCommon;
    named.u.oidDO->classAttributes = dataClass;
    named.u.oidDO->typeAttributes.id = oid({1, 2, 840, 113549, 1, 15, 1});
    named.u.oidDO->typeAttributes.value.t = 2;
    named.u.oidDO->typeAttributes.value.u.direct = make<ASN1OpenType>(ctx);
    *named.u.oidDO->typeAttributes.value.u.direct = openType(namedValue);

    // Authentication objects: a PIN, a fingerprint template, an authentication key.
    ASN1T_PKCS15CommonObjectAttributes authCommon = labelled("User PIN");
    authCommon.m.flagsPresent = 1;
    setBits(authCommon.flags, 1, 0x80);
    ASN1T_PKCS15CommonAuthenticationObjectAttributes authClass{};
    setOctets(authClass.authId, {0x01});
    auto *auth = directory(T_PKCS15Objects_authObjects).u.authObjects = make<ASN1T_PKCS15AuthObjects>(ctx);
    auth->t = T_PKCS15AuthObjects_objects;
    auth->u.objects = make<ASN1T__SeqOfPKCS15AuthenticationType>(ctx);
    auto &pinEntry = append<ASN1T_PKCS15AuthenticationType>(ctx, *auth->u.objects);
    pinEntry.t = T_PKCS15AuthenticationType_pin;
    pinEntry.u.pin = make<ASN1T_PKCS15AuthenticationType_pin>(ctx);
    pinEntry.u.pin->commonObjectAttributes = authCommon;
    pinEntry.u.pin->classAttributes = authClass;
    auto &pin = pinEntry.u.pin->typeAttributes;
    setBits(pin.pinFlags, 6, 0xCC);
    pin.pinType = 1;
    pin.minLength = 4;
    pin.storedLength = 8;
    pin.m.maxLengthPresent = 1;
    pin.maxLength = 8;
    pin.pinReference = 1;
    pin.m.padCharPresent = 1;
    setOctets(pin.padChar, {0xFF});
    pin.m.pathPresent = 1;
    pin.path = path(ctx, FromHex("3F0050150101"));
    auto &bioEntry = append<ASN1T_PKCS15AuthenticationType>(ctx, *auth->u.objects);
    bioEntry.t = T_PKCS15AuthenticationType_biometricTemplate;
    bioEntry.u.biometricTemplate = make<ASN1T_PKCS15AuthenticationType_biometricTemplate>(ctx);
    bioEntry.u.biometricTemplate->commonObjectAttributes = authCommon;
    bioEntry.u.biometricTemplate->classAttributes = authClass;
    auto &bio = bioEntry.u.biometricTemplate->typeAttributes;
    setBits(bio.bioFlags, 5, 0x48);
    bio.templateId = oid({1, 2, 840, 113549, 1, 15, 2});
    bio.bioType.t = T_PKCS15BiometricType_fingerPrint;
    bio.bioType.u.fingerPrint = make<ASN1T_PKCS15FingerPrint>(ctx);
    bio.bioType.u.fingerPrint->hand = 1;
    bio.bioType.u.fingerPrint->finger = 2;
    bio.bioReference = 2;
    bio.m.lastChangePresent = 1;
    bio.lastChange = "20260301120000Z";
    auto &keyEntry = append<ASN1T_PKCS15AuthenticationType>(ctx, *auth->u.objects);
    keyEntry.t = T_PKCS15AuthenticationType_authKey;
    keyEntry.u.authKey = make<ASN1T_PKCS15AuthenticationType_authKey>(ctx);
    keyEntry.u.authKey->commonObjectAttributes = authCommon;
    keyEntry.u.authKey->classAttributes = authClass;
    keyEntry.u.authKey->typeAttributes.derivedKey = 0;
    setOctets(keyEntry.u.authKey->typeAttributes.authKeyId, {0x45, 0xA1, 0xB2, 0xC3});

    EXPECT_EQ(encode(asn1E_PKCS15Token, token), der);
}

// The token information, the directory record and the unused space built here encode to the genconf
// octets.
TEST(Pkcs15TokenFixtures, RecordsBuiltInCodeMatchGenconf) {
    Context ctx;
    static const Bytes serial = FromHex("0011223344556677");
    static const Bytes nullParameters = FromHex("0500");
    ASN1T_PKCS15TokenInfo info{};
    info.serialNumber = octs(serial);
    info.m.manufacturerIDPresent = 1;
    info.manufacturerID = "Example maker";
    info.m.labelPresent = 1;
    info.label = "Example token";
    setBits(info.tokenflags, 3, 0x60);
    info.m.seInfoPresent = 1;
    auto &se = append<ASN1T_PKCS15SecurityEnvironmentInfo>(ctx, info.seInfo);
    se.se = 1;
    se.owner = oid({1, 2, 840, 113549, 1, 15, 1});
    info.m.recordInfoPresent = 1;
    info.recordInfo.m.oDFRecordLengthPresent = 1;
    info.recordInfo.oDFRecordLength = 16383;
    info.recordInfo.m.cDFRecordLengthPresent = 1;
    info.recordInfo.cDFRecordLength = 256;
    info.m.supportedAlgorithmsPresent = 1;
    auto &algorithm = append<ASN1T_PKCS15AlgorithmInfo>(ctx, info.supportedAlgorithms);
    algorithm.reference = 1;
    algorithm.algorithm = 3;
    algorithm.parameters = openType(nullParameters);
    setBits(algorithm.supportedOperations, 4, 0x50);
    algorithm.m.algIdPresent = 1;
    algorithm.algId = oid({1, 2, 840, 113549, 1, 1, 1});
    algorithm.m.algRefPresent = 1;
    algorithm.algRef = 16;
    info.m.issuerIdPresent = 1;
    info.issuerId = "Issuer 1";
    info.m.holderIdPresent = 1;
    info.holderId = "Holder 1";
    info.m.lastUpdatePresent = 1;
    info.lastUpdate.t = T_PKCS15LastUpdate_generalizedTime;
    info.lastUpdate.u.generalizedTime = "20260101000000Z";
    info.m.preferredLanguagePresent = 1;
    info.preferredLanguage = "en";
    EXPECT_EQ(encode(asn1E_PKCS15TokenInfo, info), fixture("token-info.der"));

    static const Bytes aid = FromHex("A000000063504B43532D3135");
    static const Bytes location = FromHex("3F005015");
    ASN1T_PKCS15DIRRecord record{};
    record.aid = octs(aid);
    record.m.labelPresent = 1;
    record.label = "Example application";
    record.path = octs(location);
    record.m.ddoPresent = 1;
    record.ddo.oid = oid({1, 2, 840, 113549, 1, 15, 1});
    record.ddo.m.odfPathPresent = 1;
    record.ddo.odfPath = path(ctx, FromHex("3F0050155031"));
    record.ddo.m.tokenInfoPathPresent = 1;
    record.ddo.tokenInfoPath = path(ctx, FromHex("3F0050155032"));
    EXPECT_EQ(encode(asn1E_PKCS15DIRRecord, record), fixture("dir-record.der"));

    ASN1T_PKCS15UnusedSpace unused{};
    unused.path = path(ctx, FromHex("3F0050155033"));
    unused.path.m.indexPresent = 1;
    unused.path.m.lengthPresent = 1;
    unused.path.length = 512;
    unused.m.authIdPresent = 1;
    setOctets(unused.authId, {0x01});
    unused.m.accessControlRulesPresent = 1;
    const Bytes rules = element(fixture("unused-space.der"), {2});
    unused.accessControlRules = decodeWhole(ctx, asn1D__SeqOfPKCS15AccessControlRule, rules);
    EXPECT_EQ(encode(asn1E_PKCS15UnusedSpace, unused), fixture("unused-space.der"));
}

}  // namespace pkcs15_token_test
