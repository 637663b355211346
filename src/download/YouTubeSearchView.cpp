#include "download/YouTubeSearchView.h"

#include "download/YouTubeAddress.h"

#include <QFile>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace
{

// Reports every navigation the page asks for, lets each one proceed, and opens no
// window of its own.
class SearchPage : public QWebEnginePage
{
public:
    SearchPage(QWebEngineProfile* profile, YouTubeSearchCoordinator* coordinator, QObject* parent)
        : QWebEnginePage(profile, parent), coordinator(coordinator)
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override
    {
        if (url.isValid())
            coordinator->updateSelection(url);
        return true;
    }
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

private:
    YouTubeSearchCoordinator* coordinator;
};

QWebEngineScript isolatedScript(const QString& name, const QString& source)
{
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::ApplicationWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

QString webChannelLibrary()
{
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

} // namespace

void YouTubeSelectionMessages::postMessage(const QVariant& body)
{
    if (body.typeId() != QMetaType::QString)
        return;
    const QUrl url(body.toString(), QUrl::StrictMode);
    if (!url.isValid() || url.isEmpty())
        return;
    emit reported(url);
}

void YouTubeSearchCoordinator::updateSelection(const QUrl& url)
{
    const std::optional<QString> link = YouTubeAddress::watchLink(url);
    if (!link)
        return;
    // Queued even on the main thread: the sheet hears of it after the web view's
    // callback and its own update have finished.
    QMetaObject::invokeMethod(
        this, [this, link = *link] { emit videoSelected(link); }, Qt::QueuedConnection);
}

YouTubeSearchView::YouTubeSearchView(QWidget* parent) : QWidget(parent)
{
    // Without a storage name the profile is off the record: history, cookies and
    // cache live in memory and go with the view.
    profile = new QWebEngineProfile(this);
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    connect(profile, &QWebEngineProfile::downloadRequested, this,
            [](QWebEngineDownloadRequest* download) { download->cancel(); });
    profile->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    profile->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    // A link of a scheme the engine does not know itself (mailto:, a game store's,
    // a chat program's) would otherwise be handed to the desktop after a click,
    // which starts whatever program claims it.
    profile->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);

    coordinator = new YouTubeSearchCoordinator(this);
    connect(coordinator, &YouTubeSearchCoordinator::videoSelected, this, &YouTubeSearchView::videoSelected);

    webPage = new SearchPage(profile, coordinator, this);
    webPage->setBackgroundColor(Qt::transparent);
    webPage->scripts().insert(isolatedScript(QStringLiteral("qwebchannel"), webChannelLibrary()));
    webPage->scripts().insert(isolatedScript(QStringLiteral("videoSelection"), videoSelectionScript()));
    messages = new YouTubeSelectionMessages(this);
    connect(messages, &YouTubeSelectionMessages::reported, coordinator,
            &YouTubeSearchCoordinator::updateSelection);
    channel = new QWebChannel(this);
    channel->registerObject(QStringLiteral("gorvaneVideoSelection"), messages);
    webPage->setWebChannel(channel, QWebEngineScript::ApplicationWorld);

    connect(webPage, &QWebEnginePage::featurePermissionRequested, webPage,
            [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                webPage->setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
            });
    connect(webPage, &QWebEnginePage::fullScreenRequested, this,
            [](QWebEngineFullScreenRequest request) { request.reject(); });
    connect(webPage, &QWebEnginePage::registerProtocolHandlerRequested, this,
            [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
    connect(webPage, &QWebEnginePage::fileSystemAccessRequested, this,
            [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
    // The page's scripts change its address without a navigation (history entries);
    // those changes arrive here. After a load the page's final address is looked at.
    connect(webPage, &QWebEnginePage::urlChanged, coordinator, &YouTubeSearchCoordinator::updateSelection);

    loadLimit = new QTimer(this);
    loadLimit->setSingleShot(true);
    loadLimit->setInterval(loadLimitMilliseconds);
    connect(loadLimit, &QTimer::timeout, webPage, [this] { webPage->triggerAction(QWebEnginePage::Stop); });
    connect(webPage, &QWebEnginePage::loadFinished, this, [this](bool) {
        loadLimit->stop();
        if (!webPage->url().isEmpty())
            coordinator->updateSelection(webPage->url());
    });

    view = new QWebEngineView(this);
    view->setPage(webPage);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
}

YouTubeSearchView::~YouTubeSearchView()
{
    // The page must go before its profile.
    delete view;
    delete webPage;
}

void YouTubeSearchView::apply(const QString& query, qint64 pauseRequestID)
{
    if (coordinator->lastPauseRequestID != pauseRequestID) {
        coordinator->lastPauseRequestID = pauseRequestID;
        webPage->runJavaScript(pauseMediaScript(), QWebEngineScript::MainWorld);
    }
    const QString address = YouTubeAddress::searchAddress(query);
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || address == coordinator->lastURL)
        return;
    coordinator->lastURL = address;
    loadLimit->start();
    webPage->load(url);
}

QString YouTubeSearchView::lastURL() const
{
    return coordinator->lastURL;
}

QWebEnginePage* YouTubeSearchView::page() const
{
    return webPage;
}

const QString& YouTubeSearchView::videoSelectionScript()
{
    // One function called at once, so nothing is left behind in the world's globals.
    // Reports made before the channel is ready wait for it.
    static const QString source = QStringLiteral(R"JS(
(function () {
    var handler = null;
    var waiting = [];
    function send(address) {
        try {
            if (handler) {
                handler.postMessage(String(address));
            } else if (waiting.length < 32) {
                waiting.push(String(address));
            }
        } catch (error) {}
    }
    try {
        new QWebChannel(qt.webChannelTransport, function (channel) {
            handler = channel.objects.gorvaneVideoSelection || null;
            var queued = waiting;
            waiting = [];
            queued.forEach(send);
        });
    } catch (error) {}
    document.addEventListener('click', function (event) {
        var target = event.target;
        if (target && !(target instanceof Element)) {
            target = target.parentElement;
        }
        var link = target ? target.closest('a[href]') : null;
        if (link) {
            send(link.href);
        }
    }, true);
})();
)JS");
    return source;
}

const QString& YouTubeSearchView::pauseMediaScript()
{
    static const QString source = QStringLiteral(R"JS(
(function () {
    document.querySelectorAll('video, audio').forEach(function (media) {
        try { media.pause(); } catch (error) {}
    });
    if (window.ytplayer && typeof window.ytplayer.pauseVideo === 'function') {
        window.ytplayer.pauseVideo();
    }
})();
)JS");
    return source;
}
