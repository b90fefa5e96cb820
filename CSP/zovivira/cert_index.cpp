#include "cert_index.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "cert_elements.h"
#include "cert_stores.h"

namespace zt::capi {

namespace {

constexpr size_t kValues = static_cast<size_t>(IndexedValue::count);

// Open addressing with linear probing: 16 bytes a slot, at most three quarters full.
struct Slot {
    uint64_t key = 0;
    CertEncoded *element = nullptr;
};

class Table {
public:
    void insert(uint64_t key, CertEncoded *element) {
        if ((count_ + 1) * 4 > slots_.size() * 3) grow();
        place(key, element);
        ++count_;
    }

    template <class Visit>
    void candidates(uint64_t key, Visit &&visit) const {
        if (slots_.empty()) return;
        const size_t mask = slots_.size() - 1;
        for (size_t at = Mix(key) & mask; slots_[at].element != nullptr; at = (at + 1) & mask)
            if (slots_[at].key == key) visit(slots_[at].element);
    }

    // Takes the element's entry out, moving later entries of its probe run back into the hole so that
    // every lookup still reaches them without tombstones.
    void erase(uint64_t key, CertEncoded *element) {
        if (slots_.empty()) return;
        const size_t mask = slots_.size() - 1;
        size_t hole = Mix(key) & mask;
        while (slots_[hole].element != nullptr && slots_[hole].element != element) hole = (hole + 1) & mask;
        if (slots_[hole].element == nullptr) return;
        for (size_t at = (hole + 1) & mask; slots_[at].element != nullptr; at = (at + 1) & mask) {
            const size_t home = Mix(slots_[at].key) & mask;
            if (((at - home) & mask) < ((at - hole) & mask)) continue;  // its home lies past the hole
            slots_[hole] = slots_[at];
            hole = at;
        }
        slots_[hole] = {};
        --count_;
    }

private:
    static size_t Mix(uint64_t key) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 16); }

    void place(uint64_t key, CertEncoded *element) {
        const size_t mask = slots_.size() - 1;
        size_t at = Mix(key) & mask;
        while (slots_[at].element != nullptr) at = (at + 1) & mask;
        slots_[at] = {key, element};
    }

    void grow() {
        std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
        old.swap(slots_);
        for (const Slot &slot : old)
            if (slot.element != nullptr) place(slot.key, slot.element);
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
};

// The table of one find type and how far down the list it reaches.
struct Coverage {
    Table table;
    std::vector<CertEncoded *> added;  // newer than everything covered, not yet keyed
    CertEncoded *last = nullptr;  // the last element of the covered prefix; null before the first
    bool complete = false;
};

uint64_t Fnv(const BYTE *data, DWORD length) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (DWORD i = 0; i < length; ++i) hash = (hash ^ data[i]) * 0x100000001B3ull;
    return hash;
}

DWORD PropertyOf(IndexedValue value) {
    switch (value) {
    case IndexedValue::sha1:
        return CERT_SHA1_HASH_PROP_ID;
    case IndexedValue::md5:
        return CERT_MD5_HASH_PROP_ID;
    case IndexedValue::keyIdentifier:
        return CERT_KEY_IDENTIFIER_PROP_ID;
    default:
        return 0;
    }
}

// The element's key, computing and keeping its property or decoded information as a find would;
// false for an element that has no such value (no find of the type can match it).
bool KeyOf(CertEncoded *element, IndexedValue value, uint64_t &key) {
    // The key identifier is computed from the decoded certificate, as the find decodes it first.
    if (value == IndexedValue::keyIdentifier && ElementInfo(element, X509_ASN_ENCODING) == nullptr) return false;
    if (const DWORD id = PropertyOf(value); id != 0) {
        std::lock_guard lock(element->property_mutex);
        CertProperty *record = DoFindCertProperty(element, id);
        if (record == nullptr) return false;
        key = IndexKey(value, record->data(), record->length);
        return true;
    }
    const auto *info = static_cast<const CERT_INFO *>(ElementInfo(element, X509_ASN_ENCODING));
    if (info == nullptr) return false;
    const CRYPT_DATA_BLOB &blob = value == IndexedValue::subject  ? info->Subject
                                  : value == IndexedValue::issuer ? info->Issuer
                                                                  : info->SerialNumber;
    key = IndexKey(value, blob.pbData, blob.cbData);
    return true;
}

// The key an element was entered under, from what its keying computed and kept; false when that was
// never computed, so the element cannot be in the table.
bool KeptKeyOf(CertEncoded *element, IndexedValue value, uint64_t &key) {
    if (const DWORD id = PropertyOf(value); id != 0) {
        std::lock_guard lock(element->property_mutex);
        CertProperty *record = FindCertProperty(element, id);
        if (record == nullptr) return false;
        key = IndexKey(value, record->data(), record->length);
        return true;
    }
    const auto *info = static_cast<const CERT_INFO *>(PeekElementInfo(element));
    if (info == nullptr) return false;
    const CRYPT_DATA_BLOB &blob = value == IndexedValue::subject  ? info->Subject
                                  : value == IndexedValue::issuer ? info->Issuer
                                                                  : info->SerialNumber;
    key = IndexKey(value, blob.pbData, blob.cbData);
    return true;
}

}  // namespace

class CertIndex {
public:
    explicit CertIndex(uint32_t stamp) : stamp(stamp) {}
    uint32_t stamp;
    std::array<std::unique_ptr<Coverage>, kValues> values;
};

void DeleteCertIndex(CertIndex *index) { delete index; }

void IndexAdded(_CERT_STORE *member, CertEncoded *element) {
    if (member->index == nullptr) return;
    // A table that has walked nothing yet (of a list that was not empty) keys the new head when it walks; queued as well, it would hold
    // the element twice and a delete would leave one entry behind.
    for (auto &coverage : member->index->values)
        if (coverage != nullptr && (coverage->last != nullptr || coverage->complete))
            coverage->added.push_back(element);
}

namespace {

void DropIndex(_CERT_STORE *member) {
    delete member->index;
    member->index = nullptr;
}

}  // namespace

// A delete takes the element out of every table, still linked (its predecessor ends a covered prefix that
// ended with it). Tables made stale by a property set are dropped instead: their keys may be the old ones.
void IndexRemoved(_CERT_STORE *member, CertEncoded *element) {
    CertIndex *index = member->index;
    if (index == nullptr) return;
    if (index->stamp != member->indexStamp.load(std::memory_order_acquire)) return DropIndex(member);
    for (size_t v = 0; v < kValues; ++v) {
        Coverage *coverage = index->values[v].get();
        if (coverage == nullptr) continue;
        // A covered prefix can end at a queued element once the element after it went.
        if (coverage->last == element) coverage->last = element->prev;
        if (auto queued = std::find(coverage->added.begin(), coverage->added.end(), element);
            queued != coverage->added.end()) {
            *queued = coverage->added.back();
            coverage->added.pop_back();
            continue;
        }
        uint64_t key = 0;
        if (KeptKeyOf(element, static_cast<IndexedValue>(v), key)) coverage->table.erase(key, element);
    }
}

void IndexPropertyChanged(_CERT_STORE *store, DWORD id) {
    if (store != nullptr &&
        (id == CERT_SHA1_HASH_PROP_ID || id == CERT_MD5_HASH_PROP_ID || id == CERT_KEY_IDENTIFIER_PROP_ID))
        store->indexStamp.fetch_add(1, std::memory_order_release);
}

uint64_t IndexKey(IndexedValue value, const BYTE *data, DWORD length) {
    // Equal serial numbers may differ in the bytes that only extend their sign (little-endian).
    if (value == IndexedValue::serial)
        while (length > 0 && (data[length - 1] == 0x00 || data[length - 1] == 0xFF)) --length;
    return Fnv(data, length);
}

CertEncoded *IndexedFind(_CERT_STORE *member, IndexedValue value, uint64_t key,
                         const std::function<bool(CertEncoded *)> &accepts) {
    const uint32_t stamp = member->indexStamp.load(std::memory_order_acquire);
    if (member->index != nullptr && member->index->stamp != stamp) DropIndex(member);
    if (member->index == nullptr) member->index = new CertIndex(stamp);
    std::unique_ptr<Coverage> &slot = member->index->values[static_cast<size_t>(value)];
    if (slot == nullptr) slot = std::make_unique<Coverage>();
    Coverage &coverage = *slot;

    uint64_t found = 0;
    for (CertEncoded *element : coverage.added)
        if (KeyOf(element, value, found)) coverage.table.insert(found, element);
    coverage.added.clear();

    // Among the covered elements, the candidates the test accepts; with more than one, the first of
    // them in list order.
    std::vector<CertEncoded *> accepted;
    coverage.table.candidates(key, [&](CertEncoded *element) {
        if (accepts(element)) accepted.push_back(element);
    });
    if (accepted.size() == 1) return accepted.front();
    if (accepted.size() > 1) {
        for (CertEncoded *element = member->certificates; element != nullptr; element = element->next)
            for (CertEncoded *candidate : accepted)
                if (candidate == element) return element;
    }
    if (coverage.complete) return nullptr;

    // The rest of the list, keyed as it is walked, up to the first element accepted.
    CertEncoded *element = coverage.last != nullptr ? coverage.last->next : member->certificates;
    for (; element != nullptr; element = element->next) {
        coverage.last = element;
        if (!KeyOf(element, value, found)) continue;
        coverage.table.insert(found, element);
        if (found == key && accepts(element)) return element;
    }
    coverage.complete = true;
    return nullptr;
}

}  // namespace zt::capi
