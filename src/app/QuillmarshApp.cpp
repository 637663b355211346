#include "app/QuillmarshApp.h"

#include "app/ContentView.h"
#include "app/QuillmarshCommands.h"
#include "separation/StemSeparationModel.h"

#include <QMenuBar>

QuillmarshApp::QuillmarshApp()
    : stemModel(std::make_unique<StemSeparationModel>()), mainWindow(std::make_unique<QMainWindow>())
{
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
