// Texts between the engine's C side (Windows-1251 byte strings, through the support runtime's code pages) and
// the screens (QString).
#pragma once

#include <secmem/secmem.h>

#include <QtCore/QString>

#include <string>
#include <string_view>

namespace zentaro::screens {

QString fromCp1251(std::string_view bytes);
// The text's Windows-1251 bytes; empty when a character has no place in that code page.
zt::SecretBytes toCp1251(const QString &text);
// The same bytes as the byte string the engine's C++ calls take.
std::string toCp1251String(const QString &text);

}  // namespace zentaro::screens
