/*
 * Shows what is loaded on one strip and keeps it current. Signals from the window, the song
 * player, the mixer and the separation model all lead to one refresh, which asks the window
 * whether the stems studio is chosen and picks icon, name, passage, spinner and status to match.
 * No state is carried from one refresh to the next, so signals may come in any order.
 */
#include "app/SongBar.h"

#include "app/ContentView.h"
#include "app/ElidedLabel.h"
#include "app/WindowTexts.h"
#include "audio/StemMixer.h"
#include "separation/StemSeparationModel.h"
#include "views/PlainLabel.h"
#include "views/SymbolView.h"
#include "views/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>

SongBar::SongBar(ContentView& window, QWidget* parent)
    : QWidget(parent), window(window),
      symbol(new SymbolView(QStringLiteral("music.note"), Theme::secondaryLabel(), 14, this)),
      spinner(new QProgressBar(this))
{
    setObjectName(QStringLiteral("songBar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 7, 20, 7);
    row->setSpacing(8);
    row->addWidget(symbol);
    QFont nameFont = Theme::font(Theme::TextStyle::Subheadline);
    nameFont.setWeight(QFont::Medium);
    name = new ElidedLabel(Qt::ElideMiddle, this);
    name->setFont(nameFont);
    QPalette primary = name->palette();
    primary.setColor(QPalette::WindowText, Theme::primaryLabel());
    name->setPalette(primary);
    name->setObjectName(QStringLiteral("songName"));
    // The stretch factors 1, 1 and 2 share the spare width between the name, the gap after the
    // passage and the status.
    row->addWidget(name, 1);
    passage = plainLabel(QString(), Theme::font(Theme::TextStyle::Caption), Theme::secondaryLabel(), this);
    row->addWidget(passage);
    row->addStretch(1);
    spinner->setRange(0, 0); // indeterminate
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 6);
    row->addWidget(spinner);
    status = new ElidedLabel(Qt::ElideRight, this);
    status->setFont(Theme::font(Theme::TextStyle::Caption));
    // Takes its colours from the passage label, which therefore has to be made first.
    status->setPalette(passage->palette());
    status->setObjectName(QStringLiteral("songStatus"));
    status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(status, 2);

    TempoModel& model = window.model();
    for (auto changed : {&TempoModel::busyChanged, &TempoModel::fileNameChanged, &TempoModel::statusChanged})
        connect(&model, changed, this, &SongBar::refresh);
    connect(&window, &ContentView::mixSelectedChanged, this, &SongBar::refresh);
    // The name depends on the mixer's duration as well, so a change of length has to refresh it.
    connect(&window.mixer(), &StemMixer::durationChanged, this, &SongBar::refresh);
    connect(&window.stems(), &StemSeparationModel::passageDescriptionChanged, this, &SongBar::refresh);
    connect(&window.stems(), &StemSeparationModel::namesChanged, this, &SongBar::refresh);
    refresh();
}

void SongBar::refresh()
{
    const bool stemsShown = window.mixSelected();
    symbol->setSymbol(stemsShown ? QStringLiteral("square.stack.3d.up") : QStringLiteral("music.note"));
    name->setFullText(WindowTexts::songBarName(stemsShown, window.mixer().duration(),
                                               window.stems().mixSongName(), window.model().fileName()));
    const QString& description = window.stems().passageDescription();
    // The label gets a leading dot below even for an empty description, so it has to be hidden
    // then or the dot would stand alone.
    passage->setVisible(stemsShown && !description.isEmpty());
    passage->setText(QStringLiteral("· ") + description);
    spinner->setVisible(window.model().busy() && !stemsShown);
    // In the stems studio the status is emptied rather than hidden, so it keeps its share of the
    // row and the other labels do not shift for it.
    status->setFullText(stemsShown ? QString() : window.model().status());
}

void SongBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::white(0.03));
}
