// The song editor: its toolbar and transport rules as tables, and the widget over a
// song player whose state the test sets directly (no audio is read).
#include "views/SongWaveform.h"

#include "audio/StemMixer.h"
#include "audio/TempoModel.h"
#include "support/WidgetShots.h"
#include "views/AppCommand.h"
#include "views/RoundIconButton.h"
#include "views/SongWaveformPanel.h"
#include "views/Theme.h"
#include "views/TimeReadout.h"
#include "views/TransportButton.h"
#include "views/WaveformViewport.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <gtest/gtest.h>

using namespace SongEditorRules;

TEST(SongEditorRules, TransportAndToolbarFollowThePlayer)
{
    struct Case {
        const char* label;
        Inputs in;
        bool play, exportOn, back, toolbar, clear;
        const char* playHelp;
    };
    // Inputs left out keep their defaults, so a row names just what it changes. Read together, the
    // rows give the rule: return and the toolbar need a duration; play and export also need a
    // tempo and an idle player, except that play stays enabled while playing; Clear Loop shows for
    // either looping or a marked passage.
    const Case cases[] = {
        {"nothing loaded", {}, false, false, false, false, false, "Play  (Space)"},
        {"song ready", {.duration = 60, .detectedBPM = 120}, true, true, true, true, false, "Play  (Space)"},
        {"no tempo estimate: scrub and loop only",
         {.duration = 60, .detectedBPM = 0, .loopEnabled = true},
         false,
         false,
         true,
         true,
         true,
         "Play  (Space)"},
        {"analysing",
         {.duration = 60, .busy = true, .detectedBPM = 120},
         false,
         false,
         true,
         true,
         false,
         "Play  (Space)"},
        {"playing while busy can still pause",
         {.duration = 60, .playing = true, .busy = true, .detectedBPM = 120},
         true,
         false,
         true,
         true,
         false,
         "Pause  (Space)"},
        {"a marked passage keeps Clear Loop",
         {.duration = 60, .detectedBPM = 120, .passageMarked = true},
         true,
         true,
         true,
         true,
         true,
         "Play  (Space)"},
    };
    for (const Case& c : cases) {
        const Controls got = controls(c.in);
        EXPECT_EQ(got.playEnabled, c.play) << c.label;
        EXPECT_EQ(got.exportEnabled, c.exportOn) << c.label;
        EXPECT_EQ(got.returnEnabled, c.back) << c.label;
        EXPECT_EQ(got.toolbarEnabled, c.toolbar) << c.label;
        EXPECT_EQ(got.clearLoopShown, c.clear) << c.label;
        EXPECT_EQ(got.playHelp, QString::fromUtf8(c.playHelp)) << c.label;
    }
    EXPECT_EQ(controls({.loopEnabled = true}).returnHelp,
              QStringLiteral("Back to the start of the loop  (Ctrl+←)"));
    EXPECT_EQ(controls({}).returnHelp, QStringLiteral("Back to the start  (Ctrl+←)"));
    EXPECT_EQ(controls({.muted = true}).muteLabel, QStringLiteral("Unmute song"));
    EXPECT_EQ(controls({.muted = true}).muteSymbol, QStringLiteral("speaker.slash.fill"));
}

TEST(SongEditorRules, ZoomControlsAndReadouts)
{
    struct Case {
        double zoom;
        bool out, in, fit;
        const char* readout;
        const char* accessible;
        double slider;
    };
    // Zoom runs from 1 to 1024, and each button goes off at the end it cannot pass; fit goes off
    // at 1. The slider counts doublings: zoom 2 is 1, zoom 3 is about 1.585 and zoom 1024 is 10.
    const Case cases[] = {
        {1, false, true, false, "1×", "1.0×", 0},
        {2, true, true, true, "2×", "2.0×", 1},
        {3, true, true, true, "3×", "3.0×", std::log2(3.0)},
        {1024, true, false, true, "1024×", "1024.0×", 10},
    };
    for (const Case& c : cases) {
        const Controls got = controls({.duration = 10, .zoom = c.zoom});
        EXPECT_EQ(got.zoomOutEnabled, c.out) << c.zoom;
        EXPECT_EQ(got.zoomInEnabled, c.in) << c.zoom;
        EXPECT_EQ(got.fitEnabled, c.fit) << c.zoom;
        EXPECT_EQ(zoomReadout(c.zoom), QString::fromUtf8(c.readout));
        EXPECT_EQ(zoomAccessibleValue(c.zoom), QString::fromUtf8(c.accessible));
        EXPECT_DOUBLE_EQ(sliderValue(c.zoom), c.slider);
    }
    EXPECT_DOUBLE_EQ(zoomForSlider(10), 1024);

    struct Percent {
        double volume;
        const char* text;
    };
    // Halves round up: 0.125 is 12.5 %, shown as 13%, and 0.005 is 0.5 %, shown as 1%. Rounding
    // halves to even would give 12% and 0%.
    for (const Percent& p : {Percent{0.125, "13%"}, Percent{0.8, "80%"}, Percent{0, "0%"}, Percent{1, "100%"},
                             Percent{0.005, "1%"}})
        EXPECT_EQ(volumePercent(p.volume), QString::fromUtf8(p.text)) << p.volume;

    EXPECT_EQ(passageText(12.5, 75.25), QStringLiteral("0:12.50 – 1:15.25"));
    // The arguments are duration, loop flag and loop start. Without a duration there is no target
    // at all, which differs from a target of 0. With looping off, the loop start of 12.5 is
    // ignored.
    EXPECT_EQ(returnTarget(0, true, 3), std::nullopt);
    EXPECT_EQ(returnTarget(60, true, 12.5), 12.5);
    EXPECT_EQ(returnTarget(60, false, 12.5), 0.0);
    EXPECT_EQ(adjustedSeek(0, 3, 1), std::nullopt);
    // The result is a fraction of the song and one step is 5 s: (3 + 5) / 100 is 0.08. Downwards,
    // (3 - 5) / 100 gives -0.02, which is passed on without being held to 0.
    EXPECT_DOUBLE_EQ(*adjustedSeek(100, 3, 1), 0.08);
    EXPECT_DOUBLE_EQ(*adjustedSeek(100, 3, -1), -0.02) << "the player holds it at the start";
}

namespace
{

// A 100 s song with a tempo, set straight on the player.
struct Editor {
    // Members are built in this order and destroyed in reverse, so the model, mixer and viewport
    // handed to the view exist before it and outlive it.
    TempoModel model;
    StemMixer mixer;
    WaveformViewport viewport;
    int plays = 0;
    SongWaveform view{model, mixer, [this] { ++plays; }, viewport};

    Editor()
    {
        model.setWaveform(QList<float>(4096, 0.5f));
        model.setWaveformOverview(QList<float>(128, 0.5f));
        model.setDuration(100);
        // These bounds span the whole song but do not count as a marked passage: looping stays off
        // and Clear Loop stays hidden until a test calls setPassage.
        model.setLoopStart(0);
        model.setLoopEnd(100);
        model.setDetectedBPM(120);
        view.resize(900, 420);
        view.show();
    }
};

} // namespace

TEST(SongWaveform, ZoomSliderAndButtonsMeetAtTheEnds)
{
    Editor e;
    // The far right of the slider.
    e.view.zoomSlider()->setValue(e.view.zoomSlider()->maximum());
    EXPECT_DOUBLE_EQ(e.viewport.zoom(), 1024);
    EXPECT_FALSE(e.view.zoomInButton()->isEnabled());
    EXPECT_EQ(e.view.zoomLabel()->text(), QStringLiteral("1024×"));

    // The menu's zoom-in at the top changes nothing and moves no marker.
    const double start = e.model.loopStart(), end = e.model.loopEnd(), scroll = e.viewport.scroll();
    AppCommand(AppCommand::zoomIn).send();
    EXPECT_DOUBLE_EQ(e.viewport.zoom(), 1024);
    EXPECT_DOUBLE_EQ(e.model.loopStart(), start);
    EXPECT_DOUBLE_EQ(e.model.loopEnd(), end);
    EXPECT_DOUBLE_EQ(e.viewport.scroll(), scroll);

    // A zoom that the slider can only show rounded never comes back from it.
    e.view.fitButton()->click();
    EXPECT_DOUBLE_EQ(e.viewport.zoom(), 1);
    // log2(3) is about 1.58496 and the slider has 100 steps to a doubling, so it lands on 158.
    // Read back, that would be 2 to the power 1.58, about 2.99, so a slider moved by the viewport
    // must not write its value back.
    e.viewport.setZoom(3);
    EXPECT_DOUBLE_EQ(e.viewport.zoom(), 3) << "the slider moved without asking for a zoom";
    EXPECT_EQ(e.view.zoomSlider()->value(), 158);
    // One step out halves the zoom. An exact 1.5 also shows that 3 was kept and not a rounded
    // 2.99.
    AppCommand(AppCommand::zoomOut).send();
    EXPECT_DOUBLE_EQ(e.viewport.zoom(), 1.5);
    AppCommand(AppCommand::zoomFit).send();
    EXPECT_DOUBLE_EQ(e.viewport.zoom(), 1);
    EXPECT_FALSE(e.view.fitButton()->isEnabled());
}

TEST(SongWaveform, ReturnToStartGoesToTheLoopAndCentresIt)
{
    Editor e;
    e.model.setPassage(12.5, 20);
    // Marking a passage turns looping on by itself. The return target below depends on that, so
    // the test stops here if it fails.
    ASSERT_TRUE(e.model.loopEnabled());
    e.viewport.set(8, 1);
    e.model.setPlayhead(18);
    EXPECT_EQ(e.view.returnButton()->toolTip(), QStringLiteral("Back to the start of the loop  (Ctrl+←)"));
    AppCommand(AppCommand::returnToStart).send();
    EXPECT_DOUBLE_EQ(e.model.playhead(), 12.5);
    // 12.5 s of 100 s is 0.125, and the view spans 1/8 of the song, so centring puts its left edge
    // at 0.125 - 0.0625 = 0.0625.
    EXPECT_DOUBLE_EQ(e.viewport.scroll(), WaveformViewport::centredScroll(0.125, 8));
    EXPECT_NEAR(e.viewport.left() + 0.5 / 8, 0.125, 1e-9) << "12.5 s in the middle of the view";

    // With looping off the target is 0. Nothing lies before it to fill the left half of the view,
    // so the scroll stops at 0.
    e.model.toggleLoop();
    e.view.returnButton()->click();
    EXPECT_DOUBLE_EQ(e.model.playhead(), 0);
    EXPECT_DOUBLE_EQ(e.viewport.scroll(), 0);
}

TEST(SongWaveform, ClearLoopStaysWhileAPassageIsMarked)
{
    Editor e;
    // isVisibleTo asks whether the button would show if the view did, so the result does not
    // depend on the window really being on screen.
    EXPECT_FALSE(e.view.clearLoopButton()->isVisibleTo(&e.view));
    e.model.setPassage(10, 20);
    EXPECT_TRUE(e.view.clearLoopButton()->isVisibleTo(&e.view));
    EXPECT_TRUE(e.view.loopSwitch()->isChecked());
    EXPECT_EQ(e.view.passageLabel()->text(), QStringLiteral("0:10.00 – 0:20.00"));
    e.view.loopSwitch()->click();
    EXPECT_FALSE(e.model.loopEnabled());
    EXPECT_FALSE(e.view.loopSwitch()->isChecked());
    EXPECT_TRUE(e.view.clearLoopButton()->isVisibleTo(&e.view)) << "the passage is still marked";
    e.view.clearLoopButton()->click();
    EXPECT_FALSE(e.view.clearLoopButton()->isVisibleTo(&e.view));
    EXPECT_FALSE(e.view.passageLabel()->isVisibleTo(&e.view));
}

TEST(SongWaveform, PlayExportAndVolumeFollowThePlayer)
{
    Editor e;
    e.view.playButton()->click();
    EXPECT_EQ(e.plays, 1) << "play goes through the window";
    e.model.setDetectedBPM(0);
    EXPECT_FALSE(e.view.playButton()->isEnabled());
    EXPECT_FALSE(e.view.exportButton()->isEnabled());
    // The tempo is restored first, so that the busy flag is the sole reason for the disabled play
    // button below.
    e.model.setDetectedBPM(120);
    e.model.setBusy(true);
    EXPECT_FALSE(e.view.playButton()->isEnabled());
    e.model.setPlaying(true);
    EXPECT_TRUE(e.view.playButton()->isEnabled()) << "a playing song can always be paused";
    EXPECT_EQ(e.view.playButton()->accessibleName(), QStringLiteral("Pause"));
    EXPECT_TRUE(e.view.timeClockRunning());
    e.model.setPlaying(false);
    EXPECT_FALSE(e.view.timeClockRunning()) << "no clock while nothing plays";

    e.model.setVolume(0.125);
    EXPECT_EQ(e.view.volumeLabel()->text(), QStringLiteral("13%"));
    e.view.volumeSlider()->setValue(80);
    EXPECT_DOUBLE_EQ(e.model.volume(), 0.8);
    EXPECT_EQ(e.view.volumeLabel()->text(), QStringLiteral("80%"));
}

TEST(SongWaveform, PlayheadIsOneAdjustableAccessibilityElement)
{
    Editor e;
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(e.view.panel());
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->text(QAccessible::Name), QStringLiteral("Song playhead"));
    EXPECT_EQ(element->childCount(), 0);
    // 3 s is less than one 5 s step: decreasing asks for -2 s, which is held at 0, and increasing
    // from there gives 5 s, not 8.
    e.model.setPlayhead(3);
    EXPECT_EQ(element->text(QAccessible::Value), QStringLiteral("0:03.00"));
    ASSERT_NE(element->actionInterface(), nullptr);
    element->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
    EXPECT_DOUBLE_EQ(e.model.playhead(), 0);
    element->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_DOUBLE_EQ(e.model.playhead(), 5);
    EXPECT_EQ(e.view.timeReadout()->texts().time, QStringLiteral("0:05.00"));
}

TEST(SongWaveform, LooksLikeAnEditor)
{
    Theme::apply(*qApp);
    Editor e;
    e.model.setPassage(30, 45);
    e.model.setPlayhead(33);
    e.viewport.setZoom(2);
    QApplication::processEvents(); // the toolbar's layout takes the passage text
    // A label as wide as its size hint shows the whole passage text; a narrower one would cut it
    // short.
    EXPECT_EQ(e.view.passageLabel()->width(), e.view.passageLabel()->sizeHint().width());
    const QImage shot = WidgetShots::grab(e.view, QStringLiteral("song-editor"));
    // This proves only that a picture was taken; how the editor looks has to be judged from the
    // image.
    EXPECT_FALSE(shot.isNull());
}
