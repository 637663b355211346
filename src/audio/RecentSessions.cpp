#include "audio/RecentSessions.h"

#include "audio/SongName.h"
#include "audio/StemPractice.h"
#include "platform/AppError.h"
#include "platform/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <algorithm>
#include <cstdio>

namespace
{

QList<RecentSession> decode(const QByteArray& bytes)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray())
        throw AppError(QStringLiteral("The recent list is damaged."));
    QList<RecentSession> entries;
    for (const QJsonValue& value : document.array()) {
        if (!value.isObject())
            throw AppError(QStringLiteral("The recent list is damaged."));
        entries.append(RecentSession::fromJson(value.toObject()));
    }
    return entries;
}

// Drops a copy prefix from the title and points the song at the unprefixed
// download; an entry without a song finds it in the downloads folder by its title.
RecentSession tidy(RecentSession entry)
{
    entry.title = SongName::clean(entry.title);
    if (entry.songPath) {
        entry.songPath = SongName::locate(*entry.songPath);
    } else if (!entry.title.isEmpty()) {
        // Joined as text: QDir::filePath would take a title that reads as an absolute
        // path as it stands and look outside the downloads folder.
        const QString candidate = AppPaths::downloadsDirectory() + QLatin1Char('/') + entry.title;
        if (QFileInfo::exists(candidate))
            entry.songPath = candidate;
    }
    return entry;
}

// Only the newest few sets are looked at, so a long-used stems folder costs the
// same as a new one.
QList<RecentSession> seedFromStemSets()
{
    QFileInfoList folders;
    // Without QDir::Hidden, staging folders (leading dot) never show up.
    for (const QFileInfo& info :
         QDir(AppPaths::stemsDirectory()).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (info.isDir() && !info.isSymLink())
            folders.append(info);
    }
    const auto modified = [](const QFileInfo& info) {
        const QDateTime date = info.lastModified();
        return date.isValid() ? date.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
    };
    std::stable_sort(folders.begin(), folders.end(),
                     [&](const QFileInfo& a, const QFileInfo& b) { return modified(a) > modified(b); });
    if (folders.size() > RecentSessions::seedLimit)
        folders.resize(RecentSessions::seedLimit);

    QList<RecentSession> entries;
    for (const QFileInfo& folder : folders) {
        const QDir dir(folder.filePath());
        QString extension;
        for (const QString& candidate : {QStringLiteral("mp3"), QStringLiteral("wav")}) {
            if (QFileInfo::exists(dir.filePath(QStringLiteral("Vocals.") + candidate))) {
                extension = candidate;
                break;
            }
        }
        if (extension.isEmpty())
            continue;
        const std::optional<StemPractice> record = StemPractice::read(folder.filePath());

        RecentSession entry;
        entry.title = record && !record->song().isEmpty() ? record->song() : folder.fileName();
        if (record)
            entry.songPath = record->sourcePath;
        entry.stemFolder = folder.filePath();
        entry.stemCount = QFileInfo::exists(dir.filePath(QStringLiteral("Guitar.") + extension)) ? 6 : 4;
        entry.showStems = true;
        const QDateTime date = folder.lastModified();
        entry.lastUsed = date.isValid() ? date.toUTC() : QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
        if (record)
            entry.mix = MixState(PracticeState(record->originalBPM(), record->targetBPM(),
                                               record->semitones(), record->fineCents()));
        entries.append(entry);
    }
    return entries;
}

} // namespace

RecentSessions::RecentSessions(Clock clock, QObject* parent)
    : QObject(parent), clock(clock ? std::move(clock) : Clock(&QDateTime::currentDateTimeUtc))
{
    load();
}

RecentSessions& RecentSessions::shared()
{
    // Lives until the process ends, past the application object.
    static RecentSessions* const store = new RecentSessions();
    return *store;
}

QString RecentSessions::filePath()
{
    return QDir(AppPaths::dataDirectory()).filePath(fileName);
}

void RecentSessions::upsert(const std::optional<QString>& song, const std::optional<QString>& stems,
                            bool touch, const Change& change)
{
    QList<RecentSession> updated = list;
    const auto found = std::find_if(updated.begin(), updated.end(),
                                    [&](const RecentSession& e) { return e.matches(song, stems); });
    RecentSession entry;
    qsizetype place = 0;
    if (found != updated.end()) {
        entry = *found;
        const qsizetype oldPlace = found - updated.begin();
        updated.erase(found);
        place = touch ? 0 : oldPlace;
    } else {
        entry.songPath = song;
        entry.stemFolder = stems;
    }

    const RecentSession before = entry;
    if (change)
        change(entry);
    if (touch)
        entry.lastUsed = clock();
    updated.insert(place, entry);

    if (entry.songPath && entry.stemFolder) {
        updated.removeIf([&](const RecentSession& other) {
            return other.id != entry.id && !other.songPath && other.stemFolder &&
                   RecentSession::samePath(*other.stemFolder, *entry.stemFolder);
        });
    }
    if (updated.size() > capacity)
        updated.resize(capacity);

    if (updated == list && entry == before)
        return;
    publish(std::move(updated));
    save();
}

void RecentSessions::remove(const RecentSession& entry)
{
    QList<RecentSession> updated = list;
    updated.removeIf([&](const RecentSession& e) { return e.id == entry.id; });
    publish(std::move(updated));
    save();
}

void RecentSessions::publish(QList<RecentSession> updated)
{
    list = std::move(updated);
    emit itemsChanged();
}

void RecentSessions::load()
{
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly)) {
        // A file that is there but cannot be read is as good as damaged.
        unreadableFileOnDisk = file.exists();
        list = seedFromStemSets();
        return;
    }
    QList<RecentSession> decoded;
    try {
        decoded = decode(file.readAll());
    } catch (const AppError&) {
        unreadableFileOnDisk = true;
        list = seedFromStemSets();
        return;
    }
    QList<RecentSession> tidied;
    tidied.reserve(decoded.size());
    for (const RecentSession& entry : decoded)
        tidied.append(tidy(entry));
    list = tidied;
    if (tidied != decoded)
        save();
}

void RecentSessions::keepUnreadableFile()
{
    const QString path = filePath();
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
        unreadableFileOnDisk = false;
        return;
    }
    // An older kept file is never replaced: each damaged list gets a name of its own.
    QString kept = path + keptSuffix;
    for (int n = 2; QFileInfo::exists(kept) || QFileInfo(kept).isSymLink(); ++n)
        kept = path + keptSuffix + QStringLiteral("-") + QString::number(n);
    if (std::rename(QFile::encodeName(path).constData(), QFile::encodeName(kept).constData()) == 0)
        unreadableFileOnDisk = false;
}

void RecentSessions::save()
{
    QJsonArray array;
    try {
        for (const RecentSession& entry : std::as_const(list))
            array.append(entry.toJson());
    } catch (const AppError&) {
        // A number that is not finite would not read back; the file keeps the last good list.
        return;
    }
    const QByteArray bytes = QJsonDocument(array).toJson(QJsonDocument::Indented);
    QDir().mkpath(AppPaths::dataDirectory());
    if (unreadableFileOnDisk) {
        keepUnreadableFile();
        if (unreadableFileOnDisk)
            return; // never overwrite what could not be kept
    }
    // QSaveFile::write() only fills a buffer, and a commit after a failed flush has
    // been seen to replace the file with an empty one: every step is checked, and the
    // old file stays unless all of them succeed.
    QSaveFile file(filePath());
    const bool saved = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush() &&
                       file.error() == QFileDevice::NoError && file.commit();
    if (saved) {
        setSaveError(QString());
        return;
    }
    const QString reason = file.errorString();
    file.cancelWriting();
    setSaveError(QStringLiteral("Could not save the recent sessions. ") + reason + QLatin1Char('.'));
}

void RecentSessions::setSaveError(const QString& text)
{
    if (text == lastSaveError)
        return;
    lastSaveError = text;
    emit saveErrorChanged();
}
