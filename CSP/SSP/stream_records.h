// A body written as stream records through the package's table, as its callers write it: up to kRecordsPerCall
// records laid out for one EncryptMessage, which protects them side by side where the suite allows.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include <winapi/sspi.h>

namespace zt::ssp {

// The most records one EncryptMessage or DecryptMessage call is given.
inline constexpr size_t kRecordsPerCall = 16;
// Room for that many records of the longest fragment (a 5-byte header and 2^14 + 2048 bytes), as a reader holds
// received bytes for one DecryptMessage.
inline constexpr size_t kRecordsReceiveRoom = kRecordsPerCall * (5 + 0x4800);

// Protects size bytes as records through the table's EncryptMessage, kRecordsPerCall to a call, and hands each call's
// header, data and trailer buffers, in order and as long as the package wrote them, to `written`; false from it stops
// with SEC_E_INTERNAL_ERROR. Empty data makes one empty record when emptyRecord is set, none otherwise.
SECURITY_STATUS SealInRecords(PSecurityFunctionTableA table, CtxtHandle *context, const unsigned char *data,
                              size_t size, bool emptyRecord,
                              const std::function<bool(std::span<const SecBuffer>)> &written);

// Appends the bytes of the buffers, in order.
void AppendBuffers(std::span<const SecBuffer> buffers, std::vector<unsigned char> *out);

}  // namespace zt::ssp
