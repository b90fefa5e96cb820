// The CHOICE value slot: the copy made before the old value goes, and the value freed by the traits that
// made it.
#include "pki/Choice.h"

#include "errors.h"

namespace Korvel::ASN1 {

ChoiceValueTraits::~ChoiceValueTraits() = default;

Choice::Choice(const Choice &other) {
    if (other.value_ == nullptr) return;
    traits_ = other.findTraits(other.selector_);
    value_ = traits_->newValue(other.value_);
    selector_ = other.selector_;
}

Choice::~Choice() {
    if (traits_ != nullptr) traits_->deleteValue(value_);
}

void Choice::put(unsigned int selector, const void *source) {
    const ChoiceValueTraits *traits = findTraits(selector);
    if (traits == nullptr) ATL::AtlThrow(E_INVALIDARG);
    void *value = traits->newValue(source);
    if (traits_ != nullptr) traits_->deleteValue(value_);
    value_ = value;
    traits_ = traits;
    selector_ = selector;
}

}  // namespace Korvel::ASN1
