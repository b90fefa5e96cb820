// One operation's view of what it reads many times over: the user name of an id, the configuration's hive
// files and the folders of the working tree. A chain validation opens a dozen stores and a context
// acquisition reads dozens of settings; each of these asked the user database, took the configuration's
// lock and read its file, and walked the store folders anew.
//
// While an OperationSnapshot is open on a thread, the first answer of each such read is kept for the rest
// of the operation on that thread, as one read of the file would have given it. The operation so sees
// the user database, the configuration and the folders as they stood when it first asked, never a mix of
// two versions; the next operation reads them afresh. A change the thread makes itself (a settings write)
// drops what was kept. Snapshots nest: only the outermost one begins and ends the view.
#pragma once

#include <cstdint>

namespace support {

class OperationSnapshot {
public:
    OperationSnapshot();
    ~OperationSnapshot();
    OperationSnapshot(const OperationSnapshot &) = delete;
    OperationSnapshot &operator=(const OperationSnapshot &) = delete;
};

// The calling thread's open snapshot: 0 when none is open, otherwise a number that no earlier snapshot
// of any thread had. What a module keeps under one number serves while that number is in force.
uint64_t snapshot_in_force();

// The thread's snapshot goes on, but what was kept under it is no longer to be used.
void snapshot_invalidate();

}  // namespace support
