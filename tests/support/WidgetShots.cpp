/*
 * Renders a widget into an image over a fixed backdrop and gives tests the colour arithmetic to
 * check it. A test grabs the image, reads pixels with at() using the same scale, and compares them
 * through near() with a colour it often has to work out with composite(), because translucent
 * fills are blended with the backdrop.
 */
#include "WidgetShots.h"

#include <QCoreApplication>
#include <QDir>
#include <QPainter>
#include <QWidget>

#include <cmath>
#include <cstdlib>

namespace WidgetShots
{

QColor backdrop()
{
    return QColor::fromRgbF(0.10f, 0.11f, 0.17f);
}

QImage grab(QWidget& widget, const QString& name, qreal scale)
{
    // A widget that was never shown may not have its style applied yet.
    widget.ensurePolished();
    // Rounded up so a fractional edge is kept: 101 points at scale 1.5 need 152 pixels.
    QImage image(QSize(int(std::ceil(widget.width() * scale)), int(std::ceil(widget.height() * scale))),
                 QImage::Format_ARGB32_Premultiplied);
    // Set before painting, so the painter works in logical coordinates and the widget is drawn
    // enlarged.
    image.setDevicePixelRatio(scale);
    image.fill(backdrop());
    {
        QPainter painter(&image);
        // Without the window background flag, the backdrop shows wherever the widget paints
        // nothing.
        widget.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    // Test binaries live in <build>/bin.
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots");
    QDir().mkpath(folder);
    image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
    return image;
}

QColor at(const QImage& image, qreal x, qreal y, qreal scale)
{
    // Point (10.3, 5) at scale 2 is pixel (20, 10).
    return image.pixelColor(int(std::floor(x * scale)), int(std::floor(y * scale)));
}

QColor composite(const QColor& over, const QColor& under)
{
    const float a = over.alphaF();
    // `under` counts as opaque: white at alpha 0.25 over black gives 0.25 in each channel.
    return QColor::fromRgbF(over.redF() * a + under.redF() * (1 - a),
                            over.greenF() * a + under.greenF() * (1 - a),
                            over.blueF() * a + under.blueF() * (1 - a));
}

bool near(const QColor& a, const QColor& b, int tolerance)
{
    // Alpha is not compared.
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace WidgetShots
