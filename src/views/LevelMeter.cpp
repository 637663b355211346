/*
 * Draws one channel's level as a caption and a gradient bar, and stacks two such rows for the
 * player's output. PlaybackMeters signals a change, MeterPair reads the new level and hands it to
 * LevelMeter::setValue(), which repaints or notifies accessibility clients only if the drawn or
 * spoken result differs. Geometry, scale and texts come from MeterScale. The accessible wrapper
 * takes its value from the same stored level that is painted.
 */
#include "views/LevelMeter.h"

#include "audio/PlaybackMeters.h"
#include "views/MeterScale.h"
#include "views/Theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

namespace
{

// The meter as one accessibility element whose value is the level as text.
class LevelMeterAccessible : public QAccessibleWidget
{
public:
    explicit LevelMeterAccessible(LevelMeter* meter) : QAccessibleWidget(meter, QAccessible::Indicator) {}

    QString text(QAccessible::Text kind) const override
    {
        // The cast holds because the factory below makes this wrapper only for a LevelMeter.
        const auto* meter = static_cast<const LevelMeter*>(widget());
        if (kind == QAccessible::Value)
            return meter->valueText();
        if (kind == QAccessible::Name)
            return MeterScale::channelName(meter->label());
        return QAccessibleWidget::text(kind);
    }

    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
};

QAccessibleInterface* levelMeterAccessible(const QString& className, QObject* object)
{
    // Qt offers a class name to the installed factories; a null answer lets it go on to another.
    if (className == QLatin1String("LevelMeter") && object && object->isWidgetType())
        return new LevelMeterAccessible(static_cast<LevelMeter*>(object));
    return nullptr;
}

QFont captionFont()
{
    return Theme::systemFont(12, QFont::Bold, Theme::FontDesign::Monospaced);
}

} // namespace

LevelMeter::LevelMeter(const QString& label, double value, QWidget* parent)
    : QWidget(parent), caption(label), level(value)
{
    // A static local is initialised once, so the factory is installed with the first meter and not
    // again for later ones.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(levelMeterAccessible);
        return true;
    }();
    (void)factoryInstalled;
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(MeterScale::channelName(caption));
}

void LevelMeter::setValue(double next)
{
    // Both comparisons need the old level, so they come before the assignment. A move from -70 to
    // -65 dBFS lights nothing either way and is not repainted.
    const bool redraw = MeterScale::fraction(next) != MeterScale::fraction(level);
    // The value text is only made when someone listens: this runs 17 times a second.
    const bool reread =
        QAccessible::isActive() && MeterScale::valueText(next) != MeterScale::valueText(level);
    level = next;
    if (redraw)
        update();
    if (reread) {
        // The level is already stored by now, so valueText() gives the new text.
        QAccessibleValueChangeEvent event(this, valueText());
        QAccessible::updateAccessibility(&event);
    }
}

QString LevelMeter::valueText() const
{
    return MeterScale::valueText(level);
}

QSize LevelMeter::sizeHint() const
{
    const qreal height = std::max(MeterScale::barHeight, QFontMetricsF(captionFont()).height());
    return {int(MeterScale::captionWidth + MeterScale::spacing + 120), int(std::ceil(height))};
}

QSize LevelMeter::minimumSizeHint() const
{
    return {int(MeterScale::captionWidth + MeterScale::spacing + 24), sizeHint().height()};
}

void LevelMeter::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF row(rect());

    painter.setFont(captionFont());
    painter.setPen(Theme::secondaryLabel());
    painter.drawText(MeterScale::captionRect(row), Qt::AlignCenter, caption);

    const QRectF bar = MeterScale::barRect(row);
    QPainterPath shape;
    shape.addRoundedRect(bar, MeterScale::barCornerRadius, MeterScale::barCornerRadius);
    // Set after the caption is drawn, which lies outside the bar and would otherwise be cut away.
    painter.setClipPath(shape);
    painter.fillRect(bar, Theme::white(0.1));

    const QRectF lit = MeterScale::litRect(bar, level);
    if (lit.width() > 0) {
        // The gradient spans the whole bar, not the lit part: a level of 0.5 lights about 0.9 of
        // the width and so ends at yellow.
        QLinearGradient scale(bar.topLeft(), bar.topRight());
        scale.setColorAt(0, Theme::systemGreen());
        scale.setColorAt(MeterScale::greenUntil, Theme::systemGreen());
        scale.setColorAt(MeterScale::yellowAt, Theme::systemYellow());
        scale.setColorAt(1, Theme::systemRed());
        painter.fillRect(lit, scale);
    }
}

MeterPair::MeterPair(PlaybackMeters* source, QWidget* parent)
    : QWidget(parent), meters(source), left(new LevelMeter(QStringLiteral("L"), source ? source->left() : 0)),
      right(new LevelMeter(QStringLiteral("R"), source ? source->right() : 0))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    // The meters were made without a parent; adding them to this widget's layout makes the pair
    // their owner.
    column->addWidget(left);
    column->addWidget(right);
    // Without a source both meters stay at 0 and nothing is connected.
    if (!source)
        return;
    // The child meter is the context object, so the connection ends with it.
    connect(source, &PlaybackMeters::leftChanged, left, [this] {
        if (meters)
            left->setValue(meters->left());
    });
    connect(source, &PlaybackMeters::rightChanged, right, [this] {
        if (meters)
            right->setValue(meters->right());
    });
}
