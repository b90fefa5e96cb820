// Hashes computed by a reader with a display: the data goes to the reader, which shows it and answers the value
// only when the user confirms there. The reader answers the carrier-hash calls itself when the card module
// behind it does not.
#include <secmem/secmem.h>
#include <string.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include <algorithm>
#include <new>

#include "pcsc_reader_internal.h"
#include "pcsc_trace.h"

// The reader's own hash, handed to the carrier layer as the hash handle.
struct TReaderHash_ {
    uint8_t handle;  // what the reader answered at the start
    uint32_t algorithm;
    uint16_t finished;  // the value was read from the reader
    BYTE value[RDR_HASH_VALUE_MAX];
    uint64_t value_length;
};

namespace zt::pcsc {
namespace {

constexpr BYTE kHashClass = 0xF0;
constexpr BYTE kHashInstruction = 0x01;
constexpr BYTE kStart = 0x01;
constexpr BYTE kData = 0x02;
constexpr BYTE kFinish = 0x03;
constexpr uint64_t kMostData = 224;  // data bytes of one command
constexpr uint64_t kStartReceive = 10;
constexpr uint64_t kStatusWord = 2;
constexpr uint16_t kSwSuccess = 0x9000;
constexpr uint16_t kSwNotSupported = 0x6B00;
constexpr uint16_t kSwDeclined = 0x6600;

struct HashAlgorithm {
    DWORD id;
    BYTE code;
    uint64_t value_length;
};
constexpr HashAlgorithm kAlgorithms[] = {
    {CALG_SHA1, 2, 20},
    {CALG_GR3411, 1, 32},
    {CALG_GR3411_2012_256, 4, 32},
    {CALG_GR3411_2012_512, 5, 64},
};

const HashAlgorithm *FindAlgorithm(DWORD id) {
    for (const HashAlgorithm &algorithm : kAlgorithms)
        if (algorithm.id == id) return &algorithm;
    return nullptr;
}

BYTE CodeOf(const TReaderHash_ &hash) { return FindAlgorithm(hash.algorithm)->code; }

DWORD StatusResult(uint16_t statusWord) {
    switch (statusWord) {
    case kSwSuccess:
        return 0;
    case kSwNotSupported:
        return ERROR_NOT_SUPPORTED;
    case kSwDeclined:
        return SCARD_W_CANCELLED_BY_USER;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

// One reader command sent raw. On success *dataLength is what came before the status word; an answer shorter than
// a status word is refused like one the reader does not know.
DWORD Command(TPCSCContext_ *reader, const BYTE *command, uint64_t length, BYTE *answer, uint64_t capacity,
              uint64_t *dataLength) {
    TReaderTransport_ transport;
    pcsc_fill_transport(reader, nullptr, &transport);
    uint64_t received = capacity;
    if (const DWORD result = transport.SendAPDU(reader, command, length, answer, &received); result != 0) {
        Trace(DB_ERROR, "hash_reader", "reader command step %02X failed: 0x%x", command[3], result);
        return result;
    }
    if (received < kStatusWord) return ERROR_INVALID_PARAMETER;
    const uint16_t statusWord = static_cast<uint16_t>(answer[received - 2] << 8 | answer[received - 1]);
    if (const DWORD result = StatusResult(statusWord); result != 0) return result;
    *dataLength = received - kStatusWord;
    return 0;
}

// Finishes the hash on the reader once; later calls answer the kept value. A value of another length than the
// algorithm's is refused and leaves the hash unfinished, so nothing past the value field is ever written.
DWORD Finish(TPCSCContext_ *reader, TReaderHash_ &hash) {
    if (hash.finished) return 0;
    const BYTE command[] = {kHashClass, kHashInstruction, CodeOf(hash), kFinish, 0x01, hash.handle, 0x00};
    BYTE answer[RDR_HASH_VALUE_MAX + kStatusWord];
    const WipeOnExit wipe(answer);
    uint64_t length = 0;
    if (const DWORD result =
            Command(reader, command, sizeof(command), answer, hash.value_length + kStatusWord, &length);
        result != 0) {
        return result;
    }
    if (length != hash.value_length) return ERROR_INVALID_PARAMETER;
    memcpy(hash.value, answer, length);
    hash.finished = 1;
    return 0;
}

// Which calls the reader answers itself: those the module behind it does not perform, and only on a hash-showing
// reader. `passed` holds the module's answer.
bool ReaderHashes(const TPCSCContext_ *reader, DWORD passed) {
    return passed == ERROR_NOT_SUPPORTED && is_hash_reader(reader->reader_name);
}

}  // namespace

bool is_hash_reader(const char *name) {
    return name != nullptr &&
           (strstr(name, "NIMBREL Pellmark") != nullptr || strstr(name, "Nimbrel Pellmark") != nullptr);
}

DWORD HashInit(void *context, void *block) {
    TPCSCContext_ *reader = Of(context);
    if (reader == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD passed = PassToModule(reader, SUPSYS_FUN_HASH_INIT, block);
    if (!ReaderHashes(reader, passed)) return passed;
    auto *init = static_cast<TRdrHashInitBlock_ *>(block);
    if (init == nullptr) return ERROR_INVALID_PARAMETER;
    const HashAlgorithm *algorithm = FindAlgorithm(init->algid);
    if (algorithm == nullptr) return ERROR_NOT_SUPPORTED;
    const BYTE command[] = {kHashClass, kHashInstruction, algorithm->code, kStart, 0x00};
    BYTE answer[kStartReceive];
    uint64_t length = 0;
    if (const DWORD result = Command(reader, command, sizeof(command), answer, sizeof(answer), &length); result != 0)
        return result;
    if (length != 1) return ERROR_INVALID_PARAMETER;
    auto *made = new (std::nothrow) TReaderHash_{};
    if (made == nullptr) return NTE_NO_MEMORY;
    made->handle = answer[0];
    made->algorithm = algorithm->id;
    made->value_length = algorithm->value_length;
    init->handle = made;
    return 0;
}

DWORD HashData(void *context, void *block) {
    TPCSCContext_ *reader = Of(context);
    if (reader == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD passed = PassToModule(reader, SUPSYS_FUN_HASH_DATA, block);
    if (!ReaderHashes(reader, passed)) return passed;
    auto *data = static_cast<TRdrHashDataBlock_ *>(block);
    if (data == nullptr || data->handle == nullptr || (data->length != 0 && data->data == nullptr))
        return ERROR_INVALID_PARAMETER;
    data->taken = 0;
    auto &hash = *static_cast<TReaderHash_ *>(data->handle);
    if (hash.finished) return ERROR_INVALID_PARAMETER;
    const uint64_t n = std::min(data->length, kMostData);
    BYTE command[6 + kMostData];
    const WipeOnExit wipe(command);
    const BYTE header[] = {kHashClass, kHashInstruction, CodeOf(hash), kData, static_cast<BYTE>(n + 1), hash.handle};
    memcpy(command, header, sizeof(header));
    if (n != 0) memcpy(command + sizeof(header), data->data, n);
    BYTE answer[kStatusWord];
    uint64_t length = 0;
    if (const DWORD result = Command(reader, command, sizeof(header) + n, answer, sizeof(answer), &length); result != 0)
        return result;
    data->taken = n;
    return 0;
}

DWORD HashValue(void *context, void *block) {
    TPCSCContext_ *reader = Of(context);
    if (reader == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD passed = PassToModule(reader, SUPSYS_FUN_HASH_GETVAL, block);
    if (!ReaderHashes(reader, passed)) return passed;
    auto *value = static_cast<TRdrHashValueBlock_ *>(block);
    if (value == nullptr || value->handle == nullptr) return ERROR_INVALID_PARAMETER;
    auto &hash = *static_cast<TReaderHash_ *>(value->handle);
    if (const DWORD result = Finish(reader, hash); result != 0) return result;
    memcpy(value->value, hash.value, hash.value_length);
    value->length = hash.value_length;
    return 0;
}

// The reader always closes its hash: one never finished is finished here, and the state goes in every case (it
// holds a value of data the user was shown, no secret).
DWORD HashDestroy(void *context, void *block) {
    TPCSCContext_ *reader = Of(context);
    if (reader == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD passed = PassToModule(reader, SUPSYS_FUN_HASH_DESTROY, block);
    if (!ReaderHashes(reader, passed)) return passed;
    auto *hash = static_cast<TReaderHash_ *>(block);
    if (hash == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD result = Finish(reader, *hash);
    delete hash;
    return result;
}

}  // namespace zt::pcsc
