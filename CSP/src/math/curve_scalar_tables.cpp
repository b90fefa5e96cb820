// The precomputed tables of scalar multiplication: the window, odd-multiple, comb and power tables of
// a point, and kept tables wrapped in a checksummed data blob.
#include <winapi/errors.h>

#include <gost/keymaterial.h>

#include "curve_scalar_internal.h"
#include "provider/arena.h"

using zt::math::PointSlot;
using zt::provider::ScratchBlock;

namespace zt::math {

void SetNeutral(EllipticPoint *p, const EllipticCurve *curve) {
    std::memset(p->x, 0, curve->len);
    std::memset(p->y, 0, curve->len);
    std::memset(p->z, 0, curve->len);
    p->x[0] = 1;
    p->y[0] = 1;
    p->infinity = 1;
}

DWORD EntryBytesOf(const EllipticCurve *curve, DWORD method) {
    if (method == EC_TAB_WINDOW) return 3 * curve->len;
    return (curve->basePoint->form == EC_FORM_EDWARDS_EXTENDED ? 4 : 3) * curve->len;
}

DWORD EntryCountOf(DWORD method) {
    switch (method) {
    case EC_TAB_WINDOW:
        return EC_TAB_WINDOW_ENTRIES;
    case EC_TAB_ODD:
        return EC_TAB_ODD_ENTRIES;
    case EC_TAB_COMB:
        return EC_TAB_COMB_ENTRIES;
    case EC_TAB_POWERS:
        return EC_TAB_POWERS_ENTRIES;
    default:
        return 0;
    }
}

void StoreEntry(BYTE *entry, const EllipticPoint *p, const EllipticCurve *curve, DWORD entryBytes) {
    const DWORD len = curve->len;
    std::memcpy(entry, p->x, len);
    std::memcpy(entry + len, p->y, len);
    std::memcpy(entry + 2 * len, p->z, len);
    if (entryBytes >= 4 * len) std::memcpy(entry + 3 * len, p->t, len);
}

int ConvertPointForm(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *p, DWORD form) {
    if (form > EC_FORM_MONTGOMERY || p->form > EC_FORM_MONTGOMERY) return 0;
    if (p->form == form) return 1;
    const bool edwards = p->form == EC_FORM_EDWARDS || p->form == EC_FORM_EDWARDS_EXTENDED;
    if (edwards && (form == EC_FORM_EDWARDS || form == EC_FORM_EDWARDS_EXTENDED)) {
        // The two share X, Y and Z; only T comes or goes.
        p->form = form;
        return form == EC_FORM_EDWARDS_EXTENDED ? GetEdwardsExtension(ctx, curve, p) : 1;
    }
    // The Edwards and Montgomery forms convert into each other directly, without an inversion.
    if (form == EC_FORM_MONTGOMERY && edwards) return EdwardsToMontgomery(ctx, p, p, curve);
    if (form == EC_FORM_MONTGOMERY && p->form == EC_FORM_EDWARDS_INVERTED)
        return EdwardsInvertedToMontgomery(ctx, p, p, curve);
    if (p->form == EC_FORM_MONTGOMERY && form != EC_FORM_WEIERSTRASS) {
        if (form == EC_FORM_EDWARDS_INVERTED) return MontgomeryToEdwardsInverted(ctx, p, p, curve);
        if (!MontgomeryToEdwards(ctx, p, p, curve)) return 0;
        if (form == EC_FORM_EDWARDS) return 1;
        p->form = EC_FORM_EDWARDS_EXTENDED;
        return GetEdwardsExtension(ctx, curve, p);
    }
    if (p->form != EC_FORM_WEIERSTRASS && !ToWeierstrass_Common(ctx, p, p, curve)) return 0;
    switch (form) {
    case EC_FORM_WEIERSTRASS:
        return 1;
    case EC_FORM_EDWARDS:
        return WeierstrassToEdwards(ctx, p, p, curve);
    case EC_FORM_EDWARDS_INVERTED:
        return WeierstrassToEdwardsInverted(ctx, p, p, curve);
    case EC_FORM_EDWARDS_EXTENDED:
        if (!WeierstrassToEdwards(ctx, p, p, curve)) return 0;
        p->form = EC_FORM_EDWARDS_EXTENDED;
        return GetEdwardsExtension(ctx, curve, p);
    default:
        return WeierstrassToMontgomery(ctx, p, p, curve);
    }
}

int DoublePointTimes(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *p, DWORD count,
                     EllipticWorkArea *work) {
    if (count == 0 || p->infinity != 0) return 1;
    if (p->form == EC_FORM_WEIERSTRASS) {
        return WeierstrassToJacobi(ctx, p, p, curve) && MultiDoubleElPoint(ctx, p, p, curve, work, 1, count) &&
               JacobiToWeierstrass(ctx, p, p, curve);
    }
    for (DWORD i = 0; i < count; ++i) {
        if (!DoubleElPoint_Common(ctx, p, p, curve, work)) return 0;
    }
    return 1;
}

void *BuildMethodTable(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const EllipticPoint *p, DWORD method) {
    void *table = nullptr;
    switch (method) {
    case EC_TAB_WINDOW:
        return CreateEllipticTMP4Tab(ctx, p, curve);
    case EC_TAB_ODD:
        WTNAFInitTable(ctx, curve, p, &table);
        return table;
    case EC_TAB_COMB:
        GornerStepInitTable(ctx, curve, p, &table);
        return table;
    case EC_TAB_POWERS:
        FTNAFInitTable(ctx, curve, p, &table, curve->len == 32 ? 4 : 8);
        return table;
    default:
        return nullptr;
    }
}

}  // namespace zt::math

namespace {

using namespace zt::math;

// The scratch of a table builder: the work area, the running point and a second point.
struct BuildScratch {
    EllipticWorkArea work;
    PointSlot running;
    PointSlot other;
};
static_assert(sizeof(BuildScratch) <= EC_SCALAR_SCRATCH_BYTES, "builder scratch");

// One table build: scratch, a buffer of the method's entries and the failure path that frees it and
// sets NTE_FAIL.
class TableBuild {
public:
    TableBuild(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, DWORD method)
        : ctx_(ctx), curve_(curve), block_(ctx, EC_SCALAR_SCRATCH_BYTES), entryBytes_(EntryBytesOf(curve, method)) {
        const DWORD bytes = EllipticTabBytes(curve, method);
        if (block_ && bytes != 0) buffer_ = static_cast<BYTE *>(rAllocMemory(ctx, bytes, KV_POOL_DATA));
    }
    ~TableBuild() {
        if (buffer_ != nullptr) rFreeMemory(ctx_, buffer_, KV_POOL_DATA);
    }
    TableBuild(const TableBuild &) = delete;
    TableBuild &operator=(const TableBuild &) = delete;

    // The running point: a copy of P (the base point when P is null) in the given form.
    EllipticPoint *Start(const EllipticPoint *p, DWORD form) {
        if (buffer_ == nullptr) return nullptr;
        if (p == nullptr) p = curve_->basePoint;
        if (p == nullptr || p->infinity != 0) return nullptr;
        EllipticPoint *running = scratch()->running.From(p, curve_);
        return ConvertPointForm(ctx_, curve_, running, form) ? running : nullptr;
    }
    BuildScratch *scratch() const { return block_.as<BuildScratch>(); }
    EllipticWorkArea *work() const { return &scratch()->work; }
    BYTE *Entry(DWORD i) const { return buffer_ + i * entryBytes_; }
    void Store(DWORD i, const EllipticPoint *p) const { StoreEntry(Entry(i), p, curve_, entryBytes_); }
    // Reads entry i into a point of the given form.
    EllipticPoint *Load(DWORD i, PointSlot *slot, DWORD form) const {
        EllipticPoint *p = slot->Init(curve_, form);
        std::memcpy(p->x, Entry(i), curve_->len);
        std::memcpy(p->y, Entry(i) + curve_->len, curve_->len);
        std::memcpy(p->z, Entry(i) + 2 * curve_->len, curve_->len);
        if (entryBytes_ >= 4 * curve_->len) std::memcpy(p->t, Entry(i) + 3 * curve_->len, curve_->len);
        return p;
    }

    // On success hands the buffer over; on failure frees it and sets NTE_FAIL.
    void *Finish(bool ok) {
        if (!ok) {
            rSetLastError(ctx_, NTE_FAIL);
            return nullptr;
        }
        void *table = buffer_;
        buffer_ = nullptr;
        return table;
    }

private:
    _KV_CALL_CTX_ *ctx_;
    const EllipticCurve *curve_;
    ScratchBlock block_;
    DWORD entryBytes_;
    BYTE *buffer_ = nullptr;
};

int Hand(void *built, void **table) {
    *table = built;
    return built != nullptr ? 1 : 0;
}

// P's form for a table of the curve: that of the base point.
DWORD TableForm(const EllipticCurve *curve) { return curve->basePoint->form; }

}  // namespace

extern "C" {

DWORD EllipticTabEntryBytes(const EllipticCurve *curve) { return EntryBytesOf(curve, EC_TAB_ODD); }

DWORD EllipticTabBytes(const EllipticCurve *curve, DWORD method) {
    if (method == EC_TAB_WINDOW && curve->len != 32) return 0;
    return EntryCountOf(method) * EntryBytesOf(curve, method);
}

void *CreateEllipticTMP4Tab(_KV_CALL_CTX_ *ctx, const EllipticPoint *p, const EllipticCurve *curve) {
    TableBuild build(ctx, curve, EC_TAB_WINDOW);
    // The window sums run in Weierstrass coordinates whatever the curve's form.
    EllipticPoint *running = build.Start(p, EC_FORM_WEIERSTRASS);
    bool ok = running != nullptr;
    if (ok) build.Store(0, running);
    for (DWORD i = 1; ok && i < EC_TAB_WINDOW_ENTRIES; ++i) {
        ok = DoublePointTimes(ctx, curve, running, 5, build.work());
        if (ok) build.Store(i, running);
    }
    return build.Finish(ok);
}

int WTNAFInitTable(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const EllipticPoint *p, void **table) {
    TableBuild build(ctx, curve, EC_TAB_ODD);
    EllipticPoint *running = build.Start(p, TableForm(curve));
    bool ok = running != nullptr;
    if (ok) {
        EllipticPoint *twice = build.scratch()->other.Init(curve, running->form);
        ok = DoubleElPoint_Common(ctx, twice, running, curve, build.work());
        build.Store(0, running);
        for (DWORD i = 1; ok && i < EC_TAB_ODD_ENTRIES; ++i) {
            ok = AddElPoints_Common(ctx, running, running, twice, curve, build.work());
            if (ok) build.Store(i, running);
        }
    }
    return Hand(build.Finish(ok), table);
}

int GornerStepInitTable(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const EllipticPoint *p, void **table) {
    TableBuild build(ctx, curve, EC_TAB_COMB);
    EllipticPoint *running = build.Start(p, TableForm(curve));
    bool ok = running != nullptr;
    const DWORD teeth = (8 * curve->len + 4) / 5;
    if (ok) build.Store(0, running);
    // Entry v - 1 holds the sum of 2^(teeth·j)·P over the bits j of v.
    for (DWORD i = 1; ok && i < 5; ++i) {
        ok = DoublePointTimes(ctx, curve, running, teeth, build.work());
        if (!ok) break;
        const DWORD top = 1u << i;
        build.Store(top - 1, running);
        for (DWORD v = top + 1; ok && v < 2 * top; ++v) {
            EllipticPoint *low = build.Load(v - top - 1, &build.scratch()->other, running->form);
            ok = AddElPoints_Common(ctx, low, low, running, curve, build.work());
            if (ok) build.Store(v - 1, low);
        }
    }
    return Hand(build.Finish(ok), table);
}

int FTNAFInitTable(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const EllipticPoint *p, void **table, DWORD w) {
    TableBuild build(ctx, curve, EC_TAB_POWERS);
    EllipticPoint *running = w == 4 || w == 8 ? build.Start(p, TableForm(curve)) : nullptr;
    bool ok = running != nullptr;
    if (ok) build.Store(0, running);
    for (DWORD i = 1; ok && i < EC_TAB_POWERS_ENTRIES; ++i) {
        ok = DoublePointTimes(ctx, curve, running, w, build.work());
        if (ok) build.Store(i, running);
    }
    return Hand(build.Finish(ok), table);
}

EllipticTab *CreateEllipticTab(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const EllipticPoint *p,
                               const EllipticCurve *curve, DWORD method) {
    const DWORD bytes = EllipticTabBytes(curve, method);
    if (p == nullptr || bytes == 0) return nullptr;
    ScratchBlock block(ctx, EC_SCALAR_SCRATCH_BYTES);
    if (!block) return nullptr;
    auto *slot = block.as<PointSlot>();
    EllipticPoint *copy = slot->From(p, curve);
    if (generator != nullptr) {
        // Every entry then carries a random Z.
        auto *r = reinterpret_cast<BYTE *>(block.as<BYTE>() + sizeof(PointSlot));
        std::memset(r, 0, CURVE_MAX_LEN);
        const bool ok =
            CreateUserKeyData(ctx, generator, r, curve->len, reinterpret_cast<const DWORD *>(curve->pCopy), 0) &&
            RandomizeZ(ctx, curve, copy, reinterpret_cast<const uint64_t *>(r));
        if (!ok) return nullptr;
    }
    void *table = BuildMethodTable(ctx, curve, copy, method);
    if (table == nullptr) return nullptr;
    EllipticTab *tab = CreateDataBlob(ctx, table, bytes, KV_POOL_DATA, 1, DATA_BLOB_CHECKSUM);
    rFreeMemory(ctx, table, KV_POOL_DATA);
    if (tab != nullptr) tab->tag = method;
    return tab;
}

EllipticTab *CreateEllipticTabPublic(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const EllipticCurve *curve,
                                     const KeyMaterial *publicKey, DWORD method) {
    if (publicKey == nullptr) return nullptr;
    EllipticPoint *point = CreateEllipticPointFromKeyMaterial(ctx, publicKey, curve);
    if (point == nullptr) return nullptr;
    EllipticTab *tab = CreateEllipticTab(ctx, generator, point, curve, method);
    DestroyEllipticPoint(ctx, point);
    return tab;
}
}
