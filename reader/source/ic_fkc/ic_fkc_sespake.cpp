// The card's side of SESPAKE on Token++: the parameter set, salt and point index the applet reported, changing
// them, and the two steps of the exchange. The protocol, its keys and MACs are the carrier layer's.
#include <string.h>

#include "ic_fkc.h"

namespace zt::ic_fkc {
namespace {

// The request bits of SUPSYS_FUN_SET_AUTH_INFO: the parameter set, the salt with its point index, the point.
constexpr uint32_t kWantParamSet = RDR_AUTH_SESPAKE_ID, kWantSalt = RDR_AUTH_SESPAKE_RANDOMS, kWantPoint = 0x04;
constexpr size_t kMacLength = 32;
constexpr BYTE kSaltTag = 0x10;

}  // namespace

DWORD sespake_get_auth_info(void *context, void *block) {
    if (const DWORD status = CheckCard(context, block, Types(CT_TPP)); status != 0) return status;
    auto &auth = *static_cast<TRdrAuthBlock_ *>(block);
    if (!IsUserRole(auth.kind)) return ERROR_INVALID_PARAMETER;
    const TIcFkcContext_ &c = *Of(context);
    if ((auth.selector & RDR_AUTH_SESPAKE_ID) != 0) {
        if (c.param_set == kNoParamSet) return kNoSespakeParams;
        auth.identifier = c.param_set;
    }
    if ((auth.selector & RDR_AUTH_SESPAKE_RANDOMS) != 0) {
        if (auth.data == nullptr) return ERROR_INVALID_PARAMETER;
        memcpy(auth.data, c.salt.data(), kSaltLength);
        auth.value = c.ind;
    }
    return 0;
}

DWORD tpp_set_auth_info(void *context, void *block) {
    if (const DWORD status = CheckCard(context, block, Types(CT_TPP)); status != 0) return status;
    const auto &auth = *static_cast<const TRdrAuthBlock_ *>(block);
    TIcFkcContext_ &c = *Of(context);
    const uint32_t want = auth.selector;
    if (((want & kWantSalt) != 0 && auth.data == nullptr) || ((want & kWantPoint) != 0 && auth.last.pointer == nullptr))
        return ERROR_INVALID_PARAMETER;
    Apdu apdu(0x00, 0x24, 0x01, 0x05);
    apdu.Add(static_cast<BYTE>(want));
    if ((want & kWantParamSet) != 0) {
        apdu.Add(static_cast<BYTE>(auth.identifier));
        // The lengths follow the new set at once, also when the card refuses it.
        set_auth_length(c, auth.identifier);
    }
    if ((want & kWantSalt) != 0) {
        apdu.Add(static_cast<BYTE>(auth.value));
        apdu.Add(kSaltTag);
        apdu.Add(auth.data, kSaltLength);
    }
    if ((want & kWantPoint) != 0) {
        const auto *point = static_cast<const BYTE *>(auth.last.pointer);
        const uint64_t l = c.key_length;
        if (l == 0 || l > kCoordinateRoom) return kNoSespakeParams;
        apdu.Add(static_cast<BYTE>(2 * l));
        apdu.Add(point, l);
        apdu.Add(point + kCoordinateRoom, l);
    }
    if (const DWORD status = Send(c, apdu); status != 0) return status;
    if ((want & kWantParamSet) != 0) c.param_set = auth.identifier;
    if ((want & kWantSalt) != 0) {
        memcpy(c.salt.data(), auth.data, kSaltLength);
        c.ind = static_cast<uint8_t>(auth.value);
    }
    return 0;
}

DWORD tpp_sespake_auth_challenge(void *context, void *block) {
    if (const DWORD status = CheckCard(context, block, Types(CT_TPP)); status != 0) return status;
    TIcFkcContext_ &c = *Of(context);
    const auto &step = *static_cast<const TRdrSespakeFirstBlock_ *>(block);
    Answer answer;
    if (step.step == 1) {
        const auto *in = reinterpret_cast<const BYTE *>(static_cast<uintptr_t>(step.first));
        auto *out = reinterpret_cast<BYTE *>(static_cast<uintptr_t>(step.second));
        if (in == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
        const uint64_t l = c.key_length;
        if (l == 0 || l > kCoordinateRoom) return kNoSespakeParams;
        Apdu apdu(0x00, 0x80, 0x50, 0x01);
        apdu.Add(&step.value, sizeof step.value);
        apdu.Add(static_cast<BYTE>(2 * l));
        apdu.Add(in, l);
        apdu.Add(in + kCoordinateRoom, l);
        if (const DWORD status = Send(c, apdu, &answer); status != 0) return status;
        if (answer.length != 2 * l) return ERROR_INVALID_PARAMETER;
        memcpy(out, answer.bytes(), l);
        memcpy(out + kCoordinateRoom, answer.bytes() + l, l);
        return 0;
    }
    if (step.step != 2) return ERROR_BAD_ARGUMENTS;
    const auto &second = *static_cast<const TRdrSespakeSecondBlock_ *>(block);
    if (second.first == nullptr || second.second == nullptr) return ERROR_INVALID_PARAMETER;
    Apdu apdu(0x00, 0x80, 0x50, 0x00);
    apdu.Add(&second.value, sizeof second.value);
    apdu.Add(static_cast<BYTE>(kMacLength));
    apdu.Add(second.first, kMacLength);
    if (const DWORD status = Send(c, apdu, &answer); status != 0) return status;
    if (answer.length != kMacLength) return ERROR_INVALID_PARAMETER;
    memcpy(second.second, answer.bytes(), kMacLength);
    return 0;
}

}  // namespace zt::ic_fkc
