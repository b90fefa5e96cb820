// The versioned interactor and its manager.
#include "network/APIInteractor.h"

#include "network/Endpoint.h"

#include <logging/Logger.h>

namespace quillon {
namespace {

URL appending(const URL &url, std::string_view component) {
    std::optional<URLComponents> components = URLComponents::make(url.absoluteString());
    if (!components) return url;
    components->appendPathComponent(component);
    // The components came from a valid URL and gained only unreserved characters and "/".
    return URL::make(components->string()).value_or(url);
}

}  // namespace

APIInteractorV1::APIInteractorV1(const URL &url, std::string_view version) : apiURL_(appending(url, version)) {}

std::unique_ptr<APIInteractor> APIInteractionManager::interactor(const URL &url) {
    Logger::standard(Logger::network(), "Setting an API interactor");
    return std::make_unique<APIInteractorV1>(url, "v1");
}

}  // namespace quillon
