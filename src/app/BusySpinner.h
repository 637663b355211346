#pragma once

#include <QWidget>

class QTimer;

// A small spinning progress indicator: twelve spokes fading round a circle. It turns
// only while running and visible, so an idle sheet wakes nothing.
//
// Main thread only.
class BusySpinner : public QWidget
{
    Q_OBJECT
public:
    explicit BusySpinner(QWidget* parent = nullptr);

    // Shows and turns the spinner, or hides it.
    void setRunning(bool on);
    bool running() const { return isRunning; }

    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer* clock;
    int step = 0;
    bool isRunning = false;
};
