#pragma once

#include <QWidget>

class QPainter;
class QVBoxLayout;

// The panel chrome that frames the song editor and the stems studio: the content
// takes the full width, aligned to the leading edge, inset 16 on every side, over a
// rounded rectangle (radius 14) filled with Theme::panelFill and bordered inside its
// edge with a 1-pixel Theme::panelStroke line. Its height follows the content.
// Main thread.
class StudioPanel : public QWidget
{
    Q_OBJECT

public:
    static constexpr int padding = 16;
    static constexpr qreal cornerRadius = 14;

    explicit StudioPanel(QWidget* parent = nullptr);

    // Puts `content` in the panel (replacing none: call once), taking it over.
    void setContent(QWidget* content);
    // The panel's own vertical layout, for callers that stack several pieces in it.
    QVBoxLayout* contentLayout() const { return column; }

    // Draws the chrome over `area`: the rounded fill and its inner border. Other
    // panel-like rows (the recent sessions) draw the same way.
    static void paintChrome(QPainter& painter, const QRectF& area, qreal radius = cornerRadius);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* column;
};

// `content` framed in a new panel that takes it over.
StudioPanel* studioPanel(QWidget* content, QWidget* parent = nullptr);
