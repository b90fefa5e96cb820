// The certificate management protocol's status, failure bits, language-tagged free text, information lists
// and revocation announcements; read from the committed openssl cmp and openssl ts transcripts, and a
// revocation announcement built here read by pyasn1's RFC 4210 module.
#include <string>

#include <gtest/gtest.h>

#include <asn1data/cmp.h>
#include <asn1data/cmpaudit.h>
#include <pki/PKIStatus.h>
#include <winapi/crypt.h>

#include "pki_testing.h"

using namespace Korvel;
using namespace Korvel::ASN1;
using pki_testing::Elements;
using pki_testing::FromHex;
using pki_testing::Hex;
using pki_testing::Thrown;
using pki_testing::Vector;

// Apart from the other files of its unity batch.
namespace status_test {
namespace {

constexpr HRESULT kCodec = static_cast<HRESULT>(CRYPT_E_ASN1_INTERNAL);
constexpr HRESULT kBadUtf8 = static_cast<HRESULT>(CRYPT_E_ASN1_UTF8);
constexpr unsigned int kBadMessageCheck = 1u << 1;
constexpr unsigned int kUnacceptedPolicy = 1u << 15;
constexpr unsigned int kSignerNotTrusted = 1u << 9;

// The free text's wire form through a whole status: the UTF8String contents of its first string.
std::string WireText(const CPKIFreeText &text) {
    CPKIStatusInfo status(granted);
    status.put_statusString(text);
    const std::vector<CBlob> fields = Elements(status.encode());
    const CBlob string = Elements(fields.at(1)).at(0);
    return Hex(string).substr(4);
}

// Decodes one PKIFreeText as the generated codec reads it and parses its strings into target.
HRESULT ParseFreeText(const CBlob &der, CPKIFreeText &target) {
    ASN1BERDecodeBuffer decoder(der.pbData(), der.cbData());
    asn1data::ASN1T_PKIFreeText text;
    asn1data::ASN1C_PKIFreeText control(decoder, text);
    if (control.Decode() < 0) return kCodec;
    return Thrown([&] { CPKIFreeText_Parse(decoder.getCtxtPtr(), target, text); });
}

// One element of short definite length around hex contents.
std::string Tlv(const char *tag, const std::string &contents) {
    return tag + Hex(pki_testing::Bytes({static_cast<unsigned char>(contents.size() / 2)})) + contents;
}

CCertId SomeCertId() {
    CGeneralName issuer;
    issuer.put_dNSName(L"ca.example.ru");
    const unsigned char serial[] = {0x01, 0x02, 0x03};
    return CCertId(issuer, CBigInteger(serial, sizeof serial));
}

}  // namespace

TEST(FailureInfo, KeepsBitNumbersAndTrimsTrailingZeros) {
    const struct {
        unsigned int value;
        const char *der;
    } cases[] = {
        {0, "030100"},
        {1u << 0, "03020780"},
        {1u << 4, "03020308"},
        {kSignerNotTrusted, "0303060040"},
        {1u << 26 | 1u << 1, "03050540000020"},
        {1u << 31,
         "030500"
         "00000001"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.der);
        EXPECT_EQ(Hex(CPKIFailureInfo(c.value).encode()), c.der);
        CPKIFailureInfo back(0xFFFFFFFFu);
        back.decode(FromHex(c.der));
        EXPECT_EQ(back.get_value(), c.value);
    }
    CPKIFailureInfo bits(0);
    bits.put_bit(9, true);
    EXPECT_TRUE(bits.get_bit(9));
    EXPECT_EQ(bits, CPKIFailureInfo(kSignerNotTrusted));
    bits.put_bit(9, false);
    EXPECT_NE(bits, CPKIFailureInfo(kSignerNotTrusted));
    EXPECT_EQ(Thrown([&] { bits.put_bit(32, true); }), E_INVALIDARG);
    EXPECT_EQ(Thrown([&] { (void)bits.get_bit(32); }), E_INVALIDARG);
    EXPECT_EQ(bits.get_value(), 0u);
}

TEST(FreeText, CarriesTheLanguageInsideTheText) {
    const struct {
        CLanguageTag language;
        const wchar_t *text;
        const char *wire;
    } cases[] = {
        {CLanguageTagDefaultRead(), L"Ok", "4F6B"},
        {CLanguageTag(), L"Ok", "E0B881E0B9BE4F6B"},
        {CLanguageTagRuRu(), L"Ok", "E0B881E0B9B2E0B9B5E0B8ADE0B9B2E0B9B5E0B9BE4F6B"},
        {CLanguageTag("EN-us"), L"", "E0B881E0B9A5E0B9AEE0B8ADE0B9B5E0B9B3E0B9BE"},
        {CLanguageTagRuRu(), L"\x041E\x043A", "E0B881E0B9B2E0B9B5E0B8ADE0B9B2E0B9B5E0B9BED09ED0BA"},
        // Without a prefix this text would read as one that never ends.
        {CLanguageTagDefaultRead(), L"\x0E01x", "E0B881E0B8AAE0B9BEE0B88178"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wire);
        const CPKIFreeText text(c.text, c.language);
        EXPECT_EQ(WireText(text), c.wire);
        CPKIStatusInfo status(rejection);
        status.put_statusString(text);
        CPKIStatusInfo back;
        back.decode(status.encode());
        ASSERT_EQ(back.get_statusString().size(), 1u);
        EXPECT_EQ(back.get_statusString().front(), text.front());
    }
}

TEST(FreeText, RefusesTextItCannotReadAndKeepsTheStatus) {
    CPKIStatusInfo status(waiting);
    status.put_failureInfo(CPKIFailureInfo(kBadMessageCheck));
    status.put_statusString(CPKIFreeText(L"kept", CLanguageTagEnUs()));
    const CBlob before = status.encode();
    const struct {
        const char *utf8;  // the contents of one UTF8String of the text
        HRESULT parse;
    } cases[] = {
        {"E0B881", E_INVALIDARG},  // the prefix never ends
        {"E0B881E0B9B2", E_INVALIDARG},  // the text ends inside the tag
        {"E0B881E0B9B2E0BC80", E_INVALIDARG},  // a character outside the block ends the tag
        {"E0B88141E0B9BE", E_INVALIDARG},  // so does a plain letter
        {"C328", kBadUtf8},  // not UTF-8
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.utf8);
        const std::string freeText = Tlv("30", Tlv("0C", c.utf8));
        CPKIFreeText parsed(L"first", CLanguageTagRuRu());
        if (c.parse == kBadUtf8) {
            // The generated decoder already refuses it; the parser alone tells the UTF-8 fault apart.
            EXPECT_EQ(ParseFreeText(FromHex(freeText.c_str()), parsed), kCodec);
            asn1data::ASN1T_PKIFreeText raw;
            const char *strings[] = {"ok", "\xC3\x28"};
            raw.n = 2;
            raw.elem = strings;
            EXPECT_EQ(Thrown([&] { CPKIFreeText_Parse(nullptr, parsed, raw); }), kBadUtf8);
            raw.n = 0;
            raw.elem = nullptr;
        } else {
            EXPECT_EQ(ParseFreeText(FromHex(freeText.c_str()), parsed), c.parse);
            const std::string der = Tlv("30", "020103" + freeText + "03020640");
            EXPECT_EQ(Thrown([&] { status.decode(FromHex(der.c_str())); }), c.parse);
        }
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(status.encode(), before);
    }
}

TEST(FreeText, FindsInsertsAndRemovesByLanguage) {
    EXPECT_EQ(CLanguageTag("RU-RU"), CLanguageTagRuRu());
    EXPECT_EQ(CLanguageTag(L"En-US"), CLanguageTagEnUs());
    EXPECT_NE(CLanguageTag(), CLanguageTagDefaultRead());
    // Bytes above 0x7F are left alone, whatever their sign as a char.
    EXPECT_EQ(CLanguageTag::normalize("A\xC0\xFFz"), "a\xC0\xFFz");

    CPKIFreeText text;
    text.insert(CPKIFreeTextString(L"privet", CLanguageTagRuRu()));
    text.insert(CPKIFreeTextString(L"bare", CLanguageTagDefaultRead()));
    EXPECT_EQ(text.find(CLanguageTagEnUs()), text.end());
    EXPECT_STREQ(text.find(CLanguageTagDefaultRead())->get_value(), L"privet");
    EXPECT_STREQ(static_cast<const CPKIFreeText &>(text).operator const CPKIFreeTextString &().get_value(), L"privet");

    text.insert(CPKIFreeTextString("zdravstvuj", CLanguageTag("ru-RU")));
    text.insert(CPKIFreeTextString(L"bare again", CLanguageTagDefaultRead()));
    ASSERT_EQ(text.size(), 3u);
    EXPECT_STREQ(text.front().get_value(), L"zdravstvuj");
    EXPECT_STREQ(text.back().get_value(), L"bare again");

    text.insert(CPKIFreeTextString(L"hello", CLanguageTagEnUs()));
    text.remove(CLanguageTagRuRu());
    ASSERT_EQ(text.size(), 3u);
    EXPECT_STREQ(text.find(CLanguageTagDefaultRead())->get_value(), L"bare");
    text.remove(CLanguageTagDefaultRead());
    EXPECT_TRUE(text.empty());

    // An empty text converts to an empty string without language.
    const CPKIFreeTextString first = text;
    EXPECT_STREQ(first.get_value(), L"");
    EXPECT_EQ(first.get_language(), CLanguageTagDefaultRead());
}

TEST(StatusInfo, WritesOnlyWhatIsThere) {
    const struct {
        PKIStatusEnum status;
        unsigned int failure;
        const wchar_t *text;
        const char *der;
    } cases[] = {
        {rejection, 0, nullptr, "3003020102"},
        {rejection, 1u << 4, nullptr, "300702010203020308"},
        {granted, 0, L"A", "300802010030030C0141"},
        {static_cast<PKIStatusEnum>(9), 0, nullptr, "3003020109"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.der);
        CPKIStatusInfo status(c.status);
        status.put_failureInfo(CPKIFailureInfo(c.failure));
        if (c.text != nullptr) status.put_statusString(CPKIFreeText(c.text, CLanguageTagDefaultRead()));
        EXPECT_EQ(Hex(status.encode()), c.der);
        CPKIStatusInfo back(waiting);
        back.put_statusString(CPKIFreeText(L"old", CLanguageTagDefaultRead()));
        back.decode(FromHex(c.der));
        EXPECT_EQ(back.get_pkiStatus(), c.status);
        EXPECT_EQ(back.get_failureInfo().get_value(), c.failure);
        EXPECT_EQ(back.get_statusString().size(), c.text != nullptr ? 1u : 0u);
    }
}

TEST(StatusInfo, RefusesBadInputAndKeepsTheObject) {
    CPKIStatusInfo status(rejection);
    status.put_failureInfo(CPKIFailureInfo(kSignerNotTrusted));
    status.put_statusString(CPKIFreeText(L"why", CLanguageTagRuRu()));
    const CBlob der = status.encode();
    const std::string hex = Hex(der);
    CPKIStatusInfo target(waiting);
    const CBlob kept = target.encode();
    for (size_t cut = 0; cut < der.cbData(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(Thrown([&] { target.decode(CBlob(der.pbData(), static_cast<unsigned long>(cut))); }), kCodec);
    }
    const std::string bad[] = {
        "31" + hex.substr(2),  // a SET
        hex.substr(0, 2) + "7F" + hex.substr(4),  // a length past the end
        hex.substr(0, 4) + "0A" + hex.substr(6),  // an ENUMERATED status
        "3007020102"
        "04020640",  // failInfo as an OCTET STRING
    };
    for (const std::string &b : bad) {
        SCOPED_TRACE(b);
        EXPECT_EQ(Thrown([&] { target.decode(FromHex(b.c_str())); }), kCodec);
    }
    EXPECT_EQ(target.encode(), kept);
    CPKIFailureInfo failure(kBadMessageCheck);
    EXPECT_EQ(Thrown([&] { failure.decode(FromHex("0302")); }), kCodec);
    EXPECT_EQ(failure.get_value(), kBadMessageCheck);
}

TEST(InfoTypeAndValue, ListsMatchExactTypeTexts) {
    CInfoTypeAndValueList list;
    list.push_back(CInfoTypeAndValue("1.2.3.4"));
    list.push_back(CInfoTypeAndValue("1.2.03"));
    EXPECT_FALSE(findByOid("1.2.3")(list.front()));
    EXPECT_EQ(list.find("1.2.3"), list.end());
    EXPECT_EQ(list.find("1.2.03"), std::next(list.begin()));

    const CBlob null = FromHex("0500");
    list.insert(CInfoTypeAndValue("1.2.3.4", null));
    list.insert(CInfoTypeAndValue("1.2.5"));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.front().get_infoValue(), null);
    list.remove("1.2.9");
    EXPECT_EQ(list.size(), 3u);
    list.remove("1.2.3.4");
    EXPECT_STREQ(list.front().get_infoType(), "1.2.03");
    EXPECT_NE(CInfoTypeAndValue("1.2.5"), CInfoTypeAndValue("1.2.5", null));
}

TEST(InfoTypeAndValue, EncodesCheckedElementsAndParsesThemBack) {
    // id-it-signKeyPairTypes (a SEQUENCE OF AlgorithmIdentifier) and an unknown type.
    const CBlob algorithms = FromHex("300D300B06092A864886F70D010101");
    CInfoTypeAndValueList list;
    list.push_back(CInfoTypeAndValue("1.3.6.1.5.5.7.4.2"));
    list.push_back(CInfoTypeAndValue("1.3.6.1.5.5.7.4.2", algorithms));
    list.push_back(CInfoTypeAndValue("1.2.3.4", FromHex("0101FF")));

    ASN1BERDecodeBuffer buffer(nullptr, 0);
    asn1data::ASN1T_GenMsgContent content;
    ASN1TavList_Encode(list, content, buffer);
    ASN1BEREncodeBuffer encoder;
    asn1data::ASN1C_GenMsgContent control(encoder, content);
    const int length = control.Encode();
    ASSERT_GT(length, 0);
    EXPECT_EQ(Hex(CBlob(encoder.getMsgPtr(), static_cast<unsigned long>(length))),
              "3031300A06082B06010505070402"
              "301906082B06010505070402" +
                  Hex(algorithms) + "300806032A03040101FF");

    CInfoTypeAndValueList parsed{CInfoTypeAndValue("9.9")};
    ASN1TavList_Parse(content, parsed);
    EXPECT_EQ(parsed, list);
    EXPECT_EQ(parsed.front().get_infoValue().cbData(), 0u);

    const struct {
        const char *type;
        const char *value;
        HRESULT thrown;
    } refused[] = {
        {"1.3.6.1.5.5.7.4.2", "0500", kCodec},  // not the type's syntax
        {"1.3.6.1.5.5.7.4.2", "3005", kCodec},  // cut short
        {"1..2", "0500", E_INVALIDARG},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.value);
        asn1data::ASN1T_GenMsgContent target;
        const CInfoTypeAndValueList one{CInfoTypeAndValue(r.type, FromHex(r.value))};
        EXPECT_EQ(Thrown([&] { ASN1TavList_Encode(one, target, buffer); }), r.thrown);
        EXPECT_EQ(target.count, 0u);
    }
}

TEST(IntegerText, ConvertsFourBytesAndNoMore) {
    ASN1BERDecodeBuffer scratch(nullptr, 0);
    EXPECT_STREQ(DWORDToASN1BigInteger(scratch.getCtxtPtr(), 42), "0x0000002A");
    EXPECT_STREQ(DWORDToASN1BigInteger(scratch.getCtxtPtr(), 0xFFFFFFFFu), "0xFFFFFFFF");
    EXPECT_EQ(ASN1BigIntegerToDWORD("0x0000002A"), 42u);
    EXPECT_EQ(ASN1BigIntegerToDWORD("0x2A"), 42u);
    EXPECT_EQ(ASN1BigIntegerToDWORD("0xFFFFFFFF"), 0xFFFFFFFFu);
    EXPECT_EQ(Thrown([] { ASN1BigIntegerToDWORD("0x0100000000"); }), E_INVALIDARG);
    EXPECT_EQ(Thrown([] { ASN1BigIntegerToDWORD("2A"); }), kCodec);
}

TEST(RevAnnContent, WritesCrlDetailsOnlyWhenThereAreSome) {
    const CDateTime later(2030, 1, 2, 3, 4, 5, 0, 0), since(2024, 6, 7, 8, 9, 10, 0, 0);
    CRevAnnContent bare(revocationWarning, SomeCertId(), later, since);
    const CExtensions none;
    CRevAnnContent withEmpty(bare);
    withEmpty.put_crlDetails(&none);
    EXPECT_EQ(withEmpty.encode(), bare.encode());
    EXPECT_EQ(Hex(bare.encode()),
              "303B020104"
              "3014820D63612E6578616D706C652E7275"
              "0203010203"
              "180F32303330303130323033303430355A180F32303234303630373038303931305A");

    CExtensions details;
    details.push_back(CExtension(CExtCRLReason(keyCompromise)));
    CRevAnnContent full(bare);
    full.put_crlDetails(&details);
    CRevAnnContent back;
    back.put_crlDetails(&none);
    back.decode(full.encode());
    EXPECT_EQ(back.get_status(), revocationWarning);
    EXPECT_EQ(back.get_certId(), SomeCertId());
    EXPECT_EQ(back.get_willBeRevokedAt(), later);
    EXPECT_EQ(back.get_badSinceDate(), since);
    ASSERT_NE(back.get_crlDetails(), nullptr);
    EXPECT_EQ(*back.get_crlDetails(), details);
    back.decode(bare.encode());
    EXPECT_EQ(back.get_crlDetails(), nullptr);

    const CRevAnnContent empty;
    EXPECT_EQ(empty.get_status(), granted);
    EXPECT_EQ(empty.get_willBeRevokedAt(), CDateTime(0L, 0u));
    const CBlob der = full.encode();
    for (size_t cut = 0; cut < der.cbData(); cut += 7)
        EXPECT_EQ(Thrown([&] { back.decode(CBlob(der.pbData(), static_cast<unsigned long>(cut))); }), kCodec);
    EXPECT_EQ(back.encode(), bare.encode());
}

// The statuses and lists openssl cmp and openssl ts wrote.
TEST(StatusPeers, TranscriptsReadAsTheirMakersMeantThem) {
    // ip of the refused ir: body [3] CertRepMessage, its first CertResponse's status.
    const CBlob refused = Vector("protocols/cmp/rejected-ip.der");
    const std::vector<CBlob> response = Elements(Elements(Elements(Elements(Elements(refused)[1])[0]).back())[0]);
    CPKIStatusInfo status;
    status.decode(response.at(1));
    EXPECT_EQ(status.get_pkiStatus(), rejection);
    EXPECT_EQ(status.get_failureInfo().get_value(), kSignerNotTrusted);
    ASSERT_EQ(status.get_statusString().size(), 1u);
    EXPECT_EQ(status.get_statusString().front(), CPKIFreeTextString(L"transcript-refusal", CLanguageTagDefaultRead()));
    EXPECT_EQ(status.encode(), response.at(1));

    // error: body [23] ErrorMsgContent { PKIStatusInfo, errorCode, errorDetails }.
    const std::vector<CBlob> error = Elements(Elements(Elements(Vector("protocols/cmp/error-error.der"))[1])[0]);
    status.decode(error.at(0));
    EXPECT_EQ(status.get_pkiStatus(), rejection);
    EXPECT_STREQ(status.get_statusString().find(CLanguageTagDefaultRead())->get_value(), L"error processing message");
    EXPECT_EQ(status.encode(), error.at(0));
    CPKIFreeText details;
    ASSERT_EQ(ParseFreeText(error.at(2), details), S_OK);
    ASSERT_EQ(details.size(), 2u);
    EXPECT_STREQ(details.front().get_value(), L"CMP routines");
    EXPECT_EQ(details.back().get_language(), CLanguageTagDefaultRead());

    // genm and genp: body [21] / [22] GenMsgContent.
    for (const char *file : {"protocols/cmp/genm-genm.der", "protocols/cmp/genm-genp.der"}) {
        SCOPED_TRACE(file);
        const CBlob body = Elements(Elements(Vector(file))[1])[0];
        ASN1BERDecodeBuffer decoder(body.pbData(), body.cbData());
        asn1data::ASN1T_GenMsgContent content;
        asn1data::ASN1C_GenMsgContent control(decoder, content);
        ASSERT_GE(control.Decode(), 0);
        CInfoTypeAndValueList list;
        ASN1TavList_Parse(content, list);
        EXPECT_EQ(list, CInfoTypeAndValueList{CInfoTypeAndValue("1.3.6.1.5.5.7.4.2")});
    }

    // TimeStampResp: the status first.
    status.decode(Elements(Vector("protocols/tsr-granted.der"))[0]);
    EXPECT_EQ(status.get_pkiStatus(), granted);
    EXPECT_EQ(status.get_failureInfo().get_value(), 0u);
    EXPECT_TRUE(status.get_statusString().empty());
    status.decode(Elements(Vector("protocols/tsr-rejected.der"))[0]);
    EXPECT_EQ(status.get_pkiStatus(), rejection);
    EXPECT_EQ(status.get_failureInfo().get_value(), kUnacceptedPolicy);
    EXPECT_STREQ(static_cast<CPKIFreeTextString>(status.get_statusString()).get_value(),
                 L"Requested policy is not supported.");
}

TEST(StatusPeers, PyasnReadsTheRevocationAnnouncement) {
    PKI_REQUIRE_PEER("python3");
    CExtensions details;
    details.push_back(CExtension(CExtCRLReason(superseded)));
    CRevAnnContent announcement(revocationNotification, SomeCertId(), CDateTime(2031, 5, 6, 7, 8, 9, 0, 0),
                                CDateTime(2025, 1, 1, 0, 0, 0, 0, 0));
    announcement.put_crlDetails(&details);
    const std::string script =
        "import sys\n"
        "from pyasn1.codec.der import decoder\n"
        "from pyasn1.type import namedtype\n"
        "from pyasn1_modules import rfc4210, rfc4211\n"
        "# The module takes CertId from its RFC 2511 stub, where a GeneralName is an OCTET STRING.\n"
        "rfc4210.RevAnnContent.componentType = namedtype.NamedTypes(*[type(t)(t.name,\n"
        "    rfc4211.CertId() if t.name == \"certId\" else t.asn1Object) for t in "
        "rfc4210.RevAnnContent.componentType.namedTypes])\n"
        "v, rest = decoder.decode(bytes.fromhex(sys.argv[1]), asn1Spec=rfc4210.RevAnnContent())\n"
        "assert not rest\n"
        "print(int(v[\"status\"]), v[\"certId\"][\"issuer\"][\"dNSName\"], hex(int(v[\"certId\"][\"serialNumber\"])),\n"
        "      v[\"willBeRevokedAt\"], v[\"badSinceDate\"], len(v[\"crlDetails\"]), "
        "v[\"crlDetails\"][0][\"extnID\"])\n";
    int exit = 0;
    const std::string out =
        pki_testing::Run("/usr/bin/python3 -c '" + script + "' " + Hex(announcement.encode()), exit);
    ASSERT_EQ(exit, 0) << out;
    EXPECT_EQ(out, "5 ca.example.ru 0x10203 20310506070809Z 20250101000000Z 1 2.5.29.21\n");
}

}  // namespace status_test
