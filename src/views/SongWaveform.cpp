/*
 * Builds the song editor, a toolbar, the waveform panel and a transport row, and keeps them in
 * step with the model and the viewport. Clicks, slider moves and app commands send requests to the
 * model or the panel; change signals then lead to refresh(), which reads the whole state, passes
 * it through SongEditorRules::controls and writes the result to the widgets. The time readout has
 * a lighter path, refreshTime(), which also runs from a clock during playback. The widgets must
 * all exist before the first refresh(), which uses them without checking.
 */
#include "views/SongWaveform.h"

#include "audio/GorvaneTime.h"
#include "audio/TempoModel.h"
#include "platform/SymbolImages.h"
#include "views/AppCommandListener.h"
#include "views/LevelMeter.h"
#include "views/PlainLabel.h"
#include "views/RoundIconButton.h"
#include "views/SongWaveformPanel.h"
#include "views/Theme.h"
#include "views/TimeReadout.h"
#include "views/TransportButton.h"
#include "views/WaveformViewport.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

namespace
{

// The readout's clock while playing: 30 frames a second is smooth for a counter.
constexpr int timeFrameMilliseconds = 1000 / 30;
// The zoom slider moves in hundredths of a doubling.
constexpr int zoomSliderSteps = 100;

QLabel* readoutLabel(Theme::TextStyle style, QWidget* parent)
{
    return plainLabel(QString(), Theme::font(style), Theme::secondaryLabel(), parent);
}

// A bordered toolbar button with a symbol before its label.
QPushButton* symbolButton(const QString& text, const QString& symbol, qreal symbolSize, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setIcon(SymbolImages::icon(symbol, Theme::primaryLabel()));
    button->setIconSize(QSize(int(symbolSize), int(symbolSize)));
    button->setFocusPolicy(Qt::NoFocus); // Space belongs to the transport
    return button;
}

QSlider* accentSlider(QWidget* parent)
{
    auto* slider = new QSlider(Qt::Horizontal, parent);
    // The accent goes in through the palette rather than a style sheet, so the widget style still
    // draws the slider.
    QPalette palette = slider->palette();
    palette.setColor(QPalette::Highlight, Theme::accent());
    slider->setPalette(palette);
    // A click or Tab gives the focus, and with it the wheel (see WheelGuard).
    slider->setFocusPolicy(Qt::StrongFocus);
    return slider;
}

// The waveform panel for assistive technology: one element "Song playhead" whose
// value is the shown time and which steps the playhead 5 s on increase and decrease.
class SongPlayheadAccessible : public QAccessibleWidget
{
public:
    explicit SongPlayheadAccessible(QWidget* panel) : QAccessibleWidget(panel, QAccessible::Slider) {}

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name)
            return QStringLiteral("Song playhead");
        // Without an owning editor this falls through to the base class's text.
        if (kind == QAccessible::Value)
            if (auto* editor = owner())
                return gorvaneTime(editor->shownTime());
        return QAccessibleWidget::text(kind);
    }
    // The panel is reported as a leaf, so assistive technology does not descend into widgets
    // inside it.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }

    QStringList actionNames() const override { return {increaseAction(), decreaseAction()}; }
    void doAction(const QString& name) override
    {
        // An action other than the two listed becomes 0 steps, for which adjustedSeek gives no
        // target and nothing moves.
        if (auto* editor = owner())
            editor->adjustPlayhead(name == increaseAction() ? 1 : name == decreaseAction() ? -1 : 0);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    // Works only while the panel is a direct child of the editor, as the constructor makes it;
    // under another parent the cast gives null and the callers do without the editor.
    SongWaveform* owner() const { return qobject_cast<SongWaveform*>(widget()->parentWidget()); }
};

QAccessibleInterface* songPlayheadAccessible(const QString& className, QObject* object)
{
    // The panel is recognised by its class name as text, so renaming the class or moving it into a
    // namespace means changing this string too. The isWidgetType test is what permits the
    // static_cast below. Null for other objects lets Qt go on looking for an interface elsewhere.
    if (className == QLatin1String("SongWaveformPanel") && object && object->isWidgetType())
        return new SongPlayheadAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

SongWaveform::SongWaveform(TempoModel& model, StemMixer&, std::function<void()> playEditor,
                           WaveformViewport& viewport, QWidget* parent)
    : QWidget(parent), model(&model), viewport(&viewport), playEditor(std::move(playEditor)),
      timeClock(new QTimer(this))
{
    // The static initialiser runs once per process however many editors are made, and before the
    // panel below exists, so the first accessibility query for a panel already finds the factory.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(songPlayheadAccessible);
        return true;
    }();
    (void)factoryInstalled;

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    stack->addWidget(buildToolbar());
    // The toolbar's handlers read this member only when they fire, which is why the toolbar can be
    // built before the panel. The editor is passed as the parent because SongPlayheadAccessible
    // finds it that way.
    waveform = new SongWaveformPanel(model, viewport, this);
    stack->addWidget(waveform);
    stack->addWidget(buildTransport());

    // The interval is 1000 / 30 in whole numbers, 33 ms. Qt's default coarse timer may stray by 5%
    // from that. The clock is not started here: refresh() runs it only during playback.
    timeClock->setTimerType(Qt::PreciseTimer);
    timeClock->setInterval(timeFrameMilliseconds);
    connect(timeClock, &QTimer::timeout, this, &SongWaveform::refreshTime);
    // A seek preview can change while the song is stopped and the clock is off, so it has to
    // update the readout itself.
    connect(waveform, &SongWaveformPanel::seekPreviewChanged, this, &SongWaveform::refreshTime);

    // The list holds pointers to member functions, which must all have one type, so a signal with
    // different parameters needs its own connect. A state that refresh() comes to read from the
    // model needs its change signal added here, or the controls go stale.
    for (auto changed :
         {&TempoModel::durationChanged, &TempoModel::playingChanged, &TempoModel::busyChanged,
          &TempoModel::detectedBPMChanged, &TempoModel::loopEnabledChanged, &TempoModel::loopStartChanged,
          &TempoModel::loopEndChanged, &TempoModel::selectPassageChanged, &TempoModel::isMutedChanged,
          &TempoModel::volumeChanged})
        connect(&model, changed, this, &SongWaveform::refresh);
    // A moved playhead changes no button or label apart from the time, so it skips the full
    // refresh.
    connect(&model, &TempoModel::playheadChanged, this, &SongWaveform::refreshTime);
    connect(&viewport, &WaveformViewport::zoomChanged, this, &SongWaveform::refresh);

    commands = new AppCommandListener(this, [this](AppCommand command) { handleCommand(command); });
    // Signals report only later changes, so the state the model and viewport already have is read
    // once here.
    refresh();
}

SongWaveform::~SongWaveform() = default;

QWidget* SongWaveform::buildToolbar()
{
    // Stored in the member before anything else because buildZoomControls(), called further down,
    // uses it as the parent of its group.
    toolbar = new QWidget(this);
    auto* row = new QHBoxLayout(toolbar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    const QFont labelFont = Theme::systemFont(14, QFont::DemiBold);

    loopButton = symbolButton(QStringLiteral("Loop"), QStringLiteral("repeat"), 14, toolbar);
    loopButton->setCheckable(true);
    loopButton->setFont(labelFont);
    loopButton->setMinimumHeight(28);
    loopButton->setToolTip(SongEditorRules::loopHelp);
    // On, the switch is filled with the accent; off, it is a quiet bordered button.
    loopButton->setStyleSheet(
        QStringLiteral("QPushButton { padding: 0 6px; border-radius: 6px; background: rgba(255,255,255,23);"
                       " border: 1px solid rgba(255,255,255,30); color: rgba(255,255,255,217); }"
                       "QPushButton:checked { background: %1; color: black; border-color: %1; }"
                       "QPushButton:disabled { color: rgba(255,255,255,64); }")
            .arg(Theme::accent().name()));
    connect(loopButton, &QPushButton::clicked, this, [this] {
        if (model)
            model->toggleLoop();
        refresh(); // the switch shows the player's state, also when it refused
    });
    row->addWidget(loopButton);

    clearButton = symbolButton(QStringLiteral("Clear Loop"), QStringLiteral("xmark"), 14, toolbar);
    clearButton->setFont(labelFont);
    clearButton->setMinimumHeight(28);
    clearButton->setToolTip(SongEditorRules::clearLoopHelp);
    // The click changes only the model; the button hides when a change signal brings refresh()
    // round with neither a loop nor a passage.
    connect(clearButton, &QPushButton::clicked, this, [this] {
        if (model)
            model->clearLoop();
    });
    row->addWidget(clearButton);

    passage = readoutLabel(Theme::TextStyle::Callout, toolbar);
    row->addWidget(passage);
    row->addSpacing(6);
    // The stretch takes up the slack, so the zoom controls stay at the trailing edge whether the
    // passage text and the clear button are shown or hidden.
    row->addStretch(1);
    row->addWidget(buildZoomControls());
    return toolbar;
}

QWidget* SongWaveform::buildZoomControls()
{
    auto* group = new QWidget(toolbar);
    auto* row = new QHBoxLayout(group);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    zoomOut = symbolButton(QString(), QStringLiteral("minus.magnifyingglass"), 17, group);
    zoomOut->setFixedSize(32, 28);
    zoomOut->setAccessibleName(QStringLiteral("Zoom out"));
    zoomOut->setToolTip(SongEditorRules::zoomOutHelp);
    // Each click halves the zoom, one whole doubling on the slider. The request is not held to a
    // range here: from 1.5 it asks for 0.75.
    connect(zoomOut, &QPushButton::clicked, this,
            [this] { waveform->changeZoom(viewport->zoom() * 0.5, true); });

    zoomSliderControl = accentSlider(group);
    // Whole slider steps from 0 to 1000 stand for 0 to 10 doublings, since QSlider holds only
    // integers.
    zoomSliderControl->setRange(0, int(SongEditorRules::sliderMaximum) * zoomSliderSteps);
    zoomSliderControl->setMinimumWidth(80);
    zoomSliderControl->setMaximumWidth(150);
    zoomSliderControl->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    zoomSliderControl->setAccessibleName(QStringLiteral("Waveform zoom"));
    // Position 250 is 2.5 doublings and asks for a zoom of about 5.66. The signal comes from
    // drags, keys and the wheel, but also from setValue, so code that moves the slider to show a
    // state must block it as refresh() does.
    connect(zoomSliderControl, &QSlider::valueChanged, this, [this](int value) {
        waveform->changeZoom(SongEditorRules::zoomForSlider(double(value) / zoomSliderSteps), false);
    });

    zoomIn = symbolButton(QString(), QStringLiteral("plus.magnifyingglass"), 17, group);
    zoomIn->setFixedSize(32, 28);
    zoomIn->setAccessibleName(QStringLiteral("Zoom in"));
    zoomIn->setToolTip(SongEditorRules::zoomInHelp);
    connect(zoomIn, &QPushButton::clicked, this,
            [this] { waveform->changeZoom(viewport->zoom() * 2, true); });

    zoomReadout = readoutLabel(Theme::TextStyle::Callout, group);
    // A fixed width keeps the neighbouring controls from shifting as the text grows, say from 4×
    // to 128×.
    zoomReadout->setFixedWidth(40);
    zoomReadout->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    fit = new QPushButton(QStringLiteral("Fit"), group);
    fit->setFont(Theme::systemFont(13, QFont::DemiBold));
    fit->setMinimumSize(34, 28);
    fit->setFocusPolicy(Qt::NoFocus);
    fit->setToolTip(SongEditorRules::fitHelp);
    connect(fit, &QPushButton::clicked, this, [this] { waveform->changeZoom(1, true); });

    // The casts give the list one element type, which the loop needs to deduce it. Its order is
    // the order on screen.
    for (QWidget* w :
         {static_cast<QWidget*>(zoomOut), static_cast<QWidget*>(zoomSliderControl),
          static_cast<QWidget*>(zoomIn), static_cast<QWidget*>(zoomReadout), static_cast<QWidget*>(fit)})
        row->addWidget(w);
    return group;
}

QWidget* SongWaveform::buildTransport()
{
    auto* transport = new QWidget(this);
    auto* row = new QHBoxLayout(transport);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);

    play = new TransportButton(transport);
    play->setFocusPolicy(Qt::NoFocus);
    // Stopping goes straight to the model, while starting goes through the callback given to the
    // constructor. The start conditions repeat those behind playEnabled and are tested on the
    // model's state at the click; an empty callback makes the click do nothing. A change to the
    // rule in SongEditorRules::controls belongs here as well.
    connect(play, &QAbstractButton::clicked, this, [this] {
        if (!model)
            return;
        if (model->playing())
            model->stop();
        else if (!model->busy() && model->detectedBPM() > 0 && playEditor)
            playEditor();
    });
    row->addWidget(play);

    back = new RoundIconButton(transport);
    back->setSymbol(QStringLiteral("backward.end.fill"));
    back->setAccessibleName(QStringLiteral("Return to start"));
    back->setFocusPolicy(Qt::NoFocus);
    connect(back, &QAbstractButton::clicked, this, &SongWaveform::returnToStart);
    row->addWidget(back);

    readout = new TimeReadout(transport);
    row->addWidget(readout);

    auto* meterColumn = new QWidget(transport);
    meterColumn->setMinimumWidth(160);
    auto* column = new QVBoxLayout(meterColumn);
    column->setContentsMargins(6, 0, 6, 0);
    column->setSpacing(6);
    meters = new MeterPair(model->meters(), meterColumn);
    meters->setToolTip(SongEditorRules::meterHelp);
    column->addWidget(meters);

    auto* volumeRow = new QHBoxLayout;
    volumeRow->setSpacing(6);
    mute = new QToolButton(meterColumn);
    mute->setAutoRaise(true);
    mute->setFixedWidth(18);
    mute->setIconSize(QSize(14, 14));
    mute->setFocusPolicy(Qt::NoFocus);
    connect(mute, &QToolButton::clicked, this, [this] {
        if (model)
            model->toggleMute();
    });
    volume = accentSlider(meterColumn);
    volume->setRange(0, 100);
    volume->setAccessibleName(QStringLiteral("Song volume"));
    // The slider's whole percent becomes the model's linear volume: 37 is sent as 0.37.
    connect(volume, &QSlider::valueChanged, this, [this](int value) {
        if (model)
            model->setVolume(value / 100.0);
    });
    volumePercent = readoutLabel(Theme::TextStyle::Caption, meterColumn);
    volumePercent->setFixedWidth(32);
    volumePercent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    volumeRow->addWidget(mute);
    volumeRow->addWidget(volume, 1);
    volumeRow->addWidget(volumePercent);
    column->addLayout(volumeRow);
    // Only this column has a stretch factor, so it takes the spare width of the row and the volume
    // slider grows with it.
    row->addWidget(meterColumn, 1);

    exportSong =
        symbolButton(QStringLiteral("Export…"), QStringLiteral("square.and.arrow.up"), 14, transport);
    exportSong->setToolTip(SongEditorRules::exportHelp);
    connect(exportSong, &QPushButton::clicked, this, [this] {
        if (model)
            model->exportPractice();
    });
    row->addWidget(exportSong);
    return transport;
}

void SongWaveform::refresh()
{
    // Needs both objects, since the rules mix player state with the zoom; if either is gone the
    // controls keep what they last showed.
    if (!model || !viewport)
        return;
    SongEditorRules::Inputs in;
    in.duration = model->duration();
    in.playing = model->playing();
    in.busy = model->busy();
    in.detectedBPM = model->detectedBPM();
    in.loopEnabled = model->loopEnabled();
    // Fetched once, so the flag given to the rules and the text shown below come from the same
    // passage.
    const auto marked = model->selectedPassage();
    in.passageMarked = marked.has_value();
    in.zoom = viewport->zoom();
    in.muted = model->isMuted();
    const SongEditorRules::Controls c = SongEditorRules::controls(in);

    // Disabling the toolbar also disables its children, whatever they are set to below: without a
    // song, zoom in stays unavailable even when its own flag is true.
    toolbar->setEnabled(c.toolbarEnabled);
    // QPushButton emits clicked for user presses, not for setChecked, so this does not call
    // toggleLoop() again.
    loopButton->setChecked(in.loopEnabled);
    clearButton->setVisible(c.clearLoopShown);
    passage->setVisible(marked.has_value());
    if (marked)
        passage->setText(SongEditorRules::passageText(marked->first, marked->second));
    zoomOut->setEnabled(c.zoomOutEnabled);
    zoomIn->setEnabled(c.zoomInEnabled);
    fit->setEnabled(c.fitEnabled);
    {
        // A rounded slider position must not come back as a zoom request.
        const QSignalBlocker blocker(zoomSliderControl);
        // Zoom 3 has a log2 of about 1.585 and lands on 158, which would read back as about 2.99.
        zoomSliderControl->setValue(
            int(std::lround(SongEditorRules::sliderValue(in.zoom) * zoomSliderSteps)));
    }
    zoomSliderControl->setAccessibleDescription(SongEditorRules::zoomAccessibleValue(in.zoom));
    zoomReadout->setText(SongEditorRules::zoomReadout(in.zoom));

    play->setSymbol(c.playSymbol);
    play->setAccessibleName(c.playLabel);
    play->setToolTip(c.playHelp);
    play->setEnabled(c.playEnabled);
    back->setToolTip(c.returnHelp);
    back->setEnabled(c.returnEnabled);
    exportSong->setEnabled(c.exportEnabled);

    mute->setIcon(
        SymbolImages::icon(c.muteSymbol, in.muted ? Theme::systemOrange() : Theme::secondaryLabel()));
    mute->setAccessibleName(c.muteLabel);
    mute->setToolTip(c.muteLabel);
    {
        // Blocked for the same reason as the zoom: a volume of 0.125 puts the slider at 13, and
        // the signal would write 0.13 back to the model.
        const QSignalBlocker blocker(volume);
        // Rounding matters even for values the slider sent: in double arithmetic 0.29 * 100 falls
        // just short of 29, and a plain cast would show 28.
        volume->setValue(int(std::lround(model->volume() * 100)));
    }
    const QString percent = SongEditorRules::volumePercent(model->volume());
    volume->setAccessibleDescription(percent);
    volumePercent->setText(percent);

    // The clock is touched only when playback and clock disagree. Calling start() on a running
    // timer begins its interval again, so frequent refreshes during playback would keep putting
    // off the next tick.
    if (in.playing != timeClock->isActive()) {
        if (in.playing)
            timeClock->start();
        else
            timeClock->stop();
    }
    // Also covers a changed duration, which the readout shows beside the time.
    refreshTime();
}

void SongWaveform::refreshTime()
{
    if (model)
        readout->setTimes(shownTime(), model->duration());
}

double SongWaveform::shownTime() const
{
    // The panel rather than the model supplies the time, so the readout, the accessible value and
    // the starting point of adjustPlayhead() agree, during a seek preview too.
    return waveform ? waveform->shownTime() : 0.0;
}

bool SongWaveform::timeClockRunning() const
{
    return timeClock->isActive();
}

void SongWaveform::returnToStart()
{
    if (!model)
        return;
    const auto target =
        SongEditorRules::returnTarget(model->duration(), model->loopEnabled(), model->loopStart());
    if (!target)
        return;
    // seek() takes a fraction of the song and showTime() takes seconds: with a loop starting at 60
    // s in a 240 s song they get 0.25 and 60. A target exists only for a duration above zero, so
    // the check above also guards this division.
    model->seek(*target / model->duration());
    waveform->showTime(*target);
}

void SongWaveform::adjustPlayhead(int steps)
{
    if (!model)
        return;
    // Steps count from the time on display, and no target, as without a song, means no seek.
    if (const auto fraction = SongEditorRules::adjustedSeek(model->duration(), shownTime(), steps))
        model->seek(*fraction);
}

void SongWaveform::handleCommand(int command)
{
    // Only the zoom cases use the viewport; returnToStart() checks the model for itself.
    if (!viewport)
        return;
    switch (AppCommand::Case(command)) {
    case AppCommand::returnToStart:
        returnToStart();
        break;
    case AppCommand::zoomIn:
        // The zoom cases send the same requests as the toolbar buttons, so a new factor has to be
        // set in both places.
        waveform->changeZoom(viewport->zoom() * 2, true);
        break;
    case AppCommand::zoomOut:
        waveform->changeZoom(viewport->zoom() * 0.5, true);
        break;
    case AppCommand::zoomFit:
        waveform->changeZoom(1, true);
        break;
    default:
        break; // the window's
    }
}
