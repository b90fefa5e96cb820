// The call's scratch arena: taking and giving back blocks, and wiping what was used.
#include "provider/arena.h"

#include <secmem/secmem.h>

#include <cstdint>

extern "C" {

void ScratchArenaInstall(_KV_CALL_CTX_ *ctx, ScratchArena *arena) {
    auto start = reinterpret_cast<uintptr_t>(arena->buffer);
    DWORD skipped = static_cast<DWORD>((8 - (start & 7)) & 7);
    arena->next = arena->buffer + skipped;
    arena->freeBytes = SCRATCH_ARENA_BUFFER_SIZE - skipped;
    arena->lowWater = SCRATCH_ARENA_BUFFER_SIZE;
    ctx->arena = arena;
}

void ScratchArenaWipe(_KV_CALL_CTX_ *ctx) {
    ScratchArena *arena = ctx->arena;
    if (arena == nullptr) return;
    // Temporaries may have held plain key values: the wipe must survive optimisation.
    zt::SecureWipe(arena->buffer, SCRATCH_ARENA_BUFFER_SIZE - arena->lowWater);
    ctx->arena = nullptr;
}

void *ScratchArenaTake(_KV_CALL_CTX_ *ctx, DWORD size) {
    ScratchArena *arena = ctx->arena;
    if (arena == nullptr || arena->freeBytes < size) return nullptr;
    void *block = arena->next;
    arena->next += size;
    arena->freeBytes -= size;
    if (arena->freeBytes < arena->lowWater) arena->lowWater = arena->freeBytes;
    return block;
}

void ScratchArenaGiveBack(_KV_CALL_CTX_ *ctx, DWORD size) {
    ScratchArena *arena = ctx->arena;
    arena->next -= size;
    arena->freeBytes += size;
}
}
