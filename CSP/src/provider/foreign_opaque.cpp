// Opaque blobs of foreign session keys: the head (type 9, version 2, the carried and the export algorithm) and
// the DER KorvelOpaqueBlob after it, with the key value encrypted and MACed under the export key. The blob
// restores the key's permissions, so its check is the first four octets of an HMAC-SHA-512 under the export key
// rather than a CRC anyone could recompute; nothing is decrypted before it holds. Under an RSA exchange key there
// is no shared key: anyone with the public key can write a blob, so the check stays a CRC-32 against damage and
// the restored permissions never exceed those of an ordinary foreign import.
//
// OpenSSL 3 lets the running IV and the stream position be read but not set beside the IV as set, and keeps the
// GCM state out of reach. A running block cipher in ECB, CBC, CFB, OFB or CTR is brought back to its place by
// feeding the context the blocks that lead there from the IV as set (for CTR and OFB as many as the message has
// run, at most 2^32); RC4 and GCM run on states of our own that travel as they are, the GCM keystream block
// encrypted under the export key.
// OpenSSL's names come before the CryptoAPI's, whose X509_NAME would otherwise replace OpenSSL's type.
// OpenSSL first: its names collide with the CryptoAPI header's.
#include <openssl/evp.h>

#include <capi/algorithms.h>
#include <gost/foreign.h>

#include "provider/foreign_opaque.h"

#include <cstring>
#include <vector>

#include <zlib.h>

#include <korvelblob.h>
#include <korvelblob_check.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "cipher_schedules.h"
#include "provider/block_encrypt.h"
#include <asn1rt/scoped_context.h>
#include "provider/compare.h"
#include "provider/handles.h"
#include "provider/hash.h"
#include "provider/kvtrace.h"
#include "provider/words.h"

namespace {

using zt::provider::PutWord;
using zt::provider::Word;

constexpr BYTE kType = 9;
constexpr BYTE kVersion = 2;
constexpr DWORD kHead = 12;
constexpr DWORD kMacBytes = 64;
constexpr DWORD kCheckBytes = 4;
constexpr DWORD kMaxHeldBytes = 32;
constexpr ASN1INT kGcmBlock = FOREIGN_GCM_BLOCK;
// The rights an ordinary foreign import gives (exportable only when the importer asks for it).
constexpr DWORD kImportedRights = 0x2FB;
// Separates the blob's check from the MACs of the key value and state, which run under the same key.
constexpr char kCheckLabel[] = "opaque foreign key blob check";

DWORD ScheduleBytes(ALG_ID algId) {
    return algId == CALG_RC2 ? zt::provider::kRc2ScheduleBytes : zt::provider::kRc4ScheduleBytes;
}

// The export key's encryption of one final piece: its length only, or the piece encrypted in place.
bool Encrypt(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *exportKey, BYTE *data, DWORD *length,
             DWORD bufferSize) {
    return EncryptBlockData(ctx, container, exportKey, nullptr, TRUE, 0, data, length, bufferSize) != FALSE;
}

// The key's value, then its salt (RC2 and RC4 take the two as one key), in a holder that wipes itself.
zt::SecretBytes JoinedKey(const CRYPT_FOREIGN_KEY *part) {
    const DWORD keyLength = part->key->keyShare->length;
    zt::SecretBytes joined(keyLength + part->extraLength);
    for (DWORD i = 0; i < keyLength; ++i)
        joined.data()[i] = part->key->keyShare->data[i] ^ part->key->maskShare->data[i];
    if (part->extraLength != 0) std::memcpy(joined.data() + keyLength, part->extra, part->extraLength);
    return joined;
}

// The RC2 or RC4 key schedule of the key as loaded; a running RC4 key's state as it stands.
bool Schedule(const CRYPT_FOREIGN_KEY *part, BYTE *out, bool running) {
    if (part->algId == CALG_RC4 && running) {
        std::memcpy(out, part->rc4, zt::provider::kRc4ScheduleBytes);
        return true;
    }
    if (part->key == nullptr || !VerifyKeyMaterial(part->key)) return false;
    const zt::SecretBytes joined = JoinedKey(part);
    return part->algId == CALG_RC2 ? zt::provider::Rc2Schedule(joined.data(), joined.size(), part->effectiveLength, out)
                                   : zt::provider::Rc4Schedule(joined.data(), joined.size(), out);
}

bool IsGcm(ALG_ID algId, DWORD mode) { return zt::alg::IsAes(algId) && mode == FOREIGN_MODE_GCM; }

// Whether a running context of the key can be brought back after a move.
bool Resumable(ALG_ID algId, DWORD mode) {
    if (algId == CALG_RC4) return true;
    return zt::alg::IsForeignBlockCipher(algId) &&
           (mode == FOREIGN_MODE_ECB || mode == FOREIGN_MODE_CBC || mode == FOREIGN_MODE_CFB ||
            mode == FOREIGN_MODE_OFB ||
            (zt::alg::IsAes(algId) && (mode == FOREIGN_MODE_CTR || mode == FOREIGN_MODE_GCM)));
}

DWORD IvLength(const CRYPT_FOREIGN_KEY *part) {
    const int length = part->cipher.evp != nullptr ? EVP_CIPHER_CTX_get_iv_length(part->cipher.evp) : 0;
    return length > 0 && length <= EVP_MAX_IV_LENGTH ? static_cast<DWORD>(length) : 0;
}

// Octets on the codec heap, zeroed, or copied from the source given.
bool Octets(ASN1CTXT *c, ASN1DynOctStr *s, DWORD length, const BYTE *source = nullptr) {
    s->numocts = length;
    s->data = nullptr;
    if (length == 0) return true;
    auto *data = static_cast<ASN1OCTET *>(rtMemHeapAllocZ(c, length));
    if (data == nullptr) return false;
    if (source != nullptr) std::memcpy(data, source, length);
    s->data = data;
    return true;
}

// Octets this file allocated on its codec heap, to be filled in place.
BYTE *Writable(const ASN1DynOctStr &s) { return const_cast<BYTE *>(s.data); }

// The check of a blob: the first octets of the HMAC under the key over the label and the blobData's DER; under
// an RSA key the CRC-32 of that DER, little-endian.
bool CheckValue(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, const BYTE *data,
                size_t length, BYTE out[kCheckBytes]) {
    if (key->header.algId == CALG_RSA_KEYX) {
        PutWord(out, static_cast<DWORD>(crc32(0, data, static_cast<uInt>(length))));
        return true;
    }
    std::vector<BYTE> covered(kCheckLabel, kCheckLabel + sizeof kCheckLabel - 1);
    covered.insert(covered.end(), data, data + length);
    BYTE mac[kMacBytes];
    DWORD macLength = sizeof mac;
    const bool ok = HmacData(ctx, container, key, covered.data(), static_cast<DWORD>(covered.size()), mac, &macLength);
    if (ok) std::memcpy(out, mac, kCheckBytes);
    return ok;
}

// Decrypts a copy of the octets with the import key (one final piece) into a wiping holder; *length the plain
// length within it.
bool Decrypt(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *importKey, const ASN1DynOctStr &in,
             zt::SecretBytes *out, DWORD *length) {
    if (in.numocts == 0) return false;
    *out = zt::SecretBytes(in.numocts);
    if (out->empty()) return false;
    std::memcpy(out->data(), in.data, in.numocts);
    *length = in.numocts;
    return DecryptBlockData(ctx, container, importKey, nullptr, TRUE, 0, out->data(), length) != FALSE;
}

// The plain value's MAC under the import key must be the one carried.
bool MacMatches(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *importKey, const BYTE *plain,
                DWORD plainLength, const ASN1DynOctStr &mac) {
    if (mac.numocts != kMacBytes) return false;
    BYTE expected[kMacBytes];
    DWORD length = sizeof expected;
    return HmacData(ctx, container, importKey, plain, plainLength, expected, &length) &&
           CmpMemory(expected, mac.data, kMacBytes) == CMP_MEMORY_EQUAL;
}

bool Feed(_KV_CALL_CTX_ *ctx, CRYPT_FOREIGN_KEY *part, const BYTE *in, DWORD length) {
    BYTE out[256];
    const zt::WipeOnExit wipeOut(out);
    while (length != 0) {
        const DWORD piece = length < sizeof out ? length : static_cast<DWORD>(sizeof out);
        int written = 0;
        if (EVP_CipherUpdate(part->cipher.evp, out, &written, in, static_cast<int>(piece)) != 1)
            return KVC_REFUSE(ctx, NTE_FAIL);
        in += piece;
        length -= piece;
    }
    return true;
}

bool FeedZeros(_KV_CALL_CTX_ *ctx, CRYPT_FOREIGN_KEY *part, uint64_t length) {
    static const BYTE kZeros[256] = {};
    while (length != 0) {
        const DWORD piece = length < sizeof kZeros ? static_cast<DWORD>(length) : static_cast<DWORD>(sizeof kZeros);
        int written = 0;
        BYTE out[sizeof kZeros];
        const bool ok = EVP_CipherUpdate(part->cipher.evp, out, &written, kZeros, static_cast<int>(piece)) == 1;
        zt::SecureWipe(out, sizeof out);
        if (!ok) return KVC_REFUSE(ctx, NTE_FAIL);
        length -= piece;
    }
    return true;
}

// One block through the key's raw cipher (ECB), either way, on a copy of the key.
bool RawBlock(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_FOREIGN_KEY *part, const BYTE *in,
              BYTE *out, DWORD length, int encrypt) {
    CRYPT_FOREIGN_KEY *copy = DuplicateEvpKey(ctx, SessionKeyGenerator(ctx, container), part);
    if (copy == nullptr) return false;
    copy->mode = FOREIGN_MODE_ECB;
    const EVP_CIPHER *ecb = Get_EVP_CIPHER(part->algId, FOREIGN_MODE_ECB, 0);
    int written = 0;
    const bool ok = ecb != nullptr && LoadForeignKey(ctx, copy, ecb, nullptr) &&
                    StartForeignMessage(ctx, container, copy, encrypt) &&
                    EVP_CipherUpdate(copy->cipher.evp, out, &written, in, static_cast<int>(length)) == 1 &&
                    static_cast<DWORD>(written) == length;
    DestroyEvpKey(ctx, copy);
    return ok || KVC_REFUSE(ctx, NTE_FAIL);
}

// Blocks from the counter as set to the running one (the IV's octets as one big-endian number), at most 2^32.
bool CounterSteps(const BYTE *from, const BYTE *to, DWORD length, uint64_t *steps) {
    uint64_t difference = 0;
    int borrow = 0;
    for (DWORD i = length; i-- > 0;) {
        int d = to[i] - from[i] - borrow;
        borrow = d < 0;
        if (d < 0) d += 256;
        const DWORD place = length - 1 - i;
        if (place < 8)
            difference |= static_cast<uint64_t>(d) << (8 * place);
        else if (d != 0)
            return false;
    }
    *steps = difference;
    return difference <= 0xFFFFFFFFull;
}

// The blocks after which an OFB context started from the IV as set holds y as its register: its keystream is run
// over zeros in pieces until y shows as one of its blocks, at most 2^32 blocks on; the context is started again.
bool OfbSteps(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_FOREIGN_KEY *part, const BYTE *y, DWORD n,
              int encrypt, uint64_t *steps) {
    constexpr DWORD kPiece = 4096;
    BYTE stream[kPiece];
    bool found = false;
    for (uint64_t done = 0; !found && done < (1ull << 32); done += kPiece / n) {
        std::memset(stream, 0, sizeof stream);
        int written = 0;
        if (EVP_CipherUpdate(part->cipher.evp, stream, &written, stream, static_cast<int>(kPiece)) != 1) break;
        for (DWORD at = 0; at + n <= kPiece; at += n) {
            if (std::memcmp(stream + at, y, n) == 0) {
                *steps = done + at / n + 1;
                found = true;
                break;
            }
        }
    }
    zt::SecureWipe(stream, sizeof stream);
    return found && StartForeignMessage(ctx, container, part, encrypt);
}

// Brings a freshly loaded context (the IV as set, x) to the running IV y and the stream position, in the
// direction of the message, and checks that it got there.
bool Resume(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_FOREIGN_KEY *part, const BYTE *x, const BYTE *y,
            DWORD n, DWORD position, int encrypt) {
    if (!StartForeignMessage(ctx, container, part, encrypt)) return false;
    // RC4's and GCM's states are put in place by the caller.
    if (part->algId == CALG_RC4 || IsGcm(part->algId, part->mode)) return true;
    const bool moved = n != 0 && std::memcmp(x, y, n) != 0;
    BYTE block[EVP_MAX_IV_LENGTH];
    bool ok = true;
    switch (part->mode) {
    case FOREIGN_MODE_ECB:
        break;
    case FOREIGN_MODE_CBC:
    case FOREIGN_MODE_CFB:
        if (!moved) break;
        if (!encrypt) {
            // The running IV is the last ciphertext block in both modes.
            ok = Feed(ctx, part, y, n);
        } else if (part->mode == FOREIGN_MODE_CBC) {
            // The plaintext block whose encryption after x is y.
            ok = RawBlock(ctx, container, part, y, block, n, 0);
            for (DWORD i = 0; ok && i < n; ++i) block[i] ^= x[i];
            ok = ok && Feed(ctx, part, block, n);
        } else {
            ok = RawBlock(ctx, container, part, x, block, n, 1);
            for (DWORD i = 0; ok && i < n; ++i) block[i] ^= y[i];
            ok = ok && Feed(ctx, part, block, n);
        }
        if (ok && position != 0) ok = EVP_CIPHER_CTX_set_num(part->cipher.evp, static_cast<int>(position)) == 1;
        break;
    case FOREIGN_MODE_CTR: {
        uint64_t steps = 0;
        ok = CounterSteps(x, y, n, &steps) && (position == 0 || steps != 0);
        if (ok && position != 0) --steps;
        ok = ok && FeedZeros(ctx, part, steps * n + position);
        break;
    }
    case FOREIGN_MODE_OFB: {
        uint64_t steps = 0;
        ok = !moved || OfbSteps(ctx, container, part, y, n, encrypt, &steps);
        ok = ok && (!moved || FeedZeros(ctx, part, steps * n));
        if (ok && position != 0) ok = EVP_CIPHER_CTX_set_num(part->cipher.evp, static_cast<int>(position)) == 1;
        break;
    }
    default:
        ok = false;
    }
    zt::SecureWipe(block, sizeof block);
    BYTE reached[EVP_MAX_IV_LENGTH] = {};
    ok = ok &&
         (n == 0 ||
          (EVP_CIPHER_CTX_get_updated_iv(part->cipher.evp, reached, n) == 1 && std::memcmp(reached, y, n) == 0)) &&
         EVP_CIPHER_CTX_get_num(part->cipher.evp) == static_cast<int>(position);
    return ok || KVC_REFUSE(ctx, NTE_BAD_DATA);
}

// Fills the running GCM state's element but for its keystream block, for which it makes room of the export key's
// output length.
bool GcmSizes(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *exportKey, ASN1CTXT *c,
              const ForeignGcm *gcm, ASN1T_ForeignOpaqueSpecific *specific) {
    ForeignGcmFields fields;
    ForeignGcmSave(gcm, &fields);
    ASN1T_GCM_CTX_DATA &g = specific->gcm;
    std::memcpy(g.yi.data, fields.yi, FOREIGN_GCM_BLOCK);
    std::memcpy(g.xi.data, fields.xi, FOREIGN_GCM_BLOCK);
    std::memcpy(g.len.data, fields.len, FOREIGN_GCM_BLOCK);
    g.yi.numocts = g.xi.numocts = g.len.numocts = FOREIGN_GCM_BLOCK;
    g.messageTail = static_cast<ASN1INT>(fields.mres);
    g.aadTail = static_cast<ASN1INT>(fields.ares);
    zt::SecureWipe(&fields, sizeof fields);
    DWORD size = FOREIGN_GCM_BLOCK;
    if (!Encrypt(ctx, container, exportKey, nullptr, &size, 0)) return false;
    specific->m.gcmPresent = 1;
    return Octets(c, &g.keystreamBlock, size);
}

// The keystream block, encrypted in place under the export key.
bool GcmWrite(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *exportKey, const ForeignGcm *gcm,
              ASN1T_GCM_CTX_DATA *g) {
    BYTE *block = Writable(g->keystreamBlock);
    std::memcpy(block, gcm->eki, FOREIGN_GCM_BLOCK);
    DWORD length = FOREIGN_GCM_BLOCK;
    if (!Encrypt(ctx, container, exportKey, block, &length, g->keystreamBlock.numocts)) {
        zt::SecureWipe(block, g->keystreamBlock.numocts);
        return false;
    }
    g->keystreamBlock.numocts = length;
    return true;
}

// Puts a carried GCM state over the one just started from the key and the IV; the keystream block is decrypted
// with the import key.
bool GcmRestore(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *importKey, ForeignGcm *gcm,
                const ASN1T_GCM_CTX_DATA &g, ASN1INT position) {
    if (gcm == nullptr || g.yi.numocts != FOREIGN_GCM_BLOCK || g.xi.numocts != FOREIGN_GCM_BLOCK ||
        g.len.numocts != FOREIGN_GCM_BLOCK || g.messageTail < 0 || g.messageTail >= kGcmBlock || g.aadTail < 0 ||
        g.aadTail >= kGcmBlock || g.messageTail != position)
        return false;
    zt::SecretBytes block;
    DWORD length = 0;
    if (!Decrypt(ctx, container, importKey, g.keystreamBlock, &block, &length) || length != FOREIGN_GCM_BLOCK)
        return false;
    ForeignGcmFields fields;
    std::memcpy(fields.yi, g.yi.data, FOREIGN_GCM_BLOCK);
    std::memcpy(fields.eki, block.data(), FOREIGN_GCM_BLOCK);
    std::memcpy(fields.xi, g.xi.data, FOREIGN_GCM_BLOCK);
    std::memcpy(fields.len, g.len.data, FOREIGN_GCM_BLOCK);
    fields.mres = static_cast<DWORD>(g.messageTail);
    fields.ares = static_cast<DWORD>(g.aadTail);
    const bool ok = ForeignGcmRestore(gcm, &fields) == 1;
    zt::SecureWipe(&fields, sizeof fields);
    return ok;
}

}  // namespace

extern "C" {

BOOL HmacData(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, const BYTE *data, DWORD length,
              BYTE *out, DWORD *outLength) {
    if (outLength == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    if (out == nullptr) {
        *outLength = kMacBytes;
        return TRUE;
    }
    if (*outLength < kMacBytes) {
        *outLength = kMacBytes;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    CRYPT_HASH_OBJECT *hash = CreateHash(ctx, container, CALG_HMAC, key, 0, nullptr);
    if (hash == nullptr) return FALSE;
    const HMAC_INFO info{CALG_SHA_512, nullptr, 0, nullptr, 0};
    DWORD valueLength = kMacBytes;
    const bool ok = SetHashParam(ctx, container, hash, HP_HMAC_INFO, reinterpret_cast<const BYTE *>(&info)) != FALSE &&
                    HashData(ctx, hash, data, length) != FALSE &&
                    GetHashParam_HP_HASHVAL(ctx, container, hash, out, &valueLength) != FALSE &&
                    valueLength == kMacBytes;
    const DWORD code = rGetLastError(ctx);
    DestroyHash(ctx, hash);
    if (!ok) return KVC_REFUSE(ctx, code != 0 ? code : NTE_FAIL);
    *outLength = kMacBytes;
    return TRUE;
}

BOOL SerializeKeyMaterial(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KeyMaterial *material,
                          CRYPT_KEY_OBJECT *exportKey, BYTE *out, DWORD *length, BYTE *mac, DWORD *macLength) {
    if (material == nullptr || material->maskType != KEY_MASK_ADD2 || !VerifyKeyMaterial(material) ||
        exportKey == nullptr || length == nullptr || macLength == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const DWORD keyLength = material->keyShare->length;
    const bool rsa = exportKey->header.algId == CALG_RSA_KEYX;
    if (out == nullptr) {
        *macLength = rsa ? 0 : kMacBytes;
        *length = keyLength;
        return Encrypt(ctx, container, exportKey, nullptr, length, 0);
    }
    if (*length < keyLength || (!rsa && mac == nullptr)) return KVC_REFUSE(ctx, NTE_BAD_LEN);
    for (DWORD i = 0; i < keyLength; ++i) out[i] = material->keyShare->data[i] ^ material->maskShare->data[i];
    bool ok = true;
    if (!rsa) {
        *macLength = kMacBytes;
        ok = HmacData(ctx, container, exportKey, out, keyLength, mac, macLength) != FALSE;
    } else {
        *macLength = 0;
    }
    DWORD encrypted = keyLength;
    if (ok) ok = Encrypt(ctx, container, exportKey, out, &encrypted, *length);
    if (!ok) {
        zt::SecureWipe(out, *length);
        return FALSE;
    }
    *length = encrypted;
    return TRUE;
}

BOOL ExportOpaqueForeignSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                                   CRYPT_KEY_OBJECT *exportKey, BYTE *buffer, DWORD *length) {
    if (key == nullptr || exportKey == nullptr || !zt::alg::IsForeignSessionKey(key->header.algId) ||
        !zt::alg::IsForeignWrapKey(exportKey->header.algId) || ForeignSessionPart(key) == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (length == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    return OpaqueExportKey(ctx, container, key, buffer, length, exportKey);
}

BOOL OpaqueExportKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, BYTE *buffer,
                     DWORD *length, CRYPT_KEY_OBJECT *exportKey) {
    CRYPT_FOREIGN_KEY *part = ForeignSessionPart(key);
    // An RSA exchange key wraps each piece on its own; a symmetric one has a session-key part.
    const bool rsa = exportKey->header.algId == CALG_RSA_KEYX;
    const CRYPT_FOREIGN_KEY *wrapping = rsa ? nullptr : ForeignSessionPart(exportKey);
    if (part == nullptr || part->key == nullptr || (!rsa && wrapping == nullptr)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    // The wrap is a message of the export key's own; one of its running messages would swallow it.
    if (wrapping != nullptr && (wrapping->state & FOREIGN_KEY_IN_PROGRESS) != 0)
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    const ALG_ID algId = key->header.algId;
    const bool running = (part->state & FOREIGN_KEY_IN_PROGRESS) != 0;
    if (running && !Resumable(algId, part->mode)) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    const bool writing = buffer != nullptr;
    const bool cipher = algId != CALG_GENERIC_SECRET;
    ASN1ScopedContext codec;
    if (!codec.ready()) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    ASN1CTXT *c = codec.get();
    ASN1T_KorvelOpaqueBlob blob{};
    ASN1T_KorvelOpaqueBlobData &d = blob.blobData;
    ASN1T_ForeignOpaqueEncryptedKey encryptedKey{};
    ASN1T_ForeignOpaqueSpecific specific{};
    d.encryptedKey.t = T_OpaqueEncryptedKey_foreignKey;
    d.encryptedKey.u.foreignKey = &encryptedKey;

    DWORD encryptedLength = 0, macLength = 0;
    if (!SerializeKeyMaterial(ctx, container, part->key, exportKey, nullptr, &encryptedLength, nullptr, &macLength))
        return FALSE;
    bool ok = Octets(c, &encryptedKey.encryptedKey, encryptedLength) && Octets(c, &encryptedKey.mac, macLength);
    encryptedKey.m.macPresent = macLength != 0;
    d.mode = static_cast<ASN1INT>(part->mode);
    d.padding = static_cast<ASN1INT>(part->padding);
    PutWord(d.sesKF.data, part->state);
    d.sesKF.numocts = 4;
    PutWord(d.cmnKF.data, key->flags);
    d.cmnKF.numocts = 4;
    DWORD scheduleLength = 0;
    if (ok && cipher) {
        const DWORD ivLength = IvLength(part);
        BYTE iv[EVP_MAX_IV_LENGTH] = {}, current[EVP_MAX_IV_LENGTH] = {};
        if (ivLength != 0 && (EVP_CIPHER_CTX_get_original_iv(part->cipher.evp, iv, ivLength) != 1 ||
                              EVP_CIPHER_CTX_get_updated_iv(part->cipher.evp, current, ivLength) != 1))
            return KVC_REFUSE(ctx, NTE_FAIL);
        // Between messages the running IV is the one set. Whole blocks only reach the context, so it holds no
        // partial block.
        ok = Octets(c, &d.iv, ivLength, iv) && Octets(c, &d.currentIv, ivLength, running ? current : iv) &&
             Octets(c, &d.partialBlock, 0);
        d.m.ivPresent = d.m.currentIvPresent = d.m.partialBlockPresent = d.m.modeBitsPresent = 1;
        d.modeBits = static_cast<ASN1INT>(part->cipher.numbits);
        d.m.specificPresent = 1;
        d.specific.t = T_OpaqueSpecific_foreign;
        d.specific.u.foreign = &specific;
        specific.encrypting = EVP_CIPHER_CTX_is_encrypting(part->cipher.evp) ? 1 : 0;
        if (algId == CALG_RC2) {
            specific.m.effectiveKeyBitsPresent = 1;
            specific.effectiveKeyBits = static_cast<ASN1INT>(part->effectiveLength);
        }
        if (zt::alg::IsRc(algId) && part->extraLength != 0) {
            specific.m.saltPresent = 1;
            ok = ok && Octets(c, &specific.salt, part->extraLength, part->extra);
        }
        ok = ok && Octets(c, &specific.heldBlock, 0);
        int position = running && algId != CALG_RC4 ? EVP_CIPHER_CTX_get_num(part->cipher.evp) : 0;
        if (running && IsGcm(algId, part->mode)) {
            if (part->gcm == nullptr || part->gcm->finished) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
            ok = ok && GcmSizes(ctx, container, exportKey, c, part->gcm, &specific);
            position = static_cast<int>(part->gcm->mres);
        }
        if (position < 0) return KVC_REFUSE(ctx, NTE_FAIL);
        specific.blockPosition = position;
        if (ok && zt::alg::IsRc(algId)) {
            scheduleLength = ScheduleBytes(algId);
            ok = Encrypt(ctx, container, exportKey, nullptr, &scheduleLength, 0);
            if (!ok) return FALSE;
            specific.m.cipherStatePresent = 1;
            specific.m.cipherStateMacPresent = macLength != 0;
            ok = Octets(c, &specific.cipherState, scheduleLength) && Octets(c, &specific.cipherStateMac, macLength);
        }
    }
    if (!ok) return KVC_REFUSE(ctx, NTE_NO_MEMORY);

    if (writing) {
        DWORD keyLength = encryptedKey.encryptedKey.numocts, macOut = encryptedKey.mac.numocts;
        if (!SerializeKeyMaterial(ctx, container, part->key, exportKey, Writable(encryptedKey.encryptedKey), &keyLength,
                                  Writable(encryptedKey.mac), &macOut))
            return FALSE;
        encryptedKey.encryptedKey.numocts = keyLength;
        if (specific.m.cipherStatePresent) {
            BYTE *state = Writable(specific.cipherState);
            DWORD stateLength = ScheduleBytes(algId);
            ok = Schedule(part, state, running) || KVC_REFUSE(ctx, NTE_FAIL);
            if (ok && specific.m.cipherStateMacPresent) {
                DWORD stateMac = kMacBytes;
                ok = HmacData(ctx, container, exportKey, state, stateLength, Writable(specific.cipherStateMac),
                              &stateMac) != FALSE;
            }
            if (ok) ok = Encrypt(ctx, container, exportKey, state, &stateLength, specific.cipherState.numocts);
            if (!ok) {
                zt::SecureWipe(state, specific.cipherState.numocts);
                return FALSE;
            }
            specific.cipherState.numocts = stateLength;
        }
        if (specific.m.gcmPresent && !GcmWrite(ctx, container, exportKey, part->gcm, &specific.gcm)) return FALSE;
    }
    // The check covers the DER of blobData as it goes out.
    BYTE check[kCheckBytes] = {};
    int dataLength = xe_setp(c, nullptr, 0) == 0 ? asn1E_KorvelOpaqueBlobData(c, &d, ASN1EXPL) : -1;
    if (dataLength < 0) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    if (writing && !CheckValue(ctx, container, exportKey, xe_getp(c), static_cast<size_t>(dataLength), check))
        return FALSE;
    ok = Octets(c, &blob.crc, kCheckBytes, check);
    const int total = ok && xe_setp(c, nullptr, 0) == 0 ? asn1E_KorvelOpaqueBlob(c, &blob, ASN1EXPL) : -1;
    if (total < 0) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    const DWORD size = kHead + static_cast<DWORD>(total);
    if (!writing) {
        *length = size;
        return TRUE;
    }
    if (*length < size) {
        *length = size;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    buffer[0] = kType;
    buffer[1] = kVersion;
    buffer[2] = buffer[3] = 0;
    PutWord(buffer + 4, algId);
    PutWord(buffer + 8, exportKey->header.algId);
    std::memcpy(buffer + kHead, xe_getp(c), static_cast<size_t>(total));
    *length = size;
    return TRUE;
}

CRYPT_KEY_OBJECT *ImportOpaqueForeignSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob,
                                                DWORD blobLength, CRYPT_KEY_OBJECT *importKey, DWORD genFlags) {
    if (blob == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    // The head lies outside the check: its reserved octets must be as written.
    if (importKey == nullptr || blobLength <= 11 || blob[0] != kType || blob[1] != kVersion || blob[2] != 0 ||
        blob[3] != 0 || Word(blob + 8) != importKey->header.algId)
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const bool rsa = importKey->header.algId == CALG_RSA_KEYX;
    const CRYPT_FOREIGN_KEY *unwrapping = rsa ? nullptr : ForeignSessionPart(importKey);
    if (!zt::alg::IsForeignWrapKey(importKey->header.algId) || (!rsa && unwrapping == nullptr))
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (unwrapping != nullptr && (unwrapping->state & FOREIGN_KEY_IN_PROGRESS) != 0)
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    const ALG_ID algId = Word(blob + 4);
    // The outer SEQUENCE lies outside the check too, so it must be DER's own tag.
    if (!zt::alg::IsForeignSessionKey(algId) || blobLength <= kHead || blob[kHead] != 0x30)
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const bool cipher = algId != CALG_GENERIC_SECRET;

    ASN1ScopedContext codec;
    if (!codec.ready()) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    ASN1CTXT *c = codec.get();
    ASN1T_KorvelOpaqueBlob decoded{};
    const ASN1OCTET *data = nullptr;
    size_t dataSize = 0;
    if (xd_setp(c, blob + kHead, blobLength - kHead) != 0 ||
        KorvelOpaqueBlob_decodeWithData(c, &decoded, &data, &dataSize) != 0 ||
        c->buffer.byteIndex != blobLength - kHead || decoded.crc.numocts != kCheckBytes)
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    // Nothing is decrypted or restored before the check holds.
    BYTE check[kCheckBytes];
    if (!CheckValue(ctx, container, importKey, data, dataSize, check)) return nullptr;
    if (CmpMemory(check, decoded.crc.data, kCheckBytes) != CMP_MEMORY_EQUAL) {
        KVC_TRACE_ERROR(ctx, "opaque blob check mismatch");
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    const ASN1T_KorvelOpaqueBlobData &d = decoded.blobData;
    // The MACs are there exactly when the key is symmetric.
    if (d.encryptedKey.t != T_OpaqueEncryptedKey_foreignKey || d.encryptedKey.u.foreignKey->m.macPresent == rsa ||
        d.m.reservedPresent)
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const ASN1T_ForeignOpaqueSpecific *specific =
        d.m.specificPresent && d.specific.t == T_OpaqueSpecific_foreign ? d.specific.u.foreign : nullptr;
    const bool allFour = d.m.ivPresent && d.m.currentIvPresent && d.m.partialBlockPresent && d.m.modeBitsPresent;
    const bool none = !d.m.ivPresent && !d.m.currentIvPresent && !d.m.partialBlockPresent && !d.m.modeBitsPresent;
    if (cipher ? !allFour || (d.m.specificPresent && specific == nullptr) : !none || d.m.specificPresent)
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const DWORD sesKF = Word(d.sesKF.data), cmnKF = Word(d.cmnKF.data);
    // A running context is taken over only where it can be brought back (see the head of this file).
    const bool running = (sesKF & FOREIGN_KEY_IN_PROGRESS) != 0;
    if (running && (specific == nullptr || !Resumable(algId, static_cast<DWORD>(d.mode))))
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    if (running && algId == CALG_RC4 && !specific->m.cipherStatePresent) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (specific != nullptr &&
        (specific->m.gcmPresent != (running && IsGcm(algId, static_cast<DWORD>(d.mode))) ||
         specific->heldBlock.numocts > kMaxHeldBytes || specific->heldBlock.numocts != 0 ||
         specific->blockPosition < 0 || specific->blockPosition >= 32 || (!running && specific->blockPosition != 0) ||
         specific->m.effectiveKeyBitsPresent != (algId == CALG_RC2) ||
         (specific->m.saltPresent && !zt::alg::IsRc(algId)) ||
         specific->m.cipherStateMacPresent != (specific->m.cipherStatePresent && !rsa) ||
         (specific->m.cipherStatePresent && !zt::alg::IsRc(algId))))
        return KVC_REFUSE(ctx, NTE_BAD_DATA);

    zt::SecretBytes value;
    DWORD valueLength = 0;
    if (!Decrypt(ctx, container, importKey, d.encryptedKey.u.foreignKey->encryptedKey, &value, &valueLength) ||
        valueLength == 0 ||
        (!rsa && !MacMatches(ctx, container, importKey, value.data(), valueLength, d.encryptedKey.u.foreignKey->mac)))
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    KeyMaterial *material = CreateUserKeyMaterial(ctx, SessionKeyGenerator(ctx, container), value.data(), valueLength,
                                                  KEY_OPTION_MASK, KEY_MASK_ADD2, nullptr, 0);
    if (material == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    // The salt comes from the blob, not fresh.
    const DWORD lengthFlags = valueLength * 8 << 16;
    // Under an RSA key the key is made as an ordinary foreign import and keeps no right that import would not give.
    CRYPT_KEY_OBJECT *key =
        CreateSessionKeyForeign(ctx, container, algId, material, SESSION_SOURCE_MATERIAL, rsa ? kImportedRights : cmnKF,
                                lengthFlags | CRYPT_NO_SALT | (genFlags & CRYPT_EXPORTABLE));
    if (key == nullptr) {
        DestroyKeyMaterial(ctx, material);
        return nullptr;
    }
    CRYPT_FOREIGN_KEY *part = ForeignSessionPart(key);
    bool ok = key->keyLength == valueLength || KVC_REFUSE(ctx, NTE_BAD_DATA);
    key->flags = rsa ? key->flags & cmnKF : cmnKF;
    part->state = sesKF;
    part->mode = static_cast<DWORD>(d.mode);
    part->padding = static_cast<DWORD>(d.padding);
    if (ok && cipher && specific != nullptr) {
        if (algId == CALG_RC2) part->effectiveLength = static_cast<DWORD>(specific->effectiveKeyBits);
        if (specific->m.saltPresent && specific->salt.numocts != 0) {
            part->extra = static_cast<BYTE *>(rAllocMemory(ctx, specific->salt.numocts, KV_POOL_DATA));
            ok = part->extra != nullptr || KVC_REFUSE(ctx, NTE_NO_MEMORY);
            if (ok) {
                part->extraLength = specific->salt.numocts;
                std::memcpy(part->extra, specific->salt.data, part->extraLength);
            }
        }
    }
    if (ok && cipher) {
        const EVP_CIPHER *type = Get_EVP_CIPHER(algId, part->mode, 0);
        ok = type != nullptr || KVC_REFUSE(ctx, NTE_BAD_DATA);
        const DWORD ivLength = ok ? static_cast<DWORD>(EVP_CIPHER_get_iv_length(type)) : 0;
        if (ok && (d.iv.numocts != ivLength || d.currentIv.numocts != ivLength || d.partialBlock.numocts != 0))
            ok = KVC_REFUSE(ctx, NTE_BAD_DATA);
        // GCM's IV never moves: its counter travels in the GCM state.
        if (ok && IsGcm(algId, part->mode) && std::memcmp(d.iv.data, d.currentIv.data, ivLength) != 0)
            ok = KVC_REFUSE(ctx, NTE_BAD_DATA);
        ok = ok && LoadForeignKey(ctx, part, type, ivLength != 0 ? d.iv.data : nullptr);
        part->cipher.numbits = static_cast<DWORD>(d.modeBits);
        part->state &= ~FOREIGN_KEY_IN_PROGRESS;
        if (ok && running)
            ok = Resume(ctx, container, part, d.iv.data, d.currentIv.data, ivLength,
                        static_cast<DWORD>(specific->blockPosition), specific->encrypting ? 1 : 0);
        if (ok && running && IsGcm(algId, part->mode) &&
            !GcmRestore(ctx, container, importKey, part->gcm, specific->gcm, specific->blockPosition))
            ok = KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    // A running RC4 key takes the state carried; otherwise the schedule carried must be the one the key makes, since
    // OpenSSL's RC2 schedule cannot be set.
    if (ok && zt::alg::IsRc(algId) && specific != nullptr && specific->m.cipherStatePresent) {
        zt::SecretBytes state;
        DWORD stateLength = 0;
        BYTE expected[zt::provider::kRc4ScheduleBytes];
        ok = Decrypt(ctx, container, importKey, specific->cipherState, &state, &stateLength) &&
             stateLength == ScheduleBytes(algId) &&
             (rsa || MacMatches(ctx, container, importKey, state.data(), stateLength, specific->cipherStateMac));
        if (ok && running && algId == CALG_RC4)
            std::memcpy(part->rc4, state.data(), stateLength);
        else
            ok = ok && Schedule(part, expected, false) &&
                 CmpMemory(expected, state.data(), stateLength) == CMP_MEMORY_EQUAL;
        zt::SecureWipe(expected, sizeof expected);
        if (!ok) KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    if (!ok) {
        const DWORD code = rGetLastError(ctx);
        DestroySessionKey(ctx, key);
        return KVC_REFUSE(ctx, code != 0 ? code : NTE_BAD_DATA);
    }
    AddCryptObjToContainer(ctx, container, key->header.algId, CRYPT_OBJECT_KIND_KEY, &key->header);
    return key;
}

}  // extern "C"
