// The handle table: encoding and checks of handles, object locks in every mode, limits and a stress test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <winapi/errors.h>

#include "provider/handles.h"
#include "provider/key_objects.h"
#include "provider_fixture.h"
#include "trace_recorder.h"

using namespace zt::provider::testing;

namespace {

// Test objects of either kind belong to the session-key class, whose destructor the test lends the object
// layer: it frees them once they have left their container.
constexpr DWORD kTestClass = 0x6000;

std::atomic<int> destroyedObjects{0};

void FreeTestObject(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *object) {
    rFreeMemory(ctx, object, KV_POOL_DATA);
    ++destroyedObjects;
}

KvCKeyFamilies TestFamilies() {
    KvCKeyFamilies families{};
    families.DestroySessionKey = FreeTestObject;
    return families;
}
const KvCKeyFamilies kTestFamilies = TestFamilies();

DWORD NibbleXor(DWORD value) {
    DWORD x = 0;
    for (int i = 0; i < 8; ++i) x ^= (value >> (4 * i)) & 0xF;
    return x;
}

KvC_CONFIG_ ConfigWithMaxHandles(DWORD maxHandles) {
    KvC_CONFIG_ config = DefaultTestConfig();
    config.MaxHandles = maxHandles;
    return config;
}

class HandleTable : public ::testing::Test {
protected:
    explicit HandleTable(const KvC_CONFIG_ &config = DefaultTestConfig()) : provider_(config) {}

    void SetUp() override {
        KvCInstallKeyFamilies(&kTestFamilies);
        destroyedObjects = 0;
        rInitCallCtx(&ctx_, csp());
        ASSERT_TRUE(KvCSPInitHandleTable(&ctx_, csp()->usePlatformLocks));
    }
    void TearDown() override {
        KvCSPFreeAllContexts(&ctx_, nullptr);
        EXPECT_EQ(table().liveHandles, 0);
        KvCSPFreeHandleTable(&ctx_);
        KvCInstallKeyFamilies(nullptr);
    }

    CRYPT_CSP *csp() { return provider_.csp(); }
    CSPHandleTable &table() { return csp()->handleTable; }
    _KV_CALL_CTX_ *ctx() { return &ctx_; }

    _CRYPT_CONTAINER_ *NewContainer() {
        auto *container =
            static_cast<_CRYPT_CONTAINER_ *>(rAllocMemory(&ctx_, sizeof(_CRYPT_CONTAINER_), KV_POOL_DATA));
        container->kind = CRYPT_OBJECT_KIND_CONTAINER;
        KvC_RWLOCK_INIT(&ctx_, &container->lock, 1);
        return container;
    }
    _CRYPT_OBJECT_HEADER_ *NewObject(_CRYPT_CONTAINER_ *container, DWORD kind = CRYPT_OBJECT_KIND_KEY) {
        auto *object =
            static_cast<_CRYPT_OBJECT_HEADER_ *>(rAllocMemory(&ctx_, sizeof(_CRYPT_OBJECT_HEADER_), KV_POOL_DATA));
        object->kind = kind;
        object->objectClass = kTestClass;
        __atomic_add_fetch(&container->objectCount, 1, __ATOMIC_SEQ_CST);
        return object;
    }
    DWORD ContainerHandle(_CRYPT_CONTAINER_ *container) {
        return KvCSPNewHandle(&ctx_, reinterpret_cast<_CRYPT_OBJECT_HEADER_ *>(container), nullptr);
    }
    DWORD ObjectHandle(_CRYPT_CONTAINER_ *container, DWORD kind = CRYPT_OBJECT_KIND_KEY) {
        return KvCSPNewHandle(&ctx_, NewObject(container, kind), container);
    }
    // Destroys a handle as the entry points do: lock it, then destroy it while holding it.
    void Destroy(DWORD handle, DWORD type) {
        auto *object = static_cast<_CRYPT_OBJECT_HEADER_ *>(KvCSPGetHandle(&ctx_, handle, type, CRWLOCK_READ));
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(KvCSPDelLockedHandle(&ctx_, object->handle), 0u);
    }
    CSPHandle_ *SlotOf(DWORD internal) {
        return &table().segments[(internal >> 8) & static_cast<DWORD>(table().maxSegments - 1)][internal & 0xFF];
    }
    int SlotsInUse() {
        int used = 0;
        for (LONG s = 0; s < table().allocatedSegments; ++s)
            for (int i = 0; i < 256; ++i) used += (table().segments[s][i].state & CSP_SLOT_IN_USE) != 0;
        return used;
    }

    TestProvider provider_;
    _KV_CALL_CTX_ ctx_{};
};

TEST_F(HandleTable, IssuedHandlesCarryTheirKindInTheNibbleCheck) {
    _CRYPT_CONTAINER_ *container = NewContainer();
    const DWORD provider = ContainerHandle(container);
    const DWORD key = ObjectHandle(container);
    const DWORD hash = ObjectHandle(container, CRYPT_OBJECT_KIND_HASH);
    EXPECT_EQ(NibbleXor(provider), 0xBu);
    EXPECT_EQ(NibbleXor(key), 0xAu);
    EXPECT_EQ(NibbleXor(hash), 0x9u);
    EXPECT_EQ(KvCSPGetHandle(ctx(), key, CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_READ),
              static_cast<void *>(SlotOf(key ^ 5)->object));
    KvCSPReleaseHandle(ctx(), static_cast<_CRYPT_OBJECT_HEADER_ *>(SlotOf(key ^ 5)->object), CRWLOCK_READ);
    EXPECT_EQ(table().liveHandles, 3);
}

TEST_F(HandleTable, MalformedStaleAndWrongKindHandlesAreRejected) {
    _CRYPT_CONTAINER_ *container = NewContainer();
    ContainerHandle(container);
    const DWORD key = ObjectHandle(container);
    struct Case {
        DWORD handle;
        DWORD type;
    };
    const Case cases[] = {{0, CRYPT_OBJECT_KIND_ANY_KEY},          {0x01000000, CRYPT_OBJECT_KIND_ANY_KEY},
                          {0xFF000000, CRYPT_OBJECT_KIND_ANY_KEY}, {key ^ 0x10, CRYPT_OBJECT_KIND_ANY_KEY},
                          {key, CRYPT_OBJECT_KIND_HASH},           {key, CRYPT_OBJECT_KIND_CONTAINER}};
    for (const Case &c : cases) {
        rSetLastError(ctx(), 0);
        EXPECT_EQ(KvCSPGetHandle(ctx(), c.handle, c.type, CRWLOCK_READ), nullptr) << std::hex << c.handle;
        EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << std::hex << c.handle;
    }
}

TEST_F(HandleTable, ADestroyedHandleStaysInvalidWhenItsSlotIsReused) {
    _CRYPT_CONTAINER_ *container = NewContainer();
    ContainerHandle(container);
    const DWORD old = ObjectHandle(container);
    Destroy(old, CRYPT_OBJECT_KIND_ANY_KEY);
    EXPECT_EQ(destroyedObjects, 1);
    DWORD reused = 0;
    for (int i = 0; i < 5000 && reused == 0; ++i) {
        const DWORD handle = ObjectHandle(container);
        if (SlotOf(handle ^ 5) == SlotOf(old ^ 5)) reused = handle;
    }
    ASSERT_NE(reused, 0u) << "no new handle took the freed slot";
    EXPECT_NE(reused, old);
    EXPECT_EQ(KvCSPGetHandle(ctx(), old, CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_READ), nullptr);
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    void *object = KvCSPGetHandle(ctx(), reused, CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_READ);
    ASSERT_NE(object, nullptr);
    KvCSPReleaseHandle(ctx(), static_cast<_CRYPT_OBJECT_HEADER_ *>(object), CRWLOCK_READ);
}

TEST_F(HandleTable, AnExclusiveHoldMakesEveryOtherLockBusy) {
    _CRYPT_CONTAINER_ *container = NewContainer();
    ContainerHandle(container);
    const DWORD key = ObjectHandle(container);
    void *held = KvCSPGetHandle(ctx(), key, CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_WRITE);
    ASSERT_NE(held, nullptr);
    for (CRWLockMode_ mode : {CRWLOCK_NONE, CRWLOCK_READ_OPT, CRWLOCK_READ, CRWLOCK_WRITE}) {
        std::thread other([&] {
            _KV_CALL_CTX_ ctx;
            rInitCallCtx(&ctx, csp());
            EXPECT_EQ(KvCSPGetHandle(&ctx, key, CRYPT_OBJECT_KIND_ANY_KEY, mode), nullptr);
            EXPECT_EQ(rGetLastError(&ctx), static_cast<DWORD>(ERROR_BUSY)) << "mode " << mode;
        });
        other.join();
    }
    KvCSPReleaseHandle(ctx(), static_cast<_CRYPT_OBJECT_HEADER_ *>(held), CRWLOCK_WRITE);
    void *again = KvCSPGetHandle(ctx(), key, CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_WRITE);
    ASSERT_NE(again, nullptr);
    KvCSPReleaseHandle(ctx(), static_cast<_CRYPT_OBJECT_HEADER_ *>(again), CRWLOCK_WRITE);
}

TEST_F(HandleTable, DeletingAContainerThatAnotherThreadHoldsWaitsForItsRelease) {
    _CRYPT_CONTAINER_ *container = NewContainer();
    const DWORD provider = ContainerHandle(container);
    ObjectHandle(container);
    std::atomic<int> stage{0};
    std::thread holder([&] {
        _KV_CALL_CTX_ ctx;
        rInitCallCtx(&ctx, csp());
        void *held = KvCSPGetHandle(&ctx, provider, CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_NONE);
        ASSERT_NE(held, nullptr);
        stage = 1;
        while (stage != 2) std::this_thread::yield();
        KvCSPReleaseHandle(&ctx, static_cast<_CRYPT_OBJECT_HEADER_ *>(held), CRWLOCK_NONE);
    });
    while (stage != 1) std::this_thread::yield();
    void *mine = KvCSPGetHandle(ctx(), provider, CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_READ);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(KvCSPDelLockedHandle(ctx(), provider ^ 4), 0u);
    EXPECT_NE(SlotOf(provider ^ 4)->state & CSP_SLOT_DELETE_PENDING, 0);
    EXPECT_EQ(KvCSPGetHandle(ctx(), provider, CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_NONE), nullptr);
    EXPECT_EQ(destroyedObjects, 0);
    EXPECT_EQ(table().liveHandles, 2);
    stage = 2;
    holder.join();
    EXPECT_EQ(destroyedObjects, 1) << "the container went with its key when its last holder let go";
    EXPECT_EQ(table().liveHandles, 0);
}

TEST(HandleTableSizing, TheDirectoryCoversMaxHandles) {
    const struct {
        DWORD maxHandles;
        LONG segments;
    } cases[] = {{0, 128}, {4096, 16}, {4097, 32}, {2097152, 8192}, {2097153, 16384}, {0xFFFFFFFF, 16384}};
    for (const auto &c : cases) {
        TestProvider provider(ConfigWithMaxHandles(c.maxHandles));
        _KV_CALL_CTX_ ctx;
        rInitCallCtx(&ctx, provider.csp());
        ASSERT_TRUE(KvCSPInitHandleTable(&ctx, 1));
        EXPECT_EQ(provider.csp()->handleTable.maxSegments, c.segments) << c.maxHandles;
        EXPECT_EQ(provider.csp()->handleTable.allocatedSegments, 1);
        KvCSPFreeHandleTable(&ctx);
    }
}

class SixteenSegments : public HandleTable {
protected:
    SixteenSegments() : HandleTable(ConfigWithMaxHandles(4096)) {}
};

TEST_F(SixteenSegments, HalfTheDirectoryIsLiveAtMostAndAnOverflowGivesItsSlotBack) {
    TraceRecorder trace(csp());
    _CRYPT_CONTAINER_ *container = NewContainer();
    ContainerHandle(container);
    for (int i = 1; i < 2048; ++i) ASSERT_NE(ObjectHandle(container), 0u) << i;
    EXPECT_EQ(table().liveHandles, 2048);
    _CRYPT_OBJECT_HEADER_ *extra = NewObject(container);
    EXPECT_EQ(KvCSPNewHandle(ctx(), extra, container), 0u);
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(NTE_NO_MEMORY));
    EXPECT_EQ(extra->handle, 0u);
    EXPECT_TRUE(trace.Contains(": Table handle overflow: nEntries=2049 nMaxSegments=16"));
    EXPECT_TRUE(trace.Contains(": Type=1 Err=0x8009000e"));
    EXPECT_EQ(table().liveHandles, 2048);
    EXPECT_EQ(SlotsInUse(), 2048) << "the slot claimed for the refused handle is free again";
    __atomic_sub_fetch(&container->objectCount, 1, __ATOMIC_SEQ_CST);
    FreeTestObject(ctx(), reinterpret_cast<CRYPT_KEY_OBJECT *>(extra));
}

TEST_F(HandleTable, LockSetsFollowTheirEntriesAndTheContainerRule) {
    TraceRecorder trace(csp());
    _CRYPT_CONTAINER_ *first = NewContainer();
    _CRYPT_CONTAINER_ *second = NewContainer();
    const DWORD provider = ContainerHandle(first);
    ContainerHandle(second);
    const DWORD key = ObjectHandle(first);
    const DWORD foreignKey = ObjectHandle(second);

    CSPHandleLock missing{0, CRWLOCK_READ, CRYPT_OBJECT_KIND_ANY_KEY, nullptr, 0, NTE_BAD_KEY};
    CSPHandleLock *optional[] = {&missing};
    CSPHandleLocks none(ctx(), optional, 1);
    EXPECT_TRUE(none.AcquireLocks());
    EXPECT_EQ(missing.object, nullptr);
    none.ReleaseLocks();

    csp()->handle_check = 1;
    CSPHandleLock keyFirst{key, CRWLOCK_WRITE, CRYPT_OBJECT_KIND_ANY_KEY, nullptr, 0, NTE_BAD_KEY};
    CSPHandleLock container{provider, CRWLOCK_READ, CRYPT_OBJECT_KIND_CONTAINER, nullptr, NTE_BAD_UID, NTE_BAD_UID};
    CSPHandleLock *wrongOrder[] = {&keyFirst, &container};
    CSPHandleLocks badOrder(ctx(), wrongOrder, 2);
    EXPECT_FALSE(badOrder.AcquireLocks());
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(NTE_BAD_KEY));
    EXPECT_TRUE(trace.Contains("The first lock object must be a container. Error=0x80090003"));
    EXPECT_EQ(keyFirst.object, nullptr);

    CSPHandleLock foreign{foreignKey, CRWLOCK_WRITE, CRYPT_OBJECT_KIND_ANY_KEY, nullptr, 0, NTE_BAD_KEY};
    CSPHandleLock *mixed[] = {&container, &foreign};
    CSPHandleLocks twoContainers(ctx(), mixed, 2);
    EXPECT_FALSE(twoContainers.AcquireLocks());
    EXPECT_TRUE(
        trace.Contains("The lock object belongs to an another container. Change your program or define "
                       "handle_check=0 in config.ini. Error=0x80090003"));

    CSPHandleLock own{key, CRWLOCK_WRITE, CRYPT_OBJECT_KIND_ANY_KEY, nullptr, 0, NTE_BAD_KEY};
    CSPHandleLock *good[] = {&container, &own};
    CSPHandleLocks set(ctx(), good, 2);
    ASSERT_TRUE(set.AcquireLocks());
    EXPECT_EQ(container.object, static_cast<void *>(first));
    ASSERT_NE(own.object, nullptr);
    EXPECT_EQ(KvCSPGetHandle(ctx(), key, CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_READ), nullptr) << "held exclusively";
    set.ReleaseLocks();
    EXPECT_EQ(own.object, nullptr);
    // Everything was given back: a writer can take the container.
    EXPECT_EQ(SlotOf(provider ^ 4)->state & CSP_SLOT_COUNT_MASK, 0);

    CSPHandleLock required{0, CRWLOCK_READ, CRYPT_OBJECT_KIND_HASH, nullptr, NTE_BAD_HASH, NTE_BAD_HASH};
    CSPHandleLock *missingHash[] = {&container, &required};
    CSPHandleLocks withoutHash(ctx(), missingHash, 2);
    EXPECT_FALSE(withoutHash.AcquireLocks());
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(NTE_BAD_HASH));
    EXPECT_EQ(container.object, nullptr);
}

TEST_F(HandleTable, AHoldTakenThroughAStaleValueIsGivenBack) {
    TraceRecorder trace(csp());
    _CRYPT_CONTAINER_ *container = NewContainer();
    ContainerHandle(container);
    const DWORD key = ObjectHandle(container);
    CSPHandle_ *slot = SlotOf(key ^ 5);
    const DWORD before = static_cast<DWORD>(slot->state);
    // The slot now names another handle with the same tag, as after a reuse.
    const DWORD installed = slot->handle;
    slot->handle = installed ^ 0x00008000;
    EXPECT_EQ(KvCSPGetHandle(ctx(), key, CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_READ), nullptr);
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(ERROR_INTERNAL_ERROR));
    EXPECT_TRUE(trace.Contains(": Internal Error"));
    EXPECT_EQ(static_cast<DWORD>(slot->state), before);
    slot->handle = installed;
}

TEST_F(HandleTable, ObjectsAreDestroyedWithTheirContainer) {
    _CRYPT_CONTAINER_ *kept = NewContainer();
    _CRYPT_CONTAINER_ *dropped = NewContainer();
    ContainerHandle(kept);
    const DWORD provider = ContainerHandle(dropped);
    for (int i = 0; i < 3; ++i) {
        ObjectHandle(kept);
        ObjectHandle(dropped, i == 0 ? CRYPT_OBJECT_KIND_HASH : CRYPT_OBJECT_KIND_KEY);
    }
    Destroy(provider, CRYPT_OBJECT_KIND_CONTAINER);
    EXPECT_EQ(destroyedObjects, 3);
    EXPECT_EQ(table().liveHandles, 4);
    EXPECT_EQ(kept->objectCount, 3);
}

TEST(HandleTableSelfTest, ABrokenInterlockedFunctionStopsTheTable) {
    KvC_CONFIG_ config = DefaultTestConfig();
    config.interlockedExchangeAdd = KvInterlockedExchangeAdd;
    config.interlockedCASLL = KvInterlockedCASLL;
    config.interlockedCASL = [](volatile LONG *target, LONG newValue, LONG) -> int {
        *target = newValue;
        return 1;
    };
    TestProvider provider(config);
    TraceRecorder trace(provider.csp());
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, provider.csp());
    EXPECT_FALSE(KvCSPInitHandleTable(&ctx, 1));
    EXPECT_TRUE(trace.Contains(": CASL fail"));
}

// Threads create keys in shared containers, lock them with their container and destroy them; at the end
// no handle is live (run it under the sanitizers, and under TSan when built by hand).
TEST_F(HandleTable, ConcurrentCreationLockingAndDestructionLeaveNoHandle) {
    constexpr int kContainers = 4;
    constexpr int kThreads = 8;
    constexpr int kRounds = 1500;
    std::vector<_CRYPT_CONTAINER_ *> containers;
    std::vector<DWORD> providers;
    for (int i = 0; i < kContainers; ++i) {
        containers.push_back(NewContainer());
        providers.push_back(ContainerHandle(containers.back()));
    }
    csp()->handle_check = 1;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            _KV_CALL_CTX_ ctx;
            rInitCallCtx(&ctx, csp());
            for (int round = 0; round < kRounds; ++round) {
                const int which = (t + round) % kContainers;
                _CRYPT_CONTAINER_ *container = containers[which];
                auto *object = static_cast<_CRYPT_OBJECT_HEADER_ *>(
                    rAllocMemory(&ctx, sizeof(_CRYPT_OBJECT_HEADER_), KV_POOL_DATA));
                object->kind = CRYPT_OBJECT_KIND_KEY;
                object->objectClass = kTestClass;
                __atomic_add_fetch(&container->objectCount, 1, __ATOMIC_SEQ_CST);
                const DWORD key = KvCSPNewHandle(&ctx, object, container);
                CSPHandleLock provider{providers[which], CRWLOCK_READ, CRYPT_OBJECT_KIND_CONTAINER,
                                       nullptr,          NTE_BAD_UID,  NTE_BAD_UID};
                CSPHandleLock keyLock{key, CRWLOCK_WRITE, CRYPT_OBJECT_KIND_ANY_KEY, nullptr, NTE_BAD_KEY, NTE_BAD_KEY};
                CSPHandleLock *locks[] = {&provider, &keyLock};
                CSPHandleLocks set(&ctx, locks, 2);
                if (key == 0 || !set.AcquireLocks()) {
                    ++failures;
                    continue;
                }
                if (round % 2 == 0) keyLock.Delete(&ctx);
                set.ReleaseLocks();
                if (round % 2 != 0) {
                    void *held = KvCSPGetHandle(&ctx, key, CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_READ);
                    if (held == nullptr || KvCSPDelLockedHandle(&ctx, key ^ 5) != 0) ++failures;
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(destroyedObjects, kThreads * kRounds);
    for (DWORD provider : providers) Destroy(provider, CRYPT_OBJECT_KIND_CONTAINER);
    EXPECT_EQ(table().liveHandles, 0);
}

}  // namespace
