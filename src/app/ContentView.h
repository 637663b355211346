#pragma once

#include "app/PracticeRouting.h"
#include "app/SyncSelfTest.h"
#include "app/YouTubeSheetHost.h"
#include "audio/TempoModel.h"
#include "views/AppCommand.h"

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AppCommandListener;
class AudioDownloadModel;
class FolderChooser;
class KeyMonitor;
class PracticePanel;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTimer;
class QVBoxLayout;
class RecentSessions;
struct RecentSession;
class StemMixer;
class StemSeparationModel;
class WaveformViewport;

// The one window content of the application. It owns this window's song player,
// chooses which of its two work areas is shown (the song editor or the stems
// studio), handles the menu commands and the Space and Esc keys, saves the session
// every 30 seconds and at quit, and hands each embedded piece the models and
// callbacks it needs. At most one player sounds: every switch to the song editor
// pauses the stem player, every switch to the stems studio stops the song player.
//
// Main thread only.
class ContentView : public QWidget, public YouTubeSheetHost
{
    Q_OBJECT
    Q_PROPERTY(bool mixSelected READ mixSelected WRITE setMixSelected NOTIFY mixSelectedChanged)
    Q_PROPERTY(bool showYouTube READ showYouTube WRITE setShowYouTube NOTIFY showYouTubeChanged)
    Q_PROPERTY(bool showServerSettings READ showServerSettings WRITE setShowServerSettings NOTIFY
                   showServerSettingsChanged)
    Q_PROPERTY(bool dropTargeted READ dropTargeted NOTIFY dropTargetedChanged)

public:
    // What the window reaches outside its models; tests replace them.
    struct Services {
        // The song player's analysers, file chooser and sound device.
        TempoModel::Services songPlayer;
        // Opens a folder in the file manager (the desktop's default handler); false
        // when there is no opener to hand it to.
        std::function<bool(const QString& folder)> openInFileManager;
        // The home folder under which "Downloads/Quillmarsh Stems" lies.
        std::function<QString()> homeDirectory;
        // The timing self-test's environment and exit.
        SyncSelfTest::Hooks selfTest;
        // The recent-sessions store (RecentSessions::shared() when null).
        RecentSessions* recent = nullptr;
        // The folder request of the YouTube sheet (a dialog when null).
        std::shared_ptr<FolderChooser> folderChooser;
    };

    static constexpr int sessionSaveIntervalMs = 30000;
    // The status line when a folder could not be handed to a file manager.
    static inline const QString noFileManager =
        QStringLiteral("Couldn’t open the folder: no file manager opener (xdg-open) is installed.");
    static constexpr int minimumContentWidth = 820;
    static constexpr int minimumContentHeight = 600;

    explicit ContentView(StemSeparationModel& stems, QWidget* parent = nullptr);
    ContentView(StemSeparationModel& stems, Services services, QWidget* parent = nullptr);
    ~ContentView() override;

    // ---- Models
    TempoModel& model() { return *song; }
    StemSeparationModel& stems() { return separation; }
    StemMixer& mixer() { return stemPlayer; }
    WaveformViewport& waveformView() { return *viewport; }
    RecentSessions& recent() { return recentSessions; }
    PracticeRouting& practice() { return routing; }

    // The header's artwork, loaded once per process from the resources; nothing when
    // missing or unreadable.
    static const std::optional<QImage>& appWordmark();
    static const std::optional<QImage>& studioLogo();

    // ---- View state
    bool mixSelected() const { return mixSelectedValue; }
    void setMixSelected(bool on);
    bool showYouTube() const { return showYouTubeValue; }
    void setShowYouTube(bool on);
    bool showServerSettings() const { return showServerSettingsValue; }
    void setShowServerSettings(bool on);
    bool dropTargeted() const { return dropTargetedValue; }
    bool enableServerOnSave() const { return enableServerOnSaveValue; }
    void setEnableServerOnSave(bool on) { enableServerOnSaveValue = on; }
    bool serverOn() const { return serverOnValue; }
    void setServerOn(bool on) { serverOnValue = on; }
    bool showMixAfterLoad() const { return showMixAfterLoadValue; }
    void setShowMixAfterLoad(bool on) { showMixAfterLoadValue = on; }
    bool targetBPMFocused() const { return targetBPMFocusedValue; }
    bool advancedTempo() const { return advancedTempoValue; }
    bool advancedPitch() const { return advancedPitchValue; }
    qint64 youtubePauseRequestID() const { return youtubeState.pauseRequestID; }
    const QString& searchText() const { return youtubeState.searchText; }
    const QString& submittedSearch() const { return youtubeState.submittedSearch; }
    const QString& selectedYouTubeVideo() const { return youtubeState.selectedVideo; }
    const QString& audioFormat() const { return youtubeState.audioFormat; }
    AudioDownloadModel& audioDownloader() { return *downloader; }
    const QColor& accent() const { return accentColour; }

    // The installed key monitor; null between a disappearance and the next appearance.
    KeyMonitor* spacebarMonitor() const { return keyMonitor.get(); }
    // The running timing self-test, if the environment asked for one.
    SyncSelfTest* selfTest() const { return syncTest; }

    // ---- Commands and keys
    // What the window does with a menu command; the zoom commands are the editors'.
    void handle(AppCommand command);
    // Space and "Play / Pause": stops whichever player sounds, else starts the one
    // of the shown area when it can play.
    void togglePlayback();
    // Whether togglePlayback() would do something now (the key monitor's play test).
    bool canTogglePlayback() const;

    // ---- Callbacks of the embedded pieces
    // The song editor's play: to the song editor, then play the song from its loop.
    void playEditor();
    // The stem lanes, before they act: stop the song player, show the stems studio.
    void selectMix();
    // A stem opened in the song editor (`path` of its file).
    void openEditor(const QString& path);
    void resetPracticePitch() { routing.resetPracticePitch(); }

    // ---- Sessions
    // Writes what the window holds (the song, the stem set, or both) into the recent list.
    void captureSession() override;
    // Loads a dropped file when it is audio, else says why not. True when a load started.
    bool handleDrop(const QList<QUrl>& urls);
    // Whether `url` names a file whose extension is an audio type.
    static bool isAudio(const QUrl& url);

    // Reopens a recent session: its stem set, its song with its practice state, and
    // the area it was left in. Refuses, in the song player's status, while a
    // separation runs or when both the song and the stem set are gone.
    void openRecent(const RecentSession& session);

    // ---- Actions of the header and the start screen
    // "Open Song…": the open panel; a chosen file shows the song editor.
    void openSongAction();
    // The workspace switch (false: the song editor, true: the stems studio), with the
    // rule that at most one player keeps playing.
    void selectWorkspace(bool stems);
    void setAdvancedTempo(bool on) { advancedTempoValue = on; }
    void setAdvancedPitch(bool on) { advancedPitchValue = on; }
    void setTargetBPMFocused(bool on) { targetBPMFocusedValue = on; }

    // Starts a separation of the song or of its marked passage; the separation card
    // provides it (nothing happens until then).
    void startSeparation(bool selectionOnly);
    std::function<void(bool selectionOnly)> separationStarter;

    // The stems folder the "Show Stem Folder" command opens.
    QString stemFolderToShow() const;

    // Named slots for the pieces that are placed later (tests and layout checks).
    QWidget* slotWidget(const QString& name) const;

signals:
    void mixSelectedChanged();
    void showYouTubeChanged();
    void showServerSettingsChanged();
    void dropTargetedChanged();
    // One autosave or quit capture ran (tests, diagnostics).
    void sessionCaptured();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void buildLayout();
    QWidget* buildEditorView();
    QWidget* buildMixerView();
    PracticePanel* makePracticePanel();
    QScrollArea* scrollAreaFor(QWidget* content);
    void refresh();
    void refreshMixerView();
    void songChanged();
    void appear();
    void disappear();
    void clearWindowFocus();
    void focusArrived(QWidget* now);
    void installKeyMonitor();
    void presentYouTubeSheet();
    // What the YouTube sheet asks of the window.
    void openSong(const QString& file) override;
    void setSongStatus(const QString& text) override;
    void closeYouTubeSheet() override;
    void presentServerSettings();
    void serverSettingsDone(bool saved);
    void setDropTargeted(bool on);
    void switchToEditor();
    void switchToStems();
    bool stemsBelongToSong() const;
    bool separationRunning() const;
    void openFolder(const QString& path);

    Services services;

    // Fields in the order the window declares them.
    TempoModel* song;
    StemSeparationModel& separation;
    StemMixer& stemPlayer;
    bool mixSelectedValue = false;
    const QColor accentColour;
    std::unique_ptr<KeyMonitor> keyMonitor; // spacebarMonitor
    bool showYouTubeValue = false;
    // The YouTube sheet's search, link, format and pause count, kept across showings.
    YouTubeSheetState youtubeState;
    AudioDownloadModel* downloader;
    bool targetBPMFocusedValue = false;
    WaveformViewport* viewport;
    bool advancedTempoValue = false;
    bool advancedPitchValue = false;
    bool dropTargetedValue = false;
    RecentSessions& recentSessions;
    bool showServerSettingsValue = false;
    bool enableServerOnSaveValue = false;
    bool serverOnValue;
    bool showMixAfterLoadValue = false;
    QTimer* sessionSaver;
    bool resetFocusOnActivation = false;

    PracticeRouting routing;
    AppCommandListener* commands = nullptr;
    SyncSelfTest* syncTest = nullptr;

    // The window's parts.
    QWidget* header = nullptr;
    QWidget* songBar = nullptr;
    QWidget* songBarDivider = nullptr;
    QStackedWidget* mainArea = nullptr;
    QWidget* startScreen = nullptr;
    QScrollArea* editorScroll = nullptr;
    QScrollArea* mixerScroll = nullptr;
    // The stems studio's own panel.
    QPushButton* showFolderButton = nullptr;
    QWidget* stemTracks = nullptr;
    QWidget* emptyStems = nullptr;
    QLabel* emptyStemsText = nullptr;
    QPushButton* emptyStemsButton = nullptr;
    QWidget* progressRow = nullptr;
    QLabel* messageLine = nullptr;
    QWidget* mixPracticePanel = nullptr;
    QPointer<QWidget> youTubeSheet;
    QPointer<QWidget> serverSheet;
};
