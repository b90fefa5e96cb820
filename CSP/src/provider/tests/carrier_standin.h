// A carrier layer for tests: named containers kept in memory, opened, created, deleted and enumerated
// through the provider's carrier table, with every call recorded.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "provider/kcar.h"

namespace zt::provider::testing {

class CarrierStandIn {
public:
    // The one stand-in of the process; Install puts its table in force, Uninstall restores "no carrier layer".
    static CarrierStandIn &Instance();
    void Install();
    void Uninstall();
    const KvCCarrierLayer *Layer() const { return &layer_; }

    // The kcar_* functions called so far, by name, in order.
    std::vector<std::string> Calls() const;
    // No container and no recorded call.
    void Reset();
    // The containers that exist, and seeding the store with one.
    std::set<std::string> Containers() const;
    void AddContainer(const std::string &name);
    // Carriers open now.
    int OpenCarriers() const;

private:
    CarrierStandIn();
    friend struct StandInAccess;

    KvCCarrierLayer layer_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::set<std::string> containers_;
    int openCarriers_ = 0;
};

}  // namespace zt::provider::testing
