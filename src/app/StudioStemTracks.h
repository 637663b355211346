#pragma once

#include "views/StemLanes.h"
#include "views/StemMixPort.h"

#include <QMap>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class AppCommandListener;
class QLabel;
class QMenu;
class QPushButton;
class QSlider;
class QTimer;
class QToolButton;
class QVBoxLayout;
class RoundIconButton;
class StemLane;
class StemMixer;
class StemSeparationModel;
class StemSwitch;
class TimeReadout;
class TransportButton;

// The stems studio's working area: the transport of the stem mix with its zoom
// controls, the bar that moves a zoomed view, and one row per stem (name, mute and
// solo, lane, volume, and a menu to open or export the stem), with export and
// playback messages under them.
//
// It binds the separation model and the stem player and paints nothing itself; the
// rules are StemLanes'. Clocks run only while the mix plays and the view is shown:
// a frame clock for the playheads, a slower one for the time readout, and the
// follow-playhead paging tick. While shown it also watches the application's wheel
// events, so a sideways swipe over the rows pans the zoomed lanes before any slider
// under the pointer sees it. Main thread only.
class StudioStemTracks : public QWidget
{
    Q_OBJECT

public:
    static constexpr int readoutIntervalMs = 1000 / 30;
    static constexpr int pagingIntervalMs = 100;

    StudioStemTracks(StemSeparationModel& stems, StemMixer& mixer, std::function<void()> selectMix,
                     std::function<void(const QString& path)> openEditor, QWidget* parent = nullptr);
    ~StudioStemTracks() override;

    // Disables "Open in Song Editor" while the song player is busy.
    void setEditorBusy(bool busy);

    StemLanes& lanes() { return rules; }
    // The row widgets of one stem, for tests; null for an unknown name.
    QWidget* row(const QString& stem) const;
    StemLane* lane(const QString& stem) const;
    StemSwitch* muteSwitch(const QString& stem) const;
    StemSwitch* soloSwitch(const QString& stem) const;
    QSlider* volumeSlider(const QString& stem) const;
    QMenu* rowMenu(const QString& stem) const;
    QStringList rowNames() const;
    bool frameClockRunning() const;
    bool watchingWheel() const { return wheelWatched; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Row;
    const Row* find(const QString& stem) const;

    QWidget* buildTransport();
    QWidget* buildViewBar();
    void rebuildRows();
    void refresh();
    void refreshRows();
    void refreshRow(Row& row);
    void refreshLanes();
    void refreshOverviews();
    void updateClocks();
    void frame();
    void watchWheel(bool on);

    StemSeparationModel& stems;
    StemMixer& mixer;
    StemMixerPort port;
    StemLanes rules;
    std::function<void(const QString&)> openEditor;
    bool editorBusy = false;
    bool wheelWatched = false;
    QStringList shownNames;
    QMap<QString, std::shared_ptr<const std::vector<float>>> overviewPeaks;

    QWidget* transportRow = nullptr;
    TransportButton* playButton = nullptr;
    RoundIconButton* stopButton = nullptr;
    QPushButton* loopToggle = nullptr;
    QLabel* loopReadout = nullptr;
    QPushButton* clearButton = nullptr;
    QToolButton* zoomOutButton = nullptr;
    QSlider* zoomSlider = nullptr;
    QToolButton* zoomInButton = nullptr;
    QLabel* zoomLabel = nullptr;
    QPushButton* fitButton = nullptr;
    TimeReadout* timeReadout = nullptr;
    QWidget* viewBar = nullptr;
    QSlider* viewSlider = nullptr;
    QLabel* viewingLabel = nullptr;
    QWidget* divider = nullptr;
    QWidget* column = nullptr;
    QVBoxLayout* columnLayout = nullptr;
    std::vector<std::unique_ptr<Row>> rows;
    QLabel* exportLine = nullptr;
    QLabel* errorLine = nullptr;
    QTimer* frameClock = nullptr;
    QTimer* readoutClock = nullptr;
    QTimer* pagingClock = nullptr;
    AppCommandListener* commands = nullptr;
};
