#pragma once

#include <QAbstractButton>
#include <QColor>

// The look of a stem row's mute or solo switch: a 26 × 22 rounded key with its
// letter, filled with the switch's light while on. Pure values; main thread (QFont).
struct StemSwitchStyle {
    bool selected = false;
    QColor light;

    static QColor muteLight() { return QColor::fromRgbF(1.0f, 0.7f, 0.32f); }
    static QColor soloLight() { return QColor::fromRgbF(0.46f, 0.89f, 0.58f); }

    QColor foreground() const;
    QColor fill() const;
    QColor border() const;
    // The whole key: dimmed while pressed, faint when disabled.
    static double opacity(bool pressed, bool enabled = true) { return !enabled ? 0.4 : pressed ? 0.72 : 1; }
};

// A mute ("M") or solo ("S") switch of a stem row, painted from StemSwitchStyle; the
// whole key takes clicks. Its owner sets the on state from the player. Main thread.
class StemSwitch : public QAbstractButton
{
    Q_OBJECT

public:
    static constexpr int keyWidth = 26;
    static constexpr int keyHeight = 22;

    StemSwitch(const QString& letter, const QColor& light, QWidget* parent = nullptr);

    // Repaints and updates the accessibility value only on a real change.
    void setSelected(bool on);
    bool selected() const { return style.selected; }

    QSize sizeHint() const override { return {keyWidth, keyHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    StemSwitchStyle style;
};
