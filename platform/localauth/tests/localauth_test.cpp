// Local authentication under the production and the scripted policy.
#include <host/HostEnvironment.h>
#include <localauth/LAContext.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace localauth {
namespace {

struct Reply {
    bool success = false;
    std::optional<LAError> error;
    std::thread::id thread;
};

Reply evaluate(LAContext &context, const std::string &reason) {
    std::promise<Reply> promise;
    context.evaluatePolicy(LAPolicy::deviceOwnerAuthenticationWithBiometrics, reason,
                           [&promise](bool success, std::optional<LAError> error) {
                               promise.set_value(Reply{success, std::move(error), std::this_thread::get_id()});
                           });
    return promise.get_future().get();
}

class LocalAuthTest : public ::testing::Test {
protected:
    void TearDown() override {
        setPolicy(nullptr);
        host::setSystemMajorVersion(std::nullopt);
    }
};

TEST_F(LocalAuthTest, ProductionOffersNoBiometry) {
    host::setSystemMajorVersion(16);
    LAContext context;
    std::optional<LAError> error;
    EXPECT_FALSE(context.canEvaluatePolicy(LAPolicy::deviceOwnerAuthenticationWithBiometrics, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, LAErrorCode::biometryNotAvailable);
    EXPECT_EQ(context.biometryType(), LABiometryType::none);
    const Reply reply = evaluate(context, "reason");
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.error->code, LAErrorCode::biometryNotAvailable);
}

TEST_F(LocalAuthTest, ScriptedOutcomesReachTheReplyOnAnotherThreadWithTheReasonRecorded) {
    auto policy = std::make_shared<ScriptedPolicy>(LABiometryType::faceID);
    setPolicy(policy);
    const Outcome outcomes[] = {
        {true, std::nullopt},
        {false, LAError{LAErrorCode::userCancel, "Canceled by user."}},
        {false, LAError{LAErrorCode::systemCancel, "Canceled by system."}},
        {false, LAError{LAErrorCode::appCancel, "Canceled by application."}},
        {false, LAError{LAErrorCode::authenticationFailed, "No match."}},
    };
    for (const Outcome &outcome : outcomes) policy->enqueue(outcome);
    std::vector<std::string> asked;
    for (const Outcome &outcome : outcomes) {
        LAContext context;
        EXPECT_TRUE(context.canEvaluatePolicy(LAPolicy::deviceOwnerAuthenticationWithBiometrics));
        asked.push_back("Получение доступа к пин-коду " + std::to_string(asked.size()));
        const Reply reply = evaluate(context, asked.back());
        EXPECT_EQ(reply.success, outcome.success);
        EXPECT_EQ(reply.error, outcome.error);
        EXPECT_NE(reply.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(policy->reasons(), asked);
    // Nothing left in the script: the evaluation fails.
    LAContext context;
    EXPECT_EQ(evaluate(context, "extra").error->code, LAErrorCode::authenticationFailed);
}

TEST_F(LocalAuthTest, BiometryTypeExistsFromSystemVersion11On) {
    setPolicy(std::make_shared<ScriptedPolicy>(LABiometryType::touchID));
    for (const auto &[version, expected] :
         {std::pair{10, std::optional<LABiometryType>()}, std::pair{11, std::optional(LABiometryType::touchID)}}) {
        host::setSystemMajorVersion(version);
        LAContext context;
        EXPECT_EQ(context.biometryType(), version >= 11 ? std::optional(LABiometryType::none) : std::nullopt);
        EXPECT_TRUE(context.canEvaluatePolicy(LAPolicy::deviceOwnerAuthenticationWithBiometrics));
        EXPECT_EQ(context.biometryType(), expected) << version;
    }
    // A device with the hardware but nothing enrolled cannot evaluate.
    setPolicy(std::make_shared<ScriptedPolicy>(LABiometryType::faceID,
                                               LAError{LAErrorCode::biometryNotEnrolled, "Nothing enrolled."}));
    host::setSystemMajorVersion(11);
    LAContext context;
    std::optional<LAError> error;
    EXPECT_FALSE(context.canEvaluatePolicy(LAPolicy::deviceOwnerAuthenticationWithBiometrics, &error));
    EXPECT_EQ(error->code, LAErrorCode::biometryNotEnrolled);
    EXPECT_EQ(context.biometryType(), LABiometryType::faceID);
}

}  // namespace
}  // namespace localauth
