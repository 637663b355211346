#pragma once

#include <QString>

// What the YouTube sheet needs of the window it belongs to. The window implements it;
// tests hand in a recorder. The window outlives every sheet and every download it
// starts, so a download that ends after its sheet closed still reaches it.
//
// Main thread only.
class YouTubeSheetHost
{
public:
    virtual ~YouTubeSheetHost() = default;

    // Saves the session that is being left, before another song replaces it.
    virtual void captureSession() = 0;
    // Makes `file` the song: pauses the stem player, shows the song editor and loads
    // the file with no saved practice state.
    virtual void openSong(const QString& file) = 0;
    // The song player's status line, which the window shows (never the sheet).
    virtual void setSongStatus(const QString& text) = 0;
    // Closes the sheet if it is shown (the window's showYouTube flag goes false).
    virtual void closeYouTubeSheet() = 0;
};

// The sheet's part of the window's view state. The window keeps it, so a reopened
// sheet shows the last search, link, format and pause count again.
struct YouTubeSheetState {
    QString searchText;                          // the search field's text
    QString submittedSearch;                     // the search the web view shows; set on submit
    QString selectedVideo;                       // the link field's text
    QString audioFormat = QStringLiteral("WAV"); // "WAV" or "MP3"
    qint64 pauseRequestID = 0;                   // raised at each Download press; pauses the page
};
