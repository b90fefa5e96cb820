// Helpers between the generated ASN.1 values and the layer's own types: OID text, algorithm
// identifiers, bit names, text conversions, the runtime's big-integer text, signature bit strings and
// octet strings.
#pragma once

#include <string>

#include <asn1data/algorithms.h>
#include <asn1rt/asn1cpp.h>
#include <asn1rt/asn1rt.h>
#include <winapi/crypt.h>
#include <winapi/export.h>

#include "zovivira/ASN1Blob.h"

namespace asn1data {
// The Korvel algorithm arc 1.2.643.2.2, copied at load time.
ZT_EXPORT extern ASN1OBJID id_Korvel_algorithms;
struct ASN1T_IssuerAndSerialNumber;
}  // namespace asn1data

// An algorithm's dotted OID and its encoded parameters (empty when absent).
struct ZT_EXPORT CACMPT_AlgorithmIdentifier {
    char algorithm[256] = {};
    CACMPT_BLOB parameters;
};

// The text an Asn1Exception carries for the context's last runtime error.
ZT_EXPORT std::string Asn1RuntimeErrorText(const ASN1CTXT &ctxt);

// Writes the dotted text of `oid` into `dst` (at most size - 1 characters and the terminator); throws
// Asn1DecodeException with `message` when it does not fit.
ZT_EXPORT void str1cpy(char *dst, const ASN1OBJID &oid, unsigned long size, const char *message);
// Dotted text to an OID: 0 on success, 1 on failure (a null text, a bad arc or more than 128 arcs).
ZT_EXPORT int str2oid(const char *text, ASN1OBJID *oid);
// The same, throwing CAException "Can't convert str to oid." on failure.
ZT_EXPORT ASN1OBJID str2oid(const char *text);
// 1 and `out` set on success, 0 and `out` untouched on failure.
ZT_EXPORT int oid2str(std::string &out, const ASN1OBJID *oid);

// An algorithm identifier in the context's memory; parameters of an algorithm the codecs know are
// decoded and must be well formed. len = 0 (or a null blob) leaves the parameters absent.
ZT_EXPORT asn1data::ASN1T_AlgorithmIdentifier *ASN1T_AlgorithmIdentifier_set(ASN1CTXT *ctxt, const char *oid,
                                                                             const unsigned char *params, unsigned len);
ZT_EXPORT asn1data::ASN1T_AlgorithmIdentifier *ASN1T_AlgorithmIdentifier_set(ASN1CTXT *ctxt, const char *oid,
                                                                             const CACMPT_BLOB *params);
// The default signature algorithm of a container key pair's public key, parameters absent; throws the
// provider's CryptException when the key cannot be exported or has no signature algorithm.
ZT_EXPORT asn1data::ASN1T_AlgorithmIdentifier *ASN1T_AlgorithmIdentifier_set(ASN1CTXT *ctxt, unsigned long long hProv,
                                                                             unsigned keySpec);
ZT_EXPORT void ASN1T_AlgorithmIdentifier_get(CACMPT_AlgorithmIdentifier &out,
                                             const asn1data::ASN1T_AlgorithmIdentifier &in);

// Names of the set masks joined by "|", the bits no entry names as "0x%x".
ZT_EXPORT std::string SmallBitStringToString(const unsigned *values, const char **names, unsigned long count,
                                             unsigned bits);
// The inverse: names or numbers joined by "|"; 0 for a null, blank or `noneText` text.
ZT_EXPORT unsigned SmallBitStringFromString(const unsigned *values, const char **names, unsigned long count,
                                            const char *text, const char *noneText);
// Removes leading and trailing " \t\n\r".
ZT_EXPORT std::string strip_white_space(const std::string &text);
// Conversions over the engine's code page 0; CAException when a character has no counterpart.
ZT_EXPORT std::string tostring(const wchar_t *text);
ZT_EXPORT std::wstring towstring(const char *text);
ZT_EXPORT std::wstring towstring(int number);

// The runtime's integer text ("0x" and hexadecimal digits) to n big-endian bytes, right-aligned (a
// longer value keeps its last n bytes); Asn1DecodeException "decode integer failed" on bad text.
ZT_EXPORT void ASN1T_BigInt_get(const char *text, unsigned char *buf, int n);
// n bytes to integer text, with a leading "0" digit when the first byte is 0x80 or more; `out` holds
// 2 * n + 4 characters.
ZT_EXPORT void ASN1T_BigInt_set(char *out, const unsigned char *bytes, int n);
// Adds one; the first `skip` bytes never change and a carry out of the front is dropped.
ZT_EXPORT void ASN1T_BigInt_inc(unsigned char *bytes, int n, int skip);
ZT_EXPORT unsigned char hextodgt(char digit);
ZT_EXPORT CACMPT_BigInteger StringToBigInteger(const std::string &text);
ZT_EXPORT std::string BigIntegerToString(const CACMPT_BigInteger &value);
ZT_EXPORT CACMPT_BigInteger ASN1StringToBigInteger(const char *text);
// The integer text in the context's memory.
ZT_EXPORT char *BigIntegerToASN1String(ASN1CTXT *ctxt, const CACMPT_BigInteger &value);

// An IssuerAndSerialNumber in the context's memory from an encoded Name and a serial number in the
// CryptoAPI's order (little-endian two's complement). *out is set, zeroed, before anything can fail;
// CryptException when the serial cannot be encoded, Asn1Exception when the issuer is not a Name.
ZT_EXPORT void fillIssuerAndSerialNumber(ASN1CTXT *ctxt, asn1data::ASN1T_IssuerAndSerialNumber **out,
                                         const CERT_NAME_BLOB &issuer, const CRYPT_INTEGER_BLOB &serial);

// The bytes of a signature BIT STRING; `reverse` turns big-endian into the little-endian order of
// CryptoAPI signature blobs.
ZT_EXPORT void ASN1SignatureToBlob(CACMPT_BLOB &out, const ASN1TDynBitStr &sig, bool reverse);
// The DER OCTET STRING of the bytes, and the content bytes of the one that starts `der`.
ZT_EXPORT CACMPT_BLOB toOctetString(const CACMPT_BLOB &bytes);
ZT_EXPORT CACMPT_BLOB fromOctetString(const unsigned char *der, unsigned long n);
