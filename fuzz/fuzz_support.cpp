#include "fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>

#include <provider/provider.h>
#include <zovivira/capi.h>

namespace fuzz_support {

void RequireProvider() {
    // The provider registers itself from an object of a static library that the linker leaves out unless
    // something names it: naming the getter here keeps it in every harness that calls this.
    if (KvCSP_GetFunctionTable() == nullptr) abort();
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextA(&provider, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT)) {
        fprintf(stderr, "fuzz: the engine's provider does not open (error 0x%08X)\n",
                static_cast<unsigned>(GetLastError()));
        abort();
    }
    CryptReleaseContext(provider, 0);
}

}  // namespace fuzz_support
