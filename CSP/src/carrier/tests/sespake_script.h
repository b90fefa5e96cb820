// The card exchange set up on the test reader for tests and benchmarks: a card with SESPAKE on kind 0x30 and an
// open container whose provider lends the exchange its routines. The engine reads its built-in point tables, the
// card the project's vector file.
#pragma once

#include <memory>

#include "provider_services.h"
#include "reader_script.h"

namespace zt::carrier::testing {

struct SespakeSet {
    const char *oid;
    DWORD readerId;
};
// The seven parameter sets in the order of the point tables.
extern const SespakeSet kSespakeSets[7];

class SespakeOnTestReader {
public:
    SespakeOnTestReader();
    ~SespakeOnTestReader();
    SespakeOnTestReader(const SespakeOnTestReader &) = delete;
    SespakeOnTestReader &operator=(const SespakeOnTestReader &) = delete;

    _KV_CALL_CTX_ *ctx() { return open_.ctx(); }
    current_params *params() { return open_.params(); }
    _CRYPT_CONTAINER_ *container() { return open_.container(); }
    test_reader::State &reader() { return open_.reader(); }
    OpenOnTestReader &open() { return open_; }

    // The card's password of kind 0x30 on a curve, with the salt as the card keeps it (16 bytes; none: 00 01 ...
    // 0F).
    bool CardPassword(DWORD readerId, const char *password, BYTE ind = 2, const BYTE *cardSalt = nullptr);
    // One authentication of kind 0x30 with the password.
    DWORD Authenticate(const char *text);

private:
    bool installed_;
    OpenOnTestReader open_{"spk", "keys"};
    ProviderServices services_{open_.ctx(), open_.container(), 9};
    carrier_names names_{};
    carrier_names *saved_ = nullptr;
};

}  // namespace zt::carrier::testing
