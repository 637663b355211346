/*
 * Advances a step counter on a timer and repaints at each tick; the paint turns the counter into
 * fading spokes. The show and hide events alone start and stop that timer, so setRunning() only
 * has to change visibility.
 */
#include "app/BusySpinner.h"

#include "views/Theme.h"

#include <QPainter>
#include <QTimer>

namespace
{
constexpr int spokes = 12;
constexpr int stepMilliseconds = 80;
} // namespace

BusySpinner::BusySpinner(QWidget* parent) : QWidget(parent), clock(new QTimer(this))
{
    clock->setInterval(stepMilliseconds);
    connect(clock, &QTimer::timeout, this, [this] {
        step = (step + 1) % spokes;
        update();
    });
    setFixedSize(sizeHint());
    setVisible(false);
}

void BusySpinner::setRunning(bool on)
{
    isRunning = on;
    setVisible(on);
}

void BusySpinner::showEvent(QShowEvent*)
{
    clock->start();
}

void BusySpinner::hideEvent(QHideEvent*)
{
    clock->stop();
}

void BusySpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    const qreal outer = qMin(width(), height()) / 2.0 - 1;
    for (int i = 0; i < spokes; ++i) {
        // The newest spoke is brightest; the ones behind it fade out.
        const int age = (step - i + spokes) % spokes;
        // With step 0, spoke 0 has age 0 and opacity 0.85, spoke 11 has age 1 and about 0.78, and
        // spoke 1 has age 11 and about 0.07.
        QPen pen(Theme::white(0.85 * (1.0 - age / qreal(spokes))), 1.6, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        painter.save();
        painter.rotate(i * 360.0 / spokes);
        painter.drawLine(QPointF(0, -outer * 0.45), QPointF(0, -outer));
        painter.restore();
    }
}
