// Thread-safe texts of errno values, kept in a per-thread buffer.
#include "support/strerror.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kBufferSize = 1100;

pthread_key_t buffer_key;
pthread_once_t buffer_key_once = PTHREAD_ONCE_INIT;

void make_buffer_key() { pthread_key_create(&buffer_key, free); }

// Copes with both flavours of strerror_r: the GNU one may return a static text instead of filling buf.
[[maybe_unused]] const char *strerror_result(int rc, char *) { return rc == 0 ? nullptr : "Unknown error"; }
[[maybe_unused]] const char *strerror_result(const char *text, char *) { return text; }

}  // namespace

extern "C" const char *support_strerror(int error) {
    pthread_once(&buffer_key_once, make_buffer_key);
    char *buffer = static_cast<char *>(pthread_getspecific(buffer_key));
    if (!buffer) {
        buffer = static_cast<char *>(malloc(kBufferSize));
        if (!buffer) return "Unknown error (strerror - no memory)";
        if (pthread_setspecific(buffer_key, buffer) != 0) {
            free(buffer);
            return "Unknown error (strerror - no memory)";
        }
    }
    buffer[kBufferSize - 1] = '\0';
    const char *text = strerror_result(strerror_r(error, buffer, kBufferSize - 1), buffer);
    if (text && text != buffer) {
        strncpy(buffer, text, kBufferSize - 1);
        buffer[kBufferSize - 1] = '\0';
    }
    return buffer;
}
