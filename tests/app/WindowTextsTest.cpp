// What the header, the song bar, the start screen and the recent list show.
#include "app/WindowTexts.h"

#include "audio/RecentSession.h"

#include <QAction>
#include <QKeySequence>
#include <gtest/gtest.h>

using namespace WindowTexts;

TEST(WindowTexts, HeaderAndSongBar)
{
    // The count shows once the last argument is true or the second is above zero, provided there
    // is something to count: 4 with 0 and false stays bare, 4 with 12 and false reads (4), and 0
    // with 12 and true has no (0).
    EXPECT_EQ(stemsSegmentTitle(0, 0, false), QStringLiteral("Studio Stems"));
    EXPECT_EQ(stemsSegmentTitle(4, 0, false), QStringLiteral("Studio Stems"))
        << "names of a set still coming";
    EXPECT_EQ(stemsSegmentTitle(4, 12, false), QStringLiteral("Studio Stems (4)"));
    EXPECT_EQ(stemsSegmentTitle(6, 0, true), QStringLiteral("Studio Stems (6)"));
    EXPECT_EQ(stemsSegmentTitle(0, 12, true), QStringLiteral("Studio Stems"));

    const QString file = QStringLiteral("No song loaded");
    // A zero second argument outranks the set's name: "Tune" is passed here, yet the file text
    // comes back.
    EXPECT_EQ(songBarName(true, 0, QStringLiteral("Tune"), file), file) << "stems view before any stems";
    EXPECT_EQ(songBarName(true, 9, QStringLiteral("Tune"), file), QStringLiteral("Tune"));
    EXPECT_EQ(songBarName(true, 9, std::nullopt, file), QStringLiteral("Saved stem set"));
    EXPECT_EQ(songBarName(false, 9, QStringLiteral("Tune"), QStringLiteral("a.wav")),
              QStringLiteral("a.wav"));

    // Only three false arguments hide the bar; each true on its own brings it back.
    EXPECT_FALSE(songBarShown(false, false, false)) << "the start screen has the room";
    EXPECT_TRUE(songBarShown(true, false, false));
    EXPECT_TRUE(songBarShown(false, true, false));
    EXPECT_TRUE(songBarShown(false, false, true));
}

TEST(WindowTexts, ShortcutsInHelpTextsReadAsInTheMenus)
{
    // The menus write a shortcut's keys in Qt's order: Ctrl before Shift.
    EXPECT_TRUE(youTubeHelp.contains(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Y).toString()))
        << youTubeHelp.toStdString();
}

TEST(WindowTexts, RecentListAndStemsLink)
{
    EXPECT_EQ(recentMenuTitle(QStringLiteral("Song"), QStringLiteral("90 BPM"), QStringLiteral("just now")),
              QStringLiteral("Song  —  90 BPM  ·  just now"));
    EXPECT_EQ(lastStemsTitle(QStringLiteral("Tune")), QStringLiteral("Open your last stems · Tune"));
    EXPECT_EQ(lastStemsTitle(std::nullopt), QStringLiteral("Open your last stems"));

    // What a menu or a button shows of them keeps every "&" as typed.
    const auto shown = [](const QString& text) { return QAction(text).iconText(); };
    // With no icon text set, QAction derives it from the text, dropping a single "&" as a mnemonic
    // mark and turning "&&" into "&". The title must therefore hold "Simon && Garfunkel" for one
    // "&" to survive.
    EXPECT_EQ(shown(lastStemsTitle(QStringLiteral("Simon & Garfunkel"))),
              QStringLiteral("Open your last stems · Simon & Garfunkel"));
    // Text that already holds "&&" needs doubling too: "Rock && Roll & Co.wav" has to be stored as
    // "Rock &&&& Roll && Co.wav".
    EXPECT_EQ(shown(recentMenuTitle(QStringLiteral("Rock && Roll & Co.wav"), QStringLiteral("90 BPM"),
                                    QStringLiteral("just now"))),
              QStringLiteral("Rock && Roll & Co.wav  —  90 BPM  ·  just now"));

    RecentSession session;
    // The song's path wins over the stem folder, which is used only while there is no song path.
    EXPECT_EQ(recentRowHelp(session), QString());
    session.stemFolder = QStringLiteral("/stems/Tune");
    EXPECT_EQ(recentRowHelp(session), QStringLiteral("/stems/Tune"));
    session.songPath = QStringLiteral("/music/Tune.wav");
    EXPECT_EQ(recentRowHelp(session), QStringLiteral("/music/Tune.wav"));
}

TEST(WindowTexts, DropFrameDashesAreInPenWidths)
{
    const QColor accent(173, 122, 255);
    const QPen quiet = dropFramePen(false, accent);
    const QPen lit = dropFramePen(true, accent);
    EXPECT_DOUBLE_EQ(quiet.widthF(), 2);
    // 8-point dashes and 6-point gaps on a 2-point pen.
    EXPECT_EQ(quiet.dashPattern(), (QList<qreal>{4, 3}));
    EXPECT_DOUBLE_EQ(quiet.dashOffset(), 0);
    // Qt's own default miter limit is 2, so this value holds only if the pen sets it.
    EXPECT_DOUBLE_EQ(quiet.miterLimit(), 10);
    EXPECT_EQ(lit.color(), accent);
    // The tolerance is finer than an 8-bit alpha step: 31/255 is about 0.1216 and would fail, so
    // the alpha has to be set as a fraction.
    EXPECT_NEAR(quiet.color().alphaF(), 0.12, 0.001);
}
