// One block of the context's cipher under the block conventions of each algorithm, resolved once per
// call so that the mode loops only call through (not part of the interface).
#pragma once

#include "gost/ccontext.h"

namespace zt::gost {

struct BlockCipher {
    DWORD n = 0;
    const void *key = nullptr;
    const void *mask = nullptr;
    const void *tables = nullptr;
    void (*transform)(const BlockCipher &, BYTE *) = nullptr;
    void operator()(BYTE *block) const { transform(*this, block); }
};

// False when the context's algorithm has no block transform or its key is not prepared.
bool EncryptorFor(const CContext *context, const void *cipherTables, BlockCipher *out);
bool DecryptorFor(const CContext *context, const void *cipherTables, BlockCipher *out);
// The GOST 28147-89 transform on the context's key, whatever the algorithm.
bool Gost28147EncryptorFor(const CContext *context, const void *cipherTables, BlockCipher *out);
bool Gost28147DecryptorFor(const CContext *context, const void *cipherTables, BlockCipher *out);

// Adds a processed length to the context's counters.
inline void CountData(CContext *context, DWORD length) {
    context->processed += length;
    if (!context->derivedKey) context->loadBytes += length;
}

}  // namespace zt::gost
