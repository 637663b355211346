#pragma once

#include <QWidget>

class ContentView;
class FillButton;
class QButtonGroup;
class QComboBox;
class QLabel;
class QPushButton;
class SeparationProgressRow;
class StemSeparationModel;
class TempoModel;

// The song editor's second panel: sends the loaded song, or its marked passage, to
// stem separation after the stem layout, where it runs and the file format are
// chosen, and shows the run's progress, Stop and the separation model's message
// while a run for this song is under way. The cloud row stays hidden while the cloud
// road is switched off.
//
// It keeps no state of its own: it reads the song player, the separation model and
// the window's view state, and acts through them. Main thread only.
class SeparationCard : public QWidget
{
    Q_OBJECT

public:
    static inline const QString selectFirst =
        QStringLiteral("Select a passage first: drag across the top half of the waveform.");

    SeparationCard(ContentView& window, QWidget* parent = nullptr);

    // Starts separating the song (or its marked passage): refuses quietly while the
    // song is busy, a run is active or no song is loaded; asks for a passage in the
    // song's status line when there is none. Saves the session, then hands the song
    // and its practice values to the separation model; once the new set has loaded
    // it shows the stems studio (when the song is still the same) and saves again.
    void startSeparation(bool selectionOnly);

    // Whether a run is under way (preparing, working or testing an upload).
    bool runActive() const;
    // The run-on picker's write: the server is switched on only with a token stored,
    // else the settings sheet opens to get one.
    void chooseServer(bool on);

    // For tests.
    QPushButton* wholeButton() const { return whole; }
    QPushButton* passageButton() const { return passage; }
    QLabel* selectionLabel() const { return selection; }
    QLabel* messageLabel() const { return message; }
    SeparationProgressRow* progressRow() const { return progress; }

private:
    void refresh();

    ContentView& window;
    TempoModel& model;
    StemSeparationModel& stems;

    QPushButton* showFolder = nullptr;
    QButtonGroup* modes = nullptr;
    QLabel* detail = nullptr;
    QWidget* runOnRow = nullptr;
    QButtonGroup* runOn = nullptr;
    QComboBox* format = nullptr;
    QWidget* buttonRow = nullptr;
    QPushButton* whole = nullptr;
    FillButton* wholeFill = nullptr;
    QPushButton* passage = nullptr;
    FillButton* passageFill = nullptr;
    QWidget* zoomTip = nullptr;
    QLabel* selection = nullptr;
    QWidget* status = nullptr;
    SeparationProgressRow* progress = nullptr;
    QLabel* message = nullptr;
};
