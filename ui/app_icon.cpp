/*
 * Paints the application icon with QPainter at run time. Later shapes cover earlier ones, so the
 * pins come first, then the body, then the arrow; AppIcon paints it anew on each call.
 */
#include "ui/app_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace tarvel {

// A chip with pins and a downward arrow into it: firmware going onto the device.
QImage AppIconImage() {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xB0, 0xB8, 0xC0));
    // Four pins a side, 9 pixels apart: their tops lie at y = 20, 29, 38 and 47, within the body's
    // span from 14 to 60.
    for (int k = 0; k < 4; ++k) {
        p.drawRect(4, 20 + 9 * k, 8, 4);
        p.drawRect(52, 20 + 9 * k, 8, 4);
    }
    QLinearGradient body(0, 14, 0, 60);
    body.setColorAt(0, QColor(0x2E, 0x3A, 0x48));
    body.setColorAt(1, QColor(0x16, 0x1E, 0x28));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(11, 14, 42, 46), 5, 5);
    p.setBrush(QColor(0xFF, 0xFF, 0xFF, 0x40));
    p.drawEllipse(QRectF(16, 50, 5, 5));

    QPainterPath arrow;
    arrow.moveTo(26, 2);
    arrow.lineTo(38, 2);
    arrow.lineTo(38, 24);
    arrow.lineTo(47, 24);
    arrow.lineTo(32, 42);
    arrow.lineTo(17, 24);
    arrow.lineTo(26, 24);
    arrow.closeSubpath();
    p.setBrush(QColor(0x2E, 0xCC, 0x71));
    p.setPen(QPen(QColor(0x1B, 0x7A, 0x44), 2));
    p.drawPath(arrow);
    return image;
}

// A QPixmap needs the GUI application object to exist, so this must not run before it is
// constructed.
QIcon AppIcon() {
    return QIcon(QPixmap::fromImage(AppIconImage()));
}

} // namespace tarvel
