// The certificate requests: their body's JSON form, the key and members the service checks per verb, the
// conversions of the suspension's time stamps and the revocation's reading of the clock.
#include <network/APIInteractor.h>
#include <network/Request.h>
#include <network/RequestBodies.h>

#include "ServiceFixture.h"

#include <cmath>
#include <limits>

namespace quillon::certificates_test {
namespace {

using testing::vessaError;
using testing::wait;

CertificatesRequestBody bodyWith(void (*fill)(CertificatesRequestBody &)) {
    CertificatesRequestBody body;
    fill(body);
    return body;
}

TEST(CertificatesRequestBody, WritesOnlyThePresentMembersInTableOrder) {
    using B = CertificatesRequestBody;
    const std::pair<B, const char *> rows[] = {
        {B{}, "{}"},
        {bodyWith([](B &b) {
             b.caId = 3;
             b.tid = "tpl";
             b.dn = std::map<std::string, std::string>{};
         }),
         R"({"caId":3,"tid":"tpl","dn":{}})"},
        {bodyWith([](B &b) {
             b.dn = std::map<std::string, std::string>{{"CN", "Иванов"}, {"O", "Org"}};
         }),
         R"({"dn":{"CN":"Иванов","O":"Org"}})"},
        {bodyWith([](B &b) {
             b.cid = "c1";
             b.isDefault = true;
         }),
         R"({"cid":"c1","isDefault":true})"},
        {bodyWith([](B &b) { b.cid = "c1"; }), R"({"cid":"c1"})"},
        {bodyWith([](B &b) { b.rid = "r1"; }), R"({"rid":"r1"})"},
        {bodyWith([](B &b) {
             b.cid = "c1";
             b.friendlyName = "";
         }),
         R"({"cid":"c1","friendlyName":""})"},
        {bodyWith([](B &b) {
             b.date = 1700000000.25;
             b.reason = CertificateRevokingReason::keyCompromise;
         }),
         R"({"date":1700000000.25,"reason":1})"},
        {bodyWith([](B &b) { b.reason = CertificateRevokingReason::cessationOfOperation; }), R"({"reason":5})"},
        {bodyWith([](B &b) {
             b.holdDate = -1;
             b.unholdDate = 2;
             b.crt = "MII";
         }),
         R"({"crt":"MII","holdDate":-1,"unholdDate":2})"},
    };
    for (const auto &[body, json] : rows) {
        EXPECT_EQ(encodeJson(body), json);
        EXPECT_EQ(decodeJson<CertificatesRequestBody>(json), body) << json;
    }
    EXPECT_THROW(encodeJson(bodyWith([](B &b) { b.date = std::nan(""); })), EncodingError);
}

TEST(CertificatesRequestBody, DecodingRefusesWrongValuesAndIgnoresOtherKeys) {
    for (const char *json : {R"({"reason":6})", R"({"reason":-1})", R"({"holdDate":"1"})", R"({"caId":"3"})",
                             R"({"dn":1})", R"({"dn":{"CN":1}})", R"({"reason":"keyCompromise"})"})
        EXPECT_THROW(decodeJson<CertificatesRequestBody>(json), DecodingError) << json;
    CertificatesRequestBody expected;
    expected.rid = "r";
    EXPECT_EQ(decodeJson<CertificatesRequestBody>(R"({"CID":"c","rid":"r","other":[1],"cid":null})"), expected);
}

class CertificateRequests : public testing::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        keys_.emplace(enrol("kid-cert", {}));
    }
    // Every verb once, with the given keys in place of the authentication and the confirmation key.
    std::vector<Result<Empty>> everyVerb(const KeyDataHandle &auth, const KeyDataHandle &confirm) {
        const VessaUser &user = keys_->user;
        const auto done = [](const auto &future) {
            const auto result = wait(future);
            return result.isSuccess() ? Result<Empty>::success({}) : Result<Empty>::failure(result.error());
        };
        return {
            done(Request::createCertificate(apiURL(), user, {{"CN", "Test"}}, "tpl", 7, confirm)),
            done(Request::listCertificates(apiURL(), user, auth)),
            done(Request::setCertificate(apiURL(), user, "MIIB", confirm)),
            done(Request::setCertificateFriendlyName(apiURL(), user, "c1", "Name", auth)),
            done(Request::setDefaultCertificate(apiURL(), user, "c1", auth)),
            done(Request::deleteCertificate(apiURL(), user, "c1", std::nullopt, confirm)),
            done(Request::suspendCertificate(apiURL(), user, "c1", 2.9, -1.5, confirm)),
            done(Request::unsuspendCertificate(apiURL(), user, "c1", confirm)),
            done(Request::revokeCertificate(apiURL(), user, "c1", CertificateRevokingReason::superseded, confirm)),
        };
    }

    std::optional<Keys> keys_;
};

TEST_F(CertificateRequests, EachVerbIsSignedWithItsKeyAndCarriesItsMembers) {
    const auto accepted = everyVerb(keys_->auth, keys_->confirm);
    const Json::Value journal = service_.journal();
    ASSERT_EQ(journal.size(), 9u);
    const char *const verbs[] = {"create", "get",  "install", "friendlyname", "default",
                                 "delete", "hold", "unhold",  "revoke"};
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_TRUE(accepted[i].isSuccess()) << verbs[i] << ": " << journal[Json::ArrayIndex(i)]["verdict"];
        EXPECT_EQ(journal[Json::ArrayIndex(i)]["target"].asString(), std::string("/v1/certificates/") + verbs[i]);
        EXPECT_EQ(journal[Json::ArrayIndex(i)]["method"].asString(), "POST");
    }
    EXPECT_EQ(journal[1]["bodyLength"].asUInt64(), 0u);
    for (const Json::Value &line : journal[1]["headers"]) EXPECT_NE(line.asString().rfind("Content-Type", 0), 0u);
    // Truncated toward zero.
    EXPECT_EQ(vessa_testing::VessaService::body(journal[6]), R"({"cid":"c1","holdDate":2,"unholdDate":-1})");

    for (const Result<Empty> &swapped : everyVerb(keys_->confirm, keys_->auth)) {
        const auto error = vessaError(swapped);
        ASSERT_TRUE(error && error->network());
        EXPECT_EQ(error->network()->code, 401);
    }
    const Json::Value all = service_.journal();
    EXPECT_EQ(all.size(), 18u);
    for (Json::ArrayIndex i = 9; i < all.size(); ++i) EXPECT_EQ(all[i]["verdict"].asString(), "wrong key");
}

TEST_F(CertificateRequests, RepliesOfCreateAndOfTheVoidVerbs) {
    const VessaUser &user = keys_->user;
    const auto created = wait(Request::createCertificate(apiURL(), user, {{"CN", "Test"}}, "tpl", 7, keys_->confirm));
    ASSERT_TRUE(created.isSuccess());
    EXPECT_EQ(created.value().caID, 7);
    EXPECT_EQ(created.value().type, VessaCertificate::CertificateType::request);
    EXPECT_EQ(created.value().dn, (std::map<std::string, std::string>{{"CN", "Test"}}));

    scriptChecked("POST", "/v1/certificates/create", R"({"type":"Crt"})");
    EXPECT_NE(wait(Request::createCertificate(apiURL(), user, {}, "t", 1, keys_->confirm)).isSuccess(), true);

    for (const char *body : {"", R"({"certificates":[1]})", "not json"}) {
        scriptChecked("POST", "/v1/certificates/unhold", body);
        EXPECT_TRUE(wait(Request::unsuspendCertificate(apiURL(), user, "c1", keys_->confirm)).isSuccess()) << body;
    }
}

TEST_F(CertificateRequests, TimeStampsThatNoIntegerHoldsAreRefusedBeforeSending) {
    const double huge = 9223372036854775808.0;
    for (const auto &[from, to] : std::initializer_list<std::pair<double, double>>{
             {std::nan(""), 0}, {0, std::numeric_limits<double>::infinity()}, {huge, 0}, {0, -huge * 2}}) {
        const auto result = wait(Request::suspendCertificate(apiURL(), keys_->user, "c1", from, to, keys_->confirm));
        ASSERT_FALSE(result.isSuccess());
        EXPECT_THROW(std::rethrow_exception(result.error()), EncodingError);
    }
    EXPECT_EQ(service_.journal().size(), 0u);
    // The last values that fit go out.
    EXPECT_TRUE(
        wait(Request::suspendCertificate(apiURL(), keys_->user, "c1", -huge, 9223372036854774784.0, keys_->confirm))
            .isSuccess());
    EXPECT_EQ(vessa_testing::VessaService::body(lastRequest()),
              R"({"cid":"c1","holdDate":-9223372036854775808,"unholdDate":9223372036854774784})");
}

TEST_F(CertificateRequests, ARevocationIsDatedWhenItsBuilderRuns) {
    APIInteractorV1 interactor(*URL::make(service_.url("")), "v1");
    clock_.set(1700000000.5);
    const Future<Empty> first =
        interactor.revokeCertificate(keys_->user, "c1", CertificateRevokingReason::keyCompromise, keys_->confirm);
    // Read anew by the next revocation, and not when the first leaves the queue.
    clock_.set(1700000001.75);
    const Future<Empty> second = interactor.revokeCertificate(
        keys_->user, "c2", CertificateRevokingReason::cessationOfOperation, keys_->confirm);
    ASSERT_TRUE(wait(first).isSuccess());
    ASSERT_TRUE(wait(second).isSuccess());
    std::set<std::string> bodies;
    for (const Json::Value &entry : service_.journal()) bodies.insert(vessa_testing::VessaService::body(entry));
    EXPECT_EQ(bodies, (std::set<std::string>{R"({"cid":"c1","date":1700000000.5,"reason":1})",
                                             R"({"cid":"c2","date":1700000001.75,"reason":5})"}));
}

}  // namespace
}  // namespace quillon::certificates_test
