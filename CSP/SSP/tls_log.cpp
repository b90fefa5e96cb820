// The TLS trace log's entries. Each is formatted in memory and appended with one write under a process-wide
// lock, so concurrent contexts leave whole entries; the file is opened per entry without following a link and
// written only when it is a regular file of this process's user, created with mode 0600: it holds key values.
#include "tls_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <secmem/secmem.h>
#include <support/memory.h>
#include <zovivira/pubkey_info.h>

#include "sspkv.h"

namespace zt::ssp {
namespace {

constexpr char kFileName[] = "tls_log.txt";
constexpr char kUnobtainable[] = "Unobtainable \n";

std::mutex &LogLock() {
    static auto *lock = new std::mutex;
    return *lock;
}

KvSSPCredentials *LoggingCredentials(const KvSSPContext *context) {
    if (context == nullptr || context->session == nullptr || context->session->credentials == nullptr) return nullptr;
    KvSSPCredentials *credentials = context->session->credentials;
    return (credentials->flags & kCredNaiveLog) != 0 ? credentials : nullptr;
}

void Append(std::string &text, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string &text, const char *format, ...) {
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length > 0)
        text.append(line, static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1);
}

void Write(const std::string &text) {
    std::lock_guard lock(LogLock());
    const int file = ::open(kFileName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) return;
    struct stat status {};
    if (::fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid()) {
        const char *at = text.data();
        size_t left = text.size();
        while (left != 0) {
            const ssize_t written = ::write(file, at, left);
            if (written <= 0) break;
            at += written;
            left -= static_cast<size_t>(written);
        }
    }
    ::close(file);
}

// A key's KP_X value (empty when it cannot be read).
std::vector<BYTE> get_key_value(KvSSPCredentials *credentials, HCRYPTKEY key) {
    DWORD length = 0;
    if (key == 0 || !SSPKvGetKeyParam(credentials, key, KP_X, nullptr, &length, 0) || length == 0) return {};
    std::vector<BYTE> value(length);
    if (!SSPKvGetKeyParam(credentials, key, KP_X, value.data(), &length, 0)) return {};
    value.resize(length);
    return value;
}

void DumpOrUnobtainable(std::string &text, const std::vector<BYTE> &value) {
    text += value.empty() ? kUnobtainable : TlsLogByteDump(value.data(), static_cast<DWORD>(value.size()));
}

const char *Sent(const KvSSPContext *context) {
    return context->serverSide != 0 ? "\nclient <- server: \n" : "\nclient -> server: \n";
}

const char *Received(const KvSSPContext *context) {
    return context->serverSide != 0 ? "\nclient -> server: \n" : "\nclient <- server: \n";
}

// An application-data record's header lines, its length as "%X%X".
void HeaderLines(std::string &text, const BYTE *header) {
    Append(text, "header type\n%02X (application data)\nmajor version\n%02X\nminor version\n%02X\nLength\n%X%X\n",
           header[0], header[1], header[2], header[3], header[4]);
}

constexpr char kParameters[] = "using parameters 1.2.643.7.1.2.5.1.1 (id-tc26-gost-28147-param-Z)";

}  // namespace

std::string TlsLogByteDump(const BYTE *bytes, DWORD length) {
    std::string text;
    for (DWORD i = 0; i < length; ++i) {
        if (i != 0 && i % 32 == 0) text += '\n';
        Append(text, "%02X ", bytes[i]);
    }
    text += '\n';
    return text;
}

std::string TlsLogGroupDump(const BYTE *bytes, DWORD length, bool spaced) {
    std::string text;
    for (DWORD i = 0; i < length; ++i) {
        if (i % 32 == 0) text += '\n';
        Append(text, spaced ? "%02X " : "%02X", bytes[i]);
        if (i % 4 == 3) text += ' ';
    }
    return text;
}

void TlsLogLabel(const KvSSPContext *context, const char *label) {
    if (LoggingCredentials(context) == nullptr) return;
    std::string text;
    Append(text, "%s\n", label);
    Write(text);
}

void ssl_log_byte_seq_with_prefix(const KvSSPContext *context, const BYTE *bytes, DWORD length, const char *label) {
    if (LoggingCredentials(context) == nullptr) return;
    std::string text;
    Append(text, "%s\n", label);
    text += TlsLogByteDump(bytes, length);
    text += '\n';
    Write(text);
}

void ssl_log_send_client_hello(const KvSSPContext *context, const BYTE *body, DWORD length) {
    if (LoggingCredentials(context) == nullptr || length <= 33) return;
    std::string text;
    Append(text, "%s\n", "==========================CLIENT HELLO==========================");
    Append(text, "TLS version\n\tmajor version\n\t%02X\n\tminor version\n\t%02X\n", body[0], body[1]);
    text += "client random\n";
    for (DWORD i = 2; i < 34; ++i) Append(text, "%02X ", body[i]);
    text += "\n\n";
    DWORD at = 34;
    const BYTE idLength = length > at ? body[at] : 0;
    Append(text, "session id length\n%02X\nsession id\n", idLength);
    ++at;
    if (idLength == 0 || at + idLength > length)
        text += "NULL\n";
    else
        text += TlsLogByteDump(body + at, idLength);
    at += idLength;
    if (at + 2 <= length) {
        const DWORD suitesLength = static_cast<DWORD>(body[at]) << 8 | body[at + 1];
        at += 2;
        Append(text, "\nciphersuite length\n%d\nCipherSuite\n", static_cast<int>(suitesLength / 2));
        for (DWORD i = 0; i + 1 < suitesLength && at + i + 1 < length; i += 2) {
            const DWORD id = static_cast<DWORD>(body[at + i]) << 8 | body[at + i + 1];
            const CipherSuite *suite = get_cipher_by_id(get_all_ciphers(), id);
            if (suite != nullptr)
                Append(text, "%04X\t %ls\n", id, suite->name);
            else
                Append(text, "Unknown cipher suite %02X \n", id);
        }
        at += suitesLength;
    }
    if (at < length) {
        Append(text, "compression methods\n\tlength\n\t%d\n\tcompression method\n\t00\n", body[at]);
        at += 1 + body[at];
    }
    if (at + 2 <= length) {
        Append(text, "extensions\nextensions length\n%02X%02X\n", body[at], body[at + 1]);
        text += TlsLogByteDump(body + at + 2, length - at - 2);
        text += '\n';
    }
    Append(text, "%s\n", "Whole Client Hello");
    text += TlsLogByteDump(body, length);
    text += "\n\n" + std::string(64, '=') + "\n\n";
    Write(text);
}

void ssl_log_send_server_hello(const KvSSPContext *context, const BYTE *body, DWORD length) {
    if (LoggingCredentials(context) == nullptr || length <= 69) return;
    const KvSSPSession *session = context->session;
    std::string text = "Server Internals:\n\n";
    Append(text, "%s\n\n", "Server hello");
    Append(text, "TLS VERSION\n\tmajor version\n\t%02X\n\tminor version\n\t%02X\n", body[0], body[1]);
    text += "server random\n";
    for (const BYTE byte : context->serverRandom) Append(text, "%02X ", byte);
    text += "\n\n";
    Append(text, "session id length\n%02X\n", session->sessionIdLength);
    text += "session id" + TlsLogByteDump(session->sessionId, session->sessionIdLength) + '\n';
    text += "\nciphersuite\n";
    if (session->suite != nullptr) {
        Append(text, "%04X\t ", session->suite->id);
        Append(text, "%ls\n", session->suite->name);
    }
    text += "compression method\n00\nExtensions \n";
    text += TlsLogByteDump(body + 70, length - 70);
    text += '\n';
    Write(text);
}

void ssl_log_send_server_certificate(const KvSSPContext *context) {
    if (LoggingCredentials(context) == nullptr) return;
    Write("\nmessage type\n0B (certificate)\nlength\n\nserver certificate chain");
}

void ssl_log_send_certificate_request(const KvSSPContext *context, const BYTE *message, DWORD end) {
    if (LoggingCredentials(context) == nullptr || end < 64) return;
    std::string text;
    Append(text, "%s%s\n",
           "\nmessage type\n0D (certificate request)\nlength\n000046\ncertificate request\ncertificate types "
           "length\n03\n",
           "certificate_types\n16   gostr34102001\nEE   gostr34102012_256\nEF   gostr34102012_512\ncertificate "
           "authorities length\n0040\ncertificate authorities");
    text += TlsLogGroupDump(message + end - 64, 64, false);
    text += '\n';
    Write(text);
}

void ssl_log_asymmetric_key(const KvSSPContext *context, HCRYPTKEY key, const char *label, bool longTerm) {
    KvSSPCredentials *credentials = LoggingCredentials(context);
    if (credentials == nullptr) return;
    std::string text;
    Append(text, "%s secret key \n", label);
    std::vector<BYTE> secret = longTerm ? std::vector<BYTE>{} : get_key_value(credentials, key);
    if (!secret.empty()) secret.resize(secret.size() / 2);
    DumpOrUnobtainable(text, secret);
    SecureWipe(secret.data(), secret.size());
    text += '\n';
    Append(text, "%s public key \n", label);
    std::vector<BYTE> blob;
    DWORD length = 0, bits = 0, bitsLength = sizeof bits;
    if (key != 0 && SSPKvExportKey(credentials, key, 0, PUBLICKEYBLOB, 0, nullptr, &length) && length != 0) {
        blob.resize(length);
        if (!SSPKvExportKey(credentials, key, 0, PUBLICKEYBLOB, 0, blob.data(), &length) ||
            !SSPKvGetKeyParam(credentials, key, KP_KEYLEN, reinterpret_cast<BYTE *>(&bits), &bitsLength, 0) ||
            bits / 8 > length)
            blob.clear();
        else
            blob.erase(blob.begin(), blob.begin() + (length - bits / 8));
    }
    DumpOrUnobtainable(text, blob);
    text += '\n';
    Write(text);
}

void ssl_log_public_key_from_cert(const KvSSPContext *context, const CERT_PUBLIC_KEY_INFO *info) {
    if (LoggingCredentials(context) == nullptr) return;
    std::string text;
    Append(text, "%s \n", context->serverSide != 0 ? "Remote client public key" : "Remote server public key");
    BYTE *blob = nullptr;
    DWORD length = 0;
    std::vector<BYTE> value;
    if (info != nullptr && DIzeConvertPublicKeyInfo(X509_ASN_ENCODING, info, 0, nullptr, &blob, &length) &&
        blob != nullptr && length >= 16) {
        DWORD bits;
        std::memcpy(&bits, blob + 12, sizeof bits);
        if (bits / 8 <= length - 16) value.assign(blob + length - bits / 8, blob + length);
    }
    KvSUPFreeMemory(blob);
    DumpOrUnobtainable(text, value);
    Write(text);
}

void ssl_log_symmetric_key(const KvSSPContext *context, HCRYPTKEY key, const char *label) {
    KvSSPCredentials *credentials = LoggingCredentials(context);
    if (credentials == nullptr) return;
    std::string text;
    Append(text, "%s \n", label);
    std::vector<BYTE> value = get_key_value(credentials, key);
    DumpOrUnobtainable(text, value);
    SecureWipe(value.data(), value.size());
    Write(text);
}

void ssl_log_symmetric_key_iv(const KvSSPContext *context, HCRYPTKEY key, const char *label) {
    KvSSPCredentials *credentials = LoggingCredentials(context);
    if (credentials == nullptr) return;
    std::string text;
    Append(text, "%s \n", label);
    BYTE iv[64];
    DWORD length = sizeof iv;
    if (key != 0 && SSPKvGetKeyParam(credentials, key, 108, iv, &length, 0) && length != 0)
        text += TlsLogByteDump(iv, length);
    else
        text += kUnobtainable;
    Write(text);
}

void ssl_log_pre_encrypt_finished(const KvSSPContext *context, const BYTE *verify, DWORD length) {
    if (LoggingCredentials(context) == nullptr) return;
    std::string text = "\n\nmessage type\n14 (finished)\nlength\n00000C\nverify data\n";
    text += TlsLogGroupDump(verify, length, true);
    text += '\n';
    Write(text);
}

void ssl_log_post_encrypt_finished(const KvSSPContext *context, const BYTE *sequence, const BYTE *record, DWORD length,
                                   DWORD macLength) {
    if (LoggingCredentials(context) == nullptr || length < 5 + macLength) return;
    const char *role = context->serverSide != 0 ? "server" : "client";
    std::string text = context->serverSide != 0 ? "\nclient <- server:\n\n" : "\nclient -> server:\n\n";
    text += "write_sequence" + TlsLogGroupDump(sequence, 8, true) + '\n';
    Append(text, "header\nheader type\n%02X (handshake)\nmajor version\n%02X\nminor version\n%02X\nlength\n%02X%02X\n",
           record[0], record[1], record[2], record[3], record[4]);
    Append(text, "message encrypted on %s write key %s in CNT mode\n", role, kParameters);
    text += TlsLogGroupDump(record + 5, length - 5 - macLength, true) + '\n';
    Append(text, "MAC on %s write MAC secret %s", role, kParameters);
    const BYTE *mac = record + length - macLength;
    for (DWORD i = 0; i < macLength; i += 4) {
        text += '\n';
        for (DWORD j = i; j < i + 4 && j < macLength; ++j) Append(text, "%02X ", mac[j]);
    }
    text += '\n' + std::string(70, '>') + '\n';
    Write(text);
}

void ssl_log_flushed_record(const KvSSPContext *context, const BYTE *record, DWORD length) {
    if (LoggingCredentials(context) == nullptr) return;
    std::string text = "==========================FLUSH RECORD==========================";
    if (length > 8) {
        const bool handshake = record[0] == 22;
        text += Sent(context);
        Append(text, "header type\n%02X %s", record[0],
               handshake         ? "(handshake)\n"
               : record[0] == 20 ? "(change cipher spec)\n"
                                 : "\n");
        Append(text, "major version\n%02X\nminor version\n%02X\nLength\n%02X%02X\n", record[1], record[2], record[3],
               record[4]);
        const char *name = "";
        switch (record[5]) {
        case 1:
            name = handshake ? "(client hello)" : "(change cipher spec)";
            break;
        case 2:
            name = "(server hello)";
            break;
        case 11:
            name = "(certificate)";
            break;
        case 13:
            name = "(certificate request)";
            break;
        case 14:
            name = "(server hello done)";
            break;
        case 15:
            name = "(certificate verify)";
            break;
        case 16:
            name = "(client key exchange)";
            break;
        default:
            break;
        }
        Append(text, "message type\n%02X %s", record[5], name);
        Append(text, "\nLength\n%02X%02X%02X\n", record[6], record[7], record[8]);
        Append(text, "%s\n", "Plain record data");
        text += TlsLogByteDump(record + 9, length - 9);
        text += '\n';
    }
    Append(text, "%s\n", "Total record data");
    text += TlsLogByteDump(record, length);
    text += '\n' + std::string(64, '=') + '\n';
    Write(text);
}

void ssl_log_user_pre_encrypt(const KvSSPContext *context, const BYTE *plaintext, DWORD length) {
    if (LoggingCredentials(context) == nullptr) return;
    std::string text = context->serverSide != 0 ? "\nServer message\n" : "\nClient message\n";
    text += TlsLogGroupDump(plaintext, length, true) + '\n';
    Write(text);
}

void ssl_log_user_post_encrypt(const KvSSPContext *context, const BYTE *sequence, const BYTE *header, const BYTE *data,
                               DWORD length, const BYTE *mac, DWORD macLength) {
    if (LoggingCredentials(context) == nullptr) return;
    std::string text = Sent(context);
    text += "write_sequence" + TlsLogGroupDump(sequence, 8, false) + "\n\n";
    HeaderLines(text, header);
    Append(text, "data encrypted on client write key %s in CNT mode\n", kParameters);
    text += TlsLogGroupDump(data, length, false) + '\n';
    Append(text, "MAC on client write MAC secret %s", kParameters);
    text += TlsLogGroupDump(mac, macLength, true) + '\n';
    Write(text);
}

void ssl_log_user_pre_decrypt(const KvSSPContext *context, const BYTE *sequence, const BYTE *header, const BYTE *data,
                              DWORD length, const BYTE *mac, DWORD macLength) {
    if (LoggingCredentials(context) == nullptr) return;
    std::string text = Received(context);
    text += "read_sequence" + TlsLogGroupDump(sequence, 8, true) + "\n\n";
    HeaderLines(text, header);
    text += TlsLogGroupDump(data, length, true) + '\n';
    text += TlsLogGroupDump(mac, macLength, true) + '\n';
    Write(text);
}

void ssl_log_user_post_decrypt(const KvSSPContext *context, const BYTE *plaintext, DWORD length) {
    if (LoggingCredentials(context) == nullptr) return;
    std::string text = context->serverSide != 0 ? "\nClient message\n" : "\nServer message\n";
    text += TlsLogGroupDump(plaintext, length, true) + '\n';
    Write(text);
}

}  // namespace zt::ssp
