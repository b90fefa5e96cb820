// A curve of curves.vec as OpenSSL's generic prime-field curve: the arithmetic, independent of the engine's, with
// which the test card computes and the tests check points.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <map>
#include <string>

namespace cardsim {

// The curve of a curves.vec section's fields (P, A, B, base point X and Y, order Q, cofactor H; big-endian hex), or
// null when a field is missing or the values make no curve.
inline EC_GROUP *NewPeerCurve(const std::map<std::string, std::string> &fields, BN_CTX *bn) {
    const char *names[] = {"P", "A", "B", "X", "Y", "Q", "H"};
    BIGNUM *n[7] = {};
    bool ok = true;
    for (int i = 0; i < 7; ++i) {
        const auto found = fields.find(names[i]);
        ok = ok && found != fields.end() && BN_hex2bn(&n[i], found->second.c_str()) != 0;
    }
    EC_GROUP *group = ok ? EC_GROUP_new_curve_GFp(n[0], n[1], n[2], bn) : nullptr;
    EC_POINT *g = group != nullptr ? EC_POINT_new(group) : nullptr;
    if (g == nullptr || EC_POINT_set_affine_coordinates(group, g, n[3], n[4], bn) != 1 ||
        EC_GROUP_set_generator(group, g, n[5], n[6]) != 1) {
        EC_GROUP_free(group);
        group = nullptr;
    }
    EC_POINT_free(g);
    for (BIGNUM *v : n) BN_free(v);
    return group;
}

}  // namespace cardsim
