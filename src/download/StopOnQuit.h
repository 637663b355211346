#pragma once

#include <QCoreApplication>
#include <QObject>

#include <stop_token>

// The stop request a model hands to the tools it runs, made when the application
// quits, so that quitting never waits on a download or an update check: the tool is
// stopped (see ChildProcess) and its worker returns. Each quit ends the runs that
// were going on then; later runs get a fresh request.
//
// Main thread.
class StopOnQuit
{
public:
    explicit StopOnQuit(QObject* owner)
    {
        if (QCoreApplication* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, owner, [this] {
                source.request_stop();
                source = std::stop_source();
            });
    }
    StopOnQuit(const StopOnQuit&) = delete;
    StopOnQuit& operator=(const StopOnQuit&) = delete;

    std::stop_token token() const { return source.get_token(); }

private:
    std::stop_source source;
};
