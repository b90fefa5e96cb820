// Per-call scratch memory: a stack of temporaries that lives on the entry point's own stack, so that
// arithmetic temporaries need no heap allocation. Blocks are taken from the top and given back in
// reverse order; when the entry point ends, every byte ever handed out is wiped.
#pragma once

#include "provider/callctx.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SCRATCH_ARENA_BUFFER_SIZE 16352u

typedef struct ScratchArena {
    BYTE buffer[SCRATCH_ARENA_BUFFER_SIZE];
    BYTE *next;
    DWORD freeBytes;
    DWORD lowWater;
} ScratchArena;

/* Prepares the arena and lends it to the call context. */
void ScratchArenaInstall(_KV_CALL_CTX_ *ctx, ScratchArena *arena);
/* Wipes every byte the arena handed out and takes it back from the call context. */
void ScratchArenaWipe(_KV_CALL_CTX_ *ctx);
/* Takes size bytes (8-byte multiples keep later blocks aligned); null when there is no arena or too little room. */
void *ScratchArenaTake(_KV_CALL_CTX_ *ctx, DWORD size);
/* Gives back the most recent block of size bytes. */
void ScratchArenaGiveBack(_KV_CALL_CTX_ *ctx, DWORD size);

#ifdef __cplusplus
}

static_assert(sizeof(ScratchArena) == 16368, "the arena is its buffer, a position and two counts");

namespace zt::provider {

// An arena block that goes back when it leaves scope, so blocks return in reverse order on every path.
class ScratchBlock {
public:
    ScratchBlock(_KV_CALL_CTX_ *ctx, DWORD size) : ctx_(ctx), size_(size), data_(ScratchArenaTake(ctx, size)) {}
    ~ScratchBlock() {
        if (data_ != nullptr) ScratchArenaGiveBack(ctx_, size_);
    }
    ScratchBlock(const ScratchBlock &) = delete;
    ScratchBlock &operator=(const ScratchBlock &) = delete;

    explicit operator bool() const { return data_ != nullptr; }
    template <class T>
    T *as() const {
        return static_cast<T *>(data_);
    }

private:
    _KV_CALL_CTX_ *ctx_;
    DWORD size_;
    void *data_;
};

// Lends a fresh arena to a call context for the life of the scope, as an entry point does.
class ScopedScratchArena {
public:
    explicit ScopedScratchArena(_KV_CALL_CTX_ *ctx) : ctx_(ctx) { ScratchArenaInstall(ctx_, &arena_); }
    ~ScopedScratchArena() { ScratchArenaWipe(ctx_); }
    ScopedScratchArena(const ScopedScratchArena &) = delete;
    ScopedScratchArena &operator=(const ScopedScratchArena &) = delete;
    ScratchArena &arena() { return arena_; }

private:
    _KV_CALL_CTX_ *ctx_;
    ScratchArena arena_;
};

}  // namespace zt::provider
#endif
