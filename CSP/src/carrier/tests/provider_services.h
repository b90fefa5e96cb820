// The provider's side of a container as the carrier layer meets it in the tests: the services an acquired container
// lends the carrier layer, and secure-messaging sessions on keys a test chooses.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"
#include "provider_fixture.h"
#include "support/supsys.h"
#include "test_generators.h"

namespace zt::carrier::testing {

// Sets up a container on a call context whose provider has its carrier-layer context, as the provider's
// acquisition does: the parameter storage with the default parameter sets, a deterministic generator (of the
// seed), and the session-key, block-cipher, hash, MAC-object and KDF services in its callback table. At the end
// the carrier layer's caches, which hold keys of those services, are cleared before the storage goes.
class ProviderServices {
public:
    ProviderServices(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, uint64_t seed);
    ~ProviderServices();
    ProviderServices(const ProviderServices &) = delete;
    ProviderServices &operator=(const ProviderServices &) = delete;

private:
    _KV_CALL_CTX_ *ctx_;
    std::unique_ptr<zt::random::testing::TestGenerator> generator_;
};

// A secure-messaging session of the kind on the record, from the 64 bytes an exchange expands its shared key into
// (cipher key, then MAC key), as the password-authenticated exchange leaves one: the keys made by make_sm_keys, the
// context in the record's cache under the password, and the record's sm_kind. 0 or the failing step's code.
DWORD StartSecureMessaging(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                           const char *password, const std::vector<uint8_t> &keys);

// A carrier-layer record over a reader instance the test holds, on a container with the provider's services: what
// the carrier layer's calls, and the secure-messaging services behind the reader's context words, work on. The
// record names no carrier (no unique name is checked), keeps its secure-messaging context itself, and at the end
// drops it and gives the reader back.
class RecordOnReader {
public:
    explicit RecordOnReader(TSupSysContext_ *reader);
    ~RecordOnReader();
    RecordOnReader(const RecordOnReader &) = delete;
    RecordOnReader &operator=(const RecordOnReader &) = delete;

    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }
    _CRYPT_CONTAINER_ *container() { return &container_; }
    current_params *params() { return &params_; }

private:
    zt::provider::testing::CallWithArena call_;
    _CRYPT_CONTAINER_ container_{};
    ProviderServices services_{call_.ctx(), &container_, 7};
    carrier_names names_{};
    current_params params_{};
};

}  // namespace zt::carrier::testing
