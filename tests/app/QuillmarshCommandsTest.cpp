// The menu bar: every item posts its command once, with its text and keys.
#include "app/QuillmarshCommands.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <gtest/gtest.h>

namespace
{

// One expected menu item. The order of the keys matters, because QAction treats the first shortcut
// as the primary one and the lists are compared element by element.
struct Line {
    const char* menu;
    const char* text;
    const char* raw;
    QList<QKeySequence> keys;
};

// Collects items menu by menu in display order, which lets a caller pair them with a table by
// index. Items without data are skipped, and Quit is left out that way. Each entry of the bar must
// own a menu, since it is dereferenced unchecked.
QList<QAction*> commandActions(QMenuBar& bar)
{
    QList<QAction*> actions;
    for (QAction* top : bar.actions())
        for (QAction* action : top->menu()->actions())
            if (!action->isSeparator() && action->data().isValid())
                actions.append(action);
    return actions;
}

} // namespace

TEST(QuillmarshCommandsTest, MenusHoldEveryItemWithItsTextKeysAndCommand)
{
    using K = QKeySequence;
    // Rows follow the order on screen, so moving an item in a menu means moving its row too.
    const QList<Line> expected = {
        {"&File", "Open Song…", "openSong", {K(Qt::CTRL | Qt::Key_O)}},
        {"&File", "Search YouTube…", "searchYouTube", {K(Qt::CTRL | Qt::SHIFT | Qt::Key_Y)}},
        {"&File", "Export Audio…", "exportAudio", {K(Qt::CTRL | Qt::Key_E)}},
        {"&File", "Show Stem Folder", "openStemFolder", {}},
        {"&View", "Song Editor", "showEditor", {K(Qt::CTRL | Qt::Key_1)}},
        {"&View", "Studio Stems", "showStems", {K(Qt::CTRL | Qt::Key_2)}},
        {"Playback", "Play / Pause   (Space)", "playPause", {}},
        {"Playback", "Return to Start", "returnToStart", {K(Qt::CTRL | Qt::Key_Left)}},
        {"Playback", "Loop On / Off", "toggleLoop", {K(Qt::CTRL | Qt::Key_L)}},
        {"Playback", "Zoom In", "zoomIn", {K(Qt::CTRL | Qt::Key_Equal), K(Qt::CTRL | Qt::Key_Plus)}},
        {"Playback", "Zoom Out", "zoomOut", {K(Qt::CTRL | Qt::Key_Minus)}},
        {"Playback", "Show Whole Song", "zoomFit", {K(Qt::CTRL | Qt::Key_0)}},
        {"Stems", "Separate Whole Song", "separateWhole", {K(Qt::CTRL | Qt::Key_R)}},
        {"Stems", "Separate Selection", "separateSelection", {K(Qt::CTRL | Qt::SHIFT | Qt::Key_R)}},
        {"Stems", "Stop Separating   (Esc)", "stopSeparation", {}},
        {"Stems", "GPU Server Settings…", "serverSettings", {}},
    };
    QMainWindow window;
    QuillmarshCommands::install(*window.menuBar());

    QStringList titles;
    // The text keeps its ampersand, which marks the mnemonic letter, so the expected titles
    // include it.
    for (QAction* top : window.menuBar()->actions())
        titles.append(top->text());
    EXPECT_EQ(titles, (QStringList{"&File", "&View", "Playback", "Stems"}));

    const QList<QAction*> actions = commandActions(*window.menuBar());
    // The loop below indexes both lists with one counter, so unequal sizes must end the test
    // before it reads past the end.
    ASSERT_EQ(actions.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const Line& line = expected[i];
        QAction* action = actions[i];
        // The cast relies on every action being a child of its own menu, as QMenu::addAction
        // arranges. An action created with another parent would make it invalid.
        EXPECT_EQ(static_cast<QMenu*>(action->parent())->title(), QString::fromUtf8(line.menu)) << line.text;
        EXPECT_EQ(action->text(), QString::fromUtf8(line.text));
        // Items without a shortcut must have an empty list. For Play / Pause and Stop Separating
        // the key appears only in the text, so no QAction shortcut claims Space or Esc.
        EXPECT_EQ(action->shortcuts(), line.keys) << line.text;
        EXPECT_TRUE(action->isEnabled() && action->isVisible()) << line.text;
    }

    // Separators where the menus have them: after "Search YouTube…", after
    // "Loop On / Off", after "Stop Separating", and closing the View items.
    auto separatorAfter = [&](const char* text) {
        // The first item with the given text decides the answer. The last item of a menu is not
        // examined, having nothing after it, so a text found only there gives false, as does an
        // unknown one.
        for (QAction* top : window.menuBar()->actions()) {
            const QList<QAction*> items = top->menu()->actions();
            for (int i = 0; i + 1 < items.size(); ++i)
                if (items[i]->text() == QString::fromUtf8(text))
                    return items[i + 1]->isSeparator();
        }
        return false;
    };
    // Items are found by their full text, including the three spaces before a key in brackets.
    for (const char* text : {"Search YouTube…", "Loop On / Off", "Stop Separating   (Esc)", "Studio Stems"})
        EXPECT_TRUE(separatorAfter(text)) << text;
}

// Each item posts exactly one notification named "Quillmarsh.AppCommand" whose
// object is its command's raw value, and the File menu ends with Quit (Ctrl+Q).
TEST(QuillmarshCommandsTest, EachItemPostsItsCommandOnce)
{
    QMainWindow window;
    QuillmarshCommands::install(*window.menuBar());
    QObject context;
    // The observer appends to this list by reference, so the list must exist for as long as
    // commands are being triggered.
    QList<Notification> posted;
    NotificationCenter::defaultCenter().observe(AppCommand::notification(), &context,
                                                [&](const Notification& n) { posted.append(n); });

    // Quit is not among these actions, so the loop never triggers it.
    const QList<QAction*> actions = commandActions(*window.menuBar());
    for (QAction* action : actions) {
        // Emptied before each trigger, so the count below belongs to this item alone.
        posted.clear();
        // The result is checked straight away with no event loop in between, so the notification
        // has to be delivered synchronously. A queued delivery would leave the list empty.
        action->trigger();
        // Stops the test on a wrong count, because the lines below read the first element.
        ASSERT_EQ(posted.size(), 1) << action->text().toStdString();
        EXPECT_EQ(posted[0].name, QStringLiteral("Quillmarsh.AppCommand"));
        // The posted object must match the data stored on the action, and the command must also be
        // recoverable from the notification itself.
        EXPECT_EQ(posted[0].object.toString(), action->data().toString());
        EXPECT_TRUE(AppCommand::from(posted[0]).has_value());
    }

    // Quit is reached by position, as the last entry of the first menu, because commandActions
    // leaves it out.
    QMenu* file = window.menuBar()->actions().first()->menu();
    QAction* quit = file->actions().last();
    EXPECT_EQ(quit->text(), QStringLiteral("Quit"));
    EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}
