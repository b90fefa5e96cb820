// Default passwords kept in the configuration store are sealed with AES-256-GCM under a key of this
// installation, so that the hive files never hold them in the clear.
//
// The key is 32 bytes from the system's random source, made at first use and kept in the file
// "stored_passwords.key" of the working tree's etc folder with mode 0600. The store's value is the text
// "aes-gcm:" followed by Base64 of nonce (12 bytes), ciphertext and tag (16 bytes); the value's section
// path is the associated data, so a sealed value read from another section does not open.
#pragma once

#include <secmem/secmem.h>

#include <string>
#include <vector>

#include <winapi/types.h>

namespace support::rdr {

// Bytes that are wiped when they go.
using SecretBytes = zt::SecretBytes;

// 0, 0x8009000E, or 0x8009001D when the key cannot be made or read or the cipher fails.
DWORD seal_password(const std::string &section, const char *password, std::string *sealed);
// 0; 1006 for a value that is not a sealed password or does not open under this installation's key; the
// key's failures as above. The password comes out without a terminator.
DWORD open_password(const std::string &section, const std::string &sealed, SecretBytes *password);

}  // namespace support::rdr
