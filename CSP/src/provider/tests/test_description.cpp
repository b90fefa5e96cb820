// The description of the calling provider for the tests, apart from the contexts, so that the tests of layers
// that link the provider without its carrier stand-in take it too.
#include "provider_contexts.h"

namespace zt::provider::testing {

VTableProvStruc TestDescription(DWORD type, const char *name, DWORD version) {
    VTableProvStruc description{};
    description.Version = version;
    description.dwProvType = type;
    description.pszProvName = const_cast<char *>(name);
    return description;
}

}  // namespace zt::provider::testing
