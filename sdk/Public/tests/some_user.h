// A stored, active user that the model tests take apart.
#pragma once

#include <models/Access.h>

namespace quillon::test_support {

inline VessaUser someUser() {
    return detail::UserAccess::make(std::nullopt, std::nullopt, std::nullopt, "uid", "kid", 1, 2,
                                    *URL::make("https://vessa.example/"), KeyFlags(), VessaUser::Keys::stored(),
                                    VessaDevice::State::active, 180, std::nullopt,
                                    VessaUser::VerificationType::notRequired, "storage-1");
}

}  // namespace quillon::test_support
