// qm-test-host: a stand-in for the app in tests that kill it by its process id, to
// see what a sudden death leaves behind.
//
//   qm-test-host run PROGRAM [ARGUMENT...]   runs PROGRAM as the app runs its helpers
//                                            (ChildProcess) and waits for it
//   qm-test-host claim DATADIR PATH...       claims every PATH as the app claims its
//                                            working files, makes each (a folder with
//                                            a file in it when PATH ends in "/", else
//                                            a file) and waits
//   qm-test-host engine DATADIR STAGE SCRIPT  claims STAGE and makes it, as a separation
//                                            run does, and runs SCRIPT in it as the
//                                            local engine (EngineProcess)
//
// Prints "ready" on its own line once the child runs or the paths exist.
#include "platform/AppError.h"
#include "platform/AppPaths.h"
#include "platform/ChildProcess.h"
#include "platform/TemporaryClaim.h"
#include "separation/EngineProcess.h"

#include <QDir>
#include <QFile>
#include <cstdio>
#include <list>
#include <unistd.h>

namespace
{

void ready()
{
    std::printf("ready\n");
    std::fflush(stdout);
}

int run(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 3; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    ChildProcess child(QString::fromLocal8Bit(argv[2]), arguments);
    child.start();
    ready();
    return child.waitForExit().status;
}

int claim(int argc, char** argv)
{
    AppPaths::setDataDirectory(QString::fromLocal8Bit(argv[2]));
    std::list<TemporaryClaim> claims;
    for (int i = 3; i < argc; ++i) {
        QString path = QString::fromLocal8Bit(argv[i]);
        const bool folder = path.endsWith(QLatin1Char('/'));
        if (folder)
            path.chop(1);
        claims.emplace_back(path);
        QFile file(folder ? path + QStringLiteral("/part") : path);
        if (folder)
            QDir().mkpath(path);
        if (!file.open(QIODevice::WriteOnly) || file.write("half a file") < 0)
            return 1;
        if (!folder)
            claims.back().lockClaimedFile(); // as exports hold their working files
    }
    ready();
    for (;;)
        ::pause();
}

int engine(char** argv)
{
    AppPaths::setDataDirectory(QString::fromLocal8Bit(argv[2]));
    const QString stage = QString::fromLocal8Bit(argv[3]);
    const TemporaryClaim claim(stage);
    if (!QDir().mkpath(stage))
        return 1;
    EngineProcess runner;
    ready();
    try {
        runner.runEngine(QString::fromLocal8Bit(argv[4]), {}, stage, {}, &claim);
    } catch (const AppError& error) {
        std::fprintf(stderr, "%s\n", error.message().toLocal8Bit().constData());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && QLatin1String(argv[1]) == QLatin1String("run"))
        return run(argc, argv);
    if (argc >= 4 && QLatin1String(argv[1]) == QLatin1String("claim"))
        return claim(argc, argv);
    if (argc == 5 && QLatin1String(argv[1]) == QLatin1String("engine"))
        return engine(argv);
    std::fprintf(stderr, "usage: qm-test-host run PROGRAM [ARGUMENT...] | claim DATADIR PATH... | "
                         "engine DATADIR STAGE SCRIPT\n");
    return 2;
}
