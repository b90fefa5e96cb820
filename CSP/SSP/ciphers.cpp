// The suite table and the small functions over it.
#include "ciphers.h"

#include <cstring>
#include <mutex>
#include <string>

#include <support/registry.h>
#include <winapi/alg_id.h>
#include <zovivira/capi.h>

#include "records.h"
#include "trace.h"

namespace zt::ssp {

// clang-format off
const CipherSuite g_ciphers[kCipherCount] = {
    {0xC101, L"TLS_GOSTR341112_256_WITH_MAGMA_CTR_OMAC", CALG_GR3411_2012_256, CALG_TLS1PRF_2012,
     CALG_GR3412_2015_M, nullptr, 0x20, 0, 0, 4, 256, 1, CALG_GR3413_2015_M_IMIT, CALG_GR3412_2015_M, 8,
     CALG_TLS1PRF_2012, CALG_KEXP15_MAGMA, 0, 0, 0, 0, 1, 32, 0x0303,
     2, {0xEE, 0xEF}, 10, {0x08, 0x40, 0x08, 0x41, 0xEE, 0xEE, 0xEF, 0xEF, 0xED, 0xED}, nullptr, nullptr},
    {0xC100, L"TLS_GOSTR341112_256_WITH_KUZNYECHIK_CTR_OMAC", CALG_GR3411_2012_256, CALG_TLS1PRF_2012,
     CALG_GR3412_2015_K, nullptr, 0x20, 0, 0, 8, 256, 1, CALG_GR3413_2015_K_IMIT, CALG_GR3412_2015_K, 16,
     CALG_TLS1PRF_2012, CALG_KEXP15_KUZNYECHIK, 0, 0, 0, 0, 1, 32, 0x0303,
     2, {0xEE, 0xEF}, 10, {0x08, 0x40, 0x08, 0x41, 0xEE, 0xEE, 0xEF, 0xEF, 0xED, 0xED}, nullptr, nullptr},
    // The registry gives the plain name to 0xC102, a suite of its own that this table does not hold; a session
    // on 0xFF85 reported under it would send a user looking for the wrong code point.
    {0xFF85, L"TLS_GOSTR341112_256_WITH_28147_CNT_IMIT_LEGACY", CALG_GR3411_2012_256, CALG_TLS1PRF_2012, CALG_G28147,
     "1.2.643.7.1.2.5.1.1", 3, 0, 0, 8, 256, 1, CALG_G28147_IMIT, CALG_G28147, 4, CALG_TLS1PRF_2012,
     CALG_SIMPLE_EXPORT, 0, 1, 1, 0, 0, 0, 0x0301,
     3, {0x16, 0xEE, 0xEF}, 6, {0xEE, 0xEE, 0xEF, 0xEF, 0xED, 0xED}, nullptr, nullptr},
    {0x0081, L"TLS_GOSTR341001_WITH_28147_CNT_IMIT", CALG_GR3411, CALG_TLS1PRF, CALG_G28147, "1.2.643.2.2.31.1", 3,
     0, 0, 8, 256, 1, CALG_G28147_IMIT, CALG_G28147, 4, CALG_TLS1PRF, CALG_SIMPLE_EXPORT, 0, 1, 1, 0, 0, 0, 0x0301,
     3, {0x16, 0xEE, 0xEF}, 6, {0xEE, 0xEE, 0xEF, 0xEF, 0xED, 0xED}, nullptr, nullptr},
    {0x0032, L"TLS_GOST_R_3410_WITH_28147_LEGACY", CALG_GR3411, CALG_TLS1PRF, CALG_G28147, "1.2.643.2.2.31.1", 4,
     0, 0, 8, 256, 1, CALG_G28147_IMIT, CALG_G28147, 4, CALG_TLS1PRF, CALG_SIMPLE_EXPORT, 0, 1, 0, 0, 0, 0, 0x0301,
     1, {0x16}, 2, {0xED, 0xED}, nullptr, nullptr},
    {0x0031, L"TLS_GOST_R_3410_WITH_28147_LEGACY", CALG_GR3411, CALG_TLS1PRF, CALG_G28147, "1.2.643.2.2.31.1", 4,
     0, 0, 8, 256, 1, CALG_G28147_IMIT, CALG_G28147, 4, CALG_TLS1PRF, CALG_SIMPLE_EXPORT, 0, 1, 0, 0, 0, 0, 0x0301,
     1, {0x16}, 2, {0xED, 0xED}, nullptr, nullptr},
    {0x003D, L"TLS_RSA_WITH_AES_256_CBC_SHA256", 0, 0, CALG_AES_256, nullptr, 1, 6, 16, 16, 256, 0, CALG_HMAC,
     CALG_SHA_256, 32, CALG_TLS1PRF, CALG_RSA_KEYX, 1, 0, 0, 1, 0, 0, 0x0303, 1, {0x01}, 2, {0x02, 0x01}, nullptr,
     nullptr},
    {0x003C, L"TLS_RSA_WITH_AES_128_CBC_SHA256", 0, 0, CALG_AES_128, nullptr, 1, 6, 16, 16, 128, 0, CALG_HMAC,
     CALG_SHA_256, 32, CALG_TLS1PRF, CALG_RSA_KEYX, 1, 0, 0, 1, 0, 0, 0x0303, 1, {0x01}, 2, {0x02, 0x01}, nullptr,
     nullptr},
    {0x0035, L"TLS_RSA_WITH_AES_256_CBC_SHA", 0, 0, CALG_AES_256, nullptr, 1, 6, 16, 16, 256, 0, CALG_HMAC,
     CALG_SHA1, 20, CALG_TLS1PRF, CALG_RSA_KEYX, 1, 0, 0, 1, 0, 0, 0x0301, 1, {0x01}, 2, {0x02, 0x01}, nullptr,
     nullptr},
    {0x002F, L"TLS_RSA_WITH_AES_128_CBC_SHA", 0, 0, CALG_AES_128, nullptr, 1, 6, 16, 16, 128, 0, CALG_HMAC,
     CALG_SHA1, 20, CALG_TLS1PRF, CALG_RSA_KEYX, 1, 0, 0, 1, 0, 0, 0x0301, 1, {0x01}, 2, {0x02, 0x01}, nullptr,
     nullptr},
    {0x000A, L"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0, 0, CALG_3DES, nullptr, 1, 6, 8, 8, 112, 0, CALG_HMAC, CALG_SHA1,
     20, CALG_TLS1PRF, CALG_RSA_KEYX, 1, 0, 0, 1, 0, 0, 0x0301, 1, {0x01}, 2, {0x02, 0x01}, nullptr, nullptr},
};
// clang-format on

namespace {

struct SigpairCode {
    BYTE code;
    ALG_ID algId;
};
const SigpairCode kHashCodes[] = {
    {0xED, CALG_GR3411},  {0xEE, CALG_GR3411_2012_256}, {0xEF, CALG_GR3411_2012_512}, {0x02, CALG_SHA1},
    {0x03, CALG_SHA_224}, {0x04, CALG_SHA_256},         {0x05, CALG_SHA_384},         {0x06, CALG_SHA_512},
};
const SigpairCode kSignatureCodes[] = {
    {0xED, CALG_GR3410EL}, {0xEE, CALG_GR3410EL_12_256}, {0xEF, CALG_GR3410EL_12_512},
    {0x01, CALG_RSA_KEYX}, {0x02, CALG_DSS_SIGN},        {0x03, CALG_ECDSA},
};

struct VersionBits {
    const char *name;
    DWORD client;
    DWORD server;
};
const VersionBits kVersions[] = {
    {"TLS 1.0", 0xAA, 0x55},
    {"TLS 1.1", SP_PROT_TLS1_1_CLIENT, SP_PROT_TLS1_1_SERVER},
    {"TLS 1.2", SP_PROT_TLS1_2_CLIENT, SP_PROT_TLS1_2_SERVER},
};

bool Enabled(const char *version, const char *role) {
    const std::string path = std::string("\\config\\parameters\\Protocols\\") + version + "\\" + role + "\\Enabled";
    long value = 0;
    return support_registry_get_long(path.c_str(), &value) != 0 || value != 0;
}

WORD OfferedId(const void *offered, DWORD index, BOOL nativeOrder) {
    if (nativeOrder) return static_cast<const WORD *>(offered)[index];
    const BYTE *bytes = static_cast<const BYTE *>(offered) + 2 * index;
    return static_cast<WORD>(bytes[0] << 8 | bytes[1]);
}

bool Acceptable(const CipherSuite &suite, WORD id, DWORD version) {
    return suite.id == id && (version == 0 || suite.minimumVersion <= version);
}

}  // namespace

bool IsRsaSuite(DWORD id) { return id == 0x003D || id == 0x003C || id == 0x0035 || id == 0x002F || id == 0x000A; }

DWORD read_supported_tls_version_list(DWORD *protocols) {
    DWORD bits = 0;
    for (const VersionBits &version : kVersions) {
        if (Enabled(version.name, "Client")) bits |= version.client;
        if (Enabled(version.name, "Server")) bits |= version.server;
    }
    if (protocols != nullptr) *protocols = bits;
    return bits;
}

DWORD downgrade_tls_version(DWORD usable, DWORD start) {
    DWORD bit = start;
    while (bit != 0 && (usable & bit) == 0) bit /= 4;
    if (bit >= SP_PROT_TLS1_0_SERVER) return bit;
    if (bit & (SP_PROT_PCT1_SERVER | SP_PROT_SSL2_SERVER | SP_PROT_SSL3_SERVER)) return SP_PROT_TLS1_0_SERVER;
    if (bit & (SP_PROT_PCT1_CLIENT | SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT)) return SP_PROT_TLS1_0_CLIENT;
    return 0xFFFFFFFFu;
}

BOOL check_gr3412_support(HCRYPTPROV provider) {
    HCRYPTPROV own = 0;
    if (provider == 0) {
        if (!CryptAcquireContextA(&own, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT)) return FALSE;
        provider = own;
    }
    BOOL found = FALSE;
    BYTE entry[1024];
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        DWORD size = sizeof entry;
        if (!CryptGetProvParam(provider, PP_ENUMALGS, entry, &size, flags) || size < sizeof(ALG_ID)) break;
        ALG_ID algId = 0;
        std::memcpy(&algId, entry, sizeof algId);
        if (algId == CALG_GR3412_2015_M || algId == CALG_GR3412_2015_K) {
            found = TRUE;
            break;
        }
    }
    if (own != 0) CryptReleaseContext(own, 0);
    return found;
}

DWORD convert_proto_rec_to_sp(DWORD version, BOOL server) {
    switch (version) {
    case 0x0001:
    case 0x0002:
    case 0x0300:
    case 0x0301:
        return server ? SP_PROT_TLS1_0_SERVER : SP_PROT_TLS1_0_CLIENT;
    case 0x0302:
        return server ? SP_PROT_TLS1_1_SERVER : SP_PROT_TLS1_1_CLIENT;
    case 0x0303:
        return server ? SP_PROT_TLS1_2_SERVER : SP_PROT_TLS1_2_CLIENT;
    default:
        return 0xFFFFFFFFu;
    }
}

DWORD convert_proto_sp_to_rec(DWORD protocol) {
    if (protocol != 0 && (protocol & ~0xFFu) == 0 && (protocol & (protocol - 1)) == 0) return 0x0301;
    if (protocol == SP_PROT_TLS1_1_SERVER || protocol == SP_PROT_TLS1_1_CLIENT) return 0x0302;
    if (protocol == SP_PROT_TLS1_2_SERVER || protocol == SP_PROT_TLS1_2_CLIENT) return 0x0303;
    return 0xFFFFFFFFu;
}

DWORD get_cipher_count() { return kCipherCount; }

SuiteList get_all_ciphers() {
    static BYTE list[kCipherCount + 1];
    static std::once_flag once;
    std::call_once(once, [] {
        list[0] = kCipherCount;
        for (size_t i = 0; i < kCipherCount; ++i) list[i + 1] = static_cast<BYTE>(i);
    });
    return list;
}

const CipherSuite *get_cipher_by_id(SuiteList list, DWORD id) {
    if (list == nullptr) return nullptr;
    for (BYTE i = 0; i < list[0]; ++i) {
        const BYTE index = list[i + 1];
        if (index < kCipherCount && g_ciphers[index].id == id) return &g_ciphers[index];
    }
    return nullptr;
}

const CipherSuite *match_cipher(SuiteList list, const void *offered, DWORD count, BOOL ownPreference, BOOL nativeOrder,
                                DWORD version) {
    if (list == nullptr || offered == nullptr) return nullptr;
    if (ownPreference) {
        for (BYTE i = 0; i < list[0]; ++i) {
            const CipherSuite &suite = g_ciphers[list[i + 1]];
            for (DWORD o = 0; o < count; ++o)
                if (Acceptable(suite, OfferedId(offered, o, nativeOrder), version)) return &suite;
        }
        return nullptr;
    }
    for (DWORD o = 0; o < count; ++o) {
        const WORD id = OfferedId(offered, o, nativeOrder);
        for (BYTE i = 0; i < list[0]; ++i)
            if (Acceptable(g_ciphers[list[i + 1]], id, version)) return &g_ciphers[list[i + 1]];
    }
    return nullptr;
}

void set_enabled_sigpairs_by_cipher(BYTE *bits, const CipherSuite *suite) {
    if (bits == nullptr || suite == nullptr) return;
    switch (suite->id) {
    case 0x0031:
    case 0x0032:
    case 0x0081:
    case 0xFF85:
        *bits |= kSigpairGost2001 | kSigpairGost2012_256 | kSigpairGost2012_512;
        break;
    case 0xC100:
    case 0xC101:
        *bits |= kSigpairGost2012_256 | kSigpairGost2012_512;
        break;
    default:
        if (IsRsaSuite(suite->id)) *bits |= kSigpairRsa;
    }
}

BOOL is_sigpair_allowed(const CipherSuite *suite, BYTE hash, BYTE signature) {
    if (suite == nullptr) return FALSE;
    for (DWORD at = 0; at + 1 < suite->sigpairBytes; at += 2)
        if (suite->sigpairs[at] == hash && suite->sigpairs[at + 1] == signature) return TRUE;
    return FALSE;
}

BYTE SigpairBitOf(BYTE hash, BYTE signature) {
    if (hash == 0xED && signature == 0xED) return kSigpairGost2001;
    if ((hash == 0xEE && signature == 0xEE) || (hash == 0x08 && signature == 0x40)) return kSigpairGost2012_256;
    if ((hash == 0xEF && signature == 0xEF) || (hash == 0x08 && signature == 0x41)) return kSigpairGost2012_512;
    if (hash == 0x02 && signature == 0x01) return kSigpairRsa;
    return 0;
}

BOOL get_sigpair_word_from_algid(ALG_ID hash, ALG_ID signature, WORD *word) {
    BYTE hashCode = 0, signatureCode = 0;
    bool signatureFound = false;
    for (const SigpairCode &code : kHashCodes)
        if (code.algId == hash) hashCode = code.code;
    for (const SigpairCode &code : kSignatureCodes)
        if (code.algId == signature) {
            signatureCode = code.code;
            signatureFound = true;
        }
    if (hashCode == 0 || !signatureFound) return FALSE;
    if (word != nullptr) *word = static_cast<WORD>(hashCode << 8 | signatureCode);
    return TRUE;
}

DWORD get_verify_hash_count() { return sizeof kHashCodes / sizeof kHashCodes[0]; }
DWORD get_verify_sign_count() { return sizeof kSignatureCodes / sizeof kSignatureCodes[0]; }

BOOL is_client_version_too_old(const KvSSPContext *context, DWORD id) {
    if (context == nullptr || context->session == nullptr) return FALSE;
    if (context->session->offeredVersion <= 0x0300 && IsRsaSuite(id)) {
        TraceError(__func__, " RSA suites only supported at TLS >= 1.0");
        return TRUE;
    }
    return FALSE;
}

}  // namespace zt::ssp
