// The record of a container's and carrier's parsed names: made empty, copied and freed. Parsing and building
// names come with the name grammar.
#include <winapi/errors.h>

#include <cstring>

#include "carrier/names.h"
#include "carrier/open_container.h"

namespace zt::carrier {

char *CopyText(_KV_CALL_CTX_ *ctx, const char *text) {
    if (text == nullptr) return nullptr;
    const size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(rAllocMemory(ctx, size, KV_POOL_DATA));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

}  // namespace zt::carrier

namespace {

// An owned copy of an optional text: false only when a text was there and could not be copied.
bool CopyOptional(_KV_CALL_CTX_ *ctx, const char *text, char **copy) {
    *copy = zt::carrier::CopyText(ctx, text);
    return text == nullptr || *copy != nullptr;
}

}  // namespace

carrier_names *carrier_names_new(_KV_CALL_CTX_ *ctx) {
    return static_cast<carrier_names *>(rAllocMemory(ctx, sizeof(carrier_names), KV_POOL_DATA));
}

void carrier_names_free(_KV_CALL_CTX_ *ctx, carrier_names *names) {
    if (names == nullptr) return;
    rFreeMemory(ctx, names->container_name, KV_POOL_DATA);
    rFreeMemory(ctx, names->folder, KV_POOL_DATA);
    rFreeMemory(ctx, names->media_unique, KV_POOL_DATA);
    rFreeMemory(ctx, names->reader_name, KV_POOL_DATA);
    rFreeMemory(ctx, names, KV_POOL_DATA);
}

DWORD carrier_names_copy(_KV_CALL_CTX_ *ctx, const carrier_names *names, carrier_names **copy) {
    if (names == nullptr || copy == nullptr) return ERROR_INVALID_PARAMETER;
    *copy = nullptr;
    carrier_names *made = carrier_names_new(ctx);
    if (made == nullptr) return NTE_NO_MEMORY;
    std::memcpy(made->carrier_type, names->carrier_type, sizeof made->carrier_type);
    made->flags = names->flags;
    made->name_crc = names->name_crc;
    if (!CopyOptional(ctx, names->reader_name, &made->reader_name) ||
        !CopyOptional(ctx, names->media_unique, &made->media_unique) ||
        !CopyOptional(ctx, names->folder, &made->folder) ||
        !CopyOptional(ctx, names->container_name, &made->container_name)) {
        carrier_names_free(ctx, made);
        return NTE_NO_MEMORY;
    }
    *copy = made;
    return 0;
}
