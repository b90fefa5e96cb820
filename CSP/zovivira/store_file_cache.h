// The content of store files as their last read found it, served again while the file is still exactly
// that content, so that an open of an unchanged file neither takes the file's lock nor reads it.
//
// "Still that content" is decided from the file's metadata alone: device, inode, size and the modification
// and change times. Every change of a file's content or its replacement sets its change time to the clock's
// time at the change, which no program can set back. A content read at a clock time later than the file's
// change time (in the file system's precision) is therefore the file's content until its metadata shows
// another change time. A file changed in the same clock tick as it was read is not kept, and neither is
// one on a file system whose times come from another clock (network file systems): those are read at
// every open, as they always were.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <winapi/types.h>

namespace zt::capi {

using StoreFileContent = std::shared_ptr<const std::vector<BYTE>>;

// What the metadata of an open file says of its content, and whether it can vouch for it.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool vouches = false;  // a later change of the content is sure to show in the stamp
};

// The stamp of an open stream, taken before its content is read: false when the metadata cannot be asked.
bool StampBeforeRead(FILE *stream, FileStamp &stamp);

// The content kept for the file, when the open stream still has it; null otherwise.
StoreFileContent KeptContent(const std::string &path, FILE *stream);

// Keeps what was read from the file after StampBeforeRead gave the stamp (nothing when it cannot vouch).
void KeepContent(const std::string &path, const FileStamp &stamp, StoreFileContent content);

// Tests only: the opens answered from kept content so far in this process.
unsigned long KeptContentServed();

}  // namespace zt::capi
