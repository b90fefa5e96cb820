// The policy and device requests: the two policy checks, the device body, the registrations and their
// follow-up, the verification body, and the devices of an account, against the test service's verdicts.
#include <network/APIInteractor.h>
#include <network/FutureExtensions.h>
#include <network/Request.h>
#include <network/RequestBodies.h>

#include <coding/Base64.h>
#include <models/Access.h>
#include <models/QRCodeAccess.h>

#include "ServiceFixture.h"

#include <stdlib.h>

namespace quillon::devices_test {
namespace {

using testing::vessaError;
using testing::wait;
using A = VessaParams::ActivationType;

Json::Value parsed(const std::string &text) {
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << text;
    return value;
}

std::optional<std::string> header(const Json::Value &entry, const std::string &name) {
    for (const Json::Value &line : entry["headers"])
        if (line.asString().rfind(name + ": ", 0) == 0) return line.asString().substr(name.size() + 2);
    return std::nullopt;
}

class DeviceProperties : public ::testing::Test {
protected:
    void TearDown() override {
        Device::setPhoneNumber(std::nullopt);
        Device::setEmail(std::nullopt);
    }
};

TEST_F(DeviceProperties, ThePolicyChecksDecideInTheirOrder) {
    struct Row {
        bool selfRegistration, activation;
        std::set<A> types;
        std::optional<std::string> phone, email;
        std::optional<VessaError> error;
    };
    const Row rows[] = {
        {true, false, {}, std::nullopt, std::nullopt, std::nullopt},
        {true, true, {}, "+7", "a@b", VessaError::keyActivationTypesAreMissing()},
        {true, true, {A::phoneNumber}, std::nullopt, "a@b", VessaError::phoneNumberIsMissing()},
        {true, true, {A::phoneNumber}, "", std::nullopt, std::nullopt},
        {true, true, {A::emailAddress}, "+7", std::nullopt, VessaError::emailAddressIsMissing()},
        {true, true, {A::emailAddress}, std::nullopt, "a@b", std::nullopt},
        {true, true, {A::phoneNumber, A::emailAddress}, std::nullopt, "a@b", std::nullopt},
        {true, true, {A::phoneNumber, A::emailAddress}, "+7", std::nullopt, std::nullopt},
        {true,
         true,
         {A::emailAddress, A::phoneNumber},
         std::nullopt,
         std::nullopt,
         VessaError::missingPhoneNumberOrEmail()},
        // The credentials check does not run after a refused self-registration.
        {false, true, {}, std::nullopt, std::nullopt, VessaError::selfRegistrationIsForbidden()},
    };
    for (const Row &row : rows) {
        Device::setPhoneNumber(row.phone);
        Device::setEmail(row.email);
        VessaParams policy;
        policy.selfRegistrationEnabled = row.selfRegistration;
        policy.keyActivationRequired = row.activation;
        policy.keyActivationTypes = row.types;
        const Promise<VessaParams> source;
        const auto checked = checkActivationCredentials(checkSelfRegistration(source));
        source.resolve(policy);
        const auto result = wait(checked);
        EXPECT_EQ(vessaError(result), row.error) << row.types.size() << row.phone.has_value() << row.email.has_value();
        if (!row.error) {
            EXPECT_EQ(result.value(), policy);
        }
    }
}

TEST_F(DeviceProperties, TheDeviceBodyWritesOnlyWhatIsSetAndTheOffsetWithoutSign) {
    DevicesRequestBody body;
    EXPECT_EQ(encodeJson(body), "{}");
    body.kid = "k";
    EXPECT_EQ(encodeJson(body), R"({"kid":"k"})");
    body.publicKey = Data{0xfb, 0xff, 0x00};
    EXPECT_EQ(encodeJson(body), R"({"kid":"k","publicKey":"+/8A"})");
    EXPECT_EQ(decodeJson<DevicesRequestBody>(encodeJson(body)), body);
    EXPECT_EQ(decodeJson<DevicesRequestBody>(R"({"osType":null,"other":1})"), DevicesRequestBody{});
    EXPECT_THROW(decodeJson<DevicesRequestBody>(R"({"osType":"1"})"), DecodingError);
    EXPECT_THROW(decodeJson<DevicesRequestBody>(R"({"publicKey":"%%"})"), DecodingError);

    Device::setName(std::nullopt);
    Device::setDeviceToken(std::nullopt);
    DevicesRequestBody info;
    info.setDeviceInfo();
    const Json::Value json = parsed(encodeJson(info));
    EXPECT_FALSE(json.isMember("pushAddress") || json.isMember("deviceName"));
    EXPECT_EQ(json["osType"].asInt(), 1);
    EXPECT_TRUE(json["appVersion"].isString());
    EXPECT_EQ(json["deviceFingerprint"].asString(), Device::fingerprint());

    const char *saved = getenv("TZ");
    const std::string previous = saved ? saved : "";
    // POSIX zone texts need no time-zone database; their sign is the opposite of the offset's.
    const std::pair<const char *, std::int64_t> zones[] = {
        {"UTC0", 0},        {"ABC-0:59:59", 0}, {"ABC-1", 1}, {"ABC-5:30", 5}, {"ABC-14", 14},
        {"ABC+0:59:59", 0}, {"ABC+1", 1},       {"ABC+5", 5}, {"ABC+12", 12},
    };
    for (const auto &[zone, hours] : zones) {
        setenv("TZ", zone, 1);
        DevicesRequestBody zoned;
        zoned.setDeviceInfo();
        EXPECT_EQ(zoned.timeZoneUTCOffset, hours) << zone;
    }
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
}

TEST(DeviceStateResponse, DecodesOneStateByItsText) {
    EXPECT_EQ(decodeJson<DeviceStateResponse>(R"({"state":"Active"})").state, VessaDevice::State::active);
    EXPECT_EQ(decodeJson<DeviceStateResponse>(R"({"state":"ApproveRequired","x":1})").state,
              VessaDevice::State::approveRequired);
    for (const char *json : {"{}", R"({"state":"active"})", R"({"state":null})", R"({"State":"Active"})"})
        EXPECT_THROW(decodeJson<DeviceStateResponse>(json), DecodingError) << json;
    EXPECT_EQ(encodeJson(DeviceStateResponse{VessaDevice::State::rejected}), R"({"state":"Rejected"})");
}

class DeviceRequests : public testing::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        keys_.emplace(enrol("kid-dev", KeyFlags::withFingerprint));
    }
    void TearDown() override {
        Device::setPhoneNumber(std::nullopt);
        Device::setEmail(std::nullopt);
        ServiceFixture::TearDown();
    }
    Json::Value lastBody() { return parsed(vessa_testing::VessaService::body(lastRequest())); }

    std::optional<Keys> keys_;
};

TEST_F(DeviceRequests, PoliciesAreReadUnsignedAndSigned) {
    APIInteractorV1 interactor(*URL::make(service_.url("")), "v1");
    const auto policy = wait(interactor.getVessaParams());
    ASSERT_TRUE(policy.isSuccess()) << verdict().first;
    EXPECT_TRUE(policy.value().selfRegistrationEnabled);
    EXPECT_FALSE(header(lastRequest(), "Authorization"));

    testing::RecordingBridge bridge;
    const KeyDataHandle auth = testing::engineKeyOfValue(keys_->authValue, KeyFlags::withFingerprint);
    EXPECT_TRUE(wait(interactor.getVessaSignServerParams(keys_->user, auth)).isSuccess()) << verdict().first;
    EXPECT_EQ(bridge.releases(auth.handle), 1);
}

TEST_F(DeviceRequests, RegistrationsCarryTheirMembersAndOnlyKInitIsSigned) {
    Device::setPhoneNumber("+7 900");
    const auto withUid = wait(Request::registerDevice(apiURL(), std::nullopt, "", Data{}, "uid-1"));
    ASSERT_TRUE(withUid.isSuccess()) << verdict().first;
    EXPECT_EQ(lastRequest()["target"].asString(), "/v1/devices/add");
    Json::Value body = lastBody();
    EXPECT_EQ(body["uid"].asString(), "uid-1");
    EXPECT_FALSE(body.isMember("userName") || body.isMember("email") || body.isMember("kid"));
    EXPECT_EQ(body["alias"].asString(), "");
    EXPECT_EQ(body["publicKey"].asString(), "");
    EXPECT_EQ(body["phone"].asString(), "+7 900");
    EXPECT_FALSE(header(lastRequest(), "Authorization"));

    Device::setEmail("a@b");
    ASSERT_TRUE(wait(Request::registerDevice(apiURL(), "ext", std::nullopt, std::nullopt, std::nullopt)).isSuccess());
    EXPECT_EQ(lastRequest()["target"].asString(), "/v1/devices");
    body = lastBody();
    EXPECT_FALSE(body.isMember("uid") || body.isMember("alias") || body.isMember("publicKey"));
    EXPECT_EQ(body["userName"].asString(), "ext");
    EXPECT_EQ(body["email"].asString(), "a@b");

    const Data kInitKey = randomKey();
    Json::Value command;
    command["command"] = "kinit";
    command["kid"] = "kinit-1";
    command["key"] = host::testing::hex(kInitKey);
    ASSERT_TRUE(service_.command(command)["ok"].asBool());
    owned_.push_back(testing::engineKeyOfValue(kInitKey));
    const Data publicKey{1, 2, 3};
    ASSERT_TRUE(
        wait(Request::registerDeviceWithKInit(apiURL(), "ext", "al", publicKey, "kinit-1", owned_.back())).isSuccess())
        << verdict().first;
    body = lastBody();
    EXPECT_FALSE(body.isMember("kid"));
    EXPECT_EQ(body["publicKey"].asString(), coding::base64Encode(publicKey));
    const auto unsigned_ =
        wait(Request::registerDeviceWithKInit(apiURL(), "ext", "al", publicKey, "kinit-1", std::nullopt));
    EXPECT_EQ(vessaError(unsigned_)->network()->code, 401);
    EXPECT_EQ(verdict().first, "missing authorization");
}

TEST_F(DeviceRequests, ConfirmAndCheckAreSignedWithoutTheirBodies) {
    const auto confirmed = wait(Request::confirm(apiURL(), keys_->user, keys_->auth));
    ASSERT_TRUE(confirmed.isSuccess()) << verdict().first;
    EXPECT_EQ(confirmed.value().state, VessaDevice::State::active);
    const Json::Value entry = lastRequest();
    EXPECT_EQ(entry["bodyLength"].asUInt64(), 0u);
    EXPECT_FALSE(header(entry, "Content-Type"));

    const auto state = wait(Request::checkDeviceApprovingState(apiURL(), keys_->user, keys_->auth));
    ASSERT_TRUE(state.isSuccess()) << verdict().first;
    EXPECT_EQ(state.value().state, VessaDevice::State::approveRequired);
    EXPECT_EQ(lastBody(), parsed(R"({"uid":"user","kid":"kid-dev"})"));
}

TEST_F(DeviceRequests, TheOwnDeviceIsTheFirstRecordOfTheUsersKid) {
    const auto record = [](const std::string &kid, const std::string &uid) {
        return R"({"kid":")" + kid + R"(","uid":")" + uid + R"(","notBefore":0,"notAfter":0,"state":"Active"})";
    };
    struct Row {
        std::vector<std::string> records;
        std::optional<std::string> uid;  // of the record picked; none: deviceNotFound
    };
    const Row rows[] = {
        {{record("a", "1"), record("b", "2"), record("kid-dev", "3"), record("c", "4"), record("d", "5")}, "3"},
        {{record("kid-dev", "first"), record("kid-dev", "second")}, "first"},
        {{}, std::nullopt},
        {{record("KID-DEV", "1"), record("kid-dev ", "2")}, std::nullopt},
    };
    for (const Row &row : rows) {
        std::string list;
        for (const std::string &item : row.records) list += (list.empty() ? "" : ",") + item;
        scriptChecked("GET", "/v1/devices/kid-dev", R"({"devices":[)" + list + "]}");
        const auto result = wait(Request::device(apiURL(), keys_->user, keys_->auth));
        if (row.uid) {
            ASSERT_TRUE(result.isSuccess()) << verdict().first;
            EXPECT_EQ(result.value().vessaUserId, *row.uid);
        } else {
            EXPECT_EQ(vessaError(result), VessaError::deviceNotFound());
        }
    }
}

// The verification body holds what the user has: the code's nonce (after its seed went to the generators) and
// the profile's HMAC under the confirmation key, down to an empty object with neither.
TEST_F(DeviceRequests, TheVerificationBodyHoldsTheCodesNonceAndTheProfilesHmac) {
    const Data seed(32, 7), nonce(32, 9);
    const VessaQRCodeVerification code =
        detail::QRCodeAccess::makeVerification("kid-dev", "user", *URL::make(service_.url("")), seed, nonce);
    struct Row {
        const char *what;
        bool withCode;
        std::optional<std::string> profile;
    };
    const Row rows[] = {
        {"neither", false, std::nullopt}, {"code only", true, std::nullopt},       {"profile only", false, "Профиль"},
        {"empty profile", false, ""},     {"code and profile", true, "profile 1"},
    };
    for (const Row &row : rows) {
        const VessaUser &base = keys_->user;
        const VessaUser user = detail::UserAccess::make(
            std::nullopt, std::nullopt, std::nullopt, base.vessaUserId(), base.QuillonKeyId(), 0, 0, base.serviceURL(),
            base.keyFlags(), VessaUser::Keys::stored(), VessaDevice::State::notVerified, 60, row.profile,
            VessaUser::VerificationType::qrRequired, "S-verify");
        Json::Value reply;
        reply["method"] = "POST";
        reply["path"] = "/v1/devices/verify";
        reply["body"] = R"({"kid":"kid-dev","uid":"user","notBefore":0,"notAfter":0,"state":"Active"})";
        service_.script(reply);
        testing::RecordingBridge bridge;
        const auto verified = wait(Request::verify(apiURL(), user, row.withCode ? std::optional(code) : std::nullopt,
                                                   keys_->auth, keys_->confirm));
        ASSERT_TRUE(verified.isSuccess()) << row.what;
        const Json::Value body = lastBody();
        EXPECT_EQ(body.size(), (row.withCode ? 1u : 0u) + (row.profile ? 1u : 0u)) << row.what;
        EXPECT_EQ(body.isMember("nonce") ? coding::base64Decode(body["nonce"].asString()) : std::nullopt,
                  row.withCode ? std::optional(nonce) : std::nullopt)
            << row.what;
        const std::vector<testing::BridgeCall> entropy = bridge.callsOf("addEntropy");
        ASSERT_EQ(entropy.size(), row.withCode ? 1u : 0u) << row.what;
        if (row.withCode) {
            EXPECT_EQ(entropy[0].data, seed);
        }
        // The Authorization header's HMAC is under the authentication key; the profile's alone under this one.
        std::vector<testing::BridgeCall> hmacs = bridge.callsOf("generateHMAC");
        std::erase_if(hmacs, [&](const testing::BridgeCall &call) { return call.key.handle != keys_->confirm.handle; });
        ASSERT_EQ(hmacs.size(), row.profile ? 1u : 0u) << row.what;
        if (!row.profile) continue;
        EXPECT_EQ(hmacs[0].data, Data(row.profile->begin(), row.profile->end())) << row.what;
        const std::optional<Data> hmac = coding::base64Decode(body["profileHmac"].asString());
        ASSERT_TRUE(hmac) << row.what;
        EXPECT_EQ(hmac->size(), 32u) << row.what;
    }
    // The two handles swapped: the header is made under the confirmation key, which the service refuses.
    EXPECT_FALSE(wait(Request::verify(apiURL(), keys_->user, code, keys_->confirm, keys_->auth)).isSuccess());
    EXPECT_EQ(verdict().second, 401);
}

TEST_F(DeviceRequests, TheAccountsDevicesAreListedApprovedRejectedAndDeleted) {
    testing::RecordingBridge bridge;
    APIInteractorV1 interactor(*URL::make(service_.url("")), "v1");
    scriptChecked("GET", "/v1/devices",
                  R"({"devices":[{"kid":"b","uid":"u","notBefore":0,"notAfter":0,"state":"Active"},)"
                  R"({"kid":"a","uid":"u","notBefore":0,"notAfter":0,"state":"ApproveRequired"}]})");
    const KeyDataHandle auth = testing::engineKeyOfValue(keys_->authValue, KeyFlags::withFingerprint);
    const auto listed = wait(interactor.listDevices(keys_->user, auth));
    ASSERT_TRUE(listed.isSuccess()) << verdict().first;
    ASSERT_EQ(listed.value().size(), 2u);
    EXPECT_EQ(listed.value()[0].QuillonKeyId, "b");
    EXPECT_EQ(bridge.releases(auth.handle), 1);
    const KeyDataHandle wrong = testing::engineKeyOfValue(Data(32, 9));
    EXPECT_EQ(vessaError(wait(interactor.listDevices(keys_->user, wrong)))->network()->code, 401);
    EXPECT_EQ(bridge.releases(wrong.handle), 1);

    using Operation = Future<Empty> (APIInteractorV1::*)(const std::string &, const VessaUser &, const KeyDataHandle &);
    const std::pair<Operation, const char *> operations[] = {{&APIInteractorV1::approve, "approve"},
                                                             {&APIInteractorV1::reject, "reject"},
                                                             {&APIInteractorV1::revoke, "delete"}};
    for (const auto &[operation, verb] : operations) {
        for (const std::string kid : {"a", ""}) {
            scriptChecked("POST", std::string("/v1/devices/") + verb, "");
            EXPECT_TRUE(wait((interactor.*operation)(kid, keys_->user, keys_->confirm)).isSuccess())
                << verb << ": " << verdict().first;
            EXPECT_EQ(vessa_testing::VessaService::body(lastRequest()), R"({"kid":")" + kid + R"("})");
        }
        EXPECT_EQ(bridge.releases(keys_->confirm.handle), 0);
    }
}

}  // namespace
}  // namespace quillon::devices_test
