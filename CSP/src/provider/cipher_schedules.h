// The key schedules of RC2 and RC4 in the byte form the opaque blob carries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zt::provider {

// RC2: the 64 expanded key words of RFC 2268, least significant octet first.
constexpr size_t kRc2ScheduleBytes = 128;
// RC4: the permutation S, then the indices i and j.
constexpr size_t kRc4ScheduleBytes = 258;

bool Rc2Schedule(const uint8_t *key, size_t length, unsigned effectiveBits, uint8_t out[kRc2ScheduleBytes]);
bool Rc4Schedule(const uint8_t *key, size_t length, uint8_t out[kRc4ScheduleBytes]);
// RC4 over a state of that form: the keystream XORed into the data, the state stepped.
void Rc4Crypt(uint8_t state[kRc4ScheduleBytes], uint8_t *data, size_t length);

}  // namespace zt::provider
