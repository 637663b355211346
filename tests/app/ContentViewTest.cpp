// The window content: one player at a time, the command table, Space and Esc, and
// the session saved at quit.
#include "WindowHarness.h"

#include "app/KeyMonitor.h"
#include "app/QuillmarshApp.h"
#include "app/QuillmarshCommands.h"
#include "app/YouTubeSheet.h"
#include "views/Theme.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QVBoxLayout>

namespace
{

void post(AppCommand command)
{
    QuillmarshCommands::post(command);
}

// Shows a window and waits until it is active, so that key events and focus behave as they do for
// a user. A failed ASSERT_TRUE leaves this helper and not the calling test, which goes on with the
// failure recorded.
void showActive(QWidget& widget)
{
    widget.show();
    widget.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&widget));
    QTest::qWait(20); // the focus reset posted at appearance
}

} // namespace

// Switching areas never leaves two players sounding: the song editor pauses the stem
// player, the stems studio stops the song player, whichever way the switch comes.
TEST(ContentViewTest, OnePlayerSoundsAcrossSwitches)
{
    // Both a song and a stem are loaded, so that either player could sound and each silence below
    // is the result of a switch.
    WindowHarness w;
    w.loadSong();
    w.loadStem();
    // The content has to be on screen before the first command, because a hidden view does not
    // react to commands.
    w.view->show();

    post(AppCommand::showStems);
    EXPECT_TRUE(w.view->mixSelected());
    w.mixer().play();
    // Without a player that really sounds, the later check that it fell silent would pass for
    // nothing.
    ASSERT_TRUE(w.mixer().isPlaying());
    post(AppCommand::showEditor);
    EXPECT_FALSE(w.view->mixSelected());
    EXPECT_FALSE(w.mixer().isPlaying());

    w.song().playFromLoop();
    ASSERT_TRUE(w.song().playing());
    post(AppCommand::showStems);
    EXPECT_TRUE(w.view->mixSelected());
    EXPECT_FALSE(w.song().playing());

    // The embedded pieces' callbacks follow the same rule.
    w.mixer().play();
    // The stems area is still selected here, so this one call has to pause the stems, bring the
    // editor back and start the song.
    w.view->playEditor();
    EXPECT_FALSE(w.mixer().isPlaying());
    EXPECT_TRUE(w.song().playing());
    EXPECT_FALSE(w.view->mixSelected());
    w.view->selectMix();
    EXPECT_FALSE(w.song().playing());
    EXPECT_TRUE(w.view->mixSelected());

    // A new song while the stems studio shows brings the song editor back…
    w.mixer().play();
    // The checks follow load() with no wait in between, so the change of area and the pause must
    // have happened by the time it returns.
    w.song().load(w.writeSong(QStringLiteral("second.wav")));
    EXPECT_FALSE(w.view->mixSelected());
    EXPECT_FALSE(w.mixer().isPlaying());
    // …unless a reopened session asked for the stems studio once the song arrives.
    w.view->setShowMixAfterLoad(true);
    w.song().load(w.writeSong(QStringLiteral("third.wav")));
    EXPECT_TRUE(w.view->mixSelected());
    // The request holds for one load. If it stayed set, the next song would open the stems area as
    // well.
    EXPECT_FALSE(w.view->showMixAfterLoad());
}

TEST(ContentViewTest, TogglePlaybackStopsWhatSoundsElseStartsTheShownArea)
{
    // Each row gives the shown area, what is loaded, what sounds and whether the song is busy; the
    // last two columns say what sounds after one toggle. In the first two rows the sounding player
    // belongs to the area that is not shown, and the toggle must silence it without starting the
    // other one.
    struct Case {
        const char* label;
        bool stemsShown, stemLoaded, songLoaded, stemsPlaying, songPlaying, songBusy;
        bool stemsPlayAfter, songPlaysAfter;
    };
    const Case cases[] = {
        {"stems sound in the editor area: paused", false, true, true, true, false, false, false, false},
        {"song sounds in the stems area: stopped", true, true, true, false, true, false, false, false},
        {"stems area with stems: they start", true, true, true, false, false, false, true, false},
        {"stems area without stems: nothing", true, false, true, false, false, false, false, false},
        {"editor with a song: it starts", false, true, true, false, false, false, false, true},
        {"editor without a song: nothing", false, true, false, false, false, false, false, false},
        {"editor while the song is analysed: nothing", false, false, true, false, false, true, false, false},
    };
    for (const Case& c : cases) {
        // A fresh harness for each row keeps players, selection and busy state from carrying over.
        WindowHarness w;
        if (c.songLoaded)
            w.loadSong();
        if (c.stemLoaded)
            w.loadStem();
        // Comes after the loads, since a new song brings the editor back, and before the players
        // start, since a switch of area can silence one and undo the row's set-up.
        w.view->setMixSelected(c.stemsShown);
        if (c.stemsPlaying)
            w.mixer().play();
        if (c.songPlaying)
            w.song().playFromLoop();
        if (c.songBusy)
            w.song().setBusy(true);

        // The toggle must be on offer exactly when it would do something: either a player sounds
        // now or one would start. The first row therefore expects true through stemsPlaying,
        // although nothing sounds afterwards. It is read before the toggle, which changes the
        // state it depends on.
        EXPECT_EQ(w.view->canTogglePlayback(),
                  c.stemsPlaying || c.songPlaying || c.stemsPlayAfter || c.songPlaysAfter)
            << c.label;
        w.view->togglePlayback();
        EXPECT_EQ(w.mixer().isPlaying(), c.stemsPlayAfter) << c.label;
        EXPECT_EQ(w.song().playing(), c.songPlaysAfter) << c.label;
    }
}

TEST(ContentViewTest, CommandsActOnlyWhereTheyApply)
{
    WindowHarness w;
    w.view->show();

    // Nothing loaded: export, loop and return-to-start are ignored without a message.
    const QString status = w.song().status();
    // The status was read before these commands and is compared after them, so a refusal that
    // wrote a message would be noticed.
    post(AppCommand::exportAudio);
    post(AppCommand::toggleLoop);
    post(AppCommand::returnToStart);
    post(AppCommand::zoomIn);
    EXPECT_TRUE(w.chooser->saveRequests.isEmpty());
    EXPECT_EQ(w.song().status(), status);

    w.loadSong();
    w.loadStem();
    post(AppCommand::toggleLoop);
    EXPECT_TRUE(w.song().loopEnabled());
    post(AppCommand::exportAudio);
    // The count is the measure for the next export as well: it must still be 1 after the same
    // command is posted from the stems area.
    EXPECT_EQ(w.chooser->saveRequests.size(), 1) << "the export asks where to save";

    post(AppCommand::showStems);
    post(AppCommand::exportAudio);
    EXPECT_EQ(w.chooser->saveRequests.size(), 1) << "no export from the stems studio";

    // Return to start in the stems studio: the loop's start while the loop is on, else 0.
    w.mixer().setLoop(1.0, 2.0);
    w.mixer().setLoopEnabled(true);
    // 1.5 lies inside the loop, so landing on 1.0 can come from neither the old position nor the
    // start of the stems.
    w.mixer().seek(1.5);
    post(AppCommand::returnToStart);
    EXPECT_DOUBLE_EQ(w.mixer().cue(), 1.0);
    // The same command switched the song's loop further up; with the stems area shown it acts on
    // the mixer. The loop bounds stay at 1.0 and 2.0, so the 0.0 expected below shows that a loop
    // switched off is ignored.
    post(AppCommand::toggleLoop);
    EXPECT_FALSE(w.mixer().loopEnabled());
    w.mixer().seek(2.5);
    post(AppCommand::returnToStart);
    EXPECT_DOUBLE_EQ(w.mixer().cue(), 0.0);

    // The stem folder opens only when it exists.
    post(AppCommand::openStemFolder);
    // The command must not create the folder or try to open a missing one. The same command
    // succeeds below as soon as the folder is on disk, so its existence is looked up when the
    // command arrives.
    EXPECT_TRUE(w.openedFolders.isEmpty());
    const QString folder = w.dir.filePath(QStringLiteral("Downloads/Quillmarsh Stems"));
    ASSERT_TRUE(QDir().mkpath(folder));
    post(AppCommand::openStemFolder);
    EXPECT_EQ(w.openedFolders, QStringList{folder});
    // Without an opener on the machine, the status line says so.
    w.fileManagerOpens = false;
    post(AppCommand::openStemFolder);
    EXPECT_EQ(w.song().status(), ContentView::noFileManager);
    w.fileManagerOpens = true;

    // Sheets open from their commands, and a hidden window hears nothing.
    post(AppCommand::serverSettings);
    EXPECT_TRUE(w.view->showServerSettings());
    // Opened by the plain command, the sheet must not carry a request to enable the server when it
    // is saved.
    EXPECT_FALSE(w.view->enableServerOnSave());
    w.view->setShowServerSettings(false);
    post(AppCommand::searchYouTube);
    EXPECT_TRUE(w.view->showYouTube());
    w.view->setShowYouTube(false);

    // The stems area has been selected since the showStems command above. If the hidden view heard
    // showEditor, mixSelected() would turn false.
    w.view->hide();
    post(AppCommand::showEditor);
    EXPECT_TRUE(w.view->mixSelected());
}

TEST(ContentViewTest, KeyMonitorRules)
{
    using F = KeyMonitor::Focus;
    using A = KeyMonitor::Action;
    // One row holds the plain facts that KeyMonitor::decide() works from, so the rules are checked
    // without windows or real key events. After the key and modifiers come the two sheet flags, a
    // running separation, an attached sheet and an active window, then the focus and whether
    // playback can be toggled.
    struct Case {
        const char* label;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool youTube, server, working, sheet, keyWindow;
        F focus;
        bool canToggle;
        A expected;
    };
    const auto none = Qt::NoModifier;
    // The two keys follow different rules. Space gives way to a text field, a web view and the
    // YouTube sheet, but not to a button or the server sheet, and Shift does not disturb it. Esc
    // cancels a separation even from a text field, yet either sheet flag, an attached sheet or
    // Shift makes it pass.
    const Case cases[] = {
        {"Space toggles", Qt::Key_Space, none, false, false, false, false, true, F::none, true,
         A::togglePlayback},
        {"Space with Shift toggles", Qt::Key_Space, Qt::ShiftModifier, false, false, false, false, true,
         F::other, true, A::togglePlayback},
        {"Space with Ctrl passes", Qt::Key_Space, Qt::ControlModifier, false, false, false, false, true,
         F::none, true, A::letThrough},
        {"Space with Alt passes", Qt::Key_Space, Qt::AltModifier, false, false, false, false, true, F::none,
         true, A::letThrough},
        {"Space with Meta passes", Qt::Key_Space, Qt::MetaModifier, false, false, false, false, true, F::none,
         true, A::letThrough},
        {"Space in a text field passes", Qt::Key_Space, none, false, false, false, false, true,
         F::textControl, true, A::letThrough},
        {"Space in the web view passes", Qt::Key_Space, none, false, false, false, false, true, F::webView,
         true, A::letThrough},
        {"Space with the YouTube sheet passes", Qt::Key_Space, none, true, false, false, true, true, F::none,
         true, A::letThrough},
        {"Space on a button toggles", Qt::Key_Space, none, false, false, false, false, true, F::other, true,
         A::togglePlayback},
        {"Space over the server sheet still toggles", Qt::Key_Space, none, false, true, false, true, true,
         F::other, true, A::togglePlayback},
        {"Space where nothing can play passes", Qt::Key_Space, none, false, false, false, false, true,
         F::other, false, A::letThrough},
        {"Space without an active window passes", Qt::Key_Space, none, false, false, false, false, false,
         F::none, true, A::letThrough},
        {"Esc stops a separation", Qt::Key_Escape, none, false, false, true, false, true, F::textControl,
         false, A::cancelSeparation},
        {"Esc with Shift passes", Qt::Key_Escape, Qt::ShiftModifier, false, false, true, false, true, F::none,
         false, A::letThrough},
        {"Esc with a sheet passes", Qt::Key_Escape, none, false, false, true, true, true, F::none, false,
         A::letThrough},
        {"Esc with the YouTube flag passes", Qt::Key_Escape, none, true, false, true, false, true, F::none,
         false, A::letThrough},
        {"Esc with the server flag passes", Qt::Key_Escape, none, false, true, true, false, true, F::none,
         false, A::letThrough},
        {"Esc with nothing running passes", Qt::Key_Escape, none, false, false, false, false, true, F::none,
         true, A::letThrough},
        {"another key passes", Qt::Key_A, none, false, false, true, false, true, F::none, true,
         A::letThrough},
    };
    for (const Case& c : cases) {
        KeyMonitor::Facts facts;
        facts.key = c.key;
        facts.modifiers = c.modifiers;
        facts.showYouTube = c.youTube;
        facts.showServerSettings = c.server;
        facts.separationWorking = c.working;
        facts.sheetAttached = c.sheet;
        facts.hasKeyWindow = c.keyWindow;
        facts.focus = c.focus;
        facts.canToggle = c.canToggle;
        EXPECT_EQ(KeyMonitor::decide(facts), c.expected) << c.label;
    }
}

// Stands in for the web engine's widgets, which all carry this class-name prefix.
class QWebEngineStandInView : public QWidget
{
    Q_OBJECT
};

TEST(ContentViewTest, FocusClassifiesTextControlsAndWebViews)
{
    // Parent of the widgets below, which it deletes at the end of the test. It is not shown: the
    // classification has to work from the widgets' types and parents alone.
    QWidget window;
    auto* editable = new QComboBox(&window);
    editable->setEditable(true);
    auto* textView = new QTextEdit(&window);
    auto* web = new QWebEngineStandInView;
    web->setParent(&window);
    // A plain QWidget whose parent carries the prefix, so classify() has to look up through the
    // ancestors to find the web view. The text view's viewport in the table is a similar case: the
    // widget itself is not the text control.
    auto* insideWeb = new QWidget(web);
    struct Case {
        const char* label;
        QWidget* widget;
        KeyMonitor::Focus expected;
    };
    const Case cases[] = {
        {"nothing", nullptr, KeyMonitor::Focus::none},
        {"line edit", new QLineEdit(&window), KeyMonitor::Focus::textControl},
        {"spin box", new QSpinBox(&window), KeyMonitor::Focus::textControl},
        {"editable combo box", editable, KeyMonitor::Focus::textControl},
        {"plain combo box", new QComboBox(&window), KeyMonitor::Focus::other},
        {"text view's viewport", textView->viewport(), KeyMonitor::Focus::textControl},
        {"inside a web view", insideWeb, KeyMonitor::Focus::webView},
        {"button", new QPushButton(&window), KeyMonitor::Focus::other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KeyMonitor::classify(c.widget), c.expected) << c.label;
}

// Through the real application filter: Space toggles once, also after the window
// was hidden and shown again (one monitor, not two), and a focused text field keeps it.
TEST(ContentViewTest, SpaceReachesPlaybackThroughOneMonitor)
{
    WindowHarness w;
    // The content inside a window of its own, so it can disappear and come back while
    // the window stays active.
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    w.view->setParent(&window);
    column->addWidget(w.view.get());
    // Sits inside the content and takes the focus near the end, to show that typing a space is
    // left alone.
    auto* field = new QLineEdit(w.view.get());
    w.loadSong();
    showActive(window);
    // If the line edit added above had taken the focus when the window appeared, it would keep the
    // Space keys sent below.
    EXPECT_EQ(QApplication::focusWidget(), nullptr) << "no control starts with the focus";

    QTest::keyClick(w.view.get(), Qt::Key_Space);
    EXPECT_TRUE(w.song().playing());
    QTest::keyClick(w.view.get(), Qt::Key_Space);
    EXPECT_FALSE(w.song().playing());

    w.view->hide();
    EXPECT_EQ(w.view->spacebarMonitor(), nullptr);
    // Sent to the outer window, which is still on screen and active while the content inside it is
    // hidden.
    QTest::keyClick(&window, Qt::Key_Space);
    EXPECT_FALSE(w.song().playing()) << "no monitor while the content is away";
    // The extra round of show and hide gives a monitor that was not removed the chance to pile up.
    // With two installed, a single Space would start the song and stop it again, and the check
    // below would find it silent.
    w.view->show();
    w.view->hide();
    w.view->show();
    // Lets the focus reset that is posted when the content appears run before the next key.
    QTest::qWait(20);
    ASSERT_NE(w.view->spacebarMonitor(), nullptr);
    QTest::keyClick(w.view.get(), Qt::Key_Space);
    EXPECT_TRUE(w.song().playing()) << "two monitors would toggle twice";
    QTest::keyClick(w.view.get(), Qt::Key_Space);
    EXPECT_FALSE(w.song().playing());

    field->setFocus();
    QTest::keyClick(field, Qt::Key_Space);
    EXPECT_FALSE(w.song().playing());
    // Shows that the field received the key once, and not merely that the player was spared.
    EXPECT_EQ(field->text(), QStringLiteral(" "));

    // The menu's Play / Pause works even with the text field focused.
    post(AppCommand::playPause);
    EXPECT_TRUE(w.song().playing());
    // Silence comes first, so that a Space leaking past the sheet would start the song and be
    // noticed.
    w.song().stop();

    // With a sheet over the window, Space goes to the sheet.
    w.view->setShowYouTube(true);
    // The key goes where a real one would: to the widget that has the focus once the sheet is
    // open, or to the content when none has it.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : w.view.get(), Qt::Key_Space);
    EXPECT_FALSE(w.song().playing());
    w.view->setShowYouTube(false);
    // `window` is declared after the harness and so is destroyed first, deleting its children. The
    // content must leave it before that, because the harness still holds it through a smart
    // pointer.
    w.view->setParent(nullptr);
}

TEST(ContentViewTest, QuitCapturesTheSessionOnce)
{
    WindowHarness w;
    const QString path = w.loadSong(QStringLiteral("quit.wav"));
    // A value set on purpose, so that finding 90 in the saved entry shows that the song's current
    // state was stored.
    w.song().setTargetBPM(90);
    int captures = 0;
    // Counts the signal rather than noting that it came, so a session captured twice at quit would
    // show as 2.
    QObject::connect(w.view.get(), &ContentView::sessionCaptured, [&] { ++captures; });

    // What QCoreApplication::quit() announces, without ending the test program.
    ASSERT_TRUE(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection));
    // The signal was raised with a direct connection, so slots connected directly have finished
    // and the count can be read without waiting.
    EXPECT_EQ(captures, 1);
    const auto& items = w.recent->items();
    // Looks the entry up by its song path, so the test does not depend on its position in the
    // list.
    const auto entry = std::find_if(items.begin(), items.end(), [&](const RecentSession& s) {
        return s.songPath && RecentSession::samePath(*s.songPath, path);
    });
    // Has to stop the test on failure, since the lines below dereference the iterator.
    ASSERT_NE(entry, items.end());
    EXPECT_EQ(entry->title, QStringLiteral("quit.wav"));
    ASSERT_TRUE(entry->song.has_value());
    EXPECT_DOUBLE_EQ(entry->song->targetBPM, 90);
    EXPECT_FALSE(entry->showStems);
}

TEST(ContentViewTest, PracticeValuesFollowTheShownPlayer)
{
    WindowHarness w;
    w.loadSong();
    // One routing object serves both players. The test writes through it in each area and then
    // reads the players themselves, to see which one received the value.
    PracticeRouting& practice = w.view->practice();

    practice.setTargetTempo(100);
    practice.setSemitones(2);
    EXPECT_DOUBLE_EQ(w.song().targetBPM(), 100);
    w.view->setMixSelected(true);
    EXPECT_FALSE(practice.routesToStems()) << "no stem set yet: still the song";

    w.loadStem();
    // Loading the stem is enough to reroute the values; the area was selected earlier and is not
    // chosen again.
    EXPECT_TRUE(practice.routesToStems());
    practice.setTargetTempo(60);
    practice.setFineCents(-20);
    EXPECT_DOUBLE_EQ(w.mixer().targetBPM(), 60);
    EXPECT_DOUBLE_EQ(w.mixer().fineCents(), -20);
    // The song's 100 from before must survive, which shows that the 60 went to the mixer alone.
    EXPECT_DOUBLE_EQ(w.song().targetBPM(), 100);
    practice.setSemitones(3);
    // The song still holds 2 semitones and the mixer 3. Resetting must clear the mixer's value and
    // leave the song's for the second reset below, made with the editor shown.
    practice.resetPracticePitch();
    EXPECT_DOUBLE_EQ(w.mixer().semitones(), 0);
    EXPECT_DOUBLE_EQ(w.song().semitones(), 2);

    w.view->setMixSelected(false);
    // Reading follows the same route as writing: back in the editor the tempo is the song's 100
    // again, not the mixer's 60.
    EXPECT_DOUBLE_EQ(practice.targetTempo(), 100);
    practice.resetPracticePitch();
    EXPECT_DOUBLE_EQ(w.song().semitones(), 0);
}

TEST(ContentViewTest, DropOpensAudioAndRefusesOtherFiles)
{
    WindowHarness w;
    const QString text = fixtures::notAudio(w.dir.filePath(QStringLiteral("notes.txt")));
    // True means that the drop was taken, not that a file was opened: the text file is refused
    // through the status line.
    EXPECT_TRUE(w.view->handleDrop({QUrl::fromLocalFile(text)}));
    EXPECT_EQ(w.song().status(), QStringLiteral("“notes.txt” isn’t an audio file. Drop a WAV, AIFF or MP3."));
    // An address that is not a local file is not taken at all, although its path ends in .wav.
    EXPECT_FALSE(w.view->handleDrop({QUrl(QStringLiteral("https://example.invalid/a.wav"))}));

    const QString song = w.writeSong(QStringLiteral("dropped.wav"));
    // Starting from the stems area makes the last check meaningful: opening the dropped song has
    // to bring the editor back.
    w.view->setMixSelected(true);
    // The drop mixes a song with a file that is not audio, and the song must still open.
    EXPECT_TRUE(w.view->handleDrop({QUrl::fromLocalFile(song), QUrl::fromLocalFile(text)}));
    EXPECT_EQ(w.song().stemSourceURL(), song);
    EXPECT_FALSE(w.view->mixSelected());
}

// The application: one window titled "Quillmarsh" at 980 × 820 with the menus, grabbed
// for a look in both areas.
TEST(ContentViewTest, ApplicationWindowShowsTheShell)
{
    Theme::apply(*qApp);
    QuillmarshApp app;
    app.show();
    EXPECT_EQ(app.window().windowTitle(), QStringLiteral("Quillmarsh"));
    EXPECT_EQ(app.window().size(), QSize(980, 820));
    EXPECT_GE(app.content().minimumWidth(), 820);
    EXPECT_TRUE(ContentView::appWordmark().has_value());
    EXPECT_TRUE(ContentView::studioLogo().has_value());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.window()));

    // The pictures go beside the program's own directory for people to look at. The results of
    // save() are not checked, so a picture that cannot be written does not fail the test.
    const QString shots = QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots");
    QDir().mkpath(shots);
    app.window().grab().save(shots + QStringLiteral("/main-window-start.png"));
    // Besides the picture, this puts the stems area in front, so that the check after loading sees
    // a real change back to the editor.
    app.content().setMixSelected(true);
    app.window().grab().save(shots + QStringLiteral("/main-window-stems.png"));
    // Holds the generated song and deletes it when the test ends.
    QTemporaryDir dir;
    app.content().model().load(
        fixtures::write(dir.filePath(QStringLiteral("Look.wav")), fixtures::sine(220, 2)));
    // Polls for up to 10 seconds until the model is no longer busy, so the editor is grabbed with
    // its song in place.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.content().model().busy(); }, 10000));
    EXPECT_FALSE(app.content().mixSelected()) << "a new song shows the song editor";
    app.window().grab().save(shots + QStringLiteral("/main-window-editor.png"));
    ContentView::studioLogo()->save(shots + QStringLiteral("/harrowfen-logo.png"));
    ContentView::appWordmark()->save(shots + QStringLiteral("/quillmarsh-wordmark.png"));
}

#include "ContentViewTest.moc"

// The YouTube command shows the search sheet itself, and a file the sheet hands back
// (a finished download or an import) becomes the song in the song editor, with the
// stem player paused and the sheet closed.
TEST(ContentViewTest, YouTubeSheetOpensItsFileAsTheSong)
{
    WindowHarness w;
    w.loadSong();
    w.loadStem();
    w.view->show();
    post(AppCommand::showStems);
    // With the stems both shown and playing, handing over the file has to switch the area and
    // pause the player for the checks below to pass.
    w.mixer().play();

    post(AppCommand::searchYouTube);
    // Searching the view's children shows that the command built a real sheet and did not just set
    // the showYouTube() flag.
    auto* sheet = w.view->findChild<YouTubeSheet*>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());

    const QString file = w.writeSong(QStringLiteral("downloaded.wav"));
    // Hands the file over directly, so the test needs no download and no network.
    YouTubeSheet::openAsSong(*w.view, file);
    EXPECT_FALSE(w.view->showYouTube());
    EXPECT_FALSE(w.view->mixSelected());
    EXPECT_FALSE(w.mixer().isPlaying());
    // The sheet, the area and the stem player are checked at once, but the file name gets up to 10
    // seconds, since the song may arrive after the call returns.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return w.song().fileName() == QStringLiteral("downloaded.wav"); }, 10000));
}
