#pragma once

#include "audio/StemMixer.h"
#include "views/AppCommand.h"
#include "views/StemViewport.h"

#include <QString>

#include <functional>
#include <numbers>
#include <optional>

class StemMixPort;

// A lane drag in progress: what it does, the song time where it began, and for the
// edge drags the edge's current time and the x (points) where it last moved.
struct LaneDrag {
    enum class Kind { scrub, mark, start, end };

    Kind kind = Kind::scrub;
    double anchor = 0; // seconds
    double edge = 0;   // seconds; start and end drags only
    double lastX = 0;  // points

    bool operator==(const LaneDrag&) const = default;
};

// The view state and every rule of the stems studio's lanes, without a widget: the
// mappings between song time and lane x, the loop handle search, the lane drag, the
// hover cursor, zoom, reveal, sideways scrolling, follow-playhead paging, the view
// bar, and the mix actions of the transport, rows and lanes.
//
// The rule for which actions make the stem mix the active player lives here too:
// play and pause, stop, the Loop switch, mute, solo, volume, the end of a lane drag
// and the accessibility step call `selectMix` before they touch the player; clearing
// the loop, zooming and moving the view never do.
//
// Lane positions are points from a lane's left edge; times are seconds; fractions
// are shares of the song's duration. Main thread only.
class StemLanes
{
public:
    enum class Cursor { arrow, resizeLeftRight };

    // A press this close (points) to a loop edge grabs it.
    static constexpr double handleReach = 8;
    // A mark drag shorter than this (points) is a click.
    static constexpr double markThreshold = 3;
    // Edge drags never make a loop shorter than this (seconds).
    static constexpr double shortestLoop = 0.02;
    // Edge movement while the fine modifier is held.
    static constexpr double fineFactor = 0.1;
    // The playhead the lanes show runs this far (seconds) ahead of the heard clock.
    static constexpr double lookAhead = 0.02;
    // A line-based wheel notch pans as far as this many points of a trackpad swipe.
    static constexpr double wheelNotchPoints = 12;
    // Where a page jump puts the playhead, as a share of the visible width.
    static constexpr double pageLead = 0.05;

    StemLanes(StemMixPort& mixer, std::function<void()> selectMix);

    // Called after any view-state change (viewport, draft loop, scrub time, drag).
    std::function<void()> changed;

    // ---- View state
    const StemViewport& viewport() const { return view; }
    // Stores `next` as it is (callers clamp); announces a real change.
    void setViewport(const StemViewport& next);
    std::optional<double> scrubTime() const { return scrub; } // seconds
    std::optional<StemLoopRange> draftLoop() const { return draft; }
    const std::optional<LaneDrag>& drag() const { return current; }
    double laneWidth = 500; // points, as last reported by a lane
    bool pointerInLanes = false;

    // The time the lanes, playheads and readout show: the scrub time while a scrub
    // runs, else the heard position slightly ahead.
    double shownTime() const;
    // The loop the overlay and readout show: the draft while a drag has one, else
    // the player's.
    std::optional<StemLoopRange> shownLoop() const;

    // ---- Mappings
    // The song time under x on a lane `width` wide; 0 without a song.
    double time(double x, double width) const;
    // The x of `seconds` on a lane `width` wide; nothing off the lane (beyond 1 point
    // past either end) or without a song.
    std::optional<double> x(double seconds, double width) const;
    // The loop edge under x (start or end), from the player's loop; nothing when
    // looping is off, there is no loop, or no edge lies within handleReach. At equal
    // distances the end wins.
    std::optional<LaneDrag::Kind> nearestHandle(double x, double width) const;

    // ---- The lane drag
    // A movement report: the pointer at x, the drag having started at startX, on a
    // lane `width` wide; `fine` while the fine modifier is held. Returns the cursor to
    // show when the drag asks for one.
    std::optional<Cursor> dragChanged(double x, double startX, double width, bool fine);
    // The drag's end with the pointer at x.
    void dragEnded(double x, double width);
    // Drops a drag whose lane went away (its rows were rebuilt) without touching the
    // player, so the next press starts afresh.
    void cancelDrag();
    // The cursor for a pointer hovering at x while no drag runs.
    Cursor hover(double x, double width) const;

    // ---- Zoom and view
    // Zooms to `factor` centred on the loop (when looping with a range) or the
    // heard position.
    void setZoom(double factor);
    void zoomIn() { setZoom(view.zoom * std::numbers::sqrt2); }
    void zoomOut() { setZoom(view.zoom / std::numbers::sqrt2); }
    void zoomFit() { setZoom(1); }
    bool canZoomIn() const { return view.zoom < StemViewport::maxZoom; }
    bool canZoomOut() const { return view.zoom > 1; }
    // The zoom menu commands; true when the command was one of them.
    bool handle(AppCommand command);
    // Scrolls the zoomed view the least amount that shows `seconds`.
    void reveal(double seconds);
    // A wheel or trackpad event over the application: true when it pans the lanes
    // (and must go no further). `precise` for trackpad deltas in points; otherwise
    // the deltas count wheel notches.
    bool scroll(double dx, double dy, bool precise);
    // The view bar's slider position 0…1, and moving it.
    double viewPosition() const;
    void setViewPosition(double value);
    // Back to the whole song (another stem set).
    void resetViewport();

    // ---- Follow-playhead paging
    // The page of the shown time `seconds`: −1 while the playhead is visible, the mix
    // is not playing, a drag runs, the view is not zoomed or there is no song;
    // otherwise the number of quarter views since the song's start.
    int page(double seconds) const;
    // One tick of the paging clock: jumps the view to the playhead when the page
    // changed to a real one.
    void tick();

    // ---- Mix actions (see the class comment for which select the mix first)
    void playPause();
    void stop();
    void setLoopEnabled(bool on);
    void clearLoop();
    void toggleMuted(const QString& stem);
    void toggleSoloed(const QString& stem);
    void setVolume(const QString& stem, double volume);
    // The lane's accessibility adjustment: ±5 s from the heard position.
    void step(int direction);

private:
    void setDraft(std::optional<StemLoopRange> value);
    void setScrub(std::optional<double> value);
    void notify();

    StemMixPort& mixer;
    std::function<void()> selectMix;
    StemViewport view;
    std::optional<double> scrub;
    std::optional<StemLoopRange> draft;
    std::optional<LaneDrag> current;
    int lastPage = -1;
};
