// The command path of the functional InfoCrypt modules, their status-word mapper, the SESPAKE lengths, the card-type
// check every handler starts with, and what the carrier layer hands over about itself (secure messaging, provider).
#include <string.h>
#include <time.h>

#include <iterator>

#include "ic_fkc.h"

namespace zt::ic_fkc {
namespace {

constexpr StatusRow kStatusTable[] = {
    {0x9000, 0},
    {0x63C0, SCARD_W_CHV_BLOCKED},
    {0x6401, SCARD_W_CANCELLED_BY_USER},
    {0x6402, ERROR_SIGNAL_PENDING},
    {0x6701, kNoSespakeParams},
    {0x6702, RDR_REQ_AUTH_USER},
    {0x6703, RDR_REQ_AUTH_PIN},
    {0x6704, RDR_REQ_SELECT_APPLET},
    {0x6A86, RDR_REQ_SELECT_APPLET},
    {0x6D00, RDR_REQ_SELECT_APPLET},
    {0x6705, RDR_REQ_DROP_SM},
    {0x6706, kCardError},
    {0x6707, NTE_TOKEN_KEYSET_STORAGE_FULL},
    {0x6A84, NTE_TOKEN_KEYSET_STORAGE_FULL},
    {0x6708, RDR_REQ_REOPEN_FOLDER},
    {0x6709, SCARD_E_NOT_READY},
    {0x670A, SCARD_E_READ_ONLY_CARD},
    {0x670B, NTE_BAD_KEY_STATE},
    {0x6980, ERROR_INVALID_PARAMETER},
    {0x6982, SCARD_W_SECURITY_VIOLATION},
    {0x6986, kChangeUserPin},
    {0x6A70, ERROR_NOT_SUPPORTED},
    {0x6A71, NTE_NOT_SUPPORTED},
    {0x6A82, ERROR_FILE_NOT_FOUND},
    {0x6A88, NTE_BAD_KEYSET},
    {0x6A89, NTE_EXISTS},
    {0x6CFF, ERROR_MORE_DATA},
};
constexpr uint16_t kTriesMask = 0xFFF0, kTriesBase = 0x63C0;

void SleepFor(uint32_t milliseconds) {
    timespec pause{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {}
}

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace

void (*ic_fkc_sleep)(uint32_t) = SleepFor;
int64_t (*ic_fkc_clock)() = Now;

DWORD CheckCard(void *context, const void *block, uint32_t types) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    const uint32_t type = Of(context)->card_type;
    // The registration's ATRs attach each module to its own cards only; a call for another card is refused.
    return type < 32 && (types & (1u << type)) != 0 ? 0 : SCARD_W_UNSUPPORTED_CARD;
}

bool IsTls(const TIcFkcContext_ &c) { return c.card_type == CT_TPP_TLS || c.card_type == CT_VPNKEY_TLS; }

uint64_t KeyLengthOf(uint32_t paramSet) {
    if (paramSet >= 1 && paramSet <= 4) return 32;
    if (paramSet >= 8 && paramSet <= 11) return 64;
    return 0;
}

int set_auth_length(TIcFkcContext_ &c, uint32_t paramSet) {
    const uint64_t length = KeyLengthOf(paramSet);
    if (length == 0) return 1;
    c.key_length = length;
    c.companion_length = length / 4;
    return 0;
}

DWORD MapStatus(const StatusRow *rows, size_t count, uint16_t status, void *tries) {
    if ((status & kTriesMask) == kTriesBase && status != kTriesBase) {
        if (tries != nullptr) *static_cast<uint32_t *>(tries) = status & 0x0F;
        return SCARD_W_WRONG_CHV;
    }
    for (size_t i = 0; i < count; ++i)
        if (rows[i].status == status) return rows[i].result;
    return NTE_FAIL;
}

DWORD get_fkc_error(uint16_t status, void *tries) {
    return MapStatus(kStatusTable, std::size(kStatusTable), status, tries);
}

DWORD call_apdu(TIcFkcContext_ &c, const BYTE *command, uint64_t length, BYTE *answer, uint64_t *answerLength) {
    if (c.transmit == nullptr) return SCARD_W_REMOVED_CARD;
    const bool withData = length >= 6;
    const uint64_t lc = withData ? command[4] : 0;
    uint64_t room = answer != nullptr && answerLength != nullptr ? *answerLength : 0;
    const DWORD status =
        c.transmit(c.reader, static_cast<int32_t>(c.sm_state), get_fkc_error, command, withData ? command + 5 : nullptr,
                   lc, answer, answer != nullptr ? &room : nullptr, &c.tries_left);
    if (answerLength != nullptr) *answerLength = answer != nullptr ? room : 0;
    return status;
}

bool Apdu::Add(const void *data, uint64_t count) {
    const uint64_t lc = length > 4 ? bytes[4] : 0;
    if (lc + count > 0xFF) return false;
    if (count > 0) memcpy(bytes.data() + 5 + lc, data, count);
    bytes[4] = static_cast<BYTE>(lc + count);
    length = 5 + lc + count;
    return true;
}

DWORD Send(TIcFkcContext_ &c, const Apdu &apdu, Answer *answer) {
    if (answer == nullptr) return call_apdu(c, apdu.bytes.data(), apdu.length, nullptr, nullptr);
    answer->length = answer->store.size();
    const DWORD status = call_apdu(c, apdu.bytes.data(), apdu.length, answer->bytes(), &answer->length);
    // The transport reports every byte the card sent but copies no more than the room.
    if (answer->length > answer->store.size()) answer->length = answer->store.size();
    return status;
}

DWORD tpp_set_sm_state(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    Of(context)->sm_state = static_cast<const TSupSysSmStateBlock_ *>(block)->first;
    return 0;
}

DWORD tpp_tls_provider_info(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    const auto &info = *static_cast<const TRdrProviderInfoBlock_ *>(block);
    TIcFkcContext_ &c = *Of(context);
    c.provider = info.context;
    c.show_message = reinterpret_cast<TIcShowMessage_>(info.callbacks.words[4]);
    return 0;
}

DWORD tpp_tls_lock(void *context, void *block) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    // The carrier layer locks before the card is attached too; the words are kept whatever the card.
    if (block != nullptr) Of(context)->provider = *static_cast<const TRdrProviderContext_ *>(block);
    return 0;
}

}  // namespace zt::ic_fkc
