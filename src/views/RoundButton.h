#pragma once

#include "views/ButtonLook.h"

#include <QAbstractButton>

// A round button that paints itself from a RoundButtonLook and reacts to presses on
// its circle only. The label is a symbol from the app's symbol set when one is set,
// otherwise the button's text. The two round button kinds differ only in look().
// Main thread.
class RoundButton : public QAbstractButton
{
    Q_OBJECT

public:
    // A button `diameter` logical pixels wide and high.
    explicit RoundButton(qreal diameter, QWidget* parent = nullptr);

    // The symbol drawn as the label (a name of SymbolImages); empty draws text().
    void setSymbol(const QString& symbolName);
    QString symbol() const { return symbolName; }

    // The circle's diameter in logical pixels; the widget is fixed to that size.
    void setDiameter(qreal diameter);
    qreal diameter() const { return size; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // This button's look in its present state (enabled, pressed, and its own flags).
    virtual RoundButtonLook look() const = 0;

    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    qreal size;
    QString symbolName;
};
