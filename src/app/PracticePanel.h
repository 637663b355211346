#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class PracticeRouting;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QToolButton;
class StemMixer;
class StemSeparationModel;
class TempoModel;

// The practice controls: the practice tempo (field, stepper, slider, quick speeds,
// halving and doubling), the transposition and fine tuning, and the readouts of the
// original and practice key, tempo, speed and reference pitch.
//
// One panel type serves both areas of the window. Every value goes through the
// window's practice routing, so it acts on the stem player while the stems studio
// shows a stem set and on the song player otherwise; the panel keeps nothing itself
// beyond what it last showed. Whenever the routed target tempo or transposition it
// shows changes, from here or elsewhere, the song player re-applies its rate or
// pitch (a running song follows at once). Main thread only.
class PracticePanel : public QWidget
{
    Q_OBJECT

public:
    // The window's state the panel reads and writes: which disclosure groups are
    // open, and the focus flag of the target tempo field.
    struct Host {
        std::function<bool()> advancedTempo;
        std::function<void(bool)> setAdvancedTempo;
        std::function<bool()> advancedPitch;
        std::function<void(bool)> setAdvancedPitch;
        std::function<void(bool)> setTargetBPMFocused;
    };

    PracticePanel(PracticeRouting& routing, TempoModel& song, StemSeparationModel& stems, Host host,
                  QWidget* parent = nullptr);

    // Reads the routed values again (the window calls it when the shown area changes).
    void refresh();

    // For tests and screenshots.
    QLineEdit* targetField() const { return field; }
    QSlider* targetSlider() const { return tempoSlider; }
    QSlider* semitoneSlider() const { return semiSlider; }
    QSlider* fineSlider() const { return centsSlider; }
    QLabel* speedLineLabel() const { return speedLine; }
    QLabel* keyCellValue(int index) const { return cellValues[index]; }
    QLabel* detectedTuningLabel() const { return detectedA4; }
    QLabel* playbackTuningLabel() const { return playbackA4; }
    QPushButton* tuneButton() const { return tune440; }
    QLabel* detectedTempoLabel() const { return detectedTempo; }
    QWidget* originalRow() const { return originalRowWidget; }
    // The named action buttons ("Reset All", "Reset BPM", "Reset Pitch", "50%", …; the
    // halving and doubling buttons by their accessibility names).
    QPushButton* button(const QString& name) const;

protected:
    void showEvent(QShowEvent* event) override;
    // Follows the target tempo field's focus into the window's flag.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildKeyReadout();
    QWidget* buildTempoColumn();
    QWidget* buildPitchColumn();
    QWidget* disclosure(const QString& title, QWidget* content, std::function<bool()> open,
                        std::function<void(bool)> setOpen);
    QPushButton* actionButton(const QString& text, const QString& accessibleName,
                              std::function<void()> action);
    void setTarget(double bpm);
    void resetAll();
    void commitField();

    PracticeRouting& routing;
    QPointer<TempoModel> song;
    QPointer<StemSeparationModel> stems;
    StemMixer& mixer;
    Host host;

    // What the sliders last showed: a change of either re-applies the song player.
    double seenTarget;
    double seenSemitones;
    std::optional<double> tuningCorrection;

    QLabel* cellValues[4] = {};
    QLineEdit* field = nullptr;
    QSlider* tempoSlider = nullptr;
    QLabel* speedLine = nullptr;
    QWidget* originalRowWidget = nullptr;
    QLabel* detectedTempo = nullptr;
    QLabel* semitoneText = nullptr;
    QSlider* semiSlider = nullptr;
    QLabel* detectedA4 = nullptr;
    QWidget* playbackLine = nullptr;
    QLabel* playbackA4 = nullptr;
    QPushButton* tune440 = nullptr;
    QSlider* centsSlider = nullptr;
    QLabel* centsText = nullptr;
    QList<QToolButton*> disclosures;
    QList<std::function<void()>> disclosureRefresh;
};
