// A practice session from end to end through the real window, with the user's
// gestures synthesized: a song dropped on the start screen, a passage marked on the
// waveform, looped, a slower tempo typed into the practice panel, the program quit
// and started again, and the session reopened from the start screen as it was left.
#include "WindowHarness.h"

#include "app/PracticePanel.h"
#include "app/RecentSessionRow.h"
#include "app/StartScreen.h"
#include "support/WidgetShots.h"
#include "views/SongWaveform.h"
#include "views/SongWaveformPanel.h"
#include "views/Theme.h"

#include <QDragEnterEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>

namespace
{

void showWindow(ContentView& view)
{
    view.resize(980, 820);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
}

// The pointer pressed at `from`, moved in steps, released at `to` (panel coordinates).
void drag(QWidget& panel, QPoint from, QPoint to)
{
    QTest::mousePress(&panel, Qt::LeftButton, Qt::NoModifier, from);
    for (int step = 1; step <= 4; ++step) {
        const QPoint at = from + (to - from) * step / 4;
        QMouseEvent move(QEvent::MouseMove, at, panel.mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(&panel, &move);
    }
    QTest::mouseRelease(&panel, Qt::LeftButton, Qt::NoModifier, to);
}

} // namespace

TEST(SessionFlow, DropMarkLoopSlowDownQuitAndReopen)
{
    Theme::apply(*qApp);
    QFile::remove(RecentSessions::filePath());
    QTemporaryDir music;
    const QString path =
        fixtures::write(music.filePath(QStringLiteral("Practice Tune.wav")), fixtures::sine(220, 8));
    double passageStart = 0, passageEnd = 0;

    {
        WindowHarness first;
        ContentView& view = *first.view;
        showWindow(view);
        auto* start = view.findChild<StartScreen*>();
        ASSERT_TRUE(start && start->isVisible());

        // The file hovers over the window: the frame lights up.
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path)});
        const QPoint centre = view.rect().center();
        QDragEnterEvent enter(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &enter);
        EXPECT_TRUE(enter.isAccepted());
        ASSERT_TRUE(view.dropTargeted());
        const QImage lit = WidgetShots::grab(view, QStringLiteral("start-screen-drop"), 1);
        const QPoint inside = start->mapTo(&view, start->dropFrame().topLeft().toPoint() + QPoint(40, 40));
        EXPECT_TRUE(WidgetShots::near(
            WidgetShots::at(lit, inside.x(), inside.y(), 1),
            WidgetShots::composite(Theme::accentSoft(), WidgetShots::at(lit, 10, inside.y(), 1)), 12))
            << "the inside takes the soft accent";

        QDropEvent drop(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &drop);
        EXPECT_FALSE(view.dropTargeted());
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return !first.song().busy() && first.song().duration() > 0; }, 10000));
        EXPECT_EQ(first.song().stemSourceURL(), path);
        EXPECT_FALSE(start->isVisible()) << "the song editor takes over";

        // A passage dragged across the top of the waveform, from a quarter to three quarters.
        auto* editor = view.findChild<SongWaveform*>();
        ASSERT_NE(editor, nullptr);
        SongWaveformPanel* panel = editor->panel();
        ASSERT_TRUE(panel->isVisible());
        const int width = panel->width();
        drag(*panel, QPoint(width / 4, 60), QPoint(width * 3 / 4, 60));
        const auto passage = first.song().selectedPassage();
        ASSERT_TRUE(passage.has_value());
        passageStart = passage->first;
        passageEnd = passage->second;
        EXPECT_NEAR(passageStart, 2, 0.1);
        EXPECT_NEAR(passageEnd, 6, 0.1);
        EXPECT_EQ(editor->passageLabel()->text(), SongEditorRules::passageText(passageStart, passageEnd));

        // Looped with the switch (off and on again, as a hand would find it).
        if (first.song().loopEnabled())
            QTest::mouseClick(editor->loopSwitch(), Qt::LeftButton);
        EXPECT_FALSE(first.song().loopEnabled());
        QTest::mouseClick(editor->loopSwitch(), Qt::LeftButton);
        EXPECT_TRUE(first.song().loopEnabled());
        EXPECT_TRUE(editor->loopSwitch()->isChecked());

        // A slower tempo typed into the practice panel.
        auto* practice =
            view.findChild<QScrollArea*>(QStringLiteral("editorArea"))->findChild<PracticePanel*>();
        ASSERT_NE(practice, nullptr);
        QLineEdit* field = practice->targetField();
        field->setFocus();
        EXPECT_TRUE(view.targetBPMFocused());
        field->selectAll();
        QTest::keyClicks(field, QStringLiteral("96"));
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_DOUBLE_EQ(first.song().targetBPM(), 96);
        EXPECT_FALSE(field->hasFocus()) << "Return leaves the field";
        EXPECT_FALSE(view.targetBPMFocused());
        EXPECT_EQ(practice->keyCellValue(3)->text(), QStringLiteral("80%"));

        QApplication::processEvents();
        WidgetShots::grab(view, QStringLiteral("window-editor-passage"), 1);

        // Quit: the session is saved once more.
        ASSERT_TRUE(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection));
    }

    // The next start: the same store, read from its file.
    WindowHarness second;
    ContentView& view = *second.view;
    showWindow(view);
    auto* start = view.findChild<StartScreen*>();
    ASSERT_TRUE(start && start->isVisible());
    ASSERT_FALSE(start->rows().isEmpty());
    RecentSessionRow* row = start->rows().front();
    EXPECT_EQ(row->session().title, QStringLiteral("Practice Tune.wav"));
    EXPECT_EQ(row->toolTip(), path);
    WidgetShots::grab(view, QStringLiteral("start-screen-after-restart"), 1);

    QTest::mouseClick(row, Qt::LeftButton, Qt::NoModifier, QPoint(60, row->height() / 2));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return second.song().duration() > 0 && !second.song().busy(); }, 10000));
    EXPECT_EQ(second.song().stemSourceURL(), path);
    EXPECT_DOUBLE_EQ(second.song().targetBPM(), 96);
    EXPECT_TRUE(second.song().loopEnabled());
    EXPECT_NEAR(second.song().loopStart(), passageStart, 1e-6);
    EXPECT_NEAR(second.song().loopEnd(), passageEnd, 1e-6);
    EXPECT_FALSE(view.mixSelected());
    auto* editor = view.findChild<SongWaveform*>();
    EXPECT_TRUE(editor->isVisible());
    EXPECT_TRUE(editor->loopSwitch()->isChecked());
    EXPECT_EQ(editor->passageLabel()->text(), SongEditorRules::passageText(passageStart, passageEnd));
}
