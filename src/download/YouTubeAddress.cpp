/*
 * Reduces the different forms of a YouTube address to one watch link, builds search addresses, and
 * extracts the host from typed links. watchLink() picks a candidate by host and path, and one
 * pattern then decides whether it can be a video ID. strictHost() works on raw text and compares
 * Qt's parse with what was written; it doesn't judge whose host it is, which isYouTubeHost() does
 * for a lowercase name.
 */
#include "download/YouTubeAddress.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrlQuery>

namespace
{

const QRegularExpression& videoIdPattern()
{
    // Anchored, so the whole candidate must match; otherwise any longer text containing 11 such
    // characters would pass.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{11}")));
    return pattern;
}

// The non-empty segments of the URL's decoded path ("/a//b/" gives a, b): the
// components after the root that a path split yields.
QStringList pathSegments(const QUrl& url)
{
    return url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

std::optional<QString> mainSiteCandidate(const QUrl& url)
{
    QString path = url.path(QUrl::FullyDecoded);
    // Drops a single slash, so "/watch/" counts as "/watch", while a bare "/shorts/" no longer has
    // the prefix tested below.
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (path == QLatin1String("/watch")) {
        if (!url.hasQuery())
            return std::nullopt;
        // An item written without "=" has no value and is not a candidate; the first
        // item named "v" decides, whatever comes before or after it.
        const QStringList items = url.query(QUrl::FullyEncoded).split(QLatin1Char('&'));
        for (const QString& item : items) {
            const qsizetype equals = item.indexOf(QLatin1Char('='));
            // Without "=", the index is -1 and left() returns the whole item, so a bare "v" is
            // still recognised by name and ends the search below.
            const QString name = QUrl::fromPercentEncoding(item.left(equals).toUtf8());
            if (name != QLatin1String("v"))
                continue;
            if (equals < 0)
                return std::nullopt;
            return QUrl::fromPercentEncoding(item.mid(equals + 1).toUtf8());
        }
        return std::nullopt;
    }
    if (path.startsWith(QLatin1String("/shorts/"))) {
        const QStringList segments = pathSegments(url);
        // "/shorts//" loses one slash yet keeps the prefix, leaving "shorts" as its only segment.
        // In "/shorts/a/b" the candidate is "a" and the rest is ignored.
        if (segments.size() < 2)
            return std::nullopt;
        return segments[1];
    }
    return std::nullopt;
}

bool isForbiddenInLink(QChar c)
{
    return c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
           c == QLatin1Char('\\');
}

} // namespace

namespace YouTubeAddress
{

bool isYouTubeHost(const QString& host)
{
    // The added dot admits real subdomains but not a longer name that merely ends in the same
    // letters. The comparison is case-sensitive, so the host must come in lowercase. The
    // short-link domain has to match exactly.
    return host == youtubeMainDomain || host.endsWith(QLatin1Char('.') + youtubeMainDomain) ||
           host == youtubeShortLinkDomain;
}

QString searchAddress(const QString& query)
{
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty())
        return youtubeOrigin + QLatin1Char('/');
    // Encoding keeps the query a single value: "a&b" becomes "a%26b" rather than starting a second
    // parameter.
    return youtubeOrigin + QStringLiteral("/results?search_query=") +
           QString::fromLatin1(QUrl::toPercentEncoding(trimmed));
}

std::optional<QString> watchLink(const QUrl& url)
{
    const QString host = url.host().toLower();
    if (host.isEmpty())
        return std::nullopt;
    std::optional<QString> candidate;
    if (host == youtubeMainDomain || host.endsWith(QLatin1Char('.') + youtubeMainDomain)) {
        candidate = mainSiteCandidate(url);
    } else if (host == youtubeShortLinkDomain) {
        const QStringList segments = pathSegments(url);
        if (!segments.isEmpty())
            candidate = segments[0];
    }
    if (!candidate || !videoIdPattern().match(*candidate).hasMatch())
        return std::nullopt;
    // The pattern admits only letters, digits, "_" and "-", so the ID can be appended without
    // escaping.
    return youtubeOrigin + QStringLiteral("/watch?v=") + *candidate;
}

std::optional<QString> strictHost(const QString& link)
{
    const QString text = link.trimmed();
    // Whitespace around the link was trimmed and is tolerated; inside it, whitespace refuses the
    // link.
    if (text.isEmpty() || std::any_of(text.begin(), text.end(), isForbiddenInLink))
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || !url.userInfo().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    const QString host = url.host(QUrl::FullyDecoded).toLower();
    // Refuses an empty host, a name with non-ASCII letters and a bracketed IPv6 address.
    static const QRegularExpression plainHost(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9.-]+")));
    if (!plainHost.match(host).hasMatch())
        return std::nullopt;
    // The host must stand in the text exactly as parsed, right after "scheme://", so
    // no escape, user part or other spelling lets another parser read a different one.
    const QString authority = text.mid(scheme.size() + 3).toLower();
    if (!text.mid(scheme.size(), 3).startsWith(QLatin1String("://")) || !authority.startsWith(host))
        return std::nullopt;
    const QString rest = authority.mid(host.size());
    // The host must end where the parser says it does: after "a.b", the rest ":80/x" passes, but
    // "c/x" is refused.
    if (!rest.isEmpty() && !QStringLiteral("/?#:").contains(rest.front()))
        return std::nullopt;
    return host;
}

} // namespace YouTubeAddress
