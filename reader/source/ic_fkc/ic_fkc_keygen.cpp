// Key-pair generation on the card: the card keeps the private key and answers its number and public point.
#include <string.h>

#include "ic_fkc.h"

namespace zt::ic_fkc {
namespace {

DWORD NewKey(void *context, void *block, uint32_t types) {
    if (const DWORD status = CheckCard(context, block, types); status != 0) return status;
    auto &gen = *static_cast<TRdrKeyGenBlock_ *>(block);
    if (gen.a12 == nullptr) return ERROR_INVALID_PARAMETER;
    TIcFkcContext_ &c = *Of(context);
    Apdu apdu(0x00, 0x46, 0x00, 0x00);
    if (IsTls(c)) apdu.AddToken(c);
    apdu.Add(static_cast<BYTE>(gen.a2));
    apdu.Add(static_cast<BYTE>(gen.a4));
    Answer answer;
    if (const DWORD status = Send(c, apdu, &answer); status != 0) return status;
    const uint64_t l = answer.length >= 2 ? answer.bytes()[1] : 0;
    if (answer.length < 2 || answer.length != l + 2 || l == 0 || l != 2 * KeyLengthOf(gen.a2)) return NTE_FAIL;
    auto *point = static_cast<BYTE *>(gen.a12);
    memcpy(point, answer.bytes() + 2, l / 2);
    memcpy(point + kCoordinateRoom, answer.bytes() + 2 + l / 2, l / 2);
    gen.a11 = answer.bytes()[0];
    return 0;
}

}  // namespace

DWORD tpp_new_key(void *context, void *block) { return NewKey(context, block, Types(CT_TPP)); }
DWORD tpp_tls_new_key(void *context, void *block) { return NewKey(context, block, kTls); }

}  // namespace zt::ic_fkc
