// A BSTR owned by a test, released with SysFreeString.
#pragma once

#include <memory>

#include <atl/bstr.h>

struct BstrDeleter {
    void operator()(OLECHAR *text) const { SysFreeString(text); }
};
using Bstr = std::unique_ptr<OLECHAR, BstrDeleter>;
