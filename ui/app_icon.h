#pragma once
// Icon 128: the application's 64 x 64, 32-bit icon, drawn in code.

#include <QIcon>
#include <QImage>

namespace tarvel {

// The icon as a 64 x 64 ARGB image.
QImage AppIconImage();
QIcon AppIcon();

} // namespace tarvel
