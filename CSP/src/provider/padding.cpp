// The padding rules of block encryption: the pad written before the last block is encrypted and the pad
// checked and cut off after it is decrypted.
#include "provider/padding.h"

#include <winapi/errors.h>

#include <random/prsg.h>

#include "provider/container_record.h"

namespace {

bool AddsWholeBlock(DWORD padding) {
    return padding == KVC_PAD_PKCS5 || padding == KVC_PAD_ISO10126 || padding == KVC_PAD_X923 || padding == KVC_PAD_TLS;
}

bool CompletesIncompleteBlock(DWORD padding) { return padding == KVC_PAD_RANDOM || padding == KVC_PAD_ZERO; }

bool DrawPad(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE *out, DWORD length) {
    if (length == 0) return true;
    PRSGenerator *generator = PRSGForCall(ctx, container != nullptr ? container->generator : nullptr);
    if (generator != nullptr && generator->MakeRandom(ctx, generator, out, length, 0)) return true;
    rSetLastError(ctx, NTE_FAIL);
    return false;
}

// 0xFF when a == b, else 0, without a branch on the values.
BYTE EqualMask(DWORD a, DWORD b) {
    const DWORD diff = a ^ b;
    return static_cast<BYTE>(((diff | (0u - diff)) >> 31) - 1u);
}

// 0xFF when a < b (both below 2^31), else 0.
BYTE BelowMask(DWORD a, DWORD b) { return static_cast<BYTE>(0u - ((a - b) >> 31)); }

}  // namespace

extern "C" {

BOOL PaddDataBeforeEncryption(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD padding, DWORD blockLength,
                              BOOL final, BYTE *data, DWORD *length, DWORD bufferSize) {
    const DWORD given = *length;
    const DWORD tail = blockLength == 0 ? 0 : given % blockLength;
    if (!final) {
        if (tail == 0) return TRUE;
        rSetLastError(ctx, NTE_BAD_DATA);
        return FALSE;
    }
    const DWORD n = blockLength - tail;
    DWORD padded = given - tail;
    if (AddsWholeBlock(padding) || (CompletesIncompleteBlock(padding) && tail != 0)) {
        padded += blockLength;
    } else if (tail != 0) {
        // No rule completes the block: the message cannot end here. Like the cipher layer we leave the
        // code to the caller's default.
        return FALSE;
    }
    if (padded < given) {
        rSetLastError(ctx, NTE_BAD_LEN);
        return FALSE;
    }
    *length = padded;
    if (data == nullptr) return TRUE;
    if (padded > bufferSize) {
        rSetLastError(ctx, NTE_BAD_LEN);
        return FALSE;
    }
    if (padded == given) return TRUE;
    BYTE *pad = data + given;
    switch (padding) {
    case KVC_PAD_PKCS5:
        for (DWORD i = 0; i < n; ++i) pad[i] = static_cast<BYTE>(n);
        return TRUE;
    case KVC_PAD_RANDOM:
        return DrawPad(ctx, container, pad, n) ? TRUE : FALSE;
    case KVC_PAD_ZERO:
        for (DWORD i = 0; i < n; ++i) pad[i] = 0;
        return TRUE;
    case KVC_PAD_ISO10126:
        pad[n - 1] = static_cast<BYTE>(n);
        return DrawPad(ctx, container, pad, n - 1) ? TRUE : FALSE;
    case KVC_PAD_X923:
        for (DWORD i = 0; i + 1 < n; ++i) pad[i] = 0;
        pad[n - 1] = static_cast<BYTE>(n);
        return TRUE;
    case KVC_PAD_TLS:
        for (DWORD i = 0; i < n; ++i) pad[i] = static_cast<BYTE>(n - 1);
        return TRUE;
    default:
        return TRUE;
    }
}

BOOL CheckPaddingAfterDecryption(_KV_CALL_CTX_ *ctx, DWORD padding, DWORD blockLength, const BYTE *data,
                                 DWORD *length) {
    if (blockLength == 0) {
        rSetLastError(ctx, NTE_BAD_DATA);
        return FALSE;
    }
    if (!AddsWholeBlock(padding)) return TRUE;
    const DWORD total = *length;
    if (total < blockLength || total % blockLength != 0 || data == nullptr) {
        rSetLastError(ctx, NTE_BAD_DATA);
        return FALSE;
    }
    const BYTE *block = data + total - blockLength;
    const BYTE last = block[blockLength - 1];
    // The count wraps in 8 bits for the TLS rule, so a last byte of 255 gives 0 and is refused.
    const DWORD count = padding == KVC_PAD_TLS ? static_cast<BYTE>(last + 1) : last;
    BYTE bad = static_cast<BYTE>(EqualMask(count, 0) | static_cast<BYTE>(~BelowMask(count, blockLength + 1)));
    const DWORD expected = padding == KVC_PAD_TLS ? static_cast<BYTE>(count - 1) : count;
    // Every byte of the last block is looked at; only those inside the pad count.
    for (DWORD i = 0; i < blockLength; ++i) {
        const DWORD fromEnd = blockLength - i;  // 1 for the last byte
        const BYTE inPad = BelowMask(fromEnd - 1, count);
        BYTE wrong = 0;
        if (padding == KVC_PAD_PKCS5 || padding == KVC_PAD_TLS)
            wrong = static_cast<BYTE>(~EqualMask(block[i], expected));
        else if (padding == KVC_PAD_X923)
            wrong = static_cast<BYTE>(~EqualMask(block[i], 0) & ~EqualMask(fromEnd, 1));
        bad |= static_cast<BYTE>(inPad & wrong);
    }
    if (bad != 0) {
        rSetLastError(ctx, NTE_BAD_DATA);
        return FALSE;
    }
    *length = total - count;
    return TRUE;
}

}  // extern "C"
