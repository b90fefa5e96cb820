// The text forms of byte strings that the layer reads and writes: base64 lines, base64 framed by armour
// lines, and hexadecimal text. A base64 failure throws CAException and leaves the base64 codec's code
// as the thread's last error.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <winapi/types.h>

namespace zt::capi {

// The armour lines of certificates, certificate requests and CRLs.
struct ArmourLines {
    const char *header;
    const char *footer;
};
extern const ArmourLines kCertificateArmour;
extern const ArmourLines kRequestArmour;
extern const ArmourLines kCrlArmour;

// A null input is refused ("base64_encode failed", ERROR_BAD_ARGUMENTS) even when its length is 0.
std::string ToBase64(const BYTE *bytes, DWORD length);
std::string ToBase64Armoured(const BYTE *bytes, DWORD length, const ArmourLines &armour);

// Text that is refused, or that holds no bytes, throws "invalid base 64 format".
std::vector<BYTE> FromBase64(const char *text, DWORD length);
// Accepts text with or without an armour header line; decoding ends at the footer.
std::vector<BYTE> FromBase64Armoured(const char *text, DWORD length);

// The value of a hexadecimal digit of either case; -1 for any other character.
int HexDigit(unsigned char c);
// Two upper-case digits per byte, no separators.
std::string ToHexString(const BYTE *bytes, size_t length);
// Pairs of digits of either case with white space before and between them; the first character that
// does not start a pair ends the input (no error).
std::vector<BYTE> ReadHexString(const char *text, size_t length);

}  // namespace zt::capi
