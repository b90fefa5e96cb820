// One version of the service's interface over a user's service URL. The request issues add their
// operations here as their builders land.
#pragma once

#include <quillon/Foundation.h>

#include <memory>
#include <string_view>

namespace quillon {

class APIInteractor {
public:
    virtual ~APIInteractor() = default;
    // The base URL of this version of the interface.
    virtual const URL &apiURL() const = 0;
};

class APIInteractorV1 final : public APIInteractor {
public:
    // apiURL is the URL with the version appended as one path component.
    APIInteractorV1(const URL &url, std::string_view version);

    const URL &apiURL() const override { return apiURL_; }
    void setApiURL(URL url) { apiURL_ = std::move(url); }

private:
    URL apiURL_;
};

class APIInteractionManager {
public:
    APIInteractionManager() = delete;
    // Always a new interactor of version "v1".
    static std::unique_ptr<APIInteractor> interactor(const URL &url);
};

}  // namespace quillon
