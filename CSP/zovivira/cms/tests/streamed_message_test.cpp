// Streamed messages: data messages written and read piece by piece to the octet, output-function failures,
// signed messages streamed with indefinite and definite lengths that OpenSSL verifies and that read back here
// split anywhere, enveloped messages that OpenSSL opens and OpenSSL's that are decrypted here split anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include <zovivira/capi.h>

#include "fresh_process.h"
#include "gost_keys_testing.h"
#include "provider/provider.h"
#include "signed_keys.h"

namespace zt::cms::testing::streamed_message_test {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

using Pieces = std::vector<std::pair<std::string, bool>>;

Pieces HexPieces(const StreamPieces &out) {
    Pieces hex;
    for (const auto &[bytes, final] : out.pieces) hex.emplace_back(zt::testing::ToHex(bytes), final);
    return hex;
}

// Updates of the sizes given in turn (repeated) until the content is sent; the last one final.
DWORD Feed(HCRYPTMSG message, const Bytes &content, const std::vector<size_t> &sizes) {
    size_t at = 0, turn = 0;
    static const BYTE none = 0;
    do {
        const size_t n = std::min(sizes[turn++ % sizes.size()], content.size() - at);
        const bool final = at + n == content.size();
        if (!CryptMsgUpdate(message, n ? content.data() + at : &none, static_cast<DWORD>(n), final))
            return GetLastError();
        at += n;
    } while (at < content.size());
    return 0;
}

// Pieces written to a real file by the output function.
struct FileOutput {
    FILE *file = nullptr;
    static BOOL Write(const void *argument, BYTE *data, DWORD n, BOOL) {
        auto *self = static_cast<FileOutput *>(const_cast<void *>(argument));
        return n == 0 || fwrite(data, 1, n, self->file) == n;
    }
};

TEST(StreamedData, TheEncoderWritesEachPieceExactly) {
    const Bytes ab = FromHex("61 62"), c = FromHex("63");
    struct Case {
        DWORD flags, cbContent;
        bool emptyFinal;
        Pieces expected;
    };
    const std::string header = "3080 06092A864886F70D010701 A080 2480";
    const Case cases[] = {
        {0,
         CMSG_INDEFINITE_LENGTH,
         false,
         {{header, false}, {"04026162", false}, {"040163", false}, {"000000000000", true}}},
        {CMSG_BARE_CONTENT_FLAG,
         CMSG_INDEFINITE_LENGTH,
         false,
         {{"2480", false}, {"04026162", false}, {"040163", false}, {"0000", true}}},
        // The real length announced changes nothing.
        {0, 3, false, {{header, false}, {"04026162", false}, {"040163", false}, {"000000000000", true}}},
        {CMSG_BARE_CONTENT_FLAG,
         CMSG_INDEFINITE_LENGTH,
         true,
         {{"2480", false}, {"04026162", false}, {"040163", false}, {"0400", false}, {"0000", true}}},
    };
    for (const Case &item : cases) {
        StreamPieces out;
        CMSG_STREAM_INFO stream = out.info(item.cbContent);
        Message message(CryptMsgOpenToEncode(kEncoding, item.flags, CMSG_DATA, nullptr, nullptr, &stream));
        ASSERT_TRUE(message);
        EXPECT_TRUE(out.pieces.empty()) << "nothing before the first update";
        ASSERT_TRUE(CryptMsgUpdate(message.get(), ab.data(), 2, FALSE));
        ASSERT_TRUE(CryptMsgUpdate(message.get(), c.data(), 1, !item.emptyFinal));
        if (item.emptyFinal) {
            ASSERT_TRUE(CryptMsgUpdate(message.get(), nullptr, 0, TRUE));
        }
        Pieces expected = item.expected;
        for (auto &piece : expected) piece.first = zt::testing::ToHex(FromHex(piece.first));
        EXPECT_EQ(HexPieces(out), expected);
        EXPECT_EQ(FailureOf([&] { return CryptMsgUpdate(message.get(), c.data(), 1, TRUE); }),
                  static_cast<DWORD>(E_INVALIDARG));
        EXPECT_EQ(ParamFailure(message.get(), CMSG_CONTENT_PARAM, false), static_cast<DWORD>(E_INVALIDARG));
    }
}

TEST(StreamedData, TheDecoderHandsOnEachSegmentAsItArrives) {
    struct Case {
        const char *input;
        bool oneByteEach;
        Pieces expected;
        DWORD error;
    };
    const Case cases[] = {
        {"2480 04026162 040163 0000", false, {{"6162", false}, {"63", true}}, 0},
        {"2480 04026162 040163 0000", true, {{"6162", false}, {"63", false}, {"", true}}, 0},
        // Definite lengths, primitive and constructed, end by their count.
        {"0403616263", false, {{"616263", true}}, 0},
        {"2407 04026162 040163", false, {{"6162", false}, {"63", true}}, 0},
        {"2400", false, {{"", true}}, 0},
        {"2480 0400 0000", true, {{"", false}, {"", true}}, 0},
        // What can never be a data message fails at once, one that ends early at the final update.
        {"3080 0000", false, {}, CRYPT_E_UNEXPECTED_ENCODING},
        {"2480 3000 0000", false, {}, CRYPT_E_UNEXPECTED_ENCODING},
        {"2480 04026162 04", false, {{"6162", false}}, CRYPT_E_UNEXPECTED_ENCODING},
        {"2480 04026162 00", false, {{"6162", false}}, CRYPT_E_UNEXPECTED_ENCODING},
        {"2480 04026162 0001", false, {{"6162", false}}, CRYPT_E_UNEXPECTED_ENCODING},
        {"2480 04056162", false, {}, CRYPT_E_UNEXPECTED_ENCODING},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(std::string(item.input) + (item.oneByteEach ? " byte by byte" : ""));
        const Bytes input = FromHex(item.input);
        StreamPieces out;
        DWORD error = 0;
        Message message(DecodeStreamed(CMSG_DATA, input,
                                       item.oneByteEach ? EveryByte(input.size()) : std::vector<size_t>{}, out, error));
        EXPECT_EQ(error, item.error);
        Pieces expected = item.expected;
        for (auto &piece : expected) piece.first = zt::testing::ToHex(FromHex(piece.first));
        EXPECT_EQ(HexPieces(out), expected);
        if (error == 0) {
            EXPECT_TRUE(Param(message.get(), CMSG_CONTENT_PARAM).empty());
        }
    }
}

TEST(StreamedData, WhatTheEncoderWritesDecodesSplitAnywhere) {
    const Bytes content = Content(700);
    for (DWORD flags : {0u, static_cast<DWORD>(CMSG_BARE_CONTENT_FLAG)}) {
        StreamPieces written;
        CMSG_STREAM_INFO stream = written.info();
        Message encoder(CryptMsgOpenToEncode(kEncoding, flags, CMSG_DATA, nullptr, nullptr, &stream));
        ASSERT_EQ(Feed(encoder.get(), content, {1, 7, 0, 300}), 0u);
        const Bytes message = written.joined();
        const DWORD type = flags ? CMSG_DATA : 0;
        std::vector<std::vector<size_t>> splits = {{}, EveryByte(message.size())};
        for (size_t cut = 1; cut < message.size(); ++cut) splits.push_back({cut});
        for (const auto &cuts : splits) {
            StreamPieces out;
            DWORD error = 0;
            Message decoder(DecodeStreamed(type, message, cuts, out, error));
            ASSERT_EQ(error, 0u) << cuts.size();
            ASSERT_TRUE(out.joined() == content) << cuts.size();
            ASSERT_TRUE(out.endsOnce()) << cuts.size();
        }
    }
}

TEST(StreamedData, AFailingOutputFunctionStopsTheStreamWithItsCode) {
    const Bytes ab = FromHex("61 62");
    for (DWORD code : {0x80070070u, 0u}) {
        StreamPieces out;
        out.failAt = 1;  // the first content piece
        out.failCode = code;
        CMSG_STREAM_INFO stream = out.info();
        Message message(CryptMsgOpenToEncode(kEncoding, 0, CMSG_DATA, nullptr, nullptr, &stream));
        EXPECT_EQ(FailureOf([&] { return CryptMsgUpdate(message.get(), ab.data(), 2, FALSE); }),
                  code ? code : CRYPT_E_MSG_ERROR);
        EXPECT_EQ(FailureOf([&] { return CryptMsgUpdate(message.get(), ab.data(), 2, TRUE); }),
                  code ? code : CRYPT_E_MSG_ERROR);
        EXPECT_EQ(out.pieces.size(), 1u) << "nothing is sent after the failure";

        StreamPieces in;
        in.failAt = 0;
        in.failCode = code;
        DWORD error = 0;
        Message decoder(DecodeStreamed(CMSG_DATA, FromHex("2480 04026162 0000"), {6, 7}, in, error));
        EXPECT_EQ(error, code ? code : CRYPT_E_MSG_ERROR);
        EXPECT_TRUE(in.pieces.empty());
    }
}

TEST(StreamedData, OpensslReadsWhatIsStreamedIntoAFile) {
    if (!OpensslPeer()) GTEST_SKIP();
    TempFolder folder;
    for (size_t size : {size_t{0}, size_t{1}, size_t{1} << 20}) {
        const Bytes content = Content(size);
        FileOutput output{fopen((folder / "data.p7").c_str(), "wb")};
        CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, &FileOutput::Write, &output};
        Message message(CryptMsgOpenToEncode(kEncoding, 0, CMSG_DATA, nullptr, nullptr, &stream));
        ASSERT_EQ(Feed(message.get(), content, {1, 7, 4097}), 0u);
        fclose(output.file);
        ASSERT_EQ(
            std::system(("openssl cms -data_out -inform DER -in " + folder / "data.p7" + " -out " + folder / "data.out")
                            .c_str()),
            0)
            << size;
        EXPECT_TRUE(ReadFile(folder / "data.out") == content) << size;
    }
}

// ---- signed ----

struct StreamedSigning {
    DWORD flags = 0;
    bool definite = false;
    std::vector<size_t> sizes{4097};
};

// A signed message streamed into a file; *error is the first failure (0 for none).
Bytes SignStreamed(const CMSG_SIGNED_ENCODE_INFO &info, const Bytes &content, const StreamedSigning &how,
                   const std::string &path, DWORD &error, DWORD cbContent = 0xFFFFFFFFu) {
    FileOutput output{fopen(path.c_str(), "wb")};
    CMSG_STREAM_INFO stream{how.definite ? (cbContent != 0xFFFFFFFFu ? cbContent : static_cast<DWORD>(content.size()))
                                         : CMSG_INDEFINITE_LENGTH,
                            &FileOutput::Write, &output};
    Message message(CryptMsgOpenToEncode(kEncoding, how.flags, CMSG_SIGNED, &info, nullptr, &stream));
    error = message ? Feed(message.get(), content, how.sizes) : GetLastError();
    fclose(output.file);
    return ReadFile(path);
}

DWORD Control(HCRYPTMSG message, DWORD type, const void *para) {
    return FailureOf([&] { return CryptMsgControl(message, 0, type, para); });
}

// Reads a streamed signed message back through the streamed decoder cut at the offsets and checks the content,
// the signer and both verification controls.
void ExpectReadsBack(const Bytes &message, const std::vector<size_t> &cuts, const Bytes &content,
                     const TestSigner &signer, DWORD flags) {
    StreamPieces out;
    DWORD error = 0;
    const bool detached = flags & CMSG_DETACHED_FLAG;
    if (detached && !cuts.empty()) {
        // A detached SignedData comes whole in one final update.
        Message refused(DecodeStreamed(0, message, {message.size() - 1}, out, error, CMSG_DETACHED_FLAG));
        EXPECT_EQ(error, static_cast<DWORD>(E_INVALIDARG));
        return;
    }
    Message decoder(DecodeStreamed(flags & CMSG_BARE_CONTENT_FLAG ? CMSG_SIGNED : 0, message, cuts, out, error,
                                   detached ? CMSG_DETACHED_FLAG : 0));
    ASSERT_EQ(error, 0u);
    if (detached) {
        ASSERT_EQ(Feed(decoder.get(), content, {977}), 0u);
    } else {
        ASSERT_TRUE(out.joined() == content);
    }
    ASSERT_TRUE(out.endsOnce());
    DWORD count = 0, size = sizeof count;
    ASSERT_TRUE(CryptMsgGetParam(decoder.get(), CMSG_SIGNER_COUNT_PARAM, 0, &count, &size));
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(Control(decoder.get(), CMSG_CTRL_VERIFY_SIGNATURE, signer.context->pCertInfo), 0u);
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para{sizeof para, 0, 0, CMSG_VERIFY_SIGNER_CERT,
                                            const_cast<CERT_CONTEXT *>(signer.context)};
    EXPECT_EQ(Control(decoder.get(), CMSG_CTRL_VERIFY_SIGNATURE_EX, &para), 0u);
    EXPECT_TRUE(Param(decoder.get(), CMSG_CERT_PARAM, 0) == signer.certificate);
}

// A ContentInfo of type id-signedData with definite lengths around a bare SignedData.
Bytes Wrapped(const Bytes &bare) {
    auto header = [](BYTE tag, size_t n) {
        Bytes out{tag};
        if (n < 0x80) {
            out.push_back(static_cast<BYTE>(n));
        } else {
            Bytes octets;
            for (size_t rest = n; rest; rest >>= 8) octets.insert(octets.begin(), static_cast<BYTE>(rest));
            out.push_back(static_cast<BYTE>(0x80 | octets.size()));
            out.insert(out.end(), octets.begin(), octets.end());
        }
        return out;
    };
    Bytes inner = header(0xA0, bare.size());
    inner.insert(inner.end(), bare.begin(), bare.end());
    Bytes body = FromHex("06 09 2A 86 48 86 F7 0D 01 07 02");
    body.insert(body.end(), inner.begin(), inner.end());
    Bytes whole = header(0x30, body.size());
    whole.insert(whole.end(), body.begin(), body.end());
    return whole;
}

TEST(StreamedSigned, OpensslVerifiesEveryFormAndItReadsBackSplitAnywhere) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        TempFolder folder;
        std::mt19937 random(109);
        for (KeyKind kind : {KeyKind::Gost256, KeyKind::Gost512, KeyKind::Rsa2048}) {
            TestSigner signer = MakeSigner(kind);
            SCOPED_TRACE(signer.keyOid);
            CMSG_SIGNER_ENCODE_INFO signerInfo = SignerInfoFor(signer);
            CERT_BLOB cert = BlobOf(signer.certificate);
            const CMSG_SIGNED_ENCODE_INFO info = EncodeInfo(&signerInfo, 1, &cert, 1);
            // The empty and one-octet contents once; each key kind with a content of several updates.
            const std::vector<size_t> sizes =
                kind == KeyKind::Gost256 ? std::vector<size_t>{0, 1, 5000} : std::vector<size_t>{5000};
            for (size_t size : sizes) {
                const Bytes content = Content(size);
                for (DWORD flags :
                     {0u, static_cast<DWORD>(CMSG_DETACHED_FLAG), static_cast<DWORD>(CMSG_BARE_CONTENT_FLAG)}) {
                    for (bool definite : {false, true}) {
                        SCOPED_TRACE(std::to_string(size) + " flags " + std::to_string(flags) +
                                     (definite ? " definite" : " indefinite"));
                        DWORD error = 0;
                        const Bytes message =
                            SignStreamed(info, content, {flags, definite, {1, 7, 4097}}, folder / "signed.p7s", error);
                        ASSERT_EQ(error, 0u);
                        const bool bare = flags & CMSG_BARE_CONTENT_FLAG;
                        if ((flags & CMSG_DETACHED_FLAG) && size > 1) {
                            EXPECT_TRUE(std::search(message.begin(), message.end(), content.begin(), content.end()) ==
                                        message.end())
                                << "a detached stream sends no content";
                        }
                        if (definite) {
                            // Definite lengths throughout: the encoding is DER.
                            const Bytes whole = bare ? Wrapped(message) : message;
                            WriteFile(folder / "definite.der", whole);
                            EXPECT_EQ(std::system(("openssl asn1parse -inform DER -in " + folder / "definite.der" +
                                                   " | grep -q 'l=inf'")
                                                      .c_str()),
                                      256);
                        }
                        Bytes recovered;
                        const bool detached = flags & CMSG_DETACHED_FLAG;
                        EXPECT_TRUE(OpensslVerifies(bare ? Wrapped(message) : message, {signer.certificate}, &recovered,
                                                    detached ? &content : nullptr));
                        if (!detached) {
                            EXPECT_TRUE(recovered == content);
                        }
                        // Whole, byte by byte and at random cuts for the small ones.
                        std::vector<std::vector<size_t>> splits = {{}};
                        if (size < 2) splits.push_back(EveryByte(message.size()));
                        for (int i = 0; i < 6; ++i) {
                            std::vector<size_t> cuts;
                            for (size_t at = 1 + random() % 97; at < message.size(); at += 1 + random() % 997)
                                cuts.push_back(at);
                            splits.push_back(cuts);
                        }
                        for (const auto &cuts : splits) ExpectReadsBack(message, cuts, content, signer, flags);
                    }
                }
            }
            ReleaseSigner(signer);
        }
    });
}

TEST(StreamedSigned, BrokenFramesFailAtTheUpdateThatShowsThem) {
    const std::string head = "3080 020101 3100 3080 06092A864886F70D010701";
    struct Case {
        std::string input;
        bool final;  // false: the update that shows the fault is not the last
    };
    const Case cases[] = {
        {"3080 020101 3000 0000", false},  // a SEQUENCE where the digest algorithms stand
        {head + " 0000 3100 0000", false},  // no eContent: nothing to stream
        {head + " A080 3080", false},  // eContent that is no OCTET STRING
        {head + " A080 2480 3000", false},  // a segment that is no OCTET STRING
        {head + " A080 2480 0400 0001", false},  // broken end of the content
        {head, true},  // ended inside the header
        {head + " A080 2480 04056162", true},  // a segment past the end
        {head + " A080 2480 0400 000000000000", true},  // no signerInfos after the content
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.input);
        const Bytes input = FromHex(item.input);
        StreamPieces out;
        CMSG_STREAM_INFO stream = out.info();
        Message message(CryptMsgOpenToDecode(kEncoding, 0, CMSG_SIGNED, 0, nullptr, &stream));
        EXPECT_EQ(FailureOf([&] {
                      return CryptMsgUpdate(message.get(), input.data(), static_cast<DWORD>(input.size()), item.final);
                  }),
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // Later input is refused with the same code and not kept.
        const Bytes tail(4096, 0x04);
        EXPECT_EQ(FailureOf([&] { return CryptMsgUpdate(message.get(), tail.data(), 4096, FALSE); }),
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

// The size of the element at `at` whose length takes at most one length octet after 0x81/0x82 forms.
size_t TagLengthSizeOf(const Bytes &der, size_t at) {
    const BYTE first = der[at + 1];
    if (first < 0x80) return 2 + first;
    size_t length = 0;
    for (int i = 0; i < (first & 0x7F); ++i) length = length << 8 | der[at + 2 + i];
    return 2 + (first & 0x7F) + length;
}

// Runs the body in a fresh process with a GOST R 34.10-2012 256-bit signer whose certificate the message carries.
using SignerBody = std::function<void(const TestSigner &, const CMSG_SIGNED_ENCODE_INFO &, TempFolder &)>;
void WithGostSigner(const SignerBody &body) {
    zt::provider::testing::RunInFreshProcess([&] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        TempFolder folder;
        TestSigner signer = MakeSigner(KeyKind::Gost256);
        CMSG_SIGNER_ENCODE_INFO signerInfo = SignerInfoFor(signer);
        CERT_BLOB cert = BlobOf(signer.certificate);
        const CMSG_SIGNED_ENCODE_INFO info = EncodeInfo(&signerInfo, 1, &cert, 1);
        body(signer, info, folder);
        ReleaseSigner(signer);
    });
}

TEST(StreamedSigned, DefiniteLengthsAreKeptOrRefused) {
    REQUIRE_PEERS();
    WithGostSigner([](const TestSigner &, const CMSG_SIGNED_ENCODE_INFO &info, TempFolder &folder) {
        const Bytes content = Content(100);
        DWORD error = 0;
        const Bytes header = SignStreamed(info, Bytes(content.begin(), content.begin() + 1), {0, true},
                                          folder / "empty.p7s", error, 100);
        // One octet too few: the final update fails and no footer follows the content sent.
        const Bytes shortOne = SignStreamed(info, Bytes(content.begin(), content.end() - 1), {0, true, {60}},
                                            folder / "short.p7s", error, 100);
        EXPECT_EQ(error, static_cast<DWORD>(E_INVALIDARG));
        EXPECT_EQ(shortOne.size(), header.size() - 1 + 99);
        // One too many: the update that passes the count fails and sends nothing.
        Bytes longer = content;
        longer.push_back(0);
        const Bytes longOne = SignStreamed(info, longer, {0, true, {60}}, folder / "long.p7s", error, 100);
        EXPECT_EQ(error, static_cast<DWORD>(E_INVALIDARG));
        EXPECT_EQ(longOne.size(), header.size() - 1 + 60);

        // ECDSA signatures change length from one signing to the next: refused when the stream is opened.
        TestSigner ec = MakeSigner(KeyKind::EcP256);
        CMSG_SIGNER_ENCODE_INFO ecInfo = SignerInfoFor(ec);
        const CMSG_SIGNED_ENCODE_INFO ecSigned = EncodeInfo(&ecInfo, 1);
        StreamPieces out;
        CMSG_STREAM_INFO stream = out.info(100);
        SetLastError(0);
        EXPECT_EQ(CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &ecSigned, nullptr, &stream), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
        stream = out.info();
        Message indefinite(CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &ecSigned, nullptr, &stream));
        EXPECT_TRUE(indefinite);
        ReleaseSigner(ec);
    });
}

TEST(StreamedSigned, AStreamWithoutSignersCarriesItsContent) {
    if (!OpensslPeer()) GTEST_SKIP();
    TempFolder folder;
    const CMSG_SIGNED_ENCODE_INFO info = EncodeInfo(nullptr, 0);
    const Bytes content = Content(300);
    DWORD error = 0;
    const Bytes message = SignStreamed(info, content, {}, folder / "none.p7s", error);
    ASSERT_EQ(error, 0u);
    EXPECT_EQ(
        std::system(("openssl cms -cmsout -print -inform DER -in " + folder / "none.p7s" + " >/dev/null").c_str()), 0);
    StreamPieces out;
    Message decoder(DecodeStreamed(0, message, {5, 50}, out, error));
    ASSERT_EQ(error, 0u);
    EXPECT_TRUE(out.joined() == content);
    EXPECT_TRUE(out.endsOnce());
}

TEST(StreamedSigned, PrimitiveContentPassesAsItArrives) {
    REQUIRE_PEERS();
    WithGostSigner([](const TestSigner &signer, const CMSG_SIGNED_ENCODE_INFO &info, TempFolder &folder) {
        const Bytes content = Content(1000);
        DWORD error = 0;
        const Bytes bare = SignStreamed(info, content, {CMSG_BARE_CONTENT_FLAG, true}, folder / "p.p7s", error);
        ASSERT_EQ(error, 0u);
        const size_t header = std::search(bare.begin(), bare.end(), content.begin(), content.end()) - bare.begin();
        std::vector<size_t> cuts{header};
        for (size_t at = header + 300; at < bare.size(); at += 300) cuts.push_back(at);
        StreamPieces out;
        Message decoder(DecodeStreamed(CMSG_SIGNED, bare, cuts, out, error));
        ASSERT_EQ(error, 0u);
        std::vector<std::pair<size_t, bool>> sizes;
        for (const auto &[bytes, final] : out.pieces) sizes.emplace_back(bytes.size(), final);
        const std::vector<std::pair<size_t, bool>> expected = {
            {0, false}, {300, false}, {300, false}, {300, false}, {100, true}};
        EXPECT_EQ(sizes, expected);
        EXPECT_EQ(Control(decoder.get(), CMSG_CTRL_VERIFY_SIGNATURE, signer.context->pCertInfo), 0u);
    });
}

// A signed stream read back through the streamed decoder cut at the offsets: all of the content, ended once and
// handed on in pieces no larger than the shift bound, under a signature that verifies.
void ExpectStreamsSignedContent(const Bytes &message, const std::vector<size_t> &cuts, const Bytes &content,
                                const CERT_INFO *signer) {
    StreamPieces out;
    DWORD error = 0;
    Message decoder(DecodeStreamed(0, message, cuts, out, error));
    ASSERT_EQ(error, 0u) << std::hex << error;
    ASSERT_TRUE(out.joined() == content);
    EXPECT_TRUE(out.endsOnce());
    size_t largest = 0;
    for (const auto &piece : out.pieces) largest = std::max(largest, piece.first.size());
    EXPECT_LE(largest, size_t{1} << 20) << "content is handed on as it arrives";
    EXPECT_EQ(Control(decoder.get(), CMSG_CTRL_VERIFY_SIGNATURE, signer), 0u);
}

TEST(StreamedSigned, ThreeMebibytesCrossTheShiftBoundAtRandomCuts) {
    REQUIRE_PEERS();
    WithGostSigner([](const TestSigner &signer, const CMSG_SIGNED_ENCODE_INFO &info, TempFolder &folder) {
        const Bytes content = Content(3 << 20);
        // One segment of 3 MiB, 64 KiB segments, and one primitive string.
        const StreamedSigning forms[] = {{0, false, {content.size()}}, {0, false, {65536}}, {0, true, {65536}}};
        const unsigned seed = 108109;
        std::mt19937 random(seed);
        for (const StreamedSigning &form : forms) {
            DWORD error = 0;
            const Bytes message = SignStreamed(info, content, form, folder / "big.p7s", error);
            ASSERT_EQ(error, 0u);
            std::vector<size_t> cuts;
            for (size_t at = random() % 1000; at < message.size(); at += 1 + random() % 200000) cuts.push_back(at);
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(cuts.size()) + " cuts");
            ASSERT_NO_FATAL_FAILURE(ExpectStreamsSignedContent(message, cuts, content, signer.context->pCertInfo));
        }
    });
}

TEST(StreamedSigned, BerVariantsReadTheSameWay) {
    REQUIRE_PEERS();
    WithGostSigner([](const TestSigner &signer, const CMSG_SIGNED_ENCODE_INFO &info, TempFolder &folder) {
        const Bytes content = Content(300);
        DWORD error = 0;
        // Bare, indefinite, with empty segments between the others.
        const Bytes streamed =
            SignStreamed(info, content, {CMSG_BARE_CONTENT_FLAG, false, {0, 100}}, folder / "ber.p7s", error);
        ASSERT_EQ(error, 0u);
        // The digest algorithms SET with an indefinite length.
        Bytes indefiniteSet(streamed.begin(), streamed.begin() + 5);
        const size_t setLength = streamed[6];
        indefiniteSet.insert(indefiniteSet.end(), {0x31, 0x80});
        indefiniteSet.insert(indefiniteSet.end(), streamed.begin() + 7, streamed.begin() + 7 + setLength);
        indefiniteSet.insert(indefiniteSet.end(), {0x00, 0x00});
        indefiniteSet.insert(indefiniteSet.end(), streamed.begin() + 7 + setLength, streamed.end());
        // The content as a constructed OCTET STRING of definite length: its segments counted, its end octets gone.
        const Bytes open = FromHex("A0 80 24 80");
        const size_t start = std::search(streamed.begin(), streamed.end(), open.begin(), open.end()) - streamed.begin();
        size_t end = start + 4;
        while (streamed[end] == 0x04) end += TagLengthSizeOf(streamed, end);
        Bytes definiteString(streamed.begin(), streamed.begin() + start + 2);
        const size_t segments = end - start - 4;
        definiteString.insert(definiteString.end(),
                              {0x24, 0x82, static_cast<BYTE>(segments >> 8), static_cast<BYTE>(segments)});
        definiteString.insert(definiteString.end(), streamed.begin() + start + 4, streamed.begin() + end);
        definiteString.insert(definiteString.end(), streamed.begin() + end + 2, streamed.end());
        for (const Bytes *variant : std::vector<const Bytes *>{&streamed, &indefiniteSet, &definiteString}) {
            for (const auto &cuts : {std::vector<size_t>{}, EveryByte(variant->size())}) {
                StreamPieces out;
                Message decoder(DecodeStreamed(CMSG_SIGNED, *variant, cuts, out, error));
                ASSERT_EQ(error, 0u);
                EXPECT_TRUE(out.joined() == content);
                EXPECT_TRUE(out.endsOnce());
                EXPECT_EQ(Control(decoder.get(), CMSG_CTRL_VERIFY_SIGNATURE, signer.context->pCertInfo), 0u);
            }
            Message whole(DecodeWhole(CMSG_SIGNED, *variant, error));
            ASSERT_EQ(error, 0u);
            EXPECT_TRUE(Param(whole.get(), CMSG_CONTENT_PARAM) == content);
            EXPECT_EQ(Control(whole.get(), CMSG_CTRL_VERIFY_SIGNATURE, signer.context->pCertInfo), 0u);
        }
    });
}

// ---- enveloped ----

// An enveloped message streamed in updates of the sizes given; *error is the first failure (0 for none).
Bytes EnvelopeStreamed(const CMSG_ENVELOPED_ENCODE_INFO &info, const Bytes &content, const std::vector<size_t> &sizes,
                       DWORD flags, StreamPieces &out, DWORD &error) {
    CMSG_STREAM_INFO stream = out.info(static_cast<DWORD>(content.size()));  // a real length changes nothing
    Message message(CryptMsgOpenToEncode(kEncoding, flags, CMSG_ENVELOPED, &info, nullptr, &stream));
    error = message ? Feed(message.get(), content, sizes) : GetLastError();
    return out.joined();
}

CMSG_ENVELOPED_ENCODE_INFO EnvelopeTo(const char *cipher, PCERT_INFO *recipient) {
    CMSG_ENVELOPED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>(cipher);
    info.cRecipients = 1;
    info.rgpRecipients = recipient;
    return info;
}

// Random ascending cut points of a message, the seed printed by the caller.
std::vector<size_t> RandomCuts(std::mt19937 &random, size_t size) {
    std::vector<size_t> cuts;
    for (size_t at = 0;;) {
        at += 1 + random() % 700;
        if (at >= size) return cuts;
        cuts.push_back(at);
    }
}

// A streamed decoder fed the message in the pieces, a decrypt control tried after every update until the
// header has come (through the description of parameter 36); what it decrypts is checked against the plain
// content.
void ExpectDecryptsAsItArrives(const Bytes &message, const Bytes &plain, HCRYPTPROV provider, size_t piece) {
    StreamPieces out;
    CMSG_STREAM_INFO stream = out.info();
    Message decoder(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, &stream));
    bool keyed = false;
    size_t piecesBeforeEnd = 0;
    for (size_t at = 0; at < message.size(); at += piece) {
        const size_t n = std::min(piece, message.size() - at);
        const bool final = at + n == message.size();
        if (final) piecesBeforeEnd = out.pieces.size();
        ASSERT_TRUE(CryptMsgUpdate(decoder.get(), message.data() + at, static_cast<DWORD>(n), final))
            << std::hex << GetLastError();
        if (!keyed && !final) {
            const DWORD control = DecryptTransport(decoder.get(), provider, 0, true);
            keyed = control == 0;
            if (!keyed) {
                ASSERT_EQ(control, CRYPT_E_STREAM_MSG_NOT_READY);
            }
        }
    }
    ASSERT_TRUE(keyed);
    EXPECT_GE(piecesBeforeEnd, 2u);  // content went on before the message had ended
    // A second key after the end, through the recipient described again, adds nothing.
    ASSERT_EQ(DecryptTransport(decoder.get(), provider, 0, true), 0u);
    EXPECT_TRUE(out.endsOnce());
    EXPECT_TRUE(out.joined() == plain);
}

TEST(StreamedEnveloped, OpensslOpensWhatIsStreamedAndItDecryptsBackSplitAnywhere) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        Peer peer;
        PeerRecipient theirs(peer, "stream256", "gost2012_256");
        OurRecipient ours = MakeOurRecipient(peer, PROV_GOST_2012_512, "stream-512", "1.2.643.7.1.1.3.3", "gost2012_512");
        ASSERT_TRUE(theirs.context != nullptr);
        ASSERT_TRUE(peer.Run("x509 -in " + ours.certificatePem + " -outform DER -out " + (peer / "ours.der")));
        const Bytes ourDer = ReadFile(peer / "ours.der");
        PCCERT_CONTEXT ourCert = CertCreateCertificateContext(kEncoding, ourDer.data(), static_cast<DWORD>(ourDer.size()));
        ASSERT_NE(ourCert, nullptr);
        BYTE value[] = {0x0C, 0x03, 'a', 'b', 'c'};
        CRYPT_ATTR_BLOB values[] = {{sizeof value, value}};
        CRYPT_ATTRIBUTE attribute{const_cast<char *>("1.2.840.113549.1.9.2"), 1, values};
        const unsigned seed = std::random_device()();
        std::mt19937 random(seed);
        SCOPED_TRACE("seed " + std::to_string(seed));
        struct Case {
            size_t size;
            std::vector<size_t> updates;
        };
        const Case cases[] = {{0, {1}}, {1, {1}}, {5000, {1, 7, 4097}}, {1 << 20, {65536}}};
        for (const char *cipher : {kGost89, kMagma, kKuznyechik}) {
            for (const Case &c : cases) {
                for (DWORD flags : {0u, static_cast<DWORD>(CMSG_BARE_CONTENT_FLAG)}) {
                    SCOPED_TRACE(std::string(cipher) + " " + std::to_string(c.size) + " flags " + std::to_string(flags));
                    const Bytes plain = Content(c.size);
                    PCERT_INFO recipient = theirs.context->pCertInfo;
                    CMSG_ENVELOPED_ENCODE_INFO info = EnvelopeTo(cipher, &recipient);
                    info.cUnprotectedAttr = flags ? 1 : 0;
                    info.rgUnprotectedAttr = &attribute;
                    StreamPieces out;
                    DWORD error = 0;
                    Bytes message = EnvelopeStreamed(info, plain, c.updates, flags, out, error);
                    ASSERT_EQ(error, 0u) << std::hex << error;
                    // The header ends with the open encryptedContent, every update is one segment of its own
                    // length, and only the footer is final.
                    ASSERT_GE(out.pieces.size(), 3u);
                    const Bytes &header = out.pieces.front().first;
                    EXPECT_EQ(Bytes(header.end() - 2, header.end()), FromHex("A0 80"));
                    size_t segments = 0;
                    for (size_t i = 1; i + 1 < out.pieces.size(); ++i) {
                        EXPECT_EQ(out.pieces[i].first[0], 0x04);
                        EXPECT_FALSE(out.pieces[i].second);
                        ++segments;
                    }
                    size_t updates = 0;
                    for (size_t sent = 0, turn = 0; updates == 0 || sent < c.size; ++updates)
                        sent += std::min(c.updates[turn++ % c.updates.size()], c.size - sent);
                    EXPECT_EQ(segments, updates);
                    const Bytes &footer = out.pieces.back().first;
                    EXPECT_TRUE(out.endsOnce());
                    EXPECT_EQ(Bytes(footer.begin(), footer.begin() + 4), Bytes(4, 0));
                    if (flags) {  // the unprotected attributes between the ends, the EnvelopedData's alone after them
                        EXPECT_EQ(footer.at(4), 0xA1);
                        EXPECT_EQ(Bytes(footer.end() - 3, footer.end()), FromHex("63 00 00"));
                    } else {
                        EXPECT_EQ(footer, Bytes(10, 0));
                    }
                    if (flags)  // the bare form in a ContentInfo made here
                        message = Cat({FromHex("30 80 06 09 2A 86 48 86 F7 0D 01 07 03 A0 80"), message, Bytes(4, 0)});
                    if (c.size <= 5000) {
                        Bytes opened;
                        ASSERT_TRUE(theirs.Opens(peer, message, &opened));
                        ExpectOpened(opened, plain, cipher);
                    }
                }
                // The same content to our key, read back through the streamed decoder cut at random, the
                // decrypt control after the last update: then the whole content comes in one final piece.
                SCOPED_TRACE(std::string(cipher) + " " + std::to_string(c.size) + " ours");
                const Bytes plain = Content(c.size);
                PCERT_INFO recipient = ourCert->pCertInfo;
                StreamPieces made;
                DWORD error = 0;
                const Bytes message = EnvelopeStreamed(EnvelopeTo(cipher, &recipient), plain, c.updates, 0, made, error);
                ASSERT_EQ(error, 0u) << std::hex << error;
                StreamPieces out;
                Message decoder(DecodeStreamed(0, message, RandomCuts(random, message.size()), out, error));
                ASSERT_EQ(error, 0u) << std::hex << error;
                EXPECT_TRUE(out.pieces.empty());
                ASSERT_EQ(DecryptTransport(decoder.get(), ours.provider, 0, true), 0u);
                ASSERT_EQ(out.pieces.size(), 1u);
                EXPECT_TRUE(out.pieces[0].second);
                EXPECT_TRUE(out.joined() == plain);
            }
        }
        CertFreeCertificateContext(ourCert);
        CryptReleaseContext(ours.provider, 0);
    });
}

TEST(StreamedEnveloped, OpensslMessagesDecryptSplitAnywhere) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        Peer peer;
        OurRecipient ours[] = {
            MakeOurRecipient(peer, PROV_GOST_2012_256, "sdec-256", "1.2.643.7.1.1.3.2", "gost2012_256"),
            MakeOurRecipient(peer, PROV_GOST_2012_512, "sdec-512", "1.2.643.7.1.1.3.3", "gost2012_512"),
        };
        const unsigned seed = std::random_device()();
        std::mt19937 random(seed);
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Bytes plain = Content(5000);
        WriteFile(peer / "plain", plain);
        const std::pair<const char *, const char *> ciphers[] = {
            {"gost89", kGost89}, {"magma-ctr-acpkm", kMagma}, {"kuznyechik-ctr-acpkm", kKuznyechik}};
        for (const OurRecipient &r : ours) {
            for (const auto &[name, oid] : ciphers) {
                for (const char *form : {"-stream", ""}) {
                    SCOPED_TRACE(r.certificatePem + " " + name + " " + form);
                    ASSERT_TRUE(peer.Run(std::string("cms -encrypt -binary ") + form + " -" + name + " -in " +
                                         (peer / "plain") + " -outform DER -out " + (peer / "theirs.der") + " " +
                                         r.certificatePem));
                    const Bytes file = ReadFile(peer / "theirs.der");
                    for (const std::vector<size_t> &cuts :
                         {std::vector<size_t>{}, EveryByte(file.size()), RandomCuts(random, file.size())}) {
                        StreamPieces out;
                        DWORD error = 0;
                        Message decoder(DecodeStreamed(0, file, cuts, out, error));
                        ASSERT_EQ(error, 0u) << std::hex << error;
                        // The algorithm with its parameters, as the file carries it.
                        const Bytes blob = Param(decoder.get(), CMSG_ENVELOPE_ALGORITHM_PARAM);
                        ASSERT_GE(blob.size(), sizeof(CRYPT_ALGORITHM_IDENTIFIER));
                        EXPECT_STREQ(reinterpret_cast<const CRYPT_ALGORITHM_IDENTIFIER *>(blob.data())->pszObjId, oid);
                        EXPECT_TRUE(Param(decoder.get(), CMSG_CONTENT_PARAM).empty());
                        ASSERT_EQ(DecryptTransport(decoder.get(), r.provider, 0, cuts.size() % 2 == 1), 0u);
                        EXPECT_TRUE(out.endsOnce());
                        EXPECT_TRUE(out.joined() == plain);
                    }
                    // A key given once the header is there: the content comes as it arrives.
                    ASSERT_NO_FATAL_FAILURE(ExpectDecryptsAsItArrives(file, plain, r.provider, 512));
                }
            }
        }
        for (OurRecipient &r : ours) CryptReleaseContext(r.provider, 0);
    });
}

TEST(StreamedEnveloped, EdgesAndRefusals) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        Peer peer;
        PeerRecipient theirs(peer, "edge256", "gost2012_256");
        ASSERT_TRUE(theirs.context != nullptr);
        PCERT_INFO recipient = theirs.context->pCertInfo;
        const CMSG_ENVELOPED_ENCODE_INFO info = EnvelopeTo(kGost89, &recipient);
        // No stream information, and no output function in it.
        CMSG_STREAM_INFO empty{CMSG_INDEFINITE_LENGTH, nullptr, nullptr};
        EXPECT_EQ(CryptMsgOpenToDecode(kEncoding, 0, CMSG_ENVELOPED, 0, nullptr, &empty), nullptr);
        EXPECT_EQ(CryptMsgOpenToEncode(kEncoding, 0, CMSG_ENVELOPED, &info, nullptr, &empty), nullptr);
        // The pieces of a two-update stream, a final update of zero bytes giving 04 00; nothing before the first
        // update; the whole encoding refused; no update after the final one.
        StreamPieces out;
        CMSG_STREAM_INFO stream = out.info();
        Message encoder(CryptMsgOpenToEncode(kEncoding, 0, CMSG_ENVELOPED, &info, nullptr, &stream));
        ASSERT_TRUE(encoder);
        EXPECT_TRUE(out.pieces.empty());
        const BYTE abc[] = {'a', 'b', 'c'};
        ASSERT_TRUE(CryptMsgUpdate(encoder.get(), abc, 3, FALSE));
        ASSERT_TRUE(CryptMsgUpdate(encoder.get(), abc, 0, TRUE));
        ASSERT_EQ(out.pieces.size(), 4u);
        EXPECT_EQ(Bytes(out.pieces[1].first.begin(), out.pieces[1].first.begin() + 2), FromHex("04 03"));
        EXPECT_NE(Bytes(out.pieces[1].first.begin() + 2, out.pieces[1].first.end()), Bytes(abc, abc + 3));
        EXPECT_EQ(out.pieces[2].first, FromHex("04 00"));
        EXPECT_EQ(out.pieces[3], std::make_pair(Bytes(10, 0), true));
        DWORD size = 0;
        EXPECT_EQ(FailureOf([&] { return CryptMsgGetParam(encoder.get(), CMSG_CONTENT_PARAM, 0, nullptr, &size); }),
                  FailureOf([&] { return CryptMsgUpdate(encoder.get(), abc, 3, TRUE); }));
        EXPECT_EQ(out.pieces.size(), 4u);
        Bytes message = out.joined();
        WriteFile(peer / "edge.der", message);
        Bytes opened;
        ASSERT_TRUE(theirs.Opens(peer, message, &opened));
        EXPECT_EQ(opened, Bytes(abc, abc + 3));

        // The decoder: parameter 15 and a decrypt control before the header is whole, a message without
        // encryptedContent, an update after the final one.
        StreamPieces read;
        DWORD error = 0;
        CMSG_STREAM_INFO readStream = read.info();
        Message decoder(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, &readStream));
        ASSERT_TRUE(CryptMsgUpdate(decoder.get(), message.data(), 40, FALSE));
        EXPECT_EQ(FailureOf([&] {
                      return CryptMsgGetParam(decoder.get(), CMSG_ENVELOPE_ALGORITHM_PARAM, 0, nullptr, &size);
                  }),
                  CRYPT_E_STREAM_MSG_NOT_READY);
        CMSG_CTRL_DECRYPT_PARA para{sizeof para, 0, AT_KEYEXCHANGE, 0};
        SetLastError(0);
        EXPECT_FALSE(CryptMsgControl(decoder.get(), 0, CMSG_CTRL_DECRYPT, &para));
        EXPECT_EQ(GetLastError(), CRYPT_E_STREAM_MSG_NOT_READY);
        ASSERT_TRUE(CryptMsgUpdate(decoder.get(), message.data() + 40, static_cast<DWORD>(message.size() - 40), TRUE));
        EXPECT_TRUE(read.pieces.empty());
        EXPECT_NE(FailureOf([&] { return CryptMsgUpdate(decoder.get(), abc, 1, TRUE); }), 0u);
        // The header cut before encryptedContent and closed there: refused at once as no header.
        const size_t open = out.pieces[0].first.size() - 2;
        Bytes noContent(message.begin(), message.begin() + static_cast<long>(open));
        noContent.insert(noContent.end(), 8, 0);
        StreamPieces none;
        Message refused(DecodeStreamed(0, noContent, {open + 1}, none, error));
        EXPECT_NE(error, 0u);
        EXPECT_TRUE(none.pieces.empty());
    });
}

// Originator information nested 10,000 levels deep, every level of indefinite length: the header fails at the
// update that shows the level past the bound, the rest of the input is neither awaited nor kept, and the
// whole-buffer decoder refuses the same message.
TEST(StreamedEnveloped, DeepOriginatorNestingFailsAtTheBound) {
    constexpr size_t kLevels = 10000;
    const Bytes contentInfo = FromHex("30 80 06 09 2A 86 48 86 F7 0D 01 07 03 A0 80");
    Bytes bare = FromHex("30 80 02 01 00 A0 80");  // EnvelopedData, version, originatorInfo
    const size_t nestingStarts = bare.size();
    for (size_t i = 0; i < kLevels; ++i) bare.insert(bare.end(), {0xA0, 0x80});
    bare.insert(bare.end(), 2 * kLevels + 2, 0x00);
    const Bytes rest =
        FromHex("31 00 30 80 06 09 2A 86 48 86 F7 0D 01 07 01 30 06 06 02 2A 03 05 00 80 01 AA 00 00 00 00");
    bare.insert(bare.end(), rest.begin(), rest.end());
    const Bytes wrapped = Cat({contentInfo, bare, Bytes(4, 0)});
    struct Case {
        DWORD type;
        const Bytes *message;
        size_t nestingAt;
    };
    for (const Case &c :
         {Case{0, &wrapped, contentInfo.size() + nestingStarts}, Case{CMSG_ENVELOPED, &bare, nestingStarts}}) {
        SCOPED_TRACE(c.type);
        const Bytes &message = *c.message;
        DWORD error = 0;
        StreamPieces out;
        Message whole(DecodeStreamed(c.type, message, {}, out, error));
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // One update that is not the last already fails, and so does every later one.
        StreamPieces early;
        CMSG_STREAM_INFO stream = early.info();
        Message decoder(CryptMsgOpenToDecode(kEncoding, 0, c.type, 0, nullptr, &stream));
        EXPECT_EQ(FailureOf([&] {
                      return CryptMsgUpdate(decoder.get(), message.data(), static_cast<DWORD>(message.size()), FALSE);
                  }),
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_NE(FailureOf([&] { return CryptMsgUpdate(decoder.get(), message.data(), 2, TRUE); }), 0u);
        // Byte by byte: the levels within the bound are taken, the failure comes right past it, long before the
        // input ends.
        StreamPieces slow;
        CMSG_STREAM_INFO slowStream = slow.info();
        Message bytewise(CryptMsgOpenToDecode(kEncoding, 0, c.type, 0, nullptr, &slowStream));
        size_t failedAt = message.size();
        for (size_t at = 0; at < message.size(); ++at) {
            if (!CryptMsgUpdate(bytewise.get(), message.data() + at, 1, at + 1 == message.size())) {
                failedAt = at;
                break;
            }
        }
        EXPECT_GT(failedAt, c.nestingAt + 2 * 60) << failedAt - c.nestingAt;
        EXPECT_LT(failedAt, c.nestingAt + 2 * 80) << failedAt - c.nestingAt;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_TRUE(out.pieces.empty() && early.pieces.empty() && slow.pieces.empty());
        Message refused(DecodeWhole(c.type, message, error));
        EXPECT_NE(error, 0u);
    }
}

// OpenSSL's 3 MiB signed and enveloped streams rewritten by the fixture script into other BER forms (the
// content as a definite constructed string, an indefinite SET, empty segments, the whole content as one
// segment) read like the streams themselves: the content handed on in pieces no larger than the shift bound,
// the signature verified, the ciphertext decrypted as it arrives.
TEST(StreamedBer, TheScriptsVariantsReadLikeTheMessage) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        Peer peer;
        PeerRecipient signer(peer, "ber-signer", "gost2012_256");
        OurRecipient ours = MakeOurRecipient(peer, PROV_GOST_2012_256, "ber-256", "1.2.643.7.1.1.3.2", "gost2012_256");
        ASSERT_TRUE(signer.context != nullptr);
        const Bytes plain = Content(3 << 20);
        WriteFile(peer / "plain", plain);
        const std::string in = " -binary -stream -in " + (peer / "plain") + " -outform DER -out ";
        ASSERT_TRUE(
            peer.Run("cms -sign" + in + (peer / "signed.ber") + " -signer " + signer.cert + " -inkey " + signer.key));
        ASSERT_TRUE(
            peer.Run("cms -encrypt -kuznyechik-ctr-acpkm" + in + (peer / "enveloped.ber") + " " + ours.certificatePem));
        std::vector<size_t> cuts;
        for (size_t at = 65536; at < plain.size() + 4096; at += 65536) cuts.push_back(at);
        for (const std::string kind : {"signed", "enveloped"}) {
            const std::string variants = peer / (kind + "-variants");
            ASSERT_EQ(std::system(("python3 " ZT_TEST_VECTORS "/cms/make-ber-variants.py " + (peer / (kind + ".ber")) +
                                   " " + variants)
                                      .c_str()),
                      0);
            for (const char *name : {"definite-content", "indefinite-set", "empty-segments", "one-segment"}) {
                SCOPED_TRACE(kind + " " + name);
                const Bytes message = ReadFile(variants + "/" + name + ".ber");
                if (kind == "enveloped") {
                    ASSERT_NO_FATAL_FAILURE(ExpectDecryptsAsItArrives(message, plain, ours.provider, 65536));
                } else {
                    ASSERT_NO_FATAL_FAILURE(
                        ExpectStreamsSignedContent(message, cuts, plain, signer.context->pCertInfo));
                }
            }
        }
        CryptReleaseContext(ours.provider, 0);
    });
}

}  // namespace
}  // namespace zt::cms::testing::streamed_message_test
