// Records made without a provider, for the tests of the frame that needs none.
#pragma once

#include "records.h"

namespace ssp_testing {

// A client (or server) credentials record with one reference, every suite enabled and a cache of `limit`.
inline zt::ssp::KvSSPCredentials *BareCredentials(uint64_t limit = 64, bool server = false) {
    auto *credentials = zt::ssp::NewRecord<zt::ssp::KvSSPCredentials>();
    credentials->references = 1;
    credentials->flags = server ? zt::ssp::kCredServer : zt::ssp::kCredClient;
    credentials->sessionLimit = limit;
    credentials->protocol = server ? SP_PROT_TLS1_2_SERVER : SP_PROT_TLS1_2_CLIENT;
    const BYTE *all = zt::ssp::get_all_ciphers();
    for (BYTE i = 0; i <= all[0]; ++i) credentials->enabled[i] = all[i];
    return credentials;
}

}  // namespace ssp_testing
