// The handshake's record layer: the writer cuts the outgoing alert, handshake and change-cipher-spec buffers
// into protected records in an output token; the reader checks the records of an input token, unprotects
// them into the incoming buffers and acts on change cipher spec and alerts as they arrive.
#include <cstring>
#include <vector>

#include <secmem/secmem.h>
#include <support/memory.h>

#include "events.h"
#include "handshake.h"
#include "tls_log.h"
#include "trace.h"

namespace zt::ssp {
namespace {

constexpr DWORD kMaxPlaintext = 16384;
constexpr DWORD kMaxFragment = 0x4800;
// A handshake message longer than this is refused at its header: one 24-bit length must not make the
// package hold megabytes per connection.
constexpr DWORD kMaxHandshakeMessage = 256 * 1024;
constexpr DWORD kEventNotTls = 0x426401F5u;
constexpr DWORD kEventOldSsl = 0x426401F6u;
constexpr DWORD kClientHelloState = 2;
constexpr DWORD kServerClientHelloState = 20;
constexpr DWORD kHandedClientHelloState = 100;

// The length of the next fragment of a buffer from an offset.
DWORD FragmentLength(const KvSSPContext *context, const RecordBuffer &buffer, DWORD at) {
    DWORD length = buffer.length - at;
    if (length > kMaxPlaintext) length = kMaxPlaintext;
    if (context->splitRecords != 0 && buffer.contentType == kContentHandshake && buffer.length - at > 3) {
        const BYTE *message = buffer.data + at;
        const uint64_t whole = 4 + (static_cast<uint64_t>(message[1]) << 16 | message[2] << 8 | message[3]);
        if (whole < length) length = static_cast<DWORD>(whole);
    }
    return length;
}

SECURITY_STATUS NotTls(const char *text, DWORD event) {
    TraceError("ssl3_verify_records_new", "%s", text);
    AddToMessageLog(FALSE, event, 0, static_cast<DWORD>(SEC_E_INVALID_TOKEN), nullptr, nullptr);
    return SEC_E_INVALID_TOKEN;
}

// Whether the incoming handshake buffer ends at a message boundary; refuses a message declared too long.
SECURITY_STATUS WalkHandshakeBuffer(const RecordBuffer &buffer) {
    DWORD at = 0;
    while (at < buffer.length) {
        if (buffer.length - at < 4) return SEC_I_CONTINUE_NEEDED;
        const BYTE *message = buffer.data + at;
        const DWORD length = static_cast<DWORD>(message[1]) << 16 | message[2] << 8 | message[3];
        if (length > kMaxHandshakeMessage) {
            TraceError("ssl3_verify_records_new", " handshake message too long (%lu)",
                       static_cast<unsigned long>(length));
            return SEC_E_ILLEGAL_MESSAGE;
        }
        if (buffer.length - at - 4 < length) return SEC_I_CONTINUE_NEEDED;
        at += 4 + length;
    }
    return SEC_E_OK;
}

SECURITY_STATUS TakeChangeCipherSpec(KvSSPContext *context, RecordBuffer &buffer) {
    if (buffer.length == 0) return SEC_I_CONTINUE_NEEDED;
    if (buffer.length != 1 || buffer.data[0] != 1) return kStatusOtherMessage;
    ConsumeRecordBuffer(buffer, 1);
    if (const SECURITY_STATUS status = ssl3_setup_key_block(context); status != SEC_E_OK) return status;
    TlsLogLabel(context, context->serverSide != 0 ? "\nserver internals: \n\n" : "\nclient internals: \n\n");
    if (const SECURITY_STATUS status = ssl3_change_cipher_state(context, FALSE); status != SEC_E_OK) return status;
    const char *label = context->serverSide != 0 ? "client finished" : "server finished";
    return ssl3_final_finish_mac(context, label, context->peerVerify, &context->peerVerifyLength);
}

SECURITY_STATUS TakeAlert(KvSSPContext *context, RecordBuffer &buffer) {
    if ((context->control & kControlClosed) != 0) return SEC_E_CONTEXT_EXPIRED;
    if (buffer.length == 0) return SEC_I_CONTINUE_NEEDED;
    if (buffer.length == 1) return SEC_E_ILLEGAL_MESSAGE;
    if (buffer.length > 2) return SEC_E_INVALID_TOKEN;
    const BYTE alert[2] = {buffer.data[0], buffer.data[1]};
    ConsumeRecordBuffer(buffer, 2);
    return tls_parse_alert(context, alert, 2);
}

// An SSLv2 CLIENT-HELLO opening a handshake: rewritten as the TLS ClientHello it stands for, while the
// message log takes the SSLv2 bytes the peer hashed. Declines (SEC_E_OK with *taken false) input of another
// form, which the TLS reader then judges.
SECURITY_STATUS TakeSslv2ClientHello(KvSSPContext *context, const BYTE *bytes, DWORD count, ExtraMissing *descriptor,
                                     bool *taken) {
    *taken = false;
    if (count < 3) {
        *descriptor = {SECBUFFER_MISSING, 3 - count};
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    if ((bytes[0] & 0x80) == 0 || bytes[2] != 1) return SEC_E_OK;
    *taken = true;
    const DWORD length = static_cast<DWORD>(bytes[0] & 0x7F) << 8 | bytes[1];
    if (length < 9 || length > 4096) return NotTls(" not a SSLv2 record", kEventProtocolError);
    if (count < length + 2) {
        TraceError("ssl3_verify_records_new", " Incomplete SSLv2 record");
        *descriptor = {SECBUFFER_MISSING, length + 2 - count};
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    if (count > length + 2) return NotTls(" unexpected bytes", kEventProtocolError);
    if (bytes[3] != 3) return NotTls(" client protocol unsupported - old SSL", kEventOldSsl);
    const DWORD specs = static_cast<DWORD>(bytes[5]) << 8 | bytes[6];
    const DWORD idLength = static_cast<DWORD>(bytes[7]) << 8 | bytes[8];
    const DWORD challenge = static_cast<DWORD>(bytes[9]) << 8 | bytes[10];
    // A cipher spec is three bytes; a list of another length cannot be read as one.
    if (11 + specs + idLength + challenge != count || specs % 3 != 0) {
        TraceError("ssl3_get_client_hello_3_in_2_rec", " bad SSLv2 ClientHello lengths");
        return SEC_E_INVALID_TOKEN;
    }
    const BYTE *spec = bytes + 11;
    const BYTE *random = spec + specs + idLength;
    std::vector<BYTE> hello = {wire::kClientHello, 0, 0, 0, 3, bytes[4]};
    const DWORD used = challenge < 32 ? challenge : 32;
    hello.insert(hello.end(), 32 - used, 0);
    hello.insert(hello.end(), random, random + used);
    hello.push_back(0);
    std::vector<BYTE> suites;
    for (DWORD at = 0; at < specs; at += 3)
        if (spec[at] == 0) suites.insert(suites.end(), {spec[at + 1], spec[at + 2]});
    hello.push_back(static_cast<BYTE>(suites.size() >> 8));
    hello.push_back(static_cast<BYTE>(suites.size()));
    hello.insert(hello.end(), suites.begin(), suites.end());
    hello.insert(hello.end(), {1, 0});
    const size_t body = hello.size() - 4;
    hello[1] = static_cast<BYTE>(body >> 16);
    hello[2] = static_cast<BYTE>(body >> 8);
    hello[3] = static_cast<BYTE>(body);
    RecordBuffer *buffer = FindRecordBuffer(context->incoming, kContentHandshake);
    if (buffer == nullptr) {
        TraceError("ssl3_verify_records_new", " Unsupported record type");
        return SEC_E_INTERNAL_ERROR;
    }
    if (!AppendRecordBuffer(*buffer, hello.data(), static_cast<DWORD>(hello.size())))
        return SEC_E_INSUFFICIENT_MEMORY;
    if (const SECURITY_STATUS status = ssl3_finish_mac(context, bytes + 2, length); status != SEC_E_OK) return status;
    context->handshakeFlags |= kHsLogged;
    return SEC_E_OK;
}

}  // namespace

DWORD RecordVersionOf(const KvSSPContext *context) { return convert_proto_sp_to_rec(context->session->protocol); }

SECURITY_STATUS ssl3_flush_output(KvSSPContext *context, SecBuffer *output, DWORD capacity) {
    if (output == nullptr) {
        output = context->outputToken.load();
        capacity = context->outputCapacity;
    }
    const DWORD overhead = ProtectionOverhead(context);
    uint64_t needed = 0;
    for (const RecordBuffer &buffer : context->outgoing)
        for (DWORD at = 0; at < buffer.length;) {
            const DWORD length = FragmentLength(context, buffer, at);
            needed += 5 + length + overhead;
            at += length;
        }
    if (needed == 0) return SEC_E_OK;
    if (output == nullptr || needed > 0x7FFFFFFF) return SEC_E_INTERNAL_ERROR;
    const bool allocate = (output->BufferType & ~SECBUFFER_ATTRMASK) == SECBUFFER_EMPTY;
    const DWORD used = output->cbBuffer;
    if (allocate) {
        auto *grown = static_cast<BYTE *>(KvSUPAllocMemory(used + needed));
        if (grown == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
        if (used != 0) std::memcpy(grown, output->pvBuffer, used);
        KvSUPFreeMemory(output->pvBuffer);
        output->pvBuffer = grown;
    } else if (output->pvBuffer == nullptr || used + needed > capacity) {
        return SEC_E_BUFFER_TOO_SMALL;
    }
    const bool firstHello =
        context->serverSide == 0 && context->state == kClientHelloState && context->renegotiating == 0;
    const DWORD version = RecordVersionOf(context);
    const bool explicitIv = context->writeSuite != nullptr && context->writeSuite->blockRecords != 0 &&
                            IsTls11OrLater(context->session->protocol);
    const DWORD ivLength = explicitIv ? context->writeSuite->ivSize : 0;
    auto *out = static_cast<BYTE *>(output->pvBuffer);
    for (RecordBuffer &buffer : context->outgoing) {
        for (DWORD at = 0; at < buffer.length;) {
            const DWORD length = FragmentLength(context, buffer, at);
            BYTE *header = out + output->cbBuffer;
            const DWORD recordVersion = firstHello && buffer.contentType == kContentHandshake ? 0x0301 : version;
            if (recordVersion == 0) return SEC_E_INTERNAL_ERROR;
            header[0] = buffer.contentType;
            header[1] = static_cast<BYTE>(recordVersion >> 8);
            header[2] = static_cast<BYTE>(recordVersion);
            BYTE *data = header + 5 + ivLength;
            std::memcpy(data, buffer.data + at, length);
            BYTE sequence[8];
            std::memcpy(sequence, context->writeSequence, sizeof sequence);
            DWORD trailerLength = 0;
            if (const SECURITY_STATUS status =
                    ProtectParts(context, header, data, length, data + length, &trailerLength);
                status != SEC_E_OK)
                return status;
            if (buffer.contentType == kContentHandshake && context->writeSuite != nullptr)
                ssl_log_post_encrypt_finished(context, sequence, header, 5 + ivLength + length + trailerLength,
                                              trailerLength);
            else if (buffer.contentType == kContentHandshake || buffer.contentType == 20)
                ssl_log_flushed_record(context, header, 5 + ivLength + length + trailerLength);
            output->cbBuffer += 5 + ivLength + length + trailerLength;
            at += length;
        }
        ConsumeRecordBuffer(buffer, buffer.length);
    }
    if (allocate && output->cbBuffer == 0) {
        KvSUPFreeMemory(output->pvBuffer);
        output->pvBuffer = nullptr;
    }
    return SEC_E_OK;
}

SECURITY_STATUS ssl3_verify_records_new(KvSSPContext *context, DWORD offset, const SecBuffer *input,
                                        ExtraMissing *descriptor) {
    if (input == nullptr || input->pvBuffer == nullptr) {
        TraceError(__func__, " Invalid psbData");
        return SEC_E_INTERNAL_ERROR;
    }
    const unsigned long inputType = input->BufferType & ~SECBUFFER_ATTRMASK;
    if (inputType != SECBUFFER_DATA && inputType != SECBUFFER_TOKEN) {
        TraceError(__func__, " Invalid psbData");
        return SEC_E_INTERNAL_ERROR;
    }
    if (descriptor == nullptr) {
        TraceError(__func__, " Invalid psbExtra");
        return SEC_E_INTERNAL_ERROR;
    }
    *descriptor = ExtraMissing{};
    if (offset > input->cbBuffer) return SEC_E_INTERNAL_ERROR;
    BYTE *bytes = static_cast<BYTE *>(input->pvBuffer) + offset;
    const DWORD count = input->cbBuffer - offset;
    // Only a handshake's very first input may be an SSLv2 hello: a server's, or a client's handed one.
    if (offset == 0 && context->readKey == 0 && context->readSuite == nullptr &&
        (context->state == kServerClientHelloState || context->state == kHandedClientHelloState)) {
        bool taken = false;
        const SECURITY_STATUS status = TakeSslv2ClientHello(context, bytes, count, descriptor, &taken);
        if (taken || status != SEC_E_OK) return status;
    }
    if (count < 5) {
        *descriptor = {SECBUFFER_MISSING, 5 - count};
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    const BYTE type = bytes[0];
    const DWORD first = static_cast<DWORD>(bytes[3]) << 8 | bytes[4];
    if (bytes[1] != 3 || first > kMaxFragment || type < kContentChangeCipherSpec || type > kContentData)
        return NotTls(" not a tls record - http may be", kEventNotTls);
    const DWORD version = static_cast<DWORD>(bytes[1]) << 8 | bytes[2];
    const DWORD protocol = convert_proto_rec_to_sp(version, context->serverSide != 0);
    if (protocol == 0 || protocol == 0xFFFFFFFFu) return NotTls(" not a tls record", kEventProtocolError);
    context->recordVersion = protocol;
    if (count < 5 + first) {
        *descriptor = {SECBUFFER_MISSING, 5 + first - count};
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    DWORD end = 0;
    while (count - end >= 5) {
        const BYTE *record = bytes + end;
        const DWORD length = static_cast<DWORD>(record[3]) << 8 | record[4];
        if (record[0] != type || record[1] != 3 || length > kMaxFragment || count - end - 5 < length) break;
        end += 5 + length;
    }
    if (end < count) *descriptor = {SECBUFFER_EXTRA, count - end};
    RecordBuffer *buffer = FindRecordBuffer(context->incoming, type);
    if (buffer == nullptr) {
        if (type != kContentData) {
            TraceError(__func__, " Unsupported record type");
            return SEC_E_INTERNAL_ERROR;
        }
        return SEC_E_ILLEGAL_MESSAGE;
    }
    SECURITY_STATUS status = SEC_E_OK;
    for (DWORD at = 0; at < end && status == SEC_E_OK;) {
        BYTE *header = bytes + at;
        DWORD length = static_cast<DWORD>(header[3]) << 8 | header[4];
        const DWORD next = at + 5 + length;
        DWORD plainOffset = 0;
        status = UnprotectRecord(context, header, header + 5, &length, &plainOffset, true);
        if (status != SEC_E_OK) break;
        if (!AppendRecordBuffer(*buffer, header + 5 + plainOffset, length)) return SEC_E_INSUFFICIENT_MEMORY;
        zt::SecureWipe(header + 5, next - at - 5);
        if (type == kContentChangeCipherSpec)
            status = TakeChangeCipherSpec(context, *buffer);
        else if (type == kContentAlert)
            status = TakeAlert(context, *buffer);
        else if (type == kContentHandshake && WalkHandshakeBuffer(*buffer) == SEC_E_ILLEGAL_MESSAGE)
            status = SEC_E_ILLEGAL_MESSAGE;
        at = next;
    }
    if (status == SEC_I_CONTEXT_EXPIRED) return SEC_E_CONTEXT_EXPIRED;
    if (status != SEC_E_OK) return status;
    if (type != kContentHandshake) return SEC_E_OK;
    return WalkHandshakeBuffer(*buffer);
}

}  // namespace zt::ssp
