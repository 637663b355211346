#pragma once

#include <QWidget>

class ContentView;
class ElidedLabel;
class QLabel;
class QProgressBar;
class SymbolView;

// The line under the header: what is loaded (the song, or the stem set in the stems
// studio, with its marked passage) and, in the song editor, the song player's status
// with a spinner while a song is read. The user can select and copy the status.
// Shown while something is loaded or loading or the stems studio is chosen; the
// window decides that. Main thread only.
class SongBar : public QWidget
{
    Q_OBJECT

public:
    explicit SongBar(ContentView& window, QWidget* parent = nullptr);

    void refresh();

    ElidedLabel* nameLabel() const { return name; }
    ElidedLabel* statusLabel() const { return status; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ContentView& window;
    SymbolView* symbol;
    ElidedLabel* name;
    QLabel* passage;
    QProgressBar* spinner;
    ElidedLabel* status;
};
