// The Authorization header that the SDK makes, checked by the test service's own recomputation: users
// with and without the fingerprint, bodies absent, empty and present, and each refusal with its reason.
#include <network/Request.h>
#include <network/RequestBodies.h>

#include <security/Cryptor.h>
#include <system/Device.h>

#include <coding/Base64.h>
#include <extensions/Extensions.h>

#include "ServiceFixture.h"

namespace quillon::authorization_test {
namespace {

using testing::wait;

Data bytes(std::string_view text) { return Data(text.begin(), text.end()); }

class Authorization : public testing::ServiceFixture {
protected:
    // The signed call, with the body sent (maybe other than the one signed).
    Result<Data> call(Request::HTTPMethod method, const std::vector<std::string> &path, const KeyDataHandle &key,
                      const VessaUser &user, const std::optional<Data> &signedBody,
                      const std::optional<Data> &sentBody) {
        Request request(Endpoint(*URL::make(service_.url("/v1")), path), method);
        request.setBody(sentBody, Request::BodyDataType::json);
        request.setHeader(Cryptor::calculateAuthorizationHeader(key, user, Device::fingerprint(), signedBody),
                          Request::HeaderFieldKey::authorizationHeader);
        return wait(request.perform().transformed([](const VessaURLSession::Response &reply) { return reply.data; }));
    }
};

TEST_F(Authorization, HeadersOfTheSdkVerifyAtTheService) {
    using M = Request::HTTPMethod;
    const Data body = bytes(R"({"nonce":"bm9uY2U=","profileHmac":"aG1hYw=="})");
    for (const KeyFlags flags : {KeyFlags(), KeyFlags::withFingerprint}) {
        const Keys keys = enrol("kid-" + std::to_string(flags.rawValue), flags);
        EXPECT_TRUE(
            call(M::get, {"policy", "signserver"}, keys.auth, keys.user, std::nullopt, std::nullopt).isSuccess());
        // devices/verify signs its body; with no verification asked of the user, its own check refuses once the
        // header has passed.
        call(M::post, {"devices", "verify"}, keys.auth, keys.user, Data{}, Data{});
        EXPECT_EQ(verdict().first, "bad verification members");  // an empty body is no JSON object
        call(M::post, {"devices", "verify"}, keys.auth, keys.user, body, body);
        EXPECT_EQ(verdict().first, "no verification asked");
        // devices/check carries a body that the HMAC leaves out.
        const Data check = bytes(R"({"uid":"user","kid":"k"})");
        EXPECT_TRUE(call(M::post, {"devices", "check"}, keys.auth, keys.user, std::nullopt, check).isSuccess());
        EXPECT_TRUE(call(M::post, {"devices", "approve"}, keys.confirm, keys.user, bytes(R"({"kid":"x"})"),
                         bytes(R"({"kid":"x"})"))
                        .isSuccess());
        EXPECT_EQ(verdict(), (std::pair<std::string, int>{"accepted", 200}));
    }

    const Data kInitKey = randomKey();
    Json::Value command;
    command["command"] = "kinit";
    command["kid"] = "kinit-1";
    command["key"] = host::testing::hex(kInitKey);
    ASSERT_TRUE(service_.command(command)["ok"].asBool());
    owned_.push_back(testing::engineKeyOfValue(kInitKey));
    DevicesRequestBody registration;
    registration.setDeviceInfo();
    const Data registrationBody = bytes(encodeJson(registration));
    Request request(Endpoint(*URL::make(service_.url("/v1")), {"devices", "kinit"}), M::post);
    request.setBody(registrationBody, Request::BodyDataType::json);
    request.setHeader(Cryptor::calculateAuthorizationHeaderWithKInit(owned_.back(), registrationBody, "kinit-1"),
                      Request::HeaderFieldKey::authorizationHeader);
    EXPECT_TRUE(wait(request.perform()).isSuccess());
}

TEST_F(Authorization, TheServiceRefusesWhatDoesNotVerify) {
    using M = Request::HTTPMethod;
    testing::RecordingBridge bridge;
    const Keys keys = enrol("kid-r", KeyFlags::withFingerprint);
    const Data body = bytes(R"({"kid":"x"})"), changed = bytes(R"({"kid":"y"})");
    const auto refusedWith = [&](const Result<Data> &result, const std::string &reason) {
        const auto error = testing::vessaError(result);
        ASSERT_TRUE(error && error->network()) << reason;
        EXPECT_EQ(error->network()->code, 401) << reason;
        EXPECT_EQ(verdict(), (std::pair<std::string, int>{reason, 401}));
    };
    refusedWith(call(M::post, {"devices", "verify"}, keys.confirm, keys.user, body, body), "wrong key");
    refusedWith(call(M::post, {"devices", "approve"}, keys.confirm, keys.user, body, changed), "hmac mismatch");

    const Data nonce(32, 0x4E);
    bridge.queueNonce(nonce);
    bridge.queueNonce(nonce);
    EXPECT_TRUE(call(M::get, {"devices"}, keys.auth, keys.user, std::nullopt, std::nullopt).isSuccess());
    refusedWith(call(M::get, {"devices"}, keys.auth, keys.user, std::nullopt, std::nullopt), "replayed nonce");

    clock(kNow + 60);
    EXPECT_TRUE(call(M::get, {"devices"}, keys.auth, keys.user, std::nullopt, std::nullopt).isSuccess());
    clock(kNow + 120);
    refusedWith(call(M::get, {"devices"}, keys.auth, keys.user, std::nullopt, std::nullopt), "stale time step");
    clock(kNow);

    const auto header = Cryptor::calculateAuthorizationHeader(keys.auth, keys.user, Device::fingerprint(), {});
    ASSERT_TRUE(header);
    for (const std::string &broken : {header->substr(0, header->size() - 2) + "=", std::string("Quillon kid-r"),
                                      std::string("Bearer ") + header->substr(8)}) {
        Request request(Endpoint(*URL::make(service_.url("/v1")), {"devices"}), M::get);
        request.setHeader(broken, Request::HeaderFieldKey::authorizationHeader);
        refusedWith(wait(request.perform().transformed([](const auto &reply) { return reply.data; })),
                    "malformed authorization");
    }
    Request missing(Endpoint(*URL::make(service_.url("/v1")), {"devices"}), M::get);
    refusedWith(wait(missing.perform().transformed([](const auto &reply) { return reply.data; })),
                "missing authorization");

    const auto unsigned_ = call(M::get, {"policy"}, keys.auth, keys.user, std::nullopt, std::nullopt);
    EXPECT_EQ(testing::vessaError(unsigned_)->network()->code, 400);
    EXPECT_EQ(verdict().first, "authorization on an unsigned endpoint");
}

TEST_F(Authorization, AKidThatWouldSplitTheHeaderIsNeverSent) {
    const Keys keys = enrol("kid-ok", {});
    service_.reset();
    const VessaUser injected = testing::userFor("kid\r\nX-Injected: 1", {});
    const auto result = call(Request::HTTPMethod::get, {"devices"}, keys.auth, injected, std::nullopt, std::nullopt);
    const auto error = testing::vessaError(result);
    ASSERT_TRUE(error && error->network());
    EXPECT_EQ(error->network()->code, 12153);
    EXPECT_EQ(service_.journal().size(), 0u);
}

}  // namespace
}  // namespace quillon::authorization_test
