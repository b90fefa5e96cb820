// Signed messages read back: OpenSSL's messages decode, verify through both controls and come back byte for
// byte; the decoder's parameters and controls on their edge cases; signers added and deleted that OpenSSL
// still verifies; stores filled from a message; broken input refused with a code.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <random>
#include <vector>

#include <openssl/evp.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>

#include "fresh_process.h"
#include "gost_engine.h"
#include "provider/provider.h"
#include "signed_keys.h"

namespace zt::cms::testing::signed_decode_test {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

const Bytes kContent = {'C', 'M', 'S', ' ', 'f', 'i', 'x', 't', 'u', 'r',
                        'e', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't', '\n'};

Bytes Fixture(const std::string &name) { return ReadFile(std::string(ZT_TEST_VECTORS) + "/cms/" + name + ".der"); }

size_t HeaderLength(const Bytes &der, size_t at) { return (der[at + 1] & 0x80) ? 2 + (der[at + 1] & 0x7F) : 2; }

// The SignedData inside a ContentInfo, less the end-of-contents octets that close an indefinite ContentInfo.
Bytes BareOf(const Bytes &message) {
    size_t at = HeaderLength(message, 0);
    at += HeaderLength(message, at) + message[at + 1];
    const bool indefinite = message[1] == 0x80;
    at += HeaderLength(message, at);
    return Bytes(message.begin() + static_cast<long>(at), message.end() - (indefinite ? 4 : 0));
}

Bytes Slice(const Bytes &bytes, size_t at, size_t n) {
    return Bytes(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
}

size_t Find(const Bytes &haystack, const Bytes &needle) {
    return static_cast<size_t>(std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) -
                               haystack.begin());
}

DWORD Control(HCRYPTMSG message, DWORD type, const void *para) {
    return FailureOf([&] { return CryptMsgControl(message, 0, type, para); });
}

DWORD VerifyEx(HCRYPTMSG message, DWORD index, DWORD type, const void *signer, HCRYPTPROV provider = 0) {
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para{sizeof para, provider, index, type, const_cast<void *>(signer)};
    return Control(message, CMSG_CTRL_VERIFY_SIGNATURE_EX, &para);
}

// The certificates a decoded message carries, as contexts.
class Certificates {
public:
    explicit Certificates(HCRYPTMSG message) {
        DWORD count = 0, size = sizeof count;
        CryptMsgGetParam(message, CMSG_CERT_COUNT_PARAM, 0, &count, &size);
        for (DWORD i = 0; i < count; ++i) {
            const Bytes der = Param(message, CMSG_CERT_PARAM, i);
            contexts_.push_back(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
        }
    }
    ~Certificates() {
        for (PCCERT_CONTEXT context : contexts_)
            if (context) CertFreeCertificateContext(context);
    }
    // The certificate that the signer's CERT_ID names, or null.
    PCCERT_CONTEXT of(HCRYPTMSG message, DWORD index) const {
        const Bytes blob = Param(message, CMSG_SIGNER_CERT_ID_PARAM, index);
        const auto *id = reinterpret_cast<const CERT_ID *>(blob.data());
        for (PCCERT_CONTEXT context : contexts_) {
            if (context == nullptr) continue;
            const CERT_INFO &info = *context->pCertInfo;
            auto same = [](const CRYPT_INTEGER_BLOB &a, const BYTE *b, size_t n) {
                return a.cbData == n && std::equal(a.pbData, a.pbData + n, b);
            };
            if (id->dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER &&
                same(id->IssuerSerialNumber.Issuer, info.Issuer.pbData, info.Issuer.cbData) &&
                same(id->IssuerSerialNumber.SerialNumber, info.SerialNumber.pbData, info.SerialNumber.cbData))
                return context;
            if (id->dwIdChoice == CERT_ID_KEY_IDENTIFIER) {
                const CERT_EXTENSION *ski = CertFindExtension("2.5.29.14", info.cExtension, info.rgExtension);
                if (ski && ski->Value.cbData > 2 && same(id->KeyId, ski->Value.pbData + 2, ski->Value.cbData - 2))
                    return context;
            }
        }
        return nullptr;
    }
    const std::vector<PCCERT_CONTEXT> &all() const { return contexts_; }

private:
    std::vector<PCCERT_CONTEXT> contexts_;
};

// A chain context whose only simple chain holds the certificate as element 0.
struct OneChain {
    explicit OneChain(PCCERT_CONTEXT certificate) {
        element.pCertContext = certificate;
        simple.cElement = 1;
        simple.rgpElement = &elementPointer;
        chain.cChain = 1;
        chain.rgpChain = &simplePointer;
    }
    CERT_CHAIN_ELEMENT element{};
    PCERT_CHAIN_ELEMENT elementPointer = &element;
    CERT_SIMPLE_CHAIN simple{};
    PCERT_SIMPLE_CHAIN simplePointer = &simple;
    CERT_CHAIN_CONTEXT chain{};
};

// Decodes a fixture whole as type 0 or its SignedData as type 2; detached content follows in two updates.
HCRYPTMSG Decode(const Bytes &message, DWORD type, bool detached, DWORD &error, const Bytes &content = kContent) {
    HCRYPTMSG handle = CryptMsgOpenToDecode(kEncoding, detached ? CMSG_DETACHED_FLAG : 0, type, 0, nullptr, nullptr);
    const Bytes input = type == 0 ? message : BareOf(message);
    error = FailureOf([&] { return CryptMsgUpdate(handle, input.data(), static_cast<DWORD>(input.size()), FALSE); });
    if (error == 0 && detached) {
        error = FailureOf([&] { return CryptMsgUpdate(handle, content.data(), 7, FALSE); });
        if (error == 0)
            error = FailureOf([&] {
                return CryptMsgUpdate(handle, content.data() + 7, static_cast<DWORD>(content.size() - 7), TRUE);
            });
    }
    return handle;
}

std::string HashOidOf(HCRYPTMSG message, DWORD index) {
    const Bytes blob = Param(message, CMSG_SIGNER_INFO_PARAM, index);
    return reinterpret_cast<const CMSG_SIGNER_INFO *>(blob.data())->HashAlgorithm.pszObjId;
}

struct FixtureCase {
    const char *name;
    bool detached, der;
    DWORD expected;  // of every signer, except one with the SHA3-256 digest (CRYPT_E_UNKNOWN_ALGO)
};

// What OpenSSL signed of the content when not told -binary: its lines end in CR LF.
Bytes CanonicalContent() {
    Bytes content(kContent.begin(), kContent.end() - 1);
    content.insert(content.end(), {'\r', '\n'});
    return content;
}

const FixtureCase kFixtures[] = {
    {"signed-rsa-attached", false, true, 0},
    {"signed-ec-detached", true, true, 0},
    {"signed-two-signers", false, true, 0},
    {"signed-extra-certs", false, true, 0},
    {"signed-cades-sha256", false, true, 0},
    {"signed-cades-sha1", false, true, 0},
    {"signed-cades-gost", false, true, 0},
    {"signed-receipt-request", false, true, 0},
    {"signed-gost", false, true, 0},
    {"signed-gost512", false, true, 0},
    {"signed-rsa-stream", false, false, 0},
    {"signed-gost-stream", false, false, 0},
    {"signed-rsa-stream-der", false, true, 0},
    {"signed-gost-stream-der", false, true, 0},
    {"signed-nested", false, true, 0},
    {"read-rsa-sha1", false, true, 0},
    {"read-gost-keyid", false, true, 0},
    {"read-gost-noattr", false, true, 0},
    {"read-gost-detached", true, true, 0},
    {"read-two-gost-rsa", false, true, 0},
    {"read-sha3-gost", false, true, 0},
    {"read-nested-stream", false, true, 0},
    {"read-reordered", false, true, 0},
    {"read-same-signer", false, true, 0},
    {"read-content-type", false, true, NTE_BAD_SIGNATURE},
    {"read-two-digests", false, true, NTE_BAD_SIGNATURE},
    {"read-no-digest", false, true, ERROR_INVALID_PARAMETER},
};

TEST(SignedDecoding, OpensslMessagesVerifyThroughBothControlsAndComeBackByteForByte) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        for (const FixtureCase &fixture : kFixtures) {
            const Bytes file = Fixture(fixture.name);
            ASSERT_FALSE(file.empty()) << fixture.name;
            for (DWORD type : {0u, 2u}) {
                SCOPED_TRACE(std::string(fixture.name) + " type " + std::to_string(type));
                DWORD error = 0;
                const bool binary = std::string(fixture.name).rfind("read-", 0) == 0;
                Message message(Decode(file, type, fixture.detached, error, binary ? kContent : CanonicalContent()));
                ASSERT_EQ(error, 0u);
                const Certificates certificates(message.get());
                DWORD count = 0, size = sizeof count;
                ASSERT_TRUE(CryptMsgGetParam(message.get(), CMSG_SIGNER_COUNT_PARAM, 0, &count, &size));
                ASSERT_GT(count, 0u);
                for (DWORD i = 0; i < count; ++i) {
                    SCOPED_TRACE(i);
                    const DWORD expected = HashOidOf(message.get(), i) == "2.16.840.1.101.3.4.2.8"
                                               ? CRYPT_E_UNKNOWN_ALGO
                                               : fixture.expected;
                    PCCERT_CONTEXT certificate = certificates.of(message.get(), i);
                    ASSERT_NE(certificate, nullptr);
                    const OneChain chain(certificate);
                    EXPECT_EQ(Control(message.get(), CMSG_CTRL_VERIFY_SIGNATURE, certificate->pCertInfo), expected);
                    EXPECT_EQ(VerifyEx(message.get(), i, CMSG_VERIFY_SIGNER_PUBKEY,
                                       &certificate->pCertInfo->SubjectPublicKeyInfo),
                              expected);
                    EXPECT_EQ(VerifyEx(message.get(), i, CMSG_VERIFY_SIGNER_CERT, certificate), expected);
                    EXPECT_EQ(VerifyEx(message.get(), i, CMSG_VERIFY_SIGNER_CHAIN, &chain.chain), expected);
                    DWORD hashSize = 0;
                    EXPECT_EQ(FailureOf([&] {
                                  return CryptMsgGetParam(message.get(), CMSG_COMPUTED_HASH_PARAM, i, nullptr,
                                                          &hashSize);
                              }),
                              expected == CRYPT_E_UNKNOWN_ALGO ? CRYPT_E_UNKNOWN_ALGO : 0u);
                }
                if (!fixture.der) continue;
                EXPECT_TRUE(Param(message.get(), CMSG_ENCODED_MESSAGE) == file);
                EXPECT_TRUE(Param(message.get(), CMSG_BARE_CONTENT_PARAM) == BareOf(file));
                const auto signers = SignerInfosOf(file);
                ASSERT_EQ(signers.size(), count);
                for (DWORD i = 0; i < count; ++i)
                    EXPECT_TRUE(Param(message.get(), CMSG_ENCODED_SIGNER, i) == signers[i]);
                const auto components = Children(BareOf(file));
                const auto certs = components[3][0] == 0xA0 ? Children(components[3]) : std::vector<Bytes>{};
                ASSERT_EQ(certs.size(), certificates.all().size());
                for (DWORD i = 0; i < certs.size(); ++i)
                    EXPECT_TRUE(Param(message.get(), CMSG_CERT_PARAM, i) == certs[i]);
            }
        }
    });
}

// What a decoder tells of its signers and certificates, to compare a streamed read with a whole one.
std::vector<Bytes> Described(HCRYPTMSG message) {
    std::vector<Bytes> described;
    DWORD count = 0, size = sizeof count;
    CryptMsgGetParam(message, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size);
    for (DWORD i = 0; i < count; ++i) {
        described.push_back(Param(message, CMSG_ENCODED_SIGNER, i));
        described.push_back(Param(message, CMSG_SIGNER_CERT_ID_PARAM, i).size() > 0 ? Bytes{1} : Bytes{});
    }
    for (DWORD type : {CMSG_CERT_COUNT_PARAM, CMSG_CRL_COUNT_PARAM}) {
        DWORD n = 0;
        size = sizeof n;
        CryptMsgGetParam(message, type, 0, &n, &size);
        for (DWORD i = 0; i < n; ++i)
            described.push_back(Param(message, type == CMSG_CERT_COUNT_PARAM ? CMSG_CERT_PARAM : CMSG_CRL_PARAM, i));
    }
    return described;
}

// eContent typed id-signedData over a whole content info, as OpenSSL writes it when asked: the message decodes,
// answers that type and the octets as they came, and its signer verifies over them.
TEST(SignedDecoding, ASignedDataTypeOverOtherContentDecodesAndVerifies) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        const Bytes file = Fixture("signed-econtent-contentinfo");
        ASSERT_FALSE(file.empty());
        DWORD error = 0;
        Message message(DecodeWhole(0, file, error));
        ASSERT_EQ(error, 0u) << std::hex << error;
        const Bytes inner = Param(message.get(), CMSG_INNER_CONTENT_TYPE_PARAM);
        EXPECT_STREQ(reinterpret_cast<const char *>(inner.data()), "1.2.840.113549.1.7.2");
        // The content is a whole content info of type id-signedData, as OpenSSL was given it.
        const Bytes content = Param(message.get(), CMSG_CONTENT_PARAM);
        const Bytes type = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
        ASSERT_GT(content.size(), 4 + type.size());
        EXPECT_EQ(content[0], 0x30);
        EXPECT_EQ(Bytes(content.begin() + 4, content.begin() + 4 + static_cast<long>(type.size())), type);
        const Certificates certificates(message.get());
        PCCERT_CONTEXT certificate = certificates.of(message.get(), 0);
        ASSERT_NE(certificate, nullptr);
        EXPECT_EQ(Control(message.get(), CMSG_CTRL_VERIFY_SIGNATURE, certificate->pCertInfo), 0u);
    });
}

TEST(SignedDecoding, TheStreamedDecoderReadsEveryMessageSplitAnywhere) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        std::mt19937 random(109);
        for (const FixtureCase &fixture : kFixtures) {
            const Bytes file = Fixture(fixture.name);
            const bool binary = std::string(fixture.name).rfind("read-", 0) == 0;
            const Bytes content = binary ? kContent : CanonicalContent();
            DWORD error = 0;
            Message whole(Decode(file, 0, fixture.detached, error, content));
            ASSERT_EQ(error, 0u) << fixture.name;
            const Certificates certificates(whole.get());
            PCCERT_CONTEXT signer = certificates.of(whole.get(), 0);
            ASSERT_NE(signer, nullptr) << fixture.name;
            const DWORD expected = Control(whole.get(), CMSG_CTRL_VERIFY_SIGNATURE, signer->pCertInfo);
            const Bytes eContent = Param(whole.get(), CMSG_CONTENT_PARAM);
            for (DWORD type : {0u, 2u}) {
                const Bytes input = type == 0 ? file : BareOf(file);
                std::vector<std::vector<size_t>> splits = {{}};
                if (!fixture.detached) {
                    splits.push_back(EveryByte(input.size()));
                    for (int i = 0; i < 4; ++i) {
                        std::vector<size_t> cuts;
                        for (size_t at = 1 + random() % 50; at < input.size(); at += 1 + random() % 400)
                            cuts.push_back(at);
                        splits.push_back(cuts);
                    }
                }
                for (const auto &cuts : splits) {
                    SCOPED_TRACE(std::string(fixture.name) + " type " + std::to_string(type) + " in " +
                                 std::to_string(cuts.size() + 1));
                    StreamPieces out;
                    Message streamed(DecodeStreamed(type, input, cuts, out, error,
                                                    fixture.detached ? CMSG_DETACHED_FLAG : 0));
                    ASSERT_EQ(error, 0u);
                    if (fixture.detached) {
                        ASSERT_TRUE(CryptMsgUpdate(streamed.get(), content.data(), 5, FALSE));
                        ASSERT_TRUE(CryptMsgUpdate(streamed.get(), content.data() + 5,
                                                   static_cast<DWORD>(content.size() - 5), TRUE));
                    } else {
                        EXPECT_TRUE(out.joined() == eContent);
                    }
                    EXPECT_TRUE(out.endsOnce());
                    EXPECT_TRUE(Described(streamed.get()) == Described(whole.get()));
                    EXPECT_EQ(Control(streamed.get(), CMSG_CTRL_VERIFY_SIGNATURE, signer->pCertInfo), expected);
                    EXPECT_EQ(VerifyEx(streamed.get(), 0, CMSG_VERIFY_SIGNER_CERT, signer), expected);
                }
            }
        }
        // Split at every offset into two updates; a changed content octet passes on and then fails verification.
        const Bytes file = Fixture("signed-gost-stream");
        DWORD error = 0;
        Message whole(Decode(file, 0, false, error, CanonicalContent()));
        const Certificates certificates(whole.get());
        PCCERT_CONTEXT signer = certificates.of(whole.get(), 0);
        for (size_t cut = 1; cut < file.size(); ++cut) {
            StreamPieces out;
            Message streamed(DecodeStreamed(0, file, {cut}, out, error));
            ASSERT_EQ(error, 0u) << cut;
            ASSERT_TRUE(out.joined() == CanonicalContent()) << cut;
            ASSERT_TRUE(out.endsOnce()) << cut;
            ASSERT_EQ(Control(streamed.get(), CMSG_CTRL_VERIFY_SIGNATURE, signer->pCertInfo), 0u) << cut;
        }
        Bytes changed = file;
        changed[Find(file, Slice(CanonicalContent(), 0, 11)) + 3] ^= 0x01;
        StreamPieces out;
        Message streamed(DecodeStreamed(0, changed, {100}, out, error));
        ASSERT_EQ(error, 0u);
        EXPECT_EQ(out.joined().size(), CanonicalContent().size());
        EXPECT_EQ(Control(streamed.get(), CMSG_CTRL_VERIFY_SIGNATURE, signer->pCertInfo), NTE_BAD_SIGNATURE);
    });
}

TEST(SignedDecoding, ATamperedSignatureContentOrMessageDigestFails) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        for (const char *name : {"signed-gost", "signed-rsa-attached", "read-gost-noattr"}) {
            SCOPED_TRACE(name);
            const Bytes file = Fixture(name);
            DWORD error = 0;
            Message original(Decode(file, 0, false, error));
            ASSERT_EQ(error, 0u);
            const Bytes certificate = Param(original.get(), CMSG_CERT_PARAM, 0);
            const Bytes signature = Param(original.get(), CMSG_ENCRYPTED_DIGEST, 0);
            const Bytes attributes = Param(original.get(), CMSG_SIGNER_AUTH_ATTR_PARAM, 0);
            std::vector<size_t> places = {Find(file, signature) + signature.size() - 1,
                                          Find(file, Slice(kContent, 0, 11)) + 3};
            const auto *list = reinterpret_cast<const CRYPT_ATTRIBUTES *>(attributes.data());
            for (DWORD i = 0; i < list->cAttr; ++i)
                if (strcmp(list->rgAttr[i].pszObjId, "1.2.840.113549.1.9.4") == 0) {
                    const CRYPT_ATTR_BLOB &value = list->rgAttr[i].rgValue[0];
                    places.push_back(Find(file, Bytes(value.pbData, value.pbData + value.cbData)) + value.cbData - 1);
                }
            for (size_t place : places) {
                ASSERT_LT(place, file.size());
                Bytes changed = file;
                changed[place] ^= 0x01;
                Message message(Decode(changed, 0, false, error));
                ASSERT_EQ(error, 0u) << place;
                PCCERT_CONTEXT context =
                    CertCreateCertificateContext(kEncoding, certificate.data(), static_cast<DWORD>(certificate.size()));
                EXPECT_EQ(VerifyEx(message.get(), 0, CMSG_VERIFY_SIGNER_CERT, context), NTE_BAD_SIGNATURE) << place;
                EXPECT_EQ(Control(message.get(), CMSG_CTRL_VERIFY_SIGNATURE, context->pCertInfo), NTE_BAD_SIGNATURE);
                CertFreeCertificateContext(context);
            }
        }
    });
}

// The hash the signer's signature covers, by libcrypto: the signed attributes cut from the message with their
// first octet A0 made 31.
Bytes PeerHashOfSignedAttributes(const Bytes &file) {
    Bytes attributes = Children(SignerInfosOf(file)[0])[3];
    attributes[0] = 0x31;
    zt::gost::testing::PeerDigest digest("md_gost12_256");
    digest.Update(attributes.data(), attributes.size());
    return digest.Value();
}

TEST(SignedDecoding, ParametersFollowTheirEdgeCases) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        DWORD error = 0;
        {
            SCOPED_TRACE("certificates and a CRL without signers");
            const Bytes file = Fixture("signed-certs-crl");
            Message message(Decode(file, 0, false, error));
            ASSERT_EQ(error, 0u);
            DWORD value = 7, size = sizeof value;
            ASSERT_TRUE(CryptMsgGetParam(message.get(), CMSG_SIGNER_COUNT_PARAM, 0, &value, &size));
            EXPECT_EQ(value, 0u);
            ASSERT_TRUE(CryptMsgGetParam(message.get(), CMSG_CERT_COUNT_PARAM, 0, &value, &size));
            EXPECT_EQ(value, 1u);
            const auto components = Children(BareOf(file));
            EXPECT_TRUE(Param(message.get(), CMSG_CRL_PARAM, 0) == Children(components[4])[0]);
            for (DWORD type : {CMSG_SIGNER_CERT_INFO_PARAM, CMSG_SIGNER_CERT_ID_PARAM}) {
                EXPECT_EQ(ParamFailure(message.get(), type, false), CRYPT_E_NO_SIGNER);
            }
            EXPECT_EQ(ParamFailure(message.get(), CMSG_COMPUTED_HASH_PARAM, false), CRYPT_E_UNKNOWN_ALGO);
            const Certificates certificates(message.get());
            EXPECT_EQ(Control(message.get(), CMSG_CTRL_VERIFY_SIGNATURE, certificates.all()[0]->pCertInfo),
                      CRYPT_E_SIGNER_NOT_FOUND);
            EXPECT_EQ(VerifyEx(message.get(), 0, CMSG_VERIFY_SIGNER_CERT, certificates.all()[0]),
                      CRYPT_E_SIGNER_NOT_FOUND);
            EXPECT_EQ(ParamFailure(message.get(), CMSG_ENCODED_SIGNER, false), ERROR_INVALID_PARAMETER);
        }
        {
            SCOPED_TRACE("a detached message");
            const Bytes file = Fixture("read-gost-detached");
            Message message(CryptMsgOpenToDecode(kEncoding, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr));
            ASSERT_TRUE(CryptMsgUpdate(message.get(), file.data(), static_cast<DWORD>(file.size()), FALSE));
            DWORD size = 5;
            ASSERT_TRUE(CryptMsgGetParam(message.get(), CMSG_CONTENT_PARAM, 0, nullptr, &size));
            EXPECT_EQ(size, 0u);
            const Certificates certificates(message.get());
            EXPECT_EQ(VerifyEx(message.get(), 0, CMSG_VERIFY_SIGNER_CERT, certificates.all()[0]), NTE_BAD_SIGNATURE);
            ASSERT_TRUE(CryptMsgUpdate(message.get(), kContent.data(), static_cast<DWORD>(kContent.size()), TRUE));
            EXPECT_TRUE(Param(message.get(), CMSG_COMPUTED_HASH_PARAM, 0) == PeerHashOfSignedAttributes(file));
            EXPECT_EQ(VerifyEx(message.get(), 0, CMSG_VERIFY_SIGNER_CERT, certificates.all()[0]), 0u);
            EXPECT_EQ(FailureOf([&] { return CryptMsgUpdate(message.get(), kContent.data(), 1, TRUE); }),
                      ERROR_INVALID_PARAMETER);
            // A provider of its own verifies whatever the context was given.
            HCRYPTPROV own = 0;
            ASSERT_TRUE(CryptAcquireContextA(&own, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
            EXPECT_EQ(VerifyEx(message.get(), 0, CMSG_VERIFY_SIGNER_CERT, certificates.all()[0], own), 0u);
            CryptReleaseContext(own, 0);
            for (DWORD type : {0u, CMSG_VERIFY_SIGNER_NULL, 9u})
                EXPECT_EQ(VerifyEx(message.get(), 0, type, certificates.all()[0]), static_cast<DWORD>(E_INVALIDARG))
                    << type;
            EXPECT_EQ(VerifyEx(message.get(), 1, CMSG_VERIFY_SIGNER_CERT, certificates.all()[0]),
                      CRYPT_E_SIGNER_NOT_FOUND);
        }
        {
            SCOPED_TRACE("a key-identifier signer");
            const Bytes file = Fixture("read-gost-keyid");
            Message message(Decode(file, 0, false, error));
            ASSERT_EQ(error, 0u);
            const Bytes info = Param(message.get(), CMSG_SIGNER_CERT_INFO_PARAM, 0);
            ASSERT_EQ(info.size(), sizeof(CERT_INFO));
            EXPECT_TRUE(std::all_of(info.begin(), info.end(), [](BYTE b) { return b == 0; }));
            const Certificates certificates(message.get());
            const CERT_EXTENSION *ski = CertFindExtension("2.5.29.14", certificates.all()[0]->pCertInfo->cExtension,
                                                          certificates.all()[0]->pCertInfo->rgExtension);
            ASSERT_NE(ski, nullptr);
            const Bytes keyId(ski->Value.pbData + 2, ski->Value.pbData + ski->Value.cbData);
            const Bytes id = Param(message.get(), CMSG_SIGNER_CERT_ID_PARAM, 0);
            const auto *certId = reinterpret_cast<const CERT_ID *>(id.data());
            EXPECT_EQ(certId->dwIdChoice, CERT_ID_KEY_IDENTIFIER);
            EXPECT_TRUE(Bytes(certId->KeyId.pbData, certId->KeyId.pbData + certId->KeyId.cbData) == keyId);
            const Bytes cms = Param(message.get(), CMSG_CMS_SIGNER_INFO_PARAM, 0);
            EXPECT_EQ(reinterpret_cast<const CMSG_CMS_SIGNER_INFO *>(cms.data())->SignerId.dwIdChoice,
                      CERT_ID_KEY_IDENTIFIER);
            // One byte short: 234 with the whole size written.
            DWORD size = static_cast<DWORD>(id.size() - 1);
            Bytes buffer(size);
            EXPECT_EQ(FailureOf([&] {
                          return CryptMsgGetParam(message.get(), CMSG_SIGNER_CERT_ID_PARAM, 0, buffer.data(), &size);
                      }),
                      static_cast<DWORD>(ERROR_MORE_DATA));
            EXPECT_EQ(size, id.size());
            // An empty issuer and serial number name nobody; the certificate with that identifier names it.
            CERT_INFO empty{};
            EXPECT_EQ(Control(message.get(), CMSG_CTRL_VERIFY_SIGNATURE, &empty), CRYPT_E_SIGNER_NOT_FOUND);
            EXPECT_EQ(Control(message.get(), CMSG_CTRL_VERIFY_SIGNATURE, certificates.all()[0]->pCertInfo), 0u);
        }
        {
            SCOPED_TRACE("sizes, caches and a deleted certificate");
            const Bytes file = Fixture("read-two-gost-rsa");
            Message message(Decode(file, 0, false, error));
            ASSERT_EQ(error, 0u);
            const Bytes type = Param(message.get(), CMSG_INNER_CONTENT_TYPE_PARAM);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(type.data())), "1.2.840.113549.1.7.1");
            DWORD size = static_cast<DWORD>(type.size() - 1);
            Bytes buffer(size);
            EXPECT_EQ(FailureOf([&] {
                          return CryptMsgGetParam(message.get(), CMSG_INNER_CONTENT_TYPE_PARAM, 0, buffer.data(),
                                                  &size);
                      }),
                      static_cast<DWORD>(ERROR_MORE_DATA));
            EXPECT_EQ(size, type.size());
            size = 9;
            ASSERT_TRUE(CryptMsgGetParam(message.get(), CMSG_CRL_PARAM, 0, nullptr, &size));
            EXPECT_EQ(size, 0u);
            const Bytes first = Param(message.get(), CMSG_SIGNER_CERT_INFO_PARAM, 0);
            const Bytes second = Param(message.get(), CMSG_SIGNER_CERT_INFO_PARAM, 1);
            EXPECT_FALSE(first == second);
            EXPECT_TRUE(Param(message.get(), CMSG_SIGNER_CERT_INFO_PARAM, 0).size() == first.size());
            const Bytes again = Param(message.get(), CMSG_SIGNER_CERT_INFO_PARAM, 0);
            const auto *info = reinterpret_cast<const CERT_INFO *>(again.data());
            EXPECT_EQ(info->SerialNumber.pbData, again.data() + sizeof(CERT_INFO));
            EXPECT_EQ(info->Issuer.pbData, again.data() + sizeof(CERT_INFO) + info->SerialNumber.cbData);
            for (DWORD index : {0u, 0u}) EXPECT_EQ(Control(message.get(), CMSG_CTRL_DEL_CERT, &index), 0u);
            EXPECT_EQ(ParamFailure(message.get(), CMSG_CERT_PARAM, false), static_cast<DWORD>(E_INVALIDARG));
            const Bytes without = Param(message.get(), CMSG_ENCODED_MESSAGE);
            Message reread(Decode(without, 0, false, error));
            ASSERT_EQ(error, 0u);
            DWORD count = 5;
            size = sizeof count;
            ASSERT_TRUE(CryptMsgGetParam(reread.get(), CMSG_CERT_COUNT_PARAM, 0, &count, &size));
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(Children(BareOf(without)).size(), 4u);  // version, digests, content, signers
            EXPECT_EQ(Control(message.get(), 5, nullptr), CRYPT_E_INVALID_MSG_TYPE);
            EXPECT_EQ(ParamFailure(message.get(), 8, false), CRYPT_E_INVALID_MSG_TYPE);
        }
    });
}

TEST(SignedDecoding, ControlOneVerifiesTheFirstOfTwoSignersWithOneIssuerAndSerial) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        const Bytes file = Fixture("read-same-signer");
        DWORD error = 0;
        Message original(Decode(file, 0, false, error));
        ASSERT_EQ(error, 0u);
        for (DWORD broken : {0u, 1u}) {
            const Bytes signature = Param(original.get(), CMSG_ENCRYPTED_DIGEST, broken);
            Bytes changed = file;
            changed[Find(file, signature) + 5] ^= 0x01;
            Message message(Decode(changed, 0, false, error));
            ASSERT_EQ(error, 0u);
            const Certificates certificates(message.get());
            ASSERT_EQ(certificates.all().size(), 1u);
            EXPECT_EQ(Control(message.get(), CMSG_CTRL_VERIFY_SIGNATURE, certificates.all()[0]->pCertInfo),
                      broken == 0 ? NTE_BAD_SIGNATURE : 0u);
            EXPECT_EQ(VerifyEx(message.get(), 1 - broken, CMSG_VERIFY_SIGNER_CERT, certificates.all()[0]), 0u);
        }
    });
}

TEST(SignedDecoding, EightThreadsDecodeAndVerifyThroughTheDefaultProviders) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        const char *names[] = {"signed-gost",     "signed-gost512", "signed-rsa-attached", "signed-two-signers",
                               "read-gost-keyid", "read-rsa-sha1",  "signed-cades-gost",   "read-two-gost-rsa"};
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (const char *name : names)
            threads.emplace_back([name, &failures] {
                const Bytes file = Fixture(name);
                for (int round = 0; round < 10; ++round) {
                    DWORD error = 0;
                    Message message(Decode(file, 0, false, error));
                    const Certificates certificates(message.get());
                    DWORD count = 0, size = sizeof count;
                    if (error != 0 || !CryptMsgGetParam(message.get(), CMSG_SIGNER_COUNT_PARAM, 0, &count, &size))
                        ++failures;
                    for (DWORD i = 0; i < count; ++i)
                        if (VerifyEx(message.get(), i, CMSG_VERIFY_SIGNER_CERT, certificates.of(message.get(), i)) != 0)
                            ++failures;
                }
            });
        for (std::thread &thread : threads) thread.join();
        EXPECT_EQ(failures.load(), 0);
    });
}

TEST(SignedDecoding, SignersAddedAndDeletedLeaveMessagesThatOpensslVerifies) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        TestSigner gost = MakeSigner(KeyKind::Gost256);
        TestSigner gost512 = MakeSigner(KeyKind::Gost512);
        TestSigner rsa = MakeSigner(KeyKind::Rsa2048);
        ASSERT_FALSE(gost.certificate.empty());
        const Bytes rsaCert = Fixture("read-rsa-cert"), gostCert = Fixture("read-gost-cert");
        DWORD error = 0;
        {
            SCOPED_TRACE("one of two signers deleted");
            Message message(Decode(Fixture("read-two-gost-rsa"), 0, false, error));
            ASSERT_EQ(error, 0u);
            DWORD index = 1;
            ASSERT_EQ(Control(message.get(), CMSG_CTRL_DEL_SIGNER, &index), 0u);
            Bytes content;
            EXPECT_TRUE(OpensslVerifies(Param(message.get(), CMSG_ENCODED_MESSAGE), {rsaCert, gostCert}, &content));
            EXPECT_TRUE(content == kContent);
        }
        {
            SCOPED_TRACE("two signers added one after the other");
            Message message(Decode(Fixture("read-rsa-sha1"), 0, false, error));
            ASSERT_EQ(error, 0u);
            for (const TestSigner *signer : {&gost, &gost512}) {
                CMSG_SIGNER_ENCODE_INFO info = SignerInfoFor(*signer);
                ASSERT_EQ(Control(message.get(), CMSG_CTRL_ADD_SIGNER, &info), 0u);
                CERT_BLOB certificate = BlobOf(signer->certificate);
                ASSERT_EQ(Control(message.get(), CMSG_CTRL_ADD_CERT, &certificate), 0u);
            }
            const Bytes made = Param(message.get(), CMSG_ENCODED_MESSAGE);
            Bytes content;
            EXPECT_TRUE(OpensslVerifies(made, {rsaCert, gost.certificate, gost512.certificate}, &content));
            EXPECT_TRUE(content == kContent);
            Message reread(Decode(made, 0, false, error));
            ASSERT_EQ(error, 0u);
            const Certificates certificates(reread.get());
            for (DWORD i = 0; i < 3; ++i)
                EXPECT_EQ(VerifyEx(reread.get(), i, CMSG_VERIFY_SIGNER_CERT, certificates.of(reread.get(), i)), 0u)
                    << i;
            // Every signer of the message it was added to verifies there as well.
            const Certificates here(message.get());
            for (DWORD i = 0; i < 3; ++i)
                EXPECT_EQ(VerifyEx(message.get(), i, CMSG_VERIFY_SIGNER_CERT, here.of(message.get(), i)), 0u) << i;
            // An unsigned attribute added to a received signer keeps its signed attributes as they came.
            BYTE attribute[] = {0x30, 0x0C, 0x06, 0x03, 0x2A, 0x03, 0x04, 0x31, 0x05, 0x04, 0x03, 0x01, 0x02, 0x03};
            CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA para{sizeof para, 0, {sizeof attribute, attribute}};
            ASSERT_EQ(Control(message.get(), CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &para), 0u);
            EXPECT_TRUE(OpensslVerifies(Param(message.get(), CMSG_ENCODED_MESSAGE),
                                        {rsaCert, gost.certificate, gost512.certificate}, nullptr));
        }
        {
            SCOPED_TRACE("a detached message lacks the new signer's digest");
            Message message(Decode(Fixture("read-gost-detached"), 0, true, error));
            ASSERT_EQ(error, 0u);
            CMSG_SIGNER_ENCODE_INFO info = SignerInfoFor(rsa);
            EXPECT_EQ(Control(message.get(), CMSG_CTRL_ADD_SIGNER, &info), CRYPT_E_UNKNOWN_ALGO);
            DWORD count = 0, size = sizeof count;
            ASSERT_TRUE(CryptMsgGetParam(message.get(), CMSG_SIGNER_COUNT_PARAM, 0, &count, &size));
            EXPECT_EQ(count, 1u);
        }
        ReleaseSigner(gost);
        ReleaseSigner(gost512);
        ReleaseSigner(rsa);
    });
}

TEST(SignedDecoding, MessageStoresHoldTheCertificatesAndCrlsOfADecodedMessageOnly) {
    zt::provider::testing::RunInFreshProcess([] {
        DWORD error = 0;
        for (const char *name : {"signed-extra-certs", "signed-certs-crl", "read-two-gost-rsa"}) {
            SCOPED_TRACE(name);
            const Bytes file = Fixture(name);
            Message message(Decode(file, 0, false, error));
            ASSERT_EQ(error, 0u);
            HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, message.get());
            ASSERT_NE(store, nullptr);
            const auto components = Children(BareOf(file));
            std::vector<Bytes> expected = components[3][0] == 0xA0 ? Children(components[3]) : std::vector<Bytes>{};
            std::vector<Bytes> found;
            for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
                found.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
            std::sort(expected.begin(), expected.end());
            std::sort(found.begin(), found.end());
            EXPECT_TRUE(found == expected);
            size_t crls = 0;
            for (PCCRL_CONTEXT c = nullptr; (c = CertEnumCRLsInStore(store, c)) != nullptr;) {
                EXPECT_TRUE(Bytes(c->pbCrlEncoded, c->pbCrlEncoded + c->cbCrlEncoded) == Children(components[4])[0]);
                ++crls;
            }
            EXPECT_EQ(crls, components[4][0] == 0xA1 ? 1u : 0u);
            CertCloseStore(store, 0);
        }
        // An encoding handle, a data message's decoder and a closed handle give an empty store and no error.
        HCRYPTMSG encoder = CryptMsgOpenToEncode(kEncoding, 0, CMSG_DATA, nullptr, nullptr, nullptr);
        Message data(DecodeWhole(0, EncodeData({1, 2, 3}), error));
        HCRYPTMSG closed = CryptMsgOpenToDecode(kEncoding, 0, CMSG_SIGNED, 0, nullptr, nullptr);
        CryptMsgClose(closed);
        for (HCRYPTMSG handle : {encoder, data.get(), closed}) {
            SetLastError(0);
            HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, handle);
            ASSERT_NE(store, nullptr);
            EXPECT_EQ(GetLastError(), 0u);
            EXPECT_EQ(CertEnumCertificatesInStore(store, nullptr), nullptr);
            CertCloseStore(store, 0);
        }
        CryptMsgClose(encoder);
    });
}

TEST(SignedDecoding, BrokenMessagesFailWithACode) {
    zt::provider::testing::RunInFreshProcess([] {
        DWORD error = 0;
        for (const char *name : {"signed-gost", "read-gost-keyid", "signed-gost-stream", "signed-certs-crl"}) {
            const Bytes file = Fixture(name);
            // An indefinite ContentInfo decodes without the octets that close it; every shorter prefix fails.
            const size_t whole = file.size() - (file[1] == 0x80 ? 4 : 0);
            for (size_t n = 1; n < whole; ++n) {
                Message message(DecodeWhole(0, Slice(file, 0, n), error));
                EXPECT_NE(error, 0u) << name << " " << n;
            }
            // Length octets changed at the signer set: refused, or read without reading past the input.
            const auto signers = SignerInfosOf(file);
            const size_t at = signers.empty() ? 0 : Find(file, signers[0]);
            for (size_t i = 0; i < 4 && at + i + 1 < file.size(); ++i) {
                Bytes changed = file;
                changed[at + i + 1] ^= 0x40;
                Message message(DecodeWhole(0, changed, error));
                if (error == 0) ParamFailure(message.get(), CMSG_ENCODED_MESSAGE, false);
            }
        }
        // A signer in indefinite lengths whose unsigned attribute nests them past the decoders' depth.
        Bytes deep = {0x30, 0x80, 0x02, 0x01, 0x01, 0x31, 0x00, 0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                      0xF7, 0x0D, 0x01, 0x07, 0x01, 0x31, 0x80, 0x30, 0x80, 0x02, 0x01, 0x01, 0x30, 0x05, 0x30,
                      0x00, 0x02, 0x01, 0x01, 0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
                      0x02, 0x01, 0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01,
                      0x04, 0x01, 0x00, 0xA1, 0x80, 0x30, 0x80, 0x06, 0x03, 0x2A, 0x03, 0x04, 0x31, 0x80};
        for (int i = 0; i < 100; ++i) deep.insert(deep.end(), {0x30, 0x80});
        for (int i = 0; i < 100 + 6; ++i) deep.insert(deep.end(), {0x00, 0x00});
        Message message(DecodeWhole(CMSG_SIGNED, deep, error));
        if (error == 0) {
            ParamFailure(message.get(), CMSG_ENCODED_MESSAGE, false);
            ParamFailure(message.get(), CMSG_ENCODED_SIGNER, false);
        }
    });
}

}  // namespace
}  // namespace zt::cms::testing::signed_decode_test
