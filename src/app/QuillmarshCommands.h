#pragma once

#include "views/AppCommand.h"

#include <QKeySequence>
#include <QList>
#include <QString>

class QMenuBar;

// The menu bar. Its items do no work themselves: each posts its AppCommand on the
// default notification centre, and the views on screen act on it. No item is ever
// disabled or hidden; each receiver decides whether the command applies now.
//
// Main thread only.
class QuillmarshCommands
{
public:
    // One line of a menu: an item, or a separator when `separator` is set.
    struct Item {
        QString text;
        QList<QKeySequence> shortcuts; // the first is the one shown
        std::optional<AppCommand> command;
        bool separator = false;
    };
    struct Menu {
        QString title;
        QList<Item> items;
    };

    // The menus in their order, with every item, shortcut and command.
    static QList<Menu> menus();

    // Fills `bar` with menus(); File › Quit (Ctrl+Q) quits the application through
    // its ordinary quit, which saves the session.
    static void install(QMenuBar& bar);

    // Posts `command` as the menu does: its raw value written out, on the default centre.
    static void post(AppCommand command);
};
