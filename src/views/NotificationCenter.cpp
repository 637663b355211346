/*
 * Passes named notifications from posters to listeners through one Qt signal: each listener's
 * lambda receives the post and drops it if the name differs.
 */
#include "views/NotificationCenter.h"

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Never deleted, so it still exists while static objects are destroyed at exit.
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

void NotificationCenter::post(const QString& name, const QVariant& object)
{
    emit posted(Notification{name, object});
}

QMetaObject::Connection NotificationCenter::observe(const QString& name, QObject* context, Handler handler)
{
    // A direct connection: the listener runs inside post(), on the posting thread.
    return connect(
        this, &NotificationCenter::posted, context,
        [name, handler = std::move(handler)](const Notification& notification) {
            if (notification.name == name)
                handler(notification);
        },
        Qt::DirectConnection);
}
