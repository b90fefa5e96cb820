// The service session: logging with secrets kept out of the ordinary lines, the call on the session's
// queue, the reply headers, and the mapping of failures onto VessaError.
#include "network/VessaURLSession.h"

#include "network/Request.h"

#include <coding/JsonCoder.h>
#include <extensions/Extensions.h>
#include <logging/Logger.h>
#include <promise/Async.h>
#include <quillon/VessaError.h>

#include <bridge/url_retrieving.h>

#include <atomic>
#include <mutex>

namespace quillon {
namespace {

constexpr std::uint64_t kTimeoutSeconds = 30;

std::mutex retrieverLock;
VessaURLSession::Retriever &testRetriever() {
    static VessaURLSession::Retriever retriever;
    return retriever;
}
std::atomic<std::uint64_t> timeoutSeconds{kTimeoutSeconds};

std::shared_ptr<CSPRetrievingResult> retrieve(const std::string &url, const std::vector<std::string> &headers,
                                              bool isPost, const std::optional<Data> &body) {
    VessaURLSession::Retriever retriever;
    {
        const std::lock_guard lock(retrieverLock);
        retriever = testRetriever();
    }
    const std::uint64_t timeout = timeoutSeconds.load();
    if (retriever) return retriever(url, headers, isPost, body, timeout);
    return CSPURLRetriever::retrieve(url, headers, isPost, body, timeout);
}

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
    return text;
}

// The Authorization value authorises requests for its whole time step: the log keeps only its kid.
std::string redacted(const std::string &line) {
    static const std::string kPrefix = "Authorization: ";
    if (line.rfind(kPrefix, 0) != 0) return line;
    const std::size_t nonce = line.rfind(':');
    const std::size_t hmac = nonce == std::string::npos || nonce == 0 ? std::string::npos : line.rfind(':', nonce - 1);
    if (hmac == std::string::npos || hmac < kPrefix.size()) return kPrefix + "<redacted>";
    return line.substr(0, hmac) + ":<redacted>";
}

std::string trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// A line counts only when its colons split it into exactly two non-empty pieces, so that a status
// line and a value holding a colon (a time of day) are dropped.
std::map<std::string, std::string> parseHeaders(const std::vector<std::string> &lines) {
    std::map<std::string, std::string> headers;
    for (const std::string &line : lines) {
        std::vector<std::string_view> pieces;
        std::size_t start = 0;
        while (start <= line.size()) {
            const std::size_t colon = std::min(line.find(':', start), line.size());
            if (colon > start) pieces.push_back(std::string_view(line).substr(start, colon - start));
            start = colon + 1;
        }
        if (pieces.size() == 2) headers[trimmed(pieces[0])] = trimmed(pieces[1]);
    }
    return headers;
}

// The service's error object, or nothing when the body is not one.
std::optional<std::string> serverErrorDescription(const std::optional<Data> &body) {
    if (!body) return std::nullopt;
    try {
        const Json::Value object =
            coding::parse(std::string_view(reinterpret_cast<const char *>(body->data()), body->size()));
        if (!object.isObject()) return std::nullopt;
        for (const char *member : {"error", "errorDescription", "errorSource"})
            if (!object.isMember(member) || !object[member].isString()) return std::nullopt;
        return object["errorDescription"].asString() + " (" + object["error"].asString() + ", " +
               object["errorSource"].asString() + ")";
    } catch (const DecodingError &) {
        return std::nullopt;
    }
}

VessaError failure(const CSPRetrievingResult &result) {
    const auto &log = Logger::network();
    for (const std::uint32_t code : {result.errorCode, result.connectionErrorCode}) {
        if (std::optional<VessaError> error = VessaError::errorFromWinCode(code)) {
            Logger::error(log, [&] { return std::string(error->what()); });
            return *error;
        }
    }
    const std::optional<std::string> description = serverErrorDescription(result.data);
    if (!description) {
        Logger::error(log, "Undefined error");
        return VessaError::internalError();
    }
    Logger::error(log, *description);
    return VessaError::networkError(result.errorCode, *description);
}

}  // namespace

VessaURLSession::VessaURLSession() : sessionQueue_("vessa.urlsession") {}

VessaURLSession &VessaURLSession::shared() {
    static VessaURLSession instance;
    return instance;
}

VessaURLSession::Response VessaURLSession::exchange(const Transfer &transfer) {
    const auto &log = Logger::network();
    const std::shared_ptr<CSPRetrievingResult> result =
        retrieve(transfer.url, transfer.headers, transfer.isPost, transfer.body);
    if (!result) throw VessaError::internalError();
    const std::vector<std::string> lines = quillon::lines(utf8String(result->header.value_or(Data{})));
    std::map<std::string, std::string> replyHeaders = parseHeaders(lines);
    Logger::standard(log, [&] { return "Response: " + std::to_string(result->errorCode) + "\n" + joined(lines); });
    // The status line counts only for a transfer that ended with a status: one cut short mid-body (status 0)
    // has its "200 OK" line too, and its partial body must not pass for the reply.
    bool succeeded = result->httpCode == 200;
    for (std::size_t i = 0; !succeeded && result->httpCode != 0 && i < lines.size(); ++i)
        succeeded = lines[i] == "HTTP/1.1 200 OK";
    if (succeeded && result->data) {
        Logger::sensitive(log, [&] { return "Data: " + utf8String(*result->data); });
        // The result is ours alone by now: its body moves on.
        return Response{std::move(*result->data), std::move(replyHeaders)};
    }
    throw failure(*result);
}

VessaURLSession::Transfer VessaURLSession::prepare(const Request &request) {
    Request copy = request;
    return prepare(std::move(copy));
}

VessaURLSession::Transfer VessaURLSession::prepare(Request &&request) {
    const auto &log = Logger::network();
    Transfer transfer;
    transfer.url = request.endpoint().url().value_or(std::string());
    const std::string_view method = rawValue(request.method());
    transfer.isPost = method == "POST";
    Logger::standard(log, [&] { return "Performing " + std::string(method) + " request to " + transfer.url; });
    transfer.headers = request.headersDescription();
    Logger::standard(log, [&] {
        std::vector<std::string> shown;
        for (const std::string &line : transfer.headers) shown.push_back(redacted(line));
        return "Headers:\n" + joined(shown);
    });
    transfer.body = request.takeBody();
    Logger::sensitive(log, [&] { return "Data: " + (transfer.body ? utf8String(*transfer.body) : std::string()); });
    return transfer;
}

Future<VessaURLSession::Response> VessaURLSession::perform(const Request &request) const {
    return async(sessionQueue_,
                 [transfer = prepare(request)] { return Result<Response>::success(exchange(transfer)); });
}

void VessaURLSession::setRetrieverForTesting(Retriever retriever) {
    const std::lock_guard lock(retrieverLock);
    testRetriever() = std::move(retriever);
}

void VessaURLSession::setTimeoutForTesting(std::uint64_t seconds) { timeoutSeconds = seconds; }

}  // namespace quillon
