// The fkchdimg module's functions called by id through its table, as the carrier frame calls them.
#pragma once

#include <stdint.h>

#include "fkc/fkc_cards.h"

namespace zt::fkc {

// ERROR_NOT_SUPPORTED for an id the table does not list.
inline DWORD CallFkchdimg(uint32_t id, void *block, void *context) {
    const TSupSysFunctionTable_ *table = fkchdimg_media_get_table();
    for (uint64_t i = 0; i < table->count; ++i)
        if (table->entries[i].id == id) return table->entries[i].handler(context, block);
    return ERROR_NOT_SUPPORTED;
}

}  // namespace zt::fkc
