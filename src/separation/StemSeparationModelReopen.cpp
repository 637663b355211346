#include "separation/StemSeparationModel.h"

#include "platform/AppPaths.h"
#include "separation/StemSetFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace
{

// The set folders of the stems folder, newest first. Staging folders are hidden and
// never listed; a link is never followed, even to a good set. Where the file system
// keeps no creation time, the modification time stands in for it: a set folder is
// written once, when its separation finishes, so the newest set still comes first.
// Any thread; reads the folder listing.
QStringList setFoldersNewestFirst(const QString& stemsFolder)
{
    static const QRegularExpression setName(
        QRegularExpression::anchoredPattern(QStringLiteral("(Local-[0-9a-fA-F-]{36}|[a-f0-9]{32})")));
    struct Candidate {
        QString path;
        QDateTime created;
    };
    std::vector<Candidate> kept;
    const QFileInfoList entries =
        QDir(stemsFolder).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (!setName.match(entry.fileName()).hasMatch() || entry.isSymLink() || !entry.isDir())
            continue;
        QDateTime created = entry.birthTime();
        if (!created.isValid())
            created = entry.lastModified();
        kept.push_back({entry.filePath(), created});
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Candidate& a, const Candidate& b) { return a.created > b.created; });
    QStringList folders;
    for (const Candidate& candidate : kept)
        folders.append(candidate.path);
    return folders;
}

} // namespace

std::optional<StemSeparationModel::FoundSet> StemSeparationModel::findSet(const QString& folder,
                                                                          QString* shortStem)
{
    // A passage's stems are as long as the passage; a whole song's as long as their longest.
    std::optional<double> songSeconds;
    if (const std::optional<StemPractice> practice = StemPractice::read(folder)) {
        if (const std::optional<StemPractice::Range> passage = practice->selection())
            songSeconds = passage->end - passage->start;
    }
    for (const QString& ext : {QStringLiteral("mp3"), QStringLiteral("wav")}) {
        const std::optional<QStringList> found = StemSetFiles::savedNames(folder, ext);
        if (!found)
            continue;
        // A set counts as complete only when every stem plays the song's length: a
        // stem cut off (a full disk, a copy stopped half-way) keeps a good header.
        const std::optional<QString> cut = StemSetFiles::shortStem(folder, *found, ext, songSeconds);
        if (!cut)
            return FoundSet{ext, *found};
        if (shortStem && shortStem->isEmpty())
            *shortStem = *cut;
    }
    return std::nullopt;
}

void StemSeparationModel::resetSet()
{
    supersedeLaunchRestore();
    player->reset();
    setExportMessage(QString());
    cancelWaveformTasks();
    setOverviews({});
    setWaveformErrors({});
    setStemFiles({});
    setStemErrors({});
    setTransferPhases({});
    setCompletedStems(0);
    setOutputFolder(QString());
}

bool StemSeparationModel::openSet(const QString& folder)
{
    if (isWorking || preparing)
        return false;
    // Even a set that fails to open is the user's choice: the older set found at
    // launch must not replace its message afterwards.
    supersedeLaunchRestore();
    QString shortStem;
    const std::optional<FoundSet> found = findSet(folder, &shortStem);
    if (!found) {
        QString text = QStringLiteral("That stem set is missing some of its tracks.");
        if (!shortStem.isEmpty())
            text += QLatin1Char(' ') + StemSetFiles::shortStemText(shortStem);
        setMessage(text);
        return false;
    }
    resetSet();
    usePractice(StemPractice::read(folder));
    publishLocal(folder, found->ext, found->names);
    if (!errors.isEmpty())
        return false;
    const QMap<QString, QString> trackErrors = player->trackErrors();
    return std::none_of(found->names.begin(), found->names.end(),
                        [&](const QString& name) { return trackErrors.contains(name); });
}

void StemSeparationModel::restoreOnLaunch()
{
    if (restoredOnLaunch)
        return;
    // Set first, so a restore that finds nothing or fails is not tried again.
    restoredOnLaunch = true;

    // A stems folder full of sets is read off the main thread; the window shows
    // meanwhile.
    const Task task = std::make_shared<std::stop_source>();
    launchRestore = task;
    analysisPool.start([this, task, stemsFolder = AppPaths::stemsDirectory()] {
        for (const QString& folder : setFoldersNewestFirst(stemsFolder)) {
            if (task->stop_requested())
                return;
            const std::optional<FoundSet> found = findSet(folder);
            if (!found)
                continue;
            const std::optional<StemPractice> practice = StemPractice::read(folder);
            QMetaObject::invokeMethod(
                this,
                [this, task, folder, found = *found, practice] {
                    // A set the user opened, reset or started meanwhile wins over the
                    // old one, even when that action failed.
                    if (task->stop_requested() || isWorking || preparing || !files.isEmpty())
                        return;
                    launchRestore.reset();
                    usePractice(practice);
                    publishLocal(folder, found.ext, found.names);
                },
                Qt::QueuedConnection);
            return;
        }
    });
}

void StemSeparationModel::supersedeLaunchRestore()
{
    cancel(launchRestore);
    launchRestore.reset();
}
