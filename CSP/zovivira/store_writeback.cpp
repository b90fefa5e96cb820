// Writing file-backed stores back and bringing them in line with their files: the groups a store read
// from its file, the merge of this store's changes into the file as it stands at the write-back, the
// replacement of a file through a synced temporary file, the close of a store's file and the
// resynchronisation of a member by SHA-1 thumbprint.
//
// Two stores open on one file (in two processes, or two opens in one) each load it, change it and write
// it back at their last close. Applying only this store's own changes to the file as the other left it
// keeps both stores' additions; when both changed one element, the later close wins for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <support/asuser.h>
#include <support/lasterror.h>
#include <support/ubimutex.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "cert_elements.h"
#include "cert_stores.h"
#include "cs_file.h"
#include "fail.h"
#include "store_files.h"
#include "zovivira/capi.h"

namespace zt::capi {
namespace {

using Bytes = std::vector<BYTE>;

constexpr BYTE kFileHeader[8] = {0, 0, 0, 0, 'C', 'E', 'R', 'T'};
constexpr DWORD kElementHeaderSize = 12;

std::atomic<void (*)()> replacePause{nullptr};

DWORD WordAt(const BYTE *bytes) {
    return DWORD{bytes[0]} | DWORD{bytes[1]} << 8 | DWORD{bytes[2]} << 16 | DWORD{bytes[3]} << 24;
}

// A context group of the store file format and what identifies its element: the kind and the bytes.
struct Group {
    Bytes bytes;
    DWORD kind = 0;
    Bytes object;
};

// The context element that ends a group this layer made.
Group MakeGroup(Bytes bytes) {
    Group group;
    for (size_t at = 0; at + kElementHeaderSize <= bytes.size();) {
        const DWORD id = WordAt(bytes.data() + at);
        const DWORD length = WordAt(bytes.data() + at + 8);
        const size_t data = at + kElementHeaderSize;
        if (id == kCertificateElement || id == kCrlElement) {
            group.kind = id;
            group.object.assign(bytes.begin() + static_cast<long>(data),
                                bytes.begin() + static_cast<long>(data + length));
            break;
        }
        at = data + length;
    }
    group.bytes = std::move(bytes);
    return group;
}

// A store's groups in file order: its certificates from the oldest to the newest, then its CRLs.
bool CollectGroups(_CERT_STORE *store, std::vector<Group> &out) {
    std::lock_guard lock(store->mutex);
    for (CertEncoded *head : {store->certificates, store->crls}) {
        CertEncoded *last = head;
        while (last != nullptr && last->next != nullptr) last = last->next;
        for (CertEncoded *element = last; element != nullptr; element = element->prev) {
            Bytes bytes;
            if (!AppendContextGroup(element, bytes)) return false;
            out.push_back(MakeGroup(std::move(bytes)));
        }
    }
    return true;
}

using Key = std::pair<DWORD, Bytes>;

Key KeyOf(const Group &group) { return {group.kind, group.object}; }

// The file's groups with this store's changes since it was loaded: its deletions removed, its changed
// groups in place of the file's, its additions that the file does not hold yet appended. What the store
// did not touch stays as the file has it, in file order.
Bytes Merge(const std::vector<Group> &file, const std::vector<Bytes> &loaded, const std::vector<Group> &current) {
    std::map<Key, const Bytes *> base, now;
    std::vector<Group> baseGroups;
    baseGroups.reserve(loaded.size());
    for (const Bytes &bytes : loaded) baseGroups.push_back(MakeGroup(bytes));
    for (const Group &g : baseGroups) base.emplace(KeyOf(g), &g.bytes);
    for (const Group &g : current) now.emplace(KeyOf(g), &g.bytes);
    std::set<Key> inFile;
    Bytes certificates, crls;
    auto put = [&](DWORD kind, const Bytes &bytes) {
        Bytes &to = kind == kCrlElement ? crls : certificates;
        to.insert(to.end(), bytes.begin(), bytes.end());
    };
    for (const Group &g : file) {
        const Key key = KeyOf(g);
        inFile.insert(key);
        const auto b = base.find(key);
        const auto n = now.find(key);
        if (b != base.end() && n == now.end()) continue;  // deleted here
        if (b != base.end() && n != now.end() && *b->second != *n->second)
            put(g.kind, *n->second);  // changed here
        else
            put(g.kind, g.bytes);
    }
    for (const Group &g : current) {
        const Key key = KeyOf(g);
        if (base.count(key) == 0 && inFile.insert(key).second) put(g.kind, g.bytes);
    }
    Bytes out(std::begin(kFileHeader), std::end(kFileHeader));
    out.insert(out.end(), certificates.begin(), certificates.end());
    out.insert(out.end(), crls.begin(), crls.end());
    out.insert(out.end(), kElementHeaderSize, 0);
    return out;
}

// The mode a new file gets from the process's file-creation mask, read without changing the mask (which
// other threads rely on).
mode_t NewFileMode() {
    mode_t mask = 022;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0) mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 0666 & ~mask;
}

// The whole replacement as one step as the thread's user: -1 and errno on failure, nothing left behind.
int ReplaceAsUser(const std::string &path, const Bytes &content) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return -1;
    auto abandon = [&] {
        const int error = errno;
        close(fd);
        unlink(temporary.c_str());
        errno = error;
        return -1;
    };
    struct stat existing {};
    const mode_t mode = stat(path.c_str(), &existing) == 0 ? existing.st_mode & 07777 : NewFileMode();
    for (size_t at = 0; at < content.size();) {
        const ssize_t put = write(fd, content.data() + at, content.size() - at);
        if (put < 0) {
            if (errno == EINTR) continue;
            return abandon();
        }
        at += static_cast<size_t>(put);
    }
    if (fchmod(fd, mode) != 0 || fsync(fd) != 0) return abandon();
    if (void (*pause)() = replacePause.load()) pause();
    if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        errno = error;
        return -1;
    }
    // The rename itself is made durable by syncing the folder that holds the name.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}

}  // namespace

FileLock::FileLock(_CERT_STORE *store) : store_(store) {
    if (OpenedStoreLock(store) == nullptr) return;
    const DWORD rc = ubi_mutex_lock(store->namedMutex);
    locked_ = rc == 0;
    if (!locked_) SetLastError(rc);
}

FileLock::~FileLock() {
    if (locked_) ubi_mutex_unlock(store_->namedMutex);
}

void SetReplacePauseHook(void (*hook)()) { replacePause.store(hook); }

bool Sha1Thumbprint(const BYTE *bytes, DWORD length, BYTE (&hash)[20]) {
    DWORD size = sizeof hash;
    return CryptHashCertificate(0, CALG_SHA1, 0, bytes, length, hash, &size) && size == sizeof hash;
}

BOOL ReplaceFileContent(const std::string &path, const Bytes &content) {
    const support::FileStep step{"ReplaceFileContent", __LINE__};
    int error = 0;
    const int rc = support::as_thread_user(
        step, [&] { return ReplaceAsUser(path, content); }, [&](int, int e) { error = e; });
    if (rc == 0) return TRUE;
    if (error == 0) error = errno;
    return Fail(error == ENOSPC || error == EFBIG                     ? ERROR_DISK_FULL
                : error == EACCES || error == EPERM || error == EROFS ? ERROR_ACCESS_DENIED
                                                                      : ERROR_WRITE_FAULT);
}

void RememberLoadedGroups(_CERT_STORE *member) {
    std::vector<Group> groups;
    if (!CollectGroups(member, groups)) groups.clear();
    std::lock_guard lock(member->mutex);
    member->loadedGroups.clear();
    for (Group &g : groups) member->loadedGroups.push_back(std::move(g.bytes));
}

BOOL WriteBackFileStore(_CERT_STORE *member) {
    std::vector<Group> current;
    if (!CollectGroups(member, current)) return FALSE;
    FileLock lock(member);
    if (!lock.locked()) return FALSE;
    _CERT_STORE *now = ReadStoreFileNow(member);
    if (now == nullptr) return FALSE;
    std::vector<Group> file;
    const bool collected = CollectGroups(now, file);
    CloseStoreReference(now, CERT_CLOSE_STORE_FORCE_FLAG);
    if (!collected) return FALSE;
    return ReplaceFileContent(member->path, Merge(file, member->loadedGroups, current));
}

BOOL CloseStoreFile(_CERT_STORE *store) {
    if (store->file == nullptr) return TRUE;
    FILE *stream = store->file;
    store->file = nullptr;
    const bool write = (store->openFlags & CERT_STORE_READONLY_FLAG) == 0 && store->changed;
    if (store->kind == kStoreFile) {
        // The caller's stream has no name to rename: it is rewritten in place, once its content is made.
        if (write) return SaveStoreToStream(store, kBothEncodings, CERT_STORE_SAVE_AS_STORE, stream);
        CSFile_CloseHandle(stream);
        return TRUE;
    }
    CSFile_CloseHandle(stream);
    return write ? WriteBackFileStore(store) : TRUE;
}

namespace {

// The SHA-1 thumbprint of an element; false (1359) when it cannot be computed.
bool Thumbprint(CertEncoded *element, Bytes &out) {
    BYTE hash[20];
    if (!Sha1Thumbprint(element->bytes(), element->length, hash)) return Fail(ERROR_INTERNAL_ERROR);
    out.assign(std::begin(hash), std::end(hash));
    return true;
}

bool Thumbprints(_CERT_STORE *store, std::set<Bytes> &out) {
    std::lock_guard lock(store->mutex);
    for (CertEncoded *e = store->certificates; e != nullptr; e = e->next) {
        Bytes hash;
        if (!Thumbprint(e, hash)) return false;
        out.insert(std::move(hash));
    }
    return true;
}

// AddNewOrDeleteCerts(member, fresh, delete): the member's certificates that the file no longer holds go.
// Nothing is deleted when a thumbprint cannot be computed.
bool DeleteGoneCertificates(_CERT_STORE *member, const std::set<Bytes> &fresh) {
    std::lock_guard lock(member->mutex);
    std::vector<CertEncoded *> gone;
    for (CertEncoded *e = member->certificates; e != nullptr; e = e->next) {
        Bytes hash;
        if (!Thumbprint(e, hash)) return false;
        if (fresh.count(hash) == 0) gone.push_back(e);
    }
    for (CertEncoded *e : gone) DeleteElement(member, e);
    return true;
}

// AddNewOrDeleteCerts(fresh, member, add): the file's certificates the member lacks go in through the
// member write, the user's confirmation included.
bool AddNewCertificates(_CERT_STORE *fresh, _CERT_STORE *member) {
    std::set<Bytes> have;
    if (!Thumbprints(member, have)) return false;
    std::vector<const CERT_CONTEXT *> missing;
    bool done = true;
    {
        std::lock_guard lock(fresh->mutex);
        for (CertEncoded *e = fresh->certificates; e != nullptr && done; e = e->next) {
            Bytes hash;
            done = Thumbprint(e, hash);
            if (!done || have.count(hash) != 0) continue;
            PCCERT_CONTEXT context = STCertCreateCertificateContext(kBothEncodings, e->bytes(), e->length);
            done = context != nullptr;
            if (done) missing.insert(missing.begin(), context);  // oldest first, as the file has them
        }
    }
    for (PCCERT_CONTEXT context : missing) {
        if (done) {
            std::lock_guard lock(member->mutex);
            done = MemberWrite(member, context, nullptr, true);
        }
        FreeContext(context);
    }
    return done;
}

}  // namespace

BOOL ResyncFileMember(_CERT_STORE *member) {
    // A caller's stream is no source to read again: such a member stays as it is.
    if (member->kind == kStoreFile || member->lockName.empty()) return TRUE;
    _CERT_STORE *fresh = nullptr;
    {
        FileLock lock(member);
        if (!lock.locked()) return FALSE;
        fresh = ReadStoreFileNow(member);
    }
    if (fresh == nullptr) return FALSE;
    std::set<Bytes> freshHashes;
    bool done = Thumbprints(fresh, freshHashes) && DeleteGoneCertificates(member, freshHashes) &&
                AddNewCertificates(fresh, member);
    if (done) {
        // What came in from the file is no change of this store's: the write-back applies it no more.
        std::vector<Group> groups;
        if (CollectGroups(fresh, groups)) {
            std::lock_guard lock(member->mutex);
            member->loadedGroups.clear();
            for (Group &g : groups) member->loadedGroups.push_back(std::move(g.bytes));
        }
    }
    const DWORD code = GetLastError();
    CloseStoreReference(fresh, CERT_CLOSE_STORE_FORCE_FLAG);
    SetLastError(code);
    return done ? TRUE : FALSE;
}

}  // namespace zt::capi
