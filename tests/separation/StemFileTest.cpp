/*
 * Checks the file handling behind a downloaded stem, using small byte strings in place of audio. A
 * record of size and SHA-256 digest decides whether a file is the right one, and obtain uses it to
 * accept an existing target, to judge a fetched part and to choose between a restart and an error.
 * Export and playback preparation are static helpers that make their result under a hidden name
 * beside its final place. Locks on files keep transfers and checks apart, so several tests hold
 * one open while another call runs. Failures are compared by their full text, and folders are
 * searched for leftovers afterwards.
 */
#include "separation/StemFile.h"
#include "platform/Sha256.h"
#include "support/FileFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/file.h>
#include <unistd.h>

namespace
{

// Starts with "RIFF" but is not playable audio. Verification looks at length and digest, so the
// content does not matter beyond being fixed.
const QByteArray stemBytes = "RIFF....WAVEfmt the stem's bytes, exactly as the server made them";

using fixtures::appendBytes;
using fixtures::readBytes;
using fixtures::writeBytes;

// Builds the record that matches these bytes exactly, with the real digest function. Tests that
// count digest calls or need a mismatch construct their own.
StemFile recordOf(const QByteArray& bytes)
{
    return StemFile(bytes.size(), Sha256::hex(bytes), &StemFile::sha256Digest);
}

// Runs `action` and gives the StemFileError it throws; fails the test when it throws
// nothing or something else.
std::optional<StemFileError> stemFileErrorOf(const std::function<void()>& action)
{
    // The error is returned by value so that the caller can inspect it after the action is over.
    // Callers assert that the optional is set before they read it.
    try {
        action();
    } catch (const StemFileError& error) {
        return error;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected error: " << error.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "no error";
    return std::nullopt;
}

// Files whose name starts with `prefix` in `folder`, hidden ones included.
QStringList filesStartingWith(const QString& folder, const QString& prefix)
{
    // QDir::System adds entries such as broken symbolic links, which would otherwise escape a
    // search for leftovers.
    return QDir(folder).entryList({prefix + "*"}, QDir::Files | QDir::Hidden | QDir::System);
}

// Gives each test its own folder, deleted with the fixture. An alias is enough for a suite with no
// further state, as with StemFileVerify; the others derive from it.
class TempFolder : public ::testing::Test
{
protected:
    QString path(const QString& name) const { return QDir(folder.path()).filePath(name); }
    QTemporaryDir folder;
};

// ---- verify ----

using StemFileVerify = TempFolder;

TEST_F(StemFileVerify, AcceptsTheExactFileAndRunsTheActionWhileItIsShareLocked)
{
    // A known SHA-256 vector, so the digest is the real algorithm in its usual text form.
    writeBytes(path("abc.mp3"), "abc");
    const StemFile record(3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                          &StemFile::sha256Digest);

    bool exclusiveRefused = false;
    record.verify(path("abc.mp3"), [&] {
        // flock belongs to the open file description, so a second open conflicts with verify's
        // lock even within one process. LOCK_NB is essential: this code runs while verify holds
        // its lock, and a blocking request would wait for itself forever.
        const int other = ::open(QFile::encodeName(path("abc.mp3")).constData(), O_RDONLY);
        exclusiveRefused = ::flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(other);
    });
    EXPECT_TRUE(exclusiveRefused);
}

TEST_F(StemFileVerify, NamesEachFailureAndWhetherTheBytesAreToBlame)
{
    writeBytes(path("Vocals.mp3"), stemBytes);
    ASSERT_TRUE(QFile::link(path("Vocals.mp3"), path("Link.mp3")));
    QDir(folder.path()).mkdir("Folder.mp3");
    int digestCalls = 0;
    // Counts the calls and then computes the real digest. The count shows which failures are found
    // before the whole file has to be read.
    auto counted = [&](int fd) {
        ++digestCalls;
        return StemFile::sha256Digest(fd);
    };
    const QString good = Sha256::hex(stemBytes);

    // The flag wrongBytes separates content that was read and found wrong from a file that could
    // not be judged at all.
    struct Case {
        const char* what;
        QString file;
        StemFile record;
        QString text;
        bool wrongBytes;
        int digestCalls;
    };
    // The cases follow the order of the checks: opening, file type, length, digest. ELOOP is what
    // open gives for a symbolic link it was told not to follow. A length mismatch is settled
    // without a digest, hence 0 calls. The upper-case digest stands for the same value but still
    // fails, because the comparison is of exact text.
    const Case cases[] = {
        {"a symbolic link is not followed", "Link.mp3", StemFile(stemBytes.size(), good, counted),
         QString("Cannot open Link.mp3 for verification (%1).").arg(ELOOP), false, 0},
        {"a missing file", "Gone.mp3", StemFile(stemBytes.size(), good, counted),
         QString("Cannot open Gone.mp3 for verification (%1).").arg(ENOENT), false, 0},
        {"a folder", "Folder.mp3", StemFile(stemBytes.size(), good, counted),
         "The stem is not a readable regular file.", false, 0},
        {"one byte short", "Vocals.mp3", StemFile(stemBytes.size() + 1, good, counted),
         QString("Received %1 of %2 bytes.").arg(stemBytes.size()).arg(stemBytes.size() + 1), true, 0},
        {"a checksum differing in letter case", "Vocals.mp3",
         StemFile(stemBytes.size(), good.toUpper(), counted),
         "The complete file's SHA-256 checksum differs from the GPU's original.", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The records hold copies of the counting function that all refer to this one variable, so
        // it starts again at zero for each case.
        digestCalls = 0;
        const auto error = stemFileErrorOf([&] { c.record.verify(path(c.file)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(), c.text);
        EXPECT_EQ(error->wrongBytes(), c.wrongBytes);
        EXPECT_EQ(digestCalls, c.digestCalls);
    }
}

TEST_F(StemFileVerify, RefusesAFileThatAnotherOpenHoldsExclusively)
{
    writeBytes(path("Drums.wav"), stemBytes);
    // This separate open plays the part of another transfer. Verify must give up at once here, as
    // the lock is not released until the test closes the file.
    const int writer = ::open(QFile::encodeName(path("Drums.wav")).constData(), O_RDWR);
    ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);

    const auto error = stemFileErrorOf([&] { recordOf(stemBytes).verify(path("Drums.wav")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "Another transfer is writing this stem.");
    // The bytes on disk are in fact right; a busy file says nothing about its content.
    EXPECT_FALSE(error->wrongBytes());

    ::close(writer); // releases the lock
    EXPECT_NO_THROW(recordOf(stemBytes).verify(path("Drums.wav")));
}

// ---- export ----

class StemFileExport : public TempFolder
{
protected:
    void SetUp() override
    {
        QDir(folder.path()).mkdir("set");
        QDir(folder.path()).mkdir("out");
        writeBytes(loaded(), stemBytes);
    }
    QString loaded() const { return path("set/Vocals.mp3"); }
    // Looks in both folders because the temporary is made beside the destination, and some
    // destinations here lie in "set" or lead into it.
    QStringList exportLeftovers() const
    {
        return filesStartingWith(path("out"), ".Gorvane-export-") +
               filesStartingWith(path("set"), ".Gorvane-export-");
    }
};

TEST_F(StemFileExport, RefusesEveryPathThatLeadsToALoadedStem)
{
    ASSERT_TRUE(QFile::link(loaded(), path("out/Link.mp3")));
    // A hard link has no target to resolve: it is a second, equal name for the same file.
    // Comparing resolved paths would miss it, so the file's identity has to be compared.
    ASSERT_EQ(
        ::link(QFile::encodeName(loaded()).constData(), QFile::encodeName(path("out/Hard.mp3")).constData()),
        0);
    ASSERT_TRUE(QFile::link(path("set"), path("out/set-link")));

    const QString destinations[] = {
        loaded(),
        path("out/../set/Vocals.mp3"),
        path("out/Link.mp3"),
        path("out/Hard.mp3"),
        path("out/set-link/Vocals.mp3"),
    };
    for (const QString& destination : destinations) {
        SCOPED_TRACE(destination.toStdString());
        bool wrote = false;
        const auto error = stemFileErrorOf([&] {
            // The loaded stem comes second in the protected list, behind a path that does not
            // exist. The missing file must neither stop the search nor hide the match after it.
            StemFile::exportTo(destination, {path("set/Bass.mp3"), loaded()},
                               [&](const QString&) { wrote = true; });
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(), "Choose a different name or folder to keep the loaded stem intact.");
        // The writer is not called, so the refusal comes before any time is spent on a copy or a
        // render.
        EXPECT_FALSE(wrote);
    }
    EXPECT_EQ(readBytes(loaded()), stemBytes);
    EXPECT_EQ(readBytes(path("out/Hard.mp3")), stemBytes);
    EXPECT_TRUE(exportLeftovers().isEmpty());
}

TEST_F(StemFileExport, WritesThroughAHiddenTemporaryBesideTheDestination)
{
    // An existing file that is not a loaded stem may be replaced.
    writeBytes(path("out/Song - Vocals.mp3"), "an older export");
    QString written;
    StemFile::exportTo(path("out/Song - Vocals.mp3"), {loaded()}, [&](const QString& temporary) {
        written = temporary;
        // QFile::copy refuses to overwrite, so its success also shows that the temporary does not
        // exist yet when the writer is called. The writer has to create it.
        ASSERT_TRUE(QFile::copy(loaded(), temporary));
    });

    // Sharing the destination's folder keeps the final rename within one file system, where it
    // replaces the old file in a single step.
    EXPECT_EQ(QFileInfo(written).absolutePath(), path("out"));
    // The UUID makes a clash between exports unlikely, and the destination's extension is kept for
    // writers that choose a format by it.
    EXPECT_TRUE(QRegularExpression(R"(^\.Gorvane-export-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\.mp3$)")
                    .match(QFileInfo(written).fileName())
                    .hasMatch())
        << written.toStdString();
    EXPECT_EQ(readBytes(path("out/Song - Vocals.mp3")), stemBytes);
    EXPECT_TRUE(exportLeftovers().isEmpty());
}

TEST_F(StemFileExport, AFailingWriterOrRenameLeavesNothingBehind)
{
    try {
        StemFile::exportTo(path("out/New.wav"), {loaded()}, [](const QString& temporary) {
            // The temporary already has content when the writer throws, so exportTo must remove it
            // and pass the writer's own error on unchanged.
            writeBytes(temporary, "half a file");
            throw AppError("The render failed.");
        });
        ADD_FAILURE() << "no error";
    } catch (const AppError& error) {
        EXPECT_EQ(error.message(), "The render failed.");
    }
    EXPECT_FALSE(QFileInfo::exists(path("out/New.wav")));

    // A folder with contents in the way: the rename fails with the system's error.
    QDir(folder.path()).mkpath("out/Taken.wav/inside");
    // Here the writer succeeds and the failure comes afterwards, so cleaning up just around the
    // writer would not be enough. A file cannot be renamed over a folder, which gives EISDIR.
    try {
        StemFile::exportTo(path("out/Taken.wav"), {loaded()},
                           [](const QString& temporary) { writeBytes(temporary, stemBytes); });
        ADD_FAILURE() << "no error";
    } catch (const AppError& error) {
        EXPECT_EQ(error.domain(), AppError::posixDomain);
        EXPECT_EQ(error.code(), EISDIR);
    }
    EXPECT_TRUE(exportLeftovers().isEmpty());
}

// ---- obtain ----

class StemFileObtain : public TempFolder
{
protected:
    // The fetch fills the part file, and the target name appears once the bytes have been
    // verified. Both lie in one folder.
    QString target() const { return path("Vocals.wav"); }
    QString part() const { return path("Vocals.wav.part"); }

    // A fetch that appends the next prepared answer to the part file, as a resuming
    // download would; an answer of "!" fails the route instead.
    StemFile::Fetch fetchAnswering(QList<QByteArray> answers)
    {
        // The answers sit behind a shared pointer because a StemFile::Fetch may be copied and the
        // lambda's captures are const; copies then draw from the same queue.
        return
            [this, answers = std::make_shared<QList<QByteArray>>(std::move(answers))](const QString& route) {
                // Noted before the answer is looked at, so that failed attempts are counted as
                // well.
                fetched.append(route);
                // When the answers run out the route fails, so an unexpected extra fetch shows up
                // as an error and in the list of routes.
                const QByteArray answer = answers->isEmpty() ? QByteArray("!") : answers->takeFirst();
                if (answer == "!")
                    throw AppError("The route " + route + " is down.");
                // Appending is what makes the restart tests work: old bytes stay in front unless
                // obtain removes the part first.
                appendBytes(part(), answer);
            };
    }

    QStringList fetched;
    const StemFile record = recordOf(stemBytes);
};

TEST_F(StemFileObtain, KeepsAValidTargetWithoutFetching)
{
    writeBytes(target(), stemBytes);
    // A valid target ends the call before the part is considered, so even an unusable leftover is
    // neither resumed nor deleted.
    writeBytes(part(), "stale");
    int checks = 0;
    record.obtain(
        part(), target(), {"a"}, {}, [&] { ++checks; }, fetchAnswering({stemBytes}));
    EXPECT_TRUE(fetched.isEmpty());
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(readBytes(part()), "stale");
    // The lock file stays after the transfer. Its name is the target's with a dot in front and
    // ".lock" behind.
    EXPECT_TRUE(QFileInfo::exists(path(".Vocals.wav.lock")));
    // Qt keeps permissions as hex digits for owner, current user, group and others, so the mask
    // 0x7777 keeps all four. Mode 0600 appears as 0x6600, because the current user is also the
    // owner.
    EXPECT_EQ(QFileInfo(path(".Vocals.wav.lock")).permissions() & 0x7777,
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
}

TEST_F(StemFileObtain, TriesRoutesInOrderAndCollectsTheirFailures)
{
    record.obtain(part(), target(), {"direct", "mirror"}, {}, {}, fetchAnswering({"!", stemBytes}));
    EXPECT_EQ(fetched, QStringList({"direct", "mirror"}));
    EXPECT_EQ(readBytes(target()), stemBytes);
    EXPECT_FALSE(QFileInfo::exists(part()));

    // With the verified target still in place, obtain would return without trying a route.
    QFile::remove(target());
    fetched.clear();
    const auto error = stemFileErrorOf([&] {
        record.obtain(part(), target(), {"direct", "mirror"}, {}, {}, fetchAnswering({"!", "!"}));
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "direct: The route direct is down. mirror: The route mirror is down.");
    // No route delivered anything, so there are no bytes to blame.
    EXPECT_FALSE(error->wrongBytes());

    const auto none =
        stemFileErrorOf([&] { record.obtain(part(), target(), {}, {}, {}, fetchAnswering({})); });
    // Without routes there is no failure to quote, so the kind carries the meaning and the text is
    // empty.
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind(), StemFileError::Kind::unavailable);
    EXPECT_EQ(none->message(), "");
}

TEST_F(StemFileObtain, RestartsAWronglyResumedPartOnceFromTheBeginning)
{
    // The leftover "xyz" plus a full stem of 65 bytes makes 68, so the text reads "Received 68 of
    // 65 bytes." Too many bytes are reported in the same form as too few.
    const QString shortText =
        QString("Received %1 of %2 bytes.").arg(stemBytes.size() + 3).arg(stemBytes.size());

    // A leftover part from another stem: resuming onto it gives wrong bytes, the fresh
    // download from the beginning gives the right ones.
    writeBytes(part(), "xyz");
    // The second answer can only verify if the 68-byte part was thrown away before the repeated
    // fetch.
    record.obtain(part(), target(), {"direct"}, {}, {}, fetchAnswering({stemBytes, stemBytes}));
    EXPECT_EQ(fetched, QStringList({"direct", "direct"}));
    EXPECT_EQ(readBytes(target()), stemBytes);

    // Wrong again from the beginning: both attempts are reported, and no third one.
    QFile::remove(target());
    fetched.clear();
    writeBytes(part(), "xyz");
    QByteArray corrupt = stemBytes;
    // Changing one byte keeps the length right, so the size check passes and the digest has to
    // find the difference.
    corrupt[0] = 'X';
    const auto error = stemFileErrorOf([&] {
        // The third answer would be correct. It stays unused, which shows that the restart happens
        // once per route and not until something fits.
        record.obtain(part(), target(), {"direct"}, {}, {}, fetchAnswering({stemBytes, corrupt, stemBytes}));
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(fetched, QStringList({"direct", "direct"}));
    EXPECT_EQ(error->message(),
              "direct: " + shortText +
                  " direct: The complete file's SHA-256 checksum differs from the GPU's original.");
    EXPECT_FALSE(QFileInfo::exists(part()));
    EXPECT_FALSE(QFileInfo::exists(target()));

    // Without a part to resume, a wrong download is not retried.
    fetched.clear();
    // Neither a part nor a target is left at this point, so the download already started from the
    // beginning and repeating it would gain nothing.
    EXPECT_TRUE(stemFileErrorOf([&] {
        record.obtain(part(), target(), {"direct"}, {}, {}, fetchAnswering({corrupt, stemBytes}));
    }));
    EXPECT_EQ(fetched, QStringList({"direct"}));
}

TEST_F(StemFileObtain, ReplacesAWrongTargetAfterKeepingABackup)
{
    writeBytes(target(), "an older, different stem");
    // The old target fails verification, so a fetch takes place; its content is moved aside under
    // a new name and not lost.
    record.obtain(part(), target(), {"direct"}, {}, {}, fetchAnswering({stemBytes}));

    EXPECT_EQ(readBytes(target()), stemBytes);
    EXPECT_FALSE(QFileInfo::exists(part()));
    const QStringList backups = filesStartingWith(folder.path(), "Vocals-previous-");
    ASSERT_EQ(backups.size(), 1);
    EXPECT_TRUE(QRegularExpression(R"(^Vocals-previous-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\.mp3$)")
                    .match(backups.first())
                    .hasMatch())
        << backups.first().toStdString();
    EXPECT_EQ(readBytes(path(backups.first())), "an older, different stem");
}

TEST_F(StemFileObtain, ASecondTransferWaitsForTheLockAndCanBeCancelled)
{
    // The promises fix the order of events between threads without sleeping: the first transfer
    // reports that it is fetching, and therefore holds the lock, then stays there until it is
    // released.
    std::promise<void> firstFetching, releaseFirst;
    auto release = releaseFirst.get_future().share();
    auto first = std::async(std::launch::async, [&] {
        record.obtain(part(), target(), {"direct"}, {}, {}, [&](const QString&) {
            firstFetching.set_value();
            release.wait();
            writeBytes(part(), stemBytes);
        });
    });
    firstFetching.get_future().wait();

    // One waiter gives up when asked to.
    std::stop_source stop;
    // Set from the callback that obtain runs when it has to wait for the lock. Stopping after this
    // signal tests a cancel during the wait and not one before the start.
    std::promise<void> cancelledWaiting;
    auto cancelled = std::async(std::launch::async, [&] {
        record.obtain(
            part(), target(), {"direct"}, [&] { cancelledWaiting.set_value(); }, {}, [](const QString&) {},
            stop.get_token());
    });
    cancelledWaiting.get_future().wait();
    stop.request_stop();
    // get() rethrows what the other thread threw. Avoid fatal assertions before releaseFirst is
    // set: returning early would block in the destructor of the first future, which waits for a
    // transfer that is never released.
    try {
        cancelled.get();
        ADD_FAILURE() << "no error";
    } catch (const AppError& error) {
        EXPECT_TRUE(error.isCancellation());
    }

    // The other is told once, then finds the first one's verified stem.
    std::atomic<int> waits = 0;
    std::promise<void> secondWaiting;
    int secondFetches = 0;
    auto second = std::async(std::launch::async, [&] {
        record.obtain(
            part(), target(), {"direct"},
            [&] {
                // A second call would also make set_value throw, and that error would surface in
                // second.get(). The counter is atomic because another thread changes it, while
                // secondFetches is read after get() has synchronised the two.
                ++waits;
                secondWaiting.set_value();
            },
            {}, [&](const QString&) { ++secondFetches; });
    });
    // Releasing the first transfer sooner could let the second find the lock free, and it would
    // never report a wait.
    secondWaiting.get_future().wait();
    releaseFirst.set_value();
    EXPECT_NO_THROW(first.get());
    EXPECT_NO_THROW(second.get());
    EXPECT_EQ(waits, 1);
    // After getting the lock, obtain looks at the target again before it fetches.
    EXPECT_EQ(secondFetches, 0);
    EXPECT_EQ(readBytes(target()), stemBytes);
}

// ---- playable copy and size ----

class StemFilePlayable : public TempFolder
{
protected:
    QString stem() const { return path("Vocals.wv"); }
    // The cached copy is hidden beside the stem and named after the digest, so a stem with other
    // content gets another copy.
    QString cached() const { return path(".playback-abc123.wav"); }
    // Readable means: the file exists and starts like a WAV file.
    std::function<bool(const QString&)> canRead = [](const QString& file) {
        return readBytes(file).startsWith("RIFF");
    };
    int decodes = 0;
    // The returned decoder writes the given bytes as its output, so a test picks readable or
    // unreadable results by their first four characters. It uses the fixture and must not outlive
    // it.
    std::function<void(const QString&, const QString&)> decodeTo(QByteArray bytes)
    {
        return [this, bytes](const QString& source, const QString& wav) {
            EXPECT_EQ(source, stem());
            ++decodes;
            writeBytes(wav, bytes);
        };
    }
};

TEST_F(StemFilePlayable, UsesTheStemOrTheCachedCopyBeforeDecoding)
{
    writeBytes(stem(), "RIFF readable as it is");
    EXPECT_EQ(StemFile::playableURL(stem(), "abc123", canRead, decodeTo("RIFF")), stem());

    writeBytes(stem(), "wvpk packed");
    writeBytes(cached(), "RIFF decoded earlier");
    // The order is the stem itself, then the cached copy, then a decode. The counter proves that
    // the first two lookups never reached the decoder.
    EXPECT_EQ(StemFile::playableURL(stem(), "abc123", canRead, decodeTo("RIFF")), cached());
    EXPECT_EQ(decodes, 0);

    // An unreadable cached copy is replaced by a fresh decode.
    writeBytes(cached(), "garbage");
    EXPECT_EQ(StemFile::playableURL(stem(), "abc123", canRead, decodeTo("RIFF fresh")), cached());
    EXPECT_EQ(readBytes(cached()), "RIFF fresh");
    QFile::remove(cached());
    EXPECT_EQ(StemFile::playableURL(stem(), "abc123", canRead, decodeTo("RIFF new")), cached());
    EXPECT_EQ(readBytes(cached()), "RIFF new");
    // One decode replaced the garbage and one the removed copy.
    EXPECT_EQ(decodes, 2);
    EXPECT_EQ(filesStartingWith(folder.path(), ".playback-"), QStringList({".playback-abc123.wav"}));
}

TEST_F(StemFilePlayable, FailsWithTheStemNameWhenPreparationFails)
{
    writeBytes(stem(), "wvpk packed");
    const QString prefix = "Vocals.wv was downloaded and its checksum matched. Playback preparation failed. ";
    struct Case {
        QString digest;
        std::function<void(const QString&, const QString&)> decode;
        QString reason;
    };
    // The stem is unreadable and no copy is cached, so preparation has to go on to the digest's
    // name and the decoder. In the last case the decoder would succeed, which leaves the name
    // check as the cause of failure.
    const Case cases[] = {
        {"abc123", decodeTo("not audio"), "The local decoder produced unreadable audio."},
        {"abc123", [](const QString&, const QString&) { throw AppError("The decoder crashed."); },
         "The decoder crashed."},
        // The checksum text comes from the transfer's manifest: it may not lead elsewhere.
        {"../../elsewhere", decodeTo("RIFF"), "The checksum text is not a valid file name."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason.toStdString());
        const auto error =
            stemFileErrorOf([&] { StemFile::playableURL(stem(), c.digest, canRead, c.decode); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(), prefix + c.reason);
        // An unreadable result must not stay behind under the cached name or a temporary one.
        EXPECT_TRUE(filesStartingWith(folder.path(), ".playback-").isEmpty());
    }
}

TEST_F(TempFolder, CurrentSizeCountsOnlyRegularFiles)
{
    writeBytes(path("Bass.mp3"), stemBytes);
    ASSERT_TRUE(QFile::link(path("Bass.mp3"), path("Link.mp3")));
    EXPECT_EQ(StemFile::currentSize(path("Bass.mp3")), stemBytes.size());
    // The link leads to a regular file and still has no size: the entry itself is examined,
    // without following it. This agrees with verify, which refuses links as well.
    EXPECT_EQ(StemFile::currentSize(path("Link.mp3")), std::nullopt);
    EXPECT_EQ(StemFile::currentSize(folder.path()), std::nullopt);
    EXPECT_EQ(StemFile::currentSize(path("Gone.mp3")), std::nullopt);
}

} // namespace
