#pragma once

#include "separation/StemFileError.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

// One stem file whose exact contents are known in advance: its size in bytes and its
// checksum. Checks a file against that under advisory file locks, obtains a verified
// copy through download routes while other transfers of the same stem wait their
// turn, and installs it without ever leaving a half-written or wrong file in place.
// Beside these, `exportTo` saves any file to a place the user chose without ever
// overwriting a loaded stem.
//
// Failures are StemFileError unless a member says otherwise. Locks are flock(2)
// locks, so they hold between processes and between two opens in one process.
class StemFile
{
public:
    // Computes the checksum text of the open file, reading from the descriptor's
    // current position (0 when called) to the end. May throw.
    using Digest = std::function<QString(int fileDescriptor)>;
    // Writes the file to save at the given path. May throw.
    using Writer = std::function<void(const QString& temporaryPath)>;
    // Fetches one route into the part file; may resume what is there. May throw.
    using Fetch = std::function<void(const QString& route)>;
    using Action = std::function<void()>;

    StemFile(int64_t expectedBytes, QString sha256, Digest digest);

    // A digest of lower-case hexadecimal SHA-256 text, the form the transfer uses.
    static QString sha256Digest(int fileDescriptor);

    // Checks the file at `path` (never following a symbolic link) for its size, then
    // its checksum, under a shared lock; refuses at once when another party holds an
    // exclusive lock on it. Runs `then` while the checked file is still open and
    // locked; its errors pass through unchanged.
    // Any thread; blocks on the file system.
    void verify(const QString& path, const Action& then = {}) const;

    // Saves a file at `destination` by letting `write` fill a hidden temporary file
    // beside it, then renaming that into place. Refuses, before anything is written,
    // a destination that is one of `protecting` (the same inode, or the same path
    // once links are resolved): "Choose a different name or folder to keep the
    // loaded stem intact." Refuses a destination the user made read-only
    // (ChosenFile::checkReplaceable). A failed rename throws an AppError of the POSIX
    // domain; a writer's error passes through with the temporary file's name replaced
    // by the destination's. The temporary file never outlives the call (nor, through
    // a TemporaryClaim, a crash of the program).
    // Any thread; blocks while `write` runs, so keep it off the main thread.
    static void exportTo(const QString& destination, const QStringList& protecting, const Writer& write);

    // Makes sure a verified copy of this file sits at `target`, fetching it into
    // `part` (a file in the same folder) through `routes` in order when needed.
    // Transfers of the same target serialise on the lock file "." + target's name +
    // ".lock": a busy lock calls `waitingForLock` once, then is polled every 250 ms.
    // `checking` runs before each verification. A wrong target is replaced only by
    // a verified part, after a backup copy "<name>-previous-<UUID>.mp3". When every
    // route fails, the error text collects "route: reason" for each, joined with
    // blanks. A stop request ends the wait or the route loop with
    // AppError::cancelled().
    // A background thread; blocks for as long as the transfer takes.
    void obtain(const QString& part, const QString& target, const QStringList& routes,
                const Action& waitingForLock, const Action& checking, const Fetch& fetch,
                std::stop_token stop = {}) const;

    // A path the player can read for an already verified stem: the stem itself, or
    // the cached copy ".playback-" + digest + ".wav" beside it, decoded by `decode`
    // (source path, WAV destination path) when missing or unreadable.
    // A background thread; blocks while decoding.
    static QString playableURL(const QString& stem, const QString& digest,
                               const std::function<bool(const QString&)>& canRead,
                               const std::function<void(const QString& source, const QString& wav)>& decode);

    // The size in bytes of the regular file at `path` (a link is not followed), or
    // nothing for any other entry or none.
    // Any thread; blocks on the file system.
    static std::optional<int64_t> currentSize(const QString& path);

    // True when `path` is a regular file (not a symbolic link, even to a good stem) of
    // at least 45 bytes, of exactly `expected` bytes when that is given, that opens as
    // audio with at least one frame. Reads only the file's header; never throws,
    // reports nothing, changes nothing.
    // Any thread; blocks on the file system.
    static bool isValidStem(const QString& path, std::optional<int64_t> expected = std::nullopt);

private:
    void install(const QString& part, const QString& target) const;

    int64_t expectedBytes;
    QString checksum;
    Digest digest;
};
