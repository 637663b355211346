#pragma once

#include <QPointer>
#include <QWidget>

class PlaybackMeters;

// One channel's output level: the caption ("L" or "R") in a small bold fixed-pitch
// secondary text, then a rounded bar whose lit part runs from the leading edge to
// the level's place on the −60…0 dBFS scale. The lit part shows a fixed gradient
// laid over the whole bar (green, yellow by −6 dBFS, red at 0), so a colour marks a
// place on the scale, not the current level. For accessibility the row is one
// element: "Left song output" / "Right song output" with the level as its value
// ("-6 dBFS", "Silent"). Main thread.
class LevelMeter : public QWidget
{
    Q_OBJECT

public:
    explicit LevelMeter(const QString& label, double value = 0, QWidget* parent = nullptr);

    QString label() const { return caption; }
    // Linear peak amplitude; repaints only when the lit width changes.
    void setValue(double level);
    double value() const { return level; }
    // The accessibility value text of the present level.
    QString valueText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString caption;
    double level;
};

// The song player's output level as two meters, left above right, 5 apart, redrawn
// whenever the player's meter object publishes a new level. Main thread.
class MeterPair : public QWidget
{
    Q_OBJECT

public:
    static constexpr int spacing = 5;

    // `meters` is the song player's meter object; it must outlive the pair or be
    // destroyed first (the pair then keeps its last levels).
    explicit MeterPair(PlaybackMeters* meters, QWidget* parent = nullptr);

    LevelMeter* leftMeter() const { return left; }
    LevelMeter* rightMeter() const { return right; }

private:
    QPointer<PlaybackMeters> meters;
    LevelMeter* left;
    LevelMeter* right;
};
