// The process-wide table of loaded providers, as the tests look at it.
#pragma once

#include <cstddef>

#include "handles.h"

namespace zt::capi {

constexpr size_t kMaxProviders = 64;

// The entry bound under a provider name, or null.
const CSP_ENTRY *LoadedProvider(const char *name);
size_t LoadedProviderCount();

}  // namespace zt::capi
