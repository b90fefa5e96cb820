// The one place where the SDK talks to the network: each request is logged, then made as one
// blocking call of the engine's HTTP retrieval on the session's serial queue, and its result becomes
// the reply body with its headers or a VessaError.
#pragma once

#include <quillon/Foundation.h>

#include <dispatch/dispatch_queue.h>
#include <promise/Future.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CSPRetrievingResult;

namespace quillon {

class Request;

class VessaURLSession {
public:
    struct Response {
        Data data;
        std::map<std::string, std::string> headers;
    };

    static VessaURLSession &shared();

    // Copies what it needs of the request and returns at once.
    Future<Response> perform(const Request &request) const;

    // The engine's retrieval as the session calls it (URL, header lines, POST flag, body, timeout in
    // seconds). Tests replace it, and may shorten the timeout; an empty function restores the engine's.
    using Retriever = std::function<std::shared_ptr<CSPRetrievingResult>(
        const std::string &, const std::vector<std::string> &, bool, const std::optional<Data> &, std::uint64_t)>;
    static void setRetrieverForTesting(Retriever retriever);
    static void setTimeoutForTesting(std::uint64_t seconds);

private:
    VessaURLSession();
    DispatchQueue sessionQueue_;
};

}  // namespace quillon
