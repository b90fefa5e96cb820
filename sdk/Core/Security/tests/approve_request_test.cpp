// Sealing an approval request: its JSON text byte for byte and its HMAC against OpenSSL's
// HMAC-Streebog under the raw confirmation key.
#include <models/Access.h>

#include <system/Device.h>

#include <coding/Base64.h>
#include <extensions/Extensions.h>

#include <DeviceTesting.h>
#include <HostTesting.h>
#include <gost_engine.h>

#include <gtest/gtest.h>

namespace quillon::approve_request_test {
namespace {

using testing::FixedClock;
using testing::RecordingBridge;

VessaUser userWith(KeyFlags flags) {
    return detail::UserAccess::make(std::nullopt, std::nullopt, std::nullopt, "user", "kid-7", 0, 0,
                                    *URL::make("https://vessa.test"), flags, VessaUser::Keys::stored(),
                                    VessaDevice::State::active, 60, std::nullopt,
                                    VessaUser::VerificationType::notRequired, "S7");
}

VessaDocument document(const std::string &id) {
    VessaDocument d;
    d.id = id;
    d.documentHash = id + "-dh";
    d.snippetHash = id + "-sh";
    return d;
}

VessaOperation operation() {
    VessaOperation op;
    op.transactionId = "T1";
    op.description.type = "payment";
    op.description.caption = "Pay";
    return op;
}

struct JsonRow {
    std::optional<VessaOperation> operation;
    std::vector<VessaDocument> confirmed, declined;
    std::optional<VessaSignParams> signParams;
    std::string json;
};

class ApproveRequestTest : public ::testing::Test {
protected:
    void SetUp() override { host::testing::useTestEnvironment(); }
    void TearDown() override { bridge_.freeHandle(key_); }

    const Data value_ = Data(32, 0x17);
    KeyDataHandle key_ = testing::engineKeyOfValue(value_);
    RecordingBridge bridge_;
};

TEST_F(ApproveRequestTest, TextAndHmacOfEveryShape) {
    ZT_NEED_GOST_ENGINE();
    const VessaSignParams params{"tpl", "cert", "123456"};
    const JsonRow rows[] = {
        {operation(),
         {},
         {},
         std::nullopt,
         R"({"id":"T1","type":"payment","caption":"Pay","confirmedDocuments":[],"declinedDocuments":[],)"
         R"("timeStamp":1700000000})"},
        {std::nullopt,
         {document("a")},
         {},
         params,
         R"({"parameters":{"signTemplateId":"tpl","certId":"cert","pinCode":"123456"},)"
         R"("confirmedDocuments":[{"id":"a","documentHash":"a-dh","snippetHash":"a-sh"}],"declinedDocuments":[],)"
         R"("timeStamp":1700000000})"},
        {operation(),
         {document("a"), document("b")},
         {document("c")},
         std::nullopt,
         R"({"id":"T1","type":"payment","caption":"Pay","confirmedDocuments":[{"id":"a","documentHash":"a-dh",)"
         R"("snippetHash":"a-sh"},{"id":"b","documentHash":"b-dh","snippetHash":"b-sh"}],"declinedDocuments":)"
         R"([{"id":"c","documentHash":"c-dh","snippetHash":"c-sh","reason":"Undefined"}],"timeStamp":1700000000})"},
    };
    FixedClock clock(1700000000.9);
    for (KeyFlags flags : {KeyFlags(), KeyFlags::withFingerprint}) {
        for (const JsonRow &row : rows) {
            const VessaUser user = userWith(flags);
            const VessaApproveRequest request = detail::ApproveRequestAccess::make(
                row.operation, row.confirmed, row.declined, user, row.signParams, key_);
            const std::string json = detail::ApproveRequestAccess::encode(request.approvedOperation());
            EXPECT_EQ(json, row.json);
            const std::string input =
                "kid-7" + (flags.fingerprintIsRequired() ? Device::fingerprint() : std::string()) + json;
            EXPECT_EQ(request.hmac(), coding::base64Encode(testing::hmacStreebog256(value_, utf8Data(input))));
            EXPECT_EQ(request.user(), user);
            const std::string encoded = encodeJson(request);
            EXPECT_EQ(encoded, R"({"approvedOperation":)" + json + R"(,"hmac":")" + request.hmac() + R"("})");
        }
    }
    EXPECT_EQ(bridge_.callsOf("generateHMAC").back().data.at(5 + 64), '{');
    EXPECT_EQ(bridge_.callsOf("generateHMAC").front().data.at(5), '{');
}

TEST_F(ApproveRequestTest, ASecondLaterOrWithoutAnHmac) {
    const VessaUser user = userWith({});
    FixedClock clock(100.0);
    const auto first = detail::ApproveRequestAccess::make(operation(), {}, {}, user, std::nullopt, key_);
    clock.set(101.0);
    const auto second = detail::ApproveRequestAccess::make(operation(), {}, {}, user, std::nullopt, key_);
    EXPECT_EQ(first.approvedOperation().timeStamp, 100);
    EXPECT_EQ(second.approvedOperation().timeStamp, 101);
    EXPECT_NE(first.hmac(), second.hmac());
    EXPECT_EQ(first.hmac().size(), 44u);

    clock.set(-1.5);  // truncated toward zero
    bridge_.fail("generateHMAC");
    const auto unsealed = detail::ApproveRequestAccess::make(operation(), {}, {}, user, std::nullopt, key_);
    EXPECT_EQ(unsealed.hmac(), "");
    EXPECT_EQ(unsealed.approvedOperation().timeStamp, -1);
}

}  // namespace
}  // namespace quillon::approve_request_test
