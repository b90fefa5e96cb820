// Data messages against OpenSSL's: ours equal `openssl cms -data_create` byte for byte and give the content
// back through `-data_out`; OpenSSL's DER and streamed messages decode here.
#include <gtest/gtest.h>

#include <string>

#include "cms_testing.h"

namespace zt::cms::testing::data_openssl_test {
namespace {

TEST(OpensslDataMessages, OursAreTheirsByteForByte) {
    if (!OpensslPeer()) GTEST_SKIP() << "openssl does not run";
    TempFolder folder;
    for (size_t size : {size_t{0}, size_t{3}, size_t{12}, size_t{1} << 20, size_t{10} << 20}) {
        SCOPED_TRACE(size);
        Bytes content(size);
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<unsigned char>(i * 131 + 7);
        WriteFile(folder / "content", content);
        const std::string made = "openssl cms -data_create -binary -outform DER -in " + folder / "content" + " -out " +
                                 folder / "theirs.der";
        ASSERT_EQ(std::system(made.c_str()), 0);
        const Bytes ours = EncodeData(content);
        EXPECT_TRUE(ours == ReadFile(folder / "theirs.der"));
        WriteFile(folder / "ours.der", ours);
        const std::string read =
            "openssl cms -data_out -inform DER -in " + folder / "ours.der" + " -out " + folder / "back";
        ASSERT_EQ(std::system(read.c_str()), 0);
        EXPECT_TRUE(ReadFile(folder / "back") == content);
    }
}

// Where the OCTET STRING starts in a ContentInfo of type data (its header is read, not searched).
size_t InnerOffset(const Bytes &message) {
    size_t offset = (message[1] & 0x80) ? 2 + (message[1] & 0x7F) : 2;
    offset += 11;
    const unsigned char first = message[offset + 1];
    return offset + 1 + ((first & 0x80) ? 1 + (first & 0x7F) : 1);
}

TEST(OpensslDataMessages, TheirsDecodeThroughTypeZeroAndTypeOne) {
    if (!OpensslPeer()) GTEST_SKIP() << "openssl does not run";
    TempFolder folder;
    for (size_t size : {size_t{0}, size_t{3}, size_t{5000}, size_t{1} << 20}) {
        Bytes content(size);
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<unsigned char>(i * 17 + 3);
        WriteFile(folder / "content", content);
        for (const char *form : {"", " -stream"}) {
            if (size == 0 && *form) continue;  // openssl cannot stream an empty input
            SCOPED_TRACE(std::to_string(size) + form);
            const std::string made = std::string("openssl cms -data_create -binary -outform DER") + form + " -in " +
                                     folder / "content" + " -out " + folder / "theirs.der";
            ASSERT_EQ(std::system(made.c_str()), 0);
            const Bytes whole = ReadFile(folder / "theirs.der");
            const Bytes inner(whole.begin() + static_cast<long>(InnerOffset(whole)), whole.end());
            for (DWORD type : {0u, 1u}) {
                DWORD error = 0;
                // Type 1 takes the OCTET STRING cut from the file, the end-of-contents octets behind it too.
                Message message(DecodeWhole(type, type == 0 ? whole : inner, error));
                ASSERT_EQ(error, 0u) << type;
                EXPECT_TRUE(Param(message.get(), CMSG_CONTENT_PARAM) == content);
                EXPECT_TRUE(Param(message.get(), CMSG_ENCODED_MESSAGE) == inner);
                const Bytes bare = Param(message.get(), CMSG_BARE_CONTENT_PARAM);
                const size_t ends = *form ? 4 : 0;
                EXPECT_TRUE(bare == Bytes(inner.begin(), inner.end() - static_cast<long>(ends)));
            }
        }
    }
}

TEST(OpensslDataMessages, EveryPrefixOfTheirsFails) {
    if (!OpensslPeer()) GTEST_SKIP() << "openssl does not run";
    TempFolder folder;
    WriteFile(folder / "content", Bytes(300, 0x42));
    for (const char *form : {"", " -stream"}) {
        const std::string made = std::string("openssl cms -data_create -binary -outform DER") + form + " -in " +
                                 folder / "content" + " -out " + folder / "theirs.der";
        ASSERT_EQ(std::system(made.c_str()), 0);
        const Bytes whole = ReadFile(folder / "theirs.der");
        const size_t header = InnerOffset(whole);
        for (size_t n = 0; n < whole.size(); ++n) {
            // Without the ContentInfo's closing end-of-contents pairs the content is still whole, and the data
            // decoder, given only what follows the header, cannot tell them missing.
            if (*form && (n == whole.size() - 2 || n == whole.size() - 4)) continue;
            DWORD error = 0;
            Message message(DecodeWhole(0, Bytes(whole.begin(), whole.begin() + static_cast<long>(n)), error));
            EXPECT_EQ(error, n < header ? static_cast<DWORD>(E_INVALIDARG) : ERROR_INVALID_PARAMETER) << n << form;
        }
    }
}

}  // namespace
}  // namespace zt::cms::testing::data_openssl_test
