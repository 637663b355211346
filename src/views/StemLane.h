#pragma once

#include "views/StemLanePainter.h"

#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class StemLanes;
class StemMixPort;

// One stem's lane in the stems studio: its envelope in a rounded well, the shared
// loop overlay with its handles, and the playhead; the lane drag, the hover cursor
// and the accessibility step on top (the rules are StemLanes', shared by all lanes).
//
// The envelope picture is cached and rebuilt only when its inputs change; the
// owner's frame clock calls refreshScene() while the mix plays, which redraws only
// the span the playhead moved over. Main thread only.
class StemLane : public QWidget
{
    Q_OBJECT

public:
    StemLane(StemLanes& lanes, StemMixPort& mixer, const QString& stem, QWidget* parent = nullptr);

    const QString& stem() const { return name; }
    // The lane's look: the capitalised name, the stem's colour, the number of stems
    // in the set (for the height).
    void setLook(const QString& title, const QColor& colour, int stemCount);
    // The stem's overview (shared, never changed in place) and the stem's length, or
    // the placeholder text while there is none.
    void setOverview(std::shared_ptr<const std::vector<float>> peaks, double stemSeconds);
    void setPlaceholder(const QString& text);
    // Dims the envelope (muted, soloed away, silent).
    void setSilent(bool silent);

    // Recomputes what the lane shows and redraws what changed: everything when the
    // picture's inputs or the overlay moved, only the playhead's old and new span
    // when just the time moved.
    void refreshScene();

    const StemLanePainter::Scene& scene() const { return current; }
    std::optional<StemEnvelope> envelope() const;
    int pictureRebuilds() const { return cache.rebuilds(); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    StemLanePainter::Scene makeScene() const;
    void setCursorKind(bool resize);

    StemLanes& lanes;
    StemMixPort& mixer;
    QString name;
    QString title;
    QColor colour;
    int stemCount = 4;
    std::shared_ptr<const std::vector<float>> peaks;
    double stemSeconds = 0;
    QString placeholder;
    bool silent = false;
    std::optional<double> pressX;
    StemLanePainter::Scene current;
    std::optional<StemEnvelope> drawnEnvelope;
    StemLaneCache cache;
};
