// Container contexts and the context entry points, reached through the provider's function table and its
// forwarders: acquisition and release, provider parameters, random bytes, the frame's checks and
// reductions, the self-test gate, provider clones, the teardown by "$reboot$" and the first seeding of a
// fresh working tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gost/keymaterial.h>
#include <random/prsg.h>
#include <support/lasterror.h>
#include <support/registry.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier_standin.h"
#include "fresh_process.h"
#include "provider/container.h"
#include "provider/entries.h"
#include "provider/frame.h"
#include "provider/key_objects.h"
#include "provider/provider.h"
#include "provider/tester.h"
#include "provider_contexts.h"
#include "test_tree.h"
#include "trace_recorder.h"

using namespace zt::provider::testing;

namespace {

constexpr DWORD kVerify = 0xF0000000u;
constexpr DWORD kNewKeyset = 0x8u;
constexpr DWORD kDeleteKeyset = 0x10u;

const KvFunctionTable *Table() { return KvCSP_GetFunctionTable(); }

// Acquires through the forwarder: the handle, or 0 with the thread's error.
HCRYPTPROV TryAcquire(const char *name, DWORD flags, DWORD type = 80, DWORD *error = nullptr) {
    HCRYPTPROV_CSP handle = 0;
    const BOOL ok = AcquireContext(&handle, name, flags, type);
    if (error != nullptr) *error = ok ? 0 : GetLastError();
    return ok ? handle : 0;
}

DWORD GetWord(HCRYPTPROV provider, DWORD param, DWORD flags = 0) {
    DWORD value = 0, length = sizeof value;
    EXPECT_TRUE(Table()->CPGetProvParam(provider, param, reinterpret_cast<BYTE *>(&value), &length, flags)) << param;
    return value;
}

// The error of a call that must fail.
template <class Call>
DWORD Failure(Call call) {
    SetLastError(0);
    EXPECT_FALSE(call());
    return GetLastError();
}

// The algorithms of a context, by PP_ENUMALGS_EX, until ERROR_NO_MORE_ITEMS.
std::vector<ALG_ID> Algorithms(HCRYPTPROV provider) {
    std::vector<ALG_ID> algorithms;
    PROV_ENUMALGS_EX record{};
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        DWORD length = sizeof record;
        if (!Table()->CPGetProvParam(provider, PP_ENUMALGS_EX, reinterpret_cast<BYTE *>(&record), &length, flags))
            break;
        EXPECT_EQ(length, 88u);
        algorithms.push_back(record.aiAlgid);
        flags = 0;
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    return algorithms;
}

_CRYPT_CONTAINER_ *ContainerBehind(HCRYPTPROV provider) {
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, KvGetDefaultCSP());
    auto *container = static_cast<_CRYPT_CONTAINER_ *>(
        KvCSPGetHandle(&ctx, static_cast<DWORD>(provider), CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_NONE));
    if (container != nullptr)
        KvCSPReleaseHandle(&ctx, reinterpret_cast<_CRYPT_OBJECT_HEADER_ *>(container), CRWLOCK_NONE);
    return container;
}

std::vector<BYTE> StoredSeed(const PRSGenerator *generator) {
    const BYTE *data = generator->storedSeed->data;
    return {data, data + PRSG_SEED_BYTES};
}

// Each test of the shared provider has the carrier stand-in in force and starts with no recorded call.
class Contexts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(KvGetDefaultCSP(), nullptr);
        standIn().Install();
        standIn().Reset();
    }
    void TearDown() override { standIn().Uninstall(); }
    static CarrierStandIn &standIn() { return CarrierStandIn::Instance(); }
    static CRYPT_CSP *csp() { return KvGetDefaultCSP(); }
};

TEST_F(Contexts, AVerifyContextOfType80DrawsRandomBytesAndReadsItsParameters) {
    DWORD error = 0;
    const HCRYPTPROV provider = TryAcquire(nullptr, kVerify, 80, &error);
    ASSERT_NE(provider, 0u) << std::hex << error;
    EXPECT_TRUE(standIn().Calls().empty()) << "a verify-only context never reaches the carrier layer";
    EXPECT_EQ(ContainerBehind(provider)->carrier, nullptr);

    BYTE first[32] = {}, second[32] = {};
    EXPECT_TRUE(Table()->CPGenRandom(provider, sizeof first, first));
    EXPECT_TRUE(Table()->CPGenRandom(provider, sizeof second, second));
    EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
    EXPECT_NE(std::memcmp(first, std::vector<BYTE>(32).data(), sizeof first), 0);

    char name[64] = {};
    DWORD length = sizeof name;
    EXPECT_TRUE(Table()->CPGetProvParam(provider, PP_NAME, reinterpret_cast<BYTE *>(name), &length, 0));
    EXPECT_STREQ(name, "Test Provider");
    EXPECT_EQ(length, 14u);
    EXPECT_EQ(GetWord(provider, PP_PROVTYPE), 80u);
    EXPECT_EQ(GetWord(provider, PP_VERSION), 0x500u);
    EXPECT_EQ(GetWord(provider, PP_KEYSPEC), 3u);
    EXPECT_EQ(GetWord(provider, PP_IMPTYPE), 2u);
    EXPECT_EQ(GetWord(provider, PP_SIG_KEYSIZE_INC), 512u);
    EXPECT_EQ(GetWord(provider, 147), 0x00010001u);
    EXPECT_EQ(GetWord(provider, 213), 0xF07F40F8u);
    const std::vector<ALG_ID> algorithms = Algorithms(provider);
    // This binary runs with GOST R 34.12-2015 enabled.
    EXPECT_EQ(algorithms, (std::vector<ALG_ID>{0x661E, 0x8021, 0x2E49, 0xAA46, 0xAA47, 0x801F, 0x6630, 0x6631, 0x803C,
                                               0x803D, 0x8034}));

    EXPECT_TRUE(Table()->CPReleaseContext(provider, 0));
    EXPECT_TRUE(standIn().Calls().empty());
}

TEST_F(Contexts, AcquireFlagsNamesAndDescriptionsAreCheckedInOrder) {
    TraceRecorder trace(csp(), true);
    static const std::string tooLong(656, 'n');
    struct Case {
        const char *name;
        DWORD flags;
        DWORD version;
        DWORD error;
    } cases[] = {
        {nullptr, kVerify, 3, 0},
        {"", kVerify, 3, 0},
        {nullptr, 0xF0000008u, 3, NTE_BAD_FLAGS},
        {"x", 0x18, 3, NTE_BAD_FLAGS},
        {nullptr, 0x80, 3, NTE_BAD_FLAGS},
        {"$DELETE_SAVED_PASSWD$", kVerify, 3, NTE_BAD_KEYSET},
        {"$DELETE_SAVED_PASSWD$", 0, 3, NTE_BAD_KEYSET},
        {nullptr, kVerify, 2, ERROR_INVALID_PARAMETER},
        {tooLong.c_str(), kNewKeyset, 3, NTE_BAD_KEYSET_PARAM},
    };
    for (const Case &c : cases) {
        VTableProvStruc vtable = TestDescription(80, "Test Provider", c.version);
        HCRYPTPROV_CSP handle = 0;
        const BOOL ok = Table()->CPAcquireContext(&handle, c.name, c.flags, &vtable);
        EXPECT_EQ(ok ? 0u : GetLastError(), c.error) << std::hex << c.flags << " " << (c.name ? c.name : "null");
        if (ok) {
            EXPECT_TRUE(Table()->CPReleaseContext(handle, 0));
        }
    }
    HCRYPTPROV_CSP handle = 0;
    EXPECT_FALSE(Table()->CPAcquireContext(&handle, nullptr, kVerify, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(trace.Contains("Invalid pVTable or param ptrs"));
    EXPECT_TRUE(trace.Contains("(pszContainer=x, dwFlags=0x18). Result=0, Err=0x80090009. hProv=0x0."));
    for (const std::string &line : trace.Lines())
        EXPECT_EQ(line.find("pszContainer=null, dwFlags=0xf0000000"), std::string::npos) << "no call line: " << line;
}

TEST_F(Contexts, ErrorsOutsideAnEntrysListComeBackAsItsFallback) {
    EXPECT_EQ(KvCReduceError(kvcErrorsGenRandom, NTE_FAIL), static_cast<DWORD>(NTE_FAIL));
    EXPECT_EQ(KvCReduceError(kvcErrorsGenRandom, NTE_BAD_KEY), static_cast<DWORD>(NTE_FAIL));
    EXPECT_EQ(KvCReduceError(kvcErrorsAcquireContext, NTE_BAD_KEY), NTE_KEYSET_ENTRY_BAD);
    EXPECT_EQ(KvCReduceError(kvcErrorsReleaseContext, ERROR_INVALID_PARAMETER), static_cast<DWORD>(NTE_BAD_UID));
    EXPECT_EQ(kvcErrorsSignHash.count, 29u);
    EXPECT_TRUE(KvCKeyLendsExtension(0x6631));
    EXPECT_FALSE(KvCKeyLendsExtension(0x6610));
    EXPECT_EQ(KvCHashExtensionArea(0x9033), KvCHashArea::GR3411_94);
    EXPECT_EQ(KvCHashExtensionArea(0x8034), KvCHashArea::GR3411_2012);
    EXPECT_EQ(KvCHashExtensionArea(0x803D), KvCHashArea::CipherMac);
    EXPECT_EQ(KvCHashExtensionArea(0x800C), KvCHashArea::None);
    EXPECT_EQ(kvcErrorsVerifySignature.fallback, static_cast<DWORD>(NTE_BAD_SIGNATURE));

    // Parameter 95 of an RSA context fails without a code of its own: the entry reports its fallback.
    const HCRYPTPROV rsa = TryAcquire(nullptr, kVerify, 24);
    ASSERT_NE(rsa, 0u);
    char oid[64];
    DWORD length = sizeof oid;
    EXPECT_EQ(Failure([&] { return Table()->CPGetProvParam(rsa, 95, reinterpret_cast<BYTE *>(oid), &length, 0); }),
              static_cast<DWORD>(NTE_BAD_TYPE));
    EXPECT_EQ(Algorithms(rsa).size(), 20u);
    EXPECT_EQ(Failure([&] { return Table()->CPGetProvParam(rsa, 4242, nullptr, &length, 0); }),
              static_cast<DWORD>(NTE_BAD_TYPE));
    EXPECT_TRUE(Table()->CPReleaseContext(rsa, 0));
}

TEST_F(Contexts, ReleaseWithFlagsStillReleasesAndASecondReleaseFails) {
    const HCRYPTPROV provider = TryAcquire(nullptr, kVerify);
    ASSERT_NE(provider, 0u);
    EXPECT_EQ(Failure([&] { return Table()->CPReleaseContext(provider, 1); }), static_cast<DWORD>(NTE_BAD_FLAGS));
    EXPECT_EQ(Failure([&] { return Table()->CPReleaseContext(provider, 0); }), static_cast<DWORD>(NTE_BAD_UID));
    BYTE byte;
    EXPECT_EQ(Failure([&] { return Table()->CPGenRandom(provider, 1, &byte); }), static_cast<DWORD>(NTE_BAD_UID));
}

TEST_F(Contexts, TheOwnHandleParameterAndTheFlagsOfSetParameters) {
    const HCRYPTPROV provider = TryAcquire(nullptr, kVerify);
    ASSERT_NE(provider, 0u);
    DWORD length = 0;
    EXPECT_TRUE(Table()->CPGetProvParam(provider, 109, nullptr, &length, 0));
    EXPECT_EQ(length, 4u);
    BYTE buffer[8] = {};
    length = 3;
    EXPECT_EQ(Failure([&] { return Table()->CPGetProvParam(provider, 109, buffer, &length, 0); }),
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, 4u);
    length = 8;
    EXPECT_TRUE(Table()->CPGetProvParam(provider, 109, buffer, &length, 0));
    EXPECT_EQ(length, 4u);
    DWORD own = 0;
    std::memcpy(&own, buffer, 4);
    EXPECT_EQ(own, static_cast<DWORD>(provider));
    EXPECT_EQ(Failure([&] { return Table()->CPGetProvParam(provider, PP_VERSION, buffer, nullptr, 0); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    EXPECT_TRUE(Table()->CPSetProvParam(provider, PP_KEYSET_SEC_DESCR, nullptr, 1));
    EXPECT_EQ(Failure([&] { return Table()->CPSetProvParam(provider, 9, nullptr, 1); }),
              static_cast<DWORD>(NTE_BAD_FLAGS));
    EXPECT_EQ(Failure([&] { return Table()->CPSetProvParam(provider, 9, nullptr, 0); }),
              static_cast<DWORD>(NTE_BAD_TYPE));

    EXPECT_TRUE(Table()->CPGenRandom(provider, 0, nullptr));
    EXPECT_EQ(Failure([&] { return Table()->CPGenRandom(provider, 4, nullptr); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(Table()->CPReleaseContext(provider, 0));
}

TEST_F(Contexts, EnumerationsStartWithTheFirstFlagAndEndWithNoMoreItems) {
    const HCRYPTPROV provider = TryAcquire(nullptr, kVerify);
    ASSERT_NE(provider, 0u);
    PROV_ENUMALGS record{};
    DWORD length = sizeof record;
    EXPECT_EQ(Failure([&] { return Table()->CPGetProvParam(provider, PP_ENUMALGS, nullptr, &length, 0); }),
              static_cast<DWORD>(NTE_BAD_FLAGS));
    length = 0;
    EXPECT_TRUE(Table()->CPGetProvParam(provider, PP_ENUMALGS, nullptr, &length, CRYPT_FIRST));
    EXPECT_EQ(length, 32u);
    length = sizeof record;
    EXPECT_TRUE(Table()->CPGetProvParam(provider, PP_ENUMALGS, reinterpret_cast<BYTE *>(&record), &length, 0));
    EXPECT_EQ(record.aiAlgid, CALG_GR3411_2012_256) << "the size query took the first algorithm";
    EXPECT_STREQ(record.szName, "GR 34.11-2012 256");
    EXPECT_EQ(record.dwNameLen, 18u);

    // Every row of the parameter-set table, then no more.
    size_t rows = 0;
    while (mOID_Params[rows].oid != nullptr) ++rows;
    char oid[128];
    size_t listed = 0;
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        length = sizeof oid;
        if (!Table()->CPGetProvParam(provider, 91, reinterpret_cast<BYTE *>(oid), &length, flags)) break;
        EXPECT_EQ(length, std::strlen(oid) + 1);
        ++listed;
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(listed, rows);

    // The configured random sources, the operating system's first and readable.
    std::vector<BYTE> source(517);
    length = static_cast<DWORD>(source.size());
    ASSERT_TRUE(Table()->CPGetProvParam(provider, 224, source.data(), &length, CRYPT_FIRST | 0x40));
    EXPECT_STREQ(reinterpret_cast<char *>(source.data()), "OSRNG");
    const size_t nick = std::strlen(reinterpret_cast<char *>(source.data())) + 1;
    const size_t full = std::strlen(reinterpret_cast<char *>(source.data() + nick)) + 1;
    EXPECT_EQ(source[nick + full], 1) << "a test read succeeded";
    for (int more = 0; more < 16; ++more) {
        length = static_cast<DWORD>(source.size());
        if (!Table()->CPGetProvParam(provider, 224, source.data(), &length, 0)) break;
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    length = 0;
    EXPECT_EQ(Failure([&] { return Table()->CPGetProvParam(provider, 224, nullptr, &length, 0); }),
              static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

    EXPECT_EQ(GetWord(provider, 163, 1), static_cast<DWORD>(csp()->handleTable.maxSegments) * 256u);
    EXPECT_GE(GetWord(provider, 163, 0), 1u);
    EXPECT_EQ(Failure([&] { return Table()->CPGetProvParam(provider, 163, nullptr, &length, 2); }),
              static_cast<DWORD>(NTE_BAD_TYPE));
    EXPECT_TRUE(Table()->CPReleaseContext(provider, 0));
}

TEST_F(Contexts, ParameterSetOidsFollowTheContainersAlgorithms) {
    const HCRYPTPROV provider = TryAcquire(nullptr, kVerify);
    ASSERT_NE(provider, 0u);
    char oid[64];
    DWORD length = sizeof oid;
    ASSERT_TRUE(Table()->CPGetProvParam(provider, 94, reinterpret_cast<BYTE *>(oid), &length, 0));
    EXPECT_STREQ(oid, "1.2.643.2.2.35.1");
    length = sizeof oid;
    ASSERT_TRUE(Table()->CPGetProvParam(provider, 93, reinterpret_cast<BYTE *>(oid), &length, 0));
    EXPECT_STREQ(oid, "1.2.643.7.1.2.5.1.1");
    length = 3;
    EXPECT_EQ(Failure([&] { return Table()->CPGetProvParam(provider, 92, reinterpret_cast<BYTE *>(oid), &length, 0); }),
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, std::strlen("1.2.643.2.2.30.1") + 1);

    const char tc26A[] = "1.2.643.7.1.2.1.1.1";
    EXPECT_TRUE(Table()->CPSetProvParam(provider, 94, reinterpret_cast<const BYTE *>(tc26A), 0));
    length = sizeof oid;
    ASSERT_TRUE(Table()->CPGetProvParam(provider, 94, reinterpret_cast<BYTE *>(oid), &length, 0));
    EXPECT_STREQ(oid, tc26A);
    for (const char *bad : {"1.2.643.2.2.30.1", "not an oid", "1.2.3.4"})
        EXPECT_EQ(
            Failure([&] { return Table()->CPSetProvParam(provider, 94, reinterpret_cast<const BYTE *>(bad), 0); }),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER))
            << bad;
    EXPECT_EQ(Failure([&] { return Table()->CPSetProvParam(provider, 94, nullptr, 0); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // The signature sets of kind 46, enumerated from the first.
    length = sizeof oid;
    EXPECT_EQ(
        Failure([&] { return Table()->CPGetProvParam(provider, 105, reinterpret_cast<BYTE *>(oid), &length, 0); }),
        static_cast<DWORD>(NTE_BAD_FLAGS));
    length = sizeof oid;
    ASSERT_TRUE(Table()->CPGetProvParam(provider, 105, reinterpret_cast<BYTE *>(oid), &length, CRYPT_FIRST));
    EXPECT_STREQ(oid, "1.2.643.2.2.35.1");

    _CRYPT_CONTAINER_ *container = ContainerBehind(provider);
    EXPECT_EQ(get_def_hash_params_by_algid(container, 0x2E49), container->params[KVC_SLOT_HASH_2012_256]->params);
    EXPECT_EQ(get_def_cipher_params_by_algid(container, 0xAA24), container->params[KVC_SLOT_CIPHER]->params);
    EXPECT_EQ(get_def_cipher_params_by_algid(container, 0xAE06), nullptr);
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, csp());
    EXPECT_EQ(get_ec_params_by_algid(&ctx, container, 0x2E49, 512), container->params[KVC_SLOT_SIGN_EL_2012]->params);
    EXPECT_EQ(get_ec_params_by_algid(&ctx, container, 0x2203, 521), nullptr);
    EXPECT_TRUE(Table()->CPReleaseContext(provider, 0));
}

TEST_F(Contexts, TheRandomStartReseedsOnlyItsOwnContextsGenerator) {
    const HCRYPTPROV mine = TryAcquire(nullptr, kVerify);
    const HCRYPTPROV other = TryAcquire(nullptr, kVerify);
    ASSERT_NE(mine, 0u);
    ASSERT_NE(other, 0u);
    const std::vector<BYTE> mineBefore = StoredSeed(ContainerBehind(mine)->generator);
    const std::vector<BYTE> otherBefore = StoredSeed(ContainerBehind(other)->generator);
    EXPECT_TRUE(Table()->CPSetProvParam(mine, PP_USE_HARDWARE_RNG, nullptr, 0));
    EXPECT_NE(StoredSeed(ContainerBehind(mine)->generator), mineBefore);
    EXPECT_EQ(StoredSeed(ContainerBehind(other)->generator), otherBefore);
    EXPECT_TRUE(Table()->CPReleaseContext(mine, 0));
    EXPECT_TRUE(Table()->CPReleaseContext(other, 0));
}

std::string Format(const char *format, unsigned long value) {
    char line[160];
    std::snprintf(line, sizeof line, format, value);
    return line;
}

TEST_F(Contexts, NamedContainersAreCreatedOpenedEnumeratedAndDeletedOnTheCarrier) {
    TraceRecorder trace(csp(), true);
    const std::string longest(655, 'c');
    for (const std::string &name : {std::string("first"), longest}) {
        DWORD error = 0;
        const HCRYPTPROV created = TryAcquire(name.c_str(), kNewKeyset, 80, &error);
        ASSERT_NE(created, 0u) << std::hex << error;
        EXPECT_NE(ContainerBehind(created)->carrier, nullptr);
        EXPECT_EQ(TryAcquire(name.c_str(), kNewKeyset, 80, &error), 0u);
        EXPECT_EQ(error, static_cast<DWORD>(NTE_EXISTS));
        const HCRYPTPROV opened = TryAcquire(name.c_str(), 0, 80, &error);
        ASSERT_NE(opened, 0u) << std::hex << error;
        BYTE random[16];
        EXPECT_TRUE(Table()->CPGenRandom(opened, sizeof random, random));
        EXPECT_TRUE(Table()->CPReleaseContext(opened, 0));
        EXPECT_TRUE(Table()->CPReleaseContext(created, 0));
        if (name == "first") {
            EXPECT_TRUE(
                trace.Contains(Format("(pszContainer=first, dwFlags=0x8). Result=1, Err=0x0. hProv=0x%lx.", created)));
            EXPECT_TRUE(trace.Contains(Format("(hProv=0x%lx, dwFlags=0x0). Result=1, Err=0x0", created)));
        }
    }
    EXPECT_EQ(standIn().OpenCarriers(), 0);
    const std::vector<std::string> calls = standIn().Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "kcar_get_container_name"), calls.end())
        << "the generators are personalised with the container's name";

    const KvCCarrierLayer *layer = standIn().Layer();
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, csp());
    void *enumeration = nullptr;
    DWORD maxLength = 0;
    ASSERT_EQ(layer->kcar_enum_containers_open(&ctx, nullptr, nullptr, nullptr, &enumeration, &maxLength, 0), 0u);
    std::vector<char> name(maxLength);
    std::vector<std::string> listed;
    for (;;) {
        KvCBuffer buffer{maxLength, reinterpret_cast<BYTE *>(name.data())};
        if (layer->kcar_enum_containers_next(&ctx, enumeration, &buffer) != 0) break;
        listed.emplace_back(name.data());
    }
    layer->kcar_enum_containers_close(&ctx, enumeration);
    EXPECT_EQ(listed, (std::vector<std::string>{longest, "first"}));

    HCRYPTPROV_CSP untouched = 0x5A;
    EXPECT_TRUE(AcquireContext(&untouched, "first", kDeleteKeyset));
    EXPECT_EQ(untouched, 0x5Au) << "a deletion hands out no handle";
    EXPECT_TRUE(AcquireContext(&untouched, longest.c_str(), kDeleteKeyset));
    EXPECT_TRUE(standIn().Containers().empty());
    DWORD error = 0;
    EXPECT_EQ(TryAcquire("first", 0, 80, &error), 0u);
    EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_KEYSET));
}

TEST_F(Contexts, ProviderDefaultsComeFromTheDescriptionAndAreCachedForTenSeconds) {
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, csp());
    ASSERT_EQ(support_registry_put_string("\\cryptography\\Defaults\\provider\\Cached Provider\\Media", "FLASH"), 0u);
    const VTableProvStruc v3 = TestDescription(80, "Cached Provider", 3);
    const VTableProvStruc v2 = TestDescription(81, "Cached Provider", 2);
    _CRYPT_CONTAINER_ *first = CreateContainer(&ctx, nullptr, kVerify, &v3);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->media, nullptr);
    EXPECT_STREQ(first->media, "FLASH");
    ASSERT_EQ(support_registry_put_string("\\cryptography\\Defaults\\provider\\Cached Provider\\Media", "CARD"), 0u);
    _CRYPT_CONTAINER_ *second = CreateContainer(&ctx, nullptr, kVerify, &v3);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->media, "FLASH") << "read once within ten seconds";
    _CRYPT_CONTAINER_ *old = CreateContainer(&ctx, nullptr, kVerify, &v2);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->media, nullptr) << "below version 3 the name is not taken";
    EXPECT_EQ(old->signatureAlgId, CALG_GR3410EL_12_512);
    _CRYPT_CONTAINER_ *none = CreateContainer(&ctx, nullptr, kVerify, nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(zt::provider::ContainerProviderType(none), 75u);
    EXPECT_EQ(none->exchangeAlgId, CALG_DH_EL_SF);
    DWORD length = 0;
    EXPECT_FALSE(GetProvParam(&ctx, none, PP_NAME, nullptr, &length, 0));
    EXPECT_EQ(ctx.lastError, static_cast<DWORD>(NTE_BAD_TYPE));
    for (_CRYPT_CONTAINER_ *c : {first, second, old, none}) DestroyContainer(&ctx, c);

    TraceRecorder trace(csp());
    const VTableProvStruc unknown = TestDescription(99);
    EXPECT_EQ(CreateContainer(&ctx, nullptr, kVerify, &unknown), nullptr);
    EXPECT_TRUE(trace.Contains("KvSetProvDefaults: invalid provider type!"));
    char *path = get_provider_param_path(&ctx, "P", "ImpType", 0);
    EXPECT_STREQ(path, "\\config\\parameters\\P\\ImpType");
    rFreeMemory(&ctx, path, KV_POOL_DATA);
}

TEST_F(Contexts, UserKeysOfAVerifyContext) {
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, csp());
    const VTableProvStruc v3 = TestDescription(80);
    _CRYPT_CONTAINER_ *container = CreateContainer(&ctx, nullptr, kVerify, &v3);
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(OpenUserKey(&ctx, container, 0xAA25, 0), nullptr);
    EXPECT_EQ(ctx.lastError, static_cast<DWORD>(NTE_BAD_TYPE));
    EXPECT_EQ(OpenUserKey(&ctx, container, 0xAA46, 0), nullptr);
    EXPECT_EQ(ctx.lastError, static_cast<DWORD>(NTE_NO_KEY));
    ctx.lastError = 0x1234;
    EXPECT_EQ(OpenUserKey(&ctx, container, KVC_KEYSPEC_SPECIAL_4, 0), nullptr);
    EXPECT_EQ(ctx.lastError, 0x1234u) << "left as it was";
    DestroyContainer(&ctx, container);
}

// Key objects for the cache: each duplicate is a fresh header, each destruction counted.
std::atomic<int> keysOpened{0}, keysDuplicated{0}, keysDestroyed{0};
_CRYPT_OBJECT_HEADER_ *NewKey() {
    auto *key = new _CRYPT_OBJECT_HEADER_{};
    key->objectClass = 0xA000;
    key->kind = CRYPT_OBJECT_KIND_KEY;
    return key;
}
const KvCKeyObjectFunctions kScriptedKeys = {
    [](_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, DWORD, DWORD) -> void * {
        ++keysOpened;
        return NewKey();
    },
    [](_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, void *) -> void * {
        ++keysDuplicated;
        return NewKey();
    },
    nullptr,
};
void DestroyScriptedKey(_KV_CALL_CTX_ *, CRYPT_KEY_OBJECT *key) {
    ++keysDestroyed;
    delete reinterpret_cast<_CRYPT_OBJECT_HEADER_ *>(key);
}
KvCKeyFamilies ScriptedFamilies() {
    KvCKeyFamilies families{};
    families.DestroyKeyPair = DestroyScriptedKey;
    return families;
}
const KvCKeyFamilies kScriptedFamilies = ScriptedFamilies();

TEST_F(Contexts, TheUserKeyCacheFillsEachSlotOnceAndHandsOutDuplicates) {
    KvCInstallKeyObjectFunctions(&kScriptedKeys);
    KvCInstallKeyFamilies(&kScriptedFamilies);
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, csp());
    const VTableProvStruc v3 = TestDescription(80);
    standIn().AddContainer("cached");
    _CRYPT_CONTAINER_ *container = OpenContainer(&ctx, "cached", 0, &v3);
    ASSERT_NE(container, nullptr);
    std::vector<std::thread> threads;
    std::vector<void *> keys(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            _KV_CALL_CTX_ own;
            rInitCallCtx(&own, csp());
            keys[i] = CUK_OpenUserKey_interlocked(&own, container, AT_SIGNATURE, KVC_OPEN_MODE_CACHED, 0);
        });
    for (std::thread &t : threads) t.join();
    for (void *key : keys) {
        ASSERT_NE(key, nullptr);
        DestroyScriptedKey(nullptr, static_cast<CRYPT_KEY_OBJECT *>(key));
    }
    EXPECT_EQ(keysDuplicated, 8);
    EXPECT_EQ(keysDestroyed - 8, keysOpened - 1) << "every key that lost the race was destroyed";
    EXPECT_NE(container->userKeys[2 * AT_SIGNATURE + 1], 0);
    void *own = CUK_OpenUserKey_interlocked(&ctx, container, AT_SIGNATURE, 0x400, 1);
    EXPECT_NE(own, nullptr) << "not cacheable: the opened key itself";
    DestroyScriptedKey(nullptr, static_cast<CRYPT_KEY_OBJECT *>(own));
    const int destroyedBefore = keysDestroyed;
    CUK_clear(&ctx, container);
    EXPECT_EQ(keysDestroyed, destroyedBefore + 1);
    for (LONGLONG slot : container->userKeys) EXPECT_EQ(slot, 0);
    DestroyContainer(&ctx, container);
    InstallKeyObjects();  // the provider's own functions again, for the tests that follow
    KvCInstallKeyFamilies(nullptr);
}

// Stops a call through the clone inside its core operation until the other thread has tried its own.
std::atomic<bool> holdCore{false}, coreEntered{false}, releaseCore{false};
void HoldingObserver(const char *) {
    if (!holdCore) return;
    coreEntered = true;
    while (!releaseCore) std::this_thread::yield();
}

TEST_F(Contexts, AProviderCloneServesAsHCSPAndRefusesASecondThreadWithBusy) {
    const HCRYPTPROV provider = TryAcquire(nullptr, kVerify);
    ASSERT_NE(provider, 0u);
    DWORD length = 0;
    ASSERT_TRUE(Table()->CPGetProvParam(provider, 162, nullptr, &length, 0));
    std::vector<BYTE> record(length);
    ASSERT_TRUE(Table()->CPGetProvParam(provider, 162, record.data(), &length, 0));
    auto *clone = reinterpret_cast<KvC_PROVIDER_CLONE_ *>(record.data());
    EXPECT_EQ(clone->kind, KVC_KIND_CLONE);
    EXPECT_EQ(clone->provider, csp());
    // A spin-mode lock, which refuses a second caller at once.
    KvC_RWLOCK_ spin{};
    clone->lock = spin;

    auto getParam = reinterpret_cast<decltype(&KvCGetProvParam)>(clone->table.KvCGetProvParam);
    auto genRandom = reinterpret_cast<decltype(&KvCGenRandom)>(clone->table.KvCGenRandom);
    DWORD version = 0, size = sizeof version;
    EXPECT_EQ(getParam(clone, provider, PP_VERSION, reinterpret_cast<BYTE *>(&version), &size, 0), 0u);
    EXPECT_EQ(version, 0x500u);

    KvCSetCoreObserverForTesting(HoldingObserver);
    holdCore = true;
    std::thread inside([&] {
        DWORD value = 0, valueSize = sizeof value;
        EXPECT_EQ(getParam(clone, provider, PP_VERSION, reinterpret_cast<BYTE *>(&value), &valueSize, 0), 0u);
    });
    while (!coreEntered) std::this_thread::yield();
    BYTE random[8];
    EXPECT_EQ(genRandom(clone, provider, sizeof random, random), static_cast<DWORD>(ERROR_BUSY));
    releaseCore = true;
    inside.join();
    holdCore = false;
    KvCSetCoreObserverForTesting(nullptr);

    EXPECT_EQ(genRandom(clone, provider, sizeof random, random), 0u) << "the clone's lock was given back";
    EXPECT_TRUE(Table()->CPSetProvParam(provider, PP_KEYSET_SEC_DESCR, nullptr, 0)) << "no handle left locked";
    EXPECT_EQ(
        Failure([&] { return Table()->CPSetProvParam(provider, 161, reinterpret_cast<const BYTE *>(&version), 0); }),
        static_cast<DWORD>(NTE_NOT_SUPPORTED));
    auto setParam = reinterpret_cast<decltype(&KvCSetProvParam)>(clone->table.KvCSetProvParam);
    const DWORD thread = 77;
    EXPECT_EQ(setParam(clone, provider, 161, reinterpret_cast<const BYTE *>(&thread), 0), 0u);
    EXPECT_EQ(clone->creatorThreadId, 77u);
    auto acquire = reinterpret_cast<decltype(&KvCAcquireContext)>(clone->table.KvCAcquireContext);
    VTableProvStruc vtable = TestDescription(80);
    HCRYPTPROV unused = 0;
    EXPECT_EQ(acquire(clone, &unused, nullptr, kVerify, &vtable), NTE_KEYSET_ENTRY_BAD);
    EXPECT_TRUE(Table()->CPReleaseContext(provider, 0));
}

std::atomic<int> coreCalls{0};
void CountingObserver(const char *) { ++coreCalls; }

TEST_F(Contexts, AFailedSelfTestResultStopsAnAcquisitionBeforeItsCore) {
    const HCRYPTPROV before = TryAcquire(nullptr, kVerify);
    ASSERT_NE(before, 0u);
    const LONG live = csp()->handleTable.liveHandles;
    KvCSetCoreObserverForTesting(CountingObserver);
    coreCalls = 0;
    csp()->TesterFlags = TEST_OK & ~0x4u;
    DWORD error = 0;
    EXPECT_EQ(TryAcquire("gated", kNewKeyset, 80, &error), 0u);
    EXPECT_EQ(TryAcquire(nullptr, kVerify, 80, &error), 0u);
    EXPECT_NE(error, 0u);
    csp()->TesterFlags = TEST_OK;
    KvCSetCoreObserverForTesting(nullptr);
    EXPECT_EQ(coreCalls, 0) << "no container was made";
    EXPECT_EQ(csp()->handleTable.liveHandles, live);
    EXPECT_TRUE(standIn().Calls().empty());
    EXPECT_TRUE(standIn().Containers().empty());
    EXPECT_TRUE(Table()->CPReleaseContext(before, 0));
}

TEST(ContainerFiles, WipeFileOverwritesRegularFilesOnlyAndRemovesThemWhenAsked) {
    const std::string dir = test_tree::fresh_directory("wipe");
    const std::string empty = dir + "/empty", big = dir + "/big", link = dir + "/link";
    std::ofstream(empty).close();
    {
        std::ofstream out(big, std::ios::binary);
        out << std::string(65537, '\x5A');
    }
    EXPECT_EQ(WipeFile(empty.c_str(), 1), 0);
    EXPECT_NE(access(empty.c_str(), F_OK), 0) << "removed";
    EXPECT_EQ(WipeFile(big.c_str(), 0), 0);
    std::ifstream in(big, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, std::string(65537, '\0'));
    ASSERT_EQ(symlink(big.c_str(), link.c_str()), 0);
    EXPECT_EQ(WipeFile(link.c_str(), 1), ELOOP);
    EXPECT_EQ(access(link.c_str(), F_OK), 0) << "a link is neither wiped nor removed";
    EXPECT_EQ(WipeFile(dir.c_str(), 1), EISDIR);
    EXPECT_EQ(WipeFile((dir + "/missing").c_str(), 1), ENOENT);
}

TEST(ContextSettings, GR3412AddsFourAlgorithmsAndKCLevelIsBounded) {
    RunInFreshProcess([] {
        ASSERT_EQ(support_registry_put_long("\\config\\parameters\\enable_gr3412", 1), 0u);
        ASSERT_EQ(support_registry_put_long("\\config\\KCLevel", 7), 0u);
        const HCRYPTPROV provider = TryAcquire(nullptr, kVerify);
        ASSERT_NE(provider, 0u);
        const std::vector<ALG_ID> algorithms = Algorithms(provider);
        EXPECT_EQ(algorithms.size(), 11u);
        EXPECT_EQ(algorithms.back(), CALG_GR3411_2012_256_HMAC);
        EXPECT_EQ(GetWord(provider, 129), 1u);
        ASSERT_EQ(support_registry_put_long("\\config\\KCLevel", 3), 0u);
        EXPECT_EQ(GetWord(provider, 129), 3u);
        EXPECT_TRUE(Table()->CPReleaseContext(provider, 0));
    });
}

TEST(ContextSettings, ForcedSilentAndTheBuildNumber) {
    RunInFreshProcess([] {
        ASSERT_EQ(support_registry_put_long("\\config\\parameters\\force_silent", 1), 0u);
        ASSERT_EQ(support_registry_put_long("\\config\\Parameters\\PKZI_Build", 5000), 0u);
        const HCRYPTPROV provider = TryAcquire(nullptr, kVerify);
        ASSERT_NE(provider, 0u);
        EXPECT_EQ(ContainerBehind(provider)->acquireFlags, kVerify | 0x40u);
        DWORD build[5] = {}, length = sizeof build;
        EXPECT_TRUE(Table()->CPGetProvParam(provider, 138, reinterpret_cast<BYTE *>(build), &length, 0));
        EXPECT_EQ(build[0], 5000u);
        EXPECT_EQ(build[1], 10003u);
        EXPECT_TRUE(Table()->CPReleaseContext(provider, 0));
    });
}

TEST(ContextSettings, ASetOidOfAContextAcquiredWith0x4000BecomesTheProvidersDefault) {
    RunInFreshProcess([] {
        const HCRYPTPROV storing = TryAcquire(nullptr, kVerify | 0x4000u);
        ASSERT_NE(storing, 0u);
        const char tc26A[] = "1.2.643.7.1.2.1.1.1";
        EXPECT_TRUE(Table()->CPSetProvParam(storing, 94, reinterpret_cast<const BYTE *>(tc26A), 0));
        const HCRYPTPROV later = TryAcquire(nullptr, kVerify);
        ASSERT_NE(later, 0u);
        char oid[64];
        DWORD length = sizeof oid;
        ASSERT_TRUE(Table()->CPGetProvParam(later, 94, reinterpret_cast<BYTE *>(oid), &length, 0));
        EXPECT_STREQ(oid, tc26A);
        EXPECT_TRUE(Table()->CPReleaseContext(storing, 0));
        EXPECT_TRUE(Table()->CPReleaseContext(later, 0));
    });
}

TEST(ContextSettings, AStoredRootSeedIsTakenAndSavesWithinTenSecondsAreSkipped) {
    RunInFreshProcess([] {
        // A valid stored seed: 44 bytes and their check word.
        BYTE stored[PRSG_STORED_SEED_BYTES];
        for (DWORD i = 0; i < PRSG_SEED_BYTES; ++i) stored[i] = static_cast<BYTE>(i * 7 + 1);
        DWORD check = 0;
        CheckMem32_DWORD(stored, PRSG_SEED_WORDS, &check);
        std::memcpy(stored + PRSG_SEED_BYTES, &check, 4);
        ASSERT_EQ(support_registry_put_hex(PRSG_ROOT_SEED_PATH, sizeof stored, stored), 0u);
        const HCRYPTPROV first = TryAcquire(nullptr, kVerify);
        ASSERT_NE(first, 0u);
        BYTE random[8];
        ASSERT_TRUE(Table()->CPGenRandom(first, sizeof random, random));
        const PRSGenerator *root = KvGetDefaultCSP()->generator;
        EXPECT_EQ(root->physicallyInitialised, 1u);
        EXPECT_EQ(root->seeded, 0u);

        // Ten saves are made whatever their times; after them a context within ten seconds saves nothing.
        std::vector<HCRYPTPROV> contexts;
        for (int i = 0; i < 11; ++i) contexts.push_back(TryAcquire(nullptr, kVerify));
        const BYTE marker[PRSG_STORED_SEED_BYTES] = {0x5A};
        ASSERT_EQ(support_registry_put_hex(PRSG_ROOT_SEED_PATH, sizeof marker, marker), 0u);
        contexts.push_back(TryAcquire(nullptr, kVerify));
        BYTE now[PRSG_STORED_SEED_BYTES] = {};
        DWORD size = sizeof now;
        ASSERT_EQ(support_registry_get_hex(PRSG_ROOT_SEED_PATH, &size, now), 0u);
        EXPECT_EQ(std::memcmp(now, marker, sizeof now), 0) << "the save was skipped";
        for (HCRYPTPROV context : contexts) EXPECT_TRUE(Table()->CPReleaseContext(context, 0));
        EXPECT_TRUE(Table()->CPReleaseContext(first, 0));
    });
}

TEST(ContextSettings, RebootTearsTheProviderDownForTheProcess) {
    RunInFreshProcess([] {
        const HCRYPTPROV provider = TryAcquire(nullptr, kVerify);
        ASSERT_NE(provider, 0u);
        HCRYPTPROV_CSP handle = 0x77;
        EXPECT_TRUE(AcquireContext(&handle, "$reboot$", 0x20000));
        EXPECT_EQ(handle, 0u);
        BYTE random[4];
        EXPECT_EQ(Failure([&] { return Table()->CPGenRandom(provider, sizeof random, random); }),
                  static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
        EXPECT_EQ(TryAcquire(nullptr, kVerify), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
    });
}

// The first draw of a fresh tree: the output of two contexts, appended to the file the parent names.
void FirstDrawOfAFreshTree() {
    BYTE stored[PRSG_STORED_SEED_BYTES];
    DWORD size = sizeof stored;
    EXPECT_NE(support_registry_get_hex(PRSG_ROOT_SEED_PATH, &size, stored), 0u) << "a fresh tree has no root seed";
    const HCRYPTPROV first = TryAcquire(nullptr, kVerify);
    const HCRYPTPROV second = TryAcquire(nullptr, kVerify);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    BYTE a[32], b[32];
    ASSERT_TRUE(Table()->CPGenRandom(first, sizeof a, a));
    ASSERT_TRUE(Table()->CPGenRandom(second, sizeof b, b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    const PRSGenerator *root = KvGetDefaultCSP()->generator;
    EXPECT_EQ(root->physicallyInitialised, 1u) << "seeded from a physical source";
    EXPECT_EQ(root->seeded, 0u) << "the clock-jitter seed never ran";
    EXPECT_EQ(ContainerBehind(first)->generator->physicallyInitialised, 1u);
    size = sizeof stored;
    EXPECT_EQ(support_registry_get_hex(PRSG_ROOT_SEED_PATH, &size, stored), 0u) << "the root seed was written";
    std::ofstream(std::getenv("ZT_TEST_DRAWS"), std::ios::app | std::ios::binary)
        .write(reinterpret_cast<char *>(a), sizeof a);
}

TEST(ContextSettings, TheFirstDrawOfAFreshTreeSeedsFromTheOperatingSystem) {
    if (!InFreshProcess()) {
        const std::string draws = test_tree::fresh_directory("draws") + "/draws";
        setenv("ZT_TEST_DRAWS", draws.c_str(), 1);
        RunInFreshProcess(FirstDrawOfAFreshTree);
        RunInFreshProcess(FirstDrawOfAFreshTree);
        std::ifstream in(draws, std::ios::binary);
        const std::string both((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(both.size(), 64u);
        EXPECT_NE(both.substr(0, 32), both.substr(32)) << "two processes draw apart";
        return;
    }
    RunInFreshProcess(FirstDrawOfAFreshTree);
}

}  // namespace
