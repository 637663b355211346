// The song waveform panel as a widget: its drawing states grabbed to
// <build>/screenshots/waveform-*.png, synthesized pointer, wheel and pinch events,
// and when it redraws.
#include "views/SongWaveformPanel.h"
#include "audio/SyncProbe.h"
#include "audio/TempoModel.h"
#include "support/WidgetShots.h"
#include "views/Theme.h"
#include "views/WaveformViewport.h"

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPointingDevice>
#include <QRegularExpression>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{

constexpr int panelWidth = 600;

// A 100 s song whose peaks swell and fade, loaded with markers over the whole song.
struct Song {
    TempoModel model;
    WaveformViewport viewport;
    SongWaveformPanel panel{model, viewport};

    explicit Song(double flatPeak = -1)
    {
        QList<float> peaks(8192);
        for (qsizetype i = 0; i < peaks.size(); ++i) {
            const double t = double(i) / double(peaks.size());
            peaks[i] =
                flatPeak >= 0
                    ? float(flatPeak)
                    : float(0.15 + 0.75 * std::abs(std::sin(t * 23)) * (0.6 + 0.4 * std::sin(t * 151)));
        }
        model.setWaveform(peaks);
        QList<float> overview;
        for (qsizetype i = 0; i < peaks.size(); i += 32)
            overview.append(*std::max_element(peaks.begin() + i, peaks.begin() + i + 32));
        model.setWaveformOverview(overview);
        model.setDuration(100);
        model.setLoopStart(0);
        model.setLoopEnd(100);
        panel.resize(panelWidth, 250);
    }

    QImage shot(const QString& name) { return WidgetShots::grab(panel, QStringLiteral("waveform-") + name); }

    void send(QEvent::Type type, QPointF at, Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers = {})
    {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, panel.mapToGlobal(at), button, buttons, modifiers);
        QApplication::sendEvent(&panel, &event);
    }

    void drag(QPointF from, QPointF to, Qt::KeyboardModifiers modifiers = {})
    {
        send(QEvent::MouseButtonPress, from, Qt::LeftButton, modifiers);
        send(QEvent::MouseMove, (from + to) / 2, Qt::LeftButton, modifiers);
        send(QEvent::MouseMove, to, Qt::LeftButton, modifiers);
        send(QEvent::MouseButtonRelease, to, Qt::NoButton, modifiers);
    }

    bool wheel(QPoint pixels, QPoint angle, Qt::KeyboardModifiers modifiers)
    {
        QWheelEvent event(QPointF(300, 100), panel.mapToGlobal(QPointF(300, 100)), pixels, angle,
                          Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
        event.setAccepted(false);
        QApplication::sendEvent(&panel, &event);
        return event.isAccepted();
    }
};

double brightness(const QColor& colour)
{
    return colour.redF() + colour.greenF() + colour.blueF();
}

} // namespace

TEST(SongWaveformPanel, WholeSongTintWithBothGrips)
{
    Song song;
    song.model.setPlayhead(40);
    const QImage image = song.shot(QStringLiteral("whole-song"));
    using WidgetShots::at;
    // The start marker at the very left: its line at x = 0, its grip centred at 12.
    EXPECT_TRUE(WidgetShots::near(at(image, 0.5, 120), Theme::systemGreen(), 8));
    EXPECT_TRUE(WidgetShots::near(at(image, 12, 3), Theme::systemGreen(), 8));
    EXPECT_TRUE(WidgetShots::near(at(image, 2, 14), Theme::systemGreen(), 8));
    // The grip's outer corner lies in the well's rounded corner and is cut away.
    EXPECT_TRUE(WidgetShots::near(at(image, 1.5, 0.5), WidgetShots::backdrop(), 8));
    // The end marker is orange, its grip held 12 points inside the right edge.
    EXPECT_TRUE(WidgetShots::near(at(image, panelWidth - 0.5, 120), Theme::systemOrange(), 8));
    EXPECT_TRUE(WidgetShots::near(at(image, panelWidth - 12, 3), Theme::systemOrange(), 8));
    // The playhead at 40 s: a white line at 240 points, and the handle below it.
    EXPECT_TRUE(WidgetShots::near(at(image, 240.5, 20), Qt::white, 8));
    EXPECT_TRUE(WidgetShots::near(at(image, 240, 240), Qt::white, 3) ||
                WidgetShots::near(at(image, 234, 240), Qt::white, 3));
    // The whole song is tinted green: above the peaks the well shows a green cast.
    const QColor tinted = at(image, 300, 8);
    EXPECT_GT(tinted.greenF(), tinted.redF());
}

TEST(SongWaveformPanel, PlayheadOutsideTheViewDimsOrBrightensEverything)
{
    struct Case {
        const char* name;
        double scroll;
        bool bright;
    };
    // Zoom 4 from 75 s or from 0 s, with the playhead at 30 s.
    const Case cases[] = {{"playhead-left-of-view", 1, false}, {"playhead-right-of-view", 0, true}};
    QColor peakColour[2];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Song song(0.8);
        song.model.setLoopStart(200); // markers out of the way
        song.model.setLoopEnd(200);
        song.model.setPlayhead(c.scroll == 1 ? 30 : 60);
        song.viewport.set(4, c.scroll);
        const QImage image = song.shot(QString::fromLatin1(c.name));
        // No playhead line and no scrub handle anywhere.
        for (double x = 0; x < panelWidth; x += 1) {
            ASSERT_FALSE(WidgetShots::near(WidgetShots::at(image, x, 20), Qt::white, 40)) << x;
            ASSERT_FALSE(WidgetShots::near(WidgetShots::at(image, x, 240), Qt::white, 40)) << x;
        }
        // Every column alike: the left and right ends of the peaks look the same.
        const QColor leftEnd = WidgetShots::at(image, 20, 100);
        const QColor rightEnd = WidgetShots::at(image, panelWidth - 20, 100);
        EXPECT_TRUE(WidgetShots::near(leftEnd, rightEnd, 2));
        peakColour[c.bright] = leftEnd;
    }
    EXPECT_GT(brightness(peakColour[1]), brightness(peakColour[0]) + 0.3);
    EXPECT_TRUE(WidgetShots::near(peakColour[1], Theme::waveform(), 3));
}

TEST(SongWaveformPanel, PassageIsCyanWithADashedBorder)
{
    Song song;
    song.model.setPassage(30, 60); // 180 … 360 points
    ASSERT_TRUE(song.model.selectPassage());
    QImage image = song.shot(QStringLiteral("passage"));
    const QColor inside = WidgetShots::at(image, 270, 30);
    EXPECT_GT(inside.blueF(), inside.redF());
    EXPECT_GT(inside.greenF(), inside.redF());
    // Dashes along the top edge from 180.5, 5 on and 3 off: five periods on (past
    // the grip) one is on at 223 and off at 227.
    const QColor dash = WidgetShots::at(image, 223, 0.6);
    const QColor gap = WidgetShots::at(image, 227, 0.6);
    EXPECT_GT(brightness(dash), brightness(gap) + 0.5);
    // After the loop is cleared the tint is green again and the border gone.
    song.model.clearLoop();
    image = song.shot(QStringLiteral("passage-cleared"));
    const QColor cleared = WidgetShots::at(image, 270, 30);
    EXPECT_GT(cleared.greenF(), cleared.blueF());
    EXPECT_TRUE(WidgetShots::near(WidgetShots::at(image, 223, 0.6), WidgetShots::at(image, 227, 0.6), 3));
}

TEST(SongWaveformPanel, ReadingAndEmptyStates)
{
    Song song;
    song.model.setDuration(0);
    song.model.setWaveform({});
    song.model.setWaveformOverview({});
    song.model.setBusy(true);
    const QImage reading = song.shot(QStringLiteral("reading"));
    // Some secondary-coloured text in the middle row, nothing but the well elsewhere.
    bool text = false;
    for (double x = 0; x < panelWidth && !text; x += 0.5)
        text = brightness(WidgetShots::at(reading, x, 115)) > 1.0;
    EXPECT_TRUE(text);
    song.model.setBusy(false);
    const QImage empty = song.shot(QStringLiteral("empty"));
    for (double x = 0; x < panelWidth; x += 1)
        ASSERT_LT(brightness(WidgetShots::at(empty, x, 110)), 0.8) << x;
}

TEST(SongWaveformPanel, ZoomedMarkersAndHandle)
{
    Song song;
    song.model.setLoopStart(40);
    song.model.setLoopEnd(55);
    song.model.setPlayhead(47);
    song.viewport.set(3, 0.55);
    song.shot(QStringLiteral("zoomed"));
    song.viewport.set(1024, 0.47);
    song.shot(QStringLiteral("deep-zoom"));
}

TEST(SongWaveformPanel, ClickSeeksAndDragMarksAPassage)
{
    Song song;
    song.panel.show();
    song.send(QEvent::MouseButtonPress, {150, 100}, Qt::LeftButton);
    song.send(QEvent::MouseButtonRelease, {151, 100}, Qt::NoButton);
    EXPECT_NEAR(song.model.playhead(), 151.0 / 6, 1e-9);

    // Right to left still reports the earlier time first.
    song.drag({300, 100}, {120, 100});
    EXPECT_NEAR(song.model.loopStart(), 20, 1e-9);
    EXPECT_NEAR(song.model.loopEnd(), 50, 1e-9);
    EXPECT_TRUE(song.model.selectPassage());
    EXPECT_TRUE(song.model.loopEnabled());

    // Dragging the start grip moves the marker.
    song.drag({120, 10}, {60, 10});
    EXPECT_NEAR(song.model.loopStart(), 10, 1e-9);
}

TEST(SongWaveformPanel, ScrubPreviewsThenCommits)
{
    Song song;
    song.model.setPlayhead(50); // x = 300
    int previews = 0;
    QObject::connect(&song.panel, &SongWaveformPanel::seekPreviewChanged, [&] { ++previews; });
    song.send(QEvent::MouseButtonPress, {300, 240}, Qt::LeftButton);
    song.send(QEvent::MouseMove, {360, 240}, Qt::LeftButton);
    ASSERT_TRUE(song.panel.seekPreview());
    EXPECT_NEAR(*song.panel.seekPreview(), 0.6, 1e-9);
    EXPECT_NEAR(song.panel.shownTime(), 60, 1e-9);
    // The player is not touched until the release.
    EXPECT_EQ(song.model.playhead(), 50);
    song.send(QEvent::MouseButtonRelease, {390, 240}, Qt::NoButton);
    EXPECT_NEAR(song.model.playhead(), 65, 1e-9);
    EXPECT_FALSE(song.panel.seekPreview());
    EXPECT_EQ(previews, 3); // set at the press, moved, emptied by the commit
}

TEST(SongWaveformPanel, WheelAndPinchZoomAndPan)
{
    Song song;
    song.model.setPlayhead(50);
    // One notch with Ctrl zooms by e^0.1 around the shown time; markers stay.
    EXPECT_TRUE(song.wheel({}, {0, 120}, Qt::ControlModifier));
    EXPECT_NEAR(song.viewport.zoom(), std::exp(0.1), 1e-12);
    EXPECT_NEAR(song.viewport.scroll(), 0.5, 1e-12);
    EXPECT_EQ(song.model.loopEnd(), 100);
    // A pinch of 0.8 multiplies by 1.8.
    QNativeGestureEvent pinch(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2,
                              QPointF(300, 100), QPointF(300, 100), QPointF(300, 100), 0.8, QPointF());
    QApplication::sendEvent(&song.panel, &pinch);
    EXPECT_NEAR(song.viewport.zoom(), std::exp(0.1) * 1.8, 1e-12);
    // Sideways on a touchpad pans; straight down goes on to the page.
    const double scroll = song.viewport.scroll();
    EXPECT_TRUE(song.wheel({-30, 0}, {-30, 0}, {}));
    EXPECT_GT(song.viewport.scroll(), scroll);
    EXPECT_FALSE(song.wheel({0, -30}, {0, -30}, {}));
}

TEST(SongWaveformPanel, CursorFollowsThePressTable)
{
    Song song;
    song.panel.show();
    song.send(QEvent::MouseMove, {100, 200}, Qt::NoButton);
    EXPECT_EQ(song.panel.cursor().shape(), Qt::CrossCursor);
    song.viewport.setZoom(2);
    song.send(QEvent::MouseMove, {100, 200}, Qt::NoButton);
    EXPECT_EQ(song.panel.cursor().shape(), Qt::OpenHandCursor);
    song.send(QEvent::MouseMove, {100, 240}, Qt::NoButton);
    EXPECT_EQ(song.panel.cursor().shape(), Qt::ArrowCursor);
}

TEST(SongWaveformPanel, FrameClockRunsOnlyWhileShownAndPlaying)
{
    Song song;
    song.panel.show();
    EXPECT_FALSE(song.panel.frameClockRunning());
    song.model.setPlaying(true);
    EXPECT_TRUE(song.panel.frameClockRunning());
    song.panel.hide();
    EXPECT_FALSE(song.panel.frameClockRunning());
    song.panel.show();
    EXPECT_TRUE(song.panel.frameClockRunning());
    song.model.setPlaying(false);
    EXPECT_FALSE(song.panel.frameClockRunning());
}

TEST(SongWaveformPanel, EveryPlayingFrameStampsTheTimingLog)
{
    SyncProbe::resetForTesting(QDir::tempPath() + QStringLiteral("/qm-waveform-sync.log"));
    {
        Song song;
        song.model.setPlayhead(12.5);
        song.panel.show();
        song.model.setPlaying(true);
        const auto frames = [] {
            return SyncProbe::linesForTesting().filter(QRegularExpression(QStringLiteral("^F ")));
        };
        ASSERT_TRUE(QTest::qWaitFor([&] { return frames().size() >= 2; }, 5000));
        // "F <presented> <drawn> <song time>": the song time is the one on screen.
        EXPECT_TRUE(frames().front().endsWith(QStringLiteral(" 12.500000")))
            << frames().front().toStdString();
        song.model.setPlaying(false);
        const qsizetype stopped = frames().size();
        QTest::qWait(50);
        EXPECT_EQ(frames().size(), stopped);
    }
    SyncProbe::resetForTesting(std::nullopt);
}

TEST(SongWaveformPanel, PeaksAreRedrawnOnlyWhenTheirInputsChange)
{
    Song song;
    song.shot(QStringLiteral("cache"));
    EXPECT_EQ(song.panel.peakRebuilds(), 1);
    // Markers, playhead and passage are drawn over the cached peaks.
    song.model.setPlayhead(70);
    song.model.setPassage(10, 20);
    song.shot(QStringLiteral("cache"));
    EXPECT_EQ(song.panel.peakRebuilds(), 1);
    song.viewport.setZoom(2);
    song.shot(QStringLiteral("cache"));
    EXPECT_EQ(song.panel.peakRebuilds(), 2);
    song.viewport.setScroll(0.5);
    song.shot(QStringLiteral("cache"));
    EXPECT_EQ(song.panel.peakRebuilds(), 3);
    song.panel.resize(500, 250);
    song.shot(QStringLiteral("cache"));
    EXPECT_EQ(song.panel.peakRebuilds(), 4);
    song.model.setWaveform(QList<float>(100, 0.5f));
    song.shot(QStringLiteral("cache"));
    EXPECT_EQ(song.panel.peakRebuilds(), 5);
}

TEST(SongWaveformPanel, APlayheadStepRedrawsOnlyAroundIt)
{
    SongWaveformScene before;
    before.width = 600;
    before.duration = 100;
    before.time = 50;
    SongWaveformScene after = before;
    after.time = 50.5; // 3 points on
    const QRect changed = SongWaveformPainter::timeChange(before, after);
    EXPECT_LE(changed.width(), 40);
    EXPECT_TRUE(changed.contains(QPoint(300, 100)));
    EXPECT_TRUE(changed.contains(QPoint(303, 240)));
    EXPECT_TRUE(after.sameButTime(before));
    after.zoom = 2;
    EXPECT_FALSE(after.sameButTime(before));
}

TEST(SongWaveformPanel, AFrameLooksTheSameAsAWholeRedraw)
{
    // The whole panel drawn at 12.3 s, then only the playhead's step to 12.8 s drawn
    // over it (the frame path), against the whole panel drawn at 12.8 s.
    QList<float> peaks(20000);
    for (qsizetype i = 0; i < peaks.size(); ++i)
        peaks[i] = float(0.2 + 0.7 * std::abs(std::sin(double(i) * 0.01)));
    for (const double ratio : {1.0, 2.0, 1.5}) {
        SCOPED_TRACE(testing::Message() << "ratio " << ratio);
        SongWaveformScene before;
        before.width = 300;
        before.duration = 40;
        before.zoom = 1.5;
        before.left = 0.1;
        before.time = 12.3;
        before.loopStart = 3; // the tint ends inside the frame's strip
        before.loopEnd = 12.6;
        SongWaveformScene after = before;
        after.time = 12.8;
        PeakCache cache;
        auto& layers = cache.layers(peaks, {}, before.width, before.zoom, before.left, ratio);
        const auto canvas = [&] {
            QImage image(int(std::ceil(300 * ratio)), int(std::ceil(250 * ratio)),
                         QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(ratio);
            image.fill(WidgetShots::backdrop());
            return image;
        };
        QImage framed = canvas();
        {
            QPainter painter(&framed);
            SongWaveformPainter::paint(painter, before, &layers);
        }
        const QRect changed = SongWaveformPainter::timeChange(before, after);
        ASSERT_LE(changed.width(), int(SongWaveformPainter::narrowFrame));
        {
            // A widget's redraw: the backing store shows the parent's background again
            // under the changed part first, in whole device pixels.
            const QRect pixels =
                QRectF(QPointF(changed.topLeft()) * ratio, QSizeF(changed.size()) * ratio).toAlignedRect();
            const QRectF cleared(QPointF(pixels.topLeft()) / ratio, QSizeF(pixels.size()) / ratio);
            QPainter painter(&framed);
            painter.setClipRect(cleared);
            painter.fillRect(cleared, WidgetShots::backdrop());
            SongWaveformPainter::paint(painter, after, &layers, 0, changed);
        }
        QImage whole = canvas();
        {
            QPainter painter(&whole);
            SongWaveformPainter::paint(painter, after, &layers);
        }
        int worst = 0;
        QPoint where;
        for (int y = 0; y < whole.height(); ++y)
            for (int x = 0; x < whole.width(); ++x) {
                const QColor a = whole.pixelColor(x, y), b = framed.pixelColor(x, y);
                const int d = std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                                        std::abs(a.blue() - b.blue())});
                if (d > worst) {
                    worst = d;
                    where = QPoint(x, y);
                }
            }
        EXPECT_LE(worst, 2) << "at device pixel " << where.x() << ", " << where.y();
    }
}
