/*
 * Turns one stem's shared view state into pixels and turns pointer and key input back into calls
 * on the shared StemLanes object. refreshScene() builds a scene and an envelope value, compares
 * them with the pair kept from last time and schedules a full or a narrow repaint; paintEvent()
 * then draws that kept pair through the picture cache. Setters that change what the lane shows
 * therefore go through refreshScene() or ask for a repaint themselves. A drag runs from press
 * through moves to release: pressX marks that this lane owns it, while the drag itself lives in
 * StemLanes.
 */
#include "views/StemLane.h"

#include "audio/GorvaneTime.h"
#include "views/StemLanes.h"
#include "views/StemMixPort.h"
#include "views/StemTrackTexts.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

// Takes a first scene at the end, so that the first refreshScene() has a baseline to compare with.
// The two references are kept, so the lanes object and the mixer must outlive the widget.
StemLane::StemLane(StemLanes& lanes, StemMixPort& mixer, const QString& stem, QWidget* parent)
    : QWidget(parent), lanes(lanes), mixer(mixer), name(stem)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(int(StemLanePainter::laneHeight(stemCount)));
    // Without tracking, Qt sends moves only while a button is down, and the hover cursor over a
    // loop handle would not appear.
    setMouseTracking(true);
    // The keyboard can reach the lane by Tab, but a click does not take the focus from elsewhere.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    current = makeScene();
}

void StemLane::setLook(const QString& shownTitle, const QColor& stemColour, int count)
{
    title = shownTitle;
    colour = stemColour;
    stemCount = count;
    setFixedHeight(int(StemLanePainter::laneHeight(stemCount)));
    setAccessibleName(StemTrackTexts::laneLabel(title));
    refreshScene();
    update();
}

void StemLane::setOverview(std::shared_ptr<const std::vector<float>> overview, double seconds)
{
    // The overview is compared by pointer, which is enough because its data is never changed in
    // place; a new vector counts as a change even when its numbers are equal.
    if (overview == peaks && seconds == stemSeconds)
        return;
    peaks = std::move(overview);
    stemSeconds = seconds;
    refreshScene();
    update();
}

void StemLane::setPlaceholder(const QString& text)
{
    if (text == placeholder)
        return;
    placeholder = text;
    refreshScene();
    update();
}

// Skips refreshScene() because silence is part of neither the scene nor the envelope value. It
// reaches the picture as an opacity in paintEvent(), where the cache notices the new value and
// rebuilds.
void StemLane::setSilent(bool on)
{
    if (on == silent)
        return;
    silent = on;
    update();
}

// Bundles what the cached picture depends on apart from opacity, size and pixel ratio. The
// viewport and duration are included, so a zoom, a pan or a new song length makes the value
// unequal to drawnEnvelope and leads to a full repaint.
std::optional<StemEnvelope> StemLane::envelope() const
{
    if (!peaks)
        return std::nullopt;
    return StemEnvelope{peaks, stemSeconds, mixer.duration(), lanes.viewport(), colour};
}

StemLanePainter::Scene StemLane::makeScene() const
{
    StemLanePainter::Scene scene;
    scene.width = width();
    scene.height = height();
    scene.placeholder = peaks ? QString() : placeholder;
    scene.overlay = StemLanePainter::loopOverlay(mixer.loopEnabled(), lanes.shownLoop(), mixer.duration(),
                                                 lanes.viewport(), scene.width);
    scene.playheadX = lanes.x(lanes.shownTime(), scene.width);
    return scene;
}

void StemLane::refreshScene()
{
    StemLanePainter::Scene next = makeScene();
    const std::optional<StemEnvelope> nextEnvelope = envelope();
    // True when nothing but the playhead can have moved. Anything added to Scene that affects the
    // drawing must join this comparison, or its change would be repainted only in the strip around
    // the playhead.
    const bool timeOnly = nextEnvelope == drawnEnvelope && next.width == current.width &&
                          next.height == current.height && next.placeholder == current.placeholder &&
                          next.overlay == current.overlay;
    if (timeOnly && next.playheadX == current.playheadX)
        return;
    if (timeOnly) {
        // Covers the old and the new playhead, rounded outwards, plus a pixel on each side for
        // soft edges. Moving from x 100 to 100.7 joins 99–101 with 99.7–101.7, aligns that to
        // 99–102 and widens it to 98–103. A playhead off the lane gives a null rectangle, which
        // adds nothing to the union.
        const QRectF before = StemLanePainter::playheadRect(current.playheadX, current.width, current.height);
        const QRectF after = StemLanePainter::playheadRect(next.playheadX, next.width, next.height);
        update(before.united(after).toAlignedRect().adjusted(-1, 0, 1, 0));
    } else {
        update();
    }
    // Replaced only now, because the strip above still needs the old playhead position.
    current = std::move(next);
    drawnEnvelope = nextEnvelope;
    setToolTip(StemTrackTexts::laneHelp(mixer.loopEnabled()));
    // The accessibility value: minutes and seconds, so it changes once a second.
    const QString position = gorvaneTime(lanes.shownTime(), false);
    if (position != accessibleDescription())
        setAccessibleDescription(position);
}

QSize StemLane::sizeHint() const
{
    return {300, int(StemLanePainter::laneHeight(stemCount))};
}

void StemLane::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    // Draws from the kept envelope and size, not fresh ones, so the pixels match what
    // refreshScene() last compared. The pixel ratio is read live, so a move to a screen with
    // another ratio rebuilds the picture.
    const QPixmap& picture = cache.picture(drawnEnvelope, silent ? StemLanePainter::silentOpacity : 1.0,
                                           current.width, current.height, devicePixelRatioF());
    StemLanePainter::paint(painter, current, picture, event->rect());
}

void StemLane::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The width is shared by the lanes, and the last one resized sets it; StemLanes::scroll() uses
    // it to turn points into a share of the view.
    lanes.laneWidth = width();
    refreshScene();
}

void StemLane::setCursorKind(bool resize)
{
    setCursor(resize ? Qt::SizeHorCursor : Qt::ArrowCursor);
}

void StemLane::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // A press always begins a drag of its own, whatever an earlier one left behind.
    lanes.cancelDrag();
    // The drag reports its first change at the press itself.
    pressX = event->position().x();
    // Start and current x are equal here, so a scrub jumps to the pressed time at once, while a
    // mark stays below its threshold and counts as a click until the pointer moves.
    if (const auto cursor =
            lanes.dragChanged(*pressX, *pressX, width(), event->modifiers() & Qt::AltModifier))
        setCursorKind(*cursor == StemLanes::Cursor::resizeLeftRight);
    event->accept();
}

void StemLane::mouseMoveEvent(QMouseEvent* event)
{
    const double at = event->position().x();
    // Both conditions matter: pressX shows that the press began on this lane, and the button state
    // keeps a stale pressX from continuing a drag whose release never arrived.
    if (pressX && (event->buttons() & Qt::LeftButton)) {
        if (const auto cursor = lanes.dragChanged(at, *pressX, width(), event->modifiers() & Qt::AltModifier))
            setCursorKind(*cursor == StemLanes::Cursor::resizeLeftRight);
    } else if (!lanes.drag()) {
        setCursorKind(lanes.hover(at, width()) == StemLanes::Cursor::resizeLeftRight);
    }
    event->accept();
}

void StemLane::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !pressX)
        return QWidget::mouseReleaseEvent(event);
    pressX.reset();
    lanes.dragEnded(event->position().x(), width());
    // Asked after dragEnded(), since that may have given the player a new loop and so moved the
    // handles under the pointer.
    setCursorKind(lanes.hover(event->position().x(), width()) == StemLanes::Cursor::resizeLeftRight);
    event->accept();
}

void StemLane::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    // A drag may leave the lane's bounds, so the resize cursor stays until the release.
    if (!lanes.drag())
        setCursorKind(false);
}

void StemLane::keyPressEvent(QKeyEvent* event)
{
    // The lane's accessibility adjustment: five seconds either way.
    switch (event->key()) {
    case Qt::Key_Right:
    case Qt::Key_Up:
        lanes.step(1);
        break;
    case Qt::Key_Left:
    case Qt::Key_Down:
        lanes.step(-1);
        break;
    default:
        return QWidget::keyPressEvent(event);
    }
    // Set at once, so the new time can be read out without waiting for the next refresh.
    setAccessibleDescription(gorvaneTime(lanes.shownTime(), false));
    event->accept();
}
