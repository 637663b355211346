#pragma once

#include <QRectF>
#include <optional>

// Where a song time lands in the song waveform panel, and back: the one place where a
// point becomes a time, shared by the drawing and the pointer rules so that what the
// user grabs is exactly what is drawn.
//
// Units: `duration` and every time in seconds, `left` a fraction 0…1 of the song at
// the left edge, `zoom` the viewport's factor (1 = whole song), `width` and every x in
// points. A plain value; any thread.
struct WaveformGeometry {
    // The panel: the waveform area on top, the scrub strip below it.
    static constexpr double panelHeight = 250;
    static constexpr double stripHeight = 20;
    static constexpr double waveformHeight = panelHeight - stripHeight;
    // A time counts as visible this far outside the view, so a marker exactly at an
    // edge survives rounding.
    static constexpr double visibleSlack = 0.00001;
    // A loop grip never comes closer than this to either edge.
    static constexpr double gripInset = 12;
    static constexpr double scrubHandleWidth = 26;
    static constexpr double scrubHandleHeight = 14;
    // The handle's top edge sits this far above the panel's bottom edge.
    static constexpr double scrubHandleRise = 17;

    double duration = 0;
    double zoom = 1;
    double left = 0;
    double width = 0;

    // x of song time `seconds`; not finite without a song.
    double x(double seconds) const;
    // x(seconds) held to the view, 0…width.
    double clampedX(double seconds) const;
    bool visible(double seconds) const;
    // The song fraction under `x`; positions beside the view give the fraction at the
    // visible edge. Always 0…1.
    double fractionAt(double x) const;
    // Centre x of the grip of a loop marker at `seconds`.
    double gripCentre(double seconds) const;
    // The white scrub handle for a playhead at `seconds` in a view `height` points
    // high, or nothing when the playhead is outside the view.
    std::optional<QRectF> scrubHandle(double seconds, double height) const;
};
