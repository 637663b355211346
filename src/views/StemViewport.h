#pragma once

// The visible part of the stem lanes' shared timeline: `zoom` (1 = the whole song,
// 2 = half of it) and `left`, the song fraction at the lanes' left edge. All lanes
// of a stem set share one, so one song time lies at the same x in every lane.
//
// A plain value, compared by value. The constructors do not clamp: every writer but
// the reset to (1, 0) ends with clamp(). Any thread.
struct StemViewport {
    static constexpr double maxZoom = 128;

    double zoom = 1;
    double left = 0; // song fraction, 0…1 − span()

    StemViewport() = default;
    StemViewport(double zoom, double left) : zoom(zoom), left(left) {}

    // The visible share of the song, 1 / zoom.
    double span() const { return 1 / zoom; }

    // Holds zoom to 1…maxZoom (NaN gives 1), then left to 0…1 − span() with the held
    // zoom (NaN gives 0).
    void clamp();

    bool operator==(const StemViewport&) const = default;
};
