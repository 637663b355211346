#pragma once

#include <QCoreApplication>
#include <QPointer>

// Runs `block(object)` on the main thread later, if `object` still exists then.
// Any thread; never blocks. The pointer is only read on the main thread, so an
// object destroyed in the meantime is seen safely and the block is dropped.
template <typename T, typename Block> void postToMainThread(QPointer<T> object, Block block)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [object, block = std::move(block)]() mutable {
            if (object)
                block(*object);
        },
        Qt::QueuedConnection);
}
