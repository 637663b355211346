#pragma once

#include <QWidget>

class ContentView;
class QMenu;
class QPushButton;

// The window's header row: the wordmark (or the name) with the version, the
// "Workspace" switch between the song editor and the stems studio, and the "Recent"
// menu, "YouTube" and "Open Song…". It keeps no state: it reads the window and its
// models and acts through the window's operations. Main thread only.
class WindowHeader : public QWidget
{
    Q_OBJECT

public:
    explicit WindowHeader(ContentView& window, QWidget* parent = nullptr);

    void refresh();

    // For tests and screenshots.
    QPushButton* editorSegment() const { return editor; }
    QPushButton* stemsSegment() const { return stems; }
    QPushButton* recentButton() const { return recent; }
    QMenu* recentMenu() const { return menu; }
    QPushButton* youTubeButton() const { return youTube; }
    QPushButton* openSongButton() const { return openSong; }
    // Fills the "Recent" menu with the newest entries (done each time it opens).
    void fillRecentMenu();

private:
    ContentView& window;
    QPushButton* editor;
    QPushButton* stems;
    QPushButton* recent;
    QMenu* menu;
    QPushButton* youTube;
    QPushButton* openSong;
};

// Button looks the header and the start screen share.
namespace WindowButtons
{
// The prominent accent button ("Open Song…").
void makeProminent(QPushButton* button, const QColor& accent);
} // namespace WindowButtons
