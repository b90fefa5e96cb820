// A stand-in for the platform's LocalAuthentication framework. A context asks the process's
// authentication policy whether it can evaluate, which biometry it offers, and evaluates with a
// reason text, answering on a worker thread. The production policy offers no biometry (this
// machine has no sensor, so users type their PIN); tests install a scripted policy.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <winapi/export.h>

namespace localauth {

enum class LAPolicy { deviceOwnerAuthenticationWithBiometrics = 1, deviceOwnerAuthentication = 2 };

enum class LABiometryType { none = 0, touchID = 1, faceID = 2 };

// The error codes of the LocalAuthentication domain.
namespace LAErrorCode {
inline constexpr int authenticationFailed = -1;
inline constexpr int userCancel = -2;
inline constexpr int userFallback = -3;
inline constexpr int systemCancel = -4;
inline constexpr int passcodeNotSet = -5;
inline constexpr int biometryNotAvailable = -6;
inline constexpr int biometryNotEnrolled = -7;
inline constexpr int biometryLockout = -8;
inline constexpr int appCancel = -9;
}  // namespace LAErrorCode

struct LAError {
    static constexpr std::string_view domain = "LocalAuthentication";
    int code = 0;
    std::string localizedDescription;
    bool operator==(const LAError &) const = default;
};

// How an evaluation ended.
struct Outcome {
    bool success = false;
    std::optional<LAError> error;
};

// The device's side of authentication. The policy seam is exported so that the screens' tests, which
// reach the SDK through its shared library, can script the device.
class ZT_EXPORT AuthenticationPolicy {
public:
    virtual ~AuthenticationPolicy() = default;
    virtual LABiometryType biometryType() = 0;
    // Absent when `policy` can be evaluated now, else why not.
    virtual std::optional<LAError> unavailability(LAPolicy policy) = 0;
    // Called on the context's worker thread.
    virtual Outcome evaluate(LAPolicy policy, const std::string &reason) = 0;
};

// No sensor: nothing can be evaluated and no biometry is offered.
class ProductionPolicy : public AuthenticationPolicy {
public:
    LABiometryType biometryType() override { return LABiometryType::none; }
    std::optional<LAError> unavailability(LAPolicy policy) override;
    Outcome evaluate(LAPolicy policy, const std::string &reason) override;
};

// Answers queued outcomes in order and records each reason text. With nothing queued an
// evaluation fails with authenticationFailed.
class ZT_EXPORT ScriptedPolicy : public AuthenticationPolicy {
public:
    explicit ScriptedPolicy(LABiometryType biometry, std::optional<LAError> unavailable = std::nullopt)
        : biometry_(biometry), unavailable_(std::move(unavailable)) {}

    void enqueue(Outcome outcome);
    std::vector<std::string> reasons() const;

    LABiometryType biometryType() override { return biometry_; }
    std::optional<LAError> unavailability(LAPolicy) override { return unavailable_; }
    Outcome evaluate(LAPolicy policy, const std::string &reason) override;

private:
    const LABiometryType biometry_;
    const std::optional<LAError> unavailable_;
    mutable std::mutex mutex_;
    std::deque<Outcome> outcomes_;
    std::vector<std::string> reasons_;
};

// The process's policy (the production one until a test installs another).
ZT_EXPORT void setPolicy(std::shared_ptr<AuthenticationPolicy> policy);
ZT_EXPORT std::shared_ptr<AuthenticationPolicy> currentPolicy();

class LAContext {
public:
    using Reply = std::function<void(bool success, std::optional<LAError> error)>;

    LAContext();

    bool canEvaluatePolicy(LAPolicy policy, std::optional<LAError> *error = nullptr);
    // The biometry the device offers, known once canEvaluatePolicy was asked (none before); the
    // property exists only from system version 11 on, so it is absent on older systems.
    std::optional<LABiometryType> biometryType() const;
    // Evaluates on a worker thread and answers there, once.
    void evaluatePolicy(LAPolicy policy, std::string localizedReason, Reply reply);

private:
    std::shared_ptr<AuthenticationPolicy> policy_;
    LABiometryType biometryType_ = LABiometryType::none;
};

}  // namespace localauth
