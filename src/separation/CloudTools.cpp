/*
 * Helpers around one separation job: a child process turns the source into an upload file, JSON
 * replies are parsed and picked apart, and a result is fetched to disk. Reading a reply goes in
 * two steps: json() yields the root object or throws, then string(), number() and flag() look a
 * field up through value() and convert it leniently, reporting an absent field instead of
 * throwing. The blocking calls take a stop token and turn a stop into AppError::cancelled(),
 * except run(), which leaves that check to its caller.
 */
#include "separation/CloudTools.h"

#include "platform/AppError.h"
#include "platform/ChildProcess.h"
#include "platform/MediaConverter.h"
#include "platform/RemoveOnExit.h"
#include "separation/CloudFailure.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocale>
#include <QTextBoundaryFinder>
#include <QUuid>
#include <QVariant>
#include <cmath>

namespace CloudTools
{

std::optional<QString> ffmpeg()
{
    return MediaConverter::executable();
}

RunResult run(const QString& executable, const QStringList& arguments, std::stop_token stop)
{
    // Declared before the stop callback so that it is destroyed after it. The callback's
    // destructor waits for a call still running on another thread, so terminate() never meets a
    // destroyed child.
    ChildProcess child(executable, arguments);
    // Registered before the start: a stop that is already requested reaches the child
    // as soon as it exists instead of letting it run to its end.
    std::stop_callback onStop(stop, [&child] { child.terminate(); });
    child.start();
    const ChildProcess::Exit exit = child.waitForExit();
    return {exit.status, exit.signalled, QString::fromUtf8(child.output())};
}

void encodeFLAC(const QString& source, const QString& output, std::stop_token stop)
{
    const std::optional<QString> tool = ffmpeg();
    if (!tool)
        throw CloudFailure(
            QStringLiteral("The bundled audio tool (ffmpeg) is missing. Please reinstall Quillmarsh."));
    // The error log level keeps the output down to what can serve as a failure text, -y overwrites
    // an existing output without asking, and -vn leaves out embedded cover art. FLAC takes 24-bit
    // audio in 32-bit samples, hence s32 together with 24 raw bits.
    const RunResult result = run(*tool,
                                 {QStringLiteral("-nostdin"),
                                  QStringLiteral("-hide_banner"),
                                  QStringLiteral("-loglevel"),
                                  QStringLiteral("error"),
                                  QStringLiteral("-y"),
                                  QStringLiteral("-i"),
                                  source,
                                  QStringLiteral("-map"),
                                  QStringLiteral("0:a:0"),
                                  QStringLiteral("-vn"),
                                  QStringLiteral("-ac"),
                                  QStringLiteral("2"),
                                  QStringLiteral("-ar"),
                                  QStringLiteral("44100"),
                                  QStringLiteral("-c:a"),
                                  QStringLiteral("flac"),
                                  QStringLiteral("-sample_fmt"),
                                  QStringLiteral("s32"),
                                  QStringLiteral("-bits_per_raw_sample"),
                                  QStringLiteral("24"),
                                  output},
                                 stop);
    // Checked before the result: a child ended by the stop also looks like a failed run and would
    // be reported as a conversion error.
    if (stop.stop_requested())
        throw AppError::cancelled();
    if (result.succeeded() && QFileInfo::exists(output))
        return;
    throw CloudFailure(QStringLiteral("Could not prepare the upload. ") +
                       leading(result.output.trimmed(), 300));
}

QJsonObject json(const QByteArray& reply, const QString& message)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(reply, &error);
    // Valid JSON is not enough: an array such as [1] parses without error and is still refused.
    if (error.error == QJsonParseError::NoError && document.isObject())
        return document.object();
    const QString text = QString::fromUtf8(reply).trimmed();
    throw CloudFailure(message + QStringLiteral(": ") +
                       (text.isEmpty() ? QStringLiteral("empty reply.") : leading(text, 200)));
}

QJsonValue value(const QJsonValue& root, const QStringList& path)
{
    QJsonValue current = root;
    for (const QString& key : path) {
        // A missing key gives undefined, which is no object, so the next step ends here. With path
        // a, b the root {"a":{"b":3}} gives 3, while {"a":3} stops at b. Arrays are not entered.
        if (!current.isObject())
            return QJsonValue(QJsonValue::Undefined);
        current = current.toObject().value(key);
    }
    return current;
}

namespace
{

// Integers print without a fraction or exponent as long as a double holds them
// exactly; everything else takes the shortest text that reads back the same.
QString numberText(const QJsonValue& number)
{
    const QVariant variant = number.toVariant();
    // Printed straight from the 64-bit integer, because a double would turn 9007199254740993 into
    // 9007199254740992.
    if (variant.typeId() == QMetaType::LongLong)
        return QString::number(variant.toLongLong());
    const double d = number.toDouble();
    constexpr double exactIntegerLimit = 9007199254740992.0; // 2^53
    // The limit also keeps the cast within qint64. 0.5 fails the trunc test and goes on to the
    // shortest form.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < exactIntegerLimit)
        return QString::number(static_cast<qint64>(d));
    return QString::number(d, 'g', QLocale::FloatingPointShortest);
}

} // namespace

std::optional<QString> string(const QJsonValue& root, const QStringList& path)
{
    const QJsonValue found = value(root, path);
    if (found.isString())
        return found.toString();
    if (found.isDouble())
        return numberText(found);
    return std::nullopt;
}

std::optional<double> number(const QJsonValue& root, const QStringList& path)
{
    const QJsonValue found = value(root, path);
    if (found.isDouble())
        return found.toDouble();
    if (found.isBool())
        return found.toBool() ? 1.0 : 0.0;
    if (found.isString()) {
        const QString text = found.toString();
        QLocale c = QLocale::c();
        // Without this option "1,000" would be read as 1000.
        c.setNumberOptions(QLocale::RejectGroupSeparator);
        bool ok = false;
        const double parsed = c.toDouble(text, &ok);
        if (ok && text == text.trimmed())
            return parsed;
    }
    return std::nullopt;
}

bool flag(const QJsonValue& root, const QStringList& path)
{
    const QJsonValue found = value(root, path);
    if (found.isBool())
        return found.toBool();
    if (found.isDouble())
        return found.toDouble() != 0.0;
    if (found.isString())
        return found.toString() == QLatin1String("true") || found.toString() == QLatin1String("1");
    return false;
}

void download(const QUrl& source, const QString& destination,
              const std::optional<ServerExchange::Request>& request, std::stop_token stop)
{
    ServerExchange::Request exchange;
    if (request) {
        // A given request keeps its own time-out and size cap; only saveTo is replaced below.
        exchange = *request;
    } else {
        exchange.url = source;
        exchange.timeoutSeconds = 60;
        // Stems and archives are large; the cap only stops a reply without end.
        exchange.maxBodyBytes = qint64(4) << 30;
    }
    // Tested on the URL that will really be sent, whichever branch supplied it, and before any
    // transfer starts.
    const QString scheme = exchange.url.scheme().toLower();
    if (scheme != u"https" && scheme != u"http")
        throw CloudFailure(QStringLiteral("Download failed (0)."));

    // Received beside the destination, so that the final move is one rename and a
    // broken transfer never touches what is there.
    const QString partial = QFileInfo(destination).absolutePath() + QStringLiteral("/.download-") +
                            QUuid::createUuid().toString(QUuid::WithoutBraces);
    exchange.saveTo = partial;
    const RemoveOnExit cleanup(partial);

    const ServerExchange::Reply reply = ServerExchange::perform(exchange, stop);
    // The status is judged last, once a stop and a failed transfer are ruled out.
    if (reply.cancelled)
        throw AppError::cancelled();
    if (reply.failed)
        throw AppError(reply.errorText);
    if (reply.status < 200 || reply.status > 299)
        throw CloudFailure(QStringLiteral("Download failed (%1).").arg(reply.status));
    // QFile::rename() refuses to overwrite, so an existing destination has to go first.
    QFile::remove(destination);
    QFile received(partial);
    if (!received.rename(destination))
        throw AppError(received.errorString());
}

QString leading(const QString& text, int characters)
{
    // Each step moves to the end of one more grapheme. For "abc" and 2 the position ends at 2,
    // giving "ab"; for 4 the boundaries run out and the whole text is returned. A count of zero or
    // less gives an empty text.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    for (int i = 0; i < characters; ++i) {
        if (graphemes.toNextBoundary() < 0)
            return text;
    }
    return text.left(graphemes.position());
}

} // namespace CloudTools
