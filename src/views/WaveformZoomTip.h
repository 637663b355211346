#pragma once

#include <QLabel>
#include <QPointer>

class WaveformViewport;

// One caption line under the separation card telling how to mark a part of the song;
// zoomed in, only the top half of the waveform marks (the lower half pans), so the
// text follows the viewport's zoom. Main thread only.
class WaveformZoomTip : public QLabel
{
    Q_OBJECT

public:
    explicit WaveformZoomTip(WaveformViewport& viewport, QWidget* parent = nullptr);

    // The tip for a viewport zoomed by `zoom`.
    static QString tipText(double zoom);

private:
    QPointer<WaveformViewport> viewport;
};
