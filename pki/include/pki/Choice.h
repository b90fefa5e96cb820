// The value slot of the object model's CHOICE classes: one owned value of the type of the chosen
// alternative, copied and destroyed through per-alternative traits. Selectors number the alternatives from
// 1 in the order of the ASN.1 definition (0 for an empty choice), as the generated codecs do.
#pragma once

#include <winapi/export.h>

namespace Korvel::ASN1 {

class ZT_EXPORT ChoiceValueTraits {
public:
    virtual ~ChoiceValueTraits();
    virtual bool isType(unsigned int selector) const = 0;
    // Null is allowed.
    virtual void deleteValue(void *value) const = 0;
    virtual void *newValue(const void *value) const = 0;
    virtual void copyValue(void *target, const void *source) const = 0;
};

// The traits of value type V for selector n: one shared, stateless instance per instantiation.
// ChoiceValueTraitsT<void *, 0> serves every selector without a mapping: its value is a cell holding one
// untyped pointer.
template <class V, unsigned int n>
class ChoiceValueTraitsT final : public ChoiceValueTraits {
public:
    static const ChoiceValueTraitsT &instance() {
        static const ChoiceValueTraitsT shared;
        return shared;
    }
    bool isType(unsigned int selector) const override { return selector == n; }
    void deleteValue(void *value) const override { delete static_cast<V *>(value); }
    void *newValue(const void *value) const override { return new V(*static_cast<const V *>(value)); }
    void copyValue(void *target, const void *source) const override {
        *static_cast<V *>(target) = *static_cast<const V *>(source);
    }

private:
    ChoiceValueTraitsT() = default;
};

using ChoiceFallbackTraits = ChoiceValueTraitsT<void *, 0>;

// The implementation object of a CHOICE value class. A derived class maps selectors to traits in
// findTraits, never returning null for a selector it knows nothing of (the fallback serves those).
class ZT_EXPORT Choice {
public:
    virtual ~Choice();
    virtual const ChoiceValueTraits *findTraits(unsigned int selector) const = 0;

    unsigned int get_type() const { return selector_; }
    // The value when alternative selector is the chosen one, else null.
    const void *get(unsigned int selector) const { return selector_ == selector ? value_ : nullptr; }
    // The same, typed: V must be the value type the traits of selector hold.
    template <class V>
    const V *get_as(unsigned int selector) const {
        return static_cast<const V *>(get(selector));
    }
    // Chooses alternative selector with a copy of source; E_INVALIDARG when no traits serve it. The copy is
    // made before the old value goes, so a source inside the old value is safe.
    void put(unsigned int selector, const void *source);

protected:
    Choice() = default;
    // A copy of the other's value through the traits of its selector; an empty choice gives an empty copy.
    Choice(const Choice &other);
    Choice &operator=(const Choice &) = delete;

private:
    unsigned int selector_ = 0;
    void *value_ = nullptr;
    // The traits that made the value: the base destructor cannot ask the derived findTraits.
    const ChoiceValueTraits *traits_ = nullptr;
};

// The assignment of a CHOICE value class that owns its implementation object: the copy is made before the
// old object goes, so a failed copy leaves the target as it was.
template <class Impl>
void assignChoiceImpl(Impl *&impl, const Impl &source) {
    if (impl == &source) return;
    Impl *copy = new Impl(source);
    delete impl;
    impl = copy;
}

}  // namespace Korvel::ASN1
