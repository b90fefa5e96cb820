// The root certificate files of the service: PEM text to DER.
#pragma once

#include <quillon/Foundation.h>

#include <span>

namespace quillon {

class Certificate {
public:
    Certificate() = delete;
    // The Base64 between the PEM armour lines; several certificates give their DER encodings one after
    // another. Throws VessaError::unsupportedCertificate for anything else, a DER file included.
    static Data toDER(std::span<const std::uint8_t> bytes);
};

}  // namespace quillon
