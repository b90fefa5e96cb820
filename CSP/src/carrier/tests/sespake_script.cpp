// The card exchange set up on the test reader (see sespake_script.h).
#include "carrier/context.h"
#include "carrier/password_cache.h"
#include "carrier/sespake.h"
#include "sespake_script.h"

#include <cstring>

#include <gtest/gtest.h>

namespace zt::carrier::testing {

const SespakeSet kSespakeSets[7] = {
    {"1.2.643.7.1.2.1.1.1", 4}, {"1.2.643.2.2.35.1", 2},     {"1.2.643.2.2.35.2", 1},     {"1.2.643.2.2.35.3", 3},
    {"1.2.643.7.1.2.1.2.1", 9}, {"1.2.643.7.1.2.1.2.2", 10}, {"1.2.643.7.1.2.1.2.3", 11},
};

SespakeOnTestReader::SespakeOnTestReader() : installed_((InstallTestReaders({"spk"}), true)) {
    names_.media_unique = const_cast<char *>("media_sp");
    names_.container_name = const_cast<char *>("keys");
    saved_ = params()->names;
    names_.reader_name = const_cast<char *>("TESTRDR spk");
    params()->names = &names_;
    params()->auth_params[KCAR_AUTH_INDEX(0x30)].auth_type = 0x33;
    reader().passwordTypes = {{0x30, 0x33}};
}

SespakeOnTestReader::~SespakeOnTestReader() {
    zt::carrier::SetSespakePointsForTests(nullptr, nullptr);
    delete_sm_context_from_cache(ctx(), params());
    // The kind was set up here without its presence bit, so closing the record would not let its password go.
    LetMyPasswordGo(ctx(), params(), 0x30);
    params()->names = saved_;
}

bool SespakeOnTestReader::CardPassword(DWORD readerId, const char *password, BYTE ind, const BYTE *cardSalt) {
    BYTE salt[16];
    for (BYTE i = 0; i < 16; ++i) salt[i] = i;
    reader().sespakeIds = {readerId};
    return SetCardSespakePassword("spk", 0x30, readerId, password, cardSalt != nullptr ? cardSalt : salt, ind);
}

DWORD SespakeOnTestReader::Authenticate(const char *text) {
    kcar_password password{};
    password.auth_type = 0x33;
    std::strncpy(password.text, text, sizeof password.text - 1);
    return car_authentication_sespake(ctx(), container(), params(), &password);
}

}  // namespace zt::carrier::testing
