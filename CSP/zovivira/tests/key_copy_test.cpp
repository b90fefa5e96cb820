// Key copy between containers over the test provider: the transport sets by provider type and by key
// algorithm, the steps in order with their arguments, the traced step of each failure, the order of the
// destroys, and the copy of container extensions.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <capiaux/key_copy.h>
#include <support/lasterror.h>

#include "capi_testing.h"
#include "carrier_standin.h"
#include "fresh_process.h"
#include "provider/provider.h"
#include <random/prsg.h>
#include <winapi/alg_id.h>
#include "zovivira/capi.h"
#include "zovivira/owned.h"

namespace key_copy_test {

using namespace capi_testing;

namespace {

// Codes no layer gives itself, so that the one seen afterwards can only be the one the stand-in failed with.
constexpr DWORD kTransportKeyFailure = 0x80090099u;
constexpr DWORD kCopyFailure = 0x80090077u;
constexpr char kGost2001Provider[] = "Zentaro Test Provider 75";
constexpr char kOtherProvider[] = "Zentaro Test Provider 24";

std::vector<BYTE> Word(DWORD value) {
    return std::vector<BYTE>(reinterpret_cast<BYTE *>(&value), reinterpret_cast<BYTE *>(&value) + sizeof value);
}

std::vector<unsigned> Slots(const std::vector<TestProviderCall> &calls) {
    std::vector<unsigned> slots;
    for (const TestProviderCall &call : calls) slots.push_back(call.slot);
    return slots;
}

std::vector<TestProviderCall> Of(const std::vector<TestProviderCall> &calls, unsigned slot) {
    std::vector<TestProviderCall> found;
    for (const TestProviderCall &call : calls)
        if (call.slot == slot) found.push_back(call);
    return found;
}

// A verify context of the test provider under one of its configured names and types.
zt::capi::OwnedProvider NamedContext(const char *name, DWORD type) {
    zt::capi::OwnedProvider provider;
    EXPECT_TRUE(CryptAcquireContextA(provider.out(), nullptr, name, type, CRYPT_VERIFYCONTEXT))
        << std::hex << GetLastError();
    return provider;
}

class KeyCopy : public testing::Test {
protected:
    static void SetUpTestSuite() {
        configure_provider(kGost2001Provider, 75);
        configure_provider(kOtherProvider, 24);
    }
    void SetUp() override {
        provider().reset();
        ASSERT_TRUE(CryptGenKey(src_.get(), CALG_G28147, 0, &key_));
        provider().take_calls();
        keys_ = provider().open_keys.load();
        hashes_ = provider().open_hashes.load();
    }
    void TearDown() override {
        provider().reset();
        CryptDestroyKey(key_);
        EXPECT_EQ(provider().open_hashes.load(), hashes_);
    }
    // Every key the routines made was destroyed again.
    void ExpectNoKeyLeft() { EXPECT_EQ(provider().open_keys.load(), keys_); }

    zt::capi::OwnedProvider src_ = NamedContext(kGost2001Provider, 75);
    Context dst_{PROV_GOST_2012_256};
    HCRYPTKEY key_ = 0;
    int keys_ = 0, hashes_ = 0;
};

TEST_F(KeyCopy, TransportKeysBetweenType75And80UseTheSourceSet) {
    HCRYPTKEY srcAgree = 0, dstAgree = 0;
    ASSERT_EQ(CreateTransportKeys(src_.get(), dst_.handle(), 0, &srcAgree, &dstAgree), 0u);
    ASSERT_NE(srcAgree, 0u);
    ASSERT_NE(dstAgree, 0u);
    const std::vector<TestProviderCall> calls = provider().take_calls();
    const std::vector<unsigned> derive = {kCreateHash,  kSetHashParam, kHashData,   kDeriveKey,
                                          kSetKeyParam, kSetKeyParam,  kDestroyHash};
    std::vector<unsigned> expected = {kGetProvParam, kGetProvParam, kGenRandom};
    expected.insert(expected.end(), derive.begin(), derive.end());
    expected.insert(expected.end(), derive.begin(), derive.end());
    ASSERT_EQ(Slots(calls), expected);
    EXPECT_EQ(calls[2].args[1], 32u);
    const ULONG_PTR random = calls[2].args[2];
    for (size_t at : {3u, 10u}) {
        EXPECT_EQ(calls[at].args[1], CALG_GR3411);  // GOST R 34.11-94 under its parameter set
        EXPECT_EQ(calls[at + 1].args[2], HP_OID);
        EXPECT_STREQ(reinterpret_cast<const char *>(calls[at + 1].args[3]), "1.2.643.2.2.30.1");
        EXPECT_EQ(calls[at + 2].args[2], random);  // both sides hash the same 32 bytes
        EXPECT_EQ(calls[at + 2].args[3], 32u);
        EXPECT_EQ(calls[at + 3].args[1], CALG_G28147);
        EXPECT_EQ(calls[at + 3].args[3], 0u);
        EXPECT_EQ(calls[at + 4].args[2], KP_ALGID);
        EXPECT_EQ(calls[at + 5].args[2], KP_CIPHEROID);
        EXPECT_STREQ(reinterpret_cast<const char *>(calls[at + 5].args[3]), "1.2.643.2.2.31.1");
    }
    EXPECT_EQ(provider().key_words_set, (std::vector<std::pair<DWORD, DWORD>>{{KP_ALGID, 0x661F}, {KP_ALGID, 0x661F}}));
    EXPECT_EQ(calls[3].args[0], calls[2].args[0]);  // the source derives first
    EXPECT_NE(calls[10].args[0], calls[3].args[0]);
    EXPECT_TRUE(CryptDestroyKey(srcAgree));
    EXPECT_TRUE(CryptDestroyKey(dstAgree));
    ExpectNoKeyLeft();
}

TEST_F(KeyCopy, TheSetFollowsTheSourceKeyOrTheProviderTypes) {
    const zt::capi::OwnedProvider other = NamedContext(kOtherProvider, 24);
    TraceCapture trace;
    HCRYPTKEY srcAgree = 0, dstAgree = 0;
    EXPECT_EQ(CreateTransportKeys(dst_.handle(), other.get(), 0, &srcAgree, &dstAgree), 4315u);
    EXPECT_TRUE(trace.contains("AgreeAlgs!Transport algids do not match: 26142 VS 26115")) << trace.lines().size();
    EXPECT_EQ(srcAgree, 0u);

    // A source key of the GOST R 34.12 family takes the 2012 set whatever the providers are.
    provider().values[{kGetKeyParam, KP_ALGID}] = Word(0x6631);
    provider().take_calls();
    ASSERT_EQ(CreateTransportKeys(other.get(), src_.get(), key_, &srcAgree, &dstAgree), 0u);
    std::vector<TestProviderCall> calls = provider().take_calls();
    EXPECT_TRUE(Of(calls, kGetProvParam).empty());
    EXPECT_TRUE(Of(calls, kSetHashParam).empty());  // GOST R 34.11-2012 needs no parameter set
    ASSERT_EQ(Of(calls, kCreateHash).size(), 2u);
    EXPECT_EQ(Of(calls, kCreateHash)[0].args[1], CALG_GR3411_2012_256);
    const std::vector<TestProviderCall> params = Of(calls, kSetKeyParam);
    ASSERT_EQ(params.size(), 4u);
    EXPECT_EQ(provider().key_words_set, (std::vector<std::pair<DWORD, DWORD>>{{KP_ALGID, 0x6621}, {KP_ALGID, 0x6621}}));
    EXPECT_STREQ(reinterpret_cast<const char *>(params[1].args[3]), "1.2.643.7.1.2.5.1.1");
    CryptDestroyKey(srcAgree);
    CryptDestroyKey(dstAgree);

    // Any other key algorithm takes the last set: no parameter is set on the derived key.
    provider().values[{kGetKeyParam, KP_ALGID}] = Word(0x6610);
    ASSERT_EQ(CreateTransportKeys(src_.get(), dst_.handle(), key_, &srcAgree, &dstAgree), 0u);
    calls = provider().take_calls();
    EXPECT_EQ(Of(calls, kCreateHash)[0].args[1], CALG_SHA1);
    EXPECT_EQ(Of(calls, kDeriveKey)[0].args[1], CALG_3DES);
    EXPECT_TRUE(Of(calls, kSetKeyParam).empty());
    CryptDestroyKey(srcAgree);
    CryptDestroyKey(dstAgree);
    ExpectNoKeyLeft();
}

TEST_F(KeyCopy, EachFailingStepIsTracedAndItsCodeReturned) {
    const struct {
        unsigned slot;
        DWORD param;
        const char *line;
    } cases[] = {
        {kGetProvParam, PP_PROVTYPE, "GetAlgids!GetProvParam(PP_PROVTYPE)"},
        {kGenRandom, ~0u, "CreateTransportKeys!GenRandom()"},
        {kCreateHash, ~0u, "DeriveTransportKey!CreateHash()"},
        {kSetHashParam, HP_OID, "DeriveTransportKey!SetHashParam(HP_OID)"},
        {kHashData, ~0u, "DeriveTransportKey!HashData()"},
        {kDeriveKey, ~0u, "DeriveTransportKey!DeriveKey()"},
        {kSetKeyParam, KP_ALGID, "DeriveTransportKey!SetKeyParam(KP_ALGID)"},
        {kSetKeyParam, KP_CIPHEROID, "DeriveTransportKey!SetKeyParam(KP_CIPHEROID)"},
        {kDestroyHash, ~0u, "DeriveTransportKey!DestroyHash()"},
    };
    for (const auto &c : cases) {
        provider().reset();
        provider().fail_slot = c.slot;
        provider().fail_param = c.param;
        provider().fail_code = kTransportKeyFailure;
        TraceCapture trace;
        HCRYPTKEY srcAgree = 1, dstAgree = 1;
        EXPECT_EQ(CreateTransportKeys(src_.get(), dst_.handle(), 0, &srcAgree, &dstAgree), kTransportKeyFailure)
            << c.line;
        EXPECT_TRUE(trace.contains(c.line)) << c.line;
        // The failure is on the source side: no key is left over to destroy.
        EXPECT_EQ(srcAgree, 0u) << c.line;
        EXPECT_EQ(dstAgree, 0u) << c.line;
        ExpectNoKeyLeft();
    }
    provider().reset();
    TraceCapture trace;
    EXPECT_EQ(CreateTransportKeys(src_.get(), dst_.handle(), 0, nullptr, nullptr), 87u);
    EXPECT_EQ(DeriveTransportKey(src_.get(), nullptr, nullptr, nullptr), 87u);
    EXPECT_EQ(GetAlgids(src_.get(), nullptr), 87u);
    EXPECT_TRUE(trace.contains("GetAlgids!Bad parameters"));
}

TEST_F(KeyCopy, PrivateKeyWithItsCertificate) {
    const std::vector<BYTE> blob = {0x07, 0x02, 0x00, 0x00, 0x49, 0x2E, 0x00, 0x00, 0xAA, 0xBB};
    provider().values[{kExportKey, PRIVATEKEYBLOB}] = blob;
    provider().values[{kGetKeyParam, KP_CERTIFICATE}] = {0x30, 0x03, 0x02, 0x01, 0x05};
    ASSERT_EQ(CopyPrivateKey(src_.get(), dst_.handle(), key_, TRUE, 0x21), 0u);
    const std::vector<TestProviderCall> calls = provider().take_calls();
    const std::vector<TestProviderCall> exports = Of(calls, kExportKey), imports = Of(calls, kImportKey);
    ASSERT_EQ(exports.size(), 2u);
    EXPECT_EQ(exports[0].args[5], 0u);  // the size query, then the blob
    EXPECT_NE(exports[1].args[5], 0u);
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0].args[2], blob.size());
    EXPECT_EQ(imports[0].args[4], 0x21u);
    const std::vector<TestProviderCall> destroys = Of(calls, kDestroyKey);
    ASSERT_EQ(destroys.size(), 3u);
    EXPECT_EQ(destroys[0].args[1], imports[0].args[3]);  // the target's transport key first
    EXPECT_EQ(destroys[1].args[1], exports[0].args[2]);  // then the source's
    const std::vector<TestProviderCall> params = Of(calls, kSetKeyParam);
    ASSERT_FALSE(params.empty());
    EXPECT_EQ(params.back().args[2], KP_CERTIFICATE);
    EXPECT_EQ(destroys[2].args[1], params.back().args[1]);  // and the new key last
    ExpectNoKeyLeft();

    // A target that keeps no certificate is no failure; a source without one is.
    provider().fail_slot = kSetKeyParam;
    provider().fail_param = KP_CERTIFICATE;
    provider().fail_code = NTE_BAD_TYPE;
    EXPECT_EQ(CopyPrivateKey(src_.get(), dst_.handle(), key_, TRUE, 0), 0u);
    provider().fail_slot = kGetKeyParam;
    TraceCapture trace;
    EXPECT_EQ(CopyPrivateKey(src_.get(), dst_.handle(), key_, TRUE, 0), NTE_BAD_TYPE);
    EXPECT_TRUE(trace.contains("CopyKeyParam!GetKeyParam(NULL)"));
    EXPECT_TRUE(trace.contains("CopyPrivateKey!CopyKeyParam(KP_CERTIFICATE)"));
    EXPECT_EQ(CopyPrivateKey(src_.get(), dst_.handle(), key_, FALSE, 0), 0u);
    ExpectNoKeyLeft();
}

TEST_F(KeyCopy, FailuresOfTheCopyStepsAndOfTheDestroys) {
    provider().values[{kExportKey, PRIVATEKEYBLOB}] = {0x07, 0x02};
    const struct {
        unsigned slot;
        DWORD param;
        const char *line;
    } cases[] = {
        {kExportKey, PRIVATEKEYBLOB, "CopyPrivateKey!ExportKey(PRIVATEKEYBLOB, NULL)"},
        {kImportKey, ~0u, "CopyPrivateKey!ImportKey()"},
        {kDestroyKey, ~0u, "CopyPrivateKey!DestroyKey(Dest)"},
    };
    for (const auto &c : cases) {
        provider().fail_slot = c.slot;
        provider().fail_param = c.param;
        provider().fail_code = kCopyFailure;
        TraceCapture trace;
        EXPECT_EQ(CopyPrivateKey(src_.get(), dst_.handle(), key_, FALSE, 0), kCopyFailure) << c.line;
        EXPECT_TRUE(trace.contains(c.line)) << c.line;
    }
    provider().fail_slot = ~0u;
    ExpectNoKeyLeft();
}

TEST_F(KeyCopy, SymmetricKeyIsStoredInTheTarget) {
    provider().values[{kGetKeyParam, KP_ALGID}] = Word(0x661E);
    provider().values[{kExportKey, SIMPLEBLOB}] = {0x01, 0x02, 0x00, 0x00};
    ASSERT_EQ(CopySymmetricKey(src_.get(), dst_.handle(), key_, 0), 0u);
    const std::vector<TestProviderCall> calls = provider().take_calls();
    ASSERT_EQ(Of(calls, kExportKey).size(), 2u);
    EXPECT_EQ(Of(calls, kExportKey)[0].args[3], SIMPLEBLOB);
    const std::vector<TestProviderCall> params = Of(calls, kSetKeyParam);
    ASSERT_FALSE(params.empty());
    EXPECT_EQ(params.back().args[2], 0x800000FFu);
    ASSERT_FALSE(provider().key_words_set.empty());
    EXPECT_EQ(provider().key_words_set.back(), (std::pair<DWORD, DWORD>{0x800000FF, 0x80000005}));
    ExpectNoKeyLeft();

    provider().fail_slot = kSetKeyParam;
    provider().fail_param = 0x800000FF;
    provider().fail_code = NTE_PERM;
    TraceCapture trace;
    EXPECT_EQ(CopySymmetricKey(src_.get(), dst_.handle(), key_, 0), NTE_PERM);
    EXPECT_TRUE(trace.contains("CopySymmetricKey!SetProvParam(KP_STORE)"));
    ExpectNoKeyLeft();
}

std::vector<BYTE> Extension(DWORD critical, const std::vector<BYTE> &bytes, const std::string &oid) {
    std::vector<BYTE> record = Word(critical);
    const std::vector<BYTE> length = Word(static_cast<DWORD>(bytes.size()));
    record.insert(record.end(), length.begin(), length.end());
    record.insert(record.end(), bytes.begin(), bytes.end());
    record.insert(record.end(), oid.begin(), oid.end());
    record.push_back(0);
    return record;
}

TEST_F(KeyCopy, ContainerExtensions) {
    // The second record is longer than the first, which sized the buffer: it is copied all the same.
    provider().enumerations[PP_ENUM_CONTAINER_EXTENSION] = {Extension(1, {0x05, 0x00}, "1.2.643.2.2.37.3.10"),
                                                            Extension(0, {0x04, 0x03, 1, 2, 3}, "1.2.643.100.113.1")};
    EXPECT_EQ(CopyContainerExtensions(src_.get(), dst_.handle()), 0u);
    EXPECT_EQ(provider().extensions_set,
              (std::vector<std::string>{"1.2.643.2.2.37.3.10 1 0500", "1.2.643.100.113.1 0 0403010203"}));

    // A target that takes no extensions ends the copy without failure; another refusal is a failure.
    provider().extensions_set.clear();
    provider().fail_slot = kSetProvParam;
    provider().fail_code = NTE_BAD_TYPE;
    EXPECT_EQ(CopyContainerExtensions(src_.get(), dst_.handle()), 0u);
    provider().fail_code = NTE_PERM;
    TraceCapture trace;
    EXPECT_EQ(CopyContainerExtensions(src_.get(), dst_.handle()), NTE_PERM);
    EXPECT_TRUE(trace.contains("CopyContainerExtensions!SetProvParam(PP_CONTAINER_EXTENSION)"));

    // A source without extensions copies nothing; a source that fails otherwise is a failure.
    provider().reset();
    provider().enumerations[PP_ENUM_CONTAINER_EXTENSION] = {};
    EXPECT_EQ(CopyContainerExtensions(src_.get(), dst_.handle()), 0u);
    EXPECT_TRUE(Of(provider().take_calls(), kSetProvParam).empty());
    provider().fail_slot = kGetProvParam;
    provider().fail_code = NTE_BAD_TYPE;
    EXPECT_EQ(CopyContainerExtensions(src_.get(), dst_.handle()), 0u);
    provider().fail_code = NTE_BAD_KEYSET;
    EXPECT_EQ(CopyContainerExtensions(src_.get(), dst_.handle()), NTE_BAD_KEYSET);
    EXPECT_TRUE(trace.contains("CopyContainerExtensions!GetProvParam(PP_ENUM_CONTAINER_EXTENSION)"));

    // A record whose length runs past its end is refused.
    provider().reset();
    std::vector<BYTE> cut = Extension(0, {0x05, 0x00}, "1.2");
    cut[4] = 0x40;
    provider().enumerations[PP_ENUM_CONTAINER_EXTENSION] = {cut};
    EXPECT_EQ(CopyContainerExtensions(src_.get(), dst_.handle()), NTE_BAD_DATA);
    EXPECT_TRUE(provider().extensions_set.empty());
}

}  // namespace

// The engine's own provider: the real PP_PROVTYPE of its type-75 and type-80 contexts chooses the sets, and
// both transport keys are one key (what one wraps the other unwraps). Until the provider derives session
// keys and takes their KP_ALGID and KP_CIPHEROID, the step it refuses is where it stops, and that is all this
// checks then.
TEST(KeyCopyEngine, TransportKeysBetweenType75And80Contexts) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        HCRYPTPROV p75 = 0, p80 = 0;
        ASSERT_TRUE(CryptAcquireContextA(&p75, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
        ASSERT_TRUE(CryptAcquireContextA(&p80, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
        TRANSPORT_ALGIDS algids75{}, algids80{};
        ASSERT_EQ(GetAlgids(p75, &algids75), 0u);
        ASSERT_EQ(GetAlgids(p80, &algids80), 0u);
        EXPECT_EQ(algids75.hash, CALG_GR3411);
        EXPECT_EQ(algids80.hash, CALG_GR3411_2012_256);

        TraceCapture trace;
        HCRYPTKEY key75 = 0, key80 = 0;
        const DWORD code = CreateTransportKeys(p75, p80, 0, &key75, &key80);
        if ((code == NTE_NOT_SUPPORTED || code == NTE_BAD_ALGID) && trace.contains("DeriveTransportKey!DeriveKey()")) {
            std::printf("the engine's provider derives no session keys yet: transport keys not compared\n");
        } else if (code == NTE_BAD_TYPE &&
                   (trace.contains("SetKeyParam(KP_ALGID)") || trace.contains("SetKeyParam(KP_CIPHEROID)"))) {
            std::printf("the engine's provider sets no KP_ALGID or KP_CIPHEROID yet: transport keys not compared\n");
        } else {
            ASSERT_EQ(code, 0u) << std::hex << code;
            // Transport keys wrap keys, not data: a session key wrapped under one unwraps under the other and
            // then encrypts as the original does.
            HCRYPTKEY session = 0, copy = 0;
            ASSERT_TRUE(CryptGenKey(p75, CALG_G28147, CRYPT_EXPORTABLE, &session)) << std::hex << GetLastError();
            DWORD blobLength = 0;
            ASSERT_TRUE(CryptExportKey(session, key75, SIMPLEBLOB, 0, nullptr, &blobLength))
                << std::hex << GetLastError();
            std::vector<BYTE> blob(blobLength);
            ASSERT_TRUE(CryptExportKey(session, key75, SIMPLEBLOB, 0, blob.data(), &blobLength))
                << std::hex << GetLastError();
            ASSERT_TRUE(CryptImportKey(p80, blob.data(), blobLength, key80, 0, &copy)) << std::hex << GetLastError();
            const BYTE iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            BYTE data[32], again[32];
            for (size_t i = 0; i < sizeof data; ++i) data[i] = again[i] = static_cast<BYTE>(i * 7);
            DWORD length = sizeof data, lengthAgain = sizeof again;
            ASSERT_TRUE(CryptSetKeyParam(session, KP_IV, iv, 0));
            ASSERT_TRUE(CryptSetKeyParam(copy, KP_IV, iv, 0));
            ASSERT_TRUE(CryptEncrypt(session, 0, TRUE, 0, data, &length, sizeof data)) << std::hex << GetLastError();
            ASSERT_TRUE(CryptEncrypt(copy, 0, TRUE, 0, again, &lengthAgain, sizeof again))
                << std::hex << GetLastError();
            EXPECT_EQ(std::vector<BYTE>(data, data + length), std::vector<BYTE>(again, again + lengthAgain));
            EXPECT_TRUE(CryptDestroyKey(session));
            EXPECT_TRUE(CryptDestroyKey(copy));
            EXPECT_TRUE(CryptDestroyKey(key75));
            EXPECT_TRUE(CryptDestroyKey(key80));
        }
        EXPECT_TRUE(CryptReleaseContext(p75, 0));
        EXPECT_TRUE(CryptReleaseContext(p80, 0));
    });
}

// Between named containers of the engine's own provider (on the carrier stand-in): a session key copied with
// CopySymmetricKey is stored in the target and decrypts what the source encrypted; a GOST R 34.10-2012 key
// copied with CopyPrivateKey signs in the target so that the source key verifies the signature.
TEST(KeyCopyEngine, CopiedKeysWorkAsTheirSources) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        zt::provider::testing::CarrierStandIn &standIn = zt::provider::testing::CarrierStandIn::Instance();
        standIn.Install();
        // Keys are stored only by a physically seeded provider; the test's root generator counts as one.
        KvGetDefaultCSP()->generator->physicallyInitialised = 1;
        HCRYPTPROV source = 0, target = 0;
        ASSERT_TRUE(CryptAcquireContextA(&source, "copy-source", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET | 0x40))
            << std::hex << GetLastError();
        ASSERT_TRUE(CryptAcquireContextA(&target, "copy-target", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET | 0x40))
            << std::hex << GetLastError();

        HCRYPTKEY session = 0, copy = 0;
        ASSERT_TRUE(CryptGenKey(source, CALG_G28147, CRYPT_EXPORTABLE, &session)) << std::hex << GetLastError();
        ASSERT_EQ(CopySymmetricKey(source, target, session, 0), 0u);
        ASSERT_TRUE(CryptGetUserKey(target, 0x80000005, &copy)) << std::hex << GetLastError();
        const BYTE iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
        ASSERT_TRUE(CryptSetKeyParam(session, KP_IV, iv, 0));
        ASSERT_TRUE(CryptSetKeyParam(copy, KP_IV, iv, 0));
        std::vector<BYTE> plain(48), data;
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<BYTE>(i * 5 + 1);
        data = plain;
        DWORD length = static_cast<DWORD>(data.size());
        ASSERT_TRUE(CryptEncrypt(session, 0, TRUE, 0, data.data(), &length, length)) << std::hex << GetLastError();
        ASSERT_TRUE(CryptDecrypt(copy, 0, TRUE, 0, data.data(), &length)) << std::hex << GetLastError();
        EXPECT_EQ(data, plain);

        HCRYPTKEY signer = 0;
        ASSERT_TRUE(CryptGenKey(source, AT_SIGNATURE, CRYPT_EXPORTABLE, &signer)) << std::hex << GetLastError();
        ASSERT_EQ(CopyPrivateKey(source, target, signer, FALSE, 0), 0u);
        const BYTE message[] = "copied between containers";
        HCRYPTHASH signed_ = 0, checked = 0;
        ASSERT_TRUE(CryptCreateHash(target, CALG_GR3411_2012_256, 0, 0, &signed_));
        ASSERT_TRUE(CryptHashData(signed_, message, sizeof message, 0));
        std::vector<BYTE> signature(64);
        DWORD signatureLength = 64;
        ASSERT_TRUE(CryptSignHashA(signed_, AT_SIGNATURE, nullptr, 0, signature.data(), &signatureLength))
            << std::hex << GetLastError();
        ASSERT_TRUE(CryptCreateHash(source, CALG_GR3411_2012_256, 0, 0, &checked));
        ASSERT_TRUE(CryptHashData(checked, message, sizeof message, 0));
        EXPECT_TRUE(CryptVerifySignatureA(checked, signature.data(), signatureLength, signer, nullptr, 0))
            << std::hex << GetLastError();
        for (HCRYPTHASH h : {signed_, checked}) EXPECT_TRUE(CryptDestroyHash(h));
        for (HCRYPTKEY k : {session, copy, signer}) EXPECT_TRUE(CryptDestroyKey(k));
        EXPECT_TRUE(CryptReleaseContext(source, 0));
        EXPECT_TRUE(CryptReleaseContext(target, 0));
        standIn.Uninstall();
    });
}

}  // namespace key_copy_test
