// Decoding and encoding of each model, one table per type.
#include <models/Access.h>
#include <models/ModelFields.h>

#include <gtest/gtest.h>

#include "some_user.h"

namespace quillon {
namespace {

using test_support::someUser;

template <class T>
bool decodes(std::string_view json) {
    try {
        decodeJson<T>(json);
        return true;
    } catch (const DecodingError &) {
        return false;
    }
}

struct Row {
    const char *what;
    std::string json;
    bool decodes;
};

template <class T>
void expectTable(const std::vector<Row> &rows) {
    for (const Row &row : rows) EXPECT_EQ(decodes<T>(row.json), row.decodes) << row.what << ": " << row.json;
}

// --- Device record ---

const std::string deviceHead = R"({"kid":"k1","uid":"u1","notBefore":1.5,"notAfter":2)";

TEST(VessaDeviceCoding, Table) {
    expectTable<VessaDevice>({
        {"minimal", deviceHead + R"(,"state":"Created"})", true},
        {"every state", deviceHead + R"(,"state":"ApproveRequired"})", true},
        {"lower-case state", deviceHead + R"(,"state":"active"})", false},
        {"unknown state", deviceHead + R"(,"state":"Deleted"})", false},
        {"no state", deviceHead + "}", false},
        {"no kid", R"({"uid":"u1","notBefore":1,"notAfter":2,"state":"Active"})", false},
        {"null optionals", deviceHead + R"(,"state":"Active","nonceRequired":null,"seed":null,"serviceUrl":null})",
         true},
        {"seed not Base64", deviceHead + R"(,"state":"Active","seed":"***"})", false},
        {"boolean as number", deviceHead + R"(,"state":"Active","activationRequired":1})", false},
    });
}

TEST(VessaDeviceCoding, AbsentKeysStayAbsentAndAreNotWritten) {
    const VessaDevice device = decodeJson<VessaDevice>(deviceHead + R"(,"state":"Active","nonceRequired":null})");
    EXPECT_FALSE(device.serviceURL || device.publicKey || device.seed || device.nonceRequired);
    EXPECT_EQ(encodeJson(device), R"({"kid":"k1","uid":"u1","notBefore":1.5,"notAfter":2,"state":"Active"})");
}

TEST(VessaDeviceCoding, FullRecordRoundTripsInKeyOrder) {
    const std::string json =
        R"({"kid":"k","uid":"u","notBefore":1700000000,"notAfter":1800000000.25,"state":"NotVerified",)"
        R"("userName":"Иван","deviceName":"phone","profile":"p","serviceUrl":"https://vessa.example/api/",)"
        R"("activationRequired":true,"alias":"a","publicKey":"cGs=","encryptedBlobs":"YmxvYg==","seed":"AQID",)"
        R"("nonceRequired":false})";
    const VessaDevice device = decodeJson<VessaDevice>(json);
    EXPECT_EQ(device.state, VessaDevice::State::notVerified);
    EXPECT_EQ(device.serviceURL->absoluteString(), "https://vessa.example/api/");
    EXPECT_EQ(device.seed, (Data{1, 2, 3}));
    EXPECT_EQ(device.userName, "Иван");
    EXPECT_EQ(encodeJson(device), json);
    EXPECT_EQ(decodeJson<VessaDevice>(encodeJson(device)), device);
}

// --- Operation models ---

const std::string document =
    R"({"id":"d1","documentInfo":"info","documentHash":"h","snippet":"s","snippetHash":"sh","fileSize":10,"pageCount":2})";

std::string operation(const std::string &description, const std::string &rest) {
    return R"({"description":)" + description + R"(,"expiresAt":3600,"documentCount":1,"transactionId":"t1")" + rest +
           "}";
}

const std::string description = R"({"type":"payment","caption":"Платёж"})";

TEST(VessaOperationCoding, Table) {
    const std::string docs = R"(,"documents":[)" + document + "]";
    expectTable<VessaOperation>({
        {"plain", operation(description, docs), true},
        {"empty parameters", operation(description, R"(,"parameters":{})" + docs), true},
        {"text parameters", operation(description, R"(,"parameters":{"a":"b"})" + docs), true},
        {"number parameter", operation(description, R"(,"parameters":{"a":1})" + docs), false},
        {"object parameter", operation(description, R"(,"parameters":{"a":{}})" + docs), false},
        {"no caption", operation(R"({"type":"t"})", docs), false},
        {"description with description", operation(R"({"type":"t","caption":"c","description":"d"})", docs), true},
        {"no documents", operation(description, ""), false},
        {"empty documents", operation(description, R"(,"documents":[])"), true},
        {"document without pageCount",
         operation(description, R"(,"documents":[{"id":"d","documentInfo":"i","documentHash":"h","snippet":"s",)"
                                R"("snippetHash":"x","fileSize":1}])"),
         false},
        {"fractional documentCount",
         R"({"description":{"type":"t","caption":"c"},"expiresAt":1,"documentCount":1.5,"transactionId":"t","documents":[]})",
         false},
    });
}

TEST(VessaOperationCoding, ReadsWhatTheServiceSends) {
    const VessaOperation plain = decodeJson<VessaOperation>(operation(description, R"(,"documents":[])"));
    EXPECT_FALSE(plain.parameters.has_value());
    EXPECT_FALSE(plain.description.description.has_value());
    EXPECT_EQ(plain.description.caption, "Платёж");
    EXPECT_TRUE(plain.documents.empty());
    EXPECT_EQ(plain.documentCount, 1);  // not checked against the list

    const VessaOperation empty =
        decodeJson<VessaOperation>(operation(description, R"(,"parameters":{},"documents":[])"));
    ASSERT_TRUE(empty.parameters.has_value());
    EXPECT_TRUE(empty.parameters->empty());

    const auto withDocument = decodeJson<VessaOperation>(operation(description, R"(,"documents":[)" + document + "]"));
    ASSERT_EQ(withDocument.documents.size(), 1u);
    EXPECT_EQ(withDocument.documents[0], (VessaDocument{"d1", "info", "h", "s", "sh", 10, 2}));

    const std::string exponent = R"({"description":{"type":"t","caption":"c"},"expiresAt":3.6e3,"documentCount":0,)"
                                 R"("transactionId":"t","documents":[]})";
    EXPECT_EQ(decodeJson<VessaOperation>(exponent).expiresAt, plain.expiresAt);
}

TEST(VessaSignResultCoding, Table) {
    const auto result = [](const std::string &status) {
        return R"({"refId":"r","originalRefId":"o","status":")" + status + R"("})";
    };
    expectTable<VessaSignResult>({
        {"Completed", result("Completed"), true},
        {"InProgress", result("InProgress"), true},
        {"Waiting", result("Waiting"), true},
        {"Error", result("Error"), true},
        {"lower case", result("completed"), false},
        {"short", result("Complete"), false},
        {"no originalRefId", R"({"refId":"r","status":"Error"})", false},
    });
    const VessaSignResult decoded = decodeJson<VessaSignResult>(result("Completed"));
    EXPECT_EQ(decoded, (VessaSignResult{"r", "o", VessaSignResult::OperationStatus::completed, {}, {}}));
    EXPECT_EQ(fromRawValue<VessaSignResult::OperationStatus>("InProgress"),
              VessaSignResult::OperationStatus::inProgress);
    EXPECT_EQ(fromRawValue<VessaSignResult::OperationStatus>("inprogress"), std::nullopt);
}

TEST(VessaOperationsHistoryCoding, IntegerDatesAreRealNumbers) {
    const auto history = decodeJson<VessaOperationsHistory>(
        R"({"records":[{"id":1,"operationCode":7,"text":"Вход","date":1700000000}],"totalCount":1,"bookmark":20})");
    ASSERT_EQ(history.records.size(), 1u);
    EXPECT_EQ(history.records[0].date, 1700000000.0);
    EXPECT_EQ(history.bookmark, 20);
    EXPECT_FALSE(decodes<VessaOperationsHistory>(R"({"records":[],"totalCount":1})"));
    EXPECT_FALSE(decodes<VessaOperationsHistory>(
        R"({"records":[{"id":1,"operationCode":7,"text":"x"}],"totalCount":1,"bookmark":0})"));
}

TEST(VessaSignParamsCoding, WritesAllThreeKeysInOrder) {
    EXPECT_EQ(encodeJson(VessaSignParams{}), R"({"signTemplateId":"","certId":"","pinCode":""})");
    const VessaSignParams params{"tpl", "cert", "1234"};
    EXPECT_EQ(decodeJson<VessaSignParams>(encodeJson(params)), params);
    EXPECT_FALSE(decodes<VessaSignParams>(R"({"signTemplateId":"","certId":""})"));
}

// --- Approval request ---

TEST(ApprovedOperationCoding, WritesWhatWasDecidedInFieldOrder) {
    using A = VessaApproveRequest::ApprovedOperation;
    A confirm;
    confirm.id = "tx";
    confirm.type = "payment";
    confirm.caption = "c";
    confirm.confirmedDocuments = {{"d1", "h1", "s1", std::nullopt}};
    confirm.declinedDocuments = {{"d2", "h2", "s2", "Undefined"}};
    confirm.timeStamp = 1700000000;
    EXPECT_EQ(encodeJson(confirm),
              R"({"id":"tx","type":"payment","caption":"c",)"
              R"("confirmedDocuments":[{"id":"d1","documentHash":"h1","snippetHash":"s1"}],)"
              R"("declinedDocuments":[{"id":"d2","documentHash":"h2","snippetHash":"s2","reason":"Undefined"}],)"
              R"("timeStamp":1700000000})");

    A offline;
    offline.parameters = VessaSignParams{"t", "c", "p"};
    offline.confirmedDocuments.emplace();
    offline.declinedDocuments.emplace();
    offline.timeStamp = 5;
    EXPECT_EQ(encodeJson(offline), R"({"parameters":{"signTemplateId":"t","certId":"c","pinCode":"p"},)"
                                   R"("confirmedDocuments":[],"declinedDocuments":[],"timeStamp":5})");
    EXPECT_EQ(decodeJson<A>(encodeJson(offline)), offline);
    EXPECT_EQ(encodeJson(offline), encodeJson(decodeJson<A>(encodeJson(offline))));

    EXPECT_TRUE(decodes<A>(R"({"timeStamp":1})"));
    EXPECT_FALSE(decodes<A>(R"({"id":"x"})"));
    EXPECT_FALSE(decodes<A>(R"({"timeStamp":1,"confirmedDocuments":[{"id":"d","documentHash":"h"}]})"));
}

TEST(VessaApproveRequestCoding, WritesOperationThenHmacAndNeverTheUser) {
    VessaApproveRequest::ApprovedOperation operation;
    operation.timeStamp = 9;
    const auto request = detail::ApproveRequestAccess::make(operation, "aG1hYw==", someUser());
    EXPECT_EQ(encodeJson(request), R"({"approvedOperation":{"timeStamp":9},"hmac":"aG1hYw=="})");
}

// --- Policy ---

TEST(VessaParamsCoding, ActivationTypesFallBackToTheEmptySet) {
    const std::string flags =
        R"("selfRegistrationEnabled":true,"externalLoginRequired":false,"keyActivationRequired":true)";
    using A = VessaParams::ActivationType;
    const std::pair<std::string, std::set<A>> rows[] = {
        {"{" + flags + "}", {}},
        {"{" + flags + R"(,"keyActivationTypes":["PhoneNumber","EmailAddress"]})", {A::phoneNumber, A::emailAddress}},
        {"{" + flags + R"(,"keyActivationTypes":["EmailAddress"]})", {A::emailAddress}},
        {"{" + flags + R"(,"keyActivationTypes":["PhoneNumber","Telegram"]})", {}},
        {"{" + flags + R"(,"keyActivationTypes":"PhoneNumber"})", {}},
        {"{" + flags + R"(,"keyActivationTypes":null})", {}},
    };
    for (const auto &[json, types] : rows) {
        const VessaParams params = decodeJson<VessaParams>(json);
        EXPECT_EQ(params.keyActivationTypes, types) << json;
        EXPECT_TRUE(params.selfRegistrationEnabled && params.keyActivationRequired && !params.externalLoginRequired);
    }
    EXPECT_FALSE(decodes<VessaParams>(R"({"selfRegistrationEnabled":true,"keyActivationRequired":true})"));
    EXPECT_FALSE(decodes<VessaParams>(
        R"({"selfRegistrationEnabled":1,"externalLoginRequired":false,"keyActivationRequired":true})"));
}

std::string signServer(const std::string &caType, const std::string &component) {
    return R"({"caPolicies":[{"id":1,"name":"УЦ","active":true,"snChangesEnable":false,"allowUserMode":true,)"
           R"("namePolicy":[)" +
           component + R"(],"caType":")" + caType +
           R"(","ekuTemplates":{"tls":["1.3.6.1.5.5.7.3.2"]}}],"processingTemplates":[{"id":3,"description":"d"}]})";
}

const std::string component = R"({"isRequired":true,"order":1,"oid":"2.5.4.3","name":"CN","stringIdentifier":"CN"})";

TEST(VessaSignServerParamsCoding, Table) {
    expectTable<VessaSignServerParams>({
        {"CA 1.5", signServer("KorvelCA15Enroll", component), true},
        {"CA 2.0", signServer("KorvelCA20Enroll", component), true},
        {"out of band", signServer("VessaOutOfBandEnroll", component), true},
        {"other CA type", signServer("Other", component), false},
        {"component with value",
         signServer("KorvelCA20Enroll",
                    R"({"isRequired":false,"order":2,"oid":"2.5.4.6","name":"C","value":"RU","stringIdentifier":"C"})"),
         true},
        {"component without name",
         signServer("KorvelCA20Enroll", R"({"isRequired":false,"order":2,"oid":"2.5.4.6","stringIdentifier":"C"})"),
         false},
        {"no processing templates", R"({"caPolicies":[]})", false},
    });
    const auto params = decodeJson<VessaSignServerParams>(signServer("KorvelCA15Enroll", component));
    ASSERT_EQ(params.caPolicies.size(), 1u);
    const auto &policy = params.caPolicies[0];
    EXPECT_EQ(policy.caType, VessaSignServerParams::CaType::KorvelCA15Enroll);
    EXPECT_FALSE(policy.namePolicy.at(0).value.has_value());
    EXPECT_EQ(policy.ekuTemplates.at("tls"), std::vector<std::string>{"1.3.6.1.5.5.7.3.2"});
    EXPECT_EQ(params.processingTemplates.at(0).id, 3);
}

// --- Certificates ---

std::string certificate(const std::string &type, const std::string &state, const std::string &extra = "") {
    return R"({"type":")" + type + R"(","caId":2,"content":"MII=","state":")" + state +
           R"(","dn":{"CN":"Иван"},"notBefore":1,"notAfter":2.5,"isDefault":false)" + extra + "}";
}

TEST(VessaCertificateCoding, Table) {
    expectTable<VessaCertificate>({
        {"certificate", certificate("Crt", "active"), true},
        {"request", certificate("Req", "pending"), true},
        {"unknown type", certificate("Cert", "active"), false},
        {"expired state", certificate("Crt", "expired"), false},
        {"null state", certificate("Crt", "null"), true},
        {"number in dn",
         R"({"type":"Crt","caId":2,"content":"c","state":"hold","dn":{"C":1},"notBefore":1,"notAfter":2,"isDefault":true})",
         false},
        {"no isDefault", R"({"type":"Crt","caId":2,"content":"c","state":"hold","dn":{},"notBefore":1,"notAfter":2})",
         false},
    });
    const auto record = decodeJson<VessaCertificate>(certificate("Crt", "out_of_order", R"(,"cid":"c1")"));
    EXPECT_EQ(record.state, VessaCertificate::CertificateState::outOfOrder);
    EXPECT_EQ(record.vessaCertificateId, "c1");
    EXPECT_FALSE(record.vessaRequestId.has_value());
    EXPECT_EQ(record.dn.at("CN"), "Иван");
}

TEST(VessaCertificateCoding, OneBadRecordFailsTheWholeList) {
    using List = std::vector<VessaCertificate>;
    EXPECT_TRUE(coding::decode<List>("[]").empty());
    EXPECT_EQ(coding::decode<List>("[" + certificate("Crt", "active") + "]").size(), 1u);
    try {
        coding::decode<List>("[" + certificate("Crt", "active") + "," + certificate("Crt", "expired") + "]");
        FAIL();
    } catch (const DecodingError &e) {
        EXPECT_EQ(e.codingPath(), "[1].state");
    }
}

TEST(CertificateRevokingReasonCoding, IsItsIntegerRawValue) {
    using R = CertificateRevokingReason;
    EXPECT_EQ(fromRawValue<R>(5), R::cessationOfOperation);
    EXPECT_EQ(fromRawValue<R>(6), std::nullopt);
    EXPECT_EQ(fromRawValue<R>(-1), std::nullopt);
    EXPECT_EQ(encodeJson(R::keyCompromise), "1");
    EXPECT_EQ(decodeJson<R>("0"), R::unspecified);
    EXPECT_FALSE(decodes<R>("6"));
    EXPECT_FALSE(decodes<R>("\"1\""));
}

}  // namespace
}  // namespace quillon
