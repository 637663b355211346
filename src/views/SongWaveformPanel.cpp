/*
 * Turns song and viewport state into a scene value, paints it, and passes pointer input to gesture
 * rules whose callbacks change that state. Signals and the frame timer lead to refresh(), which
 * compares a fresh scene with the stored one and schedules a repaint; paintEvent() then draws the
 * stored scene. Mouse, wheel and pinch handlers first call syncGesture(), so the rules work on
 * current durations, markers and zoom. The model and viewport are held as guarded pointers and
 * tested before use, because they may be destroyed before the widget.
 */
#include "views/SongWaveformPanel.h"

#include "audio/SyncProbe.h"
#include "audio/TempoModel.h"
#include "views/WaveformViewport.h"
#include "views/WaveformZoom.h"

#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <chrono>
#include <cmath>

namespace
{

// The busy indicator turns once a second in twelve steps: enough to look alive
// without redrawing at display rate while a song is read.
constexpr int spinnerStepMilliseconds = 1000 / 12;

// The arrow case leaves the switch to share the final return, which also covers a value outside
// the enumeration.
Qt::CursorShape shapeOf(WaveformGesture::Cursor cursor)
{
    switch (cursor) {
    case WaveformGesture::Cursor::crosshair:
        return Qt::CrossCursor;
    case WaveformGesture::Cursor::openHand:
        return Qt::OpenHandCursor;
    case WaveformGesture::Cursor::arrow:
        break;
    }
    return Qt::ArrowCursor;
}

} // namespace

SongWaveformPanel::SongWaveformPanel(TempoModel& model, WaveformViewport& viewport, QWidget* parent)
    : QWidget(parent), model(&model), viewport(&viewport), frameClock(new QTimer(this)),
      spinnerClock(new QTimer(this))
{
    setFixedHeight(int(WaveformGeometry::panelHeight));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Without tracking, Qt sends move events only while a button is held, and the cursor could not
    // follow the hovered zone.
    setMouseTracking(true);
    setToolTip(QString::fromUtf8(helpText));
    setCursor(Qt::CrossCursor);

    frameClock->setTimerType(Qt::PreciseTimer);
    connect(frameClock, &QTimer::timeout, this, &SongWaveformPanel::frame);
    spinnerClock->setInterval(spinnerStepMilliseconds);
    connect(spinnerClock, &QTimer::timeout, this, [this] {
        // The turn stays below 1: each tick adds 0.083, so 0.996 becomes about 0.079 on the next
        // one.
        spinnerTurn = std::fmod(spinnerTurn + spinnerStepMilliseconds / 1000.0, 1.0);
        update(SongWaveformPainter::spinnerRect(width()).toAlignedRect().adjusted(-2, -2, 2, 2));
    });

    // The peaks are not part of the scene: a new song redraws everything.
    connect(&model, &TempoModel::waveformChanged, this, qOverload<>(&QWidget::update));
    connect(&model, &TempoModel::waveformOverviewChanged, this, qOverload<>(&QWidget::update));
    for (auto changed :
         {&TempoModel::durationChanged, &TempoModel::busyChanged, &TempoModel::loopStartChanged,
          &TempoModel::loopEndChanged, &TempoModel::selectPassageChanged, &TempoModel::playheadChanged})
        connect(&model, changed, this, &SongWaveformPanel::refresh);
    // Starting or stopping playback can change which time is shown, so the scene is compared again
    // once the clocks are set.
    connect(&model, &TempoModel::playingChanged, this, [this] {
        updateClocks();
        refresh();
    });
    connect(&model, &TempoModel::durationChanged, this, &SongWaveformPanel::updateClocks);
    connect(&model, &TempoModel::busyChanged, this, &SongWaveformPanel::updateClocks);
    connect(&viewport, &WaveformViewport::zoomChanged, this, &SongWaveformPanel::refresh);
    connect(&viewport, &WaveformViewport::scrollChanged, this, &SongWaveformPanel::refresh);

    // The callbacks need `this->` because the constructor's parameters hide the members of the
    // same name. The members are QPointers that turn null with their object; the parameters are
    // plain references.
    pointer.leftNow = [this] { return this->viewport ? this->viewport->left() : 0.0; };
    pointer.playheadNow = [this] { return shownTime(); };
    pointer.previewSeek = [this](double fraction) { setPreview(fraction); };
    // The seek comes before the preview is cleared. In the other order the refresh inside
    // setPreview() would show the playhead at its old place before the seek moved it.
    pointer.commitSeek = [this](double fraction) {
        if (this->model)
            this->model->seek(fraction);
        setPreview(std::nullopt);
    };
    pointer.onMarquee = [this](double from, double to) {
        if (this->model)
            this->model->setPassage(from, to);
    };
    pointer.onPan = [this](double scroll) {
        if (this->viewport)
            this->viewport->setScroll(scroll);
    };
    pointer.onStart = [this](double fraction) {
        if (this->model)
            this->model->setLocator(true, fraction);
    };
    pointer.onEnd = [this](double fraction) {
        if (this->model)
            this->model->setLocator(false, fraction);
    };
    // The gesture gives a factor, not a level: at zoom 2 a factor of 1.5 requests 3.
    pointer.onZoom = [this](double factor) {
        if (this->viewport)
            changeZoom(this->viewport->zoom() * factor, false);
    };

    current = makeScene();
}

SongWaveformPanel::~SongWaveformPanel() = default;

void SongWaveformPanel::changeZoom(double requested, bool step)
{
    if (model && viewport)
        WaveformZoom::changeZoom(*viewport, *model, shownTime(), requested, step);
}

void SongWaveformPanel::showTime(double seconds)
{
    if (model && viewport)
        WaveformZoom::showTime(*viewport, model->duration(), seconds);
}

double SongWaveformPanel::shownTime() const
{
    return model ? WaveformZoom::shownTime(*model, preview) : 0.0;
}

bool SongWaveformPanel::frameClockRunning() const
{
    return frameClock->isActive();
}

SongWaveformScene SongWaveformPanel::makeScene() const
{
    SongWaveformScene scene;
    scene.width = width();
    if (model) {
        scene.duration = model->duration();
        scene.busy = model->busy();
        scene.time = shownTime();
        scene.loopStart = model->loopStart();
        scene.loopEnd = model->loopEnd();
        scene.selectPassage = model->selectPassage();
        scene.passageMarked = model->selectedPassage().has_value();
    }
    if (viewport) {
        scene.zoom = viewport->zoom();
        scene.left = viewport->left();
    }
    return scene;
}

void SongWaveformPanel::refresh()
{
    const SongWaveformScene next = makeScene();
    if (next == current)
        return;
    // update() only schedules a paint, and Qt joins the areas requested before it. Moves from 10
    // to 11 s and from 11 to 12 s thus clear the line at 10 even if 11 was never drawn. `current`
    // must be replaced after timeChange(), which needs the old scene.
    if (next.sameButTime(current))
        update(SongWaveformPainter::timeChange(current, next));
    else
        update();
    current = next;
}

void SongWaveformPanel::frame()
{
    refresh();
    // The timing log pairs each drawn frame with the song time it shows.
    SyncProbe::frame(std::chrono::system_clock::now(), SyncProbe::now(), current.time);
}

void SongWaveformPanel::setPreview(std::optional<double> fraction)
{
    // Two empty values compare equal, so clearing a preview that was never set emits no signal.
    if (preview == fraction)
        return;
    preview = fraction;
    emit seekPreviewChanged();
    refresh();
}

void SongWaveformPanel::updateClocks()
{
    const bool shown = isVisible();
    const bool playing = model && model->playing();
    // A running timer is left alone, since starting it again would restart its interval and delay
    // the next frame. The interval is therefore taken from the screen in use when the clock
    // starts.
    if (shown && playing && !frameClock->isActive()) {
        const double refreshRate = screen() ? screen()->refreshRate() : 60.0;
        // Whole milliseconds, rounded down: 60 Hz gives 16 and 144 Hz gives 6. A reported rate of
        // 0 counts as 1 Hz, avoiding a division by zero, and the lower limit of 1 ms prevents a
        // zero interval, which would fire on every pass of the event loop.
        frameClock->setInterval(std::max(1, int(1000.0 / std::max(refreshRate, 1.0))));
        frameClock->start();
    } else if (!(shown && playing)) {
        frameClock->stop();
    }
    // The indicator runs only until a duration is known, even if the model stays busy after that.
    const bool reading = model && model->busy() && !(model->duration() > 0);
    if (shown && reading && !spinnerClock->isActive())
        spinnerClock->start();
    else if (!(shown && reading))
        spinnerClock->stop();
}

void SongWaveformPanel::paintEvent(QPaintEvent* event)
{
    // Draws the scene the last refresh() asked for, not a newer one: a frame's redraw
    // covers only the span between the old and the new playhead, and a later time
    // would put the line outside it. The peaks cache decides for itself whether the
    // pixel ratio or anything else it draws from changed.
    QPainter painter(this);
    PeakCache::Layers* peaks =
        model && current.duration > 0
            ? &peakCache.layers(model->waveform(), model->waveformOverview(), current.width, current.zoom,
                                current.left, devicePixelRatioF())
            : nullptr;
    SongWaveformPainter::paint(painter, current, peaks, spinnerTurn, event->rect());
}

void SongWaveformPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Stored without update(), as Qt repaints a resized widget itself. Later refreshes then
    // compare against the new width.
    current = makeScene();
}

void SongWaveformPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // updateClocks() keeps both timers stopped while the panel is hidden, so a song that began
    // playing meanwhile gets its frame clock here.
    updateClocks();
    refresh();
}

void SongWaveformPanel::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    updateClocks();
}

void SongWaveformPanel::syncGesture()
{
    if (!model || !viewport)
        return;
    pointer.duration = model->duration();
    pointer.start = model->loopStart();
    pointer.end = model->loopEnd();
    // A zoom change can alter what lies under a resting pointer, so the cursor is chosen again
    // from the global position without waiting for a move.
    if (pointer.setZoom(viewport->zoom()))
        updateCursor(mapFromGlobal(QCursor::pos()));
}

void SongWaveformPanel::updateCursor(QPointF at)
{
    setCursor(shapeOf(pointer.cursorAt(at, size())));
}

void SongWaveformPanel::mousePressEvent(QMouseEvent* event)
{
    // QWidget ignores presses it does not handle, which lets other buttons reach the parent
    // widget.
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    syncGesture();
    pointer.press(event->position(), size(), event->modifiers());
    event->accept();
}

void SongWaveformPanel::mouseMoveEvent(QMouseEvent* event)
{
    syncGesture();
    // Move events carry no single button, so the held ones are read from buttons().
    if (event->buttons() & Qt::LeftButton)
        pointer.drag(event->position(), size());
    else
        updateCursor(event->position());
    event->accept();
}

void SongWaveformPanel::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    syncGesture();
    pointer.release(event->position(), size());
    // Moves during a drag do not choose a cursor, so it is brought up to date here.
    updateCursor(event->position());
    event->accept();
}

void SongWaveformPanel::wheelEvent(QWheelEvent* event)
{
    syncGesture();
    // Touchpads report points; notched wheels report eighths of a degree, 120 a notch.
    WaveformGesture::Wheel delta;
    // The last field tells the rules which unit they get: true for pixels, false for notches. An
    // angle of 240 becomes 2 notches.
    if (!event->pixelDelta().isNull())
        delta = {double(event->pixelDelta().x()), double(event->pixelDelta().y()), true};
    else
        delta = {event->angleDelta().x() / 120.0, event->angleDelta().y() / 120.0, false};
    // An ignored wheel event goes on to the parent, so an enclosing scroll area can use what the
    // gesture rules decline.
    if (pointer.wheel(delta, event->modifiers(), size()))
        event->accept();
    else
        event->ignore();
}

bool SongWaveformPanel::event(QEvent* event)
{
    // Native gestures have no handler of their own in QWidget, so they are picked out here; those
    // other than zoom keep the default handling.
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            syncGesture();
            pointer.magnify(gesture->value());
            return true;
        }
    }
    return QWidget::event(event);
}
