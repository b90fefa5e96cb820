// The in-memory carrier layer of the tests.
#include "carrier_standin.h"

#include <algorithm>
#include <cstring>

#include <winapi/errors.h>

namespace zt::provider::testing {

namespace {

constexpr DWORD kNewKeyset = 0x8;
constexpr DWORD kDeleteKeyset = 0x10;
constexpr DWORD kVerifyFloor = 0x10000000;
constexpr DWORD kMaxNameLength = 656;
constexpr DWORD kStillInUse = 32;
const char *const kReaders[] = {"HDIMAGE", "MEMORY"};
const int kLayerContext = 0;

// An open carrier: the name of its container.
struct Carrier {
    std::string name;
};
// An enumeration: its entries and the next position.
struct Enumeration {
    std::vector<std::string> entries;
    size_t next = 0;
};

}  // namespace

struct StandInAccess {
    static CarrierStandIn &S() { return CarrierStandIn::Instance(); }
    static void Record(const char *call) {
        std::lock_guard<std::mutex> lock(S().mutex_);
        S().calls_.emplace_back(call);
    }
    static BOOL Fail(_KV_CALL_CTX_ *ctx, DWORD code) {
        rSetLastError(ctx, code);
        return FALSE;
    }
    static DWORD Next(Enumeration *e, KvCBuffer *buffer) {
        if (e->next >= e->entries.size()) return ERROR_NO_MORE_ITEMS;
        const std::string &entry = e->entries[e->next++];
        if (buffer->length < entry.size() + 1) return ERROR_MORE_DATA;
        std::memcpy(buffer->data, entry.c_str(), entry.size() + 1);
        buffer->length = static_cast<DWORD>(entry.size() + 1);
        return 0;
    }

    static void *Init(_KV_CALL_CTX_ *) {
        Record("kcar_init");
        return const_cast<int *>(&kLayerContext);
    }
    static void Done(_KV_CALL_CTX_ *, void *) { Record("kcar_done"); }

    static BOOL Open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, const char *name, DWORD flags, void **carrier) {
        Record("kcar_open");
        *carrier = nullptr;
        if (name == nullptr) return Fail(ctx, NTE_BAD_KEYSET);
        std::lock_guard<std::mutex> lock(S().mutex_);
        std::set<std::string> &containers = S().containers_;
        const bool exists = containers.count(name) != 0;
        if (flags < kVerifyFloor && (flags & kDeleteKeyset) != 0) {
            if (!exists) return Fail(ctx, NTE_BAD_KEYSET);
            containers.erase(name);
            return TRUE;
        }
        if (flags < kVerifyFloor && (flags & kNewKeyset) != 0) {
            if (exists) return Fail(ctx, NTE_EXISTS);
            containers.insert(name);
        } else if (!exists) {
            return Fail(ctx, NTE_BAD_KEYSET);
        }
        *carrier = new Carrier{name};
        ++S().openCarriers_;
        return TRUE;
    }

    // 32 while another context still has the same container open, else 0.
    static DWORD Close(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, void *carrier) {
        Record("kcar_close");
        std::lock_guard<std::mutex> lock(S().mutex_);
        delete static_cast<Carrier *>(carrier);
        return --S().openCarriers_ > 0 ? kStillInUse : 0;
    }

    static BOOL Name(_KV_CALL_CTX_ *ctx, void *carrier, DWORD *length, char *buffer) {
        Record("kcar_get_container_name");
        const std::string &name = static_cast<Carrier *>(carrier)->name;
        const DWORD needed = static_cast<DWORD>(name.size() + 1);
        if (*length < needed) {
            *length = needed;
            return Fail(ctx, ERROR_MORE_DATA);
        }
        std::memcpy(buffer, name.c_str(), needed);
        *length = needed;
        return TRUE;
    }

    static BOOL UniqueName(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, void *carrier, char **text) {
        Record("kcar_get_unique_name");
        if (carrier == nullptr) return Fail(ctx, NTE_BAD_UID);
        const std::string unique = "MEMORY\\" + static_cast<Carrier *>(carrier)->name;
        *text = static_cast<char *>(rAllocMemory(ctx, unique.size() + 1, KV_POOL_DATA));
        if (*text == nullptr) return FALSE;
        std::memcpy(*text, unique.c_str(), unique.size() + 1);
        return TRUE;
    }

    static DWORD OpenReaderList(_KV_CALL_CTX_ *, void **list) {
        Record("kcar_open_rdr_list");
        *list = const_cast<int *>(&kLayerContext);
        return 0;
    }
    static void CloseReaderList(_KV_CALL_CTX_ *, void *) { Record("kcar_close_rdr_list"); }

    static DWORD ContainersMaxLength(DWORD) {
        Record("kcar_enum_containers_get_maxlen");
        return kMaxNameLength;
    }
    static DWORD OpenContainers(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, void *, const char *, void **enumeration,
                                DWORD *maxLength, DWORD) {
        Record("kcar_enum_containers_open");
        std::lock_guard<std::mutex> lock(S().mutex_);
        auto *e = new Enumeration;
        e->entries.assign(S().containers_.begin(), S().containers_.end());
        *enumeration = e;
        *maxLength = kMaxNameLength;
        return 0;
    }
    static DWORD NextContainer(_KV_CALL_CTX_ *, void *enumeration, KvCBuffer *buffer) {
        Record("kcar_enum_containers_next");
        return Next(static_cast<Enumeration *>(enumeration), buffer);
    }
    static void CloseContainers(_KV_CALL_CTX_ *, void *enumeration) {
        Record("kcar_enum_containers_close");
        delete static_cast<Enumeration *>(enumeration);
    }

    static DWORD ReadersMaxLength() {
        Record("kcar_get_enum_readers_maxlen");
        return 256;
    }
    static DWORD OpenReaders(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, void *, void **enumeration, DWORD,
                             DWORD *maxLength) {
        Record("kcar_enum_readers_open");
        *enumeration = new Enumeration{{std::begin(kReaders), std::end(kReaders)}, 0};
        *maxLength = 256;
        return 0;
    }
    static DWORD NextReader(_KV_CALL_CTX_ *, void *enumeration, const char *, KvCBuffer *buffer) {
        Record("kcar_enum_readers_next");
        return Next(static_cast<Enumeration *>(enumeration), buffer);
    }
    static void CloseReaders(_KV_CALL_CTX_ *, void *enumeration) {
        Record("kcar_enum_readers_close");
        delete static_cast<Enumeration *>(enumeration);
    }
};

CarrierStandIn::CarrierStandIn() : layer_(*KvCNoCarrierLayer()) {
    using A = StandInAccess;
    layer_.kcar_init = A::Init;
    layer_.kcar_done = A::Done;
    layer_.kcar_open = A::Open;
    layer_.kcar_close = A::Close;
    layer_.kcar_get_container_name = A::Name;
    layer_.kcar_get_unique_name = A::UniqueName;
    layer_.kcar_open_rdr_list = A::OpenReaderList;
    layer_.kcar_close_rdr_list = A::CloseReaderList;
    layer_.kcar_enum_containers_get_maxlen = A::ContainersMaxLength;
    layer_.kcar_enum_containers_open = A::OpenContainers;
    layer_.kcar_enum_containers_next = A::NextContainer;
    layer_.kcar_enum_containers_close = A::CloseContainers;
    layer_.kcar_get_enum_readers_maxlen = A::ReadersMaxLength;
    layer_.kcar_enum_readers_open = A::OpenReaders;
    layer_.kcar_enum_readers_next = A::NextReader;
    layer_.kcar_enum_readers_close = A::CloseReaders;
}

CarrierStandIn &CarrierStandIn::Instance() {
    static CarrierStandIn standIn;
    return standIn;
}

void CarrierStandIn::Install() { KvCInstallCarrierLayer(&layer_); }
void CarrierStandIn::Uninstall() { KvCInstallCarrierLayer(nullptr); }

std::vector<std::string> CarrierStandIn::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void CarrierStandIn::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    containers_.clear();
}

std::set<std::string> CarrierStandIn::Containers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return containers_;
}

void CarrierStandIn::AddContainer(const std::string &name) {
    std::lock_guard<std::mutex> lock(mutex_);
    containers_.insert(name);
}

int CarrierStandIn::OpenCarriers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return openCarriers_;
}

}  // namespace zt::provider::testing
