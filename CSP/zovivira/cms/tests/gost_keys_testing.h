// What the GOST content-key tests share: a provider that makes GOST R 34.12-2015 keys and named containers
// on the carrier stand-in.
#pragma once

#include <gtest/gtest.h>

#include <support/registry.h>

#include "carrier_standin.h"
#include "provider/provider.h"
#include <random/prsg.h>

namespace zt::cms::testing {

// In a fresh process, before the provider starts: Magma and Kuznyechik keys are made only where the setting
// allows them.
inline void StartProviderWithGr3412() {
    ASSERT_EQ(support_registry_put_long("\\config\\parameters\\enable_gr3412", 1), 0u);
    ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
}

// The carrier stand-in, installed once a process, under a seeded provider (only such a provider stores keys).
inline void InstallCarrier() {
    static bool installed = false;
    if (installed) return;
    zt::provider::testing::CarrierStandIn::Instance().Install();
    KvGetDefaultCSP()->generator->physicallyInitialised = 1;
    installed = true;
}

}  // namespace zt::cms::testing
