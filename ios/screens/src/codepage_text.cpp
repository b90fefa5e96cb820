#include "codepage_text.h"

#include <support/codepage.h>

#include <climits>
#include <vector>

namespace zentaro::screens {

QString fromCp1251(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > INT_MAX) return {};
    const int length = static_cast<int>(bytes.size());
    std::vector<WCHAR> wide(bytes.size());
    const int written = MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, wide.data(), length);
    return QString::fromWCharArray(wide.data(), written);
}

zt::SecretBytes toCp1251(const QString &text) {
    if (text.isEmpty()) return {};
    std::wstring wide = text.toStdWString();
    zt::SecretBytes bytes(wide.size());
    const int written = wide.size() > INT_MAX
                            ? 0
                            : WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                                  reinterpret_cast<char *>(bytes.data()),
                                                  static_cast<int>(bytes.size()), nullptr, nullptr);
    zt::SecureWipe(wide.data(), wide.size() * sizeof(WCHAR));
    if (written <= 0) bytes.reset();
    return bytes;
}

std::string toCp1251String(const QString &text) {
    const zt::SecretBytes bytes = toCp1251(text);
    return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

}  // namespace zentaro::screens
