// Hashed messages: their edge cases through the entry points, and against OpenSSL's `cms -digest_create` and
// `-digest_verify` (with the GOST engine for the GOST digests).
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include <zovivira/capi.h>

#include "CMSHashedMessage.h"
#include "cms_testing.h"
#include "fresh_process.h"
#include "gost_engine.h"

namespace zt::cms::testing::hashed_message_test {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kSha1[] = "1.3.14.3.2.26";
constexpr char kSha256[] = "2.16.840.1.101.3.4.2.1";
constexpr char kGost94[] = "1.2.643.2.2.9";
constexpr char kStreebog256[] = "1.2.643.7.1.1.2.2";
constexpr char kStreebog512[] = "1.2.643.7.1.1.2.3";
constexpr char kOtherInnerType[] = "1.2.840.113549.1.7.2";

CMSG_HASHED_ENCODE_INFO HashInfo(const char *oid) {
    CMSG_HASHED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.HashAlgorithm.pszObjId = const_cast<char *>(oid);
    return info;
}

// A hashed message of the content in one final update: the ContentInfo, or the bare DigestedData.
Bytes EncodeHashed(const char *oid, const Bytes &content, DWORD flags = 0, const char *inner = nullptr,
                   DWORD param = CMSG_CONTENT_PARAM) {
    CMSG_HASHED_ENCODE_INFO info = HashInfo(oid);
    Message message(CryptMsgOpenToEncode(kEncoding, flags, CMSG_HASHED, &info, inner, nullptr));
    EXPECT_TRUE(message);
    static const BYTE none = 0;
    EXPECT_TRUE(CryptMsgUpdate(message.get(), content.empty() ? &none : content.data(),
                               static_cast<DWORD>(content.size()), TRUE));
    return Param(message.get(), param);
}

Bytes Sha256(const Bytes &bytes) {
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256(bytes.data(), bytes.size(), out.data());
    return out;
}

bool Contains(const Bytes &haystack, const Bytes &needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

template <class Body>
std::string Thrown(Body &&body) {
    try {
        body();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

DWORD VerifyFailure(HCRYPTMSG message) {
    return FailureOf([&] { return CryptMsgControl(message, 0, CMSG_CTRL_VERIFY_HASH, nullptr); });
}

// The DigestedData inside a DER ContentInfo (its [0] content).
Bytes InnerOf(const Bytes &contentInfo) {
    size_t offset = (contentInfo[1] & 0x80) ? 2 + (contentInfo[1] & 0x7F) : 2;
    offset += 2 + contentInfo[offset + 1];  // the content type
    const unsigned char first = contentInfo[offset + 1];
    offset += 2 + ((first & 0x80) ? (first & 0x7F) : 0);
    return Bytes(contentInfo.begin() + static_cast<long>(offset), contentInfo.end());
}

TEST(HashedMessages, EncodingAndDecodingFollowTheirEdgeCases) {
    zt::provider::testing::RunInFreshProcess([] {
        const Bytes content = {'h', 'a', 's', 'h', 'e', 'd'};
        {
            SCOPED_TRACE("versions, digests and eContent");
            struct Case {
                const char *inner;
                DWORD flags;
                Bytes content;
                DWORD version;
                bool eContent;
            } cases[] = {
                {nullptr, 0, content, 0, true},
                {kOtherInnerType, 0, content, 2, true},
                {nullptr, 0, {}, 0, false},
                {nullptr, CMSG_DETACHED_FLAG, content, 0, false},
            };
            for (const Case &c : cases) {
                CMSG_HASHED_ENCODE_INFO info = HashInfo(kSha256);
                Message message(CryptMsgOpenToEncode(kEncoding, c.flags, CMSG_HASHED, &info, c.inner, nullptr));
                ASSERT_TRUE(message);
                static const BYTE none = 0;
                ASSERT_TRUE(CryptMsgUpdate(message.get(), c.content.empty() ? &none : c.content.data(),
                                           static_cast<DWORD>(c.content.size()), TRUE));
                const Bytes version = Param(message.get(), CMSG_VERSION_PARAM);
                ASSERT_EQ(version.size(), 4u);
                EXPECT_EQ(version[0], c.version);
                EXPECT_TRUE(Param(message.get(), CMSG_COMPUTED_HASH_PARAM) == Sha256(c.content));
                EXPECT_TRUE(Param(message.get(), CMSG_HASH_DATA_PARAM) == Sha256(c.content));
                const Bytes bare = Param(message.get(), CMSG_BARE_CONTENT_PARAM);
                EXPECT_EQ(Contains(bare, Bytes{0xA0, static_cast<BYTE>(c.content.size() + 2), 0x04}), c.eContent);
                EXPECT_TRUE(Contains(bare, Sha256(c.content)));
                EXPECT_TRUE(InnerOf(Param(message.get(), CMSG_CONTENT_PARAM)) == bare);
                EXPECT_GE(CryptMsgCalculateEncodedLength(kEncoding, c.flags, CMSG_HASHED, &info, c.inner,
                                                         static_cast<DWORD>(c.content.size())),
                          Param(message.get(), CMSG_CONTENT_PARAM).size());
                // The encoder answers no parameter 29 and no control.
                EXPECT_EQ(ParamFailure(message.get(), CMSG_ENCODED_MESSAGE, false), CRYPT_E_INVALID_MSG_TYPE);
                EXPECT_EQ(VerifyFailure(message.get()), CRYPT_E_INVALID_MSG_TYPE);
                const Bytes inner = Param(message.get(), CMSG_INNER_CONTENT_TYPE_PARAM);
                EXPECT_STREQ(reinterpret_cast<const char *>(inner.data()),
                             c.inner ? c.inner : "1.2.840.113549.1.7.1");
                // The algorithm identifier points into the caller's buffer.
                const Bytes algorithm = Param(message.get(), CMSG_HASH_ALGORITHM_PARAM);
                const auto *identifier = reinterpret_cast<const CRYPT_ALGORITHM_IDENTIFIER *>(algorithm.data());
                EXPECT_STREQ(identifier->pszObjId, kSha256);
                EXPECT_EQ(identifier->Parameters.cbData, 0u);
            }
        }
        {
            SCOPED_TRACE("a mismatching message");
            Bytes message = EncodeHashed(kSha256, content);
            const auto at = std::search(message.begin(), message.end(), content.begin(), content.end());
            ASSERT_NE(at, message.end());
            *at ^= 1;
            DWORD error = 0;
            Message decoded(DecodeWhole(CMSG_HASHED, InnerOf(message), error));
            ASSERT_EQ(error, 0u);
            EXPECT_EQ(VerifyFailure(decoded.get()), CRYPT_E_HASH_VALUE);
            Bytes changed = content;
            changed[0] ^= 1;
            EXPECT_TRUE(Param(decoded.get(), CMSG_COMPUTED_HASH_PARAM) == Sha256(changed));
            // Re-encoded, an attached message carries the digest of the content it holds.
            EXPECT_TRUE(Contains(Param(decoded.get(), CMSG_ENCODED_MESSAGE), Sha256(changed)));
            // An attached message takes no content updates.
            EXPECT_EQ(FailureOf([&] { return CryptMsgUpdate(decoded.get(), content.data(), 1, TRUE); }),
                      ERROR_INVALID_PARAMETER);
            // A hashed message has no certificates or CRLs to give a store.
            HashedMessageDecodeContext context;
            EXPECT_NE(Thrown([&] { context.addCertificatesToStore(nullptr); })
                          .find("'HashedMessageDecodeContext::addCertificatesToStore() unsupported.'"),
                      std::string::npos);
            EXPECT_NE(Thrown([&] { context.addCRLsToStore(nullptr); })
                          .find("'HashedMessageDecodeContext::addCRLsToStore() unsupported.'"),
                      std::string::npos);
        }
        {
            SCOPED_TRACE("a detached message decoded");
            const Bytes bare = EncodeHashed(kSha256, content, CMSG_DETACHED_FLAG, nullptr, CMSG_BARE_CONTENT_PARAM);
            for (const bool same : {true, false}) {
                Message decoded(CryptMsgOpenToDecode(kEncoding, CMSG_DETACHED_FLAG, CMSG_HASHED, 0, nullptr, nullptr));
                ASSERT_TRUE(CryptMsgUpdate(decoded.get(), bare.data(), static_cast<DWORD>(bare.size()), FALSE));
                ASSERT_TRUE(CryptMsgUpdate(decoded.get(), content.data(), 3, FALSE));
                EXPECT_EQ(VerifyFailure(decoded.get()), CRYPT_E_STREAM_MSG_NOT_READY);
                const Bytes rest = same ? Bytes(content.begin() + 3, content.end()) : Bytes{'X'};
                ASSERT_TRUE(CryptMsgUpdate(decoded.get(), rest.data(), static_cast<DWORD>(rest.size()), TRUE));
                EXPECT_EQ(VerifyFailure(decoded.get()), same ? 0u : CRYPT_E_HASH_VALUE);
                EXPECT_TRUE(Param(decoded.get(), CMSG_CONTENT_PARAM).empty());
                EXPECT_EQ(FailureOf([&] { return CryptMsgUpdate(decoded.get(), content.data(), 1, TRUE); }),
                          ERROR_INVALID_PARAMETER);
            }
        }
        {
            SCOPED_TRACE("encode information refused");
            for (DWORD size : {47u, 49u}) {
                CMSG_HASHED_ENCODE_INFO info = HashInfo(kSha256);
                info.cbSize = size;
                EXPECT_EQ(FailureOf([&] {
                              return CryptMsgOpenToEncode(kEncoding, 0, CMSG_HASHED, &info, nullptr, nullptr) != nullptr;
                          }),
                          ERROR_INVALID_PARAMETER);
            }
            EXPECT_EQ(FailureOf([&] {
                          return CryptMsgOpenToEncode(kEncoding, 0, CMSG_HASHED, nullptr, nullptr, nullptr) != nullptr;
                      }),
                      ERROR_INVALID_PARAMETER);
            // An OID longer than the field is refused, not cut into another one.
            const std::string longOid = "1.2." + std::string(253, '1');
            CMSG_HASHED_ENCODE_INFO info = HashInfo(longOid.c_str());
            EXPECT_EQ(FailureOf([&] {
                          return CryptMsgOpenToEncode(kEncoding, 0, CMSG_HASHED, &info, nullptr, nullptr) != nullptr;
                      }),
                      ERROR_INVALID_PARAMETER);
            // An OID outside the hash group fails when the digest is first needed.
            CMSG_HASHED_ENCODE_INFO unknown = HashInfo("1.2.3.4");
            Message message(CryptMsgOpenToEncode(kEncoding, 0, CMSG_HASHED, &unknown, nullptr, nullptr));
            ASSERT_TRUE(message);
            EXPECT_EQ(FailureOf([&] { return CryptMsgUpdate(message.get(), content.data(), 1, TRUE); }),
                      ERROR_INVALID_PARAMETER);
        }
    });
}

// ---- OpenSSL as the peer ----

std::string GostConfig(const TempFolder &folder) {
    const std::string path = folder / "gost.cnf";
    WriteFile(path, [] {
        const std::string text = "openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\n"
                                 "engine_id = gost\ndefault_algorithms = ALL\n";
        return Bytes(text.begin(), text.end());
    }());
    return "OPENSSL_CONF=" + path + " ";
}

// A length is worked out, not made: for nearly 4 GiB of content the answers come in an address space a small
// part of that size, the data message's exact and the hashed message's an upper bound.
TEST(HashedMessages, EncodedLengthsNeedNoBufferOfTheContentsSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit a limited address space";
#endif
    zt::provider::testing::RunInFreshProcess([] {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (512u << 20);
        const rlimit limit{room, room};
        ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
        constexpr DWORD kSize = 0xF0000000u;
        // 04 85 F0000000 inside A0 85, after the identifier's 11 octets, inside 30 85.
        EXPECT_EQ(CryptMsgCalculateEncodedLength(kEncoding, CMSG_BARE_CONTENT_FLAG, CMSG_DATA, nullptr, nullptr, kSize),
                  kSize + 6u)
            << std::hex << GetLastError();
        EXPECT_EQ(CryptMsgCalculateEncodedLength(kEncoding, 0, CMSG_DATA, nullptr, nullptr, kSize), kSize + 6u + 6u + 11u + 6u)
            << std::hex << GetLastError();
        CMSG_HASHED_ENCODE_INFO info = HashInfo(kSha256);
        const DWORD hashed = CryptMsgCalculateEncodedLength(kEncoding, 0, CMSG_HASHED, &info, nullptr, kSize);
        EXPECT_GT(hashed, kSize) << std::hex << GetLastError();
        EXPECT_LT(hashed, kSize + 256u);
        EXPECT_EQ(CryptMsgCalculateEncodedLength(kEncoding, CMSG_DETACHED_FLAG, CMSG_HASHED, &info, nullptr, kSize),
                  EncodeHashed(kSha256, {}, CMSG_DETACHED_FLAG).size());
        // Past what a length can say.
        EXPECT_EQ(CryptMsgCalculateEncodedLength(kEncoding, 0, CMSG_DATA, nullptr, nullptr, 0xFFFFFFF0u), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_OUTOFMEMORY));
    });
}

TEST(OpensslHashedMessages, OursVerifyThere) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        TempFolder folder;
        const std::string config = GostConfig(folder);
        Bytes content(1000);
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<BYTE>(i * 7 + 1);
        for (const char *oid : {kSha1, kSha256, kGost94, kStreebog256, kStreebog512}) {
            for (const char *inner : {static_cast<const char *>(nullptr), kOtherInnerType}) {
                SCOPED_TRACE(std::string(oid) + (inner ? " other inner type" : ""));
                WriteFile(folder / "ours.der", EncodeHashed(oid, content, 0, inner));
                const std::string verify = config + "openssl cms -digest_verify -binary -inform DER -in " +
                                           folder / "ours.der" + " -out " + folder / "back 2>" + folder / "errors";
                EXPECT_EQ(std::system(verify.c_str()), 0) << std::string(ReadFile(folder / "errors").begin(),
                                                                         ReadFile(folder / "errors").end());
                EXPECT_TRUE(ReadFile(folder / "back") == content);
            }
        }
    });
}

TEST(OpensslHashedMessages, TheirsVerifyHere) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        TempFolder folder;
        const std::string config = GostConfig(folder);
        Bytes content(5000);
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<BYTE>(i * 13 + 5);
        WriteFile(folder / "content", content);
        for (const char *md : {"sha256", "md_gost12_256"}) {
            for (const char *form : {"", " -stream"}) {
                SCOPED_TRACE(std::string(md) + form);
                const std::string made = config + "openssl cms -digest_create -binary -outform DER -md " + md + form +
                                         " -in " + folder / "content" + " -out " + folder / "theirs.der";
                ASSERT_EQ(std::system(made.c_str()), 0);
                const Bytes whole = ReadFile(folder / "theirs.der");
                for (DWORD type : {0u, 5u}) {
                    DWORD error = 0;
                    Message message(DecodeWhole(type, type == 0 ? whole : InnerOf(whole), error));
                    ASSERT_EQ(error, 0u) << type;
                    EXPECT_EQ(VerifyFailure(message.get()), 0u);
                    EXPECT_TRUE(Param(message.get(), CMSG_CONTENT_PARAM) == content);
                    if (!*form) {
                        EXPECT_TRUE(Param(message.get(), CMSG_ENCODED_MESSAGE) == whole);
                    }
                }
                // One content octet changed: the digest no longer matches.
                Bytes changed = whole;
                const auto at = std::search(changed.begin(), changed.end(), content.begin(), content.begin() + 64);
                ASSERT_NE(at, changed.end());
                *at ^= 0x40;
                DWORD error = 0;
                Message message(DecodeWhole(0, changed, error));
                ASSERT_EQ(error, 0u);
                EXPECT_EQ(VerifyFailure(message.get()), CRYPT_E_HASH_VALUE);
            }
        }
    });
}

TEST(OpensslHashedMessages, CommittedFixtureReencodesByteForByte) {
    zt::provider::testing::RunInFreshProcess([] {
        const Bytes whole = ReadFile(ZT_TEST_VECTORS "/cms/digested-data.der");
        ASSERT_FALSE(whole.empty());
        DWORD error = 0;
        Message message(DecodeWhole(0, whole, error));
        ASSERT_EQ(error, 0u);
        EXPECT_EQ(VerifyFailure(message.get()), 0u);
        EXPECT_TRUE(Param(message.get(), CMSG_ENCODED_MESSAGE) == whole);
    });
}

}  // namespace
}  // namespace zt::cms::testing::hashed_message_test
