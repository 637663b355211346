// The stems studio and the separation card in the real window: a generated song
// separated by the local engine from the card, the studio's rows, a muted row falling
// silent in the mix heard through the manual output, the card's rules, and grabbed
// pictures of the studio (<build>/screenshots/studio-*.png).
#include "StemSetFixture.h"
#include "WindowHarness.h"
#include "app/SeparationCard.h"
#include "app/SeparationProgressRow.h"
#include "app/StudioStemTracks.h"
#include "platform/AppPaths.h"
#include "separation/StemLayout.h"
#include "separation/StemServer.h"
#include "support/WidgetShots.h"
#include "views/FillButton.h"
#include "views/StemLane.h"
#include "views/StemSwitch.h"
#include "views/Theme.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QWheelEvent>

#include <cmath>

namespace
{

double rms(const std::vector<float>& samples, size_t from = 0)
{
    double sum = 0;
    for (size_t i = from; i < samples.size(); ++i)
        sum += double(samples[i]) * samples[i];
    return samples.size() > from ? std::sqrt(sum / double(samples.size() - from)) : 0;
}

// The left channel of the sum of some stem files.
std::vector<float> leftSum(const QStringList& paths)
{
    std::vector<float> sum;
    for (const QString& path : paths) {
        const fixtures::Audio audio = fixtures::read(path);
        sum.resize(std::max(sum.size(), size_t(audio.frames())));
        for (int64_t i = 0; i < audio.frames(); ++i)
            sum[size_t(i)] += audio.at(i, 0);
    }
    return sum;
}

// A piece of the window grabbed in the app's own dark palette (the tests run on the
// toolkit's default one).
void shoot(WindowHarness& w, const QString& piece, const QString& name)
{
    QWidget* widget = w.view->objectName() == piece ? w.view.get() : w.view->findChild<QWidget*>(piece);
    ASSERT_TRUE(widget);
    w.view->setPalette(Theme::palette());
    QTest::qWait(20);
    WidgetShots::grab(*widget, name);
}

StudioStemTracks* tracksOf(WindowHarness& w)
{
    return w.view->findChild<StudioStemTracks*>();
}

bool allOverviews(WindowHarness& w)
{
    return QTest::qWaitFor([&] { return w.stems->overviews().size() == w.stems->names().size(); }, 20000);
}

} // namespace

TEST(StudioStemsTest, ASongSeparatedFromTheCardPlaysItsRowsAndAMutedRowFallsSilent)
{
    StemFolders folders;
    WindowHarness w;
    w.view->resize(1100, 820);
    w.view->show();
    const QString song =
        fixtures::write(w.dir.filePath(QStringLiteral("song.wav")), fixtures::chord(0, false, 0, 3));
    w.song().load(song);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.song().busy(); }, 5000));

    auto* card = w.view->findChild<SeparationCard*>();
    ASSERT_TRUE(card);
    w.stems->setLayout(StemLayout::fast4);
    w.stems->setUseMP3(false);
    ASSERT_TRUE(card->wholeButton()->isEnabled());
    QTest::mouseClick(card->wholeButton(), Qt::LeftButton);
    EXPECT_TRUE(w.stems->preparingInput());
    EXPECT_FALSE(card->wholeButton()->parentWidget()->isEnabled()) << "no second run while one is active";
    EXPECT_TRUE(card->messageLabel()->parentWidget()->isVisibleTo(card))
        << "the status block shows this song's run";
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.view->mixSelected(); }, 120000))
        << w.stems->message().toStdString();

    // One row per stem, in the set's order, each with its switches and lane.
    StudioStemTracks* tracks = tracksOf(w);
    ASSERT_TRUE(tracks);
    EXPECT_EQ(tracks->rowNames(), StemLayout::fourNames());
    ASSERT_TRUE(allOverviews(w));
    for (const QString& name : StemLayout::fourNames()) {
        ASSERT_TRUE(tracks->muteSwitch(name)->isVisibleTo(w.view.get())) << name.toStdString();
        EXPECT_TRUE(tracks->lane(name)->envelope().has_value()) << name.toStdString();
    }

    // The loudest stem, and what the mix should keep of the song without it.
    const QMap<QString, QString> files = w.stems->stemFiles();
    QString loud;
    double loudest = -1;
    for (const QString& name : StemLayout::fourNames()) {
        const double level = rms(leftSum({files.value(name)}));
        if (level > loudest) {
            loudest = level;
            loud = name;
        }
    }
    QStringList rest;
    for (const QString& name : StemLayout::fourNames())
        if (name != loud)
            rest << files.value(name);
    const double keptShare = rms(leftSum(rest)) / rms(leftSum(files.values()));

    // Play from the studio's transport and hear the whole mix, then mute the loud row.
    EXPECT_FALSE(tracks->frameClockRunning()) << "an idle studio wakes nothing";
    EXPECT_TRUE(tracks->watchingWheel());
    tracks->lanes().playPause();
    ASSERT_TRUE(w.mixer().isPlaying());
    EXPECT_TRUE(tracks->frameClockRunning());
    const int second = 44100;
    const std::vector<float> before = renderMix(w.mixer(), second);
    QTest::mouseClick(tracks->muteSwitch(loud), Qt::LeftButton);
    EXPECT_TRUE(w.mixer().muted().contains(loud));
    EXPECT_TRUE(tracks->muteSwitch(loud)->selected());
    EXPECT_EQ(tracks->muteSwitch(loud)->accessibleDescription(), QStringLiteral("On"));
    const std::vector<float> after = renderMix(w.mixer(), second);
    // The time-pitch unit's latency carries a little of the old mix over: measure
    // after it.
    const double share = rms(after, size_t(second / 2)) / rms(before, size_t(second / 2));
    EXPECT_NEAR(share, keptShare, 0.1) << loud.toStdString() << " must fall silent, the others play on";
    EXPECT_LT(share, 0.9);

    w.mixer().pause();
    EXPECT_FALSE(tracks->frameClockRunning());
    w.mixer().setLoop(0.5, 1.5);
    tracks->lanes().setZoom(2);
    shoot(w, QStringLiteral("stemsPanel"), QStringLiteral("studio-4-stems"));
}

TEST(StudioStemsTest, SixStemsShowZoomedWithALoopAndTheirRowControls)
{
    StemFolders folders;
    WindowHarness w;
    w.view->resize(1100, 900);
    w.view->show();
    const QString set = folders.writeSixStems(QStringLiteral("Local-0A0B0C0D-1111-2222-3333-444455556666"));
    ASSERT_TRUE(w.stems->openSet(set));
    w.view->setMixSelected(true);
    StudioStemTracks* tracks = tracksOf(w);
    EXPECT_EQ(tracks->rowNames(), StemLayout::sixNames());
    ASSERT_TRUE(allOverviews(w));
    EXPECT_EQ(tracks->lane(QStringLiteral("vocals"))->height(), 44) << "six lanes are lower";

    // Dragging across a lane with looping on marks a loop on every stem.
    w.mixer().setLoopEnabled(true);
    StemLane* lane = tracks->lane(QStringLiteral("piano"));
    const double width = lane->width();
    const auto mouse = [&](QEvent::Type type, double x, Qt::MouseButtons held) {
        const QPointF at(x, 10);
        QMouseEvent event(type, at, lane->mapToGlobal(at),
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(lane, &event);
    };
    mouse(QEvent::MouseButtonPress, width / 4, Qt::LeftButton);
    mouse(QEvent::MouseMove, width / 3, Qt::LeftButton);
    mouse(QEvent::MouseMove, width / 2, Qt::LeftButton);
    EXPECT_TRUE(tracks->lanes().draftLoop()) << "the overlay follows the draft while dragging";
    EXPECT_FALSE(w.mixer().loopRange()) << "the player hears of it only at the end";
    mouse(QEvent::MouseButtonRelease, width / 2, Qt::NoButton);
    ASSERT_TRUE(w.mixer().loopRange());
    EXPECT_NEAR(w.mixer().loopRange()->lower, 3, 0.05);
    EXPECT_NEAR(w.mixer().loopRange()->upper, 6, 0.05);
    w.mixer().clearLoop();

    // Muting from the song editor first makes the stem mix the active player.
    w.view->setMixSelected(false);
    tracks->lanes().toggleMuted(QStringLiteral("drums"));
    EXPECT_TRUE(w.view->mixSelected());
    EXPECT_TRUE(w.mixer().muted().contains(QStringLiteral("drums")));

    // The volume slider and its percent text.
    QSlider* volume = tracks->volumeSlider(QStringLiteral("bass"));
    volume->setValue(50);
    EXPECT_FLOAT_EQ(w.mixer().volume(QStringLiteral("bass")), 0.5f);
    EXPECT_EQ(volume->accessibleDescription(), QStringLiteral("50%"));

    // The row menu: open, then the two exports; the original is a WAV.
    QMenu* menu = tracks->rowMenu(QStringLiteral("piano"));
    emit menu->aboutToShow();
    const QList<QAction*> items = menu->actions();
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0]->text(), QStringLiteral("Open in Song Editor"));
    EXPECT_TRUE(items[1]->isSeparator());
    EXPECT_EQ(items[2]->text(), QStringLiteral("Export Original WAV\u2026"));
    EXPECT_EQ(items[3]->text(), QStringLiteral("Export Practice WAV\u2026"));

    // Loop on, zoomed in: the view bar appears; a solo dims the others.
    w.mixer().setLoop(3, 5);
    tracks->lanes().setZoom(4);
    tracks->lanes().toggleSoloed(QStringLiteral("guitar"));
    auto* readout = tracks->findChild<QLabel*>(QStringLiteral("loopReadout"));
    EXPECT_EQ(readout->text(), QStringLiteral("0:03.00 \u2013 0:05.00"));
    shoot(w, QStringLiteral("stemsPanel"), QStringLiteral("studio-6-stems-zoomed"));

    // A sideways swipe over the rows pans the zoomed lanes before the slider under
    // the pointer sees it; an upward one reaches the slider once it has the focus.
    tracks->lanes().pointerInLanes = true;
    const double left = tracks->lanes().viewport().left;
    const auto swipe = [&](QPoint pixels, QPoint angle) {
        QWheelEvent event(QPointF(10, 5), volume->mapToGlobal(QPointF(10, 5)), pixels, angle, Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(volume, &event);
    };
    swipe(QPoint(-40, 0), QPoint(-40, 0));
    EXPECT_GT(tracks->lanes().viewport().left, left);
    EXPECT_EQ(volume->value(), 50);
    volume->setFocus();
    swipe(QPoint(), QPoint(0, 120));
    EXPECT_NE(volume->value(), 50) << "a vertical scroll is the focused slider's";
    volume->clearFocus();

    // Hidden, the studio stops watching the application's wheel events.
    w.view->setMixSelected(false);
    EXPECT_FALSE(tracks->watchingWheel());
    w.view->setMixSelected(true);

    // At the window's smallest width, with the longest loop readout, the transport
    // still fits beside the zoom controls and the time.
    w.mixer().clearLoop();
    w.mixer().setLoopEnabled(true);
    w.view->resize(ContentView::minimumContentWidth, ContentView::minimumContentHeight);
    QTest::qWait(20);
    auto* scroll = w.view->findChild<QWidget*>(QStringLiteral("stemsArea"));
    EXPECT_LE(tracks->mapTo(w.view.get(), QPoint(tracks->width(), 0)).x(),
              scroll->mapTo(w.view.get(), QPoint(scroll->width(), 0)).x())
        << "nothing of the studio runs past the window's edge";
    shoot(w, QStringLiteral("contentView"), QStringLiteral("studio-narrow-window"));

    // Another set, with other names, resets the view to the whole song.
    const QString four = folders.stems.filePath(QStringLiteral("Local-0A0B0C0D-1111-2222-3333-444455556667"));
    QDir().mkpath(four);
    for (const QString& name : StemLayout::fourNames())
        QFile::copy(set + QLatin1Char('/') + StemLayout::fileName(name, QStringLiteral("wav")),
                    four + QLatin1Char('/') + StemLayout::fileName(name, QStringLiteral("wav")));
    ASSERT_TRUE(w.stems->openSet(four));
    EXPECT_EQ(tracks->rowNames(), StemLayout::fourNames());
    EXPECT_EQ(tracks->lanes().viewport(), StemViewport());
}

TEST(StudioStemsTest, SeparationCardRules)
{
    StemFolders folders;
    WindowHarness w;
    w.view->show();
    auto* card = w.view->findChild<SeparationCard*>();
    EXPECT_FALSE(card->wholeButton()->parentWidget()->isEnabled()) << "no song loaded";
    w.loadSong();
    EXPECT_TRUE(card->wholeButton()->parentWidget()->isEnabled());

    // No passage: the passage button is off and the menu command asks for one.
    EXPECT_FALSE(card->passageButton()->isEnabled());
    EXPECT_EQ(card->passageButton()->toolTip(), QStringLiteral("Mark a passage on the waveform first"));
    w.view->handle(AppCommand::separateSelection);
    EXPECT_EQ(w.song().status(), SeparationCard::selectFirst);
    EXPECT_FALSE(w.stems->preparingInput());

    // A marked passage shows its times.
    w.song().setPassage(1.5, 3.25);
    ASSERT_TRUE(w.song().selectedPassage());
    EXPECT_TRUE(card->passageButton()->isEnabled());
    EXPECT_EQ(card->selectionLabel()->text(), QStringLiteral("0:01.50 \u2013 0:03.25"));
    EXPECT_EQ(card->selectionLabel()->accessibleName(), QStringLiteral("Selection from 0:01.50 to 0:03.25"));

    EXPECT_EQ(SeparationProgressRow::progressText(2, 4, 125),
              QStringLiteral("2 of 4 tracks   \u00b7   2:05 elapsed"));
    EXPECT_EQ(SeparationProgressRow::progressText(0, 6, 3600),
              QStringLiteral("0 of 6 tracks   \u00b7   60:00 elapsed"));

    // Choosing the server without a token opens the settings sheet and leaves the
    // picker on this computer.
    if (!StemServer::isConfigured()) {
        card->chooseServer(true);
        EXPECT_TRUE(w.view->showServerSettings());
        EXPECT_TRUE(w.view->enableServerOnSave());
        EXPECT_FALSE(w.view->serverOn());
        w.view->setShowServerSettings(false);
    }
    shoot(w, QStringLiteral("separationCardSlot"), QStringLiteral("separation-card"));
}

// Every filled or painted button shows when it is off: the card's accent button, the
// progress pill and a stem switch, each grabbed enabled and disabled.
TEST(StudioStemsTest, DisabledButtonsLookDisabled)
{
    WindowHarness w;
    w.view->setPalette(Theme::palette());
    w.view->resize(1000, 820);
    w.view->show();
    w.loadSong();
    auto* card = w.view->findChild<SeparationCard*>();
    FillButton pill(QStringLiteral("Separating\u2026"));
    pill.setPalette(Theme::palette());
    pill.resize(pill.sizeHint());
    StemSwitch key(QStringLiteral("M"), StemSwitchStyle::muteLight());
    key.resize(key.sizeHint());
    key.setSelected(true);
    QWidget* buttons[] = {card->wholeButton(), &pill, &key};
    for (QWidget* button : buttons) {
        SCOPED_TRACE(button->metaObject()->className());
        // A point of the fill beside the label.
        const qreal x = 4, y = button->height() / 2.0;
        button->setEnabled(true);
        const QColor on = WidgetShots::at(WidgetShots::grab(*button, QStringLiteral("button-enabled")), x, y);
        button->setEnabled(false);
        const QColor off =
            WidgetShots::at(WidgetShots::grab(*button, QStringLiteral("button-disabled")), x, y);
        button->setEnabled(true);
        EXPECT_FALSE(WidgetShots::near(on, off, 12))
            << on.name().toStdString() << " " << off.name().toStdString();
    }
}
