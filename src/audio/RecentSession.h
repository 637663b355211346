#pragma once

#include "audio/MixState.h"
#include "audio/PracticeState.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <optional>

// One entry of the recent list: a song, a stem set, or a song with its stem set,
// with both players' settings as they were last saved. Created with every member
// left out, an entry has a fresh id, no paths, no states, a song volume of 0.8 and
// is dated now.
//
// Pure value type; any thread. The derived values (`songExists`, `stemsExist`,
// `canOpen`, `summary`) ask the file system every time and may block briefly.
struct RecentSession {
    QUuid id = QUuid::createUuid();
    QString title;
    std::optional<QString> songPath;
    std::optional<QString> stemFolder;
    qint64 stemCount = 0;   // 4 or 6 for a stem set
    bool showStems = false; // last shown in the stems studio rather than the song editor
    QDateTime lastUsed = QDateTime::currentDateTimeUtc();
    std::optional<PracticeState> song;
    double songVolume = 0.8; // linear
    std::optional<MixState> mix;

    // Something exists at `songPath`.
    bool songExists() const;
    // `stemFolder` names an existing folder.
    bool stemsExist() const;
    bool canOpen() const { return songExists() || stemsExist(); }

    // The second line of the recent list: stem count, tempo, transposition, fine
    // tuning and loop, or what is true when nothing was changed.
    QString summary() const;

    // The age of the entry at `now` ("just now", "5 min ago", "yesterday", a weekday
    // or a date in the user's locale and time zone).
    QString when(const QDateTime& now) const;
    QString when() const { return when(QDateTime::currentDateTimeUtc()); }

    // True when `song` names this entry's song, or else when `stems` names this
    // entry's stem folder (see samePath).
    bool matches(const std::optional<QString>& song, const std::optional<QString>& stems) const;

    // Two paths name the same file when their absolute forms, with "." and ".."
    // resolved, are equal letter for letter: file names on this system are case
    // sensitive, so "Song.wav" and "song.wav" are different songs.
    static bool samePath(const QString& a, const QString& b);

    // Dates are written as UTC with whole seconds; absent optionals are left out.
    // Throws AppError when a number is not finite.
    QJsonObject toJson() const;

    // Throws AppError when a required member is missing or mistyped, the id is not a
    // UUID, or the date is not an internet date-time with whole seconds.
    static RecentSession fromJson(const QJsonObject& object);

    friend bool operator==(const RecentSession&, const RecentSession&) = default;
};
