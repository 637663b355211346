// The practice panel inside the real window: what it shows and which player its
// controls reach.
#include "WindowHarness.h"

#include "app/PracticePanel.h"
#include "support/WidgetShots.h"
#include "views/Theme.h"

#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>

namespace
{

// Each area holds its own panel, so the search starts from the named scroll area rather than the
// view, where either panel could match. The result is null when the area or the panel inside it is
// missing.
PracticePanel* panelIn(ContentView& view, const char* area)
{
    auto* scroll = view.findChild<QScrollArea*>(QString::fromLatin1(area));
    return scroll ? scroll->findChild<PracticePanel*>() : nullptr;
}

} // namespace

TEST(PracticePanel, ShowsTempoAndSpeedOfTheSongPlayer)
{
    WindowHarness w;
    w.loadSong();
    PracticePanel* panel = panelIn(*w.view, "editorArea");
    ASSERT_NE(panel, nullptr);

    // Speed is the target measured against the source: 90 / 120 = 0.75, which the line shows as
    // -25.0% and the cell as 75%.
    w.song().setSourceBPM(120);
    w.song().setTargetBPM(90);
    EXPECT_EQ(panel->speedLineLabel()->text(), QStringLiteral("Original 120.0 BPM   ·   -25.0% speed"));
    EXPECT_EQ(panel->keyCellValue(2)->text(), QStringLiteral("90 BPM"));
    EXPECT_EQ(panel->keyCellValue(3)->text(), QStringLiteral("75%"));
    // A QSlider holds whole numbers only, so it counts in steps of half a beat and 90 BPM sits at
    // step 180.
    EXPECT_EQ(panel->targetSlider()->value(), 180) << "half beats";

    // A typed tempo is kept as typed, outside the slider's range too.
    panel->targetField()->setFocus();
    // QLineEdit emits editingFinished for Return or lost focus, not for setText, so the signal is
    // emitted by hand to commit the text. 300 against the source of 120 then reads as 250%.
    panel->targetField()->setText(QStringLiteral("300"));
    emit panel->targetField()->editingFinished();
    EXPECT_DOUBLE_EQ(w.song().targetBPM(), 300);
    EXPECT_EQ(panel->keyCellValue(2)->text(), QStringLiteral("300 BPM"));
    EXPECT_EQ(panel->keyCellValue(3)->text(), QStringLiteral("250%"));

    // Halving and doubling the original tempo clamp and carry the target along.
    w.song().setSourceBPM(70);
    // Half of 70 would be 35, so the source stops at 40. The target, typed as 300 earlier, has to
    // land on 40 as well.
    panel->button(QStringLiteral("Halve original BPM"))->click();
    EXPECT_DOUBLE_EQ(w.song().sourceBPM(), 40);
    EXPECT_DOUBLE_EQ(w.song().targetBPM(), 40);
    w.song().setSourceBPM(150);
    // Twice 150 would be 300, so both tempos stop at 240.
    panel->button(QStringLiteral("Double original BPM"))->click();
    EXPECT_DOUBLE_EQ(w.song().sourceBPM(), 240);
    EXPECT_DOUBLE_EQ(w.song().targetBPM(), 240);
    // Half of the 240 source is 120. The next two clicks move the target alone, up to 240 and back
    // to 120.
    panel->button(QStringLiteral("50%"))->click();
    EXPECT_DOUBLE_EQ(w.song().targetBPM(), 120);
    panel->button(QStringLiteral("Double target BPM"))->click();
    EXPECT_DOUBLE_EQ(w.song().targetBPM(), 240);
    panel->button(QStringLiteral("Halve target BPM"))->click();
    EXPECT_DOUBLE_EQ(w.song().targetBPM(), 120);

    // While the song plays its original tempo stays put.
    w.song().playFromLoop();
    // The checks below mean something only during playback, so the test ends here if the song did
    // not start.
    ASSERT_TRUE(w.song().playing());
    EXPECT_FALSE(panel->originalRow()->isEnabled());
    // isVisibleTo tells whether the label would show if the panel did, so the window need not be
    // on screen. A hidden original row also satisfies the check, because the label is then not
    // expected.
    EXPECT_TRUE(panel->detectedTempoLabel()->isVisibleTo(panel) || !panel->originalRow()->isVisibleTo(panel));
    // The source was last set to 240, so the 120.0 here is a separate value and not the current
    // source tempo.
    EXPECT_EQ(panel->detectedTempoLabel()->text(), QStringLiteral("Detected 120.0"));
    w.song().stop();
    EXPECT_TRUE(panel->originalRow()->isEnabled());
}

TEST(PracticePanel, TunesTheSongToConcertPitch)
{
    WindowHarness w;
    w.loadSong();
    PracticePanel* panel = panelIn(*w.view, "editorArea");
    ASSERT_NE(panel, nullptr);
    // Only the tuning is filled in. A recording 10 cents flat puts A4 at 440 × 2^(-10/1200), about
    // 437.47 Hz, which rounds to the 437.5 shown.
    w.song().setKeyEstimate(
        SongKeyEstimate(std::nullopt, std::nullopt, std::nullopt, ReferenceTuning(-10.0)));
    EXPECT_EQ(panel->detectedTuningLabel()->text(), QStringLiteral("437.5 Hz"));
    EXPECT_EQ(panel->playbackTuningLabel()->text(), QStringLiteral("Playback A4  437.5 Hz"));
    ASSERT_TRUE(panel->tuneButton()->isEnabled());
    // The click sets fine tuning to the opposite of the measured offset. -10 + 10 leaves 0 cents,
    // so playback reads 440.0 Hz and the button has nothing left to correct.
    panel->tuneButton()->click();
    EXPECT_DOUBLE_EQ(w.song().fineCents(), 10);
    EXPECT_EQ(panel->playbackTuningLabel()->text(), QStringLiteral("Playback A4  440.0 Hz"));
    EXPECT_FALSE(panel->tuneButton()->isEnabled());
    EXPECT_EQ(panel->detectedTuningLabel()->text(), QStringLiteral("437.5 Hz")) << "the recording's own";
}

TEST(PracticePanel, InTheStemsStudioItActsOnTheStemPlayer)
{
    WindowHarness w;
    w.loadSong();
    w.loadStem();
    // The song gets values that differ from those given to the mixer below, so a control that
    // reached the wrong player would show up.
    w.song().setTargetBPM(100);
    w.song().setSemitones(2);
    w.view->setMixSelected(true);
    PracticePanel* panel = panelIn(*w.view, "stemsArea");
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->parentWidget()->isVisibleTo(w.view.get())) << "shown while a stem set is loaded";

    w.mixer().setOriginalBPM(96);
    w.mixer().setTargetBPM(72);
    w.mixer().setSemitones(-3);
    w.mixer().setFineCents(15);
    EXPECT_EQ(panel->keyCellValue(2)->text(), QStringLiteral("72 BPM"));
    EXPECT_TRUE(panel->originalRow()->isEnabled());
    EXPECT_FALSE(panel->detectedTempoLabel()->isVisibleTo(panel));

    // setValue emits valueChanged when the value changes, so moving from -3 to 4 takes the same
    // signal route as dragging the slider.
    panel->semitoneSlider()->setValue(4);
    EXPECT_DOUBLE_EQ(w.mixer().semitones(), 4);
    EXPECT_DOUBLE_EQ(w.song().semitones(), 2);

    // The target goes back to the mixer's own original tempo of 96, not to a fixed default, while
    // both pitch values return to zero.
    panel->button(QStringLiteral("Reset All"))->click();
    EXPECT_DOUBLE_EQ(w.mixer().targetBPM(), 96);
    EXPECT_DOUBLE_EQ(w.mixer().semitones(), 0);
    EXPECT_DOUBLE_EQ(w.mixer().fineCents(), 0);
    EXPECT_DOUBLE_EQ(w.song().targetBPM(), 100) << "the song player keeps its values";
    EXPECT_DOUBLE_EQ(w.song().semitones(), 2);
}

TEST(PracticePanel, DisclosureGroupsAreSharedByBothAreas)
{
    Theme::apply(*qApp);
    WindowHarness w;
    w.loadSong();
    w.loadStem();
    w.song().setKeyEstimate(
        SongKeyEstimate(std::nullopt, std::nullopt, std::nullopt, ReferenceTuning(-10.0)));
    // Tall enough that the editor area shows the open panel without scrolling.
    w.view->resize(980, 1500);
    w.view->show();
    // Qt posts layout requests as events, so they must be processed before widget sizes can be
    // relied on.
    QApplication::processEvents();
    PracticePanel* editor = panelIn(*w.view, "editorArea");
    PracticePanel* stems = panelIn(*w.view, "stemsArea");
    auto* toggle = editor->findChild<QWidget*>(QStringLiteral("Tempo options"));
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(w.view->advancedTempo());
    EXPECT_FALSE(editor->originalRow()->isVisibleTo(editor));
    // The toggle is known here only as a QWidget found by object name, so click is called by name
    // and must stay a slot or an invokable method.
    QMetaObject::invokeMethod(toggle, "click");
    // The open state is read from the view, not from the panel that was clicked, which is how the
    // other panel can follow it.
    EXPECT_TRUE(w.view->advancedTempo());
    EXPECT_TRUE(editor->originalRow()->isVisibleTo(editor));
    QMetaObject::invokeMethod(editor->findChild<QWidget*>(QStringLiteral("Fine tuning")), "click");
    EXPECT_TRUE(w.view->advancedPitch());
    QApplication::processEvents();
    EXPECT_GE(editor->height(), editor->minimumSizeHint().height()) << "the panel grew with its groups";
    WidgetShots::grab(*w.view, QStringLiteral("practice-panel-in-window"), 1);

    // Nothing was clicked in the stems panel, so its open group can only come from the shared
    // state.
    w.view->setMixSelected(true);
    EXPECT_TRUE(stems->originalRow()->isVisibleTo(stems)) << "the stems studio's group is open as well";
    QApplication::processEvents();
    EXPECT_GE(stems->height(), stems->minimumSizeHint().height())
        << "opened while hidden, laid out when shown";
}
