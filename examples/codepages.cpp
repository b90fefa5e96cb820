// Converts a Cyrillic text between the engine's code pages and reads an error text by its code.
//
//   ZENTARO_BASE_DIR=/some/folder build/examples/codepages
#include <cstdio>
#include <string>
#include <vector>

#include <support/codepage.h>
#include <support/message.h>
#include <winapi/errors.h>

static void show(const char *label, const char *bytes, int length) {
    std::printf("  %-12s", label);
    for (int i = 0; i < length; ++i) std::printf(" %02X", static_cast<unsigned char>(bytes[i]));
    std::printf("\n");
}

int main() {
    const std::string utf8 = "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87";  // "Ключ"
    const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::vector<WCHAR> wide(units);
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), units);

    std::printf("\"Key\" in Russian, %d wide characters:\n", units);
    show("UTF-8", utf8.data(), static_cast<int>(utf8.size()));
    for (const auto &[code_page, label] : {std::pair{CP_ACP, "Windows-1251"}, std::pair{CP_ISO8859_5, "ISO 8859-5"},
                                           std::pair{CP_UTF16LE, "UTF-16LE"}}) {
        char out[16];
        const int length = WideCharToMultiByte(code_page, 0, wide.data(), units, out, sizeof out, nullptr, nullptr);
        show(label, out, length);
    }

    // The texts come from the catalogue in the working tree, set up on the first call into the engine.
    char text[128];
    if (FormatMessageA(0, nullptr, NTE_BAD_KEYSET, LANG_ENGLISH, text, sizeof text, nullptr))
        std::printf("Message of 0x%08X: %s\n", NTE_BAD_KEYSET, text);
    else
        std::printf("No message for 0x%08X\n", NTE_BAD_KEYSET);
    return 0;
}
