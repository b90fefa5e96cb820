// The cache of unlocked confirmation keys: entries by storage id, replacement and removal releasing
// the engine key exactly once, and concurrent use.
#include <security/HandlesManager.h>

#include <extensions/Extensions.h>
#include <logging/Logger.h>
#include <models/Access.h>

#include <DeviceTesting.h>
#include <HostTesting.h>

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

namespace quillon::handles_manager_test {
namespace {

using testing::RecordingBridge;

VessaUser userOf(const std::string &storageId, const std::string &kid) {
    return detail::UserAccess::make(std::nullopt, std::nullopt, std::nullopt, "user", kid, 0, 0,
                                    *URL::make("https://vessa.test"), {}, VessaUser::Keys::stored(),
                                    VessaDevice::State::active, 60, std::nullopt,
                                    VessaUser::VerificationType::notRequired, storageId);
}

KeyDataHandle freshKey() { return testing::engineKeyOfValue(Data(32, 0x42)); }

class HandlesManagerTest : public ::testing::Test {
protected:
    void SetUp() override { Logger::setLevel(LogLevels::debug); }
    void TearDown() override { Logger::setLevel(LogLevels()); }

    std::vector<std::string> lines(const char *category) const {
        std::vector<std::string> found;
        for (const oslog::Record &record : capture_.records())
            if (record.category == category) found.push_back(record.message);
        return found;
    }

    RecordingBridge bridge_;
    oslog::Capture capture_;
    HandlesManager &cache_ = HandlesManager::main();
    static constexpr auto hmac = HandlesManager::HandleType::hmac;
};

TEST_F(HandlesManagerTest, TheEntryBelongsToTheStorageIdAndReplacingReleasesTheOlderKey) {
    EXPECT_EQ(rawValue(hmac), "hmac");
    const VessaUser user = userOf("A1", "kid-1"), sameStored = userOf("A1", "kid-2"), other = userOf("B2", "kid-1");
    const KeyDataHandle first = freshKey(), second = freshKey();
    cache_.add(first, hmac, user);
    cache_.add(first, hmac, user);  // the same key again stays unlocked
    EXPECT_TRUE(bridge_.released().empty());
    cache_.add(second, hmac, sameStored);
    EXPECT_EQ(bridge_.released(), std::vector<std::int64_t>{first.handle});
    EXPECT_EQ(cache_.value(hmac, user), second);
    EXPECT_FALSE(cache_.value(hmac, other));

    cache_.remove(hmac, user);
    EXPECT_FALSE(cache_.value(hmac, sameStored));
    EXPECT_EQ(bridge_.released(), (std::vector<std::int64_t>{first.handle, second.handle}));
    bridge_.clear();
    cache_.remove(hmac, other);
    EXPECT_TRUE(bridge_.calls().empty());
    EXPECT_EQ(lines("Security"), (std::vector<std::string>{"Added hmac handle for kid-1", "Added hmac handle for kid-1",
                                                           "Added hmac handle for kid-2"}));
    EXPECT_EQ(lines("Unmanaged"),
              (std::vector<std::string>{"Removed hmac handle for A1", "Removed hmac handle for B2"}));
}

TEST_F(HandlesManagerTest, EightThreadsReleaseEveryKeyExactlyOnce) {
    Logger::setLevel(LogLevels());
    constexpr int kThreads = 8, kRounds = 40;
    std::vector<VessaUser> users;
    for (int i = 0; i < 3; ++i) users.push_back(userOf("T" + std::to_string(i), "kid"));
    std::mutex createdLock;
    std::multiset<std::int64_t> created;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const VessaUser &user = users[(t + round) % users.size()];
                if ((t * 7 + round) % 3 == 0) {
                    cache_.remove(hmac, user);
                } else if (!cache_.value(hmac, user) || round % 2 == 0) {
                    const KeyDataHandle key = freshKey();
                    {
                        const std::lock_guard lock(createdLock);
                        created.insert(key.handle);
                    }
                    cache_.add(key, hmac, user);
                }
            }
        });
    for (std::thread &thread : threads) thread.join();
    for (const VessaUser &user : users) cache_.remove(hmac, user);
    const std::vector<std::int64_t> released = bridge_.released();
    EXPECT_EQ(std::multiset<std::int64_t>(released.begin(), released.end()), created);
    for (const VessaUser &user : users) EXPECT_FALSE(cache_.value(hmac, user));
}

}  // namespace
}  // namespace quillon::handles_manager_test
