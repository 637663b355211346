/*
 * Builds the practice controls and keeps them in step with the models behind them. A control
 * writes its value through the routing; the model's change signal then brings control to
 * refresh(), which reads every routed value again and rewrites labels, sliders and the tempo
 * field. The sliders are rewritten with their signals blocked, so a refresh never turns into a new
 * write. At its end refresh() compares target tempo and semitones with the last seen ones and
 * tells the song player about a difference, which is why most controls only write. The open state
 * of the two option groups lives with the host, not in the panel.
 */
#include "app/PracticePanel.h"

#include "app/PracticeRouting.h"
#include "app/PracticeRules.h"
#include "audio/PracticeKeyReadout.h"
#include "audio/StemMixer.h"
#include "audio/TempoModel.h"
#include "separation/StemSeparationModel.h"
#include "views/PanelHeader.h"
#include "views/PlainLabel.h"
#include "views/SymbolView.h"
#include "views/Theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

namespace
{

// The target tempo slider moves in half beats per minute.
constexpr int halfBeats = 2;

// Changes the weight on a local copy, so the theme's own font for the style stays as it is.
QFont weighted(Theme::TextStyle style, QFont::Weight weight)
{
    QFont font = Theme::font(style);
    font.setWeight(weight);
    return font;
}

// A one-pixel rule: only the thickness is fixed, and the layout stretches the other direction. The
// colour sits in the palette's Window role, which a child widget fills in only with
// autoFillBackground on.
QFrame* line(Qt::Orientation orientation, QWidget* parent)
{
    auto* frame = new QFrame(parent);
    frame->setAutoFillBackground(true);
    QPalette palette = frame->palette();
    palette.setColor(QPalette::Window, Theme::white(0.1));
    frame->setPalette(palette);
    if (orientation == Qt::Horizontal)
        frame->setFixedHeight(1);
    else
        frame->setFixedWidth(1);
    return frame;
}

// The range is set before the caller connects valueChanged. A new slider stands at 0, so a range
// that excludes 0 moves it at once; connected earlier, that move would be written to the routing
// as if the user had dragged it.
QSlider* slider(int low, int high, QWidget* parent)
{
    auto* s = new QSlider(Qt::Horizontal, parent);
    s->setRange(low, high);
    QPalette palette = s->palette();
    palette.setColor(QPalette::Highlight, Theme::accent());
    s->setPalette(palette);
    // A click or Tab gives the focus, and with it the wheel (see WheelGuard).
    s->setFocusPolicy(Qt::StrongFocus);
    return s;
}

// A column's title: the accent symbol and the name in the semibold sub-headline.
QWidget* columnTitle(const QString& text, const QString& symbol, QWidget* parent)
{
    auto* title = new QWidget(parent);
    auto* row = new QHBoxLayout(title);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    const QFont font = weighted(Theme::TextStyle::Subheadline, QFont::DemiBold);
    // pixelSize() is -1 for a font sized in points, so the symbol's size depends on the theme
    // setting its fonts in pixels. A 13-pixel font gives a 14-pixel symbol.
    row->addWidget(new SymbolView(symbol, Theme::accent(), font.pixelSize() + 1, title));
    row->addWidget(plainLabel(text, font, Theme::primaryLabel(), title));
    return title;
}

// Up and down arrows that step a value inside a range; their accessibility name
// stands for the hidden label.
QWidget* stepper(const QString& accessibleName, std::function<double()> value,
                 std::function<void(double)> write, double low, double high, double step, QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setAccessibleName(accessibleName);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // One pass for each arrow: the sign turns the same step into an increase or a decrease, and
    // also picks the suffix of the accessibility name.
    for (const auto& [arrow, sign] : {std::pair{Qt::UpArrow, 1.0}, std::pair{Qt::DownArrow, -1.0}}) {
        auto* button = new QToolButton(box);
        button->setArrowType(arrow);
        button->setAutoRaise(true);
        button->setFixedSize(18, 11);
        button->setFocusPolicy(Qt::NoFocus);
        button->setAccessibleName(accessibleName +
                                  (sign > 0 ? QStringLiteral(" up") : QStringLiteral(" down")));
        // The value is read at the click, not when the button is built, so a step starts from what
        // the routing holds now. The result is clamped: with a range of 10 to 20 and a step of 1,
        // up from 20 stays at 20, and down from a typed 25 gives 24 and then 20. The closures are
        // captured by copy because the function's parameters are gone by the time of a click.
        QObject::connect(button, &QToolButton::clicked, box,
                         [=] { write(std::min(std::max(value() + sign * step, low), high)); });
        column->addWidget(button);
    }
    return box;
}

} // namespace

// The routing and the mixer are held as plain references and must outlive the panel, while song
// and stems are guarded pointers. The seen values start from the routing, so the first refresh()
// finds no difference and leaves the song player's rate and pitch alone. In the body, song, stems
// and host name the parameters, and host has already been moved from; the build methods use the
// member.
PracticePanel::PracticePanel(PracticeRouting& routing, TempoModel& song, StemSeparationModel& stems,
                             Host host, QWidget* parent)
    : QWidget(parent), routing(routing), song(&song), stems(&stems), mixer(stems.mixer()),
      host(std::move(host)), seenTarget(routing.targetTempo()), seenSemitones(routing.semitones())
{
    setObjectName(QStringLiteral("practicePanel"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(14);

    auto* resetAllButton = new QPushButton(QStringLiteral("Reset All"));
    resetAllButton->setObjectName(QStringLiteral("Reset All"));
    resetAllButton->setFont(Theme::font(Theme::TextStyle::Subheadline));
    resetAllButton->setToolTip(PracticeRules::resetAllHelp);
    resetAllButton->setFocusPolicy(Qt::NoFocus);
    connect(resetAllButton, &QPushButton::clicked, this, &PracticePanel::resetAll);
    stack->addWidget(new PanelHeader(QStringLiteral("Practice controls"),
                                     QStringLiteral("slider.horizontal.3"), resetAllButton, this));
    stack->addWidget(buildKeyReadout());
    stack->addWidget(line(Qt::Horizontal, this));

    auto* columns = new QHBoxLayout;
    columns->setSpacing(20);
    columns->addWidget(buildTempoColumn(), 1, Qt::AlignTop);
    columns->addWidget(line(Qt::Vertical, this));
    columns->addWidget(buildPitchColumn(), 1, Qt::AlignTop);
    stack->addLayout(columns);

    // The braced list deduces a single type, so a signal with another signature needs its own
    // connect. One user action may raise several of these signals; refresh() can run repeatedly
    // because it rebuilds everything from current values. The routing itself is not connected, so
    // a switch of area needs a call from the window.
    for (auto changed :
         {&TempoModel::sourceBPMChanged, &TempoModel::targetBPMChanged, &TempoModel::semitonesChanged,
          &TempoModel::fineCentsChanged, &TempoModel::keyEstimateChanged, &TempoModel::detectedBPMChanged,
          &TempoModel::playingChanged, &TempoModel::stemSourceURLChanged})
        connect(&song, changed, this, &PracticePanel::refresh);
    for (auto changed :
         {&StemMixer::originalBPMChanged, &StemMixer::targetBPMChanged, &StemMixer::semitonesChanged,
          &StemMixer::fineCentsChanged, &StemMixer::durationChanged})
        connect(&mixer, changed, this, &PracticePanel::refresh);
    connect(&stems, &StemSeparationModel::mixKeyChanged, this, &PracticePanel::refresh);
    // Must follow the build methods: refresh() uses the labels, sliders and field they create,
    // which are null until then.
    refresh();
}

// Lays out four cells, each a small title above its value. The order of the names fixes the index
// into cellValues, and refresh() repeats the same order for the accessibility descriptions, so
// both lists have to change together.
QWidget* PracticePanel::buildKeyReadout()
{
    static const QString names[] = {QStringLiteral("Original key"), QStringLiteral("Practice key"),
                                    QStringLiteral("Tempo"), QStringLiteral("Speed")};
    auto* readout = new QWidget(this);
    auto* row = new QHBoxLayout(readout);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(20);
    for (int i = 0; i < 4; ++i) {
        auto* cell = new QWidget(readout);
        auto* column = new QVBoxLayout(cell);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        column->addWidget(plainLabel(names[i].toUpper(),
                                     weighted(Theme::TextStyle::Caption2, QFont::DemiBold),
                                     Theme::secondaryLabel(), cell));
        // The value label stays a direct child of its cell: refresh() reaches the cell through
        // parentWidget() to describe it.
        cellValues[i] = plainLabel(QString(), weighted(Theme::TextStyle::Title3, QFont::DemiBold),
                                   Theme::primaryLabel(), cell);
        column->addWidget(cellValues[i]);
        cell->setAccessibleName(names[i]);
        row->addWidget(cell, 1, Qt::AlignTop);
    }
    return readout;
}

// Makes a button that can be found by name through button(). The object name is the visible text
// unless an accessibility name is given; the two "½" and two "2×" buttons need one, since their
// texts are the same. Without a focus policy a click leaves the keyboard focus where it was.
QPushButton* PracticePanel::actionButton(const QString& text, const QString& accessibleName,
                                         std::function<void()> action)
{
    auto* b = new QPushButton(text, this);
    b->setObjectName(accessibleName.isEmpty() ? text : accessibleName);
    if (!accessibleName.isEmpty())
        b->setAccessibleName(accessibleName);
    b->setFont(Theme::font(Theme::TextStyle::Subheadline));
    b->setFocusPolicy(Qt::NoFocus);
    connect(b, &QPushButton::clicked, this, std::move(action));
    return b;
}

// Searches all descendants by object name and returns null when none matches.
QPushButton* PracticePanel::button(const QString& name) const
{
    return findChild<QPushButton*>(name);
}

// Wraps the content in a group with an arrow button that shows or hides it. The open state is
// asked from the host each time and never stored here, so two panels given the same host functions
// agree once each has refreshed.
QWidget* PracticePanel::disclosure(const QString& title, QWidget* content, std::function<bool()> open,
                                   std::function<void(bool)> setOpen)
{
    auto* group = new QWidget(this);
    auto* column = new QVBoxLayout(group);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* toggle = new QToolButton(group);
    toggle->setText(title);
    toggle->setObjectName(title);
    toggle->setAutoRaise(true);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setFont(Theme::font(Theme::TextStyle::Caption));
    toggle->setFocusPolicy(Qt::NoFocus);
    column->addWidget(toggle, 0, Qt::AlignLeft);
    column->addWidget(content);
    // An empty open function counts as closed. This closure is used at the click, from refresh()
    // and once below to set the starting state.
    auto show = [=] {
        const bool isOpen = open ? open() : false;
        toggle->setArrowType(isOpen ? Qt::DownArrow : Qt::RightArrow);
        content->setVisible(isOpen);
    };
    // The click asks for the opposite state and then reads the state back. From closed,
    // setOpen(true) is called, and the group opens only if open() now answers true; with no setter
    // it stays as it was.
    connect(toggle, &QToolButton::clicked, this, [=] {
        if (setOpen)
            setOpen(!(open ? open() : false));
        show();
    });
    disclosures.append(toggle);
    disclosureRefresh.append(show);
    show();
    return group;
}

// Builds the tempo side from top to bottom: field and stepper, slider, quick speeds, the speed
// line, and the options group for halving, doubling and resetting. Its widgets start blank or at
// their defaults and get their values from the constructor's refresh().
QWidget* PracticePanel::buildTempoColumn()
{
    auto* col = new QWidget(this);
    auto* stack = new QVBoxLayout(col);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);

    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(columnTitle(QStringLiteral("Tempo"), QStringLiteral("metronome"), col));
    titleRow->addStretch(1);
    field = new QLineEdit(col);
    field->setPlaceholderText(QStringLiteral("Target BPM"));
    field->setAccessibleName(QStringLiteral("Target BPM"));
    field->setFixedWidth(66);
    field->setAlignment(Qt::AlignRight);
    // A file dropped here opens like a drop anywhere else in the window, instead of
    // being typed into the number.
    field->setAcceptDrops(false);
    // Focus changes are events of the field, not signals, so the panel watches them in
    // eventFilter().
    field->installEventFilter(this);
    connect(field, &QLineEdit::editingFinished, this, &PracticePanel::commitField);
    // Return also ends the typing: with the focus gone, refresh() may write the field again, and
    // the host's focus flag is cleared.
    connect(field, &QLineEdit::returnPressed, this, [this] {
        field->clearFocus();
        if (host.setTargetBPMFocused)
            host.setTargetBPMFocused(false);
    });
    titleRow->addWidget(field);
    titleRow->addWidget(stepper(
        QStringLiteral("Change target BPM"), [this] { return routing.targetTempo(); },
        [this](double v) { setTarget(v); }, PracticeRules::minimumTempo, PracticeRules::maximumTempo,
        PracticeRules::tempoStepperStep, col));
    stack->addLayout(titleRow);

    // The slider holds whole numbers, so the limits are doubled to count half beats. The limits
    // are cut to integers first, so a fraction in them would be lost.
    tempoSlider = slider(int(PracticeRules::minimumTempo) * halfBeats,
                         int(PracticeRules::maximumTempo) * halfBeats, col);
    tempoSlider->setAccessibleName(QStringLiteral("Target tempo"));
    // Position 241 becomes 120.5 BPM. The division has to be in floating point; between integers
    // it would give 120.
    connect(tempoSlider, &QSlider::valueChanged, this, [this](int v) { setTarget(double(v) / halfBeats); });
    stack->addWidget(tempoSlider);

    auto* speeds = new QWidget(col);
    speeds->setToolTip(PracticeRules::quickSpeedHelp);
    auto* speedRow = new QHBoxLayout(speeds);
    speedRow->setContentsMargins(0, 0, 0, 0);
    speedRow->setSpacing(6);
    // Each button sets the target to a percentage of the source tempo and then applies the rate
    // directly. refresh() does that only for a changed target, so this also covers a press that
    // leaves the target as it was.
    for (int percent : PracticeRules::quickSpeeds)
        speedRow->addWidget(
            actionButton(QString::number(percent) + QLatin1Char('%'), QString(), [this, percent] {
                routing.setTargetTempo(PracticeRules::quickSpeedTarget(percent, routing.sourceTempo()));
                song->updateRate();
            }));
    speedRow->addStretch(1);
    stack->addWidget(speeds);

    speedLine = plainLabel(QString(), Theme::font(Theme::TextStyle::Caption), Theme::secondaryLabel(), col);
    stack->addWidget(speedLine);

    auto* options = new QWidget(col);
    auto* optionStack = new QVBoxLayout(options);
    optionStack->setContentsMargins(0, 5, 0, 0);
    optionStack->setSpacing(6);
    originalRowWidget = new QWidget(options);
    auto* originalRow = new QHBoxLayout(originalRowWidget);
    originalRow->setContentsMargins(0, 0, 0, 0);
    originalRow->addWidget(plainLabel(QStringLiteral("Original"), Theme::font(Theme::TextStyle::Subheadline),
                                      Theme::primaryLabel(), originalRowWidget));
    // Corrects the original tempo by a factor and moves the target to the same result, so the
    // practice speed returns to the original. If 160 is halved to 80, both become 80, even when
    // the target had been 120. The target takes the value the rule returned, not its own product,
    // so the two cannot differ.
    auto rescale = [this](double factor) {
        const double source = PracticeRules::rescaledSource(routing.sourceTempo(), factor);
        routing.setSourceTempo(source);
        routing.setTargetTempo(source);
        song->updateRate();
    };
    originalRow->addWidget(
        actionButton(QStringLiteral("½"), QStringLiteral("Halve original BPM"), [=] { rescale(0.5); }));
    originalRow->addWidget(
        actionButton(QStringLiteral("2×"), QStringLiteral("Double original BPM"), [=] { rescale(2); }));
    detectedTempo = plainLabel(QString(), Theme::font(Theme::TextStyle::Subheadline), Theme::secondaryLabel(),
                               originalRowWidget);
    originalRow->addWidget(detectedTempo);
    originalRow->addStretch(1);
    optionStack->addWidget(originalRowWidget);

    auto* targetRow = new QHBoxLayout;
    targetRow->addWidget(plainLabel(QStringLiteral("Target"), Theme::font(Theme::TextStyle::Subheadline),
                                    Theme::primaryLabel(), options));
    // Halving and doubling the target leave the source alone, so unlike the row above they change
    // the practice speed.
    targetRow->addWidget(actionButton(QStringLiteral("½"), QStringLiteral("Halve target BPM"), [this] {
        routing.setTargetTempo(PracticeRules::halvedTarget(routing.targetTempo()));
    }));
    targetRow->addWidget(actionButton(QStringLiteral("2×"), QStringLiteral("Double target BPM"), [this] {
        routing.setTargetTempo(PracticeRules::doubledTarget(routing.targetTempo()));
    }));
    targetRow->addWidget(actionButton(QStringLiteral("Reset BPM"), QString(),
                                      [this] { routing.setTargetTempo(routing.sourceTempo()); }));
    targetRow->addStretch(1);
    optionStack->addLayout(targetRow);
    stack->addWidget(
        disclosure(QStringLiteral("Tempo options"), options, host.advancedTempo, host.setAdvancedTempo));
    return col;
}

// Builds the key side: semitone stepper and slider, the reference pitch block, and the fine tuning
// group. The stepper and the slider write the same routed semitones, and each shows the other's
// change through refresh().
QWidget* PracticePanel::buildPitchColumn()
{
    auto* col = new QWidget(this);
    auto* stack = new QVBoxLayout(col);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);

    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(columnTitle(QStringLiteral("Key"), QStringLiteral("tuningfork"), col));
    titleRow->addStretch(1);
    semitoneText = plainLabel(QString(), Theme::font(Theme::TextStyle::Body), Theme::primaryLabel(), col);
    titleRow->addWidget(semitoneText);
    titleRow->addWidget(stepper(
        QStringLiteral("Change semitones"), [this] { return routing.semitones(); },
        [this](double v) { routing.setSemitones(v); }, -PracticeRules::maximumSemitones,
        PracticeRules::maximumSemitones, 1, col));
    stack->addLayout(titleRow);

    semiSlider = slider(-PracticeRules::maximumSemitones, PracticeRules::maximumSemitones, col);
    semiSlider->setAccessibleName(QStringLiteral("Key shift in semitones"));
    connect(semiSlider, &QSlider::valueChanged, this, [this](int v) { routing.setSemitones(v); });
    stack->addWidget(semiSlider);

    // The reference pitch block.
    auto* concert = new QWidget(col);
    concert->setToolTip(PracticeRules::tuningHelp);
    auto* concertStack = new QVBoxLayout(concert);
    concertStack->setContentsMargins(0, 0, 0, 0);
    concertStack->setSpacing(6);
    const QFont sub = Theme::font(Theme::TextStyle::Subheadline);
    auto* detectedRow = new QHBoxLayout;
    detectedRow->addWidget(plainLabel(QStringLiteral("Detected A4"), sub, Theme::primaryLabel(), concert));
    detectedRow->addStretch(1);
    detectedA4 = plainLabel(QString(), weighted(Theme::TextStyle::Subheadline, QFont::DemiBold),
                            Theme::primaryLabel(), concert);
    detectedRow->addWidget(detectedA4);
    concertStack->addLayout(detectedRow);
    playbackLine = new QWidget(concert);
    auto* playbackRow = new QHBoxLayout(playbackLine);
    playbackRow->setContentsMargins(0, 0, 0, 0);
    playbackA4 = plainLabel(QString(), sub, Theme::primaryLabel(), playbackLine);
    playbackRow->addWidget(playbackA4);
    playbackRow->addStretch(1);
    // For the stems the correction is the one refresh() last computed, and without one the click
    // does nothing. The song player works out its own correction.
    tune440 = actionButton(QStringLiteral("Tune to 440 Hz"), QString(), [this] {
        if (routing.routesToStems()) {
            if (tuningCorrection)
                mixer.setFineCents(*tuningCorrection);
        } else {
            song->tuneTo440();
        }
    });
    playbackRow->addWidget(tune440);
    concertStack->addWidget(playbackLine);
    stack->addWidget(concert);

    auto* fine = new QWidget(col);
    auto* fineStack = new QVBoxLayout(fine);
    fineStack->setContentsMargins(0, 5, 0, 0);
    fineStack->setSpacing(6);
    auto* fineRow = new QHBoxLayout;
    centsSlider = slider(-PracticeRules::maximumFineCents, PracticeRules::maximumFineCents, fine);
    centsSlider->setAccessibleName(QStringLiteral("Fine tuning in cents"));
    connect(centsSlider, &QSlider::valueChanged, this, [this](int v) { routing.setFineCents(v); });
    fineRow->addWidget(centsSlider, 1);
    centsText = plainLabel(QString(), sub, Theme::primaryLabel(), fine);
    fineRow->addWidget(centsText);
    fineStack->addLayout(fineRow);
    fineStack->addWidget(
        actionButton(QStringLiteral("Reset Pitch"), QString(), [this] { routing.resetPracticePitch(); }), 0,
        Qt::AlignLeft);
    stack->addWidget(
        disclosure(QStringLiteral("Fine tuning"), fine, host.advancedPitch, host.setAdvancedPitch));
    return col;
}

void PracticePanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A group opened in the other area while this one was hidden changed our size
    // hint without a layout pass: ask the enclosing layouts for one now.
    refresh();
    // Waits until control is back in the event loop, after the show event has been handled. With
    // the panel as context object, the call is dropped if the panel is destroyed first.
    QTimer::singleShot(0, this, [this] {
        QList<QLayout*> chain;
        for (QWidget* w = this; w; w = w->parentWidget())
            if (w->layout()) {
                // The walk goes from the panel up to the window, and prepending reverses it:
                // panel, column, window is stored as window, column, panel. All are invalidated
                // before the first is activated, because a layout still considered valid would
                // skip the work.
                w->layout()->invalidate();
                chain.prepend(w->layout());
            }
        // Outermost first, so each inner widget has its final size when laid out.
        for (QLayout* layout : chain)
            layout->activate();
    });
}

// Only observes: the event goes on to the base class, so the field still handles its own focus
// change.
bool PracticePanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == field && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) &&
        host.setTargetBPMFocused)
        host.setTargetBPMFocused(event->type() == QEvent::FocusIn);
    return QWidget::eventFilter(watched, event);
}

// Shared by the stepper and the slider. It does not touch the song player; the change signal leads
// to refresh(), which applies the rate when the target differs from the last seen one.
void PracticePanel::setTarget(double bpm)
{
    routing.setTargetTempo(bpm);
}

// Runs when editing ends. Text that does not parse writes nothing, and the refresh puts the
// current target back in its place. The refresh is called here because without a write there is no
// change signal to bring it.
void PracticePanel::commitField()
{
    if (const auto value = PracticeRules::parseTargetField(field->text()))
        routing.setTargetTempo(*value); // written as typed: no range here
    refresh();
}

// Resets tempo first, then pitch. The rate is applied directly, even if the target already
// equalled the source; the pitch follows in refresh() once the semitones are seen to differ.
void PracticePanel::resetAll()
{
    routing.setTargetTempo(routing.sourceTempo());
    song->updateRate();
    routing.resetPracticePitch();
}

// Takes all routed values first and then fills the widgets from them, so one pass shows one
// consistent state. It stops early when either model has been destroyed, since the guarded
// pointers are null then.
void PracticePanel::refresh()
{
    if (!song || !stems)
        return;
    const bool stemsTarget = routing.routesToStems();
    const double source = routing.sourceTempo();
    const double target = routing.targetTempo();
    const double semis = routing.semitones();
    const double cents = routing.fineCents();
    // The key estimate has to come from the same side as the semitones and cents, or the practice
    // key would mix two sources. The stems count as having audio; the song only with a source URL.
    const std::optional<SongKeyEstimate> estimate = stemsTarget ? stems->mixKey() : song->keyEstimate();
    const bool hasAudio = stemsTarget || !song->stemSourceURL().isEmpty();

    const PracticeKeyReadout keys(estimate, hasAudio, semis, cents);
    cellValues[0]->setText(keys.original);
    cellValues[1]->setText(keys.practice);
    cellValues[2]->setText(PracticeRules::tempoCell(target));
    cellValues[3]->setText(PracticeRules::speedCell(source, target));
    static const QString names[] = {QStringLiteral("Original key"), QStringLiteral("Practice key"),
                                    QStringLiteral("Tempo"), QStringLiteral("Speed")};
    for (int i = 0; i < 4; ++i)
        cellValues[i]->parentWidget()->setAccessibleDescription(names[i] + QStringLiteral(", ") +
                                                                cellValues[i]->text());

    // While the user types, the text is left alone; otherwise a change from elsewhere would wipe a
    // half-typed number.
    if (!field->hasFocus())
        field->setText(PracticeRules::targetFieldText(target));
    {
        // A target of 97.3 gives 194.6 and rounds to position 195, which reads as 97.5. Unblocked,
        // the slider would write 97.5 back and change the tempo merely by showing it. A typed
        // target beyond the slider's range would likewise be pulled to its end.
        const QSignalBlocker blocker(tempoSlider);
        tempoSlider->setValue(int(std::lround(target * halfBeats)));
    }
    speedLine->setText(PracticeRules::speedLine(source, target));
    // The original tempo can be changed for the stems at any time, but for the song only while it
    // is not playing. The detected tempo belongs to the song, so it is hidden for the stems.
    originalRowWidget->setEnabled(stemsTarget || !song->playing());
    detectedTempo->setVisible(!stemsTarget);
    detectedTempo->setText(PracticeRules::detectedText(song->detectedBPM()));

    semitoneText->setText(PracticeRules::semitonesText(semis));
    {
        // Blocked for the same reason: 1.5 semitones show as 2, and that 2 must not be written
        // back.
        const QSignalBlocker blocker(semiSlider);
        semiSlider->setValue(int(std::lround(semis)));
    }
    {
        const QSignalBlocker blocker(centsSlider);
        centsSlider->setValue(int(std::lround(cents)));
    }
    centsText->setText(PracticeRules::centsText(cents));

    const PracticeRules::Tuning tuning = PracticeRules::tuning(estimate, hasAudio, cents);
    detectedA4->setText(tuning.detected);
    playbackLine->setVisible(tuning.playbackShown);
    playbackA4->setText(tuning.playback);
    tune440->setEnabled(tuning.tuneEnabled);
    // Kept for the "Tune to 440 Hz" button, so that a click applies the correction matching the
    // tuning shown.
    tuningCorrection = tuning.correctionCents;

    // Reads the groups' open states again, since they can change in the host without a click in
    // this panel.
    for (const auto& show : disclosureRefresh)
        show();

    // Whatever changed the shown tempo or transposition, the song player follows.
    if (target != seenTarget) {
        // The seen value is stored before the call. If updateRate() raises a signal that leads
        // back here, the nested refresh finds the values equal and the calls end. A switch of area
        // from a target of 120 to one of 90 also counts as a change.
        seenTarget = target;
        song->updateRate();
    }
    if (semis != seenSemitones) {
        seenSemitones = semis;
        song->updatePitch();
    }
}
