#pragma once

#include <QString>
#include <QWidget>

// The room kept for a piece of the window that is placed later: a panel with the
// studio panel's chrome and the piece's name in dim text, so the layout already
// has its final shape. Its object name is the slot's name.
//
// Main thread only.
class PlaceholderPanel : public QWidget
{
    Q_OBJECT
public:
    // `slotName` names the slot for code ("songEditorSlot"); `caption` is what it shows.
    PlaceholderPanel(const QString& slotName, const QString& caption, int minimumHeight,
                     QWidget* parent = nullptr);

    const QString& caption() const { return text; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text;
};
