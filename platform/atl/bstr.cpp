// Automation strings and their conversions to narrow text and to Base64.
#include <atl/bstr.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

#include <atl/atlenc.h>
#include <support/codepage.h>
#include <support/lasterror.h>
#include <zovivira/store_helpers.h>

#include "base64_text.h"

namespace {

// The block behind a BSTR: the count sits right before the characters, and the characters are 4-byte aligned
// either way, so the count's slot is all the header there is.
using Count = uint32_t;
static_assert(sizeof(Count) == sizeof(OLECHAR), "the count fills the slot of one character");

Count *CountOf(BSTR text) { return reinterpret_cast<Count *>(text) - 1; }

}  // namespace

extern "C" BSTR SysAllocStringLen(const OLECHAR *source, UINT length) {
    // The count, the characters and the terminator, all zero until the source is copied in.
    const size_t slots = size_t{length} + 2;
    auto *block = static_cast<Count *>(std::calloc(slots, sizeof(OLECHAR)));
    if (!block) return nullptr;
    block[0] = length;
    auto text = reinterpret_cast<BSTR>(block + 1);
    if (source) {
        for (UINT i = 0; i < length && source[i] != 0; ++i) text[i] = source[i];
    }
    return text;
}

extern "C" BSTR SysAllocString(const OLECHAR *source) {
    if (!source) return nullptr;
    const size_t length = std::wcslen(source);
    if (length > UINT_MAX - 2) return nullptr;
    return SysAllocStringLen(source, static_cast<UINT>(length));
}

extern "C" void SysFreeString(BSTR text) {
    if (text) std::free(CountOf(text));
}

extern "C" UINT SysStringLen(BSTR text) { return text ? *CountOf(text) : 0; }

BSTR ConvertStringToBSTREx(const char *text, int codePage) {
    if (!text) return nullptr;
    const size_t length = std::strlen(text);
    if (length >= INT_MAX) return nullptr;
    const int room = static_cast<int>(length) + 1;
    std::unique_ptr<OLECHAR[]> wide(new OLECHAR[room]);
    // A byte outside the code page stops the conversion; the caller gets no text rather than part of it.
    if (MultiByteToWideChar(static_cast<UINT>(codePage), 0, text, -1, wide.get(), room) == 0) return nullptr;
    return SysAllocString(wide.get());
}

BSTR ConvertStringToBSTR(const char *text) { return ConvertStringToBSTREx(text, CP_ACP); }

char *ConvertBSTRToStringEx(BSTR text, int codePage) {
    if (!text) return nullptr;
    const UINT length = SysStringLen(text);
    // Four bytes hold any character in the engine's code pages, UTF-8 included.
    if (length > (INT_MAX - 1) / 4) return nullptr;
    const int room = static_cast<int>(length) * 4 + 1;
    std::unique_ptr<char[]> narrow(new char[room]);
    if (WideCharToMultiByte(static_cast<UINT>(codePage), 0, text, static_cast<int>(length) + 1, narrow.get(), room,
                            nullptr, nullptr) == 0) {
        return nullptr;
    }
    return narrow.release();
}

char *ConvertBSTRToString(BSTR text) { return ConvertBSTRToStringEx(text, CP_ACP); }

namespace zt::atl {

HRESULT Base64ToBSTR(const BYTE *bytes, size_t length, BSTR *text) {
    // The length rule throws for an input over 0x1FFFFFFF bytes; asking it first means nothing is allocated then,
    // and a size beyond int still reaches it as one too long.
    const int srcLength = static_cast<int>(std::min<size_t>(length, INT_MAX));
    int room = ATL::Base64EncodeGetRequiredLength(srcLength);
    std::unique_ptr<char[]> encoded(new char[room + 1]);
    // The encoder refuses a null source, which an empty vector may give.
    static const BYTE kNothing = 0;
    if (!ATL::Base64Encode(length == 0 ? &kNothing : bytes, srcLength, encoded.get(), &room)) {
        return static_cast<HRESULT>(GetLastError());
    }
    encoded[room] = '\0';
    *text = ConvertStringToBSTR(encoded.get());
    return S_OK;
}

}  // namespace zt::atl

HRESULT ConvertBinToBSTR(const std::vector<unsigned char> &bytes, BSTR *text) {
    return zt::atl::Base64ToBSTR(bytes.data(), bytes.size(), text);
}

HRESULT ConvertBSTRToBin(BSTR text, std::vector<unsigned char> &bytes) {
    if (!text) return E_INVALIDARG;
    std::unique_ptr<char[]> narrow(ConvertBSTRToString(text));
    if (!narrow || narrow[0] == '\0') return E_INVALIDARG;
    const auto *input = reinterpret_cast<const BYTE *>(narrow.get());
    const auto inputLength = static_cast<DWORD>(std::strlen(narrow.get()));
    DWORD size = 0;
    HRESULT hr = ATL2::CertReadPKIObject(input, inputLength, nullptr, &size);
    if (FAILED(hr)) return hr;
    bytes.resize(size);
    hr = ATL2::CertReadPKIObject(input, inputLength, bytes.data(), &size);
    return hr;
}
