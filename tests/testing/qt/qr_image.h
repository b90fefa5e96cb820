// QR codes drawn by an encoder independent of the SDK's reader (libqrencode), for the scanner's tests.
#pragma once

#include <QtCore/QString>
#include <QtGui/QImage>

#include <string>

namespace ql::ui_testing {

// The code of the text, four pixels a module, inside the four-module quiet zone, black on white; a null
// image when the text does not fit a code.
QImage encodeQR(const std::string &text);
// The same, saved as a PNG at `path`; answers whether it was written.
bool saveQR(const std::string &text, const QString &path);

}  // namespace ql::ui_testing
