// OpenSSL as an independent peer for signatures: GOST R 34.10 keys of its GOST engine ("gost2001",
// "gost2012_256", "gost2012_512") and ECDSA keys of its own EC code. Numbers cross in big-endian bytes,
// digests and signatures in the byte order each peer uses on the wire.
#pragma once

#include <string>
#include <vector>

#include <winapi/types.h>

namespace zt::math::testing {

using Bytes = std::vector<BYTE>;

class PeerSigner {
public:
    // A new key of the GOST engine: algorithm "gost2001", "gost2012_256" or "gost2012_512" and the
    // parameter set's dotted OID ("1.2.643.2.2.35.1" ...), which the engine's "paramset" control takes.
    static PeerSigner Gost(const char *algorithm, const char *paramSetOid);
    // A new ECDSA key on a named curve ("prime256v1" ...).
    static PeerSigner Ecdsa(const char *curveName);

    PeerSigner(PeerSigner &&other) noexcept;
    ~PeerSigner();
    PeerSigner(const PeerSigner &) = delete;
    PeerSigner &operator=(const PeerSigner &) = delete;

    // d, Qx and Qy, big-endian, padded to the field size.
    Bytes PrivateKey() const;
    Bytes PublicX() const;
    Bytes PublicY() const;
    size_t FieldBytes() const { return fieldBytes_; }

    // GOST: the digest as the engine takes it (read as a little-endian integer), the signature s | r
    // big-endian. ECDSA: the digest big-endian, the signature r | s big-endian (not DER).
    Bytes Sign(const Bytes &digest) const;
    bool Verify(const Bytes &digest, const Bytes &signature) const;

private:
    PeerSigner() = default;
    struct Impl;
    Impl *impl_ = nullptr;
    size_t fieldBytes_ = 0;
};

}  // namespace zt::math::testing
