// Local authentication: the production policy without biometry and a scripted policy for tests.
#include "localauth/LAContext.h"

#include <host/HostEnvironment.h>

#include <atomic>
#include <thread>

namespace localauth {
namespace {

struct PolicySlot {
    std::mutex mutex;
    std::shared_ptr<AuthenticationPolicy> policy = std::make_shared<ProductionPolicy>();
};

PolicySlot &policySlot() {
    static PolicySlot slot;
    return slot;
}

LAError noSensor() { return LAError{LAErrorCode::biometryNotAvailable, "Biometry is not available on this device."}; }

}  // namespace

std::optional<LAError> ProductionPolicy::unavailability(LAPolicy policy) {
    if (policy == LAPolicy::deviceOwnerAuthentication)
        return LAError{LAErrorCode::passcodeNotSet, "No device passcode is set on this device."};
    return noSensor();
}

Outcome ProductionPolicy::evaluate(LAPolicy policy, const std::string &) {
    return Outcome{false, unavailability(policy)};
}

void ScriptedPolicy::enqueue(Outcome outcome) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(std::move(outcome));
}

std::vector<std::string> ScriptedPolicy::reasons() const {
    std::lock_guard lock(mutex_);
    return reasons_;
}

Outcome ScriptedPolicy::evaluate(LAPolicy, const std::string &reason) {
    std::lock_guard lock(mutex_);
    reasons_.push_back(reason);
    if (outcomes_.empty()) return Outcome{false, LAError{LAErrorCode::authenticationFailed, "Authentication failed."}};
    Outcome outcome = std::move(outcomes_.front());
    outcomes_.pop_front();
    return outcome;
}

void setPolicy(std::shared_ptr<AuthenticationPolicy> policy) {
    PolicySlot &slot = policySlot();
    std::lock_guard lock(slot.mutex);
    slot.policy = policy ? std::move(policy) : std::make_shared<ProductionPolicy>();
}

std::shared_ptr<AuthenticationPolicy> currentPolicy() {
    PolicySlot &slot = policySlot();
    std::lock_guard lock(slot.mutex);
    return slot.policy;
}

LAContext::LAContext() : policy_(currentPolicy()) {}

bool LAContext::canEvaluatePolicy(LAPolicy policy, std::optional<LAError> *error) {
    biometryType_ = policy_->biometryType();
    std::optional<LAError> unavailable = policy_->unavailability(policy);
    const bool can = !unavailable;
    if (error) *error = std::move(unavailable);
    return can;
}

std::optional<LABiometryType> LAContext::biometryType() const {
    if (host::systemMajorVersion() < 11) return std::nullopt;
    return biometryType_;
}

void LAContext::evaluatePolicy(LAPolicy policy, std::string localizedReason, Reply reply) {
    std::thread([policy, reason = std::move(localizedReason), reply = std::move(reply), target = policy_] {
        Outcome outcome = target->evaluate(policy, reason);
        if (reply) reply(outcome.success, std::move(outcome.error));
    }).detach();
}

}  // namespace localauth
