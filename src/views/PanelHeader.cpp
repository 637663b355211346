/*
 * Lays out a panel's title row once, in the constructor; title() later reads the text back from
 * the label. The label is made without a parent, and the row's addWidget gives it to this widget.
 */
#include "views/PanelHeader.h"

#include "views/SymbolView.h"
#include "views/Theme.h"

#include <QHBoxLayout>
#include <QLabel>

PanelHeader::PanelHeader(const QString& title, const QString& systemImage, QWidget* trailing, QWidget* parent)
    : QWidget(parent), titleLabel(new QLabel(title)), trailingContent(trailing)
{
    constexpr int spacing = 8;
    const QFont headline = Theme::font(Theme::TextStyle::Headline);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    // The symbol is two pixels larger than the title, so Theme::font must give a size in pixels:
    // QFont::pixelSize is -1 for a font set in points.
    row->addWidget(new SymbolView(systemImage, Theme::accent(), headline.pixelSize() + 2), 0,
                   Qt::AlignVCenter);

    titleLabel->setFont(headline);
    titleLabel->setTextFormat(Qt::PlainText);
    QPalette palette = titleLabel->palette();
    palette.setColor(QPalette::WindowText, Theme::primaryLabel());
    titleLabel->setPalette(palette);
    row->addWidget(titleLabel, 0, Qt::AlignVCenter);

    row->addSpacerItem(new QSpacerItem(spacing, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    if (trailing)
        row->addWidget(trailing, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QString PanelHeader::title() const
{
    return titleLabel->text();
}
