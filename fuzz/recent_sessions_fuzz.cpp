// The recent list as read from "recent.json" at start-up, with the practice states
// and mixes nested in it. A list that does not decode must leave an empty or seeded
// list, never a crash.
#include "FuzzInput.h"

#include "audio/RecentSessions.h"
#include "platform/AppPaths.h"

#include <QDir>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const QDir dir(fuzzinput::folder().path());
    dir.mkpath(QStringLiteral("data"));
    dir.mkpath(QStringLiteral("downloads/stems"));
    AppPaths::setDataDirectory(dir.filePath(QStringLiteral("data")));
    AppPaths::setDownloadsDirectory(dir.filePath(QStringLiteral("downloads")));
    AppPaths::setStemsDirectory(dir.filePath(QStringLiteral("downloads/stems")));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzinput::writeFile(QStringLiteral("data/") + RecentSessions::fileName, data, size);
    const RecentSessions sessions;
    for (const RecentSession& entry : sessions.items()) {
        // Every entry must hold up to being shown and written back.
        (void)entry.toJson();
        (void)entry.title.size();
    }
    return 0;
}
