/*
 * Answers HTTP requests from routes set by a test and builds the tools, archives and certificates
 * those tests need. Each accepted socket gets its own buffer; serve() parses it on every chunk,
 * records a complete request, asks the first matching route for a response and closes the
 * connection after it. All of this runs from signals, so the thread that owns the server must keep
 * its event loop turning, which onWorker() does while the client code blocks on another thread.
 * Recorded requests stay available for later checks.
 */
#include "FakeGpuServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>

namespace
{

QByteArray reason(int status)
{
    // A code without its own text, such as 302, is sent as "302 Status"; HTTP clients go by the
    // number.
    switch (status) {
    case 200:
        return "OK";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

FakeGpuServer::FakeGpuServer(const QSslConfiguration* tls) : secure(tls != nullptr)
{
    if (tls) {
        auto sslServer = std::make_unique<QSslServer>();
        sslServer->setSslConfiguration(*tls);
        // A client that refuses the certificate simply goes away.
        connect(sslServer.get(), &QSslServer::errorOccurred, this,
                [](QSslSocket* socket, QAbstractSocket::SocketError) { socket->deleteLater(); });
        server = std::move(sslServer);
    } else {
        server = std::make_unique<QTcpServer>();
    }
    // The signal comes once a connection is queued, which for TLS means after the handshake. The
    // loop drains the queue because several connections may be waiting by then.
    connect(server.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* socket = server->nextPendingConnection())
            accept(socket);
    });
    // No port is given, so the system picks a free one and address() reads it back. A failure is
    // recorded but does not stop the constructor.
    if (!server->listen(QHostAddress::LocalHost))
        ADD_FAILURE() << "the fake server cannot listen: " << server->errorString().toStdString();
}

FakeGpuServer::~FakeGpuServer() = default;

QString FakeGpuServer::address() const
{
    return (secure ? QStringLiteral("https://localhost:") : QStringLiteral("http://127.0.0.1:")) +
           QString::number(server->serverPort());
}

void FakeGpuServer::route(const QByteArray& method, const QByteArray& pathPrefix, Handler handler)
{
    // Newest first, because serve() stops at the first match. A broad prefix added later therefore
    // hides a narrower one added before it.
    routes.prepend({method, pathPrefix, std::move(handler)});
}

void FakeGpuServer::reply(const QByteArray& method, const QByteArray& pathPrefix, Response response)
{
    route(method, pathPrefix, [response](const Request&) { return response; });
}

void FakeGpuServer::sequence(const QByteArray& method, const QByteArray& pathPrefix,
                             QList<Response> responses)
{
    // Shared, so that every copy of the handler advances the same counter.
    auto next = std::make_shared<int>(0);
    route(method, pathPrefix, [responses, next](const Request&) {
        // With three responses the indexes run 0, 1, 2, 2, and so on. The list must hold at least
        // one response, or the index would be -1.
        const int index = std::min(*next, int(responses.size()) - 1);
        ++*next;
        return responses.at(index);
    });
}

QList<FakeGpuServer::Request> FakeGpuServer::requests(const QByteArray& method,
                                                      const QByteArray& pathPrefix) const
{
    QList<Request> matching;
    for (const Request& request : received)
        if (request.method == method && request.path.startsWith(pathPrefix))
            matching.append(request);
    return matching;
}

void FakeGpuServer::accept(QTcpSocket* socket)
{
    socket->setParent(this);
    // Kept alive by the lambda below, so a request split over several reads can build up for as
    // long as the connection lives.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
        *buffer += socket->readAll();
        serve(socket, *buffer);
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // Bytes that came before readyRead was connected raise no new signal, so they are handled
    // here.
    if (socket->bytesAvailable() > 0) {
        *buffer += socket->readAll();
        serve(socket, *buffer);
    }
}

void FakeGpuServer::serve(QTcpSocket* socket, QByteArray& buffer)
{
    // Until the blank line that ends the headers has arrived, the buffer is left as it is for the
    // next read.
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    Request request;
    // "GET /jobs/7?x=1 HTTP/1.1" gives the method GET, the target "/jobs/7?x=1" and the path
    // "/jobs/7". Trimming drops the carriage return left by the split.
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    request.method = start.value(0);
    request.target = start.value(1);
    request.path = request.target.left(request.target.indexOf('?') < 0 ? request.target.size()
                                                                       : request.target.indexOf('?'));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // Lines without a colon or without a name are skipped. A repeated header keeps its last
        // value.
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
    }
    // A missing length counts as 0. With headerEnd at 100 and a length of 50, the request is
    // complete at 154 bytes; before that, the next read parses it again from the start.
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    if (buffer.size() < headerEnd + 4 + length)
        return;
    request.body = buffer.mid(headerEnd + 4, length);
    buffer.clear();
    // Recorded before routing, so requests that end in a 404, silence or a hang-up are counted
    // too.
    received.append(request);

    Response response{404, "{\"detail\": \"no such route\"}"};
    for (const Route& candidate : routes) {
        if (candidate.method == request.method && request.path.startsWith(candidate.prefix)) {
            response = candidate.handler(request);
            break;
        }
    }
    if (response.silent)
        return;
    if (response.hangUp) {
        socket->abort();
        return;
    }
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    head += "Content-Type: " + response.contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    if (!response.location.isEmpty())
        head += "Location: " + response.location + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head + response.body);
    // Closes only after the pending bytes are written, unlike abort() above; the disconnected
    // signal then deletes the socket.
    socket->disconnectFromHost();
}

namespace fixtures
{

void runTool(const QString& program, const QStringList& arguments, const QString& folder)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // The wait also fails when the program cannot be started. The failure message carries standard
    // error too, since the channels are merged.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        ADD_FAILURE() << program.toStdString() << " " << arguments.join(u' ').toStdString() << ": "
                      << process.readAll().toStdString();
}

namespace
{

void openssl(const QString& folder, const QStringList& arguments)
{
    runTool(QStringLiteral("openssl"), arguments, folder);
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

} // namespace

QByteArray zip(const QString& path, const QString& folder, const QStringList& entries,
               const QStringList& options)
{
    QFile::remove(path);
    // The -a option picks the format from the suffix, so `path` must end in ".zip".
    runTool(QStringLiteral("bsdtar"),
            QStringList{QStringLiteral("-a"), QStringLiteral("-c"), QStringLiteral("-f"), path} + options +
                QStringList{QStringLiteral("-C"), folder} + entries);
    return contents(path);
}

QByteArray stemArchive(const QString& song, const QString& folder, const QStringList& names,
                       const QString& ext)
{
    QDir().mkpath(folder);
    QStringList entries;
    for (const QString& name : names) {
        // "vocals" with "mp3" becomes "Vocals.mp3". The tool runs inside `folder`, so a relative
        // `song` would be looked up there.
        const QString entry = name.left(1).toUpper() + name.mid(1) + u'.' + ext;
        runTool(QStringLiteral("ffmpeg"),
                {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                 QStringLiteral("-y"), QStringLiteral("-i"), song, entry},
                folder);
        entries.append(entry);
    }
    return zip(folder + QStringLiteral(".zip"), folder, entries);
}

void expectOneCancel(const FakeGpuServer& server, const QByteArray& path, const QByteArray& authorization)
{
    // The prefix "/" catches a DELETE to any path, so a wrong one shows up in the checks below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.requests("DELETE", "/").isEmpty(); }, 5000));
    QTest::qWait(150); // room for a second one, which must not come
    const auto deletes = server.requests("DELETE", "/");
    ASSERT_EQ(deletes.size(), 1);
    EXPECT_EQ(deletes[0].path, path);
    EXPECT_EQ(deletes[0].headers.value("authorization"), authorization);
}

Certificates makeCertificates(const QString& folder)
{
    // The keys are left unencrypted by -nodes, so they load without a passphrase.
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    openssl(folder,
            QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                            QStringLiteral("ca.crt"), QStringLiteral("-days"), QStringLiteral("1"),
                            QStringLiteral("-subj"), QStringLiteral("/CN=Quillmarsh Test CA")});
    openssl(folder, QStringList{QStringLiteral("req")} + ec +
                        QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"),
                                    QStringLiteral("-out"), QStringLiteral("server.csr"),
                                    QStringLiteral("-subj"), QStringLiteral("/CN=localhost")});
    // Clients match the host against these alternative names, so both forms of the local address
    // are listed.
    QFile extensions(folder + QStringLiteral("/server.ext"));
    extensions.open(QIODevice::WriteOnly);
    extensions.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // Flushes the text to disk before openssl reads it.
    extensions.close();
    openssl(folder, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                     QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.crt"),
                     QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                     QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-extfile"),
                     QStringLiteral("server.ext"), QStringLiteral("-out"), QStringLiteral("server.crt")});

    Certificates made;
    made.authority = QSslCertificate::fromData(contents(folder + QStringLiteral("/ca.crt")));
    made.server = QSslConfiguration::defaultConfiguration();
    made.server.setLocalCertificateChain(
        QSslCertificate::fromData(contents(folder + QStringLiteral("/server.crt"))));
    made.server.setPrivateKey(QSslKey(contents(folder + QStringLiteral("/server.key")), QSsl::Ec));
    // The server asks clients for no certificate of their own.
    made.server.setPeerVerifyMode(QSslSocket::VerifyNone);
    return made;
}

std::shared_ptr<void> trustInThisProcess(const QList<QSslCertificate>& authority)
{
    const QSslConfiguration previous = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = previous;
    trusting.addCaCertificates(authority);
    QSslConfiguration::setDefaultConfiguration(trusting);
    // The deleter runs even for a null pointer, so the object serves purely as a scope guard. The
    // caller must hold it; a discarded result restores the old default at once.
    return std::shared_ptr<void>(nullptr,
                                 [previous](void*) { QSslConfiguration::setDefaultConfiguration(previous); });
}

} // namespace fixtures

#include <QCoreApplication>
#include <atomic>
#include <thread>

namespace fixtures
{

void onWorker(const std::function<void()>& work)
{
    std::atomic<bool> done = false;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Set after the catch, so a throwing `work` also ends the loop below.
        done = true;
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Joined before rethrowing, because destroying a joinable thread would terminate the program.
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace fixtures
