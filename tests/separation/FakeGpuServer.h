#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;

// A GPU separation server for tests: a small HTTP/1.1 responder on 127.0.0.1 (or
// https on "localhost" with the given certificate), scripted per test with routes.
// Lives on the main thread; the code under test talks to it from a worker thread while
// the test keeps the main event loop running.
class FakeGpuServer : public QObject
{
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray target;                     // path and query exactly as sent
        QByteArray path;                       // the part before "?"
        QHash<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };
    struct Response {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
        // Never answer (the connection stays open until the client gives up).
        bool silent = false;
        // Close the connection without answering.
        bool hangUp = false;
        // A "Location" header, for redirects.
        QByteArray location = {};
    };
    using Handler = std::function<Response(const Request&)>;
    static Response silence() { return {0, {}, {}, true, false}; }
    static Response hangUp() { return {0, {}, {}, false, true}; }

    // Plain http when `tls` is null.
    explicit FakeGpuServer(const QSslConfiguration* tls = nullptr);
    ~FakeGpuServer() override;

    // "http://127.0.0.1:PORT", or "https://localhost:PORT" with TLS.
    QString address() const;

    // Requests whose method matches and whose path starts with `pathPrefix` get the
    // handler's answer; the newest matching route wins. Anything else gets 404.
    void route(const QByteArray& method, const QByteArray& pathPrefix, Handler handler);
    // A route that always gives the same answer.
    void reply(const QByteArray& method, const QByteArray& pathPrefix, Response response);
    // A route that answers from `responses` in turn, repeating the last one.
    void sequence(const QByteArray& method, const QByteArray& pathPrefix, QList<Response> responses);

    const QList<Request>& requests() const { return received; }
    // Received requests with this method whose path starts with `pathPrefix`.
    QList<Request> requests(const QByteArray& method, const QByteArray& pathPrefix) const;

private:
    void accept(QTcpSocket* socket);
    void serve(QTcpSocket* socket, QByteArray& buffer);

    struct Route {
        QByteArray method;
        QByteArray prefix;
        Handler handler;
    };
    std::unique_ptr<QTcpServer> server;
    bool secure = false;
    QList<Route> routes;
    QList<Request> received;
};

namespace fixtures
{

// Runs a command-line tool in `folder`; fails the test when it does not exit with 0.
void runTool(const QString& program, const QStringList& arguments, const QString& folder = {});

// Packs `entries` of `folder` into the ZIP archive `path` with bsdtar (`options`, such
// as renames, come first) and gives the archive's bytes.
QByteArray zip(const QString& path, const QString& folder, const QStringList& entries,
               const QStringList& options = {});

// An archive as the server sends it: Name.ext for every name at the top level, each
// converted from `song` with ffmpeg in `folder` (created; the archive lies beside it).
QByteArray stemArchive(const QString& song, const QString& folder, const QStringList& names,
                       const QString& ext);

// Waits for the cancel request that a stopped job sends without waiting for it, then
// checks that exactly one DELETE came, for `path`, with `authorization`.
void expectOneCancel(const FakeGpuServer& server, const QByteArray& path, const QByteArray& authorization);

// Helpers for tests that need a trusted or an untrusted certificate, made with the
// openssl command line in a temporary folder.

struct Certificates {
    QSslConfiguration server;         // certificate for "localhost" and 127.0.0.1
    QList<QSslCertificate> authority; // the CA that signed it
};

// A throwaway CA and a server certificate signed by it; fails the test on error.
Certificates makeCertificates(const QString& folder);

// Trusts `authority` in this process only (other processes never see it); the
// returned object restores the previous default on destruction.
std::shared_ptr<void> trustInThisProcess(const QList<QSslCertificate>& authority);

} // namespace fixtures

namespace fixtures
{

// Runs `work` on a worker thread while this (the main) thread keeps its event loop
// going for the fake server; rethrows what `work` threw.
void onWorker(const std::function<void()>& work);

} // namespace fixtures
