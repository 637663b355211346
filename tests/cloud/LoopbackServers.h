#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class StemCloud;

// Real servers on 127.0.0.1 for the cloud tests, each started by the test that needs
// it and stopped by its process id when the test ends. TLS comes from a throwaway
// certificate authority made at test time; the transfer functions are told to trust
// it and nothing else.
namespace cloudtest
{

// A certificate authority and a server certificate for 127.0.0.1, made with the
// openssl tool in a folder of their own. Installs the authority as the transfer
// functions' trusted one for its lifetime.
class TestAuthority
{
public:
    TestAuthority();
    ~TestAuthority();
    bool ok() const { return made; }
    QString authorityFile() const { return dir.filePath(QStringLiteral("ca.pem")); }
    QString certificateFile() const { return dir.filePath(QStringLiteral("server.pem")); }
    QString keyFile() const { return dir.filePath(QStringLiteral("server.key")); }

private:
    QTemporaryDir dir;
    bool made = false;
};

// A child process stopped by its own id (SIGTERM, then SIGKILL) on destruction.
class ServerProcess
{
public:
    ~ServerProcess();
    bool start(const QString& program, const QStringList& arguments);
    void stop();
    qint64 pid() const { return processId; }
    QByteArray output();

private:
    std::unique_ptr<QProcess> process;
    qint64 processId = 0;
};

// A server of ours in Python (a script beside these tests), reporting its port and
// every request through files in a folder of its own.
class PythonServer
{
public:
    bool ok() const { return port > 0; }
    // "http(s)://127.0.0.1:<port>" + path.
    QString url(const QString& path) const;
    QString hostAndPort() const;
    // Every request so far, oldest first.
    QList<QJsonObject> requests() const;
    // The text file `name` in the server's folder; empty when there is none.
    QByteArray file(const QString& name) const;

protected:
    // Starts `script` with "--dir <its folder>" and `arguments`; `tls` says how it serves.
    PythonServer(const QString& script, const QStringList& arguments, bool tls);
    // Replaces the JSON file `name` in the server's folder, which it reads on every request.
    void writeJson(const QString& name, const QJsonArray& list);

private:
    QTemporaryDir dir;
    ServerProcess process;
    int port = 0;
    bool tls = false;
};

// The scripted server of tests/cloud/scripted_server.py.
class ScriptedServer : public PythonServer
{
public:
    // With an authority it serves https with the authority's server certificate. With
    // a secret key it checks every request's signature with python3-botocore and answers
    // 403 SignatureDoesNotMatch to one that differs.
    explicit ScriptedServer(const TestAuthority* authority = nullptr, const QString& accessKey = {},
                            const QString& secretKey = {});
    // Replaces the queue of answers.
    void plan(const QJsonArray& answers) { writeJson(QStringLiteral("plan.json"), answers); }
};

// The object store of tests/cloud/fake_store.py: https, one bucket, signatures checked
// with python3-botocore, faults injected by rules (see the script).
class FakeStore : public PythonServer
{
public:
    FakeStore(const TestAuthority& authority, const QString& bucket, const QString& accessKey,
              const QString& secretKey);
    void faults(const QJsonArray& rules) { writeJson(QStringLiteral("faults.json"), rules); }
};

// s3rver from npm (installed by scripts/setup.sh into the project), serving https
// with one bucket. It knows one access key, "S3RVER", and refuses others; it does not
// check version 4 signatures (the scripted server does that).
class S3rver
{
public:
    S3rver(const TestAuthority& authority, const QString& bucket);
    // False when s3rver is not installed or did not start; `why` says which.
    bool ok() const { return port > 0; }
    QString why() const { return problem; }
    QString hostAndPort() const;

    static inline const QString accessKey = QStringLiteral("S3RVER");
    static inline const QString secretKey = QStringLiteral("S3RVER");

private:
    QTemporaryDir dir;
    ServerProcess process;
    int port = 0;
    QString problem;
};

// Stores `bytes` as the object `file` of job `token` with a signed PUT; the status.
int putObject(const StemCloud& cloud, const QString& token, const QString& file, const QByteArray& bytes);

// Runs a short Python program with Debian's interpreter (which has python3-botocore)
// and returns its standard output; empty on failure.
QByteArray runPython(const QString& script, const QStringList& arguments, const QByteArray& input = {});

} // namespace cloudtest
