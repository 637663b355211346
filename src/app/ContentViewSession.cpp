// Saving the window's session into the recent list, and opening a dropped file.
#include "app/ContentView.h"

#include "audio/RecentSessions.h"
#include "audio/StemMixer.h"
#include "separation/StemSeparationModel.h"

#include <QDragEnterEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QMimeDatabase>
#include <QUrl>

// Saves the open song and stem set into the recent list, and opens dropped files. captureSession
// tests the song and the stem set separately, so either can be saved without the other, the song
// first. A drop runs from dropEvent through handleDrop, which saves the session before loading the
// new file. Preparing input and testing an upload count as running too, which keeps a stem set
// from being saved during them.
bool ContentView::separationRunning() const
{
    return separation.working() || separation.preparingInput() || separation.testingUpload();
}

bool ContentView::stemsBelongToSong() const
{
    // Without a loaded song, or with a stem set whose song is unknown, the two count as unrelated.
    const auto songPath = separation.songPath();
    if (song->stemSourceURL().isEmpty() || !songPath)
        return false;
    // File names here are case-sensitive: two paths differing in case are two songs.
    return RecentSession::samePath(song->stemSourceURL(), *songPath);
}

void ContentView::captureSession()
{
    // A song still loading or of zero length is left out, so an unfinished load writes no practice
    // state.
    const bool songPresent = !song->stemSourceURL().isEmpty() && !song->busy() && song->duration() > 0;
    const bool mixPresent =
        stemPlayer.duration() > 0 && !separationRunning() && !separation.outputFolder().isEmpty();
    const bool belongs = stemsBelongToSong();

    if (songPresent) {
        const QString path = song->stemSourceURL();
        const PracticeState state = song->captureState();
        // True only when the studio is showing stems of this very song; stems of another song must
        // not mark this entry.
        const bool showStems = mixPresent && mixSelectedValue && belongs;
        // The callback captures locals by reference, so it has to run before upsert returns.
        recentSessions.upsert(path, std::nullopt, true, [&](RecentSession& entry) {
            entry.title = song->fileName();
            entry.songPath = path;
            entry.song = state;
            entry.songVolume = song->volume();
            entry.showStems = showStems;
        });
    }
    // Stems of another song are saved only while the studio shows them. With song A loaded, stems
    // of B in memory and the editor shown, only A is written.
    if (mixPresent && (belongs || mixSelectedValue) && !separation.outputFolder().isEmpty()) {
        const QString folder = separation.outputFolder();
        const auto setSong = separation.songPath();
        const auto songName = separation.mixSongName();
        const int count = int(separation.names().size());
        const MixState mix = stemPlayer.capture();
        recentSessions.upsert(setSong, folder, true, [&](RecentSession& entry) {
            // An existing title stays; otherwise the set's song name is used, or failing that the
            // folder's name.
            if (entry.title.isEmpty())
                entry.title = songName ? *songName : QFileInfo(folder).fileName();
            if (!entry.songPath)
                entry.songPath = setSong;
            entry.stemFolder = folder;
            entry.stemCount = count;
            entry.mix = mix;
            // With no song to save, the entry reopens in the stems studio; otherwise this step
            // leaves the flag alone.
            if (!songPresent)
                entry.showStems = true;
        });
    }
    emit sessionCaptured();
}

bool ContentView::isAudio(const QUrl& url)
{
    if (!url.isLocalFile())
        return false;
    const QString suffix = QFileInfo(url.toLocalFile()).suffix();
    // A name without an extension, such as "take1", is refused before the type database is asked.
    if (suffix.isEmpty())
        return false;
    // By the extension alone, as the file may not be readable yet.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(url.toLocalFile(), QMimeDatabase::MatchExtension);
    if (!type.isValid())
        return false;
    // A type counts as audio when it or one of the types it derives from is one.
    const auto audio = [](const QString& name) { return name.startsWith(QStringLiteral("audio/")); };
    const QStringList ancestors = type.allAncestors();
    return audio(type.name()) || std::any_of(ancestors.begin(), ancestors.end(), audio);
}

bool ContentView::handleDrop(const QList<QUrl>& urls)
{
    // Only the first local file counts: from a web link, a.wav and b.wav, a.wav is taken.
    const auto first =
        std::find_if(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
    if (first == urls.end())
        return false;
    const QUrl url = *first;
    if (isAudio(url)) {
        // Saved before the switch, which changes the mixSelectedValue that the capture reads.
        captureSession();
        switchToEditor();
        song->load(url.toLocalFile());
    } else {
        song->setStatus(QStringLiteral("“%1” isn’t an audio file. Drop a WAV, AIFF or MP3.")
                            .arg(QFileInfo(url.toLocalFile()).fileName()));
    }
    return true;
}

void ContentView::dragEnterEvent(QDragEnterEvent* event)
{
    // Qt delivers the later drop only if the enter event is accepted; whether the file is local
    // audio is checked at the drop.
    if (event->mimeData()->hasUrls()) {
        setDropTargeted(true);
        event->acceptProposedAction();
    }
}

void ContentView::dragLeaveEvent(QDragLeaveEvent*)
{
    setDropTargeted(false);
}

void ContentView::dropEvent(QDropEvent* event)
{
    // A drop is not followed by a leave event, so the highlight is cleared here as well.
    setDropTargeted(false);
    if (handleDrop(event->mimeData()->urls()))
        event->acceptProposedAction();
}
