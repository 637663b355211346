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
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A save that was cut off leaves its working file "recent.json.XXXXXX"; one this old
// belongs to no save still running (a save takes milliseconds), in this copy of the
// program or another.
constexpr qint64 straySaveSeconds = 60;

// The entries of the list that decode. One damaged entry costs only itself: `damaged`
// is set, and the file it came from is kept aside at the next save. Throws AppError
// when the file is not a list at all.
QList<RecentSession> decode(const QByteArray& bytes, bool* damaged)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray())
        throw AppError(QStringLiteral("The recent list is damaged."));
    QList<RecentSession> entries;
    for (const QJsonValue& value : document.array()) {
        try {
            if (!value.isObject())
                throw AppError(QStringLiteral("The recent list is damaged."));
            entries.append(RecentSession::fromJson(value.toObject()));
        } catch (const AppError&) {
            *damaged = true;
        }
    }
    // Nothing usable in it: as good as no list.
    if (*damaged && entries.isEmpty())
        throw AppError(QStringLiteral("The recent list is damaged."));
    return entries;
}

// Working files of saves that a killed copy of the program never finished.
void removeStraySaves()
{
    const QDir folder(AppPaths::dataDirectory());
    static const QRegularExpression working(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(RecentSessions::fileName) + QStringLiteral("\\.[A-Za-z0-9]{6}")));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QFileInfo& entry : folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (working.match(entry.fileName()).hasMatch() && !entry.isSymLink() &&
            entry.lastModified().toUTC().secsTo(now) >= straySaveSeconds)
            QFile::remove(entry.filePath());
    }
}

// Writes `bytes` to `path` in one step: a working file beside it, synced, renamed over
// it. Gives the system's reason when a step fails ("No space left on device",
// "Read-only file system"); the old file is then as it was.
std::optional<QString> writeWhole(const QString& path, const QByteArray& bytes)
{
    QByteArray working = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(working.data(), O_CLOEXEC);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    int error = 0;
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0 && error == 0) {
        const ssize_t wrote = ::write(fd, data, size_t(left));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            error = wrote < 0 ? errno : ENOSPC;
            break;
        }
        data += wrote;
        left -= wrote;
    }
    if (error == 0 && ::fchmod(fd, 0644) != 0)
        error = errno;
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && std::rename(working.constData(), QFile::encodeName(path).constData()) != 0)
        error = errno;
    if (error == 0)
        return std::nullopt;
    ::unlink(working.constData());
    return QString::fromLocal8Bit(std::strerror(error));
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
    removeStraySaves();
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly)) {
        // A file that is there but cannot be read is as good as damaged.
        unreadableFileOnDisk = file.exists();
        list = seedFromStemSets();
        return;
    }
    QList<RecentSession> decoded;
    bool damaged = false;
    try {
        decoded = decode(file.readAll(), &damaged);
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
    // The entries that did not decode stay in the file, which is kept aside whole at
    // the next save.
    unreadableFileOnDisk = damaged;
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
    // The old file stays unless every step of the new one succeeds.
    const std::optional<QString> failure = writeWhole(filePath(), bytes);
    if (!failure) {
        setSaveError(QString());
        return;
    }
    setSaveError(QStringLiteral("Could not save the recent sessions. ") + *failure + QLatin1Char('.'));
}

void RecentSessions::setSaveError(const QString& text)
{
    if (text == lastSaveError)
        return;
    lastSaveError = text;
    emit saveErrorChanged();
}
