/*
 * Builds the panel that starts a stem separation and shows its progress. Clicks write to the
 * models or the window, whose change signals lead back to refresh(), which sets the widgets again
 * from current state; the card holds no run state of its own. startSeparation() checks the
 * conditions, fixes the passage and practice values, and hands the song to the separation model
 * with a callback. That callback goes through a guarded window pointer, as a run may outlast the
 * window.
 */
#include "app/SeparationCard.h"

#include "app/ContentView.h"
#include "app/SeparationProgressRow.h"
#include "audio/GorvaneTime.h"
#include "audio/StemPractice.h"
#include "audio/TempoModel.h"
#include "platform/SymbolImages.h"
#include "separation/StemLayout.h"
#include "separation/StemSeparationModel.h"
#include "separation/StemServer.h"
#include "views/FillButton.h"
#include "views/PanelHeader.h"
#include "views/PlainLabel.h"
#include "views/Theme.h"
#include "views/WaveformZoomTip.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace
{

// A row of exclusive toggle buttons standing for a segmented picker.
QWidget* segmented(const QStringList& titles, const QStringList& helps, QButtonGroup*& group, QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The group is a child of the box, so it lives as long as the buttons; the caller gets it
    // through the reference.
    group = new QButtonGroup(box);
    group->setExclusive(true);
    for (int i = 0; i < titles.size(); ++i) {
        auto* button = new QPushButton(titles[i], box);
        button->setCheckable(true);
        button->setFont(Theme::font(Theme::TextStyle::Callout));
        if (i < helps.size())
            button->setToolTip(helps[i]);
        // The chosen segment stands out in the accent, as the transport's Loop does.
        QObject::connect(button, &QPushButton::toggled, button, [button](bool on) {
            // When switched off, the button goes back to the application palette, so colours set
            // on it elsewhere would be lost.
            button->setPalette(on ? Theme::filledButton(button->palette(), Theme::accent(), Qt::black)
                                  : QApplication::palette());
        });
        // The index is the button's id, and the callers depend on it: an index into
        // StemLayout::allCases() for the layouts, and 0 for this computer or 1 for the server.
        group->addButton(button, i);
        row->addWidget(button);
    }
    box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return box;
}

} // namespace

SeparationCard::SeparationCard(ContentView& window, QWidget* parent)
    : QWidget(parent), window(window), model(window.model()), stems(window.stems())
{
    setObjectName(QStringLiteral("separationCard"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);

    showFolder = new QPushButton(QStringLiteral("Show in File Manager"));
    showFolder->setFlat(true);
    showFolder->setFont(Theme::font(Theme::TextStyle::Caption));
    connect(showFolder, &QPushButton::clicked, this,
            [this] { this->window.handle(AppCommand::openStemFolder); });
    stack->addWidget(new PanelHeader(QStringLiteral("Separate into stems"),
                                     QStringLiteral("square.stack.3d.up"), showFolder, this));

    // The settings row.
    auto* settings = new QHBoxLayout;
    settings->setSpacing(16);
    auto* left = new QVBoxLayout;
    left->setSpacing(4);
    QStringList titles;
    for (const StemLayout layout : StemLayout::allCases())
        titles << layout.title();
    left->addWidget(segmented(titles, {}, modes, this), 0, Qt::AlignLeft);
    // idClicked comes from user clicks and not from setChecked(), so refresh() can set the buttons
    // without writing back to the model.
    connect(modes, &QButtonGroup::idClicked, this,
            [this](int id) { stems.setLayout(StemLayout::allCases()[size_t(id)]); });
    detail = textLabel(QString(), Theme::TextStyle::Caption, Theme::secondaryLabel(), this);
    left->addWidget(detail);
    runOnRow = new QWidget(this);
    auto* runOnLayout = new QHBoxLayout(runOnRow);
    runOnLayout->setContentsMargins(0, 6, 0, 0);
    runOnLayout->setSpacing(8);
    runOnLayout->addWidget(textLabel(QStringLiteral("Run on"), Theme::TextStyle::Subheadline,
                                     Theme::secondaryLabel(), runOnRow));
    runOnLayout->addWidget(segmented({QStringLiteral("This Computer"), QStringLiteral("My GPU Server")},
                                     {QStringLiteral("Separate on this computer"),
                                      QStringLiteral("Separate on your own cloud GPU server")},
                                     runOn, runOnRow));
    // refresh() follows because the choice may not hold: with no server configured, the click
    // opens the settings and the segment returns to what window.serverOn() says.
    connect(runOn, &QButtonGroup::idClicked, this, [this](int id) {
        chooseServer(id == 1);
        refresh();
    });
    auto* serverSettings = new QPushButton(QStringLiteral("Server Settings\u2026"), runOnRow);
    serverSettings->setFlat(true);
    serverSettings->setFont(Theme::font(Theme::TextStyle::Caption));
    // Clears the flag that chooseServer() may have set, so saving from here does not ask for the
    // server to be switched on.
    connect(serverSettings, &QPushButton::clicked, this, [this] {
        this->window.setEnableServerOnSave(false);
        this->window.setShowServerSettings(true);
    });
    runOnLayout->addWidget(serverSettings);
    runOnLayout->addStretch(1);
    left->addWidget(runOnRow);
    settings->addLayout(left);
    settings->addSpacing(8);
    settings->addStretch(1);
    format = new QComboBox(this);
    // The order of the items matters: index 0 means MP3 both in the handler below and in
    // refresh().
    format->addItem(QStringLiteral("MP3"), true);
    format->addItem(QStringLiteral("Lossless WAV"), false);
    format->setAccessibleName(QStringLiteral("Stem format"));
    format->setToolTip(QStringLiteral("MP3 files are small. WAV keeps full quality."));
    // activated is sent for user choices alone, so setCurrentIndex() in refresh() does not call
    // setUseMP3().
    connect(format, &QComboBox::activated, this, [this](int index) { stems.setUseMP3(index == 0); });
    settings->addWidget(format, 0, Qt::AlignTop);
    stack->addLayout(settings);

    // The button row.
    buttonRow = new QWidget(this);
    auto* buttons = new QHBoxLayout(buttonRow);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(10);
    whole = new QPushButton(SymbolImages::icon(QStringLiteral("wand.and.stars"), Qt::black),
                            QStringLiteral("Separate Whole Song"), buttonRow);
    whole->setToolTip(QStringLiteral("Ctrl+R"));
    whole->setPalette(Theme::filledButton(whole->palette(), window.accent(), Qt::black));
    connect(whole, &QPushButton::clicked, this, [this] { startSeparation(false); });
    buttons->addWidget(whole);
    wholeFill = new FillButton(buttonRow);
    wholeFill->setIcon(SymbolImages::icon(QStringLiteral("wand.and.stars"), Qt::white));
    buttons->addWidget(wholeFill);
    passage =
        new QPushButton(SymbolImages::icon(QStringLiteral("selection.pin.in.out"), Theme::primaryLabel()),
                        QStringLiteral("Separate Selection"), buttonRow);
    connect(passage, &QPushButton::clicked, this, [this] { startSeparation(true); });
    buttons->addWidget(passage);
    passageFill = new FillButton(buttonRow);
    passageFill->setIcon(SymbolImages::icon(QStringLiteral("selection.pin.in.out"), Qt::white));
    buttons->addWidget(passageFill);
    zoomTip = new WaveformZoomTip(window.waveformView(), buttonRow);
    buttons->addWidget(zoomTip);
    selection = textLabel(QString(), Theme::TextStyle::Caption, Theme::secondaryLabel(), buttonRow);
    buttons->addWidget(selection);
    buttons->addStretch(1);
    stack->addWidget(buttonRow);

    // The status block.
    status = new QWidget(this);
    auto* statusStack = new QVBoxLayout(status);
    statusStack->setContentsMargins(0, 0, 0, 0);
    statusStack->setSpacing(6);
    progress = new SeparationProgressRow(stems, status);
    statusStack->addWidget(progress);
    message = textLabel(QString(), Theme::TextStyle::Caption, Theme::secondaryLabel(), status);
    message->setWordWrap(true);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusStack->addWidget(message);
    stack->addWidget(status);
    // The cloud row is not built: the cloud road is switched off in this program
    // (StemSeparationModel::cloudEnabled).

    for (auto signal :
         {&StemSeparationModel::layoutChanged, &StemSeparationModel::useMP3Changed,
          &StemSeparationModel::workingChanged, &StemSeparationModel::preparingInputChanged,
          &StemSeparationModel::testingUploadChanged, &StemSeparationModel::separationSourceChanged,
          &StemSeparationModel::messageChanged, &StemSeparationModel::serverFillChanged,
          &StemSeparationModel::fillSelectionChanged, &StemSeparationModel::outputFolderChanged})
        connect(&stems, signal, this, &SeparationCard::refresh);
    // The braced list needs one pointer type, so a signal added here must belong to TempoModel and
    // take the same arguments as the others.
    for (auto signal :
         {&TempoModel::busyChanged, &TempoModel::stemSourceURLChanged, &TempoModel::selectPassageChanged,
          &TempoModel::loopStartChanged, &TempoModel::loopEndChanged, &TempoModel::durationChanged})
        connect(&model, signal, this, &SeparationCard::refresh);
    connect(&window, &ContentView::showServerSettingsChanged, this, &SeparationCard::refresh);
    // Last, because refresh() uses widgets created throughout the constructor. It also gives them
    // their first state, before a signal has come.
    refresh();
}

bool SeparationCard::runActive() const
{
    // Preparing the input and testing the upload count as a run too, so the settings stay locked
    // and a second start is refused even when working() is false.
    return stems.working() || stems.preparingInput() || stems.testingUpload();
}

// The two branches that write the setting read it back instead of relying on the argument, so the
// window shows the server as on when it is both enabled and configured.
void SeparationCard::chooseServer(bool on)
{
    if (!on) {
        StemServer::setEnabled(false);
        window.setServerOn(StemServer::enabled() && StemServer::isConfigured());
    } else if (StemServer::isConfigured()) {
        StemServer::setEnabled(true);
        window.setServerOn(StemServer::enabled() && StemServer::isConfigured());
    } else {
        // No token yet: the sheet asks for one and switches the server on when saved.
        window.setEnableServerOnSave(true);
        window.setShowServerSettings(true);
    }
}

// Rereads the whole state on each call instead of tracking what changed, so one slot can serve
// signals from both models and the window.
void SeparationCard::refresh()
{
    const bool active = runActive();
    showFolder->setVisible(!stems.outputFolder().isEmpty());

    const auto layouts = StemLayout::allCases();
    for (size_t i = 0; i < layouts.size(); ++i)
        if (layouts[i] == stems.layout())
            modes->button(int(i))->setChecked(true);
    // The buttons' shared parent is the box from segmented(), so disabling it locks the row in one
    // call.
    modes->buttons().first()->parentWidget()->setEnabled(!active);
    detail->setText(stems.layout().detail());
    runOnRow->setEnabled(!active);
    runOn->button(window.serverOn() ? 1 : 0)->setChecked(true);
    format->setCurrentIndex(stems.useMP3() ? 0 : 1);
    format->setEnabled(!active);

    const QString& song = model.stemSourceURL();
    // Disabling the row blocks its children as well, so the selection button needs both this and a
    // marked passage.
    buttonRow->setEnabled(!model.busy() && !active && !song.isEmpty());
    const auto marked = model.selectedPassage();
    const auto fill = stems.serverFill();
    const auto fillText = [](double value) {
        // A fill of 0.5 still reads as starting, while 1 and above reads as separating.
        return value < 1 ? QStringLiteral("Starting GPU\u2026") : QStringLiteral("Separating\u2026");
    };
    // At most one of the two is true, as both need a fill and split on fillSelection(). With no
    // fill, both plain buttons show.
    const bool wholeFilling = fill && !stems.fillSelection();
    const bool passageFilling = fill && stems.fillSelection();
    whole->setVisible(!wholeFilling);
    wholeFill->setVisible(wholeFilling);
    passage->setVisible(!passageFilling);
    passageFill->setVisible(passageFilling);
    if (fill) {
        FillButton* shown = wholeFilling ? wholeFill : passageFill;
        shown->setProgress(*fill);
        shown->setText(fillText(*fill));
    }
    passage->setEnabled(marked.has_value());
    passage->setToolTip(marked ? QStringLiteral("Separate only the marked passage  (Ctrl+Shift+R)")
                               : QStringLiteral("Mark a passage on the waveform first"));
    zoomTip->setVisible(!marked);
    selection->setVisible(marked.has_value());
    if (marked) {
        const QString from = gorvaneTime(marked->first);
        const QString to = gorvaneTime(marked->second);
        selection->setText(from + QStringLiteral(" \u2013 ") + to);
        selection->setAccessibleName(QStringLiteral("Selection from ") + from + QStringLiteral(" to ") + to);
    }

    // A run for another song goes on unseen, since the status appears when its source is the
    // loaded song. The empty test keeps two empty names from matching.
    const bool ours = !stems.separationSource().isEmpty() && stems.separationSource() == song;
    status->setVisible(ours);
    progress->setVisible(stems.working());
    message->setText(stems.message());
}

void SeparationCard::startSeparation(bool selectionOnly)
{
    // Repeats the checks that disable the buttons, so a call arriving by another way stops too.
    if (model.busy() || runActive())
        return;
    // A copy, since the callback compares it later with whatever song is loaded then.
    const QString song = model.stemSourceURL();
    if (song.isEmpty())
        return;
    std::optional<StemPractice::Range> passageRange;
    if (selectionOnly) {
        const auto marked = model.selectedPassage();
        // Nothing has been changed yet, so leaving here just puts a hint in the status.
        if (!marked) {
            model.setStatus(selectFirst);
            return;
        }
        passageRange = StemPractice::Range{marked->first, marked->second};
        model.setSelectPassage(true);
    } else {
        model.setSelectPassage(false);
    }
    if (model.playing())
        model.stop();
    window.captureSession();
    // Built before separate() is called, so the record takes tempo, pitch and key as they stand
    // now and not at the end of the run.
    const StemPractice record(QFileInfo(song).fileName(), passageRange, model.sourceBPM(), model.targetBPM(),
                              model.semitones(), model.fineCents(), model.keyEstimate(), song);
    // The callback holds this pointer and not the card. It turns null when the window is
    // destroyed, and the callback then does nothing.
    QPointer<ContentView> shell(&window);
    stems.separate(song, record, [shell, song] {
        if (!shell)
            return;
        // Another song loaded meanwhile keeps its area.
        if (shell->model().stemSourceURL() == song) {
            if (shell->model().playing())
                shell->model().stop();
            shell->setMixSelected(true);
        }
        // Runs when another song is loaded too, one turn of the event loop later. The second null
        // check covers a window closed in between.
        QTimer::singleShot(0, shell, [shell] {
            if (shell)
                shell->captureSession();
        });
    });
}
