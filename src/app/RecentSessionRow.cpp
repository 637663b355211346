/*
 * Lays out one clickable row from a stored copy of a session, paints its panel and turns mouse
 * input into calls on the window. The pressed flag links a press to its release, so a click needs
 * both on the row. Reopening and removing both run later through the window, on a copy of the
 * session, and so do not depend on the row still existing.
 */
#include "app/RecentSessionRow.h"

#include "app/ContentView.h"
#include "app/ElidedLabel.h"
#include "app/WindowTexts.h"
#include "audio/RecentSessions.h"
#include "platform/SymbolImages.h"
#include "views/PlainLabel.h"
#include "views/StudioPanel.h"
#include "views/SymbolView.h"
#include "views/Theme.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

RecentSessionRow::RecentSessionRow(ContentView& window, const RecentSession& session, QWidget* parent)
    : QWidget(parent), window(window), entry(session), remove(new QToolButton(this))
{
    // Read once here, and it changes only the look: a dimmed row still takes clicks.
    const bool openable = session.canOpen();
    setCursor(Qt::PointingHandCursor);
    setToolTip(WindowTexts::recentRowHelp(session));
    setAccessibleName(session.title);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(12);
    auto* symbol = new SymbolView(session.stemsExist() ? QStringLiteral("square.stack.3d.up")
                                                       : QStringLiteral("music.note"),
                                  openable ? window.accent() : Theme::tertiaryLabel(), 16, this);
    auto* symbolBox = new QWidget(this);
    symbolBox->setFixedWidth(22);
    auto* symbolLayout = new QHBoxLayout(symbolBox);
    symbolLayout->setContentsMargins(0, 0, 0, 0);
    symbolLayout->addWidget(symbol, 0, Qt::AlignCenter);
    row->addWidget(symbolBox);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new ElidedLabel(Qt::ElideMiddle, this);
    title->setFullText(session.title);
    // Ignored keeps a long title from widening the row: the label takes the width left over and
    // elides in the middle.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    title->setFont(Theme::systemFont(13, QFont::DemiBold));
    QPalette palette = title->palette();
    palette.setColor(QPalette::WindowText, Theme::primaryLabel());
    title->setPalette(palette);
    texts->addWidget(title);
    texts->addWidget(
        plainLabel(session.summary(), Theme::font(Theme::TextStyle::Caption), Theme::secondaryLabel(), this));
    row->addLayout(texts, 1);
    row->addSpacing(8);
    row->addWidget(
        plainLabel(session.when(), Theme::font(Theme::TextStyle::Caption), Theme::secondaryLabel(), this));

    remove->setAutoRaise(true);
    remove->setIcon(SymbolImages::icon(QStringLiteral("xmark"), Theme::tertiaryLabel()));
    remove->setIconSize(QSize(9, 9));
    remove->setToolTip(WindowTexts::removeRowHelp);
    remove->setAccessibleName(QStringLiteral("Remove"));
    remove->setFocusPolicy(Qt::NoFocus);
    // The window is the timer's context, so a pending removal is dropped if the window goes first.
    // The inner lambda holds a copy of the entry and not the row.
    connect(remove, &QToolButton::clicked, this, [this] {
        // The list rebuilds its rows when the entry goes: leave this click first.
        QTimer::singleShot(0, &this->window, [w = &this->window, e = entry] { w->recent().remove(e); });
    });
    row->addWidget(remove);

    if (!openable) {
        // The effect applies to the row with its children, so the remove button fades too but
        // keeps working.
        auto* dim = new QGraphicsOpacityEffect(this);
        dim->setOpacity(0.6);
        setGraphicsEffect(dim);
    }
}

void RecentSessionRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    StudioPanel::paintChrome(painter, rect(), cornerRadius);
}

void RecentSessionRow::mousePressEvent(QMouseEvent* event)
{
    // A press of another button clears the flag, so a right press during a left hold cancels the
    // click.
    pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void RecentSessionRow::mouseReleaseEvent(QMouseEvent* event)
{
    // Qt keeps sending the release to the pressed widget even outside it, so the bounds check lets
    // the user drag off the row to cancel.
    const bool clicked =
        pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    pressed = false;
    event->accept();
    if (clicked)
        // Reopening rebuilds the list this row is in: let the click end first.
        QTimer::singleShot(0, &window, [w = &window, e = entry] { w->openRecent(e); });
}
