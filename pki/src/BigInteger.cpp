#include "pki/BigInteger.h"

#include <cstring>
#include <string>

#include <asn1data/certificate.h>
#include <atl/atlexcept.h>
#include <winapi/crypt.h>

#include "errors.h"

namespace Korvel::ASN1 {
namespace {

bool Negative(const unsigned char *bytes) { return (bytes[0] & 0x80) != 0; }

// Skips the sign bytes that do not change the value.
void Trim(const unsigned char *&bytes, unsigned long &length) {
    const unsigned char pad = Negative(bytes) ? 0xFF : 0x00;
    while (length > 1 && bytes[0] == pad && Negative(bytes + 1) == (pad == 0xFF)) {
        ++bytes;
        --length;
    }
}

int CompareBytes(const unsigned char *a, const unsigned char *b, unsigned long length) {
    const int c = std::memcmp(a, b, length);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int CBigInteger::compare(const CBigInteger &other) const {
    const unsigned char *a = bytes_.pbData(), *b = other.bytes_.pbData();
    unsigned long aLength = bytes_.cbData(), bLength = other.bytes_.cbData();
    if (aLength == 0 || bLength == 0) {
        if (aLength == 0 && bLength == 0) return 0;
        if (aLength != 0) return Negative(a) ? -1 : 1;
        return Negative(b) ? 1 : -1;
    }
    if (Negative(a) != Negative(b)) return Negative(a) ? -1 : 1;
    if (aLength == bLength) return CompareBytes(a, b, aLength);
    Trim(a, aLength);
    Trim(b, bLength);
    if (aLength == bLength) return CompareBytes(a, b, aLength);
    // More significant octets: a larger non-negative value, a smaller negative one.
    const int longer = aLength > bLength ? 1 : -1;
    return Negative(a) ? -longer : longer;
}

void ASN1T_BigInt_inc(unsigned char *buffer, int length, int first) {
    if (first < 0) first = 0;
    if (buffer == nullptr || length <= first) return;
    for (int i = length - 1; i >= first; --i)
        if (++buffer[i] != 0) return;
}

void CBigInteger::increment(int first) { ASN1T_BigInt_inc(bytes_.pbData(), static_cast<int>(bytes_.cbData()), first); }

CBigInteger &CBigInteger::operator++() {
    increment(0);
    return *this;
}

CBigInteger CBigInteger::operator++(int) {
    CBigInteger before(*this);
    increment(0);
    return before;
}

bool CBigInteger::add(const CBigInteger &other) {
    if (other.bytes_.cbData() != bytes_.cbData()) ATL::AtlThrow(E_INVALIDARG);
    unsigned int carry = 0;
    for (unsigned long i = bytes_.cbData(); i-- > 0;) {
        const unsigned int sum = bytes_.pbData()[i] + other.bytes_.pbData()[i] + carry;
        bytes_.pbData()[i] = static_cast<unsigned char>(sum);
        carry = sum >> 8;
    }
    return carry != 0;
}

CBigInteger CBigInteger::abs() const {
    CBigInteger copy(*this);
    if (copy.bytes_.cbData() != 0) copy.bytes_.pbData()[0] &= 0x7F;
    return copy;
}

void BigIntegerToString(const CBigInteger &value, CBlob &text) {
    static const char kDigits[] = "0123456789ABCDEF";
    const CBlob &bytes = value.get_bytes();
    std::string out = "0x";
    for (unsigned long i = 0; i < bytes.cbData(); ++i) {
        out += kDigits[bytes.pbData()[i] >> 4];
        out += kDigits[bytes.pbData()[i] & 0x0F];
    }
    text.assign(reinterpret_cast<const unsigned char *>(out.c_str()), static_cast<unsigned long>(out.size() + 1));
}

void StringToBigInteger(const char *text, CBigInteger &value) {
    if (text == nullptr || std::strlen(text) <= 2 || text[0] != '0' || text[1] != 'x') ATL::AtlThrow(kCodecFailure);
    std::string digits = text + 2;
    if (digits.size() % 2 == 1 && digits[0] == '0') digits = std::string(1, '0') + digits;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        const int high = nibble(digits[i]), low = nibble(digits[i + 1]);
        if (high < 0 || low < 0) break;
        bytes += static_cast<char>(high << 4 | low);
    }
    value =
        CBigInteger(reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<unsigned long>(bytes.size()));
}

void ASN1StringToBigInteger(const char *text, CBigInteger &value) { StringToBigInteger(text, value); }

const char *BigIntegerToASN1String(ASN1CTXT *ctxt, const CBigInteger &value) {
    CBlob text;
    BigIntegerToString(value, text);
    auto *block = CheckedAlloc<char>(rtMemHeapAlloc(ctxt, text.cbData()));
    std::memcpy(block, text.pbData(), text.cbData());
    return block;
}

CBlob CBigInteger::encode() const {
    CBlob text;
    BigIntegerToString(*this, text);
    ASN1BEREncodeBuffer buffer;
    const char *number = reinterpret_cast<const char *>(text.pbData());
    asn1data::ASN1C_CertificateSerialNumber control(buffer, number);
    const int length = bytes_.cbData() == 0 ? 0 : control.Encode();
    if (length <= 0) ATL::AtlThrow(kCodecFailure);
    return CBlob(buffer.getMsgPtr(), static_cast<unsigned long>(length));
}

void CBigInteger::decode(const CBlob &der) {
    if (der.cbData() == 0) ATL::AtlThrow(kCodecFailure);
    ASN1BERDecodeBuffer buffer(der.pbData(), der.cbData());
    const char *number = nullptr;
    asn1data::ASN1C_CertificateSerialNumber control(buffer, number);
    if (control.Decode() != 0 || number == nullptr) ATL::AtlThrow(kCodecFailure);
    StringToBigInteger(number, *this);
}

}  // namespace Korvel::ASN1
