// The BER primitives under the codec of the CryptoAPI's predefined structures: reading one element,
// decoding a primitive value or a list of alike elements into its CryptoAPI form, object identifiers
// and times both ways, and writing elements, constructed ones measured first. They return FALSE on a
// fault; on the encoding side a value that does not fit also sets ERROR_MORE_DATA.
#pragma once

#include <cstdint>

#include <winapi/crypt.h>

namespace zt::capi::ber {

// Input consumed from the front (the layout of a blob): every read advances data and lowers length.
struct Input {
    DWORD length;
    const BYTE *data;
};

// Encoder output: with a null data pointer it measures (count grows by what would be written); with
// one, count is the space left and every write stores, advances and lowers it.
struct Output {
    DWORD count;
    BYTE *data;
};

// Where a decode goes. Sizing pass: both pointers null, cbVar sums the variable items (each rounded to
// 8 bytes). Filling pass: the fields go to pFixed, the variable items to pVar, and both counts are the
// space left there; nothing is ever written past them.
struct ASN1DecodeTarget {
    DWORD cbFixed;
    BYTE *pFixed;
    DWORD cbVar;
    BYTE *pVar;
};

// Value forms known to ASN1DecodeSimpleEx and ASN1EncodeSimple. Below 0x1000 they are the CryptoAPI
// structure types of the same form.
enum Kind : DWORD {
    kNameValue = 6,
    kUtcTime = 0x11,
    kOctetString = 0x19,
    kBits = 0x1a,
    kInteger = 0x1b,
    kMultiByteInteger = 0x1c,
    kEnumerated = 0x1d,
    kContent = 0x1000,  // content octets; encoded under tag 31 without a header
    kElement = 0x1001,  // the whole element, header included
    kOidText = 0x1003,  // encoding only: dotted text to OBJECT IDENTIFIER
    kBoolean = 0x1004,
    kNarrowString = 0x1005,  // encoding only
    kOidToText = 0x100d,  // decoding only: OBJECT IDENTIFIER to dotted text
    kWideString = 0x100e,
    kGeneralizedTime = 0x1010,
};

constexpr BYTE kAnyTag = 31;  // decoding: any element; encoding: the kind's default tag / no header
constexpr BYTE kConstructed = 0x20;

// The CERT_RDN_* value type of a universal tag number, and the universal tag of a value type.
extern const BYTE CERT_RDNTag[32];
extern const BYTE TagCERT_RDN[16];

struct Element {
    BYTE tag_number;  // low five bits of the identifier
    BYTE class_bits;  // top three bits (class and constructed)
    const BYTE *content;
    DWORD length;
    const BYTE *start;  // the identifier octet
    DWORD size;  // header and content
};

// ---- Decoding ----
BOOL ASN1GetObject(Input *input, Element *element);
BOOL ASN1DecodeSimpleEx(Input *input, BYTE tag, DWORD kind, ASN1DecodeTarget *target);
typedef BOOL (*ElementDecoder)(Input *input, ASN1DecodeTarget *target);
BOOL ASN1DecodeConstructedList(Input *input, ASN1DecodeTarget *target, BYTE tag, DWORD entry_size,
                               ElementDecoder decoder);
BOOL ASN1DecodeChoiceOfTime(Input *input, ASN1DecodeTarget *target, BOOL optional);
BOOL DecodeDERBlob(Input *input, ASN1DecodeTarget *target);
BOOL DecodeOIDToString(Input *input, ASN1DecodeTarget *target);
BOOL blbCopyDataBlob(ASN1DecodeTarget *target, const CRYPT_DATA_BLOB *source);
BOOL ASN1UTCTimeToFileTime(const CRYPT_DATA_BLOB *content, FILETIME *time);
BOOL ASN1GeneralizedTimeToFileTime(const CRYPT_DATA_BLOB *content, FILETIME *time);
DWORD suboidlen(uint64_t value);
DWORD suboidput(char *buffer, uint64_t value);
BOOL ASN1StartDecodeConstructed(BYTE tag, DWORD *count, Input *content, Input *input);
BOOL ASN1DecodeSimpleStruct(Input *input, BYTE tag, Input *content);

// Fields of the decode target (the decoders of the predefined structures write through these too).
bool IsSizing(const ASN1DecodeTarget &target);
bool PutPointer(ASN1DecodeTarget &target, const void *pointer);
bool PutDword(ASN1DecodeTarget &target, DWORD value);
bool PutFixed(ASN1DecodeTarget &target, const void *bytes, DWORD size);
// A variable item: room at pVar (null when sizing) that the caller fills with size bytes.
bool ReserveVar(ASN1DecodeTarget &target, DWORD size, BYTE *&item);

// ---- Encoding ----
BOOL ASN1PutObject(BYTE tag, DWORD content_length, Output *output);
BOOL ASN1EncodeSimple(BYTE tag, DWORD kind, const void *value, Output *output);
BOOL ASN1StartEncodeConstructed(BYTE tag, Output *measured, Output *output);
typedef BOOL (*ContentEncoder)(const void *value, Output *output);
BOOL ASN1EncodeConstructed(BYTE tag, const void *value, ContentEncoder content, Output *output);
BOOL ASN1StringToOID(const char *text, Output *output);
BOOL blbAlloc(CRYPT_DATA_BLOB *blob);
void blbFree(CRYPT_DATA_BLOB *blob);

}  // namespace zt::capi::ber
