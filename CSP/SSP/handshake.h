// What the handshake's parts call in one another: message framing and the message log, the key schedule,
// Finished, alerts, the record writer and reader, record protection, the certificate work, the client's key
// exchange and its state machine.
#pragma once

#include <vector>

#include <bytes/byte_cursor.h>
#include <winapi/sspi.h>

#include "records.h"

namespace zt::ssp {

// Handshake message types and hello extension numbers as both roles read and write them.
namespace wire {

enum : BYTE {
    kHelloRequest = 0,
    kClientHello = 1,
    kServerHello = 2,
    kNewSessionTicket = 4,
    kCertificate = 11,
    kCertificateRequest = 13,
    kServerHelloDone = 14,
    kCertificateVerify = 15,
    kClientKeyExchange = 16,
    kCertificateStatus = 22,
    kNextProtocol = 67,
};

enum : WORD {
    kExtServerName = 0x0000,
    kExtStatusRequest = 0x0005,
    kExtSignatureAlgorithms = 0x000D,
    kExtAlpn = 0x0010,
    kExtExtendedMasterSecret = 0x0017,
    kExtSessionTicket = 0x0023,
    kExtNpn = 0x3374,
    kExtHashMacSelect = 0xFDE8,
    kExtRenegotiationInfo = 0xFF01,
};

// Opens an extension of a hello: its type, then the place of its 2-byte length, which the writer's Close fills.
inline ByteWriter::Mark OpenExtension(ByteWriter &out, WORD type) {
    out.U16(type);
    return out.Open16();
}

// The extension block of a hello behind its 2-byte length; left out, length and all, when it holds none.
inline bool PutExtensionBlock(ByteWriter &out, const std::vector<BYTE> &extensions) {
    if (extensions.empty()) return out.Ok();
    const ByteWriter::Mark block = out.Open16();
    out.Put(extensions.data(), extensions.size());
    return out.Close(block);
}

// Whether a hello's list of 2-byte suite identifiers holds the suite.
inline bool OffersSuite(const BYTE *suites, DWORD count, WORD id) {
    ByteReader list(suites, 2 * size_t{count});
    for (uint16_t offered = 0; list.U16(&offered);)
        if (offered == id) return true;
    return false;
}

}  // namespace wire

// The awaited handshake message is of another type; nothing was consumed.
constexpr SECURITY_STATUS kStatusOtherMessage = static_cast<SECURITY_STATUS>(CRYPT_E_INVALID_MSG_TYPE);
constexpr SECURITY_STATUS kStatusNoRenegotiation = static_cast<SECURITY_STATUS>(0x00090360u);

// Content types and their buffer slots (alert, handshake, change cipher spec).
enum : BYTE { kContentChangeCipherSpec = 20, kContentAlert = 21, kContentHandshake = 22, kContentData = 23 };
RecordBuffer *FindRecordBuffer(RecordBuffer *buffers, BYTE type);
// Appends bytes to a record buffer; false when memory ran out.
bool AppendRecordBuffer(RecordBuffer &buffer, const BYTE *bytes, DWORD length);
void ConsumeRecordBuffer(RecordBuffer &buffer, DWORD length);

// A received message's body, owned by the caller (KvSUPFreeMemory).
struct HandshakeMessage {
    BYTE *body = nullptr;
    DWORD length = 0;
    ~HandshakeMessage();
};

// ---- Handshake messages and key schedule -------------------------------------------------------------------
SECURITY_STATUS ssl3_alloc_message(KvSSPContext *context, const BYTE *body, DWORD length, BYTE type, BYTE **place);
SECURITY_STATUS ssl3_put_message(KvSSPContext *context, const BYTE *body, DWORD length, BYTE type);
SECURITY_STATUS ssl3_get_message(KvSSPContext *context, HandshakeMessage *result, BYTE type, BOOL optional);
SECURITY_STATUS ssl3_finish_mac(KvSSPContext *context, const BYTE *bytes, DWORD length);
SECURITY_STATUS get_chain_hash(KvSSPContext *context, ALG_ID algId, BYTE *output, DWORD *length, BOOL whole);
// The master key's PRF, cipher and MAC choices of the session's suite (a provider that takes them).
bool SetMasterKeyChoices(KvSSPContext *context, HCRYPTKEY master);
SECURITY_STATUS SetupMasterKeyAlgorithms(KvSSPContext *context);
SECURITY_STATUS ssl3_setup_key_block(KvSSPContext *context);
SECURITY_STATUS ssl3_change_cipher_state(KvSSPContext *context, BOOL write);
SECURITY_STATUS ssl3_send_change_cipher_spec(KvSSPContext *context);
SECURITY_STATUS ssl3_final_finish_mac(KvSSPContext *context, const char *label, BYTE *output, BYTE *length);
SECURITY_STATUS ssl3_send_finished(KvSSPContext *context);
SECURITY_STATUS ssl3_get_finished(KvSSPContext *context);
SECURITY_STATUS CalculateSV(KvSSPContext *context, BYTE *output, DWORD *length);
SECURITY_STATUS ssl3_send_alert(KvSSPContext *context, BYTE level, BYTE description);
SECURITY_STATUS ssl3_done(KvSSPContext *context);
void ResetMessageLog(KvSSPContext *context);

// ---- Record layer --------------------------------------------------------------------------------------------
// The reader's answer about the bytes after the records it took, or the bytes a cut record lacks.
struct ExtraMissing {
    unsigned long type = 0;  // SECBUFFER_EXTRA or SECBUFFER_MISSING
    DWORD count = 0;
};
SECURITY_STATUS ssl3_flush_output(KvSSPContext *context, SecBuffer *output, DWORD capacity);
SECURITY_STATUS ssl3_verify_records_new(KvSSPContext *context, DWORD offset, const SecBuffer *input,
                                        ExtraMissing *descriptor);
// The record version of a protocol for the header of the next record written.
DWORD RecordVersionOf(const KvSSPContext *context);

// ---- Record protection ---------------------------------------------------------------------------------------
SECURITY_STATUS tls_encrypt_message(KvSSPContext *context, unsigned long qop, PSecBufferDesc message);
SECURITY_STATUS tls_decrypt_message(KvSSPContext *context, PSecBufferDesc message);
SECURITY_STATUS ssl3_verify_records(const BYTE *bytes, DWORD count, DWORD minimum, SecBuffer *extra,
                                    SecBuffer *missing1, SecBuffer *missing2);
SECURITY_STATUS tls_parse_alert(KvSSPContext *context, const BYTE *plaintext, DWORD length);
SECURITY_STATUS ssl_match_proto(const BYTE *first, DWORD firstLength, const BYTE *second, DWORD secondLength, BOOL flag,
                                const BYTE **result, BYTE *resultLength);
// Protects one record under the write state: the 5-byte header (type and version written; for CBC from
// TLS 1.1 followed by room for the IV), the plaintext in data, MAC and padding into the trailer (room for the
// MAC and one block). The header's length becomes the fragment's; *trailerLength the trailer's bytes.
SECURITY_STATUS ProtectParts(KvSSPContext *context, BYTE *header, BYTE *data, DWORD length, BYTE *trailer,
                             DWORD *trailerLength);
// One record of a call that protects several: its header, plaintext and trailer as ProtectParts takes them;
// trailerLength comes back.
struct RecordSlot {
    BYTE *header;
    BYTE *data;
    DWORD length;
    BYTE *trailer;
    DWORD trailerLength;
};
// Protects consecutive records, the same bytes as ProtectParts record by record gives; the CTR_OMAC suites
// protect the records under one work key in one provider call, side by side. On a failure the records before
// the one that failed stay protected and counted.
SECURITY_STATUS ProtectRecords(KvSSPContext *context, RecordSlot *records, DWORD count);
// Unprotects one record's fragment in place; *length in: the fragment, out: the plaintext (which starts at
// *offset within the fragment).
SECURITY_STATUS UnprotectRecord(KvSSPContext *context, BYTE *header, BYTE *fragment, DWORD *length, DWORD *offset,
                                bool handshake);
void IncrementSequence(BYTE *sequence);
// One part of a packet-mode call's buffer list (the provider's layout), and the call's flags for a suite.
struct PacketPart {
    BYTE *data;
    uint64_t length;
};
DWORD PacketFlags(const CipherSuite *suite);
// One packet of a packet-array call (the provider's layout): its buffer list, total length and list length,
// and the status the provider clears once the packet succeeded.
struct PacketArrayEntry {
    PacketPart *parts;
    DWORD length;
    DWORD partCount;
    DWORD status;
    DWORD unused;
};
// The flag of a packet-array call, and the most packets one call takes.
constexpr DWORD kPacketArray = 0x20;
constexpr DWORD kMaxArrayPackets = 16;
// The key tree of the CTR_OMAC suites (0xC100, 0xC101): the work keys and MAC object of a direction for the
// record at its sequence number, and that record's IV; other suites are left alone.
bool UsesKeyTree(const CipherSuite *suite);
uint64_t KeyTreeMask(DWORD suiteId, int level);
// The 46-byte derivation blob of one tree level (seed already masked; label of 6 characters).
void BuildTreeBlob(BYTE *blob, ALG_ID algId, uint64_t seed, const char *label);
SECURITY_STATUS key_divers_tree_level(KvSSPContext *context, HCRYPTKEY parent, HCRYPTKEY *slot, const BYTE *sequence,
                                      uint64_t mask, const char *label, ALG_ID algId, KvSSPCredentials *credentials);
SECURITY_STATUS update_russian_keys(KvSSPContext *context, BOOL write);
SECURITY_STATUS update_record_encryption_iv(KvSSPContext *context, BOOL write);
// Moves a direction to another sequence number (tests reach far records this way); a key tree is then
// derived afresh for the next record.
void SetRecordSequence(KvSSPContext *context, BOOL write, uint64_t sequence);
// The room a protected record of the write state needs beyond its plaintext and 5-byte header.
DWORD ProtectionOverhead(const KvSSPContext *context);
bool IsTls11OrLater(DWORD protocol);

// ---- Certificates --------------------------------------------------------------------------------------------
SECURITY_STATUS ssl3_get_certificate_chain(KvSSPContext *context, const BYTE *body, DWORD length);
ALG_ID get_effective_exch_alg_id(KvSSPContext *context);
// The server certificate's RSA modulus length in bits, rounded down to a multiple of 128; 2048 without one.
DWORD get_exch_strength(const KvSSPContext *context);

// ---- Key exchange --------------------------------------------------------------------------------------------
SECURITY_STATUS send_client_key_exchange_gr3412(KvSSPContext *context);
// The same ClientKeyExchange under a given SV (its first 32 bytes: UKM, KDF_TREE seed, KEK IV).
SECURITY_STATUS send_client_key_exchange_gr3412_sv(KvSSPContext *context, const BYTE *sv);
SECURITY_STATUS send_client_key_exchange_g28147(KvSSPContext *context);
SECURITY_STATUS send_client_key_exchange_rsa(KvSSPContext *context);

// The server's premaster extraction of each suite kind: the server's private key and the ClientKeyExchange body.
using PremasterExtract = SECURITY_STATUS (*)(KvSSPContext *context, HCRYPTKEY own, const BYTE *data, DWORD length);
SECURITY_STATUS extract_premaster_gr3412(KvSSPContext *context, HCRYPTKEY own, const BYTE *data, DWORD length);
SECURITY_STATUS extract_premaster_g28147(KvSSPContext *context, HCRYPTKEY own, const BYTE *data, DWORD length);
SECURITY_STATUS extract_premaster_rsa(KvSSPContext *context, HCRYPTKEY own, const BYTE *data, DWORD length);
PremasterExtract ExtractOperation(const CipherSuite *suite);
SECURITY_STATUS ssl3_put_certificate_chain(KvSSPContext *context);

// ---- Client and server ---------------------------------------------------------------------------------------
SECURITY_STATUS ssl3_connect(KvSSPContext *context);
SECURITY_STATUS ssl3_accept(KvSSPContext *context);
// Reads a ClientHello: the server's choice of version, session and suite; on a client context handed a hello
// (its first input) what it offered, so that the context continues that handshake.
SECURITY_STATUS ssl3_get_client_hello(KvSSPContext *context);
SECURITY_STATUS ReadHandedClientHello(KvSSPContext *context);
// Whether the connection's last handshake bound renegotiations to it (renegotiation_info, RFC 5746).
bool RenegotiationBound(const KvSSPContext *context);

// One handshake step's reading: the reader over the input token and the state machine after each complete run,
// with the MISSING and EXTRA buffers of the input descriptor.
using StateMachine = SECURITY_STATUS (*)(KvSSPContext *context);
SECURITY_STATUS ReadAndRun(KvSSPContext *context, PSecBufferDesc input, SecBuffer *token, bool created,
                           StateMachine machine);

// The channel binding of the server's certificate hash.
ChannelBinding MakeEndPointBinding(const BYTE *hash, DWORD length);

// A provider call failed: trace, event with the last error, SEC_E_INTERNAL_ERROR.
SECURITY_STATUS CspFailure(const char *function, const char *text);

}  // namespace zt::ssp
