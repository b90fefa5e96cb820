// An established security context written into a flat blob and rebuilt from one: the credentials and the TLS
// session with its master secret (the user form), or the live record state of a context (the kernel form);
// secrets travel only wrapped under an exchange key the caller supplies. The
// blob is read by this implementation alone, but it may come from anywhere: every field is bounded by what
// remains of the blob before anything is allocated, and only plain values are taken from it.
#include "context_transfer.h"

#include <shared_mutex>

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <bytes/byte_cursor.h>
#include <secmem/secmem.h>
#include <support/memory.h>
#include <support/supporttime.h>
#include <zovivira/capi.h>

#include "ciphers.h"
#include "handshake.h"
#include "ike_provider.h"
#include "package.h"
#include "sspkv.h"
#include "trace.h"

namespace zt::ssp {
namespace {

using ike::ProviderHash;
using ike::ProviderKey;

constexpr SECURITY_STATUS kInvalidHandle = static_cast<SECURITY_STATUS>(KV_STATUS_INVALID_HANDLE);
constexpr SECURITY_STATUS kNoMemory = static_cast<SECURITY_STATUS>(KV_STATUS_NO_MEMORY);
constexpr SECURITY_STATUS kInternalError = static_cast<SECURITY_STATUS>(KV_STATUS_INTERNAL_ERROR);
constexpr char kTransferCipherOid[] = "1.2.643.7.1.2.5.1.1";
constexpr DWORD kHandleLength = 16;
constexpr DWORD kThumbprintLength = 20;
constexpr DWORD kStateSize = 296;
constexpr DWORD kCredentialBlockSize = 16;
constexpr DWORD kMaxIssuerBytes = 16379;
constexpr DWORD kMaxTargetBytes = 4 * 1024;
constexpr DWORD kMaxDer = 64 * 1024;

// The blob's fields, written through the bounded writer: each field's size is counted against the limit before
// anything is copied, so a buffer too small is found before a byte lands past its end, and a writer without a
// buffer only counts (the sizing pass). Integers are little-endian, the byte order of every platform the blob is
// made on.
bool TLSMarshallAny(ByteWriter *cursor, const void *data, DWORD length) { return cursor->Put(data, length); }
bool TLSMarshallDWORD(ByteWriter *cursor, uint32_t value) { return cursor->Le32(value); }
bool TLSMarshallQWORD(ByteWriter *cursor, uint64_t value) { return cursor->Le64(value); }
// A 32-bit length and that many bytes.
bool TLSMarshallOctStr(ByteWriter *cursor, const void *data, DWORD length) {
    return TLSMarshallDWORD(cursor, length) && TLSMarshallAny(cursor, data, length);
}

// A 32-bit length, at most max and at most what remains, and that many bytes.
bool TLSUnMarshallOctStr(ByteReader *reader, std::vector<BYTE> *out, size_t max) {
    uint32_t length;
    const BYTE *bytes = nullptr;
    if (!reader->Le32(&length) || length > max || !reader->View(&bytes, length)) return false;
    out->assign(bytes, bytes + length);
    return true;
}

bool TLSMarshallSeqOfOctStr(ByteWriter *cursor, const CRYPT_DATA_BLOB *entries, DWORD count) {
    if (!TLSMarshallDWORD(cursor, count)) return false;
    for (DWORD i = 0; i < count; ++i)
        if (!TLSMarshallOctStr(cursor, entries[i].pbData, entries[i].cbData)) return false;
    return true;
}

void FreeOctStrs(CRYPT_DATA_BLOB *entries, DWORD count) {
    for (DWORD i = 0; entries != nullptr && i < count; ++i) KvSUPFreeMemory(entries[i].pbData);
    KvSUPFreeMemory(entries);
}

// A list into new entries from the package allocator (null out: skipped); what was allocated is freed on failure.
bool TLSUnMarshallSeqOfOctStr(ByteReader *reader, CRYPT_DATA_BLOB **out, DWORD *count) {
    uint32_t entries;
    // Each entry takes at least its 4-byte length, so a count beyond that cannot be met.
    if (!reader->Le32(&entries) || entries > reader->Left() / 4) return false;
    CRYPT_DATA_BLOB *list = nullptr;
    if (out != nullptr && entries != 0) {
        list = static_cast<CRYPT_DATA_BLOB *>(KvSUPAllocZeroMemory(sizeof(CRYPT_DATA_BLOB) * entries));
        if (list == nullptr) return false;
    }
    for (uint32_t i = 0; i < entries; ++i) {
        uint32_t length;
        if (!reader->Le32(&length) || length > reader->Left()) {
            FreeOctStrs(list, i);
            return false;
        }
        if (list != nullptr) {
            list[i].cbData = length;
            list[i].pbData = static_cast<BYTE *>(KvSUPAllocMemory(length != 0 ? length : 1));
            if (list[i].pbData == nullptr) {
                FreeOctStrs(list, i);
                return false;
            }
            reader->Take(list[i].pbData, length);
        } else {
            reader->Take(nullptr, length);
        }
    }
    if (out != nullptr) {
        *out = list;
        *count = entries;
    }
    return true;
}

// The caller's exchange key, imported on the caller's side; its IV written to or set from the blob.
bool TLSMarshallCreateExchangeKey(ByteWriter *cursor, ByteReader *reader, const KvSecContextEnvironment *environment,
                                  ProviderKey *key) {
    const KvSecExchangeKeyBlob *blob = environment->exchange_key;
    KvC_FUNCTION_TABLE_ *table = environment->table;
    if (blob == nullptr || table == nullptr) return false;
    if (!ZT_IKE_CALL(table, KvCImportKey, environment->provider, blob->data, blob->length, environment->import_key,
                     CRYPT_EXPORTABLE, key->out()))
        return false;
    BYTE iv[64];
    DWORD ivLength = sizeof iv;
    if (!ZT_IKE_CALL(table, KvCGetKeyParam, environment->provider, key->get(), KP_IV, iv, &ivLength, 0)) return false;
    if (cursor != nullptr) {
        if (!TLSMarshallOctStr(cursor, iv, ivLength)) return false;
    } else {
        // The provider reads an IV of the key's own length: a shorter one from the blob is refused.
        std::vector<BYTE> read;
        if (!TLSUnMarshallOctStr(reader, &read, sizeof iv) || read.size() != ivLength || !key->Set(KP_IV, read.data()))
            return false;
    }
    const ALG_ID algId = CALG_G28147;
    return key->Set(KP_ALGID, &algId);
}

// A transfer key of 32 random bytes derived the same way on both sides.
bool DeriveCallerTransferKey(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV provider, const BYTE *secret, ProviderKey *key) {
    ProviderHash hash(table, provider);
    if (!hash.Create(CALG_GR3411) || !hash.Data(secret, 32) ||
        !ZT_IKE_CALL(table, KvCDeriveKey, provider, CALG_G28147, hash.handle(), 0, key->out()))
        return false;
    const ALG_ID algId = CALG_PRO_EXPORT;
    return key->Set(KP_ALGID, &algId) && key->Set(KP_CIPHEROID, kTransferCipherOid);
}

// A key or hash handle of the package's provider, destroyed at the end of its scope unless released.
template <typename Handle, BOOL (*Destroy)(KvSSPCredentials *, Handle)>
class PackageHandle {
public:
    explicit PackageHandle(KvSSPCredentials *credentials) : credentials_(credentials) {}
    ~PackageHandle() {
        if (handle_ != 0) Destroy(credentials_, handle_);
    }
    PackageHandle(const PackageHandle &) = delete;
    PackageHandle &operator=(const PackageHandle &) = delete;
    Handle *out() { return &handle_; }
    Handle get() const { return handle_; }
    Handle release() {
        const Handle handle = handle_;
        handle_ = 0;
        return handle;
    }

private:
    KvSSPCredentials *credentials_;
    Handle handle_ = 0;
};
using PackageKey = PackageHandle<HCRYPTKEY, SSPKvDestroyKey>;
using PackageHash = PackageHandle<HCRYPTHASH, SSPKvDestroyHash>;

bool DerivePackageTransferKey(KvSSPCredentials *credentials, const BYTE *secret, PackageKey *key) {
    HCRYPTHASH hash = 0;
    if (!SSPKvCreateHash(credentials, CALG_GR3411, 0, 0, &hash)) return false;
    const ALG_ID algId = CALG_PRO_EXPORT;
    const bool made =
        SSPKvHashData(credentials, hash, secret, 32, 0) &&
        SSPKvDeriveKey(credentials, CALG_G28147, hash, 0, key->out()) &&
        SSPKvSetKeyParam(credentials, key->get(), KP_ALGID, reinterpret_cast<const BYTE *>(&algId), 0) &&
        SSPKvSetKeyParam(credentials, key->get(), KP_CIPHEROID, reinterpret_cast<const BYTE *>(kTransferCipherOid), 0);
    SSPKvDestroyHash(credentials, hash);
    return made;
}

// Moves the caller's key into the package's provider of the credentials, with the algorithm given.
bool TLSPassSymmetricKey(KvSSPCredentials *credentials, const KvSecContextEnvironment *environment, HCRYPTKEY callerKey,
                         ALG_ID algId, PackageKey *result) {
    KvC_FUNCTION_TABLE_ *table = environment->table;
    const HCRYPTPROV provider = environment->provider;
    SecretArray<BYTE, 32> secret;
    if (!ZT_IKE_CALL(table, KvCGenRandom, provider, 32, secret.data())) return false;
    ProviderKey callerTransfer(table, provider);
    PackageKey packageTransfer(credentials);
    if (!DeriveCallerTransferKey(table, provider, secret.data(), &callerTransfer) ||
        !DerivePackageTransferKey(credentials, secret.data(), &packageTransfer))
        return false;
    DWORD length = 0;
    if (!ZT_IKE_CALL(table, KvCExportKey, provider, callerKey, callerTransfer.get(), SIMPLEBLOB, 0, nullptr, &length))
        return false;
    std::vector<BYTE> blob(length);
    if (!ZT_IKE_CALL(table, KvCExportKey, provider, callerKey, callerTransfer.get(), SIMPLEBLOB, 0, blob.data(),
                     &length))
        return false;
    PackageKey imported(credentials);
    if (!SSPKvImportKey(credentials, blob.data(), length, packageTransfer.get(), CRYPT_EXPORTABLE, imported.out()) ||
        !SSPKvSetKeyParam(credentials, imported.get(), KP_ALGID, reinterpret_cast<const BYTE *>(&algId), 0))
        return false;
    *result->out() = imported.release();
    return true;
}

// The kernel form: the live record state of a context, its keys in opaque blobs under transfer keys that the
// caller's exchange key becomes in each provider the context uses.
constexpr DWORD kMaxKeyBlob = 1024;
constexpr DWORD kMaxMacState = 256;
constexpr DWORD kNoHandshakeState = 255;
constexpr uint32_t kServerSideBit = 0x1;
// Bit 11 stays with the context it was set on; bits above 16 are not part of the carried word.
constexpr uint32_t kCarriedFlags = 0x1FFFFu & ~0x800u;

// Where a carried flag goes in the packed word: bits 0-10 to bits 15 down to 5, bits 12-16 to bits 4 down to 0.
constexpr uint32_t PackedBit(uint32_t bit) { return 1u << (bit <= 10 ? 15 - bit : 16 - bit); }

uint32_t PackContextFlags(uint32_t flags) {
    uint32_t packed = 0;
    for (uint32_t bit = 0; bit <= 16; ++bit)
        if ((flags & kCarriedFlags & (1u << bit)) != 0) packed |= PackedBit(bit);
    return packed;
}

uint32_t UnpackContextFlags(uint32_t packed, uint32_t kept) {
    uint32_t flags = kept & ~kCarriedFlags;
    for (uint32_t bit = 0; bit <= 16; ++bit)
        if ((kCarriedFlags & (1u << bit)) != 0 && (packed & PackedBit(bit)) != 0) flags |= 1u << bit;
    return flags;
}

// Only the GOST 28147-89 suites: their keys carry the running counter stream in an opaque blob and their MAC
// state is readable. The key tree's suites would lose their roots and base IVs, the RSA suites their HMAC state.
bool KernelSuite(const CipherSuite *suite) {
    return suite != nullptr && suite->cipher == CALG_G28147 && suite->mac == CALG_G28147_IMIT && !UsesKeyTree(suite);
}

// The transfer keys of the session's provider and of the context's read and write providers.
struct TransferKeys {
    PackageKey session, read, write;
    explicit TransferKeys(const KvSSPContext *context)
        : session(context->session->credentials), read(context->readCredentials), write(context->writeCredentials) {}
};

// The exchange key (its IV written or set) passed into the three providers as transfer keys.
bool TLSMarshallInitKrn(ByteWriter *cursor, ByteReader *reader, const KvSSPContext *context,
                        const KvSecContextEnvironment *environment, TransferKeys *keys) {
    ProviderKey exchange(environment->table, environment->provider);
    return TLSMarshallCreateExchangeKey(cursor, reader, environment, &exchange) &&
           TLSPassSymmetricKey(context->session->credentials, environment, exchange.get(), CALG_PRO_EXPORT,
                               &keys->session) &&
           TLSPassSymmetricKey(context->readCredentials, environment, exchange.get(), CALG_PRO_EXPORT, &keys->read) &&
           TLSPassSymmetricKey(context->writeCredentials, environment, exchange.get(), CALG_PRO_EXPORT, &keys->write);
}

// The key's opaque blob under the transfer key, with its length.
bool TLSMarshallG28147Key(ByteWriter *cursor, KvSSPCredentials *credentials, HCRYPTKEY transfer, HCRYPTKEY key) {
    DWORD length = 0;
    if (key == 0 || !SSPKvExportKey(credentials, key, transfer, OPAQUEKEYBLOB, 0, nullptr, &length)) return false;
    std::vector<BYTE> blob(length);
    const bool written = SSPKvExportKey(credentials, key, transfer, OPAQUEKEYBLOB, 0, blob.data(), &length) &&
                         TLSMarshallOctStr(cursor, blob.data(), length);
    SecureWipe(blob.data(), blob.size());
    return written;
}

bool TLSUnMarshallG28147Key(ByteReader *reader, KvSSPCredentials *credentials, HCRYPTKEY transfer, PackageKey *key) {
    std::vector<BYTE> blob;
    return TLSUnMarshallOctStr(reader, &blob, kMaxKeyBlob) && !blob.empty() &&
           SSPKvImportKey(credentials, blob.data(), static_cast<DWORD>(blob.size()), transfer, 0, key->out());
}

// The MAC object's algorithm and its state, encrypted (not final) under the session side's transfer key.
bool TLSMarshallImit(ByteWriter *cursor, KvSSPCredentials *macCredentials, KvSSPCredentials *transferCredentials,
                     HCRYPTKEY transfer, HCRYPTHASH mac) {
    ALG_ID algId = 0;
    DWORD length = sizeof algId;
    BYTE state[kMaxMacState];
    DWORD stateLength = sizeof state;
    if (mac == 0 || !SSPKvGetHashParam(macCredentials, mac, HP_ALGID, reinterpret_cast<BYTE *>(&algId), &length, 0) ||
        !SSPKvGetHashParam(macCredentials, mac, HP_MAC_STATE, state, &stateLength, 0))
        return false;
    DWORD done = stateLength;
    const bool written = SSPKvEncrypt(transferCredentials, transfer, 0, FALSE, 0, state, &done, sizeof state) &&
                         done == stateLength && TLSMarshallDWORD(cursor, algId) &&
                         TLSMarshallOctStr(cursor, state, stateLength);
    SecureWipe(state, sizeof state);
    return written;
}

// A new MAC object of the stored algorithm (that of the suite) on the MAC key, its state restored.
bool TLSUnMarshallImit(ByteReader *reader, KvSSPCredentials *macCredentials, KvSSPCredentials *transferCredentials,
                       HCRYPTKEY transfer, HCRYPTKEY macKey, ALG_ID expected, PackageHash *mac) {
    uint32_t algId;
    std::vector<BYTE> state;
    if (!reader->Le32(&algId) || algId != expected || !TLSUnMarshallOctStr(reader, &state, kMaxMacState) ||
        state.empty())
        return false;
    DWORD length = static_cast<DWORD>(state.size());
    // The provider reads a state of the object's own size: a shorter one from the blob is refused.
    DWORD needed = 0;
    const bool restored = SSPKvCDecrypt(transferCredentials, transfer, 0, FALSE, 0, state.data(), &length) == 0 &&
                          length == state.size() && SSPKvCreateHash(macCredentials, algId, macKey, 0, mac->out()) &&
                          SSPKvGetHashParam(macCredentials, mac->get(), HP_MAC_STATE, nullptr, &needed, 0) &&
                          needed == state.size() &&
                          SSPKvSetHashParam(macCredentials, mac->get(), HP_MAC_STATE, state.data(), 0);
    SecureWipe(state.data(), state.size());
    return restored;
}

// The session side's transfer key turned into the cipher of the MAC states, its IV written or set.
bool TransferCipher(ByteWriter *cursor, ByteReader *reader, KvSSPCredentials *credentials, HCRYPTKEY transfer) {
    const ALG_ID algId = CALG_G28147;
    BYTE iv[64];
    DWORD ivLength = sizeof iv;
    if (!SSPKvSetKeyParam(credentials, transfer, KP_ALGID, reinterpret_cast<const BYTE *>(&algId), 0) ||
        !SSPKvGetKeyParam(credentials, transfer, KP_IV, iv, &ivLength, 0))
        return false;
    if (cursor != nullptr) return TLSMarshallOctStr(cursor, iv, ivLength);
    std::vector<BYTE> read;
    return TLSUnMarshallOctStr(reader, &read, sizeof iv) && read.size() == ivLength &&
           SSPKvSetKeyParam(credentials, transfer, KP_IV, read.data(), 0);
}

SECURITY_STATUS ExportToKernel(ByteWriter *cursor, KvSSPContext *context, const KvSecContextEnvironment *environment) {
    KvSSPSession *session = context->session;
    const CipherSuite *suite = session->suite;
    if (!KernelSuite(suite) || context->readSuite != suite || context->writeSuite != suite) {
        TraceError("ExportToKernel", " the record state of suite %lx is not carried!",
                   static_cast<unsigned long>(suite != nullptr ? suite->id : 0));
        return kInternalError;
    }
    TransferKeys keys(context);
    KvSSPCredentials *sessionSide = session->credentials;
    const uint32_t flags = context->handshakeFlags | (context->serverSide != 0 ? kServerSideBit : 0);
    const PCCERT_CONTEXT peer = session->peerCertificate;
    const DWORD peerKey =
        peer != nullptr ? CertOIDToAlgId(peer->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId) : 0;
    const bool written =
        TLSMarshallInitKrn(cursor, nullptr, context, environment, &keys) &&
        TLSMarshallDWORD(cursor, PackContextFlags(flags)) &&
        TLSMarshallG28147Key(cursor, context->readCredentials, keys.read.get(), context->readKey) &&
        TLSMarshallG28147Key(cursor, context->writeCredentials, keys.write.get(), context->writeKey) &&
        TLSMarshallG28147Key(cursor, context->readCredentials, keys.read.get(), context->readMacKey) &&
        TLSMarshallG28147Key(cursor, context->writeCredentials, keys.write.get(), context->writeMacKey) &&
        TransferCipher(cursor, nullptr, sessionSide, keys.session.get()) &&
        TLSMarshallImit(cursor, context->readCredentials, sessionSide, keys.session.get(), context->readMac) &&
        TLSMarshallImit(cursor, context->writeCredentials, sessionSide, keys.session.get(), context->writeMac) &&
        TLSMarshallAny(cursor, context->readSequence, 8) && TLSMarshallAny(cursor, context->writeSequence, 8) &&
        TLSMarshallDWORD(cursor, context->control) && TLSMarshallDWORD(cursor, session->protocol) &&
        TLSMarshallDWORD(cursor, session->exchangeAlgorithm) && TLSMarshallDWORD(cursor, peerKey) &&
        TLSMarshallDWORD(cursor, suite->id);
    if (written) return SEC_E_OK;
    return cursor->Full() ? kNoMemory : kInternalError;
}

// The record state of the blob into the live context its handle names: everything is read and made in new
// handles first and swapped in only when all of it succeeded, so a refused blob leaves the context as it was.
SECURITY_STATUS ImportFromKernel(ByteReader *reader, const CtxtHandle *target,
                                 const KvSecContextEnvironment *environment) {
    KvSSPContext *context = ContextOfHandle(target);
    if (context == nullptr) return kInvalidHandle;
    KvSSPSession *session = context->session;
    if (session == nullptr || session->credentials == nullptr || context->readCredentials == nullptr ||
        context->writeCredentials == nullptr || !KernelSuite(session->suite))
        return kInternalError;
    TransferKeys keys(context);
    uint32_t packed;
    if (!TLSMarshallInitKrn(nullptr, reader, context, environment, &keys) || !reader->Le32(&packed) || packed > 0xFFFF)
        return kInternalError;
    const uint32_t flags = UnpackContextFlags(packed, context->handshakeFlags);
    if ((flags & kServerSideBit) != (context->serverSide != 0 ? kServerSideBit : 0)) return kInternalError;
    KvSSPCredentials *readSide = context->readCredentials, *writeSide = context->writeCredentials;
    KvSSPCredentials *sessionSide = session->credentials;
    PackageKey readKey(readSide), writeKey(writeSide), readMacKey(readSide), writeMacKey(writeSide);
    PackageHash readMac(readSide), writeMac(writeSide);
    const ALG_ID macAlg = session->suite->mac;
    if (!TLSUnMarshallG28147Key(reader, readSide, keys.read.get(), &readKey) ||
        !TLSUnMarshallG28147Key(reader, writeSide, keys.write.get(), &writeKey) ||
        !TLSUnMarshallG28147Key(reader, readSide, keys.read.get(), &readMacKey) ||
        !TLSUnMarshallG28147Key(reader, writeSide, keys.write.get(), &writeMacKey) ||
        !TransferCipher(nullptr, reader, sessionSide, keys.session.get()) ||
        !TLSUnMarshallImit(reader, readSide, sessionSide, keys.session.get(), readMacKey.get(), macAlg, &readMac) ||
        !TLSUnMarshallImit(reader, writeSide, sessionSide, keys.session.get(), writeMacKey.get(), macAlg, &writeMac))
        return kInternalError;
    BYTE readSequence[8], writeSequence[8];
    uint32_t control, protocol, exchange, peerKey, suiteId;
    if (!reader->Take(readSequence, 8) || !reader->Take(writeSequence, 8) || !reader->Le32(&control) ||
        !reader->Le32(&protocol) || !reader->Le32(&exchange) || !reader->Le32(&peerKey) || !reader->Le32(&suiteId) ||
        reader->Left() != 0 || control > 0xFF)
        return kInternalError;
    // The session is shared with other contexts: it is checked against the blob, never changed by it.
    if (suiteId != session->suite->id || protocol != session->protocol) {
        TraceError("ImportFromKernel", " the blob's suite %lx or protocol %lx is not the context's!",
                   static_cast<unsigned long>(suiteId), static_cast<unsigned long>(protocol));
        return kInternalError;
    }
    static_cast<void>(exchange);
    static_cast<void>(peerKey);

    std::swap(context->readKey, *readKey.out());
    std::swap(context->writeKey, *writeKey.out());
    std::swap(context->readMacKey, *readMacKey.out());
    std::swap(context->writeMacKey, *writeMacKey.out());
    std::swap(context->readMac, *readMac.out());
    std::swap(context->writeMac, *writeMac.out());
    std::memcpy(context->readSequence, readSequence, 8);
    std::memcpy(context->writeSequence, writeSequence, 8);
    context->handshakeFlags = flags & ~kServerSideBit;
    context->control = static_cast<BYTE>(control);
    context->readSuite = context->writeSuite = session->suite;
    // The record state is that of a finished handshake: the context has no handshake of its own running.
    context->state = kNoHandshakeState;
    return SEC_E_OK;
}

// The plain fields of the session that have no place of their own in the blob, in its 296-byte state.
struct SessionState {
    uint32_t protocol, offeredVersion, signatureAlgorithm, exchangeAlgorithm, suite, sigpairs, clientSession;
    uint64_t insertedAt;
    uint32_t sessionHashLength;
    BYTE sessionHash[64];
};
static_assert(sizeof(SessionState) <= kStateSize);

void PutState(const KvSSPSession *session, BYTE *state) {
    std::memset(state, 0, kStateSize);
    SessionState plain{session->protocol,
                       session->offeredVersion,
                       session->signatureAlgorithm,
                       session->exchangeAlgorithm,
                       session->suite != nullptr ? session->suite->id : 0u,
                       session->sigpairs,
                       session->clientSession,
                       static_cast<uint64_t>(session->insertedAt),
                       session->sessionHashLength,
                       {}};
    std::memcpy(plain.sessionHash, session->sessionHash, sizeof plain.sessionHash);
    std::memcpy(state, &plain, sizeof plain);
}

bool KnownProtocol(DWORD protocol) {
    switch (protocol) {
    case SP_PROT_TLS1_0_CLIENT:
    case SP_PROT_TLS1_0_SERVER:
    case SP_PROT_TLS1_1_CLIENT:
    case SP_PROT_TLS1_1_SERVER:
    case SP_PROT_TLS1_2_CLIENT:
    case SP_PROT_TLS1_2_SERVER:
        return true;
    default:
        return false;
    }
}

// The credential fields the import reads (and, for credentials found by thumbprint, skips).
struct CredentialFields {
    uint64_t flags = 0;
    uint32_t options = 0, keySpec = 0, protocols = 0;
    CRYPT_DATA_BLOB *issuers = nullptr;
    DWORD issuerCount = 0;
    std::vector<ALG_ID> algorithms;
    ~CredentialFields() { FreeOctStrs(issuers, issuerCount); }
};

bool ReadCredentialFields(ByteReader *reader, CredentialFields *fields) {
    uint32_t count;
    if (!reader->Le64(&fields->flags) || !reader->Le32(&fields->options) || !reader->Le32(&fields->keySpec) ||
        !TLSUnMarshallSeqOfOctStr(reader, &fields->issuers, &fields->issuerCount) || !reader->Le32(&count) ||
        count > reader->Left() / 4)
        return false;
    fields->algorithms.resize(count);
    BYTE credentialByte;
    BYTE block[kCredentialBlockSize];
    return reader->Take(fields->algorithms.data(), 4 * static_cast<size_t>(count)) &&
           reader->Le32(&fields->protocols) && reader->Take(&credentialByte, 1) && reader->Take(block, sizeof block);
}

void WriteCredentialFields(ByteWriter *cursor, KvSSPCredentials *credentials, bool *ok) {
    bool good = TLSMarshallQWORD(cursor, credentials->flags) && TLSMarshallDWORD(cursor, credentials->schannelFlags) &&
                TLSMarshallDWORD(cursor, credentials->keySpec);
    {
        std::shared_lock lock(credentials->issuerLock);
        good = good && TLSMarshallSeqOfOctStr(cursor, credentials->issuers, credentials->issuerCount);
    }
    good = good && TLSMarshallDWORD(cursor, credentials->supportedAlgCount) &&
           TLSMarshallAny(cursor, credentials->supportedAlgs, 4 * credentials->supportedAlgCount) &&
           TLSMarshallDWORD(cursor, credentials->enabledProtocols);
    // The credential byte and block carry the record's format and derived protocol, zero-filled.
    const BYTE credentialByte = static_cast<BYTE>(credentials->credFormat);
    uint32_t block[kCredentialBlockSize / 4] = {credentials->configuredProtocols, credentials->protocol, 0, 0};
    *ok = good && TLSMarshallAny(cursor, &credentialByte, 1) && TLSMarshallAny(cursor, block, sizeof block);
}

// The certificate of the thumbprint in the current user's "MY" store, or null.
PCCERT_CONTEXT FindOwnCertificate(const BYTE *thumbprint) {
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, "MY");
    if (store == nullptr) return nullptr;
    CRYPT_HASH_BLOB hash{kThumbprintLength, const_cast<BYTE *>(thumbprint)};
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                      CERT_FIND_SHA1_HASH, &hash, nullptr);
    CertCloseStore(store, 0);
    return found;
}

// The issuer list kept only within the limits a CertificateRequest can carry.
bool IssuersWithinLimits(const KvSSPCredentials *credentials, const CRYPT_DATA_BLOB *issuers, DWORD count) {
    if (count > credentials->caNameLimit) return false;
    uint64_t total = 5;
    for (DWORD i = 0; i < count; ++i) total += uint64_t{issuers[i].cbData} + 2;
    return total <= kMaxIssuerBytes;
}

// New credentials of the blob's role; every switch comes from this process's configuration.
KvSSPCredentials *MakeCredentials(const BYTE *thumbprint, CredentialFields *fields) {
    const uint64_t role = fields->flags & (kCredServer | kCredClient);
    if (role != kCredServer && role != kCredClient) return nullptr;
    PCCERT_CONTEXT certificate = nullptr;
    if (thumbprint != nullptr) {
        certificate = FindOwnCertificate(thumbprint);
        if (certificate == nullptr) return nullptr;
    } else if (role == kCredServer) {
        TraceError("TLSUnMarshallCreds", " certificate required for server credentials!");
        return nullptr;
    }
    SCHANNEL_CRED data{};
    data.dwVersion = 4;
    data.cCreds = certificate != nullptr ? 1 : 0;
    data.paCred = certificate != nullptr ? &certificate : nullptr;
    data.grbitEnabledProtocols = fields->protocols;
    data.dwFlags = fields->options;
    data.cSupportedAlgs = static_cast<DWORD>(fields->algorithms.size());
    data.palgSupportedAlgs = fields->algorithms.empty() ? nullptr : fields->algorithms.data();
    KvSSPCredentials *credentials =
        KvSSPCreateCredentials(&data, role == kCredServer ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND, 0);
    if (certificate != nullptr) CertFreeCertificateContext(certificate);
    if (credentials == nullptr) {
        TraceError("TLSUnMarshallCreds", " failed to acquire provider!");
        return nullptr;
    }
    if (fields->issuerCount != 0 && IssuersWithinLimits(credentials, fields->issuers, fields->issuerCount)) {
        std::unique_lock lock(credentials->issuerLock);
        if (credentials->issuersBuilt == 0) {
            credentials->issuers = fields->issuers;
            credentials->issuerCount = fields->issuerCount;
            credentials->issuersBuilt = 1;
            fields->issuers = nullptr;
            fields->issuerCount = 0;
        }
    }
    return credentials;
}

struct CredentialsReference {
    KvSSPCredentials *credentials = nullptr;
    ~CredentialsReference() { KvDeleteKvSSPCredentials(credentials, TRUE); }
};

struct SessionReference {
    KvSSPSession *session = nullptr;
    ~SessionReference() { KvDeleteKvSSPSession(session); }
};

// The session fields after the session id, into a new session of the credentials.
bool ReadSession(ByteReader *reader, KvSSPCredentials *credentials, const BYTE *sessionId, BYTE idLength,
                 HCRYPTKEY exchangeKey, SessionReference *out) {
    std::vector<BYTE> der, target;
    BYTE state[kStateSize];
    uint32_t value1, value2;
    if (!TLSUnMarshallOctStr(reader, &der, kMaxDer) || !reader->Take(state, sizeof state) || !reader->Le32(&value1) ||
        !reader->Le32(&value2) || !TLSUnMarshallOctStr(reader, &target, kMaxTargetBytes))
        return false;
    SessionState plain;
    std::memcpy(&plain, state, sizeof plain);
    // A target name is whole 32-bit code points ending in exactly one zero.
    std::vector<wchar_t> name;
    if (!target.empty()) {
        if (target.size() % 4 != 0 || target.size() < 8) return false;
        name.resize(target.size() / 4);
        for (size_t i = 0; i < name.size(); ++i) {
            uint32_t code;
            std::memcpy(&code, target.data() + 4 * i, 4);
            if ((code == 0) != (i + 1 == name.size()) || code > 0x10FFFF) return false;
            name[i] = static_cast<wchar_t>(code);
        }
    }
    uint64_t created, lifetime;
    uint32_t suiteId, clientSession, sigpairs, protocol, exchange, peerKey;
    BYTE randoms[64];
    std::vector<BYTE> master;
    if (!reader->Le64(&created) || !reader->Le64(&lifetime) || !TLSUnMarshallSeqOfOctStr(reader, nullptr, nullptr) ||
        !reader->Le32(&suiteId) || !reader->Take(randoms, sizeof randoms) || !reader->Le32(&clientSession) ||
        !reader->Le32(&sigpairs) || !reader->Le32(&protocol) || !reader->Le32(&exchange) || !reader->Le32(&peerKey) ||
        !TLSUnMarshallOctStr(reader, &master, 1024) || master.empty())
        return false;
    if (!KnownProtocol(protocol) || plain.protocol != protocol || plain.suite != suiteId || sigpairs > 0xFF ||
        clientSession > 1 || value1 > 1 || value2 != 0 || plain.sessionHashLength > sizeof plain.sessionHash ||
        (clientSession != 0) != ((credentials->flags & kCredClient) != 0))
        return false;
    KvSSPSession *session = KvSSPCreateSession(credentials, name.empty() ? nullptr : name.data(), suiteId, protocol,
                                               clientSession, plain.offeredVersion);
    if (session == nullptr) return false;
    out->session = session;
    if (session->suite == nullptr) {
        TraceError("ImportContext", " unknown cipher suite %lx!", static_cast<unsigned long>(suiteId));
        return false;
    }
    if (!der.empty()) {
        session->peerChain = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        if (session->peerChain == nullptr ||
            !CertAddEncodedCertificateToStore(session->peerChain, X509_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                              &session->peerCertificate))
            return false;
    }
    session->signatureAlgorithm = plain.signatureAlgorithm;
    session->exchangeAlgorithm = exchange;
    session->sigpairs = static_cast<BYTE>(sigpairs);
    session->peerValidated = value1;
    session->sessionIdLength = idLength;
    std::memcpy(session->sessionId, sessionId, idLength);
    std::memcpy(session->randoms, randoms, sizeof randoms);
    // The cache dates the session anew when it takes it in; the peer key's algorithm follows from its certificate.
    static_cast<void>(created);
    static_cast<void>(lifetime);
    static_cast<void>(peerKey);

    PackageKey wrapped(credentials);
    if (!SSPKvImportKey(credentials, master.data(), static_cast<DWORD>(master.size()), exchangeKey, CRYPT_EXPORTABLE,
                        wrapped.out()))
        return false;
    PackageKey duplicate(credentials);
    if (!SSPKvDuplicateKey(credentials, wrapped.get(), nullptr, 0, duplicate.out())) return false;
    KvSSPContext probe;
    probe.session = session;
    if (!SetMasterKeyChoices(&probe, duplicate.get())) return false;
    const DWORD prehash = CALG_TLS1PRF_2012;
    session->sessionHashLength = static_cast<BYTE>(plain.sessionHashLength);
    std::memcpy(session->sessionHash, plain.sessionHash, sizeof session->sessionHash);
    const CRYPT_DATA_BLOB sessionHash{plain.sessionHashLength, plain.sessionHash};
    // An extended master secret is expanded from the handshake's hash, any other from the randoms.
    if (plain.sessionHashLength != 0 && !SSPKvSetKeyParam(credentials, duplicate.get(), KP_SESSION_HASH,
                                                          reinterpret_cast<const BYTE *>(&sessionHash), 0))
        return false;
    if ((plain.sessionHashLength == 0 &&
         (!SSPKvSetKeyParam(credentials, duplicate.get(), KP_CLIENT_RANDOM, randoms, 0) ||
          !SSPKvSetKeyParam(credentials, duplicate.get(), KP_SERVER_RANDOM, randoms + 32, 0))) ||
        (suiteId == 0xFF85 &&
         !SSPKvSetKeyParam(credentials, duplicate.get(), KP_PREHASH, reinterpret_cast<const BYTE *>(&prehash), 0))) {
        TraceError("ImportContext", " SetKeyParam (KP_CLIENT_RANDOM, KP_SERVER_RANDOM, KP_PREHASH) failed (%lx)!",
                   static_cast<unsigned long>(GetLastError()));
        return false;
    }
    // A PRF object expands the master secret now, with the session's randoms; a resumption later sets its own.
    HCRYPTHASH prf = 0;
    if (!SSPKvCreateHash(credentials, session->suite->finishedPrf, duplicate.get(), 0, &prf)) return false;
    SSPKvDestroyHash(credentials, prf);
    session->premasterSecret = wrapped.release();
    session->masterSecret = duplicate.release();
    return true;
}

SECURITY_STATUS ExportUserForm(ByteWriter *cursor, KvSSPContext *context, const KvSecContextEnvironment *environment) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    BYTE thumbprint[kThumbprintLength];
    DWORD thumbprintLength = 0;
    if (credentials->certificate != nullptr) {
        thumbprintLength = sizeof thumbprint;
        if (!CertGetCertificateContextProperty(credentials->certificate, CERT_SHA1_HASH_PROP_ID, thumbprint,
                                               &thumbprintLength) ||
            thumbprintLength != kThumbprintLength)
            return kInternalError;
    }
    bool ok = false;
    if (!TLSMarshallOctStr(cursor, thumbprint, thumbprintLength)) return kNoMemory;
    WriteCredentialFields(cursor, credentials, &ok);
    if (!ok) return kNoMemory;

    ProviderKey exchange(environment->table, environment->provider);
    if (!TLSMarshallCreateExchangeKey(cursor, nullptr, environment, &exchange))
        return cursor->Full() ? kNoMemory : kInternalError;
    PackageKey passed(credentials);
    if (!TLSPassSymmetricKey(credentials, environment, exchange.get(), CALG_SIMPLE_EXPORT, &passed))
        return kInternalError;

    std::vector<BYTE> master;
    {
        std::shared_lock lock(session->keyLock);
        DWORD length = 0;
        // The provider hands out a master key only before its expansion: the session's premaster, from which
        // the importer expands the same master secret with the session's randoms.
        const HCRYPTKEY secret = session->premasterSecret;
        if (secret == 0 || !SSPKvExportKey(credentials, secret, passed.get(), SIMPLEBLOB, 0, nullptr, &length))
            return kInternalError;
        master.resize(length);
        if (!SSPKvExportKey(credentials, secret, passed.get(), SIMPLEBLOB, 0, master.data(), &length))
            return kInternalError;
        master.resize(length);
    }
    BYTE state[kStateSize];
    PutState(session, state);
    BYTE sessionId[32] = {};
    std::memcpy(sessionId, session->sessionId, session->sessionIdLength);
    std::vector<BYTE> target;
    if (session->targetName != nullptr) {
        for (const wchar_t *c = session->targetName;; ++c) {
            const uint32_t code = static_cast<uint32_t>(*c);
            target.insert(target.end(), reinterpret_cast<const BYTE *>(&code),
                          reinterpret_cast<const BYTE *>(&code) + 4);
            if (*c == 0) break;
        }
    }
    const PCCERT_CONTEXT peer = session->peerCertificate;
    const DWORD peerKey =
        peer != nullptr ? CertOIDToAlgId(peer->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId) : 0;
    const bool written =
        TLSMarshallDWORD(cursor, session->sessionIdLength) && TLSMarshallAny(cursor, sessionId, sizeof sessionId) &&
        TLSMarshallOctStr(cursor, peer != nullptr ? peer->pbCertEncoded : nullptr,
                          peer != nullptr ? peer->cbCertEncoded : 0) &&
        TLSMarshallAny(cursor, state, sizeof state) && TLSMarshallDWORD(cursor, session->peerValidated != 0 ? 1 : 0) &&
        TLSMarshallDWORD(cursor, 0) && TLSMarshallOctStr(cursor, target.data(), static_cast<DWORD>(target.size())) &&
        TLSMarshallQWORD(cursor, static_cast<uint64_t>(session->insertedAt)) &&
        TLSMarshallQWORD(cursor, static_cast<uint64_t>(session->lifetime)) &&
        TLSMarshallSeqOfOctStr(cursor, session->issuers, session->issuerCount) &&
        TLSMarshallDWORD(cursor, session->suite != nullptr ? session->suite->id : 0) &&
        TLSMarshallAny(cursor, session->randoms, sizeof session->randoms) &&
        TLSMarshallDWORD(cursor, session->clientSession) && TLSMarshallDWORD(cursor, session->sigpairs) &&
        TLSMarshallDWORD(cursor, session->protocol) && TLSMarshallDWORD(cursor, session->exchangeAlgorithm) &&
        TLSMarshallDWORD(cursor, peerKey) &&
        TLSMarshallOctStr(cursor, master.data(), static_cast<DWORD>(master.size()));
    SecureWipe(master.data(), master.size());
    return written ? SEC_E_OK : kNoMemory;
}

SECURITY_STATUS ImportUserForm(ByteReader *reader, uint32_t, const KvSecContextEnvironment *environment,
                               PCtxtHandle handle) {
    uint32_t thumbprintLength;
    BYTE thumbprint[kThumbprintLength];
    if (!reader->Le32(&thumbprintLength) || (thumbprintLength != 0 && thumbprintLength != kThumbprintLength) ||
        !reader->Take(thumbprint, thumbprintLength))
        return kInternalError;
    CredentialFields fields;
    if (!ReadCredentialFields(reader, &fields)) return kInternalError;
    CredentialsReference credentials;
    if (thumbprintLength != 0) credentials.credentials = KvSSPFindCredentialsBySHA1(thumbprint, thumbprintLength);
    const bool made = credentials.credentials == nullptr;
    if (made) credentials.credentials = MakeCredentials(thumbprintLength != 0 ? thumbprint : nullptr, &fields);
    KvSSPCredentials *own = credentials.credentials;
    if (own == nullptr) return kInternalError;

    ProviderKey exchange(environment->table, environment->provider);
    if (!TLSMarshallCreateExchangeKey(nullptr, reader, environment, &exchange)) return kInternalError;
    PackageKey passed(own);
    if (!TLSPassSymmetricKey(own, environment, exchange.get(), CALG_SIMPLE_EXPORT, &passed)) return kInternalError;

    uint32_t idLength;
    BYTE sessionId[32];
    if (!reader->Le32(&idLength) || idLength > sizeof sessionId || !reader->Take(sessionId, sizeof sessionId))
        return kInternalError;
    SessionReference session;
    if (idLength != 0) session.session = KvSSPLookupSession(own, sessionId, idLength, FALSE);
    if (session.session == nullptr) {
        if (!ReadSession(reader, own, sessionId, static_cast<BYTE>(idLength), passed.get(), &session))
            return kInternalError;
        KvSSPInsertSession(session.session);
    }

    KvSSPContext *context = NewRecord<KvSSPContext>();
    if (context == nullptr) return kInternalError;
    context->serverSide = own->IsServer() ? 1 : 0;
    context->imported = 1;
    context->madeCredentials = made ? 1 : 0;
    context->session = session.session;
    session.session = nullptr;
    context->writeCredentials = context->readCredentials = context->otherCredentials = own;
    static constexpr BYTE kTypes[3] = {21, 22, 20};
    for (size_t i = 0; i < 3; ++i) context->outgoing[i].contentType = context->incoming[i].contentType = kTypes[i];
    context->state = own->IsServer() ? 20 : 1;
    context->resumed = context->serverSide == 0 && context->session->sessionIdLength != 0 ? 1 : 0;
    GetSystemTimeAsFileTime(&context->created);
    IssueContextHandle(context, handle);
    return SEC_E_OK;
}

// Callers hand one environment to transfers on several threads: its provider and its import key are the
// caller's handles, which take no concurrent use, and the exchange key imported under them is made anew by each
// transfer. The transfers that reach them therefore run one at a time.
std::mutex environmentMutex;

}  // namespace

SECURITY_STATUS ExportContext(PCtxtHandle handle, unsigned long flags, PSecBuffer output,
                              const KvSecContextEnvironment *environment) {
    if (output == nullptr || output->pvBuffer == nullptr || output->cbBuffer < 4 || environment == nullptr)
        return kInternalError;
    KvSSPContext *context = ContextOfHandle(handle);
    if (context == nullptr) return kInvalidHandle;
    if (context->session == nullptr || context->session->credentials == nullptr) return kInternalError;
    const bool kernel = (flags & KV_EXPORT_KERNEL_FORM) != 0;
    if (kernel && (context->readCredentials == nullptr || context->writeCredentials == nullptr)) return kInternalError;
    const DWORD limit = output->cbBuffer > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<DWORD>(output->cbBuffer);
    ByteWriter cursor(static_cast<BYTE *>(output->pvBuffer), limit);
    const uint64_t lower = handle->dwLower, upper = handle->dwUpper;
    if (!TLSMarshallDWORD(&cursor, static_cast<uint32_t>(flags)) || !TLSMarshallDWORD(&cursor, kHandleLength) ||
        !TLSMarshallQWORD(&cursor, lower) || !TLSMarshallQWORD(&cursor, upper))
        return kNoMemory;
    std::unique_lock<std::mutex> serialised(environmentMutex);
    const SECURITY_STATUS status =
        kernel ? ExportToKernel(&cursor, context, environment) : ExportUserForm(&cursor, context, environment);
    serialised.unlock();
    if (status != SEC_E_OK) {
        SecureWipe(output->pvBuffer, cursor.Used());
        return status;
    }
    output->cbBuffer = cursor.Used();
    output->BufferType = 1;
    return SEC_E_OK;
}

SECURITY_STATUS ImportContext(PCtxtHandle handle, const SecBuffer *input, const KvSecContextEnvironment *environment) {
    if (handle == nullptr || input == nullptr || input->pvBuffer == nullptr || environment == nullptr ||
        environment->table == nullptr || environment->exchange_key == nullptr)
        return kInternalError;
    ByteReader reader(static_cast<const BYTE *>(input->pvBuffer), input->cbBuffer);
    uint32_t flags, handleLength;
    if (!reader.Le32(&flags) || !reader.Le32(&handleLength) || handleLength > kHandleLength) return kInternalError;
    if ((flags & KV_EXPORT_KERNEL_FORM) != 0) {
        uint64_t lower, upper;
        if (handleLength != kHandleLength || !reader.Le64(&lower) || !reader.Le64(&upper)) return kInternalError;
        // The caller's handle takes the live context's only once its state is in, so a refused blob changes
        // nothing the caller holds.
        CtxtHandle target{static_cast<ULONG_PTR>(lower), static_cast<ULONG_PTR>(upper)};
        std::lock_guard<std::mutex> serialised(environmentMutex);
        const SECURITY_STATUS status = ImportFromKernel(&reader, &target, environment);
        if (status == SEC_E_OK) *handle = target;
        return status;
    }
    if (handleLength != 8 && handleLength != 16) return kInternalError;
    if (!reader.Take(nullptr, handleLength)) return kInternalError;
    std::lock_guard<std::mutex> serialised(environmentMutex);
    return ImportUserForm(&reader, flags, environment, handle);
}

}  // namespace zt::ssp
