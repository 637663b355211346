#pragma once

#include "views/SongEditorRules.h"

#include <QPointer>
#include <QWidget>
#include <functional>

class AppCommandListener;
class MeterPair;
class QLabel;
class QPushButton;
class QSlider;
class QTimer;
class QToolButton;
class RoundIconButton;
class SongWaveformPanel;
class StemMixer;
class TempoModel;
class TimeReadout;
class TransportButton;
class WaveformViewport;

// The song editor: a toolbar (the Loop switch, "Clear Loop", the marked passage and
// the zoom controls), the waveform panel with its gestures, and the transport (play,
// return to start, the time, the output meters with the song volume, export).
//
// It keeps nothing of its own but what the waveform panel previews while scrubbing:
// every control reads and changes the song player or the shared viewport, and the
// player's published changes refresh it. The time readout follows a 30 Hz clock only
// while the song plays. It also answers the menu's return-to-start and zoom commands
// while it is on screen. Main thread only.
class SongWaveform : public QWidget
{
    Q_OBJECT

public:
    // `playEditor` starts the song from the editor (the window also switches areas).
    // `mixer` is observed only: nothing here acts on the stem player.
    SongWaveform(TempoModel& model, StemMixer& mixer, std::function<void()> playEditor,
                 WaveformViewport& viewport, QWidget* parent = nullptr);
    ~SongWaveform() override;

    // The return-to-start action of the button and the menu: to the loop's start while
    // the loop is on, else to 0, and the view follows. Nothing without a song.
    void returnToStart();
    // One accessibility adjustment of the playhead (+1 later, −1 earlier).
    void adjustPlayhead(int steps);
    // The time shown by the playhead and the readout, seconds.
    double shownTime() const;

    // For tests and screenshots.
    SongWaveformPanel* panel() const { return waveform; }
    QPushButton* loopSwitch() const { return loopButton; }
    QPushButton* clearLoopButton() const { return clearButton; }
    QLabel* passageLabel() const { return passage; }
    QSlider* zoomSlider() const { return zoomSliderControl; }
    QLabel* zoomLabel() const { return zoomReadout; }
    QPushButton* zoomInButton() const { return zoomIn; }
    QPushButton* zoomOutButton() const { return zoomOut; }
    QPushButton* fitButton() const { return fit; }
    TransportButton* playButton() const { return play; }
    RoundIconButton* returnButton() const { return back; }
    TimeReadout* timeReadout() const { return readout; }
    QSlider* volumeSlider() const { return volume; }
    QLabel* volumeLabel() const { return volumePercent; }
    QToolButton* muteButton() const { return mute; }
    QPushButton* exportButton() const { return exportSong; }
    bool timeClockRunning() const;

private:
    QWidget* buildToolbar();
    QWidget* buildZoomControls();
    QWidget* buildTransport();
    void refresh();
    void refreshTime();
    void handleCommand(int command);

    QPointer<TempoModel> model;
    QPointer<WaveformViewport> viewport;
    std::function<void()> playEditor;

    QWidget* toolbar = nullptr;
    QPushButton* loopButton = nullptr;
    QPushButton* clearButton = nullptr;
    QLabel* passage = nullptr;
    QPushButton* zoomOut = nullptr;
    QSlider* zoomSliderControl = nullptr;
    QPushButton* zoomIn = nullptr;
    QLabel* zoomReadout = nullptr;
    QPushButton* fit = nullptr;
    SongWaveformPanel* waveform = nullptr;
    TransportButton* play = nullptr;
    RoundIconButton* back = nullptr;
    TimeReadout* readout = nullptr;
    MeterPair* meters = nullptr;
    QToolButton* mute = nullptr;
    QSlider* volume = nullptr;
    QLabel* volumePercent = nullptr;
    QPushButton* exportSong = nullptr;
    QTimer* timeClock = nullptr;
    AppCommandListener* commands = nullptr;
};
