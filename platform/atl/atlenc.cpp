// ATL's Base64 encoder. Its output is kept as ATL writes it, since CA clients send it as is: full lines of 76
// characters each followed by CR LF, the last line (with the one or two characters of a partial group and its
// padding) without one.
#include <atl/atlenc.h>

#include <climits>
#include <cstdint>

#include <atl/atlexcept.h>
#include <capiaux/base64_lite.h>

namespace ATL {

namespace {

constexpr int kGroupsPerLine = 76 / 4;

}  // namespace

int Base64EncodeGetRequiredLength(int srcLength, DWORD flags) {
    const int64_t fourfold = static_cast<int64_t>(srcLength) * 4;
    if (srcLength < 0 || fourfold > INT_MAX) AtlThrow(E_FAIL);
    int length = static_cast<int>(fourfold / 3);
    if ((flags & ATL_BASE64_FLAG_NOPAD) == 0) length += srcLength % 3;
    const int lineBreaks = (length / 76 + 1) * 2;
    const int onLastLine = length % 76;
    if (onLastLine % 4) length += 4 - onLastLine % 4;
    if ((flags & ATL_BASE64_FLAG_NOCRLF) == 0) length += lineBreaks;
    return length;
}

BOOL Base64Encode(const BYTE *src, int srcLength, LPSTR dest, int *destLength, DWORD flags) {
    if (!src || !dest || !destLength) return FALSE;
    if (*destLength < Base64EncodeGetRequiredLength(srcLength, flags)) return FALSE;
    const bool breakLines = (flags & ATL_BASE64_FLAG_NOCRLF) == 0;

    char *out = dest;
    const int fullGroups = srcLength / 3;
    for (int group = 0; group < fullGroups; ++group) {
        if (breakLines && group > 0 && group % kGroupsPerLine == 0) {
            *out++ = '\r';
            *out++ = '\n';
        }
        base64_encode_group(src, 3, out);
        src += 3;
        out += 4;
    }
    // A line that ATL filled completely keeps its CR LF even when nothing follows it.
    if (breakLines && fullGroups > 0 && fullGroups % kGroupsPerLine == 0) {
        *out++ = '\r';
        *out++ = '\n';
    }

    const int rest = srcLength % 3;
    if (rest) {
        base64_encode_group(src, static_cast<DWORD>(rest), out);
        // Without padding only the characters that carry bits stay.
        out += (flags & ATL_BASE64_FLAG_NOPAD) ? rest + 1 : 4;
    }
    *destLength = static_cast<int>(out - dest);
    return TRUE;
}

}  // namespace ATL
