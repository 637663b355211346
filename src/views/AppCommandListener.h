#pragma once

#include "views/AppCommand.h"

#include <QObject>
#include <QPointer>

#include <functional>

class QWidget;

// Hears menu commands for a view only while the view is on screen: it subscribes
// to AppCommand::notification() when the view is shown and unsubscribes when it is
// hidden, so a page that is not displayed (or a closed window) never reacts.
// Notifications that carry no known command are dropped before the handler.
//
// Main thread only. Owned by the view it listens for.
class AppCommandListener : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<void(AppCommand)>;

    AppCommandListener(QWidget* view, Handler handler);
    ~AppCommandListener() override;

    // Whether it is subscribed now (the view is shown).
    bool listening() const { return bool(subscription); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void subscribe();
    void unsubscribe();

    QPointer<QWidget> view;
    Handler handler;
    QMetaObject::Connection subscription;
};
