/*
 * Builds the header row once in the constructor, then keeps it current through refresh, which
 * rereads the window and its models and sets the buttons' text, checked, visible and enabled
 * states. Signals from the window and those models lead to refresh; clicks go the other way, into
 * the window's operations. The recent menu stands outside that loop: fillRecentMenu rebuilds it as
 * it opens.
 */
#include "app/WindowHeader.h"

#include "app/ContentView.h"
#include "app/QuillmarshApp.h"
#include "app/WindowTexts.h"
#include "audio/RecentSessions.h"
#include "audio/StemMixer.h"
#include "platform/SymbolImages.h"
#include "separation/StemSeparationModel.h"
#include "views/Theme.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

namespace WindowButtons
{

void makeProminent(QPushButton* button, const QColor& accent)
{
    // The pressed shade divides the accent's brightness by 1.25, so a value of 250 becomes 200.
    // The disabled colour is written as #AARRGGBB because the plain name() form leaves out alpha
    // and would show it at full strength.
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                       " border-radius: 6px; padding: 5px 12px; font-weight: 600; }"
                       "QPushButton:pressed { background: %2; }"
                       "QPushButton:disabled { background: %3; color: rgba(255,255,255,110); }")
            .arg(accent.name(), accent.darker(125).name(),
                 Theme::withOpacity(accent, 0.35).name(QColor::HexArgb)));
    button->setIcon(SymbolImages::icon(QStringLiteral("folder"), Qt::white));
}

} // namespace WindowButtons

namespace
{

constexpr int segmentedWidth = 250;
// Both outer groups take this minimum; while neither needs more, the equal stretches beside the
// switch keep it centred in the row.
constexpr int sideGroupMinimumWidth = 150;

// Two joined segments; the chosen one is filled with the accent.
QString segmentStyle(bool leading, const QColor& accent)
{
    // Only the outer corners are rounded, so the two segments meet in a straight edge when laid
    // out without spacing.
    const QString corners =
        leading ? QStringLiteral("border-top-left-radius: 6px; border-bottom-left-radius: 6px;")
                : QStringLiteral("border-top-right-radius: 6px; border-bottom-right-radius: 6px;");
    return QStringLiteral("QPushButton { background: rgba(255,255,255,23); color: rgba(255,255,255,217);"
                          " border: 1px solid rgba(255,255,255,30); padding: 4px 8px; %1 }"
                          "QPushButton:checked { background: %2; color: white; border-color: %2; }")
        .arg(corners, accent.name());
}

} // namespace

WindowHeader::WindowHeader(ContentView& window, QWidget* parent)
    : QWidget(parent), window(window), editor(new QPushButton(QStringLiteral("Song Editor"), this)),
      stems(new QPushButton(QStringLiteral("Studio Stems"), this)),
      recent(new QPushButton(QStringLiteral("Recent"), this)), menu(new QMenu(this)),
      youTube(new QPushButton(QStringLiteral("YouTube"), this)),
      openSong(new QPushButton(QStringLiteral("Open Song…"), this))
{
    setObjectName(QStringLiteral("windowHeader"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 10, 20, 10);
    row->setSpacing(14);

    // Title group.
    auto* titleGroup = new QWidget(this);
    titleGroup->setMinimumWidth(sideGroupMinimumWidth);
    auto* titleRow = new QHBoxLayout(titleGroup);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(8);
    auto* title = new QLabel(titleGroup);
    title->setObjectName(QStringLiteral("appTitle"));
    if (const auto& wordmark = ContentView::appWordmark()) {
        const qreal ratio = devicePixelRatioF();
        // Scaled in device pixels, then marked with the ratio: at ratio 2 the image is 76 pixels
        // high and is drawn 38 units high. Without the mark it would take up twice the space.
        QPixmap pixmap =
            QPixmap::fromImage(wordmark->scaledToHeight(qRound(38 * ratio), Qt::SmoothTransformation));
        pixmap.setDevicePixelRatio(ratio);
        title->setPixmap(pixmap);
        title->setAccessibleName(QStringLiteral("Quillmarsh"));
    } else {
        title->setText(QStringLiteral("Quillmarsh"));
        title->setFont(Theme::systemFont(18, QFont::Bold, Theme::FontDesign::Rounded));
    }
    titleRow->addWidget(title);
    auto* version = new QLabel(QStringLiteral("v") + appVersion, titleGroup);
    version->setFont(Theme::font(Theme::TextStyle::Caption2));
    QPalette tertiary = version->palette();
    tertiary.setColor(QPalette::WindowText, Theme::tertiaryLabel());
    version->setPalette(tertiary);
    titleRow->addWidget(version);
    titleRow->addStretch(1);
    row->addWidget(titleGroup);
    row->addStretch(1);

    // The workspace switch.
    auto* picker = new QWidget(this);
    picker->setFixedWidth(segmentedWidth);
    picker->setToolTip(WindowTexts::workspaceHelp);
    picker->setAccessibleName(QStringLiteral("Workspace"));
    auto* segments = new QHBoxLayout(picker);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    // The group is exclusive by default, so checking one segment unchecks the other, and a click
    // on the checked one leaves it checked.
    auto* group = new QButtonGroup(this);
    for (auto [button, leading] : {std::pair{editor, true}, std::pair{stems, false}}) {
        button->setCheckable(true);
        button->setFocusPolicy(Qt::NoFocus);
        button->setStyleSheet(segmentStyle(leading, window.accent()));
        group->addButton(button);
        segments->addWidget(button, 1);
    }
    // The this-> is needed: in the constructor, plain window names the parameter, which the lambda
    // does not capture.
    connect(editor, &QPushButton::clicked, this, [this] { this->window.selectWorkspace(false); });
    connect(stems, &QPushButton::clicked, this, [this] { this->window.selectWorkspace(true); });
    row->addWidget(picker);
    row->addStretch(1);

    // Action group.
    auto* actions = new QWidget(this);
    actions->setMinimumWidth(sideGroupMinimumWidth);
    auto* actionRow = new QHBoxLayout(actions);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->setSpacing(8);
    actionRow->addStretch(1);
    recent->setIcon(SymbolImages::icon(QStringLiteral("clock.arrow.circlepath"), Theme::primaryLabel()));
    recent->setFixedWidth(96);
    recent->setToolTip(WindowTexts::recentHelp);
    // A menu button without the arrow: the clock says what it holds.
    recent->setStyleSheet(QStringLiteral("QPushButton::menu-indicator { image: none; width: 0; }"));
    // The button opens the menu by itself when pressed but does not own it; the header, as the
    // menu's parent, deletes it.
    recent->setMenu(menu);
    recent->setFocusPolicy(Qt::NoFocus);
    connect(menu, &QMenu::aboutToShow, this, &WindowHeader::fillRecentMenu);
    actionRow->addWidget(recent);

    youTube->setIcon(SymbolImages::icon(QStringLiteral("play.rectangle"), Theme::primaryLabel()));
    youTube->setToolTip(WindowTexts::youTubeHelp);
    youTube->setFocusPolicy(Qt::NoFocus);
    connect(youTube, &QPushButton::clicked, this, [this] { this->window.setShowYouTube(true); });
    actionRow->addWidget(youTube);

    WindowButtons::makeProminent(openSong, window.accent());
    openSong->setToolTip(WindowTexts::openSongHelp);
    openSong->setFocusPolicy(Qt::NoFocus);
    connect(openSong, &QPushButton::clicked, this, [this] { this->window.openSongAction(); });
    actionRow->addWidget(openSong);
    row->addWidget(actions);

    TempoModel& model = window.model();
    // refresh reads its inputs anew, so one slot serves these signals; an input added there needs
    // its change signal connected here, or the header goes stale.
    connect(&model, &TempoModel::busyChanged, this, &WindowHeader::refresh);
    connect(&window, &ContentView::mixSelectedChanged, this, &WindowHeader::refresh);
    connect(&window.recent(), &RecentSessions::itemsChanged, this, &WindowHeader::refresh);
    connect(&window.mixer(), &StemMixer::durationChanged, this, &WindowHeader::refresh);
    connect(&window.stems(), &StemSeparationModel::stemFilesChanged, this, &WindowHeader::refresh);
    connect(&window.stems(), &StemSeparationModel::workingChanged, this, &WindowHeader::refresh);
    connect(&window.stems(), &StemSeparationModel::namesChanged, this, &WindowHeader::refresh);
    // The signals report only later changes, so the first state is read here; until then neither
    // segment is checked.
    refresh();
}

void WindowHeader::refresh()
{
    // setChecked does not emit clicked, so this does not call selectWorkspace again. The checked
    // button of an exclusive group cannot be unchecked directly: on a change to the stems, the
    // first call is ignored and the second moves the check.
    editor->setChecked(!window.mixSelected());
    stems->setChecked(window.mixSelected());
    stems->setText(WindowTexts::stemsSegmentTitle(window.stems().names().size(), window.mixer().duration(),
                                                  window.stems().showsStemRows()));
    recent->setVisible(!window.recent().items().isEmpty());
    openSong->setEnabled(!window.model().busy());
}

void WindowHeader::fillRecentMenu()
{
    // Deletes the actions of the last opening with their connections, so entries do not pile up.
    menu->clear();
    const QList<RecentSession> items = window.recent().items();
    // Takes entries from the front of the list: 30 sessions give 12 items, 5 give 5.
    for (qsizetype i = 0; i < std::min<qsizetype>(items.size(), WindowTexts::recentMenuLimit); ++i) {
        const RecentSession& session = items[i];
        QAction* action =
            menu->addAction(WindowTexts::recentMenuTitle(session.title, session.summary(), session.when()));
        action->setEnabled(session.canOpen());
        // Captures a copy of the session, since the reference points into items, a local list that
        // is gone when an entry is chosen.
        connect(action, &QAction::triggered, this, [this, session] { window.openRecent(session); });
    }
}
