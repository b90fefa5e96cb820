// Writing a body as stream records through the package's table.
#include "stream_records.h"

#include <algorithm>
#include <cstring>

namespace zt::ssp {

SECURITY_STATUS SealInRecords(PSecurityFunctionTableA table, CtxtHandle *context, const unsigned char *data,
                              size_t size, bool emptyRecord,
                              const std::function<bool(std::span<const SecBuffer>)> &written) {
    SecPkgContext_StreamSizes sizes{};
    SECURITY_STATUS status = table->QueryContextAttributesA(context, SECPKG_ATTR_STREAM_SIZES, &sizes);
    if (status != SEC_E_OK) return status;
    const size_t room = size_t{sizes.cbHeader} + sizes.cbMaximumMessage + sizes.cbTrailer;
    const size_t records = (size + sizes.cbMaximumMessage - 1) / sizes.cbMaximumMessage;
    std::vector<unsigned char> work(room * std::clamp<size_t>(records, 1, kRecordsPerCall));
    SecBuffer buffers[3 * kRecordsPerCall + 1];
    for (size_t at = 0, calls = 0; at < size || (calls == 0 && emptyRecord); ++calls) {
        size_t sets = 0;
        for (; sets < kRecordsPerCall && (at < size || (size == 0 && sets == 0)); ++sets) {
            const size_t length = std::min<size_t>(sizes.cbMaximumMessage, size - at);
            unsigned char *record = work.data() + sets * room;
            if (length != 0) std::memcpy(record + sizes.cbHeader, data + at, length);
            std::memset(record + sizes.cbHeader + length, 0, sizes.cbTrailer);
            buffers[3 * sets] = {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record};
            buffers[3 * sets + 1] = {static_cast<unsigned long>(length), SECBUFFER_DATA, record + sizes.cbHeader};
            buffers[3 * sets + 2] = {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sizes.cbHeader + length};
            at += length;
        }
        buffers[3 * sets] = {0, SECBUFFER_EMPTY, nullptr};
        SecBufferDesc message{SECBUFFER_VERSION, static_cast<unsigned long>(3 * sets + 1), buffers};
        if ((status = table->EncryptMessage(context, 0, &message, 0)) != SEC_E_OK) return status;
        if (!written(std::span<const SecBuffer>(buffers, 3 * sets))) return SEC_E_INTERNAL_ERROR;
    }
    return SEC_E_OK;
}

void AppendBuffers(std::span<const SecBuffer> buffers, std::vector<unsigned char> *out) {
    for (const SecBuffer &buffer : buffers) {
        const auto *start = static_cast<const unsigned char *>(buffer.pvBuffer);
        out->insert(out->end(), start, start + buffer.cbBuffer);
    }
}

}  // namespace zt::ssp
