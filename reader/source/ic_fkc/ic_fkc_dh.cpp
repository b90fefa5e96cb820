// Key agreement (VKO) on the card. Token++ agrees keys only inside secure messaging, so the agreed key never
// crosses the reader in the clear; the carrier layer logs in and repeats when asked.
#include <string.h>

#include "ic_fkc.h"

namespace zt::ic_fkc {
namespace {

constexpr uint64_t kAgreedLength = 32;

DWORD Agreement(void *context, void *block, uint32_t types) {
    if (const DWORD status = CheckCard(context, block, types); status != 0) return status;
    auto &dh = *static_cast<TRdrAgreementBlock_ *>(block);
    TIcFkcContext_ &c = *Of(context);
    const bool tls = IsTls(c);
    if (!tls && c.sm_state == 0) return RDR_REQ_AUTH_USER;
    if (dh.a4 == nullptr || dh.a10 == nullptr || dh.a5 > kCoordinateRoom || dh.a7 > 0xFF || dh.a9 > 0xFF ||
        (dh.a6 == nullptr && dh.a7 > 0) || (dh.a8 == nullptr && dh.a9 > 0))
        return ERROR_INVALID_PARAMETER;
    const auto *peer = static_cast<const BYTE *>(dh.a4);
    Apdu apdu(0x00, 0x2A, 0x80, 0x81);
    bool fits = !tls || apdu.AddToken(c);
    fits = fits && apdu.Add(static_cast<BYTE>(dh.a2)) && apdu.Add(static_cast<BYTE>(dh.a7)) && apdu.Add(dh.a6, dh.a7);
    fits = fits && apdu.Add(static_cast<BYTE>(2 * dh.a5)) && apdu.Add(peer, dh.a5) &&
           apdu.Add(peer + kCoordinateRoom, dh.a5);
    fits = fits && apdu.Add(static_cast<BYTE>(dh.a9)) && apdu.Add(dh.a8, dh.a9);
    if (!fits) return ERROR_INVALID_PARAMETER;
    Answer answer;
    if (const DWORD status = Send(c, apdu, &answer); status != 0) return status;
    if (answer.length != kAgreedLength) return NTE_FAIL;
    memcpy(dh.a10, answer.bytes(), kAgreedLength);
    dh.a11 = kAgreedLength;
    return 0;
}

}  // namespace

DWORD tpp_dh_2012(void *context, void *block) { return Agreement(context, block, Types(CT_TPP)); }
DWORD tpp_tls_dh_2012(void *context, void *block) { return Agreement(context, block, kTls); }

}  // namespace zt::ic_fkc
