// The register generator: its field GF(2^32) and extension GF(2^32)[y]/(y^13 + y^9 + x), the forward and
// backward steps in the circular orientation, the jump-ahead phi_bit, and the generator's life in a container
// and in the session keys made there.
#include <cstring>

#include <gost/keymaterial.h>
#include <provider/container_record.h>
#include <provider/pool_secret.h>
#include <provider/session_key.h>
#include <secmem/secmem.h>

#include "gf32.h"
#include "random/prsg.h"
#include "random/reg13.h"

namespace {

constexpr int kWords = REG13_WORDS;
// Multiplication by x^-1: shift left and fold the coefficient of x^0 back as x^-1.
constexpr DWORD kInverseReduction = 0xB5979DABu;

using Field = zt::random::Gf32<0xDACBCED5u>;

constexpr DWORD TimesInverseX(DWORD a) { return (a << 1) ^ ((a & 0x80000000u) != 0 ? kInverseReduction : 0u); }

// Folds coefficients top .. 13 down with y^13 = y^9 + x.
void Reduce(DWORD *t, int top) {
    for (int k = top; k >= kWords; --k) {
        t[k - kWords + 9] ^= t[k];
        t[k - kWords] ^= Field::TimesX(t[k]);
        t[k] = 0;
    }
}

void SquareElement(DWORD *v) {
    DWORD t[2 * kWords - 1] = {};
    for (int i = 0; i < kWords; ++i) t[2 * i] = Field::Square(v[i]);
    Reduce(t, 2 * kWords - 2);
    std::memcpy(v, t, kWords * sizeof(DWORD));
    zt::SecureWipe(t, sizeof t);
}

void TimesY(DWORD *v) {
    const DWORD top = v[kWords - 1];
    for (int i = kWords - 1; i > 0; --i) v[i] = v[i - 1];
    v[0] = Field::TimesX(top);
    v[9] ^= top;
}

void MultiplyElements(DWORD *w, const DWORD *v) {
    DWORD t[2 * kWords - 1] = {};
    for (int i = 0; i < kWords; ++i)
        for (int j = 0; j < kWords; ++j) t[i + j] ^= Field::Multiply(w[i], v[j]);
    Reduce(t, 2 * kWords - 2);
    std::memcpy(w, t, kWords * sizeof(DWORD));
    zt::SecureWipe(t, sizeof t);
}

DWORD *Words(REG13Generator *g) { return reinterpret_cast<DWORD *>(g->words->data); }
const DWORD *Words(const REG13Generator *g) { return reinterpret_cast<const DWORD *>(g->words->data); }

// The index of word 0 in the circular orientation at a position.
DWORD CircularIndex(uint64_t position) { return static_cast<DWORD>((kWords - position % kWords) % kWords); }

// One forward step from index c; returns the new index, whose word is the output.
DWORD StepForward(DWORD *w, DWORD c) {
    const DWORD j = c == 0 ? kWords - 1 : c - 1;
    w[(c + 8) % kWords] ^= w[j];
    w[j] = Field::TimesX(w[j]);
    return j;
}

// One backward step from index c; returns the new index, whose word is the output.
DWORD StepBackward(DWORD *w, DWORD c) {
    const DWORD s = TimesInverseX(w[c]);
    w[(c + 9) % kWords] ^= s;
    c = (c + 1) % kWords;
    w[(c + 12) % kWords] = s;
    return c;
}

void Rotate(DWORD *w, DWORD rotation) {
    DWORD t[kWords];
    LtoR(t, w, rotation);
    std::memcpy(w, t, sizeof t);
    zt::SecureWipe(t, sizeof t);
}

void ToCircular(REG13Generator *g) {
    if ((g->flags & REG13_CIRCULAR) == 0) Rotate(Words(g), CircularIndex(g->position));
    g->flags |= REG13_CIRCULAR;
}

void ToLinear(REG13Generator *g) {
    if ((g->flags & REG13_CIRCULAR) != 0) Rotate(Words(g), (kWords - CircularIndex(g->position)) % kWords);
    g->flags &= static_cast<BYTE>(~REG13_CIRCULAR);
}

REG13Generator *NewGenerator(_KV_CALL_CTX_ *ctx, DataBlob *words) {
    if (words == nullptr) return nullptr;
    auto *g = static_cast<REG13Generator *>(rAllocMemory(ctx, sizeof(REG13Generator), KV_POOL_DATA));
    if (g == nullptr) {
        DestroyDataBlob(ctx, words);
        return nullptr;
    }
    std::memset(g, 0, sizeof *g);
    g->RegMakeData = RegMakeData;
    g->words = words;
    return g;
}

void CopyState(REG13Generator *to, const REG13Generator *from) {
    std::memcpy(Words(to), Words(from), kWords * sizeof(DWORD));
    to->flags = from->flags;
    to->position = from->position;
}

}  // namespace

extern "C" {

void LtoR(DWORD *destination, const DWORD *source, DWORD rotation) {
    for (DWORD i = 0; i < kWords; ++i) destination[i] = source[(i + kWords - rotation % kWords) % kWords];
}

void phi_bit(DWORD *words, uint64_t a) {
    if (a == 0) return;
    DWORD v[kWords] = {Field::One};
    for (int bit = 63 - __builtin_clzll(a); bit >= 0; --bit) {
        SquareElement(v);
        if (((a >> bit) & 1u) != 0) TimesY(v);
    }
    MultiplyElements(words, v);
    zt::SecureWipe(v, sizeof v);
}

BOOL Reg13Init(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *seed, REG13Generator *generator) {
    if (seed == nullptr || generator == nullptr || generator->words == nullptr) return FALSE;
    PRSGenerator *random = PRSGForCall(ctx, container != nullptr ? container->generator : nullptr);
    DWORD *w = Words(generator);
    std::memset(w, 0, kWords * sizeof(DWORD));
    std::memcpy(w, seed, REG13_SEED_BYTES);
    if (random == nullptr || !random->MakeRandom(ctx, random, reinterpret_cast<BYTE *>(w + 8), 8, 0)) {
        zt::SecureWipe(w, kWords * sizeof(DWORD));
        return FALSE;
    }
    w[10] = 1;
    DWORD c = 0;
    for (DWORD i = 0; i < REG13_INIT_STEPS; ++i) c = StepForward(w, c);
    generator->flags = REG13_CIRCULAR;
    generator->position = 0;
    return TRUE;
}

BOOL CreateREG13RND(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *seed) {
    if (container == nullptr || container->registerGenerator != nullptr) return FALSE;
    REG13Generator *g = NewGenerator(ctx, CreateDataBlob(ctx, nullptr, kWords * sizeof(DWORD), KV_POOL_DATA, 1, 0));
    if (g == nullptr) return FALSE;
    if (!Reg13Init(ctx, container, seed, g)) {
        REG13Done(ctx, g);
        return FALSE;
    }
    container->registerGenerator = g;
    return TRUE;
}

BOOL InitREG13RND(_KV_CALL_CTX_ *ctx, const REG13Generator *source, CRYPT_KEY_OBJECT *key) {
    CRYPT_SESSION_KEY *part = key != nullptr ? GostSessionPart(key) : nullptr;
    if (source == nullptr || source->words == nullptr || part == nullptr) return FALSE;
    if (auto *own = static_cast<REG13Generator *>(part->registerState)) {
        CopyState(own, source);
        return TRUE;
    }
    REG13Generator *g = NewGenerator(ctx, DuplicateDataBlob(ctx, source->words));
    if (g == nullptr) return FALSE;
    g->flags = source->flags;
    g->position = source->position;
    part->registerState = g;
    return TRUE;
}

void REG13Done(_KV_CALL_CTX_ *ctx, REG13Generator *generator) {
    if (generator == nullptr) return;
    DestroyDataBlob(ctx, generator->words);
    zt::provider::ReleasePoolSecret(ctx, generator, sizeof *generator, KV_POOL_DATA);
}

DWORD RegMakeData(_KV_CALL_CTX_ *, REG13Generator *generator, const REG13Generator *start, uint64_t a, DWORD *word,
                  DWORD *status) {
    if (generator == nullptr) return 0;
    const uint64_t b = generator->position;
    if (status != nullptr) *status = 0;
    if (a == b) {
        if (status != nullptr) *status = REG13_STATUS_ALREADY_THERE;
        return 1;
    }
    DWORD *w = Words(generator);
    DWORD out = 0;
    if (a > b && a - b >= REG13_JUMP_DISTANCE) {
        ToLinear(generator);
        phi_bit(w, a - b);
        out = w[0];
    } else if (a < b && b - a >= REG13_JUMP_DISTANCE && start != nullptr) {
        // Long moves back restart from the start generator, which stands at position 0.
        CopyState(generator, start);
        ToLinear(generator);
        phi_bit(w, a);
        out = w[0];
    } else {
        ToCircular(generator);
        DWORD c = CircularIndex(b);
        if (a > b) {
            for (uint64_t i = b; i < a; ++i) c = StepForward(w, c);
        } else {
            for (uint64_t i = a; i < b; ++i) c = StepBackward(w, c);
        }
        out = w[c];
    }
    generator->position = a;
    if (word != nullptr) *word = out;
    return 1;
}

}  // extern "C"
