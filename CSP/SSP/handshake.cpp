// Handshake messages on the per-type buffers, the message log and its hash, the master secret, the key
// block and the switch of a cipher state, Finished, the seed value of the GOST key exchange, queued alerts
// and the end of a handshake. Every secret stays in the provider; only handles pass through here.
#include "handshake.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <provider/compare.h>
#include <secmem/secmem.h>
#include <support/lasterror.h>
#include <support/memory.h>
#include <support/secret_blocks.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>

#include "events.h"
#include "sspkv.h"
#include "tls_log.h"
#include "trace.h"

namespace zt::ssp {
namespace {

constexpr DWORD kLogStep = 8192;
constexpr DWORD kModernProvider = 0x500;
constexpr BYTE kHandshakeFinished = 20;
constexpr DWORD kDeriveServerKey = 0x401;
constexpr DWORD kDeriveClientKey = 1;
constexpr DWORD kBindingHeader = 64;

KvSSPCredentials *Credentials(const KvSSPContext *context) { return context->session->credentials; }

char Side(const KvSSPContext *context) { return context->serverSide != 0 ? 's' : 'c'; }

bool SetChoice(KvSSPCredentials *credentials, HCRYPTKEY key, DWORD use, ALG_ID algId, DWORD reserved) {
    const SCHANNEL_ALG choice{use, algId, 0, 0, reserved};
    return SSPKvSetKeyParam(credentials, key, KP_SCHANNEL_ALG, reinterpret_cast<const BYTE *>(&choice), 0) != FALSE;
}

bool SetRandoms(KvSSPCredentials *credentials, HCRYPTKEY key, const KvSSPContext *context) {
    return SSPKvSetKeyParam(credentials, key, KP_CLIENT_RANDOM, context->clientRandom, 0) &&
           SSPKvSetKeyParam(credentials, key, KP_SERVER_RANDOM, context->serverRandom, 0);
}

void DestroyKeyHandle(KvSSPCredentials *credentials, HCRYPTKEY &key) {
    if (key != 0 && !SSPKvDestroyKey(credentials, key)) TraceError("ssl3_change_cipher_state", " CSP failed!");
    key = 0;
}

void DestroyHashHandle(KvSSPCredentials *credentials, HCRYPTHASH &hash) {
    if (hash != 0 && !SSPKvDestroyHash(credentials, hash)) TraceError("ssl3_change_cipher_state", " CSP failed!");
    hash = 0;
}

ChannelBinding MakeBinding(const char *prefix, const BYTE *value, DWORD length) {
    const DWORD prefixLength = static_cast<DWORD>(std::strlen(prefix));
    const DWORD data = prefixLength + length;
    ChannelBinding binding;
    binding.data = static_cast<BYTE *>(KvSUPAllocZeroMemory(kBindingHeader + data));
    if (binding.data == nullptr) return binding;
    binding.length = kBindingHeader + data;
    const uint64_t fields[8] = {0, 0, 0, 0, 0, 0, data, kBindingHeader};
    std::memcpy(binding.data, fields, sizeof fields);
    std::memcpy(binding.data + kBindingHeader, prefix, prefixLength);
    std::memcpy(binding.data + kBindingHeader + prefixLength, value, length);
    return binding;
}

}  // namespace

SECURITY_STATUS CspFailure(const char *function, const char *text) {
    TraceError(function, "%s", text);
    AddToMessageLog(FALSE, kEventCspError, 0, GetLastError(), nullptr, nullptr);
    return SEC_E_INTERNAL_ERROR;
}

HandshakeMessage::~HandshakeMessage() { KvSUPFreeMemory(body); }

RecordBuffer *FindRecordBuffer(RecordBuffer *buffers, BYTE type) {
    for (size_t i = 0; i < 3; ++i)
        if (buffers[i].contentType == type) return &buffers[i];
    return nullptr;
}

bool AppendRecordBuffer(RecordBuffer &buffer, const BYTE *bytes, DWORD length) {
    if (length == 0) return true;
    auto *grown = static_cast<BYTE *>(KvSUPAllocMemory(static_cast<size_t>(buffer.length) + length));
    if (grown == nullptr) return false;
    if (buffer.length != 0) std::memcpy(grown, buffer.data, buffer.length);
    if (bytes != nullptr)
        std::memcpy(grown + buffer.length, bytes, length);
    else
        std::memset(grown + buffer.length, 0, length);
    // Handshake plaintext may hold key-exchange bodies: wiped before release.
    support::ReleaseSupportSecret(buffer.data, buffer.length);
    buffer.data = grown;
    buffer.length += length;
    return true;
}

void ConsumeRecordBuffer(RecordBuffer &buffer, DWORD length) {
    if (length >= buffer.length) {
        support::ReleaseSupportSecret(buffer.data, buffer.length);
        buffer.data = nullptr;
        buffer.length = 0;
        return;
    }
    std::memmove(buffer.data, buffer.data + length, buffer.length - length);
    buffer.length -= length;
    // The tail the move left behind is past the length that later wipes go by.
    zt::SecureWipe(buffer.data + buffer.length, length);
}

SECURITY_STATUS ssl3_finish_mac(KvSSPContext *context, const BYTE *bytes, DWORD length) {
    const uint64_t needed = static_cast<uint64_t>(context->messageLogLength) + length;
    if (needed > 0xFFFFFFFFull - kLogStep) return SEC_E_INSUFFICIENT_MEMORY;
    if (needed > context->messageLogCapacity) {
        const DWORD steps = static_cast<DWORD>((needed - context->messageLogCapacity + kLogStep - 1) / kLogStep);
        const DWORD capacity = context->messageLogCapacity + steps * kLogStep;
        auto *grown = static_cast<BYTE *>(KvSUPAllocMemory(capacity));
        if (grown == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
        if (context->messageLogLength != 0) std::memcpy(grown, context->messageLog, context->messageLogLength);
        KvSUPFreeMemory(context->messageLog);
        context->messageLog = grown;
        context->messageLogCapacity = capacity;
    }
    context->messageLogBefore = context->messageLogLength;
    if (length != 0) std::memcpy(context->messageLog + context->messageLogLength, bytes, length);
    context->messageLogLength += length;
    return SEC_E_OK;
}

void ResetMessageLog(KvSSPContext *context) {
    KvSUPFreeMemory(context->messageLog);
    context->messageLog = nullptr;
    context->messageLogLength = context->messageLogCapacity = context->messageLogBefore = 0;
}

SECURITY_STATUS ssl3_alloc_message(KvSSPContext *context, const BYTE *body, DWORD length, BYTE type, BYTE **place) {
    RecordBuffer *buffer = FindRecordBuffer(context->outgoing, kContentHandshake);
    if (buffer == nullptr) {
        TraceError(__func__, " Unsupported record type");
        return SEC_E_INTERNAL_ERROR;
    }
    const BYTE header[4] = {type, static_cast<BYTE>(length >> 16), static_cast<BYTE>(length >> 8),
                            static_cast<BYTE>(length)};
    if (!AppendRecordBuffer(*buffer, header, 4)) return SEC_E_INSUFFICIENT_MEMORY;
    if (const SECURITY_STATUS status = ssl3_finish_mac(context, header, 4); status != SEC_E_OK) return status;
    const DWORD at = buffer->length;
    if (!AppendRecordBuffer(*buffer, body, length)) return SEC_E_INSUFFICIENT_MEMORY;
    if (place != nullptr) *place = buffer->data + at;
    return SEC_E_OK;
}

SECURITY_STATUS ssl3_put_message(KvSSPContext *context, const BYTE *body, DWORD length, BYTE type) {
    if (const SECURITY_STATUS status = ssl3_alloc_message(context, body, length, type, nullptr); status != SEC_E_OK)
        return status;
    // The header was logged on its own: the body follows it directly in the log.
    const DWORD before = context->messageLogBefore;
    const SECURITY_STATUS status = ssl3_finish_mac(context, body, length);
    context->messageLogBefore = before;
    return status;
}

SECURITY_STATUS ssl3_get_message(KvSSPContext *context, HandshakeMessage *result, BYTE type, BOOL optional) {
    if ((context->control & kControlClosed) != 0) return SEC_E_CONTEXT_EXPIRED;
    RecordBuffer *buffer = FindRecordBuffer(context->incoming, kContentHandshake);
    if (buffer == nullptr) {
        TraceError(__func__, " Unsupported record type");
        return SEC_E_INTERNAL_ERROR;
    }
    if (buffer->length == 0) return SEC_I_CONTINUE_NEEDED;
    if (buffer->length < 4) return SEC_E_ILLEGAL_MESSAGE;
    if (buffer->data[0] != type) {
        if (optional) {
            KvSUPFreeMemory(result->body);
            result->body = nullptr;
            result->length = 0;
        } else {
            TraceError(__func__, "(%c): Unexpected message type: %d instead of %d", Side(context), buffer->data[0],
                       type);
        }
        return kStatusOtherMessage;
    }
    const DWORD length =
        static_cast<DWORD>(buffer->data[1]) << 16 | static_cast<DWORD>(buffer->data[2]) << 8 | buffer->data[3];
    if (static_cast<uint64_t>(length) + 4 > buffer->length) return SEC_E_ILLEGAL_MESSAGE;
    if ((context->handshakeFlags & kHsLogged) != 0) {
        context->handshakeFlags &= ~kHsLogged;
    } else if (const SECURITY_STATUS status = ssl3_finish_mac(context, buffer->data, length + 4); status != SEC_E_OK) {
        return status;
    }
    KvSUPFreeMemory(result->body);
    result->body = nullptr;
    result->length = length;
    if (length != 0) {
        result->body = static_cast<BYTE *>(KvSUPAllocMemory(length));
        if (result->body == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
        std::memcpy(result->body, buffer->data + 4, length);
    }
    ConsumeRecordBuffer(*buffer, length + 4);
    return SEC_E_OK;
}

SECURITY_STATUS get_chain_hash(KvSSPContext *context, ALG_ID algId, BYTE *output, DWORD *length, BOOL whole) {
    KvSSPCredentials *credentials = Credentials(context);
    if (algId == CALG_SSL3_SHAMD5) {
        if (*length <= 35) return SEC_E_INTERNAL_ERROR;
        DWORD md5 = 16, sha1 = 20;
        if (const SECURITY_STATUS status = get_chain_hash(context, CALG_MD5, output, &md5, whole); status != SEC_E_OK)
            return status;
        if (const SECURITY_STATUS status = get_chain_hash(context, CALG_SHA1, output + 16, &sha1, whole);
            status != SEC_E_OK)
            return status;
        *length = 36;
        return SEC_E_OK;
    }
    HCRYPTHASH hash = 0;
    if (!SSPKvCreateHash(credentials, algId, 0, 0, &hash))
        return CspFailure(__func__, " get_chain_hash CreateHash failed!");
    DWORD size = 0, sizeLength = sizeof size;
    SECURITY_STATUS status = SEC_E_OK;
    const DWORD logged = whole ? context->messageLogLength : context->messageLogBefore;
    if (!SSPKvGetHashParam(credentials, hash, HP_HASHSIZE, reinterpret_cast<BYTE *>(&size), &sizeLength, 0)) {
        status = CspFailure(__func__, " get_chain_hash HP_HASHSIZE failed!");
    } else if (*length < size) {
        status = CspFailure(__func__, " get_chain_hash size failed!");
    } else if (!SSPKvHashData(credentials, hash, context->messageLog, logged, 0)) {
        status = CspFailure(__func__, " get_chain_hash HashData failed!");
    } else {
        *length = size;
        if (!SSPKvGetHashParam(credentials, hash, HP_HASHVAL, output, length, 0))
            status = CspFailure(__func__, " get_chain_hash HP_HASHVAL failed!");
    }
    SSPKvDestroyHash(credentials, hash);
    return status;
}

bool SetMasterKeyChoices(KvSSPContext *context, HCRYPTKEY master) {
    KvSSPCredentials *credentials = context->session->credentials;
    const CipherSuite *suite = context->session->suite;
    if (suite == nullptr) return false;
    if (credentials->providerVersion < kModernProvider) return true;
    const DWORD reserved = IsRsaSuite(suite->id) ? 0 : suite->ivSize;
    return SetChoice(credentials, master, SCHANNEL_PRF, GetSuiteHashOrPRFAlgid(context, 2), 0) &&
           SetChoice(credentials, master, SCHANNEL_ENC_KEY, suite->cipher, reserved) &&
           SetChoice(credentials, master, SCHANNEL_MAC_KEY, suite->macHash, 0);
}

SECURITY_STATUS SetupMasterKeyAlgorithms(KvSSPContext *context) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    const CipherSuite *suite = session->suite;
    if (suite == nullptr) return SEC_E_INTERNAL_ERROR;
    std::unique_lock lock(session->keyLock);
    if (session->masterSecret != 0) {
        if (!SSPKvDestroyKey(credentials, session->masterSecret))
            return CspFailure(__func__, " SSPKvDestroyKey failed!");
        session->masterSecret = 0;
    }
    if (!SSPKvDuplicateKey(credentials, session->premasterSecret, nullptr, 0, &session->masterSecret)) {
        TraceError(__func__, " DuplicateKey (hPreMasterSecret) failed (%lx)!",
                   static_cast<unsigned long>(GetLastError()));
        return CspFailure(__func__, "");
    }
    const HCRYPTKEY master = session->masterSecret;
    if (!SetMasterKeyChoices(context, master)) {
        TraceError(__func__, " SetKeyParam (KP_SCHANNEL_ALG) failed (%lx)!", static_cast<unsigned long>(GetLastError()));
        return CspFailure(__func__, "");
    }
    std::memcpy(session->randoms, context->clientRandom, 32);
    std::memcpy(session->randoms + 32, context->serverRandom, 32);
    if ((context->handshakeFlags & kHsExtendedMasterSecret) != 0) {
        BYTE hash[64];
        DWORD length = sizeof hash;
        if (const SECURITY_STATUS status =
                get_chain_hash(context, GetSuiteHashOrPRFAlgid(context, 1), hash, &length, TRUE);
            status != SEC_E_OK)
            return status;
        session->sessionHashLength = static_cast<BYTE>(length);
        std::memcpy(session->sessionHash, hash, length);
        const CRYPT_DATA_BLOB value{length, hash};
        if (!SSPKvSetKeyParam(credentials, master, KP_SESSION_HASH, reinterpret_cast<const BYTE *>(&value), 0)) {
            TraceError(__func__, " SetKeyParam (KP_SESSION_HASH) failed (%lx)!",
                       static_cast<unsigned long>(GetLastError()));
            return CspFailure(__func__, "");
        }
    } else if (!SetRandoms(credentials, master, context)) {
        return CspFailure(__func__, " SSPKvSetKeyParam() failed!");
    }
    if (credentials->providerVersion < kModernProvider) {
        const ALG_ID algId = suite->prf == CALG_TLS1PRF_2012 ? CALG_TLS1PRF_2012 : CALG_TLS1PRF;
        if (!SSPKvSetKeyParam(credentials, master, 34, reinterpret_cast<const BYTE *>(&algId), 0)) {
            TraceError(__func__, " SetKeyParam (KP_SCHANNEL_ALG) failed (%lx)!",
                       static_cast<unsigned long>(GetLastError()));
            return CspFailure(__func__, "");
        }
    }
    return SEC_E_OK;
}

SECURITY_STATUS ssl3_setup_key_block(KvSSPContext *context) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    const CipherSuite *suite = session->suite;
    ALG_ID algId = CALG_SCHANNEL_MASTER_HASH;
    if (credentials->providerVersion < kModernProvider) {
        if (suite == nullptr) return SEC_E_INTERNAL_ERROR;
        if (suite->id == 0x0031 || suite->id == 0x0032 || suite->id == 0x0081)
            algId = 0x8020;
        else if (suite->id == 0xFF85)
            algId = 0x8036;
        else
            return SEC_E_INTERNAL_ERROR;
    }
    if (context->keyBlockHash != 0) return SEC_E_OK;
    std::shared_lock lock(session->keyLock);
    if (session->masterSecret == 0) return SEC_E_ILLEGAL_MESSAGE;
    HCRYPTKEY copy = 0;
    if (!SSPKvDuplicateKey(credentials, session->masterSecret, nullptr, 0, &copy))
        return CspFailure(__func__, " SSPKvDuplicateKey failed!");
    SECURITY_STATUS status = SEC_E_OK;
    if (!SetRandoms(credentials, copy, context))
        status = CspFailure(__func__, " SSPKvSetKeyParam failed!");
    else if (!SSPKvCreateHash(credentials, algId, copy, 0, &context->keyBlockHash))
        status = CspFailure(__func__, " SSPKvCreateHash failed!");
    SSPKvDestroyKey(credentials, copy);
    return status;
}

SECURITY_STATUS ssl3_change_cipher_state(KvSSPContext *context, BOOL write) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    const CipherSuite *suite = session->suite;
    if (suite == nullptr) return SEC_E_INTERNAL_ERROR;
    KvSSPCredentials *&direction = write ? context->writeCredentials : context->readCredentials;
    HCRYPTKEY &workKey = write ? context->writeKey : context->readKey;
    HCRYPTKEY &workMacKey = write ? context->writeMacKey : context->readMacKey;
    HCRYPTHASH &mac = write ? context->writeMac : context->readMac;
    DestroyKeyHandle(direction, workKey);
    DestroyHashHandle(direction, mac);
    DestroyKeyHandle(direction, workMacKey);
    // The key tree's suites keep the key block's keys as the roots of their direction's tree; the work keys
    // come from the tree before the first record.
    const bool tree = UsesKeyTree(suite);
    HCRYPTKEY *roots = context->aeadKeys + (write ? 2 : 0);
    for (int i = 0; i < 2; ++i) DestroyKeyHandle(direction, roots[i]);
    for (int i = 0; i < 4; ++i) DestroyKeyHandle(direction, context->keyTree[(write ? 4 : 0) + i]);
    HCRYPTKEY &key = tree ? roots[0] : workKey;
    HCRYPTKEY &macKey = tree ? roots[1] : workMacKey;
    // Keys the server writes: its write side and the client's read side.
    const bool serverKeys = (context->serverSide != 0) == (write != 0);
    const DWORD flags = serverKeys ? kDeriveServerKey : kDeriveClientKey;
    const bool modern = credentials->providerVersion >= kModernProvider;
    const DWORD mode = suite->mode;
    bool done =
        SSPKvDeriveKey(credentials, modern ? CALG_SCHANNEL_ENC_KEY : 0x6C07, context->keyBlockHash, flags, &key) &&
        SSPKvDeriveKey(credentials, modern ? CALG_SCHANNEL_MAC_KEY : 0x6C03, context->keyBlockHash, flags, &macKey) &&
        SSPKvSetKeyParam(credentials, key, KP_MODE, reinterpret_cast<const BYTE *>(&mode), 0);
    if (done && suite->cipherParameters != nullptr)
        done = SSPKvSetKeyParam(credentials, key, KP_CIPHEROID, reinterpret_cast<const BYTE *>(suite->cipherParameters),
                                0) &&
               SSPKvSetKeyParam(credentials, macKey, KP_CIPHEROID,
                                reinterpret_cast<const BYTE *>(suite->cipherParameters), 0);
    if (done && modern && suite->padding != 0)
        done = SSPKvSetKeyParam(credentials, key, KP_PADDING, reinterpret_cast<const BYTE *>(&suite->padding), 0);
    if (done && suite->noMacObject == 0) {
        const ALG_ID macAlg = modern ? suite->mac : CALG_G28147_IMIT;
        done = SSPKvCreateHash(credentials, macAlg, macKey, 0, &mac);
        if (done && macAlg == CALG_HMAC) {
            HMAC_INFO info{};
            info.HashAlgid = suite->macHash;
            done = SSPKvSetHashParam(credentials, mac, HP_HMAC_INFO, reinterpret_cast<const BYTE *>(&info), 0);
        }
    }
    if (!done) return CspFailure(__func__, " CSP failed!");
    ssl_log_symmetric_key(context, key, write ? "Write key from key block" : "Read key from key block");
    ssl_log_symmetric_key_iv(context, key, write ? "Write IV from key block" : "Read IV from key block");
    ssl_log_symmetric_key(context, macKey, write ? "Write MAC key from key block" : "Read MAC key from key block");
    if (write)
        context->writeSuite = suite;
    else
        context->readSuite = suite;
    if (direction != credentials) {
        // A slot that names the session's credentials holds no reference of its own.
        KvSSPCredentials *old = direction;
        direction = credentials;
        if (old != nullptr && old != session->credentials) KvDeleteKvSSPCredentials(old, FALSE);
    }
    std::memset(write ? context->writeSequence : context->readSequence, 0, 8);
    return SEC_E_OK;
}

SECURITY_STATUS ssl3_send_change_cipher_spec(KvSSPContext *context) {
    if (const SECURITY_STATUS status = ssl3_flush_output(context, nullptr, 0); status != SEC_E_OK) return status;
    RecordBuffer *buffer = FindRecordBuffer(context->outgoing, kContentChangeCipherSpec);
    const BYTE one = 1;
    if (buffer == nullptr || !AppendRecordBuffer(*buffer, &one, 1)) return SEC_E_INSUFFICIENT_MEMORY;
    if (const SECURITY_STATUS status = ssl3_flush_output(context, nullptr, 0); status != SEC_E_OK) return status;
    if (const SECURITY_STATUS status = ssl3_setup_key_block(context); status != SEC_E_OK) return status;
    TlsLogLabel(context, context->serverSide != 0 ? "\nserver internals: \n\n" : "\nclient internals: \n\n");
    return ssl3_change_cipher_state(context, TRUE);
}

SECURITY_STATUS ssl3_final_finish_mac(KvSSPContext *context, const char *label, BYTE *output, BYTE *length) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    const CipherSuite *suite = session->suite;
    DWORD verifyLength = 12;
    if (suite != nullptr && suite->finishedLength != 0 && session->protocol != 0 &&
        (session->protocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_2_SERVER)) != 0)
        verifyLength = suite->finishedLength;
    BYTE hash[64];
    DWORD hashLength = sizeof hash;
    if (const SECURITY_STATUS status =
            get_chain_hash(context, GetSuiteHashOrPRFAlgid(context, 1), hash, &hashLength, TRUE);
        status != SEC_E_OK)
        return status;
    std::shared_lock lock(session->keyLock);
    HCRYPTHASH prf = 0;
    if (!SSPKvCreateHash(credentials, suite->finishedPrf, session->masterSecret, 0, &prf))
        return CspFailure(__func__, " SSPKvCreateHash failed!");
    const CRYPT_DATA_BLOB labelBlob{static_cast<DWORD>(std::strlen(label)),
                                    reinterpret_cast<BYTE *>(const_cast<char *>(label))};
    const CRYPT_DATA_BLOB seedBlob{hashLength, hash};
    SECURITY_STATUS status = SEC_E_OK;
    DWORD outLength = verifyLength;
    if (!SSPKvSetHashParam(credentials, prf, HP_TLS1PRF_LABEL, reinterpret_cast<const BYTE *>(&labelBlob), 0) ||
        !SSPKvSetHashParam(credentials, prf, HP_TLS1PRF_SEED, reinterpret_cast<const BYTE *>(&seedBlob), 0))
        status = CspFailure(__func__, " SSPKvSetHashParam failed!");
    else if (!SSPKvGetHashParam(credentials, prf, HP_HASHVAL, output, &outLength, 0))
        status = CspFailure(__func__, " SSPKvGetHashParam failed!");
    if (!SSPKvDestroyHash(credentials, prf) && status == SEC_E_OK)
        status = CspFailure(__func__, " SSPKvDestroyHash failed!");
    if (status == SEC_E_OK) *length = static_cast<BYTE>(verifyLength);
    return status;
}

SECURITY_STATUS ssl3_send_finished(KvSSPContext *context) {
    const char *label = context->serverSide != 0 ? "server finished" : "client finished";
    if (const SECURITY_STATUS status =
            ssl3_final_finish_mac(context, label, context->ownVerify, &context->ownVerifyLength);
        status != SEC_E_OK)
        return status;
    ssl_log_pre_encrypt_finished(context, context->ownVerify, context->ownVerifyLength);
    return ssl3_put_message(context, context->ownVerify, context->ownVerifyLength, kHandshakeFinished);
}

SECURITY_STATUS ssl3_get_finished(KvSSPContext *context) {
    HandshakeMessage message;
    if (const SECURITY_STATUS status = ssl3_get_message(context, &message, kHandshakeFinished, FALSE);
        status != SEC_E_OK)
        return status;
    if (message.length != context->peerVerifyLength) {
        TraceError(__func__, "(%c): invalid message size (%ld)", Side(context), static_cast<long>(message.length));
        return SEC_E_ILLEGAL_MESSAGE;
    }
    // Compared in constant time: a difference must not tell where it is.
    if (message.length != 0 && CmpMemory(message.body, context->peerVerify, message.length) != CMP_MEMORY_EQUAL) {
        TraceError(__func__, "(%c): Digest mismatch !!!", Side(context));
        return SEC_E_MESSAGE_ALTERED;
    }
    return SEC_E_OK;
}

SECURITY_STATUS CalculateSV(KvSSPContext *context, BYTE *output, DWORD *length) {
    KvSSPCredentials *credentials = Credentials(context);
    HCRYPTHASH hash = 0;
    if (!SSPKvCreateHash(credentials, GetSuiteHashOrPRFAlgid(context, 1), 0, 0, &hash))
        return CspFailure(__func__, " SSPKvCreateHash() failed!");
    SECURITY_STATUS status = SEC_E_OK;
    if (!SSPKvHashData(credentials, hash, context->clientRandom, 32, 0) ||
        !SSPKvHashData(credentials, hash, context->serverRandom, 32, 0))
        status = CspFailure(__func__, " SSPKvHashData() failed!");
    else if (!SSPKvGetHashParam(credentials, hash, HP_HASHVAL, output, length, 0))
        status = CspFailure(__func__, " SSPKvGetHashParam() failed!");
    if (!SSPKvDestroyHash(credentials, hash) && status == SEC_E_OK)
        status = CspFailure(__func__, " SSPKvDestroyHash() failed!");
    return status;
}

SECURITY_STATUS ssl3_send_alert(KvSSPContext *context, BYTE level, BYTE description) {
    RecordBuffer *buffer = FindRecordBuffer(context->outgoing, kContentAlert);
    const BYTE alert[2] = {level, description};
    if (buffer != nullptr) AppendRecordBuffer(*buffer, alert, 2);
    return SEC_E_OK;
}

SECURITY_STATUS ssl3_done(KvSSPContext *context) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    context->state = 255;
    if (session->cached == 0 && session->sessionIdLength != 0 && credentials->sessionLimit != 0)
        KvSSPInsertSession(session);
    if (context->keyBlockHash != 0 && !SSPKvDestroyHash(credentials, context->keyBlockHash)) {
        TraceError(__func__, " SSPKvDestroyHash() failed!");
        AddToMessageLog(FALSE, kEventCspError, 0, GetLastError(), nullptr, nullptr);
    }
    context->keyBlockHash = 0;
    if (context->serverSide != 0) return SEC_E_OK;
    const bool resumed = (context->handshakeFlags & kHsResumed) != 0;
    const BYTE *first = resumed ? context->peerVerify : context->ownVerify;
    const BYTE length = resumed ? context->peerVerifyLength : context->ownVerifyLength;
    ChannelBinding binding = MakeBinding("tls-unique:", first, length);
    if (binding.data != nullptr) {
        KvSUPFreeMemory(session->tlsUnique.data);
        session->tlsUnique = binding;
    }
    return SEC_E_OK;
}

ChannelBinding MakeEndPointBinding(const BYTE *hash, DWORD length) {
    return MakeBinding("tls-server-end-point:", hash, length);
}

}  // namespace zt::ssp
