// The operations, document and history requests against the test service: what arrives (query items in
// order, bodies, headers), what the service verifies (Authorization, the approval HMAC, the upload's
// bytes) and how the replies come back.
#include <network/APIInteractor.h>
#include <network/Request.h>

#include <coding/Base64.h>
#include <extensions/Extensions.h>
#include <models/Access.h>

#include "ServiceFixture.h"

#include <json/json.h>

#include <cstdio>
#include <fstream>

namespace quillon::requests_test {
namespace {

using testing::vessaError;
using testing::wait;

template <class Value>
bool failedDecoding(const Result<Value> &result) {
    if (result.isSuccess()) return false;
    try {
        std::rethrow_exception(result.error());
    } catch (const DecodingError &) {
        return true;
    } catch (...) {
        return false;
    }
}

template <class Value>
bool missingData(const Result<Value> &result) {
    const auto error = vessaError(result);
    return error && *error == VessaError::missingRequiredData();
}

Json::Value parsed(const std::string &text) {
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << text;
    return value;
}

// The journal's query items as (name, value) pairs.
std::vector<std::pair<std::string, std::string>> queryOf(const Json::Value &entry) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const Json::Value &item : entry["query"]) items.emplace_back(item[0].asString(), item[1].asString());
    return items;
}

using Items = std::vector<std::pair<std::string, std::string>>;

class Requests : public testing::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        keys_.emplace(enrol("kid-req", KeyFlags::withFingerprint));
    }
    const VessaUser &user() const { return keys_->user; }
    const KeyDataHandle &auth() const { return keys_->auth; }
    const KeyDataHandle &confirm() const { return keys_->confirm; }

    std::optional<Keys> keys_;
};

TEST_F(Requests, OperationsListSendsItsFiltersInOrderAndDecodesTheList) {
    struct Row {
        std::optional<std::string> type, opid;
        Items query;
    };
    const Row rows[] = {
        {std::nullopt, std::nullopt, {}},
        {std::nullopt, "op 1", {{"opid", "op 1"}}},
        {"Sign", "42", {{"type", "Sign"}, {"opid", "42"}}},
        {"a b&c=d+e/f?g#h%", "ю", {{"type", "a b&c=d+e/f?g#h%"}, {"opid", "ю"}}},
    };
    for (const Row &row : rows) {
        const auto result = wait(Request::getOperationsList(apiURL(), user(), row.type, row.opid, auth()));
        ASSERT_TRUE(result.isSuccess()) << row.query.size();
        EXPECT_TRUE(result.value().empty());
        const Json::Value entry = lastRequest();
        EXPECT_EQ(entry["verdict"].asString(), "accepted");
        EXPECT_EQ(queryOf(entry), row.query);
        if (row.query.empty()) {
            EXPECT_EQ(entry["target"].asString(), "/v1/operations");
        }
    }

    scriptChecked("GET", "/v1/operations",
                  R"({"operations":[{"description":{"type":"Sign","caption":"Contract"},"expiresAt":1.5,)"
                  R"("documentCount":1,"transactionId":"tx-1","documents":[]}],"extra":1})");
    const auto result = wait(Request::getOperationsList(apiURL(), user(), std::nullopt, std::nullopt, auth()));
    ASSERT_TRUE(result.isSuccess());
    ASSERT_EQ(result.value().size(), 1u);
    EXPECT_EQ(result.value()[0].transactionId, "tx-1");
    EXPECT_EQ(result.value()[0].description.caption, "Contract");
}

// Both list replies narrow to their member the same way.
TEST_F(Requests, ListRepliesGiveTheListOrTheRightError) {
    struct Row {
        const char *body;
        std::optional<std::size_t> count;  // none: the error below
        bool decoding = false;
    };
    const Row rows[] = {
        {R"({"%s":[]})", 0},
        {R"({})", std::nullopt},
        {R"({"%s":{}})", std::nullopt},
        {R"([{"%s":[]}])", std::nullopt},
        {R"({"%s":[)", std::nullopt, true},
        {"not json", std::nullopt, true},
    };
    for (const Row &row : rows) {
        const auto bodyFor = [&](const std::string &member) {
            std::string body = row.body;
            const std::size_t at = body.find("%s");
            if (at != std::string::npos) body.replace(at, 2, member);
            return body;
        };
        scriptChecked("GET", "/v1/operations", bodyFor("operations"));
        const auto operations = wait(Request::getOperationsList(apiURL(), user(), std::nullopt, std::nullopt, auth()));
        scriptChecked("POST", "/v1/certificates/get", bodyFor("certificates"));
        const auto certificates = wait(Request::listCertificates(apiURL(), user(), auth()));
        if (row.count) {
            ASSERT_TRUE(operations.isSuccess() && certificates.isSuccess()) << row.body;
            EXPECT_EQ(operations.value().size(), *row.count);
            EXPECT_EQ(certificates.value().size(), *row.count);
        } else if (row.decoding) {
            EXPECT_TRUE(failedDecoding(operations) && failedDecoding(certificates)) << row.body;
        } else {
            EXPECT_TRUE(missingData(operations) && missingData(certificates)) << row.body;
        }
    }
}

TEST_F(Requests, SignAndConfirmCarryTheApprovalThatTheServiceVerifies) {
    VessaOperation operation;
    operation.transactionId = "tx-7";
    operation.description = {"Sign", "Договор", std::nullopt};
    const VessaDocument document{"doc-1", "info", "hash-1", "snippet", "snip-1", 10, 1};
    const VessaApproveRequest approval = detail::ApproveRequestAccess::make(
        operation, {document}, {}, user(), VessaSignParams{"tpl", "cert", "1234"}, confirm());

    scriptChecked("POST", "/v1/operations/sign",
                  R"({"results":[{"refId":"r1","originalRefId":"o1","status":"Completed"}]})");
    const auto signed_ = wait(Request::signDocuments(apiURL(), approval, auth()));
    ASSERT_TRUE(signed_.isSuccess()) << verdict().first;
    ASSERT_EQ(signed_.value().size(), 1u);
    EXPECT_EQ(signed_.value()[0].refId, "r1");
    const Json::Value signBody = parsed(vessa_testing::VessaService::body(lastRequest()));
    EXPECT_TRUE(signBody["approvedOperation"].isObject());
    EXPECT_EQ(signBody.getMemberNames(), (std::vector<std::string>{"approvedOperation", "hmac"}));

    // Confirmed with an empty reply body: nothing is read of it.
    scriptChecked("POST", "/v1/operations/confirm", "");
    EXPECT_TRUE(wait(Request::confirmOperation(apiURL(), approval, auth())).isSuccess()) << verdict().first;
    EXPECT_EQ(verdict(), (std::pair<std::string, int>{"accepted", 200}));
    // The string sent is the text the HMAC covers, byte for byte.
    const Json::Value confirmBody = parsed(vessa_testing::VessaService::body(lastRequest()));
    EXPECT_EQ(confirmBody["approvedOperation"].asString(),
              detail::ApproveRequestAccess::encode(approval.approvedOperation()));
    EXPECT_EQ(confirmBody["hmac"].asString(), approval.hmac());

    VessaApproveRequest::ApprovedOperation changed = approval.approvedOperation();
    changed.confirmedDocuments->front().documentHash = "hash-2";
    const VessaApproveRequest forged = detail::ApproveRequestAccess::make(changed, approval.hmac(), user());
    const auto refused = [&](const auto &result) {
        const auto error = vessaError(result);
        EXPECT_TRUE(error && error->network() && error->network()->code == 400);
        EXPECT_EQ(verdict().first, "approval hmac mismatch");
    };
    refused(wait(Request::signDocuments(apiURL(), forged, auth())));
    refused(wait(Request::confirmOperation(apiURL(), forged, auth())));
}

TEST_F(Requests, DocumentDescriptionAndPreviewAreTheReplyBodies) {
    const auto description = wait(Request::getDocumentDescription(apiURL(), "doc/../x y", user(), auth()));
    ASSERT_TRUE(description.isSuccess()) << verdict().first;
    EXPECT_EQ(description.value().id, "doc/../x y");
    EXPECT_EQ(lastRequest()["target"].asString(), "/v1/data/doc%2F..%2Fx%20y");

    const auto preview = wait(Request::getDocumentPreview(apiURL(), "doc-5", user(), auth()));
    ASSERT_TRUE(preview.isSuccess());
    EXPECT_EQ(utf8String(preview.value()), "printable doc-5");
    EXPECT_EQ(queryOf(lastRequest()), (Items{{"type", "printable"}}));

    // Any bytes the control channel's JSON can carry: NUL, line ends, Cyrillic.
    const std::string binary("\x00%PDF\r\n\x00\xd1\x8e", 10);
    for (const std::string &body : {binary, std::string()}) {
        scriptChecked("GET", "/v1/data/doc-5/preview", body);
        const auto scripted = wait(Request::getDocumentPreview(apiURL(), "doc-5", user(), auth()));
        ASSERT_TRUE(scripted.isSuccess());
        EXPECT_EQ(scripted.value(), Data(body.begin(), body.end()));
    }
}

TEST_F(Requests, RawPdfPagesComeWithTheirPageItemsInOrder) {
    struct Row {
        std::optional<std::int64_t> count, offset;
        Items query;
        std::string pages;
    };
    const Row rows[] = {
        {std::nullopt, std::nullopt, {{"type", "raw"}}, "1234567"},
        {std::nullopt, 5, {{"type", "raw"}, {"pageOffset", "5"}}, "67"},
        {2, 0, {{"type", "raw"}, {"pageCount", "2"}, {"pageOffset", "0"}}, "12"},
        {3, 2, {{"type", "raw"}, {"pageCount", "3"}, {"pageOffset", "2"}}, "345"},
    };
    for (const Row &row : rows) {
        const auto result = wait(Request::getDocumentRawPDF(apiURL(), "doc-9", row.count, row.offset, user(), auth()));
        ASSERT_TRUE(result.isSuccess()) << verdict().first;
        EXPECT_EQ(queryOf(lastRequest()), row.query);
        std::string expected;
        for (const char page : row.pages) expected += std::string("%page ") + page + "\n";
        EXPECT_EQ(utf8String(result.value().data), expected);
        EXPECT_EQ(result.value().totalPageCount, 7);
    }
}

TEST_F(Requests, TheTotalPageCountIsReadStrictly) {
    const std::pair<std::optional<std::string>, std::int64_t> rows[] = {
        {"KvVessa-TotalPageCount: 37", 37},
        {"KvVessa-TotalPageCount: +5", 5},
        {"KvVessa-TotalPageCount: -2", -2},
        {"KvVessa-TotalPageCount: 12ab", 0},
        {"KvVessa-TotalPageCount: 1 2", 0},
        {"KvVessa-TotalPageCount: +", 0},
        {"KvVessa-TotalPageCount:", 0},
        {"KvVessa-TotalPageCount: 9223372036854775807", 9223372036854775807},
        {"KvVessa-TotalPageCount: -9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"KvVessa-TotalPageCount: 9223372036854775808", 0},
        {"kvvessa-totalpagecount: 37", 0},
        {std::nullopt, 0},
    };
    for (const auto &[header, total] : rows) {
        std::vector<std::string> headers;
        if (header) headers.push_back(*header);
        scriptChecked("GET", "/v1/data/doc-1/preview", "%PDF", headers);
        const auto result =
            wait(Request::getDocumentRawPDF(apiURL(), "doc-1", std::nullopt, std::nullopt, user(), auth()));
        ASSERT_TRUE(result.isSuccess()) << header.value_or("absent");
        EXPECT_EQ(result.value(), (VessaRawPDFData{total, Data{'%', 'P', 'D', 'F'}})) << header.value_or("absent");
    }
}

// Documents seeded into the service: described with their snippet and pages, previewed as PDFs of the
// pages asked (qpdf counts them), with the page-count header and bytes that are not a PDF as seeded.
TEST_F(Requests, ASeededDocumentIsPreviewedAsPdfsOfThePagesAsked) {
    const auto seed = [&](const char *id, const Json::Value &extra) {
        Json::Value command = extra;
        command["command"] = "document";
        command["id"] = id;
        command["title"] = "Договор";
        command["snippet"] = "<p>Договор</p>";
        for (const char *text : {"one", "two", "three"}) command["pages"].append(text);
        ASSERT_TRUE(service_.command(command)["ok"].asBool());
    };
    Json::Value absent, notNumber, notPdf;
    absent["totalPageCount"] = Json::Value();
    notNumber["totalPageCount"] = "3x";
    notPdf["notPdf"].append(2);
    seed("plain", Json::Value(Json::objectValue));
    seed("absent", absent);
    seed("not-number", notNumber);
    seed("not-pdf", notPdf);
    const std::string pdfPath = ::testing::TempDir() + "requests-seeded.pdf";
    // The pages a PDF holds, or -1 when qpdf finds it unsound.
    const auto pages = [&](const Data &bytes) {
        std::ofstream(pdfPath, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        const std::string file = "'" + pdfPath + "'";
        const std::string check = host::testing::shellOutput(
            "qpdf --check " + file + " >/dev/null 2>&1 && qpdf --show-npages " + file + " || echo -1");
        return std::atoi(check.c_str());
    };

    const auto description = wait(Request::getDocumentDescription(apiURL(), "plain", user(), auth()));
    ASSERT_TRUE(description.isSuccess()) << verdict().first;
    EXPECT_EQ(description.value().documentInfo, "Договор");
    EXPECT_EQ(description.value().snippet, "<p>Договор</p>");
    EXPECT_EQ(description.value().snippetHash, hexadecimal(sha256(utf8Data("<p>Договор</p>"))));
    EXPECT_EQ(description.value().pageCount, 3);
    const auto printable = wait(Request::getDocumentPreview(apiURL(), "plain", user(), auth()));
    ASSERT_TRUE(printable.isSuccess());
    EXPECT_EQ(pages(printable.value()), 3);
    EXPECT_EQ(description.value().documentHash, hexadecimal(sha256(printable.value())));

    const struct {
        const char *id;
        std::optional<std::int64_t> count, offset;
        int pages;  // -1: not a PDF
        std::int64_t total;
    } rows[] = {
        {"plain", std::nullopt, std::nullopt, 3, 3},
        {"plain", 1, 0, 1, 3},
        {"plain", 2, 1, 2, 3},
        {"plain", 5, 2, 1, 3},
        {"plain", 1, 3, 0, 3},
        {"absent", 1, 0, 1, 0},
        {"not-number", 1, 1, 1, 0},
        {"not-pdf", 2, 0, 2, 3},
        {"not-pdf", 1, 2, -1, 3},
        {"not-pdf", std::nullopt, std::nullopt, -1, 3},
    };
    for (const auto &row : rows) {
        const std::string what = std::string(row.id) + " " + std::to_string(row.count.value_or(-1)) + "@" +
                                 std::to_string(row.offset.value_or(-1));
        const auto raw = wait(Request::getDocumentRawPDF(apiURL(), row.id, row.count, row.offset, user(), auth()));
        ASSERT_TRUE(raw.isSuccess()) << what;
        EXPECT_EQ(pages(raw.value().data), row.pages) << what;
        EXPECT_EQ(raw.value().totalPageCount, row.total) << what;
    }
    const auto notPdfPrintable = wait(Request::getDocumentPreview(apiURL(), "not-pdf", user(), auth()));
    ASSERT_TRUE(notPdfPrintable.isSuccess());
    EXPECT_EQ(pages(notPdfPrintable.value()), -1);
    std::remove(pdfPath.c_str());
}

TEST_F(Requests, AnUploadArrivesIntactWithItsMetadataOutsideTheSignature) {
    Data document(10 << 20);
    RAND_bytes(document.data(), static_cast<int>(document.size()));
    const std::string sha = hexadecimal(sha256(document));
    APIInteractorV1 interactor(*URL::make(service_.url("")), "v1");
    const auto uploaded = wait(interactor.uploadDocument(std::move(document), "Title", "", "", user(), auth()));
    ASSERT_TRUE(uploaded.isSuccess()) << verdict().first;
    const Json::Value entry = lastRequest();
    EXPECT_EQ(entry["bodySha256"].asString(), sha);
    EXPECT_EQ(entry["verdict"].asString(), "accepted");
    const auto description = wait(Request::getDocumentDescription(apiURL(), uploaded.value(), user(), auth()));
    ASSERT_TRUE(description.isSuccess());
    EXPECT_EQ(description.value().documentInfo, "Title");
    EXPECT_EQ(description.value().fileSize, 10 << 20);

    const auto empty = wait(Request::uploadDocument(apiURL(), Data{}, "", "", "", user(), auth()));
    ASSERT_TRUE(empty.isSuccess()) << verdict().first;
    const Json::Value emptyEntry = lastRequest();
    EXPECT_EQ(emptyEntry["method"].asString(), "POST");
    EXPECT_EQ(emptyEntry["bodyLength"].asUInt64(), 0u);
    std::string metadata;
    for (const Json::Value &line : emptyEntry["headers"]) {
        const std::string text = line.asString();
        if (text.rfind("TRUV-UPLOAD: ", 0) == 0) metadata = utf8String(*coding::base64Decode(text.substr(13)));
        if (text.rfind("Content-Type: ", 0) == 0) {
            EXPECT_EQ(text, "Content-Type: application/octet-stream");
        }
    }
    EXPECT_EQ(parsed(metadata), parsed(R"({"documentInfo":"","snippetTemplate":"","previewTemplate":""})"));

    const std::pair<const char *, int> replies[] = {
        {R"({"docId":7})", 0}, {R"(["doc"])", 0}, {R"({"id":"doc"})", 0}, {"doc", 1}, {R"({"docId":"d","x":1})", 2}};
    for (const auto &[body, outcome] : replies) {
        scriptChecked("POST", "/v1/data", body);
        const auto result = wait(Request::uploadDocument(apiURL(), Data{1}, "t", "s", "p", user(), auth()));
        if (outcome == 0) {
            EXPECT_TRUE(missingData(result)) << body;
        }
        if (outcome == 1) {
            EXPECT_TRUE(failedDecoding(result)) << body;
        }
        if (outcome == 2) {
            EXPECT_EQ(result.isSuccess() ? result.value() : "", "d");
        }
    }
}

TEST_F(Requests, HistoryPagesSendTheirItemsInOrderAndReleaseTheKey) {
    struct Row {
        std::int64_t count;
        std::optional<std::int64_t> bookmark;
        std::vector<std::int64_t> codes;
        Items query;
    };
    const Row rows[] = {
        {20, std::nullopt, {}, {{"Count", "20"}}},
        {20, 140, {3, 7}, {{"Count", "20"}, {"Bookmark", "140"}, {"OperationCodes", "3,7"}}},
        {0, 0, {5}, {{"Count", "0"}, {"Bookmark", "0"}, {"OperationCodes", "5"}}},
        {-1, -140, {-3, 7}, {{"Count", "-1"}, {"Bookmark", "-140"}, {"OperationCodes", "-3,7"}}},
    };
    for (const Row &row : rows) {
        const auto result = wait(Request::getHistory(apiURL(), user(), row.count, row.bookmark, row.codes, auth()));
        ASSERT_TRUE(result.isSuccess()) << verdict().first;
        EXPECT_TRUE(result.value().records.empty());
        EXPECT_EQ(queryOf(lastRequest()), row.query);
    }

    testing::RecordingBridge bridge;
    APIInteractorV1 interactor(*URL::make(service_.url("")), "v1");
    scriptChecked("GET", "/v1/history",
                  R"({"records":[{"id":1,"operationCode":3,"text":"Вход","date":1.5}],)"
                  R"("totalCount":9,"bookmark":141})");
    const KeyDataHandle first = testing::engineKeyOfValue(keys_->authValue, KeyFlags::withFingerprint);
    const auto page = wait(interactor.getOperationsHistory(user(), 20, std::nullopt, {}, first));
    ASSERT_TRUE(page.isSuccess());
    EXPECT_EQ(page.value(), (VessaOperationsHistory{{{1, 3, "Вход", 1.5}}, 9, 141}));
    EXPECT_EQ(bridge.releases(first.handle), 1);
    // Refused (the key is not the user's): released all the same.
    const KeyDataHandle second = testing::engineKeyOfValue(Data(32, 2));
    // The engine may hand the first key's released number out again.
    const int releasedBefore = bridge.releases(second.handle);
    const auto refused = wait(interactor.getOperationsHistory(user(), 20, std::nullopt, {}, second));
    EXPECT_EQ(vessaError(refused)->network()->code, 401);
    EXPECT_EQ(bridge.releases(second.handle), releasedBefore + 1);
}

TEST_F(Requests, ServiceErrorsPassThroughEveryReplyHandling) {
    for (const int status : {400, 404, 500, 503}) {
        Json::Value reply;
        reply["status"] = status;
        reply["body"] = R"({"error":"e","errorDescription":"failed","errorSource":"test"})";
        for (int i = 0; i < 4; ++i) service_.script(reply);
        const auto code = [](const auto &result) {
            const auto error = vessaError(result);
            return error && error->network() ? error->network()->code : -1;
        };
        EXPECT_EQ(code(wait(Request::getDocumentPreview(apiURL(), "d", user(), auth()))), status);
        EXPECT_EQ(code(wait(Request::getDocumentRawPDF(apiURL(), "d", 1, 1, user(), auth()))), status);
        EXPECT_EQ(code(wait(Request::setDefaultCertificate(apiURL(), user(), "c", auth()))), status);
        EXPECT_EQ(code(wait(Request::createCertificate(apiURL(), user(), {}, "t", 1, confirm()))), status);
    }
}

}  // namespace
}  // namespace quillon::requests_test
