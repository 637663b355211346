#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QWidget>

class QTimer;
class QWebChannel;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

// Receives the addresses the search page reports and turns the ones that show one
// video into its canonical watch link.
//
// Main thread only.
class YouTubeSearchCoordinator : public QObject
{
    Q_OBJECT
public:
    explicit YouTubeSearchCoordinator(QObject* parent = nullptr) : QObject(parent) {}

    QString lastURL;               // the address last loaded
    qint64 lastPauseRequestID = 0; // the pause request last acted on

    // Reports a watch link (queued, after the current call returns) when `url` shows
    // one video; ignores every other address.
    void updateSelection(const QUrl& url);

signals:
    void videoSelected(const QString& watchLink);
};

// The one object on the page's web channel, under the name "gorvaneVideoSelection":
// the selection script posts clicked links to it. The script runs in an isolated
// world and only that world is given the channel, so the page's own scripts can
// neither see nor call it. It holds nothing but a signal, so even the one call the
// channel allows on any object (deleting it) harms nothing.
//
// Main thread only.
class YouTubeSelectionMessages : public QObject
{
    Q_OBJECT
public:
    explicit YouTubeSelectionMessages(QObject* parent = nullptr) : QObject(parent) {}

    // A clicked link. Anything but a text that parses as a URL is ignored.
    Q_INVOKABLE void postMessage(const QVariant& body);

signals:
    void reported(const QUrl& url);
};

// YouTube's home or results page in a web view, for the video sheet. It loads only
// those two kinds of address itself, reports the watch link of the video the user
// clicks or navigates to, and pauses the page's media on request. The page runs in a
// profile of its own that keeps nothing on disk; downloads, new windows, links that
// would start another program and every permission the page asks for are refused.
//
// Made each time the sheet is shown and discarded with it. Main thread only.
class YouTubeSearchView : public QWidget
{
    Q_OBJECT
public:
    explicit YouTubeSearchView(QWidget* parent = nullptr);
    ~YouTubeSearchView() override;

    // Brings the page in line with the sheet: pauses the media when `pauseRequestID`
    // differs from the last one acted on (the first call of a new view with a
    // non-zero value pauses too), then loads the address for `query` unless it is the
    // one loaded last (also after a failed load).
    void apply(const QString& query, qint64 pauseRequestID);

    // The address last loaded (tests).
    QString lastURL() const;
    QWebEnginePage* page() const;

    // How long a page may take to load before its loading is stopped.
    static constexpr int loadLimitMilliseconds = 60 * 1000;

    // The scripts: the click listener given to the isolated world at document
    // creation, and the pause script run in the page's own world (it must reach the
    // page's player object).
    static const QString& videoSelectionScript();
    static const QString& pauseMediaScript();

signals:
    // A video's canonical watch link, whenever the page reports one.
    void videoSelected(const QString& watchLink);

private:
    QWebEngineProfile* profile;
    QWebEnginePage* webPage;
    QWebEngineView* view;
    QWebChannel* channel;
    YouTubeSearchCoordinator* coordinator;
    YouTubeSelectionMessages* messages;
    QTimer* loadLimit;
};
