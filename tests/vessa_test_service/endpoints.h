// The answers of the service's endpoints once a request has passed its Authorization check: each checks
// the request's query items and body member by member and refuses what the SDK must not send.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "auth.h"
#include "transport.h"

namespace vessa_service {

// The documents uploaded or seeded, by id.
class Documents {
public:
    struct Document {
        std::string bytes;  // a seeded document's: its printable PDF
        std::string title;
        // Seeded as given; an upload's is its snippet template filled in.
        std::string snippet;
        // Seeded through the control channel: its previews are real PDFs of these pages.
        struct Pages {
            std::vector<std::string> texts;  // one line of text each
            // The "KvVessa-TotalPageCount" value of raw previews; none: the header is left out.
            std::optional<std::string> totalPageCount;
            // Zero-based pages whose previews are not PDF bytes.
            std::set<size_t> notPdf;
        };
        std::optional<Pages> pages;
    };
    std::string Add(Document document);
    // {"id", "title", "snippet", "pages" (texts), "totalPageCount" (absent: the number of pages; null: no
    // header; a text: sent as it is), "notPdf" (zero-based pages)}.
    bool Seed(const Json::Value &seed, std::string *error);
    bool Find(const std::string &id, Document *out);
    void Reset();

private:
    std::mutex mutex_;
    std::map<std::string, Document> documents_;
    int next_ = 1;
};

// The accounts that registrations make: the identities queued for the next registrations (their raw keys,
// their key blobs and the delivery's settings), the state each device reports, and the pending operations.
class Accounts {
public:
    // {"kid", "uid", "authKey", "confirmKey", "ukm", "startVector" (hex), "flags", "password" (the key password
    // shared with the device), "serviceUrl", "confirmState", "record" (members that replace those of the
    // delivered record; null removes one)}.
    bool Enroll(const Json::Value &seed, std::string *error);
    std::optional<Json::Value> TakeEnrollment();
    void SetState(const std::string &kid, const std::string &state);
    std::optional<std::string> State(const std::string &kid);
    void SetOperations(const Json::Value &list);
    std::optional<Json::Value> Operations();
    // Drops the operations that an approved operation settles: the one it names, or those whose documents
    // it lists.
    void Settle(const Json::Value &approved);
    void Reset();

private:
    std::mutex mutex_;
    std::deque<Json::Value> enrollments_;
    std::map<std::string, std::string> states_;
    std::optional<Json::Value> operations_;
};

struct Context {
    Authorizer &authorizer;
    Documents &documents;
    Accounts &accounts;
    std::string *verdict;  // set by a refusal
};

using Handler = Reply (*)(const Request &, Context &);

// An empty JSON object.
Reply Accepted(const Request &, Context &);
Reply Policy(const Request &, Context &);
Reply SignServerPolicy(const Request &, Context &);
Reply Registration(const Request &, Context &);
Reply RegistrationConfirm(const Request &, Context &);
Reply ApprovalCheck(const Request &, Context &);
Reply Verification(const Request &, Context &);
Reply DeviceList(const Request &, Context &);
Reply AboutDevice(const Request &, Context &);
Reply OperationsList(const Request &, Context &);
Reply OperationsSign(const Request &, Context &);
Reply OperationsConfirm(const Request &, Context &);
Reply DocumentRecord(const Request &, Context &);
Reply DocumentPreview(const Request &, Context &);
Reply DocumentUpload(const Request &, Context &);
Reply History(const Request &, Context &);
Reply Certificates(const Request &, Context &);

// The pages of the PDF the service holds for any document id it did not store: "%page <n>\n" each.
constexpr int kStoredPdfPages = 7;

// A refusal with the service's error object.
Reply ErrorReply(int status, const std::string &error, const std::string &description);

std::string Sha256Hex(const std::string &bytes);

}  // namespace vessa_service
