// What the logger writes at each level and category.
#include <logging/Logger.h>

#include <gtest/gtest.h>

#include <string>

namespace quillon {
namespace {

using Type = Logger::MessageType;

class LoggerTest : public ::testing::Test {
protected:
    void TearDown() override { Logger::setLevel(LogLevels()); }
    oslog::Capture capture;
};

TEST_F(LoggerTest, LevelMatrixDecidesWhatReachesTheSink) {
    struct Case {
        LogLevels level;
        bool standard, error, sensitive;
    };
    const Case cases[] = {
        {LogLevels(), false, false, false},
        {LogLevels::keys, false, false, false},
        {LogLevels::debug, true, true, false},
        {LogLevels{LogLevels::debug, LogLevels::keys}, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level.rawValue);
        capture.clear();
        Logger::setLevel(c.level);
        Logger::print("plain", Logger::common(), Type::standard);
        Logger::print("failed", Logger::network(), Type::error);
        Logger::print("Password: 123456", Logger::security(), Type::sensitive);

        std::vector<oslog::Record> expected;
        const std::string subsystem(Logger::subsystem);
        if (c.standard) expected.push_back({subsystem, "Common", oslog::LogType::defaultType, "plain"});
        if (c.error) expected.push_back({subsystem, "Network", oslog::LogType::error, "failed"});
        if (c.sensitive) expected.push_back({subsystem, "Security", oslog::LogType::info, "Password: 123456"});
        EXPECT_EQ(capture.records(), expected);
    }
}

TEST_F(LoggerTest, AbsentMessageWritesNothingAtAnyLevel) {
    for (const LogLevels level : {LogLevels(), LogLevels::debug, LogLevels{LogLevels::debug, LogLevels::keys}}) {
        Logger::setLevel(level);
        for (const Type type : {Type::standard, Type::error, Type::sensitive})
            Logger::print(std::nullopt, Logger::common(), type);
    }
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(LoggerTest, FormatDirectivesInsideMessagesComeOutLiterally) {
    Logger::setLevel(LogLevels::debug);
    Logger::standard(Logger::unmanaged(), "%d %@ %s %n 100%");
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "%d %@ %s %n 100%");
}

TEST_F(LoggerTest, MessageIsBuiltOnlyWhenItsLevelIsEnabled) {
    int built = 0;
    auto build = [&] {
        ++built;
        return std::string("built");
    };
    Logger::standard(Logger::storage(), build);
    Logger::setLevel(LogLevels::debug);
    Logger::sensitive(Logger::security(), build);
    EXPECT_EQ(built, 0);
    Logger::error(Logger::storage(), build);
    EXPECT_EQ(built, 1);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].category, "Storage");
}

TEST_F(LoggerTest, SevenCategoriesUnderOneSubsystem) {
    const std::pair<const oslog::Log *, const char *> logs[] = {
        {&Logger::unmanaged(), "Unmanaged"}, {&Logger::common(), "Common"},   {&Logger::storage(), "Storage"},
        {&Logger::security(), "Security"},   {&Logger::network(), "Network"}, {&Logger::keychain(), "Keychain"},
        {&Logger::users(), "Users"},
    };
    for (const auto &[log, category] : logs) {
        EXPECT_EQ(log->category(), category);
        EXPECT_EQ(log->subsystem(), Logger::subsystem);
    }
    EXPECT_EQ(&Logger::users(), &Logger::users());
}

}  // namespace
}  // namespace quillon
