/*
 * Runs StemCloud::receiveFile against a test store and checks the returned size and path, the
 * files left on disk and the progress lines. Each StemReceive test starts from one generated MP3,
 * puts it in the store or plants a partial file where the case needs it, and runs the call on a
 * separate thread whose error is carried back. The order of the recorded lines shows which routes
 * were tried and from which offset. The remaining tests need no store: they cover the playback
 * check, the MP3 decoder and the refusal of unusable stem names.
 */
#include "S3rverTest.h"

#include "cloud/StemCloud.h"
#include "platform/Sha256.h"
#include "separation/CloudFailure.h"
#include "separation/StemFile.h"
#include "support/AudioFixtures.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace
{

// A file that cannot be opened reads as empty, so a comparison with the expected MP3 fails instead
// of ending the test.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed assertion here leaves only this helper; the calling test goes on. The QFile destructor
// closes the file, so the bytes are on disk before the caller's next step.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The updates of one receiveFile call as readable lines: phases as their text, the
// counts as "start N" and "saved N".
struct Updates {
    // Guards the appends. The tests read lines without it, which holds because they do so after
    // joining the thread that ran receiveFile.
    std::mutex mutex;
    QStringList lines;
    // The returned lambda keeps a pointer to this object, so an Updates must outlive the download
    // it records.
    StemCloud::DownloadUpdate callback()
    {
        return [this](const StemDownloadUpdate& update) {
            const std::lock_guard lock(mutex);
            switch (update.kind) {
            case StemDownloadUpdate::Kind::phase:
                lines << update.text;
                break;
            case StemDownloadUpdate::Kind::startingOffset:
                lines << QStringLiteral("start %1").arg(update.count);
                break;
            case StemDownloadUpdate::Kind::saved:
                lines << QStringLiteral("saved %1").arg(update.count);
                break;
            }
        };
    }
    // Without the sampled sizes, whose number depends on timing.
    QStringList withoutSaved() const { return lines.filter(QRegularExpression("^(?!saved )")); }
};

class StemReceive : public cloudtest::S3rverTest
{
protected:
    void SetUp() override
    {
        S3rverTest::SetUp();
        // A skip in the base SetUp returns only from that function, so this one has to stop by
        // itself.
        if (IsSkipped())
            return;
        const QString wav = fixtures::write(dir.filePath("src.wav"), fixtures::sine(440, 1.0));
        mp3 = fileBytes(fixtures::toMp3(wav, dir.filePath("src.mp3")));
        // The resume tests plant the first 1000 bytes, so the size has to be well above that for
        // the part to be incomplete.
        ASSERT_GT(mp3.size(), 2000);
        asset.format = StemAsset::Format::mp3;
        asset.bytes = mp3.size();
        asset.sha256 = Sha256::hex(mp3);
        // Size and checksum above are taken from the very bytes the tests upload, so a complete
        // download passes verification.
        target = dir.filePath("stems/Bass.mp3");
        // QFile creates no folders, so planting a partial file needs this one to exist.
        ASSERT_TRUE(QDir().mkpath(dir.filePath("stems")));
        // Has to match the name receiveFile builds from stem name and checksum: for a checksum
        // "abc" it would be ".bass-abc.partial.mp3". With another name the planted part would not
        // be found and the resume test would see "start 0".
        part = dir.filePath("stems/.bass-" + *asset.sha256 + ".partial.mp3");
    }

    // receiveFile on a background thread, as its callers run it; rethrows its error.
    std::pair<int64_t, QString> receive(const StemCloud& client, Updates& updates,
                                        const std::optional<QUrl>& mirror = std::nullopt,
                                        std::stop_token stop = {})
    {
        std::pair<int64_t, QString> result;
        std::exception_ptr error;
        // The exception is caught inside the thread because one that escapes a thread function
        // ends the process. The join comes before result and error are read, so the captured
        // locals are neither shared nor out of scope.
        std::thread([&] {
            try {
                result = client.receiveFile("bass", "job1", target, std::nullopt, asset, mirror,
                                            updates.callback(), stop);
            } catch (...) {
                error = std::current_exception();
            }
        }).join();
        if (error)
            std::rethrow_exception(error);
        return result;
    }

    QTemporaryDir dir;
    QByteArray mp3;
    StemAsset asset;
    QString target;
    QString part;
};

TEST_F(StemReceive, FetchesAnMp3FromStorageAndKeepsAVerifiedTargetWithoutFetchingAgain)
{
    ASSERT_EQ(cloudtest::putObject(cloud, "job1", "bass.mp3", mp3), 200);
    Updates first;
    const auto [bytes, playable] = receive(cloud, first);
    EXPECT_EQ(bytes, mp3.size());
    EXPECT_EQ(fileBytes(target), mp3);
    // Both outcomes are right: the target itself if the audio reader takes the MP3, or a decoded
    // copy with the ".playback-" prefix if it does not.
    EXPECT_TRUE(playable == target || QFileInfo(playable).fileName().startsWith(".playback-"))
        << playable.toStdString();
    EXPECT_FALSE(QFile::exists(part));
    ASSERT_GE(first.lines.size(), 2);
    EXPECT_EQ(first.lines.mid(0, 2), QStringList({"start 0", "Connecting to storage"}));
    // How many sizes are sampled varies, but the full size has to be among them.
    EXPECT_TRUE(first.lines.contains(QStringLiteral("saved %1").arg(mp3.size())));
    EXPECT_EQ(first.lines.last(), "Opening the verified audio for playback");

    // The target from the first call is still there and matches its checksum, so neither a "start"
    // nor a "Connecting" line may appear.
    Updates second;
    EXPECT_EQ(receive(cloud, second).first, mp3.size());
    EXPECT_EQ(second.lines,
              QStringList({"Checking the saved file", "Opening the verified audio for playback"}));
}

TEST_F(StemReceive, ResumesAPartFileLeftByAnEarlierRun)
{
    ASSERT_EQ(cloudtest::putObject(cloud, "job1", "bass.mp3", mp3), 200);
    // A true prefix of the object: the download adds the rest behind it, and comparing the whole
    // target below proves the two pieces join without a gap or overlap.
    writeBytes(part, mp3.left(1000));
    Updates updates;
    receive(cloud, updates);
    // value(0) gives an empty string for an empty list, where an index would be out of range.
    EXPECT_EQ(updates.lines.value(0), "start 1000");
    EXPECT_EQ(fileBytes(target), mp3);
}

TEST_F(StemReceive, TriesTheMirrorFirstAndFallsThroughTheRoutesInOrder)
{
    ASSERT_EQ(cloudtest::putObject(cloud, "job1", "bass.mp3", mp3), 200);
    // A mirror without the object answers 404, so the signed storage route brings the stem.
    const QUrl missing("https://" + store.hostAndPort() + "/" + volume + "/gorvane/job1/missing.mp3");
    Updates updates;
    receive(cloud, updates, missing);
    // Each route reports its own offset. The failed mirror left no bytes to resume, so storage
    // starts at 0 as well.
    EXPECT_EQ(updates.withoutSaved().mid(0, 4),
              QStringList({"start 0", "Connecting to mirror", "start 0", "Connecting to storage"}))
        << updates.lines.join(" | ").toStdString();
    EXPECT_EQ(fileBytes(target), mp3);

    // A mirror that has it is the only route used.
    ASSERT_TRUE(QFile::remove(target));
    const QUrl mirror("https://" + store.hostAndPort() + "/" + volume + "/gorvane/job1/bass.mp3");
    Updates direct;
    receive(cloud, direct, mirror);
    EXPECT_EQ(direct.withoutSaved(),
              QStringList({"start 0", "Connecting to mirror", "Checking the saved file",
                           "Opening the verified audio for playback"}));
    EXPECT_EQ(fileBytes(target), mp3);
}

TEST_F(StemReceive, ARefusedStorageRouteGoesOnToTheDownloadServiceAndEveryFailureIsListed)
{
    // Unknown keys: the store answers 403. The download service lies on a port nobody serves.
    const StemCloud refused(CloudCredentials{"api", "NOBODY", "NOBODY"},
                            {store.hostAndPort(), volume, "https://127.0.0.1:9"});
    Updates updates;
    try {
        receive(refused, updates);
        ADD_FAILURE() << "no failure";
    } catch (const AppError& error) {
        // One error has to name both routes, not just the last one that failed.
        EXPECT_TRUE(error.message().contains("Storage")) << error.message().toStdString();
        EXPECT_TRUE(error.message().contains("Download service")) << error.message().toStdString();
    }
    // The pattern keeps the lines that announce a route and drops offsets and other phases.
    EXPECT_EQ(updates.withoutSaved().filter(QRegularExpression("^(Connecting|Requesting)")),
              QStringList({"Connecting to storage", "Requesting audio from the download service"}));
    EXPECT_FALSE(QFile::exists(target));
}

TEST_F(StemReceive, AStopRequestEndsTheRouteLoopAndKeepsThePartFile)
{
    ASSERT_EQ(cloudtest::putObject(cloud, "job1", "bass.mp3", mp3), 200);
    writeBytes(part, mp3.left(1000));
    std::stop_source stop;
    Updates updates;
    // receive() offers no place to act on an update, so this test wraps the recorder and runs the
    // thread itself.
    const StemCloud::DownloadUpdate record = updates.callback();
    std::pair<int64_t, QString> result;
    std::exception_ptr error;
    std::thread([&] {
        try {
            result = cloud.receiveFile(
                "bass", "job1", target, std::nullopt, asset, std::nullopt,
                [&](const StemDownloadUpdate& update) {
                    record(update);
                    // Stopping from within the callback fixes the moment: the storage route has
                    // been announced, whatever the speed of the transfer.
                    if (update.text == "Connecting to storage")
                        stop.request_stop();
                },
                stop.get_token());
        } catch (...) {
            error = std::current_exception();
        }
    }).join();
    // Fatal, because rethrowing a null exception_ptr is undefined.
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const AppError& failure) {
        EXPECT_TRUE(failure.isCancellation()) << failure.message().toStdString();
    }
    // A cancellation must not count as a failed route, which would lead on to the next one.
    EXPECT_FALSE(updates.lines.contains("Requesting audio from the download service"));
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_TRUE(QFile::exists(part));
}

TEST_F(StemReceive, AnMp3WithoutChecksumIsRefusedBeforeAnyTransfer)
{
    // Without a checksum an MP3 could not be verified; the empty update list below shows that no
    // route was begun.
    asset.sha256.reset();
    Updates updates;
    try {
        receive(cloud, updates);
        ADD_FAILURE() << "no failure";
    } catch (const CloudFailure& failure) {
        EXPECT_EQ(failure.detail(), "The GPU did not supply the MP3 checksum.");
    }
    EXPECT_TRUE(updates.lines.isEmpty());
}

TEST(StemPlayback, ReadsWhatTheAudioReaderReadsAndDecodesAnMp3ToFloatWav)
{
    QTemporaryDir dir;
    const QString wav = fixtures::write(dir.filePath("a.wav"), fixtures::sine(440, 0.5));
    const QString mp3 = fixtures::toMp3(wav, dir.filePath("a.mp3"));
    const QString junk = dir.filePath("junk.mp3");
    // A file that exists but holds no audio, as opposed to the missing "none.mp3" below.
    writeBytes(junk, QByteArray(4096, 'x'));
    EXPECT_TRUE(StemCloud::canPlay(wav));
    EXPECT_FALSE(StemCloud::canPlay(junk));
    EXPECT_FALSE(StemCloud::canPlay(dir.filePath("none.mp3")));

    const QString decoded = dir.filePath("decoded.wav");
    StemCloud::decodeMP3(mp3, decoded);
    EXPECT_TRUE(StemCloud::canPlay(decoded));
    try {
        StemCloud::decodeMP3(junk, dir.filePath("junk.wav"));
        ADD_FAILURE() << "no failure";
    } catch (const CloudFailure& failure) {
        EXPECT_EQ(failure.detail(), "The local decoder could not read the MP3.");
    }
    // An MP3 the read test refuses is played from its decoded copy.
    const QString copy = StemFile::playableURL(
        mp3, "abc", [&](const QString& path) { return path != mp3 && StemCloud::canPlay(path); },
        StemCloud::decodeMP3);
    EXPECT_NE(copy, mp3);
    EXPECT_TRUE(StemCloud::canPlay(copy));
}

} // namespace

// The stem name goes into a file name beside the target and into the object's key:
// one that is not a plain word is refused before anything is fetched or written.
TEST(StemReceiveNames, NamesThatAreNotPlainWordsAreRefused)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir().mkpath(dir.filePath("stems")));
    // Nothing listens on the discard port: a request that went out would fail otherwise.
    const StemCloud cloud(CloudCredentials{"api", "AK", "SK"}, {"127.0.0.1:9", "vol1234567"});
    StemAsset mp3;
    mp3.format = StemAsset::Format::mp3;
    mp3.bytes = 1000;
    mp3.sha256 = QString(64, 'a');
    // Covers path separators, dots, an empty name, white space, a non-ASCII letter, excess length
    // and an embedded null. The trailing newline matters because "$" in a regular expression also
    // matches just before it; the null would cut the name to "bass" in C string functions.
    const QString hostile[] = {QStringLiteral("../../escape"),
                               QStringLiteral(".."),
                               QStringLiteral(""),
                               QStringLiteral("a/b"),
                               QStringLiteral("bass.mp3"),
                               QStringLiteral("bass\n"),
                               QStringLiteral("b ass"),
                               QStringLiteral("bäss"),
                               QString(65, u'a'),
                               QStringLiteral("bass") + QChar(0)};
    for (const QString& name : hostile) {
        // Each name runs with and without an asset, so the refusal cannot depend on the MP3
        // branch.
        for (const std::optional<StemAsset>& asset :
             {std::optional<StemAsset>(mp3), std::optional<StemAsset>()}) {
            // Stays in place if the call returns normally, so a name that was accepted fails the
            // comparison.
            std::string failure = "(none)";
            std::thread([&] {
                try {
                    cloud.receiveFile(name, "job1", dir.filePath("stems/Stem.wav"), 1000, asset, std::nullopt,
                                      [](const StemDownloadUpdate&) {});
                } catch (const std::exception& error) {
                    failure = error.what();
                }
            }).join();
            EXPECT_EQ(failure, "The stem name is not valid.") << name.toStdString();
        }
    }
    // Hidden entries are listed too, since partial and playback files begin with a dot.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"stems"});
    EXPECT_TRUE(QDir(dir.filePath("stems")).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}
