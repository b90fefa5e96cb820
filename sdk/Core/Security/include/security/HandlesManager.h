// The process-wide cache of each user's unlocked confirmation key: an entry exists from the PIN
// check until a PIN change or the end of the process, and its engine key stays unlocked that long.
#pragma once

#include <quillon/Foundation.h>
#include <quillon/RawValue.h>
#include <quillon/VessaUser.h>

#include <map>
#include <mutex>
#include <optional>

namespace quillon {

class HandlesManager {
public:
    enum class HandleType { hmac };

    struct Handle {
        KeyDataHandle value;
        double created = 0;  // seconds since 1970; recorded, never compared
    };

    static HandlesManager &main();

    // Replaces an earlier entry of the user, releasing its engine key unless it is the same one.
    void add(const KeyDataHandle &value, HandleType type, const VessaUser &user);
    std::optional<KeyDataHandle> value(HandleType type, const VessaUser &user) const;
    // Drops the entry and releases its engine key.
    void remove(HandleType type, const VessaUser &user);

private:
    HandlesManager() = default;
    static Data makeID(HandleType type, const VessaUser &user);

    // The cache is reached from the callers' threads, a global queue and the service's queue.
    mutable std::mutex mutex_;
    std::map<Data, Handle> handles_;
};

template <>
struct RawValues<HandlesManager::HandleType> {
    using T = HandlesManager::HandleType;
    static constexpr std::array<std::pair<T, std::string_view>, 1> table{{{T::hmac, "hmac"}}};
};

}  // namespace quillon
