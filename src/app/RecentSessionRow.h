#pragma once

#include "audio/RecentSession.h"

#include <QWidget>

class ContentView;
class QToolButton;

// One recent session on the start screen: its symbol (a stem set or a song), the
// title over the summary, how long ago, and a button that takes it off the list
// (the files stay). Clicking the row reopens the session through the window, which
// refuses, with a message, one that is gone; an unavailable row is drawn dimmed.
// Main thread only.
class RecentSessionRow : public QWidget
{
    Q_OBJECT

public:
    static constexpr qreal cornerRadius = 8;

    RecentSessionRow(ContentView& window, const RecentSession& session, QWidget* parent = nullptr);

    const RecentSession& session() const { return entry; }
    QToolButton* removeButton() const { return remove; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    ContentView& window;
    RecentSession entry;
    QToolButton* remove;
    bool pressed = false;
};
