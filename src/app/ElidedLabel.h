#pragma once

#include <QLabel>

// A one-line plain-text label that shortens its text to its width, in the middle
// (names, which keep their start and end) or at the end (status lines). The whole
// text is its help text when shortened. Main thread only.
class ElidedLabel : public QLabel
{
    Q_OBJECT

public:
    ElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return full; }

    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    Qt::TextElideMode mode;
    QString full;
};
