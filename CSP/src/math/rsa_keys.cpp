// The LibTomCrypt side of the RSA glue: the math descriptor and raw RSA key bodies.
#define LTM_DESC
#include <tomcrypt.h>

#include <secmem/secmem.h>

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "math/rsa.h"
#include "provider/arena.h"

namespace {

thread_local _KV_CALL_CTX_ *threadCallContext = nullptr;

// One of our routines under the call context, with a scratch arena where the context has none.
template <class Routine>
int WithArena(_KV_CALL_CTX_ *ctx, Routine routine) {
    if (ctx->arena != nullptr) return routine(ctx);
    zt::provider::ScopedScratchArena arena(ctx);
    return routine(ctx);
}

// Runs one of our routines under the call context the caller lent to this thread and maps its result; operands
// it does not take (-3) and a thread without a lent context go to LibTomMath's own routine.
template <class Ours, class Theirs>
int OnOurArithmetic(Ours ours, Theirs theirs) {
    _KV_CALL_CTX_ *ctx = threadCallContext;
    if (ctx != nullptr) {
        const int result = WithArena(ctx, ours);
        if (result == 0) return CRYPT_OK;
        if (result == -2) return CRYPT_MEM;
    }
    return theirs();
}

// The descriptor's exponentiation: odd moduli and non-negative operands run on our Montgomery arithmetic.
int DescriptorExptmod(void *g, void *x, void *p, void *y) {
    if (ltm_desc.compare_d(x, 0) != LTC_MP_GT) return ltm_desc.exptmod(g, x, p, y);
    return OnOurArithmetic([&](_KV_CALL_CTX_ *ctx) { return kv_exptmod_fast(ctx, g, x, p, y); },
                           [&] { return ltm_desc.exptmod(g, x, p, y); });
}

// The descriptor's inversion (the blinding of private-key operations inverts a fresh random number modulo
// N each time): odd moduli on our constant-time inversion.
int DescriptorInvmod(void *a, void *m, void *c) {
    return OnOurArithmetic([&](_KV_CALL_CTX_ *ctx) { return kv_invmod_fast(ctx, a, m, c); },
                           [&] { return ltm_desc.invmod(a, m, c); });
}

// A key field of `length` bytes: little-endian, zero-padded at the most significant end.
int WriteField(void *value, BYTE *field, DWORD length) {
    const unsigned long size = ltc_mp.unsigned_size(value);
    if (size > length) return CRYPT_BUFFER_OVERFLOW;
    std::memset(field, 0, length);
    const int err = ltc_mp.unsigned_write(value, field + (length - size));
    if (err != CRYPT_OK) return err;
    for (DWORD i = 0; i < length / 2; ++i) std::swap(field[i], field[length - 1 - i]);
    return CRYPT_OK;
}

// Through 64-bit words: the library's byte reader shifts the whole number once per byte, which made reading a
// key's seven integers most of the cost of loading it (a server loads its key for each handshake).
int ReadField(void *value, const BYTE *field, DWORD length) {
    std::vector<uint64_t> words((length + 7) / 8, 0);
    for (DWORD i = 0; i < length; ++i) words[i / 8] |= static_cast<uint64_t>(field[i]) << (8 * (i % 8));
    const int err = mp_read_unsigned_bin64(nullptr, value, words.data(), static_cast<int>(words.size()));
    zt::SecureWipe(words.data(), words.size() * sizeof(uint64_t));
    return err == 0 ? CRYPT_OK : CRYPT_MEM;
}

struct BodyLayout {
    DWORD n, h;
    DWORD offset(int field) const { return field == 0 ? 0 : n + (field - 1) * h; }
    DWORD length(int field) const { return (field == 0 || field == 6) ? n : h; }
};

// The seven integers of a private body in their order in it.
void PrivateFields(rsa_key *key, void **out[7]) {
    out[0] = &key->N;
    out[1] = &key->p;
    out[2] = &key->q;
    out[3] = &key->dP;
    out[4] = &key->dQ;
    out[5] = &key->qP;
    out[6] = &key->d;
}

bool Equal(void *a, void *b) { return ltc_mp.compare(a, b) == LTC_MP_EQ; }

// The checks that the integers of an imported private key belong together.
int CheckPrivateKey(const rsa_key *key) {
    void *t1, *p1, *q1, *lcm;
    int err = ltc_init_multi(&t1, &p1, &q1, &lcm, nullptr);
    if (err != CRYPT_OK) return err;
    bool consistent = false;
    do {
        if (ltc_mp.mul(key->p, key->q, t1) != CRYPT_OK || !Equal(t1, key->N)) break;
        if (ltc_mp.subi(key->p, 1, p1) != CRYPT_OK || ltc_mp.subi(key->q, 1, q1) != CRYPT_OK) break;
        if (ltc_mp.lcm(p1, q1, lcm) != CRYPT_OK || ltc_mp.mulmod(key->e, key->d, lcm, t1) != CRYPT_OK) break;
        if (ltc_mp.compare_d(t1, 1) != LTC_MP_EQ) break;
        if (ltc_mp.mpdiv(key->d, p1, nullptr, t1) != CRYPT_OK || !Equal(t1, key->dP)) break;
        if (ltc_mp.mpdiv(key->d, q1, nullptr, t1) != CRYPT_OK || !Equal(t1, key->dQ)) break;
        if (ltc_mp.mulmod(key->q, key->qP, key->p, t1) != CRYPT_OK || ltc_mp.compare_d(t1, 1) != LTC_MP_EQ) break;
        consistent = true;
    } while (false);
    ltc_deinit_multi(t1, p1, q1, lcm, nullptr);
    return consistent ? CRYPT_OK : CRYPT_ERROR;
}

// Private bodies that passed the checks above, by a digest of every byte the checks read (the body and the public
// exponent): a server imports its one key from its container for each handshake, and the checks were more than half
// of the import. Whether a body is consistent depends on those bytes alone, so a changed body never meets a
// remembered answer. Only digests are kept, never key material.
class CheckedBodies {
public:
    using Digest = std::array<unsigned char, 32>;

    static bool Of(const BYTE *body, DWORD publicExponent, DWORD n, Digest *digest) {
        hash_state state;
        const unsigned char exponent[4] = {
            static_cast<unsigned char>(publicExponent), static_cast<unsigned char>(publicExponent >> 8),
            static_cast<unsigned char>(publicExponent >> 16), static_cast<unsigned char>(publicExponent >> 24)};
        const bool ok = sha256_init(&state) == CRYPT_OK &&
                        sha256_process(&state, exponent, sizeof exponent) == CRYPT_OK &&
                        sha256_process(&state, body, RSA_PRIVATE_BODY_LENGTH(n)) == CRYPT_OK &&
                        sha256_done(&state, digest->data()) == CRYPT_OK;
        zt::SecureWipe(&state, sizeof state);
        return ok;
    }

    bool Contains(const Digest &digest) {
        std::lock_guard<std::mutex> hold(lock_);
        for (size_t i = 0; i < count_; ++i)
            if (entries_[i] == digest) return true;
        return false;
    }

    void Add(const Digest &digest) {
        std::lock_guard<std::mutex> hold(lock_);
        entries_[next_] = digest;
        next_ = (next_ + 1) % entries_.size();
        if (count_ < entries_.size()) ++count_;
    }

private:
    std::mutex lock_;
    std::array<Digest, 8> entries_{};
    size_t count_ = 0, next_ = 0;
};

CheckedBodies &Checked() {
    static CheckedBodies bodies;
    return bodies;
}

}  // namespace

extern "C" {

void init_LTM(void) {
    static_assert(sizeof(ltc_math_descriptor) == 416, "LibTomCrypt's math descriptor layout");
    ltc_mp = ltm_desc;
    ltc_mp.exptmod = DescriptorExptmod;
    ltc_mp.invmod = DescriptorInvmod;
}

void rsa_set_thread_call_context(_KV_CALL_CTX_ *ctx) { threadCallContext = ctx; }

int rsa_private_exptmod(_KV_CALL_CTX_ *ctx, const BYTE *in, unsigned long inLength, BYTE *out, unsigned long *outLength,
                        struct Rsa_key *key) {
    auto *record = reinterpret_cast<rsa_key *>(key);
    if (record == nullptr || in == nullptr || out == nullptr || outLength == nullptr) return CRYPT_INVALID_ARG;
    if (record->type != PK_PRIVATE) return CRYPT_PK_NOT_PRIVATE;
    const unsigned long size = ltc_mp.unsigned_size(record->N);
    if (ctx != nullptr && *outLength >= size && inLength <= 0xFFFFFFFFu && record->p != nullptr &&
        record->q != nullptr && record->dP != nullptr && record->dQ != nullptr && record->qP != nullptr) {
        void *const integers[7] = {record->N, record->e, record->p, record->q, record->dP, record->dQ, record->qP};
        switch (WithArena(ctx, [&](_KV_CALL_CTX_ *lent) {
            return kv_rsa_private_crt(lent, in, static_cast<DWORD>(inLength), out, static_cast<DWORD>(size), integers);
        })) {
        case 0:
            *outLength = size;
            return CRYPT_OK;
        case -2:
            return CRYPT_MEM;
        case -4:
            return CRYPT_PK_INVALID_SIZE;
        case -5:
            return CRYPT_ERROR;
        default:
            break;
        }
    }
    return rsa_exptmod(in, inLength, out, outLength, PK_PRIVATE, record);
}

int rsa_import_public_key(_KV_CALL_CTX_ *, const BYTE *body, DWORD publicExponent, DWORD n, struct Rsa_key *key) {
    if (body == nullptr || key == nullptr || n == 0) return CRYPT_INVALID_ARG;
    int err = ltc_init_multi(&key->e, &key->d, &key->N, &key->p, &key->q, &key->qP, &key->dP, &key->dQ, nullptr);
    if (err != CRYPT_OK) return err;
    key->type = PK_PUBLIC;
    if ((err = ReadField(key->N, body, n)) != CRYPT_OK || (err = ltc_mp.set_int(key->e, publicExponent)) != CRYPT_OK) {
        rsa_free(key);
        return err;
    }
    return CRYPT_OK;
}

int rsa_import_private_key(_KV_CALL_CTX_ *, const BYTE *body, DWORD publicExponent, DWORD n, struct Rsa_key *key) {
    if (body == nullptr || key == nullptr || n == 0) return CRYPT_INVALID_ARG;
    int err = ltc_init_multi(&key->e, &key->d, &key->N, &key->p, &key->q, &key->qP, &key->dP, &key->dQ, nullptr);
    if (err != CRYPT_OK) return err;
    key->type = PK_PRIVATE;
    void **fields[7];
    PrivateFields(key, fields);
    const BodyLayout layout{n, (n + 1) / 2};
    err = ltc_mp.set_int(key->e, publicExponent);
    for (int f = 0; f < 7 && err == CRYPT_OK; ++f)
        err = ReadField(*fields[f], body + layout.offset(f), layout.length(f));
    if (err == CRYPT_OK) {
        CheckedBodies::Digest digest{};
        const bool digested = CheckedBodies::Of(body, publicExponent, n, &digest);
        if (!digested || !Checked().Contains(digest)) {
            err = CheckPrivateKey(key);
            if (err == CRYPT_OK && digested) Checked().Add(digest);
        }
    }
    if (err != CRYPT_OK) rsa_free(key);
    return err;
}

int rsa_export_public_key(_KV_CALL_CTX_ *, const struct Rsa_key *key, DWORD n, BYTE *body, DWORD *publicExponent) {
    if (key == nullptr || body == nullptr || publicExponent == nullptr) return CRYPT_INVALID_ARG;
    const int err = WriteField(key->N, body, n);
    if (err != CRYPT_OK) return err;
    *publicExponent = static_cast<DWORD>(ltc_mp.get_int(key->e));
    return CRYPT_OK;
}

int rsa_export_private_key(_KV_CALL_CTX_ *, const struct Rsa_key *key, DWORD n, BYTE *body, DWORD *publicExponent) {
    if (key == nullptr || body == nullptr || publicExponent == nullptr || key->type != PK_PRIVATE)
        return CRYPT_INVALID_ARG;
    void **fields[7];
    PrivateFields(const_cast<rsa_key *>(key), fields);
    const BodyLayout layout{n, (n + 1) / 2};
    for (int f = 0; f < 7; ++f) {
        const int err = WriteField(*fields[f], body + layout.offset(f), layout.length(f));
        if (err != CRYPT_OK) {
            zt::SecureWipe(body, RSA_PRIVATE_BODY_LENGTH(n));
            return err;
        }
    }
    *publicExponent = static_cast<DWORD>(ltc_mp.get_int(key->e));
    return CRYPT_OK;
}

int rsa_copy_key(_KV_CALL_CTX_ *, struct Rsa_key *destination, const struct Rsa_key *source) {
    if (destination == nullptr || source == nullptr) return CRYPT_INVALID_ARG;
    void **to[] = {&destination->e, &destination->d,  &destination->N,  &destination->p,
                   &destination->q, &destination->qP, &destination->dP, &destination->dQ};
    for (void **slot : to)
        if (*slot != nullptr) ltc_mp.deinit(*slot);
    std::memset(destination, 0, sizeof(*destination));
    destination->type = source->type;
    void *const from[] = {source->e, source->d, source->N, source->p, source->q, source->qP, source->dP, source->dQ};
    for (int i = 0; i < 8; ++i) {
        const int err = ltc_mp.init_copy(to[i], from[i]);
        if (err != CRYPT_OK) {
            for (int j = 0; j < i; ++j) ltc_mp.deinit(*to[j]);
            std::memset(destination, 0, sizeof(*destination));
            return err;
        }
    }
    return CRYPT_OK;
}
}
