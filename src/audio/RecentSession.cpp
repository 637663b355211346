/*
 * Answers what the recent list asks of one entry: whether its files are still there, what its
 * second line and age say, whether given paths mean it, and how it goes to JSON and back. The
 * summary combines the file checks with one of the two stored practice states, while the age needs
 * only lastUsed and the given time. Reading throws at the first bad member, and RecentSessions
 * then drops that entry alone.
 */
#include "audio/RecentSession.h"

#include "audio/GorvaneTime.h"
#include "audio/JsonFields.h"
#include "audio/PrintfText.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QStringList>
#include <cmath>

namespace
{

const QString idKey = QStringLiteral("id");
const QString titleKey = QStringLiteral("title");
const QString songPathKey = QStringLiteral("songPath");
const QString stemFolderKey = QStringLiteral("stemFolder");
const QString stemCountKey = QStringLiteral("stemCount");
const QString showStemsKey = QStringLiteral("showStems");
const QString lastUsedKey = QStringLiteral("lastUsed");
const QString songKey = QStringLiteral("song");
const QString songVolumeKey = QStringLiteral("songVolume");
const QString mixKey = QStringLiteral("mix");

const QString separator = QStringLiteral("  ·  ");

constexpr double minuteSeconds = 60;
constexpr double hourSeconds = 3600;
constexpr double daySeconds = 86400;
constexpr double weekSeconds = 604800;

// Internet date-time with whole seconds only: a fraction of a second is a record
// this program did not write, and it fails the file like any other damage.
const QRegularExpression& internetDateTime()
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})$"));
    return pattern;
}

const QRegularExpression& uuidText()
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    return pattern;
}

QString fineCentsText(double cents)
{
    // Rounding comes first so that the whole-number test sees the value to be printed: 4.98
    // becomes 5 and reads "+5 cents", 12.34 becomes 12.3 and reads "+12.3 cents".
    const double tenths = std::round(cents * 10) / 10;
    const bool whole = tenths == std::trunc(tenths);
    return (whole ? printfText("%+.0f", tenths) : printfText("%+.1f", tenths)) + QStringLiteral(" cents");
}

} // namespace

bool RecentSession::songExists() const
{
    return songPath && QFileInfo::exists(*songPath);
}

bool RecentSession::stemsExist() const
{
    return stemFolder && QFileInfo(*stemFolder).isDir();
}

QString RecentSession::summary() const
{
    if (!canOpen())
        return QStringLiteral("File not found");
    const bool stems = stemsExist();
    QStringList parts;
    if (stems)
        parts << QString::number(stemCount) + QStringLiteral(" stems");

    // The player last shown decides: the mix when showStems is set, otherwise the song. If that
    // state was never saved, the other one stands in.
    std::optional<PracticeState> state;
    if (showStems && mix)
        state = mix->practice;
    else if (song)
        state = song;
    else if (mix)
        state = mix->practice;

    bool changed = false;
    // An invalid state is treated like none, which keeps a zero sourceBPM out of the division
    // below.
    if (state && state->isValid()) {
        if (std::abs(state->targetBPM - state->sourceBPM) >= 0.05) {
            parts << printfText("%.0f BPM (%.0f%%)", state->targetBPM,
                                state->targetBPM / state->sourceBPM * 100);
            changed = true;
        }
        if (state->semitones != 0) {
            parts << printfText("%+.0f st", state->semitones);
            changed = true;
        }
        // A smaller offset rounds to zero tenths: 0.04 would read "+0 cents".
        if (std::abs(state->fineCents) >= 0.05) {
            parts << fineCentsText(state->fineCents);
            changed = true;
        }
        if (state->loopEnabled && state->loopStart && state->loopEnd) {
            parts << QStringLiteral("Loop ") + gorvaneTime(*state->loopStart, false) + QStringLiteral("–") +
                         gorvaneTime(*state->loopEnd, false);
            changed = true;
        }
    }
    // The stem count is no change, so `parts` being filled cannot decide this; an untouched set of
    // four reads as its count followed by "original tempo and key".
    if (!changed)
        parts << (stems ? QStringLiteral("original tempo and key") : QStringLiteral("no changes"));
    return parts.join(separator);
}

QString RecentSession::when(const QDateTime& now) const
{
    // A lastUsed later than `now` gives a negative age and reads "just now". The casts below drop
    // fractions, so 119 seconds is "1 min ago".
    const double age = double(lastUsed.msecsTo(now)) / 1000.0;
    if (age < minuteSeconds)
        return QStringLiteral("just now");
    if (age < hourSeconds)
        return QString::number(qint64(age / minuteSeconds)) + QStringLiteral(" min ago");
    if (age < daySeconds)
        return QString::number(qint64(age / hourSeconds)) + QStringLiteral(" hr ago");
    if (age < 2 * daySeconds)
        return QStringLiteral("yesterday");
    const QDateTime local = lastUsed.toLocalTime();
    // Stopping short of seven days keeps the weekday unambiguous, since a full week back would
    // carry today's name.
    if (age < weekSeconds)
        return QLocale().toString(local, QStringLiteral("dddd"));
    return QLocale().toString(local, QStringLiteral("MMM d"));
}

bool RecentSession::matches(const std::optional<QString>& song, const std::optional<QString>& stems) const
{
    // A different song path does not rule the entry out, as the stem folder is still compared. A
    // path absent on either side matches nothing.
    if (song && songPath && samePath(*song, *songPath))
        return true;
    return stems && stemFolder && samePath(*stems, *stemFolder);
}

bool RecentSession::samePath(const QString& a, const QString& b)
{
    const auto standard = [](const QString& path) {
        // Works on the text alone, so entries whose files are gone still match, and a symbolic
        // link differs from its target. From /home/u, "a/../b.wav" becomes "/home/u/b.wav".
        return QDir::cleanPath(QDir::current().absoluteFilePath(path));
    };
    return standard(a) == standard(b);
}

QJsonObject RecentSession::toJson() const
{
    using JsonFields::finiteNumber;
    // Qt::ISODate drops milliseconds and ends a UTC time in Z, a form internetDateTime() accepts.
    // A time of 12:00:05.700 comes back as 12:00:05, so an entry can differ from its reread copy.
    QJsonObject object{
        {idKey, id.toString(QUuid::WithoutBraces)},
        {titleKey, title},
        {stemCountKey, finiteNumber(double(stemCount))},
        {showStemsKey, showStems},
        {lastUsedKey, lastUsed.toUTC().toString(Qt::ISODate)},
        {songVolumeKey, finiteNumber(songVolume)},
    };
    if (songPath)
        object.insert(songPathKey, *songPath);
    if (stemFolder)
        object.insert(stemFolderKey, *stemFolder);
    if (song)
        object.insert(songKey, song->toJson());
    if (mix)
        object.insert(mixKey, mix->toJson());
    return object;
}

RecentSession RecentSession::fromJson(const QJsonObject& object)
{
    using namespace JsonFields;
    RecentSession entry;
    const QString idText = requireString(object, idKey);
    // QUuid::fromString returns a null id for malformed text instead of failing. Without this
    // test, damaged entries would share that id, and RecentSessions::remove deletes by id.
    if (!uuidText().match(idText).hasMatch())
        failDecode(idKey);
    entry.id = QUuid::fromString(idText);
    entry.title = requireString(object, titleKey);
    entry.songPath = optionalString(object, songPathKey);
    entry.stemFolder = optionalString(object, stemFolderKey);
    const double count = requireNumber(object, stemCountKey);
    // Must precede the cast, which is undefined for a double beyond the range of qint64. 4.5 fails
    // the first test, 1e300 the second.
    if (count != std::trunc(count) || std::abs(count) > 9007199254740992.0) // exact in a double
        failDecode(stemCountKey);
    entry.stemCount = qint64(count);
    entry.showStems = requireBool(object, showStemsKey);
    const QString dateText = requireString(object, lastUsedKey);
    if (!internetDateTime().match(dateText).hasMatch())
        failDecode(lastUsedKey);
    entry.lastUsed = QDateTime::fromString(dateText, Qt::ISODate).toUTC();
    // The pattern checks only the shape: a month of 13 passes it and is caught here.
    if (!entry.lastUsed.isValid())
        failDecode(lastUsedKey);
    if (const auto state = optionalObject(object, songKey))
        entry.song = PracticeState::fromJson(*state);
    entry.songVolume = requireNumber(object, songVolumeKey);
    if (const auto state = optionalObject(object, mixKey))
        entry.mix = MixState::fromJson(*state);
    return entry;
}
