/*
 * Drives a real YouTube sheet with simulated keys and clicks, while shell scripts stand in for the
 * command-line tools and fakes answer the file and folder choosers. The fixture owns what the
 * sheet refers to, so a sheet can be destroyed and rebuilt while its texts, the last message and a
 * running download live on. Results are read from the widgets, the shared state and the host's
 * ordered call list. Scripts that must stay busy poll for a release file, which lets a test decide
 * when they finish before it waits on the event loop.
 */
#include "app/YouTubeSheet.h"
#include "app/YouTubeSheetRules.h"
#include "download/AudioDownloadModel.h"
#include "download/DownloadsAccess.h"
#include "download/SearchPageView.h"
#include "download/YTDLPUpdates.h"
#include "platform/AppPaths.h"
#include "support/FakeFileChooser.h"
#include "support/FakeFolderChooser.h"
#include "support/FakeTools.h"
#include "support/FileFixtures.h"
#include "support/WebEngineTestEnvironment.h"
#include "support/WidgetShots.h"
#include "views/Theme.h"

#include <QApplication>

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace
{

// The window, as far as the sheet sees it: every call written down in order.
class RecordingHost : public YouTubeSheetHost
{
public:
    // Tests compare the whole list, so an extra call or a changed order fails just as a missing
    // call does.
    QStringList calls;
    void captureSession() override { calls << QStringLiteral("capture"); }
    void openSong(const QString& file) override { calls << QStringLiteral("open ") + file; }
    void setSongStatus(const QString& text) override { calls << QStringLiteral("status ") + text; }
    void closeYouTubeSheet() override { calls << QStringLiteral("close"); }
};

// Each test gets a fresh temporary directory, state and models, but the settings and the static
// folder overrides belong to the process, so they are set in SetUp and cleared again in TearDown.
class YouTubeSheetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fixtures::prepareWebEngine();
        // Settings outlast a test; a folder remembered from an earlier one would keep the chooser
        // from being asked.
        QSettings().remove(DownloadsAccess::settingsKey);
        // Without the desktop's download folder, so the folder chooser is asked.
        QDir(desktopDownloads()).removeRecursively();
        QDir().mkpath(tools());
        QDir().mkpath(downloads());
        AppPaths::setToolsDirectory(tools());
        AppPaths::setDataDirectory(root.path() + QStringLiteral("/data"));
        // This folder is never created, so a search for installed tools finds nothing there,
        // whatever the machine has.
        AudioDownloadModel::setInstallFolders({root.path() + QStringLiteral("/nowhere")});
        // Both stubs succeed at once and print nothing; a test that needs a download to do
        // something overwrites yt-dlp with its own script.
        fixtures::writeScript(tools() + QStringLiteral("/ffmpeg"), "exit 0");
        fixtures::writeScript(tools() + QStringLiteral("/yt-dlp"), "exit 0");
        // Plain members are constructed before SetUp runs; this one waits behind a pointer until
        // the tools directory has been set.
        updates = std::make_unique<YTDLPUpdates>();
    }
    void TearDown() override
    {
        // The sheet goes first, while the objects it was given references to still exist.
        sheet.reset();
        QSettings().remove(DownloadsAccess::settingsKey);
        // Static overrides would otherwise leave the next user with paths inside a temporary
        // directory that is about to be deleted.
        AppPaths::setToolsDirectory({});
        AppPaths::setDataDirectory({});
        AudioDownloadModel::setInstallFolders({});
        QDir().mkpath(desktopDownloads());
    }

    static QString desktopDownloads() { return QDir::homePath() + QStringLiteral("/Downloads"); }

    QString tools() const { return root.path() + QStringLiteral("/Tools"); }
    QString downloads() const { return root.path() + QStringLiteral("/Downloads"); }

    // Builds a new sheet over the same state and models. If an earlier sheet is still held, it is
    // destroyed only after the new one has been constructed.
    YouTubeSheet& show()
    {
        sheet = std::make_unique<YouTubeSheet>(state, host, downloader, *updates, folders, files);
        sheet->show();
        return *sheet;
    }
    // Finds a descendant by type and object name, at any depth. The result is null when either
    // differs, and callers use it unchecked, so renaming a widget in the sheet means renaming it
    // here.
    template <typename T> T* child(const char* name) const
    {
        return sheet->findChild<T*>(QString::fromLatin1(name));
    }
    QPushButton* downloadButton() const { return child<QPushButton>("downloadButton"); }
    QString downloadMessage() const { return child<QLabel>("downloadMessage")->text(); }
    // Sends real key events rather than calling setText, which would not emit textEdited; the
    // field is emptied first, so the text replaces an earlier link instead of extending it.
    void typeLink(const QString& text)
    {
        QLineEdit* field = child<QLineEdit>("linkField");
        field->clear();
        QTest::keyClicks(field, text);
    }

    // Members are destroyed in reverse order, so the directory declared first outlives the models
    // and the sheet that may use files in it.
    QTemporaryDir root;
    YouTubeSheetState state;
    RecordingHost host;
    AudioDownloadModel downloader;
    std::unique_ptr<YTDLPUpdates> updates;
    FakeFolderChooser folders;
    FakeFileChooser files;
    std::unique_ptr<YouTubeSheet> sheet;
};

} // namespace

TEST(YouTubeSheetRulesTest, DownloadButtonFollowsTheLinkAndTheModel)
{
    using namespace YouTubeSheetRules;
    struct Case {
        QString link;
        bool working;
        bool enabled;
    };
    // Blank text still counts as a link for the button, and is refused only after the click; a
    // running download disables the button whatever the link is.
    const Case cases[] = {
        {QString(), false, false},
        {QStringLiteral("  "), false, true},
        {QStringLiteral("https://youtu.be/dQw4w9WgXcQ"), false, true},
        {QStringLiteral("https://youtu.be/dQw4w9WgXcQ"), true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(downloadEnabled(c.link, c.working), c.enabled) << c.link.toStdString() << c.working;
    EXPECT_EQ(downloadTitle(true), QStringLiteral("Downloading…"));
    EXPECT_EQ(downloadTitle(false), QStringLiteral("Download"));
    EXPECT_EQ(linkPlaceholder(), QStringLiteral("https://www.youtube.com/watch?v=…"));
    EXPECT_EQ(importFailed(QStringLiteral("take 2.wav")),
              QStringLiteral("Import failed: couldn't read take 2.wav."));
}

TEST_F(YouTubeSheetTest, BlankLinkAsksForTheFolderThenIsRefused)
{
    show();
    EXPECT_FALSE(downloadButton()->isEnabled());
    EXPECT_EQ(downloadMessage(), QStringLiteral("Select a YouTube video to prepare a download."));
    EXPECT_EQ(child<QLineEdit>("linkField")->placeholderText(),
              QStringLiteral("https://www.youtube.com/watch?v=…"));
    typeLink(QStringLiteral("   "));
    ASSERT_TRUE(downloadButton()->isEnabled());

    // One answer is queued. With none, as in the next test, the chooser behaves as if it were
    // cancelled.
    folders.answers = {downloads()};
    QTest::mouseClick(downloadButton(), Qt::LeftButton);
    // A click pauses the page and asks for the folder before the link is judged, so both have
    // happened even though the link is refused.
    EXPECT_EQ(state.pauseRequestID, 1);
    EXPECT_EQ(folders.asked.size(), 1);
    EXPECT_EQ(downloadMessage(), QStringLiteral("Paste a valid YouTube video URL first."));
    EXPECT_TRUE(host.calls.isEmpty());
}

TEST_F(YouTubeSheetTest, CancelledFolderStartsNothingButThePageIsPaused)
{
    show();
    typeLink(QStringLiteral("https://www.youtube.com/watch?v=dQw4w9WgXcQ"));
    EXPECT_EQ(state.selectedVideo, QStringLiteral("https://www.youtube.com/watch?v=dQw4w9WgXcQ"));
    QTest::mouseClick(downloadButton(), Qt::LeftButton);
    EXPECT_EQ(state.pauseRequestID, 1);
    EXPECT_EQ(downloadMessage(), QStringLiteral("Select your Downloads folder to save audio."));
    EXPECT_FALSE(downloader.working());
    // The link is still there and nothing is running, so the user can click again and choose a
    // folder this time.
    EXPECT_TRUE(downloadButton()->isEnabled());
}

TEST_F(YouTubeSheetTest, SearchRunsOnSubmitOnlyAndLoadsOnlyNewAddresses)
{
    show();
    QLineEdit* field = child<QLineEdit>("searchField");
    QTest::keyClicks(field, QStringLiteral(" rock & roll "));
    EXPECT_EQ(state.searchText, QStringLiteral(" rock & roll "));
    EXPECT_EQ(state.submittedSearch, QString()) << "typing alone searches nothing";
    EXPECT_EQ(sheet->searchView()->lastURL(), QStringLiteral("https://www.youtube.com/"));
    // Return in a dialog's line edit can also trigger a default button, which is why the sheet's
    // visibility is checked after this key.
    QTest::keyClick(field, Qt::Key_Return);
    // The state keeps the text as typed, while the address gets it trimmed and percent-encoded. A
    // bare "&" would end the query value, so "rock & roll" becomes rock%20%26%20roll.
    EXPECT_EQ(state.submittedSearch, QStringLiteral(" rock & roll "));
    EXPECT_EQ(sheet->searchView()->lastURL(),
              QStringLiteral("https://www.youtube.com/results?search_query=rock%20%26%20roll"));
    EXPECT_TRUE(sheet->isVisible()) << "Return in the search field does not close the sheet";
    QTest::mouseClick(child<QPushButton>("searchButton"), Qt::LeftButton);
    EXPECT_EQ(sheet->searchView()->lastURL(),
              QStringLiteral("https://www.youtube.com/results?search_query=rock%20%26%20roll"));
}

TEST_F(YouTubeSheetTest, FinishedDownloadOpensTheSongAndClosesTheSheetEvenAfterItWentAway)
{
    const QString release = root.path() + QStringLiteral("/release");
    // The script hangs until the release file exists, then writes the song and prints its path.
    // The checks made while it runs therefore cannot race with the end of the download.
    fixtures::writeScript(tools() + QStringLiteral("/yt-dlp"), "while [ ! -e '" + release.toUtf8() +
                                                                   "' ]; do sleep 0.02; done\n"
                                                                   "printf RIFF > '" +
                                                                   downloads().toUtf8() +
                                                                   "/Song.mp3'\n"
                                                                   "echo '" +
                                                                   downloads().toUtf8() + "/Song.mp3'");
    folders.answers = {downloads()};
    show();
    child<QComboBox>("formatPicker")->setCurrentText(QStringLiteral("MP3"));
    EXPECT_EQ(state.audioFormat, QStringLiteral("MP3"));
    typeLink(QStringLiteral("https://youtu.be/dQw4w9WgXcQ"));
    QTest::mouseClick(downloadButton(), Qt::LeftButton);
    ASSERT_TRUE(downloader.working());
    EXPECT_EQ(downloadButton()->text(), QStringLiteral("Downloading…"));
    EXPECT_FALSE(downloadButton()->isEnabled());
    EXPECT_EQ(downloadMessage(), QStringLiteral("Downloading and converting…"));

    // The model and the host belong to the fixture, so the result must reach the window without
    // going through the destroyed sheet.
    sheet.reset(); // closed while the download runs
    fixtures::writeBytes(release, "go");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !downloader.working(); }, 30000));
    // The session is captured before the new song is opened, and the close request comes last,
    // even though no sheet is left.
    EXPECT_EQ(host.calls, (QStringList{QStringLiteral("capture"),
                                       QStringLiteral("open ") + downloads() + QStringLiteral("/Song.mp3"),
                                       QStringLiteral("close")}));
    EXPECT_EQ(downloader.message(), QStringLiteral("Saved to Downloads: Song.mp3"));
}

TEST_F(YouTubeSheetTest, ImportOpensReadableFilesAndReportsUnreadableOnes)
{
    show();
    // This file is never written. The failure gives a status only: no capture, no open, and no
    // close.
    files.answerOpen(root.path() + QStringLiteral("/gone.wav"));
    QTest::mouseClick(child<QPushButton>("importButton"), Qt::LeftButton);
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("status Import failed: couldn't read gone.wav.")});

    host.calls.clear();
    QTest::mouseClick(child<QPushButton>("importButton"), Qt::LeftButton); // cancelled
    EXPECT_TRUE(host.calls.isEmpty());

    const QString song = root.path() + QStringLiteral("/take.wav");
    // Four bytes are no playable sound, but enough here: the import checks that the file can be
    // read and leaves decoding to whoever opens it.
    fixtures::writeBytes(song, "RIFF");
    files.answerOpen(song);
    QTest::mouseClick(child<QPushButton>("importButton"), Qt::LeftButton);
    EXPECT_EQ(host.calls, (QStringList{QStringLiteral("capture"), QStringLiteral("open ") + song,
                                       QStringLiteral("close")}));
}

TEST_F(YouTubeSheetTest, ReopenedSheetShowsWhatTheWindowKept)
{
    show();
    QTest::keyClicks(child<QLineEdit>("searchField"), QStringLiteral("blue train"));
    // Submitting matters: the reopened sheet loads the submitted search, and text that was merely
    // typed would not have changed the page address.
    QTest::keyClick(child<QLineEdit>("searchField"), Qt::Key_Return);
    typeLink(QStringLiteral("https://youtu.be/dQw4w9WgXcQ"));
    child<QComboBox>("formatPicker")->setCurrentText(QStringLiteral("MP3"));
    // The message is kept by the download model, not by the sheet, so the next sheet can show it
    // again.
    downloader.setMessage(QStringLiteral("Select your Downloads folder to save audio."));
    sheet.reset();

    show();
    EXPECT_EQ(child<QLineEdit>("searchField")->text(), QStringLiteral("blue train"));
    EXPECT_EQ(child<QLineEdit>("linkField")->text(), QStringLiteral("https://youtu.be/dQw4w9WgXcQ"));
    EXPECT_EQ(child<QComboBox>("formatPicker")->currentText(), QStringLiteral("MP3"));
    EXPECT_EQ(downloadMessage(), QStringLiteral("Select your Downloads folder to save audio."));
    EXPECT_EQ(sheet->searchView()->lastURL(),
              QStringLiteral("https://www.youtube.com/results?search_query=blue%20train"));
}

TEST_F(YouTubeSheetTest, UpdateCheckShowsItsStatusAndCannotBeStartedTwice)
{
    const QString release = root.path() + QStringLiteral("/release");
    fixtures::writeScript(tools() + QStringLiteral("/update-ytdlp.sh"),
                          "while [ ! -e '" + release.toUtf8() +
                              "' ]; do sleep 0.02; done\necho 'yt-dlp 2099.01.02 installed.'");
    show();
    QPushButton* button = child<QPushButton>("updateButton");
    EXPECT_EQ(child<QLabel>("updateStatus")->text(),
              QStringLiteral("Using the yt-dlp that came with the app."));
    EXPECT_EQ(button->toolTip(),
              QStringLiteral("Downloads the newest yt-dlp from GitHub if there is one. Do this if "
                             "YouTube downloads stop working."));
    QTest::mouseClick(button, Qt::LeftButton);
    // The disabled button is what prevents a second check; it comes back when the script ends,
    // which the wait below relies on.
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(child<QLabel>("updateStatus")->text(), QStringLiteral("Checking for a yt-dlp update…"));
    fixtures::writeBytes(release, "go");
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->isEnabled(); }, 30000));
    EXPECT_EQ(child<QLabel>("updateStatus")->text(), QStringLiteral("yt-dlp 2099.01.02 installed."));
}

TEST_F(YouTubeSheetTest, DoneAndEscapeCloseTheSheet)
{
    show();
    QTest::mouseClick(child<QPushButton>("doneButton"), Qt::LeftButton);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(sheet->result(), QDialog::Rejected);
    show();
    // A line edit leaves Escape unhandled, so the key travels up to the dialog, which rejects
    // itself.
    QTest::keyClick(child<QLineEdit>("linkField"), Qt::Key_Escape);
    EXPECT_FALSE(sheet->isVisible());
}

TEST_F(YouTubeSheetTest, Screenshot)
{
    state.searchText = QStringLiteral("Blue Train");
    state.selectedVideo = QStringLiteral("https://www.youtube.com/watch?v=dQw4w9WgXcQ");
    downloader.setMessage(QStringLiteral("Saved to Downloads: Blue Train (Remastered).mp3"));
    Theme::apply(*qApp);
    show();
    // The longest kind of line the update script prints.
    fixtures::writeScript(
        tools() + QStringLiteral("/update-ytdlp.sh"),
        "echo 'The yt-dlp download does not match its signed checksum, so nothing was installed.'");
    // Started on the model instead of through the button; the open sheet has to follow it either
    // way.
    updates->checkNow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !updates->checking(); }, 30000));
    sheet->resize(720, 640);
    QTest::qWait(200);
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots");
    QDir().mkpath(folder);
    // Only the saving is checked; the picture itself is not compared with anything.
    EXPECT_TRUE(sheet->grab().save(folder + QStringLiteral("/youtube-sheet.png")));
}

// A long tool message wraps inside the card, which stays below the web page and no
// wider than the sheet.
TEST_F(YouTubeSheetTest, ALongMessageStaysInsideTheCard)
{
    show();
    QLabel* label = child<QLabel>("downloadMessage");
    QWidget* card = label->parentWidget();
    // Taken before the long message arrives, as the width the sheet may not exceed afterwards.
    const int sheetWidth = sheet->width();
    // A one-line message takes one line.
    QApplication::processEvents();
    EXPECT_LT(label->height(), 2 * label->fontMetrics().lineSpacing());
    // Twelve repeats of 34 characters make a 408-character word with no space to wrap at; the
    // sentences added below test ordinary wrapping over many lines.
    QString message = QStringLiteral("ERROR: [youtube] unable to download: ") +
                      QStringLiteral("/very/long/path/without/any/break/").repeated(12);
    for (int i = 0; i < 60; ++i)
        message += QStringLiteral(" the tool kept explaining what went wrong");
    downloader.setMessage(message);
    const auto overlap = [&] {
        // A widget's geometry is relative to its own parent, so both areas are mapped into the
        // sheet before they are compared.
        const QRect cardArea(card->mapTo(sheet.get(), QPoint()), card->size());
        const QRect webArea(sheet->searchView()->mapTo(sheet.get(), QPoint()), sheet->searchView()->size());
        return cardArea.intersects(webArea);
    };
    // The layout settles over a few rounds of events.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !overlap(); }, 2000)) << "the web page never covers the card";
    sheet->setPalette(Theme::palette());
    WidgetShots::grab(*sheet, QStringLiteral("youtube-sheet-long-message"), 1);
    EXPECT_GE(sheet->searchView()->height(), YouTubeSheetRules::webMinimumHeight);
    EXPECT_LE(sheet->width(), sheetWidth) << "no wider for a long word";
    for (QWidget* part :
         {static_cast<QWidget*>(child<QLineEdit>("linkField")), static_cast<QWidget*>(downloadButton()),
          static_cast<QWidget*>(child<QLabel>("downloadMessage"))}) {
        const QRect inCard(part->mapTo(card, QPoint()), part->size());
        EXPECT_TRUE(card->rect().contains(inCard)) << part->objectName().toStdString();
    }
    // The tooltip carries the full text, whatever part of it the label has room for.
    EXPECT_EQ(child<QLabel>("downloadMessage")->toolTip(), message);
}

// Offline (every name resolves to nothing here), the sheet says the page could not be
// loaded, and the same search can be tried again.
TEST_F(YouTubeSheetTest, AFailedSearchSaysSoAndCanBeRetried)
{
    show();
    QLabel* failure = child<QLabel>("searchFailure");
    QLineEdit* field = child<QLineEdit>("searchField");
    QTest::keyClicks(field, QStringLiteral("blue train"));
    QTest::keyClick(field, Qt::Key_Return);
    // Loading is asynchronous, so right after Return no failure can be showing yet; the wait below
    // gives it up to 60 seconds.
    EXPECT_FALSE(failure->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return failure->isVisible(); }, 60000));
    EXPECT_EQ(failure->text(), YouTubeSheetRules::searchFailed);

    // The address is the same as before, but after a failure it has to be loaded again: the notice
    // disappears at once and returns only when the second try has failed too.
    QTest::mouseClick(child<QPushButton>("searchButton"), Qt::LeftButton);
    EXPECT_FALSE(failure->isVisible()) << "a new try";
    EXPECT_TRUE(QTest::qWaitFor([&] { return failure->isVisible(); }, 60000))
        << "the same search was loaded again";
}
