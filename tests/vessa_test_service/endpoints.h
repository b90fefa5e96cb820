// The answers of the service's endpoints once a request has passed its Authorization check: each checks
// the request's query items and body member by member and refuses what the SDK must not send.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "auth.h"
#include "transport.h"

namespace vessa_service {

// The documents uploaded, by id.
class Documents {
public:
    struct Document {
        std::string bytes;
        std::string title;
    };
    std::string Add(Document document);
    bool Find(const std::string &id, Document *out);
    void Reset();

private:
    std::mutex mutex_;
    std::map<std::string, Document> documents_;
    int next_ = 1;
};

struct Context {
    Authorizer &authorizer;
    Documents &documents;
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
