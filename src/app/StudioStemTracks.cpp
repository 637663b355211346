/*
 * Shows a stem set as a transport row, a view bar and one row per stem with switches, lane, volume
 * and menu. Playback, loop and zoom input goes to the rules; their changed hook and the signals of
 * the mixer and the separation model lead back to refresh, which rewrites the widgets from the
 * current state. A change of names replaces the rows, while other changes update them in place.
 * Three timers run while the studio is visible and playing: for the lanes, the time text and the
 * rules' tick. While shown, it also watches the application's wheel events.
 */
#include "app/StudioStemTracks.h"

#include "audio/StemMixer.h"
#include "platform/SymbolImages.h"
#include "separation/StemLayout.h"
#include "separation/StemSeparationModel.h"
#include "views/AppCommandListener.h"
#include "views/PlainLabel.h"
#include "views/RoundIconButton.h"
#include "views/StemLane.h"
#include "views/StemStyle.h"
#include "views/StemSwitch.h"
#include "views/StemTrackTexts.h"
#include "views/SymbolView.h"
#include "views/Theme.h"
#include "views/TimeReadout.h"
#include "views/TransportButton.h"

#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

namespace
{

// The zoom slider shows log2 of the zoom, 0…7, in hundredths.
constexpr int zoomSliderSteps = 100;
// The view bar's slider, 0…1 in thousandths.
constexpr int viewSliderSteps = 1000;

QToolButton* symbolButton(const QString& symbol, const QString& label, const QString& help, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(SymbolImages::icon(symbol, Theme::primaryLabel()));
    button->setIconSize(QSize(16, 16));
    button->setAccessibleName(label);
    button->setToolTip(help);
    return button;
}

// A flat text button as wide as its text: the style's usual least width of a push
// button would push the transport out of a narrow window.
void fitToText(QPushButton* button)
{
    // Space on each side of the text: a text 30 wide gives a button 46 wide. The width is fixed
    // once, so the font has to be set before the call.
    constexpr int margin = 8;
    button->setFixedWidth(button->fontMetrics().horizontalAdvance(button->text()) + 2 * margin);
}

// Changes the Highlight role alone, which several Qt styles use for the filled part of a slider.
void tint(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Highlight, colour);
    widget->setPalette(palette);
}

} // namespace

// The widgets and menu actions of one stem. They all hang below widget in Qt's object tree, so
// deleting that one frees the rest, and the other pointers must not be used or deleted after it.
struct StudioStemTracks::Row {
    QString name;
    QWidget* widget = nullptr;
    QLabel* status = nullptr;
    QWidget* controls = nullptr;
    StemSwitch* mute = nullptr;
    StemSwitch* solo = nullptr;
    StemLane* lane = nullptr;
    QSlider* volume = nullptr;
    QLabel* percent = nullptr;
    QToolButton* menuButton = nullptr;
    QMenu* menu = nullptr;
    QAction* openAction = nullptr;
    QAction* exportOriginal = nullptr;
    QLabel* error = nullptr;
};

// Makes the fixed widgets first, then the connections, then the rows. rebuildRows has to come
// last, because it ends in a refresh that writes to nearly everything made before it.
StudioStemTracks::StudioStemTracks(StemSeparationModel& stems, StemMixer& mixer,
                                   std::function<void()> selectMix,
                                   std::function<void(const QString&)> openEditor, QWidget* parent)
    : QWidget(parent), stems(stems), mixer(mixer), port(mixer), rules(port, std::move(selectMix)),
      openEditor(std::move(openEditor)), frameClock(new QTimer(this)), readoutClock(new QTimer(this)),
      pagingClock(new QTimer(this))
{
    setObjectName(QStringLiteral("stemTracks"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);

    transportRow = buildTransport();
    stack->addWidget(transportRow);
    viewBar = buildViewBar();
    stack->addWidget(viewBar);
    divider = new QWidget(this);
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    {
        QPalette palette = divider->palette();
        palette.setColor(QPalette::Window, Theme::white(0.1));
        divider->setPalette(palette);
    }
    auto* dividerBox = new QVBoxLayout;
    dividerBox->setContentsMargins(0, 2, 0, 2);
    dividerBox->addWidget(divider);
    stack->addLayout(dividerBox);

    column = new QWidget(this);
    column->setObjectName(QStringLiteral("stemRows"));
    columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(8);
    column->installEventFilter(this); // the pointer entering and leaving the rows
    stack->addWidget(column);

    exportLine = textLabel(QString(), Theme::TextStyle::Caption, Theme::secondaryLabel(), this);
    exportLine->setWordWrap(true);
    stack->addWidget(exportLine);
    errorLine = textLabel(QString(), Theme::TextStyle::Caption, Theme::systemOrange(), this);
    errorLine->setWordWrap(true);
    stack->addWidget(errorLine);

    // Qt's default coarse timer may be off by about five percent, which would show as uneven
    // motion at frame rate. The interval is set in updateClocks, where the screen's rate is known.
    frameClock->setTimerType(Qt::PreciseTimer);
    connect(frameClock, &QTimer::timeout, this, &StudioStemTracks::frame);
    readoutClock->setInterval(readoutIntervalMs);
    connect(readoutClock, &QTimer::timeout, this,
            [this] { timeReadout->setTimes(rules.shownTime(), this->mixer.duration()); });
    pagingClock->setInterval(pagingIntervalMs);
    connect(pagingClock, &QTimer::timeout, this, [this] { rules.tick(); });

    // Lets the button handlers below simply call the rules: whatever these report as changed comes
    // back as a full refresh.
    rules.changed = [this] { refresh(); };
    commands = new AppCommandListener(this, [this](AppCommand command) { rules.handle(command); });

    // The viewport is reset before the rows are made, so that their first refresh already draws
    // the new set from its whole length.
    connect(&stems, &StemSeparationModel::namesChanged, this, [this] {
        rules.resetViewport();
        rebuildRows();
    });
    for (auto signal :
         {&StemSeparationModel::stemFilesChanged, &StemSeparationModel::exportingStemsChanged,
          &StemSeparationModel::stemErrorsChanged, &StemSeparationModel::transferPhasesChanged,
          &StemSeparationModel::waveformErrorsChanged, &StemSeparationModel::exportMessageChanged})
        connect(&stems, signal, this, &StudioStemTracks::refresh);
    // The lanes get their new peaks first, so the refresh that follows draws with them.
    connect(&stems, &StemSeparationModel::overviewsChanged, this, [this] {
        refreshOverviews();
        refresh();
    });
    for (auto signal :
         {&StemMixer::durationChanged, &StemMixer::loopEnabledChanged, &StemMixer::loopRangeChanged,
          &StemMixer::mutedChanged, &StemMixer::soloedChanged, &StemMixer::trackErrorsChanged,
          &StemMixer::playbackErrorChanged, &StemMixer::cueChanged})
        connect(&mixer, signal, this, &StudioStemTracks::refresh);
    connect(&mixer, &StemMixer::isPlayingChanged, this, [this] {
        updateClocks();
        refresh();
    });

    rebuildRows();
}

StudioStemTracks::~StudioStemTracks()
{
    // Taken off while the object is still whole, because eventFilter uses the rules and the
    // column.
    watchWheel(false);
    // The lanes hold the rules and the player port, which go before the children
    // would: the rows go first.
    for (auto& row : rows)
        delete row->widget;
}

QWidget* StudioStemTracks::buildTransport()
{
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    playButton = new TransportButton(row);
    connect(playButton, &QAbstractButton::clicked, this, [this] { rules.playPause(); });
    layout->addWidget(playButton);
    stopButton = new RoundIconButton(row);
    stopButton->setSymbol(QStringLiteral("backward.end.fill"));
    stopButton->setAccessibleName(QStringLiteral("Stop and return to start"));
    connect(stopButton, &QAbstractButton::clicked, this, [this] { rules.stop(); });
    layout->addWidget(stopButton);

    loopToggle = new QPushButton(SymbolImages::icon(QStringLiteral("repeat"), Theme::primaryLabel()),
                                 QStringLiteral("Loop"), row);
    loopToggle->setCheckable(true);
    loopToggle->setToolTip(QStringLiteral("Turn on looping, then drag across any track  (Ctrl+L)"));
    // Uses clicked and not toggled: refresh calls setChecked to follow the mixer, which emits
    // toggled but not clicked, so the button's own update never comes back as an order from the
    // user.
    connect(loopToggle, &QPushButton::clicked, this, [this](bool on) { rules.setLoopEnabled(on); });
    layout->addWidget(loopToggle);

    auto* readout = new QWidget(row);
    auto* readoutLayout = new QHBoxLayout(readout);
    readoutLayout->setContentsMargins(0, 0, 0, 0);
    readoutLayout->setSpacing(6);
    loopReadout = textLabel(QString(), Theme::TextStyle::Caption, Theme::secondaryLabel(), readout);
    loopReadout->setObjectName(QStringLiteral("loopReadout"));
    // The hint may take two lines in a narrow window rather than push the zoom
    // controls and the time out of it.
    loopReadout->setWordWrap(true);
    loopReadout->setMinimumWidth(120);
    readoutLayout->addWidget(loopReadout);
    clearButton = new QPushButton(QStringLiteral("Clear"), readout);
    clearButton->setFont(Theme::font(Theme::TextStyle::Caption));
    clearButton->setFlat(true);
    fitToText(clearButton);
    connect(clearButton, &QPushButton::clicked, this, [this] { rules.clearLoop(); });
    readoutLayout->addWidget(clearButton);
    layout->addWidget(readout);
    layout->addSpacing(8);
    layout->addStretch(1);

    auto* zoom = new QHBoxLayout;
    zoom->setSpacing(4);
    zoomOutButton = symbolButton(QStringLiteral("minus.magnifyingglass"), QStringLiteral("Zoom out stems"),
                                 QStringLiteral("Zoom out  (Ctrl+\u2212)"), row);
    connect(zoomOutButton, &QToolButton::clicked, this, [this] { rules.zoomOut(); });
    zoom->addWidget(zoomOutButton);
    zoomSlider = new QSlider(Qt::Horizontal, row);
    // Runs from 0 to 700, for zooms from 1 to 2^7 = 128. On this scale each doubling takes the
    // same 100 steps, where a linear slider would squeeze the low zooms into its first few pixels.
    zoomSlider->setRange(0, 7 * zoomSliderSteps);
    zoomSlider->setFixedWidth(80);
    zoomSlider->setAccessibleName(QStringLiteral("Stem zoom"));
    tint(zoomSlider, Theme::accent());
    connect(zoomSlider, &QSlider::valueChanged, this, [this](int value) {
        // Undoes the logarithm: 250 stands for 2^2.5, a zoom of about 5.66. When refresh sets the
        // slider to 250 for that zoom, the comparison below gives 250 again and the call ends
        // there, so the exact zoom is not replaced by the slider's rounded one.
        const double wanted = std::exp2(double(value) / zoomSliderSteps);
        // The slider follows the zoom too; only a real move of the user zooms.
        if (std::lround(std::log2(rules.viewport().zoom) * zoomSliderSteps) != value)
            rules.setZoom(wanted);
    });
    zoom->addWidget(zoomSlider);
    zoomInButton = symbolButton(QStringLiteral("plus.magnifyingglass"), QStringLiteral("Zoom in stems"),
                                QStringLiteral("Zoom in for finer loop edits  (Ctrl+=)"), row);
    connect(zoomInButton, &QToolButton::clicked, this, [this] { rules.zoomIn(); });
    zoom->addWidget(zoomInButton);
    zoomLabel = textLabel(QString(), Theme::TextStyle::Caption, Theme::secondaryLabel(), row);
    // A fixed width keeps the buttons beside it from moving as the number grows or shrinks.
    zoomLabel->setFixedWidth(34);
    zoomLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    zoom->addWidget(zoomLabel);
    fitButton = new QPushButton(QStringLiteral("Fit"), row);
    fitButton->setFlat(true);
    fitToText(fitButton);
    fitButton->setToolTip(QStringLiteral("Show the whole song  (Ctrl+0)"));
    connect(fitButton, &QPushButton::clicked, this, [this] { rules.zoomFit(); });
    zoom->addWidget(fitButton);
    layout->addLayout(zoom);

    timeReadout = new TimeReadout(row);
    layout->addWidget(timeReadout);
    return row;
}

QWidget* StudioStemTracks::buildViewBar()
{
    auto* bar = new QWidget(this);
    bar->setToolTip(StemTrackTexts::viewBarHelp);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    viewSlider = new QSlider(Qt::Horizontal, bar);
    viewSlider->setRange(0, viewSliderSteps);
    viewSlider->setAccessibleName(QStringLiteral("Stem view position"));
    tint(viewSlider, Theme::accent());
    // sliderMoved is emitted while the user drags the handle and not by setValue, so the position
    // written in refresh needs no check here. A value of 250 is passed on as 0.25.
    connect(viewSlider, &QSlider::sliderMoved, this,
            [this](int value) { rules.setViewPosition(double(value) / viewSliderSteps); });
    layout->addWidget(viewSlider, 1);
    viewingLabel = textLabel(QString(), Theme::TextStyle::Caption2, Theme::secondaryLabel(), bar);
    // Holds the label to the width of its text and leaves the rest of the bar to the slider.
    viewingLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addWidget(viewingLabel);
    return bar;
}

// Throws the rows away and builds new ones in the order of the model's names. The widgets are
// deleted on the spot, not later, so this must not be reached from a handler of one of those
// widgets, which would then return into a deleted object.
void StudioStemTracks::rebuildRows()
{
    // A drag on a lane that goes away ends with it.
    rules.cancelDrag();
    for (auto& row : rows)
        delete row->widget;
    rows.clear();
    // Goes with the rows, so that no peaks are held for stems that are no longer in the set.
    overviewPeaks.clear();
    shownNames = stems.names();
    const int count = int(shownNames.size());
    for (const QString& name : shownNames) {
        auto row = std::make_unique<Row>();
        row->name = name;
        const QColor colour = StemStyle::color(name);
        row->widget = new QWidget(column);
        row->widget->setObjectName(QStringLiteral("stemRow-") + name);
        auto* rowStack = new QVBoxLayout(row->widget);
        rowStack->setContentsMargins(0, 0, 0, 0);
        rowStack->setSpacing(2);
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        rowStack->addLayout(line);

        auto* label = new QWidget(row->widget);
        // The same width in each row makes the lanes start at the same place, so one moment of the
        // song lines up from track to track.
        label->setFixedWidth(82);
        auto* labelLayout = new QHBoxLayout(label);
        labelLayout->setContentsMargins(0, 0, 0, 0);
        labelLayout->setSpacing(7);
        labelLayout->addWidget(new SymbolView(StemStyle::icon(name), colour, 18, label));
        QFont nameFont = Theme::font(Theme::TextStyle::Callout);
        nameFont.setWeight(QFont::Medium);
        auto* title =
            textLabel(StemLayout::capitalized(name), Theme::TextStyle::Callout, Theme::primaryLabel(), label);
        title->setFont(nameFont);
        labelLayout->addWidget(title, 1);
        line->addWidget(label);

        row->status = textLabel(QString(), Theme::TextStyle::Caption, Theme::secondaryLabel(), row->widget);
        // The status and the controls added further down share this place: refreshRow shows one
        // and hides the other, and a hidden widget takes no room in the layout.
        line->addWidget(row->status, 1);

        row->controls = new QWidget(row->widget);
        auto* controls = new QHBoxLayout(row->controls);
        controls->setContentsMargins(0, 0, 0, 0);
        controls->setSpacing(8);
        row->mute = new StemSwitch(QStringLiteral("M"), StemSwitchStyle::muteLight(), row->controls);
        row->mute->setAccessibleName(QStringLiteral("M ") + name);
        row->mute->setToolTip(QStringLiteral("Mute ") + name);
        // The handler keeps its own copy of the name, since it runs long after the loop's
        // reference has gone.
        connect(row->mute, &QAbstractButton::clicked, this, [this, name] { rules.toggleMuted(name); });
        controls->addWidget(row->mute);
        row->solo = new StemSwitch(QStringLiteral("S"), StemSwitchStyle::soloLight(), row->controls);
        row->solo->setAccessibleName(QStringLiteral("S ") + name);
        row->solo->setToolTip(QStringLiteral("Solo ") + name);
        connect(row->solo, &QAbstractButton::clicked, this, [this, name] { rules.toggleSoloed(name); });
        controls->addWidget(row->solo);
        row->lane = new StemLane(rules, port, name, row->controls);
        row->lane->setLook(StemLayout::capitalized(name), colour, count);
        controls->addWidget(row->lane, 1);

        auto* volumeBox = new QWidget(row->controls);
        volumeBox->setToolTip(QStringLiteral("Adjust ") + name + QStringLiteral(" playback volume"));
        auto* volumeLayout = new QHBoxLayout(volumeBox);
        volumeLayout->setContentsMargins(0, 0, 0, 0);
        volumeLayout->setSpacing(4);
        row->volume = new QSlider(Qt::Horizontal, volumeBox);
        row->volume->setRange(0, 100);
        row->volume->setFixedWidth(84);
        row->volume->setAccessibleName(StemLayout::capitalized(name) + QStringLiteral(" volume"));
        tint(row->volume, colour);
        // A plain pointer is enough for the slider's handler. Moving the unique_ptr into the list
        // leaves the Row where it is, and rebuildRows deletes the widgets, and the slider with
        // them, before it frees the Rows.
        Row* rowPointer = row.get();
        connect(row->volume, &QSlider::valueChanged, this, [this, name, rowPointer](int value) {
            // refreshRow sets this slider from the mixer, and that emits valueChanged too. A
            // volume of 0.374 shows as 37; without this check, merely showing it would write 0.37
            // back to the player.
            if (std::lround(this->mixer.volume(name) * 100) == value)
                return; // following the player, not the user
            rules.setVolume(name, value / 100.0);
            // Brings the percentage and the lane of this row up to date at once, without going
            // through the other rows.
            refreshRow(*rowPointer);
        });
        volumeLayout->addWidget(row->volume);
        row->percent = textLabel(QString(), Theme::TextStyle::Caption, Theme::primaryLabel(), volumeBox);
        row->percent->setFixedWidth(32);
        row->percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        volumeLayout->addWidget(row->percent);
        controls->addWidget(volumeBox);

        row->menuButton = symbolButton(QStringLiteral("ellipsis.circle"), QStringLiteral("More for ") + name,
                                       QStringLiteral("Edit or export ") + name, row->controls);
        row->menuButton->setPopupMode(QToolButton::InstantPopup);
        row->menuButton->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
        // A tool button does not take ownership of its menu, so the menu gets the button as parent
        // and is freed with the row.
        row->menu = new QMenu(row->menuButton);
        // The path is looked up at the click and not when the row is built, because the stem's
        // file may arrive or change later. Without a path or without a callback the click does
        // nothing.
        row->openAction = row->menu->addAction(QStringLiteral("Open in Song Editor"), this, [this, name] {
            const QString path = stems.stemFiles().value(name);
            if (!path.isEmpty() && this->openEditor)
                this->openEditor(path);
        });
        row->menu->addSeparator();
        // Added without a text, which is filled in each time the menu is about to open. The flag
        // passed to exportStem is what separates this entry from the practice one below: false
        // here, true there.
        row->exportOriginal =
            row->menu->addAction(QString(), this, [this, name] { stems.exportStem(name, false); });
        row->menu->addAction(QStringLiteral("Export Practice WAV\u2026"), this,
                             [this, name] { stems.exportStem(name, true); });
        // The original's type is looked up on disk, so only when the menu opens.
        QAction* exportOriginal = row->exportOriginal;
        connect(row->menu, &QMenu::aboutToShow, this, [this, name, exportOriginal] {
            // The suffix comes without its dot, so a file bass.flac gives "flac"; if there is no
            // original, an empty text is passed on.
            const auto original = stems.originalStem(name);
            exportOriginal->setText(
                StemTrackTexts::exportOriginal(original ? QFileInfo(*original).suffix() : QString()));
        });
        row->menuButton->setMenu(row->menu);
        controls->addWidget(row->menuButton);
        line->addWidget(row->controls, 1);

        row->error = textLabel(QString(), Theme::TextStyle::Caption, Theme::systemOrange(), row->widget);
        row->error->setWordWrap(true);
        rowStack->addWidget(row->error);

        columnLayout->addWidget(row->widget);
        rows.push_back(std::move(row));
    }
    // Comes before refresh, because the model may already hold overviews for these names and the
    // new lanes start without any.
    refreshOverviews();
    refresh();
}

void StudioStemTracks::refreshOverviews()
{
    // An overview's peaks are shared with the lane as long as they stay the same, so
    // the lane's picture is rebuilt only for the stems whose overview really changed.
    const StemOverviewMap& overviews = stems.overviews();
    for (auto& row : rows) {
        const auto found = overviews.find(row->name);
        if (found == overviews.end()) {
            // The model has no overview for this stem, so the shared peaks are let go and the lane
            // is told to draw without any; refreshRow supplies the text it shows instead.
            overviewPeaks.remove(row->name);
            row->lane->setOverview(nullptr, 0);
            continue;
        }
        // For a stem seen for the first time this creates an empty pointer, which the test below
        // catches. Otherwise the peaks are compared value by value. Changed peaks go into a new
        // vector and the old one is left as it was, since the lane may still be holding it.
        auto& kept = overviewPeaks[row->name];
        if (!kept || *kept != found->peaks)
            kept = std::make_shared<const std::vector<float>>(found->peaks);
        row->lane->setOverview(kept, found->duration);
    }
}

// Rewrites the widgets from the mixer, the model and the rules, and may run as often as needed.
// Setting the zoom and volume sliders emits valueChanged again, but their handlers compare the
// number with the current state and stop there, so a refresh does not set off another one through
// them.
void StudioStemTracks::refresh()
{
    const double d = mixer.duration();
    // With a duration of 0 there is nothing to play, so the transport, the view bar and the
    // divider are hidden. The rows are still refreshed, because they show the download status of
    // stems that have no file yet.
    const bool loaded = d > 0;
    const StemViewport& view = rules.viewport();
    transportRow->setVisible(loaded);
    // At a zoom of 1 the whole song is in view, and there is nowhere to move to.
    viewBar->setVisible(loaded && view.zoom > 1);
    divider->setVisible(loaded);

    const bool playing = mixer.isPlaying();
    playButton->setSymbol(playing ? QStringLiteral("pause.fill") : QStringLiteral("play.fill"));
    playButton->setAccessibleName(StemTrackTexts::playLabel(playing));
    playButton->setToolTip(StemTrackTexts::playHelp(playing));
    stopButton->setToolTip(StemTrackTexts::stopHelp(mixer.loopEnabled()));
    loopToggle->setChecked(mixer.loopEnabled());
    {
        // With looping on, the button is filled with the accent and its icon turns black to match
        // the text; with it off, the application's own palette is put back.
        loopToggle->setPalette(mixer.loopEnabled()
                                   ? Theme::filledButton(loopToggle->palette(), Theme::accent(), Qt::black)
                                   : QApplication::palette());
        loopToggle->setIcon(SymbolImages::icon(
            QStringLiteral("repeat"), mixer.loopEnabled() ? QColor(Qt::black) : Theme::primaryLabel()));
    }
    // Hides the box around both the loop text and Clear, so the visibility set for Clear below
    // matters only while looping is on.
    loopReadout->parentWidget()->setVisible(mixer.loopEnabled());
    const auto shown = rules.shownLoop();
    loopReadout->setText(StemTrackTexts::loopReadout(shown));
    // A loop being shown is not enough: Clear appears only when the mixer holds a range that can
    // be removed.
    clearButton->setVisible(shown && mixer.loopRange().has_value());

    zoomOutButton->setEnabled(rules.canZoomOut());
    zoomInButton->setEnabled(rules.canZoomIn());
    fitButton->setEnabled(rules.canZoomOut());
    // The reverse of the slider's handler: a zoom of 1 gives 0, and a zoom of 4 gives log2 = 2 and
    // so 200.
    zoomSlider->setValue(int(std::lround(std::log2(view.zoom) * zoomSliderSteps)));
    zoomSlider->setAccessibleDescription(StemTrackTexts::zoomValue(view.zoom));
    zoomLabel->setText(StemTrackTexts::zoomReadout(view.zoom));
    // While the user holds the handle its position is left alone; writing the rounded value back
    // would pull it away from the pointer.
    if (!viewSlider->isSliderDown())
        viewSlider->setValue(int(std::lround(rules.viewPosition() * viewSliderSteps)));
    viewingLabel->setText(StemTrackTexts::viewing(d, view));
    timeReadout->setTimes(rules.shownTime(), d);

    refreshRows();
    exportLine->setText(stems.exportMessage());
    exportLine->setVisible(!stems.exportMessage().isEmpty());
    errorLine->setText(mixer.playbackError());
    errorLine->setVisible(!mixer.playbackError().isEmpty());
}

void StudioStemTracks::refreshRows()
{
    for (auto& row : rows)
        refreshRow(*row);
}

// Shows the download status while the stem has no file, and the controls once it has one. Hidden
// controls are not kept up to date, so they catch up in the refresh that stemFilesChanged sets
// off.
void StudioStemTracks::refreshRow(Row& row)
{
    const QString& name = row.name;
    const QString file = stems.stemFiles().value(name);
    const bool hasFile = !file.isEmpty();
    row.status->setVisible(!hasFile);
    row.controls->setVisible(hasFile);
    if (!hasFile) {
        row.status->setText(stems.downloadStatus(name));
    } else {
        const QSet<QString> muted = mixer.muted();
        const QSet<QString> soloed = mixer.soloed();
        row.mute->setSelected(muted.contains(name));
        row.solo->setSelected(soloed.contains(name));
        const float volume = mixer.volume(name);
        row.volume->setValue(int(std::lround(volume * 100)));
        row.volume->setAccessibleDescription(StemTrackTexts::percent(volume));
        row.percent->setText(StemTrackTexts::percent(volume));
        // Goes by the output volume and not by the volume the slider shows. Written as a negated
        // comparison, it counts a value that is not a number as silent too.
        row.lane->setSilent(!(mixer.outputVolume(name) > 0));
        row.lane->setPlaceholder(stems.waveformErrors().contains(name)
                                     ? QStringLiteral("Waveform unavailable")
                                     : QStringLiteral("Drawing waveform\u2026"));
        row.lane->refreshScene();
        // Locks the whole menu while this stem is being exported, so a second export of it cannot
        // be started from here.
        row.menuButton->setEnabled(!stems.exportingStems().contains(name));
        row.openAction->setEnabled(!editorBusy);
    }
    // Outside the branch above, so a track's error shows whether or not its file is there.
    const QString error = mixer.trackErrors().value(name);
    row.error->setText(error);
    row.error->setVisible(!error.isEmpty());
}

// The part of a refresh that has to keep up with playback. Rows still waiting for their file have
// hidden controls and are passed over, as nobody would see their lanes.
void StudioStemTracks::refreshLanes()
{
    for (auto& row : rows)
        if (row->controls->isVisible())
            row->lane->refreshScene();
}

void StudioStemTracks::frame()
{
    refreshLanes();
}

// Starts or stops the three clocks together. Clocks that are already running are left alone, so a
// repeated call does not delay their next tick, and a new frame rate is picked up at the next
// start.
void StudioStemTracks::updateClocks()
{
    const bool run = isVisible() && mixer.isPlaying();
    if (run && !frameClock->isActive()) {
        // A 60 Hz screen gives 1000 / 60 = 16.7, cut to 16 ms, and without a screen 60 is assumed.
        // A rate below 1 counts as 1, which rules out dividing by zero. The interval is at least
        // 1, because a timer set to 0 fires whenever the event loop is idle.
        const double rate = screen() ? screen()->refreshRate() : 60.0;
        frameClock->setInterval(std::max(1, int(1000.0 / std::max(rate, 1.0))));
        frameClock->start();
        readoutClock->start();
        pagingClock->start();
    } else if (!run) {
        frameClock->stop();
        readoutClock->stop();
        pagingClock->stop();
    }
}

bool StudioStemTracks::frameClockRunning() const
{
    return frameClock->isActive();
}

// The state is kept as well as applied, because rows built later start with an enabled action and
// take the flag from refreshRow.
void StudioStemTracks::setEditorBusy(bool busy)
{
    if (busy == editorBusy)
        return;
    editorBusy = busy;
    for (auto& row : rows)
        row->openAction->setEnabled(!editorBusy);
}

// Remembers whether the filter is installed, so that calls from show, hide and the destructor can
// repeat without effect.
void StudioStemTracks::watchWheel(bool on)
{
    if (on == wheelWatched)
        return;
    wheelWatched = on;
    // The whole application's events: the lanes pan before the sliders under the
    // pointer see the wheel.
    if (on)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
}

// An event from the window system, such as the window coming back after being minimised, is
// spontaneous and leaves the user's zoom as it was. The viewport is reset before refresh, which
// then draws it.
void StudioStemTracks::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The studio shown again starts with the whole song in view.
    if (!event->spontaneous())
        rules.resetViewport();
    watchWheel(true);
    updateClocks();
    refresh();
}

void StudioStemTracks::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // A hidden studio must not go on taking wheel events from the rest of the application.
    watchWheel(false);
    updateClocks();
}

// Serves two filters: the one on the column, which tells the rules whether the pointer is over the
// rows, and the one on the whole application, which offers them the wheel. Events the rules do not
// take go on to their usual receiver.
bool StudioStemTracks::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == column) {
        if (event->type() == QEvent::Enter)
            rules.pointerInLanes = true;
        else if (event->type() == QEvent::Leave)
            rules.pointerInLanes = false;
    }
    // An application filter also sees the wheel on its way to the native window object, before the
    // widget gets it. Passing over objects that are not widgets keeps one turn from counting there
    // as well.
    if (event->type() == QEvent::Wheel && watched->isWidgetType()) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        // Touchpads report points; notched wheels report eighths of a degree, 120 a notch.
        const bool precise = !wheel->pixelDelta().isNull();
        // One notch is an angle of 120 and becomes 1.0, half a notch 0.5, while touchpad points
        // are passed unchanged. The precise flag tells the rules which of the two units they get.
        const QPointF delta = precise ? QPointF(wheel->pixelDelta()) : QPointF(wheel->angleDelta()) / 120.0;
        if (rules.scroll(delta.x(), delta.y(), precise))
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Searches the rows in order and gives null for a stem that is not in the set; the accessors below
// pass that null on.
const StudioStemTracks::Row* StudioStemTracks::find(const QString& stem) const
{
    for (const auto& row : rows)
        if (row->name == stem)
            return row.get();
    return nullptr;
}

// The widget belongs to the row, here and in the accessors that follow, so the pointer must not be
// kept across a change of the stem names.
QWidget* StudioStemTracks::row(const QString& stem) const
{
    const Row* found = find(stem);
    return found ? found->widget : nullptr;
}

StemLane* StudioStemTracks::lane(const QString& stem) const
{
    const Row* found = find(stem);
    return found ? found->lane : nullptr;
}

StemSwitch* StudioStemTracks::muteSwitch(const QString& stem) const
{
    const Row* found = find(stem);
    return found ? found->mute : nullptr;
}

StemSwitch* StudioStemTracks::soloSwitch(const QString& stem) const
{
    const Row* found = find(stem);
    return found ? found->solo : nullptr;
}

QSlider* StudioStemTracks::volumeSlider(const QString& stem) const
{
    const Row* found = find(stem);
    return found ? found->volume : nullptr;
}

QMenu* StudioStemTracks::rowMenu(const QString& stem) const
{
    const Row* found = find(stem);
    return found ? found->menu : nullptr;
}

// Read from the rows that exist now, in the order in which they stand on screen.
QStringList StudioStemTracks::rowNames() const
{
    QStringList names;
    for (const auto& row : rows)
        names << row->name;
    return names;
}
