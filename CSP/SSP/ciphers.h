// TLS versions and the package's cipher suites: the protocol bits of each role, the table of the eleven
// suites in the order of preference, suite lists, matching an offer, and the signature pairs.
#pragma once

#include <winapi/sspi.h>

namespace zt::ssp {

struct KvSSPContext;

// The client's ClientKeyExchange and the server's premaster extraction of a suite (key exchange).
using KeyExchangeSend = SECURITY_STATUS (*)(KvSSPContext *context);
using KeyExchangeExtract = SECURITY_STATUS (*)(KvSSPContext *context, const BYTE *data, DWORD length);

struct CipherSuite {
    WORD id;
    const wchar_t *name;
    ALG_ID hash;
    ALG_ID prf;
    ALG_ID cipher;
    const char *cipherParameters;
    DWORD mode;
    DWORD padding;
    DWORD blockSize;
    DWORD ivSize;
    DWORD keyBits;
    DWORD ivWithKey;
    ALG_ID mac;
    ALG_ID macHash;
    DWORD macSize;
    ALG_ID finishedPrf;
    ALG_ID exchangeKey;
    DWORD blockRecords;
    DWORD continuingStream;
    DWORD runningMac;
    DWORD reversedSignatures;
    DWORD noMacObject;
    DWORD finishedLength;
    DWORD minimumVersion;
    DWORD certificateTypeCount;
    BYTE certificateTypes[16];
    DWORD sigpairBytes;
    BYTE sigpairs[16];
    KeyExchangeSend send;  // set by the key exchange
    KeyExchangeExtract extract;
};

constexpr size_t kCipherCount = 11;
extern const CipherSuite g_ciphers[kCipherCount];

// A suite list: a count byte followed by that many indexes into g_ciphers.
using SuiteList = const BYTE *;

// Signature-pair bits kept per session.
enum : BYTE { kSigpairGost2001 = 1, kSigpairGost2012_256 = 2, kSigpairGost2012_512 = 4, kSigpairRsa = 8 };

DWORD read_supported_tls_version_list(DWORD *protocols);
DWORD downgrade_tls_version(DWORD usable, DWORD start);
BOOL check_gr3412_support(HCRYPTPROV provider);
DWORD convert_proto_rec_to_sp(DWORD version, BOOL server);
DWORD convert_proto_sp_to_rec(DWORD protocol);
DWORD get_cipher_count();
SuiteList get_all_ciphers();
const CipherSuite *get_cipher_by_id(SuiteList list, DWORD id);
const CipherSuite *match_cipher(SuiteList list, const void *offered, DWORD count, BOOL ownPreference, BOOL nativeOrder,
                                DWORD version);
void set_enabled_sigpairs_by_cipher(BYTE *bits, const CipherSuite *suite);
BOOL is_sigpair_allowed(const CipherSuite *suite, BYTE hash, BYTE signature);
// The signature-pair bit of a pair's two bytes (RFC 9189's 08 40 and 08 41 included), 0 for any other pair.
BYTE SigpairBitOf(BYTE hash, BYTE signature);
BOOL get_sigpair_word_from_algid(ALG_ID hash, ALG_ID signature, WORD *word);
DWORD get_verify_hash_count();
DWORD get_verify_sign_count();
BOOL is_client_version_too_old(const KvSSPContext *context, DWORD id);

// Whether a suite is one of the RSA suites (the foreign ones).
bool IsRsaSuite(DWORD id);

}  // namespace zt::ssp
