// The tests' side of the test reader: its registration in the working tree's configuration, the state of each
// instance, and an open container on one of its instances.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "carrier/open_container.h"
#include "provider_fixture.h"
#include "test_reader.h"

namespace zt::carrier::testing {

// Registers the test reader with one instance per connect string (lower case), each over a temporary folder of
// its own, in place of the instances registered before; the states of the instances start afresh.
void InstallTestReaders(std::initializer_list<const char *> connects);
// The state of the instance of a connect string.
test_reader::State &ReaderState(const char *connect);
// Registers the test display module with one instance per (connect string, level); "" is the instance without a
// connect name. The instances' scripts start afresh. The carrier layer finds them when its context is made.
void InstallTestDisplays(std::initializer_list<std::pair<const char *, long>> instances);
// The script and record of a display instance.
test_reader::Display &DisplayState(const char *connect);
// Stores a SESPAKE password point on the instance's card as its owner would (salt: 16 bytes in the card's order).
bool SetCardSespakePassword(const char *connect, uint32_t kind, uint32_t curveId, const char *password,
                            const uint8_t *cardSalt, uint8_t ind);
// Makes the folder (a path) and writes into it the name file of the container the name gives.
void PutContainerName(const std::string &folder, const char *name);

// The default parameter sets a container connects at creation, the cipher slot on 1.2.643.2.2.31.1 (the
// parameter storage made first).
void ConnectDefaultParams(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container);

// The provider's form of a dotted OID: the arc count, then the arcs.
std::vector<DWORD> OidArcs(const std::string &dotted);

// A generator of the provider's own kind (the one containers draw masks and seeds from), not yet seeded; the
// caller frees it with PRSGeneratorDone.
PRSGenerator *NewGenerator(_KV_CALL_CTX_ *ctx);

// A provider with its carrier-layer context, a reader list and a record open on one test reader instance.
class OpenOnTestReader {
public:
    explicit OpenOnTestReader(const char *connect, const char *container = "test", DWORD openFlags = 0);
    ~OpenOnTestReader();
    OpenOnTestReader(const OpenOnTestReader &) = delete;
    OpenOnTestReader &operator=(const OpenOnTestReader &) = delete;

    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }
    current_params *params() { return params_; }
    _CRYPT_CONTAINER_ *container() { return &container_; }
    test_reader::State &reader() { return *state_; }
    // The ids of the reader's carrier calls so far, and the calls themselves as "id detail -> answer" lines.
    std::string ids() const;
    std::string calls() const;

private:
    zt::provider::testing::CallWithArena call_;
    _CRYPT_CONTAINER_ container_{};
    void *list_ = nullptr;
    current_params *params_ = nullptr;
    test_reader::State *state_;
};

}  // namespace zt::carrier::testing
