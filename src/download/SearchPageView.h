#pragma once

#include <QString>
#include <QWidget>

#include <functional>

// The video sheet's search page as the sheet sees it. The page itself runs in the
// web engine, which lives in a library of its own (libqm_websearch) loaded the first
// time a page is made: the app starts without the engine and its graphics stack, and
// pays for them only when the sheet first opens.
//
// Main thread only.
class SearchPageView : public QWidget
{
public:
    using QWidget::QWidget;
    ~SearchPageView() override = default;

    // Brings the page in line with the sheet (see YouTubeSearchView::apply).
    virtual void apply(const QString& query, qint64 pauseRequestID) = 0;
    // The address last loaded.
    virtual QString lastURL() const = 0;

    // Told of a video's canonical watch link whenever the page reports one, and of a
    // page that could not be loaded.
    std::function<void(const QString& watchLink)> onVideoSelected;
    std::function<void()> onLoadFailed;

    // The search page, loading the web library on first use; when it cannot be
    // loaded, a page that says why.
    static SearchPageView* create(QWidget* parent);

    // The factory the web library exports, and the library's file name.
    static constexpr const char* factoryName = "qm_make_search_page";
    static constexpr const char* libraryName = "libqm_websearch.so";
};
