#pragma once

#include <QString>
#include <QStringList>

// A note, kept while it lives, that this process owns a temporary file or folder of
// the program's own (an export's hidden file beside the user's file, a render in the
// temporary folder, a separation's staging folder). When the process dies before it
// could tidy up — killed, crashed, the power gone — the note outlives it, and the
// next start removes what it names with removeAbandoned().
//
// Each note is a small file in the folder "Unfinished" of the program's data folder,
// holding the path, and locked (flock) by its owner for as long as the claim lives.
// The kernel drops the lock when the owner dies, so an unlocked note is an abandoned
// one while a locked note belongs to a process still at work (another copy of the
// program, say) and is left alone.
//
// A note that cannot be written (the data folder on a full disk) costs nothing but the
// clean-up: the claim then does nothing. Make the claim before the path is created,
// and let it go after the path is removed or moved into place.
//
// Any thread; one claim is used by one thread at a time.
class TemporaryClaim
{
public:
    explicit TemporaryClaim(const QString& path);
    // Drops the note; never touches the claimed path.
    ~TemporaryClaim();
    TemporaryClaim(const TemporaryClaim&) = delete;
    TemporaryClaim& operator=(const TemporaryClaim&) = delete;

    const QString& path() const { return claimed; }

    // The descriptor that holds the note's lock, or -1 when the note could not be
    // written. A helper working on the path may hold it too (ChildProcess::stopAfterOurDeath),
    // so the claim stays alive for as long as that helper does, even past our death.
    int lockDescriptor() const { return descriptor; }

    // Removes everything named by an abandoned note (a folder with its contents; a
    // link itself, never what it points to) and the notes themselves. Returns the
    // paths it removed. Blocks on the file system; run it once at start.
    static QStringList removeAbandoned();

    // The paths of notes whose owners are still alive, this process's included.
    static QStringList claimedPaths();

    // Locks the claimed file itself (once it exists) for as long as the claim lives,
    // so that a start that finds it by its name, without a note to go by (a note
    // cannot be written on a full disk), sees that it is still being written. Writers
    // that replace its contents by name keep the lock; one that replaces the file by
    // a rename would lose it. Does nothing when the file is not there.
    void lockClaimedFile();

    // Removes the regular file `path` when nobody holds the lock of lockClaimedFile()
    // on it: what a claim left behind when its owner died. True when it was removed.
    // Never follows a link.
    static bool removeIfUnlocked(const QString& path);

    // The folder of the notes.
    static QString notesDirectory();

private:
    QString claimed;
    QString note;
    int descriptor = -1;
    int fileLock = -1; // the claimed file itself, from lockClaimedFile()
};
