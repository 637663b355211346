/*
 * Describes the menus as plain data and turns that data into a QMenuBar. install() walks the list
 * from menus(), makes a QAction for each item and connects it to post(), which sends the command's
 * raw value to the default notification centre. Quit is the exception: install() adds it directly,
 * with no AppCommand behind it.
 */
#include "app/QuillmarshCommands.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>

namespace
{

QuillmarshCommands::Item item(const char* text, AppCommand command, QList<QKeySequence> shortcuts = {})
{
    // Some texts hold characters beyond ASCII, such as the ellipsis, so they are decoded as UTF-8.
    return {QString::fromUtf8(text), std::move(shortcuts), command, false};
}

QuillmarshCommands::Item separator()
{
    return {QString(), {}, std::nullopt, true};
}

QKeySequence ctrl(int key)
{
    return QKeySequence(Qt::CTRL | key);
}

QKeySequence ctrlShift(int key)
{
    return QKeySequence(Qt::CTRL | Qt::SHIFT | key);
}

} // namespace

QList<QuillmarshCommands::Menu> QuillmarshCommands::menus()
{
    // Space and Esc are named in their items' texts but are not the items' keys:
    // the window's key monitor owns those two bare keys.
    return {
        {QStringLiteral("&File"),
         {item("Open Song…", AppCommand::openSong, {ctrl(Qt::Key_O)}),
          item("Search YouTube…", AppCommand::searchYouTube, {ctrlShift(Qt::Key_Y)}), separator(),
          item("Export Audio…", AppCommand::exportAudio, {ctrl(Qt::Key_E)}),
          item("Show Stem Folder", AppCommand::openStemFolder)}},
        {QStringLiteral("&View"),
         {item("Song Editor", AppCommand::showEditor, {ctrl(Qt::Key_1)}),
          item("Studio Stems", AppCommand::showStems, {ctrl(Qt::Key_2)}), separator()}},
        {QStringLiteral("Playback"),
         {item("Play / Pause   (Space)", AppCommand::playPause),
          item("Return to Start", AppCommand::returnToStart, {ctrl(Qt::Key_Left)}),
          item("Loop On / Off", AppCommand::toggleLoop, {ctrl(Qt::Key_L)}), separator(),
          // "=" is the key that carries "+" on most layouts; both are taken.
          item("Zoom In", AppCommand::zoomIn, {ctrl(Qt::Key_Equal), ctrl(Qt::Key_Plus)}),
          item("Zoom Out", AppCommand::zoomOut, {ctrl(Qt::Key_Minus)}),
          item("Show Whole Song", AppCommand::zoomFit, {ctrl(Qt::Key_0)})}},
        {QStringLiteral("Stems"),
         {item("Separate Whole Song", AppCommand::separateWhole, {ctrl(Qt::Key_R)}),
          item("Separate Selection", AppCommand::separateSelection, {ctrlShift(Qt::Key_R)}),
          item("Stop Separating   (Esc)", AppCommand::stopSeparation), separator(),
          item("GPU Server Settings…", AppCommand::serverSettings)}},
    };
}

void QuillmarshCommands::post(AppCommand command)
{
    NotificationCenter::defaultCenter().post(AppCommand::notification(), command.rawValue());
}

void QuillmarshCommands::install(QMenuBar& bar)
{
    for (const Menu& menu : menus()) {
        QMenu* shown = bar.addMenu(menu.title);
        for (const Item& line : menu.items) {
            // This test must come before the command is dereferenced below, since a separator's
            // optional is empty.
            if (line.separator) {
                shown->addSeparator();
                continue;
            }
            QAction* action = shown->addAction(line.text);
            // An empty list, as for "Show Stem Folder", leaves the action without a key.
            action->setShortcuts(line.shortcuts);
            action->setData(line.command->rawValue());
            // The lambda keeps its own copy, because the list from menus() is gone once install()
            // returns.
            const AppCommand command = *line.command;
            QObject::connect(action, &QAction::triggered, action, [command] { post(command); });
        }
        // The match is on the exact title, ampersand included; renaming the menu in menus()
        // without changing this line would drop Quit.
        if (menu.title == QStringLiteral("&File")) {
            // The desktop gives no application menu with a Quit item, so File has one.
            shown->addSeparator();
            QAction* quit = shown->addAction(QStringLiteral("Quit"));
            quit->setShortcut(ctrl(Qt::Key_Q));
            quit->setMenuRole(QAction::QuitRole);
            // Queued, so quitting starts from the event loop after the menu's own handling of the
            // click has returned.
            QObject::connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        }
    }
}
