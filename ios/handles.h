// The provider objects that live inside one bridge call, owned so that every path destroys them.
#pragma once

#include <zovivira/owned.h>

namespace zt::bridge {

using HashObject = zt::capi::OwnedHash;
using KeyObject = zt::capi::OwnedKey;

}  // namespace zt::bridge
