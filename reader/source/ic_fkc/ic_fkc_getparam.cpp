// Carrier parameters of Token++ and of the TLS modules: most are one GET DATA whose answer is reshaped into the
// caller's flag words; the crypto and universal flags are fixed.
#include <string.h>

#include <bytes/byte_cursor.h>

#include "ic_fkc.h"

namespace zt::ic_fkc {
namespace {

constexpr size_t kCounterBytes = 12;
constexpr BYTE kUserCounters = 0x80, kUserState = 0x87;

DWORD Get(TIcFkcContext_ &c, BYTE p2, Answer &answer) { return Send(c, Apdu(0x00, 0xCA, 0x01, p2), &answer); }

// The password flags: one little-endian word, or `wrongLength` for an answer of another size.
DWORD PasswordWord(TIcFkcContext_ &c, DWORD wrongLength, uint32_t *word) {
    Answer answer;
    if (const DWORD status = Get(c, RDR_PARAM_PASSWORD_FLAGS, answer); status != 0) return status;
    if (answer.length != 4) return wrongLength;
    ByteReader(answer.bytes(), answer.length).Le32(word);
    return 0;
}

// The carrier flags: the first answer byte's bits moved to where the carrier layer reads them.
DWORD CarrierFlags(TIcFkcContext_ &c, TRdrParamBlock_ &param, DWORD wrongLength) {
    Answer answer;
    if (const DWORD status = Get(c, RDR_PARAM_FKC_FLAGS, answer); status != 0) return status;
    if (answer.length != 4) return wrongLength;
    const BYTE a = answer.bytes()[0];
    struct Move {
        uint32_t from, to;
    };
    constexpr Move kMoves[] = {{0x01, 0x0002}, {0x04, 0x0010}, {0x08, 0x0001}, {0x10, 0x0004},
                               {0x20, 0x0040}, {0x20, 0x0200}, {0x20, 0x0400}};
    uint32_t flags = param.value & ~0x0020u;
    for (const Move &move : kMoves) flags = (a & move.from) != 0 ? flags | move.to : flags & ~move.to;
    param.value = flags & 0xFFFF;
    return 0;
}

void UniversalFlags(TRdrParamBlock_ &param) { param.value = (param.value & ~0xFFu) | (param.value & 0xE0) | 0x0F; }

DWORD AuthState(TIcFkcContext_ &c, const TRdrParamBlock_ &param) {
    Answer answer;
    return Get(c, IsUserRole(param.value) ? kUserState : RDR_PARAM_AUTH_STATE, answer);
}

}  // namespace

DWORD tpp_get_param(void *context, void *block) {
    if (const DWORD status = CheckCard(context, block, Types(CT_TPP)); status != 0) return status;
    TIcFkcContext_ &c = *Of(context);
    auto &param = *static_cast<TRdrParamBlock_ *>(block);
    Answer answer;
    switch (param.param) {
    case RDR_PARAM_SESPAKE_COUNTERS: {
        auto &counters = *static_cast<TRdrSespakeCountersBlock_ *>(block);
        if (const DWORD status =
                Get(c, counters.kind_group == kRoleUser ? kUserCounters : RDR_PARAM_SESPAKE_COUNTERS, answer);
            status != 0)
            return status;
        if (answer.length < kCounterBytes) return NTE_FAIL;
        memcpy(&counters.first, answer.bytes(), sizeof counters.first);
        memcpy(&counters.second_third, answer.bytes() + sizeof counters.first, sizeof counters.second_third);
        return 0;
    }
    case RDR_PARAM_FKC_FLAGS:
        return CarrierFlags(c, param, ERROR_INVALID_PARAMETER);
    case RDR_PARAM_FKC_CRYPT_FLAGS:
        param.value = (param.value & ~0x03u) | 0x02;
        return 0;
    case RDR_PARAM_PASSWORD_FLAGS: {
        uint32_t word = 0;
        if (const DWORD status = PasswordWord(c, ERROR_NOT_SUPPORTED, &word); status != 0) return status;
        if ((word & 0x800) != 0) word = (word & ~0x2800u) | 0x2000;
        param.value = word;
        return 0;
    }
    case RDR_PARAM_UNIVERSAL_FLAGS:
        UniversalFlags(param);
        return 0;
    case RDR_PARAM_AUTH_STATE:
        return AuthState(c, param);
    case RDR_PARAM_DEFAULT_PASSWORD_INTO: {
        auto &password = *static_cast<TRdrDefaultPasswordBlock_ *>(block);
        if (!IsUserRole(password.kind) || password.buffer == nullptr) return ERROR_INVALID_PARAMETER;
        Apdu apdu(0x00, 0xCA, 0x01, 0x01);
        apdu.Add(static_cast<BYTE>(password.capacity));
        if (const DWORD status = Send(c, apdu, &answer); status != 0) return status;
        // The text and its zero must both fit the caller's buffer.
        if (answer.length >= password.capacity) return ERROR_MORE_DATA;
        memcpy(password.buffer, answer.bytes(), answer.length);
        password.buffer[answer.length] = '\0';
        return 0;
    }
    default:
        return NTE_NOT_SUPPORTED;
    }
}

DWORD tpp_tls_get_param(void *context, void *block) {
    if (const DWORD status = CheckCard(context, block, kTls); status != 0) return status;
    TIcFkcContext_ &c = *Of(context);
    auto &param = *static_cast<TRdrParamBlock_ *>(block);
    switch (param.param) {
    case RDR_PARAM_FKC_FLAGS:
        return CarrierFlags(c, param, NTE_NOT_SUPPORTED);
    case RDR_PARAM_FKC_CRYPT_FLAGS:
        return NTE_NOT_SUPPORTED;
    case RDR_PARAM_PASSWORD_FLAGS:
        return PasswordWord(c, NTE_NOT_SUPPORTED, &param.value);
    case RDR_PARAM_UNIVERSAL_FLAGS:
        UniversalFlags(param);
        return 0;
    case RDR_PARAM_AUTH_STATE: {
        const DWORD status = AuthState(c, param);
        if (status != 0) return status;
        const BYTE *token = c.session_token.data();
        bool held = false;
        for (size_t i = 0; i < kTokenLength; ++i) held = held || token[i] != 0;
        return held ? 0 : RDR_REQ_AUTH_USER;
    }
    default:
        return NTE_NOT_SUPPORTED;
    }
}

}  // namespace zt::ic_fkc
