#pragma once

#include "views/NotificationCenter.h"

#include <QHashFunctions>
#include <QString>

#include <array>
#include <optional>

// A menu command. Menu items never call the views that act on them: they post the
// command's raw value on the default notification centre under the name
// notification(), and every view on screen that owns the command acts on it (see
// AppCommandListener). A command no shown view owns has no effect.
//
// A value type; its raw value is the case name, exactly as written below.
class AppCommand
{
public:
    // In declaration order; the number of a case is its position here.
    enum Case {
        openSong,
        searchYouTube,
        exportAudio,
        playPause,
        returnToStart,
        toggleLoop,
        showEditor,
        showStems,
        zoomIn,
        zoomOut,
        zoomFit,
        separateWhole,
        separateSelection,
        openStemFolder,
        stopSeparation,
        serverSettings,
    };
    static constexpr int caseCount = 16;

    constexpr AppCommand(Case value) : value(value) {}
    constexpr operator Case() const { return value; }
    constexpr bool operator==(const AppCommand&) const = default;

    // Every case, in declaration order.
    static const std::array<AppCommand, caseCount>& allCases();

    // The case whose raw value equals `raw` exactly (case-sensitive, no trimming);
    // nothing for any other string, the empty one included.
    static std::optional<AppCommand> fromRawValue(const QString& raw);

    // The case name ("zoomIn").
    QString rawValue() const;

    // "Quillmarsh.AppCommand", the name every command is posted under.
    static const QString& notification();

    // Posts this command on the default centre: name notification(), object the raw
    // value as a string. Main thread; the listeners have run when it returns.
    void send() const;

    // The command a received notification carries: nothing without an object or
    // with an object that is not a string, else fromRawValue() of the string. The
    // notification's name is not looked at; listeners subscribe to the one name.
    static std::optional<AppCommand> from(const Notification& notification);

private:
    Case value;
};

// A command hashes as its raw value.
inline size_t qHash(AppCommand command, size_t seed = 0)
{
    return qHash(command.rawValue(), seed);
}
