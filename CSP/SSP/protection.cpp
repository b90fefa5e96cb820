// Record protection: one record protected or checked under the current cipher state of its direction (CBC
// with HMAC, or GOST 28147-89 in one packet-mode call of the provider), EncryptMessage and DecryptMessage over
// the caller's buffers, the record header check, received alerts, the altered-message limit and the
// protocol-name matching.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>

#include <provider/compare.h>
#include <secmem/secmem.h>
#include <support/lasterror.h>
#include <support/memory.h>
#include <support/secret_blocks.h>
#include <support/supporttime.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "events.h"
#include "handshake.h"
#include "package.h"
#include "sspkv.h"
#include "tls_log.h"
#include "trace.h"

namespace zt::ssp {
namespace {

constexpr DWORD kMaxPlaintext = 16384;
constexpr DWORD kMaxFragment = 0x4800;
constexpr DWORD kHpRestart = 11;
constexpr DWORD kRunningMacFlags = 0x0DFF0482u;
constexpr DWORD kFreshMacFlags = 0x0DFF0882u;
constexpr DWORD kSendAsRecordType = 0x40000000u;
constexpr DWORD kAlteredEvent = 0x82640193u;
constexpr DWORD kAlertEvent = 0x82640191u;
constexpr int64_t kAlteredSpan = 86400;
// Providers up to this version have no packet call: GOST records take a MAC and a cipher call each.
constexpr DWORD kLastOlderProvider = 0x305;

// The process-wide count of records that failed their MAC; a limit of 0 switches the check off.
std::atomic<DWORD> alteredCount{0};
std::atomic<int64_t> alteredStart{0};
std::atomic<DWORD> alteredLimit{0};

bool IsCbc(const CipherSuite *suite) { return suite != nullptr && suite->blockRecords != 0; }

void SetLength(BYTE *header, DWORD length) {
    header[3] = static_cast<BYTE>(length >> 8);
    header[4] = static_cast<BYTE>(length);
}

// The record's HMAC over sequence number, header (with the plaintext length) and plaintext; the MAC object
// restarts for the next record.
bool RecordHmac(KvSSPCredentials *credentials, HCRYPTHASH mac, const BYTE *sequence, const BYTE *header,
                const BYTE *data, DWORD length, BYTE *output, DWORD size) {
    const DWORD restart = 0;
    DWORD outLength = size;
    return SSPKvHashData(credentials, mac, sequence, 8, 0) && SSPKvHashData(credentials, mac, header, 5, 0) &&
           SSPKvHashData(credentials, mac, data, length, 0) &&
           SSPKvGetHashParam(credentials, mac, HP_HASHVAL, output, &outLength, 0) &&
           SSPKvSetHashParam(credentials, mac, kHpRestart, reinterpret_cast<const BYTE *>(&restart), 0);
}

// The MAC of a GOST record under a provider without the packet call: a running MAC is read from a duplicate of
// the object, which goes on over the next records; another is read once and its object replaced by a fresh
// one keyed with the MAC key.
bool OlderGostMac(KvSSPCredentials *credentials, const CipherSuite *suite, HCRYPTHASH &mac, HCRYPTKEY macKey,
                  const BYTE *sequence, const BYTE *header, const BYTE *data, DWORD length, BYTE *output) {
    if (!SSPKvHashData(credentials, mac, sequence, 8, 0) || !SSPKvHashData(credentials, mac, header, 5, 0) ||
        !SSPKvHashData(credentials, mac, data, length, 0))
        return false;
    DWORD outLength = suite->macSize;
    if (suite->runningMac != 0) {
        HCRYPTHASH copy = 0;
        if (!SSPKvDuplicateHash(credentials, mac, nullptr, 0, &copy)) return false;
        const bool read = SSPKvGetHashParam(credentials, copy, HP_HASHVAL, output, &outLength, 0);
        SSPKvDestroyHash(credentials, copy);
        return read;
    }
    if (!SSPKvGetHashParam(credentials, mac, HP_HASHVAL, output, &outLength, 0)) return false;
    SSPKvDestroyHash(credentials, mac);
    mac = 0;
    return SSPKvCreateHash(credentials, CALG_G28147_IMIT, macKey, 0, &mac);
}

constexpr BYTE kApplicationData = 23;

SECURITY_STATUS CheckAlteredLimit() {
    const DWORD limit = alteredLimit.load();
    if (limit == 0) return SEC_E_OK;
    const int64_t now = SessionClock();
    if (alteredCount.load() > limit) {
        if (now - alteredStart.load() < kAlteredSpan) {
            TraceError("tls_decrypt_message",
                       "altered messages count (%d) exceeded through max_altered_timespan (%d s), %d s left",
                       static_cast<int>(alteredCount.load()), static_cast<int>(kAlteredSpan),
                       static_cast<int>(kAlteredSpan - (now - alteredStart.load())));
            return SEC_E_SECPKG_NOT_FOUND;
        }
        alteredCount = 0;
    }
    return SEC_E_OK;
}

SECURITY_STATUS CountAltered() {
    const DWORD limit = alteredLimit.load();
    if (limit == 0) return SEC_E_MESSAGE_ALTERED;
    if (alteredCount.load() == 0) alteredStart = SessionClock();
    if (alteredCount.fetch_add(1) >= limit) {
        TraceError("tls_decrypt_message", "altered_messages count exceeded");
        AddToMessageLog(FALSE, kAlteredEvent, 0, 0, nullptr, nullptr);
        return SEC_E_SECPKG_NOT_FOUND;
    }
    return SEC_E_MESSAGE_ALTERED;
}

// Renews one direction's work keys from the key tree and its record IV before a record; a failure is traced under
// the caller's name.
SECURITY_STATUS RenewRecordKeys(KvSSPContext *context, BOOL write, const char *caller) {
    if (update_russian_keys(context, write) != SEC_E_OK) {
        TraceError(caller, " key tree update failed!");
        return SEC_E_INTERNAL_ERROR;
    }
    if (update_record_encryption_iv(context, write) != SEC_E_OK) {
        TraceError(caller, " update_record_encryption_iv failed!");
        return SEC_E_INTERNAL_ERROR;
    }
    return SEC_E_OK;
}

}  // namespace

DWORD PacketFlags(const CipherSuite *suite) {
    return (suite->runningMac != 0 ? kRunningMacFlags : kFreshMacFlags) | ((suite->macSize & 0x3C) << 10);
}

bool IsTls11OrLater(DWORD protocol) {
    return (protocol &
            (SP_PROT_TLS1_1_CLIENT | SP_PROT_TLS1_1_SERVER | SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_2_SERVER)) != 0;
}

void IncrementSequence(BYTE *sequence) {
    for (int i = 7; i >= 0; --i)
        if (++sequence[i] != 0) break;
}

DWORD ProtectionOverhead(const KvSSPContext *context) {
    const CipherSuite *suite = context->writeSuite;
    if (suite == nullptr) return 0;
    DWORD overhead = suite->macSize + suite->blockSize;
    if (IsCbc(suite) && IsTls11OrLater(context->session->protocol)) overhead += suite->ivSize;
    return overhead;
}

// Protects the record whose 5-byte header (type and version written) is followed, for CBC from TLS 1.1, by
// room for the IV; the plaintext lies in data and the MAC (and padding) go into the trailer. The header's
// length becomes the protected fragment's length; *trailerLength gives the trailer's bytes.
SECURITY_STATUS ProtectParts(KvSSPContext *context, BYTE *header, BYTE *data, DWORD length, BYTE *trailer,
                             DWORD *trailerLength) {
    const CipherSuite *suite = context->writeSuite;
    KvSSPCredentials *credentials = context->writeCredentials;
    SetLength(header, length);
    if (suite == nullptr) {
        *trailerLength = 0;
        return SEC_E_OK;
    }
    if (IsCbc(suite)) {
        const bool explicitIv = IsTls11OrLater(context->session->protocol);
        const DWORD ivLength = explicitIv ? suite->ivSize : 0;
        BYTE tail[64 + 32 + 32];
        const DWORD remainder = length % suite->blockSize, whole = length - remainder;
        BYTE mac[64];
        if (!RecordHmac(credentials, context->writeMac, context->writeSequence, header, data, length, mac,
                        suite->macSize))
            return CspFailure(__func__, " hashing failed!");
        if (explicitIv) {
            if (!SSPKvGenRandom(credentials, ivLength, header + 5))
                return CspFailure(__func__, " SSPKvGenRandom failed!");
            if (!SSPKvSetKeyParam(credentials, context->writeKey, KP_IV, header + 5, 0))
                return CspFailure(__func__, " SSPKvSetKeyParam failed!");
        }
        DWORD done = whole;
        if (whole != 0 && !SSPKvEncrypt(credentials, context->writeKey, 0, FALSE, 0, data, &done, whole))
            return CspFailure(__func__, " SSPKvEncrypt failed!");
        // An empty record may come without a data buffer at all.
        if (remainder != 0) std::memcpy(tail, data + whole, remainder);
        std::memcpy(tail + remainder, mac, suite->macSize);
        DWORD tailLength = remainder + suite->macSize;
        if (!SSPKvEncrypt(credentials, context->writeKey, 0, TRUE, 0, tail, &tailLength, sizeof tail))
            return CspFailure(__func__, " SSPKvEncrypt failed!");
        if (remainder != 0) std::memcpy(data + whole, tail, remainder);
        std::memcpy(trailer, tail + remainder, tailLength - remainder);
        if (!explicitIv) {
            // TLS 1.0 chains the next record's IV on the last ciphertext block.
            if (!SSPKvSetKeyParam(credentials, context->writeKey, KP_IV, tail + tailLength - suite->ivSize, 0))
                return CspFailure(__func__, " SSPKvSetKeyParam failed!");
        }
        zt::SecureWipe(tail, sizeof tail);
        zt::SecureWipe(mac, sizeof mac);
        *trailerLength = tailLength - remainder;
        SetLength(header, ivLength + length + *trailerLength);
    } else if (credentials->providerVersion <= kLastOlderProvider) {
        if (header[0] == kApplicationData) ssl_log_user_pre_encrypt(context, data, length);
        if (!OlderGostMac(credentials, suite, context->writeMac, context->writeMacKey, context->writeSequence, header,
                          data, length, trailer))
            return CspFailure(__func__, " hashing failed!");
        // One call when plaintext and MAC lie together: the stream then runs on without a partial block between.
        DWORD done = length + suite->macSize, dataDone = length, macDone = suite->macSize;
        const bool joined = data + length == trailer;
        if (joined ? !SSPKvEncrypt(credentials, context->writeKey, 0, FALSE, 0, data, &done, done)
                   : (length != 0 &&
                      !SSPKvEncrypt(credentials, context->writeKey, 0, FALSE, 0, data, &dataDone, length)) ||
                         !SSPKvEncrypt(credentials, context->writeKey, 0, FALSE, 0, trailer, &macDone, macDone))
            return CspFailure(__func__, " SSPKvEncrypt failed!");
        *trailerLength = suite->macSize;
        SetLength(header, length + suite->macSize);
        if (header[0] == kApplicationData)
            ssl_log_user_post_encrypt(context, context->writeSequence, header, data, length, trailer, suite->macSize);
    } else {
        if (RenewRecordKeys(context, TRUE, __func__) != SEC_E_OK) return SEC_E_INTERNAL_ERROR;
        std::memset(trailer, 0, suite->macSize);
        if (header[0] == kApplicationData) ssl_log_user_pre_encrypt(context, data, length);
        PacketPart parts[4] = {{context->writeSequence, 8}, {header, 5}, {data, length}, {trailer, suite->macSize}};
        DWORD total = 13 + length + suite->macSize;
        if (!SSPKvEncrypt(credentials, context->writeKey, context->writeMac, suite->continuingStream == 0,
                          PacketFlags(suite), reinterpret_cast<BYTE *>(parts), &total, 4))
            return CspFailure(__func__, "SSPKvEncrypt failed!");
        *trailerLength = suite->macSize;
        SetLength(header, length + suite->macSize);
        if (header[0] == kApplicationData)
            ssl_log_user_post_encrypt(context, context->writeSequence, header, data, length, trailer, suite->macSize);
    }
    IncrementSequence(context->writeSequence);
    return SEC_E_OK;
}

namespace {

// How many of the next records, up to left, share the work key of the first: the key tree renews the work keys
// where the sequence number crosses the third level's mask.
DWORD RecordsUnderOneWorkKey(const CipherSuite *suite, const BYTE *sequence, DWORD left) {
    uint64_t seq = 0;
    for (int i = 0; i < 8; ++i) seq = seq << 8 | sequence[i];
    const uint64_t span = ~KeyTreeMask(suite->id, 3);
    const uint64_t inWindow = (seq | span) - seq + 1;
    const uint64_t most = left < kMaxArrayPackets ? left : kMaxArrayPackets;
    return static_cast<DWORD>(inWindow < most ? inWindow : most);
}

// Records of a CTR_OMAC suite under one work key in one packet-array call: each its own sequence number and,
// from the provider, its own IV (the work key's IV, set for the first, plus the record's place).
SECURITY_STATUS ProtectUnderOneWorkKey(KvSSPContext *context, RecordSlot *records, DWORD count) {
    const CipherSuite *suite = context->writeSuite;
    KvSSPCredentials *credentials = context->writeCredentials;
    if (RenewRecordKeys(context, TRUE, __func__) != SEC_E_OK) return SEC_E_INTERNAL_ERROR;
    BYTE sequences[kMaxArrayPackets][8];
    PacketPart parts[kMaxArrayPackets][4];
    PacketArrayEntry entries[kMaxArrayPackets];
    for (DWORD k = 0; k < count; ++k) {
        RecordSlot &r = records[k];
        std::memcpy(sequences[k], k == 0 ? context->writeSequence : sequences[k - 1], 8);
        if (k != 0) IncrementSequence(sequences[k]);
        SetLength(r.header, r.length);
        std::memset(r.trailer, 0, suite->macSize);
        if (r.header[0] == kApplicationData) ssl_log_user_pre_encrypt(context, r.data, r.length);
        parts[k][0] = {sequences[k], 8};
        parts[k][1] = {r.header, 5};
        parts[k][2] = {r.data, r.length};
        parts[k][3] = {r.trailer, suite->macSize};
        entries[k] = {parts[k], 13 + r.length + suite->macSize, 4, 1, 0};
    }
    DWORD packets = count;
    const bool encrypted =
        SSPKvEncrypt(credentials, context->writeKey, context->writeMac, suite->continuingStream == 0,
                     PacketFlags(suite) | kPacketArray, reinterpret_cast<BYTE *>(entries), &packets, 0) != FALSE;
    // The records the provider protected are sent records, as one call each would have counted them.
    for (DWORD k = 0; k < count && entries[k].status == 0; ++k) {
        RecordSlot &r = records[k];
        r.trailerLength = suite->macSize;
        SetLength(r.header, r.length + suite->macSize);
        if (r.header[0] == kApplicationData)
            ssl_log_user_post_encrypt(context, sequences[k], r.header, r.data, r.length, r.trailer, suite->macSize);
        IncrementSequence(context->writeSequence);
    }
    return encrypted ? SEC_E_OK : CspFailure(__func__, "SSPKvEncrypt failed!");
}

}  // namespace

SECURITY_STATUS ProtectRecords(KvSSPContext *context, RecordSlot *records, DWORD count) {
    const CipherSuite *suite = context->writeSuite;
    const bool sideBySide = UsesKeyTree(suite) && context->writeCredentials->providerVersion > kLastOlderProvider;
    for (DWORD at = 0; at < count;) {
        const DWORD run = sideBySide ? RecordsUnderOneWorkKey(suite, context->writeSequence, count - at) : 1;
        RecordSlot &first = records[at];
        const SECURITY_STATUS status = run > 1 ? ProtectUnderOneWorkKey(context, records + at, run)
                                               : ProtectParts(context, first.header, first.data, first.length,
                                                              first.trailer, &first.trailerLength);
        if (status != SEC_E_OK) return status;
        at += run;
    }
    return SEC_E_OK;
}

SECURITY_STATUS UnprotectRecord(KvSSPContext *context, BYTE *header, BYTE *fragment, DWORD *length, DWORD *offset,
                                bool handshake) {
    const CipherSuite *suite = context->readSuite;
    KvSSPCredentials *credentials = context->readCredentials;
    *offset = 0;
    if (suite == nullptr) return SEC_E_OK;
    const SECURITY_STATUS altered = handshake ? SEC_E_DECRYPT_FAILURE : SEC_E_MESSAGE_ALTERED;
    if (*length < suite->macSize) {
        TraceError(__func__, " Encrypted message too small!");
        return SEC_E_ILLEGAL_MESSAGE;
    }
    if (IsCbc(suite)) {
        const bool explicitIv = IsTls11OrLater(context->session->protocol);
        DWORD cipherLength = *length;
        BYTE *cipher = fragment;
        if (explicitIv) {
            if (cipherLength < suite->ivSize) {
                TraceError(__func__, " Encrypted message too small!");
                return SEC_E_ILLEGAL_MESSAGE;
            }
            if (!SSPKvSetKeyParam(credentials, context->readKey, KP_IV, fragment, 0))
                return CspFailure(__func__, " SSPKvSetKeyParam failed!");
            cipher += suite->ivSize;
            cipherLength -= suite->ivSize;
            *offset = suite->ivSize;
        }
        if (cipherLength < suite->macSize + 1 || cipherLength % suite->blockSize != 0) {
            TraceError(__func__, " Encrypted message too small!");
            return SEC_E_ILLEGAL_MESSAGE;
        }
        BYTE nextIv[32];
        std::memcpy(nextIv, cipher + cipherLength - suite->ivSize, suite->ivSize);
        DWORD plainLength = cipherLength;
        const DWORD code = SSPKvCDecrypt(credentials, context->readKey, 0, TRUE, 0, cipher, &plainLength);
        // A bad padding and a bad MAC are one outcome, and the MAC is computed either way, so that neither
        // the status nor the time tells them apart.
        bool good = code == 0 && plainLength >= suite->macSize;
        if (!good) plainLength = cipherLength - 1;
        if (plainLength < suite->macSize) plainLength = suite->macSize;
        if (!explicitIv && !SSPKvSetKeyParam(credentials, context->readKey, KP_IV, nextIv, 0))
            return CspFailure(__func__, " SSPKvSetKeyParam failed!");
        const DWORD dataLength = plainLength - suite->macSize;
        SetLength(header, dataLength);
        BYTE mac[64];
        if (!RecordHmac(credentials, context->readMac, context->readSequence, header, cipher, dataLength, mac,
                        suite->macSize))
            return CspFailure(__func__, " hashing failed!");
        good = CmpMemory(mac, cipher + dataLength, suite->macSize) == CMP_MEMORY_EQUAL && good;
        if (!good) {
            zt::SecureWipe(cipher, cipherLength);
            TraceError(__func__, " HMAC mismatch!");
            AddToMessageLog(FALSE, kEventProtocolError, 0, static_cast<DWORD>(altered), nullptr, nullptr);
            return altered;
        }
        *length = dataLength;
    } else if (credentials->providerVersion <= kLastOlderProvider) {
        const DWORD dataLength = *length - suite->macSize;
        if (header[0] == kApplicationData)
            ssl_log_user_pre_decrypt(context, context->readSequence, header, fragment, dataLength,
                                     fragment + dataLength, suite->macSize);
        DWORD done = *length;
        if (SSPKvCDecrypt(credentials, context->readKey, 0, FALSE, 0, fragment, &done) != 0)
            return CspFailure(__func__, " SSPKvCDecrypt failed!");
        SetLength(header, dataLength);
        BYTE mac[16];
        if (!OlderGostMac(credentials, suite, context->readMac, context->readMacKey, context->readSequence, header,
                          fragment, dataLength, mac))
            return CspFailure(__func__, " hashing failed!");
        if (CmpMemory(mac, fragment + dataLength, suite->macSize) != CMP_MEMORY_EQUAL) {
            zt::SecureWipe(fragment, *length);
            TraceError(__func__, " HMAC mismatch!");
            AddToMessageLog(FALSE, kEventProtocolError, 0, static_cast<DWORD>(altered), nullptr, nullptr);
            return altered;
        }
        *length = dataLength;
        if (header[0] == kApplicationData) ssl_log_user_post_decrypt(context, fragment, dataLength);
    } else {
        if (RenewRecordKeys(context, FALSE, __func__) != SEC_E_OK) return SEC_E_INTERNAL_ERROR;
        const DWORD dataLength = *length - suite->macSize;
        if (header[0] == kApplicationData)
            ssl_log_user_pre_decrypt(context, context->readSequence, header, fragment, dataLength,
                                     fragment + dataLength, suite->macSize);
        SetLength(header, dataLength);
        PacketPart parts[3] = {{context->readSequence, 8}, {header, 5}, {fragment, *length}};
        DWORD count = 3;
        const DWORD code = SSPKvCDecrypt(credentials, context->readKey, context->readMac, suite->continuingStream == 0,
                                         PacketFlags(suite), reinterpret_cast<BYTE *>(parts), &count);
        if (code != 0) {
            zt::SecureWipe(fragment, *length);
            TraceError(__func__, " tls_decrypt_record() failed: 0x%X", code);
            if (code == NTE_BAD_HASH) return SEC_E_MESSAGE_ALTERED;
            AddToMessageLog(FALSE, kEventCspError, 0, code, nullptr, nullptr);
            return code == NTE_BAD_DATA || !handshake ? SEC_E_DECRYPT_FAILURE : SEC_E_INTERNAL_ERROR;
        }
        *length = dataLength;
        if (header[0] == kApplicationData) ssl_log_user_post_decrypt(context, fragment, dataLength);
    }
    IncrementSequence(context->readSequence);
    return SEC_E_OK;
}

SECURITY_STATUS ssl3_verify_records(const BYTE *bytes, DWORD count, DWORD minimum, SecBuffer *extra,
                                    SecBuffer *missing1, SecBuffer *missing2) {
    auto missing = [&](DWORD lacking) {
        for (SecBuffer *buffer : {missing1, missing2}) {
            if (buffer == nullptr) continue;
            buffer->BufferType = SECBUFFER_MISSING;
            buffer->cbBuffer = lacking;
        }
        return SEC_E_INCOMPLETE_MESSAGE;
    };
    if (count < 5) return missing(5 - count);
    const DWORD length = static_cast<DWORD>(bytes[3]) << 8 | bytes[4];
    if (bytes[1] != 3 || bytes[0] < kContentChangeCipherSpec || bytes[0] > kContentData || length < minimum ||
        length > kMaxFragment) {
        TraceError(__func__, " not a tls record");
        AddToMessageLog(FALSE, kEventProtocolError, 0, static_cast<DWORD>(SEC_E_INVALID_TOKEN), nullptr, nullptr);
        return SEC_E_INVALID_TOKEN;
    }
    const DWORD record = 5 + length;
    if (count < record) return missing(record - count);
    if (count > record) {
        if (extra == nullptr) return SEC_E_INVALID_TOKEN;
        extra->BufferType = SECBUFFER_EXTRA;
        extra->cbBuffer = count - record;
    }
    return SEC_E_OK;
}

SECURITY_STATUS tls_parse_alert(KvSSPContext *context, const BYTE *plaintext, DWORD length) {
    if (length != 2) return SEC_E_INVALID_TOKEN;
    const BYTE level = plaintext[0], description = plaintext[1];
    if (description != 0) AddToMessageLog(FALSE, kAlertEvent, 0, description, nullptr, nullptr);
    if (level == 1) {
        if (description == 100) return kStatusNoRenegotiation;
        if (description == 0) {
            context->control |= kControlClosed;
            return SEC_I_CONTEXT_EXPIRED;
        }
        return SEC_E_OK;
    }
    if (level != 2) return SEC_E_INVALID_TOKEN;
    context->control |= kControlClosed;
    switch (description) {
    case 20:
    case 30:
        return SEC_E_MESSAGE_ALTERED;
    case 21:
    case 51:
        return SEC_E_DECRYPT_FAILURE;
    case 42:
    case 43:
    case 46:
        return SEC_E_CERT_UNKNOWN;
    case 44:
        return static_cast<SECURITY_STATUS>(CRYPT_E_REVOKED);
    case 45:
        return SEC_E_CERT_EXPIRED;
    case 48:
        return SEC_E_UNTRUSTED_ROOT;
    case 49:
        return SEC_E_LOGON_DENIED;
    case 70:
        return SEC_E_UNSUPPORTED_FUNCTION;
    case 71:
        return SEC_E_ALGORITHM_MISMATCH;
    case 80:
        return SEC_E_INTERNAL_ERROR;
    default:
        return SEC_E_ILLEGAL_MESSAGE;
    }
}

SECURITY_STATUS ssl_match_proto(const BYTE *first, DWORD firstLength, const BYTE *second, DWORD secondLength, BOOL flag,
                                const BYTE **result, BYTE *resultLength) {
    const SECURITY_STATUS malformed = flag ? SEC_E_INTERNAL_ERROR : SEC_E_ILLEGAL_MESSAGE;
    auto wellFormed = [](const BYTE *list, DWORD length) {
        for (DWORD at = 0; at < length; at += 1u + list[at])
            if (list[at] == 0 || at + 1u + list[at] > length) return false;
        return true;
    };
    *result = nullptr;
    *resultLength = 0;
    if (!wellFormed(first, firstLength) || !wellFormed(second, secondLength)) return malformed;
    for (DWORD a = 0; a < firstLength; a += 1u + first[a]) {
        for (DWORD b = 0; b < secondLength; b += 1u + second[b]) {
            if (first[a] == second[b] && std::memcmp(first + a + 1, second + b + 1, first[a]) == 0) {
                *result = flag ? first + a + 1 : second + b + 1;
                *resultLength = first[a];
                return SEC_E_OK;
            }
        }
    }
    return SEC_E_OK;
}

// The token layout of EncryptMessage: the record is the data buffer followed by the token, the data buffer
// keeping its length (the header and the start of the ciphertext), the token taking the rest and the MAC.
// The plaintext is protected where it lies, the trailer straight into the token; the header then shifts the
// ciphertext by its own length, which is the one move the record needs.
SECURITY_STATUS EncryptToken(KvSSPContext *context, PSecBufferDesc message, DWORD ivLength) {
    const CipherSuite *suite = context->writeSuite;
    if (message->cBuffers < 4) return SEC_E_ILLEGAL_MESSAGE;
    SecBuffer &data = message->pBuffers[1], &token = message->pBuffers[3];
    if ((data.BufferType & ~SECBUFFER_ATTRMASK) != SECBUFFER_DATA || data.cbBuffer > kMaxPlaintext ||
        (data.pvBuffer == nullptr && data.cbBuffer != 0)) {
        TraceError("tls_encrypt_message", "Invalid data buffer!");
        return SEC_E_ILLEGAL_MESSAGE;
    }
    const DWORD headerLength = 5 + ivLength;
    const DWORD trailerRoom = suite->macSize + (IsCbc(suite) ? suite->blockSize : 0);
    // A CBC record's IV and padding go into the token too, so it needs room for them beyond the MAC.
    if ((token.BufferType & ~SECBUFFER_ATTRMASK) != SECBUFFER_TOKEN || token.pvBuffer == nullptr ||
        token.cbBuffer < headerLength + trailerRoom) {
        TraceError("tls_encrypt_message", "Invalid token buffer!");
        return SEC_E_ILLEGAL_MESSAGE;
    }
    const DWORD version = RecordVersionOf(context);
    if (version == 0 || version == 0xFFFFFFFFu) return SEC_E_INTERNAL_ERROR;
    const DWORD length = data.cbBuffer;
    auto *plain = static_cast<BYTE *>(data.pvBuffer);
    auto *tail = static_cast<BYTE *>(token.pvBuffer);
    BYTE header[5 + 32] = {kContentData, static_cast<BYTE>(version >> 8), static_cast<BYTE>(version)};
    DWORD trailerLength = 0;
    // Whatever the record's length, the token starts with its last headerLength bytes before the trailer.
    const SECURITY_STATUS status = ProtectParts(context, header, plain, length, tail + headerLength, &trailerLength);
    if (status != SEC_E_OK) return status;
    if (length >= headerLength) {
        std::memcpy(tail, plain + length - headerLength, headerLength);
        std::memmove(plain + headerLength, plain, length - headerLength);
        std::memcpy(plain, header, headerLength);
    } else {
        std::memcpy(tail, header + length, headerLength - length);
        if (length != 0) {
            std::memcpy(tail + headerLength - length, plain, length);
            std::memcpy(plain, header, length);
        }
    }
    token.cbBuffer = headerLength + trailerLength;
    return SEC_E_OK;
}

// The token layout of DecryptMessage: the record is the data buffer followed by the token; the plaintext
// comes back in the data buffer, the MAC in the token.
SECURITY_STATUS DecryptToken(KvSSPContext *context, SecBuffer &data, SecBuffer &token) {
    const CipherSuite *suite = context->readSuite;
    if (token.pvBuffer == nullptr || token.cbBuffer < suite->macSize + 5) {
        TraceError("tls_decrypt_message", "Invalid token buffer!");
        return SEC_E_ILLEGAL_MESSAGE;
    }
    if (data.pvBuffer == nullptr && data.cbBuffer != 0) return SEC_E_INTERNAL_ERROR;
    const bool cbc = IsCbc(suite);
    const DWORD ivLength = cbc && IsTls11OrLater(context->session->protocol) ? suite->ivSize : 0;
    const DWORD total = static_cast<DWORD>(data.cbBuffer + token.cbBuffer);
    // The plaintext comes back in the data buffer: a GOST record's plaintext is known before decryption, a CBC
    // record's only after its padding is removed.
    const DWORD capacity = static_cast<DWORD>(data.cbBuffer);
    if (total < 5 + ivLength + suite->macSize || (!cbc && total - 5 - suite->macSize > capacity)) {
        TraceError("tls_decrypt_message", "Invalid token buffer!");
        return SEC_E_ILLEGAL_MESSAGE;
    }
    zt::SecretBytes held = support::AdoptSupportSecret(KvSUPAllocMemory(total), total);
    if (!held) return SEC_E_INSUFFICIENT_MEMORY;
    BYTE *record = held.data();
    if (data.cbBuffer != 0) std::memcpy(record, data.pvBuffer, data.cbBuffer);
    std::memcpy(record + data.cbBuffer, token.pvBuffer, token.cbBuffer);
    SECURITY_STATUS status =
        ssl3_verify_records(record, total, suite->macSize + (cbc ? 1 + ivLength : 0), nullptr, nullptr, nullptr);
    DWORD plainLength = total - 5, offset = 0;
    if (status == SEC_E_OK && record[0] == kContentHandshake) {
        TraceError("tls_decrypt_message", "renegotiate not supported in RPC");
        status = SEC_E_INVALID_TOKEN;
    }
    if (status == SEC_E_OK) {
        status = UnprotectRecord(context, record, record + 5, &plainLength, &offset, false);
        if (status == SEC_E_MESSAGE_ALTERED) status = CountAltered();
    }
    if (status == SEC_E_OK && plainLength > capacity) {
        TraceError("tls_decrypt_message", "Invalid data buffer!");
        status = SEC_E_BUFFER_TOO_SMALL;
    }
    if (status == SEC_E_OK && record[0] == kContentAlert) {
        status = tls_parse_alert(context, record + 5 + offset, plainLength);
        plainLength = 0;
    }
    if (status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED || status == kStatusNoRenegotiation) {
        if (plainLength != 0) std::memcpy(data.pvBuffer, record + 5 + offset, plainLength);
        data.cbBuffer = plainLength;
        const DWORD macLength = record[0] == kContentAlert ? 0 : suite->macSize;
        std::memcpy(token.pvBuffer, record + 5 + offset + plainLength, macLength);
        token.cbBuffer = macLength;
    } else {
        data.BufferType = SECBUFFER_EMPTY;
        data.cbBuffer = 0;
    }
    return status;
}

namespace {

// Whether the buffers from `at` hold another record's set in the stream layout: a header, data and trailer buffer
// of those types (the first set is found by its place alone).
bool AnotherRecordSet(const SecBufferDesc *message, unsigned long at) {
    if (at + 3 > message->cBuffers) return false;
    const SecBuffer *b = message->pBuffers + at;
    return (b[0].BufferType & ~SECBUFFER_ATTRMASK) == SECBUFFER_STREAM_HEADER &&
           (b[1].BufferType & ~SECBUFFER_ATTRMASK) == SECBUFFER_DATA &&
           (b[2].BufferType & ~SECBUFFER_ATTRMASK) == SECBUFFER_STREAM_TRAILER;
}

// Checks one record's set of the stream layout and writes its header's type and version; nothing else is
// written, so that a bad set leaves every buffer as it was.
SECURITY_STATUS CheckRecordSet(KvSSPContext *context, const SecBuffer *set, DWORD ivLength, RecordSlot *slot) {
    const CipherSuite *suite = context->writeSuite;
    const SecBuffer &header = set[0], &data = set[1], &trailer = set[2];
    if (header.pvBuffer == nullptr || header.cbBuffer < 5 + ivLength) {
        TraceError("tls_encrypt_message", "Invalid header buffer!");
        return SEC_E_ILLEGAL_MESSAGE;
    }
    if ((data.BufferType & ~SECBUFFER_ATTRMASK) != SECBUFFER_DATA || data.cbBuffer > kMaxPlaintext ||
        (data.pvBuffer == nullptr && data.cbBuffer != 0)) {
        TraceError("tls_encrypt_message", "Invalid data buffer!");
        return SEC_E_ILLEGAL_MESSAGE;
    }
    const DWORD trailerNeed = suite->macSize + (IsCbc(suite) ? suite->blockSize : 0);
    if (trailer.pvBuffer == nullptr || trailer.cbBuffer < trailerNeed) {
        TraceError("tls_encrypt_message", "Invalid trailer buffer!");
        return SEC_E_ILLEGAL_MESSAGE;
    }
    *slot = {static_cast<BYTE *>(header.pvBuffer), static_cast<BYTE *>(data.pvBuffer),
             static_cast<DWORD>(data.cbBuffer), static_cast<BYTE *>(trailer.pvBuffer), 0};
    return SEC_E_OK;
}

}  // namespace

SECURITY_STATUS tls_encrypt_message(KvSSPContext *context, unsigned long, PSecBufferDesc message) {
    if (context == nullptr) return SEC_E_INVALID_HANDLE;
    const CipherSuite *suite = context->writeSuite;
    if (suite == nullptr) return SEC_E_INTERNAL_ERROR;
    if (message == nullptr || message->pBuffers == nullptr || message->cBuffers < 3) return SEC_E_ILLEGAL_MESSAGE;
    SecBuffer *buffers = message->pBuffers;
    const bool cbc = IsCbc(suite);
    const DWORD ivLength = cbc && IsTls11OrLater(context->session->protocol) ? suite->ivSize : 0;
    if ((buffers[0].BufferType & (SECBUFFER_READONLY | SECBUFFER_READONLY_WITH_CHECKSUM)) != 0)
        return EncryptToken(context, message, ivLength);
    // The first record's set, then as many sets as follow it; all are checked before any is protected.
    unsigned long sets = 1;
    while (AnotherRecordSet(message, 3 * sets)) ++sets;
    RecordSlot slots[kMaxArrayPackets];
    for (unsigned long i = 0; i < sets; ++i)
        if (const SECURITY_STATUS status = CheckRecordSet(context, buffers + 3 * i, ivLength, &slots[0]);
            status != SEC_E_OK)
            return status;
    const DWORD version = RecordVersionOf(context);
    if (version == 0) return SEC_E_INTERNAL_ERROR;
    for (unsigned long at = 0; at < sets;) {
        const DWORD count = static_cast<DWORD>(std::min<unsigned long>(sets - at, kMaxArrayPackets));
        for (DWORD i = 0; i < count; ++i) {
            const SecBuffer *set = buffers + 3 * (at + i);
            CheckRecordSet(context, set, ivLength, &slots[i]);
            BYTE type = kContentData;
            if ((set[1].BufferType & kSendAsRecordType) != 0) {
                if (set[1].cbBuffer == 4) type = kContentHandshake;
                if (set[1].cbBuffer == 2) type = kContentAlert;
            }
            slots[i].header[0] = type;
            slots[i].header[1] = static_cast<BYTE>(version >> 8);
            slots[i].header[2] = static_cast<BYTE>(version);
        }
        const SECURITY_STATUS status = ProtectRecords(context, slots, count);
        if (status != SEC_E_OK) return status;
        for (DWORD i = 0; i < count; ++i) {
            buffers[3 * (at + i)].cbBuffer = 5 + ivLength;
            buffers[3 * (at + i) + 2].cbBuffer = slots[i].trailerLength;
        }
        at += count;
    }
    return SEC_E_OK;
}

namespace {

struct SupportMemoryFree {
    void operator()(void *memory) const { KvSUPFreeMemory(memory); }
};

// How many application-data records at the start of the input to read side by side: a CTR_OMAC suite, a caller
// that gave room for several (the data buffer first, then only empty buffers: three per record and one for the
// extra bytes), and the whole records there under one work key. Fewer than 2: one record, as always.
DWORD RecordsToReadSideBySide(const KvSSPContext *context, const SecBufferDesc *message, const BYTE *bytes, DWORD count,
                              DWORD minimum) {
    const CipherSuite *suite = context->readSuite;
    if (!UsesKeyTree(suite) || context->readCredentials->providerVersion <= kLastOlderProvider ||
        message->cBuffers < 7 || message->pBuffers[0].pvBuffer != bytes)
        return 0;
    for (unsigned long i = 1; i < message->cBuffers; ++i)
        if ((message->pBuffers[i].BufferType & ~SECBUFFER_ATTRMASK) != SECBUFFER_EMPTY) return 0;
    const DWORD room = RecordsUnderOneWorkKey(suite, context->readSequence, (message->cBuffers - 1) / 3);
    DWORD records = 0;
    for (DWORD at = 0; records < room && count - at >= 5; ++records) {
        const BYTE *header = bytes + at;
        const DWORD length = static_cast<DWORD>(header[3]) << 8 | header[4];
        if (header[0] != kApplicationData || header[1] != 3 || length < minimum || length > kMaxFragment ||
            count - at - 5 < length)
            break;
        at += 5 + length;
    }
    return records;
}

// Reads the first records of the input side by side in one packet-array call and hands back each record's header,
// data and trailer, then the bytes after the last as extra. A record that fails is handed back as it came, with
// those after it, as the extra bytes: the next call reads it alone and fails as a call per record would. False
// when nothing was read (the first record failed, or the key tree): the caller reads the first record alone.
bool UnprotectSideBySide(KvSSPContext *context, SecBufferDesc *message, BYTE *bytes, DWORD count, DWORD records) {
    const CipherSuite *suite = context->readSuite;
    KvSSPCredentials *credentials = context->readCredentials;
    DWORD starts[kMaxArrayPackets + 1] = {};
    for (DWORD k = 0; k < records; ++k)
        starts[k + 1] = starts[k] + 5 + (static_cast<DWORD>(bytes[starts[k] + 3]) << 8 | bytes[starts[k] + 4]);
    // The records as they came, to hand back those from a record that fails (ciphertext: nothing to wipe).
    const std::unique_ptr<BYTE, SupportMemoryFree> held(static_cast<BYTE *>(KvSUPAllocMemory(starts[records])));
    if (held == nullptr) return false;
    std::memcpy(held.get(), bytes, starts[records]);
    if (update_russian_keys(context, FALSE) != SEC_E_OK || update_record_encryption_iv(context, FALSE) != SEC_E_OK)
        return false;
    BYTE sequences[kMaxArrayPackets][8];
    PacketPart parts[kMaxArrayPackets][3];
    PacketArrayEntry entries[kMaxArrayPackets];
    for (DWORD k = 0; k < records; ++k) {
        BYTE *header = bytes + starts[k];
        const DWORD fragment = starts[k + 1] - starts[k] - 5, dataLength = fragment - suite->macSize;
        std::memcpy(sequences[k], k == 0 ? context->readSequence : sequences[k - 1], 8);
        if (k != 0) IncrementSequence(sequences[k]);
        ssl_log_user_pre_decrypt(context, sequences[k], header, header + 5, dataLength, header + 5 + dataLength,
                                 suite->macSize);
        SetLength(header, dataLength);
        parts[k][0] = {sequences[k], 8};
        parts[k][1] = {header, 5};
        parts[k][2] = {header + 5, fragment};
        entries[k] = {parts[k], 13 + fragment, 3, 1, 0};
    }
    DWORD packets = records;
    SSPKvCDecrypt(credentials, context->readKey, context->readMac, suite->continuingStream == 0,
                  PacketFlags(suite) | kPacketArray, reinterpret_cast<BYTE *>(entries), &packets);
    DWORD good = 0;
    while (good < records && entries[good].status == 0) ++good;
    if (good < records) std::memcpy(bytes + starts[good], held.get() + starts[good], starts[records] - starts[good]);
    if (good == 0) return false;
    SecBuffer *buffers = message->pBuffers;
    for (unsigned long i = 0; i < message->cBuffers; ++i) buffers[i] = SecBuffer{};
    for (DWORD k = 0; k < good; ++k) {
        BYTE *header = bytes + starts[k];
        const DWORD dataLength = starts[k + 1] - starts[k] - 5 - suite->macSize;
        ssl_log_user_post_decrypt(context, header + 5, dataLength);
        IncrementSequence(context->readSequence);
        buffers[3 * k] = {5, SECBUFFER_STREAM_HEADER, header};
        buffers[3 * k + 1] = {dataLength, SECBUFFER_DATA, header + 5};
        buffers[3 * k + 2] = {suite->macSize, SECBUFFER_STREAM_TRAILER, header + 5 + dataLength};
    }
    if (starts[good] < count) buffers[3 * good] = {count - starts[good], SECBUFFER_EXTRA, bytes + starts[good]};
    return true;
}

}  // namespace

SECURITY_STATUS tls_decrypt_message(KvSSPContext *context, PSecBufferDesc message) {
    if (context == nullptr) return SEC_E_INVALID_HANDLE;
    const CipherSuite *suite = context->readSuite;
    if (suite == nullptr) return SEC_E_INTERNAL_ERROR;
    if ((context->control & kControlClosed) != 0) return SEC_E_CONTEXT_EXPIRED;
    if (message == nullptr || message->pBuffers == nullptr || message->cBuffers < 4) {
        TraceError(__func__, "only %ld buffers specified!",
                   message != nullptr ? static_cast<long>(message->cBuffers) : 0L);
        return SEC_E_INTERNAL_ERROR;
    }
    SecBuffer *buffers = message->pBuffers;
    SecBuffer *data = ssl_find_buffer_by_type(message, SECBUFFER_DATA);
    if (data == nullptr) {
        TraceError(__func__, "no data buffer!");
        return SEC_E_INTERNAL_ERROR;
    }
    if (const SECURITY_STATUS status = CheckAlteredLimit(); status != SEC_E_OK) return status;
    for (unsigned long i = 0; i < message->cBuffers; ++i) {
        if ((buffers[i].BufferType & ~SECBUFFER_ATTRMASK) != SECBUFFER_TOKEN) continue;
        if (i == 3) return DecryptToken(context, *data, buffers[3]);
        break;
    }
    const bool cbc = IsCbc(suite);
    const DWORD ivLength = cbc && IsTls11OrLater(context->session->protocol) ? suite->ivSize : 0;
    const DWORD minimum = suite->macSize + (cbc ? 1 + ivLength : 0);
    SecBuffer *empty = ssl_find_buffer_by_type(message, SECBUFFER_EMPTY);
    auto *bytes = static_cast<BYTE *>(data->pvBuffer);
    const DWORD count = data->cbBuffer;
    if (bytes == nullptr) return SEC_E_INTERNAL_ERROR;
    SecBuffer extra{};
    const SECURITY_STATUS checked = ssl3_verify_records(bytes, count, minimum, &extra, data, empty);
    if (checked != SEC_E_OK) return checked;
    if (const DWORD records = RecordsToReadSideBySide(context, message, bytes, count, minimum); records > 1) {
        if (UnprotectSideBySide(context, message, bytes, count, records)) return SEC_E_OK;
    }
    const DWORD fragmentLength = static_cast<DWORD>(bytes[3]) << 8 | bytes[4];
    const DWORD recordLength = 5 + fragmentLength;
    // The layout the caller reads back: header, data, trailer, extra.
    SecBuffer *slots[4] = {&buffers[0], &buffers[1], &buffers[2], &buffers[3]};
    const BYTE type = bytes[0];
    DWORD plainLength = fragmentLength, offset = 0;
    SECURITY_STATUS status = SEC_E_OK;
    if (type == kContentHandshake && context->serverSide != 0) {
        plainLength = 0;
        status = SEC_I_RENEGOTIATE;
    } else if (type >= kContentAlert && type <= kContentData) {
        status = UnprotectRecord(context, bytes, bytes + 5, &plainLength, &offset, false);
        if (status == SEC_E_MESSAGE_ALTERED) status = CountAltered();
    } else {
        status = SEC_E_INTERNAL_ERROR;
    }
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
        // Nothing of a record that failed is handed back as data.
        data->BufferType = SECBUFFER_EMPTY;
        data->cbBuffer = 0;
        return status;
    }
    BYTE *plain = bytes + 5 + offset;
    if (type == kContentAlert) {
        status = tls_parse_alert(context, plain, plainLength);
        plainLength = 0;
    } else if (type == kContentHandshake) {
        if (context->serverSide == 0) {
            static const BYTE kHelloRequest[4] = {0, 0, 0, 0};
            if (plainLength != 4 || std::memcmp(plain, kHelloRequest, 4) != 0) return SEC_E_INVALID_TOKEN;
            // Renegotiating without the binding of RFC 5746 would let a man in the middle splice handshakes.
            if ((context->handshakeFlags & kHsRenegotiationInfo) == 0) {
                TraceError(__func__, " insecure renegotiation refused");
                return SEC_E_ILLEGAL_MESSAGE;
            }
            status = SEC_I_RENEGOTIATE;
        }
        plainLength = 0;
    }
    const bool hasExtra = extra.BufferType == SECBUFFER_EXTRA;
    const DWORD trailerLength = fragmentLength - offset - plainLength;
    for (SecBuffer *slot : slots) *slot = SecBuffer{};
    slots[0]->BufferType = SECBUFFER_STREAM_HEADER;
    slots[0]->pvBuffer = bytes;
    slots[0]->cbBuffer = 5 + offset;
    slots[1]->BufferType = SECBUFFER_DATA;
    slots[1]->pvBuffer = plain;
    slots[1]->cbBuffer = plainLength;
    slots[2]->BufferType = SECBUFFER_STREAM_TRAILER;
    slots[2]->pvBuffer = plain + plainLength;
    slots[2]->cbBuffer = trailerLength;
    if (hasExtra) {
        slots[3]->BufferType = SECBUFFER_EXTRA;
        slots[3]->pvBuffer = bytes + recordLength;
        slots[3]->cbBuffer = extra.cbBuffer;
    }
    return status;
}

}  // namespace zt::ssp
