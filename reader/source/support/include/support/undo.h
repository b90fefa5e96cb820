// Undoes the partial work of a step on every way out of its scope unless the work was kept: one declaration in
// place of the same clean-up written before each early return, so that a refusal is only its code.
#pragma once

#include <utility>

namespace support {

template <class Undo>
class UndoUnlessKept {
public:
    explicit UndoUnlessKept(Undo undo) : undo_(std::move(undo)) {}
    ~UndoUnlessKept() {
        if (!kept_) undo_();
    }
    UndoUnlessKept(const UndoUnlessKept &) = delete;
    UndoUnlessKept &operator=(const UndoUnlessKept &) = delete;

    // The work stands (it was handed on): nothing is undone when the scope ends.
    void Keep() { kept_ = true; }

private:
    Undo undo_;
    bool kept_ = false;
};

}  // namespace support
