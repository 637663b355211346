#pragma once

#include "app/YouTubeSheetHost.h"

#include <QDialog>

class AudioDownloadModel;
class FileChooser;
class FolderChooser;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class YTDLPUpdates;
class SearchPageView;
class BusySpinner;

// The window's sheet for getting a song from a YouTube video: a search field over the
// search page, the link field the page fills, the format, Download with its status
// line, an importer for audio downloaded earlier, and the yt-dlp update check. A
// finished download or an imported file becomes the window's song and closes the
// sheet.
//
// The sheet holds no state of its own: it reads and writes the window's `state`, and
// shows the window's download model and the process-wide update model. The search
// page is made with the sheet, so the window makes a new sheet for every showing
// (window-modal; the window sets its showYouTube flag false when the sheet finishes).
//
// Main thread only.
class YouTubeSheet : public QDialog
{
    Q_OBJECT
public:
    YouTubeSheet(YouTubeSheetState& state, YouTubeSheetHost& host, AudioDownloadModel& downloader,
                 YTDLPUpdates& updates, FolderChooser& folders, FileChooser& files,
                 QWidget* parent = nullptr);
    ~YouTubeSheet() override;

    // The opening steps, for a finished download and an imported file alike: save the
    // session being left, make `file` the song in the song editor, close the sheet.
    // Reaches only the window, so it also runs after the sheet has gone.
    static void openAsSong(YouTubeSheetHost& host, const QString& file);

    // What the controls do.
    void submitSearch();
    void download();
    void importAudio();

    SearchPageView* searchView() const { return webView; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showDownloader();
    void fitMessage();
    int messageHeight() const; // messageLines whole lines of the download message
    void showUpdates();

    YouTubeSheetState& state;
    YouTubeSheetHost& host;
    AudioDownloadModel& downloader;
    YTDLPUpdates& updates;
    FolderChooser& folders;
    FileChooser& files;

    QLineEdit* searchField;
    QLabel* searchFailure;
    SearchPageView* webView;
    QLineEdit* linkField;
    QComboBox* formatPicker;
    QPushButton* downloadButton;
    BusySpinner* downloadSpinner;
    QLabel* downloadMessage;
    BusySpinner* updateSpinner;
    QLabel* updateStatus;
    QPushButton* updateButton;
};
