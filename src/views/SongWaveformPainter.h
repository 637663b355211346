#pragma once

#include "views/WaveformGeometry.h"

#include <QImage>
#include <QList>
#include <QRect>

class QPainter;

// Everything the song waveform panel shows at one moment. Seconds for times, points
// for the width; `left` is the song fraction at the left edge (the viewport's
// (1 − 1/zoom) × scroll).
struct SongWaveformScene {
    double width = 0;
    double duration = 0;
    bool busy = false;
    double zoom = 1;
    double left = 0;
    // The shown time: the playhead line, the bright part of the peaks, the handle.
    double time = 0;
    double loopStart = 0;
    double loopEnd = 0;
    // The markers come from a dragged passage (cyan tint)…
    bool selectPassage = false;
    // …and that passage is a valid part of the song (dashed border).
    bool passageMarked = false;

    bool operator==(const SongWaveformScene&) const = default;
    WaveformGeometry geometry() const { return {duration, zoom, left, width}; }
    // Whether the scenes differ in the shown time at most.
    bool sameButTime(const SongWaveformScene& other) const;
};

// The well with the song's peaks for the visible part of the song, dimmed and bright
// (see PeakCanvas::compose), kept at the screen's pixel ratio and rebuilt only when
// the peaks, the width, the ratio, the zoom or the scroll change. Main thread only.
class PeakCache
{
public:
    struct Layers {
        QImage dim;
        QImage bright;
        // Where a frame's narrow strip is put together before it is drawn.
        QImage scratch;
    };

    // The layers for these inputs (null images for a zero width).
    Layers& layers(const QList<float>& peaks, const QList<float>& overview, double width, double zoom,
                   double left, double pixelRatio);
    // How many times the layers were made (tests and benchmarks).
    int rebuilds() const { return rebuildCount; }

private:
    // The arrays are held, not copied (Qt lists share their data), so a buffer the
    // cache compares against can never be freed and reused by another song.
    QList<float> heldPeaks;
    QList<float> heldOverview;
    double heldWidth = -1;
    double heldZoom = 0;
    double heldLeft = 0;
    double heldRatio = 0;
    Layers made;
    int rebuildCount = 0;
};

// The layers of the song waveform panel (250 points high: the waveform area, 230,
// over the scrub strip, 20), back to front. Each takes what it draws as arguments.
// Main thread only.
namespace SongWaveformPainter
{

// The dimmed peaks' opacity; the part left of the playhead is drawn at full strength.
inline constexpr double dimOpacity = 0.55;
inline constexpr double wellRadius = 10;
inline constexpr double stripRadius = 4;
inline constexpr double centreLineTop = 115;
inline constexpr double playheadWidth = 2;
inline constexpr double playheadGlow = 3;
inline constexpr double markerLineWidth = 2;
inline constexpr double gripWidth = 22;
inline constexpr double gripHeight = 24;
inline constexpr double gripRadius = 4;
inline constexpr double spinnerSize = 16;
inline constexpr double readingSpacing = 8;

// Frames narrower than this (points) are put together pixel by pixel and drawn in
// one piece; wider redraws go layer by layer.
inline constexpr double narrowFrame = 320;

// The panel, or only its part inside `dirty` (points; null = all of it). `peaks` are
// PeakCache's layers for this scene (null without a song); `spinnerTurn` (0…1) turns
// the busy indicator shown while a song is being read.
void paint(QPainter& painter, const SongWaveformScene& scene, PeakCache::Layers* peaks,
           double spinnerTurn = 0, const QRectF& dirty = QRectF());

// What must be redrawn when the scene moves from `before` to `after` and only the
// shown time changed: the played edge, the playhead with its glow and the handle.
QRect timeChange(const SongWaveformScene& before, const SongWaveformScene& after);

// Where the busy indicator turns, for its own small redraws.
QRectF spinnerRect(double width);

// The text beside the busy indicator.
QString readingText();

} // namespace SongWaveformPainter
