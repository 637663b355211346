// Reopening a recent session, and the header's and start screen's own actions.
#include "app/ContentView.h"

#include "audio/RecentSessions.h"
#include "audio/StemMixer.h"
#include "separation/StemSeparationModel.h"

void ContentView::openRecent(const RecentSession& chosen)
{
    // A copy: saving the session being left rewrites the list the caller may hold.
    const RecentSession session = chosen;
    if (separationRunning()) {
        song->setStatus(
            QStringLiteral("Wait for the separation to finish (or press Stop) before opening another song."));
        return;
    }
    if (!session.canOpen()) {
        song->setStatus(
            QStringLiteral("“%1” was moved or deleted, so it can’t be reopened.").arg(session.title));
        return;
    }
    captureSession();
    stemPlayer.pause();
    if (song->playing())
        song->stop();

    // A stem set that no longer opens is skipped: the song alone comes back.
    const bool opened = session.stemsExist() && session.stemFolder && separation.openSet(*session.stemFolder);
    bool wantStems = false;
    if (opened) {
        if (session.mix)
            stemPlayer.restore(*session.mix);
        wantStems = session.showStems || !session.songExists();
    }

    if (session.songExists() && session.songPath) {
        const QString& loaded = song->stemSourceURL();
        const bool sameSong = !loaded.isEmpty() && RecentSession::samePath(loaded, *session.songPath);
        setMixSelected(sameSong && wantStems);
        // Another song: the stems studio follows once its load has begun.
        showMixAfterLoadValue = wantStems && !sameSong;
        // Always reloaded, also when it is the loaded song, so its saved state applies.
        song->load(*session.songPath, session.song);
        song->setVolume(session.songVolume);
    } else if (wantStems) {
        if (song->playing())
            song->stop();
        setMixSelected(true);
    }
    recentSessions.upsert(session.songPath, session.stemFolder, true, [](RecentSession&) {});
}

void ContentView::openSongAction()
{
    song->open();
    // A chosen file is loading; a cancelled panel changes nothing.
    if (song->busy())
        switchToEditor();
}

void ContentView::selectWorkspace(bool stems)
{
    if (stems)
        switchToStems();
    else
        switchToEditor();
}
