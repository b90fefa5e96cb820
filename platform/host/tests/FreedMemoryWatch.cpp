// The heap watch of the device tests: operator new and delete over malloc and free, whose freed blocks are
// searched for a secret while a watch lives. A test binary gets these operators only when it uses the watch.
#include "HostTesting.h"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

struct Watched {
    const std::uint8_t *pattern = nullptr;
    std::size_t size = 0;
    std::atomic<int> sightings{0};
};

Watched watched;
std::atomic<Watched *> active{nullptr};

// Searches the whole block, as the allocator will hand it out again; allocates nothing.
void inspect(void *block) {
    Watched *watch = active.load(std::memory_order_acquire);
    if (watch == nullptr || block == nullptr) return;
    if (memmem(block, malloc_usable_size(block), watch->pattern, watch->size) != nullptr)
        watch->sightings.fetch_add(1, std::memory_order_relaxed);
}

void *allocate(std::size_t size) {
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void release(void *block) {
    inspect(block);
    std::free(block);
}

}  // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
// The non-throwing forms too: their blocks come back through the replaced delete, which frees with free.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return std::malloc(size == 0 ? 1 : size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void *block, const std::nothrow_t &) noexcept { release(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { release(block); }
void operator delete(void *block) noexcept { release(block); }
void operator delete[](void *block) noexcept { release(block); }
void operator delete(void *block, std::size_t) noexcept { release(block); }
void operator delete[](void *block, std::size_t) noexcept { release(block); }

namespace host::testing {

FreedMemoryWatch::FreedMemoryWatch(std::span<const std::uint8_t> pattern) {
    watched.pattern = pattern.data();
    watched.size = pattern.size();
    watched.sightings = 0;
    active.store(&watched, std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() { active.store(nullptr, std::memory_order_release); }

int FreedMemoryWatch::sightings() const { return watched.sightings.load(std::memory_order_relaxed); }

}  // namespace host::testing
