// The two request paths that every manager takes: under a freshly unlocked authentication key, and under
// the user's cached confirmation key. Failures found before a request reach the callback at once, on the
// calling thread; the results of requests arrive on the service's queue.
#pragma once

#include <logging/Logger.h>
#include <models/UserKeys.h>
#include <network/APIInteractor.h>
#include <network/FutureExtensions.h>
#include <network/VessaURLSession.h>
#include <quillon/Result.h>
#include <quillon/VessaError.h>
#include <security/HandlesManager.h>

#include <exception>
#include <functional>
#include <thread>

namespace quillon::managers {

template <class T>
void fail(const Callback<T> &callback, std::exception_ptr error) {
    callback(Result<T>::failure(std::move(error)));
}

// A result that began on the calling thread is a failure found before any request: it is reported at once.
// Any other result is a reply, and goes to the service's queue even when it was complete before the
// observer was attached, which would otherwise call back inside the call on the caller's thread.
template <class T>
void report(const Future<T> &future, Callback<T> callback) {
    if (future.origin() == std::this_thread::get_id()) {
        future.observe([callback = std::move(callback)](const Result<T> &result) { callback(result); });
        return;
    }
    const DispatchQueue queue = VessaURLSession::shared().queue();
    future.observe([queue, callback = std::move(callback)](const Result<T> &result) {
        if (queue.isCurrent()) {
            callback(result);
            return;
        }
        queue.async([callback, result] { callback(result); });
    });
}

// Whether the interactor's operation releases the handle itself or the manager attaches the release.
enum class Release { byManager, byOperation };

// The authentication key of the user, the interactor of its service, the operation, the release, the
// callback. `operation(interactor, handle)` returns the request's future.
template <class Operation>
void withAuthKey(
    const VessaUser &user, Release release, Operation operation,
    Callback<typename std::invoke_result_t<Operation &, APIInteractor &, const KeyDataHandle &>::ValueType> callback) {
    KeyDataHandle handle;
    try {
        handle = detail::getAuthKeyHandle(user);
    } catch (...) {
        fail(callback, std::current_exception());
        return;
    }
    const std::unique_ptr<APIInteractor> interactor = APIInteractionManager::interactor(user.serviceURL());
    auto future = operation(*interactor, handle);
    report(release == Release::byManager ? free(future, handle) : future, std::move(callback));
}

// The user's cached confirmation key, or handleInvalid at once; the key stays cached.
inline std::optional<KeyDataHandle> confirmKey(const VessaUser &user) {
    Logger::standard(Logger::security(), "Checking handle");
    return HandlesManager::main().value(HandlesManager::HandleType::hmac, user);
}

template <class Operation>
void withConfirmKey(
    const VessaUser &user, Operation operation,
    Callback<typename std::invoke_result_t<Operation &, APIInteractor &, const KeyDataHandle &>::ValueType> callback) {
    const std::optional<KeyDataHandle> handle = confirmKey(user);
    if (!handle) {
        fail(callback, std::make_exception_ptr(VessaError::handleInvalid()));
        return;
    }
    const std::unique_ptr<APIInteractor> interactor = APIInteractionManager::interactor(user.serviceURL());
    report(operation(*interactor, *handle), std::move(callback));
}

// The state check of the operations that only an active user may run; throws userIsNotActivated.
inline void checkActive(const VessaUser &user) {
    Logger::standard(Logger::users(), "Checking user's state");
    if (user.state() != VessaDevice::State::active) throw VessaError::userIsNotActivated();
}

// The same check for an operation with a callback: false when the callback has had the error.
template <class T>
bool isActive(const VessaUser &user, const Callback<T> &callback) {
    try {
        checkActive(user);
        return true;
    } catch (...) {
        fail(callback, std::current_exception());
        return false;
    }
}

}  // namespace quillon::managers
