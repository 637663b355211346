// The search view in a real Qt WebEngine, on pages that a loopback server answers for
// YouTube's own host names.
#include "download/YouTubeSearchView.h"
#include "separation/FakeGpuServer.h"
#include "support/WebEngineTestEnvironment.h"

#include <QDesktopServices>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <gtest/gtest.h>

namespace
{

// Serves small hand-written pages, drives them with scripts or real mouse clicks, and checks what
// the view reports, loads, pauses or refuses. Each test registers its pages on the shared server,
// loads them through the view and then acts on them. The view's videoSelected signal fills the
// fixture's selected and reports, which the tests poll because page and signal work
// asynchronously. Expected links are this prefix plus an eleven-character id, whatever form the
// link had on the page.
const QString watchPrefix = QStringLiteral("https://www.youtube.com/watch?v=");

// Stands in for the desktop: records every address handed to it.
class DesktopHandler : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Has to stay a slot with this name: QDesktopServices::setUrlHandler looks it up by the string
    // "open" at run time, so a rename would still compile.
    void open(const QUrl& url) { opened << url; }
};

// One server for the whole process: Chromium reads its host mapping once.
FakeGpuServer& site()
{
    static FakeGpuServer* server = [] {
        // Static, like the certificates, because the server keeps being used after this lambda
        // returns: a local QTemporaryDir would delete its folder on return, and the server was
        // given a pointer into the certificates.
        static QTemporaryDir folder;
        static const fixtures::Certificates certificates = fixtures::makeCertificates(folder.path());
        auto* made = new FakeGpuServer(&certificates.server);
        // Comes after the server is made, since the mapping needs its port: the text after the
        // last colon, so an address ending in ":43117" gives 43117.
        fixtures::prepareWebEngine({QStringLiteral("www.youtube.com"), QStringLiteral("m.youtube.com"),
                                    QStringLiteral("youtu.be"), QStringLiteral("elsewhere.example")},
                                   quint16(made->address().section(u':', -1).toUInt()));
        return made;
    }();
    return *server;
}

// The path carries no host, so a test picks the host name only in the address it loads; "/app",
// for example, is opened on m.youtube.com.
void servePage(const QByteArray& path, const QByteArray& body)
{
    site().reply("GET", path,
                 {200,
                  "<!doctype html><html><head><meta charset=utf-8></head><body>" + body + "</body></html>",
                  "text/html"});
}

// Runs the script among the page's own globals and turns the event loop until the callback
// delivers its last value, so signals from the view can arrive during this call. A timeout is a
// non-fatal failure and returns an invalid QVariant.
QVariant evaluate(QWebEnginePage* page, const QString& script)
{
    QVariant result;
    bool done = false;
    page->runJavaScript(script, [&](const QVariant& value) {
        result = value;
        done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 30000)) << script.toStdString();
    return result;
}

// Takes the oldest recorded finish out of the spy, so one spy can serve several loads in turn.
// False means either a timeout or a load that reported failure.
bool waitForLoad(QSignalSpy& finished)
{
    return QTest::qWaitFor([&] { return !finished.isEmpty(); }, 60000) &&
           finished.takeFirst().front().toBool();
}

bool load(YouTubeSearchView& view, const QString& url)
{
    // The spy is attached before the load starts, so the finish cannot be missed.
    QSignalSpy finished(view.page(), &QWebEnginePage::loadFinished);
    view.page()->load(QUrl(url));
    return waitForLoad(finished);
}

// Waits for the selection to become `link`; the view reports it after its callback.
bool waitForSelection(const QString& current, const QString& link)
{
    // `current` refers to the fixture's member, so each poll reads it anew. The wait ends at once
    // if the link is already selected, so it proves a new report only when the link differs from
    // the last one.
    return QTest::qWaitFor([&] { return current == link; }, 30000);
}

class SearchView : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Called for its side effect: the first call prepares WebEngine with the host mapping,
        // which has to happen before a view exists.
        site();
        view = std::make_unique<YouTubeSearchView>();
        view->resize(800, 600);
        QObject::connect(view.get(), &YouTubeSearchView::videoSelected, [this](const QString& link) {
            selected = link;
            ++reports;
        });
    }

    std::unique_ptr<YouTubeSearchView> view;
    QString selected;
    // Counts every signal, so a repeat of the same link shows up although `selected` stays equal.
    int reports = 0;
};

} // namespace

TEST_F(SearchView, ClickedVideoLinksAreReportedAsWatchLinks)
{
    // "shorts" and "bad" cancel their own navigation and leave the page in place, while "short"
    // and "away" really navigate. The id "tooshort" has eight characters where the others have
    // eleven.
    servePage("/clicks",
              "<a id=short href='https://youtu.be/AAAAAAAAAAA?t=30'><span id=inner>short</span></a>"
              "<a id=away href='https://elsewhere.example/watch?v=BBBBBBBBBBB'>away</a>"
              "<a id=shorts href='/shorts/CCCCCCCCCCC' onclick='event.preventDefault()'>shorts</a>"
              "<a id=bad href='/watch?v=tooshort' onclick='event.preventDefault()'>bad</a>");
    ASSERT_TRUE(load(*view, QStringLiteral("https://www.youtube.com/clicks")));

    // A click on text inside a link counts for the link, even when the page stops
    // the navigation itself.
    evaluate(view->page(), QStringLiteral("document.getElementById('shorts').click()"));
    EXPECT_TRUE(waitForSelection(selected, watchPrefix + QStringLiteral("CCCCCCCCCCC")));
    evaluate(view->page(), QStringLiteral("document.getElementById('bad').click(); "
                                          "document.getElementById('shorts').click()"));
    QSignalSpy finished(view->page(), &QWebEnginePage::loadFinished);
    // The event starts at the span and must bubble; without that it would never reach the link
    // around it.
    evaluate(view->page(), QStringLiteral("document.getElementById('inner').dispatchEvent("
                                          "new MouseEvent('click', {bubbles: true}))"));
    EXPECT_TRUE(waitForSelection(selected, watchPrefix + QStringLiteral("AAAAAAAAAAA")));
    // Uses up the finish of the navigation that the click began, so that the next load() does not
    // take it for its own. Whether that navigation succeeded does not matter.
    waitForLoad(finished);

    // Leaving YouTube is allowed and selects nothing.
    ASSERT_TRUE(load(*view, QStringLiteral("https://www.youtube.com/clicks")));
    const int before = reports;
    QSignalSpy away(view->page(), &QWebEnginePage::loadFinished);
    evaluate(view->page(), QStringLiteral("document.getElementById('away').click()"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !away.isEmpty(); }, 60000));
    EXPECT_EQ(view->page()->url().host(), QStringLiteral("elsewhere.example"));
    // Leaves a late report time to arrive before the count is compared.
    QTest::qWait(100);
    EXPECT_EQ(reports, before);
    EXPECT_EQ(selected, watchPrefix + QStringLiteral("AAAAAAAAAAA"));
}

TEST_F(SearchView, AddressChangesMadeByThePageAreFollowed)
{
    servePage("/app", "<p>single-page app</p>");
    ASSERT_TRUE(load(*view, QStringLiteral("https://m.youtube.com/app")));
    // pushState changes the address without a load, so no loadFinished would announce it. The id
    // has to be found by its name `v`, as it is not the first parameter here.
    evaluate(view->page(), QStringLiteral("history.pushState({}, '', '/watch?list=PL1&v=DDDDDDDDDDD')"));
    EXPECT_TRUE(waitForSelection(selected, watchPrefix + QStringLiteral("DDDDDDDDDDD")));
    evaluate(view->page(), QStringLiteral("history.replaceState({}, '', '/shorts/EEEEEEEEEEE')"));
    EXPECT_TRUE(waitForSelection(selected, watchPrefix + QStringLiteral("EEEEEEEEEEE")));
    evaluate(view->page(), QStringLiteral("history.pushState({}, '', '/feed/library')"));
    evaluate(view->page(), QStringLiteral("history.back()"));
    // Back on the replaced entry: reported again, the same link.
    const int before = reports;
    // `selected` already holds this link, so only the counter can show that going back was
    // reported.
    EXPECT_TRUE(QTest::qWaitFor([&] { return reports > before; }, 30000));
    EXPECT_EQ(selected, watchPrefix + QStringLiteral("EEEEEEEEEEE"));
}

TEST_F(SearchView, PageScriptsCannotReachTheSelectionChannel)
{
    // The script notes its findings while the page loads. With no `qt` object, the send throws and
    // is noted as "refused", which gives "undefined,undefined,refused".
    servePage("/hostile", "<a id=real href='/watch?v=GGGGGGGGGGG' onclick='event.preventDefault()'>real</a>"
                          "<script>"
                          "window.attempts = [typeof qt, typeof QWebChannel];"
                          "try { qt.webChannelTransport.send('{}'); window.attempts.push('sent'); }"
                          "catch (e) { window.attempts.push('refused'); }"
                          "</script>");
    ASSERT_TRUE(load(*view, QStringLiteral("https://www.youtube.com/hostile")));
    EXPECT_EQ(evaluate(view->page(), QStringLiteral("window.attempts.join(',')")).toString(),
              QStringLiteral("undefined,undefined,refused"));
    // The page cannot stop our listener by replacing what it uses in its own world.
    evaluate(view->page(), QStringLiteral("history.pushState = function () {};"
                                          "Element.prototype.closest = function () { return null; };"
                                          "document.getElementById('real').click()"));
    // The link cancels its navigation, so the address never changes and the report has to come
    // from the click itself.
    EXPECT_TRUE(waitForSelection(selected, watchPrefix + QStringLiteral("GGGGGGGGGGG")));
    // Nor is any permission granted.
    evaluate(view->page(), QStringLiteral("Notification.requestPermission().then(function (answer) {"
                                          "window.answer = answer; }); 0"));
    // The answer arrives through a promise after the script has returned, so it is polled; until
    // then the expression gives an empty string.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return evaluate(view->page(), QStringLiteral("window.answer || ''")).toString() == "denied"; },
        30000));
}

TEST_F(SearchView, SearchesLoadOnlyWhenTheAddressChangesAndPausesFollowTheCounter)
{
    // Both ways of pausing are replaced by counters, so the test sees the calls themselves and
    // needs no playing video.
    const QByteArray counters = "<video id=v></video><script>"
                                "window.paused = 0; window.playerPaused = 0;"
                                "HTMLMediaElement.prototype.pause = function () { window.paused++; };"
                                "window.ytplayer = { pauseVideo: function () { window.playerPaused++; } };"
                                "</script>";
    servePage("/results", counters);
    servePage("/", counters);

    QSignalSpy finished(view->page(), &QWebEnginePage::loadFinished);
    view->apply(QStringLiteral("rock & roll"), 0);
    ASSERT_TRUE(waitForLoad(finished));
    // The ampersand has to be escaped as %26; left bare, it would end the search_query value after
    // "rock ".
    EXPECT_EQ(site().requests("GET", "/results").back().target, "/results?search_query=rock%20%26%20roll");
    EXPECT_EQ(view->lastURL(),
              QStringLiteral("https://www.youtube.com/results?search_query=rock%20%26%20roll"));

    const auto pauses = [&] {
        return evaluate(view->page(), QStringLiteral("window.paused + ',' + window.playerPaused")).toString();
    };
    const qsizetype served = site().requests("GET", "/results").size();
    // Surrounding white space does not change the address, so nothing loads. Zero pauses alone
    // would not prove that, as a reload also resets the page's counters; the request count below
    // does.
    view->apply(QStringLiteral("  rock & roll \n"), 0);
    EXPECT_EQ(pauses(), QStringLiteral("0,0"));
    view->apply(QStringLiteral("rock & roll"), 1);
    EXPECT_EQ(pauses(), QStringLiteral("1,1"));
    view->apply(QStringLiteral("rock & roll"), 1);
    EXPECT_EQ(pauses(), QStringLiteral("1,1"));
    // A jump from 1 to 7 pauses once, not six times: a changed value matters, not the difference.
    view->apply(QStringLiteral("rock & roll"), 7);
    EXPECT_EQ(pauses(), QStringLiteral("2,2"));
    EXPECT_EQ(site().requests("GET", "/results").size(), served) << "nothing loaded again";

    // A query of nothing but white space leads to the home page instead of a search.
    view->apply(QStringLiteral(" \n"), 7);
    ASSERT_TRUE(waitForLoad(finished));
    const auto requests = site().requests("GET", "/");
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/"; }));
    EXPECT_EQ(view->lastURL(), QStringLiteral("https://www.youtube.com/"));
}

TEST_F(SearchView, DownloadsAndNewWindowsAreRefused)
{
    site().reply("GET", "/file.bin", {200, QByteArray(1000, 'x'), "application/octet-stream"});
    servePage("/offers", "<a id=save download href='/file.bin'>save</a>"
                         "<a id=popup target=_blank href='/watch?v=HHHHHHHHHHH'>new window</a>");
    ASSERT_TRUE(load(*view, QStringLiteral("https://www.youtube.com/offers")));
    EXPECT_TRUE(evaluate(view->page(), QStringLiteral("window.open('/elsewhere') === null")).toBool());

    QList<QWebEngineDownloadRequest::DownloadState> downloads;
    // Slots run in the order they were connected, so this one sees the state that earlier handlers
    // left. The state is copied during the signal, and the download must already be cancelled by
    // then.
    QObject::connect(view->page()->profile(), &QWebEngineProfile::downloadRequested,
                     [&](QWebEngineDownloadRequest* request) { downloads << request->state(); });
    evaluate(view->page(), QStringLiteral("document.getElementById('save').click()"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !downloads.isEmpty(); }, 30000));
    EXPECT_EQ(downloads.front(), QWebEngineDownloadRequest::DownloadCancelled);

    // A link meant for a new window is still reported, and the page stays where it is.
    evaluate(view->page(), QStringLiteral("document.getElementById('popup').click()"));
    EXPECT_TRUE(waitForSelection(selected, watchPrefix + QStringLiteral("HHHHHHHHHHH")));
    EXPECT_EQ(view->page()->url().path(), QStringLiteral("/offers"));
}

TEST_F(SearchView, ClickedLinksOfOtherProgramsAreNotHandedToTheDesktop)
{
    DesktopHandler desktop;
    const QStringList schemes{QStringLiteral("mailto"), QStringLiteral("steam")};
    for (const QString& scheme : schemes)
        QDesktopServices::setUrlHandler(scheme, &desktop, "open");
    // With the default 8 px body margin the links cover y 8 to 288 and 288 to 568, so clicks at
    // 140 and 420 land on one each.
    servePage("/links", "<style>a { display: block; height: 280px; }</style>"
                        "<a id=mail href='mailto:someone@elsewhere.example'>mail</a>"
                        "<a id=game href='steam://run/12345'>game</a>");
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    ASSERT_TRUE(load(*view, QStringLiteral("https://www.youtube.com/links")));
    // QWebEngineView takes its input through an inner widget, its focus proxy, so simulated clicks
    // have to go there.
    QWidget* surface = view->findChild<QWebEngineView*>()->focusProxy();
    ASSERT_NE(surface, nullptr);

    // Real clicks, so the page has the user's gesture that would let a link through.
    for (const QPoint at : {QPoint(400, 140), QPoint(400, 420)}) {
        // The count restarts for each link, and `once` removes the listener after one click, so
        // listeners do not pile up.
        evaluate(view->page(), QStringLiteral("window.clicks = 0; document.addEventListener('click',"
                                              " function () { window.clicks++; }, {once: true}); 0"));
        QTest::mouseClick(surface, Qt::LeftButton, {}, at);
        // Proves that the click reached the page; otherwise the silence checked below would mean
        // nothing.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return evaluate(view->page(), QStringLiteral("window.clicks")).toInt() > 0; }, 30000));
    }
    // The hand-over would follow the click within moments.
    EXPECT_FALSE(QTest::qWaitFor([&] { return !desktop.opened.isEmpty(); }, 3000));
    // Unset before `desktop` goes out of scope, since QDesktopServices would otherwise keep
    // pointing at it.
    for (const QString& scheme : schemes)
        QDesktopServices::unsetUrlHandler(scheme);
    for (const QUrl& url : desktop.opened)
        ADD_FAILURE() << "handed to the desktop: " << url.toString().toStdString();
    EXPECT_EQ(view->page()->url().path(), QStringLiteral("/links"));
}

#include "YouTubeSearchViewTest.moc"
