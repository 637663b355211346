/*
 * Builds the main window's content and keeps it in step with the song player, the stem mixer and
 * the separation model. Their signals lead to refresh() or refreshMixerView(), which recompute
 * what is visible from the current state instead of tracking changes. mixSelectedValue decides
 * between the song and the stems: it picks the page, and the routing behind the practice panels
 * reads it too. A newly loaded song passes through songChanged(), which resets the waveform view
 * and chooses the area. The layout has to exist before the first refresh, since the refreshes use
 * its widgets unchecked.
 */
#include "app/ContentView.h"

#include "app/KeyMonitor.h"
#include "app/PracticePanel.h"
#include "app/SeparationCard.h"
#include "app/SeparationProgressRow.h"
#include "app/ServerSettingsView.h"
#include "app/SongBar.h"
#include "app/StartScreen.h"
#include "app/StudioStemTracks.h"
#include "app/WindowHeader.h"
#include "app/YouTubeSheet.h"
#include "audio/RecentSessions.h"
#include "audio/StemMixer.h"
#include "download/AudioDownloadModel.h"
#include "download/YTDLPUpdates.h"
#include "platform/DialogFileChooser.h"
#include "platform/FolderChooser.h"
#include "separation/StemSeparationModel.h"
#include "separation/StemServer.h"
#include "views/AppCommandListener.h"
#include "views/PanelHeader.h"
#include "views/PlainLabel.h"
#include "views/SongWaveform.h"
#include "views/StudioPanel.h"
#include "views/Theme.h"
#include "views/WaveformViewport.h"
#include "views/WheelGuard.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QStackedWidget>
#include <QSvgRenderer>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

// Resources of a static library are registered by name from outside any namespace.
static void registerAppImages()
{
    Q_INIT_RESOURCE(images);
}

namespace
{

// The artwork is drawn from vector files at four times its nominal size, so it stays
// sharp on dense screens when the header scales it down.
constexpr int artworkScale = 4;

// Returns nothing when the file is missing, is not valid SVG or has an empty default size. A 100
// by 30 drawing becomes a 400 by 120 image whose device pixel ratio stays 1, so callers have to
// scale it down themselves.
std::optional<QImage> loadArtwork(const QString& name)
{
    registerAppImages();
    QSvgRenderer renderer(QStringLiteral(":/images/%1.svg").arg(name));
    if (!renderer.isValid() || renderer.defaultSize().isEmpty())
        return std::nullopt;
    QImage image(renderer.defaultSize() * artworkScale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    return image;
}

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, Theme::white(0.1));
    line->setPalette(palette);
    return line;
}

// Fills only the services the caller left empty, so they can be called or dereferenced later
// without a check. It has to run before the song player is created from songPlayer; the YouTube
// sheet later uses that same file chooser.
ContentView::Services withDefaults(ContentView::Services services)
{
    if (!services.openInFileManager)
        services.openInFileManager = [](const QString& folder) {
            return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        };
    if (!services.homeDirectory)
        services.homeDirectory = [] { return QDir::homePath(); };
    if (!services.songPlayer.fileChooser)
        services.songPlayer.fileChooser = std::make_shared<DialogFileChooser>();
    if (!services.folderChooser)
        services.folderChooser = std::make_shared<DialogFolderChooser>();
    return services;
}

} // namespace

ContentView::ContentView(StemSeparationModel& stems, QWidget* parent) : ContentView(stems, Services(), parent)
{
}

// The routing gets a callback rather than a value, so it reads the area selected at the time of
// the call. The server counts as on only when it is both enabled and configured.
ContentView::ContentView(StemSeparationModel& stems, Services givenServices, QWidget* parent)
    : QWidget(parent), services(withDefaults(std::move(givenServices))),
      song(new TempoModel(services.songPlayer, this)), separation(stems), stemPlayer(stems.mixer()),
      accentColour(Theme::accent()), downloader(new AudioDownloadModel(this)),
      viewport(new WaveformViewport(this)),
      recentSessions(services.recent ? *services.recent : RecentSessions::shared()),
      serverOnValue(StemServer::enabled() && StemServer::isConfigured()), sessionSaver(new QTimer(this)),
      routing(*song, stemPlayer, [this] { return mixSelectedValue; })
{
    setObjectName(QStringLiteral("contentView"));
    setMinimumSize(minimumContentWidth, minimumContentHeight);
    setAcceptDrops(true);
    buildLayout();
    // Scrolling the window past a slider never changes its value.
    new WheelGuard(this);

    // Menu commands reach the window only while it is on screen.
    commands = new AppCommandListener(this, [this](AppCommand command) { handle(command); });

    connect(song, &TempoModel::stemSourceURLChanged, this, &ContentView::songChanged);
    for (auto signal : {&TempoModel::busyChanged, &TempoModel::fileNameChanged, &TempoModel::statusChanged})
        connect(song, signal, this, &ContentView::refresh);
    for (auto signal : {&StemSeparationModel::workingChanged, &StemSeparationModel::preparingInputChanged,
                        &StemSeparationModel::messageChanged, &StemSeparationModel::outputFolderChanged,
                        &StemSeparationModel::stemFilesChanged, &StemSeparationModel::stemErrorsChanged})
        connect(&separation, signal, this, &ContentView::refreshMixerView);
    connect(&stemPlayer, &StemMixer::durationChanged, this, &ContentView::refreshMixerView);
    // A session list that could not be written (a full disk) keeps its old file; the
    // user reads why in the status line.
    connect(&recentSessions, &RecentSessions::saveErrorChanged, this, [this] {
        if (!recentSessions.saveError().isEmpty())
            song->setStatus(recentSessions.saveError());
    });

    // The autosave: a coarse timer is enough for a save every half minute.
    sessionSaver->setInterval(sessionSaveIntervalMs);
    connect(sessionSaver, &QTimer::timeout, this, &ContentView::captureSession);
    sessionSaver->start();
    connect(qApp, &QCoreApplication::aboutToQuit, this, &ContentView::captureSession);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { focusArrived(now); });

    refresh();
}

ContentView::~ContentView()
{
    // The pieces on screen go first, then the song player: it stops as it goes and
    // tells its listeners, which must not reach a window already half taken down.
    qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
    // song is also a child of this object; deleting it here takes it off the child list, so the
    // base destructor does not delete it again.
    delete song;
    song = nullptr;
}

const std::optional<QImage>& ContentView::appWordmark()
{
    static const std::optional<QImage> image = loadArtwork(QStringLiteral("Quillmarsh-Wordmark"));
    return image;
}

const std::optional<QImage>& ContentView::studioLogo()
{
    static const std::optional<QImage> image = loadArtwork(QStringLiteral("Harrowfen-Logo"));
    return image;
}

// ---- Layout --------------------------------------------------------------------------

void ContentView::buildLayout()
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    header = new WindowHeader(*this, this);
    column->addWidget(header);
    column->addWidget(divider(this));

    // The song bar: what is loaded and the song player's status line.
    songBar = new SongBar(*this, this);
    column->addWidget(songBar);
    songBarDivider = divider(this);
    column->addWidget(songBarDivider);

    mainArea = new QStackedWidget(this);
    mainArea->setObjectName(QStringLiteral("mainArea"));
    startScreen = new StartScreen(*this, mainArea);
    auto* startPage = startScreen;
    editorScroll = scrollAreaFor(buildEditorView());
    editorScroll->setObjectName(QStringLiteral("editorArea"));
    mixerScroll = scrollAreaFor(buildMixerView());
    mixerScroll->setObjectName(QStringLiteral("stemsArea"));
    // refresh() finds the start page as widget 0 of this stack, so it has to be added first.
    mainArea->addWidget(startPage);
    mainArea->addWidget(editorScroll);
    mainArea->addWidget(mixerScroll);
    column->addWidget(mainArea, 1);
}

QScrollArea* ContentView::scrollAreaFor(QWidget* content)
{
    // The scroll area takes ownership of content, which needs its layout already in place: Qt may
    // leave it invisible if the layout comes after setWidget(). Both build functions finish their
    // layout before returning.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(content);
    // The window's gradient shows through (setWidget turns filling on).
    content->setAutoFillBackground(false);
    return scroll;
}

QWidget* ContentView::buildEditorView()
{
    auto* view = new QWidget;
    auto* stack = new QVBoxLayout(view);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(14);
    auto* editor = new SongWaveform(
        *song, stemPlayer, [this] { playEditor(); }, *viewport);
    editor->setObjectName(QStringLiteral("songEditor"));
    stack->addWidget(studioPanel(editor, view));
    auto* card = new SeparationCard(*this);
    // Keeps a way to start a separation through the card. The card is captured as a plain pointer,
    // so the function is valid only while the editor page exists.
    separationStarter = [card](bool selectionOnly) { card->startSeparation(selectionOnly); };
    auto* cardPanel = studioPanel(card, view);
    cardPanel->setObjectName(QStringLiteral("separationCardSlot"));
    stack->addWidget(cardPanel);
    stack->addWidget(studioPanel(makePracticePanel(), view));
    stack->addStretch(1);
    return view;
}

// Called once for the editor and once for the stems page. Both panels read and write the advanced
// settings through the window, so they share one state.
PracticePanel* ContentView::makePracticePanel()
{
    PracticePanel::Host host;
    host.advancedTempo = [this] { return advancedTempoValue; };
    host.setAdvancedTempo = [this](bool on) { setAdvancedTempo(on); };
    host.advancedPitch = [this] { return advancedPitchValue; };
    host.setAdvancedPitch = [this](bool on) { setAdvancedPitch(on); };
    host.setTargetBPMFocused = [this](bool on) { setTargetBPMFocused(on); };
    auto* panel = new PracticePanel(routing, *song, separation, std::move(host));
    // The routed values change with the shown area; the open groups are shared.
    connect(this, &ContentView::mixSelectedChanged, panel, &PracticePanel::refresh);
    return panel;
}

QWidget* ContentView::buildMixerView()
{
    auto* view = new QWidget;
    auto* stack = new QVBoxLayout(view);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(14);

    // The stems panel.
    auto* panel = new StudioPanel(view);
    panel->setObjectName(QStringLiteral("stemsPanel"));
    auto* panelStack = panel->contentLayout();
    panelStack->setSpacing(12);

    showFolderButton = new QPushButton(QStringLiteral("Show in File Manager"));
    showFolderButton->setFlat(true);
    showFolderButton->setFont(Theme::font(Theme::TextStyle::Caption));
    connect(showFolderButton, &QPushButton::clicked, this, [this] { openFolder(separation.outputFolder()); });
    panelStack->addWidget(new PanelHeader(QStringLiteral("Studio Stems"), QStringLiteral("slider.vertical.3"),
                                          showFolderButton, panel));

    auto* tracks = new StudioStemTracks(
        separation, stemPlayer, [this] { selectMix(); }, [this](const QString& path) { openEditor(path); },
        panel);
    tracks->setObjectName(QStringLiteral("stemTracksSlot"));
    connect(song, &TempoModel::busyChanged, tracks, [this, tracks] { tracks->setEditorBusy(song->busy()); });
    stemTracks = tracks;
    panelStack->addWidget(stemTracks);

    emptyStems = new QWidget(panel);
    auto* emptyStack = new QVBoxLayout(emptyStems);
    emptyStack->setContentsMargins(0, 0, 0, 0);
    emptyStack->setSpacing(10);
    emptyStemsText = textLabel(QString(), Theme::TextStyle::Subheadline, Theme::secondaryLabel(), emptyStems);
    emptyStemsText->setWordWrap(true);
    emptyStemsButton = new QPushButton(emptyStems);
    emptyStemsButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(emptyStemsButton, &QPushButton::clicked, this, [this] {
        // Tests the same condition that refreshMixerView() uses for the button's text, so the
        // action matches the label.
        if (!song->stemSourceURL().isEmpty()) {
            switchToEditor();
            return;
        }
        song->open();
        // A chosen file is loading; a cancelled panel changes nothing.
        if (song->busy())
            switchToEditor();
    });
    emptyStack->addWidget(emptyStemsText);
    emptyStack->addWidget(emptyStemsButton, 0, Qt::AlignLeft);
    panelStack->addWidget(emptyStems);

    progressRow = new SeparationProgressRow(separation, panel);
    progressRow->setObjectName(QStringLiteral("separationProgressSlot"));
    panelStack->addWidget(progressRow);

    messageLine = textLabel(QString(), Theme::TextStyle::Caption, Theme::secondaryLabel(), panel);
    messageLine->setObjectName(QStringLiteral("stemsMessage"));
    messageLine->setWordWrap(true);
    messageLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    panelStack->addWidget(messageLine);
    stack->addWidget(panel);

    mixPracticePanel = studioPanel(makePracticePanel(), view);
    stack->addWidget(mixPracticePanel);
    stack->addStretch(1);
    return view;
}

// Looks through all descendants by object name and gives null when none matches, so renaming an
// object in the build functions can break a lookup.
QWidget* ContentView::slotWidget(const QString& name) const
{
    return findChild<QWidget*>(name);
}

// The stems area wins whenever it is selected, even without a song. Otherwise the start page shows
// only with no song loaded and none loading: an empty URL with busy() true already gives the
// editor. Calling this repeatedly is harmless, because it sets state outright.
void ContentView::refresh()
{
    const bool loaded = !song->stemSourceURL().isEmpty();
    songBar->setVisible(loaded || song->busy() || mixSelectedValue);
    // isVisibleTo() asks whether the bar would show once the window does. isVisible() would be
    // false while the window itself is hidden, as during construction, and would hide the divider.
    songBarDivider->setVisible(songBar->isVisibleTo(this));

    QWidget* page = nullptr;
    if (mixSelectedValue)
        page = mixerScroll;
    else if (!loaded && !song->busy())
        page = mainArea->widget(0);
    else
        page = editorScroll;
    // Only a real page change resets the scroll position; otherwise each status message would
    // throw the user back to the top.
    if (mainArea->currentWidget() != page) {
        // Each area starts at its top, as a freshly shown page.
        if (auto* scroll = qobject_cast<QScrollArea*>(page))
            scroll->verticalScrollBar()->setValue(0);
        mainArea->setCurrentWidget(page);
    }
    refreshMixerView();
}

void ContentView::refreshMixerView()
{
    // An upload test and the preparation of the input count as running here, so the empty hint
    // stays away, while the progress row further down follows working() alone.
    const bool running = separation.working() || separation.preparingInput() || separation.testingUpload();
    showFolderButton->setVisible(!separation.outputFolder().isEmpty());
    const bool rows = separation.showsStemRows();
    stemTracks->setVisible(rows);
    emptyStems->setVisible(!rows && !running);
    if (song->stemSourceURL().isEmpty()) {
        emptyStemsText->setText(
            QStringLiteral("Open a song, then separate it into vocals, drums, bass and more."));
        emptyStemsButton->setText(QStringLiteral("Open Song…"));
    } else {
        emptyStemsText->setText(
            QStringLiteral("Your song is ready. Separate it to get the individual tracks here."));
        emptyStemsButton->setText(QStringLiteral("Go to Song Editor"));
    }
    progressRow->setVisible(separation.working());

    // The model's first message is an advert for a road that is switched off; a set
    // the user has not made yet gets a hint instead.
    const QString& message = separation.message();
    // While something runs, the message shows whatever it says. When idle, a text starting with
    // this prefix is replaced by the hint if the mixer has no duration, and hidden if it has one;
    // other texts show as they are.
    if (running || !message.startsWith(QStringLiteral("Cloud GPU ready."))) {
        messageLine->setText(message);
        messageLine->setVisible(true);
    } else if (!(stemPlayer.duration() > 0)) {
        messageLine->setText(QStringLiteral(
            "The first separation downloads the engine and model, then later jobs work offline."));
        messageLine->setVisible(true);
    } else {
        messageLine->setVisible(false);
    }
    mixPracticePanel->setVisible(stemPlayer.duration() > 0);
}

void ContentView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::background(rect()));
}

// ---- View state ----------------------------------------------------------------------

void ContentView::setMixSelected(bool on)
{
    if (mixSelectedValue == on)
        return;
    // The value changes before refresh(), which reads it to pick the page. The signal comes last,
    // so the practice panels refresh when the new area is already in place.
    mixSelectedValue = on;
    refresh();
    emit mixSelectedChanged();
}

void ContentView::setShowYouTube(bool on)
{
    // This guard also ends the loop between flag and sheet: when code clears the flag, closing the
    // sheet emits finished, which calls this function with false again, and by then the flag is
    // already false.
    if (showYouTubeValue == on)
        return;
    showYouTubeValue = on;
    emit showYouTubeChanged();
    if (on)
        presentYouTubeSheet();
    else if (youTubeSheet)
        youTubeSheet->close();
}

void ContentView::setShowServerSettings(bool on)
{
    if (showServerSettingsValue == on)
        return;
    showServerSettingsValue = on;
    emit showServerSettingsChanged();
    if (on)
        presentServerSettings();
    else if (serverSheet)
        serverSheet->close();
}

void ContentView::setDropTargeted(bool on)
{
    if (dropTargetedValue == on)
        return;
    dropTargetedValue = on;
    emit dropTargetedChanged();
}

void ContentView::switchToEditor()
{
    // The player of the area being left is silenced before the switch, here and in
    // switchToStems(), so the song and the stems do not sound over each other.
    stemPlayer.pause();
    setMixSelected(false);
}

void ContentView::switchToStems()
{
    if (song->playing())
        song->stop();
    setMixSelected(true);
}

// ---- Sheets --------------------------------------------------------------------------

void ContentView::presentYouTubeSheet()
{
    // A new sheet (and so a new search page) for every showing; what the user typed
    // and chose lives in the window's state and comes back with it.
    auto* sheet = new YouTubeSheet(youtubeState, *this, *downloader, YTDLPUpdates::shared(),
                                   *services.folderChooser, *services.songPlayer.fileChooser, this);
    // The sheet deletes itself when closed, so it serves one showing. Its finished signal clears
    // the flag; without that, the next request to show it would look like no change.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, this, [this] { setShowYouTube(false); });
    youTubeSheet = sheet;
    sheet->open();
}

// The rest follows through signals: a busy song player brings up the editor page through
// refresh(), and a new source URL leads to songChanged(), which may still move to the stems if
// showMixAfterLoadValue is set.
void ContentView::openSong(const QString& file)
{
    stemPlayer.pause();
    setMixSelected(false);
    song->load(file);
}

void ContentView::setSongStatus(const QString& text)
{
    song->setStatus(text);
}

void ContentView::closeYouTubeSheet()
{
    setShowYouTube(false);
}

void ContentView::presentServerSettings()
{
    auto* sheet = new ServerSettingsView([this](bool saved) { serverSettingsDone(saved); }, this);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    serverSheet = sheet;
    sheet->open();
}

// Saving turns the server on only when that was asked for beforehand and the settings are
// complete; otherwise the enabled setting is left alone here. serverOnValue is read again in
// either case, since edited settings can also leave the server unconfigured.
void ContentView::serverSettingsDone(bool saved)
{
    if (saved && enableServerOnSaveValue && StemServer::isConfigured())
        StemServer::setEnabled(true);
    serverOnValue = StemServer::enabled() && StemServer::isConfigured();
    setShowServerSettings(false);
}

// ---- Appearance ----------------------------------------------------------------------

void ContentView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The window system's own show (a restore from the dock) is not an appearance.
    if (!event->spontaneous())
        appear();
}

// Minimising the window arrives as a spontaneous hide, so it neither pauses the stems nor removes
// the key monitor.
void ContentView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        disappear();
}

void ContentView::appear()
{
    // The hooks are a copy, so services.selfTest stays whole if no test starts and this runs again
    // at the next appearance. The zoom hooks are added here because the viewport belongs to this
    // window.
    if (!syncTest) {
        SyncSelfTest::Hooks hooks = services.selfTest;
        hooks.zoom = [this] { return viewport->zoom(); };
        hooks.setZoom = [this](double zoom) { viewport->setZoom(zoom); };
        syncTest = SyncSelfTest::startIfRequested(*song, std::move(hooks), this);
    }
    separation.restoreOnLaunch();
    targetBPMFocusedValue = false;
    // After layout: no control starts with the focus, so Space reaches the key monitor.
    // Activating a window hands the focus to its first control, so the reset is done
    // again when that first focus arrives.
    resetFocusOnActivation = true;
    QTimer::singleShot(0, this, &ContentView::clearWindowFocus);
    if (!keyMonitor)
        installKeyMonitor();
}

void ContentView::clearWindowFocus()
{
    // focusWidget() gives the child that would take the focus even while the window is inactive,
    // so this also works before activation.
    if (QWidget* focused = window()->focusWidget())
        focused->clearFocus();
}

void ContentView::focusArrived(QWidget* now)
{
    // A null widget means the focus is leaving, and a widget in another window, such as a sheet,
    // is not this window's first focus; in both cases the reset stays pending.
    if (!resetFocusOnActivation || !now || now->window() != window())
        return;
    // Cleared at once, so only the first focus is undone and a field the user clicks later keeps
    // its focus. The clearing itself waits for the event loop, because this runs inside the focus
    // change.
    resetFocusOnActivation = false;
    QTimer::singleShot(0, this, &ContentView::clearWindowFocus);
}

void ContentView::disappear()
{
    stemPlayer.pause();
    keyMonitor.reset();
}

void ContentView::songChanged()
{
    viewport->set(1, 0);
    if (showMixAfterLoadValue) {
        // Used up by one load, so the next song opens in the editor again unless the flag is set
        // anew.
        showMixAfterLoadValue = false;
        switchToStems();
    } else {
        switchToEditor();
    }
    // Needed although the switch above can refresh too: setMixSelected() returns early when the
    // area stays the same. A first song loaded from the start page leaves mixSelectedValue false
    // throughout, so the switch alone would not react to the new URL.
    refresh();
}

void ContentView::openFolder(const QString& path)
{
    // An empty path is ignored without a message; the status appears only when the file manager
    // service was called and returned false.
    if (!path.isEmpty() && !services.openInFileManager(path))
        song->setStatus(noFileManager);
}
