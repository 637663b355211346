/*
 * Lays out a bar, a count text and a Stop button on one line and keeps them in step with the
 * separation model it is given. The model's change signals lead to one refresh, which reads the
 * figures afresh, so nothing about the run is kept here beyond what the widgets show. Stop goes
 * straight to the model, and the button is disabled once the model reports that it is cancelling.
 */
#include "app/SeparationProgressRow.h"

#include "audio/PrintfText.h"
#include "platform/SymbolImages.h"
#include "separation/StemSeparationModel.h"
#include "views/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

SeparationProgressRow::SeparationProgressRow(StemSeparationModel& stems, QWidget* parent)
    : QWidget(parent), stems(stems), bar(new QProgressBar(this)), counts(new QLabel(this)),
      stop(new QPushButton(SymbolImages::icon(QStringLiteral("stop.fill"), Theme::primaryLabel()),
                           QStringLiteral("Stop"), this))
{
    setObjectName(QStringLiteral("separationProgress"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    bar->setTextVisible(false);
    bar->setMaximumWidth(180);
    bar->setFixedHeight(6);
    row->addWidget(bar);
    counts->setTextFormat(Qt::PlainText);
    counts->setFont(Theme::font(Theme::TextStyle::Caption));
    row->addWidget(counts);
    stop->setFont(Theme::font(Theme::TextStyle::Caption));
    stop->setToolTip(QStringLiteral("Stop separating  (Esc)"));
    row->addSpacing(4);
    row->addWidget(stop);
    row->addStretch(1);
    connect(stop, &QPushButton::clicked, &stems, &StemSeparationModel::cancelSeparation);

    // A braced list of signals needs one common pointer type; a signal with other arguments would
    // need a connect of its own.
    for (auto signal : {&StemSeparationModel::completedStemsChanged, &StemSeparationModel::namesChanged,
                        &StemSeparationModel::elapsedSecondsChanged, &StemSeparationModel::cancellingChanged,
                        &StemSeparationModel::progressChanged, &StemSeparationModel::localSelectedChanged})
        connect(&stems, signal, this, &SeparationProgressRow::refresh);
    refresh();
}

// Splits by division and remainder: 125 seconds give 125 / 60 = 2 and 125 % 60 = 5, shown as 2:05,
// and 3725 give 62:05.
QString SeparationProgressRow::progressText(int completed, int total, int elapsedSeconds)
{
    return printfText("%d of %d tracks   \u00b7   %d:%02d elapsed", completed, total, elapsedSeconds / 60,
                      elapsedSeconds % 60);
}

QString SeparationProgressRow::text() const
{
    return counts->text();
}

void SeparationProgressRow::refresh()
{
    // The local road knows no percentage: a busy indicator stands in for it.
    if (stems.localSelected())
        bar->setRange(0, 0);
    else {
        // The range has to be put back first, because a bar with the range 0 to 0 stays busy
        // whatever value it gets.
        bar->setRange(0, 100);
        bar->setValue(int(stems.progress()));
    }
    counts->setText(progressText(stems.completedStems(), int(stems.names().size()), stems.elapsedSeconds()));
    stop->setEnabled(!stems.cancelling());
}
