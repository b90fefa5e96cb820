// The call context, its memory functions and the scratch arena.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <winapi/errors.h>

#include "provider/clock.h"
#include "provider/kvtrace.h"
#include "provider_fixture.h"
#include "trace_recorder.h"

using zt::provider::testing::DefaultTestConfig;
using zt::provider::testing::TestProvider;
using zt::provider::testing::TraceRecorder;

namespace {

// A memory-function table that records its calls, fills fresh blocks with a pattern and can refuse.
struct RecordingMemory {
    KvC_MEMORY_FUNCTIONS_ table{};
    DWORD lastPool = 0;
    DWORD lastThread = 0;
    DWORD allocateResult = 0;
    DWORD freeResult = 0;
    std::vector<std::vector<BYTE>> blocks;
};

RecordingMemory *recording = nullptr;

DWORD RecordingAlloc(KvC_MEMORY_FUNCTIONS_ *, uint64_t size, DWORD pool, DWORD thread, void **memory) {
    recording->lastPool = pool;
    recording->lastThread = thread;
    if (recording->allocateResult != 0) return recording->allocateResult;
    recording->blocks.emplace_back(size, 0xAB);
    *memory = recording->blocks.back().data();
    return 0;
}

DWORD RecordingFree(KvC_MEMORY_FUNCTIONS_ *, void *, DWORD pool) {
    recording->lastPool = pool;
    return recording->freeResult;
}

// A refusal written on a known line, answering false.
bool RefuseOnALine(_KV_CALL_CTX_ *ctx, int *line) {
    *line = __LINE__ + 1;
    return KVC_REFUSE(ctx, NTE_BAD_KEY, "refused %d", 7);
}

class CallContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        recording = &memory_;
        memory_.table.allocate = RecordingAlloc;
        memory_.table.free = RecordingFree;
        memory_.blocks.reserve(8);
        KvC_CONFIG_ config = DefaultTestConfig();
        config.memoryFunctions = &memory_.table;
        provider_ = std::make_unique<TestProvider>(config);
        rInitCallCtx(&ctx_, provider_->csp());
    }
    void TearDown() override { recording = nullptr; }

    RecordingMemory memory_;
    std::unique_ptr<TestProvider> provider_;
    _KV_CALL_CTX_ ctx_{};
};

TEST_F(CallContextTest, LastErrorDefaultsToFailUntilRecorded) {
    EXPECT_EQ(rGetLastError(&ctx_), NTE_FAIL);
    rSetLastError(&ctx_, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(rGetLastError(&ctx_), ERROR_INVALID_PARAMETER);
    rSetLastError(&ctx_, 0);
    EXPECT_EQ(rGetLastError(&ctx_), NTE_FAIL);
}

// The trace line of a refusal names the refusing function and line; the code is set, or with KVC_KEPT_CODE
// left as the failing step set it; the answer is the failure of the refusing function's type.
TEST_F(CallContextTest, RefusalTracesWhereItIsWrittenAndSetsItsCode) {
    TraceRecorder trace(provider_->csp());
    int line = 0;
    EXPECT_FALSE(RefuseOnALine(&ctx_, &line));
    EXPECT_EQ(rGetLastError(&ctx_), NTE_BAD_KEY);
    EXPECT_TRUE(trace.Contains("RefuseOnALine!refused 7 (:" + std::to_string(line) + ")"));

    rSetLastError(&ctx_, NTE_BAD_DATA);
    const void *none = KVC_REFUSE(&ctx_, KVC_KEPT_CODE, "step failed");
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(rGetLastError(&ctx_), NTE_BAD_DATA);
    EXPECT_TRUE(trace.Contains("step failed"));

    const size_t traced = trace.Lines().size();
    const BOOL quiet = KVC_REFUSE(&ctx_, ERROR_MORE_DATA);
    EXPECT_EQ(quiet, FALSE);
    EXPECT_EQ(rGetLastError(&ctx_), ERROR_MORE_DATA);
    EXPECT_EQ(trace.Lines().size(), traced);
}

TEST_F(CallContextTest, AllocationZeroesUnlessAskedNotTo) {
    auto *zeroed = static_cast<BYTE *>(rAllocMemory(&ctx_, 16, KV_POOL_DATA));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(memory_.lastPool, KV_POOL_DATA);
    EXPECT_EQ(memory_.lastThread, ctx_.threadId);
    EXPECT_EQ(std::vector<BYTE>(zeroed, zeroed + 16), std::vector<BYTE>(16, 0));

    auto *raw = static_cast<BYTE *>(rAllocMemory(&ctx_, 16, KV_POOL_NO_ZERO | KV_POOL_KEY_SHARE));
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(memory_.lastPool, KV_POOL_KEY_SHARE);
    EXPECT_EQ(std::vector<BYTE>(raw, raw + 16), std::vector<BYTE>(16, 0xAB));
    EXPECT_EQ(ctx_.lastError, 0u);
}

TEST_F(CallContextTest, AllocationFailureLeavesTheAllocatorsCode) {
    memory_.allocateResult = NTE_NO_MEMORY;
    EXPECT_EQ(rAllocMemory(&ctx_, 16, KV_POOL_DATA), nullptr);
    EXPECT_EQ(rGetLastError(&ctx_), NTE_NO_MEMORY);
}

TEST_F(CallContextTest, FreeIgnoresNullAndReportsTheFreeFunctionsCode) {
    memory_.freeResult = NTE_FAIL;
    memory_.lastPool = 99;
    rFreeMemory(&ctx_, nullptr, KV_POOL_DATA);
    EXPECT_EQ(memory_.lastPool, 99u);
    EXPECT_EQ(ctx_.lastError, 0u);

    BYTE block[4];
    rFreeMemory(&ctx_, block, KV_POOL_MASK_SHARE);
    EXPECT_EQ(memory_.lastPool, KV_POOL_MASK_SHARE);
    EXPECT_EQ(ctx_.lastError, NTE_FAIL);
}

TEST(StandardMemory, AllocatesZeroedBlocksFromTheHeap) {
    TestProvider provider;
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, provider.csp());
    auto *block = static_cast<BYTE *>(rAllocMemory(&ctx, 100, KV_POOL_DATA));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::vector<BYTE>(block, block + 100), std::vector<BYTE>(100, 0));
    rFreeMemory(&ctx, block, KV_POOL_DATA);
    EXPECT_EQ(ctx.lastError, 0u);
}

struct CloneCase {
    const char *name;
    DWORD cloneExtensionSize;
    DWORD functionMask;
    bool hasExtension;
};

class CloneExtensionTest : public ::testing::TestWithParam<CloneCase> {};

TEST_P(CloneExtensionTest, ContextTakesTheClonesPrivateAreaOnlyWhenAllowed) {
    KvC_CONFIG_ config = DefaultTestConfig();
    config.cloneExtensionSize = GetParam().cloneExtensionSize;
    config.functionMask = GetParam().functionMask;
    TestProvider provider(config);
    BYTE privateArea[32];
    KvC_PROVIDER_CLONE_ clone{};
    clone.kind = KVC_KIND_CLONE;
    clone.provider = provider.csp();
    clone.privateBlock = privateArea;

    _KV_CALL_CTX_ ctx;
    std::memset(&ctx, 0x5A, sizeof(ctx));
    rInitCallCtx(&ctx, &clone);
    EXPECT_EQ(ctx.clone, &clone);
    EXPECT_EQ(ctx.provider, provider.csp());
    EXPECT_EQ(ctx.generatorOverride, nullptr);
    EXPECT_EQ(ctx.arena, nullptr);
    EXPECT_EQ(ctx.lastError, 0u);
    if (GetParam().hasExtension) {
        EXPECT_EQ(ctx.extension, privateArea);
        EXPECT_EQ(ctx.extensionSize, GetParam().cloneExtensionSize);
    } else {
        EXPECT_EQ(ctx.extension, nullptr);
        EXPECT_EQ(ctx.extensionSize, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CloneExtensionTest,
                         ::testing::Values(CloneCase{"WithPrivateArea", 32, 0, true},
                                           CloneCase{"EmptyPrivateArea", 0, 0, false},
                                           CloneCase{"MaskForbidsIt", 32, KVC_FUNCMASK_NO_CLONE_EXTENSION, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CallContext, ProviderItselfAndNoProvider) {
    TestProvider provider;
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, provider.csp());
    EXPECT_EQ(ctx.provider, provider.csp());
    EXPECT_EQ(ctx.clone, nullptr);
    rInitCallCtx(&ctx, nullptr);
    EXPECT_EQ(ctx.provider, nullptr);
    EXPECT_EQ(ctx.clone, nullptr);
}

DWORD TimeAtEpochPlusOneMicrosecond(KvC_TIME_VALUE_ *time, void *) {
    time->tv_sec = 0;
    time->tv_usec = 1;
    return 0;
}

DWORD FailingTime(KvC_TIME_VALUE_ *, void *) { return NTE_FAIL; }

TEST(ProviderTime, FileTimeOfTheEpochPlusOneMicrosecond) {
    KvC_CONFIG_ config = DefaultTestConfig();
    config.timeOfDay = TimeAtEpochPlusOneMicrosecond;
    TestProvider provider(config);
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, provider.csp());
    uint64_t fileTime = 0;
    ASSERT_TRUE(KvC_GET_TIME_AS_ULL(&ctx, &fileTime));
    EXPECT_EQ(fileTime, 116444736000000010ull);
}

TEST(ProviderTime, FailingTimeOfDaySetsTheLastError) {
    KvC_CONFIG_ config = DefaultTestConfig();
    config.timeOfDay = FailingTime;
    TestProvider provider(config);
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, provider.csp());
    uint64_t fileTime = 0;
    EXPECT_FALSE(KvC_GET_TIME_AS_ULL(&ctx, &fileTime));
    EXPECT_EQ(ctx.lastError, NTE_FAIL);
}

TEST(ProviderTime, DefaultClockIsNearNow) {
    TestProvider provider;
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, provider.csp());
    KvC_TIME_VALUE_ time{};
    ASSERT_TRUE(KvC_GET_TIME(&ctx, &time));
    EXPECT_NEAR(static_cast<double>(time.tv_sec), static_cast<double>(::time(nullptr)), 5.0);
    EXPECT_GE(time.tv_usec, 0);
    EXPECT_LT(time.tv_usec, 1000000);
    uint64_t a = 0, b = 0;
    kv_read_tsc(&a, nullptr);
    kv_read_tsc(&b, nullptr);
    EXPECT_LE(a, b);
}

TEST(ScratchArenaTest, InstallAlignsAndWipeClearsWhatWasHandedOut) {
    TestProvider provider;
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, provider.csp());
    ScratchArena arena;
    std::memset(&arena, 0xCC, sizeof(arena));
    ScratchArenaInstall(&ctx, &arena);
    ASSERT_EQ(ctx.arena, &arena);
    DWORD skipped = static_cast<DWORD>(arena.next - arena.buffer);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(arena.next) % 8, 0u);
    EXPECT_EQ(arena.freeBytes, SCRATCH_ARENA_BUFFER_SIZE - skipped);
    EXPECT_EQ(arena.lowWater, SCRATCH_ARENA_BUFFER_SIZE);

    auto *first = static_cast<BYTE *>(ScratchArenaTake(&ctx, 64));
    auto *second = static_cast<BYTE *>(ScratchArenaTake(&ctx, 32));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, first + 64);
    std::memset(first, 0x11, 96);
    EXPECT_EQ(arena.lowWater, SCRATCH_ARENA_BUFFER_SIZE - skipped - 96);
    ScratchArenaGiveBack(&ctx, 32);
    ScratchArenaGiveBack(&ctx, 64);
    EXPECT_EQ(arena.freeBytes, SCRATCH_ARENA_BUFFER_SIZE - skipped);
    EXPECT_EQ(arena.lowWater, SCRATCH_ARENA_BUFFER_SIZE - skipped - 96);

    EXPECT_EQ(ScratchArenaTake(&ctx, arena.freeBytes + 1), nullptr);
    EXPECT_EQ(arena.freeBytes, SCRATCH_ARENA_BUFFER_SIZE - skipped);

    ScratchArenaWipe(&ctx);
    EXPECT_EQ(ctx.arena, nullptr);
    for (DWORD i = 0; i < skipped + 96; ++i) ASSERT_EQ(arena.buffer[i], 0) << i;
    EXPECT_EQ(arena.buffer[skipped + 96], 0xCC);
    EXPECT_EQ(ScratchArenaTake(&ctx, 8), nullptr);
}

TEST(ScratchArenaTest, BlocksGoBackInReverseOrderOnScopeExit) {
    zt::provider::testing::CallWithArena call;
    DWORD start = call.freeBytes();
    {
        zt::provider::ScratchBlock outer(call.ctx(), 80);
        zt::provider::ScratchBlock inner(call.ctx(), 16);
        zt::provider::ScratchBlock tooBig(call.ctx(), 1u << 20);
        EXPECT_TRUE(outer);
        EXPECT_TRUE(inner);
        EXPECT_FALSE(tooBig);
        EXPECT_EQ(call.freeBytes(), start - 96);
    }
    EXPECT_EQ(call.freeBytes(), start);
}

}  // namespace
