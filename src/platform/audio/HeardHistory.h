#pragma once

#include <cstdint>

// What a time-pitch unit has put out, as the listener will hear it: for each of its
// output frames, the input frame (counted like the upstream node's output frames)
// heard at that frame. The unit's sound lags its input by its start delay, so a
// rate change is heard only that many output frames after the cycle that applied
// it; the heard position is the unit's clock (rate × output frames) shifted by that
// delay. Kept as the points where the heard rate changes, so that a reader can work
// out the heard position at any recent host time after any number of rate changes.
//
// A plain value: the render thread keeps one in the unit and copies it into each
// player node above it once per cycle.
struct HeardHistory {
    static constexpr int capacity = 64;

    struct Point {
        double frame = 0;    // unit output frame from which `rate` holds
        double position = 0; // input frame heard at `frame`
        double rate = 1;     // input frames heard per output frame from then on
    };

    Point points[capacity]; // a ring: `count` points from `first`, in frame order
    int first = 0;
    int count = 0;
    // Unit output frame `cycleFrame` leaves the graph at host time `cycleHost`
    // (ticks); `frameRate` unit frames pass per second.
    // The cycle is `cycleFrames` frames long; `paced` when a device pulls the cycles
    // against the host clock (not an offline render).
    double cycleFrame = 0;
    double cycleFrames = 0;
    bool paced = false;
    uint64_t cycleHost = 0;
    double frameRate = 0;

    void clear() { first = count = 0; }

    // Adds a point; points at or after its frame are replaced (a shorter delay
    // after a pitch change brings the heard change forward).
    void add(Point p)
    {
        while (count > 0 && at(count - 1).frame >= p.frame)
            --count;
        if (count == capacity) {
            first = (first + 1) % capacity;
            --count;
        }
        points[(first + count) % capacity] = p;
        ++count;
    }

    const Point& at(int i) const { return points[(first + i) % capacity]; }
    const Point& newest() const { return at(count - 1); }

    // The input frame heard at unit output frame `frame`; count must be above 0.
    double positionAt(double frame) const
    {
        int i = count - 1;
        while (i > 0 && at(i).frame > frame)
            --i;
        const Point& p = at(i);
        return p.position + (frame - p.frame) * p.rate;
    }
};
