// A provider built as a shared library of its own for the tests: its getter returns a table of entry
// points that record their slot and arguments, hand out handles of their own, and fail on request.
// The tests reach its state through the exported test_provider_state().
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <capi/cspi.h>

struct TestProviderCall {
    unsigned slot;
    std::vector<ULONG_PTR> args;  // the slot's arguments in order, pointers as their addresses
};

struct TestProviderState {
    std::mutex mutex;
    bool recording = true;
    std::vector<TestProviderCall> calls;
    unsigned fail_slot = ~0u;  // this slot answers FALSE with fail_code
    DWORD fail_code = 0;
    bool fail_by_throwing = false;  // the fail slot throws std::runtime_error("test provider threw") instead
    DWORD fail_param = ~0u;  // when set, only the fail slot's calls with this parameter (or blob type) fail
    // Values that GetProvParam, GetKeyParam and ExportKey answer by slot and parameter (blob type), with
    // the size query and ERROR_MORE_DATA; a parameter without one answers TRUE and writes nothing.
    std::map<std::pair<unsigned, DWORD>, std::vector<BYTE>> values;
    // Records that GetProvParam enumerates by parameter: CRYPT_FIRST starts over, the end answers
    // ERROR_NO_MORE_ITEMS, and a size query gives the size of the record it would read.
    std::map<DWORD, std::vector<std::vector<BYTE>>> enumerations;
    size_t enumerated = 0;
    // The container extensions set with PP_CONTAINER_EXTENSION, as "oid critical hex-bytes".
    std::vector<std::string> extensions_set;
    // The 32-bit values given to SetKeyParam for the parameters whose value is one (KP_ALGID and the key
    // store request 0x800000FF), in call order.
    std::vector<std::pair<DWORD, DWORD>> key_words_set;
    // What the last CPAcquireContext was given.
    VTableProvStruc vtable{};
    std::string provider_name;
    std::string container;
    bool had_container = false;
    // The description the last CPSignHash or CPVerifySignature was given (the pointer dies with the call).
    std::wstring description;
    bool had_description = false;
    // The algorithms PP_ENUMALGS and PP_ENUMALGS_EX list, by provider name; a provider without an entry
    // lists none (ERROR_NO_MORE_ITEMS at once). Each context walks the list of its own provider.
    std::map<std::string, std::vector<ALG_ID>> algorithms;
    std::map<ULONG_PTR, std::pair<std::string, size_t>> walks;  // context: provider name, next index
    std::map<ULONG_PTR, DWORD> types;  // context: the provider type it was acquired with (PP_PROVTYPE)
    // How long CPAcquireContext waits before it answers, so that callers meet inside it.
    std::atomic<int> acquire_delay_ms{0};
    // Handles handed out and not yet taken back.
    std::atomic<ULONG_PTR> next_handle{0x1000};
    std::atomic<int> open_contexts{0}, open_keys{0}, open_hashes{0};

    void reset() {
        std::lock_guard lock(mutex);
        recording = true;
        calls.clear();
        fail_slot = ~0u;
        fail_code = 0;
        fail_by_throwing = false;
        fail_param = ~0u;
        values.clear();
        enumerations.clear();
        enumerated = 0;
        extensions_set.clear();
        key_words_set.clear();
        algorithms.clear();
        acquire_delay_ms = 0;
    }
    std::vector<TestProviderCall> take_calls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

// The slots by position, as the layer calls them.
enum TestProviderSlot : unsigned {
    kAcquireContext,
    kReleaseContext,
    kGetProvParam,
    kSetProvParam,
    kGenKey,
    kDestroyKey,
    kDeriveKey,
    kDuplicateKey,
    kExportKey,
    kGenRandom,
    kGetKeyParam,
    kGetUserKey,
    kImportKey,
    kSetKeyParam,
    kEncrypt,
    kDecrypt,
    kCreateHash,
    kDestroyHash,
    kDuplicateHash,
    kGetHashParam,
    kHashData,
    kHashSessionKey,
    kSetHashParam,
    kSignHash,
    kVerifySignature,
};

#define TEST_PROVIDER_GETTER "TestProvider_GetFunctionTable"
#define TEST_PROVIDER_NULL_GETTER "TestProvider_GetNoTable"
#define TEST_PROVIDER_STATE "test_provider_state"

typedef TestProviderState *(*TestProviderStateGetter)(void);
