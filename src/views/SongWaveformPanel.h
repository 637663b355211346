#pragma once

#include "views/SongWaveformPainter.h"
#include "views/WaveformGesture.h"

#include <QPointer>
#include <QWidget>
#include <optional>

class QTimer;
class TempoModel;
class WaveformViewport;

// The song editor's waveform panel: the song's peaks (bright up to the playhead), the
// loop region with its markers, the playhead, the scrub strip with its handle, and the
// "Reading the song…" placeholder; the pointer gestures on top of it.
//
// It reads the song player and the shared viewport and changes them only through the
// gestures: seeks as song fractions (TempoModel::seek), markers as fractions
// (TempoModel::setLocator), passages in seconds (TempoModel::setPassage), panning as the
// viewport's scroll and zooming through changeZoom(). The scrub preview is its own.
//
// Redrawing: while the song plays, a frame clock at the screen's refresh rate redraws
// only what the moving playhead touches; otherwise it redraws when the model or the
// viewport changes and wakes nothing in between. Main thread only.
class SongWaveformPanel : public QWidget
{
    Q_OBJECT

public:
    static constexpr const char* helpText =
        "Click to move the playhead. Drag across the waveform to select a passage. When zoomed in, drag the "
        "top half to select and the bottom half to pan. Drag the white handle below to scrub.";

    SongWaveformPanel(TempoModel& model, WaveformViewport& viewport, QWidget* parent = nullptr);
    ~SongWaveformPanel() override;

    // Zooms to `requested` around the shown time; `step` (buttons, Fit, menu) lets the
    // loop markers follow. See WaveformZoom::changeZoom.
    void changeZoom(double requested, bool step);
    // Scrolls so that `seconds` is in the middle of the view, at the current zoom.
    void showTime(double seconds);

    // The time the editor shows, in seconds: the scrub preview, else the heard
    // position while playing, else the parked playhead.
    double shownTime() const;
    // The scrub position (song fraction) while the handle is dragged.
    std::optional<double> seekPreview() const { return preview; }

    // For tests and the benchmark.
    const WaveformGesture& gesture() const { return pointer; }
    const SongWaveformScene& scene() const { return current; }
    bool frameClockRunning() const;
    int peakRebuilds() const { return peakCache.rebuilds(); }

signals:
    // The scrub preview was set, moved or emptied; the time readout follows it.
    void seekPreviewChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool event(QEvent* event) override;

private:
    SongWaveformScene makeScene() const;
    // Recomputes the scene and asks for the smallest redraw that shows it.
    void refresh();
    void frame();
    void setPreview(std::optional<double> fraction);
    // Copies the current inputs into the pointer rules before an event.
    void syncGesture();
    void updateCursor(QPointF at);
    void updateClocks();

    QPointer<TempoModel> model;
    QPointer<WaveformViewport> viewport;
    WaveformGesture pointer;
    std::optional<double> preview;
    SongWaveformScene current;
    PeakCache peakCache;
    QTimer* frameClock;
    QTimer* spinnerClock;
    double spinnerTurn = 0;
};
