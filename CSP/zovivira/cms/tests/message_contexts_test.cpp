// The shared context classes: content-type detection and hand-over of the type-0 decoder, the factory's
// type table, the request conventions and the sizes that must not wrap.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include <atl/atlexcept.h>
#include <winapi/errors.h>
#include <zovivira/exceptions.h>

#include "CMSMessage.h"
#include "cms_testing.h"

namespace zt::cms::message_contexts_test {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::Message;
using testing::StreamPieces;

// The code of the CryptException a call throws, 0 when it throws none.
template <class Call>
DWORD CryptCodeOf(Call &&call) {
    try {
        call();
    } catch (const CryptException &error) {
        return error.code();
    }
    return 0;
}

struct Detection {
    const char *bytes;
    unsigned type;  // 0: more bytes needed
    size_t offset;
    DWORD failure;  // thrown instead of an answer
};

TEST(ContentTypeDetection, AnswersTheTypeAndOffsetOrAsksForMoreOrRefuses) {
    const Detection cases[] = {
        {"", 0, 0, 0},
        {"30", 0, 0, 0},
        {"31", 0, 0, CRYPT_E_INVALID_MSG_TYPE},
        {"04 03 61 62 63", 0, 0, CRYPT_E_INVALID_MSG_TYPE},
        {"30 80", 0, 0, 0},
        {"30 80 06 09 2A", 0, 0, 0},
        {"30 80 06 09 2B", 0, 0, CRYPT_E_INVALID_MSG_TYPE},  // refused before the prefix is whole
        {"30 82 01", 0, 0, 0},  // the long form's length octets first
        {"30 82 01 00 06 09 2A 86 48 86 F7 0D 01 07", 0, 0, 0},
        {"30 12 06 09 2A 86 48 86 F7 0D 01 07 01", 0, 0, 0},
        {"30 12 06 09 2A 86 48 86 F7 0D 01 07 04", 0, 0, CRYPT_E_INVALID_MSG_TYPE},
        {"30 12 06 09 2A 86 48 86 F7 0D 01 07 00", 0, 0, CRYPT_E_INVALID_MSG_TYPE},
        {"30 12 06 09 2A 86 48 86 F7 0D 01 07 06", 0, 0, CRYPT_E_INVALID_MSG_TYPE},
        {"30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A0", 0, 0, 0},
        {"30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A1 05", 0, 0, CRYPT_E_INVALID_MSG_TYPE},
        {"30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A0 05", 1, 15, 0},
        {"30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A0 05 04 03 61 62 63", 1, 15, 0},
        {"30 80 06 09 2A 86 48 86 F7 0D 01 07 02 A0 80", 2, 15, 0},
        {"30 82 01 00 06 09 2A 86 48 86 F7 0D 01 07 03 A0 82 00", 0, 0, 0},
        {"30 82 01 00 06 09 2A 86 48 86 F7 0D 01 07 03 A0 82 00 F1", 3, 19, 0},
        {"30 82 01 00 06 09 2A 86 48 86 F7 0D 01 07 03 A0 82 00 F0", 0, 0, CRYPT_E_INVALID_MSG_TYPE},
        {"30 84 FF FF FF FF 06 09 2A 86 48 86 F7 0D 01 07 05 A0 80", 5, 19, 0},
        {"30 84 FF FF FF FF 06 09 2A 86 48 86 F7 0D 01 07 05 A0 81 F0", 0, 0, CRYPT_E_INVALID_MSG_TYPE},
        {"30 13 06 09 2A 86 48 86 F7 0D 01 07 01 A0 05", 0, 0, CRYPT_E_INVALID_MSG_TYPE},
        {"30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A0 04", 0, 0, CRYPT_E_INVALID_MSG_TYPE},
        {"30 89 01 02 03 04 05 06 07 08 09 06 09 2A 86 48 86 F7 0D 01 07 01 A0 80", 0, 0, CRYPT_E_INVALID_MSG_TYPE},
    };
    for (const Detection &item : cases) {
        SCOPED_TRACE(item.bytes);
        const Bytes bytes = FromHex(item.bytes);
        size_t offset = 0;
        unsigned type = 0;
        const DWORD code =
            CryptCodeOf([&] { type = MessageDecodeProxyContext::findContentType(bytes.data(), bytes.size(), offset); });
        EXPECT_EQ(code, item.failure);
        if (item.failure != 0) continue;
        EXPECT_EQ(type, item.type);
        if (type != 0) {
            EXPECT_EQ(offset, item.offset);
        }
    }
}

// The update, counted from 1, at which a type-0 decoder fed one octet per update makes its real context.
std::optional<size_t> CreationUpdate(const Bytes &message) {
    Message handle(CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr));
    for (size_t i = 0; i < message.size(); ++i) {
        const unsigned long before = MessageContextFactory::CreatedContexts();
        CryptMsgUpdate(handle.get(), &message[i], 1, FALSE);
        if (MessageContextFactory::CreatedContexts() != before) return i + 1;
    }
    return std::nullopt;
}

TEST(TypeZeroDecoding, MakesTheRealContextAtTheLastLengthOctetOfTheContent) {
    // Definite, long-form [0] behind its three length octets, and an indefinite outer SEQUENCE.
    EXPECT_EQ(CreationUpdate(FromHex("30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A0 05 04 03 61 62 63")), 15u);
    EXPECT_EQ(CreationUpdate(FromHex("30 82 01 07 06 09 2A 86 48 86 F7 0D 01 07 01 A0 82 00 F8 04 82")), 19u);
    EXPECT_EQ(CreationUpdate(FromHex("30 80 06 09 2A 86 48 86 F7 0D 01 07 01 A0 80 24 80")), 15u);
}

TEST(TypeZeroDecoding, RefusesWhatCannotBeAContentInfoAsSoonAsItArrives) {
    const Bytes signedAndEnveloped = FromHex("30 80 06 09 2A 86 48 86 F7 0D 01 07 04 A0 80");
    Message handle(CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr));
    for (size_t i = 0; i + 1 < 13; ++i)
        EXPECT_TRUE(CryptMsgUpdate(handle.get(), &signedAndEnveloped[i], 1, FALSE)) << i;
    EXPECT_EQ(testing::FailureOf([&] { return CryptMsgUpdate(handle.get(), &signedAndEnveloped[12], 1, FALSE); }),
              CRYPT_E_INVALID_MSG_TYPE);

    Message other(CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr));
    const BYTE set = 0x31;
    EXPECT_EQ(testing::FailureOf([&] { return CryptMsgUpdate(other.get(), &set, 1, FALSE); }),
              CRYPT_E_INVALID_MSG_TYPE);
}

TEST(TypeZeroDecoding, BeforeTheHandOverRemembersOrRefuses) {
    Message handle(CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr));
    EXPECT_EQ(testing::ParamFailure(handle.get(), CMSG_TYPE_PARAM, false), CRYPT_E_STREAM_MSG_NOT_READY);
    EXPECT_EQ(testing::FailureOf([&] { return CryptMsgControl(handle.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, nullptr); }),
              ERROR_INVALID_PARAMETER);
    const Bytes header = FromHex("30 80 06 09 2A");
    EXPECT_EQ(testing::FailureOf([&] { return CryptMsgUpdate(handle.get(), header.data(), 5, TRUE); }),
              static_cast<DWORD>(E_INVALIDARG));

    MessageDecodeProxyContext proxy(nullptr);
    auto text = [](auto &&call) -> std::string {
        try {
            call();
        } catch (const CAException &error) {
            return error.what();
        }
        return {};
    };
    const std::string notPassed = "Data wasn't passed to decode context.";
    const std::string notCalled = "Should not be called.";
    EXPECT_NE(text([&] { (void)proxy.isDecoded(); }).find(notPassed), std::string::npos);
    EXPECT_NE(text([&] { proxy.addCertificatesToStore(nullptr); }).find(notPassed), std::string::npos);
    EXPECT_NE(text([&] { proxy.addCRLsToStore(nullptr); }).find(notPassed), std::string::npos);
    EXPECT_NE(text([&] { proxy.addData(nullptr, 0, 0); }).find(notCalled), std::string::npos);
    EXPECT_NE(text([&] { proxy.dataFinished(); }).find(notCalled), std::string::npos);
    EXPECT_NE(text([&] { proxy.setEncoded(nullptr, 0); }).find(notCalled), std::string::npos);
}

TEST(TypeZeroDecoding, AFailedHandOverKeepsTheBufferForTheNextUpdate) {
    // The provider is refused by the data decoder at the hand-over; without it the same header decodes
    // once the rest arrives, so the buffer kept every octet.
    const Bytes message = FromHex("30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A0 05 04 03 61 62 63");
    MessageDecodeProxyContext proxy(nullptr);
    proxy.setCryptProv(1);
    EXPECT_EQ(CryptCodeOf([&] { proxy.addInputData(message.data(), message.size(), FALSE); }),
              static_cast<DWORD>(E_INVALIDARG));
    proxy.setCryptProv(0);
    proxy.addInputData(nullptr, 0, TRUE);
    EXPECT_TRUE(proxy.isDecoded());
}

TEST(TypeZeroDecoding, HandsTheStreamInformationOnToTheRealContext) {
    // The real context is a streamed one: the content goes to the output function, even from a DER message.
    StreamPieces out;
    CMSG_STREAM_INFO stream = out.info();
    const Bytes message = FromHex("30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A0 05 04 03 61 62 63");
    Message streamed(CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, &stream));
    stream.pfnStreamOutput = nullptr;  // the proxy kept its own copy
    EXPECT_TRUE(CryptMsgUpdate(streamed.get(), message.data(), 20, TRUE)) << std::hex << GetLastError();
    EXPECT_TRUE(out.joined() == FromHex("61 62 63"));
    EXPECT_TRUE(out.endsOnce());
}

TEST(ContextFactory, ServesTheBuiltTypesAndRefusesTheRest) {
    auto refusal = [](auto &&create) -> std::string {
        try {
            MessageContextFactory::DestroyContext(create());
        } catch (const CryptException &error) {
            return "crypt " + std::to_string(error.code());
        } catch (const CAException &error) {
            return std::string(error.what()).find("'Unsupported dwMsgType'") != std::string::npos ? "unsupported"
                                                                                                  : error.what();
        }
        return "made";
    };
    CMSG_STREAM_INFO stream{};
    for (unsigned type : {0u, 4u, 6u, 0xFFFFFFFFu}) {
        EXPECT_EQ(refusal([&] { return MessageContextFactory::CreateEncodeContext(type, nullptr, false); }),
                  "unsupported")
            << type;
        EXPECT_EQ(refusal([&] { return MessageContextFactory::CreateEncodeContext(type, &stream, false); }),
                  "unsupported")
            << type;
    }
    for (unsigned type : {4u, 6u, 0xFFFFFFFFu})
        EXPECT_EQ(refusal([&] { return MessageContextFactory::CreateDecodeContext(type, nullptr); }), "unsupported")
            << type;
    EXPECT_EQ(refusal([] { return MessageContextFactory::CreateEncodeContext(1, nullptr, false); }), "made");
    EXPECT_EQ(refusal([] { return MessageContextFactory::CreateDecodeContext(1, nullptr); }), "made");
    EXPECT_EQ(refusal([] { return MessageContextFactory::CreateDecodeContext(0, nullptr); }), "made");
    EXPECT_EQ(refusal([&] { return MessageContextFactory::CreateDecodeContext(0, &stream); }), "made");

    SetLastError(0);
    EXPECT_EQ(refusal([&] { return MessageContextFactory::CreateEncodeContext(5, &stream, false); }), "crypt 120");
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    SetLastError(0);
    EXPECT_EQ(refusal([&] { return MessageContextFactory::CreateDecodeContext(5, &stream); }), "crypt 120");
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
}

TEST(ContextFactory, DestroyingKeepsTheLastErrorAndIgnoresNull) {
    SetLastError(0x12345678);
    MessageContextFactory::DestroyContext(nullptr);
    MessageContext *context = MessageContextFactory::CreateDecodeContext(0, nullptr);
    context->addReference();
    MessageContextFactory::DestroyContext(context);
    MessageContextFactory::DestroyContext(context);
    EXPECT_EQ(GetLastError(), 0x12345678u);
}

TEST(MessageParameters, FollowTheSharedConventions) {
    const unsigned char answer[] = {1, 2, 3, 4, 5};
    struct Case {
        bool size, buffer;
        DWORD available;
        DWORD failure, written;
    };
    const Case cases[] = {
        {true, false, 0, 0, 5},  // a size pass
        {true, true, 5, 0, 5},  // exact
        {true, true, 4, ERROR_MORE_DATA, 5},  // one byte short: the size stays written
        {false, false, 0, 0, 0},  // nothing asked
        {false, true, 0, ERROR_MORE_DATA, 0},  // a buffer of unknown size holds nothing
    };
    for (const Case &item : cases) {
        unsigned char buffer[8] = {};
        DWORD size = item.available;
        MessageParameter parameter(CMSG_CONTENT_PARAM, 0, item.buffer ? buffer : nullptr, item.size ? &size : nullptr);
        EXPECT_EQ(CryptCodeOf([&] { parameter.answer(answer, sizeof answer); }), item.failure);
        if (item.size) {
            EXPECT_EQ(size, item.written);
        }
        if (item.buffer && item.failure == 0) {
            EXPECT_EQ(Bytes(buffer, buffer + 5), Bytes(answer, answer + 5));
        }
        EXPECT_EQ(buffer[item.available], 0) << "nothing past the caller's buffer";
    }
}

TEST(MessageParameters, AllocChunkHandsOutTheBufferInTurnAndRefusesSizesPast32Bits) {
    unsigned char buffer[6];
    DWORD size = sizeof buffer;
    MessageParameter parameter(CMSG_CONTENT_PARAM, 0, buffer, &size);
    EXPECT_EQ(parameter.allocChunk(4), buffer);
    EXPECT_EQ(parameter.allocChunk(2), buffer + 4);
    EXPECT_EQ(CryptCodeOf([&] { parameter.allocChunk(1); }), ERROR_MORE_DATA);

    MessageParameter sizing(CMSG_CONTENT_PARAM, 0, nullptr, &size);
    EXPECT_EQ(sizing.allocChunk(0xFFFFFFF0u), nullptr);
    EXPECT_EQ(CryptCodeOf([&] { sizing.allocChunk(0xF); }), 0u);
    EXPECT_EQ(CryptCodeOf([&] { sizing.allocChunk(1); }), static_cast<DWORD>(E_OUTOFMEMORY));
    size = 7;
    MessageParameter huge(CMSG_CONTENT_PARAM, 0, nullptr, &size);
    EXPECT_EQ(CryptCodeOf([&] { huge.answer(buffer, size_t{0x100000000u}); }), static_cast<DWORD>(E_OUTOFMEMORY));
    EXPECT_EQ(size, 7u) << "nothing written for an answer 32 bits cannot tell";
}

TEST(MessageSizes, GrowthStopsAtTheLargestSizeThatCanBeTold) {
    EXPECT_EQ(GrowMessageSize(0xFFFFFFF0u, 0xF), 0xFFFFFFFFu);
    EXPECT_EQ(CryptCodeOf([] { GrowMessageSize(0xFFFFFFF0u, 0x10); }), static_cast<DWORD>(E_OUTOFMEMORY));
    EXPECT_EQ(CryptCodeOf([] { GrowMessageSize(SIZE_MAX, 1); }), static_cast<DWORD>(E_OUTOFMEMORY));
    EXPECT_EQ(CryptCodeOf([] { GrowMessageSize(1, SIZE_MAX); }), static_cast<DWORD>(E_OUTOFMEMORY));
    ByteBuffer buffer;
    const unsigned char byte = 7;
    buffer.append(&byte, 1);
    // A length past what can be told is refused before the bytes behind the pointer are read.
    EXPECT_EQ(CryptCodeOf([&] { buffer.append(&byte, 0xFFFFFFFFu); }), static_cast<DWORD>(E_OUTOFMEMORY));
    EXPECT_EQ(buffer.size(), 1u);
}

TEST(MessageControls, NeverCarryTheCadesBits) {
    const MessageControl control(CMSG_CTRL_VERIFY_SIGNATURE, nullptr, 0xFFFFFFFFu);
    EXPECT_EQ(control.dwFlags, 0xFFFFF8FFu);
}

}  // namespace
}  // namespace zt::cms::message_contexts_test
