// The handle cache. Engine keys are released outside the lock and only after their entry has left
// the cache, so that no reader is ever handed a released key.
#include "security/HandlesManager.h"

#include "security/Cryptor.h"
#include "system/Clock.h"

#include <extensions/Extensions.h>
#include <logging/Logger.h>
#include <models/Access.h>

namespace quillon {

HandlesManager &HandlesManager::main() {
    static HandlesManager instance;
    return instance;
}

Data HandlesManager::makeID(HandleType type, const VessaUser &user) {
    Data input = utf8Data(detail::UserAccess::storageId(user));
    const std::string_view text = rawValue(type);
    input.insert(input.end(), text.begin(), text.end());
    return sha256(input);
}

void HandlesManager::add(const KeyDataHandle &value, HandleType type, const VessaUser &user) {
    const Handle entry{value, Clock::now()};
    std::optional<KeyDataHandle> replaced;
    {
        const std::lock_guard lock(mutex_);
        auto [at, inserted] = handles_.try_emplace(makeID(type, user), entry);
        if (!inserted) {
            if (at->second.value.handle != value.handle) replaced = at->second.value;
            at->second = entry;
        }
    }
    // A second PIN entry unlocks the key anew; the older copy would otherwise stay unlocked unowned.
    if (replaced) Cryptor::freeHandles(std::span(&*replaced, 1));
    Logger::standard(Logger::security(),
                     [&] { return "Added " + std::string(rawValue(type)) + " handle for " + user.QuillonKeyId(); });
}

std::optional<KeyDataHandle> HandlesManager::value(HandleType type, const VessaUser &user) const {
    const Data id = makeID(type, user);
    const std::lock_guard lock(mutex_);
    const auto at = handles_.find(id);
    if (at == handles_.end()) return std::nullopt;
    return at->second.value;
}

void HandlesManager::remove(HandleType type, const VessaUser &user) {
    const Data id = makeID(type, user);
    std::optional<KeyDataHandle> removed;
    {
        const std::lock_guard lock(mutex_);
        const auto at = handles_.find(id);
        if (at != handles_.end()) {
            removed = at->second.value;
            handles_.erase(at);
        }
    }
    if (removed) Cryptor::freeHandles(std::span(&*removed, 1));
    Logger::standard(Logger::unmanaged(), [&] {
        return "Removed " + std::string(rawValue(type)) + " handle for " + detail::UserAccess::storageId(user);
    });
}

}  // namespace quillon
