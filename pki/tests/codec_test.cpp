// The codec framework, the list and CHOICE machinery and the primitive-value traits, with certificates,
// CRLs and names made by OpenSSL as an independent peer.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <asn1data/certificate.h>
#include <asn1data/crl.h>
#include <asn1data/names.h>
#include <gtest/gtest.h>

#include <pki/Choice.h>
#include <pki/Codec.h>
#include <pki/PrimitiveTraits.h>
#include <test_tree.h>
#include <winapi/crypt.h>

#include "pki_testing.h"

using namespace Korvel;
using namespace Korvel::ASN1;
using pki_testing::Bytes;
using pki_testing::FromHex;
using pki_testing::Hex;
using pki_testing::Thrown;

namespace {

constexpr HRESULT kCodec = static_cast<HRESULT>(CRYPT_E_ASN1_INTERNAL);
constexpr HRESULT kMemory = static_cast<HRESULT>(CRYPT_E_ASN1_MEMORY);

// CN=A, as DER and as BER with indefinite lengths everywhere they may stand.
const char kNameDer[] = "300C310A300806035504030C0141";
const char kNameIndefinite[] = "30803180308006035504030C014100000000000000";

std::string Oid(const ASN1OBJID &oid) { return toOID(oid).c_str(); }

CBlob ReadFile(const std::string &path) {
    CBlob blob;
    blob.readFromFile(path.c_str());
    return blob;
}

}  // namespace

TEST(Oid, ReadsDottedTextAndKeepsTheArcsBeforeAFault) {
    const struct {
        const char *text;
        int result;
        const char *arcs;
    } cases[] = {
        {"1.2.643", 0, "1.2.643"},
        {"  1.2.643  ", 0, "1.2.643"},
        {"1 .2", 0, "1.2"},
        {"2.5.4.3", 0, "2.5.4.3"},
        {"7", 0, "7"},
        {"1.2.4294967294", 0, "1.2.4294967294"},
        {"", 1, ""},
        {"..", 1, ""},
        {"1.2.", 1, "1.2"},
        {"1.2.3a", 1, "1.2.3"},
        {"1.a.3", 1, "1"},
        {"1..3", 1, "1"},
        {"1.2.4294967295", 1, "1.2"},
        {"1.2.\xd0\x91", 1, "1.2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ASN1OBJID oid{};
        EXPECT_EQ(str2oid(c.text, &oid), c.result);
        EXPECT_EQ(Oid(oid), c.arcs);
    }
    // No arc is written beyond the 128 an OID holds.
    std::string many = "1";
    for (int i = 0; i < 140; ++i) many += ".5";
    ASN1OBJID oid{};
    EXPECT_EQ(str2oid(many.c_str(), &oid), 1);
    EXPECT_EQ(oid.numids, static_cast<ASN1UINT>(ASN_K_MAXSUBIDS));

    ASN1OBJID none{};
    EXPECT_EQ(Oid(none), "");
    CBlob text;
    ASN1OBJID arcs{};
    arcs.numids = 3;
    arcs.subid[0] = 1;
    arcs.subid[1] = 2;
    arcs.subid[2] = 0;
    EXPECT_TRUE(oid2str(text, &arcs));
    EXPECT_EQ(text.cbData(), 6u);
    EXPECT_STREQ(reinterpret_cast<const char *>(text.pbData()), "1.2.0");
    EXPECT_EQ(Oid(toASN1OBJID("1.2.840.113549")), "1.2.840.113549");
    EXPECT_EQ(Thrown([] { toASN1OBJID("1.x"); }), E_INVALIDARG);
}

TEST(CodePage, ConvertsThroughCodePageZero) {
    EXPECT_EQ(tostring(L"Привет"), "\xcf\xf0\xe8\xe2\xe5\xf2");
    EXPECT_EQ(towstring("\xcf\xf0\xe8\xe2\xe5\xf2"), L"Привет");
    const unsigned short units[] = {0x41, 0x0416, 0};
    EXPECT_EQ(tostring(units), "A\xc6");
    EXPECT_EQ(tostring(-42), "-42");
    EXPECT_EQ(towstring(7), L"7");
    EXPECT_EQ(Thrown([] { tostring(L"\u4E2D"); }), static_cast<HRESULT>(0x80070459));
}

TEST(CodecFramework, OptionalMembersAndScratchContexts) {
    std::unique_ptr<CBlob> held;
    const CBlob source = Bytes({1, 2});
    copy_to_auto_ptr(held, &source);
    ASSERT_NE(held, nullptr);
    EXPECT_NE(held.get(), &source);
    EXPECT_EQ(*held, source);
    copy_to_auto_ptr<CBlob>(held, nullptr);
    EXPECT_EQ(held, nullptr);

    ctxt_handle scratch;
    ASSERT_TRUE(scratch.init());
    EXPECT_NE(rtMemHeapAlloc(scratch.get(), 100), nullptr);
    scratch.release();
    scratch.release();
}

TEST(CodecFramework, DecodesTheFirstValueAndRefusesWhatIsNotOne) {
    const CBlob der = FromHex(kNameDer);
    CBlob name;
    CBlob trailing = der;
    trailing += Bytes({0x05, 0x00, 0xFF});
    asn1Decode<ASN1T_Name_traits>(trailing, name);
    EXPECT_EQ(name, der);

    CBlob broken[] = {CBlob(), FromHex("300D310A300806035504030C0141"), FromHex("310C310A300806035504030C0141")};
    for (unsigned long length = 1; length < der.cbData(); ++length) {
        CBlob prefix(der.pbData(), length);
        const CBlob before = Bytes({0xEE});
        CBlob target = before;
        EXPECT_EQ(Thrown([&] { asn1Decode<ASN1T_Name_traits>(prefix, target); }), kCodec) << length;
        EXPECT_EQ(target, before);
    }
    for (const CBlob &blob : broken) {
        SCOPED_TRACE(Hex(blob));
        const CBlob before = Bytes({0xEE});
        CBlob target = before;
        EXPECT_EQ(Thrown([&] { asn1Decode<ASN1T_Name_traits>(blob, target); }), kCodec);
        EXPECT_EQ(target, before);
    }
}

TEST(CodecFramework, AnIndefiniteLengthEncodingComesBackAsDer) {
    CBlob name;
    asn1Decode<ASN1T_Name_traits>(FromHex(kNameIndefinite), name);
    EXPECT_EQ(Hex(name), kNameDer);
    EXPECT_EQ(Hex(asn1Encode<ASN1T_Name_traits>(FromHex(kNameIndefinite))), kNameDer);
}

TEST(CodecFramework, AHeapLimitTurnsALargeValueIntoTheMemoryCode) {
    ctxt_handle limited;
    ASSERT_TRUE(limited.init());
    rtMemHeapSetLimit(limited.get(), 64 * 1024);
    ASN1TDynOctStr octets;
    EXPECT_EQ(Thrown([&] { ASN1TDynOctStr_traits::set(limited.get(), octets, CBlob(1ul << 20)); }), kMemory);
    EXPECT_EQ(Thrown([&] { ASN1TDynOctStr_traits::set(limited.get(), octets, CBlob(16ul)); }), S_OK);
    EXPECT_EQ(octets.numocts, 16u);
    const std::wstring longText(100000, L'ж');
    const char *utf8 = nullptr;
    EXPECT_EQ(Thrown([&] { ASN1UTF8String_traits::set(limited.get(), utf8, longText.c_str()); }), kMemory);

    // A generated copy cut short by the limit: the code, never a value with null members.
    CBlobList many;
    for (int i = 0; i < 2000; ++i) many.push_back(FromHex(kNameDer));
    Asn1RTDList list;
    rtDListInit(&list);
    ctxt_handle tight;
    ASSERT_TRUE(tight.init());
    rtMemHeapSetLimit(tight.get(), 16 * 1024);
    EXPECT_EQ(Thrown([&] { CBlobList_Asn1TObject_traits::set(tight.get(), list, many); }), kMemory);
    EXPECT_EQ(list.count, 0u);
    asn1data::ASN1T_Name name;
    EXPECT_EQ(Thrown([&] {
                  ctxt_handle tiny;
                  ASSERT_TRUE(tiny.init());
                  rtMemHeapSetLimit(tiny.get(), 256);
                  ASN1T_Name_traits::set(tiny.get(), name, FromHex(kNameDer));
              }),
              kMemory);
}

TEST(PrimitiveTraits, ObjectIdentifiersRoundTrip) {
    const char *text = "1.2.840.113549";
    const CBlob der = asn1Encode<ASN1TObjId_traits>(text);
    EXPECT_EQ(Hex(der), "06062A864886F70D");
    CStringProxy back(nullptr);
    asn1Decode<ASN1TObjId_traits>(der, back);
    EXPECT_STREQ(back.c_str(), text);
    const char *bad = "1.2.8x0";
    EXPECT_EQ(Thrown([&] { asn1Encode<ASN1TObjId_traits>(bad); }), E_INVALIDARG);

    ASN1TObjId copy;
    ASN1TObjId_traits::copy(nullptr, toASN1OBJID("2.5.29.19"), copy);
    EXPECT_EQ(Oid(copy), "2.5.29.19");
}

TEST(PrimitiveTraits, OctetBitAndOpenStrings) {
    ctxt_handle ctxt;
    ASSERT_TRUE(ctxt.init());
    ASN1TDynOctStr octets;
    ASN1TDynOctStr_traits::set(ctxt.get(), octets, CBlob());
    EXPECT_EQ(octets.numocts, 0u);
    EXPECT_NE(octets.data, nullptr) << "an empty blob still gets a valid block";
    ASN1TDynOctStr_traits::set(ctxt.get(), octets, Bytes({1, 2, 3}));
    ASN1TDynOctStr octetCopy;
    ASN1TDynOctStr_traits::copy(ctxt.get(), octets, octetCopy);
    CBlob out;
    ASN1TDynOctStr_traits::get(octetCopy, out);
    EXPECT_EQ(Hex(out), "010203");

    ASN1TDynBitStr bits;
    ASN1TDynBitStr_traits::set(ctxt.get(), bits, CBlob());
    EXPECT_EQ(bits.numbits, 0u);
    ASN1TDynBitStr_traits::set(ctxt.get(), bits, Bytes({0xAB, 0x80}));
    EXPECT_EQ(bits.numbits, 16u);
    const ASN1OCTET nine[] = {0xFF, 0x80};
    ASN1TDynBitStr ninebits(9, nine);
    ASN1TDynBitStr bitCopy;
    ASN1TDynBitStr_traits::copy(ctxt.get(), ninebits, bitCopy);
    ASN1TDynBitStr_traits::get(bitCopy, out);
    EXPECT_EQ(Hex(out), "FF80");
    ASN1TDynBitStr_traits::get(ASN1TDynBitStr(), out);
    EXPECT_EQ(out.cbData(), 0u);

    ASN1TOpenType open;
    ASN1TOpenType_traits::set(ctxt.get(), open, Bytes({0x05, 0x00}));
    ASN1TOpenType openCopy;
    ASN1TOpenType_traits::copy(ctxt.get(), open, openCopy);
    ASN1TOpenType_traits::get(openCopy, out);
    EXPECT_EQ(Hex(out), "0500");
    Asn1TObject object, objectCopy;
    Asn1TObject_traits::set(ctxt.get(), object, Bytes({0x02, 0x01, 0x07}));
    Asn1TObject_traits::copy(ctxt.get(), object, objectCopy);
    Asn1TObject_traits::get(objectCopy, out);
    EXPECT_EQ(Hex(out), "020107");
}

TEST(PrimitiveTraits, TextsAndTheirZeroOctets) {
    const char *ia5 = "user@example.org";
    const CBlob ia5Der = asn1Encode<ASN1IA5String_traits>(ia5);
    EXPECT_EQ(ia5Der.pbData()[0], 0x16);
    CStringProxy ia5Back(nullptr);
    asn1Decode<ASN1IA5String_traits>(ia5Der, ia5Back);
    EXPECT_STREQ(ia5Back.c_str(), ia5);
    const wchar_t *wide = L"Привет, мир";
    const CBlob utf8Der = asn1Encode<ASN1UTF8String_traits>(wide);
    CWStringProxy wideBack(nullptr);
    asn1Decode<ASN1UTF8String_traits>(utf8Der, wideBack);
    EXPECT_STREQ(wideBack.c_str(), wide);

    // A text cut at a zero octet would show another name.
    CStringProxy untouched("kept");
    EXPECT_EQ(Thrown([&] { asn1Decode<ASN1IA5String_traits>(FromHex("160461006200"), untouched); }), kCodec);
    EXPECT_STREQ(untouched.c_str(), "kept");
    EXPECT_EQ(Thrown([&] { asn1Decode<ASN1UTF8String_traits>(FromHex("0C03410042"), wideBack); }), kCodec);

    const wchar_t surrogate[] = {0xD800, 0};
    EXPECT_EQ(Thrown([&] { asn1Encode<ASN1UTF8String_traits>(static_cast<const wchar_t *>(surrogate)); }),
              E_INVALIDARG);
    EXPECT_EQ(Thrown([&] { ASN1UTF8String_traits::get("\xC3\x28", wideBack); }), kCodec);

    ctxt_handle ctxt;
    ASSERT_TRUE(ctxt.init());
    const char *copy = nullptr;
    ASN1IA5String_traits::copy(ctxt.get(), ia5, copy);
    EXPECT_STREQ(copy, ia5);
    EXPECT_NE(copy, ia5);
}

TEST(PrimitiveTraits, GeneralizedTimesCarryWholeSeconds) {
    ctxt_handle ctxt;
    ASSERT_TRUE(ctxt.init());
    const struct {
        CDateTime date;
        const char *whole, *exact;
    } cases[] = {
        {CDateTime(2024, 1, 1, 12, 0, 0, 500, 0), "20240101120001Z", "20240101120000.5Z"},
        {CDateTime(2024, 1, 1, 12, 0, 0, 499, 999), "20240101120000Z", "20240101120000.499999Z"},
        {CDateTime(2024, 12, 31, 23, 59, 59, 600, 0), "20250101000000Z", "20241231235959.6Z"},
        {CDateTime(2024, 1, 1, 12, 0, 0, 0, 0), "20240101120000Z", "20240101120000Z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.whole);
        EXPECT_STREQ(DateToASN1GeneralizedTime(ctxt.get(), c.date, true), c.whole);
        EXPECT_STREQ(DateToASN1GeneralizedTime(ctxt.get(), c.date, false), c.exact);
        const char *text = nullptr;
        ASN1GeneralizedTime_traits::set(ctxt.get(), text, c.date);
        EXPECT_STREQ(text, c.whole);
    }
    CDateTime read(0LL, 0u);
    ASN1GeneralizedTime_traits::get("20240101120000.25Z", read);
    EXPECT_EQ(read.millisecond(), 250u);
    const char *copy = nullptr;
    ASN1GeneralizedTime_traits::copy(ctxt.get(), "20240101120000.25Z", copy);
    EXPECT_STREQ(copy, "20240101120000Z");
    ASN1GeneralizedTime_traits::copy(ctxt.get(), "20240101120000+0300", copy);
    EXPECT_STREQ(copy, "20240101090000Z");
    EXPECT_EQ(Thrown([&] { ASN1GeneralizedTime_traits::get("20240230120000Z", read); }),
              static_cast<HRESULT>(0x8007076D));

    const CBlob der = asn1Encode<ASN1GeneralizedTime_traits>(CDateTime(2024, 1, 1, 12, 0, 0, 0, 0));
    EXPECT_EQ(Hex(der), "180F32303234303130313132303030305A");
    CDateTime back(0LL, 0u);
    asn1Decode<ASN1GeneralizedTime_traits>(FromHex("181232303234303130313132303030302E32355A"), back);
    EXPECT_EQ(back, CDateTime(2024, 1, 1, 12, 0, 0, 250, 0));
}

TEST(SeqOfList, KeepsOrderAndDuplicatesBothWays) {
    ctxt_handle ctxt;
    ASSERT_TRUE(ctxt.init());
    Asn1RTDList list;
    rtDListInit(&list);
    CBlobList_Asn1TObject_traits::set(ctxt.get(), list, CBlobList());
    EXPECT_EQ(list.count, 0u);
    CBlobList out{Bytes({9})};
    CBlobList_Asn1TObject_traits::get(list, out);
    EXPECT_TRUE(out.empty());

    const CBlobList in{Bytes({0x02, 0x01, 0x01}), Bytes({0x05, 0x00}), Bytes({0x02, 0x01, 0x01}), Bytes({0x04, 0x00})};
    CBlobList_Asn1TObject_traits::set(ctxt.get(), list, in);
    EXPECT_EQ(list.count, 4u);
    CBlobList_Asn1TObject_traits::get(list, out);
    EXPECT_EQ(out, in);
}

namespace {

// A CHOICE of a blob (1) and a wide text (2), built as the value classes build theirs.
class TestChoiceImpl : public Choice {
public:
    TestChoiceImpl() = default;
    TestChoiceImpl(const TestChoiceImpl &other) = default;
    const ChoiceValueTraits *findTraits(unsigned int selector) const override {
        switch (selector) {
        case 1:
            return &ChoiceValueTraitsT<CBlob, 1>::instance();
        case 2:
            return &ChoiceValueTraitsT<std::wstring, 2>::instance();
        default:
            return &ChoiceFallbackTraits::instance();
        }
    }
};

class TestChoice {
public:
    TestChoice() : impl_(new TestChoiceImpl) {}
    TestChoice(const TestChoice &other) : impl_(new TestChoiceImpl(*other.impl_)) {}
    TestChoice &operator=(const TestChoice &other) {
        assignChoiceImpl(impl_, *other.impl_);
        return *this;
    }
    ~TestChoice() { delete impl_; }
    void put_blob(const CBlob &blob) { impl_->put(1, &blob); }
    void put_text(const std::wstring &text) { impl_->put(2, &text); }
    const CBlob *get_blob() const { return impl_->get_as<CBlob>(1); }
    const std::wstring *get_text() const { return impl_->get_as<std::wstring>(2); }
    unsigned int get_type() const { return impl_->get_type(); }

private:
    TestChoiceImpl *impl_;
};

}  // namespace

TEST(Choice, CopiesAndAssignsThroughThePerAlternativeTraits) {
    TestChoice empty;
    TestChoice copy(empty);
    EXPECT_EQ(copy.get_type(), 0u);
    EXPECT_EQ(copy.get_blob(), nullptr);
    TestChoice assigned;
    assigned.put_text(L"old");
    assigned = empty;
    EXPECT_EQ(assigned.get_type(), 0u);
    EXPECT_EQ(assigned.get_text(), nullptr);

    TestChoice blob;
    blob.put_blob(Bytes({1, 2}));
    TestChoice blobCopy(blob);
    blob.put_text(L"uri");
    ASSERT_NE(blobCopy.get_blob(), nullptr);
    EXPECT_EQ(Hex(*blobCopy.get_blob()), "0102");
    EXPECT_EQ(blob.get_blob(), nullptr);
    EXPECT_EQ(*blob.get_text(), L"uri");
    blobCopy = blob;
    blob = blob;
    blob.put_text(L"changed");
    EXPECT_EQ(*blobCopy.get_text(), L"uri");
    // The new value is made before the old one goes.
    blob.put_text(*blob.get_text());
    EXPECT_EQ(*blob.get_text(), L"changed");

    const ChoiceValueTraits &fallback = ChoiceFallbackTraits::instance();
    EXPECT_EQ(&fallback, &ChoiceFallbackTraits::instance());
    EXPECT_TRUE(fallback.isType(0));
    EXPECT_FALSE(fallback.isType(4));
    int target = 0;
    void *cell = &target;
    void *copyOfCell = fallback.newValue(&cell);
    EXPECT_EQ(*static_cast<void **>(copyOfCell), &target);
    fallback.deleteValue(copyOfCell);
    fallback.deleteValue(nullptr);
}

// Certificates, CRLs and names that OpenSSL made go through set and get byte for byte.
class OpenSslObjects : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!pki_testing::PeerPresent("openssl")) return;
        folder_ = new std::string(test_tree::fresh_directory("openssl-objects"));
        const std::string &d = *folder_;
        {
            std::ofstream(d + "/ca.cnf") << "[ca]\ndefault_ca = own\n[own]\ndatabase = " << d
                                         << "/index.txt\ncrlnumber = " << d
                                         << "/crlnumber\ndefault_md = sha256\ndefault_crl_days = 30\n";
        }
        const std::string script =
            "set -e; cd '" + d +
            "'; : > index.txt; echo 01 > crlnumber; "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem "
            "-out cert.pem -days 30 -subj '/C=RU/O=Korvel Test/CN=Object model root' "
            "-addext 'basicConstraints=critical,CA:TRUE'; "
            "openssl x509 -in cert.pem -outform DER -out cert.der; "
            "openssl ca -batch -config ca.cnf -gencrl -keyfile key.pem -cert cert.pem -out crl.pem; "
            "openssl crl -in crl.pem -outform DER -out crl.der; "
            "openssl req -new -key key.pem -utf8 -subj '/C=RU/ST=Moscow/O=Org, with a "
            "comma/OU=Unit/CN=\xd0\x98\xd0\xbc\xd1\x8f' "
            "-outform DER -out req.der; "
            "openssl asn1parse -inform DER -in req.der > req.txt";
        int status = 0;
        pki_testing::Run("sh -c \"" + script + "\" >/dev/null 2>&1", status);
        made_ = status == 0;
    }

    void SetUp() override {
        PKI_REQUIRE_PEER("openssl");
        ASSERT_TRUE(made_) << "openssl could not make the objects";
    }

    static std::string Path(const char *name) { return *folder_ + "/" + name; }

    // The subject of the request: the first SEQUENCE at depth 2 of asn1parse's listing.
    static CBlob Subject() {
        const CBlob request = ReadFile(Path("req.der"));
        std::ifstream listing(Path("req.txt"));
        for (std::string line; std::getline(listing, line);) {
            if (line.find("d=2") == std::string::npos || line.find("cons: SEQUENCE") == std::string::npos) continue;
            unsigned long offset = 0, header = 0, length = 0;
            if (std::sscanf(line.c_str(), "%lu:d=2 hl=%lu l=%lu", &offset, &header, &length) != 3) break;
            return CBlob(request.pbData() + offset, header + length);
        }
        return CBlob();
    }

    static std::string *folder_;
    static bool made_;
};
std::string *OpenSslObjects::folder_ = nullptr;
bool OpenSslObjects::made_ = false;

TEST_F(OpenSslObjects, CertificatesGoThroughSetAndGetByteForByte) {
    const CBlob der = ReadFile(Path("cert.der"));
    ctxt_handle ctxt;
    ASSERT_TRUE(ctxt.init());
    asn1data::ASN1T_Certificate certificate;
    ASN1T_Certificate_traits::set(ctxt.get(), certificate, der);
    CBlob back;
    ASN1T_Certificate_traits::get(certificate, back);
    EXPECT_EQ(back, der);

    asn1data::ASN1T_Certificate copy;
    ASN1T_Certificate_traits::copy(ctxt.get(), certificate, copy);
    EXPECT_EQ(asn1EncodeT<ASN1T_Certificate_traits>(copy), der);

    // Certificates as a list, in order, duplicates kept.
    Asn1RTDList list;
    rtDListInit(&list);
    const CBlobList in{der, der};
    CBlobList_Certificate_traits::set(ctxt.get(), list, in);
    CBlobList out;
    CBlobList_Certificate_traits::get(list, out);
    EXPECT_EQ(out, in);

    CBlob truncated(der.pbData(), der.cbData() - 1);
    asn1data::ASN1T_Certificate untouched;
    EXPECT_EQ(Thrown([&] { asn1DecodeT<ASN1T_Certificate_traits>(truncated, ctxt.get(), untouched); }), kCodec);
    EXPECT_EQ(untouched.signature.numbits, 0u);
}

TEST_F(OpenSslObjects, CrlsGoThroughSetAndGetByteForByte) {
    const CBlob der = ReadFile(Path("crl.der"));
    ctxt_handle ctxt;
    ASSERT_TRUE(ctxt.init());
    asn1data::ASN1T_CertificateList crl;
    ASN1T_CertificateList_traits::set(ctxt.get(), crl, der);
    CBlob back;
    ASN1T_CertificateList_traits::get(crl, back);
    EXPECT_EQ(back, der);
    asn1data::ASN1T_CertificateList copy;
    ASN1T_CertificateList_traits::copy(ctxt.get(), crl, copy);
    EXPECT_EQ(asn1EncodeT<ASN1T_CertificateList_traits>(copy), der);
}

TEST_F(OpenSslObjects, NamesGoThroughSetAndGetByteForByte) {
    const CBlob der = Subject();
    ASSERT_GT(der.cbData(), 20u);
    ctxt_handle ctxt;
    ASSERT_TRUE(ctxt.init());
    asn1data::ASN1T_Name name;
    ASN1T_Name_traits::set(ctxt.get(), name, der);
    CBlob back;
    ASN1T_Name_traits::get(name, back);
    EXPECT_EQ(back, der);
    EXPECT_EQ(asn1Encode<ASN1T_Name_traits>(der), der);
}
