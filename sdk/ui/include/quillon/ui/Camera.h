// Where the SDK's QR scanner takes its frames from: the first V4L2 device, or image files a host chooses (a
// desktop without a camera, a demonstration, a scripted run). The choice holds for the scanners shown after it.
#pragma once

#include <winapi/export.h>

#include <QtCore/QStringList>

namespace quillon::ui {

// The files are offered in turn and in a loop, as frames of an authorised camera; files that do not decode
// are skipped.
ZT_EXPORT void useImageFileCamera(const QStringList &files);
// Back to the V4L2 device.
ZT_EXPORT void useV4L2Camera();

}  // namespace quillon::ui
