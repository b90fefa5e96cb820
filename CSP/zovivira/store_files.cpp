// File-backed stores: where a system store's file lives, its inter-process lock, the opening of file-name
// and system-registry stores (creation, the read-only fallback, then the store file format, a PKCS#7
// message or one certificate), the stream reader of the store file format, the caller's stream (kind 3)
// and PKCS#7 stores, the system stores over a user's and the machine's file, and the enumeration of
// system stores and their locations.
//
// A damaged file fails the open and is left exactly as it is: a store is made only from a file that
// read whole, and a store that was not made writes nothing back.
#include "fail.h"
#include "store_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <support/asuser.h>
#include <support/codepage.h>
#include <support/lasterror.h>
#include <support/registry.h>
#include <support/ubimutex.h>
#include <support/users.h>
#include <support/paths.h>
#include <winapi/errors.h>

#include "cert_elements.h"
#include "cert_stores.h"
#include "cs_file.h"
#include "store_file_cache.h"
#include "trace.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"
#include "zovivira/owned.h"
#include "zovivira/upper_layer.h"

namespace zt::capi {
namespace {

constexpr char kUserStores[] = "\\local\\stores\\";
constexpr char kMachineStores[] = "\\global\\stores\\";
constexpr char kSettingsRoot[] = "\\config\\Zovivira\\Stores\\";
constexpr char kLockSuffix[] = "_store_lock_file_";
constexpr size_t kLongestPath = 1024;  // bytes of a store file's path, the terminator included
constexpr size_t kLongestName = 512;  // UTF-8 bytes of a system-registry store's name, the terminator included
constexpr DWORD kElementHeaderSize = 12;
constexpr DWORD kSettingMachine = 1;
constexpr DWORD kSettingNoMachineMember = 2;
constexpr DWORD kSettingCreate = 4;
// The lock file is "<tree>/tmp/.<name>": a longer name would not be a file name there.
constexpr size_t kLongestLockName = NAME_MAX - 1;
// The lock of a user's own store files: his alone.
constexpr unsigned kUserLockPermissions = 0600;

DWORD WordAt(const BYTE *bytes) {
    return DWORD{bytes[0]} | DWORD{bytes[1]} << 8 | DWORD{bytes[2]} << 16 | DWORD{bytes[3]} << 24;
}

bool MachineLocation(DWORD flags) {
    return (flags & CERT_SYSTEM_STORE_LOCATION_MASK) == CERT_SYSTEM_STORE_LOCAL_MACHINE;
}

bool ToUtf8(const std::wstring &wide, std::string &out) {
    if (wide.empty()) {
        out.clear();
        return true;
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return false;
    out.assign(static_cast<size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, out.data(), size, nullptr, nullptr) <= 0) return false;
    out.resize(static_cast<size_t>(size) - 1);
    return true;
}

// A store name is one path component: it must not lead out of the store folder.
bool ValidStoreName(const std::wstring &name) {
    return name.find(L'/') == std::wstring::npos && name != L"." && name != L"..";
}

// The file of a system-registry store: the location's folder, the name lower-cased byte by byte, ".sto".
bool SystemStorePath(const std::wstring &name, bool machine, std::string &path) {
    if (!ValidStoreName(name)) return Fail(ERROR_INVALID_PARAMETER);
    std::string utf8;
    if (!ToUtf8(name, utf8)) return false;
    if (utf8.size() + 1 >= kLongestName) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    for (char &c : utf8)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string directory;
    if (!StoreDirectory(machine, directory)) return false;
    path = directory + utf8 + ".sto";
    // A path cut to fit would name another file.
    if (path.size() + 1 > kLongestPath) return Fail(ERROR_FILENAME_EXCED_RANGE);
    return true;
}

// A fixed digest of a lock name too long for the lock folder, the same in every process: two 64-bit
// FNV-1a sums of the name under different offsets.
std::string LockDigest(const std::string &name) {
    uint64_t a = 0xcbf29ce484222325ULL, b = 0x84222325cbf29ce4ULL;
    for (unsigned char c : name) {
        a = (a ^ c) * 0x100000001b3ULL;
        b = (b ^ c) * 0x100000001b3ULL;
    }
    char text[40];
    snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a),
             static_cast<unsigned long long>(b));
    return std::string("store_lock_") + text;
}

// The named mutex of a store file: the path with "/" and "\" as "_", "_store_lock_file_", then the user's
// text unless the store is the machine's, so that every user locks his own files. The name is fixed at the
// open, as the user who opens; the mutex itself is opened at the first lock (OpenedStoreLock), since an open
// that answers from kept content never locks.
bool NameStoreLock(_CERT_STORE *store, const std::string &path, bool withUser) {
    std::string name = path;
    for (char &c : name)
        if (c == '/' || c == '\\') c = '_';
    name += kLockSuffix;
    if (withUser) {
        char user[256] = {};
        DWORD length = sizeof user;
        if (support_user_id(&length, user) != 0) return Fail(ERROR_BAD_USERNAME);
        name.append(user, strnlen(user, sizeof user));
    }
    if (name.size() > kLongestLockName) name = LockDigest(name);
    store->lockName = std::move(name);
    store->lockOfUser = withUser;
    return true;
}

}  // namespace

TUbiMutex_ *OpenedStoreLock(_CERT_STORE *store) {
    std::lock_guard opening(store->lockOpening);
    if (store->namedMutex != nullptr) return store->namedMutex;
    const char *name = store->lockName.c_str();
    const int rc = store->lockOfUser ? ubi_mutex_open_guarded(&store->namedMutex, name, kUserLockPermissions)
                                     : ubi_mutex_open(&store->namedMutex, name, UBI_MUTEX_BY_NAME);
    if (rc != 0) {
        store->namedMutex = nullptr;
        return Fail(static_cast<DWORD>(rc));
    }
    return store->namedMutex;
}

namespace {

BOOL Damaged(const char *function, const std::string &path, long offset, DWORD code = CRYPT_E_FILE_ERROR) {
    TraceError(function, "damaged store file '%s' at offset %ld", path.empty() ? "(stream)" : path.c_str(), offset);
    return Fail(code);
}

// The whole file from its start.
bool ReadWholeFile(FILE *stream, std::vector<BYTE> &bytes) {
    const long length = GetLenOfFile(stream);
    if (length < 0 || CSSetFilePointer(stream, 0, 0) != 1) return Fail(CRYPT_E_FILE_ERROR);
    bytes.resize(static_cast<size_t>(length));
    DWORD read = 0;
    if (length != 0 &&
        (!CSReadFile(stream, bytes.data(), static_cast<DWORD>(length), &read) || read != static_cast<DWORD>(length)))
        return Fail(CRYPT_E_FILE_ERROR);
    return true;
}

// The store file format from memory (bytes 0 to 3 unchecked), group by group: TRUE with the offset of the
// end element. Walking it on the stream cost a seek or a read per element header, on every open of every
// store.
BOOL ReadStoreBytes(_CERT_STORE *store, const std::vector<BYTE> &bytes, const std::string &path, DWORD &end) {
    if (bytes.size() < 8 || std::memcmp(bytes.data() + 4, "CERT", 4) != 0 ||
        bytes.size() > std::numeric_limits<DWORD>::max())
        return Damaged(__func__, path, 0);
    const auto length = static_cast<DWORD>(bytes.size());
    std::lock_guard lock(store->mutex);
    for (DWORD at = 8;;) {
        // A file ends with an end element; the end of the data before it is damage.
        if (length - at >= kElementHeaderSize && WordAt(bytes.data() + at) == 0) {
            end = at;
            return TRUE;
        }
        if (at == length) return Damaged(__func__, path, at);
        DWORD used = 0;
        if (CreateCertFromBlobAndAddToStore(store, bytes.data() + at, length - at, used, CRYPT_E_FILE_ERROR,
                                            ERROR_MORE_DATA) == nullptr) {
            const DWORD code = GetLastError();
            if (code == ERROR_MORE_DATA || code == CRYPT_E_FILE_ERROR) return Damaged(__func__, path, at, code);
            return FALSE;
        }
        at += used;
    }
}

// OpenStoreFile: the store file format from a stream's start, read in one go. A caller's stream is left at
// the end element, where a walk on the stream left it.
BOOL ReadStoreStream(_CERT_STORE *store, FILE *stream, const std::string &path) {
    std::vector<BYTE> bytes;
    DWORD end = 0;
    if (!ReadWholeFile(stream, bytes)) return Damaged(__func__, path, 0);
    if (!ReadStoreBytes(store, bytes, path, end)) return FALSE;
    return CSSetFilePointer(stream, static_cast<long>(end), 0) == 1 ? TRUE : Damaged(__func__, path, end);
}

// ReadPKIFile: the whole file through CryptStringToBinaryA(CRYPT_STRING_ANY): base64 with or without PEM
// armour, or the bytes as they are.
bool DecodePKIBytes(const std::vector<BYTE> &raw, std::vector<BYTE> &out) {
    if (raw.empty()) return false;
    const auto *text = reinterpret_cast<const char *>(raw.data());
    DWORD size = 0;
    if (!CryptStringToBinaryA(text, static_cast<DWORD>(raw.size()), CRYPT_STRING_ANY, nullptr, &size, nullptr, nullptr))
        return false;
    out.resize(size);
    if (!CryptStringToBinaryA(text, static_cast<DWORD>(raw.size()), CRYPT_STRING_ANY, out.data(), &size, nullptr,
                              nullptr))
        return false;
    out.resize(size);
    return true;
}

// One index of a message parameter (size, then bytes).
bool MessageParam(const UpperLayerTable &upper, HCRYPTMSG message, DWORD type, DWORD index, std::vector<BYTE> &out) {
    DWORD size = 0;
    if (!upper.CryptMsgGetParam(message, type, index, nullptr, &size)) return false;
    out.resize(size);
    if (!upper.CryptMsgGetParam(message, type, index, out.data(), &size)) return false;
    out.resize(size);
    return true;
}

// AddContextsToStore: every certificate or CRL of a decoded message, collected first so that a failure
// leaves the store as it was.
bool CollectContexts(const UpperLayerTable &upper, HCRYPTMSG message, DWORD countParam, DWORD param,
                     std::vector<std::vector<BYTE>> &out) {
    DWORD count = 0, size = sizeof count;
    if (!upper.CryptMsgGetParam(message, countParam, 0, &count, &size)) return false;
    for (DWORD i = 0; i < count; ++i) {
        out.emplace_back();
        if (!MessageParam(upper, message, param, i, out.back())) return false;
    }
    return true;
}

}  // namespace

bool StoreDirectory(bool machine, std::string &directory) {
    const char *logical = machine ? kMachineStores : kUserStores;
    char buffer[kLongestPath + 2] = {};
    DWORD size = sizeof buffer - 1;
    const DWORD rc = support_path2dir(logical, &size, buffer);
    if (rc != 0) return Fail(rc == ERROR_INVALID_PARAMETER ? ERROR_PATH_NOT_FOUND : rc);
    directory = buffer;
    if (directory.empty() || directory.back() != '/') directory += '/';
    return true;
}

namespace {

// OpenPkcs7Store: the certificates and CRLs of a PKCS#7 message through the message layer; their bytes are
// not decoded here.
BOOL OpenPkcs7Store(_CERT_STORE *store, const CRYPT_DATA_BLOB &blob) {
    const UpperLayerTable upper = UpperLayer();
    HCRYPTMSG message = DecodeWholeMessage(upper, blob.pbData, blob.cbData);
    if (message == nullptr) return Fail(GetLastError() == ERROR_SUCCESS ? CRYPT_E_FILE_ERROR : GetLastError());
    std::vector<std::vector<BYTE>> certificates, crls;
    const bool read = CollectContexts(upper, message, CMSG_CERT_COUNT_PARAM, CMSG_CERT_PARAM, certificates) &&
                      CollectContexts(upper, message, CMSG_CRL_COUNT_PARAM, CMSG_CRL_PARAM, crls);
    const DWORD code = GetLastError();
    upper.CryptMsgClose(message);
    if (!read) return Fail(code == ERROR_SUCCESS ? CRYPT_E_FILE_ERROR : code);
    std::lock_guard lock(store->mutex);
    for (const auto &bytes : certificates)
        if (AddElementBytes(store, kCertificateElement, bytes.data(), static_cast<DWORD>(bytes.size())) == nullptr)
            return FALSE;
    for (const auto &bytes : crls)
        if (AddElementBytes(store, kCrlElement, bytes.data(), static_cast<DWORD>(bytes.size())) == nullptr)
            return FALSE;
    return TRUE;
}

// What a file holds, read into a store: nothing (an empty file), the store file format, a PKCS#7 message,
// or one certificate in DER or base64.
BOOL LoadFileContent(_CERT_STORE *store, const std::vector<BYTE> &content, const std::string &path) {
    if (content.empty()) return TRUE;
    DWORD end = 0;
    if (content.size() >= 8 && std::memcmp(content.data() + 4, "CERT", 4) == 0)
        return ReadStoreBytes(store, content, path, end);
    std::vector<BYTE> bytes;
    if (!DecodePKIBytes(content, bytes)) return Damaged(__func__, path, 0);
    const CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
    if (OpenPkcs7Store(store, blob)) return TRUE;
    PCCERT_CONTEXT certificate =
        CertCreateCertificateContext(kBothEncodings, bytes.data(), static_cast<DWORD>(bytes.size()));
    if (certificate == nullptr) return Damaged(__func__, path, 0);
    CertFreeCertificateContext(certificate);
    std::lock_guard lock(store->mutex);
    return AddElementBytes(store, kCertificateElement, bytes.data(), static_cast<DWORD>(bytes.size())) != nullptr;
}

// The file's content read from its start; kept for later opens when its metadata can vouch for it.
BOOL ReadFileContent(FILE *stream, const std::string &path, StoreFileContent &content) {
    FileStamp stamp;
    const bool stamped = StampBeforeRead(stream, stamp);
    auto bytes = std::make_shared<std::vector<BYTE>>();
    if (!ReadWholeFile(stream, *bytes)) return Damaged(__func__, path, 0);
    content = bytes;
    if (stamped) KeepContent(path, stamp, content);
    return TRUE;
}

// Deletes a store file as the thread's user: last error 0 when it went, 2 when it did not.
void DeleteStoreFile(const std::string &path) {
    const support::FileStep step{"OpenFileNameStore", __LINE__};
    const int rc = support::as_thread_user(
        step, [&] { return unlink(path.c_str()); }, [](int, int) {});
    SetLastError(rc == 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
}

// A new empty store file gets the store file format at once, so that it reads as a store everywhere.
bool InitialiseEmptyFile(FILE *stream) {
    static constexpr BYTE kEmpty[20] = {0, 0, 0, 0, 'C', 'E', 'R', 'T'};
    DWORD written = 0;
    return CSSetFilePointer(stream, 0, 0) == 1 && CSWriteFile(stream, kEmpty, sizeof kEmpty, &written) &&
           fsync(fileno(stream)) == 0;
}

DWORD Disposition(DWORD flags) {
    return (flags & CERT_STORE_CREATE_NEW_FLAG) != 0      ? CREATE_NEW
           : (flags & CERT_STORE_OPEN_EXISTING_FLAG) != 0 ? OPEN_EXISTING
                                                          : OPEN_ALWAYS;
}

// The open stream and its content become the store's; on failure the stream is closed and the open fails.
BOOL TakeFileContent(_CERT_STORE *store, FILE *stream, const std::vector<BYTE> *content, const std::string &path) {
    store->file = stream;
    BOOL loaded = content == nullptr || LoadFileContent(store, *content, path);
    if (loaded && (store->openFlags & CERT_STORE_READONLY_FLAG) == 0 && GetLenOfFile(stream) == 0 &&
        !InitialiseEmptyFile(stream))
        loaded = Fail(ERROR_WRITE_FAULT);
    if (!loaded) {
        const DWORD code = GetLastError();
        CSFile_CloseHandle(stream);
        store->file = nullptr;
        return Fail(code);
    }
    RememberLoadedGroups(store);
    return TRUE;
}

// An existing file opened before its lock is taken, as the caller's user: a file whose content is kept
// and unchanged becomes the store without the lock or a read. A store that only reads is otherwise read
// from this stream under the lock (a writer replaces a file whole, so the stream has either the content
// before it or the one after it), and a missing or forbidden file fails as it would under the lock. A store
// that writes takes the locked way for everything else: its file may have to be made or initialised.
// TRUE or FALSE when the open was decided here, -1 when it takes the locked way.
int OpenWithoutLock(_CERT_STORE *store, const std::string &path, bool readOnly) {
    FILE *stream =
        CSFile_CreateFile(path.c_str(), readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    if (stream == kInvalidFile) return readOnly ? FALSE : -1;
    if (const StoreFileContent kept = KeptContent(path, stream); kept != nullptr && (readOnly || !kept->empty()))
        return TakeFileContent(store, stream, kept.get(), path);
    if (!readOnly) {
        CSFile_CloseHandle(stream);
        return -1;
    }
    StoreFileContent content;
    {
        FileLock lock(store);
        if (!lock.locked() || !ReadFileContent(stream, path, content)) {
            const DWORD code = GetLastError();
            CSFile_CloseHandle(stream);
            return Fail(code);
        }
    }
    return TakeFileContent(store, stream, content.get(), path);
}

// OpenFileNameStore: the lock, the delete flag, the disposition, the read-only fallback and the content.
BOOL OpenFileNameStore(_CERT_STORE *store, const std::string &path, bool withUser) {
    if (path.size() + 1 > kLongestPath) return Fail(ERROR_FILENAME_EXCED_RANGE);
    store->path = path;
    if (!NameStoreLock(store, path, withUser)) return FALSE;
    const DWORD flags = store->openFlags;
    const bool readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
    if ((flags & (CERT_STORE_DELETE_FLAG | CERT_STORE_CREATE_NEW_FLAG)) == 0) {
        if (const int opened = OpenWithoutLock(store, path, readOnly); opened >= 0) return opened;
    }
    FileLock lock(store);
    if (!lock.locked()) return FALSE;
    if ((flags & CERT_STORE_DELETE_FLAG) != 0) {
        DeleteStoreFile(path);
        return TRUE;
    }
    const DWORD disposition = Disposition(flags);
    // A store that only reads creates no file: a user's read-only machine member would otherwise make the
    // machine's store file his own, to write into later.
    const DWORD readDisposition = disposition == OPEN_ALWAYS ? OPEN_EXISTING : disposition;
    FILE *stream = readOnly ? CSFile_CreateFile(path.c_str(), GENERIC_READ, readDisposition)
                            : CSFile_CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, disposition);
    if (stream == kInvalidFile && !readOnly) {
        store->openFlags |= CERT_STORE_READONLY_FLAG;
        stream = CSFile_CreateFile(path.c_str(), GENERIC_READ, readDisposition);
    }
    if (stream == kInvalidFile) return FALSE;
    if ((flags & CERT_STORE_CREATE_NEW_FLAG) != 0) return TakeFileContent(store, stream, nullptr, path);
    StoreFileContent content;
    if (!ReadFileContent(stream, path, content)) {
        const DWORD code = GetLastError();
        CSFile_CloseHandle(stream);
        return Fail(code);
    }
    return TakeFileContent(store, stream, content.get(), path);
}

}  // namespace

_CERT_STORE *ReadStoreFileNow(_CERT_STORE *member) {
    _CERT_STORE *now = CreateStoreRecord(kStoreMemory, 0, 0, 0);
    if (now == nullptr) return nullptr;
    FILE *stream = CSFile_CreateFile(member->path.c_str(), GENERIC_READ, OPEN_EXISTING);
    if (stream == kInvalidFile) {
        // A file removed meanwhile holds nothing; one that cannot be read is not written over.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return now;
        const DWORD code = GetLastError();
        CloseStoreReference(now, CERT_CLOSE_STORE_FORCE_FLAG);
        return Fail(code);
    }
    StoreFileContent content;
    const BOOL loaded = ReadFileContent(stream, member->path, content) && LoadFileContent(now, *content, member->path);
    const DWORD code = GetLastError();
    CSFile_CloseHandle(stream);
    if (!loaded) {
        CloseStoreReference(now, CERT_CLOSE_STORE_FORCE_FLAG);
        return Fail(code);
    }
    return now;
}

namespace {

// The settings of a system store's name, as the caller wrote it.
DWORD StoreSettings(const std::string &utf8Name) {
    long value = 0;
    const std::string path = std::string(kSettingsRoot) + utf8Name + "\\settings";
    if (support_registry_get_long(path.c_str(), &value) != 0) return 0;
    return static_cast<DWORD>(value);
}

}  // namespace

BOOL OpenFileBackedStore(_CERT_STORE *store, const void *pvPara) {
    switch (store->kind) {
    case kStoreFile: {
        // The store keeps the caller's stream, also when the open fails (it is closed with the store).
        auto *stream = static_cast<FILE *>(const_cast<void *>(pvPara));
        store->file = stream;
        std::lock_guard lock(store->mutex);
        return ReadStoreStream(store, stream, std::string());
    }
    case kStorePkcs7:
        return OpenPkcs7Store(store, *static_cast<const CRYPT_DATA_BLOB *>(pvPara));
    case kStoreFileName: {
        std::string path;
        if (!ToUtf8(static_cast<const WCHAR *>(pvPara), path)) return FALSE;
        return OpenFileNameStore(store, path, true);
    }
    case kStoreSystemRegistry: {
        const bool machine = MachineLocation(store->openFlags);
        std::string path;
        if (!SystemStorePath(store->name, machine, path)) return FALSE;
        return OpenFileNameStore(store, path, !machine);
    }
    default:
        return Fail(ERROR_INVALID_PARAMETER);
    }
}

_CERT_STORE *OpenSystemStore(bool narrow, DWORD encoding, HCRYPTPROV provider, DWORD flags, const void *pvPara) {
    if (pvPara == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::string utf8Name;
    if (narrow) {
        utf8Name = static_cast<const char *>(pvPara);
    } else if (!ToUtf8(static_cast<const WCHAR *>(pvPara), utf8Name)) {
        return nullptr;
    }
    const DWORD settings = StoreSettings(utf8Name);
    const DWORD location = flags & CERT_SYSTEM_STORE_LOCATION_MASK;
    const bool single = (settings & (kSettingMachine | kSettingNoMachineMember)) != 0 ||
                        (location != 0 && location != CERT_SYSTEM_STORE_CURRENT_USER);
    DWORD memberFlags = flags;
    if ((settings & kSettingCreate) != 0) memberFlags &= ~CERT_STORE_OPEN_EXISTING_FLAG;
    if (MachineLocation(flags) || (settings & kSettingMachine) != 0)
        memberFlags = (memberFlags & ~CERT_SYSTEM_STORE_LOCATION_MASK) | CERT_SYSTEM_STORE_LOCAL_MACHINE;
    const LPCSTR kind = narrow ? CERT_STORE_PROV_SYSTEM_REGISTRY_A : CERT_STORE_PROV_SYSTEM_REGISTRY_W;

    OwnedStore collection(
        CertOpenStore(CERT_STORE_PROV_COLLECTION, encoding, provider, flags & ~CERT_STORE_DELETE_FLAG, nullptr));
    if (!collection) return nullptr;
    // The members take the default provider of their own; only the collection keeps the caller's.
    HCERTSTORE user = CertOpenStore(kind, encoding, 0, memberFlags, pvPara);
    if (user == nullptr) return Fail(GetLastError());
    const bool userReadOnly = (static_cast<_CERT_STORE *>(user)->openFlags & CERT_STORE_READONLY_FLAG) != 0;
    const BOOL added = CertAddStoreToCollection(collection.get(), user, userReadOnly ? 0 : 1, 0);
    const DWORD code = GetLastError();
    CertCloseStore(user, 0);
    if (!added) return Fail(code);
    if (!single) {
        const DWORD machineFlags = (memberFlags & ~CERT_SYSTEM_STORE_LOCATION_MASK & ~CERT_STORE_DELETE_FLAG) |
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG;
        // A machine member that is missing or does not read leaves the user's store alone.
        HCERTSTORE machine = CertOpenStore(kind, encoding, 0, machineFlags, pvPara);
        if (machine != nullptr) {
            CertAddStoreToCollection(collection.get(), machine, 0, 0);
            CertCloseStore(machine, 0);
        }
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<_CERT_STORE *>(collection.release());
}

}  // namespace zt::capi

using namespace zt::capi;

namespace {

BOOL EnumSystemStore(DWORD flags, void *pvArg, PFN_CERT_ENUM_SYSTEM_STORE pfnEnum) {
    if (pfnEnum == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    bool machine = false;
    if ((flags & CERT_SYSTEM_STORE_CURRENT_USER) != 0)
        machine = false;
    else if ((flags & CERT_SYSTEM_STORE_LOCAL_MACHINE) != 0)
        machine = true;
    else
        return Fail(ERROR_INVALID_PARAMETER);
    std::string directory;
    if (!StoreDirectory(machine, directory)) return Fail(ERROR_PATH_NOT_FOUND);
    DIR *folder = opendir(directory.c_str());
    // A folder that is not there holds no stores.
    if (folder == nullptr) return errno == ENOENT ? TRUE : Fail(ERROR_PATH_NOT_FOUND);
    std::vector<std::string> names;
    while (const dirent *entry = readdir(folder)) {
        const std::string name = entry->d_name;
        struct stat info {};
        if (name.empty() || name[0] == '.' || stat((directory + name).c_str(), &info) != 0 || S_ISDIR(info.st_mode) ||
            name.find(".sto") == std::string::npos || name.size() < 4)
            continue;
        names.push_back(name.substr(0, name.size() - 4));
    }
    closedir(folder);
    // Called without the folder open, so that a callback may open the stores it is told of.
    for (const std::string &name : names) pfnEnum(name.c_str(), 0, nullptr, nullptr, pvArg);
    return TRUE;
}

BOOL EnumSystemStoreLocation(DWORD flags, void *pvArg, PFN_CERT_ENUM_SYSTEM_STORE_LOCATION pfnEnum) {
    if (flags != 0 || pfnEnum == nullptr) return Fail(static_cast<DWORD>(E_INVALIDARG));
    if (!pfnEnum(L"CurrentUser", CERT_SYSTEM_STORE_CURRENT_USER, nullptr, pvArg) ||
        !pfnEnum(L"LocalMachine", CERT_SYSTEM_STORE_LOCAL_MACHINE, nullptr, pvArg))
        return Fail(0x20000001u);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

template <class Char>
BOOL AddEncodedToSystemStore(LPCSTR kind, const Char *name, const BYTE *bytes, DWORD length) {
    HCERTSTORE store = CertOpenStore(kind, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
    if (store == nullptr) return FALSE;
    BOOL done = CertAddEncodedCertificateToStore(store, kBothEncodings, bytes, length, CERT_STORE_ADD_REPLACE_EXISTING,
                                                 nullptr);
    DWORD code = GetLastError();
    if (!CertCloseStore(store, 0) && done) {
        done = FALSE;
        code = GetLastError();
    }
    SetLastError(code);
    return done;
}

}  // namespace

extern "C" {

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol) {
    return Guarded(__func__, nullptr, [&]() -> HCERTSTORE {
        return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, kBothEncodings, hProv, CERT_SYSTEM_STORE_CURRENT_USER,
                             szSubsystemProtocol);
    });
}

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol) {
    return Guarded(__func__, nullptr, [&]() -> HCERTSTORE {
        return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kBothEncodings, hProv, CERT_SYSTEM_STORE_CURRENT_USER,
                             szSubsystemProtocol);
    });
}

BOOL CertAddEncodedCertificateToSystemStoreA(LPCSTR szCertStoreName, const BYTE *pbCertEncoded, DWORD cbCertEncoded) {
    return Guarded(__func__, FALSE, [&] {
        return AddEncodedToSystemStore(CERT_STORE_PROV_SYSTEM_A, szCertStoreName, pbCertEncoded, cbCertEncoded);
    });
}

BOOL CertAddEncodedCertificateToSystemStoreW(LPCWSTR szCertStoreName, const BYTE *pbCertEncoded, DWORD cbCertEncoded) {
    return Guarded(__func__, FALSE, [&] {
        return AddEncodedToSystemStore(CERT_STORE_PROV_SYSTEM_W, szCertStoreName, pbCertEncoded, cbCertEncoded);
    });
}

BOOL CertEnumSystemStore(DWORD dwFlags, void * /*pvSystemStoreLocationPara*/, void *pvArg,
                         PFN_CERT_ENUM_SYSTEM_STORE pfnEnum) {
    return Guarded(__func__, FALSE, [&] {
        const BOOL done = EnumSystemStore(dwFlags, pvArg, pfnEnum);
        if (!done) TraceFailed(__func__);
        return done;
    });
}

BOOL CertEnumSystemStoreLocation(DWORD dwFlags, void *pvArg, PFN_CERT_ENUM_SYSTEM_STORE_LOCATION pfnEnum) {
    return Guarded(__func__, FALSE, [&] {
        const BOOL done = EnumSystemStoreLocation(dwFlags, pvArg, pfnEnum);
        if (!done) TraceFailed(__func__);
        return done;
    });
}

}  // extern "C"
