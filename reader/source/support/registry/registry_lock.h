// "registry_lock": the named mutex that serialises all access to hive files, from the opening to the
// closing of a key, between the threads of this process and between processes.
#pragma once

#include <winapi/types.h>

namespace support {

// Recursive: a thread that holds the lock may open a second key. Only the outermost lock and unlock
// touch the file lock, since a lockf(3) unlock drops the process's lock however often it was taken.
// 0, or 0x8010006E when the lock cannot be taken.
DWORD registry_lock();
void registry_unlock();

}  // namespace support
