// The window's menu commands, Space and Esc, and the callbacks of its embedded pieces.
#include "app/ContentView.h"

#include "app/KeyMonitor.h"
#include "audio/StemMixer.h"
#include "separation/StemSeparationModel.h"

#include <QDir>
#include <QFileInfo>

// Turns menu commands and the watched keys into calls on the song player, the stem player and the
// separation model. Starting, looping and exporting depend on mixSelectedValue, so the shown area
// decides which player is addressed, while a stop goes to whichever player sounds. Space and Esc
// arrive through the callbacks set in installKeyMonitor. Where a song is replaced from here by
// openEditor, the session is saved before the area and the song change.
void ContentView::handle(AppCommand command)
{
    switch (command) {
    case AppCommand::openSong:
        // The session being left is not saved here; the next autosave tick has it.
        song->open();
        if (song->busy())
            switchToEditor();
        break;
    case AppCommand::searchYouTube:
        setShowYouTube(true);
        break;
    case AppCommand::exportAudio:
        // Ignored without a message while the stems studio is shown, during a load, or when the
        // detected tempo is 0.
        if (!mixSelectedValue && !song->busy() && song->detectedBPM() > 0)
            song->exportPractice();
        break;
    case AppCommand::playPause:
        togglePlayback();
        break;
    case AppCommand::returnToStart:
        // In the song editor the waveform handles it.
        if (mixSelectedValue && stemPlayer.duration() > 0) {
            const auto loop = stemPlayer.loopRange();
            // With looping on and a range from 12.5 to 20.0 this goes to 12.5; with looping off,
            // or on without a range, it goes to 0.0.
            stemPlayer.seek(stemPlayer.loopEnabled() && loop ? loop->lower : 0.0);
        }
        break;
    case AppCommand::toggleLoop:
        if (mixSelectedValue) {
            if (stemPlayer.duration() > 0)
                stemPlayer.setLoopEnabled(!stemPlayer.loopEnabled());
        } else if (song->duration() > 0) {
            song->toggleLoop();
        }
        break;
    case AppCommand::showEditor:
        switchToEditor();
        break;
    case AppCommand::showStems:
        switchToStems();
        break;
    case AppCommand::zoomIn:
    case AppCommand::zoomOut:
    case AppCommand::zoomFit:
        break; // the song editor's and the stem lanes'
    case AppCommand::separateWhole:
        startSeparation(false);
        break;
    case AppCommand::separateSelection:
        startSeparation(true);
        break;
    case AppCommand::openStemFolder: {
        const QString folder = stemFolderToShow();
        // The default folder may not have been created yet; the command then does nothing.
        if (QFileInfo::exists(folder))
            openFolder(folder);
        break;
    }
    case AppCommand::stopSeparation:
        separation.cancelSeparation();
        break;
    case AppCommand::serverSettings:
        // Cleared before the sheet shows, so a true left from an earlier showing does not carry
        // over.
        enableServerOnSaveValue = false;
        setShowServerSettings(true);
        break;
    }
}

void ContentView::togglePlayback()
{
    // Whatever sounds is stopped first, whichever area is shown; starting follows the
    // shown area.
    if (stemPlayer.isPlaying())
        stemPlayer.pause();
    else if (song->playing())
        song->stop();
    else if (mixSelectedValue && stemPlayer.duration() > 0)
        stemPlayer.playFromLoop();
    else if (mixSelectedValue)
        return;
    else if (song->busy())
        return;
    else if (song->detectedBPM() > 0)
        song->playFromLoop();
}

// Has to match the branches of togglePlayback(): a true where that does nothing would swallow
// Space without effect. With the stems studio shown, no stems loaded and nothing sounding, the
// result is false even if the song has a tempo.
bool ContentView::canTogglePlayback() const
{
    return stemPlayer.isPlaying() || song->playing() || (mixSelectedValue && stemPlayer.duration() > 0) ||
           (!mixSelectedValue && !song->busy() && song->detectedBPM() > 0);
}

void ContentView::installKeyMonitor()
{
    KeyMonitor::Window window;
    // Runs at each Space or Esc press, so the decision rests on the state at that moment.
    window.fill = [this](KeyMonitor::Facts& facts) {
        facts.showYouTube = showYouTubeValue;
        facts.showServerSettings = showServerSettingsValue;
        facts.separationWorking = separation.working();
        facts.canToggle = canTogglePlayback();
    };
    window.cancelSeparation = [this] { separation.cancelSeparation(); };
    window.togglePlayback = [this] { togglePlayback(); };
    keyMonitor = std::make_unique<KeyMonitor>(std::move(window));
}

void ContentView::playEditor()
{
    // Switching first pauses the stem player before the song starts.
    switchToEditor();
    song->playFromLoop();
}

void ContentView::selectMix()
{
    switchToStems();
}

void ContentView::openEditor(const QString& path)
{
    // Comes before the switch, because the saved showStems flag is read from mixSelectedValue, and
    // before the load, which replaces the song.
    captureSession();
    switchToEditor();
    song->load(path);
}

void ContentView::startSeparation(bool selectionOnly)
{
    if (separationStarter)
        separationStarter(selectionOnly);
}

QString ContentView::stemFolderToShow() const
{
    if (!separation.outputFolder().isEmpty())
        return separation.outputFolder();
    return QDir(services.homeDirectory()).filePath(QStringLiteral("Downloads/Quillmarsh Stems"));
}
