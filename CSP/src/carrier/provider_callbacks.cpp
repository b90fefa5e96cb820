// The provider's callbacks for readers: the constant table of eight entry points a reader receives at every full
// applet selection, with the context that brings each call back to the container it serves, and the hash,
// HMAC and random services among them. The provider's functions are reached only through the container's slots.
#include <cstring>

#include <support/lasterror.h>
#include <support/rdr.h>
#include <winapi/errors.h>

#include "carrier/authentication.h"
#include "carrier/messages.h"
#include "carrier/open_container.h"
#include "carrier/provider_callbacks.h"
#include "carrier/reader_calls.h"
#include "gost/keymaterial.h"
#include "provider/hmac.h"
#include "random/prsg.h"

namespace {

using ComputeFullHashFn = DWORD (*)(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, ALG_ID, const BYTE *, DWORD, BYTE *, DWORD *);
using HmacFn = BOOL (*)(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, const KeyMaterial *, ALG_ID, const KV_DATA_PIECE *, DWORD,
                        BYTE *, DWORD *);

constexpr size_t kRequiredEntries = 6;

// What the callbacks pass on to the provider is 32 bits wide: a longer length is refused, not cut.
bool Fits(uint64_t length) { return length <= 0xFFFFFFFFu; }

struct Unpacked {
    _KV_CALL_CTX_ *ctx;
    current_params *params;
    _CRYPT_CONTAINER_ *container;
};

Unpacked Unpack(const TRdrProviderContext_ &context) {
    return {reinterpret_cast<_KV_CALL_CTX_ *>(context.words[0]), reinterpret_cast<current_params *>(context.words[1]),
            reinterpret_cast<_CRYPT_CONTAINER_ *>(context.words[2])};
}

template <typename Fn>
Fn Slot(const _CRYPT_CONTAINER_ *container, KvCCarrierCallbackSlot slot) {
    return reinterpret_cast<Fn>(container->callbacks[slot]);
}

uint64_t Entry(auto function) { return reinterpret_cast<uint64_t>(reinterpret_cast<void *>(function)); }

}  // namespace

namespace zt::carrier {

const TRdrProviderCallbacks_ &CarrierProviderCallbacks() {
    static const TRdrProviderCallbacks_ table = {{
        Entry(&Carrier_Encrypt),
        Entry(&Carrier_Decrypt),
        Entry(&Carrier_ComputeMac),
        Entry(&Carrier_GetCachedPassword),
        Entry(&Carrier_ShowMessage),
        Entry(&Carrier_ComputeHash),
        Entry(&Carrier_ComputeHMAC),
        Entry(&Carrier_GenRandom),
    }};
    return table;
}

}  // namespace zt::carrier

DWORD car_set_provider_callbacks(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                 const void *table) {
    const auto *callbacks = static_cast<const TRdrProviderCallbacks_ *>(table);
    if (params == nullptr || callbacks == nullptr) return ERROR_INVALID_PARAMETER;
    for (size_t i = 0; i < kRequiredEntries; ++i)
        if (callbacks->words[i] == 0) return ERROR_INVALID_PARAMETER;
    if ((params->reader_state & READER_APPLET) == 0) {
        if (const DWORD rc = crdr_select_applet(ctx, container, params, params->applet_index); rc != 0) return rc;
    }
    const TRdrProviderContext_ context = {{reinterpret_cast<uint64_t>(ctx), reinterpret_cast<uint64_t>(params),
                                           reinterpret_cast<uint64_t>(container), 0, 0}};
    return zt::carrier::ReaderRounds(ctx, container, params, 0, [&](zt::carrier::RoundEnd *) {
        return rdr_set_provider_callbacks(params->reader, callbacks, context);
    });
}

DWORD Carrier_ComputeHash(ALG_ID algId, const BYTE *data, uint64_t length, BYTE *value, uint64_t *valueLength,
                          TRdrProviderContext_ context) {
    const Unpacked call = Unpack(context);
    if (call.ctx == nullptr || call.container == nullptr || data == nullptr || length == 0 || value == nullptr ||
        valueLength == nullptr || !Fits(length) || !Fits(*valueLength))
        return ERROR_INVALID_PARAMETER;
    auto hash = Slot<ComputeFullHashFn>(call.container, KVC_CALLBACK_COMPUTE_FULL_HASH);
    if (hash == nullptr) return NTE_FAIL;
    DWORD size = static_cast<DWORD>(*valueLength);
    if (const DWORD rc = hash(call.ctx, call.container, algId, data, static_cast<DWORD>(length), value, &size); rc != 0)
        return rc;
    *valueLength = size;
    return 0;
}

DWORD Carrier_ComputeHMAC(ALG_ID algId, const BYTE *key, uint64_t keyLength, const BYTE *data, uint64_t length,
                          BYTE *value, uint64_t *valueLength, TRdrProviderContext_ context) {
    const Unpacked call = Unpack(context);
    if (call.ctx == nullptr || call.container == nullptr || key == nullptr || keyLength == 0 || data == nullptr ||
        length == 0 || valueLength == nullptr || !Fits(keyLength) || !Fits(length))
        return ERROR_INVALID_PARAMETER;
    uint64_t size = 0;
    if (algId == CALG_GR3411 || algId == CALG_GR3411_2012_256)
        size = 32;
    else if (algId == CALG_GR3411_2012_512)
        size = 64;
    else
        return NTE_BAD_ALGID;
    if (value == nullptr || *valueLength < size) {
        const bool asked = value == nullptr;
        *valueLength = size;
        return asked ? 0 : ERROR_MORE_DATA;
    }
    auto hmac = Slot<HmacFn>(call.container, KVC_CALLBACK_GOSTR3411_HMAC);
    if (hmac == nullptr) return NTE_FAIL;
    KeyMaterial *material =
        CreateUserKeyMaterial(call.ctx, nullptr, key, static_cast<DWORD>(keyLength), KEY_OPTION_MASK, 0, nullptr, 0);
    if (material == nullptr) return NTE_NO_MEMORY;
    const KV_DATA_PIECE piece = {static_cast<DWORD>(length), data};
    DWORD produced = static_cast<DWORD>(size);
    const BOOL made = hmac(call.ctx, call.container, material, algId, &piece, 1, value, &produced);
    DestroyKeyMaterial(call.ctx, material);
    if (!made) {
        // The provider leaves its code in the call context; the thread's last error is the fallback.
        DWORD rc = rGetLastError(call.ctx);
        if (rc == 0) rc = GetLastError();
        return rc != 0 ? rc : NTE_FAIL;
    }
    *valueLength = produced;
    return 0;
}

DWORD Carrier_GenRandom(BYTE *buffer, uint64_t length, TRdrProviderContext_ context) {
    const Unpacked call = Unpack(context);
    if (call.ctx == nullptr || call.container == nullptr || buffer == nullptr || length == 0 || !Fits(length))
        return ERROR_INVALID_PARAMETER;
    PRSGenerator *generator = PRSGForCall(call.ctx, call.container->generator);
    if (generator == nullptr) return NTE_FAIL;
    return generator->MakeRandom(call.ctx, generator, buffer, static_cast<DWORD>(length), 0) ? 0 : NTE_FAIL;
}
