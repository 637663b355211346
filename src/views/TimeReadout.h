#pragma once

#include <QFont>
#include <QString>
#include <QWidget>

// The texts of a time readout: the elapsed time with hundredths ("1:05.50"), the
// duration after a slash ("/ 3:20"), and the one label both make for accessibility.
// Pure; any thread.
struct TimeReadoutTexts {
    QString time;
    QString duration;
    QString accessibleLabel;
};
TimeReadoutTexts timeReadoutTexts(double timeSeconds, double durationSeconds);

// The transports' time display: the elapsed time in a 20-pixel semibold primary text
// and, 4 pixels after it on the same baseline, the duration in a 12-pixel medium
// secondary text; both with tabular digits so the row does not jitter while counting.
// It keeps no time of its own: its owner sets the time while playing. Repaints only
// when a shown text changes. Main thread.
class TimeReadout : public QWidget
{
    Q_OBJECT

public:
    static constexpr qreal spacing = 4;

    explicit TimeReadout(QWidget* parent = nullptr);

    // Seconds; negative or non-finite values show as zero.
    void setTime(double seconds);
    void setDuration(double seconds);
    void setTimes(double timeSeconds, double durationSeconds);
    double time() const { return timeSeconds; }
    double duration() const { return durationSeconds; }
    const TimeReadoutTexts& texts() const { return shown; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double timeSeconds = 0;
    double durationSeconds = 0;
    TimeReadoutTexts shown;
    QFont timeFont;
    QFont durationFont;
};
