#pragma once

#include <QAbstractButton>

// A pill-shaped text button whose background fills with the accent from the leading
// edge as `progress` grows (the separation card's progress button). White label,
// padded 12 left and right and 6 top and bottom; corners of radius 6; it reacts to
// presses inside the pill only. Disabled, the whole pill shows at disabledOpacity.
// Main thread.
class FillButton : public QAbstractButton
{
    Q_OBJECT

public:
    static constexpr qreal disabledOpacity = 0.45;

    explicit FillButton(QWidget* parent = nullptr);
    explicit FillButton(const QString& text, QWidget* parent = nullptr);

    // 0 = empty, 1 = full; held between the two when drawn (see fillFraction).
    // Repaints only on a real change.
    void setProgress(double progress);
    double progress() const { return value; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QRectF pill() const;

    double value = 0;
};
