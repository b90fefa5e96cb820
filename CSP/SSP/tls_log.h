// The TLS trace log: a plain-text account of the protocol (hellos, key material, Finished, flushed records and
// application data) in "tls_log.txt" of the current directory, for checking the package against reference
// transcripts. Written only while the credentials of the context's session have the log switch
// (`tls_korvel_naive_log`); otherwise each entry costs one flag test. No entry ever fails its caller.
#pragma once

#include <string>

#include "records.h"

namespace zt::ssp {

// A step of the handshake, by its label (the label alone, as a line).
void TlsLogLabel(const KvSSPContext *context, const char *label);

void ssl_log_byte_seq_with_prefix(const KvSSPContext *context, const BYTE *bytes, DWORD length, const char *label);
void ssl_log_send_client_hello(const KvSSPContext *context, const BYTE *body, DWORD length);
void ssl_log_send_server_hello(const KvSSPContext *context, const BYTE *body, DWORD length);
void ssl_log_send_server_certificate(const KvSSPContext *context);
void ssl_log_send_certificate_request(const KvSSPContext *context, const BYTE *message, DWORD end);
// A key pair's halves; a long-term key (one of a container) is written without its secret half.
void ssl_log_asymmetric_key(const KvSSPContext *context, HCRYPTKEY key, const char *label, bool longTerm);
// The peer's public key as the agreement takes it.
void ssl_log_public_key_from_cert(const KvSSPContext *context, const CERT_PUBLIC_KEY_INFO *info);
void ssl_log_symmetric_key(const KvSSPContext *context, HCRYPTKEY key, const char *label);
void ssl_log_symmetric_key_iv(const KvSSPContext *context, HCRYPTKEY key, const char *label);
// The own Finished message's verify data, before its record is protected.
void ssl_log_pre_encrypt_finished(const KvSSPContext *context, const BYTE *verify, DWORD length);
// The own Finished record after its protection, with the sequence number it was protected under.
void ssl_log_post_encrypt_finished(const KvSSPContext *context, const BYTE *sequence, const BYTE *record, DWORD length,
                                   DWORD macLength);
void ssl_log_flushed_record(const KvSSPContext *context, const BYTE *record, DWORD length);
// Around the protection of a GOST application-data record: its sequence number, 5-byte header, data and MAC.
void ssl_log_user_pre_encrypt(const KvSSPContext *context, const BYTE *plaintext, DWORD length);
void ssl_log_user_post_encrypt(const KvSSPContext *context, const BYTE *sequence, const BYTE *header, const BYTE *data,
                               DWORD length, const BYTE *mac, DWORD macLength);
void ssl_log_user_pre_decrypt(const KvSSPContext *context, const BYTE *sequence, const BYTE *header, const BYTE *data,
                              DWORD length, const BYTE *mac, DWORD macLength);
void ssl_log_user_post_decrypt(const KvSSPContext *context, const BYTE *plaintext, DWORD length);

// The text pieces, exposed for their tests: the byte dump and the group dump ("%02X " or "%02X" per byte).
std::string TlsLogByteDump(const BYTE *bytes, DWORD length);
std::string TlsLogGroupDump(const BYTE *bytes, DWORD length, bool spaced);

}  // namespace zt::ssp
