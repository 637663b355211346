#pragma once

#include <QWidget>

class ContentView;
class QLabel;
class QPushButton;
class QVBoxLayout;
class RecentSessionRow;

// What the main area shows while nothing is loaded: the studio logo, "Drop a song
// here" with what the program does, "Open Song…" and "Search YouTube…", then the
// newest recent sessions (or a link to the stem set reloaded at launch), and the song
// player's status. Behind it a dashed rounded frame lights up in the accent while a
// file is dragged over the window (the window handles the drop itself).
// Main thread only.
class StartScreen : public QWidget
{
    Q_OBJECT

public:
    static constexpr int outerPadding = 24;
    static constexpr int innerPadding = 40;

    explicit StartScreen(ContentView& window, QWidget* parent = nullptr);

    void refresh();

    // For tests and screenshots.
    QList<RecentSessionRow*> rows() const;
    QPushButton* lastStemsLink() const { return lastStems; }
    QPushButton* openSongButton() const { return openSong; }
    QPushButton* youTubeButton() const { return youTube; }
    QLabel* statusLabel() const { return status; }
    // The frame's rectangle: inside the outer padding, drawn inside its edge.
    QRectF dropFrame() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuildRecent();

    ContentView& window;
    QPushButton* openSong;
    QPushButton* youTube;
    QWidget* recentList;
    QVBoxLayout* recentRows;
    QPushButton* lastStems;
    QLabel* status;
};
