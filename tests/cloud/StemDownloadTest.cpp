/*
 * Runs StemCloud downloads from end to end against local servers and checks the file, the reported
 * counts and the failure text. The StemDownload tests first store an object and then fetch it on a
 * background thread, whose exceptions are carried back to the test. Each refusal is also checked
 * for what it leaves in the folder, since a failed download must not leave a transfer file or
 * touch an existing target. A scripted server supplies the stalled and unmeasured replies, and a
 * table covers which mirror addresses are accepted.
 */
#include "S3rverTest.h"

#include "cloud/StemCloud.h"
#include "platform/AudioFile.h"
#include "platform/Sha256.h"
#include "separation/CloudFailure.h"
#include "support/AudioFixtures.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <thread>

namespace
{

const QString volume = QStringLiteral("vol1234567");

// A file that can't be opened reads as empty, so a comparison with real content then fails and
// needs no check of its own.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs `work` on a background thread, as the session's callers do, and rethrows what it threw.
template <typename Work> void inBackground(Work work)
{
    // An exception that leaves a thread's function ends the whole process, so it is stored here
    // and thrown again on the test's thread.
    std::exception_ptr error;
    // The join belongs to the same statement, so the captured references outlive the thread, and
    // the error is read after the thread has ended.
    std::thread([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
    }).join();
    if (error)
        std::rethrow_exception(error);
}

// The failure text of `work`, or "(none)".
template <typename Work> std::string failureOf(Work work)
{
    // Catches AppError and nothing else. Another kind of exception passes through and fails the
    // test, so it can't be mistaken for an expected text.
    try {
        inBackground(work);
    } catch (const AppError& error) {
        return error.message().toStdString();
    }
    return "(none)";
}

class StemDownload : public cloudtest::S3rverTest
{
protected:
    // Nothing but the target (and what the test put there) may remain.
    QStringList transferFiles() const
    {
        // The names start with a dot, so without the Hidden filter the list would be empty on Unix
        // and the leftover checks would pass without testing anything.
        return QDir(dir.path()).entryList({".transfer-*"}, QDir::Files | QDir::Hidden | QDir::System);
    }

    // The optional values stay unset unless a test gives them, which lets a test turn on one check
    // at a time.
    StemAsset asset(StemAsset::Format format, int64_t bytes, std::optional<int64_t> frames = std::nullopt,
                    std::optional<QString> sha = std::nullopt)
    {
        StemAsset value;
        value.format = format;
        value.bytes = bytes;
        value.frames = frames;
        value.sha256 = sha;
        return value;
    }

    QTemporaryDir dir;
};

TEST_F(StemDownload, BringsAWavStemToItsTargetAndReportsEachNewCountOnce)
{
    const QByteArray wav = fileBytes(fixtures::write(dir.filePath("src.wav"), fixtures::sine(440, 0.5)));
    // The result is the HTTP status of the upload. Stopping unless it is 200 keeps a failed setup
    // from looking like a failed download.
    ASSERT_EQ(cloudtest::putObject(cloud, "job1", "bass.wav", wav), 200);
    const QString target = dir.filePath("Bass.wav");
    std::vector<int64_t> counts;
    int64_t size = 0;
    // The thread has been joined when this returns, so size and counts are read after the download
    // has ended.
    inBackground([&] {
        size = cloud.download("bass", "job1", target, std::nullopt, asset(StemAsset::Format::wav, wav.size()),
                              [&](int64_t count) { counts.push_back(count); });
    });
    EXPECT_EQ(size, wav.size());
    EXPECT_EQ(fileBytes(target), wav);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.front(), 0);
    // Looks for equal neighbours, so it finds a count reported twice in a row.
    EXPECT_TRUE(std::adjacent_find(counts.begin(), counts.end()) == counts.end()) << "a count came twice";
    EXPECT_TRUE(transferFiles().isEmpty());
}

TEST_F(StemDownload, RefusesWhatDoesNotMatchAndLeavesOnlyWhatWasThere)
{
    const QByteArray wav = fileBytes(fixtures::write(dir.filePath("src.wav"), fixtures::sine(440, 0.5)));
    // Stores 999 bytes while the record below says 1000, so the object is one byte short.
    ASSERT_EQ(cloudtest::putObject(cloud, "job2", "bass.wav", wav.left(999)), 200);
    ASSERT_EQ(cloudtest::putObject(cloud, "job2", "drums.wav", wav), 200);
    ASSERT_EQ(cloudtest::putObject(cloud, "job2", "other.wav", QByteArray(500, 'x')), 200);
    const QString existing = dir.filePath("Drums.wav");
    {
        QFile file(existing);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    EXPECT_EQ(failureOf([&] {
                  cloud.download("bass", "job2", dir.filePath("Bass.wav"), std::nullopt,
                                 asset(StemAsset::Format::wav, 1000), {});
              }),
              "Incomplete download for Bass.");
    // The expected size is right and the stored audio is good, so the file already at the target
    // is the only reason to refuse. Its content must come through unchanged.
    EXPECT_EQ(failureOf([&] { cloud.download("drums", "job2", existing, wav.size(), std::nullopt, {}); }),
              "File exists.");
    EXPECT_EQ(fileBytes(existing), "keep me");
    // No size or record is given, so 500 bytes of "x" count as a full download and are stopped by
    // the audio check.
    EXPECT_EQ(
        failureOf([&] { cloud.download("other", "job2", dir.filePath("Other.wav"), std::nullopt, {}, {}); }),
        "Audio validation failed for Other.wav.");
    // Nothing was stored under vocals, and that surfaces as a StemStorageError.
    EXPECT_THROW(inBackground([&] { cloud.download("vocals", "job2", dir.filePath("V.wav"), {}, {}, {}); }),
                 StemStorageError);
    // The same store and object with an access key the store does not know, which it answers with
    // 403.
    const StemCloud stranger(CloudCredentials{"api", "SOMEONEELSE", "x"}, {store.hostAndPort(), volume});
    EXPECT_EQ(failureOf([&] { stranger.download("drums", "job2", dir.filePath("D2.wav"), {}, {}, {}); }),
              "Storage returned HTTP 403 for Drums.wav.");
    EXPECT_TRUE(transferFiles().isEmpty());
    EXPECT_FALSE(QFile::exists(dir.filePath("Bass.wav")));
}

TEST_F(StemDownload, AWavPackStemIsCheckedDecodedAndMeasuredInFrames)
{
    const QString source = fixtures::write(dir.filePath("src.wav"), fixtures::sine(220, 0.5));
    const QString packed = dir.filePath("src.wv");
    // ffmpeg with its WavPack encoder must be installed, or the test stops here. The -nostdin
    // option keeps it from reading the test runner's input.
    ASSERT_EQ(
        QProcess::execute("ffmpeg", {"-nostdin", "-v", "error", "-i", source, "-c:a", "wavpack", packed}), 0);
    const QByteArray wv = fileBytes(packed);
    // The digest covers the packed bytes as stored, not the decoded audio that ends up at the
    // target.
    const QString digest = Sha256::hex(wv);
    ASSERT_EQ(cloudtest::putObject(cloud, "job3", "vocals.wv", wv), 200);
    // Half a second at 44,100 Hz is 22,050 frames.
    constexpr int64_t frames = 22050;

    const QString target = dir.filePath("Vocals.wav");
    inBackground([&] {
        cloud.download("vocals", "job3", target, {}, asset(StemAsset::Format::wv, wv.size(), frames, digest),
                       {});
    });
    // The target holds decoded float audio, so its size differs from the packed download. The
    // frame count is what ties it to the record.
    const AudioFile decoded = AudioFile::openForReading(target);
    EXPECT_EQ(decoded.frames(), frames);
    EXPECT_EQ(decoded.sampleFormat(), AudioFile::SampleFormat::float32);

    // Size and digest are right here and just the frame count is one too high, so the failure
    // comes from the audio check. The next case keeps the count right and changes the digest.
    EXPECT_EQ(failureOf([&] {
                  cloud.download("vocals", "job3", dir.filePath("V2.wav"), {},
                                 asset(StemAsset::Format::wv, wv.size(), frames + 1, digest), {});
              }),
              "Audio validation failed for V2.wav.");
    EXPECT_EQ(failureOf([&] {
                  cloud.download("vocals", "job3", dir.filePath("V3.wav"), {},
                                 asset(StemAsset::Format::wv, wv.size(), frames, QString(64, 'a')), {});
              }),
              "Checksum failed for Vocals. Use Recover Last Download.");
    EXPECT_TRUE(transferFiles().isEmpty());
}

TEST(StemDownloadFaults, AStallEndsTheDownloadAndAMissingLengthIsIncomplete)
{
    QTemporaryDir dir;
    cloudtest::TestAuthority authority;
    ASSERT_TRUE(authority.ok());
    // This setting is static and shared by all sessions in the process, so it is cleared at the
    // end of the test and would otherwise carry over into later ones.
    CloudSession::setAuthorityFile(authority.authorityFile());
    cloudtest::ScriptedServer server(&authority);
    ASSERT_TRUE(server.ok());
    StemCloud cloud(CloudCredentials{"api", "AK", "SK"}, {server.hostAndPort(), volume});
    // Far below the 20 seconds the server stays silent, so the client gives up first, after about
    // a second and a half.
    cloud.setStallLimit(std::chrono::milliseconds(1500));
    // The replies are used in order, one per download. The first stops after 100 of 5000 bytes;
    // the second sends the pattern but leaves out its length, so the client can't tell whether
    // everything arrived.
    server.plan({QJsonObject{{"status", 200},
                             {"pattern", QJsonArray{0, 5000}},
                             {"action", "stall"},
                             {"sendBefore", 100},
                             {"seconds", 20}},
                 QJsonObject{{"status", 200}, {"pattern", QJsonArray{0, 5000}}, {"omitLength", true}}});
    EXPECT_EQ(failureOf([&] { cloud.download("vocals", "job", dir.filePath("Vocals.wav"), {}, {}, {}); }),
              "Vocals download timed out. Use Recover Last Download to retry.");
    EXPECT_EQ(failureOf([&] { cloud.download("vocals", "job", dir.filePath("Vocals.wav"), {}, {}, {}); }),
              "Incomplete download for Vocals.");
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    CloudSession::setAuthorityFile({});
}

TEST(StemDownloadRules, AcceptsMirrorAddressesOnlyFromDeliveryHosts)
{
    struct Case {
        const char* address;
        bool accepted;
    };
    // The host is compared without regard to case and must end in the delivery domain, so
    // "d1.cloudfront.net.example.com" is refused although it contains one. Plain HTTP, port 8443
    // and user names in the address are refused even when the host itself would pass.
    const Case cases[] = {
        {"https://acct.r2.cloudflarestorage.com/stems/vocals.mp3?sig=1", true},
        {"https://D123.CLOUDFRONT.NET/vocals.mp3", true},
        {"http://acct.r2.cloudflarestorage.com/vocals.mp3", false},
        {"https://acct.r2.cloudflarestorage.com:8443/vocals.mp3", false},
        {"https://user@acct.r2.cloudflarestorage.com/vocals.mp3", false},
        {"https://user:pw@d1.cloudfront.net/vocals.mp3", false},
        {"https://d1.cloudfront.net.example.com/vocals.mp3", false},
        {"https://cloudfront.net.evil/vocals.mp3", false},
        {"not an address", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StemCloud::deliveryURL(c.address).has_value(), c.accepted) << c.address;
    EXPECT_EQ(StemCloud::hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(StemDownload, RemovingAStoredObjectIsQuietEvenWhenItIsMissing)
{
    ASSERT_EQ(cloudtest::putObject(cloud, "job9", "vocals.mp3", QByteArray(100, 'm')), 200);
    // The second call finds the object gone, and the third has a file name with a slash, which
    // request signing refuses. An exception from either would be thrown again here and fail the
    // test.
    inBackground([&] {
        cloud.remove("vocals.mp3", "job9");
        cloud.remove("vocals.mp3", "job9");
        cloud.remove("../escape", "job9");
    });
    // Since remove reports nothing, this failing download is the proof that the object was
    // deleted.
    EXPECT_THROW(inBackground([&] {
                     cloud.download("vocals", "job9", dir.filePath("V.mp3"), {},
                                    asset(StemAsset::Format::mp3, 100), {});
                 }),
                 StemStorageError);
}

} // namespace
