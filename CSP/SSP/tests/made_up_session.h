// A session keyed without a handshake, for the benchmarks and fuzz targets that need a context's record state.
#pragma once

#include "handshake.h"
#include "records.h"
#include "sspkv.h"

namespace ssp_testing {

// Keys a client context as a finished TLS 1.2 handshake of `suite` leaves it: fixed randoms (0..31 and
// 0x80..0x9F), a fresh 32-byte premaster secret of the credentials' provider, the key block, and the write state
// switched on (the read state too when asked). False when a step fails; the context stays the caller's.
inline bool KeyMadeUpSession(zt::ssp::KvSSPCredentials *credentials, zt::ssp::KvSSPContext *context, WORD suite,
                             bool readStateToo) {
    zt::ssp::KvSSPSession *session = context->session;
    session->suite = zt::ssp::get_cipher_by_id(zt::ssp::get_all_ciphers(), suite);
    session->protocol = SP_PROT_TLS1_2_CLIENT;
    for (int i = 0; i < 32; ++i) {
        context->clientRandom[i] = static_cast<BYTE>(i);
        context->serverRandom[i] = static_cast<BYTE>(0x80 + i);
    }
    return zt::ssp::SSPKvGenKey(credentials, CALG_TLS1_MASTER, (256u << 16) | CRYPT_EXPORTABLE,
                                &session->premasterSecret) &&
           zt::ssp::SetupMasterKeyAlgorithms(context) == SEC_E_OK &&
           zt::ssp::ssl3_setup_key_block(context) == SEC_E_OK &&
           zt::ssp::ssl3_change_cipher_state(context, TRUE) == SEC_E_OK &&
           (!readStateToo || zt::ssp::ssl3_change_cipher_state(context, FALSE) == SEC_E_OK);
}

}  // namespace ssp_testing
