/*
 * Converts menu commands to and from their names and sends them through the notification centre.
 * send() posts the raw value as a string, and from() turns a received notification back into a
 * command through fromRawValue(). The enum and the name table must keep the same order, because a
 * case's number is its index in the table.
 */
#include "views/AppCommand.h"

#include <QMetaType>

#include <utility>

namespace
{

// Raw values in declaration order; the names are the wire format between the menu
// and the views, so they are spelled out rather than derived.
constexpr std::array<const char*, AppCommand::caseCount> rawValues = {
    "openSong",       "searchYouTube", "exportAudio",       "playPause",      "returnToStart",
    "toggleLoop",     "showEditor",    "showStems",         "zoomIn",         "zoomOut",
    "zoomFit",        "separateWhole", "separateSelection", "openStemFolder", "stopSeparation",
    "serverSettings",
};

} // namespace

const std::array<AppCommand, AppCommand::caseCount>& AppCommand::allCases()
{
    static const std::array<AppCommand, caseCount> cases = []<size_t... index>(std::index_sequence<index...>)
    {
        // Expands to one element for each number from 0 to 15, so the list follows caseCount;
        // AppCommand has no default constructor with which to make the array first and fill it
        // later.
        return std::array<AppCommand, caseCount>{AppCommand(Case(index))...};
    }
    (std::make_index_sequence<caseCount>{});
    return cases;
}

std::optional<AppCommand> AppCommand::fromRawValue(const QString& raw)
{
    for (int i = 0; i < caseCount; ++i) {
        if (raw == QLatin1String(rawValues[size_t(i)]))
            return AppCommand(Case(i));
    }
    return std::nullopt;
}

QString AppCommand::rawValue() const
{
    return QString::fromLatin1(rawValues[size_t(value)]);
}

const QString& AppCommand::notification()
{
    static const QString name = QStringLiteral("Quillmarsh.AppCommand");
    return name;
}

void AppCommand::send() const
{
    NotificationCenter::defaultCenter().post(notification(), rawValue());
}

std::optional<AppCommand> AppCommand::from(const Notification& notification)
{
    if (!notification.object.isValid())
        return std::nullopt;
    // toString() would also convert a number to text, so other types are turned away first.
    if (notification.object.typeId() != QMetaType::QString)
        return std::nullopt;
    return fromRawValue(notification.object.toString());
}
