#pragma once

// The song waveform's viewport (zoom and scroll). The views library provides it;
// until that piece is in the tree, a minimal one with the same calls stands in so
// the window and its self-test build and run.
#if __has_include("views/WaveformViewport.h")
#include "views/WaveformViewport.h"
#else
#include <QObject>

#include <cmath>

// Zoom (1 = the whole song) and scroll (0…1) of the song waveform. Never clamps.
// Main thread only.
class WaveformViewport : public QObject
{
public:
    explicit WaveformViewport(QObject* parent = nullptr) : QObject(parent) {}

    double zoom() const { return zoomValue; }
    double scroll() const { return scrollValue; }
    void setZoom(double value) { zoomValue = value; }
    void setScroll(double value) { scrollValue = value; }
    void set(double zoom, double scroll)
    {
        setZoom(zoom);
        setScroll(scroll);
    }

private:
    double zoomValue = 1;
    double scrollValue = 0;
};
#endif
