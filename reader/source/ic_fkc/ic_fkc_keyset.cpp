// Loading a key pair onto Token++ in two steps, one share of the private key each; the card takes the key bytes in
// the reverse order of the carrier layer's.
#include <string.h>

#include "ic_fkc.h"

namespace zt::ic_fkc {

DWORD tpp_key_set(void *context, void *block) {
    if (const DWORD status = CheckCard(context, block, Types(CT_TPP)); status != 0) return status;
    auto &set = *static_cast<TRdrKeySetBlock_ *>(block);
    const uint64_t n = set.a3;
    if (set.a2 == nullptr || n == 0 || n > kCoordinateRoom) return ERROR_INVALID_PARAMETER;
    if (set.step != 1 && set.step != 2) return ERROR_BAD_ARGUMENTS;
    if (set.step == 2 && set.a4 == nullptr) return ERROR_INVALID_PARAMETER;
    SecretArray<BYTE, kCoordinateRoom> reversed;
    const auto *key = static_cast<const BYTE *>(set.a2);
    for (uint64_t i = 0; i < n; ++i) reversed[i] = key[n - 1 - i];
    TIcFkcContext_ &c = *Of(context);
    if (set.step == 1) {
        Apdu apdu(0x00, 0x24, 0x01, 0x03);
        apdu.Add(static_cast<BYTE>(set.a5));
        apdu.Add(static_cast<BYTE>(set.a7));
        apdu.Add(static_cast<BYTE>(n));
        apdu.Add(reversed.data(), n);
        Answer answer;
        if (const DWORD status = Send(c, apdu, &answer); status != 0) return status;
        if (answer.length != 1) return NTE_FAIL;
        set.a12 = answer.bytes()[0];
        return 0;
    }
    // 3n + 3 bytes must fit one command.
    if (3 * n + 3 > 0xFF) return ERROR_INVALID_PARAMETER;
    const auto *point = static_cast<const BYTE *>(set.a4);
    Apdu apdu(0x00, 0x24, 0x01, 0x83);
    apdu.Add(static_cast<BYTE>(set.a12));
    apdu.Add(static_cast<BYTE>(n));
    apdu.Add(reversed.data(), n);
    apdu.Add(static_cast<BYTE>(2 * n));
    apdu.Add(point, n);
    apdu.Add(point + kCoordinateRoom, n);
    return Send(c, apdu);
}

}  // namespace zt::ic_fkc
