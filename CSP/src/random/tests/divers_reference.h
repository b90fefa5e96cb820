// The GOST 28147-89 key diversification (0x6626) recomputed outside the provider, for the tests of
// diversified keys and of the self-tests.
#pragma once

#include <string>
#include <vector>

#include <winapi/types.h>

namespace zt::random::testing {

using Bytes = std::vector<BYTE>;

// The rows K1..K8 of a parameter set of gost28147_sboxes.vec.
std::vector<std::string> SBoxRows(const std::string &section);

// GOST 28147-89 CFB encryption in place under a key and an 8-byte IV with the given rows, written here from
// the standard (for S-boxes the engine does not offer).
void ReferenceCfb(const Bytes &key, const Bytes &iv, const std::vector<std::string> &rows, Bytes &data);

// The key step of the 0x6626 diversification: the key run through the eight short rounds per UKM byte in CFB over
// itself.
Bytes ReferenceShortDiversify(const Bytes &key, const Bytes &ukm, const std::vector<std::string> &rows);

// RFC 4357's diversification of a key by a UKM: per UKM byte, the key CFB-encrypted under itself from an IV of
// the sums of its words chosen by the byte's bits.
Bytes Reference4357(Bytes key, const Bytes &ukm, const std::vector<std::string> &rows);

// The 0x6626 diversification of key by data d: the data spread into the UKM and the buffer, the key run
// through the eight short rounds per UKM byte in CFB over itself, then the buffer encrypted in CFB under the
// diversified key from the UKM, by the engine or (enginesCfb false) by ReferenceCfb.
Bytes Reference6626(const Bytes &key, const Bytes &d, const std::vector<std::string> &rows, bool enginesCfb = true);

}  // namespace zt::random::testing
