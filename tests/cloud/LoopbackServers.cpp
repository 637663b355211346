/*
 * Starts throwaway servers as child processes and gives tests the address, request log and
 * controls of each. For https a TestAuthority comes first, because the servers are handed paths
 * into its folder. The server constructors block until the child is ready or a deadline passes,
 * and leave the port at 0 on failure, so a test checks ok() before using one. The Python servers
 * and the tests talk through files in a shared temporary folder: the port and the requests come
 * out, JSON lists of answers or fault rules go in.
 */
#include "LoopbackServers.h"

#include "cloud/StemCloud.h"
#include "cloud/UploadTransport.h"
#include "platform/Sha256.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <sys/types.h>
#include <sys/wait.h>

namespace cloudtest
{

namespace
{

bool runTool(const QString& program, const QStringList& arguments, const QString& folder)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // A tool that cannot be started or runs past 30 seconds fails the wait. The exit status is
    // checked before the exit code because the code means nothing after a crash.
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// A port that was free a moment ago, for servers that cannot report the one they chose.
int freePort()
{
    // Port 0 asks the system to pick a free one. The probe closes when it goes out of scope, after
    // the number has been read, which releases the port for the server.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// Debian's interpreter first: it has python3-botocore, and it starts quickly.
QString python()
{
    return QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                 : QStringLiteral("python3");
}

// Only the TCP connection is tried, with no TLS handshake, so this works for an https server
// without any certificate setup.
bool acceptsConnections(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    return socket.waitForConnected(200);
}

} // namespace

TestAuthority::TestAuthority()
{
    const QString folder = dir.path();
    QFile extensions(dir.filePath(QStringLiteral("server.ext")));
    if (!extensions.open(QIODevice::WriteOnly))
        return;
    extensions.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    extensions.close();
    // Used for both keys. -nodes leaves them unencrypted, so neither openssl nor a server stops to
    // ask for a passphrase.
    const QStringList curve = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                               QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // The order matters: the authority's key and certificate, then the server's key and request,
    // then the signing, which needs all of them. The && chain stops at the first failure and
    // leaves made false.
    made = runTool(QStringLiteral("openssl"),
                   QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + curve +
                       QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                                   "/CN=Quillmarsh test authority", "-addext",
                                   "basicConstraints=critical,CA:TRUE", "-addext",
                                   "keyUsage=critical,keyCertSign,cRLSign"},
                   folder) &&
           runTool(QStringLiteral("openssl"),
                   QStringList{QStringLiteral("req")} + curve +
                       QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
                   folder) &&
           runTool(QStringLiteral("openssl"),
                   {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
                   folder);
    if (made)
        GVStorageSetCAFile(QFile::encodeName(authorityFile()).constData());
}

TestAuthority::~TestAuthority()
{
    // Members are destroyed after this body, so the setting is withdrawn while the folder with
    // ca.pem still exists.
    GVStorageSetCAFile(nullptr);
}

ServerProcess::~ServerProcess()
{
    stop();
}

bool ServerProcess::start(const QString& program, const QStringList& arguments)
{
    process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::MergedChannels);
    // With the null device as input, a child that reads its standard input sees the end at once
    // instead of waiting.
    process->setStandardInputFile(QProcess::nullDevice());
    process->start(program, arguments);
    if (!process->waitForStarted(10000))
        return false;
    // Stays 0 when the start failed, which turns a later stop() into a no-op.
    processId = process->processId();
    return true;
}

void ServerProcess::stop()
{
    // The test for a positive id matters: kill() with 0 would signal the test's own process group,
    // and with -1 every process it may signal.
    if (!process || processId <= 0)
        return;
    ::kill(pid_t(processId), SIGTERM);
    // SIGTERM leaves five seconds for an orderly exit. SIGKILL cannot be caught, and the wait
    // after it lets QProcess collect the child.
    if (!process->waitForFinished(5000)) {
        ::kill(pid_t(processId), SIGKILL);
        process->waitForFinished(5000);
    }
    // Makes a second stop() harmless. The QProcess itself is kept, so output() can still be read
    // afterwards.
    processId = 0;
}

QByteArray ServerProcess::output()
{
    // Reading drains the buffer, so a second call returns only what arrived in between. Standard
    // error is included because the channels are merged.
    return process ? process->readAll() : QByteArray();
}

// In the class, dir is declared before process, so on destruction the child is stopped before its
// folder is removed.
PythonServer::PythonServer(const QString& script, const QStringList& arguments, bool tls) : tls(tls)
{
    if (!process.start(python(), QStringList{script, QStringLiteral("--dir"), dir.path(),
                                             QStringLiteral("--lifetime"), QStringLiteral("240")} +
                                     arguments))
        return;
    // The script chooses its own port and writes it here, so the file's appearance doubles as the
    // sign that the server is up. If it does not appear within 15 seconds, port stays 0 and ok()
    // is false.
    const QString portFile = dir.filePath(QStringLiteral("port"));
    const QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        QFile file(portFile);
        if (file.open(QIODevice::ReadOnly)) {
            port = file.readAll().trimmed().toInt();
            return;
        }
        QThread::msleep(20);
    }
}

QString PythonServer::hostAndPort() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

QString PythonServer::url(const QString& path) const
{
    return (tls ? QStringLiteral("https://") : QStringLiteral("http://")) + hostAndPort() + path;
}

void PythonServer::writeJson(const QString& name, const QJsonArray& list)
{
    // Written aside and renamed, so the server never reads half a file.
    const QString path = dir.filePath(name);
    QFile file(path + QStringLiteral(".new"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(QJsonDocument(list).toJson(QJsonDocument::Compact));
        // Closing flushes the buffered bytes, so it has to come before the rename. The plain
        // rename() replaces an existing file, which QFile::rename() refuses to do.
        file.close();
        ::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData());
    }
}

QList<QJsonObject> PythonServer::requests() const
{
    // The whole log is read again on each call. A missing log gives an empty list, the same as a
    // server that has had no requests.
    QList<QJsonObject> list;
    QFile file(dir.filePath(QStringLiteral("requests.jsonl")));
    if (!file.open(QIODevice::ReadOnly))
        return list;
    // The newline that ends the last line leaves an empty piece after the split, which is skipped.
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            list.append(QJsonDocument::fromJson(line).object());
    }
    return list;
}

QByteArray PythonServer::file(const QString& name) const
{
    QFile file(dir.filePath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

namespace
{

QStringList serverArguments(const TestAuthority* authority, const QString& accessKey,
                            const QString& secretKey)
{
    QStringList arguments;
    if (authority)
        arguments << QStringLiteral("--cert") << authority->certificateFile() << QStringLiteral("--key")
                  << authority->keyFile();
    // The secret key decides: with an empty one the access key is left out too, and the server
    // gets no credentials.
    if (!secretKey.isEmpty())
        arguments << QStringLiteral("--access-key") << accessKey << QStringLiteral("--secret-key")
                  << secretKey;
    return arguments;
}

} // namespace

ScriptedServer::ScriptedServer(const TestAuthority* authority, const QString& accessKey,
                               const QString& secretKey)
    : PythonServer(QStringLiteral(QM_CLOUD_TEST_DIR "/scripted_server.py"),
                   serverArguments(authority, accessKey, secretKey), authority != nullptr)
{
}

FakeStore::FakeStore(const TestAuthority& authority, const QString& bucket, const QString& accessKey,
                     const QString& secretKey)
    : PythonServer(QStringLiteral(QM_CLOUD_TEST_DIR "/fake_store.py"),
                   serverArguments(&authority, accessKey, secretKey) +
                       QStringList{QStringLiteral("--bucket"), bucket},
                   true)
{
}

S3rver::S3rver(const TestAuthority& authority, const QString& bucket)
{
    const QString program = QStringLiteral(QM_S3RVER);
    if (!QFileInfo(program).isFile()) {
        problem =
            QStringLiteral("s3rver is not installed at ") + program + QStringLiteral(" (./test installs it)");
        return;
    }
    // s3rver is told its port instead of reporting one, so readiness is found by connecting to it
    // rather than by waiting for a file.
    const int chosen = freePort();
    if (!process.start(QStringLiteral("node"),
                       {program, QStringLiteral("--directory"), dir.path(), QStringLiteral("--address"),
                        QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QString::number(chosen),
                        QStringLiteral("--silent"), QStringLiteral("--no-vhost-buckets"),
                        QStringLiteral("--key"), authority.keyFile(), QStringLiteral("--cert"),
                        authority.certificateFile(), QStringLiteral("--configure-bucket"), bucket})) {
        problem = QStringLiteral("s3rver did not start");
        return;
    }
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        if (acceptsConnections(chosen)) {
            // Set only once a connection has succeeded, so ok() means the server is listening, not
            // merely started.
            port = chosen;
            return;
        }
        QThread::msleep(50);
    }
    problem = QStringLiteral("s3rver did not listen: ") + QString::fromUtf8(process.output());
}

QString S3rver::hostAndPort() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

int putObject(const StemCloud& cloud, const QString& token, const QString& file, const QByteArray& bytes)
{
    // One hash serves both the signature and the x-amz-content-sha256 header. The two must agree,
    // or a store that checks signatures refuses the request.
    const QString hash = Sha256::hex(bytes);
    const StemCloud::SignedRequest request = cloud.signedRequest("PUT", token, file, hash);
    // The header lines are kept in named variables because the call takes raw pointers, which must
    // stay valid until it returns.
    const QByteArray url = request.url.toUtf8();
    const QByteArray authorization = "Authorization: " + request.header("Authorization").toUtf8();
    const QByteArray date = "x-amz-date: " + request.header("x-amz-date").toUtf8();
    const QByteArray hashLine = "x-amz-content-sha256: " + hash.toUtf8();
    GVStorageReply reply;
    const int code = GVStorageSend("PUT", url.constData(), authorization.constData(), date.constData(),
                                   hashLine.constData(), "Content-Type: application/octet-stream",
                                   bytes.constData(), uint64_t(bytes.size()), 1, nullptr, nullptr, &reply);
    // A transport failure comes back negated, so code 7 gives -7 and cannot be mistaken for an
    // HTTP status such as 200. The status is read before the reply is freed.
    const int status = code == 0 ? int(reply.status) : -code;
    GVStorageFree(&reply);
    return status;
}

QByteArray runPython(const QString& script, const QStringList& arguments, const QByteArray& input)
{
    QProcess process;
    process.start(python(), QStringList{script} + arguments);
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    // Signals the end of input. A script that reads its standard input to the end would otherwise
    // wait until the 60-second limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return {};
    // The channels are not merged here, so warnings on standard error do not mix with the result.
    return process.readAllStandardOutput();
}

} // namespace cloudtest
