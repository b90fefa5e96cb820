// The thread's operation snapshot: a nesting depth and the number the outermost one drew.
#include "support/snapshot.h"

#include <atomic>

namespace support {
namespace {

std::atomic<uint64_t> last_drawn{0};
thread_local unsigned depth = 0;
thread_local uint64_t in_force = 0;

}  // namespace

OperationSnapshot::OperationSnapshot() {
    if (depth++ == 0) in_force = last_drawn.fetch_add(1) + 1;
}

OperationSnapshot::~OperationSnapshot() {
    if (--depth == 0) in_force = 0;
}

uint64_t snapshot_in_force() { return in_force; }

void snapshot_invalidate() {
    if (in_force != 0) in_force = last_drawn.fetch_add(1) + 1;
}

}  // namespace support
