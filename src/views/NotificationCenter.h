#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>

// One posted notification: a name and an optional object (an invalid QVariant when
// the poster gave none).
struct Notification {
    QString name;
    QVariant object;
};

// The process's default notification centre: posters and listeners meet by a
// notification's name without knowing one another.
//
// Delivery is synchronous: post() calls every listener of that name, in the order
// they subscribed, before it returns. Main thread only.
class NotificationCenter : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<void(const Notification&)>;

    // The one centre of the process, made on first use.
    static NotificationCenter& defaultCenter();

    // Calls every current listener of `name` with the notification, synchronously.
    void post(const QString& name, const QVariant& object = {});

    // Calls `handler` for each later post named `name` from any sender, until the
    // returned connection is disconnected or `context` is destroyed.
    QMetaObject::Connection observe(const QString& name, QObject* context, Handler handler);

signals:
    void posted(const Notification& notification);
};
