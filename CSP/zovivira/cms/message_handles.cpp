// The registry of live message handles.
#include "message_handles.h"

#include <mutex>
#include <unordered_set>

namespace zt::cms {
namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_set<const void *> live;
};

Registry &Handles() {
    static Registry *registry = new Registry;  // outlives handles closed by other components' static objects
    return *registry;
}

}  // namespace

HCRYPTMSG RegisterMessage(MessageContext *context) {
    Registry &registry = Handles();
    std::lock_guard lock(registry.mutex);
    registry.live.insert(context);
    return context;
}

MessageContext *FindMessage(HCRYPTMSG handle) {
    if (handle == nullptr) return nullptr;
    Registry &registry = Handles();
    std::lock_guard lock(registry.mutex);
    return registry.live.count(handle) ? static_cast<MessageContext *>(handle) : nullptr;
}

bool DuplicateMessage(HCRYPTMSG handle) {
    if (handle == nullptr) return false;
    Registry &registry = Handles();
    std::lock_guard lock(registry.mutex);
    if (!registry.live.count(handle)) return false;
    static_cast<MessageContext *>(handle)->addReference();
    return true;
}

bool CloseMessage(HCRYPTMSG handle) {
    if (handle == nullptr) return false;
    auto *context = static_cast<MessageContext *>(handle);
    {
        // The count drops under the lock, so a duplicate racing with the last close either comes first or
        // finds the handle gone.
        Registry &registry = Handles();
        std::lock_guard lock(registry.mutex);
        if (!registry.live.count(handle)) return false;
        if (!context->dropReference()) return true;
        registry.live.erase(handle);
    }
    MessageContextFactory::DeleteContext(context);
    return true;
}

size_t LiveMessages() {
    Registry &registry = Handles();
    std::lock_guard lock(registry.mutex);
    return registry.live.size();
}

}  // namespace zt::cms
