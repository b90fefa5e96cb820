// The user's confirmation before a certificate enters his root store file: the subject's display name
// and the SHA-1 thumbprint in catalogue message 2164, shown through the user-interface entry point
// "KvDisplayMessageEx". The question keys on the file, not on how a store names it, so a file-name store
// on the user's root.sto asks too; the machine's root store takes certificates without a question.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <support/memory.h>
#include <support/modules.h>
#include <support/resource.h>
#include <support/supsys.h>
#include <ui/message_window.h>
#include <winapi/errors.h>

#include "cert_stores.h"
#include "fail.h"
#include "store_files.h"
#include "codepage_copies.h"
#include "zovivira/capi.h"

SUPPORT_DEFINE_RESOURCE(ZOVIVIRA_STORE_RESOURCE, ZOVIVIRA_STORE_once_init, "zovodu.zez", "Zentaro");

namespace zt::capi {
namespace {

constexpr DWORD kConfirmationMessage = 2164;
constexpr uint16_t kConfirmationKind = 3;
constexpr size_t kLongestText = 1023;
constexpr DWORD kLibraryFlags = 17;
constexpr char kInterfaceLibrary[] = "libkvui.so";
constexpr char kDisplayEntry[] = "KvDisplayMessageEx";

// Resolved by name, the entry point is called through its own declaration with the whole record, so a screen
// that reads every field of it (the event routine too) reads what this caller wrote.
using DisplayEntry = decltype(&KvDisplayMessageEx);

// Looked up once per process; a library that cannot be loaded leaves the search to every loaded image,
// where the engine's own entry point is.
DisplayEntry Entry() {
    static std::once_flag once;
    static DisplayEntry entry = nullptr;
    std::call_once(once, [] {
        void *library = support_load_library_registry(kInterfaceLibrary, kLibraryFlags);
        entry = reinterpret_cast<DisplayEntry>(support_load_library_getaddr(library, kDisplayEntry));
    });
    return entry;
}

// A catalogue text is a format only when it holds exactly the two string conversions and no other.
bool TwoStringFormat(const std::string &format) {
    int strings = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (i + 1 < format.size() && format[i + 1] == '%') {
            ++i;
            continue;
        }
        if (i + 1 >= format.size() || format[i + 1] != 's') return false;
        ++strings;
        ++i;
    }
    return strings == 2;
}

std::string SubjectName(PCCERT_CONTEXT certificate) {
    const DWORD size = CertGetNameStringA(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (size <= 1) return std::string();
    std::string local(size, '\0');
    if (CertGetNameStringA(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, local.data(), size) != size)
        return std::string();
    char *utf8 = convert_to_from(local.c_str(), CP_ACP, CP_UTF8);
    if (utf8 == nullptr) return std::string();
    std::string name = utf8;
    std::free(utf8);
    return name;
}

// IsWarningConfirmed: true when the user accepts.
bool IsWarningConfirmed(PCCERT_CONTEXT certificate) {
    BYTE hash[20];
    DWORD hashSize = sizeof hash;
    if (!Sha1Thumbprint(certificate->pbCertEncoded, certificate->cbCertEncoded, hash)) return false;
    char thumbprint[41] = {};
    for (DWORD i = 0; i < hashSize; ++i) snprintf(thumbprint + 2 * i, 3, "%02X", hash[i]);
    char message[kLongestText + 1] = {};
    size_t length = sizeof message;
    if (support_resource_string(&ZOVIVIRA_STORE_RESOURCE, kConfirmationMessage, message, &length) != 0) return false;
    const std::string format(message, strnlen(message, sizeof message));
    if (!TwoStringFormat(format)) return false;
    const std::string name = SubjectName(certificate);
    char text[kLongestText + 1] = {};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(text, sizeof text, format.c_str(), name.c_str(), thumbprint);
#pragma GCC diagnostic pop
    support_wnd_language_update();
    // No owner window, the screen's own title, and no event: only the user closes this question.
    const KV_MESSAGE_RECORD request{
        0, static_cast<uint16_t>(support_wnd_language_get()), kConfirmationKind, nullptr, text, nullptr};
    const DisplayEntry entry = Entry();
    return entry != nullptr && entry(&request) == 0;
}

}  // namespace

bool IsUserRootFile(const _CERT_STORE *member) {
    if ((member->kind != kStoreFileName && member->kind != kStoreSystemRegistry) || member->path.empty()) return false;
    std::string directory;
    if (!StoreDirectory(false, directory)) return false;
    const std::string root = directory + "root.sto";
    struct stat mine {
    }, users{};
    if (stat(member->path.c_str(), &mine) == 0 && stat(root.c_str(), &users) == 0)
        return mine.st_dev == users.st_dev && mine.st_ino == users.st_ino;
    return member->path == root;
}

BOOL ConfirmRootWrite(_CERT_STORE *member, const void *certificateContext) {
    const DWORD code = GetLastError();
    if (!IsUserRootFile(member)) {
        SetLastError(code);
        return TRUE;
    }
    if (IsWarningConfirmed(static_cast<PCCERT_CONTEXT>(certificateContext))) {
        SetLastError(code);
        return TRUE;
    }
    return Fail(static_cast<DWORD>(E_ACCESSDENIED));
}

}  // namespace zt::capi
