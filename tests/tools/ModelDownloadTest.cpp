// The local engine fetching its separation model on first use, from a loopback
// HTTPS server (model_server.py) whose certificate comes from a certificate
// authority made for the test run. Whatever happens to the download, the song is
// still split (by the built-in separator when the model cannot be had) and the
// model folder holds nothing but complete, verified checkpoints.
#include "EngineRunner.h"
#include "support/AudioFixtures.h"
#include "support/FakeTools.h"
#include "support/SmallDisk.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace
{

using namespace engine;

// Runs the engine as a separate process against a local HTTPS server and judges it by its exit
// code, its output and the files it leaves. The certificates are made once and shared by all tests
// of the suite, while each server has its own port file and request log. A test picks the bytes on
// offer, starts a server in some mode, passes its address to the engine through environment
// variables, then checks the stems and the model folder. The order matters: offer() sets the file
// name that environment() hands on, and the server has to be up before its address is read.
const QString testDir = QStringLiteral(QM_TOOLS_TEST_DIR);

// A file that cannot be opened reads as empty, so a request log that does not exist yet simply
// counts as no requests.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A certificate authority and a server certificate for 127.0.0.1 signed by it.
class Certificates
{
public:
    // Makes a self-signed authority, then a server key with its signing request, then the signed
    // server certificate. Each step reads files left by the one before, and && stops the chain at
    // the first failure, so `made` is true only when all three succeeded.
    Certificates()
    {
        const QString openssl = QStringLiteral("openssl");
        const auto run = [&](const QStringList& args) {
            QProcess process;
            process.setWorkingDirectory(dir.path());
            // Merging the channels puts what openssl writes to standard error into `error`, which
            // the skip message shows.
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.start(openssl, args);
            // waitForFinished is also false when the program could not be started, so a machine
            // without openssl ends up here as a failed step.
            const bool ok = process.waitForFinished(30000) && process.exitCode() == 0;
            if (!ok)
                error += QString::fromUtf8(process.readAll());
            return ok;
        };
        // Clients match an IP address against the subjectAltName entries, so the common name alone
        // would not make the certificate valid for 127.0.0.1.
        engine::writeText(dir.filePath("server.ext"), "subjectAltName=IP:127.0.0.1\n");
        const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        made =
            run(QStringList{"req", "-x509"} + ec +
                QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Test CA"}) &&
            run(QStringList{"req"} + ec +
                QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"}) &&
            run({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                 "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
    }

    // Holds the keys and certificates and is deleted with this object, so the object has to
    // outlive the servers and engine runs that use its paths.
    QTemporaryDir dir;
    bool made = false;
    QString error;
    QString authority() const { return dir.filePath("ca.pem"); }
};

// model_server.py serving `root` in `mode`; stopped by its process id.
class ModelServer
{
public:
    // Returns once the port file appears, the process has ended or 20 seconds have passed. The
    // constructor reports no failure itself, so callers check running() before they use address().
    ModelServer(const Certificates& certificates, const QString& root, const QString& mode)
        : portFile(work.filePath("port")), log(work.filePath("requests.log"))
    {
        process.setProgram(QStringLiteral("python3"));
        process.setArguments({testDir + "/model_server.py", root, certificates.dir.filePath("server.pem"),
                              certificates.dir.filePath("server.key"), portFile, log, mode});
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start();
        waitFor([&] { return QFile::exists(portFile) || process.state() == QProcess::NotRunning; }, 20000);
    }
    ~ModelServer()
    {
        // Once the process has ended its id reads as 0, and kill() with 0 would signal the test's
        // own process group.
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid_t(process.processId()), SIGKILL);
            // Collects the killed process before the QProcess member is destroyed.
            process.waitForFinished(5000);
        }
    }

    // Tells that the server got as far as writing its port, not that the process is still alive.
    bool running() const { return QFile::exists(portFile); }
    QString address() const
    {
        return QStringLiteral("https://127.0.0.1:%1/").arg(QString::fromUtf8(readAll(portFile)));
    }
    QStringList requests() const { return QString::fromUtf8(readAll(log)).split('\n', Qt::SkipEmptyParts); }

private:
    // Declared before the two paths because the constructor's initialisers build them from it.
    QTemporaryDir work;
    QString portFile;
    QString log;
    QProcess process;
};

class ModelDownload : public ::testing::Test
{
protected:
    // Created once for the suite, so the openssl steps are not repeated for every test.
    static inline std::unique_ptr<Certificates> certificates;

    static void SetUpTestSuite() { certificates = std::make_unique<Certificates>(); }
    static void TearDownTestSuite() { certificates.reset(); }

    QTemporaryDir dir;
    QString stage = dir.filePath("stage");
    QString models = dir.filePath("models");
    QString served = dir.filePath("served");
    QString song;
    // The checkpoint on offer, named as the released ones are: "SIG-SUM.th".
    QString fileName;
    QByteArray fileBytes;

    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no test starts a server
        // without certificates.
        if (!certificates->made)
            GTEST_SKIP() << "openssl could not make the test certificates: "
                         << certificates->error.toStdString();
        QDir().mkpath(stage);
        QDir().mkpath(served);
        song = fixtures::write(dir.filePath("song.wav"), fixtures::sine(220, 0.5));
        offer(readAll(QStringLiteral(QM_CHECKPOINT_FIXTURES) + "/half.th"));
    }

    // Replaces whatever was served, so one checkpoint is on offer at a time. The second half of
    // its name is the first eight hex digits of the SHA-256 of its bytes, so the name has to be
    // worked out anew whenever the bytes change. `fileName` and `fileBytes` are what the later
    // checks compare against.
    void offer(const QByteArray& bytes)
    {
        QDir(served).removeRecursively();
        QDir().mkpath(served);
        fileBytes = bytes;
        fileName = "0a1b2c3d-" +
                   QCryptographicHash::hash(fileBytes, QCryptographicHash::Sha256).toHex().left(8) + ".th";
        engine::writeText(served + "/" + fileName, fileBytes);
    }

    // Starts from the system environment so that the engine still finds its programs, and reads
    // `fileName` at the time of the call, so call it after offer(). With `trusted` false the test
    // authority is not passed on, which is how the unknown certificate case comes about.
    QProcessEnvironment environment(const QString& address, bool trusted = true) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QM_DEMUCS_DOWNLOAD_ADDRESS", address);
        env.insert("QM_DEMUCS_DOWNLOAD_MODEL", fileName);
        env.insert("QM_DEMUCS_DOWNLOAD_STALL_SECONDS", "2");
        if (trusted)
            env.insert("QM_DEMUCS_DOWNLOAD_AUTHORITY", certificates->authority());
        return env;
    }

    EngineRun separate(const QProcessEnvironment& env, const QString& modelFolder)
    {
        // Stems of an earlier run would otherwise satisfy the check for this one. The model folder
        // is left alone, because resuming and reusing a download depend on what it holds.
        QDir(stage).removeRecursively();
        QDir().mkpath(stage);
        return runEngine({song, stage, "wav", modelFolder, "fast4"}, env);
    }

    // The stems are there either way, and every checkpoint in the folder is whole.
    void expectStemsAndOnlyVerifiedFiles(const EngineRun& run, const QString& modelFolder)
    {
        // A failed ASSERT leaves this helper only; the calling test carries on with its own
        // checks.
        ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
        for (const QString& name : stemNames("fast4"))
            EXPECT_TRUE(QFile::exists(stage + "/" + name + ".wav")) << name.toStdString();
        // QDir::Files without QDir::Hidden passes over the dot-named partial file, so that file
        // needs a check of its own. A missing or empty folder gives no entries and passes.
        for (const QString& entry : QDir(modelFolder).entryList(QDir::Files)) {
            EXPECT_EQ(entry, fileName);
            EXPECT_EQ(readAll(modelFolder + "/" + entry), fileBytes) << entry.toStdString();
        }
    }
};

TEST_F(ModelDownload, FailedDownloadsLeaveNoFileAndTheBuiltInSeparatorSplitsTheSong)
{
    struct Case {
        const char* name;
        QString mode; // empty: no server at all
        bool trusted;
        QString why;
        bool partialKept; // a partial file a later run can resume
    };
    // Only the cut off and stalled cases expect a partial file: there the transfer ended early,
    // while a damaged file must not be resumed.
    const Case cases[] = {
        {"damaged file", "corrupt", true, "the downloaded model file was damaged", false},
        {"cut off", "truncate", true, "the connection was cut off", true},
        {"stalled", "stall", true, "the download stalled", true},
        {"redirected to another host", "redirect", true, "the download was sent on to another server", false},
        {"refused", "refuse", true, "the download server refused it (HTTP 403)", false},
        {"unknown certificate", "ok", false, "the download server’s identity could not be verified", false},
        {"no server", {}, true, "the download server could not be reached", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so the partial file kept by the cut off case would otherwise
        // still be there for the stalled one.
        QDir(models).removeRecursively();
        std::unique_ptr<ModelServer> server;
        // Stays in use for the case with an empty mode, where nothing is expected to listen on
        // this port; the other cases replace it.
        QString address = QStringLiteral("https://127.0.0.1:9/");
        if (!c.mode.isEmpty()) {
            server = std::make_unique<ModelServer>(*certificates, served, c.mode);
            ASSERT_TRUE(server->running());
            address = server->address();
        }
        const EngineRun run = separate(environment(address, c.trusted), models);
        expectStemsAndOnlyVerifiedFiles(run, models);
        // Stricter than the shared check, which would accept a complete checkpoint.
        EXPECT_TRUE(QDir(models).entryList(QDir::Files).isEmpty());
        // The closing bracket is left out, so the text matches as a prefix whatever follows the
        // reason.
        const QString notice = "Could not download the separation model (" + c.why;
        EXPECT_TRUE(run.output.contains(notice)) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains("the next separation will try again.")) << run.output.toStdString();
        EXPECT_EQ(QFile::exists(models + "/." + fileName + ".part"), c.partialKept);
    }
}

TEST_F(ModelDownload, DownloadsTheModelOnceAndResumesACutOffDownload)
{
    {
        // A first attempt cut off halfway leaves a partial file behind.
        ModelServer cutting(*certificates, served, "truncate");
        ASSERT_TRUE(cutting.running());
        expectStemsAndOnlyVerifiedFiles(separate(environment(cutting.address()), models), models);
        ASSERT_TRUE(QFile::exists(models + "/." + fileName + ".part"));
    }
    // A new server starts with a new, empty log, so the requests counted below do not include
    // those of the cut off attempt.
    ModelServer server(*certificates, served, "ok");
    ASSERT_TRUE(server.running());
    const EngineRun run = separate(environment(server.address()), models);
    expectStemsAndOnlyVerifiedFiles(run, models);
    EXPECT_EQ(folderEntries(models), QStringList{fileName});
    // Integer division rounds down: a file of 1001 bytes would have to be resumed with
    // "bytes=500-". The open end asks for everything from that offset on.
    const qsizetype half = fileBytes.size() / 2;
    EXPECT_EQ(server.requests(), QStringList{QStringLiteral("/%1 bytes=%2-").arg(fileName).arg(half)})
        << "the download resumes where the first one stopped";
    EXPECT_FALSE(run.output.contains("Could not download")) << run.output.toStdString();

    // The model is there now: later runs ask the server for nothing.
    expectStemsAndOnlyVerifiedFiles(separate(environment(server.address()), models), models);
    // Still the single request of the run before, so the last run made none.
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(ModelDownload, AFullDiskLeavesNoPartialFile)
{
    fixtures::SmallDisk disk(4 << 20);
    if (!disk.mounted())
        GTEST_SKIP() << disk.whyNot().toStdString();
    // A file larger than the room left (the file system counts whole pages).
    offer(QByteArray(1 << 20, 'x'));
    ModelServer server(*certificates, served, "ok");
    ASSERT_TRUE(server.running());
    const QString smallModels = disk.filePath("models");
    // Made before the disk is filled, while there is still room for a directory.
    QDir().mkpath(smallModels);
    // The offered file has 1048576 bytes, four times the 262144 given here, so it cannot fit. The
    // stems go to `stage`, outside the small disk, and can still be written.
    disk.fill(256 << 10);
    const EngineRun run = separate(environment(server.address()), smallModels);
    expectStemsAndOnlyVerifiedFiles(run, smallModels);
    EXPECT_TRUE(run.output.contains("Could not download the separation model (the disk is full)"))
        << run.output.toStdString();
    EXPECT_EQ(folderEntries(smallModels), QStringList());
}

TEST_F(ModelDownload, SigtermStopsAStalledDownloadAtOnce)
{
    ModelServer server(*certificates, served, "stall");
    ASSERT_TRUE(server.running());
    QProcessEnvironment env = environment(server.address());
    // With the usual 2 seconds the engine could give up on the stalled download by itself; 300
    // seconds is far beyond the waits below, so a prompt end has to come from the signal.
    env.insert("QM_DEMUCS_DOWNLOAD_STALL_SECONDS", "300");
    QProcess process;
    prepare(process, {song, stage, "wav", models, "fast4"}, env, engineScript());
    // Makes the child the leader of a new process group whose id is its own process id. The
    // negative id given to kill() then reaches the script and the children in its group, but not
    // the test itself.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start();
    ASSERT_TRUE(process.waitForStarted());
    const auto script = pid_t(process.processId());
    // The partial file shows that the download is under way, so the signal does not land during
    // start-up.
    ASSERT_TRUE(waitFor([&] { return QFile::exists(models + "/." + fileName + ".part"); }, 20000));
    // Has to be taken before the signal: once the script is gone its children get another parent
    // and can no longer be found through it.
    const QList<pid_t> started = fixtures::descendants(script);

    ::kill(-script, SIGTERM);
    ASSERT_TRUE(process.waitForFinished(10000)) << "the engine must stop promptly";
    // 128 plus 15, the number of SIGTERM, the usual shell status for a process ended by that
    // signal.
    EXPECT_EQ(process.exitCode(), 143);
    for (const pid_t pid : started)
        EXPECT_TRUE(waitFor([&] { return !alive(pid); }, 5000)) << "process " << pid << " survived";
    // Looks at visible files only, so a hidden partial file may remain.
    EXPECT_TRUE(QDir(models).entryList(QDir::Files).isEmpty());
}

} // namespace
