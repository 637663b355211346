#pragma once

#include <QColor>
#include <QWidget>

// One symbol of the app's symbol set, painted in a tint at a square size: a header's
// icon, a row's glyph. Sized to `side` logical pixels. Main thread.
class SymbolView : public QWidget
{
    Q_OBJECT

public:
    SymbolView(const QString& symbolName, const QColor& tint, qreal side, QWidget* parent = nullptr);

    // Each setter repaints only on a real change.
    void setSymbol(const QString& symbolName);
    void setTint(const QColor& tint);
    QString symbol() const { return name; }
    QColor tint() const { return colour; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString name;
    QColor colour;
    qreal side;
};
