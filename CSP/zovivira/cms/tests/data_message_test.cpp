// Data messages through the message functions: the encodings byte for byte, the decoder's answers, the
// refusals of both contexts, and bad input that must fail clearly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <winapi/errors.h>

#include "cms_testing.h"

namespace zt::cms::testing::data_message_test {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const BYTE kNone = 0;

const char *const kAbcMessage = "30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A0 05 04 03 61 62 63";

TEST(DataEncoding, WritesTheContentInfoAndTheBareOctetString) {
    EXPECT_EQ(EncodeData(FromHex("61 62 63")), FromHex(kAbcMessage));
    EXPECT_EQ(EncodeData(FromHex("61 62 63"), true), FromHex("04 03 61 62 63"));
    const Bytes long200 = EncodeData(Bytes(200, 0x5A));
    ASSERT_EQ(long200.size(), 220u);
    EXPECT_EQ(Bytes(long200.begin(), long200.begin() + 20),
              FromHex("30 81 D9 06 09 2A 86 48 86 F7 0D 01 07 01 A0 81 CB 04 81 C8"));
}

TEST(DataEncoding, AnEmptyContentEndedByAnEmptyFinalUpdate) {
    const Bytes empty = FromHex("30 0F 06 09 2A 86 48 86 F7 0D 01 07 01 A0 02 04 00");
    // Ended with an empty buffer and with none: a stream of unknown length is ended either way.
    for (const BYTE *end : {&kNone, static_cast<const BYTE *>(nullptr)}) {
        Message message(CryptMsgOpenToEncode(kEncoding, 0, CMSG_DATA, nullptr, nullptr, nullptr));
        ASSERT_TRUE(CryptMsgUpdate(message.get(), end, 0, TRUE));
        EXPECT_EQ(Param(message.get(), CMSG_CONTENT_PARAM), empty);
        EXPECT_EQ(Param(message.get(), CMSG_BARE_CONTENT_PARAM), FromHex("04 00"));
    }
    EXPECT_EQ(CryptMsgCalculateEncodedLength(kEncoding, 0, CMSG_DATA, nullptr, nullptr, 0), empty.size());
}

TEST(DataEncoding, AnswersTheEncodingsOnlyOnceTheContentIsFinished) {
    Message message(CryptMsgOpenToEncode(kEncoding, 0, CMSG_DATA, nullptr, nullptr, nullptr));
    const Bytes ab = FromHex("61 62");
    ASSERT_TRUE(CryptMsgUpdate(message.get(), ab.data(), 2, FALSE));
    ASSERT_TRUE(CryptMsgUpdate(message.get(), nullptr, 0, FALSE));  // no bytes, not final: nothing happens
    for (DWORD param : {CMSG_CONTENT_PARAM, CMSG_BARE_CONTENT_PARAM}) {
        EXPECT_EQ(ParamFailure(message.get(), param, false), ERROR_MORE_DATA);
        EXPECT_EQ(ParamFailure(message.get(), param, true), ERROR_MORE_DATA);
    }
    EXPECT_EQ(Param(message.get(), CMSG_TYPE_PARAM), FromHex("01 00 00 00"));
    const BYTE c = 0x63;
    ASSERT_TRUE(CryptMsgUpdate(message.get(), &c, 1, TRUE));
    EXPECT_EQ(Param(message.get(), CMSG_CONTENT_PARAM), FromHex(kAbcMessage));
    EXPECT_EQ(FailureOf([&] { return CryptMsgUpdate(message.get(), &c, 1, TRUE); }), static_cast<DWORD>(E_INVALIDARG))
        << "content after the final update";
    // A final update of no bytes and no buffer ends the content as well.
    Message ended(CryptMsgOpenToEncode(kEncoding, 0, CMSG_DATA, nullptr, nullptr, nullptr));
    ASSERT_TRUE(CryptMsgUpdate(ended.get(), ab.data(), 2, FALSE));
    ASSERT_TRUE(CryptMsgUpdate(ended.get(), nullptr, 0, TRUE));
    EXPECT_EQ(Param(ended.get(), CMSG_BARE_CONTENT_PARAM), FromHex("04 02 61 62"));
    EXPECT_EQ(ParamFailure(message.get(), CMSG_INNER_CONTENT_TYPE_PARAM, false), CRYPT_E_INVALID_MSG_TYPE);
    EXPECT_EQ(FailureOf([&] { return CryptMsgControl(message.get(), 0, CMSG_CTRL_ADD_CERT, &c); }),
              CRYPT_E_INVALID_MSG_TYPE);
}

TEST(DataEncoding, HasNoDetachedFormAndNoEncodeInformation) {
    const int info = 0;
    EXPECT_EQ(FailureOf([&] {
                  return CryptMsgOpenToEncode(kEncoding, CMSG_DETACHED_FLAG, CMSG_DATA, nullptr, nullptr, nullptr) !=
                         nullptr;
              }),
              static_cast<DWORD>(E_INVALIDARG));
    EXPECT_EQ(
        FailureOf([&] { return CryptMsgOpenToEncode(kEncoding, 0, CMSG_DATA, &info, nullptr, nullptr) != nullptr; }),
        static_cast<DWORD>(E_INVALIDARG));
    // An inner content type means nothing to a data message.
    Message typed(CryptMsgOpenToEncode(kEncoding, 0, CMSG_DATA, nullptr, "1.2.840.113549.1.7.2", nullptr));
    EXPECT_TRUE(typed);
}

TEST(DataEncoding, CalculatedLengthsAreTheEncodedLengths) {
    for (DWORD size : {0u, 3u, 127u, 128u, 255u, 256u, 65535u, 65536u, 200000u}) {
        const Bytes content(size, 0xA5);
        EXPECT_EQ(CryptMsgCalculateEncodedLength(kEncoding, 0, CMSG_DATA, nullptr, nullptr, size),
                  EncodeData(content).size())
            << size;
        EXPECT_EQ(CryptMsgCalculateEncodedLength(kEncoding, CMSG_BARE_CONTENT_FLAG, CMSG_DATA, nullptr, nullptr, size),
                  EncodeData(content, true).size())
            << size;
    }
    EXPECT_EQ(FailureOf([] {
                  return CryptMsgCalculateEncodedLength(kEncoding, CMSG_DETACHED_FLAG, CMSG_DATA, nullptr, nullptr,
                                                        3) != 0;
              }),
              static_cast<DWORD>(E_INVALIDARG));
}

TEST(DataDecoding, TypeZeroAnswersTheContentAndTheInnerEncodingAsReceived) {
    DWORD error = 0;
    Message message(DecodeWhole(0, FromHex(kAbcMessage), error));
    ASSERT_EQ(error, 0u);
    EXPECT_EQ(Param(message.get(), CMSG_TYPE_PARAM), FromHex("01 00 00 00"));
    EXPECT_EQ(Param(message.get(), CMSG_CONTENT_PARAM), FromHex("61 62 63"));
    EXPECT_EQ(Param(message.get(), CMSG_ENCODED_MESSAGE), FromHex("04 03 61 62 63"));
    EXPECT_EQ(Param(message.get(), CMSG_BARE_CONTENT_PARAM), FromHex("04 03 61 62 63"));
    EXPECT_EQ(ParamFailure(message.get(), CMSG_SIGNER_COUNT_PARAM, false), CRYPT_E_INVALID_MSG_TYPE);
    EXPECT_EQ(FailureOf([&] { return CryptMsgControl(message.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, nullptr); }),
              CRYPT_E_INVALID_MSG_TYPE);
    EXPECT_EQ(FailureOf([&] { return CryptMsgUpdate(message.get(), &kNone, 0, TRUE); }),
              static_cast<DWORD>(E_INVALIDARG))
        << "no detached content";
}

TEST(DataDecoding, AnIndefiniteContentInfoAndAConstructedStringJoinTheSegments) {
    const Bytes inner = FromHex("24 80 04 01 61 04 02 62 63 00 00");
    Bytes whole = FromHex("30 80 06 09 2A 86 48 86 F7 0D 01 07 01 A0 80");
    whole.insert(whole.end(), inner.begin(), inner.end());
    whole.insert(whole.end(), {0, 0, 0, 0});
    for (DWORD type : {0u, 1u}) {
        DWORD error = 0;
        Message message(DecodeWhole(type, type == 0 ? whole : inner, error));
        ASSERT_EQ(error, 0u) << type;
        EXPECT_EQ(Param(message.get(), CMSG_CONTENT_PARAM), FromHex("61 62 63"));
        // The element without the end-of-contents octets of the ContentInfo; the message as it was given.
        EXPECT_EQ(Param(message.get(), CMSG_BARE_CONTENT_PARAM), inner);
        Bytes given = inner;
        if (type == 0) given.insert(given.end(), {0, 0, 0, 0});
        EXPECT_EQ(Param(message.get(), CMSG_ENCODED_MESSAGE), given);
    }
}

TEST(DataDecoding, RefusesWhatADataMessageCannotHave) {
    // A provider, given at the open, reaches the data decoder at the update that hands over.
    DWORD error = 0;
    Message provided(DecodeWhole(0, FromHex(kAbcMessage), error, 1));
    EXPECT_EQ(error, static_cast<DWORD>(E_INVALIDARG));
    EXPECT_EQ(FailureOf([] {
                  return CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, 0, CMSG_DATA, 1, nullptr, nullptr) != nullptr;
              }),
              static_cast<DWORD>(E_INVALIDARG));
    EXPECT_EQ(FailureOf([] {
                  return CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, CMSG_DETACHED_FLAG, CMSG_DATA, 0, nullptr,
                                              nullptr) != nullptr;
              }),
              static_cast<DWORD>(E_INVALIDARG));
    Message early(CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, 0, CMSG_DATA, 0, nullptr, nullptr));
    for (DWORD param : {CMSG_CONTENT_PARAM, CMSG_BARE_CONTENT_PARAM, CMSG_ENCODED_MESSAGE})
        EXPECT_EQ(ParamFailure(early.get(), param, false), ERROR_MORE_DATA) << param;
}

TEST(DataDecoding, BadInputFailsWithItsCode) {
    struct Case {
        const char *message;
        DWORD type;
        DWORD failure;
    };
    const Case cases[] = {
        {"30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A0 05 04 04 61 62 63", 0, ERROR_INVALID_PARAMETER},  // longer
        {"30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A0 05 04 02 61 62 63", 0, ERROR_INVALID_PARAMETER},  // shorter
        {"30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A0 05 04 84 FF FF FF FF 61", 0, ERROR_INVALID_PARAMETER},
        {"30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A0 05 05 03 61 62 63", 0, ERROR_INVALID_PARAMETER},  // no string
        {"30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A0 05 04 80 61 62 63", 0, ERROR_INVALID_PARAMETER},
        {"30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A0 05", 0, ERROR_INVALID_PARAMETER},  // header only
        {"24 80 04 01 61", 1, ERROR_INVALID_PARAMETER},  // segments unended
        {"24 06 04 01 61 05 01 62", 1, ERROR_INVALID_PARAMETER},  // a stranger segment
        {"04 03 61 62 63 00", 1, ERROR_INVALID_PARAMETER},
        {"30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A1 05 04 03 61 62 63", 0, CRYPT_E_INVALID_MSG_TYPE},
        {"30 13 06 09 2A 86 48 86 F7 0D 01 07 01 A0 05 04 03 61 62 63", 0, CRYPT_E_INVALID_MSG_TYPE},  // outer
        {"30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A0 06 04 03 61 62 63", 0, CRYPT_E_INVALID_MSG_TYPE},  // [0]
        {"30 84 FF FF FF FF 06 09 2A 86 48 86 F7 0D 01 07 01 A0 05 04 03 61 62 63", 0, CRYPT_E_INVALID_MSG_TYPE},
        {"30 12 06 09 2A 86 48 86 F7 0D 01 07 01", 0, static_cast<DWORD>(E_INVALIDARG)},
    };
    for (const Case &item : cases) {
        DWORD error = 0;
        Message message(DecodeWhole(item.type, FromHex(item.message), error));
        EXPECT_EQ(error, item.failure) << item.message;
        EXPECT_EQ(ParamFailure(message.get(), CMSG_CONTENT_PARAM, false),
                  item.type == 0 ? CRYPT_E_STREAM_MSG_NOT_READY : ERROR_MORE_DATA)
            << "nothing decoded: " << item.message;
    }
}

TEST(DataDecoding, EveryPrefixGivenAsTheWholeMessageFails) {
    const Bytes message = FromHex(kAbcMessage);
    for (size_t n = 0; n < message.size(); ++n) {
        DWORD error = 0;
        Message decoder(DecodeWhole(0, Bytes(message.begin(), message.begin() + static_cast<long>(n)), error));
        EXPECT_EQ(error, n < 15 ? static_cast<DWORD>(E_INVALIDARG) : ERROR_INVALID_PARAMETER) << n;
    }
}

TEST(DataParameters, NoAnswerPassesTheCallersBuffer) {
    DWORD error = 0;
    Message decoder(DecodeWhole(0, FromHex(kAbcMessage), error));
    Message encoder(CryptMsgOpenToEncode(kEncoding, 0, CMSG_DATA, nullptr, nullptr, nullptr));
    const Bytes abc = FromHex("61 62 63");
    ASSERT_TRUE(CryptMsgUpdate(encoder.get(), abc.data(), 3, TRUE));
    for (HCRYPTMSG message : {decoder.get(), encoder.get()}) {
        for (DWORD param : {CMSG_TYPE_PARAM, CMSG_CONTENT_PARAM, CMSG_BARE_CONTENT_PARAM, CMSG_ENCODED_MESSAGE}) {
            if (message == encoder.get() && param == CMSG_ENCODED_MESSAGE) continue;
            const Bytes expected = Param(message, param);
            // Heap buffers of exactly the size, so that the sanitizer sees a byte written past them.
            std::vector<BYTE> exact(expected.size());
            DWORD size = static_cast<DWORD>(exact.size());
            EXPECT_TRUE(CryptMsgGetParam(message, param, 0, exact.data(), &size));
            EXPECT_EQ(Bytes(exact.begin(), exact.end()), expected);
            std::vector<BYTE> shorter(expected.size() - 1);
            size = static_cast<DWORD>(shorter.size());
            EXPECT_EQ(FailureOf([&] { return CryptMsgGetParam(message, param, 0, shorter.data(), &size); }),
                      ERROR_MORE_DATA);
            EXPECT_EQ(size, expected.size());
            // A buffer without a size is a buffer of no bytes.
            EXPECT_EQ(FailureOf([&] { return CryptMsgGetParam(message, param, 0, shorter.data(), nullptr); }),
                      ERROR_MORE_DATA);
            EXPECT_TRUE(CryptMsgGetParam(message, param, 0, nullptr, nullptr));
        }
    }
}

}  // namespace
}  // namespace zt::cms::testing::data_message_test
