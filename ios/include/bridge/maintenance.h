// Maintenance for the engine's control pane: wiping the personal and root certificate stores, deleting
// every key container of a provider type, listing the personal certificates that have a private key, and
// reading or setting the default provider. Progress and errors are printed on the standard output; the
// results are CryptoAPI error codes (0 for success unless said otherwise).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <winapi/export.h>

// Empties the personal store "My", then the current user's "Root" store file.
ZT_EXPORT uint32_t deletecert();

// Deletes every container of the GOST R 34.10-2001 provider type (75), the user's and not silently.
ZT_EXPORT uint32_t delete_gost2001_containers();

// Deletes every container that the default provider of the type lists; machine selects the machine's key
// sets, silent forbids any prompt.
ZT_EXPORT uint32_t delete_containers(uint32_t providerType, bool machine, bool silent);

// The personal certificates that have a private key, one entry per certificate in each list: the subject
// text, the validity start and end ("DD.MM.YYYY hh:mm", UTC; empty when a time cannot be converted) and the
// SHA-1 thumbprint in upper-case hexadecimal.
ZT_EXPORT uint32_t EnumCerts(std::vector<std::string> &subjects, std::vector<std::string> &validFrom,
                             std::vector<std::string> &validTo, std::vector<std::string> &thumbprints);

// The names of the providers of type 75, in enumeration order.
ZT_EXPORT std::vector<std::string> listProviders();

// Makes the named provider the default of type 75; non-zero on success.
ZT_EXPORT int setDefaultProvider(const std::string &name);

// The machine's default provider of type 75: 0 on success, 0x80090020 when the type is not known or a
// provider call fails, 8 when memory runs out.
ZT_EXPORT uint32_t get_default_provider(std::string &name);

// The machine's default provider of the type: 1 on success, 0x80090020 when a provider call fails, 8 when
// memory runs out.
ZT_EXPORT uint32_t crypt_get_default_provider(std::string &name, uint32_t providerType);
