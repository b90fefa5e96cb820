// The SDK's one blocking HTTP(S) retrieval: CSPURLRetriever::retrieve runs one transfer through the engine's
// retriever and answers the reply's body, header text, status and error codes in a CSPRetrievingResult.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <winapi/export.h>

class ZT_EXPORT CSPRetrievingResult {
public:
    std::optional<std::vector<uint8_t>> data;  // the body, as received
    std::optional<std::vector<uint8_t>> header;  // the header lines of every response of the transfer
    uint64_t httpCode = 0;  // the last response's status; 0 when none came
    uint32_t errorCode = 0;  // 0, the status, or the transfer's mapped failure
    uint32_t connectionErrorCode = 0;  // errorCode when set; else 0 for 200 and 301, 12030 for any other
};

class ZT_EXPORT CSPURLRetriever {
public:
    // The code of a header line that holds CR, LF or NUL or has no colon: such a line is never sent.
    static constexpr uint32_t kInvalidHeader = 12153;
    // The code of a URL that holds CR, LF or NUL, as libcurl's for a malformed URL maps.
    static constexpr uint32_t kInvalidUrl = 12005;

    // Blocks until the transfer has ended; never answers null. Each header is one whole line "Name: value",
    // sent in order. With isPost the request is a POST of exactly the body's bytes (an absent or empty body
    // gives "Content-Length: 0"), typed only by the caller's own Content-Type line; otherwise a GET that
    // ignores the body. timeout in seconds, 0 for none. The reply body is bounded (64 MiB); a larger one
    // fails with 12030.
    static std::shared_ptr<CSPRetrievingResult> retrieve(const std::string &url,
                                                         const std::vector<std::string> &headers, bool isPost,
                                                         const std::optional<std::vector<uint8_t>> &body,
                                                         uint64_t timeout);
};
