#pragma once

#include "audio/RecentSession.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

// The recent list: what the user practised, newest first, kept in "recent.json" in
// the program's data folder. Each save replaces the file in one step. When the file
// is missing or does not decode, the list is seeded from the newest stem sets in
// the stems folder; a file that does not decode is first kept beside it as
// "recent.json.unreadable" so that the next save cannot destroy it. A save that
// cannot be written whole (a full disk) leaves the old file and sets `saveError`.
//
// Main thread only. Every operation is synchronous and does small file I/O.
class RecentSessions : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<RecentSession> items READ items NOTIFY itemsChanged)
    Q_PROPERTY(QString saveError READ saveError NOTIFY saveErrorChanged)

public:
    using Clock = std::function<QDateTime()>;
    using Change = std::function<void(RecentSession&)>;

    static constexpr int capacity = 15; // entries kept after an upsert
    static constexpr int seedLimit = 8; // stem sets looked at when seeding
    static inline const QString fileName = QStringLiteral("recent.json");
    static inline const QString keptSuffix = QStringLiteral(".unreadable");

    // Loads the list from AppPaths::dataDirectory(). `clock` dates the entries that
    // upsert touches (the system clock by default).
    explicit RecentSessions(Clock clock = {}, QObject* parent = nullptr);

    // The one store of the process, made on first use.
    static RecentSessions& shared();

    const QList<RecentSession>& items() const { return list; }

    // Why the latest save failed, for the window to show in place; empty once a save
    // succeeds. A failed save keeps the file as it was (the list stays in memory).
    const QString& saveError() const { return lastSaveError; }

    // Finds the entry that `song` or `stems` names (RecentSession::matches; the first
    // match in list order wins) or makes a new one with these paths, lets `change`
    // edit it and puts it back: at the front, dated now, when `touch` is true; at its
    // old place, undated, when false (a new entry always goes to the front). An entry
    // that has both a song and a stem folder absorbs the stems-only entries of the same
    // folder. Keeps `capacity` entries, then publishes and saves unless nothing changed.
    void upsert(const std::optional<QString>& song, const std::optional<QString>& stems, bool touch,
                const Change& change);
    void upsert(const std::optional<QString>& song, const std::optional<QString>& stems, const Change& change)
    {
        upsert(song, stems, true, change);
    }

    // Removes every entry with `entry`'s id, publishes and saves. Never touches the
    // song or the stem files.
    void remove(const RecentSession& entry);

    // The file the list is kept in.
    static QString filePath();

signals:
    void itemsChanged();
    void saveErrorChanged();

private:
    void load();
    void save();
    void publish(QList<RecentSession> updated);
    // Moves an undecodable file aside before its first overwrite.
    void keepUnreadableFile();
    void setSaveError(const QString& text);

    Clock clock;
    QList<RecentSession> list;
    bool unreadableFileOnDisk = false;
    QString lastSaveError;
};
