// What finishes every request: a closure run on either outcome, the release of the key that signed
// it, the decoding of the reply into a model, and the narrowing of a reply object to one list member.
#pragma once

#include <security/Cryptor.h>

#include <promise/Future.h>
#include <quillon/Coding.h>
#include <quillon/VessaPolicy.h>

#include <atomic>
#include <memory>
#include <string>

namespace quillon {

// Runs the closure with the source's result, then finishes the returned future with that same result,
// so that its callbacks run after the closure.
template <class Value, class Closure>
Future<Value> anyway(const Future<Value> &source, Closure closure) {
    Promise<Value> promise;
    source.observe([closure = std::move(closure), promise](const Result<Value> &result) mutable {
        closure(result);
        promise.set(result);
    });
    return promise;
}

// Releases the key once the source has finished, whatever its outcome. The release happens once
// however often the source reports.
template <class Value>
Future<Value> free(const Future<Value> &source, const KeyDataHandle &handle) {
    auto released = std::make_shared<std::atomic<bool>>(false);
    return anyway(source, [handle, released](const Result<Value> &) {
        if (!released->exchange(true)) Cryptor::freeHandles(std::span(&handle, 1));
    });
}

// The reply body decoded as T; the coder's DecodingError fails the future unchanged. The coder runs
// through decodeJson, instantiated once per model beside the field tables, so that a builder does not
// compile a JSON decoder of its own for every model it reads.
template <class T>
Future<T> decode(const Future<Data> &source) {
    return source.transformed([](const Data &body) {
        return decodeJson<T>(std::string_view(reinterpret_cast<const char *>(body.data()), body.size()));
    });
}

// The array held by the member `key` of the reply object, as compact JSON text. A body that is not
// JSON with an object or array at its top fails with the parser's DecodingError; a top level that is
// not an object, a missing member or one that is not an array with VessaError::missingRequiredData.
Future<Data> unwrap(const Future<Data> &source, std::string key);

// The policy passed on when it lets users register themselves, else VessaError::selfRegistrationIsForbidden.
Future<VessaParams> checkSelfRegistration(const Future<VessaParams> &source);
// The policy passed on when the device properties that key activation needs are set (read when the policy
// arrives), else the VessaError that names what is missing.
Future<VessaParams> checkActivationCredentials(const Future<VessaParams> &source);

// The source's user; on failure the given user's stored record is deleted and the source's error passed
// on (a failed deletion is only logged, so that the cause stays visible).
Future<VessaUser> removeUserIfError(const Future<VessaUser> &source, const VessaUser &user);
// On success the state is written into the user's stored record and the user read back is the result;
// for a user that is not stored, a copy carrying the state. A failed write fails the future.
Future<VessaUser> updateState(const Future<Empty> &source, VessaDevice::State state, const VessaUser &user);

}  // namespace quillon
