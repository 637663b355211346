#pragma once

#include <QObject>

// Which part of the song the waveform shows: `zoom` (1 = the whole song, 2 = half of
// it, …) and `scroll` (0 = the song's start at the left edge, 1 = its end at the right
// edge). One per window, shared by the song editor, its zoom tip and the timing
// self-test, so the zoom survives switching views.
//
// The viewport never clamps: its writers keep 1 ≤ zoom ≤ 1024 and 0 ≤ scroll ≤ 1 (the
// timing self-test writes its zoom as configured). Each write announces itself only
// when the value really changes, NaN counting as a change, so writing the same value
// again redraws nothing. Main thread only.
class WaveformViewport : public QObject
{
    Q_OBJECT
    Q_PROPERTY(double zoom READ zoom WRITE setZoom NOTIFY zoomChanged)
    Q_PROPERTY(double scroll READ scroll WRITE setScroll NOTIFY scrollChanged)

public:
    static constexpr double minimumZoom = 1;
    static constexpr double maximumZoom = 1024;

    explicit WaveformViewport(QObject* parent = nullptr);

    double zoom() const { return zoomValue; }
    double scroll() const { return scrollValue; }
    void setZoom(double value);
    void setScroll(double value);
    // Zoom first, then scroll, each announced on its own.
    void set(double zoom, double scroll);

    // The visible share of the song, 1 / zoom.
    double visibleShare() const { return 1 / zoomValue; }
    // The song fraction at the left edge: (1 − 1/zoom) × scroll.
    double left() const { return (1 - visibleShare()) * scrollValue; }

    // The scroll that puts song fraction `fraction` in the middle of a view zoomed by
    // `zoom`, or as near as the song's ends allow; 0 at zoom 1 or below.
    static double centredScroll(double fraction, double zoom);

signals:
    void zoomChanged();
    void scrollChanged();

private:
    double zoomValue = 1;
    double scrollValue = 0;
};
