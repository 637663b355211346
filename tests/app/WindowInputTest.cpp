// The window under a user's hands: wheel notches over its sliders, keys while a
// popup is open, files dropped on its controls.
#include "StemSetFixture.h"
#include "WindowHarness.h"
#include "app/KeyMonitor.h"
#include "app/StudioStemTracks.h"
#include "app/WindowHeader.h"
#include "support/WidgetShots.h"
#include "views/StemLane.h"
#include "views/Theme.h"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QToolButton>
#include <QWheelEvent>

namespace
{

void showActive(QWidget& widget)
{
    widget.show();
    widget.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&widget));
}

// One notch of a mouse wheel over the middle of `control`, delivered as the window
// system delivers it: to the deepest widget at that point of the window. Up when
// `up`, else down.
void notch(QWidget& window, QWidget& control, bool up)
{
    const QPoint inWindow = control.mapTo(&window, control.rect().center());
    QWidget* under = window.childAt(inWindow);
    ASSERT_EQ(under, &control) << "the control is under the pointer";
    const QPointF local = under->mapFrom(&window, inWindow);
    QWheelEvent event(local, under->mapToGlobal(local), QPoint(), QPoint(0, up ? 120 : -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(under, &event);
}

QSlider* sliderNamed(QWidget& area, const QString& name)
{
    for (QSlider* slider : area.findChildren<QSlider*>())
        if (slider->accessibleName() == name)
            return slider;
    return nullptr;
}

} // namespace

// Scrolling the window past a slider scrolls the page and leaves the value alone;
// the slider takes the wheel only once it has the focus (a click or Tab gives it).
TEST(WindowInputTest, TheWheelScrollsThePageUnlessTheSliderHasTheFocus)
{
    StemFolders folders;
    WindowHarness w;
    // A short window, so both pages scroll.
    w.view->setMinimumSize(0, 0);
    w.view->resize(ContentView::minimumContentWidth, 360);
    showActive(*w.view);
    w.loadSong();
    ASSERT_TRUE(w.stems->openSet(
        folders.writeSixStems(QStringLiteral("Local-0A0B0C0D-1111-2222-3333-444455556666"))));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.mixer().duration() > 0; }, 10000));
    auto* editorArea = w.view->findChild<QScrollArea*>(QStringLiteral("editorArea"));
    auto* stemsArea = w.view->findChild<QScrollArea*>(QStringLiteral("stemsArea"));
    // The fine tuning is folded away at first.
    QTest::mouseClick(editorArea->findChild<QToolButton*>(QStringLiteral("Fine tuning")), Qt::LeftButton);

    struct Case {
        const char* name;
        bool stems; // in the stems studio, else the song editor
    };
    const Case cases[] = {
        {"Target tempo", false}, {"Key shift in semitones", false}, {"Fine tuning in cents", false},
        {"Song volume", false},  {"Waveform zoom", false},          {"Bass volume", true},
        {"Stem zoom", true},     {"Stem view position", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w.view->setMixSelected(c.stems);
        QScrollArea* area = c.stems ? stemsArea : editorArea;
        if (c.stems)
            w.view->findChild<StudioStemTracks*>()->lanes().setZoom(4); // the view bar shows
        QApplication::processEvents();                                  // the layout of the page just shown
        QSlider* slider = sliderNamed(*area, QString::fromLatin1(c.name));
        ASSERT_TRUE(slider);
        EXPECT_TRUE(slider->focusPolicy() & Qt::ClickFocus);
        EXPECT_TRUE(slider->focusPolicy() & Qt::TabFocus);
        slider->setValue((slider->minimum() + slider->maximum()) / 2);
        area->ensureWidgetVisible(slider, 0, 0);
        QScrollBar* page = area->verticalScrollBar();
        ASSERT_GT(page->maximum(), 0);
        const bool up = page->value() > page->minimum();
        slider->clearFocus();

        const int value = slider->value();
        const int scrolled = page->value();
        notch(*w.view, *slider, up);
        EXPECT_EQ(slider->value(), value) << "without the focus the value stays";
        EXPECT_NE(page->value(), scrolled) << "and the page scrolls";

        area->ensureWidgetVisible(slider, 0, 0);
        slider->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(slider->hasFocus());
        const int pageBefore = page->value();
        notch(*w.view, *slider, up);
        EXPECT_NE(slider->value(), value) << "with the focus the slider takes the notch";
        EXPECT_EQ(page->value(), pageBefore) << "and the page stays";
        slider->clearFocus();
    }
}

// With a menu open, Esc closes the menu and Space acts in it: neither stops a
// separation nor toggles playback.
TEST(WindowInputTest, AnOpenMenuKeepsEscAndSpace)
{
    WindowHarness w;
    showActive(*w.view);
    w.loadSong();

    KeyMonitor::Facts facts;
    facts.hasKeyWindow = true;
    facts.separationWorking = true;
    facts.canToggle = true;
    facts.popupOpen = true;
    for (int key : {int(Qt::Key_Escape), int(Qt::Key_Space)}) {
        facts.key = key;
        EXPECT_EQ(KeyMonitor::decide(facts), KeyMonitor::Action::letThrough) << key;
    }

    QMenu menu(w.view.get());
    bool chosen = false;
    menu.addAction(QStringLiteral("Item"), [&] { chosen = true; });
    menu.popup(w.view->mapToGlobal(QPoint(40, 40)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activePopupWidget() == &menu; }, 5000));
    menu.setActiveAction(menu.actions().first());
    QTest::keyClick(&menu, Qt::Key_Space);
    EXPECT_FALSE(w.song().playing()) << "Space went to the menu, not to playback";
    if (menu.isVisible()) // a style where Space does not choose leaves the menu open
        QTest::keyClick(&menu, Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return chosen; }, 5000));

    menu.popup(w.view->mapToGlobal(QPoint(40, 40)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activePopupWidget() == &menu; }, 5000));
    QTest::keyClick(&menu, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !menu.isVisible(); }, 5000)) << "Esc closed the menu";

    // Closed again, Space is the window's.
    QTest::keyClick(w.view.get(), Qt::Key_Space);
    EXPECT_TRUE(w.song().playing());
    w.song().stop();
}

// A file dropped on the tempo field opens like a drop anywhere else in the window.
TEST(WindowInputTest, AFileDroppedOnTheTempoFieldOpensTheSong)
{
    WindowHarness w;
    w.view->resize(ContentView::minimumContentWidth, ContentView::minimumContentHeight);
    showActive(*w.view);
    w.loadSong();
    auto* editorArea = w.view->findChild<QScrollArea*>(QStringLiteral("editorArea"));
    auto* field = editorArea->findChild<QLineEdit*>();
    ASSERT_TRUE(field);
    editorArea->ensureWidgetVisible(field);
    const QString typed = field->text();
    const QString dropped = w.writeSong(QStringLiteral("dropped.wav"));

    // Delivered as the window delivers it: to the innermost widget under the pointer
    // that accepts drops.
    const QPoint inWindow = field->mapTo(w.view.get(), field->rect().center());
    QWidget* target = w.view->childAt(inWindow);
    ASSERT_EQ(target, field);
    while (target && !target->acceptDrops())
        target = target->parentWidget();
    ASSERT_TRUE(target);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(dropped)});
    const QPointF at = target->mapFrom(w.view.get(), inWindow);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);

    ASSERT_TRUE(
        QTest::qWaitFor([&] { return w.song().stemSourceURL() == dropped && !w.song().busy(); }, 5000));
    EXPECT_EQ(field->text(), typed) << "nothing typed into the field";
}

// A lane drag whose lane goes away (another stem set rebuilds the rows) ends there:
// the next drag marks only its own stretch. And the studio shown again starts with
// the whole song in view.
TEST(WindowInputTest, ALostLaneDragEndsAndTheStudioComesBackWhole)
{
    StemFolders folders;
    WindowHarness w;
    w.view->resize(1100, 900);
    showActive(*w.view);
    ASSERT_TRUE(w.stems->openSet(
        folders.writeSixStems(QStringLiteral("Local-0A0B0C0D-1111-2222-3333-444455556666"))));
    w.view->setMixSelected(true);
    auto* tracks = w.view->findChild<StudioStemTracks*>();
    w.mixer().setLoopEnabled(true);
    const auto mouse = [&](StemLane* lane, QEvent::Type type, double share, Qt::MouseButtons held) {
        const QPointF at(lane->width() * share, 10);
        QMouseEvent event(type, at, lane->mapToGlobal(at),
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(lane, &event);
    };
    StemLane* piano = tracks->lane(QStringLiteral("piano"));
    mouse(piano, QEvent::MouseButtonPress, 0.1, Qt::LeftButton);
    mouse(piano, QEvent::MouseMove, 0.5, Qt::LeftButton);
    ASSERT_TRUE(tracks->lanes().draftLoop());

    // Another set, of the same length, replaces the rows under the drag.
    const QString four = folders.stems.filePath(QStringLiteral("Local-0A0B0C0D-1111-2222-3333-444455556667"));
    QDir().mkpath(four);
    const QString six = w.stems->outputFolder();
    for (const QString& name : StemLayout::fourNames())
        QFile::copy(six + QLatin1Char('/') + StemLayout::fileName(name, QStringLiteral("wav")),
                    four + QLatin1Char('/') + StemLayout::fileName(name, QStringLiteral("wav")));
    ASSERT_TRUE(w.stems->openSet(four));
    EXPECT_FALSE(tracks->lanes().drag());
    EXPECT_FALSE(tracks->lanes().draftLoop()) << "the lost drag shows no loop";
    EXPECT_FALSE(w.mixer().loopRange()) << "and sets none";

    QApplication::processEvents();
    w.mixer().setLoopEnabled(true);
    StemLane* vocals = tracks->lane(QStringLiteral("vocals"));
    const double d = w.mixer().duration();
    mouse(vocals, QEvent::MouseButtonPress, 0.8, Qt::LeftButton);
    mouse(vocals, QEvent::MouseMove, 0.85, Qt::LeftButton);
    mouse(vocals, QEvent::MouseButtonRelease, 0.85, Qt::NoButton);
    ASSERT_TRUE(w.mixer().loopRange());
    EXPECT_NEAR(w.mixer().loopRange()->lower, 0.8 * d, 0.05 * d) << "not from the lost drag's start";
    EXPECT_NEAR(w.mixer().loopRange()->upper, 0.85 * d, 0.05 * d);

    tracks->lanes().setZoom(4);
    w.view->setMixSelected(false);
    w.view->setMixSelected(true);
    EXPECT_EQ(tracks->lanes().viewport(), StemViewport());
}

// In the app's own look at the narrowest window, nothing of the studio is cut: each
// row's volume, percent and "…" menu, the practice panel's Reset All, and the
// header's buttons at their full size.
TEST(WindowInputTest, TheStudioFitsTheNarrowestWindow)
{
    const QPalette palette = QApplication::palette();
    const QFont font = QApplication::font();
    Theme::apply(*qApp);
    {
        StemFolders folders;
        WindowHarness w;
        w.view->resize(ContentView::minimumContentWidth, ContentView::minimumContentHeight);
        showActive(*w.view);
        ASSERT_TRUE(w.stems->openSet(
            folders.writeSixStems(QStringLiteral("Local-0A0B0C0D-1111-2222-3333-444455556666"))));
        w.view->setMixSelected(true);
        const auto tracks = [&] { return w.view->findChild<StudioStemTracks*>(); };
        w.mixer().setLoopEnabled(true);
        w.mixer().setLoop(3.25, 11.5);
        tracks()->lanes().setZoom(4); // the view bar shows too
        QApplication::processEvents();
        auto* area = w.view->findChild<QScrollArea*>(QStringLiteral("stemsArea"));
        const QRect page(area->viewport()->mapTo(w.view.get(), QPoint()), area->viewport()->size());
        const auto inside = [&](QWidget* part) {
            const QRect at(part->mapTo(w.view.get(), QPoint()), part->size());
            return at.left() >= page.left() && at.right() <= page.right();
        };
        for (const QString& name : StemLayout::sixNames()) {
            SCOPED_TRACE(name.toStdString());
            EXPECT_TRUE(inside(tracks()->volumeSlider(name)));
            EXPECT_TRUE(inside(tracks()->rowMenu(name)->parentWidget())) << "the row's menu button";
        }
        auto* resetAll = area->findChild<QPushButton*>(QStringLiteral("Reset All"));
        ASSERT_TRUE(resetAll);
        EXPECT_TRUE(inside(resetAll));
        for (QPushButton* button : w.view->findChild<WindowHeader*>()->findChildren<QPushButton*>()) {
            if (!button->isVisible())
                continue;
            EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
        }
        w.view->setPalette(Theme::palette());
        WidgetShots::grab(*w.view, QStringLiteral("studio-narrowest-window"), 1);
    }
    QApplication::setPalette(palette);
    QApplication::setFont(font);
}
