// What the directory readers' source files share: the handler context, the handlers each file defines
// for the function tables, and the small helpers several handlers use.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#include <winapi/types.h>

#include "support/supsys.h"
#include "support/ubimutex.h"

struct TSupportResource_;

// The handler context of all four modules (one per registered reader and one per duplicate).
struct TFat12Context_ {
    char *base_path;  // ends with "/"; null while a fat12 reader is not connected
    FILE *file;
    uint32_t long_names;
    uint64_t volume_serial;
    char *volume_label;  // null before a carrier is connected
    char *file_path;
    char *folder;
    char *item_path;  // the script reader's configuration item
    uint32_t path_owned;  // the base path is fixed at registration and copied into duplicates
    uint32_t machine;
    char nickname[SUPSYS_TEXT_BUFFER];
    char connect[SUPSYS_TEXT_BUFFER];
    uint32_t hsm;
    TUbiMutex_ *mutex;  // "fat12_lock" (fat12 and default only)
    uint32_t locked;
};

namespace zt::reader {

inline constexpr char kMutexName[] = "fat12_lock";
inline constexpr uint64_t kNoSerial = ~uint64_t{0};

// The shared catalogue "librdrfat12.cat".
extern TSupportResource_ kFat12Resource;

// Context life.
// The reader's context behind the opaque pointer the carrier layer hands back.
inline TFat12Context_ *Of(void *context) { return static_cast<TFat12Context_ *>(context); }

TFat12Context_ *NewContext();
void FreeContext(TFat12Context_ *context);
// Replaces an owned string; false (and the old value kept) when memory runs out.
bool ReplaceText(char **field, const char *text);
DWORD TakeLibraryReference();
void ReleaseLibraryReference();
DWORD OpenMutex(TFat12Context_ *context);

// Maps a file-system errno to the readers' result codes.
DWORD MapErrno(int error);
// The result code of a call that failed: its errno mapped, and a failure still when the errno maps to success.
DWORD FailedCallStatus(int error);
// A name usable as one path component: not empty, no "/", not "." or "..".
bool IsPathComponent(const char *name, size_t length);
// The short-name rule: at most 12 characters of A-Z, a-z, 0-9 and "-", at most one "." with at most three
// characters after it.
bool IsShortName(const char *name);

// Registration, duplication and connection (fat12_context.cpp).
DWORD RegisterDrive(void *, void *block);
DWORD RegisterHdimage(void *, void *block);
DWORD RegisterHsm(void *, void *block);
DWORD Unregister(void *context, void *block);
DWORD DuplicateWithMutex(void *context, void *block);
DWORD DuplicatePlain(void *context, void *block);
DWORD FreeHandlerContext(void *context, void *block);
DWORD LocalMachine(void *context, void *block);
DWORD Connect(void *context, void *block);
DWORD Disconnect(void *context, void *block);
DWORD ConnectCarrier(void *context, void *block);
DWORD DisconnectCarrier(void *context, void *block);

// Mounting (fat12_mount.cpp).
DWORD Mount(void *context, void *block);
DWORD Unmount(void *context, void *block);

// Folders and their enumerations (fat12_folders.cpp).
DWORD FolderOpen(void *context, void *block);
DWORD FolderClose(void *context, void *block);
DWORD FolderClear(void *context, void *block);
DWORD DirectEnumOpen(void *context, void *block);
DWORD DirectEnumNext(void *context, void *block);
DWORD DirectEnumClose(void *context, void *block);
DWORD SnapshotEnumOpen(void *context, void *block);
DWORD SnapshotEnumNext(void *context, void *block);
DWORD SnapshotEnumClose(void *context, void *block);

// Files (fat12_files.cpp).
DWORD FileOpen(void *context, void *block);
DWORD FileClose(void *context, void *block);
DWORD FileUnlink(void *context, void *block);
DWORD FileRead(void *context, void *block);
DWORD FileWrite(void *context, void *block);
DWORD FileChangeSize(void *context, void *block);
DWORD FileLength(void *context, void *block);

// Information and the drive group (fat12_info.cpp).
DWORD InfoNickname(void *context, void *block);
DWORD InfoName(void *context, void *block);
DWORD InfoInstance(void *context, void *block);
DWORD IdsHdimage(void *context, void *block);
DWORD IdsHsm(void *context, void *block);
DWORD IdsDefault(void *context, void *block);
DWORD FlagsA(void *context, void *block);
DWORD FlagsB(void *context, void *block);
DWORD FlagsC(void *context, void *block);
DWORD GroupFlags(void *context, void *block);
DWORD GetParam(void *context, void *block);
DWORD PasswordType(void *context, void *block);
DWORD TextInfo(void *context, void *block);
DWORD GroupEnumOpen(void *context, void *block);
DWORD GroupEnumNext(void *context, void *block);
DWORD GroupEnumClose(void *context, void *block);
// Where the drives' device nodes are looked for ("/dev"); tests point it at a folder of their own.
void SetDeviceFolder(const char *folder);

// The script reader (default_reader.cpp).
DWORD RegisterItem(void *, void *block);
DWORD CarrierType(void *context, void *block);
DWORD ScriptLock(void *context, void *block);
DWORD ScriptUnlock(void *context, void *block);
// How long a script may run before it is killed (5 s); tests that wait for the kill shorten it.
void SetScriptDeadline(int milliseconds);

// One run of an outside program, started by its argument vector (argv[0] its path) and never through a
// shell.
struct ProgramRun {
    const char *const *argv;
    const char *const *envp;  // null: the process's own environment
    bool asRealUser;  // drop to the process's real ids before the program starts
    bool capture;  // collect what the program writes to its standard output
    int deadlineMs;  // kill the program after this long; negative: wait for it
};
// The output collected is at most this long; the rest is read and dropped.
inline constexpr size_t kOutputLimit = 1024;
// The program's exit status, or -1 when it could not be started, was killed at its deadline or ended by a
// signal. `output` receives what was collected (emptied on -1).
int RunProgram(const ProgramRun &run, std::string *output);
// An absolute path naming a regular file that may be executed.
bool IsRunnable(const std::string &path);
// A string value of the configuration store; empty when missing or not a string.
std::string ConfigString(const std::string &path);

}  // namespace zt::reader
