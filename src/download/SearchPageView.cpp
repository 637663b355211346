#include "download/SearchPageView.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLibrary>
#include <QOpenGLContext>
#include <QVBoxLayout>

// Qt's own setter of the context every OpenGL context of the application shares
// with (exported by Qt GUI, not declared in its public headers). The web engine
// expects it to exist from the application's start; made here instead, just before
// the engine is loaded, it keeps the graphics stack out of every start that never
// opens the sheet.
void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace
{

// Stands in for the page when the web library is missing or broken.
class MissingSearchPage : public SearchPageView
{
public:
    MissingSearchPage(const QString& why, QWidget* parent) : SearchPageView(parent)
    {
        auto* text = new QLabel(QStringLiteral("The search page could not be started: %1").arg(why), this);
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignCenter);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(text);
    }
    void apply(const QString&, qint64) override {}
    QString lastURL() const override { return {}; }
};

using Factory = SearchPageView* (*)(QWidget*);

} // namespace

SearchPageView* SearchPageView::create(QWidget* parent)
{
    static const bool shared = [] {
        if (!QOpenGLContext::globalShareContext()) {
            auto* context = new QOpenGLContext(QCoreApplication::instance());
            context->create(); // may fail (no OpenGL): the engine then draws in software
            qt_gl_set_global_share_context(context);
        }
        return true;
    }();
    Q_UNUSED(shared);
    // Beside the executables; loaded once and kept for the life of the process.
    static QLibrary library(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                            QLatin1String(libraryName));
    static const Factory factory = reinterpret_cast<Factory>(library.resolve(factoryName));
    if (!factory)
        return new MissingSearchPage(library.errorString(), parent);
    return factory(parent);
}
