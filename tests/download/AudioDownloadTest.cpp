/*
 * Tests the audio download at three levels: the rules of AudioDownloadRun on given data,
 * AudioDownloadModel with shell scripts standing in for yt-dlp and ffmpeg, and runs of the
 * installed tools against a loopback server. The model works asynchronously, so tests start a
 * download, keep the event loop turning until working() is false, and only then read the message
 * and what the callback received. The tools, install and data folders are set through static
 * functions and outlive a test, so tests that set them reset them at the end.
 */
#include "download/AudioDownloadModel.h"
#include "download/AudioDownloadRun.h"
#include "download/YTDLPUpdates.h"
#include "platform/AppPaths.h"
#include "separation/FakeGpuServer.h"
#include "support/AudioFixtures.h"
#include "support/FakeTools.h"
#include "support/FileFixtures.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <signal.h>

namespace
{

const QString video = QStringLiteral("https://www.youtube.com/watch?v=dQw4w9WgXcQ");

// A private Tools folder with a fake yt-dlp (whose body each test writes) and a fake
// ffmpeg, no system folders to fall back on, and an empty Downloads folder.
class AudioDownload : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QDir().mkpath(tools());
        QDir().mkpath(downloads());
        QDir().mkpath(nowhere());
        AppPaths::setToolsDirectory(tools());
        AudioDownloadModel::setInstallFolders({nowhere()});
        // It only has to exist and be executable: the fake yt-dlp never calls it.
        fixtures::writeScript(tools() + QStringLiteral("/ffmpeg"), "exit 0");
    }
    void TearDown() override
    {
        AppPaths::setToolsDirectory({});
        AudioDownloadModel::setInstallFolders({});
    }

    QString tools() const { return root.path() + QStringLiteral("/Tools"); }
    QString downloads() const { return root.path() + QStringLiteral("/Downloads"); }
    QString nowhere() const { return root.path() + QStringLiteral("/nowhere"); }
    QString argumentsFile() const { return root.path() + QStringLiteral("/arguments"); }

    // The fake yt-dlp: records its arguments one a line, then runs `body`, which
    // finds the folder in $DL.
    void fakeYtdlp(const QByteArray& body)
    {
        // The arguments file is written anew at each start, before `body` runs. Tests therefore
        // also use its presence as the sign that the tool was started.
        fixtures::writeScript(tools() + QStringLiteral("/yt-dlp"),
                              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                  argumentsFile().toUtf8() + "'\nDL='" + downloads().toUtf8() + "'\n" + body);
    }

    // Starts a download and waits for its end; the file handed to the callback, if any.
    std::optional<QString> download(const QString& link = video,
                                    const QString& format = QStringLiteral("WAV"))
    {
        std::optional<QString> opened;
        int calls = 0;
        // The callback refers to locals of this function, so the wait below has to see the
        // download end before returning.
        model.download(link, format, downloads(), [&](const QString& file) {
            opened = file;
            ++calls;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return !model.working(); }, 30000));
        QTest::qWait(20); // a second call of the callback would land here
        // No call is right for a failed download; more than one never is.
        EXPECT_LE(calls, 1);
        return opened;
    }

    QTemporaryDir root;
    AudioDownloadModel model;
};

} // namespace

TEST(AudioDownloadRunRules, ArgumentsPutTheVideoAfterTheEndOfOptionsAndEscapeTheFolder)
{
    AudioDownloadRun::Request request;
    request.ytdlp = QStringLiteral("/opt/tools/yt-dlp");
    request.ffmpeg = QStringLiteral("/opt/media/bin/ffmpeg");
    request.format = QStringLiteral("MP3");
    request.folder = QStringLiteral("/home/ann/100% Downloads/");
    request.video = QStringLiteral(" --exec=rm -rf ~ ");
    // The format is put in lower case, ffmpeg is given as its folder, and the trailing slash of
    // the download folder does not double. The output is a yt-dlp template in which % starts a
    // field, so the folder's "100%" becomes "100%%". The title is cut to 180 bytes. The video
    // begins like an option, but after "--" it is taken as a plain argument, blanks included.
    const QStringList expected{QStringLiteral("--no-playlist"),
                               QStringLiteral("--no-overwrites"),
                               QStringLiteral("--extract-audio"),
                               QStringLiteral("--audio-format"),
                               QStringLiteral("mp3"),
                               QStringLiteral("--ffmpeg-location"),
                               QStringLiteral("/opt/media/bin"),
                               QStringLiteral("--output"),
                               QStringLiteral("/home/ann/100%% Downloads/%(title).180B.%(ext)s"),
                               QStringLiteral("--print"),
                               QStringLiteral("after_move:filepath"),
                               QStringLiteral("--"),
                               QStringLiteral(" --exec=rm -rf ~ ")};
    EXPECT_EQ(AudioDownloadRun::arguments(request), expected);
}

TEST(AudioDownloadRunRules, ResultIsThePrintedNewFileOrTheOnlyNewFile)
{
    const QString a = QStringLiteral("/d/a.wav"), b = QStringLiteral("/d/b.wav");
    struct Case {
        QStringList newFiles;
        QStringList lines;
        std::optional<QString> result;
    };
    // The first new file that was also printed wins. Failing that, a single new file is taken,
    // even if the tool printed another path. Several new files with none printed are ambiguous,
    // and a printed path that is not new does not count; both give no result.
    const Case cases[] = {
        {{a, b}, {b}, b},
        {{a, b}, {b, a}, a}, // listing order decides, not the order of printing
        {{a}, {}, a},
        {{a}, {QStringLiteral("/d/other.wav")}, a},
        {{a, b}, {}, std::nullopt},
        {{}, {a}, std::nullopt},
        {{a, b}, {QStringLiteral(" /d/a.wav")}, std::nullopt}, // lines are not trimmed
    };
    for (const Case& c : cases)
        EXPECT_EQ(AudioDownloadRun::chooseResult(c.newFiles, c.lines), c.result)
            << c.newFiles.join(u',').toStdString();
}

TEST(AudioDownloadRunRules, OutputLinesSplitAtEveryLineBreak)
{
    // "\r\n" is one break, and the empty line before "  ten  " is dropped while the blanks around
    // it stay. A hex escape swallows all hex digits that follow, so "five" straight after \x0b
    // would lose its f, and "eight" has to begin a new literal.
    const QByteArray output = "one\ntwo\r\nthree\rfour\x0bvive\x0csix\xc2\x85seven\xe2\x80\xa8"
                              "eight\xe2\x80\xa9nine\n\n  ten  \n";
    const QStringList expected{"one", "two",   "three", "four", "vive",
                               "six", "seven", "eight", "nine", "  ten  "};
    EXPECT_EQ(AudioDownloadRun::outputLines(output), expected);
    // One byte that is not UTF-8 discards the whole output, including the line that could be read.
    EXPECT_TRUE(AudioDownloadRun::outputLines("bad \xff byte\nline").isEmpty());
}

TEST(AudioDownloadRunRules, FailureMessageShowsTheLastCharactersOfTheOutput)
{
    EXPECT_EQ(AudioDownloadRun::failureMessage({}), QStringLiteral("Download failed: "));
    EXPECT_EQ(AudioDownloadRun::failureMessage("ERROR: gone"),
              QStringLiteral("Download failed: ERROR: gone"));
    EXPECT_EQ(AudioDownloadRun::failureMessage("bad \xff"), QStringLiteral("Download failed: Unknown error"));
    // 720 characters, of which the last 320 are shown: all of the y and none of the x.
    const QByteArray longOutput = QByteArray(400, 'x') + QByteArray(320, 'y');
    EXPECT_EQ(AudioDownloadRun::failureMessage(longOutput),
              QStringLiteral("Download failed: ") + QString(320, u'y'));
    // User-perceived characters: an "e" with a combining accent counts once.
    QByteArray accented;
    // Each round adds three bytes that form one visible character but two QString units. Of the
    // 330 characters 320 are shown, hence the 640 units below.
    for (int i = 0; i < 330; ++i)
        accented += "e\xcc\x81";
    const QString message = AudioDownloadRun::failureMessage(accented);
    EXPECT_EQ(message.size(), QStringLiteral("Download failed: ").size() + 640);
}

TEST(AudioDownloadRunRules, OutputTailKeepsTheEndAndThePrintedPathsOnly)
{
    // Lines starting with "/d/" are collected as paths, and the tail is limited to 16 bytes, not
    // characters.
    ToolOutputTail output("/d/", 16);
    // Two lines in one chunk, the second ending in "\r\n"; neither break character may stay in the
    // collected path.
    output.append("[download] 1%\n/d/first.wav\r\n");
    for (int i = 0; i < 10000; ++i)
        output.append("[download] progress line\n");
    output.append(QByteArray(100000, 'z') + '\n'); // too long to be a path, and not kept
    output.append("/d/second.wav\nwarning: \xc3\xa9t\xc3\xa9 fin");
    output.finish();
    EXPECT_EQ(output.prefixedLines(), (QList<QByteArray>{"/d/first.wav", "/d/second.wav"}));
    // An upper bound only, since the tail gets shorter when the cut falls inside a character.
    EXPECT_LE(output.tail().size(), 16);
    EXPECT_TRUE(output.tail().endsWith("fin"));
    // Cut inside "é": the tail starts after the cut character and still reads as text.
    ToolOutputTail cut("/d/", 4);
    // The text is five bytes long. Its last four begin with the second byte of the first "é",
    // which is dropped, leaving three.
    cut.append("\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(cut.tail(), QByteArray("t\xc3\xa9"));
}

TEST_F(AudioDownload, SavedFileIsHandedOverAndNamed)
{
    // A line follows the path, so taking the last line of output as the file would fail here.
    fakeYtdlp("printf 'RIFF' > \"$DL/My Song.wav\"\necho '[download] done'\necho \"$DL/My Song.wav\"\n"
              "echo 'a note after the path'");
    QSignalSpy working(&model, &AudioDownloadModel::workingChanged);
    const std::optional<QString> opened = download(QStringLiteral("  ") + video + QStringLiteral("\n"));
    EXPECT_EQ(opened, downloads() + QStringLiteral("/My Song.wav"));
    EXPECT_EQ(model.message(), QStringLiteral("Saved to Downloads: My Song.wav"));
    EXPECT_EQ(model.progress(), 1.0);
    // One change when work starts and one when it ends.
    EXPECT_EQ(working.count(), 2);
    // The text reaches the tool exactly as given, blanks included, after "--".
    const QList<QByteArray> arguments = fixtures::readBytes(argumentsFile()).split('\n');
    // The positions follow the order of arguments checked in the rules test above: the format at
    // 4, the ffmpeg folder at 6, "--" at 11 and the link at 12. The line break at the end of the
    // link only adds empty entries after that, so the size is a minimum.
    ASSERT_GE(arguments.size(), 13);
    EXPECT_EQ(arguments[11], "--");
    EXPECT_EQ(arguments[12], "  " + video.toUtf8());
    EXPECT_EQ(arguments[4], "wav");
    EXPECT_EQ(arguments[6], tools().toUtf8());
}

TEST_F(AudioDownload, OnlyNewFilesOfTheFormatCount)
{
    struct Case {
        const char* name;
        QByteArray body;
        bool succeeds;
    };
    // Success needs exit status 0 and a new .wav that can be told apart. The last case prints and
    // creates a proper file, yet fails on its exit status alone.
    const Case cases[] = {
        {"one unprinted new file", "printf x > \"$DL/quiet.wav\"", true},
        {"two unprinted new files", "printf x > \"$DL/a.wav\"; printf x > \"$DL/b.wav\"", false},
        {"another extension only", "printf x > \"$DL/partial.wav.part\"; printf x > \"$DL/song.webm\"",
         false},
        {"file already there", "echo \"[download] $DL/old.wav has already been downloaded\"", false},
        {"exit status 1",
         "printf x > \"$DL/fresh.wav\"; echo \"$DL/fresh.wav\"; echo 'ERROR: blocked'; exit 1", false},
    };
    for (const Case& c : cases) {
        // Each case starts with old.wav as the only file, so results of the previous case cannot
        // pass for new ones.
        QDir(downloads()).removeRecursively();
        QDir().mkpath(downloads());
        fixtures::writeBytes(downloads() + QStringLiteral("/old.wav"), "old");
        fakeYtdlp(c.body);
        const std::optional<QString> opened = download();
        EXPECT_EQ(opened.has_value(), c.succeeds) << c.name;
        EXPECT_EQ(model.message().startsWith(QStringLiteral("Download failed: ")), !c.succeeds)
            << c.name << ": " << model.message().toStdString();
    }
    // Reads the message of the last case, so "exit status 1" has to stay at the end of the list.
    // Its output is shown with the final line break.
    EXPECT_TRUE(model.message().endsWith(QStringLiteral("/fresh.wav\nERROR: blocked\n")));
}

TEST_F(AudioDownload, FailureShowsOnlyTheEndOfALongOutput)
{
    fakeYtdlp(
        "i=0; while [ $i -lt 3000 ]; do echo \"[download] line $i of a chatty tool\"; i=$((i+1)); done\n"
        "printf 'ERROR: the end'; exit 2");
    EXPECT_FALSE(download());
    const QString message = model.message();
    EXPECT_TRUE(message.endsWith(QStringLiteral("ERROR: the end"))) << message.toStdString();
    // The output is plain ASCII, so 320 characters are also 320 QString units.
    EXPECT_EQ(message.size(), QStringLiteral("Download failed: ").size() + 320);
}

TEST_F(AudioDownload, RefusalsLeaveTheModelIdle)
{
    fakeYtdlp("exit 0");
    struct Case {
        QString link;
        QString message;
    };
    const QString invalid = QStringLiteral("Paste a valid YouTube video URL first.");
    // The link without a scheme is refused although it names the right site. The one with a tab
    // starts with YouTube's host name, but the host as a whole belongs to another domain.
    const Case cases[] = {
        {QStringLiteral("https://vimeo.com/12345"), invalid},
        {QStringLiteral("some words"), invalid},
        {QString(), invalid},
        {QStringLiteral("   "), invalid},
        {QStringLiteral("www.youtube.com/watch?v=dQw4w9WgXcQ"), invalid},
        {QStringLiteral("https://www.youtube.com\t.example.net/watch?v=dQw4w9WgXcQ"), invalid},
    };
    for (const Case& c : cases) {
        // Cleared so that the text checked below comes from this call and not from the previous
        // link.
        model.setMessage({});
        bool called = false;
        model.download(c.link, QStringLiteral("WAV"), downloads(), [&](const QString&) { called = true; });
        EXPECT_FALSE(model.working());
        EXPECT_EQ(model.message(), c.message) << c.link.toStdString();
        // Gives the event loop a turn, so a callback that was queued rather than called directly
        // would be noticed.
        QTest::qWait(10);
        EXPECT_FALSE(called);
    }
    // The fake tool writes this file first thing, so its absence shows that no refused link
    // started it.
    EXPECT_FALSE(QFile::exists(argumentsFile()));

    const QString missing =
        QStringLiteral("Download tools are missing from this app. Please use the updated installer.");
    QFile::remove(tools() + QStringLiteral("/ffmpeg"));
    model.download(video, QStringLiteral("WAV"), downloads(), {});
    EXPECT_EQ(model.message(), missing);
    // ffmpeg is put back before yt-dlp is removed, so that each tool is reported when it alone is
    // missing.
    fixtures::writeScript(tools() + QStringLiteral("/ffmpeg"), "exit 0");
    QFile::remove(tools() + QStringLiteral("/yt-dlp"));
    model.download(video, QStringLiteral("WAV"), downloads(), {});
    EXPECT_EQ(model.message(), missing);
    EXPECT_FALSE(model.working());
}

TEST_F(AudioDownload, ToolThatCannotStartIsReported)
{
    QFile script(tools() + QStringLiteral("/yt-dlp"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The script is present and executable, so the lookup accepts it; starting it fails because
    // its interpreter does not exist.
    script.write("#!/nonexistent/interpreter\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    EXPECT_FALSE(download());
    EXPECT_TRUE(model.message().startsWith(QStringLiteral("Could not launch downloader: ")))
        << model.message().toStdString();
    // Some reason has to follow the prefix; its wording is left open.
    EXPECT_GT(model.message().size(), QStringLiteral("Could not launch downloader: ").size());
}

TEST_F(AudioDownload, SecondRequestWhileWorkingChangesNothing)
{
    const QString release = root.path() + QStringLiteral("/release");
    // Runs until the release file appears, which keeps the first download working while the second
    // is requested.
    fakeYtdlp("while [ ! -e '" + release.toUtf8() + "' ]; do sleep 0.02; done\nprintf x > \"$DL/one.wav\"");
    int finished = 0;
    model.download(video, QStringLiteral("WAV"), downloads(), [&](const QString&) { ++finished; });
    ASSERT_TRUE(model.working());
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(argumentsFile()); }, 10000));
    // The first run has written its arguments by now. With the file gone, one that appears later
    // could only come from a second tool.
    QFile::remove(argumentsFile());
    // Adds 100 rather than 1, so the final count also tells which callback ran: 1 is the first
    // alone, 101 would be both.
    model.download(QStringLiteral("https://youtu.be/aaaaaaaaaaa"), QStringLiteral("MP3"), downloads(),
                   [&](const QString&) { finished += 100; });
    EXPECT_EQ(model.message(), QStringLiteral("Downloading and converting…"));
    fixtures::writeBytes(release, "go");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.working(); }, 10000));
    QTest::qWait(50);
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(QFile::exists(argumentsFile())); // the second request started no tool
}

// Quitting must not wait for a tool that runs on: the download's yt-dlp and the update
// script are stopped, the latter even though it ignores the polite request.
TEST_F(AudioDownload, QuittingStopsTheDownloadAndTheUpdateCheck)
{
    const QString downloadPids = root.path() + QStringLiteral("/download-pids");
    const QString checkPids = root.path() + QStringLiteral("/check-pids");
    // Writes two process ids, the shell's own ($$) and that of its background sleep ($!), so the
    // test can check that the child is gone too and not just the script.
    fakeYtdlp("sleep 120 & echo \"$$ $!\" > '" + downloadPids.toUtf8() + "'; wait");
    // An ignored signal stays ignored in child processes, so neither the script nor its sleep ends
    // on TERM; it takes another signal to stop them.
    fixtures::writeScript(tools() + QStringLiteral("/update-ytdlp.sh"),
                          "trap '' TERM; sleep 120 & echo \"$$ $!\" > '" + checkPids.toUtf8() + "'; wait");
    AppPaths::setDataDirectory(root.path() + QStringLiteral("/data"));
    YTDLPUpdates updates;

    model.download(video, QStringLiteral("WAV"), downloads(), [](const QString&) {});
    updates.checkNow();
    // Words that are not positive numbers are dropped, so a file still empty gives an empty list.
    // A 0 must not get through either: kill() takes it as the caller's whole process group.
    const auto pids = [](const QString& file) {
        QList<pid_t> list;
        for (const QByteArray& word : fixtures::readBytes(file).simplified().split(' '))
            if (word.toInt() > 0)
                list << pid_t(word.toInt());
        return list;
    };
    // Quitting earlier could come before the scripts have started their children, and there would
    // be nothing to stop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pids(downloadPids).size() == 2 && pids(checkPids).size() == 2; },
                                30000));

    // exit() only affects an event loop that is running, so it is queued here and takes effect
    // inside exec().
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();

    // Both runs end well before their tools would have; nothing of them is left.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !model.working() && !updates.checking(); }, 30000));
    // Signal 0 is not delivered; kill() only reports whether the process exists. An ended process
    // still counts until it has been reaped, hence the wait for each one.
    for (const pid_t pid : pids(downloadPids) + pids(checkPids))
        EXPECT_TRUE(QTest::qWaitFor([&] { return ::kill(pid, 0) != 0; }, 5000)) << pid << " runs on";
    AppPaths::setDataDirectory({});
}

TEST(ToolLookup, ToolsFolderFirstThenTheInstallFoldersInOrder)
{
    QTemporaryDir root;
    const QString tools = root.path() + QStringLiteral("/Tools"),
                  first = root.path() + QStringLiteral("/local"),
                  second = root.path() + QStringLiteral("/usr"),
                  onPath = root.path() + QStringLiteral("/path");
    // The tool is added from the lowest priority to the highest, so each new copy has to change
    // the answer and shows that its folder comes before the previous ones.
    for (const QString& folder : {tools, first, second, onPath})
        QDir().mkpath(folder);
    AppPaths::setToolsDirectory(tools);
    AudioDownloadModel::setInstallFolders({first, second});
    const QString name = QStringLiteral("fake-tool");

    EXPECT_FALSE(AudioDownloadModel::executable(name));
    fixtures::writeScript(onPath + u'/' + name, "exit 0");
    qputenv("PATH", (onPath + QStringLiteral(":") + qgetenv("PATH")).toUtf8());
    EXPECT_FALSE(AudioDownloadModel::executable(name)) << "the search path is not consulted";
    fixtures::writeScript(second + u'/' + name, "exit 0");
    EXPECT_EQ(AudioDownloadModel::executable(name), second + u'/' + name);
    // A file without execute permission in an earlier folder is passed over and does not end the
    // search.
    fixtures::writeBytes(first + u'/' + name, "not executable");
    EXPECT_EQ(AudioDownloadModel::executable(name), second + u'/' + name);
    fixtures::writeScript(first + u'/' + name, "exit 0");
    EXPECT_EQ(AudioDownloadModel::executable(name), first + u'/' + name);
    fixtures::writeScript(tools + u'/' + name, "exit 0");
    EXPECT_EQ(AudioDownloadModel::executable(name), tools + u'/' + name);
    // Folders carry execute permission as well, so checking the permission alone would accept this
    // one.
    QDir().mkpath(tools + u'/' + name + QStringLiteral("-dir"));
    EXPECT_FALSE(AudioDownloadModel::executable(name + QStringLiteral("-dir"))) << "a folder is no tool";

    AudioDownloadModel::setInstallFolders({});
    AppPaths::setToolsDirectory({});
}

// The real yt-dlp and ffmpeg of the system, saving a song that a loopback server
// offers as a plain audio file (yt-dlp's generic extractor takes such links).
class AudioDownloadRealTools : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ytdlp = AudioDownloadModel::executable(QStringLiteral("yt-dlp"));
        ffmpeg = AudioDownloadModel::executable(QStringLiteral("ffmpeg"));
        // Skipping in SetUp() keeps the test body from running, which is why request() can
        // dereference both paths unchecked.
        if (!ytdlp || !ffmpeg)
            GTEST_SKIP() << "yt-dlp or ffmpeg is not installed";
        const QString song =
            fixtures::write(root.path() + QStringLiteral("/source.wav"), fixtures::sine(440, 1.0));
        FakeGpuServer::Response served;
        served.body = fixtures::readBytes(song);
        served.contentType = "audio/wav";
        // The %20 of the link becomes a blank in the saved name, which the tests expect as
        // "Practice Song".
        server.reply("GET", "/media/Practice%20Song.wav", served);
        server.reply("HEAD", "/media/", served);
    }

    // A run that saves the served song as `format` into `folder`.
    AudioDownloadRun::Request request(const QString& folder, const QString& format) const
    {
        AudioDownloadRun::Request made;
        made.ytdlp = *ytdlp;
        made.ffmpeg = *ffmpeg;
        made.format = format;
        made.folder = folder;
        made.video = server.address() + QStringLiteral("/media/Practice%20Song.wav");
        // New files are told from old ones by this listing. The folder has to exist by now, and
        // nothing else may be saved there between this call and the run.
        made.before = AudioDownloadRun::entryNames(folder);
        return made;
    }

    std::optional<QString> ytdlp;
    std::optional<QString> ffmpeg;
    QTemporaryDir root;
    FakeGpuServer server;
};

TEST_F(AudioDownloadRealTools, SavesAndConvertsAServedSong)
{
    // The real yt-dlp has to turn the escaped % of the folder name back into a single one, or the
    // file would land elsewhere.
    const QString folder = root.path() + QStringLiteral("/100% Downloads");
    QDir().mkpath(folder);
    fixtures::writeBytes(folder + QStringLiteral("/earlier.mp3"), "earlier");

    struct Case {
        QString format;
        QString savedName;
    };
    for (const Case& c : {Case{QStringLiteral("mp3"), QStringLiteral("Practice Song.mp3")},
                          Case{QStringLiteral("wav"), QStringLiteral("Practice Song.wav")}}) {
        // Built anew in each round: for the wav run, the mp3 saved before is already an old file.
        const AudioDownloadRun::Request run = request(folder, c.format);
        AudioDownloadRun::Result result;
        // `result` is filled through a reference and read on the next line, so the work has to be
        // finished when onWorker() returns.
        fixtures::onWorker([&] { result = AudioDownloadRun::run(run); });
        ASSERT_TRUE(result.launched);
        EXPECT_TRUE(result.exitedCleanly) << result.outputTail.toStdString();
        ASSERT_TRUE(result.file) << result.outputTail.toStdString();
        EXPECT_EQ(*result.file, folder + u'/' + c.savedName);
        EXPECT_EQ(result.readable, result.file);
        const fixtures::Audio saved = fixtures::read(*result.file);
        // A tolerance is needed because MP3 encoding pads the sound at its ends.
        EXPECT_NEAR(double(saved.frames()) / saved.sampleRate, 1.0, 0.1);
    }
}

// yt-dlp reads a "yt-dlp.conf" from its working folder; one planted in the app's
// working folder must not reach it, or a download could run any command.
TEST_F(AudioDownloadRealTools, ConfigurationInTheAppsWorkingFolderIsNotRead)
{
    const QString folder = root.path() + QStringLiteral("/Downloads");
    const QString working = root.path() + QStringLiteral("/working");
    const QString marker = root.path() + QStringLiteral("/planted-command-ran");
    QDir().mkpath(folder);
    QDir().mkpath(working);
    // Were this file read, yt-dlp would run the command after saving, and the marker would appear.
    fixtures::writeBytes(working + QStringLiteral("/yt-dlp.conf"),
                         "--exec \"touch '" + marker.toUtf8() + "'\"\n");

    const AudioDownloadRun::Request run = request(folder, QStringLiteral("wav"));
    // The working folder belongs to the whole process. It is restored before the assertions below,
    // since a failed ASSERT leaves the test at once and later tests would run in the wrong folder.
    const QString appFolder = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(working));
    AudioDownloadRun::Result result;
    fixtures::onWorker([&] { result = AudioDownloadRun::run(run); });
    QDir::setCurrent(appFolder);
    ASSERT_TRUE(result.launched);
    // The missing marker proves something only if the tool really ran to its end and saved the
    // file.
    EXPECT_TRUE(result.exitedCleanly) << result.outputTail.toStdString();
    EXPECT_EQ(result.file, folder + QStringLiteral("/Practice Song.wav")) << result.outputTail.toStdString();
    EXPECT_FALSE(QFile::exists(marker)) << "the planted configuration was read";
}

TEST_F(AudioDownload, UpdatedCopyIsPreferredToTheShippedOne)
{
    // Fails whenever it runs, so a saved file can only come from the updated copy.
    fakeYtdlp("echo 'ERROR: the shipped copy ran'; exit 1");
    AppPaths::setDataDirectory(root.path() + QStringLiteral("/data"));
    QDir().mkpath(YTDLPUpdates::directory());
    // Written without fakeYtdlp(), so there is no $DL and the folder is spelled out. The script
    // prints no path either; its file is found as the only new one.
    fixtures::writeScript(YTDLPUpdates::directory() + QStringLiteral("/yt-dlp-2099.01.02"),
                          "printf x > '" + downloads().toUtf8() + "/updated.wav'");
    EXPECT_EQ(download(), downloads() + QStringLiteral("/updated.wav"));
    // Otherwise later tests would find the updated copy in place of their own fake tool.
    AppPaths::setDataDirectory({});
}
