// The engine's provider as a CryptoAPI layer finds it: its function table by name, a verify-only context
// of provider type 80, random bytes, the provider's name, type and algorithms, then the release.
//
//   ZENTARO_BASE_DIR=/some/folder build/examples/verify_context
#include <dlfcn.h>

#include <cstdio>

#include <capi/cspi.h>
#include <support/lasterror.h>

namespace {

constexpr DWORD kVerifyContext = 0xF0000000u;
constexpr DWORD kProviderType = 80;

int fail(const char *step) {
    std::fprintf(stderr, "%s failed: 0x%08X\n", step, GetLastError());
    return 1;
}

}  // namespace

int main() {
    using Getter = const KvFunctionTable *(*)(void);
    auto getter = reinterpret_cast<Getter>(dlsym(RTLD_DEFAULT, "KvCSP_GetFunctionTable"));
    if (getter == nullptr) return fail("dlsym(KvCSP_GetFunctionTable)");
    const KvFunctionTable *provider = getter();

    char name[] = "Zentaro GOST R 34.10-2012 256 provider";
    VTableProvStruc description{};
    description.Version = 3;
    description.dwProvType = kProviderType;
    description.pszProvName = name;
    HCRYPTPROV_CSP context = 0;
    if (!provider->CPAcquireContext(&context, nullptr, kVerifyContext, &description)) return fail("CPAcquireContext");

    BYTE random[16];
    if (!provider->CPGenRandom(context, sizeof random, random)) return fail("CPGenRandom");
    std::printf("random bytes:");
    for (BYTE b : random) std::printf(" %02x", b);
    std::printf("\n");

    char shown[64];
    DWORD length = sizeof shown;
    if (!provider->CPGetProvParam(context, PP_NAME, reinterpret_cast<BYTE *>(shown), &length, 0))
        return fail("PP_NAME");
    DWORD type = 0;
    length = sizeof type;
    if (!provider->CPGetProvParam(context, PP_PROVTYPE, reinterpret_cast<BYTE *>(&type), &length, 0))
        return fail("PP_PROVTYPE");
    std::printf("provider: %s, type %u\n", shown, type);

    std::printf("algorithms:\n");
    PROV_ENUMALGS_EX algorithm{};
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        length = sizeof algorithm;
        if (!provider->CPGetProvParam(context, PP_ENUMALGS_EX, reinterpret_cast<BYTE *>(&algorithm), &length, flags))
            break;
        std::printf("  0x%04X %-20s %4u bits (%u-%u)  %s\n", algorithm.aiAlgid, algorithm.szName,
                    algorithm.dwDefaultLen, algorithm.dwMinLen, algorithm.dwMaxLen, algorithm.szLongName);
    }
    if (GetLastError() != ERROR_NO_MORE_ITEMS) return fail("PP_ENUMALGS_EX");

    if (!provider->CPReleaseContext(context, 0)) return fail("CPReleaseContext");
    std::printf("context released\n");
    return 0;
}
