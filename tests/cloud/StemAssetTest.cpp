/*
 * Checks how the manifest describing a job's four stems is read, written and fetched. The first
 * tests work on JSON in memory: each case takes a valid manifest, changes one thing and sorts the
 * result into accepted, invalid or undecodable. The SavedAssets tests store a manifest in s3rver
 * with a signed PUT and read it back through the client; they are skipped when s3rver is not
 * installed.
 */
#include "S3rverTest.h"

#include "cloud/StemCloud.h"
#include "separation/CloudFailure.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

namespace
{

// Has the form of a SHA-256 digest, 64 lower-case hex digits. Only the form counts here, as no
// stem file is compared with it.
const QString digest = QString(64, QLatin1Char('a'));

// The numbers are doubles so that a case can pass a fraction such as 1000.5. An absent optional
// leaves its key out instead of writing null.
QJsonObject asset(const char* format, double bytes, std::optional<double> frames = std::nullopt,
                  std::optional<QString> sha = std::nullopt)
{
    QJsonObject object{{"format", format}, {"bytes", bytes}};
    if (frames)
        object.insert("frames", *frames);
    if (sha)
        object.insert("sha256", *sha);
    return object;
}

// Only vocals varies. The other three stems are valid, so a refusal can be traced to the one
// passed in.
QJsonObject manifest(const QJsonObject& vocals)
{
    const QJsonObject wav = asset("wav", 1000);
    return QJsonObject{{"vocals", vocals}, {"bass", wav}, {"drums", wav}, {"other", wav}};
}

QByteArray bytes(const QJsonObject& object)
{
    return QJsonDocument(object).toJson();
}

// invalid is JSON of the right types that breaks a rule; undecodable is text that cannot be turned
// into stem details at all, an unknown format included.
enum class Outcome { accepted, invalid, undecodable };

Outcome outcome(const QByteArray& json)
{
    try {
        // The result is dropped, as only the way out matters. A broken rule arrives as a
        // CloudFailure with one fixed message, a decoding error as an AppError in its own domain.
        StemAsset::read(json);
        return Outcome::accepted;
    } catch (const CloudFailure& failure) {
        EXPECT_EQ(failure.message(), "Invalid cloud stem details.");
        return Outcome::invalid;
    } catch (const AppError& error) {
        EXPECT_EQ(error.domain(), StemAsset::decodingDomain);
        return Outcome::undecodable;
    }
}

TEST(StemAsset, ReadsOnlyManifestsThatFollowEveryRule)
{
    QJsonObject five = manifest(asset("wav", 1000));
    five.insert("piano", asset("wav", 1000));
    QJsonObject three = manifest(asset("wav", 1000));
    three.remove("other");
    QJsonObject capitalised = manifest(asset("wav", 1000));
    capitalised.remove("other");
    // The manifest still has four stems, so this case shows that names are compared with their
    // case and not merely counted.
    capitalised.insert("Other", asset("wav", 1000));
    QJsonObject extraKey = asset("mp3", 1000, std::nullopt, digest);
    extraKey.insert("codec", "lame");

    struct Case {
        const char* name;
        QByteArray json;
        Outcome expected;
    };
    // The limits are tested on both sides: 45 to 320,000,000 bytes, and for wv 1 to 39,690,000
    // frames, which is 900 seconds at 44,100 frames a second. The hand-written cases with only
    // vocals also lack three stems, yet count as undecodable, so decoding errors come before the
    // rules. 18014398509481985 is 2^54 + 1, which a double cannot hold exactly.
    const Case cases[] = {
        {"four wav stems without details", bytes(manifest(asset("wav", 1000))), Outcome::accepted},
        {"a fifth stem", bytes(five), Outcome::invalid},
        {"a missing stem", bytes(three), Outcome::invalid},
        {"another spelling", bytes(capitalised), Outcome::invalid},
        {"44 bytes", bytes(manifest(asset("wav", 44))), Outcome::invalid},
        {"45 bytes", bytes(manifest(asset("wav", 45))), Outcome::accepted},
        {"320,000,000 bytes", bytes(manifest(asset("wav", 320'000'000))), Outcome::accepted},
        {"320,000,001 bytes", bytes(manifest(asset("wav", 320'000'001))), Outcome::invalid},
        {"mp3 with its digest and an unknown key", bytes(manifest(extraKey)), Outcome::accepted},
        {"mp3 without digest", bytes(manifest(asset("mp3", 1000))), Outcome::invalid},
        {"upper-case digest", bytes(manifest(asset("mp3", 1000, std::nullopt, QString(64, 'A')))),
         Outcome::invalid},
        {"63 digits", bytes(manifest(asset("mp3", 1000, std::nullopt, QString(63, 'a')))), Outcome::invalid},
        {"65 digits", bytes(manifest(asset("mp3", 1000, std::nullopt, QString(65, 'a')))), Outcome::invalid},
        {"wv of 15 minutes", bytes(manifest(asset("wv", 1000, 39'690'000, digest))), Outcome::accepted},
        {"wv one frame longer", bytes(manifest(asset("wv", 1000, 39'690'001, digest))), Outcome::invalid},
        {"wv of no frames", bytes(manifest(asset("wv", 1000, 0, digest))), Outcome::invalid},
        {"wv without frames", bytes(manifest(asset("wv", 1000, std::nullopt, digest))), Outcome::invalid},
        {"wv without digest", bytes(manifest(asset("wv", 1000, 100))), Outcome::invalid},
        {"an unknown format", bytes(manifest(asset("flac", 1000))), Outcome::undecodable},
        {"bytes as text", R"({"vocals":{"format":"wav","bytes":"1000"}})", Outcome::undecodable},
        {"no bytes", R"({"vocals":{"format":"wav"},"bass":{},"drums":{},"other":{}})", Outcome::undecodable},
        {"a fraction of a byte", bytes(manifest(asset("wav", 1000.5))), Outcome::undecodable},
        {"frames as a fraction", bytes(manifest(asset("wv", 1000, 10.25, digest))), Outcome::undecodable},
        {"beyond exact numbers", R"({"vocals":{"format":"wav","bytes":18014398509481985}})",
         Outcome::undecodable},
        {"a list", "[]", Outcome::undecodable},
        {"not JSON", "stems", Outcome::undecodable},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(c.json), c.expected) << c.name;
}

TEST(StemAsset, WritesWhatItReadsAndKeepsWavPackStemsAsWav)
{
    const QJsonObject wv = asset("wv", 5000, 1234, digest);
    const QMap<QString, StemAsset> assets = StemAsset::read(bytes(manifest(wv)));
    EXPECT_EQ(assets.value("vocals").json(), wv);
    // The comparison is with an object that has no frames or sha256, so details missing on reading
    // must be left out on writing too.
    EXPECT_EQ(assets.value("bass").json(), asset("wav", 1000));
    // A wv stem gets the local extension wav, so the extension cannot be used to tell which format
    // was transferred.
    EXPECT_EQ(assets.value("vocals").localExtension(), "wav");
    EXPECT_EQ(assets.value("bass").localExtension(), "wav");
    StemAsset mp3;
    mp3.format = StemAsset::Format::mp3;
    EXPECT_EQ(mp3.localExtension(), "mp3");
}

class SavedAssets : public cloudtest::S3rverTest
{
protected:
    void put(const QString& token, const QByteArray& body)
    {
        // putObject returns a negative number when the transfer itself fails, so that fails this
        // check as well as an HTTP error does.
        EXPECT_EQ(cloudtest::putObject(cloud, token, "stem-assets.json", body), 200);
    }
};

TEST_F(SavedAssets, ReadsTheJobsManifestAndTakesA404AsNoneYet)
{
    put("job7", bytes(manifest(asset("mp3", 4096, std::nullopt, digest))));
    // Declared outside the thread so that the results outlive it. The join comes before the first
    // read, so no lock is needed.
    std::optional<QMap<QString, StemAsset>> assets;
    std::optional<QMap<QString, StemAsset>> none;
    // The session runs on background threads, as its callers do.
    std::thread([&] {
        assets = cloud.savedAssets("job7");
        // Nothing was stored for job8, so the store answers 404, which is reported as an empty
        // optional and not as an error.
        none = cloud.savedAssets("job8");
    }).join();
    // Has to be fatal, because the next lines dereference the optional.
    ASSERT_TRUE(assets);
    EXPECT_EQ(assets->value("vocals").format, StemAsset::Format::mp3);
    EXPECT_EQ(assets->value("vocals").bytes, 4096);
    EXPECT_EQ(none, std::nullopt);

    // s3rver refuses an access key it does not know. The 403 must surface as a failure; taken for
    // a missing manifest, it would hide wrong credentials.
    const StemCloud stranger(CloudCredentials{"api", "SOMEONEELSE", "x"},
                             {store.hostAndPort(), "vol1234567"});
    // The exception is caught inside the thread because one that leaves a thread's function ends
    // the whole process.
    std::thread([&] {
        try {
            stranger.savedAssets("job7");
            ADD_FAILURE() << "a stranger read the manifest";
        } catch (const CloudFailure& failure) {
            EXPECT_EQ(failure.message(),
                      "Stem details failed (HTTP 403). Check Cloud Settings and your RunPod balance.");
        }
    }).join();
}

} // namespace
