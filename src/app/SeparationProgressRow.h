#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class StemSeparationModel;

// The progress of a running separation: a busy indicator (a bar of the run's
// percentage on the cloud road), "2 of 4 tracks   ·   2:05 elapsed", and Stop. Shown
// in the separation card and in the stems studio's panel. Main thread only.
class SeparationProgressRow : public QWidget
{
    Q_OBJECT

public:
    explicit SeparationProgressRow(StemSeparationModel& stems, QWidget* parent = nullptr);

    // "%d of %d tracks   ·   %d:%02d elapsed"; minutes are not wrapped into hours.
    static QString progressText(int completed, int total, int elapsedSeconds);

    QPushButton* stopButton() const { return stop; }
    QString text() const;

private:
    void refresh();

    StemSeparationModel& stems;
    QProgressBar* bar;
    QLabel* counts;
    QPushButton* stop;
};
