// The key schedules of RC2 and RC4 as the opaque blob carries them, from LibTomCrypt's RC2 key expansion and
// the RC4 key scheduling, and the RC4 stream over that state: OpenSSL 3 keeps both inside its cipher context,
// where nothing can read them. Kept in a file of its own since LibTomCrypt's names (CRYPT_OK ...) collide with
// the CryptoAPI header's.
#include "cipher_schedules.h"

#include <tomcrypt.h>

#include <cstring>

#include <secmem/secmem.h>

namespace zt::provider {

bool Rc2Schedule(const uint8_t *key, size_t length, unsigned effectiveBits, uint8_t out[kRc2ScheduleBytes]) {
    if (key == nullptr || length == 0 || length > 128 || effectiveBits == 0 || effectiveBits > 1024) return false;
    symmetric_key schedule;
    const bool ok =
        rc2_setup_ex(key, static_cast<int>(length), static_cast<int>(effectiveBits), 0, &schedule) == CRYPT_OK;
    if (ok) {
        for (size_t i = 0; i < kRc2ScheduleBytes / 2; ++i) {
            out[2 * i] = static_cast<uint8_t>(schedule.rc2.xkey[i]);
            out[2 * i + 1] = static_cast<uint8_t>(schedule.rc2.xkey[i] >> 8);
        }
    }
    zt::SecureWipe(&schedule, sizeof schedule);
    return ok;
}

bool Rc4Schedule(const uint8_t *key, size_t length, uint8_t out[kRc4ScheduleBytes]) {
    if (key == nullptr || length == 0 || length > 256) return false;
    uint8_t *s = out;
    for (unsigned i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
    unsigned j = 0;
    for (unsigned i = 0; i < 256; ++i) {
        j = (j + s[i] + key[i % length]) & 0xFF;
        const uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
    }
    out[256] = 0;  // the two stream indices, both at the start
    out[257] = 0;
    return true;
}

void Rc4Crypt(uint8_t state[kRc4ScheduleBytes], uint8_t *data, size_t length) {
    uint8_t *s = state;
    unsigned i = state[256], j = state[257];
    for (size_t k = 0; k < length; ++k) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        const uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
        data[k] ^= s[(s[i] + s[j]) & 0xFF];
    }
    state[256] = static_cast<uint8_t>(i);
    state[257] = static_cast<uint8_t>(j);
}

}  // namespace zt::provider
