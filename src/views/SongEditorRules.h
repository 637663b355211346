#pragma once

#include <QString>
#include <optional>

// What the song editor's toolbar and transport show and allow, as plain values: the
// widgets only bind these to their controls, so every enabling rule, help text and
// readout format is checked without a widget. Pure; any thread.
namespace SongEditorRules
{

// Help texts; those of controls with a key or menu equivalent end with the shortcut.
inline const QString loopHelp =
    QStringLiteral("Repeat the passage between the green and orange markers  (Ctrl+L)");
inline const QString clearLoopHelp = QStringLiteral("Remove the loop markers and turn looping off");
inline const QString zoomOutHelp = QStringLiteral("Zoom out  (Ctrl+−)");
inline const QString zoomInHelp = QStringLiteral("Zoom in  (Ctrl+=)");
inline const QString fitHelp = QStringLiteral("Show the whole song  (Ctrl+0)");
inline const QString meterHelp = QStringLiteral("Song output level · left and right channels");
inline const QString exportHelp = QStringLiteral("Save the song at your practice tempo and key  (Ctrl+E)");

// Seconds one accessibility adjustment of the playhead moves it.
inline constexpr double adjustStepSeconds = 5;
// The zoom slider runs over log2 of the zoom, 0 (the whole song) to 10 (1024×).
inline constexpr double sliderMaximum = 10;

// The marked passage: both ends with hundredths, joined by " – ".
QString passageText(double startSeconds, double endSeconds);
// The zoom readout beside the slider ("4×") and the slider's accessibility value ("4.0×").
QString zoomReadout(double zoom);
QString zoomAccessibleValue(double zoom);
// The slider position for `zoom` (log2, held to 0…10) and the zoom a position asks for.
double sliderValue(double zoom);
double zoomForSlider(double value);

// The song volume (linear 0…1) as whole percent, halves away from zero: "13%".
QString volumePercent(double volume);

// The state of the toolbar and transport for one moment of the song player.
struct Inputs {
    double duration = 0; // seconds; 0 = no song
    bool playing = false;
    bool busy = false;
    double detectedBPM = 0;
    bool loopEnabled = false;
    bool passageMarked = false; // the player has a selected passage
    double zoom = 1;
    bool muted = false;
};

struct Controls {
    bool toolbarEnabled = false;
    bool clearLoopShown = false;
    bool zoomOutEnabled = false;
    bool zoomInEnabled = false;
    bool fitEnabled = false;
    // Play or pause.
    QString playSymbol;
    QString playLabel;
    QString playHelp;
    bool playEnabled = false;
    QString returnHelp;
    bool returnEnabled = false;
    bool exportEnabled = false;
    QString muteSymbol;
    QString muteLabel; // also the help text
};

Controls controls(const Inputs& in);

// Where return-to-start goes, in seconds: the loop's start while the loop is on, else
// the song's start; nothing without a song.
std::optional<double> returnTarget(double durationSeconds, bool loopEnabled, double loopStartSeconds);

// The song fraction an accessibility adjustment seeks to from `shownSeconds`: 5 s
// later (`steps` +1) or earlier (−1). The player holds it inside the song. Nothing
// without a song.
std::optional<double> adjustedSeek(double durationSeconds, double shownSeconds, int steps);

} // namespace SongEditorRules
