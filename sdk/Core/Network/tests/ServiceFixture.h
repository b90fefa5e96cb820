// A test against the Vessa test service: users it knows with engine keys of the same values, its clock,
// its journal and scripted replies.
#pragma once

#include <network/VessaURLSession.h>
#include <security/Cryptor.h>
#include <system/Device.h>

#include <DeviceTesting.h>
#include <HostTesting.h>
#include <gost_engine.h>

#include "NetworkTesting.h"
#include "vessa_service.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <string>
#include <utility>
#include <vector>

namespace quillon::testing {

class ServiceFixture : public ::testing::Test {
protected:
    static constexpr double kNow = 1700000030.0;  // the middle of a 60-second step

    void SetUp() override {
        host::testing::useTestEnvironment();
        ZT_NEED_GOST_ENGINE();
        clock(kNow);
        VessaURLSession::setTimeoutForTesting(kTransferLimitSeconds);
    }
    void TearDown() override { Cryptor::freeHandles(owned_); }

    static Data randomKey() {
        Data key(32);
        RAND_bytes(key.data(), static_cast<int>(key.size()));
        return key;
    }

    // A user the service knows, with engine keys of the same values.
    struct Keys {
        VessaUser user;
        KeyDataHandle auth, confirm;
        Data authValue, confirmValue;
    };
    Keys enrol(const std::string &kid, KeyFlags flags) {
        const Data auth = randomKey(), confirm = randomKey();
        Json::Value command;
        command["command"] = "user";
        command["kid"] = kid;
        command["authKey"] = host::testing::hex(auth);
        command["confirmKey"] = host::testing::hex(confirm);
        command["flags"] = static_cast<Json::Int64>(flags.rawValue);
        command["fingerprint"] = Device::fingerprint();
        command["interval"] = 60.0;
        EXPECT_TRUE(service_.command(command)["ok"].asBool());
        owned_.push_back(engineKeyOfValue(auth, flags));
        owned_.push_back(engineKeyOfValue(confirm, flags));
        return {userFor(kid, flags), owned_[owned_.size() - 2], owned_.back(), auth, confirm};
    }
    void clock(double serviceNow) {
        Json::Value command;
        command["command"] = "clock";
        command["now"] = serviceNow;
        service_.command(command);
    }
    // A reply that stands in for the endpoint's own once the request has passed its checks.
    void scriptChecked(const std::string &method, const std::string &path, const std::string &body,
                       const std::vector<std::string> &headers = {}) {
        Json::Value reply;
        reply["method"] = method;
        reply["path"] = path;
        reply["checked"] = true;
        reply["body"] = body;
        reply["headers"] = Json::Value(Json::arrayValue);
        for (const std::string &line : headers) reply["headers"].append(line);
        service_.script(reply);
    }
    Json::Value lastRequest() {
        const Json::Value journal = service_.journal();
        return journal.empty() ? Json::Value() : journal[journal.size() - 1];
    }
    // The last request's verdict in the service's journal, and the status it got.
    std::pair<std::string, int> verdict() {
        const Json::Value last = lastRequest();
        return {last["verdict"].asString(), last["status"].asInt()};
    }
    URL apiURL() const { return *URL::make(service_.url("/v1")); }

    vessa_testing::VessaService service_;
    FixedClock clock_{kNow};
    std::vector<KeyDataHandle> owned_;
};

}  // namespace quillon::testing
