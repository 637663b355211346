/*
 * Builds the welcome column once and afterwards changes just its recent rows, stem link, status
 * text and painted frame. A change in the recent sessions runs rebuildRecent, which replaces the
 * rows and ends in refresh; the other model signals run refresh alone, which sets texts and
 * visibility. The buttons and the link pass their clicks on to the window. A file dragged over the
 * window needs no more than a repaint, since only paintEvent looks at that state.
 */
#include "app/StartScreen.h"

#include "app/ContentView.h"
#include "app/RecentSessionRow.h"
#include "app/WindowHeader.h"
#include "app/WindowTexts.h"
#include "audio/RecentSessions.h"
#include "audio/StemMixer.h"
#include "platform/SymbolImages.h"
#include "separation/StemSeparationModel.h"
#include "views/PlainLabel.h"
#include "views/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{

QLabel* text(const QString& value, const QFont& font, const QColor& colour, QWidget* parent)
{
    QLabel* label = plainLabel(value, font, colour, parent);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

constexpr int recentListWidth = 520;
// The largest logo size in layout units; the proportions are kept, so a picture of 400 by 200 is
// shown at 180 by 90.
constexpr QSize logoBox(180, 120);

} // namespace

StartScreen::StartScreen(ContentView& window, QWidget* parent)
    : QWidget(parent), window(window), openSong(new QPushButton(QStringLiteral("Open Song…"), this)),
      youTube(new QPushButton(QStringLiteral("Search YouTube…"), this)), recentList(new QWidget(this)),
      recentRows(new QVBoxLayout(recentList)), lastStems(new QPushButton(this))
{
    setObjectName(QStringLiteral("startScreen"));
    auto* outer = new QVBoxLayout(this);
    // 24 + 40 = 64 on each side, which keeps the column well inside the painted frame.
    const int margin = outerPadding + innerPadding;
    outer->setContentsMargins(margin, margin, margin, margin);
    outer->setSpacing(18);
    outer->addStretch(1);

    if (const auto& logo = ContentView::studioLogo()) {
        const qreal ratio = devicePixelRatioF();
        // Scales in real pixels to stay sharp: at a ratio of 2 the box is 360 by 240. Setting the
        // ratio on the pixmap brings it back to 180 by 120 in the layout; without that the logo
        // would be twice as large.
        QPixmap pixmap =
            QPixmap::fromImage(logo->scaled(logoBox * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        pixmap.setDevicePixelRatio(ratio);
        auto* image = new QLabel(this);
        image->setPixmap(pixmap);
        image->setAccessibleName(QStringLiteral("Harrowfen Studio"));
        outer->addWidget(image, 0, Qt::AlignHCenter);
    }

    auto* titles = new QVBoxLayout;
    titles->setSpacing(6);
    titles->addWidget(text(QStringLiteral("Drop a song here"),
                           Theme::systemFont(26, QFont::Bold, Theme::FontDesign::Rounded),
                           Theme::primaryLabel(), this));
    titles->addWidget(
        text(QStringLiteral("Slow it down, change the key, loop the hard part,\nor split it into "
                            "separate instrument tracks."),
             Theme::font(Theme::TextStyle::Body), Theme::secondaryLabel(), this));
    outer->addLayout(titles);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch(1);
    WindowButtons::makeProminent(openSong, window.accent());
    openSong->setFocusPolicy(Qt::NoFocus);
    // The lambda captures this alone, so it has to name the member window; the bare name would
    // mean the constructor's parameter.
    connect(openSong, &QPushButton::clicked, this, [this] { this->window.openSongAction(); });
    youTube->setIcon(SymbolImages::icon(QStringLiteral("play.rectangle"), Theme::primaryLabel()));
    youTube->setFocusPolicy(Qt::NoFocus);
    connect(youTube, &QPushButton::clicked, this, [this] { this->window.setShowYouTube(true); });
    buttons->addWidget(openSong);
    buttons->addWidget(youTube);
    buttons->addStretch(1);
    outer->addLayout(buttons);

    recentList->setFixedWidth(recentListWidth);
    recentRows->setContentsMargins(0, 8, 0, 0);
    recentRows->setSpacing(6);
    auto* heading = text(QStringLiteral("Pick up where you left off"), Theme::systemFont(13, QFont::DemiBold),
                         Theme::secondaryLabel(), recentList);
    // Undoes the centring of the text helper, so that the heading starts at the left edge of the
    // list.
    heading->setAlignment(Qt::AlignLeft);
    heading->setContentsMargins(2, 0, 0, 2);
    recentRows->addWidget(heading);
    outer->addWidget(recentList, 0, Qt::AlignHCenter);

    lastStems->setFlat(true);
    lastStems->setCursor(Qt::PointingHandCursor);
    lastStems->setIcon(SymbolImages::icon(QStringLiteral("square.stack.3d.up"), window.accent()));
    lastStems->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: none; background: transparent; }")
            .arg(window.accent().name()));
    lastStems->setFocusPolicy(Qt::NoFocus);
    connect(lastStems, &QPushButton::clicked, this, [this] { this->window.selectWorkspace(true); });
    outer->addWidget(lastStems, 0, Qt::AlignHCenter);

    status = text(QString(), Theme::font(Theme::TextStyle::Caption), Theme::secondaryLabel(), this);
    status->setObjectName(QStringLiteral("startStatus"));
    status->setWordWrap(true);
    outer->addWidget(status);
    outer->addStretch(1);

    connect(&window.model(), &TempoModel::statusChanged, this, &StartScreen::refresh);
    connect(&window, &ContentView::dropTargetedChanged, this, qOverload<>(&QWidget::update));
    connect(&window.recent(), &RecentSessions::itemsChanged, this, &StartScreen::rebuildRecent);
    connect(&window.mixer(), &StemMixer::durationChanged, this, &StartScreen::refresh);
    connect(&window.stems(), &StemSeparationModel::namesChanged, this, &StartScreen::refresh);
    // Comes last because it ends in refresh, which writes to the link and the status label made
    // above.
    rebuildRecent();
}

// Rows are looked up among the list's children instead of being recorded separately, so a row that
// loses its parent stops counting at once.
QList<RecentSessionRow*> StartScreen::rows() const
{
    return recentList->findChildren<RecentSessionRow*>(Qt::FindDirectChildrenOnly);
}

void StartScreen::rebuildRecent()
{
    for (RecentSessionRow* row : rows()) {
        row->hide();
        // Leaving the parent takes the row out of the list and its layout now, while the object
        // itself lives until control is back in the event loop. The hide comes first because a
        // widget without a parent is a window of its own.
        row->setParent(nullptr);
        row->deleteLater(); // it may be the one whose click got us here
    }
    const QList<RecentSession> items = window.recent().items();
    // Takes sessions from the front of the list, up to startScreenRows of them, or all if there
    // are fewer.
    for (qsizetype i = 0; i < std::min<qsizetype>(items.size(), WindowTexts::startScreenRows); ++i)
        recentRows->addWidget(new RecentSessionRow(window, items[i], recentList));
    refresh();
}

void StartScreen::refresh()
{
    const bool anyRecent = !window.recent().items().isEmpty();
    recentList->setVisible(anyRecent);
    // The link stands in for the list: it appears only when there are no recent sessions and the
    // mixer holds something with a length.
    lastStems->setVisible(!anyRecent && window.mixer().duration() > 0);
    lastStems->setText(WindowTexts::lastStemsTitle(window.stems().mixSongName()));
    status->setText(window.model().status());
}

QRectF StartScreen::dropFrame() const
{
    const qreal inset = outerPadding + WindowTexts::dropFrameLineWidth / 2;
    return QRectF(rect()).adjusted(inset, inset, -inset, -inset);
}

void StartScreen::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool targeted = window.dropTargeted();
    QPainterPath frame;
    frame.addRoundedRect(dropFrame(), WindowTexts::dropFrameRadius, WindowTexts::dropFrameRadius);
    // Filled before the outline is drawn; the other way round the fill would cover the inner half
    // of the line.
    if (targeted)
        painter.fillPath(frame, Theme::accentSoft());
    painter.setPen(WindowTexts::dropFramePen(targeted, window.accent()));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(frame);
}
