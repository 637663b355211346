/*
 * Checks the rules that decide which addresses count as the video site and what is read from them.
 * The functions work on text or a parsed address and keep no state between calls as far as the
 * tables go, so each test is a list of inputs with their expected results. One builds a search
 * address, one reduces a video page to a plain watch link, and one reads a host from text strictly
 * enough that a disguised address gives none.
 */
#include "download/YouTubeAddress.h"

#include <gtest/gtest.h>

using namespace YouTubeAddress;

TEST(YouTubeAddress, HostTestAcceptsTheSiteAndItsSubdomainsOnly)
{
    struct Case {
        const char* host;
        bool accepted;
    };
    // A subdomain needs a dot before youtube.com, which keeps notyoutube.com out, and the name has
    // to end there, which refuses youtube.com.evil.net. The short host youtu.be is matched whole,
    // without subdomains.
    const Case cases[] = {
        {"youtube.com", true},
        {"www.youtube.com", true},
        {"m.youtube.com", true},
        {"music.youtube.com", true},
        {"youtu.be", true},
        {"notyoutube.com", false},
        {"youtube.com.evil.net", false},
        {"youtu.be.example", false},
        {"www.youtu.be", false},
        {"", false},
        {"youtube.co", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isYouTubeHost(QString::fromUtf8(c.host)), c.accepted) << c.host;
}

TEST(YouTubeAddress, SearchAddressEncodesTheQuerySoItReachesTheSiteAsTyped)
{
    struct Case {
        const char* query;
        const char* address;
    };
    // Blanks around the query are trimmed, and a query with nothing left leads to the front page
    // instead of an empty search. Other characters are encoded as UTF-8 bytes, so "Ç" becomes
    // %C3%87, while letters, digits and - _ . ~ stay as they are.
    const Case cases[] = {
        {"", "https://www.youtube.com/"},
        {" \n\t ", "https://www.youtube.com/"},
        {"blue train", "https://www.youtube.com/results?search_query=blue%20train"},
        {"  blue train \n", "https://www.youtube.com/results?search_query=blue%20train"},
        // Left as they are, these would end the query, add a parameter or read as a
        // blank: "rock & roll" would search for "rock ", "C++" for "C  ".
        {"rock & roll", "https://www.youtube.com/results?search_query=rock%20%26%20roll"},
        {"C++", "https://www.youtube.com/results?search_query=C%2B%2B"},
        {"take #5", "https://www.youtube.com/results?search_query=take%20%235"},
        {"a=b", "https://www.youtube.com/results?search_query=a%3Db"},
        {"Ça ira", "https://www.youtube.com/results?search_query=%C3%87a%20ira"},
        {"x-y_z.~", "https://www.youtube.com/results?search_query=x-y_z.~"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(searchAddress(QString::fromUtf8(c.query)), QString::fromUtf8(c.address)) << c.query;
}

TEST(YouTubeAddress, WatchLinkTakesTheVideoIdFromEveryKindOfVideoAddress)
{
    const char* watch = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
    struct Case {
        const char* url;
        const char* link; // nullptr: nothing selected
    };
    // An id is exactly 11 characters: the entries with 10 and 12 give nothing, nor does one where
    // %21 decodes to an exclamation mark. The first v parameter wins, wherever it stands in the
    // query, and the list, the time and further path segments are dropped. The host is checked
    // too, so a well-formed id on another site isn't enough, and neither is an embed page on the
    // right one.
    const Case cases[] = {
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", watch},
        {"https://youtu.be/dQw4w9WgXcQ", watch},
        {"https://youtu.be/dQw4w9WgXcQ?t=42", watch},
        {"https://youtu.be/dQw4w9WgXcQ/more/segments", watch},
        {"https://youtu.be/", nullptr},
        {"https://m.youtube.com/watch?list=PL123&v=dQw4w9WgXcQ&t=1", watch},
        {"https://WWW.YouTube.COM/watch?v=dQw4w9WgXcQ", watch},
        {"https://music.youtube.com/watch/?v=dQw4w9WgXcQ", watch},
        {"https://www.youtube.com/watch?v=dQw4w9WgXc", nullptr},
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQQ", nullptr},
        {"https://www.youtube.com/watch?v=dQw4w9WgX%21Q", nullptr},
        // A pattern's end anchor also matches before a final line break.
        {"https://youtu.be/dQw4w9WgXcQ%0A", nullptr},
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ%0A", nullptr},
        {"https://www.youtube.com/watch?v", nullptr},
        {"https://www.youtube.com/watch", nullptr},
        {"https://www.youtube.com/watch?vv=dQw4w9WgXcQ", nullptr},
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&v=aaaaaaaaaaa", watch},
        {"https://www.youtube.com/shorts/dQw4w9WgXcQ", watch},
        {"https://www.youtube.com/shorts/", nullptr},
        {"https://www.youtube.com/embed/dQw4w9WgXcQ", nullptr},
        {"https://www.youtube.com/results?search_query=dQw4w9WgXcQ", nullptr},
        {"https://www.youtube.com/@channel", nullptr},
        {"https://notyoutube.com/watch?v=dQw4w9WgXcQ", nullptr},
        {"https://youtu.be.example/dQw4w9WgXcQ", nullptr},
        {"https://vimeo.com/dQw4w9WgXcQ", nullptr},
        {"about:blank", nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<QString> link = watchLink(QUrl(QString::fromUtf8(c.url)));
        // With value_or a missing link shows up as a readable mismatch. In the other branch the
        // link is dereferenced only when the expectation fails, since gtest evaluates the message
        // just then, and by that time the link holds a value.
        if (c.link)
            EXPECT_EQ(link.value_or(QStringLiteral("(none)")), QString::fromUtf8(c.link)) << c.url;
        else
            EXPECT_FALSE(link) << c.url << " gave " << link->toStdString();
    }
}

TEST(YouTubeAddress, StrictHostReadsOnlyLinksEveryParserAgreesOn)
{
    struct Case {
        const char* link;
        const char* host; // nullptr: refused
    };
    const Case cases[] = {
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "www.youtube.com"},
        {"  https://youtu.be/dQw4w9WgXcQ\n", "youtu.be"},
        {"http://YouTube.com:443/watch?v=x", "youtube.com"},
        {"https://www.youtube.com", "www.youtube.com"},
        {"https://www.youtube.com?v=1", "www.youtube.com"},
        {"https://vimeo.com/123", "vimeo.com"},
        {"www.youtube.com/watch?v=dQw4w9WgXcQ", nullptr}, // no scheme, so no host
        {"plain words", nullptr},
        {"", nullptr},
        {"ftp://www.youtube.com/x", nullptr},
        {"https://www.youtube.com\t.evil.net/", nullptr},
        {"https://www.you tube.com/", nullptr},
        {"https://www.youtube.com/watch?v=a b", nullptr},
        {"https://evil.net\\@www.youtube.com/", nullptr},
        {"https://www.youtube.com@evil.net/", nullptr},
        {"https://user@www.youtube.com/", nullptr},
        {"https://www.youtube.com%2eevil.net/", nullptr},
        {"https://www.youtube.com\x01/", nullptr},
        {"https://www.youtube.com\xe2\x80\x8b.evil.net/", nullptr}, // zero-width space
        {"-https://www.youtube.com/", nullptr},
    };
    for (const Case& c : cases) {
        // The result says which host a link names, not whether it is welcome: vimeo.com comes back
        // like any other, so telling the video site apart takes isYouTubeHost as well.
        const std::optional<QString> host = strictHost(QString::fromUtf8(c.link));
        if (c.host)
            EXPECT_EQ(host.value_or(QStringLiteral("(none)")), QString::fromUtf8(c.host)) << c.link;
        else
            EXPECT_FALSE(host) << c.link << " gave " << host->toStdString();
    }
}
