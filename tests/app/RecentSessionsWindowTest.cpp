// Reopening recent sessions through the window, and how the header and the start
// screen offer them.
#include "WindowHarness.h"

#include "app/ElidedLabel.h"
#include "app/RecentSessionRow.h"
#include "app/SongBar.h"
#include "app/StartScreen.h"
#include "app/WindowHeader.h"
#include "separation/StemLayout.h"
#include "support/WidgetShots.h"
#include "views/Theme.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

namespace
{

// A four-stem set of short WAV files in `folder`.
QString writeStemSet(const QString& folder)
{
    // The folder has to exist before the WAV files can be written into it; mkpath creates missing
    // parents and also succeeds when the folder is already there.
    QDir().mkpath(folder);
    for (const QString& name : StemLayout::fourNames())
        fixtures::write(folder + QLatin1Char('/') + StemLayout::fileName(name, QStringLiteral("wav")),
                        fixtures::sine(330, 1));
    return folder;
}

// Nothing here checks the paths, so an entry can name a song that was never written, which is how
// the tests build a lost one. Fields not set here keep their defaults, and a test that needs
// showStems or a practice state sets it on the returned value.
RecentSession entry(const QString& title, std::optional<QString> song, std::optional<QString> stems = {})
{
    RecentSession s;
    s.title = title;
    s.songPath = song;
    s.stemFolder = stems;
    return s;
}

// Goes through upsert, which takes the song path and stem folder and hands the callback an entry
// to fill in. The fields are copied one by one, so one that is not listed, such as stemCount,
// keeps what the entry already held.
void add(RecentSessions& recent, const RecentSession& session)
{
    recent.upsert(session.songPath, session.stemFolder, true, [&](RecentSession& e) {
        e.title = session.title;
        e.songPath = session.songPath;
        e.stemFolder = session.stemFolder;
        e.showStems = session.showStems;
        e.song = session.song;
        e.songVolume = session.songVolume;
    });
}

} // namespace

// Each test builds its WindowHarness in its own body, after SetUp has run, so the store file of an
// earlier test is gone before a window can read it.
class RecentSessionsWindow : public ::testing::Test
{
protected:
    // Every store of this program starts empty.
    void SetUp() override { QFile::remove(RecentSessions::filePath()); }
};

// Two degrees of loss: an entry with nothing left is refused with a message, while one that still
// has its stem folder opens with what remains.
TEST_F(RecentSessionsWindow, RefusesWhatIsGoneAndReopensWhatIsLeft)
{
    WindowHarness w;
    // Kept so that the refusal can be told apart from a status that was there from the start.
    const QString status = w.song().status();
    w.view->openRecent(entry(QStringLiteral("Lost Tune"), w.dir.filePath(QStringLiteral("gone.wav"))));
    EXPECT_EQ(w.song().status(),
              QStringLiteral("“Lost Tune” was moved or deleted, so it can’t be reopened."));
    EXPECT_NE(w.song().status(), status);

    // Song deleted, stem set kept: the set opens in the stems studio, nothing loads.
    const QString folder = writeStemSet(w.dir.filePath(QStringLiteral("Tune stems")));
    // The song path points at the same missing file as before, so only the stem folder can make
    // this entry open.
    RecentSession stemsOnly =
        entry(QStringLiteral("Tune"), w.dir.filePath(QStringLiteral("gone.wav")), folder);
    w.view->openRecent(stemsOnly);
    EXPECT_TRUE(w.view->mixSelected());
    EXPECT_GT(w.mixer().duration(), 0);
    // An empty source shows that the song player was left alone, although the entry names a song.
    EXPECT_TRUE(w.song().stemSourceURL().isEmpty());
    // Stops the test here on an empty list, because front() on one is undefined.
    ASSERT_FALSE(w.recent->items().isEmpty());
    EXPECT_EQ(w.recent->items().front().stemFolder, folder) << "the reopened entry comes first";
}

// Covers both ways an entry that wants its stems can open: its song is already loaded, or another
// song is loaded and has to give way.
TEST_F(RecentSessionsWindow, TheLoadedSongSavedWithItsStemsSwitchesAtOnceAndReloadsItsState)
{
    WindowHarness w;
    const QString song = w.loadSong(QStringLiteral("Tune.wav"));
    const QString folder = writeStemSet(w.dir.filePath(QStringLiteral("Tune stems")));
    RecentSession saved = entry(QStringLiteral("Tune"), song, folder);
    saved.showStems = true;
    // The checks below read three of these values back: 84 as the target tempo, -2 as the
    // semitones and true as the loop switch.
    saved.song = PracticeState(120, 84, -2, 0, true, 1.0, 2.5, 1.5);
    saved.songVolume = 0.5;
    // Moves the tempo away from the saved 84, so finding 84 later proves that the saved state was
    // applied and not merely left over.
    w.song().setTargetBPM(100);

    w.view->openRecent(saved);
    EXPECT_TRUE(w.view->mixSelected()) << "same song: the stems studio at once";
    // The view has switched already, but the song is read in the background; its state can be
    // compared only once it is no longer busy.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.song().busy(); }, 5000));
    EXPECT_DOUBLE_EQ(w.song().targetBPM(), 84) << "its saved practice state applies again";
    EXPECT_DOUBLE_EQ(w.song().semitones(), -2);
    EXPECT_TRUE(w.song().loopEnabled());
    EXPECT_DOUBLE_EQ(w.song().volume(), 0.5);
    EXPECT_TRUE(w.view->mixSelected());

    // Another song that wants its stems: the editor first, the stems once it loads.
    const QString other = w.writeSong(QStringLiteral("Other.wav"));
    RecentSession next = entry(QStringLiteral("Other"), other, folder);
    next.showStems = true;
    // Back to the song editor first, otherwise the stems studio would still be selected from the
    // previous step and the check below would prove nothing.
    w.view->setMixSelected(false);
    w.view->openRecent(next);
    // No wait comes before these checks, so they describe the window as openRecent leaves it: the
    // request to show the stems is already used up and the source is the new song.
    EXPECT_FALSE(w.view->showMixAfterLoad()) << "consumed by the song change";
    EXPECT_TRUE(w.view->mixSelected());
    EXPECT_EQ(w.song().stemSourceURL(), other);
}

TEST_F(RecentSessionsWindow, HeaderMenuListsTwelveAndDisablesTheMissing)
{
    WindowHarness w;
    const QString real = w.writeSong(QStringLiteral("real.wav"));
    // Fourteen missing songs and one real one make fifteen entries, three more than the menu
    // lists.
    for (int i = 0; i < 14; ++i)
        add(*w.recent,
            entry(QStringLiteral("Song %1").arg(i), w.dir.filePath(QStringLiteral("missing%1.wav").arg(i))));
    // Added last, so it must come first in the menu, ahead of all the missing ones.
    add(*w.recent, entry(QStringLiteral("Real"), real));

    auto* header = w.view->findChild<WindowHeader*>();
    ASSERT_NE(header, nullptr);
    // isVisibleTo asks whether the button would show if the header did, so the window itself need
    // not be on screen.
    EXPECT_TRUE(header->recentButton()->isVisibleTo(header));
    header->fillRecentMenu();
    const QList<QAction*> actions = header->recentMenu()->actions();
    // An assertion that stops the test, since the lines below index into the list.
    ASSERT_EQ(actions.size(), 12);
    // Only the beginning is compared; what follows the dash is left open.
    EXPECT_TRUE(actions[0]->text().startsWith(QStringLiteral("Real  —  ")));
    EXPECT_TRUE(actions[0]->isEnabled());
    EXPECT_FALSE(actions[1]->isEnabled());

    actions[0]->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.song().busy(); }, 5000));
    EXPECT_EQ(w.song().stemSourceURL(), real);
}

// Follows the start screen through its states in one window: empty, with only a stem set to offer,
// with a few rows, and with more sessions than it shows. Each step builds on the one before, so
// their order matters.
TEST_F(RecentSessionsWindow, StartScreenListsSixRowsOrTheLastStems)
{
    Theme::apply(*qApp);
    WindowHarness w;
    w.view->resize(980, 820);
    w.view->show();
    auto* start = w.view->findChild<StartScreen*>();
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(start->isVisible()) << "nothing loaded";
    EXPECT_FALSE(w.view->findChild<QWidget*>(QStringLiteral("songBar"))->isVisible());

    // No recent sessions, a stem set in the player: the link to it.
    w.loadStem();
    EXPECT_TRUE(start->lastStemsLink()->isVisibleTo(start));
    EXPECT_EQ(start->lastStemsLink()->text(), QStringLiteral("Open your last stems"));
    start->lastStemsLink()->click();
    EXPECT_TRUE(w.view->mixSelected());
    auto* bar = w.view->findChild<SongBar*>();
    ASSERT_TRUE(bar->isVisible()) << "the stems view always has its song bar";
    EXPECT_EQ(bar->nameLabel()->fullText(), QStringLiteral("Saved stem set")) << "a set without a song name";
    EXPECT_EQ(bar->statusLabel()->fullText(), QString());
    // Returns from the stems studio, so that the start screen is what the following steps look at.
    w.view->setMixSelected(false);

    const QString song = w.writeSong(QStringLiteral("kept.wav"));
    // Only the third entry, at i == 2, gets the file that exists; the other two name files that
    // were never written.
    for (int i = 0; i < 3; ++i)
        add(*w.recent, entry(QStringLiteral("Song %1").arg(i),
                             i == 2 ? song : w.dir.filePath(QStringLiteral("x%1.wav").arg(i))));
    // Lets pending events run first, so that rows rebuilt through the event loop are in place
    // before they are counted.
    QApplication::processEvents();
    EXPECT_EQ(start->rows().size(), 3);
    EXPECT_FALSE(start->lastStemsLink()->isVisibleTo(start)) << "recent rows take its place";
    for (int i = 3; i < 10; ++i)
        add(*w.recent,
            entry(QStringLiteral("Song %1").arg(i), w.dir.filePath(QStringLiteral("x%1.wav").arg(i))));
    // Adding the real song again brings it back to the front, so the six rows begin with an entry
    // whose file exists although seven others were added after it.
    add(*w.recent, entry(QStringLiteral("Song 2"), song));
    QApplication::processEvents();
    ASSERT_EQ(start->rows().size(), 6);
    EXPECT_EQ(start->rows().front()->session().title, QStringLiteral("Song 2"));
    WidgetShots::grab(*w.view, QStringLiteral("start-screen-recent"), 1);
    WidgetShots::grab(*w.view->findChild<WindowHeader*>(), QStringLiteral("window-header"));

    // Removing a row keeps the file.
    QTest::mouseClick(start->rows().front()->removeButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.recent->items().size() == 10; }, 2000));
    EXPECT_TRUE(QFile::exists(song));
    // The rows are fetched anew after pending events have run, because a row taken before the
    // removal may no longer be the first.
    QApplication::processEvents();
    // Every other entry names a missing file, so whichever row is first now serves as the
    // unavailable one below.
    EXPECT_NE(start->rows().front()->session().title, QStringLiteral("Song 2"));

    // A click on an unavailable row is refused with the message.
    QTest::mouseClick(start->rows().front(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return w.song().status().contains(QStringLiteral("moved or deleted")); }, 2000));
    EXPECT_EQ(start->statusLabel()->text(), w.song().status());
}

// Each case has its own scope, so its window is destroyed before the store file is removed and the
// next case starts with an empty list.
TEST_F(RecentSessionsWindow, CaptureWritesWhatTheWindowHolds)
{
    // No song, a stem set shown in the stems studio: only the set, to be shown again.
    {
        WindowHarness w;
        const QString folder = writeStemSet(w.dir.filePath(QStringLiteral("Set")));
        ASSERT_TRUE(w.stems->openSet(folder));
        w.view->setMixSelected(true);
        w.view->captureSession();
        ASSERT_EQ(w.recent->items().size(), 1);
        EXPECT_EQ(w.recent->items()[0].stemFolder, folder);
        EXPECT_FALSE(w.recent->items()[0].songPath.has_value());
        EXPECT_TRUE(w.recent->items()[0].showStems);
        // One for each file that writeStemSet wrote; the title checked next is the name of the
        // set's folder.
        EXPECT_EQ(w.recent->items()[0].stemCount, 4);
        EXPECT_EQ(w.recent->items()[0].title, QStringLiteral("Set"));
    }
    QFile::remove(RecentSessions::filePath());
    // A song still being read is not written.
    {
        WindowHarness w;
        w.song().load(w.writeSong(QStringLiteral("reading.wav")));
        // load returns before the file is read. Without this check a finished load would make the
        // capture below test a different state.
        ASSERT_TRUE(w.song().busy());
        w.view->captureSession();
        EXPECT_TRUE(w.recent->items().isEmpty());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.song().busy(); }, 5000));
    }
    QFile::remove(RecentSessions::filePath());
    // A set of another song: with the song editor shown only the song is written;
    // with the stems studio shown both, the set's entry last touched and so first.
    {
        WindowHarness w;
        const QString song = w.loadSong(QStringLiteral("mine.wav"));
        const QString folder = writeStemSet(w.dir.filePath(QStringLiteral("Other set")));
        ASSERT_TRUE(w.stems->openSet(folder));
        // Nothing has selected the stems studio yet, so this capture happens with the song editor
        // shown.
        w.view->captureSession();
        ASSERT_EQ(w.recent->items().size(), 1);
        EXPECT_EQ(w.recent->items()[0].songPath, song);
        EXPECT_FALSE(w.recent->items()[0].stemFolder.has_value());

        w.view->setMixSelected(true);
        w.view->captureSession();
        // The second capture adds an entry for the set and keeps the song's, so the list grows
        // from one to two instead of joining them.
        ASSERT_EQ(w.recent->items().size(), 2);
        EXPECT_EQ(w.recent->items()[0].stemFolder, folder);
        EXPECT_EQ(w.recent->items()[1].songPath, song);
        EXPECT_FALSE(w.recent->items()[1].showStems) << "the stems are not this song's";
    }
}

TEST(ContentViewDrop, AudioIsDecidedByTheFileType)
{
    struct Case {
        const char* name;
        bool audio;
    };
    // Song.WAV shows that letter case does not matter, and clip.mp4 that a video container is
    // refused although it may hold sound.
    const Case cases[] = {{"song.wav", true},   {"song.aiff", true}, {"song.mp3", true},
                          {"song.flac", true},  {"song.ogg", true},  {"Song.WAV", true},
                          {"notes.txt", false}, {"clip.mp4", false}, {"noextension", false},
                          {"cover.png", false}};
    for (const Case& c : cases)
        EXPECT_EQ(
            ContentView::isAudio(QUrl::fromLocalFile(QStringLiteral("/music/") + QString::fromUtf8(c.name))),
            c.audio)
            << c.name;
    // The name ends like an audio file, so the refusal comes from the URL not being a local file.
    EXPECT_FALSE(ContentView::isAudio(QUrl(QStringLiteral("https://example.invalid/song.wav"))));
}

TEST_F(RecentSessionsWindow, HeaderSwitchStopsThePlayerItLeaves)
{
    WindowHarness w;
    w.loadSong();
    w.loadStem();
    w.view->show();
    auto* header = w.view->findChild<WindowHeader*>();
    EXPECT_EQ(header->stemsSegment()->text(),
              QStringLiteral("Studio Stems (%1)").arg(w.stems->names().size()))
        << "a stem set in the player: its count";
    // Starts the song so that leaving the editor has something to stop; the mixer is started below
    // for the way back.
    w.song().playFromLoop();
    header->stemsSegment()->click();
    EXPECT_TRUE(w.view->mixSelected());
    EXPECT_FALSE(w.song().playing());
    w.mixer().play();
    header->editorSegment()->click();
    EXPECT_FALSE(w.view->mixSelected());
    EXPECT_FALSE(w.mixer().isPlaying());

    // Sets the busy flag directly, which tests the button's link to it without timing a real load.
    w.song().setBusy(true);
    EXPECT_FALSE(header->openSongButton()->isEnabled());
    w.song().setBusy(false);
    // "Open Song…" then Cancel leaves everything; a chosen file shows the editor.
    w.view->setMixSelected(true);
    // The chooser has been given no answer yet, so this click acts as a cancelled dialog.
    header->openSongButton()->click();
    EXPECT_TRUE(w.view->mixSelected());
    // The answer has to be in place before the click, because the click is what asks for the file.
    w.chooser->answerOpen(w.writeSong(QStringLiteral("chosen.wav")));
    header->openSongButton()->click();
    EXPECT_FALSE(w.view->mixSelected());
}
