#include "store_file_cache.h"

#include <linux/magic.h>
#include <pthread.h>
#include <sys/statfs.h>
#include <time.h>

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace zt::capi {
namespace {

// The file systems that stamp changes with this machine's clock, in nanoseconds or (ext2 to ext4 with small
// inodes, which show no fraction) in seconds.
bool LocalClockFileSystem(int descriptor) {
    struct statfs info {};
    if (fstatfs(descriptor, &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

// Whether every change after `now` gets a change time unlike `changed`. The file system stamps a change with
// the coarse clock (or a finer reading, never earlier) cut to its precision; a time without a fraction may
// come from a file system that keeps whole seconds.
bool LaterChangesShow(const timespec &changed, const timespec &now) {
    if (changed.tv_nsec == 0) return now.tv_sec > changed.tv_sec;
    return now.tv_sec > changed.tv_sec || (now.tv_sec == changed.tv_sec && now.tv_nsec > changed.tv_nsec);
}

bool SameTime(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool SameFile(const FileStamp &a, const FileStamp &b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && SameTime(a.modified, b.modified) &&
           SameTime(a.changed, b.changed);
}

bool MetadataStamp(FILE *stream, FileStamp &stamp) {
    struct stat info {};
    if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    stamp.modified = info.st_mtim;
    stamp.changed = info.st_ctim;
    return true;
}

// A few stores are opened over and over (a chain's "Root" and "CA", the URL cache); a program that opens
// many files keeps the latest ones.
constexpr size_t kMostFiles = 64;
constexpr size_t kMostBytes = size_t{16} << 20;

struct Kept {
    FileStamp stamp;
    StoreFileContent content;
    uint64_t lastUse = 0;
};

struct Cache {
    std::mutex mutex;
    std::map<std::string, Kept> files;
    size_t bytes = 0;
    uint64_t uses = 0;

    void Forget(std::map<std::string, Kept>::iterator at) {
        bytes -= at->second.content->size();
        files.erase(at);
    }
    void ForgetLeastUsed() {
        auto oldest = files.begin();
        for (auto at = files.begin(); at != files.end(); ++at)
            if (at->second.lastUse < oldest->second.lastUse) oldest = at;
        Forget(oldest);
    }
};

Cache &TheCache() {
    // A child forked while another thread held the cache's mutex finds it free.
    static Cache *cache = [] {
        auto *made = new Cache;
        pthread_atfork([] { TheCache().mutex.lock(); }, [] { TheCache().mutex.unlock(); },
                       [] { TheCache().mutex.unlock(); });
        return made;
    }();
    return *cache;
}

std::atomic<unsigned long> served{0};

}  // namespace

bool StampBeforeRead(FILE *stream, FileStamp &stamp) {
    if (!MetadataStamp(stream, stamp)) return false;
    timespec now{};
    stamp.vouches = clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && LaterChangesShow(stamp.changed, now) &&
                    LocalClockFileSystem(fileno(stream));
    return true;
}

StoreFileContent KeptContent(const std::string &path, FILE *stream) {
    Cache &cache = TheCache();
    {
        std::lock_guard lock(cache.mutex);
        if (cache.files.count(path) == 0) return nullptr;
    }
    FileStamp now;
    if (!MetadataStamp(stream, now)) return nullptr;
    std::lock_guard lock(cache.mutex);
    const auto at = cache.files.find(path);
    if (at == cache.files.end()) return nullptr;
    if (!SameFile(at->second.stamp, now)) {
        cache.Forget(at);
        return nullptr;
    }
    at->second.lastUse = ++cache.uses;
    served.fetch_add(1, std::memory_order_relaxed);
    return at->second.content;
}

void KeepContent(const std::string &path, const FileStamp &stamp, StoreFileContent content) {
    if (!stamp.vouches || content == nullptr || content->size() > kMostBytes / 4) return;
    Cache &cache = TheCache();
    std::lock_guard lock(cache.mutex);
    if (const auto at = cache.files.find(path); at != cache.files.end()) cache.Forget(at);
    while (!cache.files.empty() && (cache.files.size() >= kMostFiles || cache.bytes + content->size() > kMostBytes))
        cache.ForgetLeastUsed();
    cache.bytes += content->size();
    cache.files[path] = Kept{stamp, std::move(content), ++cache.uses};
}

unsigned long KeptContentServed() { return served.load(std::memory_order_relaxed); }

}  // namespace zt::capi
