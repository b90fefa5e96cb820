// The operating system's random source as a random-source module: silent, an engine module and good for
// the self-tests' periodic re-seed. Unlike the seed files it never runs out.
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include <support/supsys.h>
#include <winapi/errors.h>

#include "random/module_answers.h"
#include "random/rndm.h"

namespace {

constexpr DWORD kOsrngType = RNDM_TYPE_SILENT | RNDM_TYPE_ENGINE | RNDM_TYPE_PERIODIC;

DWORD osrng_nickname(void *, void *block) { return zt::random::AnswerNickname(block, "OSRNG"); }

DWORD osrng_name(void *, void *block) {
    static const char text[] = "Operating system random source";
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *answer = static_cast<TSupSysStringBlock_ *>(block);
    const size_t length = sizeof text - 1;
    if (answer->buffer != nullptr) {
        const size_t copied = answer->length < length ? answer->length : length;
        std::memcpy(answer->buffer, text, copied);
        answer->buffer[copied] = '\0';
    }
    answer->length = length;
    return 0;
}

DWORD osrng_type(void *, void *block) { return zt::random::AnswerType(block, kOsrngType); }

DWORD osrng_register(void *, void *block) { return block == nullptr ? ERROR_INVALID_PARAMETER : 0; }

// getrandom may return fewer bytes than asked or be interrupted by a signal: read until all are in.
DWORD osrng_random(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *request = static_cast<TSupSysRandomBlock_ *>(block);
    if (request->length != 0 && request->buffer == nullptr) return ERROR_INVALID_PARAMETER;
    uint64_t done = 0;
    while (done < request->length) {
        const ssize_t got = getrandom(request->buffer + done, request->length - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return NTE_PROVIDER_DLL_FAIL;
        }
        done += static_cast<uint64_t>(got);
    }
    return 0;
}

constexpr TSupSysFunction_ kFunctions[] = {
    {SUPSYS_FUN_INFO_NICKNAME, osrng_nickname},
    {SUPSYS_FUN_INFO_NAME, osrng_name},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_RANDOM_TYPE, osrng_type},
    {SUPSYS_FUN_REGISTER, osrng_register},
    {SUPSYS_FUN_RANDOM, osrng_random},
};
static_assert(supsys_table_sorted(kFunctions), "the dispatcher searches sorted tables");
const TSupSysFunctionTable_ kTable = {std::size(kFunctions), kFunctions};

}  // namespace

extern "C" const TSupSysFunctionTable_ *osrng_rndm_get_table(void) { return &kTable; }
