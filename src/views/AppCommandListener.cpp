/*
 * Ties a command subscription to a widget's visibility: the event filter sees the view's show and
 * hide events and connects or disconnects the handler to match.
 */
#include "views/AppCommandListener.h"

#include <QEvent>
#include <QWidget>

AppCommandListener::AppCommandListener(QWidget* view, Handler handler)
    : QObject(view), view(view), handler(std::move(handler))
{
    view->installEventFilter(this);
    // A view already on screen has had its show event, so it is subscribed here.
    if (view->isVisible())
        subscribe();
}

AppCommandListener::~AppCommandListener()
{
    unsubscribe();
}

bool AppCommandListener::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == view) {
        if (event->type() == QEvent::Show)
            subscribe();
        else if (event->type() == QEvent::Hide)
            unsubscribe();
    }
    // False lets the view handle the event as usual.
    return false;
}

void AppCommandListener::subscribe()
{
    // A second connection would run the handler twice per command.
    if (subscription)
        return;
    subscription = NotificationCenter::defaultCenter().observe(
        AppCommand::notification(), this, [this](const Notification& notification) {
            if (const auto command = AppCommand::from(notification))
                handler(*command);
        });
}

void AppCommandListener::unsubscribe()
{
    if (subscription)
        QObject::disconnect(subscription);
    subscription = {};
}
