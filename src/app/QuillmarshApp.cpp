#include "app/QuillmarshApp.h"

#include "app/ContentView.h"
#include "app/QuillmarshCommands.h"
#include "audio/RecentSessions.h"
#include "separation/Leftovers.h"
#include "separation/StemSeparationModel.h"

#include <QFileInfo>
#include <QMenuBar>

QuillmarshApp::QuillmarshApp()
    : stemModel(std::make_unique<StemSeparationModel>()), mainWindow(std::make_unique<QMainWindow>())
{
    // Hidden files of exports and separations that a killed copy of the app left
    // behind are removed once per start, off the main thread; exports are looked for
    // beside the songs and sets the user practised too.
    QStringList practised;
    for (const RecentSession& session : RecentSessions::shared().items()) {
        if (session.songPath)
            practised << QFileInfo(*session.songPath).absolutePath();
        if (session.stemFolder)
            practised << *session.stemFolder;
    }
    Leftovers::removeAbandonedInBackground(practised);
    mainWindow->setWindowTitle(QStringLiteral("Quillmarsh"));
    contentView = new ContentView(*stemModel);
    mainWindow->setCentralWidget(contentView);
    QuillmarshCommands::install(*mainWindow->menuBar());
    mainWindow->resize(defaultWidth, defaultHeight);
}

QuillmarshApp::~QuillmarshApp()
{
    // The window (and its song player) goes before the separation model that its
    // content observes.
    mainWindow.reset();
}

void QuillmarshApp::show()
{
    mainWindow->show();
}
