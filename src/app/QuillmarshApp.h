#pragma once

#include <QMainWindow>
#include <QString>

#include <memory>

class ContentView;
class StemSeparationModel;

// The version the window header shows.
inline const QString appVersion = QStringLiteral("4.0");

// The application: the one separation model of the process (and through it the stem
// player, which lives for the whole run), the single main window with its content,
// and the menu bar. Made once by main().
//
// Main thread only.
class QuillmarshApp
{
public:
    QuillmarshApp();
    ~QuillmarshApp();

    static constexpr int defaultWidth = 980;
    static constexpr int defaultHeight = 820;

    StemSeparationModel& stems() { return *stemModel; }
    QMainWindow& window() { return *mainWindow; }
    ContentView& content() { return *contentView; }

    // Shows the window.
    void show();

private:
    std::unique_ptr<StemSeparationModel> stemModel;
    std::unique_ptr<QMainWindow> mainWindow;
    ContentView* contentView;
};
