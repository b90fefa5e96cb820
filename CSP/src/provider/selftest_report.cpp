// The self-test report of provider parameter 145 (PP_SELFTEST): a run of the self-tests, the mask of the tests
// that failed beside the build value, and on request the run's result stored as the provider's self-test state.
#include <cstring>

#include <support/registry.h>
#include <winapi/errors.h>

#include "provider/tester.h"

namespace {

constexpr DWORD kReportBytes = 32;
constexpr DWORD kStoreFlag = 0x2;
constexpr DWORD kAllFailedFlag = 0x4;
constexpr DWORD kAllPassedFlag = 0x8;

}  // namespace

extern "C" {

BOOL GetSelfTestReport(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD *length, DWORD flags) {
    if (data == nullptr || *length < kReportBytes) {
        const bool query = data == nullptr;
        *length = kReportBytes;
        if (query) return TRUE;
        rSetLastError(ctx, ERROR_MORE_DATA);
        return FALSE;
    }
    long build = 0;
    if (support_registry_get_long("\\config\\Parameters\\PKZI_Build", &build) != 0) build = 0;
    DWORD word = TEST_OK;
    TesterPassGetFlags(ctx, TESTER_ALL_GROUPS, &word);
    if ((flags & kAllPassedFlag) != 0) word = TEST_OK;
    if ((flags & kAllFailedFlag) != 0) word = TEST_ZERO;
    const DWORD failed = (word & TEST_OK) ^ TEST_OK;
    bool stored = true;
    if ((flags & kStoreFlag) != 0) {
        // The store hands the word back reset; the report keeps its own copy.
        DWORD toStore = word;
        stored = StoreTesterFlags(ctx, &toStore) != FALSE;
    }
    const DWORD report[kReportBytes / 4] = {static_cast<DWORD>(build), 10003, 0, 4, 6, failed, 0, 0};
    std::memcpy(data, report, kReportBytes);
    *length = kReportBytes;
    if (build != 0 && stored && failed == 0) return TRUE;
    rSetLastError(ctx, NTE_BAD_SIGNATURE);
    return FALSE;
}

}  // extern "C"
