/*
 * Builds requests signed with AWS Signature Version 4. signedRequest supplies the current time to
 * signedRequestAt, which forms the address, hashes a canonical text of the request and signs it
 * with a key derived through hmac. canonicalQuery gives the address and the signature the same
 * query text, since a difference would make the store refuse the request. A token or file name
 * that fails its test leaves the address empty, and callers must look for that. check judges the
 * status of a finished reply.
 */
#include "cloud/StemCloud.h"

#include "platform/Sha256.h"
#include "separation/CloudFailure.h"

#include <QLocale>
#include <QRegularExpression>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace
{

// The names stand in alphabetical order and match the header lines of the canonical text. Signing
// another header means changing this list, those lines and the headers that are sent.
const QString signedHeaders = QStringLiteral("host;x-amz-content-sha256;x-amz-date");

// Every UTF-8 byte outside A-Z a-z 0-9 - . _ ~ as "%XX" with upper-case digits.
QString encoded(const QString& text)
{
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

// The first character must be a letter or digit, so `..` and names with a leading dot fail. A
// slash fails anywhere.
bool isPlainFileName(const QString& name)
{
    static const QRegularExpression plain(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9._-]*")));
    return plain.match(name).hasMatch();
}

} // namespace

QString StemCloud::hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// Returns raw bytes, 32 of them for SHA-256, because one result serves as the key of the next
// step. Turning them into hex first would give a different signature.
QByteArray StemCloud::hmac(const QByteArray& key, const QString& message)
{
    const QByteArray data = message.toUtf8();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.constData(), int(key.size()),
         reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()), out, &length);
    return QByteArray(reinterpret_cast<const char*>(out), int(length));
}

// The pattern needs at least one character, so an empty token fails too.
bool StemCloud::isValidToken(const QString& token)
{
    static const QRegularExpression lettersAndDigits(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9]+")));
    return lettersAndDigits.match(token).hasMatch();
}

// An empty value keeps its equals sign: `uploads` without a value and `prefix` with a/b become
// `prefix=a%2Fb&uploads=`.
QString StemCloud::canonicalQuery(const Query& query)
{
    QStringList pairs;
    for (auto it = query.cbegin(); it != query.cend(); ++it)
        pairs.append(encoded(it.key()) + QLatin1Char('=') + encoded(it.value()));
    // Whole pair texts in plain character order, as the store expects from this client
    // (only keys that are prefixes of one another would order differently by key).
    std::sort(pairs.begin(), pairs.end());
    return pairs.join(QLatin1Char('&'));
}

// Gives the first match in any letter case, or an empty string if there is none, which
// storageRequest treats as an unusable request.
QString StemCloud::SignedRequest::header(const QString& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

StemCloud::SignedRequest StemCloud::signedRequest(const QString& method, const QString& token,
                                                  const QString& file, const QString& payloadHash,
                                                  const Query& query, bool bucketOnly) const
{
    return signedRequestAt(QDateTime::currentDateTimeUtc(), method, token, file, payloadHash, query,
                           bucketOnly);
}

// Takes the time as an argument, so equal inputs, settings and credentials give an equal
// signature.
StemCloud::SignedRequest StemCloud::signedRequestAt(const QDateTime& now, const QString& method,
                                                    const QString& token, const QString& file,
                                                    const QString& payloadHash, const Query& query,
                                                    bool bucketOnly) const
{
    SignedRequest request;
    request.method = method;
    // Tokens and file names go into the path as they are, so anything that could
    // change the path's meaning is refused before it reaches an address.
    const bool addressable = bucketOnly || (isValidToken(token) && isPlainFileName(file));
    // The same path text goes into the address and into the canonical text. With bucketOnly it
    // stops after the volume, and token and file are ignored.
    const QString path =
        QLatin1Char('/') + volume() +
        (bucketOnly ? QString() : QStringLiteral("/gorvane/") + token + QLatin1Char('/') + file);
    const QString queryText = canonicalQuery(query);
    if (addressable)
        request.url = QStringLiteral("https://") + host() + path +
                      (queryText.isEmpty() ? QString() : QLatin1Char('?') + queryText);

    // The C locale keeps the format independent of the user's settings. The first eight characters
    // are the day, which is needed for the scope and for the first key step.
    const QString stamp = QLocale::c().toString(now.toUTC(), QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    const QString date = stamp.left(8);
    // The order of these lines is fixed by the signing scheme. The empty string makes the blank
    // line that closes the header block; without it the store would compute another hash.
    const QString canonical = QStringList{method,
                                          path,
                                          queryText,
                                          QStringLiteral("host:") + host(),
                                          QStringLiteral("x-amz-content-sha256:") + payloadHash,
                                          QStringLiteral("x-amz-date:") + stamp,
                                          QString(),
                                          signedHeaders,
                                          payloadHash}
                                  .join(QLatin1Char('\n'));
    const QString scope = date + QLatin1Char('/') + region + QStringLiteral("/s3/aws4_request");
    const QString toSign =
        QStringList{QStringLiteral("AWS4-HMAC-SHA256"), stamp, scope, Sha256::hex(canonical.toUtf8())}.join(
            QLatin1Char('\n'));
    // Each result is the key of the next step, in the order day, region, service and fixed ending,
    // just as in `scope`. The last key signs the text itself.
    const QByteArray k1 = hmac(QByteArray("AWS4") + credentials().secretKey.toUtf8(), date);
    const QByteArray k2 = hmac(k1, region);
    const QByteArray k3 = hmac(k2, QStringLiteral("s3"));
    const QByteArray k4 = hmac(k3, QStringLiteral("aws4_request"));
    const QString signature = hex(hmac(k4, toSign));

    // Host is part of the signature and so is listed here, although networkRequest leaves it out
    // when it copies the headers.
    request.headers = {
        {QStringLiteral("Host"), host()},
        {QStringLiteral("x-amz-date"), stamp},
        {QStringLiteral("x-amz-content-sha256"), payloadHash},
        {QStringLiteral("Authorization"),
         QStringLiteral("AWS4-HMAC-SHA256 Credential=") + credentials().accessKey + QLatin1Char('/') + scope +
             QStringLiteral(", SignedHeaders=") + signedHeaders + QStringLiteral(", Signature=") + signature},
    };
    return request;
}

// Returns for 200 to 299 and throws otherwise. Status 0 stands for a reply that never came, so it
// gets a message without a number.
void StemCloud::check(const CloudSession::Reply& reply, const QString& label)
{
    if (reply.status >= 200 && reply.status <= 299)
        return;
    if (reply.status == 0)
        throw CloudFailure(label + QStringLiteral(": no HTTP response."));
    throw CloudFailure(label + QStringLiteral(" failed (HTTP ") + QString::number(reply.status) +
                       QStringLiteral("). Check Cloud Settings and your RunPod balance."));
}
