// Where the facade puts a new key: the carrier chosen from the provider's reader records (a card, or a reader
// that keeps its containers apart from any medium) and a fresh container name on it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <winapi/export.h>

class ZT_EXPORT ContainerHelper {
public:
    // The reader of the first record that names a card (no marker word) or, off card, the first that carries
    // "NO_UNIQUE"; empty when there is none.
    static std::string GetReaderName(bool onCard);
    // A container created on the chosen carrier under a random name; empty when no reader, no random bytes, or
    // 100 names in a row exist already.
    static std::string NewValidName(bool onCard, unsigned int providerType);

    // The parts of the two above free of the provider, for the tests.
    // A record's second field when the record is the one to take, else empty.
    static std::string ReaderOfRecord(const std::vector<unsigned char> &record, bool onCard);
    // The name on reader for two random bytes.
    static std::string NameFor(const std::string &reader, const unsigned char random[2]);
    // Draws random bytes into the buffer; false on failure.
    using Random = std::function<bool(unsigned char *bytes, unsigned int count)>;
    // Creates the container; 0, or the code of the failure.
    using Create = std::function<uint32_t(const std::string &name)>;
    static std::string PickName(const std::string &reader, const Random &random, const Create &create);
};

// True when a reader for a key on a card is present.
ZT_EXPORT bool scard_available();
