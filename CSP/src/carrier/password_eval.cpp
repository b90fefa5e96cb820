// Password evaluation: a container's password text turned into the 32 bytes of masked key material that protect
// its keys and make its password check value, by a salted fixed-cost construction over GOST R 34.11-2012 or
// GOST R 34.11-94, chosen by the container's hash parameter set.
#include <cstring>
#include <initializer_list>

#include <asn1rt/asn1rt.h>
#include <asn1rt/scoped_context.h>
#include <gost/gr3411_94.h>
#include <gost/keymaterial.h>
#include <gost/streebog.h>
#include <random/rndm.h>
#include <secmem/secmem.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier/password_eval.h"
#include "provider/hash.h"
#include "provider/params.h"

namespace {

constexpr DWORD kRoundsWithText = 1999;
constexpr DWORD kRoundsWithoutText = 1;
constexpr DWORD kKeyBytes = 32;
constexpr DWORD kStreebogBlock = 64;

// The starting chaining key of both variants. Existing containers open only under this exact value: it is a
// constant of the format, not a secret.
constexpr BYTE kK0[kKeyBytes] = {0x6E, 0x2B, 0x91, 0x3C, 0xD4, 0x07, 0xA5, 0x58, 0xF1, 0x1A, 0x63,
                                 0xBE, 0x29, 0x84, 0xC7, 0x0D, 0x52, 0xE9, 0x36, 0x7B, 0xA0, 0x15,
                                 0xCC, 0x48, 0x9F, 0x03, 0x6A, 0xD7, 0x21, 0xB4, 0x5E, 0x8F};

constexpr DWORD kStreebog256Arcs[] = {1, 2, 643, 7, 1, 1, 2, 2};
constexpr DWORD kStreebog512Arcs[] = {1, 2, 643, 7, 1, 1, 2, 3};

bool OidIs(const KV_OID *oid, const DWORD *arcs, DWORD count) {
    if (oid == nullptr || oid->count != count) return false;
    for (DWORD i = 0; i < count; ++i)
        if (oid->arcs[i] != arcs[i]) return false;
    return true;
}

const GostHashFunctions *HashSlots(_KV_CALL_CTX_ *ctx) {
    return ctx->provider != nullptr ? &ctx->provider->gostFunctions.hash : nullptr;
}

template <typename Fn>
Fn Slot(_KV_CALL_CTX_ *ctx, GOST_HASH_FN GostHashFunctions::*slot, Fn portable) {
    const GostHashFunctions *slots = HashSlots(ctx);
    return slots != nullptr && slots->*slot != nullptr ? reinterpret_cast<Fn>(slots->*slot) : portable;
}

struct Piece {
    const BYTE *data;
    DWORD length;
};

// The result as key material masked with the caller's generator: Kuznyechik takes an XOR mask, the others the
// additive one, as the cipher contexts made from it expect.
KeyMaterial *MakeKey(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const BYTE *value, ALG_ID algId) {
    const DWORD maskType = algId == CALG_GR3412_2015_K ? KEY_MASK_ADD2 : KEY_MASK_ADD32;
    return CreateUserKeyMaterial(ctx, generator, value, kKeyBytes, KEY_OPTION_MASK, maskType, nullptr, 0);
}

// One hash per call over the pieces in order; each variant supplies its own.
class Hasher {
public:
    virtual ~Hasher() = default;
    virtual bool Hash(std::initializer_list<Piece> pieces, BYTE *out) = 0;
};

class StreebogHasher : public Hasher {
public:
    StreebogHasher(_KV_CALL_CTX_ *ctx, StreebogState *state, const uint64_t *tables)
        : ctx_(ctx), state_(state), tables_(tables) {}
    bool Hash(std::initializer_list<Piece> pieces, BYTE *out) override {
        if (!Stribog_initStrbga(ctx_, CALG_GR3411_2012_256, state_, tables_)) return false;
        auto process = Slot<STREEBOG_PROCESS_FN>(ctx_, &GostHashFunctions::Stribog_process_c, Stribog_process_c);
        auto done = Slot<STREEBOG_DONE_FN>(ctx_, &GostHashFunctions::Stribog_done_c, Stribog_done_c);
        for (const Piece &p : pieces)
            if (p.length != 0 && !process(ctx_, HashSlots(ctx_), state_, p.data, p.length)) return false;
        DWORD length = 0;
        if (!done(ctx_, HashSlots(ctx_), state_, CALG_GR3411_2012_256, &length)) return false;
        std::memcpy(out, state_->digest, kKeyBytes);
        return true;
    }

private:
    _KV_CALL_CTX_ *ctx_;
    StreebogState *state_;
    const uint64_t *tables_;
};

class Gr3411Hasher : public Hasher {
public:
    Gr3411Hasher(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params) : ctx_(ctx), params_(params) {}
    bool Hash(std::initializer_list<Piece> pieces, BYTE *out) override {
        const auto *sbox = static_cast<const DataBlob *>(params_->tables);
        if (sbox == nullptr) return false;
        HContext *context = HContextCreateContext(ctx_, params_->second.startVector);
        if (context == nullptr) return false;
        const DWORD *tables = reinterpret_cast<const DWORD *>(sbox->data);
        auto update =
            Slot<GR3411_UPDATE_FN>(ctx_, &GostHashFunctions::HContextGR3411HashNative, HContextGR3411HashNative);
        auto value = Slot<GR3411_VALUE_FN>(ctx_, &GostHashFunctions::HContextGR3411GetHashValNative,
                                           HContextGR3411GetHashValNative);
        auto step = Slot<GR3411_STEP_FN>(ctx_, &GostHashFunctions::StepHashSLOW, StepHashSLOW);
        bool ok = true;
        for (const Piece &p : pieces)
            if (ok && p.length != 0)
                ok = update(ctx_, HashSlots(ctx_), p.data, p.length, &context->step, &tables, step);
        ok = ok && value(ctx_, HashSlots(ctx_), out, &context->step, &tables, step);
        HContextDestroyContext(ctx_, context);
        return ok;
    }

private:
    _KV_CALL_CTX_ *ctx_;
    const CRYPT_PARAMS *params_;
};

// The construction shared by both hashes; block is the hash's block length (the pads of the rounds are that
// long, K zero-extended), the final pads are always 32 bytes.
KeyMaterial *Construct(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, Hasher &hasher, DWORD block, const BYTE *P,
                       DWORD lengthP, const BYTE *S, DWORD lengthS, ALG_ID algId, DWORD N) {
    if (S == nullptr) lengthS = 0;
    if (P == nullptr) lengthP = 0;
    zt::SecretArray<BYTE, kKeyBytes> h0, k, r1, r2;
    zt::SecretArray<BYTE, kStreebogBlock> ipad, opad;
    bool ok = hasher.Hash({{S, lengthS}, {P, lengthP}}, h0.data());
    std::memcpy(k.data(), kK0, kKeyBytes);
    for (DWORD round = 0; ok && round <= N; ++round) {
        for (DWORD i = 0; i < block; ++i) {
            const BYTE x = i < kKeyBytes ? k[i] : 0;
            ipad[i] = x ^ 0x36;
            opad[i] = x ^ 0x5C;
        }
        ok = hasher.Hash({{ipad.data(), block}, {h0.data(), kKeyBytes}, {opad.data(), block}, {h0.data(), kKeyBytes}},
                         k.data());
    }
    if (ok) {
        for (DWORD i = 0; i < kKeyBytes; ++i) {
            ipad[i] = k[i] ^ 0x36;
            opad[i] = k[i] ^ 0x5C;
        }
        ok = hasher.Hash({{ipad.data(), kKeyBytes}, {S, lengthS}, {opad.data(), kKeyBytes}, {P, lengthP}}, r1.data()) &&
             hasher.Hash({{r1.data(), kKeyBytes}}, r2.data());
    }
    KeyMaterial *key = ok ? MakeKey(ctx, generator, r2.data(), algId) : nullptr;
    if (key == nullptr) rSetLastError(ctx, NTE_BAD_HASH_STATE);
    return key;
}

}  // namespace

KeyMaterial *EvaluatePassWord_Stribog(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const BYTE *P, DWORD lengthP,
                                      const BYTE *S, DWORD lengthS, ALG_ID algId, DWORD N) {
    if (generator == nullptr) {
        rSetLastError(ctx, NTE_BAD_PROVIDER);
        return nullptr;
    }
    CRYPT_PARAMS *params = connect_container_lpcrypt_params(ctx, CRYPT_PARAMS_KIND_HASH_2012_256, nullptr);
    const uint64_t *tables = params != nullptr ? CryptParamsStreebogTables(params) : nullptr;
    if (tables == nullptr) {
        rSetLastError(ctx, NTE_BAD_HASH_STATE);
        return nullptr;
    }
    StreebogState *state = CreateStrbgaContext(ctx, CALG_GR3411_2012_256, tables);
    if (state == nullptr) return nullptr;
    StreebogHasher hasher(ctx, state, tables);
    KeyMaterial *key = Construct(ctx, generator, hasher, kStreebogBlock, P, lengthP, S, lengthS, algId, N);
    DestroyStrbgaContext(ctx, state);
    return key;
}

KeyMaterial *EvaluatePassWord(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const BYTE *P, DWORD lengthP, const BYTE *S,
                              DWORD lengthS, CRYPT_PARAMS *hashParams, ALG_ID algId, DWORD N) {
    if (generator == nullptr) {
        rSetLastError(ctx, NTE_BAD_PROVIDER);
        return nullptr;
    }
    if (hashParams == nullptr || hashParams->tables == nullptr || hashParams->second.startVector == nullptr) {
        rSetLastError(ctx, NTE_BAD_HASH_STATE);
        return nullptr;
    }
    Gr3411Hasher hasher(ctx, hashParams);
    return Construct(ctx, generator, hasher, GR3411_BLOCK, P, lengthP, S, lengthS, algId, N);
}

KeyMaterial *EvaluateTxtPassWord(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const char *password, const BYTE *salt,
                                 DWORD saltLength, CRYPT_PARAMS *hashParams, ALG_ID algId) {
    if (generator == nullptr) {
        rSetLastError(ctx, NTE_BAD_PROVIDER);
        return nullptr;
    }
    ASN1ScopedContext codec;
    if (!codec.ready()) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    Asn132BitCharString text{};
    DWORD N = kRoundsWithoutText;
    if (password != nullptr) {
        if (rtCToUCSString(codec.get(), password, &text) == nullptr) {
            rSetLastError(ctx, NTE_NO_MEMORY);
            return nullptr;
        }
        N = kRoundsWithText;
    }
    const auto *P = reinterpret_cast<const BYTE *>(text.data);
    const DWORD lengthP = text.nchars * 4;
    const KV_OID *oid = hashParams != nullptr ? hashParams->oid : nullptr;
    KeyMaterial *key = OidIs(oid, kStreebog256Arcs, 8) || OidIs(oid, kStreebog512Arcs, 8)
                           ? EvaluatePassWord_Stribog(ctx, generator, P, lengthP, salt, saltLength, algId, N)
                           : EvaluatePassWord(ctx, generator, P, lengthP, salt, saltLength, hashParams, algId, N);
    // The code units are the password itself.
    if (text.data != nullptr) zt::SecureWipe(text.data, lengthP);
    return key;
}
