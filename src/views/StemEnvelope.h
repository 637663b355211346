#pragma once

#include "views/StemViewport.h"

#include <QColor>
#include <QImage>

#include <memory>
#include <vector>

// One stem's envelope on its lane: the stem's overview peaks drawn against the song
// timeline, one bar per device pixel whatever the number of peaks. The stem's time 0
// is the song's time 0; a stem shorter than the song ends early on the lane.
//
// Two envelopes are equal when they would draw the same bars at the same size: the
// same peaks (by identity: an overview is shared, never changed in place), lengths,
// viewport and colour. Pure; any thread.
struct StemEnvelope {
    std::shared_ptr<const std::vector<float>> peaks; // 0…1, equal slices of the stem
    double stemSeconds = 0;
    double songSeconds = 0;
    StemViewport viewport;
    QColor color;

    bool operator==(const StemEnvelope&) const = default;

    // The number of bars on a lane `width` points wide at `scale` device pixels per
    // point: one per device pixel, at least 1.
    static int columns(double width, double scale);

    // The half-height in points of each bar from the left edge of a lane `width` ×
    // `height` points, one per column; the list ends where the stem ends. Empty when
    // there is nothing to draw. A silent column still gets half a device pixel.
    std::vector<float> halfHeights(double width, double height, double scale) const;

    // Adds the bars, in `color` at `opacity`, onto `image` (premultiplied ARGB, sized
    // for the lane at its device pixel ratio): each device pixel gets its exact share
    // of the bar above and below the centre, cut to the lane's rounded corners of
    // `cornerRadius` points.
    void drawBars(QImage& image, double width, double height, double opacity, double cornerRadius) const;
};
