// Random key-container names drawn from the operating system's random source.
#include "capiaux/container_names.h"

#include <cerrno>
#include <cstdlib>
#include <cwchar>

#include <sys/random.h>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "refusal.h"

namespace {

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;
// The largest multiple of the alphabet size that a byte can hold: bytes from it up are drawn again, so
// that every character is equally likely.
constexpr unsigned kAcceptBelow = 256 / kAlphabetSize * kAlphabetSize;

bool RandomBytes(unsigned char *buffer, size_t length) {
    for (size_t done = 0; done < length;) {
        const ssize_t got = getrandom(buffer + done, length - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

bool FillRandomCharacters(WCHAR *out, DWORD count) {
    unsigned char pool[64];
    size_t used = sizeof pool;
    for (DWORD i = 0; i < count;) {
        if (used == sizeof pool) {
            if (!RandomBytes(pool, sizeof pool)) return false;
            used = 0;
        }
        const unsigned char byte = pool[used++];
        if (byte < kAcceptBelow) out[i++] = static_cast<WCHAR>(kAlphabet[byte % kAlphabetSize]);
    }
    return true;
}

}  // namespace

extern "C" WCHAR *GenerateRandomContName(const WCHAR *prefix, DWORD count) {
    if (prefix == nullptr || count == 0) {
        return zt::capiaux::Refuse<WCHAR *>(ERROR_INVALID_PARAMETER);
    }
    const size_t prefixLength = wcslen(prefix);
    auto *name = static_cast<WCHAR *>(malloc((prefixLength + count + 1) * sizeof(WCHAR)));
    if (name == nullptr) {
        return zt::capiaux::Refuse<WCHAR *>(NTE_NO_MEMORY);
    }
    wmemcpy(name, prefix, prefixLength);
    if (!FillRandomCharacters(name + prefixLength, count)) {
        free(name);
        return zt::capiaux::Refuse<WCHAR *>(NTE_FAIL);
    }
    name[prefixLength + count] = L'\0';
    return name;
}
