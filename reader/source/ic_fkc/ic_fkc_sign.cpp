// Signing on the card. The TLS cards may hold a signature until the token's button is pressed.
#include <string.h>

#include "ic_fkc.h"

namespace zt::ic_fkc {
namespace {

constexpr uint64_t kTppMaxHash = 249, kTlsMaxHash = 241;

DWORD Signature(void *context, void *block, uint32_t types) {
    if (const DWORD status = CheckCard(context, block, types); status != 0) return status;
    auto &sign = *static_cast<TRdrSignatureBlock_ *>(block);
    if (sign.a5 == nullptr || sign.a7 == nullptr || sign.a9 == nullptr) return ERROR_INVALID_PARAMETER;
    TIcFkcContext_ &c = *Of(context);
    const bool tls = IsTls(c);
    const uint64_t h = sign.a6;
    if (h > (tls ? kTlsMaxHash : kTppMaxHash)) return NTE_BAD_LEN;
    Apdu apdu(0x00, 0x2A, 0x9E, 0x9A);
    if (tls) apdu.AddToken(c);
    apdu.Add(static_cast<BYTE>(sign.a2));
    apdu.Add(static_cast<BYTE>(h));
    apdu.Add(sign.a5, h);
    Answer answer;
    DWORD status = Send(c, apdu, &answer);
    if (tls && status == ERROR_SIGNAL_PENDING) status = ButtonWait(c, apdu, &answer);
    if (status != 0) return status;
    if (answer.length != 2 * h) return NTE_FAIL;
    memcpy(sign.a7, answer.bytes(), h);
    memcpy(sign.a9, answer.bytes() + h, h);
    sign.a8 = sign.a10 = h;
    return 0;
}

}  // namespace

DWORD tpp_signature(void *context, void *block) { return Signature(context, block, Types(CT_TPP)); }
DWORD tpp_tls_signature(void *context, void *block) { return Signature(context, block, kTls); }

}  // namespace zt::ic_fkc
