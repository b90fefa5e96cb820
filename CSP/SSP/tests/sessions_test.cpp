// The session cache of a credentials record on a clock the tests set: capacity, eviction of the oldest,
// expiry, the two kinds of lookup, and the references that keep sessions alive.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bare_records.h"
#include "package.h"
#include "records.h"

using namespace zt::ssp;
using ssp_testing::BareCredentials;

namespace {

std::atomic<int64_t> now{1000000};
int64_t TestClock() { return now.load(); }

class SessionCache : public testing::Test {
protected:
    void SetUp() override { SetSessionClock(TestClock); }
    void TearDown() override {
        SetSessionClock(nullptr);
        // As the release of a credentials handle does: the cache first, then the test's own reference.
        while (credentials_->cacheHead != nullptr) KvSSPExtractCachedSession(credentials_->cacheHead);
        EXPECT_EQ(credentials_->references.load(), 1);
        KvDeleteKvSSPCredentials(credentials_, TRUE);
    }
    KvSSPCredentials *Make(uint64_t limit) { return credentials_ = BareCredentials(limit); }

    // A completed client session to a target, with an ID, cached as the end of a handshake does it.
    KvSSPSession *Complete(const wchar_t *target, BYTE idByte = 1) {
        KvSSPSession *session = KvSSPCreateSession(credentials_, target, 0x0081, 0, 1, 0x0303);
        session->sessionIdLength = 32;
        std::memset(session->sessionId, idByte, 32);
        KvSSPInsertSession(session);
        return session;
    }

    KvSSPCredentials *credentials_ = nullptr;
};

TEST_F(SessionCache, ACacheOfSizeZeroKeepsNothing) {
    Make(0);
    KvSSPSession *session = Complete(L"a");
    EXPECT_EQ(session->cached, 0u);
    EXPECT_EQ(KvSSPLookupSession(credentials_, L"a", 0, FALSE), nullptr);
    KvDeleteKvSSPSession(session);
}

TEST_F(SessionCache, TheOldestGoesWhenTheCacheIsFull) {
    Make(2);
    for (const wchar_t *target : {L"first", L"second", L"third"}) KvDeleteKvSSPSession(Complete(target));
    EXPECT_EQ(credentials_->cacheCount, 2u);
    EXPECT_EQ(KvSSPLookupSession(credentials_, L"first", 0, FALSE), nullptr);
    for (const wchar_t *target : {L"second", L"third"}) {
        KvSSPSession *found = KvSSPLookupSession(credentials_, target, 0, FALSE);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(std::wcscmp(found->targetName, target), 0);
        KvDeleteKvSSPSession(found);
    }
    // The suite was found among the enabled ones and the session holds its own reference on the record.
    EXPECT_EQ(credentials_->references.load(), 3);
}

TEST_F(SessionCache, ASessionLivesTwentyMinutesToTheSecond) {
    Make(64);
    KvDeleteKvSSPSession(Complete(L"host"));
    now += 1200;
    KvSSPSession *found = KvSSPLookupSession(credentials_, L"host", 0, FALSE);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->suite->id, 0x0081);
    KvDeleteKvSSPSession(found);
    now += 1;
    EXPECT_EQ(KvSSPLookupSession(credentials_, L"host", 0, FALSE), nullptr);
    EXPECT_EQ(credentials_->cacheCount, 0u);
    EXPECT_EQ(credentials_->references.load(), 1);  // the expired session is gone with its reference
}

TEST_F(SessionCache, ClientAndServerLookupsNeverCross) {
    Make(64);
    KvSSPSession *client = Complete(L"host", 7);
    KvSSPSession *server = KvSSPCreateSession(credentials_, nullptr, 0, 0, 0, 0);
    server->sessionIdLength = 32;
    std::memset(server->sessionId, 9, 32);
    KvSSPInsertSession(server);
    BYTE id[32];
    std::memset(id, 7, sizeof id);
    EXPECT_EQ(KvSSPLookupSession(credentials_, id, 32, FALSE), nullptr);  // the client's ID
    std::memset(id, 9, sizeof id);
    KvSSPSession *found = KvSSPLookupSession(credentials_, id, 32, FALSE);
    EXPECT_EQ(found, server);
    EXPECT_EQ(KvSSPLookupSession(credentials_, id, 31, FALSE), nullptr);
    KvDeleteKvSSPSession(found);
    // A server session has no target name, and a client lookup finds only the client's.
    found = KvSSPLookupSession(credentials_, L"host", 0, FALSE);
    EXPECT_EQ(found, client);
    KvDeleteKvSSPSession(found);
    KvDeleteKvSSPSession(client);
    KvDeleteKvSSPSession(server);
}

TEST_F(SessionCache, ASessionWithoutIdIsNotCached) {
    Make(64);
    KvSSPSession *session = KvSSPCreateSession(credentials_, L"host", 0, 0, 1, 0);
    KvSSPInsertSession(session);
    EXPECT_EQ(session->cached, 0u);
    EXPECT_EQ(credentials_->cacheCount, 0u);
    KvDeleteKvSSPSession(session);
}

TEST_F(SessionCache, AContextResumesACachedSessionThatOutlivesIt) {
    Make(64);
    KvSSPContext *first = KvCreateSecurityContext(credentials_, FALSE, L"host", FALSE);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->resumed, 0u);
    EXPECT_EQ(first->state, 1u);
    first->session->sessionIdLength = 1;
    KvSSPInsertSession(first->session);
    KvSSPSession *session = first->session;
    KvDeleteKvSSPContext(first);  // the cache keeps its own reference
    EXPECT_EQ(session->references.load(), 1);
    KvSSPContext *second = KvCreateSecurityContext(credentials_, FALSE, L"host", FALSE);
    EXPECT_EQ(second->session, session);
    EXPECT_EQ(second->resumed, 1u);
    // A context that may not look up starts afresh; so does a restart, which also ends the resumption.
    KvSSPContext *fresh = KvCreateSecurityContext(credentials_, FALSE, L"host", TRUE);
    EXPECT_NE(fresh->session, session);
    EXPECT_EQ(fresh->resumed, 0u);
    EXPECT_EQ(KvSSPRestartSession(second), SEC_E_OK);
    EXPECT_NE(second->session, session);
    EXPECT_EQ(second->resumed, 0u);
    EXPECT_EQ(std::wcscmp(second->session->targetName, L"host"), 0);
    EXPECT_EQ(credentials_->cacheCount, 0u);
    KvDeleteKvSSPContext(second);
    KvDeleteKvSSPContext(fresh);
    EXPECT_EQ(credentials_->references.load(), 1);
}

TEST_F(SessionCache, AnEvictedSessionStaysReadableWhileALookupHoldsIt) {
    Make(1);
    KvDeleteKvSSPSession(Complete(L"held"));
    KvSSPSession *held = KvSSPLookupSession(credentials_, L"held", 0, FALSE);
    ASSERT_NE(held, nullptr);
    std::atomic<bool> stop{false};
    std::thread evictor([&] {
        for (int i = 0; i < 200; ++i) KvDeleteKvSSPSession(Complete(i % 2 ? L"x" : L"y", static_cast<BYTE>(i)));
        stop = true;
    });
    size_t reads = 0;
    // At least one read, however soon a loaded machine lets the evictor finish.
    do reads += std::wcscmp(held->targetName, L"held") == 0;
    while (!stop);
    evictor.join();
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(held->cached, 0u);
    EXPECT_EQ(std::wcscmp(held->targetName, L"held"), 0);
    KvDeleteKvSSPSession(held);
}

}  // namespace
