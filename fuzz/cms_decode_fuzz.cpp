// libFuzzer target over message decoding through the message functions. The first byte of an input chooses
// what is done with the rest, one family of operations per input:
// - decoding with type 0 or with one type the factory serves, given whole, then every parameter number asked at
// index 0, and at 1 and 2 while it answers, with no buffer, an exact buffer and one a byte short, and split at
// points its first bytes choose, where it decodes to the same message (one that differs is asked everything too);
// a signed message then has every signer verified with a fixed public key, a fixed signer added (on signing inputs
// only; its CAdES attributes searched for in the message's certificates) and signer 0 deleted, and its encodings
// asked again; an enveloped message has every recipient tried by the decrypt controls 2 and 16 with a fixed
// exchange key;
// - a streamed decoder (type 0, 1, 2 or 3 with stream information, or a detached signed one) given the input in
// pieces of a size its first bytes choose, with its output function failing at a chosen piece and the decrypt
// controls tried before a chosen piece and after the last;
// - the input as the content of a streamed data message, or on signing inputs of a streamed signed message
// (indefinite, definite and wrong definite lengths, updates of chosen sizes, an output failure) or of a streamed
// enveloped message to the exchange key (a content cipher the input chooses), and every stream made whole reads
// back to it (the enveloped one decrypted); the other inputs of those two families are decoded as type 0;
// - the one-call functions: both signature checks (the detached one with the input as content too, in one part
// and in three), opening it with a store that holds no key, and counting its signers.
// One input in eight is a signing input (see Signs).
#include <stdint.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include <cms/messages.h>
#include <cms/simple_messages.h>
#include <winapi/cms_recipients.h>
#include <support/registry.h>
#include <support/sandbox.h>
#include <zovivira/capi.h>

#include "carrier_standin.h"
#include "provider/provider.h"
#include <random/prsg.h>

#include "fuzz_support.h"

namespace {

// The message types whose decoders exist: type 0 finds its type in the message.
constexpr DWORD kTypes[] = {0, CMSG_DATA, CMSG_SIGNED, CMSG_ENVELOPED, CMSG_HASHED};
constexpr DWORD kLastParam = 39;

// Indexes past 0 are asked only of a parameter that answered at 0: every refusal costs an exception inside the
// message functions, and the refusals of a message that holds nothing were most of an input's time.
void AskEverything(HCRYPTMSG message) {
    for (DWORD param = 0; param <= kLastParam + 1; ++param) {
        for (DWORD index = 0; index < 3; ++index) {
            DWORD size = 0;
            if (!CryptMsgGetParam(message, param, index, nullptr, &size)) break;
            // Heap buffers of exactly the size, so that a byte written past them is seen.
            std::vector<BYTE> exact(size);
            DWORD given = size;
            CryptMsgGetParam(message, param, index, exact.data(), &given);
            if (size == 0) continue;
            // new[] of no bytes still gives a buffer, so a one-byte answer is not taken for a size pass.
            std::unique_ptr<BYTE[]> shorter(new BYTE[size - 1]);
            given = size - 1;
            if (CryptMsgGetParam(message, param, index, shorter.get(), &given)) abort();
        }
    }
}

// A GOST R 34.10-2012 256-bit signature key with a certificate structure around its public key: the fixed signer
// added to every signed message, and the fixed key every signer is verified with.
// Its self-signed certificate goes into the signed messages encoded, where the signer's attributes find it
// instead of searching the user's stores for every message.
struct FixedSigner {
    HCRYPTPROV provider = 0;
    std::vector<BYTE> publicKey;
    CERT_INFO certificate{};
    BYTE serial[1] = {1};
    BYTE name[2] = {0x30, 0x00};
    std::vector<BYTE> encoded;
    CERT_BLOB encodedBlob{};
};

// A container of the carrier stand-in with a new GOST R 34.10-2012 256-bit key pair of the kind; 0 on failure.
HCRYPTPROV ContainerWithKey(const char *name, DWORD keySpec) {
    HCRYPTPROV provider = 0;
    HCRYPTKEY key = 0;
    if (!CryptAcquireContextA(&provider, name, nullptr, 80, CRYPT_NEWKEYSET | CRYPT_SILENT)) return 0;
    if (!CryptGenKey(provider, keySpec, 0, &key)) {
        CryptReleaseContext(provider, 0);
        return 0;
    }
    CryptDestroyKey(key);
    return provider;
}

const FixedSigner &Signer() {
    static const FixedSigner *signer = [] {
        auto *made = new FixedSigner;
        DWORD size = 0;
        made->provider = ContainerWithKey("fuzz-signer", AT_SIGNATURE);
        if (made->provider != 0 &&
            CryptExportPublicKeyInfo(made->provider, AT_SIGNATURE, X509_ASN_ENCODING, nullptr, &size)) {
            made->publicKey.resize(size);
            CryptExportPublicKeyInfo(made->provider, AT_SIGNATURE, X509_ASN_ENCODING,
                                     reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(made->publicKey.data()), &size);
            made->certificate.SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(made->publicKey.data());
        }
        made->certificate.SerialNumber = {sizeof made->serial, made->serial};
        made->certificate.Issuer = {sizeof made->name, made->name};
        if (made->publicKey.empty()) return made;
        CERT_INFO toBeSigned = made->certificate;
        toBeSigned.dwVersion = CERT_V3;
        toBeSigned.Subject = toBeSigned.Issuer;
        toBeSigned.NotBefore = {0xD5B28000u, 0x01DAD1CAu};
        toBeSigned.NotAfter = {0xD5B28000u, 0x01E4D1CAu};
        CRYPT_ALGORITHM_IDENTIFIER signature{const_cast<char *>("1.2.643.7.1.1.3.2"), {0, nullptr}};
        toBeSigned.SignatureAlgorithm = signature;
        constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
        size = 0;
        if (CryptSignAndEncodeCertificate(made->provider, AT_SIGNATURE, kEncoding, X509_CERT_TO_BE_SIGNED, &toBeSigned,
                                          &signature, nullptr, nullptr, &size)) {
            made->encoded.resize(size);
            if (CryptSignAndEncodeCertificate(made->provider, AT_SIGNATURE, kEncoding, X509_CERT_TO_BE_SIGNED,
                                              &toBeSigned, &signature, nullptr, made->encoded.data(), &size))
                made->encoded.resize(size);
            else
                made->encoded.clear();
        }
        made->encodedBlob = {static_cast<DWORD>(made->encoded.size()), made->encoded.data()};
        return made;
    }();
    return *signer;
}

// The fixed signer as a signer of a message, with GOST R 34.11-2012 256-bit hashing.
CMSG_SIGNER_ENCODE_INFO SignerInfo(const FixedSigner &signer) {
    CMSG_SIGNER_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.pCertInfo = const_cast<CERT_INFO *>(&signer.certificate);
    info.hCryptProv = signer.provider;
    info.dwKeySpec = AT_SIGNATURE;
    info.HashAlgorithm.pszObjId = const_cast<char *>("1.2.643.7.1.1.2.2");
    return info;
}

void ChangeSigned(HCRYPTMSG message, bool signs) {
    DWORD type = 0, size = sizeof type;
    if (!CryptMsgGetParam(message, CMSG_TYPE_PARAM, 0, &type, &size) || type != CMSG_SIGNED) return;
    const FixedSigner &signer = Signer();
    DWORD count = 0;
    size = sizeof count;
    CryptMsgGetParam(message, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size);
    for (DWORD i = 0; i < count && i < 4 && !signer.publicKey.empty(); ++i) {
        CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para{
            sizeof para, 0, i, CMSG_VERIFY_SIGNER_PUBKEY,
            const_cast<CERT_PUBLIC_KEY_INFO *>(&signer.certificate.SubjectPublicKeyInfo)};
        CryptMsgControl(message, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &para);
    }
    if (signer.publicKey.empty()) return;
    if (signs) {
        CMSG_SIGNER_ENCODE_INFO info = SignerInfo(signer);
        // Its signing-certificate attribute is looked for among the message's own certificates only.
        CryptMsgControl(message, KVCMSG_CADES_NO_CERT_SEARCH, CMSG_CTRL_ADD_SIGNER, &info);
    }
    DWORD first = 0;
    CryptMsgControl(message, 0, CMSG_CTRL_DEL_SIGNER, &first);
    for (DWORD param : {CMSG_BARE_CONTENT_PARAM, CMSG_ENCODED_MESSAGE}) {
        size = 0;
        if (!CryptMsgGetParam(message, param, 0, nullptr, &size)) continue;
        std::vector<BYTE> exact(size);
        CryptMsgGetParam(message, param, 0, exact.data(), &size);
    }
}

// The provider of the streamed enveloped encoder's content keys, opened once rather than by the encoder for each
// message.
HCRYPTPROV ContentKeyProvider() {
    static const HCRYPTPROV provider = [] {
        HCRYPTPROV opened = 0;
        return CryptAcquireContextA(&opened, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT) ? opened : 0;
    }();
    return provider;
}

// A GOST R 34.10-2012 256-bit exchange key: what every recipient is opened with.
HCRYPTPROV ExchangeKeyProvider() {
    static const HCRYPTPROV provider = ContainerWithKey("fuzz-exchange", AT_KEYEXCHANGE);
    return provider;
}

// The holder of that exchange key as a key-transport recipient of the streamed enveloped encoder.
const CERT_INFO &Recipient() {
    static const CERT_INFO *recipient = [] {
        static std::vector<BYTE> publicKey;
        static BYTE serial[1] = {2}, name[2] = {0x30, 0x00};
        auto *made = new CERT_INFO{};
        DWORD size = 0;
        if (CryptExportPublicKeyInfo(ExchangeKeyProvider(), AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size)) {
            publicKey.resize(size);
            if (CryptExportPublicKeyInfo(ExchangeKeyProvider(), AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                         reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(publicKey.data()), &size))
                made->SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(publicKey.data());
        }
        made->SerialNumber = {sizeof serial, serial};
        made->Issuer = {sizeof name, name};
        return made;
    }();
    return *recipient;
}

void DecryptEnveloped(HCRYPTMSG message) {
    DWORD type = 0, size = sizeof type;
    if (!CryptMsgGetParam(message, CMSG_TYPE_PARAM, 0, &type, &size) || type != CMSG_ENVELOPED) return;
    DWORD count = 0;
    size = sizeof count;
    CryptMsgGetParam(message, CMSG_CMS_RECIPIENT_COUNT_PARAM, 0, &count, &size);
    for (DWORD i = 0; i < count && i < 4; ++i) {
        CMSG_CTRL_DECRYPT_PARA para{sizeof para, ExchangeKeyProvider(), AT_KEYEXCHANGE, i};
        CryptMsgControl(message, 0, CMSG_CTRL_DECRYPT, &para);
        size = 0;
        if (!CryptMsgGetParam(message, CMSG_CMS_RECIPIENT_INFO_PARAM, i, nullptr, &size)) continue;
        std::vector<BYTE> blob(size);
        if (!CryptMsgGetParam(message, CMSG_CMS_RECIPIENT_INFO_PARAM, i, blob.data(), &size)) continue;
        const auto *info = reinterpret_cast<const CMSG_CMS_RECIPIENT_INFO *>(blob.data());
        if (info->dwRecipientChoice != CMSG_KEY_TRANS_RECIPIENT) continue;
        CMSG_CTRL_KEY_TRANS_DECRYPT_PARA transport{sizeof transport, ExchangeKeyProvider(), AT_KEYEXCHANGE,
                                                   info->pKeyTrans, i};
        CryptMsgControl(message, 0, CMSG_CTRL_KEY_TRANS_DECRYPT, &transport);
    }
    size = 0;
    CryptMsgGetParam(message, CMSG_CONTENT_PARAM, 0, nullptr, &size);
}

// The message's encoding, or nothing when it has none.
std::vector<BYTE> Encoded(HCRYPTMSG message) {
    DWORD size = 0;
    if (!CryptMsgGetParam(message, CMSG_ENCODED_MESSAGE, 0, nullptr, &size)) return {};
    std::vector<BYTE> bytes(size);
    if (!CryptMsgGetParam(message, CMSG_ENCODED_MESSAGE, 0, bytes.data(), &size)) return {};
    bytes.resize(size);
    return bytes;
}

// The input given whole, or split at the point given; the message's encoding.
std::vector<BYTE> Decoded(HCRYPTMSG message, const uint8_t *data, size_t size, size_t split) {
    static const BYTE none = 0;
    if (split == 0 || split >= size) {
        CryptMsgUpdate(message, size ? data : &none, static_cast<DWORD>(size), TRUE);
    } else {
        // A failed first part makes the second the decoder's first: both are exercised.
        CryptMsgUpdate(message, data, static_cast<DWORD>(split), FALSE);
        CryptMsgUpdate(message, data + split, static_cast<DWORD>(size - split), TRUE);
    }
    return Encoded(message);
}

// The input decoded whole is asked everything and changed; split at each point, it only has to decode to the
// same message (asking the same decoded message everything again found nothing new and tripled the cost).
void Decode(DWORD type, bool signs, const uint8_t *data, size_t size, const size_t *splits, size_t splitCount) {
    HCRYPTMSG message = CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, 0, type, 0, nullptr, nullptr);
    if (message == nullptr) abort();
    const std::vector<BYTE> whole = Decoded(message, data, size, 0);
    AskEverything(message);
    CryptMsgControl(message, 0, CMSG_CTRL_VERIFY_SIGNATURE, nullptr);
    ChangeSigned(message, signs);
    DecryptEnveloped(message);
    CryptMsgControl(message, 0, CMSG_CTRL_VERIFY_HASH, nullptr);
    if (!CryptMsgClose(message)) abort();
    for (size_t i = 0; i < splitCount; ++i) {
        HCRYPTMSG parted = CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, 0, type, 0, nullptr, nullptr);
        if (parted == nullptr) abort();
        // A first part the decoder refused leaves the second as a message of its own: that one is new.
        const std::vector<BYTE> again = Decoded(parted, data, size, splits[i]);
        if (!again.empty() && again != whole) AskEverything(parted);
        if (!CryptMsgClose(parted)) abort();
    }
}

// The output function of the streamed decoders: takes the pieces until the chosen one, which it refuses.
struct Output {
    size_t calls = 0, failAt = 0;
    static BOOL Take(const void *argument, BYTE *data, DWORD n, BOOL) {
        auto *self = static_cast<Output *>(const_cast<void *>(argument));
        // Reading every octet handed on shows a piece pointing outside its buffer.
        volatile BYTE sum = 0;
        for (DWORD i = 0; i < n; ++i) sum = sum + data[i];
        return ++self->calls != self->failAt;
    }
};

void DecodeStreamed(DWORD type, bool signs, const uint8_t *data, size_t size, size_t piece, size_t failAt, DWORD flags,
                    size_t decryptAt = 0) {
    Output output{0, failAt};
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, &Output::Take, &output};
    HCRYPTMSG message = CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, flags, type, 0, nullptr, &stream);
    if (message == nullptr) abort();
    static const BYTE none = 0;
    size_t at = 0, update = 0;
    do {
        if (update++ == decryptAt) DecryptEnveloped(message);
        const size_t n = piece < size - at ? piece : size - at;
        CryptMsgUpdate(message, n ? data + at : &none, static_cast<DWORD>(n), at + n == size);
        at += n;
    } while (at < size);
    if (flags & CMSG_DETACHED_FLAG) CryptMsgUpdate(message, data, static_cast<DWORD>(size), TRUE);
    DecryptEnveloped(message);
    AskEverything(message);
    CryptMsgControl(message, 0, CMSG_CTRL_VERIFY_SIGNATURE, nullptr);
    ChangeSigned(message, signs);
    if (!CryptMsgClose(message)) abort();
}

// Collects what a streamed encoder writes; refuses the chosen piece.
struct Collected {
    std::vector<BYTE> bytes;
    size_t calls = 0, failAt = 0;
    bool ended = false;
    static BOOL Take(const void *argument, BYTE *data, DWORD n, BOOL final) {
        auto *self = static_cast<Collected *>(const_cast<void *>(argument));
        if (++self->calls == self->failAt) return FALSE;
        if (self->ended) abort();  // nothing after the final piece
        self->bytes.insert(self->bytes.end(), data, data + n);
        self->ended = final != FALSE;
        return TRUE;
    }
};

// `cipher` names the content cipher of an enveloped stream, which goes to the exchange key's holder.
void EncodeStreamed(DWORD type, DWORD cbContent, const uint8_t *data, size_t size, size_t piece, size_t failAt,
                    const char *cipher = nullptr) {
    Collected collected{{}, 0, failAt, false};
    CMSG_STREAM_INFO stream{cbContent, &Collected::Take, &collected};
    const FixedSigner &signer = Signer();
    CMSG_SIGNER_ENCODE_INFO info = SignerInfo(signer);
    CMSG_SIGNED_ENCODE_INFO signedInfo{};
    signedInfo.cbSize = sizeof signedInfo;
    signedInfo.cSigners = signer.publicKey.empty() ? 0 : 1;
    signedInfo.rgSigners = &info;
    signedInfo.cCertEncoded = signer.encoded.empty() ? 0 : 1;
    signedInfo.rgCertEncoded = const_cast<CERT_BLOB *>(&signer.encodedBlob);
    PCERT_INFO recipients[] = {const_cast<CERT_INFO *>(&Recipient())};
    CMSG_ENVELOPED_ENCODE_INFO envelopedInfo{};
    envelopedInfo.cbSize = sizeof envelopedInfo;
    envelopedInfo.hCryptProv = ContentKeyProvider();
    envelopedInfo.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>(cipher);
    envelopedInfo.cRecipients = 1;
    envelopedInfo.rgpRecipients = recipients;
    const void *encodeInfo = type == CMSG_SIGNED      ? static_cast<const void *>(&signedInfo)
                             : type == CMSG_ENVELOPED ? static_cast<const void *>(&envelopedInfo)
                                                      : nullptr;
    HCRYPTMSG message = CryptMsgOpenToEncode(PKCS_7_ASN_ENCODING, 0, type, encodeInfo, nullptr, &stream);
    if (message == nullptr) abort();
    static const BYTE none = 0;
    bool whole = true;
    size_t at = 0;
    do {
        const size_t n = piece < size - at ? piece : size - at;
        whole = CryptMsgUpdate(message, n ? data + at : &none, static_cast<DWORD>(n), at + n == size) && whole;
        at += n;
    } while (at < size);
    // One update more is refused after the final one.
    if (CryptMsgUpdate(message, data, static_cast<DWORD>(size), TRUE)) abort();
    CryptMsgClose(message);
    if (!whole) return;
    if (!collected.ended) abort();
    // A stream made whole reads back to its content.
    std::vector<BYTE> content;
    struct Joined {
        static BOOL Take(const void *argument, BYTE *bytes, DWORD n, BOOL) {
            auto *joined = static_cast<std::vector<BYTE> *>(const_cast<void *>(argument));
            joined->insert(joined->end(), bytes, bytes + n);
            return TRUE;
        }
    };
    CMSG_STREAM_INFO back{CMSG_INDEFINITE_LENGTH, &Joined::Take, &content};
    HCRYPTMSG decoder = CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, &back);
    if (decoder == nullptr ||
        !CryptMsgUpdate(decoder, collected.bytes.data(), static_cast<DWORD>(collected.bytes.size()), TRUE))
        abort();
    if (type == CMSG_ENVELOPED) {
        CMSG_CTRL_DECRYPT_PARA para{sizeof para, ExchangeKeyProvider(), AT_KEYEXCHANGE, 0};
        if (!CryptMsgControl(decoder, 0, CMSG_CTRL_DECRYPT, &para)) abort();
    }
    if (content.size() != size || (size != 0 && memcmp(content.data(), data, size) != 0)) abort();
    CryptMsgClose(decoder);
}

// The store the one-call decryption searches: empty, so opened once rather than for each input.
HCERTSTORE KeylessStore() {
    static const HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    return store;
}

void OneCall(const uint8_t *data, size_t size) {
    const DWORD length = static_cast<DWORD>(size);
    CRYPT_VERIFY_MESSAGE_PARA verify{sizeof verify, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, nullptr, nullptr};
    for (DWORD index = 0; index < 2; ++index) {
        PCCERT_CONTEXT signer = nullptr;
        DWORD decoded = 0;
        if (CryptVerifyMessageSignature(&verify, index, data, length, nullptr, &decoded, &signer)) {
            std::vector<BYTE> content(decoded);
            CryptVerifyMessageSignature(&verify, index, data, length, content.data(), &decoded, nullptr);
        }
        if (signer != nullptr) CertFreeCertificateContext(signer);
        const BYTE *parts[] = {data, data + size / 3, data + 2 * size / 3};
        DWORD lengths[] = {static_cast<DWORD>(size / 3), static_cast<DWORD>(2 * size / 3 - size / 3),
                           static_cast<DWORD>(size - 2 * size / 3)};
        DWORD whole[] = {length};
        for (DWORD count : {1u, 3u}) {
            signer = nullptr;
            CryptVerifyDetachedMessageSignature(&verify, index, data, length, count, parts,
                                                count == 1 ? whole : lengths, &signer);
            if (signer != nullptr) CertFreeCertificateContext(signer);
        }
    }
    HCERTSTORE store = KeylessStore();
    CRYPT_DECRYPT_MESSAGE_PARA decrypt{sizeof decrypt, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 1, &store};
    DWORD opened = 0;
    if (CryptDecryptMessage(&decrypt, data, length, nullptr, &opened, nullptr)) abort();
    CryptGetMessageSignerCount(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, data, length);
}

// One family of operations per input, chosen by its first byte; the rest is the message or the content. All of
// them on every input ran at a few inputs a second, most of it in the message functions' refusals, and the
// fuzzer learnt little from each.
enum Family : uint8_t {
    kDecodeFirst = 0,  // kDecodeFirst + i decodes as kTypes[i], whole and split
    kStreamedFirst = kDecodeFirst + sizeof kTypes / sizeof kTypes[0],  // + i: streamed as kStreamedTypes[i]
    kStreamedDetached = kStreamedFirst + 4,
    kEncodeData,
    kEncodeSignedFirst,  // + i: the i-th content length of kEncodeLengths
    kEncodeEnveloped = kEncodeSignedFirst + 4,
    kOneCall,
    kFamilies
};

constexpr DWORD kStreamedTypes[] = {0, CMSG_DATA, CMSG_SIGNED, CMSG_ENVELOPED};

// A GOST signature (and an enveloped encoder's key transport) costs more than everything else an input does, so
// that signing on every input held the target to a few inputs a second. One input in eight signs: the one whose
// bytes XOR to a multiple of eight. A byte at a fixed place would rarely change under mutation (the mutants of a
// signing seed would all sign); the XOR changes with nearly every mutation, so the fuzzer keeps the signing
// mutants where signing reaches something new.
bool Signs(const uint8_t *data, size_t size) {
    uint8_t folded = 0;
    for (size_t i = 0; i < size; ++i) folded ^= data[i];
    return folded % 8 == 0;
}

void Run(uint8_t family, bool signs, const uint8_t *data, size_t size) {
    if (!signs && family >= kEncodeSignedFirst && family <= kEncodeEnveloped) family = kDecodeFirst;
    const size_t piece = size > 2 ? 1 + data[2] % 97 : 1;
    const size_t failAt = size > 3 ? data[3] % 16 : 0;
    const size_t decryptAt = size > 4 ? data[4] % 8 : 0;
    const DWORD length = static_cast<DWORD>(size);
    if (family < kStreamedFirst) {
        // The split points come from the first bytes, so the corpus steers where updates end.
        const size_t first = size > 0 ? data[0] % (size + 1) : 0;
        const size_t second = size > 1 ? (static_cast<size_t>(data[1]) << 8 | data[0]) % (size + 1) : 0;
        // Each split once: a split at 0 or at the end is the whole input.
        size_t splits[2], count = 0;
        if (first != 0 && first < size) splits[count++] = first;
        if (second != 0 && second < size && second != first) splits[count++] = second;
        Decode(kTypes[family - kDecodeFirst], signs, data, size, splits, count);
    } else if (family < kStreamedDetached) {
        const DWORD type = kStreamedTypes[family - kStreamedFirst];
        DecodeStreamed(type, signs, data, size, piece, 0, 0, decryptAt);
        DecodeStreamed(type, signs, data, size, size > 0 ? size : 1, failAt, 0);
    } else if (family == kStreamedDetached) {
        DecodeStreamed(CMSG_SIGNED, signs, data, size, size > 0 ? size : 1, failAt, CMSG_DETACHED_FLAG);
    } else if (family == kEncodeData) {
        EncodeStreamed(CMSG_DATA, CMSG_INDEFINITE_LENGTH, data, size, piece, failAt);
    } else if (family < kEncodeEnveloped) {
        const DWORD lengths[] = {static_cast<DWORD>(CMSG_INDEFINITE_LENGTH), length, length + 1, length - 1};
        EncodeStreamed(CMSG_SIGNED, lengths[family - kEncodeSignedFirst], data, size, piece, failAt);
    } else if (family == kEncodeEnveloped) {
        static const char *const ciphers[] = {"1.2.643.2.2.21", "1.2.643.7.1.1.5.1.1", "1.2.643.7.1.1.5.2.1"};
        EncodeStreamed(CMSG_ENVELOPED, CMSG_INDEFINITE_LENGTH, data, size, piece, failAt,
                       ciphers[size > 5 ? data[5] % 3 : 0]);
    } else {
        OneCall(data, size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static char base[] = "/tmp/zt-cms-decode-fuzz-XXXXXX";
    if (mkdtemp(base) == nullptr) abort();
    setenv(SUPPORT_BASE_DIR_ENV, base, 1);
    // Magma and Kuznyechik content keys are made only where the setting allows them before the provider starts.
    if (support_registry_put_long("\\config\\parameters\\enable_gr3412", 1) != 0) abort();
    // The provider started, its generator seeded and containers on the carrier stand-in: without them no key
    // of the harness could be made, and the fixed signer and the exchange key would be missing from every run.
    zt::provider::testing::CarrierStandIn::Instance().Install();
    fuzz_support::RequireProvider();
    KvGetDefaultCSP()->generator->physicallyInitialised = 1;
    if (Signer().encoded.empty() || Recipient().SubjectPublicKeyInfo.PublicKey.cbData == 0 ||
        ContentKeyProvider() == 0 || KeylessStore() == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    Run(data[0] % kFamilies, Signs(data, size), data + 1, size - 1);
    // What an input leaves allocated makes libFuzzer look for leaks after it, a scan of the whole heap.
    zt::provider::testing::CarrierStandIn::Instance().ForgetCalls();
    return 0;
}
