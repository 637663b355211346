/*
 * Keeps the viewport, the scrub time, the draft loop and the running drag that the lanes share,
 * and turns gestures into calls on the mixer. During a drag only this view state changes:
 * dragChanged() updates the scrub or the draft, and dragEnded() hands the result to the player and
 * clears it. shownTime() and shownLoop() prefer the pending values, so the display follows the
 * pointer before the player does. The private setters and setViewport() announce a change only
 * when the value differs. Positions in the song are handled as shares of its duration, so much of
 * the code first checks that the duration is above zero.
 */
#include "views/StemLanes.h"

#include "views/StemMixPort.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{

// A NaN value passes through unchanged, which is why time() and setZoom() test for it before
// calling.
double held(double value, double low, double high)
{
    return std::min(std::max(value, low), high);
}

} // namespace

StemLanes::StemLanes(StemMixPort& mixer, std::function<void()> selectMix)
    : mixer(mixer), selectMix(std::move(selectMix))
{
}

void StemLanes::notify()
{
    if (changed)
        changed();
}

void StemLanes::setViewport(const StemViewport& next)
{
    // Written as !(a == b) so that a NaN counts as a change.
    if (!(next == view)) {
        view = next;
        notify();
    }
}

void StemLanes::setDraft(std::optional<StemLoopRange> value)
{
    if (draft != value) {
        draft = value;
        notify();
    }
}

void StemLanes::setScrub(std::optional<double> value)
{
    if (scrub != value) {
        scrub = value;
        notify();
    }
}

double StemLanes::shownTime() const
{
    return scrub ? *scrub : mixer.position(lookAhead);
}

std::optional<StemLoopRange> StemLanes::shownLoop() const
{
    return draft ? draft : mixer.loopRange();
}

// ---- Mappings ------------------------------------------------------------------------

double StemLanes::time(double x, double width) const
{
    // Example: with the view at 0.5 spanning 0.25, x = 200 on a 500-point lane gives 0.5 + 0.4 ×
    // 0.25 = 0.6, which is 144 s in a 240 s song. A width below 1 counts as 1 to avoid dividing by
    // zero, and an x beyond the lane is still held to the song.
    double fraction = view.left + (x / std::max(width, 1.0)) * view.span();
    fraction = std::isnan(fraction) ? 0 : held(fraction, 0, 1);
    return mixer.duration() * fraction;
}

std::optional<double> StemLanes::x(double seconds, double width) const
{
    const double d = mixer.duration();
    if (!(d > 0))
        return std::nullopt;
    const double at = ((seconds / d) - view.left) / view.span() * width;
    if (at >= -1 && at <= width + 1)
        return at;
    return std::nullopt; // off the lane, or NaN
}

// Searches the player's loop, not the draft. An edge off the lane has no x and cannot be grabbed:
// a missing start counts as infinitely far, and a missing end leaves the start to be tested alone.
std::optional<LaneDrag::Kind> StemLanes::nearestHandle(double at, double width) const
{
    const auto loop = mixer.loopRange();
    if (!mixer.loopEnabled() || !loop)
        return std::nullopt;
    const auto start = x(loop->lower, width);
    const double ds = start ? std::abs(*start - at) : std::numeric_limits<double>::infinity();
    const auto end = x(loop->upper, width);
    if (!end)
        return ds <= handleReach ? std::optional(LaneDrag::Kind::start) : std::nullopt;
    const double de = std::abs(*end - at);
    if (std::min(ds, de) > handleReach)
        return std::nullopt;
    // With edges at 100 and 110, a press at 104 takes the start (4 against 6), while one at 105 is
    // a tie and takes the end.
    return de > ds ? LaneDrag::Kind::start : LaneDrag::Kind::end;
}

// ---- The lane drag -------------------------------------------------------------------

std::optional<StemLanes::Cursor> StemLanes::dragChanged(double at, double startX, double width, bool fine)
{
    const auto loop = mixer.loopRange();
    // The first report creates the drag, and its kind then stays fixed: a handle near the press
    // wins, otherwise looping decides between marking a new loop and scrubbing. Later reports do
    // not search for handles again, so a dragged edge may cross the other's position without
    // switching.
    if (!current) {
        LaneDrag begun;
        if (const auto handle = nearestHandle(startX, width))
            begun.kind = *handle;
        else
            begun.kind = mixer.loopEnabled() ? LaneDrag::Kind::mark : LaneDrag::Kind::scrub;
        // Stored as song time rather than x, so the anchor of a mark stays put in the song when
        // reveal() pans the view.
        begun.anchor = time(startX, width);
        begun.edge = loop ? (begun.kind == LaneDrag::Kind::start ? loop->lower : loop->upper) : 0;
        begun.lastX = startX;
        current = begun;
    }
    switch (current->kind) {
    case LaneDrag::Kind::scrub:
        setScrub(time(at, width));
        return std::nullopt;
    case LaneDrag::Kind::mark:
        if (std::abs(at - startX) >= markThreshold) {
            const double t = time(at, width);
            // The smaller time goes first, so dragging leftwards gives an ordered range too.
            setDraft(StemLoopRange{std::min(current->anchor, t), std::max(current->anchor, t)});
            reveal(t);
        } else {
            // Returning to within the threshold drops the draft, so a release there seeks like a
            // click.
            setDraft(std::nullopt);
        }
        return std::nullopt;
    case LaneDrag::Kind::start:
    case LaneDrag::Kind::end:
        break;
    }
    if (!loop)
        return std::nullopt; // the loop went away under the drag
    const double d = mixer.duration();
    const double k = fine ? fineFactor : 1;
    // Adds the movement since the last report to the edge instead of mapping the pointer directly,
    // so pressing or releasing the fine modifier mid-drag causes no jump. In a 200 s song shown
    // whole on 500 points, 10 points move the edge 4 s, or 0.4 s with fine.
    const double moved = current->edge + d * ((at - current->lastX) / std::max(width, 1.0)) * view.span() * k;
    double edge = 0;
    if (current->kind == LaneDrag::Kind::start) {
        // The opposite edge comes from the player's loop, which the drag leaves alone until its
        // end. With the end at 10 s, the start stops at 9.98 s.
        edge = std::min(std::max(moved, 0.0), loop->upper - shortestLoop);
        setDraft(StemLoopRange{edge, loop->upper});
    } else {
        edge = std::max(std::min(moved, d), loop->lower + shortestLoop);
        setDraft(StemLoopRange{loop->lower, edge});
    }
    // Stores the limited value, so a pointer that overshoots a limit moves the edge again as soon
    // as it turns back.
    current->edge = edge;
    current->lastX = at;
    reveal(edge);
    return Cursor::resizeLeftRight;
}

// Acts on the draft left by the last dragChanged() and does not recompute it from the release
// position; that position is used for seeking only. The player gets its call before the drag state
// is cleared, because the loop bounds are read from the draft.
void StemLanes::dragEnded(double at, double width)
{
    if (selectMix)
        selectMix();
    const auto kind = current ? std::optional(current->kind) : std::nullopt;
    // With no drag running, a release is treated as a click and seeks.
    if (!kind || *kind == LaneDrag::Kind::scrub) {
        mixer.seek(time(at, width));
    } else if (*kind == LaneDrag::Kind::mark) {
        if (!draft)
            mixer.seek(time(at, width));
        else
            mixer.setLoop(draft->lower, draft->upper);
    } else if (draft) {
        mixer.setLoop(draft->lower, draft->upper);
    }
    const bool had = current.has_value();
    // Cleared directly instead of through setDraft() and setScrub(), so listeners hear of the end
    // once and never see a half-cleared state.
    current.reset();
    draft.reset();
    scrub.reset();
    if (had)
        notify();
}

void StemLanes::cancelDrag()
{
    if (!current && !draft && !scrub)
        return;
    current.reset();
    draft.reset();
    scrub.reset();
    notify();
}

StemLanes::Cursor StemLanes::hover(double at, double width) const
{
    return nearestHandle(at, width) ? Cursor::resizeLeftRight : Cursor::arrow;
}

// ---- Zoom and view -------------------------------------------------------------------

void StemLanes::setZoom(double factor)
{
    const double d = mixer.duration();
    if (!(d > 0))
        return;
    const auto loop = mixer.loopRange();
    const double centre = mixer.loopEnabled() && loop ? (loop->lower + loop->upper) / 2 : mixer.position(0);
    StemViewport next;
    // The zoom is set before the left edge, which depends on the new span. For a centre at 50 s of
    // 200 s and a span of 0.25, the left edge becomes 0.25 − 0.125 = 0.125; near either end of the
    // song it is held so that the view stays inside.
    next.zoom = std::isnan(factor) ? 1 : held(factor, 1, StemViewport::maxZoom);
    next.left = held(centre / d - next.span() / 2, 0, 1 - next.span());
    next.clamp();
    setViewport(next);
}

bool StemLanes::handle(AppCommand command)
{
    switch (command) {
    case AppCommand::zoomIn:
        zoomIn();
        return true;
    case AppCommand::zoomOut:
        zoomOut();
        return true;
    case AppCommand::zoomFit:
        zoomFit();
        return true;
    default:
        return false;
    }
}

void StemLanes::reveal(double seconds)
{
    const double d = mixer.duration();
    if (view.zoom <= 1 || !(d > 0))
        return;
    // Changes the left edge only when the time is out of view. With the view at 0.2 spanning 0.25,
    // a share of 0.5 moves it to 0.25, which puts the time at the right end.
    StemViewport next = view;
    const double f = seconds / d;
    if (f < next.left)
        next.left = f;
    else if (f > next.left + next.span())
        next.left = f - next.span();
    next.clamp();
    setViewport(next);
}

bool StemLanes::scroll(double dx, double dy, bool precise)
{
    // Needs strictly more sideways than vertical movement, so vertical and exactly diagonal
    // scrolling is left to others.
    if (!pointerInLanes || view.zoom <= 1 || !(std::abs(dx) > std::abs(dy)))
        return false;
    const double points = precise ? dx : dx * wheelNotchPoints;
    StemViewport next = view;
    // Scales by the span, so the content moves with the fingers at each zoom: 20 points on a
    // 500-point lane at span 0.25 shift the view by 0.01. A positive dx moves towards the start.
    next.left -= next.span() * points / std::max(laneWidth, 1.0);
    next.clamp();
    setViewport(next);
    return true;
}

double StemLanes::viewPosition() const
{
    // Divides by the room the left edge has: at 0.3 with span 0.25 the slider is at 0.3 / 0.75 =
    // 0.4. A view of the whole song has no room, so 0 avoids the division by zero.
    return view.span() < 1 ? view.left / (1 - view.span()) : 0;
}

void StemLanes::setViewPosition(double value)
{
    StemViewport next = view;
    // The reverse mapping: at zoom 4, a value of 0.4 gives a left edge of 0.75 × 0.4 = 0.3.
    next.left = (1 - 1 / next.zoom) * value;
    next.clamp();
    setViewport(next);
}

void StemLanes::resetViewport()
{
    setViewport(StemViewport());
}

// ---- Paging --------------------------------------------------------------------------

int StemLanes::page(double seconds) const
{
    const double d = mixer.duration();
    if (!mixer.isPlaying() || current || view.zoom <= 1 || !(d > 0))
        return -1;
    const double f = seconds / d;
    if (view.left <= f && f <= view.left + view.span())
        return -1;
    // Counts in quarter views, so with a span of 0.25 a share of 0.6 is page 9 (9.6 cut down).
    return int(f / view.span() * 4);
}

void StemLanes::tick()
{
    const double t = shownTime();
    const int next = page(t);
    // One page causes at most one jump. After the jump the playhead is in view and the page reads
    // −1, which is stored too, so a later exit triggers again.
    if (next == lastPage)
        return;
    lastPage = next;
    if (next < 0)
        return;
    StemViewport moved = view;
    // Leaves the playhead 5 % into the view: at a share of 0.6 with span 0.25 the left edge is
    // 0.5875. page() has already ruled out a zero duration here.
    moved.left = held(t / mixer.duration() - pageLead * moved.span(), 0, 1 - moved.span());
    setViewport(moved);
}

// ---- Mix actions ---------------------------------------------------------------------

void StemLanes::playPause()
{
    if (selectMix)
        selectMix();
    if (mixer.isPlaying())
        mixer.pause();
    else
        mixer.playFromLoop();
}

void StemLanes::stop()
{
    if (selectMix)
        selectMix();
    mixer.stop();
}

void StemLanes::setLoopEnabled(bool on)
{
    if (selectMix)
        selectMix();
    mixer.setLoopEnabled(on);
}

void StemLanes::clearLoop()
{
    mixer.clearLoop();
}

// The mute state is read after selectMix(), so the toggle flips whatever the player holds once
// that callback has run.
void StemLanes::toggleMuted(const QString& stem)
{
    if (selectMix)
        selectMix();
    mixer.setMuted(stem, !mixer.isMuted(stem));
}

void StemLanes::toggleSoloed(const QString& stem)
{
    if (selectMix)
        selectMix();
    mixer.setSoloed(stem, !mixer.isSoloed(stem));
}

void StemLanes::setVolume(const QString& stem, double volume)
{
    if (selectMix)
        selectMix();
    mixer.setVolume(float(volume), stem);
}

void StemLanes::step(int direction)
{
    if (selectMix)
        selectMix();
    // Starts from the heard position without the look-ahead; using shownTime() would add 0.02 s to
    // each step.
    mixer.seek(mixer.position(0) + 5.0 * direction);
}
