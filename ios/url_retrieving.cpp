// The retrieval bridge: one retriever per call, the settings in the order the transfer needs them, and the
// result filled from the retriever's outcome.
#include "bridge/url_retrieving.h"

#include <strings.h>

#include <algorithm>
#include <string_view>

#include <http/url_retriever.h>

namespace {

bool HoldsLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos;
}

// A line with CR or LF would add header lines of its own, one with NUL would be cut short by libcurl, and
// one without a colon is no header.
bool IsSendableHeader(const std::string &line) {
    return !HoldsLineBreakOrNul(line) && line.find(':') != std::string::npos;
}

bool IsContentType(const std::string &line) {
    static constexpr std::string_view kName = "content-type:";
    return line.size() >= kName.size() && strncasecmp(line.c_str(), kName.data(), kName.size()) == 0;
}

std::shared_ptr<CSPRetrievingResult> Refused(uint32_t code) {
    auto result = std::make_shared<CSPRetrievingResult>();
    result->header.emplace();
    result->data.emplace();
    result->errorCode = code;
    result->connectionErrorCode = code;
    return result;
}

}  // namespace

std::shared_ptr<CSPRetrievingResult> CSPURLRetriever::retrieve(const std::string &url,
                                                               const std::vector<std::string> &headers, bool isPost,
                                                               const std::optional<std::vector<uint8_t>> &body,
                                                               uint64_t timeout) {
    // Checked before anything is set up, so that a refused request never opens a connection.
    if (HoldsLineBreakOrNul(url)) return Refused(kInvalidUrl);
    for (const std::string &line : headers) {
        if (!IsSendableHeader(line)) return Refused(kInvalidHeader);
    }

    UrlRetriever retriever;
    // Seconds to milliseconds on the low 32 bits, wrapping as 32-bit arithmetic does.
    retriever.set_timeout(static_cast<uint32_t>(static_cast<uint32_t>(timeout) * 1000u));
    // The retriever refers to the list, not a copy: it lives here until the transfer has ended. libcurl
    // would call a POST's bytes a form (application/x-www-form-urlencoded) unless told otherwise; a line
    // without value drops that, so only the caller's Content-Type, if any, goes out.
    std::vector<std::string> lines = headers;
    if (isPost && std::none_of(lines.begin(), lines.end(), IsContentType)) lines.push_back("Content-Type:");
    if (!lines.empty()) retriever.set_headers(lines);
    if (isPost) {
        // A plain POST of the body even when it is empty: never a multipart form.
        retriever.set_raw_post(1);
        if (body && !body->empty()) retriever.set_postmessage(body->data(), body->size());
    }
    // A hostile or broken server cannot make the reply grow without bound.
    retriever.set_flags(UrlRetriever::kFlagCapReply);

    auto result = std::make_shared<CSPRetrievingResult>();
    retriever.retrieve_url(url.c_str());
    const auto *headerText = reinterpret_cast<const uint8_t *>(retriever.get_header());
    result->header.emplace(headerText, headerText + retriever.get_header_len());
    result->httpCode = static_cast<uint64_t>(retriever.get_code());
    const uint8_t *bytes = retriever.get_data();
    result->data.emplace();
    if (bytes != nullptr) result->data->assign(bytes, bytes + retriever.get_data_len());
    result->errorCode = retriever.get_error();
    result->connectionErrorCode = retriever.get_connection_error();
    return result;
}
