#pragma once

#include <QString>
#include <QUrl>
#include <optional>

// YouTube's public web addresses and the rules on them that the search page and the
// audio download share. Plain functions of strings and URLs: no web view, no
// network. Any thread.
namespace YouTubeAddress
{

// The origin every address we load or write begins with (no trailing slash).
inline const QString youtubeOrigin = QStringLiteral("https://www.youtube.com");
// Accepted by itself and as the suffix of any subdomain (www, m, music, …).
inline const QString youtubeMainDomain = QStringLiteral("youtube.com");
// Short links carry the video id in their first path segment.
inline const QString youtubeShortLinkDomain = QStringLiteral("youtu.be");

// The one host test: `host` (already lower-cased) is the main domain, a subdomain of
// it, or the short-link domain. "notyoutube.com" and "youtu.be.example" fail.
bool isYouTubeHost(const QString& host);

// The address the search page loads for a submitted query: the home page for a
// query that is blank after trimming, else the results page. Every character of
// the query outside the unreserved set (letters, digits, "-._~") is percent-encoded
// as UTF-8, so "&", "+", "#" and "=" reach the site as typed instead of cutting or
// changing the search.
QString searchAddress(const QString& query);

// The canonical watch link (youtubeOrigin + "/watch?v=" + id) for a URL that shows
// one video: a short link, a main-site "/watch" page with a "v" item, or a
// "/shorts/<id>" page, where the id is exactly 11 characters of [A-Za-z0-9_-].
// Anything else gives nothing. The link is built from the id alone, so nothing
// else of the page's address ever reaches the download tool.
std::optional<QString> watchLink(const QUrl& url);

// The lower-cased host of a link typed or pasted by the user, or nothing when the
// link must be refused before any tool sees it. Parsed strictly so that our host
// test and the download tool can never read different hosts out of one text: the
// trimmed text must be an http or https URL without user information, and must hold
// no whitespace, control character or backslash anywhere.
std::optional<QString> strictHost(const QString& link);

} // namespace YouTubeAddress
