// A carrier layer for tests: named containers kept in memory, opened, created, deleted and enumerated
// through the provider's carrier table, with every call recorded.
#pragma once

#include <map>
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
    // No recorded call, the containers kept: a process that calls for long, as a fuzz harness does, would
    // otherwise grow the record with every call.
    void ForgetCalls();
    // No container and no recorded call.
    void Reset();
    // The containers that exist, and seeding the store with one.
    std::set<std::string> Containers() const;
    void AddContainer(const std::string &name);
    // Carriers open now.
    int OpenCarriers() const;
    // The records the reader enumeration hands out, each as it is written (zero-separated fields); none puts
    // back the plain reader names.
    void SetReaderRecords(const std::vector<std::string> &records);

    // What a container keeps beside its name: private-key extensions (OID text, DER) in the order
    // written (a new value of an OID replaces the old one), the certificates of key specs 1 and 2, the
    // keys written by kcar_set_material (key spec -> algorithm) and whether it lies on a functional key
    // carrier.
    // A stored key: its algorithm, attribute flags, curve record and the shares of its masked private
    // and public materials as written (a test double keeps them as they came).
    struct Share {
        std::vector<BYTE> key, mask;
        DWORD keyChecksum = 0, maskChecksum = 0, maskType = 0;
        uint64_t flags = 0;
    };
    struct Key {
        ALG_ID algId = 0;
        DWORD flags = 0;
        const void *curve = nullptr;
        DWORD writeDigestParams = 0;
        Share privateShares, publicShares;
        // A key on a functional carrier's card: its public point and encryption parameter set.
        std::vector<BYTE> point;
        const KV_OID *cipherOid = nullptr;
    };
    struct Stored {
        std::vector<std::pair<std::string, std::vector<BYTE>>> extensions;
        std::map<DWORD, std::vector<BYTE>> certificates;
        std::map<DWORD, Key> keys;
        bool functional = false;
        // The PIN its keys are read under; empty for none.
        std::string pin;
    };
    Stored StoredOf(const std::string &name) const;
    void SetExtension(const std::string &name, const std::string &oid, const std::vector<BYTE> &der);
    void DeleteExtension(const std::string &name, const std::string &oid);
    void SetCertificate(const std::string &name, DWORD keySpec, const std::vector<BYTE> &der);
    void SetFunctional(const std::string &name, bool functional);
    void SetPin(const std::string &name, const std::string &pin);
    // Whether a certificate set on a key (KP_CERTIFICATE) is kept for kcar_get_certificate; by default it is
    // refused, as by a carrier that keeps none.
    void KeepCertificates(bool keep);
    // The card of a functional carrier: whether its generator needs a seed from outside and whether it takes
    // keys made outside; what the last key creation was given (seed length, a private key).
    void SetCard(bool badRng, bool takesKeys);
    struct CardCall {
        DWORD seedLength = 0;
        bool given = false;
    };
    CardCall LastCardCall() const;
    // Texts of the message catalogue (kcar_get_export_utf8_string); none by default.
    void SetMessage(DWORD message, const std::string &text);

private:
    CarrierStandIn();
    friend struct StandInAccess;

    KvCCarrierLayer layer_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::set<std::string> containers_;
    int openCarriers_ = 0;
    std::map<std::string, Stored> stored_;
    std::map<DWORD, std::string> messages_;
    std::vector<std::string> readerRecords_;
    bool badRng_ = false, takesKeys_ = false, keepsCertificates_ = false;
    DWORD lastSeedLength_ = 0;
    bool lastGiven_ = false;
};

}  // namespace zt::provider::testing
