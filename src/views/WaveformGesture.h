#pragma once

#include "views/WaveformGeometry.h"

#include <QPointF>
#include <QSizeF>
#include <Qt>
#include <functional>

// What a pointer does to the song waveform: scrub the playhead, click to seek, drag a
// passage, move a loop marker, pan the zoomed view, zoom. The panel feeds it its
// mouse, wheel and pinch events with the panel's size; it answers through the
// callbacks below and owns no drawing and no model.
//
// Positions and sizes are in points, y growing downwards from the panel's top edge;
// the bottom 20 points are the scrub strip. Main thread only; the callbacks run
// synchronously inside press(), drag(), release(), wheel() and magnify().
class WaveformGesture
{
public:
    // The kind of gesture, decided at the press.
    enum class DragTarget { none, seek, pan, panOrSeek, start, end, marquee };
    enum class Cursor { arrow, crosshair, openHand };

    // A wheel event's scrolling deltas: points for a precise device (touchpad), lines
    // for a notched wheel (one notch = 1).
    struct Wheel {
        double x = 0;
        double y = 0;
        bool precise = false;
    };

    // Travel (points, horizontal only) that turns a press into a drag.
    static constexpr double dragThreshold = 3;
    // Presses this close to the top edge can take a loop grip…
    static constexpr double gripBand = 24;
    // …when the grip's centre is at most this far away.
    static constexpr double gripReach = 11;
    // Growth of the scrub handle on every side for hit testing.
    static constexpr double handleSlop = 2;
    // Notched wheels report lines; these turn them into a trackpad's points.
    static constexpr double lineZoomScale = 10;
    static constexpr double linePanScale = 12;
    // Zoom factor per point of vertical scrolling: exp(dy × this).
    static constexpr double zoomPerPoint = 0.01;

    // ---- Inputs, refreshed by the host before every event.
    // Song length in seconds; 0 without a song (every gesture is then ignored).
    double duration = 0;
    // Loop markers, seconds.
    double start = 0;
    double end = 0;
    // The song fraction at the view's left edge, read at the moment of the event.
    std::function<double()> leftNow = [] { return 0.0; };
    // The playhead the user sees, seconds, read at the moment of the event.
    std::function<double()> playheadNow = [] { return 0.0; };

    // ---- Callbacks.
    // Scrub preview / seek: a song fraction 0…1.
    std::function<void(double)> previewSeek = [](double) {};
    std::function<void(double)> commitSeek = [](double) {};
    // A dragged passage in seconds, earlier first.
    std::function<void(double, double)> onMarquee = [](double, double) {};
    // The viewport's new scroll position, 0…1.
    std::function<void(double)> onPan = [](double) {};
    // Proposed loop start / end, song fraction 0…1.
    std::function<void(double)> onStart = [](double) {};
    std::function<void(double)> onEnd = [](double) {};
    // A multiplicative zoom factor.
    std::function<void(double)> onZoom = [](double) {};

    double zoom() const { return zoomValue; }
    // Sets the viewport's zoom; true when the cursor regions changed with it (the
    // zoom crossed 1, so the lower half now pans or no longer does).
    bool setZoom(double value);

    // Maps the desktop's modifier keys: Alt pans, Shift marks a passage, Ctrl (or Meta)
    // with the wheel zooms.
    static bool panKey(Qt::KeyboardModifiers modifiers) { return modifiers & Qt::AltModifier; }
    static bool passageKey(Qt::KeyboardModifiers modifiers) { return modifiers & Qt::ShiftModifier; }
    static bool zoomKey(Qt::KeyboardModifiers modifiers)
    {
        return modifiers & (Qt::ControlModifier | Qt::MetaModifier);
    }

    void press(QPointF at, QSizeF size, Qt::KeyboardModifiers modifiers);
    void drag(QPointF at, QSizeF size);
    void release(QPointF at, QSizeF size);
    // False when the event is not for the waveform (vertical scrolling, no song): the
    // host then lets it reach the enclosing views.
    bool wheel(Wheel delta, Qt::KeyboardModifiers modifiers, QSizeF size);
    // A pinch; `magnification` is the change of scale the event reports (0 = none).
    void magnify(double magnification);
    // The pointer's look over `at`.
    Cursor cursorAt(QPointF at, QSizeF size) const;

    DragTarget target() const { return targetValue; }
    bool dragged() const { return draggedValue; }

    // The geometry as it is right now, for a view `width` points wide.
    WaveformGeometry geometry(double width) const;

private:
    double seekFraction(double x, double width) const;

    double zoomValue = 1;

    // The gesture in progress, recorded at the press.
    bool draggedValue = false;
    DragTarget targetValue = DragTarget::none;
    double downX = 0;
    double initialScroll = 0;
    double initialTime = 0;
    double anchorTime = 0;
    double gripOffset = 0;
};
