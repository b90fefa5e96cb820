// The one place where the SDK talks to the network: each request is logged, then made as one
// blocking call of the engine's HTTP retrieval on the session's serial queue, and its result becomes
// the reply body with its headers or a VessaError.
#pragma once

#include <quillon/Foundation.h>

#include <dispatch/dispatch_queue.h>
#include <promise/Async.h>
#include <promise/Future.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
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

    // The serial queue every request runs on, where results reach their callers.
    const DispatchQueue &queue() const { return sessionQueue_; }

    // Copies what it needs of the request and returns at once.
    Future<Response> perform(const Request &request) const;
    // The same, taking the request's body over; the reply is given to `finish` on the session's queue as
    // it arrives, so that its body can move into the future's value. What `finish` throws fails the future.
    template <class Finish>
    auto perform(Request &&request, Finish finish) const {
        using T = std::decay_t<std::invoke_result_t<Finish &, Response &&>>;
        return async(sessionQueue_, [transfer = prepare(std::move(request)), finish = std::move(finish)]() mutable {
            return Result<T>::success(finish(exchange(transfer)));
        });
    }

    // The engine's retrieval as the session calls it (URL, header lines, POST flag, body, timeout in
    // seconds). Tests replace it, and may shorten the timeout; an empty function restores the engine's.
    using Retriever = std::function<std::shared_ptr<CSPRetrievingResult>(
        const std::string &, const std::vector<std::string> &, bool, const std::optional<Data> &, std::uint64_t)>;
    static void setRetrieverForTesting(Retriever retriever);
    static void setTimeoutForTesting(std::uint64_t seconds);

private:
    // What one call takes of its request.
    struct Transfer {
        std::string url;
        std::vector<std::string> headers;
        bool isPost = false;
        std::optional<Data> body;
    };
    // Logs the request and takes what the call needs: the body is copied or, from an rvalue, moved.
    static Transfer prepare(const Request &request);
    static Transfer prepare(Request &&request);
    // The blocking call; the reply or a VessaError thrown.
    static Response exchange(const Transfer &transfer);

    VessaURLSession();
    DispatchQueue sessionQueue_;
};

}  // namespace quillon
